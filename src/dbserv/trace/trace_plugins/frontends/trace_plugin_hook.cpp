/*
 * Routes the host library's messages and assertion reports to a front end's client. The install
 * call points both library hooks at tracePluginMessageHook. That hook picks a client, first from
 * the stack of pushed message clients and otherwise the current decoder's, composes the text
 * itself and sends it as PrintToCommandPane, falling back to the default printer when no client
 * fits. The current decoder, the message-client stack and the process state are file-level globals
 * that every front end shares.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_bytestream_backend.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"

char* tracePluginComposeMessage(uint32_t code, const char* fmt, va_list ap, bool* error)
{
    // errno is captured first because the counting and formatting below may change it; only this
    // saved value decides whether a system reason is appended.
    const int saved = errno;
    uint32_t level = code;
    bool system = false;
    // Worked case: code 103 gives level 3 with system set, so gen_error_count[3] and
    // gen_error_total both rise, *error becomes true, and the text ends with ": " and the errno
    // text instead of a line feed.
    if (code > 100) {
        system = true;
        level = code - 100;
    }
    if (level < 7) {
        ++gen_error_count[level];
        if (level < 4) ++gen_error_total;
    }

    StringBuffer sb;
    const char* prog = gen_getprogname();
    if (prog && prog[0] && code != 6) {
        sb.appendString(prog);
        sb.appendString(": ");
    }
    if (level < 7 && prefixes[level]) {
        sb.appendString(prefixes[level]);
        sb.appendString(": ");
    }
    if (fmt) {
        va_list copy;
        // The list is copied so that the caller's ap stays unconsumed.
        va_copy(copy, ap);
        char* text = gen_vstrdup_printf(fmt, copy);
        va_end(copy);
        sb.appendString(text);
        gen_free_hook(text);
    }
    if (system && saved != 0) {
        char buf[256];
        sb.appendString(": ");
        sb.appendString(strerror_r(saved, buf, sizeof buf));
        errno = 0;
    } else if (code != 6 && fmt) {
        const size_t n = strlen(fmt);
        if (n == 0 || fmt[n - 1] != '\n') sb.appendChar('\n');
    }
    if (error) *error = level < 4;
    char* out = sb.detach();
    // When the buffer hands back no text, a fresh empty string is returned so the caller still has
    // something to print and free.
    return out ? out : gen_strdup("");
}

namespace {

TracePlugin* g_current_plugin = nullptr;
TracePluginProcessState g_process_state;
// The clients whose requests or decodes are being handled, innermost last.
std::vector<TracePluginInterface*> g_message_clients;

}  // namespace

TracePluginProcessState* tracePluginProcessState()
{
    return &g_process_state;
}

TBS_Backend* trace_bytestream_plugin_backend()
{
    // Function-local static, built on the first call; every later call returns the same object.
    static TBS_PluginBackend backend;
    return &backend;
}

void tracePluginSetCurrent(TracePlugin* plugin)
{
    g_current_plugin = plugin;
}

void tracePluginClearCurrent(TracePlugin* plugin)
{
    // Clearing only on a match keeps a newer current decoder in place when an older one is
    // dropped.
    if (g_current_plugin == plugin) g_current_plugin = nullptr;
}

TracePlugin* tracePluginCurrent()
{
    return g_current_plugin;
}

namespace {

std::thread::id g_main_thread;
thread_local bool t_in_hook = false;

// The client messages go to now, when it is connected: the one whose
// request or decode is being handled, or else the current decoder's.
TracePluginInterface* connectedClient()
{
    // An innermost pushed client that is disconnected yields null rather than falling back to the
    // current decoder's client, which may belong to another connection.
    if (!g_message_clients.empty()) {
        TracePluginInterface* client = g_message_clients.back();
        return client && !client->isDisconnected() ? client : nullptr;
    }
    TracePlugin* decoder = tracePluginCurrent();
    if (!decoder || !decoder->client) return nullptr;
    return decoder->client->isDisconnected() ? nullptr : decoder->client;
}

}  // namespace

void tracePluginPushMessageClient(TracePluginInterface* client)
{
    g_message_clients.push_back(client);
}

void tracePluginPopMessageClient()
{
    if (!g_message_clients.empty()) g_message_clients.pop_back();
}

void tracePluginMessageHook(uint32_t code, const char* fmt, va_list ap)
{
    // Only the main thread talks to the client, and a message raised while
    // the client is being written to goes to the default printer instead of
    // re-entering.
    TracePluginInterface* client =
        std::this_thread::get_id() == g_main_thread && !t_in_hook ? connectedClient() : nullptr;
    if (!client) {
        DOMESSAGE(code, fmt, ap);
        return;
    }
    // The flag is raised before the client is written to, so any message raised inside
    // PrintToCommandPane takes the default path; it is per thread.
    t_in_hook = true;
    bool error = false;
    char* text = tracePluginComposeMessage(code, fmt, ap, &error);
    client->PrintToCommandPane(error, text);
    gen_free_hook(text);
    t_in_hook = false;
}

void tracePluginInstallMessageHook()
{
    // Must run on the thread that will talk to clients; messages from any other thread go to the
    // default printer.
    g_main_thread = std::this_thread::get_id();
    gen_message_hook = tracePluginMessageHook;
    gen_assert_hook = tracePluginMessageHook;
}

void tracePluginMessageToStandardError(uint32_t code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    DOMESSAGE(code, fmt, ap);
    va_end(ap);
}
