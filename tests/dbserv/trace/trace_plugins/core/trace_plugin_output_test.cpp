/*
 * Exercises the output side of the core trace plug-in through core_test::TestPlugin. Each test
 * sets up a buffer and feeds packets with the add* calls. It then compares what the plug-in
 * produced with what it must produce: the one-word-per-packet summary, the raw packets, markers,
 * problem counters, captured messages or client calls. The tests cover the trace server's event
 * limit and its substitute events, text split into 16-byte packets, full packet and marker areas,
 * the raw packets log file, task and end-task packets, raw trace bytes, marker positions and
 * overlap merging, unknown-opcode reports, OS helper hooks and writes of the task-id variable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "plugin_fixture.h"
#include "shared/gen_alloc.h"
#include "support/message_capture.h"
#include "support/test_support.h"

using namespace core_test;
using Words = std::vector<std::string>;

namespace {

// Decoder events 128 ("Trace Autotune", a discontinuity of 2) and 129
// ("50%s%n done", an error), described as a decoder describes them and built
// into the event-info table by initialisation.
void describeDecoderEvents(TestPlugin& p)
{
    // The returned numbers show that added decoder types are numbered from 128 in the order they
    // are added. The third flag is set only for the error event, and the last argument carries the
    // discontinuity value 2.
    EXPECT_EQ(p.addEventType("Trace Autotune", false, false, false, false, 2), 128u);
    EXPECT_EQ(p.addEventType("50%s%n done", false, true, false, false, 0), 129u);
    // initialize builds the event-info table from the types added so far, so it must come after
    // every addEventType. A failed ASSERT here returns only from this helper, and the calling test
    // goes on marked failed.
    ASSERT_TRUE(p.initialize());
}

// A limit of 0 leaves the trace server's event limit ungiven, which the cases below treat as 66.
TracePluginInitData initWithLimit(uint32_t limit)
{
    TracePluginInitData init;
    init.traceserv_tspe_max = limit;
    return init;
}

}  // namespace

namespace {

// The base helper over the test plug-in.
class PlainHelper : private TracePluginOSHost, public OSTraceHelper {
public:
    // The bases are built in declaration order, so the private host holding the plug-in exists
    // before OSTraceHelper is handed a pointer to it. No hook is overridden, so every hook keeps
    // the helper's default behaviour.
    explicit PlainHelper(TracePlugin* plugin)
        : TracePluginOSHost(plugin), OSTraceHelper(static_cast<TracePluginOSHost*>(this))
    {
    }
};

}  // namespace

TEST(TracePluginOutput, EventLimitOfTheTraceServer)
{
    struct Case {
        uint32_t limit;  // 0: not given (66)
        uint32_t event;
        Words expected;
    };
    // Expected words are the summary: E<n> for an event packet and T:<text> for a text packet.
    // With the default limit, 40 passes unchanged, while 69 and 74 come out as a lower substitute
    // event followed by their name. Event 300 lies outside the event-info table and is reported by
    // its number in decimal and hex.
    const Case cases[] = {
        {0, 40, {"E40"}},
        {0, 70, {"T:Sleep"}},
        {0, 69, {"E63", "T:Protocol Error"}},
        {0, 74, {"E1", "T:Some trace could not be decoded."}},
        {0, 130, {"E25", "T:Invalid event"}},  // undescribed: error and exception
        {0, 128, {"E1", "T:Trace Autotune"}},
        {0, 300, {"E1", "T:Invalid event number: 300 (0x12c)"}},  // outside the table
        {100, 130, {"E130"}},
        {100, 99, {"E99"}},
        {100, 100, {"E25", "T:Invalid event"}},
        // A limit below the substitutes: the text alone, no endless substitution.
        {60, 69, {"T:Protocol Error"}},
        {5, 9, {"T:Unknown Exception"}},
        {60, 2, {"E2"}},
    };
    // Each case gets a fresh plug-in, so the limit, the described events and the stored packets do
    // not carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " event " << c.event);
        const TracePluginInitData init = initWithLimit(c.limit);
        TestPlugin p(nullptr, &init);
        describeDecoderEvents(p);
        // Sixteen packets are room enough for the one or two packets a case produces.
        p.useProcessBuffer(16);
        p.addEventPacket(c.event);
        EXPECT_EQ(p.summary(), c.expected);
    }
}

TEST(TracePluginOutput, EventNamesAreNeverFormats)
{
    TestPlugin p;
    describeDecoderEvents(p);
    p.useProcessBuffer(16);
    p.addEventPacket(129);  // "50%s%n done", error, not showable
    // The name is written verbatim with its %s and %n, so event names are passed on as text and
    // never used as a printf format. Being an error that cannot be shown, the event goes out as
    // substitute 63.
    EXPECT_EQ(p.summary(), (Words{"E63", "T:50%s%n done"}));
}

TEST(TracePluginOutput, TriggerIndexAndSuppressedOutput)
{
    TestPlugin p;
    p.useProcessBuffer(16);
    p.addEventPacket(40);
    p.addEventPacket(TP_EVENT_TRIGGER);
    // The trigger index is the position of the first trigger: event 40 takes index 0 and the
    // trigger lands at 1.
    EXPECT_EQ(p.outputRings().triggerIndex(), 1u);
    p.addEventPacket(TP_EVENT_TRIGGER);
    // A second trigger does not move the index off the first one.
    EXPECT_EQ(p.outputRings().triggerIndex(), 1u);

    // Once output is suppressed, the calls still store packets, but the expected summary shows
    // each packet added from here on as E0 rather than its real content.
    p.setSuppressOutput(true);
    p.addEventPacket(40);
    p.addInstructionPacket(0x10, 0, 4, 1, 0, 5, false);
    p.addEventPacket(TP_EVENT_TRIGGER);  // stored all the same
    EXPECT_TRUE(p.outputSuppressed());
    EXPECT_EQ(p.summary(), (Words{"E40", "E0", "E0", "E0"}));
}

TEST(TracePluginOutput, MessageOrderAndTextSplitting)
{
    for (uint8_t before : {0, 1}) {
        SCOPED_TRACE(int(before));
        // The switch decides whether a message's text goes before or after its event packet. The
        // guard restores the switch when it leaves scope, and each pass sets it anew.
        ProductSwitchGuard sw({{XSW_TraceStringBeforeError, before}});
        TestPlugin p;
        p.useProcessBuffer(16);
        // addMessage stores an event packet for 63 and a text packet formatted from the
        // printf-style arguments.
        p.addMessage(63, "%s", "abcde");
        EXPECT_EQ(p.summary(), before ? Words({"T:abcde", "E63"}) : Words({"E63", "T:abcde"}));
    }

    TestPlugin p;
    p.useProcessBuffer(16);
    // A text packet holds 16 bytes. Sixteen characters fill one packet, seventeen need a
    // continuation packet, and an empty string adds none, which is why exactly three packets are
    // expected.
    p.addTextPackets("%s", "0123456789abcdef");
    p.addTextPackets("%s", "0123456789abcdefg");
    p.addTextPackets("%s", "");
    const std::vector<TS_Packet> pk = p.packets();
    ASSERT_EQ(pk.size(), 3u);
    EXPECT_EQ(pk[0].type, TS_PKT_TEXT);
    // The 16 characters fill the whole payload, with no room for a terminating NUL.
    EXPECT_EQ(memcmp(pk[0].u.rawdata, "0123456789abcdef", 16), 0);
    EXPECT_EQ(pk[1].type, TS_PKT_TEXT);
    EXPECT_EQ(pk[2].type, TS_PKT_TEXT_CONTINUATION);
    // The continuation carries the one leftover byte 'g', and the other 15 bytes are zero.
    const uint8_t tail[16] = {'g'};
    EXPECT_EQ(memcmp(pk[2].u.rawdata, tail, 16), 0);
}

TEST(TracePluginOutput, FullBufferDropsAndCountsWithOneWarning)
{
    kvt_test::MessageCapture capture;
    TestPlugin p;
    // Eight packets of room.
    p.useProcessBuffer(8);
    // A flood of injected events at one position: far more than fit.
    for (int i = 0; i < 300; ++i) p.addMessage(63, "slow clock %d", i);
    // Each message makes two packets (event plus text). So 300 messages offer 600 packets: the
    // first 8 are kept and 592 are counted as dropped.
    EXPECT_EQ(p.outputPacketCount(), 8u);
    EXPECT_EQ(p.problems().get(TraceProblem::DroppedPacket), 600u - 8u);
    // The whole flood raises a single warning through the message capture, with code 4 and a text
    // that mentions the buffer is full.
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, 4u);
    EXPECT_NE(capture.messages()[0].text.find("full"), std::string::npos);

    p.resetOutput();  // the next decode counts and warns afresh
    // resetOutput also clears every problem counter.
    EXPECT_FALSE(p.problems().any());
    for (int i = 0; i < 10; ++i) p.addEventPacket(40);
    // Ten events into eight slots drop two, and the new decode warns once more, bringing the
    // captured messages to two.
    EXPECT_EQ(p.problems().get(TraceProblem::DroppedPacket), 2u);
    EXPECT_EQ(capture.messages().size(), 2u);
}

TEST(TracePluginOutput, MarkerAreaFullDropsFurtherMarkers)
{
    kvt_test::MessageCapture capture;
    TestPlugin p;
    // The second argument gives a buffer that keeps markers; without it no marker is stored, as
    // MarkersCarryPositionsAndTimeTags shows.
    p.useProcessBuffer(4, true);
    for (uint32_t i = 0; i < 1030; ++i) p.addMarker(i, 0, 0);
    // The marker area holds 1025 markers even though the packet buffer holds only 4 packets. The
    // other 5 of the 1030 count as dropped markers, not as dropped packets, and cause one warning.
    EXPECT_EQ(p.outputMarkerCount(), 1025u);
    EXPECT_EQ(p.problems().get(TraceProblem::DroppedMarker), 5u);
    EXPECT_EQ(p.problems().get(TraceProblem::DroppedPacket), 0u);
    EXPECT_EQ(capture.messages().size(), 1u);
    // The last kept marker is the 1025th added, so markers are kept in order and it is the later
    // ones that are dropped.
    EXPECT_EQ(p.outputRings().markers()[1024].timestamp, 1024u);
}

TEST(TracePluginOutput, RawPacketsFileLines)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("raw.txt");
    TracePluginInitData init;
    init.cpu_type.cpuMajorType = 24;
    TestPlugin p(nullptr, &init);
    auto* app = new FakeAppInfo;
    app->tasks = {{TS_TID_KERNEL, 0}};
    p.setAppInfo(app);
    (void)p.tgt_options.addBool("Wall Clock Sync", true, false);
    ASSERT_TRUE(p.configure());
    p.useProcessBuffer(64);
    // Raw trace packets need version 7, as RawTraceBytes shows.
    p.traceserv_version = 7;
    p.shingle = true;
    p.plugin_info.has_tids = 1;
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // From here on, each add call also writes its line or lines to the file.
    p.setRawPacketsFile(file);

    p.addInstructionPacket(0x8000, 0xE1A00000, 4, 1, 3, 1234, false);
    p.addDataPacket(TS_ACCESS_WRITE, 0x2000, 4, 0xBEEF, 0);
    p.addEventPacket(40);
    p.addTextPackets("hello %d", 5);
    p.addPIDPacket(TS_TID_NONE, 0, false, false);
    p.addPIDPacket(TS_TID_KERNEL, 0, false, false);  // a second task: the chunk-end task first
    const uint8_t ext[6] = {1, 2, 3, 4, 5, 6};
    p.addExtendedOpcodePackets(6, ext);
    const uint8_t reg[16] = {};
    p.addRegisterValuePacket(reg);
    p.addRawTracePackets(reinterpret_cast<const uint8_t*>("ab"), 9, false);
    p.addFunctionEventPacket(1, 0x10, 11);
    p.addAddressSyncPacket(0x20, 12);
    p.addWallClockSyncPacket(1700000000, 250, 77);
    p.addMarker(0x99, 0, 0);
    p.logRawPacketsInfo("%s=%d", "x", 1);
    p.setRawPacketsFile(nullptr);  // closes it

    // The event is logged as Hidden, the two text packets as one Info line for the whole formatted
    // message, and the data value as bare hex. The second PID line is preceded by a PrevPID line
    // for the task that was current. The wall clock line shows the time tag 77 as 0x77.
    EXPECT_EQ(kvt_test::readFile(path),
              "Inst, 0x8000, 0xe1a00000, 1, 3, 1234\n"
              "Data, 0x2000, beef\n"
              "Event, Hidden\n"
              "Info, hello 5\n"
              "PID, 0xffffffff\n"
              "PrevPID, 0xffffffff\n"
              "PID, 0xfffffffe\n"
              "ExtendedOpcode: TODO\n"
              "RegVal: TODO\n"
              "RawTracePacket: TODO\n"
              "FunctionEvent: TODO\n"
              "AddressSync: TODO\n"
              "WallClockSync, ts=0x77, wall=1700000000.250\n"
              "Marker, 0x99\n"
              "Info, x=1\n");
}

TEST(TracePluginOutput, FailingRawPacketsWriteIsReportedOnce)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("ro.txt");
    kvt_test::writeFile(path, "");
    FakeClient client;
    TestPlugin p(&client);
    p.useProcessBuffer(16);
    // The file is opened for reading only, so every write to it fails.
    FILE* file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    p.setRawPacketsFile(file);
    p.addEventPacket(40);
    p.addEventPacket(41);
    p.setRawPacketsFile(nullptr);
    // Two failed writes still give the client only one problem report.
    ASSERT_EQ(client.problems.size(), 1u);
    // The errno 9 in the text is EBADF, which is what a write to a stream opened only for reading
    // sets.
    EXPECT_EQ(client.problems[0].first, "Failed to write to raw_packets_file -1  1, ERRNO=9");
    EXPECT_EQ(client.problems[0].second, "<null>");
    EXPECT_EQ(p.outputPacketCount(), 2u);  // the packets are stored regardless
}

TEST(TracePluginOutput, TaskPackets)
{
    struct Step {
        uint64_t tid;
        uint64_t aid;
        bool force;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Words expected;
        size_t warnings;
    };
    // Summary words: P: for a task packet and X: for an end-task packet, each as tid/aid in hex,
    // and I: for an instruction as address@time tag. A forced repeat ends the current task (X)
    // before sending it again. A task in an address space is preceded by the kernel entry
    // P:fffffffe/0 in the front slot, ahead of the stored instruction.
    const Case cases[] = {
        {"same task twice gives one packet", {{0x10, 0, false}, {0x10, 0, false}}, {"P:10/0"}, 0},
        {"same task forced gives two",
         {{0x10, 0, false}, {0x10, 0, true}},
         {"P:10/0", "X:10/0", "P:10/0"},
         0},
        {"unknown task",
         {{0x77, 0, false}},
         {"E42", "T:Adding PID for unknown Task. tid=0x77", "P:ffffffff/0"},
         0},
        // The plug-in's warning, then the opcode cache's as it switches.
        {"unknown address space warns",
         {{0x10, 9, false}},
         {"P:fffffffe/0", "I:0@0", "X:fffffffe/0", "P:10/9"},
         2},
        {"task in its address space, kernel entry in front",
         {{0x20, 5, false}},
         {"P:fffffffe/0", "I:0@0", "X:fffffffe/0", "P:20/5"},
         0},
        {"no task",
         {{TS_TID_NONE, 0, false}, {TS_TID_NONE, 0, false}},
         {"P:ffffffff/0", "X:ffffffff/0", "P:ffffffff/0"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::MessageCapture capture;
        TracePluginInitData init;
        // With address spaces on, a task change can put the kernel entry in front and warn about
        // an address space the app info does not list (9).
        init.has_address_spaces = true;
        TestPlugin p(nullptr, &init);
        auto* app = new FakeAppInfo;
        app->aids = {5};
        app->tasks = {{0x10, 0}, {0x20, 5}};
        p.setAppInfo(app);
        p.useProcessBuffer(16);
        p.shingle = true;
        // Reserving the front slot lets a task packet be placed ahead of packets already stored,
        // as the expected words beginning with P:fffffffe/0 show.
        p.outputBuffer()->reserveFrontSlot();
        p.addInstructionPacket(0, 0, 4, 1, 0, 0, false);  // a time tag has been seen
        // The third argument is true for every step; force decides whether a repeat of the current
        // task is sent again.
        for (const Step& s : c.steps) p.addPIDPacket(s.tid, s.aid, true, s.force);
        Words got = p.summary();
        // The instruction added first is left out of the expectations unless
        // a task packet went in front of it.
        if (!got.empty() && got.front() == "I:0@0") got.erase(got.begin());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(capture.messages().size(), c.warnings);
    }
}

TEST(TracePluginOutput, PidBaseAndCurrentAddressSpace)
{
    TracePluginInitData init;
    init.has_address_spaces = true;
    TestPlugin p(nullptr, &init);
    auto* app = new FakeAppInfo;
    app->aids = {5};
    app->tasks = {{0x10020, 5}};
    p.setAppInfo(app);
    p.useProcessBuffer(16);
    // The pid base is added to the tid: 0x10000 + 0x20 gives 0x10020, the task the app info lists
    // in address space 5.
    p.setPidBase(0x10000);
    p.setCurrentTask(5);
    p.setCurrentTid(0x20);
    p.addPIDPacket(0x20, 5, true, true);
    EXPECT_EQ(p.summary(), (Words{"P:10020/5"}));
    // The task packet also makes 5 the current address space.
    EXPECT_EQ(p.tasks().currentAid(), 5u);
    p.addEndTaskPacket(true);  // front only: nothing behind
    // The end-task packet repeats the current task, 10020 in space 5.
    p.addEndTaskPacket(false);
    EXPECT_EQ(p.summary(), (Words{"P:10020/5", "X:10020/5"}));
}

TEST(TracePluginOutput, EndOfChunkFrontEntryNeedsAHelper)
{
    TracePluginInitData init;
    init.has_address_spaces = true;
    TestPlugin p(nullptr, &init);
    p.useProcessBuffer(16);
    p.outputBuffer()->reserveFrontSlot();
    p.addInstructionPacket(0x40, 0, 4, 1, 0, 3, false);
    p.addEndTaskPacket(false);  // no helper: nothing
    EXPECT_EQ(p.summary(), (Words{"I:40@3"}));

    // With a helper set and chooseOutputForm(true, false), the end of chunk puts a no-task packet
    // in the front slot ahead of the stored instruction and the end-task packet at the back.
    p.setOSHelper(new PlainHelper(&p));
    p.chooseOutputForm(true, false);
    p.addEndTaskPacket(false);
    EXPECT_EQ(p.summary(), (Words{"P:ffffffff/0", "I:40@3", "X:ffffffff/0"}));
}

TEST(TracePluginOutput, RawTraceBytes)
{
    TestPlugin p;
    p.useProcessBuffer(16);
    p.traceserv_version = 6;
    p.addRawTracePackets(reinterpret_cast<const uint8_t*>("abc"), 5, false);
    EXPECT_TRUE(p.summary().empty());  // needs version 7

    p.traceserv_version = 7;
    p.addRawTracePackets(reinterpret_cast<const uint8_t*>("0123456789abcde"), 5, true);
    // The true flag makes the given tag, 5, the last instruction time tag, which the raw text
    // below builds on.
    EXPECT_EQ(p.lastInstructionTimeTag(), 5u);
    p.addRawTracePackets(nullptr, 6, false);
    p.addSingleRawPacket(12, reinterpret_cast<const uint8_t*>("0123456789ab"), 8);
    p.addRawTraceText("%d", 42);  // time tag: last + 1
    // The expected words split the 15 bytes into packets of 7, 7 and 1, all at tag 5.
    EXPECT_EQ(p.summary(), (Words{"R:7fF@5", "R:7F@5", "R:1F@5", "R:0f@6", "R:7@8", "R:2fF@6"}));
}

TEST(TracePluginOutput, DataClockSyncAndExtendedOpcodes)
{
    kvt_test::MessageCapture capture;
    TestPlugin p;
    p.useProcessBuffer(16);
    const uint64_t values[2] = {0xA, 0xB};
    // A size of 9 is refused with one warning and adds no packet. The size-4 call gives one packet
    // per value at consecutive addresses 0x1000 and 0x1004, and its last argument marks them
    // uncorrelated.
    p.addDataPackets(2, 0, 0x1000, 9, values, 0);
    EXPECT_EQ(capture.messages().size(), 1u);
    p.addDataPackets(2, 0, 0x1000, 4, values, 1);
    p.addWallClockSyncPacket(1, 2, 50);  // clock sync off
    (void)p.tgt_options.addBool("Wall Clock Sync", true, false);
    ASSERT_TRUE(p.configure());
    p.addWallClockSyncPacket(1, 2, 0);  // no time tag
    // The seconds value 1 << 40 does not survive: the stored packet reads 0 seconds.
    p.addWallClockSyncPacket(1ULL << 40, 2, 60);
    // 24 bytes holding 0 to 23.
    uint8_t ext[4 + 20];
    for (uint8_t i = 0; i < sizeof ext; ++i) ext[i] = i;
    // The first 4 bytes are skipped, and the remaining 20 go out as packets of 12 and 8 bytes. The
    // first packet starts with byte 4 and the second ends with byte 23.
    p.addExtendedOpcodePackets(sizeof ext, ext);
    p.addExtendedOpcodePackets(4, ext);  // nothing behind the skipped bytes
    EXPECT_EQ(p.summary(), (Words{"D:1000=a", "D:1004=b", "C:60", "#6", "#6"}));
    const std::vector<TS_Packet> pk = p.packets();
    EXPECT_EQ(pk[1].u.data.uncorrelated, 1);
    EXPECT_EQ(TS_ClockSync_seconds(pk[2].u.clock_sync.wallclock), 0u);
    EXPECT_EQ(pk[3].u.extended_opcode.num_bytes, 12u);
    EXPECT_EQ(pk[3].u.extended_opcode.data[0], 4);
    EXPECT_EQ(pk[4].u.extended_opcode.num_bytes, 8u);
    EXPECT_EQ(pk[4].u.extended_opcode.data[7], 23);
}

TEST(TracePluginOutput, MarkersCarryPositionsAndTimeTags)
{
    TestPlugin p;
    p.useProcessBuffer(16);
    p.addMarker(1, 0, 0);  // not shingle: no marker
    EXPECT_EQ(p.outputMarkerCount(), 0u);

    p.useProcessBuffer(16, true);
    p.addInstructionPacket(0x10, 0, 4, 1, 0, 100, false);
    // The marker takes the position of the next packet. One 32-byte packet is stored, so
    // start_pnum is 1 and byte_offset is 32. last_timetag comes from the instruction before (100);
    // next_timetag is filled in by the following instruction (130), not by the event between.
    p.addMarker(0x500, 0, 0);
    p.addEventPacket(40);
    p.addInstructionPacket(0x14, 0, 4, 1, 0, 130, false);
    ASSERT_EQ(p.outputMarkerCount(), 1u);
    const TS_Marker& m = p.outputRings().markers()[0];
    EXPECT_EQ(m.timestamp, 0x500u);
    EXPECT_EQ(m.start_pnum, 1u);
    EXPECT_EQ(m.byte_offset, 32u);
    EXPECT_EQ(m.last_timetag, 100u);
    EXPECT_EQ(m.next_timetag, 130u);
    {
        // With the separate marker stream switched off, no marker is stored; the guard restores
        // the switch after the block.
        ProductSwitchGuard sw({{XSW_TraceSeparateMarkerStream, 0}});
        p.addMarker(0x600, 0, 0);
        EXPECT_EQ(p.outputMarkerCount(), 1u);
    }
}

TEST(TracePluginOutput, OverlapMergeMarkers)
{
    // Builds the expected overlap markers (timestamp, start packet number) in gen_alloc memory and
    // hands them to the plug-in along with their count.
    auto overlap = [](TestPlugin& p, std::vector<std::pair<uint64_t, uint64_t>> marks) {
        auto* markers = static_cast<TS_Marker*>(gen_alloc_hook(marks.size(), sizeof(TS_Marker)));
        for (size_t i = 0; i < marks.size(); ++i) {
            markers[i] = TS_Marker();
            markers[i].timestamp = marks[i].first;
            markers[i].start_pnum = marks[i].second;
        }
        p.setOverlapMarkers(markers, static_cast<uint32_t>(marks.size()));
    };
    auto events = [](TestPlugin& p, int n) {
        for (int i = 0; i < n; ++i) p.addEventPacket(40);
    };

    {
        SCOPED_TRACE("counts agree above 100 packets: stop at the second marker");
        TestPlugin p;
        p.useProcessBuffer(400, true);
        overlap(p, {{10, 0}, {20, 150}, {30, 300}});
        p.addMarker(10, 0, 0);
        EXPECT_FALSE(p.stopRequest().requested());
        // 150 packets now separate the two markers, the same distance as between the overlap
        // markers' start numbers.
        events(p, 150);
        p.addMarker(20, 0, 0);
        // The counts agree and exceed 100, so a stop is requested at this second marker and the
        // cursor moves past it.
        EXPECT_TRUE(p.stopRequest().requested());
        EXPECT_EQ(p.overlapMerge().cursor(), 2u);
        p.addMarker(30, 0, 0);  // a stop is requested: only the cursor moves
        EXPECT_EQ(p.overlapMerge().cursor(), 3u);
        // Only the two markers from before the stop request are stored.
        EXPECT_EQ(p.outputMarkerCount(), 2u);
    }
    {
        SCOPED_TRACE("counts agree but 100 or fewer: wait for the last marker");
        TestPlugin p;
        p.useProcessBuffer(400, true);
        overlap(p, {{10, 0}, {20, 50}, {30, 100}});
        p.addMarker(10, 0, 0);
        events(p, 50);
        // The counts agree at 50, too few to stop, so decoding goes on.
        p.addMarker(20, 0, 0);
        EXPECT_FALSE(p.stopRequest().requested());
        events(p, 50);
        p.addMarker(30, 0, 0);
        // Reaching the last overlap marker requests the stop even though the distance is only 50.
        EXPECT_TRUE(p.stopRequest().requested());
    }
    {
        SCOPED_TRACE("counts differ: no match");
        TestPlugin p;
        p.useProcessBuffer(400, true);
        overlap(p, {{10, 0}, {20, 150}});
        p.addMarker(10, 0, 0);
        // One short of the 150 the overlap markers expect.
        events(p, 149);
        p.addMarker(20, 0, 0);
        EXPECT_FALSE(p.stopRequest().requested());
    }
    {
        SCOPED_TRACE("another timestamp leaves the cursor");
        TestPlugin p;
        p.useProcessBuffer(400, true);
        overlap(p, {{10, 0}});
        p.addMarker(11, 0, 0);
        EXPECT_EQ(p.overlapMerge().cursor(), 0u);
        EXPECT_FALSE(p.stopRequest().requested());
    }
    {
        SCOPED_TRACE("last marker with a pending instruction explains the missing trace");
        TestPlugin p;
        p.useProcessBuffer(400, true);
        overlap(p, {{10, 0}});
        p.addInstructionPacket(0x10, 0, 4, 1, 0, 1, false);
        p.addMarker(10, 0, 0);
        EXPECT_TRUE(p.stopRequest().requested());
        const Words w = p.summary();
        ASSERT_GE(w.size(), 3u);
        // The instruction comes first, then the event and text telling that trace was lost.
        EXPECT_EQ(w[1], "E1");
        EXPECT_EQ(w[2], "T:Some trace could not be decoded.");
        EXPECT_EQ(p.outputRings().markers()[0].start_pnum,
                  p.outputPacketCount());  // refreshed after the texts
    }
    {
        SCOPED_TRACE("unknown opcode seen: matched with last time tag 0");
        TestPlugin p;
        p.useProcessBuffer(400, true);
        overlap(p, {{10, 0}, {20, 5}});
        p.addMarker(10, 0, 0);
        EXPECT_FALSE(p.stopRequest().requested());
        p.reportUnknownOpcode(0x99);
        p.addMarker(20, 0, 0);
        EXPECT_TRUE(p.stopRequest().requested());
        EXPECT_EQ(p.outputRings().markers()[1].last_timetag, 0u);
    }
    {
        SCOPED_TRACE("no overlap markers: matched once markers exist");
        TestPlugin p;
        p.useProcessBuffer(400, true);
        p.setOverlapMarkers(nullptr, 0);
        p.addMarker(10, 0, 0);
        EXPECT_FALSE(p.stopRequest().requested());
        p.addMarker(20, 0, 0);
        // With no overlap markers, the second marker requests the stop, and the summary opens with
        // E1 as in the pending-instruction case.
        EXPECT_TRUE(p.stopRequest().requested());
        EXPECT_EQ(p.summary().front(), "E1");
    }
}

TEST(TracePluginOutput, RawBytesLineIsCappedAt256Characters)
{
    TestPlugin p;
    p.useProcessBuffer(64);
    std::vector<uint8_t> bytes(300, 0xAB);
    p.flushRawBytesLine(bytes.data(), 300);  // display off: nothing
    EXPECT_TRUE(p.summary().empty());

    // With display on, the flush writes the label in brackets followed by " 0xab" for each byte,
    // as a single text packet.
    p.setDecodeOptions({.display_raw_packets = true});
    p.appendRawBytesLine("%s", "pkt");
    p.flushRawBytesLine(bytes.data(), 300);
    const Words w = p.summary();
    ASSERT_EQ(w.size(), 1u);
    // substr(2) drops the "T:" prefix.
    const std::string line = w[0].substr(2);
    // The full line would be 5 + 300 * 5 = 1505 characters, but it stops at 256.
    EXPECT_EQ(line.size(), 256u);
    EXPECT_EQ(line.substr(0, 15), "[pkt] 0xab 0xab");
    // After the flush, the line buffer holds only the opening bracket, ready for the next label.
    EXPECT_STREQ(p.rawBytesLine(), "[");

    p.flushRawBytesLine(bytes.data(), 2);
    // With no label appended since the flush, the line begins with empty brackets.
    EXPECT_EQ(p.summary().back(), "T:[] 0xab 0xab");
}

TEST(TracePluginOutput, UnknownOpcodeReport)
{
    FakeClient client;
    TestPlugin p(&client);
    p.useProcessBuffer(32);
    p.reportUnknownOpcode(0x1234);
    p.reportUnknownOpcode(0x1238);  // once per chunk, once per trace
    // The first report gives event 47 with the address and, being the first in the trace, event 31
    // with the lost-sync text. The client is asked about one address only.
    EXPECT_EQ(p.summary(), (Words{"E47", "T:Unknown opcode at 0x1234", "E31",
                                  "T:Lost address sync through unknown code."}));
    EXPECT_EQ(client.missingOpcodes, std::vector<uint64_t>{0x1234});
    p.addInstructionPacket(0x10, 0, 4, 1, 0, 1, false);  // traced code again: the next one is told
    p.setDecodeOptions({.read_target_opcodes = true});
    p.reportUnknownOpcode(0x1);
    // The summary stays at five words, the four report words plus the instruction, so with
    // read_target_opcodes on this report adds no packet.
    EXPECT_EQ(p.summary().size(), 5u);
}

namespace {

// Records the hooks it sees; refuses exception events and returns from
// exceptions when told to, and moves every instruction by 0x1000.
class RecordingHelper : private TracePluginOSHost, public OSTraceHelper {
public:
    explicit RecordingHelper(TracePlugin* plugin)
        : TracePluginOSHost(plugin), OSTraceHelper(static_cast<TracePluginOSHost*>(this))
    {
    }
    void instructionTraced(const TS_Packet* packet) override
    {
        calls.push_back("instruction " + std::to_string(packet->address));
    }
    void traceDiscontinuity() override { calls.push_back("discontinuity"); }
    void errorEvent(int32_t event) override { calls.push_back("error " + std::to_string(event)); }
    // Logs "adding" and answers with allow; when allow is false, the plug-in stores no packet for
    // the exception event.
    bool allowExceptionEvent() override
    {
        calls.push_back("adding");
        return allow;
    }
    void exceptionEvent(int32_t event) override { calls.push_back("added " + std::to_string(event)); }
    // Logs "return" and answers with allow as well.
    bool returnFromException() override
    {
        calls.push_back("return");
        return allow;
    }

    // The one answer shared by both hooks; the test clears it to refuse.
    bool allow = true;
    // Hook names in call order, compared as a whole by the test.
    std::vector<std::string> calls;
};

}  // namespace

TEST(TracePluginOutput, OSHelperHooks)
{
    TestPlugin p;
    p.useProcessBuffer(32);
    auto* helper = new RecordingHelper(&p);
    p.setOSHelper(helper);
    p.addInstructionPacket(0x10, 0, 4, 1, 0, 1, false);
    // A FIFO overflow is stored as event 2 and reported to the helper as a discontinuity.
    p.addEventPacket(TP_EVENT_FIFO_OVERFLOW);
    p.addEventPacket(63);
    p.addEventPacket(10);  // IRQ, an exception
    helper->allow = false;
    p.addEventPacket(10);  // refused: no packet, the hook after it still runs
    p.addEventPacket(TP_EVENT_RETURN_FROM_EXCEPTION);
    EXPECT_EQ(p.summary(), (Words{"I:10@1", "E2", "E63", "E10"}));
    // The refused exception still reaches the "added 10" hook, and the return from exception calls
    // its hook without storing a packet.
    EXPECT_EQ(helper->calls,
              (std::vector<std::string>{"instruction 16", "discontinuity", "error 63", "adding", "added 10",
                                        "adding", "added 10", "return"}));
}

namespace {

// Application information with a virtual address space 7 besides the
// fake's known ones.
class TidWriteAppInfo : public FakeAppInfo {
public:
    // The extra address space is marked virtual.
    TidWriteAppInfo() { virtual_.is_virtual = true; }
    // Id 7 gets the virtual space, and every other id is passed on to the fake.
    const TraceAddressSpaceInfo* findAddressSpaceById(uint64_t id) const override
    {
        return id == 7 ? &virtual_ : FakeAppInfo::findAddressSpaceById(id);
    }

private:
    TraceAddressSpaceInfo virtual_;
};

}  // namespace

TEST(TracePluginTasks, WritesOfTheTaskIdVariableBecomeTaskChanges)
{
    struct Write {
        uint64_t address;
        uint8_t size;
        uint64_t value;
        bool traced;
    };
    struct Case {
        const char* name;
        bool has_address_spaces;
        std::vector<Write> writes;
        Words expected;
        uint64_t last_value;
    };
    constexpr uint64_t kTidVar = 0x8000;
    // The tasks are 0x10012, 0x12 and 0x20 in space 0, and 0x30 in space 7. A 2-byte write of
    // 0x0012 compares only the low 16 bits and matches 0x10012, the first listed. A 4-byte write
    // compares every bit and gets 0x12. A 1-byte write of 0x12 also settles on 0x10012, the first
    // match.
    const Case cases[] = {
        {"2-byte write matches by its low 16 bits",
         false,
         {{kTidVar, 2, 0x0012, true}},
         {"P:10012/0"},
         0x10012},
        {"4-byte write compares every bit", false, {{kTidVar, 4, 0x0012, true}}, {"P:12/0"}, 0x12},
        {"no task matches", false, {{kTidVar, 4, 0x0099, true}}, {}, TS_TID_NONE},
        {"first matching task wins", false, {{kTidVar, 1, 0x12, true}}, {"P:10012/0"}, 0x10012},
        {"untraced value: no known task", false, {{kTidVar, 4, 0, false}}, {"P:ffffffff/0"}, TS_TID_NONE},
        {"same value twice gives one packet",
         false,
         {{kTidVar, 4, 0x20, true}, {kTidVar, 4, 0x20, true}},
         {"P:20/0"},
         0x20},
        {"same task through another width gives one packet",
         false,
         {{kTidVar, 4, 0x10012, true}, {kTidVar, 2, 0x12, true}},
         {"P:10012/0"},
         0x10012},
        {"another address is no task write", false, {{kTidVar + 4, 4, 0x20, true}}, {}, TS_TID_NONE},
        {"task of a virtual address space: recorded, no packet", true, {{kTidVar, 4, 0x30, true}}, {}, 0x30},
        {"virtual only matters with address spaces", false, {{kTidVar, 4, 0x30, true}}, {"P:30/0"}, 0x30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TracePluginInitData init;
        init.has_address_spaces = c.has_address_spaces;
        TestPlugin p(nullptr, &init);
        auto* app = new TidWriteAppInfo;
        app->tid_write_address = kTidVar;
        // The tasks map and the appended task records list the same four tasks with the same
        // address spaces.
        app->tasks = {{0x10012, 0}, {0x12, 0}, {0x20, 0}, {0x30, 7}};
        for (const auto& [tid, aid] :
             {std::pair<uint64_t, uint64_t>{0x10012, 0}, {0x12, 0}, {0x20, 0}, {0x30, 7}}) {
            TraceTaskInfo t;
            t.set(aid, tid, 0, nullptr, 0);
            app->appendTask(t);
        }
        p.setAppInfo(app);
        p.plugin_info.has_tids = 1;
        // With this flag, writes to tid_write_address become task changes; without it they stay
        // data, as the next test shows.
        p.plugin_info.use_tid_write_address = 1;
        p.useProcessBuffer(16);
        for (const Write& w : c.writes) {
            // An untraced write carries the value-not-traced flag along with the write flag.
            p.addDataPacket(w.traced ? TS_ACCESS_WRITE : TS_ACCESS_WRITE | TS_ACCESS_VALUE_NOT_TRACED,
                            w.address, w.size, w.value, 0);
        }
        Words got;
        for (const std::string& s : p.summary())
            if (s[0] != 'D') got.push_back(s);
        EXPECT_EQ(got, c.expected);
        // Holds the matched task, including one from a virtual space that gives no packet, or
        // TS_TID_NONE when nothing matched or the value was untraced.
        EXPECT_EQ(p.tasks().lastTidWriteValue(), c.last_value);
    }
}

TEST(TracePluginTasks, WithoutTheFlagTaskIdWritesAreData)
{
    TestPlugin p;
    auto* app = new FakeAppInfo;
    app->tid_write_address = 0x8000;
    app->tasks = {{0x20, 0}};
    TraceTaskInfo t;
    t.set(0, 0x20, 0, nullptr, 0);
    app->appendTask(t);
    p.setAppInfo(app);
    p.plugin_info.has_tids = 1;
    p.useProcessBuffer(16);
    p.addDataPacket(TS_ACCESS_WRITE, 0x8000, 4, 0x20, 0);
    EXPECT_EQ(p.summary(), (Words{"D:8000=20"}));
}

TEST(TracePluginTasks, FoundOrAddedTasksGoToAddressSpaceZeroAndTheClient)
{
    FakeClient client;
    TestPlugin p(nullptr);
    p.setClient(&client);
    // The new task goes into address space 0 whatever aid is passed (5 here), and the client is
    // told once.
    p.findOrAddTask(5, TS_TID_KERNEL, "System");
    ASSERT_EQ(p.app_info->num_tasks, 1);
    EXPECT_EQ(p.app_info->task_info[0]._aid_tcs_id.getId(), 0u);
    // The tid is stored as a thread entity id.
    EXPECT_EQ(p.app_info->task_info[0]._tid_tcs_id, TCS_ID(TS_TID_KERNEL, TCS_ENTITY_THREAD));
    EXPECT_STREQ(p.app_info->task_info[0].name, "System");
    EXPECT_EQ(client.tasks, 1);
    // Known already: the client hears nothing.
    p.findOrAddTask(0, TS_TID_KERNEL, "Other");
    EXPECT_EQ(p.app_info->num_tasks, 1);
    EXPECT_EQ(client.tasks, 1);
    // Without a name the task record names it.
    p.findOrAddTask(0, 0x44, nullptr);
    ASSERT_EQ(p.app_info->num_tasks, 2);
    EXPECT_STREQ(p.app_info->task_info[1].name, "Task 0x44");
    EXPECT_EQ(client.tasks, 2);
}
