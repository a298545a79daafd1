// Seeded self-validation of gap reconstruction over toy programs: a fixed
// seed cuts the same gaps and gives the same statistics and messages; a
// perfect reconstruction re-creates a prefix of the trace; data that
// disagrees with the program is reported; exceptions keep gaps out; an
// ambiguous fork ends a gap's comparison.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin_cpu.h"
#include "plugin_fixture.h"
#include "shared/gen_sort.h"
#include "support/message_capture.h"

using core_test::TestPlugin;
using kvt_test::MessageCapture;

namespace {

// Toy opcodes (see tests/testlib/toy_trace_cpu.cpp).
constexpr uint32_t NOP = 0x0F000000;
constexpr uint32_t MOVI_R1_300 = 0x0601012C;
constexpr uint32_t SUBI_R1_1 = 0x07010001;
constexpr uint32_t STR_R1_200 = 0x04010200;
// Branch offsets count words from the branch itself.
constexpr uint32_t BNZ_R1_BACK3 = 0x0201FFFD;
constexpr uint32_t BNZ_R2_FWD2 = 0x02020002;
constexpr uint32_t B_BACK3 = 0x0100FFFD;

struct Outcome {
    uint32_t gaps = 0;
    uint32_t errors = 0;     // event 63
    uint32_t warnings = 0;   // event 64
    uint32_t overflows = 0;  // event 2
    uint32_t reconstructed = 0;
    std::vector<std::string> messages;
    std::vector<TS_Packet> out;
};

TS_Packet instr(uint64_t address)
{
    TS_Packet p;
    p.type = TS_PKT_INSTRUCTION;
    p.address = address;
    p.u.instr.executed = 1;
    return p;
}

TS_Packet store(uint64_t address, uint64_t value)
{
    TS_Packet d;
    d.type = TS_PKT_DATA;
    d.address = address;
    d.u.data.access = TS_ACCESS_WRITE;
    d.u.data.size = 4;
    d.u.data.value = value;
    return d;
}

// Straight-line code: MOVI r1, i; STR r1, [0x300]; NOP; ... for i = 0, 3,
// 6, ...; traced whole, each store with its value.
constexpr uint32_t kLineWords = 1200;
std::vector<uint32_t> lineProgram()
{
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < kLineWords; ++i) {
        if (i % 3 == 0) words.push_back(0x06010000 | i);
        if (i % 3 == 1) words.push_back(0x04010300);
        if (i % 3 == 2) words.push_back(NOP);
    }
    return words;
}
std::vector<TS_Packet> lineTrace()
{
    std::vector<TS_Packet> t;
    for (uint32_t i = 0; i < kLineWords; ++i) {
        t.push_back(instr(0x1000 + 4 * i));
        if (i % 3 == 1) t.push_back(store(0x300, i - 1));
    }
    return t;
}

// r1 := 300; then SUBI r1, 1; STR r1, [0x200]; NOP; BNZ r1 back; then a
// NOP. Every instruction is traced, each store with its value; with
// `skewed`, the values of odd r1 are 0x100 too high, so that the value the
// program computes from the last traced one never matches the trace.
const std::vector<uint32_t> kLoop = {MOVI_R1_300, SUBI_R1_1, STR_R1_200, NOP, BNZ_R1_BACK3, NOP};
std::vector<TS_Packet> loopTrace(bool skewed)
{
    std::vector<TS_Packet> t;
    t.push_back(instr(0x1000));
    for (uint32_t r1 = 299;; --r1) {
        t.push_back(instr(0x1004));
        t.push_back(instr(0x1008));
        t.push_back(store(0x200, skewed && r1 % 2 ? r1 + 0x100 : r1));
        t.push_back(instr(0x100C));
        t.push_back(instr(0x1010));
        if (r1 == 0) break;
    }
    t.push_back(instr(0x1014));
    return t;
}

