// The crash reporter.
#include "shared/config/selfstack.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "shared/config/indconfig.h"
#include "shared/config/version_stamp.h"
#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_format.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/platform/kvt_shmseg.h"
#include "shared/rne_dump.h"
#include "shared/varne.h"

namespace {

// Event-log category under which every report fragment is copied.
const char* const kCategory = "SELFSTACK";
// Tool names that find_tool looks up in the program directory.
const char* reporter_name = "vexlor";
const char* formatter_name = "vexmold";

// Feature value that leaves the <feature> element out of the report.
constexpr int32_t kNoFeature = -100;
// Size limit of each prepared text; escape_into cuts longer texts at this size.
constexpr size_t kTextSize = 4096;

// Everything the fault path needs is set up here beforehand, so that on_fault only reads it.
// error_message is non-NULL only during selfstack_report_error, which turns the filter from a
// crash report into an error report.
struct State {
    char* report_file = nullptr;
    char* report_command = nullptr;
    char* formatter_command = nullptr;
    char** report_argv = nullptr;     // the report command split for execv
    char** formatter_argv = nullptr;  // the formatter command split for execv
    bool prepared = false;
    bool run_reporter = true;
    bool run_formatter = false;
    int32_t feature = kNoFeature;
    bool filter_installed = false;
    const char* error_message = nullptr;
    selfstack_signal_callback signal_callback = nullptr;
    selfstack_cmdlog_provider cmdlog_provider = nullptr;
    int32_t skip_counter = 0;
    bool reporter_computed = false;
    bool reporter_cached = false;
    // Build texts of the report, escaped for XML, made before any fault.
    bool build_prepared = false;
    char prog[kTextSize] = {};
    bool has_prog = false;
    char rundir[kTextSize] = {};
    bool has_rundir = false;
    char builddir[kTextSize] = {};
    bool has_builddir = false;
    char what[kTextSize] = {};
    bool has_what = false;
    char message_prefix[kTextSize] = {};  // "<prog>: error: "
    int32_t major = 0;
};

State state;
// 0 until a report starts; the exchange in on_fault lets only the first thread through.
std::atomic<int> reporting{0};
// The thread making the report (kernel thread id), 0 before one starts.
std::atomic<long> reporter{0};

// The command-log texts, gathered into storage that exists before a fault.
const char* cmdlog_items[SELFSTACK_CMDLOG_CAPACITY];

// ---- async-signal-safe output -----------------------------------------------------------

void write_all(int fd, const char* p, size_t n)
{
    // Retries after EINTR and continues after partial writes; any other error drops the rest of
    // the text silently.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

struct Fragment {
    // Room for two full prepared texts plus markup; characters beyond it are dropped.
    char text[2 * kTextSize + 256];
    size_t len = 0;
};

void fragment_sink(int ch, void* context)
{
    Fragment* f = static_cast<Fragment*>(context);
    // One byte is always kept free for the terminator that emit_v writes.
    if (f->len + 1 < sizeof f->text) f->text[f->len++] = static_cast<char>(ch);
}

// One fragment of the report: formatted by the library's own engine (which
// neither allocates nor locks), written, and copied to the event log.
int32_t emit_v(int fd, const char* fmt, va_list ap)
{
    // A single static buffer keeps the alternate stack small, so only one report can format at a
    // time; the reporting flag in on_fault keeps it that way.
    static Fragment fragment;
    fragment.len = 0;
    (void)gen_vformat(&fragment, fragment_sink, fmt, ap);
    fragment.text[fragment.len] = '\0';
    write_all(fd, fragment.text, fragment.len);
    VARNE_LogString(kCategory, fragment.text);
    return static_cast<int32_t>(fragment.len);
}

int32_t emit(int fd, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = emit_v(fd, fmt, ap);
    va_end(ap);
    return n;
}

// Copies text into dest with '&', '<', '>' and '"' written as entities, so
// that paths and commands holding them keep the report well formed; cut at
// the buffer's size. Returns the length written.
size_t escape_into(char* dest, size_t size, const char* text, size_t len)
{
    // Stops at len or at a NUL, whichever comes first; size must be at least 1 for the terminator.
    size_t n = 0;
    for (size_t i = 0; i < len && text[i]; ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&quot;";
                break;
            default:
                break;
        }
        size_t rl = rep ? strlen(rep) : 1;
        // An entity is never cut in half. Example: "a<b" with size 5 gives "a", since "&lt;" would
        // need 1 + 4 + 1 = 6 bytes; with size 8 it gives "a&lt;b".
        if (n + rl + 1 > size) break;
        if (rep)
            memcpy(dest + n, rep, rl);
        else
            dest[n] = text[i];
        n += rl;
    }
    dest[n] = '\0';
    return n;
}

size_t trimmed_length(const char* text)
{
    // Drops trailing white space, such as the line end of a version stamp.
    size_t n = strlen(text);
    while (n > 0 && gen_isspace(static_cast<unsigned char>(text[n - 1]))) --n;
    return n;
}

void prepare_build_texts()
{
    if (state.build_prepared) return;
    // Set first, so the texts are made only once even when a lookup below fails.
    state.build_prepared = true;
    const char* prog = gen_getprogname();
    state.has_prog = prog != nullptr;
    if (prog) escape_into(state.prog, sizeof state.prog, prog, strlen(prog));
    const char* dir = gen_getbindir();
    state.has_rundir = dir != nullptr;
    if (dir) escape_into(state.rundir, sizeof state.rundir, dir, strlen(dir));
    const char* build = version_stamp_directory(1);
    if (build) {
        // Example: "[Directory]/build/x\n" becomes "/build/x".
        if (gen_strprefix(build, "[Directory]")) build += strlen("[Directory]");
        state.has_builddir = true;
        escape_into(state.builddir, sizeof state.builddir, build, trimmed_length(build));
    }
    const char* what = version_stamp_product(1);
    if (what) {
        state.has_what = true;
        escape_into(state.what, sizeof state.what, what, trimmed_length(what));
    }
    state.major = gen_getmajorversion();
    (void)gen_snprintf(state.message_prefix, sizeof state.message_prefix, "%s%s%s: ", prog ? prog : "",
                       prog ? ": " : "", prefixes[3]);
}

// An error-level message written straight to standard error.
void tell_user(const char* fmt, ...)
{
    static Fragment line;
    line.len = 0;
    // The prefix goes through the same sink, so the whole line shares one size limit; it goes to
    // standard error only and is not copied to the event log.
    for (const char* p = state.message_prefix; *p; ++p) fragment_sink(*p, &line);
    va_list ap;
    va_start(ap, fmt);
    (void)gen_vformat(&line, fragment_sink, fmt, ap);
    va_end(ap);
    fragment_sink('\n', &line);
    write_all(2, line.text, line.len);
}

// Runs a prepared command and waits; true for exit status 0.
bool run_command(char** argv)
{
    // argv[0] must be a full path, since execv does no PATH search.
    if (!argv || !argv[0]) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The tool starts with the default action of the signals that
        // start-up ignores, as a shell would start it.
        for (const int sig : gen_startup_ignored_signals) signal(sig, SIG_DFL);
        execv(argv[0], argv);
        // The 127 exit status counts as a failure in the parent.
        _exit(127);
    }
    int status = 0;
    // The wait is retried after EINTR; any other error counts as failure.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- loaded modules --------------------------------------------------------------------------

struct ModuleRow {
    // Names are escaped and cut to fit these 260 bytes.
    char name[260];
    uint64_t start;
    uint64_t size;
};
ModuleRow module_rows[SELFSTACK_MAX_MODULES];
int32_t module_count = 0;

// Parses one line of /proc/self/maps ("start-end perms offset dev inode
// path") into a module row, merging it with the previous row of the same
// file.
uint64_t parse_hex(const char*& p)
{
    // Stops at the first non-hex character and leaves p there; "7f00-7f10 r-xp" gives 0x7f00 with
    // p at '-'.
    uint64_t v = 0;
    for (;; ++p) {
        int d = gen_hex_digit_value(static_cast<unsigned char>(*p));
        if (d < 0) return v;
        v = v * 16 + static_cast<uint64_t>(d);
    }
}

void add_map_line(const char* line)
{
    const char* p = line;
    uint64_t start = parse_hex(p);
    if (*p != '-') return;
    ++p;
    uint64_t end = parse_hex(p);
    // The path is the text from the first '/' on; mappings without one
    // (heap, stack, anonymous) are no modules.
    const char* path = strchr(p, '/');
    if (!path || end <= start) return;
    char name[260];
    // The path is escaped and cut so that it fits the row's name.
    escape_into(name, sizeof name, path, 259);
    // Adjacent lines of one file merge: 0x1000-0x2000 and 0x2000-0x5000 give start 0x1000 and size
    // 0x4000. A file that comes back after another one gets a new row.
    if (module_count > 0 && strcmp(module_rows[module_count - 1].name, name) == 0) {
        ModuleRow& row = module_rows[module_count - 1];
        if (start < row.start) {
            row.size += row.start - start;
            row.start = start;
        }
        if (end > row.start + row.size) row.size = end - row.start;
        return;
    }
    // Once the table is full, new files are dropped, but the last row can still grow.
    if (module_count >= SELFSTACK_MAX_MODULES) return;
    ModuleRow& row = module_rows[module_count++];
    memcpy(row.name, name, sizeof name);
    row.start = start;
    row.size = end - start;
}

// The loaded modules from /proc/self/maps, read with open and read only, so
// that a fault inside the dynamic loader cannot block the report.
void collect_modules()
{
    module_count = 0;
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Static buffers; characters of a line longer than 1023 bytes are dropped up to its newline.
    static char buf[8192];
    static char line[1024];
    size_t used = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                line[used] = '\0';
                add_map_line(line);
                used = 0;
            } else if (used + 1 < sizeof line) {
                line[used++] = buf[i];
            }
        }
    }
    // A last line without a newline is still parsed.
    if (used > 0) {
        line[used] = '\0';
        add_map_line(line);
    }
    ::close(fd);
}

