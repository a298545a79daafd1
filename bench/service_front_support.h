// The set-up that the service front end's benchmarks share: a front end
// initialised as the STM decoder and configured for full output of the
// on-chip buffer's source 0x10 into one file, as a trace server would.
#pragma once

#include <cstdint>
#include <string>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_protocol.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"
#include "dbserv/trace/traceconfigitems.h"

namespace service_bench {

// Initializes and configures front; whether both answered with success.
inline bool setUpFullOutput(TracePluginSTP* front, const std::string& outputFile)
{
    TracePluginInitialize init;
    init.init_data.arch = 48;
    init.init_data.core_num = 1;
    front->Initialize(init.init_data, nullptr, &init.version, &init.arch_name, &init.num_symbols_to_lookup,
                      &init.symbols_to_lookup, &init.event_descriptions, &init.result);
    TracePluginConfigure c;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    c.tgt_options_in.addChoice("Trace Sink", 3, choices, "ETB", ints);
    c.tgt_options_in.addBool("STM Separate Plugin", true, false);
    c.tgt_options_in.addBool("STM Output Enabled", true, false);
    c.tgt_options_in.addString("STM Output File", outputFile.c_str(), false);
    c.tgt_options_in.addNum("STM CoreSight Id", 0x10, false);
    front->Configure(false, 0, false, false, false, false, false, 0, c.tgt_options_in, nullptr,
                     &c.tgt_options_out, &c.utdl_string_out, &c.trigger_caps, &c.plugin_info, &c.info_string,
                     &c.raw_packet_size, &c.result, &c.num_osa_commands, &c.osa_commands, &c.num_registers,
                     &c.registers);
    return init.result == 1 && c.result == 1;
}

}  // namespace service_bench
