// Host facts: program location, development trees, user, per-user
// directory, full paths, host names and the current directory.

#include "shared/gen_host.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_format.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_scan.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/varne.h"

namespace {

// Fixed sizes of the caches.
constexpr size_t kUserNameSize = 257;  // longest user name and its NUL
constexpr size_t kAppDirSize = 260;    // the per-user directory buffer
constexpr size_t kHostNameSize = 256;
constexpr size_t kHostNameFqSize = 1024;
constexpr size_t kCwdSize = 4096 + 1;   // 4096 characters and the NUL
constexpr size_t kFullPathSize = 1024;  // limit of a full path, NUL included

char* progdir_cache = nullptr;
bool progdir_warned = false;
int dev_host_answer = -1;
int dev_tree_answer = -1;
char* username_cache = nullptr;
const char* appdir_cache = nullptr;
bool appdir_owned = false;  // the answer is a string made here
char appdir_buffer[kAppDirSize];
const char* homedir_cache = nullptr;
char hostname_cache[kHostNameSize];
char hostname_fq_cache[kHostNameFqSize];
char* os_name_cache[2] = {nullptr, nullptr};
char cwd_cache[kCwdSize];

void hfree(void* p)
{
    if (p) gen_free_hook(p);
}

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Copies src into dst of size bytes; false (dst untouched) when it does not
// fit.
bool copy_bounded(char* dst, size_t size, const char* src)
{
    size_t n = strlen(src);
    if (n >= size) return false;
    memcpy(dst, src, n + 1);
    return true;
}

// The user's configuration directory: XDG_CONFIG_HOME, else $HOME/.config,
// created when missing. Stands in for the shell's per-user application-data
// folder.
bool config_home_into(char* buf, size_t size)
{
    const char* xdg = gen_getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        if (!copy_bounded(buf, size, xdg)) return false;
    } else {
        const char* home = gen_getenv("HOME");
        if (!home) return false;
        char* joined = gen_path_join(home, ".config");
        bool ok = joined && copy_bounded(buf, size, joined);
        hfree(joined);
        if (!ok) return false;
    }
    if (gen_mkdir(buf, 0755) != 0) return false;
    return gen_isdir(buf) == 1;
}

}  // namespace

// ---- program location ----------------------------------------------------------

const char* gen_getprogdir(void)
{
    if (!progdir_cache) progdir_cache = gen_locate_program_dir(gen_getprogpath(), 0, 1);
    if (!progdir_cache && !progdir_warned) {
        progdir_warned = true;
        gen_warning(
            "gen_getprogdir(): for %s returns NULL\n\tmost likely gen_init() was not "
            "called with the correct argv[0] value",
            gen_getprogpath() ? gen_getprogpath() : "(null)");
    }
    return progdir_cache;
}

const char* gen_setprogdir(const char* dir)
{
    char* full = gen_getfullpathname(dir);
    hfree(progdir_cache);
    progdir_cache = full;
    return progdir_cache;
}

char* gen_locate_program(const char* name, int beside, int canonical)
{
    char* found = nullptr;
    if (!name || !name[0] || !gen_path_is_bare_name(name)) {
        char* full = gen_fullpath(name);
        if (gen_isexe(full) != 1) {
            hfree(full);
            return nullptr;
        }
        found = full;
    } else {
        if (beside) {
            const char* dir = gen_getprogdir();
            if (dir) {
                char* cand = gen_path_join(dir, name);
                if (gen_isexe(cand) == 1) return cand;  // beside the program: taken as it is
                hfree(cand);
            }
        }
        const char* path = gen_getenv("PATH");
        if (path) {
            // PATH elements are separated by ':' on this host.
            char* copy = gen_strdup(path);
            char* elem = copy;
            while (elem && !found) {
                char* end = strchr(elem, ':');
                if (end) *end = '\0';
                char* cand = gen_path_join(elem[0] ? elem : ".", name);
                if (gen_isexe(cand) == 1)
                    found = cand;
                else
                    hfree(cand);
                elem = end ? end + 1 : nullptr;
            }
            hfree(copy);
        }
    }
    if (!found || !canonical) return found;
    char* dir = gen_dirname(found);
    char* joined = gen_path_join(dir, gen_basename(found));
    char* result = gen_getfullpathname(joined ? joined : found);
    hfree(joined);
    hfree(dir);
    hfree(found);
    return result;
}

char* gen_locate_program_dir(const char* name, int beside, int canonical)
{
    char* prog = gen_locate_program(name, beside, canonical);
    if (!prog) return nullptr;
    char* dir = gen_dirname(prog);
    hfree(prog);
    return dir;
}

char* gen_read_path_file(const char* dir, const char* file)
{
    char* path = gen_path_join(dir, file);
    char* line = gen_read_first_line_of(path);
    hfree(path);
    if (!line) return nullptr;
    char* result = nullptr;
    if (line[0]) result = gen_fullpath_relative(dir, line);
    hfree(line);
    return result;
}

