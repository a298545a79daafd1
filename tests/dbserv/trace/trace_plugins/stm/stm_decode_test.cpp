// The STM decode of whole captures: captures from the test tree's builder
// for every trace sink, decoded in-process into STM and IET output files and
// read back by the independent frame reader; whole and chunked decodes, the
// start-cookie rule, the set-up errors and the mended faults of the decode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/frame_reader.h"
#include "capture/stp_encoder.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "stm_test_files.h"
#include "stm_test_reformatter.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using stm_decode_test::RecordingReformatter;
using stm_test::FrameBuilder;
using stm_test::StpStream;
using Bytes = std::vector<uint8_t>;

using stm_test_files::exists;
using stm_test_files::readFile;

// ---- the trace sink value ---------------------------------------------------------

TEST(TraceSink, DecodeTable)
{
    struct Case {
        uint32_t value;
        int32_t kind;
        uint32_t base;
        int16_t id;
    };
    const Case cases[] = {
        {12, 0, 1, -1},      {13, 0, 0xFFFFFFFF, -1}, {0x1234E, 0, 0x12000, -1},     {15, 1, 0xFFFFFFFF, -1},
        {0x53, 3, 0, 5},     {0x01, 1, 0, 0},         {0x5005, 5, 0x5000, 0},        {0xFF7, 6, 0, 0xFF},
        {0x12B, 6, 0, 0x12}, {0x106, 6, 0, 0x10},     {0xABCDE0, 0, 0xABC000, 0xDE},
    };
    for (const Case& c : cases) {
        TraceSinkInfo s = decode_trace_sink(c.value);
        EXPECT_EQ(s.kind, c.kind) << c.value;
        EXPECT_EQ(s.base_address, c.base) << c.value;
        EXPECT_EQ(s.id, c.id) << c.value;
    }
}

// ---- one plug-in's decode over a capture --------------------------------------------

enum class Sink { OnChip, Parallel, Hsst, SeparateStreams };
enum class Output { StmFull, StmRaw, IetFrames, IetRaw };

const char* sinkName(Sink s)
{
    switch (s) {
        case Sink::OnChip:
            return "on-chip";
        case Sink::Parallel:
            return "parallel";
        case Sink::Hsst:
            return "HSST";
        case Sink::SeparateStreams:
            return "separate streams";
    }
    return "";
}

const char* outputName(Output o)
{
    switch (o) {
        case Output::StmFull:
            return "STM full";
        case Output::StmRaw:
            return "STM raw data";
        case Output::IetFrames:
            return "IET frames";
        case Output::IetRaw:
            return "IET raw data";
    }
    return "";
}

// The configuration items of a sink, the way the trace server sends them.
void addSinkItems(TraceConfigItems& items, Sink sink)
{
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, sink == Sink::OnChip ? "ETB" : "Trace Port", ints);
    items.addBool("HSST", sink == Sink::Hsst, false);
    items.addBool("ETM Separate Streams", sink == Sink::SeparateStreams, false);
    items.addBool("Plugin Reformat Packet Verify", false, false);
}

struct StmRun {
    kvt_test::TempDirEnv env;
    std::string path;
    RecordingReformatter r;
    TracePluginSTMSupport sup;
    STMChunkDecoder dec{&sup, &r, nullptr};
    TraceConfigItems items;
    uint32_t stop = 0;
    std::string error;

    // The stop reason of a decode's result (its message kept in error).
    uint32_t take(const TraceStatus& status)
    {
        error = status.message();
        return status ? DECODE_STOP_CONTINUE : DECODE_STOP_WITH_MESSAGE;
    }

    StmRun(Sink sink, Output out, const Bytes& ids)
    {
        path = env.file(out == Output::StmFull || out == Output::StmRaw ? "stm.bin" : "iet.bin");
        addSinkItems(items, sink);
        items.addBool("STM Raw Data Packet", out == Output::StmRaw || out == Output::IetRaw, false);
        dec.configure_sink(&items);
        setOutputs(ids, out == Output::StmFull);
    }

    // What the output set-up of the configuration leaves: a writer, the ID
    // list and the full-output choice.
    void setOutputs(const Bytes& ids, bool full)
    {
        dec.drop_outputs();
        sup.set_full_output(full);
        sup.set_writer(std::make_unique<CoreSightFileWriter>(path.c_str()));
        sup.set_ids(ids.data(), static_cast<uint32_t>(ids.size()));
    }

