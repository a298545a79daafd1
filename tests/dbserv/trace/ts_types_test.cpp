/*
 * Checks the byte images of trace packets and markers and the helpers that fill, convert and
 * inspect them. Expected images are built byte by byte with little-endian writes and compared with
 * a packet's raw bytes. This pins the 32-byte layout: type at offset 0, a flag at 1, address at 8
 * and the per-type fields from 16. Further tests cover opcode sizing, splitting text and raw bytes
 * into runs, task ids, clock-sync packing, timestamps, the 28-byte compact form, instruction
 * length per CPU family and access-type texts.
 */
#include "dbserv/trace/ts_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "support/message_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// Little-endian field writers for the expected images.
void put(Bytes& b, size_t off, uint64_t v, size_t width)
{
    // Writes width bytes from off, low byte first.
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Packets filled through their named fields give the byte images the trace
// server reads.
TEST(TSPacketTest, FieldsLandAtTheirOffsets)
{
    {
        TS_Packet p;
        p.type = TS_PKT_INSTRUCTION;
        p.reconstructed = 1;
        p.address = 0x1122334455667788ULL;
        p.u.instr.timetag = 0x0102030405060708ULL;
        p.u.instr.opcode = 0xA1B2C3D4;
        p.u.instr.is16bit = 4;
        p.u.instr.executed = 2;
        p.u.instr.cycles = 0x1234;
        // Whole-image comparison starts from zeros, so every byte a default TS_Packet leaves unset
        // must be zero. Bytes 2 to 7 stay zero here.
        Bytes want(32, 0);
        want[0] = 0, want[1] = 1;
        put(want, 8, 0x1122334455667788ULL, 8);
        put(want, 16, 0x0102030405060708ULL, 8);
        put(want, 24, 0xA1B2C3D4, 4);
        want[28] = 4, want[29] = 2;
        put(want, 30, 0x1234, 2);
        EXPECT_EQ(bytesOf(&p, 32), want);
    }
    {
        TS_Packet p;
        p.type = TS_PKT_DATA;
        p.u.data.value = 0xCAFE;
        p.u.data.access = TS_ACCESS_WRITE;
        p.u.data.size = 8;
        p.u.data.uncorrelated = 1;
        Bytes want(32, 0);
        want[0] = 1;
        put(want, 16, 0xCAFE, 8);
        // access, size and the uncorrelated flag sit in three consecutive bytes after the 8-byte
        // value at 16.
        want[24] = 2, want[25] = 8, want[26] = 1;
        EXPECT_EQ(bytesOf(&p, 32), want);
    }
    {
        TS_Packet p;
        p.type = TS_PKT_FUNCTION_EVENT;
        p.address = 0x40;
        // The signed event type is 32 bits at 16, so -2 reads as 0xFFFFFFFE, and this packet's
        // timetag is at 24, not 16.
        p.u.fn_event.type = -2;
        p.u.fn_event.timetag = 0x99;
        Bytes want(32, 0);
        want[0] = 10;
        put(want, 8, 0x40, 8);
        put(want, 16, 0xFFFFFFFE, 4);
        put(want, 24, 0x99, 8);
        EXPECT_EQ(bytesOf(&p, 32), want);
    }
    {
        TS_Packet p;
        p.type = TS_PKT_EXTENDED_OPCODE;
        p.u.extended_opcode.num_bytes = 12;
        for (int i = 0; i < 12; ++i) p.u.extended_opcode.data[i] = static_cast<uint8_t>(0xE0 + i);
        Bytes want(32, 0);
        want[0] = 6;
        // num_bytes sits at 16 and the data starts at 20, so 12 bytes run exactly to the end of
        // the packet.
        want[16] = 12;
        for (int i = 0; i < 12; ++i) want[20 + i] = static_cast<uint8_t>(0xE0 + i);
        EXPECT_EQ(bytesOf(&p, 32), want);
    }
    {
        TS_Marker m;
        m.timestamp = 1, m.byte_offset = 2, m.start_pnum = 3, m.last_timetag = 4, m.next_timetag = 5;
        // A marker is five 8-byte fields in order, and a default one has both timetags set to all
        // ones.
        Bytes want(40, 0);
        for (int i = 0; i < 5; ++i) want[i * 8] = static_cast<uint8_t>(i + 1);
        EXPECT_EQ(bytesOf(&m, 40), want);
        const TS_Marker fresh;
        EXPECT_EQ(fresh.last_timetag, ~0ULL);
        EXPECT_EQ(fresh.next_timetag, ~0ULL);
    }
}

TEST(TSPacketTest, InstructionSizeByteAndOpcodeMask)
{
    struct Case {
        uint32_t length;
        bool variable;
        uint32_t opcode;
        uint8_t size;
    };
    // Variable length keeps the low length bytes of the opcode, up to 4, and stores the length as
    // the size byte: 3 gives 0x00B2C3D4, and 6 keeps all 32 bits with size 6. Fixed length leaves
    // the opcode whole, and the size byte is 1 only for length 2.
    const Case cases[] = {
        {1, true, 0x000000D4, 1},  {2, true, 0x0000C3D4, 2},  {3, true, 0x00B2C3D4, 3},
        {4, true, 0xA1B2C3D4, 4},  {6, true, 0xA1B2C3D4, 6},  {3, false, 0xA1B2C3D4, 0},
        {2, false, 0xA1B2C3D4, 1}, {4, false, 0xA1B2C3D4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.variable ? " variable" : " fixed"));
        TS_Packet p;
        TS_Packet_set_opcode(&p, 0xA1B2C3D4, c.length, c.variable);
        EXPECT_EQ(p.u.instr.opcode, c.opcode);
        EXPECT_EQ(p.u.instr.is16bit, c.size);
    }
}

