// Lock files: exclusive creation, an flock(2) held for the life of the lock,
// an owner record, and the breaking of locks left behind by dead owners or
// grown older than the caller's stale age.
//
// On this host a lock file outlives a process that dies holding it (there
// is no delete-on-close), but its flock does not: the kernel drops it with
// the last descriptor. So "held" means "some process has it locked", and
// only files nobody has locked are ever looked at as stale. A breaker locks
// the file it inspects exclusively and removes the name only while the name
// still leads to that very file, so a lock file made meanwhile by someone
// else is never removed in its place.
#include "shared/gen_lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/platform/platform_io.h"
#include "shared/varne.h"

int64_t (*gen_lockfile_time_hook)(int64_t* t) = gen_time;
int (*gen_lockfile_sleep_hook)(uint32_t ms) = gen_sleep_ms;

namespace {

const char* const kCategory = "gen_lockfile";

// The held-locks list, newest first.
struct LockNode {
    gen_lock_record* record = nullptr;
    LockNode* next = nullptr;
};
LockNode* g_held = nullptr;
bool g_exit_handler_registered = false;
// The list detached by the exit handler; kept reachable because nothing is
// freed once that handler has run (volatile: the store must stay, though
// nothing reads it back).
LockNode* volatile g_detached = nullptr;

bool g_serial_read = false;
int g_serial_known = 0;
uint64_t g_serial = 0;
char g_owner_text[32];

// The owner record's numbers are stored little-endian.
uint32_t load_le32(const uint8_t* p)
{
    uint32_t v = 0;
    (void)gen_bytes_to_u32(p, &v, 0);
    return v;
}

void store_le32(uint8_t* p, uint32_t v)
{
    (void)gen_u32_to_bytes(v, p, 0);
}

void read_serial()
{
    static const char* const kIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    for (const char* file : kIdFiles) {
        char buf[64];
        int64_t n = gen_read_file_head(file, buf, sizeof buf);
        if (n > 0 && gen_lock_parse_machine_id(buf, static_cast<size_t>(n), &g_serial)) {
            g_serial_known = 1;
            return;
        }
    }
    gen_stat_record st;
    if (V_raw_stat("/", &st) == 0) {
        g_serial = st.dev;
        g_serial_known = 1;
        return;
    }
    g_serial = 0;
    g_serial_known = 0;
}

// Reads the owner record from the start of the open lock file.
void read_owner(int fd, gen_lock_owner* out)
{
    uint8_t buf[8 + GEN_LOCK_OWNER_MAX];
    size_t have = 0;
    while (have < sizeof buf) {
        ssize_t n = pread(fd, buf + have, sizeof buf - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    (void)gen_lock_owner_parse(buf, have, out);
}

// The lock file opened for reading and locked by us, or -1 when it cannot be
// opened or another descriptor holds its lock (a live holder, or a breaker
// at work). Where an exclusive lock cannot be had on a descriptor open for
// reading (a network file system may refuse it), a shared one is taken.
int open_unheld(const char* lock_path)
{
    int fd = V_open(lock_path, O_RDONLY | O_CLOEXEC, 0660);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || flock(fd, LOCK_SH | LOCK_NB) != 0)) {
        ::close(fd);
        errno = EWOULDBLOCK;
        return -1;
    }
    return fd;
}

bool same_file(const gen_stat_record& a, const gen_stat_record& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// Removes path when it still names the file open on fd (whose lock the
// caller holds). 0 when removed or when the name no longer leads there
// (already gone or made anew by someone else), -1 when the removal failed.
int unlink_if_same(const char* path, int fd)
{
    gen_stat_record mine, named;
    if (V_raw_fstat(fd, &mine) != 0) return -1;
    if (V_raw_stat(path, &named) != 0) return errno == ENOENT ? 0 : -1;
    if (!same_file(mine, named)) return 0;
    if (V_unlink(path) == 0 || errno == ENOENT) return 0;
    return -1;
}

enum class Attempt { Held, Busy, CreateFailed, OwnerFailed };

// One creation attempt: an exclusive create, then the lock, then a check
// that the name still leads to the new file (a breaker may have judged and
// removed it before our lock was on it), then the owner record.
Attempt try_create(const char* lock_path, const char* owner, int* out_fd)
{
    int fd = V_raw_open(lock_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Only a file that is already there means that someone else holds
        // or is taking the lock; any other failure (no such directory, no
        // permission, a name too long, a read-only or full disk, a loop of
        // links) will not go away by waiting.
        return errno == EEXIST ? Attempt::Busy : Attempt::CreateFailed;
    }
    int r;
    do {
        r = flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    gen_stat_record mine, named;
    if (r != 0 || V_raw_fstat(fd, &mine) != 0 || V_raw_stat(lock_path, &named) != 0 ||
        !same_file(mine, named)) {
        ::close(fd);
        return Attempt::Busy;
    }
    if (!create_lock_file(fd, owner, gen_getpid())) {
        (void)unlink_if_same(lock_path, fd);
        ::close(fd);
        return Attempt::OwnerFailed;
    }
    *out_fd = fd;
    return Attempt::Held;
}

void gen_lock_list_add(gen_lock_record* record)
{
    LockNode* node = static_cast<LockNode*>(gen_alloc_hook(1, sizeof(LockNode)));
    node->record = record;
    node->next = g_held;
    g_held = node;
    if (!g_exit_handler_registered) {
        g_exit_handler_registered = true;
        atexit(gen_unlock_all_file_locks);
    }
}

void list_remove(gen_lock_record* record)
{
    for (LockNode** link = &g_held; *link; link = &(*link)->next) {
        if ((*link)->record == record) {
            LockNode* node = *link;
            *link = node->next;
            gen_free_hook(node);
            return;
        }
    }
}

}  // namespace

char* gen_lockfile_path(const char* path)
{
    if (!path) return nullptr;
    char* lock_path = gen_replace_extension(path, ".lock");
    size_t len = strlen(path);
    if (lock_path && len > 0 && strlen(lock_path) >= len) {
        char last = path[len - 1];
        if (last == '\\' || last == '/' || last == ':') lock_path[len - 1] = '_';
    }
    return lock_path;
}

int gen_lock_parse_machine_id(const char* text, size_t len, uint64_t* serial)
{
    if (!text || len < 16) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < 16; ++i) {
        int d = gen_hex_digit_value(static_cast<unsigned char>(text[i]));
        if (d < 0) return 0;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (serial) *serial = v;
    return 1;
}

int gen_lock_owner_parse(const uint8_t* data, size_t size, gen_lock_owner* out)
{
    *out = gen_lock_owner{};
    if (!data) size = 0;
    if (size >= 4) {
        out->have_pid = 1;
        out->pid = static_cast<int32_t>(load_le32(data));
    }
    if (size < 8) return 0;
    out->text_length = load_le32(data + 4);
    if (out->text_length == 0) return 0;
    out->complete = 1;
    if (out->text_length <= GEN_LOCK_OWNER_MAX && out->text_length <= size - 8) {
        memcpy(out->text, data + 8, out->text_length);
        out->text[out->text_length] = '\0';
        out->have_text = 1;
    }
    return 1;
}

int gen_get_disk_serial(uint64_t* serial)
{
    if (!g_serial_read) {
        read_serial();
        g_serial_read = true;
    }
    if (serial) *serial = g_serial;
    return g_serial_known;
}

const char* gen_lock_owner_text(void)
{
    uint64_t serial = 0;
    (void)gen_get_disk_serial(&serial);
    gen_snprintf(g_owner_text, sizeof g_owner_text, "Disk%I64x", serial);
    return g_owner_text;
}

void gen_lockfile_reset_for_testing(void)
{
    g_serial_read = false;
    g_serial_known = 0;
    g_serial = 0;
}

int create_lock_file(int64_t handle, const char* owner, int32_t pid)
{
    if (!owner) owner = "";
    size_t n = strlen(owner) + 1;
    if (n > GEN_LOCK_OWNER_MAX) return 0;
    uint8_t buf[8 + GEN_LOCK_OWNER_MAX];
    store_le32(buf, static_cast<uint32_t>(pid));
    store_le32(buf + 4, static_cast<uint32_t>(n));
    memcpy(buf + 8, owner, n);
    return kvt_write_all(static_cast<int>(handle), buf, 8 + n) == static_cast<ssize_t>(8 + n) ? 1 : 0;
}

int remove_stale_lock(const char* lock_path, int32_t stale_age, const char* owner, gen_lock_record** guard)
{
    if (guard) *guard = nullptr;
    bool failed = false;
    gen_lock_owner rec;
    // Owner check.
    int fd = open_unheld(lock_path);
    bool opened = fd >= 0;
    if (opened) {
        read_owner(fd, &rec);
        ::close(fd);
        if (rec.complete && rec.have_text && gen_strequal(rec.text, owner ? owner : "") &&
            !gen_process_alive(rec.pid)) {
            char* guard_path = gen_strcat2(lock_path, "._rlock");
            gen_lock_record* g = nullptr;
            if (gen_lockfile_basic(guard_path, &g, 0, -1) && g) {
                if (guard)
                    *guard = g;
                else
                    (void)gen_unlockfile(g);
                int again_fd = open_unheld(lock_path);
                opened = again_fd >= 0;
                if (opened) {
                    const int32_t first_pid = rec.pid;
                    read_owner(again_fd, &rec);
                    if (rec.complete && rec.pid == first_pid && unlink_if_same(lock_path, again_fd) != 0)
                        failed = true;
                    ::close(again_fd);
                }
            }
            gen_free_hook(guard_path);
        }
    }
    // Age check, on a file that nobody holds at this moment.
    if (stale_age != -1 && opened) {
        int age_fd = open_unheld(lock_path);
        gen_stat_record st;
        if (age_fd >= 0) {
            if (V_raw_fstat(age_fd, &st) == 0) {
                // A file system with 64-bit times can hold a modification
                // time so far off that the difference does not fit: the age
                // then saturates (very old, or from far in the future).
                int64_t age = 0;
                if (__builtin_sub_overflow(gen_lockfile_time_hook(nullptr), st.mtime, &age))
                    age = st.mtime < 0 ? INT64_MAX : INT64_MIN;
                if (age > stale_age) {
                    if (!rec.have_pid)
                        gen_warning("Breaking lock on %s. It is more than %d seconds old.\n", lock_path,
                                    stale_age);
                    else
                        gen_warning("Breaking lock from pid %d%s, on %s. It is %I64d seconds old.\n", rec.pid,
                                    "", lock_path, age);
                    if (unlink_if_same(lock_path, age_fd) != 0) failed = true;
                }
            }
            int e = errno;
            ::close(age_fd);
            errno = e;
        }
    }
    return failed ? 0 : 1;
}

int gen_lockfile(const char* path, gen_lock_record** lock, int32_t timeout, int32_t stale_age, uint8_t* error)
{
    uint8_t private_error = 0;
    if (!error) error = &private_error;
    *error = 0;
    const char* owner = gen_lock_owner_text();
    char* lock_path = gen_lockfile_path(path);
    if (!lock_path || !*lock_path) {
        gen_free_hook(lock_path);
        *error = 1;
        VARNE_LogString(kCategory, "lock failed");
        return 0;
    }
    VARNE_LogString(kCategory, lock_path);
    const int64_t start = timeout > 0 ? gen_lockfile_time_hook(nullptr) : 0;

    int fd = -1;
    bool held = false;
    for (;;) {
        gen_lock_record* guard = nullptr;
        if (!remove_stale_lock(lock_path, stale_age, owner, &guard)) {
            const int e = errno;
            *error = 1;
            gen_warning("Unable to remove stale lock file: %s (errno=%d)", lock_path, e);
            VARNE_LogPrintf(kCategory, "remove_stale_lock failed (errno=%d)", e);
            if (guard) (void)gen_unlockfile(guard);
            gen_free_hook(lock_path);
            return 0;
        }
        Attempt attempt = Attempt::Busy;
        if (V_access(lock_path, 0) != 0) attempt = try_create(lock_path, owner, &fd);
        // The guard is released whatever the attempt gave, so that a failed
        // creation does not leave it held until the process ends.
        if (guard && !gen_unlockfile(guard)) gen_warning("gen_lockfile: Not able to remove lock's lock");
        if (attempt == Attempt::CreateFailed || attempt == Attempt::OwnerFailed) {
            *error = 1;
            VARNE_LogString(kCategory, attempt == Attempt::CreateFailed ? "CreateFile failed"
                                                                        : "create_lock_file failed");
            gen_free_hook(lock_path);
            return 0;
        }
        if (attempt == Attempt::Held) {
            held = true;
            break;
        }
        if (timeout == 0) break;
        VARNE_LogString(kCategory, "sleep");
        (void)gen_lockfile_sleep_hook(100);
        if (timeout == -1) continue;
        if (timeout > 0 && gen_lockfile_time_hook(nullptr) - start < timeout) continue;
        break;
    }

    gen_lock_record* record = nullptr;
    if (held) {
        const size_t len = strlen(lock_path);
        record = static_cast<gen_lock_record*>(gen_alloc_hook(1, offsetof(gen_lock_record, path) + len + 1));
        record->handle = fd;
        memcpy(reinterpret_cast<char*>(record) + offsetof(gen_lock_record, path), lock_path, len + 1);
        gen_lock_list_add(record);
    }
    if (lock) *lock = record;
    VARNE_LogString(kCategory, held ? "locked" : "lock failed");
    gen_free_hook(lock_path);
    return held ? 1 : 0;
}

int gen_lockfile_basic(const char* path, gen_lock_record** lock, int32_t timeout, int32_t stale_age)
{
    uint8_t error = 0;
    return gen_lockfile(path, lock, timeout, stale_age, &error);
}

int gen_unlockfile(gen_lock_record* lock)
{
    if (!lock) return 0;
    const int fd = static_cast<int>(lock->handle);
    int closed = 0;
    if (fd >= 0) {
        // The name goes first, while our lock still keeps breakers off it.
        // A process that inherited the descriptor (a forked child) only
        // closes its copy: the lock file belongs to the process that wrote
        // its id into it.
        uint8_t id[4];
        if (pread(fd, id, sizeof id, 0) == 4 && static_cast<int32_t>(load_le32(id)) == gen_getpid())
            (void)unlink_if_same(reinterpret_cast<const char*>(lock) + offsetof(gen_lock_record, path), fd);
        closed = ::close(fd) == 0 ? 1 : 0;
    }
    list_remove(lock);
    gen_free_hook(lock);
    VARNE_LogString(kCategory, closed ? "unlocked" : "failed to unlock");
    return closed;
}

void gen_unlock_all_file_locks(void)
{
    VARNE_LogString(kCategory, "gen_unlock_all_file_locks: called");
    g_detached = g_held;
    g_held = nullptr;
    gen_free_hook = gen_discard_free;
    for (LockNode* node = g_detached; node; node = node->next) (void)gen_unlockfile(node->record);
    VARNE_LogString(kCategory, "gen_unlock_all_file_locks: returning");
}
