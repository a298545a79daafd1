// Set-up of a TracePlugin: Initialize, Configure and AppInfoUpdated, the
// lists exchanged with the client, the decoder's event types, the task
// state carried in decode cookies, and the init_data record helpers.

#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/ts_option_string.h"
#include "exereader/genelf.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/json/json_serialize.h"

namespace {

// Prints the JSON value into a string buffer and detaches the text, so the caller owns the
// returned string; initialize frees it with gen_free_hook once initTSPEInfo has been called.
char* compactJSON(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return sb.detach();
}

// A family that leaves this callback null counts as not applicable, so callers never call through
// a null pointer; the two helpers below follow the same rule.
bool wdApplicable(const TraceHelperFamily& f, const TracePluginInitData* init)
{
    return f.wd_is_applicable && f.wd_is_applicable(init);
}

// Same rule for the wdm3 test: with no callback the answer is false.
bool wdm3Applicable(const TraceHelperFamily& f, const TracePluginInitData* init)
{
    return f.wdm3_is_applicable && f.wdm3_is_applicable(init);
}

// Same rule for the Intel test, which takes no init record.
bool intelApplicable(const TraceHelperFamily& f)
{
    return f.intel_is_applicable && f.intel_is_applicable();
}

// Compares byte by byte and folds only 'A' to 'Z' to lower case; other bytes, including those
// above 127, must match exactly. "Foo" and "fOO" compare equal, while "foo" and "foob" differ at
// index 3, where 0 meets 'b'. Both pointers must be non-null.
bool asciiCaseEqual(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        // By this point ca equals cb, so testing only ca for the terminator means both strings end
        // at the same place.
        if (ca == 0) return true;
    }
}

}  // namespace

// ---- Initialize and Configure -------------------------------------------------

bool TracePlugin::initialize()
{
    // Only the first matching branch runs, checked in this order: Quorvanta with its product
    // switch, then wd, then wdm3, then Intel. A family whose hook is null does nothing even when
    // its branch is chosen.
    const TraceHelperFamily& f = helperFamily();
    if (trace_product_switch(XSW_GenericQOrvTraceTaskAwareness) && init_data.os == TRACE_OS_QUORVANTA) {
        if (f.qorv_register_symbols) f.qorv_register_symbols(this);
    } else if (wdApplicable(helperFamily(), &init_data)) {
        if (f.wd_register_symbols) f.wd_register_symbols(this);
    } else if (wdm3Applicable(helperFamily(), &init_data)) {
        if (f.wdm3_load_config) f.wdm3_load_config(this);
    } else if (intelApplicable(helperFamily())) {
        if (f.intel_register_symbols) f.intel_register_symbols(this);
    }

    // The event types added so far are turned into text here, so addEventType calls made after
    // initialize are not in the TSPE info. With no event types, null is passed, and the text is
    // freed right after the call.
    char* text = event_descriptions ? compactJSON(event_descriptions) : nullptr;
    initTSPEInfo(tspe_info, text);
    gen_free_hook(text);

    // With skip_cpu_plugin set, no CPU plug-in is loaded and set-up succeeds; configure then skips
    // its CPU step because cpu_ is tested there. Otherwise a failed load makes initialize return
    // false.
    if (skip_cpu_plugin) return true;
    cpu_.reset(TracePluginCpu::load(&cpu_host_, init_data.cpu_type));
    return cpu_ != nullptr;
}

// Computed once and cached. The result is -1 when there is no executable name or the file does not
// exist, and -1 is cached too, so a file that appears later is not seen.
int32_t TracePlugin::execElfClass()
{
    if (!exec_elf_class_known) {
        exec_elf_class_known = true;
        exec_elf_class =
            (exec_name && access(exec_name, F_OK) == 0) ? elf_file_class(nullptr, 0, exec_name) : -1;
    }
    return exec_elf_class;
}

