// The reformatter of the STM decoding fuzz targets: the plug-in core's own
// (TracePluginReformatter), so that every probe event, message, marker and
// text line the decoding layers report is handled as in the program: event
// and text packets and messages into a packet ring, notices to a client.
// It is built once per process with a small ring and readied for each
// input (its state reset, the ring emptied), since building the plug-in
// core costs more than most inputs.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_reformat.h"

namespace stm_fuzz {

class QuietClient : public TracePluginInterface {
public:
    void DecodeResponse(struct DecodeResponse*) override {}
    void PrintToCommandPane(bool, const char*) override {}
    void PrintToCommandPaneOnce(uint32_t, const char*) override {}
    void NotifyUserOfTraceProblem(const char*, const char*) override {}
    void ReportMissingOpcode(uint64_t) override {}
    void AddTaskInfo(const TraceTaskInfo*) override {}
    bool isDisconnected() override { return false; }
};

class Reformatter : public TracePluginReformatter {
public:
    Reformatter(TracePluginInterface* owner, const TracePluginInitData* init)
        : TracePlugin(owner, init), TracePluginReformatter(owner, init)
    {
    }
    const char* getArchName() override { return "Fuzz"; }
    const char* getInfoString() override { return "fuzz"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, DecodeResponse*) override {}
};

inline void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Option bits of one input for the reformatter.
enum : uint8_t {
    kShingle = 1,            // markers at absolute timestamps (a ring with a marker area)
    kRawPacketLines = 2,     // raw-packet lines become text packets
    kSeparateMarkers = 4,    // TraceSeparateMarkerStream
    kHsstTag = 8,            // an HSST tag byte ...
    kHsstTagS = 16,          // ... 'S' (else 'M')
    kHsstFrameStartBit = 32  // HSST header bit 4 says that no frame begins
};

// The process's reformatter, readied for one input with the option bits.
inline Reformatter& reformatter(uint8_t options)
{
    static QuietClient client;
    static TracePluginInitData init;
    static Reformatter* r = [] {
        auto* made = new Reformatter(&client, &init);
        // 512 packet slots: messages need 128 free ones, so a long input
        // also meets the dropped-message rule.
        made->setOutputBufferSize(512 * 32);
        return made;
    }();
    const bool shingle = (options & kShingle) != 0;
    if (shingle != r->shingle || !r->outputRings().current()) {
        r->setRequestFlags(shingle, false);        // a changed flag releases the ring
        check(r->createPacketRing(false).isOk());  // process memory
    }
    TracePluginDecodeOptions decode;
    decode.display_raw_packets = (options & kRawPacketLines) != 0;
    r->setDecodeOptions(decode);
    r->reset();
    r->resetOutput();
    r->set_separate_marker_stream((options & kSeparateMarkers) != 0);
    r->set_hsst_tag((options & kHsstTag) ? ((options & kHsstTagS) ? 'S' : 'M') : 0);
    r->set_hsst_frame_start_bit((options & kHsstFrameStartBit) != 0);
    r->set_separate_streams(false);
    r->set_abs_timestamps_supported(false);
    r->set_extra_timestamp_checks(false);
    r->clear_probe_codes();
    return *r;
}

}  // namespace stm_fuzz
