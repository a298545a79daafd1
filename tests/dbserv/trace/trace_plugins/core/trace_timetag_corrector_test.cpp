/*
 * Exercises TraceTimeTagCorrector against a small process-memory packet buffer. Cycle distribution
 * spreads equal time tags evenly once their window closes or is flushed. Sleep adjustment holds
 * the old tag for a few instructions after a jump. Cycle smoothing hands out one cycle count over
 * the run of zero-cycle instructions before it. makeTimeTagsIncreasing keeps tags from going down.
 * Each step returns TP_PENDING bits for the open work it finished, which a stop at a marker waits
 * for.
 */
#include "dbserv/trace/trace_plugins/core/trace_timetag_corrector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A process-memory buffer that instructions are stored in the way the
// plug-in stores them (the stored slot becomes the last instruction).
struct Buffer {
    // Room for 64 packets of 32 bytes, in process memory and without shingle.
    TS_Packet_Buf buf{64 * sizeof(TS_Packet), false, false};

    // Writes at the cursor and records that slot as last_inst_packet, because the corrector's
    // steps read the last instruction from there. Returns the slot and then advances the cursor.
    TS_Packet* put(uint64_t tag, uint16_t cycles = 0)
    {
        TS_Packet p;
        p.type = TS_PKT_INSTRUCTION;
        p.u.instr.timetag = tag;
        p.u.instr.cycles = cycles;
        *buf.cursor = p;
        buf.last_inst_packet = buf.cursor;
        return buf.cursor++;
    }
    // Only instruction packets are read, so a slot later turned into an event drops out of the
    // list.
    std::vector<uint64_t> tags() const
    {
        std::vector<uint64_t> out;
        for (const TS_Packet* p = buf.begin; p < buf.cursor; ++p)
            if (p->type == TS_PKT_INSTRUCTION) out.push_back(p->u.instr.timetag);
        return out;
    }
    std::vector<uint16_t> cycles() const
    {
        std::vector<uint16_t> out;
        for (const TS_Packet* p = buf.begin; p < buf.cursor; ++p)
            if (p->type == TS_PKT_INSTRUCTION) out.push_back(p->u.instr.cycles);
        return out;
    }
};

// Stores the instructions through the cycle distribution; the completed
// pending-stop bits of every step or-ed together.
uint32_t distribute(TraceTimeTagCorrector& c, Buffer& b, const std::vector<uint64_t>& tags, bool stopping)
{
    uint32_t finished = 0;
    // All ones stands for no earlier tag on the first call.
    uint64_t previous = ~0ULL;
    for (uint64_t t : tags) {
        TS_Packet* p = b.put(t);
        finished |= c.cycleDistributionTakes(&b.buf, p, t, previous, stopping);
        previous = t;
    }
    return finished;
}

}  // namespace

