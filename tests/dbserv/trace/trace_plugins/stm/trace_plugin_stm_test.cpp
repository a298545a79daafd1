// The STM plug-in as the front ends drive it: made by create_stm_plugin,
// configured through the plug-in core's configure, and decoding through the
// core's decode driver with a fake client that records the responses. The
// output files are read back by the independent frame reader.
#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/frame_reader.h"
#include "capture/stp_encoder.h"
#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "stm_test_files.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using stm_test::FrameBuilder;
using Bytes = std::vector<uint8_t>;

using stm_test_files::exists;

struct Seen {
    uint32_t stop_reason = 0;
    uint32_t num_packets = 0;
    std::string error;
    bool has_error = false;
};

class FakeClient : public TracePluginInterface {
public:
    void DecodeResponse(struct DecodeResponse* r) override
    {
        Seen s;
        s.stop_reason = r->stop_reason;
        s.num_packets = r->num_packets;
        s.has_error = r->error_description != nullptr;
        if (r->error_description) s.error = r->error_description;
        responses.push_back(s);
    }
    void PrintToCommandPane(bool, const char* text) override { pane.push_back(text ? text : ""); }
    void PrintToCommandPaneOnce(uint32_t, const char*) override {}
    void NotifyUserOfTraceProblem(const char*, const char*) override {}
    void ReportMissingOpcode(uint64_t) override {}
    void AddTaskInfo(const TraceTaskInfo*) override {}
    bool isDisconnected() override { return false; }

    std::vector<Seen> responses;
    std::vector<std::string> pane;
};

TracePluginInitData initData(int32_t arch, int32_t core)
{
    TracePluginInitData d;
    d.arch = arch;
    d.core_num = core;
    return d;
}

TEST(TracePluginSTM, MadeForArchitecture48Only)
{
    TracePluginInitData other = initData(44, 1);
    EXPECT_EQ(create_stm_plugin(nullptr, &other), nullptr);
    TracePluginInitData d = initData(48, 1);
    std::unique_ptr<TracePlugin> p(create_stm_plugin(nullptr, &d));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getArchName(), "STM");
    const char* info = p->getInfoString();
    EXPECT_STREQ(info, "ROZ Odeziz Edovo");
    gen_free_hook(const_cast<char*>(info));
    EXPECT_EQ(p->getRawPacketSize(), 1u);
    EXPECT_TRUE(p->initialize()) << "needs no trace CPU plug-in";
    EXPECT_EQ(p->cpuPlugin(), nullptr);

    ASSERT_NE(TracePluginVersionInfoProvider, nullptr);
    JsValue* v = TracePluginVersionInfoProvider();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, JS_OBJECT);
    EXPECT_EQ(v->count, 0u);
    JsValue_Free(v);
}

// A plug-in with the items of an STM or IET output on the on-chip sink.
struct PluginRig {
    kvt_test::TempDirEnv env;
    FakeClient client;
    std::unique_ptr<TracePlugin> plugin;
    std::string path;

    explicit PluginRig(int32_t core = 1, const char* sink = "ETB")
    {
        TracePluginInitData d = initData(48, core);
        plugin.reset(create_stm_plugin(&client, &d));
        plugin->plugin_info.output_buffer_size = 0x10000;
        TraceConfigItems& items = plugin->tgt_options;
        const char* choices[] = {"Trace Port", "ETB"};
        const uint32_t ints[] = {13, 0x01};
        items.addChoice("Trace Sink", 2, choices, sink, ints);
        items.addBool("STM Separate Plugin", true, false);
    }
    TracePluginSTM& stm() { return *dynamic_cast<TracePluginSTM*>(plugin.get()); }

    void stmOutput(uint8_t id, bool raw = false)
    {
        path = env.file("out.stm");
        TraceConfigItems& items = plugin->tgt_options;
        items.addBool("STM Output Enabled", true, false);
        items.addString("STM Output File", path.c_str(), false);
        items.addNum("STM CoreSight Id", id, false);
        items.addBool("STM Raw Data Packet", raw, false);
    }
    void ietOutput(const char* ids)
    {
        path = env.file("out.iet");
        TraceConfigItems& items = plugin->tgt_options;
        items.addBool("IET Output Enabled", true, false);
        items.addString("IET Output File", path.c_str(), false);
        items.addString("IET CoreSight Ids", ids, false);
        items.addNum("Multicore First Core", 2, false);
        items.addNum("Multicore Last Core", 2, false);
        items.addBoolForCore("Enable Trace", true, false, 2);
        items.addBoolForCore("Probeserv TraceSession", true, false, 2);
        items.addNumForCore("Trace Architecture", 48, false, 2);
    }

    // end_cookie: owned by the decode's request (null: none). restart: the
    // request has "last_timestamp_set" with "last_timestamp" 0.
    const Seen& decode(const Bytes& data, bool first, bool last, bool start_cookie,
                       JsValue* end_cookie = nullptr, bool restart = false)
    {
        DecodeInfo info;
        info.raw_data = data.data();
        info.raw_bytes = static_cast<uint32_t>(data.size());
        info.first_chunk = first;
        info.last_chunk = last;
        info.last_timestamp_set = restart;
        info.last_timestamp = 0;
        if (start_cookie) info.start_cookie = JsValue_NewObject();
        info.end_cookie = end_cookie;
        plugin->decode(&info);
        DecodeInfo_Free(&info);
        return client.responses.back();
    }
};

TEST(TracePluginSTM, ConfigurationFlags)
{
    PluginRig rig;
    rig.stmOutput(0x20);
    TracePlugin& p = *rig.plugin;
    p.plugin_info.supports_shingle_decode = 1;
    p.trigger_caps.addEvent("a", "b", "c", 0, 0, 0);
    ASSERT_TRUE(p.configure());
    EXPECT_TRUE(p.plugin_info.timestamps_embedded_in_packets);
    EXPECT_TRUE(p.plugin_info.has_timestamps);
    EXPECT_FALSE(p.plugin_info.disabled);
    EXPECT_EQ(p.trigger_caps.events_num, 0u);
    // A writer was set up: no shingle decodes.
    EXPECT_FALSE(p.plugin_info.supports_shingle_decode);
    EXPECT_TRUE(rig.stm().reformatEnabled());
    ASSERT_NE(rig.stm().writer(), nullptr);
    EXPECT_EQ(rig.stm().id_count(), 1u);

    // "Enable Trace (Core 1)" Off marks the plug-in disabled.
    p.tgt_options.addBoolForCore("Enable Trace", false, false, 1);
    ASSERT_TRUE(p.configure());
    EXPECT_TRUE(p.plugin_info.disabled);
}

