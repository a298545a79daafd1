// Connection retry handlers and the negotiator: waits that stop when their
// connection goes down, the whole event loop turning inside a wait, and
// served connections finished from the idle loop in the order their peers
// answer.
#include "services/servicerouter_proxy/servicerouter_retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "endpoint_pair.h"
#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/stp_transport/stp_link.h"
#include "shared/stp_transport/test_endpoint.h"
#include "shared/varne.h"
#include "support/message_capture.h"
#include "support/varne_reader.h"

// Hands the tests the proxy's set-up and established connection tables by reference, so cases can
// plant records directly and later read what the proxy moved or removed.
struct ServiceRouterProxyTestAccess {
    static ServiceConnectionTable& setup(ServiceRouter_Proxy* p) { return p->servedSetupConnections; }
    static ServiceConnectionTable& established(ServiceRouter_Proxy* p) { return p->establishedConnections; }
};

namespace {

using Access = ServiceRouterProxyTestAccess;

// The endpoints of a table's records, in its order.
std::vector<STPSpecClass*> endpoints(const ServiceConnectionTable& table)
{
    // The order comes from records(), and the tests compare these vectors element by element, so a
    // change in a table's ordering shows up as a failed expectation.
    std::vector<STPSpecClass*> out;
    for (const auto& [order, record] : table.records()) out.push_back(record->getEndpoint());
    return out;
}

// The current thread's VARNE log is read as a whole and filtered by category, keeping log order so
// that back() is the latest event; with no log the result is empty, which the ASSERT_GE checks
// below catch.
std::vector<std::string> eventTexts(const std::string& category)
{
    std::vector<std::string> out;
    const VARNE_ThreadLog* log = varne_peek_thread_log();
    if (!log) return out;
    kvt_test::VarneLog read = kvt_test::readVarneMemory(log);
    for (const kvt_test::VarneRecord& e : read.events())
        if (e.category == category) out.push_back(e.text);
    return out;
}

using proxy_test::testInterface;

// A served endpoint on resource number rn and its client on rn + 1000.
struct Connection : proxy_test::EndpointPair {
    // For example Connection(70) gives a served end on RN 70 and a client on 1070, the pair the
    // router-drop cases name.
    explicit Connection(uint32_t rn) : EndpointPair(rn, rn + 1000) {}
};

// Never creates services; it only records, in call order, each endpoint the negotiator settles, so
// tests can check both which connections settled and in what sequence.
class CountingFactory : public ServiceFactory {
public:
    CountingFactory() : ServiceFactory(static_cast<ServiceRouter_Proxy*>(nullptr), "Counting", -1) {}
    STPSpecClass* createService(STPTransport*, uint32_t, uint32_t) override { return nullptr; }
    void connectionSettled(STPSpecClass* endpoint) override { settled.push_back(endpoint); }
    std::vector<STPSpecClass*> settled;
};

// A proxy of the test's own (not the global one), released at the end.
struct OwnProxy {
    // Each OwnProxy holds one reference that the destructor releases; copying is deleted so that
    // reference is released exactly once.
    ServiceRouter_Proxy* proxy = new ServiceRouter_Proxy();
    ~OwnProxy() { proxy->release(); }
    OwnProxy() = default;
    OwnProxy(const OwnProxy&) = delete;
    OwnProxy& operator=(const OwnProxy&) = delete;
    // A served connection in set-up, as a ConnectionRequestedEvent leaves it;
    // the negotiator gets the creation reference.
    void inSetup(STPSpecClass* endpoint)
    {
        // The record is tagged with plugin 9, and addRef gives the negotiator its own reference,
        // which settling later drops along with the record's (hence refs - 2 in the
        // down-during-set-up test).
        Access::setup(proxy).add(new ServiceConnectionRecord(endpoint, 9, false, true));
        endpoint->addRef();
    }
};

// Both handler kinds keep retrying while the endpoint is up and stop after connectionDown, each
// logging one "Connection down" event; the idle one is asked first, so its event is second to
// last, and the timeout it was built with is left unchanged.
TEST(ConnectionRetry, HandlersStopAtTheNextStepOnceTheConnectionIsDown)
{
    Connection c(10);
    IdleConnRetryHandler idle(c.local, 300000, 10);
    ServiceConnRetryHandler plain(c.local, 300000, c.link.a);
    idle.startOp();
    plain.startOp();
    EXPECT_TRUE(idle.retryOp());
    EXPECT_TRUE(plain.retryOp());
    c.local->connectionDown();
    EXPECT_FALSE(idle.retryOp());
    EXPECT_FALSE(plain.retryOp());
    const std::vector<std::string> events = eventTexts("retryOp");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "bool IdleConnRetryHandler::retryOp(): Connection down");
    EXPECT_EQ(events.back(), "bool ServiceConnRetryHandler::retryOp(): Connection down");
    EXPECT_EQ(idle.getTimeout(), 300000);
}

