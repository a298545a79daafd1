#include "dbserv/trace/trace_plugins/core/trace_output_rings.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core_test_support.h"
#include "support/message_capture.h"

using namespace core_test;

namespace {

TS_Packet instruction(uint64_t address, uint64_t timetag)
{
    TS_Packet p;
    p.type = TS_PKT_INSTRUCTION;
    p.address = address;
    p.u.instr.timetag = timetag;
    return p;
}

TS_Packet event(int32_t e)
{
    TS_Packet p;
    p.type = TS_PKT_EVENT;
    p.u.event = e;
    return p;
}

TS_Marker marker(uint64_t timestamp)
{
    TS_Marker m;
    m.timestamp = timestamp;
    m.next_timetag = ~0ULL;
    return m;
}

// Stream buffers that say when they are reset and destroyed.
struct StreamBufLog {
    int resets = 0;
    int destroyed = 0;
};

class FakeStreamBuf : public TBS_StreamBufInterface {
public:
    FakeStreamBuf(uint32_t k, StreamBufLog* log) : key_(k), log_(log) {}
    ~FakeStreamBuf() override { ++log_->destroyed; }
    uint32_t key() const override { return key_; }
    void reset() override { ++log_->resets; }
    uint32_t bytesWritten() const override { return 0; }
    uint32_t packetCount() const override { return 0; }
    uint32_t markerCount() const override { return 0; }
    uint32_t pidCount() const override { return 0; }
    uint32_t packetOffset() const override { return 0; }
    int32_t fixupOffset() const override { return -1; }

private:
    uint32_t key_;
    StreamBufLog* log_;
};

class FakeBackend : public TBS_Backend {
public:
    TBS_EncoderInterface* createEncoder(const TBS_EncoderParams&) override { return nullptr; }
    TBS_StreamBufInterface* createStreamBuffer(uint32_t size) override
    {
        sizes.push_back(size);
        return new FakeStreamBuf(100 + static_cast<uint32_t>(sizes.size()), &log);
    }
    void selfCheck(const TBS_CheckParams&, TBS_StreamBufInterface*, const TS_Packet*, uint32_t) override {}
    std::vector<uint32_t> sizes;
    StreamBufLog log;
};

}  // namespace

// A decode takes the current buffer when the client has given it back, else
// the other one; ShmDone gives a buffer back by its key, or in a replay the
// one that is held. Both rings follow the same rules.
TEST(TraceOutputRings, DecodesTakeTheFreeBufferAndTheClientGivesThemBackByKey)
{
    for (const bool bytestream : {false, true}) {
        SCOPED_TRACE(bytestream ? "bytestream ring" : "packet ring");
        FakeBackend backend;  // outlives the buffers it made
        TraceProblemCounts problems;
        TraceOutputRings rings(problems);
        if (bytestream)
            ASSERT_TRUE(rings.createBytestreamRing(backend, 0x10000));
        else
            ASSERT_TRUE(rings.createPacketRing(0x10000, true, false));
        const auto key_of = [&] { return bytestream ? rings.bytestream()->key() : rings.current()->key; };
        const auto in_use = [&] { return bytestream ? rings.bytestream()->in_use : rings.current()->in_use; };
        const auto take = [&] {
            return bytestream ? rings.takeBytestreamBuffer() : rings.takePacketBuffer();
        };

        const uint32_t first = key_of();
        EXPECT_TRUE(take());
        EXPECT_EQ(key_of(), first) << "a free current buffer is taken";
        EXPECT_TRUE(take());
        const uint32_t second = key_of();
        EXPECT_NE(second, first) << "a held one is passed over";
        EXPECT_FALSE(take()) << "both held: taken all the same, and said";
        EXPECT_EQ(key_of(), first);

        rings.giveBack(bytestream, second, true);  // the other buffer's key
        EXPECT_TRUE(in_use());
        EXPECT_TRUE(take());
        EXPECT_EQ(key_of(), second);

        rings.giveBack(bytestream, 0xABCDEF, false);  // replay: the current one when held
        EXPECT_FALSE(in_use());
        rings.giveBack(bytestream, 0xABCDEF, false);  // else the other one
        EXPECT_TRUE(take());
        EXPECT_EQ(key_of(), second);
        EXPECT_TRUE(take());
        EXPECT_EQ(key_of(), first);
    }

    // Without rings there is nothing to give back.
    TraceProblemCounts problems;
    TraceOutputRings empty(problems);
    empty.giveBack(false, 1, true);
    empty.giveBack(true, 1, false);
    EXPECT_FALSE(empty.hasPacketRing());
    EXPECT_FALSE(empty.hasBytestreamRing());
}

