// Directory iteration, the temporary directory, free names, file times and
// same-file tests.

#include "shared/gen_diriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_host.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"

namespace {

void dfree(void* p)
{
    // Skips the hook call for null.
    if (p) gen_free_hook(p);
}

// ---- the listing behind an iterator ------------------------------------------

struct DirEntry {
    std::string name;
    bool is_directory = false;
};

// Everything readdir gave, sorted: "." and ".." first, then byte order.
struct DirListing {
    std::vector<DirEntry> entries;
};

int dot_rank(const std::string& n)
{
    if (n == ".") return 0;
    if (n == "..") return 1;
    return 2;
}

DirListing* read_listing(const char* dir)
{
    // Failure leaves gen_diriter_step with no listing, so it returns null.
    DIR* d = opendir(dir);
    if (!d) return nullptr;
    auto* listing = new DirListing;
    int dfd = dirfd(d);
    for (;;) {
        // Cleared before each call because both the end of the directory and an error return null
        // and end the loop.
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) break;
        DirEntry entry;
        entry.name = e->d_name;
        if (e->d_type == DT_DIR) {
            entry.is_directory = true;
        } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            // The type is not known, or the entry is a link: its target
            // decides, as it does for every other file operation.
            struct stat st;
            // fstatat with flags 0 follows links; an entry whose stat fails, such as a dangling
            // link, counts as a file.
            entry.is_directory = fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        listing->entries.push_back(std::move(entry));
    }
    closedir(d);
    std::sort(listing->entries.begin(), listing->entries.end(), [](const DirEntry& a, const DirEntry& b) {
        int ra = dot_rank(a.name), rb = dot_rank(b.name);
        if (ra != rb) return ra < rb;
        // Example: ".", "b", "..", "A" sort as ".", "..", "A", "b", with uppercase before
        // lowercase.
        return a.name < b.name;  // byte order
    });
    return listing;
}

bool is_dot_name(const char* n)
{
    // True only for exactly "." or "..", not ".x" or "...".
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

}  // namespace

// ---- iteration --------------------------------------------------------------------

int gen_diriter_open(gen_diriter* it, const char* dir)
{
    if (!it) return 0;
    *it = gen_diriter{};
    it->find_handle = 0;
    if (!dir || gen_isdir(dir) != 1) return 0;
    it->directory = gen_strdup(dir);
    // -1 marks an open iterator whose listing has not been read yet; the directory is read on the
    // first step. After a failed open, directory stays null and every step returns null.
    it->find_handle = -1;
    it->skip_dot_entries = 1;
    return 1;
}

void gen_diriter_set_filter(gen_diriter* it, int skip_files, const char* pattern)
{
    if (!it) return;
    it->skip_files = skip_files ? 1 : 0;
    gen_strreplace(&it->pattern, pattern);
}

void gen_diriter_set_options(gen_diriter* it, int skip_directories, int skip_dot_entries,
                             int skip_vcs_directories)
{
    if (!it) return;
    it->skip_directories = skip_directories ? 1 : 0;
    it->skip_dot_entries = skip_dot_entries ? 1 : 0;
    it->skip_vcs_directories = skip_vcs_directories ? 1 : 0;
}

const char* gen_diriter_step(gen_diriter* it)
{
    if (!it) return nullptr;
    // The previous name pointed into the listing and its path is freed here, so pointers from the
    // previous step are stale after this call.
    it->name = nullptr;
    dfree(it->path);
    it->path = nullptr;
    it->is_directory = 0;
    it->reserved = 0;
    if (!it->directory) return nullptr;
    if (!it->find_record) {
        it->find_record = read_listing(it->directory);
        if (!it->find_record) return nullptr;
        it->find_handle = 0;
    } else if (it->find_handle < 0) {
        return nullptr;
    }
    auto* listing = static_cast<DirListing*>(it->find_record);
    if (it->find_handle >= static_cast<intptr_t>(listing->entries.size())) return nullptr;
    // find_handle is the index of the next entry; the post-increment moves past the one handed
    // out.
    const DirEntry& e = listing->entries[static_cast<size_t>(it->find_handle++)];
    it->name = e.name.c_str();
    // it->path belongs to the iterator until the next step or close.
    it->path = gen_path_join_if_relative(it->directory, it->name);
    it->is_directory = e.is_directory ? 1 : 0;
    return it->name;
}

