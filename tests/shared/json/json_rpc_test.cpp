// JSON-RPC 2.0 framing: exact request texts and ids, the log lines, how
// replies are read, the request handler's responses and failure codes, and
// the object end scanner.
#include "shared/json/json_rpc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json_test_util.h"

namespace {

using json_test::parse;
using json_test::print;
using json_test::Tree;

// A transport peer: records each request and answers with the next reply
// (null: no reply).
struct Peer {
    // Holds every request text the service sent, in order.
    std::vector<std::string> requests;
    // Replies are handed out in order, and a null entry or running past the end makes the
    // transport return null.
    std::vector<const char*> replies;
    size_t next = 0;
};

// The service passes its stored context pointer back here, and it is cast to the Peer given to
// client().
const char* peer_transport(void* context, const char* request)
{
    auto* p = static_cast<Peer*>(context);
    p->requests.emplace_back(request);
    // next advances only when a listed reply exists, so every call after the list runs out returns
    // null.
    return p->next < p->replies.size() ? p->replies[p->next++] : nullptr;
}

// Log lines are collected process-wide as tag and message pairs. Tests compare against this list,
// so LogGuard clears it around each one.
std::vector<std::pair<std::string, std::string>> g_log;
void record_log(const char* tag, const char* message)
{
    g_log.emplace_back(tag, message);
}

// The log of one test, cleared on entry and exit.
struct LogGuard {
    LogGuard() { g_log.clear(); }
    ~LogGuard() { g_log.clear(); }
};

// Returns the service by value after setting the log callback and context transport, so the copy
// carries the pointers to record_log and the peer. The peer must therefore outlive it.
JsonRpcService client(Peer* peer)
{
    JsonRpcService s;
    JrSetLogCallback(&s, record_log);
    JrSetContextTransport(&s, peer_transport, peer);
    return s;
}

// The request text prints jsonrpc, method, params and id in that order. The id starts at 0 and
// rises by one per request sent.
TEST(JrSendRequest, RequestTextsIdsAndLogLines)
{
    LogGuard guard;
    Peer peer;
    peer.replies = {R"({"jsonrpc":"2.0","result":{"ok":true},"id":0})", nullptr};
    JsonRpcService s = client(&peer);
    JsValue* result = nullptr;
    ASSERT_TRUE(JrSendRequest(&s, "Setup", JsValue_NewObject(), &result));
    Tree r(result);
    EXPECT_EQ(print(r.get()), R"({ "ok" : true })");
    const std::string first = R"({ "jsonrpc" : "2.0", "method" : "Setup", "params" : {  }, "id" : 0 })";
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(peer.requests[0], first);
    // After one request the counter is 1, which is the next id.
    EXPECT_EQ(s.next_id, 1u);
    const std::vector<std::pair<std::string, std::string>> log1 = {
        {"SEND", first}, {"RECV", R"({"jsonrpc":"2.0","result":{"ok":true},"id":0})"}};
    EXPECT_EQ(g_log, log1);

    // The id counts requests, whatever the replies were; names are escaped.
    g_log.clear();
    JsValue* params = JsValue_NewArray();
    ASSERT_TRUE(JsValue_ArrAdd(params, JsValue_NewInt64(-5)));
    // The next reply entry is null, so the call fails. The params array is still consumed, and a
    // null result place is allowed.
    EXPECT_FALSE(JrSendRequest(&s, "Con\"fig", params, nullptr));
    const std::string second = R"({ "jsonrpc" : "2.0", "method" : "Con\"fig", "params" : [ -5 ], "id" : 1 })";
    EXPECT_EQ(peer.requests[1], second);
    const std::vector<std::pair<std::string, std::string>> log2 = {
        {"SEND", second}, {"RECV", "(NULL)"}, {"ERROR", "[JrSendRequest] Con\"fig response was NULL"}};
    EXPECT_EQ(g_log, log2);
    // The id still advances on a failed exchange, because it counts requests sent.
    EXPECT_EQ(s.next_id, 2u);
}

