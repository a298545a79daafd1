// UTString copies (shared blocks), comparisons and appends.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_string.h"

namespace {

// Copies one string of range(0) characters; comparing the 16 and 4096 sizes shows whether a copy's
// cost depends on the length.
void BM_Copy(benchmark::State& state)
{
    const UTString src(std::string(static_cast<size_t>(state.range(0)), 'x').c_str());
    for (auto _ : state) {
        UTString c(src);
        benchmark::DoNotOptimize(c.c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Copy)->Arg(16)->Arg(4096);

void BM_CopyOnWrite(benchmark::State& state)
{
    const UTString src(std::string(static_cast<size_t>(state.range(0)), 'x').c_str());
    for (auto _ : state) {
        UTString c(src);
        // Writing the first character after the copy, so the cost of changing a copy is timed
        // together with the copy.
        c.setAt(0, 'y');
        benchmark::DoNotOptimize(c.c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyOnWrite)->Arg(16)->Arg(4096);

void BM_CompareEqualTexts(benchmark::State& state)
{
    const std::string text(static_cast<size_t>(state.range(0)), 'k');
    // The texts are equal, so a comparison that stops at the first difference still has to reach
    // the end.
    const UTString a(text.c_str()), b(text.c_str());  // separate blocks
    for (auto _ : state) benchmark::DoNotOptimize(a == b);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompareEqualTexts)->Arg(16)->Arg(4096);

void BM_CompareShared(benchmark::State& state)
{
    // b is made as a copy of a rather than from the same text.
    const UTString a("some/attribute/key"), b(a);
    for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_CompareShared);

void BM_AppendChars(benchmark::State& state)
{
    for (auto _ : state) {
        // A new string each iteration, so every round grows it from empty to 4096 characters.
        UTString s;
        for (int i = 0; i < 4096; ++i) s.append(static_cast<char>('a' + (i & 15)));
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_AppendChars);

}  // namespace

BENCHMARK_MAIN();
