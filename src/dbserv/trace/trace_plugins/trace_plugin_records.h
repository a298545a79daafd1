// Records that carry one decode request from a front end to the decoder:
// the target state of a decode, the request as a Decode message (or a
// direct-mode "Decode" line) states it, and what the decoder consumes once
// the raw trace has been located. Plain records without code of their own,
// shared by the plug-in core and both front ends.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"

struct JsValue;

// Start and stop state of the target for one decode. A new record is all
// zero with start_tid the invalid entity id.
struct TraceTargetState {
    bool start_halted = false;
    uint64_t start_address = 0;
    bool start_user = false;
    TCS_ID start_tid;
    bool stop_halted = false;
    uint64_t stop_address = 0;
};

// One decode request. The cookie texts are owned by whoever filled the
// record (JSON text or null).
struct DecodeParams {
    uint32_t shm_key = 0;         // shared-memory segment holding the raw trace
    uint32_t packet_offset = 0;   // first raw unit of this chunk
    uint32_t num_packets = 0;     // raw units in this chunk
    uint32_t max_packets = 0;     // capacity of the raw area in units
    uint32_t trigger_packet = 0;  // index of the trigger unit
    TraceTargetState target_state;
    bool first_chunk = false;
    bool real_first_chunk = false;
    bool last_chunk = false;
    bool shingle = false;
    bool sparse = false;
    char* start_cookie = nullptr;
    char* end_cookie = nullptr;
    char* secondary_sync_cookie = nullptr;
    uint64_t last_timestamp = 0;
    bool last_timestamp_set = false;
    uint64_t bytes_to_end = 0;
};

// What the decoder consumes: pointers into the raw trace of the request and
// the parsed cookies. Whoever holds it frees the three cookie values with
// JsValue_Free.
struct DecodeInfo {
    uint64_t raw_length = 0;            // bytes of raw trace
    const uint8_t* raw_data = nullptr;  // first byte of this chunk
    uint64_t timestamp_length = 0;      // bytes of per-unit timestamps, 0 for none
    const uint64_t* timestamps = nullptr;
    uint32_t trigger_packet = 0;
    TraceTargetState target_state;
    bool first_chunk = false;
    bool real_first_chunk = false;
    bool last_chunk = false;
    uint64_t last_timestamp = 0;
    bool last_timestamp_set = false;
    uint64_t bytes_to_end = 0;
    JsValue* start_cookie = nullptr;
    JsValue* end_cookie = nullptr;
    JsValue* secondary_sync_cookie = nullptr;
};
