#include "shared/indgeninit.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/platform/platform_host.h"
#include "shared/platform/platform_io.h"
#include "shared/rne_dump.h"
#include "shared/varne.h"

char* gen_progname = nullptr;
char* gen_progpath = nullptr;
int32_t gen_winsock_status = 0;

namespace {

bool g_switches_started = false;
bool g_thread_log_started = false;
int32_t g_late_started = 0;
int32_t g_destructed = 0;

constexpr const char kCategory[] = "indgeninit";

// Full path of the running executable in a new block, or null.
char* module_file_name()
{
    auto* buf = static_cast<char*>(gen_alloc_hook(PATH_MAX + 1, 1));
    if (kvt_self_exe_path(buf, PATH_MAX + 1) <= 0) {
        gen_free_hook(buf);
        return nullptr;
    }
    return buf;
}

void destruct_at_exit()
{
    gen_destruct();
}

// A closed standard descriptor is given /dev/null before anything else of
// the program runs: static initialisers open descriptors too (the event
// loop's wake-up eventfd is made by one), and one of them on a closed 0, 1
// or 2 would be taken for the program's input, answers or warnings. 101 is
// the first priority open to programs, so this runs before every static
// initialiser of the program, all of which have none.
__attribute__((constructor(101))) void fill_closed_standard_descriptors_at_load()
{
    kvt_fill_closed_standard_descriptors();
}

}  // namespace

void gen_set_memory_priority() {}

void gen_init(int /*flag*/, int* argc, char** argv, int32_t reserved, int32_t vp_mode)
{
    const char* path = (argc && *argc > 0 && argv) ? argv[0] : nullptr;
    gen_set_memory_priority();
    // No socket library to start here.
    gen_winsock_status = 0;
    for (const int sig : gen_startup_ignored_signals) signal(sig, SIG_IGN);

    char* module = nullptr;
    if (!path || !gen_path_is_absolute(path)) {
        module = module_file_name();
        if (module) path = module;
    }
    const char* base = gen_basename(path);

    char* old_name = gen_progname;
    char* old_path = gen_progpath;
    if (base && gen_has_extension(base, "exe"))
        gen_progname = gen_replace_extension(base, nullptr);
    else
        gen_progname = gen_strdup(base);
    gen_progpath = gen_strdup(path);
    gen_progname_hook = gen_getprogname;
    gen_free_hook(old_name);
    gen_free_hook(old_path);

    if (!g_switches_started) {
        g_switches_started = true;
        GSwitch_Init(argc, argv);
    }
    if (!g_thread_log_started) {
        g_thread_log_started = true;
        gen_init_thread_log();
    }
    gen_viewpathing(vp_mode);
    gen_init_late(path, reserved);
    gen_free_hook(module);
}

void gen_init_late(const char* /*path*/, int32_t /*reserved*/)
{
    if (!g_late_started) {
        g_late_started = 1;
        (void)atexit(destruct_at_exit);
    }
    RNEDump_Setup();
    errno = 0;
}

void gen_init_and_log_args(int* argc, char** argv, int32_t reserved, int32_t vp_mode)
{
    gen_init(1, argc, argv, reserved, vp_mode);
    if (!GSwitch_Get(&gsw_VarneLogArgsOnStartup)) return;
    if (!argc || *argc <= 0 || !argv || !argv[0] || !argv[0][0]) return;
    uint64_t cap = static_cast<uint64_t>(*argc);
    uint64_t used = 0;
    auto* buf = static_cast<char*>(gen_alloc_hook(cap, 1));
    for (int i = 0; i < *argc; ++i) {
        const char* a = argv[i];
        if (!a) continue;
        uint64_t len = std::strlen(a);
        bool quote = std::strchr(a, ' ') != nullptr;
        if (used + len + 3 >= cap) {
            while (used + len + 3 >= cap) cap *= 2;
            buf = static_cast<char*>(gen_realloc_hook(buf, static_cast<int64_t>(cap)));
        }
        if (quote) buf[used++] = '"';
        std::memcpy(buf + used, a, len);
        used += len;
        if (quote) buf[used++] = '"';
        buf[used++] = ' ';
    }
    if (used > 0)
        buf[used - 1] = '\0';
    else
        buf[0] = '\0';
    VARNE_LogString("PROGRAM_ARGS", buf);
    gen_free_hook(buf);
}

void gen_init_from_path(const char* path, int32_t reserved, int32_t vp_mode)
{
    int argc = 1;
    char* argv[2] = {const_cast<char*>(path), nullptr};
    gen_init(0, &argc, argv, reserved, vp_mode);
}

void gen_destruct()
{
    VARNE_LogString(kCategory, "gen_destruct: entered");
    if (g_destructed) {
        VARNE_LogString(kCategory, "gen_destruct: returning early");
        return;
    }
    g_destructed = 1;
    if (gen_winsock_status == 0) {
        // No socket library to clean up on this host; the steps are kept
        // in the log so that dumps read the same everywhere.
        VARNE_LogString(kCategory, "gen_destruct: calling WSACleanup");
        VARNE_LogString(kCategory, "gen_destruct: returned from WSACleanup");
    }
    V_clear_roots();
    V_free_vpath();
    VARNE_LogString(kCategory, "gen_destruct: returning");
}

const char* gen_getprogname()
{
    return gen_progname;
}

const char* gen_getprogpath()
{
    return gen_progpath;
}

void gen_setprogname(const char* name)
{
    char* copy = gen_strdup(name);
    gen_free_hook(gen_progname);
    gen_progname = copy;
    gen_progname_hook = gen_getprogname;
}
