/*
 * Implements the core TracePlugin members: construction and destruction, the setters front ends
 * call, default bodies of the virtual operations, user warnings, the output-buffer calls that pass
 * on to TraceOutputRings, and the TracePluginCpuHost calls that forward the CPU plug-in's requests
 * to the plug-in. Strings and arrays handed in through the setters are taken over, and freed with
 * gen_free_hook when replaced or at destruction. A new shingle flag or buffer size makes the
 * current output buffers unfit, so the rings are released and the next decode builds them again.
 */
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"

#include <cstdarg>

#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/json/js_value.h"
#include "shared/varne.h"

TracePlugin::TracePlugin(TracePluginInterface* owner, const TracePluginInitData* init)
{
    if (init) init_data = *init;
    // The struct copy shares the caller's os_config_name pointer, so it is replaced at once by a
    // private duplicate that the destructor frees.
    init_data.os_config_name = gen_strdup(init ? init->os_config_name : nullptr);
    // A fresh, empty application information keeps app_info non-null from the start.
    app_info = new TraceAppInfo;
    client = owner;

    // These are capability defaults; startValidation later clears can_decode_in_parallel.
    plugin_info.has_pcs = 1;
    plugin_info.has_access_types = 1;
    plugin_info.accurate_kernel_task_transitions = 1;
    plugin_info.is_x86_64 = 1;
    plugin_info.can_append = 1;
    plugin_info.can_decode_in_parallel = 1;
    plugin_info.supports_direct_connect = 1;
    plugin_info.hide_instruction_times = 1;
    plugin_info.dont_delay_timestamps = 1;
    plugin_info.supports_raw_display = 0;
    plugin_info.decode_empty_buffers = 0;
    plugin_info.output_buffer_size = TRACE_PLUGIN_DEFAULT_OUTPUT_BUFFER_SIZE;
    plugin_info.min_chunk_size = 0;

    if (init_data.traceserv_tspe_max == 0)
        init_data.traceserv_tspe_max = TRACE_PLUGIN_DEFAULT_TSPE_MAX;
    else
        tspe_limit_given = true;

    // The built-in events are known from the start; initialisation adds the
    // decoder's own.
    initTSPEInfo(tspe_info, nullptr);

    allow_kernel_helper = true;
    resetRawBytesLine();
    next_event_number = TRACE_PLUGIN_FIRST_EVENT_NUMBER;
}

TracePlugin::~TracePlugin()
{
    // releaseOutputBuffers also detaches tbs_encoder from its buffer; the encoder member is still
    // alive in the destructor body.
    releaseOutputBuffers();
    if (event_descriptions) JsValue_Free(event_descriptions);
    event_descriptions = nullptr;
    freeTSPEInfo(tspe_info);
    delete os_helper;
    os_helper = nullptr;
    gen_free_and_null(&exec_name);
    gen_free_and_null(&utdl_string_in);
    gen_free_and_null(&raw_packets_text_dir);
    delete app_info;
    app_info = nullptr;
    gen_free_and_null(&init_data.os_config_name);
}

// ---- What a front end sets ------------------------------------------------------

void TracePlugin::setExecName(char* name)
{
    // The previous name is freed, and the new pointer is owned until the next call or destruction.
    gen_free_hook(exec_name);
    exec_name = name;
}

void TracePlugin::setDecodeOptions(const TracePluginDecodeOptions& options, const TraceConfigItems* items,
                                   char* utdl_string, char* raw_packets_dir)
{
    options_.apply(options);
    // A null items pointer keeps the previous option list, but the trigger text and raw-packets
    // directory are replaced even when null.
    if (items) tgt_options = *items;
    setTriggerLanguage(utdl_string);
    setRawPacketsTextDir(raw_packets_dir);
}

void TracePlugin::setTriggerLanguage(char* utdl_string)
{
    gen_free_hook(utdl_string_in);
    utdl_string_in = utdl_string;
}

void TracePlugin::setRawPacketsTextDir(char* dir)
{
    gen_free_hook(raw_packets_text_dir);
    raw_packets_text_dir = dir;
}

