// Socket functions and the STPTransport operations that open connections:
// connecting, listening, accepting and adopting sockets, and the address
// queries.
#include "shared/stp_transport/stp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/gen_host.h"
#include "shared/gen_string.h"
#include "shared/platform/platform_socket.h"

namespace {

void copyText(char* to, const char* from, size_t size)
{
    const size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

bool isDottedQuad(const char* s)
{
    // value is -1 while no digit has been seen since the start or the last dot, so an empty part
    // such as the middle of "1..2.3" is caught at the dot or at the end.
    int dots = 0;
    int value = -1;
    for (const char* p = s; *p; ++p) {
        if (*p == '.') {
            if (value < 0) return false;
            dots++;
            value = -1;
        } else if (*p >= '0' && *p <= '9') {
            value = (value < 0 ? 0 : value * 10) + (*p - '0');
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && value >= 0;
}

void setStatus(STPStatus* status, uint32_t code, const char* text)
{
    // A null status is allowed throughout this file; the call is then skipped.
    if (status) status->set(code, text);
}

// A blocking connect interrupted by a signal goes on in the background:
// wait for it and take its outcome.
int connectBlocking(int32_t fd, const sockaddr_in* address)
{
    // A plain success or any failure other than EINTR is returned at once, with errno left as
    // connect set it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0) return 0;
    if (errno != EINTR) return -1;
    // Waits with no time limit for the socket to become writable, which is when the background
    // connect has finished; a poll interrupted by a signal is simply restarted.
    pollfd p = {fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the connect's outcome; a nonzero value is moved into errno so the caller sees
    // it as it would see a failed connect.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err == 0) return 0;
    errno = err;
    return -1;
}

}  // namespace

bool stp_resolve_host_default(const char* host, uint32_t* address)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // On a failed look-up there is no list to free, so the function returns before freeaddrinfo.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Takes the first IPv4 entry whose address is large enough for a sockaddr_in; the address
        // is copied out in network byte order, as sin_addr stores it.
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in in = {};
            memcpy(&in, a->ai_addr, sizeof in);
            *address = in.sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    return ok;
}

// connectToServer and getPeerHostName both resolve names through this pointer, so replacing it
// changes both.
stp_resolve_host_fn stp_resolve_host_hook = stp_resolve_host_default;

int32_t connectToServer(const char* host, uint16_t port, STPStatus* status)
{
    // The status is cleared first, so a caller sees code 0 exactly when a socket is returned.
    setStatus(status, 0, "");
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // A host is used as a literal address only if inet_pton accepts it and it is also a strict
    // dotted quad; anything else, such as "localhost", goes through the look-up hook. A null host
    // enters this branch and fails without calling the hook.
    if (!host || inet_pton(AF_INET, host, &address.sin_addr) != 1 || !isDottedQuad(host)) {
        uint32_t resolved = 0;
        if (!host || !stp_resolve_host_hook(host, &resolved)) {
            setStatus(status, 1, "[connectToServer]: Unable to resolve host");
            return -1;
        }
        address.sin_addr.s_addr = resolved;
    }
    const int32_t fd = kvt_socket_stream();
    if (fd < 0) {
        setStatus(status, 1, "[ConnectToServer]: connection failed");
        return -1;
    }
    // The connect blocks until it finishes; the socket is made non-blocking only after a
    // successful connect.
    if (connectBlocking(fd, &address) != 0) {
        // The error is read before close, which may change it.
        const int32_t error = kvt_socket_last_error();
        close(fd);
        switch (error) {
            case KVT_WSAEADDRINUSE:
                setStatus(status, 1, "[ConnectToServer]: address in use");
                break;
            case KVT_WSAECONNREFUSED:
                setStatus(status, 1, "[ConnectToServer]: connection refused");
                break;
            default:
                setStatus(status, 1, "[ConnectToServer]: connection failed");
                break;
        }
        return -1;
    }
    (void)kvt_socket_set_nonblocking(fd, true);
    (void)kvt_socket_set_stream_options(fd);
    // The results of the non-blocking and stream-option calls above are ignored, so the socket is
    // returned even if either of them failed.
    return fd;
}

int32_t getListenSocket(uint16_t port, STPStatus* status, bool loopbackOnly)
{
    setStatus(status, 0, "");
    const int32_t fd = kvt_socket_stream();
    if (fd < 0) {
        setStatus(status, 1, "[STPTransport::getListenSocket]: Could not create listen socket");
        return -1;
    }
    (void)kvt_socket_set_stream_options(fd);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    // Each failure after the socket is made closes it, so no descriptor is leaked on a -1 return.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        setStatus(status, 1, "[STPTransport::getListenSocket]: Could not bind to port.");
        return -1;
    }
    if (::listen(fd, 5) != 0) {
        close(fd);
        setStatus(status, 1, "[STPTransport::getListenSocket]: Could not listen on socket");
        return -1;
    }
    (void)kvt_socket_set_nonblocking(fd, true);
    return fd;
}

int32_t getListenSocketAnyPort(uint32_t* port, STPStatus* status, bool loopbackOnly)
{
    // Port 0 lets the system pick a free port; getsockname then reports the one it chose, for
    // example 49152, stored in host byte order.
    const int32_t fd = getListenSocket(0, status, loopbackOnly);
    if (fd < 0) return -1;
    sockaddr_in address = {};
    socklen_t len = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        close(fd);
        setStatus(status, 1, "[STPTransport::getListenSocket] Failed to getsockname.");
        return -1;
    }
    // port may be null when the caller only needs the socket.
    if (port) *port = ntohs(address.sin_port);
    return fd;
}

int32_t acceptClient(int32_t listenSocket, bool closeListen, STPStatus* status)
{
    setStatus(status, 0, "");
    // The listening socket may come from a caller: make sure the accept
    // cannot block.
    (void)kvt_socket_set_nonblocking(listenSocket, true);
    // With the socket non-blocking, an accept with no waiting client fails with the would-block
    // error rather than waiting.
    const int32_t fd = kvt_socket_accept(listenSocket);
    if (fd < 0) {
        // Would-block means the client left before the accept: -1 is returned with status still 0,
        // which tryAccept reads as "keep listening".
        if (kvt_socket_last_error() != KVT_WSAEWOULDBLOCK)
            setStatus(status, 1, "[acceptClient]: Could not accept");
        return -1;
    }
    // The listening socket is closed only after a successful accept; on failure the caller
    // decides.
    if (closeListen) (void)closeSocket(listenSocket, true);
    (void)kvt_socket_set_stream_options(fd);
    return fd;
}

void closeListenSocket(int32_t socket, STPStatus* status)
{
    setStatus(status, 0, "");
    // Negative descriptors are ignored; the status is cleared either way.
    if (socket >= 0) (void)closeSocket(socket, true);
}

// ---------------------------------------------------------------------------
// Transport operations

void STPTransport::connect(const char* host, uint16_t port, STPStatus* status)
{
    // Both "already" cases leave the transport unchanged and report code 3.
    status_.clear();
    if (connected_) {
        status_.set(3, "[connect]: Already connected");
    } else if (listening_) {
        status_.set(3, "[connect]: Already listening as server");
    } else {
        const int32_t fd = connectToServer(host, port, &status_);
        // Only a successful connect records the socket and resets the end-cause state left by an
        // earlier connection.
        if (status_.code == 0 && fd >= 0) {
            socket_ = fd;
            connected_ = true;
            endCause_.clear();
            endCauseUnfinished_ = 0;
        }
    }
    copyStatus(status);
}

void STPTransport::listen(uint16_t port, RetryHandler* retry, STPStatus* status)
{
    status_.clear();
    if (connected_) {
        status_.set(3, "[listen]: Already connected");
    } else if (listening_) {
        status_.set(3, "[listen]: Already listening as server");
    } else {
        // The socket binds every local address; listenOnFD is told to close it once a client has
        // been accepted.
        const int32_t fd = getListenSocket(port, &status_, false);
        if (fd >= 0) listenOnFD(fd, true, retry, &status_);
    }
    copyStatus(status);
}

void STPTransport::startListenOnFD(int32_t listenSocket, STPStatus* status)
{
    status_.clear();
    if (connected_) {
        status_.set(3, "[startListenOnFD]: Already connected");
    } else if (listening_) {
        status_.set(3, "[startListenOnFD]: Already listening as server");
    } else {
        // Only records the socket and state; tryAccept accepts only while acceptPending_ is true,
        // so a fresh listen starts with no accept pending.
        listening_ = true;
        listenSocket_ = listenSocket;
        acceptPending_ = false;
    }
    copyStatus(status);
}

void STPTransport::listenOnFD(int32_t listenSocket, bool closeAfterAccept, RetryHandler* retry,
                              STPStatus* status)
{
    startListenOnFD(listenSocket, &status_);
    if (status_.code == 0) {
        bool accepted = false;
        // startOp and endOp bracket the whole wait, and retryOp decides after each unsuccessful
        // pass whether to wait again.
        if (retry) retry->startOp();
        for (;;) {
            // Each pass first waits, through the retry handler or one serviceOnce round, then
            // tries an accept; without a retry handler the loop ends only on an accept or an
            // error.
            if (retry)
                retry->wait();
            else
                serviceOnce(kSTPServiceWaitMs, &status_);
            if (status_.code == 0) accepted = tryAccept(closeAfterAccept, &status_);
            if (accepted || status_.code != 0) break;
            if (retry && !retry->retryOp()) break;
        }
        if (retry) retry->endOp();
        // Code 7 is set only when the retry handler stopped the loop with no accept and no error.
        if (!accepted && status_.code == 0) status_.set(7, "[listenOnFD]: timed out waiting for client");
    }
    copyStatus(status);
}

bool STPTransport::tryAccept(bool closeAfterAccept, STPStatus* status)
{
    status_.clear();
    bool accepted = false;
    if (connected_) {
        status_.set(3, "[tryAccept]: Already connected");
    } else if (!listening_) {
        status_.set(3, "[tryAccept]: Not listening as server");
    } else if (acceptPending_) {
        // The pending flag is consumed before the accept, so each readiness gives one accept
        // attempt.
        acceptPending_ = false;
        const int32_t fd = acceptClient(listenSocket_, closeAfterAccept, &status_);
        // A client was taken or the accept failed: either way the transport stops listening. On
        // success with closeAfterAccept, acceptClient has already closed the listening socket.
        if (fd >= 0 || status_.code != 0) {
            // An accept was made: the transport stops listening. A listening
            // socket it owns is closed also when the accept failed.
            if (fd < 0 && closeAfterAccept) (void)closeSocket(listenSocket_, true);
            listening_ = false;
            listenSocket_ = -1;
        }
        // fd < 0 with status 0: the client went away before the accept; the
        // transport goes on listening.
        if (fd >= 0) {
            bindFD(fd, &status_);
            // accepted is true only when bindFD also succeeds.
            accepted = status_.code == 0;
        }
    }
    copyStatus(status);
    return accepted;
}

void STPTransport::listenAndServe(uint16_t port, STPStatus* status)
{
    // With no retry handler, listen waits until a client arrives or an error occurs; the serving
    // loop then runs until an error or until the connection drops.
    listen(port, nullptr, &status_);
    while (status_.code == 0 && connected_) serviceOnce(kSTPServiceWaitMs, &status_);
    copyStatus(status);
}

// ---------------------------------------------------------------------------
// Addresses

namespace {

// getpeername or getsockname into text (1024 bytes); false on failure.
bool addressText(int32_t fd, bool peer, char* text)
{
    sockaddr_in address = {};
    socklen_t len = sizeof address;
    const int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len)
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    // Only IPv4 addresses are turned into text; any other family is treated as a failure.
    if (r != 0 || address.sin_family != AF_INET) return false;
    return inet_ntop(AF_INET, &address.sin_addr, text, 1024) != nullptr;
}

}  // namespace

