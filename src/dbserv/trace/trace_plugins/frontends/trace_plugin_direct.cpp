/*
 * Runs a decoder driven by JSON messages on its input, writing each decoder callback back as one
 * JSON line on standard output. handleMsg dispatches each split message by its "msg" name to a
 * handler that checks the members and then calls the decoder. The raw trace comes from a
 * shared-memory source by default. Recording wraps that source so that what it reads is logged to
 * the transcript; replay swaps in a source that serves blocks from the transcript. This object
 * owns the decoder and the source, and re-points the decoder whenever the source is replaced.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_decoder_setup.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_init_file.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_transcript.h"
#include "dbserv/trace/trace_plugins/frontends/trace_raw_sources.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_sort.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"
#include "shared/platform/kvt_shmseg.h"

namespace {

// Returns null both when the key is absent and when it holds another kind, so callers test
// presence and type in one step.
const JsValue* member(const JsValue* obj, const char* key, uint32_t kind)
{
    JsValue* v = nullptr;
    return JsValue_ObjGet(obj, key, &v) && v->kind == kind ? v : nullptr;
}

// Every element of the array is an integer.
bool allIntegers(const JsValue* arr)
{
    // Null elements count as non-integers. handleValidateReconstructorSetup relies on this check
    // before reading value.integer directly.
    for (uint32_t i = 0; i < arr->count; ++i)
        if (!arr->value.elements[i] || arr->value.elements[i]->kind != JS_INT) return false;
    return true;
}

}  // namespace

// Decoding reads shared memory directly until startRecording or startReplay replaces source_.
TracePluginDirect::TracePluginDirect()
    : transcript_(std::make_unique<TracePluginTranscript>()), source_(std::make_unique<ShmRawSource>())
{
    // The replies go to standard output and the warnings to standard
    // error: no output file may be the file of either.
    gen_set_reply_descriptor(STDOUT_FILENO);
    gen_set_warning_descriptor(STDERR_FILENO);
}

TracePluginDirect::~TracePluginDirect()
{
    gen_set_reply_descriptor(-1);
    gen_set_warning_descriptor(-1);
    tracePluginDropDecoder(plugin);
    gen_free_and_null(&input_);
}

// Drops the previous decoder before taking the new one. Unlike tracePluginSetUpDecoder, this sets
// only the client, raw source and process state.
void TracePluginDirect::setPlugin(std::unique_ptr<TracePlugin> decoder)
{
    tracePluginDropDecoder(plugin);
    plugin = std::move(decoder);
    if (!plugin) return;
    plugin->setClient(this);
    plugin->setRawSource(source_.get());
    plugin->setProcessState(tracePluginProcessState());
    tracePluginSetCurrent(plugin.get());
}

void TracePluginDirect::startRecording(const char* directory, const char* init_file)
{
    transcript_->startRecording(directory, init_file);
    logTo(transcript_->messagesFd());
    replay_ = nullptr;
    // Assigning source_ destroys the previous source, so the decoder must be re-pointed at once or
    // it would keep a pointer to freed memory. replay_ is cleared first because recording and
    // replay exclude each other.
    source_ = std::make_unique<RecordingRawSource>(std::make_unique<ShmRawSource>(), transcript_.get());
    if (plugin) plugin->setRawSource(source_.get());
}

void TracePluginDirect::startReplay(const char* directory)
{
    transcript_->startReplay(directory);
    char* messages = gen_path_join(directory, "messages.json");
    // Names the input in handleTextOutside's warnings. The joined path is copied into the string
    // and its allocation freed.
    inputName_ = messages;
    gen_free_hook(messages);
    auto replay = std::make_unique<ReplayRawSource>(transcript_.get());
    // A non-owning view kept for blockAvailable; source_ owns the object.
    replay_ = replay.get();
    source_ = std::move(replay);
    if (plugin) plugin->setRawSource(source_.get());
}

int TracePluginDirect::replayMessagesFd() const
{
    // Returns -1 unless a replay is running.
    return replay_ ? transcript_->messagesFd() : -1;
}

void TracePluginDirect::openOutputLog(const char* path)
{
    transcript_->openOutputLog(path);
}

bool TracePluginDirect::feedInput(const char* data, int32_t count)
{
    // Null or empty input feeds nothing. Otherwise the writable buffer only ever grows: after 100
    // bytes, a 40-byte input reuses the 100-byte buffer, and a 150-byte input reallocates to
    // exactly 150.
    if (!data || count <= 0) return feed(nullptr, 0);
    // The splitter parses in place, so it gets a writable copy.
    if (count > inputCapacity_) {
        input_ = static_cast<char*>(gen_realloc_hook(input_, count));
        inputCapacity_ = count;
    }
    memcpy(input_, data, static_cast<size_t>(count));
    return feed(input_, count);
}

void TracePluginDirect::dataReceived(const char* data, int32_t count)
{
    (void)feedInput(data, count);
}

void TracePluginDirect::reportError(const char*) {}

void TracePluginDirect::reportUnfinishedInput(const char* source)
{
    // Warns only when the input stopped partway through a message.
    if (hasUnfinishedMessage())
        gen_warning("%s: %s ended inside an unfinished message of %d bytes; it is not handled", modeName(),
                    source, pendingLength());
}

void TracePluginDirect::handleTextOutside(uint64_t line)
{
    gen_warning(
        "%s: line %llu of %s holds text outside any message; it is skipped, and a '{' in it still "
        "begins a message (JSON has no comments)",
        modeName(), static_cast<unsigned long long>(line), inputName_.c_str());
}

bool TracePluginDirect::isDisconnected()
{
    return isInputClosed();
}

void TracePluginDirect::outputFailed(int32_t error)
{
    // A reader that went away (the end of a pipeline that stopped reading)
    // ends the answers without a word, as it ends any program's output.
    if (error == EPIPE) return;
    // Every other write error marks the answers as lost and is reported on each failure.
    answersLost_ = true;
    // On standard error itself: through the message hook it would be one
    // more answer on the standard output that failed.
    tracePluginMessageToStandardError(
        3, "Unable to write standard output: %s; the answers from there on are lost", strerror(error));
}

// ---------------------------------------------------------------------------
// Output lines

void TracePluginDirect::sendMessage(JsValue* msg)
{
    // Takes ownership of msg and frees it once printed. Each line ends with a newline so that
    // every message is a single line.
    StringBuffer sb;
    JsValue_Print(&sb, msg);
    sb.appendChar('\n');
    JsValue_Free(msg);
    // Each line is in the output pipe before the next decode starts, so a
    // run that is interrupted keeps the lines of what it finished (a replay
    // turns no event loop that would send queued lines on).
    writeData(sb.text(), sb.length(), false);
}

namespace {

JsValue* newMessage(const char* name)
{
    JsValue* msg = JsValue_NewObject();
    (void)JsValue_ObjAddStr(msg, "msg", name);
    return msg;
}

}  // namespace

void TracePluginDirect::DecodeResponse(struct DecodeResponse* response)
{
    JsValue* msg = newMessage("DecodeResponse");
    JsValue* params = DecodeResponse_ToJSON(response);
    if (!JsValue_ObjAdd(msg, "params", params)) JsValue_Free(params);
    sendMessage(msg);
    // Bytestream output has no byte view here, so only packets are logged.
    if (!transcript_->hasOutputLog() || !plugin || response->bytestream_bytes != 0) return;
    if (const TS_Packet_Buf* buf = plugin->outputRings().current())
        transcript_->logOutput(buf->begin, static_cast<uint64_t>(buf->packetCount()) * sizeof(TS_Packet));
}

void TracePluginDirect::PrintToCommandPane(bool error, const char* text)
{
    JsValue* msg = newMessage("PrintToCommandPane");
    (void)JsValue_ObjAddBool(msg, "error", error ? 1 : 0);
    (void)JsValue_ObjAddStr(msg, "message", text ? text : "");
    sendMessage(msg);
}

void TracePluginDirect::PrintToCommandPaneOnce(uint32_t type, const char* text)
{
    JsValue* msg = newMessage("PrintToCommandPaneOnce");
    (void)JsValue_ObjAddInt32(msg, "type", static_cast<int32_t>(type));
    (void)JsValue_ObjAddStr(msg, "message", text ? text : "");
    sendMessage(msg);
}

void TracePluginDirect::NotifyUserOfTraceProblem(const char* message, const char* help_key)
{
    JsValue* msg = newMessage("NotifyUserOfTraceProblem");
    (void)JsValue_ObjAddStr(msg, "message", message ? message : "");
    // help_key is left out when null, whereas a null message is written as an empty string.
    if (help_key) (void)JsValue_ObjAddStr(msg, "help_key", help_key);
    sendMessage(msg);
}

void TracePluginDirect::ReportMissingOpcode(uint64_t address)
{
    JsValue* msg = newMessage("ReportMissingOpcode");
    (void)JsValue_ObjAddUint64(msg, "addr", address);
    sendMessage(msg);
}

void TracePluginDirect::AddTaskInfo(const TraceTaskInfo* task)
{
    JsValue* msg = newMessage("AddTaskInfo");
    JsValue* t = TraceTaskInfo_ToJSON(task);
    if (!JsValue_ObjAdd(msg, "task_info", t)) JsValue_Free(t);
    sendMessage(msg);
}

// ---------------------------------------------------------------------------
// Input messages

void TracePluginDirect::handleMsg(JsValue* msg)
{
    const char* name = nullptr;
    // Without a decoder, even a named message gets this warning. Names matched by none of the
    // branches below are dropped without a warning.
    if (!plugin || !JsValue_ObjGetStr(msg, "msg", &name) || !name) {
        gen_warning("%s: a message without a \"msg\" name is ignored", modeName());
        return;
    }
    if (strcmp(name, "Decode") == 0)
        handleDecode(msg);
    else if (strcmp(name, "NextDecodeIsOverlapMerge") == 0)
        handleOverlapMerge(msg);
    else if (strcmp(name, "ShmDone") == 0)
        handleShmDone(msg);
    else if (strcmp(name, "AddMemoryRanges") == 0)
        handleAddMemoryRanges(msg);
    else if (strcmp(name, "ValidateReconstructorSetup") == 0)
        handleValidateReconstructorSetup(msg);
    else if (strcmp(name, "AppInfoUpdated") == 0)
        handleAppInfoUpdated(msg);
    else if (strcmp(name, "Configure") == 0)
        handleConfigure(msg);
}

void TracePluginDirect::handleDecode(const JsValue* msg)
{
    // Once a replay has run out of blocks, every later Decode is ignored.
    if (replayStopped) return;
    const JsValue* params = member(msg, "params", JS_OBJECT);
    if (!params) {
        gen_warning("%s: Decode without a \"params\" object is ignored", modeName());
        return;
    }
    if (replay_ && !replay_->blockAvailable()) {
        replayStopped = true;
        return;
    }
    // A member that cannot be read is decoded at its default, as one left
    // out is; the warning says which and why, so that the decode's output
    // is not taken for what the message asked.
    DecodeRequest request;
    // The loop below handles three cases. A member that a replay does not read is given with the
    // wrong type. A member is given with the wrong type and decoded at its default. Or the name is
    // unknown (given is null), with an optional hint naming the nearest member.
    std::vector<DecodeRequestMisread> misread;
    (void)DecodeRequest_FromJSON(params, &request, &misread);
    // A replay takes its raw trace from data.bin, not from the segment that
    // "shm_key" names: there that member has no effect, given or not, and
    // its warnings say so instead of naming the default it was decoded at.
    const auto replayReads = [this](const char* name) { return !replay_ || strcmp(name, "shm_key") != 0; };
    static const char kNotReplayed[] = "a replay does not read it: its raw trace comes from data.bin";
    // (On standard error, as the decode's own warnings are.)
    for (const DecodeRequestMisread& m : misread) {
        if (m.given && !replayReads(m.member)) {
            plugin->warnUser("%s: Decode member \"%s\" is %s, not %s; %s", modeName(), m.member, m.given,
                             m.needs, kNotReplayed);
            continue;
        }
        if (m.given) {
            plugin->warnUser("%s: Decode member \"%s\" is %s, not %s; decoded with it at its default, %s",
                             modeName(), m.member, m.given, m.needs, m.default_text);
            continue;
        }
        // A name from the input: written as a JSON string, so that no byte
        // of it breaks the line.
        StringBuffer name;
        JsValue_PrintStr(&name, m.member);
        StringBuffer nearest;
        if (m.nearest && !replayReads(m.nearest)) {
            nearest.appendString("; the nearest member is \"");
            nearest.appendString(m.nearest);
            nearest.appendString("\", but ");
            nearest.appendString(kNotReplayed);
        } else if (m.nearest) {
            nearest.appendString("; the nearest member it reads is \"");
            nearest.appendString(m.nearest);
            nearest.appendChar('"');
            if (m.default_text) {
                nearest.appendString(", which this Decode does not give: decoded with it at its default, ");
                nearest.appendString(m.default_text);
            }
        }
        plugin->warnUser("%s: the decoder reads no Decode member named %s, so it has no effect%s", modeName(),
                         name.text(), nearest.length() ? nearest.text() : "");
    }
    // The decode runs whatever was misread; the warnings above are the only trace of it.
    plugin->decodeRequest(request);
    DecodeRequest_FreeCookies(&request);
}

void TracePluginDirect::handleOverlapMerge(const JsValue* msg)
{
    const JsValue* markers = member(msg, "overlap_markers", JS_ARRAY);
    if (!markers) {
        gen_warning("%s: NextDecodeIsOverlapMerge without \"overlap_markers\" is ignored", modeName());
        return;
    }
    // Convert everything first: a broken marker leaves the decoder as it was.
    const uint32_t n = markers->count;
    // With n equal to 0, array stays null and the decoder gets (null, 0). The array is freed here
    // only on a failed conversion; on success it is handed to setOverlapMarkers.
    TS_Marker* array = n ? static_cast<TS_Marker*>(gen_alloc_hook(n, sizeof(TS_Marker))) : nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        const JsValue* e = markers->value.elements[i];
        if (!e || e->kind != JS_OBJECT || !OverlapMarker_FromJSON(e, &array[i])) {
            gen_warning("%s: overlap marker %u does not convert; NextDecodeIsOverlapMerge ignored",
                        modeName(), i);
            gen_free_hook(array);
            return;
        }
    }
    plugin->setOverlapMarkers(array, n);
}

void TracePluginDirect::handleShmDone(const JsValue* msg)
{
    uint32_t key = 0;
    // Requires a JSON integer before reading it into 32 bits.
    if (!member(msg, "shm_key", JS_INT) || !JsValue_ObjGetUint32(msg, "shm_key", &key)) {
        gen_warning("%s: ShmDone without an integer \"shm_key\" is ignored", modeName());
        return;
    }
    plugin->shmDone(key);
}

void TracePluginDirect::handleAddMemoryRanges(const JsValue* msg)
{
    uint64_t aid = 0;
    const JsValue* ranges = member(msg, "mem_ranges", JS_ARRAY);
    if (!member(msg, "aid", JS_INT) || !JsValue_ObjGetUint64(msg, "aid", &aid) || !ranges) {
        gen_warning("%s: AddMemoryRanges needs an integer \"aid\" and a \"mem_ranges\" array", modeName());
        return;
    }
    // Unknown address spaces and empty lists change nothing.
    if (!plugin->app_info->findAddressSpaceById(aid) || ranges->count == 0) return;
    // addMemoryRanges takes an int32 count, so a larger list is dropped rather than truncated.
    if (ranges->count > INT32_MAX) return;
    const auto n = static_cast<int32_t>(ranges->count);
    // The unique_ptr frees the array on the early return after a failed conversion.
    std::unique_ptr<TraceMemRange[]> array(new TraceMemRange[static_cast<size_t>(n)]);
    for (int32_t i = 0; i < n; ++i) {
        if (!TraceMemRange_FromJSON(ranges->value.elements[i], &array[static_cast<size_t>(i)])) {
            gen_warning("%s: memory range %d does not convert; AddMemoryRanges ignored", modeName(), i);
            return;
        }
    }
    (void)plugin->addMemoryRanges(aid, array.get(), n);
}

void TracePluginDirect::handleValidateReconstructorSetup(const JsValue* msg)
{
    uint32_t seed = 0;
    const JsValue* starts = member(msg, "device_range_start_addrs", JS_ARRAY);
    const JsValue* ends = member(msg, "device_range_end_addrs", JS_ARRAY);
    // ends may be longer than starts; the extra ends are ignored. With 3 starts and 4 ends, 3
    // ranges are used; with 4 starts and 3 ends, the message is rejected.
    if (!member(msg, "seed", JS_INT) || !JsValue_ObjGetUint32(msg, "seed", &seed) || !starts || !ends ||
        ends->count < starts->count || !allIntegers(starts) || !allIntegers(ends)) {
        gen_warning(
            "%s: ValidateReconstructorSetup needs an integer \"seed\" and integer address arrays, "
            "as many ends as starts",
            modeName());
        return;
    }
    // The process random generator is seeded with the same seed that startValidation receives.
    gen_srandom(seed);
    const uint32_t n = starts->count;
    std::vector<uint64_t> range_starts(n), range_ends(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Negative integers wrap on the cast: -1 becomes 0xFFFFFFFFFFFFFFFF.
        range_starts[i] = static_cast<uint64_t>(starts->value.elements[i]->value.integer);
        range_ends[i] = static_cast<uint64_t>(ends->value.elements[i]->value.integer);
    }
    plugin->startValidation(seed, range_starts.data(), range_ends.data(), n);
    (void)plugin->configure();
}

void TracePluginDirect::handleAppInfoUpdated(const JsValue* msg)
{
    const JsValue* obj = member(msg, "app_info", JS_OBJECT);
    // Conversion goes into a local, so a failing app_info leaves the decoder's copy unchanged.
    TraceAppInfo fresh;
    if (!obj || !TraceAppInfo_FromJSON(obj, &fresh)) {
        gen_warning("%s: AppInfoUpdated without an \"app_info\" object is ignored", modeName());
        return;
    }
    // The decoder's copy is updated first, so appInfoUpdated already sees the new data.
    plugin->updateAppInfo(fresh);
    plugin->appInfoUpdated();
}

void TracePluginDirect::handleConfigure(const JsValue* msg)
{
    const JsValue* params = member(msg, "params", JS_OBJECT);
    TraceConfigItems items;
    TracePluginConfigData config;
    // config.items points at this local, so the items live only for the duration of this call. On
    // failure, config's destructor frees any strings fromJSON already read.
    config.items = &items;
    if (!params || !config.fromJSON(params)) {
        gen_warning("%s: Configure needs a \"params\" object with convertible \"tgt_options\"", modeName());
        return;
    }
    configure(&config);
}

void TracePluginDirect::configure(TracePluginConfigData* config)
{
    TracePluginDecodeOptions options;
    options.reconstruct_gaps = config->reconstructGaps;
    options.reconstruction_aggressiveness = config->reconstructionAggressiveness;
    options.read_target_opcodes = config->readTargetOpcodes;
    options.abort_on_opcode_failure = config->abortOnOpcodeFailure;
    options.in_random_decompression = config->inRandomDecompression;
    options.display_raw_packets = config->displayRawPackets;
    options.max_gap_set = config->maxGapSet;
    options.max_gap = config->maxGap;
    // config gives up both strings: they are nulled after this call so that its destructor does
    // not free what the decoder now holds.
    plugin->setDecodeOptions(options, config->items, config->utdlString, config->rawPacketsTextDir);
    config->utdlString = nullptr;
    config->rawPacketsTextDir = nullptr;
    (void)plugin->configure();
}
