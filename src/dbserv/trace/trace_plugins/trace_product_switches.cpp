/*
 * Gives the compiled-in value of each product-switch slot: the listed slots read as 1 (on), and
 * any other slot reads as 0 (off).
 */
#include "dbserv/trace/trace_plugins/trace_product_switches.h"

uint8_t trace_product_switch_default(uint32_t slot)
{
    switch (slot) {
        case XSW_TraceTSSmoothing:
        case XSW_TraceSeparateMarkerStream:
        case XSW_TraceTSWFIAdjust:
        case XSW_TraceCycleSmoothing:
        case XSW_AllowTaskAwareTraceUsingDataTrace:
        case XSW_GenericQOrvTraceTaskAwareness:
        case XSW_ParallelShingleDecoding:
        case XSW_TraceBytestreamInPlugin:
        case XSW_TraceChunkEndTimestamp:
        case XSW_CoresightTimestampIntegerMath:
        case XSW_AlwaysEnableFSPTimestamps:
            return 1;
        default:
            return 0;
    }
}

// Starts out at the compiled-in defaults; start-up or a test may point it elsewhere, and every
// trace_product_switch call then reads through the new function.
trace_product_switch_fn trace_product_switch_hook = trace_product_switch_default;
