/*
 * Starts and supervises child processes on POSIX. Command-line text is split into argument
 * vectors, or built from them. posix_spawn starts the child with optional pipes, a working
 * directory and extra environment entries, and pidfd or waitpid polling waits for and reaps it.
 * UTCommand owns one child at a time: run spawns it through ut_spawn_with_pipes, then pump reads
 * collected output into UTCollectBuffer objects, reaps the process and ends the run once its wait
 * set is empty; wait, readLine and writeStdin all drive pump. The ampersand-quoting and
 * hidden-console settings are process-wide and are swapped and restored around spawns, while
 * CwdGuard changes the working directory and returns to the saved one on destruction.
 */
#include "shared/libcxxutil/ut_system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_format.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_host.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/platform/platform_io.h"
#include "shared/varne.h"

// The inherited environment, passed to children when no environment is given and used as the base
// that extra entries are merged into.
extern char** environ;

// The collected output of a child: bytes appended with CR LF turned into LF
// (a CR at the very end held back for the next append), read line by line.
class UTCollectBuffer {
public:
    // Folds CR LF into LF across calls: a CR is stored only once the next byte is known not to be
    // LF. Example: "a\r\nb\r" stores "a\nb" and holds the CR; a later "x" adds "\rx", while a
    // later "\n" adds just "\n". A lone CR inside the input therefore survives, only delayed.
    void appendTextStripCR(const char* bytes, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            char c = bytes[i];
            if (heldCR_) {
                heldCR_ = false;
                if (c != '\n') data_ += '\r';
            }
            if (c == '\r') {
                heldCR_ = true;
                continue;
            }
            data_ += c;
        }
    }
    // The next line without its LF (a new string), or NULL; with tail, an
    // unterminated rest is the last line.
    char* readLine(bool tail)
    {
        // Scans from readPos_ to the first LF or NUL, so a NUL ends a line just as LF does.
        // Without a terminator, tail decides whether the rest is handed out, and an empty rest
        // yields NULL either way. The caller frees the returned string.
        size_t end = readPos_;
        while (end < data_.size() && data_[end] != '\n' && data_[end] != '\0') end++;
        if (end == data_.size()) {
            if (!tail || end == readPos_) return nullptr;
            char* line = gen_strndup(data_.data() + readPos_, static_cast<int64_t>(end - readPos_));
            readPos_ = end;
            return line;
        }
        char* line = gen_strndup(data_.data() + readPos_, static_cast<int64_t>(end - readPos_));
        readPos_ = end + 1;
        return line;
    }
    // Returns a pointer into the buffer at the first unread byte, not a copy; it stays valid only
    // until the next append or compact. *len gets the unread byte count.
    const char* unread(int32_t* len) const
    {
        if (len) *len = static_cast<int32_t>(data_.size() - readPos_);
        return data_.c_str() + readPos_;
    }
    // Drops the text already consumed by readLine so the buffer does not keep growing with it;
    // pointers from unread become invalid.
    void compact()
    {
        data_.erase(0, readPos_);
        readPos_ = 0;
    }

private:
    // All text appended so far, including consumed lines until compact runs.
    std::string data_;
    // Offset of the first byte readLine has not yet returned; never beyond data_.size().
    size_t readPos_ = 0;
    // Set when the last byte appended was a CR that has not been stored yet.
    bool heldCR_ = false;
};

namespace {

// Process-wide flags with no locking; each setter returns the previous value so a caller can
// restore it, as UTCommand::run does for quoteAmpersand.
int32_t hiddenConsole = 0;
// When nonzero, ut_build_command_line also quotes arguments containing '&'.
int32_t quoteAmpersand = 1;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char* dupString(const std::string& s)
{
    return gen_strndup(s.data(), static_cast<int64_t>(s.size()));
}

// Gives -1 with errno ENOSYS when the syscall number is not known at build time; callers then fall
// back to polling waitpid.
int pidfdOpen(int32_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Nonblocking descriptors let pump and writeStdin go on when a pipe has no data or no room instead
// of stalling; a failed F_GETFL leaves the flags alone.
void setNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Waits for the child to end and reaps it: 0 ended (its status in *status),
// 1 still running after the time-out, -1 failure (not our child, already
// reaped).
int waitChild(int32_t pid, int32_t timeoutMs, int* status)
{
    if (pid <= 0) return -1;
    int st = 0;
    // A first WNOHANG check catches a child that has already ended; r < 0 (for example ECHILD)
    // means the pid cannot be waited for.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        if (status) *status = st;
        return 0;
    }
    if (r < 0) return -1;
    // A pidfd becomes readable when the process ends, so poll gives a real time-out; a negative
    // timeoutMs waits without limit. Only a poll that times out (rc 0) reports 1; otherwise the
    // blocking waitpid below does the reaping.
    int pfd = pidfdOpen(pid);
    if (pfd >= 0) {
        pollfd p{pfd, POLLIN, 0};
        int rc;
        do rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        while (rc < 0 && errno == EINTR);
        close(pfd);
        if (rc == 0) return 1;
    } else {
        // No descriptor for the process: look every 10 ms.
        int64_t start = ut_get_tick_count();
        while (waitpid(pid, &st, WNOHANG) == 0) {
            // A negative timeoutMs never expires here, so the loop runs until the child ends.
            if (timeoutMs >= 0 && ut_get_tick_count() - start >= timeoutMs) return 1;
            (void)gen_sleep_ms(10);
        }
    }
    // By now the child has ended, so this waitpid collects its status and removes the zombie.
    r = waitpid(pid, &st, 0);
    if (r != pid) return -1;
    if (status) *status = st;
    return 0;
}

// Maps a wait status to a shell-style code: a normal exit gives its status and a signal gives 128
// plus its number, so SIGKILL (9) yields 137; anything else gives -1.
int32_t exitCodeOf(int st)
{
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Writes a message to standard error without the printf family.
void writeStderr(const char* text)
{
    (void)kvt_write_all(2, text, strlen(text));
}

}  // namespace

// ---- argument vectors -------------------------------------------------------------

char** ut_split_command_line(const char* line, int32_t* argc, bool dash, bool decode)
{
    // Splits at blanks and tabs; quotes group blanks into one argument and are removed, and only
    // the quote that opened a span closes it. Example: a "b c" 'd"e' gives three arguments: a, b c
    // and d"e; a bare "" gives one empty argument. With decode, a backslash escape goes through
    // gen_unescape_char; without it, the backslash and the next character are kept as written. The
    // result is NULL-terminated and freed with ut_strvec_free; a NULL or blank line gives a vector
    // holding only NULL, with *argc 0.
    std::vector<std::string> args;
    const char* p = line ? line : "";
    for (;;) {
        while (isBlank(*p)) p++;
        if (!*p) break;
        std::string arg;
        char quote = 0;
        while (*p && (quote || !isBlank(*p))) {
            char c = *p;
            if (c == '\\' && p[1]) {
                if (decode) {
                    const char* cur = p;
                    uint8_t b = gen_unescape_char(&cur);
                    if (cur == p) cur = p + 2;  // never stand still
                    // A decoded zero byte is dropped rather than cutting the argument short.
                    if (b) arg += static_cast<char>(b);
                    p = cur;
                } else {
                    arg += c;
                    arg += p[1];
                    p += 2;
                }
                continue;
            }
            if ((c == '"' || c == '\'') && (!quote || quote == c)) {
                quote = quote ? 0 : c;
                p++;
                continue;
            }
            arg += c;
            p++;
        }
        // With dash, only the first argument gets a leading '-'.
        if (args.empty() && dash) arg.insert(arg.begin(), '-');
        args.push_back(std::move(arg));
    }
    char** vec = static_cast<char**>(gen_alloc_hook(args.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < args.size(); i++) vec[i] = dupString(args[i]);
    vec[args.size()] = nullptr;
    if (argc) *argc = static_cast<int32_t>(args.size());
    return vec;
}

// Returns NULL, not an empty list, when the line holds no arguments; escapes are always decoded
// here.
UTStringList* ut_split_command_line_list(const char* line, bool dash)
{
    int32_t n = 0;
    char** vec = ut_split_command_line(line, &n, dash, true);
    UTStringList* list = nullptr;
    if (n > 0) {
        list = new UTStringList;
        for (int32_t i = 0; i < n; i++) list->append(vec[i]);
    }
    ut_strvec_free(vec);
    return list;
}

// Each of the first n strings is duplicated into a new NULL-terminated array; a negative n gives
// an array holding only NULL.
char** ut_strvec_dup(char* const* vec, int32_t n)
{
    if (n < 0) n = 0;
    char** out = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(n) + 1, sizeof(char*)));
    for (int32_t i = 0; i < n; i++) out[i] = gen_strdup(vec[i]);
    out[n] = nullptr;
    return out;
}

