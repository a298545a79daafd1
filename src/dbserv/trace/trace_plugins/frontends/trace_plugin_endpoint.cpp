/*
 * Connects the TracePlugin protocol to the plug-in's handlers and describes its messages. A
 * compile-time receive table lists each incoming message's id, the record it is decoded into and a
 * lambda that calls the handler with the record's members, passing reply members by address so the
 * reply is encoded from them after the call. The receive dispatcher looks messages up in that
 * table by id. Each send operation packs its arguments into fields and passes a field function to
 * sendRow. The same field functions also produce the format text that
 * TracePlugin_specFromDefinition returns, so a message's sent layout and its described layout come
 * from one place.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_endpoint.h"

#include <cstring>
#include <string>

namespace {

// The trace server's messages in receive-table order: the record each is
// decoded into and the call of its handler (a request's reply members are
// the handler's out-parameters).
using TracePluginReceiveTable =
    STPReceiveTable<STPReceive<TP_RECV_AddMemoryRanges, TracePluginAddMemoryRanges,
                               [](auto& e, TracePluginAddMemoryRanges& m) {
                                   // The record's count is converted to the handler's signed
                                   // int32_t.
                                   e.AddMemoryRanges(m.aid, static_cast<int32_t>(m.num), m.mem_ranges);
                               }>,
                    STPReceive<TP_RECV_AddTaskInfo, TracePluginAddTaskInfo,
                               [](auto& e, TracePluginAddTaskInfo& m) { e.AddTaskInfo(m.task_info); }>,
                    STPReceive<TP_RECV_AppInfoUpdated, TracePluginAppInfoUpdated,
                               [](auto& e, TracePluginAppInfoUpdated& m) {
                                   // Only app_info is input; plugin_info and have_plugin_info are
                                   // reply members written by the handler.
                                   e.AppInfoUpdated(m.app_info, &m.plugin_info, &m.have_plugin_info);
                               }>,
                    STPReceive<TP_RECV_CheckConfigItemChange, TracePluginCheckConfigItemChange,
                               [](auto& e, TracePluginCheckConfigItemChange& m) {
                                   e.CheckConfigItemChange(m.changed_item_name, m.items_in, &m.items_out,
                                                           &m.error_string, &m.result);
                               }>,
                    STPReceive<TP_RECV_Configure, TracePluginConfigure,
                               [](auto& e, TracePluginConfigure& m) {
                                   // The six flags, max_gap and the two inputs come first; every
                                   // argument from tgt_options_out on is a reply member passed by
                                   // address.
                                   e.Configure(m.reconstruct_gaps, m.reconstruction_aggressiveness,
                                               m.read_target_opcodes, m.abort_on_opcode_failure,
                                               m.in_random_decompression, m.display_raw_packets,
                                               m.set_max_gap, m.max_gap, m.tgt_options_in, m.utdl_string_in,
                                               &m.tgt_options_out, &m.utdl_string_out, &m.trigger_caps,
                                               &m.plugin_info, &m.info_string, &m.raw_packet_size, &m.result,
                                               &m.num_osa_commands, &m.osa_commands, &m.num_registers,
                                               &m.registers);
                               }>,
                    STPReceive<TP_RECV_Decode, TracePluginDecode,
                               [](auto& e, TracePluginDecode& m) {
                                   // Decode's fields sit in a nested DecodeRequest and it has no
                                   // reply members, so the message gets no answer from this call.
                                   const DecodeRequest& r = m.request;
                                   e.Decode(r.shm_key, r.packet_offset, r.num_packets, r.max_packets,
                                            r.trigger_packet, r.target_state, r.first_chunk, r.last_chunk,
                                            r.start_cookie, r.end_cookie, r.secondary_sync_cookie,
                                            r.last_timestamp, r.last_timestamp_set);
                               }>,
                    STPReceive<TP_RECV_Initialize, TracePluginInitialize,
                               [](auto& e, TracePluginInitialize& m) {
                                   // init_data and exec_name are the inputs; version through
                                   // result are written by the handler into the reply.
                                   e.Initialize(m.init_data, m.exec_name, &m.version, &m.arch_name,
                                                &m.num_symbols_to_lookup, &m.symbols_to_lookup,
                                                &m.event_descriptions, &m.result);
                               }>,
                    STPReceive<TP_RECV_LoadRawHeader, TracePluginLoadRawHeader,
                               [](auto& e, TracePluginLoadRawHeader& m) {
                                   // The header is passed together with its byte count;
                                   // tgt_options_out and result form the reply.
                                   e.LoadRawHeader(m.bytes, m.header, m.has_timestamps, &m.tgt_options_out,
                                                   &m.result);
                               }>,
                    STPReceive<TP_RECV_ShmDone, TracePluginShmDone,
                               [](auto& e, TracePluginShmDone& m) { e.ShmDone(m.shm_key); }>,
                    STPReceive<TP_RECV_SymbolLookupResult, TracePluginSymbolLookupResult,
                               [](auto& e, TracePluginSymbolLookupResult& m) {
                                   // The start and end arrays are paired by index,
                                   // num_address_pairs entries each.
                                   e.SymbolLookupResult(m.num_address_pairs, m.start_addresses,
                                                        m.end_addresses);
                               }>,
                    STPReceive<TP_RECV_TraceStarted, TracePluginTraceStarted,
                               [](auto& e, TracePluginTraceStarted&) { e.TraceStarted(); }>,
                    STPReceive<TP_RECV_ValidateReconstructorSetup, TracePluginValidateReconstructorSetup,
                               [](auto& e, TracePluginValidateReconstructorSetup& m) {
                                   // The start and end arrays are paired by index,
                                   // num_device_ranges entries each.
                                   e.ValidateReconstructorSetup(m.seed, m.num_device_ranges,
                                                                m.device_range_start_addrs,
                                                                m.device_range_end_addrs);
                               }>>;

// The format text of a sent message's fields.
template <class Fields>
std::string describeSent(Fields&& fields)
{
    // The writer is run through the same field function a send uses, but it only collects the
    // format text, so any field values do.
    STPSpecWriter w;
    fields(w);
    return w.text;
}

}  // namespace

// Returns an empty string for a null or unknown name. For messages the plug-in receives, the
// name's index in TracePlugin_plugin_receiveTable is used as the id into TracePluginReceiveTable,
// so both must list the messages in the same order.
std::string TracePlugin_specFromDefinition(const char* name, bool receivedByPlugin)
{
    if (!name) return {};
    auto is = [&](const char* n) { return strcmp(name, n) == 0; };
    if (receivedByPlugin) {
        for (int32_t id = 0; id < TP_RECV_COUNT; ++id)
            if (is(TracePlugin_plugin_receiveTable[id].name)) return TracePluginReceiveTable::describe(id);
        return {};
    }
    // These null texts only give the field functions their arguments; only the format text is
    // returned.
    char* a = nullptr;
    char* b = nullptr;
    // AddTaskInfo is sent as a whole record, so the record itself is described.
    if (is("AddTaskInfo")) return stpDescribeRecord<TracePluginAddTaskInfo>();
    if (is("DecodeResponse")) {
        // A default record gives the field function something to walk; its values do not reach the
        // text.
        DecodeResponse f;
        return describeSent([&](auto& w) { tpDecodeResponseFields(w, f); });
    }
    if (is("NotifyUserOfTraceProblem"))
        return describeSent([&](auto& w) { tpNotifyUserOfTraceProblemFields(w, a, b); });
    if (is("PrintToCommandPane")) {
        bool error = false;
        return describeSent([&](auto& w) { tpPrintToCommandPaneFields(w, error, a); });
    }
    if (is("PrintToCommandPaneOnce")) {
        uint32_t type = 0;
        return describeSent([&](auto& w) { tpPrintToCommandPaneOnceFields(w, type, a); });
    }
    return {};
}

void TracePlugin_plugin_Impl::receiveBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id)
{
    // The id chooses the table entry that decodes the message, calls its handler and encodes the
    // reply into reply.
    receiveByTable<TracePluginReceiveTable>(*this, message, reply, id);
}

void TracePlugin_plugin_Impl::send_AddTaskInfo(const TraceTaskInfo& task_info, bool blocking,
                                               RetryHandler* retry, STPStatus* status)
{
    auto& task = const_cast<TraceTaskInfo&>(task_info);  // encoded and printed, never changed
    // The record is sent under the field name "task_info".
    sendRow(TP_SEND_AddTaskInfo, blocking, retry, status, [&](auto& v) { tpRecord(v, "task_info", task); });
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
    // Each argument is copied into the record that tpDecodeResponseFields walks, the same function
    // that describes DecodeResponse above.
    f.shm_key = shm_key;
    f.num_packets = num_packets;
    f.start_offset = start_offset;
    // The cookie and error texts are only pointed to, so the caller's strings must stay valid
    // until sendRow returns.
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
    sendRow(TP_SEND_DecodeResponse, blocking, retry, status, [&](auto& v) { tpDecodeResponseFields(v, f); });
}

void TracePlugin_plugin_Impl::send_NotifyUserOfTraceProblem(const char* message, const char* help_key,
                                                            bool blocking, RetryHandler* retry,
                                                            STPStatus* status)
{
    // The field function takes non-const pointers; the texts are still only borrowed for the send.
    char* m = const_cast<char*>(message);
    char* h = const_cast<char*>(help_key);
    sendRow(TP_SEND_NotifyUserOfTraceProblem, blocking, retry, status,
            [&](auto& v) { tpNotifyUserOfTraceProblemFields(v, m, h); });
}

void TracePlugin_plugin_Impl::send_PrintToCommandPane(bool error, const char* message, bool blocking,
                                                      RetryHandler* retry, STPStatus* status)
{
    // Only the message text needs the cast; error is passed as it is.
    char* m = const_cast<char*>(message);
    sendRow(TP_SEND_PrintToCommandPane, blocking, retry, status,
            [&](auto& v) { tpPrintToCommandPaneFields(v, error, m); });
}

void TracePlugin_plugin_Impl::send_PrintToCommandPaneOnce(uint32_t type, const char* message, bool blocking,
                                                          RetryHandler* retry, STPStatus* status)
{
    // Only the message text needs the cast; type is passed as it is.
    char* m = const_cast<char*>(message);
    sendRow(TP_SEND_PrintToCommandPaneOnce, blocking, retry, status,
            [&](auto& v) { tpPrintToCommandPaneOnceFields(v, type, m); });
}
