// Gap reconstruction over a known toy program: the filled gap and its
// reconstructed flags, the sequential successor, a loop that never reaches
// the target, ambiguous and decided forks, two-parcel reads, and the data
// packets of the pending instruction.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin_cpu.h"
#include "plugin_fixture.h"
#include "support/message_capture.h"

using core_test::TestPlugin;
using kvt_test::MessageCapture;

namespace {

// Toy opcodes (see tests/testlib/toy_trace_cpu.cpp).
constexpr uint32_t NOP = 0x0F000000;
uint32_t movi(uint32_t r, uint32_t imm)
{
    return 0x06000000 | (r << 16) | imm;
}
uint32_t subi(uint32_t r, uint32_t imm)
{
    return 0x07000000 | (r << 16) | imm;
}
uint32_t bnz(uint32_t r, int16_t words)
{
    return 0x02000000 | (r << 16) | static_cast<uint16_t>(words);
}
uint32_t b(int16_t words)
{
    return 0x01000000 | static_cast<uint16_t>(words);
}
uint32_t str(uint32_t r, uint32_t address)
{
    return 0x04000000 | (r << 16) | address;
}
uint32_t ldr(uint32_t r, uint32_t address)
{
    return 0x03000000 | (r << 16) | address;
}

class ReconstructTest : public ::testing::Test {
protected:
    void SetUp() override { make(77); }
    // A fresh plug-in of the CPU family with the toy library as its bridge.
    void make(uint32_t family)
    {
        void* toy = dlopen(KVT_TOY_TRACE_CPU_PATH, RTLD_NOW);
        ASSERT_NE(toy, nullptr);
        reinterpret_cast<void (*)(const char*)>(dlsym(toy, "toy_set_mode"))("");
        dlclose(toy);
        TracePluginInitData init;
        init.cpu_type.cpuMajorType = family;
        plugin_ = std::make_unique<TestPlugin>(nullptr, &init);
        TracePluginCpu* cpu = TracePluginCpu::loadPath(plugin_->cpuHost(), plugin_->initData().cpu_type,
                                                       KVT_TOY_TRACE_CPU_PATH);
        ASSERT_NE(cpu, nullptr);
        plugin_->setCpuPlugin(cpu);
        bool mva = false;
        ASSERT_TRUE(
            cpu->configure(plugin_->initData().cpu_type, false, false, true, 0, plugin_->plugin_info, &mva));
        setOptions(0, false);
        plugin_->useProcessBuffer(1024);
        plugin_->resetOutput();
    }
    // Gaps are reconstructed with the aggressiveness, quietly or not.
    void setOptions(uint32_t aggressiveness, bool quiet)
    {
        plugin_->setDecodeOptions({.reconstruct_gaps = true,
                                   .reconstruction_aggressiveness = aggressiveness,
                                   .in_random_decompression = quiet});
    }
    void code(uint64_t address, const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) {
            plugin_->opcodeCache().poke32(address, w);
            address += 4;
        }
    }
    void traced(uint64_t address, uint8_t executed = 1)
    {
        plugin_->addInstructionPacket(address, 0, 4, executed, 1, 0, false);
    }
    // Summary words of the packets from index `from` on, with "r" after a
    // reconstructed one.
    std::vector<std::string> out(size_t from = 0)
    {
        const std::vector<std::string> words = plugin_->summary();
        const std::vector<TS_Packet> ps = plugin_->packets();
        std::vector<std::string> r;
        for (size_t i = from; i < words.size() && i < ps.size(); ++i)
            r.push_back(words[i] + (ps[i].reconstructed ? "r" : ""));
        return r;
    }
    std::unique_ptr<TestPlugin> plugin_;
};

TEST_F(ReconstructTest, GapOverAKnownProgramIsFilledWithReconstructedInstructions)
{
    code(0x1000, {movi(1, 3), NOP, subi(1, 1), bnz(1, -1), str(1, 0x200), NOP});
    traced(0x1000);
    ASSERT_TRUE(plugin_->reconstructGap(0x1014, true));
    const std::vector<std::string> want = {"I:1000@0",  "I:1004@0r", "I:1008@0r", "I:100c@0r", "I:1008@0r",
                                           "I:100c@0r", "I:1008@0r", "I:100c@0r", "I:1010@0r", "D:200=0r"};
    EXPECT_EQ(out(), want);
    // The model followed: r1 is 0 and the store reached data memory.
    uint64_t v = 1;
    EXPECT_EQ(plugin_->cpuPlugin()->hostTable().getRegister(plugin_->cpuPlugin(), 0, 1, &v), 0xff);
    EXPECT_EQ(v, 0u);
    uint8_t bytes[8] = {};
    EXPECT_TRUE(plugin_->cpuPlugin()->readData(0x200, 4, bytes));
}

