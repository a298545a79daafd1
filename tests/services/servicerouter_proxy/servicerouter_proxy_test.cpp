// Router proxy start-up in this process against the test router in its
// own: creation, the order of the negotiation's messages, service factories
// and their resource numbers, bounded waits, and the zone-file branch.
#include "services/servicerouter_proxy/servicerouter_proxy.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "shared/gen_process.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "support/message_capture.h"
#include "support/test_router_process.h"
#include "support/test_support.h"

namespace {

using Strings = std::vector<std::string>;

struct Argv {
    explicit Argv(Strings a) : texts(std::move(a))
    {
        for (std::string& t : texts) ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
        argc = static_cast<int>(texts.size());
    }
    Strings texts;
    std::vector<char*> ptrs;
    int argc = 0;
};

class NamedFactory : public ServiceFactory {
public:
    NamedFactory(const char* name, bool enter) : ServiceFactory(name, -1, enter) {}
    STPSpecClass* createService(STPTransport*, uint32_t, uint32_t) override { return nullptr; }
};

// Every test leaves no global proxy and no registered factory behind.
class RouterProxy : public ::testing::Test {
protected:
    void TearDown() override
    {
        ServiceRouter_Proxy::destroyGlobal(false);
        ServiceFactory::clearRegistryForTesting();
    }
    // Turns the event loop until pred holds (at most about two seconds).
    template <class Pred>
    static bool turnUntil(Pred&& pred)
    {
        for (int i = 0; i < 200 && !pred(); ++i) {
            IdleNotifier* n = IdleNotifier::get();
            n->notifyIdle(false);
            n->notifyTimers(false);
            n->notifySocketActivity(10, true, false);
        }
        return pred();
    }
    kvt_test::TempDirEnv env;
};

// What the router received, names only, with "SENT" lines as "->name".
Strings traffic(const kvt_test::TestRouterProcess& router)
{
    Strings out;
    for (const std::string& line : router.lines()) {
        if (line.rfind("SENT ", 0) == 0) {
            out.push_back("->" + line.substr(5));
        } else if (line != "ACCEPTED" && line != "CLOSED" && line != "PEER CLOSED") {
            out.push_back(line.substr(0, line.find(' ')));
        }
    }
    return out;
}

std::string lineOf(const kvt_test::TestRouterProcess& router, const std::string& name, int nth = 0)
{
    for (const std::string& line : router.lines())
        if (line.rfind(name + " ", 0) == 0 && nth-- == 0) return line;
    return "";
}

TEST_F(RouterProxy, WithoutRouterOptionsOrFactoriesNothingTouchesTheNetworkAndASecondCreateDoesNothing)
{
    Argv a({"prog", "-sr_zone", "Z"});
    EXPECT_TRUE(ServiceRouter_Proxy::createGlobal(false, &a.argc, a.ptrs.data(), nullptr, false, nullptr,
                                                  false, true));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getGlobal();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(a.argc, 1);
    EXPECT_STREQ(proxy->getZone(), "Z");
    EXPECT_EQ(proxy->getTransport(), nullptr);
    EXPECT_TRUE(proxy->isConnected());
    Argv again({"prog", "-sr_zone", "Y"});
    EXPECT_TRUE(ServiceRouter_Proxy::createGlobal(false, &again.argc, again.ptrs.data(), nullptr, false,
                                                  nullptr, false, true));
    EXPECT_EQ(again.argc, 3);
    EXPECT_STREQ(proxy->getZone(), "Z");
}

TEST_F(RouterProxy, NegotiationSendsHeldEnvironmentThenServicesThenPersistence)
{
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(), {"--plugin-id", "0x10007"});
    ASSERT_NE(router.port(), 0);
    NamedFactory registered("Reg", true);
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getOrCreateGlobal();
    NamedFactory pending("Pend", false);
    EXPECT_TRUE(proxy->registerServiceFactory(&pending, nullptr));
    proxy->setEnvironmentVariable("ZED", "2");
    proxy->setEnvironmentVariable("ALPHA", "1");
    proxy->setEnvironmentVariable("ZED", "3");
    Argv a({"prog", "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(ServiceRouter_Proxy::createGlobal(false, &a.argc, a.ptrs.data(), nullptr, false, nullptr,
                                                  false, true));
    EXPECT_EQ(proxy->getPluginId(), 0x10007);
    EXPECT_EQ(proxy->getLocalRN(), 2u);
    EXPECT_EQ(proxy->getRemoteRN(), 1u);
    EXPECT_TRUE(turnUntil([&] { return proxy->getFactoriesByRN().size() == 2; }));
    EXPECT_EQ(proxy->getFactoriesByRN().at(100), &registered);
    EXPECT_EQ(proxy->getFactoriesByRN().at(101), &pending);
    EXPECT_TRUE(proxy->getPendingFactories().empty());
    // A factory registered afterwards is announced on its own.
    NamedFactory late("Late", false);
    EXPECT_TRUE(proxy->registerServiceFactory(&late, nullptr));
    EXPECT_TRUE(turnUntil([&] { return proxy->getFactoriesByRN().size() == 3; }));
    EXPECT_EQ(proxy->getFactoriesByRN().at(102), &late);
    ServiceRouter_Proxy::destroyGlobal(false);
    router.finish();
    // The router's answers to the service lists may come before or after
    // the next message; the plug-in id comes before anything else is sent.
    Strings seen = traffic(router);
    seen.erase(std::remove(seen.begin(), seen.end(), "->RNBlockReservedEvent"), seen.end());
    EXPECT_EQ(seen, Strings({"CTL_MID_NEGOTIATE", "->PluginId", "SetEnvironmentVariable",
                             "SetEnvironmentVariable", "RegisterServiceList", "PersistentService",
                             "RegisterServiceList", "RequestServiceRouterDisconnect"}));
    EXPECT_EQ(lineOf(router, "SetEnvironmentVariable", 0),
              "SetEnvironmentVariable [src=2 dst=1 flags=0x2] variable:\"ALPHA\" value:\"1\"");
    EXPECT_EQ(lineOf(router, "SetEnvironmentVariable", 1),
              "SetEnvironmentVariable [src=2 dst=1 flags=0x2] variable:\"ZED\" value:\"3\"");
    EXPECT_EQ(lineOf(router, "RegisterServiceList", 0),
              "RegisterServiceList [src=2 dst=1 flags=0x2] name_list:{count:0x2 #:0x2 *:\"Reg\" *:\"Pend\"}");
    EXPECT_EQ(lineOf(router, "RegisterServiceList", 1),
              "RegisterServiceList [src=2 dst=1 flags=0x2] name_list:{count:0x1 #:0x1 *:\"Late\"}");
}

