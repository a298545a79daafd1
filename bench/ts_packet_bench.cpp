// Packet writing and time-tag reading, the per-packet work of the decoders
// and of the bytestream output, over a synthesised stream of mixed types.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dbserv/trace/ts_types.h"

namespace {

// Builds n packets whose types repeat every eight, so three in eight are instruction packets; for
// example packet 10 has i % 8 == 2 and is TS_PKT_DATA. The time tag i is written through both the
// instr and the fn_event members of the union.
std::vector<TS_Packet> mixedPackets(size_t n)
{
    static const uint8_t kTypes[] = {TS_PKT_INSTRUCTION,    TS_PKT_INSTRUCTION, TS_PKT_DATA,
                                     TS_PKT_INSTRUCTION,    TS_PKT_RAW_TRACE,   TS_PKT_EVENT,
                                     TS_PKT_FUNCTION_EVENT, TS_PKT_ADDRESS_SYNC};
    std::vector<TS_Packet> packets(n);
    for (size_t i = 0; i < n; ++i) {
        packets[i].type = kTypes[i % 8];
        packets[i].u.instr.timetag = i;
        packets[i].u.fn_event.timetag = i;
    }
    return packets;
}

// Sums the time stamps of the packets that report one; the sum goes to DoNotOptimize so the scan
// cannot be dropped as unused.
void BM_TimeTagScan(benchmark::State& state)
{
    const std::vector<TS_Packet> packets = mixedPackets(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const TS_Packet& p : packets) {
            if (TS_Packet_has_timestamp(&p)) sum += TS_Packet_get_timestamp(&p);
        }
        benchmark::DoNotOptimize(sum);
    }
    // Items count packets and bytes count whole TS_Packet structures, so the two sizes can be
    // compared per packet.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                            static_cast<int64_t>(sizeof(TS_Packet)));
}
BENCHMARK(BM_TimeTagScan)->Arg(4096)->Arg(1 << 16);

// The vector is never reset, so address and time tag keep growing across iterations and only the
// per-packet writes are timed.
void BM_InstructionWrite(benchmark::State& state)
{
    std::vector<TS_Packet> packets(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t opcode = 0x12345678;
        for (TS_Packet& p : packets) {
            p.type = TS_PKT_INSTRUCTION;
            p.reconstructed = 0;
            p.address += 4;
            p.u.instr.timetag += 1;
            // The size is 2 or 4, chosen by bit 1 of the opcode: the first opcode 0x12345678 has
            // bit 1 clear and gives 2.
            TS_Packet_set_opcode(&p, opcode, 2 + (opcode & 2), true);
            p.u.instr.executed = 1;
            // A linear congruential step, so the opcode and the size it picks vary from packet to
            // packet without a table.
            opcode = opcode * 1664525u + 1013904223u;
        }
        benchmark::DoNotOptimize(packets.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                            static_cast<int64_t>(sizeof(TS_Packet)));
}
BENCHMARK(BM_InstructionWrite)->Arg(4096);

void BM_RawBytesWrite(benchmark::State& state)
{
    std::vector<uint8_t> raw(static_cast<size_t>(state.range(0)), 0x5A);
    // The packet array is sized by TS_Packet_raw_packet_count for the whole byte count, and is
    // allocated once outside the timed loop.
    std::vector<TS_Packet> packets(TS_Packet_raw_packet_count(raw.size()));
    for (auto _ : state) {
        const uint32_t n = TS_Packet_fill_raw_bytes(packets.data(), static_cast<uint32_t>(packets.size()), 7,
                                                    raw.data(), raw.size(), false);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawBytesWrite)->Arg(4096);

void BM_To28AndBack(benchmark::State& state)
{
    const std::vector<TS_Packet> source = mixedPackets(static_cast<size_t>(state.range(0)));
    std::vector<TS_Packet> work(source.size());
    std::vector<TS_Packet> back(source.size());
    for (auto _ : state) {
        // The conversion to 28 works in place, so work is restored from source before every round;
        // from_28 then reads work's bytes back into back.
        work = source;
        TS_Packet_array_to_28(work.data(), static_cast<uint32_t>(work.size()));
        TS_Packet_array_from_28(reinterpret_cast<const uint8_t*>(work.data()),
                                static_cast<uint32_t>(work.size()), back.data());
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                            static_cast<int64_t>(sizeof(TS_Packet)));
}
BENCHMARK(BM_To28AndBack)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
