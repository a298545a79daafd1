// The bytestream: compact integers, the record layouts written by hand from
// the format's tables, the encoder's choices (blocks, repeats, runs, time,
// mode and address-space records, markers, PID entries, the fix-up offset),
// round trips from encoder to reader, and the self-check's reports.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "dbserv/trace/trace_plugins/core/opcode_cache.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_decoder.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_encoder.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_shared.h"
#include "support/message_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using core_test::ProductSwitchGuard;

// ---- Packet builders ---------------------------------------------------------------------

TS_Packet instr(uint64_t addr, uint64_t t, uint8_t size_byte = 0, uint8_t executed = 1, uint16_t cycles = 0)
{
    // Only the type, the address and the instruction fields are set. size_byte goes into is16bit
    // unchanged, so a test can pass any size byte the format allows. By default the instruction
    // counts as executed with no cycle count.
    TS_Packet p;
    p.type = TS_PKT_INSTRUCTION;
    p.address = addr;
    p.u.instr.timetag = t;
    p.u.instr.is16bit = size_byte;
    p.u.instr.executed = executed;
    p.u.instr.cycles = cycles;
    return p;
}

// access is the raw access code. The tests use 1 for reads, 2 for writes and 0x09 for accesses
// that carry no value. unc sets the uncorrelated flag, which the golden cases show turns a read
// into a plain DataAccess record instead of a typed read or a run.
TS_Packet data(uint8_t access, uint64_t addr, uint8_t size, uint64_t value, uint8_t unc = 0)
{
    TS_Packet p;
    p.type = TS_PKT_DATA;
    p.address = addr;
    p.u.data.access = access;
    p.u.data.size = size;
    p.u.data.uncorrelated = unc;
    p.u.data.value = value;
    return p;
}

TS_Packet event(int32_t n)
{
    TS_Packet p;
    p.type = TS_PKT_EVENT;
    p.u.event = n;
    return p;
}

// The type is a parameter, so the same builder makes both TS_PKT_PID and TS_PKT_CHUNK_END_TASK
// packets.
TS_Packet task(uint8_t type, uint64_t tid, uint64_t aid)
{
    TS_Packet p;
    p.type = type;
    p.u.pid.tid = tid;
    p.u.pid.aid = aid;
    return p;
}

