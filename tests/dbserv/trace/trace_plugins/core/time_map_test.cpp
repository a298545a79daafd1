/*
 * Checks TimeMap as a sorted set of half-open [start, end) intervals. A table of merges must give
 * the expected joined list, and every table merge is also verified through check and validate. The
 * second test probes contains, overlaps and covers at the interval edges, and the third shows an
 * empty map is valid and answers no to everything.
 */
#include "dbserv/trace/trace_plugins/core/time_map.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/message_capture.h"

namespace {

using Intervals = std::vector<std::pair<uint64_t, uint64_t>>;

Intervals listOf(const TimeMap& m)
{
    // Copies the intervals into a vector of pairs so EXPECT_EQ can compare whole lists.
    return Intervals(m.intervals().begin(), m.intervals().end());
}

}  // namespace

TEST(TimeMap, MergeTable)
{
    struct Case {
        const char* name;
        Intervals merges;
        Intervals expected;
    };
    // For example, [15,55) meets [10,20), [30,40) and [50,60), so all of them become [10,60). The
    // last case shows intervals ending at ~0ULL join without spilling past the top.
    const Case cases[] = {
        {"touching intervals join", {{10, 20}, {20, 30}}, {{10, 30}}},
        {"empty and reversed change nothing", {{10, 20}, {5, 5}, {9, 3}}, {{10, 20}}},
        {"disjoint stay apart in order", {{40, 50}, {10, 20}}, {{10, 20}, {40, 50}}},
        {"overlap from the left", {{10, 20}, {5, 12}}, {{5, 20}}},
        {"swallows several", {{10, 20}, {30, 40}, {50, 60}, {15, 55}}, {{10, 60}}},
        {"inside an existing one", {{10, 100}, {20, 30}}, {{10, 100}}},
        {"bridges a gap exactly", {{10, 20}, {30, 40}, {20, 30}}, {{10, 40}}},
        {"ends at the top of the range",
         {{~0ULL - 10, ~0ULL}, {~0ULL - 20, ~0ULL - 10}},
         {{~0ULL - 20, ~0ULL}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeMap m;
        m.check = true;  // every merge is verified as well
        for (const auto& [s, e] : c.merges) m.merge(s, e);
        EXPECT_EQ(listOf(m), c.expected);
        EXPECT_TRUE(m.validate());
    }
}

TEST(TimeMap, QueriesAtTheEdges)
{
    TimeMap m;
    m.merge(10, 20);
    m.merge(20, 30);
    m.merge(50, 60);
    EXPECT_TRUE(m.contains(10));
    EXPECT_TRUE(m.contains(29));
    // End values are excluded: after joining to [10,30), 29 is inside and 30 is not.
    EXPECT_FALSE(m.contains(30));
    EXPECT_FALSE(m.contains(9));
    EXPECT_FALSE(m.contains(45));

    EXPECT_TRUE(m.overlaps(29, 31));
    EXPECT_FALSE(m.overlaps(30, 50));  // touches both neighbours, shares no value
    EXPECT_TRUE(m.overlaps(0, 11));
    EXPECT_TRUE(m.overlaps(35, 55));
    EXPECT_FALSE(m.overlaps(60, 70));

    EXPECT_TRUE(m.covers(10, 30));
    EXPECT_TRUE(m.covers(15, 25));
    EXPECT_FALSE(m.covers(15, 31));
    EXPECT_FALSE(m.covers(5, 15));
    EXPECT_FALSE(m.covers(30, 40));
}

TEST(TimeMap, EmptyMapIsValidAndAnswersNo)
{
    TimeMap m;
    EXPECT_TRUE(m.validate());
    EXPECT_FALSE(m.contains(0));
    EXPECT_FALSE(m.overlaps(0, ~0ULL));
    // Even the empty query [0,0) counts as not covered by an empty map.
    EXPECT_FALSE(m.covers(0, 0));
}
