// Service mode's decode road in one thread: a trace server's endpoint and
// the program's front end (TracePluginSTP) on the two ends of a loopback
// TCP connection. Each Decode names raw trace in a shared-memory segment;
// the front end's handler defers it, the next timer turn decodes it and the
// DecodeResponse travels back; the trace server answers with ShmDone.
//  - BM_ServiceDecodeLatency: one small chunk (64 bytes) per Decode, the
//    time from sending Decode to receiving DecodeResponse;
//  - BM_ServiceThroughput: a synthesised on-chip buffer capture (256 MiB by
//    default, KVT_BENCH_REPLAY_MB to change it) in 2 MiB Decodes, full STM
//    output of one source written to a file, as BM_StmReplay_FullOutput1 of
//    bench_stm_replay decodes it through -replay. The trace server uses two
//    segments in turn and writes each one's chunk into it before its Decode,
//    as a trace server refills a segment it got back. cpu_MBps is capture
//    bytes per second of the front end's own processor time (its socket
//    turns, timer turns and decodes; the trace server's side left out), the
//    figure to set beside bench_stm_replay's cpu_MBps;
//  - BM_ServiceChunks: the same capture (64 MiB by default) in Decodes of
//    16 KiB, with range(0) 1 inside 2 MiB segments (each segment's Decodes
//    name its whole 2 MiB as their raw area, as a trace server decodes a
//    transfer buffer in pieces), with 0 each chunk in a segment of its own
//    (two used in turn); cpu_MBps as above. The two are to be equal: a
//    Decode copies only its chunk.
// Run pinned to one core:
//   taskset -c 2 build-release/bin/bench_service_mode
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"
#include "dbserv/trace/traceconfigitems.h"
#include "service_front_support.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/platform/kvt_shmseg.h"
#include "shared/stp_transport/stp_socket.h"
#include "stm_replay_support.h"

namespace {

// Processor time of this thread, in seconds.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The trace server's side: the TracePlugin tables the other way round.
class BenchTraceServer : public STPProtocolEndpoint {
public:
    BenchTraceServer()
    {
        installProtocol(kTracePluginGroup, "traceserver", kTracePluginVersion, &TracePlugin_dictionary(),
                        TracePlugin_plugin_sendTable, TP_SEND_COUNT, TracePlugin_plugin_receiveTable,
                        TP_RECV_COUNT);
    }
    void receiveBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) override
    {
        if (!message || id != TP_SEND_DecodeResponse) return;
        DecodeResponse r;
        dispatchBinary(
            TracePlugin_dictionary(), message, reply, id, [&](auto& v) { tpDecodeResponseFields(v, r); },
            [] {}, [](auto&) {});
        DecodeResponse_Free(&r);
        lastKey = r.shm_key;
        lastStop = r.stop_reason;
        ++responses;
    }
    void decode(uint32_t key, uint32_t count, bool first, bool last, uint32_t offset = 0, uint32_t max = 0)
    {
        TracePluginDecode m;
        m.request.shm_key = key;
        m.request.packet_offset = offset;
        m.request.num_packets = count;
        m.request.max_packets = max ? max : count;
        m.request.first_chunk = first;
        m.request.last_chunk = last;
        sendOneWay(&TracePlugin_dictionary(), TP_RECV_Decode, STP_KIND_BINARY, false, nullptr, nullptr,
                   [&](auto& v) { m.fields(v); });
    }
    void shmDone(uint32_t key)
    {
        sendOneWay(&TracePlugin_dictionary(), TP_RECV_ShmDone, STP_KIND_BINARY, false, nullptr, nullptr,
                   [&](auto& v) { v.u4("shm_key", key); });
    }
    uint64_t responses = 0;
    uint32_t lastKey = 0;
    uint32_t lastStop = 0;
};