void write_modules(int fd)
{
    collect_modules();
    if (module_count == 0) return;
    emit(fd, "<loadedmodules>\n");
    for (int32_t i = 0; i < module_count; ++i)
        emit(fd, "<module><name>%s</name><start>0x%016I64x</start><size>0x%x</size></module>\n",
             module_rows[i].name, module_rows[i].start, static_cast<uint32_t>(module_rows[i].size));
    emit(fd, "</loadedmodules>\n");
}

void write_cmdlog(int fd)
{
    // The provider fills count and points cmdlog_items at its texts; count is cut to the capacity
    // and NULL items print as empty commands.
    if (!state.cmdlog_provider) return;
    int32_t count = 0;
    state.cmdlog_provider(&count, cmdlog_items, SELFSTACK_CMDLOG_CAPACITY);
    if (count <= 0) return;
    if (count > SELFSTACK_CMDLOG_CAPACITY) count = SELFSTACK_CMDLOG_CAPACITY;
    static char escaped[kTextSize];
    emit(fd, "<cmdlog>\n");
    for (int32_t i = 0; i < count; ++i) {
        const char* cmd = cmdlog_items[i] ? cmdlog_items[i] : "";
        escape_into(escaped, sizeof escaped, cmd, strlen(cmd));
        emit(fd, "<cmd>%s</cmd>\n", escaped);
    }
    emit(fd, "</cmdlog>\n");
}