void TracePlugin::setRequestFlags(bool shingle_on, bool sparse_on)
{
    // Only a changed shingle flag releases the buffers, because shingle decides whether the packet
    // buffer has a marker area; sparse is just stored.
    if (shingle_on != shingle) {
        shingle = shingle_on;
        releaseOutputBuffers();
    }
    sparse = sparse_on;
}

void TracePlugin::setOverlapMarkers(TS_Marker* markers, uint32_t count)
{
    overlap_.start(markers, count);
}

void TracePlugin::startValidation(uint32_t seed, const uint64_t* range_starts, const uint64_t* range_ends,
                                  uint32_t range_count)
{
    check_.start(seed, range_starts, range_ends, range_count);
    // A validating plug-in reports that it cannot decode in parallel, and gap reconstruction is
    // forced on so the seeded gaps get filled.
    plugin_info.can_decode_in_parallel = 0;
    options_.forceGapReconstruction();
}

bool TracePlugin::addMemoryRanges(uint64_t aid, const TraceMemRange* ranges, int32_t count)
{
    TraceAddressSpaceInfo* space = app_info->findAddressSpaceById(aid);
    if (!space) return false;
    (void)space->addMemRanges(ranges, count);
    return true;
}

void TracePlugin::updateAppInfo(const TraceAppInfo& info)
{
    *app_info = info;
}

void TracePlugin::addReportedTask(const TraceTaskInfo& task)
{
    // Tasks are keyed by _tid_tcs_id, so a duplicate report is dropped silently.
    if (!app_info->findTask(task._tid_tcs_id)) app_info->appendTask(task);
}

// ---- Default virtual operations ---------------------------------------------

void TracePlugin::printToCommandPaneOnce(uint32_t type, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* text = gen_vstrdup_printf(format, ap);
    va_end(ap);
    // Without a client the text is still formatted and freed, and nothing is printed.
    if (client) client->PrintToCommandPaneOnce(type, text);
    gen_free_hook(text);
}

bool TracePlugin::configureArch()
{
    return true;
}

bool TracePlugin::checkConfigItemChange(const char*, const TraceConfigItems*, TraceConfigItems*, char**)
{
    return true;
}

bool TracePlugin::loadRawHeader(const uint8_t*, uint32_t count, bool)
{
    // The base class knows no header format, so only an empty header loads.
    return count == 0;
}

void TracePlugin::saveState(DecodeResponse*) {}

bool TracePlugin::restoreState(JsValue*)
{
    return true;
}

void TracePlugin::addMessage(uint32_t event, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vaddMessage(event, format, ap);
    va_end(ap);
}

void TracePlugin::randomDecompressionHook(DecodeInfo*) {}

// ---- Stop requests and notices -------------------------------------------------

void TracePlugin::stopDecodeWithMessage(const char* text)
{
    stop_.stopWithMessage(text);
}

void TracePlugin::requestStopAtMarker()
{
    // Whether the output is per-packet bytestream decides which smoothing work counts as open. The
    // corrector is told of the request only when stopAtMarker returns true.
    if (stop_.stopAtMarker(timetags_.openWork(!rings_.perPacketBytestream())))
        timetags_.stopAtMarkerRequested();
}

void TracePlugin::clearPendingStopBits(uint32_t bits)
{
    stop_.workFinished(bits);
}

void TracePlugin::notifyUserOfTraceProblemOnce(const char* message, const char* help_key)
{
    // Only the first notice reaches the client; later ones return here, even when there was no
    // client the first time.
    if (problem_notified) return;
    problem_notified = true;
    if (client) client->NotifyUserOfTraceProblem(message, help_key);
}

namespace {

void printDefault(uint32_t code, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    DOMESSAGE(code, format, ap);
    va_end(ap);
}

}  // namespace

