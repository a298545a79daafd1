// The transport in the event loop, and serviceFirst with its socket sets:
// a listener leaves the loop when its transport closes, the loop does not
// sleep while a transport has work buffered, and the sets hold and report
// what was added.
#include "shared/stp_transport/stp_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_process.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "stp_link.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "test_endpoint.h"
#include "wire_bytes.h"

namespace {

using stp_test::Interface;
using stp_test::Link;
using stp_test::TestEndpoint;

bool listed(SocketListener* l)
{
    IdleNotifier* n = IdleNotifier::get();
    for (int32_t i = 0; i < n->socketCount(); i++)
        if (n->socketAt(i) == l) return true;
    return false;
}

// A transport on one end of a socket pair; the test writes and reads the
// other end by hand.
struct SocketEnd {
    int peer = -1;
    STPTransport* t = nullptr;
    SocketEnd()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return;
        peer = sv[1];
        t = new STPTransport(kSTPQueueSize);
        t->bindFD(sv[0], nullptr);
    }
    ~SocketEnd()
    {
        if (peer >= 0) close(peer);
        if (t) t->release();
    }
    void sendRaw(const std::vector<uint8_t>& bytes) const
    {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
};

// A packet framed by hand: header words, then a body of one zero word.
std::vector<uint8_t> packet(uint32_t src, uint32_t dst, uint32_t seq, uint32_t kind, uint32_t id,
                            uint32_t flags)
{
    return wire_bytes::words({44, 4, src, dst, seq, 0, kind, id, flags, 0x10001, 1, 0});
}

TEST(SocketListener, TransportClosedByThePeerLeavesTheLoopAndStaysReferenced)
{
    SocketEnd end;
    ASSERT_NE(end.t, nullptr);
    auto* l = new STPSocketListener(end.t);
    EXPECT_EQ(l->getTransport(), end.t);
    EXPECT_EQ(end.t->getRefCount(), 2);
    EXPECT_TRUE(listed(l));
    EXPECT_TRUE(l->hasSocket());
    EXPECT_EQ(l->getSocket(), end.t->getSocket());
    EXPECT_TRUE(l->wantsRead());
    EXPECT_FALSE(l->wantsWrite());

    close(end.peer);
    end.peer = -1;
    IdleNotifier* n = IdleNotifier::get();
    for (int i = 0; i < 3 && listed(l); i++) n->notifySocketActivity(1000, true, false);
    EXPECT_FALSE(listed(l));
    EXPECT_TRUE(end.t->isClosed());
    EXPECT_EQ(end.t->getStatus()->code, 5u);
    EXPECT_FALSE(l->hasSocket());
    EXPECT_EQ(end.t->getRefCount(), 2);
    delete l;
    EXPECT_EQ(end.t->getRefCount(), 1);
}

int maxPollTimeout = -2;
int recordingPoll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    if (timeoutMs > maxPollTimeout) maxPollTimeout = timeoutMs;
    return poll(fds, count, 0);
}

TEST(SocketListener, TheLoopDoesNotSleepWhileATransportHasWorkBuffered)
{
    SocketEnd end;
    ASSERT_NE(end.t, nullptr);
    Interface i;
    i.receive = {{"Bound", "", 0, 0x6}};
    TestEndpoint* e = new TestEndpoint(i);
    e->setTransport(end.t, 2, 1, 0);
    e->skipNegotiation();
    STPSocketListener l(end.t);
    IdleNotifier* n = IdleNotifier::get();
    {
        // Inside a guarded call the transaction-bound request is held.
        STPMessageDepthGuard guard(true);
        end.sendRaw(packet(1, 2, 2, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY));
        n->notifySocketActivity(1000, true, false);
        EXPECT_TRUE(e->seen.empty());
        EXPECT_EQ(e->getDelayedCount(), 1);
    }
    // Now it may be delivered: the next turn runs it without waiting.
    EXPECT_TRUE(l.hasPendingWork());
    kvt_test::ScopedHook<ut_poll_fn> hook(ut_idle_poll_hook, recordingPoll);
    maxPollTimeout = -2;
    n->notifySocketActivity(1000, true, false);
    EXPECT_LE(maxPollTimeout, 0);
    ASSERT_EQ(e->seen.size(), 1u);
    EXPECT_EQ(e->getDelayedCount(), 0);
    e->release();
}

