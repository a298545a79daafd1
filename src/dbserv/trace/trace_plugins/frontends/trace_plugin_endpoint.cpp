#include "dbserv/trace/trace_plugins/frontends/trace_plugin_endpoint.h"

namespace {

constexpr const char* kClassName = "TracePlugin_plugin_Impl";

// Visits nothing: the reply of a one-way message.
constexpr auto kNoFields = [](auto&) {};

}  // namespace

TracePlugin_plugin_Impl::TracePlugin_plugin_Impl()
{
    installProtocol(kTracePluginGroup, kTracePluginRole, kTracePluginVersion, &TracePlugin_dictionary(),
                    TracePlugin_plugin_receiveTable, TP_RECV_COUNT, TracePlugin_plugin_sendTable,
                    TP_SEND_COUNT);
}

void TracePlugin_plugin_Impl::receiveBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id)
{
    if (!message || !knownReceiveId(id, kClassName)) return;
    const STPFieldDictionary& dict = TracePlugin_dictionary();
    switch (id) {
        case TP_RECV_AddMemoryRanges: {
            TracePluginAddMemoryRanges m;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.fields(v); },
                [&] { AddMemoryRanges(m.aid, static_cast<int32_t>(m.num), m.mem_ranges); }, kNoFields);
            break;
        }
        case TP_RECV_AddTaskInfo: {
            TraceTaskInfo task;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { tpRecord(v, "task_info", task); },
                [&] { AddTaskInfo(task); }, kNoFields);
            break;
        }
        case TP_RECV_AppInfoUpdated: {
            TracePluginAppInfoUpdated m;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.request(v); },
                [&] { AppInfoUpdated(m.app_info, &m.plugin_info, &m.have_plugin_info); },
                [&](auto& v) { m.reply(v); });
            break;
        }
        case TP_RECV_CheckConfigItemChange: {
            TracePluginCheckConfigItemChange m;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.request(v); },
                [&] {
                    CheckConfigItemChange(m.changed_item_name, m.items_in, &m.items_out, &m.error_string,
                                          &m.result);
                },
                [&](auto& v) { m.reply(v); });
            break;
        }
        case TP_RECV_Configure: {
            TracePluginConfigure m;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.request(v); },
                [&] {
                    Configure(m.reconstruct_gaps, m.reconstruction_aggressiveness, m.read_target_opcodes,
                              m.abort_on_opcode_failure, m.in_random_decompression, m.display_raw_packets,
                              m.set_max_gap, m.max_gap, m.tgt_options_in, m.utdl_string_in,
                              &m.tgt_options_out, &m.utdl_string_out, &m.trigger_caps, &m.plugin_info,
                              &m.info_string, &m.raw_packet_size, &m.result, &m.num_osa_commands,
                              &m.osa_commands, &m.num_registers, &m.registers);
                },
                [&](auto& v) { m.reply(v); });
            break;
        }
        case TP_RECV_Decode: {
            TracePluginDecode m;
            const DecodeRequest& r = m.request;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.fields(v); },
                [&] {
                    Decode(r.shm_key, r.packet_offset, r.num_packets, r.max_packets, r.trigger_packet,
                           r.target_state, r.first_chunk, r.last_chunk, r.start_cookie, r.end_cookie,
                           r.secondary_sync_cookie, r.last_timestamp, r.last_timestamp_set);
                },
                kNoFields);
            break;
        }
        case TP_RECV_Initialize: {
            TracePluginInitialize m;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.request(v); },
                [&] {
                    Initialize(m.init_data, m.exec_name, &m.version, &m.arch_name, &m.num_symbols_to_lookup,
                               &m.symbols_to_lookup, &m.event_descriptions, &m.result);
                },
                [&](auto& v) { m.reply(v); });
            break;
        }
        case TP_RECV_LoadRawHeader: {
            TracePluginLoadRawHeader m;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.request(v); },
                [&] { LoadRawHeader(m.bytes, m.header, m.has_timestamps, &m.tgt_options_out, &m.result); },
                [&](auto& v) { m.reply(v); });
            break;
        }
        case TP_RECV_ShmDone: {
            uint32_t shm_key = 0;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { v.u4("shm_key", shm_key); },
                [&] { ShmDone(shm_key); }, kNoFields);
            break;
        }
        case TP_RECV_SymbolLookupResult: {
            TracePluginSymbolLookupResult m;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.fields(v); },
                [&] { SymbolLookupResult(m.num_address_pairs, m.start_addresses, m.end_addresses); },
                kNoFields);
            break;
        }
        case TP_RECV_TraceStarted:
            dispatchBinary(
                dict, message, reply, id, kNoFields, [&] { TraceStarted(); }, kNoFields);
            break;
        case TP_RECV_ValidateReconstructorSetup: {
            TracePluginValidateReconstructorSetup m;
            dispatchBinary(
                dict, message, reply, id, [&](auto& v) { m.fields(v); },
                [&] {
                    ValidateReconstructorSetup(m.seed, m.num_device_ranges, m.device_range_start_addrs,
                                               m.device_range_end_addrs);
                },
                kNoFields);
            break;
        }
        default:
            break;
    }
}

