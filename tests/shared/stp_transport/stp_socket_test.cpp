// Transport sockets on loopback: connecting, listening and accepting, the
// states that refuse an operation, and the socket settings (close-on-exec,
// non-blocking, no SIGPIPE). Peers are raw sockets of the test.
#include "shared/stp_transport/stp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "support/test_support.h"
#include "wire_bytes.h"

namespace {

// Deleter for TransportPtr: the transport is handed back through its own release() instead of
// delete, so a test that returns early on a failed ASSERT still gives its transport up.
struct Released {
    void operator()(STPTransport* t) const { t->release(); }
};
using TransportPtr = std::unique_ptr<STPTransport, Released>;

TransportPtr newTransport()
{
    // Each test gets a fresh transport with queue size kSTPQueueSize.
    return TransportPtr(new STPTransport(kSTPQueueSize));
}

// A listening loopback socket and its port.
struct Listener {
    // Stays -1 when no listening socket could be made, and tests assert fd >= 0 before use. A test
    // whose socket is closed by other code sets fd back to -1 so the destructor does not close it
    // a second time.
    int32_t fd = -1;
    uint32_t port = 0;
    Listener()
    {
        STPStatus st;
        // getListenSocketAnyPort writes the chosen port into port. The status is dropped here, so
        // a failure shows only as a negative fd.
        fd = getListenSocketAnyPort(&port, &st, true);
    }
    ~Listener()
    {
        if (fd >= 0) close(fd);
    }
};

// A raw client of the test: a plain blocking socket connected to port.
int rawConnect(uint32_t port)
{
    // No SOCK_NONBLOCK, so connect returns only once the loopback handshake has finished or been
    // refused.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    // port arrives as 32 bits and is narrowed to 16 bits, then put in network byte order.
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool isCloseOnExec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}
bool isNonBlocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}
bool optionOn(int fd, int level, int name)
{
    int v = 0;
    socklen_t len = sizeof v;
    // True only when getsockopt succeeds and the option's int value is nonzero.
    return getsockopt(fd, level, name, &v, &len) == 0 && v != 0;
}

// A global counter, because the hook takes a plain function pointer that cannot capture state.
// Each case resets it before connecting.
int resolveCalls = 0;
bool countingResolver(const char* host, uint32_t* address)
{
    resolveCalls++;
    // Forwards to the default resolver, so names still resolve and only the number of calls
    // changes.
    return stp_resolve_host_default(host, address);
}

