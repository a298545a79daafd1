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

// Bytes of a request's raw area, from the area's start.
struct TraceRawRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The raw area a request names and the parts of it its decode reads. The
// area is the raw units of max_packets units from the segment's start, then
// their timestamps (8 bytes each) when the decoder reads timestamps. The
// driver computes the ranges of a request that fits its area; for one that
// does not, they are empty (nothing needs reading: it is refused).
struct TraceRawArea {
    uint64_t size = 0;         // the whole area
    TraceRawRange chunk;       // the chunk's raw units
    TraceRawRange timestamps;  // the chunk's timestamps; empty when none are read
};

// Bytes a source hands out: valid from fetch to release.
struct TraceRawBytes {
    // The bytes of the area's chunk and timestamp ranges, as far as the
    // ranges lie within the bytes present (a range that starts past them
    // may be null).
    const uint8_t* chunk = nullptr;
    const uint8_t* timestamps = nullptr;
    // Bytes really present from the area's start: where the segment or
    // block ends when it ends inside the area (a replay block longer than
    // the area counts its whole length).
    uint64_t size = 0;

    // Points the ranges into data, which holds present bytes from the
    // area's start (size = present); a range that starts past them is left
    // null.
    void locate(const uint8_t* data, uint64_t present, const TraceRawArea& area);
};

class TraceRawSource {
public:
    virtual ~TraceRawSource() = default;

    // The bytes of the area's chunk and timestamp ranges, and how many bytes
    // of the area are present (out->size; the driver checks the request's
    // range against it). A source that reads only the ranges leaves the rest
    // of the area unread; one that holds the whole area (a replay block)
    // locates the ranges in it. An error fails this request only.
    virtual TraceStatus fetch(const DecodeRequest& request, const TraceRawArea& area, TraceRawBytes* out) = 0;
    // The bytes of the last fetch are no longer read.
    virtual void release() = 0;
    // Whether the keys in the client's ShmDone name this process's output
    // buffers (a replay meets the keys of the recorded run instead).
    virtual bool keysAreLive() const { return true; }
};