    uint32_t decode(const Bytes& data, bool first, bool last, bool start_cookie = true)
    {
        // The driver restores the decoder's state from the start cookie; a
        // decode without one restarts the extractor.
        dec.restore_state(start_cookie);
        STMChunk c;
        c.data = data.data();
        c.length = static_cast<uint32_t>(data.size());
        c.first_chunk = first;
        c.last_chunk = last;
        stop = take(dec.decode(c));
        return stop;
    }

    void decodeChunks(const std::vector<stm_test::CaptureChunk>& chunks, bool start_cookies = true)
    {
        for (const auto& c : chunks) EXPECT_EQ(decode(c.data, c.first, c.last, c.first || start_cookies), 0u);
    }

    stm_test::FrameReadResult read(bool raw)
    {
        return stm_test::readOutputFile(
            path, raw ? stm_test::OutputForm::RawData : stm_test::OutputForm::Frames, sup.ids()[0]);
    }
};

// The streams of a test capture: STPv2 streams of the configured IDs, laid
// out in frames in random interleaving.
struct TestStreams {
    Bytes ids;
    std::map<uint8_t, StpStream> stp;
    std::map<uint8_t, Bytes> bytes;
    FrameBuilder frames;
};

TestStreams makeStreams(std::mt19937& rng, const Bytes& ids, size_t packets)
{
    TestStreams t;
    t.ids = ids;
    for (uint8_t id : ids) {
        StpStream s;
        s.async().version(3).randomPackets(rng, packets);
        t.stp[id] = s;
        t.bytes[id] = s.bytes();
    }
    std::map<uint8_t, size_t> at;
    for (;;) {
        std::vector<uint8_t> open;
        for (uint8_t id : ids) {
            if (at[id] < t.bytes[id].size()) open.push_back(id);
        }
        if (open.empty()) break;
        uint8_t id = open[rng() % open.size()];
        size_t n = std::min<size_t>(1 + rng() % 40, t.bytes[id].size() - at[id]);
        t.frames.data(id, Bytes(t.bytes[id].begin() + at[id], t.bytes[id].begin() + at[id] + n));
        at[id] += n;
    }
    return t;
}

// The capture of the streams for a sink, and split points that the sink's
// capture format allows (parallel captures are cut between packets).
Bytes captureFor(Sink sink, const TestStreams& t)
{
    stm_test::TraceBytes trace = stm_test::withLead({}, t.frames.frames());
    switch (sink) {
        case Sink::OnChip:
            return stm_test::onChipCapture(trace);
        case Sink::Parallel:
            return stm_test::ParallelCapture(trace).traceRest().bytes();
        case Sink::Hsst:
            return stm_test::HsstCapture(trace).traceRest().bytes();
        case Sink::SeparateStreams:
            break;
    }
    return {};
}

// Separate streams: the streams cut into `pieces` trace data buffers.
std::vector<stm_test::CaptureChunk> separateBuffers(const TestStreams& t, size_t pieces)
{
    std::vector<stm_test::CaptureChunk> out;
    for (size_t p = 0; p < pieces; p++) {
        stm_test::SeparateStreamsBuffer b(t.ids.size());
        for (size_t k = 0; k < t.ids.size(); k++) {
            const Bytes& all = t.bytes.at(t.ids[k]);
            size_t from = all.size() * p / pieces, to = all.size() * (p + 1) / pieces;
            b.data(k, Bytes(all.begin() + from, all.begin() + to));
        }
        stm_test::CaptureChunk c;
        c.data = b.bytes();
        c.first = p == 0;
        c.last = p + 1 == pieces;
        out.push_back(c);
    }
    return out;
}

std::vector<stm_test::CaptureChunk> chunksFor(Sink sink, const TestStreams& t, const Bytes& capture,
                                              std::mt19937& rng, size_t pieces)
{
    if (sink == Sink::SeparateStreams) return separateBuffers(t, pieces);
    std::vector<size_t> splits;
    size_t unit = sink == Sink::Parallel ? 8 : 1;
    for (size_t p = 1; p < pieces; p++) {
        size_t at = capture.size() * p / pieces + rng() % 13;
        at -= at % unit;
        if (at > capture.size()) at = capture.size();
        if (!splits.empty() && at < splits.back()) at = splits.back();
        splits.push_back(at);
    }
    return stm_test::chunkAt(capture, splits);
}

