/*
 * Exercises the decode settings holder. apply replaces every flag from a designated-initialiser
 * record, but it changes the maximum gap only when max_gap_set comes with it. applyConfigureRule
 * then keeps gap reconstruction only for traces with gaps, and turns it on whenever validation is
 * on. TargetReadsOff clears opcode reading and abort-on-failure for one scope, and restores both
 * when the scope closes.
 */
#include "dbserv/trace/trace_plugins/core/trace_decode_options.h"

#include <gtest/gtest.h>

TEST(TraceDecodeOptions, AConfigureReplacesTheSettingsAndKeepsTheLargestGapUnlessGiven)
{
    TraceDecodeOptions o;
    EXPECT_EQ(o.maxGap(), TraceDecodeOptions::kDefaultMaxGap);
    // max_gap_set must come with max_gap; this call moves the limit from kDefaultMaxGap to 7.
    o.apply({.reconstruct_gaps = true,
             .reconstruction_aggressiveness = 3,
             .read_target_opcodes = true,
             .abort_on_opcode_failure = true,
             .in_random_decompression = true,
             .display_raw_packets = true,
             .max_gap_set = true,
             .max_gap = 7});
    EXPECT_TRUE(o.reconstructGaps());
    EXPECT_EQ(o.reconstructionAggressiveness(), 3u);
    EXPECT_TRUE(o.readTargetOpcodes());
    EXPECT_TRUE(o.abortOnOpcodeFailure());
    EXPECT_TRUE(o.inRandomDecompression());
    EXPECT_TRUE(o.displayRawPackets());
    EXPECT_EQ(o.maxGap(), 7u);

    o.apply({.max_gap = 99});  // not given: kept; every flag is replaced
    EXPECT_EQ(o.maxGap(), 7u);
    EXPECT_FALSE(o.reconstructGaps());
    EXPECT_EQ(o.reconstructionAggressiveness(), 0u);
    EXPECT_FALSE(o.readTargetOpcodes());
    EXPECT_FALSE(o.displayRawPackets());
}

TEST(TraceDecodeOptions, GapsAreReconstructedOnlyForTraceWithGapsOrInValidation)
{
    struct Case {
        bool asked, validation, has_gaps, expected;
    };
    // The fields are asked, validation, has_gaps and the expected result. A request survives only
    // if the trace has gaps: {true,false,false} gives false. Validation alone is enough:
    // {false,true,false} gives true.
    for (const Case c :
         {Case{true, false, true, true}, Case{true, false, false, false}, Case{false, false, true, false},
          Case{false, true, false, true}, Case{true, true, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.asked << c.validation << c.has_gaps);
        TraceDecodeOptions o;
        o.apply({.reconstruct_gaps = c.asked});
        o.applyConfigureRule(c.validation, c.has_gaps);
        EXPECT_EQ(o.reconstructGaps(), c.expected);
    }
    TraceDecodeOptions o;
    // Turns reconstruction on directly, without apply or the configure rule.
    o.forceGapReconstruction();
    EXPECT_TRUE(o.reconstructGaps());
}

TEST(TraceDecodeOptions, TheGapWalkReadsNoTargetOpcodesAndTheSettingsComeBack)
{
    TraceDecodeOptions o;
    o.apply({.read_target_opcodes = true, .abort_on_opcode_failure = true});
    {
        // Lives only for this block, the way a gap walk would hold it. When it is destroyed, both
        // flags return to the values they had when it was built.
        const TraceDecodeOptions::TargetReadsOff off(o);
        EXPECT_FALSE(o.readTargetOpcodes());
        EXPECT_FALSE(o.abortOnOpcodeFailure());
    }
    EXPECT_TRUE(o.readTargetOpcodes());
    EXPECT_TRUE(o.abortOnOpcodeFailure());
}
