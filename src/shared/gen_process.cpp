// Processes, environment and host resources.

#include "shared/gen_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_file.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_host.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/platform/platform_host.h"

extern char** environ;

namespace {

void pfree(void* p)
{
    if (p) gen_free_hook(p);
}

uint32_t default_tick(void)
{
    return static_cast<uint32_t>(kvt_monotonic_ms());
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

gen_file_identity file_id_record;

}  // namespace

uint32_t (*gen_process_tick_hook)(void) = default_tick;

// ---- command lines ---------------------------------------------------------------

char* gen_quote_arg(const char* arg)
{
    if (!arg || !arg[0]) return gen_strdup("");
    // Worst case: every character a quote (2 each) or a backslash doubled,
    // plus the two enclosing quotes and the NUL.
    size_t n = strlen(arg);
    char* out = static_cast<char*>(gen_alloc_hook(1, 2 * static_cast<uint64_t>(n) + 3));
    size_t o = 0;
    out[o++] = '"';
    for (size_t i = 0; i < n;) {
        size_t run = 0;
        while (i + run < n && arg[i + run] == '\\') run++;
        if (i + run == n) {
            // Backslashes at the end would escape the closing quote.
            for (size_t k = 0; k < 2 * run; k++) out[o++] = '\\';
            i += run;
        } else if (arg[i + run] == '"') {
            for (size_t k = 0; k < 2 * run + 1; k++) out[o++] = '\\';
            out[o++] = '"';
            i += run + 1;
        } else if (run > 0) {
            for (size_t k = 0; k < run; k++) out[o++] = '\\';
            i += run;
        } else {
            out[o++] = arg[i++];
        }
    }
    out[o++] = '"';
    out[o] = '\0';
    return out;
}

// The vector and its strings share one block: pointers first, then the
// texts. No argument is longer than the line, so the text part needs at most
// the line's length plus one NUL per argument.
char** gen_split_command_line(const char* line, int32_t* argc)
{
    if (argc) *argc = 0;
    if (!line) return nullptr;
    size_t len = strlen(line);
    // An argument takes at least one character and arguments are separated
    // by blanks, so there are at most (len + 1) / 2 of them.
    size_t max_args = len / 2 + 2;
    uint64_t ptr_bytes = (max_args + 1) * sizeof(char*);
    uint64_t text_bytes = 2 * static_cast<uint64_t>(len) + 2;
    char* block = static_cast<char*>(gen_alloc_hook(1, ptr_bytes + text_bytes));
    char** argv = reinterpret_cast<char**>(block);
    char* text = block + ptr_bytes;
    size_t count = 0;
    size_t t = 0;
    size_t i = 0;
    for (;;) {
        while (i < len && is_blank(line[i])) i++;
        if (i >= len) break;
        argv[count++] = text + t;
        bool quoted = false;
        while (i < len) {
            char c = line[i];
            if (c == '\\') {
                size_t run = 0;
                while (i + run < len && line[i + run] == '\\') run++;
                if (i + run < len && line[i + run] == '"') {
                    for (size_t k = 0; k < run / 2; k++) text[t++] = '\\';
                    if (run % 2) {
                        text[t++] = '"';
                        i += run + 1;
                    } else {
                        i += run;  // the quote is handled as a quote below
                    }
                } else {
                    for (size_t k = 0; k < run; k++) text[t++] = '\\';
                    i += run;
                }
            } else if (c == '"') {
                if (quoted && i + 1 < len && line[i + 1] == '"') {
                    text[t++] = '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    i++;
                }
            } else if (!quoted && is_blank(c)) {
                break;
            } else {
                text[t++] = c;
                i++;
            }
        }
        text[t++] = '\0';
    }
    argv[count] = nullptr;
    if (argc) *argc = static_cast<int32_t>(count);
    return argv;
}

int gen_system_opts(const char* cmdline, const char* opts)
{
    bool quiet = opts && strchr(opts, 'q') != nullptr;
    int32_t argc = 0;
    char** argv = gen_split_command_line(cmdline, &argc);
    if (!argv || argc == 0) {
        pfree(argv);
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // A quiet child gets /dev/null, never a closed descriptor that its
        // first open would take over.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child starts with the default action of the signals that start-up
    // ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    for (const int sig : gen_startup_ignored_signals) sigaddset(&def, sig);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    pfree(argv);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int gen_system(const char* cmdline)
{
    return gen_system_opts(cmdline, "");
}

int gen_execvp_quoted(const char* prog, char* const argv[])
{
    if (!prog || !argv) return -1;
    execvp(prog, argv);
    return -1;
}

// ---- this process and others --------------------------------------------------------

int32_t gen_getpid(void)
{
    return static_cast<int32_t>(getpid());
}

int gen_process_alive(int32_t pid)
{
    // 0 and negative ids address process groups or every process.
    if (pid <= 0) return 0;
    if (kill(static_cast<pid_t>(pid), 0) == 0) return 1;
    return errno == EPERM ? 1 : 0;
}

int gen_sleep_ms(uint32_t ms)
{
    struct timespec req;
    req.tv_sec = static_cast<time_t>(ms / 1000u);
    req.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
    return 0;
}

int gen_sleep_seconds(uint32_t seconds)
{
    struct timespec req;
    req.tv_sec = static_cast<time_t>(seconds);
    req.tv_nsec = 0;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
    return 0;
}

int gen_yield(void)
{
    sched_yield();
    return 0;
}

uint32_t gen_sleep_sockets(uint32_t ms, int32_t count, const int32_t* sockets)
{
    constexpr int kMaxSockets = 64;
    struct pollfd fds[kMaxSockets];
    int n = 0;
    for (int32_t i = 0; sockets && i < count && n < kMaxSockets; i++) {
        if (sockets[i] == -1) continue;
        fds[n].fd = sockets[i];
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        n++;
    }
    if (n == 0) {
        gen_sleep_ms(ms);
        return ms;
    }
    uint32_t start = gen_process_tick_hook();
    int timeout = ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    int rc = poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc == 0) return ms;
    uint32_t waited = gen_process_tick_hook() - start;
    if (waited < 1) waited = 1;
    if (waited > ms) waited = ms;
    return waited;
}

int gen_set_low_priority(int flag)
{
    return setpriority(PRIO_PROCESS, 0, flag >= 1 ? 19 : 0) == 0 ? 1 : 0;
}

void gen_set_cpu_time_limit(int32_t seconds)
{
    // The host counts user and system time together here.
    struct rlimit lim;
    if (getrlimit(RLIMIT_CPU, &lim) != 0)
        gen_fatal_exit(1, "could not query information of job object: %d", errno);
    rlim_t want = seconds < 0 ? 0 : static_cast<rlim_t>(seconds);
    if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
    lim.rlim_cur = want;
    if (setrlimit(RLIMIT_CPU, &lim) != 0)
        gen_fatal_exit(1, "could not set information of job object: %d", errno);
}

int64_t gen_time(int64_t* t)
{
    int64_t now = static_cast<int64_t>(time(nullptr));
    if (t) *t = now;
    return now;
}

int64_t gen_seed_time(void* t)
{
    return gen_time(static_cast<int64_t*>(t));
}

// ---- environment -----------------------------------------------------------------------

const char* gen_getenv_default(const char* name, const char* dflt)
{
    if (!name) return dflt;
    const char* v = getenv(name);
    return (v && v[0]) ? v : dflt;
}

const char* gen_getenv(const char* name)
{
    if (!name || !name[0]) return nullptr;
    return gen_getenv_default(name, nullptr);
}

int gen_setenv(const char* name, const char* value)
{
    if (!name || !name[0]) return 0;
    if (!value || !value[0]) return unsetenv(name) == 0 ? 1 : 0;
    return setenv(name, value, 1) == 0 ? 1 : 0;
}

// ---- files and machine --------------------------------------------------------------------

const gen_file_identity* gen_file_id(const char* name)
{
    char* full = gen_getfullpathname(name);
    if (!full) return nullptr;
    gen_file_identity id;
    size_t i = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(full); *p; p++, i++) {
        if (i < 15) id.first = id.first * 47u + *p;
        id.second = id.second * 53u + *p;
        id.third = id.third * 97u + *p;
    }
    pfree(full);
    file_id_record = id;
    return &file_id_record;
}

gen_file_identity* gen_file_id_copy(const gen_file_identity* id)
{
    if (!id) return nullptr;
    auto* copy = static_cast<gen_file_identity*>(gen_alloc_hook(1, sizeof(gen_file_identity)));
    *copy = *id;
    return copy;
}

int gen_file_id_equal(const gen_file_identity* a, const gen_file_identity* b)
{
    return a && b && a->first == b->first && a->second == b->second && a->third == b->third;
}

int32_t gen_filesize(const char* name)
{
    gen_stat_record st;
    if (V_stat(name, &st) != 0) return -1;
    // A size that does not fit would come back negative or wrapped.
    if (st.size < 0 || st.size > INT32_MAX) return -1;
    return static_cast<int32_t>(st.size);
}

int gen_truncate(const char* name, int32_t length)
{
    if (!name || length < 0) return -1;
    int fd = V_raw_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = gen_ftruncate(fd, length);
    if (close(fd) != 0) rc = -1;
    return rc;
}

int gen_ftruncate(int fd, int64_t length)
{
    if (fd < 0 || length < 0) return -1;
    int rc;
    do {
        rc = ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

uint64_t gen_disk_free(const char* name)
{
    struct statvfs sv;
    if (!name || statvfs(name, &sv) != 0) return 0;
    return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

uint64_t gen_total_memory(void)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    if (pages <= 0) return 0;
    return static_cast<uint64_t>(pages) * kvt_page_size();
}

int32_t gen_num_host_processors(void)
{
    if (GSwitch_Get(&gsw_HostProcessorsEnvVariable)) {
        const char* v = gen_getenv("KVT_NUM_HOST_PROCESSORS");
        if (v) {
            errno = 0;
            long n = strtol(v, nullptr, 0);
            // Values beyond 32 bits are no count at all.
            if (errno == 0 && n > 0 && n <= INT32_MAX) return static_cast<int32_t>(n);
        }
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

// No volume of this host carries that file system.
int gen_is_mvfs(const char*)
{
    return 0;
}

// The Windows version tests answer no on this host.
int gen_is_win98me(void)
{
    return 0;
}

int gen_is_winxp_or_later(void)
{
    return 0;
}

int gen_is_vista_or_later(void)
{
    return 0;
}

int gen_is_win8_or_later(void)
{
    return 0;
}

// ---- argument files -------------------------------------------------------------------------

namespace {

const char kRemoveAtatFile[] = "-remove_atatfile";

// Texts of argument files: the expanded vectors point into them, so they are
// kept for the rest of the process, reachable from here.
char** atat_texts = nullptr;
uint64_t atat_text_count = 0;
uint64_t atat_text_room = 0;

void keep_atat_text(char* text)
{
    if (atat_text_count == atat_text_room) {
        atat_text_room = atat_text_room ? 2 * atat_text_room : 8;
        atat_texts = static_cast<char**>(gen_realloc_array(atat_texts, atat_text_room, sizeof(char*)));
    }
    atat_texts[atat_text_count++] = text;
}

// Cuts text in place into lines (each maximal run of '\n' and '\r' ends
// one; text after the last line end is no line) and stores pointers to the
// lines that are not empty after their leading white space, when out is
// given. Returns the number of such lines.
int64_t split_atat_lines(char* text, int64_t size, char** out)
{
    int64_t count = 0;
    int64_t start = 0;
    int64_t i = 0;
    while (i < size) {
        if (text[i] != '\n' && text[i] != '\r') {
            i++;
            continue;
        }
        int64_t end = i;
        while (i < size && (text[i] == '\n' || text[i] == '\r')) i++;
        if (out) text[end] = '\0';
        char* line = text + start;
        int64_t k = 0;
        while (start + k < end && gen_isspace(static_cast<unsigned char>(line[k]))) k++;
        if (start + k < end && line[k] != '\0') {
            if (out) out[count] = line + k;
            count++;
        }
        start = i;
    }
    return count;
}

}  // namespace

char** gen_expand_atat_file(const char* file, char** argv, int32_t* index, int32_t* count)
{
    if (!file || !argv || !index || !count || *index < 0 || *index >= *count) return nullptr;
    char* text = nullptr;
    int32_t size = 0;
    if (gen_read_file(file, &text, &size) != 0 || !text) return nullptr;
    int64_t lines = split_atat_lines(text, size, nullptr);
    // The new count must stay a signed 32-bit number.
    if (lines > static_cast<int64_t>(INT32_MAX) - *count) {
        pfree(text);
        return nullptr;
    }
    uint64_t slots = static_cast<uint64_t>(*count) + static_cast<uint64_t>(lines) + 1;
    auto** out = static_cast<char**>(gen_alloc_hook(slots, sizeof(char*)));
    char** file_lines = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(lines) + 1, sizeof(char*)));
    split_atat_lines(text, size, file_lines);
    int32_t n = 0;
    bool remove = false;
    auto take = [&](char* arg) {
        if (strcmp(arg, kRemoveAtatFile) == 0) {
            remove = true;
            return;
        }
        out[n++] = arg;
    };
    for (int32_t i = 0; i < *index; i++) take(argv[i]);
    for (int64_t l = 0; l < lines; l++) take(file_lines[l]);
    int32_t resume = n;
    for (int32_t i = *index + 1; i < *count; i++) take(argv[i]);
    out[n] = nullptr;
    pfree(file_lines);
    keep_atat_text(text);
    if (remove) (void)V_unlink(file);
    *index = resume - 1;
    *count = n;
    return out;
}

char** gen_expand_atat_args(char** argv, int32_t argc, int32_t* new_argc)
{
    int32_t count = argc;
    char** vec = argv;
    for (int32_t i = 1; vec && i < count; i++) {
        const char* arg = vec[i];
        if (!arg || arg[0] != '@' || arg[1] != '@') continue;
        int32_t index = i;
        char** next = gen_expand_atat_file(arg + 2, vec, &index, &count);
        if (!next) continue;
        if (vec != argv) pfree(vec);
        vec = next;
        i = index < 0 ? 0 : index;
    }
    if (new_argc) *new_argc = count;
    return vec;
}

void gen_write_atat_file(char** argv, int64_t limit)
{
    if (!argv || !argv[0]) return;
    int64_t total = 0;
    for (char** a = argv; *a; a++) total += static_cast<int64_t>(strlen(*a)) + 1;
    if (total < limit) return;
    char* name = gen_tempname_simple(nullptr, nullptr, "tmp");
    if (!name) gen_fatal_exit(1, "Can't even make a name for @@file\n");
    // The arguments may be private: the file is made new and readable by
    // this user only.
    int fd = V_raw_open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        gen_fatal_exit(1, "Can't open %s for writing\n", name);
    }
    // The stream reports how many characters it took; fewer is a failure.
    auto put_line = [f](const char* s) {
        return gen_fprintf(f, "%s\n", s) == static_cast<int32_t>(strlen(s) + 1);
    };
    bool ok = put_line(kRemoveAtatFile);
    for (char** a = argv; *a && ok; a++) ok = put_line(*a);
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        // A short argument file would hand the child other arguments.
        (void)V_raw_unlink(name);
        gen_fatal_exit(1, "Can't write %s\n", name);
    }
    argv[0] = gen_strcat2("@@", name);
    argv[1] = nullptr;
    pfree(name);
}

void gen_atat_release_for_testing(void)
{
    for (uint64_t i = 0; i < atat_text_count; i++) pfree(atat_texts[i]);
    pfree(atat_texts);
    atat_texts = nullptr;
    atat_text_count = 0;
    atat_text_room = 0;
}
