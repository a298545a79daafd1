// Small operations over the CoreSight trace options that the decoders
// share: a frequency written with a unit, a list of CoreSight IDs, whether a
// core is traced, whether absolute timestamps can be used, where the ETR
// buffer lies, and the check of a changed option.
#pragma once

#include <cstdint>

#include "dbserv/trace/traceconfigitems.h"

// Most IDs a list may hold.
constexpr int32_t kCoreSightIdListMax = 32;

// Reads decimal digits (blanks allowed anywhere before the unit) followed by
// exactly "GHz", "MHz", "kHz" or "Hz" into Hz. False for no digits, a
// missing or unknown unit, 0, or a result beyond 64 bits; *overflow (when
// given) tells the last case apart.
[[nodiscard]] bool parse_frequency_string(const char* text, uint64_t* value, bool* overflow);

// Reads a comma-separated list of numbers (0x hexadecimal, leading 0 octal,
// else decimal; empty pieces skipped), keeping the low 8 bits of each. False
// for a piece that is not one number or more than 32 pieces; the IDs read
// before stay in ids and *count.
[[nodiscard]] bool parse_id_list(const char* text, uint8_t* count, uint8_t ids[kCoreSightIdListMax]);

// True only when the core's own "Enable Trace" item exists and is Off.
bool core_trace_disabled(const TraceConfigItems* items, int32_t core);
// "Enable Trace" and "Probeserv TraceSession" both On for the core.
bool core_in_trace_session(const TraceConfigItems* items, int32_t core);
// Whether every traced core's trace plug-in supports absolute timestamps.
bool absolute_timestamps_supported(const TraceConfigItems* items);
// Base address of the ETR buffer.
uint64_t get_etr_base_address(const TraceConfigItems* items);
// Whether timestamps are on ("Timestamps Source" is "Trace Probe", or
// without that item, "Timestamps").
bool timestamps_enabled(const TraceConfigItems* items);

// Checks a changed option. True when acceptable; false with a new error
// text in *error (free it through the free hook).
[[nodiscard]] bool validate_coresight_options(const char* changed, const TraceConfigItems* items,
                                              char** error);

// Kinds of the "Trace Sink" value (decode_trace_sink).
enum : int32_t {
    TRACE_SINK_TRACE_PORT = 0,  // and 5: captured by the probe from the trace port
    TRACE_SINK_ON_CHIP = 1,
    TRACE_SINK_ETR = 3,  // written to target memory
    TRACE_SINK_TRACE_PORT_2 = 5,
};

inline bool trace_sink_is_trace_port(int32_t kind)
{
    return kind == TRACE_SINK_TRACE_PORT || kind == TRACE_SINK_TRACE_PORT_2;
}

// The decoded value of the Choice item "Trace Sink".
struct TraceSinkInfo {
    int16_t id = -1;  // CoreSight ID of the sink, -1 when the value has none
    uint32_t base_address = 0;
    int32_t kind = TRACE_SINK_TRACE_PORT;  // others than the above: on-chip buffer
    uint64_t reserved_a = 0;
    uint16_t reserved_b = 0;
    uint8_t reserved_c = 0;
    uint32_t reserved_d = 0;
    uint64_t reserved_e = 0;
    char* name = nullptr;  // always null here
};
TraceSinkInfo decode_trace_sink(uint32_t value);