// Writes the value low byte first, so le64(0x1234) gives 34 12 followed by six zeros. It spells
// out the fixed eight-byte fields (absolute times, thread and address-space ids) in expected
// streams.
Bytes le64(uint64_t v)
{
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Joins the parts in the order given, so expected streams can be written as record after record.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A fake trace CPU over synthetic code: InstData by address (size 4, no
// flags, for addresses it does not know).
class FakeCpu : public TraceCpuInterface {
public:
    // Each call is counted in lookups. An unknown address gets the shared member plain, rebuilt on
    // every miss, so the returned pointer for an unknown address is only meaningful until the next
    // lookup.
    const InstData* getInstData(const TS_Packet* packet) override
    {
        ++lookups;
        auto it = code.find(packet->address);
        if (it != code.end()) return &it->second;
        plain = InstData();
        plain.size = 4;
        return &plain;
    }
    // Keeps every address space the encoder announces, in order, so a test can check how often and
    // with which id it was restated.
    void setCurrentAddressSpace(uint64_t aid) override { spaces.push_back(aid); }
    // A constant, independent of anything set through setCurrentAddressSpace.
    uint64_t getCurrentAddressSpace() override { return 0x55; }

    // A second add at the same address replaces the first entry.
    void add(uint64_t addr, uint16_t flags, uint64_t target = 0, uint8_t size = 4)
    {
        InstData d;
        d.flags = flags;
        d.target = target;
        d.size = size;
        code[addr] = d;
    }

    std::map<uint64_t, InstData> code;
    InstData plain;
    std::vector<uint64_t> spaces;
    uint32_t lookups = 0;
};

// An encoder over a buffer in process memory, without a marker area unless
// asked for.
struct Enc {
    // markers switches the separate marker stream on. Stats stay off so that no message appears
    // unless a test turns them on itself. aspaces and default_aid go straight to the encoder.
    explicit Enc(TraceCpuInterface* cpu = nullptr, bool markers = false, bool aspaces = false,
                 uint64_t default_aid = 0x77, uint32_t size = 1 << 20)
        : guard({{XSW_TraceSeparateMarkerStream, markers ? 1 : 0}, {XSW_TraceBytestreamStats, 0}}),
          buf(size, false),
          enc(aspaces, default_aid, cpu, false)
    {
        // The encoder writes into buf from here on, so the buffer must be attached before the
        // first encodeBuffer call.
        enc.setBuffer(&buf);
    }
    Bytes encode(const std::vector<TS_Packet>& packets, const std::vector<TS_Marker>& markers = {})
    {
        enc.encodeBuffer(packets.data(), static_cast<uint32_t>(packets.size()), markers.data(),
                         static_cast<uint32_t>(markers.size()));
        // The result is whatever lies between the buffer's data start and its cursor after this
        // call.
        return Bytes(buf.data_start, buf.cursor);
    }
    // Members are built in declaration order, so the guard sets the switches before buf and enc
    // are constructed, and it restores them after both are destroyed.
    ProductSwitchGuard guard;
    TBS_Stream_Buf buf;
    TBS_Encoder enc;
};

// ---- Compact integers ----------------------------------------------------------------------

TEST(BytestreamInt, WritesTheSmallestClassWithSignAndMagnitude)
{
    struct Case {
        int64_t v;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {15, {0x0F}},
        {16, {0x10, 0x10}},
        {255, {0x10, 0xFF}},
        {256, {0x20, 0x00, 0x01}},
        {65535, {0x20, 0xFF, 0xFF}},
        {65536, {0x30, 0x00, 0x00, 0x01, 0x00}},
        {0xFFFFFFFFLL, {0x30, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x100000000LL, {0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {-1, {0x81}},
        {-16, {0x90, 0x10}},
        {-300, {0xA0, 0x2C, 0x01}},
        {INT64_MIN, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        {INT64_MAX, {0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    // For each case, the bytes written must match. TBS_intSize must predict the same count, and
    // the reader must give the value back having consumed exactly those bytes. For example, 256
    // needs two bytes, so it gets header 0x20 and then 00 01 low byte first. -300 gets the same
    // class with the sign bit added (0xA0), then 300 = 0x012C as 2C 01.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.v));
        // Sixteen bytes is more than the nine the largest class needs, one header byte and eight
        // magnitude bytes.
        uint8_t buf[16] = {};
        const uint32_t n = TBS_putInt(buf, c.v);
        EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
        EXPECT_EQ(TBS_intSize(c.v), n);
        TBS_ByteReader r{c.bytes.data(), c.bytes.size()};
        int64_t back = 0;
        ASSERT_TRUE(r.getInt(&back));
        EXPECT_EQ(back, c.v);
        EXPECT_EQ(r.pos, c.bytes.size());
    }
}

TEST(BytestreamInt, ReaderAcceptsAnyClassAndRefusesWhatIsNotThere)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        int64_t v;
    } cases[] = {
        {"non-minimal class 4", {0x40, 0x07, 0, 0, 0, 0, 0, 0, 0}, true, 7},
        {"non-minimal class 2", {0x20, 0x03, 0x00}, true, 3},
        {"negative zero", {0x80}, true, 0},
        {"class 5", {0x50, 1, 2, 3, 4, 5, 6, 7, 8}, false, 0},
        {"class 7 negative", {0xF0}, false, 0},
        {"cut class 3", {0x30, 1, 2}, false, 0},
        {"cut class 4", {0x40, 1, 2, 3, 4, 5, 6, 7}, false, 0},
        {"empty", {}, false, 0},
    };
    // The reader accepts a value written in a larger class than needed. It refuses classes above 4
    // and input that ends inside the value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBS_ByteReader r{c.bytes.data(), c.bytes.size()};
        int64_t v = -99;
        EXPECT_EQ(r.getInt(&v), c.ok);
        // On a refusal the reader's position must stay at 0, so a caller can retry or report
        // without losing its place.
        if (c.ok)
            EXPECT_EQ(v, c.v);
        else
            EXPECT_EQ(r.pos, 0u);
    }
}

// ---- Golden records --------------------------------------------------------------------------

TEST(BytestreamEncoder, OnePacketRecordsHaveTheirLayouts)
{
    // One packet of each one-record kind, reused by the table below.
    TS_Packet text;
    text.type = TS_PKT_TEXT;
    memcpy(text.u.rawdata, "Hello, bytestrea", 16);
    TS_Packet ext;
    ext.type = TS_PKT_EXTENDED_OPCODE;
    // The count claims 14 bytes but only 12 are filled. The expected record carries the count 0x0E
    // and then exactly 12 data bytes.
    ext.u.extended_opcode.num_bytes = 14;
    for (uint8_t i = 0; i < 12; ++i) ext.u.extended_opcode.data[i] = static_cast<uint8_t>(i + 1);
    TS_Packet reg;
    reg.type = TS_PKT_REGISTER;
    reg.u.regval.value = 0x1234;
    reg.u.regval.regnum = 15;
    reg.u.regval.size = 4;
    reg.u.regval.access = 2;
    TS_Packet raw;
    raw.type = TS_PKT_RAW_TRACE;
    raw.u.raw_trace_packet.timetag = 0x21;  // ordering time 0x20
    raw.u.raw_trace_packet.size = TS_RAW_FIRST | 3;
    raw.u.raw_trace_packet.data[0] = 0xAA;
    raw.u.raw_trace_packet.data[1] = 0xBB;
    raw.u.raw_trace_packet.data[2] = 0xCC;
    TS_Packet fn;
    fn.type = TS_PKT_FUNCTION_EVENT;
    fn.address = 0x8000;
    fn.u.fn_event.type = 0x102;
    fn.u.fn_event.timetag = 0x30;
    TS_Packet sync;
    sync.type = TS_PKT_ADDRESS_SYNC;
    sync.address = 0x40;
    sync.u.addr_sync.timetag = 0x40;
    TS_Packet clock;
    clock.type = TS_PKT_CLOCK_SYNC;
    clock.u.clock_sync.timetag = 0x50;
    // Both halves come back as four-byte compact integers in the expected record: 0x123456, then
    // 999999 = 0x0F423F.
    clock.u.clock_sync.wallclock = TS_ClockSync_pack(0x123456, 999999);

    // Each case encodes a short packet list into a fresh encoder and expects these exact bytes,
    // all written by hand.
    struct Case {
        const char* name;
        std::vector<TS_Packet> packets;
        Bytes bytes;
    } cases[] = {
        {"Event", {event(0x105)}, {0x17, 0x00, 0x02, 0x05}},
        {"TextStart", {text}, cat({{0x17, 0x00, 0x04}, Bytes(text.u.rawdata, text.u.rawdata + 16)})},
        {"ExtendedOpcode of 14 bytes carries 12",
         {ext},
         {0x17, 0x00, 0x06, 0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"RegisterValue", {reg}, {0x17, 0x00, 0x07, 0x20, 0x34, 0x12, 0x0F, 0x04, 0x02}},
        {"RawTraceBytes", {raw}, cat({{0x13}, le64(0x20), {0x17, 0x00, 0x08, 0x43, 0xAA, 0xBB, 0xCC}})},
        {"FunctionEvent", {fn}, cat({{0x13}, le64(0x30), {0x17, 0x00, 0x09, 0x20, 0x00, 0x80, 0x02}})},
        {"AddressSync", {sync}, cat({{0x13}, le64(0x40), {0x17, 0x00, 0x0A, 0x10, 0x40}})},
        {"ClockSync",
         {clock},
         cat({{0x13},
              le64(0x50),
              {0x17, 0x00, 0x0B, 0x30, 0x56, 0x34, 0x12, 0x00, 0x30, 0x3F, 0x42, 0x0F, 0x00}})},
        {"DataRead code 30 at delta 0x2000",
         {data(1, 0x2000, 4, 0x55)},
         {0x17, 0x00, 0x1E, 0x20, 0x00, 0x20, 0x10, 0x55}},
        {"DataWrite size 1", {data(2, 0x10, 1, 0x7)}, {0x17, 0x00, 0x23, 0x10, 0x10, 0x07}},
        {"DataRunWrite8 of three",
         {data(2, 0x100, 8, 1), data(2, 0x108, 8, 2), data(2, 0x110, 8, 3)},
         {0x17, 0x00, 0x2E, 0x20, 0x00, 0x01, 0x02, 0x01, 0x02, 0x03}},
        {"DataRun without values",
         {data(9, 0x40, 2, 0), data(9, 0x42, 2, 0), data(9, 0x44, 2, 0)},
         {0x17, 0x00, 0x1A, 0x09, 0x02, 0x00, 0x10, 0x40, 0x02}},
        {"uncorrelated read is DataAccess",
         {data(1, 0x8, 4, 0x3, 1)},
         {0x17, 0x00, 0x00, 0x08, 0x01, 0x04, 0x01, 0x03}},
        {"correlated read of size 0 is DataAccess, never DataRun",
         {data(1, 0x8, 0, 0x3)},
         {0x17, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x03}},
        {"Instr pair with AbsTimetagAndDiff",
         {instr(0x1000, 100), instr(0x1004, 110)},
         cat({{0x15}, le64(100), {0x0A, 0x17, 0x00, 0x11, 0x10, 0x20, 0x00, 0x10, 0x11, 0x10, 0x04}})},
        {"a new CpuMode for a 16-bit instruction",
         {instr(0x1000, 1, 0), instr(0x1004, 2, 1)},
         cat({{0x15},
              le64(1),
              {0x01, 0x17, 0x00, 0x11, 0x10, 0x20, 0x00, 0x10, 0x17, 0x01, 0x11, 0x11, 0x20, 0x04, 0x10}})},
    };
    // packetCount counts input packets, not records. So the DataRunWrite8 case, three packets in
    // one record, must count three.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Enc e;
        EXPECT_EQ(e.encode(c.packets), c.bytes);
        EXPECT_EQ(e.buf.packetCount(), c.packets.size());
    }
}

TEST(BytestreamEncoder, TiedTimesGetAbsoluteTimesNeverAZeroDifference)
{
    // The raw packet's ordering time (stored 11, ordering 10) ties with the
    // instruction before it.
    TS_Packet raw;
    raw.type = TS_PKT_RAW_TRACE;
    raw.u.raw_trace_packet.timetag = 11;
    Enc e;
    const Bytes got = e.encode({instr(0x1000, 10), raw, instr(0x1004, 12)});
    // The first instruction's time 10 is stated absolutely. The raw packet's ordering time is also
    // 10, and instead of a difference of 0 the encoder restates the absolute 10, together with the
    // difference of 2 to the last instruction. The reader test refuses a TimeTagDiff of 0, which
    // is why a tie cannot be written as a difference.
    const Bytes want = cat({{0x13},
                            le64(10),
                            {0x17, 0x00, 0x11, 0x10, 0x20, 0x00, 0x10},  // AbsTimetag 10, Instr
                            {0x15},
                            le64(10),
                            {0x02, 0x08, 0x00},  // AbsTimetagAndDiff 10, 2
                            {0x11, 0x10, 0x04}});
    EXPECT_EQ(got, want);
}

TEST(BytestreamEncoder, TimeGoingBackwardsIsWarnedOnceForTheEncodersSharingTheFlag)
{
    kvt_test::MessageCapture capture;
    // A block whose time tags step on past the top and wrap round to 0: the
    // time noted at its end lies before the one noted for the instruction
    // in front of it.
    FakeCpu cpu;
    // top is 2^64 - 30, so the fourth instruction's time, top + 30, wraps round to 0.
    const uint64_t top = 0ULL - 30;
    // FakeCpu knows none of these addresses, so all four are plain 4-byte instructions, and 0x1000
    // to 0x1008 run on in sequence as one block.
    const std::vector<TS_Packet> packets = {instr(0x2000, top), instr(0x1000, top + 10),
                                            instr(0x1004, top + 20), instr(0x1008, top + 30)};
    bool shared = false;
    Enc a(&cpu);
    Enc b(&cpu);
    Enc own(&cpu);  // its own flag
    // a and b share one flag while own keeps its own. Each encoder encodes the same packets twice,
    // so a warning per encode would give six; the test expects exactly two, one for the shared
    // pair and one for own.
    a.enc.shareBackwardsWarning(&shared);
    b.enc.shareBackwardsWarning(&shared);
    for (Enc* e : {&a, &b, &own})
        for (int round = 0; round < 2; ++round) e->encode(packets);
    size_t warnings = 0;
    for (const std::string& t : capture.texts())
        if (t.find("Timetags went backwards in encoder") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 2u);
    // The flag the pair shares stays set once the first of them has warned.
    EXPECT_TRUE(shared);
}

TEST(BytestreamEncoder, PidEntriesFromTheEndAndTheFixupOffset)
{
    Enc e(nullptr, false, false, 0x77, 4096);
    // The PID's address space 0x77 equals the encoder's default, and the expected PID record
    // stores 0 there. The chunk-end tasks keep their address space 9.
    const Bytes got = e.encode({task(TS_PKT_PID, 0x1234, 0x77), event(1), task(TS_PKT_CHUNK_END_TASK, 5, 9),
                                task(TS_PKT_CHUNK_END_TASK, 6, 9)});
    EXPECT_EQ(got, cat({{0x17, 0x00, 0x05},
                        le64(0x1234),
                        le64(0),
                        {0x02, 0x01, 0x0C},
                        le64(5),
                        le64(9),
                        {0x0C},
                        le64(6),
                        le64(9)}));
    // Only the TS_PKT_PID packet makes a PID entry; the two TaskAtChunkEnd records do not.
    EXPECT_EQ(e.buf.pidCount(), 1u);
    // PID entries are stored back from the buffer's end. The single 24-byte entry sits last: eight
    // zero bytes, then the thread id, then the address space as stored in the record.
    EXPECT_EQ(Bytes(e.buf.data_end - 24, e.buf.data_end),
              cat({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, le64(0x1234), le64(0)}));
    // The PID record takes 3 + 8 + 8 = 19 bytes. The event takes two more, bringing the total to
    // 21. The TaskAtChunkEnd code byte sits at 21, so its task-id field starts at 22.
    EXPECT_EQ(e.buf.fixupOffset(), 22);  // the task-id field of the first TaskAtChunkEnd
    // reset clears both the fix-up offset, back to -1 meaning none, and the PID entries.
    e.buf.reset();
    EXPECT_EQ(e.buf.fixupOffset(), -1);
    EXPECT_EQ(e.buf.pidCount(), 0u);
}

TEST(BytestreamEncoder, MarkersResetTheStateAndRestateTheAddressSpace)
{
    FakeCpu cpu;
    // Separate marker stream and address spaces on, so markers are copied and address-space
    // records are written.
    Enc e(&cpu, true, true);
    TS_Marker m0;
    m0.timestamp = 0xA;
    m0.start_pnum = 0;
    TS_Marker m1;
    m1.timestamp = 0xB;
    m1.start_pnum = 1;
    TS_Marker m2;
    m2.timestamp = 0xC;
    m2.start_pnum = 2;  // at the count: copied after the last record
    TS_Marker m3;
    m3.start_pnum = 7;  // beyond it (a decoder kept fewer packets): copied too
    // After the marker at packet 1, the instruction gets a full restatement: an absolute time, a
    // CpuMode record, and a RecoveredAID record for 0x33, before the Instr record itself. Nothing
    // is carried over from before the marker.
    const Bytes got = e.encode({task(TS_PKT_PID, 7, 0x33), instr(0x2000, 5)}, {m0, m1, m2, m3});
    EXPECT_EQ(got, cat({{0x17, 0x00, 0x05},
                        le64(7),
                        le64(0x33),  // before the marker at 1
                        {0x13},
                        le64(5),
                        {0x17, 0x00, 0x19},
                        le64(0x33),  // time, mode, RecoveredAID
                        {0x11, 0x10, 0x20, 0x00, 0x20}}));
    // All four markers are copied, including the one beyond the packet count.
    ASSERT_EQ(e.buf.markerCount(), 4u);
    // Markers are read as raw 40-byte records with memcpy, which does not rely on the marker
    // area's alignment.
    auto marker = [&](int i) {
        TS_Marker m;
        memcpy(&m, e.buf.marker_start + 40 * i, 40);
        return m;
    };
    EXPECT_EQ(marker(0).byte_offset, 0u);
    // 19 is the length of the PID record (3 + 8 + 8), where the instruction's records start.
    EXPECT_EQ(marker(1).byte_offset, 19u);
    EXPECT_EQ(marker(1).start_pnum, 1u);
    // The marker at the count points just past the last record and keeps its own timestamp.
    EXPECT_EQ(marker(2).byte_offset, got.size());
    EXPECT_EQ(marker(2).timestamp, 0xCu);
    EXPECT_EQ(e.buf.packetOffset(), 41000u);
    // The CPU was told the address space 0x33 twice during this encode, and never the default.
    EXPECT_EQ(cpu.spaces, (std::vector<uint64_t>{0x33, 0x33}));
}

TEST(BytestreamEncoder, EqualBlocksBecomeOneBlockAndARepeat)
{
    // A loop of three instructions closed by an indirect branch, run four
    // times: the first block starts from address 0, the others are equal.
    FakeCpu cpu;
    // Only 0x1008 is a branch, and it has no static target. So each loop pass ends a block there,
    // and the next block starts again at 0x1000.
    cpu.add(0x1008, INST_BRANCH);
    std::vector<TS_Packet> packets;
    uint64_t t = 0x100;
    // Times rise by 1 per instruction, which is why the expected stream opens with
    // AbsTimetagAndDiff of 0x100 and a difference of 1.
    for (int i = 0; i < 4; ++i)
        for (uint64_t a : {0x1000, 0x1004, 0x1008}) packets.push_back(instr(a, t++));
    Enc e(&cpu);
    // Twelve instructions become one block of 0x1000 with two followers, one block stated as -8
    // from 0x1008 back to 0x1000, and a Repeat of 2 for the last two equal passes: 3 + 3 + 2 × 3 =
    // 12.
    EXPECT_EQ(e.encode(packets), cat({{0x15},
                                      le64(0x100),
                                      {0x01, 0x17, 0x00},
                                      {0x12, 0x10, 0x20, 0x00, 0x10, 0x02},  // InstrBlock 0x1000 + 2
                                      {0x12, 0x10, 0x88, 0x02},              // InstrBlock -8 + 2
                                      {0x16, 0x02}}));                       // Repeat 2
    EXPECT_EQ(e.buf.packetCount(), 12u);
}

TEST(BytestreamEncoder, CycleCountsAndMasksShapeBlocks)
{
    FakeCpu cpu;
    // The static branch at 0x100C jumps to 0x2000, so the block can follow it without restating an
    // address.
    cpu.add(0x100C, INST_BRANCH | INST_STATIC_TARGET, 0x2000);
    cpu.add(0x2004, INST_CONDITIONAL);                        // not executed: mask bit
    cpu.add(0x2008, INST_CONDITIONAL | INST_BRANCH, 0x3000);  // executed to fall-through: mask bit
    Enc e(&cpu);
    // The first two instructions have no cycle count and the rest have 3. Nothing at 0x1004 ends a
    // block by flags, so the change in cycle count alone splits the run into a plain block and a
    // block with cycles. The second block covers 0x1008, 0x100C and 0x2000 to 0x200C, which is the
    // start plus 5 followers. Its mask has one bit for each of the two conditionals.
    const Bytes got =
        e.encode({instr(0x1000, 1), instr(0x1004, 2), instr(0x1008, 3, 0, 1, 3), instr(0x100C, 4, 0, 1, 3),
                  instr(0x2000, 5, 0, 1, 3), instr(0x2004, 6, 0, 0, 3), instr(0x2008, 7, 0, 1, 3),
                  instr(0x200C, 8, 0, 1, 3)});
    EXPECT_EQ(got, cat({{0x15},
                        le64(1),
                        {0x01, 0x17, 0x00},
                        {0x12, 0x10, 0x20, 0x00, 0x10, 0x01},     // 0x1000 + 1, no cycles
                        {0x18, 0x90, 0x04, 0x03, 0x05, 0x03}}));  // cycles 3: 0x1008 + 5, mask 0b11
}

TEST(BytestreamEncoder, ThreeHundredReadsAreRunsOf256And44)
{
    std::vector<TS_Packet> packets;
    // Consecutive 4-byte reads whose values fit one byte, so they form read runs. 300 exceeds what
    // one run holds, so the expected result is one run of 256 and one of 44.
    for (uint32_t i = 0; i < 300; ++i) packets.push_back(data(1, 0x1000 + 4 * i, 4, i & 0xF));
    Enc e;
    const Bytes got = e.encode(packets);
    // 2 bytes of CpuMode, then per run 1 code byte, 3 address bytes, 1 count byte and one value
    // byte per read.
    ASSERT_EQ(got.size(), 2u + (1 + 3 + 1 + 256) + (1 + 3 + 1 + 44));
    // The count byte holds the count minus one: 0xFF for 256.
    EXPECT_EQ(Bytes(got.begin() + 2, got.begin() + 7), (Bytes{0x2B, 0x20, 0x00, 0x10, 0xFF}));
    // The second run gives 0x0400, the distance from the first run's start 0x1000 to 0x1400, and
    // 0x2B = 43 for 44 reads.
    EXPECT_EQ(Bytes(got.begin() + 263, got.begin() + 268), (Bytes{0x2B, 0x20, 0x00, 0x04, 0x2B}));
    EXPECT_EQ(e.buf.packetCount(), 300u);
}

TEST(BytestreamEncoder, StatisticsOnlyForABufferWithSomething)
{
    kvt_test::MessageCapture capture;
    Enc e;
    // Turns the statistics switch on after the Enc guard has turned it off, and restores it when
    // this guard goes out of scope first.
    ProductSwitchGuard stats({{XSW_TraceBytestreamStats, 1}});
    // An empty packet list writes no bytes and produces no statistics message.
    EXPECT_TRUE(e.encode({}).empty());
    EXPECT_TRUE(capture.texts().empty());
    e.encode({event(1), event(2)});
    ASSERT_EQ(capture.texts().size(), 1u);
    // rfind from position 0 checks only that the message starts with this text; the elapsed time
    // after "in " varies and is not compared.
    EXPECT_EQ(
        capture.texts()[0].rfind("compacted 64 bytes of packet data into 6 bytes of bytestream (0 bytes of "
                                 "marker data) in ",
                                 0),
        0u);
}

TEST(BytestreamEncoder, AFullBufferStopsCleanlyAndCountsTheRest)
{
    kvt_test::MessageCapture capture;
    Enc e(nullptr, false, false, 0x77, 3000);
    std::vector<TS_Packet> packets;
    // 16-byte steps keep the reads from joining into runs, and 40-bit values need long integers,
    // so 200 records cannot fit in 3000 bytes.
    for (uint32_t i = 0; i < 200; ++i) packets.push_back(data(1, 0x1000 + 16 * i, 4, 0xFFFFFFFFFFull));
    const Bytes got = e.encode(packets);
    EXPECT_LE(got.size(), 3000u);
    EXPECT_GT(e.enc.droppedPackets(), 0u);
    // Every packet is either written or counted as dropped; none is lost from both counts.
    EXPECT_EQ(e.buf.packetCount() + e.enc.droppedPackets(), 200u);
    EXPECT_EQ(capture.texts().back(), "plugin alt_packets buffer filled.");
}

// ---- Reading -------------------------------------------------------------------------------

struct Reader {
    // The decoder expects thread ids and address spaces, with 0x77 as the default address space;
    // cpu_major selects the opcode rules tested in OpcodesFollowTheFamilyRules.
    explicit Reader(TraceCpuInterface* cpu = nullptr, OpcodeCacheBase* code = nullptr, uint32_t major = 24)
    {
        TBS_Decoder::Setup s;
        s.context.has_address_spaces = true;
        s.context.has_tids = true;
        s.cpu = cpu;
        s.opcodes = code;
        s.cpu_major = major;
        s.default_aid = 0x77;
        dec.setup(s);
    }
    // room bounds the output. A stream that expands past it stops the decoder, which is the
    // TBS_DECODE_FULL case below.
    std::vector<TS_Packet> read(const Bytes& b, size_t room = 4096)
    {
        std::vector<TS_Packet> out(room);
        const uint8_t* in = b.data();
        TS_Packet* o = out.data();
        // decode advances both the input and output pointers. The output pointer gives the packet
        // count, the input pointer the bytes it consumed.
        const uint32_t n = dec.decode(&in, b.data() + b.size(), &o, out.data() + out.size());
        out.resize(n);
        consumed = static_cast<size_t>(in - b.data());
        return out;
    }
    TBS_Decoder dec;
    size_t consumed = 0;
};

TEST(BytestreamReader, ExpandsBlocksFollowingTheCode)
{
    TraceBytestreamOpcodeCache code;
    uint8_t bytes[0x50];
    for (int i = 0; i < 0x50; ++i) bytes[i] = static_cast<uint8_t>(i);
    // The byte at address a holds a - 0xFF0, so the little-endian word at 0x1000 is 0x13121110,
    // and every opcode can be predicted from its address.
    code.poke(0xFF0, bytes, 0x50);
    FakeCpu cpu;
    cpu.add(0x1004, INST_CONDITIONAL);
    // Instr at 0xFFC; InstrBlockMasked of 3 followers from 0x1000 with mask
    // bit 0 (the first conditional, at 0x1004); Repeat 2.
    const Bytes stream = cat({{0x15},
                              le64(0x100),
                              {0x02, 0x17, 0x00, 0x11, 0x10, 0x20, 0xFC, 0x0F},
                              {0x18, 0x10, 0x04, 0x03, 0x01, 0x16, 0x02}});
    Reader r(&cpu, &code);
    const std::vector<TS_Packet> got = r.read(stream);
    EXPECT_EQ(r.dec.status(), TBS_Decoder::TBS_DECODE_DONE);
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0].address, 0xFFCu);
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].address, 0x1000u + 4 * (i - 1));
        EXPECT_EQ(got[i].u.instr.timetag, 0x100u + 2 * i);
        // Only 0x1004 is conditional, and the mask bit for it says not executed; all other
        // instructions count as executed.
        EXPECT_EQ(got[i].u.instr.executed, i == 2 ? 0 : 1);
    }
    EXPECT_EQ(got[1].u.instr.opcode, 0x13121110u);
    // The copies continue from the last instruction: 0x1010 on.
    EXPECT_EQ(got[5].address, 0x1010u);
    EXPECT_EQ(got[12].address, 0x102Cu);
    EXPECT_EQ(got[12].u.instr.timetag, 0x100u + 2 * 12);
    // 0x102C lies 0x3C past 0xFF0, so its word is bytes 3C 3D 3E 3F.
    EXPECT_EQ(got[12].u.instr.opcode, 0x3F3E3D3Cu);
}

