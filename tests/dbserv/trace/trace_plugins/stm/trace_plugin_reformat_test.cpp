// The reformatter base over the plug-in core: options read at
// configuration, the 128-slot rule of its messages, and what each injected
// probe event adds to the decoded output (messages, event packets, text
// lines, notifications).
#include "dbserv/trace/trace_plugins/stm/trace_plugin_reformat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/config/xswitch.h"
#include "stm_test_plugin_reformatter.h"

namespace {

using stm_plugin_test::Client;
using stm_plugin_test::Reformatter;
using stm_plugin_test::SwitchTable;

// Each test gets a fresh reformatter over its own client, with the core number placed in the init
// data so core-dependent choices such as the HSST tag can be varied; the 1024 given to useBuffer
// is the default that tests shrink when they need free slots to run out.
struct Fixture {
    SwitchTable switches;
    Client client;
    TracePluginInitData init;
    std::unique_ptr<Reformatter> r;
    explicit Fixture(int32_t core = 1)
    {
        init.core_num = core;
        r = std::make_unique<Reformatter>(&client, &init);
        r->useBuffer(1024);
    }
};

// A message is stored only when at least 128 packet slots are free; otherwise it is dropped whole
// and counted as a problem.
TEST(TracePluginReformatter, MessagesNeedAHundredTwentyEightFreeSlots)
{
    Fixture f;
    f.r->useBuffer(200);
    // A buffer of 200 slots, less 72 one-slot event packets, leaves exactly 128 free, the fewest a
    // message may start with.
    for (int i = 0; i < 72; i++) f.r->addEventPacket(5);
    ASSERT_EQ(f.r->free_packet_slots(), 128u);
    f.r->add_message(63, "%s", "fits");
    auto s = f.r->summary();
    EXPECT_GT(s.size(), 72u);
    uint32_t left = f.r->free_packet_slots();
    ASSERT_LT(left, 128u);
    // Fewer than 128 slots are now free, so this message is refused: the free count does not move
    // and one dropped message is recorded.
    f.r->add_message(63, "%s", "dropped");
    EXPECT_EQ(f.r->free_packet_slots(), left);
    EXPECT_EQ(f.r->problems().get(TraceProblem::DroppedMessage), 1u);
}

TEST(TracePluginReformatter, ReadOptionsTable)
{
    const char* const sources[] = {"Trace Probe", "Off", "Core"};
    // The table shows timestamps enabled only when the "Timestamps" bool is on and the "Timestamps
    // Source" item is either absent or set to "Trace Probe"; any other source, or the bool off,
    // disables them.
    const struct {
        const char* name;
        bool timestamps;
        int source;  // -1: no "Timestamps Source" item; else the choice index
        bool expected;
    } cases[] = {
        {"on, no source", true, -1, true}, {"on, index 0", true, 0, false},   {"on, index 1", true, 1, true},
        {"on, index 2", true, 2, false},   {"off, index 1", false, 1, false},
    };
    const char* const order[] = {sources[1], sources[0], sources[2]};  // index 1 is "Trace Probe"
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.r->tgt_options.addBool("Timestamps", c.timestamps, false);
        if (c.source >= 0)
            f.r->tgt_options.addChoice("Timestamps Source", 3, order, order[c.source], nullptr);
        f.r->read_options();
        EXPECT_EQ(f.r->engine().timestamps_enabled, c.expected);
    }
    // ITM source id 9 is taken only when ITM trace is enabled and at least one of the two switch
    // entries is set; every other row expects 255.
    const struct {
        uint8_t several;
        uint8_t itmData;
        bool enabled;
        uint8_t expected;
    } itm[] = {{0, 1, true, 9}, {1, 0, true, 9}, {0, 0, true, 255}, {0, 1, false, 255}};
    for (const auto& c : itm) {
        Fixture f;
        // The switch table is not part of the fixture, so these values stay set after the case
        // ends and are seen by later cases and tests.
        xswitch_table[412] = c.several;
        xswitch_table[837] = c.itmData;
        f.r->tgt_options.addBool("Enable ITM Trace", c.enabled, false);
        f.r->tgt_options.addNum("ITM Source ID", 9, false);
        f.r->read_options();
        EXPECT_EQ(f.r->engine().itm_source_id, c.expected);
    }
    // With no period items added, the numerator and denominator fall back to 480000 and 61.
    Fixture f;
    f.r->read_options();
    EXPECT_EQ(f.r->engine().numerator, 480000);
    EXPECT_EQ(f.r->engine().denominator, 61);
    // Only the numerator item is added, so the denominator keeps its default of 61.
    f.r->tgt_options.addNum("Timestamp Period Numerator", 7, false);
    f.r->read_options();
    EXPECT_EQ(f.r->engine().numerator, 7);
    EXPECT_EQ(f.r->engine().denominator, 61);
}

