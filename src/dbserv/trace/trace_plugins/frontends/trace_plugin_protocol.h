// The TracePlugin service protocol: the conversation between the trace
// server and this decoder process, in binary bodies.
//
// The definition is held once: the two interface tables (the plug-in's
// receive and send tables; the trace server's are the same tables the other
// way round), the field dictionary built from them, and one visit function
// per record and per message that encodes, decodes, prints and describes the
// fields (shared/stp_transport/stp_protocol.h). The records are the memory
// forms the plug-in core and the application information already use.
//
// Counts received beside their arrays are lowered to the elements actually
// decoded before anyone sees them, so a count never reaches past its array.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/ts_trigger_caps.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/stp_transport/stp_protocol.h"
#include "tcserv/tcs_entity.h"

// ---- Identity and tables -------------------------------------------------------

constexpr const char* kTracePluginGroup = "TracePlugin";
constexpr const char* kTracePluginRole = "plugin";
constexpr const char* kTracePluginVersion = "1";

// Receive-table ids of the plug-in side (the table is sorted by name).
enum TracePluginReceiveId : int32_t {
    // Each value is a row index into TracePlugin_plugin_receiveTable and follows the table's
    // alphabetical order by message name, so a new message goes in at its sorted place and every
    // later id, and TP_RECV_COUNT, moves up by one.
    TP_RECV_AddMemoryRanges = 0,
    TP_RECV_AddTaskInfo = 1,
    TP_RECV_AppInfoUpdated = 2,
    TP_RECV_CheckConfigItemChange = 3,
    TP_RECV_Configure = 4,
    TP_RECV_Decode = 5,
    TP_RECV_Initialize = 6,
    TP_RECV_LoadRawHeader = 7,
    TP_RECV_ShmDone = 8,
    TP_RECV_SymbolLookupResult = 9,
    TP_RECV_TraceStarted = 10,
    TP_RECV_ValidateReconstructorSetup = 11,
    // Sizes the receive-table declaration below and becomes TracePluginProtocol::kReceiveCount, so
    // it must stay one past the last id.
    TP_RECV_COUNT = 12,
};

// Send-table ids of the plug-in side.
enum TracePluginSendId : int32_t {
    // Row indexes into TracePlugin_plugin_sendTable, also in alphabetical order by message name;
    // AddTaskInfo is both sent and received, with one id in each table.
    TP_SEND_AddTaskInfo = 0,
    TP_SEND_DecodeResponse = 1,
    TP_SEND_NotifyUserOfTraceProblem = 2,
    TP_SEND_PrintToCommandPane = 3,
    TP_SEND_PrintToCommandPaneOnce = 4,
    // Sizes the send-table declaration and becomes TracePluginProtocol::kSendCount.
    TP_SEND_COUNT = 5,
};

// One descriptor per message, indexed by the id enums above; TracePluginProtocol hands both tables
// out through receiveTable() and sendTable().
extern const STPMessageDesc TracePlugin_plugin_receiveTable[TP_RECV_COUNT];
extern const STPMessageDesc TracePlugin_plugin_sendTable[TP_SEND_COUNT];

// The field dictionary of the protocol (243 names), built on first use.
const STPFieldDictionary& TracePlugin_dictionary();

// ---- Opaque members ---------------------------------------------------------

// An entity id: four plain words in its struct; printed in its text form.
template <class V>
void tpEntityId(V& v, const char* name, TCS_ID& id)
{
    // The three lambdas are the write, read and print forms handed to v.opaque; which one runs
    // depends on the visitor. The id's writeSTP and readSTP must stay mirror images, because the
    // other side decodes the same bytes as one field.
    v.opaque(
        name, [&](ByteBuffer& b) { id.writeSTP(b); }, [&](ByteBuffer& b) { id.readSTP(b); },
        [&](StringBuffer& s) { id.toString(s); });
}

// A target address: low word, then high word; printed high then low as
// sixteen hexadecimal digits.
template <class V>
void tpAddress(V& v, const char* name, gadr& a)
{
    // The 64-bit address travels as two 32-bit words. Printing puts the high word first so the
    // text reads as one number: high 0x1 and low 0x2000 print as 0000000100002000.
    v.opaque(
        name,
        [&](ByteBuffer& b) {
            // The write order here, low then high, must match the read order just below, or the
            // halves swap on the other side.
            b.putU32(a.low);
            b.putU32(a.high);
        },
        [&](ByteBuffer& b) {
            a.low = b.getU32();
            a.high = b.getU32();
        },
        [&](StringBuffer& s) { s.appendFormat("%.8x%.8x", a.high, a.low); });
}

// A one-byte flag kept as 0 or 1: read as a boolean, written as it is.
template <class V>
void tpFlag(V& v, const char* name, uint8_t& flag)
{
    // On decoding, the byte is read into a bool and stored back as 0 or 1, so the member holds
    // only those two values after a decode. On encoding, the stored byte goes out as it is, so a
    // member holding 2 is sent as 2.
    if constexpr (V::kDecoding) {
        bool b = false;
        v.u1(name, b);
        flag = b ? 1 : 0;
    } else {
        v.u1(name, flag);
    }
}

