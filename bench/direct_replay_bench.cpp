// The main job end to end: `-replay` of a synthesised on-chip-buffer
// transcript (256 MiB of CoreSight frames by default, KVT_BENCH_REPLAY_MB to
// change it) in blocks of 2 MiB, one STM source, full STM output to a file.
// Every block starts with an STPv2 ASYNC (each Decode starts a fresh
// extractor); the rest is data bytes of the one source.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/transcript.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_console.h"

namespace {

constexpr size_t kBlock = 0x200000;

std::string writeTranscript(const std::string& dir, size_t blocks)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", (dir + "/stm_output.bin").c_str(), false);
    items.addNum("STM CoreSight Id", 0x10, false);
    char* options = items.toJSONText();
    const std::string init = stm_test::initFileText(options);
    gen_free_hook(options);

    // One block: ASYNC, then data bytes, framed, cut to 2 MiB.
    std::vector<uint8_t> payload(10, 0xFF);
    payload.push_back(0x0F);
    while (payload.size() < kBlock / 16 * 14) payload.push_back(static_cast<uint8_t>(payload.size() * 7));
    if (!stm_test::writeTranscriptDir(dir, init, {stm_test::idPerFrame(kBlock, {0x10}, payload)}, blocks))
        fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return dir;
}

void BM_ReplayOnChipBuffer(benchmark::State& state)
{
    const char* mb = getenv("KVT_BENCH_REPLAY_MB");
    const size_t blocks = (mb ? static_cast<size_t>(atoi(mb)) : 256) / 2;
    const std::string dir =
        std::filesystem::temp_directory_path() / ("kvt_replay_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    writeTranscript(dir, blocks > 0 ? blocks : 1);
    // The DecodeResponse lines are not part of the measurement's output.
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        dup2(null, 1);
        replayTranscript(dir.c_str());
        StdIOListener::flushAll();
        fflush(stdout);
        dup2(saved, 1);
    }
    close(null);
    close(saved);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks * kBlock));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplayOnChipBuffer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
