// The router proxy's command-line options.
#include "services/servicerouter_proxy/servicerouter_options.h"

#include <cstring>
#include <initializer_list>

#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_host.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/stp_transport/stp_log.h"

namespace {

// Values double as row indices into kOptions, because parseOptions hands the matched row number to
// applyOption. The enum must follow the table row for row, from kConnect as row 0 to kDebugFormat
// as row 22.
enum Option {
    kConnect,
    kConnectHost,
    kConnectPort,
    kLog,
    kLogRouter,
    kLogAll,
    kLogFullMessage,
    kLogRouterInternal,
    kZone,
    kClientStartCookie,
    kShared,
    kPrivate,
    kReuse,
    kNew,
    kDebug,
    kStopDebug,
    kDebugger,
    kDebuggerOpts,
    kDebugStartup,
    kDebugDebugger,
    kDebugDebuggerOpts,
    kDir,
    kDebugFormat,
};

struct OptionRow {
    // Compared whole with strcmp, so a prefix or a form such as "-sr_zone=x" never matches.
    const char* name;
    int32_t removed;     // arguments taken, the option included
    bool needsFollower;  // recognised only when another argument follows
};

// In the order in which each argument is tested; the first match wins.
const OptionRow kOptions[] = {
    {"-connect_servicerouter", 2, true},
    {"-sr_connect_servicerouter_host", 2, true},
    {"-sr_connect_servicerouter_port", 2, true},
    {"-sr_log", 2, true},
    {"-sr_log_router", 2, true},
    {"-sr_log_all", 2, true},
    {"-sr_log_full_message", 1, true},
    {"-sr_log_router_internal", 2, true},
    {"-sr_zone", 2, true},
    {"-sr_client_start_cookie", 2, true},
    {"-sr_shared", 1, false},
    {"-sr_private", 1, false},
    {"-sr_reuse", 1, false},
    {"-sr_new", 1, false},
    {"-sr_debug", 2, true},
    {"-sr_stop_debug", 2, true},
    {"-sr_debugger", 2, true},
    {"-sr_debugger_opts", 2, true},
    {"-sr_debug_startup", 1, false},
    {"-sr_debug_debugger", 2, true},
    {"-sr_debug_debugger_opts", 2, true},
    {"-sr_dir", 2, true},
    {"-sr_debug_format", 2, true},
};
// 23 rows, taken from the array size so that an added row is counted without another edit.
constexpr int kOptionCount = static_cast<int>(sizeof(kOptions) / sizeof(kOptions[0]));

// The row that argv[index] matches, or -1.
int matchOption(int argc, char** argv, int index)
{
    const char* arg = argv[index];
    // A null slot matches nothing.
    if (!arg) return -1;
    // The names are all distinct, so at most one row can compare equal.
    for (int r = 0; r < kOptionCount; ++r) {
        if (strcmp(arg, kOptions[r].name) != 0) continue;
        // An option that needs a follower but stands last is treated as no option. With argc 3 and
        // argv[2] "-sr_zone", 2 + 1 >= 3, so the result is -1 and the argument stays in argv.
        if (kOptions[r].needsFollower && index + 1 >= argc) continue;
        return r;
    }
    return -1;
}

// Frees the previous copy first, so when an option is repeated the last value is the one kept.
void replaceText(char** slot, const char* value)
{
    gen_free_hook(*slot);
    *slot = gen_strdup(value);
}

// The full path of a router log file: absolute names normalised, relative
// ones joined to the current directory.
char* routerLogPath(const char* name)
{
    if (gen_path_is_absolute(name)) return gen_getfullpathname(name);
    return gen_path_join_if_relative(gen_getcwd(), name);
}

// The five separators that split the -sr_debug_format value into pieces.
bool isSplitSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A format with one %s, which is filled with the name of the option that was ignored.
const char* const kLoggingWarning =
    "Not legal to specify multiple types of servicerouter logging. Ignoring %s\n";

}  // namespace

ServiceRouter_ProxySettings::~ServiceRouter_ProxySettings()
{
    freeSettings();
}

void ServiceRouter_ProxySettings::freeSettings()
{
    // The file log is built on logFile, so it is destroyed before that file is closed.
    delete log;
    log = nullptr;
    if (logFile) fclose(logFile);
    logFile = nullptr;
    // Each slot is reset to null after freeing, so a second call frees nothing twice.
    for (char** slot :
         {&routerHost, &routerPortText, &routerLogFile, &routerInternalLogFile, &zone, &debugPluginName,
          &debugger, &debuggerOptions, &startupDebugger, &startupDebuggerOptions, &directory}) {
        gen_free_hook(*slot);
        *slot = nullptr;
    }
    // Elements are freed first, then the array; the count returns to 0 to match the null array.
    for (int32_t i = 0; i < debugFormatCount; ++i) gen_free_hook(debugFormat[i]);
    gen_free_hook(debugFormat);
    debugFormat = nullptr;
    debugFormatCount = 0;
}