// A capture split into three decodes through the driver: stop reasons 0, 0
// and 1, no packets delivered, the ready marker only after the last one.
TEST(TracePluginSTM, ChunkedDecodeThroughTheDriver)
{
    PluginRig rig;
    rig.stmOutput(0x20);
    ASSERT_TRUE(rig.plugin->configure());
    std::mt19937 rng(22);
    stm_test::StpStream s;
    s.async().version(3).randomPackets(rng, 300);
    FrameBuilder fb;
    fb.data(0x20, s.bytes());
    Bytes frames = fb.frames();
    auto chunks = stm_test::chunkAt(frames, {frames.size() / 3 + 5, 2 * frames.size() / 3 + 9});
    for (const auto& c : chunks) {
        const Seen& r = rig.decode(c.data, c.first, c.last, !c.first);
        EXPECT_EQ(r.stop_reason, c.last ? 1u : 0u);
        EXPECT_EQ(r.num_packets, 0u);
        EXPECT_EQ(exists(rig.path + ".ready"), c.last);
    }
    auto read = stm_test::readOutputFile(rig.path, stm_test::OutputForm::Frames);
    EXPECT_TRUE(read.valid());
    EXPECT_EQ(read.streams[0x20], s.bytes());
}

// A chunk that is not a first chunk and comes after a decode's last chunk
// (a trace server that goes on after the end) finds the file closed and
// its ".ready" made: its bytes open the file again and are written as they
// come, in frames that start afresh (the first names the source ID, so a
// reader gives the bytes to it), but the marker goes first, as at a first chunk, and none is made
// for them even at a last chunk, since they are not a whole decode. So no
// ".ready" stands beside the file while it is rewritten, nor after it. The
// next decode is written whole, with its marker.
TEST(TracePluginSTM, AChunkAfterADecodesLastChunkTakesTheMarkerAway)
{
    // Several seeds: where the decode before ends in its last frame
    // decides what a file started without fresh frames would lose.
    for (const unsigned seed : {74u, 75u, 76u, 77u, 78u, 79u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto frames = [&](int packets) {
            stm_test::StpStream s;
            s.async().version(3).randomPackets(rng, packets);
            FrameBuilder fb;
            fb.data(0x20, s.bytes());
            return std::make_pair(s.bytes(), fb.frames());
        };
        for (const bool last : {false, true}) {
            SCOPED_TRACE(last ? "the chunk after it a last chunk" : "the chunk after it no last chunk");
            PluginRig rig;
            rig.stmOutput(0x20);  // full output: every byte as it comes
            ASSERT_TRUE(rig.plugin->configure());
            const auto whole = frames(90);
            ASSERT_EQ(rig.decode(whole.second, true, true, false).stop_reason, 1u);
            ASSERT_TRUE(exists(rig.path + ".ready"));

            const auto after = frames(40);
            const Seen r = rig.decode(after.second, false, last, true);
            EXPECT_EQ(r.stop_reason, last ? 1u : 0u);
            EXPECT_FALSE(r.has_error) << r.error;
            EXPECT_FALSE(exists(rig.path + ".ready")) << "a .ready stands beside the rewritten file";
            auto read = stm_test::readOutputFile(rig.path, stm_test::OutputForm::Frames);
            EXPECT_TRUE(read.valid());
            EXPECT_EQ(read.streams[0x20], after.first);

            const auto next = frames(30);
            ASSERT_EQ(rig.decode(next.second, true, true, false).stop_reason, 1u);
            EXPECT_TRUE(exists(rig.path + ".ready"));
            read = stm_test::readOutputFile(rig.path, stm_test::OutputForm::Frames);
            EXPECT_TRUE(read.valid());
            EXPECT_EQ(read.streams[0x20], next.first);
        }
    }
}

// The start-cookie rule through the driver: a continuation decode without
// a start cookie restarts the extractor.
TEST(TracePluginSTM, ContinuationWithoutStartCookieRestartsTheExtractor)
{
    Bytes stream(100, 0x42);
    FrameBuilder fb;
    fb.data(0x20, stream);
    Bytes frames = fb.frames();
    auto chunks = stm_test::chunkAt(frames, {48});
    for (bool cookie : {true, false}) {
        SCOPED_TRACE(cookie);
        PluginRig rig;
        rig.stmOutput(0x20);
        rig.plugin->tgt_options.addBool("STM Raw Data Packet", false, false);
        ASSERT_TRUE(rig.plugin->configure());
        rig.stm().set_full_output(true);  // every byte as it comes
        for (const auto& c : chunks) rig.decode(c.data, c.first, c.last, cookie && !c.first);
        auto read = stm_test::readOutputFile(rig.path, stm_test::OutputForm::Frames);
        EXPECT_EQ(read.streams[0x20].size(), cookie ? 100u : 44u);
    }
}

// A capture decoded window by window, each window a decode of its own: the
// ID in force at the end of one window carries into the next only when the
// next window's first chunk has a start cookie; without one, the window's
// bytes up to the capture's next ID change go to no stream.
TEST(TracePluginSTM, AWindowKeepsTheIdInForceOnlyWhenItsFirstChunkHasAStartCookie)
{
    Bytes stream(100, 0x42);
    FrameBuilder fb;
    fb.data(0x20, stream);
    Bytes frames = fb.frames();
    const Bytes first(frames.begin(), frames.begin() + 48);
    const Bytes second(frames.begin() + 48, frames.end());
    for (bool cookie : {true, false}) {
        SCOPED_TRACE(cookie ? "with a start cookie" : "without a start cookie");
        PluginRig rig;
        rig.stmOutput(0x20);
        ASSERT_TRUE(rig.plugin->configure());
        rig.stm().set_full_output(true);  // every byte as it comes
        ASSERT_EQ(rig.decode(first, true, true, false).stop_reason, 1u);
        auto read = stm_test::readOutputFile(rig.path, stm_test::OutputForm::Frames);
        const size_t in_first = read.streams[0x20].size();
        ASSERT_EQ(rig.decode(second, true, true, cookie).stop_reason, 1u);
        read = stm_test::readOutputFile(rig.path, stm_test::OutputForm::Frames);
        EXPECT_EQ(in_first + read.streams[0x20].size(), cookie ? 100u : in_first);
    }
}

// A first chunk with "last_timestamp_set" and "last_timestamp" 0 restarts
// the decode. Whatever an earlier decode in the process left behind (its
// window ended inside a frame, inside the frame that parallel packets were
// filling, or inside an HSST chunk), the restarted decode writes byte for
// byte the file that a new plug-in writes for the same window, with the
// same messages: the window decoded twice or three times gives what one
// decode gives. A start cookie on the restart's chunk changes nothing: the
// ID in force at the end of the decode before is not kept, so a window
// whose first frame goes on with that ID's bytes writes none of them, as a
// new plug-in does. Without the restart the second decode reads the window
// after the bytes that the first one left, and its file differs.
TEST(TracePluginSTM, ARestartedDecodeWritesTheFileOfANewPlugin)
{
    std::mt19937 rng(74);
    stm_test::StpStream s;
    s.async().version(3).randomPackets(rng, 400);
    FrameBuilder fb;
    fb.data(0x20, s.bytes());
    fb.data(0x31, Bytes(40, 0x5A));
    fb.data(0x20, stm_test::StpStream().async().version(3).randomPackets(rng, 200).bytes());
    const stm_test::TraceBytes trace = stm_test::withLead({}, fb.frames());
    stm_test::ParallelCapture parallel(trace);
    parallel.traceRest();
    stm_test::HsstCapture hsst(trace);
    hsst.traceRest();
    struct Case {
        const char* name;
        const char* sink;
        bool hsst;
        Bytes capture;
        size_t window;        // the bytes of the capture that each decode reads: up to here
        size_t from = 0;      // and from here
        bool cookie = false;  // each decode's chunk has a start cookie
    };
    const Case cases[] = {
        {"on-chip frames, the window ends 7 bytes into a frame", "ETB", false, stm_test::onChipCapture(trace),
         16 * 40 + 7},
        {"parallel packets, the window ends inside a frame", "Trace Port", false, parallel.bytes(), 8 * 57},
        {"parallel packets, a part of a packet after the last", "Trace Port", false, parallel.bytes(),
         8 * 57 + 5},
        {"HSST chunks, the window ends inside a chunk", "Trace Port", true, hsst.bytes(), 32 * 17 + 13},
        // The window starts at the second frame, in the first run of 0x20
        // (the frame holds no ID change), and ends in its second run, after
        // the bytes of 0x31: 0x20 is in force at the end of each decode.
        {"on-chip frames, a window from the second frame, with a start cookie", "ETB", false,
         stm_test::onChipCapture(trace), stm_test::onChipCapture(trace).size() - 9, 16, true},
    };
    struct Last {
        Bytes file;
        std::vector<std::string> messages;  // of the last decode
    };
    for (const Case& c : cases) {
        for (const bool raw : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (raw ? ", raw data" : ", full output"));
            ASSERT_LE(c.from, c.window);
            ASSERT_LE(c.window, c.capture.size());
            const Bytes window(c.capture.begin() + static_cast<std::ptrdiff_t>(c.from),
                               c.capture.begin() + static_cast<std::ptrdiff_t>(c.window));
            auto decodeTimes = [&](int times, bool restart = true) {
                PluginRig rig(1, c.sink);
                rig.stmOutput(0x20, raw);
                if (c.hsst) rig.plugin->tgt_options.addBool("HSST", true, false);
                EXPECT_TRUE(rig.plugin->configure());
                kvt_test::MessageCapture cap;
                for (int i = 0; i < times; ++i) {
                    cap.clear();
                    const Seen& r = rig.decode(window, true, true, c.cookie, nullptr, restart);
                    EXPECT_EQ(r.stop_reason, 1u);
                }
                return Last{stm_test_files::readFile(rig.path), cap.texts()};
            };
            const Last fresh = decodeTimes(1);
            EXPECT_GT(fresh.file.size(), raw ? 0u : 16u * 20);
            for (const int times : {2, 3}) {
                const Last again = decodeTimes(times);
                EXPECT_EQ(again.file, fresh.file) << times << " decodes";
                EXPECT_EQ(again.messages, fresh.messages) << times << " decodes";
            }
            EXPECT_NE(decodeTimes(2, false).file, fresh.file) << "without a restart";
        }
    }
}