TEST(BytestreamReader, RefusesBrokenStreamsWithoutReadingPastThem)
{
    struct Case {
        const char* name;
        Bytes stream;
        TBS_Decoder::Status status;
        size_t packets;
        size_t consumed;
    } cases[] = {
        {"instruction before CpuMode", {0x11, 0x10, 0x00}, TBS_Decoder::TBS_DECODE_BROKEN, 0, 0},
        {"TimeTagDiff of 0", {0x14, 0x00}, TBS_Decoder::TBS_DECODE_BROKEN, 0, 0},
        {"AbsTimetag going back", cat({{0x13}, le64(9), {0x17, 0x00, 0x0A, 0x00, 0x13}, le64(8)}),
         TBS_Decoder::TBS_DECODE_BROKEN, 1, 13},
        {"record cut inside", {0x17, 0x00, 0x1E, 0x20, 0x00}, TBS_Decoder::TBS_DECODE_BROKEN, 0, 2},
        {"length class 6", {0x17, 0x00, 0x1E, 0x60, 0x01}, TBS_Decoder::TBS_DECODE_BROKEN, 0, 2},
        {"Repeat before any block", {0x17, 0x00, 0x16, 0x01}, TBS_Decoder::TBS_DECODE_BROKEN, 0, 2},
        {"negative Repeat", {0x17, 0x00, 0x11, 0x10, 0x00, 0x16, 0x81}, TBS_Decoder::TBS_DECODE_BROKEN, 1, 5},
        {"huge Repeat does not fit",
         {0x17, 0x00, 0x11, 0x10, 0x00, 0x16, 0x30, 0xFF, 0xFF, 0xFF, 0x7F},
         TBS_Decoder::TBS_DECODE_FULL,
         1,
         5},
        {"huge InstrBlockLong",
         {0x17, 0x00, 0x0F, 0x10, 0x00, 0x40, 0, 0, 0, 0, 1, 0, 0, 0, 0x00},
         TBS_Decoder::TBS_DECODE_BROKEN,
         0,
         2},
        {"unknown code is passed over",
         {0x01, 0x2F, 0x17, 0x00, 0x02, 0x03},
         TBS_Decoder::TBS_DECODE_DONE,
         1,
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the messages the decoder may print for broken input, per case.
        kvt_test::MessageCapture capture;
        Reader r;
        const std::vector<TS_Packet> got = r.read(c.stream);
        // error() is printed only when the status differs, to show why.
        EXPECT_EQ(r.dec.status(), c.status) << r.dec.error();
        EXPECT_EQ(got.size(), c.packets);
        EXPECT_EQ(r.consumed, c.consumed);
    }
}

TEST(BytestreamReader, UnreadableCodeGivesOpcodeZeroAndOneError)
{
    kvt_test::MessageCapture capture;
    Reader r;  // no code at all
    // The size byte in CpuMode is 1 here, and the second Instr states a delta of 2, placing it at
    // 0x1002.
    const Bytes stream = {0x17, 0x01, 0x11, 0x10, 0x20, 0x00, 0x10, 0x11, 0x10, 0x02};
    const std::vector<TS_Packet> got = r.read(stream);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].u.instr.opcode, 0u);
    EXPECT_EQ(got[1].address, 0x1002u);
    // Both instructions lack code, yet only one message is printed, naming the address where the
    // failing run starts.
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"errors getting opcodes starting at address 0x1000 (ASID "
                                       "0xffffffff, in unknown executable)"});
}

