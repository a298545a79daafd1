// Service endpoints over an in-process pair: binding and channel names,
// the send checks, negotiation between two endpoints, dispatch of every
// kind with its answers, delayed delivery that keeps the endpoint alive,
// and an endpoint released inside its own handler.
#include "shared/stp_transport/stp_specclass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "stp_link.h"
#include "support/message_capture.h"
#include "test_endpoint.h"

namespace {

using stp_test::Interface;
using stp_test::Link;
using stp_test::RecordingLog;
using stp_test::TestEndpoint;

// The client sends what the server receives and the other way round.
Interface clientInterface()
{
    Interface i;
    i.tags = {"Count", "Name"};
    i.receive = {{"Event", "Count:%u4% ", 0, 0x2}};
    i.send = {
        {"Ask", "Count:%u4% | Name:%str% ", 0, 0x1}, {"Note", "Name:%str% ", 0, 0x2}, {"Tx", "", 0, 0x2}};
    return i;
}

Interface serverInterface()
{
    Interface i;
    i.tags = {"Count", "Name"};
    i.receive = {
        {"Ask", "Count:%u4% | Name:%str% ", 0, 0x1}, {"Note", "Name:%str% ", 0, 0x2}, {"Tx", "", 0, 0x6}};
    i.send = {{"Event", "Count:%u4% ", 0, 0x2}};
    return i;
}

constexpr int32_t kAsk = 0, kNote = 1, kTx = 2;

// A retry handler that allows a fixed number of retries and counts waits.
class CountingRetry : public RetryHandler {
public:
    explicit CountingRetry(int32_t allowed) : left_(allowed) {}
    bool retryOp() override { return left_-- > 0; }
    void wait() override { waits++; }
    int32_t waits = 0;

private:
    int32_t left_;
};

// A client and a server endpoint bound to the two ends of a pair.
class Endpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        client = new TestEndpoint(clientInterface());
        server = new TestEndpoint(serverInterface());
        client->setTransport(link.a, 1, 2, 0);
        server->setTransport(link.b, 2, 1, 0);
        destroyedBefore = TestEndpoint::destroyed;
    }
    void TearDown() override
    {
        if (client) client->release();
        if (server) server->release();
    }
    void negotiateBoth()
    {
        STPStatus st;
        client->sendNegotiate(true, nullptr, &st);
        ASSERT_EQ(st.code, 0u);
        server->sendNegotiate(true, nullptr, &st);
        ASSERT_EQ(st.code, 0u);
        ASSERT_TRUE(client->isNegotiated());
        ASSERT_TRUE(server->isNegotiated());
    }
    // A request of the client's send row, answered by the server.
    STPMessage* request(uint32_t kind, int32_t row, uint32_t flags, const char* text = nullptr)
    {
        const uint32_t id = row < 0 ? 0xFFFFFFFFu : client->getSendRow(row)->id;
        STPMessage* m = link.a->newMessage(1, 2, kind, id, flags);
        if (text) m->asciiPutText(text);
        STPStatus st;
        const uint32_t seq = link.a->sendMessage(m, nullptr, &st).isOk() ? m->sequence : 0;
        delete m;
        EXPECT_EQ(st.code, 0u) << st.text;
        if (seq == 0 || (flags & STP_FLAG_WANTS_REPLY) == 0) return nullptr;
        STPMessage* reply = link.a->awaitResponse(seq, nullptr, nullptr, &st);
        EXPECT_EQ(st.code, 0u) << st.text;
        return reply;
    }

    Link link;
    TestEndpoint* client = nullptr;
    TestEndpoint* server = nullptr;
    int32_t destroyedBefore = 0;
};

