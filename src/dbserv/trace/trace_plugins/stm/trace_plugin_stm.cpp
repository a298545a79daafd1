#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_setup.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/trace_plugins/stm/stm_item_check.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_coresight.h"
#include "shared/gen_format.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"

// ---- the plug-in's core output -----------------------------------------------------

bool TracePluginSTMCoreOutput::rawPacketsShown() const
{
    return plugin_.decodeOptions().displayRawPackets();
}

void TracePluginSTMCoreOutput::chunkInfoLine(const char* text)
{
    if (plugin_.rawPacketsTextOpen())
        plugin_.logRawPacketsInfo("%s", text);
    else if (plugin_.decodeOptions().displayRawPackets())
        plugin_.addTextPackets("%s", text);
}

void TracePluginSTMCoreOutput::flushRawBytesLine(const uint8_t* bytes, uint32_t count)
{
    plugin_.flushRawBytesLine(bytes, count);
}

void TracePluginSTMCoreOutput::resetRawBytesLine()
{
    plugin_.resetRawBytesLine();
}

void TracePluginSTMCoreOutput::addChunkEndPacket(CoreSightTimestampState& timestamps,
                                                 uint64_t probe_timestamp)
{
    // The conversion's errors become error messages of the decoded output.
    struct Errors final : CoreSightTimestampErrors {
        explicit Errors(TracePlugin& p) : plugin(p) {}
        void timestampError(const char* text) override
        {
            plugin.addMessage(static_cast<uint32_t>(TP_EVENT_ERROR), "%s", text);
        }
        TracePlugin& plugin;
    };
    Errors errors(plugin_);
    plugin_.addRawTracePackets(nullptr, timestamps.convert(probe_timestamp, &errors), false);
}

void TracePluginSTMCoreOutput::warnUser(const char* text)
{
    plugin_.warnUser("%s", text);
}