TEST(SocketListener, InProcessTransportIsServedWithoutASocket)
{
    Link link(false);
    Interface i;
    i.receive = {{"Ev", "", 0, 0x2}};
    TestEndpoint* e = new TestEndpoint(i);
    e->setTransport(link.b, 2, 1, 0);
    e->skipNegotiation();
    STPSocketListener l(link.b);
    STPMessage* m = link.a->newMessage(1, 2, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY);
    ASSERT_TRUE(link.a->enqueueMessage(m).isOk());
    delete m;
    EXPECT_FALSE(l.hasSocket());
    EXPECT_TRUE(l.wantsRead());
    kvt_test::ScopedHook<ut_poll_fn> hook(ut_idle_poll_hook, recordingPoll);
    maxPollTimeout = -2;
    IdleNotifier::get()->notifySocketActivity(1000, true, false);
    EXPECT_LE(maxPollTimeout, 0);  // one turn, without sleeping
    EXPECT_EQ(e->seen.size(), 1u);
    e->release();
}

// Sends all bytes to a non-blocking socket, letting the reader run
// between chunks.
void sendAll(int fd, const std::vector<uint8_t>& bytes, STPTransport* reader)
{
    size_t off = 0;
    while (off < bytes.size() && !reader->isClosed()) {
        const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) off += static_cast<size_t>(n);
        reader->handleRead(nullptr);
    }
    for (int i = 0; i < 4; i++) reader->handleRead(nullptr);
}

class ToTransport : public STPForwardingResolver {
public:
    explicit ToTransport(STPTransport* t) : t_(t) {}
    STPTransport* resolve(uint32_t rn) override { return rn == 9 ? t_ : nullptr; }

private:
    STPTransport* t_;
};

TEST(SocketListener, ForwardingBlockedTransportIsWrittenButNotRead)
{
    SocketEnd in, out;
    ASSERT_NE(in.t, nullptr);
    ASSERT_NE(out.t, nullptr);
    ToTransport resolver(out.t);
    in.t->setForwardingResolver(&resolver);
    // An 11 MiB packet for RN 9 fills the output of `out`, whose peer reads
    // nothing: `in` is blocked by it.
    const uint32_t body = 11u << 20;
    std::vector<uint8_t> big = wire_bytes::words({44, body, 1, 9, 2, 0, STP_KIND_BINARY, 0, 2, 0, 1});
    big.resize(big.size() + body, 0x5A);
    sendAll(in.peer, big, in.t);
    ASSERT_TRUE(out.t->hasPendingOutput());
    STPSocketListener l(in.t);
    EXPECT_FALSE(l.wantsRead());

    // It still writes: a message queued on it goes out in the next turn,
    // while a packet its peer sent meanwhile stays unread.
    STPMessage* m = in.t->newMessage(2, 1, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY);
    ASSERT_TRUE(in.t->enqueueMessage(m).isOk());
    delete m;
    EXPECT_TRUE(l.wantsWrite());
    in.sendRaw(packet(1, 2, 3, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY));
    IdleNotifier::get()->notifySocketActivity(1000, true, false);
    EXPECT_FALSE(in.t->hasPendingOutput());
    EXPECT_FALSE(in.t->takeUnclaimedRequest(1, 2, STP_KIND_BINARY));

    // Once `out` drains below the limit, `in` is read again.
    std::vector<uint8_t> sink(1 << 16);
    while (out.t->hasPendingOutput() && !l.wantsRead()) {
        (void)recv(out.peer, sink.data(), sink.size(), 0);
        out.t->handleWrite(nullptr);
    }
    EXPECT_TRUE(l.wantsRead());
    IdleNotifier::get()->notifySocketActivity(1000, true, false);
    EXPECT_TRUE(in.t->takeUnclaimedRequest(1, 2, STP_KIND_BINARY));
    in.t->setForwardingResolver(nullptr);
}

