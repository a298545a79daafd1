// Service mode with a WhiteBoard present, as processes: the test router hands
// the program a live WhiteBoard state service (its own text bodies) that
// answers the switch group's RegisterGroup and RequestChangesInGroup.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_router_process.h"
#include "support/test_support.h"
#include "system/trace_server_process.h"

namespace {

using Strings = std::vector<std::string>;
using kvt_test::hasLine;
using Clock = std::chrono::steady_clock;

kvt_test::ChildResult runService(const Strings& args)
{
    Strings full = {"-s", "KILL", "60", KVT_PROGRAM_PATH};
    full.insert(full.end(), args.begin(), args.end());
    return kvt_test::runProgram("/usr/bin/timeout", full);
}

// Position of the first line with the prefix (lines.size() when none).
size_t indexOf(const Strings& lines, const std::string& prefix)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
}

long secondsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// The WhiteBoard's part of start-up, in the router's record: the service
// connection asked for and negotiated, the group registered and its
// changes asked for and answered, all before the program announces its own
// service.
void expectSwitchGroupJoined(const Strings& lines, bool answered)
{
    const size_t request = indexOf(lines, "RequestServiceConnection");
    const size_t negotiate = indexOf(lines, "WB NEGOTIATE");
    const size_t registered = indexOf(lines, "WB RegisterGroup ");
    const size_t changes = indexOf(lines, "WB RequestChangesInGroup groupname:\"XSwitch\" ");
    const size_t sent = indexOf(lines, "WB SENT Changes");
    const size_t announced = indexOf(lines, "RegisterServiceList");
    EXPECT_LT(request, negotiate) << testing::PrintToString(lines);
    EXPECT_LT(negotiate, registered);
    EXPECT_NE(lines[std::min(registered, lines.size() - 1)].find("\"XSwitch\""), std::string::npos);
    EXPECT_LT(registered, changes);
    EXPECT_LT(changes, announced);
    EXPECT_LT(announced, lines.size());
    if (answered) {
        EXPECT_LT(sent, announced);
    } else {
        EXPECT_EQ(sent, lines.size());
    }
}