TEST(Endpoint, BindingTakesDefaultRNsAndNamesTheChannels)
{
    Interface i = serverInterface();
    i.group = "TracePlugin";
    TestEndpoint* e = new TestEndpoint(i);
    EXPECT_EQ(std::string(e->getChannelName()).rfind("Uninitialized STPSpecClass: 0x", 0), 0u);
    EXPECT_STREQ(e->getReceiveChannelName(kAsk), "TracePlugin[?,?]::msg_Ask");
    EXPECT_STREQ(e->getSendChannelName(0), "TracePlugin[?,?]::send_Event");
    Link link(false);
    e->setTransport(link.b, 0, 0, 9);
    EXPECT_EQ(e->getLocalRN(), 1u);
    EXPECT_EQ(e->getRemoteRN(), 2u);
    EXPECT_STREQ(e->getChannelName(), "STP__TracePlugin [1,2]");
    EXPECT_STREQ(e->getReceiveChannelName(kTx), "TracePlugin[1,2]::msg_Tx");
    EXPECT_STREQ(e->getSendChannelName(0), "TracePlugin[1,2]::send_Event");
    EXPECT_STREQ(e->getReceiveChannelName(7), "");
    EXPECT_EQ(link.b->getRefCount(), 2);
    e->setTransport(nullptr, 5, 6, 0);
    EXPECT_EQ(link.b->getRefCount(), 1);
    EXPECT_STREQ(e->getChannelName(), "STP__TracePlugin [5,6]");
    e->release();
}

// A row's name reads the binding of the moment it is first asked for after
// the last binding: asked before, between and after bindings, and after the
// protocol was installed anew ("[?,?]" again).
TEST(Endpoint, ChannelNamesReadTheBindingTheyAreAskedIn)
{
    struct Case {
        // b: bound as 1,2; r: bound as 5,6; i: protocol installed again;
        // ?: the names of receive row Note and send row Event asked for
        const char* steps;
        std::vector<const char*> bindings;  // what each '?' reads
    };
    const Case cases[] = {
        {"b?", {"[1,2]"}},
        {"?b?", {"[?,?]", "[1,2]"}},
        {"??", {"[?,?]", "[?,?]"}},
        {"b?r?", {"[1,2]", "[5,6]"}},
        {"brb?", {"[1,2]"}},
        {"b?i?", {"[1,2]", "[?,?]"}},
        {"b?i?r?", {"[1,2]", "[?,?]", "[5,6]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        Interface iface = serverInterface();
        iface.group = "TracePlugin";
        TestEndpoint* e = new TestEndpoint(iface);
        size_t asked = 0;
        for (const char* s = c.steps; *s; s++) {
            if (*s == 'b') e->setTransport(nullptr, 1, 2, 0);
            if (*s == 'r') e->setTransport(nullptr, 5, 6, 0);
            if (*s == 'i') e->installAgain();
            if (*s != '?') continue;
            ASSERT_LT(asked, c.bindings.size());
            const std::string binding = c.bindings[asked++];
            EXPECT_EQ(e->getReceiveChannelName(kNote), "TracePlugin" + binding + "::msg_Note");
            EXPECT_EQ(e->getSendChannelName(0), "TracePlugin" + binding + "::send_Event");
        }
        EXPECT_EQ(asked, c.bindings.size());
        e->release();
    }
}

TEST(Endpoint, SendRefusalsInOrder)
{
    struct Case {
        const char* name;
        uint32_t code;
        const char* text;
    };
    RecordingLog log;
    auto check = [&](TestEndpoint* e, int32_t row, const Case& c) {
        SCOPED_TRACE(c.name);
        STPStatus st;
        RetryHandler* rt = nullptr;
        log.records.clear();
        const bool ok = e->send(e->row(row), false, &rt, nullptr, &st);
        EXPECT_EQ(ok, c.code == 0);
        EXPECT_EQ(st.code, c.code);
        EXPECT_STREQ(st.text, c.text);
        if (c.code != 0) {
            ASSERT_EQ(log.records.size(), 1u);
            EXPECT_EQ(log.records[0],
                      std::string("SEND FAILED: ") + e->row(row)->name + " (" + c.text + ")\n");
            EXPECT_EQ(rt, nullptr);
        } else {
            EXPECT_EQ(rt, e->getRetryHandler());
            EXPECT_EQ(std::string(log.text()), std::string("SEND: ") + e->row(row)->name + ": ");
            log.logEnd(e);
        }
    };

    TestEndpoint* e = new TestEndpoint(clientInterface());
    e->setLog(&log);
    check(e, kNote, {"no transport", 3, "Attempted send on NULL transport."});
    Link link(false);
    e->setTransport(link.a, 1, 2, 0);
    check(e, kNote, {"not negotiated", 3, "Attempted send before negotiation is complete."});
    e->setNegotiated();
    check(e, kNote, {"ready", 0, ""});
    e->row(kNote)->id = 0xFFFFFFFFu;
    check(e, kNote,
          {"peer lacks the message", 8, "[send]: sending a message the other side does not support"});
    e->setPeerFlags(1);
    check(e, kNote, {"peer takes unlisted messages", 0, ""});
    e->setReceivingDown();
    check(e, kAsk, {"request while receiving is down", 1, "[send]: virtual connection is down"});
    check(e, kNote, {"event while receiving is down", 0, ""});
    link.a->close(nullptr);
    check(e, kNote, {"transport closed", 5, "[send]: physical connection is down"});
    e->connectionDown();
    check(e, kNote, {"after connectionDown", 1, "[send]: virtual connection is down"});
    e->setLog(nullptr);
    e->release();
}

TEST(Endpoint, BlockingSendCountsAnActiveCallUntilEndSend)
{
    TestEndpoint* e = new TestEndpoint(clientInterface());
    Link link(false);
    e->setTransport(link.a, 1, 2, 0);
    e->skipNegotiation();
    RecordingLog log;
    e->setLog(&log);
    CountingRetry rt(0);
    RetryHandler* prt = &rt;
    STP_RetryCondition* cond = new STP_RetryCondition(e);
    EXPECT_EQ(e->getRefCount(), 2);
    ASSERT_TRUE(e->send(e->row(kAsk), true, &prt, cond, nullptr));
    log.logEnd(e);
    EXPECT_EQ(e->getActiveCallCount(), 1);
    {
        kvt_test::MessageCapture quiet;
        EXPECT_FALSE(rt.installCondition(cond));  // already installed by send
    }
    EXPECT_TRUE(e->endSend(e->row(kAsk), true, &rt, cond, false));
    EXPECT_EQ(e->getActiveCallCount(), 0);
    EXPECT_TRUE(rt.installCondition(cond));  // removed by endSend
    EXPECT_TRUE(rt.removeCondition(cond));
    EXPECT_TRUE(cond->allowRetry());
    e->connectionDown();
    EXPECT_FALSE(cond->allowRetry());
    log.records.clear();
    EXPECT_FALSE(e->endSend(e->row(kAsk), false, &rt, nullptr, true));
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0], "\tFAILED TO SEND: Ask, transport indicates error\n");
    delete cond;
    EXPECT_EQ(e->getRefCount(), 1);
    e->setLog(nullptr);
    e->release();
}