bool TracePlugin::configure()
{
    // These report flags are cleared on every Configure, so each problem can be reported again
    // after it.
    problem_notified = false;
    missing_opcode_reported = false;

    // Read again on each Configure; the trigger-language queries and the timestamps-in-packets
    // step below compare this value with the feature versions.
    traceserv_version = static_cast<int32_t>(tgt_options.getNum("traceserv version"));
    clock_sync = tgt_options.getBool("Wall Clock Sync");

    // The configured TSPE limit is applied at most once per process, through the flag in the
    // shared process state, and only when no limit was given otherwise. A configured 0 leaves
    // init_data unchanged.
    if (!tspe_limit_given && !process_state_->tspe_max_from_config_done) {
        process_state_->tspe_max_from_config_done = true;
        const uint64_t limit = tgt_options.getNum("Traceserv TSPE_MAX");
        if (limit != 0) init_data.traceserv_tspe_max = static_cast<uint32_t>(limit);
    }

    // Bytestream output needs all five conditions. The server's version range must also contain 6,
    // the version set on the next line: min 4 and max 6 passes, while min 7 or max 5 fails. It can
    // still be turned off below when there are no timestamps.
    plugin_info.can_output_bytestream =
        (trace_product_switch(XSW_TraceBytestreamInPlugin) && plugin_info.dont_delay_timestamps &&
         init_data.traceserv_min_bytestream_version < 7 && init_data.traceserv_max_bytestream_version >= 6 &&
         bytestreamBackendInstalled())
            ? 1
            : 0;
    plugin_info.bytestream_version = 6;

    // Without a custom trigger language, memory is invalidated on writes to unknown addresses only
    // when data trace is off. The default of true means data trace counts as on when no trigger
    // string decides it.
    if (!trigger_caps.use_custom_utdl)
        plugin_info.write_to_unknown_addr_should_invalidate_all_mem = dataTraceEnabled(true) ? 0 : 1;

    // Later, cycle smoothing is forced off again when there are no cycle counts, whatever
    // configureArch sets.
    setCycleSmoothing(false);

    // A failure in configureArch or in the CPU plug-in only sets r false; every later adjustment
    // to plugin_info still runs.
    bool r = configureArch();
    if (cpu_) {
        // Seeded with the current value and written back only when the CPU plug-in's configure
        // succeeds, so a failure leaves cpu_plugin_translates_kernel as it was.
        bool kernel_mva = cpu_plugin_translates_kernel;
        if (cpu_->configure(
                init_data.cpu_type, init_data.bigendian, init_data.bigendian_code, options_.reconstructGaps(),
                static_cast<int32_t>(options_.reconstructionAggressiveness()), plugin_info, &kernel_mva)) {
            cpu_plugin_translates_kernel = kernel_mva;
            // After a successful CPU configure, these two flags come from the CPU plug-in and
            // replace any earlier value.
            plugin_info.has_variable_length_instructions = cpu_->hasVariableLengthInstructions() ? 1 : 0;
            plugin_info.has_64bit_regs = cpu_->has64BitRegs() ? 1 : 0;
        } else {
            r = false;
        }
    }

    // Shingle decoding survives only if none of the four clearings in configure applies: Quorvanta
    // or switch off here, no bytestream output, or check mode.
    if (init_data.os == TRACE_OS_QUORVANTA || !trace_product_switch(XSW_ParallelShingleDecoding))
        plugin_info.supports_shingle_decode = 0;

    // Without timestamps, smoothing is set to mode 0, sleep adjustment gets fixed parameters and
    // bytestream output is turned off. The bytestream check that follows then also clears shingle
    // decoding.
    if (!plugin_info.has_timestamps) {
        setSmoothingMode(0);
        configureSleepAdjust(false, 20, 5, 3000000);
        plugin_info.can_output_bytestream = 0;
    }
    if (!plugin_info.has_cycle_counts) setCycleSmoothing(false);

    // For the parcel-nibble CPU family, 64-bit addresses are dropped when the executable's ELF
    // class is 32. An unknown class (-1) keeps them.
    if (plugin_info.has_64bit_addrs && init_data.cpu_type.cpuMajorType == TRACE_CPU_FAMILY_PARCEL_NIBBLE &&
        execElfClass() == 32)
        plugin_info.has_64bit_addrs = 0;

    // An existing OS helper rules out parallel decoding. Only when there is no helper can the
    // Quorvanta kernel task trace ask for a task list.
    if (os_helper) {
        plugin_info.can_decode_in_parallel = 0;
    } else if (trace_product_switch(XSW_GenericQOrvTraceTaskAwareness) &&
               init_data.os == TRACE_OS_QUORVANTA && helperFamily().qorv_kernel_task_trace_available &&
               helperFamily().qorv_kernel_task_trace_available(this)) {
        plugin_info.needs_task_list = 1;
    }

    // Servers older than TRACESERV_VERSION_BUFFER_HAND_OVER have this option set whenever the
    // plug-in embeds timestamps in packets.
    if (plugin_info.timestamps_embedded_in_packets && traceserv_version < TRACESERV_VERSION_BUFFER_HAND_OVER)
        tgt_options.setBool("Timestamps in packets", true, true);

    // Placed after the no-timestamps step so that the bytestream clearing there also turns off
    // shingle decoding.
    if (!plugin_info.can_output_bytestream) plugin_info.supports_shingle_decode = 0;

    // The option rule is given check mode and whether the trace has gaps; check mode also rules
    // out shingle decoding.
    options_.applyConfigureRule(check_.on(), plugin_info.has_gaps != 0);
    if (check_.on()) plugin_info.supports_shingle_decode = 0;
    return r;
}