TEST_F(ReconstructTest, SequentialSuccessorAsTargetSucceedsWithoutPackets)
{
    code(0x1000, {NOP, NOP});
    traced(0x1000);
    EXPECT_TRUE(plugin_->reconstructGap(0x1004, true));
    EXPECT_EQ(out(), std::vector<std::string>{"I:1000@0"});
}

TEST_F(ReconstructTest, LoopThatNeverReachesTheTargetStopsAtTheBudget)
{
    code(0x1000, {NOP, b(0)});
    for (uint32_t aggressiveness : {0u, 1u}) {
        SCOPED_TRACE(aggressiveness);
        plugin_->resetOutput();
        setOptions(aggressiveness, false);
        traced(0x1000);
        EXPECT_FALSE(plugin_->reconstructGap(0x2000, true));
        const std::vector<std::string> got = out();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "E2");
        EXPECT_EQ(got.size(), aggressiveness ? 1u + 40u + 1u : 2u);
        if (aggressiveness) {
            EXPECT_EQ(got[1], "I:1004@0r");
        }
    }
}

TEST_F(ReconstructTest, ForksOfAnUnknownConditionAreWalkedBothWays)
{
    // Both paths reach the target: ambiguous, event 2 and no packets.
    code(0x3000, {bnz(5, 2), b(1), NOP});
    traced(0x3000, 2);
    EXPECT_FALSE(plugin_->reconstructGap(0x3008, true));
    EXPECT_EQ(out(), (std::vector<std::string>{"I:3000@0", "E2"}));

    // Only the not-taken path reaches the target: its packets are taken.
    plugin_->resetOutput();
    code(0x4000, {bnz(5, 8), NOP, NOP});
    traced(0x4000, 2);
    EXPECT_TRUE(plugin_->reconstructGap(0x4008, true));
    EXPECT_EQ(out(), (std::vector<std::string>{"I:4000@0", "I:4004@0r"}));

    // A fork inside the walk: the register is unknown at a later branch.
    plugin_->resetOutput();
    code(0x5000, {NOP, bnz(6, 0x40), NOP, NOP});
    traced(0x5000);
    EXPECT_TRUE(plugin_->reconstructGap(0x500C, true));
    EXPECT_EQ(out(), (std::vector<std::string>{"I:5000@0", "I:5004@0r", "I:5008@0r"}));
}

TEST_F(ReconstructTest, ArmParcelsWithTheLongPrefixAreReadAsTwo)
{
    make(TRACE_CPU_FAMILY_ARM);
    const uint8_t parcels[8] = {0x00, 0xF0, 0x34, 0x12, 0x00, 0xE0, 0x00, 0x00};
    plugin_->opcodeCache().poke(0x6000, parcels, 8);
    TS_Packet packets[200];
    for (const auto& c : {std::pair<uint64_t, uint32_t>{0x6000, 0xF0001234}, {0x6004, 0xE000}}) {
        uint32_t count = 1;
        CpuStateCheckpoint* link = nullptr;
        plugin_->walkImage(c.first, 1, 0x9000, true, packets, 100, 2, &count, &link, 0);
        EXPECT_EQ(packets[0].u.instr.opcode, c.second);
        EXPECT_EQ(count, 1u);
        delete link;
    }
}

TEST_F(ReconstructTest, PendingInstructionTakesItsTracedOrReconstructedDataPackets)
{
    // A load with no traced data: the library's packet is appended.
    code(0x7000, {ldr(2, 0x300), NOP});
    const uint8_t word[4] = {0x78, 0x56, 0x34, 0x12};
    plugin_->cpuPlugin()->state().memory.write(0x300, word, 4);
    traced(0x7000);
    traced(0x7004);
    EXPECT_EQ(out(), (std::vector<std::string>{"I:7000@0", "D:300=12345678r", "I:7004@0"}));

    // 65 traced data packets: all are applied, with the warning unless quiet.
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        plugin_->resetOutput();
        setOptions(0, quiet);
        traced(0x7000);
        for (int i = 0; i < 65; ++i) plugin_->addDataPacket(0, 0x300, 4, 1, 0);
        MessageCapture cap;
        traced(0x7004);
        int warnings = 0;
        for (const auto& m : cap.messages())
            warnings += m.text == "More than 64 loads/stores traced with a single instruction!";
        EXPECT_EQ(warnings, quiet ? 0 : 1);
    }
}

}  // namespace