// ---- the signal handler ------------------------------------------------------------------------

constexpr size_t kAltStackSize = 1 << 16;
// Separate stack for the handler, so a report can still run after the thread's own stack has run
// out.
alignas(16) char alt_stack[kAltStackSize];

void on_fault(int sig, siginfo_t* info, void* context)
{
    // Kernel thread id, compared with reporter to tell a nested fault from another thread's fault.
    const long self = syscall(SYS_gettid);
    if (reporting.exchange(1) != 0) {
        // The report itself faulted (another signal, such as an abort on the
        // way): this thread cannot wait for its own report to end.
        if (reporter.load() == self) {
            kvt_shmseg_remove_created_in_handler();
            _exit(1);
        }
        // Another thread is reporting; its exit ends the process.
        for (;;) pause();
    }
    reporter.store(self);
    uint64_t pc = 0, sp = 0, err = 0;
#if defined(__x86_64__)
    // Registers are read on x86-64 only; elsewhere pc and sp stay 0, so the frame search below
    // finds nothing and no stack-overflow test is made.
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
#else
    (void)context;
#endif
    selfstack_fault fault;
    selfstack_fault_from_signal(sig, info->si_code, reinterpret_cast<uint64_t>(info->si_addr), pc, sp, err,
                                &fault);
    void* raw[SELFSTACK_MAX_FRAMES + 8];
    int n = backtrace(raw, SELFSTACK_MAX_FRAMES + 8);
    // Start at the faulting frame, past the handler's own frames.
    int first = 0;
    // Frames before the one equal to pc are the handler's own frames; when none matches, the trace
    // starts at frame 0.
    for (int i = 0; i < n; ++i)
        if (reinterpret_cast<uint64_t>(raw[i]) == pc) {
            first = i;
            break;
        }
    static uint64_t frames[SELFSTACK_MAX_FRAMES];
    int32_t count = 0;
    for (int i = first; i < n && count < SELFSTACK_MAX_FRAMES; ++i)
        frames[count++] = reinterpret_cast<uint64_t>(raw[i]);
    (void)selfstack_exception_filter(&fault, frames, count);
}

}  // namespace

