// The records of one decode: DecodeRequest, the parameters of a Decode
// message; DecodeInfo, what the decode driver and the architecture decoder
// work on (filled from a request by TracePlugin::fetchRawData); and
// DecodeResponse, the result handed to the client. Also their JSON forms
// for the direct front end.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_status.h"
#include "dbserv/trace/ts_types.h"
#include "tcserv/tcs_entity.h"

struct JsValue;

// Start and stop state of the target around a chunk.
struct TraceTargetState {
    bool start_halted = false;
    uint64_t start_address = 0;
    bool start_user = false;
    TCS_ID start_tid;  // invalid when not known
    bool stop_halted = false;
    uint64_t stop_address = 0;
};

// The parameters of one Decode request. Offsets and counts are in raw units
// of the decoder's getRawPacketSize bytes.
struct DecodeRequest {
    uint32_t shm_key = 0;         // the client's raw-trace segment
    uint32_t packet_offset = 0;   // first unit of the chunk
    uint32_t num_packets = 0;     // units in the chunk
    uint32_t max_packets = 0;     // units in the whole segment (timestamps follow)
    uint32_t trigger_packet = 0;  // trigger unit
    TraceTargetState target_state;
    bool first_chunk = false;
    bool real_first_chunk = false;
    bool last_chunk = false;
    bool shingle = false;
    bool sparse = false;
    char* start_cookie = nullptr;  // JSON texts, owned by the request (may be null)
    char* end_cookie = nullptr;
    char* secondary_sync_cookie = nullptr;
    uint64_t last_timestamp = 0;
    bool last_timestamp_set = false;
    uint64_t bytes_to_end = 0;
};

// Frees the request's cookie texts.
void DecodeRequest_FreeCookies(DecodeRequest* request);

// What one decode works on.
struct DecodeInfo {
    uint32_t raw_bytes = 0;
    const uint8_t* raw_data = nullptr;    // into the segment or the replay block
    uint32_t timestamp_bytes = 0;         // 8 per raw unit, or 0
    const uint8_t* timestamps = nullptr;  // u64 entries in host order, one per unit; null when absent
    uint32_t trigger_packet = 0;
    TraceTargetState target_state;
    bool first_chunk = false;
    bool real_first_chunk = false;
    bool last_chunk = false;
    uint64_t last_timestamp = 0;
    bool last_timestamp_set = false;
    uint64_t bytes_to_end = 0;
    JsValue* start_cookie = nullptr;  // parsed cookies, owned (null when the text was empty)
    JsValue* end_cookie = nullptr;
    JsValue* secondary_sync_cookie = nullptr;
    // Why the request cannot be served (ok when it can): the raw data
    // cannot be read or lies outside the segment or replay block present,
    // or a cookie is not JSON. The first failure found is kept; the decode
    // then answers stop reason 3 with its text and the decoder reads
    // nothing.
    TraceStatus request_status = TraceStatus::ok();

    // The timestamp of unit i of the chunk (0 without timestamps or past
    // the chunk).
    uint64_t timestampAt(uint32_t i) const
    {
        if (!timestamps || i >= timestamp_bytes / 8) return 0;
        uint64_t v = 0;
        memcpy(&v, timestamps + static_cast<uint64_t>(i) * 8, 8);
        return v;
    }
};

// Frees the parsed cookies and the request error of the record.
void DecodeInfo_Free(DecodeInfo* info);

// Stop reasons of a response.
enum : uint32_t {
    DECODE_STOP_CONTINUE = 0,      // go on with the next chunk
    DECODE_STOP_END = 1,           // decoding of this trace ended
    DECODE_STOP_OPCODE_MISS = 2,   // an opcode could not be read (opcode_miss_addr)
    DECODE_STOP_WITH_MESSAGE = 3,  // stopped; error_description tells why
};

// The response of one decode (19 members handed to the client, in this
// order; the two trees are the decoder's and are turned into the texts).
struct DecodeResponse {
    uint32_t shm_key = 0;
    uint32_t num_packets = 0;
    uint32_t start_offset = 0;
    JsValue* start_cookie = nullptr;
    char* start_cookie_str = nullptr;
    uint32_t end_offset = 0;
    JsValue* end_cookie = nullptr;
    char* end_cookie_str = nullptr;
    bool end_cookie_not_valid = false;
    uint32_t stop_reason = DECODE_STOP_CONTINUE;
    uint64_t opcode_miss_addr = 0;
    uint64_t opcode_miss_aid = 0;
    char* error_description = nullptr;
    bool have_secondary_sync = false;
    bool need_secondary_sync = false;
    uint32_t num_markers = 0;
    uint32_t packet_offset = 0;
    uint32_t bytestream_bytes = 0;
    uint32_t trigger_packet_idx = 0;
    uint32_t num_pids = 0;
    int32_t fixup_prevpid_offset = -1;
};

// Frees the trees and texts of a response and zeroes it.
void DecodeResponse_Free(DecodeResponse* response);
// The response answers a failure: stop reason 3 (DECODE_STOP_WITH_MESSAGE)
// with the failure's text as the description (any earlier one freed). The
// one place where a decode-path failure becomes the response's form.
void DecodeResponse_Fail(DecodeResponse* response, const TraceStatus& status);

// ---- JSON forms ---------------------------------------------------------------
// Member names are those of the records; the target state's members travel
// as single dotted names ("target_state.start_halted", ...,
// "target_state.start_tid.num", "target_state.start_tid.type"), and its stop
// address is not carried.

// A member of a request's object that is not read. Either it is given
// with a kind it cannot be read as (an integer given as a string, a cookie
// given as an object, an integer outside a 32-bit member's range): its
// field keeps its value. Or the request is read from no member of its name
// (given is null): the name is the object's own key, valid as long as the
// object; nearest is the member read whose name lies within an edit or two
// of it, if any, and default_text, when the object does not give that
// member, its default. The other texts are static.
struct DecodeRequestMisread {
    const char* member = nullptr;        // its name, e.g. "first_chunk"
    const char* given = nullptr;         // what it was: "a string", "an object", ...; null: not read
    const char* needs = nullptr;         // what it is read as: "an integer", ...
    const char* default_text = nullptr;  // the field's value in a fresh request: "0", "false", "null"
    const char* nearest = nullptr;       // a member not read: the nearest name read, or null
};

// Fills a fresh request from the object (members absent keep their values;
// the cookie texts are new copies). A bool member is also read from the
// integers 1 and 0, as requests written by hand often give them. Each
// member present with a kind it cannot be read as keeps its field's value
// and, when misread is given, is added to it (in the order in which
// DecodeRequest_ToJSON writes the members); then each member of a name the
// request is not read from (in the object's order). A 64-bit member reads
// every integer the JSON reader gives: a negative one as the unsigned
// value with the same bits. False when obj is no object.
[[nodiscard]] bool DecodeRequest_FromJSON(const JsValue* obj, DecodeRequest* request,
                                          std::vector<DecodeRequestMisread>* misread = nullptr);
JsValue* DecodeRequest_ToJSON(const DecodeRequest* request);

// The 19 members from "shm_key" to "fixup_prevpid_offset".
JsValue* DecodeResponse_ToJSON(const DecodeResponse* response);
[[nodiscard]] bool DecodeResponse_FromJSON(const JsValue* obj, DecodeResponse* response);

// An overlap marker from {"timestamp", "start_pnum"}; its other fields are
// zeroed.
[[nodiscard]] bool OverlapMarker_FromJSON(const JsValue* obj, TS_Marker* marker);
JsValue* OverlapMarker_ToJSON(const TS_Marker* marker);
