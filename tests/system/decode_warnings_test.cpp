// Decodes that cannot give the output the configuration asks for, run in
// direct mode as a user runs them: the program says why once, on standard
// error, naming what to change; standard output (the lines callers parse)
// and the exit status stay those of a decode that works.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/frame_reader.h"
#include "capture/stp_encoder.h"
#include "capture/transcript.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "support/raw_trace_segment.h"
#include "support/shm_key_text.h"
#include "support/test_support.h"

namespace {

const std::string kWarning = "traceplugin_stm: warning: ";
constexpr size_t kStreamBytes = 3000;

struct Config {
    const char* sink = "ETB";
    bool separatePlugin = true;
    int core = 1;
    uint32_t id = 0x10;
    bool raw = false;              // "STM Raw Data Packet"
    bool iet = false;              // the IET output (parsed into frames) in place of the STM output
    const char* idText = nullptr;  // the ID item's value as written (else id)
    const char* idItem = "STM CoreSight Id";
    bool idString = false;         // the ID item a String item (holding idText)
    bool separate = false;         // "ETM Separate Streams": the chunks are trace data buffers
    const char* idList = nullptr;  // with iet: "IET CoreSight Ids" (a String) in place of the ID item
    bool hsst = false;             // "HSST" On: a trace-port capture of 32-byte chunks
};

// An init file of the STM decoder writing the STM (or IET) stream of
// `config.id` to `output`.
std::string initFile(const Config& config, const std::string& output)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, config.sink, ints);
    if (config.separatePlugin) items.addBool("STM Separate Plugin", true, false);
    items.addBool(config.iet ? "IET Output Enabled" : "STM Output Enabled", true, false);
    items.addString(config.iet ? "IET Output File" : "STM Output File", output.c_str(), false);
    const char* idName = config.iet ? "IET CoreSight Id" : config.idItem;
    TraceConfigItem* id = config.idList     ? items.addString("IET CoreSight Ids", config.idList, false)
                          : config.idString ? items.addString(idName, config.idText, false)
                                            : items.addNum(idName, config.id, false);
    if (config.idText && !config.idString) {
        gen_free_hook(id->value);
        id->value = gen_strdup(config.idText);
    }
    if (config.raw) items.addBool("STM Raw Data Packet", true, false);
    if (config.separate) items.addBool("ETM Separate Streams", true, false);
    if (config.hsst) items.addBool("HSST", true, false);
    char* options = items.toJSONText();
    std::string text = stm_test::initFileText(options, config.core);
    gen_free_hook(options);
    return text;
}

// A stream that starts with an STPv2 ASYNC, as a trace source's does.
std::vector<uint8_t> streamBytes()
{
    std::vector<uint8_t> b(kStreamBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> async = stm_test::StpStream().async().bytes();
    std::copy(async.begin(), async.end(), b.begin());
    return b;
}

// The stream of ID 0x10 in formatter frames: one ID change at the start,
// then 15 bytes of the stream in every frame.
std::vector<uint8_t> frames()
{
    stm_test::FrameBuilder b;
    b.data(0x10, streamBytes());
    return b.frames();
}

std::vector<uint8_t> onChip()
{
    return stm_test::onChipCapture(stm_test::withLead({}, frames()));
}

std::vector<uint8_t> parallelPort()
{
    stm_test::ParallelCapture c(stm_test::withLead({}, frames()));
    c.traceRest();
    return c.bytes();
}

// Decodes of the capture (two, or `times`), each cut at the same places
// into chunks; the continuations carry a start cookie when `cookies`.
struct DecodeRun {
    kvt_test::ChildResult result;
    std::string output;
};

DecodeRun decodeTimes(int times, const Config& config, const std::vector<uint8_t>& capture,
                      const std::vector<size_t>& cuts, bool cookies)
{
    kvt_test::TempDirEnv env;
    DecodeRun run;
    const std::string output = env.file("stm.bin");
    kvt_test::writeFile(env.file("init.json"), initFile(config, output));
    const kvt_test::RawTraceSegment raw(capture);
    EXPECT_TRUE(raw.ok());
    if (!raw.ok()) return run;

    const std::vector<stm_test::CaptureChunk> chunks = stm_test::chunkAt(capture, cuts);
    std::string input;
    for (int decode = 0; decode < times; ++decode) {
        for (const stm_test::CaptureChunk& c : chunks) {
            stm_test::DecodeMessage d;
            d.shmKey = raw.key();
            d.packetOffset = c.offset;
            d.numPackets = c.data.size();
            d.maxPackets = capture.size();
            d.firstChunk = c.first;
            d.lastChunk = c.last;
            if (!c.first && cookies) d.startCookie = "{}";
            input += stm_test::decodeMessageLine(d);
        }
    }
    run.result = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")}, input);
    run.output = kvt_test::readFile(output);
    return run;
}

DecodeRun decodeTwice(const Config& config, const std::vector<uint8_t>& capture,
                      const std::vector<size_t>& cuts, bool cookies)
{
    return decodeTimes(2, config, capture, cuts, cookies);
}

// One decode of each capture in turn (each in one chunk), in one run.
DecodeRun decodeEach(const Config& config, const std::vector<std::vector<uint8_t>>& captures)
{
    kvt_test::TempDirEnv env;
    DecodeRun run;
    const std::string output = env.file("stm.bin");
    kvt_test::writeFile(env.file("init.json"), initFile(config, output));
    std::vector<std::unique_ptr<kvt_test::RawTraceSegment>> raws;
    std::string input;
    for (const std::vector<uint8_t>& capture : captures) {
        raws.push_back(std::make_unique<kvt_test::RawTraceSegment>(capture));
        EXPECT_TRUE(raws.back()->ok());
        if (!raws.back()->ok()) return run;
        stm_test::DecodeMessage d;
        d.shmKey = raws.back()->key();
        d.numPackets = capture.size();
        d.maxPackets = capture.size();
        d.firstChunk = true;
        d.lastChunk = true;
        input += stm_test::decodeMessageLine(d);
    }
    run.result = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")}, input);
    run.output = kvt_test::readFile(output);
    return run;
}

// The no-ASYNC warning's parts: what became of the bytes (full output,
// parsed), and the advice when no ID's bytes held an ASYNC.
const std::string kNoAsyncFull =
    " held no STPv2 ASYNC (the packet that parsing starts at) in their first MiB in this decode, so nothing "
    "can parse them from their start; the output holds them as they came. ";
const std::string kNoAsyncParsed =
    " held no STPv2 ASYNC, the packet that parsing starts at, in this decode, so nothing of them was "
    "decoded. ";
const std::string kNoneHeldOne =
    "No other ID's bytes held one in their first MiB in this decode. Is the capture STPv2 trace, does "
    "\"Trace Sink\" name the sink that made it, and does the decode start before an ASYNC of the trace (one "
    "that starts between two finds none before the next)?";

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t streamBytesIn(const std::string& output)
{
    const stm_test::FrameReadResult r =
        stm_test::readFrames(reinterpret_cast<const uint8_t*>(output.data()), output.size());
    const auto it = r.streams.find(0x10);
    return it == r.streams.end() ? 0 : it->second.size();
}

}  // namespace

