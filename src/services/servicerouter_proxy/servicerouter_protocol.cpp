// The ServiceRouter protocol, plug-in side: the endpoint's receive
// dispatcher and send operations.
#include "services/servicerouter_proxy/servicerouter_protocol.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "services/servicerouter_proxy/servicerouter_messages.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_kvtlog.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

using namespace servicerouter_messages;

namespace {

// A text the encoder may read but never changes.
char* out(const char* s)
{
    // The visitors take char* because the same calls write decoded texts on receive, so send
    // operations pass the caller's texts through this cast.
    return const_cast<char*>(s);
}

}  // namespace

// ---- The receive table --------------------------------------------------------------

namespace {

// The router's messages in receive-table order: the record each is decoded
// into and the call of its handler. The dispatcher frees the records after
// the handler returns.
using ServiceRouterReceiveTable = STPReceiveTable<
    STPReceive<SR_RECV_ConnectionDroppedEvent, MConnectionDroppedEvent,
               [](auto& e, MConnectionDroppedEvent& m) {
                   // Each lambda receives the endpoint and the decoded record. Text arguments
                   // point into the record, so a handler must copy any text it keeps past its
                   // return.
                   e.ConnectionDroppedEvent(m.serviceRN, m.remoteRN);
               }>,
    STPReceive<SR_RECV_ConnectionReplyEvent, MConnectionReplyEvent,
               [](auto& e, MConnectionReplyEvent& m) {
                   // Arguments follow the handler's declared parameter order, not the record's
                   // field order.
                   e.ConnectionReplyEvent(m.serviceName.s, m.localRN, m.wasFound, m.is_shared_object,
                                          m.wasAccepted, m.serviceRN, m.plugin_id, m.plugin_pid,
                                          m.shared_object_name.s, m.client_cookie, m.error_msg.s);
               }>,
    STPReceive<SR_RECV_ConnectionRequestedEvent, MConnectionRequestedEvent,
               [](auto& e, MConnectionRequestedEvent& m) {
                   // name_value_pairs arrives as a reference to the record's list, with its count
                   // already lowered to the strings actually decoded.
                   e.ConnectionRequestedEvent(m.requesting_plugin_id, m.requesting_plugin_pid, m.serviceRN,
                                              m.remoteRN, m.name_value_pairs.l, m.direct_connect,
                                              m.direct_connect_port, m.direct_connect_addr.s);
               }>,
    STPReceive<SR_RECV_ForwardedRequestValueOfNameOnPlugin, MForwardedRequestValueOfNameOnPlugin,
               [](auto& e, MForwardedRequestValueOfNameOnPlugin& m) {
                   e.ForwardedRequestValueOfNameOnPlugin(m.requesting_plugin_id, m.my_plugin_id, m.name.s);
               }>,
    STPReceive<SR_RECV_LocationEvent, MLocationEvent,
               [](auto& e, MLocationEvent& m) { e.LocationEvent(m.hostname.s, m.port); }>,
    STPReceive<SR_RECV_PluginConnectedEvent, MPluginConnectedEvent,
               [](auto& e, MPluginConnectedEvent& m) {
                   // errors is a text inside the record, valid only during the call.
                   e.PluginConnectedEvent(m.cookie, m.pluginID, m.errors.s);
               }>,
    STPReceive<SR_RECV_PluginId, MPluginId, [](auto& e, MPluginId& m) { e.PluginId(m.plugin_id); }>,
    STPReceive<SR_RECV_PluginIdForServiceReplyEvent, MPluginIdForServiceReplyEvent,
               [](auto& e, MPluginIdForServiceReplyEvent& m) {
                   e.PluginIdForServiceReplyEvent(m.cookie, m.service_name.s, m.plugin_id, m.found);
               }>,
    STPReceive<SR_RECV_RNBlockReservedEvent, MRNBlockReservedEvent,
               [](auto& e, MRNBlockReservedEvent& m) { e.RNBlockReservedEvent(m.rn_list); }>,
    STPReceive<SR_RECV_RequestLogDump, MRequestLogDump,
               [](auto& e, MRequestLogDump& m) {
                   // The five fields map in order to RequestLogDump's five parameters;
                   // history_buf_size is the 64-bit one.
                   e.RequestLogDump(m.reason.s, m.trace, m.trace_filename.s, m.history_dir.s,
                                    m.history_buf_size);
               }>,
    STPReceive<SR_RECV_ShutdownNowEvent, MShutdownNowEvent,
               [](auto& e, MShutdownNowEvent& m) { e.ShutdownNowEvent(m.shutdown_message.s); }>,
    STPReceive<SR_RECV_StartLogging, MStartLogging,
               [](auto& e, MStartLogging& m) { e.StartLogging(m.log_full_message); }>,
    STPReceive<SR_RECV_StartPlugin, MStartPlugin,
               [](auto& e, MStartPlugin& m) {
                   // Both lists are references into the record and are freed with it once
                   // StartPlugin returns.
                   e.StartPlugin(m.args.l, m.cookie, m.working_dir.s, m.envs.l);
               }>,
    STPReceive<SR_RECV_ValueOfNameOnPluginEvent, MValueOfNameOnPluginEvent,
               [](auto& e, MValueOfNameOnPluginEvent& m) {
                   e.ValueOfNameOnPluginEvent(m.plugin_id, m.name.s, m.value.s);
               }>>;

}  // namespace