TEST(BytestreamReader, OpcodesFollowTheFamilyRules)
{
    // Each case places code at 0x1000 and decodes one instruction there. The expected opcode
    // depends on the family (cpu_major), the size byte and the byte order. For family 24, the
    // halfword 0xF000 starts a 32-bit instruction, so the next halfword 0x1234 is appended:
    // 0xF0001234.
    struct Case {
        const char* name;
        uint32_t major;
        bool big;
        uint8_t size_byte;
        Bytes code;
        uint32_t opcode;
    } cases[] = {
        {"family 24 halfword 0xF000 starts a 32-bit instruction",
         24,
         false,
         1,
         {0x00, 0xF0, 0x34, 0x12},
         0xF0001234},
        {"family 24 halfword 0xE000 is 16-bit", 24, false, 1, {0x00, 0xE0, 0x34, 0x12}, 0xE000},
        {"family 16 table entry 1 is 4 bytes", 16, false, 1, {0x00, 0x10, 0x34, 0x12}, 0x12341000},
        {"family 16 table entry 8 is 2 bytes", 16, false, 1, {0x00, 0x80, 0x34, 0x12}, 0x8000},
        {"family 10 bits 11-15 of 30", 10, false, 1, {0x00, 0xF0, 0x34, 0x12}, 0xF0001234},
        {"family 10 bits 11-15 of 3", 10, false, 1, {0x00, 0x18, 0x34, 0x12}, 0x18001234},
        {"family 10 other", 10, false, 1, {0x00, 0x20, 0x34, 0x12}, 0x2000},
        {"size byte 0 is one word", 7, false, 0, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"big-endian word", 7, true, 0, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {"big-endian halves", 16, true, 1, {0x10, 0x00, 0x12, 0x34}, 0x10001234},
        {"family 4: the length, little-endian", 4, false, 3, {0x01, 0x02, 0x03, 0x04}, 0x030201},
        {"family 4: the first four of six", 4, false, 6, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x04030201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceBytestreamOpcodeCache code;
        // The second argument chooses big-endian code reading.
        code.reset(nullptr, c.big);
        code.poke(0x1000, c.code.data(), static_cast<uint32_t>(c.code.size()));
        Reader r(nullptr, &code, c.major);
        // CpuMode with the case's size byte, then one Instr at 0x1000.
        const std::vector<TS_Packet> got = r.read({0x17, c.size_byte, 0x11, 0x10, 0x20, 0x00, 0x10});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].u.instr.opcode, c.opcode);
    }
}

