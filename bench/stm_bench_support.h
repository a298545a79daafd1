// Pieces shared by the STM decode benchmarks: a reformatter whose
// operations do nothing, and the workloads they decode: STPv2 streams of a
// typical packet mix laid out in on-chip formatter frames, in the captures
// of a trace probe (parallel port, high-speed serial) and in the trace data
// buffers of streams the probe separated. Every byte layout comes from the
// test captures' library; only the choice of workload is the benchmarks'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/stp_encoder.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"

namespace stm_bench {

class NullReformatter : public TracePluginReformatterOps {
public:
    bool on_link_sync_error() override { return true; }
    void report_probe_event(int32_t, const uint8_t*) override {}
    void on_trigger(bool) override {}
    void on_frame_start() override {}
    void vadd_message(int32_t, const char*, va_list) override {}
    void add_marker(uint64_t) override {}
    void on_absolute_timestamp(uint64_t) override {}
    void on_status_change(int32_t, uint32_t) override {}
    void on_status_change_2(int32_t, uint32_t) override {}
    void on_register_info(uint8_t, uint32_t) override {}
    void on_trace_start() override {}
    void on_clock_sync(const uint8_t*) override {}
    void on_protocol_error() override {}
    void on_discontinuity() override {}
    void on_autotune() override {}
    void on_probe_code(uint32_t) override {}
    void on_itm_stimulus(uint8_t, uint32_t) override {}
    void on_alternate_trace_id(uint8_t, const uint8_t*, uint8_t) override {}
    bool shingle_decode() const override { return false; }
    void count_problem(TraceProblem) override {}
};

// One packet of the benchmarks' mix: channel, data of 8 to 64 bits,
// timestamped data.
inline void stpMixPacket(stm_test::StpStream& s, std::mt19937& rng)
{
    const uint64_t v = (static_cast<uint64_t>(rng()) << 32) | rng();
    switch (rng() % 6) {
        case 0:
            s.c8(static_cast<uint8_t>(v));
            break;
        case 1:
            s.d32(static_cast<uint32_t>(v));
            break;
        case 2:
            s.d8(static_cast<uint8_t>(v));
            break;
        case 3:
            s.d16(static_cast<uint16_t>(v));
            break;
        case 4:  // with a 2-nibble timestamp
            s.d32(static_cast<uint32_t>(v), stm_test::StpDataForm::MarkedTs, {2, v & 0xFF});
            break;
        default:
            s.d64(v);
            break;
    }
}

// One STPv2 source of the mix: ASYNC and VERSION 3, then packets on demand.
class StpSource {
public:
    explicit StpSource(uint32_t seed) : rng_(seed) { stream_.async().version(3); }
    // Whole bytes of at least n more bytes of packets.
    std::vector<uint8_t> take(size_t n)
    {
        std::vector<uint8_t> bytes;
        while (bytes.size() < n) {
            stpMixPacket(stream_, rng_);
            const std::vector<uint8_t> b = stream_.takeBytes(false);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        return bytes;
    }
    // The rest, a last odd nibble completed with a NULL.
    std::vector<uint8_t> end() { return stream_.takeBytes(true); }

private:
    std::mt19937 rng_;
    stm_test::StpStream stream_;
};

// One block of size bytes of formatter frames carrying the STPv2 streams of
// the IDs: each starts with ASYNC and VERSION and ends on a whole packet,
// the sources take turns in runs of a few packets (20-80 bytes: a change
// every few frames), and ID-0 padding fills the end.
inline std::vector<uint8_t> stpCaptureBlock(size_t size, const std::vector<uint8_t>& ids, uint32_t seed)
{
    std::vector<StpSource> src;
    for (size_t k = 0; k < ids.size(); k++) src.emplace_back(seed + static_cast<uint32_t>(k));
    std::mt19937 rng(seed);
    stm_test::FrameBuilder fr;
    const size_t margin = 64 * 16 + ids.size() * 128;
    size_t k = 0;
    while (fr.wholeFrames() * 16 + margin < size) {
        fr.data(ids[k], src[k].take(20 + rng() % 61));
        k = ids.size() > 1 ? (k + 1 + rng() % (ids.size() - 1)) % ids.size() : 0;
    }
    for (size_t j = 0; j < ids.size(); j++) fr.data(ids[j], src[j].end());
    while (fr.wholeFrames() * 16 < size) fr.data(0, {0});
    return fr.frames();
}

// A probe capture of frames: Cap is stm_test::ParallelCapture (trace
// packets of 7 trace bytes) or stm_test::HsstCapture (data chunks of 31);
// every event_every-th packet or chunk is an injected event instead (a
// status change or a register value, in turn; the first one is an event),
// every marker_every-th trace packet or chunk carries a frame marker.
// frames starts at a frame start and fills whole packets or chunks.
template <class Cap>
std::vector<uint8_t> probeCapture(const std::vector<uint8_t>& frames, size_t per_packet, size_t event_every,
                                  size_t marker_every)
{
    Cap c(stm_test::withLead({}, frames));
    size_t traced = 0;
    for (size_t j = 0; c.traceOffset() < frames.size(); j++) {
        if (j % event_every == 0) {
            const auto n = static_cast<uint8_t>(j / event_every);
            const auto v = static_cast<uint32_t>(j);
            c.event(n % 2 == 0 ? stm_test::ProbeEvent::statusChange(n, v)
                               : stm_test::ProbeEvent::registerInfo(n, v));
        } else {
            if (traced++ % marker_every == marker_every - 1) c.marker();
            c.trace(per_packet);
        }
    }
    return c.bytes();
}

inline std::vector<uint8_t> parallelCapture(const std::vector<uint8_t>& frames, size_t event_every,
                                            size_t marker_every)
{
    return probeCapture<stm_test::ParallelCapture>(frames, 7, event_every, marker_every);
}

inline std::vector<uint8_t> hsstCapture(const std::vector<uint8_t>& frames, size_t event_every,
                                        size_t marker_every)
{
    return probeCapture<stm_test::HsstCapture>(frames, 31, event_every, marker_every);
}

// A trace data buffer of streams the probe already separated, size bytes:
// an event block, one block per source (the i-th with the STPv2 stream of
// seed + i: ASYNC and VERSION, packets, ending on a whole packet, so that
// repeated buffers continue each stream) and a timestamp block for the
// first source; zero bytes pad the buffer to size. The first source's
// stream carries an injected event (a status change or a register value,
// in turn) every event_every bytes and a timestamp delta every 200 bytes.
// Only the sources whose bit is set in filled get bytes (the others' blocks
// are empty), each an equal share.
inline std::vector<uint8_t> separateStreamsBuffer(size_t size, size_t sources, uint32_t seed,
                                                  size_t event_every, uint32_t filled = ~0u)
{
    size_t active = 0;
    for (size_t k = 0; k < sources; k++) active += (filled >> k) & 1;
    if (active == 0) active = 1;
    const size_t first_estimate = size / active;
    const size_t events = first_estimate / event_every + 1;
    const size_t stamps = first_estimate / 200 + 1;
    const size_t overhead = 4 * (sources + 2) + 12 * events + 2 * stamps + 64;
    const size_t per_source = (size - overhead) / active;
    stm_test::SeparateStreamsBuffer buffer(sources);
    size_t first = 0;
    for (size_t k = 0; k < sources; k++) {
        if (((filled >> k) & 1) == 0) continue;
        StpSource s(seed + static_cast<uint32_t>(k));
        std::vector<uint8_t> bytes = s.take(per_source > 64 ? per_source - 64 : 0);
        const std::vector<uint8_t> tail = s.end();
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        if (k == 0) first = bytes.size();
        buffer.data(k, bytes);
    }
    for (size_t pos = 0, j = 0; pos < first; pos += event_every, j++) {
        const auto n = static_cast<uint8_t>(j);
        const auto v = static_cast<uint32_t>(pos);
        buffer.event(v, j % 2 == 0 ? stm_test::ProbeEvent::statusChange(n, v)
                                   : stm_test::ProbeEvent::registerInfo(n, v));
    }
    for (size_t pos = 200; pos < first; pos += 200) buffer.delta(200, 3);
    std::vector<uint8_t> out = buffer.bytes();
    out.resize(size, 0);
    return out;
}

}  // namespace stm_bench
