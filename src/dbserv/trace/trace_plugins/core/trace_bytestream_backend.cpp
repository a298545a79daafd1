#include "dbserv/trace/trace_plugins/core/trace_bytestream_backend.h"

#include "dbserv/trace/trace_plugins/core/trace_bytestream_encoder.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"

TBS_EncoderInterface* TBS_PluginBackend::createEncoder(const TBS_EncoderParams& params)
{
    auto* encoder =
        new TBS_Encoder(params.has_address_spaces, params.default_aid, nullptr, params.per_packet);
    encoder->shareBackwardsWarning(params.time_backwards_warned);
    return encoder;
}

TBS_StreamBufInterface* TBS_PluginBackend::createStreamBuffer(uint32_t size)
{
    return new TBS_Stream_Buf(size, true);
}

void TBS_PluginBackend::selfCheck(TracePlugin* plugin, TBS_StreamBufInterface* buffer,
                                  const TS_Packet* packets, uint32_t count)
{
    auto* buf = dynamic_cast<TBS_Stream_Buf*>(buffer);
    if (!plugin || !buf) return;
    // The graphs describe one plug-in's program: another plug-in starts
    // them afresh.
    if (graphs_owner_ != plugin) {
        graphs_.clear();
        graphs_owner_ = plugin;
    }
    TBS_Decoder::Setup s;
    s.context.has_address_spaces = plugin->init_data.has_address_spaces;
    s.context.has_tids = plugin->plugin_info.has_tids != 0;
    s.cpu_major = plugin->init_data.cpu_type.cpuMajorType;
    s.default_aid = plugin->default_aid;
    s.opcodes = &plugin->bytestream_opcode_cache;
    s.cpu = nullptr;
    s.graphs = &graphs_;
    decoder_.setup(s);
    last_errors_ = TBS_CheckBytestream(&decoder_, packets, packets + count, buf->data_start, buf->cursor, 0,
                                       count, plugin->plugin_info.has_unexecuted != 0, plugin->default_aid);
}
