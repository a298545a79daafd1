/*
 * Tests of the trace plugin's core behaviour, driven through the fixture's TestPlugin. They cover
 * construction defaults and how configure settles the TSPE limit, the stop request with its
 * pending bits, and default operations with one-shot notices sent to a FakeClient. They also cover
 * the ring of output packet buffers: shared-memory rings of two, process-memory rings of one, size
 * changes, release by shmDone and reset. Every test builds its own plugin and checks results only
 * through the plugin's accessors.
 */
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core_test_support.h"
#include "plugin_fixture.h"
#include "shared/platform/kvt_shmseg.h"

using namespace core_test;

TEST(TracePlugin, ConstructionDefaultsAndEventLimit)
{
    // Each case gives the TSPE limit passed at construction, the limit expected afterwards, and
    // whether that limit counts as given. A zero gives 66 at construction, then 90 once configure
    // reads the option; 70 or 100 survive configure unchanged.
    struct Case {
        uint32_t tspe_max;
        uint32_t limit;
        bool given;
    };
    for (const Case& c : {Case{0, 66, false}, Case{70, 70, true}, Case{100, 100, true}}) {
        SCOPED_TRACE(c.tspe_max);
        TracePluginInitData init;
        init.traceserv_tspe_max = c.tspe_max;
        char os_name[] = "rtos";
        init.os_config_name = os_name;
        TestPlugin p(nullptr, &init);
        EXPECT_EQ(p.initData().traceserv_tspe_max, c.limit);
        // A limit the server gave is kept; without one the configuration's is taken.
        (void)p.tgt_options.addNum("Traceserv TSPE_MAX", 90, false);
        ASSERT_TRUE(p.configure());
        EXPECT_EQ(p.initData().traceserv_tspe_max, c.given ? c.limit : 90u);
        ASSERT_NE(p.initData().os_config_name, nullptr);
        EXPECT_NE(p.initData().os_config_name, os_name);  // an owned copy
        EXPECT_STREQ(p.initData().os_config_name, "rtos");
    }

    TestPlugin p;
    const TracePluginInfo& i = p.plugin_info;
    // These flags must be set on a default-constructed plugin; the next loop lists those that must
    // be clear.
    for (uint8_t on : {i.has_pcs, i.has_access_types, i.accurate_kernel_task_transitions, i.is_x86_64,
                       i.can_append, i.can_decode_in_parallel, i.supports_direct_connect,
                       i.hide_instruction_times, i.dont_delay_timestamps})
        EXPECT_EQ(on, 1);
    for (uint8_t off :
         {i.functions_only, i.has_timestamps, i.has_tids, i.supports_raw_display, i.decode_empty_buffers,
          i.disabled, i.supports_shingle_decode, i.can_output_bytestream})
        EXPECT_EQ(off, 0);
    EXPECT_EQ(i.output_buffer_size, 0x1000000u);
    EXPECT_EQ(i.min_chunk_size, 0u);
    EXPECT_EQ(p.decodeOptions().maxGap(), 40u);
    // A trigger index of 0xFFFFFFFF means no trigger is recorded: a trigger event later sets it to
    // 0, and resetOutput restores this value.
    EXPECT_EQ(p.outputRings().triggerIndex(), 0xFFFFFFFFu);
    EXPECT_STREQ(p.rawBytesLine(), "[");
    EXPECT_EQ(p.client, nullptr);
    EXPECT_STREQ(p.eventInfo()[63].name, "Error");  // the built-in events are known at once
    // Event types added at run time are numbered from 128, past the built-in table checked at
    // index 63.
    EXPECT_EQ(p.addEventType("first", false, false, false, false, 0), 128u);
}

TEST(TracePlugin, FirstStopMessageWins)
{
    TestPlugin p;
    // The first call both requests the stop and stores its message; the later call leaves that
    // message in place.
    p.stopDecodeWithMessage("first");
    EXPECT_TRUE(p.stopRequest().requested());
    p.stopDecodeWithMessage("second");
    EXPECT_STREQ(p.stopRequest().message(), "first");
}

