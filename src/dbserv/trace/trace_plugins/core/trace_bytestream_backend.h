// The bytestream backend of this program: stream buffers in shared-memory
// segments, the encoder, and the self-check that reads a buffer back with
// the plug-in's bytestream opcode cache. There is no trace CPU plug-in in
// this program, so the encoder writes every instruction as a record of its
// own and the reader rebuilds no branches.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/trace_bytestream_decoder.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_iface.h"

class TBS_PluginBackend : public TBS_Backend {
public:
    TBS_EncoderInterface* createEncoder(const TBS_EncoderParams& params) override;
    TBS_StreamBufInterface* createStreamBuffer(uint32_t size) override;
    void selfCheck(const TBS_CheckParams& params, TBS_StreamBufInterface* buffer, const TS_Packet* packets,
                   uint32_t count) override;

    // Errors the last self-check reported.
    uint32_t lastCheckErrors() const { return last_errors_; }

private:
    TBS_Decoder decoder_;
    TBS_InstInfoMaps graphs_;
    const OpcodeCacheBase* graphs_owner_ = nullptr;
    uint32_t last_errors_ = 0;
};