const char* g_plain_reply = nullptr;
std::string g_plain_request;
// The plain transport takes no context, so its reply and the last request live in globals.
const char* plain_transport(const char* request)
{
    g_plain_request = request;
    return g_plain_reply;
}

TEST(JrSendRequest, PlainTransportAndNoRecord)
{
    LogGuard guard;
    // Built with the transport but no log callback, so nothing reaches g_log.
    JsonRpcService s(plain_transport);
    g_plain_reply = R"({"result":7})";
    JsValue* result = nullptr;
    // A reply with only a result member, and no jsonrpc or id, is accepted.
    ASSERT_TRUE(JrSendRequest(&s, "Reset", JsValue_NewNull(), &result));
    Tree r(result);
    EXPECT_EQ(print(r.get()), "7");
    EXPECT_EQ(g_plain_request, R"({ "jsonrpc" : "2.0", "method" : "Reset", "params" : null, "id" : 0 })");
    EXPECT_TRUE(g_log.empty());  // no callback: silent

    // Without a transport nothing is sent, and the params are still freed
    // (the leak checker of the sanitizer build watches them).
    JsonRpcService none;
    JrSetLogCallback(&none, record_log);
    // A service without a transport logs one line and fails without sending anything or using an
    // id.
    EXPECT_FALSE(JrSendRequest(&none, "Setup", JsValue_NewObject(), &result));
    // A null service also fails, and since there is no service there is no callback, so it adds no
    // log line.
    EXPECT_FALSE(JrSendRequest(nullptr, "Setup", JsValue_NewObject(), &result));
    const std::vector<std::pair<std::string, std::string>> log = {
        {"ERROR", "[JrSendRequest] service not initialized"}};
    EXPECT_EQ(g_log, log);
    EXPECT_EQ(none.next_id, 0u);
    // Reset so that a later test does not see this reply.
    g_plain_reply = nullptr;
}