// ---- tables ------------------------------------------------------------------------------------

const char* selfstack_exception_name(uint32_t code)
{
    struct Row {
        uint32_t code;
        const char* name;
    };
    static const Row kNames[] = {
        {0x80000001u, "EXCEPTION_GUARD_PAGE"},
        {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003u, "EXCEPTION_BREAKPOINT"},
        {0x80000004u, "EXCEPTION_SINGLE_STEP"},
        {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
        {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
    };
    // An unknown code gives NULL, and the report then prints the number.
    for (const Row& r : kNames)
        if (r.code == code) return r.name;
    return nullptr;
}

int32_t selfstack_signal_of_exception(uint32_t code)
{
    struct Row {
        uint32_t code;
        int32_t signal;
    };
    // Codes not in the table give 0, which is what the signal callback then receives.
    static const Row kSignals[] = {
        {0xC0000005u, 11}, {0xC000001Du, 4}, {0xC0000096u, 4}, {0xC000008Du, 8}, {0xC000008Eu, 8},
        {0xC000008Fu, 8},  {0xC0000090u, 8}, {0xC0000091u, 8}, {0xC0000092u, 8}, {0xC0000093u, 8},
    };
    for (const Row& r : kSignals)
        if (r.code == code) return r.signal;
    return 0;
}

void selfstack_fault_from_signal(int32_t signal, int32_t sig_code, uint64_t data_addr, uint64_t pc,
                                 uint64_t sp, uint64_t err, selfstack_fault* out)
{
    *out = selfstack_fault();
    // The fault starts zeroed, so parameters not set below stay 0.
    out->address = pc;
    switch (signal) {
        case SIGBUS:
            out->code = 0xC0000006u;  // EXCEPTION_IN_PAGE_ERROR
            break;
        case SIGABRT:
            out->code = 0xC0000409u;  // the fail-fast code of an abort
            break;
        case SIGSEGV: {
            // A fault just below the stack pointer is the stack running out.
            uint64_t distance = data_addr > sp ? data_addr - sp : sp - data_addr;
            // Example: sp 0x7000 and a fault at 0x6ff8 (8 bytes away, below sp + 256) give the
            // stack-overflow code; a fault at 0x9000 gives an access violation.
            if (sp != 0 && distance < 65536 && data_addr < sp + 256) {
                out->code = 0xC00000FDu;
                break;
            }
            out->code = 0xC0000005u;
            // On x86-64, bit 1 of the page-fault error code marks a write; params[1] holds the
            // faulting data address.
            out->params[0] = (err & 2) ? 1 : 0;
            out->params[1] = data_addr;
            break;
        }
        case SIGILL:
            out->code = sig_code == ILL_PRVOPC ? 0xC0000096u : 0xC000001Du;
            break;
        case SIGFPE:
            switch (sig_code) {
                case FPE_INTDIV:
                    out->code = 0xC0000094u;
                    break;
                case FPE_INTOVF:
                    out->code = 0xC0000095u;
                    break;
                case FPE_FLTDIV:
                    out->code = 0xC000008Eu;
                    break;
                case FPE_FLTOVF:
                    out->code = 0xC0000091u;
                    break;
                case FPE_FLTUND:
                    out->code = 0xC0000093u;
                    break;
                case FPE_FLTRES:
                    out->code = 0xC000008Fu;
                    break;
                case FPE_FLTINV:
                    out->code = 0xC0000090u;
                    break;
                default:
                    // Unlisted floating-point codes are also reported as an invalid operation.
                    out->code = 0xC0000090u;
                    break;
            }
            break;
        default:
            // Other signals give code 0, which has no name in the table.
            out->code = 0;
            break;
    }
}

// ---- settings ------------------------------------------------------------------------------------

void selfstack_set_run_reporter(bool on)
{
    state.run_reporter = on;
}

void selfstack_set_run_formatter(bool on)
{
    state.run_formatter = on;
}

void selfstack_set_feature(int32_t feature)
{
    state.feature = feature;
}

void selfstack_set_signal_callback(selfstack_signal_callback callback)
{
    state.signal_callback = callback;
}

void selfstack_set_cmdlog_provider(selfstack_cmdlog_provider provider)
{
    state.cmdlog_provider = provider;
}

void selfstack_skip_stack_logs(int32_t n)
{
    // Counts add up; each selfstack_stack_text call uses one and returns only its heading.
    state.skip_counter += n;
}

// ---- preparation ---------------------------------------------------------------------------------

namespace {

char* find_tool(const char* name)
{
    const char* dir = gen_getbindir();
    if (!dir) return nullptr;
    char* path = gen_path_join(dir, name);
    // Only an executable in the program directory counts; the caller owns the returned path.
    if (gen_isexe(path) == 1) return path;
    gen_free_hook(path);
    return nullptr;
}

// "<quoted tool> <middle> <quoted file>[ <quoted extra>]" and its vector.
char* build_command(const char* tool, const char* middle, const char* file, const char* extra, char*** argv)
{
    char* qt = gen_quote_arg(tool);
    char* qf = gen_quote_arg(file);
    char* qe = extra ? gen_quote_arg(extra) : nullptr;
    // The quoted pieces are joined, and the text is split back into argv below, so that execv runs
    // what the messages show; middle brings its own surrounding spaces.
    char* cmd = gen_strcat5(qt, middle, qf, qe ? " " : "", qe ? qe : "");
    gen_free_hook(qt);
    gen_free_hook(qf);
    gen_free_hook(qe);
    int32_t argc = 0;
    *argv = gen_split_command_line(cmd, &argc);
    return cmd;
}

}  // namespace

char* selfstack_find_reporter(void)
{
    return find_tool(reporter_name);
}

char* selfstack_find_formatter(void)
{
    return find_tool(formatter_name);
}

bool selfstack_reporter_present(void)
{
    if (!state.reporter_computed) {
        char* p = selfstack_find_reporter();
        // The lookup runs once, and only its yes-or-no result is kept.
        state.reporter_cached = p != nullptr;
        state.reporter_computed = true;
        gen_free_hook(p);
    }
    return state.reporter_cached;
}

void selfstack_prepare_report_command(void)
{
    // Runs before the prepared test, though it has its own once-only flag.
    prepare_build_texts();
    if (state.prepared) return;
    // Set before the lookups, so a missing reporter is not searched for again; without a report
    // file, the report goes to standard error.
    state.prepared = true;
    char* reporterPath = selfstack_find_reporter();
    if (!reporterPath) return;
    state.report_file = gen_tempname_simple(nullptr, nullptr, "xml");
    if (!state.report_file) {
        gen_free_hook(reporterPath);
        return;
    }
    state.report_command =
        build_command(reporterPath, " --delete ", state.report_file, nullptr, &state.report_argv);
    gen_free_hook(reporterPath);
    char* formatter = selfstack_find_formatter();
    if (formatter) {
        const char* base = gen_getprogbase();
        char* companion = gen_replace_extension(base, ".dnm");
        // The formatter command exists only when the ".dnm" companion of the program base is
        // readable; the base is passed as an extra argument.
        if (companion && V_access(companion, 4) == 0)
            state.formatter_command = build_command(formatter, " --stderr --noxml ", state.report_file, base,
                                                    &state.formatter_argv);
        gen_free_hook(companion);
        gen_free_hook(formatter);
    }
}

int32_t selfstack_query_reporter(void)
{
    selfstack_prepare_report_command();
    // 3 when a report command exists, else 2; mode 0 of selfstack_install_by_mode requires 3.
    return 2 + (state.report_command ? 1 : 0);
}

void selfstack_install_for_signal(int32_t signal)
{
    selfstack_prepare_report_command();
    if (!state.filter_installed) {
        // Done once: a first backtrace loads the unwinder, and the alternate stack is registered
        // for this thread.
        state.filter_installed = true;
        // Load the unwinder now, not inside a fault.
        void* probe[2];
        (void)backtrace(probe, 2);
        stack_t ss{};
        ss.ss_sp = alt_stack;
        ss.ss_size = sizeof alt_stack;
        (void)sigaltstack(&ss, nullptr);
    }
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    // SA_ONSTACK runs on_fault on alt_stack; without SA_NODEFER the same signal stays blocked
    // while the handler runs, but a different fatal signal can still enter it.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(signal, &sa, nullptr);
}

void selfstack_install_handlers(bool with_fpe)
{
    selfstack_install_for_signal(SIGILL);
    if (with_fpe) selfstack_install_for_signal(SIGFPE);
    selfstack_install_for_signal(SIGSEGV);
    // A bad mapped page and an abort are fatal faults too on this host.
    selfstack_install_for_signal(SIGBUS);
    selfstack_install_for_signal(SIGABRT);
}

void selfstack_install_by_mode(int32_t feature, int32_t mode)
{
    selfstack_set_feature(feature);
    // Mode 2 runs neither tool, mode 3 the formatter only, and any other mode the reporter; mode 0
    // installs the handlers only when a report command exists.
    state.run_reporter = mode != 2 && mode != 3;
    state.run_formatter = mode == 3;
    if (mode == 0 && selfstack_query_reporter() != 3) return;
    selfstack_install_handlers(true);
}

// ---- the report ----------------------------------------------------------------------------------

int32_t selfstack_printf(int fd, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = emit_v(fd, fmt, ap);
    va_end(ap);
    return n;
}

void selfstack_write_report(int fd, const selfstack_fault* fault, const uint64_t* frames, int32_t frame_count)
{
    prepare_build_texts();
    // An error report writes its message in place of a <signal> element.
    if (state.error_message) {
        static char escaped[kTextSize];
        escape_into(escaped, sizeof escaped, state.error_message, strlen(state.error_message));
        emit(fd, "<troubleinfo version=\"%d\">\n<error>%s</error>\n", 1, escaped);
    } else {
        emit(fd, "<troubleinfo version=\"%d\">\n<signal><signo>", 1);
        if (const char* name = selfstack_exception_name(fault->code))
            emit(fd, "%s", name);
        else
            emit(fd, "%d", static_cast<int32_t>(fault->code));
        emit(fd, "</signo>");
        emit(fd, "<addr>0x%016I64x</addr>", fault->address);
        // The access kind and data address are written for access violations only.
        if (fault->code == 0xC0000005u) {
            emit(fd, "<access>%s</access>", fault->params[0] ? "write" : "read");
            emit(fd, "<addr>0x%016I64x</addr>", fault->params[1]);
        }
        emit(fd, "</signal>\n");
    }
    if (frame_count > 0) {
        emit(fd, "<stacktrace>\n");
        for (int32_t i = 0; i < frame_count && i < SELFSTACK_MAX_FRAMES; ++i)
            emit(fd, "<frame><addr>0x%016I64x</addr></frame>\n", frames[i]);
        emit(fd, "</stacktrace>\n");
    } else {
        emit(fd, "<nostacktrace/>\n");
    }
    // The module list is written only when the switch is on.
    if (GSwitch_Get(&gsw_ListDLLsInSelfStackDump)) write_modules(fd);
    write_cmdlog(fd);
    if (state.has_prog) emit(fd, "<prog>%s</prog>", state.prog);
    if (state.feature != kNoFeature) emit(fd, "<feature>%d</feature>", state.feature);
    emit(fd, "<host>%d</host><version>%d</version>\n", 68, state.major);
    if (state.has_rundir) emit(fd, "<rundir>%s</rundir>\n", state.rundir);
    if (state.has_builddir) emit(fd, "<builddir>%s</builddir>\n", state.builddir);
    if (state.has_what) emit(fd, "<what>%s</what>\n", state.what);
    // Version words 0 to 8 are checked, and zero words are left out.
    for (int i = 0; i <= 8; ++i) {
        uint32_t w = version_word(i);
        if (w != 0) emit(fd, "<timeslot slot=\"%d\">%d</timeslot>\n", i, static_cast<int32_t>(w));
    }
    emit(fd, "</troubleinfo>\n");
}

void selfstack_run_reporter(void)
{
    bool ok = false;
    // The reporter comes first, then the formatter; without either, the messages name the file or
    // say that the XML went to standard error.
    if (state.run_reporter && state.report_command) {
        ok = run_command(state.report_argv);
    } else if (state.run_formatter && state.formatter_command) {
        tell_user("An internal error has occurred.");
        ok = run_command(state.formatter_argv);
    } else {
        tell_user("An internal error has occurred.");
        if (!state.report_file)
            tell_user("The xml output has been included above.");
        else if (!state.report_command)
            tell_user("See %s for details.", state.report_file);
        else
            tell_user("Run \"vexlor %s\" to report this bug.", state.report_file);
    }
    // The file is removed only after a tool exits with status 0.
    if (ok && state.report_file) (void)::unlink(state.report_file);
}

int32_t selfstack_exception_filter(const selfstack_fault* fault, const uint64_t* frames, int32_t frame_count)
{
    // Without an error message, the call comes from a fault and ends the process.
    bool crash = state.error_message == nullptr;
    // The process's shared-memory segments go first: the report may hang or
    // fault, and the process ends with _exit, which runs no exit handler.
    if (crash) kvt_shmseg_remove_created_in_handler();
    int32_t signal = selfstack_signal_of_exception(fault ? fault->code : 0);
    int fd = 2;
    // With no report file, the report goes to standard error (fd 2); an open failure skips the
    // report but still runs the dump for a crash.
    if (state.report_file) fd = ::open(state.report_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        selfstack_fault none;
        selfstack_write_report(fd, fault ? fault : &none, frames, frame_count);
        if (fd != 2) ::close(fd);
        if (crash) RNEDump_DoOnAbortDump(nullptr, "caught a signal");
        selfstack_run_reporter();
    } else if (crash) {
        RNEDump_DoOnAbortDump(nullptr, "caught a signal");
    }
    // An error report returns -1, and the process goes on.
    if (!crash) return -1;
    if (state.signal_callback) state.signal_callback(signal);
    // A replaced exit hook runs first; _exit follows in case it returns.
    if (gen_exit_hook != gen_default_exit) gen_exit_hook(1);
    _exit(1);
}

void selfstack_report_error(const char* message)
{
    selfstack_prepare_report_command();
    // An empty string keeps a NULL message in error mode.
    state.error_message = message ? message : "";
    void* raw[SELFSTACK_MAX_FRAMES + 1];
    int n = backtrace(raw, SELFSTACK_MAX_FRAMES + 1);
    uint64_t frames[SELFSTACK_MAX_FRAMES];
    int32_t count = 0;
    // raw[0] is this function's own frame and is skipped.
    for (int i = 1; i < n && count < SELFSTACK_MAX_FRAMES; ++i)
        frames[count++] = reinterpret_cast<uint64_t>(raw[i]);
    (void)selfstack_exception_filter(nullptr, frames, count);
    // Cleared so that a later fault is reported as a crash.
    state.error_message = nullptr;
}

// ---- stacks in the event log -------------------------------------------------------------------

void selfstack_walk_current_stack(int32_t max_frames, selfstack_walk_begin begin, selfstack_walk_frame frame,
                                  selfstack_walk_end end, selfstack_walk_diag diag, void* cookie)
{
    (void)diag;
    // Clamped to 0..4096; a count of 0 gives no frames, and begin receives false.
    if (max_frames < 0) max_frames = 0;
    if (max_frames > 4096) max_frames = 4096;
    void** raw = static_cast<void**>(gen_alloc_hook(static_cast<uint64_t>(max_frames) + 1, sizeof(void*)));
    int n = backtrace(raw, max_frames);
    if (begin) begin(n > 0, cookie);
    for (int i = 0; i < n && frame; ++i) frame(reinterpret_cast<uint64_t>(raw[i]), cookie);
    if (end && n > 0) end(cookie);
    gen_free_hook(raw);
}

namespace {

struct StackText {
    std::string text;
    int32_t counter = 0;
};

void stack_text_frame(uint64_t address, void* cookie)
{
    StackText* s = static_cast<StackText*>(cookie);
    // The counter starts negative, so frames are printed only once it passes 0. Example: skip 1
    // starts it at -3, so three frames are dropped and the fourth is the first printed.
    if (++s->counter > 0) {
        char buf[40];
        (void)gen_snprintf(buf, sizeof buf, "\n0x%I64x", address);
        s->text += buf;
    }
}

}  // namespace

char* selfstack_stack_text(const char* heading, int32_t skip, int32_t max_frames)
{
    StackText s;
    s.text = heading ? heading : "";
    s.counter = -(skip + 2);
    // A pending skip uses up this call and leaves only the heading.
    if (state.skip_counter > 0)
        --state.skip_counter;
    else
        selfstack_walk_current_stack(max_frames + skip + 2, nullptr, stack_text_frame, nullptr, nullptr, &s);
    // Gives a new string that the caller frees through gen_free_hook.
    return gen_strndup(s.text.data(), static_cast<int64_t>(s.text.size()));
}

void selfstack_log_stack(const char* category, const char* heading, int32_t skip, int32_t max_frames)
{
    char* text = selfstack_stack_text(heading, skip, max_frames);
    VARNE_LogString(category, text);
    gen_free_hook(text);
}

// ---- tests -------------------------------------------------------------------------------------

bool selfstack_filter_installed(void)
{
    return state.filter_installed;
}

const char* selfstack_report_file(void)
{
    return state.report_file;
}

const char* selfstack_report_command(void)
{
    return state.report_command;
}

const char* selfstack_formatter_command(void)
{
    return state.formatter_command;
}

void selfstack_reset_for_testing(void)
{
    gen_free_hook(state.report_file);
    gen_free_hook(state.report_command);
    gen_free_hook(state.formatter_command);
    gen_free_hook(state.report_argv);
    gen_free_hook(state.formatter_argv);
    // Destroying and rebuilding restores every default, including the prepared texts and flags.
    state.~State();
    new (&state) State();
    // Cleared so that the next test fault is handled as a first report.
    reporting.store(0);
    reporter.store(0);
}
