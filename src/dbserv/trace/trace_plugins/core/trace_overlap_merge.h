// TraceOverlapMerge: the markers of a shingle overlap merge and what the
// decode knows of the markers it wrote in earlier chunks.
//
// A front end announces that the next decode overlaps one already shown,
// with the markers that decode wrote (timestamp and packet number). The
// decode meets its own markers in order; once a marker agrees with the
// expected one in timestamp and in the packets since the marker before it,
// the overlap is merged and the decode stops there. The packets since the
// marker before may lie in earlier chunks: the last marker of the chunks
// before, the packets after it, and the packets of chunks without a marker
// are carried from chunk to chunk.
#pragma once

#include <cstdint>

#include "dbserv/trace/ts_types.h"

class TraceOverlapMerge {
public:
    TraceOverlapMerge() = default;
    ~TraceOverlapMerge();
    TraceOverlapMerge(const TraceOverlapMerge&) = delete;
    TraceOverlapMerge& operator=(const TraceOverlapMerge&) = delete;

    // ---- The merge -------------------------------------------------------------

    // The next decode is an overlap merge against the markers (an array from
    // the allocation hook, taken over; the previous one is freed; null with
    // count 0: none).
    void start(TS_Marker* markers, uint32_t count);
    // The merge is over: the markers are freed.
    void end();
    bool active() const { return active_; }
    uint32_t markerCount() const { return count_; }
    // The number of expected markers met or passed.
    uint32_t cursor() const { return cursor_; }
    // A marker passed while the decode is stopping: the cursor moves on
    // (never past the last marker).
    void passMarker()
    {
        if (cursor_ < count_) ++cursor_;
    }

    // What meeting a marker of the decode gives.
    struct Meeting {
        bool expected = false;        // its timestamp is the next expected marker's (the cursor moved on)
        bool matched = false;         // the packets since the marker before agree
        bool last = false;            // it is the last expected marker
        uint64_t expected_start = 0;  // the expected marker's packet number
    };
    // Meets marker m of the decode (its packet number in the current
    // output buffer). in_buffer: the last marker already in the output
    // buffer (null: none). A count agrees when it is above 100 or at the
    // last marker.
    Meeting meet(const TS_Marker& m, const TS_Marker* in_buffer);

    // ---- Markers of the earlier chunks ----------------------------------------------

    // A first chunk: nothing is known of earlier markers.
    void firstChunk();
    // A chunk of a shingle decode ended: last is the last marker in its
    // output (null: none), kept the packets the chunk kept.
    void chunkEnded(const TS_Marker* last, uint64_t kept);
    bool markersSeen() const { return markers_seen_; }
    uint32_t packetsAfterLastMarker() const { return packets_after_last_marker_; }
    uint32_t packetsWithoutMarker() const { return packets_without_marker_; }

private:
    TS_Marker* markers_ = nullptr;  // owned
    uint32_t count_ = 0;
    uint32_t cursor_ = 0;
    bool active_ = false;

    bool markers_seen_ = false;
    TS_Marker last_marker_;
    uint32_t packets_after_last_marker_ = 0;
    uint32_t packets_without_marker_ = 0;
};