const char* gen_diriter_next(gen_diriter* it)
{
    for (;;) {
        const char* name = gen_diriter_step(it);
        if (!name) return nullptr;
        if (!it->is_directory) {
            if (it->skip_files) continue;
            // The pattern applies only to files; directories pass on their own options.
            if (it->pattern && gen_has_extension(name, it->pattern) != 1) continue;
            return name;
        }
        if (it->skip_directories) continue;
        // "." and ".." come from readdir as directories, so only this branch meets them.
        if (it->skip_dot_entries && is_dot_name(name)) continue;
        if (it->skip_vcs_directories && (strcmp(name, "CVS") == 0 || strcmp(name, ".svn") == 0)) continue;
        return name;
    }
}

void gen_diriter_close(gen_diriter* it)
{
    if (!it) return;
    // The listing was made with new, so it goes back through the free hook.
    delete static_cast<DirListing*>(it->find_record);
    dfree(it->directory);
    dfree(it->path);
    dfree(it->pattern);
    *it = gen_diriter{};
    it->find_handle = 0;
}

int32_t gen_dir_list(const char* dir, char*** list)
{
    if (list) *list = nullptr;
    gen_diriter it;
    if (!gen_diriter_open(&it, dir)) return 0;
    // Turned off after open, so the list and count include "." and "..".
    it.skip_dot_entries = 0;
    int32_t count = 0;
    int32_t room = 0;
    char** out = nullptr;
    while (gen_diriter_next(&it)) {
        if (list) {
            if (count == room) {
                // Capacities run 32, 64, 128, …; room + 1 pointers leave space for the null
                // terminator, e.g. 65 pointers once count reaches 32.
                room = room ? room * 2 : 32;
                out = static_cast<char**>(gen_realloc_hook(
                    out, static_cast<int64_t>(room + 1) * static_cast<int64_t>(sizeof(char*))));
            }
            // The iterator owns it.path, so each entry is copied.
            out[count] = gen_strdup(it.path);
            out[count + 1] = nullptr;
        }
        count++;
    }
    gen_diriter_close(&it);
    if (list) *list = out;
    return count;
}

char* gen_find_file(const char* dir, const char* name, int mode, int recurse)
{
    // The name must be bare. Only an isdir result of 0 rejects dir here, whereas opening the
    // iterator needs a result of 1.
    if (!dir || !name || !gen_path_is_bare_name(name) || gen_isdir(dir) == 0) return nullptr;
    char* path = gen_path_join(dir, name);
    // Only a non-directory that passes the access check matches.
    if (path && V_access(path, mode) == 0 && gen_isdir(path) != 1) return path;
    dfree(path);
    if (!recurse) return nullptr;
    gen_diriter it;
    if (!gen_diriter_open(&it, dir)) return nullptr;
    gen_diriter_set_filter(&it, 1, nullptr);
    // Files are skipped and dot entries are dropped, so the search never re-enters "." or "..";
    // subdirectories are searched depth-first in listing order.
    gen_diriter_set_options(&it, 0, 1, 0);
    char* found = nullptr;
    while (!found && gen_diriter_next(&it)) found = gen_find_file(it.path, name, mode, recurse);
    gen_diriter_close(&it);
    return found;
}

// ---- file times ---------------------------------------------------------------------

int gen_file_newer(const char* a, const char* b)
{
    gen_stat_record sa, sb;
    if (!a || gen_stat64(a, &sa) != 0) return -1;
    // An existing a against a missing b counts as newer; equal times give 0.
    if (!b || gen_stat64(b, &sb) != 0) return 1;
    return sa.mtime > sb.mtime ? 1 : 0;
}

int gen_file_newer_than(const char* path, int64_t seconds)
{
    gen_stat_record st;
    if (!path || gen_stat64(path, &st) != 0) return -1;
    return st.mtime > seconds ? 1 : 0;
}

int gen_copy_file_times(const char* src, const char* dst)
{
    int saved = errno;
    gen_stat_record st;
    int rc = -1;
    if (src && gen_stat64(src, &st) == 0) rc = gen_utime(dst, st.atime, st.mtime, 0);
    // Restored whatever happened, so a caller's pending errno survives.
    errno = saved;
    return rc;
}

int gen_exists_quiet(const char* path)
{
    int saved = errno;
    int rc = path && V_access(path, 0) == 0 ? 1 : 0;
    errno = saved;
    return rc;
}

// ---- temporary directory ---------------------------------------------------------------

