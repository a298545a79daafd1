#include "shared/platform/kvt_shmseg.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "shared/gen_process.h"
#include "shared/genout.h"
#include "shared/platform/platform_shm.h"
#include "shared/platform/platform_signal.h"

namespace {

struct ShmSegEntry {
    int32_t handle = -1;
    void* view = nullptr;
    uint64_t size = 0;  // of the view
    ShmSegEntry* next = nullptr;
};

ShmSegEntry* g_buckets[KVT_SHMSEG_BUCKETS] = {};

// The names this process created and has not removed yet, removed at exit
// and, through kvt_shmseg_remove_created_in_handler, by the handlers of the
// signals that end the process. A fixed table that a handler can walk
// without allocating or locking: a slot holds (creator's pid << 32 | key),
// 0 when free (no process has pid 0). The creator is kept so that a forked
// child never removes its parent's segments.
std::atomic<uint64_t> g_created[KVT_SHMSEG_CREATED_MAX];
static_assert(std::atomic<uint64_t>::is_always_lock_free, "a handler reads the table");
bool g_exit_handler_installed = false;
uint32_t g_counter = 0;
uint32_t g_pid = 0;
bool g_pid_known = false;

ShmSegEntry*& bucket(int32_t handle)
{
    return g_buckets[static_cast<uint32_t>(handle) % KVT_SHMSEG_BUCKETS];
}

ShmSegEntry* findHandle(int32_t handle)
{
    for (ShmSegEntry* e = bucket(handle); e; e = e->next)
        if (e->handle == handle) return e;
    return nullptr;
}

uint64_t createdEntry(int32_t pid, uint32_t key)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32 | key;
}

// Writes "/KVT_<key>" into buf (KVT_SHMSEG_NAME_SIZE bytes) by hand, so
// that a signal handler may call it.
void formatName(uint32_t key, char* buf)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + key % 10);
        key /= 10;
    } while (key != 0);
    static const char kPrefix[] = "/KVT_";
    size_t at = 0;
    for (const char* p = kPrefix; *p; ++p) buf[at++] = *p;
    while (n > 0) buf[at++] = digits[--n];
    buf[at] = '\0';
}
static_assert(sizeof "/KVT_4294967295" <= KVT_SHMSEG_NAME_SIZE, "every name fits");

void removeCreatedAtExit()
{
    const int32_t self = gen_getpid();
    for (std::atomic<uint64_t>& slot : g_created) {
        const uint64_t entry = slot.load();
        if (entry == 0 || static_cast<int32_t>(entry >> 32) != self) continue;
        char name[KVT_SHMSEG_NAME_SIZE];
        formatName(static_cast<uint32_t>(entry), name);
        kvt_shm_unlink(name);
        slot.store(0);
    }
}

// A free slot of the table, or null when every one is taken.
std::atomic<uint64_t>* freeCreatedSlot()
{
    for (std::atomic<uint64_t>& slot : g_created)
        if (slot.load() == 0) return &slot;
    return nullptr;
}

void rememberCreated(std::atomic<uint64_t>* slot, uint32_t key)
{
    if (!g_exit_handler_installed) {
        g_exit_handler_installed = true;
        atexit(removeCreatedAtExit);
    }
    slot->store(createdEntry(gen_getpid(), key));
}

bool forgetCreated(uint32_t key)
{
    const uint64_t entry = createdEntry(gen_getpid(), key);
    for (std::atomic<uint64_t>& slot : g_created) {
        if (slot.load() != entry) continue;
        slot.store(0);
        return true;
    }
    return false;
}

// Removes the process's segments, then lets the signal end the process.
void onEndingSignal(int sig)
{
    kvt_shmseg_remove_created_in_handler();
    kvt_signal_reraise_default(sig);
}

void registerHandle(int32_t handle)
{
    if (findHandle(handle)) {
        gen_error("kvt_shmseg_create: id collision");
        return;
    }
    auto* e = new ShmSegEntry;
    e->handle = handle;
    e->next = bucket(handle);
    bucket(handle) = e;
}

}  // namespace

void kvt_shmseg_init() {}

void kvt_shmseg_name(uint32_t key, char* buf)
{
    formatName(key, buf);
}

void kvt_shmseg_remove_created_in_handler()
{
    // getpid and unlink only: both may be called from a handler.
    const int32_t self = gen_getpid();
    for (std::atomic<uint64_t>& slot : g_created) {
        const uint64_t entry = slot.load();
        if (entry == 0 || static_cast<int32_t>(entry >> 32) != self) continue;
        char name[KVT_SHMSEG_NAME_SIZE];
        formatName(static_cast<uint32_t>(entry), name);
        (void)kvt_shm_unlink_in_handler(name);
        slot.store(0);
    }
}

void kvt_shmseg_remove_on_ending_signals()
{
    // The faults too: where no crash reporter takes them over (which removes
    // the segments itself), their default end would leave the segments.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        (void)kvt_signal_install_if_default(sig, onEndingSignal);
}

void kvt_shmseg_path(uint32_t key, char* buf)
{
    char name[KVT_SHMSEG_NAME_SIZE];
    kvt_shmseg_name(key, name);
    kvt_shm_path(name, buf, KVT_SHMSEG_PATH_SIZE);
}

uint32_t kvt_shmseg_next_key()
{
    if (!g_pid_known) {
        g_pid = static_cast<uint32_t>(gen_getpid());
        g_pid_known = true;
    }
    for (;;) {
        const uint32_t key = (g_counter << 16) | (g_pid & 0xFFFFu);
        g_counter = (g_counter + 1) & 0xFFFFu;
        if (key != KVT_SHMSEG_NO_KEY) return key;
    }
}

