// Packet framing: queuing finished messages for output, and cutting an
// input stream of packets (arriving in 4 KB chunks) back into messages.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// Packets queued or cut per iteration.
constexpr int kPackets = 256;

std::vector<uint8_t> packetBytes(int32_t fields)
{
    // A one-way message with `fields` four-byte fields followed by one string.
    STPMessage m(1, 2, STP_KIND_BINARY, 3, 0, STP_FLAG_ONE_WAY, 0, 0);
    for (int32_t i = 0; i < fields; ++i) m.binPutU4(i, static_cast<uint32_t>(i));
    m.binPutStr(fields, "odd");  // a body whose length is not a multiple of 4
    m.finishHeader(2);
    uint32_t h = 0;
    uint32_t b = 0;
    const uint8_t* p = m.getRaw(&h, &b);
    return std::vector<uint8_t>(p, p + h + b - 1);
}

void BM_QueueOutput(benchmark::State& state)
{
    const std::vector<uint8_t> packet = packetBytes(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        // A fresh queue each iteration, so every run of 256 appends starts empty and consume then
        // drains all of it.
        STPByteQueue out(kSTPQueueSize);
        for (int i = 0; i < kPackets; ++i)
            if (!out.appendPacket(packet.data(), static_cast<uint32_t>(packet.size())))
                state.SkipWithError("full");
        out.consume(out.length());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackets *
                            static_cast<int64_t>(packet.size()));
}
BENCHMARK(BM_QueueOutput)->Arg(4)->Arg(256);

void BM_CutInput(benchmark::State& state)
{
    const std::vector<uint8_t> packet = packetBytes(static_cast<int32_t>(state.range(0)));
    std::vector<uint8_t> stream;
    for (int i = 0; i < kPackets; ++i) {
        // Each copy is padded with zeros to a multiple of 4 bytes, so every packet in the stream
        // starts at a 4-byte offset.
        stream.insert(stream.end(), packet.begin(), packet.end());
        while (stream.size() % 4) stream.push_back(0);
    }
    for (auto _ : state) {
        STPByteQueue in(kSTPQueueSize);
        size_t off = 0;
        int got = 0;
        while (off < stream.size()) {
            in.reserveForRead();
            int32_t room = 0;
            uint8_t* at = in.freeSpace(&room);
            // At most 4096 bytes per read and no more than the queue's free room: a 10000-byte
            // stream goes in as 4096, 4096 and 1808.
            size_t take = stream.size() - off < 4096 ? stream.size() - off : 4096;
            if (take > static_cast<size_t>(room)) take = static_cast<size_t>(room);
            memcpy(at, stream.data() + off, take);
            in.received(static_cast<int32_t>(take));
            off += take;
            STPPacketView v;
            // Only complete packets are taken; one split across two chunks stays queued until a
            // later chunk adds the rest.
            while (in.length() > 0 && stpCutPacket(in, &v) == STPCut::Complete) {
                STPMessage m(v.bytes, v.headerLength, v.bodyLength);
                benchmark::DoNotOptimize(m.kind);
                // The message is built from the view before stpSkipPacket drops those bytes from
                // the queue.
                stpSkipPacket(in, v);
                ++got;
            }
        }
        benchmark::DoNotOptimize(got);
    }
    // The padding bytes count as processed too.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_CutInput)->Arg(4)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