namespace {

const char* tmpdir_cache = nullptr;
bool tmpdir_owned = false;
int32_t name_counter = 0;
// Set by gen_tempname_pair and consumed by the next gen_tempname, whatever its result.
char* second_dir = nullptr;  // one-shot, for buffer 2 of the next gen_tempname
int32_t pid_override = -1;

bool usable_tmpdir(const char* dir)
{
    // Readable and searchable; the write bit is not asked for.
    return dir && dir[0] && V_access_nowrite(dir, 3) == 0;
}

}  // namespace

const char* (*gen_tmpdir_hook)(const char* fallback) = gen_gettmpdir;

const char* gen_gettmpdir(const char* fallback)
{
    // Cached unless a fallback is passed; a fallback forces the choice to be made again.
    if (tmpdir_cache && !fallback) return tmpdir_cache;
    // An owned copy of an earlier fallback is released only once the new
    // choice is made: the caller may pass that very copy as the fallback.
    char* old_copy = tmpdir_owned ? const_cast<char*>(tmpdir_cache) : nullptr;
    tmpdir_owned = false;
    tmpdir_cache = nullptr;
    const char* names[] = {"TMP", "TEMP", "TMPDIR"};
    // The first usable variable wins in this order; it is used in place and not copied.
    for (const char* n : names) {
        const char* v = gen_getenv(n);
        if (usable_tmpdir(v)) {
            tmpdir_cache = v;
            break;
        }
    }
    if (!tmpdir_cache && usable_tmpdir(fallback)) {
        tmpdir_owned = true;
        tmpdir_cache = gen_strdup(fallback);
    }
    // Last resort when no variable and no fallback is usable.
    if (!tmpdir_cache) tmpdir_cache = V_raw_access("/tmp", 0) == 0 ? "/tmp" : gen_curdir_name();
    dfree(old_copy);
    return tmpdir_cache;
}

// ---- free names -------------------------------------------------------------------------

namespace {

const char kDigits32[] = "0123456789abcdefghijklmnopqrstuv";

int32_t current_pid()
{
    return pid_override >= 0 ? pid_override : gen_getpid();
}

// Seven base-32 digits of the process id, most significant first.
std::string pid_digits(int32_t pid)
{
    uint32_t v = static_cast<uint32_t>(pid);
    std::string s;
    // Shifts 30 down to 0 give seven digits. Example: pid 1234 has digit values 0,0,0,0,1,6,18,
    // which gives "000016i".
    for (int shift = 30; shift >= 0; shift -= 5) s += kDigits32[(v >> shift) & 31u];
    return s;
}

// Advances the process-wide counter (1 .. 0xfffff) and gives its base-32
// digits without leading zeros.
std::string counter_step()
{
    // Wraps to 1 after 0xfffff, and recovers from any value set below 1.
    if (++name_counter > 0xfffff || name_counter < 1) name_counter = 1;
    uint32_t v = static_cast<uint32_t>(name_counter);
    std::string s;
    bool started = false;
    // At most four digits for the 20 bits; counter 33 gives "11", counter 1 gives "1".
    for (int shift = 15; shift >= 0; shift -= 5) {
        uint32_t d = (v >> shift) & 31u;
        if (d || started || shift == 0) {
            s += kDigits32[d];
            started = true;
        }
    }
    return s;
}

const char* strip_dot(const char* ext)
{
    // ".tmp" becomes "tmp" because the candidate adds its own dot.
    return (ext && ext[0] == '.') ? ext + 1 : ext;
}

struct NameSlot {
    char* buf = nullptr;  // where the name goes
    const char* ext = nullptr;
    std::string prefix;      // directory joined with the fixed part of the name
    bool used = false;       // this slot takes part
    bool allocated = false;  // buf was allocated here
    size_t cap = 0;          // bytes of buf
};

}  // namespace