namespace {

std::string hex_id(uint8_t id)
{
    char text[8];
    gen_snprintf(text, sizeof text, "0x%02x", static_cast<uint32_t>(id));
    return text;
}

// A count with its noun: "1 byte", "2 bytes".
std::string count_of(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Whether the n bytes at p are all zero: a word at a time, stopping at the
// first word that is not.
bool all_zero(const uint8_t* p, size_t n)
{
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        if (w != 0) return false;
    }
    for (; i < n; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Whether a trace source can have the ID, so that a configured stream of it
// can save a source's bytes: not padding (0), not reserved (0x70 up). The
// ID item's warning names the others, and nothing more is said of them.
bool saves_source_bytes(uint8_t id)
{
    return id >= 0x01 && id < 0x70;
}

// A packet that the end of the capture cut: its kind, and the nibbles
// that the capture holds and that it lacks.
std::string cut_packet_warning(uint8_t id, const STMCutPacket& cut)
{
    const STMPacketShape& shape = cut.shape;
    const std::string at_least = shape.exact ? "" : "at least ";
    const std::string kind = shape.kind ? shape.kind : std::string("opcode ") + shape.opcode + "...";
    return "The stream of CoreSight ID " + hex_id(id) + " ends inside its last packet (" + kind +
           "): the capture holds " + std::to_string(cut.held) + " of the packet's " + at_least +
           std::to_string(shape.needed) + " nibbles (" + at_least + std::to_string(shape.needed - cut.held) +
           " missing), so the packet is left out of the output.";
}

}  // namespace

// ---- the chunk decoder ----------------------------------------------------------------

STMChunkDecoder::STMChunkDecoder(TracePluginSTMSupport* support, TracePluginReformatterOps* reformatter,
                                 STMCoreOutput* output)
    : support_(support), reformatter_(reformatter), output_(output)
{
    for (uint32_t k = 0; k < TracePluginSTMSupport::kMaxIds; k++)
        support_->parser(k).use_timestamp_base(&timestamp_base_);
}

STMChunkDecoder::~STMChunkDecoder()
{
    for (uint32_t k = 0; k < TracePluginSTMSupport::kMaxIds; k++)
        support_->parser(k).use_timestamp_base(nullptr);
}

void STMChunkDecoder::configure_sink(const TraceConfigItems* items)
{
    configure_sink(items, reformat_read_sink_config(*items));
}

void STMChunkDecoder::configure_sink(const TraceConfigItems* items, const ReformatSinkConfig& sink)
{
    config_ = {};
    config_.sink_kind = sink.sink_kind;
    config_.hsst = items->getBool("HSST");
    config_.raw_data = items->getBool("STM Raw Data Packet");
    config_.verify_packets = sink.verify_packets;
    config_.probe_disables_fsp_timestamps =
        items->getBool("ETM4 Probeserv disables FSP timestamps when CoreSight timestamps enabled");
    const bool separate = sink.separate_streams;
    // Streams are sized for their mode (256 bytes, or a whole trace data
    // buffer): a change of mode makes them anew.
    if (separate != separate_streams_) support_->extractor().reset(true);
    separate_streams_ = separate;
    reformatter_->set_separate_streams(separate_streams_);
}

void STMChunkDecoder::drop_outputs()
{
    support_->drop_outputs();
}

void STMChunkDecoder::outputs_configured(std::string missing_reason, std::string id_problem,
                                         std::vector<std::string> item_problems)
{
    missing_outputs_ = std::move(missing_reason);
    id_problem_ = std::move(id_problem);
    item_problems_ = std::move(item_problems);
    told_missing_outputs_ = false;
    told_id_problem_ = false;
    told_item_problems_ = false;
    told_sink_ = false;
    told_ids_ = false;
    told_async_ = false;
}

void STMChunkDecoder::restore_state(bool have_state)
{
    if (have_state) return;
    // A continuation that starts afresh loses the ID in force: the bytes up
    // to the next ID change go to no stream. The decode counts them. (No ID
    // in force: an earlier restart's ID still has none.)
    restarted_ = true;
    const uint8_t id = support_->extractor().current_id();
    if (id != kCoreSightNoId) restart_id_ = id;
    support_->extractor().reset(false);
}

TraceStatus STMChunkDecoder::decode(const STMChunk& chunk)
{
    TracePluginSTMSupport& st = *support_;
    const uint32_t count =
        st.id_count() < TracePluginSTMSupport::kMaxIds ? st.id_count() : TracePluginSTMSupport::kMaxIds;
    if (chunk.first_chunk) start_trace(chunk, count);

    std::array<uint8_t, TracePluginSTMSupport::kMaxIds> ids{};
    bool restart_loses = false;
    for (uint32_t i = 0; i < count; i++) {
        ids[i] = st.ids()[i];
        st.parser(i).id = st.ids()[i];
        if (ids[i] == restart_id_) restart_loses = restarted_ && !chunk.first_chunk;
    }
    restarted_ = false;
    // A parallel capture's frame source reads each chunk in 8-byte packets
    // from the chunk's own start: a chunk that starts off the capture's
    // packet boundaries (those before it do not add up to whole packets)
    // reads every packet of it across two of the capture's.
    const bool out_of_step = decode_bytes_ % 8 != 0;
    decode_bytes_ += chunk.length;
    packets_read_ += chunk.length / 8;
    // Searched only until a byte is not zero: a decode of trace pays for a
    // few bytes, a window of nothing but zeros for one pass.
    if (!nonzero_bytes_) nonzero_bytes_ = !all_zero(chunk.data, chunk.length);
    if (out_of_step) out_of_step_pending_ += chunk.length / 8;
    if (!chunk.last_chunk) {
        if (chunk.length % 8 != 0) {
            if (chunk.length < 8) {
                short_chunks_++;
                short_chunk_bytes_ += chunk.length;
            } else {
                if (cut_packet_chunks_ == 0) cut_packet_chunk_ = chunk.length;
                cut_packet_chunks_++;
                cut_packet_bytes_ += chunk.length % 8;
            }
            // Up to this chunk, the packets read out of step were lost with
            // the chunks not read whole; those after the last such chunk are
            // what the warning's out-of-step clause speaks of.
            out_of_step_packets_ += out_of_step_pending_;
            out_of_step_pending_ = 0;
        }
    }

    if (TraceStatus setup = set_up_source(chunk, ids.data(), count); !setup) return setup;

    if (separate_streams_) {
        TraceDataBufferResult r;
        const TraceStatus read =
            process_trace_data_buffer(&st, chunk.data, chunk.length, count, ids.data(),
                                      GSwitch_Get(&gsw_TraceSpoolExtraTimestampChecks) != 0, &r);
        if (!read) {
            // A refused buffer is dropped whole.
            reformatter_->count_problem(TraceProblem::DroppedTraceBuffer);
            reformatter_->add_message(TP_EVENT_ERROR, "%s", read.message().c_str());
            warn_buffer_dropped(read.message() + (r.detail.empty() ? "" : ": " + r.detail));
        } else if (r.full) {
            // The buffer could not be stored: say so instead of skipping it
            // silently.
            reformatter_->count_problem(TraceProblem::DroppedTraceBuffer);
            reformatter_->add_message(TP_EVENT_ERROR,
                                      "Trace data buffer dropped: the stream of CoreSight ID %d is full",
                                      static_cast<int32_t>(r.full_id));
            warn_buffer_dropped("Its data block of CoreSight ID " + hex_id(r.full_id) + " brings " +
                                count_of(r.full_block, "byte", "bytes") +
                                ", more than the ID's stream takes (at most " +
                                std::to_string(kCoreSightStreamBufferSize) + " bytes, and it still holds " +
                                std::to_string(r.full_held) + ")");
        }
    }
    hunt_asyncs(count);

    // Every stream byte of the chunk is consumed: messages that no longer
    // fit in the output buffer are dropped by the reformatter, so the loop
    // never stops early for want of packet slots.
    const uint64_t without_id = st.extractor().bytes_without_id();
    run_streams(count, ids.data());
    if (restart_loses) {
        const uint64_t dropped = st.extractor().bytes_without_id() - without_id;
        restarts_++;
        restart_dropped_ += dropped;
        if (dropped > 0) restart_lost_ids_[restart_id_ >> 6] |= uint64_t{1} << (restart_id_ & 63);
    }

    if (output_) output_->chunkInfoLine("Stop Reason: Normal");

    uint64_t t = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (st.parser(i).last_timestamp > t) t = st.parser(i).last_timestamp;
    }
    if (output_ && trace_product_switch(XSW_TraceChunkEndTimestamp) && t != 0 && chunk_end_packet_applicable_)
        output_->addChunkEndPacket(timestamps_, t);

    end_chunk(chunk.last_chunk, count);
    if (chunk.last_chunk && count > 0) warn_at_end(count, ids.data());
    // Output that could not be written is never answered as a success: the
    // decode stops with the file's name and the system's reason.
    if (count > 0) {
        std::string failure = st.output_failure();
        if (!failure.empty()) return TraceStatus::error(std::move(failure));
    }
    return TraceStatus::ok();
}

void STMChunkDecoder::start_trace(const STMChunk& chunk, uint32_t count)
{
    TracePluginSTMSupport& st = *support_;
    timestamp_base_.pending = false;
    const bool restart = chunk.last_timestamp_set && chunk.last_timestamp == 0;
    timestamps_.begin_chunk(restart);
    if (restart) {
        // A restarted decode reads its capture as a new process would: what
        // an earlier decode left in the frame sources (the bytes of a frame,
        // packet or HSST chunk that its window ended inside, queued events,
        // the timestamp and packet checks) goes with the extractor's streams.
        parallel_.reset();
        hsst_.reset();
        etb_.reset();
        st.extractor().reset(true);
    }
    // What the decode's warnings count starts afresh.
    st.extractor().clear_seen();
    reformatter_->clear_protocol_errors();
    decode_bytes_ = 0;
    nonzero_bytes_ = false;
    cut_packet_chunks_ = 0;
    cut_packet_chunk_ = 0;
    cut_packet_bytes_ = 0;
    short_chunks_ = 0;
    short_chunk_bytes_ = 0;
    packets_read_ = 0;
    out_of_step_packets_ = 0;
    out_of_step_pending_ = 0;
    restarts_ = 0;
    restart_dropped_ = 0;
    restart_lost_ids_ = {};
    separate_ids_with_bytes_ = {};
    restart_id_ = kCoreSightNoId;
    if (!told_item_problems_) {
        told_item_problems_ = true;
        for (const std::string& problem : item_problems_) warn(problem);
    }
    if (count == 0 && !told_missing_outputs_ && !missing_outputs_.empty()) {
        told_missing_outputs_ = true;
        warn("No STM or IET output is set up, so the decode writes no file: " + missing_outputs_ + ".");
    }
    if (count == 0) return;
    if (!told_id_problem_ && !id_problem_.empty()) {
        told_id_problem_ = true;
        warn(id_problem_);
    }
    st.retry_writer_without_reader();
    if (!st.writer()) {
        gen_error(st.full_output() ? "Unable to open file for STM output"
                                   : "Unable to open file for IET output");
        return;
    }
    st.writer()->begin_output();
    for (uint32_t i = 0; i < count; i++) st.parser(i).reset(config_.raw_data ? 1 : 0);
}

TraceStatus STMChunkDecoder::set_up_source(const STMChunk& chunk, const uint8_t* ids, uint32_t count)
{
    CoreSight_Stream_Extractor& x = support_->extractor();
    // Separated streams come as trace data buffers, not through a frame
    // source.
    const uint32_t source_length = separate_streams_ ? 0 : chunk.length;
    bool probe_timestamps = timestamps_.mode == CoreSightTimestampState::kModeProbe;
    if (!trace_product_switch(XSW_AlwaysEnableFSPTimestamps) && config_.sink_kind == TRACE_SINK_TRACE_PORT &&
        timestamps_.mode == CoreSightTimestampState::kModeCoreSight &&
        !config_.probe_disables_fsp_timestamps) {
        probe_timestamps = true;
    }
    if (trace_sink_is_trace_port(config_.sink_kind)) {
        FSP_CoreSight_Reformatter* fsp = config_.hsst ? static_cast<FSP_CoreSight_Reformatter*>(&hsst_)
                                                      : static_cast<FSP_CoreSight_Reformatter*>(&parallel_);
        fsp->setup(chunk.data, source_length, probe_timestamps, reformatter_->abs_timestamps_supported(),
                   reformatter_, config_.verify_packets, &x);
        current_source_ = fsp;
    } else {
        etb_.set_data(chunk.data, source_length);
        current_source_ = &etb_;
    }
    return x.setup(current_source_, ids, count, probe_timestamps, chunk.end_cookie, reformatter_);
}

void STMChunkDecoder::warn(const std::string& text)
{
    if (output_) output_->warnUser(text.c_str());
}

void STMChunkDecoder::warn_buffer_dropped(const std::string& reason)
{
    warn(
        "The trace data buffer of a Decode (\"ETM Separate Streams\" is On) was dropped whole, so the "
        "output holds none of its bytes. " +
        reason + ".");
}

bool STMChunkDecoder::appeared(uint8_t id) const
{
    if (separate_streams_) return ((separate_ids_with_bytes_[(id >> 6) & 1] >> (id & 63)) & 1) != 0;
    return support_->extractor().id_seen(id);
}

std::string STMChunkDecoder::ids_with_async(uint32_t* listed) const
{
    const CoreSight_Stream_Extractor& x = support_->extractor();
    std::string held;
    *listed = 0;
    for (uint8_t id = 1; id < 0x70; id++) {
        const STMStreamParser* parser = by_id_[id];
        const bool async = parser ? parser->async_seen && appeared(id) : x.async_found(id);
        if (!async) continue;
        if (++*listed > 16) {
            held += ", ...";
            break;
        }
        held += (held.empty() ? "" : ", ") + hex_id(id);
    }
    return held;
}

void STMChunkDecoder::hunt_asyncs(uint32_t count)
{
    // Frames only (trace data buffers hold the configured streams alone),
    // while a configured stream of a source ID lacks an ASYNC and a warning
    // could still say what the search finds.
    TracePluginSTMSupport& st = *support_;
    std::array<const bool*, TracePluginSTMSupport::kMaxIds> until{};
    uint32_t n = 0;
    if (!separate_streams_ && (!told_async_ || !told_ids_)) {
        for (uint32_t i = 0; i < count; i++) {
            const STMStreamParser& p = st.parser(i);
            if (saves_source_bytes(p.id) && !p.async_seen) until[n++] = &p.async_seen;
        }
    }
    st.extractor().hunt_asyncs(until.data(), n);
}

void STMChunkDecoder::warn_at_end(uint32_t count, const uint8_t* ids)
{
    if (restart_dropped_ > 0) {
        std::string lost;
        uint32_t lost_count = 0;
        for (uint32_t id = 0; id < 128; id++) {
            if (((restart_lost_ids_[id >> 6] >> (id & 63)) & 1) == 0) continue;
            lost += (lost.empty() ? "" : ", ") + hex_id(static_cast<uint8_t>(id));
            lost_count++;
        }
        warn(std::to_string(restarts_) + " continuation Decode" + (restarts_ == 1 ? "" : "s") +
             " (\"first_chunk\" false) came without a \"start_cookie\": the stream extractor started afresh "
             "and dropped " +
             count_of(restart_dropped_, "byte", "bytes") + " of CoreSight ID" +
             (lost_count == 1 ? " " : "s ") + lost +
             ". Give every continuation a start cookie (any JSON text, for example \"{}\").");
    }
    if (separate_streams_) {
        warn_without_async(count, ids);
        return;
    }
    // A probe capture read as another kind of capture, or frames of an
    // on-chip buffer read as probe packets: most packets make no sense. A
    // real capture has next to no protocol errors.
    bool sink_wrong = false;
    if (trace_sink_is_trace_port(config_.sink_kind)) {
        // The packets read: a parallel capture's whole packets of each chunk
        // (the same as its bytes make when every chunk but the last is
        // whole packets), a serial link's chunks of all bytes (a chunk cut
        // off is carried to the next).
        const uint64_t packets = config_.hsst ? decode_bytes_ / 32 : packets_read_;
        const uint32_t errors = reformatter_->protocol_errors();
        // Bytes that are all zero hold no trace at all, whatever the sink
        // (warn_never_appeared says so).
        sink_wrong = packets > 0 && uint64_t{errors} * 8 >= packets && nonzero_bytes_;
        const std::string found =
            "the decode's " +
            (config_.hsst ? count_of(packets, "chunk", "chunks") : count_of(packets, "packet", "packets")) +
            " gave " + count_of(errors, "protocol error", "protocol errors");
        // A chunk shorter than a packet is not read at all, so it gives no
        // protocol error (chunks of 4 bytes read nothing); of a chunk cut
        // inside a packet, the bytes after its last whole packet are not
        // read. The chunks after either are read out of step unless the
        // bytes before them add up to whole packets. (The header of a packet
        // read out of step is a trace byte: mostly of an undefined type, a
        // protocol error, or of the probe-timestamp type, which gives none
        // here; either way the packet is dropped.)
        // Every such chunk is counted: each one's bytes are lost, and so are
        // those of the packets read out of step up to the last of them.
        // Those packets give protocol errors too, so the errors do not tell
        // whether the chunks after them were read in step.
        const bool short_chunk = !config_.hsst && short_chunks_ > 0;
        const bool cut_chunk = !config_.hsst && cut_packet_chunks_ > 0;
        if ((short_chunk || cut_chunk) && !told_sink_) {
            told_sink_ = true;
            // The chunks after the last one not read whole were read out of
            // step when a packet of them was, as where they start tells:
            // each chunk is read from its own start, so one that starts on a
            // packet boundary of the capture is read in step, whatever was
            // read out of step before it (counted lost above).
            warn(unread_chunks_warning(out_of_step_pending_ > 0 ? found : std::string()));
        } else if (sink_wrong && !told_sink_) {
            told_sink_ = true;
            warn(std::string("The capture does not read as ") +
                 (config_.hsst ? "a serial-link (HSST) capture of 32-byte chunks"
                               : "a parallel trace-port capture of 8-byte packets") +
                 " (\"Trace Sink\" names the trace port, \"HSST\" is " + (config_.hsst ? "On" : "Off") +
                 "): " + found +
                 ". Check \"Trace Sink\" (the contents of an on-chip trace buffer need the buffer's choice, "
                 "such as ETB or ETR) and \"HSST\".");
        }
        // The IDs and ASYNCs of a decode whose chunks were not read whole
        // say little: the chunks are named alone.
        sink_wrong = sink_wrong || short_chunk || cut_chunk;
    }
    if (sink_wrong) return;
    warn_without_async(count, ids);
    warn_never_appeared(count, ids);
}

std::string STMChunkDecoder::unread_chunks_warning(const std::string& out_of_step) const
{
    const std::string packets = "the parallel trace port's 8-byte packets";
    const std::string cut = ". Cut the capture at multiples of 8 bytes.";
    // The chunks after those not read whole, when they were read out of
    // step (there is one such chunk, or several).
    auto after = [&](bool one) {
        return out_of_step.empty() ? std::string()
                                   : std::string(" and the chunks after ") + (one ? "it" : "them") +
                                         " were read out of step (" + out_of_step + ")";
    };
    // The packets read out of step from the first of those chunks to the
    // last (there are some only where two or more chunks were not read
    // whole), and the bytes lost with them in all: those not read and those
    // of the packets read out of step.
    auto stepped = [&]() {
        if (out_of_step_packets_ == 0) return std::string();
        const uint64_t lost = short_chunk_bytes_ + cut_packet_bytes_ + out_of_step_packets_ * 8;
        return ", and " + count_of(out_of_step_packets_, "packet", "packets") + " after the first of them " +
               (out_of_step_packets_ == 1 ? "was" : "were") +
               " read out of step: " + count_of(lost, "byte", "bytes") + " were lost with them";
    };
    const bool one_short = short_chunks_ == 1;
    const std::string short_chunks =
        one_short ? "A Decode before the last chunk handed over " +
                        count_of(short_chunk_bytes_, "byte", "bytes") + ", less than one of " + packets
                  : std::to_string(short_chunks_) +
                        " Decodes before the last chunk each handed over less than one of " + packets + " (" +
                        count_of(short_chunk_bytes_, "byte", "bytes") + " in all)";
    const bool one_cut = cut_packet_chunks_ == 1;
    if (cut_packet_chunks_ == 0) {
        return short_chunks + ": a Decode reads whole packets only, so " +
               (short_chunk_bytes_ == 1 ? "that byte was" : "those bytes were") + " not read" + stepped() +
               after(one_short) + cut;
    }
    if (short_chunks_ == 0) {
        if (one_cut) {
            return "A Decode before the last chunk handed over " + std::to_string(cut_packet_chunk_) +
                   " bytes, which is not a whole number of " + packets +
                   ": the rest of its last packet was not read" + after(true) + cut;
        }
        return std::to_string(cut_packet_chunks_) +
               " Decodes before the last chunk each handed over a length that is not a whole number of " +
               packets + ": the rest of their last packets (" + count_of(cut_packet_bytes_, "byte", "bytes") +
               " in all) was not read" + stepped() + after(false) + cut;
    }
    // Both kinds: the short chunks as their own text names them, the cut
    // ones after them, and the bytes of both that were not read.
    const std::string cut_chunks =
        one_cut
            ? ", and another handed over " + std::to_string(cut_packet_chunk_) +
                  " bytes, which is not a whole number of packets (" +
                  count_of(cut_packet_bytes_, "byte", "bytes") + " after its last whole packet)"
            : ", and " + std::to_string(cut_packet_chunks_) +
                  " others each handed over a length that is not a whole number of packets (" +
                  count_of(cut_packet_bytes_, "byte", "bytes") + " after their last whole packets in all)";
    return short_chunks + cut_chunks + ": a Decode reads whole packets only, so " +
           count_of(short_chunk_bytes_ + cut_packet_bytes_, "byte", "bytes") + " in all were not read" +
           stepped() + after(false) + cut;
}

void STMChunkDecoder::warn_never_appeared(uint32_t count, const uint8_t* ids)
{
    if (told_ids_) return;
    const CoreSight_Stream_Extractor& x = support_->extractor();
    std::string missing;
    uint32_t missing_count = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (x.id_seen(ids[i]) || !saves_source_bytes(ids[i])) continue;
        missing += (missing.empty() ? "" : ", ") + hex_id(ids[i]);
        missing_count++;
    }
    if (missing_count == 0) return;
    // The source IDs that the frames named (IDs 0x70 and up are reserved,
    // padding or triggers), and those whose bytes held an ASYNC.
    std::string seen;
    uint32_t listed = 0;
    for (uint8_t id = 1; id < 0x70; id++) {
        if (!x.id_seen(id)) continue;
        if (++listed > 16) {
            seen += ", ...";
            break;
        }
        seen += (seen.empty() ? "" : ", ") + hex_id(id);
    }
    uint32_t with_async = 0;
    const std::string held = ids_with_async(&with_async);
    told_ids_ = true;
    const std::string& item = support_->ids_item();
    // Without any frame that named a source ID (a window shorter than the
    // stretch between two of the formatter's ID changes), every byte went
    // to no ID; a window whose bytes are all zero (as the padding after a
    // capture's trace is) holds no trace at all.
    std::string found;
    if (seen.empty() && decode_bytes_ > 0 && !nonzero_bytes_) {
        found =
            (decode_bytes_ == 1 ? std::string("The 1 byte of this decode is zero")
                                : "All " + std::to_string(decode_bytes_) + " bytes of this decode are zero") +
            ": no trace was captured there.";
    } else if (seen.empty()) {
        found =
            "No frame of this decode named a source ID, so none of its bytes could be given to a source: "
            "bytes go to an ID from a frame that names it on, and a formatter names IDs only now and then. "
            "Decode a longer window of the capture.";
    } else {
        found = "The source IDs in this decode: " +
                (with_async > 0 ? seen + "; the bytes of " + held + " held an STPv2 ASYNC"
                                : seen + "; the bytes of none held an STPv2 ASYNC in their first MiB") +
                ".";
    }
    warn(std::string("CoreSight ID") + (missing_count == 1 ? " " : "s ") + missing +
         (item.empty() ? std::string() : " (\"" + item + "\")") +
         " never appeared in this decode, so the output holds no byte of " +
         (missing_count == 1 ? "it" : "them") + ". " + found);
}

