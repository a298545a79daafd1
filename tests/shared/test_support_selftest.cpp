// The shared test helpers behave as the other tests assume.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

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
