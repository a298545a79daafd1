// Routing of received packets, the delivery rule and transactions, and the
// retry handlers bound to a transport. The delivery state is process-wide:
// every test that changes it restores it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "stp_connection_support.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using stp_test::Bytes;
using stp_test::cat;
using stp_test::DeliveryStateGuard;
using stp_test::eventTexts;
using stp_test::packet;
using stp_test::Pair;
using stp_test::Recorder;
using stp_test::words;
using Access = STPTransportTestAccess;

TEST(STPRoutingTest, KindsListenersAndQueues)
{
    Pair p;
    STPTransport* t = p.transport;
    kvt_test::MessageCapture capture;
    // Discard, sync and channel packets never reach a listener.
    Recorder any;
    for (uint32_t kind : {4u, 5u, 6u}) t->addListener(1, 2, &any, kind);
    p.send(cat({packet(1, 2, 1, 0, 4, 0, 0, 0, 0), packet(1, 2, 2, 0, 5, 0, 0, 0, 0),
                packet(1, 2, 3, 0, 6, 0, 0, 0, 0)}));
    t->serviceOnce(1000, nullptr);
    EXPECT_TRUE(any.seen.empty());
    ASSERT_EQ(Access::syncTokens(t).size(), 1u);
    EXPECT_EQ(Access::syncTokens(t).front(), std::make_pair(1u, 2u));
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "Channels are not supported.\n");
    EXPECT_EQ(capture.messages()[0].code, 4u);
    t->removeListener(&any);

    // A request without a listener waits among the unclaimed ones until a
    // listener is registered and takes it.
    p.send(packet(3, 4, 7, 0, 12, 1, 0, 0, 1));
    t->serviceOnce(1000, nullptr);
    EXPECT_EQ(Access::unclaimed(t).size(), 1u);
    Recorder late;
    t->addListener(3, 4, &late, 12);
    EXPECT_FALSE(t->takeUnclaimedRequest(3, 4, 15));
    EXPECT_TRUE(t->takeUnclaimedRequest(3, 4, 12));
    EXPECT_FALSE(t->takeUnclaimedRequest(3, 4, 12));
    ASSERT_EQ(late.seen.size(), 1u);
    EXPECT_EQ(late.seen[0].sequence, 7u);
    EXPECT_TRUE(late.seen[0].sole);
    t->removeListener(&late);

    // Two listeners of one key: offered in registration order, then deleted;
    // one removed by the first during its delivery is not called.
    Recorder first;
    Recorder second;
    Recorder third;
    t->addListener(5, 6, &first, 15);
    t->addListener(5, 6, &second, 15);
    t->addListener(5, 6, &third, 15);
    std::vector<std::string> order;
    first.onDeliver = [&](STPMessage* m) {
        order.push_back("first");
        if (m->sequence == 9) t->removeListener(&second);
    };
    second.onDeliver = [&](STPMessage*) { order.push_back("second"); };
    third.onDeliver = [&](STPMessage*) { order.push_back("third"); };
    first.accept = [](STPMessage*) { return false; };  // answers are ignored with several listeners
    p.send(cat({packet(5, 6, 8, 0, 15, 0, 0, 0, 1), packet(5, 6, 9, 0, 15, 0, 0, 0, 1)}));
    t->serviceOnce(1000, nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first", "third"}));
    ASSERT_EQ(third.seen.size(), 2u);
    EXPECT_FALSE(third.seen[0].sole);
    EXPECT_TRUE(Access::held(t).empty());
    EXPECT_TRUE(Access::unclaimed(t).empty());
    t->removeListener(&first);
    t->removeListener(&third);

    // A packet with a replyTo is a reply whatever its kind: kept for its
    // waiter, not handled as a request.
    Recorder handler;
    t->addListener(7, 8, &handler, 15);
    p.send(packet(7, 8, 10, 3, 15, 0, 0, 0, 1));
    t->serviceOnce(1000, nullptr);
    EXPECT_TRUE(handler.seen.empty());
    ASSERT_EQ(Access::responseQueue(t).size(), 1u);
    EXPECT_EQ(Access::responseQueue(t).front()->replyTo, 3u);
    t->removeListener(&handler);
}

