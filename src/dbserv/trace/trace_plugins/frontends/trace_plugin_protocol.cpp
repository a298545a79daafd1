/*
 * Defines the message dictionary of the plug-in's service protocol: one descriptor table for the
 * messages the plug-in receives and one for those it sends. Each entry pairs a message name with a
 * field specification, its table index and a flags value. The specifications are assembled from
 * the TP_SPEC_ record macros by string-literal concatenation, so nested records are written once
 * and reused. TracePlugin_dictionary wraps both tables in one STPFieldDictionary built on first
 * use. The two destructors release the strings and arrays that a filled Configure or Initialize
 * record owns.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_protocol.h"

#include <cstring>

// ---- Record formats ---------------------------------------------------------------

#define TP_SPEC_INIT_DATA                                                                                    \
    "{version:%u4% core_num:%u4% arch:%u4% "                                                                 \
    "cpu_type:{cpuMajorType:%u4% cpuMinorType:%u4% cpuCoprocType:%u4% } "                                    \
    "bigendian:%u1% bigendian_code:%u1% traceserv_is_x86_64:%u1% is_dsnap:%u1% supports_shmid:%u1% os:%u4% " \
    "os_config_name:%str% have_os_config_name:%u1% has_address_spaces:%u1% dotsyscall_addr:%u8% "            \
    "dotsyscall_inst_size:%u4% rom_syscall_addr:%u8% ASP_SockEmuCall_addr:%u8% "                             \
    "is_TALVERINE_version_10_or_later:%u1% scheduler_start_addr:%u8% scheduler_end_addr:%u8% "               \
    "traceserv_tspe_max:%u4% traceserv_can_accept_bytestream:%u1% inval_mem_on_write_to_unknown:%u1% "       \
    "traceserv_min_bytestream_version:%u4% traceserv_max_bytestream_version:%u4% }"

// Each field is written as name:type followed by a space; after concatenation that trailing space
// is the only separator from the next fragment, so an edited fragment must keep it.
#define TP_SPEC_MEM_RANGE \
    "{addr:%u8% size:%u8% flags:%u4% file_offset:%u4% file_offset_64:%u8% host_exec_name:%str% }"

#define TP_SPEC_TASK "{_tid_tcs_id:{} _aid_tcs_id:{} lifeCycle:%u4% deadInLifeCycle:%u4% name:%str% }"

#define TP_SPEC_PV_MAP_ITEM \
    "{_aid_tcs_id:{} region_size:%u4% phys_start:%u8% virt_start:%u8% page_size:%u4% is_reverse:%u1% }"

// A counted array such as mem_range_info:*(num_mem_ranges)[...] names a count field that comes
// earlier in the same record, and the whole memory-range record is repeated for each element.
#define TP_SPEC_ADDRESS_SPACE                                                                               \
    "{_aid_tcs_id:{} hw_pid:%u4% name:%str% host_exec_name:%str% is_virtual:%u1% flags:%u4% "               \
    "num_mem_ranges:%u4% mem_range_info:*(num_mem_ranges)[" TP_SPEC_MEM_RANGE                               \
    "] "                                                                                                    \
    "num_hidden_ranges:%u4% hidden_ranges:*(num_hidden_ranges)[{start:%u8% end:%u8% }] "                    \
    "num_event_addrs:%u4% event_addrs:*(num_event_addrs)[{address:%u8% event:{type:%u2% subtype:%u2% } }] " \
    "has_reloc_info:%u1% reloc_info:{text:{} data:{} bss:{} rodata:{} extra:{} } }"

// Application information nests the map-item, task and address-space records, so editing any of
// those macros also changes this record and the AppInfoUpdated entry that carries it.
#define TP_SPEC_APP_INFO                                                                       \
    "{aid_write_address:%u8% tid_write_address:%u8% "                                          \
    "num_map_items:%u4% pv_map:*(num_map_items)[" TP_SPEC_PV_MAP_ITEM                          \
    "] "                                                                                       \
    "num_tasks:%u4% task_info:*(num_tasks)[" TP_SPEC_TASK                                      \
    "] "                                                                                       \
    "num_address_spaces:%u4% as_info:*(num_address_spaces)[" TP_SPEC_ADDRESS_SPACE             \
    "] "                                                                                       \
    "num_exceptions:%u4% exceptions:*(num_exceptions)[{address:%u8% event:%u4% }] "            \
    "trace_taskcontext_instrumentation:%u4% "                                                  \
    "num_osa_commands:%u4% osa_commands:*(num_osa_commands)[{command:%str% response:%str% }] " \
    "num_registers:%u4% registers:*(num_registers)[{regnum:%u4% value:%u4% }] first_kernel_address:%u8% }"

// choice_ints uses the %dar% form, with the count field and element type inside its parentheses,
// while choices uses the *(count)[element] form.
#define TP_SPEC_ITEM                                                                                   \
    "{type:%u4% hidden:%u1% temporary:%u1% disabled:%u1% name:%str% config_name:%str% help_key:%str% " \
    "parent:%str% requires_name:%str% requires_value:%str% default_value:%str% value:%str% "           \
    "num_choices:%u4% choices:*(num_choices)[%str%] num_choice_ints:%u4% "                             \
    "choice_ints:%dar%(num_choice_ints, %u4%) scope:%u4% }"

// The item list repeats the single item record for each element of items, counted by num.
#define TP_SPEC_ITEMS                      \
    "{num:%u4% items:*(num)[" TP_SPEC_ITEM \
    "] gui_label:%str% config_file_child_tree_name:%str% help_key:%str% }"

#define TP_SPEC_TRIGGER_CAPS                                                                              \
    "{events_num:%u4% events:*(events_num)[{name:%str% internal_name:%str% default_value:%str% "          \
    "edge_event:%u1% "                                                                                    \
    "simple_trigger_mask:%u4% resource_mask:%u4% }] "                                                     \
    "exceptions_num:%u4% exceptions:*(exceptions_num)[{name:%str% address:%u8% }] "                       \
    "supports_triggering:%u1% supports_filtering:%u1% supports_pc_range_filtering:%u1% "                  \
    "cannot_trigger_immediately:%u1% has_counter:%u1% has_sequencer:%u1% supports_address_bitmasks:%u1% " \
    "supports_data_values:%u1% supports_access_sizes:%u1% supports_limited_access_sizes:%u1% "            \
    "supports_data_bitmasks:%u1% external_input_num:%u4% mmd_num:%u4% "                                   \
    "function_plus_callees_needs_delay:%u1% "                                                             \
    "use_custom_utdl:%u1% }"

// This record appears in both the AppInfoUpdated and Configure entries, so one edit here changes
// both messages.
#define TP_SPEC_PLUGIN_INFO                                                                               \
    "{has_pcs:%u1% functions_only:%u1% has_access_types:%u1% has_data_addrs:%u1% has_data_values:%u1% "   \
    "has_unexecuted:%u1% conditional_execution_unknown:%u1% has_cycle_counts:%u1% has_timestamps:%u1% "   \
    "timestamps_embedded_in_packets:%u1% marker_timestamps_are_timestamps:%u1% "                          \
    "use_timestamp_buffer_for_cycle_counts:%u1% has_64bit_addrs:%u1% has_64bit_regs:%u1% "                \
    "has_cache_misses:%u1% "                                                                              \
    "has_gaps:%u1% has_variable_length_instructions:%u1% has_synchronize_timetag:%u1% has_tids:%u1% "     \
    "has_guessed_tids:%u1% accurate_kernel_task_transitions:%u1% has_history_support:%u1% disabled:%u1% " \
    "write_to_unknown_addr_should_invalidate_all_mem:%u1% use_tid_write_address:%u1% "                    \
    "needs_aid_tid_address:%u1% needs_pid_aid_map:%u1% needs_task_list:%u1% needs_static_task_list:%u1% " \
    "needs_exception_info:%u1% is_x86_64:%u1% use_shmid:%u1% supports_raw_display:%u1% "                  \
    "decode_empty_buffers:%u1% can_append:%u1% can_decode_in_parallel:%u1% supports_shingle_decode:%u1% " \
    "supports_direct_connect:%u1% hide_instruction_times:%u1% dont_delay_timestamps:%u1% "                \
    "timestamps_from_cycle_counts:%u1% cycle_period:%u4% output_buffer_size:%u4% min_chunk_size:%u4% "    \
    "can_output_bytestream:%u1% bytestream_version:%u4% linked_core_pid:%u4% }"

// Used only by the Decode entry. In the receive table that follows, the third value of every entry
// equals its position (0 to 11) and the names run in alphabetical order. Entries with a '|'
// section, whose later fields carry output names such as result or tgt_options_out, have flags
// 0x1, and all the others have 0x2.
#define TP_SPEC_TARGET_STATE                                                                                 \
    "{start_halted:%u1% start_address:%u8% start_user:%u1% start_tid:{} stop_halted:%u1% stop_address:%u8% " \
    "}"

// ---- Tables ---------------------------------------------------------------------

const STPMessageDesc TracePlugin_plugin_receiveTable[TP_RECV_COUNT] = {
    {"AddMemoryRanges", "aid:%u8% num:%u4% mem_ranges:*(num)[" TP_SPEC_MEM_RANGE "] ", 0, 0x2},
    {"AddTaskInfo", "task_info:" TP_SPEC_TASK " ", 1, 0x2},
    {"AppInfoUpdated",
     "app_info:" TP_SPEC_APP_INFO " | plugin_info:" TP_SPEC_PLUGIN_INFO " have_plugin_info:%u1% ", 2, 0x1},
    {"CheckConfigItemChange",
     "changed_item_name:%str% items_in:" TP_SPEC_ITEMS " | items_out:" TP_SPEC_ITEMS
     " error_string:%str% result:%u4% ",
     3, 0x1},
    {"Configure",
     "reconstruct_gaps:%u1% reconstruction_aggressiveness:%u1% read_target_opcodes:%u1% "
     "abort_on_opcode_failure:%u1% in_random_decompression:%u1% display_raw_packets:%u1% set_max_gap:%u1% "
     "max_gap:%u4% tgt_options_in:" TP_SPEC_ITEMS " utdl_string_in:%str% | tgt_options_out:" TP_SPEC_ITEMS
     " utdl_string_out:%str% trigger_caps:" TP_SPEC_TRIGGER_CAPS " plugin_info:" TP_SPEC_PLUGIN_INFO
     " info_string:%str% raw_packet_size:%u4% result:%u4% num_osa_commands:%u4% "
     "osa_commands:*(num_osa_commands)[%str%] num_registers:%u4% registers:%dar%(num_registers, %u4%) ",
     4, 0x1},
    {"Decode",
     "shm_key:%u4% packet_offset:%u4% num_packets:%u4% max_packets:%u4% trigger_packet:%u4% "
     "target_state:" TP_SPEC_TARGET_STATE
     " first_chunk:%u1% last_chunk:%u1% start_cookie:%str% end_cookie:%str% "
     "secondary_sync_cookie:%str% last_timestamp:%u8% last_timestamp_set:%u1% ",
     5, 0x2},
    {"Initialize",
     "init_data:" TP_SPEC_INIT_DATA
     " exec_name:%str% | version:%u4% arch_name:%str% num_symbols_to_lookup:%u4% "
     "symbols_to_lookup:*(num_symbols_to_lookup)[%str%] event_descriptions:%str% result:%u4% ",
     6, 0x1},
    {"LoadRawHeader",
     "bytes:%u4% header:%dar%(bytes, %u1%) has_timestamps:%u1% | tgt_options_out:" TP_SPEC_ITEMS
     " result:%u4% ",
     7, 0x1},
    {"ShmDone", "shm_key:%u4% ", 8, 0x2},
    {"SymbolLookupResult",
     "num_address_pairs:%u4% start_addresses:%dar%(num_address_pairs, %u8%) "
     "end_addresses:%dar%(num_address_pairs, %u8%) ",
     9, 0x2},
    {"TraceStarted", "", 10, 0x2},
    {"ValidateReconstructorSetup",
     "seed:%u4% num_device_ranges:%u4% device_range_start_addrs:%dar%(num_device_ranges, %u8%) "
     "device_range_end_addrs:%dar%(num_device_ranges, %u8%) ",
     11, 0x2},
};

// The send table keeps the same pattern: alphabetical names and third values 0 to 4 matching
// positions. No entry has a '|' section, and DecodeResponse is the only one whose flags differ
// from 0x2. Both arrays are sized by their count constants, so an entry left out of an initializer
// would leave a zero-filled descriptor at the end.
const STPMessageDesc TracePlugin_plugin_sendTable[TP_SEND_COUNT] = {
    {"AddTaskInfo", "task_info:" TP_SPEC_TASK " ", 0, 0x2},
    {"DecodeResponse",
     "shm_key:%u4% num_packets:%u4% start_offset:%u4% start_cookie:%str% end_offset:%u4% end_cookie:%str% "
     "end_cookie_not_valid:%u1% stop_reason:%u4% opcode_miss_addr:%u8% opcode_miss_aid:%u8% "
     "error_description:%str% have_secondary_sync:%u1% need_secondary_sync:%u1% num_markers:%u4% "
     "packet_offset:%u4% bytestream_bytes:%u4% ",
     1, 0x12},
    {"NotifyUserOfTraceProblem", "message:%str% help_key:%str% ", 2, 0x2},
    {"PrintToCommandPane", "error:%u1% message:%str% ", 3, 0x2},
    {"PrintToCommandPaneOnce", "type:%u4% message:%str% ", 4, 0x2},
};

const STPFieldDictionary& TracePlugin_dictionary()
{
    // A function-local static, built on the first call with one-time initialization even if
    // threads race; it is given each table with its count constant, so those constants must match
    // the tables.
    static const STPFieldDictionary dictionary(TracePlugin_plugin_receiveTable, TP_RECV_COUNT,
                                               TracePlugin_plugin_sendTable, TP_SEND_COUNT);
    return dictionary;
}

// ---- Owned replies ----------------------------------------------------------------

TracePluginConfigure::~TracePluginConfigure()
{
    // Each string the record owns is released through the free hook.
    gen_free_hook(utdl_string_in);
    gen_free_hook(utdl_string_out);
    gen_free_hook(info_string);
    // Elements are freed up to num_osa_commands before the array itself, so that count must match
    // the number of elements filled.
    if (osa_commands) {
        for (uint32_t i = 0; i < num_osa_commands; ++i) gen_free_hook(osa_commands[i]);
        gen_free_hook(osa_commands);
    }
    // registers is a flat integer array, so one free releases it.
    gen_free_hook(registers);
}

TracePluginInitialize::~TracePluginInitialize()
{
    // os_config_name is the one string inside the nested init_data record that this destructor
    // frees.
    gen_free_hook(init_data.os_config_name);
    gen_free_hook(exec_name);
    gen_free_hook(arch_name);
    // As with osa_commands, num_symbols_to_lookup bounds the per-element frees and must match the
    // filled elements.
    if (symbols_to_lookup) {
        for (uint32_t i = 0; i < num_symbols_to_lookup; ++i) gen_free_hook(symbols_to_lookup[i]);
        gen_free_hook(symbols_to_lookup);
    }
    gen_free_hook(event_descriptions);
}