TEST(Endpoint, RetryHandlersFixedAndDefault)
{
    TestEndpoint* e = new TestEndpoint(clientInterface());
    RetryHandler* fixed = new CountingRetry(1);
    e->setRetryHandler(fixed);
    e->setRetryHandler(fixed);  // the installed handler again: kept, not destroyed
    EXPECT_EQ(e->getRetryHandler(), fixed);
    Link link(false);
    e->setTransport(link.a, 1, 2, 0);  // its default handler is refused
    EXPECT_EQ(e->getRetryHandler(), fixed);
    e->release();
}

TEST_F(Endpoints, NegotiationBetweenTwoEndpoints)
{
    STPStatus st;
    // The server's list reaches the client at once (deliver functions), so
    // the client's negotiate finds it and does not wait; the client's list
    // reaches the server the same way.
    server->sendNegotiate(true, nullptr, &st);
    EXPECT_EQ(st.code, 0u);
    EXPECT_TRUE(client->isNegotiated());
    client->negotiate(nullptr, &st);
    EXPECT_EQ(st.code, 0u) << st.text;
    EXPECT_TRUE(server->isNegotiated());
    server->awaitTags(nullptr, &st);
    EXPECT_EQ(st.code, 0u);
    EXPECT_EQ(client->getSendRow(kTx)->id, 2u);
    EXPECT_EQ(client->getPeerSendFlags(kTx), 0x6u);
    EXPECT_EQ(client->getSendRow(kTx)->flags, 0x2u);
    EXPECT_EQ(client->peerTag(1), 1);
    EXPECT_EQ(server->getSendRow(0)->id, 0u);
    EXPECT_EQ(client->getActiveCallCount(), 0);
    EXPECT_EQ(server->getActiveCallCount(), 0);
}

