// The processor state model: register stamps and masks, the paged data
// memory (page search order, the page limit, accesses across pages and
// valid-bit groups), and checkpoints with nested undo and redo.
#include "dbserv/trace/trace_plugins/core/cpu_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dbserv/trace/trace_register_info.h"

namespace {

// Eight registers numbered 0 to 7.
class CpuStateTest : public ::testing::Test {
protected:
    // Each test gets a new fixture, so the model is rebuilt from eight register descriptions with
    // no values, no memory pages and no active checkpoint.
    void SetUp() override
    {
        for (uint32_t i = 0; i < 8; ++i) info_[i].num = i;
        model_.rebuild(info_, 8);
    }

    // Value and mask of every register, and every known memory byte of the
    // addresses the tests use.
    std::string snapshot()
    {
        // The format is "value/mask " for each register in index order, then a byte or "-" plus
        // "," for each entry of addresses_. For example, "9/255" means value 9 with all eight
        // bytes valid.
        std::string s;
        for (uint32_t i = 0; i < model_.count(); ++i) {
            const CpuRegisterState* r = model_.reg(i);
            s += std::to_string(r->value) + "/" + std::to_string(r->mask) + " ";
        }
        for (uint64_t a : addresses_) {
            uint8_t b = 0;
            // read fails for a byte that is not valid, and that byte shows as "-". Because b is
            // reset on each pass, an earlier byte cannot leak into a later one.
            s += model_.memory.read(a, 1, &b) ? std::to_string(b) : std::string("-");
            s += ",";
        }
        return s;
    }

    TraceRegisterInfo info_[8];
    CpuStateModel model_;
    std::vector<uint64_t> addresses_;
};

TEST_F(CpuStateTest, RegisterOperationsFollowTheirStampsAndMasks)
{
    CpuRegisterState* r = model_.reg(1);
    // A full set at stamp 10 makes every byte valid, so the mask is 0xff, with one bit per byte.
    r->set(0x1122334455667788ULL, 10);
    r->invalidate(9);  // older than the state: nothing
    EXPECT_EQ(r->mask, 0xff);
    // Only the low four bytes are replaced. The high half 0x11223344 is kept.
    r->setLow32(0xAABBCCDD, 11);
    EXPECT_EQ(r->value, 0x11223344AABBCCDDULL);
    // The low half is zeroed and mask bits 0 to 3 are cleared, so 0xff becomes 0xf0.
    r->invalidateLow32(12);
    EXPECT_EQ(r->value, 0x1122334400000000ULL);
    EXPECT_EQ(r->mask, 0xf0);
    r->setIfNewer(5, CPU_STATE_NO_TIME);  // the invalid packet number changes nothing
    r->setIfNewer(5, 11);                 // older: nothing
    EXPECT_EQ(r->value, 0x1122334400000000ULL);
    // Stamp 12 is not older than the last change, made at 12, so the whole value becomes 5.
    r->setIfNewer(5, 12);
    EXPECT_EQ(r->value, 5u);
    // Index 8 is past the eight registers, so reg returns null rather than indexing out of range.
    EXPECT_EQ(model_.reg(8), nullptr);

    // Every register loses both its valid bytes and its stamp.
    model_.invalidateRegisters();
    EXPECT_EQ(r->mask, 0);
    EXPECT_EQ(r->time, 0u);
}

TEST_F(CpuStateTest, PagesMoveOneStepForwardAndTheOldestGoesAtTheLimit)
{
    CpuDataMemory& m = model_.memory;
    const uint8_t b = 7;
    // Three writes create three pages, ordered from oldest to newest as 0x1000, 0x2000, 0x3000.
    for (uint64_t base : {0x1000u, 0x2000u, 0x3000u}) m.write(base, &b, 1);
    ASSERT_EQ(m.pages().newest->base, 0x3000u);
    // The hit swaps 0x1000 with its newer neighbour, giving 0x2000, 0x1000, 0x3000.
    ASSERT_NE(m.findPage(0x1000), nullptr);  // the oldest moves one place toward the front
    EXPECT_EQ(m.pages().oldest->base, 0x2000u);
    EXPECT_EQ(m.pages().newest->base, 0x3000u);
    // A second hit on 0x1000 gives 0x2000, 0x3000, 0x1000, so 0x1000 is now the newest.
    ASSERT_NE(m.findPage(0x1000), nullptr);
    EXPECT_EQ(m.pages().newest->base, 0x1000u);
    EXPECT_EQ(m.findPage(0x4000), nullptr);

    m.clear();
    // This makes one page more than the limit, at consecutive page bases. The first page, at base
    // 0, is dropped, so the oldest page left is the one at CPU_DATA_PAGE_SIZE.
    for (uint32_t i = 0; i <= CPU_DATA_MAX_PAGES; ++i) m.newPage(uint64_t{i} * CPU_DATA_PAGE_SIZE);
    EXPECT_EQ(m.pageCount(), CPU_DATA_MAX_PAGES);
    EXPECT_EQ(m.findPage(0), nullptr);
    EXPECT_EQ(m.pages().oldest->base, CPU_DATA_PAGE_SIZE);
}

// Accesses that cross a page or a group of eight valid bits change exactly
// their own bytes.
TEST_F(CpuStateTest, AccessesAcrossPagesAndValidBitGroupsStayWithinTheirBytes)
{
    CpuDataMemory& m = model_.memory;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The bytes run from 0x1FFC to 0x2003, so the page boundary at 0x2000 splits the write.
    m.write(0x1FFC, bytes, 8);  // four bytes on each of two pages
    EXPECT_EQ(m.pageCount(), 2u);
    uint8_t out[8] = {};
    ASSERT_TRUE(m.read(0x1FFC, 8, out));
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);