// Injected events of a parallel capture in a shingle decode with raw-packet
// display on: the raw-packets text file holds the event's line, a line per
// committed byte group and the stop-reason line.
TEST(TracePluginSTM, RawPacketsFileOfAShingleDecode)
{
    PluginRig rig;
    rig.stmOutput(0x20);
    ASSERT_TRUE(rig.plugin->tgt_options.setChoiceByInt("Trace Sink", 13));
    ASSERT_TRUE(rig.plugin->configure());
    rig.stm().set_full_output(true);
    TracePlugin& p = *rig.plugin;
    p.shingle = true;
    p.setDecodeOptions({.display_raw_packets = true});
    const std::string dir = rig.env.file("raw");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    p.setRawPacketsTextDir(gen_strdup(dir.c_str()));

    FrameBuilder fb;
    fb.data(0x20, {0x11, 0x22, 0x33, 0x44});
    stm_test::ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    pc.trace(8).event(stm_test::ProbeEvent::statusChange(3, 0x1000)).traceRest();
    EXPECT_EQ(rig.decode(pc.bytes(), true, true, false).stop_reason, 1u);

    std::string text;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("debug_trace_core1_pid", 0) != 0) continue;
        std::ifstream in(dir + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
    }
    closedir(d);
    // The event lies 8 trace bytes in, after the stream's bytes (frame
    // positions 1-4): it is delivered once the extractor has passed them.
    EXPECT_EQ(text,
              "Info, [] 0x11\n"
              "Info, [] 0x22\n"
              "Info, [] 0x33\n"
              "Info, [] 0x44\n"
              "Info, Status Changed to 3, pc=0x00001000\n"
              "Info, Stop Reason: Normal\n");
}

