/*
 * Implements whole-file and directory operations on top of POSIX calls and the host library's
 * path, directory-iterator and file helpers. Two holders in the anonymous namespace release what
 * helpers hand back: Owned frees a returned path string through gen_free_hook, and DirIter closes
 * an iterator only when it opened. Permission changes go through read_mode and chmod_change, which
 * read the present permission bits before changing them, so callers get the old mode back and can
 * restore it after a retry. Tree removal is recursive: gen_rmtree walks with remove_contents,
 * which calls gen_rmtree again for subdirectories and gen_remove_file for files, and unlinks
 * symbolic links without following them.
 */
#include "shared/gen_fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_file.h"
#include "shared/gen_host.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

// Frees the held string when the scope ends, so every return path of a caller releases it. Copying
// is deleted so the pointer is freed once only.
struct Owned {
    char* p = nullptr;
    explicit Owned(char* s) : p(s) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { gen_free_hook(p); }
};

// open records whether gen_diriter_open returned 1; the destructor closes only in that case, so a
// failed open is never closed.
struct DirIter {
    gen_diriter it;
    bool open = false;
    explicit DirIter(const char* dir) { open = gen_diriter_open(&it, dir) == 1; }
    DirIter(const DirIter&) = delete;
    DirIter& operator=(const DirIter&) = delete;
    ~DirIter()
    {
        if (open) gen_diriter_close(&it);
    }
};

// Read and write errors are given as EINVAL on some hosts' transient
// conditions; such a call is made again, a bounded number of times.
constexpr int kEinvalRetries = 10;

// Keeps the permission bits together with the set-user-ID, set-group-ID and sticky bits; the file
// type bits are dropped by read_mode.
constexpr uint32_t kPermMask = 07777;
// The base assumed when a file's mode cannot be read, used by chmod_change and gen_getmode.
constexpr uint32_t kUnreadableMode = 0664;

bool is_sep(char c)
{
    // Both slash forms count, so names written with backslashes are trimmed and tested the same
    // way.
    return c == '/' || c == '\\';
}

// A root that lacks its separator gets one; any other name loses one
// trailing separator.
std::string adjust_dir_name(const char* name)
{
    // Names of one character are left alone, so "/" is never emptied; "dir/" becomes "dir", while
    // a root without its separator gets "/" appended.
    std::string s(name);
    if (s.size() > 1) {
        if (gen_path_is_root(name, static_cast<int>(s.size()))) {
            if (!is_sep(s.back())) s += '/';
        } else if (is_sep(s.back())) {
            s.pop_back();
        }
    }
    return s;
}

bool read_mode(const char* name, uint32_t* mode)
{
    // A null name or a failing stat returns false and leaves *mode untouched. stat follows links,
    // so a link reports its target's bits.
    struct stat st {};
    if (!name || ::stat(name, &st) != 0) return false;
    *mode = static_cast<uint32_t>(st.st_mode) & kPermMask;
    return true;
}

uint32_t chmod_change(const char* name, uint32_t base, uint32_t clear, uint32_t set)
{
    // The new mode is (base & ~clear) | set; for example base 0644 with clear 0222 gives 0444. The
    // chmod result is ignored, and the return is the mode before the change, or 0 when it could
    // not be read, which callers pass back to chmod to restore it.
    uint32_t old = 0;
    bool known = read_mode(name, &old);
    if (base == 0) base = known ? old : kUnreadableMode;
    if (name) (void)::chmod(name, static_cast<mode_t>((base & ~clear) | set));
    return known ? old : 0;
}

int64_t read_again_on_einval(int fd, void* buf, uint64_t n)
{
    // Makes at most kEinvalRetries + 1 attempts (11). EINTR is retried like EINVAL; a count of 0
    // or more, or any other error, ends the loop at once, and the last result is returned with
    // errno as the read left it.
    int64_t r = -1;
    for (int i = 0; i <= kEinvalRetries; ++i) {
        r = gen_read(fd, buf, n);
        if (r >= 0 || (errno != EINVAL && errno != EINTR)) break;
    }
    return r;
}