int gen_is_dev_layout(const char* dir)
{
    char* redirected = gen_read_path_file(dir, ".redirect_host32");
    const char* base = redirected ? redirected : dir;
    int result = 0;
    if (gen_isdir_in(base, "target") != 1 && gen_isdir_in(base, "defaults") != 1)
        result = gen_isdir_in(base, "../src/target") == 1 && gen_isdir_in(base, "../src/configuration") == 1;
    hfree(redirected);
    return result;
}

int gen_is_dev_host_dir(const char* dir)
{
    return dir ? gen_is_dev_layout(dir) : 0;
}

int gen_is_dev_host(void)
{
    if (dev_host_answer < 0) dev_host_answer = gen_is_dev_host_dir(gen_getprogdir());
    return dev_host_answer;
}

int gen_is_dev_tree(void)
{
    if (dev_tree_answer < 0) dev_tree_answer = gen_is_dev_host_dir(gen_getprogdir());
    return dev_tree_answer;
}

// ---- user -------------------------------------------------------------------------

char* gen_getusername(void)
{
    if (!username_cache) {
        char* buf = static_cast<char*>(gen_alloc_hook(1, kUserNameSize));
        bool ok = false;
        struct passwd pw;
        struct passwd* res = nullptr;
        char scratch[4096];
        if (getpwuid_r(geteuid(), &pw, scratch, sizeof scratch, &res) == 0 && res && res->pw_name &&
            res->pw_name[0])
            ok = copy_bounded(buf, kUserNameSize, res->pw_name);
        if (!ok) {
            const char* user = gen_getenv("USER");
            ok = user && copy_bounded(buf, kUserNameSize, user);
        }
        if (ok)
            username_cache = buf;
        else
            hfree(buf);
    }
    if (!username_cache || !username_cache[0]) return nullptr;
    return gen_strdup(username_cache);
}

const char* gen_getuserappdir(void)
{
    if (appdir_cache) return appdir_cache;
    // APPDATA is a Windows variable; it is looked at only on such hosts.
    if (gen_is_winxp_or_later()) {
        const char* appdata = gen_getenv("APPDATA");
        if (appdata && gen_isdir(appdata) == 1) return appdir_cache = appdata;
    }
    if (config_home_into(appdir_buffer, sizeof appdir_buffer)) return appdir_cache = appdir_buffer;
    const char* profile = gen_getenv("USERPROFILE");
    if (profile && gen_isdir(profile) == 1) return appdir_cache = profile;
    // Beside the installation; without a program directory there is none,
    // and a directory relative to wherever the process stands would be
    // made in a random place.
    const char* progdir = gen_getprogdir();
    char* users = progdir ? gen_path_join_if_relative(progdir, "../Users") : nullptr;
    if (users && gen_mkdir(users, 0755) == 0) {
        char* user = gen_getusername();
        char* mine = gen_path_join(users, user ? user : "default");
        hfree(user);
        if (mine && gen_mkdir(mine, 0755) == 0) {
            hfree(users);
            appdir_owned = true;
            return appdir_cache = mine;
        }
        hfree(mine);
    }
    hfree(users);
    return nullptr;
}

const char* gen_gethomedir(void)
{
    if (!homedir_cache) homedir_cache = gen_getenv("HOME");
    return homedir_cache;
}

// ---- full paths ---------------------------------------------------------------------

char* gen_fullpath(const char* name)
{
    if (!name) return nullptr;
    if (!name[0] || gen_is_url(name)) return gen_strdup(name);
    if (name[0] == '~' && (name[1] == '\0' || is_sep(name[1]))) {
        const char* home = gen_getenv("HOME");
        if (home) {
            const char* rest = name + 1;
            while (is_sep(*rest)) rest++;
            char* result = rest[0] ? gen_path_join(home, rest) : gen_strdup(home);
            gen_path_canonicalize_slashes(result);
            return result;
        }
    }
    // A '~' directly followed by a user name is taken as absolute too.
    if (gen_path_is_absolute_tilde(name)) {
        char* result = gen_strdup(name);
        gen_path_canonicalize_slashes(result);
        return result;
    }
    return gen_path_join(gen_getcwd(), name);
}

char* gen_fullpath_relative(const char* dir, const char* name)
{
    if (!name) return nullptr;
    if (!name[0]) return gen_strdup(name);
    if (!dir) return gen_fullpath(name);
    if (name[0] == '~' && (name[1] == '\0' || is_sep(name[1]))) return gen_fullpath(name);
    if (gen_path_is_absolute_tilde(name)) {
        char* result = gen_strdup(name);
        gen_path_canonicalize_slashes(result);
        return result;
    }
    return gen_path_join(dir, name);
}

