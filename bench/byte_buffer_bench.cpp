// Growth of a message body: many small puts into an empty buffer (amortised
// doubling) and the matching reads.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "shared/stp_transport/byte_buffer.h"

namespace {

// Each iteration starts from an empty buffer, so every growth step from zero is timed again; 64
// KiB and 10 MiB show whether the cost per byte stays flat as the body grows.
void BM_PutU8(benchmark::State& state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        ByteBuffer b;
        for (int64_t i = 0; i < n; ++i) b.putU8(static_cast<uint8_t>(i));
        // Passing the buffer's base keeps the puts from being dropped as dead stores.
        benchmark::DoNotOptimize(b.base);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_PutU8)->Arg(1 << 16)->Arg(10 << 20);

void BM_PutGetU32(benchmark::State& state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        ByteBuffer b;
        for (int64_t i = 0; i < n; ++i) b.putU32(static_cast<uint32_t>(i));
        uint64_t sum = 0;
        // The reads return the values in the order they were put; summing them keeps the reads
        // alive.
        for (int64_t i = 0; i < n; ++i) sum += b.getU32();
        benchmark::DoNotOptimize(sum);
    }
    // Each value's four bytes are counted once, though every value is both written and read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 4);
}
BENCHMARK(BM_PutGetU32)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();