TEST(ServiceFirst, EmptyCollectionSleepsTheWholeTimeOut)
{
    STPStatus st;
    st.set(9, "x");
    const auto before = std::chrono::steady_clock::now();
    serviceFirst(60, {}, &st);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
            .count();
    EXPECT_GE(ms, 55);
    EXPECT_EQ(st.code, 0u);
}

TEST(ServiceFirst, ReadsEveryReadyTransportAndRefusesAnUnboundOne)
{
    SocketEnd one, two;
    ASSERT_NE(one.t, nullptr);
    ASSERT_NE(two.t, nullptr);
    one.sendRaw(packet(5, 6, 2, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY));
    two.sendRaw(packet(7, 8, 2, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY));
    STPStatus st;
    for (int i = 0; i < 3; i++) serviceFirst(1000, {one.t, two.t}, &st);
    EXPECT_EQ(st.code, 0u);
    EXPECT_TRUE(one.t->takeUnclaimedRequest(5, 6, STP_KIND_BINARY));
    EXPECT_TRUE(two.t->takeUnclaimedRequest(7, 8, STP_KIND_BINARY));

    STPTransport* idle = new STPTransport(kSTPQueueSize);
    serviceFirst(1000, {one.t, idle}, &st);
    EXPECT_EQ(st.code, 1u);
    EXPECT_STREQ(st.text, "[serviceFirst]: not bound and not listening.");
    idle->release();
}

TEST(SelectSet, SocketInTwoArraysIsReportedForBoth)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(send(sv[1], "x", 1, MSG_NOSIGNAL), 1);
    STPSelectSet set;
    set.clear();
    EXPECT_EQ(set.arrayCapacity(0), 64u);
    set.add(sv[0], 1);
    set.add(sv[0], 2);
    EXPECT_EQ(set.arrayCount(0), 1u);
    EXPECT_EQ(set.arrayCount(1), 1u);
    EXPECT_EQ(set.arrayCount(2), 0u);
    EXPECT_EQ(set.getMaxSocketPlusOne(), sv[0] + 1);
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(set.test(sv[0], 3), 3u);
    EXPECT_EQ(set.test(sv[0], 4), 0u);
    EXPECT_EQ(set.test(sv[1], 3), 0u);
    set.clear();
    EXPECT_EQ(set.test(sv[0], 3), 0u);
    close(sv[0]);
    close(sv[1]);
}

TEST(SelectSet, ArraysAndTheReadyMapDouble)
{
    STPSelectSet set;
    set.clear();
    for (int32_t s = 0; s < 65; s++) set.add(1000 + s, 4);
    EXPECT_EQ(set.arrayCapacity(2), 128u);
    EXPECT_EQ(set.arrayCount(2), 65u);
    for (int32_t s = 0; s < 16; s++) set.markReady(s * 16, 1);
    EXPECT_EQ(set.readyBuckets(), 16u);
    set.markReady(0, 2);  // present: the masks combine, no new entry
    EXPECT_EQ(set.readyEntries(), 16u);
    set.markReady(-1, 4);  // the 17th entry
    EXPECT_EQ(set.readyBuckets(), 32u);
    for (int32_t s = 1; s < 16; s++) EXPECT_EQ(set.test(s * 16, 7), 1u);
    EXPECT_EQ(set.test(0, 7), 3u);
    EXPECT_EQ(set.test(-1, 7), 4u);
    // Thomas Wang's mix of the sign-extended socket.
    EXPECT_EQ(STPSelectSet::hashSocket(0), 0x4636b9c900000000ull);
    EXPECT_EQ(STPSelectSet::hashSocket(-1), 0xffff00002374039aull);
}

// A one-way message of n body bytes queued on the transport (the part the
// socket takes at once is written by enqueueMessage).
void queueBig(STPTransport* t, int32_t n)
{
    STPMessage* m = t->newMessage(2, 1, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY);
    const std::vector<uint8_t> body(static_cast<size_t>(n), 0x5A);
    m->putArray(body.data(), n, 1);
    ASSERT_TRUE(t->enqueueMessage(m).isOk());
    delete m;
}

// Reads what the peer end holds, without waiting; the bytes read.
size_t drain(int fd)
{
    std::vector<uint8_t> buf(1 << 20);
    size_t total = 0;
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
    }
}

