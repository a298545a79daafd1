// Probe captures with probe timestamps and absolute timestamps, built with
// the test tree's capture builder, and the time each trace packet's first
// byte must carry: an absolute timestamp first (the time of its own packet,
// whose delta is therefore not counted), then trace packets and events,
// each counted packet with its delta, a timestamp packet after every three
// counted packets, and a second absolute timestamp part way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture/capture_builder.h"

namespace stm_decode_test {

struct TimedProbeCapture {
    std::vector<uint8_t> bytes;
    // (trace offset of a byte-carrying packet's first byte, its time).
    std::vector<std::pair<size_t, uint64_t>> starts;
    uint64_t second_absolute = 0;
    std::vector<stm_test::PlacedEvent> events;
};

// The time of the trace byte at offset k: that of the last packet that
// began at or before it.
inline uint64_t timeAt(const TimedProbeCapture& c, size_t k)
{
    uint64_t t = 0;
    for (const auto& s : c.starts) {
        if (s.first > k) break;
        t = s.second;
    }
    return t;
}

// Cap is ParallelCapture or HsstCapture; step is the trace bytes of one
// packet or chunk. The second absolute timestamp is off by abs_error from
// what the deltas give (0: it agrees). With events, a register-info event
// every few packets.
template <class Cap>
TimedProbeCapture timedProbeCapture(const stm_test::TraceBytes& trace, size_t step, uint64_t t0,
                                    int64_t abs_error, bool events)
{
    Cap cap(trace);
    TimedProbeCapture out;
    std::vector<uint64_t> deltas;  // of the counted packets since the last timestamp packet
    auto stamp = [&] {
        if (deltas.empty()) return;
        if constexpr (std::is_same_v<Cap, stm_test::ParallelCapture>) {
            cap.timestampSmall(std::vector<uint8_t>(deltas.begin(), deltas.end()));
        } else {
            cap.timestampSmall(std::vector<uint16_t>(deltas.begin(), deltas.end()));
        }
        deltas.clear();
    };
    cap.event(stm_test::ProbeEvent::absoluteTimestamp(t0));
    deltas.push_back(9);  // the absolute timestamp's own packet: not counted
    uint64_t now = t0;
    const size_t second_at = trace.bytes.size() / 2;
    bool second_done = false;
    for (uint32_t i = 0; cap.traceOffset() < trace.bytes.size(); i++) {
        const uint64_t d = 1 + (i * 7u) % 13u;
        now += d;
        if (!second_done && cap.traceOffset() >= second_at) {
            out.second_absolute = static_cast<uint64_t>(static_cast<int64_t>(now) + abs_error);
            cap.event(stm_test::ProbeEvent::absoluteTimestamp(out.second_absolute));
            second_done = true;
        } else if (events && i % 4 == 2) {
            cap.event(stm_test::ProbeEvent::registerInfo(1, i));
        } else {
            out.starts.emplace_back(cap.traceOffset(), now);
            cap.trace(std::min(step, trace.bytes.size() - cap.traceOffset()));
        }
        deltas.push_back(d);
        if (deltas.size() == 3) stamp();
    }
    stamp();
    out.bytes = cap.bytes();
    out.events = cap.events();
    return out;
}

}  // namespace stm_decode_test
