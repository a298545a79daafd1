// The TracePlugin messages of every chunk: decoding a Decode request and
// encoding a DecodeResponse, each with its transcript record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_protocol.h"
#include "shared/gen_string.h"

namespace {

// Encodes a Decode request through the TracePlugin dictionary, with a cookie string and a thread
// id set, and returns the message's header and body bytes.
std::vector<uint8_t> decodePacket()
{
    TracePluginDecode m;
    m.request.shm_key = 0x1234;
    m.request.num_packets = 0x10000;
    m.request.max_packets = 0x100000;
    m.request.first_chunk = true;
    m.request.start_cookie = gen_strdup("{\"sync\":12345,\"pos\":678}");
    m.request.target_state.start_tid = TCS_ID(5u, TCS_ENTITY_THREAD);
    STPMessage out(1, 2, 15, TP_RECV_Decode, 0, 2, 0, 0);
    STPFieldEncoder enc(out, TracePlugin_dictionary());
    m.fields(enc);
    out.finishHeader(1);
    uint32_t h = 0;
    uint32_t b = 0;
    const uint8_t* p = out.getRaw(&h, &b);
    return std::vector<uint8_t>(p, p + h + b);
}

void BM_DecodeRequestDecode(benchmark::State& state)
{
    const std::vector<uint8_t> packet = decodePacket();
    // The identity tag map is built once, outside the timed loop, and freed with gen_free_hook
    // after it.
    int32_t* tags = TracePlugin_dictionary().newIdentityTagMap();
    for (auto _ : state) {
        // The first 44 bytes are taken as the header and the rest as the body.
        STPMessage in(packet.data(), 44, static_cast<uint32_t>(packet.size() - 44));
        STPFieldDecoder dec(in, TracePlugin_dictionary(), tags);
        TracePluginDecode m;
        m.fields(dec);
        benchmark::DoNotOptimize(m.request.num_packets);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
    gen_free_hook(tags);
}
BENCHMARK(BM_DecodeRequestDecode);

void BM_DecodeResponseEncode(benchmark::State& state)
{
    DecodeResponse f;
    f.shm_key = 0x51;
    f.num_packets = 4096;
    f.end_cookie_str = const_cast<char*>("{\"sync\":12345,\"pos\":678}");
    f.num_markers = 3;
    int64_t bytes = 0;
    for (auto _ : state) {
        // Each iteration encodes the same fields twice: into the message and, through
        // STPFieldPrinter, into a log as the transcript record.
        STPMessage out(1, 2, 15, TP_SEND_DecodeResponse, 0, 0x22, 0, 0);
        STPFieldEncoder enc(out, TracePlugin_dictionary());
        tpDecodeResponseFields(enc, f);
        STPLog log;
        STPFieldPrinter print(log);
        tpDecodeResponseFields(print, f);
        // Bytes processed sum the encoded length of each iteration's message.
        bytes += out.writeOffset();
        benchmark::DoNotOptimize(log.size());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DecodeResponseEncode);

}  // namespace

BENCHMARK_MAIN();
