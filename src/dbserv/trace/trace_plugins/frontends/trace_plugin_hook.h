// The plug-in process's message hook: while the current decoder has a
// client that is connected, every host-library message and assertion report
// goes to that client as PrintToCommandPane; otherwise to the default
// printer.
#pragma once

#include <cstdarg>
#include <cstdint>

class TracePlugin;
class TracePluginInterface;
struct TracePluginProcessState;
class TBS_Backend;

// The process-wide current decoder: the one a front end built most
// recently and has not given up (null: none). Front ends set it when they
// build a decoder and clear it (only while it still names that decoder)
// when they drop it.
void tracePluginSetCurrent(TracePlugin* plugin);
void tracePluginClearCurrent(TracePlugin* plugin);
TracePlugin* tracePluginCurrent();
// While a front end handles a request of its own client or runs one of its
// decodes, the messages raised meanwhile belong to that client: they go to
// it while it is connected and to the default printer otherwise, never to
// the client of another connection whose decoder happens to be the current
// one. Pushes and pops nest (a handler may turn the event loop, which may
// handle another connection's request). The client must outlive its push.
void tracePluginPushMessageClient(TracePluginInterface* client);
void tracePluginPopMessageClient();
// The state every plug-in of this process shares (TracePlugin::setProcessState).
TracePluginProcessState* tracePluginProcessState();
// The program's one bytestream backend (lives as long as the process); the
// front ends give it to each plug-in they create.
TBS_Backend* trace_bytestream_plugin_backend();

// The text the hook hands to the client for one message, as a new string
// (free it through the free hook), and whether it is an error (level below
// 4). Counts the message as the default printer does. Composition: the
// program's name and ": " (not for code 6), the level word and ": " (levels
// 1 to 5), the formatted message, then for a code above 100 ": " and the
// text of errno when errno is set (errno becomes 0), otherwise a line feed
// unless the code is 6, the format is null or it ends in a line feed.
char* tracePluginComposeMessage(uint32_t code, const char* fmt, va_list ap, bool* error);

// Routes host-library messages to the current decoder's client while that
// client is connected (on the main thread, never re-entered); otherwise to
// the default printer.
void tracePluginMessageHook(uint32_t code, const char* fmt, va_list ap);
// Installs the hook as message and assertion-report hook and remembers the
// calling thread as the main thread.
void tracePluginInstallMessageHook();
// Prints the message with the default printer (standard error), never to a
// client: for a failure of standard output itself, which carries the
// client's lines.
void tracePluginMessageToStandardError(uint32_t code, const char* fmt, ...);
