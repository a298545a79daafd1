// The decode driver: locating the raw trace of a Decode request
// (fetchRawData) and decoding one chunk (decode), from the choice of the
// output buffer to the response handed to the client.

#include <cstring>
#include <utility>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "shared/config/version_stamp.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_kvtlog.h"
#include "shared/platform/kvt_shmseg.h"
#include "shared/varne.h"

namespace {

// Names both the log channel and the log scope of decode.
const char kDecodeSignature[] = "void TracePlugin::decode(DecodeInfo *)";
const char kNoOutputBuffers[] = "No available output buffers";

// Prints the value into a string buffer and hands over its text; fillResponse stores it in the
// response, and DecodeResponse_Free frees it.
char* compactJSON(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return sb.detach();
}

// The first failure of a request is the one it answers with.
void failRequest(DecodeInfo* info, TraceStatus status)
{
    // A TraceStatus tests true while it is ok, so only a status that is still ok is replaced;
    // later failures are dropped.
    if (info->request_status) info->request_status = std::move(status);
}

// Parses a cookie text; a text that is not JSON makes the request fail.
void parseCookie(const char* text, JsValue** out, const char* what, DecodeInfo* info)
{
    // A null or empty text leaves *out untouched and is no error. A parse failure is logged and
    // becomes the request's status if it is the first failure.
    if (!text || !*text) return;
    UTString error;
    *out = JsParse(text, error);
    if (!*out) {
        char* message = gen_asprintf("Decode %s JsParse error: %s", what, error.c_str() ? error.c_str() : "");
        gen_error("%s", message);
        failRequest(info, TraceStatus::error(TraceErrorCode::kCookieNotJson, message ? message : ""));
        gen_free_hook(message);
    }
}

}  // namespace

// ---- Records --------------------------------------------------------------------------

void DecodeRequest_FreeCookies(DecodeRequest* request)
{
    if (!request) return;
    // Frees the three cookie texts and nulls each pointer.
    gen_free_and_null(&request->start_cookie);
    gen_free_and_null(&request->end_cookie);
    gen_free_and_null(&request->secondary_sync_cookie);
}

void DecodeInfo_Free(DecodeInfo* info)
{
    // Frees the parsed cookies, nulls them and sets the status back to ok, so the record reads as
    // a fresh request afterwards.
    if (!info) return;
    JsValue_Free(info->start_cookie);
    JsValue_Free(info->end_cookie);
    JsValue_Free(info->secondary_sync_cookie);
    info->start_cookie = info->end_cookie = info->secondary_sync_cookie = nullptr;
    info->request_status = TraceStatus::ok();
}

void DecodeResponse_Free(DecodeResponse* response)
{
    if (!response) return;
    JsValue_Free(response->start_cookie);
    JsValue_Free(response->end_cookie);
    gen_free_hook(response->start_cookie_str);
    gen_free_hook(response->end_cookie_str);
    gen_free_hook(response->error_description);
    *response = DecodeResponse{};
}

void DecodeResponse_Fail(DecodeResponse* response, const TraceStatus& status)
{
    // Marks the response as stopped with a message, replacing any earlier description with a copy
    // of the status text.
    response->stop_reason = DECODE_STOP_WITH_MESSAGE;
    gen_free_hook(response->error_description);
    response->error_description = gen_strdup(status.message().c_str());
}

// ---- fetchRawData --------------------------------------------------------------------

void TraceRawBytes::locate(const uint8_t* data, uint64_t present, const TraceRawArea& area)
{
    size = present;
    auto at = [&](const TraceRawRange& r) -> const uint8_t* {
        // A range is kept only if its offset lies within the bytes present; lengths are checked by
        // fetchRawData against the whole area, not here.
        return data && r.offset <= present ? data + r.offset : nullptr;
    };
    chunk = at(area.chunk);
    timestamps = at(area.timestamps);
}

