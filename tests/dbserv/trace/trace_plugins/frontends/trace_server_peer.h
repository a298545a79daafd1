// The trace server's side of the TracePlugin protocol, for tests: the same
// definition with the tables the other way round (it receives what the
// plug-in sends and sends what the plug-in receives). It records every
// message it receives and offers a send operation per plug-in message.
//
// It shares the protocol definition with the plug-in side, so a fault in
// the definition would pass between the two; the golden bodies of
// trace_plugin_protocol_test.cpp pin the bytes independently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_protocol.h"
#include "shared/gen_string.h"
#include "shared/stp_transport/stp_protocol_endpoint.h"

// Installs the plug-in's own protocol tables swapped: the plug-in send table becomes this
// endpoint's receive table and the plug-in receive table its send table. As a result, ids named
// TP_SEND_* arrive here and TP_RECV_* ids go out.
class TracePlugin_traceserver_Impl : public STPProtocolEndpoint {
public:
    // One entry per incoming message. Which fields are filled depends on the message id; fields a
    // message does not carry keep their defaults.
    struct Received {
        std::string name;
        TraceTaskInfo task;
        DecodeResponse response;  // strings copied into the texts below
        std::string text1;        // message / start cookie
        std::string text2;        // help key / end cookie
        std::string text3;        // error description
        bool null1 = false;
        bool flag = false;
        uint32_t number = 0;
    };
    // Kept in arrival order, one entry per recorded message. Nothing in this class clears it.
    std::vector<Received> received;

    TracePlugin_traceserver_Impl()
    {
        installProtocol(kTracePluginGroup, "traceserver", kTracePluginVersion, &TracePlugin_dictionary(),
                        TracePlugin_plugin_sendTable, TP_SEND_COUNT, TracePlugin_plugin_receiveTable,
                        TP_RECV_COUNT);
    }

