#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"

#include <algorithm>
#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_bytestream_backend.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_decoder_setup.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/traceconfigitems.h"
#include "services/servicerouter_proxy/servicerouter_retry.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_sort.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"
#include "shared/platform/kvt_shmseg.h"
#include "shared/platform/platform_host.h"

namespace {

constexpr uint32_t kSendTimeoutMs = 300000;
constexpr uint32_t kSendStepMs = 1000;

// The socket wait (IdleNotifier::socketWaits) after which a decode last
// waited for an output reader; the decodes due before the next wait wait
// for the next timer turn. ~0: none yet.
uint64_t readerWaitedBeforeSocketWait = ~uint64_t{0};

// The decodes started in this process so far: each front end keeps the
// number of its latest one, so that the order in which connections last
// decoded can be told.
uint64_t decodesStarted = 0;

// Missing file offsets of 64 bits take the 32-bit ones.
void fillFileOffsets(TraceMemRange* ranges, int32_t n)
{
    for (int32_t i = 0; ranges && i < n; ++i)
        if (ranges[i].file_offset_64 == 0) ranges[i].file_offset_64 = ranges[i].file_offset;
}

}  // namespace

// ---- DecodeDelayer ------------------------------------------------------------------

DecodeDelayer::DecodeDelayer(TracePluginSTP* front, TracePlugin* decoder_, const DecodeRequest& params)
    : AlarmHandler(0), front_(front), decoder(decoder_), request_(params)
{
    request_.start_cookie = gen_strdup(params.start_cookie);
    request_.end_cookie = gen_strdup(params.end_cookie);
    request_.secondary_sync_cookie = gen_strdup(params.secondary_sync_cookie);
    const IdleNotifier* n = IdleNotifier::get();
    arrivedMs_ = n ? n->arrivalFloorMs() : kvt_monotonic_ms();
    front_->delayers_.push_back(this);
    front_->followWaiting();
}

DecodeDelayer::DecodeDelayer(TracePluginSTP* front, DecodeDelayer* from)
    : AlarmHandler(0),
      front_(front),
      decoder(from->decoder),
      request_(from->request_),
      arrivedMs_(from->arrivedMs_)
{
    from->request_ = DecodeRequest();
    // The request keeps its place in the order of the waiting ones.
    auto& list = front_->delayers_;
    auto it = std::find(list.begin(), list.end(), from);
    if (it != list.end())
        *it = this;
    else
        list.push_back(this);
    front_->followWaiting();
}

DecodeDelayer::~DecodeDelayer()
{
    if (front_) {
        auto& list = front_->delayers_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        front_->followWaiting();
    }
    DecodeRequest_FreeCookies(&request_);
}

void DecodeDelayer::alarm()
{
    if (front_->decoding_) {
        // The decoder is inside a decode whose blocking send turns the loop:
        // this request waits for the next timer turn instead of nesting.
        new DecodeDelayer(front_, this);
        return;
    }
    // Earlier requests of this decoder go first: a request re-armed above
    // must not be overtaken by a later one.
    auto& list = front_->delayers_;
    if (!list.empty() && list.front() != this) {
        new DecodeDelayer(front_, this);
        return;
    }
    // A decode of this timer turn waited for an output reader: requests may
    // have come meanwhile that the loop has not read yet, and this decode's
    // deadline must know them.
    IdleNotifier* notifier = IdleNotifier::get();
    if (notifier && notifier->socketWaits() == readerWaitedBeforeSocketWait) {
        new DecodeDelayer(front_, this);
        return;
    }
    // This connection's last decode waited for its reader and another one
    // has a request past its bound: that one goes first.
    if (yieldsToOverdueOthers(front_)) {
        new DecodeDelayer(front_, this);
        return;
    }
    // The request leaves the waiting list before it runs: whatever ends the
    // front end during the decode (its connection dropped inside a blocking
    // send) then no longer reaches this delayer.
    list.erase(list.begin());
    front_->followWaiting();
    TracePluginSTP* front = front_;
    front_ = nullptr;
    front->decoding_ = true;
    front->addRef();
    // What the decode reports is for this request's trace server alone.
    tracePluginPushMessageClient(front);
    // A decode that runs inside another one's send gives the outer one its
    // deadline back with the grace it had left.
    const gen_write_wait_state saved = gen_get_write_wait_state();
    const uint64_t readerWaits = gen_write_wait_count();
    boundWaitsForOthers(front);
    front->lastDecode_ = ++decodesStarted;
    decoder->decodeRequest(request_);
    gen_set_write_wait_state(saved);
    front->lastDecodeWaited_ = gen_write_wait_count() != readerWaits;
    if (front->lastDecodeWaited_ && notifier) readerWaitedBeforeSocketWait = notifier->socketWaits();
    tracePluginPopMessageClient();
    front->decoding_ = false;
    front->release();
}

