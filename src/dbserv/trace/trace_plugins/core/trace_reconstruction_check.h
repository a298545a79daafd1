// The seeded self-check of gap reconstruction as a client sets it up: on
// or off, the seed of its pseudo-random gaps, the number of the gap being
// checked, and the device ranges whose addresses the processor model
// leaves to the program code.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/time_map.h"

class TraceReconstructionCheck {
public:
    // Switches the check on with the seed and the gap number 0, and merges
    // the device ranges [start i, end i) into the ones given before.
    void start(uint32_t seed, const uint64_t* range_starts, const uint64_t* range_ends, uint32_t range_count)
    {
        if (range_count != 0) {
            ranges_given_ = true;
            for (uint32_t i = 0; i < range_count; ++i) ranges_.merge(range_starts[i], range_ends[i]);
        }
        on_ = true;
        gap_ = 0;
        seed_ = seed;
    }
    bool on() const { return on_; }
    uint32_t seed() const { return seed_; }
    // The number of the gap being checked; nextGap moves to the next one.
    uint32_t gap() const { return gap_; }
    void nextGap() { ++gap_; }
    bool deviceRangesGiven() const { return ranges_given_; }
    bool inDeviceRange(uint64_t address) const { return ranges_given_ && ranges_.contains(address); }

private:
    bool on_ = false;
    uint32_t seed_ = 0;
    uint32_t gap_ = 0;
    bool ranges_given_ = false;
    TimeMap ranges_;
};
