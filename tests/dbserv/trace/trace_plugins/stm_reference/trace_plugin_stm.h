// The STM decode of one chunk of raw capture: the frame source that matches
// the configured trace sink, the stream extractor over the configured
// CoreSight IDs, every stream byte fed to the STM and IET outputs, injected
// events delivered on the way, and the output files finished at the end of
// the chunk. STMChunkDecoder holds the plug-in's own decoding members (the
// three frame sources, the timestamp state, the separate-streams choice) and
// runs the decode over the plug-in's STM support and reformatter operations;
// the architecture plug-in of the decode driver forwards its configuration,
// restoreState and decode calls to it.
#pragma once

#include <cstdint>
#include <string>

#include "dbserv/trace/trace_plugins/stm/trace_plugin_reformat.h"
#include "stm_reference/coresight_frame_source.h"
#include "stm_reference/coresight_timestamp_state.h"
#include "stm_reference/trace_data_buffer.h"
#include "stm_reference/trace_stm_common.h"

struct JsValue;

namespace stm_reference {

// Kinds of the "Trace Sink" value (decode_trace_sink).
enum : int32_t {
    TRACE_SINK_TRACE_PORT = 0,  // and 5: captured by the probe from the trace port
    TRACE_SINK_ON_CHIP = 1,
    TRACE_SINK_ETR = 3,  // written to target memory
    TRACE_SINK_TRACE_PORT_2 = 5,
};

inline bool trace_sink_is_trace_port(int32_t kind)
{
    return kind == TRACE_SINK_TRACE_PORT || kind == TRACE_SINK_TRACE_PORT_2;
}

// One chunk as the decode driver hands it over.
struct STMChunk {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool first_chunk = false;
    bool last_chunk = false;
    bool last_timestamp_set = false;
    uint64_t last_timestamp = 0;
    const JsValue* end_cookie = nullptr;  // parsed end cookie, or null
};

// Stop reasons the decode gives.
enum : uint32_t {
    STM_STOP_NORMAL = 0,
    STM_STOP_WITH_MESSAGE = 3,
};

// Where the decode's raw-packet lines go when the decoder has no plug-in
// (a test records them beside the reformatter's events): the line of each
// stream byte read, and the line at the end of a chunk.
class RawPacketLines {
public:
    virtual ~RawPacketLines() = default;
    virtual void bytesLine(const uint8_t* bytes, uint32_t count) = 0;
    virtual void infoLine(const char* text) = 0;
};

class STMChunkDecoder {
public:
    // plugin may be null (no raw-packets lines, no chunk-end packet, no
    // timestamp messages): the decoding layers can then run on their own.
    STMChunkDecoder(TracePluginSTMSupport* support, TracePluginReformatterOps* reformatter,
                    TracePlugin* plugin);
    STMChunkDecoder(const STMChunkDecoder&) = delete;
    STMChunkDecoder& operator=(const STMChunkDecoder&) = delete;

    // Configuration: the separate-streams choice from "Trace Sink" and "ETM
    // Separate Streams" (also told to the reformatter operations).
    void configure_sink(const TraceConfigItems* items);
    // Configuration, before the outputs are set up again: the old writer and
    // ID list go, so that outputs switched off leave no writer behind.
    void drop_outputs();
    // A decode without a saved state (no start cookie) restarts the
    // extractor's frame unpacking; the streams are kept unless absolute
    // timestamps are supported.
    void restore_state(bool have_state);

    // Decodes one chunk; the stop reason (3 with *error when the extractor
    // cannot be set up). items are the plug-in's configuration items.
    uint32_t decode(const STMChunk& chunk, const TraceConfigItems* items, std::string* error);
    // Raw packets shown, their lines going to lines (null: not shown unless
    // the plug-in shows them).
    void show_raw_packets(RawPacketLines* lines) { lines_ = lines; }

    Parallel_CoreSight_Reformatter parallel;
    HSST_CoreSight_Reformatter hsst;
    ETB_CoreSight_Reformatter etb;
    CoreSightTimestampState timestamps;
    Abstract_CoreSight_Frame_Source* current_source = nullptr;
    bool separate_streams = false;
    // WDTraceHelper::isApplicable of the plug-in's init data: the chunk-end
    // time-tagged packet is wanted.
    bool chunk_end_packet_applicable = false;
    // Trace data buffers dropped because a stream was full (separate streams).
    uint32_t dropped_buffers = 0;

private:
    void run_streams(uint32_t count, const uint8_t* ids);
    void finish_chunk(const STMChunk& chunk, uint32_t stop_reason);

    TracePluginSTMSupport* support_ = nullptr;
    TracePluginReformatterOps* reformatter_ = nullptr;
    TracePlugin* plugin_ = nullptr;
    RawPacketLines* lines_ = nullptr;
};

}  // namespace stm_reference