// ---- Symbols, OS-awareness commands, registers ---------------------------------

TracePluginSetupLists::~TracePluginSetupLists()
{
    // Names were made with gen_strdup and are freed with gen_free_hook; nodes were made with new
    // and are deleted; parsed responses go through JsValue_Free.
    while (symbols_) {
        TraceSymbolNode* n = symbols_;
        symbols_ = n->next;
        gen_free_hook(n->name);
        delete n;
    }
    while (osa_commands_) {
        TraceOSACommandNode* n = osa_commands_;
        osa_commands_ = n->next;
        gen_free_hook(n->name);
        JsValue_Free(n->response);
        delete n;
    }
    gen_free_and_null(&registers_);
}

// New symbols go to the head of the list, so list order is the reverse of addition. Duplicates are
// kept and counted, and a null name is stored as an empty string. After adding "a" then "b", the
// list is b, a.
void TracePluginSetupLists::addSymbol(const char* name)
{
    auto* n = new TraceSymbolNode;
    n->name = gen_strdup(name ? name : "");
    n->next = symbols_;
    symbols_ = n;
    ++symbol_count_;
}

// The array holds symbol_count_ entries, and each name is a fresh copy; the caller owns the array
// and the strings. On an empty list it returns null without writing *count.
char** TracePluginSetupLists::symbolNames(uint32_t* count) const
{
    if (!symbols_) return nullptr;
    auto** names = static_cast<char**>(gen_alloc_hook(symbol_count_, sizeof(char*)));
    uint32_t i = 0;
    for (TraceSymbolNode* n = symbols_; n; n = n->next) names[i++] = gen_strdup(n->name);
    if (count) *count = i;
    return names;
}

void TracePluginSetupLists::putSymbolAddresses(uint32_t count, const uint64_t* starts, const uint64_t* ends)
{
    // The count comes from the client's message: a wrong one is reported
    // and the pairs present are stored in list order.
    if (count != symbol_count_) gen_warning("Wrong number of address pairs in putSymbolAddresses");
    // Stops at the end of the list or after count pairs, whichever comes first. Extra pairs are
    // ignored, nodes beyond a short count keep their old addresses, and a null array stores 0.
    // With the list b, a, the first pair goes to "b".
    uint32_t i = 0;
    for (TraceSymbolNode* n = symbols_; n && i < count; n = n->next, ++i) {
        n->address = starts ? starts[i] : 0;
        n->end = ends ? ends[i] : 0;
    }
}

// Searches in list order with case-insensitive matching, so among duplicates the most recently
// added one wins. A null name never matches. A miss is warned about and returns all ones.
uint64_t TracePluginSetupLists::symbolAddress(const char* name, uint64_t* end) const
{
    for (TraceSymbolNode* n = symbols_; n; n = n->next) {
        if (name && asciiCaseEqual(n->name, name)) {
            if (end) *end = n->end;
            return n->address;
        }
    }
    gen_warning("Symbol %s not found in TracePlugin::getSymbolAddr", name ? name : "(null)");
    return ~0ULL;
}

// Names are unique under exact, case-sensitive comparison; a repeat or a null name is ignored. New
// names go to the head of the list.
void TracePluginSetupLists::addOSACommand(const char* name)
{
    if (!name) return;
    for (TraceOSACommandNode* n = osa_commands_; n; n = n->next)
        if (strcmp(n->name, name) == 0) return;
    auto* n = new TraceOSACommandNode;
    n->name = gen_strdup(name);
    n->next = osa_commands_;
    osa_commands_ = n;
    ++osa_count_;
}