    // A null message or an id that knownReceiveId rejects is dropped without a record. Otherwise
    // the id picks a field layout for dispatchBinary, and the decoded C strings are gathered in a
    // and b. They are copied into text1 and text2 and then freed, so a Received holds only
    // std::string copies.
    void receiveBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) override
    {
        if (!message || !knownReceiveId(id, "TracePlugin_traceserver_Impl")) return;
        const STPFieldDictionary& dict = TracePlugin_dictionary();
        Received r;
        r.name = receiveTable[id].name;
        // The third callback of dispatchBinary does nothing for any id.
        auto none = [](auto&) {};
        // Each case fills at most these two, and a string the message leaves out stays null.
        char* a = nullptr;
        char* b = nullptr;
        switch (id) {
            case TP_SEND_AddTaskInfo:
                dispatchBinary(
                    dict, message, reply, id, [&](auto& v) { tpRecord(v, "task_info", r.task); }, [] {},
                    none);
                break;
            case TP_SEND_DecodeResponse:
                dispatchBinary(
                    dict, message, reply, id, [&](auto& v) { tpDecodeResponseFields(v, r.response); }, [] {},
                    none);
                // The cookie strings are handed to a and b so that the shared tail copies and
                // frees them. The error description is copied and freed here. All three pointers
                // are then nulled, so the stored DecodeResponse keeps no pointer to freed memory.
                a = r.response.start_cookie_str;
                b = r.response.end_cookie_str;
                r.text3 = r.response.error_description ? r.response.error_description : "";
                gen_free_hook(r.response.error_description);
                r.response.start_cookie_str = r.response.end_cookie_str = r.response.error_description =
                    nullptr;
                break;
            case TP_SEND_NotifyUserOfTraceProblem:
                dispatchBinary(
                    dict, message, reply, id, [&](auto& v) { tpNotifyUserOfTraceProblemFields(v, a, b); },
                    [] {}, none);
                break;
            case TP_SEND_PrintToCommandPane:
                dispatchBinary(
                    dict, message, reply, id, [&](auto& v) { tpPrintToCommandPaneFields(v, r.flag, a); },
                    [] {}, none);
                break;
            // Every known id other than the four above is decoded with the PrintToCommandPaneOnce
            // layout, into number and text1.
            default:
                dispatchBinary(
                    dict, message, reply, id,
                    [&](auto& v) { tpPrintToCommandPaneOnceFields(v, r.number, a); }, [] {}, none);
                break;
        }
        // Needed because text1 is "" both for an absent string and for an empty one; null1 tells
        // the two apart.
        r.null1 = a == nullptr;
        r.text1 = a ? a : "";
        r.text2 = b ? b : "";
        gen_free_hook(a);
        gen_free_hook(b);
        received.push_back(std::move(r));
    }

    // ---- Requests (synchronous; false when no reply came) ----
    template <class Msg>
    bool request(int32_t id, Msg& m, RetryHandler* retry, STPStatus* status)
    {
        // The request callback writes m's fields into the outgoing message, and the reply callback
        // decodes the answer back into the same m. The caller therefore reads the results from the
        // object it passed in.
        return sendRequest(
            TracePlugin_dictionary(), id, retry, status, [&](auto& v) { m.request(v); },
            [&](auto& v) { m.reply(v); });
    }
    bool send_Initialize(TracePluginInitialize& m, RetryHandler* retry, STPStatus* status)
    {
        return request(TP_RECV_Initialize, m, retry, status);
    }
    bool send_Configure(TracePluginConfigure& m, RetryHandler* retry, STPStatus* status)
    {
        return request(TP_RECV_Configure, m, retry, status);
    }
    bool send_AppInfoUpdated(TracePluginAppInfoUpdated& m, RetryHandler* retry, STPStatus* status)
    {
        return request(TP_RECV_AppInfoUpdated, m, retry, status);
    }
    bool send_CheckConfigItemChange(TracePluginCheckConfigItemChange& m, RetryHandler* retry,
                                    STPStatus* status)
    {
        return request(TP_RECV_CheckConfigItemChange, m, retry, status);
    }
    bool send_LoadRawHeader(TracePluginLoadRawHeader& m, RetryHandler* retry, STPStatus* status)
    {
        return request(TP_RECV_LoadRawHeader, m, retry, status);
    }

    // ---- One-way messages ----
    template <class Fields>
    void oneWay(int32_t id, bool blocking, STPStatus* status, Fields&& fields)
    {
        // Every one-way send uses the binary kind, and the fields callback writes the whole
        // message body.
        sendOneWay(&TracePlugin_dictionary(), id, STP_KIND_BINARY, blocking, nullptr, status, fields);
    }
    void send_AddMemoryRanges(TracePluginAddMemoryRanges& m, bool blocking, STPStatus* status)
    {
        oneWay(TP_RECV_AddMemoryRanges, blocking, status, [&](auto& v) { m.fields(v); });
    }
    void send_AddTaskInfo(TraceTaskInfo& task, bool blocking, STPStatus* status)
    {
        oneWay(TP_RECV_AddTaskInfo, blocking, status, [&](auto& v) { tpRecord(v, "task_info", task); });
    }
    void send_Decode(TracePluginDecode& m, bool blocking, STPStatus* status)
    {
        oneWay(TP_RECV_Decode, blocking, status, [&](auto& v) { m.fields(v); });
    }
    void send_ShmDone(uint32_t key, bool blocking, STPStatus* status)
    {
        // The body is just the key, under the field name shm_key.
        oneWay(TP_RECV_ShmDone, blocking, status, [&](auto& v) { v.u4("shm_key", key); });
    }
    void send_SymbolLookupResult(TracePluginSymbolLookupResult& m, bool blocking, STPStatus* status)
    {
        oneWay(TP_RECV_SymbolLookupResult, blocking, status, [&](auto& v) { m.fields(v); });
    }
    void send_TraceStarted(bool blocking, STPStatus* status)
    {
        // The message has an empty body.
        oneWay(TP_RECV_TraceStarted, blocking, status, [](auto&) {});
    }
    void send_ValidateReconstructorSetup(TracePluginValidateReconstructorSetup& m, bool blocking,
                                         STPStatus* status)
    {
        oneWay(TP_RECV_ValidateReconstructorSetup, blocking, status, [&](auto& v) { m.fields(v); });
    }
};
