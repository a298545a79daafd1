// The probe-stream reformat engine: a probe capture (8-byte probe packets,
// 32-byte HSST chunks, an older packed packet format, or the plain frames of
// an on-chip buffer) turned into the byte stream of one CoreSight trace
// source ID, with an 8-byte time tag per output byte. On the way it decodes
// the ITM stimulus packets of the ITM source ID, collects the bytes of an
// alternate trace ID and hands both on as synthesised injected-event packets.
//
// The engine is procedural: its state lives in the reformatter
// (ReformatEngineState) and every entry point takes that state. While an
// entry point runs, the state names the output buffer, the strategy or
// dispatch table the packets go to, and the reformatter that receives
// messages and events.
//
// Problems in the capture are reported as text lines through the state's
// problem hook; without one they go to the message hook (standard error),
// never to standard output, which carries the JSON channel in direct mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ArchReformatter;
class TracePluginReformatterOps;
struct ReformatEngineState;

// ---- output flags ----------------------------------------------------------------
constexpr uint32_t kReformatWriteTimeTags = 1;
constexpr uint32_t kReformatTagsMachineOrder = 8;
constexpr uint32_t kReformatStreamRecords = 16;
constexpr uint32_t kReformatFlush = 32;
constexpr uint32_t kReformatKeepCursors = 64;

// Frame position while frame synchronisation is lost.
constexpr uint8_t kReformatUnsynchronised = 16;
// Largest verification counter of the probe formats, and after a reset.
constexpr uint32_t kReformatProbeCounterMax = 250;
constexpr uint32_t kReformatResetCounterMax = 32748;
// Held probe packets (8 packets) and HSST chunks (15 chunks).
constexpr uint32_t kReformatHeldPacketBytes = 64;
constexpr uint32_t kReformatHeldChunkBytes = 480;
constexpr uint32_t kReformatHsstChunk = 32;
constexpr uint32_t kReformatMaxSmallHsstDeltas = 15;
constexpr uint32_t kReformatMaxLargeHsstDeltas = 4;
// A record of ID 1 stays open while its length is below this.
constexpr uint32_t kReformatRecordLimit = 0xFF00;
// The alternate-ID byte buffer grows up to this size; bytes beyond it are
// dropped (they are handed on after every packet or chunk).
constexpr size_t kReformatMaxAlternateBytes = 4096;

// The output: a byte buffer with a parallel buffer of 8-byte time tags, and
// cursors into both. Writing never goes beyond the capacity.
struct ReformatOutput {
    uint8_t* data = nullptr;
    uint64_t* tags = nullptr;  // may be null: no time tags are written
    uint32_t capacity = 0;
    uint32_t write = 0;      // bytes written
    uint32_t tag_write = 0;  // time tags written
    int64_t space_left = 0;  // capacity - write, kept by the writer
    // The positions the cursors go back to when the space runs out (without
    // output flag 64): the consumer has taken everything before them.
    uint32_t restart_write = 0;
    uint32_t restart_tag_write = 0;
};

// A handler of a packet type in a dispatch table: the engine state, the
// address of the packet pointer (the handler advances it by 8) and the
// output flags.
using ReformatPacketHandler = void (*)(ReformatEngineState& st, const uint8_t** packet, uint32_t flags);

// An entry of a dispatch table; a table ends with an entry of type 0.
struct ReformatDispatchEntry {
    uint8_t type = 0;  // the probe packet type (byte 0 >> 4)
    ReformatPacketHandler handler = nullptr;
};

// The hook mode's receivers. The defaults do nothing: the event and byte
// hooks return the flags they were given, the element hook returns 0.
struct ReformatHooks {
    uint32_t (*event)(void* ctx, const uint8_t* packet, uint32_t flags) = nullptr;
    uint32_t (*bytes)(void* ctx, const uint8_t* bytes, uint32_t count, uint32_t flags) = nullptr;
    uint32_t (*element)(void* ctx, const uint8_t* element, uint32_t size) = nullptr;
    void* ctx = nullptr;
};

// Receives the engine's problem lines (without their line end).
using ReformatProblemHook = void (*)(void* ctx, const char* line);

// The ITM decoder's state.
struct ReformatItmState {
    uint32_t value = 0;
    uint8_t state = 0;  // 0 unsynchronised, 1 header expected, 2 payload
    uint8_t size = 0;
    uint8_t received = 0;
    uint32_t zeros = 0;
    uint8_t port = 0;
    bool value_pending = false;
    uint8_t pending_port = 0;
    uint32_t pending_value = 0;
    bool error_pending = false;
    uint8_t error_code = 0;
    uint8_t error_byte = 0;
};

// The state of the reformat engine, kept by the reformatter.
struct ReformatEngineState {
    // ---- timestamps (options set by the reformatter) ----
    uint64_t current_timestamp = 0;
    int32_t numerator = 480000;
    int32_t denominator = 61;
    bool timestamps_enabled = false;
    bool packet_verify = false;
    uint8_t itm_source_id = 255;
    uint8_t itm_port = 0;
    uint8_t alternate_trace_id = 255;
    bool engine_flag = false;  // cleared by read_options
    bool hsst_frame_start = false;