struct MatrixCase {
    Sink sink;
    Output output;
};

class DecodeMatrix : public ::testing::TestWithParam<MatrixCase> {};

// Every sink with every output: the decode of the whole capture and of the
// capture in chunks (with a start cookie on each continuation) give the
// streams the capture carried, in valid frames, with the ready marker.
TEST_P(DecodeMatrix, CapturesDecodeIntoTheirOutputFiles)
{
    const MatrixCase mc = GetParam();
    bool raw = mc.output == Output::StmRaw || mc.output == Output::IetRaw;
    bool iet = mc.output == Output::IetFrames || mc.output == Output::IetRaw;
    std::mt19937 rng(
        static_cast<uint32_t>(101 + 7 * static_cast<int>(mc.sink) + static_cast<int>(mc.output)));
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        Bytes ids = iet ? Bytes{0x10, 0x11} : Bytes{0x20};
        TestStreams t = makeStreams(rng, ids, 20 + rng() % 200);
        if (raw && iet) {
            // Raw data of several IDs shares one file: the second ID sends
            // packets without data payloads.
            StpStream s;
            s.async().m8(3).c8(9).flag().trig(2).null();
            t.stp[0x11] = s;
            t.bytes[0x11] = s.bytes();
            FrameBuilder fb;
            fb.data(0x10, t.bytes[0x10]).data(0x11, t.bytes[0x11]);
            t.frames = fb;
        }
        Bytes capture = captureFor(mc.sink, t);
        for (size_t pieces : {size_t{1}, size_t{2}, size_t{5}}) {
            SCOPED_TRACE(pieces);
            StmRun run(mc.sink, mc.output, ids);
            run.decodeChunks(chunksFor(mc.sink, t, capture, rng, pieces));
            EXPECT_TRUE(exists(run.path + ".ready"));
            EXPECT_TRUE(run.r.messages.empty()) << run.r.messages.front();
            auto read = run.read(raw);
            if (raw) {
                Bytes expected = stm_test::stpRawDataBytes(t.stp[ids[0]].dataNibbles());
                EXPECT_EQ(readFile(run.path), expected);
                continue;
            }
            EXPECT_TRUE(read.valid()) << read.problems.front();
            EXPECT_EQ(read.unownedBytes, 0u);
            for (uint8_t id : ids) EXPECT_EQ(read.streams[id], t.bytes[id]) << int(id);
            EXPECT_EQ(read.streams.size(), ids.size());
        }
    }
}