char* gen_tempname(const char* dir, char* buf1, const char* ext1, char* buf2, const char* ext2, char* buf3,
                   const char* ext3)
{
    NameSlot slots[3];
    const size_t caller_cap = static_cast<size_t>(GEN_TEMPNAME_BUFSIZE);
    // Slot 0 always takes part; slots 1 and 2 take part only with a caller buffer, assumed to hold
    // GEN_TEMPNAME_BUFSIZE bytes.
    slots[0] = {buf1, strip_dot(ext1), {}, true, false, caller_cap};
    slots[1] = {buf2, strip_dot(ext2), {}, buf2 != nullptr, false, caller_cap};
    slots[2] = {buf3, strip_dot(ext3), {}, buf3 != nullptr, false, caller_cap};
    const char* dirs[3] = {dir, second_dir ? second_dir : dir, dir};

    // When set, this stem replaces "kv_" with the process digits.
    const char* given = gen_getenv("BUILDER_TEMPORARY_NAME");
    std::string pid = pid_digits(current_pid());
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
        if (!slots[i].used) continue;
        char* joined = gen_path_join(dirs[i], given ? given : (std::string("kv_") + pid).c_str());
        if (!joined) {
            ok = false;
            break;
        }
        slots[i].prefix = joined;
        dfree(joined);
    }

    char* result = nullptr;
    if (ok) {
        // The first candidate of a given name is that name and a '.'; every
        // later one (and every default one) carries the counter digits.
        std::string digits = given ? std::string() : counter_step();
        // Every buffer takes the same counter value: when one candidate is
        // taken, all of them move on together, so that names made together
        // (a name and its companion) share their stem.
        for (uint32_t steps = 0;;) {
            bool all_free = true;
            bool fits = true;
            bool first_free = false;
            for (int i = 0; i < 3; i++) {
                NameSlot& s = slots[i];
                if (!s.used) continue;
                // Example: prefix "/t/kv_000016i", digits "1", ext "tmp" gives
                // "/t/kv_000016i1.tmp".
                std::string cand = s.prefix + digits;
                // A given stem's first candidate has no digits, so it becomes the stem and a dot,
                // unless the stem already ends in one.
                if (cand.empty() || cand.back() != '.') cand += '.';
                if (s.ext) cand += s.ext;
                if (!s.buf) {
                    // Room for the longest later candidate: four counter
                    // digits and a '.' after the prefix, whatever this
                    // candidate has (a given name's first one has none).
                    s.cap = s.prefix.size() + 4 + 1 + (s.ext ? strlen(s.ext) : 0) + 1;
                    s.buf = static_cast<char*>(gen_alloc_hook(1, s.cap));
                    s.allocated = true;
                }
                if (cand.size() >= s.cap) {
                    fits = false;  // never past the end of a buffer
                    break;
                }
                memcpy(s.buf, cand.c_str(), cand.size() + 1);
                // The first name that exists stops this round; every slot then moves to the next
                // counter value.
                if (gen_exists_quiet(s.buf)) {
                    all_free = false;
                    break;  // later buffers are tested once this one is free
                }
                if (i == 0) first_free = true;
            }
            if (!fits) break;
            if (all_free) {
                result = slots[0].buf;
                break;
            }
            // Gives up after 0xfffff rounds; slot 0 is returned only if it was free in the last
            // round.
            if (++steps >= 0xfffffu) {
                if (first_free) result = slots[0].buf;
                break;
            }
            digits = counter_step();
        }
    }
    // Only slot 0 can have allocated its buffer, because slots 1 and 2 need a caller buffer to
    // take part.
    if (!result && slots[0].allocated) dfree(slots[0].buf);
    dfree(second_dir);
    second_dir = nullptr;
    return result;
}

char* gen_tempname_tmpdir(const char* fallback, char* buf1, const char* ext1, char* buf2, const char* ext2,
                          char* buf3, const char* ext3)
{
    return gen_tempname(gen_tmpdir_hook(fallback), buf1, ext1, buf2, ext2, buf3, ext3);
}

char* gen_tempname_simple(const char* fallback, char* buf, const char* ext)
{
    return gen_tempname_tmpdir(fallback, buf, ext, nullptr, nullptr, nullptr, nullptr);
}

char* gen_tempname_pair(const char* fallback, char* buf, const char* ext, const char* dir2, const char* ext2)
{
    dfree(second_dir);
    // The second name goes into dir2 and its scratch buffer is discarded; it only makes the
    // returned name's stem free in both directories.
    second_dir = gen_strdup(dir2);
    auto* scratch = static_cast<char*>(gen_alloc_hook(1, GEN_TEMPNAME_BUFSIZE));
    char* result = gen_tempname_tmpdir(fallback, buf, ext, scratch, ext2, nullptr, nullptr);
    dfree(scratch);
    return result;
}

char* gen_tempname_near(const char* path, const char* ext)
{
    // With no path, the name goes into the temporary directory in a newly allocated buffer.
    if (!path) return gen_tempname_tmpdir(nullptr, nullptr, ext, nullptr, nullptr, nullptr, nullptr);
    char* dir = gen_dirname(path);
    char* result = gen_tempname(dir, nullptr, ext, nullptr, nullptr, nullptr, nullptr);
    dfree(dir);
    return result;
}

