// JSON parse of one object of many members, as a decode cookie that a trace
// server has filled with its own state: the time per member must stay flat
// as the members grow (a repeated name is looked for at each one), and
// objects of a few dozen members, around the size from which the reader
// indexes the names, must not pay for it.
//
// The C library returns the freed heap of a large tree to the kernel and
// faults it back in at the next parse; on a virtual machine those faults
// cost more than the parse and arrive only above some size, so that they
// would hide the reader's own figures. This program therefore keeps freed
// memory in the heap (mallopt below): every size then measures the reader.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"

namespace {

// One object of n members with distinct names and integer values.
std::string wide_object(int64_t n)
{
    std::string text = "{ ";
    for (int64_t i = 0; i < n; ++i) {
        if (i) text += ", ";
        text += "\"state_" + std::to_string(i) + "\" : " + std::to_string(i * 7);
    }
    text += " }";
    return text;
}

// Items are members: the time per member is the figure to compare.
void parse_object_bench(benchmark::State& state)
{
    const std::string text = wide_object(state.range(0));
    UTString err;
    for (auto _ : state) {
        JsValue* v = JsParse(text.c_str(), err);
        benchmark::DoNotOptimize(v);
        JsValue_Free(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ParseWideObject(benchmark::State& state)
{
    parse_object_bench(state);
}
BENCHMARK(BM_ParseWideObject)->Arg(20000)->Arg(40000)->Arg(80000)->Arg(160000)->Unit(benchmark::kMillisecond);

void BM_ParseSmallObject(benchmark::State& state)
{
    parse_object_bench(state);
}
BENCHMARK(BM_ParseSmallObject)->Arg(8)->Arg(16)->Arg(17)->Arg(24)->Arg(32)->Arg(33)->Arg(48)->Arg(64);

}  // namespace

int main(int argc, char** argv)
{
    // No trimming of the heap's top and no separate mappings for blocks
    // below 32 MiB (the largest the C library takes): freed memory stays for
    // the next parse.
    (void)mallopt(M_TRIM_THRESHOLD, 1 << 30);
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 25);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