// The init file's choice of timestamps does not reach the STM decode: the
// timestamp state keeps mode none, so the probe's timestamp packets of a
// parallel capture are skipped and no frame waits for one. The STPv2
// timestamps the output carries come from the stream itself; a frame held
// for a probe timestamp that never comes would be missing from the file.
TEST(TracePluginSTM, TimestampsSourceLeavesTheStreamUngated)
{
    stm_test::StpStream s;
    std::mt19937 rng(28);
    s.async().version(3).randomPackets(rng, 40);
    FrameBuilder fb;
    fb.data(0x20, s.bytes());
    stm_test::ParallelCapture pc(stm_test::withLead({}, fb.frames()));
    // Three counted packets covered by a timestamp, the rest by none.
    pc.trace(21).timestampSmall({1, 2, 3}).traceRest();
    const char* sources[] = {"None", "Trace Probe", "CoreSight"};
    const uint32_t ints[] = {0, 1, 2};
    for (int source = -1; source < 3; source++) {
        SCOPED_TRACE(source);
        PluginRig rig;
        rig.stmOutput(0x20);
        TraceConfigItems& items = rig.plugin->tgt_options;
        ASSERT_TRUE(items.setChoiceByInt("Trace Sink", 13));
        items.addBool("Timestamps", true, false);
        items.addNum("Timestamp Period Numerator", 480000, false);
        items.addNum("Timestamp Period Denominator", 61, false);
        items.addString("CoreSight Timestamp Clock Frequency", "100MHz", false);
        if (source >= 0) items.addChoice("Timestamps Source", 3, sources, sources[source], ints);
        ASSERT_TRUE(rig.plugin->configure());
        EXPECT_EQ(rig.stm().chunkDecoder().timestamps().mode, CoreSightTimestampState::kModeNone);
        EXPECT_EQ(rig.decode(pc.bytes(), true, true, false).stop_reason, 1u);
        auto read = stm_test::readOutputFile(rig.path, stm_test::OutputForm::Frames);
        EXPECT_TRUE(read.valid());
        EXPECT_EQ(read.streams[0x20], s.bytes());
        // The chunk-end conversion is the identity of the unset state.
        CoreSightTimestampState timestamps = rig.stm().chunkDecoder().timestamps();
        EXPECT_EQ(timestamps.convert(12345, nullptr), 12345u);
    }
}

TEST(TracePluginSTM, DuplicateIdsAnswerStopReason3WithTheText)
{
    PluginRig rig(2);
    rig.ietOutput("0x10,0x10");
    ASSERT_TRUE(rig.plugin->configure());
    FrameBuilder fb;
    fb.data(0x10, Bytes(20, 1));
    const Seen& r = rig.decode(fb.frames(), true, true, false);
    EXPECT_EQ(r.stop_reason, 3u);
    EXPECT_EQ(r.error, "Coresight ID 16 used for more than one stream");
    EXPECT_FALSE(exists(rig.path + ".ready"));
}

// Outputs switched off by a later configuration: the old writer goes, and
// the last chunk announces no file.
TEST(TracePluginSTM, OutputsSwitchedOffDropTheWriter)
{
    PluginRig rig;
    rig.stmOutput(0x20);
    ASSERT_TRUE(rig.plugin->configure());
    FrameBuilder fb;
    fb.data(0x20, Bytes(20, 1));
    rig.decode(fb.frames(), true, false, false);
    rig.plugin->tgt_options.setBool("STM Separate Plugin", false, false);
    ASSERT_TRUE(rig.plugin->configure());
    EXPECT_EQ(rig.stm().writer(), nullptr);
    EXPECT_EQ(rig.stm().id_count(), 0u);
    EXPECT_EQ(rig.decode(fb.frames(), false, true, true).stop_reason, 1u);
    EXPECT_FALSE(exists(rig.path + ".ready"));
}

TEST(TracePluginSTM, NoWriterIsReportedAtTheFirstChunk)
{
    PluginRig rig;
    rig.path = rig.env.file("missing-dir/out.stm");
    TraceConfigItems& items = rig.plugin->tgt_options;
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", rig.path.c_str(), false);
    items.addNum("STM CoreSight Id", 0x20, false);
    ASSERT_TRUE(rig.plugin->configure());
    rig.stm().set_full_output(true);
    kvt_test::MessageCapture cap;
    FrameBuilder fb;
    fb.data(0x20, Bytes(20, 1));
    // The file could not be opened: the decode stops with the reason, the
    // writer is gone, and the next trace says so at its first chunk and
    // stops with the same reason: nothing of it was written.
    const std::string why = "Unable to open " + rig.path + ": No such file or directory";
    const Seen first = rig.decode(fb.frames(), true, false, false);
    EXPECT_EQ(first.stop_reason, 3u);
    EXPECT_EQ(first.error, why);
    EXPECT_EQ(rig.stm().writer(), nullptr);
    cap.clear();
    const Seen next = rig.decode(fb.frames(), true, true, false);
    EXPECT_EQ(next.stop_reason, 3u);
    EXPECT_EQ(next.error, why);
    std::vector<std::string> texts = cap.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Unable to open file for STM output");
}

