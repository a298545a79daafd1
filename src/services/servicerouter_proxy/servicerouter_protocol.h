// The ServiceRouter protocol, plug-in side: the conversation between this
// process and the service router on the router link, in binary bodies.
//
// ServiceRouter_plugin_Impl is the endpoint: its interface tables (14
// messages from the router, every one one-way and deliverable at any time;
// 24 to the router, three of them requests with a reply), the field
// dictionary built from them, a receive dispatcher that decodes each router
// message and calls one pure handler, and one send operation per outgoing
// message. ServiceRouter_Proxy implements the handlers.
//
// Lists received beside their counts are lowered to the elements actually
// decoded before a handler sees them, so a count never reaches past its
// array.
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_protocol.h"
#include "shared/stp_transport/stp_protocol_endpoint.h"

// The group, role and version that ServiceRouterProtocol exposes as kGroup, kRole and kVersion.
constexpr const char* kServiceRouterGroup = "ServiceRouter";
constexpr const char* kServiceRouterRole = "plugin";
constexpr const char* kServiceRouterVersion = "1";

// Receive-table ids of the plug-in side (the table is sorted by name).
enum ServiceRouterReceiveId : int32_t {
    // Ids follow the byte order of the names, with upper case before lower. RNBlockReservedEvent
    // (8) precedes RequestLogDump (9) because 'N' sorts before 'e'. Each value is written out, so
    // a new name must be put in its sorted place and the later ids renumbered by hand.
    SR_RECV_ConnectionDroppedEvent = 0,
    SR_RECV_ConnectionReplyEvent = 1,
    SR_RECV_ConnectionRequestedEvent = 2,
    SR_RECV_ForwardedRequestValueOfNameOnPlugin = 3,
    SR_RECV_LocationEvent = 4,
    SR_RECV_PluginConnectedEvent = 5,
    SR_RECV_PluginId = 6,
    SR_RECV_PluginIdForServiceReplyEvent = 7,
    SR_RECV_RNBlockReservedEvent = 8,
    SR_RECV_RequestLogDump = 9,
    SR_RECV_ShutdownNowEvent = 10,
    SR_RECV_StartLogging = 11,
    SR_RECV_StartPlugin = 12,
    SR_RECV_ValueOfNameOnPluginEvent = 13,
    // Sizes the receive table and bounds the name search in ServiceRouter_specFromDefinition.
    SR_RECV_COUNT = 14,
};

// Send-table ids of the plug-in side.
enum ServiceRouterSendId : int32_t {
    // The same byte-order sorting: ReleaseRN (10) precedes RequestLocation (11), and
    // ReserveRNBlock (18) follows RequestValueOfNameOnPlugin (17).
    SR_SEND_ConnectionAcceptedEvent = 0,
    SR_SEND_DebugPlugin = 1,
    SR_SEND_DropServiceConnection = 2,
    SR_SEND_DumpPluginLog = 3,
    SR_SEND_GetConnectedPluginInfo = 4,
    SR_SEND_GetEnvironmentVariable = 5,
    SR_SEND_LogMessageEvent = 6,
    SR_SEND_NumPersistentServices = 7,
    SR_SEND_PersistentService = 8,
    SR_SEND_RegisterServiceList = 9,
    SR_SEND_ReleaseRN = 10,
    SR_SEND_RequestLocation = 11,
    SR_SEND_RequestPluginConnect = 12,
    SR_SEND_RequestPluginIdForService = 13,
    SR_SEND_RequestPluginLaunch = 14,
    SR_SEND_RequestServiceConnection = 15,
    SR_SEND_RequestServiceRouterDisconnect = 16,
    SR_SEND_RequestValueOfNameOnPlugin = 17,
    SR_SEND_ReserveRNBlock = 18,
    SR_SEND_SetEnvironmentVariable = 19,
    SR_SEND_SetWorkingDir = 20,
    SR_SEND_ShutdownNow = 21,
    SR_SEND_StartPluginEvent = 22,
    SR_SEND_ValueOfNameOnPluginResponseEvent = 23,
    // Sizes the send table.
    SR_SEND_COUNT = 24,
};

