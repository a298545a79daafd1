// Connections this process asks the router for, against the test router in
// its own process: the request with the forwarded names and values, the
// matching of queued replies by name and cookie, and the ends of a wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proxy_router_fixture.h"
#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_alloc.h"
#include "shared/gen_process.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_socket.h"
#include "shared/varne.h"
#include "support/test_router_process.h"
#include "support/test_support.h"

namespace {

using Strings = std::vector<std::string>;

class Client : public STPSpecClass {
public:
    // The fixed RNs 1 and 2 are only defaults. A request or a factory rebinds the client to the
    // RNs the router gives.
    uint32_t defaultLocalRN() override { return 1; }
    uint32_t defaultRemoteRN() override { return 2; }
    // Sets the inherited counter of calls in progress, so a test can make a drop see a busy
    // connection.
    void setActiveCalls(int32_t n) { activeCalls = n; }
};

using RequestedConnections = kvt_test::ProxyAgainstTestRouter;

TEST_F(RequestedConnections, ANotFoundReplyGivesFalseAndItsErrorText)
{
    ServiceRouter_Proxy* proxy = start({});
    ASSERT_NE(proxy, nullptr);
    Client* client = new Client();
    TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 5000);
    // Both flags start true, so the test can see the call clear them.
    bool found = true, accepted = true;
    char* error = nullptr;
    EXPECT_FALSE(proxy->requestServiceConnection("WhiteBoard", client, &found, &accepted, &retry, nullptr,
                                                 false, false, false, false, &error));
    EXPECT_FALSE(found);
    EXPECT_FALSE(accepted);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "not found");
    // The error text is heap memory handed to the caller and is freed here.
    gen_free_hook(error);
    // The reply that answered this request is taken off the queue.
    EXPECT_TRUE(proxy->getConnectionReplies().empty());
    client->release();
    ServiceRouter_Proxy::destroyGlobal(false);
    // The proxy is destroyed and the router finished before its log lines are read.
    router->finish();
    // The request names the service, any provider and the cookie, and
    // carries the forwarded "cwd" pair (the directory when the proxy was
    // made).
    std::string line;
    for (const std::string& l : router->lines())
        if (l.rfind("RequestServiceConnection ", 0) == 0) line = l;
    EXPECT_NE(line.find("serviceName:\"WhiteBoard\""), std::string::npos) << line;
    EXPECT_NE(line.find("providingPluginID:0xffffffff"), std::string::npos) << line;
    EXPECT_NE(line.find("client_cookie:0x0"), std::string::npos) << line;
    EXPECT_NE(line.find("*:\"cwd\" *:\"" + std::filesystem::current_path().string() + "\""),
              std::string::npos)
        << line;
}

