#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "services/servicerouter_proxy/whiteboard.h"
#include "shared/config/selfstack.h"
#include "shared/config/xswitch.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_path.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/json/js_value.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/platform/kvt_shmseg.h"

namespace {

// The exit status of direct mode and of the version query when standard
// output cannot be written (a replay ends with -1, as for its other
// failures).
constexpr int kStandardOutputFailed = 2;

void loopTurn()
{
    IdleNotifier* n = IdleNotifier::get();
    if (!n) return;
    n->notifyIdle(false);
    n->notifyTimers(false);
    n->notifySocketActivity(1000, true, false);
}

// Writes a standalone-use text to standard output at once; false when the
// write fails, which is said on standard error. A reader that went away
// (EPIPE) is passed over, as for the answers. The text goes through the
// descriptor, which another process may have made non-blocking: a reader
// that has no room yet is waited for, as the answers wait.
[[nodiscard]] bool printOut(const char* fmt, const char* arg)
{
    int error = 0;
    char* text = gen_asprintf(fmt, arg);
    if (!text) {
        error = ENOMEM;
    } else {
        int64_t budget_ms = INT64_MAX;
        errno = 0;
        if (fflush(stdout) != 0 ||
            gen_write_waiting(stdout, text, strlen(text), INT64_MAX, &budget_ms) != GEN_WAIT_WRITE_DONE)
            error = errno != 0 ? errno : EIO;
        gen_free_hook(text);
    }
    if (error == 0) return true;
    if (error == EPIPE) return true;
    tracePluginMessageToStandardError(3, "Unable to write standard output: %s", strerror(error));
    return false;
}

// Service mode: the router link carries everything until the router goes,
// or until the last served connection (other than the WhiteBoard's) has
// ended after at least one was served.
int serviceMain(int* argc, char** argv)
{
    if (!ServiceRouter_Proxy::createGlobal(false, argc, argv, nullptr, false, nullptr, false, true)) exit(1);
    // The warnings go to standard error: no output file may be its file.
    // (Standard output carries nothing in service mode, so it may be one.)
    gen_set_warning_descriptor(STDERR_FILENO);
    {
        IdleNotifierRetryHandler retry(1060000, 500, IdleNotifier::get());
        (void)WhiteBoard::connect(&retry);
        (void)xswitch_join_whiteboard(&retry, false, false);
        const bool reportFormatted = xswitch_table[XSW_dashRunFixes] || xswitch_table[XSW_IntVal];
        if (xswitch_table[XSW_UseVexlorForSignals] || reportFormatted) {
            selfstack_set_run_reporter(!reportFormatted);
            selfstack_set_run_formatter(reportFormatted);
            selfstack_install_handlers(true);
        }
        ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getGlobal();
        // The factory lives as long as the process.
        if (proxy) (void)proxy->registerServiceFactory(new TracePlugin_ServiceFactory(), nullptr);
        while (proxy && proxy->isConnected()) {
            loopTurn();
            WhiteBoard* wb = WhiteBoard::get();
            const int32_t whiteboard = wb && wb->isConnected() ? 1 : 0;
            if (proxy->hasServedConnection() && proxy->numConnections() <= whiteboard) break;
        }
        // A router link that went without a shutdown order still ends with
        // 0, but says why.
        if (proxy && !proxy->isConnected()) proxy->reportLinkEnd();
    }
    ServiceRouter_Proxy::destroyGlobal(false);
    return 0;
}

// Ends a replay with -1 (exit status 255) after the fatal message, which
// goes to standard error itself: through the message hook it would be one
// more PrintToCommandPane line among the replay's output.
void replayFailsOnStandardError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    DOMESSAGE(2, fmt, ap);
    va_end(ap);
    gen_exit_hook(-1);
}

}  // namespace