// A FIFO that no reader held open is tried again at the next trace's first
// chunk, in full output and parsed: each trace is answered with the reason
// that is true for it, and a trace whose reader is there gets what a file
// gets, with the ".ready" marker.
TEST(TracePluginSTM, AFifoWithoutAReaderIsTriedAgainAtTheNextTrace)
{
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "parsed (raw data)" : "full output");
        std::mt19937 rng(31);
        stm_test::StpStream s;
        s.async().version(3).randomPackets(rng, 60);
        FrameBuilder fb;
        fb.data(0x20, s.bytes());
        const Bytes frames = fb.frames();

        PluginRig file;
        file.stmOutput(0x20, raw);
        ASSERT_TRUE(file.plugin->configure());
        ASSERT_EQ(file.decode(frames, true, true, false).stop_reason, 1u);
        const std::string expected = kvt_test::readFile(file.path);
        ASSERT_FALSE(expected.empty());

        PluginRig rig;
        rig.stmOutput(0x20, raw);
        ASSERT_EQ(::mkfifo(rig.path.c_str(), 0600), 0);
        ASSERT_TRUE(rig.plugin->configure());
        const std::string noReader = "Unable to open " + rig.path + ": No such device or address";
        const Seen first = rig.decode(frames, true, true, false);
        EXPECT_EQ(first.stop_reason, 3u);
        EXPECT_EQ(first.error, noReader);
        EXPECT_FALSE(exists(rig.path + ".ready"));

        // (The output fits in the FIFO: it is read after the decode.)
        const int reader = ::open(rig.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        rig.client.pane.clear();
        const Seen second = rig.decode(frames, true, true, false);
        EXPECT_EQ(second.stop_reason, 1u);
        EXPECT_FALSE(second.has_error) << second.error;
        EXPECT_TRUE(rig.client.pane.empty()) << rig.client.pane.front();
        EXPECT_TRUE(exists(rig.path + ".ready"));
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        ::close(reader);
        EXPECT_TRUE(got == expected) << got.size() << " bytes, a file got " << expected.size();

        // No reader again: the reason is true again.
        const Seen third = rig.decode(frames, true, true, false);
        EXPECT_EQ(third.stop_reason, 3u);
        EXPECT_EQ(third.error, noReader);
        EXPECT_FALSE(exists(rig.path + ".ready"));
    }
}

// What a FIFO's writer remembers of a decode that its reader may not have
// read to the end (one that failed as its reader stopped, or one whose
// last chunk never came, the FIFO left open with its bytes) outlives a
// configuration that sets the same output file up again, as a trace server
// that configures between two decodes does: the new writer fails the next
// decodes at once as the old one would have (with the reader's own text
// while the pipe is full, without a new wait), and writes only once the
// pipe has stayed empty for the stall bound, counted from the first decode
// that found it empty, under the writer before the configuration. The
// writers' clock is the test's.
TEST(TracePluginSTM, AConfigurationOfTheSameFifoKeepsWhatItsWriterRemembers)
{
    kvt_test::MessageCapture messages;  // (the data holds no ASYNC, which a warning says)
    FrameBuilder smallBuilder;
    smallBuilder.data(0x20, Bytes(4000, 0x33));
    const Bytes small = smallBuilder.frames();
    std::mt19937 rng(78);
    auto framesOf = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        FrameBuilder fb;
        fb.data(0x20, b);
        return fb.frames();
    };
    PluginRig file;
    file.stmOutput(0x20);
    ASSERT_TRUE(file.plugin->configure());
    ASSERT_EQ(file.decode(small, true, true, false).stop_reason, 1u);
    const std::string expected = kvt_test::readFile(file.path);
    ASSERT_FALSE(expected.empty());

    for (const bool unfinished : {false, true}) {
        SCOPED_TRACE(unfinished ? "a decode whose last chunk never came" : "a failed decode");
        PluginRig rig;
        rig.stmOutput(0x20);  // full output: every byte as it comes
        ASSERT_EQ(::mkfifo(rig.path.c_str(), 0600), 0);
        const int fd = ::open(rig.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Takes at most n bytes of what the pipe holds; whether the read
        // after them saw the end of the input.
        std::string got;
        auto take = [&](size_t n) {
            char buf[4096];
            for (size_t done = 0; done < n;) {
                const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - done));
                if (k <= 0) return k == 0;
                got.append(buf, static_cast<size_t>(k));
                done += static_cast<size_t>(k);
            }
            return false;
        };
        uint64_t now = 5000000;
        // A configuration makes the writer anew: the test gives it its
        // clock and bounds (a second's).
        auto configure = [&] {
            ASSERT_TRUE(rig.plugin->configure());
            ASSERT_NE(rig.stm().writer(), nullptr);
            rig.stm().writer()->set_clock([&now] { return now; });
            rig.stm().writer()->set_reader_bounds(1000, 4000);
        };
        auto fails = [&](const std::string& reason) {
            const uint64_t waits = gen_write_wait_count();
            const Seen r = rig.decode(small, true, true, false);
            EXPECT_EQ(r.stop_reason, 3u);
            EXPECT_EQ(r.error, "Unable to write " + rig.path + ": " + reason);
            EXPECT_EQ(gen_write_wait_count(), waits) << "the decode waited for the reader";
            EXPECT_FALSE(exists(rig.path + ".ready"));
        };
        const std::string ended = unfinished ? "ended before its last chunk" : "failed";
        configure();
        if (unfinished) {
            EXPECT_EQ(rig.decode(framesOf(16 * 1024), true, false, false).stop_reason, 0u);
            configure();
        } else {
            rig.stm().writer()->set_reader_bounds(50, 60000);
            const std::string stopped = "the reader stopped taking data (nothing taken for 50 ms)";
            const Seen r = rig.decode(framesOf(256 * 1024), true, true, false);
            EXPECT_EQ(r.stop_reason, 3u);
            EXPECT_EQ(r.error, "Unable to write " + rig.path + ": " + stopped);
            configure();
            fails(stopped);
            EXPECT_FALSE(take(4096));
        }
        fails("the previous decode written to it " + ended +
              ", and its pipe still holds bytes that its reader has not taken");
        EXPECT_TRUE(take(1 << 20)) << "no end of input after the first decode's bytes";
        const size_t firstBytes = got.size();
        fails("the previous decode written to it " + ended +
              ", and its reader may not yet have read the end of that decode (its pipe was first found empty "
              "just now, and a reader is given 1 second to read the end after the last byte)");
        configure();
        now += 1000;
        const Seen written = rig.decode(small, true, true, false);
        EXPECT_EQ(written.stop_reason, 1u);
        EXPECT_FALSE(written.has_error) << written.error;
        EXPECT_TRUE(exists(rig.path + ".ready"));
        EXPECT_TRUE(take(1 << 20));
        ::close(fd);
        EXPECT_TRUE(got.substr(firstBytes) == expected) << "the decode did not reach the reader whole";
    }
}

