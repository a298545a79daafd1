// TracePlugin_plugin_Impl: the plug-in side of the TracePlugin protocol.
// It installs the protocol's tables and dictionary, decodes each incoming
// message and calls its pure handler, encodes the reply of a request, and
// offers one send operation per outgoing message. The service front end
// derives from it and implements the handlers.
//
// Handlers borrow what they are given for the duration of the call (the
// dispatcher frees it afterwards); reply out-parameters start at 0, null,
// an empty list, constructed trigger capabilities or an all-zero plug-in
// information record, and strings and arrays stored in them must be newly
// allocated (gen_alloc_hook / gen_strdup), since the dispatcher frees them
// after encoding. Counts that arrive beside arrays never exceed the
// elements the handler is given.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_protocol.h"
#include "shared/stp_transport/stp_protocol_endpoint.h"

class TracePlugin_plugin_Impl : public STPEndpoint<TracePluginProtocol> {
public:
    // The receive dispatcher.
    void receiveBinaryMessage(STPMessage* message, STPMessage* reply, int32_t messageId) override;

    // ---- Handlers, in the order of the interface definition ----
    virtual void Initialize(const TracePluginInitData& init_data, const char* exec_name, uint32_t* version,
                            char** arch_name, uint32_t* num_symbols_to_lookup, char*** symbols_to_lookup,
                            char** event_descriptions, uint32_t* result) = 0;
    virtual void SymbolLookupResult(uint32_t num_address_pairs, const uint64_t* start_addresses,
                                    const uint64_t* end_addresses) = 0;
    virtual void Configure(bool reconstruct_gaps, uint8_t reconstruction_aggressiveness,
                           bool read_target_opcodes, bool abort_on_opcode_failure,
                           bool in_random_decompression, bool display_raw_packets, bool set_max_gap,
                           uint32_t max_gap, TraceConfigItems& tgt_options_in, const char* utdl_string_in,
                           TraceConfigItems* tgt_options_out, char** utdl_string_out,
                           TraceTriggerCaps* trigger_caps, TracePluginInfo* plugin_info, char** info_string,
                           uint32_t* raw_packet_size, uint32_t* result, uint32_t* num_osa_commands,
                           char*** osa_commands, uint32_t* num_registers, uint32_t** registers) = 0;
    virtual void AppInfoUpdated(const TraceAppInfo& app_info, TracePluginInfo* plugin_info,
                                uint8_t* have_plugin_info) = 0;
    // num never exceeds the ranges given and is never negative.
    virtual void AddMemoryRanges(uint64_t aid, int32_t num, const TraceMemRange* mem_ranges) = 0;
    virtual void AddTaskInfo(const TraceTaskInfo& task_info) = 0;
    virtual void Decode(uint32_t shm_key, uint32_t packet_offset, uint32_t num_packets, uint32_t max_packets,
                        uint32_t trigger_packet, TraceTargetState target_state, bool first_chunk,
                        bool last_chunk, const char* start_cookie, const char* end_cookie,
                        const char* secondary_sync_cookie, uint64_t last_timestamp,
                        bool last_timestamp_set) = 0;
    virtual void ShmDone(uint32_t shm_key) = 0;
    virtual void LoadRawHeader(uint32_t bytes, const uint8_t* header, bool has_timestamps,
                               TraceConfigItems* tgt_options_out, uint32_t* result) = 0;
    virtual void ValidateReconstructorSetup(uint32_t seed, uint32_t num_device_ranges,
                                            const uint64_t* device_range_start_addrs,
                                            const uint64_t* device_range_end_addrs) = 0;
    virtual void CheckConfigItemChange(const char* changed_item_name, TraceConfigItems& items_in,
                                       TraceConfigItems* items_out, char** error_string,
                                       uint32_t* result) = 0;
    virtual void TraceStarted() = 0;

    // ---- Send operations (blocking flag, retry handler or null, status
    // or null after the fields) ----
    void send_AddTaskInfo(const TraceTaskInfo& task_info, bool blocking, RetryHandler* retry,
                          STPStatus* status);
    void send_DecodeResponse(uint32_t shm_key, uint32_t num_packets, uint32_t start_offset,
                             const char* start_cookie, uint32_t end_offset, const char* end_cookie,
                             bool end_cookie_not_valid, uint32_t stop_reason, uint64_t opcode_miss_addr,
                             uint64_t opcode_miss_aid, const char* error_description,
                             bool have_secondary_sync, bool need_secondary_sync, uint32_t num_markers,
                             uint32_t packet_offset, uint32_t bytestream_bytes, bool blocking,
                             RetryHandler* retry, STPStatus* status);
    void send_NotifyUserOfTraceProblem(const char* message, const char* help_key, bool blocking,
                                       RetryHandler* retry, STPStatus* status);
    void send_PrintToCommandPane(bool error, const char* message, bool blocking, RetryHandler* retry,
                                 STPStatus* status);
    void send_PrintToCommandPaneOnce(uint32_t type, const char* message, bool blocking, RetryHandler* retry,
                                     STPStatus* status);
};
