/*
 * Checks that TraceProblemCounts keeps one count per problem kind, returns true from count() only
 * when that kind's count goes from zero to nonzero, lists the nonzero counts in describe(), and
 * starts over after clear().
 */
#include "dbserv/trace/trace_plugins/core/trace_problem_counts.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(TraceProblemCounts, CountsByKindAndSaysWhichIsTheFirst)
{
    TraceProblemCounts t;
    EXPECT_FALSE(t.any());
    EXPECT_EQ(t.describe(), "");
    EXPECT_FALSE(t.count(TraceProblem::DroppedMarker, 0));  // nothing counted, nothing first
    EXPECT_TRUE(t.count(TraceProblem::DroppedPacket));
    EXPECT_FALSE(t.count(TraceProblem::DroppedPacket, 4));
    EXPECT_TRUE(t.count(TraceProblem::DroppedMarker));
    // One from the call without a number, plus 4 from the second call.
    EXPECT_EQ(t.get(TraceProblem::DroppedPacket), 5u);
    EXPECT_EQ(t.get(TraceProblem::DroppedMarker), 1u);
    EXPECT_EQ(t.describe(), "dropped packets=5, dropped markers=1");

    t.clear();  // the next decode counts and warns afresh
    EXPECT_FALSE(t.any());
    EXPECT_TRUE(t.count(TraceProblem::DroppedMarker));
    EXPECT_EQ(t.describe(), "dropped markers=1");
}

TEST(TraceProblemCounts, ACountStopsAtItsLargestValue)
{
    TraceProblemCounts t;
    (void)t.count(TraceProblem::DroppedPacket, UINT32_MAX - 1);
    (void)t.count(TraceProblem::DroppedPacket, 5);
    // UINT32_MAX - 1 plus 5 would wrap, so the count is held at UINT32_MAX instead.
    EXPECT_EQ(t.get(TraceProblem::DroppedPacket), UINT32_MAX);
}
