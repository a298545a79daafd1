// The STM decode road on synthesised input: frame sources over 64 MiB
// captures (parallel packets, HSST chunks, on-chip frames), the stream
// extractor alone, the STPv2 parser in frame and raw-data modes, the frame
// writer, and the whole road from a capture to the output file. Captures are
// built here from the capture and frame formats (the test tree's builder is
// not part of benchmark builds). Output goes to /dev/null.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "shared/config/xswitch.h"
#include "stm_bench_support.h"

namespace {

// 64 MiB (67,108,864 bytes), the size given to idPerFrame for the frame captures that the frame
// source, extractor and road benchmarks read.
constexpr size_t kCaptureBytes = 64u << 20;
// 16 MiB. stpStream grows to at least twice this (32 MiB), and BM_Writer writes exactly this many
// random bytes per iteration.
constexpr size_t kStreamBytes = 16u << 20;

using stm_bench::NullReformatter;
using stm_test::idPerFrame;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    // A fixed seed yields the same bytes on every run, so repeated runs decode identical input.
    // Each byte is the low 8 bits of one generator draw.
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Full parallel packets of 7 trace bytes with their frame-start index (a
// remainder of fewer than 7 bytes is left out).
std::vector<uint8_t> parallelCapture(const std::vector<uint8_t>& trace)
{
    stm_test::ParallelCapture c(stm_test::withLead({}, trace));
    // Rounds down to whole packets. For example, 100 trace bytes give 100 / 7 * 7 = 98 bytes in 14
    // packets.
    c.trace(trace.size() / 7 * 7);
    return c.bytes();
}

// HSST data chunks of 31 trace bytes, no tag, no counter (a remainder of
// fewer than 31 bytes is left out).
std::vector<uint8_t> hsstCapture(const std::vector<uint8_t>& trace)
{
    stm_test::HsstCapture c(stm_test::withLead({}, trace));
    // Rounds down to whole chunks. For example, 100 trace bytes give 93 bytes in 3 chunks.
    c.trace(trace.size() / 31 * 31);
    return c.bytes();
}

const std::vector<uint8_t>& oneIdFrames()
{
    // The function-local static builds the 64 MiB capture once, on first use, and the benchmarks
    // that call this share it. Seed 1 keeps its 4096 random source bytes apart from fourIdFrames'
    // seed 2.
    static std::vector<uint8_t> f = idPerFrame(kCaptureBytes, {0x10}, randomBytes(4096, 1));
    return f;
}

const std::vector<uint8_t>& fourIdFrames()
{
    static std::vector<uint8_t> f = idPerFrame(kCaptureBytes, {0x10, 0x11, 0x12, 0x13}, randomBytes(4096, 2));
    return f;
}

// Counts the frames a source yields. It stops at the first call that leaves the frame pointer
// null, so an empty capture returns 0.
size_t pullAll(Abstract_CoreSight_Frame_Source& src)
{
    size_t frames = 0;
    for (;;) {
        const uint8_t* f = nullptr;
        uint64_t* ts = nullptr;
        uint32_t raw = 0;
        src.GetNextCoresightFrame(&f, &ts, &raw);
        if (!f) return frames;
        // Reads the last byte of the 16-byte frame so the compiler cannot drop the pull as unused
        // work.
        benchmark::DoNotOptimize(f[15]);
        frames++;
    }
}

// Pulls every frame of a probe capture through a fresh set-up of the source.
template <class Source>
void probeSourceRun(benchmark::State& state, const std::vector<uint8_t>& capture)
{
    NullReformatter r;
    Source src;
    size_t frames = 0;
    for (auto _ : state) {
        // Reset and set-up on every iteration make each pass start at the capture's first byte.
        // frames accumulates over all iterations, and kIsRate divides it by the total time.
        src.reset();
        src.setup(capture.data(), static_cast<uint32_t>(capture.size()), false, false, &r, false, nullptr);
        frames += pullAll(src);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_FrameSourceParallel(benchmark::State& state)
{
    static std::vector<uint8_t> capture = parallelCapture(oneIdFrames());
    probeSourceRun<Parallel_CoreSight_Reformatter>(state, capture);
}
BENCHMARK(BM_FrameSourceParallel)->Unit(benchmark::kMillisecond);

void BM_FrameSourceHsst(benchmark::State& state)
{
    static std::vector<uint8_t> capture = hsstCapture(oneIdFrames());
    probeSourceRun<HSST_CoreSight_Reformatter>(state, capture);
}
BENCHMARK(BM_FrameSourceHsst)->Unit(benchmark::kMillisecond);

void BM_FrameSourceOnChip(benchmark::State& state)
{
    const std::vector<uint8_t>& capture = oneIdFrames();
    ETB_CoreSight_Reformatter src;
    size_t frames = 0;
    for (auto _ : state) {
        // For the on-chip source, set_data alone restarts it at the capture's start. No
        // reformatter or reset call is involved.
        src.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
        frames += pullAll(src);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameSourceOnChip)->Unit(benchmark::kMillisecond);

// The extractor as the decode drives it; bytes processed are stream bytes.
void extractorRun(benchmark::State& state, const std::vector<uint8_t>& frames,
                  const std::vector<uint8_t>& ids)
{
    NullReformatter r;
    ETB_CoreSight_Reformatter src;
    CoreSight_Stream_Extractor x;
    size_t bytes = 0;
    for (auto _ : state) {
        src.set_data(frames.data(), static_cast<uint32_t>(frames.size()));
        // The extractor is set up again each iteration over the freshly restarted source. A failed
        // set-up marks the benchmark skipped and ends it at once.
        if (!x.setup(&src, ids.data(), static_cast<uint32_t>(ids.size()), false, nullptr, &r)) {
            state.SkipWithError("set-up failed");
            return;
        }
        // next_stream picks a stream and next reads its byte. A byte is committed only when
        // has_byte says it exists; otherwise the stream is rewound. bytes counts only committed
        // bytes, so throughput is in stream bytes, not capture bytes.
        while (!x.all_streams_ended()) {
            uint8_t id = x.next_stream();
            uint8_t b = x.next(id, false);
            benchmark::DoNotOptimize(b);
            if (x.has_byte(id)) {
                x.commit(id, false);
                bytes++;
            } else {
                x.rewind(id);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ExtractorOneId(benchmark::State& state)
{
    extractorRun(state, oneIdFrames(), {0x10});
}
BENCHMARK(BM_ExtractorOneId)->Unit(benchmark::kMillisecond);

void BM_ExtractorFourIds(benchmark::State& state)
{
    extractorRun(state, fourIdFrames(), {0x10, 0x11, 0x12, 0x13});
}
BENCHMARK(BM_ExtractorFourIds)->Unit(benchmark::kMillisecond);

// An STPv2 stream of typical packets: channel, timestamped and plain data.
const std::vector<uint8_t>& stpStream()
{
    // The lambda runs once, on first use. Each round appends a channel packet, a timestamped
    // 32-bit data packet, a plain 32-bit packet and an 8-bit packet, until the stream holds at
    // least 32 MiB after its leading ASYNC.
    static std::vector<uint8_t> s = [] {
        stm_test::StpStream stream;
        std::mt19937 rng(3);
        stream.async();
        while (stream.size() < 2 * kStreamBytes) {
            stream.c8(static_cast<uint8_t>(rng()));
            const uint32_t d = rng();
            const uint16_t ts = static_cast<uint16_t>(rng());
            stream.d32(d, stm_test::StpDataForm::MarkedTs, {4, ts});  // with a 4-nibble timestamp
            stream.d32(rng());
            stream.d8(static_cast<uint8_t>(rng()));
        }
        return stream.bytes();
    }();
    return s;
}

void parserRun(benchmark::State& state, uint32_t mode)
{
    xswitch_set_defaults();
    const std::vector<uint8_t>& s = stpStream();
    TracePluginSTMSupport sup;
    sup.set_writer(std::make_unique<CoreSightFileWriter>("/dev/null"));
    if (!sup.writer()->open()) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    // The parser writes through the support object's writer slot, so its output goes to the
    // /dev/null writer opened above.
    STMStreamParser p(sup.writer_slot());
    p.id = 0x10;
    for (auto _ : state) {
        // Each iteration starts from the same state: the parser is reset to the mode, marked
        // synced and its ring cleared. drain and flush then finish the output inside the timed
        // loop.
        p.reset(mode);
        p.synced = true;
        p.clear_ring();
        for (uint8_t b : s) p.push_byte(b);
        p.drain();
        sup.writer()->flush();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_ParserFrameMode(benchmark::State& state)
{
    // Mode 0 here and mode 1 in BM_ParserRawDataMode are the only difference between the two
    // parser benchmarks.
    parserRun(state, 0);
}
BENCHMARK(BM_ParserFrameMode)->Unit(benchmark::kMillisecond);

void BM_ParserRawDataMode(benchmark::State& state)
{
    parserRun(state, 1);
}
BENCHMARK(BM_ParserRawDataMode)->Unit(benchmark::kMillisecond);

// The same stream pushed in 64 KiB spans, as the block path pushes a run
// of stream bytes.
void parserSpanRun(benchmark::State& state, uint32_t mode)
{
    xswitch_set_defaults();
    const std::vector<uint8_t>& s = stpStream();
    TracePluginSTMSupport sup;
    sup.set_writer(std::make_unique<CoreSightFileWriter>("/dev/null"));
    if (!sup.writer()->open()) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    STMStreamParser p(sup.writer_slot());
    p.id = 0x10;
    constexpr size_t kSpan = 64 * 1024;
    for (auto _ : state) {
        p.reset(mode);
        p.synced = true;
        p.clear_ring();
        // The last span is whatever remains. A 32 MiB stream splits into exactly 512 spans, while
        // a stream 18 bytes longer would end with an 18-byte span.
        for (size_t i = 0; i < s.size(); i += kSpan) p.push_span(s.data() + i, std::min(kSpan, s.size() - i));
        p.drain();
        sup.writer()->flush();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_ParserFrameModeSpans(benchmark::State& state)
{
    parserSpanRun(state, 0);
}
BENCHMARK(BM_ParserFrameModeSpans)->Unit(benchmark::kMillisecond);

void BM_ParserRawDataModeSpans(benchmark::State& state)
{
    parserSpanRun(state, 1);
}
BENCHMARK(BM_ParserRawDataModeSpans)->Unit(benchmark::kMillisecond);

void BM_Writer(benchmark::State& state)
{
    const std::vector<uint8_t> data = randomBytes(kStreamBytes, 4);
    CoreSightFileWriter w("/dev/null");
    if (!w.open()) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state) {
        // One byte per call, the ID changing every 64 bytes among three.
        for (size_t i = 0; i < data.size(); i++)
            w.write_byte(data[i], static_cast<uint8_t>(0x10 + (i >> 6) % 3));
        w.flush();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond);

// The whole road for one chunk: frame source, extractor, stream byte
// handling (full output, or parsing), writer.
void roadRun(benchmark::State& state, bool parallel, bool full, const std::vector<uint8_t>& ids,
             const std::vector<uint8_t>& capture)
{
    xswitch_set_defaults();
    NullReformatter r;
    Parallel_CoreSight_Reformatter par;
    ETB_CoreSight_Reformatter etb;
    TracePluginSTMSupport sup;
    sup.set_full_output(full);
    sup.set_writer(std::make_unique<CoreSightFileWriter>("/dev/null"));
    sup.set_ids(ids.data(), static_cast<uint32_t>(ids.size()));
    for (auto _ : state) {
        // The on-chip source is the default. The parallel source is reset and set up with the
        // support object's extractor each iteration; the on-chip one is only restarted with
        // set_data.
        Abstract_CoreSight_Frame_Source* src = &etb;
        if (parallel) {
            par.reset();
            par.setup(capture.data(), static_cast<uint32_t>(capture.size()), false, false, &r, false,
                      &sup.extractor());
            src = &par;
        } else {
            etb.set_data(capture.data(), static_cast<uint32_t>(capture.size()));
        }
        // Output is restarted and every parser reset to mode 0 with its ID before the extractor's
        // set-up, so each iteration parses the streams from their start.
        sup.writer()->begin_output();
        for (uint32_t i = 0; i < sup.id_count(); i++) {
            sup.parser(i).reset(0);
            sup.parser(i).id = sup.ids()[i];
        }
        if (!sup.extractor().setup(src, sup.ids(), sup.id_count(), false, nullptr, &r)) {
            state.SkipWithError("set-up failed");
            return;
        }
        auto& x = sup.extractor();
        while (!x.all_streams_ended()) {
            uint8_t id = x.next_stream();
            STMStreamParser* p = sup.find_parser(id);
            // Only streams with a parser have their byte handed over, one byte per call. Bytes of
            // other IDs are still committed or rewound, so the extractor keeps advancing through
            // every stream until all have ended.
            if (p) {
                const uint8_t b = x.next(id, false);
                if (x.has_byte(id)) sup.process_stream_span(p, &b, 1);
            }
            if (x.has_byte(id)) {
                x.commit(id, false);
            } else {
                x.rewind(id);
            }
        }
        sup.writer()->flush();
    }
    // Unlike extractorRun, throughput here counts capture bytes, which includes the frame and
    // packet overhead.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
}

void BM_RoadOnChipOneIdFullOutput(benchmark::State& state)
{
    roadRun(state, false, true, {0x10}, oneIdFrames());
}
BENCHMARK(BM_RoadOnChipOneIdFullOutput)->Unit(benchmark::kMillisecond);

void BM_RoadParallelFourIdsParsing(benchmark::State& state)
{
    // Built once: the 32 MiB STPv2 stream is spread over four IDs in 64 MiB of frames and then
    // wrapped in parallel packets, so the parsers see real STPv2 packets.
    static std::vector<uint8_t> capture =
        parallelCapture(idPerFrame(kCaptureBytes, {0x10, 0x11, 0x12, 0x13}, stpStream()));
    roadRun(state, true, false, {0x10, 0x11, 0x12, 0x13}, capture);
}
BENCHMARK(BM_RoadParallelFourIdsParsing)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
