// Requests, replies and waits against a peer in a process of its own that
// frames its packets by hand: replies returned to their waiter, callbacks of
// the same transaction delivered inside the wait while others are held,
// closes and time-outs, and messages sent from inside a handler.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "stp_connection_support.h"

namespace {

using stp_test::Bytes;
using stp_test::cat;
using stp_test::DeliveryStateGuard;
using stp_test::packet;
using stp_test::Pair;
using stp_test::Recorder;
using stp_test::u4Body;
using stp_test::wordAt;
using Access = STPTransportTestAccess;

// The peer's side, in the child: blocking reads and writes of whole packets.
struct PeerEnd {
    int fd;

    bool send(const Bytes& b) const
    {
        size_t off = 0;
        while (off < b.size()) {
            const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    bool read(uint8_t* p, size_t n) const
    {
        size_t off = 0;
        while (off < n) {
            const ssize_t got = ::recv(fd, p + off, n - off, 0);
            if (got <= 0) return false;
            off += static_cast<size_t>(got);
        }
        return true;
    }
    // A whole packet, or an empty vector at the end of the stream.
    Bytes packet() const
    {
        Bytes head(8);
        if (!read(head.data(), 8)) return {};
        const uint32_t h = wordAt(head, 0);
        const uint32_t b = wordAt(head, 1);
        if (h < 32 || h > 128 || b > (1u << 20)) return {};
        Bytes rest(((h + b + 3) & ~3u) - 8);
        if (!read(rest.data(), rest.size())) return {};
        return cat({head, rest});
    }
};

// Header word indexes.
enum { kSeq = 4, kReplyTo = 5, kKind = 6, kId = 7, kFlags = 8, kTrans = 9, kDepth = 10 };

// Runs the peer script in a child process; its exit code tells which check
// failed (0: all held).
class Peer {
public:
    Peer(Pair& pair, const std::function<int(const PeerEnd&)>& script)
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int code = script(PeerEnd{pair.peer});
            _exit(code);
        }
        pair.closePeer();  // the child holds the peer end now
    }
    // The script's exit code.
    int finish()
    {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

TEST(STPExchangeTest, ReplyReturnsToItsWaiterAndASecondOneStaysQueued)
{
    DeliveryStateGuard guard;
    stpDeliveryState() = STPDeliveryState{};
    Pair p;
    Peer peer(p, [](const PeerEnd& e) {
        const Bytes req = e.packet();
        if (req.empty()) return 1;
        // The first packet of the transport: sequence 2, a new transaction
        // (originator 0, counter 1) at depth 1.
        if (wordAt(req, kSeq) != 2 || wordAt(req, kFlags) != 1 || wordAt(req, kTrans) != 1 ||
            wordAt(req, kDepth) != 1 || wordAt(req, kKind) != 15 || wordAt(req, kId) != 3)
            return 2;
        const Bytes reply = packet(2, 1, 2, 2, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 1, u4Body(42));
        const Bytes again = packet(2, 1, 3, 2, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 1, u4Body(43));
        if (!e.send(cat({reply, again}))) return 3;
        return e.packet().empty() ? 0 : 4;  // then the end of the stream
    });
    STPTransport* t = p.transport;
    STPMessage* m = t->newMessage(1, 2, STP_KIND_BINARY, 3, STP_FLAG_WANTS_REPLY);
    m->binPutU4(1, 7);
    STPStatus st;
    STPRetryHandler retry(t);
    const uint32_t seq = t->sendMessage(m, &retry, &st).isOk() ? m->sequence : 0;
    delete m;
    ASSERT_EQ(seq, 2u);
    EXPECT_EQ(STPTransport::getMessageDepth(), 1);  // open until the reply is awaited
    STPMessage* reply = t->awaitResponse(seq, &retry, nullptr, &st);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(st.code, 0u);
    EXPECT_EQ(reply->binGetU4(1), 42u);
    delete reply;
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    EXPECT_TRUE(stpDeliveryState().stack.empty());
    stp_test::serviceUntil(t, [&] { return Access::responseQueue(t).size() == 1; });
    ASSERT_EQ(Access::responseQueue(t).size(), 1u);
    EXPECT_EQ(Access::responseQueue(t).front()->sequence, 3u);
    t->close(nullptr);
    EXPECT_EQ(peer.finish(), 0);
}

// While waiting for (W, depth 1): the peer's request (W, depth 2, 0x4) is
// delivered; one of another word with 0x4 is held until the wait ends; one
// of another word without 0x4 is delivered.
TEST(STPExchangeTest, CallbacksOfTheWaitedTransactionFlowOthersWait)
{
    DeliveryStateGuard guard;
    stpDeliveryState() = STPDeliveryState{};
    STPTransport::setOriginatorId(5);
    Pair p;
    Peer peer(p, [](const PeerEnd& e) {
        const Bytes req = e.packet();
        if (req.empty()) return 1;
        const uint32_t w = wordAt(req, kTrans);
        if (w != 0x00050001) return 2;
        const uint32_t other = 0x00080001;
        if (!e.send(cat({packet(2, 1, 10, 0, 15, 1, 0x4, w, 2, u4Body(10)),
                         packet(2, 1, 11, 0, 15, 1, 0x4, other, 1, u4Body(11)),
                         packet(2, 1, 12, 0, 15, 1, 0x2, other, 1, u4Body(12))})))
            return 3;
        // The reply only once the callback was answered.
        const Bytes answer = e.packet();
        if (answer.empty() || wordAt(answer, kReplyTo) != 10 || wordAt(answer, kTrans) != w ||
            wordAt(answer, kDepth) != 2)
            return 4;
        if (!e.send(packet(2, 1, 13, wordAt(req, kSeq), 0xFFFFFFFF, 0xFFFFFFFF, 0, w, 1, u4Body(99))))
            return 5;
        return e.packet().empty() ? 0 : 6;
    });
    STPTransport* t = p.transport;
    // The listener acts as an endpoint: it asks the delivery rule, runs the
    // handler inside the request's transaction and answers requests that
    // want a reply.
    Recorder r;
    r.accept = [&](STPMessage* m) { return t->canDeliver(m); };
    r.onDeliver = [&](STPMessage* m) {
        if (!t->canDeliver(m) || m->sequence != 10) return;
        STPTransport::pushTransaction(m->transaction, static_cast<uint16_t>(m->depth), m->flags);
        STPTransport::incrementMessageDepth();
        STPMessage* answer = t->newReply(1, 2, m->sequence, 0);
        EXPECT_TRUE(t->sendReply(answer, 2, nullptr).isOk());
        delete answer;
        STPTransport::decrementMessageDepth();
        STPTransport::popTransaction();
    };
    t->addListener(2, 1, &r, 15);
    STPMessage* m = t->newMessage(1, 2, STP_KIND_BINARY, 3, STP_FLAG_WANTS_REPLY);
    STPRetryHandler retry(t);
    STPStatus st;
    const uint32_t seq = t->sendMessage(m, &retry, &st).isOk() ? m->sequence : 0;
    delete m;
    STPMessage* reply = t->awaitResponse(seq, &retry, nullptr, &st);
    ASSERT_NE(reply, nullptr) << st.text;
    EXPECT_EQ(reply->binGetU4(1), 99u);
    delete reply;
    EXPECT_EQ(r.sequences(), (std::vector<uint32_t>{10, 12}));
    EXPECT_TRUE(t->hasHeldRequests());
    t->serviceOnce(100, nullptr);  // the wait is over: the held request goes through
    EXPECT_EQ(r.sequences(), (std::vector<uint32_t>{10, 12, 11}));
    t->removeListener(&r);
    t->close(nullptr);
    EXPECT_EQ(peer.finish(), 0);
    STPTransport::setOriginatorId(0);
}

TEST(STPExchangeTest, CloseAndTimeOutEndTheWaitAndRestoreTheDepth)
{
    DeliveryStateGuard guard;
    stpDeliveryState() = STPDeliveryState{};
    {
        Pair p;
        Peer peer(p, [](const PeerEnd& e) { return e.packet().empty() ? 1 : 0; });  // reads, then closes
        STPTransport* t = p.transport;
        STPMessage* m = t->newMessage(1, 2, STP_KIND_BINARY, 3, STP_FLAG_WANTS_REPLY);
        STPStatus st;
        const uint32_t seq = t->sendMessage(m, nullptr, &st).isOk() ? m->sequence : 0;
        delete m;
        ASSERT_NE(seq, 0u);
        STPRetryHandler retry(t);
        EXPECT_EQ(t->awaitResponse(seq, &retry, nullptr, &st), nullptr);
        // The read that found the close set the status the wait ends with.
        EXPECT_EQ(st.code, 5u);
        EXPECT_STREQ(st.text, "[handleRead]: peer has closed connection");
        EXPECT_EQ(STPTransport::getMessageDepth(), 0);
        EXPECT_TRUE(stpDeliveryState().stack.empty());
        EXPECT_EQ(peer.finish(), 0);
    }
    {
        Pair p;
        Peer peer(p, [](const PeerEnd& e) {
            if (e.packet().empty()) return 1;
            return e.packet().empty() ? 0 : 2;  // silent until the transport closes
        });
        STPTransport* t = p.transport;
        STPMessage* m = t->newMessage(1, 2, STP_KIND_BINARY, 3, STP_FLAG_WANTS_REPLY);
        STPStatus st;
        TimeoutSTPRetryHandler retry(t, 200);
        const int64_t began = ut_get_tick_count();
        const uint32_t seq = t->sendMessage(m, &retry, &st).isOk() ? m->sequence : 0;
        delete m;
        EXPECT_EQ(t->awaitResponse(seq, &retry, nullptr, &st), nullptr);
        EXPECT_EQ(st.code, 7u);
        EXPECT_STREQ(st.text, "[awaitResponse]: reached timeout while waiting to receive response");
        EXPECT_LT(ut_get_tick_count() - began, 5000);  // the pass does not outlast the time-out
        EXPECT_EQ(STPTransport::getMessageDepth(), 0);
        EXPECT_TRUE(stpDeliveryState().stack.empty());
        t->close(nullptr);
        EXPECT_EQ(peer.finish(), 0);
    }
}

// A handler that closes the transport during the wait: no status was set,
// so the wait reports the close itself.
TEST(STPExchangeTest, CloseFromAHandlerDuringTheWait)
{
    DeliveryStateGuard guard;
    stpDeliveryState() = STPDeliveryState{};
    Pair p;
    Peer peer(p, [](const PeerEnd& e) {
        if (e.packet().empty()) return 1;
        if (!e.send(packet(2, 1, 50, 0, 15, 1, 0x12, 0x00090001, 1, u4Body(1)))) return 2;
        return e.packet().empty() ? 0 : 3;
    });
    STPTransport* t = p.transport;
    Recorder r;
    r.onDeliver = [&](STPMessage*) { t->close(nullptr); };
    t->addListener(2, 1, &r, 15);
    STPMessage* m = t->newMessage(1, 2, STP_KIND_BINARY, 3, STP_FLAG_WANTS_REPLY);
    STPStatus st;
    STPRetryHandler retry(t);
    const uint32_t seq = t->sendMessage(m, &retry, &st).isOk() ? m->sequence : 0;
    delete m;
    EXPECT_EQ(t->awaitResponse(seq, &retry, nullptr, &st), nullptr);
    EXPECT_EQ(st.code, 5u);
    EXPECT_STREQ(st.text, "[awaitResponse]: connection closed while waiting to receive response");
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    t->removeListener(&r);
    EXPECT_EQ(peer.finish(), 0);
}

// A send whose bytes the peer never reads ends with the send time-out,
// and the depth and transaction it opened are undone.
TEST(STPExchangeTest, SendTimesOutOnAPeerThatDoesNotRead)
{
    DeliveryStateGuard guard;
    stpDeliveryState() = STPDeliveryState{};
    Pair p;  // the peer end stays open and unread
    STPTransport* t = p.transport;
    STPMessage* m = t->newMessage(1, 2, STP_KIND_BINARY, 3, STP_FLAG_WANTS_REPLY);
    std::vector<uint8_t> payload(4 << 20, 1);
    m->binPutArray(1, payload.data(), static_cast<int32_t>(payload.size()), 1);
    TimeoutSTPRetryHandler retry(t, 200);
    STPStatus st;
    EXPECT_FALSE(t->sendMessage(m, &retry, &st).isOk());
    delete m;
    EXPECT_EQ(st.code, 7u);
    EXPECT_STREQ(st.text, "[sendMessage]: reached timeout while waiting to send message");
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    EXPECT_TRUE(stpDeliveryState().stack.empty());
    EXPECT_EQ(stpDeliveryState().blockingSends, 0);
}

// The sync exchange: a sync packet each way; without the peer's, the
// retry handler's refusal ends it with the sync time-out.
TEST(STPExchangeTest, SyncExchange)
{
    DeliveryStateGuard guard;
    stpDeliveryState() = STPDeliveryState{};
    {
        Pair p;
        Peer peer(p, [](const PeerEnd& e) {
            const Bytes sync = e.packet();
            if (sync.empty() || wordAt(sync, kKind) != 5 || wordAt(sync, kId) != 0 ||
                wordAt(sync, kFlags) != 0 || wordAt(sync, 2) != 1 || wordAt(sync, 3) != 2)
                return 1;
            if (!e.send(packet(2, 1, 2, 0, 5, 0, 0, 0, 1))) return 2;
            return e.packet().empty() ? 0 : 3;
        });
        STPTransport* t = p.transport;
        STPRetryHandler retry(t);
        STPStatus st;
        t->awaitSync(1, 2, &retry, &st);
        EXPECT_EQ(st.code, 0u) << st.text;
        EXPECT_TRUE(Access::syncTokens(t).empty());  // the peer's token was taken
        t->close(nullptr);
        EXPECT_EQ(peer.finish(), 0);
    }
    {
        Pair p;
        STPTransport* t = p.transport;
        TimeoutSTPRetryHandler retry(t, 100);
        STPStatus st;
        t->awaitSync(1, 2, &retry, &st);
        EXPECT_EQ(st.code, 7u);
        EXPECT_STREQ(st.text, "[awaitSync]: reached timeout while waiting to receive sync packet");
    }
}

TEST(STPExchangeTest, OneWaySendsLeaveDepthAndStack)
{
    DeliveryStateGuard guard;
    stpDeliveryState() = STPDeliveryState{};
    Pair p;
    Peer peer(p, [](const PeerEnd& e) {
        const Bytes ev = e.packet();
        if (ev.empty() || wordAt(ev, kFlags) != 2 || wordAt(ev, kReplyTo) != 0) return 1;
        return e.packet().empty() ? 0 : 2;
    });
    STPTransport* t = p.transport;
    STPMessage* m = t->newMessage(1, 2, STP_KIND_ASCII, 0xFFFFFFFF, STP_FLAG_ONE_WAY);
    m->asciiPutToken("Event");
    STPStatus st;
    EXPECT_TRUE(t->sendMessage(m, nullptr, &st).isOk());
    delete m;
    EXPECT_EQ(st.code, 0u);
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    EXPECT_TRUE(stpDeliveryState().stack.empty());
    t->close(nullptr);
    EXPECT_EQ(peer.finish(), 0);
}

// A handler that makes a blocking request of its own: the nested request
// carries the handled request's word one level deeper, its reply comes back
// inside the handler, and the handler's reply has the request's word and
// depth.
TEST(STPExchangeTest, RequestsFromInsideAHandler)
{
    DeliveryStateGuard guard;
    stpDeliveryState() = STPDeliveryState{};
    Pair p;
    Peer peer(p, [](const PeerEnd& e) {
        const uint32_t w = 0x00070003;
        if (!e.send(packet(2, 1, 40, 0, 15, 1, 0x1, w, 1, u4Body(1)))) return 1;
        const Bytes nested = e.packet();
        if (nested.empty() || wordAt(nested, kTrans) != w || wordAt(nested, kDepth) != 2) return 2;
        if (!e.send(packet(2, 1, 41, wordAt(nested, kSeq), 0xFFFFFFFF, 0xFFFFFFFF, 0, w, 2, u4Body(5))))
            return 3;
        const Bytes answer = e.packet();
        if (answer.empty() || wordAt(answer, kReplyTo) != 40 || wordAt(answer, kTrans) != w ||
            wordAt(answer, kDepth) != 1)
            return 4;
        return e.packet().empty() ? 0 : 5;
    });
    STPTransport* t = p.transport;
    Recorder r;
    uint32_t nestedValue = 0;
    r.onDeliver = [&](STPMessage* req) {
        STPTransport::pushTransaction(req->transaction, static_cast<uint16_t>(req->depth), req->flags);
        STPTransport::incrementMessageDepth();
        STPMessage* ask = t->newMessage(1, 2, STP_KIND_BINARY, 4, STP_FLAG_WANTS_REPLY);
        STPRetryHandler retry(t);
        const uint32_t seq = t->sendMessage(ask, &retry, nullptr).isOk() ? ask->sequence : 0;
        delete ask;
        STPMessage* got = t->awaitResponse(seq, &retry, nullptr, nullptr);
        if (got) nestedValue = got->binGetU4(1);
        delete got;
        STPMessage* answer = t->newReply(1, 2, req->sequence, 0);
        (void)t->sendReply(answer, 2, nullptr);
        delete answer;
        STPTransport::decrementMessageDepth();
        STPTransport::popTransaction();
    };
    t->addListener(2, 1, &r, 15);
    stp_test::serviceUntil(t, [&] { return !r.seen.empty(); });
    EXPECT_EQ(nestedValue, 5u);
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    t->removeListener(&r);
    t->close(nullptr);
    EXPECT_EQ(peer.finish(), 0);
}

}  // namespace
