// Differential tests of the STM decode: every capture of the test tree's
// builder is decoded by the program's decoder and by the reference decoder
// (the per-byte decode kept in stm_reference/), chunk by chunk with the same
// configuration, and the two must agree byte for byte: output file, ".ready"
// marker, stop reasons, error texts and every event and message reported.
#include "stm_differential.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/stp_encoder.h"
#include "support/test_support.h"

namespace {

using stm_diff::DiffCase;
using stm_diff::Output;
using stm_diff::Sink;
using stm_test::CaptureChunk;
using stm_test::FrameBuilder;
using stm_test::StpStream;
using Bytes = std::vector<uint8_t>;

// STPv2 streams of the IDs, laid out in frames in random runs of 1 to
// max_run bytes, so that ID changes (immediate and delayed) fall at every
// frame position; `foreign` bytes of an unconfigured ID and triggers are
// mixed in when asked.
struct Streams {
    std::map<uint8_t, Bytes> bytes;
    FrameBuilder frames;
};

Streams makeStreams(std::mt19937& rng, const Bytes& ids, size_t packets, size_t max_run, bool foreign)
{
    Streams t;
    for (uint8_t id : ids) {
        StpStream s;
        if (rng() % 4 != 0) s.rawBytes(Bytes(rng() % 9, 0x5A));  // bytes before the first ASYNC
        s.async().version(3).randomPackets(rng, packets);
        if (rng() % 5 == 0) s.lossOfSync().randomPackets(rng, 5).async().randomPackets(rng, packets / 2);
        t.bytes[id] = s.bytes();
    }
    std::map<uint8_t, size_t> at;
    for (;;) {
        Bytes open;
        for (uint8_t id : ids) {
            if (at[id] < t.bytes[id].size()) open.push_back(id);
        }
        if (open.empty()) break;
        if (foreign && rng() % 11 == 0) {
            if (rng() % 2)
                t.frames.trigger(static_cast<uint8_t>(rng()));
            else
                t.frames.data(0x33, Bytes(1 + rng() % 20, 0xA5));
        }
        uint8_t id = open[rng() % open.size()];
        size_t n = std::min<size_t>(1 + rng() % max_run, t.bytes[id].size() - at[id]);
        t.frames.data(id, Bytes(t.bytes[id].begin() + static_cast<std::ptrdiff_t>(at[id]),
                                t.bytes[id].begin() + static_cast<std::ptrdiff_t>(at[id] + n)));
        at[id] += n;
    }
    return t;
}

// The capture of the trace for a sink, with probe events, markers and
// timestamps between the trace packets or chunks when asked.
Bytes captureFor(Sink sink, const Bytes& frames, std::mt19937& rng, bool events)
{
    stm_test::TraceBytes trace = stm_test::withLead(Bytes(rng() % 3 == 0 ? rng() % 16 : 0, 0x01), frames);
    const size_t total = trace.bytes.size();
    if (sink == Sink::OnChip) return stm_test::onChipCapture(stm_test::withLead({}, frames));
    auto event = [&](uint32_t k) {
        switch (k % 7) {
            case 0:
                return stm_test::ProbeEvent::trigger(k % 2 == 0);
            case 1:
                return stm_test::ProbeEvent::statusChange(static_cast<uint8_t>(k), k * 7);
            case 2:
                return stm_test::ProbeEvent::registerInfo(3, k);
            case 3:
                return stm_test::ProbeEvent::probe(static_cast<uint8_t>(k % 13), 0, k);
            case 4:
                return stm_test::ProbeEvent::clockSync(k * 1000);
            case 5:
                return stm_test::ProbeEvent::absoluteTimestamp(k * 100000);
            default:
                return stm_test::ProbeEvent::probeCode(static_cast<uint16_t>(k), k);
        }
    };
    if (sink == Sink::Parallel) {
        stm_test::ParallelCapture c(trace);
        while (c.traceOffset() < total) {
            size_t n = std::min<size_t>(total - c.traceOffset(), 1 + rng() % 40);
            if (events) {
                switch (rng() % 6) {
                    case 0:
                        c.event(event(static_cast<uint32_t>(rng())));
                        break;
                    case 1:
                        c.marker();
                        break;
                    case 2:
                        c.timestampSmall(
                            {static_cast<uint8_t>(rng() % 128), static_cast<uint8_t>(rng() % 128)});
                        break;
                    case 3:
                        c.timestampLarge(rng() % 100000);
                        break;
                    default:
                        break;
                }
            }
            c.trace(n);
        }
        return c.bytes();
    }
    stm_test::HsstCapture c(trace);
    while (c.traceOffset() < total) {
        size_t n = std::min<size_t>(total - c.traceOffset(), 1 + rng() % 90);
        if (events) {
            switch (rng() % 6) {
                case 0:
                    c.event(event(static_cast<uint32_t>(rng())));
                    break;
                case 1:
                    c.marker();
                    break;
                case 2:
                    c.timestampSmall({static_cast<uint16_t>(rng() % 5000), 7});
                    break;
                case 3:
                    c.timestampLarge({rng() % 100000});
                    break;
                default:
                    break;
            }
        }
        c.trace(n);
    }
    return c.bytes();
}

// Events and timestamps of one trace data buffer whose streams hold sizes[k]
// bytes. The first stream gets events of every kind at random positions (in
// order or not, now and then at its end or past it), discontinuities that
// also reach the second stream, timestamp deltas and absolute timestamps.
// `now` is the first stream's timestamp as the decode keeps it with probe
// timestamps (deltas of the bytes read, absolute times taken), carried from
// buffer to buffer: most absolute timestamps equal it at their position,
// so that one delivered at another read position gives a message; now and
// then one is earlier (a message) or later, or its expected previous
// timestamp is wrong (with the extra checks).
void addSeparateEvents(stm_test::SeparateStreamsBuffer& b, const std::vector<size_t>& sizes,
                       std::mt19937& rng, bool extra_checks, uint64_t* now)
{
    const stm_test::ProbeEvent kinds[] = {
        stm_test::ProbeEvent::trigger(false),      stm_test::ProbeEvent::statusChange(3, 0x1234),
        stm_test::ProbeEvent::registerInfo(2, 9),  stm_test::ProbeEvent::probe(1, 0, 5),
        stm_test::ProbeEvent::clockSync(77000),    stm_test::ProbeEvent::probeCode(3, 12),
        stm_test::ProbeEvent::statusChange2(1, 2),
    };
    const size_t first = sizes[0];
    const size_t second = sizes.size() > 1 ? sizes[1] : 0;
    std::vector<uint32_t> at(rng() % 8);
    for (uint32_t& pos : at) pos = static_cast<uint32_t>(rng() % (first + 3));
    if (rng() % 2) std::sort(at.begin(), at.end());
    for (uint32_t pos : at) {
        if (rng() % 3 == 0)
            b.discontinuity(pos, static_cast<uint32_t>(rng() % (second + 2)));
        else
            b.event(pos, kinds[rng() % std::size(kinds)]);
    }
    size_t pos = 0;
    while (rng() % 6 != 0) {
        const uint8_t d = static_cast<uint8_t>(1 + rng() % 60);
        if (pos + d >= first) break;
        pos += d;
        if (rng() % 3 != 0) {
            const uint64_t v = 1 + rng() % 1000;
            b.delta(d, v);
            *now += v;
            continue;
        }
        uint64_t a = *now;
        if (rng() % 6 == 0 && a > 0) a -= 1 + rng() % a;
        if (rng() % 6 == 0) a += 1 + rng() % 500;
        if (extra_checks)
            b.absoluteChecked(d, a, rng() % 5 == 0 ? *now + 1 : *now);
        else
            b.absolute(d, a);
        if (a > *now) *now = a;
    }
}

// Separate streams: the streams cut into `pieces` trace data buffers, with
// events and timestamps (addSeparateEvents) when asked.
std::vector<CaptureChunk> separateBuffers(const Bytes& ids, const Streams& t, size_t pieces,
                                          std::mt19937& rng, bool events, bool extra_checks = false)
{
    std::vector<CaptureChunk> out;
    uint64_t now = 0;
    for (size_t p = 0; p < pieces; p++) {
        stm_test::SeparateStreamsBuffer b(ids.size());
        std::vector<size_t> sizes;
        for (size_t k = 0; k < ids.size(); k++) {
            const Bytes& all = t.bytes.at(ids[k]);
            size_t from = all.size() * p / pieces, to = all.size() * (p + 1) / pieces;
            b.data(k, Bytes(all.begin() + static_cast<std::ptrdiff_t>(from),
                            all.begin() + static_cast<std::ptrdiff_t>(to)));
            sizes.push_back(to - from);
        }
        if (events) addSeparateEvents(b, sizes, rng, extra_checks, &now);
        CaptureChunk c;
        c.data = b.bytes();
        c.first = p == 0;
        c.last = p + 1 == pieces;
        out.push_back(c);
    }
    return out;
}

std::vector<CaptureChunk> randomChunks(Sink sink, const Bytes& capture, std::mt19937& rng, size_t pieces)
{
    std::vector<size_t> splits;
    size_t unit = sink == Sink::Parallel ? 8 : 1;
    for (size_t p = 1; p < pieces; p++) {
        size_t at = capture.size() * p / pieces + rng() % 13;
        at -= at % unit;
        at = std::min(at, capture.size());
        if (!splits.empty()) at = std::max(at, splits.back());
        splits.push_back(at);
    }
    return stm_test::chunkAt(capture, splits);
}

class StmDifferential : public ::testing::Test {
protected:
    void expectSameDecode(const DiffCase& dc) { EXPECT_EQ(stm_diff::compareDecodes(dc, env_.path()), ""); }

private:
    kvt_test::TempDirEnv env_;
};

const Sink kSinks[] = {Sink::OnChip, Sink::Parallel, Sink::Hsst, Sink::SeparateStreams};
const Output kOutputs[] = {Output::StmFull, Output::StmRaw, Output::IetFrames, Output::IetRaw};

Bytes idsFor(Output out, std::mt19937& rng)
{
    if (out == Output::StmFull || out == Output::StmRaw) return {0x20};
    static const Bytes pool = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    return Bytes(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(1 + rng() % pool.size()));
}

// Every sink and output with random streams, interleavings, chunkings,
// probe events and timestamps, start cookies and decodes without one.
TEST_F(StmDifferential, RandomCapturesOfEverySinkAndOutput)
{
    for (Sink sink : kSinks) {
        for (Output out : kOutputs) {
            std::mt19937 rng(static_cast<uint32_t>(17 + 5 * static_cast<int>(sink) + static_cast<int>(out)));
            for (int round = 0; round < 12; round++) {
                SCOPED_TRACE(std::string(stm_diff::sinkName(sink)) + " " + stm_diff::outputName(out) +
                             " round " + std::to_string(round));
                DiffCase dc;
                dc.sink = sink;
                dc.output = out;
                dc.ids = idsFor(out, rng);
                dc.probe_timestamps = sink != Sink::OnChip && rng() % 2 == 0;
                bool events = rng() % 3 != 0;
                size_t max_run = rng() % 3 == 0 ? 3 : 40;
                Streams t = makeStreams(rng, dc.ids, 10 + rng() % 150, max_run, rng() % 2 == 0);
                size_t pieces = 1 + rng() % 6;
                if (sink == Sink::SeparateStreams) {
                    dc.chunks = separateBuffers(dc.ids, t, pieces, rng, events);
                } else {
                    Bytes capture = captureFor(sink, t.frames.frames(), rng, events);
                    dc.chunks = randomChunks(sink, capture, rng, pieces);
                }
                for (size_t i = 0; i < dc.chunks.size(); i++)
                    dc.start_cookie.push_back(dc.chunks[i].first || rng() % 5 != 0);
                expectSameDecode(dc);
            }
        }
    }
}

// Full output of several streams (the output forced whole): the streams
// that fill up are read in rounds a byte at a time, the fullest stream
// alone first as one span.
TEST_F(StmDifferential, FullOutputOfSeveralStreams)
{
    for (Sink sink : kSinks) {
        std::mt19937 rng(static_cast<uint32_t>(91 + static_cast<int>(sink)));
        for (int round = 0; round < 8; round++) {
            SCOPED_TRACE(std::string(stm_diff::sinkName(sink)) + " round " + std::to_string(round));
            DiffCase dc;
            dc.sink = sink;
            dc.output = Output::StmFull;
            const Bytes pool = {0x10, 0x11, 0x12, 0x13};
            dc.ids = Bytes(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(2 + rng() % 3));
            dc.probe_timestamps = sink != Sink::OnChip && rng() % 2 == 0;
            const bool events = rng() % 3 != 0;
            Streams t = makeStreams(rng, dc.ids, 40 + rng() % 200, rng() % 2 == 0 ? 3 : 40, rng() % 2 == 0);
            const size_t pieces = 1 + rng() % 4;
            if (sink == Sink::SeparateStreams) {
                dc.chunks = separateBuffers(dc.ids, t, pieces, rng, events);
            } else {
                Bytes capture = captureFor(sink, t.frames.frames(), rng, events);
                dc.chunks = randomChunks(sink, capture, rng, pieces);
            }
            expectSameDecode(dc);
        }
    }
}

// A small capture cut into two chunks at every byte: packets, frames and
// ID changes are cut at every point.
TEST_F(StmDifferential, SmallCaptureCutAtEveryBoundary)
{
    for (Sink sink : {Sink::OnChip, Sink::Parallel, Sink::Hsst}) {
        for (Output out : kOutputs) {
            std::mt19937 rng(static_cast<uint32_t>(3 + static_cast<int>(out)));
            DiffCase base;
            base.sink = sink;
            base.output = out;
            base.ids = out == Output::StmFull || out == Output::StmRaw ? Bytes{0x20} : Bytes{0x10, 0x11};
            base.probe_timestamps = sink != Sink::OnChip;
            Streams t = makeStreams(rng, base.ids, 12, 9, true);
            Bytes capture = captureFor(sink, t.frames.frames(), rng, sink != Sink::OnChip);
            size_t unit = sink == Sink::Parallel ? 8 : 1;
            for (size_t at = 0; at <= capture.size(); at += unit) {
                SCOPED_TRACE(std::string(stm_diff::sinkName(sink)) + " " + stm_diff::outputName(out) +
                             " cut at " + std::to_string(at));
                DiffCase dc = base;
                dc.chunks = stm_test::chunkAt(capture, {at});
                dc.start_cookie = {true, at % 3 != 0};
                expectSameDecode(dc);
            }
        }
    }
}

// Frames written by hand: ID changes and delayed changes at every even
// position including 14 (the last frame holds no ID byte), a delayed change
// whose byte falls in the next frame, and end cookies that cut the last
// frame at every index.
TEST_F(StmDifferential, HandWrittenFramesAndEndCookies)
{
    using stm_test::FrameSlot;
    for (Output out : kOutputs) {
        Bytes ids = out == Output::StmFull || out == Output::StmRaw ? Bytes{0x20} : Bytes{0x20, 0x21};
        Bytes capture;
        StpStream s;
        s.async().version(3).c8(1).d32(0x12345678).d8(9, stm_test::StpDataForm::Ts, {3, 0x123}).async();
        Bytes stream = s.bytes();
        size_t k = 0;
        for (size_t pos = 0; pos < 15; pos += 2) {
            for (bool delayed : {false, true}) {
                std::vector<FrameSlot> slots;
                for (size_t i = 0; i < 15; i++) {
                    if (i == pos) {
                        uint8_t id = ids[(pos / 2 + (delayed ? 1 : 0)) % ids.size()];
                        slots.push_back(FrameSlot::id(id, delayed));
                    } else {
                        slots.push_back(FrameSlot::data(stream[k++ % stream.size()]));
                    }
                }
                auto f = stm_test::frameFromSlots(slots);
                capture.insert(capture.end(), f.begin(), f.end());
            }
        }
        // A frame without an ID byte after the delayed change at 14.
        std::vector<FrameSlot> last;
        for (size_t i = 0; i < 15; i++) last.push_back(FrameSlot::data(stream[k++ % stream.size()]));
        const auto f = stm_test::frameFromSlots(last);
        capture.insert(capture.end(), f.begin(), f.end());
        for (uint8_t index = 0; index <= 16; index++) {
            for (uint32_t distance : {0u, 16u, 32u, 1000u}) {
                SCOPED_TRACE(std::string(stm_diff::outputName(out)) + " end index " + std::to_string(index) +
                             " distance " + std::to_string(distance));
                DiffCase dc;
                dc.sink = Sink::OnChip;
                dc.output = out;
                dc.ids = ids;
                dc.chunks = stm_test::chunkAt(capture, {capture.size() / 2});
                dc.start_cookie = {true, true};
                dc.end_cookie_index = index;
                dc.end_cookie_distance = distance;
                expectSameDecode(dc);
            }
        }
    }
}

// Many streams that fill up (one ID sends long runs while others wait),
// IDs repeated or out of range, a configuration change between traces.
TEST_F(StmDifferential, FullStreamsAndBadIdLists)
{
    std::mt19937 rng(99);
    for (Output out : {Output::IetFrames, Output::IetRaw}) {
        for (const Bytes& ids : {Bytes{0x10, 0x11, 0x12, 0x13}, Bytes{0x10, 0x10}, Bytes{0x10, 126},
                                 Bytes{0x13, 0x12, 0x11, 0x10, 0x14, 0x15, 0x16, 0x17}}) {
            SCOPED_TRACE(std::string(stm_diff::outputName(out)) + " ids " + std::to_string(ids.size()));
            DiffCase dc;
            dc.sink = Sink::OnChip;
            dc.output = out;
            dc.ids = ids;
            Streams t = makeStreams(rng, {0x10, 0x11, 0x12}, 400, 700, true);
            Bytes capture = t.frames.frames();
            dc.chunks = randomChunks(Sink::OnChip, capture, rng, 3);
            dc.start_cookie = {true, true, false};
            expectSameDecode(dc);
        }
    }
}

// Long streams (thousands of packets): the parser's output fills its buffer
// many times, streams fill up and take turns, one source alone and three
// sources with a fourth ID that sends nothing, whole and in three chunks.
TEST_F(StmDifferential, LongStreamsOfOneAndSeveralSources)
{
    for (size_t sources : {size_t{1}, size_t{3}}) {
        for (bool foreign : {false, true}) {
            for (size_t pieces : {size_t{1}, size_t{3}}) {
                std::mt19937 rng(static_cast<uint32_t>(99 + sources + (foreign ? 10 : 0) + pieces));
                Bytes ids = sources == 1 ? Bytes{0x10} : Bytes{0x10, 0x11, 0x12};
                Streams t = makeStreams(rng, ids, 1500, sources == 1 ? 40 : 700, foreign);
                DiffCase dc;
                dc.sink = Sink::OnChip;
                dc.ids = sources == 1 ? ids : Bytes{0x10, 0x11, 0x12, 0x13};
                Bytes capture = t.frames.frames();
                dc.chunks = randomChunks(Sink::OnChip, capture, rng, pieces);
                dc.start_cookie = {true, true, pieces != 3};
                for (Output out : kOutputs) {
                    if (sources > 1 && out == Output::StmRaw) continue;
                    SCOPED_TRACE(std::to_string(sources) + " sources, foreign " + std::to_string(foreign) +
                                 ", " + std::to_string(pieces) + " pieces, " + stm_diff::outputName(out));
                    dc.output = out;
                    expectSameDecode(dc);
                }
            }
        }
    }
}

// Probe captures of several sources whose streams fill up and take turns,
// with injected events between the trace packets or chunks: a loss of frame
// synchronisation (which drops the bytes waiting in the streams), a
// discontinuity stop, a frame-state clear, triggers, status changes and
// frame markers, in every output, whole and in several chunks; every other
// round with shingle decode and absolute timestamps, whose markers depend on
// the packets counted; the last rounds with one source in long rows of
// frames that full output copies whole between the events.
TEST_F(StmDifferential, ProbeCapturesOfSeveralSourcesWithEvents)
{
    const stm_test::ProbeEvent events[] = {
        stm_test::ProbeEvent::probe(1, 0, 5),          stm_test::ProbeEvent::probe(11, 0, 6),
        stm_test::ProbeEvent::probe(2, 6, 7),          stm_test::ProbeEvent::trigger(true),
        stm_test::ProbeEvent::statusChange(3, 0x1234), stm_test::ProbeEvent::registerInfo(2, 9),
    };
    for (Sink sink : {Sink::Parallel, Sink::Hsst}) {
        for (Output out : kOutputs) {
            std::mt19937 rng(static_cast<uint32_t>(41 + 4 * static_cast<int>(sink) + static_cast<int>(out)));
            for (int round = 0; round < 8; round++) {
                SCOPED_TRACE(std::string(stm_diff::sinkName(sink)) + " " + stm_diff::outputName(out) +
                             " round " + std::to_string(round));
                DiffCase dc;
                dc.sink = sink;
                dc.output = out;
                // The last two rounds have one source (the last without
                // foreign bytes): long rows of its frames between events.
                dc.ids = round >= 6       ? Bytes{0x10}
                         : round % 3 == 2 ? Bytes{0x10, 0x11, 0x12, 0x13}
                                          : Bytes{0x10, 0x11, 0x12};
                dc.probe_timestamps = round == 5;
                dc.shingle = round % 2 == 1;
                Streams t = makeStreams(rng, round >= 6 ? Bytes{0x10} : Bytes{0x10, 0x11, 0x12},
                                        200 + rng() % 200, round % 2 ? 700 : 40, round != 7);
                stm_test::TraceBytes trace = stm_test::withLead({}, t.frames.frames());
                const size_t total = trace.bytes.size();
                // An event after every 7 to about 1600 trace bytes; the first three
                // kinds a third as often as the others.
                // With shingle decode one in four is an absolute timestamp
                // (each sets a frame marker where the packet count allows).
                uint64_t time = 1000;
                // A stop followed at once by a loss of sync: whether the
                // next absolute timestamp sets a marker depends on the
                // packets counted since the last one.
                auto stopThenResync = [&](auto& c) {
                    if (!dc.shingle || rng() % 6 != 0) return;
                    c.event(events[1]);
                    c.event(events[0]);
                };
                auto next_event = [&]() -> stm_test::ProbeEvent {
                    if (dc.shingle && rng() % 4 == 0)
                        return stm_test::ProbeEvent::absoluteTimestamp(time += 977);
                    size_t k = rng() % 12;
                    return events[k < 6 ? k : 3 + k % 3];
                };
                Bytes capture;
                if (sink == Sink::Parallel) {
                    stm_test::ParallelCapture c(trace);
                    while (c.traceOffset() < total) {
                        c.trace(std::min<size_t>(total - c.traceOffset(), 7 * (1 + rng() % 230)));
                        if (rng() % 4 == 0) c.marker();
                        c.event(next_event());
                        stopThenResync(c);
                    }
                    capture = c.bytes();
                } else {
                    stm_test::HsstCapture c(trace);
                    while (c.traceOffset() < total) {
                        c.trace(std::min<size_t>(total - c.traceOffset(), 31 * (1 + rng() % 50)));
                        if (rng() % 4 == 0) c.marker();
                        c.event(next_event());
                        stopThenResync(c);
                    }
                    capture = c.bytes();
                }
                dc.chunks = randomChunks(sink, capture, rng, 1 + static_cast<size_t>(round % 3) * 2);
                for (size_t i = 0; i < dc.chunks.size(); i++) dc.start_cookie.push_back(true);
                expectSameDecode(dc);
            }
        }
    }
}

// Probe captures with verification counters (now and then one skipped),
// HSST tag bytes (now and then another core's), HSST flush chunks of a few
// bytes with and without the frame-start bit honoured, and partial
// parallel packets and flush cookies, in every output and cut anywhere:
// counter mismatches, chunks dropped whole and frame starts found late or
// misaligned must be read alike.
TEST_F(StmDifferential, ProbeCapturesWithCountersTagsAndShortChunks)
{
    for (Sink sink : {Sink::Parallel, Sink::Hsst}) {
        for (Output out : kOutputs) {
            std::mt19937 rng(static_cast<uint32_t>(73 + 4 * static_cast<int>(sink) + static_cast<int>(out)));
            for (int round = 0; round < 8; round++) {
                SCOPED_TRACE(std::string(stm_diff::sinkName(sink)) + " " + stm_diff::outputName(out) +
                             " round " + std::to_string(round));
                DiffCase dc;
                dc.sink = sink;
                dc.output = out;
                dc.ids = out == Output::StmFull || out == Output::StmRaw ? Bytes{0x20} : Bytes{0x20, 0x21};
                dc.verify_packets = round % 2 == 0;
                dc.probe_timestamps = round % 4 == 1;
                const bool tagged = sink == Sink::Hsst && round % 4 >= 2;
                const uint32_t core = rng() % 2 == 0 ? 3 : 31;
                dc.hsst_tag = tagged ? (core >= 30 ? 'S' : 'M') : 0;
                dc.hsst_frame_start_bit = sink == Sink::Hsst && rng() % 2 == 0;
                Streams t = makeStreams(rng, Bytes{0x20, 0x21}, 80 + rng() % 120, 30, round % 3 == 0);
                stm_test::TraceBytes trace = stm_test::withLead({}, t.frames.frames());
                const size_t total = trace.bytes.size();
                const auto first = static_cast<uint8_t>(rng() % 251);
                Bytes capture;
                if (sink == Sink::Parallel) {
                    stm_test::ParallelCapture c(trace, {dc.verify_packets, first});
                    while (c.traceOffset() < total) {
                        const size_t left = total - c.traceOffset();
                        switch (rng() % 8) {
                            case 0:
                                c.skipCounter(static_cast<uint8_t>(1 + rng() % 3));
                                break;
                            case 1:
                                c.partial(std::min<size_t>(left, rng() % 7));
                                continue;
                            case 2:
                                c.flushCookie(static_cast<uint8_t>(rng()));
                                break;
                            case 3:
                                if (dc.probe_timestamps)
                                    c.timestampSmall({static_cast<uint8_t>(rng() % 128)});
                                break;
                            default:
                                break;
                        }
                        c.trace(std::min<size_t>(left, 1 + rng() % 60));
                        if (dc.probe_timestamps && c.countedSinceTimestamp() > 0 && rng() % 2 == 0)
                            c.timestampSmall(Bytes(std::min<size_t>(c.countedSinceTimestamp(), 8), 3));
                    }
                    capture = c.bytes();
                } else {
                    stm_test::HsstCapture c(trace, {tagged, core, dc.verify_packets, first});
                    while (c.traceOffset() < total) {
                        const size_t left = total - c.traceOffset();
                        switch (rng() % 8) {
                            case 0:
                                c.skipCounter(static_cast<uint8_t>(1 + rng() % 3));
                                break;
                            case 1:
                                if (tagged) c.wrongTag(core >= 30 ? 'M' : 'S');
                                break;
                            case 2:
                                c.flushChunk(std::min<size_t>(left, rng() % (31 - c.overhead())));
                                continue;
                            case 3:
                                c.marker();
                                break;
                            default:
                                break;
                        }
                        c.trace(std::min<size_t>(left, 1 + rng() % 100));
                        if (dc.probe_timestamps && c.countedSinceTimestamp() > 0 && rng() % 2 == 0) {
                            c.timestampSmall(
                                std::vector<uint16_t>(std::min<size_t>(c.countedSinceTimestamp(), 15), 5));
                        }
                    }
                    capture = c.bytes();
                }
                dc.chunks = randomChunks(sink, capture, rng, 1 + rng() % 5);
                expectSameDecode(dc);
            }
        }
    }
}

// Trace data buffers of separated streams with events and timestamps at
// random read positions (addSeparateEvents), with and without probe
// timestamps and the extra timestamp checks, in every output; and streams
// longer than half a stream's buffer, whose commit moves the bytes once half
// of it has been read: the first stream's events and timestamps after that
// point, and the order in which the other streams are read (the one holding
// most bytes first, so a stream whose bytes moved gives way to another).
TEST_F(StmDifferential, SeparateStreamsWithEventsTimestampsAndLongStreams)
{
    for (Output out : kOutputs) {
        std::mt19937 rng(static_cast<uint32_t>(61 + static_cast<int>(out)));
        for (int round = 0; round < 10; round++) {
            SCOPED_TRACE(std::string(stm_diff::outputName(out)) + " round " + std::to_string(round));
            DiffCase dc;
            dc.sink = Sink::SeparateStreams;
            dc.output = out;
            dc.ids = idsFor(out, rng);
            dc.probe_timestamps = round % 4 != 3;
            dc.extra_timestamp_checks = round % 2 == 1;
            Streams t = makeStreams(rng, dc.ids, 30 + rng() % 300, 40, false);
            dc.chunks = separateBuffers(dc.ids, t, 1 + rng() % 4, rng, true, dc.extra_timestamp_checks);
            for (size_t i = 0; i < dc.chunks.size(); i++)
                dc.start_cookie.push_back(dc.chunks[i].first || rng() % 4 != 0);
            expectSameDecode(dc);
        }
    }
    // Long streams: the first and second each move once; the second gives
    // way to the third after its move and is read to its end after that.
    // Around the second's move every byte completes a packet (D4 packets),
    // so that the output shows the byte at which it gave way.
    std::mt19937 rng(5);
    const Bytes ids = {0x10, 0x11, 0x12, 0x13};
    const size_t half = kCoreSightStreamBufferSize / 2;
    const size_t sizes[] = {half + 70000, half + 120000, 500000, 300};
    Streams t;
    for (size_t k = 0; k < ids.size(); k++) {
        StpStream s;
        s.async().version(3);
        if (k == 1) {
            while (s.size() + 40000 < 2 * (half - 400)) s.randomPackets(rng, 2000);
            while (s.size() < 2 * (half - 400)) s.randomPackets(rng, 1);
            if (s.size() % 2) s.null();
            for (int i = 0; i < 800; i++) s.d4(static_cast<uint8_t>(rng() % 16));
        }
        while (s.size() < 2 * sizes[k]) s.randomPackets(rng, 2000);
        Bytes b = s.bytes();
        b.resize(sizes[k]);
        t.bytes[ids[k]] = b;
    }
    for (Output out : {Output::IetFrames, Output::IetRaw}) {
        SCOPED_TRACE(std::string("long streams ") + stm_diff::outputName(out));
        DiffCase dc;
        dc.sink = Sink::SeparateStreams;
        dc.output = out;
        dc.ids = ids;
        dc.probe_timestamps = true;
        stm_test::SeparateStreamsBuffer b(ids.size());
        for (size_t k = 0; k < ids.size(); k++) b.data(k, t.bytes[ids[k]]);
        // Events on both sides of the first stream's move, one before it
        // queued behind a later one, discontinuities reaching the second
        // stream before and after its move; timestamps up to and past it.
        for (uint32_t pos : {uint32_t{100}, uint32_t(half - 1), uint32_t(half + 5000), uint32_t(half),
                             uint32_t(half + 1), uint32_t(half + 69999)})
            b.event(pos, stm_test::ProbeEvent::registerInfo(1, pos));
        b.discontinuity(50, static_cast<uint32_t>(half - 3));
        b.discontinuity(60, static_cast<uint32_t>(half));
        b.discontinuity(static_cast<uint32_t>(half + 2), static_cast<uint32_t>(half + 9));
        uint64_t now = 0;
        for (size_t pos = 0; pos + 250 < sizes[0]; pos += 250) {
            if (pos / 250 % 97 == 96) {
                b.absolute(250, now);
            } else {
                b.delta(250, 1 + pos % 7);
                now += 1 + pos % 7;
            }
        }
        dc.chunks.push_back({0, b.bytes(), true, false});
        std::vector<CaptureChunk> rest =
            separateBuffers(ids, makeStreams(rng, ids, 40, 40, false), 1, rng, true);
        rest[0].first = false;
        dc.chunks.push_back(rest[0]);
        expectSameDecode(dc);
    }
}

// A probe capture of the trace with discontinuities (each makes the decode
// read the byte at its position again), status changes and triggers between
// the trace packets or chunks, and timestamps covering the packets when
// probe timestamps are used; an on-chip capture has no events.
Bytes captureWithStops(Sink sink, const Bytes& frames, std::mt19937& rng, bool timestamps)
{
    if (sink == Sink::OnChip) return stm_test::onChipCapture(stm_test::withLead({}, frames));
    stm_test::TraceBytes trace = stm_test::withLead({}, frames);
    const size_t total = trace.bytes.size();
    auto event = [&] {
        switch (rng() % 4) {
            case 0:
            case 1:
                return stm_test::ProbeEvent::probe(11, 0, static_cast<uint32_t>(rng() % 100));
            case 2:
                return stm_test::ProbeEvent::statusChange(1, static_cast<uint32_t>(rng()));
            default:
                return stm_test::ProbeEvent::trigger(false);
        }
    };
    if (sink == Sink::Parallel) {
        stm_test::ParallelCapture c(trace);
        while (c.traceOffset() < total) {
            c.trace(std::min<size_t>(total - c.traceOffset(), 1 + rng() % 30));
            if (rng() % 3 == 0) c.event(event());
            if (timestamps && c.countedSinceTimestamp() > 0 && rng() % 2 == 0)
                c.timestampSmall(Bytes(std::min<size_t>(c.countedSinceTimestamp(), 8), 3));
        }
        return c.bytes();
    }
    stm_test::HsstCapture c(trace);
    while (c.traceOffset() < total) {
        c.trace(std::min<size_t>(total - c.traceOffset(), 1 + rng() % 60));
        if (rng() % 3 == 0) c.event(event());
        if (timestamps && c.countedSinceTimestamp() > 0 && rng() % 2 == 0)
            c.timestampSmall(std::vector<uint16_t>(std::min<size_t>(c.countedSinceTimestamp(), 15), 5));
    }
    return c.bytes();
}

// Raw packets shown: a line for every stream byte read, in the order the
// bytes are read, among the lines of the events delivered on the way (a
// discontinuity makes the byte at its position be read again, and shown
// once), and the line at each chunk's end; one stream and several, with and
// without probe timestamps, on every sink and output.
TEST_F(StmDifferential, RawPacketsShown)
{
    for (Sink sink : kSinks) {
        for (Output out : kOutputs) {
            std::mt19937 rng(static_cast<uint32_t>(131 + 4 * static_cast<int>(sink) + static_cast<int>(out)));
            for (int round = 0; round < 6; round++) {
                SCOPED_TRACE(std::string(stm_diff::sinkName(sink)) + " " + stm_diff::outputName(out) +
                             " round " + std::to_string(round));
                DiffCase dc;
                dc.sink = sink;
                dc.output = out;
                dc.raw_packets_shown = true;
                const bool stm = out == Output::StmFull || out == Output::StmRaw;
                dc.ids = stm ? Bytes{0x20} : round % 2 == 1 ? Bytes{0x10, 0x11, 0x12} : Bytes{0x10};
                // (An on-chip capture has no probe timestamps: asked for,
                // they are turned off at its first frame.)
                dc.probe_timestamps = round % 3 == 1;
                Streams t =
                    makeStreams(rng, dc.ids, 20 + rng() % 80, round % 2 == 1 ? 40 : 5, round % 3 != 2);
                const size_t pieces = 1 + rng() % 3;
                if (sink == Sink::SeparateStreams) {
                    dc.chunks = separateBuffers(dc.ids, t, pieces, rng, true);
                } else {
                    Bytes capture = captureWithStops(sink, t.frames.frames(), rng, dc.probe_timestamps);
                    dc.chunks = randomChunks(sink, capture, rng, pieces);
                }
                expectSameDecode(dc);
            }
        }
    }
}

// One stream with a probe event after every few trace bytes and triggers
// (ID 0x7D) among its bytes: an event that lies in a frame before a trigger
// is reported before the trigger's frame start, in every output.
TEST_F(StmDifferential, TriggersAfterEventsInFramesOfOneStream)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        DiffCase dc;
        dc.sink = round % 2 ? Sink::Hsst : Sink::Parallel;
        dc.output = static_cast<Output>(round % 4);
        dc.ids = {0x20};
        StpStream s;
        s.async().version(3).randomPackets(rng, 200);
        Bytes stream = s.bytes();
        FrameBuilder fb;
        for (size_t at = 0; at < stream.size();) {
            size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 12);
            fb.data(0x20, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
            if (rng() % 2) fb.trigger(static_cast<uint8_t>(rng()));
        }
        stm_test::TraceBytes trace = stm_test::withLead({}, fb.frames());
        const size_t total = trace.bytes.size();
        Bytes capture;
        if (dc.sink == Sink::Parallel) {
            stm_test::ParallelCapture c(trace);
            while (c.traceOffset() < total) {
                c.trace(std::min<size_t>(total - c.traceOffset(), 1 + rng() % 9));
                c.event(stm_test::ProbeEvent::statusChange(1, static_cast<uint32_t>(rng())));
            }
            capture = c.bytes();
        } else {
            stm_test::HsstCapture c(trace);
            while (c.traceOffset() < total) {
                c.trace(std::min<size_t>(total - c.traceOffset(), 1 + rng() % 9));
                c.event(stm_test::ProbeEvent::statusChange(1, static_cast<uint32_t>(rng())));
            }
            capture = c.bytes();
        }
        dc.chunks = randomChunks(dc.sink, capture, rng, 1);
        expectSameDecode(dc);
    }
}

