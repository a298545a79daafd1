// The product switches of the numbered product-wide switch table that the
// plug-in core reads, by slot number. Each slot is read as a byte, 0 meaning
// off. The reader is replaceable so that start-up can connect the switch
// table and tests can set values; the default gives the compiled-in
// defaults of these slots (0 for any other slot).
#pragma once

#include <cstdint>

enum : uint32_t {
    XSW_WDTaskTrace = 459,                 // default off
    XSW_TraceTSSmoothing = 488,            // default on
    XSW_TraceSeparateMarkerStream = 2431,  // default on
    XSW_EtbTriggerPos = 4585,              // default off
    XSW_TraceTSWFIAdjust = 5171,           // default on
    XSW_TraceStringBeforeError = 5173,     // default off
    XSW_TraceCycleSmoothing = 5176,        // default on
    // Set-up and the decode driver.
    XSW_AllowTaskAwareTraceUsingDataTrace = 2423,  // default on
    XSW_GenericQOrvTraceTaskAwareness = 2438,      // default on
    XSW_TracePluginZeroOutput = 5181,              // default off
    XSW_ParallelShingleDecoding = 5183,            // default on
    XSW_TraceBytestreamInPlugin = 5641,            // default on
    XSW_TraceBytestreamStats = 5642,               // default off
    XSW_TraceBytestreamInPluginCheck = 5649,       // default off
    // STM decoding.
    XSW_TraceChunkEndTimestamp = 5172,         // default on
    XSW_CoresightTimestampIntegerMath = 5174,  // default on
    XSW_AlwaysEnableFSPTimestamps = 5187,      // default on
};

using trace_product_switch_fn = uint8_t (*)(uint32_t slot);
extern trace_product_switch_fn trace_product_switch_hook;

// The compiled-in default of a slot.
uint8_t trace_product_switch_default(uint32_t slot);

// Whether the switch in the slot is on.
inline bool trace_product_switch(uint32_t slot)
{
    return trace_product_switch_hook(slot) != 0;
}