TEST(TransportSocket, ConnectResolvesNamesButNotDottedQuads)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    ASSERT_NE(l.port, 0u);
    // Installs countingResolver in stp_resolve_host_hook while hook is in scope.
    kvt_test::ScopedHook<stp_resolve_host_fn> hook(stp_resolve_host_hook, countingResolver);
    struct Case {
        const char* host;
        int calls;
    } cases[] = {{"127.0.0.1", 0}, {"localhost", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        resolveCalls = 0;
        TransportPtr t = newTransport();
        STPStatus st;
        t->connect(c.host, static_cast<uint16_t>(l.port), &st);
        EXPECT_EQ(st.code, 0u) << st.text;
        EXPECT_EQ(resolveCalls, c.calls);
        // connect is expected to finish its work within the call: the transport is connected
        // before any service call.
        ASSERT_TRUE(t->isConnected());
        const int fd = t->getSocket();
        EXPECT_TRUE(isCloseOnExec(fd));
        EXPECT_TRUE(isNonBlocking(fd));
        EXPECT_TRUE(optionOn(fd, IPPROTO_TCP, TCP_NODELAY));
        EXPECT_TRUE(optionOn(fd, SOL_SOCKET, SO_REUSEADDR));
        EXPECT_STREQ(t->getPeerAddress(false), "127.0.0.1");
        EXPECT_STREQ(t->getLocalAddress(true), "127.0.0.1");
        // Every case connects to the same listener, so each accepts its own connection here rather
        // than leaving it in the backlog.
        const int accepted = accept(l.fd, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        close(accepted);
    }

    TransportPtr t = newTransport();
    STPStatus st;
    // The .invalid top-level domain is reserved and never resolves. That gives a resolve failure
    // with code 1 and a transport left closed.
    t->connect("no-such-host.invalid", 1, &st);
    EXPECT_EQ(st.code, 1u);
    EXPECT_STREQ(st.text, "[connectToServer]: Unable to resolve host");
    EXPECT_TRUE(t->isClosed());
}

TEST(TransportSocket, ConnectToAClosedPortIsRefusedAndStaysIdle)
{
    const kvt_test::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    TransportPtr t = newTransport();
    STPStatus st;
    t->connect("127.0.0.1", static_cast<uint16_t>(closed.port()), &st);
    EXPECT_EQ(st.code, 1u);
    EXPECT_STREQ(st.text, "[ConnectToServer]: connection refused");
    EXPECT_TRUE(t->isClosed());
    // After a refused connect there is no socket and no peer address. The transport's own status
    // holds the same code as the returned one.
    EXPECT_EQ(t->getSocket(), -1);
    EXPECT_EQ(t->getStatus()->code, 1u);
    EXPECT_EQ(t->getPeerAddress(false), nullptr);
}

TEST(TransportSocket, OperationsInTheWrongStateChangeNothing)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    TransportPtr listening = newTransport();
    STPStatus st;
    // startListenOnFD adopts a socket that is already listening instead of creating one.
    listening->startListenOnFD(l.fd, &st);
    ASSERT_EQ(st.code, 0u);
    ASSERT_TRUE(listening->isListening());

    int sv[2];
    // bindFD takes a socket that is already connected, and a socketpair provides one without any
    // network.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    TransportPtr connected = newTransport();
    connected->bindFD(sv[0], &st);
    ASSERT_EQ(st.code, 0u);
    TransportPtr idle = newTransport();

    struct Case {
        const char* name;
        STPTransport* t;
        std::function<void(STPTransport*, STPStatus*)> op;
        const char* text;  // null: allowed
    };
    // Each op is given an argument it could use in the right state (port 1, port 0, l.fd, sv[1]),
    // so only the transport's state can explain a refusal.
    const auto connectOp = [](STPTransport* t, STPStatus* s) { t->connect("127.0.0.1", 1, s); };
    const auto listenOp = [](STPTransport* t, STPStatus* s) { t->listen(0, nullptr, s); };
    const auto startOp = [&](STPTransport* t, STPStatus* s) { t->startListenOnFD(l.fd, s); };
    const auto acceptOp = [](STPTransport* t, STPStatus* s) { (void)t->tryAccept(false, s); };
    const auto bindOp = [&](STPTransport* t, STPStatus* s) { t->bindFD(sv[1], s); };
    const Case cases[] = {
        {"connect while connected", connected.get(), connectOp, "[connect]: Already connected"},
        {"connect while listening", listening.get(), connectOp, "[connect]: Already listening as server"},
        {"listen while connected", connected.get(), listenOp, "[listen]: Already connected"},
        {"listen while listening", listening.get(), listenOp, "[listen]: Already listening as server"},
        {"startListenOnFD while connected", connected.get(), startOp, "[startListenOnFD]: Already connected"},
        {"startListenOnFD while listening", listening.get(), startOp,
         "[startListenOnFD]: Already listening as server"},
        {"tryAccept while connected", connected.get(), acceptOp, "[tryAccept]: Already connected"},
        {"tryAccept while idle", idle.get(), acceptOp, "[tryAccept]: Not listening as server"},
        {"bindFD while connected", connected.get(), bindOp, "[bindFD]: Already bound"},
        {"bindFD while listening", listening.get(), bindOp, "[bindFD]: Already listening"},
    };
    // A refused op must have no effect other than its status. Listening state and socket are
    // compared before and after the call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool wasListening = c.t->isListening();
        const int32_t socketBefore = c.t->getSocket();
        STPStatus s;
        c.op(c.t, &s);
        // Every refusal in the table reports code 3, with the method name in the text.
        EXPECT_EQ(s.code, 3u);
        EXPECT_STREQ(s.text, c.text);
        EXPECT_EQ(c.t->isListening(), wasListening);
        EXPECT_EQ(c.t->getSocket(), socketBefore);
    }
    // sv[1] was never adopted, because bindFD refused it, so the test closes it itself.
    close(sv[1]);
    // close keeps a listening transport listening (the socket stays the
    // caller's).
    listening->close(&st);
    // close on a listening transport does not stop it listening.
    EXPECT_TRUE(listening->isListening());
}

