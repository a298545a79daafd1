/*
 * Implements viewpathing, where a list of directory nodes read from NVPATH (or NVSRPATH) puts node
 * 0, the front, before later nodes that are searched under the same relative name when a file is
 * missing from the front. gen_viewpathing reads the list once through V_get_vpath and sets vp_on
 * and the tracked directory vp_cwd. The V_ calls then route each name through V_locate or their
 * own node loops before calling the host. Writes either copy the file into the front first (slow
 * mode) or go straight to the front name (fast mode). The V_raw_ calls bypass the view, and a
 * separate root list with aliases maps names to root-relative form.
 */
#include "shared/gen_viewpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_host.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/platform/platform_file.h"

// ---- state ------------------------------------------------------------------

int vp_on = 0;
// 1 in slow mode, where a write-only open copies an existing file into the front first; 0 in fast
// mode, where it uses the front name as it stands.
int vp_slow = 1;
// Set by KVT_VP_DEBUG; turns on the gen_info traces of node parsing and file lookup.
int vp_debug = 0;
// Read from KVT_VP_XSW as a decimal number; bit 1 makes V_get_vpath ignore the alternate root.
uint32_t vp_options = 0;
// Cleared by the first V_get_vpath, so the environment is read once; nothing in this file sets it
// back.
int vp_unread = 1;
// V_get_vpath cuts this copy of the view-path text in place at each separator; the nodes
// themselves are separate full-path strings.
char vp_text[VP_TEXT_SIZE] = {};
// Array of VP_MAX_NODES slots, allocated once, holding owned strings; entry 0 is the front.
char** vp_nodes = nullptr;
int32_t vp_count = 0;
// The first node as it was written, kept when it differs from its full path, so names given in
// that form still strip to a relative name.
char* vp_alt_root = nullptr;
// Set when the list came from NVSRPATH: nodes then form (source, replacement) pairs and
// V_locate_srpath handles all lookups.
int vp_srpath = 0;
// Absolute current directory used to make relative names absolute; null when it is not known.
char* vp_cwd = nullptr;
char vp_chdir_buf[VP_TEXT_SIZE] = {};

// Root list: vp_roots and vp_root_aliases are parallel arrays with a null slot after the last
// entry, growing together in roots_reserve.
char** vp_roots = nullptr;
char** vp_root_aliases = nullptr;
int32_t vp_root_count = 0;
int32_t vp_root_capacity = 0;
// Set when roots were stored as written, without resolving; V_root_relative_in then compares
// relative names unjoined.
int vp_roots_unresolved = 0;
int vp_roots_follow_vpath = 0;