const char* STPTransport::getPeerAddress(bool useCached)
{
    if (!connected_) return nullptr;
    // An empty cache means "not known yet", so a cached value is used only when its first byte is
    // set.
    if (useCached && peerAddress_[0]) return peerAddress_;
    if (!addressText(socket_, true, peerAddress_)) {
        // A failed query empties the cache so that the next call asks again.
        peerAddress_[0] = '\0';
        return nullptr;
    }
    return peerAddress_;
}

const char* STPTransport::getLocalAddress(bool useCached)
{
    if (!connected_) return nullptr;
    if (useCached && localAddress_[0]) return localAddress_;
    if (!addressText(socket_, false, localAddress_)) {
        localAddress_[0] = '\0';
        return nullptr;
    }
    return localAddress_;
}

const char* STPTransport::getPeerHostName(bool useCached)
{
    const char* peer = getPeerAddress(useCached);
    if (!peer) return nullptr;
    // The host-name cache is checked only after the peer address is known, so a disconnected
    // transport returns null even with a cached name.
    if (useCached && peerHostName_[0]) return peerHostName_;
    if (gen_strcasecmp(peer, "127.0.0.1") != 0 && gen_strcasecmp(peer, "localhost") != 0) {
        copyText(peerHostName_, peer, sizeof peerHostName_);
        return peerHostName_;
    }
    // For a loopback peer the local fully qualified host name stands in; if it is empty the peer
    // address is used.
    const char* name = gen_gethostname_fq(1);
    if (!name || !*name) {
        copyText(peerHostName_, peer, sizeof peerHostName_);
        return peerHostName_;
    }
    // This return and the two below give name itself rather than the cache, so the cache stays
    // empty and the next call works it out again.
    if (isDottedQuad(name)) return name;
    uint32_t address = 0;
    if (!stp_resolve_host_hook(name, &address)) return name;
    in_addr in = {};
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, peerHostName_, sizeof peerHostName_)) return name;
    return peerHostName_;
}