TEST(TransportSocket, AnyPortListenerAcceptsAndTryAcceptWaitsForReadiness)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    EXPECT_NE(l.port, 0u);
    EXPECT_TRUE(isCloseOnExec(l.fd));
    TransportPtr t = newTransport();
    STPStatus st;
    t->startListenOnFD(l.fd, &st);
    // Nothing was reported readable yet: no accept is tried.
    EXPECT_FALSE(t->tryAccept(false, &st));
    EXPECT_EQ(st.code, 0u);
    EXPECT_TRUE(t->isListening());

    const int client = rawConnect(l.port);
    ASSERT_GE(client, 0);
    t->serviceOnce(5000, &st);  // the listening socket becomes readable
    ASSERT_EQ(st.code, 0u);
    // After the accept the transport moves from listening to connected. The accepted socket gets
    // the same close-on-exec, non-blocking and TCP_NODELAY settings as a client socket.
    EXPECT_TRUE(t->tryAccept(false, &st));
    EXPECT_EQ(st.code, 0u);
    EXPECT_TRUE(t->isConnected());
    EXPECT_FALSE(t->isListening());
    EXPECT_TRUE(isCloseOnExec(t->getSocket()));
    EXPECT_TRUE(isNonBlocking(t->getSocket()));
    EXPECT_TRUE(optionOn(t->getSocket(), IPPROTO_TCP, TCP_NODELAY));
    // close-after-accept false: the listening socket is still the caller's.
    EXPECT_EQ(fcntl(l.fd, F_GETFD) >= 0, true);
    close(client);
}

TEST(TransportSocket, ClientGoneBeforeTheAcceptLeavesTheTransportListening)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    TransportPtr t = newTransport();
    STPStatus st;
    t->startListenOnFD(l.fd, &st);
    const int client = rawConnect(l.port);
    ASSERT_GE(client, 0);
    t->serviceOnce(5000, &st);
    // Someone else takes the client between readiness and the accept.
    const int stolen = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(stolen, 0);
    // With nothing to accept, tryAccept returns false without an error code, and the transport
    // goes on listening.
    EXPECT_FALSE(t->tryAccept(true, &st));
    EXPECT_EQ(st.code, 0u);
    EXPECT_TRUE(t->isListening());
    close(stolen);
    close(client);
}

TEST(TransportSocket, ListenOnFDWithoutRetryHandlerWaitsForAClient)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    const uint32_t port = l.port;
    // The client thread holds no transport state: it only connects, sends
    // one packet framed by hand, and waits for the transport to close.
    std::thread client([port] {
        // The pause gives the main thread time to enter listenOnFD before the client connects, so
        // the wait inside it is used.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int fd = rawConnect(port);
        if (fd < 0) return;
        const auto packet = wire_bytes::words({44, 4, 7, 8, 0, 0, 15, 3, 2, 0, 1, 0});
        (void)send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        char c;
        (void)recv(fd, &c, 1, 0);
        close(fd);
    });
    TransportPtr t = newTransport();
    STPStatus st;
    // With no retry handler, listenOnFD does not return until a client has been accepted.
    t->listenOnFD(l.fd, true, nullptr, &st);
    l.fd = -1;  // closed after the accept
    EXPECT_EQ(st.code, 0u) << st.text;
    EXPECT_TRUE(t->isConnected());
    // The hand-framed packet arrives whole (no listener: it stays unclaimed).
    bool arrived = false;
    // At most 50 rounds of serviceOnce(100, ...) bound the wait for the packet.
    for (int i = 0; i < 50 && !arrived; i++) {
        t->serviceOnce(100, &st);
        // No endpoint listens for the packet, so the transport holds it as an unclaimed request,
        // found here by three values.
        arrived = t->takeUnclaimedRequest(7, 8, 15);
    }
    EXPECT_TRUE(arrived);
    // Must come before join, because the client thread's recv returns only once this end is
    // closed.
    t->close(&st);
    client.join();
}