bool DecodeDelayer::yieldsToOverdueOthers(const TracePluginSTP* front)
{
    if (!front->lastDecodeWaited_) return false;
    const uint64_t now = TracePluginSTP::clockHook();
    for (const TracePluginSTP* other : TracePluginSTP::waitingFronts()) {
        // A connection inside a decode cannot run its request now; one that
        // has decoded since this one did has had its turn.
        if (other == front || other->decoding_) continue;
        if (other->lastDecode_ > front->lastDecode_) continue;
        if (other->delayers_.front()->arrivedMs_ + TracePluginSTP::kOthersWaitMs <= now) return true;
    }
    return false;
}

void DecodeDelayer::boundWaitsForOthers(const TracePluginSTP* front)
{
    // The oldest waiting request of each other connection is the first of
    // its list (requests keep their order, and their arrival stamps rise).
    uint64_t deadline = 0;
    for (const TracePluginSTP* other : TracePluginSTP::waitingFronts()) {
        if (other == front) continue;
        const uint64_t due = other->delayers_.front()->arrivedMs_ + TracePluginSTP::kOthersWaitMs;
        if (deadline == 0 || due < deadline) deadline = due;
    }
    // An earlier deadline set by a caller stays in force.
    const uint64_t outer = gen_write_wait_deadline();
    if (outer != 0 && (deadline == 0 || outer < deadline)) deadline = outer;
    gen_set_write_wait_deadline(deadline);
}

// ---- TracePluginSTP ---------------------------------------------------------------

uint64_t (*TracePluginSTP::clockHook)() = kvt_monotonic_ms;

TracePluginSTP::TracePluginSTP(STPTransport* transport_, uint32_t localRN_, uint32_t remoteRN_)
{
    setTransport(transport_, localRN_, remoteRN_, 0);
    setRetryHandler(new IdleConnRetryHandler(this, kSendTimeoutMs, kSendStepMs));
}

TracePluginSTP::~TracePluginSTP()
{
    // The connection is gone: its pending requests are owed no answer (each
    // one's delayer, as it goes, takes the front end off the waiting ones).
    dropDecoder(nullptr);
}

std::vector<TracePluginSTP*>& TracePluginSTP::waiting()
{
    // Never destroyed: a front end that ends while the process exits still
    // finds it.
    static auto* fronts = new std::vector<TracePluginSTP*>;
    return *fronts;
}

void TracePluginSTP::followWaiting()
{
    std::vector<TracePluginSTP*>& fronts = waiting();
    const bool counted = waitingAt_ != kNotWaiting;
    if (!delayers_.empty() && !counted) {
        waitingAt_ = fronts.size();
        fronts.push_back(this);
    } else if (delayers_.empty() && counted) {
        // The last one takes its place.
        TracePluginSTP* last = fronts.back();
        fronts[waitingAt_] = last;
        last->waitingAt_ = waitingAt_;
        fronts.pop_back();
        waitingAt_ = kNotWaiting;
    }
}

void TracePluginSTP::beforeDispatch()
{
    tracePluginPushMessageClient(this);
}

void TracePluginSTP::afterDispatch()
{
    tracePluginPopMessageClient();
}