// The timer is added with delay 0, so it fires on every loop turn; awaitTags keeps turning the
// loop, and on the third turn the drop makes the next retry step end the wait, long before the
// 300000 timeout.
TEST(ConnectionRetry, WaitOnAConnectionThatDropsEndsAtTheNextStep)
{
    Connection c(60);
    // Drops the connection from the event loop on the third turn.
    struct Dropper : TimerListener {
        STPSpecClass* endpoint = nullptr;
        int turns = 0;
        void timerExpired(int64_t) override
        {
            if (++turns == 3) endpoint->connectionDown();
        }
    } dropper;
    dropper.endpoint = c.local;
    IdleNotifier::get()->addTimer(&dropper, 0);
    IdleConnRetryHandler retry(c.local, 300000, 10);
    STPStatus status;
    const auto start = std::chrono::steady_clock::now();
    c.local->awaitTags(&retry, &status);  // the peer never negotiates
    const auto took = std::chrono::steady_clock::now() - start;
    IdleNotifier::get()->removeTimer(&dropper);
    // A connection marked down is said to be down, not timed out.
    EXPECT_EQ(status.code, 1u);
    EXPECT_STREQ(status.text, "[awaitTags]: virtual connection is down");
    EXPECT_EQ(dropper.turns, 3);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(eventTexts("retryOp").back(), "bool IdleConnRetryHandler::retryOp(): Connection down");
}

// A handler with no endpoint still turns the event loop once per wait, so two waits fire the
// zero-delay timer twice and the idler twice.
TEST(ConnectionRetry, IdleWaitTurnsTheWholeLoopTimersIncluded)
{
    struct Timer : TimerListener {
        int fired = 0;
        void timerExpired(int64_t) override { ++fired; }
    } timer;
    struct Counter : Idler {
        int turns = 0;
        void idle(IdleNotifier*) override { ++turns; }
        bool wantsIdle() override { return true; }
    } idler;
    IdleNotifier* n = IdleNotifier::get();
    ASSERT_NE(n, nullptr);
    n->addTimer(&timer, 0);
    n->addIdler(&idler);
    IdleConnRetryHandler retry(nullptr, 1000, 5);
    retry.wait();
    retry.wait();
    n->removeTimer(&timer);
    n->removeIdler(&idler);
    EXPECT_EQ(timer.fired, 2);
    EXPECT_EQ(idler.turns, 2);
}

// Both entries are pending, but only the second peer answers first; one idle pass establishes just
// that one, and the first follows after its own answer, so established order, settle order and the
// negotiator deregistering once nothing is pending all follow the peers, not the add order.
TEST(Negotiator, ConnectionsAreEstablishedInTheOrderTheirPeersAnswer)
{
    OwnProxy own;
    Connection first(20), second(30);
    CountingFactory factory;
    Negotiator* negotiator = own.proxy->getNegotiator();
    own.inSetup(first.local);
    own.inSetup(second.local);
    negotiator->add(first.local, 9, &factory);
    negotiator->add(second.local, 9, &factory);
    EXPECT_EQ(negotiator->pendingCount(), 2);
    EXPECT_TRUE(negotiator->isRegistered());

    STPStatus status;
    second.peer->sendNegotiate(true, nullptr, &status);
    second.link.a->serviceOnce(0, &status);
    negotiator->idle(nullptr);
    EXPECT_EQ(endpoints(Access::established(own.proxy)), std::vector<STPSpecClass*>{second.local});
    EXPECT_EQ(negotiator->pendingCount(), 1);
    EXPECT_TRUE(own.proxy->hasServedConnection());

    first.peer->sendNegotiate(true, nullptr, &status);
    first.link.a->serviceOnce(0, &status);
    negotiator->idle(nullptr);
    EXPECT_EQ(endpoints(Access::established(own.proxy)),
              (std::vector<STPSpecClass*>{second.local, first.local}));
    EXPECT_EQ(own.proxy->numServedConnections(), 2);
    EXPECT_EQ(factory.settled, (std::vector<STPSpecClass*>{second.local, first.local}));
    EXPECT_TRUE(Access::setup(own.proxy).empty());
    EXPECT_EQ(negotiator->pendingCount(), 0);
    EXPECT_FALSE(negotiator->isRegistered());
}

