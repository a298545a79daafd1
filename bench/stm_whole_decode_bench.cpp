// The STM decode of whole captures: a synthesised on-chip-buffer capture of
// 256 MiB with one STM trace source ID, decoded chunk by chunk through the
// frame source, the stream extractor, the STPv2 parser and the output
// writer (to /dev/null), in parse mode (raw data payloads) and in
// full-output mode. Reports capture bytes per second and the peak resident
// set of the process.
//
// The capture is one 2 MiB chunk decoded 128 times: every formatter frame
// names the ID in its first slot, so the stream continues across the
// repeats, and the chunk's STPv2 stream starts with an ASYNC.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/config/xswitch.h"
#include "stm_bench_support.h"

namespace {

constexpr uint32_t kChunk = 2u << 20;
constexpr uint32_t kRepeats = 128;  // 256 MiB in all
constexpr uint8_t kId = 0x20;

// Counts the messages; probe events never occur in an on-chip capture.
class QuietReformatter : public stm_bench::NullReformatter {
public:
    void vadd_message(int32_t, const char*, va_list) override { messages++; }
    uint64_t messages = 0;
};

// An STPv2 stream of exactly n bytes: ASYNC, VERSION, then a mix of
// channel, data and timestamped data packets, NULLs to fill.
std::vector<uint8_t> stpStream(size_t n)
{
    std::mt19937 rng(2024);
    stm_test::StpStream stream;
    stream.async().version(3);
    while (stream.size() < 2 * n - 40) stm_bench::stpMixPacket(stream, rng);
    while (stream.size() < 2 * n) stream.null();
    std::vector<uint8_t> bytes = stream.bytes();
    bytes.resize(n);
    return bytes;
}

// Formatter frames: the ID change in slot 0, 14 data bytes, bit 0 of the
// data bytes at even positions in the auxiliary byte.
std::vector<uint8_t> onChipChunk()
{
    return stm_test::idPerFrame(kChunk, {kId}, stpStream(static_cast<size_t>(kChunk / 16) * 14));
}

long peakRssKiB()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void runDecode(benchmark::State& state, bool full)
{
    xswitch_set_defaults();
    static const std::vector<uint8_t> chunk = onChipChunk();
    TraceConfigItems items;
    const char* choices[] = {"ETB"};
    const uint32_t ints[] = {0x01};
    items.addChoice("Trace Sink", 1, choices, "ETB", ints);
    items.addBool("STM Raw Data Packet", !full, false);
    QuietReformatter r;
    TracePluginSTMSupport sup;
    STMChunkDecoder dec(&sup, &r, nullptr);
    dec.configure_sink(&items);
    sup.set_full_output(full);
    sup.set_ids(&kId, 1);
    for (auto _ : state) {
        sup.set_writer(std::make_unique<CoreSightFileWriter>("/dev/null"));
        for (uint32_t i = 0; i < kRepeats; i++) {
            STMChunk c;
            c.data = chunk.data();
            c.length = kChunk;
            c.first_chunk = i == 0;
            benchmark::DoNotOptimize(dec.decode(c).isOk());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk * kRepeats);
    state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024.0;
    state.counters["messages"] = static_cast<double>(r.messages);
}

void BM_StmDecodeParseMode(benchmark::State& state)
{
    runDecode(state, false);
}
BENCHMARK(BM_StmDecodeParseMode)->Unit(benchmark::kMillisecond);

void BM_StmDecodeFullOutput(benchmark::State& state)
{
    runDecode(state, true);
}
BENCHMARK(BM_StmDecodeFullOutput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