// Follows the same rules as symbolNames: fresh copies owned by the caller, and null without
// writing *count when the list is empty.
char** TracePluginSetupLists::osaCommandNames(uint32_t* count) const
{
    if (!osa_commands_) return nullptr;
    auto** names = static_cast<char**>(gen_alloc_hook(osa_count_, sizeof(char*)));
    uint32_t i = 0;
    for (TraceOSACommandNode* n = osa_commands_; n; n = n->next) names[i++] = gen_strdup(n->name);
    if (count) *count = i;
    return names;
}

// The returned value stays owned by the list and is freed when a later response for the same
// command replaces it.
const JsValue* TracePluginSetupLists::osaCommandResponse(const char* name) const
{
    for (TraceOSACommandNode* n = osa_commands_; n; n = n->next)
        if (name && strcmp(n->name, name) == 0) return n->response;
    return nullptr;
}

// Pairs with a null or unknown command are skipped. Because addOSACommand keeps names unique, at
// most one node matches.
void TracePluginSetupLists::processOSACommandResponses(uint32_t count, const char* const* commands,
                                                       const char* const* responses)
{
    for (uint32_t i = 0; i < count; ++i) {
        const char* command = commands ? commands[i] : nullptr;
        if (!command) continue;
        TraceOSACommandNode* node = nullptr;
        for (TraceOSACommandNode* n = osa_commands_; n; n = n->next)
            if (strcmp(n->name, command) == 0) node = n;
        if (!node) continue;
        // The old response is freed first, so an empty or missing response text leaves the command
        // with no response.
        JsValue_Free(node->response);
        node->response = nullptr;
        const char* text = responses ? responses[i] : nullptr;
        if (!text || !*text) continue;
        UTString error;
        // On a parse failure the node keeps null and the parser's message from error is included
        // in the warning.
        node->response = JsParse(text, error);
        if (!node->response)
            gen_warning("Failed to parse JSON response string from \"%s\" OSA command:\n%s\n", command,
                        error.c_str() ? error.c_str() : "");
    }
}

// Keeps each number once, in order of first addition, and grows the array by one element for each
// new number.
void TracePluginSetupLists::addRegister(uint32_t number)
{
    for (uint32_t i = 0; i < register_count_; ++i)
        if (registers_[i] == number) return;
    auto* grown =
        static_cast<uint32_t*>(gen_realloc_array(registers_, register_count_ + 1u, sizeof(uint32_t)));
    grown[register_count_++] = number;
    registers_ = grown;
}

uint32_t* TracePluginSetupLists::registers(uint32_t* count) const
{
    // Unlike the name lists, *count is always written, and it is 0 when the array is empty. The
    // returned array is a copy the caller owns.
    if (count) *count = register_count_;
    if (register_count_ == 0) return nullptr;
    return static_cast<uint32_t*>(gen_memdup(registers_, register_count_ * sizeof(uint32_t)));
}

// ---- The plug-in's set-up requests (kept in its set-up lists) ------------------

void TracePlugin::addSymbolToLookup(const char* name)
{
    setup_lists_.addSymbol(name);
}

// The caller owns the returned array and its strings; see symbolNames for the empty case.
char** TracePlugin::getSymbolsToLookup(uint32_t* count)
{
    return setup_lists_.symbolNames(count);
}

void TracePlugin::putSymbolAddresses(uint32_t count, const uint64_t* starts, const uint64_t* ends)
{
    setup_lists_.putSymbolAddresses(count, starts, ends);
}

// Case-insensitive lookup; all ones when the name is unknown.
uint64_t TracePlugin::getSymbolAddr(const char* name, uint64_t* end)
{
    return setup_lists_.symbolAddress(name, end);
}

void TracePlugin::addOSACommand(const char* name)
{
    setup_lists_.addOSACommand(name);
}

char** TracePlugin::getOSACommands(uint32_t* count)
{
    return setup_lists_.osaCommandNames(count);
}

const JsValue* TracePlugin::getOSACommandResponse(const char* name) const
{
    return setup_lists_.osaCommandResponse(name);
}

void TracePlugin::processOSACommandResponses(uint32_t count, const char* const* commands,
                                             const char* const* responses)
{
    setup_lists_.processOSACommandResponses(count, commands, responses);
}

void TracePlugin::addRequestedRegister(uint32_t number)
{
    setup_lists_.addRegister(number);
}

uint32_t* TracePlugin::getRequestedRegisters(uint32_t* count)
{
    return setup_lists_.registers(count);
}

