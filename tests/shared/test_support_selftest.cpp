// The shared test helpers behave as the other tests assume.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "shared/gen_string.h"
#include "support/test_support.h"

TEST(TestSupport, ChildCapturesOutputAndExitCode)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        fputs("out", stdout);
        fputs("err", stderr);
        return 3;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
}

TEST(TestSupport, TempDirEnvPointsHomeAndConfigIntoIt)
{
    std::string root;
    {
        kvt_test::TempDirEnv env;
        root = env.path();
        EXPECT_EQ(std::string(getenv("HOME")), env.file("home"));
        EXPECT_EQ(std::string(getenv("KVT_VAL_CFG_DIR")), env.file("cfg"));
        EXPECT_EQ(access(env.file("tmp").c_str(), W_OK), 0);
    }
    EXPECT_NE(access(root.c_str(), F_OK), 0);
}

TEST(TestSupport, StderrCaptureSeesDescriptorWrites)
{
    kvt_test::StderrCapture cap;
    ASSERT_EQ(write(2, "abc", 3), 3);
    fputs("def", stderr);
    EXPECT_EQ(cap.finish(), "abcdef");
}

TEST(TestSupport, EnvVarAndCwdGuardPutThePreviousStateBack)
{
    kvt_test::TempDirEnv env;
    const std::string name = "KVT_TEST_SUPPORT_PROBE";
    unsetenv(name.c_str());
    {
        kvt_test::EnvVar set(name.c_str(), "one");
        EXPECT_STREQ(getenv(name.c_str()), "one");
        {
            kvt_test::EnvVar removed(name.c_str(), nullptr);
            EXPECT_EQ(getenv(name.c_str()), nullptr);
        }
        EXPECT_STREQ(getenv(name.c_str()), "one");
    }
    EXPECT_EQ(getenv(name.c_str()), nullptr);

    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    const std::string before = buf;
    {
        kvt_test::CwdGuard cwd(env.path());
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        EXPECT_EQ(std::string(buf), env.path());
    }
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), before);
}

TEST(TestSupport, TakeReleasesHostLibraryStrings)
{
    EXPECT_EQ(kvt_test::take(nullptr), std::nullopt);
    EXPECT_EQ(kvt_test::takeString(nullptr), "<null>");
    EXPECT_EQ(kvt_test::take(gen_strdup("abc")), "abc");
    EXPECT_EQ(kvt_test::takeString(gen_strdup("")), "");
}

// The permission cases of several tests run only where the child of root can
// become user 65534, and skip where unprivilegedUnavailable() gives a reason.
// A reason given where the switch works would make those cases skip for
// nothing, so the switch is tried here on its own (a bare fork, not the
// helpers under test): as root, the reason is empty exactly when a child
// can set group and user 65534 and then runs with them; as another user
// there is nothing to give up and no reason.
TEST(TestSupport, UnprivilegedUnavailableAgreesWithATrialOfTheSwitch)
{
    const std::string reason = kvt_test::unprivilegedUnavailable();
    if (geteuid() != 0) {
        EXPECT_EQ(reason, "") << "not root: the cases run as this user";
        return;
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool switched = setgid(65534) == 0 && setuid(65534) == 0;
        _exit(switched && geteuid() == 65534 && getuid() == 65534 && getegid() == 65534 ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child that tries the switch did not end within 20 s";
    }
    const bool works = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_EQ(reason.empty(), works) << (works ? "the switch works, yet the reason given is: " + reason
                                               : "the switch fails here, yet no reason is given");
    if (works) {
        const kvt_test::ChildResult r =
            kvt_test::runInChild([] { return kvt_test::becomeUnprivileged() && geteuid() == 65534 ? 0 : 1; });
        EXPECT_TRUE(r.exited && r.exitCode == 0) << "becomeUnprivileged() did not switch";
    }
}

// A child that hangs fails its test within the limit, with a message that
// names it, and is ended (not left running) instead of holding the test up
// until ctest's time-out.
TEST(TestSupport, AChildThatHangsFailsTheTestWithinTheLimit)
{
    const kvt_test::ChildTimeLimitGuard limit(std::chrono::milliseconds(300));
    struct Case {
        const char* name;
        std::function<kvt_test::ChildResult()> run;
        const char* message;
    } cases[] = {
        {"runInChild",
         [] {
             return kvt_test::runInChild([] {
                 for (;;) pause();
                 return 0;
             });
         },
         "a child process run by runInChild (process "},
        {"runProgram", [] { return kvt_test::runProgram("/bin/sleep", {"60"}); },
         "the program /bin/sleep (process "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::ChildResult r;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NONFATAL_FAILURE(r = c.run(), c.message);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.signal, SIGKILL);
    }
    // Within the limit, a child's end is waited for as before.
    const kvt_test::ChildResult quick = kvt_test::runProgram("/bin/sh", {"-c", "sleep 0.1; exit 4"});
    EXPECT_TRUE(quick.exited);
    EXPECT_EQ(quick.exitCode, 4);
}

// A guard puts back the limit it found when it ends: a later child of the
// same process that runs longer than the ended guard's short limit is
// waited for, and one that hangs is ended at the limit in force before the
// guard (here an outer guard's), not at the ended guard's nor the default.
TEST(TestSupport, AChildTimeLimitGuardPutsThePreviousLimitBack)
{
    const kvt_test::ChildTimeLimitGuard outer(std::chrono::milliseconds(3000));
    {
        const kvt_test::ChildTimeLimitGuard inner(std::chrono::milliseconds(100));
    }
    const kvt_test::ChildResult longer = kvt_test::runProgram("/bin/sh", {"-c", "sleep 0.5; exit 4"});
    EXPECT_TRUE(longer.exited) << "ended by signal " << longer.signal;
    EXPECT_EQ(longer.exitCode, 4);
    kvt_test::ChildResult hung;
    EXPECT_NONFATAL_FAILURE(hung = kvt_test::runProgram("/bin/sleep", {"10"}), "did not end within 3000 ms");
    EXPECT_EQ(hung.signal, SIGKILL);
}