std::vector<MatrixCase> allCases()
{
    std::vector<MatrixCase> out;
    for (Sink s : {Sink::OnChip, Sink::Parallel, Sink::Hsst, Sink::SeparateStreams}) {
        for (Output o : {Output::StmFull, Output::StmRaw, Output::IetFrames, Output::IetRaw})
            out.push_back({s, o});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(SinksAndOutputs, DecodeMatrix, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                             std::string n =
                                 std::string(sinkName(info.param.sink)) + "_" + outputName(info.param.output);
                             for (char& c : n) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

// ---- golden files, checked by hand ---------------------------------------------------

// On-chip buffer, one STM stream, full output, one chunk: ID 0x20 (0x41)
// and the bytes 01 02 03, then the chunk-end flush: an ID-0 change (0x01)
// at position 4 and zeros; every auxiliary bit clear.
TEST(StmGolden, FullOutputOneChunk)
{
    StmRun run(Sink::OnChip, Output::StmFull, {0x20});
    FrameBuilder fb;
    fb.data(0x20, {1, 2, 3});
    EXPECT_EQ(run.decode(fb.frames(), true, true), 0u);
    const Bytes expected{0x41, 0x01, 0x02, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
    EXPECT_EQ(readFile(run.path), expected);
    EXPECT_TRUE(exists(run.path + ".ready"));
}

// The same stream split over two decodes at a frame boundary. The first
// chunk fills one frame exactly (ID 0x20 and bytes 1-14), so its flush adds
// nothing. The second chunk goes on with the ID in force: 0x21 lands at
// position 0 as 0x20 with its bit 0 in aux bit 0, 0x23 at position 1, and
// the flush pads with an ID-0 change at position 2 and zeros.
TEST(StmGolden, FullOutputTwoChunksPadEachChunk)
{
    StmRun run(Sink::OnChip, Output::StmFull, {0x20});
    FrameBuilder fb;
    fb.data(0x20, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}).data(0x20, Bytes{0x21, 0x23});
    Bytes frames = fb.frames();
    ASSERT_EQ(frames.size(), 32u);
    EXPECT_EQ(run.decode(Bytes(frames.begin(), frames.begin() + 16), true, false), 0u);
    EXPECT_FALSE(exists(run.path + ".ready"));
    EXPECT_EQ(run.decode(Bytes(frames.begin() + 16, frames.end()), false, true), 0u);
    const Bytes expected{0x41, 1,    2,    3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x00,
                         0x20, 0x23, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0x01};
    EXPECT_EQ(readFile(run.path), expected);
    EXPECT_TRUE(exists(run.path + ".ready"));
}

// Raw-data mode: the data payloads only, high nibble first.
TEST(StmGolden, RawDataPayloads)
{
    StmRun run(Sink::OnChip, Output::StmRaw, {0x20});
    StpStream s;
    s.async().version(3).m8(1).c8(2).d16(0x1234).d4(5).flag().d4(6).d8(0x78);
    FrameBuilder fb;
    fb.data(0x20, s.bytes());
    EXPECT_EQ(run.decode(fb.frames(), true, true), 0u);
    EXPECT_EQ(readFile(run.path), (Bytes{0x12, 0x34, 0x56, 0x78}));
}

// ---- the start-cookie rule ------------------------------------------------------------

// One ID whose only ID change is in the first chunk, decoded in two chunks:
// with a start cookie the second decode goes on with the ID in force; without
// one the extractor restarts its frame unpacking, so the second chunk's
// bytes have no ID until the next change and are dropped.
TEST(StmStartCookie, ContinuationDecodesKeepTheIdOnlyWithACookie)
{
    Bytes stream(100);
    for (size_t i = 0; i < stream.size(); i++) stream[i] = static_cast<uint8_t>(i * 3 + 1);
    FrameBuilder fb;
    fb.data(0x20, stream);
    Bytes frames = fb.frames();
    auto chunks = stm_test::chunkAt(frames, {48});

    for (bool cookie : {true, false}) {
        SCOPED_TRACE(cookie);
        StmRun run(Sink::OnChip, Output::StmFull, {0x20});
        run.decodeChunks(chunks, cookie);
        auto read = run.read(false);
        EXPECT_TRUE(read.valid());
        if (cookie) {
            EXPECT_EQ(read.streams[0x20], stream);
        } else {
            // The first three frames' 3 * 15 - 1 bytes (the first slot holds
            // the ID change).
            EXPECT_EQ(read.streams[0x20], Bytes(stream.begin(), stream.begin() + 44));
        }
    }
}

// A second ID change in the second chunk restores the stream without a
// cookie from that change on.
TEST(StmStartCookie, WithoutACookieTheNextIdChangeResumes)
{
    FrameBuilder fb;
    Bytes a(40, 0x11), b(20, 0x22), c(10, 0x33);
    fb.data(0x20, a).data(0x21, b).data(0x20, c);
    Bytes frames = fb.frames();
    StmRun run(Sink::OnChip, Output::IetFrames, {0x20, 0x21});
    run.sup.set_full_output(true);  // every byte as it comes: no ASYNC needed
    run.decodeChunks(stm_test::chunkAt(frames, {32}), false);
    auto read = run.read(false);
    // Chunk 1 (two frames) held the ID change and 29 bytes of a. The second
    // chunk's 11 other bytes of a, up to the change to 0x21 (a delayed one:
    // a's last byte follows it), have no ID; b and c arrive after their
    // changes.
    EXPECT_EQ(read.streams[0x20].size(), 29u + c.size());
    EXPECT_EQ(read.streams[0x21], b);
}

// ---- errors and mended faults -----------------------------------------------------------

TEST(StmDecodeErrors, ExtractorSetUpFailureStopsWithTheTextAndFinishesNothing)
{
    struct Case {
        Bytes ids;
        const char* text;
    };
    const Case cases[] = {
        {{0x10, 0x10}, "Coresight ID 16 used for more than one stream"},
        {{0x10, 125}, "Coresight ID 125 exceeds maximum valid"},
    };
    for (const Case& c : cases) {
        StmRun run(Sink::OnChip, Output::IetFrames, c.ids);
        run.sup.set_full_output(true);
        FrameBuilder fb;
        fb.data(0x10, Bytes(30, 7));
        EXPECT_EQ(run.decode(fb.frames(), true, true), 3u);
        EXPECT_EQ(run.error, c.text);
        EXPECT_FALSE(exists(run.path));
        EXPECT_FALSE(exists(run.path + ".ready"));
    }
}

TEST(StmDecodeErrors, NoWriterIsReportedAtTheFirstChunk)
{
    for (bool full : {true, false}) {
        StmRun run(Sink::OnChip, Output::IetFrames, {0x10});
        run.sup.set_full_output(full);
        run.sup.set_writer(nullptr);
        kvt_test::MessageCapture cap;
        FrameBuilder fb;
        fb.data(0x10, Bytes(30, 7));
        // Nothing is written: each decode stops and says so.
        EXPECT_EQ(run.decode(fb.frames(), true, false), 3u);
        EXPECT_EQ(run.error, "No output file is open");
        EXPECT_EQ(run.decode(fb.frames(), false, true), 3u);
        ASSERT_EQ(cap.texts().size(), 1u);
        EXPECT_EQ(cap.texts()[0],
                  full ? "Unable to open file for STM output" : "Unable to open file for IET output");
        EXPECT_FALSE(exists(run.path));
    }
}

// A reconfiguration that switches the outputs off drops the writer: the
// last chunk announces no file.
TEST(StmDecodeErrors, OutputsSwitchedOffLeaveNoWriterAndNoReadyMarker)
{
    StmRun run(Sink::OnChip, Output::StmFull, {0x20});
    FrameBuilder fb;
    fb.data(0x20, Bytes(30, 7));
    Bytes frames = fb.frames();
    EXPECT_EQ(run.decode(frames, true, false), 0u);
    run.dec.drop_outputs();  // configured again without "STM Separate Plugin"
    EXPECT_EQ(run.sup.id_count(), 0u);
    EXPECT_EQ(run.decode(frames, false, true), 0u);
    EXPECT_FALSE(exists(run.path + ".ready"));
}

// A chunk full of injected events is still consumed whole: the loop never
// stops for want of packet slots, and the last chunk finishes the file.
TEST(StmDecodeErrors, AnEventFloodDoesNotCutTheChunkShort)
{
    std::mt19937 rng(7);
    TestStreams t = makeStreams(rng, {0x20}, 100);
    stm_test::ParallelCapture pc(stm_test::withLead({}, t.frames.frames()));
    while (pc.traceOffset() < t.frames.frames().size()) {
        for (int i = 0; i < 500; i++) pc.event(stm_test::ProbeEvent::registerInfo(3, 0x1000u + i));
        pc.trace(std::min<size_t>(64, t.frames.frames().size() - pc.traceOffset()));
    }
    StmRun run(Sink::Parallel, Output::StmFull, {0x20});
    EXPECT_EQ(run.decode(pc.bytes(), true, true), 0u);
    EXPECT_TRUE(exists(run.path + ".ready"));
    EXPECT_EQ(run.read(false).streams[0x20], t.bytes[0x20]);
    EXPECT_GE(run.r.events().size(), 500u);
}

// A frame that names ID 0x20 at position 0 and ID 0x30 at position 14 (the
// last before the auxiliary byte), the frame after it 15 bytes of 0x30:
// 0x30's output holds those bytes, and the bytes after them, whether or not
// the change's auxiliary bit asks for it to wait a byte (no byte follows it
// in its frame). Every sink, the stream alone (its frames copied whole) and
// beside 0x20's, decoded whole and cut inside the two frames.
TEST(StmFrameLayout, AnIdChangeAtTheLastPositionTakesEffectWithTheNextFrame)
{
    Bytes lead(14 + 15 * 19);
    for (size_t i = 0; i < lead.size(); i++) lead[i] = static_cast<uint8_t>(i * 5 + 2);
    Bytes ofA(13);
    for (size_t i = 0; i < ofA.size(); i++) ofA[i] = static_cast<uint8_t>(0xA1 + i);
    Bytes after(15 * 21);  // frame B and 20 more
    for (size_t i = 0; i < after.size(); i++) after[i] = static_cast<uint8_t>(i * 11 + 0x80);
    const size_t aAt = 20 * 16;
    auto frames = [&](bool auxBit) {
        FrameBuilder fb;
        fb.data(0x20, lead);
        Bytes out = fb.frames();
        std::vector<stm_test::FrameSlot> a{stm_test::FrameSlot::id(0x20)};
        for (uint8_t b : ofA) a.push_back(stm_test::FrameSlot::data(b));
        a.push_back(stm_test::FrameSlot::id(0x30, auxBit));
        const auto fa = stm_test::frameFromSlots(a);
        out.insert(out.end(), fa.begin(), fa.end());
        for (size_t f = 0; f < after.size() / 15; f++) {
            std::vector<stm_test::FrameSlot> s;
            for (size_t i = 0; i < 15; i++) s.push_back(stm_test::FrameSlot::data(after[15 * f + i]));
            const auto fs = stm_test::frameFromSlots(s);
            out.insert(out.end(), fs.begin(), fs.end());
        }
        return out;
    };
    Bytes of20 = lead;
    of20.insert(of20.end(), ofA.begin(), ofA.end());
    const struct {
        Output output;
        Bytes ids;
    } outputs[] = {{Output::StmFull, {0x30}}, {Output::IetFrames, {0x20, 0x30}}};
    for (Sink sink : {Sink::OnChip, Sink::Parallel, Sink::Hsst}) {
        for (const auto& o : outputs) {
            Bytes files[2];
            for (bool auxBit : {false, true}) {
                const stm_test::TraceBytes trace = stm_test::withLead({}, frames(auxBit));
                const Bytes capture = sink == Sink::OnChip ? stm_test::onChipCapture(trace)
                                      : sink == Sink::Parallel
                                          ? stm_test::ParallelCapture(trace).traceRest().bytes()
                                          : stm_test::HsstCapture(trace).traceRest().bytes();
                // The cuts at trace offsets in and after A: parallel
                // captures between packets (7 trace bytes each), HSST
                // captures near the offset (31 trace bytes a chunk).
                auto at = [&](std::vector<size_t> trace) {
                    std::vector<size_t> out;
                    for (size_t t : trace) {
                        const size_t c = sink == Sink::Parallel ? t / 7 * 8
                                         : sink == Sink::Hsst   ? t / 31 * 32 + t % 31
                                                                : t;
                        if (out.empty() || c > out.back()) out.push_back(c);
                    }
                    return out;
                };
                const std::vector<std::vector<size_t>> cuts = {
                    {},
                    at({aAt + 14}),
                    at({aAt + 15, aAt + 16}),
                    at({aAt + 1, aAt + 5, aAt + 9, aAt + 13, aAt + 17, aAt + 21, aAt + 25}),
                };
                for (size_t c = 0; c < cuts.size(); c++) {
                    SCOPED_TRACE(std::string(sinkName(sink)) + ", " + outputName(o.output) +
                                 (auxBit ? ", aux bit set" : ", aux bit clear") + ", cut " +
                                 std::to_string(c));
                    StmRun run(sink, o.output, o.ids);
                    run.sup.set_full_output(true);  // every byte as it comes: no ASYNC needed
                    run.decodeChunks(stm_test::chunkAt(capture, cuts[c]));
                    auto read = run.read(false);
                    EXPECT_TRUE(read.valid()) << read.problems.front();
                    EXPECT_EQ(read.streams[0x30], after);
                    if (o.ids.size() > 1) {
                        EXPECT_EQ(read.streams[0x20], of20);
                    }
                    if (c == 0) files[auxBit ? 1 : 0] = readFile(run.path);
                }
            }
            EXPECT_EQ(files[1], files[0]);
        }
    }
}

// ---- over the plug-in core ---------------------------------------------------------------

// A plug-in core under the decode: raw-bytes lines, the stop-reason line and
// the chunk-end packet reach its output buffer.
class CorePlugin : public TracePlugin {
public:
    CorePlugin() : TracePlugin(nullptr, nullptr)
    {
        plugin_info.output_buffer_size = 4096 * sizeof(TS_Packet);
        (void)createPacketRing(false);
    }
    const char* getArchName() override { return "Test"; }
    const char* getInfoString() override { return "test"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, DecodeResponse*) override {}

    // Texts (type 4 with its continuations) and "R@<tag>" for type 9.
    std::vector<std::string> summary() const
    {
        std::vector<std::string> out;
        const TS_Packet_Buf* buf = outputRings().current();
        for (const TS_Packet* p = buf->begin; p != buf->cursor; ++p) {
            const char* raw = reinterpret_cast<const char*>(p->u.rawdata);
            if (p->type == TS_PKT_TEXT) out.push_back(std::string(raw, strnlen(raw, 16)));
            if (p->type == TS_PKT_TEXT_CONTINUATION && !out.empty())
                out.back() += std::string(raw, strnlen(raw, 16));
            if (p->type == TS_PKT_RAW_TRACE)
                out.push_back("R@" + std::to_string(p->u.raw_trace_packet.timetag));
        }
        return out;
    }
};

struct CoreRun : StmRun {
    CorePlugin core;
    TracePluginSTMCoreOutput out{core};
    STMChunkDecoder coreDec{&sup, &r, &out};

    CoreRun(const Bytes& ids, Output out) : StmRun(Sink::OnChip, out, ids) { coreDec.configure_sink(&items); }
    uint32_t decodeCore(const Bytes& data, bool first, bool last)
    {
        STMChunk c;
        c.data = data.data();
        c.length = static_cast<uint32_t>(data.size());
        c.first_chunk = first;
        c.last_chunk = last;
        return take(coreDec.decode(c));
    }
};

TEST(StmDecodeOverCore, RawBytesLinesAndTheStopReasonLine)
{
    CoreRun run({0x20}, Output::StmFull);
    run.core.setDecodeOptions({.display_raw_packets = true});
    FrameBuilder fb;
    fb.data(0x20, {0xA1, 0x02, 0x33});
    EXPECT_EQ(run.decodeCore(fb.frames(), true, true), 0u);
    // One line per committed byte group (here every byte), then the stop
    // reason.
    EXPECT_EQ(run.core.summary(),
              (std::vector<std::string>{"[] 0xa1", "[] 0x02", "[] 0x33", "Stop Reason: Normal"}));
}

TEST(StmDecodeOverCore, ChunkEndPacketCarriesTheLargestAbsoluteTimestamp)
{
    StpStream s;
    s.async().version(3).d8(1, stm_test::StpDataForm::Ts, {4, 0x1234});
    // The parser lags 60 nibbles behind: packets after the timestamp let it
    // reach it before the chunk ends.
    for (int i = 0; i < 30; i++) s.d8(static_cast<uint8_t>(i));
    FrameBuilder fb;
    fb.data(0x20, s.bytes());
    for (bool applicable : {false, true}) {
        SCOPED_TRACE(applicable);
        CoreRun run({0x20}, Output::IetFrames);
        run.core.traceserv_version = 7;
        run.coreDec.set_chunk_end_packet_applicable(applicable);
        EXPECT_EQ(run.decodeCore(fb.frames(), true, true), 0u);
        if (applicable) {
            EXPECT_EQ(run.core.summary(), (std::vector<std::string>{"R@" + std::to_string(0x1234)}));
        } else {
            EXPECT_TRUE(run.core.summary().empty());
        }
    }
}

// The core output role on its own: what the chunk decoder asks of it.
class RecordingCoreOutput : public STMCoreOutput {
public:
    bool shown = false;
    std::vector<std::string> calls;
    bool rawPacketsShown() const override { return shown; }
    void chunkInfoLine(const char* text) override { calls.push_back(std::string("info:") + text); }
    void flushRawBytesLine(const uint8_t*, uint32_t count) override
    {
        calls.push_back("flush:" + std::to_string(count));
    }
    void resetRawBytesLine() override { calls.push_back("reset"); }
    void addChunkEndPacket(CoreSightTimestampState&, uint64_t t) override
    {
        calls.push_back("end@" + std::to_string(t));
    }
};

TEST(StmDecodeOverCore, TheCoreOutputRoleSeesEveryByteLineOnlyWhenRawPacketsAreShown)
{
    FrameBuilder fb;
    fb.data(0x20, {0xA1, 0x02, 0x33});
    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown);
        StmRun run(Sink::OnChip, Output::StmFull, {0x20});
        RecordingCoreOutput out;
        out.shown = shown;
        STMChunkDecoder dec{&run.sup, &run.r, &out};
        dec.configure_sink(&run.items);
        STMChunk c;
        const Bytes data = fb.frames();
        c.data = data.data();
        c.length = static_cast<uint32_t>(data.size());
        c.first_chunk = true;
        c.last_chunk = true;
        EXPECT_EQ(run.take(dec.decode(c)), 0u);
        ASSERT_FALSE(out.calls.empty());
        EXPECT_EQ(out.calls.back(), "info:Stop Reason: Normal");
        EXPECT_EQ(std::count(out.calls.begin(), out.calls.end(), "flush:1"), shown ? 3 : 0);
        // No probe timestamp: no chunk-end packet.
        for (const std::string& call : out.calls) EXPECT_NE(call.rfind("end@", 0), 0u) << call;
    }
}

// ---- separate streams ---------------------------------------------------------------------

// N = 2 with a discontinuity: the event is delivered in the first stream at
// its position and in the second at the offset its bytes 4-7 give; the
// streams keep their bytes.
TEST(StmSeparateStreams, DiscontinuityReachesBothStreams)
{
    Bytes a(64), b(48);
    for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(0x40 + i);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(0x90 + i);
    stm_test::SeparateStreamsBuffer buf(2);
    buf.data(0, a).data(1, b).discontinuity(20, 10);
    StmRun run(Sink::SeparateStreams, Output::IetFrames, {0x10, 0x11});
    run.sup.set_full_output(true);
    EXPECT_EQ(run.decode(buf.bytes(), true, true), 0u);
    auto read = run.read(false);
    EXPECT_EQ(read.streams[0x10], a);
    EXPECT_EQ(read.streams[0x11], b);
    size_t discontinuities = 0;
    for (const auto& l : run.r.events()) discontinuities += l.rfind("probe 11 ", 0) == 0;
    EXPECT_EQ(discontinuities, 2u);
}

// A reconfiguration to separate streams after decodes of another sink: the
// streams are made anew for whole trace data buffers.
TEST(StmSeparateStreams, ASinkChangeMakesTheStreamsAnew)
{
    StmRun run(Sink::OnChip, Output::StmFull, {0x20});
    FrameBuilder fb;
    fb.data(0x20, Bytes(40, 0x44));
    EXPECT_EQ(run.decode(fb.frames(), true, true), 0u);
    TraceConfigItems items;
    addSinkItems(items, Sink::SeparateStreams);
    run.items = items;
    run.dec.configure_sink(&run.items);
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    stm_test::SeparateStreamsBuffer buf(1);
    buf.data(0, data);
    EXPECT_EQ(run.decode(buf.bytes(), true, true), 0u);
    EXPECT_TRUE(run.r.messages.empty()) << run.r.messages.front();
    EXPECT_EQ(run.read(false).streams[0x20], data);
}

TEST(StmSeparateStreams, RefusedAndDroppedBuffersAreReported)
{
    StmRun run(Sink::SeparateStreams, Output::StmFull, {0x20});
    Bytes bad{0x10, 0, 0, 0, 1, 2};  // a 16-byte event block in 6 bytes
    EXPECT_EQ(run.decode(bad, true, false), 0u);
    ASSERT_EQ(run.r.messages.size(), 1u);
    EXPECT_EQ(run.r.messages[0], "63 Invalid trace data buffer. Total size in headers is larger than buffer");
    EXPECT_EQ(run.r.problems.get(TraceProblem::DroppedTraceBuffer), 1u);

    // More bytes than the stream can hold: dropped, and said so.
    stm_test::SeparateStreamsBuffer big(1);
    big.data(0, Bytes(0x240001, 0x5A));
    EXPECT_EQ(run.decode(big.bytes(), false, true), 0u);
    ASSERT_EQ(run.r.messages.size(), 2u);
    EXPECT_EQ(run.r.messages[1], "63 Trace data buffer dropped: the stream of CoreSight ID 32 is full");
    EXPECT_EQ(run.r.problems.get(TraceProblem::DroppedTraceBuffer), 2u);
}

}  // namespace