// The memory of a failed decode belongs to the FIFO, not to the plug-in or
// the name that wrote it: whatever writes the FIFO next, whichever plug-in
// (another connection's, one made at a new Initialize, one that replaced a
// plug-in that went) and under whatever name (another spelling, a
// symbolic link), after any configuration between (another file, no
// output), finds it. Its decodes fail at once while the reader is in the
// failed decode's bytes and until the pipe has stayed empty for the stall
// bound, so the reader's stream is the failed decode's bytes, its end of
// input, then the next decode whole with its marker. A fresh FIFO written
// meanwhile owes the failed one nothing: its first decode is written.
TEST(TracePluginSTM, WhateverWritesAFifoNextFindsTheDecodeRememberedOfIt)
{
    kvt_test::MessageCapture messages;  // (the data holds no ASYNC, which a warning says)
    FrameBuilder smallBuilder;
    smallBuilder.data(0x20, Bytes(4000, 0x33));
    const Bytes small = smallBuilder.frames();
    std::mt19937 rng(80);
    Bytes failedData(256 * 1024);
    for (auto& x : failedData) x = static_cast<uint8_t>(rng());
    FrameBuilder failedBuilder;
    failedBuilder.data(0x20, failedData);
    const Bytes failedFrames = failedBuilder.frames();
    std::string expected;
    {
        PluginRig file;
        file.stmOutput(0x20);
        ASSERT_TRUE(file.plugin->configure());
        ASSERT_EQ(file.decode(small, true, true, false).stop_reason, 1u);
        expected = kvt_test::readFile(file.path);
        ASSERT_FALSE(expected.empty());
    }
    auto setString = [](PluginRig& r, const char* item, const std::string& value) {
        ASSERT_TRUE(r.plugin->tgt_options.removeItem(item));
        r.plugin->tgt_options.addString(item, value.c_str(), false);
    };
    auto setBool = [](PluginRig& r, const char* item, bool value) {
        ASSERT_TRUE(r.plugin->tgt_options.removeItem(item));
        r.plugin->tgt_options.addBool(item, value, false);
    };
    // How the FIFO is reached after the failed decode: the plug-in that
    // writes it next, configured for the name it is written by.
    enum class Next { SamePlugin, OtherPlugin, PluginThatReplacedIt };
    struct Case {
        const char* label;
        Next next;
        std::string (*name)(const std::string& dir, const std::string& fifo);
        bool otherFileBetween = false;  // a fresh FIFO configured and written between
        bool noOutputBetween = false;   // a configuration without output between
    };
    const auto same = [](const std::string&, const std::string& fifo) { return fifo; };
    const Case cases[] = {
        {"the same plug-in configured again", Next::SamePlugin, same},
        {"after another FIFO", Next::SamePlugin, same, true},
        {"after a configuration without output", Next::SamePlugin, same, false, true},
        {"DIR//NAME", Next::SamePlugin,
         [](const std::string& d, const std::string&) { return d + "//fifo"; }},
        {"DIR/./NAME", Next::SamePlugin,
         [](const std::string& d, const std::string&) { return d + "/./fifo"; }},
        {"a symbolic link", Next::SamePlugin,
         [](const std::string& d, const std::string&) { return d + "/link"; }},
        {"another connection's plug-in", Next::OtherPlugin, same},
        {"a plug-in made at a new Initialize, the old one gone", Next::PluginThatReplacedIt, same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FifoDecodeMemory::forgetAll();
        auto rig = std::make_unique<PluginRig>();
        rig->stmOutput(0x20);  // full output: every byte as it comes
        const std::string dir = rig->env.file("fifos");
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string fifo = dir + "/fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::symlink("fifo", (dir + "/link").c_str()), 0);
        setString(*rig, "STM Output File", fifo);
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(rig->plugin->configure());
        rig->stm().writer()->set_reader_bounds(50, 60000);
        const std::string stopped = "the reader stopped taking data (nothing taken for 50 ms)";
        ASSERT_EQ(rig->decode(failedFrames, true, true, false).error,
                  "Unable to write " + fifo + ": " + stopped);

        if (c.otherFileBetween) {
            const std::string other = dir + "/other";
            ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
            const int otherFd = ::open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(otherFd, 0);
            setString(*rig, "STM Output File", other);
            ASSERT_TRUE(rig->plugin->configure());
            const Seen r = rig->decode(small, true, true, false);
            EXPECT_EQ(r.stop_reason, 1u) << r.error;
            EXPECT_TRUE(exists(other + ".ready"));
            std::string got;
            char buf[4096];
            for (ssize_t n; (n = ::read(otherFd, buf, sizeof buf)) > 0;)
                got.append(buf, static_cast<size_t>(n));
            ::close(otherFd);
            EXPECT_TRUE(got == expected) << "the fresh FIFO did not get its first decode whole";
        }
        if (c.noOutputBetween) {
            setBool(*rig, "STM Output Enabled", false);
            ASSERT_TRUE(rig->plugin->configure());
            EXPECT_EQ(rig->stm().writer(), nullptr);
            setBool(*rig, "STM Output Enabled", true);
        }
        std::unique_ptr<PluginRig> other;
        if (c.next != Next::SamePlugin) {
            if (c.next == Next::PluginThatReplacedIt) rig->plugin.reset();
            other = std::make_unique<PluginRig>();
            other->stmOutput(0x20);
        }
        PluginRig& next = other ? *other : *rig;
        const std::string name = c.name(dir, fifo);
        setString(next, "STM Output File", name);
        ASSERT_TRUE(next.plugin->configure());
        uint64_t now = 5000000;
        next.stm().writer()->set_clock([&now] { return now; });
        next.stm().writer()->set_reader_bounds(1000, 4000);
        auto fails = [&](const std::string& reason) {
            const uint64_t waits = gen_write_wait_count();
            const Seen r = next.decode(small, true, true, false);
            EXPECT_EQ(r.stop_reason, 3u);
            EXPECT_EQ(r.error, "Unable to write " + name + ": " + reason);
            EXPECT_EQ(gen_write_wait_count(), waits) << "the decode waited for the reader";
            EXPECT_FALSE(exists(name + ".ready"));
        };
        fails(stopped);
        std::string got;
        char buf[4096];
        auto take = [&](size_t n) {
            for (size_t done = 0; done < n;) {
                const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - done));
                if (k <= 0) return k == 0;
                got.append(buf, static_cast<size_t>(k));
                done += static_cast<size_t>(k);
            }
            return false;
        };
        EXPECT_FALSE(take(4096));
        fails(
            "the previous decode written to it failed, and its pipe still holds bytes that its reader has "
            "not "
            "taken");
        EXPECT_TRUE(take(1 << 20)) << "no end of input after the failed decode's bytes";
        const size_t failedBytes = got.size();
        fails(
            "the previous decode written to it failed, and its reader may not yet have read the end of that "
            "decode (its pipe was first found empty just now, and a reader is given 1 second to read the end "
            "after the last byte)");
        now += 1000;
        const Seen written = next.decode(small, true, true, false);
        EXPECT_EQ(written.stop_reason, 1u);
        EXPECT_FALSE(written.has_error) << written.error;
        EXPECT_TRUE(exists(name + ".ready"));
        EXPECT_TRUE(take(1 << 20));
        ::close(fd);
        EXPECT_TRUE(got.substr(failedBytes) == expected) << "the decode did not reach the reader whole";
    }
}