TEST_F(Endpoints, NegotiationThatCameBeforeBindingIsTakenAtOnce)
{
    // A third endpoint pair on other RNs: the client negotiates before the
    // server side is bound; the packet waits unclaimed.
    TestEndpoint* early = new TestEndpoint(clientInterface());
    early->setTransport(link.a, 11, 12, 0);
    STPStatus st;
    early->sendNegotiate(true, nullptr, &st);
    ASSERT_EQ(st.code, 0u);
    TestEndpoint* late = new TestEndpoint(serverInterface());
    late->setTransport(link.b, 12, 11, 0);
    EXPECT_TRUE(late->isNegotiated());
    CountingRetry none(0);
    late->awaitTags(&none, &st);
    EXPECT_EQ(st.code, 0u);
    EXPECT_EQ(none.waits, 0);
    early->release();
    late->release();
}

TEST_F(Endpoints, AwaitTagsGivesUpWithTheRetryHandler)
{
    STPStatus st;
    CountingRetry rt(2);
    client->awaitTags(&rt, &st);
    EXPECT_EQ(st.code, 7u);
    EXPECT_STREQ(st.text, "awaitNegotiate: timed out waiting for reply.");
    EXPECT_EQ(rt.waits, 2);
    EXPECT_EQ(client->getActiveCallCount(), 0);
    EXPECT_EQ(client->getRefCount(), 1);

    client->connectionDown();
    client->awaitTags(&rt, &st);
    EXPECT_EQ(st.code, 1u);
    EXPECT_STREQ(st.text, "[awaitTags]: virtual connection is down");
    client->sendNegotiate(true, nullptr, &st);
    EXPECT_EQ(st.code, 1u);
    EXPECT_STREQ(st.text, "[sendNegotiate]: virtual connection is down");

    TestEndpoint* unbound = new TestEndpoint(clientInterface());
    unbound->awaitTags(nullptr, &st);
    EXPECT_EQ(st.code, 3u);
    EXPECT_STREQ(st.text, "[awaitTags]: cannot receive tags on NULL transport");
    unbound->sendNegotiate(false, nullptr, &st);
    EXPECT_EQ(st.code, 3u);
    EXPECT_STREQ(st.text, "[sendNegotiate]: cannot send with NULL transport");
    unbound->release();
}

TEST_F(Endpoints, RequestWithoutReplyFieldsGetsAnEmptyReply)
{
    negotiateBoth();
    STPMessage* reply = request(STP_KIND_BINARY, kAsk, STP_FLAG_WANTS_REPLY);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(server->seen.size(), 1u);
    EXPECT_EQ(server->seen[0].id, kAsk);
    EXPECT_EQ(reply->replyTo != 0, true);
    EXPECT_EQ(reply->kind, STP_KIND_REPLY);
    EXPECT_EQ(reply->bodyLength, 4u);  // only the closing zero word
    delete reply;
}

TEST_F(Endpoints, AnswersOfEveryKind)
{
    negotiateBoth();
    // Binary request: the handler fills the reply.
    server->onMessage = [](STPMessage* m, STPMessage* reply, int32_t) {
        ASSERT_NE(reply, nullptr);
        reply->binPutU4(0, m->binGetU4(0) + 1);
    };
    {
        STPMessage* m = link.a->newMessage(1, 2, STP_KIND_BINARY, 0, STP_FLAG_WANTS_REPLY);
        m->binPutU4(0, 41);
        STPStatus st;
        const uint32_t seq = link.a->sendMessage(m, nullptr, &st).isOk() ? m->sequence : 0;
        delete m;
        STPMessage* reply = link.a->awaitResponse(seq, nullptr, nullptr, &st);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->binGetU4(0), 42u);
        delete reply;
    }
    server->onMessage = nullptr;

    // Command with "__action" 5 whose handler returns 1: "__ret:0x1 ".
    server->commandResult = 1;
    STPMessage* reply = request(STP_KIND_COMMAND, -1, STP_FLAG_WANTS_REPLY, "Note __action:0x5 ");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(server->lastAction, 5);
    EXPECT_EQ(server->seen.back().id, kNote);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->asciiBody()), 10), "__ret:0x1 ");
    delete reply;
    // A command without "__action" runs with action 0.
    server->commandResult = 0;
    reply = request(STP_KIND_COMMAND, kAsk, STP_FLAG_WANTS_REPLY, "x ");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(server->lastAction, 0);
    EXPECT_EQ(reply->asciiGetU4("__ret"), 0u);
    delete reply;

    // Text messages found by their first token; an unknown one gives -1.
    server->seen.clear();
    (void)request(STP_KIND_ASCII, -1, STP_FLAG_ONE_WAY, "Note a:0x1 ");
    (void)request(STP_KIND_ASCII, -1, STP_FLAG_ONE_WAY, "Nope a:0x1 ");
    (void)request(STP_KIND_ASCII, kAsk, STP_FLAG_ONE_WAY, "Note ");
    ASSERT_EQ(server->seen.size(), 3u);
    EXPECT_EQ(server->seen[0].id, kNote);
    EXPECT_EQ(server->seen[1].id, -1);
    EXPECT_EQ(server->seen[2].id, kAsk);  // an id in the header is taken as it is

    // Interface request: the client takes the server's field formats.
    STPStatus st;
    client->requestInterface(nullptr, &st);
    EXPECT_EQ(st.code, 0u) << st.text;
    EXPECT_TRUE(client->isInterfaceReceived());
    EXPECT_STREQ(client->getSendRow(kAsk)->format, "Count:%u4% | Name:%str% ");
    EXPECT_STREQ(client->getSendRow(kTx)->format, "");

    // An unknown kind is refused with a warning.
    kvt_test::MessageCapture capture;
    STPMessage raw(2, 1, 99, 0, 0, 0, 0, 0);
    raw.finishHeader(5);
    uint32_t h = 0, b = 0;
    const uint8_t* bytes = raw.getRaw(&h, &b);
    STPMessage in(bytes, h, b);
    EXPECT_TRUE(server->dispatch(&in, 99, 0));
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "Unknown STP message type received");
}