TEST(TraceOutputRings, RingsAreMadeOnceAndReleasedWhole)
{
    TraceProblemCounts problems;
    uint32_t keys[2] = {};
    {
        FakeBackend backend;
        TraceOutputRings rings(problems);
        ASSERT_TRUE(rings.createPacketRing(0x10000, true, false));
        const TS_Packet_Buf* first = rings.current();
        keys[0] = first->key;
        keys[1] = first->next->key;
        EXPECT_TRUE(rings.packetRingShared());
        (void)rings.createPacketRing(0x20000, false, false);  // a ring exists: kept
        EXPECT_EQ(rings.current(), first);

        ASSERT_TRUE(rings.createBytestreamRing(backend, 0x4000));
        ASSERT_TRUE(rings.createBytestreamRing(backend, 0x4000));
        EXPECT_EQ(backend.sizes, (std::vector<uint32_t>{0x4000, 0x4000}));
        EXPECT_EQ(rings.bytestream()->next->next, rings.bytestream());

        rings.reset();
        EXPECT_EQ(backend.log.resets, 1) << "only the current bytestream buffer";
        rings.releaseBytestreamRing();
        EXPECT_EQ(backend.log.destroyed, 2);
        EXPECT_TRUE(rings.hasPacketRing());

        rings.release();
        EXPECT_FALSE(rings.hasPacketRing());
        EXPECT_FALSE(segmentExists(keys[0]));
        EXPECT_FALSE(segmentExists(keys[1]));

        (void)rings.createPacketRing(0x1000, false, false);
        EXPECT_FALSE(rings.packetRingShared());
        EXPECT_EQ(rings.current()->next, rings.current()) << "process memory: a ring of one";
        ASSERT_TRUE(rings.createPacketRing(0x10000, true, false));
        keys[0] = rings.current()->key;
    }
    // The rings go with their owner.
    EXPECT_FALSE(segmentExists(keys[0]));
}

// A full buffer and a full marker area drop what comes: counted by kind, the
// first of each warned once; what is stored keeps the time tags the markers
// need.
TEST(TraceOutputRings, StoresUntilFullThenDropsAndCounts)
{
    ProductSwitchGuard marker_stream({{XSW_TraceSeparateMarkerStream, 1}});
    TraceProblemCounts problems;
    TraceOutputRings rings(problems);
    (void)rings.createPacketRing(2 * sizeof(TS_Packet) + TS_MARKER_AREA_BYTES, false, true);
    kvt_test::MessageCapture capture;

    EXPECT_EQ(rings.lastTimeTag(), ~0ULL);
    EXPECT_EQ(rings.lastMarker(), nullptr);
    rings.storeMarker(marker(7));
    ASSERT_NE(rings.store(event(3)), nullptr);  // no time tag: the marker still waits
    EXPECT_EQ(rings.lastMarker()->next_timetag, ~0ULL);
    TS_Packet* slot = rings.store(instruction(0x40, 55));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->address, 0x40u);
    EXPECT_EQ(rings.lastTimeTag(), 55u);
    EXPECT_EQ(rings.lastMarker()->next_timetag, 55u);
    EXPECT_EQ(rings.freeSlots(), 0u);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(rings.store(instruction(0x44, 60)), nullptr);
    EXPECT_EQ(problems.get(TraceProblem::DroppedPacket), 3u);
    EXPECT_EQ(rings.lastTimeTag(), 55u) << "a dropped packet changes nothing";
    EXPECT_EQ(rings.packetCount(), 2u);

    for (uint32_t i = 1; i < TS_MARKER_AREA_COUNT + 2; ++i) rings.storeMarker(marker(i));
    EXPECT_EQ(rings.markerCount(), TS_MARKER_AREA_COUNT);
    EXPECT_EQ(rings.lastMarker()->timestamp, TS_MARKER_AREA_COUNT - 1);
    EXPECT_EQ(problems.get(TraceProblem::DroppedMarker), 2u);
    EXPECT_EQ(capture.messages().size(), 2u) << "one warning per kind";

    // A new decode counts afresh; a buffer without a marker area drops every
    // marker.
    problems.clear();
    TraceOutputRings plain(problems);
    (void)plain.createPacketRing(4 * sizeof(TS_Packet), false, false);
    plain.storeMarker(marker(1));
    EXPECT_EQ(plain.markerCount(), 0u);
    EXPECT_EQ(problems.get(TraceProblem::DroppedMarker), 1u);
    EXPECT_EQ(capture.messages().size(), 3u);
}

// The trigger packet keeps its place among the packets: the first trigger
// of a decode wins, a task packet put in front moves it, a reset forgets it.
TEST(TraceOutputRings, TriggerIndexMovesWithAPacketPutInFront)
{
    TraceProblemCounts problems;
    TraceOutputRings rings(problems);
    (void)rings.createPacketRing(8 * sizeof(TS_Packet), false, false);
    rings.holdFrontSlot(true);
    EXPECT_TRUE(rings.frontSlotHeld());
    (void)rings.store(instruction(0x10, 1));
    rings.triggerAt(rings.packetCount());
    (void)rings.store(event(0));
    rings.triggerAt(rings.packetCount());  // a later trigger: the first is kept
    EXPECT_EQ(rings.triggerIndex(), 1u);

    TS_Packet pid;
    pid.type = TS_PKT_PID;
    pid.u.pid.tid = 0x20;
    EXPECT_TRUE(rings.insertAtFront(pid));
    EXPECT_EQ(rings.triggerIndex(), 2u);
    EXPECT_EQ(rings.current()->begin[rings.triggerIndex()].type, TS_PKT_EVENT);
    EXPECT_FALSE(rings.insertAtFront(pid)) << "the slot is used";
    EXPECT_EQ(rings.triggerIndex(), 2u);

    rings.trim(1);
    EXPECT_EQ(rings.packetCount(), 1u);
    rings.trim(5);  // more than there are: nothing changes
    EXPECT_EQ(rings.packetCount(), 1u);

    rings.instructionStored(rings.current()->begin);
    EXPECT_TRUE(rings.instructionPending());
    rings.forgetInstruction();
    EXPECT_FALSE(rings.instructionPending());

    rings.reset();
    EXPECT_EQ(rings.triggerIndex(), TraceOutputRings::NO_TRIGGER);
    EXPECT_EQ(rings.packetCount(), 0u);
}
