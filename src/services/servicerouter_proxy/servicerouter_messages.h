// The fields of each message from the router as the dispatcher holds them:
// one struct per message, each owning what it decoded, with one visit
// function that decodes, prints and describes the fields in definition order.
#pragma once

#include <cstdint>

#include "services/servicerouter_proxy/servicerouter_protocol.h"
#include "shared/gen_alloc.h"

namespace servicerouter_messages {

// The fields of each message as the dispatcher holds them; each owns what
// it decoded.
struct SrStr {
    // Freed with gen_free_hook when the message is destroyed. Copying is deleted so that no two
    // holders free the same string.
    char* s = nullptr;
    SrStr() = default;
    SrStr(const SrStr&) = delete;
    SrStr& operator=(const SrStr&) = delete;
    ~SrStr() { gen_free_hook(s); }
};

// The same ownership rule for a decoded string list, released through
// ServiceRouterStringList_free.
struct SrStrList {
    ServiceRouterStringList l;
    SrStrList() = default;
    SrStrList(const SrStrList&) = delete;
    SrStrList& operator=(const SrStrList&) = delete;
    ~SrStrList() { ServiceRouterStringList_free(&l); }
};

struct MConnectionDroppedEvent {
    uint32_t serviceRN = 0, remoteRN = 0;
    // The order of these calls is the order in which the visitor decodes and prints. Reordering
    // them changes which value lands in which field.
    template <class V>
    void fields(V& v)
    {
        v.u4("serviceRN", serviceRN);
        v.u4("remoteRN", remoteRN);
    }
};

struct MConnectionReplyEvent {
    SrStr serviceName;
    uint32_t localRN = 0;
    bool wasFound = false, is_shared_object = false, wasAccepted = false;
    uint32_t serviceRN = 0, plugin_id = 0, plugin_pid = 0;
    SrStr shared_object_name;
    uint32_t client_cookie = 0;
    SrStr error_msg;
    template <class V>
    void fields(V& v)
    {
        // Each SrStr field hands its raw pointer to the visitor, which can fill it while decoding.
        // The SrStr then frees it.
        v.str("serviceName", serviceName.s);
        v.u4("localRN", localRN);
        v.u1("wasFound", wasFound);
        v.u1("is_shared_object", is_shared_object);
        v.u1("wasAccepted", wasAccepted);
        v.u4("serviceRN", serviceRN);
        v.u4("plugin_id", plugin_id);
        v.u4("plugin_pid", plugin_pid);
        // Visited with fn rather than str, as MStartPlugin's working_dir is.
        v.fn("shared_object_name", shared_object_name.s);
        v.u4("client_cookie", client_cookie);
        v.str("error_msg", error_msg.s);
    }
};

struct MConnectionRequestedEvent {
    uint32_t requesting_plugin_id = 0, requesting_plugin_pid = 0, serviceRN = 0, remoteRN = 0;
    // Owned by the message, so StartPlugin's reading of it is valid only while the message lives.
    SrStrList name_value_pairs;
    bool direct_connect = false;
    uint32_t direct_connect_port = 0;
    SrStr direct_connect_addr;
    template <class V>
    void fields(V& v)
    {
        v.u4("requesting_plugin_id", requesting_plugin_id);
        v.u4("requesting_plugin_pid", requesting_plugin_pid);
        v.u4("serviceRN", serviceRN);
        v.u4("remoteRN", remoteRN);
        // String and number lists go through the free functions srStringList and srU32List rather
        // than visitor members.
        srStringList(v, "name_value_pairs", name_value_pairs.l);
        v.u1("direct_connect", direct_connect);
        v.u4("direct_connect_port", direct_connect_port);
        v.str("direct_connect_addr", direct_connect_addr.s);
    }
};

struct MForwardedRequestValueOfNameOnPlugin {
    uint32_t requesting_plugin_id = 0, my_plugin_id = 0;
    SrStr name;
    template <class V>
    void fields(V& v)
    {
        v.u4("requesting_plugin_id", requesting_plugin_id);
        v.u4("my_plugin_id", my_plugin_id);
        v.str("name", name.s);
    }
};

struct MLocationEvent {
    SrStr hostname;
    uint32_t port = 0;
    template <class V>
    void fields(V& v)
    {
        v.str("hostname", hostname.s);
        v.u4("port", port);
    }
};

struct MPluginConnectedEvent {
    uint32_t cookie = 0, pluginID = 0;
    SrStr errors;
    template <class V>
    void fields(V& v)
    {
        v.u4("cookie", cookie);
        v.u4("pluginID", pluginID);
        v.str("errors", errors.s);
    }
};

struct MPluginId {
    uint32_t plugin_id = 0;
    template <class V>
    void fields(V& v)
    {
        v.u4("plugin_id", plugin_id);
    }
};

struct MPluginIdForServiceReplyEvent {
    uint32_t cookie = 0;
    SrStr service_name;
    uint32_t plugin_id = 0;
    bool found = false;
    template <class V>
    void fields(V& v)
    {
        v.u4("cookie", cookie);
        v.str("service_name", service_name.s);
        v.u4("plugin_id", plugin_id);
        v.u1("found", found);
    }
};

struct MRNBlockReservedEvent {
    // A raw list with no owning wrapper, so the struct declares its own destructor and forbids
    // copying.
    ServiceRouterU32List rn_list;
    MRNBlockReservedEvent() = default;
    MRNBlockReservedEvent(const MRNBlockReservedEvent&) = delete;
    MRNBlockReservedEvent& operator=(const MRNBlockReservedEvent&) = delete;
    ~MRNBlockReservedEvent() { ServiceRouterU32List_free(&rn_list); }
    template <class V>
    void fields(V& v)
    {
        srU32List(v, "rn_list", rn_list);
    }
};

struct MRequestLogDump {
    SrStr reason;
    bool trace = false;
    SrStr trace_filename, history_dir;
    uint64_t history_buf_size = 0;
    template <class V>
    void fields(V& v)
    {
        v.str("reason", reason.s);
        v.u1("trace", trace);
        v.str("trace_filename", trace_filename.s);
        v.str("history_dir", history_dir.s);
        // This is the only 64-bit field among these messages, and the only one visited with u8.
        v.u8("history_buf_size", history_buf_size);
    }
};

struct MShutdownNowEvent {
    SrStr shutdown_message;
    template <class V>
    void fields(V& v)
    {
        v.str("shutdown_message", shutdown_message.s);
    }
};

struct MStartLogging {
    bool log_full_message = false;
    template <class V>
    void fields(V& v)
    {
        v.u1("log_full_message", log_full_message);
    }
};

struct MStartPlugin {
    SrStrList args;
    uint32_t cookie = 0;
    SrStr working_dir;
    SrStrList envs;
    template <class V>
    void fields(V& v)
    {
        // StartPlugin refuses fewer than seven args and applies envs only when their count is
        // even. It copies args but reads envs in place.
        srStringList(v, "args", args.l);
        v.u4("cookie", cookie);
        v.fn("working_dir", working_dir.s);
        // The pairs in envs are taken as name then value, at indexes 0 and 1, then 2 and 3, and so
        // on.
        srStringList(v, "envs", envs.l);
    }
};

struct MValueOfNameOnPluginEvent {
    uint32_t plugin_id = 0;
    SrStr name, value;
    template <class V>
    void fields(V& v)
    {
        v.u4("plugin_id", plugin_id);
        v.str("name", name.s);
        v.str("value", value.s);
    }
};

}  // namespace servicerouter_messages
