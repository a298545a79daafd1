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

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_console.h"

namespace {

constexpr size_t kBlock = 0x200000;

// 16-byte formatter frames of ID 0x10 carrying the bytes (14 per frame; the
// low bit of a byte at an even position goes to the auxiliary byte).
std::vector<uint8_t> frames(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out;
    for (size_t at = 0; at < data.size(); at += 14) {
        uint8_t f[16] = {0x21};
        uint8_t aux = 0;
        for (size_t i = 0; i < 14; ++i) {
            const uint8_t b = at + i < data.size() ? data[at + i] : 0;
            const size_t pos = i + 1;
            if (pos % 2 == 0) {
                aux = static_cast<uint8_t>(aux | ((b & 1) << (pos / 2)));
                f[pos] = static_cast<uint8_t>(b & 0xFE);
            } else {
                f[pos] = b;
            }
        }
        f[15] = aux;
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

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
    FILE* f = fopen((dir + "/init.json").c_str(), "wb");
    fprintf(
        f,
        "{\"init_data\":{\"arch\":48,\"core_num\":1},\"config_data\":{\"tgt_options\":%s},\"app_info\":{}}",
        options);
    fclose(f);
    gen_free_hook(options);

    // One block: ASYNC, then data bytes, framed, cut to 2 MiB.
    std::vector<uint8_t> payload(10, 0xFF);
    payload.push_back(0x0F);
    while (payload.size() < kBlock / 16 * 14) payload.push_back(static_cast<uint8_t>(payload.size() * 7));
    std::vector<uint8_t> block = frames(payload);
    block.resize(kBlock);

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