// A string member whose memory form is held through accessors.
template <class V, class Get, class Set>
void tpStrVia(V& v, const char* name, Get&& get, Set&& set)
{
    // Decoding goes through a temporary that is freed with gen_free_hook right after the setter
    // returns. The setter must therefore copy the text; keeping the pointer would leave it
    // dangling.
    if constexpr (V::kDecoding) {
        char* s = nullptr;
        v.str(name, s);
        set(s);
        gen_free_hook(s);
    } else {
        // The cast only adapts the accessor's const pointer to the char*& parameter that v.str
        // shares with decoding.
        char* s = const_cast<char*>(get());
        v.str(name, s);
    }
}

// This is the allocator passed to recordArray for most record arrays; arrays made here come from
// new[] and pair with delete[], as in ~TracePluginAddMemoryRanges, not with gen_free_hook. n of
// zero gives a valid empty array.
template <class T>
T* tpNewArray(uint32_t n)
{
    return new T[n];
}

// ---- Records ------------------------------------------------------------------

template <class V>
void tpMembers(V& v, TracePluginInitData& r)
{
    // The member order below is the wire order of an init record, so both ends must visit in this
    // sequence; moving a line changes the body layout.
    v.u4("version", r.version);
    v.u4("core_num", r.core_num);
    v.u4("arch", r.arch);
    // The CPU type is a nested record of three 32-bit words rather than three top-level fields.
    v.record("cpu_type", [&] {
        v.u4("cpuMajorType", r.cpu_type.cpuMajorType);
        v.u4("cpuMinorType", r.cpu_type.cpuMinorType);
        v.u4("cpuCoprocType", r.cpu_type.cpuCoprocType);
    });
    v.u1("bigendian", r.bigendian);
    v.u1("bigendian_code", r.bigendian_code);
    v.u1("traceserv_is_x86_64", r.traceserv_is_x86_64);
    v.u1("is_dsnap", r.is_dsnap);
    v.u1("supports_shmid", r.supports_shmid);
    v.u4("os", r.os);
    // The name travels as a string, and its presence is reported by the separate byte that follows
    // rather than by the string itself.
    v.str("os_config_name", r.os_config_name);
    v.u1("have_os_config_name", r.have_os_config_name);
    v.u1("has_address_spaces", r.has_address_spaces);
    v.u8("dotsyscall_addr", r.dotsyscall_addr);
    v.u4("dotsyscall_inst_size", r.dotsyscall_inst_size);
    v.u8("rom_syscall_addr", r.rom_syscall_addr);
    v.u8("ASP_SockEmuCall_addr", r.ASP_SockEmuCall_addr);
    v.u1("is_TALVERINE_version_10_or_later", r.is_TALVERINE_version_10_or_later);
    v.u8("scheduler_start_addr", r.scheduler_start_addr);
    v.u8("scheduler_end_addr", r.scheduler_end_addr);
    v.u4("traceserv_tspe_max", r.traceserv_tspe_max);
    v.u1("traceserv_can_accept_bytestream", r.traceserv_can_accept_bytestream);
    v.u1("inval_mem_on_write_to_unknown", r.inval_mem_on_write_to_unknown);
    v.u4("traceserv_min_bytestream_version", r.traceserv_min_bytestream_version);
    v.u4("traceserv_max_bytestream_version", r.traceserv_max_bytestream_version);
}

template <class V>
void tpMembers(V& v, TraceMemRange& r)
{
    // The 32-bit file_offset and the 64-bit file_offset_64 are both sent, each as its own field,
    // and neither is derived from the other here.
    v.u8("addr", r.addr);
    v.u8("size", r.size);
    v.u4("flags", r.flags);
    v.u4("file_offset", r.file_offset);
    v.u8("file_offset_64", r.file_offset_64);
    v.str("host_exec_name", r.host_exec_name);
}

// The task id goes before the address-space id.
template <class V>
void tpMembers(V& v, TraceTaskInfo& r)
{
    tpEntityId(v, "_tid_tcs_id", r._tid_tcs_id);
    tpEntityId(v, "_aid_tcs_id", r._aid_tcs_id);
    // The two life-cycle words follow both entity ids, and the task name travels last.
    v.u4("lifeCycle", r.lifeCycle);
    v.u4("deadInLifeCycle", r.deadInLifeCycle);
    v.str("name", r.name);
}

template <class V>
void tpMembers(V& v, TracePvMapItem& r)
{
    tpEntityId(v, "_aid_tcs_id", r._aid_tcs_id);
    // The address-space id comes first, then the region size, the two start addresses and the page
    // size.
    v.u4("region_size", r.region_size);
    v.u8("phys_start", r.phys_start);
    v.u8("virt_start", r.virt_start);
    v.u4("page_size", r.page_size);
    v.u1("is_reverse", r.is_reverse);  // the byte as it arrives
}