    // These are bytes 2 to 5 of the write, two on each side of the boundary. So 0x1FFD (byte 1)
    // stays valid, and 0x2002 (byte 6) still holds 7.
    m.invalidate(0x1FFE, 4);  // bytes 0x1FFE to 0x2001
    uint8_t b = 0;
    EXPECT_TRUE(m.read(0x1FFD, 1, &b));
    EXPECT_FALSE(m.read(0x1FFE, 1, &b));
    EXPECT_FALSE(m.read(0x2001, 1, &b));
    EXPECT_TRUE(m.read(0x2002, 1, &b));
    EXPECT_EQ(b, 7);

    // The write covers 0x3005 to 0x300A on a third page. The invalidation covers 0x3006 to 0x3009,
    // so 0x300A keeps bytes[5], which is 6.
    m.write(0x3005, bytes, 6);  // across the valid-bit groups of 0x3000 and 0x3008
    m.invalidate(0x3006, 4);
    EXPECT_TRUE(m.read(0x3005, 1, &b));
    EXPECT_FALSE(m.read(0x3009, 1, &b));
    EXPECT_TRUE(m.read(0x300A, 1, &b));
    EXPECT_EQ(b, 6);
}

// One step of a checkpoint sequence.
struct Step {
    // The interpreter in UndoAndRedoGiveTheRecordedStates gives each code its meaning.
    char op;  // w write byte, i invalidate, r set register, c clear memory, k checkpoint,
              // n nested checkpoint, u undo, d redo, x expect
    uint64_t a;
    // For 'w' only the low byte is written. For 'r' the whole value is set.
    uint64_t v;
    const char* expect;  // for x: the snapshot
};

// The name becomes the test's suffix through the name generator passed to
// INSTANTIATE_TEST_SUITE_P.
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