// The absolute form is made as text: the name joined to the current
// directory, "." and ".." folded, separators written as '/'. The file
// system is not asked, so names that do not exist have a full form too and
// links stay as written.
char* gen_getfullpathname(const char* path)
{
    if (!path) return nullptr;
    // One byte more than the limit: a component is written with its
    // separator before it is known to be the last.
    char out[kFullPathSize + 1];
    size_t len = 0;
    size_t root = 1;  // length of the root that ".." never climbs above
    const char* rest = path;
    auto put = [&](char c) {
        if (len + 1 >= sizeof out) return false;
        out[len++] = c;
        return true;
    };
    bool fits = true;
    if (is_letter(path[0]) && path[1] == ':') {
        fits = put(static_cast<char>(path[0] & ~0x20)) && put(':') && put('/');
        rest = path + 2;
        root = 3;
    } else if (is_sep(path[0])) {
        fits = put('/');
    } else {
        char cwd[kFullPathSize];
        if (!getcwd(cwd, sizeof cwd)) return gen_strdup(path);
        for (const char* c = cwd; *c && fits; c++) fits = put(*c);
        if (fits && (len == 0 || out[len - 1] != '/')) fits = put('/');
        // The root of the current directory is its leading '/', also when
        // its first name begins with ':'.
    }
    const char* p = rest;
    bool trailing = false;
    while (fits && *p) {
        while (is_sep(*p)) p++;
        if (!*p) break;
        const char* end = p;
        while (*end && !is_sep(*end)) end++;
        size_t n = static_cast<size_t>(end - p);
        trailing = *end != '\0';
        if (n == 1 && p[0] == '.') {
            // stays where it is
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            // Drop the last component (and its separator) down to the root.
            if (len > root) {
                len--;  // the separator after the last component
                while (len > root && out[len - 1] != '/') len--;
            }
        } else {
            for (size_t i = 0; i < n && fits; i++) fits = put(p[i]);
            if (fits) fits = put('/');
        }
        p = end;
    }
    if (!fits) return gen_strdup(path);
    // Each component was written with a separator after it; keep it only
    // when the name itself ended in a separator, and always for a root.
    if (len > root && out[len - 1] == '/' && !trailing) len--;
    if (len >= kFullPathSize) return gen_strdup(path);
    out[len] = '\0';
    return gen_strdup(out);
}

int gen_path_is_root(const char* path, int len)
{
    if (!path || len <= 0) return 0;
    int n = static_cast<int>(strnlen(path, static_cast<size_t>(len)));
    if (n >= 2 && is_letter(path[0]) && path[1] == ':') return (n == 2 || n == 3) ? 1 : 0;
    if (n < 2 || !is_sep(path[0]) || !is_sep(path[1])) return 0;
    int first = -1, second = -1;
    for (int i = 2; i < n; i++) {
        if (!is_sep(path[i])) continue;
        if (first < 0)
            first = i;
        else if (second < 0)
            second = i;
        else
            return 0;
    }
    if (first < 0 || first >= n - 1) return 0;
    if (second >= 0 && second != n - 1) return 0;
    return 1;
}

int gen_path_is_within(const char* path, const char* dir)
{
    if (!path || !dir) return 0;
    if (strcmp(path, dir) == 0) return 1;
    char* p = gen_strdup(path);
    char* d = gen_strdup(dir);
    gen_path_canonicalize_slashes(p);
    gen_path_canonicalize_slashes(d);
    auto trim = [](char* s) {
        size_t n = strlen(s);
        while (n > 1 && is_sep(s[n - 1])) {
            if (gen_path_is_root(s, static_cast<int>(n))) break;
            s[--n] = '\0';
        }
    };
    trim(p);
    trim(d);
    size_t dn = strlen(d);
    int result = 0;
    if (gen_strnequal(p, d, dn)) {
        char next = p[dn];
        result = dn == 1 || next == '\0' || is_sep(next) || (dn > 0 && is_sep(d[dn - 1]));
    }
    hfree(p);
    hfree(d);
    return result;
}

// ---- host ------------------------------------------------------------------------------

const char* gen_gethostname(void)
{
    if (!hostname_cache[0]) {
        if (gethostname(hostname_cache, sizeof hostname_cache) != 0) hostname_cache[0] = '\0';
        // A truncated name need not be terminated by the host.
        hostname_cache[sizeof hostname_cache - 1] = '\0';
    }
    return hostname_cache;
}

const char* gen_gethostname_fq(int cached_ok)
{
    if (cached_ok && hostname_fq_cache[0]) return hostname_fq_cache;
    strncpy(hostname_fq_cache, gen_gethostname(), sizeof hostname_fq_cache - 1);
    hostname_fq_cache[sizeof hostname_fq_cache - 1] = '\0';
    if (strchr(hostname_fq_cache, '.') || !hostname_fq_cache[0]) return hostname_fq_cache;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(hostname_fq_cache, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && res->ai_canonname[0]) {
            strncpy(hostname_fq_cache, res->ai_canonname, sizeof hostname_fq_cache - 1);
            hostname_fq_cache[sizeof hostname_fq_cache - 1] = '\0';
        }
        freeaddrinfo(res);
    }
    return hostname_fq_cache;
}