// Each row gives a reply, whether the call succeeds, what ends up in the result place, and the
// error line logged.
TEST(JrSendRequest, HowRepliesAreRead)
{
    struct Case {
        const char* name;
        const char* reply;
        bool ok;
        const char* result;  // the caller's place afterwards ("sentinel": unchanged)
        const char* error;   // the ERROR line, or null for none
    } cases[] = {
        {"result", R"({"result":[1,"x"],"id":99})", true, R"([ 1, "x" ])", nullptr},
        {"null result", R"({"result":null})", true, "null", nullptr},
        {"error and result", R"({"error":{"code":-1,"message":"bad"},"result":1})", false, "sentinel",
         "[JrSendRequest] M request failed: bad"},
        {"error without message", R"({"error":{"code":-1}})", false, "sentinel",
         "[JrSendRequest] M request failed: "},
        {"error that is no object", R"({"error":5})", false, "sentinel",
         "[JrSendRequest] M request failed: "},
        {"not an object", "[1]", true, "sentinel", nullptr},
        {"no result", R"({"id":0})", true, "sentinel", nullptr},
        {"not JSON", "{", false, "sentinel",
         "[JrSendRequest] M response parsing: Error: unexpected end of input while parsing object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogGuard guard;
        Peer peer;
        peer.replies = {c.reply};
        JsonRpcService s = client(&peer);
        // A stack sentinel: if the pointer still refers to it after the call, nothing was stored,
        // and it is never freed.
        JsValue sentinel;
        JsValue* result = &sentinel;
        // An error member wins over a result and makes the call fail. A reply that is not an
        // object, or has no result, succeeds but stores nothing, as the rows expect.
        EXPECT_EQ(JrSendRequest(&s, "M", JsValue_NewObject(), &result), c.ok);
        if (result == &sentinel) {
            EXPECT_STREQ(c.result, "sentinel");
        } else {
            Tree r(result);
            EXPECT_EQ(print(r.get()), c.result);
        }
        std::vector<std::string> errors;
        for (const auto& [tag, text] : g_log)
            if (tag == "ERROR") errors.push_back(text);
        EXPECT_EQ(errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    }
    // Without a place the result is freed.
    Peer peer;
    peer.replies = {R"({"result":{"a":[1]}})"};
    JsonRpcService s = client(&peer);
    // With a null place the call still succeeds, and the parsed result is released internally.
    EXPECT_TRUE(JrSendRequest(&s, "M", JsValue_NewObject(), nullptr));
}

// ---- Server -------------------------------------------------------------------

JsValue* count_params(const JsValue* params)
{
    // Answers with the member or element count of the params value.
    return JsValue_NewInt64(params->count);
}
// Returns no value, so the response must carry a null result.
JsValue* no_result(const JsValue*)
{
    return nullptr;
}
JsValue* text_result(const JsValue*)
{
    return JsValue_NewStr("done");
}

// The process-wide table for one test, destroyed afterwards.
struct BindingsGuard {
    // Bindings live in one process-wide table, so each test creates and fills it, and the
    // destructor destroys it to leave no state for the next test.
    BindingsGuard()
    {
        JrCreateBindings();
        JrBindMethod("count", count_params);
        JrBindMethod("none", no_result);
    }
    ~BindingsGuard() { JrDestroyBindings(); }
};

TEST(JrHandleRequest, ResultResponses)
{
    BindingsGuard guard;
    // The id is echoed as given, whatever its kind: number, string or null.
    EXPECT_STREQ(JrHandleRequest(R"({"jsonrpc":"2.0","method":"count","params":[],"id":7})"),
                 R"({ "jsonrpc" : "2.0", "result" : 0, "id" : 7 })");
    EXPECT_STREQ(JrHandleRequest(R"({"method":"count","params":{"a":1,"b":2},"id":"s"})"),
                 R"({ "jsonrpc" : "2.0", "result" : 2, "id" : "s" })");
    // A handler without a result answers null.
    EXPECT_STREQ(JrHandleRequest(R"({"method":"none","params":0,"id":null})"),
                 R"({ "jsonrpc" : "2.0", "result" : null, "id" : null })");
    // Rebinding replaces the handler.
    JrBindMethod("count", text_result);
    // Binding an existing name again replaces its handler.
    EXPECT_STREQ(JrHandleRequest(R"({"method":"count","params":[],"id":1})"),
                 R"({ "jsonrpc" : "2.0", "result" : "done", "id" : 1 })");
}

TEST(JrHandleRequest, FailureCodesAndMessages)
{
    BindingsGuard guard;
    // Builds the expected error text. The message object closes with no space before its brace,
    // matching the server's output.
    const auto error = [](int code, const std::string& message, const std::string& id) {
        return R"({ "jsonrpc" : "2.0", "error" : { "code" : )" + std::to_string(code) + R"(, "message" : ")" +
               message + R"("}, "id" : )" + id + " }";
    };
    struct Case {
        const char* request;
        std::string response;
    } cases[] = {
        {"{", error(-32700, "Error: unexpected end of input while parsing object", "null")},
        {"[1]", error(-32600, "expected object at top level", "null")},
        {R"({"method":"count","params":[]})", error(-32602, "missing request id", "null")},
        {R"({"id":[1],"method":"count","params":[]})", error(-32602, "invalid request id type", "[ 1 ]")},
        {R"({"id":"x","params":[]})", error(-32600, "missing message name", R"("x")")},
        {R"({"id":null,"method":5,"params":[]})", error(-32600, "missing message name", "null")},
        {R"({"id":1,"method":"count"})", error(-32602, "missing argument list", "1")},
        {R"({"id":2,"method":"nope","params":{}})", error(-32601, "unknown message", "2")},
        {R"({"id":3,"method":"a\"b\u0001","params":{}})", error(-32601, "unknown message", "3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Codes follow the JSON-RPC 2.0 reserved set: -32700 parse error, -32600 invalid request,
        // -32601 method not found, -32602 invalid params and -32603 internal error. The id is
        // echoed whenever it was read, and null otherwise.
        EXPECT_EQ(JrHandleRequest(c.request), c.response);
    }
    // With the table destroyed, a well-formed request gets the internal error code.
    JrDestroyBindings();
    EXPECT_EQ(JrHandleRequest(R"({"id":4,"method":"count","params":[]})"),
              error(-32603, "no method bindings found", "4"));
    // Binding without a table is ignored, so the call after it fails the same way.
    JrBindMethod("count", count_params);  // no table: nothing is bound
    EXPECT_EQ(JrHandleRequest(R"({"id":4,"method":"count","params":[]})"),
              error(-32603, "no method bindings found", "4"));
}