    // ---- frame unpacking ----
    uint8_t frame_pos = kReformatUnsynchronised;
    uint8_t frame[15] = {};
    uint64_t frame_time[15] = {};
    uint8_t current_id = 0;
    uint8_t pending_id = 0;
    uint8_t pending_index = 255;
    uint8_t trace_id = 0;  // the wanted trace source ID
    std::vector<uint8_t> alternate_bytes;

    // ---- held packets and chunks ----
    uint32_t opt_data_counter = 0;
    uint8_t held[kReformatHeldChunkBytes] = {};
    bool saw_timestamp = false;
    bool trace_seen = false;
    bool first_delta_ignored = false;
    uint8_t hsst_partial[kReformatHsstChunk] = {};
    uint32_t hsst_partial_count = 0;

    // ---- packet verification ----
    int64_t verify_previous = -1;
    int64_t verify_resume = -1;  // what would follow the previous-but-one
    uint32_t verify_max = kReformatResetCounterMax;
    uint32_t verify_errors = 0;

    // ---- stream records ----
    bool records_enabled = false;
    uint8_t record_id = 0;  // 0: no open record
    uint32_t record_length_pos = 0;
    uint32_t record_count = 0;

    ReformatItmState itm;

    // ---- options ----
    bool check_space = true;
    bool event_pass_through = false;
    bool ignore_first_delta = false;
    bool hook_mode = false;
    ReformatHooks hooks;
    bool discontinuity_pending = false;
    bool write_stopped = false;  // the space check stopped writing in this call
    // The 12-bit unpacking's port field: the number of units a packed full
    // packet hands on (3 selects the 16-bit form). Nothing sets it.
    uint8_t port_field = 0;

    // ---- wiring while an entry point runs (not owned) ----
    ReformatOutput* out = nullptr;
    ArchReformatter* strategy = nullptr;
    const ReformatDispatchEntry* table = nullptr;
    TracePluginReformatterOps* reformatter = nullptr;
    ReformatProblemHook problem_hook = nullptr;
    void* problem_ctx = nullptr;

    // The engine-state reset.
    void reset();
};

// ---- entry points ----------------------------------------------------------------

// The probe-packet loop over count 8-byte packets, and its flush.
void fsp_reformat_packets(ReformatEngineState& st, const uint8_t* packets, size_t count, uint32_t flags);
void fsp_reformat_packets_flush(ReformatEngineState& st, uint32_t flags);
// The HSST chunk loop over size bytes (an incomplete chunk is carried to the
// next call), and its flush.
void fsp_reformat_hsst(ReformatEngineState& st, const uint8_t* data, size_t size, uint32_t flags);
void fsp_reformat_hsst_flush(ReformatEngineState& st, uint32_t flags);
// The held HSST chunks dispatched with count deltas.
void VorhalHSSTReformatTimestampDispatch(ReformatEngineState& st, const uint64_t* deltas, uint32_t count,
                                         uint32_t flags);
// The older packet format's loop over count 8-byte packets.
void fsp_reformat_legacy(ReformatEngineState& st, const uint8_t* packets, size_t count, uint32_t flags);
// The frame unpacker over trace bytes (frame synchronisation must have been
// found: nothing is unpacked while it is lost).
void fsp_unpack_frames(ReformatEngineState& st, const uint8_t* bytes, size_t size, uint32_t flags);
// Starts frame synchronisation at the next byte (a frame begins there).
void fsp_synchronise(ReformatEngineState& st);

// ---- pieces the strategies use -------------------------------------------------------

// The ITM decoder, one byte at a time.
void fsp_itm_byte(ReformatEngineState& st, uint8_t b);
// The pending ITM error and value, and the collected alternate-ID bytes, as
// synthesised event packets to the strategy (or the table's event handler).
void fsp_emit_itm_events(ReformatEngineState& st, uint32_t flags);
void fsp_emit_alternate_events(ReformatEngineState& st, uint32_t flags);
// Packet verification against the counter's predecessor (true: accepted).
bool fsp_verify_counter(ReformatEngineState& st, uint32_t counter);
// Writes bytes of a stream ID with the current time tag: as plain bytes
// (ID 1) or, with stream records, in records.
void fsp_write_record(ReformatEngineState& st, uint8_t id, const uint8_t* bytes, size_t size, uint32_t flags);
// Closes the open stream record (its length filled in).
void fsp_close_record(ReformatEngineState& st);
// The engine's own packet handlers (full, partial, event) and the raw
// packet-bytes writer of the strategy tables that do not unpack frames.
void fsp_full_packet(ReformatEngineState& st, const uint8_t** packet, uint32_t flags);
void fsp_partial_packet(ReformatEngineState& st, const uint8_t** packet, uint32_t flags);
void fsp_event_packet(ReformatEngineState& st, const uint8_t** packet, uint32_t flags);
// The event handling itself; false when the packet is left unhandled.
bool fsp_handle_event(ReformatEngineState& st, const uint8_t* packet, uint32_t flags);
void fsp_raw_packet_bytes(ReformatEngineState& st, const uint8_t* bytes, uint32_t count, uint32_t flags);
// The engine's table (types 0xA/0xE full, 0xC/0xD partial, 0x9 event).
extern const ReformatDispatchEntry fsp_engine_table[];
// The time tag of a probe timestamp: t x numerator / denominator.
uint64_t fsp_time_tag(const ReformatEngineState& st, uint64_t t);
// Reports one problem line (printf-style format, the project's rules).
void fsp_problem(ReformatEngineState& st, const char* format, ...);
