// The product switch table: 5752 numbered on/off slots shared by every tool
// of the suite, their defaults and names, the lookup by number or name, the
// fixed implication rules, the switch files read at start-up and the
// synchronisation of the table through the WhiteBoard group "XSwitch".
//
// Trace code reads a slot as a plain byte: xswitch_table[slot].
#pragma once

#include <cstdint>
#include <cstdio>

class AttrNode;

inline constexpr int32_t XSWITCH_COUNT = 5752;

// Slot values, 0 or 1.
extern uint8_t xswitch_table[XSWITCH_COUNT];

// Whether the switch in the slot is on (a slot outside the table is off).
inline bool xswitch_on(int32_t slot)
{
    return slot >= 0 && slot < XSWITCH_COUNT && xswitch_table[slot] != 0;
}

// Slots this program reads outside the implications.
enum XSwitchSlot : int32_t {
    XSW_dashRunFixes = 187,
    XSW_UseVexlorForSignals = 219,
    XSW_WDSeveralELFTrace = 412,
    XSW_WDTaskTrace = 459,
    XSW_TraceTSSmoothing = 488,
    XSW_IntVal = 787,
    XSW_DecodeITMasData = 837,
    XSW_AbortReconOnFailedIndirectBranch = 1366,
    XSW_WDSuppressToELFTransitionOnError = 2409,
    XSW_AllowTaskAwareTraceUsingDataTrace = 2423,
    XSW_TraceSeparateMarkerStream = 2431,
    XSW_GenericQOrvTraceTaskAwareness = 2438,
    XSW_TraceDecodeTranscriptFull = 2440,
    XSW_IntelTaskTrace = 2443,
    XSW_QorvTraceDelayTid = 3185,
    XSW_CoresightSyncError = 3189,
    XSW_EtbTriggerPos = 4585,
    XSW_TraceDecoderBailOnSyncFailure = 5168,
    XSW_TraceTSWFIAdjust = 5171,
    XSW_TraceChunkEndTimestamp = 5172,
    XSW_TraceStringBeforeError = 5173,
    XSW_CoresightTimestampIntegerMath = 5174,
    XSW_TraceCycleSmoothing = 5176,
    XSW_WDSTMTimestampAdjust = 5178,
    XSW_TracePluginZeroOutput = 5181,
    XSW_VARNELogTraceConfigItems = 5182,
    XSW_ParallelShingleDecoding = 5183,
    XSW_AlwaysEnableFSPTimestamps = 5187,
    XSW_TraceBytestreamInPlugin = 5641,
    XSW_TraceBytestreamStats = 5642,
    XSW_TraceBytestreamInPluginCheck = 5649,
};

// ---- the table ----
void xswitch_set_defaults(void);
// Slot of a switch given by number (digits, optionally followed by white
// space; 0..5751) or by name (ASCII case ignored); -1 when there is none.
int32_t xswitch_lookup(const char* text);
// Name of slots 1..5751; NULL for slot 0, unnamed slots and out of range.
const char* xswitch_name(int32_t slot);
void xswitch_apply_implications(void);

// ---- switch files ----
void xswitch_load(void);
void xswitch_load_groups_db(void);
[[nodiscard]] bool xswitch_read_udb_file(const char* path, const char* user);
void xswitch_apply_udb_switch(AttrNode* sw, AttrNode* groups, const char* user, const char* path);
void xswitch_read_xsw_file(const char* path);
// New text holding the next line, or NULL at the end.
char* xswitch_read_line(FILE* stream);

// ---- WhiteBoard synchronisation ----
struct XSwitchGroup;
[[nodiscard]] bool xswitch_join_whiteboard(void* retry_handler, bool register_flag, bool quiet);
XSwitchGroup* xswitch_join_group(void* retry_handler, bool register_flag, bool quiet);
void xswitch_on_remote_change(void* group_context, const char* name, uint8_t value);
void xswitch_publish(XSwitchGroup* group, const char* name, uint8_t value);
void xswitch_publish_slot(XSwitchGroup* group, int32_t slot, uint8_t value);
[[nodiscard]] bool xswitch_set_by_name(const char* name, uint8_t value);
[[nodiscard]] bool xswitch_set(int32_t slot, uint8_t value);
void xswitch_leave_whiteboard(void);
// Number of local changes waiting for the join.
int32_t xswitch_pending_count(void);
// For tests: leaves the group and empties the queue.
void xswitch_reset_for_testing(void);