// The saved IDs configured anew in another order between two decodes: the
// extractor keeps its streams (the same IDs), and each stream's bytes must
// still reach the parser of its own ID, in every output and sink.
TEST_F(StmDifferential, IdsConfiguredAgainInAnotherOrder)
{
    std::mt19937 rng(23);
    for (Sink sink : kSinks) {
        for (Output out : kOutputs) {
            SCOPED_TRACE(std::string(stm_diff::sinkName(sink)) + " " + stm_diff::outputName(out));
            DiffCase dc;
            dc.sink = sink;
            dc.output = out;
            dc.ids = {0x10, 0x11, 0x12};
            dc.ids_again = {0x12, 0x10, 0x11};
            dc.ids_again_at = 1;
            Streams t = makeStreams(rng, dc.ids, 60, 20, false);
            if (sink == Sink::SeparateStreams) {
                dc.chunks = separateBuffers(dc.ids, t, 3, rng, false);
            } else {
                Bytes capture = captureFor(sink, t.frames.frames(), rng, false);
                dc.chunks = randomChunks(sink, capture, rng, 3);
            }
            expectSameDecode(dc);
        }
    }
}

// Random bytes as captures of every sink.
TEST_F(StmDifferential, RandomBytes)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        DiffCase dc;
        dc.sink = kSinks[round % 4];
        dc.output = kOutputs[(round / 4) % 4];
        dc.ids = {0x10, static_cast<uint8_t>(rng() % 128)};
        dc.probe_timestamps = round % 3 == 0;
        Bytes capture(1 + rng() % 3000);
        for (auto& b : capture) b = static_cast<uint8_t>(rng() % 5 == 0 ? 0xFF : rng());
        dc.chunks = randomChunks(Sink::OnChip, capture, rng, 1 + rng() % 4);
        for (size_t i = 0; i < dc.chunks.size(); i++) dc.start_cookie.push_back(i == 0 || rng() % 2 == 0);
        expectSameDecode(dc);
    }
}

}  // namespace
