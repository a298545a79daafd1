// The trace data buffer of the separate-streams mode: the probe delivers the
// streams already separated by CoreSight ID, as a block of injected event
// entries, one block of data bytes per configured stream and a block of
// timestamp packets for the first stream. process_trace_data_buffer reads one
// such buffer straight into the streams of the STM support's extractor.
//
// Layout (integers little-endian unless stated), for N configured IDs:
//   u32 S0, S0 bytes of 12-byte event entries (u32 position, 8-byte event)
//   N times: u32 Sk, Sk data bytes of the k-th configured ID's stream
//   u32 ST, ST bytes of timestamp packets of the first configured stream:
//     d (not 0xFF), LEB128 v       pos += d; v added to byte pos's timestamp
//     0xFF 0x00 d, 8 event bytes   pos += d; absolute timestamp entry at pos
//       [+ u64 big-endian expected previous timestamp with extra checks]
//
// The whole buffer is checked before anything is stored: a refused buffer
// leaves the streams as they were.
#pragma once

#include <cstdint>
#include <string>

#include "dbserv/trace/trace_plugins/core/trace_status.h"

class TracePluginSTMSupport;

// What became of an accepted buffer, and why one was refused.
struct TraceDataBufferResult {
    bool full = false;    // a stream could not take its bytes: nothing was stored
    uint8_t full_id = 0;  // the ID of the first stream that was full
    // Of a full stream: the bytes its block brought, and the bytes it still
    // held.
    uint32_t full_block = 0;
    uint32_t full_held = 0;
    // Of a refused buffer whose sizes reach past its end: which size does.
    std::string detail;
};

// Reads the buffer into the extractor's streams of the count IDs (the STM
// support's ID list). An error (its text says why) when the buffer is
// refused.
[[nodiscard]] TraceStatus process_trace_data_buffer(TracePluginSTMSupport* support, const uint8_t* data,
                                                    uint32_t length, uint32_t count, const uint8_t* ids,
                                                    bool extra_timestamp_checks,
                                                    TraceDataBufferResult* result);