Outcome validate(const std::vector<uint32_t>& program, const std::vector<TS_Packet>& trace, uint32_t seed)
{
    Outcome r;
    void* toy = dlopen(KVT_TOY_TRACE_CPU_PATH, RTLD_NOW);
    EXPECT_NE(toy, nullptr);
    if (!toy) return r;
    reinterpret_cast<void (*)(const char*)>(dlsym(toy, "toy_set_mode"))("");
    dlclose(toy);
    TracePluginInitData init;
    init.cpu_type.cpuMajorType = 77;
    TestPlugin plugin(nullptr, &init);
    TracePluginCpu* cpu =
        TracePluginCpu::loadPath(plugin.cpuHost(), plugin.initData().cpu_type, KVT_TOY_TRACE_CPU_PATH);
    EXPECT_NE(cpu, nullptr);
    if (!cpu) return r;
    plugin.setCpuPlugin(cpu);
    bool mva = false;
    EXPECT_TRUE(cpu->configure(plugin.initData().cpu_type, false, false, true, 0, plugin.plugin_info, &mva));
    for (size_t i = 0; i < program.size(); ++i) plugin.opcodeCache().poke32(0x1000 + 4 * i, program[i]);
    plugin.setDecodeOptions({.reconstruct_gaps = true});
    plugin.useProcessBuffer(8192);
    plugin.resetOutput();
    gen_srandom(seed);  // as the validation request's handler does
    plugin.startValidation(seed, nullptr, nullptr, 0);

    MessageCapture capture;
    plugin.validateReconstruction(trace.data(), static_cast<int32_t>(trace.size()));
    r.messages = capture.texts();
    r.gaps = plugin.reconstructionCheck().gap();
    r.out = plugin.packets();
    for (const TS_Packet& p : r.out) {
        if (p.type == TS_PKT_EVENT) {
            r.errors += p.u.event == 63;
            r.warnings += p.u.event == 64;
            r.overflows += p.u.event == 2;
        }
        r.reconstructed += p.reconstructed;
    }
    return r;
}

// The instruction and data packets as (type, address, value) words.
std::vector<std::string> flow(const std::vector<TS_Packet>& packets)
{
    std::vector<std::string> w;
    for (const TS_Packet& p : packets) {
        if (p.type == TS_PKT_INSTRUCTION)
            w.push_back("I" + std::to_string(p.address));
        else if (p.type == TS_PKT_DATA)
            w.push_back("D" + std::to_string(p.address) + "=" + std::to_string(p.u.data.value));
    }
    return w;
}

TEST(ValidateReconstruction, AFixedSeedGivesTheSameGapsAndStatistics)
{
    const std::vector<TS_Packet> trace = lineTrace();
    const Outcome a = validate(lineProgram(), trace, 0x1234);
    const Outcome b = validate(lineProgram(), trace, 0x1234);
    EXPECT_EQ(a.messages, b.messages);
    EXPECT_EQ(flow(a.out), flow(b.out));
    EXPECT_EQ(a.gaps, b.gaps);
    EXPECT_EQ(a.reconstructed, b.reconstructed);
    // The program is known completely: nothing to report.
    for (const auto& m : a.messages) ADD_FAILURE() << m;
    EXPECT_EQ(a.errors, 0u);
    EXPECT_EQ(a.warnings, 0u);
    EXPECT_EQ(a.overflows, 0u);
    // Seed 0x1234 draws keeps of 34, 343, 337, 16 and 325 instructions and
    // gaps of 7, 4 (cut early, with the last kept store's data), 17, 22 and
    // 19 instructions: 10 + 5 + 22 + 29 + 26 packets to reconstruct; the
    // last keep runs to the end of the 1600 packets.
    EXPECT_EQ(a.gaps, 5u);
    EXPECT_EQ(a.reconstructed, 92u);
    EXPECT_EQ(flow(a.out), flow(trace));
    // Another seed cuts other gaps.
    const Outcome c = validate(lineProgram(), trace, 0x1235);
    EXPECT_NE(c.reconstructed, a.reconstructed);
}

