// Console channel throughput: lines from standard input through the copier
// thread, the event loop and a handler that answers each line on standard
// output (the road of direct mode), in lines and bytes per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "shared/libcxxutil/ut_console.h"

namespace {

// Answers every complete line with a reply line, written without pumping.
class Echo : public StdIOListener {
public:
    void dataReceived(const char* data, int32_t count) override
    {
        for (int32_t i = 0; i < count; i++) {
            if (data[i] != '\n') continue;
            lines++;
            writeData("ok\n", 3, false);
        }
    }
    void reportError(const char*) override {}
    int64_t lines = 0;
};

void ConsoleLines(benchmark::State& state)
{
    const int kBatch = 1000;
    const std::string line(63, 'j');
    std::string batch;
    for (int i = 0; i < kBatch; i++) batch += line + "\n";

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    int savedIn = dup(0), savedOut = dup(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(out[1]);
    std::thread drain([&] {
        char buf[65536];
        while (read(out[0], buf, sizeof buf) > 0) {
        }
    });
    {
        Echo echo;
        IdleNotifier* n = IdleNotifier::get();
        for (auto _ : state) {
            const int64_t want = echo.lines + kBatch;
            std::thread feed([&] { (void)!write(in[1], batch.data(), batch.size()); });
            while (echo.lines < want) {
                n->notifyIdle(false);
                n->notifyTimers(false);
                n->notifySocketActivity(1000, true, false);
            }
            feed.join();
        }
        close(in[1]);  // the end of input; the channel is destroyed next
    }
    fflush(stdout);
    dup2(savedOut, 1);  // the copier has been joined: stdout is ours again
    dup2(savedIn, 0);
    close(savedOut);
    close(savedIn);
    drain.join();
    close(out[0]);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(ConsoleLines)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
