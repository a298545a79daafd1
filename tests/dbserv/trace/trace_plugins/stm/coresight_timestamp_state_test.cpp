// CoreSightTimestampState: conversion with the constructed ratio, the
// overflow latch and its message, the 128-bit arithmetic, and the set-up
// from the timestamp options.
#include "dbserv/trace/trace_plugins/stm/coresight_timestamp_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/config/xswitch.h"

namespace {

// The errors a conversion reports, in order.
struct RecordedErrors final : CoreSightTimestampErrors {
    void timestampError(const char* text) override { texts.emplace_back(text); }
    std::vector<std::string> texts;
};

TEST(CoreSightTimestampState, ConstructedStateReturnsItsInputUpToTheLimit)
{
    CoreSightTimestampState s;
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{123456789}, uint64_t{1} << 40,
                       CoreSightTimestampState::kLimit}) {
        EXPECT_EQ(s.convert(v, nullptr), v);
    }
    EXPECT_FALSE(s.disabled);
}

TEST(CoreSightTimestampState, OverflowLatchesUntilARestart)
{
    CoreSightTimestampState s;
    // At first the last value is 0.
    EXPECT_EQ(s.convert(CoreSightTimestampState::kLimit + 1, nullptr), 0u);
    EXPECT_TRUE(s.disabled);
    EXPECT_TRUE(s.overflow_reported);

    // The overflow is reported once per chunk while the latch holds.
    const std::string overflow = "Timestamp overflow. Disabling timestamp calculations.";
    RecordedErrors errors;
    CoreSightTimestampState t;
    EXPECT_EQ(t.convert(500, &errors), 500u);
    EXPECT_TRUE(errors.texts.empty());
    EXPECT_EQ(t.convert(UINT64_MAX, &errors), 500u);
    // Disabled: later values are ignored, the last good one stays.
    EXPECT_EQ(t.convert(700, &errors), 500u);
    EXPECT_EQ(errors.texts, std::vector<std::string>{overflow});
    // A first chunk that does not restart the trace keeps the latch ...
    t.begin_chunk(false);
    EXPECT_FALSE(t.overflow_reported);
    EXPECT_EQ(t.convert(800, &errors), 500u);
    EXPECT_EQ(errors.texts, (std::vector<std::string>{overflow, overflow}));
    // ... a restart at time 0 ends it.
    t.begin_chunk(true);
    EXPECT_EQ(t.convert(900, &errors), 900u);
    EXPECT_EQ(errors.texts.size(), 2u);
}

// With the integer arithmetic switched off the floating-point factor is used.
TEST(CoreSightTimestampState, FloatingPointConversion)
{
    const uint8_t saved = xswitch_table[XSW_CoresightTimestampIntegerMath];
    xswitch_table[XSW_CoresightTimestampIntegerMath] = 0;
    CoreSightTimestampState s;
    s.factor = 2.5;
    s.mult = 7;  // not used
    EXPECT_EQ(s.convert(1000, nullptr), 2500u);
    EXPECT_EQ(s.convert(uint64_t{1} << 63, nullptr), 2500u);  // overflow: the last value
    EXPECT_TRUE(s.disabled);
    xswitch_table[XSW_CoresightTimestampIntegerMath] = saved;
}

TEST(CoreSightTimestampState, MulDivOverflowsWhenTheHighHalfReachesTheDivisor)
{
    struct Case {
        uint64_t a, b, c;
        bool overflow;
        uint64_t result;
    };
    const Case cases[] = {
        {10, 10000, 1, false, 100000},
        {UINT64_MAX, 2, 2, false, UINT64_MAX},     // high half 1, below 2
        {UINT64_MAX, 2, 1, true, UINT64_MAX - 1},  // high half 1 reaches 1: the low half
        {uint64_t{1} << 63, 4, 2, true, 0},        // high half 2 reaches 2
        {uint64_t{1} << 63, 4, 3, false, 0xAAAAAAAAAAAAAAAAULL},
        {1000000000000ULL, 1000000000000ULL, 1000000, false, 1000000000000000000ULL},
    };
    for (const Case& c : cases) {
        bool overflow = false;
        EXPECT_EQ(coresight_mul_div(c.a, c.b, c.c, &overflow), c.result) << c.a << " " << c.b << " " << c.c;
        EXPECT_EQ(overflow, c.overflow);
    }
}