void TracePluginSTP::dropDecoder(const char* why)
{
    // Pending requests refer to the decoder: they go first. Each one still
    // gets its one answer when a reason is given; the answers go out once
    // the decoder is gone, since a send may turn the event loop.
    const size_t pending = delayers_.size();
    while (!delayers_.empty()) delete delayers_.back();
    tracePluginDropDecoder(decoder);
    if (!why) return;
    // A handler of the loop turned by a send may end this connection.
    addRef();
    replacing_ = true;
    for (size_t i = 0; i < pending && !isDisconnected(); ++i) answerWithoutDecode(why);
    replacing_ = false;
    release();
}

void TracePluginSTP::answerWithoutDecode(const char* why)
{
    struct DecodeResponse response;
    // No output buffer holds anything for this request.
    response.shm_key = KVT_SHMSEG_NO_KEY;
    DecodeResponse_Fail(&response, TraceStatus::error(why));
    sendDecodeResponse(&response);
    DecodeResponse_Free(&response);
}

void TracePluginSTP::reportPluginInfo(TracePluginInfo* out) const
{
    *out = decoder->plugin_info;
    if (out->dont_delay_timestamps && !out->has_timestamps && !out->timestamps_from_cycle_counts)
        out->dont_delay_timestamps = 0;
}

void TracePluginSTP::Initialize(const TracePluginInitData& init_data, const char* exec_name,
                                uint32_t* version_out, char** arch_name, uint32_t* num_symbols_to_lookup,
                                char*** symbols_to_lookup, char** event_descriptions, uint32_t* result)
{
    if (decoding_) {
        // The decoder is on the stack of a decode in progress (its blocking
        // send turned the loop): it cannot be replaced now.
        gen_warning("Initialize during a decode of the same connection is refused");
        return;
    }
    if (replacing_) {
        // An Initialize of this connection is answering the Decodes it
        // cancelled (a blocking send turned the loop): the decoder it sets
        // up next would replace this one's.
        gen_warning("Initialize during an Initialize of the same connection is refused");
        return;
    }
    dropDecoder("Decode not run: an Initialize replaced the decoder before its turn came");
    decoder = tracePluginSetUpDecoder(this, init_data, &raw_source_, gen_strdup(exec_name));
    if (!decoder) return;
    if (!decoder->initialize()) return;
    uint32_t count = 0;
    *symbols_to_lookup = decoder->getSymbolsToLookup(&count);
    *num_symbols_to_lookup = *symbols_to_lookup ? count : 0;
    *version_out = 0;
    *arch_name = gen_strdup(decoder->getArchName());
    if (decoder->eventDescriptions()) {
        StringBuffer sb;
        JsValue_Print(&sb, decoder->eventDescriptions());
        *event_descriptions = sb.detach();
    }
    *result = 1;
}

void TracePluginSTP::SymbolLookupResult(uint32_t num_address_pairs, const uint64_t* start_addresses,
                                        const uint64_t* end_addresses)
{
    if (!decoder) return;
    uint32_t wanted = 0;
    char** names = decoder->getSymbolsToLookup(&wanted);
    if (!names) wanted = 0;
    for (uint32_t i = 0; i < wanted; ++i) gen_free_hook(names[i]);
    gen_free_hook(names);
    if (num_address_pairs != wanted || (wanted && (!start_addresses || !end_addresses))) {
        gen_warning("SymbolLookupResult with %u address pairs for %u symbols is ignored", num_address_pairs,
                    wanted);
        return;
    }
    if (wanted) decoder->putSymbolAddresses(wanted, start_addresses, end_addresses);
}

