// Reading a named switch after start-up: the hot path of code that tests a
// switch per decoded item.
#include <benchmark/benchmark.h>

#include "shared/gen_switch.h"

namespace {

void initSwitches()
{
    static bool done = false;
    if (done) return;
    done = true;
    int argc = 1;
    char prog[] = "bench";
    char* argv[] = {prog, nullptr};
    GSwitch_Init(&argc, argv);
}

void BM_GSwitchGet(benchmark::State& state)
{
    initSwitches();
    int sum = 0;
    for (auto _ : state) {
        sum += GSwitch_Get(&gsw_ForceFullSTMOutput);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GSwitchGet);

void BM_GSwitchFind(benchmark::State& state)
{
    initSwitches();
    for (auto _ : state) benchmark::DoNotOptimize(GSwitch_Find("CoreSightFileWriterErrorOnFailedOpen"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GSwitchFind);

}  // namespace

BENCHMARK_MAIN();