template <class V>
void tpMembers(V& v, TraceAddressSpaceInfo& r)
{
    tpEntityId(v, "_aid_tcs_id", r._aid_tcs_id);
    // hw_pid, the two names and the is_virtual byte come before the three counted arrays.
    v.u4("hw_pid", r.hw_pid);
    v.str("name", r.name);
    v.str("host_exec_name", r.host_exec_name);
    v.u1("is_virtual", r.is_virtual);
    v.u4("flags", r.flags);
    // Each count precedes its array, and recordArray is told that count field's name. When
    // decoding, the lambda below records the allocated length n in mem_range_capacity, so the
    // capacity reflects what was allocated while num_mem_ranges may be lowered to the elements
    // actually decoded.
    v.u4("num_mem_ranges", r.num_mem_ranges);
    v.recordArray(
        "mem_range_info", "num_mem_ranges", r.num_mem_ranges, r.mem_range_info,
        [&](uint32_t n) {
            // Only this array records its capacity; the hidden-range and event-address arrays keep
            // just their counts.
            r.mem_range_capacity = static_cast<int32_t>(n);
            return tpNewArray<TraceMemRange>(n);
        },
        [&](TraceMemRange& e) { tpMembers(v, e); });
    v.u4("num_hidden_ranges", r.num_hidden_ranges);
    // Hidden ranges are visited inline as start and end pairs of 64-bit values, with no separate
    // tpMembers overload.
    v.recordArray("hidden_ranges", "num_hidden_ranges", r.num_hidden_ranges, r.hidden_ranges,
                  tpNewArray<TraceHiddenRange>, [&](TraceHiddenRange& e) {
                      v.u8("start", e.start);
                      v.u8("end", e.end);
                  });
    v.u4("num_event_addrs", r.num_event_addrs);
    v.recordArray("event_addrs", "num_event_addrs", r.num_event_addrs, r.event_addrs,
                  tpNewArray<TraceEventAddr>, [&](TraceEventAddr& e) {
                      v.u8("address", e.address);
                      // The event's type and subtype travel as 16-bit values inside a nested
                      // record after the 64-bit address.
                      v.record("event", [&] {
                          v.u2("type", e.event.type);
                          v.u2("subtype", e.event.subtype);
                      });
                  });
    // The reloc_info record is visited whether or not has_reloc_info is set, so all five addresses
    // always travel and the flag alone tells whether they mean anything.
    v.u1("has_reloc_info", r.has_reloc_info);
    v.record("reloc_info", [&] {
        tpAddress(v, "text", r.reloc_info.text);
        tpAddress(v, "data", r.reloc_info.data);
        tpAddress(v, "bss", r.reloc_info.bss);
        tpAddress(v, "rodata", r.reloc_info.rodata);
        tpAddress(v, "extra", r.reloc_info.extra);
    });
}

template <class V>
void tpMembers(V& v, TraceAppInfo& r)
{
    v.u8("aid_write_address", r.aid_write_address);
    v.u8("tid_write_address", r.tid_write_address);
    // Each of the six arrays below follows the same pattern: a 32-bit count, then the array named
    // with that count's field name, allocated through tpNewArray when decoding.
    v.u4("num_map_items", r.num_map_items);
    v.recordArray("pv_map", "num_map_items", r.num_map_items, r.pv_map, tpNewArray<TracePvMapItem>,
                  [&](TracePvMapItem& e) { tpMembers(v, e); });
    v.u4("num_tasks", r.num_tasks);
    v.recordArray("task_info", "num_tasks", r.num_tasks, r.task_info, tpNewArray<TraceTaskInfo>,
                  [&](TraceTaskInfo& e) { tpMembers(v, e); });
    v.u4("num_address_spaces", r.num_address_spaces);
    // Each address-space element carries its own counted arrays, so decoding one app-info record
    // allocates nested arrays as well as this one.
    v.recordArray("as_info", "num_address_spaces", r.num_address_spaces, r.as_info,
                  tpNewArray<TraceAddressSpaceInfo>, [&](TraceAddressSpaceInfo& e) { tpMembers(v, e); });
    v.u4("num_exceptions", r.num_exceptions);
    v.recordArray("exceptions", "num_exceptions", r.num_exceptions, r.exceptions,
                  tpNewArray<TraceExceptionInfo>, [&](TraceExceptionInfo& e) {
                      v.u8("address", e.address);
                      v.u4("event", e.event);
                  });
    // This word sits between the exception and OSA-command arrays, and its place in the sequence
    // is part of the wire layout.
    v.u4("trace_taskcontext_instrumentation", r.trace_taskcontext_instrumentation);
    v.u4("num_osa_commands", r.num_osa_commands);
    v.recordArray("osa_commands", "num_osa_commands", r.num_osa_commands, r.osa_commands,
                  tpNewArray<TraceOSACommand>, [&](TraceOSACommand& e) {
                      v.str("command", e.command);
                      v.str("response", e.response);
                  });
    v.u4("num_registers", r.num_registers);
    v.recordArray("registers", "num_registers", r.num_registers, r.registers, tpNewArray<TraceRegisterValue>,
                  [&](TraceRegisterValue& e) {
                      v.u4("regnum", e.regnum);
                      v.u4("value", e.value);
                  });
    // The first kernel address is the last member of the record.
    v.u8("first_kernel_address", r.first_kernel_address);
}