void TracePlugin::warnUser(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* text = gen_vstrdup_printf(format, ap);
    va_end(ap);
    // Type 4 goes to the default printer first; prefixes[4] gives the same type's prefix on the
    // command-pane line.
    printDefault(4, "%s", text);
    if (client && client->commandPaneApart() && !client->isDisconnected()) {
        const char* prog = gen_getprogname();
        const bool named = prog && *prog;
        // The program name and its colon appear only when the name is non-empty: "prog: <prefix>:
        // text" or "<prefix>: text".
        char* line = gen_asprintf("%s%s%s: %s\n", named ? prog : "", named ? ": " : "", prefixes[4], text);
        client->PrintToCommandPane(false, line);
        gen_free_hook(line);
    }
    gen_free_hook(text);
}

void TracePlugin::setAppInfo(TraceAppInfo* info)
{
    // Passing the current object returns early; otherwise it would be deleted and then kept.
    if (info == app_info) return;
    delete app_info;
    app_info = info ? info : new TraceAppInfo;
    // The code caches must not keep records of the information just freed.
    opcode_cache.reset(app_info, init_data.bigendian_code);
    bytestream_opcode_cache.reset(app_info, init_data.bigendian_code);
}

void TracePlugin::setOSHelper(OSTraceHelper* helper)
{
    if (helper == os_helper) return;
    delete os_helper;
    os_helper = helper;
}

// ---- Output buffers -----------------------------------------------------------

void TracePlugin::releaseOutputBuffers()
{
    rings_.release();
    // The encoder is detached so it holds no pointer into the freed bytestream buffers. The
    // corrector and prev_instr_packet drop their packet pointers for the same reason.
    if (tbs_encoder) tbs_encoder->setBuffer(nullptr);
    timetags_.forgetPackets();
    prev_instr_packet = nullptr;
}

void TracePlugin::setOutputBufferSize(uint32_t size)
{
    // A size of 0x5000000 becomes 0x4B40000, while 0x4000000 is kept.
    if (size > TRACE_PLUGIN_MAX_OUTPUT_BUFFER_SIZE) size = TRACE_PLUGIN_CLAMPED_OUTPUT_BUFFER_SIZE;
    // An unchanged size keeps the existing rings and their contents.
    if (size == plugin_info.output_buffer_size) return;
    plugin_info.output_buffer_size = size;
    releaseOutputBuffers();
}

void TracePlugin::setCpuPlugin(TracePluginCpu* cpu)
{
    cpu_.reset(cpu);
}

const TracePluginInitData& TracePluginCpuHost::initData() const
{
    // Each bridge call reaches the plug-in's private members, which the friend declaration allows.
    return p_->init_data;
}

bool TracePluginCpuHost::quietRequests() const
{
    return p_->decodeOptions().inRandomDecompression();
}

const uint8_t* TracePluginCpuHost::lookupCode(uint64_t address, uint32_t* len)
{
    return p_->opcode_cache.lookup(address, len);
}

bool TracePluginCpuHost::virtToPhys(uint64_t address, uint64_t aid, uint64_t* physical) const
{
    return p_->virtToPhys(address, aid, physical);
}

bool TracePluginCpuHost::inDeviceRange(uint64_t address) const
{
    return p_->check_.inDeviceRange(address);
}

void TracePluginCpuHost::setCurrentTask(uint64_t aid)
{
    p_->setCurrentTask(aid);
}

void TracePlugin::resetOutput()
{
    rings_.reset();
    // The encoder is reset, with a log line, only when a bytestream ring exists.
    if (rings_.hasBytestreamRing()) {
        varne_log_string("Bytestream", "encode: resetting due to resetOutput");
        if (tbs_encoder) tbs_encoder->reset();
    }
    prev_instr_packet = nullptr;
    if (cpu_) cpu_->reset();
    timetags_.outputReset();
    // Problem counts start over, so the first dropped packet or marker after this warns again.
    problems_.clear();
}

void TracePlugin::shmDone(uint32_t key)
{
    // Without a raw source the keys are taken as live.
    const bool keys_live = !raw_source_ || raw_source_->keysAreLive();
    rings_.giveBack(bytestreamChosen(), key, keys_live);
}