// ---- Event types -------------------------------------------------------------------

uint32_t TracePlugin::addEventType(const char* name, bool hidden, bool error, bool protocol_error,
                                   bool exception, int32_t discontinuity)
{
    // Event numbers above 255 are refused with 0xFFFFFFFF, and the counter does not advance. When
    // next_event_number is 7, the description is stored under the key "7", 7 is returned and the
    // counter becomes 8.
    if (next_event_number > 255) return 0xFFFFFFFFu;
    if (!event_descriptions) event_descriptions = JsValue_NewObject();
    JsValue* d = JsValue_NewObject();
    bool ok = JsValue_ObjAddStr(d, "string", name ? name : "");
    // Each call is placed before "&& ok" so every member is attempted even after an earlier
    // failure.
    ok = JsValue_ObjAddBool(d, "hidden", hidden) && ok;
    ok = JsValue_ObjAddBool(d, "error", error) && ok;
    ok = JsValue_ObjAddBool(d, "protocol_error", protocol_error) && ok;
    ok = JsValue_ObjAddBool(d, "exception", exception) && ok;
    ok = JsValue_ObjAddInt32(d, "discontinuity", discontinuity) && ok;
    char key[16];
    gen_snprintf(key, sizeof key, "%d", next_event_number);
    // If any member or the final insertion failed, the description is freed and dropped. The
    // number is still used up and returned, so numbering keeps step with the callers.
    if (!ok || !JsValue_ObjAdd(event_descriptions, key, d)) JsValue_Free(d);
    return static_cast<uint32_t>(next_event_number++);
}

// ---- The trigger-language string ----------------------------------------------------

namespace {

// The word is present, and neither "<word>=off" nor "<word>=on" follows
// from its first place on.
bool wordEnabled(const char* stripped, const char* word)
{
    // With ":trace :data=off" and the word ":data", strstr finds ":data" inside ":data=off", so
    // the result is false; ":trace :data" gives true. The 32-byte buffers hold the "=off" and
    // "=on" forms of ":data" and ":trace".
    if (!stripped) return false;
    const char* at = strstr(stripped, word);
    if (!at) return false;
    char off[32];
    char on[32];
    gen_snprintf(off, sizeof off, "%s=off", word);
    gen_snprintf(on, sizeof on, "%s=on", word);
    return !option_string_has_word(at, off) && !option_string_has_word(at, on);
}

}  // namespace

bool TracePlugin::dataTraceEnabled(bool default_value)
{
    // The default is returned only when there is no trigger string and the server is older than
    // TRACESERV_VERSION_BUFFER_HAND_OVER. Otherwise the string with comment lines stripped
    // decides.
    if (!utdl_string_in && traceserv_version < TRACESERV_VERSION_BUFFER_HAND_OVER) return default_value;
    char* stripped = strip_comment_lines(utdl_string_in, false);
    const bool on = wordEnabled(stripped, ":data");
    gen_free_hook(stripped);
    return on;
}

bool TracePlugin::dataTraceOffRequested(bool default_value)
{
    // Only an explicit ":data=off" counts as a request. The default is returned when there is no
    // string or the server is too old for the trigger-language string.
    if (!utdl_string_in || traceserv_version < TRACESERV_VERSION_BUFFER_HAND_OVER) return default_value;
    char* stripped = strip_comment_lines(utdl_string_in, false);
    const bool off = stripped && option_string_has_word(stripped, ":data=off");
    gen_free_hook(stripped);
    return off;
}

bool TracePlugin::traceEnabled(bool default_value)
{
    // Follows the same gating as dataTraceOffRequested, but uses the word test from wordEnabled on
    // ":trace".
    if (!utdl_string_in || traceserv_version < TRACESERV_VERSION_BUFFER_HAND_OVER) return default_value;
    char* stripped = strip_comment_lines(utdl_string_in, false);
    const bool on = wordEnabled(stripped, ":trace");
    gen_free_hook(stripped);
    return on;
}

// ---- Task state in decode cookies -------------------------------------------------

bool TracePlugin::restoreStateWithTasks(JsValue* start_cookie)
{
    // The task state is restored and the current task is set before restoreState runs, so the rest
    // of the state is restored under the right task.
    const uint64_t aid = tasks_.restore(start_cookie, shingle);
    setCurrentTask(aid);
    return restoreState(start_cookie);
}