TEST(TSPacketTest, TextRunsOfSixteenCharacters)
{
    TS_Packet out[4];
    // Empty text yields no packets, and a zero length needs none.
    EXPECT_EQ(TS_Packet_fill_text(out, 4, ""), 0u);
    EXPECT_EQ(TS_Packet_text_packet_count(0), 0u);

    const char* sixteen = "0123456789abcdef";
    // Exactly 16 characters fill one packet with no terminator.
    ASSERT_EQ(TS_Packet_fill_text(out, 4, sixteen), 1u);
    EXPECT_EQ(out[0].type, TS_PKT_TEXT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].u.rawdata), 16), sixteen);

    const char* seventeen = "0123456789abcdefX";
    EXPECT_EQ(TS_Packet_text_packet_count(17), 2u);
    // A 17th character moves into a continuation packet whose remaining bytes are zero.
    ASSERT_EQ(TS_Packet_fill_text(out, 4, seventeen), 2u);
    EXPECT_EQ(out[0].type, TS_PKT_TEXT);
    EXPECT_EQ(out[1].type, TS_PKT_TEXT_CONTINUATION);
    Bytes tail(16, 0);
    tail[0] = 'X';
    EXPECT_EQ(bytesOf(out[1].u.rawdata, 16), tail);

    // Never more packets than the room given.
    EXPECT_EQ(TS_Packet_fill_text(out, 1, seventeen), 1u);
}

TEST(TSPacketTest, RawBytesInRunsOfSeven)
{
    uint8_t raw[15];
    for (int i = 0; i < 15; ++i) raw[i] = static_cast<uint8_t>(i + 1);
    TS_Packet out[4];
    EXPECT_EQ(TS_Packet_raw_packet_count(15), 3u);
    // 15 bytes split into runs of 7, 7 and 1. Only the first size carries TS_RAW_FIRST, every
    // packet carries the given timetag, and packet i starts at raw[i * 7].
    ASSERT_EQ(TS_Packet_fill_raw_bytes(out, 4, 77, raw, 15, false), 3u);
    const uint8_t sizes[] = {7 | TS_RAW_FIRST, 7, 1};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].type, TS_PKT_RAW_TRACE);
        EXPECT_EQ(out[i].u.raw_trace_packet.size, sizes[i]);
        EXPECT_EQ(out[i].u.raw_trace_packet.timetag, 77u);
        EXPECT_EQ(out[i].u.raw_trace_packet.data[0], raw[i * 7]);
    }
    // A true last argument adds TS_RAW_FLAG to the size next to TS_RAW_FIRST.
    ASSERT_EQ(TS_Packet_fill_raw_bytes(out, 4, 5, raw, 2, true), 1u);
    EXPECT_EQ(out[0].u.raw_trace_packet.size, 2 | TS_RAW_FIRST | TS_RAW_FLAG);
}