void TracePlugin::fetchRawData(const DecodeRequest* request, DecodeInfo* info)
{
    if (!request || !info) return;
    const uint64_t unit = getRawPacketSize();

    // The chunk and the whole area, in 64 bits: the request must lie within
    // the bytes really present before anything is read.
    const bool with_timestamps =
        (plugin_info.has_timestamps && !plugin_info.timestamps_embedded_in_packets) ||
        plugin_info.use_timestamp_buffer_for_cycle_counts;
    const uint64_t offset = request->packet_offset;
    const uint64_t count = request->num_packets;
    const uint64_t max = request->max_packets;
    const uint64_t raw_area = unit * max;
    const uint64_t area = raw_area + (with_timestamps ? 8 * max : 0);
    const uint64_t raw_bytes = unit * count;
    // The chunk's ranges, for a request whose chunk lies in its area and
    // fits the record's 32-bit counts; otherwise none (it is refused below,
    // and nothing needs reading).
    const bool chunk_in_area =
        offset + count <= max && raw_bytes <= 0xFFFFFFFFu && (!with_timestamps || 8 * count <= 0xFFFFFFFFu);
    TraceRawArea wanted;
    wanted.size = area;
    if (chunk_in_area) {
        // Layout example: with unit 16, max 100 and timestamps, the raw area is 1600 bytes and the
        // whole area 2400. Offset 10 and count 5 then give the chunk {160, 80} and timestamps
        // {1680, 40}.
        wanted.chunk = {unit * offset, raw_bytes};
        if (with_timestamps) wanted.timestamps = {raw_area + 8 * offset, 8 * count};
    }

    // Bytes held for the previous request are given back before the source is asked again.
    releaseRawData();
    TraceRawBytes raw;
    TraceStatus fetched =
        raw_source_ ? raw_source_->fetch(*request, wanted, &raw)
                    : TraceStatus::error(TraceErrorCode::kNoRawSource, "Decode has no raw-trace source");
    // Release is owed whenever a source was asked, even if its fetch failed.
    raw_fetched_ = raw_source_ != nullptr;
    if (!fetched) {
        gen_error("%s", fetched.message().c_str());
        failRequest(info, std::move(fetched));
    } else {
        const uint64_t present = raw.size;
        // The whole area must be present, not only the chunk, and the chunk must have passed the
        // checks above.
        const bool fits = chunk_in_area && area <= present;
        if (!fits) {
            char* text = gen_asprintf(
                "Decode request out of range: %I64u units of %I64u bytes from unit %I64u "
                "of %I64u need %I64u bytes, %I64u present",
                count, unit, offset, max, area, present);
            // Where the request leaves what is there: the end of the bytes
            // present, or of the raw area the chunk runs past.
            const uint64_t met = area > present ? present : raw_area;
            // For example, an area of 2400 with 2000 present reports 2000. An area fully present
            // but a chunk running past max reports raw_area.
            failRequest(info, TraceStatus::error(TraceErrorCode::kRequestOutOfRange, text ? text : "", met));
            gen_free_hook(text);
        } else {
            // chunk_in_area has already bounded both byte counts to 32 bits.
            info->raw_bytes = static_cast<uint32_t>(raw_bytes);
            info->raw_data = raw.chunk;
            if (with_timestamps) {
                info->timestamp_bytes = static_cast<uint32_t>(8 * count);
                info->timestamps = raw.timestamps;
            }
        }
    }

    // The request's positional fields are copied whether or not the raw bytes were found, so
    // decode sees them even for a failed request.
    info->trigger_packet = request->trigger_packet;
    info->target_state = request->target_state;
    info->first_chunk = request->first_chunk;
    info->real_first_chunk = request->real_first_chunk;
    info->last_chunk = request->last_chunk;
    info->last_timestamp = request->last_timestamp;
    info->last_timestamp_set = request->last_timestamp_set;
    info->bytes_to_end = request->bytes_to_end;

    // A cookie that fails to parse fails the request, but the later cookies are still parsed.
    parseCookie(request->start_cookie, &info->start_cookie, "start_cookie", info);
    parseCookie(request->end_cookie, &info->end_cookie, "end_cookie", info);
    parseCookie(request->secondary_sync_cookie, &info->secondary_sync_cookie, "secondary_sync_cookie", info);
}

void TracePlugin::releaseRawData()
{
    // The source is released only after a fetch took place, and only once.
    if (raw_fetched_ && raw_source_) raw_source_->release();
    raw_fetched_ = false;
}

void TracePlugin::decodeRequest(const DecodeRequest& request)
{
    DecodeInfo info;
    // The order matters: decode reads the fetched raw bytes and parsed cookies, so they are freed
    // and released only after it returns.
    fetchRawData(&request, &info);
    setRequestFlags(request.shingle, request.sparse);
    decode(&info);
    DecodeInfo_Free(&info);
    releaseRawData();
}

