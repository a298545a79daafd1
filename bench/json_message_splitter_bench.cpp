// JSON message splitter: many small Decode messages fed in 4 KB reads, and
// one 10 MB message fed in 1 KB reads (the replay's read size).
#include <benchmark/benchmark.h>

#include <string>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_types.h"
#include "shared/json/js_value.h"

namespace {

class Counter : public JSONMessageHandler {
public:
    // Each complete message the splitter hands over is counted.
    void handleMsg(JsValue*) override { ++count; }
    int64_t count = 0;
};

// The messages are appended until the text reaches at least bytes; shm_key grows with i, so their
// lengths vary, and start_cookie holds braces and escaped quotes inside a string value.
std::string smallMessages(size_t bytes)
{
    std::string s;
    for (int i = 0; s.size() < bytes; ++i)
        s += "{ \"msg\" : \"Decode\", \"params\" : { \"shm_key\" : " + std::to_string(i) +
             ", \"packet_offset\" : 0, \"num_packets\" : 4096, \"max_packets\" : 4096, \"first_chunk\" : "
             "true, "
             "\"start_cookie\" : \"{\\\"s\\\":1}\" } }\n";
    return s;
}

// The task_info array grows until the text reaches bytes, and the final empty object closes the
// array without a trailing comma.
std::string oneLargeMessage(size_t bytes)
{
    std::string s = "{ \"msg\" : \"AppInfoUpdated\", \"app_info\" : { \"task_info\" : [ ";
    for (int i = 0; s.size() < bytes; ++i) s += "{ \"name\" : \"task " + std::to_string(i) + "\" }, ";
    s += "{ } ] } }\n";
    return s;
}

// A fresh Counter in each iteration keeps no partial message from the previous pass; the stream is
// cut into read_size slices, the last one shorter, so messages straddle reads.
void feedAll(benchmark::State& state, const std::string& stream, size_t read_size)
{
    std::string buf = stream;
    for (auto _ : state) {
        Counter c;
        for (size_t at = 0; at < buf.size(); at += read_size) {
            const size_t n = std::min(read_size, buf.size() - at);
            // A failed feed marks the run as an error, but the remaining slices are still fed.
            if (!c.feed(buf.data() + at, static_cast<int32_t>(n))) state.SkipWithError("feed failed");
        }
        benchmark::DoNotOptimize(c.count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_SplitterSmallMessages(benchmark::State& state)
{
    // 1 MiB of small messages in 4 KB reads, so most reads split one message.
    feedAll(state, smallMessages(1 << 20), 4096);
}
BENCHMARK(BM_SplitterSmallMessages);

void BM_SplitterOneLargeMessageIn1KReads(benchmark::State& state)
{
    feedAll(state, oneLargeMessage(10 << 20), 1024);
}
BENCHMARK(BM_SplitterOneLargeMessageIn1KReads);

}  // namespace
BENCHMARK_MAIN();