TEST(Negotiator, ConnectionDownDuringSetUpIsCleanedUpOnTheNextTurn)
{
    OwnProxy own;
    Connection c(40);
    CountingFactory factory;
    own.inSetup(c.local);
    own.proxy->getNegotiator()->add(c.local, 9, &factory);
    const int32_t refs = c.local->getRefCount();
    // Down before any pass: the next pass settles the entry without establishing it, empties
    // set-up and drops both references the test planted.
    c.local->connectionDown();
    own.proxy->getNegotiator()->idle(nullptr);
    EXPECT_EQ(factory.settled, std::vector<STPSpecClass*>{c.local});
    EXPECT_TRUE(Access::setup(own.proxy).empty());
    EXPECT_TRUE(Access::established(own.proxy).empty());
    EXPECT_TRUE(own.proxy->hasServedConnection());
    EXPECT_EQ(own.proxy->numServedConnections(), 0);
    EXPECT_EQ(c.local->getRefCount(), refs - 2);  // the entry's and the record's
    // The record may also be gone already (the router dropped it first).
    Connection d(50);
    own.inSetup(d.local);
    own.proxy->getNegotiator()->add(d.local, 9, &factory);
    // This drop names d's own pair (50, 1050), so its set-up record goes at once; the later pass
    // must still settle the entry even though no record is left to move.
    own.proxy->ConnectionDroppedEvent(50, 1050);
    EXPECT_TRUE(Access::setup(own.proxy).empty());
    own.proxy->getNegotiator()->idle(nullptr);
    EXPECT_EQ(factory.settled.size(), 2u);
    EXPECT_EQ(own.proxy->getNegotiator()->pendingCount(), 0);
}

