// The stream extractor over frames from the test tree's builder: per-ID
// streams equal to the builder's, however the capture is split; the frame
// layout rules (delayed ID changes, aux bits, triggers), the 256-byte full
// point, commit and rewind, the end cookie and set-up validation.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "shared/json/js_value.h"
#include "stm_test_reformatter.h"
#include "support/test_support.h"

namespace {

using stm_decode_test::RecordingReformatter;
using stm_test::FrameBuilder;
using stm_test::FrameSlot;
using Bytes = std::vector<uint8_t>;
using Streams = std::map<uint8_t, Bytes>;

// The decode's consumer loop: the stream named by next_stream gives one
// byte, committed when there was one, rewound otherwise.
void consume(CoreSight_Stream_Extractor& x, Streams& out)
{
    while (!x.all_streams_ended()) {
        uint8_t id = x.next_stream();
        uint8_t b = x.next(id, false);
        if (x.has_byte(id)) {
            out[id].push_back(b);
            x.commit(id, false);
        } else {
            x.rewind(id);
        }
    }
}

struct EtbDecoder {
    RecordingReformatter r;
    ETB_CoreSight_Reformatter src;
    CoreSight_Stream_Extractor x;
    Streams streams;

    bool decode(const Bytes& data, const Bytes& ids, const JsValue* cookie = nullptr)
    {
        src.set_data(data.data(), static_cast<uint32_t>(data.size()));
        const TraceStatus setup =
            x.setup(&src, ids.data(), static_cast<uint32_t>(ids.size()), false, cookie, &r);
        if (!setup) {
            lastError = setup.message();
            return false;
        }
        consume(x, streams);
        return true;
    }
    std::string lastError;
};

struct ParallelDecoder {
    RecordingReformatter r;
    Parallel_CoreSight_Reformatter src;
    CoreSight_Stream_Extractor x;
    Streams streams;
    bool useTimestamps = false;

    ParallelDecoder() { src.reset(); }
    void decode(const Bytes& data, const Bytes& ids, const JsValue* cookie = nullptr)
    {
        src.setup(data.data(), static_cast<uint32_t>(data.size()), useTimestamps, false, &r, false, &x);
        const TraceStatus setup =
            x.setup(&src, ids.data(), static_cast<uint32_t>(ids.size()), useTimestamps, cookie, &r);
        ASSERT_TRUE(setup.isOk()) << setup.message();
        consume(x, streams);
    }
};

Bytes randomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

TEST(StreamExtractor, StreamsOfAnyInterleavingWhateverTheSplits)
{
    std::mt19937 rng(124);
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        FrameBuilder fb;
        const uint8_t ids[5] = {0x10, 0x22, 0x31, 0x40, 0x55};
        size_t nIds = 2 + rng() % 3;
        int triggers = 0;
        for (int run = 0; run < 30; run++) {
            uint8_t id = ids[rng() % (nIds + 1)];  // the last one is not configured
            fb.data(id, randomBytes(rng, 1 + rng() % 300));
            if (rng() % 8 == 0) {
                fb.trigger();
                triggers++;
            }
            if (rng() % 8 == 0) fb.pad();
        }
        Bytes configured(ids, ids + nIds);
        Streams expected;
        for (uint8_t id : configured) {
            auto it = fb.streams().find(id);
            if (it != fb.streams().end()) expected[id] = it->second;
        }
        Bytes capture = stm_test::onChipCapture(stm_test::withLead({}, fb.frames()));

        EtbDecoder whole;
        ASSERT_TRUE(whole.decode(capture, configured));
        EXPECT_EQ(whole.streams, expected);
        EXPECT_EQ(whole.r.frame_starts, triggers);

        EtbDecoder bytes;
        for (const auto& c : stm_test::chunkEvery(capture, 1 + rng() % 40))
            ASSERT_TRUE(bytes.decode(c.data, configured));
        EXPECT_EQ(bytes.streams, expected);
        EXPECT_EQ(bytes.r.frame_starts, whole.r.frame_starts);

        // Through the parallel source, split at packet boundaries.
        stm_test::ParallelCapture cap(stm_test::withLead(Bytes(rng() % 16, 0xEE), fb.frames()));
        cap.traceRest();
        ParallelDecoder par;
        std::vector<size_t> splits;
        for (size_t at = 0; at < cap.bytes().size(); at += 8 * (1 + rng() % 20)) splits.push_back(at);
        for (const auto& c : stm_test::chunkAt(cap.bytes(), splits)) par.decode(c.data, configured);
        EXPECT_EQ(par.streams, expected);
    }
}

