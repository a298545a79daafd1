/*
 * Copies a Configure's decode settings into TraceDecodeOptions and applies configuration's gap
 * rule; the rule must run after apply, since apply overwrites reconstruct_gaps_.
 */
#include "dbserv/trace/trace_plugins/core/trace_decode_options.h"

void TraceDecodeOptions::apply(const TracePluginDecodeOptions& options)
{
    reconstruct_gaps_ = options.reconstruct_gaps;
    reconstruction_aggressiveness_ = options.reconstruction_aggressiveness;
    read_target_opcodes_ = options.read_target_opcodes;
    abort_on_opcode_failure_ = options.abort_on_opcode_failure;
    in_random_decompression_ = options.in_random_decompression;
    display_raw_packets_ = options.display_raw_packets;
    // Without max_gap_set the earlier largest gap stays (40 on a fresh object).
    if (options.max_gap_set) max_gap_ = options.max_gap;
}

void TraceDecodeOptions::applyConfigureRule(bool validation_mode, bool trace_has_gaps)
{
    // E.g. reconstruction asked for on a trace without gaps ends false; validation mode makes it
    // true either way.
    if (validation_mode)
        reconstruct_gaps_ = true;
    else
        reconstruct_gaps_ = reconstruct_gaps_ && trace_has_gaps;
}
