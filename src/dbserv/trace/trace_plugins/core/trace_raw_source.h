// Where the raw trace of a Decode request comes from.
//
// The decode driver never finds raw trace itself: the front end that builds
// a plug-in gives it a source (TracePlugin::setRawSource). For each request
// the driver calls fetch, reads the bytes during the decode and calls
// release when the decode is done; at most one fetch is outstanding.
// Sources of this program: the trace server's shared-memory segment, a
// recorded transcript being replayed, and a recorder that wraps another
// source (frontends/trace_raw_sources.h).
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/trace_status.h"

struct DecodeRequest;

// Bytes a source hands out: valid from fetch to release.
struct TraceRawBytes {
    const uint8_t* data = nullptr;
    uint64_t size = 0;  // bytes really present from data on
};

class TraceRawSource {
public:
    virtual ~TraceRawSource() = default;

    // The raw area of the request from its start: at least `area` bytes when
    // the source has them (the raw units of max_packets units, then their
    // timestamps), fewer when it has fewer (the driver checks the request's
    // range against out->size). An error fails this request only.
    virtual TraceStatus fetch(const DecodeRequest& request, uint64_t area, TraceRawBytes* out) = 0;
    // The bytes of the last fetch are no longer read.
    virtual void release() = 0;
    // Whether the keys in the client's ShmDone name this process's output
    // buffers (a replay meets the keys of the recorded run instead).
    virtual bool keysAreLive() const { return true; }
};