TEST(TracePlugin, StopAtMarkerWaitsForOpenWork)
{
    struct Case {
        const char* name;
        bool window;
        bool cycle_run;
        bool sleeping;
        bool per_packet;
        uint32_t mask;
    };
    // The mask is the set of pending bits expected to hold back the stop. The per-packet
    // bytestream case expects no bit even though sleep adjustment is on. "All three" is 7 because
    // the loop below clears bits 1, 2 and 4 one at a time.
    const Case cases[] = {
        {"nothing open", false, false, false, false, 0},
        {"smoothing window", true, false, false, false, TP_PENDING_SMOOTHING_WINDOW},
        {"cycle run", false, true, false, false, TP_PENDING_CYCLE_RUN},
        {"sleep adjustment", false, false, true, false, TP_PENDING_SLEEP_ADJUST},
        {"sleep adjustment, per-packet bytestream", false, false, true, true, 0},
        {"all three", true, true, true, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlugin p;
        // The adders need an output buffer to write into; a 16-packet process-memory ring is
        // enough for these few packets.
        p.useProcessBuffer(16);
        // The open work made by the adders: a window of equal time tags, a
        // run of zero-cycle instructions, a wait after a sleep event.
        if (c.window) p.setSmoothingMode(2);
        if (c.cycle_run) p.setCycleSmoothing(true);
        if (c.sleeping) p.configureSleepAdjust(true, 20, 5, 1000);
        p.addInstructionPacket(0x100, 0, 4, 1, 0, 10, false);
        if (c.sleeping) p.addEventPacket(TP_EVENT_SLEEP);
        p.addInstructionPacket(0x104, 0, 4, 1, 0, 10, false);
        // The output form is chosen before the request, so the per-packet case's form is already
        // in force when the pending bits are worked out.
        p.chooseOutputForm(c.per_packet, c.per_packet);
        p.requestStopAtMarker();
        EXPECT_EQ(p.stopRequest().pending(), c.mask);
        // The stop counts as requested at once only when no work is open.
        EXPECT_EQ(p.stopRequest().requested(), c.mask == 0);
        // Clearing the pending bits one by one, the stop becomes requested only when the last bit
        // is gone, never before.
        for (uint32_t bit = 1; bit <= 4; bit <<= 1) {
            if (!(c.mask & bit)) continue;
            p.clearPendingStopBits(bit);
            EXPECT_EQ(p.stopRequest().requested(), p.stopRequest().pending() == 0);
        }
        EXPECT_TRUE(p.stopRequest().requested());
        // While a stop is requested a new request changes nothing.
        p.setSmoothingMode(2);
        p.addInstructionPacket(0x108, 0, 4, 1, 0, 10, false);
        ASSERT_TRUE(p.timeTags().windowOpen());
        // The window is open again, but the stop is already requested, so no bit is recorded.
        p.requestStopAtMarker();
        EXPECT_EQ(p.stopRequest().pending(), 0u);
    }
}

TEST(TracePlugin, DefaultOperationsAndNotices)
{
    FakeClient client;
    TestPlugin p(&client);
    const uint8_t header[1] = {0};
    // The default header loader accepts an empty header and rejects any bytes.
    EXPECT_TRUE(p.loadRawHeader(nullptr, 0, false));
    EXPECT_FALSE(p.loadRawHeader(header, 1, false));
    EXPECT_TRUE(p.configureArch());
    EXPECT_TRUE(p.restoreState(nullptr));

    // The format is expanded before it reaches the client, which receives the finished text with
    // the pane number.
    p.printToCommandPaneOnce(3, "core %d: %s", 2, "stalled");
    ASSERT_EQ(client.paneOnce.size(), 1u);
    EXPECT_EQ(client.paneOnce[0].first, 3u);
    EXPECT_EQ(client.paneOnce[0].second, "core 2: stalled");

    p.notifyUserOfTraceProblemOnce("one", nullptr);
    // The second problem is dropped because one was already told. The null help text of the first
    // shows up in the fake client as "<null>".
    p.notifyUserOfTraceProblemOnce("two", "help");
    ASSERT_EQ(client.problems.size(), 1u);
    EXPECT_EQ(client.problems[0].first, "one");
    EXPECT_EQ(client.problems[0].second, "<null>");
    ASSERT_TRUE(p.configure());  // a configuration tells the next problem again
    p.notifyUserOfTraceProblemOnce("three", "help");
    EXPECT_EQ(client.problems.size(), 2u);

    TestPlugin orphan;  // no owner: no client, nothing to call
    orphan.notifyUserOfTraceProblemOnce("x", nullptr);
    orphan.printToCommandPaneOnce(1, "x");
}

TEST(TracePlugin, SharedRingOfTwoBuffersReleasedWithThePlugin)
{
    // The keys are kept outside the block so that the segments can be checked after the plugin is
    // destroyed.
    uint32_t keys[2] = {};
    {
        TestPlugin p;
        p.plugin_info.output_buffer_size = 0x10000;
        // With shared memory the ring holds two buffers, each pointing at the other, each with its
        // own segment key.
        ASSERT_TRUE(p.createPacketRing(true));
        const TS_Packet_Buf* a = p.outputRings().current();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->next, a);
        EXPECT_EQ(a->next->next, a);
        keys[0] = a->key;
        keys[1] = a->next->key;
        EXPECT_NE(keys[0], keys[1]);
        EXPECT_TRUE(segmentExists(keys[0]));
        EXPECT_TRUE(segmentExists(keys[1]));
    }
    // Destroying the plugin at the end of the block removed both segments.
    EXPECT_FALSE(segmentExists(keys[0]));
    EXPECT_FALSE(segmentExists(keys[1]));
}

