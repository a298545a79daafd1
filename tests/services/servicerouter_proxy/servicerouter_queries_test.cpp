// The plug-in queries of the router proxy against the test router in its
// own process: the synchronous calls with their replies, the waits and
// reports built on the connected-plug-in list, the one-way requests as the
// router receives them, and the diagnosis of a router that outlives its
// proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy_router_fixture.h"
#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_alloc.h"
#include "support/test_router_process.h"
#include "support/test_support.h"

namespace {

using Strings = std::vector<std::string>;

// Tests call the fixture's start with router options and read the router through the fixture's
// router member; finish adds the teardown and a filter on the router's record.
class PluginQueries : public kvt_test::ProxyAgainstTestRouter {
protected:
    // The router's record lines that begin with one of the names, once the
    // proxy is gone and the router has ended.
    Strings finish(const Strings& names)
    {
        // The proxy goes before the router is finished, so that whatever the proxy sends while
        // being destroyed is in the router's record by the time its lines are read.
        ServiceRouter_Proxy::destroyGlobal(false);
        router->finish();
        Strings out;
        for (const std::string& l : router->lines())
            for (const std::string& n : names)
                if (l.rfind(n + " ", 0) == 0 || l == n) out.push_back(l);
        return out;
    }
};

TEST_F(PluginQueries, SynchronousCallsReturnTheRoutersReplies)
{
    // Each plug-in row reads persistent, exec, pid, plug-in id, as the checks below show:
    // "1,svc_a,11,3" is persistent svc_a with pid 11 and id 3, and "-" gives a null exec name.
    ServiceRouter_Proxy* proxy = start({"--persistent-count", "2,7", "--env", "HOME_DIR=/h", "--plugin-info",
                                        "1,svc_a,11,3", "--plugin-info", "0,-,12,4"});
    ASSERT_NE(proxy, nullptr);
    TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 5000);
    int32_t total = -1;
    // The call returns the first number of "2,7" and writes the second into total; the next call
    // shows that total may be null.
    EXPECT_EQ(proxy->numPersistentServices(&retry, &total), 2);
    EXPECT_EQ(total, 7);
    EXPECT_EQ(proxy->numPersistentServices(&retry, nullptr), 2);

    ConnectedPluginInfoList list;
    // A null output list makes the call return false.
    EXPECT_FALSE(proxy->getConnectedPluginInfo(&retry, nullptr));
    ASSERT_TRUE(proxy->getConnectedPluginInfo(&retry, &list));
    ASSERT_EQ(list.count, 2u);
    EXPECT_TRUE(list.data[0]._persistent);
    EXPECT_STREQ(list.data[0]._exec, "svc_a");
    EXPECT_EQ(list.data[0]._pid, 11u);
    EXPECT_EQ(list.data[0]._pluginID, 3u);
    EXPECT_FALSE(list.data[1]._persistent);
    EXPECT_EQ(list.data[1]._exec, nullptr);
    EXPECT_EQ(list.data[1]._pluginID, 4u);
    ConnectedPluginInfoList_free(&list);

    EXPECT_EQ(kvt_test::take(proxy->getEnvironmentVariable("HOME_DIR")), std::optional<std::string>("/h"));
    EXPECT_EQ(kvt_test::take(proxy->getEnvironmentVariable("UNSET")), std::nullopt);

    // Each numPersistentServices call reaches the router and is answered, with or without total;
    // both variable lookups reach it too, the unset one included.
    EXPECT_EQ(finish({"NumPersistentServices", "GetEnvironmentVariable", "REPLIED NumPersistentServices"}),
              (Strings{"NumPersistentServices [src=2 dst=1 flags=0x1]", "REPLIED NumPersistentServices",
                       "NumPersistentServices [src=2 dst=1 flags=0x1]", "REPLIED NumPersistentServices",
                       "GetEnvironmentVariable [src=2 dst=1 flags=0x21] variable:\"HOME_DIR\"",
                       "GetEnvironmentVariable [src=2 dst=1 flags=0x21] variable:\"UNSET\""}));
}

