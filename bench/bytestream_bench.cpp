// The bytestream: encoding a decode's packets (MB/s of 32-byte packets
// consumed) and reading them back (MB/s of stream bytes read), on an
// instruction-heavy stream (a loop of blocks with a trace CPU that knows
// its one branch), the same without a trace CPU (one record per
// instruction, as for this program's decoder), a data-heavy stream (runs of
// reads and writes) and a message stream (events and text, as the STM
// decoder produces). The counter "ratio" is packet bytes per stream byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dbserv/trace/trace_plugins/core/opcode_cache.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_decoder.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_encoder.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"

namespace {

constexpr uint32_t kPackets = 1 << 16;

// A loop of 16 instructions from 0x1000; the last branches back.
class LoopCpu : public TraceCpuInterface {
public:
    const InstData* getInstData(const TS_Packet* p) override
    {
        d = InstData();
        d.size = 4;
        if (p->address == 0x103C) {
            d.flags = INST_BRANCH | INST_STATIC_TARGET | INST_CONDITIONAL;
            d.target = 0x1000;
        }
        return &d;
    }
    void setCurrentAddressSpace(uint64_t) override {}
    uint64_t getCurrentAddressSpace() override { return 0; }
    InstData d;
};

std::vector<TS_Packet> stream(int kind)
{
    std::vector<TS_Packet> v(kPackets);
    uint64_t t = 1000;
    for (uint32_t i = 0; i < kPackets; ++i) {
        TS_Packet& p = v[i];
        if (kind == 0) {
            p.type = TS_PKT_INSTRUCTION;
            p.address = 0x1000 + 4 * (i % 16);
            p.u.instr.timetag = t;
            t += 3;
            p.u.instr.executed = 1;
        } else if (kind == 1) {
            p.type = TS_PKT_DATA;
            p.address = 0x20000 + 4 * (i % 64);
            p.u.data.access = static_cast<uint8_t>(1 + (i / 64) % 2);
            p.u.data.size = 4;
            p.u.data.value = i * 2654435761u;
        } else if (i % 3 == 0) {
            p.type = TS_PKT_EVENT;
            p.u.event = 130;
        } else {
            p.type = i % 3 == 1 ? TS_PKT_TEXT : TS_PKT_TEXT_CONTINUATION;
            memcpy(p.u.rawdata, "probe event text", 16);
        }
    }
    return v;
}

struct Fixture {
    explicit Fixture(int kind, bool cpu) : packets(stream(kind)), buf(kPackets * 40 + (1 << 20), false)
    {
        xswitch_table[XSW_TraceSeparateMarkerStream] = 0;
        xswitch_table[XSW_TraceBytestreamStats] = 0;
        enc = new TBS_Encoder(false, 0, cpu ? &loop : nullptr, false);
        enc->setBuffer(&buf);
        uint8_t image[64] = {};
        code.poke(0x1000, image, sizeof image);
    }
    ~Fixture() { delete enc; }
    void encode()
    {
        buf.reset();
        enc->reset();
        enc->encodeBuffer(packets.data(), kPackets, nullptr, 0);
    }
    std::vector<TS_Packet> packets;
    LoopCpu loop;
    TBS_Stream_Buf buf;
    TBS_Encoder* enc = nullptr;
    TraceBytestreamOpcodeCache code;
};

void BM_BytestreamEncode(benchmark::State& state)
{
    Fixture f(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        f.encode();
        benchmark::DoNotOptimize(f.buf.cursor);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackets * 32);
    state.counters["ratio"] = static_cast<double>(kPackets) * 32 / f.buf.bytesWritten();
}
BENCHMARK(BM_BytestreamEncode)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_BytestreamRead(benchmark::State& state)
{
    const bool with_cpu = state.range(1) != 0;
    Fixture f(static_cast<int>(state.range(0)), with_cpu);
    f.encode();
    std::vector<TS_Packet> out(kPackets);
    TBS_Decoder dec;
    TBS_Decoder::Setup s;
    s.cpu_major = 7;
    s.opcodes = &f.code;
    s.cpu = with_cpu ? &f.loop : nullptr;
    dec.setup(s);
    for (auto _ : state) {
        dec.reset();
        const uint8_t* in = f.buf.data_start;
        TS_Packet* o = out.data();
        benchmark::DoNotOptimize(dec.decode(&in, f.buf.cursor, &o, out.data() + out.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.buf.bytesWritten());
    state.counters["packets_per_s"] =
        benchmark::Counter(static_cast<double>(kPackets), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BytestreamRead)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