void TracePlugin::saveStateWithTasks(DecodeResponse* response)
{
    if (!response) return;
    // In shingle decoding the end cookie is left as it is. Otherwise any existing cookie is freed
    // and replaced by the task state before saveState sees the response.
    if (!shingle) {
        JsValue_Free(response->end_cookie);
        response->end_cookie = tasks_.save();
    }
    response->num_packets = outputPacketCount();
    saveState(response);
}

// ---- Scheduler context -----------------------------------------------------------

bool TracePlugin::markSchedulerContext(uint64_t pc)
{
    // Requires the kernel address space to be current. The scheduler range is half-open, [start,
    // end), so with both addresses left at 0 no pc is inside it.
    ASSERT(tasks_.currentAid() == TSP_AID_Kernel, "curr_aid == TSP_AID_Kernel", "trace_plugin", 4578, 0);
    if (pc < init_data.scheduler_start_addr || pc >= init_data.scheduler_end_addr) return false;
    // A kernel PID packet is added only when the last task was not already the kernel, so repeated
    // scheduler pcs do not repeat the packet.
    if (tasks_.lastTid() == TS_TID_KERNEL) return true;
    addPIDPacket(TS_TID_KERNEL, 0, false, true);
    return true;
}

bool TracePlugin::detectTaskByDataWrite(uint64_t pc, uint64_t data_address, uint64_t* task, bool force)
{
    // Uses the same half-open scheduler range, unless force skips the check.
    if (!force && (pc < init_data.scheduler_start_addr || pc >= init_data.scheduler_end_addr)) return false;
    const TraceAddressSpaceInfo* sup = app_info ? app_info->findSupervisor() : nullptr;
    const TraceMemRange* range = sup ? sup->findMemRange(data_address) : nullptr;
    // Writes into the supervisor's code range named "opcode_data" are not treated as task writes.
    if (range && (range->flags & TRACE_MEM_RANGE_CODE) && range->host_exec_name &&
        strcmp(range->host_exec_name, "opcode_data") == 0)
        return false;
    uint64_t found = ~0ULL;
    const uint32_t n = app_info ? app_info->taskCount() : 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t tid = 0;
        // Takes the first task ID strictly below the address and less than 4096 bytes from it.
        // Task 0x1000 matches a write to 0x1010, but not a write to 0x1000 or to 0x2000.
        if (app_info->taskIdAt(i, &tid) && tid < data_address && data_address - tid < 4096) {
            found = tid;
            break;
        }
    }
    // The result is true even when no task matched; in that case all ones is reported to the
    // caller and the helper.
    if (task) *task = found;
    if (os_helper) os_helper->TIDTraced(found, 0);
    return true;
}

// ---- Application information ----------------------------------------------------

void TracePlugin::computeDefaultAddressSpace()
{
    // Stays 0 when there are no address spaces or no app info. Otherwise the first address space
    // that is not virtual, or is the kernel's, becomes the default.
    default_aid = 0;
    if (!init_data.has_address_spaces || !app_info) return;
    for (uint32_t i = 0; i < app_info->addressSpaceCount(); ++i) {
        const TraceAddressSpaceInfo* as = app_info->addressSpaceAt(i);
        if (as && (!as->is_virtual || as->_aid_tcs_id == TCS_ID_KernelAddressSpace)) {
            default_aid = as->_aid_tcs_id.getId();
            return;
        }
    }
}

