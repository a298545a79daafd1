// Message bodies: encoding a typical record of tagged fields, decoding it in
// the written order (one tag comparison per field) and out of order, and a
// text body of name:value items.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/stp_transport/stp_bmsg.h"

namespace {

// Records per message. Both the binary and the text benchmarks write this many, and the readers
// take their loop bound from the count stored in the message.
constexpr int32_t kRecords = 64;

void writeRecords(STPMessage& m)
{
    // The count goes first, under STP_ARRAY_COUNT_ID, and decode reads it back before entering any
    // element struct.
    m.binPutU4(STP_ARRAY_COUNT_ID, kRecords);
    for (int32_t i = 0; i < kRecords; ++i) {
        const int32_t s = m.binBeginStruct(STP_ARRAY_ELEMENT_ID);
        m.binPutU4(1, static_cast<uint32_t>(i));
        // The 64-bit field holds i in its upper 32 bits, so for i = 3 it stores 0x300000000.
        m.binPutU8(2, 0x100000000ull * static_cast<uint32_t>(i));
        m.binPutStr(3, "a name of moderate length");
        m.binPutU1(4, 1);
        // binEndStruct is given the handle that binBeginStruct returned, which closes that
        // element.
        m.binEndStruct(s);
    }
}

// Builds the encoded message once, outside the timed loop, so the decode benchmarks time only
// decoding.
std::vector<uint8_t> encodedPacket()
{
    STPMessage m(1, 2, 15, 3, 0, 0, 0, 0);
    writeRecords(m);
    m.finishHeader(1);
    uint32_t h = 0;
    uint32_t b = 0;
    const uint8_t* p = m.getRaw(&h, &b);
    // The copy spans the header and the body (h + b bytes), so it outlives m.
    return std::vector<uint8_t>(p, p + h + b);
}

void BM_BinaryEncode(benchmark::State& state)
{
    int64_t bytes = 0;
    for (auto _ : state) {
        STPMessage m(1, 2, 15, 3, 0, 0, 0, 0);
        writeRecords(m);
        m.finishHeader(1);
        bytes += m.writeOffset();
        benchmark::DoNotOptimize(m.base);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BinaryEncode);

void decode(benchmark::State& state, bool inOrder)
{
    const std::vector<uint8_t> packet = encodedPacket();
    // The header length is fixed at 44 instead of being taken from getRaw's h. The body is
    // everything after those 44 bytes.
    const auto body = static_cast<uint32_t>(packet.size() - 44);
    for (auto _ : state) {
        STPMessage m(packet.data(), 44, body);
        const uint32_t n = m.binGetU4(STP_ARRAY_COUNT_ID);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Each element's scope is entered with saved and left with the same saved once its
            // four fields have been read.
            STPScope saved;
            (void)m.binEnterScope(&saved, STP_ARRAY_ELEMENT_ID);
            if (inOrder) {
                sum += m.binGetU4(1) + m.binGetU8(2);
                // binGetStr's string is freed for every element, so its allocation and release
                // fall inside the timed loop.
                gen_free_hook(m.binGetStr(3));
                sum += m.binGetU1(4);
            } else {
                sum += m.binGetU1(4) + m.binGetU8(2);
                gen_free_hook(m.binGetStr(3));
                sum += m.binGetU4(1);
            }
            m.binLeaveScope(&saved);
        }
        benchmark::DoNotOptimize(sum);
    }
    // Bytes are counted as whole packets, header included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
}

void BM_BinaryDecodeInOrder(benchmark::State& state)
{
    decode(state, true);
}
BENCHMARK(BM_BinaryDecodeInOrder);

void BM_BinaryDecodeOutOfOrder(benchmark::State& state)
{
    decode(state, false);
}
BENCHMARK(BM_BinaryDecodeOutOfOrder);

void BM_AsciiEncodeDecode(benchmark::State& state)
{
    int64_t bytes = 0;
    for (auto _ : state) {
        STPMessage w(1, 2, 14, 3, 0, 0, 0, 0);
        w.asciiBeginArray("items", kRecords);
        for (int32_t i = 0; i < kRecords; ++i) {
            w.asciiBeginStruct();
            w.asciiPutU4("id", static_cast<uint32_t>(i));
            w.asciiPutStr("name", "a \"quoted\" name");
            w.asciiEndStruct();
        }
        w.asciiEndArray();
        w.finishHeader(1);
        uint32_t h = 0;
        uint32_t b = 0;
        const uint8_t* p = w.getRaw(&h, &b);
        // m reads the buffer that w has just written, so each iteration times both the encoding
        // and the decoding.
        STPMessage m(p, h, b);
        uint8_t* saved = nullptr;
        const uint32_t n = m.asciiBeginArrayRead(&saved, "items");
        uint64_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t* inner = nullptr;
            m.asciiBeginStructRead(&inner);
            sum += m.asciiGetU4("id");
            gen_free_hook(m.asciiGetStr("name"));
            m.asciiEndStructRead(inner);
        }
        m.asciiEndArrayRead(saved);
        benchmark::DoNotOptimize(sum);
        // Bytes are counted as header plus body for each round trip.
        bytes += h + b;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AsciiEncodeDecode);

}  // namespace

BENCHMARK_MAIN();