// The host tick, set by the test, for the life of the object.
class FakeTick {
public:
    FakeTick() : saved_(gen_process_tick_hook)
    {
        now_ = 1000;
        gen_process_tick_hook = [] { return now_; };
    }
    ~FakeTick() { gen_process_tick_hook = saved_; }
    FakeTick(const FakeTick&) = delete;
    FakeTick& operator=(const FakeTick&) = delete;
    void advance(uint32_t ms) { now_ += ms; }

private:
    static inline uint32_t now_ = 0;
    uint32_t (*saved_)(void);
};

// Output the socket cannot take waits in the transport's queue; the loop's
// wait watches the socket for writing and wakes as soon as the peer has read
// (long before the wait's time-out), and the turn writes more.
TEST(SocketListener, QueuedOutputGoesOutAsSoonAsTheSocketIsWritable)
{
    SocketEnd e;
    ASSERT_NE(e.t, nullptr);
    STPSocketListener l(e.t);
    queueBig(e.t, 2 << 20);
    ASSERT_TRUE(e.t->hasPendingOutput());
    EXPECT_TRUE(l.wantsWrite());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (!done) {
            pollfd p{e.peer, POLLIN, 0};
            (void)poll(&p, 1, 10);
            (void)drain(e.peer);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(5);
    while (e.t->hasPendingOutput() && std::chrono::steady_clock::now() - start < limit)
        IdleNotifier::get()->notifySocketActivity(10000, true, false);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    reader.join();
    EXPECT_FALSE(e.t->hasPendingOutput());
    EXPECT_LT(took, limit);
    EXPECT_FALSE(e.t->isClosed());
}

// Back-pressure: while more than kSTPOutputBound bytes wait for a peer that
// does not read, the loop reads none of its requests; once it has caught up,
// they are read again.
TEST(SocketListener, APeerThatLeavesTooMuchUnreadIsNotReadUntilItCatchesUp)
{
    SocketEnd e;
    ASSERT_NE(e.t, nullptr);
    STPSocketListener l(e.t);
    queueBig(e.t, 2 << 20);
    EXPECT_FALSE(l.wantsRead());
    e.sendRaw(packet(1, 2, 3, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY));
    IdleNotifier::get()->notifySocketActivity(100, true, false);
    EXPECT_FALSE(e.t->takeUnclaimedRequest(1, 2, STP_KIND_BINARY));
    EXPECT_TRUE(e.t->hasPendingOutput());

    for (int i = 0; i < 200 && e.t->hasPendingOutput(); i++) {
        (void)drain(e.peer);
        IdleNotifier::get()->notifySocketActivity(100, true, false);
    }
    ASSERT_FALSE(e.t->hasPendingOutput());
    EXPECT_TRUE(l.wantsRead());
    bool read = false;
    for (int i = 0; i < 20 && !(read = e.t->takeUnclaimedRequest(1, 2, STP_KIND_BINARY)); i++)
        IdleNotifier::get()->notifySocketActivity(100, true, false);
    EXPECT_TRUE(read);
    EXPECT_TRUE(e.t->isConnected());
}

// Output that takes no byte for kSTPOutputStallMs ends its link, once, with
// the time-out as the link's end cause and a warning; output that moves,
// however slowly, never does.
TEST(SocketListener, OutputThatMakesNoProgressForTheTimeOutEndsTheLink)
{
    FakeTick tick;
    SocketEnd e;
    ASSERT_NE(e.t, nullptr);
    STPSocketListener l(e.t);
    queueBig(e.t, 2 << 20);
    ASSERT_TRUE(e.t->hasPendingOutput());
    // Some output moves just before the time-out: the time counts afresh.
    tick.advance(kSTPOutputStallMs - 1);
    EXPECT_FALSE(l.hasPendingWork());
    (void)drain(e.peer);
    IdleNotifier::get()->notifySocketActivity(100, true, false);
    tick.advance(kSTPOutputStallMs - 1);
    EXPECT_FALSE(l.hasPendingWork());
    EXPECT_TRUE(e.t->isConnected());

    tick.advance(1);
    EXPECT_TRUE(l.hasPendingWork());
    kvt_test::MessageCapture capture;
    IdleNotifier::get()->notifySocketActivity(100, true, false);
    EXPECT_TRUE(e.t->isClosed());
    EXPECT_EQ(e.t->getEndCause().code, STP_STATUS_TIMED_OUT);
    EXPECT_STREQ(e.t->getEndCause().text, "[sendMessage]: reached timeout while waiting to send message");
    const std::vector<std::string> texts = capture.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(
        texts[0].rfind("A link ended: [sendMessage]: reached timeout while waiting to send message (", 0), 0u)
        << texts[0];
    EXPECT_NE(texts[0].find(" bytes unsent, none taken for 300000 ms).\n"), std::string::npos) << texts[0];
}

// ---- Links of many connections (the router link) ----

// A packet as the peer reads it: who sent it to whom, and its length
// without padding.
struct WirePacket {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint32_t length = 0;
    bool operator==(const WirePacket& o) const { return src == o.src && dst == o.dst && length == o.length; }
};

// Queues a one-way message of n body bytes from src to dst; what the peer
// should read of it.
WirePacket queueFor(STPTransport* t, uint32_t src, uint32_t dst, int32_t n)
{
    STPMessage* m = t->newMessage(src, dst, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY);
    const std::vector<uint8_t> body(static_cast<size_t>(n), 0xA5);
    m->putArray(body.data(), n, 1);
    EXPECT_TRUE(t->enqueueMessage(m).isOk());
    uint32_t h = 0;
    uint32_t b = 0;
    (void)m->getRaw(&h, &b);
    delete m;
    return WirePacket{src, dst, h + b};
}

// Turns the loop and reads the peer's end until the transport has no
// output left; the bytes cut into packets by their header words (each
// padded to a multiple of 4). A byte left over that is no whole packet
// fails the test.
std::vector<WirePacket> readAll(SocketEnd& e)
{
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buf(1 << 20);
    for (int i = 0; i < 2000; i++) {
        IdleNotifier::get()->notifySocketActivity(10, true, false);
        for (ssize_t n; (n = recv(e.peer, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;)
            bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
        if (!e.t->hasPendingOutput()) break;
    }
    for (ssize_t n; (n = recv(e.peer, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;)
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    EXPECT_FALSE(e.t->hasPendingOutput());
    auto word = [&](size_t at) {
        return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
               static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
    };
    std::vector<WirePacket> out;
    size_t at = 0;
    while (bytes.size() - at >= 16) {
        const uint32_t length = word(at) + word(at + 4);
        const size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{3};
        if (padded > bytes.size() - at) break;
        out.push_back(WirePacket{word(at + 8), word(at + 12), length});
        at += padded;
    }
    EXPECT_EQ(at, bytes.size()) << "bytes that are no whole packet";
    return out;
}

// When a connection ends, its packets that have not begun to go out leave
// the link's queue, wherever they stand; a packet partly written stays, so
// that the peer still reads whole packets, and the other connections'
// packets go out as queued.
TEST(SocketListener, AnEndedConnectionsUnsentPacketsLeaveTheQueueAndTheStreamStaysWhole)
{
    SocketEnd e;
    ASSERT_NE(e.t, nullptr);
    e.t->setCarriesManyConnections(true);
    STPSocketListener l(e.t);
    // The first packet of 2->1 is larger than the socket takes: it is begun.
    const WirePacket begun = queueFor(e.t, 2, 1, 2 << 20);
    ASSERT_TRUE(e.t->hasPendingOutput());
    // Bodies of 1 to 5 bytes: every padding length.
    const WirePacket q1 = queueFor(e.t, 4, 3, 1);
    const WirePacket p2 = queueFor(e.t, 2, 1, 2);
    const WirePacket q2 = queueFor(e.t, 4, 3, 3);
    const WirePacket p3 = queueFor(e.t, 2, 1, 5);
    const WirePacket other = queueFor(e.t, 2, 7, 4);  // same source, another peer
    const auto padded = [](const WirePacket& p) { return static_cast<int32_t>((p.length + 3) & ~3u); };
    EXPECT_EQ(e.t->queuedFor(2, 1), padded(begun) + padded(p2) + padded(p3));

    EXPECT_EQ(e.t->discardQueued(2, 1), padded(p2) + padded(p3));
    EXPECT_EQ(e.t->queuedFor(2, 1), padded(begun));
    EXPECT_EQ(e.t->queuedFor(4, 3), padded(q1) + padded(q2));
    EXPECT_EQ(e.t->discardQueued(2, 1), 0);
    EXPECT_EQ(readAll(e), (std::vector<WirePacket>{begun, q1, q2, other}));
    EXPECT_EQ(e.t->queuedFor(2, 1), 0);

    // Nothing written yet: the connection's first packet goes too.
    const WirePacket p4 = queueFor(e.t, 2, 1, 8);
    const WirePacket q3 = queueFor(e.t, 4, 3, 8);
    const WirePacket p5 = queueFor(e.t, 2, 1, 8);
    EXPECT_EQ(e.t->discardQueued(2, 1), padded(p4) + padded(p5));
    EXPECT_EQ(readAll(e), (std::vector<WirePacket>{q3}));
    EXPECT_EQ(e.t->discardQueued(4, 3), 0);
    EXPECT_TRUE(e.t->isConnected());
}

// Takes every request offered and records its sender and sequence.
class RecordingListener : public ResponseListener {
public:
    bool deliver(STPMessage* message, bool) override
    {
        got.emplace_back(message->sourceRN, message->sequence);
        return true;
    }
    const char* listenerName() override { return "recorder"; }
    const char* messageName(const STPMessage*) override { return nullptr; }
    std::vector<std::pair<uint32_t, uint32_t>> got;
};

std::vector<uint8_t> requestOf(uint32_t src, uint32_t dst, uint32_t seq, size_t bodyBytes = 4)
{
    std::vector<uint8_t> bytes = wire_bytes::words({44, static_cast<uint32_t>(bodyBytes), src, dst, seq, 0,
                                                    STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY, 0x10001, 1});
    bytes.resize(bytes.size() + ((bodyBytes + 3) & ~size_t{3}), 0);
    return bytes;
}

// On a link of many connections, a connection whose output waits unread
// past the bound has its requests held, in order, while the link is still
// read for the others; they are handed on once its output has gone, and
// dropped with the connection. The link is read no more once the held
// requests or the whole output pass their bounds.
TEST(SocketListener, OnALinkOfManyConnectionsOnlyTheConnectionOverItsBoundWaits)
{
    SocketEnd e;
    ASSERT_NE(e.t, nullptr);
    e.t->setCarriesManyConnections(true);
    STPSocketListener l(e.t);
    RecordingListener slow;
    RecordingListener quick;
    e.t->addListener(1, 2, &slow, STP_KIND_BINARY);
    e.t->addListener(3, 4, &quick, STP_KIND_BINARY);
    auto turn = [] {
        for (int i = 0; i < 5; i++) IdleNotifier::get()->notifySocketActivity(10, true, false);
    };

    (void)queueFor(e.t, 2, 1, 2 << 20);
    EXPECT_TRUE(l.wantsRead());
    e.sendRaw(requestOf(1, 2, 10));
    e.sendRaw(requestOf(3, 4, 20));
    e.sendRaw(requestOf(1, 2, 11));
    turn();
    EXPECT_EQ(quick.got, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 20}}));
    EXPECT_TRUE(slow.got.empty());
    EXPECT_EQ(e.t->heldForOutputCount(), 2u);

    (void)readAll(e);
    turn();
    EXPECT_EQ(slow.got, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 10}, {1, 11}}));
    EXPECT_EQ(e.t->heldForOutputCount(), 0u);

    // Held, then the connection ends: its requests go with it.
    (void)queueFor(e.t, 2, 1, 2 << 20);
    e.sendRaw(requestOf(1, 2, 12));
    turn();
    EXPECT_EQ(e.t->heldForOutputCount(), 1u);
    (void)e.t->discardQueued(2, 1);
    EXPECT_EQ(e.t->heldForOutputCount(), 0u);
    (void)readAll(e);
    turn();
    EXPECT_EQ(slow.got.size(), 2u);

    // Held requests past the bound: the link is read no more until they go.
    (void)queueFor(e.t, 2, 1, 2 << 20);
    std::vector<uint8_t> big = requestOf(1, 2, 13, 600 * 1024);
    const std::vector<uint8_t> second = requestOf(1, 2, 14, 600 * 1024);
    big.insert(big.end(), second.begin(), second.end());
    size_t sent = 0;
    for (int i = 0; i < 2000 && (sent < big.size() || l.wantsRead()); i++) {
        const ssize_t n = send(e.peer, big.data() + sent, big.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        IdleNotifier::get()->notifySocketActivity(1, true, false);
    }
    EXPECT_EQ(e.t->heldForOutputCount(), 2u);
    EXPECT_FALSE(l.wantsRead());
    (void)readAll(e);
    turn();
    EXPECT_EQ(slow.got.size(), 4u);
    EXPECT_TRUE(l.wantsRead());

    // The whole link's output past its own bound.
    for (int32_t queued = 0; queued <= kSTPSharedOutputBound; queued += 4 << 20)
        (void)queueFor(e.t, 4, 3, 4 << 20);
    EXPECT_FALSE(l.wantsRead());
    (void)readAll(e);
    EXPECT_TRUE(l.wantsRead());
    e.t->removeListener(&slow);
    e.t->removeListener(&quick);
}

