// Process-level tests of the built program.
#include <gtest/gtest.h>

#include "support/test_support.h"

TEST(ProgramStart, RunsAndEndsCleanly)
{
    kvt_test::TempDirEnv env;
    kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}
