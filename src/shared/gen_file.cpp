#include "shared/gen_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/platform/platform_file.h"
#include "shared/platform/platform_host.h"
#include "shared/varne.h"

// ---- plain wrappers -------------------------------------------------------------

int gen_creat(const char* path, int mode)
{
    return V_raw_creat(path, mode);
}

// The retry while interrupted and the close-on-exec of streams are done by
// the plain calls of the viewpath layer; repeating them here would multiply
// the number of attempts.
int gen_open(const char* path, int flags, int mode)
{
    return V_raw_open(path, flags, mode);
}

FILE* gen_fopen(const char* path, const char* mode)
{
    return V_raw_fopen(path, mode);
}

FILE* gen_freopen(const char* path, const char* mode, FILE* stream)
{
    return V_raw_freopen(path, mode, stream);
}

int gen_creat_vp(const char* path, int mode)
{
    return V_creat(path, mode);
}

int gen_open_vp(const char* path, int flags, int mode)
{
    return V_open(path, flags, mode);
}

FILE* gen_fopen_vp(const char* path, const char* mode)
{
    return V_fopen(path, mode);
}

FILE* gen_freopen_vp(const char* path, const char* mode, FILE* stream)
{
    return V_freopen(path, mode, stream);
}

int64_t gen_ftell64(FILE* stream)
{
    if (!stream) return -1;
    return static_cast<int64_t>(::ftello(stream));
}

int gen_fseek64(FILE* stream, int64_t offset, int origin)
{
    if (!stream) return -1;
    return ::fseeko(stream, static_cast<off_t>(offset), origin);
}

int64_t gen_lseek64(int fd, int64_t offset, int origin)
{
    return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), origin));
}

static void to_record(const struct stat& st, gen_stat_record* rec)
{
    *rec = gen_stat_record{};
    rec->dev = static_cast<uint64_t>(st.st_dev);
    rec->mode = static_cast<uint32_t>(st.st_mode);
    rec->nlink = static_cast<int32_t>(st.st_nlink);
    rec->uid = static_cast<int32_t>(st.st_uid);
    rec->gid = static_cast<int32_t>(st.st_gid);
    rec->rdev = static_cast<uint64_t>(st.st_rdev);
    rec->size = static_cast<int64_t>(st.st_size);
    rec->size_low = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
    rec->atime = static_cast<int64_t>(st.st_atime);
    rec->mtime = static_cast<int64_t>(st.st_mtime);
    rec->ctime = static_cast<int64_t>(st.st_ctime);
    rec->ino = static_cast<uint64_t>(st.st_ino);
}

int gen_stat64(const char* path, gen_stat_record* rec)
{
    if (!path || !rec) return -1;
    struct stat st {};
    int r = ::stat(path, &st);
    if (r == 0 && S_ISREG(st.st_mode)) {
        // The size of a regular file is checked against its end. Only a
        // regular file is opened: opening a FIFO would block, and the end of
        // a directory means nothing. The descriptor is checked once more, in
        // case the name was replaced meanwhile.
        int saved = errno;
        int fd = V_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd >= 0) {
            struct stat fst {};
            if (::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode)) {
                off_t end = ::lseek(fd, 0, SEEK_END);
                if (end >= 0 && end != st.st_size) st.st_size = end;
            }
            ::close(fd);
        }
        errno = saved;
    }
    to_record(r == 0 ? st : (struct stat){}, rec);
    return r;
}

int gen_fstat64(int fd, gen_stat_record* rec)
{
    if (!rec) return -1;
    struct stat st {};
    int r = ::fstat(fd, &st);
    to_record(r == 0 ? st : (struct stat){}, rec);
    return r;
}

int64_t gen_file_size(const char* path)
{
    gen_stat_record st;
    if (gen_stat64(path, &st) != 0) return -1;
    return st.size;
}

namespace {

// What a name that is no regular file and no directory is, for a message.
const char* specialKind(mode_t mode)
{
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "no regular file";
}

}  // namespace

int gen_open_regular_read(const char* path, const char** kind)
{
    if (kind) *kind = nullptr;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK opens a FIFO at once; a socket fails the open (ENXIO), so
    // its type comes from the name.
    const int fd = V_raw_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    const int saved = errno;
    struct stat st {};
    const bool known = fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(path, &st) == 0;
    if (fd >= 0 && !known) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (known && !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
        } else {
            if (kind) *kind = specialKind(st.st_mode);
            errno = EINVAL;
        }
        return -1;
    }
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    // Reads of a regular file never wait; the flag goes all the same, so
    // that the descriptor is an ordinary one.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// ---- copying ---------------------------------------------------------------------