// One configuration item; its scope travels last.
template <class V>
void tpMembers(V& v, TraceConfigItem& r)
{
    v.u4("type", r.type);
    // The three flags go through tpFlag, so after a decode they hold only 0 or 1.
    tpFlag(v, "hidden", r.hidden);
    tpFlag(v, "temporary", r.temporary);
    tpFlag(v, "disabled", r.disabled);
    v.str("name", r.name);
    v.str("config_name", r.config_name);
    v.str("help_key", r.help_key);
    v.str("parent", r.parent);
    v.str("requires_name", r.requires_name);
    v.str("requires_value", r.requires_value);
    v.str("default_value", r.default_value);
    v.str("value", r.value);
    v.u4("num_choices", r.num_choices);
    // Choices are a counted string array and choice_ints a counted numeric array; the two counts
    // are separate fields and need not match.
    v.strArray("choices", "num_choices", r.num_choices, r.choices);
    v.u4("num_choice_ints", r.num_choice_ints);
    // The format argument gives the element width for the numeric array, 32 bits here, matching
    // the u4 fields.
    v.numArray("choice_ints", "num_choice_ints", "%u4%", r.num_choice_ints, r.choice_ints);
    v.u4("scope", r.scope);
}

// An item list: the list holds exactly the items decoded, and its count is
// the num sent, lowered to them.
template <class V>
void tpMembers(V& v, TraceConfigItems& r)
{
    // The count and first-item pointer are copied into locals because the visitor takes
    // references. Encoding reads them as they are. When decoding, the allocator lambda has r
    // allocate n items and returns them for filling; then num is lowered to the elements decoded,
    // so 5 sent and 3 decoded leaves num at 3.
    int32_t num = r.count();
    TraceConfigItem* items = r.item(0);
    v.u4("num", num);
    v.recordArray(
        "items", "num", num, items, [&](uint32_t n) { return r.allocateItems(static_cast<int32_t>(n)); },
        [&](TraceConfigItem& e) { tpMembers(v, e); });
    // Only when decoding does the list shrink to the decoded count; the encoded count is r.count()
    // unchanged.
    if constexpr (V::kDecoding) r.truncateItems(num);
    // Three list-level strings follow the items, in the order gui_label,
    // config_file_child_tree_name, help_key, each through its getter and setter; the help key is
    // read with helpKey but stored with setListHelpKey.
    tpStrVia(
        v, "gui_label", [&] { return r.guiLabel(); }, [&](const char* s) { r.setGuiLabel(s); });
    tpStrVia(
        v, "config_file_child_tree_name", [&] { return r.configFileChildTreeName(); },
        [&](const char* s) { r.setConfigFileChildTreeName(s); });
    tpStrVia(
        v, "help_key", [&] { return r.helpKey(); }, [&](const char* s) { r.setListHelpKey(s); });
}

template <class V>
void tpMembers(V& v, TraceTriggerCaps& r)
{
    // The events array comes first, then the exceptions array, each preceded by its count.
    v.u4("events_num", r.events_num);
    v.recordArray("events", "events_num", r.events_num, r.events, tpNewArray<TraceTriggerEvent>,
                  [&](TraceTriggerEvent& e) {
                      v.str("name", e.name);
                      v.str("internal_name", e.internal_name);
                      v.str("default_value", e.default_value);
                      // edge_event goes through tpFlag, so a decoded value is 0 or 1.
                      tpFlag(v, "edge_event", e.edge_event);
                      v.u4("simple_trigger_mask", e.simple_trigger_mask);
                      v.u4("resource_mask", e.resource_mask);
                  });
    v.u4("exceptions_num", r.exceptions_num);
    v.recordArray("exceptions", "exceptions_num", r.exceptions_num, r.exceptions,
                  tpNewArray<TraceTriggerException>, [&](TraceTriggerException& e) {
                      v.str("name", e.name);
                      v.u8("address", e.address);
                  });
    tpFlag(v, "supports_triggering", r.supports_triggering);
    tpFlag(v, "supports_filtering", r.supports_filtering);
    tpFlag(v, "supports_pc_range_filtering", r.supports_pc_range_filtering);
    tpFlag(v, "cannot_trigger_immediately", r.cannot_trigger_immediately);
    tpFlag(v, "has_counter", r.has_counter);
    tpFlag(v, "has_sequencer", r.has_sequencer);
    tpFlag(v, "supports_address_bitmasks", r.supports_address_bitmasks);
    tpFlag(v, "supports_data_values", r.supports_data_values);
    tpFlag(v, "supports_access_sizes", r.supports_access_sizes);
    tpFlag(v, "supports_limited_access_sizes", r.supports_limited_access_sizes);
    tpFlag(v, "supports_data_bitmasks", r.supports_data_bitmasks);
    // These two counts are plain numbers; no array follows either of them here.
    v.u4("external_input_num", r.external_input_num);
    v.u4("mmd_num", r.mmd_num);
    tpFlag(v, "function_plus_callees_needs_delay", r.function_plus_callees_needs_delay);
    tpFlag(v, "use_custom_utdl", r.use_custom_utdl);
}