void STMChunkDecoder::warn_without_async(uint32_t count, const uint8_t* ids)
{
    // A stream is parsed from its first ASYNC on: the bytes of a configured
    // ID that held none (not trace, or frames read from the wrong sink,
    // whose bytes name every ID by chance, or a decode that starts between
    // two ASYNCs) gave nothing, or in full output were copied as they came.
    // IDs that never appeared, and IDs of no source (which the ID item's
    // warning names), are named apart.
    TracePluginSTMSupport& st = *support_;
    if (told_async_ || !st.writer()) return;
    std::string ids_without;
    uint32_t without = 0;
    for (uint32_t i = 0; i < count; i++) {
        const STMStreamParser* parser = st.find_parser(ids[i]);
        if (parser != &st.parser(i) || !appeared(ids[i]) || !saves_source_bytes(ids[i]) || parser->async_seen)
            continue;
        ids_without += (ids_without.empty() ? "" : ", ") + hex_id(ids[i]);
        without++;
    }
    if (without == 0) return;
    told_async_ = true;
    uint32_t with_async = 0;
    const std::string held = ids_with_async(&with_async);
    const std::string& item = st.ids_item();
    const std::string named = item.empty() ? std::string("the configured ID") : "\"" + item + "\"";
    std::string advice;
    if (with_async > 0) {
        advice =
            std::string("The bytes of CoreSight ID") + (with_async == 1 ? " " : "s ") + held + " held one: " +
            (separate_streams_
                 ? "does " + named + " list the IDs in the order of the buffers' data blocks?"
                 : "does " + named + " name the STPv2 trace source" + (count == 1 ? "'s ID?" : "s' IDs?"));
    } else if (separate_streams_) {
        advice =
            "No other configured ID's bytes held one in this decode. Do the trace data buffers hold STPv2 "
            "trace, and does the decode start before an ASYNC of the trace (one that starts between two "
            "finds none before the next)?";
    } else {
        advice =
            "No other ID's bytes held one in their first MiB in this decode. Is the capture STPv2 trace, "
            "does \"Trace Sink\" name the sink that made it, and does the decode start before an ASYNC "
            "of the trace (one that starts between two finds none before the next)?";
    }
    warn(std::string("The bytes of CoreSight ID") + (without == 1 ? " " : "s ") + ids_without +
         (item.empty() ? std::string() : " (\"" + item + "\")") +
         (st.full_output()
              ? " held no STPv2 ASYNC (the packet that parsing starts at) in their first MiB in this decode, "
                "so nothing can parse them from their start; the output holds them as they came. "
              : " held no STPv2 ASYNC, the packet that parsing starts at, in this decode, so nothing of them "
                "was decoded. ") +
         advice);
}