// Gives the format text that the receive visitors describe for a named router message. A send-side
// message or a null name gives an empty text.
std::string ServiceRouter_specFromDefinition(const char* messageName, bool receivedByPlugin)
{
    if (!receivedByPlugin || !messageName) return {};
    // Linear search of the 14 receive rows. "LocationEvent" matches id 4, and describe is given
    // that index, so the STPReceive entries must stay in SR_RECV id order.
    for (int32_t id = 0; id < SR_RECV_COUNT; ++id)
        if (strcmp(ServiceRouter_plugin_receiveTable[id].name, messageName) == 0)
            return ServiceRouterReceiveTable::describe(id);
    // An unknown name gives an empty text.
    return {};
}

// ---- The endpoint -----------------------------------------------------------------

void ServiceRouter_plugin_Impl::receiveBinaryMessage(STPMessage* message, STPMessage* reply,
                                                     int32_t messageId)
{
    // The message id selects the STPReceive entry; receiveByTable decodes the record, calls the
    // handler and frees the record.
    receiveByTable<ServiceRouterReceiveTable>(*this, message, reply, messageId);
}

void ServiceRouter_plugin_Impl::send_ConnectionAcceptedEvent(uint32_t serviceRN, uint32_t remoteRN_,
                                                             bool accept, bool blocking, RetryHandler* retry,
                                                             STPStatus* status)
{
    // Each send builds its body by visiting its fields in order. The names and kinds (u1, u4, u8,
    // str, fn and string lists) must agree with the ServiceRouter_plugin_sendTable row for the id
    // passed.
    sendRow(SR_SEND_ConnectionAcceptedEvent, blocking, retry, status, [&](auto& v) {
        v.u4("serviceRN", serviceRN);
        v.u4("remoteRN", remoteRN_);
        // A bool goes out as a one-byte u1.
        v.u1("accept", accept);
    });
}

void ServiceRouter_plugin_Impl::send_DebugPlugin(const char* plugin_name, bool do_debug, const char* debugger,
                                                 const char* debugger_opts,
                                                 ServiceRouterStringList debug_format, bool blocking,
                                                 RetryHandler* retry, STPStatus* status)
{
    sendRow(SR_SEND_DebugPlugin, blocking, retry, status, [&](auto& v) {
        v.str("plugin_name", out(plugin_name));
        v.u1("do_debug", do_debug);
        v.str("debugger", out(debugger));
        v.str("debugger_opts", out(debugger_opts));
        // debug_format is taken by value, which copies the count and pointer but not the strings.
        // srStringList visits the count and then that many strings.
        srStringList(v, "debug_format", debug_format);
    });
}

void ServiceRouter_plugin_Impl::send_DropServiceConnection(uint32_t localRN_, uint32_t serviceRN,
                                                           bool blocking, RetryHandler* retry,
                                                           STPStatus* status)
{
    sendRow(SR_SEND_DropServiceConnection, blocking, retry, status, [&](auto& v) {
        // localRN is visited before serviceRN, which is the reverse of ConnectionAcceptedEvent's
        // order.
        v.u4("localRN", localRN_);
        v.u4("serviceRN", serviceRN);
    });
}

void ServiceRouter_plugin_Impl::send_DumpPluginLog(uint32_t plugin_id, const char* reason, bool trace,
                                                   const char* trace_filename, const char* history_dir,
                                                   uint64_t history_buf_size, bool blocking,
                                                   RetryHandler* retry, STPStatus* status)
{
    sendRow(SR_SEND_DumpPluginLog, blocking, retry, status, [&](auto& v) {
        v.u4("plugin_id", plugin_id);
        v.str("reason", out(reason));
        v.u1("trace", trace);
        v.str("trace_filename", out(trace_filename));
        v.str("history_dir", out(history_dir));
        // history_buf_size is the only 64-bit field among the sends, so it is visited with u8.
        v.u8("history_buf_size", history_buf_size);
    });
}

void ServiceRouter_plugin_Impl::send_LogMessageEvent(const char* message, bool blocking, RetryHandler* retry,
                                                     STPStatus* status)
{
    // A single text field; any null or empty handling is left to the str visitor.
    sendRow(SR_SEND_LogMessageEvent, blocking, retry, status,
            [&](auto& v) { v.str("message", out(message)); });
}

