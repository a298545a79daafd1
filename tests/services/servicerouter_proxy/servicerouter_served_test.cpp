// Connections the router asks this process to serve, against the test
// router in its own process: the pair a request or a drop names, what a
// connection that settles takes from the connections in set-up, and a
// settle hook that turns the event loop, and with it the negotiator, again.
// The served endpoints live on in-process links whose client end the test
// plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endpoint_pair.h"
#include "proxy_router_fixture.h"
#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/stp_transport/stp_link.h"
#include "shared/stp_transport/test_endpoint.h"
#include "support/test_support.h"

namespace {

using proxy_test::testInterface;

// One served connection: the endpoint a factory made (one reference held
// here, so that it can be looked at after the proxy let it go) and the
// client's end, on a link of their own.
struct Served : proxy_test::EndpointPair {
    Served(uint32_t serviceRN, uint32_t remoteRN) : EndpointPair(serviceRN, remoteRN) {}
    // The client (peer) answers the negotiation and the served end reads it.
    void negotiate()
    {
        STPStatus status;
        peer->sendNegotiate(true, nullptr, &status);
        link.a->serviceOnce(0, &status);
    }
    std::string pair() const
    {
        return "(" + std::to_string(local->getLocalRN()) + "," + std::to_string(local->getRemoteRN()) + ")";
    }
};

// A service whose every client gets a Served of its own; what settles is
// noted, then the hook runs.
class LinkedFactory : public ServiceFactory {
public:
    explicit LinkedFactory(const char* name) : ServiceFactory(name, -1, true) {}
    STPSpecClass* createService(STPTransport*, uint32_t serviceRN, uint32_t remoteRN) override
    {
        made.push_back(std::make_unique<Served>(serviceRN, remoteRN));
        made.back()->local->addRef();  // the proxy's
        return made.back()->local;
    }
    void connectionSettled(STPSpecClass* endpoint) override
    {
        settled.push_back(endpoint);
        if (onSettled) onSettled();
    }
    std::vector<std::unique_ptr<Served>> made;
    std::vector<STPSpecClass*> settled;
    std::function<void()> onSettled;
};

// One turn of the idle callbacks, as each turn of the event loop runs them.
void turnIdleLoop()
{
    IdleNotifier::get()->notifyIdle(false);
}

struct Pair {
    uint32_t local;
    uint32_t remote;
};

std::string pairText(const Pair& p)
{
    return "(" + std::to_string(p.local) + "," + std::to_string(p.remote) + ")";
}

// Two services, given RNs 100 and 101 by the router, a proxy per start.
class ServedConnections : public kvt_test::ProxyAgainstTestRouter {
protected:
    void TearDown() override
    {
        ProxyAgainstTestRouter::TearDown();
        first.reset();
        second.reset();
    }
    // The proxy, once the router has given both services their RN.
    ServiceRouter_Proxy* startServing()
    {
        ServiceRouter_Proxy* proxy = start({});
        if (!proxy) return nullptr;
        for (int i = 0; i < 200 && proxy->getFactoriesByRN().size() < 2; ++i)
            proxy->getRouterTransport(nullptr)->serviceOnce(10, nullptr);
        const auto& byRN = proxy->getFactoriesByRN();
        if (byRN.count(100) == 0 || byRN.at(100) != first.get() || byRN.count(101) == 0 ||
            byRN.at(101) != second.get())
            return nullptr;
        return proxy;
    }
    // Ends the proxy and the router; the router's answers to the requests,
    // in order, as "(service RN,remote RN) accepted|refused".
    std::vector<std::string> finishServing()
    {
        ServiceRouter_Proxy::destroyGlobal(false);
        router->finish();
        std::vector<std::string> answers;
        for (const std::string& l : router->lines()) {
            if (l.rfind("ConnectionAcceptedEvent ", 0) != 0) continue;
            unsigned serviceRN = 0, remoteRN = 0, accept = 0;
            const size_t at = l.find("serviceRN:");
            if (at == std::string::npos || std::sscanf(l.c_str() + at, "serviceRN:%x remoteRN:%x accept:%x",
                                                       &serviceRN, &remoteRN, &accept) != 3)
                answers.push_back("unread: " + l);
            else
                answers.push_back(pairText({serviceRN, remoteRN}) + (accept ? " accepted" : " refused"));
        }
        return answers;
    }
    std::unique_ptr<LinkedFactory> first = std::make_unique<LinkedFactory>("SvcA");
    std::unique_ptr<LinkedFactory> second = std::make_unique<LinkedFactory>("SvcB");
    const ServiceRouterStringList none{};
};

// A request is refused only for a pair that has a connection, and a drop
// ends only the connection of its pair: a pair that shares one RN with a
// kept connection is another pair. Each case keeps connections (established,
// or in set-up with a client still to negotiate), then the router asks for
// pairs and drops pairs; the connections still up are named at the end.
TEST_F(ServedConnections, RequestsAndDropsTakeOnlyTheirOwnPair)
{
    struct Case {
        const char* name;
        bool keptInSetUp;
        std::vector<Pair> kept;
        std::vector<Pair> requested;
        std::vector<Pair> dropped;
        std::vector<std::string> requestAnswers;
        std::vector<std::string> up;
    };
    const std::vector<Case> cases = {
        {"the same service RN, another remote RN",
         false,
         {{100, 302}},
         {{100, 301}},
         {{100, 301}},
         {"(100,301) accepted"},
         {"(100,302)"}},
        {"the same remote RN, another service RN",
         false,
         {{101, 301}},
         {{100, 301}},
         {{100, 301}},
         {"(100,301) accepted"},
         {"(101,301)"}},
        {"both neighbours in set-up, the pair itself never served",
         true,
         {{100, 302}, {101, 301}},
         {},
         {{100, 301}},
         {},
         {"(100,302)", "(101,301)"}},
        {"the pair itself in set-up",
         true,
         {{100, 301}},
         {{100, 301}},
         {{100, 301}},
         {"(100,301) refused"},
         {}},
        {"the pair itself established",
         false,
         {{100, 301}, {101, 302}},
         {{100, 301}},
         {{100, 301}},
         {"(100,301) refused"},
         {"(101,302)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRouter_Proxy* proxy = startServing();
        ASSERT_NE(proxy, nullptr);
        // This process's own connections are established at once; another
        // plug-in's wait for its client's negotiation.
        const uint32_t keeper = c.keptInSetUp ? 9u : static_cast<uint32_t>(proxy->getPluginId());
        for (const Pair& p : c.kept)
            proxy->ConnectionRequestedEvent(keeper, 77, p.local, p.remote, none, false, 0, nullptr);
        ASSERT_EQ(proxy->numConnections(), static_cast<int32_t>(c.kept.size()));
        for (const Pair& p : c.requested)
            proxy->ConnectionRequestedEvent(10, 78, p.local, p.remote, none, false, 0, nullptr);
        for (const Pair& p : c.dropped) proxy->ConnectionDroppedEvent(p.local, p.remote);
        std::vector<std::string> up;
        for (LinkedFactory* f : {first.get(), second.get()})
            for (const auto& s : f->made)
                if (!s->local->isDisconnected()) up.push_back(s->pair());
        EXPECT_EQ(up, c.up);
        EXPECT_EQ(proxy->numConnections(), static_cast<int32_t>(c.up.size()));
        std::vector<std::string> answers = finishServing();
        ASSERT_GE(answers.size(), c.kept.size());
        for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(answers[i], pairText(c.kept[i]) + " accepted");
        answers.erase(answers.begin(), answers.begin() + static_cast<ptrdiff_t>(c.kept.size()));
        EXPECT_EQ(answers, c.requestAnswers);
        first->made.clear();
        second->made.clear();
    }
}

// The router drops a connection in set-up before its client negotiated; it
// settles on the next turn with its record already gone, and the lookup of
// its endpoint must find nothing: taking the set-up record of another
// connection would leave that one never established. The records are found
// by endpoint address, so the dropped endpoint is played both below and
// above the other one.
TEST_F(ServedConnections, AConnectionDroppedInSetUpTakesNoOtherConnectionsRecord)
{
    for (const bool droppedBelow : {true, false}) {
        SCOPED_TRACE(droppedBelow ? "the dropped endpoint below the other" : "the dropped endpoint above");
        ServiceRouter_Proxy* proxy = startServing();
        ASSERT_NE(proxy, nullptr);
        proxy->ConnectionRequestedEvent(9, 77, 100, 301, none, false, 0, nullptr);
        proxy->ConnectionRequestedEvent(10, 78, 100, 302, none, false, 0, nullptr);
        ASSERT_EQ(first->made.size(), 2u);
        Served* a = first->made[0].get();
        Served* b = first->made[1].get();
        const bool aBelow = std::less<const STPSpecClass*>()(a->local, b->local);
        Served* dropped = aBelow == droppedBelow ? a : b;
        Served* other = dropped == a ? b : a;
        const int32_t otherPlugin = other == a ? 9 : 10;

        proxy->ConnectionDroppedEvent(100, dropped->local->getRemoteRN());
        EXPECT_TRUE(dropped->local->isDisconnected());
        EXPECT_EQ(proxy->pluginIdOfConnection(dropped->local), -1);
        EXPECT_EQ(proxy->pluginIdOfConnection(other->local), otherPlugin);
        turnIdleLoop();
        EXPECT_EQ(first->settled, std::vector<STPSpecClass*>{dropped->local});
        EXPECT_EQ(proxy->numConnections(), 1);

        other->negotiate();
        turnIdleLoop();
        EXPECT_EQ(first->settled, (std::vector<STPSpecClass*>{dropped->local, other->local}));
        EXPECT_EQ(proxy->numConnections(), 1);
        EXPECT_EQ(proxy->numServedConnections(), 1);
        EXPECT_EQ(proxy->pluginIdOfConnection(other->local), otherPlugin);
        EXPECT_FALSE(other->local->isDisconnected());
        // It is kept as established: the router's drop of its pair ends it.
        proxy->ConnectionDroppedEvent(100, other->local->getRemoteRN());
        EXPECT_TRUE(other->local->isDisconnected());
        EXPECT_EQ(proxy->numConnections(), 0);
        EXPECT_EQ(proxy->numServedConnections(), 0);
        (void)finishServing();
        first->made.clear();
        first->settled.clear();
    }
}

// A hook run as a connection settles may turn the event loop, and with it
// the negotiator, again. The nested pass passes over the entries settled
// before it (their endpoints already handed on) and settles what is ready
// itself; the pass around it then passes over those. Here every settle
// turns the loop: the first connection's settles the next two inside it,
// one dropped by the router and one negotiated. Each is settled once and
// the negotiated ones are established. Played in a child, where an entry
// not passed over would end the process rather than the test binary; the
// child ends with _exit, leaving the router session to this process.
TEST_F(ServedConnections, ASettleHookThatTurnsTheLoopSettlesEachConnectionOnce)
{
    ServiceRouter_Proxy* proxy = startServing();
    ASSERT_NE(proxy, nullptr);
    for (uint32_t remote : {301u, 302u, 303u})
        proxy->ConnectionRequestedEvent(9, 77, 100, remote, none, false, 0, nullptr);
    ASSERT_EQ(first->made.size(), 3u);
    first->made[0]->negotiate();
    first->made[2]->negotiate();
    proxy->ConnectionDroppedEvent(100, 302);
    Negotiator* negotiator = proxy->getNegotiator();
    ASSERT_EQ(negotiator->pendingCount(), 3);
    int turns = 0;
    first->onSettled = [&turns] {
        ++turns;
        turnIdleLoop();
    };
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        turnIdleLoop();
        // Remote RNs: those settled in order, those the proxy keeps, those
        // down.
        std::string settled, kept, down;
        for (STPSpecClass* e : first->settled) settled += " " + std::to_string(e->getRemoteRN());
        for (const auto& s : first->made) {
            const std::string rn = " " + std::to_string(s->local->getRemoteRN());
            if (proxy->pluginIdOfConnection(s->local) == 9) kept += rn;
            if (s->local->isDisconnected()) down += rn;
        }
        std::printf(
            "settled%s; kept%s; down%s; hooks %d; connections %d, established %d; pending %d, "
            "registered %d\n",
            settled.c_str(), kept.c_str(), down.c_str(), turns, proxy->numConnections(),
            proxy->numServedConnections(), negotiator->pendingCount(), negotiator->isRegistered());
        std::fflush(stdout);
        _exit(0);
        return 0;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "settled 301 302 303; kept 301 303; down 302; hooks 3; connections 2, established 2; "
              "pending 0, registered 0\n");
}

}  // namespace