// Where the extractor hands the streams of frames: each stream's bytes go
// to the parser of the stream's ID, which writes them as they come (full
// output) or parses them, and are shown when raw packets are shown; queued
// streams read in rounds go over together.
struct STMChunkDecoder::StreamSpans {
    StreamSpans(STMChunkDecoder* decoder, bool show) : d(decoder), shown(show)
    {
        const CoreSight_Stream_Extractor& x = d->support_->extractor();
        for (uint32_t k = 0; k < x.num_streams(); k++) {
            ids[k] = x.stream_at(k)->id;
            parsers[k] = d->by_id_[ids[k] & 0x7F];
            direct = direct && parsers[k];
        }
    }
    STMChunkDecoder* d;
    bool shown;
    // Each stream's ID and parser; direct: every stream has a parser and no
    // byte is shown, so the bytes go straight to the parsers.
    std::array<uint8_t, kMaxCoreSightStreams> ids{};
    std::array<STMStreamParser*, kMaxCoreSightStreams> parsers{};
    bool direct = !shown;
    void push(uint32_t k, const uint8_t* b, uint32_t n)
    {
        if (direct)
            d->support_->process_stream_span(parsers[k], b, n);
        else
            d->take_span(ids[k], b, n);
    }
    void rounds(const uint8_t* ks, const uint8_t* const* from, const uint32_t* counts, uint32_t n,
                uint32_t top)
    {
        if (direct) {
            std::array<STMStreamParser*, kMaxCoreSightStreams> p;  // the first n set
            for (uint32_t t = 0; t < n; t++) p[t] = parsers[ks[t]];
            d->support_->process_stream_rounds(p.data(), from, counts, n, top);
            return;
        }
        for (uint32_t r = 0; r < top; r++) {
            for (uint32_t t = 0; t < n; t++) {
                if (r >= top - counts[t]) d->take_span(ids[ks[t]], from[t] + (r - (top - counts[t])), 1);
            }
        }
    }
};