// A pass settles nothing new until an endpoint is negotiated or goes down
// or an entry comes (the negotiator then skips its passes): an entry
// settles at the first pass after its endpoint changed, whichever way it
// changed, also when that was before its entry came; and a pass nested in
// a settle hook settles what is ready, as the pass around it would.
TEST(Negotiator, AnEntrySettlesAtTheFirstPassAfterItsEndpointChanged)
{
    // Connection(rn) pairs its endpoints with RNs rn and rn + 1000.
    struct Case {
        const char* label;
        // Applied after the three idle passes; it may run passes of its own, as the half-down
        // cases do.
        std::function<void(Connection&, OwnProxy&)> change;
        // Whether the settled connection should end up counted as served and established.
        bool established;
    };
    const auto negotiate = [](Connection& c, OwnProxy&) {
        STPStatus status;
        c.peer->sendNegotiate(true, nullptr, &status);
        c.link.a->serviceOnce(0, &status);
    };
    const Case cases[] = {
        {"its peer negotiates", negotiate, true},
        {"it goes down", [](Connection& c, OwnProxy&) { c.local->connectionDown(); }, false},
        {"the router drops it",
         [](Connection&, OwnProxy& own) { own.proxy->ConnectionDroppedEvent(70, 1070); }, false},
        {"receiving goes down, a pass, then sending",
         [](Connection& c, OwnProxy& own) {
             // Marking one direction down and running a pass between the halves checks that the
             // entry is still settled exactly once, by the pass after the second half, however the
             // halves are ordered.
             c.local->setReceivingDown();
             own.proxy->getNegotiator()->idle(nullptr);
             c.local->setVirtualConnectionDown();
         },
         false},
        {"sending goes down, a pass, then receiving",
         [](Connection& c, OwnProxy& own) {
             c.local->setVirtualConnectionDown();
             own.proxy->getNegotiator()->idle(nullptr);
             c.local->setReceivingDown();
         },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        OwnProxy own;
        Connection c(70);
        CountingFactory factory;
        Negotiator* negotiator = own.proxy->getNegotiator();
        own.inSetup(c.local);
        negotiator->add(c.local, 9, &factory);
        // Three passes with nothing changed must settle nothing: the entry is waiting on its peer.
        for (int i = 0; i < 3; ++i) negotiator->idle(nullptr);
        EXPECT_TRUE(factory.settled.empty());
        k.change(c, own);
        negotiator->idle(nullptr);
        EXPECT_EQ(factory.settled, std::vector<STPSpecClass*>{c.local});
        EXPECT_EQ(negotiator->pendingCount(), 0);
        EXPECT_EQ(own.proxy->numServedConnections(), k.established ? 1 : 0);
    }
    {
        SCOPED_TRACE("negotiated before the pass before its entry came");
        OwnProxy own;
        Connection waiting(80), early(90);
        CountingFactory factory;
        Negotiator* negotiator = own.proxy->getNegotiator();
        own.inSetup(waiting.local);
        negotiator->add(waiting.local, 9, &factory);
        // early negotiates before it has an entry; the pass here sees only waiting, and the next
        // pass still settles early because its change predates its entry, while waiting stays
        // pending (count 1).
        negotiate(early, own);
        negotiator->idle(nullptr);
        own.inSetup(early.local);
        negotiator->add(early.local, 9, &factory);
        negotiator->idle(nullptr);
        EXPECT_EQ(factory.settled, std::vector<STPSpecClass*>{early.local});
        EXPECT_EQ(negotiator->pendingCount(), 1);
    }
    {
        SCOPED_TRACE("a pass nested in a settle hook");
        OwnProxy own;
        Connection first(100), second(110);
        struct NestingFactory : CountingFactory {
            Negotiator* negotiator = nullptr;
            std::vector<int32_t> pendingAfterNested;
            void connectionSettled(STPSpecClass* endpoint) override
            {
                CountingFactory::connectionSettled(endpoint);
                // Only the first settle nests a pass; without this guard the second settle would
                // nest again, and recursion would continue for as long as entries kept settling.
                if (settled.size() > 1) return;
                // Runs while the outer pass is still settling first; this nested pass must skip
                // first and settle second, leaving 0 pending, and the outer pass must then skip
                // second.
                negotiator->idle(nullptr);
                pendingAfterNested.push_back(negotiator->pendingCount());
            }
        } factory;
        Negotiator* negotiator = own.proxy->getNegotiator();
        factory.negotiator = negotiator;
        for (Connection* c : {&first, &second}) {
            own.inSetup(c->local);
            negotiator->add(c->local, 9, &factory);
        }
        negotiator->idle(nullptr);
        for (Connection* c : {&first, &second}) negotiate(*c, own);
        negotiator->idle(nullptr);
        EXPECT_EQ(factory.settled, (std::vector<STPSpecClass*>{first.local, second.local}));
        EXPECT_EQ(factory.pendingAfterNested, std::vector<int32_t>{0});
        EXPECT_EQ(own.proxy->numServedConnections(), 2);
    }
}

// The router's drop finds its connection by the pair of resource numbers:
// an established one before one in set-up, of several the one kept longest,
// nothing for a pair no connection has. Each case keeps records (served
// ones, so that no RN is given back), runs the drops and names the records
// left, established ones first, each table in its order.
TEST(ConnectionDrop, TheDropFindsTheRecordOfItsPair)
{
    struct Rec {
        const char* label;
        bool established;
        uint32_t localRN;
        uint32_t remoteRN;
    };
    struct Case {
        const char* name;
        std::vector<Rec> records;
        std::vector<std::pair<uint32_t, uint32_t>> drops;
        std::vector<std::string> left;
    };
    // In the "kept longest" case A and B share (70, 700); A was added first, so the one drop takes
    // A and leaves X, B. With a shared remote RN 1050, (60, 1050) takes B and (70, 1050) takes C,
    // leaving A.
    const std::vector<Case> cases = {
        {"a pair no connection has",
         {{"A", true, 50, 1050}, {"B", false, 51, 1050}},
         {{50, 1051}},
         {"A", "B"}},
        {"a connection in set-up", {{"A", true, 50, 1050}, {"C", false, 80, 1080}}, {{80, 1080}}, {"A"}},
        {"the established one of a pair before the one in set-up",
         {{"S", false, 50, 1050}, {"E", true, 50, 1050}},
         {{50, 1050}},
         {"S"}},
        {"the same pair dropped twice takes both",
         {{"S", false, 50, 1050}, {"E", true, 50, 1050}},
         {{50, 1050}, {50, 1050}},
         {}},
        {"two connections with the same remote RN",
         {{"A", true, 50, 1050}, {"B", true, 60, 1050}, {"C", false, 70, 1050}},
         {{60, 1050}, {70, 1050}},
         {"A"}},
        {"two established ones of one pair: the one kept longest",
         {{"A", true, 70, 700}, {"X", true, 71, 700}, {"B", true, 70, 700}},
         {{70, 700}},
         {"X", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stp_test::Link link;
        std::map<STPSpecClass*, std::string> labels;
        std::vector<stp_test::TestEndpoint*> made;
        {
            OwnProxy own;
            for (const Rec& r : c.records) {
                auto* e = new stp_test::TestEndpoint(testInterface());
                // Every endpoint sits on the one shared link with the case's RNs, so only the RN
                // pair tells records apart when a drop looks them up.
                e->setTransport(link.a, r.localRN, r.remoteRN, 0);
                made.push_back(e);
                labels[e] = r.label;
                auto* record = new ServiceConnectionRecord(e, 9, false, true);
                if (r.established)
                    Access::established(own.proxy).add(record);
                else
                    Access::setup(own.proxy).add(record);
            }
            // Each drop is handled in turn against the tables as the earlier drops left them,
            // which is why the same pair dropped twice first removes the established record and
            // then the set-up one.
            for (auto [local, remote] : c.drops) own.proxy->ConnectionDroppedEvent(local, remote);
            std::vector<std::string> left;
            for (const ServiceConnectionTable* table :
                 {&Access::established(own.proxy), &Access::setup(own.proxy)})
                for (STPSpecClass* e : endpoints(*table)) left.push_back(labels[e]);
            EXPECT_EQ(left, c.left);
            // numConnections counts the records of both tables together.
            EXPECT_EQ(own.proxy->numConnections(), static_cast<int32_t>(c.left.size()));
            // A dropped connection is down; a kept one is not.
            for (stp_test::TestEndpoint* e : made)
                EXPECT_EQ(e->isDisconnected(),
                          std::find(c.left.begin(), c.left.end(), labels[e]) == c.left.end())
                    << labels[e];
        }
        // Runs after the OwnProxy scope has released the proxy; each endpoint is detached from the
        // link before the test drops the reference that creating it gave.
        for (stp_test::TestEndpoint* e : made) {
            e->setTransport(nullptr, 0, 0, 0);
            e->release();
        }
    }
}

TEST(Negotiator, NegotiationThatCannotBeSentIsReportedAndNotKept)
{
    OwnProxy own;
    // Never given a transport, so sending the negotiation has to fail.
    stp_test::TestEndpoint* lone = new stp_test::TestEndpoint(testInterface());
    lone->addRef();  // the reference the negotiator is handed
    kvt_test::MessageCapture messages;
    // The failing send is reported once as a message, no entry is kept, and the handed reference
    // is given back, bringing the count from 2 to 1; a later pass then finds nothing and the
    // negotiator stays unregistered.
    own.proxy->getNegotiator()->add(lone, 9, nullptr);
    EXPECT_EQ(own.proxy->getNegotiator()->pendingCount(), 0);
    EXPECT_EQ(
        messages.texts(),
        std::vector<std::string>{"failed to negotiate - [sendNegotiate]: cannot send with NULL transport\n"});
    EXPECT_EQ(lone->getRefCount(), 1);
    own.proxy->getNegotiator()->idle(nullptr);
    EXPECT_FALSE(own.proxy->getNegotiator()->isRegistered());
    lone->release();
}

}  // namespace