// ---- Output rings of the bytestream -----------------------------------------------------

bool TracePlugin::bytestreamChosen() const
{
    // Bytestream output needs all five: the product switch, a plugin that can produce it, a trace
    // server that accepts it, shingle mode and a backend.
    return trace_product_switch(XSW_TraceBytestreamInPlugin) && plugin_info.can_output_bytestream &&
           init_data.traceserv_can_accept_bytestream && shingle && bytestream_backend_ != nullptr;
}

void TracePlugin::releaseBytestreamRing()
{
    rings_.releaseBytestreamRing();
    // The encoder is detached so it no longer points at the released ring.
    if (tbs_encoder) tbs_encoder->setBuffer(nullptr);
}

// ---- decode --------------------------------------------------------------------------------

void TracePlugin::answerWithoutOutput(const TraceStatus& failure)
{
    // With no output buffer, the response names no segment and no trigger; only the failure text
    // and the current task go back to the client.
    gen_error("%s", failure.message().c_str());
    DecodeResponse response;
    response.shm_key = KVT_SHMSEG_NO_KEY;  // names no segment: nothing to read
    DecodeResponse_Fail(&response, failure);
    response.opcode_miss_aid = tasks_.currentAid();
    response.trigger_packet_idx = TraceOutputRings::NO_TRIGGER;
    response.fixup_prevpid_offset = -1;
    if (client) client->DecodeResponse(&response);
    DecodeResponse_Free(&response);
}

void TracePlugin::decode(DecodeInfo* info)
{
    if (!info) return;
    // The call statistics of the log channel are the process's, as for
    // every channel (kept until the process ends).
    static LogChannel* channel = kvtlog_channel(kDecodeSignature);
    LogStackScope scope(kDecodeSignature, channel->mayLog());

    // Output form.
    const bool bytestream_output = bytestreamChosen();
    // Per-packet encoding also needs the direct-bytestream switch and a plugin that asks for it.
    const bool per_packet_bytestream =
        bytestream_output && GSwitch_Get(&gsw_TracePluginDirectBytestream) && wants_per_packet_bytestream_;
    chooseOutputForm(bytestream_output, per_packet_bytestream);
    const TraceStatus taken = takeOutputBuffer(info, bytestream_output, per_packet_bytestream);
    // When no buffer is taken, the client is answered at once and nothing is decoded.
    if (!taken) {
        answerWithoutOutput(taken);
        return;
    }

    resetOutput();
    rings_.holdFrontSlot(shingle && (plugin_info.has_tids || init_data.has_address_spaces));
    // startChunk may return a private copy of the raw bytes; decode then works on the copy and
    // puts the original pointer back before answering.
    uint8_t* private_copy = startChunk(info);
    const uint8_t* original_raw = private_copy ? info->raw_data : nullptr;
    if (private_copy) info->raw_data = private_copy;
    if (options_.inRandomDecompression()) randomDecompressionHook(info);
    startChunkOutput(info);

    timetags_.startChunk();
    // When chunks may be decoded in parallel, timestamp interpolation restarts on every chunk;
    // otherwise it restarts only on the first.
    if (plugin_info.can_decode_in_parallel || info->first_chunk) resetTimestampInterpolation(true);

    DecodeResponse response;
    response.fixup_prevpid_offset = -1;
    // decode_info points at the request only while decodeArch runs. A request that already failed
    // in fetchRawData skips decoding but still gets a response.
    decode_info = info;
    if (info->request_status) decodeArch(info, &response);
    decode_info = nullptr;

    // Trim to what the decoder keeps.
    rings_.trim(response.num_packets);
    settleStopReason(*info, bytestream_output, &response);

    stop_.decodeEnded();
    // This product switch discards every packet of the chunk from the count.
    if (trace_product_switch(XSW_TracePluginZeroOutput)) response.num_packets = 0;
    if (private_copy) {
        gen_free_hook(private_copy);
        info->raw_data = original_raw;
    }
    // An end cookie marked not valid also discards this chunk's packets.
    if (response.end_cookie_not_valid) response.num_packets = 0;

    // The overlap is told where the chunk ended, by its last marker and packet count.
    if (shingle) overlap_.chunkEnded(rings_.lastMarker(), outputPacketCount());

    rings_.forgetInstruction();
    if (problems_.any()) varne_log_string("Decoder Problems", problems_.describe().c_str());

    // Encoding runs after settleStopReason because that step may add packets that the bytestream
    // must carry.
    if (bytestream_output) encodeOutput(per_packet_bytestream, &response);
    fillResponse(bytestream_output, &response);

    // A bridge without a client still frees its response.
    if (client) client->DecodeResponse(&response);
    DecodeResponse_Free(&response);
}