// The fixture's model and snapshot are combined with one SequenceCase per instantiation.
class CheckpointSequence : public CpuStateTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(CheckpointSequence, UndoAndRedoGiveTheRecordedStates)
{
    // The snapshot covers two bytes on one page and one byte on the page at 0x2000.
    addresses_ = {0x10, 0x11, 0x2000};
    CpuStateCheckpoint* outer = nullptr;
    CpuStateCheckpoint* inner = nullptr;
    for (const Step& s : GetParam().steps) {
        const auto b = static_cast<uint8_t>(s.v);
        switch (s.op) {
            case 'w':
                model_.memory.write(s.a, &b, 1);
                break;
            case 'i':
                model_.memory.invalidate(s.a, 1);
                break;
            case 'r':
                // Every register change uses stamp 1, so stamps never block a set.
                model_.reg(static_cast<uint32_t>(s.a))->set(s.v, 1);
                break;
            case 'c':
                model_.memory.clear();
                break;
            case 'k':
                // While outer is active, the model records later changes into it so they can be
                // undone.
                outer = new CpuStateCheckpoint(&model_);
                model_.setActive(outer);
                break;
            case 'n':
                inner = new CpuStateCheckpoint(&model_);
                // 'n' always hangs the inner checkpoint under outer, so these sequences nest only
                // one level deep. Undo and redo are still called on outer alone.
                outer->nested = inner;
                model_.setActive(inner);
                break;
            case 'u':
                // The model is deactivated first, so the restoring writes of undo and redo are not
                // recorded as new changes.
                model_.setActive(nullptr);
                outer->undo();
                break;
            case 'd':
                model_.setActive(nullptr);
                outer->redo();
                break;
            case 'x':
                EXPECT_EQ(snapshot(), s.expect);
                break;
            default:
                FAIL();
        }
    }
    delete outer;
}

// kBase is register 1 holding 9 with all bytes valid, 0x10 holding 1, and 0x11 and 0x2000 unknown.
// kAfter adds register 1 set to 4, register 2 set to 6, 0x10 set to 2 and 0x11 set to 3.
const char* const kBase = "0/0 9/255 0/0 0/0 0/0 0/0 0/0 0/0 1,-,-,";
const char* const kAfter = "0/0 4/255 6/255 0/0 0/0 0/0 0/0 0/0 2,3,-,";

INSTANTIATE_TEST_SUITE_P(
    Sequences, CheckpointSequence,
    ::testing::Values(SequenceCase{"WritesAndRegisters",
                                   {{'w', 0x10, 1, nullptr},
                                    {'r', 1, 9, nullptr},
                                    {'x', 0, 0, kBase},
                                    {'k', 0, 0, nullptr},
                                    {'w', 0x10, 2, nullptr},
                                    {'w', 0x11, 3, nullptr},
                                    {'r', 1, 4, nullptr},
                                    {'r', 2, 6, nullptr},
                                    {'x', 0, 0, kAfter},
                                    {'u', 0, 0, nullptr},
                                    {'x', 0, 0, kBase},
                                    {'d', 0, 0, nullptr},
                                    {'x', 0, 0, kAfter},
                                    {'u', 0, 0, nullptr},
                                    {'x', 0, 0, kBase}}},
                      SequenceCase{"InvalidationIsUndone",
                                   {{'w', 0x10, 1, nullptr},
                                    {'r', 1, 9, nullptr},
                                    {'k', 0, 0, nullptr},
                                    {'i', 0x10, 0, nullptr},
                                    {'x', 0, 0, "0/0 9/255 0/0 0/0 0/0 0/0 0/0 0/0 -,-,-,"},
                                    {'u', 0, 0, nullptr},
                                    {'x', 0, 0, kBase},
                                    {'d', 0, 0, nullptr},
                                    {'x', 0, 0, "0/0 9/255 0/0 0/0 0/0 0/0 0/0 0/0 -,-,-,"}}},
                      SequenceCase{"ClearUnderACheckpoint",
                                   {{'w', 0x10, 1, nullptr},
                                    {'r', 1, 9, nullptr},
                                    {'k', 0, 0, nullptr},
                                    {'w', 0x11, 5, nullptr},
                                    {'c', 0, 0, nullptr},
                                    {'w', 0x2000, 8, nullptr},
                                    {'x', 0, 0, "0/0 9/255 0/0 0/0 0/0 0/0 0/0 0/0 -,-,8,"},
                                    {'u', 0, 0, nullptr},
                                    {'x', 0, 0, kBase},
                                    {'d', 0, 0, nullptr},
                                    {'x', 0, 0, "0/0 9/255 0/0 0/0 0/0 0/0 0/0 0/0 -,-,8,"},
                                    {'u', 0, 0, nullptr},
                                    {'x', 0, 0, kBase}}},
                      SequenceCase{"NestedCheckpoints",
                                   {{'w', 0x10, 1, nullptr},
                                    {'r', 1, 9, nullptr},
                                    {'k', 0, 0, nullptr},
                                    {'w', 0x10, 2, nullptr},
                                    {'r', 1, 4, nullptr},
                                    {'n', 0, 0, nullptr},
                                    {'w', 0x11, 3, nullptr},
                                    {'r', 2, 6, nullptr},
                                    {'x', 0, 0, kAfter},
                                    {'u', 0, 0, nullptr},
                                    {'x', 0, 0, kBase},
                                    {'d', 0, 0, nullptr},
                                    {'x', 0, 0, kAfter}}},
                      SequenceCase{"NestedClear",
                                   {{'w', 0x10, 1, nullptr},
                                    {'r', 1, 9, nullptr},
                                    {'k', 0, 0, nullptr},
                                    {'w', 0x10, 2, nullptr},
                                    {'n', 0, 0, nullptr},
                                    {'c', 0, 0, nullptr},
                                    {'w', 0x11, 3, nullptr},
                                    {'x', 0, 0, "0/0 9/255 0/0 0/0 0/0 0/0 0/0 0/0 -,3,-,"},
                                    {'u', 0, 0, nullptr},
                                    {'x', 0, 0, kBase},
                                    {'d', 0, 0, nullptr},
                                    {'x', 0, 0, "0/0 9/255 0/0 0/0 0/0 0/0 0/0 0/0 -,3,-,"}}}),
    [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.name); });