TEST(TracePlugin, OutputBufferSizeClampAndRelease)
{
    TestPlugin p;
    p.useProcessBuffer(16);
    const TS_Packet_Buf* buf = p.outputRings().current();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->next, buf);  // process memory: a ring of one
    // Passing the current size keeps the ring. A different size drops it: current() becomes null
    // until a ring is created again.
    p.setOutputBufferSize(p.plugin_info.output_buffer_size);
    EXPECT_NE(p.outputRings().current(), nullptr);  // unchanged size keeps the ring
    p.setOutputBufferSize(0x4000000);
    EXPECT_EQ(p.plugin_info.output_buffer_size, 0x4000000u);
    EXPECT_EQ(p.outputRings().current(), nullptr);
    // A size one past 0x4000000 is not stored as given but as 0x4B40000.
    p.setOutputBufferSize(0x4000001);
    EXPECT_EQ(p.plugin_info.output_buffer_size, 0x4B40000u);
}

namespace {

// A raw source whose only use here is to say whether ShmDone keys are live.
class KeysSource : public TraceRawSource {
public:
    TraceStatus fetch(const DecodeRequest&, const TraceRawArea&, TraceRawBytes*) override
    {
        return TraceStatus::ok();
    }
    void release() override {}
    bool keysAreLive() const override { return live; }
    bool live = true;
};

}  // namespace

TEST(TracePlugin, ShmDoneReleasesTheMatchingOrTheOtherBuffer)
{
    struct Case {
        const char* name;
        bool replay;
        int key;  // 0: current buffer's, 1: other's, 2: unknown
        bool cur_in_use;
        bool other_in_use;
        bool cur_after;
        bool other_after;
    };
    // With live keys, a matching key frees that buffer, and a key matching neither frees the
    // second buffer. In replay the key is ignored: the current buffer is freed if in use,
    // otherwise the other one.
    const Case cases[] = {
        {"current key", false, 0, true, true, false, true},
        {"other key", false, 1, true, true, true, false},
        {"unknown key clears the second buffer", false, 2, true, true, true, false},
        {"replay: the current one first", true, 2, true, true, false, true},
        {"replay: else the other", true, 0, false, true, false, false},
    };
    // One plugin and ring serve all cases. Each case first sets both in_use flags, so no case
    // depends on the one before.
    TestPlugin p;
    KeysSource source;
    p.setRawSource(&source);
    p.plugin_info.output_buffer_size = 0x10000;
    ASSERT_TRUE(p.createPacketRing(true));
    TS_Packet_Buf* cur = p.outputBuffer();
    TS_Packet_Buf* other = cur->next;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys that are not live stand for replay.
        source.live = !c.replay;
        cur->in_use = c.cur_in_use;
        other->in_use = c.other_in_use;
        // 0xABCDEF is a key neither buffer holds.
        const uint32_t key = c.key == 0 ? cur->key : c.key == 1 ? other->key : 0xABCDEF;
        p.shmDone(key);
        EXPECT_EQ(cur->in_use, c.cur_after);
        EXPECT_EQ(other->in_use, c.other_after);
    }

    TestPlugin empty;
    empty.shmDone(1);  // no ring: nothing happens
}

TEST(TracePlugin, ResetOutputEmptiesTheBufferAndClosesSmoothing)
{
    TestPlugin p;
    p.useProcessBuffer(8);
    // The trigger event is the first packet written, so its index is 0.
    p.addEventPacket(TP_EVENT_TRIGGER);
    EXPECT_EQ(p.outputRings().triggerIndex(), 0u);
    p.setSmoothingMode(2);
    p.setCycleSmoothing(true);
    p.addInstructionPacket(0x100, 0, 4, 1, 0, 10, false);
    EXPECT_TRUE(p.timeTags().windowOpen());
    EXPECT_TRUE(p.timeTags().cycleRunOpen());
    // A reset clears the packet count, the pending instruction and the trigger index. It also
    // closes the open window and cycle run and clears the pre-gap flag.
    p.resetOutput();
    EXPECT_EQ(p.outputPacketCount(), 0u);
    EXPECT_FALSE(p.instructionPending());
    EXPECT_EQ(p.outputRings().triggerIndex(), 0xFFFFFFFFu);
    EXPECT_FALSE(p.timeTags().windowOpen());
    EXPECT_FALSE(p.timeTags().cycleRunOpen());
    EXPECT_FALSE(p.timeTags().ignoresPreGapTimeTag());
}