int gen_copy_open_source(const char* src, const char* dst)
{
    // Untranslated bytes, as the copy has always asked for; kept from children.
    int in = V_open(src, kvt_open_flags_from_windows(KVT_WIN_O_BINARY | KVT_WIN_O_NOINHERIT), 0);
    if (in < 0) return -1;
    if (kvt_fd_is_path(in, dst)) {
        ::close(in);
        errno = EINVAL;
        return -1;
    }
    return in;
}

int gen_copy_finish(int in, int out, bool ok, const char* dst)
{
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (ok) return 0;
    int e = errno;
    (void)gen_remove_file(dst);
    errno = e;
    return -1;
}

int gen_copy_file(const char* src, const char* dst)
{
    if (!src || !dst) return -1;
    int in = gen_copy_open_source(src, dst);
    if (in < 0) return -1;
    int out = V_creat(dst, 0666);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    char buf[8192];
    bool ok = true;
    for (;;) {
        int64_t n = gen_read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // A failed read is a failed copy: a destination cut short must not
        // pass for a complete one.
        if (n < 0 || gen_write(out, buf, static_cast<uint64_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    if (gen_copy_finish(in, out, ok, dst) != 0) return -1;
    gen_stat_record st;
    if (gen_stat64(src, &st) == 0) (void)::chmod(dst, static_cast<mode_t>(st.mode & 07777));
    return 0;
}

// ---- mapping ------------------------------------------------------------------------

void* gen_mmap_file(const char* path, uint64_t length, int64_t offset, int read_only, int copy_on_write,
                    gen_mmap_record** out)
{
    if (out) *out = nullptr;
    if (!path || !out) return nullptr;
    int fd = V_open(
        path,
        kvt_open_flags_from_windows((read_only ? KVT_WIN_O_RDONLY : KVT_WIN_O_RDWR) | KVT_WIN_O_NOINHERIT),
        0);
    if (fd < 0) return nullptr;
    void* r = gen_mmap_handle(fd, length, offset, read_only, copy_on_write, out);
    ::close(fd);
    return r;
}

void* gen_mmap_handle(int fd, uint64_t length, int64_t offset, int read_only, int copy_on_write,
                      gen_mmap_record** out)
{
    if (out) *out = nullptr;
    if (fd < 0 || offset < 0 || !out) return nullptr;
    uint64_t gran = kvt_alloc_granularity();
    uint64_t rem = static_cast<uint64_t>(offset) % gran;
    uint64_t view_off = static_cast<uint64_t>(offset) - rem;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (length == 0) {
        // No length: the view runs to the end of the file.
        if (size <= static_cast<uint64_t>(offset)) return nullptr;
        length = size - static_cast<uint64_t>(offset);
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(static_cast<uint64_t>(offset), length, &end) ||
        end > static_cast<uint64_t>(INT64_MAX))
        return nullptr;
    uint64_t view_len = length + rem;
    if (end > size) {
        // A writable mapping grows the file to cover the view (touching
        // pages past the end would raise SIGBUS); a read-only one cannot.
        if (read_only) return nullptr;
        if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return nullptr;
    }
    int prot = PROT_READ;
    if (!read_only || copy_on_write) prot |= PROT_WRITE;
    void* base = ::mmap(nullptr, static_cast<size_t>(view_len), prot,
                        copy_on_write ? MAP_PRIVATE : MAP_SHARED, fd, static_cast<off_t>(view_off));
    if (base == MAP_FAILED) return nullptr;
    auto* rec = static_cast<gen_mmap_record*>(gen_alloc_hook(1, sizeof(gen_mmap_record)));
    rec->length = view_len;
    rec->base = base;
    *out = rec;
    return static_cast<char*>(base) + rem;
}

int gen_munmap_file(gen_mmap_record* rec)
{
    if (!rec) return -1;
    int r = ::munmap(rec->base, static_cast<size_t>(rec->length));
    gen_free_hook(rec);
    return r == 0 ? 0 : -1;
}

// ---- checked I/O ---------------------------------------------------------------------

FILE* gen_safe_fopen(const char* path, const char* desc, const char* mode)
{
    const char* direction = nullptr;
    bool append = false;
    for (const char* p = mode; p && *p; ++p) {
        if (*p == 'r') {
            direction = "input";
            break;
        }
        if (*p == 'w') {
            direction = "output";
            break;
        }
        if (*p == 'a') {
            direction = "output";
            append = true;
            break;
        }
    }
    FILE* f = nullptr;
    if (gen_isdir(path) == 1) {
        errno = EISDIR;
    } else {
        f = gen_fopen_vp(path, mode);
        if (f && append) (void)gen_fseek64(f, 0, SEEK_END);
    }
    if (!f) {
        if (desc)
            PERROR_EXIT(1, "Unable to open %s '%s' for %s", desc, path, direction);
        else
            PERROR_EXIT(1, "Unable to open %s for %s", path, direction);
    }
    return f;
}

static void read_error(const char* name)
{
    if (name)
        gen_perror("Error reading from '%s'", name);
    else
        gen_perror("Error reading from file");
}

static void write_error(const char* name)
{
    if (name)
        gen_perror("Error writing to '%s'", name);
    else
        gen_perror("Error writing to file");
}

// fread/fwrite of count elements of size bytes, after checking that the
// product fits; an empty request transfers nothing and is no error, a
// negative size or count transfers nothing and is reported.
static int64_t checked_transfer(bool reading, const char* name, void* buf, int64_t size, int64_t count,
                                FILE* stream)
{
    if (size == 0 || count == 0) return 0;
    uint64_t bytes = 0;
    if (!stream || size < 0 || count < 0 ||
        __builtin_mul_overflow(static_cast<uint64_t>(size), static_cast<uint64_t>(count), &bytes)) {
        errno = stream ? EINVAL : EBADF;
        reading ? read_error(name) : write_error(name);
        return 0;
    }
    size_t n = reading ? ::fread(buf, static_cast<size_t>(size), static_cast<size_t>(count), stream)
                       : ::fwrite(buf, static_cast<size_t>(size), static_cast<size_t>(count), stream);
    if (reading ? n == 0 : n < static_cast<size_t>(count)) reading ? read_error(name) : write_error(name);
    return static_cast<int64_t>(n);
}

int32_t gen_safe_fread(const char* name, void* buf, int32_t size, int32_t count, FILE* stream)
{
    if (!buf) {
        gen_error("internal: null buffer passed to gen_safe_fread");
        return -1;
    }
    return static_cast<int32_t>(checked_transfer(true, name, buf, size, count, stream));
}

int64_t gen_safe_fread64(const char* name, void* buf, int64_t size, int64_t count, FILE* stream)
{
    if (!buf) {
        gen_error("internal: null buffer passed to gen_safe_fread64");
        return -1;
    }
    return checked_transfer(true, name, buf, size, count, stream);
}

void* gen_safe_fread_block(const char* name, FILE* stream, void* buf, int64_t size)
{
    if (size <= 0) return buf;
    if (!buf) buf = gen_alloc_hook(1, static_cast<uint64_t>(size));
    (void)checked_transfer(true, name, buf, size, 1, stream);
    return buf;
}

int32_t gen_safe_fwrite(const char* name, const void* buf, int32_t size, int32_t count, FILE* stream)
{
    if (!buf && size > 0 && count > 0) {
        errno = EINVAL;
        write_error(name);
        return 0;
    }
    return static_cast<int32_t>(checked_transfer(false, name, const_cast<void*>(buf), size, count, stream));
}

int64_t gen_safe_fwrite64(const char* name, const void* buf, int64_t size, int64_t count, FILE* stream)
{
    if (!buf && size > 0 && count > 0) {
        errno = EINVAL;
        write_error(name);
        return 0;
    }
    return checked_transfer(false, name, const_cast<void*>(buf), size, count, stream);
}

int gen_safe_fclose(const char* name, const char* desc, FILE* stream)
{
    int r = -1;
    if (stream) {
        r = ::fclose(stream);
        if (r == 0) return 0;
    }
    int e = errno;
    char* label = desc ? gen_strdup_printf("%s '%s'", desc, name) : gen_strdup_printf("%s", name);
    errno = e;
    if (!stream) {
        gen_error("Attempt to close NULL file %s", label);
        r = -1;
    } else {
        gen_perror("Error closing %s", label);
    }
    gen_free_hook(label);
    return r;
}

int gen_safe_fseek(const char* name, FILE* stream, int32_t offset, int origin)
{
    int r = -1;
    if (stream)
        r = ::fseek(stream, offset, origin);
    else
        errno = EBADF;
    if (r < 0) {
        if (name)
            PERROR_EXIT(1, "seek failed to %d in '%s'", offset, name);
        else
            PERROR_EXIT(1, "seek failed to %d in file", offset);
    }
    return r;
}

int gen_safe_fseek64(const char* name, FILE* stream, int64_t offset, int origin)
{
    int r = -1;
    if (stream)
        r = gen_fseek64(stream, offset, origin);
    else
        errno = EBADF;
    if (r < 0) {
        if (name)
            PERROR_EXIT(1, "seek failed to 0x%I64x in '%s'", offset, name);
        else
            PERROR_EXIT(1, "seek failed to 0x%I64x in file", offset);
    }
    return r;
}

static constexpr uint64_t kMaxCount32 = 0xFFFFFFFFu;

int64_t gen_read(int fd, void* buf, uint64_t count)
{
    if (count > kMaxCount32) {
        gen_error("gen_read(): count exceeds unsigned 32-bit range");
        count = kMaxCount32;
    }
    return static_cast<int64_t>(::read(fd, buf, static_cast<size_t>(count)));
}

int64_t gen_write(int fd, const void* buf, uint64_t count)
{
    if (count > kMaxCount32) {
        gen_error("gen_write(): count exceeds unsigned 32-bit range");
        count = kMaxCount32;
    }
    return static_cast<int64_t>(::write(fd, buf, static_cast<size_t>(count)));
}

// ---- writing where a reader drains the file ---------------------------------------------

int gen_stream_is_regular(FILE* stream)
{
    if (!stream) return -1;
    struct stat st {};
    if (::fstat(::fileno(stream), &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

namespace {

int reply_descriptor = -1;
int warning_descriptor = -1;

// Whether st is the file of the program's descriptor fd. A device that is
// not a terminal (/dev/null) carries nothing to a reader of what fd
// carries: output sent there as well corrupts nothing, so it does not
// count.
bool is_file_of(int fd, const struct stat& st)
{
    if (fd < 0) return false;
    struct stat own {};
    return ::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino &&
           !(S_ISCHR(own.st_mode) && !::isatty(fd));
}

gen_output_kind output_kind(const struct stat& st, int fd)
{
    if (is_file_of(reply_descriptor, st)) return GEN_OUTPUT_REPLY;
    if (is_file_of(warning_descriptor, st)) return GEN_OUTPUT_WARNINGS;
    if (S_ISREG(st.st_mode)) return GEN_OUTPUT_REGULAR;
    if (S_ISFIFO(st.st_mode)) return GEN_OUTPUT_FIFO;
    if (fd >= 0 && ::isatty(fd)) return GEN_OUTPUT_TERMINAL;
    return GEN_OUTPUT_OTHER;
}

}  // namespace

void gen_set_reply_descriptor(int fd)
{
    reply_descriptor = fd;
}

void gen_set_warning_descriptor(int fd)
{
    warning_descriptor = fd;
}

namespace {

gen_file_key file_id_of(const struct stat& st)
{
    gen_file_key id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    return id;
}

}  // namespace

gen_output_kind gen_output_kind_of_name(const char* path, gen_file_key* id)
{
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) return GEN_OUTPUT_UNKNOWN;
    if (id) *id = file_id_of(st);
    return output_kind(st, -1);
}

gen_output_kind gen_output_kind_of_stream(FILE* stream, gen_file_key* id)
{
    struct stat st {};
    if (!stream || ::fstat(::fileno(stream), &st) != 0) return GEN_OUTPUT_UNKNOWN;
    if (id) *id = file_id_of(st);
    return output_kind(st, ::fileno(stream));
}

bool gen_name_in_system_folder(const char* path)
{
    if (!path || !*path) return false;
    const char* slash = std::strrchr(path, '/');
    const std::string folder = !slash          ? std::string(".")
                               : slash == path ? std::string("/")
                                               : std::string(path, slash);
    struct stat here {};
    if (::stat(folder.c_str(), &here) != 0) return false;
    struct stat root {};
    const bool have_root = ::stat("/", &root) == 0;
    for (const char* tree : {"/dev", "/proc", "/sys"}) {
        struct stat top {};
        if (::stat(tree, &top) != 0) continue;
        if (top.st_dev == here.st_dev && top.st_ino == here.st_ino) return true;
        // (A tree that is a plain folder of the root's file system is not
        // counted by its file system, which holds every other folder too.)
        if (top.st_dev == here.st_dev && !(have_root && root.st_dev == top.st_dev)) return true;
    }
    return false;
}

int64_t gen_stream_unread_bytes(FILE* stream)
{
    const int fd = stream ? ::fileno(stream) : -1;
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    int held = 0;
    if (::ioctl(fd, FIONREAD, &held) != 0 || held < 0) return -1;
    return held;
}

bool gen_fifo_id_of_name(const char* path, gen_file_key* id)
{
    struct stat st {};
    if (!path || !id || ::stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    *id = file_id_of(st);
    return true;
}

bool gen_fifo_id_of_stream(FILE* stream, gen_file_key* id)
{
    struct stat st {};
    if (!stream || !id || ::fstat(::fileno(stream), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    *id = file_id_of(st);
    return true;
}

int64_t gen_fifo_peek(const char* path, const gen_file_key& id, int64_t* capacity)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    int64_t held = -1;
    int bytes = 0;
    if (::fstat(fd, &st) != 0) {
        // (errno from fstat)
    } else if (!S_ISFIFO(st.st_mode) || !(file_id_of(st) == id)) {
        errno = ESTALE;
    } else if (::ioctl(fd, FIONREAD, &bytes) == 0 && bytes >= 0) {
        held = bytes;
        if (capacity) {
            const int size = ::fcntl(fd, F_GETPIPE_SZ);
            *capacity = size > 0 ? size : -1;
        }
    }
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return held;
}

int gen_fifo_hold(const char* path, const gen_file_key& id)
{
    if (!path || !*path) return -1;
    int fd = -1;
    do {
        fd = ::open(path, O_PATH | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || !(file_id_of(st) == id)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

namespace {

// The name under which the process reaches what its descriptor fd is open
// on, whatever names lead to it elsewhere (or none does any more).
std::string fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// An open through fd_path failed because the process cannot reach its
// descriptors that way: the descriptor is open, so its name is missing
// only where /proc is not mounted.
bool fd_paths_missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

}  // namespace

int gen_fifo_hold_stream(FILE* stream, const char* name, bool* through_name)
{
    gen_file_key id;
    if (!gen_fifo_id_of_stream(stream, &id)) return -1;
    const int held = gen_fifo_hold(fd_path(::fileno(stream)).c_str(), id);
    if (held >= 0 || !fd_paths_missing(errno)) return held;
    if (through_name) *through_name = true;
    return gen_fifo_hold(name, id);
}

int64_t gen_fifo_held_links(int held)
{
    struct stat st {};
    if (held < 0 || ::fstat(held, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_nlink);
}

int64_t gen_fifo_peek_held(int held, const char* name, int64_t* capacity)
{
    struct stat st {};
    if (held < 0 || ::fstat(held, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        if (held < 0) errno = EBADF;
        return -1;
    }
    const int64_t bytes = gen_fifo_peek(fd_path(held).c_str(), file_id_of(st), capacity);
    if (bytes >= 0 || !fd_paths_missing(errno)) return bytes;
    return gen_fifo_peek(name, file_id_of(st), capacity);
}

bool gen_fifo_knock_held(int held)
{
    if (held < 0) return false;
    int fd = -1;
    do {
        fd = ::open(fd_path(held).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void gen_fifo_release(int held)
{
    if (held >= 0) ::close(held);
}

int gen_remove_if_present(const char* path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    if (V_unlink(path) == 0) return 0;
    const int reason = errno;
    if (reason == ENOENT || reason == ENOTDIR) return 0;
    // (A read-only file system refuses the removal before it looks the
    // name up, and a folder that cannot be searched hides what it holds:
    // only a name that is seen to stand there counts; the view-path layer
    // may place it elsewhere.)
    struct stat st {};
    gen_stat_record rec;
    if (::lstat(path, &st) != 0 && V_stat(path, &rec) != 0) return 0;
    errno = reason;
    return -1;
}

namespace {

uint64_t g_write_wait_deadline = 0;
uint64_t g_write_waits = 0;
// The time waited past the deadline in the piece of work so far.
int64_t g_overdue_waited_ms = 0;

}  // namespace

void gen_set_write_wait_deadline(uint64_t deadline_ms)
{
    g_write_wait_deadline = deadline_ms;
    g_overdue_waited_ms = 0;
}

uint64_t gen_write_wait_deadline()
{
    return g_write_wait_deadline;
}

gen_write_wait_state gen_get_write_wait_state()
{
    gen_write_wait_state state;
    state.deadline_ms = g_write_wait_deadline;
    state.overdue_waited_ms = g_overdue_waited_ms;
    return state;
}

void gen_set_write_wait_state(const gen_write_wait_state& state)
{
    g_write_wait_deadline = state.deadline_ms;
    g_overdue_waited_ms = state.overdue_waited_ms;
}

uint64_t gen_write_wait_count()
{
    return g_write_waits;
}

int gen_stream_has_room(FILE* stream)
{
    const int fd = stream ? ::fileno(stream) : -1;
    if (fd < 0) return -1;
    struct pollfd pfd {
        fd, POLLOUT, 0
    };
    int rc = 0;
    do {
        rc = ::poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    return rc > 0 && pfd.revents != 0 ? 1 : 0;
}

gen_wait_write_result gen_write_waiting(FILE* stream, const void* buf, uint64_t count, int64_t stall_ms,
                                        int64_t* budget_ms)
{
    const int fd = stream ? ::fileno(stream) : -1;
    if (fd < 0 || !budget_ms || (!buf && count > 0)) {
        errno = fd < 0 ? EBADF : EINVAL;
        return GEN_WAIT_WRITE_FAILED;
    }
    const char* p = static_cast<const char*>(buf);
    uint64_t done = 0;
    // Since when the reader has taken nothing (the clock is read only when
    // a write is refused).
    bool stalled = false;
    uint64_t stalled_since = 0;
    while (done < count) {
        const uint64_t want = std::min<uint64_t>(count - done, kMaxCount32);
        const ssize_t n = ::write(fd, p + done, static_cast<size_t>(want));
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            stalled = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return GEN_WAIT_WRITE_FAILED;
        const uint64_t now = kvt_monotonic_ms();
        if (!stalled) {
            stalled = true;
            stalled_since = now;
        }
        const int64_t stall_left = stall_ms - static_cast<int64_t>(now - stalled_since);
        if (stall_left <= 0) return GEN_WAIT_WRITE_STALLED;
        if (*budget_ms <= 0) return GEN_WAIT_WRITE_OVERTIME;
        // Up to the process's deadline a wait may run to it; past it, while
        // the reader keeps up: one wait for as long as the reader may take
        // nothing (counted from the deadline when it began before), the
        // waits in all for the grace.
        const uint64_t deadline = g_write_wait_deadline;
        int64_t deadline_left = INT64_MAX;
        if (deadline != 0 && deadline > now) {
            deadline_left = static_cast<int64_t>(deadline - now);
        } else if (deadline != 0) {
            const uint64_t idle_from = std::max(stalled_since, deadline);
            const int64_t keep_up_left = GEN_WRITE_KEEP_UP_MS - static_cast<int64_t>(now - idle_from);
            if (keep_up_left <= 0) return GEN_WAIT_WRITE_DEADLINE;
            const int64_t grace_left = GEN_WRITE_OVERDUE_GRACE_MS - g_overdue_waited_ms;
            if (grace_left <= 0) return GEN_WAIT_WRITE_GRACE;
            deadline_left = std::min(keep_up_left, grace_left);
        }
        const int64_t wait = std::min<int64_t>({stall_left, *budget_ms, deadline_left, INT_MAX});
        struct pollfd pfd {
            fd, POLLOUT, 0
        };
        g_write_waits++;
        const int rc = ::poll(&pfd, 1, static_cast<int>(wait));
        const int saved = errno;
        const uint64_t after = kvt_monotonic_ms();
        *budget_ms -= static_cast<int64_t>(after - now);
        if (deadline != 0 && after > deadline)
            g_overdue_waited_ms += static_cast<int64_t>(after - std::max(now, deadline));
        errno = saved;
        if (rc < 0 && errno != EINTR) return GEN_WAIT_WRITE_FAILED;
        // Ready, timed out or interrupted: the next write says which.
    }
    return GEN_WAIT_WRITE_DONE;
}

// ---- shared libraries ------------------------------------------------------------------

namespace {

constexpr size_t kLibErrorSize = 100;
// The last library error: 0 for none. The loader's text is taken at the
// moment of the failure, since the loader forgets it at its next call.
int32_t g_lib_error = 0;
char g_lib_error_pending[kLibErrorSize] = {};
char g_lib_error_text[kLibErrorSize] = {};

void lib_ok()
{
    g_lib_error = 0;
    g_lib_error_pending[0] = '\0';
}

void lib_failed(int32_t code)
{
    const char* text = ::dlerror();
    g_lib_error = code != 0 ? code : 1;
    g_lib_error_pending[0] = '\0';
    if (text) {
        size_t n = std::strlen(text);
        if (n > kLibErrorSize - 1) n = kLibErrorSize - 1;
        std::memcpy(g_lib_error_pending, text, n);
        g_lib_error_pending[n] = '\0';
    }
}

}  // namespace

// Scope category of the event log that frames library loading.
static VARNE_ScopeCategory g_stack_scope{"Stack", 0};

void* kvt_open_shared_library(const char* name, uint32_t flags)
{
    (void)flags;
    if (!name || !*name) {
        // dlopen(NULL) would hand back the program itself.
        g_lib_error = EINVAL;
        g_lib_error_pending[0] = '\0';
        return nullptr;
    }
    VARNE_EnterScopePrintf(&g_stack_scope, "kvt_open_shared_library: %s", name);
    (void)::dlerror();
    void* h = ::dlopen(name, RTLD_NOW);
    if (!h) {
        lib_failed(errno);
        size_t n = std::strlen(name);
        if (n < 3 || std::strcmp(name + n - 3, ".so") != 0) {
            std::string so = std::string(name) + ".so";
            h = ::dlopen(so.c_str(), RTLD_NOW);
            // When the name as given is a path to nothing, the loader's
            // reason for refusing the ".so" file is the one worth keeping.
            if (!h && std::strchr(name, '/') && ::access(name, F_OK) != 0) lib_failed(errno);
        }
    }
    if (h) {
        lib_ok();
        // The feature switches hand their arguments to every library loaded.
        VARNE_EnterScope(&g_stack_scope, "kvt_open_shared_library: GSwitch_RegisterSharedLibrary");
        GSwitch_RegisterSharedLibrary(name, h);
        VARNE_LeaveScope(&g_stack_scope);
        VARNE_EnterScope(&g_stack_scope, "kvt_open_shared_library: KVTLog_RegisterSharedLibrary");
        KVTLog_RegisterSharedLibrary(h);
        VARNE_LeaveScope(&g_stack_scope);
    }
    VARNE_LeaveScope(&g_stack_scope);
    return h;
}

void* kvt_get_shared_library_func_ptr(void* handle, const char* symbol)
{
    if (!handle || !symbol) {
        g_lib_error = EINVAL;
        g_lib_error_pending[0] = '\0';
        return nullptr;
    }
    VARNE_EnterScopePrintf(&g_stack_scope, "kvt_get_shared_library_func_ptr: %s", symbol);
    (void)::dlerror();
    void* p = ::dlsym(handle, symbol);
    if (p)
        lib_ok();
    else
        lib_failed(0);
    VARNE_LeaveScope(&g_stack_scope);
    return p;
}

void* kvt_resolve_shared_library_func(void* handle, const char* symbol)
{
    void* p = kvt_get_shared_library_func_ptr(handle, symbol);
    if (!p) gen_error("Could not resolve \"%s\"", symbol);
    return p;
}

int kvt_close_shared_library(void* handle)
{
    if (!handle) {
        g_lib_error = EINVAL;
        g_lib_error_pending[0] = '\0';
        return 0;
    }
    (void)::dlerror();
    if (::dlclose(handle) == 0) {
        lib_ok();
        return 1;
    }
    lib_failed(0);
    return 0;
}

const char* kvt_shared_library_error(void)
{
    if (g_lib_error == 0) {
        gen_snprintf(g_lib_error_text, kLibErrorSize, "%s", std::strerror(0));
    } else if (g_lib_error_pending[0]) {
        std::memcpy(g_lib_error_text, g_lib_error_pending, kLibErrorSize);
    } else {
        gen_snprintf(g_lib_error_text, kLibErrorSize, "Unknown dynamic library error: %d", g_lib_error);
    }
    lib_ok();
    return g_lib_error_text;
}
