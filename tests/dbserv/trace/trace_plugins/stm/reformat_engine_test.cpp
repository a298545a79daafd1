// The probe-stream reformat engine over captures of the test tree's capture
// builder: the wanted ID's bytes come out whole (parallel packets, HSST
// chunks cut anywhere), time tags follow the probe's deltas, verification
// counters are checked, stream records are laid out as the consumer reads
// them, and every problem is a line for the message hook, never a line on
// standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "dbserv/trace/trace_plugins/stm/fsp_new_timestamp_reformat.h"
#include "stm_test_reformatter.h"
#include "support/message_capture.h"

namespace {

using stm_decode_test::RecordingReformatter;
using stm_test::FrameBuilder;
using stm_test::HsstCapture;
using stm_test::HsstOptions;
using stm_test::ParallelCapture;
using stm_test::ParallelOptions;
using stm_test::ProbeEvent;
using stm_test::TraceBytes;
using Bytes = std::vector<uint8_t>;

// The ID the engine is told to extract (st.trace_id below); bytes under kOther share the same
// frames and must never reach the output.
constexpr uint8_t kWanted = 0x10;
constexpr uint8_t kOther = 0x22;

// The engine with its own table, an output buffer and a recorder of its
// problem lines.
struct Engine {
    // Engine state: the constructor points it at this object's output buffers, the fsp dispatch
    // table, the recording reformatter and the problem hook, so each test only sets the options it
    // varies.
    ReformatEngineState st;
    // Backing store for out.data and out.tags; both are sized to the capacity, so every written
    // byte has a tag slot.
    Bytes data;
    std::vector<uint64_t> tags;
    // Output descriptor: write and tag_write are the cursors that written() and writtenTags() read
    // back, and space_left starts at the full capacity.
    ReformatOutput out;
    // Every problem line the engine reports through problem_hook, in order.
    std::vector<std::string> problems;
    RecordingReformatter ops;

    // Only OutputNeverGoesPastItsEnd passes a smaller capacity (20); every other test gets 65536
    // slots.
    explicit Engine(uint32_t capacity = 1 << 16) : data(capacity), tags(capacity)
    {
        out.data = data.data();
        out.tags = tags.data();
        out.capacity = capacity;
        out.space_left = capacity;
        // reset runs before the wiring because it puts fields such as verify_max back to their
        // start values (see ResetRestoresTheStartState), which would undo settings made before it.
        st.reset();
        st.out = &out;
        st.table = fsp_engine_table;
        st.reformatter = &ops;
        st.trace_id = kWanted;
        // Events pass through by default; PacketProblemsTable turns this off to get an event
        // packet reported as an unhandled type.
        st.event_pass_through = true;
        // A lambda without captures converts to the plain function pointer the state holds; it
        // reaches the Engine through problem_ctx instead.
        st.problem_hook = [](void* ctx, const char* line) {
            static_cast<Engine*>(ctx)->problems.push_back(line);
        };
        st.problem_ctx = this;
    }
    // Copying is deleted because st.problem_ctx and the out pointers hold this object's address
    // and buffers, so a copy would report into and write into the original.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Only the bytes up to the write cursor count; the rest of the buffer stays zero.
    Bytes written() const { return Bytes(data.begin(), data.begin() + out.write); }
    std::vector<uint64_t> writtenTags() const { return {tags.begin(), tags.begin() + out.tag_write}; }
    // Parallel packets are 8 bytes, so the count is b.size() / 8 and trailing bytes short of a
    // packet are not passed.
    void packets(const Bytes& b, uint32_t flags = 0)
    {
        fsp_reformat_packets(st, b.data(), b.size() / 8, flags);
    }
};

// Byte i is from + 3*i wrapped to 8 bits, e.g. counting(40, 1) gives 1, 4, 7, ..., 118; steps of 3
// make a dropped, repeated or reordered byte show up in a comparison.
Bytes counting(size_t n, uint8_t from)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + 3 * i);
    return b;
}

// Frames carrying the wanted ID around another ID's bytes and a trigger.
FrameBuilder mixedFrames()
{
    // The wanted stream is the 40 bytes 1..118 followed by the 33 bytes 50..146, 73 in all; the 9
    // kOther bytes and the trigger sit between them.
    FrameBuilder fb;
    fb.data(kWanted, counting(40, 1))
        .data(kOther, counting(9, 100))
        .trigger(7)
        .data(kWanted, counting(33, 50));
    return fb;
}

// ---- parallel captures --------------------------------------------------------------