TEST_F(RequestedConnections, AnAcceptedRequestIsNegotiatedAndDroppedFromThisSide)
{
    ServiceRouter_Proxy* proxy = start({"--accept-requests"});
    ASSERT_NE(proxy, nullptr);
    Client* client = new Client();
    TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 5000);
    bool found = false, accepted = false;
    char* error = nullptr;
    ASSERT_TRUE(proxy->requestServiceConnection("Svc", client, &found, &accepted, &retry, nullptr, false,
                                                false, false, false, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(found);
    EXPECT_TRUE(accepted);
    // The test router answers an accepted request with RNs 600 and 700 and provider id 12.
    EXPECT_EQ(client->getLocalRN(), 600u);
    EXPECT_EQ(client->getRemoteRN(), 700u);
    EXPECT_TRUE(client->isNegotiated());
    EXPECT_EQ(proxy->numConnections(), 1);
    EXPECT_TRUE(proxy->isClientConnection(client));
    EXPECT_EQ(proxy->pluginIdOfConnection(client), 12);
    EXPECT_EQ(proxy->getOwnRNs().count(600), 1u);
    EXPECT_FALSE(proxy->hasServedConnection());
    // Its negotiation went over the router link.
    STPTransport* link = proxy->getRouterTransport(nullptr);
    EXPECT_TRUE(link->tracksConnection(600, 700));
    // Dropped from this side: the router hears of it and gets the RN back;
    // the link keeps nothing of it.
    EXPECT_TRUE(proxy->dropServiceConnection(client, &retry, false));
    EXPECT_EQ(proxy->numConnections(), 0);
    EXPECT_EQ(proxy->getOwnRNs().count(600), 0u);
    EXPECT_FALSE(link->tracksConnection(600, 700));
    client->release();
    ServiceRouter_Proxy::destroyGlobal(false);
    router->finish();
    std::vector<std::string> seen;
    for (const std::string& l : router->lines())
        if (l.rfind("DropServiceConnection", 0) == 0 || l.rfind("ReleaseRN", 0) == 0 ||
            l.rfind("TO SERVICE", 0) == 0)
            seen.push_back(l);
    // 0x258 is 600 and 0x2bc is 700. The expected order is the one message to the service first,
    // then the drop, then the return of local RN 600.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "TO SERVICE kind=0xc id=0x1 flags=0x2",
                        "DropServiceConnection [src=2 dst=1 flags=0x2] localRN:0x258 serviceRN:0x2bc",
                        "ReleaseRN [src=2 dst=1 flags=0x2] rn:0x258"}));
}

TEST_F(RequestedConnections, RepliesAreMatchedByNameAndCookieAndOthersStayQueued)
{
    ServiceRouter_Proxy* proxy = start({});
    ASSERT_NE(proxy, nullptr);
    Client* client = new Client();
    TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 2000);
    // Replies for cookies 8 and 7 arrive in that order, and one with an
    // absent name.
    proxy->ConnectionReplyEvent("S", 0, false, false, false, 0, 0, 0, nullptr, 8, "eight");
    proxy->ConnectionReplyEvent(nullptr, 0, false, false, false, 0, 0, 0, nullptr, 7, "unnamed");
    proxy->ConnectionReplyEvent("S", 0, false, false, false, 0, 0, 0, nullptr, 7, "seven");
    char* error = nullptr;
    // A reply carrying error text makes the wait return false. Name "S" and cookie 7 must both
    // match, so the unnamed cookie-7 reply queued earlier is passed over.
    EXPECT_FALSE(proxy->awaitConnectionReply("S", client, nullptr, nullptr, 7, &retry, nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "seven");
    gen_free_hook(error);
    // The reply for cookie 8 stays first, ahead of the unnamed one, so queued replies keep their
    // arrival order.
    ASSERT_EQ(proxy->getConnectionReplies().size(), 2u);
    EXPECT_EQ(proxy->getConnectionReplies()[0].clientCookie, 8u);
    EXPECT_FALSE(proxy->awaitConnectionReply("S", client, nullptr, nullptr, 8, &retry, nullptr, &error));
    EXPECT_STREQ(error, "eight");
    gen_free_hook(error);
    // A null name matches only the reply that had no name.
    EXPECT_FALSE(proxy->awaitConnectionReply(nullptr, client, nullptr, nullptr, 7, &retry, nullptr, &error));
    EXPECT_STREQ(error, "unnamed");
    gen_free_hook(error);
    EXPECT_TRUE(proxy->getConnectionReplies().empty());
    client->release();
}