// Each configuration that cannot give the file asked for draws its warning
// once however many chunks and decodes run (the continuations' lost bytes
// once per decode, with their number); a decode that works says nothing. The
// response lines are those of the decode that works.
TEST(DecodeWarnings, EachCauseIsNamedOnceOnStandardErrorAndTheResponsesStayTheSame)
{
    // Chunk boundaries on frame boundaries: a decode with start cookies
    // loses nothing at them.
    const std::vector<size_t> cuts = {16 * 60, 16 * 130};
    const DecodeRun works = decodeTwice(Config{}, onChip(), cuts, true);
    ASSERT_TRUE(works.result.exited);
    EXPECT_EQ(works.result.exitCode, 0);
    EXPECT_EQ(works.result.err, "");
    EXPECT_EQ(streamBytesIn(works.output), kStreamBytes);
    EXPECT_EQ(count(works.result.out, "\"stop_reason\" : 1"), 2u) << works.result.out;
    const std::string responses = kvt_test::withoutKeys(works.result.out);

    // Without start cookies the first chunk keeps its 60 frames (the ID
    // change and 899 bytes); the rest of the stream follows no ID change.
    const size_t dropped = kStreamBytes - (15 * 60 - 1);
    struct Case {
        const char* name;
        Config config;
        std::vector<uint8_t> capture;
        bool cookies;
        std::string warning;  // the whole text after the level word
        size_t times;
        size_t fileBytes;  // of the stream in the output; -1: no file
    };
    const Case cases[] = {
        {"STM Separate Plugin left out", Config{.separatePlugin = false}, onChip(), true,
         "No STM or IET output is set up, so the decode writes no file: the Bool item \"STM Separate "
         "Plugin\" is not On.",
         1, size_t(-1)},
        {"core 2", Config{.core = 2}, onChip(), true,
         "No STM or IET output is set up, so the decode writes no file: STM output is written only by the "
         "decoder of core 1, and \"core_num\" of \"init_data\" is 2.",
         1, size_t(-1)},
        {"an ID the capture does not hold", Config{.id = 0x22}, onChip(), true,
         "CoreSight ID 0x22 (\"STM CoreSight Id\") never appeared in this decode, so the output holds no "
         "byte of it. The source IDs in this decode: 0x10; the bytes of 0x10 held an STPv2 ASYNC.",
         1, 0},
        {"continuations without a start cookie", Config{}, onChip(), false,
         "2 continuation Decodes (\"first_chunk\" false) came without a \"start_cookie\": the stream "
         "extractor started afresh and dropped " +
             std::to_string(dropped) +
             " bytes of CoreSight ID 0x10. Give every continuation a start cookie (any JSON text, for "
             "example \"{}\").",
         2, kStreamBytes - dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun run = decodeTwice(c.config, c.capture, cuts, c.cookies);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(kvt_test::withoutKeys(run.result.out), responses);
        std::string expected;
        for (size_t i = 0; i < c.times; ++i) expected += kWarning + c.warning + "\n";
        EXPECT_EQ(run.result.err, expected);
        if (c.fileBytes == size_t(-1))
            EXPECT_EQ(run.output, "");
        else
            EXPECT_EQ(streamBytesIn(run.output), c.fileBytes);
    }
}

// Probe captures whose packets make no sense: an on-chip buffer's frames
// read as trace-port packets, and a trace-port capture whose first chunk was
// cut inside a packet (the second is whole packets, read out of step). A
// good trace-port capture says nothing.
TEST(DecodeWarnings, CapturesThatDoNotReadAsTheConfiguredSinkAreNamed)
{
    const Config port{.sink = "Trace Port"};
    const std::vector<uint8_t> capture = parallelPort();
    const DecodeRun works = decodeTwice(port, capture, {8 * 100, 8 * 300}, true);
    ASSERT_TRUE(works.result.exited);
    EXPECT_EQ(works.result.err, "");
    EXPECT_EQ(streamBytesIn(works.output), kStreamBytes);
    const std::string responses = kvt_test::withoutKeys(works.result.out);

    struct Case {
        const char* name;
        std::vector<uint8_t> capture;
        std::vector<size_t> cuts;
        std::string start;  // how the warning starts
        std::string then;   // and a part of it after the counts
    };
    const Case cases[] = {
        {"on-chip frames read as trace-port packets",
         onChip(),
         {16 * 60, 16 * 130},
         "The capture does not read as a parallel trace-port capture of 8-byte packets (\"Trace Sink\" "
         "names the trace port, \"HSST\" is Off): the decode's " +
             std::to_string(onChip().size() / 8) + " packets gave ",
         " protocol errors. Check \"Trace Sink\" (the contents of an on-chip trace buffer need the buffer's "
         "choice, such as ETB or ETR) and \"HSST\".\n"},
        {"trace-port capture cut inside a packet",
         capture,
         {8 * 100 + 3, 8 * 300 + 3},
         "A Decode before the last chunk handed over 803 bytes, which is not a whole number of the parallel "
         "trace port's 8-byte packets: the rest of its last packet was not read and the chunks after it "
         "were read out of step (the decode's ",
         " protocol errors). Cut the capture at multiples of 8 bytes.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun run = decodeTwice(port, c.capture, c.cuts, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(kvt_test::withoutKeys(run.result.out), responses);
        const std::string& err = run.result.err;
        EXPECT_EQ(err.rfind(kWarning + c.start, 0), 0u) << err;
        EXPECT_EQ(count(err, kWarning), 1u) << err;
        EXPECT_NE(err.find(c.then), std::string::npos) << err;
        EXPECT_LT(streamBytesIn(run.output), kStreamBytes);
    }
}

// The IDs a decode saw are its own: a later capture without the configured
// ID draws the warning although an earlier one held it.
TEST(DecodeWarnings, TheIdsSeenAreThoseOfEachDecode)
{
    stm_test::FrameBuilder both;
    both.data(0x10, streamBytes());
    both.data(0x22, streamBytes());
    const std::vector<uint8_t> withId = stm_test::onChipCapture(stm_test::withLead({}, both.frames()));
    const DecodeRun run = decodeEach(Config{.id = 0x22}, {withId, onChip()});
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(count(run.result.out, "\"stop_reason\" : 1"), 2u) << run.result.out;
    EXPECT_EQ(run.result.err,
              kWarning +
                  "CoreSight ID 0x22 (\"STM CoreSight Id\") never appeared in this decode, so the "
                  "output holds no byte of it. The source IDs in this decode: 0x10; the bytes of 0x10 held "
                  "an STPv2 ASYNC.\n");
}

// A decode in which no frame names a source ID (a window of a capture
// shorter than the stretch between two of the formatter's ID changes) gives
// no byte to any ID: the warning says that, and what to try, instead of
// listing no source IDs. The same window with the frame that names the ID
// says nothing.
TEST(DecodeWarnings, ADecodeInWhichNoFrameNamesASourceSaysSo)
{
    const std::vector<uint8_t> all = frames();  // the one ID change is in the first frame
    struct Case {
        const char* name;
        size_t fromFrame;
        std::string err;
        size_t fileBytes;
    };
    const Case cases[] = {
        {"frames 1 to 7", 1,
         kWarning +
             "CoreSight ID 0x10 (\"STM CoreSight Id\") never appeared in this decode, so the output holds no "
             "byte of it. No frame of this decode named a source ID, so none of its bytes could be given to "
             "a "
             "source: bytes go to an ID from a frame that names it on, and a formatter names IDs only now "
             "and "
             "then. Decode a longer window of the capture.\n",
         0},
        {"frames 0 to 7", 0, "", 8 * 15 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> window(all.begin() + 16 * c.fromFrame, all.begin() + 16 * 8);
        const DecodeRun run = decodeEach(Config{}, {stm_test::onChipCapture(stm_test::withLead({}, window))});
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(count(run.result.out, "\"stop_reason\" : 1"), 1u) << run.result.out;
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(streamBytesIn(run.output), c.fileBytes);
    }
}

// A window whose bytes are all zero (the padding after a capture's trace)
// holds no trace, however it is read and however long it is: the warning
// says so, with the decode's byte count over all its chunks, instead of
// advising a longer window (or, on a trace port, another sink). A window
// with a byte that is not zero, even one that no frame reads, keeps the
// advice.
TEST(DecodeWarnings, AWindowOfZeroBytesSaysThatNoTraceWasCapturedThere)
{
    const std::string never =
        kWarning +
        "CoreSight ID 0x10 (\"STM CoreSight Id\") never appeared in this decode, so the output holds no "
        "byte of it. ";
    const std::string longer =
        "No frame of this decode named a source ID, so none of its bytes could be given to a source: bytes "
        "go "
        "to an ID from a frame that names it on, and a formatter names IDs only now and then. Decode a "
        "longer "
        "window of the capture.\n";
    auto zeros = [](size_t n, size_t nonzeroAt = SIZE_MAX) {
        std::vector<uint8_t> b(n, 0);
        if (nonzeroAt < n) b[nonzeroAt] = 0x40;
        return b;
    };
    struct Case {
        const char* name;
        Config config;
        std::vector<uint8_t> capture;
        std::vector<size_t> cuts;
        std::string then;  // the warning after `never`
    };
    const std::string all4096 = "All 4096 bytes of this decode are zero: no trace was captured there.\n";
    const Case cases[] = {
        {"ETB, one chunk", Config{}, zeros(4096), {}, all4096},
        {"ETB, three chunks", Config{}, zeros(4096), {1000, 2003}, all4096},
        {"ETR", Config{.sink = "ETR"}, zeros(4096), {2048}, all4096},
        {"parallel trace port", Config{.sink = "Trace Port"}, zeros(4096), {2048}, all4096},
        {"HSST", Config{.sink = "Trace Port", .hsst = true}, zeros(4096), {}, all4096},
        {"ETB, one byte",
         Config{},
         zeros(1),
         {},
         "The 1 byte of this decode is zero: no trace was captured there.\n"},
        {"ETB, a byte of the last chunk is not zero", Config{}, zeros(4096, 3000), {1000, 2003}, longer},
        {"ETB, the last of a frame's first 3 bytes, which no frame reads, is not zero",
         Config{},
         zeros(4096 + 3, 4098),
         {},
         longer},
        {"ETB, the first byte is not zero", Config{}, zeros(4096, 0), {2048}, longer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun run = decodeTwice(c.config, c.capture, c.cuts, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(count(run.result.out, "\"stop_reason\" : 1"), 2u) << run.result.out;
        EXPECT_EQ(run.result.err, never + c.then);
        EXPECT_EQ(run.output, "");
    }
}

namespace {

// One decode of a sequence: its capture cut into chunks, each continuation
// with a start cookie; an unfinished decode's last chunk is not marked as
// the last (the next decode starts before it ends).
struct SequenceDecode {
    SequenceDecode(std::vector<uint8_t> bytes, std::vector<size_t> at = {}, bool whole = true)
        : capture(std::move(bytes)), cuts(std::move(at)), finished(whole)
    {
    }
    std::vector<uint8_t> capture;
    std::vector<size_t> cuts;
    bool finished;
};

// The decodes one after another, in one run.
DecodeRun decodeSequence(const Config& config, const std::vector<SequenceDecode>& decodes)
{
    kvt_test::TempDirEnv env;
    DecodeRun run;
    const std::string output = env.file("stm.bin");
    kvt_test::writeFile(env.file("init.json"), initFile(config, output));
    std::vector<std::unique_ptr<kvt_test::RawTraceSegment>> raws;
    std::string input;
    for (const SequenceDecode& decode : decodes) {
        // (A decode of no bytes names a segment all the same.)
        const size_t size = std::max<size_t>(decode.capture.size(), 16);
        raws.push_back(std::make_unique<kvt_test::RawTraceSegment>(size, decode.capture));
        EXPECT_TRUE(raws.back()->ok());
        if (!raws.back()->ok()) return run;
        for (const stm_test::CaptureChunk& c : stm_test::chunkAt(decode.capture, decode.cuts)) {
            stm_test::DecodeMessage d;
            d.shmKey = raws.back()->key();
            d.packetOffset = c.offset;
            d.numPackets = c.data.size();
            d.maxPackets = size;
            d.firstChunk = c.first;
            d.lastChunk = c.last && decode.finished;
            if (!c.first) d.startCookie = "{}";
            input += stm_test::decodeMessageLine(d);
        }
    }
    run.result = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")}, input);
    run.output = kvt_test::readFile(output);
    return run;
}

}  // namespace

// What a decode's warnings count starts afresh at its first chunk: a decode
// after another one, finished or not, is told of its own bytes and chunks
// only. Each sequence of decodes gives exactly these warnings.
TEST(DecodeWarnings, EachDecodeIsToldOfItsOwnBytesAndChunks)
{
    const Config port{.sink = "Trace Port"};
    const std::string never =
        "CoreSight ID 0x10 (\"STM CoreSight Id\") never appeared in this decode, so the output holds no "
        "byte of it. ";
    const std::string allZero = "All 4096 bytes of this decode are zero: no trace was captured there.";
    const std::string noFrame =
        "No frame of this decode named a source ID, so none of its bytes could be given to a source: bytes "
        "go "
        "to an ID from a frame that names it on, and a formatter names IDs only now and then. Decode a "
        "longer "
        "window of the capture.";
    const std::vector<uint8_t> zeros(4096, 0);
    const std::vector<uint8_t> port800 = [] {
        std::vector<uint8_t> c = parallelPort();
        c.resize(800);
        return c;
    }();
    const std::vector<uint8_t> port12(port800.begin(), port800.begin() + 12);
    // 16 packets (7 whole frames) and 3 bytes of the next packet.
    const std::vector<uint8_t> port131(port800.begin(), port800.begin() + 131);
    struct Case {
        const char* name;
        Config config;
        std::vector<SequenceDecode> decodes;
        std::vector<std::string> warnings;  // each without the level word
    };
    const Case cases[] = {
        {"an all-zero window after a window of trace, on-chip",
         Config{},
         {{onChip()}, {zeros}},
         {never + allZero}},
        {"an all-zero window after a window of trace, parallel trace port",
         port,
         {{parallelPort()}, {zeros}},
         {never + allZero}},
        {"a decode of no bytes", Config{}, {{{}}}, {never + noFrame}},
        {"a decode of no bytes, in two chunks", Config{}, {{{}, {0}}}, {never + noFrame}},
        {"a whole decode after an unfinished one of 4-byte chunks",
         port,
         {{port12, {4, 8}, false}, {port800}},
         {}},
        {"a decode of a 4-byte chunk and the rest after an unfinished one of 4-byte chunks",
         port,
         {{port12, {4, 8}, false}, {port800, {4}}},
         {"A Decode before the last chunk handed over 4 bytes, less than one of the parallel trace port's "
          "8-byte "
          "packets: a Decode reads whole packets only, so those bytes were not read and the chunks after it "
          "were "
          "read out of step (the decode's 99 packets gave 74 protocol errors). Cut the capture at multiples "
          "of "
          "8 bytes."}},
        {"a whole decode after an unfinished one cut inside a packet",
         port,
         {{port131, {}, false}, {port800}},
         {}},
        {"a decode of chunks not read whole after an unfinished one cut inside a packet",
         port,
         {{port131, {}, false}, {port800, {4, 104}}},
         {"A Decode before the last chunk handed over 4 bytes, less than one of the parallel trace port's "
          "8-byte "
          "packets, and another handed over 100 bytes, which is not a whole number of packets (4 bytes after "
          "its "
          "last whole packet): a Decode reads whole packets only, so 8 bytes in all were not read, and 12 "
          "packets after the first of them were read out of step: 104 bytes were lost with them. Cut the "
          "capture at multiples of 8 bytes."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun run = decodeSequence(c.config, c.decodes);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        std::string expected;
        for (const std::string& w : c.warnings) expected += kWarning + w + "\n";
        EXPECT_EQ(run.result.err, expected);
    }
}

// The bytes that frames put under a reserved ID (0x70 to 0x7c) are the
// stream of a configured ID of that value, as the ID item's warning says:
// full output holds them as they came, raw data what they parse to. Nothing
// more is said of them, not even that they held no ASYNC.
TEST(DecodeWarnings, TheBytesUnderAReservedIdAreItsStream)
{
    const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const stm_test::StpStream stp = stm_test::StpStream().async().version(3).d8(0x41).d8(0x42);
    const std::string warning =
        kWarning +
        "\"STM CoreSight Id\" is \"0x70\": the decode reads CoreSight ID 0x70, an ID that CoreSight reserves "
        "(0x70 to 0x7f) and no trace source has, so its stream is the bytes that frames put under that ID, "
        "not a trace source's. Give the trace source's ID, from 0x01 to 0x6f.\n";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;  // of ID 0x70, between two runs of ID 0x10
        bool raw;
        std::vector<uint8_t> output;  // full output: the stream of 0x70 in the frames; raw: the file
    };
    const Case cases[] = {
        {"bytes without an ASYNC, full output", plain, false, plain},
        {"bytes without an ASYNC, raw data", plain, true, {}},
        {"STPv2 packets, full output", stp.bytes(), false, stp.bytes()},
        {"STPv2 packets, raw data", stp.bytes(), true, stm_test::stpRawDataBytes(stp.dataNibbles())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stm_test::FrameBuilder b;
        b.data(0x10, streamBytes());
        b.data(0x70, c.bytes);
        b.data(0x10, streamBytes());
        const DecodeRun run = decodeEach(Config{.id = 0x70, .raw = c.raw},
                                         {stm_test::onChipCapture(stm_test::withLead({}, b.frames()))});
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.err, warning);
        if (c.raw) {
            EXPECT_EQ(std::vector<uint8_t>(run.output.begin(), run.output.end()), c.output);
        } else {
            const stm_test::FrameReadResult r =
                stm_test::readFrames(reinterpret_cast<const uint8_t*>(run.output.data()), run.output.size());
            ASSERT_EQ(r.streams.size(), 1u);
            EXPECT_EQ(r.streams.begin()->first, 0x70);
            EXPECT_EQ(r.streams.begin()->second, c.output);
        }
    }
}

// An ID item that names no stream a trace source can have, or not as
// written (not a number, wider than 8 bits, padding, reserved, above the
// largest the decode takes, or no such item), is named once per
// configuration with the ID the decode reads and what the decode does with
// it, and nothing more is said of an ID that saves no source's byte (its
// stream holds no ASYNC and never appears, as the warning says); the
// responses and the exit status are the decode's own.
TEST(DecodeWarnings, AnIdItemThatNamesNoSourceIsNamedOnce)
{
    const std::string give = ". Give the trace source's ID, from 0x01 to 0x6f.";
    const std::string padding =
        "the ID of padding, which no trace source has, so no trace source's byte is saved for it";
    struct Case {
        const char* name;
        Config config;
        std::string warning;
    };
    const Case cases[] = {
        {"not a number", Config{.idText = "twenty"},
         "\"STM CoreSight Id\" is \"twenty\", which is not a number: the decode reads CoreSight ID 0x00, " +
             padding + give},
        {"abc", Config{.idText = "abc"},
         "\"STM CoreSight Id\" is \"abc\", which is not a number: the decode reads CoreSight ID 0x00, " +
             padding + give},
        {"empty", Config{.idText = ""},
         "\"STM CoreSight Id\" is \"\", which is not a number: the decode reads CoreSight ID 0x00, " +
             padding + give},
        {"a String item", Config{.idText = "0x10", .idString = true},
         "\"STM CoreSight Id\" is a String item, not a Num: the decode reads CoreSight ID 0x00, " + padding +
             give},
        {"more than 8 bits", Config{.idText = "0x110"},
         "\"STM CoreSight Id\" is \"0x110\": the decode reads CoreSight ID 0x10 (the low 8 bits of the "
         "value)" +
             give},
        {"padding", Config{.id = 0},
         "\"STM CoreSight Id\" is \"0x0\": the decode reads CoreSight ID 0x00, " + padding + give},
        {"reserved", Config{.id = 0x70},
         "\"STM CoreSight Id\" is \"0x70\": the decode reads CoreSight ID 0x70, an ID that CoreSight "
         "reserves (0x70 to 0x7f) and no trace source has, so its stream is the bytes that frames put under "
         "that ID, not a trace source's" +
             give},
        {"above the largest the decode takes", Config{.id = 0x7f},
         "\"STM CoreSight Id\" is \"0x7f\": the decode reads CoreSight ID 0x7f, an ID that CoreSight "
         "reserves, "
         "above the largest ID the decode takes (0x7c), so every Decode will be answered with stop reason 3 "
         "(\"Coresight ID 127 exceeds maximum valid\") and nothing written" +
             give},
        {"a misspelt item", Config{.idItem = "STM CoreSight ID2"},
         "There is no \"STM CoreSight Id\" item: the decode reads CoreSight ID 0x00, " + padding + give},
    };
    const std::vector<size_t> cuts = {16 * 60, 16 * 130};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun run = decodeTwice(c.config, onChip(), cuts, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(count(run.result.out, "DecodeResponse"), 6u) << run.result.out;
        // (The misspelt item's name draws the item check's warning too.)
        EXPECT_EQ(count(run.result.err, kWarning + c.warning + "\n"), 1u) << run.result.err;
        EXPECT_EQ(count(run.result.err, kWarning),
                  c.config.idItem == std::string("STM CoreSight Id") ? 1u : 2u)
            << run.result.err;
    }
}

namespace {

// The configuration items of an STM output of the sample stream's ID, with
// the ID item's value and further items as written (name, type, value).
struct RawItem {
    uint32_t type;
    const char* name;
    const char* value;
};

std::string itemsJson(const std::string& output, const char* idText, const std::vector<RawItem>& more)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", output.c_str(), false);
    std::vector<RawItem> all = {{TRACE_CONFIG_NUM, "STM CoreSight Id", idText}};
    all.insert(all.end(), more.begin(), more.end());
    for (const RawItem& r : all) {
        TraceConfigItem* item = items.addItem(r.type, r.name, "", false);
        gen_free_hook(item->value);
        item->value = gen_strdup(r.value);
    }
    char* text = items.toJSONText();
    std::string json = text;
    gen_free_hook(text);
    return json;
}

}  // namespace

// Each configuration's warnings about its items come once, at its first
// Decode, however many Decodes follow; a new configuration (a Configure
// message) is told again, also when it returns to one told before. The
// configuration with an ID the decode refuses is answered with stop reason
// 3 at every Decode, as its warning says.
TEST(DecodeWarnings, ItemWarningsComeOncePerConfiguration)
{
    kvt_test::TempDirEnv env;
    const std::string output = env.file("stm.bin");
    const std::vector<RawItem> moreA = {{TRACE_CONFIG_BOOL, "STM Raw Data Packet", "yes"},
                                        {TRACE_CONFIG_NUM, "HSST", "0x1"}};
    const std::vector<RawItem> moreB = {{TRACE_CONFIG_BOOL, "STM Raw Data Packets", "On"},
                                        {TRACE_CONFIG_BOOL, "STM Raw Data Packet (Core 1)", "On"}};
    const std::string a = itemsJson(output, "0x7f", moreA);
    const std::string b = itemsJson(output, "0x110", moreB);
    kvt_test::writeFile(env.file("init.json"), stm_test::initFileText(a));
    const std::vector<uint8_t> capture = onChip();
    const kvt_test::RawTraceSegment raw(capture);
    ASSERT_TRUE(raw.ok());
    stm_test::DecodeMessage d;
    d.shmKey = raw.key();
    d.numPackets = capture.size();
    d.maxPackets = capture.size();
    d.firstChunk = true;
    d.lastChunk = true;
    const std::string decode = stm_test::decodeMessageLine(d);
    auto configure = [](const std::string& items) {
        return "{\"msg\":\"Configure\",\"params\":{\"tgt_options\":" + items + "}}\n";
    };
    const std::string input = decode + decode + configure(b) + decode + decode + configure(a) + decode;
    const kvt_test::ChildResult run =
        kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")}, input);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(count(run.out, "\"stop_reason\" : 3"), 3u) << run.out;
    EXPECT_EQ(count(run.out, "\"stop_reason\" : 1"), 2u) << run.out;
    const std::string give = ". Give the trace source's ID, from 0x01 to 0x6f.\n";
    const std::string warnedA =
        kWarning +
        "The Bool item \"STM Raw Data Packet\" is \"yes\", which the decoder reads as Off: a Bool item is "
        "\"On\" or \"Off\" (in upper or lower case).\n" +
        kWarning +
        "\"HSST\" is a Num item, not a Bool: the decode reads it as Off. Give it as a Bool item.\n" +
        kWarning +
        "\"STM CoreSight Id\" is \"0x7f\": the decode reads CoreSight ID 0x7f, an ID that CoreSight "
        "reserves, "
        "above the largest ID the decode takes (0x7c), so every Decode will be answered with stop reason 3 "
        "(\"Coresight ID 127 exceeds maximum valid\") and nothing written" +
        give;
    const std::string warnedB =
        kWarning +
        "The decoder reads no item named \"STM Raw Data Packets\" (value \"On\"), so it has no effect; the "
        "nearest name the decoder reads is \"STM Raw Data Packet\", which the configuration does not hold, "
        "so "
        "it reads as Off.\n" +
        kWarning +
        "The decoder reads no item named \"STM Raw Data Packet (Core 1)\" (value \"On\"), so it has no "
        "effect: "
        "the decoder reads \"STM Raw Data Packet\" for every core, without a \"(Core N)\" suffix; the "
        "configuration does not hold it, so it reads as Off.\n" +
        kWarning +
        "\"STM CoreSight Id\" is \"0x110\": the decode reads CoreSight ID 0x10 (the low 8 bits of the "
        "value)" +
        give;
    EXPECT_EQ(run.err, warnedA + warnedB + warnedA);
    EXPECT_EQ(streamBytesIn(kvt_test::readFile(output)), kStreamBytes);
}

// An item of another type than the decoder reads draws the decoder's
// warning; where the decoder reads the item, the configuration library's own
// line comes too (a PrintToCommandPane message), a per-core item of the
// decoder's core included; another core's item, which the decoder of core 1
// does not read, draws the decoder's warning alone.
TEST(DecodeWarnings, AnItemOfAnotherTypeDrawsTheLibrarysLineWhereItIsRead)
{
    struct Case {
        const char* item;
        bool libraryLine;
    };
    const Case cases[] = {{"HSST", true}, {"Enable Trace (Core 1)", true}, {"Enable Trace (Core 2)", false}};
    const std::vector<uint8_t> capture = onChip();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        kvt_test::TempDirEnv env;
        kvt_test::writeFile(env.file("init.json"),
                            stm_test::initFileText(
                                itemsJson(env.file("stm.bin"), "0x10", {{TRACE_CONFIG_NUM, c.item, "0x1"}})));
        const kvt_test::RawTraceSegment raw(capture);
        ASSERT_TRUE(raw.ok());
        stm_test::DecodeMessage d;
        d.shmKey = raw.key();
        d.numPackets = capture.size();
        d.maxPackets = capture.size();
        d.firstChunk = true;
        d.lastChunk = true;
        const kvt_test::ChildResult run = kvt_test::runProgram(
            KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")}, stm_test::decodeMessageLine(d));
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, kWarning + "\"" + c.item +
                               "\" is a Num item, not a Bool: the decode reads it as Off. Give it as a Bool "
                               "item.\n");
        const std::string line = "{ \"msg\" : \"PrintToCommandPane\", \"error\" : false, \"message\" : \"" +
                                 kWarning + "TraceConfigItems::getBool called on non-Bool item \\\"" +
                                 c.item + "\\\".\\n\" }\n";
        EXPECT_EQ(count(run.out, line), c.libraryLine ? 1u : 0u) << run.out;
        EXPECT_EQ(count(run.out, "getBool called"), c.libraryLine ? 1u : 0u) << run.out;
    }
}

// An "STM Output File" that gives the decode no file name (a Num item, an
// empty String): the file cannot be opened, and every Decode is answered
// with stop reason 3 and the open's error, as before; the warning says
// why, once, naming the item. The decode removes no ".ready" of the
// working directory (the marker of a file without a name).
TEST(DecodeWarnings, AnOutputFileItemThatNamesNoFileIsNamedOnce)
{
    const std::string stops =
        "the decode reads no file name, so the decode has no file to open: from the Decode that first has a "
        "byte to write on, every Decode is answered with stop reason 3 (\"Unable to open : No such file or "
        "directory\") and nothing is written. ";
    struct Case {
        const char* name;
        uint32_t type;
        const char* value;
        std::string warning;
    };
    const Case cases[] = {
        {"a Num", TRACE_CONFIG_NUM, "0x5",
         "\"STM Output File\" is a Num item, not a String: " + stops + "Give it as a String item."},
        {"empty", TRACE_CONFIG_STRING, "",
         "\"STM Output File\" is \"\": " + stops + "Give the output file's name."},
    };
    const std::vector<uint8_t> capture = onChip();
    const std::vector<stm_test::CaptureChunk> chunks = stm_test::chunkAt(capture, {16 * 60, 16 * 130});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::TempDirEnv env;
        kvt_test::CwdGuard cwd(env.path());
        kvt_test::writeFile(env.file(".ready"), "another tool's marker");
        TraceConfigItems items;
        const char* choices[] = {"Trace Port", "ETB", "ETR"};
        const uint32_t ints[] = {13, 0x01, 0x53};
        items.addChoice("Trace Sink", 3, choices, "ETB", ints);
        items.addBool("STM Separate Plugin", true, false);
        items.addBool("STM Output Enabled", true, false);
        TraceConfigItem* file = items.addItem(c.type, "STM Output File", "", false);
        gen_free_hook(file->value);
        file->value = gen_strdup(c.value);
        items.addNum("STM CoreSight Id", 0x10, false);
        char* options = items.toJSONText();
        kvt_test::writeFile(env.file("init.json"), stm_test::initFileText(options));
        gen_free_hook(options);
        const kvt_test::RawTraceSegment raw(capture);
        ASSERT_TRUE(raw.ok());
        std::string input;
        for (int decode = 0; decode < 2; ++decode) {
            for (const stm_test::CaptureChunk& k : chunks) {
                stm_test::DecodeMessage d;
                d.shmKey = raw.key();
                d.packetOffset = k.offset;
                d.numPackets = k.data.size();
                d.maxPackets = capture.size();
                d.firstChunk = k.first;
                d.lastChunk = k.last;
                if (!k.first) d.startCookie = "{}";
                input += stm_test::decodeMessageLine(d);
            }
        }
        const kvt_test::ChildResult run =
            kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")}, input);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(count(run.out, "\"stop_reason\" : 3"), 6u) << run.out;
        EXPECT_EQ(count(run.out, "\"error_description\" : \"Unable to open : No such file or directory\""),
                  6u)
            << run.out;
        EXPECT_EQ(count(run.err, kWarning + c.warning + "\n"), 1u) << run.err;
        EXPECT_EQ(count(run.err, "STM Output File"), 1u) << run.err;
        EXPECT_EQ(kvt_test::readFile(env.file(".ready")), "another tool's marker");
    }
}

