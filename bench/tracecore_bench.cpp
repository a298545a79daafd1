// Plug-in core: adding instruction packets and messages to an output
// buffer (packets per second, bytes of output), and creating an output
// segment with the first touch of every page.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/ts_packet_buf.h"
#include "shared/genout.h"

namespace {

class BenchPlugin : public TracePlugin {
public:
    BenchPlugin() : TracePlugin(nullptr, nullptr) {}
    const char* getArchName() override { return "Bench"; }
    const char* getInfoString() override { return "bench"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, DecodeResponse*) override {}
};

constexpr uint32_t kSlots = 1u << 16;

void quietMessage(uint32_t, const char*, va_list) {}

void BM_AddInstructionPackets(benchmark::State& state)
{
    BenchPlugin p;
    p.plugin_info.output_buffer_size = kSlots * sizeof(TS_Packet);
    (void)p.createPacketRing(false);
    uint64_t t = 0;
    for (auto _ : state) {
        p.resetOutput();
        for (uint32_t i = 0; i < kSlots; ++i)
            p.addInstructionPacket(0x8000 + 4 * i, 0xE1A00000, 4, 1, 1, t++, false);
        benchmark::DoNotOptimize(p.outputRings().current()->cursor);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSlots);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSlots * sizeof(TS_Packet));
}
BENCHMARK(BM_AddInstructionPackets);

// An injected-event flood: error events with a short text, as the STM
// decoder adds them; the buffer fills and the rest is dropped and counted.
void BM_AddMessages(benchmark::State& state)
{
    BenchPlugin p;
    p.plugin_info.output_buffer_size = kSlots * sizeof(TS_Packet);
    (void)p.createPacketRing(false);
    const int64_t per_round = state.range(0);
    const gen_message_fn saved = gen_message_hook;
    gen_message_hook = quietMessage;  // the one warning per round about dropped packets
    for (auto _ : state) {
        p.resetOutput();
        for (int64_t i = 0; i < per_round; ++i) p.addMessage(63, "slow clock at %d", static_cast<int32_t>(i));
        benchmark::DoNotOptimize(p.problems().get(TraceProblem::DroppedPacket));
    }
    gen_message_hook = saved;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * per_round);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_round * 2 * sizeof(TS_Packet));
}
BENCHMARK(BM_AddMessages)->Arg(kSlots / 4)->Arg(kSlots * 4);

// A shared output buffer of the default 16 MiB: segment creation, mapping,
// writing every page once, unmapping and removal.
void BM_SegmentCreateAndFirstTouch(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        TS_Packet_Buf buf(size, true, true);
        for (uint8_t* b = buf.storage; b < buf.storage + size; b += 4096) *b = 1;
        benchmark::DoNotOptimize(buf.storage);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_SegmentCreateAndFirstTouch)->Arg(0x200000)->Arg(0x1000000);

}  // namespace
BENCHMARK_MAIN();