TEST(TracePluginReformatter, ConfigureSetsHiddenItemsTagAndEtrFields)
{
    for (int32_t core : {29, 30}) {
        Fixture f(core);
        f.r->tgt_options.addBool("HSST Tag Byte", true, false);
        ASSERT_TRUE(f.r->configure());
        // Cores 29 and 30 sit either side of the boundary: 30 and above give 'S', below it 'M'.
        EXPECT_EQ(f.r->hsst_tag(), core >= 30 ? 'S' : 'M');
        const TraceConfigItem* can = f.r->tgt_options.findItem("Plugin Can Reformat");
        ASSERT_NE(can, nullptr);
        EXPECT_TRUE(f.r->tgt_options.getBool("Plugin Can Reformat"));
        EXPECT_TRUE(can->hidden && can->temporary);
        EXPECT_EQ(f.r->tgt_options.getNum("Plugin Supports Injected Pod Event Mask"), 64u);
        EXPECT_TRUE(f.r->tgt_options.getBool("Plugin Handles Stat Before Run"));
        // No "Trace Sink" item was added, so no ETR sink is set and its base and size stay zero.
        EXPECT_FALSE(f.r->etrSink());
        EXPECT_EQ(f.r->etrBase(), 0u);
        EXPECT_EQ(f.r->etrSize(), 0u);
        EXPECT_FALSE(f.r->etrSizeFromSection());
    }
}

// Each row pairs a raw sink value with the kind, base address and id that decode_trace_sink must
// give; rows of kind 0 or 1 carry id -1 and a base, the others base 0 and an id.
TEST(TracePluginReformatter, TraceSinkTable)
{
    const struct {
        uint32_t value;
        int32_t kind;
        uint32_t base;
        int16_t id;
    } cases[] = {{12, 0, 1, -1},  {13, 0, 0xFFFFFFFF, -1}, {0x1234E, 0, 0x12000, -1}, {15, 1, 0xFFFFFFFF, -1},
                 {0x53, 3, 0, 5}, {0x2A7, 6, 0, 0x2A},     {0x10B, 6, 0, 0x10}};
    for (const auto& c : cases) {
        TraceSinkInfo s = decode_trace_sink(c.value);
        EXPECT_EQ(s.kind, c.kind) << c.value;
        EXPECT_EQ(s.base_address, c.base) << c.value;
        EXPECT_EQ(s.id, c.id) << c.value;
    }
}

// ---- injected events ---------------------------------------------------------------

struct EventCase {
    const char* name;
    std::array<uint8_t, 8> packet;
    // Switch table entries written before the event is delivered, as index and value.
    std::map<uint32_t, uint8_t> switches;
    std::vector<std::string> output;  // summary with raw-packet display on
    // How many problems the event must report to the client.
    size_t problems;
};