TEST_F(RouterProxy, AnAllOnesPluginIdFailsStartUpAtOnce)
{
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(), {"--plugin-id", "0xFFFFFFFF"});
    ASSERT_NE(router.port(), 0);
    Argv a({"prog", "-connect_servicerouter", std::to_string(router.port())});
    kvt_test::MessageCapture messages;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServiceRouter_Proxy::createGlobal(false, &a.argc, a.ptrs.data(), nullptr, false, nullptr,
                                                   false, true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(messages.texts(),
              Strings({"Unable to initialize service router. The router gave the plug-in id "
                       "all ones, which names no plug-in.\n"}));
}

TEST_F(RouterProxy, ASilentRouterEndsTheNegotiationWithTheRetryPolicy)
{
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(), {"--silent"});
    ASSERT_NE(router.port(), 0);
    Argv a({"prog", "-connect_servicerouter", std::to_string(router.port())});
    kvt_test::MessageCapture messages;
    TimeoutSTPRetryHandler retry(nullptr, 300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServiceRouter_Proxy::createGlobal(false, &a.argc, a.ptrs.data(), nullptr, false, &retry,
                                                   false, true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(
        messages.texts(),
        Strings({"Negotiation with ServiceRouter failed during initialization: awaitNegotiate: timed out "
                 "waiting for reply.\n",
                 "Unable to initialize service router.\n"}));
}

TEST_F(RouterProxy, ZoneFileNamingADeadPortLeadsToTheRefusedLaunch)
{
    // A port nobody listens on: a router that has ended.
    int port = 0;
    {
        kvt_test::TestRouterProcess gone(KVT_TEST_ROUTER_PATH, env.path(), {"--watchdog", "1"});
        port = gone.port();
        gone.finish(5000);
    }
    kvt_test::writeFile(std::string(getenv("TMP")) + "/svc_Z",
                        "Port = " + std::to_string(port) + "\nPid = " + std::to_string(gen_getpid()) + "\n");
    Argv a({"prog", "-sr_zone", "Z"});
    kvt_test::MessageCapture messages;
    EXPECT_FALSE(ServiceRouter_Proxy::createGlobal(false, &a.argc, a.ptrs.data(), nullptr, false, nullptr,
                                                   true, true));
    const Strings texts = messages.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "A non-IDE application attempts to launch svc_router");
    EXPECT_EQ(texts.back(), "Unable to connect to a running or launch a new servicerouter.\n");
    EXPECT_FALSE(kvt_test::pathExists(std::string(getenv("TMP")) + "/svc_Z.lock"));
}

}  // namespace