TEST_F(RequestedConnections, WaitsEndWithTheReasonWhenNoReplyComes)
{
    {
        SCOPED_TRACE("router link closed");
        // The router option closes the link after the PersistentService message, so the wait ends
        // because the link has died.
        ServiceRouter_Proxy* proxy = start({"--close-after", "PersistentService"});
        ASSERT_NE(proxy, nullptr);
        Client* client = new Client();
        TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 5000);
        char* error = nullptr;
        EXPECT_FALSE(proxy->awaitConnectionReply("S", client, nullptr, nullptr, 99, &retry, nullptr, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error, "Transport died while waiting for connection.");
        gen_free_hook(error);
        client->release();
        // The global proxy is destroyed before the next block starts a new one.
        ServiceRouter_Proxy::destroyGlobal(false);
    }
    {
        SCOPED_TRACE("time-out");
        ServiceRouter_Proxy* proxy = start({});
        ASSERT_NE(proxy, nullptr);
        Client* client = new Client();
        // A 100 time-out with no reply coming makes the wait give up.
        TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 100);
        char* error = nullptr;
        EXPECT_FALSE(proxy->awaitConnectionReply("S", client, nullptr, nullptr, 99, &retry, nullptr, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error, "Timed out while waiting for connection.");
        gen_free_hook(error);
        client->release();
    }
}

TEST_F(RequestedConnections, DropWithoutForceWaitsForCallsInProgress)
{
    ServiceRouter_Proxy* proxy = start({});
    ASSERT_NE(proxy, nullptr);
    Client* client = new Client();
    client->setActiveCalls(1);
    // Without force, a connection with a call in progress is not dropped and stays connected.
    EXPECT_FALSE(proxy->dropServiceConnection(client, nullptr, false));
    EXPECT_FALSE(client->isDisconnected());
    EXPECT_TRUE(proxy->dropServiceConnection(client, nullptr, true));
    EXPECT_TRUE(client->isDisconnected());
    // The counter is cleared before release, so the client is no longer seen as busy.
    client->setActiveCalls(0);
    client->release();
}

