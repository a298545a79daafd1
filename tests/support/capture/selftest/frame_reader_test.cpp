// The output-file frame reader on frames written out byte by byte: data bit
// 0 from the auxiliary byte, immediate and delayed ID changes (also across a
// frame boundary), padding, triggers, and what makes a file unsound; then
// both file forms.
#include "capture/frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"

namespace {

using stm_test::FrameReadResult;
using stm_test::readFrames;
using Bytes = std::vector<uint8_t>;

TEST(FrameReader, GoldenFrame)
{
    // 21: ID 0x10; A1; B2 + aux bit 1 = B3; C3; 41: ID 0x20; D5;
    // 01: ID 0 delayed (aux bit 3), so E6 is still 0x20's; then padding.
    const Bytes f{0x21, 0xA1, 0xB2, 0xC3, 0x41, 0xD5, 0x01, 0xE6, 0, 0, 0, 0, 0, 0, 0, 0x0A};
    const FrameReadResult r = readFrames(f);
    EXPECT_TRUE(r.valid());
    EXPECT_EQ(r.frames, 1u);
    EXPECT_EQ(r.streams.at(0x10), (Bytes{0xA1, 0xB3, 0xC3}));
    EXPECT_EQ(r.streams.at(0x20), (Bytes{0xD5, 0xE6}));
    EXPECT_EQ(r.streams.size(), 2u);
    EXPECT_EQ(r.paddingBytes, 7u);
    ASSERT_EQ(r.runs.size(), 3u);
    EXPECT_EQ(r.runs[2].id, 0);
}

TEST(FrameReader, DelayedChangeAtAFrameStartLeavesTheNextByteToTheOldId)
{
    // Frame 1 sets ID 0x11 and carries 14 bytes of it (even ones with bit 0
    // clear); frame 2 starts with 0x21 and aux bit 0 set: byte 1 (0x99) is
    // still 0x11's, the rest is 0x10's. A data byte 0x44 at position 4 with
    // aux bit 2 set is 0x45.
    Bytes f(32, 0);
    f[0] = 0x23;
    for (int i = 1; i < 15; i++) f[i] = static_cast<uint8_t>(2 * i);
    f[16] = 0x21;
    f[17] = 0x99;
    f[18] = 0x42;
    f[19] = 0x43;
    f[20] = 0x44;
    for (int i = 21; i < 31; i++) f[i] = 0x50;
    f[31] = 0x01 | 0x04;
    const FrameReadResult r = readFrames(f);
    EXPECT_TRUE(r.valid());
    Bytes first;
    for (int i = 1; i < 15; i++) first.push_back(static_cast<uint8_t>(2 * i));
    first.push_back(0x99);
    EXPECT_EQ(r.streams.at(0x11), first);
    Bytes second{0x42, 0x43, 0x45};
    second.insert(second.end(), 10, 0x50);
    EXPECT_EQ(r.streams.at(0x10), second);
}

TEST(FrameReader, TwoChangesAndADelayedOneInFlight)
{
    // 21 (0x10, delayed) 01 23 (0x11, immediate, while 0x10 is still
    // waiting at position 2) ...: at position 2 the waiting change takes
    // effect first, then the immediate one; byte 3 belongs to 0x11.
    Bytes f(16, 0);
    f[0] = 0x21;
    f[1] = 0x01;
    f[2] = 0x23;
    f[3] = 0x03;
    f[4] = 0x01;  // ID 0: padding from here
    f[15] = 0x01;
    Bytes before(16, 0);
    before[0] = 0x41;  // ID 0x20 in force before: 0x77 and 13 zeros
    before[1] = 0x77;
    Bytes both = before;
    both.insert(both.end(), f.begin(), f.end());
    const FrameReadResult r = readFrames(both);
    EXPECT_TRUE(r.valid());
    Bytes of20{0x77};
    of20.insert(of20.end(), 13, 0);
    of20.push_back(0x01);
    EXPECT_EQ(r.streams.at(0x20), of20);   // the delayed change leaves byte 1 to 0x20...
    EXPECT_EQ(r.streams.count(0x10), 0u);  // ...and is overtaken at position 2
    EXPECT_EQ(r.streams.at(0x11), (Bytes{0x03}));
}

TEST(FrameReader, CountsAndProblems)
{
    struct Case {
        const char* name;
        Bytes bytes;
        size_t frames, unowned, redundant, triggers, problems;
    };
    Bytes plain(16, 0);
    plain[0] = 0x21;  // ID 0x10, then zeros of 0x10

    Bytes unowned = plain;
    unowned[0] = 0x20;  // two data bytes before the first ID change
    unowned[2] = 0x21;

    Bytes redundant = plain;
    redundant[2] = 0x21;

    Bytes trigger = plain;
    trigger[2] = 0xFB;

    Bytes late = plain;
    late[14] = 0x23;
    late[15] = 0x80;  // delayed change with no next byte in the frame

    Bytes dirtyPad = plain;
    dirtyPad[2] = 0x01;
    dirtyPad[3] = 0x05;

    Bytes partial = plain;
    partial.insert(partial.end(), 4, 0);

    const Case cases[] = {
        {"plain", plain, 1, 0, 0, 0, 0},
        {"data before any ID", unowned, 1, 2, 0, 0, 0},
        {"change to the ID in force", redundant, 1, 0, 1, 0, 0},
        {"trigger", trigger, 1, 0, 0, 1, 0},
        {"delayed change at position 14", late, 1, 0, 0, 0, 1},
        {"padding that is not zero", dirtyPad, 1, 0, 0, 0, 1},
        {"partial frame at the end", partial, 1, 0, 0, 0, 1},
        {"empty", {}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameReadResult r = readFrames(c.bytes);
        EXPECT_EQ(r.frames, c.frames);
        EXPECT_EQ(r.unownedBytes, c.unowned);
        EXPECT_EQ(r.redundantChanges, c.redundant);
        EXPECT_EQ(r.triggers, c.triggers);
        EXPECT_EQ(r.problems.size(), c.problems);
    }
    // Bytes after a trigger belong to 0x7D and are no stream.
    EXPECT_EQ(readFrames(trigger).streams.at(0x10), Bytes{0});
    // The delayed change at position 14 still holds from the next frame on.
    Bytes lateThen = late;
    for (uint8_t i = 0; i < 15; i++) lateThen.push_back(static_cast<uint8_t>(0x40 + 2 * i));
    lateThen.push_back(0);
    const FrameReadResult afterLate = readFrames(lateThen);
    EXPECT_EQ(afterLate.streams.at(0x10), Bytes(13, 0));
    Bytes ofNext;
    for (uint8_t i = 0; i < 15; i++) ofNext.push_back(static_cast<uint8_t>(0x40 + 2 * i));
    EXPECT_EQ(afterLate.streams.at(0x11), ofNext);
    // The problem names the file offset.
    EXPECT_EQ(readFrames(partial).problems.at(0), "offset 16: partial frame at the end");
}

TEST(FrameReader, ReadsBothFileForms)
{
    kvt_test::TempDirEnv env;
    const Bytes frames{0x21, 0xA1, 0xB2, 0xC3, 0x41, 0xD5, 0x01, 0xE6, 0, 0, 0, 0, 0, 0, 0, 0x0A};
    kvt_test::writeFile(env.file("out.bin"), std::string(frames.begin(), frames.end()));
    const FrameReadResult f = stm_test::readOutputFile(env.file("out.bin"), stm_test::OutputForm::Frames);
    EXPECT_TRUE(f.valid());
    EXPECT_EQ(f.streams.at(0x20), (Bytes{0xD5, 0xE6}));

    const FrameReadResult raw =
        stm_test::readOutputFile(env.file("out.bin"), stm_test::OutputForm::RawData, 0x20);
    EXPECT_TRUE(raw.valid());
    EXPECT_EQ(raw.streams.at(0x20), frames);
    EXPECT_EQ(raw.frames, 0u);

    kvt_test::writeFile(env.file("empty.bin"), "");
    EXPECT_TRUE(
        stm_test::readOutputFile(env.file("empty.bin"), stm_test::OutputForm::RawData, 1).streams.empty());

    const FrameReadResult missing =
        stm_test::readOutputFile(env.file("none.bin"), stm_test::OutputForm::Frames);
    ASSERT_EQ(missing.problems.size(), 1u);
    EXPECT_EQ(missing.problems[0], "cannot read " + env.file("none.bin"));
}

}  // namespace