// A single listener that declines holds the packet; the next input pass
// offers it again once the rule lets it through, and a listener that
// declines again does not make the walk spin.
// Removing a listener takes it from every key it was registered under, and
// nothing else: each case registers the recorders, removes one, and three
// requests arrive: 1 for (1,2) binary, 2 for (1,2) control-kind 12, 3 for
// (3,4) binary. What no listener takes waits among the unclaimed requests.
TEST(STPRoutingTest, RemovingAListenerTakesItFromEveryKeyAndOnlyIt)
{
    struct Case {
        const char* name;
        std::function<void(STPTransport*, Recorder*)> setUp;
        std::vector<uint32_t> seen[3];
        size_t unclaimed;
    };
    const Case cases[] = {
        {"a listener under three keys, another beside it under one",
         [](STPTransport* t, Recorder* r) {
             t->addListener(1, 2, &r[0], 15);
             t->addListener(1, 2, &r[1], 15);
             t->addListener(1, 2, &r[0], 12);
             t->addListener(3, 4, &r[0], 15);
             t->removeListener(&r[0]);
         },
         {{}, {1}, {}},
         2},
        {"a listener added twice under one key is gone from it",
         [](STPTransport* t, Recorder* r) {
             t->addListener(1, 2, &r[0], 15);
             t->addListener(1, 2, &r[0], 15);
             t->addListener(1, 2, &r[2], 15);
             t->removeListener(&r[0]);
         },
         {{}, {}, {1}},
         2},
        {"removing one never added changes nothing",
         [](STPTransport* t, Recorder* r) {
             t->addListener(1, 2, &r[0], 15);
             t->addListener(3, 4, &r[1], 15);
             t->removeListener(&r[2]);
         },
         {{1}, {3}, {}},
         1},
        {"removed, then added again under another key",
         [](STPTransport* t, Recorder* r) {
             t->addListener(1, 2, &r[1], 15);
             t->addListener(1, 2, &r[1], 12);
             t->removeListener(&r[1]);
             t->addListener(3, 4, &r[1], 15);
         },
         {{}, {3}, {}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        Recorder r[3];
        c.setUp(p.transport, r);
        p.send(cat({packet(1, 2, 1, 0, 15, 0, 0, 0, 1), packet(1, 2, 2, 0, 12, 1, 0, 0, 1),
                    packet(3, 4, 3, 0, 15, 0, 0, 0, 1)}));
        p.transport->serviceOnce(1000, nullptr);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i].sequences(), c.seen[i]) << "recorder " << i;
        EXPECT_EQ(Access::unclaimed(p.transport).size(), c.unclaimed);
        for (Recorder& each : r) p.transport->removeListener(&each);
    }
}