TEST(ValidateReconstruction, APerfectReconstructionRecreatesAPrefixOfTheTrace)
{
    const std::vector<TS_Packet> trace = lineTrace();
    const std::vector<std::string> whole = flow(trace);
    for (uint32_t seed : {1u, 2u, 99u, 0xDEADBEEFu}) {
        SCOPED_TRACE(seed);
        const Outcome r = validate(lineProgram(), trace, seed);
        EXPECT_TRUE(r.messages.empty());
        EXPECT_EQ(r.errors + r.warnings, 0u);
        EXPECT_GT(r.gaps, 0u);
        EXPECT_GT(r.reconstructed, 0u);
        // The packets of a gap that the trace ends in are not added.
        const std::vector<std::string> got = flow(r.out);
        ASSERT_LE(got.size(), whole.size());
        EXPECT_EQ(got,
                  std::vector<std::string>(whole.begin(), whole.begin() + static_cast<long>(got.size())));
    }
}

TEST(ValidateReconstruction, ALoopShorterThanTheGapReachesTheTargetEarly)
{
    // Reconstruction stops where the loop first reaches the resume address;
    // the rest of the cut packets are added as traced, with a warning.
    const std::vector<TS_Packet> trace = loopTrace(false);
    const Outcome r = validate(kLoop, trace, 0x1234);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.gaps, 5u);
    EXPECT_EQ(r.warnings, 5u);
    EXPECT_EQ(r.reconstructed, 12u);
    EXPECT_EQ(flow(r.out), flow(trace));
}

TEST(ValidateReconstruction, DataThatDisagreesWithTheProgramIsReported)
{
    const Outcome r = validate(kLoop, loopTrace(true), 7);
    EXPECT_EQ(r.gaps, 4u);
    // The model takes each traced value; the next store it computes is one
    // less, which the skew makes 0x100 off either way. The other two gaps
    // reach their target before a store.
    EXPECT_EQ(r.errors, 2u);
    EXPECT_EQ(r.messages,
              (std::vector<std::string>{
                  "Seed 0x7, Gap 1: Data value Mismatch.\nReconstructed 0xf5, should have been 0x1f5\n",
                  "Seed 0x7, Gap 2: Data value Mismatch.\nReconstructed 0x1d4, should have been 0xd4\n",
              }));
}

TEST(ValidateReconstruction, NoGapSpansAnException)
{
    // An interrupt (an exception event) after every instruction: every gap
    // is given up, and the trace passes through unchanged.
    std::vector<TS_Packet> trace;
    for (uint32_t i = 0; i < 200; ++i) {
        trace.push_back(instr(0x1000 + 4 * (i % 4)));
        TS_Packet e;
        e.type = TS_PKT_EVENT;
        e.u.event = 25;
        trace.push_back(e);
    }
    const Outcome r = validate({NOP, NOP, NOP, B_BACK3}, trace, 5);
    EXPECT_EQ(r.gaps, 0u);
    EXPECT_EQ(r.reconstructed, 0u);
    EXPECT_TRUE(r.messages.empty());
    ASSERT_EQ(r.out.size(), trace.size());
    for (size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(r.out[i].type, trace[i].type);
        EXPECT_EQ(r.out[i].address, trace[i].address);
    }
}

TEST(ValidateReconstruction, AnAmbiguousForkEndsTheComparisonOfItsGap)
{
    // BNZ r2 with r2 never known: both ways meet again at 0x1008.
    const std::vector<uint32_t> program = {BNZ_R2_FWD2, NOP, NOP, B_BACK3};
    std::vector<TS_Packet> trace;
    for (uint32_t i = 0; i < 300; ++i) {
        trace.push_back(instr(0x1000));
        if (i % 2) trace.push_back(instr(0x1004));
        trace.push_back(instr(0x1008));
        trace.push_back(instr(0x100C));
    }
    const Outcome r = validate(program, trace, 3);
    // One gap ends at the fork: its comparison stops at the overflow event
    // and its cut packets are not added back; no message, no error.
    EXPECT_EQ(r.gaps, 4u);
    EXPECT_EQ(r.overflows, 1u);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_LT(flow(r.out).size(), flow(trace).size());
}

}  // namespace