void ServiceRouter_plugin_Impl::send_PersistentService(bool persistent, bool blocking, RetryHandler* retry,
                                                       STPStatus* status)
{
    sendRow(SR_SEND_PersistentService, blocking, retry, status,
            [&](auto& v) { v.u1("persistent", persistent); });
}

void ServiceRouter_plugin_Impl::send_RegisterServiceList(ServiceRouterStringList name_list, bool blocking,
                                                         RetryHandler* retry, STPStatus* status)
{
    sendRow(SR_SEND_RegisterServiceList, blocking, retry, status,
            [&](auto& v) { srStringList(v, "name_list", name_list); });
}

void ServiceRouter_plugin_Impl::send_ReleaseRN(uint32_t rn, bool blocking, RetryHandler* retry,
                                               STPStatus* status)
{
    sendRow(SR_SEND_ReleaseRN, blocking, retry, status, [&](auto& v) { v.u4("rn", rn); });
}

void ServiceRouter_plugin_Impl::send_RequestLocation(bool blocking, RetryHandler* retry, STPStatus* status)
{
    // The message has no fields, so the visitor is empty.
    sendRow(SR_SEND_RequestLocation, blocking, retry, status, [&](auto&) {});
}

void ServiceRouter_plugin_Impl::send_RequestPluginConnect(const char* host, uint32_t port, uint32_t cookie,
                                                          bool blocking, RetryHandler* retry,
                                                          STPStatus* status)
{
    sendRow(SR_SEND_RequestPluginConnect, blocking, retry, status, [&](auto& v) {
        v.str("host", out(host));
        v.u4("port", port);
        v.u4("cookie", cookie);
    });
}

void ServiceRouter_plugin_Impl::send_RequestPluginIdForService(uint32_t cookie, const char* serviceName,
                                                               const char* working_dir,
                                                               bool startup_if_not_running, bool blocking,
                                                               RetryHandler* retry, STPStatus* status)
{
    // working_dir is visited with fn rather than str, as it is in every working_dir field here.
    sendRow(SR_SEND_RequestPluginIdForService, blocking, retry, status, [&](auto& v) {
        v.u4("cookie", cookie);
        v.str("serviceName", out(serviceName));
        v.fn("working_dir", out(working_dir));
        v.u1("startup_if_not_running", startup_if_not_running);
    });
}

void ServiceRouter_plugin_Impl::send_RequestPluginLaunch(ServiceRouterStringList argv, uint32_t cookie,
                                                         bool client_start, const char* working_dir,
                                                         bool blocking, RetryHandler* retry,
                                                         STPStatus* status)
{
    sendRow(SR_SEND_RequestPluginLaunch, blocking, retry, status, [&](auto& v) {
        // The argument list goes first, then the cookie, client_start and working_dir.
        srStringList(v, "argv", argv);
        v.u4("cookie", cookie);
        v.u1("client_start", client_start);
        v.fn("working_dir", out(working_dir));
    });
}

void ServiceRouter_plugin_Impl::send_RequestServiceConnection(
    const char* serviceName, uint32_t providingPluginID, ServiceRouterStringList name_value_pairs,
    const char* working_dir, bool local_only, uint32_t client_cookie, bool no_reuse, bool client_start,
    bool direct_connect, uint32_t direct_connect_port, bool blocking, RetryHandler* retry, STPStatus* status)
{
    // Ten fields, visited in parameter order.
    sendRow(SR_SEND_RequestServiceConnection, blocking, retry, status, [&](auto& v) {
        v.str("serviceName", out(serviceName));
        v.u4("providingPluginID", providingPluginID);
        srStringList(v, "name_value_pairs", name_value_pairs);
        v.fn("working_dir", out(working_dir));
        v.u1("local_only", local_only);
        v.u4("client_cookie", client_cookie);
        v.u1("no_reuse", no_reuse);
        v.u1("client_start", client_start);
        v.u1("direct_connect", direct_connect);
        // direct_connect_port is sent whether or not direct_connect is set.
        v.u4("direct_connect_port", direct_connect_port);
    });
}

void ServiceRouter_plugin_Impl::send_RequestServiceRouterDisconnect(bool blocking, RetryHandler* retry,
                                                                    STPStatus* status)
{
    // Another message with no fields.
    sendRow(SR_SEND_RequestServiceRouterDisconnect, blocking, retry, status, [&](auto&) {});
}

void ServiceRouter_plugin_Impl::send_RequestValueOfNameOnPlugin(uint32_t plugin_id, const char* name,
                                                                bool blocking, RetryHandler* retry,
                                                                STPStatus* status)
{
    sendRow(SR_SEND_RequestValueOfNameOnPlugin, blocking, retry, status, [&](auto& v) {
        v.u4("plugin_id", plugin_id);
        v.str("name", out(name));
    });
}