class NeverRetry : public RetryHandler {
public:
    // Refuses every retry, so a waiting operation gives up after its first wait.
    bool retryOp() override { return false; }
    void wait() override { waits++; }
    int waits = 0;
};

TEST(TransportSocket, ListenOnFDGivesUpWithTheRetryHandler)
{
    Listener l;
    ASSERT_GE(l.fd, 0);
    TransportPtr t = newTransport();
    NeverRetry rt;
    STPStatus st;
    t->listenOnFD(l.fd, false, &rt, &st);
    // The handler ends the wait with code 7. No client came, so the transport is still listening.
    EXPECT_EQ(st.code, 7u);
    EXPECT_STREQ(st.text, "[listenOnFD]: timed out waiting for client");
    EXPECT_EQ(rt.waits, 1);
    EXPECT_TRUE(t->isListening());
}

TEST(TransportSocket, ListenSocketFailuresAreReported)
{
    Listener taken;
    ASSERT_GE(taken.fd, 0);
    // A second socket on the port still listening: bind fails (SO_REUSEADDR
    // on Linux does not share a listening port).
    STPStatus st;
    // The port is still held by taken, so bind fails, and getListenSocket returns -1 with code 1.
    EXPECT_EQ(getListenSocket(static_cast<uint16_t>(taken.port), &st, true), -1);
    EXPECT_EQ(st.code, 1u);
    EXPECT_STREQ(st.text, "[STPTransport::getListenSocket]: Could not bind to port.");

    TransportPtr t = newTransport();
    // listen hits the same bind failure and leaves the transport closed, not listening.
    t->listen(static_cast<uint16_t>(taken.port), nullptr, &st);
    EXPECT_EQ(st.code, 1u);
    EXPECT_TRUE(t->isClosed());

    closeListenSocket(taken.fd, &st);
    EXPECT_EQ(st.code, 0u);
    // Already closed by closeListenSocket, so the Listener destructor must not close it again.
    taken.fd = -1;
}

TEST(TransportSocket, WritingToAClosedPeerFailsWithoutSignal)
{
    struct sigaction old = {};
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // SIGPIPE is set to its default action, which ends the process, so the test can pass only if
    // writes to the dead peer raise no signal. The previous action is kept in old.
    sigaction(SIGPIPE, &dfl, &old);
    Listener l;
    ASSERT_GE(l.fd, 0);
    TransportPtr t = newTransport();
    STPStatus st;
    t->connect("127.0.0.1", static_cast<uint16_t>(l.port), &st);
    ASSERT_EQ(st.code, 0u);
    const int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    close(peer);
    // The first writes may still be taken by the kernel; later ones fail
    // (reset or shut down) and close the transport.
    for (int i = 0; i < 100 && t->isConnected(); i++) {
        // A one-way binary message carrying the round number in its first word, so every round
        // queues fresh bytes.
        STPMessage m(1, 2, STP_KIND_BINARY, 0, 0, STP_FLAG_ONE_WAY, 0, 0);
        m.binPutU4(0, static_cast<uint32_t>(i));
        (void)t->enqueueMessage(&m);
        // handleWrite sends the queued bytes. A failed write closes the transport and leaves a
        // nonzero code in st.
        t->handleWrite(&st);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(t->isConnected());
    EXPECT_NE(st.code, 0u);
    // Puts back the SIGPIPE action that was saved before the test.
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