TEST_F(Endpoints, SecondSyncWarnsOnceAndStaysSet)
{
    negotiateBoth();
    STPStatus st;
    CountingRetry none(0);
    client->synchronize(&none, &st);
    EXPECT_EQ(st.code, 7u);
    client->synchronize(&none, &st);
    EXPECT_EQ(client->getActiveCallCount(), 0);
    kvt_test::MessageCapture capture;
    link.b->handleRead(nullptr);
    EXPECT_TRUE(server->isSyncReceived());
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0],
              "Received synchronize when we already have a pending unhandled synchronize.\n");
    // The server's own synchronize consumes the client's sync at once.
    server->synchronize(&none, &st);
    EXPECT_EQ(st.code, 0u);
    EXPECT_FALSE(server->isSyncReceived());
}

TEST_F(Endpoints, DelayedMessagesKeepTheEndpointAliveUntilDelivered)
{
    negotiateBoth();
    int32_t destroyedAtFirst = -1;
    server->onMessage = [&](STPMessage*, STPMessage*, int32_t) {
        if (destroyedAtFirst < 0) destroyedAtFirst = TestEndpoint::destroyed;
    };
    {
        // Inside a guarded call, transaction-bound requests are held.
        STPMessageDepthGuard guard(true);
        for (int i = 0; i < 2; i++) {
            STPMessage* m = link.a->newMessage(1, 2, STP_KIND_BINARY, client->getSendRow(kTx)->id, 0x2);
            ASSERT_TRUE(link.a->enqueueMessage(m).isOk());
            delete m;
        }
        link.b->handleRead(nullptr);
        EXPECT_TRUE(server->seen.empty());
        EXPECT_EQ(server->getDelayedCount(), 2);
        EXPECT_EQ(server->getRefCount(), 2);
    }
    server->release();  // the owner's last reference
    TestEndpoint* alive = server;
    server = nullptr;
    EXPECT_EQ(TestEndpoint::destroyed, destroyedBefore);
    link.b->processInput(nullptr);
    EXPECT_EQ(destroyedAtFirst, destroyedBefore);             // alive at the first delivery
    EXPECT_EQ(TestEndpoint::destroyed, destroyedBefore + 1);  // gone right after the second
    (void)alive;
}

// Delayed messages that can never come (the link closed, or the endpoint
// was unbound from it) keep the endpoint no longer than its other
// references: the release that leaves only the hold for them deletes it,
// and its transport gets its reference back. Before, the endpoint and its
// transport kept each other alive to the end of the process.
struct UndeliverableCase {
    const char* name;
    bool unbind;  // unbound from the link instead of the link closing
};

void PrintTo(const UndeliverableCase& c, std::ostream* os)
{
    *os << c.name;
}

class DelayedUndeliverable : public Endpoints, public ::testing::WithParamInterface<UndeliverableCase> {};