char* gen_tempdir_candidate(const char* fallback)
{
    char leaf[16];
    // The low 16 bits of the pid as four hex digits: pid 0x12345 gives "kv2345aa".
    gen_snprintf(leaf, sizeof leaf, "kv%04Xaa", static_cast<uint32_t>(current_pid()) & 0xffffu);
    char* path = gen_path_join(gen_tmpdir_hook(fallback), leaf);
    if (!path) return nullptr;
    size_t n = strlen(path);
    if (n < 2) return path;
    char* hi = path + n - 2;
    char* lo = path + n - 1;
    // The last two characters form a counter: a to z, then 0 to 9.
    auto advance = [](char c) -> char {
        if (c == 'z') return '0';
        return static_cast<char>(c + 1);
    };
    gen_stat_record st;
    while (gen_stat64(path, &st) == 0) {
        // Every pair up to "99" exists, so no name is left.
        if (*hi == '9' && *lo == '9') {
            dfree(path);
            return nullptr;
        }
        // Examples: "aa" taken gives "ab"; "a9" taken gives "ba".
        if (*lo == '9') {
            *lo = 'a';
            *hi = advance(*hi);
        } else {
            *lo = advance(*lo);
        }
    }
    return path;
}

char* gen_make_tempdir(const char* fallback, int mode)
{
    (void)mode;  // the directory is private whatever the caller asks for
    char* path = gen_tempdir_candidate(fallback);
    if (!path) return nullptr;
    // Another process creating the same name first makes this fail and return null.
    if (gen_mkdir_raw(path, 0700) != 0) {
        dfree(path);
        return nullptr;
    }
    return path;
}

int gen_mkstemp(char* tmpl)
{
    if (!tmpl) return -1;
    size_t n = strlen(tmpl);
    // Without the trailing XXXXXX, tmpl is left untouched and -1 is returned.
    if (n < 6 || strcmp(tmpl + n - 6, "XXXXXX") != 0) return -1;
    // mkostemp creates the file exclusively with mode 0600.
    return mkostemp(tmpl, O_CLOEXEC);
}

FILE* gen_mkstemp_fopen(char* tmpl, const char* mode)
{
    int fd = gen_mkstemp(tmpl);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode ? mode : "w+");
    // The descriptor is closed when the stream cannot be made.
    if (!f) close(fd);
    return f;
}

// ---- same file ---------------------------------------------------------------------------

int gen_samefile(const char* a, const char* b)
{
    if (!a && !b) return 1;
    if (!a || !b) return 0;
    // Two names of existing files: the file system knows. It is asked first
    // because names that differ only in case may be two different files here.
    struct stat sa, sb;
    // When both exist, device and inode decide, so names that differ only in case may still be two
    // files.
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // When either does not exist, names equal apart from case count as the same file.
    if (gen_strcasecmp(a, b) == 0) return 1;
    char* fa = gen_getfullpathname(a);
    char* fb = gen_getfullpathname(b);
    int result = 0;
    if (fa && fb) {
        auto trim = [](char* s) {
            size_t n = strlen(s);
            // Removes one trailing separator, so "/a/b/" matches "/a/b".
            if (n > 0 && (s[n - 1] == '/' || s[n - 1] == '\\')) s[n - 1] = '\0';
        };
        trim(fa);
        trim(fb);
        result = strlen(fa) == strlen(fb) && gen_strcasecmp(fa, fb) == 0;
    }
    dfree(fa);
    dfree(fb);
    return result;
}

int gen_samefile_fast(const char* a, const char* b)
{
    const char* ba = gen_basename(a);
    const char* bb = gen_basename(b);
    // Non-empty base names that differ apart from case give 0 without any stat, even for two links
    // to one file.
    if (ba && bb && ba[0] && bb[0] && gen_strcasecmp(ba, bb) != 0) return 0;
    return gen_samefile(a, b);
}

// ---- tests ----------------------------------------------------------------------------------

void gen_tempname_set_pid_for_testing(int32_t pid)
{
    // A negative value goes back to the real process id.
    pid_override = pid;
}

void gen_tempname_set_counter_for_testing(int32_t counter)
{
    name_counter = counter;
}

void gen_diriter_reset_for_testing(void)
{
    // Releases the cached directory only when it is a copy of a fallback.
    if (tmpdir_owned) dfree(const_cast<char*>(tmpdir_cache));
    tmpdir_cache = nullptr;
    tmpdir_owned = false;
    name_counter = 0;
    dfree(second_dir);
    second_dir = nullptr;
    pid_override = -1;
}