void kvt_shmseg_set_pid_for_testing(uint32_t pid)
{
    g_pid = pid;
    g_pid_known = pid != 0;
}

void kvt_shmseg_set_counter_for_testing(uint32_t counter)
{
    g_counter = counter & 0xFFFFu;
}

int32_t kvt_shmseg_create(uint32_t* key, uint32_t size, bool new_key)
{
    char name[KVT_SHMSEG_NAME_SIZE];
    int fd = -1;
    if (new_key) {
        // A slot is found before the name is made, so that every name made
        // is recorded for removal.
        std::atomic<uint64_t>* slot = freeCreatedSlot();
        if (!slot) {
            errno = ENOSPC;
            return -1;
        }
        // Every key of the sequence is tried at most once, so a namespace
        // full of our names ends with EEXIST instead of looping for ever.
        for (uint32_t tries = 0; tries <= 0xFFFFu; ++tries) {
            const uint32_t candidate = kvt_shmseg_next_key();
            kvt_shmseg_name(candidate, name);
            fd = kvt_shm_create_new(name, size);
            if (fd >= 0) {
                *key = candidate;
                rememberCreated(slot, candidate);
                break;
            }
            if (errno != EEXIST) return -1;
        }
        if (fd < 0) return -1;
    } else {
        kvt_shmseg_name(*key, name);
        fd = kvt_shm_open_existing(name);
        if (fd < 0) return -1;
    }
    registerHandle(fd);
    return fd;
}

void* kvt_shmseg_attach(int32_t handle, bool read_only)
{
    ShmSegEntry* e = handle >= 0 ? findHandle(handle) : nullptr;
    if (!e) {
        errno = EBADF;
        return nullptr;
    }
    const int64_t size = kvt_shm_size(handle);
    if (size <= 0) {
        if (size == 0) errno = EINVAL;
        return nullptr;
    }
    void* view = kvt_shm_map(handle, static_cast<uint64_t>(size), read_only);
    if (!view) return nullptr;
    // A second view replaces the first in the registry; the first stays
    // mapped, since its user may still read it.
    e->view = view;
    e->size = static_cast<uint64_t>(size);
    return view;
}

int32_t kvt_shmseg_detach(const void* view)
{
    if (!view) return -1;
    for (ShmSegEntry*& head : g_buckets) {
        for (ShmSegEntry** pp = &head; *pp; pp = &(*pp)->next) {
            ShmSegEntry* e = *pp;
            if (e->view != view) continue;
            *pp = e->next;
            kvt_shm_close(e->handle);
            const int rc = kvt_shm_unmap(e->view, e->size);
            delete e;
            return rc == 0 ? 0 : -1;
        }
    }
    // Not ours: without its size the view cannot be unmapped.
    errno = EINVAL;
    return -1;
}

int32_t kvt_shmseg_open_read(uint32_t key)
{
    char name[KVT_SHMSEG_NAME_SIZE];
    kvt_shmseg_name(key, name);
    return kvt_shm_open_read(name);
}

int64_t kvt_shmseg_size(int32_t handle)
{
    return kvt_shm_size(handle);
}

int64_t kvt_shmseg_read(int32_t handle, void* buf, uint64_t size)
{
    return kvt_shm_read(handle, buf, size);
}

int64_t kvt_shmseg_read_at(int32_t handle, void* buf, uint64_t size, uint64_t offset)
{
    return kvt_shm_read_at(handle, buf, size, offset);
}

void kvt_shmseg_close(int32_t handle)
{
    if (handle >= 0) (void)kvt_shm_close(handle);
}

int32_t kvt_shmseg_forget(int32_t handle)
{
    if (handle < 0) return -1;
    for (ShmSegEntry** pp = &bucket(handle); *pp; pp = &(*pp)->next) {
        ShmSegEntry* e = *pp;
        if (e->handle != handle) continue;
        if (e->view) return -1;
        *pp = e->next;
        delete e;
        return kvt_shm_close(handle);
    }
    return -1;
}

int32_t kvt_shmseg_create_int(int32_t* key, int32_t size, int32_t new_key)
{
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    uint32_t k = static_cast<uint32_t>(*key);
    const int32_t handle = kvt_shmseg_create(&k, static_cast<uint32_t>(size), new_key != 0);
    if (handle >= 0) *key = static_cast<int32_t>(k);
    return handle;
}

void* kvt_shmseg_attach_int(int32_t handle, int32_t read_only)
{
    return kvt_shmseg_attach(handle, read_only != 0);
}

int32_t kvt_shmseg_detach_int(void* view)
{
    return kvt_shmseg_detach(view);
}

uint64_t kvt_shmseg_view_size(const void* view)
{
    if (!view) return 0;
    for (ShmSegEntry* head : g_buckets)
        for (ShmSegEntry* e = head; e; e = e->next)
            if (e->view == view) return e->size;
    return 0;
}

int32_t kvt_shmseg_unlink(uint32_t key)
{
    if (!forgetCreated(key)) return 0;
    char name[KVT_SHMSEG_NAME_SIZE];
    kvt_shmseg_name(key, name);
    return kvt_shm_unlink(name) == 0 || errno == ENOENT ? 0 : -1;
}

uint32_t kvt_shmseg_registered_count()
{
    uint32_t n = 0;
    for (ShmSegEntry* head : g_buckets)
        for (ShmSegEntry* e = head; e; e = e->next) ++n;
    return n;
}
