// Service mode start-up as a process, against the test router in a process
// of its own: what the program sends, how it ends, and its `-sr_log -`
// transcript against golden texts.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/test_router_process.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using Strings = std::vector<std::string>;

// Runs the program with a hard time limit, so that a hang fails the test
// instead of stalling the run.
kvt_test::ChildResult runService(const Strings& args)
{
    Strings full = {"-s", "KILL", "60", KVT_PROGRAM_PATH};
    full.insert(full.end(), args.begin(), args.end());
    return kvt_test::runProgram("/usr/bin/timeout", full);
}

// The names of the messages the router received from the program, in order.
Strings received(const kvt_test::TestRouterProcess& router)
{
    Strings out;
    for (const std::string& line : router.lines()) {
        if (line == "ACCEPTED" || line == "CLOSED" || line == "PEER CLOSED" || line.rfind("SENT ", 0) == 0)
            continue;
        out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
}

std::string lineOf(const kvt_test::TestRouterProcess& router, const std::string& name)
{
    for (const std::string& line : router.lines())
        if (line.rfind(name + " ", 0) == 0) return line;
    return "";
}

// Log records with their time of day replaced by "TIME".
std::string masked(const std::string& text)
{
    return std::regex_replace(text, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}: "), "$1TIME: ");
}

std::string golden(const std::string& name)
{
    return kvt_test::readFile(std::string(KVT_TEST_SOURCE_DIR) + "/tests/golden/service_log/" + name);
}

TEST(ServiceMode, ConnectsNegotiatesAnnouncesItselfAndEndsWhenTheRouterCloses)
{
    struct Case {
        const char* label;
        Strings args;  // after the port option
        Strings sent;
    };
    const Case cases[] = {
        {"explicit port",
         {},
         {"CTL_MID_NEGOTIATE", "PersistentService", "RequestServiceConnection", "RegisterServiceList"}},
        {"client start cookie",
         {"-sr_client_start_cookie", "7"},
         {"CTL_MID_NEGOTIATE", "StartPluginEvent", "SetWorkingDir", "PersistentService",
          "RequestServiceConnection", "RegisterServiceList"}},
        {"incompatible -sr_new",
         {"-sr_new"},
         {"CTL_MID_NEGOTIATE", "PersistentService", "RequestServiceConnection", "RegisterServiceList"}},
        {"debugger without plug-in",
         {"-sr_debugger", "dbg"},
         {"CTL_MID_NEGOTIATE", "DebugPlugin", "PersistentService", "RequestServiceConnection",
          "RegisterServiceList"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv env;
        kvt_test::CwdGuard cwd(env.path());
        kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                           {"--close-after", "RegisterServiceList"});
        ASSERT_NE(router.port(), 0);
        Strings args = {"-connect_servicerouter", std::to_string(router.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kvt_test::ChildResult r = runService(args);
        router.finish();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(received(router), c.sent);
        EXPECT_EQ(router.exitCode(), 0);
        const std::string persistent = lineOf(router, "PersistentService");
        EXPECT_EQ(persistent, "PersistentService [src=2 dst=1 flags=0x2] persistent:0x0");
        if (c.args.size() == 2 && c.args[0] == "-sr_client_start_cookie") {
            EXPECT_EQ(lineOf(router, "StartPluginEvent"),
                      "StartPluginEvent [src=2 dst=1 flags=0x2] cookie:0x7 success:0x1 error_message:\"\"");
            EXPECT_EQ(lineOf(router, "SetWorkingDir"),
                      "SetWorkingDir [src=2 dst=1 flags=0x2] working_dir:\"" + env.path() + "\"");
        }
        if (c.args.size() == 1) {
            EXPECT_NE(r.err.find("Incompatible options specified, defaulting to connecting to launching "
                                 "ServiceRouter.\n"),
                      std::string::npos);
        }
    }
}

TEST(ServiceMode, NoRouterMeansExitOneWithTheConnectErrorNamingWhatWasGiven)
{
    kvt_test::TempDirEnv env;
    // A port on which nobody listens, kept so for the whole test.
    const kvt_test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string p = std::to_string(refusing.port());
    const std::string fixed = "traceplugin_stm: error: Unable to connect to ServiceRouter who launched us. ";
    struct Case {
        Strings args;
        std::string line;  // after the fixed text
    };
    const Case cases[] = {
        {{"-connect_servicerouter", p},
         "Port " + p + " on 127.0.0.1: [ConnectToServer]: connection refused."},
        {{"-sr_connect_servicerouter_host", "h"},
         "No port was given (-connect_servicerouter PORT). The host given, h, is not used: the router is "
         "always "
         "reached on 127.0.0.1."},
        {{"-sr_connect_servicerouter_host", "h", "-sr_connect_servicerouter_port", p},
         "Port " + p +
             " on 127.0.0.1: [ConnectToServer]: connection refused. The host given, h, is not used: the "
             "router "
             "is always reached on 127.0.0.1."},
        {{"-connect_servicerouter", "junk"}, "The port given, junk, is not a port number (1 to 65535)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        kvt_test::ChildResult r = runService(c.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, fixed + c.line + "\n");
    }

    // A port past 65535 is refused, not cut to 16 bits: a router listening
    // on the port it would be cut to is never reached.
    kvt_test::TestRouterProcess live(KVT_TEST_ROUTER_PATH, env.path(),
                                     {"--close-after", "RegisterServiceList", "--watchdog", "5"});
    ASSERT_NE(live.port(), 0);
    const std::string wide = std::to_string(live.port() + 65536);
    kvt_test::ChildResult r = runService({"-connect_servicerouter", wide});
    live.finish(0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, fixed + "The port given, " + wide + ", is not a port number (1 to 65535).\n");
    EXPECT_TRUE(live.lines().empty()) << live.recordSoFar();
}

TEST(ServiceMode, RouterThatFailsStartUpEndsItWithTheReason)
{
    struct Case {
        const char* label;
        Strings routerOptions;
        Strings messages;  // standard error, after the program's name
    };
    const Case cases[] = {
        // A closed link is said to be closed, not a time-out.
        {"closes before negotiating",
         {"--close-on-negotiate"},
         {"warning: Negotiation with ServiceRouter failed during initialization: [handleRead]: peer has "
          "closed "
          "connection.",
          "warning: Unable to initialize service router."}},
        {"closes before the plug-in id",
         {"--no-plugin-id", "--close-after-negotiate"},
         {"warning: Unable to initialize service router. The router link ended before the plug-in id came: "
          "[handleRead]: peer has closed connection."}},
        {"plug-in id all ones",
         {"--plugin-id", "0xFFFFFFFF"},
         {"warning: Unable to initialize service router. The router gave the plug-in id all ones, which "
          "names no "
          "plug-in."}},
        // The router link's own retry limit, 15 s.
        {"never sends the plug-in id",
         {"--no-plugin-id"},
         {"warning: Unable to initialize service router. No plug-in id came from the router within 15 s."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv env;
        kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(), c.routerOptions);
        ASSERT_NE(router.port(), 0);
        const auto start = std::chrono::steady_clock::now();
        kvt_test::ChildResult r = runService({"-connect_servicerouter", std::to_string(router.port())});
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                .count();
        router.finish(1000);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_LT(seconds, 30);
        std::string expected;
        for (const std::string& m : c.messages) expected += "traceplugin_stm: " + m + "\n";
        EXPECT_EQ(r.err, expected);
    }
}

TEST(ServiceMode, ShutdownOrderEndsWithExitZero)
{
    kvt_test::TempDirEnv env;
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                       {"--shutdown-after", "RegisterServiceList"});
    ASSERT_NE(router.port(), 0);
    kvt_test::ChildResult r = runService({"-connect_servicerouter", std::to_string(router.port())});
    router.finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(received(router), Strings({"CTL_MID_NEGOTIATE", "PersistentService", "RequestServiceConnection",
                                         "RegisterServiceList"}));
}

TEST(ServiceMode, TrafficLogOnStandardErrorMatchesTheGoldenText)
{
    struct Case {
        Strings args;
        const char* golden;
    };
    const Case cases[] = {
        {{"-sr_log", "-"}, "connect.txt"},
        {{"-sr_log", "-", "-sr_client_start_cookie", "0x2a", "-sr_debug", "p", "-sr_debug_format", "a  b"},
         "connect_cookie_debug.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        kvt_test::TempDirEnv env;
        kvt_test::CwdGuard cwd(env.path());
        kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                           {"--close-after", "RegisterServiceList"});
        ASSERT_NE(router.port(), 0);
        Strings args = {"-connect_servicerouter", std::to_string(router.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kvt_test::ChildResult r = runService(args);
        router.finish();
        EXPECT_EQ(r.exitCode, 0);
        std::string text = masked(r.err);
        for (size_t at; (at = text.find(env.path())) != std::string::npos;)
            text.replace(at, env.path().size(), "CWD");
        EXPECT_EQ(text, golden(c.golden));
    }
}

}  // namespace

namespace {

// Runs the program (with a hard time limit) and reaps it itself: its exit
// code and its peak resident size in KiB, this run's alone.
long peakResidentKib(const Strings& args, int* exitCode)
{
    Strings full = {"/usr/bin/timeout", "-s", "KILL", "60", KVT_PROGRAM_PATH};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return usage.ru_maxrss;
}

}  // namespace

// A router that says StartLogging thousands of times: each new log replaces
// the one before it, which goes with its record buffer (16 KiB), so the
// program's size stays that of a run with two of them. (The router ends
// the program once its forwarded log has shown every StartLogging received.)
TEST(ServiceMode, RepeatedStartLoggingDoesNotGrowTheProgram)
{
    // In a sanitizer build every freed block waits in the address
    // sanitizer's quarantine (256 MiB) before it is handed out again, which
    // would count each replaced log as kept: the program runs without it.
    const char* given = getenv("ASAN_OPTIONS");
    const std::string options = std::string(given ? given : "") + (given ? ":" : "") + "quarantine_size_mb=0";
    const kvt_test::EnvVar noQuarantine("ASAN_OPTIONS", options.c_str());
    long peak[2] = {0, 0};
    const char* counts[2] = {"2", "3000"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(counts[i]);
        kvt_test::TempDirEnv env;
        kvt_test::TestRouterProcess router(
            KVT_TEST_ROUTER_PATH, env.path(),
            {"--start-logging-after", "PersistentService", "--start-logging-count", counts[i]});
        ASSERT_NE(router.port(), 0);
        int exitCode = -1;
        // Records reach the router only from a proxy that has a log.
        peak[i] = peakResidentKib(
            {"-connect_servicerouter", std::to_string(router.port()), "-sr_log", env.file("traffic.log")},
            &exitCode);
        EXPECT_EQ(exitCode, 0);
        router.finish();
        const Strings lines = router.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "SENT ShutdownNowEvent"), 1);
    }
    ASSERT_GT(peak[0], 0);
    // 3000 logs left behind would be some 48 MiB.
    EXPECT_LT(peak[1] - peak[0], 8 * 1024) << peak[0] << " KiB, then " << peak[1] << " KiB";
}