// Copies every byte of in to out: true when all was read and written.
bool copy_fd(int in, int out)
{
    // Copies in chunks of 8192 bytes. A write counts as failed unless gen_write reports exactly
    // the bytes just read.
    char buf[8192];
    for (;;) {
        int64_t n = read_again_on_einval(in, buf, sizeof buf);
        // A read of 0 is end of file, so an empty source copies nothing and succeeds.
        if (n == 0) return true;
        if (n < 0) return false;
        if (gen_write(out, buf, static_cast<uint64_t>(n)) != n) return false;
    }
}

// The walk shared by gen_rmtree and gen_rmtree_contents.
void remove_contents(const char* dir)
{
    DirIter d(dir);
    if (!d.open) return;
    gen_diriter_set_options(&d.it, 0, 1, 0);
    while (gen_diriter_next(&d.it)) {
        const char* path = d.it.path;
        // The link test comes before is_directory, so a link to a directory is unlinked instead of
        // being recursed into; each removal failure is ignored here and shows up only when the
        // caller's final rmdir fails.
        if (!path) continue;
        if (gen_islink(path))
            (void)V_unlink(path);  // the link goes, never what it points to
        else if (d.it.is_directory)
            (void)gen_rmtree(path);
        else
            (void)gen_remove_file(path);
    }
}

}  // namespace

// ---- type tests -------------------------------------------------------------------