TEST_P(DelayedUndeliverable, LastOtherReleaseDeletesTheEndpoint)
{
    negotiateBoth();
    {
        STPMessageDepthGuard guard(true);
        for (int i = 0; i < 2; i++) {
            STPMessage* m = link.a->newMessage(1, 2, STP_KIND_BINARY, client->getSendRow(kTx)->id, 0x2);
            ASSERT_TRUE(link.a->enqueueMessage(m).isOk());
            delete m;
        }
        link.b->handleRead(nullptr);
        ASSERT_EQ(server->getDelayedCount(), 2);
    }
    server->addRef();  // another holder, as a retry condition is
    if (GetParam().unbind)
        server->setTransport(nullptr, 0, 0, 0);
    else
        link.b->close(nullptr);
    ASSERT_EQ(link.b->getRefCount(), GetParam().unbind ? 1 : 2);
    server->release();  // the owner's
    EXPECT_EQ(TestEndpoint::destroyed, destroyedBefore) << "deleted while another reference was held";
    server->release();  // the other holder's
    server = nullptr;
    EXPECT_EQ(TestEndpoint::destroyed, destroyedBefore + 1);
    EXPECT_EQ(link.b->getRefCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, DelayedUndeliverable,
                         ::testing::Values(UndeliverableCase{"LinkClosed", false},
                                           UndeliverableCase{"Unbound", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Endpoints, EndpointReleasedInsideItsOwnHandlerStillAnswers)
{
    negotiateBoth();
    server->onMessage = [this](STPMessage*, STPMessage* reply, int32_t) {
        server->release();
        server = nullptr;
        EXPECT_EQ(TestEndpoint::destroyed, destroyedBefore);
        reply->binPutU4(1, 7);
    };
    STPMessage* reply = request(STP_KIND_BINARY, kAsk, STP_FLAG_WANTS_REPLY);
    EXPECT_EQ(TestEndpoint::destroyed, destroyedBefore + 1);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->binGetU4(1), 7u);
    delete reply;
    // Its listener is gone: a later message for its RNs stays unclaimed.
    (void)request(STP_KIND_BINARY, kNote, STP_FLAG_ONE_WAY);
}

TEST_F(Endpoints, ConnectionDownRunsTheHookOnceAndDropsReplies)
{
    negotiateBoth();
    server->onMessage = [this](STPMessage*, STPMessage*, int32_t) { server->connectionDown(); };
    STPMessage* m = link.a->newMessage(1, 2, STP_KIND_BINARY, client->getSendRow(kAsk)->id, 0x1);
    STPStatus st;
    const uint32_t seq = link.a->sendMessage(m, nullptr, &st).isOk() ? m->sequence : 0;
    delete m;
    ASSERT_NE(seq, 0u);
    EXPECT_EQ(server->hookCalls, 1);
    server->connectionDown();
    EXPECT_EQ(server->hookCalls, 1);
    EXPECT_TRUE(server->isDisconnected());
    // No reply was sent: the wait ends with the retry handler.
    CountingRetry rt(1);
    STPMessage* reply = link.a->awaitResponse(seq, &rt, nullptr, &st);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(st.code, 7u);
}

TEST(Endpoint, LookUpsStayInsideTheTables)
{
    TestEndpoint* e = new TestEndpoint(serverInterface());
    EXPECT_EQ(e->findMessageIdByName("Note more", 4), kNote);
    EXPECT_EQ(e->findMessageIdByName("Not", 3), -1);
    EXPECT_EQ(e->findMessageIdByName("Tx", 0), -1);
    EXPECT_EQ(e->findMessageIdByName(nullptr, 2), -1);
    EXPECT_EQ(e->findMessageIdByFullName("Ask"), kAsk);
    EXPECT_EQ(e->findMessageIdByFullName(""), -1);
    EXPECT_EQ(e->findMessageIdByFullName(nullptr), -1);
    EXPECT_STREQ(e->getReceiveMessageName(kTx), "Tx");
    EXPECT_STREQ(e->getReceiveMessageName(3), "");
    EXPECT_STREQ(e->getReceiveMessageName(-1), "");
    EXPECT_EQ(e->getSendRow(1), nullptr);
    EXPECT_EQ(e->peerTag(5), -1);
    e->release();
}

}  // namespace