void ut_strvec_free(char** vec)
{
    // Frees each string up to the NULL terminator and then the array itself, so the vector must be
    // NULL-terminated; a NULL vector is ignored.
    if (!vec) return;
    for (char** p = vec; *p; p++) gen_free_hook(*p);
    gen_free_hook(vec);
}

bool ut_strvec_insert_all(char*** vec, int32_t* count, int32_t pos, char* const* strings)
{
    // Builds a new array: existing pointers are moved, not copied, while the inserted strings are
    // duplicated; the old array is freed but its strings live on in the new one. Example: [a, b]
    // with pos 1 and strings [x, y] gives [a, x, y, b] and *count 4, b landing at out[add + 1] =
    // out[3]. pos may equal *count to append; a pos outside 0..*count or a NULL argument returns
    // false with nothing changed.
    if (!vec || !count || pos < 0 || pos > *count || !strings) return false;
    int32_t add = 0;
    while (strings[add]) add++;
    char** out = static_cast<char**>(
        gen_alloc_hook(static_cast<uint64_t>(*count) + static_cast<uint64_t>(add) + 1, sizeof(char*)));
    for (int32_t i = 0; i < pos; i++) out[i] = (*vec)[i];
    for (int32_t i = 0; i < add; i++) out[pos + i] = gen_strdup(strings[i]);
    for (int32_t i = pos; i < *count; i++) out[add + i] = (*vec)[i];
    out[*count + add] = nullptr;
    if (*vec) gen_free_hook(*vec);
    *vec = out;
    *count += add;
    return true;
}

bool ut_strvec_insert(char*** vec, int32_t* count, int32_t pos, const char* s)
{
    // A one-entry NULL-terminated list, so a single string goes through ut_strvec_insert_all; a
    // NULL s returns false before it is used.
    char* one[2] = {const_cast<char*>(s), nullptr};
    return s && ut_strvec_insert_all(vec, count, pos, one);
}

bool ut_strvec_remove(char*** vec, int32_t* count, int32_t index)
{
    // Shifts later pointers down one slot, including the NULL terminator at index *count, so the
    // vector must be NULL-terminated there. The removed string is not freed: the caller still owns
    // it, as ut_strvec_take_option shows.
    if (!vec || !*vec || !count || index < 0 || index >= *count) return false;
    for (int32_t i = index; i < *count; i++) (*vec)[i] = (*vec)[i + 1];
    (*count)--;
    return true;
}

bool ut_strvec_remove_value(char*** vec, int32_t* count, const char* s)
{
    // Only the first entry equal to s is removed, and, as in ut_strvec_remove, its string is not
    // freed.
    if (!vec || !*vec || !count || !s) return false;
    for (int32_t i = 0; i < *count; i++)
        if (strcmp((*vec)[i], s) == 0) return ut_strvec_remove(vec, count, i);
    return false;
}

char* ut_strvec_take_option(char*** vec, int32_t* count, const char* name)
{
    // Looks for name followed by a value; a name in the last slot has no value and is not matched.
    // Both entries are removed and freed, and a fresh copy of the value is returned for the caller
    // to free. Example: [prog, -o, out.txt, x] with "-o" returns out.txt and leaves [prog, x].
    if (!vec || !*vec || !count || !name) return nullptr;
    for (int32_t i = 0; i + 1 < *count; i++) {
        if (strcmp((*vec)[i], name) != 0) continue;
        char* option = (*vec)[i];
        char* value = (*vec)[i + 1];
        char* copy = gen_strdup(value);
        (void)ut_strvec_remove(vec, count, i);
        (void)ut_strvec_remove(vec, count, i);
        gen_free_hook(option);
        gen_free_hook(value);
        return copy;
    }
    return nullptr;
}

void ut_str_prefix_dash(char** s)
{
    // Replaces *s with a new string that has '-' in front and frees the old one.
    if (!s || !*s) return;
    std::string d = std::string("-") + *s;
    gen_free_hook(*s);
    *s = dupString(d);
}

// ---- command lines ------------------------------------------------------------------

int32_t ut_set_hidden_console(int32_t on)
{
    int32_t old = hiddenConsole;
    hiddenConsole = on;
    return old;
}

int32_t ut_get_hidden_console()
{
    return hiddenConsole;
}

int32_t ut_set_quote_ampersand(int32_t on)
{
    int32_t old = quoteAmpersand;
    quoteAmpersand = on;
    return old;
}

int32_t ut_get_quote_ampersand()
{
    return quoteAmpersand;
}

char* ut_build_command_line(char* const* argv)
{
    std::string line;
    // argv[0] is always quoted; other arguments only when they contain a blank, tab, double quote
    // or, with quoteAmpersand set, '&'. Inside quotes each '"' gets a backslash, so say "hi"
    // becomes "say \"hi\"". An empty or NULL argv gives an empty string.
    if (!argv || !argv[0]) return dupString(line);
    line += '"';
    line += argv[0];
    line += '"';
    for (int i = 1; argv[i]; i++) {
        const char* a = argv[i];
        line += ' ';
        // A tab separates arguments as a blank does: it is quoted too.
        bool quote =
            strchr(a, ' ') || strchr(a, '\t') || strchr(a, '"') || (quoteAmpersand && strchr(a, '&'));
        if (!quote) {
            line += a;
            continue;
        }
        line += '"';
        for (const char* p = a; *p; p++) {
            if (*p == '"') line += '\\';
            line += *p;
        }
        size_t n = strlen(a);
        if (n >= 1 && a[n - 1] == '\\' && (n == 1 || a[n - 2] != '\\')) line += '\\';
        line += '"';
    }
    return dupString(line);
}

