/*
 * Tests TS_Packet_Buf. The requested size, the shared flag, the shingle flag and the
 * separate-marker-stream switch decide its mode, marker area, packet slots and packet offset.
 * Further tests cover the shared segment as the trace server reads it, mapping packet numbers to
 * slots from first_pnum, one reserved front slot for inserting a packet ahead of the rest, adding
 * cycles to the last instruction, and reuse of shared segments through a segment keeper.
 */
#include "dbserv/trace/trace_plugins/core/ts_packet_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_test_support.h"

using namespace core_test;

namespace {

// Distinct event numbers let the tests tell the slots apart.
TS_Packet eventPacket(int32_t e)
{
    TS_Packet p;
    p.type = TS_PKT_EVENT;
    p.u.event = e;
    return p;
}

void push(TS_Packet_Buf& b, const TS_Packet& p)
{
    // An ASSERT here returns only from the helper, and the test goes on.
    ASSERT_LT(b.cursor, b.end);
    *b.cursor++ = p;
}

void pushMarker(TS_Packet_Buf& b, uint64_t timestamp)
{
    ASSERT_LT(b.marker_cursor, b.marker_end);
    TS_Marker m;
    m.timestamp = timestamp;
    // A marker starts at the current packet count, and its byte offset is 32 bytes per packet
    // before it.
    m.start_pnum = b.packetCount();
    m.byte_offset = m.start_pnum * 32;
    *b.marker_cursor++ = m;
}

// A keeper of one segment at a time, set for the test's duration.
class OneSegmentKeeper : public TS_SegmentKeeper {
public:
    // Installs itself as the static keeper for every buffer created during the test. The
    // destructor clears it so that later tests create and remove segments directly.
    OneSegmentKeeper() { TS_Packet_Buf::segment_keeper = this; }
    ~OneSegmentKeeper() override { TS_Packet_Buf::segment_keeper = nullptr; }
    // Hands over the one kept segment only when the size matches, zero-filled, and counts every
    // call so that the last test can see which buffers asked.
    uint8_t* take(uint32_t size, uint32_t* key) override
    {
        ++takes;
        if (!view_ || size != size_) return nullptr;
        uint8_t* view = view_;
        view_ = nullptr;
        memset(view, 0, size);
        *key = key_;
        return view;
    }
    bool keep(uint8_t* view, uint32_t key, uint32_t size) override
    {
        // Holds one segment at most. Returning false, as when refusing, leaves the buffer to
        // remove its segment.
        if (view_ || refuse) return false;
        view_ = view;
        key_ = key;
        size_ = size;
        return true;
    }
    bool refuse = false;
    int takes = 0;

private:
    uint8_t* view_ = nullptr;
    uint32_t key_ = 0;
    uint32_t size_ = 0;
};

}  // namespace

TEST(TSPacketBuf, AreasBySizeModeAndMarkerSwitch)
{
    struct Case {
        uint32_t size;
        bool shared;
        bool shingle;
        uint8_t marker_switch;
        uint32_t mode;
        uint32_t markers;
        uint32_t slots;
        uint32_t packet_offset;
    };
    // Without a marker area, slots are size / 32, so 0x1000000 / 32 = 524288. With one, slots are
    // (size - packet_offset) / 32, so (16777216 - 41000) / 32 gives 523006. A marker area appears
    // only with shingle and the switch on. Size 0 takes the shared default of 0x200000 bytes. At
    // 1000 bytes the packet offset equals the whole size, leaving no slots.
    const Case cases[] = {
        {0x1000000, true, true, 1, TS_BUF_SHARED, 1025, 523006, 41000},
        {0x1000000, true, false, 1, TS_BUF_SHARED, 0, 524288, 0},
        {0x1000000, true, true, 0, TS_BUF_SHARED, 0, 524288, 0},
        {0, true, false, 1, TS_BUF_SHARED_DEFAULT_SIZE, 0, 0x200000 / 32, 0},
        {100000, false, true, 1, TS_BUF_PROCESS_MEMORY, 1025, (100000 - 41000) / 32, 41000},
        {1000, false, true, 1, TS_BUF_PROCESS_MEMORY, 25, 0, 1000},  // smaller than a marker area
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " shared=" << c.shared << " shingle=" << c.shingle
                                        << " switch=" << int(c.marker_switch));
        // Sets the switch for this case only and restores it when the guard goes out of scope.
        ProductSwitchGuard sw({{XSW_TraceSeparateMarkerStream, c.marker_switch}});
        TS_Packet_Buf b(c.size, c.shared, c.shingle);
        EXPECT_EQ(b.mode, c.mode);
        EXPECT_EQ(b.markerFree(), c.markers);
        EXPECT_EQ(b.hasMarkerArea(), c.markers != 0);
        EXPECT_EQ(b.freeSlots(), c.slots);
        EXPECT_EQ(b.packetOffset(), c.packet_offset);
        EXPECT_EQ(b.packetCount(), 0u);
        EXPECT_EQ(b.last_timetag, ~0ULL);
        EXPECT_EQ(b.first_pnum, 0u);
        // A shared buffer creates a segment under its key, while process memory leaves the key all
        // ones.
        if (c.shared) {
            EXPECT_TRUE(segmentExists(b.key));
        } else {
            EXPECT_EQ(b.key, 0xFFFFFFFFu);
        }
    }
}

