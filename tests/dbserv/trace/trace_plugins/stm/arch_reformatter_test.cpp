// Reformat strategies over the reformatter: the event filter per core, the
// unhandled-type message, the packed packet layout and the number of units
// it may hand on, the raw-packet table, the link-sync test, and whole
// captures of the capture builder through reformat_data (parallel packets
// with ITM and alternate-ID bytes, HSST chunks with a discontinuity, the
// frames of an on-chip buffer cut across calls).
#include "dbserv/trace/trace_plugins/stm/arch_reformatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/ts_packet_buf.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_reformat.h"
#include "shared/config/xswitch.h"
#include "stm_test_plugin_reformatter.h"
#include "stm_test_reformatter.h"

namespace {

using stm_decode_test::RecordingReformatter;
using stm_test::FrameBuilder;
using stm_test::HsstCapture;
using stm_test::ParallelCapture;
using stm_test::ProbeEvent;
using Bytes = std::vector<uint8_t>;

using stm_plugin_test::Reformatter;
using stm_plugin_test::SwitchTable;
using Client = stm_plugin_test::Client;

// The trace id given to the engine. The buffered-stream checks below expect only data of this id
// in the buffer.
constexpr uint8_t kWanted = 0x10;

// A table of trace packets only: the Compat strategy takes event packets
// through its own event handling.
const ReformatDispatchEntry kTraceOnly[] = {
    {0xA, fsp_full_packet},    {0xE, fsp_full_packet}, {0xC, fsp_partial_packet},
    {0xD, fsp_partial_packet}, {0, nullptr},
};

// A reformatter for one core, with a 1024 buffer, then a 65536-byte test buffer. Problem lines are
// collected in problems.
struct Fixture {
    SwitchTable switches;
    Client client;
    TracePluginInitData init;
    std::unique_ptr<Reformatter> r;
    std::vector<std::string> problems;
    explicit Fixture(int32_t core = 2)
    {
        init.core_num = core;
        r = std::make_unique<Reformatter>(&client, &init);
        r->useBuffer(1024);
        r->setBufferForTest(1 << 16, true);
        r->engine().trace_id = kWanted;
        // The hook is a captureless lambda, so it reaches the fixture only through problem_ctx.
        r->engine().problem_hook = [](void* ctx, const char* line) {
            static_cast<Fixture*>(ctx)->problems.push_back(line);
        };
        r->engine().problem_ctx = this;
    }
    // Copying is deleted because problem_ctx holds this; a copy would still report to the
    // original.
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // The capture through reformat_data in calls of the given sizes (the
    // last call takes the rest and is the last chunk).
    void decode(const Bytes& capture, const std::vector<size_t>& sizes = {})
    {
        // Makes sizes.size() + 1 calls, and the last one takes whatever is left. For example, a
        // 64-byte capture with sizes {5, 16, 27} gives calls of 5, 16, 27 and 16 bytes. Only the
        // first call has first_chunk set and only the last has last_chunk set.
        size_t at = 0;
        for (size_t i = 0; i <= sizes.size(); i++) {
            size_t n = i < sizes.size() ? sizes[i] : capture.size() - at;
            DecodeInfo req;
            req.raw_data = capture.data() + at;
            req.raw_bytes = static_cast<uint32_t>(n);
            req.first_chunk = i == 0;
            req.last_chunk = i == sizes.size();
            // The decoder consumes nothing here; the buffer keeps growing.
            r->setBufferForTest(1 << 16, false);
            r->reformat_data(&req);
            at += n;
        }
    }
};

// Bytes that step by 5 from from, wrapping modulo 256; for example, counting(3, 200) is 200, 205,
// 210.
Bytes counting(size_t n, uint8_t from)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + 5 * i);
    return b;
}

// ---- event filter and unhandled types -----------------------------------------------------

TEST(ArchReformatter, UnhandledPacketTypeGivesItsMessage)
{
    // One 8-byte packet through the full engine table gives two summary lines and queues no event.
    Fixture f;
    ArchReformatterCompat compat(f.r.get(), fsp_engine_table);
    const uint8_t packet[8] = {0x50, 1, 2, 3, 4, 5, 6, 7};
    compat.reformat(0, packet, 8, 0);
    EXPECT_EQ(f.r->summary(), (std::vector<std::string>{"E63", "T:Unhandled packet of type 5"}));
    EXPECT_TRUE(f.r->queuedEvents().empty());
}