struct ParallelCase {
    const char* name;
    // Whether the capture carries verification counters; the engine's packet_verify is set to
    // match.
    bool verify;
    size_t lead;                // bytes of a frame that began before the capture
    std::vector<size_t> calls;  // packets per call (the rest in a last call)
};

TEST(ReformatEngine, ParallelCaptureGivesTheWantedStream)
{
    // The last two cases cut the capture between calls (thirteen single packets, or 4 then 7
    // packets, then the rest), so frame and timestamp state must carry across calls.
    const ParallelCase cases[] = {
        {"whole", false, 0, {}},
        {"verified", true, 0, {}},
        {"lead of a cut frame", false, 9, {}},
        {"verified with lead, packet by packet", true, 5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"split in three", false, 3, {4, 7}},
    };
    FrameBuilder fb = mixedFrames();
    for (const ParallelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Lead bytes of 0x55 come before the first frame, so the engine must synchronise past them
        // without emitting anything.
        TraceBytes tb = stm_test::withLead(Bytes(c.lead, 0x55), fb.frames());
        ParallelOptions po;
        po.verify = c.verify;
        po.firstCounter = 248;  // wraps from 250 to 0 on the way
        ParallelCapture pc(tb, po);
        // A trigger event, then 12 trace bytes before the timestamp.
        pc.event(ProbeEvent::trigger(true)).trace(12);
        // One small delta of 2 for each packet counted since the last timestamp keeps the delta
        // and packet counts equal, so no mismatch line is reported; flushCookie ends the capture.
        pc.timestampSmall(std::vector<uint8_t>(pc.countedSinceTimestamp(), 2)).traceRest().flushCookie();
        Engine e;
        e.st.packet_verify = c.verify;
        // Counters are checked against kReformatProbeCounterMax rather than the reset limit
        // (ProblemLinesNeverReachStandardOutput shows the reset one is 32748), so the wrap set up
        // above is in step.
        e.st.verify_max = kReformatProbeCounterMax;
        const Bytes& all = pc.bytes();
        size_t at = 0;
        // at is a byte offset, 8 per packet; each listed count is one call.
        for (size_t n : c.calls) {
            e.packets(
                Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + 8 * n)));
            at += 8 * n;
        }
        // Whatever the listed calls left goes in one last call; with an empty list this is the
        // whole capture.
        e.packets(Bytes(all.begin() + static_cast<long>(at), all.end()));
        // The flush hands over what the engine still held at the end of the data.
        fsp_reformat_packets_flush(e.st, 0);
        EXPECT_EQ(e.written(), fb.streams().at(kWanted));
        // front() is only evaluated when the check fails, and then there is at least one line.
        EXPECT_TRUE(e.problems.empty()) << e.problems.front();
        // One frame start, from the trigger ID in mixedFrames.
        EXPECT_EQ(e.ops.frame_starts, 1);  // the trigger ID
        EXPECT_EQ(e.st.verify_errors, 0u);
    }
}

TEST(ReformatEngine, ThreeHeldPacketsTakeOneDeltaEach)
{
    FrameBuilder fb;
    fb.data(kWanted, counting(20, 1));
    ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    // 21 bytes make three packets of 7 held until the small deltas 5, 6, 7 arrive; 7 more bytes
    // then wait for the large delta of 100, and traceRest sends the remainder after it.
    pc.trace(21).timestampSmall({5, 6, 7}).trace(7).timestampLarge(100).traceRest();
    Engine e;
    // With numerator and denominator both 1, each tag is the raw probe time.
    e.st.timestamps_enabled = true;
    e.st.numerator = 1;
    e.st.denominator = 1;
    // Machine order lets the tags be compared as native uint64 values; TimeTagsScaleAndByteOrder
    // checks the other order.
    e.packets(pc.bytes(), kReformatWriteTimeTags | kReformatTagsMachineOrder);
    fsp_reformat_packets_flush(e.st, kReformatWriteTimeTags | kReformatTagsMachineOrder);
    ASSERT_EQ(e.written(), fb.streams().at(kWanted));
    // Frame position 0 is the ID; stream byte i sits at position i + 1.
    // Packet 1 holds positions 0-6 (t 5), packet 2 positions 7-13 (t 11),
    // packet 3 positions 14-20 (t 18: stream bytes 13 and, in the next
    // frame, 14-18); the rest follows the large delta (t 118).
    std::vector<uint64_t> want;
    // Only index 19 lies past the third held packet, so it alone takes the time after the large
    // delta.
    for (int i = 0; i < 20; i++) want.push_back(i < 6 ? 5 : i < 13 ? 11 : i < 19 ? 18 : 118);
    EXPECT_EQ(e.writtenTags(), want);
    EXPECT_TRUE(e.problems.empty());
}