TraceStatus TracePlugin::takeOutputBuffer(const DecodeInfo* info, bool bytestream_output,
                                          bool per_packet_bytestream)
{
    // Output buffers: packets in shared memory unless they are encoded. A
    // segment that cannot be made fails this decode only: the next one
    // tries again.
    if (rings_.hasPacketRing() && bytestream_output == rings_.packetRingShared()) releaseOutputBuffers();
    if (!rings_.hasPacketRing()) {
        // The ring is made in shared memory exactly when the packets themselves are the output.
        const TraceStatus made = createPacketRing(!bytestream_output);
        if (!made) return made;
    }

    // A trace server of version 8 or more never lets a buffer it holds be
    // written: when it holds both, this decode fails (and the process goes
    // on serving) instead of ending the process, which a server that
    // never gives a buffer back would otherwise do at will.
    const bool strict_hand_over = traceserv_version >= TRACESERV_VERSION_BUFFER_HAND_OVER;
    if (!bytestream_output) {
        // With older servers, the packet buffer is taken whether or not it is free.
        if (strict_hand_over && !rings_.packetBufferFree())
            return TraceStatus::error(TraceErrorCode::kOutputUnavailable, kNoOutputBuffers);
        (void)rings_.takePacketBuffer();
        return TraceStatus::ok();
    }
    TBS_EncoderParams params;
    params.has_address_spaces = init_data.has_address_spaces;
    params.default_aid = default_aid;
    params.per_packet = per_packet_bytestream;
    params.time_backwards_warned = &process_state_->bytestream_time_backwards_warned;
    // The encoder is made once and reused; on a first chunk it is told a new trace starts.
    if (!tbs_encoder)
        tbs_encoder.reset(bytestream_backend_->createEncoder(params));
    else if (info->first_chunk)
        tbs_encoder->newTrace();
    const TraceStatus made =
        rings_.createBytestreamRing(*bytestream_backend_, plugin_info.output_buffer_size);
    if (!made) return made;
    if (strict_hand_over && !rings_.bytestreamBufferFree())
        return TraceStatus::error(TraceErrorCode::kOutputUnavailable, kNoOutputBuffers);
    (void)rings_.takeBytestreamBuffer();
    // The encoder writes into the bytestream ring taken for this decode.
    if (tbs_encoder) tbs_encoder->setBuffer(rings_.bytestream());
    if (trace_product_switch(XSW_TraceBytestreamStats) && (info->raw_bytes || info->timestamp_bytes))
        gen_info("%lu bytes raw trace data, %lu bytes timestamp data", info->raw_bytes,
                 info->timestamp_bytes);
    return TraceStatus::ok();
}

uint8_t* TracePlugin::startChunk(DecodeInfo* info)
{
    // State carried between chunks is cleared only on a trace's first chunk; last_timetag is set
    // to all ones.
    if (info->first_chunk) {
        suppress_output = false;
        tasks_.forgetTaskPacket();
        report_prev_task_fixup = false;
        unknown_opcode_reported = false;
        last_timetag = ~0ULL;
        timetags_.restartIncreasingTimeTags();
        overlap_.firstChunk();
    }

    // An active overlap ends when a new trace starts or when shingle mode is off.
    if (overlap_.active() && (info->first_chunk || !shingle)) overlap_.end();

    (void)restoreStateWithTasks(info->start_cookie);

    // Random decompression may change the raw bytes: it works on a copy.
    uint8_t* private_copy = nullptr;
    // The copy is made only in random decompression and only when raw bytes exist; otherwise null
    // is returned, telling decode there is nothing to free or restore.
    if (options_.inRandomDecompression() && info->raw_bytes && info->raw_data)
        private_copy = static_cast<uint8_t*>(gen_memdup(info->raw_data, info->raw_bytes));
    return private_copy;
}

