/*
 * Decodes one chunk of raw capture for STMChunkDecoder. On the first chunk, decode restarts the
 * writer and the parsers. It then picks the frame source from the sink kind: the parallel or HSST
 * reformatter for a trace port, ETB otherwise. It sets up the stream extractor over the configured
 * IDs, and run_streams pulls one stream byte at a time from the extractor into the parser of that
 * ID. In separate-streams mode the frame source is given no bytes; process_trace_data_buffer
 * stores the chunk into the streams instead. finish_chunk flushes after every chunk, but drains
 * the parsers and finishes the file only on a normally stopped last chunk.
 */
#include "stm_reference/trace_plugin_stm.h"

#include <array>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_setup.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_coresight.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"
#include "stm_reference/trace_stm_common.h"

namespace stm_reference {

namespace {

// Event number used for every message this decoder adds: stream-buffer errors, dropped buffers and
// unknown IDs.
constexpr int32_t kMessageEvent = 63;
// Size of the text buffer that x.setup fills with its error; the text is copied to *error on
// failure.
constexpr uint32_t kErrorTextSize = 256;

}  // namespace

STMChunkDecoder::STMChunkDecoder(TracePluginSTMSupport* support, TracePluginReformatterOps* reformatter,
                                 TracePlugin* plugin)
    : support_(support), reformatter_(reformatter), plugin_(plugin)
{
}

void STMChunkDecoder::configure_sink(const TraceConfigItems* items)
{
    TraceSinkInfo sink = decode_trace_sink(items->getChoiceInt("Trace Sink"));
    // Only trace-port sinks (kinds 0 and 5) can use separate streams; for any other sink the
    // setting is ignored.
    bool separate = trace_sink_is_trace_port(sink.kind) && items->getBool("ETM Separate Streams");
    // Streams are sized for their mode (256 bytes, or a whole trace data
    // buffer): a change of mode makes them anew.
    if (separate != separate_streams) support_->extractor.reset(true);
    separate_streams = separate;
    reformatter_->set_separate_streams(separate_streams);
}

void STMChunkDecoder::drop_outputs()
{
    support_->writer.reset();
    support_->id_count = 0;
}

void STMChunkDecoder::restore_state(bool have_state)
{
    // A saved state leaves the extractor as it was restored; only a decode without one resets it
    // here.
    if (!have_state) support_->extractor.reset(false);
}

uint32_t STMChunkDecoder::decode(const STMChunk& chunk, const TraceConfigItems* items, std::string* error)
{
    TracePluginSTMSupport& st = *support_;
    CoreSight_Stream_Extractor& x = st.extractor;
    // Clamped to the size of ids and parsers, so an id_count above kMaxIds uses only the first
    // kMaxIds entries.
    uint32_t count =
        st.id_count < TracePluginSTMSupport::kMaxIds ? st.id_count : TracePluginSTMSupport::kMaxIds;
    bool raw_data = items->getBool("STM Raw Data Packet");

    if (chunk.first_chunk) {
        st.timestamp_base_pending = 0;
        // A restart is a first chunk whose last timestamp is set and equals zero; only a restart
        // rebuilds the extractor's streams, while other first chunks keep them.
        bool restart = chunk.last_timestamp_set && chunk.last_timestamp == 0;
        timestamps.begin_chunk(restart);
        if (restart) x.reset(true);
        // With no IDs nothing is opened or reset; with IDs but no writer, only an error is raised
        // and the chunk still decodes.
        if (count > 0) {
            if (!st.writer) {
                gen_error(st.full_output ? "Unable to open file for STM output"
                                         : "Unable to open file for IET output");
            } else {
                st.writer->begin_output();
                // Each parser is reset in the mode chosen by "STM Raw Data Packet": 1 for raw-data
                // mode, 0 for frame mode.
                for (uint32_t i = 0; i < count; i++) st.parsers[i].reset(raw_data ? 1 : 0);
            }
        }
    }

    std::array<uint8_t, TracePluginSTMSupport::kMaxIds> ids{};
    // Parser IDs and back-pointers are set again on every chunk, so a changed ID list takes effect
    // without any other reset.
    for (uint32_t i = 0; i < count; i++) {
        ids[i] = st.ids[i];
        st.parsers[i].id = st.ids[i];
        st.parsers[i].support = &st;
    }

    const uint8_t* data = chunk.data;
    uint32_t length = chunk.length;
    // In separate-streams mode the frame source gets zero bytes; the same data is stored as a
    // trace data buffer further down.
    uint32_t source_length = separate_streams ? 0 : length;
    // Probe timestamps are used in timestamp mode 2. In mode 1 they are also used, for sink kind 0
    // only (not kind 5), unless the product switch or the config item prevents it.
    bool probe_timestamps = timestamps.mode == 2;
    TraceSinkInfo sink = decode_trace_sink(items->getChoiceInt("Trace Sink"));
    if (!trace_product_switch(XSW_AlwaysEnableFSPTimestamps) && sink.kind == TRACE_SINK_TRACE_PORT &&
        timestamps.mode == 1 &&
        !items->getBool("ETM4 Probeserv disables FSP timestamps when CoreSight timestamps enabled")) {
        probe_timestamps = true;
    }

    if (trace_sink_is_trace_port(sink.kind)) {
        FSP_CoreSight_Reformatter* fsp = items->getBool("HSST")
                                             ? static_cast<FSP_CoreSight_Reformatter*>(&hsst)
                                             : static_cast<FSP_CoreSight_Reformatter*>(&parallel);
        fsp->setup(data, source_length, probe_timestamps, reformatter_->abs_timestamps_supported(),
                   reformatter_, items->getBool("Plugin Reformat Packet Verify"), &x);
        current_source = fsp;
    } else {
        etb.set_data(data, source_length);
        current_source = &etb;
    }

    char text[kErrorTextSize] = "";
    // A setup failure returns before any stream byte is read and before finish_chunk, so the
    // writer is neither flushed nor finished for this chunk.
    if (!x.setup(current_source, ids.data(), count, probe_timestamps, chunk.end_cookie, reformatter_, text,
                 sizeof text)) {
        if (error) *error = text;
        return STM_STOP_WITH_MESSAGE;
    }

    if (separate_streams) {
        TraceDataBufferResult r;
        if (!process_trace_data_buffer(&st, data, length, count, ids.data(),
                                       GSwitch_Get(&gsw_TraceSpoolExtraTimestampChecks) != 0, &r)) {
            reformatter_->add_message(kMessageEvent, "%s", r.error.c_str());
        } else if (r.full) {
            // The buffer could not be stored: say so instead of skipping it
            // silently.
            dropped_buffers++;
            reformatter_->add_message(kMessageEvent,
                                      "Trace data buffer dropped: the stream of CoreSight ID %d is full",
                                      static_cast<int32_t>(r.full_id));
        }
    }

    // Every stream byte of the chunk is consumed: messages that no longer
    // fit in the output buffer are dropped by the reformatter, so the loop
    // never stops early for want of packet slots.
    run_streams(count, ids.data());

    // Every path from here on stops normally; only the setup failure above returns another reason.
    uint32_t stop_reason = STM_STOP_NORMAL;
    if (plugin_) {
        if (plugin_->rawPacketsTextOpen())
            plugin_->logRawPacketsInfo("%s", "Stop Reason: Normal");
        else if (plugin_->decodeOptions().displayRawPackets())
            plugin_->addTextPackets("%s", "Stop Reason: Normal");
    } else if (lines_) {
        lines_->infoLine("Stop Reason: Normal");
    }

    // The chunk-end packet carries the latest timestamp that any parser has recorded; zero means
    // none was seen, and then no packet is added.
    uint64_t t = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (st.parsers[i].last_timestamp > t) t = st.parsers[i].last_timestamp;
    }
    if (plugin_ && trace_product_switch(XSW_TraceChunkEndTimestamp) && t != 0 && chunk_end_packet_applicable)
        plugin_->addRawTracePackets(nullptr, timestamps.convert(t, plugin_), false);