// The switch "UseVexlorForSignals" (on by default) decides, right after the
// switch group is joined, whether fatal signals are caught and reported. A
// value from the WhiteBoard is seen from outside through an abort: caught
// (a report on standard error, exit status 1) or not (death by the signal).
TEST(WhiteBoardSession, TheSwitchGroupsValuesFromTheWhiteBoardReachTheSwitchTable)
{
    struct Case {
        const char* label;
        Strings switches;  // --wb-switch options
        bool caught;
    };
    const Case cases[] = {
        {"Changes turns the switch off", {"--wb-switch", "UseVexlorForSignals=0"}, false},
        {"Changes holds it on", {"--wb-switch", "UseVexlorForSignals=1"}, true},
        {"empty Changes keeps the default", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv env;
        kvt_test::CwdGuard cwd(env.path());
        Strings options = {"--whiteboard"};
        options.insert(options.end(), c.switches.begin(), c.switches.end());
        kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(), options);
        ASSERT_NE(router.port(), 0);
        // The shell writes its id and becomes the program; no core file. A
        // program that never gets that far ends with the router (watchdog).
        const std::string pidFile = env.file("program.pid");
        std::atomic<bool> aborted{false};
        std::thread killer([&] {
            const auto start = Clock::now();
            while (secondsSince(start) < 30) {
                const std::string pid = kvt_test::readFile(pidFile);
                if (!pid.empty() && router.recordSoFar().find("RegisterServiceList") != std::string::npos) {
                    aborted = kill(atoi(pid.c_str()), SIGABRT) == 0;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        kvt_test::ChildResult r = kvt_test::runProgram(
            "/bin/sh", {"-c", "ulimit -c 0; echo $$ > \"$0\"; exec \"$@\"", pidFile, KVT_PROGRAM_PATH,
                        "-connect_servicerouter", std::to_string(router.port())});
        killer.join();
        router.finish();
        ASSERT_TRUE(aborted.load()) << r.err;
        if (c.caught) {
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("<troubleinfo"), std::string::npos) << r.err;
        } else {
            EXPECT_FALSE(r.exited);
            EXPECT_EQ(r.signal, SIGABRT);
            EXPECT_EQ(r.err.find("<troubleinfo"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("Unable to request changes"), std::string::npos) << r.err;
        expectSwitchGroupJoined(router.lines(), true);
    }
}

// With a WhiteBoard, the loop ends once the served connections are gone and
// only the WhiteBoard's is left: the program closes the link itself, long
// before the router's watchdog would have.
TEST(WhiteBoardSession, TheLoopEndsWhenOnlyTheWhiteBoardConnectionIsLeft)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                       {"--whiteboard", "--trace-port-file", env.file("trace.port")});
    ASSERT_NE(router.port(), 0);
    kvt_test::TraceServerProcess server(
        env.file("trace.record"),
        {"--connect-port-file", env.file("trace.port"), "--output-file", env.file("stm_output.bin"), "--data",
         std::string(KVT_TEST_SOURCE_DIR) + "/tests/golden/two_decodes_cookies/transcript/data.bin"});
    const auto start = Clock::now();
    kvt_test::ChildResult r = runService({"-connect_servicerouter", std::to_string(router.port())});
    const long seconds = secondsSince(start);
    const Strings traceLines = server.finish();
    router.finish();
    const Strings lines = router.lines();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(seconds, 20);
    EXPECT_TRUE(hasLine(traceLines, "SESSION DONE")) << testing::PrintToString(traceLines);
    expectSwitchGroupJoined(lines, true);
    // The served connection was dropped; the WhiteBoard's never was, and the
    // program ended the link (not the router's watchdog).
    const size_t dropped = indexOf(lines, "SENT ConnectionDroppedEvent");
    EXPECT_LT(dropped, indexOf(lines, "RequestServiceRouterDisconnect")) << testing::PrintToString(lines);
    EXPECT_FALSE(hasLine(lines, "DropServiceConnection"));
    EXPECT_TRUE(hasLine(lines, "PEER CLOSED"));
    EXPECT_EQ(router.exitCode(), 0);
}

// A router without a WhiteBoard answers the request for it with "not
// found": the switch group is joined locally only, nothing is sent for it,
// and its request for the group's values, which has no connection to go on,
// is said once at start-up (after the reply, before any connection is
// served); connections served and dropped afterwards draw no such warning.
TEST(WhiteBoardSession, WithoutAWhiteBoardTheSwitchGroupStaysLocalWithOneWarningAtStartUp)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    kvt_test::TestRouterProcess router(
        KVT_TEST_ROUTER_PATH, env.path(),
        {"--trace-port-file", env.file("a.port"), "--trace-port-file", env.file("b.port")});
    ASSERT_NE(router.port(), 0);
    const std::string data =
        std::string(KVT_TEST_SOURCE_DIR) + "/tests/golden/two_decodes_cookies/transcript/data.bin";
    kvt_test::TraceServerProcess a(
        env.file("a.record"),
        {"--connect-port-file", env.file("a.port"), "--output-file", env.file("a.bin"), "--data", data});
    kvt_test::TraceServerProcess b(env.file("b.record"),
                                   {"--connect-port-file", env.file("b.port"), "--rn", "501", "--output-file",
                                    env.file("b.bin"), "--data", data, "--rounds", "3"});
    kvt_test::ChildResult r =
        runService({"-connect_servicerouter", std::to_string(router.port()), "-sr_log", "-"});
    EXPECT_TRUE(hasLine(a.finish(), "SESSION DONE"));
    EXPECT_TRUE(hasLine(b.finish(), "SESSION DONE"));
    router.finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Strings lines = router.lines();
    EXPECT_NE(indexOf(lines, "SENT ConnectionReplyEvent"), lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ(kvt_test::linesWith(lines, "SENT ConnectionDroppedEvent").size(), 2u);
    for (const std::string& l : lines) {
        EXPECT_NE(l.rfind("WB ", 0), 0u) << l;
        EXPECT_NE(l.rfind("TO SERVICE", 0), 0u) << l;
        EXPECT_NE(l.rfind("PACKET kind=0xe", 0), 0u) << l;  // a WhiteBoard text body to any RN
    }
    const std::string warning =
        "traceplugin_stm: warning: Unable to request changes for group XSwitch.\n"
        "\tReason: Attempted send on NULL transport.\n";
    const size_t said = r.err.find(warning);
    ASSERT_NE(said, std::string::npos) << r.err;
    EXPECT_EQ(said, r.err.rfind(warning)) << r.err;
    EXPECT_LT(r.err.find("RECV: ConnectionReplyEvent: serviceName:\"WhiteBoard\""), said) << r.err;
    EXPECT_LT(said, r.err.find("RECV: ConnectionRequestedEvent")) << r.err;
}

// A WhiteBoard that never answers the changes request holds start-up only
// for the endpoint's retry policy (15 s), then the program goes on.
TEST(WhiteBoardSession, SilentWhiteBoardHoldsStartUpOnlyForTheRetryPolicy)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    kvt_test::TestRouterProcess router(
        KVT_TEST_ROUTER_PATH, env.path(),
        {"--whiteboard", "--wb-silent", "--close-after", "RegisterServiceList"});
    ASSERT_NE(router.port(), 0);
    const auto start = Clock::now();
    kvt_test::ChildResult r = runService({"-connect_servicerouter", std::to_string(router.port())});
    const long seconds = secondsSince(start);
    router.finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(seconds, 14);
    EXPECT_LT(seconds, 25);
    EXPECT_NE(r.err.find("Did not get changes in group.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Whiteboard timeout expired while waiting for group changes.\n"), std::string::npos)
        << r.err;
    expectSwitchGroupJoined(router.lines(), false);
}

}  // namespace