// Takes every request offered, then lets the peer read all the link's
// output, as a handler does whose own answer flushes the link while the
// router reads: every connection is back under its bound after it.
class FreeingListener : public RecordingListener {
public:
    explicit FreeingListener(SocketEnd& e) : e_(e) {}
    bool deliver(STPMessage* message, bool sole) override
    {
        (void)RecordingListener::deliver(message, sole);
        for (int i = 0; i < 1000 && e_.t->hasPendingOutput(); i++) {
            (void)drain(e_.peer);
            e_.t->handleWrite(nullptr);
        }
        return true;
    }

private:
    SocketEnd& e_;
};

// A connection's requests are handed on in the order they came, also when
// another connection's handler frees its output while they wait: a later
// request never overtakes the connection's held ones.
// - in one batch of read packets: the first request of connection 1->2 is
//   held (its output is over the bound), the handler of 3->4 then frees the
//   output, and the next requests of 1->2 in the same batch must wait
//   behind the held one although the connection is under its bound;
// - in one walk over the held requests: 1->2 is still over its bound when
//   the walk passes its first request, the released request of 3->4 frees
//   the output, and the later held requests of 1->2 must stay for the next
//   walk.
TEST(SocketListener, OnALinkOfManyConnectionsARequestNeverOvertakesItsConnectionsHeldOnes)
{
    struct Case {
        const char* label;
        bool otherHeldToo;  // 3->4 over its bound as well: every request is held
    };
    const Case cases[] = {{"freed in the middle of a batch", false}, {"freed in the middle of a walk", true}};
    using Got = std::vector<std::pair<uint32_t, uint32_t>>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SocketEnd e;
        ASSERT_NE(e.t, nullptr);
        e.t->setCarriesManyConnections(true);
        RecordingListener slow;
        FreeingListener freeing(e);
        e.t->addListener(1, 2, &slow, STP_KIND_BINARY);
        e.t->addListener(3, 4, &freeing, STP_KIND_BINARY);
        // The other connection's output first: it goes out first.
        if (c.otherHeldToo) (void)queueFor(e.t, 4, 3, 2 << 20);
        (void)queueFor(e.t, 2, 1, 2 << 20);
        ASSERT_GT(e.t->queuedFor(2, 1), kSTPOutputBound);

        // One batch: read and cut in one pass.
        std::vector<uint8_t> batch = requestOf(1, 2, 10);
        for (const std::vector<uint8_t>& more :
             {requestOf(3, 4, 20), requestOf(1, 2, 11), requestOf(1, 2, 12)})
            batch.insert(batch.end(), more.begin(), more.end());
        e.sendRaw(batch);
        e.t->handleRead(nullptr);
        if (c.otherHeldToo) {
            EXPECT_EQ(e.t->heldForOutputCount(), 4u);
            // The other connection drops under its bound, this one not yet.
            for (int i = 0; i < 1000 && e.t->queuedFor(4, 3) > kSTPOutputBound; i++) {
                (void)drain(e.peer);
                e.t->handleWrite(nullptr);
            }
            ASSERT_LE(e.t->queuedFor(4, 3), kSTPOutputBound);
            ASSERT_GT(e.t->queuedFor(2, 1), kSTPOutputBound);
            e.t->processInput(nullptr);
        }
        EXPECT_EQ(freeing.got, (Got{{3, 20}}));
        EXPECT_EQ(e.t->queuedFor(2, 1), 0);
        EXPECT_TRUE(slow.got.empty()) << "handed on while an earlier one was held";

        e.t->processInput(nullptr);
        EXPECT_EQ(slow.got, (Got{{1, 10}, {1, 11}, {1, 12}}));
        EXPECT_EQ(e.t->heldForOutputCount(), 0u);
        e.t->removeListener(&slow);
        e.t->removeListener(&freeing);
    }
}

