// The ServiceRouter protocol, plug-in side: the tables, the field dictionary
// and the records.

#include "services/servicerouter_proxy/servicerouter_protocol.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_kvtlog.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

// ---- Tables -------------------------------------------------------------------

const STPMessageDesc ServiceRouter_plugin_receiveTable[SR_RECV_COUNT] = {
    {"ConnectionDroppedEvent", "serviceRN:%u4% remoteRN:%u4% ", 0, 0x12},
    {"ConnectionReplyEvent",
     "serviceName:%str% localRN:%u4% wasFound:%u1% is_shared_object:%u1% wasAccepted:%u1% serviceRN:%u4% "
     "plugin_id:%u4% plugin_pid:%u4% shared_object_name:%fn% client_cookie:%u4% error_msg:%str% ",
     1, 0x12},
    {"ConnectionRequestedEvent",
     "requesting_plugin_id:%u4% requesting_plugin_pid:%u4% serviceRN:%u4% remoteRN:%u4% "
     "name_value_pairs:{count:%u4% data:*(count)[%str%] } direct_connect:%u1% direct_connect_port:%u4% "
     "direct_connect_addr:%str% ",
     2, 0x12},
    {"ForwardedRequestValueOfNameOnPlugin", "requesting_plugin_id:%u4% my_plugin_id:%u4% name:%str% ", 3,
     0x12},
    {"LocationEvent", "hostname:%str% port:%u4% ", 4, 0x12},
    {"PluginConnectedEvent", "cookie:%u4% pluginID:%u4% errors:%str% ", 5, 0x12},
    {"PluginId", "plugin_id:%u4% ", 6, 0x12},
    {"PluginIdForServiceReplyEvent", "cookie:%u4% service_name:%str% plugin_id:%u4% found:%u1% ", 7, 0x12},
    {"RNBlockReservedEvent", "rn_list:{count:%u4% data:%dar%(count, %u4%) } ", 8, 0x12},
    {"RequestLogDump",
     "reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% history_buf_size:%u8% ", 9, 0x12},
    {"ShutdownNowEvent", "shutdown_message:%str% ", 10, 0x12},
    {"StartLogging", "log_full_message:%u1% ", 11, 0x12},
    {"StartPlugin",
     "args:{count:%u4% data:*(count)[%str%] } cookie:%u4% working_dir:%fn% envs:{count:%u4% "
     "data:*(count)[%str%] } ",
     12, 0x12},
    {"ValueOfNameOnPluginEvent", "plugin_id:%u4% name:%str% value:%str% ", 13, 0x12},
};

const STPMessageDesc ServiceRouter_plugin_sendTable[SR_SEND_COUNT] = {
    {"ConnectionAcceptedEvent", "serviceRN:%u4% remoteRN:%u4% accept:%u1% ", 0, 0x2},
    {"DebugPlugin",
     "plugin_name:%str% do_debug:%u1% debugger:%str% debugger_opts:%str% "
     "debug_format:{count:%u4% data:*(count)[%str%] } ",
     1, 0x2},
    {"DropServiceConnection", "localRN:%u4% serviceRN:%u4% ", 2, 0x2},
    {"DumpPluginLog",
     "plugin_id:%u4% reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% history_buf_size:%u8% ",
     3, 0x12},
    {"GetConnectedPluginInfo",
     "| plugin_info:{count:%u4% data:*(count)[{_persistent:%u1% _exec:%str% _pid:%u4% _pluginID:%u4% "
     "_onSameHostAsCaller:%u1% }] } ",
     4, 0x1},
    {"GetEnvironmentVariable", "variable:%str% | value:%str% ", 5, 0x11},
    {"LogMessageEvent", "message:%str% ", 6, 0x2},
    {"NumPersistentServices", "| num_persistent:%u4% num_total:%u4% ", 7, 0x1},
    {"PersistentService", "persistent:%u1% ", 8, 0x2},
    {"RegisterServiceList", "name_list:{count:%u4% data:*(count)[%str%] } ", 9, 0x2},
    {"ReleaseRN", "rn:%u4% ", 10, 0x2},
    {"RequestLocation", "", 11, 0x2},
    {"RequestPluginConnect", "host:%str% port:%u4% cookie:%u4% ", 12, 0x2},
    {"RequestPluginIdForService",
     "cookie:%u4% serviceName:%str% working_dir:%fn% startup_if_not_running:%u1% ", 13, 0x2},
    {"RequestPluginLaunch",
     "argv:{count:%u4% data:*(count)[%str%] } cookie:%u4% client_start:%u1% working_dir:%fn% ", 14, 0x2},
    {"RequestServiceConnection",
     "serviceName:%str% providingPluginID:%u4% name_value_pairs:{count:%u4% data:*(count)[%str%] } "
     "working_dir:%fn% local_only:%u1% client_cookie:%u4% no_reuse:%u1% client_start:%u1% "
     "direct_connect:%u1% "
     "direct_connect_port:%u4% ",
     15, 0x2},
    {"RequestServiceRouterDisconnect", "", 16, 0x2},
    {"RequestValueOfNameOnPlugin", "plugin_id:%u4% name:%str% ", 17, 0x2},
    {"ReserveRNBlock", "count:%u4% ", 18, 0x2},
    {"SetEnvironmentVariable", "variable:%str% value:%str% ", 19, 0x2},
    {"SetWorkingDir", "working_dir:%fn% ", 20, 0x2},
    {"ShutdownNow", "shutdown_message:%str% ", 21, 0x2},
    {"StartPluginEvent", "cookie:%u4% success:%u1% error_message:%str% ", 22, 0x2},
    {"ValueOfNameOnPluginResponseEvent", "requesting_plugin_id:%u4% plugin_id:%u4% name:%str% value:%str% ",
     23, 0x2},
};

const STPFieldDictionary& ServiceRouter_dictionary()
{
    static const STPFieldDictionary dictionary(ServiceRouter_plugin_receiveTable, SR_RECV_COUNT,
                                               ServiceRouter_plugin_sendTable, SR_SEND_COUNT);
    return dictionary;
}

// ---- Records ------------------------------------------------------------------

void ServiceRouterStringList_init(ServiceRouterStringList* list)
{
    list->count = 0;
    list->data = nullptr;
}

void ServiceRouterStringList_free(ServiceRouterStringList* list)
{
    if (list->data)
        for (uint32_t i = 0; i < list->count; ++i) gen_free_hook(list->data[i]);
    gen_free_hook(list->data);
    ServiceRouterStringList_init(list);
}

void ServiceRouterU32List_init(ServiceRouterU32List* list)
{
    list->count = 0;
    list->data = nullptr;
}

void ServiceRouterU32List_free(ServiceRouterU32List* list)
{
    gen_free_hook(list->data);
    ServiceRouterU32List_init(list);
}

ConnectedPluginInfo::~ConnectedPluginInfo()
{
    gen_free_hook(_exec);
}

void ConnectedPluginInfoList_free(ConnectedPluginInfoList* list)
{
    delete[] list->data;
    list->data = nullptr;
    list->count = 0;
}
