// The shared test helpers behave as the other tests assume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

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