void TracePlugin::appInfoUpdated()
{
    // Both opcode caches are rebuilt from the new app info first, and then given the current
    // address space near the end.
    opcode_cache.reset(app_info, init_data.bigendian_code);
    bytestream_opcode_cache.reset(app_info, init_data.bigendian_code);

    if (cpu_ && GSwitch_Get(&gsw_ClearInstDataCacheInAppInfoUpdated)) cpu_->clearInstDataCache();

    // Each response from the app info is fed in one pair at a time; only commands added earlier
    // with addOSACommand get stored.
    const uint32_t n = app_info ? app_info->osaCommandCount() : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char* command = nullptr;
        const char* response = nullptr;
        if (app_info->osaCommandAt(i, &command, &response))
            processOSACommandResponses(1, &command, &response);
    }

    // Without address spaces, task IDs from the TID write address are dropped here; the data-trace
    // step below can turn them back on.
    if (!init_data.has_address_spaces && plugin_info.use_tid_write_address && plugin_info.has_tids) {
        plugin_info.use_tid_write_address = 0;
        plugin_info.has_tids = 0;
    }

    const TraceHelperFamily& f = helperFamily();
    const bool qorv =
        trace_product_switch(XSW_GenericQOrvTraceTaskAwareness) && init_data.os == TRACE_OS_QUORVANTA;
    const bool wdm3 = wdm3Applicable(helperFamily(), &init_data);
    const bool wd = wdApplicable(helperFamily(), &init_data);
    const bool intel = intelApplicable(helperFamily());
    if (qorv || wd || wdm3 || intel) {
        // A helper is looked for unless the plug-in already reports task IDs without one. The
        // creator is chosen in the order Quorvanta (by OS alone), wdm3, wd, Intel.
        if (!(plugin_info.has_tids && !os_helper)) {
            if (!os_helper) {
                OSTraceHelper* h = nullptr;
                if (init_data.os == TRACE_OS_QUORVANTA && f.create_qorv)
                    h = f.create_qorv(this);
                else if (wdm3 && f.create_wdm3)
                    h = f.create_wdm3(this);
                else if (wd && f.create_wd)
                    h = f.create_wd(this);
                else if (intel && f.create_intel)
                    h = f.create_intel(this);
                setOSHelper(h);
            }
            if (os_helper) {
                // A helper that loads its configuration provides task IDs and rules out parallel
                // decoding; one that fails is removed.
                if (os_helper->loadConfig()) {
                    plugin_info.has_tids = 1;
                    plugin_info.can_decode_in_parallel = 0;
                } else {
                    setOSHelper(nullptr);
                }
            }
        }
    } else if (GSwitch_Get(&gsw_TalverineTraceHelper) && allow_kernel_helper &&
               init_data.os == TRACE_OS_TALVERINE && plugin_info.has_tids) {
        // This path is reached only when task IDs are already present. A helper that loads its
        // configuration marks kernel task transitions as accurate; on failure the helper is
        // removed and that flag is cleared.
        if (!os_helper && f.create_talverine) setOSHelper(f.create_talverine(this));
        if (os_helper) {
            if (os_helper->loadConfig()) {
                plugin_info.can_decode_in_parallel = 0;
                plugin_info.accurate_kernel_task_transitions = 1;
            } else {
                setOSHelper(nullptr);
                plugin_info.accurate_kernel_task_transitions = 0;
            }
        }
    }

    // Task-aware trace from data writes is used only without an OS helper or address spaces, and
    // when there are tasks and a TID write address.
    if (trace_product_switch(XSW_AllowTaskAwareTraceUsingDataTrace) && !init_data.has_address_spaces &&
        app_info && app_info->taskCount() > 0 && app_info->tid_write_address != 0 && !os_helper) {
        plugin_info.has_tids = 1;
        plugin_info.use_tid_write_address = 1;
    }

    // The current task's aid is made into an address-space ID for both opcode caches; their return
    // values are ignored.
    const TCS_ID aid(tasks_.currentAid(), TCS_ENTITY_ADDRESS_SPACE);
    (void)opcode_cache.setAddressSpace(aid);
    (void)bytestream_opcode_cache.setAddressSpace(aid);

    // Done last, after the app info has been taken in, because the default is chosen from its
    // address spaces.
    computeDefaultAddressSpace();
}

// ---- init_data -----------------------------------------------------------------

void TracePluginInitData_copy(TracePluginInitData* dst, const TracePluginInitData* src)
{
    // Does nothing for null arguments or a self-copy; without that check, the name being copied
    // would be freed. The old name is saved before the assignment and freed after it, so dst ends
    // with its own copy and never shares src's string.
    if (!dst || !src || dst == src) return;
    char* old = dst->os_config_name;
    *dst = *src;
    dst->os_config_name = gen_strdup(src->os_config_name);
    gen_free_hook(old);
}

void TracePluginInitData_clear(TracePluginInitData* data)
{
    if (!data) return;
    // The name is freed first; the reset then sets it to null and every other field to its
    // default.
    gen_free_hook(data->os_config_name);
    *data = TracePluginInitData{};
}