void TracePlugin::startChunkOutput(const DecodeInfo* info)
{
    if (shingle) {
        timetags_.setSleepDynamic(false);
        // In shingle mode, the start of an overlap is marked with text when raw packets or chunk
        // boundaries are shown.
        if ((options_.displayRawPackets() || GSwitch_Get(&gsw_TraceDisplayChunkBoundaries)) &&
            overlap_.active())
            addTextPackets("Shingle overlap start");
    }

    // Per-trace flags reset and the OS helper starts on the first chunk; with raw packet display,
    // the program and version are written as text.
    if (info->first_chunk) {
        problem_notified = false;
        missing_opcode_reported = false;
        if (os_helper) os_helper->startDecode(trace_os_decode_start(info));
        if (options_.displayRawPackets()) {
            const char* program = gen_getprogname();
            const char* version = version_stamp_product(2);
            addTextPackets("%s, %s", program ? program : "", version ? version : "");
        }
    }

    // A file left open by an earlier chunk is closed before deciding whether to open a new one.
    if (raw_packets_file) {
        fclose(raw_packets_file);
        raw_packets_file = nullptr;
    }
    // A new file needs raw packet display, shingle mode, the file switch and a set directory.
    if (!options_.displayRawPackets() || !shingle || !GSwitch_Get(&gsw_TraceRawPacketsToFile)) return;
    if (!raw_packets_text_dir) {
        addMessage(TP_EVENT_ERROR, "raw_packets_text_dir is not valid");
        return;
    }
    // The name holds the core, process id and bytes to end, plus "_overlap" in overlap; mode "a"
    // appends to a file of the same name.
    char* name = gen_asprintf("debug_trace_core%d_pid%d_bte%I64d%s.txt", init_data.core_num, gen_getpid(),
                              static_cast<int64_t>(info->bytes_to_end), overlap_.active() ? "_overlap" : "");
    char* path = gen_path_join(raw_packets_text_dir, name);
    // Text mode: lines end with LF on this system.
    raw_packets_file = gen_fopen(path, "a");
    varne_log_string("Decoder Debug Text", path);
    gen_free_hook(path);
    gen_free_hook(name);
}

void TracePlugin::settleStopReason(const DecodeInfo& info, bool bytestream_output, DecodeResponse* response)
{
    // A failed request answers with its failure unless a stop with a message is pending; any stop
    // text taken here is freed unused.
    if (!info.request_status && !stop_.message()) {
        // The request could not be served: it answers with its failure, and
        // any stop asked for meanwhile is answered with it.
        gen_free_hook(stop_.take());
        DecodeResponse_Fail(response, info.request_status);
    } else if (stop_.requested()) {
        // A requested stop answers with its message, or as continue when it has none.
        if (char* message = stop_.take()) {
            response->stop_reason = DECODE_STOP_WITH_MESSAGE;
            gen_free_hook(response->error_description);
            response->error_description = message;
        } else {
            response->stop_reason = DECODE_STOP_CONTINUE;
        }
    } else if (response->stop_reason == DECODE_STOP_END ||
               (response->stop_reason == DECODE_STOP_CONTINUE && (info.last_chunk || overlap_.active()))) {
        settleEndOfTrace(info, bytestream_output, response);
    } else if (bytestream_output) {
        if (response->stop_reason == DECODE_STOP_WITH_MESSAGE) {
            addEventPacket(TP_EVENT_ERROR);
            if (response->error_description) addTextPackets("%s", response->error_description);
            if (shingle) addEventPacket(TP_EVENT_TRACE_DISABLED);
            response->num_packets = outputPacketCount();
        } else if (response->stop_reason == DECODE_STOP_OPCODE_MISS) {
            if (options_.readTargetOpcodes()) {
                gen_warning("Reading opcodes from target not supported with bytestream.");
            } else {
                addEventPacket(TP_EVENT_UNKNOWN_OPCODE);
                addTextPackets("Opcode at 0x%I64x not available. Aborting decoding.",
                               response->opcode_miss_addr);
            }
            response->num_packets = outputPacketCount();
        }
    }
}

void TracePlugin::settleEndOfTrace(const DecodeInfo& info, bool bytestream_output, DecodeResponse* response)
{
    // In overlap, a pending stop or the last chunk keeps the decode going. Otherwise the trace
    // ends, and an overlap with output gets a some-trace-missing event.
    if (overlap_.active() && (stop_.pending() != 0 || info.last_chunk)) {
        response->stop_reason = DECODE_STOP_CONTINUE;
    } else {
        response->stop_reason = DECODE_STOP_END;
        if (overlap_.active() && response->num_packets > 0) {
            addEventPacket(TP_EVENT_SOME_TRACE_MISSING);
            response->num_packets = outputPacketCount();
        }
    }
    // An end-task packet closes the last task when tasks are tracked and an instruction or task
    // packet is outstanding.
    if ((info.last_chunk || overlap_.active()) && (shingle || bytestream_output) &&
        (instructionPending() || tasks_.taskPacketWritten()) &&
        (plugin_info.has_tids || init_data.has_address_spaces)) {
        addEndTaskPacket(false);
        response->num_packets = outputPacketCount();
    }
}