// A single stream read where the pull path reads it a byte at a time.
struct STMChunkDecoder::SingleSpans {
    STMChunkDecoder* d;
    uint8_t id;
    void push(const uint8_t* b, uint32_t n) { d->take_span(id, b, n); }
};

namespace {

// The common case of StreamSpans: the k-th stream is that of the k-th
// configured ID (the streams are made in configuration order) and no byte
// is shown, so its bytes go straight to the k-th parser. The first stream's
// bytes are held (copied to join) until the next call, and a single byte of
// it that comes next joins them: the byte that stops an extraction while
// other streams hold bytes comes right after the run before it. The parser
// takes the two as one span, which it parses and lays out as the two in
// turn (nothing reaches a parser or the writer between them).
struct InOrderSpans {
    TracePluginSTMSupport* st;
    uint8_t* join;  // room for join_room bytes
    uint32_t join_room;
    uint32_t held = 0;  // the first stream's bytes in join
    void push(uint32_t k, const uint8_t* b, uint32_t n)
    {
        if (k == 0) {
            first(b, n);
            return;
        }
        settle();
        st->process_stream_span(&st->parser(k), b, n);
    }
    void rounds(const uint8_t* ks, const uint8_t* const* from, const uint32_t* counts, uint32_t n,
                uint32_t top)
    {
        settle();
        std::array<STMStreamParser*, kMaxCoreSightStreams> p;  // the first n set
        for (uint32_t t = 0; t < n; t++) p[t] = &st->parser(ks[t]);
        st->process_stream_rounds(p.data(), from, counts, n, top);
    }
    // The first stream's bytes: held, or with those held as one span.
    [[gnu::noinline]] void first(const uint8_t* b, uint32_t n)
    {
        if (n == 1 && held != 0 && held < join_room) {
            join[held] = b[0];
            st->process_stream_span(&st->parser(0), join, held + 1);
            held = 0;
            return;
        }
        settle();
        if (n < join_room) {
            std::memcpy(join, b, n);
            held = n;
            return;
        }
        st->process_stream_span(&st->parser(0), b, n);
    }
    // The held bytes to their parser (at the end of the frames too).
    void settle()
    {
        if (held == 0) return;
        st->process_stream_span(&st->parser(0), join, held);
        held = 0;
    }
};

// Full output of a single stream: the run so far goes to the stream's span
// step, and frames that the writer would lay out as they lie in the capture
// are copied whole (once the span step's search for the stream's first
// ASYNC is over).
struct FrameCopy {
    TracePluginSTMSupport* st;
    STMStreamParser* parser;
    size_t copied = 0;    // frames copied whole
    size_t restored = 0;  // bytes handed over from the run
    bool at_frame_start(const uint8_t* run, uint32_t& n)
    {
        if (n > 0) st->process_stream_span(parser, run, n);
        restored += n;
        n = 0;
        return parser->async_search_over && st->writer() && st->writer()->at_frame_start(parser->id);
    }
    void frames(const uint8_t* f, uint32_t count)
    {
        st->writer()->put_frames(f, count);
        copied += count;
    }
};

}  // namespace

