// CoreSightTimestampState: converts timestamps of the trace into
// picoseconds and says which timestamps a decode uses (none, the target's
// CoreSight global timestamps, or the probe's own). It keeps the conversion
// ratio, a mask for cores that interpolate fewer timestamp bits than the
// others, and an overflow latch that switches conversion off for the rest
// of a trace.
#pragma once

#include <cstdint>

class TraceConfigItems;
struct TracePluginInfo;

// a * b / c through a 128-bit product. When the product's high 64 bits reach
// c the quotient does not fit: *overflow is set and the low 64 bits of the
// product are returned.
uint64_t coresight_mul_div(uint64_t a, uint64_t b, uint64_t c, bool* overflow);
// a * factor in double precision; *overflow is set when the product cannot
// fit in 64 bits.
uint64_t coresight_mul_float(uint64_t a, double factor, bool* overflow);

// Where a conversion reports what it meets: a timestamp error for the
// decoded output (an overflow that switches conversion off, a CoreSight
// frequency that was never set), each once per chunk.
class CoreSightTimestampErrors {
public:
    virtual void timestampError(const char* text) = 0;

protected:
    ~CoreSightTimestampErrors() = default;
};

class CoreSightTimestampState {
public:
    // Converted values above this switch conversion off.
    static constexpr uint64_t kLimit = 0xFFFFFF0000000000ULL;

    // Start of a decode (first chunk): the once-per-start messages may be
    // given again; restart (a trace that starts again at time 0) also ends
    // the overflow latch.
    void begin_chunk(bool restart);
    // Raw timestamp to picoseconds; after an overflow the last good value.
    // errors may be null (nothing is reported then).
    uint64_t convert(uint64_t raw, CoreSightTimestampErrors* errors);
    // Reads the timestamp options of the plug-in's core (mode, ratio, mask).
    void setup(TracePluginInfo* info, const TraceConfigItems* items, int32_t core);

    uint64_t convert_local_to_global(uint64_t raw) const;
    uint64_t convert_period(uint64_t raw) const;
    uint64_t apply_mask(uint64_t raw) const { return mask ? raw & mask : raw; }
    bool timestamps_in_use() const { return in_use; }

    // The timestamps a decode uses.
    static constexpr uint32_t kModeNone = 0;
    static constexpr uint32_t kModeCoreSight = 1;  // the target's CoreSight global timestamps
    static constexpr uint32_t kModeProbe = 2;      // the probe's own

    uint32_t mode = kModeNone;
    uint64_t mult = 1;
    uint64_t div = 1;
    uint64_t local_mult = 1;
    uint64_t local_div = 1;
    uint64_t local_to_global_mult = 1;
    uint64_t local_to_global_div = 1;
    bool freq_not_set = true;
    uint64_t period_num = 0;
    uint64_t period_den = 0;
    bool local_freq_not_set = true;
    double factor = 1.0;
    uint8_t width = 48;
    uint8_t interp_bits = 0;
    uint64_t mask = 0;
    bool in_use = false;
    bool disabled = false;
    bool overflow_reported = false;
    bool freq_not_set_reported = false;
    uint64_t last = 0;
};