// Each case builds a fresh core-2 fixture, picks the strategy from hsst, and sets the core filter.
// It then checks whether exactly one event is queued. With the filter on, 0x90 packets whose
// second byte is 3 are dropped, while 2, 0x82 and 0xFF pass.
TEST(ArchReformatter, CoreFilterTable)
{
    struct Case {
        const char* name;
        bool hsst;
        bool filter;
        std::array<uint8_t, 8> packet;
        bool queued;
    };
    const Case cases[] = {
        {"another core is dropped", false, true, {0x90, 3, 0, 2}, false},
        {"another core, HSST", true, true, {0x90, 3, 0, 2}, false},
        {"filter off", false, false, {0x90, 3, 0, 2}, true},
        {"own core", false, true, {0x90, 2, 0, 2}, true},
        {"own core with bit 7", true, true, {0x90, 0x82, 0, 2}, true},
        {"all cores", false, true, {0x90, 0xFF, 0, 2}, true},
        {"trigger passes", false, true, {0x91, 3}, true},
        {"trigger passes, HSST", true, true, {0x91, 3}, true},
        {"clock sync passes", false, true, {0x95, 3}, true},
        {"clock sync for another core, HSST", true, true, {0x95, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(2);
        if (c.hsst) {
            f.r->set_strategy(std::make_unique<ArchReformatterHSST>(f.r.get(), nullptr));
        } else {
            f.r->set_strategy(std::make_unique<ArchReformatterCompat>(f.r.get(), kTraceOnly));
        }
        f.r->set_core_filter(c.filter);
        EXPECT_EQ(f.r->strategy()->core_filter(), c.filter);
        f.r->strategy()->reformat(0, c.packet.data(), 8, 0);
        EXPECT_EQ(f.r->queuedEvents().size(), c.queued ? 1u : 0u);
        // No case produces a summary line, whether the packet is queued or dropped.
        EXPECT_TRUE(f.r->summary().empty());
    }
}

// frame_pos and opt_data_counter start from nonzero values, so their reset by the 0x94 packet is
// visible. The packet itself is still queued unchanged.
TEST(ArchReformatter, TraceStartRestartsTheEngine)
{
    for (bool hsst : {false, true}) {
        SCOPED_TRACE(hsst ? "HSST" : "Compat");
        Fixture f;
        std::unique_ptr<ArchReformatter> s;
        if (hsst) {
            s = std::make_unique<ArchReformatterHSST>(f.r.get(), nullptr);
        } else {
            s = std::make_unique<ArchReformatterCompat>(f.r.get(), kTraceOnly);
        }
        f.r->engine().frame_pos = 3;
        f.r->engine().opt_data_counter = 8;
        const uint8_t start[8] = {0x94, 2, 1, 0, 0, 0, 0, 0};
        s->reformat(0, start, 8, 0);
        EXPECT_EQ(f.r->engine().frame_pos, kReformatUnsynchronised);
        EXPECT_EQ(f.r->engine().opt_data_counter, 0u);
        EXPECT_EQ(f.r->queued(), std::vector<std::string>{"9402010000000000"});
    }
}

// The switch is set before the strategy is created, and drop_on_sync_failure is then checked
// against it. xswitch_table is global, so the value stays set after this test.
TEST(ArchReformatter, DropOnSyncFailureFollowsTheLinkSyncSwitch)
{
    for (bool bail : {false, true}) {
        SCOPED_TRACE(bail ? "bail" : "go on");
        Fixture f;
        xswitch_table[XSW_TraceDecoderBailOnSyncFailure] = bail ? 1 : 0;
        f.r->set_strategy(std::make_unique<ArchReformatterHSST>(f.r.get(), nullptr));
        // Two data chunks whose second frame start is out of step.
        Bytes capture(64, 0);
        // Both 32-byte chunks are zeros apart from their first byte.
        capture[0] = 0x01;   // frame start index 0
        capture[32] = 0x00;  // frame start index 3 where 1 is due
        f.decode(capture);
        EXPECT_EQ(f.r->strategy()->drop_on_sync_failure(), bail);
        EXPECT_EQ(f.problems,
                  bail ? std::vector<std::string>{} : std::vector<std::string>{"HSSTP sync failure"});
        // With the switch on the chunk is dropped: the engine stays at the
        // position the first chunk left.
        EXPECT_EQ(f.r->engine().frame_pos, bail ? 15u : 12u);
        std::vector<std::string> messages = f.r->summary();
        // With the switch on, two summary lines appear; with it off, none do.
        EXPECT_EQ(messages.size(), bail ? 2u : 0u);
    }
}

// ---- packed packets ------------------------------------------------------------------------

TEST(ArchReformatter, PackedPacketLayoutTable)
{
    // unpack_packed_packet fills units and returns how many it filled. Per these cases, that is
    // five for the 8-bit form and three for the 16-bit form.
    struct Case {
        const char* name;
        std::array<uint8_t, 8> packet;
        bool wide;
        std::vector<PackedUnit> units;
    };
    const Case cases[] = {
        {"8-bit units",
         {0xAB, 0x12, 0xC5, 0x6F, 0x34, 0x9A, 0xBC, 0x78},
         false,
         {{3, 1, 0x12, 0}, {4, 1, 0x56, 0}, {7, 1, 0x34, 0}, {1, 1, 0xAB, 0}, {4, 1, 0x78, 0}}},
        {"8-bit, flags clear",
         {0xA0, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         false,
         {{0, 0, 0xFF, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}}},
        {"16-bit units",
         {0xAB, 0x12, 0xC5, 0x6F, 0x34, 0x9A, 0xBC, 0x78},
         true,
         {{3, 1, 0xC5, 0x12}, {6, 0, 0x49, 0xF3}, {2, 1, 0x78, 0xBC}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sized for the 8-bit form, which per the table yields the most units.
        PackedUnit units[kPackedUnits8];
        unsigned n = unpack_packed_packet(c.packet.data(), c.wide, units);
        EXPECT_EQ(std::vector<PackedUnit>(units, units + n), c.units);
    }
}

// The engine alone with an output, for the table entry points.
struct TableEngine {
    ReformatEngineState st;
    Bytes data = Bytes(4096);
    ReformatOutput out;
    std::vector<std::string> problems;
    // The engine writes into the 4096-byte data vector, with all of it free at the start. Problem
    // lines are collected through problem_ctx, so copying is deleted.
    TableEngine()
    {
        st.reset();
        out.data = data.data();
        out.capacity = static_cast<uint32_t>(data.size());
        out.space_left = out.capacity;
        st.out = &out;
        st.problem_hook = [](void* ctx, const char* line) {
            static_cast<TableEngine*>(ctx)->problems.push_back(line);
        };
        st.problem_ctx = this;
    }
    TableEngine(const TableEngine&) = delete;
    TableEngine& operator=(const TableEngine&) = delete;
    // Only the bytes before out.write, that is, what the engine has written so far.
    Bytes written() const { return Bytes(data.begin(), data.begin() + out.write); }
};

// Each unit handed on writes 4 bytes, so the output size counts units. In the table, the port
// field bounds the count, 9 is clamped to 5, a counter lowers it to 4, and a partial packet hands
// on its last byte's count only while it fits the port field.
TEST(ArchReformatter, PackedUnitsHandedOnStayWithinTheLayout)
{
    const Bytes full = {0xA0, 1, 0x02, 0x30, 4, 0x05, 0x60, 7};
    struct Case {
        const char* name;
        uint8_t port;
        bool verify;
        Bytes packet;
        size_t units;
    };
    const Case cases[] = {
        {"port field 0 (as the plug-in leaves it)", 0, false, full, 0},
        {"port field 2", 2, false, full, 2},
        {"port field 9 is clamped to 5", 9, false, full, 5},
        {"port field 9 with a counter: 4", 9, true, full, 4},
        {"port field 3 selects the 16-bit form", 3, false, full, 3},
        {"partial, 3 of port field 5", 5, false, {0xC0, 1, 2, 3, 4, 5, 6, 3}, 3},
        {"partial beyond the port field", 2, false, {0xC0, 1, 2, 3, 4, 5, 6, 3}, 0},
        {"partial of 7 clamped", 9, false, {0xC0, 1, 2, 3, 4, 5, 6, 7}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableEngine e;
        e.st.port_field = c.port;
        e.st.packet_verify = c.verify;
        // One packet, then a flush so that held units are written.
        reformat_table_a_packets(e.st, c.packet.data(), 1, 0);
        reformat_table_a_flush(e.st, 0);
        EXPECT_EQ(e.st.verify_max, kPackedTableACounterMax);
        EXPECT_EQ(e.written().size(), 4 * c.units);
        EXPECT_TRUE(e.problems.empty());
        // Only the clamped cases have their first record checked.
        if (c.units == 5) {
            EXPECT_EQ(Bytes(e.data.begin(), e.data.begin() + 4), (Bytes{0, 0, 1, 0}));
        }
    }
}

// Three 8-byte packets with records on. The expected 12 bytes show what the raw-packet table
// writes for them.
TEST(ArchReformatter, RawPacketTableWritesRecordsAndTheHook)
{
    const Bytes packets = {0xA0, 1,  2,  3, 4,    5,  6,  7, 0xC0, 8, 9, 10,
                           11,   12, 13, 7, 0xC0, 14, 15, 0, 0,    0, 0, 2};
    TableEngine e;
    e.st.records_enabled = true;
    reformat_table_b_packets(e.st, packets.data(), 3, 0);
    reformat_table_b_flush(e.st, 0);
    // Closes the open record after the flush, before the output is read.
    fsp_close_record(e.st);
    EXPECT_EQ(e.written(), (Bytes{1, 0, 9, 1, 2, 3, 4, 5, 6, 7, 14, 15}));
    EXPECT_EQ(e.st.verify_max, kPackedTableBCounterMax);

    // With a counter the seventh byte is verified, not written.
    TableEngine v;
    v.st.records_enabled = true;
    v.st.packet_verify = true;
    const Bytes counted = {0xA0, 1, 2, 3, 4, 5, 6, 9, 0xA0, 1, 2, 3, 4, 5, 6, 11};
    reformat_table_b_packets(v.st, counted.data(), 2, 0);
    reformat_table_b_flush(v.st, 0);
    EXPECT_EQ(v.written().size(), 3u + 12u);
    EXPECT_EQ(v.problems,
              std::vector<std::string>{"Packet Verification Error: Expected 10, got 11, (max 250)"});

    // In hook mode the bytes go to the hook; a table-A trigger becomes the
    // element 6 2 3 0.
    TableEngine h;
    h.st.hook_mode = true;
    // Static because the hook is a captureless function and cannot capture a local. It is cleared
    // because a static outlives earlier runs.
    static std::vector<uint32_t> counts;
    counts.clear();
    // Records each call's byte count and returns the flags unchanged.
    h.st.hooks.bytes = [](void*, const uint8_t*, uint32_t count, uint32_t flags) {
        counts.push_back(count);
        return flags;
    };
    reformat_table_b_packets(h.st, packets.data(), 3, 0);
    reformat_table_b_flush(h.st, 0);
    // One hook call per packet, with counts 7, 0 and 2, and nothing goes to the output.
    EXPECT_EQ(counts, (std::vector<uint32_t>{7, 0, 2}));
    EXPECT_TRUE(h.written().empty());
    const Bytes trigger = {0x91, 0, 0, 0, 0, 0, 0, 1};
    reformat_table_a_packets(h.st, trigger.data(), 1, 0);
    reformat_table_a_flush(h.st, 0);
    // In hook mode, the table-A trigger still lands in the output, not in the hook.
    EXPECT_EQ(h.written(), (Bytes{6, 2, 3, 0}));
}

// ---- whole captures through reformat_data ----------------------------------------------------

TEST(ArchReformatter, ParallelCaptureThroughCompatWithItmAndAlternateId)
{
    // Frames interleave kWanted data with an ITM source (0x05), an alternate id (0x30) and kWanted
    // again. The ITM and alternate bytes must come out as events, not as buffered data.
    Fixture f;
    f.r->setDecodeOptions({.display_raw_packets = true});
    f.r->set_strategy(std::make_unique<ArchReformatterCompat>(f.r.get(), kTraceOnly));
    FrameBuilder fb;
    fb.data(kWanted, counting(20, 1))
        .data(0x05, {0, 0, 0, 0, 0, 0x80, 0x0B, 0x11, 0x22, 0x33, 0x44})
        .data(0x30, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6})
        .data(kWanted, counting(9, 200));
    ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    pc.traceRest();
    // Calls of whole packets (a call's bytes beyond them are the driver's to
    // send again).
    for (const std::vector<size_t>& sizes : {std::vector<size_t>{}, std::vector<size_t>{16, 24, 8}}) {
        SCOPED_TRACE(sizes.size());
        // Each pass starts from reset and sets the ITM and alternate ids again before decoding.
        f.r->reset();
        f.r->engine().itm_source_id = 0x05;
        f.r->engine().itm_port = 1;
        f.r->engine().alternate_trace_id = 0x30;
        f.decode(pc.bytes(), sizes);
        // Only the kWanted bytes, 20 + 9 = 29, end up buffered.
        EXPECT_EQ(f.r->buffered(), fb.streams().at(kWanted));
        // Two ITM events and two alternate-id events, the latter carrying 4 bytes and then 2.
        EXPECT_EQ(f.r->queued(), (std::vector<std::string>{"9aff010400000080", "9aff000144332211",
                                                           "9bff3003a1a2a3a4", "9bff3001a5a60000"}));
        EXPECT_TRUE(f.problems.empty());
    }
    // Dispatching up to the buffer's end turns the queued events into the summary lines searched
    // below.
    f.r->dispatch_injected_events(f.r->reformatBufferEnd());
    std::vector<std::string> out = f.r->summary();
    EXPECT_NE(std::find(out.begin(), out.end(), "T:ITM sync"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "T:ITM stimulus on port 1: 0x44332211"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "T:Alternate trace ID 0x30: a1 a2 a3 a4 (4 bytes)"),
              out.end());
}

// The capture has 5 lead bytes of 0x77. Probe events, a small timestamp and a trigger are placed
// after the first 40 trace bytes, and the calls are 8, 40, 16 and 48 bytes plus the rest.
TEST(ArchReformatter, HsstCaptureThroughTheHsstStrategy)
{
    Fixture f;
    f.r->setDecodeOptions({.display_raw_packets = true});
    f.r->set_strategy(std::make_unique<ArchReformatterHSST>(f.r.get(), nullptr));
    FrameBuilder fb;
    fb.data(kWanted, counting(70, 3));
    HsstCapture hc(stm_test::withLead(Bytes(5, 0x77), fb.frames()));
    hc.trace(40)
        .timestampSmall({1, 2})
        .event(ProbeEvent::probe(11, 0, 0))
        .event(ProbeEvent::probe(1, 0, 0))
        .event(ProbeEvent::trigger(false))
        .traceRest();
    // Calls of whole 8-byte units: chunks are cut across calls.
    f.decode(hc.bytes(), {8, 40, 16, 48});
    EXPECT_EQ(f.r->buffered(), fb.streams().at(kWanted));
    // The trace start after the discontinuity became a discontinuity event,
    // handed on at once; the held chunks follow at the flush.
    EXPECT_EQ(f.r->queued(),
              (std::vector<std::string>{"94ff0b0000000000", "94000b0000000000", "9100000000000001"}));
    EXPECT_EQ(f.problems, std::vector<std::string>{});
    f.r->dispatch_injected_events(f.r->reformatBufferEnd());
    std::vector<std::string> out = f.r->summary();
    // Two summary lines report an injected discontinuity.
    EXPECT_EQ(std::count(out.begin(), out.end(), "T:Injected Discontinuity Event"), 2);
}

// The calls of 5, 16 and 27 bytes plus the rest are not multiples of 8, so frames are cut at
// arbitrary points. The 3 bytes of id 0x22 must not be buffered.
TEST(ArchReformatter, OnChipFramesThroughTheEtbStrategy)
{
    Fixture f;
    f.r->set_strategy(std::make_unique<ArchReformatterCoresightETB>(f.r.get()));
    f.r->read_options();  // puts the unpacker in step at the buffer's start
    EXPECT_EQ(f.r->engine().frame_pos, 0u);
    FrameBuilder fb;
    fb.data(kWanted, counting(50, 1)).data(0x22, {1, 2, 3}).data(kWanted, counting(30, 9));
    Bytes capture = stm_test::onChipCapture(stm_test::withLead({}, fb.frames()));
    f.decode(capture, {5, 16, 27});
    // The buffer holds the 50 + 30 = 80 kWanted bytes in order.
    EXPECT_EQ(f.r->buffered(), fb.streams().at(kWanted));
    EXPECT_TRUE(f.problems.empty());
    EXPECT_EQ(f.r->strategy()->type(), kReformatTypeOnChipBuffer);
}

}  // namespace