TEST_F(PluginQueries, CallsWithoutARouterFail)
{
    // A router that ends the link right after start-up: every call fails.
    ServiceRouter_Proxy* proxy = start({"--close-after", "PersistentService"});
    ASSERT_NE(proxy, nullptr);
    TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 2000);
    // Services the link in steps of 20 ms, at most 100 times, until the proxy no longer counts as
    // connected or has no transport, so the calls below run after the router has closed.
    for (int i = 0; i < 100 && proxy->isConnected(); ++i) {
        STPTransport* t = proxy->getRouterTransport(nullptr);
        if (!t) break;
        t->serviceOnce(20, nullptr);
    }
    int32_t total = 99;
    // A failed count is -1, and total keeps the caller's value (99 stays 99).
    EXPECT_EQ(proxy->numPersistentServices(&retry, &total), -1);
    EXPECT_EQ(total, 99);
    ConnectedPluginInfoList list;
    EXPECT_FALSE(proxy->getConnectedPluginInfo(&retry, &list));
    // A failed lookup gives null rather than a string.
    EXPECT_EQ(proxy->getEnvironmentVariable("X"), nullptr);
    // With no list, nobody else is persistent.
    EXPECT_TRUE(proxy->waitForOtherPersistentPlugins(&retry, 1000));
    // Without a list there is nothing extra to report, so the report returns false.
    EXPECT_FALSE(proxy->reportExtraPersistentServices(&retry));
}

TEST_F(PluginQueries, PersistentPluginsAreWaitedForAndReported)
{
    // One scenario: the router's plug-in rows, the expected wait result, and the report's exact
    // text.
    struct Case {
        const char* label;
        Strings info;      // --plugin-info values
        bool waitResult;   // waitForOtherPersistentPlugins
        const char* text;  // what reportExtraPersistentServices writes (null: false)
    };
    // Worked case four: self (id 5) and other (id 6) are persistent, so 2 are alive where 1 is
    // expected; the report lists only other, since this process's own id is left out, and case
    // five shows "-" printed as Unnamed.
    const Case cases[] = {
        {"no plug-ins", {}, true, nullptr},
        {"one plug-in", {"1,a,1,5"}, true, nullptr},
        {"one of two persistent", {"1,a,1,5", "0,b,2,6"}, true, nullptr},
        {"two persistent, this one among them",
         {"1,self,1,5", "1,other,2,6", "0,c,3,7"},
         false,
         "ERROR: 2 persistent services still alive, only 1 expected. Still connected:\n"
         "\tother, PluginId: 6, persistent: 1\n"},
        {"three persistent, one unnamed",
         {"1,a,1,8", "1,-,2,9", "1,self,3,5"},
         false,
         "ERROR: 3 persistent services still alive, only 1 expected. Still connected:\n"
         "\ta, PluginId: 8, persistent: 1\n"
         "\tUnnamed, PluginId: 9, persistent: 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Strings options;  // this process gets plug-in id 5
        // Each row becomes the pair "--plugin-info", row.
        for (const std::string& i : c.info) options.insert(options.end(), {"--plugin-info", i});
        ServiceRouter_Proxy* proxy = start(options);
        ASSERT_NE(proxy, nullptr);
        TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 5000);
        // Alone, the wait ends with the first answer, long before a limit
        // that no round trip to the router reaches even on a loaded
        // machine; not alone, it takes its whole (short) limit.
        const int64_t limitMs = c.waitResult ? 60000 : 300;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(proxy->waitForOtherPersistentPlugins(&retry, static_cast<uint32_t>(limitMs)), c.waitResult);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                .count();
        // Success must come before its limit; failure must use up at least the whole limit.
        if (c.waitResult) {
            EXPECT_LT(ms, limitMs);
        } else {
            EXPECT_GE(ms, limitMs);
        }
        // Only what the report writes to stderr is compared.
        kvt_test::StderrCapture err;
        EXPECT_EQ(proxy->reportExtraPersistentServices(&retry), c.text != nullptr);
        EXPECT_EQ(err.finish(), c.text ? c.text : "");
        // Every case ends the proxy and its router, so the next start begins afresh.
        ServiceRouter_Proxy::destroyGlobal(false);
        router->finish();
    }
}