// Two connections' plug-ins configured with one output file: while A's
// decode has it open, B's decodes are refused at once, without touching
// the file; A's decode ends whole, alone in the file, with its marker; and
// B's next decode writes the file. For a FIFO and a regular file alike.
TEST(TracePluginSTM, AFileIsWrittenByOneConnectionsDecodeAtATime)
{
    kvt_test::MessageCapture messages;  // (the data holds no ASYNC, which a warning says)
    std::mt19937 rng(83);
    auto framesOf = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        FrameBuilder fb;
        fb.data(0x20, b);
        return fb.frames();
    };
    const Bytes first = framesOf(6000);
    const Bytes second = framesOf(6000);
    const Bytes other = framesOf(6000);
    std::string expected;
    {
        PluginRig whole;
        whole.stmOutput(0x20);
        ASSERT_TRUE(whole.plugin->configure());
        ASSERT_EQ(whole.decode(first, true, false, false).stop_reason, 0u);
        ASSERT_EQ(whole.decode(second, false, true, false).stop_reason, 1u);
        expected = kvt_test::readFile(whole.path);
    }
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a regular file");
        PluginRig a;
        a.stmOutput(0x20);
        PluginRig b;
        b.stmOutput(0x20);
        const std::string path = a.env.file("shared.out");
        int fd = -1;
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
        }
        std::string got;
        auto take = [&] {
            if (!fifo) return kvt_test::readFile(path);
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
            return std::exchange(got, std::string());
        };
        for (PluginRig* r : {&a, &b}) {
            ASSERT_TRUE(r->plugin->tgt_options.removeItem("STM Output File"));
            r->plugin->tgt_options.addString("STM Output File", path.c_str(), false);
            ASSERT_TRUE(r->plugin->configure());
        }
        ASSERT_EQ(a.decode(first, true, false, false).stop_reason, 0u);
        const Seen refused = b.decode(other, true, true, false);
        EXPECT_EQ(refused.stop_reason, 3u);
        EXPECT_EQ(refused.error, "Unable to open " + path +
                                     ": another decode of this process has it open and has not ended");
        EXPECT_FALSE(exists(path + ".ready"));
        // A decode of B refused at its first chunk says so at its later
        // chunks, though A's decode ends meanwhile.
        EXPECT_EQ(b.decode(other, true, false, false).stop_reason, 3u);
        const Seen ended = a.decode(second, false, true, false);
        EXPECT_EQ(ended.stop_reason, 1u) << ended.error;
        EXPECT_TRUE(exists(path + ".ready"));
        EXPECT_TRUE(take() == expected) << "the file is not A's decode alone";
        const Seen later = b.decode(other, false, true, false);
        EXPECT_EQ(later.stop_reason, 3u);
        EXPECT_EQ(later.error, "Unable to open " + path +
                                   ": this decode was refused at an earlier chunk, since another decode of "
                                   "this process had it open then");
        EXPECT_TRUE(exists(path + ".ready")) << "the refused decode touched A's marker";
        const Seen next = b.decode(other, true, true, false);
        EXPECT_EQ(next.stop_reason, 1u) << next.error;
        EXPECT_TRUE(exists(path + ".ready"));
        EXPECT_FALSE(take().empty());
        if (fd >= 0) ::close(fd);
    }
}