// ---- Round trips ---------------------------------------------------------------------------

// A synthetic program of 256 instructions of 4 bytes from 0x10000, with
// calls, returns, conditionals and branches, and a run of it.
struct Program {
    explicit Program(uint32_t seed) : rng(seed)
    {
        // Kinds 0 to 5 get flags. Kinds 6 to 9 get no entry, so FakeCpu treats those addresses as
        // plain 4-byte instructions. Static targets are always one of the 256 slots.
        for (uint32_t i = 0; i < 256; ++i) {
            const uint64_t a = base + 4 * i;
            const uint32_t kind = rng() % 10;
            const uint64_t target = base + 4 * (rng() % 256);
            if (kind == 0)
                cpu.add(a, INST_BRANCH | INST_STATIC_TARGET, target);
            else if (kind == 1)
                cpu.add(a, INST_BRANCH | INST_STATIC_TARGET | INST_CONDITIONAL, target);
            else if (kind == 2)
                cpu.add(a, INST_BRANCH | INST_STATIC_TARGET | INST_WRITES_RETURN, target);
            else if (kind == 3)
                cpu.add(a, INST_BRANCH | INST_RETURNS);
            else if (kind == 4)
                cpu.add(a, INST_CONDITIONAL);
            else if (kind == 5)
                cpu.add(a, INST_BRANCH);  // indirect
        }
        // The word at offset i is i's low byte, 0, 1, 0, read little-endian as 0x00010000 | (i &
        // 0xFF). That is exactly the opcode run() stores, so the reader's opcodes from code can
        // equal the packets'. For example, offset 8 gives 0x00010008.
        for (uint32_t i = 0; i < 1024; i += 4) {
            uint8_t w[4] = {static_cast<uint8_t>(i), 0, 1, 0};
            memcpy(image + i, w, 4);
        }
        code.poke(base, image, sizeof image);
    }
    // Appends n instructions of the run (executed flags random for
    // conditionals), times from *t on with mostly equal steps.
    void run(std::vector<TS_Packet>& out, uint32_t n, uint64_t* t)
    {
        for (uint32_t i = 0; i < n; ++i) {
            // Looks the instruction up through a reused scratch packet that carries only the
            // address.
            const InstData* d = cpu.getInstData(&probe(pc));
            const uint8_t executed = d->conditional() ? static_cast<uint8_t>(rng() % 2) : 1;
            TS_Packet p = instr(pc, *t, 0, executed, 0);
            p.u.instr.opcode = static_cast<uint32_t>((pc - base) & 0xFF) | 0x10000;
            out.push_back(p);
            *t += rng() % 16 == 0 ? 1 + rng() % 50 : 2;
            // Only calls update ret, so a return goes back after the most recent call, and to base
            // if no call came yet.
            if (d->writesReturn()) ret = pc + d->size;
            uint64_t next = pc + d->size;
            if (executed && d->hasStaticTarget())
                next = d->target;
            else if (executed && d->returns())
                next = ret;
            else if (executed && d->branch())
                next = base + 4 * (rng() % 256);
            // A next address outside the 1024 bytes of code restarts the run at base.
            if (next < base || next >= base + 1024) next = base;
            pc = next;
        }
    }
    TS_Packet& probe(uint64_t a)
    {
        scratch.address = a;
        return scratch;
    }
    std::mt19937 rng;
    const uint64_t base = 0x10000;
    uint64_t pc = 0x10000;
    uint64_t ret = 0x10000;
    uint8_t image[1024] = {};
    FakeCpu cpu;
    TraceBytestreamOpcodeCache code;
    TS_Packet scratch;
};