TEST(ReformatEngine, TimeTagsScaleAndByteOrder)
{
    ReformatEngineState st;
    // The default scale turns 61 into 480000, so with defaults a tag is time * 480000 / 61.
    EXPECT_EQ(fsp_time_tag(st, 61), 480000u);
    // 480000 / 61 is 7868.85, truncated to 7868.
    EXPECT_EQ(fsp_time_tag(st, 1), 7868u);
    // The product 1000000007 * 480000 is about 4.8e14, well inside 64 bits, so the tag is the
    // exact integer quotient.
    EXPECT_EQ(fsp_time_tag(st, 1000000007), 1000000007ull * 480000 / 61);
    st.denominator = 0;  // a hostile option: no division by zero
    // With a zero denominator the time passes through unscaled: 9 gives 9.
    EXPECT_EQ(fsp_time_tag(st, 9), 9u);

    FrameBuilder fb;
    fb.data(kWanted, {0xAB});
    ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    pc.trace(16).timestampSmall({1, 1, 1});
    Engine e;
    e.st.timestamps_enabled = true;
    // The expected tag below is the byte's time of 1 times this numerator, 0x10203.
    e.st.numerator = 0x10203;
    e.st.denominator = 1;
    e.packets(pc.bytes(), kReformatWriteTimeTags);  // big-endian tags
    ASSERT_EQ(e.out.tag_write, 1u);
    // Reading the tag slot as raw bytes shows the stored order whatever the host's: 0x10203 comes
    // out most significant byte first.
    const auto* b = reinterpret_cast<const uint8_t*>(e.tags.data());
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{0, 0, 0, 0, 0, 1, 2, 3}));
    // Without flag 1 (or with timestamps off) no tags are written.
    Engine f;
    f.st.timestamps_enabled = true;
    // Without kReformatWriteTimeTags the byte is still written but tag_write stays 0.
    f.packets(pc.bytes(), 0);
    EXPECT_EQ(f.out.tag_write, 0u);
    EXPECT_EQ(f.written(), (Bytes{0xAB}));
}