TEST(JrHandleRequest, ResponseBuildersEscapeAndFreeTheirValues)
{
    // The builders consume the values passed in, print them into the response, and escape the
    // message text.
    EXPECT_STREQ(JrErrorResponse(-1, "a\"b\n", JsValue_NewStr("i"), JsValue_NewObject()),
                 R"({ "jsonrpc" : "2.0", "error" : { "code" : -1, "message" : "a\"b\n"}, "id" : "i" })");
    // Null values print as null.
    EXPECT_STREQ(JrResultResponse(nullptr, nullptr, nullptr),
                 R"({ "jsonrpc" : "2.0", "result" : null, "id" : null })");
    // The text stays valid until the next response is built.
    const char* first = JrResultResponse(JsValue_NewInt64(1), JsValue_NewInt64(2), nullptr);
    // The returned text lives in storage reused by the next build, so it is copied before any
    // further call.
    const std::string copy = first;
    EXPECT_EQ(copy, R"({ "jsonrpc" : "2.0", "result" : 1, "id" : 2 })");
}

// ---- Object end scanner ----------------------------------------------------------

TEST(JrFindObjectEnd, Table)
{
    struct Case {
        const char* text;
        int32_t whole;  // without the flag
        int32_t first;  // with the flag
    } cases[] = {
        {"", 0, 0},
        {" \t\n", 0, 0},
        {"{}", 2, 2},
        {" \t\n{}", 5, 5},
        {"\r{}", -2, -2},  // a carriage return is not skipped
        {"x{}", -2, -2},
        {"}", -2, -2},
        {R"({"a":"}"})", 9, 9},
        {R"({"a":"\"}"})", 11, 11},
        {R"({"a":"{{"})", 10, 10},
        {"{}}", -1, 2},
        {"{{}", 0, 0},
        {R"({"a)", 0, 0},
        {"{\"a\\", 0, 0},
        {"{} {}", 5, 2},
        {R"({"a":{}} tail)", 13, 8},
    };
    // As the rows show, a positive result is the offset just past the closing brace. 0 means
    // empty, blank or unfinished input, and -2 means the first non-blank character is not an
    // opening brace. Without the flag, -1 marks a stray closing brace after the object. With the
    // flag, the scan stops after the first object, so "{} {}" gives 2 instead of 5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JrFindObjectEnd(c.text, false), c.whole);
        EXPECT_EQ(JrFindObjectEnd(c.text, true), c.first);
    }
    // A null text counts as nothing found.
    EXPECT_EQ(JrFindObjectEnd(nullptr, false), 0);
    // A complete object is exactly one object with optional blanks around it, so a trailing brace,
    // junk or empty text fails.
    EXPECT_TRUE(JrIsCompleteObject("{}"));
    EXPECT_TRUE(JrIsCompleteObject(R"( {"a":"}"} )"));
    EXPECT_FALSE(JrIsCompleteObject("{"));
    EXPECT_FALSE(JrIsCompleteObject("{}}"));
    EXPECT_FALSE(JrIsCompleteObject("x"));
    EXPECT_FALSE(JrIsCompleteObject(""));
    EXPECT_FALSE(JrIsCompleteObject(nullptr));
}

}  // namespace