// Indexed by the SR_RECV ids. The name of each entry is what ServiceRouter_specFromDefinition
// compares.
extern const STPMessageDesc ServiceRouter_plugin_receiveTable[SR_RECV_COUNT];
extern const STPMessageDesc ServiceRouter_plugin_sendTable[SR_SEND_COUNT];

// The field dictionary of the protocol (69 names), built on first use.
const STPFieldDictionary& ServiceRouter_dictionary();

// ---- Records ------------------------------------------------------------------

// A list of strings; the list owns them when it came from a decoder.
struct ServiceRouterStringList {
    // The number of entries in data.
    uint32_t count = 0;
    char** data = nullptr;
};
void ServiceRouterStringList_init(ServiceRouterStringList* list);
void ServiceRouterStringList_free(ServiceRouterStringList* list);

// A list of numbers, laid out like the string list; RNBlockReservedEvent delivers one.
struct ServiceRouterU32List {
    uint32_t count = 0;
    uint32_t* data = nullptr;
};
void ServiceRouterU32List_init(ServiceRouterU32List* list);
void ServiceRouterU32List_free(ServiceRouterU32List* list);

// One plug-in the router knows.
class ConnectedPluginInfo {
public:
    // Copying is deleted, so each element lives only in the array that its list owns.
    ConnectedPluginInfo() = default;
    virtual ~ConnectedPluginInfo();
    ConnectedPluginInfo(const ConnectedPluginInfo&) = delete;
    ConnectedPluginInfo& operator=(const ConnectedPluginInfo&) = delete;

    // The fields' wire order is the one srMembers visits, not necessarily this one.
    bool _persistent = false;
    // Written by the decoder through v.str.
    char* _exec = nullptr;
    uint32_t _pid = 0xFFFFFFFFu;
    uint32_t _pluginID = 0xFFFFFFFFu;
    bool _onSameHostAsCaller = false;
};

struct ConnectedPluginInfoList {
    uint32_t count = 0;
    ConnectedPluginInfo* data = nullptr;  // new[]
};
// Destroys the elements and the array; the list is empty afterwards.
void ConnectedPluginInfoList_free(ConnectedPluginInfoList* list);

// One template serves every visitor kind: encoding reads the list and decoding fills it.
template <class V>
void srStringList(V& v, const char* name, ServiceRouterStringList& list)
{
    v.record(name, [&] {
        // The count is visited before the strings, and strArray is told that "count" is the field
        // holding its length.
        v.u4("count", list.count);
        v.strArray("data", "count", list.count, list.data);
    });
}

template <class V>
void srU32List(V& v, const char* name, ServiceRouterU32List& list)
{
    v.record(name, [&] {
        v.u4("count", list.count);
        // numArray also takes an element format text in addition to the count field name.
        v.numArray("data", "count", "%u4%", list.count, list.data);
    });
}

// The order of these five visits is the order of the record's fields on the wire.
template <class V>
void srMembers(V& v, ConnectedPluginInfo& r)
{
    v.u1("_persistent", r._persistent);
    v.str("_exec", r._exec);
    v.u4("_pid", r._pid);
    v.u4("_pluginID", r._pluginID);
    v.u1("_onSameHostAsCaller", r._onSameHostAsCaller);
}

// Each element is a nested record. The decoder gets the array from the lambda's new[], which
// matches the data comment on ConnectedPluginInfoList.
template <class V>
void srPluginInfoList(V& v, const char* name, ConnectedPluginInfoList& list)
{
    v.record(name, [&] {
        v.u4("count", list.count);
        v.recordArray(
            "data", "count", list.count, list.data, [](uint32_t n) { return new ConnectedPluginInfo[n]; },
            [&](ConnectedPluginInfo& e) { srMembers(v, e); });
    });
}

// The format text that the visit functions describe for a table row (a test
// compares it with the row's format).
std::string ServiceRouter_specFromDefinition(const char* messageName, bool receivedByPlugin);