// Random writes, invalidations, register changes and clears under nested
// checkpoints: undo gives exactly the state before the outer checkpoint,
// redo exactly the state after the last change.
TEST_F(CpuStateTest, RandomChangesUnderNestedCheckpointsUndoAndRedoExactly)
{
    // The 24 snapshot addresses 0xFF8 to 0x100F straddle 0x1000, so changes span the page boundary
    // there.
    for (uint64_t a = 0xFF8; a < 0x1010; ++a) addresses_.push_back(a);
    // A fixed seed makes all 200 rounds repeat identically, so a failing round can be replayed.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // The six set-up changes of each round must not be recorded by the checkpoints of the
        // previous round.
        model_.setActive(nullptr);
        auto mutate = [&](int n) {
            for (int k = 0; k < n; ++k) {
                // Starts fall between 0xFF8 and 0x100B and lengths between 1 and 8. The last byte
                // can therefore reach 0x1012.
                const uint64_t a = 0xFF8 + rng() % 20;
                const uint32_t len = 1 + rng() % 8;
                uint8_t bytes[8];
                for (auto& x : bytes) x = static_cast<uint8_t>(rng());
                // Out of ten draws, case 0 clears memory only one time in four, cases 1 and 2
                // invalidate, and cases 3 to 5 change a register. The remaining four draws write
                // bytes.
                switch (rng() % 10) {
                    case 0:
                        if (rng() % 4 == 0) model_.memory.clear();
                        break;
                    case 1:
                    case 2:
                        model_.memory.invalidate(a, len);
                        break;
                    case 3:
                        model_.reg(rng() % 8)->set(rng(), 1);
                        break;
                    case 4:
                        model_.reg(rng() % 8)->setLow32(rng(), 1);
                        break;
                    case 5:
                        model_.reg(rng() % 8)->invalidateLow32(1);
                        break;
                    default:
                        model_.memory.write(a, bytes, len);
                        break;
                }
            }
        };
        // These changes are not recorded. They only build a base state that undo must return to.
        mutate(6);
        const std::string before = snapshot();
        auto* outer = new CpuStateCheckpoint(&model_);
        model_.setActive(outer);
        mutate(static_cast<int>(rng() % 12));
        CpuStateCheckpoint* parent = outer;
        // The chain has zero to two nested checkpoints, each hung under the previous one and made
        // active in turn.
        const int depth = static_cast<int>(rng() % 3);
        for (int d = 0; d < depth; ++d) {
            auto* n = new CpuStateCheckpoint(&model_);
            parent->nested = n;
            model_.setActive(n);
            mutate(static_cast<int>(rng() % 12));
            parent = n;
        }
        const std::string after = snapshot();
        model_.setActive(nullptr);
        outer->undo();
        ASSERT_EQ(snapshot(), before);
        outer->redo();
        ASSERT_EQ(snapshot(), after);
        // A second undo after redo checks that undo and redo can alternate.
        outer->undo();
        ASSERT_EQ(snapshot(), before);
        delete outer;
    }
}

}  // namespace