namespace {

// Builds one descriptor from a kind, the field's byte offset in the record and its JSON key;
// offsetof also reaches the nested cpu_type members.
#define INIT_MEMBER(kind, field, name)                                         \
    {                                                                          \
        kind, static_cast<int32_t>(offsetof(TracePluginInitData, field)), name \
    }

// Lists every field of the record except traceserv_is_x86_64, which is therefore never written to
// JSON and is set by TracePluginInitData_FromJSON instead.
const JsonMemberDesc kInitDataMembers[] = {
    INIT_MEMBER(JSON_MEMBER_INT32, version, "version"),
    INIT_MEMBER(JSON_MEMBER_INT32, core_num, "core_num"),
    INIT_MEMBER(JSON_MEMBER_INT32, arch, "arch"),
    INIT_MEMBER(JSON_MEMBER_UINT32, cpu_type.cpuMajorType, "cpu_type.cpuMajorType"),
    INIT_MEMBER(JSON_MEMBER_UINT32, cpu_type.cpuMinorType, "cpu_type.cpuMinorType"),
    INIT_MEMBER(JSON_MEMBER_UINT32, cpu_type.cpuCoprocType, "cpu_type.cpuCoprocType"),
    INIT_MEMBER(JSON_MEMBER_BOOL, bigendian, "bigendian"),
    INIT_MEMBER(JSON_MEMBER_BOOL, bigendian_code, "bigendian_code"),
    INIT_MEMBER(JSON_MEMBER_BOOL, is_dsnap, "is_dsnap"),
    INIT_MEMBER(JSON_MEMBER_BOOL, supports_shmid, "supports_shmid"),
    INIT_MEMBER(JSON_MEMBER_INT32, os, "os"),
    INIT_MEMBER(JSON_MEMBER_STRING, os_config_name, "os_config_name"),
    INIT_MEMBER(JSON_MEMBER_BOOL, have_os_config_name, "have_os_config_name"),
    INIT_MEMBER(JSON_MEMBER_BOOL, has_address_spaces, "has_address_spaces"),
    INIT_MEMBER(JSON_MEMBER_UINT64, dotsyscall_addr, "dotsyscall_addr"),
    INIT_MEMBER(JSON_MEMBER_INT32, dotsyscall_inst_size, "dotsyscall_inst_size"),
    INIT_MEMBER(JSON_MEMBER_UINT64, rom_syscall_addr, "rom_syscall_addr"),
    INIT_MEMBER(JSON_MEMBER_UINT64, ASP_SockEmuCall_addr, "ASP_SockEmuCall_addr"),
    INIT_MEMBER(JSON_MEMBER_BOOL, is_TALVERINE_version_10_or_later, "is_TALVERINE_version_10_or_later"),
    INIT_MEMBER(JSON_MEMBER_UINT64, scheduler_start_addr, "scheduler_start_addr"),
    INIT_MEMBER(JSON_MEMBER_UINT64, scheduler_end_addr, "scheduler_end_addr"),
    INIT_MEMBER(JSON_MEMBER_UINT32, traceserv_tspe_max, "traceserv_tspe_max"),
    INIT_MEMBER(JSON_MEMBER_BOOL, traceserv_can_accept_bytestream, "traceserv_can_accept_bytestream"),
    INIT_MEMBER(JSON_MEMBER_BOOL, inval_mem_on_write_to_unknown, "inval_mem_on_write_to_unknown"),
    INIT_MEMBER(JSON_MEMBER_UINT32, traceserv_min_bytestream_version, "traceserv_min_bytestream_version"),
    INIT_MEMBER(JSON_MEMBER_UINT32, traceserv_max_bytestream_version, "traceserv_max_bytestream_version"),
};

#undef INIT_MEMBER

// The count comes from the table size, so adding a row needs no other change.
const JsonStructDesc kInitDataDesc = {
    static_cast<int32_t>(sizeof kInitDataMembers / sizeof kInitDataMembers[0]), kInitDataMembers, nullptr};

}  // namespace

JsValue* TracePluginInitData_ToJSON(const TracePluginInitData* data)
{
    // Null data gives null.
    return data ? json_serialize(&kInitDataDesc, data) : nullptr;
}

bool TracePluginInitData_FromJSON(const JsValue* obj, TracePluginInitData* data)
{
    if (!data) return false;
    // Clearing first means a failed or partial read leaves defaults in every field it did not set.
    TracePluginInitData_clear(data);
    // Set before the type check, so even input that is not an object returns false with this field
    // left true.
    data->traceserv_is_x86_64 = true;
    if (!obj || obj->kind != JS_OBJECT) return false;
    return json_deserialize(obj, &kInitDataDesc, data);
}
