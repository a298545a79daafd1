// The decode driver: raw-data geometry and its checks, stop reasons, trim,
// buffer hand-over, transcripts, cookies, the raw-packets file, the
// response's JSON form and the bytestream branch.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "decode_fixture.h"
#include "gtest/gtest.h"
#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/platform/kvt_shmseg.h"
#include "support/test_support.h"

using namespace decode_test;

namespace {

// Drives the trace plugin's decode path through a fake decoder and a fake client, and checks what
// each decode request turns into. It covers which raw bytes and timestamps the decoder is handed,
// when a request is refused before the decoder runs, and which stop reason and error text the
// response carries. It also covers how many packets are kept, which shared output buffer is named,
// and how requests, responses and markers are written to and read from JSON. Most tests build a
// Rig, give it bytes through the source or a peer segment, call runDecode and inspect the response
// the client recorded last. The bytestream tests swap in a fake backend whose stream buffers count
// what is encoded into them, and kSmallBuffer keeps every output buffer at 0x10000 bytes.
constexpr uint32_t kSmallBuffer = 0x10000;

// Init data every rig starts from: two cores and the arch value 48, as given. The raw-packets file
// test expects "core2" in the file name with this data.
TracePluginInitData plainInit()
{
    TracePluginInitData d;
    d.core_num = 2;
    d.arch = 48;
    return d;
}

// A decoder with small output buffers and a client.
struct Rig {
    // The client member is declared before the plugin, so it is built first and destroyed last,
    // and the plugin never holds the address of a dead client. The buffer size is set after
    // construction but before any decode, which is when an output segment is first made.
    Rig()
    {
        TracePluginInitData d = plainInit();
        plugin = std::make_unique<FakeDecoder>(&client, &d);
        plugin->plugin_info.output_buffer_size = kSmallBuffer;
    }
    FakeClient client;
    std::unique_ptr<FakeDecoder> plugin;
    // Reads the response recorded most recently; it is only valid after at least one runDecode has
    // produced a response.
    const SeenResponse& last() const { return client.responses.back(); }
};

// Sets only the key and the chunk geometry (packet_offset, num_packets, max_packets); every other
// request field keeps DecodeRequest's default. Tests that serve bytes through the source pass key
// 0 here.
DecodeRequest request(uint32_t key, uint32_t offset, uint32_t count, uint32_t max)
{
    DecodeRequest r;
    r.shm_key = key;
    r.packet_offset = offset;
    r.num_packets = count;
    r.max_packets = max;
    return r;
}

// One decode of the chunk (offset, count, max) over the bytes: served by the
// source as they are, or from a segment holding them.
void decodeChunk(Rig& rig, bool served, const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t count,
                 uint32_t max)
{
    // Both branches must reach the same geometry: the served branch hands the bytes to the source
    // directly, and the other puts them in a real shared segment under a fresh key. Because
    // ASSERT_TRUE in a void helper only returns from this helper, callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    if (served) {
        rig.plugin->source.serve(bytes);
        runDecode(*rig.plugin, request(0, offset, count, max));
    } else {
        // The segment lives until the end of this branch, so it outlasts the decode that reads it.
        PeerSegment seg(freshKey(), bytes);
        ASSERT_TRUE(seg.ok());
        runDecode(*rig.plugin, request(seg.key(), offset, count, max));
    }
}

// Addresses step by 4 from 0x1000, and the sixth argument steps from 100, so later checks can tell
// from an address alone which packet survived and in what order.
void addInstructions(FakeDecoder& d, int n)
{
    for (int i = 0; i < n; ++i) d.addInstructionPacket(0x1000 + 4 * i, 0xE1A00000, 4, 1, 0, 100 + i, false);
}

// The bytes of a buffer's packets, as the client reads them.
std::string packetBytes(const TS_Packet_Buf* b)
{
    // Copies the packets' bytes rather than pointing at them, so a later comparison shows whether
    // the buffer was written in between.
    return std::string(reinterpret_cast<const char*>(b->begin), b->packetCount() * sizeof(TS_Packet));
}

// Little-endian read: bytes are folded from b[at+7] down to b[at], so b[at] ends up lowest. For
// example, bytes 2,0,0,0,0,0,0,0 give 2.
uint64_t le64(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

}  // namespace

// ---- Geometry -----------------------------------------------------------------

struct GeometryCase {
    const char* name;
    uint32_t unit;
    bool timestamps;  // has_timestamps, not embedded
    bool embedded;    // timestamps_embedded_in_packets
    uint32_t offset, count, max;
    size_t raw_at, raw_len;
    size_t ts_at;  // ts_len = 8 * count when timestamps
};

// The bool picks the source path: true serves the bytes directly, false places them in a segment.
class DecodeGeometry : public ::testing::TestWithParam<std::tuple<GeometryCase, bool>> {};

TEST_P(DecodeGeometry, ChunkAndTimestampsAreWhereTheRequestSays)
{
    const auto& [c, replay] = GetParam();
    kvt_test::TempDirEnv env;
    // The area holds max packets of unit bytes, followed by one 8-byte timestamp per packet when
    // timestamps are separate. For unit4_timestamps this gives 4*100 + 8*100 = 1200 bytes, and the
    // first requested timestamp sits at 4*100 + 8*10 = 480, the table's ts_at.
    const uint32_t area = c.unit * c.max + (c.timestamps ? 8 * c.max : 0);
    const std::vector<uint8_t> bytes = pattern(area);

    Rig rig;
    rig.plugin->unit = c.unit;
    // Embedded timestamps still set has_timestamps; the embedded flag is what keeps the driver
    // from reading a separate timestamp area, so that case expects no timestamps.
    rig.plugin->plugin_info.has_timestamps = c.timestamps || c.embedded;
    rig.plugin->plugin_info.timestamps_embedded_in_packets = c.embedded;

    ASSERT_NO_FATAL_FAILURE(decodeChunk(rig, replay, bytes, c.offset, c.count, c.max));
    ASSERT_EQ(rig.plugin->calls, 1);
    // The chunk starts at unit*offset and runs unit*count bytes. For unit4 that is 4*10 = 40 and
    // 4*5 = 20, the table's raw_at and raw_len.
    EXPECT_EQ(rig.plugin->raw,
              std::vector<uint8_t>(bytes.begin() + c.raw_at, bytes.begin() + c.raw_at + c.raw_len));
    if (c.timestamps) {
        ASSERT_EQ(rig.plugin->timestamps.size(), c.count);
        for (uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(rig.plugin->timestamps[i], le64(bytes, c.ts_at + 8 * i));
    } else {
        EXPECT_TRUE(rig.plugin->timestamps.empty());
    }
    // A chunk inside the area decodes with stop reason 0 and no error text.
    EXPECT_EQ(rig.last().plain.stop_reason, 0u);
    EXPECT_FALSE(rig.last().has_error);
}

// empty_chunk asks for 0 packets at offset 100 of 100. It is inside the area, so the decoder still
// runs once and gets no bytes, starting at 4*100 = 400. whole_segment takes all 64 two-byte units,
// which is 128 bytes from 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeGeometry,
    ::testing::Combine(
        ::testing::Values(GeometryCase{"unit4", 4, false, false, 10, 5, 100, 40, 20, 0},
                          GeometryCase{"unit4_timestamps", 4, true, false, 10, 5, 100, 40, 20, 480},
                          GeometryCase{"stm_embedded", 1, false, true, 3, 7, 50, 3, 7, 0},
                          GeometryCase{"whole_segment", 2, false, false, 0, 64, 64, 0, 128, 0},
                          GeometryCase{"empty_chunk", 4, false, false, 100, 0, 100, 400, 0, 0}),
        ::testing::Bool()),
    [](const auto& info) {
        // Each case is run twice and named with its source path, for example unit4_served and
        // unit4_segment.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_served" : "_segment");
    });

// ---- Requests outside what is present (mended) ------------------------------------

struct RangeCase {
    const char* name;
    uint32_t unit;
    bool timestamps;
    uint32_t offset, count, max;
    uint32_t present;  // segment size or replay block length
};

class DecodeOutOfRange : public ::testing::TestWithParam<std::tuple<RangeCase, bool>> {};

// Every case asks for more than the area holds, so the driver must refuse before calling the
// decoder and still send exactly one response.
TEST_P(DecodeOutOfRange, AnsweredWithAnErrorAndNothingRead)
{
    const auto& [c, replay] = GetParam();
    kvt_test::TempDirEnv env;
    Rig rig;
    rig.plugin->unit = c.unit;
    rig.plugin->plugin_info.has_timestamps = c.timestamps;
    // The bytes present are sized from the table, independent of unit*max, so a request can reach
    // past them.
    const std::vector<uint8_t> bytes = pattern(c.present);
    ASSERT_NO_FATAL_FAILURE(decodeChunk(rig, replay, bytes, c.offset, c.count, c.max));
    EXPECT_EQ(rig.plugin->calls, 0) << "the decoder must not run";
    ASSERT_EQ(rig.client.responses.size(), 1u);
    // The out-of-range answer is stop reason 3 with zero packets. rfind(...,0)==0 checks that the
    // error starts with the prefix, so it may go on with details.
    EXPECT_EQ(rig.last().plain.stop_reason, 3u);
    EXPECT_EQ(rig.last().plain.num_packets, 0u);
    EXPECT_EQ(rig.last().error.rfind("Decode request out of range", 0), 0u) << rig.last().error;

    // The next, sound request is served normally.
    rig.plugin->shmDone(rig.last().plain.shm_key);
}