int gen_isdir(const char* name)
{
    // A null or empty name gives -1. The name is adjusted first, so "dir/" is tested as "dir".
    // When V_is_on() is false a plain stat is tried; if that fails, or V_is_on() is true, the
    // gen_stat64 mode is tested with mask 0xF000 against 0x4000, and a failing gen_stat64 gives 0.
    if (!name || !*name) return -1;
    std::string n = adjust_dir_name(name);
    if (!V_is_on()) {
        struct stat st {};
        if (::stat(n.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 1 : 0;
    }
    gen_stat_record rec;
    if (gen_stat64(n.c_str(), &rec) != 0) return 0;
    return (rec.mode & 0xF000u) == 0x4000u ? 1 : 0;
}

int gen_isdir_in(const char* dir, const char* name)
{
    // The joined name is freed by Owned after the test.
    Owned p(gen_path_join_if_relative(dir, name));
    return gen_isdir(p.p);
}

int gen_isexe(const char* name)
{
    if (!name || !*name) return -1;
    struct stat st {};
    // stat follows links, so a link to an executable file counts; access with X_OK checks against
    // the real user and group IDs.
    if (::stat(name, &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return 0;
    return ::access(name, X_OK) == 0 ? 1 : 0;
}

int gen_islink(const char* name)
{
    struct stat st {};
    if (!name || !*name || ::lstat(name, &st) != 0) return 0;
    return S_ISLNK(st.st_mode) ? 1 : 0;
}

int gen_readlink(const char* name, char* buf, int32_t size)
{
    if (!gen_islink(name) || !buf || size <= 0) return -1;
    // readlink writes no NUL, so at most size - 1 bytes are read and the terminator is put at
    // buf[n]; a target "abcdef" with size 4 gives "abc". A longer target is cut without notice.
    ssize_t n = ::readlink(name, buf, static_cast<size_t>(size - 1));
    if (n < 0) return -1;
    buf[n] = '\0';
    return 1;
}

int gen_dir_is_empty(const char* dir)
{
    // 1 only for a directory whose iterator opens and yields no entry; a missing name, a
    // non-directory or a directory that cannot be opened all give 0.
    if (gen_isdir(dir) != 1) return 0;
    DirIter d(dir);
    if (!d.open) return 0;
    gen_diriter_set_options(&d.it, 0, 1, 0);
    return gen_diriter_next(&d.it) ? 0 : 1;
}

int gen_is_vcs_name(const char* name)
{
    // An exact, case-sensitive match against three fixed names; null gives 0.
    if (!name) return 0;
    return (std::strcmp(name, "CVS") == 0 || std::strcmp(name, ".svn") == 0 ||
            std::strcmp(name, ".cvslog") == 0)
               ? 1
               : 0;
}

// ---- permission bits ----------------------------------------------------------------

uint32_t gen_chmod_remove_read(const char* name, uint32_t base)
{
    return chmod_change(name, base, 0444, 0);
}

uint32_t gen_chmod_remove_write(const char* name, uint32_t base)
{
    return chmod_change(name, base, 0222, 0);
}

uint32_t gen_chmod_add_read(const char* name, uint32_t base)
{
    // Sets read for owner and group only (0440); read for others is not added.
    return chmod_change(name, base, 0, 0440);
}

uint32_t gen_chmod_add_write(const char* name, uint32_t base)
{
    return chmod_change(name, base, 0, 0220);
}

// Takes no base: the present mode, or 0 when it cannot be read, gets owner and group execute
// (0110), so an unreadable mode becomes just 0110.
uint32_t gen_chmod_add_exec(const char* name)
{
    uint32_t old = 0;
    bool known = read_mode(name, &old);
    if (name) (void)::chmod(name, static_cast<mode_t>((known ? old : 0) | 0110));
    return known ? old : 0;
}

uint32_t gen_chmod_add_readwrite(const char* name, uint32_t base)
{
    // Used by the removal and touch paths to open up a file before a retry; the returned old mode
    // is what they restore.
    return chmod_change(name, base, 0, 0660);
}

uint32_t gen_chmod_owner_write(const char* name, uint32_t base)
{
    // Clears group and other write (0022) and sets owner write (0200): base 0664 becomes 0644.
    return chmod_change(name, base, 0022, 0200);
}

uint32_t gen_getmode(const char* name, uint32_t* mode)
{
    uint32_t m = 0;
    bool known = read_mode(name, &m);
    // *mode is written only when it held 0, so a value the caller set beforehand is kept.
    if (mode && *mode == 0) *mode = known ? m : kUnreadableMode;
    return known ? m : 0;
}

uint32_t gen_copy_mode(const char* target, const char* source)
{
    uint32_t m = 0;
    // The chmod result is not checked, so source's mode is returned even when changing target
    // failed.
    if (!read_mode(source, &m) || !target) return 0;
    (void)::chmod(target, static_cast<mode_t>(m));
    return m;
}

// ---- directories ------------------------------------------------------------------

int gen_mkdir_raw(const char* name, int mode)
{
    if (!name) return -1;
    // The mode given is further masked by the process umask, as with mkdir.
    return ::mkdir(name, static_cast<mode_t>(mode));
}

int gen_mkdir(const char* name, int mode)
{
    if (!name || !*name) {
        errno = ENOENT;
        return -1;
    }
    std::string n = adjust_dir_name(name);
    int r = gen_mkdir_raw(n.c_str(), mode);
    // EEXIST counts as success only when the existing entry is a directory; errno is saved around
    // gen_isdir, so a file in the way still reports EEXIST.
    if (r != 0 && errno == EEXIST) {
        int e = errno;
        if (gen_isdir(n.c_str()) == 1) return 0;
        errno = e;
        return -1;
    }
    return r;
}

int gen_mkdir_p(const char* name, int mode)
{
    if (!name) return -1;
    // Ancestors are created first by recursing on gen_dirname; the strcmp stops at a name that is
    // its own dirname, such as "/". For "a/b/c" the calls reach "a", then create "a/b" and
    // "a/b/c". Failures on ancestors are ignored and only the final gen_mkdir reports.
    Owned parent(gen_dirname(name));
    if (parent.p && *parent.p && std::strcmp(parent.p, name) != 0 && gen_isdir(parent.p) != 1)
        (void)gen_mkdir_p(parent.p, mode);
    return gen_mkdir(name, mode);
}

int gen_mkdir_p_ok(const char* name, int mode)
{
    // Returns 1 or 0 instead of 0 or -1. An existing directory and a null or empty name count as
    // success, and the first ancestor that cannot be made stops the descent.
    if (!name || !*name || gen_isdir(name) == 1) return 1;
    Owned parent(gen_dirname(name));
    if (parent.p && *parent.p && std::strcmp(parent.p, name) != 0 && !gen_mkdir_p_ok(parent.p, mode))
        return 0;
    return gen_mkdir(name, mode) == 0 ? 1 : 0;
}

int gen_rmtree(const char* dir)
{
    if (!dir || !*dir) return -1;
    // A tree named through a link: only the link is removed.
    if (gen_islink(dir)) return V_unlink(dir);
    // rmdir only removes an empty directory, so the contents go first; the rmdir result is the
    // return value, so anything left behind shows as failure.
    remove_contents(dir);
    return ::rmdir(dir);
}

// The directory may be named through a link: its contents are what the
// caller asked to remove. Links inside are still removed as links.
int gen_rmtree_contents(const char* dir)
{
    // Always returns 0; the named directory itself stays.
    if (dir && *dir) remove_contents(dir);
    return 0;
}

namespace {

// Removes the files (not directories) directly in dir that keep() does not
// spare.
template <class Keep>
void remove_files_if(const char* dir, Keep keep)
{
    DirIter d(dir);
    if (!d.open) return;
    gen_diriter_set_options(&d.it, 1, 1, 0);
    while (const char* name = gen_diriter_next(&d.it)) {
        // The keep callback gets the entry name from gen_diriter_next and its full path; entries
        // without a path are skipped and removal failures are ignored.
        if (d.it.path && !keep(name, d.it.path)) (void)gen_remove_file(d.it.path);
    }
}

}  // namespace

int gen_remove_files(const char* dir)
{
    // Spares nothing, so every file the iterator yields is removed.
    remove_files_if(dir, [](const char*, const char*) { return false; });
    return 0;
}

int gen_remove_files_with_ext(const char* dir, const char* ext)
{
    // A file is kept when gen_has_extension says it lacks ext, so only files with ext are removed.
    remove_files_if(dir, [ext](const char* name, const char*) { return !gen_has_extension(name, ext); });
    return 0;
}

int gen_remove_files_except(const char* dir, const char* keep1, const char* keep2, const char* keep3)
{
    // keep1 to keep3 are compared with the full path, not the bare name, and a null one is
    // skipped.
    remove_files_if(dir, [=](const char*, const char* path) {
        for (const char* k : {keep1, keep2, keep3})
            if (k && std::strcmp(k, path) == 0) return true;
        return false;
    });
    return 0;
}

int gen_move_files(const char* src_dir, const char* dst_dir, const char* pattern)
{
    // Without a target the files would land in the current directory.
    if (!dst_dir) return 0;
    DirIter d(src_dir);
    if (!d.open) return 0;
    gen_diriter_set_options(&d.it, 1, 1, 0);
    // A null pattern or "*" means no filter. Each entry is moved to dst_dir under its base name,
    // move failures are ignored, and the result is always 0.
    if (pattern && std::strcmp(pattern, "*") != 0) gen_diriter_set_filter(&d.it, 0, pattern);
    while (gen_diriter_next(&d.it)) {
        if (!d.it.path) continue;
        Owned target(gen_path_join(dst_dir, gen_basename(d.it.path)));
        (void)gen_move_file(d.it.path, target.p);
    }
    return 0;
}

// ---- files ---------------------------------------------------------------------------

int gen_remove_file(const char* name)
{
    // Directories are refused. A failed first unlink may be a permission problem, so read and
    // write are added and the unlink retried; if that fails as well, the old mode is put back with
    // errno kept from the unlink.
    if (!name || !*name || gen_isdir(name) == 1) return -1;
    if (V_unlink(name) == 0) return 0;
    // A link's permissions are those of its target, which is not ours to
    // change.
    if (gen_islink(name)) return -1;
    uint32_t old = gen_chmod_add_readwrite(name, 0);
    int r = V_unlink(name);
    if (r != 0 && old != 0) {
        int e = errno;
        (void)::chmod(name, static_cast<mode_t>(old));
        errno = e;
    }
    return r;
}

int gen_rename_replace(const char* old_name, const char* new_name)
{
    // Both names must be non-empty and neither may name a directory; otherwise errno is set to
    // EINVAL.
    if (!old_name || !*old_name || !new_name || !*new_name || gen_isdir(new_name) == 1 ||
        gen_isdir(old_name) == 1) {
        errno = EINVAL;
        return -1;
    }
    int r = ::rename(old_name, new_name);
    // rename replaces an existing file here. Only a failure that says the
    // destination is in the way justifies removing it: a missing source or
    // a rename across file systems must leave the destination alone.
    if (r != 0 && errno == EEXIST) {
        (void)gen_remove_file(new_name);
        r = ::rename(old_name, new_name);
    }
    return r;
}

int gen_move_file(const char* old_name, const char* new_name)
{
    // When the rename fails, for example across file systems, the file is copied and the source
    // removed. A failed copy leaves the source in place, and a failed removal of the source does
    // not change the result 0.
    if (gen_rename_replace(old_name, new_name) == 0) return 0;
    int r = gen_copy_file(old_name, new_name);
    if (r == 0) (void)gen_remove_file(old_name);
    return r;
}

int gen_copy_file_data(const char* src, const char* dst)
{
    if (!src || !dst) return -1;
    int in = gen_copy_open_source(src, dst);
    if (in < 0) return -1;
    // The target is created with 0666, subject to the umask; errno from V_creat is kept across the
    // close of the source descriptor.
    int out = V_creat(dst, 0666);
    if (out < 0) {
        int e = errno;
        ::close(in);
        errno = e;
        return -1;
    }
    return gen_copy_finish(in, out, copy_fd(in, out), dst);
}

int gen_copy_file_with_mode(const char* src, const char* dst)
{
    int r = gen_copy_file_data(src, dst);
    if (r == 0) (void)gen_copy_mode(dst, src);
    return r;
}

int gen_copy_file_replace(const char* src, const char* dst)
{
    if (!src || !dst) return -1;
    // errno is cleared first, so a failing open that sets no errno is reported as ENOENT.
    errno = 0;
    int in = gen_copy_open_source(src, dst);
    if (in < 0) {
        if (errno == 0) errno = ENOENT;
        return -1;
    }
    int out = V_creat(dst, 0666);
    // When the target cannot be created it is removed and creation tried once more; a second
    // failure reports its own errno, or EPERM when none was set.
    if (out < 0) {
        (void)gen_remove_file(dst);
        errno = 0;
        out = V_creat(dst, 0666);
        if (out < 0) {
            int e = errno;
            ::close(in);
            errno = e != 0 ? e : EPERM;
            return -1;
        }
    }
    int r = gen_copy_finish(in, out, copy_fd(in, out), dst);
    if (r == 0) (void)gen_copy_mode(dst, src);
    return r;
}

int gen_compare_files(const char* a, const char* b)
{
    const char* names[2] = {a, b};
    int fds[2] = {-1, -1};
    int64_t sizes[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        gen_stat_record st;
        if (names[i] && gen_stat64(names[i], &st) == 0)
            fds[i] = gen_open_vp(names[i], O_RDONLY | O_CLOEXEC, 0);
        if (fds[i] < 0) {
            gen_error("Could not open file: %s", names[i]);
            // When the second file fails the first descriptor is closed; when the first fails
            // nothing is open yet.
            if (i == 1) ::close(fds[0]);
            return -1;
        }
        sizes[i] = st.size;
    }
    int result = 0;
    if (sizes[0] != sizes[1]) {
        result = 1;
    } else {
        char b1[8192], b2[8192];
        for (;;) {
            int64_t n1 = read_again_on_einval(fds[0], b1, sizeof b1);
            if (n1 <= 0) {
                result = n1 < 0 ? -1 : 0;
                break;
            }
            // The second file gives as many bytes, read until complete.
            int64_t n2 = 0;
            // A read of the second file may return fewer bytes than asked, so it is read until it
            // has n1 bytes; ending short gives -1.
            while (n2 < n1) {
                int64_t r = read_again_on_einval(fds[1], b2 + n2, static_cast<uint64_t>(n1 - n2));
                if (r <= 0) break;
                n2 += r;
            }
            if (n2 != n1) {
                result = -1;
                break;
            }
            if (std::memcmp(b1, b2, static_cast<size_t>(n1)) != 0) {
                result = 1;
                break;
            }
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
}

int gen_touch(const char* name)
{
    if (!name || !*name) return -1;
    // O_EXCL creates the file only when it is absent, so EEXIST means it exists; its times are
    // then set to now by utimensat with null times.
    int fd = V_open(name, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno != EEXIST) return -1;
    errno = 0;
    int r = ::utimensat(AT_FDCWD, name, nullptr, 0);
    // On EACCES read and write are added for the retry, and the old mode is restored with errno
    // kept from the retried call.
    if (r != 0 && errno == EACCES) {
        uint32_t old = gen_chmod_add_readwrite(name, 0);
        r = ::utimensat(AT_FDCWD, name, nullptr, 0);
        int e = errno;
        if (old != 0) (void)::chmod(name, static_cast<mode_t>(old));
        errno = e;
    }
    return r;
}

int gen_utime(const char* name, int64_t atime, int64_t mtime, int now)
{
    if (!name) return -1;
    // A non-zero now ignores atime and mtime and sets both to the current time; otherwise both are
    // set in whole seconds.
    if (now) return ::utimensat(AT_FDCWD, name, nullptr, 0);
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, name, ts, 0);
}