char* ut_normalise_quotes(const char* line)
{
    // Rewrites single-quoted spans as double-quoted ones so a later split sees one quoting style,
    // and a double quote inside such a span gets a backslash. Example: echo 'a "b"' becomes echo
    // "a \"b\"". Apostrophes inside double quotes, and every backslash pair, are copied unchanged.
    std::string out;
    bool inDouble = false, inSingle = false;
    for (const char* p = line ? line : ""; *p; p++) {
        char c = *p;
        if (c == '\\' && p[1]) {
            out += c;
            out += *++p;
            continue;
        }
        if (inSingle) {
            if (c == '\'') {
                out += '"';
                inSingle = false;
            } else if (c == '"') {
                out += "\\\"";
            } else {
                out += c;
            }
            continue;
        }
        if (c == '"') inDouble = !inDouble;
        if (c == '\'' && !inDouble) {
            out += '"';
            inSingle = true;
            continue;
        }
        out += c;
    }
    return dupString(out);
}

bool ut_command_too_long(const char* line)
{
    // A NULL line is never too long; the length in bytes is compared, not the argument count.
    return line && strlen(line) >= 32000;
}

// ---- starting processes ---------------------------------------------------------------

bool ut_spawn_argv(const char* program, char* const* argv, const char* dir, int32_t* pid, int32_t in,
                   int32_t out, int32_t err, uint32_t flags, char* const* env)
{
    // *pid stays -1 unless the spawn succeeds. program names the file to run and defaults to
    // argv[0], which the child still receives unchanged as its argv[0].
    if (pid) *pid = -1;
    if (!argv || !argv[0]) return false;
    const char* path = program ? program : argv[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor leaves that standard stream inherited; dup2 clears close-on-exec on
    // its target, so O_CLOEXEC pipe ends still reach the child.
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
    // addchdir_np is a glibc extension: the child changes directory before exec, leaving this
    // process's directory alone.
    if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with the default action of the signals ignored here.
    sigset_t def;
    sigemptyset(&def);
    for (const int sig : gen_startup_ignored_signals) sigaddset(&def, sig);
    posix_spawnattr_setsigdefault(&attr, &def);
    short attrFlags = POSIX_SPAWN_SETSIGDEF;
    // A detached child gets its own session through setsid, leaving this process's controlling
    // terminal and process group.
    if (flags & UT_DETACHED_PROCESS) attrFlags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, attrFlags);
    pid_t child = -1;
    char* const* envp = env ? env : environ;
    // A path containing '/' is used as given; a bare name is searched for in PATH by posix_spawnp.
    int rc = strchr(path, '/') ? posix_spawn(&child, path, &actions, &attr, argv, envp)
                               : posix_spawnp(&child, path, &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied into errno for
        // callers.
        errno = rc;
        return false;
    }
    if (pid) *pid = child;
    return true;
}

bool ut_spawn_argv(const char* program, char* const* argv, int32_t* pid, int32_t in, int32_t out, int32_t err,
                   uint32_t flags)
{
    // Same as the full form with the inherited working directory and environment.
    return ut_spawn_argv(program, argv, nullptr, pid, in, out, err, flags, nullptr);
}

bool ut_spawn_program(const char* program, int32_t* pid, int32_t in, int32_t out, int32_t err, uint32_t flags)
{
    // The program name becomes the whole argument vector, with no arguments.
    char* argv[2] = {const_cast<char*>(program), nullptr};
    return program && ut_spawn_argv(program, argv, pid, in, out, err, flags);
}

bool ut_create_process(const char* program, const char* line, const char* dir, int32_t* pid, int32_t in,
                       int32_t out, int32_t err, uint32_t flags, char* const* env)
{
    int32_t n = 0;
    // The line is split without decoding backslashes, and an empty line fails before anything
    // starts.
    char** argv = ut_split_command_line(line, &n, false, false);
    bool ok = n > 0 && ut_spawn_argv(program, argv, dir, pid, in, out, err, flags, env);
    ut_strvec_free(argv);
    return ok;
}

bool ut_spawn_command_line(const char* line, int32_t* pid, int32_t in, int32_t out, int32_t err,
                           uint32_t flags)
{
    if (pid) *pid = -1;
    if (!line) return false;
    while (isBlank(*line)) line++;
    if (!*line) return false;
    // A line of the form cd DIR; COMMAND runs COMMAND in DIR instead of changing this process's
    // directory. Example: "cd /tmp/w ; make all" runs make all in /tmp/w. DIR is trimmed and
    // passed through gen_strip_quotes; without a ';' or without a command after it the call fails.
    // Only this prefix with a blank right after cd is recognised, and the COMMAND part is not
    // quote-normalised.
    if (strncmp(line, "cd ", 3) == 0) {
        const char* d = line + 3;
        while (isBlank(*d)) d++;
        const char* semi = strchr(d, ';');
        if (!semi) return false;
        const char* cmd = semi + 1;
        while (isBlank(*cmd)) cmd++;
        if (!*cmd) return false;
        const char* e = semi;
        while (e > d && isBlank(e[-1])) e--;
        char* raw = gen_strndup(d, e - d);
        char* dir = gen_strip_quotes(raw);
        gen_free_hook(raw);
        bool ok = ut_create_process(nullptr, cmd, dir, pid, in, out, err, flags, nullptr);
        gen_free_hook(dir);
        return ok;
    }
    // Other lines have single-quoted spans turned into double-quoted ones before splitting.
    char* normal = ut_normalise_quotes(line);
    bool ok = ut_create_process(nullptr, normal, nullptr, pid, in, out, err, flags, nullptr);
    gen_free_hook(normal);
    return ok;
}

bool ut_spawn_with_pipes(char* const* argv, const char* dir, int32_t* pid, UTPipe** in, UTPipe** out,
                         UTPipe** err, bool merge, bool dash, const UTStringList* names,
                         const UTStringList* values)
{
    // Every output is cleared first, so a failure leaves none set.
    if (pid) *pid = -1;
    if (in) *in = nullptr;
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    if (!argv || !argv[0]) return false;
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {inPipe, outPipe, errPipe})
            for (int i = 0; i < 2; i++)
                if (p[i] >= 0) close(p[i]);
    };
    // O_CLOEXEC keeps the parent's ends out of this and any later child, while the dup2 actions
    // hand the child its own ends. With merge no stderr pipe is made.
    if ((in && pipe2(inPipe, O_CLOEXEC) != 0) || (out && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (err && !merge && pipe2(errPipe, O_CLOEXEC) != 0)) {
        closeAll();
        return false;
    }
    // The environment: the extra entries first, then this process's.
    std::vector<std::string> extra;
    // Names and values are paired by position, and pairing stops at the shorter list.
    if (names && values) {
        const UTStringListNode* v = values->head;
        for (const UTStringListNode* n = names->head; n && v; n = n->next, v = v->next)
            extra.push_back(std::string(n->value) + "=" + static_cast<const char*>(v->value));
    }
    std::vector<char*> envp;
    // With no extra entries envp stays empty and the child inherits environ as it is; a name given
    // twice here is passed twice.
    if (!extra.empty()) {
        for (std::string& e : extra) envp.push_back(e.data());
        // An inherited entry of a name given here is left out: programs
        // differ in which of two entries of one name they take.
        for (char** e = environ; e && *e; e++) {
            // An inherited entry is hidden only when an extra entry has '=' right after the same
            // name, so PATH=/x hides PATH=/usr/bin but not PATHS=/usr.
            const char* eq = strchr(*e, '=');
            size_t len = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
            bool overridden = false;
            for (const std::string& x : extra)
                if (x.size() > len && x[len] == '=' && x.compare(0, len, *e, len) == 0) overridden = true;
            if (!overridden) envp.push_back(*e);
        }
        envp.push_back(nullptr);
    }
    // Without its first character (an empty name has none to drop).
    const char* program = dash && argv[0][0] ? argv[0] + 1 : nullptr;
    // With merge the child's stderr shares the stdout pipe, and *err stays NULL.
    int childErr = merge ? outPipe[1] : errPipe[1];
    // Always detached; the envp pointers into extra stay valid through the call because extra
    // lives until return.
    bool ok = ut_spawn_argv(program, argv, dir, pid, inPipe[0], outPipe[1], childErr, UT_DETACHED_PROCESS,
                            envp.empty() ? nullptr : envp.data());
    if (!ok) {
        closeAll();
        return false;
    }
    // The child's ends are closed here so the parent sees end of file once the child has closed
    // its copies; the parent keeps stdin's write end and the read ends, each owned by a UTPipe.
    for (int fd : {inPipe[0], outPipe[1], errPipe[1]})
        if (fd >= 0) close(fd);
    if (in) *in = new UTPipe(inPipe[1]);
    if (out) *out = new UTPipe(outPipe[0]);
    if (err && !merge) *err = new UTPipe(errPipe[0]);
    return true;
}