void TracePlugin_plugin_Impl::send_AddTaskInfo(const TraceTaskInfo& task_info, bool blocking,
                                               RetryHandler* retry, STPStatus* status)
{
    auto& task = const_cast<TraceTaskInfo&>(task_info);  // encoded and printed, never changed
    sendOneWay(&TracePlugin_dictionary(), TP_SEND_AddTaskInfo, STP_KIND_BINARY, blocking, retry, status,
               [&](auto& v) { tpRecord(v, "task_info", task); });
}

void TracePlugin_plugin_Impl::send_DecodeResponse(
    uint32_t shm_key, uint32_t num_packets, uint32_t start_offset, const char* start_cookie,
    uint32_t end_offset, const char* end_cookie, bool end_cookie_not_valid, uint32_t stop_reason,
    uint64_t opcode_miss_addr, uint64_t opcode_miss_aid, const char* error_description,
    bool have_secondary_sync, bool need_secondary_sync, uint32_t num_markers, uint32_t packet_offset,
    uint32_t bytestream_bytes, bool blocking, RetryHandler* retry, STPStatus* status)
{
    // The texts are only read: the record borrows them (and is not freed).
    DecodeResponse f;
    f.shm_key = shm_key;
    f.num_packets = num_packets;
    f.start_offset = start_offset;
    f.start_cookie_str = const_cast<char*>(start_cookie);
    f.end_offset = end_offset;
    f.end_cookie_str = const_cast<char*>(end_cookie);
    f.end_cookie_not_valid = end_cookie_not_valid;
    f.stop_reason = stop_reason;
    f.opcode_miss_addr = opcode_miss_addr;
    f.opcode_miss_aid = opcode_miss_aid;
    f.error_description = const_cast<char*>(error_description);
    f.have_secondary_sync = have_secondary_sync;
    f.need_secondary_sync = need_secondary_sync;
    f.num_markers = num_markers;
    f.packet_offset = packet_offset;
    f.bytestream_bytes = bytestream_bytes;
    sendOneWay(&TracePlugin_dictionary(), TP_SEND_DecodeResponse, STP_KIND_BINARY, blocking, retry, status,
               [&](auto& v) { tpDecodeResponseFields(v, f); });
}

void TracePlugin_plugin_Impl::send_NotifyUserOfTraceProblem(const char* message, const char* help_key,
                                                            bool blocking, RetryHandler* retry,
                                                            STPStatus* status)
{
    char* m = const_cast<char*>(message);
    char* h = const_cast<char*>(help_key);
    sendOneWay(&TracePlugin_dictionary(), TP_SEND_NotifyUserOfTraceProblem, STP_KIND_BINARY, blocking, retry,
               status, [&](auto& v) { tpNotifyUserOfTraceProblemFields(v, m, h); });
}

void TracePlugin_plugin_Impl::send_PrintToCommandPane(bool error, const char* message, bool blocking,
                                                      RetryHandler* retry, STPStatus* status)
{
    char* m = const_cast<char*>(message);
    sendOneWay(&TracePlugin_dictionary(), TP_SEND_PrintToCommandPane, STP_KIND_BINARY, blocking, retry,
               status, [&](auto& v) { tpPrintToCommandPaneFields(v, error, m); });
}

void TracePlugin_plugin_Impl::send_PrintToCommandPaneOnce(uint32_t type, const char* message, bool blocking,
                                                          RetryHandler* retry, STPStatus* status)
{
    char* m = const_cast<char*>(message);
    sendOneWay(&TracePlugin_dictionary(), TP_SEND_PrintToCommandPaneOnce, STP_KIND_BINARY, blocking, retry,
               status, [&](auto& v) { tpPrintToCommandPaneOnceFields(v, type, m); });
}
