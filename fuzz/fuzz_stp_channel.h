// What a transport wrote into its in-process channel, cut into packets by
// the header words of the wire layout (read here by hand, not through the
// transport's own framing) and dropped. A packet with impossible lengths is
// a fault of the sender and ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_harness.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

namespace kvt_fuzz {

KVT_FUZZ_HARNESS inline uint32_t wireLe32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

KVT_FUZZ_HARNESS inline void drainChannel(STPTransport* transport)
{
    int32_t* start = nullptr;
    int32_t* length = nullptr;
    uint8_t** buffer = nullptr;
    getInProcessChannel(transport, &start, &length, nullptr, &buffer);
    if (!start || !length || !buffer || *length <= 0) return;
    const uint8_t* p = *buffer + *start;
    const size_t n = static_cast<size_t>(*length);
    size_t at = 0;
    while (at < n) {
        if (n - at < 8) abort();
        const uint32_t h = wireLe32(p + at);
        const uint32_t b = wireLe32(p + at + 4);
        if (h != STPMessage::kHeaderLength || b > n - at - h) abort();
        at += (static_cast<size_t>(h) + b + 3) & ~size_t{3};
    }
    *length = 0;
    *start = 0;
}

}  // namespace kvt_fuzz