template <class V>
void tpMembers(V& v, TracePluginInfo& r)
{
    // Every yes/no member travels through tpFlag and is 0 or 1 after a decode; the five numeric
    // members travel as u4.
    tpFlag(v, "has_pcs", r.has_pcs);
    tpFlag(v, "functions_only", r.functions_only);
    tpFlag(v, "has_access_types", r.has_access_types);
    tpFlag(v, "has_data_addrs", r.has_data_addrs);
    tpFlag(v, "has_data_values", r.has_data_values);
    tpFlag(v, "has_unexecuted", r.has_unexecuted);
    tpFlag(v, "conditional_execution_unknown", r.conditional_execution_unknown);
    tpFlag(v, "has_cycle_counts", r.has_cycle_counts);
    tpFlag(v, "has_timestamps", r.has_timestamps);
    tpFlag(v, "timestamps_embedded_in_packets", r.timestamps_embedded_in_packets);
    tpFlag(v, "marker_timestamps_are_timestamps", r.marker_timestamps_are_timestamps);
    tpFlag(v, "use_timestamp_buffer_for_cycle_counts", r.use_timestamp_buffer_for_cycle_counts);
    tpFlag(v, "has_64bit_addrs", r.has_64bit_addrs);
    tpFlag(v, "has_64bit_regs", r.has_64bit_regs);
    tpFlag(v, "has_cache_misses", r.has_cache_misses);
    tpFlag(v, "has_gaps", r.has_gaps);
    tpFlag(v, "has_variable_length_instructions", r.has_variable_length_instructions);
    tpFlag(v, "has_synchronize_timetag", r.has_synchronize_timetag);
    tpFlag(v, "has_tids", r.has_tids);
    tpFlag(v, "has_guessed_tids", r.has_guessed_tids);
    tpFlag(v, "accurate_kernel_task_transitions", r.accurate_kernel_task_transitions);
    tpFlag(v, "has_history_support", r.has_history_support);
    tpFlag(v, "disabled", r.disabled);
    tpFlag(v, "write_to_unknown_addr_should_invalidate_all_mem",
           r.write_to_unknown_addr_should_invalidate_all_mem);
    tpFlag(v, "use_tid_write_address", r.use_tid_write_address);
    tpFlag(v, "needs_aid_tid_address", r.needs_aid_tid_address);
    tpFlag(v, "needs_pid_aid_map", r.needs_pid_aid_map);
    tpFlag(v, "needs_task_list", r.needs_task_list);
    tpFlag(v, "needs_static_task_list", r.needs_static_task_list);
    tpFlag(v, "needs_exception_info", r.needs_exception_info);
    tpFlag(v, "is_x86_64", r.is_x86_64);
    tpFlag(v, "use_shmid", r.use_shmid);
    tpFlag(v, "supports_raw_display", r.supports_raw_display);
    tpFlag(v, "decode_empty_buffers", r.decode_empty_buffers);
    tpFlag(v, "can_append", r.can_append);
    tpFlag(v, "can_decode_in_parallel", r.can_decode_in_parallel);
    tpFlag(v, "supports_shingle_decode", r.supports_shingle_decode);
    tpFlag(v, "supports_direct_connect", r.supports_direct_connect);
    tpFlag(v, "hide_instruction_times", r.hide_instruction_times);
    tpFlag(v, "dont_delay_timestamps", r.dont_delay_timestamps);
    tpFlag(v, "timestamps_from_cycle_counts", r.timestamps_from_cycle_counts);
    // The cycle period and the two size words come after the last timestamp flag and before
    // can_output_bytestream.
    v.u4("cycle_period", r.cycle_period);
    v.u4("output_buffer_size", r.output_buffer_size);
    v.u4("min_chunk_size", r.min_chunk_size);
    tpFlag(v, "can_output_bytestream", r.can_output_bytestream);
    v.u4("bytestream_version", r.bytestream_version);
    v.u4("linked_core_pid", r.linked_core_pid);
}

template <class V>
void tpMembers(V& v, TraceTargetState& r)
{
    // The three bytes here go through v.u1 directly, not tpFlag, so a decode keeps them as they
    // arrive.
    v.u1("start_halted", r.start_halted);
    v.u8("start_address", r.start_address);
    v.u1("start_user", r.start_user);
    tpEntityId(v, "start_tid", r.start_tid);
    v.u1("stop_halted", r.stop_halted);
    v.u8("stop_address", r.stop_address);
}