// Connections whose whole decodes went into FIFOs of their own, each
// taken whole by its reader, leave the process holding nothing of those
// FIFOs while the connections live on (the descriptors that lead to them
// are the readers' alone): a connection's hold on its FIFO lasts as long
// as its decode, not as long as the connection.
TEST(TracePluginSTM, ConnectionsWhoseWholeDecodesWentIntoFifosHoldNothingOfThem)
{
    kvt_test::MessageCapture messages;  // (the data holds no ASYNC, which a warning says)
    FrameBuilder fb;
    fb.data(0x20, Bytes(6000, 0x5A));
    const Bytes frames = fb.frames();
    constexpr size_t kConnections = 20;
    std::vector<std::unique_ptr<PluginRig>> rigs;
    std::vector<int> readers;
    std::set<std::string> fifos;
    for (size_t i = 0; i < kConnections; i++) {
        auto rig = std::make_unique<PluginRig>();
        rig->stmOutput(0x20);
        ASSERT_EQ(::mkfifo(rig->path.c_str(), 0600), 0);
        readers.push_back(::open(rig->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(readers.back(), 0);
        ASSERT_TRUE(rig->plugin->configure());
        fifos.insert(rig->path);
        rigs.push_back(std::move(rig));
    }
    // The descriptors of the process that lead to one of the FIFOs.
    auto leadingToTheFifos = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fifos.count(std::filesystem::read_symlink(e.path(), ec).string()) > 0) n++;
        }
        return n;
    };
    ASSERT_EQ(leadingToTheFifos(), kConnections);
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < kConnections; i++) {
            const Seen& seen = rigs[i]->decode(frames, true, true, false);
            ASSERT_EQ(seen.stop_reason, 1u) << seen.error;
            char buf[1 << 16];
            size_t got = 0;
            for (ssize_t n; (n = ::read(readers[i], buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
            EXPECT_GT(got, 0u);
        }
        EXPECT_EQ(leadingToTheFifos(), kConnections) << "the connections hold their FIFOs still";
    }
    for (const int fd : readers) ::close(fd);
}

// An old ".ready" that cannot be removed (a folder with a file in it
// stands under its name) fails the decode that would write the file beside
// it, at a first chunk or at a chunk that goes on after a whole decode's
// last chunk: every Decode of it is answered with stop reason 3 and the
// text that says why, and the file keeps what it held. Once the marker is
// gone, the next decode is written, with its marker.
TEST(TracePluginSTM, AnOldMarkerThatCannotBeRemovedFailsEveryDecodeOfItsDecode)
{
    std::mt19937 rng(79);
    stm_test::StpStream s;
    s.async().version(3).randomPackets(rng, 60);
    FrameBuilder fb;
    fb.data(0x20, s.bytes());
    const Bytes frames = fb.frames();
    for (const bool afterLastChunk : {false, true}) {
        SCOPED_TRACE(afterLastChunk ? "chunks after a whole decode's last chunk" : "a decode's first chunk");
        kvt_test::MessageCapture messages;
        PluginRig rig;
        rig.stmOutput(0x20);  // full output: every byte as it comes
        ASSERT_TRUE(rig.plugin->configure());
        const std::string marker = rig.path + ".ready";
        if (afterLastChunk) {
            ASSERT_EQ(rig.decode(frames, true, true, false).stop_reason, 1u);
            ASSERT_EQ(::unlink(marker.c_str()), 0);
        } else {
            kvt_test::writeFile(rig.path, "an earlier decode");
        }
        const std::string old = kvt_test::readFile(rig.path);
        ASSERT_EQ(::mkdir(marker.c_str(), 0755), 0);
        kvt_test::writeFile(marker + "/a-file", "");
        const std::string text = "Unable to remove " + marker + ": Is a directory; " + rig.path +
                                 " is not written while its old marker stands";
        for (const bool last : {false, true}) {
            SCOPED_TRACE(last ? "its last chunk" : "its chunk before the last");
            const Seen r = rig.decode(frames, !afterLastChunk && !last, last, afterLastChunk || last);
            EXPECT_EQ(r.stop_reason, 3u);
            EXPECT_EQ(r.error, text);
        }
        EXPECT_TRUE(kvt_test::readFile(rig.path) == old) << "the file was written beside its old marker";
        std::filesystem::remove_all(marker);
        const Seen next = rig.decode(frames, true, true, false);
        EXPECT_EQ(next.stop_reason, 1u);
        EXPECT_FALSE(next.has_error) << next.error;
        EXPECT_TRUE(exists(marker));
    }
}

// The end position of an on-chip decode: the frames that begin fewer than
// distance bytes before the end of the chunk are not unpacked.
JsValue* endPosition(uint32_t distance)
{
    JsValue* o = JsValue_NewObject();
    EXPECT_TRUE(JsValue_ObjAddUint32(o, "frame_offset", 0));
    EXPECT_TRUE(JsValue_ObjAddUint32(o, "frame_start_buffer_offset", distance));
    return o;
}

// Recoverable problems of the trace land in the plug-in's problem table,
// counted per decode beside the messages that report them; a clean decode
// after one with problems counts none.
TEST(TracePluginSTM, RecoverableTraceProblemsAreCountedPerDecodeInThePluginsTable)
{
    FrameBuilder fb;
    fb.data(0x20, Bytes(40 * 15 - 1, 0x33));  // with the ID: 40 frames
    const Bytes frames = fb.frames();
    stm_test::SeparateStreamsBuffer good(1);
    good.data(0, Bytes(100, 0x44));
    const Bytes refused{0x10, 0, 0, 0, 1, 2};  // an event block of 16 bytes in 6
    stm_test::SeparateStreamsBuffer big(1);
    big.data(0, Bytes(0x240001, 0x5A));  // more than the stream holds
    const struct {
        const char* name;
        bool separate;
        Bytes capture;
        uint32_t end_distance;  // 0: no end position
        Bytes clean;
        const char* problems;
    } cases[] = {
        {"frames past the end position", false, frames, 5 * 16, frames, "skipped frames=5"},
        {"a refused trace data buffer", true, refused, 0, good.bytes(), "dropped trace buffers=1"},
        {"a trace data buffer too big for its stream", true, big.bytes(), 0, good.bytes(),
         "dropped trace buffers=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginRig rig;
        rig.stmOutput(0x20);
        if (c.separate) {
            ASSERT_TRUE(rig.plugin->tgt_options.setChoiceByInt("Trace Sink", 13));
            rig.plugin->tgt_options.addBool("ETM Separate Streams", true, false);
        }
        ASSERT_TRUE(rig.plugin->configure());
        ASSERT_EQ(rig.stm().chunkDecoder().separate_streams(), c.separate);
        rig.decode(c.capture, true, false, false, c.end_distance ? endPosition(c.end_distance) : nullptr);
        const TraceProblemCounts& problems = rig.plugin->problems();
        EXPECT_EQ(problems.describe(), c.problems);
        rig.decode(c.clean, false, true, true);
        EXPECT_FALSE(problems.any()) << problems.describe();
    }
}

// A message finds no room while fewer than 128 packet slots are free:
// each one that does not fit is counted as dropped.
TEST(TracePluginSTM, MessagesWithoutRoomAreCountedAsDropped)
{
    // Every frame past the end position: from the 33rd on, a message each.
    FrameBuilder fb;
    fb.data(0x20, Bytes(40 * 15 - 1, 0x33));
    const Bytes frames = fb.frames();
    const struct {
        uint32_t buffer_size;
        const char* problems;
    } cases[] = {
        {0x10000, "skipped frames=40"},
        {0x1000, "skipped frames=40, dropped messages=7"},  // 128 slots: room for the first only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer_size);
        PluginRig rig;
        rig.plugin->plugin_info.output_buffer_size = c.buffer_size;
        rig.stmOutput(0x20);
        ASSERT_TRUE(rig.plugin->configure());
        rig.decode(frames, true, true, false, endPosition(static_cast<uint32_t>(frames.size())));
        EXPECT_EQ(rig.plugin->problems().describe(), c.problems);
    }
}

}  // namespace