bool ut_spawn_command_line_with_pipes(const char* line, int32_t* pid, UTPipe** in, UTPipe** out, UTPipe** err,
                                      bool merge, bool dash, const UTStringList* names,
                                      const UTStringList* values)
{
    int32_t n = 0;
    char** argv = ut_split_command_line(line, &n, false, false);
    // The line is split without escape decoding; dash, names and values pass through unchanged.
    bool ok = n > 0 && ut_spawn_with_pipes(argv, nullptr, pid, in, out, err, merge, dash, names, values);
    ut_strvec_free(argv);
    return ok;
}

bool ut_spawn_to_file(const char* line, int32_t* pid, UTPipe** pipe, bool stdoutToFile, bool stderrToFile,
                      FILE* file, bool unbuffered, const char* dir)
{
    if (pid) *pid = -1;
    if (pipe) *pipe = nullptr;
    // A file and a nonempty line are required.
    if (!file || !line || !*line) return false;
    if (unbuffered) setvbuf(file, nullptr, _IONBF, 0);
    // Flushing first puts this process's buffered output in the file ahead of the child's writes,
    // since the child's descriptor shares the same open file.
    fflush(file);
    int fd = fileno(file);
    int p[2] = {-1, -1};
    // When a pipe is asked for, its read end becomes the child's stdin and its write end is
    // returned; otherwise the child inherits stdin.
    if (pipe && pipe2(p, O_CLOEXEC) != 0) return false;
    int32_t n = 0;
    char** argv = ut_split_command_line(line, &n, false, false);
    // The hidden-console setting is forced on for the spawn and restored right after.
    int32_t old = ut_set_hidden_console(1);
    bool ok = n > 0 && ut_spawn_argv(nullptr, argv, dir, pid, p[0], stdoutToFile ? fd : -1,
                                     stderrToFile ? fd : -1, UT_DETACHED_PROCESS, nullptr);
    (void)ut_set_hidden_console(old);
    ut_strvec_free(argv);
    // The child holds its own copy of the read end, so the parent's is closed whether or not the
    // spawn worked.
    if (p[0] >= 0) close(p[0]);
    if (!ok) {
        if (p[1] >= 0) close(p[1]);
        return false;
    }
    if (pipe) *pipe = new UTPipe(p[1]);
    return true;
}

bool ut_spawn_to_file_path(const char* line, int32_t* pid, UTPipe** pipe, bool stdoutToFile,
                           bool stderrToFile, const char* path, bool unbuffered, const char* dir)
{
    if (!path) return ut_spawn_to_file(line, pid, pipe, stdoutToFile, stderrToFile, stdout, unbuffered, dir);
    // Opened for appending with close-on-exec ("e"); closing it after the spawn leaves the child's
    // duplicate open.
    FILE* f = fopen(path, "a+e");
    if (!f) return false;
    bool ok = ut_spawn_to_file(line, pid, pipe, stdoutToFile, stderrToFile, f, unbuffered, dir);
    fclose(f);
    return ok;
}

int32_t ut_run_to_file(const char* line, const char* path)
{
    int fd = -1;
    if (path) {
        // Only standard output goes to the file; the descriptor is closed once the child holds its
        // copy. Without a path the child inherits stdout.
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return -1;
    }
    int32_t pid = -1;
    int32_t n = 0;
    char** argv = ut_split_command_line(line, &n, false, false);
    bool ok = n > 0 && ut_spawn_argv(nullptr, argv, nullptr, &pid, -1, fd, -1, 0, nullptr);
    ut_strvec_free(argv);
    if (fd >= 0) close(fd);
    if (!ok) return -1;
    int st = 0;
    // Waits without limit and returns the child's code as mapped by exitCodeOf, or -1 if it could
    // not start or be reaped.
    if (waitChild(pid, -1, &st) != 0) return -1;
    return exitCodeOf(st);
}

