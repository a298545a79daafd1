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

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_status.h"
#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "dbserv/trace/trace_plugins/stm/coresight_timestamp_state.h"
#include "dbserv/trace/trace_plugins/stm/trace_data_buffer.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_reformat.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"

struct JsValue;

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

// The decode's configuration, resolved from the configuration items once
// per configuration of the plug-in (configure_sink) and read by every
// decode.
struct STMDecodeConfig {
    int32_t sink_kind = TRACE_SINK_TRACE_PORT;  // of "Trace Sink" (decode_trace_sink)
    bool hsst = false;                          // "HSST"
    bool raw_data = false;                      // "STM Raw Data Packet"
    bool verify_packets = false;                // "Plugin Reformat Packet Verify"
    // "ETM4 Probeserv disables FSP timestamps when CoreSight timestamps
    // enabled"
    bool probe_disables_fsp_timestamps = false;
};

// What the chunk decoder writes through the decode core besides the
// reformatter's messages: the raw-packets lines (the raw-bytes line of
// each stream byte, the stop-reason line) and the chunk-end packet.
class STMCoreOutput {
public:
    virtual ~STMCoreOutput() = default;
    // Whether raw packets are shown (each stream byte then ends the
    // raw-bytes line).
    virtual bool rawPacketsShown() const = 0;
    // A line about the chunk: to the raw-packets file while one is open,
    // else as text packets when raw packets are shown.
    virtual void chunkInfoLine(const char* text) = 0;
    // Ends the raw-bytes line with the bytes that were consumed, and
    // starts a new line.
    virtual void flushRawBytesLine(const uint8_t* bytes, uint32_t count) = 0;
    virtual void resetRawBytesLine() = 0;
    // The time-tagged packet at the end of a chunk, at the last probe
    // timestamp converted by the timestamp state (which reports its
    // conversion problems through the core).
    virtual void addChunkEndPacket(CoreSightTimestampState& timestamps, uint64_t probe_timestamp) = 0;
    // Tells the user why a decode cannot give the output asked for (a
    // configuration or a request to change); nothing by default.
    virtual void warnUser(const char* text) { static_cast<void>(text); }
};

// The plug-in's core output: the core's raw-packets file, raw-bytes line
// and adders.
class TracePluginSTMCoreOutput final : public STMCoreOutput {
public:
    explicit TracePluginSTMCoreOutput(TracePlugin& plugin) : plugin_(plugin) {}
    bool rawPacketsShown() const override;
    void chunkInfoLine(const char* text) override;
    void flushRawBytesLine(const uint8_t* bytes, uint32_t count) override;
    void resetRawBytesLine() override;
    void addChunkEndPacket(CoreSightTimestampState& timestamps, uint64_t probe_timestamp) override;
    void warnUser(const char* text) override;

private:
    TracePlugin& plugin_;
};

class STMChunkDecoder {
public:
    // The three roles the decode runs over: the STM support (extractor,
    // parsers, writer), the reformatter operations (messages, injected
    // events) and the core output. output may be null (no raw-packets
    // lines, no chunk-end packet): the decoding layers can then run on
    // their own.
    // The support's parsers take the decoder's timestamp base until the
    // decoder goes.
    STMChunkDecoder(TracePluginSTMSupport* support, TracePluginReformatterOps* reformatter,
                    STMCoreOutput* output);
    ~STMChunkDecoder();
    STMChunkDecoder(const STMChunkDecoder&) = delete;
    STMChunkDecoder& operator=(const STMChunkDecoder&) = delete;

    // Configuration: the decode's configuration items, and the sink choice
    // as the reformatter read it (its separate-streams choice is also told
    // to the reformatter operations). The one-argument form reads the sink
    // choice from the items, for a decoder without a reformatter plug-in.
    void configure_sink(const TraceConfigItems* items, const ReformatSinkConfig& sink);
    void configure_sink(const TraceConfigItems* items);
    const STMDecodeConfig& config() const { return config_; }
    // Configuration, before the outputs are set up again: the old writer and
    // ID list go, so that outputs switched off leave no writer behind.
    void drop_outputs();
    // Configuration, after the outputs are set up: why no stream is
    // configured (empty when one is), why the ID item names a stream no
    // trace source can have (empty when it does not), and the warnings of
    // items read other than meant (stm_item_warnings). Every warning of the
    // decodes is given again for the new configuration.
    void outputs_configured(std::string missing_reason, std::string id_problem = {},
                            std::vector<std::string> item_problems = {});
    // A decode without a saved state (no start cookie) restarts the
    // extractor's frame unpacking; the streams are kept unless absolute
    // timestamps are supported.
    void restore_state(bool have_state);

    // Decodes one chunk with the configuration of the last configure_sink.
    // An error (the decode's stop reason DECODE_STOP_WITH_MESSAGE, with
    // the message) when the extractor cannot be set up; otherwise ok
    // (DECODE_STOP_CONTINUE).
    [[nodiscard]] TraceStatus decode(const STMChunk& chunk);