TEST_F(RequestedConnections, RequestLogDumpHoldsTheEventLogSizeToItsLimit)
{
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getOrCreateGlobal();
    // In a child: the size is the process's own.
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        // A size near 4 GiB is held to the limit; all ones changes nothing.
        proxy->RequestLogDump("r", false, nullptr, nullptr, 0xFFFF0000u);
        const uint32_t held = varne_get_ring_size();
        proxy->RequestLogDump("r", false, nullptr, nullptr, ~uint64_t{0});
        // The child exits 0 only if the first size was held to a value in (0, kMaxRouterLogSize]
        // and the all-ones request left it unchanged.
        return held > 0 && held <= ServiceRouter_Proxy::kMaxRouterLogSize && varne_get_ring_size() == held
                   ? 0
                   : 1;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(RequestedConnections, PathsOfOtherPluginsResolveAgainstTheirWorkingDirectory)
{
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getOrCreateGlobal();
    // The forwarded "cwd" value is recorded as plug-in 5's working directory.
    proxy->ValueOfNameOnPluginEvent(5, "cwd", "/base/dir");
    EXPECT_STREQ(proxy->cwdOfPlugin(5, nullptr), "/base/dir");
    struct Case {
        int32_t plugin;
        const char* path;
        std::string expected;
    };
    const std::string here = std::filesystem::current_path().string();
    // A URL and an absolute path are kept as given, and a relative path is joined to plug-in 5's
    // directory. For plug-in -1 the path resolves against this process's current directory.
    const Case cases[] = {
        {5, "http://host/a.elf", "http://host/a.elf"},
        {5, "sub/a.elf", "/base/dir/sub/a.elf"},
        {5, "/abs/a.elf", "/abs/a.elf"},
        {-1, "rel/a.elf", here + "/rel/a.elf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char* resolved = proxy->resolvePathForPlugin(c.plugin, c.path, nullptr);
        ASSERT_NE(resolved, nullptr);
        EXPECT_EQ(std::string(resolved), c.expected);
        gen_free_hook(resolved);
    }
    // A null path gives null.
    EXPECT_EQ(proxy->resolvePathForPlugin(5, nullptr, nullptr), nullptr);
}

// Makes Client endpoints and counts settled connections.
class ClientFactory : public ServiceFactory {
public:
    explicit ClientFactory(const char* name) : ServiceFactory(name, -1, true) {}
    STPSpecClass* createService(STPTransport* transport, uint32_t serviceRN, uint32_t remoteRN) override
    {
        auto* c = new Client();
        // The new client's local RN is the service RN and its remote RN is the requester's.
        c->setTransport(transport, serviceRN, remoteRN, 0);
        return c;
    }
    // Called once per connection that is established, which the test counts.
    void connectionSettled(STPSpecClass*) override { ++settled; }
    int settled = 0;
};

TEST_F(RequestedConnections, ServedConnectionRequestsAreAcceptedOrRefused)
{
    ClientFactory factory("Svc");
    ServiceRouter_Proxy* proxy = start({});
    ASSERT_NE(proxy, nullptr);
    // The router gives the service RN 100 in answer to the announcement.
    for (int i = 0; i < 200 && proxy->getFactoriesByRN().empty(); ++i)
        proxy->getRouterTransport(nullptr)->serviceOnce(10, nullptr);
    // The wait loop above gives up after 200 rounds. The factory must then be known under RN 100.
    ASSERT_EQ(proxy->getFactoriesByRN().count(100), 1u);

    // A closed port for the direct case.
    uint32_t deadPort = 0;
    STPStatus st;
    // A listener on a free port is opened and closed at once, leaving a port number nothing
    // listens on.
    const int32_t fd = getListenSocketAnyPort(&deadPort, &st, true);
    ASSERT_GE(fd, 0);
    closeListenSocket(fd, &st);

    std::string cwdName = "cwd", cwdValue = "/peer/dir", dangling = "dangling";
    // Three entries: one name and value pair, plus a last name with no value.
    char* pairs[] = {cwdName.data(), cwdValue.data(), dangling.data()};
    const ServiceRouterStringList nameValues{3, pairs};
    const ServiceRouterStringList none{};
    struct Case {
        const char* label;
        uint32_t plugin;
        uint32_t serviceRN;
        bool direct;
        bool accepted;
    };
    const Case cases[] = {
        {"plug-in id all ones", 0xFFFFFFFFu, 100, false, false},
        {"no factory for the RN", 9, 999, false, false},
        {"direct connection to a closed port", 9, 100, true, false},
        {"this process itself", 5, 100, false, true},
    };
    // Each case takes the next remote RN, 301 to 304, which the log shows as 0x12d to 0x130.
    uint32_t remote = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the accepted case forwards name and value pairs, so the cwd check below can only
        // come from plug-in 5.
        proxy->ConnectionRequestedEvent(c.plugin, 77, c.serviceRN, ++remote, c.accepted ? nameValues : none,
                                        c.direct, deadPort, "127.0.0.1");
    }
    // Its own connection is established at once, without negotiation.
    EXPECT_EQ(proxy->numConnections(), 1);
    EXPECT_TRUE(proxy->hasServedConnection());
    EXPECT_EQ(proxy->numServedConnections(), 1);
    EXPECT_EQ(factory.settled, 1);
    // Names and values taken two by two: the last, unpaired entry is left.
    EXPECT_STREQ(proxy->cwdOfPlugin(5, nullptr), "/peer/dir");
    // The router drops it: the served count goes down, no RN is given back.
    proxy->ConnectionDroppedEvent(100, remote);
    EXPECT_EQ(proxy->numConnections(), 0);
    EXPECT_EQ(proxy->numServedConnections(), 0);
    ServiceRouter_Proxy::destroyGlobal(false);
    router->finish();
    std::vector<std::string> answers;
    for (const std::string& l : router->lines())
        if (l.rfind("ConnectionAcceptedEvent ", 0) == 0) answers.push_back(l.substr(l.find("serviceRN")));
    EXPECT_EQ(answers,
              (std::vector<std::string>{
                  "serviceRN:0x64 remoteRN:0x12d accept:0x0", "serviceRN:0x3e7 remoteRN:0x12e accept:0x0",
                  "serviceRN:0x64 remoteRN:0x12f accept:0x0", "serviceRN:0x64 remoteRN:0x130 accept:0x1"}));
    for (const std::string& l : router->lines()) EXPECT_EQ(l.rfind("ReleaseRN", 0), std::string::npos) << l;
}

// The router drops a served connection whose output has all gone: the
// router link keeps nothing of it (one entry per remote RN ever served would
// grow with every connection of a long-lived process), and the same pair
// served again counts afresh.
TEST_F(RequestedConnections, ARouterDropLeavesNothingOfTheConnectionOnTheRouterLink)
{
    ClientFactory factory("Svc");
    ServiceRouter_Proxy* proxy = start({});
    ASSERT_NE(proxy, nullptr);
    STPTransport* link = proxy->getRouterTransport(nullptr);
    ASSERT_NE(link, nullptr);
    for (int i = 0; i < 200 && proxy->getFactoriesByRN().empty(); ++i) link->serviceOnce(10, nullptr);
    ASSERT_EQ(proxy->getFactoriesByRN().count(100), 1u);
    const ServiceRouterStringList none{};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first connection" : "the same pair served again");
        // A connection of this process to itself is established at once.
        proxy->ConnectionRequestedEvent(static_cast<uint32_t>(proxy->getPluginId()), 77, 100, 301, none,
                                        false, 0, nullptr);
        ASSERT_EQ(proxy->numConnections(), 1);
        // A one-way message from 100 to 301 makes the link record the pair before the drop.
        STPMessage* answer = link->newMessage(100, 301, STP_KIND_ASCII, 0xFFFFFFFFu, STP_FLAG_ONE_WAY);
        ASSERT_TRUE(link->enqueueMessage(answer).isOk());
        delete answer;
        // The link is serviced until its output is sent, for at most 200 rounds.
        for (int i = 0; i < 200 && link->hasPendingOutput(); ++i) link->serviceOnce(10, nullptr);
        EXPECT_TRUE(link->tracksConnection(100, 301));
        // Nothing is left queued for the pair, which is the case this test covers.
        EXPECT_EQ(link->queuedFor(100, 301), 0);
        proxy->ConnectionDroppedEvent(100, 301);
        EXPECT_EQ(proxy->numConnections(), 0);
        EXPECT_FALSE(link->tracksConnection(100, 301));
    }
    // The proxy's own pair stays.
    EXPECT_TRUE(link->tracksConnection(2, 1));
}