    finish_chunk(chunk, stop_reason);
    return stop_reason;
}

void STMChunkDecoder::run_streams(uint32_t count, const uint8_t* ids)
{
    TracePluginSTMSupport& st = *support_;
    CoreSight_Stream_Extractor& x = st.extractor;
    // Raw bytes are shown when the plug-in's options say so, or, without a plug-in, whenever a
    // RawPacketLines sink is set.
    bool display = plugin_ ? plugin_->decodeOptions().displayRawPackets() : lines_ != nullptr;
    // With separate streams, the first configured ID's stream is read to its end before
    // next_stream is asked for any other.
    bool first_preferred = separate_streams && count > 0;
    // The parser of each ID, looked up once per chunk (the first one
    // configured for an ID, as find_parser gives it).
    std::array<STMStreamParser*, 128> by_id{};
    // Filled from the last index down, so that for an ID listed twice the lowest index wins, as in
    // find_parser; the 0x7F mask keeps every ID inside the 128 entries.
    for (uint32_t i = count; i-- > 0;) by_id[ids[i] & 0x7F] = &st.parsers[i];
    while (!x.all_streams_ended()) {
        uint8_t id = first_preferred && !x.stream_ended(ids[0]) ? ids[0] : x.next_stream();
        STMStreamParser* parser = by_id[id & 0x7F];
        if (parser)
            st.process_stream_byte(parser);
        else
            reformatter_->add_message(kMessageEvent, "Invalid STM id %d", static_cast<int32_t>(id));
        // had and has record whether the extractor holds a byte of this stream before and after
        // clear_stop. A byte that appears only after the stop is cleared (crossed) is rewound
        // rather than shown or committed, as is a read that gave no byte.
        bool had = x.has_byte(id);
        x.clear_stop();
        bool has = x.has_byte(id);
        bool crossed = !had && has;
        if (has) {
            if (!crossed && display) {
                if (plugin_)
                    plugin_->flushRawBytesLine(x.consumed_data(id), x.consumed_size(id));
                else
                    lines_->bytesLine(x.consumed_data(id), x.consumed_size(id));
            }
            if (crossed) {
                x.rewind(id);
                if (plugin_) plugin_->resetRawBytesLine();
            } else {
                x.commit(id, false);
            }
        } else {
            x.rewind(id);
            if (plugin_) plugin_->resetRawBytesLine();
        }
    }
}

void STMChunkDecoder::finish_chunk(const STMChunk& chunk, uint32_t stop_reason)
{
    TracePluginSTMSupport& st = *support_;
    if (!st.writer) return;
    // Only a normally stopped last chunk drains the nibbles the parsers still hold and finishes
    // the file. Earlier chunks only flush, so each parser's lag of held nibbles carries over into
    // the next chunk.
    bool end = chunk.last_chunk && stop_reason == STM_STOP_NORMAL;
    uint32_t count =
        st.id_count < TracePluginSTMSupport::kMaxIds ? st.id_count : TracePluginSTMSupport::kMaxIds;
    if (end) {
        for (uint32_t i = 0; i < count; i++) st.parsers[i].drain();
    }
    st.writer->flush();
    if (end) st.writer->finish();
}

}  // namespace stm_reference