// A record as a field of its own.
template <class V, class R>
void tpRecord(V& v, const char* name, R& r)
{
    // Wraps a record's members in one named field, used wherever a record is itself a field of a
    // message or of another record.
    v.record(name, [&] { tpMembers(v, r); });
}

// ---- Messages -----------------------------------------------------------------
// The fields of each message in definition order (request, then reply).

// Fields of a Decode request, into the core's request record.
template <class V>
void tpDecodeFields(V& v, DecodeRequest& r)
{
    // A Decode request is a single body. The target state travels as a nested record, and the
    // three cookie strings are decoded into the request and released by DecodeRequest_FreeCookies
    // when TracePluginDecode is destroyed.
    v.u4("shm_key", r.shm_key);
    v.u4("packet_offset", r.packet_offset);
    v.u4("num_packets", r.num_packets);
    v.u4("max_packets", r.max_packets);
    v.u4("trigger_packet", r.trigger_packet);
    tpRecord(v, "target_state", r.target_state);
    v.u1("first_chunk", r.first_chunk);
    v.u1("last_chunk", r.last_chunk);
    v.str("start_cookie", r.start_cookie);
    v.str("end_cookie", r.end_cookie);
    v.str("secondary_sync_cookie", r.secondary_sync_cookie);
    v.u8("last_timestamp", r.last_timestamp);
    v.u1("last_timestamp_set", r.last_timestamp_set);
}

// The sixteen fields of a DecodeResponse message: the members of the
// decode's response from shm_key to bytestream_bytes, the cookies as their
// texts. Decoding stores new texts, which DecodeResponse_Free releases.
template <class V>
void tpDecodeResponseFields(V& v, DecodeResponse& r)
{
    v.u4("shm_key", r.shm_key);
    v.u4("num_packets", r.num_packets);
    v.u4("start_offset", r.start_offset);
    // On the wire the cookie fields are called start_cookie and end_cookie, while the members they
    // fill are the _str text members.
    v.str("start_cookie", r.start_cookie_str);
    v.u4("end_offset", r.end_offset);
    v.str("end_cookie", r.end_cookie_str);
    v.u1("end_cookie_not_valid", r.end_cookie_not_valid);
    v.u4("stop_reason", r.stop_reason);
    v.u8("opcode_miss_addr", r.opcode_miss_addr);
    v.u8("opcode_miss_aid", r.opcode_miss_aid);
    v.str("error_description", r.error_description);
    v.u1("have_secondary_sync", r.have_secondary_sync);
    v.u1("need_secondary_sync", r.need_secondary_sync);
    v.u4("num_markers", r.num_markers);
    v.u4("packet_offset", r.packet_offset);
    v.u4("bytestream_bytes", r.bytestream_bytes);
}

// Requests and replies of the other incoming messages, as the dispatcher
// holds them. Each owns what it decoded (strings and arrays) and frees it.
struct TracePluginAddMemoryRanges {
    // A one-body message: the address-space id, then the count and the range array. The array
    // comes from tpNewArray and is released with delete[] to match.
    uint64_t aid = 0;
    uint32_t num = 0;
    TraceMemRange* mem_ranges = nullptr;
    ~TracePluginAddMemoryRanges() { delete[] mem_ranges; }
    template <class V>
    void fields(V& v)
    {
        v.u8("aid", aid);
        v.u4("num", num);
        v.recordArray("mem_ranges", "num", num, mem_ranges, tpNewArray<TraceMemRange>,
                      [&](TraceMemRange& e) { tpMembers(v, e); });
    }
};

// A one-body message holds one field list, visited by fields(); two-way messages split theirs into
// request() and reply().
struct TracePluginAddTaskInfo {
    TraceTaskInfo task_info;
    template <class V>
    void fields(V& v)
    {
        tpRecord(v, "task_info", task_info);
    }
};

// The request carries the app-info record. The reply returns the plug-in info and a
// have_plugin_info flag, which is normalized to 0 or 1 by tpFlag when decoded.
struct TracePluginAppInfoUpdated {
    TraceAppInfo app_info;
    TracePluginInfo plugin_info;
    uint8_t have_plugin_info = 0;
    template <class V>
    void request(V& v)
    {
        tpRecord(v, "app_info", app_info);
    }
    template <class V>
    void reply(V& v)
    {
        tpRecord(v, "plugin_info", plugin_info);
        tpFlag(v, "have_plugin_info", have_plugin_info);
    }
};

// The request sends the changed item's name with the incoming item list. The reply returns the
// outgoing list, an error string and a result word. The destructor releases the two strings with
// gen_free_hook, while the item lists release themselves.
struct TracePluginCheckConfigItemChange {
    char* changed_item_name = nullptr;
    TraceConfigItems items_in;
    TraceConfigItems items_out;
    char* error_string = nullptr;
    uint32_t result = 0;
    ~TracePluginCheckConfigItemChange()
    {
        gen_free_hook(changed_item_name);
        gen_free_hook(error_string);
    }
    template <class V>
    void request(V& v)
    {
        v.str("changed_item_name", changed_item_name);
        tpRecord(v, "items_in", items_in);
    }
    template <class V>
    void reply(V& v)
    {
        tpRecord(v, "items_out", items_out);
        v.str("error_string", error_string);
        v.u4("result", result);
    }
};

