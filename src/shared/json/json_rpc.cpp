// JSON-RPC 2.0 framing: client requests, server bindings and responses, and
// the object end scanner.
#include "shared/json/json_rpc.h"

#include <cstdarg>
#include <cstring>
#include <map>

#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"

namespace {

// The process-wide table of method bindings.
struct JrMethodBindings {
    // Looked up by exact name; binding a name again replaces its handler.
    std::map<UTString, JrMethodFn> methods;
    // Reused for each look-up in JrHandleRequest.
    UTString key;  // scratch look-up key
};

// Null until JrCreateBindings is called; while it is null, JrHandleRequest answers every
// well-formed request with error -32603.
JrMethodBindings* g_bindings = nullptr;
// Only one response text exists at a time, shared by all callers, so a pointer returned earlier
// becomes invalid once the next response is built.
char* g_response = nullptr;  // the last response text built

// Detaches the buffer's text as the current response; frees the one before.
const char* JrKeepResponse(StringBuffer& sb)
{
    // The buffer's text is taken before the old response is freed; the returned pointer is the one
    // stored in g_response.
    char* text = sb.detach();
    gen_free_hook(g_response);
    g_response = text;
    return g_response;
}

}  // namespace

// ---- Client -------------------------------------------------------------------

void JrSetLogCallback(JsonRpcService* service, JrLogFn callback)
{
    if (service) service->log = callback;
}

void JrSetContextTransport(JsonRpcService* service, JrContextTransportFn fn, void* context)
{
    if (!service) return;
    service->context_transport = fn;
    service->context = context;
}

// Returns before formatting when there is no callback. The formatted text is freed once the
// callback returns, so a callback that keeps it must copy it.
void JrLog(JsonRpcService* service, const char* tag, const char* fmt, ...)
{
    if (!service || !service->log) return;
    va_list ap;
    va_start(ap, fmt);
    char* text = gen_vasprintf(fmt, ap);
    va_end(ap);
    service->log(tag, text);
    gen_free_hook(text);
}

bool JrSendRequest(JsonRpcService* service, const char* method, JsValue* params, JsValue** result)
{
    if (!service || (!service->transport && !service->context_transport)) {
        JrLog(service, "ERROR", "[JrSendRequest] service not initialized");
        // The params tree is freed here too, so a caller never frees params in any case.
        JsValue_Free(params);  // taken over also when nothing is sent
        return false;
    }
    StringBuffer request;
    request.appendString("{ \"jsonrpc\" : \"2.0\", \"method\" : ");
    JsValue_PrintStr(&request, method);
    request.appendString(", \"params\" : ");
    JsValue_Print(&request, params);
    // next_id is used and then incremented, so the first request of a record carries id 0.
    request.appendFormat(", \"id\" : %I64d }", static_cast<int64_t>(service->next_id++));
    // Freed as soon as it is printed; the tree is not needed for the reply.
    JsValue_Free(params);

    JrLog(service, "SEND", "%s", request.text());
    // When both are set, the context transport wins.
    const char* reply = service->context_transport
                            ? service->context_transport(service->context, request.text())
                            : service->transport(request.text());
    // The reply is logged before it is checked for null. It is never freed here, because the
    // transport keeps ownership of it.
    JrLog(service, "RECV", "%s", reply ? reply : "(NULL)");
    if (!reply) {
        JrLog(service, "ERROR", "[JrSendRequest] %s response was NULL", method);
        return false;
    }
    UTString error;
    JsValue* tree = JsParse(reply, error);
    if (!tree) {
        JrLog(service, "ERROR", "[JrSendRequest] %s response parsing: %s", method, error.c_str());
        return false;
    }
    JsValue* err = nullptr;
    // Any "error" member fails the call, whatever its value. When no message text is found, an
    // empty message is logged.
    if (JsValue_ObjGet(tree, "error", &err)) {
        const char* message = nullptr;
        if (!JsValue_ObjGetStr(err, "message", &message) || !message) message = "";
        JrLog(service, "ERROR", "[JrSendRequest] %s request failed: %s", method, message);
        JsValue_Free(tree);
        return false;
    }
    JsValue* value = nullptr;
    // The result is taken out of the tree, so freeing the tree afterwards leaves the result intact
    // for the caller.
    if (JsValue_ObjRemove(tree, "result", &value)) {
        if (result)
            *result = value;
        else
            JsValue_Free(value);
    }
    JsValue_Free(tree);
    return true;
}

// ---- Server -------------------------------------------------------------------

void JrCreateBindings()
{
    // Calling this again keeps the existing table and its bindings.
    if (!g_bindings) g_bindings = new JrMethodBindings();
}

void JrBindMethod(const char* name, JrMethodFn handler)
{
    if (!g_bindings || !name) return;
    // Inserts the name or overwrites its handler; a null handler is stored but answered as an
    // unknown message.
    g_bindings->methods[UTString(name)] = handler;
}