void TracePluginSTP::Configure(bool reconstruct_gaps, uint8_t reconstruction_aggressiveness,
                               bool read_target_opcodes, bool abort_on_opcode_failure,
                               bool in_random_decompression, bool display_raw_packets, bool set_max_gap,
                               uint32_t max_gap, TraceConfigItems& tgt_options_in, const char* utdl_string_in,
                               TraceConfigItems* tgt_options_out, char** utdl_string_out,
                               TraceTriggerCaps* trigger_caps, TracePluginInfo* plugin_info,
                               char** info_string, uint32_t* raw_packet_size, uint32_t* result,
                               uint32_t* num_osa_commands, char*** osa_commands, uint32_t* num_registers,
                               uint32_t** registers)
{
    if (!decoder) return;
    TracePluginDecodeOptions options;
    options.reconstruct_gaps = reconstruct_gaps;
    options.reconstruction_aggressiveness = reconstruction_aggressiveness;
    options.read_target_opcodes = read_target_opcodes;
    options.abort_on_opcode_failure = abort_on_opcode_failure;
    options.in_random_decompression = in_random_decompression;
    options.display_raw_packets = display_raw_packets;
    options.max_gap_set = set_max_gap;
    options.max_gap = max_gap;
    // No raw-packets directory in service mode.
    decoder->setDecodeOptions(options, &tgt_options_in, gen_strdup(utdl_string_in), nullptr);
    if (!decoder->configure()) return;
    *tgt_options_out = decoder->tgt_options;
    *utdl_string_out = gen_strdup(decoder->utdlString());
    *trigger_caps = decoder->trigger_caps;
    reportPluginInfo(plugin_info);
    // The decoder hands out a new string (its declaration keeps it const).
    *info_string = const_cast<char*>(decoder->getInfoString());
    *raw_packet_size = decoder->getRawPacketSize();
    uint32_t n = 0;
    *osa_commands = decoder->getOSACommands(&n);
    *num_osa_commands = *osa_commands ? n : 0;
    n = 0;
    *registers = decoder->getRequestedRegisters(&n);
    *num_registers = *registers ? n : 0;
    *result = 1;
}

void TracePluginSTP::AppInfoUpdated(const TraceAppInfo& app_info, TracePluginInfo* plugin_info,
                                    uint8_t* have_plugin_info)
{
    if (!decoder) return;
    // The decoder takes a copy whose ranges have their 64-bit file offsets.
    TraceAppInfo filled = app_info;
    for (int32_t i = 0; filled.as_info && i < filled.num_address_spaces; ++i)
        fillFileOffsets(filled.as_info[i].mem_range_info, filled.as_info[i].num_mem_ranges);
    decoder->updateAppInfo(filled);
    decoder->appInfoUpdated();
    reportPluginInfo(plugin_info);
    *have_plugin_info = 1;
}

void TracePluginSTP::AddMemoryRanges(uint64_t aid, int32_t num, const TraceMemRange* mem_ranges)
{
    if (!decoder || num <= 0 || !mem_ranges) return;
    std::vector<TraceMemRange> ranges(mem_ranges, mem_ranges + num);
    fillFileOffsets(ranges.data(), num);
    (void)decoder->addMemoryRanges(aid, ranges.data(), num);
}

void TracePluginSTP::AddTaskInfo(const TraceTaskInfo& task_info)
{
    if (!decoder) return;
    decoder->addReportedTask(task_info);
}

void TracePluginSTP::Decode(uint32_t shm_key, uint32_t packet_offset, uint32_t num_packets,
                            uint32_t max_packets, uint32_t trigger_packet, TraceTargetState target_state,
                            bool first_chunk, bool last_chunk, const char* start_cookie,
                            const char* end_cookie, const char* secondary_sync_cookie,
                            uint64_t last_timestamp, bool last_timestamp_set)
{
    if (!decoder) {
        answerWithoutDecode("Decode before a successful Initialize");
        return;
    }
    if (decoder->plugin_info.disabled && decoder->traceserv_version >= TRACESERV_VERSION_RAW_TRACE) {
        send_DecodeResponse(1, 0, 0, nullptr, 0, nullptr, false, last_chunk ? 1 : 0, 0, 0, nullptr, false,
                            false, 0, 0, 0, waitForSends(), nullptr, nullptr);
        return;
    }
    DecodeRequest params;
    params.shm_key = shm_key;
    params.packet_offset = packet_offset;
    params.num_packets = num_packets;
    params.max_packets = max_packets;
    params.trigger_packet = trigger_packet;
    params.target_state = target_state;
    params.first_chunk = first_chunk;
    params.real_first_chunk = first_chunk;
    params.last_chunk = last_chunk;
    params.start_cookie = const_cast<char*>(start_cookie);
    params.end_cookie = const_cast<char*>(end_cookie);
    params.secondary_sync_cookie = const_cast<char*>(secondary_sync_cookie);
    params.last_timestamp = last_timestamp;
    params.last_timestamp_set = last_timestamp_set;
    new DecodeDelayer(this, decoder.get(), params);
}