// The two ends on loopback, the front end initialised and configured for
// full output of source 0x10 into dir/output.bin.
struct Road {
    explicit Road(const std::string& dir)
    {
        STPStatus st;
        uint32_t port = 0;
        const int32_t listenFd = getListenSocketAnyPort(&port, &st, true);
        serverT = new STPTransport(kSTPQueueSize);
        pluginT = new STPTransport(kSTPQueueSize);
        serverT->connect("127.0.0.1", static_cast<uint16_t>(port), &st);
        const int32_t accepted = st.code == 0 ? acceptClient(listenFd, true, &st) : -1;
        close(listenFd);
        ok = accepted >= 0;
        if (!ok) return;
        pluginT->bindFD(accepted, &st);
        front = new TracePluginSTP(pluginT, 100, 500);
        front->skipNegotiation();
        server = new BenchTraceServer();
        server->setTransport(serverT, 500, 100, 0);
        server->skipNegotiation();

        ok = service_bench::setUpFullOutput(front, dir + "/output.bin");
    }
    ~Road()
    {
        if (front) {
            front->setTransport(nullptr, 0, 0, 0);
            front->release();
        }
        if (server) {
            server->setTransport(nullptr, 0, 0, 0);
            server->release();
        }
        pluginT->release();
        serverT->release();
        for (auto& [key, view] : segments) {
            (void)kvt_shmseg_detach(view);
            (void)kvt_shmseg_unlink(key);
        }
    }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // A raw segment holding the bytes.
    uint32_t segment(const std::vector<uint8_t>& bytes)
    {
        uint32_t key = 0;
        const int32_t handle = kvt_shmseg_create(&key, 0x200000, true);
        void* view = handle == -1 ? nullptr : kvt_shmseg_attach(handle, false);
        if (!view) return 0;
        segments.emplace_back(key, view);
        fill(key, bytes);
        return key;
    }
    // Writes the bytes into the segment of the key, as the trace server
    // does before it names the segment in a Decode.
    void fill(uint32_t key, const std::vector<uint8_t>& bytes)
    {
        for (auto& [k, view] : segments)
            if (k == key) memcpy(view, bytes.data(), bytes.size() < 0x200000 ? bytes.size() : 0x200000);
    }
    // One Decode through the whole road, answered by ShmDone; the front
    // end's processor time is added to frontCpuSeconds.
    bool decodeOnce(uint32_t key, uint32_t count, bool first, bool last, uint32_t offset = 0,
                    uint32_t max = 0)
    {
        const uint64_t before = server->responses;
        server->decode(key, count, first, last, offset, max);
        for (int turns = 0; server->responses == before; ++turns) {
            if (turns > 100000 || serverT->isClosed() || pluginT->isClosed()) return false;
            const double start = threadCpuSeconds();
            pluginT->serviceOnce(0, nullptr);
            IdleNotifier::get()->notifyTimers(false);
            frontCpuSeconds += threadCpuSeconds() - start;
            serverT->serviceOnce(0, nullptr);
        }
        server->shmDone(server->lastKey);
        const double start = threadCpuSeconds();
        pluginT->serviceOnce(0, nullptr);
        frontCpuSeconds += threadCpuSeconds() - start;
        return true;
    }

    bool ok = false;
    STPTransport* serverT = nullptr;
    STPTransport* pluginT = nullptr;
    TracePluginSTP* front = nullptr;
    BenchTraceServer* server = nullptr;
    std::vector<std::pair<uint32_t, void*>> segments;
    double frontCpuSeconds = 0;
};

std::string benchDir(const char* what)
{
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("kvt_service_bench_" + std::to_string(getpid()) + "_" + what);
    std::filesystem::create_directories(dir);
    return dir;
}