void STMChunkDecoder::run_streams(uint32_t count, const uint8_t* ids)
{
    display_ = output_ && output_->rawPacketsShown();
    // The parser of each ID, looked up once per chunk (the first one
    // configured for an ID, as find_parser gives it).
    by_id_ = {};
    for (uint32_t i = count; i-- > 0;) by_id_[ids[i] & 0x7F] = &support_->parser(i);
    if (separate_streams_)
        run_separate_streams(count, ids);
    else
        run_frame_streams();
}

void STMChunkDecoder::run_frame_streams()
{
    CoreSight_Stream_Extractor& x = support_->extractor();
    // Several streams go over in one pass of the rest of the frames; a single
    // stream in runs (whole frames unpacked at once, the run written or
    // parsed at once), or as the pull path reads it a byte at a time where it
    // does (probe timestamps, raw packets shown). Every stream ends with the
    // frames. (At a chunk's start the streams are empty: every chunk reads
    // them to their end.)
    if (x.num_streams() > 1 && x.streams_ready()) {
        // (IDs configured again in another order keep their streams in the
        // order they were made.)
        bool in_order = !display_ && x.num_streams() <= TracePluginSTMSupport::kMaxIds;
        for (uint32_t k = 0; in_order && k < x.num_streams(); k++)
            in_order = support_->parser(k).id == x.stream_at(k)->id &&
                       by_id_[x.stream_at(k)->id & 0x7F] == &support_->parser(k);
        if (in_order) {
            // (The run of the single-stream road is free here.)
            if (run_.empty()) run_.resize(kRunSize);
            InOrderSpans spans{support_, run_.data(), static_cast<uint32_t>(run_.size())};
            x.extract_streams(spans);
            spans.settle();
        } else {
            StreamSpans spans(this, display_);
            x.extract_streams(spans);
        }
    } else if (x.single_ready()) {
        const uint8_t id = x.stream_at(0)->id;
        STMStreamParser* parser = by_id_[id & 0x7F];
        if (display_ || x.use_fsp_timestamps() || !parser) {
            SingleSpans spans{this, id};
            x.extract_single(spans);
        } else {
            while (x.run_ready()) take_run(parser);
        }
    }
    if (output_) output_->resetRawBytesLine();
}

