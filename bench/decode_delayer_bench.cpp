// A Decode's step through the service front end's delayer while N other
// front ends are live and idle, as the connections the router announced
// and whose trace servers never sent a request (still negotiating, say)
// are. Service mode serves every connection from one thread: what the step
// costs per idle connection, every Decode of every trace server pays.
//  - BM_DecodeStepAmongIdleFronts/N: the Decode handler of one configured
//    front end (TracePluginSTP on a socket pair) queues a request for a
//    64-byte chunk of idle trace port frames; the next timer turn runs its
//    delayer (which bounds the decode's waits for output readers by the
//    requests the other connections have waiting) and the decode; the
//    DecodeResponse is written to the link and thrown away on its far end.
//    The N idle front ends share the link, each with its own pair of
//    resource numbers. The time per step is to stay flat as N grows.
// Run pinned to one core:
//   taskset -c 2 build-release/bin/bench_decode_delayer
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"
#include "dbserv/trace/traceconfigitems.h"
#include "service_front_support.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/platform/kvt_shmseg.h"

namespace {

// The front end that decodes keeps the output buffer of its last answer,
// which the trace server gives back with ShmDone.
class AnsweringFront : public TracePluginSTP {
public:
    using TracePluginSTP::TracePluginSTP;
    void sendDecodeResponse(struct DecodeResponse* r) override
    {
        lastKey = r->shm_key;
        ++answers;
        TracePluginSTP::sendDecodeResponse(r);
    }
    uint32_t lastKey = KVT_SHMSEG_NO_KEY;
    uint64_t answers = 0;
};

constexpr uint32_t kSegmentBytes = 0x200000;
constexpr uint32_t kChunk = 64;

// The front end that decodes, its idle neighbours and a raw segment of
// zeros; the far end of the link reads and discards.
struct Fronts {
    explicit Fronts(uint32_t idle)
        : dir(std::filesystem::temp_directory_path() / ("kvt_delayer_bench_" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(dir);
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        for (int fd : fds) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        farEnd = fds[1];
        link = new STPTransport();
        link->bindFD(fds[0], nullptr);
        front = new AnsweringFront(link, 1, 2);
        front->skipNegotiation();
        for (uint32_t i = 0; i < idle; ++i) others.push_back(new TracePluginSTP(link, 1000 + i, 100000 + i));

        const bool configured = service_bench::setUpFullOutput(front, dir + "/output.bin");
        handle = kvt_shmseg_create(&key, kSegmentBytes, true);
        ok = configured && handle != -1;
    }
    ~Fronts()
    {
        for (TracePluginSTP* f : others) {
            f->setTransport(nullptr, 0, 0, 0);
            f->release();
        }
        if (front) {
            front->setTransport(nullptr, 0, 0, 0);
            front->release();
        }
        if (link) link->release();
        if (farEnd >= 0) close(farEnd);
        if (handle != -1) {
            (void)kvt_shmseg_forget(handle);
            (void)kvt_shmseg_unlink(key);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Fronts(const Fronts&) = delete;
    Fronts& operator=(const Fronts&) = delete;

    // One Decode from its handler to its response on the link, its output
    // buffer given back.
    bool step(bool first)
    {
        const uint64_t before = front->answers;
        front->Decode(key, 0, kChunk, kChunk, 0, TraceTargetState(), first, false, nullptr, nullptr, nullptr,
                      0, false);
        IdleNotifier::get()->notifyTimers(false);
        link->serviceOnce(0, nullptr);
        uint8_t sink[65536];
        while (recv(farEnd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (front->answers != before + 1) return false;
        if (front->lastKey != KVT_SHMSEG_NO_KEY) front->ShmDone(front->lastKey);
        return true;
    }

    std::string dir;
    bool ok = false;
    int farEnd = -1;
    STPTransport* link = nullptr;
    AnsweringFront* front = nullptr;
    std::vector<TracePluginSTP*> others;
    uint32_t key = 0;
    int32_t handle = -1;
};

void BM_DecodeStepAmongIdleFronts(benchmark::State& state)
{
    Fronts fronts(static_cast<uint32_t>(state.range(0)));
    if (!fronts.ok) {
        state.SkipWithError("no configured front end");
        return;
    }
    // The first chunk of the trace, untimed: it sets the decoder up.
    if (!fronts.step(true)) state.SkipWithError("no DecodeResponse");
    for (auto _ : state)
        if (!fronts.step(false)) state.SkipWithError("no DecodeResponse");
    if (!fronts.front->pendingDelayers().empty()) state.SkipWithError("a request was left waiting");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeStepAmongIdleFronts)
    ->ArgName("idle")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(16000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
