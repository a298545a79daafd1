// Event-log crash dumps.
//
// The abort path (assertions, fatal signals, the crash reporter) may run in
// a signal handler after a fault inside the allocator or stdio, so it uses
// only async-signal-safe calls: mkdir/stat for the directory, the event
// log's own open/write dump, write(2) for the message and _exit to leave.
#include "shared/rne_dump.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_host.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/platform/kvt_shmseg.h"
#include "shared/platform/platform_io.h"
#include "shared/varne.h"

namespace {

char* g_dump_dir = nullptr;     // from KVT_RNE_DUMP_PATH, absolute
char* g_default_dir = nullptr;  // first free name in the temporary directory
bool g_setup_done = false;
// The default directory has been created by this process.
volatile sig_atomic_t g_default_made = 0;

constexpr int kFatalSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS};

// Room for the handlers on a thread whose own stack is exhausted.
alignas(16) char g_alt_stack[128 * 1024];

// Creates the dump directory (an existing one is success). The default
// directory lies in a shared temporary directory under a predictable name:
// it is made private, and an existing one is accepted only when this
// process made it.
bool make_dump_dir(const char* dir, bool is_default)
{
    if (is_default) {
        if (g_default_made) return true;
        if (mkdir(dir, 0700) != 0) return false;
        g_default_made = 1;
        return true;
    }
    if (mkdir(dir, 0777) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// Builds a message in a fixed buffer and writes it to fd 2 in one call when
// it fits, in pieces when it does not.
class RawMessage {
public:
    void add(const char* s)
    {
        size_t n = std::strlen(s);
        while (n > 0) {
            size_t room = sizeof buf_ - len_;
            if (room == 0) {
                flush();
                continue;
            }
            size_t k = n < room ? n : room;
            std::memcpy(buf_ + len_, s, k);
            len_ += k;
            s += k;
            n -= k;
        }
    }
    void flush()
    {
        if (len_ > 0) (void)kvt_write_all(2, buf_, len_);
        len_ = 0;
    }

private:
    char buf_[4096];
    size_t len_ = 0;
};

// A thread without an event log would have one allocated by its first
// event; after a fault (perhaps inside the allocator) only a thread that
// already has a log records anything. Such a thread has nothing to dump
// either.
bool may_log_after_fault()
{
    return varne_peek_thread_log() != nullptr;
}

void abort_dump(const char** dir_out, const char* reason, bool after_fault)
{
    bool is_default = g_dump_dir == nullptr;
    const char* dir = g_dump_dir ? g_dump_dir : g_default_dir;
    const char* prog = gen_getprogname();
    if (dir_out) *dir_out = nullptr;
    if (!dir) return;
    if (!make_dump_dir(dir, is_default)) return;
    if (!after_fault || may_log_after_fault()) {
        VARNE_LogString("rnedump", "RNEDump_DoOnAbortDump: about to call VARNE_DumpAllRNEFiles");
        if (reason) VARNE_LogString("rnedump", reason);
    }
    VARNE_DumpAllRNEFiles(dir);

    RawMessage m;
    m.add("Program \"");
    m.add(prog ? prog : "N/A");
    m.add("\" has ");
    m.add(reason ? reason : "encountered an error");
    m.add(". RNE logs of this event are in ");
    m.add(dir);
    m.add("\n");
    m.flush();

    if (dir_out) *dir_out = dir;
}

void signal_action(int sig, siginfo_t* info, void* context)
{
    if (!may_log_after_fault()) {
        RNEDump_OnSignal(sig);
        return;
    }
    // The fault address and instruction pointer stand for the processor
    // exception record and context of hosts with exception filters.
    if (info) VARNE_LogU64("EXCEPTION_RECORD__ExceptionAddress", reinterpret_cast<uintptr_t>(info->si_addr));
#if defined(__x86_64__)
    if (context) {
        auto* uc = static_cast<ucontext_t*>(context);
        VARNE_LogU64("CONTEXT_RECORD__Rip", static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]));
    }
#else
    (void)context;
#endif
    RNEDump_OnSignal(sig);
}

}  // namespace

const char* RNEDump_GetDumpDirectory()
{
    return g_dump_dir;
}

const char* RNEDump_GetDefaultDirectory()
{
    return g_default_dir;
}

namespace {

// The fatal paths' dump hook: the calling thread's log, told to the user.
void abort_dump_hook(const char* reason)
{
    RNEDump_DoOnAbortDump(nullptr, reason);
}

}  // namespace

void RNEDump_Setup()
{
    // From here on an assertion dumps the event log before it exits.
    gen_abort_dump_hook = abort_dump_hook;
    if (g_setup_done) return;
    g_setup_done = true;

    static const char kProbeCategory[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
    VARNE_LogU32(kProbeCategory, 1);

    const char* env = gen_getenv_default("KVT_RNE_DUMP_PATH", nullptr);
    if (env) {
        g_dump_dir = gen_fullpath(env);
        if (!g_dump_dir) return;
        (void)gen_setenv("KVT_RNE_DUMP_PATH", g_dump_dir);
        if (gen_mkdir(g_dump_dir, 0777) != 0) return;
        RNEDump_InstallHandlers();
        VARNE_SetDumpDirectory(g_dump_dir);
        (void)atexit(RNEDump_DumpIfEnabled);
        return;
    }

    const char* tmp = gen_tmpdir_hook(nullptr);
    if (!tmp || !*tmp) return;
    char* user = gen_getusername();
    char* leaf = gen_strdup_printf("KVT_RNE_%s_%s_%d", gen_gethostname(), user, gen_getpid());
    gen_free_hook(user);
    char* base = gen_path_join_if_relative(tmp, leaf);
    gen_free_hook(leaf);
    // The series is bounded so that a host whose access test always reports
    // an existing name cannot keep start-up in this loop.
    for (int32_t i = 0; i < 1000000; ++i) {
        char* candidate = gen_strdup_printf("%s_%04d", base, i);
        if (V_access(candidate, 0) != 0) {
            g_default_dir = candidate;
            break;
        }
        gen_free_hook(candidate);
    }
    gen_free_hook(base);
}

void RNEDump_InstallHandlers()
{
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ss.ss_flags = 0;
    (void)sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = signal_action;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) (void)sigaction(sig, &sa, nullptr);
}

void RNEDump_DoOnAbortDump(const char** dir_out, const char* reason)
{
    abort_dump(dir_out, reason, false);
}

void RNEDump_OnSignal(int sig)
{
    if (may_log_after_fault())
        VARNE_LogU64B("rnedump_abort_signal", static_cast<uint64_t>(static_cast<int64_t>(sig)));
    // The segments first: the dump may fault, and _exit runs no exit
    // handler.
    kvt_shmseg_remove_created_in_handler();
    abort_dump(nullptr, "aborted", true);
    // The default exit hook runs the exit-time handlers and flushes stdio,
    // neither of which is safe after a fault; the dump is already written.
    if (gen_exit_hook != gen_default_exit) gen_exit_hook(1);
    _exit(1);
}

void RNEDump_DumpIfEnabled()
{
    if (!g_dump_dir) return;
    VARNE_LogString("rnedump", "RNEDump_DumpIfEnabled: about to call VARNE_DumpAllRNEFiles");
    VARNE_DumpAllRNEFiles(g_dump_dir);
}