bool ServiceRouter_ProxySettings::hasRouterOptions(int argc, char** argv)
{
    if (!argv) return false;
    // Stops at argc-2 because these options need a value, so a final argument can't count. The
    // loop starts at 0, so argv[0] is tested too.
    for (int i = 0; i + 1 < argc; ++i) {
        const char* a = argv[i];
        if (!a) continue;
        if (!strcmp(a, "-connect_servicerouter") || !strcmp(a, "-sr_connect_servicerouter_host") ||
            !strcmp(a, "-sr_connect_servicerouter_port"))
            return true;
    }
    return false;
}

bool ServiceRouter_ProxySettings::isRouterOption(int argc, char** argv, int index, int* count)
{
    // An out-of-range index or a null argv gives false and leaves *count untouched.
    if (!argv || index < 0 || index >= argc) return false;
    int row = matchOption(argc, argv, index);
    if (row < 0) return false;
    // 2 for an option with its value, such as -sr_zone, and 1 for a flag such as -sr_shared; count
    // may be null.
    if (count) *count = kOptions[row].removed;
    return true;
}

void ServiceRouter_ProxySettings::setLog(STPLog* newLog)
{
    // Setting the current log again must not delete it.
    if (newLog == log) return;
    delete log;
    log = newLog;
}

void ServiceRouter_ProxySettings::openProxyLog(const char* value)
{
    STPLog* newLog = nullptr;
    // "-" selects a timestamped standard-error log and opens no file.
    if (!strcmp(value, "-")) {
        newLog = new TimestampedSTPStdErrLog();
    } else {
        char* full = gen_fullpath(value);
        // Falls back to the text as given when gen_fullpath returns null.
        FILE* file = gen_fopen_vp(full ? full : value, "w");
        gen_free_hook(full);
        // When the file can't be opened, the current log and file stay in place and nothing is
        // reported.
        if (!file) return;
        if (logFile) fclose(logFile);
        logFile = file;
        newLog = new TimestampedSTPFileLog(file, false);
    }
    setLog(newLog);
}

