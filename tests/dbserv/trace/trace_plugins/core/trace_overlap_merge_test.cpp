#include "dbserv/trace/trace_plugins/core/trace_overlap_merge.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "shared/gen_alloc.h"

namespace {

TS_Marker marker(uint64_t timestamp, uint64_t start_pnum)
{
    TS_Marker m;
    m.timestamp = timestamp;
    m.start_pnum = start_pnum;
    return m;
}

void start(TraceOverlapMerge& o, const std::vector<std::pair<uint64_t, uint64_t>>& marks)
{
    auto* markers = static_cast<TS_Marker*>(gen_alloc_hook(marks.size(), sizeof(TS_Marker)));
    for (size_t i = 0; i < marks.size(); ++i) markers[i] = marker(marks[i].first, marks[i].second);
    o.start(markers, static_cast<uint32_t>(marks.size()));
}

}  // namespace

TEST(TraceOverlapMerge, CountsSinceTheMarkerBeforeDecideTheMatch)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        uint64_t second_at;  // packet number of the decode's second marker (the first at 0)
        bool matched;
    };
    const Case cases[] = {
        {"agree above 100", {{10, 0}, {20, 150}, {30, 300}}, 150, true},
        {"agree at 100 or fewer, not the last", {{10, 0}, {20, 50}, {30, 100}}, 50, false},
        {"agree at 100 or fewer, the last", {{10, 0}, {20, 50}}, 50, true},
        {"differ", {{10, 0}, {20, 150}}, 149, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceOverlapMerge o;
        start(o, c.expected);
        EXPECT_TRUE(o.active());
        const TS_Marker first = marker(10, 0);
        const TraceOverlapMerge::Meeting a = o.meet(first, nullptr);
        EXPECT_TRUE(a.expected);
        EXPECT_FALSE(a.matched);  // nothing before the first to count from
        const TraceOverlapMerge::Meeting b = o.meet(marker(20, c.second_at), &first);
        EXPECT_TRUE(b.expected);
        EXPECT_EQ(b.matched, c.matched);
        EXPECT_EQ(b.last, c.expected.size() == 2);
        EXPECT_EQ(b.expected_start, c.expected[1].second);
        EXPECT_EQ(o.cursor(), 2u);
    }
}

TEST(TraceOverlapMerge, AnotherTimestampOrTheEndLeavesTheCursor)
{
    TraceOverlapMerge o;
    start(o, {{10, 0}});
    EXPECT_FALSE(o.meet(marker(11, 0), nullptr).expected);
    EXPECT_EQ(o.cursor(), 0u);
    EXPECT_TRUE(o.meet(marker(10, 0), nullptr).last);
    EXPECT_FALSE(o.meet(marker(10, 0), nullptr).expected);  // past the last one
    o.passMarker();
    EXPECT_EQ(o.cursor(), 1u);  // never past the end
    o.end();
    EXPECT_FALSE(o.active());
    EXPECT_EQ(o.markerCount(), 0u);
}

TEST(TraceOverlapMerge, CountsCarriedFromEarlierChunks)
{
    TraceOverlapMerge o;
    start(o, {{10, 0}, {20, 150}});
    const TS_Marker earlier = marker(10, 20);
    o.chunkEnded(&earlier, 120);  // 100 packets after the marker
    o.chunkEnded(nullptr, 30);    // a chunk without a marker
    EXPECT_TRUE(o.markersSeen());
    EXPECT_EQ(o.packetsAfterLastMarker(), 100u);
    EXPECT_EQ(o.packetsWithoutMarker(), 30u);
    (void)o.meet(marker(10, 0), nullptr);  // met in the overlapped decode
    // 100 + 30 + 20 in this chunk before the second marker: 150.
    EXPECT_TRUE(o.meet(marker(20, 20), nullptr).matched);

    // A first chunk knows nothing of earlier markers.
    TraceOverlapMerge fresh;
    start(fresh, {{10, 0}, {20, 150}});
    fresh.chunkEnded(&earlier, 120);
    fresh.chunkEnded(nullptr, 30);
    fresh.firstChunk();
    EXPECT_FALSE(fresh.markersSeen());
    EXPECT_EQ(fresh.packetsWithoutMarker(), 0u);
    (void)fresh.meet(marker(10, 0), nullptr);
    EXPECT_FALSE(fresh.meet(marker(20, 20), nullptr).matched);

    // A chunk that kept fewer packets than its marker's position has none
    // after it.
    TraceOverlapMerge cut;
    const TS_Marker late = marker(10, 50);
    cut.chunkEnded(&late, 40);
    EXPECT_EQ(cut.packetsAfterLastMarker(), 0u);
}
