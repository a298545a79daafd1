/*
 * Tests of the plugin's time-tag handling. They cover spreading shared tags across a smoothing
 * window and flushing it at a discontinuity, and product switches that disable the setters. They
 * also cover sleep-adjust holds in fixed and dynamic form, cycle-count smoothing, forcing tags to
 * rise strictly, and virtual-to-physical translation. The helpers add instruction packets that
 * differ only in their tag and read back the tags or cycle counts of instruction packets alone.
 * The expected vectors therefore ignore events and markers in the output.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core_test_support.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "plugin_fixture.h"
#include "shared/gen_switch.h"

using namespace core_test;

namespace {

std::vector<uint64_t> instructionTags(const TestPlugin& p)
{
    std::vector<uint64_t> out;
    for (const TS_Packet& pk : p.packets())
        if (pk.type == TS_PKT_INSTRUCTION) out.push_back(pk.u.instr.timetag);
    return out;
}

std::vector<uint16_t> cycleCounts(const TestPlugin& p)
{
    std::vector<uint16_t> out;
    for (const TS_Packet& pk : p.packets())
        if (pk.type == TS_PKT_INSTRUCTION) out.push_back(pk.u.instr.cycles);
    return out;
}

// Every packet has the same address and shape; only the time tag, and the optional cycle count,
// vary.
void addInstructions(TestPlugin& p, const std::vector<uint64_t>& tags, uint16_t cycles = 0)
{
    for (uint64_t t : tags) p.addInstructionPacket(0x1000, 0, 4, 1, cycles, t, false);
}

}  // namespace

TEST(TracePluginTimestamps, CycleDistributionSpreadsSharedTimeTags)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> in;
        std::vector<uint64_t> out;
    };
    // A new tag closes the window and the gap is shared out evenly. For 100,100,100 then 160 the
    // step is (160-100)/3 = 20, giving 100,120,140. For 10,10 then 20 the step is 5; for 20,20,20
    // then 50 it is 10.
    const Case cases[] = {
        {"three share 100, then 160", {100, 100, 100, 160}, {100, 120, 140, 160}},
        {"two windows", {10, 10, 20, 20, 20, 50}, {10, 15, 20, 30, 40, 50}},
        // A tag going backwards gives no spread instead of a wrapped step.
        {"backwards", {100, 100, 50}, {100, 100, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlugin p;
        p.useProcessBuffer(32);
        p.setSmoothingMode(2);
        addInstructions(p, c.in);
        EXPECT_EQ(instructionTags(p), c.out);
    }
}

TEST(TracePluginTimestamps, DiscontinuityFlushesTheWindowAndRefreshesMarkers)
{
    TestPlugin p;
    p.useProcessBuffer(32, true);
    p.setSmoothingMode(2);
    addInstructions(p, {100, 100, 100});
    // The marker falls after the third instruction. After the flush its last tag is that
    // instruction's spread 102 and its next tag is the following instruction's 100.
    p.addMarker(1, 0, 0);
    addInstructions(p, {100});
    p.addEventPacket(TP_EVENT_FIFO_OVERFLOW);  // breaks continuity: the window is spread now
    // Flushed as one unit per instruction from the window's start, the last
    // instruction keeping its own tag.
    EXPECT_EQ(instructionTags(p), (std::vector<uint64_t>{100, 101, 102, 100}));
    EXPECT_FALSE(p.timeTags().windowOpen());
    EXPECT_TRUE(p.timeTags().ignoresPreGapTimeTag());
    const TS_Marker& m = p.outputRings().markers()[0];
    EXPECT_EQ(m.next_timetag, 100u);
    EXPECT_EQ(m.last_timetag, 102u);
}

TEST(TracePluginTimestamps, ProductSwitchesGateTheSetters)
{
    // The guard turns both switches off for this test only. With them off, all three setters,
    // sleep adjustment included, leave their defaults.
    ProductSwitchGuard sw({{XSW_TraceTSSmoothing, 0}, {XSW_TraceCycleSmoothing, 0}});
    TestPlugin p;
    p.setSmoothingMode(2);
    p.setCycleSmoothing(true);
    p.configureSleepAdjust(true, 20, 5, 1000);
    EXPECT_EQ(p.timeTags().smoothingMode(), 0u);
    EXPECT_FALSE(p.timeTags().cycleSmoothing());
    EXPECT_FALSE(p.timeTags().sleepAdjust());
}

TEST(TracePluginTimestamps, SleepAdjustHoldsAJumpFor19Instructions)
{
    TestPlugin p;
    p.useProcessBuffer(64);
    p.configureSleepAdjust(true, 20, 5, 1000);
    EXPECT_FALSE(p.timeTags().sleepDynamic());  // trace server version 7 or lower
    // The jump from 5000 to 9000 crosses the threshold of 1000. Tags 1 to 19 are held at 5000 and
    // only the twentieth shows 9000, after which the state is idle again.
    addInstructions(p, {5000});
    addInstructions(p, std::vector<uint64_t>(20, 9000));
    const std::vector<uint64_t> tags = instructionTags(p);
    ASSERT_EQ(tags.size(), 21u);
    for (size_t i = 1; i < 20; ++i) EXPECT_EQ(tags[i], 5000u) << i;
    EXPECT_EQ(tags[20], 9000u);  // the 19th after the jump ends the hold
    EXPECT_EQ(p.timeTags().sleepState(), TP_SLEEP_IDLE);
}

TEST(TracePluginTimestamps, SleepEventMovesTheJumpBackToTheSleep)
{
    TestPlugin p;
    p.useProcessBuffer(64);
    // Server version 8 turns on dynamic sleep adjustment; version 7 or lower leaves it off.
    p.traceserv_version = 8;
    p.configureSleepAdjust(true, 20, 5, 1000);
    EXPECT_TRUE(p.timeTags().sleepDynamic());
    // Enabling dynamic mode adds a hidden, temporary "TS Adjust Dynamic" option.
    const TraceConfigItem* item = p.tgt_options.findItem("TS Adjust Dynamic");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->hidden && item->temporary);

    addInstructions(p, {100, 110});
    p.addEventPacket(TP_EVENT_SLEEP);  // not shown by the server, but the wait starts
    // The 120 right after the sleep takes the jump's 5000. The 130 keeps its tag, and the 5000
    // instruction keeps its own.
    addInstructions(p, {120, 130, 5000});
    // The instructions after the one at the sleep position and before the
    // previous instruction take the time of the jump.
    EXPECT_EQ(instructionTags(p), (std::vector<uint64_t>{100, 110, 5000, 130, 5000}));
    EXPECT_EQ(p.timeTags().sleepState(), TP_SLEEP_IDLE);
}

TEST(TracePluginTimestamps, QuietWaitEndsAndLowersTheThreshold)
{
    TestPlugin p;
    p.useProcessBuffer(64);
    p.traceserv_version = 8;
    p.configureSleepAdjust(true, 20, 5, 1000);
    addInstructions(p, {100});
    // A debug-mode event starts a wait like a sleep does. Four small steps keep it waiting; the
    // fifth ends the quiet wait and lowers the threshold from 1000 to 950.
    p.addEventPacket(TP_EVENT_DEBUG_MODE);
    EXPECT_EQ(p.timeTags().sleepState(), TP_SLEEP_WAITING);
    addInstructions(p, {110, 120, 130, 140});
    EXPECT_EQ(p.timeTags().sleepState(), TP_SLEEP_WAITING);
    addInstructions(p, {150});
    EXPECT_EQ(p.timeTags().sleepState(), TP_SLEEP_IDLE);
    EXPECT_EQ(p.timeTags().sleepThreshold(), 950u);
    // Resetting the interpolation restores the configured threshold of 1000.
    p.resetTimestampInterpolation(true);
    EXPECT_EQ(p.timeTags().sleepThreshold(), 1000u);
}

TEST(TracePluginTimestamps, CycleSmoothingSpreadsAReportedCount)
{
    TestPlugin p;
    p.useProcessBuffer(32);
    p.setCycleSmoothing(true);
    // Three zero-cycle instructions form a run, and the next reports 10 cycles. The 10 is spread
    // as 3,3,4 with the remainder going last, and the reporter is left with 0.
    for (uint16_t c : {0, 0, 0, 10}) p.addInstructionPacket(0x10, 0, 4, 1, c, 1, false);
    EXPECT_EQ(cycleCounts(p), (std::vector<uint16_t>{3, 3, 4, 0}));
    // The reporting instruction opens the next run.
    for (uint16_t c : {0, 7}) p.addInstructionPacket(0x10, 0, 4, 1, c, 1, false);
    EXPECT_EQ(cycleCounts(p), (std::vector<uint16_t>{3, 3, 4, 3, 4, 0}));
}

TEST(TracePluginTimestamps, CycleRunWithAForeignPacketReportsAnError)
{
    TestPlugin p;
    p.useProcessBuffer(32);
    p.setCycleSmoothing(true);
    p.addInstructionPacket(0x10, 0, 4, 1, 0, 1, false);
    p.addInstructionPacket(0x14, 0, 4, 1, 0, 1, false);
    // The run's second instruction is overwritten by something else: the
    // run holds fewer instructions than were counted into it.
    p.outputBuffer()->begin[1].type = TS_PKT_EVENT;
    // Reporting 9 cycles closes the run, and the overwritten packet makes the count check fail.
    p.addInstructionPacket(0x18, 0, 4, 1, 9, 1, false);
    const std::vector<std::string> w = p.summary();
    EXPECT_NE(std::find(w.begin(), w.end(), "T:Cycle Smoothing Internal Error"), w.end());
}

TEST(TracePluginTimestamps, TimeTagsMadeStrictlyIncreasing)
{
    TestPlugin p;
    // Six packets of different types. The event has no tag and must be skipped without breaking
    // the chain.
    TS_Packet pk[6];
    const uint64_t tags[] = {5, 5, 4, 0, 9, 3};
    const uint8_t types[] = {TS_PKT_INSTRUCTION, TS_PKT_RAW_TRACE,  TS_PKT_FUNCTION_EVENT,
                             TS_PKT_EVENT,       TS_PKT_CLOCK_SYNC, TS_PKT_ADDRESS_SYNC};
    for (int i = 0; i < 6; ++i) {
        pk[i].type = types[i];
        if (types[i] != TS_PKT_EVENT) *TS_Packet_get_timestamp_ptr(&pk[i]) = tags[i];
    }
    // Each tag not above the previous one becomes one more than it. So 5,5,4 become 5,6,7; the
    // event is passed over, 9 stays, and 3 becomes 10.
    p.makeTimeTagsIncreasing(pk, 6);
    EXPECT_EQ(pk[0].u.instr.timetag, 5u);
    EXPECT_EQ(pk[1].u.raw_trace_packet.timetag, 6u);  // the stored value, no minus one
    EXPECT_EQ(pk[2].u.fn_event.timetag, 7u);
    EXPECT_EQ(pk[3].u.event, 0);
    EXPECT_EQ(pk[4].u.clock_sync.timetag, 9u);
    EXPECT_EQ(pk[5].u.addr_sync.timetag, 10u);

    // Carried to the next chunk of the trace; the top value stays put.
    TS_Packet next;
    next.type = TS_PKT_INSTRUCTION;
    next.u.instr.timetag = 10;
    // The top tag of the last chunk (10) is kept, so 10 here becomes 11.
    p.makeTimeTagsIncreasing(&next, 1);
    EXPECT_EQ(next.u.instr.timetag, 11u);
}

TEST(TracePluginTimestamps, VirtualToPhysicalTranslation)
{
    struct Case {
        const char* name;
        uint32_t family;
        bool talverine10;
        bool cpu_flag;
        uint64_t address;
        uint64_t aid;
        bool hw_pid_4_known;
        uint64_t physical;
        std::vector<std::pair<uint64_t, uint64_t>> asked;
    };
    // The bits from 25 up carry the hardware pid (3 here), and 4096 is the offset within it.
    const uint64_t kernel_addr = (3ULL << 25) | 4096;
    // Kernel addresses are translated only for ARM, and only when the hardware pid 4 space is
    // known. When translated, the offset is looked up in that space (aid 7 in the fake). A nonzero
    // aid translates the whole address in that space. The fake adds 0x100000 to every translated
    // address.
    const Case cases[] = {
        {"other family: kernel address as it is", 16, false, false, kernel_addr, 0, true, kernel_addr, {}},
        {"ARM, version 10 kernel, no CPU flag", 24, true, false, kernel_addr, 0, true, kernel_addr, {}},
        {"ARM hardware pid 3: space of hw pid 4",
         24,
         false,
         false,
         kernel_addr,
         0,
         true,
         4096 + 0x100000,
         {{4096, 7}}},
        {"ARM, version 10 with CPU flag", 24, true, true, kernel_addr, 0, true, 4096 + 0x100000, {{4096, 7}}},
        {"ARM, no such space", 24, false, false, kernel_addr, 0, false, kernel_addr, {}},
        {"ARM, hardware pid 0", 24, false, false, 4096, 0, true, 4096, {}},
        {"user space", 24, false, false, kernel_addr, 5, true, kernel_addr + 0x100000, {{kernel_addr, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TracePluginInitData init;
        init.cpu_type.cpuMajorType = c.family;
        init.is_TALVERINE_version_10_or_later = c.talverine10;
        TestPlugin p(nullptr, &init);
        if (c.cpu_flag) {  // the trace CPU plug-in says that the kernel uses MVA
            void* toy = dlopen(KVT_TOY_TRACE_CPU_PATH, RTLD_NOW);
            ASSERT_NE(toy, nullptr);
            // The toy CPU plug-in's mode is set before it is loaded for this plugin. configure
            // then reads the flag from it.
            reinterpret_cast<void (*)(const char*)>(dlsym(toy, "toy_set_mode"))("");
            dlclose(toy);
            p.setCpuPlugin(TracePluginCpu::loadPath(p.cpuHost(), init.cpu_type, KVT_TOY_TRACE_CPU_PATH));
            ASSERT_NE(p.cpuPlugin(), nullptr);
            ASSERT_TRUE(p.configure());
        }
        // The fake records each translation it was asked for as an (address, aid) pair; the list
        // is empty when no lookup was made.
        auto* app = new FakeAppInfo;
        if (c.hw_pid_4_known) app->hwPids[4] = 7;
        p.setAppInfo(app);
        uint64_t physical = 0;
        // Every case succeeds, including those where no lookup happens and the address comes back
        // unchanged.
        EXPECT_TRUE(p.virtToPhys(c.address, c.aid, &physical));
        EXPECT_EQ(physical, c.physical);
        EXPECT_EQ(app->translations, c.asked);
    }
}