namespace {

// A copy or a join result that is freed when it goes out of scope.
struct Owned {
    char* p = nullptr;
    Owned() = default;
    explicit Owned(char* s) : p(s) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { gen_free_hook(p); }
    // Frees the held string before taking the new one.
    void reset(char* s)
    {
        gen_free_hook(p);
        p = s;
    }
    // Hands the string to the caller, who then must free it; the destructor then frees nothing.
    char* release()
    {
        char* r = p;
        p = nullptr;
        return r;
    }
};

// Copy-into-front and compare loops repeat a read or write that fails with
// EINVAL; this bounds the repetition.
constexpr int kEinvalRetries = 10;

// When the test hook reports an error code, errno takes it and the caller treats the call as
// failed without making it.
bool fault_injected()
{
    if (kvt_file_fault_hook) {
        int e = kvt_file_fault_hook();
        if (e != 0) {
            errno = e;
            return true;
        }
    }
    return false;
}

// Repeats a call while it fails with EINTR: at most KVT_EINTR_ATTEMPTS
// attempts, errno cleared before each; the last result is returned.
template <class R, class F>
R retry_interrupted(R failed, F call)
{
    R r = failed;
    for (int i = 0; i < KVT_EINTR_ATTEMPTS; ++i) {
        errno = 0;
        r = fault_injected() ? failed : call();
        // Stops on success or on any failure other than EINTR; after KVT_EINTR_ATTEMPTS
        // interrupted failures the last failure is returned.
        if (r != failed || errno != EINTR) break;
    }
    return r;
}

// ---- host calls ----------------------------------------------------------------

int host_access(const char* name, int mode)
{
    // Only the read, write and execute bits are passed, so mode 0 tests existence.
    return ::access(name, mode & (R_OK | W_OK | X_OK));
}

int host_creat(const char* name, int mode)
{
    // The behaviour of creat(2): write-only, created if missing, cut to zero length.
    return ::open(name, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
}

int host_open(const char* name, int flags, int mode)
{
    return ::open(name, flags, static_cast<mode_t>(mode));
}

FILE* host_fopen(const char* name, const char* mode, FILE* reopen)
{
    char posix_mode[16];
    // Streams opened by name are not inherited by child processes; freopen
    // keeps the descriptor flags of the stream it reuses.
    if (!kvt_fopen_mode_to_posix(mode, reopen == nullptr, posix_mode, sizeof posix_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    return reopen ? ::freopen(name, posix_mode, reopen) : ::fopen(name, posix_mode);
}

// Removes a file. unlink, not remove(3): the latter also removes empty
// directories.
int host_remove(const char* name)
{
    return ::unlink(name);
}

// Only these mean the name is not there; any other error (permission, for one) ends a node search
// at that candidate.
bool absent_errno(int e)
{
    return e == ENOENT || e == ENOTDIR;
}

char* join(const char* dir, const char* name)
{
    return gen_path_join(dir, name);
}

// The "^" rule: "^" names node 0, "^/x" names node 0 joined with x.
char* caret_or_copy(const char* name)
{
    // Without nodes "^" stays literal. Example: node 0 "/w/front" and "^/src/a.c" give
    // "/w/front/src/a.c"; "^x" is copied unchanged.
    if (name[0] == '^' && vp_count > 0) {
        if (name[1] == '\0') return gen_strdup(vp_nodes[0]);
        if (name[1] == '/') return join(vp_nodes[0], name + 2);
    }
    return gen_strdup(name);
}

// A full path of at most 1023 characters: the host's while viewpathing is
// off, the text itself while it is on.
char* V_fullpath(const char* name)
{
    // gen_viewpathing calls V_get_vpath while vp_on is still 0, so the nodes it parses are
    // resolved through the host.
    char* r = (!vp_on && name[0] != '\0') ? gen_getfullpathname(name) : gen_strdup(name);
    if (r && std::strlen(r) > VP_TEXT_SIZE - 1) r[VP_TEXT_SIZE - 1] = '\0';
    return r;
}

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The rest of name below root, compared ignoring ASCII case with '/' and
// '\' equal; "." for the root itself; NULL when name is not under root.
char* strip_node(const char* name, const char* root)
{
    // Example: root "/w/front" strips "/W/Front\src/a.c" to "src/a.c", gives "." for "/w/front",
    // and refuses "/w/frontier" since no separator follows.
    size_t i = 0;
    for (; root[i]; ++i) {
        char a = name[i], b = root[i];
        if (a == '\0') return nullptr;
        if (!(lower(a) == lower(b) || (is_sep(a) && is_sep(b)))) return nullptr;
    }
    const char* rest = name + i;
    if (*rest == '\0') return gen_strdup(".");
    if (!is_sep(*rest) && !(i > 0 && is_sep(root[i - 1]))) return nullptr;
    while (is_sep(*rest)) ++rest;
    return gen_strdup(*rest ? rest : ".");
}

char* absolute_in_view(const char* name)
{
    if (gen_path_is_absolute(name)) return gen_strdup(name);
    char* j = join(vp_cwd, name);
    if (j && !*j) {
        // Only an empty name without a known current directory joins to "":
        // its canonical form "." does not fit the one byte of that block.
        gen_free_hook(j);
        return gen_strdup(".");
    }
    if (j && !V_compath(j)) {
        // Too many components: keep the joined name as it stands.
    }
    return j;
}

// Creates only the last component, with the permission bits of an existing entry of that name or
// else 0777.
int V_mkdir_front(const char* dir)
{
    gen_stat_record st;
    int mode = 0777;
    if (gen_stat64(dir, &st) == 0) mode = static_cast<int>(st.mode & 07777);
    return gen_mkdir(dir, mode);
}

// An absolute name replaces the tracked directory; a relative one is joined to it and
// canonicalised.
void V_set_cwd(const char* name)
{
    if (name[0] == '/') {
        gen_free_hook(vp_cwd);
        vp_cwd = gen_strdup(name);
        return;
    }
    // An unknown current directory stays unknown: a relative name alone
    // would later pass for a full path.
    if (!vp_cwd) return;
    char* j = join(vp_cwd, name);
    if (j) (void)V_compath(j);
    gen_free_hook(vp_cwd);
    vp_cwd = j;
}

// Intent for V_locate: 0 reads through the view, 1 copies into the front before use, 2 uses the
// front name. Read-write and append need the old contents, so they always give 1.
int open_intent(int flags)
{
    if ((flags & O_ACCMODE) == O_RDWR || (flags & O_APPEND)) return 1;
    if ((flags & O_ACCMODE) == O_WRONLY) return vp_slow ? 1 : 2;
    return 0;
}

// Any mode letter outside this set ("a", "+" and others) gives 1. Example: "rb" gives 0, "w" gives
// 2 in fast mode and 1 in slow mode, "r+" gives 1.
int fopen_intent(const char* mode)
{
    bool write = false;
    for (const char* p = mode; *p; ++p) {
        switch (*p) {
            case 'r':
            case 't':
            case 'b':
            case 'c':
            case 'n':
                break;
            case 'w':
                write = true;
                break;
            default:
                return 1;
        }
    }
    if (write) return vp_slow ? 1 : 2;
    return 0;
}

// Each pair maps names under node i to the same relative name under node i+1; the first candidate
// that exists, or fails for another reason, wins, and otherwise the absolute name is returned.
char* V_locate_srpath(const char* name)
{
    Owned abs(absolute_in_view(name));
    for (int32_t i = 0; i + 1 < vp_count; i += 2) {
        Owned rel(gen_path_relative(vp_nodes[i], abs.p, 0, 3));
        if (!rel.p || gen_path_is_absolute(rel.p)) continue;
        Owned cand(join(vp_nodes[i + 1], rel.p));
        // errno here is the one left by host_access on the candidate.
        if (host_access(cand.p, 0) == 0 || !absent_errno(errno)) {
            if (vp_debug) gen_info("Located file: %s", cand.p);
            return cand.release();
        }
    }
    return abs.release();
}

}  // namespace

// ---- mode control -------------------------------------------------------------

static int env_set(const char* name)
{
    return gen_getenv_default(name, nullptr) != nullptr;
}

// Mode 0 turns viewpathing off, 1 turns it on slow, 2 on fast; KVT_VP_OFF forces off and
// KVT_VP_SLOW turns fast into slow.
void gen_viewpathing(int mode)
{
    const char* xsw = gen_getenv_default("KVT_VP_XSW", nullptr);
    if (xsw) vp_options = static_cast<uint32_t>(gen_strtoui(xsw, nullptr, 10));
    if (env_set("KVT_VP_DEBUG")) vp_debug = 1;
    if (mode != 0 && env_set("KVT_VP_OFF")) {
        mode = 0;
        if (vp_debug)
            gen_info("Disabling viewpathing mode \n\tbecause environment variable (%s) is set.",
                     "KVT_VP_OFF");
    }
    if (mode == 2 && env_set("KVT_VP_SLOW")) {
        mode = 1;
        if (vp_debug)
            gen_info("Disabling FAST viewpathing mode \n\tbecause environment variable (%s) is set.",
                     "KVT_VP_SLOW");
    }
    if (mode == 1 || mode == 2) {
        if (vp_debug)
            gen_info(mode == 1 ? "Viewpathing support is ON (SLOW)." : "Viewpathing support is ON (FAST).");
        vp_slow = mode == 1 ? 1 : 0;
        // Already on: only the speed changes, and the nodes and tracked directory stay.
        if (vp_on) return;
        // Reading the environment and getcwd may change errno, which the caller keeps.
        int saved = errno;
        V_get_vpath();
        // Viewpathing turns on only when at least one node was read.
        if (vp_count > 0) {
            gen_free_hook(vp_cwd);
            char buf[VP_TEXT_SIZE];
            // Without a current directory (too long, or removed) relative
            // names are not looked up in the view.
            vp_cwd = ::getcwd(buf, sizeof buf) ? gen_strdup(buf) : nullptr;
            vp_on = 1;
        }
        errno = saved;
        return;
    }
    // Any other mode is reported and then handled as off.
    if (mode != 0) gen_error("Illegal viewpath option passed to gen_viewpathing");
    if (vp_debug) gen_info("Viewpathing support is OFF.");
    V_free_vpath();
}

const char* V_getenv_nvpath(void)
{
    return gen_getenv_default("NVPATH", nullptr);
}

void V_get_vpath(void)
{
    if (!vp_unread) return;
    vp_unread = 0;
    vp_count = 0;
    gen_free_and_null(&vp_alt_root);

    const char* text = V_getenv_nvpath();
    // NVPATH takes precedence; NVSRPATH is read only when NVPATH is unset.
    if (!text) {
        text = gen_getenv_default("NVSRPATH", nullptr);
        if (text) vp_srpath = 1;
    }
    if (!text) return;
    size_t len = std::strlen(text);
    if (len >= sizeof vp_text) {
        // Longer than the view-path buffer: refused rather than cut, since a
        // cut node would name another directory.
        gen_warning("view path of %d characters is too long (at most %d); viewpathing stays off",
                    static_cast<int32_t>(len), static_cast<int32_t>(sizeof vp_text - 1));
        vp_srpath = 0;
        return;
    }
    std::memcpy(vp_text, text, len + 1);
    if (!vp_nodes) vp_nodes = static_cast<char**>(gen_alloc_hook(VP_MAX_NODES, sizeof(char*)));

    char* p = vp_text;
    // Elements end at ':' or ';' and those past VP_MAX_NODES are not read. Example: "C:/a;/b:/c"
    // gives "C:/a", "/b" and "/c", since a drive prefix keeps its colon.
    while (*p && vp_count < VP_MAX_NODES) {
        char* start = p;
        // A drive prefix ("C:/", "d:\") keeps its colon.
        if (gen_isalnum(static_cast<unsigned char>(p[0])) && p[1] == ':' && is_sep(p[2])) p += 3;
        while (*p && *p != ':' && *p != ';') ++p;
        if (*p) *p++ = '\0';
        vp_nodes[vp_count++] = V_fullpath(start);
        if (vp_debug) gen_info("Adding viewpath node %d: %s", vp_count, vp_nodes[vp_count - 1]);
        // The alternate root is kept only for the first node, only when it was written absolute,
        // and only when its full path reads differently.
        if (vp_count == 1 && gen_path_is_absolute(start) && std::strcmp(start, vp_nodes[0]) != 0) {
            if (vp_options & 1u) {
                if (vp_debug) gen_info("Ignoring alternate root: %s", start);
            } else {
                vp_alt_root = gen_strdup(start);
                if (vp_debug) gen_info("Using alternate root: %s", vp_alt_root);
            }
        }
    }
}

// vp_unread stays cleared, so a later gen_viewpathing does not read the view path again.
void V_free_vpath(void)
{
    if (vp_nodes) {
        for (int32_t i = 0; i < vp_count; ++i) gen_free_hook(vp_nodes[i]);
        gen_free_and_null(&vp_nodes);
    }
    gen_free_and_null(&vp_cwd);
    gen_free_and_null(&vp_alt_root);
    vp_count = 0;
    vp_on = 0;
}

int V_is_on(void)
{
    return (vp_on && vp_count > 0) ? 1 : 0;
}

char** gen_getviewpathnodes(int* count)
{
    gen_error("[gen_getviewpathnodes]: not implemented");
    if (count) *count = 0;
    return nullptr;
}

// ---- plain calls ----------------------------------------------------------------

int V_raw_access(const char* name, int mode)
{
    if (!name) return -1;
    return host_access(name, mode);
}

int V_raw_chdir(const char* name)
{
    if (!name) return -1;
    return ::chdir(name);
}

int V_raw_creat(const char* name, int mode)
{
    if (!name) return -1;
    return host_creat(name, mode);
}

// Only the open calls are repeated on EINTR; access, chdir, creat and unlink are made once.
int V_raw_open(const char* name, int flags, int mode)
{
    if (!name) return -1;
    return retry_interrupted(-1, [&] { return host_open(name, flags, mode); });
}

FILE* V_raw_fopen(const char* name, const char* mode)
{
    if (!name || !mode) return nullptr;
    return retry_interrupted<FILE*>(nullptr, [&] { return host_fopen(name, mode, nullptr); });
}

FILE* V_raw_freopen(const char* name, const char* mode, FILE* stream)
{
    if (!name || !mode || !stream) return nullptr;
    return retry_interrupted<FILE*>(nullptr, [&] { return host_fopen(name, mode, stream); });
}

int V_raw_unlink(const char* name)
{
    if (!name) return -1;
    return host_remove(name);
}

// A size above 0xFFFFFFFF turns a successful stat into -1 with ERANGE; the record is still filled.
static int size_check(int r, const gen_stat_record* rec)
{
    if (r == 0 && rec->size > static_cast<int64_t>(0xFFFFFFFFu)) {
        errno = ERANGE;
        return -1;
    }
    return r;
}

int V_raw_stat(const char* name, gen_stat_record* rec)
{
    if (!name || !rec) return -1;
    return size_check(gen_stat64(name, rec), rec);
}

int V_raw_fstat(int fd, gen_stat_record* rec)
{
    if (fd < 0 || !rec) return -1;
    return size_check(gen_fstat64(fd, rec), rec);
}

// A nonzero flag clears close-on-exec so that programs started by exec inherit the descriptor;
// zero sets it. Failures are ignored.
void V_set_inherit(FILE* stream, int flag)
{
    if (!stream) return;
    int fd = ::fileno(stream);
    if (fd < 0) return;
    int fl = ::fcntl(fd, F_GETFD);
    if (fl < 0) return;
    (void)::fcntl(fd, F_SETFD, flag ? (fl & ~FD_CLOEXEC) : (fl | FD_CLOEXEC));
}

// ---- operations on names --------------------------------------------------------

char* V_relative_name(const char* name)
{
    // Tries node 0 first, then the alternate root; the result is a new string, or null when the
    // name lies under neither.
    if (!name || vp_count == 0) return nullptr;
    Owned full(absolute_in_view(name));
    if (!full.p) return nullptr;
    char* rel = strip_node(full.p, vp_nodes[0]);
    if (!rel && vp_alt_root) rel = strip_node(full.p, vp_alt_root);
    return rel;
}

// Returns a new string for any non-null name. A name present in the front, or opened with intent
// 2, keeps its front form. Intent 1 returns the front name whether or not the copy succeeded.
// Otherwise the first later node holding the relative name wins, and a name found nowhere keeps
// its front form so that a create lands in the front.
char* V_locate(const char* name, int intent)
{
    if (!name) return nullptr;
    if (!V_is_on()) return gen_strdup(name);
    if (vp_srpath) return V_locate_srpath(name);
    Owned n(caret_or_copy(name));
    if (intent == 2 || host_access(n.p, 0) == 0) return n.release();
    if (intent == 1) {
        (void)V_copy_to_front(n.p);
        return n.release();
    }
    Owned rel(V_relative_name(n.p));
    if (!rel.p) return n.release();
    for (int32_t i = 1; i < vp_count; ++i) {
        Owned cand(join(vp_nodes[i], rel.p));
        if (host_access(cand.p, 0) == 0 || !absent_errno(errno)) {
            if (vp_debug) gen_info("Located file: %s", cand.p);
            return cand.release();
        }
    }
    return n.release();
}

// Copies the file visible through the view to its front name: V_open reads the copy found in a
// later node, and the front file gets its permission bits plus write for all. A front directory is
// created, one level only, when the view has it.
int V_copy_to_front(const char* name)
{
    if (!name) return -1;
    Owned dir(gen_dirname(name));
    if (dir.p && dir.p[0] && host_access(dir.p, 0) != 0) {
        if (V_access(dir.p, 0) != 0) return -1;
        if (V_mkdir_front(dir.p) != 0) return -1;
    }
    int src = V_open(name, O_RDONLY, 0);
    if (src < 0) return -1;
    gen_stat_record st;
    int mode = 0666;
    if (V_raw_fstat(src, &st) == 0) mode = static_cast<int>(st.mode & 07777);
    int dst = host_open(name, O_WRONLY | O_CREAT, mode | 0222);
    if (dst < 0) {
        ::close(src);
        return -1;
    }
    char buf[8192];
    for (;;) {
        int64_t n = -1;
        // A read or write failing with EINVAL is tried up to eleven times in all.
        for (int i = 0; i <= kEinvalRetries; ++i) {
            n = gen_read(src, buf, sizeof buf);
            if (n >= 0 || errno != EINVAL) break;
        }
        int64_t w = -1;
        if (n > 0) {
            for (int i = 0; i <= kEinvalRetries; ++i) {
                w = gen_write(dst, buf, static_cast<uint64_t>(n));
                if (w >= 0 || errno != EINVAL) break;
            }
        }
        // The loop ends at end of file, a read error or a short write; only end of file followed
        // by a clean close counts, and any other ending removes the partial front file.
        if (n <= 0 || w != n) {
            int e = errno;
            ::close(src);
            // A copy whose last bytes did not reach the disk is no copy.
            if (::close(dst) == 0) {
                if (n == 0) {
                    if (vp_debug) gen_info("Copied file to %s", name);
                    return 0;
                }
                errno = e;
            }
            if (vp_debug) gen_perror("Unable to copy file to %s", name);
            (void)host_remove(name);
            return -1;
        }
    }
}

int V_access(const char* name, int mode)
{
    if (!name) return -1;
    // The host's test knows no execute bit: execute is tested as read.
    if (mode & 1) mode = (mode & ~1) | 4;
    if (!V_is_on()) return host_access(name, mode);
    Owned n(caret_or_copy(name));
    int r = host_access(n.p, mode);
    int e = errno;
    // A write test on a file missing from the front passes when the file exists in the view, since
    // a write will copy it forward.
    if (r != 0 && (mode & 2) && absent_errno(e) && V_access(n.p, 0) == 0)
        return 0;  // writing it will copy it into the front view
    if (r == 0 || !absent_errno(e) || (mode & 2)) {
        errno = e;
        return r;
    }
    Owned rel(V_relative_name(n.p));
    if (!rel.p) {
        errno = e;
        return r;
    }
    for (int32_t i = 1; i < vp_count; ++i) {
        Owned cand(join(vp_nodes[i], rel.p));
        r = host_access(cand.p, mode);
        if (r == 0 || !absent_errno(errno)) break;
    }
    return r;
}

// Without the write bit the test is a plain lookup through the view.
int V_access_nowrite(const char* name, int mode)
{
    return V_access(name, mode & ~2);
}

// Any result other than -1 from the front is returned; otherwise later nodes are tried in order
// until one succeeds.
int V_stat(const char* name, gen_stat_record* rec)
{
    if (!name) return -1;
    if (!V_is_on()) return V_raw_stat(name, rec);
    Owned n(caret_or_copy(name));
    int r = V_raw_stat(n.p, rec);
    if (r != -1) return r;
    Owned rel(V_relative_name(n.p));
    if (!rel.p) return r;
    for (int32_t i = 1; i < vp_count && r != 0; ++i) {
        Owned cand(join(vp_nodes[i], rel.p));
        r = V_raw_stat(cand.p, rec);
    }
    return r;
}

// Only the front file is removed.
int V_unlink(const char* name)
{
    if (!name) return -1;
    if (!V_is_on()) return host_remove(name);
    Owned n(caret_or_copy(name));
    int r = host_remove(n.p);
    if (r != 0) {
        int e = errno;
        gen_stat_record st;
        // EPERM when the file is visible through the view but absent from the front.
        if (V_stat(n.p, &st) == 0 && V_raw_stat(n.p, &st) != 0)
            e = EPERM;  // a file behind the front cannot be removed through the view
        errno = e;
    }
    return r;
}

// Example: tracked directory "/w/front/src" and name "../inc" join to "/w/front/src/../inc",
// canonicalise to "/w/front/inc", and "inc" is stat-ed under each later node. The prefix test here
// is exact, unlike strip_node.
static int V_chdir_stat(const char* name, gen_stat_record* rec)
{
    Owned n(caret_or_copy(name));
    int r = gen_stat64(n.p, rec);
    if (r == 0 || !V_is_on()) return r;
    const char* abs = n.p;
    if (n.p[0] != '/') {
        if (!vp_cwd) return -1;
        size_t cl = std::strlen(vp_cwd), nl = std::strlen(n.p);
        // Room for the '/' and the terminator is counted.
        if (cl + 1 + nl >= sizeof vp_chdir_buf) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(vp_chdir_buf, vp_cwd, cl);
        vp_chdir_buf[cl] = '/';
        std::memcpy(vp_chdir_buf + cl + 1, n.p, nl + 1);
        if (!V2_compath(vp_chdir_buf)) return -1;
        abs = vp_chdir_buf;
    }
    size_t l0 = std::strlen(vp_nodes[0]);
    if (std::strncmp(abs, vp_nodes[0], l0) != 0) return -1;
    const char* rest = abs + l0;
    if (*rest != '\0' && *rest != '/') return -1;
    while (*rest == '/') ++rest;
    Owned rel(gen_strdup(*rest ? rest : "."));
    for (int32_t i = 1; i < vp_count; ++i) {
        Owned cand(join(vp_nodes[i], rel.p));
        r = gen_stat64(cand.p, rec);
        if (r == 0) break;
    }
    return r;
}

int V_chdir(const char* name)
{
    if (!name) return -1;
    // Any remembered working directory is dropped before the change, whether or not it succeeds.
    gen_forget_cwd();
    if (!V_is_on()) return ::chdir(name);
    if (!*name) return -1;
    Owned n(caret_or_copy(name));
    int r = ::chdir(n.p);
    if (r == 0) {
        V_set_cwd(n.p);
        return 0;
    }
    gen_stat_record st;
    // A directory found only in a later node is created in the front and entered, mirroring the
    // view; a non-directory gives ENOTDIR.
    if (V_chdir_stat(n.p, &st) != 0) {
        errno = ENOENT;
    } else if ((st.mode & 0xF000u) != 0x4000u) {
        errno = ENOTDIR;
    } else if (V_mkdir_front(n.p) == 0) {
        r = ::chdir(n.p);
        if (r == 0) V_set_cwd(n.p);
    } else {
        errno = EPERM;
    }
    return r;
}

int V_creat(const char* name, int mode)
{
    if (!name) return -1;
    // Only the owner read and write bits of mode are passed to the host.
    mode &= 0600;
    if (!V_is_on()) return host_creat(name, mode);
    Owned n(caret_or_copy(name));
    int r = host_creat(n.p, mode);
    if (r < 0) {
        int e = errno;
        Owned dir(gen_dirname(n.p));
        // When the front lacks the parent directory but the view has it, the directory is created
        // in the front and the create tried once more.
        if (dir.p && dir.p[0] && host_access(dir.p, 0) != 0 && V_access(dir.p, 0) == 0) {
            r = V_mkdir_front(dir.p);
            if (r == 0) r = host_creat(n.p, mode);
        } else {
            errno = e;
        }
    }
    return r;
}

int V_open(const char* name, int flags, int mode)
{
    if (!name) return -1;
    if (!V_is_on()) return V_raw_open(name, flags, mode);
    Owned loc(V_locate(name, open_intent(flags)));
    return retry_interrupted(-1, [&] { return host_open(loc.p, flags, mode); });
}

FILE* V_fopen(const char* name, const char* mode)
{
    if (!name || !mode) return nullptr;
    if (!V_is_on()) return V_raw_fopen(name, mode);
    Owned loc(V_locate(name, fopen_intent(mode)));
    return V_raw_fopen(loc.p, mode);
}

// Opens without waiting: O_NONBLOCK lets an open of a FIFO return at once. Example: "r+" gives
// O_RDWR, "w" gives O_WRONLY, O_CREAT and O_TRUNC, "ax" gives O_WRONLY, O_CREAT, O_APPEND and
// O_EXCL.
FILE* V_fopen_nowait(const char* name, const char* mode)
{
    if (!name || !mode) return nullptr;
    char posix_mode[16];
    if (!kvt_fopen_mode_to_posix(mode, true, posix_mode, sizeof posix_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    // The open flags of the mode, as fopen takes them.
    int flags = 0;
    bool update = false;
    // Starts after the first letter, which selects read, write or append below.
    for (const char* p = posix_mode + 1; *p; ++p) {
        if (*p == '+') update = true;
        if (*p == 'x') flags |= O_EXCL;
    }
    if (posix_mode[0] == 'r') {
        flags |= update ? O_RDWR : O_RDONLY;
    } else {
        flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT;
        flags |= posix_mode[0] == 'w' ? O_TRUNC : O_APPEND;
    }
    // A terminal opened here never becomes the process's controlling
    // terminal.
    flags |= O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    Owned loc(V_is_on() ? V_locate(name, fopen_intent(mode)) : gen_strdup(name));
    if (!loc.p) return nullptr;
    const int fd = retry_interrupted(-1, [&] { return host_open(loc.p, flags, 0666); });
    if (fd < 0) return nullptr;
    // When fdopen fails the descriptor is closed and fdopen's errno is kept.
    FILE* stream = ::fdopen(fd, posix_mode);
    if (!stream) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}

FILE* V_freopen(const char* name, const char* mode, FILE* stream)
{
    if (!name || !mode || !stream) return nullptr;
    if (!V_is_on()) return V_raw_freopen(name, mode, stream);
    Owned loc(V_locate(name, fopen_intent(mode)));
    return V_raw_freopen(loc.p, mode, stream);
}

int V_fclose(FILE* stream)
{
    // Streams are left open under a program that is ending.
    if (!stream || gen_exiting) return 0;
    return ::fclose(stream);
}

// A name lies under a node when the node is a prefix of it followed by '/'
// (or the node ends with '/'); the rest follows.
static const char* under_node(const char* name, const char* node)
{
    // Exact comparison with '/' only. Example: node "/w/front" gives "a" for "/w/front/a" but null
    // for "/w/front" itself.
    size_t l = std::strlen(node);
    if (std::strncmp(name, node, l) != 0) return nullptr;
    if (name[l] == '/') return name + l + 1;
    if (l > 0 && node[l - 1] == '/') return name + l;
    return nullptr;
}

// The name the file would have in the front: unchanged when already under node 0, else the rest of
// the name under the first later node that holds it, joined to node 0. Existence is not checked.
char* V_front_name(const char* name)
{
    if (!name || vp_count == 0) return nullptr;
    Owned full(V_fullpath(name));
    if (under_node(full.p, vp_nodes[0])) return full.release();
    for (int32_t i = 1; i < vp_count; ++i) {
        const char* rest = under_node(full.p, vp_nodes[i]);
        if (rest) return join(vp_nodes[0], rest);
    }
    return nullptr;
}

// For each node holding the name, checks the same rest under the node after it and returns the
// first that exists.
char* V_next_node_name(const char* name)
{
    if (!name || !V_is_on()) return nullptr;
    Owned full(V_fullpath(name));
    for (int32_t i = 0; i + 1 < vp_count; ++i) {
        const char* rest = under_node(full.p, vp_nodes[i]);
        if (!rest) continue;
        Owned cand(join(vp_nodes[i + 1], rest));
        if (host_access(cand.p, 0) == 0) return cand.release();
    }
    return nullptr;
}

// ---- canonicalisers ---------------------------------------------------------------

namespace {

constexpr size_t kMaxComponents = 128;

// A component as a pointer into the name and a length; it is not terminated.
struct Comp {
    const char* p;
    size_t n;
    bool is(const char* s) const { return std::strlen(s) == n && std::memcmp(p, s, n) == 0; }
};

// Writes the components back into name (which the result never outgrows).
void write_back(char* name, bool absolute, const std::vector<Comp>& kept, const char* rest)
{
    std::vector<char> out;
    if (absolute) out.push_back('/');
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back('/');
        out.insert(out.end(), kept[i].p, kept[i].p + kept[i].n);
    }
    if (rest && *rest) {
        if (!kept.empty()) out.push_back('/');
        // The copied tail keeps its components; runs of '/' count as one and
        // a trailing '/' goes.
        for (const char* q = rest; *q; ++q) {
            if (*q == '/' && (out.empty() || out.back() == '/')) continue;
            out.push_back(*q);
        }
        if (out.size() > 1 && out.back() == '/') out.pop_back();
    }
    if (out.empty()) out.push_back('.');
    out.push_back('\0');
    std::memcpy(name, out.data(), out.size());
}

}  // namespace

// Lexical only, without consulting the file system: "." goes and ".." removes the component before
// it unless that is also "..". Example: "a/./b/../c//" becomes "a/c", and "../x/.." becomes "..".
char* V_compath(char* name)
{
    if (!name) return nullptr;
    bool absolute = name[0] == '/';
    std::vector<Comp> kept;
    for (const char* p = name; *p;) {
        while (*p == '/') ++p;
        if (!*p) break;
        const char* s = p;
        while (*p && *p != '/') ++p;
        Comp c{s, static_cast<size_t>(p - s)};
        if (c.is(".")) continue;
        if (c.is("..") && !kept.empty() && !kept.back().is("..")) {
            kept.pop_back();
            continue;
        }
        if (kept.size() == kMaxComponents) {
            gen_error("[V_compath]: too many directory components for \"%s\"", name);
            return nullptr;  // the name is left as it was
        }
        kept.push_back(c);
    }
    write_back(name, absolute, kept, nullptr);
    return name;
}

// Resolves "." and ".." only up to the first ordinary component after one; the tail is copied with
// slashes collapsed. Example: "/a/b/../c/./d" becomes "/a/c/./d". A relative name ends the
// program.
char* V2_compath(char* name)
{
    if (!name || name[0] != '/') {
        PERROR_EXIT(1, "INTERNAL ERROR: libvp: chdir: compath2: (1) [%s] not absolute path",
                    name ? name : "");
        return name;
    }
    std::vector<Comp> kept;
    bool resolved = false;
    const char* rest = nullptr;
    for (const char* p = name; *p;) {
        while (*p == '/') ++p;
        if (!*p) break;
        const char* s = p;
        while (*p && *p != '/') ++p;
        Comp c{s, static_cast<size_t>(p - s)};
        if (c.is(".")) {
            resolved = true;
            continue;
        }
        if (c.is("..")) {
            // ".." directly under the root stays at the root.
            if (!kept.empty()) kept.pop_back();
            resolved = true;
            continue;
        }
        if (resolved) {
            rest = s;
            break;
        }
        if (kept.size() == kMaxComponents) {
            gen_error("[V2_compath]: too many directory components for \"%s\"", name);
            return nullptr;
        }
        kept.push_back(c);
    }
    write_back(name, true, kept, rest);
    return name;
}

// ---- root lists ---------------------------------------------------------------------

static bool V_is_drive_path(const char* s)
{
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s[0]) || s[1] != ':') return false;
    if (s[2] == '\0') return true;
    return s[2] == '\\' && std::strchr(s, '\\') == s + 2;
}

// The name relative to root ("." for root itself), or NULL.
static char* V_strip_root(const char* root, const char* name)
{
    bool fold = V_is_drive_path(root);
    size_t i = 0;
    for (; root[i]; ++i) {
        char a = name[i], b = root[i];
        bool eq = fold ? ((a | 0x20) == (b | 0x20)) : (a == b);
        if (!eq || a == '\0') break;
    }
    if (root[i]) {
        // Trailing separators of the root may stay unmatched.
        for (size_t k = i; root[k]; ++k)
            if (!is_sep(root[k])) return nullptr;
    }
    const char* rest = name + i;
    if (*rest == '\0') return gen_strdup(gen_curdir_name());
    if (!is_sep(*rest) && !(i > 0 && is_sep(root[i - 1]))) return nullptr;
    while (is_sep(*rest)) ++rest;
    return gen_strdup(*rest ? rest : gen_curdir_name());
}

// Keeps one slot beyond the requested entries for the null terminator, growing to at least 138
// slots past the current count.
static void roots_reserve(int32_t more)
{
    if (vp_root_capacity - vp_root_count >= more + 1) return;
    int32_t cap = vp_root_count + 138;
    if (cap < vp_root_count + more + 1) cap = vp_root_count + more + 1;
    vp_roots = static_cast<char**>(gen_realloc_array(vp_roots, static_cast<uint64_t>(cap), sizeof(char*)));
    vp_root_aliases =
        static_cast<char**>(gen_realloc_array(vp_root_aliases, static_cast<uint64_t>(cap), sizeof(char*)));
    for (int32_t i = vp_root_capacity; i < cap; ++i) {
        vp_roots[i] = nullptr;
        vp_root_aliases[i] = nullptr;
    }
    vp_root_capacity = cap;
}

// Elements end at ';' or ','; trailing separators are trimmed, a lone one kept. The map gives each
// element -2 when empty, the index of an existing root it matches, or -1 when added. Example:
// "a;;b" with "b" already at index 0 maps to -1, -2, 0 and returns 1.
static int32_t V_parse_roots(const char* list, int canonicalise, int resolve, int32_t** map, int32_t* map_len)
{
    if (map) *map = nullptr;
    if (map_len) *map_len = 0;
    if (!list || !*list) return 0;
    // Reserving for the largest possible count up front means the additions of one call, capped at
    // VP_MAX_NODES, never need to grow the arrays.
    roots_reserve(VP_MAX_NODES);
    std::vector<int32_t> m;
    int32_t added = 0;
    const char* p = list;
    for (;;) {
        const char* s = p;
        while (*p && *p != ';' && *p != ',') ++p;
        if (m.size() < static_cast<size_t>(VP_MAX_NODES)) {
            std::string elem(s, static_cast<size_t>(p - s));
            while (elem.size() > 1 && is_sep(elem.back())) elem.pop_back();
            if (elem.empty()) {
                m.push_back(-2);
            } else if (added < VP_MAX_NODES) {
                int32_t found = -1;
                if (!resolve && map)
                    found =
                        gen_strvec_find(vp_roots, static_cast<uint32_t>(vp_root_count), elem.c_str(), false);
                if (found >= 0) {
                    m.push_back(found);
                } else {
                    char* root = resolve ? V_fullpath(elem.c_str()) : gen_strdup(elem.c_str());
                    if (!resolve) vp_roots_unresolved = 1;
                    if (canonicalise) gen_path_canonicalize_slashes(root);
                    int32_t idx = vp_root_count++;
                    vp_roots[idx] = root;
                    // The alias keeps the absolute form as written when the stored root reads
                    // differently, so names in either form match.
                    vp_root_aliases[idx] =
                        (gen_path_is_absolute(elem.c_str()) && std::strcmp(elem.c_str(), root) != 0)
                            ? gen_strdup(elem.c_str())
                            : nullptr;
                    vp_roots[vp_root_count] = nullptr;
                    vp_root_aliases[vp_root_count] = nullptr;
                    ++added;
                    m.push_back(-1);
                }
            }
        }
        if (!*p) break;
        ++p;
    }
    if (map) {
        *map = static_cast<int32_t*>(gen_alloc_hook(m.size() + 1, sizeof(int32_t)));
        std::memcpy(*map, m.data(), m.size() * sizeof(int32_t));
        if (map_len) *map_len = static_cast<int32_t>(m.size());
    }
    return added;
}

// Replaces the list with resolved roots and returns the total count.
int32_t V_set_roots(const char* list, int canonicalise)
{
    V_clear_roots();
    (void)V_parse_roots(list, canonicalise, 1, nullptr, nullptr);
    return vp_root_count;
}

// Stores roots as written and returns only the number added by this call.
int32_t V_add_roots(const char* list, int canonicalise, int append, int32_t** map, int32_t* map_len)
{
    if (!append) V_clear_roots();
    return V_parse_roots(list, canonicalise, 0, map, map_len);
}

void V_clear_roots(void)
{
    for (int32_t i = 0; i < vp_root_count; ++i) {
        gen_free_hook(vp_roots[i]);
        gen_free_hook(vp_root_aliases[i]);
    }
    gen_free_and_null(&vp_roots);
    gen_free_and_null(&vp_root_aliases);
    vp_root_count = 0;
    vp_root_capacity = 0;
}

// Root lookups then go through V_relative_name of the view path, reporting index 0.
void V_roots_follow_vpath(void)
{
    vp_roots_follow_vpath = 1;
}

char* V_root_relative(const char* name, int32_t* index)
{
    return V_root_relative_in(name, index, vp_roots, vp_root_aliases, vp_root_count, -1);
}

// Index is -1 unless a root matches. Unless roots are unresolved, a relative name is joined to the
// process's working directory first. The first root or alias that strips the name wins, and the
// result is a new string.
char* V_root_relative_in(const char* name, int32_t* index, char** roots, char** aliases, int32_t count,
                         int unresolved_override)
{
    if (index) *index = -1;
    if (!name) return nullptr;
    int unresolved = unresolved_override != -1 ? unresolved_override : vp_roots_unresolved;
    if (vp_roots_follow_vpath && vp_on) {
        char* r = V_relative_name(name);
        if (r && index) *index = 0;
        return r;
    }
    if (count <= 0 || !roots) return nullptr;
    Owned full;
    if (!gen_path_is_absolute(name) && !unresolved) {
        full.reset(gen_path_join(gen_getcwd(), name));
        gen_path_canonicalize_slashes(full.p);
    } else {
        full.reset(gen_strdup(name));
    }
    for (int32_t i = 0; i < count; ++i) {
        char* r = roots[i] ? V_strip_root(roots[i], full.p) : nullptr;
        if (!r && aliases && aliases[i]) r = V_strip_root(aliases[i], full.p);
        if (r) {
            if (index) *index = i;
            return r;
        }
    }
    return nullptr;
}

// Hands out the live arrays rather than copies; later adds, clears or a growth in roots_reserve
// make them stale.
int32_t V_get_roots(char*** roots, char*** aliases)
{
    if (roots) *roots = vp_roots;
    if (aliases) *aliases = vp_root_aliases;
    return vp_root_count;
}