TEST(ReformatEngine, TimestampCountsTable)
{
    struct Case {
        const char* name;
        size_t packetsBefore;  // full packets before the timestamp
        // Whether a timestamp with one delta comes first; only then is a surplus of deltas
        // reported.
        bool earlierTimestamp;
        std::vector<uint8_t> deltas;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"before the first timestamp, fewer packets than deltas", 1, false, {3, 3, 3}, {}},
        {"after a timestamp", 1, true, {3, 3, 3}, {"Mismatched timestamps. 3 timestamps and 1 packets"}},
        {"more packets than deltas", 3, false, {3}, {"Mismatched timestamps. 1 timestamps and 3 packets"}},
        {"a zero delta", 2, false, {0, 1}, {"Small timestamp of 0 should not occur."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBuilder fb;
        fb.data(kWanted, counting(60, 1));
        ParallelCapture pc(stm_test::withLead({}, fb.frames()));
        // One packet of 7 bytes and its single delta, so the later deltas follow an earlier
        // timestamp.
        if (c.earlierTimestamp) pc.trace(7).timestampSmall({1});
        // Seven bytes per packet, so this sends packetsBefore full packets.
        pc.trace(7 * c.packetsBefore).timestampSmall(c.deltas);
        Engine e;
        e.packets(pc.bytes());
        EXPECT_EQ(e.problems, c.problems);
    }
    // A large delta of zero, and a large timestamp with nothing held.
    Engine e;
    const Bytes zeroLarge = {0x38, 0, 0, 0, 0, 0, 0, 0};
    const Bytes large = {0x38, 0, 0, 0, 0, 0, 1, 0};
    // A large timestamp with no held packets sets the current time directly (256 here, checked
    // below) and raises no mismatch line.
    e.packets(large);
    EXPECT_EQ(e.st.current_timestamp, 256u);
    EXPECT_TRUE(e.problems.empty());
    // A large delta of zero is refused with its own line, as a zero small delta is in the table
    // above.
    e.packets(zeroLarge);
    EXPECT_EQ(e.problems, std::vector<std::string>{"Large timestamp of 0 should not occur."});
}

TEST(ReformatEngine, VerificationCountersTable)
{
    struct Case {
        const char* name;
        uint32_t max;
        std::vector<uint32_t> counters;
        std::vector<std::string> problems;
        uint32_t errors;
    };
    // In the first case 5, 6 are in step, 9 where 7 is due is one error, and 8 then follows the
    // earlier 7, reported as a resumed sequence without a second error; in the last, 4 where 3 is
    // due is one mismatch and 5 then follows 4; with max 250 or 2038 the value after the maximum
    // is 0.
    const Case cases[] = {
        {"resumed after a bit error",
         250,
         {5, 6, 9, 8},
         {"Packet Verification Error: Expected 7, got 9, (max 250)",
          "Packet Verification Error: Resumed previous sequence (bit error)."},
         1},
        {"wraps after the highest value", 250, {249, 250, 0, 1}, {}, 0},
        {"table A's highest value", 2038, {2037, 2038, 0}, {}, 0},
        {"a skip is one mismatch",
         250,
         {1, 2, 4, 5},
         {"Packet Verification Error: Expected 3, got 4, (max 250)"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.st.verify_max = c.max;
        // Counters go straight to fsp_verify_counter here, with no packets.
        for (uint32_t v : c.counters) fsp_verify_counter(e.st, v);
        EXPECT_EQ(e.problems, c.problems);
        EXPECT_EQ(e.st.verify_errors, c.errors);
    }
    // In a capture: a skipped counter is reported once, the data still flows.
    FrameBuilder fb;
    fb.data(kWanted, counting(30, 1));
    ParallelOptions po;
    po.verify = true;
    ParallelCapture pc(stm_test::withLead({}, fb.frames()), po);
    // skipCounter(3) after 12 trace bytes leaves a gap in the counters while every trace byte
    // still arrives.
    pc.trace(12).skipCounter(3).traceRest();
    Engine e;
    e.st.packet_verify = true;
    e.st.verify_max = kReformatProbeCounterMax;
    e.packets(pc.bytes());
    fsp_reformat_packets_flush(e.st, 0);
    EXPECT_EQ(e.written(), fb.streams().at(kWanted));
    EXPECT_EQ(e.st.verify_errors, 1u);
}

TEST(ReformatEngine, PacketProblemsTable)
{
    struct Case {
        const char* name;
        Bytes packets;
        std::string problem;
    };
    // Each case is one bad packet (two for the out-of-step frame start) and exactly one expected
    // line; the unsynchronised-frame line prints the whole second packet in hex.
    const Case cases[] = {
        {"partial with too many bytes",
         {0xC7, 1, 2, 3, 4, 5, 6, 7},
         "Invalid partial packet. 7 is too many bytes."},
        {"partial frame start after its bytes",
         {0xC3, 1, 2, 3, 4, 5, 6, 2},
         "Invalid partial packet. Frame starts after last valid byte."},
        {"frame start out of step",
         {0xA0, 0x21, 1, 2, 3, 4, 5, 6, 0xA3, 7, 8, 9, 10, 11, 12, 13},
         "Unsynchronized CoreSight frame. Expected 9 found 3. Packet is 0xa30708090a0b0c0d"},
        {"undefined type", {0x50, 0, 0, 0, 0, 0, 0, 0}, "Unhandled packet of type 5"},
        {"events without pass-through", {0x91, 0, 0, 0, 0, 0, 0, 0}, "Unhandled packet of type 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        // Pass-through off so the event packet is reported; the other cases do not depend on it.
        e.st.event_pass_through = false;
        e.packets(c.packets);
        // The flush adds no further line in any case.
        fsp_reformat_packets_flush(e.st, 0);
        EXPECT_EQ(e.problems, std::vector<std::string>{c.problem});
    }
}

// ---- HSST captures -------------------------------------------------------------------

TEST(ReformatEngine, HsstCaptureCutAnywhereGivesTheWantedStream)
{
    struct Case {
        const char* name;
        HsstOptions options;
        size_t lead;
        size_t piece;  // bytes per call
    };
    // Tag byte, core 31 and counters starting at 249, all in one capture.
    HsstOptions tagged;
    tagged.tagByte = true;
    tagged.core = 31;
    tagged.verify = true;
    tagged.firstCounter = 249;
    HsstOptions verify;
    verify.verify = true;
    // Pieces of 1, 7, 31 and 45 bytes do not line up with 32-byte chunks, so partial chunks are
    // carried between calls; 1 << 20 bytes per piece gives "whole" a single call.
    const Case cases[] = {
        {"whole", {}, 0, 1 << 20},
        {"byte by byte", {}, 7, 1},
        {"tag and counter, 45 bytes", tagged, 3, 45},
        {"counter, 31 bytes", verify, 12, 31},
        {"tag and counter, 7 bytes", tagged, 0, 7},
    };
    FrameBuilder fb = mixedFrames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HsstCapture hc(stm_test::withLead(Bytes(c.lead, 0x55), fb.frames()), c.options);
        hc.trace(40).timestampSmall({1, 2}).event(ProbeEvent::trigger(false)).traceRest();
        Engine e;
        e.st.packet_verify = c.options.verify;
        e.st.verify_max = kReformatProbeCounterMax;
        e.ops.set_hsst_tag(c.options.tagByte ? (c.options.core >= 30 ? 'S' : 'M') : 0);
        for (const auto& chunk : stm_test::chunkEvery(hc.bytes(), c.piece)) {
            fsp_reformat_hsst(e.st, chunk.data.data(), chunk.data.size(), 0);
        }
        fsp_reformat_hsst_flush(e.st, 0);
        EXPECT_EQ(e.written(), fb.streams().at(kWanted));
        EXPECT_TRUE(e.problems.empty()) << e.problems.front();
        // After the flush no bytes of a partial chunk are left carried.
        EXPECT_EQ(e.st.hsst_partial_count, 0u);
    }
}

TEST(ReformatEngine, HsstChunkProblemsTable)
{
    // Builds one 32-byte chunk: head at the start, zeros, and last at byte 31, the byte the count
    // cases vary.
    auto chunk = [](std::initializer_list<uint8_t> head, uint8_t last) {
        Bytes c(32, 0);
        size_t i = 0;
        for (uint8_t b : head) c[i++] = b;
        c[31] = last;
        return c;
    };
    struct Case {
        const char* name;
        Bytes chunk;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"16 small deltas",
         chunk({0x83}, 16),
         {"Error in HSST timestamp. 16 is not a valid number of small timestamps."}},
        {"5 large deltas",
         chunk({0x84}, 5),
         {"Error in HSST timestamp. 5 is not a valid number of large timestamps."}},
        {"bad flush after trigger",
         chunk({0xC0, 0, 0xDE, 0xAD, 0xBE, 0xEE}, 0),
         {"Invalid HSST Flush After Trigger packet."}},
        {"undefined header",
         chunk({0x90, 1, 2, 3, 4, 5, 6, 7}, 0),
         {"Unexpected entry into VorhalHSSTReformatTimestampDispatch. num_timestamps = 0 and data_counter = "
          "32.",
          "Unexpected HSST Header 0x90 : 01 02 03 04 05 06 07"}},
        {"flush chunk with 31 bytes", chunk({0x04}, 31), {"Invalid bytes in flush chunk: 0x1f"}},
        {"mismatched deltas", chunk({0x00}, 0), {"HSST Mismatched timestamps. 2 timestamps and 1 chunks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        Bytes data = c.chunk;
        // Two cases need a second chunk: the undefined header is followed by a timestamp chunk
        // with no deltas, and the single data chunk by a timestamp chunk of two deltas, giving "2
        // timestamps and 1 chunks".
        if (std::string(c.name) == "undefined header") {
            Bytes ts = chunk({0x83}, 0);  // no deltas: a dispatch that is not a flush
            data.insert(data.end(), ts.begin(), ts.end());
        }
        if (std::string(c.name) == "mismatched deltas") {
            Bytes ts = chunk({0x83, 0, 1, 0, 1}, 2);
            data.insert(data.end(), ts.begin(), ts.end());
        }
        fsp_reformat_hsst(e.st, data.data(), data.size(), 0);
        // The flush reports nothing more in any case.
        fsp_reformat_hsst_flush(e.st, 0);
        EXPECT_EQ(e.problems, c.problems);
    }
}

TEST(ReformatEngine, HsstDeltasStampTheirChunksAndSyncFailureResynchronises)
{
    FrameBuilder fb;
    fb.data(kWanted, counting(50, 1));
    HsstCapture hc(stm_test::withLead({}, fb.frames()));
    // 62 bytes fill two chunks of 31, stamped by the deltas 10 and 20: times 10 and 10 + 20 = 30.
    hc.trace(31 * 2).timestampSmall({10, 20});
    Engine e;
    e.st.timestamps_enabled = true;
    e.st.numerator = 1;
    e.st.denominator = 1;
    fsp_reformat_hsst(e.st, hc.bytes().data(), hc.bytes().size(),
                      kReformatWriteTimeTags | kReformatTagsMachineOrder);
    // Chunk 1 holds frame positions 0-30 (stream bytes 0-13, and 14-28 of
    // the next frame), chunk 2 positions 31-61: frame 2 (stream bytes 29-43)
    // is the last whole one. A byte is stamped by its chunk's delta.
    Bytes want(fb.streams().at(kWanted).begin(), fb.streams().at(kWanted).begin() + 44);
    ASSERT_EQ(e.written(), want);
    std::vector<uint64_t> tags = e.writtenTags();
    // Byte 28 is the last of chunk 1 and byte 29 the first of chunk 2, so the time steps from 10
    // to 30 between them.
    EXPECT_EQ(tags[0], 10u);
    EXPECT_EQ(tags[28], 10u);
    EXPECT_EQ(tags[29], 30u);

    // A data chunk whose frame start is out of step: reported, and the frame
    // is picked up again there.
    Engine g;
    Bytes c1(32, 0);
    c1[0] = 0x01;  // frame start index 0, no tag or counter: 31 bytes leave position 15
    Bytes c2(32, 0);
    c2[0] = 0x00;  // frame start index 3, where position 15 expects 1
    Bytes both = c1;
    both.insert(both.end(), c2.begin(), c2.end());
    fsp_reformat_hsst(g.st, both.data(), both.size(), 0);
    fsp_reformat_hsst_flush(g.st, 0);
    EXPECT_EQ(g.problems, std::vector<std::string>{"HSSTP sync failure"});
    // The frame is picked up at index 3 of the second chunk; its 31 bytes leave 28 positions after
    // that, and 28 % 16 = 12.
    EXPECT_EQ(g.st.frame_pos, (31u - 3) % 16);
}

// ---- ITM, alternate ID, records --------------------------------------------------------

TEST(ReformatEngine, ItmDecoderTable)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> events;  // as hex, in the order emitted
    };
    const Case cases[] = {
        {"sync then a 4-byte value on the port",
         {0, 0, 0, 0, 0, 0x80, 0x0B, 0x11, 0x22, 0x33, 0x44},
         {"9aff010400000080", "9aff000144332211"}},
        {"a 1-byte value", {0, 0, 0, 0, 0, 0x80, 0x09, 0x5A}, {"9aff010400000080", "9aff00010000005a"}},
        {"another port is ignored", {0, 0, 0, 0, 0, 0x80, 0x11, 0x5A}, {"9aff010400000080"}},
        {"invalid byte before sync", {0x33}, {"9aff010100000033"}},
        {"overflow", {0, 0, 0, 0, 0, 0x80, 0x70}, {"9aff010400000080"}},
        {"only the first error survives", {0x33, 0x44}, {"9aff010100000033"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        // Only values on port 1 become events, which is why the 0x11 case is ignored.
        e.st.itm_port = 1;
        std::vector<std::string> got;
        // The handler below is a plain function pointer and cannot capture got, so it reaches it
        // through this static pointer, set again for each case.
        static std::vector<std::string>* sink;
        sink = &got;
        // Replaces the engine's table with one entry for type 0x9; the handler records the 8-byte
        // event as hex and moves the read pointer past it, and {0, nullptr} ends the table.
        const ReformatDispatchEntry table[] = {{0x9,
                                                [](ReformatEngineState&, const uint8_t** p, uint32_t) {
                                                    sink->push_back(RecordingReformatter::hex(*p));
                                                    *p += 8;
                                                }},
                                               {0, nullptr}};
        e.st.table = table;
        // Bytes go in one at a time; events queue until fsp_emit_itm_events hands them to the
        // table.
        for (uint8_t b : c.bytes) fsp_itm_byte(e.st, b);
        fsp_emit_itm_events(e.st, 0);
        EXPECT_EQ(got, c.events);
    }
    // Overflow after a sync: both are errors, the sync came first.
    Engine e;
    for (uint8_t b : {0, 0, 0, 0, 0, 0x80}) fsp_itm_byte(e.st, b);
    fsp_emit_itm_events(e.st, 0);
    // Here the sync is emitted before the overflow byte arrives, unlike the "overflow" case, where
    // both come before one emit and only the sync's event is seen.
    fsp_itm_byte(e.st, 0x70);
    EXPECT_EQ(e.st.itm.error_code, 3);
}

TEST(ReformatEngine, StreamRecordsAndEventElements)
{
    FrameBuilder fb;
    // 5 wanted bytes, 1 of kOther, 2 more wanted: the wanted stream is 1, 4, 7, 10, 13, 40, 43.
    fb.data(kWanted, counting(5, 1)).data(kOther, {9}).data(kWanted, counting(2, 40));
    ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    pc.traceRest().event(ProbeEvent::statusChange(3, 0x11223344)).event(ProbeEvent::trigger(false));
    Engine e;
    e.st.records_enabled = true;
    e.st.event_pass_through = true;
    e.packets(pc.bytes(), kReformatStreamRecords);
    fsp_reformat_packets_flush(e.st, kReformatStreamRecords);
    // fsp_close_record completes the record still open after the flush.
    fsp_close_record(e.st);
    // One record of the 7 wanted bytes (the kOther byte dropped) after a three-byte header whose
    // last byte is that count.
    Bytes want = {1, 0, 7, 1, 4, 7, 10, 13, 40, 43};
    // The status change's 3 and 0x11223344 come out in a second record with the same header shape.
    Bytes status = {2, 0, 7, 0x30, 0, 3, 0x11, 0x22, 0x33, 0x44};
    want.insert(want.end(), status.begin(), status.end());
    EXPECT_EQ(e.written(), want);  // an internal trigger (byte 7 bit 0 set) is not kept
    EXPECT_TRUE(e.problems.empty());
}

TEST(ReformatEngine, OutputNeverGoesPastItsEnd)
{
    FrameBuilder fb;
    fb.data(kWanted, counting(60, 1));
    ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    pc.traceRest();
    for (bool records : {false, true}) {
        SCOPED_TRACE(records ? "records" : "plain");
        // A 20-byte buffer against a 60-byte stream.
        Engine e(20);
        e.st.records_enabled = records;
        // kReformatKeepCursors makes the engine stop at the end with one line; the records case
        // must keep to the same limit.
        uint32_t flags = kReformatKeepCursors | (records ? kReformatStreamRecords : 0u);
        e.packets(pc.bytes(), flags);
        fsp_reformat_packets_flush(e.st, flags);
        EXPECT_LE(e.out.write, 20u);
        EXPECT_EQ(e.problems, std::vector<std::string>{
                                  "Attempt to write past end of packets buffer. Discarding remaining data"});
    }
    // Without flag 64 the cursors go back to the kept positions instead.
    Engine e(20);
    // Flags 0: the cursors go back, so the buffer ends holding the last 20 stream bytes (40 to 59)
    // and no line is reported.
    e.packets(pc.bytes(), 0);
    fsp_reformat_packets_flush(e.st, 0);
    EXPECT_TRUE(e.problems.empty());
    Bytes stream = fb.streams().at(kWanted);
    EXPECT_EQ(e.written(), Bytes(stream.begin() + 40, stream.end()));
}

TEST(ReformatEngine, ProblemLinesNeverReachStandardOutput)
{
    // A bare state with no problem_hook, so lines go to the message hook that MessageCapture
    // records.
    ReformatEngineState st;
    st.reset();
    st.table = fsp_engine_table;
    const Bytes bad = {0x50, 0, 0, 0, 0, 0, 0, 0};
    kvt_test::MessageCapture capture;
    // Capturing standard output shows that no line is printed there.
    testing::internal::CaptureStdout();
    fsp_reformat_packets(st, bad.data(), 1, 0);
    fsp_reformat_packets_flush(st, 0);
    // Counter 1 then 5: 2 is due, so one verification line.
    fsp_verify_counter(st, 1);
    fsp_verify_counter(st, 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    // Exactly two messages: the unhandled type and the counter mismatch.
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(capture.messages()[0].text, "Unhandled packet of type 5");
    EXPECT_EQ(capture.messages()[0].code, 6u);  // plain text to standard error
    EXPECT_EQ(capture.messages()[1].text, "Packet Verification Error: Expected 2, got 5, (max 32748)");
}

TEST(ReformatEngine, ResetRestoresTheStartState)
{
    Engine e;
    FrameBuilder fb;
    fb.data(kWanted, counting(8, 1));
    ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    // Trace bytes and a probe event leave decode state for reset to clear.
    pc.trace(10).event(ProbeEvent::probe(11, 0, 0));
    e.packets(pc.bytes());
    // Counter 3 moves verify_previous away from its reset value.
    fsp_verify_counter(e.st, 3);
    // Shows the reset below has something to clear.
    ASSERT_NE(e.st.opt_data_counter, 0u);
    e.st.reset();
    EXPECT_EQ(e.st.frame_pos, kReformatUnsynchronised);
    EXPECT_EQ(e.st.opt_data_counter, 0u);
    EXPECT_EQ(e.st.pending_index, 255);
    EXPECT_EQ(e.st.verify_previous, -1);
    EXPECT_EQ(e.st.verify_max, kReformatResetCounterMax);
    EXPECT_FALSE(e.st.discontinuity_pending);
    EXPECT_FALSE(e.st.saw_timestamp);
}

TEST(ReformatEngine, LegacyPackedWords)
{
    // One frame: ID 0x10 at position 0 then bytes 1..14, aux 0; sent as
    // packed words of two halves with a 10-bit delta (selector 5), the first
    // field marked as a frame start.
    Bytes frame = {0x21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};
    auto word = [](bool start, uint16_t delta, uint16_t h1, uint16_t h2) {
        // type 3, then the field: header (4), delta (10), two halves (32).
        uint64_t v = uint64_t{3} << 60;
        // Selector 5 in the low bits, bit 3 marking the frame start.
        uint64_t header = 5 | (start ? 8u : 0u);
        v |= header << 56;
        v |= uint64_t{delta} << 46;
        v |= uint64_t{h1} << 30;
        v |= uint64_t{h2} << 14;
        Bytes b(8);
        // The 64-bit word goes out most significant byte first.
        for (int i = 0; i < 8; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
        return b;
    };
    Bytes packets;
    // Four words of four frame bytes each (two 16-bit halves) cover the 16-byte frame; only the
    // first is marked as a frame start.
    for (size_t i = 0; i < 16; i += 4) {
        Bytes w = word(i == 0, 2, static_cast<uint16_t>(frame[i] << 8 | frame[i + 1]),
                       static_cast<uint16_t>(frame[i + 2] << 8 | frame[i + 3]));
        packets.insert(packets.end(), w.begin(), w.end());
    }
    // A packet of type 7, reported and skipped.
    const Bytes unknown = {0x70, 0, 0, 0, 0, 0, 0, 0};
    packets.insert(packets.end(), unknown.begin(), unknown.end());
    Engine e;
    fsp_reformat_legacy(e.st, packets.data(), packets.size() / 8, 0);
    // The ID at position 0 and the aux byte at 15 are not output, leaving bytes 1-14.
    EXPECT_EQ(e.written(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    // Four words with a delta of 2 each: 4 * 2 = 8.
    EXPECT_EQ(e.st.current_timestamp, 8u);
    EXPECT_EQ(e.problems, std::vector<std::string>{"Skipping unrecognized trace packet type: 0x7."});
}

}  // namespace

namespace {

TEST(ReformatEngine, HookModeTakesEventsAndAbsoluteTimestamps)
{
    FrameBuilder fb;
    fb.data(kWanted, counting(30, 1));
    ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    // 14 bytes, an absolute timestamp of 5000, 14 more bytes, then five small deltas of 1.
    pc.trace(14).event(ProbeEvent::absoluteTimestamp(5000)).trace(14).timestampSmall({1, 1, 1, 1, 1});
    pc.event(ProbeEvent::probe(1, 0, 0)).traceRest();
    Engine e;
    // hook_mode sends events to st.hooks.event instead of the dispatch table.
    e.st.hook_mode = true;
    e.st.timestamps_enabled = true;
    e.st.numerator = 1;
    e.st.denominator = 1;
    // Static because the hook is a plain function pointer; cleared because it outlives the test.
    static std::vector<std::string> seen;
    seen.clear();
    // The hook records each event and returns the flags unchanged.
    e.st.hooks.event = [](void*, const uint8_t* p, uint32_t flags) {
        seen.push_back(RecordingReformatter::hex(p));
        return flags;
    };
    const uint32_t flags = kReformatWriteTimeTags | kReformatTagsMachineOrder;
    e.packets(pc.bytes(), flags);
    fsp_reformat_packets_flush(e.st, flags);
    // Two events reach the hook: the absolute timestamp and the probe event.
    EXPECT_EQ(seen, (std::vector<std::string>{"9600000000001388", "9400010000000000"}));
    // Bytes after the absolute timestamp follow it (5000 and the deltas);
    // the trace start lost the frame synchronisation, so the frame it cut
    // (stream bytes 14-28) is lost and the next frame is picked up.
    const Bytes& stream = fb.streams().at(kWanted);
    Bytes want(stream.begin(), stream.begin() + 14);
    want.push_back(stream.back());
    EXPECT_EQ(e.written(), want);
    std::vector<uint64_t> tags = e.writtenTags();
    EXPECT_EQ(tags.front(), 1u);
    EXPECT_EQ(tags[6], 2u);
    EXPECT_EQ(tags.back(), 5002u);
    EXPECT_TRUE(e.problems.empty());
}

}  // namespace
