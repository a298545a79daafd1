// The records a client and its decoder exchange at set-up: the client's
// initialisation record and the plug-in information the decoder reports.
// The decoder's parts read them without the decoder itself.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The client's initialisation record (members in message order).

struct TracePluginCpuType {
    uint32_t cpuMajorType = 0;
    uint32_t cpuMinorType = 0;
    uint32_t cpuCoprocType = 0;
};

struct TracePluginInitData {
    int32_t version = 0;
    int32_t core_num = 0;
    int32_t arch = 0;
    TracePluginCpuType cpu_type;
    bool bigendian = false;
    bool bigendian_code = false;
    bool traceserv_is_x86_64 = false;
    bool is_dsnap = false;
    bool supports_shmid = false;
    int32_t os = 0;
    char* os_config_name = nullptr;  // owned by the holder of the record
    bool have_os_config_name = false;
    bool has_address_spaces = false;
    uint64_t dotsyscall_addr = 0;
    int32_t dotsyscall_inst_size = 0;
    uint64_t rom_syscall_addr = 0;
    uint64_t ASP_SockEmuCall_addr = 0;
    bool is_TALVERINE_version_10_or_later = false;
    uint64_t scheduler_start_addr = 0;
    uint64_t scheduler_end_addr = 0;
    uint32_t traceserv_tspe_max = 0;  // 0: not given
    bool traceserv_can_accept_bytestream = false;
    bool inval_mem_on_write_to_unknown = false;
    uint32_t traceserv_min_bytestream_version = 0;
    uint32_t traceserv_max_bytestream_version = 0;
};

// Trace-server versions (the configuration item "traceserv version") from
// which the server takes a feature.
enum : int32_t {
    // Raw-trace packets; a Decode to a disabled decoder is answered at once.
    TRACESERV_VERSION_RAW_TRACE = 7,
    // Strict output-buffer hand-over (a buffer the server holds is never
    // written), the trigger-language string, timestamps outside packets and
    // dynamic sleep adjustment.
    TRACESERV_VERSION_BUFFER_HAND_OVER = 8,
};

// ---------------------------------------------------------------------------
// Plug-in information sent with the replies to Configure and AppInfoUpdated:
// 41 one-byte flags, then the u32 fields, in this order.

struct TracePluginInfo {
    uint8_t has_pcs = 0;
    uint8_t functions_only = 0;
    uint8_t has_access_types = 0;
    uint8_t has_data_addrs = 0;
    uint8_t has_data_values = 0;
    uint8_t has_unexecuted = 0;
    uint8_t conditional_execution_unknown = 0;
    uint8_t has_cycle_counts = 0;
    uint8_t has_timestamps = 0;
    uint8_t timestamps_embedded_in_packets = 0;
    uint8_t marker_timestamps_are_timestamps = 0;
    uint8_t use_timestamp_buffer_for_cycle_counts = 0;
    uint8_t has_64bit_addrs = 0;
    uint8_t has_64bit_regs = 0;
    uint8_t has_cache_misses = 0;
    uint8_t has_gaps = 0;
    uint8_t has_variable_length_instructions = 0;
    uint8_t has_synchronize_timetag = 0;
    uint8_t has_tids = 0;
    uint8_t has_guessed_tids = 0;
    uint8_t accurate_kernel_task_transitions = 0;
    uint8_t has_history_support = 0;
    uint8_t disabled = 0;
    uint8_t write_to_unknown_addr_should_invalidate_all_mem = 0;
    uint8_t use_tid_write_address = 0;
    uint8_t needs_aid_tid_address = 0;
    uint8_t needs_pid_aid_map = 0;
    uint8_t needs_task_list = 0;
    uint8_t needs_static_task_list = 0;
    uint8_t needs_exception_info = 0;
    uint8_t is_x86_64 = 0;
    uint8_t use_shmid = 0;
    uint8_t supports_raw_display = 0;
    uint8_t decode_empty_buffers = 0;
    uint8_t can_append = 0;
    uint8_t can_decode_in_parallel = 0;
    uint8_t supports_shingle_decode = 0;
    uint8_t supports_direct_connect = 0;
    uint8_t hide_instruction_times = 0;
    uint8_t dont_delay_timestamps = 0;
    uint8_t timestamps_from_cycle_counts = 0;
    uint32_t cycle_period = 0;
    uint32_t output_buffer_size = 0;
    uint32_t min_chunk_size = 0;
    uint8_t can_output_bytestream = 0;
    uint32_t bytestream_version = 0;
    uint32_t linked_core_pid = 0;
};

static_assert(offsetof(TracePluginInfo, timestamps_from_cycle_counts) == 40, "41 one-byte flags come first");
static_assert(offsetof(TracePluginInfo, cycle_period) == 44 &&
              offsetof(TracePluginInfo, output_buffer_size) == 48);
static_assert(offsetof(TracePluginInfo, min_chunk_size) == 52 &&
              offsetof(TracePluginInfo, can_output_bytestream) == 56);
static_assert(offsetof(TracePluginInfo, bytestream_version) == 60 &&
              offsetof(TracePluginInfo, linked_core_pid) == 64);