TEST(TracePluginReformatter, InjectedEventTable)
{
    const EventCase cases[] = {
        {"status", {0x90, 0, 0, 3, 0, 0, 0x10, 0}, {}, {"T:Status Changed to 3, pc=0x00001000"}, 0},
        {"external trigger", {0x91, 0, 0, 0, 0, 0, 0, 0}, {}, {"E0", "T:Trigger type: External"}, 0},
        {"other trigger", {0x91, 0, 0, 0, 0, 0, 0, 1}, {}, {"E0"}, 0},
        {"subtype 2 gives two lines",
         {0x92, 0, 0, 0x25, 0, 0, 0, 9},
         {},
         {"T:Status Changed to 37, pc=0x00000009", "T:Reg Info (5) == 0x00000009"},
         0},
        {"trace start", {0x94, 0, 1, 0, 0, 0, 0, 0}, {}, {"T:Trace Start"}, 0},
        {"autotune", {0x94, 0, 2, 6, 0, 0, 0, 0}, {}, {"autotune"}, 0},
        {"code 2 without autotune", {0x94, 0, 2, 5, 0, 0, 0, 0}, {}, {}, 0},
        {"code 3 with the switch off", {0x94, 0, 3, 0, 0, 0, 0, 0}, {{3189, 0}}, {}, 0},
        {"clock very slow",
         {0x94, 0, 4, 0, 0, 0, 0, 0},
         {},
         {"E63", "T:Trace clock is running very slowly."},
         0},
        {"no trace clock", {0x94, 0, 5, 0, 0, 0, 0, 0}, {}, {"T:No Trace Clock at Start"}, 1},
        {"hsst link up", {0x94, 0, 7, 0, 0, 0, 0, 1}, {}, {"T:Aurora link now up."}, 0},
        {"hsst unknown 9", {0x94, 0, 7, 0, 0, 0, 0, 9}, {}, {"T:Unknown HSST Injected Event: 9."}, 0},
        {"discontinuity", {0x94, 0, 11, 0, 0, 0, 0, 0}, {}, {"T:Injected Discontinuity Event", "E1"}, 0},
        {"unknown code", {0x94, 0, 8, 0, 0, 0, 0, 3}, {}, {"T:Unknown Injected Event: 8 0x00000003"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Switches set for one case are not reset, so later cases in the loop run with them too.
        for (const auto& s : c.switches) xswitch_table[s.first] = s.second;
        // Raw-packet display is turned on so text lines reach the summary; without it they are not
        // stored.
        f.r->setDecodeOptions({.display_raw_packets = true});
        f.r->useBuffer(1024);
        InjectedData e;
        std::memcpy(e.data.data(), c.packet.data(), 8);
        // The entry goes straight to the reformatter, with nullptr as the third argument.
        deliver_injected_entry(e, f.r.get(), nullptr);
        std::vector<std::string> got = f.r->summary();
        std::vector<std::string> expected = c.output;
        // An expected output of just "autotune" is replaced by the summary of a fresh reformatter
        // given event packet 128, so the case checks that the event adds exactly that packet.
        if (expected == std::vector<std::string>{"autotune"}) {
            // The packet of the event type defined at construction, as the
            // core adds it.
            ASSERT_EQ(f.r->autotuneEvent(), 128);
            Fixture g;
            g.r->addEventPacket(128);
            expected = g.r->summary();
        }
        EXPECT_EQ(got, expected);
        // Only the "no trace clock" row expects a problem sent to the client.
        EXPECT_EQ(f.client.problems.size(), c.problems);
    }
}

TEST(TracePluginReformatter, NoTraceClockNotifiesWithItsHelpKey)
{
    Fixture f;
    InjectedData e;
    // Byte 2 set to 5 in an 0x94 packet is the same no-trace-clock event as in the table above.
    e.data = {0x94, 0, 5, 0, 0, 0, 0, 0};
    deliver_injected_entry(e, f.r.get(), nullptr);
    ASSERT_EQ(f.client.problems.size(), 1u);
    // The notification carries a help key alongside it, checked here as the pair's second member.
    EXPECT_EQ(f.client.problems[0].second, "kvprobe.section.trace_clock_generation_and_stability");
    // Without raw-packet display the line goes nowhere.
    EXPECT_TRUE(f.r->summary().empty());
}

TEST(TracePluginReformatter, EtrNoticeComesOnceWithItsType)
{
    Fixture f;
    const char* const choices[] = {"ETR 5"};
    const uint32_t ints[] = {0x53};
    // The choice's int value 0x53 is the sink-table row that decodes to kind 3, id 5, with which
    // configure reports an ETR sink.
    f.r->tgt_options.addChoice("Trace Sink", 1, choices, "ETR 5", ints);
    ASSERT_TRUE(f.r->configure());
    ASSERT_TRUE(f.r->etrSink());
    EXPECT_FALSE(f.r->etrSizeFromSection());
    f.r->setEtrBaseForTest(0x80000000);
    // Two protocol errors are raised, yet the notice must appear only once.
    f.r->on_protocol_error();
    f.r->on_protocol_error();
    ASSERT_EQ(f.client.paneOnce.size(), 1u);
    EXPECT_EQ(f.client.paneOnce[0].first, 0xFFFF0001u);
    // The notice names the ETR base set above, written in hexadecimal.
    EXPECT_EQ(
        f.client.paneOnce[0].second,
        "Errors in trace retrieved from memory starting at 0x80000000 may be caused by memory conflicts. See "
        "documentation on .kvt_etr_buffer in the Quendrell Probe manual for more information");
}

TEST(TracePluginReformatter, ReformatRoadDispatchesQueuedEventsUpToAPosition)
{
    Fixture f;
    f.r->setDecodeOptions({.display_raw_packets = true});
    const uint8_t itmValue[8] = {0x9A, 0xFF, 0x00, 0x21, 0x11, 0x22, 0x33, 0x44};
    const uint8_t itmOverflow[8] = {0x9A, 0xFF, 0x01, 0x03, 0, 0, 0, 0};
    const uint8_t alternate[8] = {0x9B, 0xFF, 0x42, 0x02, 0xAA, 0xBB, 0xCC, 0x00};
    const uint8_t status[8] = {0x90, 0, 0, 1, 0, 0, 0, 2};
    // Each queued event is tied to the buffer end set just before it: 10, 10, 20 and 30 in turn.
    f.r->setBufferEndForTest(10);
    f.r->queue_probe_event(itmValue);
    f.r->queue_probe_event(itmOverflow);
    f.r->setBufferEndForTest(20);
    f.r->queue_probe_event(alternate);
    f.r->setBufferEndForTest(30);
    f.r->queue_probe_event(status);
    // Dispatching up to 20 takes the three events tied to 10 and 20, so position 20 itself is
    // included, and leaves the status event at 30 queued.
    f.r->dispatch_injected_events(20);
    EXPECT_EQ(f.r->queuedEvents().size(), 1u);
    std::vector<std::string> got = f.r->summary();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), "T:ITM stimulus on port 1: 0x11223344");
    EXPECT_EQ(got.back(), "T:Alternate trace ID 0x42: aa bb cc 00 (3 bytes)");
    // Dispatching up to 30 empties the queue, and the status event's line comes last.
    f.r->dispatch_injected_events(30);
    EXPECT_TRUE(f.r->queuedEvents().empty());
    EXPECT_EQ(f.r->summary().back(), "T:Status Changed to 1, pc=0x00000002");

    // ITM events are dropped when both ITM switches are off.
    Fixture g;
    g.r->setDecodeOptions({.display_raw_packets = true});
    // Both ITM switches are set off, so the queued ITM event adds nothing to the summary.
    xswitch_table[XSW_WDSeveralELFTrace] = 0;
    xswitch_table[XSW_DecodeITMasData] = 0;
    g.r->queue_probe_event(itmValue);
    g.r->dispatch_injected_events(0);
    EXPECT_TRUE(g.r->summary().empty());
}

TEST(TracePluginReformatter, EventFloodNeverFillsTheBuffer)
{
    Fixture f;
    f.r->useBuffer(300);
    InjectedData e;
    e.data = {0x94, 0, 4, 0, 0, 0, 0, 0};  // a message each
    for (int i = 0; i < 10000; i++) deliver_injected_entry(e, f.r.get(), nullptr);
    // With 300 slots and a message for every event, most of the 10000 messages can't be stored;
    // they must be counted as dropped while free slots stay at 120 or more.
    EXPECT_GE(f.r->free_packet_slots(), 120u);
    EXPECT_GT(f.r->problems().get(TraceProblem::DroppedMessage), 9000u);
}

}  // namespace
