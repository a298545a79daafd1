// Trace CPU plug-in bridge over the toy instruction set of the test tree:
// instruction-cache look-ups (decoded instructions served per second, along
// the cursor's next links and through the address-space map) and gap
// reconstruction (reconstructed instructions per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_cpu.h"
#include "shared/genout.h"

namespace {

class BenchPlugin : public TracePlugin {
public:
    explicit BenchPlugin(const TracePluginInitData* init) : TracePlugin(nullptr, init) {}
    const char* getArchName() override { return "Bench"; }
    const char* getInfoString() override { return "bench"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, DecodeResponse*) override {}
};

constexpr uint32_t NOP = 0x0F000000;
constexpr uint64_t kCode = 0x10000;

// A plug-in with the toy library loaded and configured and `words` of code
// from kCode on: MOVI r1, i / NOP / STR r1, [0x300] / NOP repeated.
std::unique_ptr<BenchPlugin> toyPlugin(uint32_t words)
{
    TracePluginInitData init;
    init.cpu_type.cpuMajorType = 77;
    auto p = std::make_unique<BenchPlugin>(&init);
    TracePluginCpu* cpu = TracePluginCpu::loadPath(p->cpuHost(), init.cpu_type, KVT_TOY_TRACE_CPU_PATH);
    if (!cpu) return nullptr;
    p->setCpuPlugin(cpu);
    bool mva = false;
    if (!cpu->configure(init.cpu_type, false, false, true, 0, p->plugin_info, &mva)) return nullptr;
    // Poked a block of 1024 bytes at a time: word by word, every word would
    // take a block of its own and the cache's size limit would evict most.
    std::vector<uint8_t> bytes(4ULL * words);
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t w = NOP;
        if (i % 4 == 0) w = 0x06010000 | (i & 0xFFFF);
        if (i % 4 == 2) w = 0x04010300;
        for (uint32_t k = 0; k < 4; ++k) bytes[4ULL * i + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    for (uint32_t off = 0; off < bytes.size(); off += 1024) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(1024, bytes.size() - off));
        p->opcodeCache().poke(kCode + off, bytes.data() + off, n);
    }
    return p;
}

// Sequential look-ups: after the first pass every instruction comes from the
// cache through the previous one's next link.
void BM_InstDataCacheSequential(benchmark::State& state)
{
    const auto words = static_cast<uint32_t>(state.range(0));
    auto p = toyPlugin(words);
    if (!p) {
        state.SkipWithError("toy trace CPU library not loaded");
        return;
    }
    TracePluginCpu* cpu = p->cpuPlugin();
    TS_Packet i;
    i.type = TS_PKT_INSTRUCTION;
    for (auto _ : state) {
        for (uint32_t k = 0; k < words; ++k) {
            i.address = kCode + 4ULL * k;
            benchmark::DoNotOptimize(cpu->getInstData(&i)->size);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * words);
}
BENCHMARK(BM_InstDataCacheSequential)->Arg(1024)->Arg(65536);

// Look-ups that jump: each address is found through the address space's map.
void BM_InstDataCacheScattered(benchmark::State& state)
{
    const auto words = static_cast<uint32_t>(state.range(0));
    auto p = toyPlugin(words);
    if (!p) {
        state.SkipWithError("toy trace CPU library not loaded");
        return;
    }
    TracePluginCpu* cpu = p->cpuPlugin();
    std::vector<uint64_t> order(words);
    uint32_t x = 12345;
    for (uint64_t& a : order) {
        x = x * 1103515245u + 12345u;
        a = kCode + 4ULL * ((x >> 8) % words);
    }
    TS_Packet i;
    i.type = TS_PKT_INSTRUCTION;
    for (auto _ : state) {
        for (uint64_t a : order) {
            i.address = a;
            benchmark::DoNotOptimize(cpu->getInstData(&i)->size);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * words);
}
BENCHMARK(BM_InstDataCacheScattered)->Arg(1024)->Arg(65536);

// One gap of `range(0)` instructions of straight-line code, filled from the
// last traced instruction to the target; items are reconstruction steps
// (instructions walked and added).
void BM_ReconstructGap(benchmark::State& state)
{
    const auto steps = static_cast<uint32_t>(state.range(0));
    auto p = toyPlugin(steps + 8);
    if (!p) {
        state.SkipWithError("toy trace CPU library not loaded");
        return;
    }
    p->setDecodeOptions({.reconstruct_gaps = true, .max_gap_set = true, .max_gap = 198});
    p->plugin_info.output_buffer_size = 4096 * sizeof(TS_Packet);
    (void)p->createPacketRing(false);
    const uint64_t target = kCode + 4ULL * (steps + 1);
    for (auto _ : state) {
        p->resetOutput();
        p->addInstructionPacket(kCode, 0, 4, 1, 1, 0, false);
        if (!p->reconstructGap(target, true)) {
            state.SkipWithError("the gap was not filled");
            break;
        }
        benchmark::DoNotOptimize(p->outputRings().current()->cursor);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * steps);
}
BENCHMARK(BM_ReconstructGap)->Arg(16)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