void BM_ServiceDecodeLatency(benchmark::State& state)
{
    const std::string dir = benchDir("latency");
    {
        Road road(dir);
        if (!road.ok) {
            state.SkipWithError("no road");
            return;
        }
        const std::vector<uint8_t> block = stm_bench::replayBlock(stm_bench::Mode::Full1);
        const uint32_t key = road.segment(std::vector<uint8_t>(block.begin(), block.begin() + 64));
        bool first = true;
        for (auto _ : state) {
            if (!road.decodeOnce(key, 64, first, false)) state.SkipWithError("no DecodeResponse");
            first = false;
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServiceDecodeLatency)->Unit(benchmark::kMicrosecond);

void BM_ServiceThroughput(benchmark::State& state)
{
    const std::string dir = benchDir("throughput");
    const size_t blocks = stm_bench::replayBlocks();
    {
        Road road(dir);
        if (!road.ok) {
            state.SkipWithError("no road");
            return;
        }
        const std::vector<uint8_t> block = stm_bench::replayBlock(stm_bench::Mode::Full1);
        // Two segments used in turn, as a trace server fills one while the
        // other is decoded.
        const uint32_t keys[2] = {road.segment(block), road.segment(block)};
        for (auto _ : state) {
            for (size_t i = 0; i < blocks; ++i) {
                road.fill(keys[i % 2], block);
                if (!road.decodeOnce(keys[i % 2], static_cast<uint32_t>(block.size()), i == 0,
                                     i + 1 == blocks))
                    state.SkipWithError("no DecodeResponse");
            }
        }
        const double bytes = static_cast<double>(state.iterations() * blocks * block.size());
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
        state.counters["cpu_MBps"] = road.frontCpuSeconds > 0 ? bytes / road.frontCpuSeconds / 1e6 : 0.0;
        std::error_code ec;
        state.counters["output_MiB"] =
            static_cast<double>(std::filesystem::file_size(dir + "/output.bin", ec)) / (1024.0 * 1024.0);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServiceThroughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServiceChunks(benchmark::State& state)
{
    const bool inside = state.range(0) != 0;
    constexpr uint32_t kChunk = 0x4000;
    constexpr uint32_t kSegment = 0x200000;
    const std::string dir = benchDir(inside ? "chunks_inside" : "chunks_own");
    const char* mb = getenv("KVT_BENCH_REPLAY_MB");
    const size_t segments = std::max<size_t>(1, (mb ? static_cast<size_t>(atoi(mb)) : 64) / 2);
    {
        Road road(dir);
        if (!road.ok) {
            state.SkipWithError("no road");
            return;
        }
        const std::vector<uint8_t> block = stm_bench::replayBlock(stm_bench::Mode::Full1);
        std::vector<std::vector<uint8_t>> chunks;
        for (uint32_t at = 0; at < kSegment; at += kChunk)
            chunks.emplace_back(block.begin() + at, block.begin() + at + kChunk);
        const uint32_t keys[2] = {road.segment(block), road.segment(block)};
        const size_t pieces = kSegment / kChunk;
        for (auto _ : state) {
            for (size_t i = 0; i < segments; ++i) {
                if (inside) road.fill(keys[i % 2], block);
                for (size_t k = 0; k < pieces; ++k) {
                    const bool first = i == 0 && k == 0;
                    const bool last = i + 1 == segments && k + 1 == pieces;
                    bool ok = false;
                    if (inside) {
                        ok = road.decodeOnce(keys[i % 2], kChunk, first, last,
                                             static_cast<uint32_t>(k * kChunk), kSegment);
                    } else {
                        road.fill(keys[k % 2], chunks[k]);
                        ok = road.decodeOnce(keys[k % 2], kChunk, first, last);
                    }
                    if (!ok) state.SkipWithError("no DecodeResponse");
                }
            }
        }
        const double bytes = static_cast<double>(state.iterations() * segments * kSegment);
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
        state.counters["cpu_MBps"] = road.frontCpuSeconds > 0 ? bytes / road.frontCpuSeconds / 1e6 : 0.0;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServiceChunks)
    ->ArgName("inside")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