// ---- The endpoint ---------------------------------------------------------------

struct ServiceRouterProtocol {
    static constexpr const char* kGroup = kServiceRouterGroup;
    static constexpr const char* kRole = kServiceRouterRole;
    static constexpr const char* kVersion = kServiceRouterVersion;
    static constexpr const char* kClassName = "ServiceRouter_plugin_Impl";
    // false: bodies are binary, which is why the endpoint overrides receiveBinaryMessage.
    static constexpr bool kText = false;
    // Table sizes, taken from the id enums' COUNT values.
    static constexpr int32_t kReceiveCount = SR_RECV_COUNT;
    static constexpr int32_t kSendCount = SR_SEND_COUNT;
    static const STPMessageDesc* receiveTable() { return ServiceRouter_plugin_receiveTable; }
    static const STPMessageDesc* sendTable() { return ServiceRouter_plugin_sendTable; }
    // Built on first use through ServiceRouter_dictionary.
    static const STPFieldDictionary* dictionary() { return &ServiceRouter_dictionary(); }
};

// Abstract: the fourteen handlers are pure, so only a subclass can be created.
class ServiceRouter_plugin_Impl : public STPEndpoint<ServiceRouterProtocol> {
public:
    // Called with the receive-table id, and dispatches through the table of STPReceive entries.
    void receiveBinaryMessage(STPMessage* message, STPMessage* reply, int32_t messageId) override;

    // ---- Handlers of router messages, in the order of the definition ----
    virtual void RequestLogDump(const char* reason, bool trace, const char* trace_filename,
                                const char* history_dir, uint64_t history_buf_size) = 0;
    // Text arguments of every handler point into a decoded record that is freed after the call
    // returns.
    virtual void LocationEvent(const char* hostname, uint32_t port) = 0;
    virtual void PluginId(uint32_t plugin_id) = 0;
    virtual void ConnectionRequestedEvent(uint32_t requesting_plugin_id, uint32_t requesting_plugin_pid,
                                          uint32_t serviceRN, uint32_t remoteRN,
                                          const ServiceRouterStringList& name_value_pairs,
                                          bool direct_connect, uint32_t direct_connect_port,
                                          const char* direct_connect_addr) = 0;
    virtual void ConnectionDroppedEvent(uint32_t serviceRN, uint32_t remoteRN) = 0;
    virtual void ConnectionReplyEvent(const char* serviceName, uint32_t localRN, bool wasFound,
                                      bool is_shared_object, bool wasAccepted, uint32_t serviceRN,
                                      uint32_t plugin_id, uint32_t plugin_pid, const char* shared_object_name,
                                      uint32_t client_cookie, const char* error_msg) = 0;
    virtual void PluginIdForServiceReplyEvent(uint32_t cookie, const char* service_name, uint32_t plugin_id,
                                              bool found) = 0;
    // The count has already been lowered to the numbers actually decoded.
    virtual void RNBlockReservedEvent(const ServiceRouterU32List& rn_list) = 0;
    virtual void PluginConnectedEvent(uint32_t cookie, uint32_t pluginID, const char* errors) = 0;
    virtual void ForwardedRequestValueOfNameOnPlugin(uint32_t requesting_plugin_id, uint32_t my_plugin_id,
                                                     const char* name) = 0;
    virtual void ValueOfNameOnPluginEvent(uint32_t plugin_id, const char* name, const char* value) = 0;
    virtual void StartPlugin(const ServiceRouterStringList& args, uint32_t cookie, const char* working_dir,
                             const ServiceRouterStringList& envs) = 0;
    virtual void StartLogging(bool log_full_message) = 0;
    virtual void ShutdownNowEvent(const char* shutdown_message) = 0;

