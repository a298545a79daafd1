/*
 * Follows an overlap merge against the expected markers and carries what is known of markers from
 * chunk to chunk. start takes over the marker array, meet moves a cursor through it as the
 * decode's markers arrive, and end frees it. firstChunk and chunkEnded keep the last marker and
 * the packet counts that meet uses when the output buffer holds no earlier marker.
 */
#include "dbserv/trace/trace_plugins/core/trace_overlap_merge.h"

#include "shared/gen_alloc.h"

TraceOverlapMerge::~TraceOverlapMerge()
{
    gen_free_and_null(&markers_);
}

void TraceOverlapMerge::start(TS_Marker* markers, uint32_t count)
{
    gen_free_hook(markers_);  // the previous array is not leaked
    active_ = true;
    count_ = count;
    markers_ = markers;
    cursor_ = 0;
}

void TraceOverlapMerge::end()
{
    gen_free_and_null(&markers_);
    count_ = 0;
    cursor_ = 0;
    active_ = false;
}

TraceOverlapMerge::Meeting TraceOverlapMerge::meet(const TS_Marker& m, const TS_Marker* in_buffer)
{
    Meeting r;
    // Past the last expected marker, or on another timestamp, nothing is expected and the cursor
    // stays put.
    if (cursor_ >= count_) return r;
    const TS_Marker& cur = markers_[cursor_];
    if (cur.timestamp != m.timestamp) return r;
    r.expected = true;
    r.last = cursor_ + 1 == count_;
    r.expected_start = cur.start_pnum;
    // The first expected marker has no predecessor to count from, so it can be expected but never
    // matched.
    if (cursor_ > 0) {
        const TS_Marker& prev = markers_[cursor_ - 1];
        const uint64_t expected = cur.start_pnum - prev.start_pnum;
        bool known = false;
        uint64_t produced = 0;
        if (in_buffer) {
            produced = m.start_pnum - in_buffer->start_pnum;
            known = true;
        } else if (markers_seen_ && last_marker_.timestamp == prev.timestamp) {
            // Packets after the earlier chunks' last marker, plus those of chunks without markers,
            // plus m's number in this buffer; for example 40 + 60 + 30 = 130.
            produced =
                static_cast<uint64_t>(packets_after_last_marker_) + packets_without_marker_ + m.start_pnum;
            known = true;
        }
        // A count of 100 packets or fewer matches only at the last marker.
        r.matched = known && expected == produced && (expected > 100 || r.last);
    }
    ++cursor_;
    return r;
}

void TraceOverlapMerge::firstChunk()
{
    markers_seen_ = false;
    packets_without_marker_ = 0;
}

void TraceOverlapMerge::chunkEnded(const TS_Marker* last, uint64_t kept)
{
    if (last) {
        markers_seen_ = true;
        last_marker_ = *last;
        // A decoder that kept fewer packets than the marker's position has
        // none after it.
        const uint64_t after = kept > last_marker_.start_pnum ? kept - last_marker_.start_pnum : 0;
        packets_after_last_marker_ = static_cast<uint32_t>(after);
    } else {
        packets_without_marker_ += static_cast<uint32_t>(kept);
    }
}