namespace {

TEST_F(RouterProxy, AfterStartLoggingEachRecordGoesToTheRouter)
{
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                       {"--start-logging-after", "PersistentService"});
    ASSERT_NE(router.port(), 0);
    const std::string file = env.file("traffic.log");
    Argv a({"prog", "-connect_servicerouter", std::to_string(router.port()), "-sr_log", file});
    ASSERT_TRUE(ServiceRouter_Proxy::createGlobal(false, &a.argc, a.ptrs.data(), nullptr, false, nullptr,
                                                  false, true));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getGlobal();
    EXPECT_TRUE(turnUntil([&] { return dynamic_cast<ForwardingSTPLog*>(proxy->getLog()) != nullptr; }));
    proxy->setEnvironmentVariable("X", "1");
    ServiceRouter_Proxy::destroyGlobal(false);
    router.finish();
    // The file log kept the records up to StartLogging.
    EXPECT_NE(kvt_test::readFile(file).find("RECV: PluginId: plugin_id:0x5"), std::string::npos);
    Strings forwarded;
    for (const std::string& line : router.lines())
        if (line.rfind("LogMessageEvent ", 0) == 0) forwarded.push_back(line);
    ASSERT_GE(forwarded.size(), 2u);
    const std::regex prefix(
        "LogMessageEvent \\[src=2 dst=1 flags=0x2\\] message:\"[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}: "
        ".*\\([0-9]+\\): "
        "ServiceRouter\\(2,1\\): ");
    EXPECT_TRUE(std::regex_search(forwarded[0], prefix)) << forwarded[0];
    EXPECT_NE(forwarded[0].find("SEND: SetEnvironmentVariable: variable:\"X\", value:\"1\"\\n\""),
              std::string::npos)
        << forwarded[0];
    EXPECT_NE(forwarded[1].find("SEND: RequestServiceRouterDisconnect: \\n\""), std::string::npos)
        << forwarded[1];
}

// Each StartLogging replaces the proxy's log: the old one (and its record
// buffer) is destroyed, so that a router repeating it costs nothing.
TEST_F(RouterProxy, RepeatedStartLoggingKeepsOneLog)
{
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                       {"--start-logging-after", "PersistentService"});
    ASSERT_NE(router.port(), 0);
    Argv a({"prog", "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(ServiceRouter_Proxy::createGlobal(false, &a.argc, a.ptrs.data(), nullptr, false, nullptr,
                                                  false, true));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getGlobal();
    ASSERT_TRUE(turnUntil([&] { return dynamic_cast<ForwardingSTPLog*>(proxy->getLog()) != nullptr; }));
    // The router's message, as its handler takes it; a log that stayed
    // behind would hold at least its 16 KiB record buffer.
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 1000; ++i) proxy->StartLogging(true);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after > before ? after - before : 0, size_t{64 * 1024});
    EXPECT_NE(dynamic_cast<ForwardingSTPLog*>(proxy->getLog()), nullptr);
    ServiceRouter_Proxy::destroyGlobal(false);
    router.finish();
}

