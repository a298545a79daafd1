/*
 * Implements TimeMap over a std::map from interval start to end. merge keeps the intervals
 * disjoint and non-touching, and the queries use atOrBefore to find the one interval that could
 * hold a value.
 */
#include "dbserv/trace/trace_plugins/core/time_map.h"

#include "shared/gen_alloc.h"
#include "shared/genout.h"

std::map<uint64_t, uint64_t>::const_iterator TimeMap::atOrBefore(uint64_t x) const
{
    auto it = intervals_.upper_bound(x);
    if (it == intervals_.begin()) return intervals_.end();
    return --it;
}

void TimeMap::merge(uint64_t start, uint64_t end)
{
    if (start >= end) return;
    const uint64_t orig_start = start;
    const uint64_t orig_end = end;
    // lower_bound finds the first interval starting at or after start. The interval before it
    // joins when it reaches start, so [0,5) merged with [5,9) gives [0,9).
    auto it = intervals_.lower_bound(start);
    if (it != intervals_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) it = prev;  // touches or overlaps from the left
    }
    // Each interval starting at or before the new end is absorbed and erased, widening start and
    // end. The test first <= end also joins an interval that only touches on the right.
    while (it != intervals_.end() && it->first <= end) {
        if (it->first < start) start = it->first;
        if (it->second > end) end = it->second;
        it = intervals_.erase(it);
    }
    intervals_.emplace(start, end);
    if (check) {
        // The check uses the bounds as given, which the merged interval must both overlap and
        // cover.
        const bool ok = validate() && overlaps(orig_start, orig_end) && covers(orig_start, orig_end);
        GEN_ASSERT(ok, "merge didn't validate!");
    }
}

bool TimeMap::contains(uint64_t x) const
{
    auto it = atOrBefore(x);
    return it != intervals_.end() && it->second > x;
}

bool TimeMap::overlaps(uint64_t start, uint64_t end) const
{
    auto next = intervals_.upper_bound(start);
    // An interval starting inside (start, end) overlaps; otherwise only the interval at or before
    // start can reach into the range.
    if (next != intervals_.end() && next->first < end) return true;
    auto it = atOrBefore(start);
    return it != intervals_.end() && it->second > start;
}

bool TimeMap::covers(uint64_t start, uint64_t end) const
{
    auto it = atOrBefore(start);
    // Only the interval at or before start is tried, because an interval starting later cannot
    // hold start.
    return it != intervals_.end() && it->second >= end;
}

bool TimeMap::validate() const
{
    bool first = true;
    uint64_t prev_end = 0;
    for (const auto& [s, e] : intervals_) {
        if (s >= e) {
            gen_warning("Time map values reversed!");
            return false;
        }
        if (!first && s <= prev_end) {
            gen_warning("Map not properly merged!");
            return false;
        }
        first = false;
        prev_end = e;
    }
    return true;
}