TEST(STPRoutingTest, DeclinedPacketsAreHeldAndOfferedAgain)
{
    DeliveryStateGuard guard;
    Pair p;
    STPTransport* t = p.transport;
    Recorder r;
    int offers = 0;
    r.onDeliver = [&](STPMessage*) { ++offers; };
    r.accept = [&](STPMessage* m) { return t->canDeliver(m); };
    t->addListener(1, 2, &r, 15);
    stpDeliveryState().blockingSends = 1;  // a send is flushing: hold everything
    p.send(cat({packet(1, 2, 1, 0, 15, 0, 0, 0, 1), packet(1, 2, 2, 0, 15, 0, 0, 0, 1)}));
    t->handleRead(nullptr);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(Access::held(t).size(), 2u);
    EXPECT_FALSE(t->hasDeliverableInput());
    stpDeliveryState().blockingSends = 0;
    EXPECT_TRUE(t->hasDeliverableInput());
    t->processInput(nullptr);
    EXPECT_EQ(r.sequences(), (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(t->hasHeldRequests());

    // Deliverable by the rule, but the listener declines for reasons of its
    // own: offered once per walk.
    r.accept = [](STPMessage*) { return false; };
    offers = 0;
    p.send(packet(1, 2, 3, 0, 15, 0, 0, 0, 1));
    t->handleRead(nullptr);
    EXPECT_EQ(offers, 1);
    t->processInput(nullptr);
    EXPECT_EQ(offers, 2);
    EXPECT_EQ(Access::held(t).size(), 1u);
    t->removeListener(&r);
}

// The delivery rule, one row per rule, state set directly.
TEST(STPTransactionTest, DeliveryRuleTable)
{
    DeliveryStateGuard guard;
    Pair p;
    STPTransport* t = p.transport;
    const uint32_t W = 0x00050007;  // originator 5, counter 7
    struct Row {
        const char* rule;
        int32_t blockingSends;
        int32_t depth;
        int32_t waits;
        bool stack;        // current transaction (W, depth 2)
        bool queuedReply;  // an unconsumed reply from RN 1 at depth 2
        uint32_t replyTo;
        uint32_t flags;
        uint32_t word;
        uint32_t msgDepth;
        bool deliver;
    };
    const std::vector<Row> rows = {
        {"blocking send", 1, 0, 0, false, false, 0, 0x10, W, 3, false},
        {"depth 0", 0, 0, 0, false, true, 0, 0x4, 0, 2, true},
        {"reply", 0, 1, 1, false, true, 5, 0x4, 0, 2, true},
        {"queued reply of the sender at that depth", 0, 1, 0, true, true, 0, 0x10, W, 2, false},
        {"queued reply, deeper request", 0, 1, 0, true, true, 0, 0, 0x99, 3, true},
        {"always deliverable", 0, 1, 1, false, false, 0, 0x14, 0x99, 1, true},
        {"not transaction-bound, no 0x40 wait", 0, 1, 0, false, false, 0, 0, 0x99, 1, true},
        {"not transaction-bound, 0x40 wait, empty stack", 0, 1, 1, false, false, 0, 0, 0x99, 1, false},
        {"transaction-bound, empty stack", 0, 1, 0, false, false, 0, 0x4, W, 3, false},
        {"same word, deeper", 0, 1, 0, true, false, 0, 0x4, W, 3, true},
        {"same word, deeper in the low 16 bits only", 0, 1, 0, true, false, 0, 0x4, W, 0x10001, false},
        {"same word, not deeper", 0, 1, 0, true, false, 0, 0x4, W, 2, false},
        {"other word", 0, 1, 0, true, false, 0, 0x4, W + 1, 3, false},
        {"other originator", 0, 1, 0, true, false, 0, 0x4, W + 0x10000, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        STPDeliveryState& st = stpDeliveryState();
        st.blockingSends = row.blockingSends;
        st.messageDepth = row.depth;
        st.transactionWaits = row.waits;
        st.stack.clear();
        if (row.stack) STPTransport::pushTransaction(W, 2, 0x1);
        if (row.queuedReply)
            Access::responseQueue(t).push_back(new STPMessage(1, 2, STP_KIND_REPLY, 0, 77, 0, W, 0x20002));
        STPMessage m(1, 2, STP_KIND_BINARY, 0, row.replyTo, row.flags, row.word, row.msgDepth);
        EXPECT_EQ(t->canDeliver(&m), row.deliver);
        for (STPMessage* q : Access::responseQueue(t)) delete q;
        Access::responseQueue(t).clear();
    }
}

TEST(STPTransactionTest, TransactionWordsAndDepths)
{
    DeliveryStateGuard guard;
    STPDeliveryState& st = stpDeliveryState();
    st = STPDeliveryState{};
    Pair p;
    STPTransport* t = p.transport;
    // Before the originator id is known, words carry originator 0.
    STPMessage* a = t->newMessage(1, 2, 15, 3, 1);
    EXPECT_EQ(a->transaction, 1u);
    EXPECT_EQ(a->depth, 1u);
    delete a;
    STPTransport::setOriginatorId(0x1234);
    STPMessage* b = t->newBinaryMessage(1, 2, 15, 3, 1);
    EXPECT_EQ(b->transaction, 0x12340002u);  // a new transaction each time none is current
    EXPECT_EQ(b->depth, 1u);
    delete b;
    // Inside a handled request (W, depth 4): messages at depth 5, replies at 4.
    STPTransport::pushTransaction(0x00090011, 4, 0x1);
    STPMessage* c = t->newMessage(1, 2, 15, 3, 1);
    EXPECT_EQ(c->transaction, 0x00090011u);
    EXPECT_EQ(c->depth, 5u);
    STPMessage* r = t->newReply(2, 1, 44, 0);
    EXPECT_EQ(r->kind, STP_KIND_REPLY);
    EXPECT_EQ(r->messageId, 0xFFFFFFFFu);
    EXPECT_EQ(r->replyTo, 44u);
    EXPECT_EQ(r->transaction, 0x00090011u);
    EXPECT_EQ(r->depth, 4u);
    delete c;
    delete r;
    STPTransport::popTransaction();
    EXPECT_EQ(STPTransport::currentTransaction().counter, 0u);  // back to 0 once the stack empties
    STPTransport::popTransaction();                             // popping an empty stack does nothing

    // The counter wraps from 65535 to 1, never 0.
    st.transactionCounter = 65534;
    EXPECT_EQ(STPTransport::currentOrNewTransaction().counter, 65535u);
    EXPECT_EQ(STPTransport::currentOrNewTransaction().counter, 1u);
    STPTransport::setOriginatorId(0);
}

TEST(STPTransactionTest, DepthGuardAndNegativeDepth)
{
    DeliveryStateGuard guard;
    // Without any transport the guard does nothing.
    ASSERT_TRUE(STPTransport::liveTransports().empty());
    {
        STPMessageDepthGuard g(true);
        EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    }
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    {
        Pair p;
        {
            STPMessageDepthGuard g(true);
            EXPECT_TRUE(STPTransport::isInsideMessage());
            STPMessageDepthGuard off(false);
            EXPECT_EQ(STPTransport::getMessageDepth(), 1);
        }
        EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    }
    kvt_test::ChildResult down = kvt_test::runInChild([] {
        STPTransport::decrementMessageDepth();
        return 0;
    });
    EXPECT_TRUE(down.exited);
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_NE(down.err.find("Decrement with negative message depth! -1"), std::string::npos) << down.err;
    kvt_test::ChildResult up = kvt_test::runInChild([] {
        stpDeliveryState().messageDepth = -2;
        STPTransport::incrementMessageDepth();
        return 0;
    });
    EXPECT_EQ(up.exitCode, 1);
    EXPECT_NE(up.err.find("Incrementing with negative message depth! -2"), std::string::npos) << up.err;
}

TEST(STPRetryHandlerTest, TimeOutsAndRefusals)
{
    EXPECT_EQ(TimeoutSTPRetryHandler(nullptr, 300000).getTimeout(), 300000);
    EXPECT_EQ(TimeoutSTPRetryHandler(nullptr, 0).getTimeout(), 0);  // not a million times the default
    EXPECT_EQ(TimeoutSTPRetryHandler(nullptr, 0xFFFFFFFFu).getTimeout(), INT32_MAX);
    EXPECT_EQ(STPRetryHandler().getTimeout(), 15000);
    EXPECT_EQ(STPRetryHandler(nullptr).getTimeout(), 15000);
    EXPECT_EQ(STPRetryHandler(nullptr, 2).getTimeout(), 30000);

    // Without a transport: one pause of about 50 ms, then a refusal.
    {
        STPRetryHandler h;
        h.startOp();
        const int64_t before = ut_get_tick_count();
        h.wait();
        EXPECT_GE(ut_get_tick_count() - before, 45);
        EXPECT_FALSE(h.retryOp());
        EXPECT_EQ(eventTexts("retryOp").back(), "bool STPRetryHandler::retryOp(): Transport dead");
    }
    // A transport closed by its peer.
    {
        Pair p;
        STPRetryHandler h(p.transport);
        h.startOp();
        EXPECT_TRUE(h.retryOp());
        p.closePeer();
        h.wait();  // one service pass finds the close
        EXPECT_FALSE(h.retryOp());
        EXPECT_EQ(eventTexts("retryOp").back(), "bool STPRetryHandler::retryOp(): Transport dead");
    }
    // A transport whose last operation failed.
    {
        Pair p;
        TimeoutSTPRetryHandler h(p.transport, 60000);
        h.startOp();
        p.transport->getStatus()->set(7,
                                      "[awaitResponse]: reached timeout while waiting to receive response");
        EXPECT_FALSE(h.retryOp());
        EXPECT_EQ(eventTexts("retryOp").back(),
                  "bool STPRetryHandler::retryOp(): Transport error: [awaitResponse]: reached timeout while "
                  "waiting to receive response");
    }
    // The time limit comes first.
    {
        Pair p;
        TimeoutSTPRetryHandler h(p.transport, 0);
        h.startOp();
        EXPECT_FALSE(h.retryOp());
        EXPECT_EQ(eventTexts("retryOp").back(), "bool RetryHandler::retryOp(): Time limit exceeded");
    }
}

// Forwarding: packets for another destination are copied to the
// transport the resolver names; above 10 MiB queued the source stops
// reading until the target has written enough.
class ToTarget : public STPForwardingResolver {
public:
    explicit ToTarget(STPTransport* target) : target_(target) {}
    STPTransport* resolve(uint32_t destinationRN) override { return destinationRN == 99 ? target_ : nullptr; }

private:
    STPTransport* target_;
};

TEST(STPRoutingTest, ForwardingWithBackPressure)
{
    Pair source;
    Pair target;
    ToTarget resolver(target.transport);
    source.transport->setForwardingResolver(&resolver);
    Recorder local;
    source.transport->addListener(1, 2, &local, 15);
    const Bytes forwarded = packet(1, 99, 5, 0, 15, 0, 0, 0, 1, Bytes(5, 7));
    source.send(cat({forwarded, packet(1, 2, 6, 0, 15, 0, 0, 0, 1)}));
    source.transport->handleRead(nullptr);
    EXPECT_EQ(local.sequences(), std::vector<uint32_t>{6});
    // Copied unchanged, padding included in the reserved space.
    EXPECT_EQ(Access::output(target.transport).length(), static_cast<int32_t>(forwarded.size()));
    target.transport->handleWrite(nullptr);
    Bytes got = target.receivePacket();
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 49), Bytes(forwarded.begin(), forwarded.begin() + 49));

    // Back-pressure: 11 packets of 1 MiB queued on the target, which does
    // not write meanwhile.
    const Bytes big = packet(1, 99, 7, 0, 15, 0, 0, 0, 1, Bytes(1 << 20, 1));
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(
            Access::input(source.transport).appendInput(big.data(), static_cast<int32_t>(big.size())));
        source.transport->processInput(nullptr);
    }
    EXPECT_GT(Access::output(target.transport).length(), kSTPUnblockBelow);
    EXPECT_FALSE(source.transport->wantsRead());
    EXPECT_EQ(Access::blocking(target.transport).count(source.transport), 1u);
    // The target writes, and below 10 MiB queued the source reads again.
    const STPSendFn saved = stp_transport_send_hook;
    stp_transport_send_hook = [](int32_t, const void*, size_t n, int32_t*) -> ssize_t {
        return static_cast<ssize_t>(n);
    };
    target.transport->handleWrite(nullptr);
    EXPECT_FALSE(source.transport->wantsRead());  // still above the mark
    target.transport->handleWrite(nullptr);
    stp_transport_send_hook = saved;
    EXPECT_LT(Access::output(target.transport).length(), kSTPUnblockBelow);
    EXPECT_TRUE(source.transport->wantsRead());
    EXPECT_TRUE(Access::blocking(target.transport).empty());
    source.transport->removeListener(&local);
    source.transport->setForwardingResolver(nullptr);
}

}  // namespace
