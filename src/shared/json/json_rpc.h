// JSON-RPC 2.0 framing: a client that sends requests through a transport
// function and reads back their results, a process-wide table of method
// handlers with a request handler, and a scanner for the end of a JSON
// object in a text.
#pragma once

#include <cstdint>

#include "shared/json/js_value.h"

// Receives every logged line: the tag ("SEND", "RECV" or "ERROR") and the
// text.
using JrLogFn = void (*)(const char* tag, const char* message);
// Hands a request text over and returns the reply text, or null when there is
// none. The reply stays owned by the transport.
using JrTransportFn = const char* (*)(const char* request);
using JrContextTransportFn = const char* (*)(void* context, const char* request);
// A method handler: takes the request's params (still owned by the request)
// and returns a new result value, which the library then owns.
using JrMethodFn = JsValue* (*)(const JsValue* params);

// The client record.
struct JsonRpcService {
    JrLogFn log = nullptr;
    JrTransportFn transport = nullptr;
    JrContextTransportFn context_transport = nullptr;  // used instead of transport when set
    uint64_t next_id = 0;                              // id of the next request
    void* context = nullptr;                           // passed to context_transport

    explicit JsonRpcService(JrTransportFn t = nullptr) : transport(t) {}
};

// Set the log callback, or the context transport and its context; a null
// record is ignored.
void JrSetLogCallback(JsonRpcService* service, JrLogFn callback);
void JrSetContextTransport(JsonRpcService* service, JrContextTransportFn fn, void* context);
// Formats the text and passes it with the tag to the log callback, when the
// record has one.
void JrLog(JsonRpcService* service, const char* tag, const char* fmt, ...);

// Sends `{ "jsonrpc" : "2.0", "method" : <method>, "params" : <params>,
// "id" : <next id> }` and reads the reply. The params tree is taken over and
// freed in every case. True when a reply without "error" came back; then the
// reply's "result" (when it has one) goes to *result, owned by the caller, or
// is freed when result is null. Without a "result" (or for a reply that is
// not an object) *result is left as it was: set it to null first. Every
// failure is logged under "ERROR".
[[nodiscard]] bool JrSendRequest(JsonRpcService* service, const char* method, JsValue* params,
                                 JsValue** result);

// ---------------------------------------------------------------------------
// Server side: one process-wide table of bindings.

// Creates the table (an existing one is kept).
void JrCreateBindings();
// Binds or rebinds a method name; without a table nothing is bound.
void JrBindMethod(const char* name, JrMethodFn handler);
// Destroys the table and forgets it.
void JrDestroyBindings();

// Answers one request text with a response text. The text belongs to the
// library and stays valid until the next response is built.
const char* JrHandleRequest(const char* request);
// Build a response text (owned as above). Each frees the request tree first
// (null is ignored), then the values it printed. A null result or id prints
// as null.
const char* JrResultResponse(JsValue* result, JsValue* id, JsValue* request);
const char* JrErrorResponse(int32_t code, const char* message, JsValue* id, JsValue* request);

// ---------------------------------------------------------------------------
// Object end scanner

// Skips leading blanks, tabs and line feeds; the next byte must be "{".
// Counts braces outside strings (a backslash in a string skips the next
// byte). Returns 0 for null, an empty text or an incomplete object; -2 when
// the first other byte is not "{"; -1 when a "}" closes more than was
// opened; with stop_at_first the length up to and including the brace that
// closes the first object; otherwise the whole length.
int32_t JrFindObjectEnd(const char* text, bool stop_at_first);
// Whether the text is exactly complete objects (JrFindObjectEnd without the
// flag gives its whole, non-zero length).
bool JrIsCompleteObject(const char* text);