void JrDestroyBindings()
{
    delete g_bindings;
    g_bindings = nullptr;
}

// Before the id is removed, errors print a null id; after that, each response echoes the id, even
// one of an unaccepted kind. The checks run in order (parse -32700, not an object -32600, id
// -32602, method -32600, params -32602, table -32603, name -32601), and the first one that fails
// decides the response.
const char* JrHandleRequest(const char* text)
{
    UTString error;
    JsValue* request = JsParse(text ? text : "", error);
    if (!request) return JrErrorResponse(-32700, error.c_str(), nullptr, nullptr);
    if (request->kind != JS_OBJECT)
        return JrErrorResponse(-32600, "expected object at top level", nullptr, request);
    JsValue* id = nullptr;
    // The id is removed so that it outlives the request, which each response function frees first.
    if (!JsValue_ObjRemove(request, "id", &id))
        return JrErrorResponse(-32602, "missing request id", nullptr, request);
    if (id->kind != JS_NULL && id->kind != JS_INT && id->kind != JS_STRING)
        return JrErrorResponse(-32602, "invalid request id type", id, request);
    const char* method = nullptr;
    if (!JsValue_ObjGetStr(request, "method", &method))
        return JrErrorResponse(-32600, "missing message name", id, request);
    JsValue* params = nullptr;
    // The params may be of any kind; the handler receives them while they are still inside the
    // request.
    if (!JsValue_ObjGet(request, "params", &params))
        return JrErrorResponse(-32602, "missing argument list", id, request);
    if (!g_bindings) return JrErrorResponse(-32603, "no method bindings found", id, request);
    g_bindings->key = method ? method : "";
    const auto found = g_bindings->methods.find(g_bindings->key);
    if (found == g_bindings->methods.end() || !found->second)
        return JrErrorResponse(-32601, "unknown message", id, request);
    // The request is freed only inside JrResultResponse, after the handler has returned, so params
    // stays valid during the call. A null result is answered as JSON null.
    JsValue* result = found->second(params);
    return JrResultResponse(result ? result : JsValue_NewNull(), id, request);
}

const char* JrResultResponse(JsValue* result, JsValue* id, JsValue* request)
{
    // The request is freed first, so result and id must not live inside it; this is why
    // JrHandleRequest removes the id from the request.
    JsValue_Free(request);
    StringBuffer sb;
    sb.appendString("{ \"jsonrpc\" : \"2.0\", \"result\" : ");
    JsValue_Print(&sb, result);
    sb.appendString(", \"id\" : ");
    JsValue_Print(&sb, id);
    sb.appendString(" }");
    JsValue_Free(result);
    JsValue_Free(id);
    return JrKeepResponse(sb);
}

const char* JrErrorResponse(int32_t code, const char* message, JsValue* id, JsValue* request)
{
    JsValue_Free(request);
    StringBuffer sb;
    // The message is escaped by JsValue_PrintStr, so a null message prints as "(null)".
    sb.appendFormat("{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : %d, \"message\" : ", code);
    JsValue_PrintStr(&sb, message);
    sb.appendString("}, \"id\" : ");
    JsValue_Print(&sb, id);  // "null" without one
    sb.appendString(" }");
    JsValue_Free(id);
    return JrKeepResponse(sb);
}

// ---- Object end scanner -------------------------------------------------------

int32_t JrFindObjectEnd(const char* text, bool stop_at_first)
{
    if (!text) return 0;
    const size_t len = strlen(text);
    size_t i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i == len) return 0;
    if (text[i] != '{') return -2;
    // Only braces are counted; brackets and all other bytes outside strings are passed over
    // unchecked.
    uint64_t depth = 0;
    bool in_string = false;
    for (; i < len; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // The escaped byte is skipped so that \" does not end the string. A trailing
                // backslash leaves in_string set, and the result is 0.
                if (i + 1 < len) ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth == 0) return -1;
            // For example, {"a":{}} x with stop_at_first closes depth 0 at index 7 and returns 8.
            if (--depth == 0 && stop_at_first) return i + 1 > INT32_MAX ? 0 : static_cast<int32_t>(i + 1);
        }
    }
    // Without stop_at_first the scan goes on past each closed object, so "{}{}" returns 4.
    if (depth != 0 || in_string) return 0;
    // A length that a signed 32-bit result cannot carry is not reported.
    return len > INT32_MAX ? 0 : static_cast<int32_t>(len);
}

bool JrIsCompleteObject(const char* text)
{
    const int32_t n = JrFindObjectEnd(text, false);
    // A positive result from the scan without the flag is always the whole length, so any text
    // that returns a positive length counts as complete, as "{}{}" does.
    return n > 0 && static_cast<size_t>(n) == strlen(text);
}