TEST_F(RequestedConnections, StopTellsEachShutdownListenerOnceAndAsksToDisconnect)
{
    struct Told : SRProxyShutdownListener {
        void proxyShuttingDown(ServiceRouter_Proxy*) override { ++count; }
        int count = 0;
    } first, second, removed;
    ServiceRouter_Proxy* proxy = start({});
    ASSERT_NE(proxy, nullptr);
    proxy->addShutdownListener(&first);
    proxy->addShutdownListener(&removed);
    proxy->addShutdownListener(&second);
    EXPECT_TRUE(proxy->removeShutdownListener(&removed));
    // A listener can be removed only once. The second removal finds nothing and returns false.
    EXPECT_FALSE(proxy->removeShutdownListener(&removed));
    proxy->stop(nullptr);
    // The second stop tells no listener again, as the counts below show.
    proxy->stop(nullptr);
    EXPECT_TRUE(proxy->isShutdownAnnounced());
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(second.count, 1);
    EXPECT_EQ(removed.count, 0);
    ServiceRouter_Proxy::destroyGlobal(false);
    router->finish();
    int disconnects = 0;
    for (const std::string& l : router->lines())
        disconnects += l.rfind("RequestServiceRouterDisconnect", 0) == 0;
    // The router's log must hold at least one disconnect request.
    EXPECT_GE(disconnects, 1);
}

}  // namespace