TEST(TraceTimeTagCorrector, FlushSpreadsTheOpenWindowByMode)
{
    struct Case {
        const char* name;
        uint32_t mode;
        std::vector<uint64_t> in;
        std::vector<uint64_t> out;
    };
    // In mode 1 the window of three 100s steps by one: 100, 101, 102. In the third case the
    // windows 10,10 and 30,30 become one spread from 10 to 30 over four steps, (30 - 10) / 4 = 5,
    // giving 10, 15, 20, 25, 30.
    const Case cases[] = {
        // Mode 2 leaves the last instruction its own tag; mode 1 spreads it too.
        {"mode 2, one window", 2, {100, 100, 100}, {100, 101, 100}},
        {"mode 1, one window", 1, {100, 100, 100}, {100, 101, 102}},
        // With two closed windows the flush spreads from the earlier start to
        // the last tag.
        {"mode 2, after two windows", 2, {10, 10, 20, 30, 30}, {10, 15, 20, 25, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceTimeTagCorrector t;
        t.setSmoothingMode(c.mode);
        Buffer b;
        // Without a stop in progress, no step reports finished work.
        EXPECT_EQ(distribute(t, b, c.in, false), 0u);
        EXPECT_TRUE(t.windowOpen());
        EXPECT_EQ(t.flushCycleDistribution(&b.buf, false), 0u);
        EXPECT_EQ(b.tags(), c.out);
        EXPECT_FALSE(t.windowOpen());
        // Holds after the flush in every case of the table.
        EXPECT_TRUE(t.ignoresPreGapTimeTag());
    }
}

TEST(TraceTimeTagCorrector, AStopWaitsForTheWindowOnceMoreInMode1)
{
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        TraceTimeTagCorrector t;
        t.setSmoothingMode(mode);
        Buffer b;
        // Two equal tags leave the window open, so nothing is finished yet.
        ASSERT_EQ(distribute(t, b, {10, 10}, true), 0u);  // nothing closed yet
        EXPECT_EQ(t.openWork(true), TP_PENDING_SMOOTHING_WINDOW);
        t.stopAtMarkerRequested();
        // In mode 2, the tag 20 that closes the window finishes it at once. In mode 1 the window
        // counts as finished only at the next distribution, the one with tag 30.
        const uint32_t first = distribute(t, b, {20}, true);
        const uint32_t second = distribute(t, b, {30}, true);
        EXPECT_EQ(first, mode == 1 ? 0u : TP_PENDING_SMOOTHING_WINDOW);
        EXPECT_EQ(second, TP_PENDING_SMOOTHING_WINDOW);
        // A new request waits for the extra distribution again.
        t.stopAtMarkerRequested();
        // A fresh stop request makes mode 1 wait for one more distribution again, so tag 40 alone
        // finishes nothing there.
        EXPECT_EQ(distribute(t, b, {40}, true), mode == 1 ? 0u : TP_PENDING_SMOOTHING_WINDOW);
    }
}

TEST(TraceTimeTagCorrector, OpenWorkAndWhatEachResetDrops)
{
    TraceTimeTagCorrector t;
    t.setSmoothingMode(2);
    // The last argument is the sleep threshold, which sleepThreshold() reads back as 1000 in the
    // jump test.
    t.configureSleepAdjust(true, 20, 5, 1000);
    Buffer b;
    uint32_t finished = 0;
    // Opens every kind of work this test checks: a sleep adjustment, a distribution window, a
    // cycle run and a sleep event at the cursor.
    t.sleepAdjustTimetag(&b.buf, 100, &finished);
    TS_Packet* p = b.put(100);
    (void)t.cycleDistributionTakes(&b.buf, p, 100, ~0ULL, false);
    (void)t.cycleSmoothingTakes(&b.buf, p);
    t.sleepEvent(b.buf.cursor);
    // The argument widens what counts as open: 7 with true, 3 with false.
    EXPECT_EQ(t.openWork(true), 7u);
    EXPECT_EQ(t.openWork(false), 3u);

    t.outputReset();  // window and run closed, the sleep wait goes on
    EXPECT_EQ(t.openWork(true), TP_PENDING_SLEEP_ADJUST);
    // Returns the bit of the work it ended, after which nothing is open.
    EXPECT_EQ(t.endSleepAdjust(), TP_PENDING_SLEEP_ADJUST);
    EXPECT_EQ(t.openWork(true), 0u);

    (void)t.cycleDistributionTakes(&b.buf, p, 100, ~0ULL, false);
    (void)t.cycleSmoothingTakes(&b.buf, p);
    // Unlike outputReset, this also drops the window and the run that were just opened again.
    t.forgetPackets();
    EXPECT_EQ(t.openWork(true), 0u);
}

TEST(TraceTimeTagCorrector, HoldsAJumpAndAdaptsTheThreshold)
{
    struct Case {
        const char* name;
        bool dynamic;
        uint64_t threshold_after;
    };
    // The dynamic case ends with the threshold at 1050, the fixed case keeps 1000. In both cases
    // resetting the interpolation restores the configured 1000.
    const Case cases[] = {{"fixed", false, 1000}, {"dynamic: a hold that ran out raises it", true, 1050}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceTimeTagCorrector t;
        t.configureSleepAdjust(true, 3, 5, 1000);
        t.setSleepDynamic(c.dynamic);
        Buffer b;
        uint32_t finished = 0;
        std::vector<uint64_t> out;
        // The jump from 100 to 5000 is larger than the threshold of 1000, so the following tags
        // are held.
        for (uint64_t tag : {100, 5000, 5000, 5000, 5000})
            out.push_back(t.sleepAdjustTimetag(&b.buf, tag, &finished));
        // Held for hold_limit - 1 instructions after the jump.
        EXPECT_EQ(out, (std::vector<uint64_t>{100, 100, 100, 5000, 5000}));
        // The hold that ran out reports the sleep-adjust bit and leaves the state idle.
        EXPECT_EQ(finished, TP_PENDING_SLEEP_ADJUST);
        EXPECT_EQ(t.sleepState(), TP_SLEEP_IDLE);
        EXPECT_EQ(t.sleepThreshold(), c.threshold_after);
        (void)t.resetTimestampInterpolation(true);
        EXPECT_EQ(t.sleepThreshold(), 1000u);
    }
}

TEST(TraceTimeTagCorrector, CycleSmoothingSharesACountAndChecksTheRun)
{
    TraceTimeTagCorrector t;
    Buffer b;
    // Three zero-cycle instructions open a run, and none of them finishes it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.cycleSmoothingTakes(&b.buf, b.put(1, 0)).finished, 0u);
    // The 10 cycles are shared over the three zero-cycle instructions as 10 / 3 = 3 remainder 1,
    // so 3, 3, 4. The instruction that carried the count keeps 0.
    TraceCycleSmoothingStep step = t.cycleSmoothingTakes(&b.buf, b.put(1, 10));
    EXPECT_EQ(step.finished, TP_PENDING_CYCLE_RUN);
    EXPECT_EQ(step.internal_errors, 0u);
    EXPECT_EQ(b.cycles(), (std::vector<uint16_t>{3, 3, 4, 0}));

    // A run whose instruction was replaced by another packet: fewer
    // instructions than were counted, and not the whole count handed out.
    TS_Packet* lost = b.put(1, 0);
    (void)t.cycleSmoothingTakes(&b.buf, lost);
    // Turning a counted slot into an event leaves the run with fewer instructions than it counted.
    lost->type = TS_PKT_EVENT;
    step = t.cycleSmoothingTakes(&b.buf, b.put(1, 9));
    EXPECT_EQ(step.internal_errors, 2u);
    // The count of 9 cannot be handed out in full, so two internal errors are reported and the run
    // stays open.
    EXPECT_TRUE(t.cycleRunOpen());
}

TEST(TraceTimeTagCorrector, IncreasingTimeTagsStopAtTheTopAndRestart)
{
    TraceTimeTagCorrector t;
    TS_Packet p[3];
    const uint64_t tags[] = {~0ULL - 1, 7, 7};
    for (int i = 0; i < 3; ++i) {
        p[i].type = TS_PKT_INSTRUCTION;
        p[i].u.instr.timetag = tags[i];
    }
    // The 7 after all ones minus one is raised to all ones. The next 7 stays at all ones rather
    // than wrapping to zero.
    t.makeTimeTagsIncreasing(p, 3);
    EXPECT_EQ(p[1].u.instr.timetag, ~0ULL);
    EXPECT_EQ(p[2].u.instr.timetag, ~0ULL);  // all ones stays all ones

    // Forgets the last tag, so a smaller tag of 3 is kept as it is.
    t.restartIncreasingTimeTags();
    TS_Packet q;
    q.type = TS_PKT_INSTRUCTION;
    q.u.instr.timetag = 3;
    t.makeTimeTagsIncreasing(&q, 1);
    EXPECT_EQ(q.u.instr.timetag, 3u);
}