int32_t ut_wait_any(int32_t* code, bool all, int32_t timeoutMs, const int32_t* pids, int32_t count)
{
    // Returns -1 on failure or an empty list, 0 on time-out, otherwise a reaped pid.
    if (!pids || count <= 0) return -1;
    // With all, children are waited for one by one in array order and the time-out applies to
    // each, so n children may take up to n times timeoutMs; *code holds the last child's code.
    if (all) {
        int32_t last = 0;
        for (int32_t i = 0; i < count; i++) {
            int st = 0;
            int r = waitChild(pids[i], timeoutMs, &st);
            if (r == 1) return 0;
            if (r < 0) return -1;
            if (code) *code = exitCodeOf(st);
            last = pids[i];
        }
        return last;
    }
    std::vector<pollfd> fds;
    // Otherwise one pidfd per child is polled; a failed pidfdOpen gives -1, which poll skips. Only
    // the first ready child in array order is reaped.
    for (int32_t i = 0; i < count; i++) fds.push_back({pidfdOpen(pids[i]), POLLIN, 0});
    int rc;
    do rc = ::poll(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
    while (rc < 0 && errno == EINTR);
    int32_t found = rc == 0 ? 0 : -1;
    for (int32_t i = 0; i < count && rc > 0; i++) {
        if (!fds[static_cast<size_t>(i)].revents) continue;
        int st = 0;
        if (waitpid(pids[i], &st, 0) != pids[i]) break;
        if (code) *code = exitCodeOf(st);
        found = pids[i];
        break;
    }
    for (pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    return found;
}

int32_t ut_get_process_id(int32_t handle)
{
    // A handle is the pid itself.
    return handle;
}

void ut_terminate(int32_t handle)
{
    // Only positive handles are signalled: kill with 0 or a negative value would reach a whole
    // process group.
    if (handle > 0) ::kill(handle, SIGKILL);
}

bool ut_wait_for_child(int32_t handle, const char* name, int32_t timeoutMs, bool warn, bool kill,
                       void (*callback)(int32_t handle, const char* name))
{
    const char* n = name ? name : "(null)";
    varne_log_printf(
        "ut_waitpid",
        "ut_wait_for_child: pid=%d,name='%s', timeout=%d, warn_if_no_exit=%s, kill_if_no_exit=%s", handle, n,
        timeoutMs, warn ? "true" : "false", kill ? "true" : "false");
    // Returns true when the child exited, when it cannot be waited for, or after it was killed;
    // false only when it is still running and kill is off.
    int r = waitChild(handle, timeoutMs, nullptr);
    if (r == 0) {
        varne_log_printf("ut_waitpid", "%s (handle=%d) exited", n, handle);
        return true;
    }
    if (r < 0) {
        varne_log_printf("ut_waitpid", "%s (handle=%d) wait returned %d", n, handle, r);
        return true;
    }
    if (warn) {
        char text[1024];
        (void)gen_snprintf(text, sizeof text, "%s: %s (handle=%d) took more than %d msecs to shut down%s\n",
                           gen_progname ? gen_progname : "TARVO", n, handle, timeoutMs,
                           kill ? ", terminating process" : "");
        writeStderr(text);
        varne_log_string("ut_waitpid", text);
    }
    if (!kill) return false;
    // The callback runs before the signal is sent.
    if (callback) callback(handle, name);
    varne_log_printf("ut_waitpid", "TerminateProcess(%d)", handle);
    ut_terminate(handle);
    (void)waitChild(handle, -1, nullptr);  // reaped: no zombie is left
    return true;
}

bool ut_wait_for_children(int32_t count, UTChildRecord* children, int32_t timeoutMs, bool warn, bool kill)
{
    varne_log_printf("ut_waitpid",
                     "ut_wait_for_children: num_children=%d,timeout=%d,warn_if_no_exit=%s,kill_if_no_exit=%s",
                     count, timeoutMs, warn ? "true" : "false", kill ? "true" : "false");
    // The return value reflects only the last child; each child's own result is kept in its done
    // flag.
    bool result = false;
    for (int32_t i = 0; i < count; i++) {
        varne_log_printf("ut_waitpid", "ut_wait_for_children: WaitForSingleObject(%d,%d)", children[i].handle,
                         timeoutMs);
        result = ut_wait_for_child(children[i].handle, children[i].name, timeoutMs, warn, kill);
        varne_log_printf("ut_waitpid", "ut_wait_for_children: WaitForSingleObject(%d,%d) returns %d",
                         children[i].handle, timeoutMs, result ? 1 : 0);
        if (result) children[i].done = true;
    }
    return result;
}

// ---- shells, documents, URLs ------------------------------------------------------------

char* ut_shell_command(const char* command)
{
    // A command containing a double quote is appended unquoted; others go through
    // gen_quote_single. The result is text for ut_split_command_line, not an argument vector.
    if (!command) return nullptr;
    std::string line = "/bin/sh -c ";
    if (strchr(command, '"')) {
        line += command;
    } else {
        char* q = gen_quote_single(command);
        line += q;
        gen_free_hook(q);
    }
    return dupString(line);
}

char* ut_make_script(const char* text, char** line)
{
    if (line) *line = nullptr;
    // The text goes into a new temporary file that is then made executable; the returned name and
    // *line, a /bin/sh -c line that runs it, belong to the caller. On a write failure NULL is
    // returned and *line stays NULL.
    char* name = gen_tempname_near(nullptr, "cmd");
    if (!name) return nullptr;
    if (gen_write_file_printf(name, "%s", text ? text : "") < 0) {
        gen_free_hook(name);
        return nullptr;
    }
    (void)gen_chmod_add_exec(name);
    if (line) *line = ut_shell_command(name);
    return name;
}

char* ut_default_browser(const char** error)
{
    // Only the BROWSER variable is consulted; without it NULL is returned and *error gets a fixed
    // message.
    const char* b = gen_getenv("BROWSER");
    if (b) return gen_strdup(b);
    if (error) *error = "Error: Could not read Windows registry to find the default HTML browser.";
    return nullptr;
}

char* ut_browser_command(const char* url, const char** error)
{
    char* cmd = ut_default_browser(error);
    // Without a URL the bare browser command is returned.
    if (!cmd || !url || !*url) return cmd;
    std::string s = cmd;
    gen_free_hook(cmd);
    // The first %1 in the command is replaced by the URL; with none, the URL is appended after a
    // blank. Example: "viewer %1 --new" with URL U gives "viewer U --new".
    size_t at = s.find("%1");
    if (at != std::string::npos)
        s.replace(at, 2, url);
    else
        s += std::string(" ") + url;
    return dupString(s);
}

bool ut_open_url(const char* url, const char** error)
{
    char* cmd = ut_browser_command(url, error);
    if (!cmd) return false;
    UTCommand c(cmd);
    gen_free_hook(cmd);
    // Kill-on-destroy is off so the browser keeps running after c is destroyed; the result only
    // says whether it started.
    c.setKillOnDestroy(false);
    return c.run();
}

bool ut_shell_open(const char* file)
{
    if (!file) return false;
    char* argv[3] = {const_cast<char*>("xdg-open"), const_cast<char*>(file), nullptr};
    int32_t pid = -1;
    // Succeeds only if xdg-open starts, is reaped and exits with code 0.
    if (!ut_spawn_argv(nullptr, argv, &pid, -1, -1, -1, UT_DETACHED_PROCESS)) return false;
    int st = 0;
    return waitChild(pid, -1, &st) == 0 && exitCodeOf(st) == 0;
}

namespace {
void debugSpinStep() {}
}  // namespace

bool ut_debug_process(int32_t pid, const char* debugger, const char* options)
{
    std::string path;
    // Without a debugger a path is built from the program directory; either way it must be an
    // executable file.
    if (debugger) {
        path = debugger;
    } else {
        const char* dir = gen_getprogdir();
        if (!dir) return false;
        path = std::string(dir) + "/../win64-ide/tarvo.exe";
    }
    if (!gen_isexe(path.c_str())) return false;
    char line[4096];
    // The line is "<debugger> <options> <pid>"; one that would not fit in 4096 bytes is refused
    // rather than truncated.
    if (gen_snprintf(line, sizeof line, "%s %s %d", path.c_str(),
                     options ? options : "-sr_private -nosplash -P",
                     pid) >= static_cast<int32_t>(sizeof line))
        return false;
    UTCommand c(line);
    c.setKillOnDestroy(false);
    if (!c.run()) return false;
    // When debugging itself, this process sleeps a second and then spins a fixed number of times;
    // the volatile counter and function pointer keep the compiler from removing the loop, giving
    // the debugger time to attach.
    if (pid == gen_getpid()) {
        (void)gen_sleep_ms(1000);
        void (*volatile step)() = debugSpinStep;
        volatile uint32_t i = 0;
        while (i < 2415919103u) {
            step();
            i = i + 1;
        }
    }
    return true;
}

bool ut_debug_self(const char* debugger, const char* options)
{
    return ut_debug_process(gen_getpid(), debugger, options);
}

bool ut_run_collect(const char* line, char** out, char** err, int32_t* outLen, int32_t* errLen, int32_t* code)
{
    // Output is collected only when asked for. The call waits without limit, then hands out new
    // strings that the caller frees.
    UTCommand c(line);
    if (out || outLen) c.setCollectStdout(true);
    if (err || errLen) c.setCollectStderr(true);
    if (!c.run()) return false;
    (void)c.wait(-1);
    if (out || outLen) {
        int32_t n = 0;
        char* text = c.copyStdout(&n);
        if (outLen) *outLen = n;
        if (out)
            *out = text;
        else
            gen_free_hook(text);
    }
    if (err || errLen) {
        int32_t n = 0;
        char* text = c.copyStderr(&n);
        if (errLen) *errLen = n;
        if (err)
            *err = text;
        else
            gen_free_hook(text);
    }
    // *code is the exit code from getExitStatus, which gives 0 when the code is unknown.
    if (code) *code = c.getExitStatus();
    return true;
}

bool ut_run_collect(const char* line, UTString* text, int32_t* code)
{
    char *out = nullptr, *err = nullptr;
    int32_t outLen = 0, errLen = 0;
    if (!ut_run_collect(line, &out, &err, &outLen, &errLen, code)) return false;
    if (text) {
        // Standard error comes first, then standard output, as two blocks rather than interleaved.
        std::string s(err, static_cast<size_t>(errLen));
        s.append(out, static_cast<size_t>(outLen));
        text->assign(s.data(), static_cast<int32_t>(s.size()));
    }
    gen_free_hook(out);
    gen_free_hook(err);
    return true;
}

// ---- UTPipe ---------------------------------------------------------------------------

UTPipe::~UTPipe()
{
    // A descriptor marked as not owned is left open.
    if (!notOwned_ && fd_ >= 0) close(fd_);
}

int32_t UTPipe::read(char* buf, int32_t size)
{
    // One byte is kept for a NUL terminator, so at most size - 1 bytes are read.
    if (!buf || size < 1) return -1;  // no room for the terminating NUL
    buf[0] = 0;
    if (size == 1 || fd_ < 0) return 0;
    ssize_t n;
    do n = ::read(fd_, buf, static_cast<size_t>(size - 1));
    while (n < 0 && errno == EINTR);
    // 0 means either no data yet on a nonblocking pipe, or end of file or an error; only the
    // latter clears open_, so callers tell them apart with isOpen.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) {
        open_ = false;
        return 0;
    }
    buf[n] = 0;
    return static_cast<int32_t>(n);
}

bool UTPipe::write(const void* data, int32_t count)
{
    if (count <= 0) return true;
    // A short or failed write marks the pipe closed.
    if (fd_ < 0 || kvt_write_all(fd_, data, static_cast<size_t>(count)) != count) {
        open_ = false;
        return false;
    }
    return true;
}

bool UTPipe::canRead()
{
    int n = 0;
    // If FIONREAD fails the answer is true, leaving the following read to report the pipe's state.
    if (ioctl(fd_, FIONREAD, &n) != 0) return true;
    return n > 0;
}

// ---- UTCommand ----------------------------------------------------------------------------

UTCommand::UTCommand(char** argv, int32_t n)
{
    GEN_ASSERT(argv != nullptr, "argv != NULL");
    // A negative n counts entries up to NULL; the strings are copied.
    setArgv(argv, n);
}

UTCommand::UTCommand(const char* line)
{
    argc_ = 0;
    // argv_ starts as an empty NULL-terminated vector, so the argument methods always have an
    // array to work on.
    argv_ = ut_split_command_line(nullptr, nullptr, false, false);
    if (line) setCommandLine(line);
}

void UTCommand::setCommandLine(const char* line)
{
    // Replaces the whole argument vector; the line is split without escape decoding.
    ut_strvec_free(argv_);
    argv_ = ut_split_command_line(line, &argc_, false, false);
}

void UTCommand::setArgv(char** argv, int32_t n)
{
    if (n < 0) {
        n = 0;
        while (argv && argv[n]) n++;
    }
    // The copy is made before the old vector is freed, so passing this command's own argv works.
    char** copy = ut_strvec_dup(argv, n);
    ut_strvec_free(argv_);
    argv_ = copy;
    argc_ = n;
}

void UTCommand::appendArg(const char* arg)
{
    // Adds at the end; a NULL arg is ignored.
    if (argc_ < 0) argc_ = 0;
    (void)ut_strvec_insert(&argv_, &argc_, argc_, arg);
}

bool UTCommand::insertArg(int32_t pos, const char* arg)
{
    if (argc_ < 0) argc_ = 0;
    return ut_strvec_insert(&argv_, &argc_, pos, arg);
}

bool UTCommand::replaceArg(int32_t index, const char* arg)
{
    // The old string is freed and a copy stored; index must lie in 0..argc_-1.
    if (!arg || index < 0 || index >= argc_) return false;
    gen_free_hook(argv_[index]);
    argv_[index] = gen_strdup(arg);
    return true;
}

char** UTCommand::getArgv(int32_t* count) const
{
    if (count) *count = argc_;
    // The internal array, not a copy: the next edit may change or free it.
    return argv_;
}

void UTCommand::setCollectStdout(bool on)
{
    collectStdout_ = on;
    if (on && !stdoutBuf_) stdoutBuf_ = new UTCollectBuffer;
    // Turning collection off deletes the buffer and any text not yet taken.
    if (!on) {
        delete stdoutBuf_;
        stdoutBuf_ = nullptr;
    }
}

void UTCommand::setCollectStderr(bool on)
{
    collectStderr_ = on;
    if (on) {
        // Collecting stderr separately and merging it into stdout exclude each other: turning one
        // on turns the other off.
        mergeStderr_ = false;
        if (!stderrBuf_) stderrBuf_ = new UTCollectBuffer;
    } else {
        delete stderrBuf_;
        stderrBuf_ = nullptr;
    }
}

void UTCommand::setMergeStderr(bool on)
{
    mergeStderr_ = on;
    if (on) setCollectStderr(false);
}

void UTCommand::setWorkingDirectory(const char* dir)
{
    if (workingDirectory_) gen_free_hook(workingDirectory_);
    workingDirectory_ = gen_strdup(dir);
}

void UTCommand::setEnv(const char* name, const char* value)
{
    // Names and values go into two parallel lists; a repeated name is added again rather than
    // replaced, and a NULL value is stored as an empty string.
    if (!envNames_) {
        envNames_ = new UTStringList;
        envValues_ = new UTStringList;
    }
    envNames_->append(name);
    envValues_->append(value ? value : "");
}

bool UTCommand::run()
{
    // Fails while a child is still tracked or when there are no arguments.
    if (executing_ || argc_ <= 0) return false;
    // The pipes of an earlier run end here; each run gets its own.
    for (UTPipe** p : {&stdin_, &stdout_, &stderr_}) {
        delete *p;
        *p = nullptr;
    }
    // The program's directory is appended to LD_LIBRARY_PATH through setEnv, so each run with this
    // option adds one more entry. Example: /opt/app/bin/tool gives /opt/app/bin and /tool gives /;
    // a bare name is looked up with gen_locate_program_dir.
    if (extendLibraryPath_) {
        const char* prog = dashArg0_ && argv_[0][0] ? argv_[0] + 1 : argv_[0];
        char* dir = nullptr;
        if (gen_path_is_absolute(prog)) {
            char* copy = gen_strdup(prog);
            char* slash = strrchr(copy, '/');
            if (slash && slash != copy)
                *slash = 0;
            else if (slash)
                slash[1] = 0;
            dir = copy;
        } else {
            dir = gen_locate_program_dir(prog, 1, 1);
        }
        if (dir) {
            const char* cur = gen_getenv("LD_LIBRARY_PATH");
            std::string value = cur ? std::string(cur) + ":" + dir : std::string(dir);
            setEnv("LD_LIBRARY_PATH", value.c_str());
            gen_free_hook(dir);
        }
    }
    // The ampersand setting is swapped for the spawn and restored right after, whether or not it
    // worked.
    int32_t oldQuote = ut_set_quote_ampersand(noAmpersandQuoting_ ? 0 : 1);
    int32_t pid = -1;
    bool ok = ut_spawn_with_pipes(argv_, workingDirectory_, &pid, wantStdin_ ? &stdin_ : nullptr,
                                  collectStdout_ ? &stdout_ : nullptr, collectStderr_ ? &stderr_ : nullptr,
                                  mergeStderr_, dashArg0_, envNames_, envValues_);
    (void)ut_set_quote_ampersand(oldQuote);
    if (!ok) return false;
    // State of the new run: the process bit is always watched, plus one bit per collected stream;
    // stdin is watched only while writeStdin waits.
    child_ = pid;
    executing_ = true;
    exitKnown_ = false;
    exitCode_ = -1;
    killed_ = false;
    waitSet_ = kWaitProcess;
    // The pidfd lets pump sleep in poll until the process ends, and close-on-exec keeps it out of
    // later children; without one, pump falls back to polling waitpid.
    pidfd_ = pidfdOpen(pid);
    if (pidfd_ >= 0) (void)fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    if (stdin_) setNonBlocking(stdin_->fd());
    if (stdout_) {
        setNonBlocking(stdout_->fd());
        waitSet_ |= kWaitStdout;
    }
    if (stderr_) {
        setNonBlocking(stderr_->fd());
        waitSet_ |= kWaitStderr;
    }
    return true;
}

int32_t UTCommand::getPid(bool processId) const
{
    // -1 when no child is tracked; both values of processId give the pid.
    if (child_ == -1) return -1;
    return processId ? ut_get_process_id(child_) : child_;
}

void UTCommand::readStream(bool err)
{
    UTPipe* p = err ? stderr_ : stdout_;
    UTCollectBuffer* b = err ? stderrBuf_ : stdoutBuf_;
    const uint32_t bit = err ? kWaitStderr : kWaitStdout;
    // One read takes at most 8192 bytes, the last byte holding UTPipe::read's NUL. Bytes read with
    // no buffer are dropped. Zero bytes from a still-open pipe mean nothing yet; from a closed one
    // they mean end of file, which stops watching that stream.
    char buf[8193];
    int32_t n = p->read(buf, sizeof buf);
    if (n > 0) {
        if (b) b->appendTextStripCR(buf, static_cast<size_t>(n));
        return;
    }
    if (!p->isOpen()) waitSet_ &= ~bit;
}

void UTCommand::reap(bool block)
{
    // Does nothing once the process is reaped; block chooses between a blocking wait and a quick
    // check, where r 0 means still running.
    if (!(waitSet_ & kWaitProcess)) return;
    int st = 0;
    pid_t r;
    do r = waitpid(child_, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return;
    if (r == child_) {
        exitKnown_ = true;
        // A child this command killed reports 0, not 128 plus the signal number.
        exitCode_ = killed_ ? 0 : exitCodeOf(st);
    }
    // r < 0: reaped elsewhere; the exit code stays unknown.
    waitSet_ &= ~kWaitProcess;
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
}

void UTCommand::finishIfIdle()
{
    // Stdin is ignored here: the run ends once the process is reaped and both collected streams
    // are done, and child_ -1 is what getExitStatus asserts.
    if ((waitSet_ & ~kWaitStdin) != 0) return;
    waitSet_ = 0;
    executing_ = false;
    child_ = -1;
}

void UTCommand::pump(int32_t timeoutMs)
{
    // turns_ counts every call, even when idle; its parity picks which stream is tried first, so a
    // busy stream cannot starve the other.
    turns_++;
    if (!executing_) return;
    // A read that has bytes at once ends the turn.
    const bool errFirst = (turns_ & 1) != 0;
    for (int k = 0; k < 2; k++) {
        bool err = (k == 0) == errFirst;
        uint32_t bit = err ? kWaitStderr : kWaitStdout;
        if (!(waitSet_ & bit)) continue;
        UTPipe* p = err ? stderr_ : stdout_;
        int avail = 0;
        // When a stream already has bytes, one chunk is read and the turn ends without checking
        // the process.
        if (ioctl(p->fd(), FIONREAD, &avail) == 0 && avail > 0) {
            readStream(err);
            return;
        }
    }
    std::vector<pollfd> fds;
    std::vector<int> what;  // 0 stdout, 1 stderr, 2 process, 3 stdin
    for (int k = 0; k < 2; k++) {
        bool err = (k == 0) == errFirst;
        uint32_t bit = err ? kWaitStderr : kWaitStdout;
        if (!(waitSet_ & bit)) continue;
        fds.push_back({(err ? stderr_ : stdout_)->fd(), POLLIN, 0});
        what.push_back(err ? 1 : 0);
    }
    if ((waitSet_ & kWaitProcess) && pidfd_ >= 0) {
        fds.push_back({pidfd_, POLLIN, 0});
        what.push_back(2);
    }
    // A stdin entry only wakes the poll when the pipe has room; nothing is done for it here, and
    // writeStdin retries its own write.
    if ((waitSet_ & kWaitStdin) && stdin_) {
        fds.push_back({stdin_->fd(), POLLOUT, 0});
        what.push_back(3);
    }
    int32_t wait = timeoutMs < 0 ? -1 : timeoutMs;
    // Without a pidfd the process is checked before and after the poll, and the wait is capped at
    // 20 ms so its exit is noticed soon.
    if ((waitSet_ & kWaitProcess) && pidfd_ < 0) {
        reap(false);  // no process descriptor: look now and again soon
        if (wait < 0 || wait > 20) wait = 20;
    }
    // With nothing to watch, poll is skipped and the turn ends at once.
    int rc = fds.empty() ? 0 : ::poll(fds.data(), fds.size(), wait);
    if (rc < 0 && errno != EINTR) {
        waitSet_ = 0;  // a failed wait ends the watch
    } else if (rc > 0) {
        for (size_t i = 0; i < fds.size(); i++) {
            if (!fds[static_cast<size_t>(i)].revents) continue;
            if (what[i] == 0 || what[i] == 1) readStream(what[i] == 1);
            if (what[i] == 2) reap(false);
        }
    }
    if ((waitSet_ & kWaitProcess) && pidfd_ < 0) reap(false);
    finishIfIdle();
}

bool UTCommand::poll(int32_t timeoutMs)
{
    // Returns whether a turn was taken; one turn reads at most one chunk per stream.
    if (executing_) {
        pump(timeoutMs);
        return true;
    }
    return false;
}

bool UTCommand::wait(int32_t timeoutMs)
{
    if (!executing_) return false;
    // A negative time-out pumps in one-second turns until the run ends. Otherwise each turn gets
    // the time left, capped at 1000 ms, so 2500 ms gives turns of about 1000, 1000 and 500 ms. A
    // final zero-wait turn picks up an exit that just happened; the result says whether the run
    // ended.
    if (timeoutMs < 0) {
        while (executing_) pump(1000);
        return true;
    }
    const int64_t start = ut_get_tick_count();
    for (;;) {
        int64_t left = timeoutMs - (ut_get_tick_count() - start);
        if (left <= 0 || !executing_) break;
        pump(static_cast<int32_t>(left < 1000 ? left : 1000));
    }
    if (executing_) pump(0);
    return !executing_;
}

bool UTCommand::kill()
{
    // Sends SIGKILL but does not reap; pump, wait or the destructor does that. Fails when nothing
    // runs or the process is already reaped.
    if (!executing_ || !(waitSet_ & kWaitProcess) || child_ <= 0) return false;
    ut_terminate(child_);
    killed_ = true;
    return true;
}

int32_t UTCommand::getExitStatus()
{
    // Valid only after the run ended; an exit that was never seen gives 0 with a warning.
    GEN_ASSERT(!executing_, "!_is_executing");
    GEN_ASSERT(child_ == -1, "_child_pid == -1");
    if (!exitKnown_) {
        gen_warning("Unable to get exit status of program");
        return 0;
    }
    return exitCode_;
}

const char* UTCommand::getStdout(int32_t* len)
{
    GEN_ASSERT(collectStdout_, "_collect_stdout");
    // Only text readLine has not yet taken, as a pointer into the buffer that compact or the next
    // append invalidates.
    return stdoutBuf_->unread(len);
}

const char* UTCommand::getStderr(int32_t* len)
{
    GEN_ASSERT(collectStderr_, "_collect_stderr");
    return stderrBuf_->unread(len);
}

char* UTCommand::copyStdout(int32_t* len)
{
    int32_t n = 0;
    const char* p = getStdout(&n);
    if (len) *len = n;
    // A new string of n bytes that the caller frees; lines already read are not included.
    return gen_strndup(p, n);
}

char* UTCommand::copyStderr(int32_t* len)
{
    int32_t n = 0;
    const char* p = getStderr(&n);
    if (len) *len = n;
    return gen_strndup(p, n);
}

bool UTCommand::writeStdin(const void* data, int32_t count)
{
    if (!stdin_ || !data || count < 0) return false;
    // Every LF is written as CR LF: "a\nb" (3 bytes) goes out as "a\r\nb" (4 bytes).
    std::string bytes;
    const char* d = static_cast<const char*>(data);
    for (int32_t i = 0; i < count; i++) {
        if (d[i] == '\n') bytes += '\r';
        bytes += d[i];
    }
    size_t done = 0;
    bool ok = true;
    // The pipe is nonblocking; when it is full and the child runs, pump drains its output for up
    // to a second so a child blocked on writing can go on reading, and the write is tried again.
    while (done < bytes.size()) {
        ssize_t n = ::write(stdin_->fd(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && executing_) {
            waitSet_ |= kWaitStdin;
            pump(1000);
            continue;
        }
        stdin_->markClosed();  // EPIPE and the like: the child stopped reading
        ok = false;
        break;
    }
    // Stdin watching ends with this call, whatever the result.
    waitSet_ &= ~kWaitStdin;
    return ok;
}

bool UTCommand::writeStdin(const char* text)
{
    // The length is taken by strlen, so the text stops at its first NUL.
    return text && writeStdin(text, static_cast<int32_t>(strlen(text)));
}

char* UTCommand::readLine(bool err, int32_t timeoutMs)
{
    UTCollectBuffer* b = err ? stderrBuf_ : stdoutBuf_;
    if (!b) return nullptr;
    // Only complete lines are returned, and an unterminated rest stays buffered. A time-out of 0
    // gives one zero-wait turn; a negative one waits in one-second turns until a line comes or the
    // run ends; otherwise turns of at most 1000 ms fill the time. The caller frees the line.
    if (char* line = b->readLine(false)) return line;
    const int64_t start = ut_get_tick_count();
    while (executing_ && timeoutMs != 0) {
        int64_t left = timeoutMs < 0 ? 1000 : timeoutMs - (ut_get_tick_count() - start);
        if (left <= 0) break;
        pump(static_cast<int32_t>(left < 1000 ? left : 1000));
        if (char* line = b->readLine(false)) return line;
    }
    if (timeoutMs == 0 && executing_) pump(0);
    return b->readLine(false);
}

char* UTCommand::readStdoutLine(int32_t timeoutMs)
{
    return readLine(false, timeoutMs);
}

char* UTCommand::readStderrLine(int32_t timeoutMs)
{
    return readLine(true, timeoutMs);
}

char* UTCommand::readLineOnce(bool fromStderr, int32_t timeoutMs)
{
    UTCollectBuffer* b = fromStderr ? stderrBuf_ : stdoutBuf_;
    if (!b) return nullptr;
    // One turn with the time-out and one without; after that even an unterminated rest is returned
    // as the last line.
    if (char* line = b->readLine(false)) return line;
    pump(timeoutMs);
    pump(0);
    return b->readLine(true);
}

void UTCommand::releasePipes()
{
    // Stops watching the pipes without closing them, so the run ends as soon as the process is
    // reaped, even if another process still holds the write ends.
    waitSet_ &= ~(kWaitStdin | kWaitStdout | kWaitStderr);
}

void UTCommand::compactOutput()
{
    // Drops lines already read; pointers from getStdout or getStderr become invalid.
    if (stdoutBuf_) stdoutBuf_->compact();
    if (stderrBuf_) stderrBuf_->compact();
}

UTCommand::~UTCommand()
{
    // With killOnDestroy_ a running child is killed, and a killed child is not waited for but
    // reaped just below.
    if (killOnDestroy_ && executing_) (void)kill();
    if (waitOnDestroy_ && !killed_) (void)wait(-1);
    // A child we killed is reaped at once (its pipes may live on in its own
    // children, so they are not waited for).
    if (killed_) reap(true);
    if (pidfd_ >= 0) close(pidfd_);
    ut_strvec_free(argv_);
    if (workingDirectory_) gen_free_hook(workingDirectory_);
    delete stdoutBuf_;
    delete stderrBuf_;
    // stdout_ and stderr_ are each deleted, so they must be distinct objects.
    GEN_ASSERT(!stderr_ || stderr_ != stdout_, "_stderr_handle != _stdout_handle");
    delete stdin_;
    delete stdout_;
    delete stderr_;
    delete envNames_;
    delete envValues_;
}

// ---- CwdGuard ------------------------------------------------------------------------------

CwdGuard::CwdGuard() : saved_(gen_strdup(gen_getcwd())) {}

// The current directory is saved before any change, and the destructor returns to it.
CwdGuard::CwdGuard(const char* dir, bool create) : saved_(gen_strdup(gen_getcwd()))
{
    if (dir) change(dir, create);
}

void CwdGuard::change(const char* dir, bool create)
{
    if (!dir) return;
    // With create, missing directories are made first and a failure there is ignored; failed_ then
    // records whether the change itself worked, and gen_forget_cwd follows each change.
    char* full = gen_fullpath(dir);
    if (!full) {
        failed_ = true;
        return;
    }
    if (create) (void)gen_mkdir_p(full, 0777);
    failed_ = V_chdir(full) != 0;
    gen_forget_cwd();
    gen_free_hook(full);
}

CwdGuard::~CwdGuard()
{
    // Returns to the saved directory; a failure there is ignored.
    if (saved_) {
        (void)V_chdir(saved_);
        gen_forget_cwd();
        gen_free_hook(saved_);
    }
}