// The request carries option bytes, max_gap, incoming target options and a UTDL string. The reply
// returns the outgoing options, trigger capabilities, plug-in info and counted OSA-command and
// register arrays. Copying is deleted, so only one object ever releases the owned strings and
// arrays.
struct TracePluginConfigure {
    bool reconstruct_gaps = false;
    uint8_t reconstruction_aggressiveness = 0;  // a small number: the byte as it arrives
    bool read_target_opcodes = false;
    bool abort_on_opcode_failure = false;
    bool in_random_decompression = false;
    bool display_raw_packets = false;
    bool set_max_gap = false;
    uint32_t max_gap = 0;
    TraceConfigItems tgt_options_in;
    char* utdl_string_in = nullptr;
    TraceConfigItems tgt_options_out;
    char* utdl_string_out = nullptr;
    TraceTriggerCaps trigger_caps;
    TracePluginInfo plugin_info;
    char* info_string = nullptr;
    uint32_t raw_packet_size = 0;
    uint32_t result = 0;
    uint32_t num_osa_commands = 0;
    char** osa_commands = nullptr;
    uint32_t num_registers = 0;
    uint32_t* registers = nullptr;
    TracePluginConfigure() = default;
    ~TracePluginConfigure();
    TracePluginConfigure(const TracePluginConfigure&) = delete;
    TracePluginConfigure& operator=(const TracePluginConfigure&) = delete;
    template <class V>
    void request(V& v)
    {
        // The bool members travel as single bytes through v.u1.
        v.u1("reconstruct_gaps", reconstruct_gaps);
        v.u1("reconstruction_aggressiveness", reconstruction_aggressiveness);
        v.u1("read_target_opcodes", read_target_opcodes);
        v.u1("abort_on_opcode_failure", abort_on_opcode_failure);
        v.u1("in_random_decompression", in_random_decompression);
        v.u1("display_raw_packets", display_raw_packets);
        v.u1("set_max_gap", set_max_gap);
        v.u4("max_gap", max_gap);
        tpRecord(v, "tgt_options_in", tgt_options_in);
        v.str("utdl_string_in", utdl_string_in);
    }
    template <class V>
    void reply(V& v)
    {
        tpRecord(v, "tgt_options_out", tgt_options_out);
        v.str("utdl_string_out", utdl_string_out);
        tpRecord(v, "trigger_caps", trigger_caps);
        tpRecord(v, "plugin_info", plugin_info);
        v.str("info_string", info_string);
        v.u4("raw_packet_size", raw_packet_size);
        v.u4("result", result);
        // The OSA commands are a counted string array; the registers that follow are a counted
        // array of 32-bit numbers.
        v.u4("num_osa_commands", num_osa_commands);
        v.strArray("osa_commands", "num_osa_commands", num_osa_commands, osa_commands);
        v.u4("num_registers", num_registers);
        v.numArray("registers", "num_registers", "%u4%", num_registers, registers);
    }
};

struct TracePluginDecode {
    DecodeRequest request;
    // The request's cookie strings are released here through DecodeRequest_FreeCookies.
    ~TracePluginDecode() { DecodeRequest_FreeCookies(&request); }
    template <class V>
    void fields(V& v)
    {
        tpDecodeFields(v, request);
    }
};

// The request sends the init record and the executable name. The reply returns the version,
// architecture name, a counted list of symbol names, event descriptions and a result. Copying is
// deleted for the same single-owner reason as Configure.
struct TracePluginInitialize {
    TracePluginInitData init_data;
    char* exec_name = nullptr;
    uint32_t version = 0;
    char* arch_name = nullptr;
    uint32_t num_symbols_to_lookup = 0;
    char** symbols_to_lookup = nullptr;
    char* event_descriptions = nullptr;
    uint32_t result = 0;
    TracePluginInitialize() = default;
    ~TracePluginInitialize();
    TracePluginInitialize(const TracePluginInitialize&) = delete;
    TracePluginInitialize& operator=(const TracePluginInitialize&) = delete;
    template <class V>
    void request(V& v)
    {
        tpRecord(v, "init_data", init_data);
        v.str("exec_name", exec_name);
    }
    template <class V>
    void reply(V& v)
    {
        v.u4("version", version);
        v.str("arch_name", arch_name);
        v.u4("num_symbols_to_lookup", num_symbols_to_lookup);
        v.strArray("symbols_to_lookup", "num_symbols_to_lookup", num_symbols_to_lookup, symbols_to_lookup);
        v.str("event_descriptions", event_descriptions);
        v.u4("result", result);
    }
};

