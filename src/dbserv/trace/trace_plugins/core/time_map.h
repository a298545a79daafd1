// TimeMap: an ordered set of disjoint half-open intervals [start, end) of
// u64 values. Merging joins overlapping and touching intervals, so after
// every merge no two intervals overlap or touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

class TimeMap {
public:
    // Adds [start, end); nothing happens when start >= end. With the check
    // flag set the result is verified ("merge didn't validate!" when not).
    void merge(uint64_t start, uint64_t end);
    // Whether x lies in an interval.
    bool contains(uint64_t x) const;
    // Whether some interval shares a value with [start, end).
    bool overlaps(uint64_t start, uint64_t end) const;
    // Whether one interval holds all of [start, end].
    bool covers(uint64_t start, uint64_t end) const;
    // Whether every interval has start < end ("Time map values reversed!")
    // and starts after the end of the one before ("Map not properly
    // merged!"); the warning names the first fault found.
    [[nodiscard]] bool validate() const;

    void clear() { intervals_.clear(); }
    bool empty() const { return intervals_.empty(); }
    size_t size() const { return intervals_.size(); }
    // Intervals by start: start -> end.
    const std::map<uint64_t, uint64_t>& intervals() const { return intervals_; }

    bool check = false;

private:
    // The interval with the largest start <= x, or end().
    std::map<uint64_t, uint64_t>::const_iterator atOrBefore(uint64_t x) const;

    std::map<uint64_t, uint64_t> intervals_;
};