// Random packets of every kind; the time-tagged ones get stored times that
// strictly increase, as the driver leaves them.
std::vector<TS_Packet> randomPackets(std::mt19937& rng, Program* program, uint32_t count, uint64_t* t)
{
    std::vector<TS_Packet> out;
    uint64_t data_addr = 0x8000;
    // Program runs can overshoot count, so the list is cut back to count at the end.
    while (out.size() < count) {
        const uint32_t kind = rng() % 16;
        TS_Packet p;
        switch (kind) {
            case 0:
            case 1:
            case 2:
                if (program) {
                    program->run(out, 1 + rng() % 40, t);
                    continue;
                }
                // 2-byte-aligned addresses, a random size byte and cycle counts 0 to 2; these
                // packets are always executed.
                p = instr(0x1000 + 2 * (rng() % 512), (*t)++, static_cast<uint8_t>(rng() % 2), 1,
                          static_cast<uint16_t>(rng() % 3));
                break;
            case 3: {
                // One in three batches uses access 0x09, which carries no value, so those values
                // stay 0; the others are reads or writes.
                const uint8_t access = static_cast<uint8_t>(rng() % 3 == 0 ? 0x09 : 1 + rng() % 2);
                const uint8_t size = static_cast<uint8_t>(rng() % 5 == 0 ? 2 : 4 << (rng() % 2));
                const uint32_t n = 1 + rng() % 300;
                // Up to 300 consecutive accesses, so some batches need more than one run of 256.
                for (uint32_t i = 0; i < n; ++i)
                    out.push_back(
                        data(access, data_addr + i * size, size, (access & 8) ? 0 : rng() * 977ull));
                // Each batch starts 0x1000 further on. The longest batch spans 300 × 8 = 2400
                // bytes, so batches never overlap.
                data_addr += 0x1000;
                continue;
            }
            case 4:
                // Any access code, size 0 to 8, address, value and uncorrelated flag, so every
                // data record form can occur.
                p = data(static_cast<uint8_t>(rng() % 32), rng(), static_cast<uint8_t>(rng() % 9),
                         (static_cast<uint64_t>(rng()) << 32) | rng(), static_cast<uint8_t>(rng() % 2));
                // An access with bit 3 set carries no value, so its value is cleared to match what
                // the reader gives back.
                if (p.u.data.access & 8) p.u.data.value = 0;
                break;
            case 5:
                p = event(static_cast<int32_t>(rng() % 256));
                break;
            case 6:
                // Types 3 and 4 with all raw bytes random.
                p.type = static_cast<uint8_t>(3 + rng() % 2);
                for (auto& c : p.u.rawdata) c = static_cast<uint8_t>(rng());
                break;
            case 7:
                // A third of the time the address space equals the default 0x77, which the encoder
                // stores as 0.
                p = task(static_cast<uint8_t>(rng() % 2 ? TS_PKT_PID : TS_PKT_CHUNK_END_TASK), rng() % 5,
                         rng() % 3 == 0 ? 0x77 : rng() % 4);
                break;
            case 8:
                p.type = TS_PKT_EXTENDED_OPCODE;
                // At most 12 bytes, and only that many are filled.
                p.u.extended_opcode.num_bytes = rng() % 13;
                for (uint32_t i = 0; i < p.u.extended_opcode.num_bytes; ++i)
                    p.u.extended_opcode.data[i] = static_cast<uint8_t>(rng());
                break;
            case 9:
                p.type = TS_PKT_REGISTER;
                p.u.regval.value = (static_cast<uint64_t>(rng()) << 32) | rng();
                p.u.regval.regnum = rng() % 64;
                p.u.regval.size = static_cast<uint8_t>(rng());
                p.u.regval.access = static_cast<uint8_t>(rng());
                break;
            case 10:
            case 11: {
                p.type = TS_PKT_RAW_TRACE;
                p.u.raw_trace_packet.timetag = (*t)++;
                // Keeps the top two flag bits random and a byte count of 0 to 7, and fills that
                // many bytes.
                p.u.raw_trace_packet.size = static_cast<uint8_t>((rng() & 0xC0) | (rng() % 8));
                for (uint32_t i = 0; i < (p.u.raw_trace_packet.size & 7u); ++i)
                    p.u.raw_trace_packet.data[i] = static_cast<uint8_t>(rng());
                break;
            }
            case 12:
                p.type = TS_PKT_FUNCTION_EVENT;
                p.address = rng();
                p.u.fn_event.type = static_cast<int32_t>(rng() % 256);
                p.u.fn_event.timetag = (*t)++;
                break;
            case 13:
                p.type = TS_PKT_ADDRESS_SYNC;
                p.address = (static_cast<uint64_t>(rng()) << 20) | rng();
                p.u.addr_sync.timetag = (*t)++;
                break;
            case 14:
                p.type = TS_PKT_CLOCK_SYNC;
                p.u.clock_sync.timetag = (*t)++;
                p.u.clock_sync.wallclock = TS_ClockSync_pack(rng(), rng() % 1000000);
                break;
            default:
                *t += rng() % 1000;
                continue;
        }
        out.push_back(p);
    }
    out.resize(count);
    return out;
}