// A link serves connection after connection: an ended connection leaves no
// entry behind, whether nothing of it was queued any more, a packet of it
// was still being written (its entry goes with that packet's last byte), or
// its output was left to go. Live connections keep theirs.
TEST(SocketListener, AnEndedConnectionLeavesNoEntryOnItsLink)
{
    SocketEnd e;
    ASSERT_NE(e.t, nullptr);
    // Output queued before the link was marked counts apart until it has
    // gone.
    (void)queueFor(e.t, 2, 9, 2 << 20);
    e.t->setCarriesManyConnections(true);
    STPSocketListener l(e.t);
    EXPECT_TRUE(e.t->tracksConnection(~0u, ~0u));
    (void)queueFor(e.t, 2, 1, 8);
    (void)queueFor(e.t, 4, 3, 8);
    (void)queueFor(e.t, 6, 5, 8);
    (void)readAll(e);
    EXPECT_FALSE(e.t->tracksConnection(~0u, ~0u));
    for (const auto& [src, dst] : {std::pair<uint32_t, uint32_t>{2, 1}, {4, 3}, {6, 5}}) {
        EXPECT_TRUE(e.t->tracksConnection(src, dst));
        EXPECT_EQ(e.t->queuedFor(src, dst), 0);
    }

    // Dropped with nothing queued.
    EXPECT_EQ(e.t->discardQueued(2, 1), 0);
    EXPECT_FALSE(e.t->tracksConnection(2, 1));
    // Dropped with a packet begun: the entry outlives it only until it has
    // gone.
    (void)queueFor(e.t, 4, 3, 2 << 20);
    ASSERT_TRUE(e.t->hasPendingOutput());
    (void)queueFor(e.t, 4, 3, 8);
    EXPECT_GT(e.t->discardQueued(4, 3), 0);
    EXPECT_TRUE(e.t->tracksConnection(4, 3));
    (void)readAll(e);
    EXPECT_FALSE(e.t->tracksConnection(4, 3));
    // Ended with its output left to go (dropped from this side).
    (void)queueFor(e.t, 6, 5, 2 << 20);
    e.t->forgetConnection(6, 5);
    EXPECT_TRUE(e.t->tracksConnection(6, 5));
    (void)readAll(e);
    EXPECT_FALSE(e.t->tracksConnection(6, 5));
    e.t->forgetConnection(6, 5);
    // Never queued anything: nothing to forget.
    EXPECT_EQ(e.t->discardQueued(8, 7), 0);
    EXPECT_FALSE(e.t->tracksConnection(8, 7));

    // The same pair served again counts afresh, and stays while live.
    const WirePacket again = queueFor(e.t, 4, 3, 8);
    EXPECT_TRUE(e.t->tracksConnection(4, 3));
    EXPECT_EQ(readAll(e), (std::vector<WirePacket>{again}));
    EXPECT_TRUE(e.t->tracksConnection(4, 3));
    EXPECT_EQ(e.t->queuedFor(4, 3), 0);
    EXPECT_TRUE(e.t->isConnected());
}

}  // namespace