void ServiceRouter_plugin_Impl::send_ReserveRNBlock(uint32_t count, bool blocking, RetryHandler* retry,
                                                    STPStatus* status)
{
    // The only field is the number of RNs asked for.
    sendRow(SR_SEND_ReserveRNBlock, blocking, retry, status, [&](auto& v) { v.u4("count", count); });
}

void ServiceRouter_plugin_Impl::send_SetEnvironmentVariable(const char* variable, const char* value,
                                                            bool blocking, RetryHandler* retry,
                                                            STPStatus* status)
{
    sendRow(SR_SEND_SetEnvironmentVariable, blocking, retry, status, [&](auto& v) {
        // Both texts are visited as str; the value is not checked against the variable.
        v.str("variable", out(variable));
        v.str("value", out(value));
    });
}

void ServiceRouter_plugin_Impl::send_SetWorkingDir(const char* working_dir, bool blocking,
                                                   RetryHandler* retry, STPStatus* status)
{
    // A single working directory, visited with fn.
    sendRow(SR_SEND_SetWorkingDir, blocking, retry, status,
            [&](auto& v) { v.fn("working_dir", out(working_dir)); });
}

void ServiceRouter_plugin_Impl::send_ShutdownNow(const char* shutdown_message, bool blocking,
                                                 RetryHandler* retry, STPStatus* status)
{
    sendRow(SR_SEND_ShutdownNow, blocking, retry, status,
            [&](auto& v) { v.str("shutdown_message", out(shutdown_message)); });
}

void ServiceRouter_plugin_Impl::send_StartPluginEvent(uint32_t cookie, bool success,
                                                      const char* error_message, bool blocking,
                                                      RetryHandler* retry, STPStatus* status)
{
    // error_message is sent even when success is true.
    sendRow(SR_SEND_StartPluginEvent, blocking, retry, status, [&](auto& v) {
        v.u4("cookie", cookie);
        v.u1("success", success);
        v.str("error_message", out(error_message));
    });
}

void ServiceRouter_plugin_Impl::send_ValueOfNameOnPluginResponseEvent(uint32_t requesting_plugin_id,
                                                                      uint32_t plugin_id, const char* name,
                                                                      const char* value, bool blocking,
                                                                      RetryHandler* retry, STPStatus* status)
{
    // Both ids go first, then the name and value texts.
    sendRow(SR_SEND_ValueOfNameOnPluginResponseEvent, blocking, retry, status, [&](auto& v) {
        v.u4("requesting_plugin_id", requesting_plugin_id);
        v.u4("plugin_id", plugin_id);
        v.str("name", out(name));
        v.str("value", out(value));
    });
}

// One of the three requests. requestRow takes a request visitor, empty here, and a reply visitor
// that decodes into *plugin_info; its result is ignored.
void ServiceRouter_plugin_Impl::send_GetConnectedPluginInfo(ConnectedPluginInfoList* plugin_info,
                                                            RetryHandler* retry, STPStatus* status)
{
    (void)requestRow(
        SR_SEND_GetConnectedPluginInfo, retry, status, [&](auto&) {},
        [&](auto& v) {
            // Only the decoding instance frees what the list held, so a reused list does not keep
            // its old elements. kDecoding is a compile-time member of the visitor type, so other
            // visitors compile without this call.
            if constexpr (std::remove_reference_t<decltype(v)>::kDecoding)
                ConnectedPluginInfoList_free(plugin_info);
            // The element array is allocated with new ConnectedPluginInfo[n] by srPluginInfoList's
            // allocator.
            srPluginInfoList(v, "plugin_info", *plugin_info);
        });
}

// *value is cleared before the request, and only the reply visitor writes it, so it stays null
// when no reply is decoded.
void ServiceRouter_plugin_Impl::send_GetEnvironmentVariable(const char* variable, char** value,
                                                            RetryHandler* retry, STPStatus* status)
{
    *value = nullptr;
    (void)requestRow(
        SR_SEND_GetEnvironmentVariable, retry, status, [&](auto& v) { v.str("variable", out(variable)); },
        [&](auto& v) { v.str("value", *value); });
}

// Both outputs start at 0, and only the reply visitor writes them.
void ServiceRouter_plugin_Impl::send_NumPersistentServices(uint32_t* num_persistent, uint32_t* num_total,
                                                           RetryHandler* retry, STPStatus* status)
{
    *num_persistent = 0;
    *num_total = 0;
    (void)requestRow(
        SR_SEND_NumPersistentServices, retry, status, [&](auto&) {},
        [&](auto& v) {
            // The reply carries num_persistent before num_total.
            v.u4("num_persistent", *num_persistent);
            v.u4("num_total", *num_total);
        });
}
