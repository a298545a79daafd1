// Event-loop speed: a loopback ping-pong through the loop (round trips per
// second), the processor time of a loop with nothing to do, and the cost of
// asking a log channel whether a call may log.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_kvtlog.h"

namespace {

// Echoes every byte it reads back to its peer.
class Echo : public SocketListener {
public:
    explicit Echo(int fd) : fd_(fd) {}
    bool hasSocket() override { return true; }
    int32_t getSocket() override { return fd_; }
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }
    bool hasPendingWork() override { return false; }
    bool isClosed() override { return false; }
    void readReady() override
    {
        char buf[64];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) (void)!write(fd_, buf, static_cast<size_t>(n));
    }
    void writeReady() override {}
    void processPendingWork() override {}
    void closed() override {}

private:
    int fd_;
};

void LoopbackPingPong(benchmark::State& state)
{
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    IdleNotifier loop;
    Echo echo(fd[0]);
    loop.addSocketListener(&echo);
    char byte = 'x';
    for (auto _ : state) {
        (void)!write(fd[1], &byte, 1);
        loop.notifySocketActivity(1000, true, false);
        (void)!read(fd[1], &byte, 1);
    }
    loop.removeSocketListener(&echo);
    close(fd[0]);
    close(fd[1]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2);
}
BENCHMARK(LoopbackPingPong);

// Processor time per second of an idle loop turning with 10 ms waits.
void IdleLoopCpu(benchmark::State& state)
{
    IdleNotifier loop;
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    for (auto _ : state) {
        loop.notifyIdle(false);
        loop.notifyTimers(false);
        loop.notifySocketActivity(10, true, false);
    }
    getrusage(RUSAGE_THREAD, &after);
    auto us = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    state.counters["cpu_us_per_turn"] =
        benchmark::Counter((us(after) - us(before)) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(0);
}
BENCHMARK(IdleLoopCpu)->UseRealTime()->Iterations(50);

void ChannelMayLog(benchmark::State& state)
{
    static LogChannel* channel = kvtlog_channel("bench channel");
    for (auto _ : state) benchmark::DoNotOptimize(channel->mayLog());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(0);
}
BENCHMARK(ChannelMayLog);

}  // namespace

BENCHMARK_MAIN();