void STMChunkDecoder::run_separate_streams(uint32_t count, const uint8_t* ids)
{
    CoreSight_Stream_Extractor& x = support_->extractor();
    // The first configured stream is read while it lasts; a stream's bytes
    // go over up to its next event at once, and a stream with none left
    // ends.
    while (!x.all_streams_ended()) {
        const uint8_t id = count > 0 && !x.stream_ended(ids[0]) ? ids[0] : x.next_stream();
        if (x.separate_ready(id)) {
            take_separate_run(id);
        } else {
            x.separate_end(id);
            if (output_) output_->resetRawBytesLine();
        }
    }
}

void STMChunkDecoder::take_run(STMStreamParser* parser)
{
    TracePluginSTMSupport& st = *support_;
    CoreSight_Stream_Extractor& x = st.extractor();
    if (run_.empty()) run_.resize(kRunSize);
    uint32_t n = 0;
    if (st.full_output() && plain_runs_ == 0) {
        FrameCopy copy{&st, parser};
        n = x.extract_run(run_.data(), static_cast<uint32_t>(run_.size()), copy);
        // A long run with fewer bytes copied whole than restored (frames of
        // one ID seldom in long rows): the plain run costs less there, for
        // the next kPlainRuns runs.
        const size_t restored = copy.restored + n;
        if (restored >= kRunSize / 4 && 15 * copy.copied < restored) plain_runs_ = kPlainRuns;
    } else {
        if (plain_runs_ > 0) plain_runs_--;
        n = x.extract_run(run_.data(), static_cast<uint32_t>(run_.size()));
    }
    if (n > 0) st.process_stream_span(parser, run_.data(), n);
}