TEST(TSPacketTest, TaskIdsAndClockSync)
{
    // 0xFFFFFFFF and 0xFFFFFFFE pass through unchanged. Other ids are combined with the high part,
    // so 0x500000000 and 42 give 0x50000002A.
    EXPECT_EQ(TS_Packet_task_id(0xFFFFFFFF, 0x500000000ULL), 0xFFFFFFFFu);
    EXPECT_EQ(TS_Packet_task_id(0xFFFFFFFE, 0x500000000ULL), 0xFFFFFFFEu);
    EXPECT_EQ(TS_Packet_task_id(42, 0x500000000ULL), 0x50000002AULL);

    // The low 40 bits hold the seconds and the top 24 the microseconds. 1 << 40 falls outside, so
    // seconds read 0, and 0x1ABCDEF keeps only 0xABCDEF in the top bits.
    const uint64_t w = TS_ClockSync_pack(1ULL << 40, 5);
    EXPECT_EQ(TS_ClockSync_seconds(w), 0u);
    EXPECT_EQ(TS_ClockSync_microseconds(w), 5u);
    const uint64_t v = TS_ClockSync_pack(0x123456789AULL, 0x1ABCDEF);
    EXPECT_EQ(v, 0xABCDEF123456789AULL);
}

TEST(TSPacketTest, TimeTags)
{
    struct Case {
        uint8_t type;
        uint64_t at16;
        uint64_t at24;
        bool tagged;
        uint64_t expected;
    };
    // Most tagged types read offset 16 and function events read 24. Raw trace clears bit 0, so 9
    // gives 8 and 1 gives 0. Data, event and chunk-end-task packets have no timestamp and return
    // all ones, while the pointer still lands on 16.
    const Case cases[] = {
        {TS_PKT_INSTRUCTION, 10, 20, true, 10},    {TS_PKT_RAW_TRACE, 1, 20, true, 0},
        {TS_PKT_RAW_TRACE, 0, 20, true, 0},        {TS_PKT_RAW_TRACE, 9, 20, true, 8},
        {TS_PKT_FUNCTION_EVENT, 10, 20, true, 20}, {TS_PKT_ADDRESS_SYNC, 10, 20, true, 10},
        {TS_PKT_CLOCK_SYNC, 10, 20, true, 10},     {TS_PKT_DATA, 10, 20, false, ~0ULL},
        {TS_PKT_EVENT, 10, 20, false, ~0ULL},      {TS_PKT_CHUNK_END_TASK, 10, 20, false, ~0ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        TS_Packet p;
        p.type = c.type;
        // Both candidate fields are written at raw offsets, so each case shows which one is read.
        memcpy(reinterpret_cast<uint8_t*>(&p) + 16, &c.at16, 8);
        memcpy(reinterpret_cast<uint8_t*>(&p) + 24, &c.at24, 8);
        EXPECT_EQ(TS_Packet_has_timestamp(&p), c.tagged);
        EXPECT_EQ(TS_Packet_get_timestamp(&p), c.expected);
        const auto* field = reinterpret_cast<const uint8_t*>(TS_Packet_get_timestamp_ptr(&p));
        EXPECT_EQ(field - reinterpret_cast<const uint8_t*>(&p), c.type == TS_PKT_FUNCTION_EVENT ? 24 : 16);
    }
}

// A packet image with every byte set to its own offset (plus a seed).
TS_Packet patterned(uint8_t type, uint8_t seed)
{
    // Each byte holds seed plus its offset, so any byte moved by a conversion can be traced back
    // to where it came from. Byte 0 is then overwritten with the type.
    TS_Packet p;
    auto* b = reinterpret_cast<uint8_t*>(&p);
    for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(seed + i);
    b[0] = type;
    return p;
}

TEST(TSPacketTest, TwentyEightByteFormInPlaceAndBack)
{
    TS_Packet packets[3] = {patterned(TS_PKT_INSTRUCTION, 0x10), patterned(TS_PKT_FUNCTION_EVENT, 0x40),
                            patterned(TS_PKT_DATA, 0x80)};
    const TS_Packet originals[3] = {packets[0], packets[1], packets[2]};
    // Each 28-byte record takes bytes 0-3 and 8-19, then 20-31, or for function events 24-31
    // followed by four zeros. Bytes 4-7 are dropped in every case.
    TS_Packet_array_to_28(packets, 3);

    // The 28-byte records, written out from the byte mapping.
    const auto* rec = reinterpret_cast<const uint8_t*>(packets);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto* src = reinterpret_cast<const uint8_t*>(&originals[i]);
        Bytes want(28, 0);
        memcpy(&want[0], src, 4);
        memcpy(&want[4], src + 8, 12);
        if (src[0] == TS_PKT_FUNCTION_EVENT)
            memcpy(&want[16], src + 24, 8);
        else
            memcpy(&want[16], src + 20, 12);
        EXPECT_EQ(bytesOf(rec + i * 28, 28), want);
    }

    // Expanding back restores the layout with bytes 4-7 zeroed, and for function events also bytes
    // 20-23. The array is released with gen_free_hook, and a count of zero gives null.
    TS_Packet* back = TS_Packet_array_new_from_28(rec, 3);
    ASSERT_NE(back, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Bytes want = bytesOf(&originals[i], 32);
        memset(&want[4], 0, 4);
        if (want[0] == TS_PKT_FUNCTION_EVENT) memset(&want[20], 0, 4);
        EXPECT_EQ(bytesOf(&back[i], 32), want);
    }
    gen_free_hook(back);
    EXPECT_EQ(TS_Packet_array_new_from_28(rec, 0), nullptr);
}