const char* gen_os_name(int kind)
{
    if (kind != 0 && kind != 1) return nullptr;
    if (!os_name_cache[kind]) {
        struct utsname u;
        if (uname(&u) == 0 && u.sysname[0])
            os_name_cache[kind] = gen_strcat3(u.sysname, " ", u.release);
        else
            os_name_cache[kind] = gen_strdup("Linux");
    }
    return os_name_cache[kind];
}

// ---- current directory ------------------------------------------------------------------

const char* gen_getcwd(void)
{
    if (!cwd_cache[0]) {
        if (!getcwd(cwd_cache, sizeof cwd_cache)) {
            cwd_cache[0] = '\0';
            const char* appdir = gen_getuserappdir();
            if (!appdir) gen_fatal_exit(1, "Could not get current working directory.");
            strncpy(cwd_cache, appdir, sizeof cwd_cache - 1);
            cwd_cache[sizeof cwd_cache - 1] = '\0';
        }
    }
    return cwd_cache;
}

void gen_forget_cwd(void)
{
    cwd_cache[0] = '\0';
}

const char* gen_curdir_name(void)
{
    return ".";
}

// ---- lists and the search path --------------------------------------------------------------

const char* gen_path_list_next(const char* pos, char* buf, int count)
{
    if (!pos || !buf || count < 0) return nullptr;
    while (*pos == ';') pos++;
    int n = 0;
    while (*pos && *pos != ';' && n < count) buf[n++] = *pos++;
    if (n == 0) return nullptr;
    buf[n] = '\0';
    while (*pos && *pos != ';') pos++;
    return pos;
}

void gen_path_prepend_progdir(void)
{
    // The host separates the elements of PATH with ':'.
    char* value = gen_strjoin_char(gen_getprogdir(), ':', gen_getenv("PATH"));
    (void)gen_setenv("PATH", value);
    hfree(value);
}

int gen_rename_transacted(const char* old_name, const char* new_name)
{
    // A rename is atomic on this host without a transaction.
    return gen_rename_replace(old_name, new_name);
}

// ---- names from paths --------------------------------------------------------------------------

uint32_t gen_string_hash(const char* s)
{
    uint32_t h = 0;
    if (!s) return 0;
    for (; *s; s++) h = ((h << 7) | (h >> 25)) ^ static_cast<unsigned char>(*s);
    return h;
}

uint64_t gen_hash_seed(void)
{
    static const uint64_t seed = [] {
        uint64_t s = 0;
        if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
            // No random bytes yet: the clock, the process and where its
            // stack lies still differ from run to run.
            timespec t{};
            (void)clock_gettime(CLOCK_MONOTONIC, &t);
            s = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 30) ^
                (static_cast<uint64_t>(getpid()) << 48) ^ reinterpret_cast<uintptr_t>(&t);
        }
        return s;
    }();
    return seed;
}

char* gen_flatten_path_name(const char* path, int size, int hash_tail)
{
    if (!path || size <= 9) return nullptr;
    size_t keep = static_cast<size_t>(size) - 9;
    size_t n = strlen(path);
    const char* tail = n <= keep ? path : path + (n - keep);
    uint32_t h = gen_string_hash(hash_tail ? tail : path);
    char* out = static_cast<char*>(gen_alloc_hook(1, static_cast<uint64_t>(size)));
    gen_snprintf(out, static_cast<size_t>(size), "%08x%s", h, tail);
    for (char* c = out; *c; c++)
        if (*c == '/' || *c == '\\' || *c == ':') *c = '@';
    return out;
}

char* gen_short_file_name(const char* path)
{
    return gen_flatten_path_name(path, 64, 1);
}

void gen_init_thread_log(void)
{
    VARNE_InitThread();
}

void gen_host_reset_for_testing(void)
{
    hfree(progdir_cache);
    progdir_cache = nullptr;
    progdir_warned = false;
    dev_host_answer = -1;
    dev_tree_answer = -1;
    hfree(username_cache);
    username_cache = nullptr;
    if (appdir_owned) hfree(const_cast<char*>(appdir_cache));
    appdir_owned = false;
    appdir_cache = nullptr;
    appdir_buffer[0] = '\0';
    homedir_cache = nullptr;
    hostname_cache[0] = '\0';
    hostname_fq_cache[0] = '\0';
    for (char*& s : os_name_cache) {
        hfree(s);
        s = nullptr;
    }
    cwd_cache[0] = '\0';
}
