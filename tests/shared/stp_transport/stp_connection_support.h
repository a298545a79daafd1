// Test support for the transport: a raw peer on the other end of a socket
// pair that frames packets by hand (never through the code under test), a
// recording listener, and access to the transport's private state.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "shared/varne.h"
#include "support/varne_reader.h"
#include "wire_bytes.h"

struct STPTransportTestAccess {
    static uint32_t& sequenceCounter(STPTransport* t) { return t->sequenceCounter_; }
    static STPByteQueue& input(STPTransport* t) { return t->input_; }
    static STPByteQueue& output(STPTransport* t) { return t->output_; }
    static std::deque<STPMessage*>& responseQueue(STPTransport* t) { return t->responseQueue_; }
    static std::deque<STPMessage*>& unclaimed(STPTransport* t) { return t->unclaimedRequests_; }
    static std::deque<STPMessage*>& held(STPTransport* t) { return t->heldRequests_; }
    static std::deque<std::pair<uint32_t, uint32_t>>& syncTokens(STPTransport* t) { return t->syncTokens_; }
    static void setListening(STPTransport* t, int32_t fd)
    {
        t->listening_ = true;
        t->listenSocket_ = fd;
    }
    static void clearListening(STPTransport* t)
    {
        t->listening_ = false;
        t->listenSocket_ = -1;
    }
    static bool acceptPending(STPTransport* t) { return t->acceptPending_; }
    static std::set<STPTransport*>& blockedBy(STPTransport* t) { return t->forwardingBlockedBy_; }
    static std::set<STPTransport*>& blocking(STPTransport* t) { return t->forwardingBlocking_; }
};

namespace stp_test {

using Bytes = std::vector<uint8_t>;
using wire_bytes::cat;
using wire_bytes::words;

// An eleven-word header and the body padded to 4 bytes, written by hand.
inline Bytes packet(uint32_t src, uint32_t dst, uint32_t seq, uint32_t replyTo, uint32_t kind, uint32_t id,
                    uint32_t flags, uint32_t transaction, uint32_t depth, const Bytes& body = words({0}))
{
    Bytes p = words({44, static_cast<uint32_t>(body.size()), src, dst, seq, replyTo, kind, id, flags,
                     transaction, depth});
    p.insert(p.end(), body.begin(), body.end());
    while (p.size() % 4) p.push_back(0xEE);
    return p;
}

// One header word of a packet's bytes.
inline uint32_t wordAt(const Bytes& p, size_t index)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[index * 4 + static_cast<size_t>(i)];
    return v;
}

// A socket pair: the transport's end non-blocking and bound, the peer's end
// blocking and framed by hand.
class Pair {
public:
    explicit Pair(int32_t queueSize = kSTPQueueSize)
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        (void)fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        peer = fds[1];
        transport = new STPTransport(queueSize);
        transport->bindFD(fds[0], nullptr);
    }
    ~Pair()
    {
        if (transport) transport->release();
        closePeer();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    void send(const Bytes& b) const
    {
        size_t off = 0;
        while (off < b.size()) {
            const ssize_t n = ::send(peer, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << strerror(errno);
            off += static_cast<size_t>(n);
        }
    }
    // Reads exactly n bytes (the peer end is blocking).
    Bytes receive(size_t n) const
    {
        Bytes b(n);
        size_t off = 0;
        while (off < n) {
            const ssize_t got = ::recv(peer, b.data() + off, n - off, 0);
            if (got <= 0) {
                ADD_FAILURE() << "peer read ended after " << off << " of " << n;
                b.resize(off);
                return b;
            }
            off += static_cast<size_t>(got);
        }
        return b;
    }
    // One whole packet as the peer sees it (header words and padded body).
    Bytes receivePacket() const
    {
        Bytes head = receive(8);
        if (head.size() < 8) return head;
        const uint32_t h = wordAt(head, 0);
        const uint32_t b = wordAt(head, 1);
        Bytes rest = receive(((h + b + 3) & ~3u) - 8);
        return cat({head, rest});
    }
    void closePeer()
    {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }

    STPTransport* transport = nullptr;
    int peer = -1;
};

// A listener that records what it was offered and answers as told.
class Recorder : public ResponseListener {
public:
    struct Seen {
        uint32_t kind;
        uint32_t sequence;
        uint32_t replyTo;
        uint32_t transaction;
        uint32_t depth;
        uint32_t u4;  // field 1 of a binary body
        bool sole;
    };
    bool deliver(STPMessage* m, bool sole) override
    {
        if (onDeliver) onDeliver(m);
        const bool take = accept ? accept(m) : true;
        if (take)
            seen.push_back({m->kind, m->sequence, m->replyTo, m->transaction, m->depth, peekU4(m), sole});
        return take;
    }
    const char* listenerName() override { return "recorder"; }
    const char* messageName(const STPMessage*) override { return nullptr; }

    static uint32_t peekU4(STPMessage* m)
    {
        if (m->kind != STP_KIND_BINARY) return 0;
        STPMessage copy(m->getRaw(nullptr, nullptr), m->headerLength, m->bodyLength);
        return copy.binGetU4(1);
    }
    std::vector<uint32_t> sequences() const
    {
        std::vector<uint32_t> out;
        for (const Seen& s : seen) out.push_back(s.sequence);
        return out;
    }

    std::vector<Seen> seen;
    std::function<bool(STPMessage*)> accept;
    std::function<void(STPMessage*)> onDeliver;
};

// A binary body with field 1 = v: tag 0x124, the value, the end word.
inline Bytes u4Body(uint32_t v)
{
    return words({0x124, v, 0});
}

// Runs service passes until cond holds or the passes run out.
template <typename Cond>
bool serviceUntil(STPTransport* t, Cond cond, int passes = 200)
{
    for (int i = 0; i < passes && !cond(); ++i) t->serviceOnce(20, nullptr);
    return cond();
}

// Texts of this thread's event-log records of a category, oldest first.
inline std::vector<std::string> eventTexts(const std::string& category)
{
    std::vector<std::string> out;
    const VARNE_ThreadLog* log = varne_peek_thread_log();
    if (!log) return out;
    kvt_test::VarneLog read = kvt_test::readVarneMemory(log);
    for (const kvt_test::VarneRecord& e : read.events())
        if (e.category == category) out.push_back(e.text);
    return out;
}

// Saves and restores the process-wide delivery state around a test.
class DeliveryStateGuard {
public:
    DeliveryStateGuard() : saved_(stpDeliveryState()) {}
    ~DeliveryStateGuard() { stpDeliveryState() = saved_; }
    DeliveryStateGuard(const DeliveryStateGuard&) = delete;
    DeliveryStateGuard& operator=(const DeliveryStateGuard&) = delete;

private:
    STPDeliveryState saved_;
};

}  // namespace stp_test