TEST(TSPacketBuf, TraceServerSeesMarkersAtZeroAndPacketsBehindThem)
{
    uint32_t key = 0;
    {
        TS_Packet_Buf b(0x100000, true, true);
        key = b.key;
        TS_Packet p;
        p.type = TS_PKT_INSTRUCTION;
        p.address = 0x1122334455667788ULL;
        p.u.instr.timetag = 0x0102030405060708ULL;
        p.u.instr.opcode = 0xA1B2C3D4;
        p.u.instr.cycles = 0x0506;
        push(b, p);
        pushMarker(b, 0x99);

        // Reads the segment through its key alone, the way another process would.
        const std::vector<uint8_t> seg = readSegment(key);
        ASSERT_EQ(seg.size(), 0x100000u);
        const uint8_t marker[40] = {0x99, 0,    0,    0,    0,    0,    0,    0,    32,   0,
                                    0,    0,    0,    0,    0,    0,    1,    0,    0,    0,
                                    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // The marker area begins the segment.
        EXPECT_EQ(memcmp(seg.data(), marker, sizeof marker), 0);
        const uint8_t packet[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0x88, 0x77, 0x66,
                                    0x55, 0x44, 0x33, 0x22, 0x11, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                                    0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 0,    0,    0x06, 0x05};
        // The first packet sits 41000 bytes in, where the packet area begins.
        EXPECT_EQ(memcmp(seg.data() + 41000, packet, sizeof packet), 0);
    }
    EXPECT_FALSE(segmentExists(key));  // the creator removes it with the buffer
}

TEST(TSPacketBuf, PacketNumbersInAndOutOfTheBuffer)
{
    TS_Packet_Buf b(32 * 8, false, false);
    for (int i = 0; i < 3; ++i) push(b, eventPacket(i));
    // Valid numbers run from first_pnum to first_pnum plus the packet count, exclusive: 100 to 102
    // here, so 99 and 103 miss.
    b.first_pnum = 100;
    EXPECT_EQ(b.packetByNumber(PacketNumber(99)), nullptr);
    EXPECT_EQ(b.packetByNumber(PacketNumber(100)), b.begin);
    EXPECT_EQ(b.packetByNumber(PacketNumber(102)), b.begin + 2);
    EXPECT_EQ(b.packetByNumber(PacketNumber(103)), nullptr);
    EXPECT_EQ(b.packetByNumber(PacketNumber::invalid()), nullptr);
    EXPECT_EQ(b.numberOfPacket(b.begin + 1), PacketNumber(101));
    // A slot at end or before begin has no number.
    EXPECT_EQ(b.numberOfPacket(b.end), PacketNumber::invalid());
    EXPECT_EQ(b.numberOfPacket(b.begin - 1), PacketNumber::invalid());

    b.last_timetag = 5;
    // Empties the buffer, zeroes first_pnum and puts last_timetag back to all ones.
    b.reset();
    EXPECT_EQ(b.packetCount(), 0u);
    EXPECT_EQ(b.first_pnum, 0u);
    EXPECT_EQ(b.last_timetag, ~0ULL);
}

TEST(TSPacketBuf, FrontSlotInsertRaisesMarkerPacketNumbers)
{
    TS_Packet_Buf b(100000, false, true);
    TS_Packet* const area = b.begin;
    // Moves begin one slot ahead, keeping a free slot before the packets.
    b.reserveFrontSlot();
    b.reserveFrontSlot();  // a second reservation changes nothing
    EXPECT_EQ(b.begin, area + 1);
    for (int i = 1; i <= 3; ++i) {
        push(b, eventPacket(i));
        if (i <= 2) pushMarker(b, static_cast<uint64_t>(i));
    }
    ASSERT_EQ(b.markerCount(), 2u);
    // Markers are numbered from the moved begin, so the marker after the first packet starts at 1.
    EXPECT_EQ(b.marker_base[0].start_pnum, 1u);
    EXPECT_EQ(b.marker_base[1].start_pnum, 2u);

    TS_Packet pid;
    pid.type = TS_PKT_PID;
    pid.u.pid.tid = 7;
    // Fills the reserved slot, moves begin back and raises each marker's start_pnum by one, so the
    // markers still point at the same packets.
    EXPECT_TRUE(b.insertAtFront(pid));
    EXPECT_FALSE(b.front_reserved);
    EXPECT_EQ(b.begin, area);
    ASSERT_EQ(b.packetCount(), 4u);
    EXPECT_EQ(b.begin[0].type, TS_PKT_PID);
    EXPECT_EQ(b.begin[0].u.pid.tid, 7u);
    EXPECT_EQ(b.begin[1].u.event, 1);
    EXPECT_EQ(b.marker_base[0].start_pnum, 2u);
    EXPECT_EQ(b.marker_base[1].start_pnum, 3u);
    EXPECT_FALSE(b.insertAtFront(pid));  // no slot reserved any more
    EXPECT_EQ(b.packetCount(), 4u);
}

TEST(TSPacketBuf, InsertIntoEmptyBufferGivesUpTheSlot)
{
    TS_Packet_Buf b(32 * 4, false, false);
    TS_Packet* const area = b.begin;
    b.reserveFrontSlot();
    // With no packets to go ahead of, the insert still succeeds, but the slot is given back and
    // the packet is not kept: begin and cursor both return to the area's start.
    EXPECT_TRUE(b.insertAtFront(eventPacket(9)));
    EXPECT_EQ(b.begin, area);
    EXPECT_EQ(b.cursor, area);
    EXPECT_EQ(b.packetCount(), 0u);

    b.reserveFrontSlot();
    // Releasing a reservation without inserting also returns begin.
    b.releaseFrontSlot();
    EXPECT_EQ(b.begin, area);
    EXPECT_FALSE(b.front_reserved);
}

TEST(TSPacketBuf, AddCyclesOnlyToAnInstruction)
{
    TS_Packet_Buf b(32 * 4, false, false);
    // No instruction has been marked yet, so nothing is added and 0 comes back.
    EXPECT_EQ(b.addCycles(3), 0u);
    TS_Packet p;
    p.type = TS_PKT_INSTRUCTION;
    p.u.instr.cycles = 4;
    push(b, p);
    b.last_inst_packet = b.begin;
    // The cycles go to last_inst_packet, and the new count comes back: 4 + 3 = 7.
    EXPECT_EQ(b.addCycles(3), 7u);
    b.begin->type = TS_PKT_DATA;
    // Once that slot is no longer an instruction, the call returns 0.
    EXPECT_EQ(b.addCycles(3), 0u);
}

TEST(TSPacketBuf, SegmentKeeperGivesAKeptSegmentZeroFilledToTheNextBufferOfItsSize)
{
    OneSegmentKeeper keeper;
    uint32_t kept = 0;
    {
        TS_Packet_Buf b(0x10000, true, false);
        kept = b.key;
        push(b, eventPacket(7));
    }
    // On destruction the buffer offered its segment to the keeper, which kept it.
    EXPECT_TRUE(segmentExists(kept));  // kept instead of removed
    {
        TS_Packet_Buf other_size(0x20000, true, false);
        // The kept segment is 0x10000 bytes, so take() gives nothing and a new segment is created.
        EXPECT_NE(other_size.key, kept);
        TS_Packet_Buf same_size(0x10000, true, false);
        EXPECT_EQ(same_size.key, kept);
        // The reused segment comes back zero-filled, so the event written before is gone and every
        // slot is free.
        EXPECT_EQ(readSegment(kept), std::vector<uint8_t>(0x10000, 0));
        EXPECT_EQ(same_size.freeSlots(), 0x10000u / 32);
        // Refusing makes both buffers remove their segments when the scope closes.
        keeper.refuse = true;
    }
    EXPECT_FALSE(segmentExists(kept));  // refused: removed with its buffer
    // Process memory and the default size never come from the keeper.
    const int takes = keeper.takes;
    TS_Packet_Buf local(0x10000, false, false);
    TS_Packet_Buf default_size(0, true, false);
    // The count of take() calls is unchanged after creating both buffers.
    EXPECT_EQ(keeper.takes, takes);
}
