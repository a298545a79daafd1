/*
 * Implements the plug-in backend. Encoders and stream buffers are created on the heap and handed
 * to the caller. selfCheck decodes a filled buffer with the backend's own decoder, compares the
 * result with the packets it was made from, and keeps the error count.
 */
#include "dbserv/trace/trace_plugins/core/trace_bytestream_backend.h"

#include "dbserv/trace/trace_plugins/core/trace_bytestream_encoder.h"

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

void TBS_PluginBackend::selfCheck(const TBS_CheckParams& params, TBS_StreamBufInterface* buffer,
                                  const TS_Packet* packets, uint32_t count)
{
    auto* buf = dynamic_cast<TBS_Stream_Buf*>(buffer);
    // Without an opcode cache, or with a buffer of another type, the check does nothing and
    // last_errors_ keeps its earlier value.
    if (!params.opcodes || !buf) return;
    // The graphs describe one plug-in's program: another plug-in starts
    // them afresh.
    if (graphs_owner_ != params.opcodes) {
        graphs_.clear();
        graphs_owner_ = params.opcodes;
    }
    TBS_Decoder::Setup s;
    s.context.has_address_spaces = params.has_address_spaces;
    s.context.has_tids = params.has_tids;
    s.cpu_major = params.cpu_major;
    s.default_aid = params.default_aid;
    s.opcodes = params.opcodes;
    // No trace CPU is bound, so the decoder knows only each instruction's size.
    s.cpu = nullptr;
    s.graphs = &graphs_;
    decoder_.setup(s);
    // Decodes from the start of the buffer's data to its cursor, skipping no packets and comparing
    // at most count of them.
    last_errors_ = TBS_CheckBytestream(&decoder_, packets, packets + count, buf->data_start, buf->cursor, 0,
                                       count, params.has_unexecuted, params.default_aid);
}