    // Whether the chunk-end time-tagged packet is wanted
    // (WDTraceHelper::isApplicable of the plug-in's init data).
    void set_chunk_end_packet_applicable(bool applicable) { chunk_end_packet_applicable_ = applicable; }
    // The separate-streams choice of the last configure_sink.
    bool separate_streams() const { return separate_streams_; }
    // The timestamp state: which timestamps the decodes use, and their
    // conversion for the chunk-end packet.
    const CoreSightTimestampState& timestamps() const { return timestamps_; }
    void set_timestamp_mode(uint32_t mode) { timestamps_.mode = mode; }

private:
    // The stages of a decode, in order: the first chunk of a trace starts
    // the output afresh (the writer's file, the parsers), the frame source
    // and extractor are set up over the chunk, every stream byte is run
    // through, and the chunk ends (the output flushed; at the trace's last
    // chunk the parsers drained and the file finished).
    void start_trace(const STMChunk& chunk, uint32_t count);
    [[nodiscard]] TraceStatus set_up_source(const STMChunk& chunk, const uint8_t* ids, uint32_t count);
    void run_streams(uint32_t count, const uint8_t* ids);
    // The stream loop of each kind of source. Frames (of an on-chip buffer
    // or a probe capture): every stream of the rest of the frames in one
    // pass, or the single stream's runs, or the single stream as the pull
    // path reads it a byte at a time (raw packets shown, probe timestamps).
    // Trace data buffers: a stream's run up to its next event, and the end
    // of a stream with nothing left.
    void run_frame_streams();
    void run_separate_streams(uint32_t count, const uint8_t* ids);
    // The steps of the loops: a run of the single stream of frames (its
    // frames copied whole where full output lays them out as they lie), and
    // a run of a stream of trace data buffers up to its next event.
    void take_run(STMStreamParser* parser);
    void take_separate_run(uint8_t id);
    // n bytes of a stream read in a row with nothing delivered between them:
    // to the parser of the stream's ID, each shown on its raw-bytes line
    // when raw packets are shown.
    void take_span(uint8_t id, const uint8_t* bytes, uint32_t n);
    // The sinks of the extractor's block paths of frames.
    struct StreamSpans;
    struct SingleSpans;
    void end_chunk(bool last, uint32_t count);
    // The warnings of a decode that ended normally, at its last chunk: the
    // bytes that continuations without a start cookie dropped, a capture
    // that does not read as the configured sink's, configured IDs that never
    // appeared, and streams that held no ASYNC.
    void warn_at_end(uint32_t count, const uint8_t* ids);
    void warn_without_async(uint32_t count, const uint8_t* ids);
    void warn_never_appeared(uint32_t count, const uint8_t* ids);
    // The warning that names the parallel capture's chunks before the last
    // that were not read whole (short or cut inside a packet; at least one
    // of them), with the packets read out of step up to the last of them
    // and the bytes lost in all; out_of_step: the packets read and the
    // protocol errors they gave when the chunks after them were read out
    // of step, else empty.
    std::string unread_chunks_warning(const std::string& out_of_step) const;
    // A trace data buffer dropped whole, and why: said at each Decode.
    void warn_buffer_dropped(const std::string& reason);
    // Whether a configured ID's bytes came in this decode: an ID change
    // named it (frames), or a trace data buffer brought bytes of it.
    bool appeared(uint8_t id) const;
    // The source IDs whose bytes held an ASYNC in this decode (the
    // configured ones as their parsers saw them, the others as the
    // extractor's search found them), as a list, and how many.
    std::string ids_with_async(uint32_t* listed) const;
    // The extractor's search for ASYNCs in the bytes of IDs not configured,
    // set for the chunk: while a warning could still name what it finds.
    void hunt_asyncs(uint32_t count);
    void warn(const std::string& text);