TEST(BytestreamRoundTrip, RandomStreamsReadBackAsThePackets)
{
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        kvt_test::MessageCapture capture;
        std::mt19937 rng(seed);
        // Odd seeds run without a CPU and use the free-standing instruction packets. Even seeds
        // run the program, so blocks, masks and repeats are exercised.
        const bool with_cpu = seed % 2 == 0;
        Program program(seed);
        uint64_t t = rng() % 100;
        const std::vector<TS_Packet> packets = randomPackets(rng, with_cpu ? &program : nullptr, 2000, &t);
        // Markers at index 0, somewhere in the middle and at the count.
        std::vector<TS_Marker> markers(3);
        markers[0].start_pnum = 0;
        markers[1].start_pnum = 1 + rng() % 1998;
        markers[2].start_pnum = 2000;
        // Markers and address spaces on, and a buffer of 1 << 20 bytes, so all 2000 packets are
        // expected to fit.
        Enc e(with_cpu ? &program.cpu : nullptr, true, true);
        const Bytes stream = e.encode(packets, markers);
        ASSERT_EQ(e.buf.packetCount(), packets.size());

        // Family 7 reads size byte 0 as one word, as in the family rules cases, so opcodes come
        // from the program's image.
        Reader r(with_cpu ? &program.cpu : nullptr, &program.code, 7);
        r.dec.reset();
        // The room is exactly the packet count, so decoding must fill it without going over.
        const std::vector<TS_Packet> got = r.read(stream, 2000);
        ASSERT_EQ(r.dec.status(), TBS_Decoder::TBS_DECODE_DONE) << r.dec.error();
        ASSERT_EQ(got.size(), packets.size());
        uint32_t bad = 0;
        // Stops reporting after three mismatches, so one broken seed does not flood the output.
        for (size_t i = 0; i < packets.size() && bad < 3; ++i) {
            // The third argument is true only without a CPU. ComparisonRules shows that when it is
            // false, a difference in the executed flag is not reported.
            if (!comparePackets(&packets[i], &got[i], !with_cpu, 0x77)) {
                ADD_FAILURE() << "packet " << i << " type " << int(packets[i].type) << ": "
                              << (capture.texts().empty() ? "" : capture.texts().back());
                ++bad;
            }
        }
        // Markers name the record offsets the reader can restart from.
        uint64_t off = 0;
        // Reads eight bytes at offset 8 of the second 40-byte marker record, the middle marker,
        // and checks that the offset it holds lies inside the stream.
        memcpy(&off, e.buf.marker_start + 40 + 8, 8);
        EXPECT_LE(off, stream.size());
    }
}