TEST(TSPacketTest, InstructionLengthByCpuFamily)
{
    struct Case {
        uint32_t cpu;
        uint8_t size;
        uint32_t opcode;
        uint32_t expected;
    };
    // For CPU 24, size 1 gives 2 when the opcode fits in 16 bits and 4 otherwise, and size 0 gives
    // 4. For CPU 16 with size 1, the top nibble decides: 0, 6, 9 and F give 2, while 1 and 7 give
    // 4. CPU 50 gives 4 even with size 2.
    const Case cases[] = {
        {3, 3, 0, 3},           {52, 6, 0, 6},          {24, 1, 0x0000FFFF, 2}, {24, 1, 0x00010000, 4},
        {24, 0, 0x0000FFFF, 4}, {10, 2, 0x1234, 2},     {25, 2, 0x12340000, 4}, {16, 0, 0x00000000, 4},
        {16, 1, 0x00000000, 2}, {16, 1, 0x10000000, 4}, {16, 1, 0x70000000, 4}, {16, 1, 0x60000000, 2},
        {16, 1, 0x90000000, 2}, {16, 1, 0xF0000000, 2}, {50, 2, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cpu << " " << int(c.size) << " " << std::hex << c.opcode);
        TS_Packet p;
        p.u.instr.is16bit = c.size;
        p.u.instr.opcode = c.opcode;
        // No known family may report anything.
        kvt_test::MessageCapture cap;
        EXPECT_EQ(get_trace_inst_len(c.cpu, &p), c.expected);
        EXPECT_TRUE(cap.messages().empty());
    }
    kvt_test::MessageCapture cap;
    TS_Packet p;
    // An unknown family falls back to 4 and reports one message with code 3.
    EXPECT_EQ(get_trace_inst_len(99, &p), 4u);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].code, 3u);
    EXPECT_EQ(cap.messages()[0].text, "Need to implement get_trace_inst_len()");
}

TEST(TSPacketTest, AccessTexts)
{
    struct Case {
        uint8_t code;
        bool cache;
        const char* text;
    };
    // 0x81 and 0x12 still read "R" and "W", so the extra bits do not change the access type. With
    // cache set, bit 0x80 picks "Miss" over "Hit", and code 0 reads "Unknown" with no hit suffix.
    const Case cases[] = {
        {0, true, "Unknown"},       {1, false, "R"},
        {0x81, false, "R"},         {1, true, "R, Hit"},
        {0x81, true, "R, Miss"},    {2, true, "W"},
        {6, false, "Failed Write"}, {3, true, "Invalid Memory Access Type"},
        {0x12, false, "W"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(TS_Packet_access_text(c.code, c.cache), c.text) << int(c.code) << c.cache;
}

}  // namespace