// The answer to another plug-in's question for a name goes into the router
// link's queue like every other message there: a router that asks and then
// reads no more holds up nothing. (Sent with a wait for its bytes to go
// out, it would turn the loop's wait on the full socket until the send's
// time-out, serving nothing else meanwhile.)
int pollsSeen = 0;
int countingPoll(struct pollfd*, nfds_t, int)
{
    ++pollsSeen;
    return 0;
}

TEST_F(RouterProxy, TheAnswerToAValueRequestIsQueuedNotWaitedFor)
{
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                       {"--stop-reading-after", "PersistentService"});
    ASSERT_NE(router.port(), 0);
    Argv a({"prog", "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(ServiceRouter_Proxy::createGlobal(false, &a.argc, a.ptrs.data(), nullptr, false, nullptr,
                                                  false, true));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getGlobal();
    STPTransport* link = proxy->getTransport();
    ASSERT_NE(link, nullptr);
    // More output than the sockets between the two hold, never read.
    STPMessage* filler = link->newMessage(2, 1, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY);
    const std::vector<uint8_t> body(size_t{12} << 20, 0);
    filler->putArray(body.data(), static_cast<int32_t>(body.size()), 1);
    ASSERT_TRUE(link->enqueueMessage(filler).isOk());
    delete filler;
    ASSERT_TRUE(link->hasPendingOutput());
    const int64_t queued = link->queuedFor(2, 1);

    pollsSeen = 0;
    auto* const saved = ut_idle_poll_hook;
    ut_idle_poll_hook = countingPoll;
    proxy->ForwardedRequestValueOfNameOnPlugin(9, static_cast<uint32_t>(proxy->getPluginId()), "name");
    ut_idle_poll_hook = saved;
    EXPECT_EQ(pollsSeen, 0);
    EXPECT_GT(link->queuedFor(2, 1), queued);
    EXPECT_TRUE(link->isConnected());
    // The router goes first, so that the proxy's farewell fails at once.
    (void)router.finish(0);
}

// A proxy whose start-up on a link failed (the router's negotiation never
// came) while a request of the router waits for a later transaction, and
// whose link then ended: its owner's release destroys it and gives the link
// back, start-up after start-up in one process. The request can never come
// any more; before, it kept the proxy, its 16 KiB log and the link alive
// for the rest of the process.
class CountedProxy : public ServiceRouter_Proxy {
public:
    static inline int destroyed = 0;

protected:
    ~CountedProxy() override { ++destroyed; }
};

class NoRetry : public RetryHandler {
public:
    bool retryOp() override { return false; }
    void wait() override {}
};

// Little-endian u32 words, the router's packet written by hand.
std::vector<uint8_t> le32(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

TEST_F(RouterProxy, AFailedStartUpWithARequestHeldGoesWithItsRelease)
{
    const size_t linksBefore = STPTransport::liveTransports().size();
    const int destroyedBefore = CountedProxy::destroyed;
    kvt_test::MessageCapture messages;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // The router's end of the link: a control message of id 9 (taken
        // only inside its own transaction) from RN 1 to RN 2, handed over
        // once start-up has given up. Header words: lengths, RNs, sequence,
        // replyTo, kind, id, flags, transaction, depth; then a zero word.
        std::vector<uint8_t> packet = le32({44, 4, 1, 2, 1, 0, STP_KIND_CONTROL, 9, 0, 0x00070001, 1, 0});
        int32_t start = 0, length = 0, capacity = static_cast<int32_t>(packet.size());
        uint8_t* buffer = packet.data();
        auto* link = new STPTransport(kSTPQueueSize);
        ASSERT_TRUE(attachInProcessPeer(link, false, &start, &length, &capacity, &buffer, nullptr, 0));
        auto* proxy = new CountedProxy;
        NoRetry giveUp;
        EXPECT_FALSE(proxy->startupOnTransport(false, link, &giveUp));
        {
            // Inside another call of this process: the request is held.
            STPMessageDepthGuard inside(true);
            length = capacity;
            link->handleRead(nullptr);
        }
        ASSERT_EQ(proxy->getDelayedCount(), 1);
        link->close(nullptr);  // the router's link ends
        proxy->release();
        EXPECT_EQ(CountedProxy::destroyed, destroyedBefore + round);
        link->release();
        EXPECT_EQ(STPTransport::liveTransports().size(), linksBefore);
    }
}

}  // namespace