// value is argv's follower for two-argument rows and null for the rest, so the flag cases never
// read it.
void ServiceRouter_ProxySettings::applyOption(int which, const char* value)
{
    switch (which) {
        // -connect_servicerouter and -sr_connect_servicerouter_port set the same fields. The
        // number is read by gen_strtoul, and the text is kept beside it for messages.
        case kConnect:
        case kConnectPort:
            explicitConnect = true;
            routerPort = static_cast<int32_t>(gen_strtoul(value, nullptr, 0));
            replaceText(&routerPortText, value);
            break;
        case kConnectHost:
            explicitConnect = true;
            replaceText(&routerHost, value);
            break;
        case kLog:
            // Only the first of -sr_log, -sr_log_router and -sr_log_all takes effect. With
            // "-sr_log a -sr_log_all b", b is ignored and the warning names -sr_log_all.
            if (loggingChosen_) {
                gen_warning(kLoggingWarning, "-sr_log");
                break;
            }
            loggingChosen_ = true;
            openProxyLog(value);
            break;
        case kLogRouter:
        case kLogAll:
            // Set before the check, so an ignored -sr_log_router or -sr_log_all still asks for a
            // private router.
            privateRouter = true;
            if (loggingChosen_) {
                gen_warning(kLoggingWarning, which == kLogRouter ? "-sr_log_router" : "-sr_log_all");
                break;
            }
            loggingChosen_ = true;
            gen_free_hook(routerLogFile);
            routerLogFile = routerLogPath(value);
            break;
        case kLogFullMessage:
            logFullMessage = true;
            break;
        case kLogRouterInternal:
            // Not counted as a logging choice, so it combines with any of the three logging
            // options.
            privateRouter = true;
            gen_free_hook(routerInternalLogFile);
            routerInternalLogFile = routerLogPath(value);
            break;
        case kZone:
            replaceText(&zone, value);
            break;
        case kClientStartCookie:
            clientStartCookie = gen_strtoul(value, nullptr, 0);
            clientStartCookieGiven = true;
            break;
        // The flags and the cases that set privateRouter act in argument order: "-sr_debug p
        // -sr_shared" ends with privateRouter false.
        case kShared:
            privateRouter = false;
            break;
        case kPrivate:
            privateRouter = true;
            break;
        case kReuse:
            newRouter = false;
            break;
        case kNew:
            newRouter = true;
            break;
        case kDebug:
            replaceText(&debugPluginName, value);
            privateRouter = true;
            break;
        // Leaves privateRouter as it is, unlike -sr_debug.
        case kStopDebug:
            stopDebug = true;
            replaceText(&debugPluginName, value);
            break;
        case kDebugger:
            replaceText(&debugger, value);
            break;
        case kDebuggerOpts:
            replaceText(&debuggerOptions, value);
            break;
        case kDebugStartup:
            debugAtStartup = true;
            break;
        case kDebugDebugger:
            replaceText(&startupDebugger, value);
            break;
        case kDebugDebuggerOpts:
            replaceText(&startupDebuggerOptions, value);
            break;
        case kDir:
            gen_free_hook(directory);
            directory = gen_getfullpathname(value);
            break;
        case kDebugFormat: {
            // A repeated -sr_debug_format replaces the earlier list.
            for (int32_t i = 0; i < debugFormatCount; ++i) gen_free_hook(debugFormat[i]);
            gen_free_hook(debugFormat);
            // One piece per separator plus one. "a b" gives 2; "a  b" gives 3 with an empty middle
            // piece; a trailing space gives an empty last piece.
            int32_t count = 1;
            for (const char* p = value; *p; ++p)
                if (isSplitSpace(*p)) ++count;
            debugFormat = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(count), sizeof(char*)));
            const char* start = value;
            int32_t n = 0;
            // Each separator or the terminator closes the piece begun at start, so n ends equal to
            // count. For "x\ty" the pieces are "x" and "y".
            for (const char* p = value;; ++p) {
                if (*p && !isSplitSpace(*p)) continue;
                debugFormat[n++] = gen_strndup(start, p - start);
                if (!*p) break;
                start = p + 1;
            }
            debugFormatCount = count;
            break;
        }
        default:
            break;
    }
}

bool ServiceRouter_ProxySettings::parseOptions(int* argc, char** argv)
{
    // With nothing to read, validation is skipped and the result is true.
    if (!argc || !argv) return true;
    // argv[0] is never treated as an option.
    int i = 1;
    while (i < *argc) {
        // After a removal i is not advanced, because the next argument has moved into slot i.
        int row = matchOption(*argc, argv, i);
        if (row < 0) {
            ++i;
            continue;
        }
        int32_t n = kOptions[row].removed;
        // Every row that takes 2 arguments also needs a follower, so argv[i+1] exists here.
        applyOption(row, n > 1 ? argv[i + 1] : nullptr);
        // Shifts the rest left by n. With argv {p, a, -sr_zone, z, b} and i 2, b moves to slot 2,
        // argc becomes 3 and argv[3] is set to null.
        for (int k = i; k + n < *argc; ++k) argv[k] = argv[k + n];
        *argc -= n;
        argv[*argc] = nullptr;
    }
    // Runs once, after every option has been applied, so the checks see the final values whatever
    // the argument order.
    return validateDebugOptions();
}

bool ServiceRouter_ProxySettings::validateDebugOptions()
{
    // Every check runs, so all inconsistencies are warned about, not only the first.
    bool ok = true;
    if (debugger && !debugPluginName) {
        gen_warning("Must specify -sr_debug for -sr_debugger to have meaning.");
        ok = false;
    }
    if (debuggerOptions && !debugPluginName) {
        gen_warning("Must specify -sr_debug for -sr_debugger_opts to have meaning.");
        ok = false;
    }
    // -sr_debug_startup needs both the debugger and its options.
    if (debugAtStartup && !(startupDebugger && startupDebuggerOptions)) {
        gen_warning(
            "Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup is "
            "passed.");
        ok = false;
    }
    // Either of those given without -sr_debug_startup is refused as well.
    if (!debugAtStartup && (startupDebugger || startupDebuggerOptions)) {
        gen_warning("Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts.");
        ok = false;
    }
    return ok;
}

void ServiceRouter_ProxySettings::debugStartupIfRequested()
{
    // Tests the same condition that validation demands; ut_debug_self's result is ignored.
    if (debugAtStartup && startupDebugger && startupDebuggerOptions)
        (void)ut_debug_self(startupDebugger, startupDebuggerOptions);
}
