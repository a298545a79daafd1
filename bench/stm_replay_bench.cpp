// The STM decode end to end as `-replay` runs it: a synthesised on-chip
// buffer capture (256 MiB by default, KVT_BENCH_REPLAY_MB to change it)
// decoded in 2 MiB Decode requests by the direct front end's replay driver,
// the output file written. One benchmark per mode:
//
//  - FullOutput1: STM full output, one source;
//  - FullOutput4: STM full output of one of four sources that change every
//    few frames (the other three are dropped by the extractor);
//  - RawData1: STM raw data (the data payloads), one source;
//  - Iet4: IET output of four interleaved sources (parsed frames).
//
// Reports capture bytes per second and the process's peak resident set.
// Every 2 MiB block is the same: each source's STPv2 stream starts with
// ASYNC and VERSION in the block and ends on a whole packet (padded with
// NULLs), so the repeats continue each stream; the block's tail is ID-0
// padding. Run pinned to one core for stable figures:
//   taskset -c 2 build-release/bench/bench_stm_replay
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_console.h"
#include "stm_bench_support.h"

namespace {

constexpr size_t kBlock = 0x200000;

enum class Mode { Full1, Full4, Raw1, Iet4 };

const std::vector<uint8_t>& idsOf(Mode m)
{
    static const std::vector<uint8_t> one = {0x10};
    static const std::vector<uint8_t> four = {0x10, 0x11, 0x12, 0x13};
    return m == Mode::Full1 || m == Mode::Raw1 ? one : four;
}

std::string writeTranscript(const std::string& dir, Mode mode, size_t blocks)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    items.addBool("STM Separate Plugin", true, false);
    if (mode == Mode::Iet4) {
        items.addBool("IET Output Enabled", true, false);
        items.addString("IET Output File", (dir + "/output.bin").c_str(), false);
        items.addString("IET CoreSight Ids", "0x10,0x11,0x12,0x13", false);
    } else {
        items.addBool("STM Output Enabled", true, false);
        items.addString("STM Output File", (dir + "/output.bin").c_str(), false);
        items.addNum("STM CoreSight Id", 0x10, false);
        items.addBool("STM Raw Data Packet", mode == Mode::Raw1, false);
    }
    char* options = items.toJSONText();
    FILE* f = fopen((dir + "/init.json").c_str(), "wb");
    fprintf(
        f,
        "{\"init_data\":{\"arch\":48,\"core_num\":1},\"config_data\":{\"tgt_options\":%s},\"app_info\":{}}",
        options);
    fclose(f);
    gen_free_hook(options);

    std::vector<uint8_t> block = stm_bench::stpCaptureBlock(kBlock, idsOf(mode), 2024);
    f = fopen((dir + "/data.bin").c_str(), "wb");
    FILE* m = fopen((dir + "/messages.json").c_str(), "wb");
    const uint8_t len[4] = {0, 0, 0x20, 0};
    for (size_t i = 0; i < blocks; ++i) {
        fwrite(len, 1, 4, f);
        fwrite(block.data(), 1, block.size(), f);
        fprintf(m,
                "{\"msg\":\"Decode\",\"params\":{\"shm_key\":1,\"num_packets\":%zu,\"max_packets\":%zu,"
                "\"first_chunk\":%s,\"real_first_chunk\":%s,\"last_chunk\":%s}}\n",
                kBlock, kBlock, i == 0 ? "true" : "false", i == 0 ? "true" : "false",
                i + 1 == blocks ? "true" : "false");
    }
    fclose(f);
    fclose(m);
    return dir;
}

void runReplay(benchmark::State& state, Mode mode)
{
    const char* mb = getenv("KVT_BENCH_REPLAY_MB");
    const size_t blocks = (mb ? static_cast<size_t>(atoi(mb)) : 256) / 2;
    const std::string dir =
        std::filesystem::temp_directory_path() /
        ("kvt_stm_replay_bench_" + std::to_string(getpid()) + "_" + std::to_string(static_cast<int>(mode)));
    std::filesystem::create_directories(dir);
    writeTranscript(dir, mode, blocks > 0 ? blocks : 1);
    // Each replay runs in a child process of its own, so that its peak
    // resident set is its own; the DecodeResponse lines go to /dev/null.
    struct rusage ru {};
    double cpu_seconds = 0;
    for (auto _ : state) {
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            replayTranscript(dir.c_str());
            StdIOListener::flushAll();
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        wait4(pid, &status, 0, &ru);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the replay failed");
        cpu_seconds += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks * kBlock));
    std::error_code ec;
    state.counters["output_MiB"] =
        static_cast<double>(std::filesystem::file_size(dir + "/output.bin", ec)) / (1024.0 * 1024.0);
    // The decode's own processor time: the figure that a busy machine
    // disturbs least.
    state.counters["cpu_MBps"] =
        cpu_seconds > 0 ? static_cast<double>(state.iterations() * blocks * kBlock) / cpu_seconds / 1e6 : 0.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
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
BENCHMARK(BM_StmReplay_FullOutput1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_FullOutput4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_RawData1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmReplay_Iet4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