    // What the user has been told since the configuration (each once).
    bool told_missing_outputs_ = false;
    bool told_sink_ = false;
    bool told_ids_ = false;
    bool told_async_ = false;
    bool told_id_problem_ = false;
    bool told_item_problems_ = false;
    std::string missing_outputs_;
    std::string id_problem_;
    std::vector<std::string> item_problems_;
    // Since the decode's first chunk: its raw bytes, and the continuations
    // without a start cookie and the bytes of a stream they dropped.
    uint64_t decode_bytes_ = 0;
    // A byte of the decode's chunks was not zero (false: all were, so far).
    bool nonzero_bytes_ = false;
    // The chunks before the last that a parallel capture's frame source does
    // not read whole, which reads whole 8-byte packets of each chunk: those
    // cut inside a packet (at least one packet long, the length not a
    // multiple of 8), the first one's length and the bytes after their last
    // whole packets, which are not read; and those shorter than a packet
    // (not read at all), and their bytes.
    uint32_t cut_packet_chunks_ = 0;
    uint32_t cut_packet_chunk_ = 0;
    uint64_t cut_packet_bytes_ = 0;
    uint32_t short_chunks_ = 0;
    uint64_t short_chunk_bytes_ = 0;
    // The packets of those chunks and of the chunks between them that were
    // read out of step (from a chunk start that is no packet boundary of
    // the capture, so each packet read lies across two of the capture's
    // and their bytes are lost), and those read since the last chunk not
    // read whole (the last chunk's among them), which count only if another
    // such chunk follows before the last chunk; else they tell that the
    // chunks after it were read out of step.
    uint64_t out_of_step_packets_ = 0;
    uint64_t out_of_step_pending_ = 0;
    // The whole 8-byte packets of the decode's chunks, each read from its
    // chunk's start: what a parallel capture's frame source read.
    uint64_t packets_read_ = 0;
    uint32_t restarts_ = 0;
    uint64_t restart_dropped_ = 0;
    // restore_state without a state: the ID in force before the extractor
    // started afresh (kept until the chunk's decode).
    bool restarted_ = false;
    uint8_t restart_id_ = kCoreSightNoId;
    // The IDs whose bytes the continuations dropped (bit id).
    std::array<uint64_t, 2> restart_lost_ids_{};
    // Separate streams: the IDs whose streams took bytes in the decode (bit
    // id).
    std::array<uint64_t, 2> separate_ids_with_bytes_{};

    // The three frame sources (one per kind of capture), the one set up over
    // the chunk being decoded, and the timestamp state.
    Parallel_CoreSight_Reformatter parallel_;
    HSST_CoreSight_Reformatter hsst_;
    ETB_CoreSight_Reformatter etb_;
    Abstract_CoreSight_Frame_Source* current_source_ = nullptr;
    CoreSightTimestampState timestamps_;
    bool separate_streams_ = false;
    bool chunk_end_packet_applicable_ = false;

    STMDecodeConfig config_;
    STMTimestampBase timestamp_base_;
    TracePluginSTMSupport* support_ = nullptr;
    TracePluginReformatterOps* reformatter_ = nullptr;
    STMCoreOutput* output_ = nullptr;
    // Of the chunk being decoded: raw packets are shown (each stream byte
    // ends the raw-bytes line), and the parser of each ID.
    bool display_ = false;
    std::array<STMStreamParser*, 128> by_id_{};
    // The run of stream bytes that the extractor hands over at once (made
    // at the first run: a decoder that never sees one pays nothing).
    std::vector<uint8_t> run_;
    static constexpr size_t kRunSize = 64 * 1024;
    // Runs of full output left to take without copying frames whole.
    uint32_t plain_runs_ = 0;
    static constexpr uint32_t kPlainRuns = 16;
};

// ---- the plug-in ---------------------------------------------------------------

// The STM architecture plug-in: it decodes no instructions; it separates
// the streams of the configured CoreSight IDs and writes them to the STM and
// IET output files. What it adds through the core's adders is never
// delivered: a decode leaves num_packets at 0.
class TracePluginSTM : public TracePluginReformatter, public TracePluginSTMSupport {
public:
    TracePluginSTM(TracePluginInterface* owner, const TracePluginInitData* init_data);
    ~TracePluginSTM() override;

    const char* getArchName() override { return "STM"; }
    // A new copy, owned by the caller.
    const char* getInfoString() override;
    uint32_t getRawPacketSize() override { return 1; }
    void appInfoUpdated() override {}
    void decodeArch(DecodeInfo* info, DecodeResponse* response) override;
    bool restoreState(JsValue* start_cookie) override;

    uint64_t convert_timestamp(uint64_t probe_timestamp) override { return probe_timestamp; }
    bool wants_clock_sync() override { return false; }
    uint64_t clock_sync_tag() override { return 0; }

    // The chunk decoder, for what it resolved at configuration.
    const STMChunkDecoder& chunkDecoder() const { return decoder_; }

protected:
    // The architecture step of TracePlugin::configure: the reformatter's
    // options, then the STM plug-in's flags and outputs.
    bool configureArch() override;

private:
    TracePluginSTMCoreOutput core_output_{*this};  // before the decoder that uses it
    STMChunkDecoder decoder_;
    // The request and response of the decode in progress (null between
    // decodes).
    DecodeInfo* current_request_ = nullptr;
    DecodeResponse* current_response_ = nullptr;
};

// The decoder for the init data: an STM plug-in for architecture 48, else
// null. owner may be null (the direct front end sets the client later).
TracePlugin* create_stm_plugin(TracePluginInterface* owner, const TracePluginInitData* init_data);

// The plug-in's version information for "-XTracePluginVersionInfo": a new
// empty JSON object. Set by this unit.
extern JsValue* (*TracePluginVersionInfoProvider)();
