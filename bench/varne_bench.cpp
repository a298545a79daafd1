// Event-log recording speed: a 32-byte string event, a scope pair and a
// 200-character formatted event, with logs in memory and in mapped files,
// and the cost of a thread's first event (creating its log).
//
// Whether logs are mapped is decided once per process, so the mapped
// figures come from a forked child that sets KVT_RNE_DUMP_PATH before its
// first event; their names end in "/mapped", the others in "/memory".
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "shared/varne.h"

namespace {

const char kText32[] = "0123456789abcdef0123456789abcdef";  // 32 bytes
VARNE_ScopeCategory g_scope{"Stack", 0};

void StringEvent32(benchmark::State& state)
{
    VARNE_InitThread();
    for (auto _ : state) VARNE_LogString("bench", kText32);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 32);
}

void ScopePair(benchmark::State& state)
{
    VARNE_InitThread();
    for (auto _ : state) {
        VARNE_EnterScope(&g_scope, "handler");
        VARNE_LeaveScope(&g_scope);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void Formatted200(benchmark::State& state)
{
    VARNE_InitThread();
    const std::string word(180, 'w');
    int n = 0;
    for (auto _ : state)
        VARNE_LogPrintf("bench", "item %08d: %s [%5d]", n++, word.c_str(), 7);  // 200 characters
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 200);
}

// A new thread's first event, which creates its log (a calloc of the ring,
// or open, ftruncate and mmap of its file); thread start-up is not counted.
void FirstEventPerThread(benchmark::State& state)
{
    for (auto _ : state) {
        double seconds = 0;
        std::thread t([&] {
            auto t0 = std::chrono::steady_clock::now();
            VARNE_LogString("first", kText32);
            auto t1 = std::chrono::steady_clock::now();
            seconds = std::chrono::duration<double>(t1 - t0).count();
        });
        t.join();
        state.SetIterationTime(seconds);
    }
}

void registerAll(const std::string& mode)
{
    benchmark::RegisterBenchmark(("StringEvent32/" + mode).c_str(), StringEvent32);
    benchmark::RegisterBenchmark(("ScopePair/" + mode).c_str(), ScopePair);
    benchmark::RegisterBenchmark(("Formatted200/" + mode).c_str(), Formatted200);
    benchmark::RegisterBenchmark(("FirstEventPerThread/" + mode).c_str(), FirstEventPerThread)
        ->UseManualTime();
}

int run(int argc, char** argv, const std::string& mode)
{
    registerAll(mode);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    unsetenv("KVT_VARNE_NO_MAP_LOGS");
    char dir[] = "/tmp/varne_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    pid_t child = fork();
    if (child == 0) {
        setenv("KVT_RNE_DUMP_PATH", dir, 1);
        _exit(run(argc, argv, "mapped"));
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    unsetenv("KVT_RNE_DUMP_PATH");
    int rc = run(argc, argv, "memory");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc != 0 ? rc : (WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