// Worked limits: chunk_past_max needs 10+95 = 105 packets of 100. max_past_present needs 5000
// one-byte units of 4096. timestamps_past_present needs 4*100 + 8*100 = 1200 bytes of 1000.
// products_beyond_32_bits has 4*0xFFFFFFFF, which needs more than 32 bits. In sum_wraps_32_bits,
// 0xFFFFFFFF+2 wraps to 1 in 32 bits, which a wrapping check would wrongly accept against max
// 0x10.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeOutOfRange,
    ::testing::Combine(::testing::Values(RangeCase{"chunk_past_max", 1, false, 10, 95, 100, 4096},
                                         RangeCase{"max_past_present", 1, false, 0, 10, 5000, 4096},
                                         RangeCase{"timestamps_past_present", 4, true, 0, 10, 100, 1000},
                                         RangeCase{"products_beyond_32_bits", 4, false, 0xFFFFFFF0u, 0x20,
                                                   0xFFFFFFFFu, 4096},
                                         RangeCase{"sum_wraps_32_bits", 1, false, 0xFFFFFFFFu, 2, 0x10,
                                                   4096}),
                       ::testing::Bool()),
    [](const auto& info) {
        // Each case is run twice and named with its source path.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_served" : "_segment");
    });

TEST(DecodeDriver, ASourceThatCannotServeTheRequestFailsOnlyThatRequest)
{
    Rig rig;
    kvt_test::StderrCapture capture;
    // freshKey names no segment, so the fetch fails at the shared-memory lookup, and the stderr
    // line is captured to check its text.
    runDecode(*rig.plugin, request(freshKey(), 0, 1, 1));  // no such segment
    const std::string err = capture.finish();
    EXPECT_NE(err.find("Decode shmget failed"), std::string::npos) << err;
    EXPECT_EQ(rig.plugin->calls, 0) << "the decoder must not run";
    ASSERT_EQ(rig.client.responses.size(), 1u);
    EXPECT_EQ(rig.last().plain.stop_reason, 3u);
    EXPECT_EQ(rig.last().error, "Decode shmget failed");
    // The driver releases the raw data even when the fetch failed, so the source sees one release
    // per request.
    EXPECT_EQ(rig.plugin->source.releases, 1) << "a failed fetch is released too";

    // The next request is served as usual.
    PeerSegment seg(freshKey(), pattern(16));
    // A sound request on the same plugin works afterwards: the earlier failure left no state
    // behind that blocks the next request.
    runDecode(*rig.plugin, request(seg.key(), 0, 4, 16));
    EXPECT_EQ(rig.plugin->calls, 1);
    EXPECT_EQ(rig.last().plain.stop_reason, 0u);
    // The source records the whole 16-byte segment as the area, not just the 4-packet chunk.
    EXPECT_EQ(rig.plugin->source.last_area.size, 16u);
}

TEST(DecodeDriver, WithoutASourceEveryRequestFails)
{
    Rig rig;
    // With no raw source at all, the driver answers with its own error instead of calling the
    // decoder.
    rig.plugin->setRawSource(nullptr);
    kvt_test::StderrCapture capture;
    runDecode(*rig.plugin, request(0, 0, 1, 1));
    capture.finish();
    EXPECT_EQ(rig.plugin->calls, 0);
    EXPECT_EQ(rig.last().plain.stop_reason, 3u);
    EXPECT_EQ(rig.last().error, "Decode has no raw-trace source");
}