// ---- The check -------------------------------------------------------------------------------

struct Check {
    // Sets the decoder up with no CPU and no code, then checks the whole packet range against the
    // stream. The true and 0x77 are passed on exactly as in comparePackets. The result is the
    // number of mismatches.
    uint32_t run(const std::vector<TS_Packet>& packets, const Bytes& stream)
    {
        TBS_Decoder::Setup s;
        s.context.has_address_spaces = true;
        s.context.has_tids = true;
        s.default_aid = 0x77;
        dec.setup(s);
        return TBS_CheckBytestream(&dec, packets.data(), packets.data() + packets.size(), stream.data(),
                                   stream.data() + stream.size(), 0, static_cast<uint32_t>(packets.size()),
                                   true, 0x77);
    }
    TBS_Decoder dec;
};

TEST(BytestreamCheck, ReportsTheFirstDifferenceExactly)
{
    const std::vector<TS_Packet> packets = {event(1), data(1, 0x2000, 4, 0x55), task(TS_PKT_PID, 3, 0x77)};
    Enc e;
    Bytes stream = e.encode(packets);
    {
        kvt_test::MessageCapture capture;
        Check c;
        EXPECT_EQ(c.run(packets, stream), 0u);
        EXPECT_TRUE(capture.texts().empty());
    }
    // Changing one value byte of the read makes exactly one packet differ. The report gives the
    // field and values, then the packet's index (1) with both types, timestamps and addresses.
    stream[9] = 0x56;  // the read's value
    kvt_test::MessageCapture capture;
    Check c;
    EXPECT_EQ(c.run(packets, stream), 1u);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "u.data.value differs at address 0x2000: 0x55 != 0x56\n",
                  "bytestream does not match packet at offset 1 (types 1 1, timestamps 0 0, addr "
                  "2000 2000)"}));
}

TEST(BytestreamCheck, CountsMissingPacketsButNotExtraOnes)
{
    const std::vector<TS_Packet> packets = {event(1), event(2), event(3)};
    Enc e;
    const Bytes stream = e.encode(packets);
    {
        kvt_test::MessageCapture capture;
        Check c;
        // The stream holds three events. Checking only the first two reports nothing, so extra
        // packets in the stream count for nothing.
        const std::vector<TS_Packet> fewer(packets.begin(), packets.begin() + 2);
        EXPECT_EQ(c.run(fewer, stream), 0u);
        EXPECT_TRUE(capture.texts().empty());
    }
    kvt_test::MessageCapture capture;
    Check c;
    const std::vector<TS_Packet> more = {event(1), event(2), event(3), event(4)};
    // Expecting a fourth packet counts one mismatch and reports both counts.
    EXPECT_EQ(c.run(more, stream), 1u);
    EXPECT_EQ(capture.texts().back(),
              "bytestream expanded to different number of packets (3, should have been 4)");
}

TEST(BytestreamCheck, GivesUpAfterAHundredMismatchesAndSwitchesItselfOff)
{
    ProductSwitchGuard on({{XSW_TraceBytestreamInPluginCheck, 1}});
    std::vector<TS_Packet> packets;
    for (int i = 0; i < 150; ++i) packets.push_back(event(i));
    Enc e;
    Bytes stream = e.encode(packets);
    std::vector<TS_Packet> other = packets;
    // Every event differs by one, 150 mismatches in all, but the check stops counting at 100.
    for (auto& p : other) p.u.event += 1;
    kvt_test::MessageCapture capture;
    Check c;
    EXPECT_EQ(c.run(other, stream), 100u);
    EXPECT_EQ(capture.texts().back(), "too many errors, giving up and not checking anymore");
    // Reaching that limit also turns the in-plugin check switch off.
    EXPECT_FALSE(trace_product_switch(XSW_TraceBytestreamInPluginCheck));
}

TEST(BytestreamCheck, ComparisonRules)
{
    TS_Packet a = task(TS_PKT_PID, 1, 0x77);
    TS_Packet b = task(TS_PKT_PID, 1, 0);
    kvt_test::MessageCapture capture;
    // An address space of 0 matches the default 0x77 passed in. Any other value is compared as it
    // is and reported in hexadecimal.
    EXPECT_TRUE(comparePackets(&a, &b, true, 0x77));
    b.u.pid.aid = 5;
    EXPECT_FALSE(comparePackets(&a, &b, true, 0x77));
    EXPECT_EQ(capture.texts().back(), "u.pid.aid differs: 0x77 != 0x5\n");

    TS_Packet i1 = instr(0x10, 1, 0, 1);
    TS_Packet i2 = instr(0x10, 1, 0, 0);
    // The executed flag is compared only when the third argument is true.
    EXPECT_TRUE(comparePackets(&i1, &i2, false, 0));
    EXPECT_FALSE(comparePackets(&i1, &i2, true, 0));
    EXPECT_EQ(capture.texts().back(), "u.instr.executed differs at address 0x10: 0x1 != 0x0\n");

    TS_Packet c1;
    c1.type = TS_PKT_CLOCK_SYNC;
    c1.u.clock_sync.wallclock = TS_ClockSync_pack(5, 7);
    TS_Packet c2 = c1;
    c2.u.clock_sync.wallclock = TS_ClockSync_pack(5, 8);
    // The two wallclocks differ only in the microseconds half, and the message names that half.
    EXPECT_FALSE(comparePackets(&c1, &c2, true, 0));
    EXPECT_EQ(capture.texts().back(), "u.clock_sync.microseconds differs: 0x7 != 0x8\n");

    TS_Packet d1 = data(0x11, 0x10, 4, 1);
    TS_Packet d2 = data(0x11, 0x99, 4, 1);
    // Addresses differ here and still compare equal; the comment names the reason as the 0x11
    // access not tracing its address.
    EXPECT_TRUE(comparePackets(&d1, &d2, true, 0));  // address not traced
}

}  // namespace