// A packet that the end of the capture cuts is left out of the output and
// named, in frame and raw-data modes: the file holds the whole packets
// before it, and each decode that ends inside it says so once.
TEST(DecodeWarnings, APacketCutByTheEndOfTheCaptureIsLeftOutAndNamed)
{
    stm_test::StpStream whole;
    whole.async().version(3);
    for (uint32_t i = 0; i < 200; ++i) whole.d32(0x01020304u * (i + 1));
    stm_test::StpStream cut = whole;
    cut.nibbles({6, 0xA, 0xB, 0xC});  // a D32 with three of its eight payload nibbles
    stm_test::FrameBuilder b;
    b.data(0x10, cut.bytes());
    const std::vector<uint8_t> capture = stm_test::onChipCapture(stm_test::withLead({}, b.frames()));
    const std::string warning =
        kWarning +
        "The stream of CoreSight ID 0x10 ends inside its last packet (D32): the capture "
        "holds 4 of the packet's 9 nibbles (5 missing), so the packet is left out of the "
        "output.\n";
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw data" : "frames");
        // Frames of the parsed stream are the IET output's (the STM output
        // without raw data copies the stream's bytes as they come).
        const DecodeRun run = decodeTwice(Config{.raw = raw, .iet = !raw}, capture, {16 * 20}, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.err, warning + warning);
        if (raw) {
            EXPECT_EQ(run.output.size(), 200u * 4);
            EXPECT_EQ(std::vector<uint8_t>(run.output.begin(), run.output.end()),
                      stm_test::stpRawDataBytes(whole.dataNibbles()));
        } else {
            const stm_test::FrameReadResult r =
                stm_test::readFrames(reinterpret_cast<const uint8_t*>(run.output.data()), run.output.size());
            const auto it = r.streams.find(0x10);
            ASSERT_NE(it, r.streams.end());
            EXPECT_EQ(it->second, whole.bytes());
        }
    }
}