TEST(CoreSightTimestampState, MulFloat)
{
    bool overflow = false;
    EXPECT_EQ(coresight_mul_float(1000, 2.5, &overflow), 2500u);
    EXPECT_FALSE(overflow);
    // Values from 2^63 up.
    EXPECT_EQ(coresight_mul_float(uint64_t{3} << 62, 1.0, &overflow), uint64_t{3} << 62);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(coresight_mul_float(uint64_t{1} << 62, 8.0, &overflow), UINT64_MAX);
    EXPECT_TRUE(overflow);
}

class TimestampSetup : public ::testing::Test {
protected:
    TraceConfigItems items;
    TracePluginInfo info;
    CoreSightTimestampState s;

    void coresightSource()
    {
        const char* choices[] = {"None", "Trace Probe", "CoreSight"};
        const uint32_t ints[] = {0, 1, 2};
        items.addChoice("Timestamps Source", 3, choices, "CoreSight", ints);
    }
};

TEST_F(TimestampSetup, HundredMegahertzGivesTenThousandPicosecondsPerTick)
{
    coresightSource();
    items.addString("CoreSight Timestamp Clock Frequency", "100MHz", false);
    info.can_decode_in_parallel = 1;
    s.setup(&info, &items, 1);
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.mult, 10000u);
    EXPECT_EQ(s.div, 1u);
    EXPECT_FALSE(s.freq_not_set);
    EXPECT_EQ(s.mask, 0u);
    EXPECT_TRUE(info.has_timestamps);
    EXPECT_FALSE(info.can_decode_in_parallel);
    EXPECT_EQ(s.convert(3, nullptr), 30000u);
}

TEST_F(TimestampSetup, FewerInterpolatedBitsThanAnotherCoreGiveAMask)
{
    coresightSource();
    items.addBool("Per Core Interpolated Timestamps", true, false);
    items.addNum("Multicore First Core", 1, false);
    items.addNum("Multicore Last Core", 3, false);
    items.addNumForCore("ETM4: trcidr0: tssize", 8, false, 1);
    items.addNumForCore("CoreSight Timestamp Interpolated Bits", 2, false, 1);
    items.addNumForCore("CoreSight Timestamp Interpolated Bits", 4, false, 2);
    items.addNumForCore("CoreSight Timestamp Interpolated Bits", 6, false, 3);
    items.addBoolForCore("Enable Trace", true, false, 1);
    items.addBoolForCore("Enable Trace", true, false, 2);
    items.addBoolForCore("Enable Trace", false, false, 3);  // not traced: its 6 bits do not count
    s.setup(&info, &items, 1);
    EXPECT_EQ(s.width, 64u);
    EXPECT_EQ(s.interp_bits, 2u);
    EXPECT_EQ(s.mask, (uint64_t{1} << 62) - 1);
}

TEST_F(TimestampSetup, ProbeTimestampsAndNone)
{
    items.addNum("Timestamp Period Numerator", 480000, false);
    items.addNum("Timestamp Period Denominator", 61, false);
    // Without "Timestamps Source": probe timestamps when the plug-in has
    // timestamps.
    info.has_timestamps = 1;
    s.setup(&info, &items, 1);
    EXPECT_EQ(s.mode, 2u);
    EXPECT_EQ(s.mult, 480000u);
    EXPECT_EQ(s.div, 61u);
    EXPECT_TRUE(s.in_use);

    const char* choices[] = {"None", "Trace Probe", "CoreSight"};
    const uint32_t ints[] = {0, 1, 2};
    items.addChoice("Timestamps Source", 3, choices, "None", ints);
    s.setup(&info, &items, 1);
    EXPECT_EQ(s.mode, 0u);
    EXPECT_FALSE(s.in_use);
}

}  // namespace