// A request that cannot be served carries what kind of failure it is and
// where in the raw area it was met, up to its response; the first failure
// found is the one it keeps.
TEST(DecodeDriver, AFailedRequestCarriesItsCodeAndWhereItWasMet)
{
    // The offset reported for failures that are not tied to a place in the raw area.
    constexpr uint64_t kNone = TraceStatus::kNoOffset;
    struct Case {
        const char* name;
        uint32_t offset, count, max, present;
        const char* cookie;
        bool source;
        TraceErrorCode code;
        uint64_t at;
    };
    // The offset records where the failure was met: for chunk_past_max it is max (100), and for
    // max_past_present it is the 4096 bytes present. range_before_cookie is both out of range and
    // has bad JSON, yet keeps the range error because that check comes first.
    const Case cases[] = {
        {"chunk_past_max", 10, 95, 100, 4096, nullptr, true, TraceErrorCode::kRequestOutOfRange, 100},
        {"max_past_present", 0, 10, 5000, 4096, nullptr, true, TraceErrorCode::kRequestOutOfRange, 4096},
        {"cookie_not_json", 0, 10, 100, 4096, "{x", true, TraceErrorCode::kCookieNotJson, kNone},
        {"range_before_cookie", 10, 95, 100, 4096, "{x", true, TraceErrorCode::kRequestOutOfRange, 100},
        {"no_source", 0, 1, 1, 0, nullptr, false, TraceErrorCode::kNoRawSource, kNone},
        {"sound", 0, 10, 100, 4096, "{}", true, TraceErrorCode::kNone, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh rig, so no status carries over from the previous case.
        Rig rig;
        rig.plugin->unit = 1;
        if (c.source)
            rig.plugin->source.serve(pattern(c.present));
        else
            rig.plugin->setRawSource(nullptr);
        // The served source ignores the key, so 0 is passed as in decodeChunk.
        DecodeRequest q = request(0, c.offset, c.count, c.max);
        q.start_cookie = const_cast<char*>(c.cookie);
        DecodeInfo info;
        kvt_test::StderrCapture capture;
        // fetchRawData is called on its own, not through runDecode, so request_status can be read
        // before any decode or response happens.
        rig.plugin->fetchRawData(&q, &info);
        capture.finish();
        EXPECT_EQ(info.request_status.code(), c.code);
        EXPECT_EQ(info.request_status.offset(), c.at);
        // A message is present exactly when there is an error code.
        EXPECT_EQ(info.request_status.message().empty(), c.code == TraceErrorCode::kNone);
        // Each direct fetch is paired with freeing the info and releasing the raw data, as
        // runDecode would do.
        DecodeInfo_Free(&info);
        rig.plugin->releaseRawData();
    }
}

// ---- Stop reasons ---------------------------------------------------------------------

struct StopCase {
    const char* name;
    uint32_t decoder_reason;
    bool last_chunk;
    bool overlap_merge;
    int stop;  // 0 none, 1 with message "x", 2 without message
    uint32_t expected;
    const char* expected_error;  // null: none
};

class DecodeStopReason : public ::testing::TestWithParam<StopCase> {};

// Checks how the driver combines the decoder's own stop reason, the last_chunk flag, an overlap
// merge and a stop request into the one reason the response carries.
TEST_P(DecodeStopReason, MappedFromDecoderChunkAndStopRequest)
{
    const StopCase& c = GetParam();
    Rig rig;
    // Shingle mode with an empty marker list turns on the overlap merge.
    if (c.overlap_merge) {
        rig.plugin->shingle = true;
        rig.plugin->setOverlapMarkers(nullptr, 0);
    }
    // The body stands in for the decoder. Reason 3 comes with error text, as the decoder would
    // give it, and the stop calls are made from inside the decode, as a real decoder would make
    // them.
    rig.plugin->body = [&](FakeDecoder& d, DecodeInfo*, DecodeResponse* r) {
        r->stop_reason = c.decoder_reason;
        if (c.decoder_reason == 3) r->error_description = gen_strdup("decoder says");
        if (c.stop == 1) d.stopDecodeWithMessage("x");
        if (c.stop == 2) d.requestStopAtMarker();
    };
    // An empty chunk is enough here because the body ignores the raw data. The segment supplies a
    // key that exists.
    DecodeRequest q = request(0, 0, 0, 0);
    q.last_chunk = c.last_chunk;
    PeerSegment seg(freshKey(), pattern(16));
    q.shm_key = seg.key();
    runDecode(*rig.plugin, q);
    EXPECT_EQ(rig.last().plain.stop_reason, c.expected);
    if (c.expected_error) {
        EXPECT_EQ(rig.last().error, c.expected_error);
    } else {
        EXPECT_FALSE(rig.last().has_error);
    }
    // The stop request must be cleared after every decode, so it cannot leak into the next
    // request.
    EXPECT_FALSE(rig.plugin->stopRequest().requested());
    EXPECT_EQ(rig.plugin->stopRequest().pending(), 0u);
}

// The table shows the rules. Reason 0 becomes 1 on the last chunk, and also with an overlap merge
// when it is not the last chunk. With a merge on the last chunk, reasons 0 and 1 become 0. A stop
// with a message always gives 3, and its text "x" replaces the decoder's "decoder says". A plain
// stop request gives 0 even over reason 1 or on the last chunk. Reasons 2 and 3 pass through.
INSTANTIATE_TEST_SUITE_P(Table, DecodeStopReason,
                         ::testing::Values(StopCase{"d0", 0, false, false, 0, 0, nullptr},
                                           StopCase{"d0_last", 0, true, false, 0, 1, nullptr},
                                           StopCase{"d1", 1, false, false, 0, 1, nullptr},
                                           StopCase{"d1_last", 1, true, false, 0, 1, nullptr},
                                           StopCase{"d2", 2, false, false, 0, 2, nullptr},
                                           StopCase{"d2_last", 2, true, false, 0, 2, nullptr},
                                           StopCase{"d3", 3, false, false, 0, 3, "decoder says"},
                                           StopCase{"d0_merge", 0, false, true, 0, 1, nullptr},
                                           StopCase{"d0_merge_last", 0, true, true, 0, 0, nullptr},
                                           StopCase{"d1_merge_last", 1, true, true, 0, 0, nullptr},
                                           StopCase{"stop_message", 0, false, false, 1, 3, "x"},
                                           StopCase{"stop_message_last", 0, true, false, 1, 3, "x"},
                                           StopCase{"stop_message_over_decoder", 3, false, false, 1, 3, "x"},
                                           StopCase{"stop_plain_last", 0, true, false, 2, 0, nullptr},
                                           StopCase{"stop_plain_d1", 1, false, false, 2, 0, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike the d0_merge case, the decoder here delivers packets during the merge, and the driver
// adds a notice after them.
TEST(DecodeDriver, OverlapMergeThatDeliveredPacketsSaysTraceMayBeMissing)
{
    Rig rig;
    rig.plugin->shingle = true;
    rig.plugin->setOverlapMarkers(nullptr, 0);
    rig.plugin->body = [](FakeDecoder& d, DecodeInfo*, DecodeResponse* r) {
        addInstructions(d, 3);
        r->num_packets = 3;
    };
    PeerSegment seg(freshKey(), pattern(16));
    runDecode(*rig.plugin, request(seg.key(), 0, 0, 0));
    const SeenResponse& s = rig.last();
    // With a merge that did not end on the last chunk, the reason becomes 1, as in d0_merge.
    EXPECT_EQ(s.plain.stop_reason, 1u);
    // Event 73 is beyond the default limit of 66: it arrives as its text.
    ASSERT_GT(s.plain.num_packets, 3u);
    std::string text;
    // Starts at 3 to skip the decoder's own packets. Each text packet holds up to 16 bytes, which
    // need not end in a NUL, hence strnlen with a limit of 16.
    for (size_t i = 3; i < s.packets.size(); ++i)
        if (s.packets[i].type == TS_PKT_TEXT || s.packets[i].type == TS_PKT_TEXT_CONTINUATION)
            text.append(reinterpret_cast<const char*>(s.packets[i].u.rawdata),
                        strnlen(reinterpret_cast<const char*>(s.packets[i].u.rawdata), 16));
    EXPECT_EQ(text, "Some trace may be missing for this core");
}

// ---- Trim -----------------------------------------------------------------------------

struct TrimCase {
    const char* name;
    uint32_t reported;
    bool end_cookie_not_valid;
    bool zero_switch;
    uint32_t delivered;
};

class DecodeTrim : public ::testing::TestWithParam<TrimCase> {};

// The decoder adds 10 packets but reports its own count. The response and the buffer follow the
// reported count, not the number of packets added.
TEST_P(DecodeTrim, BufferKeepsWhatTheDecoderReports)
{
    const TrimCase& c = GetParam();
    // The product switch that zeroes the plugin's output is set for this case only.
    core_test::ProductSwitchGuard sw({{XSW_TracePluginZeroOutput, c.zero_switch ? 1 : 0}});
    Rig rig;
    rig.plugin->body = [&](FakeDecoder& d, DecodeInfo*, DecodeResponse* r) {
        addInstructions(d, 10);
        r->num_packets = c.reported;
        r->end_cookie_not_valid = c.end_cookie_not_valid;
    };
    PeerSegment seg(freshKey(), pattern(16));
    runDecode(*rig.plugin, request(seg.key(), 0, 0, 0));
    // For more_than_added, the response says 12 while the buffer holds only 10: the count in the
    // response comes from the decoder's report.
    EXPECT_EQ(rig.last().plain.num_packets, c.delivered);
    // The buffer is only ever cut down to the reported count, never grown: min(reported, 10).
    EXPECT_EQ(rig.plugin->outputPacketCount(), c.reported < 10 ? c.reported : 10u);
    // Whatever survives is a prefix of what was added, so packet i still has address 0x1000 + 4*i.
    for (uint32_t i = 0; i < rig.last().packets.size(); ++i)
        EXPECT_EQ(rig.last().packets[i].address, 0x1000 + 4 * i);
}

// end_cookie_not_valid and the zero-output switch each deliver 0 packets, even though the decoder
// reports all 10.
INSTANTIATE_TEST_SUITE_P(Table, DecodeTrim,
                         ::testing::Values(TrimCase{"zero", 0, false, false, 0},
                                           TrimCase{"five", 5, false, false, 5},
                                           TrimCase{"all", 10, false, false, 10},
                                           TrimCase{"more_than_added", 12, false, false, 12},
                                           TrimCase{"end_cookie_not_valid", 10, true, false, 0},
                                           TrimCase{"zero_output_switch", 10, false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Output buffer hand-over ----------------------------------------------------------

TEST(DecodeDriver, BuffersAlternateAndOldServersReuseAHeldOne)
{
    // All the decodes read the same 16-byte segment; only the output buffers are under test.
    PeerSegment seg(freshKey(), pattern(16));
    Rig rig;
    // A version-7 server is not expected to give buffers back with shmDone.
    rig.plugin->traceserv_version = 7;
    // Three decodes with no shmDone in between: the first two use the two buffers, and the third
    // must reuse one of them.
    for (int i = 0; i < 3; ++i) runDecode(*rig.plugin, request(seg.key(), 0, 0, 0));
    const uint32_t k0 = rig.client.responses[0].plain.shm_key;
    const uint32_t k1 = rig.client.responses[1].plain.shm_key;
    EXPECT_NE(k0, k1);
    EXPECT_EQ(rig.client.responses[2].plain.shm_key, k0) << "a version-7 server lets a held buffer be reused";

    // A version-8 server that gives each buffer back gets them in turn; a
    // free current buffer is taken again.
    Rig rig8;
    // A fresh rig, so the buffers start free.
    rig8.plugin->traceserv_version = 8;
    runDecode(*rig8.plugin, request(seg.key(), 0, 0, 0));
    runDecode(*rig8.plugin, request(seg.key(), 0, 0, 0));
    const uint32_t a = rig8.client.responses[0].plain.shm_key;
    const uint32_t b = rig8.client.responses[1].plain.shm_key;
    EXPECT_NE(a, b);
    // Once a is returned, the third decode goes to a, not to b, which is still held.
    rig8.plugin->shmDone(a);
    runDecode(*rig8.plugin, request(seg.key(), 0, 0, 0));
    EXPECT_EQ(rig8.last().plain.shm_key, a);
    // Both are free now, and a, the current buffer after the third decode, is taken again rather
    // than moving on to b.
    rig8.plugin->shmDone(b);
    rig8.plugin->shmDone(a);
    runDecode(*rig8.plugin, request(seg.key(), 0, 0, 0));
    EXPECT_EQ(rig8.last().plain.shm_key, a);
    // The segment holds the packets behind no marker area (not shingle).
    EXPECT_EQ(rig8.client.responses[0].plain.packet_offset, 0u);
}

// A version-8 server that holds both buffers gets an error response that
// names no buffer, and neither held buffer is written; once it gives one
// back, decoding goes on in it.
TEST(DecodeDriver, VersionEightWithBothBuffersHeldFailsOnlyThatRequest)
{
    PeerSegment seg(freshKey(), pattern(16));
    Rig rig;
    rig.plugin->traceserv_version = 8;
    int next = 0;
    // The counter shows whether the decoder ran. Two packets give each buffer contents worth
    // comparing later.
    rig.plugin->body = [&next](FakeDecoder& p, DecodeInfo*, DecodeResponse* r) {
        addInstructions(p, 2);
        r->num_packets = 2;
        ++next;
    };
    runDecode(*rig.plugin, request(seg.key(), 0, 0, 0));
    runDecode(*rig.plugin, request(seg.key(), 0, 0, 0));
    // After two decodes, current() is the second buffer b, and its next is a, the first buffer,
    // both still held.
    const TS_Packet_Buf* a = rig.plugin->outputRings().current()->next;
    const TS_Packet_Buf* b = rig.plugin->outputRings().current();
    // Snapshots of both held buffers; a failed request must leave them unchanged.
    const std::string held_a = packetBytes(a), held_b = packetBytes(b);

    kvt_test::StderrCapture capture;
    // Version 8 with both buffers held: no buffer may be written, so the request must fail.
    runDecode(*rig.plugin, request(seg.key(), 0, 0, 0));
    const std::string err = capture.finish();
    EXPECT_NE(err.find("No available output buffers"), std::string::npos) << err;
    EXPECT_EQ(next, 2) << "the decoder must not run";
    ASSERT_EQ(rig.client.responses.size(), 3u);
    const SeenResponse& failed = rig.last();
    EXPECT_EQ(failed.plain.stop_reason, 3u);
    EXPECT_EQ(failed.error, "No available output buffers");
    // The failed response names no buffer and no trigger, so the server has nothing to read or
    // give back.
    EXPECT_EQ(failed.plain.shm_key, KVT_SHMSEG_NO_KEY);
    EXPECT_EQ(failed.plain.num_packets, 0u);
    EXPECT_EQ(failed.plain.trigger_packet_idx, TraceOutputRings::NO_TRIGGER);
    EXPECT_EQ(packetBytes(a), held_a) << "a held buffer was written";
    EXPECT_EQ(packetBytes(b), held_b) << "a held buffer was written";
    EXPECT_TRUE(a->in_use && b->in_use);

    // Returning a lets decoding go on; the next decode lands in a and runs the decoder a third
    // time.
    rig.plugin->shmDone(a->key);
    runDecode(*rig.plugin, request(seg.key(), 0, 0, 0));
    EXPECT_EQ(next, 3);
    EXPECT_EQ(rig.last().plain.shm_key, a->key);
    EXPECT_EQ(rig.last().plain.stop_reason, 0u);
    EXPECT_EQ(rig.last().plain.num_packets, 2u);
}

// An output segment that cannot be made fails the decode that wanted it
// with the reason; the next decode tries again. The packet ring meets a file
// size limit (in a child: the limit is the process's); the bytestream ring a
// backend whose buffers fail.
TEST(DecodeDriver, AnOutputSegmentThatCannotBeMadeFailsOnlyThatRequest)
{
    PeerSegment seg(freshKey(), pattern(16));
    const uint32_t key = seg.key();
    // Runs in a child because the file size limit applies to the whole process and would affect
    // later tests.
    const auto r = kvt_test::runInChild([key] {
        // Ignoring SIGXFSZ makes going past the limit fail with an error (File too large) instead
        // of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // 0x8000 bytes is below the 0x10000-byte buffers, so making a packet buffer fails.
        const rlimit limit{0x8000, 0x8000};
        // Each nonzero return code marks the check that failed, so the parent's exit code points
        // to the step.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        Rig rig;  // 0x10000-byte buffers
        runDecode(*rig.plugin, request(key, 0, 0, 0));
        runDecode(*rig.plugin, request(key, 0, 0, 0));
        // Both requests fail without the decoder running: the first failure is not cached, and the
        // second tries again and fails in the same way.
        if (rig.client.responses.size() != 2 || rig.plugin->calls != 0) return 3;
        for (const SeenResponse& seen : rig.client.responses) {
            if (seen.plain.stop_reason != 3 || seen.plain.shm_key != KVT_SHMSEG_NO_KEY) return 4;
            if (seen.error != "TS_Packet_Buf::TS_Packet_Buf shmget failed: File too large") return 5;
        }
        // A ring whose segment could not be made is not kept, which is why the next decode tries
        // again from scratch.
        if (rig.plugin->outputRings().hasPacketRing()) return 6;
        // Within the limit the same decoder decodes.
        rig.plugin->plugin_info.output_buffer_size = 0x4000;
        runDecode(*rig.plugin, request(key, 0, 0, 0));
        return rig.plugin->calls == 1 && rig.last().plain.stop_reason == 0 ? 0 : 7;
    });
    // The child must exit normally with code 0, and its stderr must carry the shmget failure text.
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("shmget failed: File too large"), std::string::npos) << r.err;
}

// ---- Cookies -----------------------------------------------------------------------------

TEST(DecodeDriver, CookieThatIsNotJsonIsAnErrorResponse)
{
    // Each of the three cookie fields is tested alone, with the other two left unset.
    const char* which[] = {"start_cookie", "end_cookie", "secondary_sync_cookie"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(which[i]);
        PeerSegment seg(freshKey(), pattern(16));
        Rig rig;
        DecodeRequest q = request(seg.key(), 0, 4, 16);
        // Points at the cookie field under test, so one loop covers all three.
        char** slot = i == 0 ? &q.start_cookie : i == 1 ? &q.end_cookie : &q.secondary_sync_cookie;
        *slot = gen_strdup("{ \"a\" : ");
        kvt_test::StderrCapture capture;
        runDecode(*rig.plugin, q);
        capture.finish();
        // The request owns the copied cookie, so it is freed once the decode is over.
        DecodeRequest_FreeCookies(&q);
        EXPECT_EQ(rig.plugin->calls, 0);
        EXPECT_EQ(rig.last().plain.stop_reason, 3u);
        // The error names the cookie field that failed, after a fixed prefix, followed by the
        // parser's own message.
        EXPECT_EQ(rig.last().error.rfind(std::string("Decode ") + which[i] + " JsParse error: ", 0), 0u)
            << rig.last().error;
    }
}

TEST(DecodeDriver, CookiesParsedAndTheDecodersCookiesSentAsText)
{
    PeerSegment seg(freshKey(), pattern(16));
    Rig rig;
    DecodeRequest q = request(seg.key(), 0, 4, 16);
    // The start cookie carries task state, which the driver applies to the plugin's task table
    // before decoding.
    q.start_cookie = gen_strdup("{\"curr_tid\": 77, \"curr_aid\": 0, \"last_tid_write_address_value\": 5}");
    q.end_cookie = gen_strdup("[1, 2]");
    std::string seen_end;
    rig.plugin->body = [&](FakeDecoder&, DecodeInfo* info, DecodeResponse* r) {
        // An ASSERT inside the lambda only returns from the lambda; a failure still marks the test
        // as failed.
        ASSERT_TRUE(JsValue_IsArray(info->end_cookie));
        ASSERT_EQ(info->secondary_sync_cookie, nullptr);
        // The decoder's end cookie goes back as JSON text in the response.
        r->end_cookie = JsValue_NewObject();
        ASSERT_TRUE(JsValue_ObjAddInt64(r->end_cookie, "frame_offset", 12));
    };
    runDecode(*rig.plugin, q);
    DecodeRequest_FreeCookies(&q);
    // curr_tid and last_tid_write_address_value come from the start cookie, and the plugin's
    // restore hook is called once for it.
    EXPECT_EQ(rig.plugin->tasks().lastTid(), 77u);
    EXPECT_EQ(rig.plugin->tasks().lastTidWriteValue(), 5u);
    EXPECT_EQ(rig.plugin->restore_calls, 1);
    // The JSON object is printed with spaces around the colon and inside the braces.
    EXPECT_EQ(rig.last().end_cookie, "{ \"frame_offset\" : 12 }");
    // The decoder set no start cookie, so the response carries an empty start cookie string.
    EXPECT_EQ(rig.last().start_cookie, "");
}

TEST(DecodeDriver, RandomDecompressionWorksOnAPrivateCopy)
{
    const std::vector<uint8_t> bytes = pattern(64);
    PeerSegment seg(freshKey(), bytes);
    Rig rig;
    // With random decompression on, the decoder must not write into the peer's segment.
    rig.plugin->setDecodeOptions({.in_random_decompression = true});
    const uint8_t* hook_saw = nullptr;
    const uint8_t* decoder_saw = nullptr;
    rig.plugin->random_hook = [&](DecodeInfo* info) {
        hook_saw = info->raw_data;
        // Writing to the copy checks that it is private: the segment itself must stay as the peer
        // wrote it.
        const_cast<uint8_t*>(info->raw_data)[0] = 0xEE;  // the copy is the decoder's to change
    };
    rig.plugin->body = [&](FakeDecoder&, DecodeInfo* info, DecodeResponse*) { decoder_saw = info->raw_data; };
    DecodeRequest q = request(seg.key(), 8, 16, 64);
    DecodeInfo info;
    rig.plugin->fetchRawData(&q, &info);
    // After the fetch, the info points into the segment.
    const uint8_t* in_segment = info.raw_data;
    // decode is called directly, so the raw pointer can be compared before and after it.
    rig.plugin->decode(&info);
    EXPECT_NE(hook_saw, nullptr);
    EXPECT_NE(hook_saw, in_segment);
    EXPECT_EQ(decoder_saw, hook_saw);
    EXPECT_EQ(rig.plugin->raw[0], 0xEE);
    // Byte 0 is the hook's 0xEE, and bytes 1 to 15 match segment bytes 9 to 23. The 16-byte chunk
    // at offset 8 is therefore copied one byte per packet, and only the copy was changed.
    EXPECT_EQ(std::vector<uint8_t>(rig.plugin->raw.begin() + 1, rig.plugin->raw.end()),
              std::vector<uint8_t>(bytes.begin() + 9, bytes.begin() + 24));
    // After decoding, the record points back at the segment, so freeing and releasing act on what
    // was fetched.
    EXPECT_EQ(info.raw_data, in_segment) << "the record points at the segment again";
    DecodeInfo_Free(&info);
    rig.plugin->releaseRawData();
}

// ---- Raw-packets debug file ----------------------------------------------------------------

TEST(DecodeDriver, RawPacketsFileNamedByCoreProcessAndBytesToEnd)
{
    kvt_test::TempDirEnv env;
    PeerSegment seg(freshKey(), pattern(16));
    // The same decode is run without and with an overlap merge; the merge adds "_overlap" to the
    // file name.
    for (bool overlap : {false, true}) {
        SCOPED_TRACE(overlap);
        Rig rig;
        rig.plugin->setDecodeOptions({.display_raw_packets = true});
        rig.plugin->shingle = true;
        if (overlap) rig.plugin->setOverlapMarkers(nullptr, 0);
        // The file goes under the temporary directory, so the name can be found and read
        // afterwards.
        rig.plugin->setRawPacketsTextDir(gen_strdup(env.path().c_str()));
        rig.plugin->body = [](FakeDecoder& d, DecodeInfo*, DecodeResponse* r) {
            d.addInstructionPacket(0x2000, 0x12345678, 4, 1, 3, 9, false);
            d.addEventPacket(TP_EVENT_FIFO_OVERFLOW);
            r->num_packets = 2;
        };
        DecodeRequest q = request(seg.key(), 0, 4, 16);
        // bytes_to_end appears in the file name as "bte77".
        q.bytes_to_end = 77;
        runDecode(*rig.plugin, q);
        // The file is closed once the decode returns, so its full text can be read straight away.
        EXPECT_FALSE(rig.plugin->rawPacketsTextOpen()) << "closed at the end of the decode";
        const std::string name = env.file("debug_trace_core2_pid" + std::to_string(getpid()) + "_bte77" +
                                          (overlap ? "_overlap" : "") + ".txt");
        const std::string text = kvt_test::readFile(name);
        EXPECT_NE(text.find("Inst, 0x2000, 0x12345678, "), std::string::npos) << text;
        EXPECT_NE(text.find("Event, FIFO Overflow\n"), std::string::npos) << text;
        // Lines end in a bare newline.
        EXPECT_EQ(text.find('\r'), std::string::npos);
    }
}

TEST(DecodeDriver, RawPacketsWithoutDirectoryIsAMessage)
{
    PeerSegment seg(freshKey(), pattern(16));
    Rig rig;
    rig.plugin->setDecodeOptions({.display_raw_packets = true});
    rig.plugin->shingle = true;
    // The body reports whatever the buffer holds, so the driver's own message packets reach the
    // response.
    rig.plugin->body = [](FakeDecoder& d, DecodeInfo*, DecodeResponse* r) {
        r->num_packets = d.outputPacketCount();
    };
    runDecode(*rig.plugin, request(seg.key(), 0, 4, 16));
    const SeenResponse& s = rig.last();
    ASSERT_GE(s.packets.size(), 2u);
    // Asking for raw packets with no directory set puts an error event first in the output instead
    // of opening a file.
    EXPECT_EQ(s.packets[0].type, TS_PKT_EVENT);
    EXPECT_EQ(s.packets[0].u.event, TP_EVENT_ERROR);
    EXPECT_FALSE(rig.plugin->rawPacketsTextOpen());
}

// ---- The response ----------------------------------------------------------------------------

TEST(DecodeResponseJson, NineteenMembersInOrder)
{
    // Every member is set away from its default, so the printed form shows each one and the round
    // trip can be checked.
    DecodeResponse r;
    r.shm_key = 1;
    r.num_packets = 2;
    r.start_offset = 3;
    r.start_cookie_str = gen_strdup("{}");
    r.end_offset = 4;
    r.end_cookie_not_valid = true;
    r.stop_reason = 3;
    // The top bit is set, so the value is printed as a signed integer: 0x8000000000000001 appears
    // as -9223372036854775807.
    r.opcode_miss_addr = 0x8000000000000001ULL;
    r.opcode_miss_aid = 6;
    r.error_description = gen_strdup("bad");
    r.have_secondary_sync = false;
    r.need_secondary_sync = true;
    r.num_markers = 7;
    r.packet_offset = 41000;
    r.bytestream_bytes = 8;
    // The full 32-bit value is printed unsigned, as 4294967295.
    r.trigger_packet_idx = 0xFFFFFFFFu;
    r.num_pids = 9;
    r.fixup_prevpid_offset = -1;
    JsValue* json = DecodeResponse_ToJSON(&r);
    StringBuffer sb;
    JsValue_Print(&sb, json);
    const std::string text(sb.text(), static_cast<size_t>(sb.length()));
    // The members are printed in a fixed order. end_cookie_str was not set, so it prints as null.
    EXPECT_EQ(text,
              "{ \"shm_key\" : 1, \"num_packets\" : 2, \"start_offset\" : 3, \"start_cookie_str\" : \"{}\", "
              "\"end_offset\" : 4, \"end_cookie_str\" : null, \"end_cookie_not_valid\" : true, "
              "\"stop_reason\" : 3, "
              "\"opcode_miss_addr\" : -9223372036854775807, \"opcode_miss_aid\" : 6, \"error_description\" : "
              "\"bad\", "
              "\"have_secondary_sync\" : false, \"need_secondary_sync\" : true, \"num_markers\" : 7, "
              "\"packet_offset\" : 41000, \"bytestream_bytes\" : 8, \"trigger_packet_idx\" : 4294967295, "
              "\"num_pids\" : 9, \"fixup_prevpid_offset\" : -1 }");
    DecodeResponse back;
    // Reading the JSON back restores the 64-bit bits, the negative offset and the error string.
    EXPECT_TRUE(DecodeResponse_FromJSON(json, &back));
    EXPECT_EQ(back.opcode_miss_addr, r.opcode_miss_addr);
    EXPECT_EQ(back.fixup_prevpid_offset, -1);
    EXPECT_STREQ(back.error_description, "bad");
    JsValue_Free(json);
    DecodeResponse_Free(&back);
    DecodeResponse_Free(&r);
}

TEST(DecodeDriver, ResponseOfAShingleDecodeNamesTheMarkersAndPackets)
{
    PeerSegment seg(freshKey(), pattern(16));
    Rig rig;
    rig.plugin->shingle = true;
    // Two instructions, a marker, one more instruction and a trigger: four packets and one marker.
    rig.plugin->body = [](FakeDecoder& d, DecodeInfo*, DecodeResponse* r) {
        addInstructions(d, 2);
        d.addMarker(500, 0, 0);
        addInstructions(d, 1);
        d.addEventPacket(TP_EVENT_TRIGGER);
        r->num_packets = d.outputPacketCount();
        r->start_offset = 11;
        r->end_offset = 12;
        r->have_secondary_sync = true;
        r->opcode_miss_addr = 0x44;
    };
    // The current task is set by hand, since this request carries no start cookie.
    rig.plugin->setCurrentTask(5);
    runDecode(*rig.plugin, request(seg.key(), 0, 4, 16));
    const SeenResponse& s = rig.last();
    EXPECT_EQ(s.plain.shm_key, rig.plugin->outputRings().current()->key);
    EXPECT_EQ(s.plain.num_packets, 4u);
    EXPECT_EQ(s.plain.num_markers, 1u);
    // In shingle mode the packets sit after the marker area, at byte 41000 of the segment.
    EXPECT_EQ(s.plain.packet_offset, 41000u);
    // The trigger is the fourth packet, so its index is 3; the marker is not counted as a packet.
    EXPECT_EQ(s.plain.trigger_packet_idx, 3u);
    EXPECT_EQ(s.plain.start_offset, 11u);
    EXPECT_EQ(s.plain.end_offset, 12u);
    EXPECT_TRUE(s.plain.have_secondary_sync);
    EXPECT_EQ(s.plain.opcode_miss_addr, 0x44u);
    EXPECT_EQ(s.plain.opcode_miss_aid, 0u) << "no cookie makes address space 0 current";
    EXPECT_EQ(s.plain.bytestream_bytes, 0u);
    EXPECT_EQ(s.plain.fixup_prevpid_offset, -1);
    // The trace server reads the marker and the packets from the segment.
    const std::vector<uint8_t> seen = core_test::readSegment(s.plain.shm_key);
    // The segment must hold at least 41000 bytes of markers plus four 32-byte packets.
    ASSERT_GE(seen.size(), 41000u + 4 * 32);
    // The marker's first 8 bytes hold 500, the value passed to addMarker.
    EXPECT_EQ(le64(seen, 0), 500u);
    EXPECT_EQ(le64(seen, 16), 2u) << "the marker's start packet number";
    // Each packet's address is 8 bytes into the packet.
    EXPECT_EQ(le64(seen, 41000 + 8), 0x1000u) << "first packet's address";
    EXPECT_TRUE(rig.plugin->overlapMerge().markersSeen());
    // After the last marker come the instruction at 0x1008 and the trigger.
    EXPECT_EQ(rig.plugin->overlapMerge().packetsAfterLastMarker(), 2u);
}

TEST(DecodeDriver, PacketsAfterTheLastMarkerCountWhatTheDecoderKept)
{
    // Marker at packet 3 of 5; the decoder keeps 6, 5, 4, 3 or 1 packets.
    struct Case {
        uint32_t kept;
        uint32_t after;
    };
    // Packets after the marker are min(kept, 5) - 3, floored at 0. For example, 6 kept gives 5-3 =
    // 2, 4 gives 1, and 1 gives 0.
    const Case cases[] = {{6, 2}, {5, 2}, {4, 1}, {3, 0}, {1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        PeerSegment seg(freshKey(), pattern(16));
        Rig rig;
        rig.plugin->shingle = true;
        rig.plugin->body = [&c](FakeDecoder& d, DecodeInfo*, DecodeResponse* r) {
            addInstructions(d, 3);
            d.addMarker(500, 0, 0);
            addInstructions(d, 2);
            // What the decoder reports, not what it added, sets how many packets follow the
            // marker.
            r->num_packets = c.kept;
        };
        runDecode(*rig.plugin, request(seg.key(), 0, 4, 16));
        EXPECT_TRUE(rig.plugin->overlapMerge().markersSeen());
        EXPECT_EQ(rig.plugin->overlapMerge().packetsAfterLastMarker(), c.after);
    }
}

TEST(DecodeRequestJson, ReadsEveryMemberAndWritesThemBack)
{
    // Every member is named in the written order, with dotted names for the target-state fields.
    UTString err;
    JsValue* obj = JsParse(
        "{\"shm_key\": 5, \"packet_offset\": 6, \"num_packets\": 7, \"max_packets\": 8, \"trigger_packet\": "
        "9,"
        " \"target_state.start_halted\": true, \"target_state.start_address\": 4096, "
        "\"target_state.start_user\": true,"
        " \"target_state.start_tid.num\": 33, \"target_state.start_tid.type\": 9, "
        "\"target_state.stop_halted\": true,"
        " \"first_chunk\": true, \"real_first_chunk\": false, \"last_chunk\": true, \"shingle\": true, "
        "\"sparse\": true,"
        " \"start_cookie\": \"{}\", \"end_cookie\": null, \"secondary_sync_cookie\": \"[]\","
        " \"last_timestamp\": 123, \"last_timestamp_set\": true, \"bytes_to_end\": 456}",
        err);
    ASSERT_NE(obj, nullptr);
    DecodeRequest q;
    EXPECT_TRUE(DecodeRequest_FromJSON(obj, &q));
    EXPECT_EQ(q.shm_key, 5u);
    EXPECT_EQ(q.max_packets, 8u);
    EXPECT_TRUE(q.target_state.start_halted);
    EXPECT_EQ(q.target_state.start_address, 4096u);
    // The number 33 and the type 9 combine into a thread id.
    EXPECT_EQ(q.target_state.start_tid, TCS_ID(33u, TCS_ENTITY_THREAD));
    EXPECT_TRUE(q.target_state.stop_halted);
    // real_first_chunk stays false even though first_chunk is true.
    EXPECT_TRUE(q.shingle && q.sparse && q.last_chunk && q.first_chunk && !q.real_first_chunk);
    EXPECT_STREQ(q.start_cookie, "{}");
    // A null end_cookie leaves the field null.
    EXPECT_EQ(q.end_cookie, nullptr);
    EXPECT_STREQ(q.secondary_sync_cookie, "[]");
    EXPECT_EQ(q.last_timestamp, 123u);
    EXPECT_EQ(q.bytes_to_end, 456u);

    // Writing the request back must print exactly as the parsed input does, which checks both
    // member order and values.
    JsValue* back = DecodeRequest_ToJSON(&q);
    StringBuffer a;
    StringBuffer b;
    JsValue_Print(&a, obj);
    JsValue_Print(&b, back);
    EXPECT_EQ(std::string(a.text(), a.length()), std::string(b.text(), b.length()));
    JsValue_Free(back);
    JsValue_Free(obj);
    DecodeRequest_FreeCookies(&q);
}

namespace {

// Prints a JSON value to a std::string, using the printer the program uses.
std::string printed(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return std::string(sb.text(), sb.length());
}

// The names of the members that were not read, in the order reported.
std::vector<std::string> namesOf(const std::vector<DecodeRequestMisread>& misread)
{
    // Only the member names are compared, in order, when the misreads should match a list.
    std::vector<std::string> names;
    for (const DecodeRequestMisread& m : misread) names.emplace_back(m.member);
    return names;
}

}  // namespace

// Every member of the request, given as an array: each is reported once, in
// the order the request is written, and the request stays as a fresh one.
TEST(DecodeRequestJson, EveryMemberOfAnotherKindIsReportedAndKeepsItsDefault)
{
    // A default-built request, written out and printed: the baseline the read-back must match.
    const DecodeRequest fresh;
    JsValue* obj = DecodeRequest_ToJSON(&fresh);
    const std::string freshText = printed(obj);
    std::vector<std::string> names;
    // Replaces the value of every member with an array, which no member accepts, and keeps the
    // names in written order.
    for (uint32_t i = 0; i < obj->count; ++i) {
        JsMember* m = obj->value.members[i];
        names.emplace_back(m->key);
        JsValue_Free(m->value);
        m->value = JsValue_NewArray();
    }
    // A request is written with 22 members.
    ASSERT_EQ(names.size(), 22u);
    DecodeRequest q;
    std::vector<DecodeRequestMisread> misread;
    // Wrong kinds do not make the read fail; they are reported instead.
    EXPECT_TRUE(DecodeRequest_FromJSON(obj, &q, &misread));
    EXPECT_EQ(namesOf(misread), names);
    JsValue* back = DecodeRequest_ToJSON(&q);
    // Printed the same as a fresh request, so no member took anything from an array.
    EXPECT_EQ(printed(back), freshText);
    JsValue_Free(back);
    JsValue_Free(obj);
    DecodeRequest_FreeCookies(&q);
}

// Every bool member given as 1, then as 0, over a request that holds the
// other value: each is read as true, then as false, and none is reported.
TEST(DecodeRequestJson, BoolMembersReadOneAndZero)
{
    // q is kept across both passes, so the 0 pass starts from a request whose bools are all true.
    DecodeRequest q;
    for (const int64_t value : {1, 0}) {
        SCOPED_TRACE(value);
        JsValue* obj = DecodeRequest_ToJSON(&q);
        uint32_t bools = 0;
        for (uint32_t i = 0; i < obj->count; ++i) {
            JsMember* m = obj->value.members[i];
            // Only members written as bools are changed, into the integer 1 or 0.
            if (m->value->kind != JS_BOOL) continue;
            ++bools;
            JsValue_Free(m->value);
            m->value = JsValue_NewInt64(value);
        }
        // Nine members are bools.
        EXPECT_EQ(bools, 9u);
        std::vector<DecodeRequestMisread> misread;
        EXPECT_TRUE(DecodeRequest_FromJSON(obj, &q, &misread));
        EXPECT_EQ(namesOf(misread), std::vector<std::string>{});
        JsValue_Free(obj);
        const bool want = value == 1;
        EXPECT_EQ(q.target_state.start_halted, want);
        EXPECT_EQ(q.target_state.start_user, want);
        EXPECT_EQ(q.target_state.stop_halted, want);
        EXPECT_EQ(q.first_chunk, want);
        EXPECT_EQ(q.real_first_chunk, want);
        EXPECT_EQ(q.last_chunk, want);
        EXPECT_EQ(q.shingle, want);
        EXPECT_EQ(q.sparse, want);
        EXPECT_EQ(q.last_timestamp_set, want);
    }
}

// What a member of another kind is reported as: what it was, the kind it
// is read as and the value its field keeps. Kinds that are read report
// nothing.
TEST(DecodeRequestJson, MemberOfAnotherKindIsNamedWithTheKindItNeeds)
{
    // The texts a misread gives for what a bool and a cookie need.
    const std::string kBool = "a bool (true or false, or 1 or 0)";
    const std::string kCookie = "a string (JSON text) or null";
    struct Case {
        const char* params;
        const char* member;  // null: nothing reported
        std::string given;
        std::string needs;
        const char* default_text;
    };
    // Each case gives one member of the wrong kind and expects one report with the kind given, the
    // kind needed and the default. The last two give nothing wrong and expect no report.
    const Case cases[] = {
        {"{\"shm_key\": \"5\"}", "shm_key", "a string", "an integer", "0"},
        {"{\"num_packets\": true}", "num_packets", "a bool", "an integer", "0"},
        {"{\"max_packets\": {}}", "max_packets", "an object", "an integer", "0"},
        {"{\"last_timestamp\": null}", "last_timestamp", "null", "an integer", "0"},
        {"{\"target_state.start_tid.num\": \"7\"}", "target_state.start_tid.num", "a string", "an integer",
         "0"},
        {"{\"target_state.start_tid.type\": false}", "target_state.start_tid.type", "a bool", "an integer",
         "0"},
        {"{\"first_chunk\": \"true\"}", "first_chunk", "a string", kBool, "false"},
        {"{\"last_chunk\": 2}", "last_chunk", "an integer other than 1 and 0", kBool, "false"},
        {"{\"sparse\": -1}", "sparse", "an integer other than 1 and 0", kBool, "false"},
        {"{\"target_state.start_halted\": null}", "target_state.start_halted", "null", kBool, "false"},
        {"{\"start_cookie\": {}}", "start_cookie", "an object", kCookie, "null"},
        {"{\"end_cookie\": 0}", "end_cookie", "an integer", kCookie, "null"},
        {"{\"secondary_sync_cookie\": [1]}", "secondary_sync_cookie", "an array", kCookie, "null"},
        {"{\"shm_key\": 5, \"last_chunk\": 1, \"start_cookie\": null, \"end_cookie\": \"{}\"}", nullptr, "",
         "", nullptr},
        {"{}", nullptr, "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        UTString err;
        JsValue* obj = JsParse(c.params, err);
        ASSERT_NE(obj, nullptr);
        DecodeRequest q;
        std::vector<DecodeRequestMisread> misread;
        // The read succeeds even when a member is reported.
        EXPECT_TRUE(DecodeRequest_FromJSON(obj, &q, &misread));
        JsValue_Free(obj);
        // The cookies are freed before the checks, since only the report is compared.
        DecodeRequest_FreeCookies(&q);
        if (!c.member) {
            EXPECT_EQ(namesOf(misread), std::vector<std::string>{});
            continue;
        }
        // Exactly one report, for the single member given wrongly.
        ASSERT_EQ(misread.size(), 1u);
        EXPECT_STREQ(misread[0].member, c.member);
        EXPECT_EQ(misread[0].given, c.given);
        EXPECT_EQ(misread[0].needs, c.needs);
        EXPECT_STREQ(misread[0].default_text, c.default_text);
    }
}

namespace {

// The request read from the parameters, with what was not read, and the
// request's own JSON form (which says what every field was decoded at).
struct ReadBack {
    // What the read reported, in order.
    std::vector<DecodeRequestMisread> misread;
    // The request written back after the read, printed, to compare with an expected request.
    std::string request;
};

// Parses the text, reads it into a fresh request and keeps the printed result and the misreads.
ReadBack readParams(const std::string& params)
{
    UTString err;
    JsValue* obj = JsParse(params.c_str(), err);
    EXPECT_NE(obj, nullptr) << params;
    ReadBack r;
    DecodeRequest q;
    EXPECT_TRUE(DecodeRequest_FromJSON(obj, &q, &r.misread));
    JsValue* back = DecodeRequest_ToJSON(&q);
    r.request = printed(back);
    JsValue_Free(back);
    DecodeRequest_FreeCookies(&q);
    // The names of members not read point into the object: keep copies.
    for (DecodeRequestMisread& m : r.misread)
        if (!m.given) m.member = gen_strdup(m.member);
    JsValue_Free(obj);
    return r;
}

// Frees just the names copied in readParams, matching its rule, then empties the list.
void freeNames(ReadBack& r)
{
    for (DecodeRequestMisread& m : r.misread)
        if (!m.given) gen_free_hook(const_cast<char*>(m.member));
    r.misread.clear();
}

// The printed request of a fresh request with the members set from a JSON
// object text, as DecodeRequest_ToJSON writes them.
std::string requestWith(const std::string& members)
{
    // Builds the expected printed request from members that must read without any report.
    ReadBack r = readParams(members);
    EXPECT_EQ(namesOf(r.misread), std::vector<std::string>{}) << members;
    freeNames(r);
    return r.request;
}

}  // namespace

// What the program writes of a request, with every member away from its
// default, is read back whole and without a word: a transcript the
// program recorded draws no warning when it is replayed.
TEST(DecodeRequestJson, WhatTheProgramWritesIsReadBackWithoutAWord)
{
    // Every member is away from its default, with the 32-bit key at 4294967295 and the 64-bit
    // address at its maximum, so all are read and written at their largest.
    const std::string all =
        "{\"shm_key\": 4294967295, \"packet_offset\": 6, \"num_packets\": 7, \"max_packets\": 8, "
        "\"trigger_packet\": 9, \"target_state.start_halted\": true, \"target_state.start_address\": "
        "18446744073709551615, \"target_state.start_user\": true, \"target_state.start_tid.num\": 33, "
        "\"target_state.start_tid.type\": 9, \"target_state.stop_halted\": true, \"first_chunk\": true, "
        "\"real_first_chunk\": true, \"last_chunk\": true, \"shingle\": true, \"sparse\": true, "
        "\"start_cookie\": \"{}\", \"end_cookie\": \"[]\", \"secondary_sync_cookie\": \"1\", "
        "\"last_timestamp\": 123, \"last_timestamp_set\": true, \"bytes_to_end\": 456}";
    const DecodeRequest fresh;
    JsValue* freshJson = DecodeRequest_ToJSON(&fresh);
    // Both a fully set request and a fresh one are printed as the program prints them, then read
    // back.
    for (const std::string& written : {requestWith(all), printed(freshJson)}) {
        SCOPED_TRACE(written);
        ReadBack r = readParams(written);
        EXPECT_EQ(namesOf(r.misread), std::vector<std::string>{});
        // The read back must print exactly as written, with no report.
        EXPECT_EQ(r.request, written);
        freeNames(r);
    }
    JsValue_Free(freshJson);
}

// A member of a name the request is not read from changes nothing and is
// named, after the members of a kind not read, with the nearest name read
// (the first of equally near ones in the order the request is written)
// when one lies within an edit (names up to 7 letters) or two, case aside;
// the default that member was decoded at is told when the Decode does not
// give it.
TEST(DecodeRequestJson, MembersNotReadAreNamedWithTheNearestMemberRead)
{
    struct Misread {
        std::string member;
        bool named;                // a name not read (else a kind not read)
        const char* nearest;       // null: none near
        const char* default_text;  // a name not read: null when the nearest member is given
    };
    struct Case {
        const char* params;
        std::vector<Misread> misread;
        const char* read;  // the members that are read, as requestWith takes them
    };
    // Worked cases: "shm_kye" is a swap of two letters, which counts as 2 edits, too many for a
    // 7-letter name. "muz_packets" is 2 edits from both num_packets and max_packets, and
    // num_packets wins because it is written first; its default "0" is told because num_packets
    // itself is not given.
    const Case cases[] = {
        {"{\"lastchunk\": true}", {{"lastchunk", true, "last_chunk", "false"}}, "{}"},
        {"{\"Last_Chunk\": true}", {{"Last_Chunk", true, "last_chunk", "false"}}, "{}"},
        {"{\"last_chunk \": true}", {{"last_chunk ", true, "last_chunk", "false"}}, "{}"},
        {"{\"SPARSE\": true}", {{"SPARSE", true, "sparse", "false"}}, "{}"},  // case aside
        {"{\"numpackets\": 5, \"num_packets\": 7}",
         {{"numpackets", true, "num_packets", nullptr}},
         "{\"num_packets\": 7}"},
        // Each told its own nearest member's default, whichever came before.
        {"{\"numpackets\": 5, \"lastchunk\": true, \"num_packets\": 7, \"num_packet\": 6, \"lastchunk \": 1}",
         {{"numpackets", true, "num_packets", nullptr},
          {"lastchunk", true, "last_chunk", "false"},
          {"num_packet", true, "num_packets", nullptr},
          {"lastchunk ", true, "last_chunk", "false"}},
         "{\"num_packets\": 7}"},
        // A member given twice is read, and warned of, at its last value
        // (and a name not read is named once).
        {"{\"last_chunk\": \"true\", \"num_packets\": 5, \"last_chunk\": true, \"num_packets\": -1, "
         "\"lastchunk\": 1, \"lastchunk\": 2}",
         {{"num_packets", false, nullptr, "0"}, {"lastchunk", true, "last_chunk", nullptr}},
         "{\"last_chunk\": true}"},
        {"{\"target_state.start_tid.nun\": 3}",
         {{"target_state.start_tid.nun", true, "target_state.start_tid.num", "0"}},
         "{}"},
        // The nearest, not the first within reach ("first_chunk" lies two
        // edits away, "last_chunk" one); of equally near ones, the first.
        {"{\"fast_chunk\": true}", {{"fast_chunk", true, "last_chunk", "false"}}, "{}"},
        {"{\"muz_packets\": 5, \"max_packets\": 9}",
         {{"muz_packets", true, "num_packets", "0"}},
         "{\"max_packets\": 9}"},
        {"{\"startcookie\": \"{}\", \"start_cookie\": 1}",
         {{"start_cookie", false, nullptr, "null"}, {"startcookie", true, "start_cookie", nullptr}},
         "{}"},
        // Two edits: too far for a name of 7 letters (or 6).
        {"{\"shm_kye\": 5, \"spares\": true}",
         {{"shm_kye", true, nullptr, nullptr}, {"spares", true, nullptr, nullptr}},
         "{}"},
        {"{\"colour\": 1, \"\": 2, \"msg\": \"Decode\", \"sparse\": true}",
         {{"colour", true, nullptr, nullptr}, {"", true, nullptr, nullptr}, {"msg", true, nullptr, nullptr}},
         "{\"sparse\": true}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        ReadBack r = readParams(c.params);
        // The members that were read must give the same request as requestWith on the read list.
        EXPECT_EQ(r.request, requestWith(c.read));
        ASSERT_EQ(r.misread.size(), c.misread.size());
        for (size_t i = 0; i < c.misread.size(); ++i) {
            const DecodeRequestMisread& got = r.misread[i];
            const Misread& want = c.misread[i];
            EXPECT_EQ(got.member, want.member);
            // A name not read has neither a given kind nor a needed kind, so both are null.
            EXPECT_EQ(got.given == nullptr, want.named);
            EXPECT_EQ(got.needs == nullptr, want.named);
            EXPECT_STREQ(got.nearest, want.nearest);
            EXPECT_STREQ(got.default_text, want.default_text);
        }
        freeNames(r);
    }
}

// An integer that a member cannot hold: a 32-bit member given one below 0
// or above 4294967295 is decoded at its default, not cut to its low 32 bits
// (4294967520 is not 224), and named with its range; the bounds are read.
// A 64-bit member reads every integer the JSON reader gives (it keeps only
// the bits, so -1 is 18446744073709551615). A bool member given an integer
// other than 1 and 0 is decoded at its default, false, as its warning says
// (not true because the integer is not 0, nor the integer's low byte), and
// the bools beside it keep what the Decode gave them.
TEST(DecodeRequestJson, IntegersAMemberCannotHoldAreDecodedAtItsDefault)
{
    // The text a 32-bit member reports for what it needs.
    const std::string kRange = "an integer from 0 to 4294967295";
    const std::string kBool = "a bool (true or false, or 1 or 0)";
    struct Case {
        std::string params;
        std::string read;   // the request decoded, as requestWith takes it
        std::string needs;  // empty: read without a word
    };
    std::vector<Case> cases;
    // 32-bit members: any value outside 0 to 4294967295 falls back to the default and is reported.
    for (const char* member : {"num_packets", "shm_key", "max_packets", "target_state.start_tid.type"}) {
        const std::string name = std::string("\"") + member + "\": ";
        // Just past either end, and the extremes of the 64-bit range, all fall outside the 32-bit
        // range.
        for (const char* value : {"-1", "4294967296", "4294967520", "18446744073709551615",
                                  "-9223372036854775808", "9223372036854775807"})
            cases.push_back({"{" + name + value + "}", "{}", kRange});
        // The upper bound itself is read without a report.
        cases.push_back({"{" + name + "4294967295}", "{" + name + "4294967295}", ""});
        // 0 is the default, so it does not show when printed; packet_offset is added to show that
        // the read still goes on.
        cases.push_back({"{" + name + "0, \"packet_offset\": 3}", "{\"packet_offset\": 3}", ""});
    }
    // 64-bit members keep the bits, so -1 reads as 18446744073709551615 and 4294967520 stays as it
    // is.
    for (const char* member : {"last_timestamp", "target_state.start_tid.num", "bytes_to_end"}) {
        const std::string name = std::string("\"") + member + "\": ";
        cases.push_back({"{" + name + "-1}", "{" + name + "18446744073709551615}", ""});
        cases.push_back({"{" + name + "4294967520}", "{" + name + "4294967520}", ""});
    }
    // The nine bool members, each tested alone and beside all the others.
    const char* const bools[] = {"last_chunk",
                                 "first_chunk",
                                 "real_first_chunk",
                                 "shingle",
                                 "sparse",
                                 "last_timestamp_set",
                                 "target_state.start_halted",
                                 "target_state.start_user",
                                 "target_state.stop_halted"};
    for (const char* member : bools) {
        const std::string name = std::string("\"") + member + "\": ";
        // 2, -1, 256, 257 and the large values are neither 1 nor 0, so all read as false. 256
        // would give 0 if only the low byte were kept, and 257 would give 1.
        for (const char* value : {"2", "-1", "256", "257", "9223372036854775807", "18446744073709551615"})
            cases.push_back({"{" + name + value + "}", "{}", kBool});
        // 1 reads as true without a report.
        cases.push_back({"{" + name + "1}", "{" + name + "true}", ""});
        // Only the member's own byte goes to its default: the bools beside
        // it keep what the same Decode gave them.
        std::string others;
        for (const char* other : bools)
            if (other != member)
                others += std::string(others.empty() ? "" : ", ") + "\"" + other + "\": true";
        // The other eight bools given true, with this member set to 2, must stay true.
        cases.push_back({"{" + name + "2, " + others + "}", "{" + others + "}", kBool});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        ReadBack r = readParams(c.params);
        EXPECT_EQ(r.request, requestWith(c.read));
        if (c.needs.empty()) {
            EXPECT_EQ(namesOf(r.misread), std::vector<std::string>{});
        } else {
            ASSERT_EQ(r.misread.size(), 1u);
            ASSERT_NE(r.misread[0].given, nullptr);
            // The given kind depends on the member: out of range for integers, other than 1 and 0
            // for bools.
            EXPECT_EQ(r.misread[0].given, std::string(c.needs == kBool ? "an integer other than 1 and 0"
                                                                       : "an integer out of range"));
            EXPECT_EQ(r.misread[0].needs, c.needs);
            // The default told is false for bools and 0 for integers.
            EXPECT_STREQ(r.misread[0].default_text, c.needs == kBool ? "false" : "0");
        }
        freeNames(r);
    }
}

TEST(DecodeRequestJson, OverlapMarkerTakesTimestampAndPacketNumberOnly)
{
    // Besides timestamp and start_pnum, the input also carries byte_offset.
    UTString err;
    JsValue* obj = JsParse("{\"timestamp\": 70, \"start_pnum\": 12, \"byte_offset\": 99}", err);
    TS_Marker m;
    // The 5 already in byte_offset must not survive the read.
    m.byte_offset = 5;
    EXPECT_TRUE(OverlapMarker_FromJSON(obj, &m));
    EXPECT_EQ(m.timestamp, 70u);
    EXPECT_EQ(m.start_pnum, 12u);
    // byte_offset ends at 0, neither 99 from the input nor the 5 set before: only timestamp and
    // start_pnum are taken, and the rest are reset.
    EXPECT_EQ(m.byte_offset, 0u);
    EXPECT_EQ(m.last_timetag, 0u);
    EXPECT_EQ(m.next_timetag, 0u);
    JsValue_Free(obj);
}

// ---- Bytestream branch -------------------------------------------------------------------

namespace {

// A stream buffer that counts packets and markers and claims 3 bytes written per packet, a packet
// offset of 64 and one pid.
struct FakeStream : TBS_StreamBufInterface {
    explicit FakeStream(uint32_t k) : key_(k) {}
    uint32_t key() const override { return key_; }
    // Reset zeroes the counts and records that it happened.
    void reset() override
    {
        packets = 0;
        markers = 0;
        ++resets;
    }
    // 3 bytes per packet, so 3 packets give the 9 bytes the response reports.
    uint32_t bytesWritten() const override { return packets * 3; }
    uint32_t packetCount() const override { return packets; }
    uint32_t markerCount() const override { return markers; }
    uint32_t pidCount() const override { return 1; }
    uint32_t packetOffset() const override { return 64; }
    int32_t fixupOffset() const override { return fixup; }
    const char* failure() const override { return failed; }
    uint32_t key_;
    const char* failed = nullptr;
    uint32_t packets = 0;
    uint32_t markers = 0;
    int resets = 0;
    int32_t fixup = -1;
};

// An encoder that records the time tag of each packet and adds the counts to the buffer it was
// given.
struct FakeEncoder : TBS_EncoderInterface {
    void newTrace() override { ++new_traces; }
    void reset() override { ++resets; }
    void setBuffer(TBS_StreamBufInterface* b) override { buffer = static_cast<FakeStream*>(b); }
    void encode(const TS_Packet* p, uint32_t count, const TS_Marker*, uint32_t marker_count) override
    {
        // Nothing is recorded before setBuffer is called.
        if (!buffer) return;
        for (uint32_t i = 0; i < count; ++i) timetags.push_back(p[i].u.instr.timetag);
        buffer->packets += count;
        buffer->markers += marker_count;
    }
    void flush() override {}
    FakeStream* buffer = nullptr;
    int new_traces = 0;
    int resets = 0;
    std::vector<uint64_t> timetags;
};

// A backend that hands out stream buffers keyed 1001, 1002 and so on, and counts self-checks.
struct FakeBackend : TBS_Backend {
    TBS_EncoderInterface* createEncoder(const TBS_EncoderParams& p) override
    {
        params = p;
        encoder = new FakeEncoder;
        return encoder;
    }
    TBS_StreamBufInterface* createStreamBuffer(uint32_t) override
    {
        // created is raised before the comparison, so fail_at 1 marks the first buffer made.
        auto* b = new FakeStream(1001 + created++);
        if (created == fail_at)
            b->failed = "TBS_Stream_Buf::TBS_Stream_Buf shmget failed: No space left on device";
        return b;
    }
    void selfCheck(const TBS_CheckParams&, TBS_StreamBufInterface*, const TS_Packet*, uint32_t) override
    {
        ++checks;
    }
    TBS_EncoderParams params;
    FakeEncoder* encoder = nullptr;
    int created = 0;
    int fail_at = 0;  // the buffer (1, 2, ...) whose segment fails; 0: none
    int checks = 0;
};

}  // namespace

TEST(DecodeDriver, BytestreamDecodeHandsOverTheStreamBuffer)
{
    FakeBackend backend;
    PeerSegment seg(freshKey(), pattern(16));
    FakeClient client;
    TracePluginInitData d = plainInit();
    // Both the server and the plugin must accept bytestream output for this branch to be taken.
    d.traceserv_can_accept_bytestream = true;
    FakeDecoder plugin(&client, &d);
    plugin.setBytestreamBackend(&backend);
    plugin.plugin_info.output_buffer_size = kSmallBuffer;
    plugin.plugin_info.can_output_bytestream = 1;
    plugin.shingle = true;
    plugin.traceserv_version = 8;
    // The time tags given are 50, 50 and 40, which are not increasing.
    plugin.body = [](FakeDecoder& p, DecodeInfo*, DecodeResponse* r) {
        p.addInstructionPacket(0x10, 0, 4, 1, 0, 50, false);
        p.addInstructionPacket(0x14, 0, 4, 1, 0, 50, false);
        p.addInstructionPacket(0x18, 0, 4, 1, 0, 40, false);
        r->num_packets = 3;
    };
    DecodeRequest q = request(seg.key(), 0, 4, 16);
    q.first_chunk = true;
    runDecode(plugin, q);
    ASSERT_NE(backend.encoder, nullptr);
    // The packets are kept in process memory; the server gets the stream buffer instead.
    EXPECT_EQ(plugin.outputRings().current()->mode, TS_BUF_PROCESS_MEMORY)
        << "packets stay in process memory";
    const DecodeResponse& r = client.responses.back().plain;
    // The response names the first stream buffer's key, not a packet buffer.
    EXPECT_EQ(r.shm_key, 1001u);
    EXPECT_EQ(r.num_packets, 3u);
    // The bytestream size is 3 packets times 3 bytes, which is 9.
    EXPECT_EQ(r.bytestream_bytes, 9u);
    // packet_offset comes from the stream buffer's packetOffset.
    EXPECT_EQ(r.packet_offset, 64u);
    EXPECT_EQ(r.num_pids, 1u);
    // Time tags made strictly increasing before encoding.
    EXPECT_EQ(backend.encoder->timetags, (std::vector<uint64_t>{50, 51, 52}));

    // The held buffer is passed over; ShmDone gives it back.
    runDecode(plugin, request(seg.key(), 0, 4, 16));
    EXPECT_EQ(client.responses.back().plain.shm_key, 1002u);
    plugin.shmDone(1001);
    runDecode(plugin, request(seg.key(), 0, 4, 16));
    // Once 1001 is given back, the next decode goes to it again.
    EXPECT_EQ(client.responses.back().plain.shm_key, 1001u);
    EXPECT_EQ(backend.checks, 0) << "self-check switch is off";
}

// The bytestream ring follows the packet ring's rules: both buffers held by
// a version-8 server, or a buffer whose segment cannot be made, fail that
// request alone.
TEST(DecodeDriver, BytestreamRingWithoutAFreeBufferFailsOnlyThatRequest)
{
    struct Case {
        const char* name;
        int fail_at;
        int decodes;
        const char* error;
    };
    // both held: the third decode fails, so the decoder runs twice. With fail_at 2 the single
    // decode already fails, which shows that both stream buffers are made before the first decode
    // can use one.
    const Case cases[] = {
        {"both held", 0, 3, "No available output buffers"},
        {"first segment fails", 1, 1,
         "TBS_Stream_Buf::TBS_Stream_Buf shmget failed: No space left on device"},
        {"second segment fails", 2, 1,
         "TBS_Stream_Buf::TBS_Stream_Buf shmget failed: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.fail_at = c.fail_at;
        PeerSegment seg(freshKey(), pattern(16));
        FakeClient client;
        TracePluginInitData d = plainInit();
        d.traceserv_can_accept_bytestream = true;
        FakeDecoder plugin(&client, &d);
        plugin.setBytestreamBackend(&backend);
        plugin.plugin_info.output_buffer_size = kSmallBuffer;
        plugin.plugin_info.can_output_bytestream = 1;
        plugin.shingle = true;
        plugin.traceserv_version = 8;
        kvt_test::StderrCapture capture;
        for (int i = 0; i < c.decodes; ++i) runDecode(plugin, request(seg.key(), 0, 4, 16));
        capture.finish();
        ASSERT_EQ(client.responses.size(), static_cast<size_t>(c.decodes));
        const DecodeResponse& r = client.responses.back().plain;
        EXPECT_EQ(r.stop_reason, 3u);
        EXPECT_EQ(client.responses.back().error, c.error);
        EXPECT_EQ(r.shm_key, KVT_SHMSEG_NO_KEY);
        // Only the failed decode skips the decoder.
        EXPECT_EQ(plugin.calls, c.decodes - 1);
        // A ring whose segment failed is not kept, and the next decode tries again.
        EXPECT_EQ(plugin.outputRings().hasBytestreamRing(), c.fail_at == 0);
        if (c.fail_at == 0) {
            // Returning 1001 lets the held ring decode again in it.
            plugin.shmDone(1001);
            runDecode(plugin, request(seg.key(), 0, 4, 16));
            EXPECT_EQ(client.responses.back().plain.shm_key, 1001u);
            EXPECT_EQ(client.responses.back().plain.stop_reason, 0u);
        }
    }
}

TEST(DecodeDriver, BytestreamStopWithMessageAddsErrorAndText)
{
    FakeBackend backend;
    // The in-plugin self-check switch is turned on, so the backend's selfCheck runs.
    core_test::ProductSwitchGuard sw({{XSW_TraceBytestreamInPluginCheck, 1}});
    PeerSegment seg(freshKey(), pattern(16));
    FakeClient client;
    TracePluginInitData d = plainInit();
    d.traceserv_can_accept_bytestream = true;
    FakeDecoder plugin(&client, &d);
    plugin.setBytestreamBackend(&backend);
    plugin.plugin_info.output_buffer_size = kSmallBuffer;
    plugin.plugin_info.can_output_bytestream = 1;
    plugin.shingle = true;
    // The decoder stops with reason 3 and its own error text.
    plugin.body = [](FakeDecoder&, DecodeInfo*, DecodeResponse* r) {
        r->stop_reason = 3;
        r->error_description = gen_strdup("broken");
    };
    runDecode(plugin, request(seg.key(), 0, 4, 16));
    // The packets stay in the packet buffer, so they can be read back from it.
    const TS_Packet* p = plugin.outputRings().current()->begin;
    ASSERT_GE(plugin.outputPacketCount(), 3u);
    // The output starts with an error event followed by text, and ends with the trace-disabled
    // event.
    EXPECT_EQ(p[0].type, TS_PKT_EVENT);
    EXPECT_EQ(p[0].u.event, TP_EVENT_ERROR);
    EXPECT_EQ(p[1].type, TS_PKT_TEXT);
    EXPECT_EQ(p[plugin.outputPacketCount() - 1].u.event, TP_EVENT_TRACE_DISABLED);
    EXPECT_EQ(client.responses.back().error, "broken");
    // With the switch on, the self-check ran once for this decode.
    EXPECT_EQ(backend.checks, 1);
}
