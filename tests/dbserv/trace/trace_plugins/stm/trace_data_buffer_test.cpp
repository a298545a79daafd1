// The separate-streams trace data buffer read into the extractor's streams:
// header checks, event entries in both streams, data blocks, delta and
// absolute timestamp packets, and the refusals that keep every position and
// length inside the streams.
#include "dbserv/trace/trace_plugins/stm/trace_data_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture/capture_builder.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "stm_test_reformatter.h"

namespace {

using stm_decode_test::RecordingReformatter;
using stm_test::ProbeEvent;
using stm_test::SeparateStreamsBuffer;
using Bytes = std::vector<uint8_t>;

struct BufferRun {
    RecordingReformatter r;
    TracePluginSTMSupport sup;
    ETB_CoreSight_Reformatter src;
    Bytes ids;
    TraceDataBufferResult result;

    explicit BufferRun(Bytes stream_ids, bool extra = false, bool timestamps = false)
        : ids(std::move(stream_ids)), extra_(extra)
    {
        r.set_separate_streams(true);
        src.set_data(nullptr, 0);
        EXPECT_TRUE(sup.extractor()
                        .setup(&src, ids.data(), static_cast<uint32_t>(ids.size()), timestamps, nullptr, &r)
                        .isOk());
    }
    TraceStatus read(const Bytes& buffer)
    {
        return process_trace_data_buffer(&sup, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                         static_cast<uint32_t>(ids.size()), ids.data(), extra_, &result);
    }
    CoreSight_Stream* stream(size_t k) { return sup.extractor().stream_by_id(ids[k]); }
    Bytes held(size_t k)
    {
        CoreSight_Stream* s = stream(k);
        return Bytes(s->bytes + s->base, s->bytes + s->base + s->write_index);
    }
    // A byte's timestamp: the bytes have them only with probe timestamps on.
    uint64_t stamp(size_t k, uint32_t i)
    {
        const CoreSight_Stream* s = stream(k);
        EXPECT_NE(s->stamps, nullptr);
        return s->stamps ? s->stamps[s->base + i] : UINT64_MAX;
    }

private:
    bool extra_ = false;
};

TEST(TraceDataBuffer, DataBlocksGoToTheirStreams)
{
    BufferRun run({0x10, 0x11});
    SeparateStreamsBuffer b(2);
    b.data(0, {1, 2, 3}).data(1, {9, 8});
    ASSERT_TRUE(run.read(b.bytes()));
    EXPECT_EQ(run.held(0), (Bytes{1, 2, 3}));
    EXPECT_EQ(run.held(1), (Bytes{9, 8}));
    // A second buffer appends.
    SeparateStreamsBuffer c(2);
    c.data(0, {4}).data(1, {7});
    ASSERT_TRUE(run.read(c.bytes()));
    EXPECT_EQ(run.held(0), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(run.held(1), (Bytes{9, 8, 7}));
}

TEST(TraceDataBuffer, DiscontinuityLandsInBothStreams)
{
    BufferRun run({0x10, 0x11});
    SeparateStreamsBuffer first(2);
    first.data(0, Bytes(5, 1)).data(1, Bytes(3, 2));
    ASSERT_TRUE(run.read(first.bytes()));
    SeparateStreamsBuffer b(2);
    b.data(0, Bytes(30, 1)).data(1, Bytes(20, 2)).discontinuity(12, 7).event(4, ProbeEvent::trigger(false));
    ASSERT_TRUE(run.read(b.bytes()));
    // Offsets count from what each stream held before this buffer.
    ASSERT_EQ(run.stream(0)->injected.size(), 2u);
    EXPECT_EQ(run.stream(0)->injected[0].offset, 5u + 12u);
    EXPECT_EQ(run.stream(0)->injected[1].offset, 5u + 4u);
    ASSERT_EQ(run.stream(1)->injected.size(), 1u);
    EXPECT_EQ(run.stream(1)->injected[0].offset, 3u + 7u);
    EXPECT_EQ(run.stream(1)->injected[0].data[2], 11);
    // The stop of each stream is its discontinuity.
    EXPECT_TRUE(run.stream(0)->stop_set);
    EXPECT_EQ(run.stream(0)->stop_position, 17u);
    EXPECT_TRUE(run.stream(1)->stop_set);
    EXPECT_EQ(run.stream(1)->stop_position, 10u);
}

TEST(TraceDataBuffer, TimestampPackets)
{
    for (bool timestamps : {false, true}) {
        SCOPED_TRACE(timestamps ? "probe timestamps" : "no probe timestamps");
        BufferRun run({0x10}, false, timestamps);
        SeparateStreamsBuffer b(1);
        // 05 81 01: pos + 5, 129 added to that byte; then FF 00 02 + event:
        // an absolute entry at pos + 2 that takes that byte's delta with it
        // (two deltas there add up); a second one there takes none.
        b.data(0, Bytes(16, 0))
            .delta(5, 129)
            .delta(2, 3)
            .delta(0, 4)
            .absolute(0, 0x123456)
            .absolute(0, 0x123457)
            .absolute(3, 0x200000);
        Bytes bytes = b.bytes();
        ASSERT_TRUE(run.read(bytes));
        if (timestamps) {
            EXPECT_EQ(run.stamp(0, 5), 129u);
            EXPECT_EQ(run.stamp(0, 7), 0u);  // moved into the entry
        } else {
            EXPECT_EQ(run.stream(0)->stamps, nullptr);  // no timestamp per byte
        }
        ASSERT_EQ(run.stream(0)->injected.size(), 3u);
        const InjectedData& e = run.stream(0)->injected[0];
        EXPECT_EQ(e.offset, 7u);
        EXPECT_EQ(e.accumulated_timestamp, 7u);
        EXPECT_EQ(e.data[0] & 0x0F, 6);
        EXPECT_EQ(run.stream(0)->injected[1].offset, 7u);
        EXPECT_EQ(run.stream(0)->injected[1].accumulated_timestamp, 0u);
        EXPECT_EQ(run.stream(0)->injected[2].offset, 10u);
        EXPECT_EQ(run.stream(0)->injected[2].accumulated_timestamp, 0u);
    }
}

// The buffer's bytes are reused once a stream's bytes have been read: the
// timestamps a packet names start from 0 again, and with probe timestamps
// on (which read every byte's timestamp) so do all the others.
TEST(TraceDataBuffer, TimestampsStartAtZeroWhereBytesAreReused)
{
    for (bool timestamps : {false, true}) {
        SCOPED_TRACE(timestamps ? "probe timestamps" : "no probe timestamps");
        BufferRun run({0x10}, false, timestamps);
        SeparateStreamsBuffer first(1);
        first.data(0, Bytes(16, 0)).delta(5, 129).delta(2, 7).delta(2, 11);
        ASSERT_TRUE(run.read(first.bytes()));
        for (int i = 0; i < 16; i++) static_cast<void>(run.sup.extractor().next(0x10, false));
        SeparateStreamsBuffer again(1);
        again.data(0, Bytes(16, 0)).delta(5, 3).absolute(2, 0x123);
        ASSERT_TRUE(run.read(again.bytes()));
        ASSERT_EQ(run.stream(0)->base, 0u);  // the same bytes of the buffer again
        ASSERT_EQ(run.stream(0)->injected.size(), 1u);
        EXPECT_EQ(run.stream(0)->injected[0].offset, 7u);
        EXPECT_EQ(run.stream(0)->injected[0].accumulated_timestamp, 0u);
        if (timestamps) {
            EXPECT_EQ(run.stamp(0, 5), 3u);
            EXPECT_EQ(run.stamp(0, 9), 0u);
        }
    }
}

TEST(TraceDataBuffer, DeltaBytesGolden)
{
    // Built by hand: events 0 bytes, stream 4 bytes, timestamps 05 81 01.
    const Bytes buffer{0,   0, 0, 0, 4, 0,    0,    0,    0xA,  0xB,  0xC,
                       0xD, 6, 0, 0, 0, 0x02, 0x00, 0x03, 0x81, 0x01, 0x00};
    // 02 00: pos + 2, nothing added; 03 81 01: pos + 3 = 5 ... past 4 bytes.
    BufferRun run({0x10});
    EXPECT_FALSE(run.read(buffer));
    const Bytes ok{0, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 0, 0, 0, 0x05, 0x81, 0x01};
    BufferRun run2({0x10}, false, true);
    ASSERT_TRUE(run2.read(ok));
    EXPECT_EQ(run2.stamp(0, 5), 129u);
}

TEST(TraceDataBuffer, RefusedBuffersLeaveTheStreamsAlone)
{
    struct Case {
        const char* name;
        Bytes buffer;
        const char* error;
    };
    const char* size = "Invalid trace data buffer. Total size in headers is larger than buffer";
    const char* past = "Invalid trace data buffer. Timestamp position is past the end of the data";
    auto withStamps = [](const Bytes& stamps, size_t data = 4) {
        SeparateStreamsBuffer b(1);
        b.data(0, Bytes(data, 0x33)).timestampBytes(stamps);
        return b.bytes();
    };
    const Case cases[] = {
        {"header larger than buffer", {0x10, 0, 0, 0, 1, 2}, size},
        {"missing size word", {0, 0, 0, 0, 1, 0, 0, 0, 0x55}, size},
        {"size word cut short", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, size},
        {"event block not a multiple of 12",
         {5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0},
         "Invalid trace data buffer. Event block size is not a multiple of 12"},
        {"delta position past the data", withStamps({0x04, 0x01}), past},
        {"absolute position past the data", withStamps({0xFF, 0x00, 0x04, 0x96, 0, 0, 0, 0, 0, 0, 1}), past},
        {"positions add up past the data", withStamps({0x02, 0x00, 0x02, 0x00, 0x01, 0x00}), past},
        {"delta without data", withStamps({0x00, 0x05}, 0), past},
        {"LEB128 of 11 bytes",
         withStamps({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
         "Invalid trace data buffer. Timestamp delta longer than 10 bytes"},
        {"LEB128 cut short", withStamps({0x01, 0x80}),
         "Invalid trace data buffer. Truncated timestamp packet"},
        {"absolute packet cut short", withStamps({0xFF, 0x00, 0x01, 0x96, 0}),
         "Invalid trace data buffer. Truncated timestamp packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferRun run({0x10});
        SeparateStreamsBuffer first(1);
        first.data(0, {7, 7});
        ASSERT_TRUE(run.read(first.bytes()));
        const TraceStatus refused = run.read(c.buffer);
        EXPECT_FALSE(refused.isOk());
        EXPECT_EQ(refused.message(), c.error);
        EXPECT_FALSE(run.result.full);
        EXPECT_EQ(run.held(0), (Bytes{7, 7}));
        EXPECT_TRUE(run.stream(0)->injected.empty());
    }
}

TEST(TraceDataBuffer, TenByteLeb128IsAccepted)
{
    BufferRun run({0x10}, false, true);
    SeparateStreamsBuffer b(1);
    b.data(0, Bytes(4, 0)).timestampBytes({0x01, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
    ASSERT_TRUE(run.read(b.bytes()));
    EXPECT_EQ(run.stamp(0, 1), 1u | (uint64_t{1} << 63));
}

TEST(TraceDataBuffer, AFullStreamTakesNothing)
{
    BufferRun run({0x10, 0x11});
    SeparateStreamsBuffer b(2);
    b.data(0, Bytes(0x240000 - 4, 1)).data(1, {2});
    ASSERT_TRUE(run.read(b.bytes()));
    EXPECT_FALSE(run.result.full);
    SeparateStreamsBuffer c(2);
    c.data(0, Bytes(5, 1)).data(1, {3}).event(0, ProbeEvent::trigger(true));
    ASSERT_TRUE(run.read(c.bytes()));
    EXPECT_TRUE(run.result.full);
    EXPECT_EQ(run.result.full_id, 0x10);
    EXPECT_EQ(run.stream(0)->write_index, 0x240000u - 4);
    EXPECT_EQ(run.held(1), (Bytes{2}));
    EXPECT_TRUE(run.stream(0)->injected.empty());
}

// Streams whose buffers together pass 8 MiB give back what the buffer being
// stored does not need: the bytes they hold, and with probe timestamps the
// bytes' timestamps, stay; a stream read down keeps its first allocation.
TEST(TraceDataBuffer, StreamsGiveBackWhatTheyNoLongerNeed)
{
    for (bool timestamps : {false, true}) {
        SCOPED_TRACE(timestamps ? "probe timestamps" : "no probe timestamps");
        const Bytes ids{0x10, 0x11, 0x12, 0x13, 0x14};
        BufferRun run(ids, false, timestamps);
        // One buffer per stream, in turn: each grows to 2 MiB, and the
        // fifth stream's buffer passes the limit.
        std::vector<Bytes> data;
        for (size_t k = 0; k < ids.size(); k++) {
            Bytes d(0x1C0000 + k);
            for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i * 7 + i / 251 + k);
            SeparateStreamsBuffer b(ids.size());
            b.data(k, d);
            if (k == 0) b.delta(9, 5);
            ASSERT_TRUE(run.read(b.bytes()));
            data.push_back(std::move(d));
        }
        for (size_t k = 0; k < ids.size(); k++) EXPECT_EQ(run.held(k), data[k]) << k;
        EXPECT_EQ(run.stream(0)->allocated, data[0].size());
        if (timestamps) {
            EXPECT_EQ(run.stamp(0, 9), 5u);
        }
        // The first stream read down; the next buffer brings the second a
        // few bytes more.
        for (size_t i = 0; i < data[0].size(); i++) static_cast<void>(run.sup.extractor().next(0x10, false));
        SeparateStreamsBuffer more(ids.size());
        more.data(1, {1, 2, 3});
        ASSERT_TRUE(run.read(more.bytes()));
        EXPECT_EQ(run.stream(0)->write_index, 0u);
        EXPECT_EQ(run.stream(0)->allocated, 16384u);
        Bytes second = data[1];
        second.insert(second.end(), {1, 2, 3});
        EXPECT_EQ(run.held(1), second);
    }
}

TEST(TraceDataBuffer, ExtraChecksCarryTheExpectedPreviousTimestamp)
{
    BufferRun run({0x10}, true);
    SeparateStreamsBuffer b(1);
    b.data(0, Bytes(4, 0)).delta(1, 40).absoluteChecked(0, 0x1000, 0x0102030405060708ULL);
    ASSERT_TRUE(run.read(b.bytes()));
    ASSERT_EQ(run.stream(0)->injected.size(), 1u);
    EXPECT_EQ(run.stream(0)->injected[0].expected_prev_timestamp, 0x0102030405060708ULL);
    EXPECT_EQ(run.stream(0)->injected[0].accumulated_timestamp, 40u);
}

TEST(TraceDataBuffer, EmptyBufferOrNoIdsDoNothing)
{
    BufferRun run({0x10});
    EXPECT_TRUE(run.read({}));
    TraceDataBufferResult r;
    uint8_t id = 0x10;
    const Bytes junk{1, 2, 3};
    EXPECT_TRUE(process_trace_data_buffer(&run.sup, junk.data(), 3, 0, &id, false, &r).isOk());
    EXPECT_FALSE(r.full);
}

}  // namespace
