// The event-info table: for every event number 0 to 255 the display name and
// nature of the event (hidden, error, protocol error, exception, break in
// trace continuity). Numbers 0 to 74 are built in and shared with the trace
// server; numbers from 128 up are described by the decoder at run time as
// JSON. Each decoder owns one table.
#pragma once

#include <cstdint>

constexpr uint32_t TSPE_TABLE_SIZE = 256;
constexpr uint32_t TSPE_BUILTIN_COUNT = 75;
constexpr uint32_t TSPE_FIRST_DECODER_EVENT = 128;

// Discontinuity values.
constexpr uint32_t TSPE_CONTINUOUS = 0;
constexpr uint32_t TSPE_TRACE_LOST = 1;     // execution went on (event 2)
constexpr uint32_t TSPE_TRACE_STOPPED = 2;  // resumes somewhere unrelated (event 1)

struct TSPEInfo {
    // Built-in texts and the shared "Invalid event" text are static; names
    // read from JSON are owned by the table.
    const char* name = nullptr;
    uint8_t hidden = 0;
    uint8_t error = 0;
    uint8_t protocol_error = 0;
    uint8_t exception = 0;
    uint32_t discontinuity = 0;
};

using TSPEInfoTable = TSPEInfo[TSPE_TABLE_SIZE];

// The built-in entries 0 to 74 and the shared text of undefined entries.
extern const TSPEInfo TSPE_builtin[TSPE_BUILTIN_COUNT];
extern const char TSPE_invalid_event_name[];

// Fills the table: the built-in entries, "Invalid event" (error, exception)
// in 75 to 254, then the decoder's descriptions from JSON text (members
// "128" upwards without gaps; null for none). Names of an earlier run are
// freed. A text that does not parse draws the warning
// "initTSPEInfo JsParse error: %s".
void initTSPEInfo(TSPEInfoTable& table, const char* json);
// Frees every name the table owns (entries 75 to 255).
void freeTSPEInfo(TSPEInfoTable& table);
// A new copy of the entry's name (null for an entry without one; free with
// gen_free_hook); for 256 and above "Invalid event number: %d (0x%x)".
char* getTSPEName(const TSPEInfoTable& table, uint32_t event);
// The entry's discontinuity; 2 for 256 and above.
uint32_t getTSPEDiscontinuity(const TSPEInfoTable& table, uint32_t event);
