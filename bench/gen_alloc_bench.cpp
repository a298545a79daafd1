// Cost of the allocation hooks (zero fill, size check, one indirect call)
// against the platform allocator, for small blocks and string copies.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

namespace {

// Two 64-bit integers and a pointer: a small block of fixed size for the new and delete pair
// below.
struct Small {
    int64_t a = 0;
    int64_t b = 0;
    void* next = nullptr;
};

// The object is allocated and freed at once in each iteration, so this times one size on the
// allocator's fast path and not fragmentation.
void BM_NewDelete(benchmark::State& state)
{
    for (auto _ : state) {
        Small* p = new Small;
        benchmark::DoNotOptimize(p);
        delete p;
    }
}
BENCHMARK(BM_NewDelete);

void BM_NewDeleteArray(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        char* p = new char[n];
        benchmark::DoNotOptimize(p);
        delete[] p;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NewDeleteArray)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

// The same sizes as the new[] case, so the two can be compared size by size against the platform
// allocator.
void BM_MallocFree(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = malloc(n);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

// The source string is built once, outside the timed loop, so only the copy and the free are
// measured.
std::string textOf(int64_t n)
{
    return std::string(static_cast<size_t>(n), 'a');
}

void BM_GenStrdup(benchmark::State& state)
{
    const std::string text = textOf(state.range(0));
    for (auto _ : state) {
        char* p = gen_strdup(text.c_str());
        benchmark::DoNotOptimize(p);
        // A copy from gen_strdup is released with gen_free_hook, never with free.
        gen_free_hook(p);
    }
    // Only the n characters are counted, not the terminating zero.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GenStrdup)->Arg(8)->Arg(32)->Arg(256);

// The platform baseline: strdup memory goes back through free.
void BM_Strdup(benchmark::State& state)
{
    const std::string text = textOf(state.range(0));
    for (auto _ : state) {
        char* p = strdup(text.c_str());
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Strdup)->Arg(8)->Arg(32)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