void TracePlugin::encodeOutput(bool per_packet_bytestream, DecodeResponse* response)
{
    TS_Packet_Buf* packets = rings_.current();
    TBS_StreamBufInterface* tbs_buf = rings_.bytestream();
    if (!tbs_encoder || !tbs_buf) return;
    // Without per-packet encoding, the whole ring is encoded here after its time tags are made
    // increasing; with it, the encoder only flushes what it holds.
    if (!per_packet_bytestream) {
        makeTimeTagsIncreasing(packets->begin, packets->packetCount());
        tbs_encoder->encode(packets->begin, packets->packetCount(), packets->marker_base,
                            packets->markerCount());
    } else {
        tbs_encoder->flush();
    }
    response->num_packets = tbs_buf->packetCount();
    // The previous-task fixup is reported once: the flag is cleared when an offset is handed out.
    if (report_prev_task_fixup && tbs_buf->fixupOffset() >= 0) {
        report_prev_task_fixup = false;
        response->fixup_prevpid_offset = tbs_buf->fixupOffset();
    }
}

void TracePlugin::fillResponse(bool bytestream_output, DecodeResponse* response)
{
    TS_Packet_Buf* packets = rings_.current();
    TBS_StreamBufInterface* tbs_buf = bytestream_output ? rings_.bytestream() : nullptr;
    // Cookies go back as compact JSON text; the JSON values are freed, so the response carries
    // only strings.
    if (response->start_cookie) {
        response->start_cookie_str = compactJSON(response->start_cookie);
        JsValue_Free(response->start_cookie);
        response->start_cookie = nullptr;
    }
    if (response->end_cookie) {
        response->end_cookie_str = compactJSON(response->end_cookie);
        JsValue_Free(response->end_cookie);
        response->end_cookie = nullptr;
    }

    // The client reads the bytestream segment when there is one, and the packet ring's otherwise.
    if (tbs_buf) {
        response->shm_key = tbs_buf->key();
        response->bytestream_bytes = tbs_buf->bytesWritten();
    } else {
        response->shm_key = packets->key;
        response->bytestream_bytes = 0;
    }
    response->opcode_miss_aid = tasks_.currentAid();

    // The self-check compares the bytestream against the packet stream, warning first if the
    // packet counts differ.
    if (tbs_buf && trace_product_switch(XSW_TraceBytestreamInPluginCheck) && !check_.on()) {
        if (tbs_buf->packetCount() != packets->packetCount())
            gen_error("bytestream has %ld packets, but packet stream has %ld packets", tbs_buf->packetCount(),
                      packets->packetCount());
        TBS_CheckParams check;
        check.has_address_spaces = init_data.has_address_spaces;
        check.has_tids = plugin_info.has_tids != 0;
        check.has_unexecuted = plugin_info.has_unexecuted != 0;
        check.cpu_major = init_data.cpu_type.cpuMajorType;
        check.default_aid = default_aid;
        check.opcodes = &bytestream_opcode_cache;
        bytestream_backend_->selfCheck(check, tbs_buf, packets->begin, packets->packetCount());
    }

    if (tbs_buf) {
        response->num_markers = tbs_buf->markerCount();
        response->packet_offset = tbs_buf->packetOffset();
        response->num_pids = tbs_buf->pidCount();
        varne_log_printf("Bytestream", "response: %u packets (offset=%u), %u markers, %u pids",
                         response->num_packets, response->packet_offset, response->num_markers,
                         response->num_pids);
    } else {
        response->num_markers = outputMarkerCount();
        response->packet_offset = packets->packetOffset();
        response->num_pids = 0;
    }
    // The raw packets file is closed at the end of every chunk.
    if (raw_packets_file) {
        fclose(raw_packets_file);
        raw_packets_file = nullptr;
    }
    response->trigger_packet_idx = rings_.triggerIndex();
}