// The request carries a counted array of raw header bytes and a timestamps byte, and the reply
// returns target options and a result. The header array is released with gen_free_hook, unlike the
// record arrays made by tpNewArray.
struct TracePluginLoadRawHeader {
    uint32_t bytes = 0;
    uint8_t* header = nullptr;
    bool has_timestamps = false;
    TraceConfigItems tgt_options_out;
    uint32_t result = 0;
    ~TracePluginLoadRawHeader() { gen_free_hook(header); }
    template <class V>
    void request(V& v)
    {
        v.u4("bytes", bytes);
        v.numArray("header", "bytes", "%u1%", bytes, header);
        v.u1("has_timestamps", has_timestamps);
    }
    template <class V>
    void reply(V& v)
    {
        tpRecord(v, "tgt_options_out", tgt_options_out);
        v.u4("result", result);
    }
};

struct TracePluginShmDone {
    // The body is only the 32-bit shm_key.
    uint32_t shm_key = 0;
    template <class V>
    void fields(V& v)
    {
        v.u4("shm_key", shm_key);
    }
};

// Both address arrays name num_address_pairs as their count, so entry i of one pairs with entry i
// of the other. Both are released with gen_free_hook.
struct TracePluginSymbolLookupResult {
    uint32_t num_address_pairs = 0;
    uint64_t* start_addresses = nullptr;
    uint64_t* end_addresses = nullptr;
    ~TracePluginSymbolLookupResult()
    {
        gen_free_hook(start_addresses);
        gen_free_hook(end_addresses);
    }
    template <class V>
    void fields(V& v)
    {
        v.u4("num_address_pairs", num_address_pairs);
        v.numArray("start_addresses", "num_address_pairs", "%u8%", num_address_pairs, start_addresses);
        v.numArray("end_addresses", "num_address_pairs", "%u8%", num_address_pairs, end_addresses);
    }
};

// The seed travels first, followed by parallel start and end arrays that share num_device_ranges
// as their count, in the same pattern as the symbol lookup result.
struct TracePluginValidateReconstructorSetup {
    uint32_t seed = 0;
    uint32_t num_device_ranges = 0;
    uint64_t* device_range_start_addrs = nullptr;
    uint64_t* device_range_end_addrs = nullptr;
    ~TracePluginValidateReconstructorSetup()
    {
        gen_free_hook(device_range_start_addrs);
        gen_free_hook(device_range_end_addrs);
    }
    template <class V>
    void fields(V& v)
    {
        v.u4("seed", seed);
        v.u4("num_device_ranges", num_device_ranges);
        v.numArray("device_range_start_addrs", "num_device_ranges", "%u8%", num_device_ranges,
                   device_range_start_addrs);
        v.numArray("device_range_end_addrs", "num_device_ranges", "%u8%", num_device_ranges,
                   device_range_end_addrs);
    }
};

// The message has an empty body, yet it keeps the same fields(V&) shape as the other one-body
// messages, so it can be handled like them.
struct TracePluginTraceStarted {
    template <class V>
    void fields(V&)
    {
    }
};

// Outgoing one-way messages other than DecodeResponse and AddTaskInfo.
template <class V>
void tpNotifyUserOfTraceProblemFields(V& v, char*& message, char*& help_key)
{
    // These outgoing one-way messages take references to the caller's variables instead of a
    // struct; the fields go out as message, then help_key.
    v.str("message", message);
    v.str("help_key", help_key);
}

template <class V>
void tpPrintToCommandPaneFields(V& v, bool& error, char*& message)
{
    // The error bool travels as one byte ahead of the message text.
    v.u1("error", error);
    v.str("message", message);
}

template <class V>
void tpPrintToCommandPaneOnceFields(V& v, uint32_t& type, char*& message)
{
    // The 32-bit type travels ahead of the message text.
    v.u4("type", type);
    v.str("message", message);
}

// The format text that the visit functions describe for a table row (a test
// compares it with the row's format). Defined with the endpoint's receive
// table.
std::string TracePlugin_specFromDefinition(const char* messageName, bool receivedByPlugin);

// The plug-in side of the protocol (TracePlugin_plugin_Impl).
struct TracePluginProtocol {
    // A static traits bundle for the plug-in endpoint: identity strings, class name, table sizes,
    // tables and dictionary.
    static constexpr const char* kGroup = kTracePluginGroup;
    static constexpr const char* kRole = kTracePluginRole;
    static constexpr const char* kVersion = kTracePluginVersion;
    static constexpr const char* kClassName = "TracePlugin_plugin_Impl";
    // False here, so message bodies go out in binary form.
    static constexpr bool kText = false;
    static constexpr int32_t kReceiveCount = TP_RECV_COUNT;
    static constexpr int32_t kSendCount = TP_SEND_COUNT;
    static const STPMessageDesc* receiveTable() { return TracePlugin_plugin_receiveTable; }
    static const STPMessageDesc* sendTable() { return TracePlugin_plugin_sendTable; }
    // Calls the accessor each time, which builds the dictionary only on first use and returns the
    // same object afterwards.
    static const STPFieldDictionary* dictionary() { return &TracePlugin_dictionary(); }
};