    // ---- Send operations: fields, then blocking, retry handler, status ----
    void send_ConnectionAcceptedEvent(uint32_t serviceRN, uint32_t remoteRN, bool accept, bool blocking,
                                      RetryHandler* retry, STPStatus* status);
    void send_DebugPlugin(const char* plugin_name, bool do_debug, const char* debugger,
                          const char* debugger_opts, ServiceRouterStringList debug_format, bool blocking,
                          RetryHandler* retry, STPStatus* status);
    void send_DropServiceConnection(uint32_t localRN, uint32_t serviceRN, bool blocking, RetryHandler* retry,
                                    STPStatus* status);
    void send_DumpPluginLog(uint32_t plugin_id, const char* reason, bool trace, const char* trace_filename,
                            const char* history_dir, uint64_t history_buf_size, bool blocking,
                            RetryHandler* retry, STPStatus* status);
    void send_LogMessageEvent(const char* message, bool blocking, RetryHandler* retry, STPStatus* status);
    void send_PersistentService(bool persistent, bool blocking, RetryHandler* retry, STPStatus* status);
    // List parameters taken by value copy only the count and pointer, never the elements.
    void send_RegisterServiceList(ServiceRouterStringList name_list, bool blocking, RetryHandler* retry,
                                  STPStatus* status);
    void send_ReleaseRN(uint32_t rn, bool blocking, RetryHandler* retry, STPStatus* status);
    void send_RequestLocation(bool blocking, RetryHandler* retry, STPStatus* status);
    void send_RequestPluginConnect(const char* host, uint32_t port, uint32_t cookie, bool blocking,
                                   RetryHandler* retry, STPStatus* status);
    void send_RequestPluginIdForService(uint32_t cookie, const char* serviceName, const char* working_dir,
                                        bool startup_if_not_running, bool blocking, RetryHandler* retry,
                                        STPStatus* status);
    void send_RequestPluginLaunch(ServiceRouterStringList argv, uint32_t cookie, bool client_start,
                                  const char* working_dir, bool blocking, RetryHandler* retry,
                                  STPStatus* status);
    void send_RequestServiceConnection(const char* serviceName, uint32_t providingPluginID,
                                       ServiceRouterStringList name_value_pairs, const char* working_dir,
                                       bool local_only, uint32_t client_cookie, bool no_reuse,
                                       bool client_start, bool direct_connect, uint32_t direct_connect_port,
                                       bool blocking, RetryHandler* retry, STPStatus* status);
    void send_RequestServiceRouterDisconnect(bool blocking, RetryHandler* retry, STPStatus* status);
    void send_RequestValueOfNameOnPlugin(uint32_t plugin_id, const char* name, bool blocking,
                                         RetryHandler* retry, STPStatus* status);
    void send_ReserveRNBlock(uint32_t count, bool blocking, RetryHandler* retry, STPStatus* status);
    void send_SetEnvironmentVariable(const char* variable, const char* value, bool blocking,
                                     RetryHandler* retry, STPStatus* status);
    void send_SetWorkingDir(const char* working_dir, bool blocking, RetryHandler* retry, STPStatus* status);
    void send_ShutdownNow(const char* shutdown_message, bool blocking, RetryHandler* retry,
                          STPStatus* status);
    void send_StartPluginEvent(uint32_t cookie, bool success, const char* error_message, bool blocking,
                               RetryHandler* retry, STPStatus* status);
    void send_ValueOfNameOnPluginResponseEvent(uint32_t requesting_plugin_id, uint32_t plugin_id,
                                               const char* name, const char* value, bool blocking,
                                               RetryHandler* retry, STPStatus* status);
    // Synchronous requests: they wait for the reply.
    void send_GetConnectedPluginInfo(ConnectedPluginInfoList* plugin_info, RetryHandler* retry,
                                     STPStatus* status);
    // *value is null until a reply's text is decoded into it.
    void send_GetEnvironmentVariable(const char* variable, char** value, RetryHandler* retry,
                                     STPStatus* status);
    // Both counts stay 0 unless a reply is decoded.
    void send_NumPersistentServices(uint32_t* num_persistent, uint32_t* num_total, RetryHandler* retry,
                                    STPStatus* status);
};
