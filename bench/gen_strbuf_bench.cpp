// StringBuffer building about 1 MB of JSON-like text, one character at a
// time, by whole strings and through the format engine.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"

namespace {

// Each loop stops at the first record that reaches or passes 1 MiB, so the text runs a little past
// kTarget while the bytes reported are exactly kTarget.
constexpr int64_t kTarget = 1 << 20;

void BM_AppendChar(benchmark::State& state)
{
    // A record of 38 characters; the length is checked only between records, so the buffer always
    // ends on a record boundary.
    const char* rec = "{\"id\":12345,\"name\":\"trace\",\"ok\":true},";
    for (auto _ : state) {
        StringBuffer b;
        while (b.length() < kTarget)
            for (const char* p = rec; *p; ++p) b.appendChar(*p);
        benchmark::DoNotOptimize(b.read);
    }
    state.SetBytesProcessed(state.iterations() * kTarget);
}
BENCHMARK(BM_AppendChar);

void BM_AppendString(benchmark::State& state)
{
    for (auto _ : state) {
        StringBuffer b;
        while (b.length() < kTarget) {
            b.appendString("{\"id\":");
            b.appendString("12345");
            b.appendString(",\"name\":");
            // The text holds quote characters, so whatever quoting appendQuoted does runs on every
            // record.
            b.appendQuoted("trace \"x\"");
            b.appendString("},");
        }
        benchmark::DoNotOptimize(b.read);
    }
    state.SetBytesProcessed(state.iterations() * kTarget);
}
BENCHMARK(BM_AppendString);

void BM_AppendFormat(benchmark::State& state)
{
    for (auto _ : state) {
        StringBuffer b;
        int32_t i = 0;
        while (b.length() < kTarget) {
            // The address grows with i, so each record formats different hex digits through the
            // engine's %I64x modifier.
            b.appendFormat("{\"id\":%d,\"addr\":\"0x%I64x\",\"name\":\"%s\"},", i,
                           uint64_t{0x80001000} + static_cast<uint64_t>(i), "trace");
            ++i;
        }
        benchmark::DoNotOptimize(b.read);
    }
    state.SetBytesProcessed(state.iterations() * kTarget);
}
BENCHMARK(BM_AppendFormat);

void BM_Asprintf(benchmark::State& state)
{
    int32_t i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        char* s = gen_asprintf("{\"id\":%d,\"addr\":\"0x%I64x\",\"name\":\"%s\"}", i++, uint64_t{0x80001000},
                               "trace");
        benchmark::DoNotOptimize(s);
        // A fixed 48 bytes is counted per call rather than the formatted length, which is 43 at i
        // = 0 and grows with the digits of i.
        bytes += 48;
        gen_free_hook(s);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Asprintf);

}  // namespace

BENCHMARK_MAIN();
