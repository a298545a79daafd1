// The STM decode end to end as `-replay` runs it: a synthesised capture
// (256 MiB by default, KVT_BENCH_REPLAY_MB to change it)
// decoded in 2 MiB Decode requests by the direct front end's replay driver,
// the output file written. One benchmark per mode (see stm_replay_support.h):
// FullOutput1, FullOutput4, RawData1, Iet4, Iet4 from the captures of a
// trace probe: ParallelIet4, HsstIet4, and from the trace data buffers of
// streams the probe separated: SeparateIet4, with SeparateFull1 beside it, and SeparateFill4 (each buffer
// fills one of four streams, in turn). Reports capture bytes per second
// of wall time and of the decode's own processor time (cpu_MBps, the figure
// a busy machine disturbs least), the output size and the peak resident set.
// Run pinned to one core:
//   taskset -c 2 build-release/bin/bench_stm_replay
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "stm_replay_support.h"

namespace {

using stm_bench::Mode;

void runReplay(benchmark::State& state, Mode mode)
{
    const size_t blocks = stm_bench::replayBlocks();
    const std::string dir = stm_bench::replayDir(mode);
    std::filesystem::create_directories(dir);
    stm_bench::writeTranscript(dir, mode, blocks);
    stm_bench::ReplayResult r;
    double cpu_seconds = 0;
    for (auto _ : state) {
        r = stm_bench::replayInChild(dir);
        if (!r.ok) state.SkipWithError("the replay failed");
        cpu_seconds += r.cpu_seconds;
    }
    const double bytes =
        static_cast<double>(static_cast<size_t>(state.iterations()) * blocks * stm_bench::kReplayBlock);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_MBps"] = cpu_seconds > 0 ? bytes / cpu_seconds / 1e6 : 0.0;
    state.counters["output_MiB"] = r.output_mib;
    state.counters["peak_rss_MiB"] = r.peak_rss_mib;
    std::filesystem::remove_all(dir);
}

void BM_StmReplay_FullOutput1(benchmark::State& state)
{
    runReplay(state, Mode::Full1);
}
void BM_StmReplay_FullOutput4(benchmark::State& state)
{
    runReplay(state, Mode::Full4);
}
void BM_StmReplay_RawData1(benchmark::State& state)
{
    runReplay(state, Mode::Raw1);
}
void BM_StmReplay_Iet4(benchmark::State& state)
{
    runReplay(state, Mode::Iet4);
}
void BM_StmReplay_ParallelIet4(benchmark::State& state)
{
    runReplay(state, Mode::ParallelIet4);
}
void BM_StmReplay_HsstIet4(benchmark::State& state)
{
    runReplay(state, Mode::HsstIet4);
}
void BM_StmReplay_SeparateIet4(benchmark::State& state)
{
    runReplay(state, Mode::SeparateIet4);
}
void BM_StmReplay_SeparateFull1(benchmark::State& state)
{
    runReplay(state, Mode::SeparateFull1);
}
void BM_StmReplay_SeparateFill4(benchmark::State& state)
{
    runReplay(state, Mode::SeparateFill4);
}
BENCHMARK(BM_StmReplay_FullOutput1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_FullOutput4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_RawData1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_Iet4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_ParallelIet4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_HsstIet4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_SeparateIet4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_SeparateFull1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_SeparateFill4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