TEST(StreamExtractor, SetUpRefusesRepeatedAndOutOfRangeIds)
{
    const struct {
        Bytes ids;
        bool ok;
        std::string error;
    } cases[] = {
        {{0x10, 0x10}, false, "Coresight ID 16 used for more than one stream"},
        {{0x10, 125}, false, "Coresight ID 125 exceeds maximum valid"},
        {{0x10, 124, 1}, true, ""},
        {{}, true, ""},
    };
    for (const auto& c : cases) {
        EtbDecoder d;
        EXPECT_EQ(d.decode({}, c.ids), c.ok);
        EXPECT_EQ(d.lastError, c.error);
    }
    // An ID without a stream has none (not the first stream's).
    EtbDecoder d;
    ASSERT_TRUE(d.decode({}, {0x10, 0x20}));
    EXPECT_EQ(d.x.stream_by_id(0x30), nullptr);
    EXPECT_EQ(d.x.stream_by_id(0x20)->id, 0x20);
    EXPECT_FALSE(d.x.has_byte(0x30));
    EXPECT_EQ(d.x.next(0x30, false), 0);
}

TEST(StreamExtractor, FrameLayoutRules)
{
    auto frame = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
    const struct {
        const char* name;
        Bytes frames;
        Streams expected;
        int frameStarts;
    } cases[] = {
        // ID 0x20, then 0x21 (ID 0x10) delayed: byte 1 still belongs to 0x20.
        {"delayed change keeps the next byte",
         frame({0x41, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0x00,  // all ID 0x20
                0x21, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0x01}),
         {{0x20, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xB1}},
          {0x10, {0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE}}},
         0},
        {"aux bit gives bit 0 of an even data byte",
         frame({0x21, 1, 2, 3, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x04}),
         {{0x10, {1, 2, 3, 0x45, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}},
         0},
        {"trigger ID calls frame start and its byte goes nowhere",
         frame({0x21, 1, 0xFB, 0x77, 0x21, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x00}),
         {{0x10, {1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EtbDecoder d;
        ASSERT_TRUE(d.decode(c.frames, {0x10, 0x20}));
        EXPECT_EQ(d.streams, c.expected);
        EXPECT_EQ(d.r.frame_starts, c.frameStarts);
    }
}

TEST(StreamExtractor, AStreamIsFullAt256Bytes)
{
    FrameBuilder fb;
    fb.data(0x10, Bytes(300, 0x55)).data(0x20, {1});
    Bytes capture = fb.frames();
    RecordingReformatter r;
    ETB_CoreSight_Reformatter src;
    CoreSight_Stream_Extractor x;
    src.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
    const Bytes ids{0x10, 0x20};
    ASSERT_TRUE(x.setup(&src, ids.data(), 2, false, nullptr, &r));
    EXPECT_EQ(x.next(0x20, false), 0);
    EXPECT_FALSE(x.has_byte(0x20));
    EXPECT_EQ(x.stream_size(0x10), 256u);
    EXPECT_EQ(x.next_stream(), 0x10);
    // The first stream drains; then the second one gets its byte.
    for (int i = 0; i < 300; i++) {
        EXPECT_EQ(x.next(0x10, false), 0x55);
        ASSERT_TRUE(x.has_byte(0x10));
        x.commit(0x10, false);
    }
    x.rewind(0x20);
    EXPECT_EQ(x.next(0x20, false), 1);
    EXPECT_TRUE(x.has_byte(0x20));
}

TEST(StreamExtractor, ReadingAheadOfOneStreamStopsAtTheFullPoint)
{
    // A consumer that reads without committing gets 256 bytes (more would be
    // the consumer's own fault: the rewind buffer is full), as if every byte
    // were unpacked on its own; after a commit it goes on.
    FrameBuilder fb;
    Bytes data(400);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    fb.data(0x10, data);
    Bytes capture = fb.frames();
    RecordingReformatter r;
    ETB_CoreSight_Reformatter src;
    CoreSight_Stream_Extractor x;
    src.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
    const Bytes ids{0x10};
    ASSERT_TRUE(x.setup(&src, ids.data(), 1, false, nullptr, &r));
    Bytes got;
    for (int i = 0; i < 256; i++) {
        uint8_t b = x.next(0x10, false);
        ASSERT_TRUE(x.has_byte(0x10)) << i;
        got.push_back(b);
    }
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 256));
    EXPECT_EQ(x.stream_size(0x10), 256u);
    x.commit(0x10, false);
    EXPECT_EQ(x.next(0x10, false), data[256]);
    EXPECT_TRUE(x.has_byte(0x10));
}

TEST(StreamExtractor, StreamsKeptAcrossDecodesFollowAChangeOfSeparateStreams)
{
    // The same IDs in two decodes, "ETM Separate Streams" switched between
    // them: the second decode's streams must behave as in the new mode.
    const Bytes ids{0x10, 0x20};
    FrameBuilder first;
    first.data(0x10, {1, 2}).data(0x20, {3});
    const Bytes small = first.frames();
    FrameBuilder second;
    second.data(0x10, Bytes(300, 0x55)).data(0x20, {1});
    const Bytes large = second.frames();

    // Separate streams on, then off: a stream is full again at 256 bytes.
    {
        RecordingReformatter r;
        ETB_CoreSight_Reformatter src;
        CoreSight_Stream_Extractor x;
        r.set_separate_streams(true);
        src.set_data(small.data(), static_cast<uint32_t>(small.size()));
        ASSERT_TRUE(x.setup(&src, ids.data(), 2, false, nullptr, &r));
        r.set_separate_streams(false);
        src.set_data(large.data(), static_cast<uint32_t>(large.size()));
        ASSERT_TRUE(x.setup(&src, ids.data(), 2, false, nullptr, &r));
        EXPECT_EQ(x.next(0x20, false), 0);
        EXPECT_FALSE(x.has_byte(0x20));
        EXPECT_EQ(x.stream_size(0x10), 256u);
    }
    // Off, then on: the first stream takes all 300 bytes (the consumer only
    // moves its commit point) without running out of buffer.
    auto offThenOn = [&]() {
        RecordingReformatter r;
        ETB_CoreSight_Reformatter src;
        CoreSight_Stream_Extractor x;
        src.set_data(small.data(), static_cast<uint32_t>(small.size()));
        if (!x.setup(&src, ids.data(), 2, false, nullptr, &r)) return 2;
        r.set_separate_streams(true);
        src.set_data(large.data(), static_cast<uint32_t>(large.size()));
        if (!x.setup(&src, ids.data(), 2, false, nullptr, &r)) return 3;
        for (int i = 0; i < 300; i++) {
            if (x.next(0x10, false) != 0x55 || !x.has_byte(0x10)) return 4;
            x.commit(0x10, false);
        }
        return 0;
    };
    kvt_test::ChildResult child = kvt_test::runInChild(offThenOn);
    EXPECT_TRUE(child.exited) << child.err;
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

TEST(StreamExtractor, NextStreamTakesTheLargestWriteIndexAndTheEarlierOnATie)
{
    FrameBuilder fb;
    fb.data(0x10, {1, 2, 3}).data(0x20, {4, 5, 6}).data(0x30, {7});
    Bytes capture = fb.frames();
    RecordingReformatter r;
    ETB_CoreSight_Reformatter src;
    CoreSight_Stream_Extractor x;
    src.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
    const Bytes ids{0x30, 0x20, 0x10};
    ASSERT_TRUE(x.setup(&src, ids.data(), 3, false, nullptr, &r));
    EXPECT_EQ(x.next_stream(), 0x30);  // all empty: the first in stream order
    EXPECT_EQ(x.next(0x30, false), 7);
    EXPECT_EQ(x.next_stream(), 0x20);  // 3 bytes each for 0x20 and 0x10; 0x20 comes first
}

// The order in which the decode's consumer loop receives the bytes of
// several IDs decides the ID order of an IET file. Runs longer than the
// 256-byte full point, delayed ID changes, unconfigured IDs and padding,
// decoded whole and in chunks that cut frames: the (ID, byte) order is
// pinned by an FNV-1a hash recorded from the byte-at-a-time unpacking of
// the first version, so a faster extractor must give exactly that order.
TEST(StreamExtractor, ConsumerOrderOfSeveralIdsIsUnchanged)
{
    std::mt19937 rng(2112);
    FrameBuilder fb;
    const uint8_t ids[4] = {0x10, 0x22, 0x31, 0x40};
    for (int run = 0; run < 200; run++) {
        uint8_t id = ids[rng() % 4];  // 0x40 is not configured
        fb.data(id, randomBytes(rng, 1 + rng() % 600));
        if (rng() % 6 == 0) fb.pad();
    }
    ASSERT_GT(fb.delayedChanges(), 0u);
    Bytes capture = stm_test::onChipCapture(stm_test::withLead({}, fb.frames()));
    const Bytes configured{0x10, 0x22, 0x31};

    struct Case {
        size_t chunk;  // 0: whole
        uint64_t hash;
        size_t count;
    };
    const Case cases[] = {
        {0, 0x240351ad7ee306dcull, 44775},
        {1000, 0xce72636d0ce28778ull, 44775},
        {37, 0xec03be11925bad38ull, 44775},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        RecordingReformatter r;
        ETB_CoreSight_Reformatter src;
        CoreSight_Stream_Extractor x;
        uint64_t hash = 14695981039346656037ull;
        size_t count = 0;
        auto chunks = stm_test::chunkEvery(capture, c.chunk == 0 ? capture.size() : c.chunk);
        for (const auto& part : chunks) {
            src.set_data(part.data.data(), static_cast<uint32_t>(part.data.size()));
            ASSERT_TRUE(x.setup(&src, configured.data(), 3, false, nullptr, &r));
            while (!x.all_streams_ended()) {
                uint8_t id = x.next_stream();
                uint8_t b = x.next(id, false);
                if (x.has_byte(id)) {
                    for (uint8_t v : {id, b}) hash = (hash ^ v) * 1099511628211ull;
                    count++;
                    x.commit(id, false);
                } else {
                    x.rewind(id);
                }
            }
        }
        EXPECT_EQ(hash, c.hash);
        EXPECT_EQ(count, c.count);
    }
}

TEST(StreamExtractor, RewindGivesTheSameBytesAndCommitAddsUpTheirTimestamps)
{
    // Probe timestamps on: each packet's first byte carries its delta.
    FrameBuilder fb;
    fb.data(0x10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    stm_test::ParallelCapture cap(stm_test::withLead({}, fb.frames()));
    cap.trace(7).trace(7).trace(2).timestampSmall({5, 6, 7});
    ParallelDecoder d;
    d.useTimestamps = true;
    d.src.setup(cap.bytes().data(), static_cast<uint32_t>(cap.bytes().size()), true, false, &d.r, false,
                &d.x);
    const Bytes ids{0x10};
    ASSERT_TRUE(d.x.setup(&d.src, ids.data(), 1, true, nullptr, &d.r));
    Bytes first;
    for (int i = 0; i < 3; i++) first.push_back(d.x.next(0x10, false));
    EXPECT_EQ(first, (Bytes{1, 2, 3}));
    d.x.rewind(0x10);
    Bytes again;
    for (int i = 0; i < 3; i++) again.push_back(d.x.next(0x10, false));
    EXPECT_EQ(again, first);
    d.x.commit(0x10, false);
    // The ID byte at frame position 0 carried delta 5; it went to the
    // stream's pending timestamp and so to byte 1.
    EXPECT_EQ(d.x.first_stream()->current_timestamp, 5u);
    for (int i = 0; i < 6; i++) static_cast<void>(d.x.next(0x10, false));  // bytes 4-9: position 7 carries 6
    d.x.commit(0x10, false);
    EXPECT_EQ(d.x.first_stream()->current_timestamp, 11u);
    EXPECT_EQ(d.x.consumed_size(0x10), 0u);
    EXPECT_TRUE(d.r.messages.empty());
}

JsValue* endCookie(uint32_t distance, uint32_t index)
{
    JsValue* o = JsValue_NewObject();
    EXPECT_TRUE(JsValue_ObjAddUint32(o, "frame_offset", index));
    EXPECT_TRUE(JsValue_ObjAddUint32(o, "frame_start_buffer_offset", distance));
    return o;
}

TEST(StreamExtractor, EndPositionCutsTheFrameAtTheIndexAndSkipsLaterOnes)
{
    FrameBuilder fb;
    Bytes data(14 * 4);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i + 1);
    fb.data(0x10, data);
    Bytes capture = fb.frames();  // 4 frames, ID at position 0 of the first
    ASSERT_EQ(capture.size(), 64u);
    // On-chip frames: the distance is the bytes remaining before the frame.
    const struct {
        uint32_t distance;
        uint32_t index;
        Bytes expected;
    } cases[] = {
        {32, 5, Bytes(data.begin(), data.begin() + 14 + 15 + 5)},     // frame 3 up to index 4
        {32, 300, Bytes(data.begin(), data.begin() + 14 + 15 + 15)},  // an index beyond a frame is 15
        {64, 0, {}},
        {100, 15, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.distance) + " " + std::to_string(c.index));
        JsValue* cookie = endCookie(c.distance, c.index);
        EtbDecoder d;
        ASSERT_TRUE(d.decode(capture, {0x10}, cookie));
        JsValue_Free(cookie);
        EXPECT_EQ(d.streams[0x10], c.expected);
    }
}

TEST(StreamExtractor, ProbeEndPositionUsesTotalMinusTheFrameRawOffset)
{
    // The raw offset of a frame is its packet's offset plus one plus the
    // frames begun before it in that packet.
    FrameBuilder fb;
    Bytes data(14 * 3);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i + 1);
    fb.data(0x10, data);
    stm_test::ParallelCapture cap(stm_test::withLead({}, fb.frames()));
    cap.traceRest();
    const Bytes& capture = cap.bytes();  // 7 packets: frames begin in packets 0, 2 and 4
    uint32_t total = static_cast<uint32_t>(capture.size());
    JsValue* cookie = endCookie(total - (16 + 1), 5);  // the second frame (packet offset 16)
    ParallelDecoder d;
    d.decode(capture, {0x10}, cookie);
    JsValue_Free(cookie);
    EXPECT_EQ(d.streams[0x10], Bytes(data.begin(), data.begin() + 14 + 5));
}

TEST(StreamExtractor, SkippedFramesAreReportedFromThe33rdOn)
{
    FrameBuilder fb;
    fb.data(0x10, Bytes(40 * 15 - 1, 0x33));  // with the ID: 40 frames
    Bytes capture = fb.frames();
    ASSERT_EQ(capture.size(), 40u * 16);
    JsValue* cookie = endCookie(static_cast<uint32_t>(capture.size()) + 16, 5);
    EtbDecoder d;
    ASSERT_TRUE(d.decode(capture, {0x10}, cookie));
    JsValue_Free(cookie);
    EXPECT_TRUE(d.streams[0x10].empty());
    std::vector<std::string> expected(
        8, "69 Skipped more than 32 frames due to end cookie in CoreSight_Stream_Extractor::extract()");
    EXPECT_EQ(d.r.messages, expected);
}

// Every frame past the end position is counted as skipped, whichever way
// the frames are unpacked: the byte-wise pull, the single stream's runs, or
// the several streams' block pass.
// A sink of the several streams' block pass that keeps each stream's bytes.
struct BlockSink {
    Streams* out;
    const Bytes* ids;
    void push(uint32_t k, const uint8_t* b, size_t n)
    {
        (*out)[(*ids)[k]].insert((*out)[(*ids)[k]].end(), b, b + n);
    }
    // Round r takes a byte of each stream that joined by then (stream j
    // joins at round top - counts[j]).
    void rounds(const uint8_t* ks, const uint8_t* const* from, const uint32_t* counts, uint32_t n,
                uint32_t top)
    {
        for (uint32_t r = 0; r < top; r++)
            for (uint32_t j = 0; j < n; j++)
                if (r + counts[j] >= top) push(ks[j], from[j] + r - (top - counts[j]), 1);
    }
};

TEST(StreamExtractor, SkippedFramesAreCountedOnEveryUnpackingPath)
{
    enum class Path { Pull, Run, Streams };
    const struct {
        const char* name;
        Path path;
        Bytes ids;
        uint32_t skipped;
    } cases[] = {
        {"pull, a few", Path::Pull, {0x10}, 3},
        {"pull, past the report limit", Path::Pull, {0x10}, 36},
        {"single-stream runs", Path::Run, {0x10}, 36},
        {"several streams", Path::Streams, {0x10, 0x11}, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBuilder fb;
        for (int k = 0; k < 40; k++) {
            for (uint8_t id : c.ids) fb.data(id, Bytes(20, static_cast<uint8_t>(id + k)));
        }
        const Bytes capture = fb.frames();
        const auto frames = static_cast<uint32_t>(capture.size() / 16);
        ASSERT_GT(frames, c.skipped);
        // The last `skipped` frames lie past the end position.
        JsValue* cookie = endCookie(16 * c.skipped, 0);
        RecordingReformatter r;
        ETB_CoreSight_Reformatter src;
        CoreSight_Stream_Extractor x;
        src.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
        ASSERT_TRUE(x.setup(&src, c.ids.data(), static_cast<uint32_t>(c.ids.size()), false, cookie, &r));
        JsValue_Free(cookie);
        Streams out;
        if (c.path == Path::Pull) {
            consume(x, out);
        } else if (c.path == Path::Run) {
            Bytes run(4096);
            while (x.run_ready()) {
                const uint32_t n = x.extract_run(run.data(), static_cast<uint32_t>(run.size()));
                out[0x10].insert(out[0x10].end(), run.begin(), run.begin() + n);
            }
        } else {
            ASSERT_TRUE(x.streams_ready());
            BlockSink sink{&out, &c.ids};
            x.extract_streams(sink);
        }
        EXPECT_TRUE(x.all_streams_ended() || c.path == Path::Run);
        EXPECT_EQ(r.problems.get(TraceProblem::SkippedFrame), c.skipped);
        EXPECT_EQ(r.problems.describe(), "skipped frames=" + std::to_string(c.skipped));
        // The report: one message per skipped frame after the 32nd.
        EXPECT_EQ(r.messages.size(),
                  c.skipped > kSkippedFramesReported ? c.skipped - kSkippedFramesReported : 0u);
        // The frames before the end position were unpacked.
        size_t bytes = 0;
        for (const auto& [id, b] : out) bytes += b.size();
        EXPECT_GT(bytes, 0u);
    }
}

// The search for STPv2 ASYNCs in the bytes of IDs without a stream, on
// every unpacking path: the ID whose bytes hold one (cut across frames,
// among other IDs' bytes) is found; an ID whose bytes hold none, and the
// configured IDs (whose bytes their parsers search), are not. The search
// runs only while a flag it is given is false, and starts afresh at
// clear_seen.
TEST(StreamExtractor, AsyncsInTheBytesOfIdsWithoutAStreamAreFoundOnEveryPath)
{
    enum class Path { Pull, Run, Single, Streams };
    const struct {
        const char* name;
        Path path;
        Bytes ids;
    } paths[] = {
        {"pull", Path::Pull, {0x10}},
        {"single-stream runs", Path::Run, {0x10}},
        {"a single stream as the pull path reads it", Path::Single, {0x10}},
        {"several streams", Path::Streams, {0x10, 0x11}},
    };
    // ID 0x20: an ASYNC (20 0xF nibbles of 0xFF bytes, the 21st in 0x0F,
    // then its 0) among other bytes, handed out 30 bytes at a time (whole
    // frames of it, split at once by the several streams' pass) between
    // the configured IDs' bytes, the ASYNC across two of them; ID 0x30:
    // 0xF runs too short.
    Bytes of20(415, 0x12);
    for (int i = 0; i < 10; i++) of20.push_back(0xFF);
    of20.push_back(0x0F);
    of20.resize(1200, 0x12);
    FrameBuilder fb;
    for (size_t k = 0; k < 40; k++) {
        fb.data(0x10, Bytes(20, 0xFF));
        fb.data(0x11, Bytes(7, 0x21));
        fb.data(0x20, Bytes(of20.begin() + 30 * k, of20.begin() + 30 * k + 30));
        fb.data(0x30, {0xFF, 0xFF, 0xFF, 0x1F, 0x00});
    }
    const Bytes capture = fb.frames();
    struct Single {
        Bytes* out;
        void push(const uint8_t* b, uint32_t n) { out->insert(out->end(), b, b + n); }
    };
    for (const auto& c : paths) {
        for (int flag : {-1, 0, 1}) {  // no flag, one that is false, one that is true
            SCOPED_TRACE(std::string(c.name) + ", flag " + std::to_string(flag));
            RecordingReformatter r;
            ETB_CoreSight_Reformatter src;
            CoreSight_Stream_Extractor x;
            src.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
            ASSERT_TRUE(x.setup(&src, c.ids.data(), static_cast<uint32_t>(c.ids.size()), false, nullptr, &r));
            const bool seen = flag == 1;
            const bool* until[] = {&seen};
            x.hunt_asyncs(until, flag < 0 ? 0 : 1);
            Streams out;
            if (c.path == Path::Pull) {
                consume(x, out);
            } else if (c.path == Path::Run) {
                Bytes run(4096);
                while (x.run_ready()) {
                    const uint32_t n = x.extract_run(run.data(), static_cast<uint32_t>(run.size()));
                    out[0x10].insert(out[0x10].end(), run.begin(), run.begin() + n);
                }
            } else if (c.path == Path::Single) {
                ASSERT_TRUE(x.single_ready());
                Single sink{&out[0x10]};
                x.extract_single(sink);
            } else {
                ASSERT_TRUE(x.streams_ready());
                BlockSink sink{&out, &c.ids};
                x.extract_streams(sink);
            }
            // The configured streams are those of the builder.
            EXPECT_EQ(out[0x10], fb.streams().at(0x10));
            EXPECT_EQ(x.async_found(0x20), flag == 0);
            EXPECT_FALSE(x.async_found(0x30));
            EXPECT_FALSE(x.async_found(0x10));
            x.clear_seen();
            EXPECT_FALSE(x.async_found(0x20));
        }
    }
}

// Frames of every kind of ID change (at once or after the next byte, at
// any even position including the last, several in a frame, frame starts,
// IDs without a stream, ID 127) read by the several streams' block pass,
// which splits whole frames at once: what the pull path leaves, the bytes of
// each stream, the IDs seen, the bytes read while no ID was in force and
// the ID state that a snapshot keeps.
TEST(StreamExtractor, TheSeveralStreamsPassLeavesWhatThePullPathLeaves)
{
    const Bytes ids{0x10, 0x11, 0x12};
    // IDs changed to (0 stands for an ID named once in the capture).
    const uint8_t named[] = {0x10, 0x11, 0x12, 0x10, 0x11, 0x12, 0, 0x7D, 0x7F};
    for (uint32_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        uint8_t once = 0x20;
        Bytes capture;
        // 600 frames: more than one split at once, more than one take.
        for (int f = 0; f < 600; f++) {
            std::vector<FrameSlot> slots;
            for (uint32_t pos = 0; pos < 15; pos++) {
                if (pos % 2 == 0 && rng() % 100 < (seed % 3 == 0 ? 30u : 8u)) {
                    uint8_t id = named[rng() % std::size(named)];
                    if (id == 0) id = once < 0x7C ? once++ : 0x20;
                    slots.push_back(FrameSlot::id(id, rng() % 2 == 0));
                } else {
                    slots.push_back(FrameSlot::data(static_cast<uint8_t>(rng())));
                }
            }
            const auto frame = stm_test::frameFromSlots(slots);
            capture.insert(capture.end(), frame.begin(), frame.end());
        }
        struct Side {
            RecordingReformatter r;
            ETB_CoreSight_Reformatter src;
            CoreSight_Stream_Extractor x;
            Streams out;
        };
        Side pull;
        Side block;
        for (Side* side : {&pull, &block}) {
            side->src.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
            ASSERT_TRUE(side->x.setup(&side->src, ids.data(), static_cast<uint32_t>(ids.size()), false,
                                      nullptr, &side->r));
        }
        consume(pull.x, pull.out);
        ASSERT_TRUE(block.x.streams_ready());
        BlockSink sink{&block.out, &ids};
        block.x.extract_streams(sink);
        EXPECT_EQ(block.out, pull.out);
        for (uint8_t id = 0; id < 128; id++) EXPECT_EQ(block.x.id_seen(id), pull.x.id_seen(id)) << int{id};
        EXPECT_EQ(block.x.bytes_without_id(), pull.x.bytes_without_id());
        EXPECT_EQ(block.r.frame_starts, pull.r.frame_starts);
        JsValue* a = pull.x.save_state();
        JsValue* b = block.x.save_state();
        for (const char* key : {"frame_idx", "current_id", "next_id", "next_id_idx"}) {
            uint8_t va = 0;
            uint8_t vb = 0;
            EXPECT_TRUE(JsValue_ObjGetUint8(a, key, &va) && JsValue_ObjGetUint8(b, key, &vb));
            EXPECT_EQ(vb, va) << key;
        }
        JsValue_Free(a);
        JsValue_Free(b);
    }
}

// An ID change at a frame's last position (14) takes effect with the next
// frame whether or not its auxiliary bit is set: no byte follows it in its
// frame for the bit to leave to the old ID. Frame A (ID 0x20 at position
// 0, its bytes, ID 0x30 at position 14) stands among long runs of frames
// without an ID byte, so the paths that take whole frames at once meet it;
// B, the frame after it, and the frames after B are 0x30's. Each path,
// whole and in chunks that cut A and B anywhere, gives 0x30 those bytes.
TEST(StreamExtractor, AChangeAtTheLastPositionTakesEffectWithTheNextFrame)
{
    uint8_t next = 0;
    auto dataSlots = [&](size_t n) {
        std::vector<FrameSlot> s;
        for (size_t i = 0; i < n; i++) s.push_back(FrameSlot::data(next += 37));
        return s;
    };
    auto capture = [&](bool auxBit, Streams* expected) {
        next = 0;
        expected->clear();
        Bytes out;
        auto put = [&](const std::vector<FrameSlot>& slots, std::initializer_list<uint8_t> owners) {
            const auto f = stm_test::frameFromSlots(slots);
            out.insert(out.end(), f.begin(), f.end());
            auto owner = owners.begin();
            for (const FrameSlot& s : slots) {
                if (s.isId) {
                    owner++;
                    continue;
                }
                (*expected)[*owner].push_back(s.value);
            }
        };
        for (int k = 0; k < 40; k++) {
            std::vector<FrameSlot> slots = dataSlots(k == 0 ? 14 : 15);
            if (k == 0) slots.insert(slots.begin(), FrameSlot::id(0x20));
            put(slots, {0x20, 0x20});
        }
        std::vector<FrameSlot> a = dataSlots(13);
        a.insert(a.begin(), FrameSlot::id(0x20));
        a.push_back(FrameSlot::id(0x30, auxBit));
        put(a, {0x20, 0x20, 0x30});
        for (int k = 0; k < 40; k++) put(dataSlots(15), {0x30});
        return out;
    };

    enum class Path { Pull, Run, RunInPlace, Single, Streams };
    const struct {
        const char* name;
        Path path;
        Bytes ids;
    } paths[] = {
        {"pull", Path::Pull, {0x20, 0x30}},
        {"pull, the new ID alone", Path::Pull, {0x30}},
        {"single-stream runs", Path::Run, {0x30}},
        {"single-stream runs, frames handed over in place", Path::RunInPlace, {0x30}},
        {"a single stream as the pull path reads it", Path::Single, {0x30}},
        {"several streams", Path::Streams, {0x20, 0x30}},
    };
    // The sink of the in-place run: the run so far, and whole frames of the
    // stream restored here from their layout.
    struct InPlace {
        Bytes* out;
        bool at_frame_start(const uint8_t* run, uint32_t& n)
        {
            out->insert(out->end(), run, run + n);
            n = 0;
            return true;
        }
        void frames(const uint8_t* f, uint32_t count)
        {
            for (uint32_t k = 0; k < count; k++, f += 16) {
                for (uint32_t i = 0; i < 15; i++)
                    out->push_back(i % 2 == 1 ? f[i] : static_cast<uint8_t>(f[i] | ((f[15] >> (i / 2)) & 1)));
            }
        }
    };
    struct Single {
        Bytes* out;
        void push(const uint8_t* b, uint32_t n) { out->insert(out->end(), b, b + n); }
    };
    const size_t aAt = 40 * 16;  // frame A's offset
    for (bool auxBit : {false, true}) {
        Streams all;
        const Bytes frames = capture(auxBit, &all);
        ASSERT_EQ(all[0x30].size(), 15u * 40);
        // Whole; cut at A's last ID position, its auxiliary byte, B's start
        // and inside B; and in chunks of a few bytes.
        std::vector<std::vector<stm_test::CaptureChunk>> cuts = {
            stm_test::chunkEvery(frames, frames.size()),
            stm_test::chunkAt(frames, {aAt + 14}),
            stm_test::chunkAt(frames, {aAt + 15}),
            stm_test::chunkAt(frames, {aAt + 16}),
            stm_test::chunkAt(frames, {aAt + 3, aAt + 15, aAt + 21}),
            stm_test::chunkEvery(frames, 7),
        };
        for (const auto& c : paths) {
            for (size_t cut = 0; cut < cuts.size(); cut++) {
                SCOPED_TRACE(std::string(c.name) + (auxBit ? ", aux bit set" : ", aux bit clear") + ", cut " +
                             std::to_string(cut));
                RecordingReformatter r;
                ETB_CoreSight_Reformatter src;
                CoreSight_Stream_Extractor x;
                Streams out;
                for (const auto& part : cuts[cut]) {
                    src.set_data(part.data.data(), static_cast<uint32_t>(part.data.size()));
                    ASSERT_TRUE(
                        x.setup(&src, c.ids.data(), static_cast<uint32_t>(c.ids.size()), false, nullptr, &r));
                    if (c.path == Path::Pull) {
                        consume(x, out);
                    } else if (c.path == Path::Run || c.path == Path::RunInPlace) {
                        Bytes run(4096);
                        InPlace sink{&out[0x30]};
                        while (x.run_ready()) {
                            const uint32_t n =
                                c.path == Path::Run
                                    ? x.extract_run(run.data(), static_cast<uint32_t>(run.size()))
                                    : x.extract_run(run.data(), static_cast<uint32_t>(run.size()), sink);
                            out[0x30].insert(out[0x30].end(), run.begin(), run.begin() + n);
                        }
                    } else if (c.path == Path::Single) {
                        ASSERT_TRUE(x.single_ready());
                        Single sink{&out[0x30]};
                        x.extract_single(sink);
                    } else {
                        ASSERT_TRUE(x.streams_ready());
                        BlockSink sink{&out, &c.ids};
                        x.extract_streams(sink);
                    }
                }
                for (uint8_t id : c.ids) EXPECT_EQ(out[id], all[id]) << int{id};
                EXPECT_EQ(x.current_id(), 0x30);
            }
        }
    }
}

TEST(StreamExtractor, TimestampsWantedFromOnChipFramesAreReportedOnce)
{
    FrameBuilder fb;
    fb.data(0x10, Bytes(30, 1));
    Bytes capture = fb.frames();
    RecordingReformatter r;
    ETB_CoreSight_Reformatter src;
    CoreSight_Stream_Extractor x;
    src.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
    const Bytes ids{0x10};
    ASSERT_TRUE(x.setup(&src, ids.data(), 1, true, nullptr, &r));
    Streams out;
    consume(x, out);
    EXPECT_EQ(out[0x10], Bytes(30, 1));
    EXPECT_EQ(r.messages,
              std::vector<std::string>{"69 CoreSight_Stream_Extractor::get_next_coresight_frame(): No "
                                       "timestamps present in coresight frame"});
    EXPECT_FALSE(x.use_fsp_timestamps());
}

TEST(StreamExtractor, DiscontinuityStopsTheConsumersUntilCleared)
{
    FrameBuilder fb;
    fb.data(0x10, Bytes(40, 9));
    stm_test::ParallelCapture cap(stm_test::withLead({}, fb.frames()));
    cap.trace(7).event(stm_test::ProbeEvent::probe(11, 0, 0)).traceRest();
    ParallelDecoder d;
    d.src.setup(cap.bytes().data(), static_cast<uint32_t>(cap.bytes().size()), false, false, &d.r, false,
                &d.x);
    const Bytes ids{0x10};
    ASSERT_TRUE(d.x.setup(&d.src, ids.data(), 1, false, nullptr, &d.r));
    int got = 0;
    while (!d.x.stopped() && got < 40) {
        static_cast<void>(d.x.next(0x10, false));
        d.x.commit(0x10, false);
        got++;
    }
    EXPECT_TRUE(d.x.stopped());
    EXPECT_FALSE(d.x.has_byte(0x10));
    EXPECT_EQ(d.x.next(0x10, false), 0);
    EXPECT_EQ(d.x.next(0x10, true), 0);  // stop set: nothing, and the stop stays
    d.x.clear_stop();
    EXPECT_TRUE(d.x.has_byte(0x10));
}

}  // namespace
