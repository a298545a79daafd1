/*
 * Builds and tears down the process's decoder. Setup makes the object through the replaceable
 * maker pointer, wires its client, raw source, process state, bytestream backend, helpers and
 * executable name, and only then registers it as current. Dropping clears that registration before
 * destroying the object, so the current decoder never names a freed one.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_decoder_setup.h"

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_task_interface.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "shared/gen_alloc.h"

TracePlugin* (*tracePluginDecoderMaker)(TracePluginInterface*,
                                        const TracePluginInitData*) = create_stm_plugin;

std::unique_ptr<TracePlugin> tracePluginSetUpDecoder(TracePluginInterface* client,
                                                     const TracePluginInitData& init_data,
                                                     TraceRawSource* raw_source, char* exec_name)
{
    std::unique_ptr<TracePlugin> decoder(tracePluginDecoderMaker(client, &init_data));
    // On failure the name is freed here; on success it passes to the decoder through setExecName.
    if (!decoder) {
        gen_free_hook(exec_name);
        return nullptr;
    }
    decoder->setClient(client);
    decoder->setRawSource(raw_source);
    decoder->setProcessState(tracePluginProcessState());
    decoder->setBytestreamBackend(trace_bytestream_plugin_backend());
    decoder->setHelperFamily(trace_os_helper_family());
    decoder->setExecName(exec_name);
    tracePluginSetCurrent(decoder.get());
    return decoder;
}

void tracePluginDropDecoder(std::unique_ptr<TracePlugin>& decoder)
{
    if (!decoder) return;
    tracePluginClearCurrent(decoder.get());
    decoder.reset();
}
