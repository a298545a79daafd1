// The formatter-frame builder: frames decoded by hand position by position,
// the two ID-change shapes, padding and triggers, and round trips through
// the independent frame reader for every run-length shape.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/frame_reader.h"

namespace {

using stm_test::FrameBuilder;
using stm_test::FrameSlot;
using Bytes = std::vector<uint8_t>;

TEST(FrameBuilder, GoldenFrameDecodedByHand)
{
    FrameBuilder fb;
    fb.data(0x10, {0xA1, 0xB3, 0xC3}).data(0x20, {0xD5, 0xE6});
    // pos 0   0x21  ID 0x10, immediate
    // pos 1   A1    0x10
    // pos 2   B2    0x10, bit 0 in aux bit 1 -> B3
    // pos 3   C3    0x10 (ends on an odd position)
    // pos 4   0x41  ID 0x20, immediate
    // pos 5   D5    0x20
    // pos 6   0x01  ID 0 (padding), delayed: aux bit 3 set
    // pos 7   E6    still 0x20 (it stood at pos 6 and moved behind the change)
    // pos 8-14      ID-0 padding zeros
    // aux     0x0A  bits 1 and 3
    const Bytes expected{0x21, 0xA1, 0xB2, 0xC3, 0x41, 0xD5, 0x01, 0xE6, 0, 0, 0, 0, 0, 0, 0, 0x0A};
    EXPECT_EQ(fb.frames(), expected);
    EXPECT_EQ(fb.streams().at(0x10), (Bytes{0xA1, 0xB3, 0xC3}));
    EXPECT_EQ(fb.streams().at(0x20), (Bytes{0xD5, 0xE6}));
    EXPECT_EQ(fb.streams().size(), 2u);
    EXPECT_EQ(fb.immediateChanges(), 2u);
    EXPECT_EQ(fb.delayedChanges(), 0u);  // the padding change of frames() is not recorded
    EXPECT_EQ(fb.position(), 7u);
}

TEST(IdPerFrame, EveryFrameOpensWithItsIdAndEachIdKeepsItsOwnPlaceInTheStream)
{
    const Bytes stream{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                       0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF1};
    // Frame 0: ID 0x10 (0x21) and stream bytes 0-13; bit 0 of the bytes at
    // the even positions 2, 4 ... 14 (0x22 0x44 0x66 0x88 0xAA 0xCC 0xEE:
    // all clear) goes to the aux byte, which stays 0.
    // Frame 1: ID 0x11 (0x23) and stream bytes 0-13 again.
    // Frame 2: ID 0x10 goes on with byte 14 (0xF1), then wraps to 0-12; the
    // bytes at even positions are 0x11 0x33 0x55 0x77 0x99 0xBB 0xDD, all
    // with bit 0 set: written as 0x10 0x32 ... and aux bits 1-7 (0xFE).
    const Bytes f0{0x21, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00};
    const Bytes f1{0x23, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00};
    const Bytes f2{0x21, 0xF1, 0x10, 0x22, 0x32, 0x44, 0x54, 0x66,
                   0x76, 0x88, 0x98, 0xAA, 0xBA, 0xCC, 0xDC, 0xFE};
    Bytes expected = f0;
    expected.insert(expected.end(), f1.begin(), f1.end());
    expected.insert(expected.end(), f2.begin(), f2.end());
    // 60 bytes hold three whole frames.
    EXPECT_EQ(stm_test::idPerFrame(60, {0x10, 0x11}, stream), expected);
}

TEST(FrameBuilder, RunEndingOnAnEvenPositionGivesADelayedChange)
{
    FrameBuilder fb;
    fb.data(0x10, {0x01, 0x02}).data(0x11, {0x04});
    // pos 0 0x21 ID 0x10; pos 1 01; pos 2 0x23 ID 0x11 delayed (aux bit 1);
    // pos 3 02 (still 0x10); pos 4: 04 moved behind a delayed ID-0 change
    // (aux bit 2), pos 5 04 (still 0x11); then zeros.
    const Bytes expected{0x21, 0x01, 0x23, 0x02, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x06};
    EXPECT_EQ(fb.frames(), expected);
    EXPECT_EQ(fb.delayedChanges(), 1u);
    EXPECT_EQ(fb.immediateChanges(), 1u);
}

TEST(FrameBuilder, ChangesAtTheEndOfAFrame)
{
    Bytes thirteen;
    for (uint8_t i = 1; i <= 13; i++) thirteen.push_back(static_cast<uint8_t>(0x10 + i));

    // Thirteen bytes fill positions 1-13; a change at position 14 is
    // immediate and the new ID's first byte opens the next frame (bit 0 of
    // 0x55 in aux bit 0).
    FrameBuilder a;
    a.data(0x10, thirteen).data(0x20, {0x55, 0x66});
    const Bytes fa = a.frames();
    ASSERT_EQ(fa.size(), 32u);
    EXPECT_EQ(fa[14], 0x41);
    EXPECT_EQ(fa[15], 0x00);  // aux: the 0x12, 0x14, ... at even positions have bit 0 clear
    EXPECT_EQ(fa[16], 0x54);
    EXPECT_EQ(fa[17], 0x66);
    EXPECT_EQ(fa[18], 0x01);  // padding: an immediate ID-0 change
    EXPECT_EQ(fa[31], 0x01);

    // Padding with one position left: the ID-0 change alone ends the frame.
    FrameBuilder b;
    b.data(0x10, thirteen);
    const Bytes fb = b.frames();
    ASSERT_EQ(fb.size(), 16u);
    EXPECT_EQ(fb[14], 0x01);
    EXPECT_EQ(fb[15] & 0x80, 0);

    // Twelve bytes end on position 12 (even): the change to 0x20 is delayed
    // at 12, the old byte moves to 13 and the new ID owns position 14.
    FrameBuilder c;
    c.data(0x10, Bytes(thirteen.begin(), thirteen.end() - 1)).data(0x20, {0x66});
    const Bytes fc = c.frames();
    ASSERT_EQ(fc.size(), 16u);
    EXPECT_EQ(fc[12], 0x41);
    EXPECT_EQ(fc[13], 0x1C);
    EXPECT_EQ(fc[14], 0x66);
    EXPECT_EQ(fc[15], 0x40);  // aux bit 6: the delayed change
}

TEST(FrameBuilder, TriggerAndPadding)
{
    FrameBuilder fb;
    fb.data(0x10, {0x01}).trigger(0x00).data(0x10, {0x03}).pad().data(0x10, {0x05});
    // Frame 1: 21 01 FB 00 21 03 01 00 ... (the pad's change is immediate at
    // position 6); frame 2: 21 05, padded by frames().
    const Bytes f = fb.frames();
    ASSERT_EQ(f.size(), 32u);
    EXPECT_EQ((Bytes{f[0], f[1], f[2], f[3], f[4], f[5], f[6]}),
              (Bytes{0x21, 0x01, 0xFB, 0x00, 0x21, 0x03, 0x01}));
    EXPECT_EQ(f[16], 0x21);
    EXPECT_EQ(f[17], 0x05);
    EXPECT_EQ(fb.streams().at(0x10), (Bytes{0x01, 0x03, 0x05}));
    EXPECT_EQ(fb.streams().count(0x7D), 0u);
    EXPECT_EQ(fb.streams().count(0), 0u);
    // pad() at a frame boundary adds nothing.
    FrameBuilder empty;
    EXPECT_TRUE(empty.pad().frames().empty());
}

TEST(FrameBuilder, FramesLeavesTheBuilderAsItWas)
{
    FrameBuilder fb;
    fb.data(0x10, {1, 2, 3});
    const Bytes once = fb.frames();
    EXPECT_EQ(fb.frames(), once);
    fb.data(0x10, {4});
    EXPECT_EQ(fb.streams().at(0x10), (Bytes{1, 2, 3, 4}));
    // 4 stands at position 4 and moves behind the padding's delayed change.
    EXPECT_EQ(fb.frames()[4], 0x01);
    EXPECT_EQ(fb.frames()[5], 4);
}

TEST(FrameSlots, HandWrittenFrame)
{
    std::vector<FrameSlot> slots(15, FrameSlot::data(0));
    slots[0] = FrameSlot::id(0x10, true);
    slots[1] = FrameSlot::data(0xFF);
    slots[4] = FrameSlot::data(0x45);
    slots[7] = FrameSlot::data(0x81);
    slots[14] = FrameSlot::id(0x7D, true);
    const auto f = stm_test::frameFromSlots(slots);
    EXPECT_EQ(f[0], 0x21);
    EXPECT_EQ(f[1], 0xFF);
    EXPECT_EQ(f[4], 0x44);
    EXPECT_EQ(f[7], 0x81);  // odd positions keep bit 0
    EXPECT_EQ(f[14], 0xFB);
    EXPECT_EQ(f[15], 0x01 | 0x04 | 0x80);
}

// ---- round trips through the frame reader -------------------------------

// Reads the built frames back: the same per-ID bytes, the same byte order
// (padding included), valid frames, no change that repeats the ID in force.
void expectRoundTrip(const FrameBuilder& fb)
{
    size_t triggers = 0;
    for (size_t i = 0; i < fb.sequence().size(); i++)
        if (fb.sequence()[i].first == 0x7D && (i == 0 || fb.sequence()[i - 1].first != 0x7D)) triggers++;
    const Bytes frames = fb.frames();
    const stm_test::FrameReadResult r = stm_test::readFrames(frames);
    EXPECT_TRUE(r.valid()) << (r.problems.empty() ? "" : r.problems.front());
    EXPECT_EQ(r.streams, fb.streams());
    EXPECT_EQ(r.frames, frames.size() / 16);
    EXPECT_EQ(r.unownedBytes, 0u);
    EXPECT_EQ(r.redundantChanges, 0u);
    EXPECT_EQ(r.triggers, triggers);
    std::vector<std::pair<uint8_t, uint8_t>> seq;
    for (const auto& run : r.runs)
        for (uint8_t b : run.bytes) seq.emplace_back(run.id, b);
    std::vector<std::pair<uint8_t, uint8_t>> want = fb.sequence();
    ASSERT_GE(seq.size(), want.size());
    for (size_t i = want.size(); i < seq.size(); i++) want.emplace_back(0, 0);  // padding of frames()
    EXPECT_EQ(seq, want);
}

TEST(FrameRoundTrip, EveryRunLengthAndPositionOfTwoIds)
{
    size_t immediate = 0;
    size_t delayed = 0;
    for (size_t lead = 1; lead <= 16; lead++) {
        for (size_t n = 1; n <= 17; n++) {
            SCOPED_TRACE(testing::Message() << "lead " << lead << " run " << n);
            FrameBuilder fb;
            Bytes a(lead);
            Bytes b(n);
            for (size_t i = 0; i < lead; i++) a[i] = static_cast<uint8_t>(0x80 + i);  // bit 0 varies
            for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(0x31 + 3 * i);
            fb.data(0x10, a).data(0x6F, b).data(0x10, a);
            expectRoundTrip(fb);
            immediate += fb.immediateChanges();
            delayed += fb.delayedChanges();
        }
    }
    EXPECT_GT(immediate, 0u);
    EXPECT_GT(delayed, 0u);
}

TEST(FrameRoundTrip, RandomInterleavingOfUpToFourIdsWithTriggersAndPadding)
{
    const uint8_t ids[] = {0x10, 0x11, 0x20, 0x7C, 0x01};  // 0x01 as a source nobody configures
    for (uint32_t seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        FrameBuilder fb;
        for (int run = 0; run < 60; run++) {
            const uint32_t what = rng() % 20;
            if (what == 0) {
                fb.trigger(static_cast<uint8_t>(rng()));
            } else if (what == 1) {
                fb.pad();
            } else {
                Bytes b(1 + rng() % 40);
                for (auto& x : b) x = static_cast<uint8_t>(rng());
                fb.data(ids[rng() % (2 + seed % 4)], b);
            }
        }
        expectRoundTrip(fb);
    }
}

}  // namespace
