// The decode driver's own cost: one decode with a decoder that does no
// work (fixed cost per chunk), the same over a 2 MiB chunk (mapping and
// geometry), a segment decoded in chunks against the same chunks each in a
// segment of its own, and the first decode of a new plug-in, which creates
// the two 16 MiB output segments.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_raw_sources.h"
#include "shared/config/xswitch.h"
#include "shared/platform/kvt_shmseg.h"

namespace {

class NullClient : public TracePluginInterface {
public:
    void DecodeResponse(struct DecodeResponse* r) override { last_key = r->shm_key; }
    void PrintToCommandPane(bool, const char*) override {}
    void PrintToCommandPaneOnce(uint32_t, const char*) override {}
    void NotifyUserOfTraceProblem(const char*, const char*) override {}
    void ReportMissingOpcode(uint64_t) override {}
    void AddTaskInfo(const TraceTaskInfo*) override {}
    bool isDisconnected() override { return false; }
    uint32_t last_key = 0;
};

class IdleDecoder : public TracePlugin {
public:
    IdleDecoder(TracePluginInterface* c, const TracePluginInitData* d) : TracePlugin(c, d)
    {
        setSkipCpuPlugin(true);
    }
    const char* getArchName() override { return "Idle"; }
    const char* getInfoString() override { return "idle"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo* info, DecodeResponse* r) override
    {
        benchmark::DoNotOptimize(info->raw_data);
        r->num_packets = 0;
    }
};

// A raw-trace segment as the trace server provides it.
struct RawSegment {
    explicit RawSegment(uint32_t size)
    {
        const int32_t h = kvt_shmseg_create(&key, size, true);
        view = h == -1 ? nullptr : kvt_shmseg_attach(h, false);
        if (view) memset(view, 0x5A, size);
    }
    ~RawSegment()
    {
        if (view) kvt_shmseg_detach(view);
        kvt_shmseg_unlink(key);
    }
    uint32_t key = 0;
    void* view = nullptr;
};

void decodeOnce(IdleDecoder& plugin, NullClient& client, uint32_t key, uint32_t units, uint32_t offset = 0,
                uint32_t max = 0)
{
    DecodeRequest q;
    q.shm_key = key;
    q.packet_offset = offset;
    q.num_packets = units;
    q.max_packets = max ? max : units;
    DecodeInfo info;
    plugin.fetchRawData(&q, &info);
    plugin.decode(&info);
    DecodeInfo_Free(&info);
    plugin.releaseRawData();
    plugin.shmDone(client.last_key);
}

void BM_DecodeDriver(benchmark::State& state)
{
    const uint32_t units = static_cast<uint32_t>(state.range(0));
    xswitch_set_defaults();
    RawSegment raw(0x200000);
    if (!raw.view) {
        state.SkipWithError("no segment");
        return;
    }
    NullClient client;
    TracePluginInitData d;
    IdleDecoder plugin(&client, &d);
    ShmRawSource source;
    plugin.setRawSource(&source);
    decodeOnce(plugin, client, raw.key, units);  // output segments made outside the loop
    for (auto _ : state) decodeOnce(plugin, client, raw.key, units);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * units);
}
BENCHMARK(BM_DecodeDriver)->Arg(0)->Arg(0x200000);

// A segment of range(0) bytes decoded in chunks of range(1) bytes, one
// Decode each, the whole segment its raw area (as a trace server names a
// transfer buffer it decodes in pieces); with range(2) 0 each chunk is in a
// segment of its own instead, the figure the chunks inside one segment are
// to match. Bytes processed: the chunks' bytes.
void BM_DecodeDriverChunks(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const uint32_t chunk = static_cast<uint32_t>(state.range(1));
    const bool inside = state.range(2) != 0;
    xswitch_set_defaults();
    std::vector<std::unique_ptr<RawSegment>> segments;
    for (uint32_t n = 0; n < (inside ? 1 : size / chunk); ++n) {
        segments.push_back(std::make_unique<RawSegment>(inside ? size : chunk));
        if (!segments.back()->view) {
            state.SkipWithError("no segment");
            return;
        }
    }
    NullClient client;
    TracePluginInitData d;
    IdleDecoder plugin(&client, &d);
    ShmRawSource source;
    plugin.setRawSource(&source);
    decodeOnce(plugin, client, segments[0]->key, chunk, 0, inside ? size : chunk);  // output segments made
    for (auto _ : state) {
        for (uint32_t n = 0; n < size / chunk; ++n) {
            if (inside)
                decodeOnce(plugin, client, segments[0]->key, chunk, n * chunk, size);
            else
                decodeOnce(plugin, client, segments[n]->key, chunk);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_DecodeDriverChunks)
    ->ArgNames({"segment", "chunk", "inside"})
    ->Args({0x200000, 0x4000, 1})
    ->Args({0x200000, 0x4000, 0})
    ->Args({0x4000000, 0x200000, 1})
    ->Args({0x4000000, 0x200000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_FirstDecode(benchmark::State& state)
{
    xswitch_set_defaults();
    RawSegment raw(0x200000);
    if (!raw.view) {
        state.SkipWithError("no segment");
        return;
    }
    NullClient client;
    TracePluginInitData d;
    for (auto _ : state) {
        IdleDecoder plugin(&client, &d);
        ShmRawSource source;
        plugin.setRawSource(&source);
        decodeOnce(plugin, client, raw.key, 0x1000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x1000);
}
BENCHMARK(BM_FirstDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