void TracePluginSTP::ShmDone(uint32_t shm_key)
{
    if (decoder) decoder->shmDone(shm_key);
}

void TracePluginSTP::LoadRawHeader(uint32_t bytes, const uint8_t* header, bool has_timestamps,
                                   TraceConfigItems* tgt_options_out, uint32_t* result)
{
    if (!decoder) return;
    decoder->setHasTimestamps(has_timestamps);
    // The dispatcher never hands more bytes than arrived.
    *result = decoder->loadRawHeader(header, header ? bytes : 0, has_timestamps) ? 1 : 0;
    *tgt_options_out = decoder->tgt_options;
}

void TracePluginSTP::ValidateReconstructorSetup(uint32_t seed, uint32_t num_device_ranges,
                                                const uint64_t* device_range_start_addrs,
                                                const uint64_t* device_range_end_addrs)
{
    if (!decoder) return;
    gen_srandom(seed);
    // The dispatcher hands both arrays with num_device_ranges elements.
    const bool ranges = device_range_start_addrs && device_range_end_addrs;
    decoder->startValidation(seed, device_range_start_addrs, device_range_end_addrs,
                             ranges ? num_device_ranges : 0);
}

void TracePluginSTP::CheckConfigItemChange(const char* changed_item_name, TraceConfigItems& items_in,
                                           TraceConfigItems* items_out, char** error_string, uint32_t* result)
{
    if (!decoder) return;
    *result = decoder->checkConfigItemChange(changed_item_name, &items_in, items_out, error_string) ? 1 : 0;
}

void TracePluginSTP::TraceStarted() {}

bool TracePluginSTP::waitForSends() const
{
    // A socket link's messages wait in its transport's queue, which the
    // event loop writes whenever the socket can take more: a trace server
    // that reads slowly, or not at all, holds up only its own connection.
    // An in-process peer reads at once (its deliver function), as before.
    const STPTransport* t = getTransport();
    return t && t->isInProcess();
}

void TracePluginSTP::sendDecodeResponse(struct DecodeResponse* r)
{
    send_DecodeResponse(r->shm_key, r->num_packets, r->start_offset, r->start_cookie_str, r->end_offset,
                        r->end_cookie_str, r->end_cookie_not_valid, r->stop_reason, r->opcode_miss_addr,
                        r->opcode_miss_aid, r->error_description, r->have_secondary_sync,
                        r->need_secondary_sync, r->num_markers, r->packet_offset, r->bytestream_bytes,
                        waitForSends(), nullptr, nullptr);
}

void TracePluginSTP::PrintToCommandPane(bool error, const char* text)
{
    send_PrintToCommandPane(error, text, waitForSends(), nullptr, nullptr);
}

void TracePluginSTP::PrintToCommandPaneOnce(uint32_t type, const char* text)
{
    send_PrintToCommandPaneOnce(type, text, waitForSends(), nullptr, nullptr);
}

void TracePluginSTP::NotifyUserOfTraceProblem(const char* message, const char* help_key)
{
    send_NotifyUserOfTraceProblem(message, help_key, waitForSends(), nullptr, nullptr);
}

void TracePluginSTP::AddTaskInfo(const TraceTaskInfo* task)
{
    if (task) send_AddTaskInfo(*task, waitForSends(), nullptr, nullptr);
}

// ---- TracePlugin_ServiceFactory -----------------------------------------------------

TracePlugin_ServiceFactory::TracePlugin_ServiceFactory() : ServiceFactory("TraceArchPlugin.STM", -1, true) {}

STPSpecClass* TracePlugin_ServiceFactory::createService(STPTransport* transport, uint32_t serviceRN,
                                                        uint32_t remoteRN)
{
    return new TracePluginSTP(transport, serviceRN, remoteRN);
}
