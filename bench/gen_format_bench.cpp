// gen_snprintf against the C library's snprintf on the same conversions.
// Each pair runs under one name with "/gen" and "/libc"; at the end the
// ratio gen/libc of the time per call is printed for each pair.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shared/gen_format.h"

namespace {

struct Pair {
    const char* name;
    const char* genFormat;
    const char* libcFormat;
};

// The engine's 64-bit modifier is I64; the C library's is ll.
const Pair kPairs[] = {
    {"d", "%d", "%d"},
    {"I64x", "%I64x", "%llx"},
    {"s", "%s", "%s"},
    {".6f", "%.6f", "%.6f"},
};

// Hides a constant from the optimiser, so that the C library call is not
// folded into a plain copy at compile time.
template <class T>
T opaque(T v)
{
    benchmark::DoNotOptimize(v);
    return v;
}

template <class Format>
void run(benchmark::State& state, Format format)
{
    char buf[128];
    int64_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        int n = format(buf, sizeof buf, i++);
        benchmark::DoNotOptimize(buf);
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
}

const char* const kText = "a text of moderate length, 40 characters";

void BM_d(benchmark::State& state, bool gen)
{
    run(state, [gen](char* b, size_t n, int i) {
        int v = -123456 + i;
        return gen ? gen_snprintf(b, n, opaque(kPairs[0].genFormat), v)
                   : snprintf(b, n, opaque(kPairs[0].libcFormat), v);
    });
}

void BM_I64x(benchmark::State& state, bool gen)
{
    run(state, [gen](char* b, size_t n, int i) {
        uint64_t v = UINT64_C(0x123456789abcdef0) + static_cast<uint64_t>(i);
        return gen ? gen_snprintf(b, n, opaque(kPairs[1].genFormat), v)
                   : snprintf(b, n, opaque(kPairs[1].libcFormat), static_cast<unsigned long long>(v));
    });
}

void BM_s(benchmark::State& state, bool gen)
{
    run(state, [gen](char* b, size_t n, int) {
        return gen ? gen_snprintf(b, n, opaque(kPairs[2].genFormat), opaque(kText))
                   : snprintf(b, n, opaque(kPairs[2].libcFormat), opaque(kText));
    });
}

void BM_f(benchmark::State& state, bool gen)
{
    run(state, [gen](char* b, size_t n, int i) {
        double v = 3.14159265358979 * (i % 1000 + 1);
        return gen ? gen_snprintf(b, n, opaque(kPairs[3].genFormat), v)
                   : snprintf(b, n, opaque(kPairs[3].libcFormat), v);
    });
}

BENCHMARK_CAPTURE(BM_d, gen, true);
BENCHMARK_CAPTURE(BM_d, libc, false);
BENCHMARK_CAPTURE(BM_I64x, gen, true);
BENCHMARK_CAPTURE(BM_I64x, libc, false);
BENCHMARK_CAPTURE(BM_s, gen, true);
BENCHMARK_CAPTURE(BM_s, libc, false);
BENCHMARK_CAPTURE(BM_f, gen, true);
BENCHMARK_CAPTURE(BM_f, libc, false);

// Console output plus the gen/libc ratio of each pair at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            std::string name = r.benchmark_name();
            size_t slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            times_[name.substr(0, slash)][name.substr(slash + 1)] = r.GetAdjustedCPUTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [pair, t] : times_) {
            auto gen = t.find("gen");
            auto libc = t.find("libc");
            if (gen == t.end() || libc == t.end() || libc->second <= 0) continue;
            std::printf("ratio %-10s gen/libc = %.2f\n", pair.c_str(), gen->second / libc->second);
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