// Bytes that are not trace, read as the contents of an on-chip buffer: an
// even byte with bit 0 set is an ID change, so random bytes name every ID
// now and then and the configured ID gets a few bytes, in which no STPv2
// ASYNC lies. The decode names that once per configuration in every form;
// full output keeps the bytes the frames give the ID. A stream whose ASYNC
// comes only after many frames of other bytes is a stream like any other.
TEST(DecodeWarnings, AStreamWithoutAnAsyncIsNamed)
{
    std::mt19937 rng(61);
    std::vector<uint8_t> junk(32 * 1024);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> junkFor10 = stm_test::readFrames(junk).streams[0x10];
    ASSERT_GT(junkFor10.size(), 0u);
    const std::vector<size_t> cuts = {16 * 60, 16 * 1000};
    struct Case {
        const char* name;
        Config config;
        const char* item;
        std::string outcome;
    };
    const Case cases[] = {
        {"full output", Config{}, "STM CoreSight Id", kNoAsyncFull},
        {"raw data", Config{.raw = true}, "STM CoreSight Id", kNoAsyncParsed},
        {"IET frames", Config{.iet = true}, "IET CoreSight Id", kNoAsyncParsed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun run = decodeTwice(c.config, junk, cuts, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(count(run.result.out, "\"stop_reason\" : 1"), 2u) << run.result.out;
        EXPECT_EQ(run.result.err, kWarning + "The bytes of CoreSight ID 0x10 (\"" + c.item + "\")" +
                                      c.outcome + kNoneHeldOne + "\n");
        if (c.config.raw || c.config.iet) {
            EXPECT_EQ(run.output, "");
        } else {
            const stm_test::FrameReadResult r =
                stm_test::readFrames(reinterpret_cast<const uint8_t*>(run.output.data()), run.output.size());
            const auto it = r.streams.find(0x10);
            ASSERT_NE(it, r.streams.end());
            EXPECT_EQ(it->second, junkFor10);
        }
    }

    // A stream of 1,500 other bytes (a row of some 100 frames of its own
    // ID) before its ASYNC, in full output and parsed; the ASYNC's first
    // 0xF in a byte's low half, or in the high half of a 0xF0 byte.
    std::vector<uint8_t> lead(1500);
    for (size_t i = 0; i < lead.size(); ++i) lead[i] = static_cast<uint8_t>(i * 7 + 3);
    for (bool fromF0 : {false, true}) {
        stm_test::StpStream late;
        late.rawBytes(lead);
        if (fromF0) late.nibble(0);
        late.async().version(3);
        for (uint32_t i = 0; i < 100; ++i) late.d32(0x01020304u * (i + 1));
        ASSERT_EQ(late.bytes()[lead.size()], fromF0 ? 0xF0 : 0xFF);
        stm_test::FrameBuilder b;
        b.data(0x10, late.bytes());
        const std::vector<uint8_t> capture = stm_test::onChipCapture(stm_test::withLead({}, b.frames()));
        for (bool raw : {false, true}) {
            SCOPED_TRACE(std::string("a late ASYNC") + (fromF0 ? " from the high half of 0xF0" : "") +
                         (raw ? ", raw data" : ", full output"));
            const DecodeRun run = decodeTwice(Config{.raw = raw}, capture, {16 * 60}, true);
            ASSERT_TRUE(run.result.exited);
            EXPECT_EQ(run.result.err, "");
            if (raw) {
                EXPECT_EQ(run.output.size(), 100u * 4);
            } else {
                EXPECT_EQ(streamBytesIn(run.output), late.bytes().size());
            }
        }
    }
}

// A trace-port capture handed over in chunks that are not read whole is
// named by its chunks, not by the IDs that thus never appeared: chunks
// shorter than one 8-byte packet (as `split -b 4` cuts it), which are not
// read at all, and chunks cut inside a packet, whose bytes after their last
// whole packet are not read. Every such chunk before the last is counted,
// with the bytes not read, however the others are cut. A chunk that starts
// off the capture's packets reads each of its packets across two of them:
// those read so up to the last chunk not read whole are lost with the
// chunks, and where the decode is back in step after them, its output is
// that of the capture without the bytes counted. The chunks after them are
// read out of step unless the bytes before them add up to whole packets;
// when they are, the warning says so with the packets read and the protocol
// errors they gave.
TEST(DecodeWarnings, TracePortChunksNotReadWholeAreNamed)
{
    const Config port{.sink = "Trace Port"};
    std::vector<uint8_t> capture = parallelPort();
    capture.resize(800);
    // 100 packets: 700 trace bytes, 43 whole frames, the ID change and 644
    // bytes of the stream. A packet lost breaks the frames: the bytes after
    // it belong to no ID (the stream's one ID change is in the first frame),
    // so a loss at packet 12 leaves the 5 frames before it (74 bytes).
    const size_t all = 43 * 15 - 1;
    const size_t beforePacket12 = 5 * 15 - 1;
    const size_t any = SIZE_MAX;  // the bytes that packets read out of step happen to give
    const std::string cut = ". Cut the capture at multiples of 8 bytes.";
    // The packets read: the whole packets of each chunk.
    auto outOfStep = [](const char* after, int packets, int errors) {
        return std::string(" and the chunks after ") + after + " were read out of step (the decode's " +
               std::to_string(packets) + " packets gave " + std::to_string(errors) +
               (errors == 1 ? " protocol error)" : " protocol errors)");
    };
    auto one = [](const std::string& bytes) {
        return "A Decode before the last chunk handed over " + bytes +
               ", less than one of the parallel trace port's 8-byte packets";
    };
    auto several = [](int chunks, int bytes) {
        return std::to_string(chunks) +
               " Decodes before the last chunk each handed over less than one of the parallel trace port's "
               "8-byte packets (" +
               std::to_string(bytes) + " bytes in all)";
    };
    const std::string notRead = ": a Decode reads whole packets only, so ";
    auto oneCut = [](int length) {
        return "A Decode before the last chunk handed over " + std::to_string(length) +
               " bytes, which is not a whole number of the parallel trace port's 8-byte packets: the rest of "
               "its last packet was not read";
    };
    auto severalCut = [](int chunks, int bytes) {
        return std::to_string(chunks) +
               " Decodes before the last chunk each handed over a length that is not a whole number of the "
               "parallel trace port's 8-byte packets: the rest of their last packets (" +
               std::to_string(bytes) + " bytes in all) was not read";
    };
    auto stepped = [](int packets, int lost) {
        return ", and " + std::to_string(packets) + (packets == 1 ? " packet" : " packets") +
               " after the first of them " + (packets == 1 ? "was" : "were") +
               " read out of step: " + std::to_string(lost) + " bytes were lost with them";
    };
    auto every = [&](size_t size) {
        std::vector<size_t> cuts;
        for (size_t at = size; at < capture.size(); at += size) cuts.push_back(at);
        return cuts;
    };
    struct Case {
        const char* name;
        std::vector<size_t> cuts;
        std::string warning;  // without the level word and the advice to cut at multiples of 8
        size_t fileBytes;     // of the stream in the output of one decode
        // The capture's bytes [first, second) that one decode loses when the
        // chunks after those not read whole are back in step: its output is
        // that of the capture without them (none: {0, 0}).
        std::pair<size_t, size_t> lost = {0, 0};
    };
    const Case cases[] = {
        {"1-byte chunks", every(1), several(799, 799) + notRead + "those bytes were not read", 0},
        {"4-byte chunks", every(4), several(199, 796) + notRead + "those bytes were not read", 0},
        {"7-byte chunks", every(7), several(114, 798) + notRead + "those bytes were not read", 0},
        {"a 1-byte first chunk",
         {1},
         one("1 byte") + notRead + "that byte was not read" + outOfStep("it", 99, 78),
         0},
        {"a 4-byte first chunk",
         {4},
         one("4 bytes") + notRead + "those bytes were not read" + outOfStep("it", 99, 74),
         0},
        {"a 7-byte first chunk",
         {7},
         one("7 bytes") + notRead + "those bytes were not read" + outOfStep("it", 99, 74),
         0},
        {"chunks of 4, 4, then the rest", {4, 8}, several(2, 8) + notRead + "those bytes were not read", 0},
        {"chunks of 1, 7, then the rest", {1, 8}, several(2, 8) + notRead + "those bytes were not read", 0},
        {"chunks of 96, 4, 8, 4, then the rest",
         {96, 100, 108, 112},
         several(2, 8) + notRead + "those bytes were not read" + stepped(1, 16),
         any,
         {96, 112}},
        {"chunks of 4, 4, 4, then the rest",
         {4, 8, 12},
         several(3, 12) + notRead + "those bytes were not read" + outOfStep("them", 98, 73),
         0},
        {"chunks of 16, 3, 2, then the rest",
         {16, 19, 21},
         several(2, 5) + notRead + "those bytes were not read" + outOfStep("them", 99, 74),
         0},
        // Cut inside a packet: the rest after its last whole packet is not
        // read; the chunks after it are read in step only when the next
        // cut makes up for it.
        // (The 4 bytes that the first case loses belong to the capture's
        // unfinished last frame.)
        {"a chunk cut inside a packet, then a last chunk of less than a packet", {796}, oneCut(796), all},
        {"a chunk cut inside a packet, then the rest",
         {100},
         oneCut(100) + outOfStep("it", 99, 65),
         beforePacket12},
        // A chunk that starts 4 bytes into a packet reads its packets out
        // of step (bytes 100 to 107 as one).
        {"chunks of 100, 12, then the rest", {100, 112}, severalCut(2, 8) + stepped(1, 16), any, {96, 112}},
        {"chunks of 100, 20, then the rest", {100, 120}, severalCut(2, 8) + stepped(2, 24), any, {96, 120}},
        {"chunks of 100, 13, then the rest",
         {100, 113},
         severalCut(2, 9) + stepped(1, 17) + outOfStep("them", 98, 66),
         any},
        // Packets read out of step after the last chunk not read whole are
        // those of the chunks after it.
        {"chunks of 100, 8, then the rest",
         {100, 108},
         oneCut(100) + outOfStep("it", 99, 65),
         beforePacket12},
        // Read out of step, as where they start tells, however few protocol
        // errors their packets give.
        {"chunks of 788, 8, then the last 4 bytes", {788, 796}, oneCut(788) + outOfStep("it", 99, 1), any},
        // Both kinds.
        {"chunks of 12, 4, then the rest",
         {12, 16},
         one("4 bytes") +
             ", and another handed over 12 bytes, which is not a whole number of packets (4 bytes after its "
             "last whole packet)" +
             notRead + "8 bytes in all were not read",
         0},
        {"chunks of 100, 4, then the rest",
         {100, 104},
         one("4 bytes") +
             ", and another handed over 100 bytes, which is not a whole number of packets (4 bytes after its "
             "last whole packet)" +
             notRead + "8 bytes in all were not read",
         beforePacket12},
        // One of each kind and the chunks after them read out of step: the
        // clause speaks of the two ("them").
        {"chunks of 100, 5, then the rest",
         {100, 105},
         one("5 bytes") +
             ", and another handed over 100 bytes, which is not a whole number of packets (4 bytes after its "
             "last whole packet)" +
             notRead + "9 bytes in all were not read" + outOfStep("them", 98, 67),
         any},
        {"chunks of 100, 8, 4, then the rest",
         {100, 108, 112},
         one("4 bytes") +
             ", and another handed over 100 bytes, which is not a whole number of packets (4 bytes after its "
             "last whole packet)" +
             notRead + "8 bytes in all were not read" + stepped(1, 16),
         any,
         {96, 112}},
        {"chunks of 100, 3, 4, 12, 4, then the rest",
         {100, 103, 107, 119, 123},
         several(3, 11) +
             ", and 2 others each handed over a length that is not a whole number of packets (8 bytes after "
             "their last whole packets in all)" +
             notRead + "19 bytes in all were not read" + stepped(1, 27) + outOfStep("them", 97, 68),
         beforePacket12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun run = decodeTwice(port, capture, c.cuts, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.err, kWarning + c.warning + cut + "\n");
        // The output of one decode (a second one goes on from the frame
        // bytes that the first left unread).
        if (c.fileBytes != any) {
            EXPECT_EQ(streamBytesIn(decodeTimes(1, port, capture, c.cuts, true).output), c.fileBytes);
        }
        if (c.lost.second > 0) {
            std::vector<uint8_t> without(capture.begin(), capture.begin() + c.lost.first);
            without.insert(without.end(), capture.begin() + c.lost.second, capture.end());
            const std::string expected = decodeTimes(1, port, without, {}, true).output;
            EXPECT_GT(streamBytesIn(expected), 0u);
            EXPECT_EQ(decodeTimes(1, port, capture, c.cuts, true).output, expected);
        }
    }
}

namespace {

// A trace data buffer of "ETM Separate Streams": each block after its
// 32-bit little-endian size (events, one data block per configured ID,
// timestamps), or the bytes given as they are.
std::vector<uint8_t> dataBuffer(const std::vector<std::vector<uint8_t>>& blocks)
{
    std::vector<uint8_t> b;
    for (const std::vector<uint8_t>& block : blocks) {
        const auto n = static_cast<uint32_t>(block.size());
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
        b.insert(b.end(), block.begin(), block.end());
    }
    return b;
}

// Each buffer as one Decode's chunk, the decodes one after another, replayed
// from a transcript (-replay).
kvt_test::ChildResult replayEach(const Config& config, const std::vector<std::vector<uint8_t>>& buffers,
                                 std::string* output)
{
    kvt_test::TempDirEnv env;
    const std::string dir = env.file("rec");
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(
        stm_test::writeTranscriptDir(dir, initFile(config, env.file("stm.bin")), buffers, buffers.size()));
    const kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", dir}, "");
    *output = kvt_test::readFile(env.file("stm.bin"));
    return r;
}

}  // namespace

// A trace data buffer ("ETM Separate Streams") that is refused, or skipped
// because a stream cannot take it, is dropped whole: each Decode that
// brings one says why, in direct mode and in a replay; the responses, the
// exit status and the (empty) output are those of the decode without the
// warning.
TEST(DecodeWarnings, ADroppedTraceDataBufferIsNamedAtEachDecode)
{
    const Config sep{.sink = "Trace Port", .raw = true, .separate = true};
    std::vector<uint8_t> stream = stm_test::StpStream().async().version(3).d8(0x41).d8(0x42).bytes();
    const std::string dropped =
        kWarning +
        "The trace data buffer of a Decode (\"ETM Separate Streams\" is On) was dropped whole, so the output "
        "holds none of its bytes. ";
    const std::string tooLarge = "Invalid trace data buffer. Total size in headers is larger than buffer: ";
    std::vector<uint8_t> cutData = dataBuffer({{}, stream, {}});
    cutData.resize(4 + 4 + 5);
    std::vector<uint8_t> overlong = dataBuffer({{}, stream, {}});
    overlong[4] = 0x40;  // the data block's size: 64 bytes
    struct Case {
        const char* name;
        std::vector<uint8_t> buffer;
        std::string reason;
        bool replay;  // also replayed (a replay's blocks are at most 2 MiB)
    };
    // Without one of its blocks, the buffer's sizes run out before the
    // timestamps block's (the stream's block read as the events, the empty
    // block's size as the data's).
    const std::string noTimestamps =
        tooLarge + "the buffer holds " + std::to_string(8 + stream.size()) +
        " bytes, and the size of its timestamps block (block 3 of 3) would be the 4 "
        "bytes at byte " +
        std::to_string(8 + stream.size());
    const Case cases[] = {
        {"without its timestamps block", dataBuffer({{}, stream}), noTimestamps, true},
        {"without its events block", dataBuffer({stream, {}}), noTimestamps, true},
        {"a data block cut short", cutData,
         tooLarge +
             "the buffer holds 13 bytes, and the size of its data block of CoreSight ID 0x10 (block 2 of "
             "3) says " +
             std::to_string(stream.size()) + " bytes from byte 8",
         true},
        {"sizes past its end", overlong,
         tooLarge + "the buffer holds " + std::to_string(overlong.size()) +
             " bytes, and the size of its data block of CoreSight ID 0x10 (block 2 of 3) says 64 bytes from "
             "byte 8",
         true},
        {"events not whole entries", dataBuffer({{1, 2, 3, 4, 5}, stream, {}}),
         "Invalid trace data buffer. Event block size is not a multiple of 12", true},
        {"a stream that cannot take its data", dataBuffer({{}, std::vector<uint8_t>(0x240001, 0xFF), {}}),
         "Its data block of CoreSight ID 0x10 brings 2359297 bytes, more than the ID's stream takes (at most "
         "2359296 bytes, and it still holds 0)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = dropped + c.reason + ".\n";
        const DecodeRun run = decodeTwice(sep, c.buffer, {}, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(count(run.result.out, "\"stop_reason\" : 1"), 2u) << run.result.out;
        EXPECT_EQ(run.result.err, expected + expected);
        EXPECT_EQ(run.output, "");
        if (!c.replay) continue;
        std::string output;
        const kvt_test::ChildResult replay = replayEach(sep, {c.buffer, c.buffer, c.buffer}, &output);
        ASSERT_TRUE(replay.exited);
        EXPECT_EQ(replay.exitCode, 0);
        EXPECT_EQ(replay.err, expected + expected + expected);
        EXPECT_EQ(output, "");
    }

    // A buffer that is taken says nothing; one whose stream held no ASYNC
    // draws the warning of the other forms of input, once.
    const std::vector<uint8_t> good = dataBuffer({{}, stream, {}});
    std::vector<uint8_t> junk(600);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> junkBuffer = dataBuffer({{}, junk, {}});
    const std::string none =
        "No other configured ID's bytes held one in this decode. Do the trace data buffers hold STPv2 trace, "
        "and "
        "does the decode start before an ASYNC of the trace (one that starts between two finds none before "
        "the "
        "next)?\n";
    struct Form {
        const char* name;
        Config config;
        const char* item;
        std::string outcome;
    };
    const Form forms[] = {
        {"raw data", sep, "STM CoreSight Id", kNoAsyncParsed},
        {"full output", Config{.sink = "Trace Port", .separate = true}, "STM CoreSight Id", kNoAsyncFull},
        {"IET frames", Config{.sink = "Trace Port", .iet = true, .separate = true}, "IET CoreSight Id",
         kNoAsyncParsed},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        const DecodeRun works = decodeTwice(f.config, good, {}, true);
        EXPECT_EQ(works.result.err, "");
        EXPECT_NE(works.output, "");
        const DecodeRun run = decodeTwice(f.config, junkBuffer, {}, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.err,
                  kWarning + "The bytes of CoreSight ID 0x10 (\"" + f.item + "\")" + f.outcome + none);
    }
}

// The no-ASYNC warning is given once per configuration: a Configure message
// makes a new one, which is told again.
TEST(DecodeWarnings, TheNoAsyncWarningIsGivenAgainAfterAConfigure)
{
    kvt_test::TempDirEnv env;
    const std::string init = initFile(Config{.raw = true}, env.file("stm.bin"));
    kvt_test::writeFile(env.file("init.json"), init);
    std::mt19937 rng(61);
    std::vector<uint8_t> junk(32 * 1024);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
    const kvt_test::RawTraceSegment raw(junk);
    ASSERT_TRUE(raw.ok());
    stm_test::DecodeMessage d;
    d.shmKey = raw.key();
    d.numPackets = junk.size();
    d.maxPackets = junk.size();
    d.firstChunk = true;
    d.lastChunk = true;
    const std::string decode = stm_test::decodeMessageLine(d);
    // The init file's items, sent again.
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", env.file("stm.bin").c_str(), false);
    items.addNum("STM CoreSight Id", 0x10, false);
    items.addBool("STM Raw Data Packet", true, false);
    char* text = items.toJSONText();
    const std::string configure =
        "{\"msg\":\"Configure\",\"params\":{\"tgt_options\":" + std::string(text) + "}}\n";
    gen_free_hook(text);
    const kvt_test::ChildResult run =
        kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")},
                             decode + decode + configure + decode + decode);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
    const std::string warning = kWarning + "The bytes of CoreSight ID 0x10 (\"STM CoreSight Id\")" +
                                kNoAsyncParsed + kNoneHeldOne + "\n";
    EXPECT_EQ(run.err, warning + warning);
}

namespace {

// A stream of a trace source: an ASYNC, then D32 packets.
std::vector<uint8_t> stpStream(uint32_t packets, uint32_t seed)
{
    stm_test::StpStream s;
    s.async().version(3);
    for (uint32_t i = 0; i < packets; i++) s.d32(seed * 0x01000193u + i);
    return s.bytes();
}

// Bytes of a source that sends no STPv2: no 0xF nibble at all.
std::vector<uint8_t> otherSource(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x12 + i % 0x50);
    return b;
}

}  // namespace

// The no-ASYNC warning names the IDs whose bytes held an ASYNC in the
// decode, configured or not, one or several (also one whose ASYNC starts in
// the high half of a 0xF0 byte): an ID that names another kind of source
// beside the STPv2 ones points at them. A list item that names several IDs
// asks of them all. A decode with no ASYNC anywhere (a window of the trace
// that starts between two) gets the advice on the capture, the sink and the
// window.
TEST(DecodeWarnings, TheNoAsyncWarningNamesTheIdsThatHeldOne)
{
    using Runs = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
    auto captureOf = [](const Runs& runs) {
        stm_test::FrameBuilder b;
        for (const auto& [id, bytes] : runs) b.data(id, bytes);
        return stm_test::onChipCapture(stm_test::withLead({}, b.frames()));
    };
    Runs four;
    for (uint8_t id = 0x10; id <= 0x13; ++id) four.emplace_back(id, stpStream(50, id));
    four.emplace_back(0x30, otherSource(2000));
    for (uint8_t id = 0x10; id <= 0x13; ++id) four.emplace_back(id, stpStream(20, id + 1));
    const Runs one = {{0x11, stpStream(50, 1)}, {0x30, otherSource(2000)}, {0x11, stpStream(20, 2)}};
    // The ASYNC's 21 0xF nibbles from the high half of a 0xF0 byte on.
    stm_test::StpStream f0;
    f0.rawBytes(otherSource(100)).nibble(0).async().version(3).d32(0x01020304u);
    const Runs oneFromF0 = {{0x11, f0.bytes()}, {0x30, otherSource(2000)}};
    const Runs list = {{0x10, stpStream(50, 1)}, {0x30, otherSource(2000)}, {0x11, stpStream(50, 2)}};
    const std::string stm = "The bytes of CoreSight ID 0x30 (\"STM CoreSight Id\")";
    const std::string iet = "The bytes of CoreSight ID 0x30 (\"IET CoreSight Ids\")";
    const std::string oneId =
        "The bytes of CoreSight ID 0x11 held one: does \"STM CoreSight Id\" name the STPv2 trace source's "
        "ID?\n";
    const std::string fourIds =
        "The bytes of CoreSight IDs 0x10, 0x11, 0x12, 0x13 held one: does \"STM CoreSight Id\" name the "
        "STPv2 trace source's ID?\n";
    struct Case {
        const char* name;
        Config config;
        Runs runs;
        std::string err;  // after the level word
    };
    const Case cases[] = {
        {"four IDs, full output", Config{.id = 0x30}, four, stm + kNoAsyncFull + fourIds},
        {"four IDs, raw data", Config{.id = 0x30, .raw = true}, four, stm + kNoAsyncParsed + fourIds},
        {"one ID, full output", Config{.id = 0x30}, one, stm + kNoAsyncFull + oneId},
        {"one ID, raw data", Config{.id = 0x30, .raw = true}, one, stm + kNoAsyncParsed + oneId},
        {"one ID from 0xF0, full output", Config{.id = 0x30}, oneFromF0, stm + kNoAsyncFull + oneId},
        {"one ID from 0xF0, raw data", Config{.id = 0x30, .raw = true}, oneFromF0,
         stm + kNoAsyncParsed + oneId},
        {"a list of two IDs", Config{.iet = true, .idList = "0x10,0x30"}, list,
         iet + kNoAsyncParsed +
             "The bytes of CoreSight IDs 0x10, 0x11 held one: does \"IET CoreSight Ids\" name the STPv2 "
             "trace "
             "sources' IDs?\n"},
        {"a list of one ID", Config{.iet = true, .idList = "0x30"}, list,
         iet + kNoAsyncParsed +
             "The bytes of CoreSight IDs 0x10, 0x11 held one: does \"IET CoreSight Ids\" name the STPv2 "
             "trace "
             "source's ID?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeRun run = decodeTwice(c.config, captureOf(c.runs), {16 * 100}, true);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.err, kWarning + c.err);
    }

    // The trace's first decode holds its ASYNC; the next one, a window of
    // the same stream from a packet after it on, holds none.
    stm_test::StpStream packets;
    for (uint32_t i = 0; i < 300; i++) packets.d32(0x01020304u * (i + 1));
    stm_test::FrameBuilder first;
    first.data(0x10, stpStream(300, 1));
    stm_test::FrameBuilder window;
    window.data(0x10, packets.bytes());
    const DecodeRun run =
        decodeEach(Config{.raw = true}, {stm_test::onChipCapture(stm_test::withLead({}, first.frames())),
                                         stm_test::onChipCapture(stm_test::withLead({}, window.frames()))});
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.err, kWarning + "The bytes of CoreSight ID 0x10 (\"STM CoreSight Id\")" +
                                  kNoAsyncParsed + kNoneHeldOne + "\n");
}

// The search of the IDs that are not configured covers the first MiB of each
// one's bytes in a decode: an ASYNC that ends with its last byte is named,
// one that ends a byte later is not.
TEST(DecodeWarnings, TheSearchOfOtherIdsCoversTheirFirstMiB)
{
    const size_t mib = 1u << 20;
    for (size_t lead : {mib - 11, mib - 10}) {
        SCOPED_TRACE(std::to_string(lead) + " bytes before the ASYNC");
        std::vector<uint8_t> stream = otherSource(lead);
        const std::vector<uint8_t> async = stpStream(4, 1);
        stream.insert(stream.end(), async.begin(), async.end());
        stm_test::FrameBuilder b;
        b.data(0x20, stream);
        const std::vector<uint8_t> capture = stm_test::onChipCapture(stm_test::withLead({}, b.frames()));
        const DecodeRun run = decodeEach(Config{.id = 0x22}, {capture});
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(
            run.result.err,
            kWarning +
                "CoreSight ID 0x22 (\"STM CoreSight Id\") never appeared in this decode, so the output holds "
                "no byte of it. The source IDs in this decode: 0x20; the bytes of " +
                (lead == mib - 11 ? "0x20 held an STPv2 ASYNC"
                                  : "none held an STPv2 ASYNC in their first MiB") +
                ".\n");
    }
}