void STMChunkDecoder::take_separate_run(uint8_t id)
{
    // The stream's bytes up to the next event due, the end of its bytes or
    // the commit that moves them, at once.
    CoreSight_Stream_Extractor& x = support_->extractor();
    bool stopped = false;
    const uint8_t* b = nullptr;
    const uint32_t n = x.separate_run(id, &b, &stopped);
    if (n > 0) separate_ids_with_bytes_[(id >> 6) & 1] |= uint64_t{1} << (id & 63);
    if (stopped && output_) output_->resetRawBytesLine();
    take_span(id, b, n);
    x.separate_consumed(id, n);
}

void STMChunkDecoder::take_span(uint8_t id, const uint8_t* b, uint32_t n)
{
    if (STMStreamParser* parser = by_id_[id & 0x7F]) {
        support_->process_stream_span(parser, b, n);
        if (display_) {
            for (uint32_t i = 0; i < n; i++) output_->flushRawBytesLine(b + i, 1);
        }
        return;
    }
    // (Every stream of a set-up that succeeded has a configured ID.)
    for (uint32_t i = 0; i < n; i++) {
        reformatter_->count_problem(TraceProblem::InvalidId);
        reformatter_->add_message(TP_EVENT_ERROR, "Invalid STM id %d", static_cast<int32_t>(id));
        if (display_) output_->flushRawBytesLine(b + i, 1);
    }
}

void STMChunkDecoder::end_chunk(bool last, uint32_t count)
{
    TracePluginSTMSupport& st = *support_;
    if (!st.writer()) return;
    if (last) {
        for (uint32_t i = 0; i < count; i++) {
            const STMCutPacket cut = st.parser(i).drain();
            if (cut.held > 0) warn(cut_packet_warning(st.parser(i).id, cut));
        }
    }
    st.writer()->flush();
    if (last) st.writer()->finish();
}

// ---- the plug-in ---------------------------------------------------------------------

namespace {

JsValue* stm_version_info()
{
    return JsValue_NewObject();
}

}  // namespace

JsValue* (*TracePluginVersionInfoProvider)() = stm_version_info;

TracePlugin* create_stm_plugin(TracePluginInterface* owner, const TracePluginInitData* init_data)
{
    if (!init_data || init_data->arch != static_cast<int32_t>(kTraceArchitectureSTM)) return nullptr;
    auto* p = new TracePluginSTM(owner, init_data);
    return p;
}

TracePluginSTM::TracePluginSTM(TracePluginInterface* owner, const TracePluginInitData* init)
    : TracePlugin(owner, init), TracePluginReformatter(owner, init), decoder_(this, this, &core_output_)
{
    setSkipCpuPlugin(true);
}

TracePluginSTM::~TracePluginSTM() = default;

const char* TracePluginSTM::getInfoString()
{
    return gen_strdup("ROZ Odeziz Edovo");
}

bool TracePluginSTM::configureArch()
{
    static_cast<void>(TracePluginReformatter::configureArch());
    plugin_info.timestamps_embedded_in_packets = 1;
    set_abs_timestamps_supported(absolute_timestamps_supported(&tgt_options));
    trigger_caps.clearEvents();
    decoder_.configure_sink(&tgt_options, sinkConfig());
    enableReformat();
    plugin_info.disabled = core_trace_disabled(&tgt_options, initData().core_num) ? 1 : 0;
    plugin_info.has_timestamps = 1;
    // The outputs are set up anew at every configuration: a configuration
    // that switches them off leaves no writer of an earlier one behind.
    decoder_.drop_outputs();
    if (tgt_options.getBool("STM Separate Plugin")) {
        setup_stm_outputs(&tgt_options, initData().core_num, true, &plugin_info.supports_shingle_decode);
    }
    if (GSwitch_Get(&gsw_ForceFullSTMOutput)) set_full_output(true);
    std::vector<std::string> item_problems = stm_item_warnings(tgt_options, stm_outputs_in_use(*this));
    if (id_count() == 0)
        decoder_.outputs_configured(stm_outputs_missing_reason(&tgt_options, initData().core_num), {},
                                    std::move(item_problems));
    else
        decoder_.outputs_configured({}, stm_id_item_problem(&tgt_options, ids_item(), ids(), id_count()),
                                    std::move(item_problems));
    return true;
}

bool TracePluginSTM::restoreState(JsValue* start_cookie)
{
    decoder_.restore_state(start_cookie != nullptr);
    return true;
}

void TracePluginSTM::decodeArch(DecodeInfo* info, DecodeResponse* response)
{
    current_request_ = info;
    current_response_ = response;
    STMChunk c;
    c.data = info->raw_data;
    c.length = info->raw_bytes;
    c.first_chunk = info->first_chunk;
    c.last_chunk = info->last_chunk;
    c.last_timestamp_set = info->last_timestamp_set;
    c.last_timestamp = info->last_timestamp;
    c.end_cookie = info->end_cookie;
    decoder_.set_chunk_end_packet_applicable(helperFamily().wd_is_applicable &&
                                             helperFamily().wd_is_applicable(&initData()));
    const TraceStatus status = decoder_.decode(c);
    response->stop_reason = status ? DECODE_STOP_CONTINUE : DECODE_STOP_WITH_MESSAGE;
    if (!status) {
        gen_free_hook(response->error_description);
        response->error_description = gen_strdup(status.message().c_str());
    }
    current_request_ = nullptr;
    current_response_ = nullptr;
}