void replayTranscript(const char* directory)
{
    char* path = gen_path_join(directory, "init.json");
    std::unique_ptr<TracePluginDirect> front(TracePluginDirect::createFromInitFile(path));
    if (!front) gen_fatal_exit(-1, "Failed to initialize from %s", path);
    gen_free_hook(path);
    front->startReplay(directory);

    const int messages = front->replayMessagesFd();
    char buf[1024];
    for (;;) {
        const int64_t n = gen_read(messages, buf, sizeof buf);
        // A read that fails (an I/O error) has run only part of the
        // recording, so it must not end as a success either.
        if (n < 0) {
            // The reason is the read's, not that of building the name.
            const int error = errno;
            path = gen_path_join(directory, "messages.json");
            errno = error;
            PERROR_EXIT(-1, "Unable to read %s", path);
        }
        if (n == 0) break;
        const bool fed = front->feedInput(buf, static_cast<int32_t>(n));
        if (front->replayStopped) break;
        // Text the JSON reader refuses (a number with a fraction, a stray
        // '}', ...) would lose the messages after it: the replay has not run
        // the recording, so it must not end as a success.
        if (!fed) {
            path = gen_path_join(directory, "messages.json");
            replayFailsOnStandardError(
                "Replay: the JSON reader cannot read line %llu of %s (%s); the replay stops here",
                static_cast<unsigned long long>(front->refusedLine()), path, front->refusedReason().c_str());
            gen_free_hook(path);
            return;
        }
    }
    // A recording that ran out of raw trace is broken: the replay did not
    // run every decode, so it must not end as a success.
    if (front->replayStopped) {
        path = gen_path_join(directory, "data.bin");
        gen_fatal_exit(-1, "Replay stopped: %s holds no usable block for a Decode of the recording", path);
    }
    path = gen_path_join(directory, "messages.json");
    // A file in which no message began (blanks, or only text outside
    // messages, which has its own warnings) would replay nothing without a
    // word about it.
    if (!front->messageBegun()) gen_warning("Replay: %s holds no message: nothing to replay", path);
    front->reportUnfinishedInput(path);
    gen_free_hook(path);
    // Every answer is tried before the replay ends: one that could not be
    // written fails it.
    front->finishOutput();
    if (front->answersLost()) gen_exit_hook(-1);
}

int tracePluginMain(int argc, char** argv)
{
    gen_init_and_log_args(&argc, argv, 0, 0);
    // The output segments are the process's own: a signal that ends it must
    // not leave them behind.
    kvt_shmseg_remove_on_ending_signals();
    if (GSwitch_Get(&gsw_TracePluginSelfDebug)) (void)ut_debug_self(nullptr, nullptr);
    xswitch_set_defaults();
    xswitch_load();
    tracePluginInstallMessageHook();

    if (TracePluginVersionInfoProvider) {
        for (int i = 0; i < argc; ++i) {
            if (strcmp(argv[i], "-XTracePluginVersionInfo") != 0) continue;
            JsValue* info = TracePluginVersionInfoProvider();
            StringBuffer sb;
            JsValue_Print(&sb, info);
            JsValue_Free(info);
            return printOut("%s\n", sb.text()) ? 0 : kStandardOutputFailed;
        }
    }

    if (ServiceRouter_Proxy::hasRouterOptions(argc, argv)) return serviceMain(&argc, argv);
    if (argc >= 3 && strcmp(argv[1], "-init_file") == 0) {
        std::unique_ptr<TracePluginDirect> front(TracePluginDirect::createFromInitFile(argv[2]));
        if (!front) {
            (void)printOut("Failed to initialize from %s", argv[2]);
            return 0;
        }
        if (argc >= 5 && strcmp(argv[3], "-transcript_dir") == 0)
            startTranscript(argv[4], argv[2], front.get());
        while (!front->isDisconnected()) loopTurn();
        front->reportUnfinishedInput("standard input");
        front->finishOutput();
        return front->answersLost() ? kStandardOutputFailed : 0;
    }
    if (argc == 3 && strcmp(argv[1], "-replay") == 0) {
        replayTranscript(argv[2]);
        return 0;
    }
    (void)printOut("Error: %s may not be run as a standalone program.\n", gen_getprogname());
    // The line above is what callers read; the way on is told beside it.
    gen_fprintf(stderr,
                "See docs/usage.md for the command lines of %s: -init_file FILE [-transcript_dir DIR], "
                "-replay DIR, or -connect_servicerouter PORT.\n",
                gen_getprogname());
    return 0;
}
