// The capture of the bundled sample transcript (samples/stm_demo), built
// from the test tree's capture builder: two trace sources (0x10 with STPv2
// packets, 0x11 with other trace) in formatter frames on a parallel trace
// port, with two injected probe events that reach the user. make_demo_sample
// writes it; the
// golden cases derive the sample's expected output from the same model.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/stp_encoder.h"

namespace demo_sample {

struct DemoCapture {
    std::vector<uint8_t> stmBytes;  // the STPv2 stream of ID 0x10
    stm_test::FrameBuilder frames;
    std::vector<uint8_t> raw;  // the parallel-port capture
    size_t first = 0;          // bytes of the first Decode
};

inline DemoCapture demoCapture()
{
    DemoCapture d;
    stm_test::StpStream stm;
    stm.async().version(3).m8(1).c8(2);
    for (int i = 0; i < 24; ++i)
        stm.d8(static_cast<uint8_t>(0x41 + i)).d16(static_cast<uint16_t>(0x1000 + i));
    stm.flag().user({0x12, 0x34});
    stm.async().version(3).m8(1).c8(3);
    for (int i = 0; i < 24; ++i) stm.d32(0xC0DE0000u + static_cast<uint32_t>(i));
    stm.flag();
    d.stmBytes = stm.bytes();
    std::vector<uint8_t> other;
    for (int i = 0; i < 96; ++i) other.push_back(static_cast<uint8_t>(i * 5));

    const std::vector<uint8_t>& s = d.stmBytes;
    const size_t half = s.size() / 2;
    d.frames.data(0x10, std::vector<uint8_t>(s.begin(), s.begin() + static_cast<long>(half)))
        .data(0x11, std::vector<uint8_t>(other.begin(), other.begin() + 48))
        .data(0x10, std::vector<uint8_t>(s.begin() + static_cast<long>(half), s.end()))
        .data(0x11, std::vector<uint8_t>(other.begin() + 48, other.end()))
        .pad();
    stm_test::ParallelCapture capture(stm_test::withLead({}, d.frames.frames()));
    const size_t total = d.frames.frames().size();
    // Two probe events that reach the user: "No Trace Clock" (probe code 5)
    // in the first Decode becomes a NotifyUserOfTraceProblem line, and an
    // external trigger in the second becomes the response's trigger packet.
    // Neither disturbs the frames, so the output holds the whole stream.
    capture.trace(total / 3)
        .event(stm_test::ProbeEvent::probe(5, 0, 0))
        .trace(total / 3)
        .event(stm_test::ProbeEvent::trigger(true))
        .traceRest();
    d.raw = capture.bytes();
    // Two decodes, cut at a packet boundary near the middle.
    d.first = (d.raw.size() / 16) * 8;
    return d;
}

}  // namespace demo_sample