TEST_F(PluginQueries, OneWayRequestsReachTheRouter)
{
    // The router closes the link after ShutdownNow, the last of the three requests sent below, so
    // that finish can end.
    ServiceRouter_Proxy* proxy = start({"--close-after", "ShutdownNow"});
    ASSERT_NE(proxy, nullptr);
    // 0x100000000 is above 32 bits, and the record shows it arriving whole as history_buf_size.
    EXPECT_TRUE(proxy->dumpPluginLog(7, "why", true, "/t/f", "/t/h", 0x100000000ull));
    // Debugger and its options arrive null and the format list empty, as the record below shows.
    EXPECT_TRUE(proxy->debugPlugin("p", true));
    EXPECT_TRUE(proxy->shutdownRouter("bye"));
    router->finish();
    Strings seen;
    for (const std::string& l : router->lines())
        if (l.rfind("DumpPluginLog", 0) == 0 || l.rfind("DebugPlugin", 0) == 0 ||
            l.rfind("ShutdownNow", 0) == 0)
            seen.push_back(l);
    EXPECT_EQ(seen,
              (Strings{"DumpPluginLog [src=2 dst=1 flags=0x22] plugin_id:0x7 reason:\"why\" trace:0x1 "
                       "trace_filename:\"/t/f\" history_dir:\"/t/h\" history_buf_size:0x100000000",
                       "DebugPlugin [src=2 dst=1 flags=0x2] plugin_name:\"p\" do_debug:0x1 debugger:null "
                       "debugger_opts:null debug_format:{count:0x0 #:0x0}",
                       "ShutdownNow [src=2 dst=1 flags=0x2] shutdown_message:\"bye\""}));
    ServiceRouter_Proxy::destroyGlobal(false);
}

TEST_F(PluginQueries, RouterExitDiagnosisAsksTheRouterWhoIsStillConnected)
{
    // No global proxy, or not a router's name: nothing at all.
    {
        kvt_test::StderrCapture err;
        ServiceRouter_Proxy::routerExitDiagnosis(getpid(), "svc_router");
        EXPECT_EQ(err.finish(), "");
    }
    // The router that is still there answers on the location the first one
    // gives.
    kvt_test::TestRouterProcess alive(
        KVT_TEST_ROUTER_PATH, env.path(),
        {"--plugin-id", "8", "--plugin-info", "1,svc_a,11,3", "--plugin-info", "0,-,12,8"});
    ASSERT_NE(alive.port(), 0);
    ServiceRouter_Proxy* proxy = start({"--location-port", std::to_string(alive.port())});
    ASSERT_NE(proxy, nullptr);
    {
        kvt_test::StderrCapture err;
        // A program that isn't the router gives no output even when a proxy exists.
        ServiceRouter_Proxy::routerExitDiagnosis(getpid(), "/opt/bin/my_plugin");
        EXPECT_EQ(err.finish(), "");
    }
    {
        kvt_test::StderrCapture err;
        // The router's name with a pid that has ended prints only that its PID can't be found.
        ServiceRouter_Proxy::routerExitDiagnosis(kvt_test::deadPid(), "/opt/bin/svc_router");
        EXPECT_EQ(err.finish(), "svc_router apparently still exists, but we cannot find its PID.\n");
    }
    {
        kvt_test::StderrCapture err;
        // A live pid with the router's name makes the diagnosis ask alive for its list: the "-"
        // row prints an empty name, and the id shown is 8, which alive hands out with --plugin-id
        // 8.
        ServiceRouter_Proxy::routerExitDiagnosis(getpid(), "/opt/bin/svc_router");
        EXPECT_EQ(err.finish(),
                  "Plugins still connected to svc_router:\n"
                  "\tPlugin: svc_a (PID=11), Persistent: 1, Plugin ID: 3\n"
                  "\tPlugin:  (PID=12), Persistent: 0, Plugin ID: 8\n"
                  "I am plugin ID: 8\n");
    }
    alive.finish();
    // Alive's own record confirms the list was requested on its link.
    EXPECT_NE(alive.recordSoFar().find("GetConnectedPluginInfo"), std::string::npos);
    // The first proxy and router end before a second start against a location with no listener.
    ServiceRouter_Proxy::destroyGlobal(false);
    router->finish();

    // A location where nobody listens: both tries fail.
    const kvt_test::RefusingPort dead;
    ASSERT_NE(dead.port(), 0);
    proxy = start({"--location-port", std::to_string(dead.port())});
    ASSERT_NE(proxy, nullptr);
    kvt_test::StderrCapture err;
    ServiceRouter_Proxy::routerExitDiagnosis(getpid(), "svc_router");
    const std::string text = err.finish();
    EXPECT_NE(text.find("Unable to connect to sr_host 127.0.0.1, trying again with 127.0.0.1.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Unable to connect to svc_router which is apparently still alive.\n"),
              std::string::npos);
}

}  // namespace
