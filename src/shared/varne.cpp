// Event-log recording and per-thread buffers.
//
// Each thread finds its log through one thread-local pointer; the log is
// also stored under a pthread key whose destructor releases it at thread
// end. A recursive mutex guards the slot table, creation, release and
// resizing. Creation and resizing run with the asynchronous signals blocked,
// so that a signal handler that logs never sees a half-made slot table or
// log; a crash signal (which cannot be blocked usefully) may still dump from
// there, which is why the mutex is recursive. Records themselves take no lock: only the
// owning thread writes into its log, and its busy byte stops a nested
// record (a signal handler) from interleaving with one in progress.
#include "shared/varne.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "shared/platform/platform_host.h"
#include "shared/platform/platform_io.h"

using namespace varne_fmt;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the log layout is little-endian");
static_assert(sizeof(void*) == 8, "log addresses are 64-bit");
static_assert(offsetof(VARNE_ThreadLog, write_pos) == kOffWritePos);
static_assert(offsetof(VARNE_ThreadLog, busy) == kOffBusy);
static_assert(offsetof(VARNE_ThreadLog, ring_start) == kOffRingStart);
static_assert(offsetof(VARNE_ThreadLog, wrap_limit) == kOffWrapLimit);
static_assert(offsetof(VARNE_ThreadLog, tsc_high) == kOffTscHigh);
static_assert(offsetof(VARNE_ThreadLog, thread_id) == kOffThreadId);
static_assert(offsetof(VARNE_ThreadLog, prev_lap_end) == kOffPrevLapEnd);
static_assert(offsetof(VARNE_ThreadLog, in_use) == kOffInUse);
static_assert(offsetof(VARNE_ThreadLog, dumping) == kOffDumping);
static_assert(offsetof(VARNE_ThreadLog, hooks_used) == kOffHooksUsed);
static_assert(offsetof(VARNE_ThreadLog, start_ns) == kOffStartNs);
static_assert(offsetof(VARNE_ThreadLog, dump_ns) == kOffDumpNs);
static_assert(offsetof(VARNE_ThreadLog, start_tsc) == kOffStartTsc);
static_assert(offsetof(VARNE_ThreadLog, dump_tsc) == kOffDumpTsc);
static_assert(offsetof(VARNE_ThreadLog, reserved) == kOffReserved);
static_assert(offsetof(VARNE_ThreadLog, program_path) == kOffProgramPath);
static_assert(offsetof(VARNE_ThreadLog, tail) == kOffHeaderTail);

static_assert(offsetof(VARNE_RegistrationBlockV2, get_or_create_log) == 8);
static_assert(offsetof(VARNE_RegistrationBlockV2, get_tls_access) == 16);
static_assert(offsetof(VARNE_RegistrationBlockV2, hooks_used) == 24);
static_assert(offsetof(VARNE_RegistrationBlockV2, free_fn) == 32);
static_assert(offsetof(VARNE_RegistrationBlockV2, calloc_fn) == 40);
static_assert(offsetof(VARNE_RegistrationBlockV2, one) == 48);
static_assert(offsetof(VARNE_RegistrationBlockV2, gated_writer) == 56);
static_assert(offsetof(VARNE_RegistrationBlockV2, zero) == 64);

// Kept in a section of its own so that an outside tool can find it.
__attribute__((section("varne_gate"), used)) volatile uint8_t varne_recording_gate = 0;
uint8_t varne_hooks_used = 0;

// Lets a tool that reads the process's memory (a core file) find every
// log: the format byte, then the addresses of this record, the slot table,
// the slot count and the start counter. Nothing in the program reads it.
struct VarneLocator {
    uint8_t format;
    uint8_t zero[7];
    const void* self;
    VARNE_ThreadLog*** slots;
    uint32_t* slot_count;
    uint64_t* start_tsc;
};

namespace {

// ---- Process-wide state --------------------------------------------------------

pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_key_ok = false;

// The calling thread's log, and whether it ever had one (a thread whose
// log was released at its end gets no second one). Both are trivially
// destructible, so they stay readable while thread-key destructors run.
thread_local VARNE_ThreadLog* t_log = nullptr;
thread_local bool t_had_log = false;

VARNE_ThreadLog** g_slots = nullptr;  // one per thread that logged; null = free
VARNE_MapFile* g_maps = nullptr;      // parallel to g_slots
uint32_t g_slot_count = 0;
uint32_t g_ring_size = kDefaultRingSize;
int g_mapped = -1;  // -1 undecided, else 0 or 1
char* g_dump_dir = nullptr;
bool g_started = false;
uint64_t g_start_tsc = 0;
uint64_t g_start_ns = 0;
char g_program_path[kProgramPathSize];

std::atomic<VARNE_TscSource> g_tsc_source{nullptr};
std::atomic<VARNE_ClockSource> g_clock_source{nullptr};

}  // namespace

extern "C" {
__attribute__((used))
VarneLocator varne_locator = {kFormatByte0, {}, &varne_locator, &g_slots, &g_slot_count, &g_start_tsc};
}

namespace {

class Locked {
public:
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Blocks every signal but the synchronous ones (faults, traps, abort) for
// its lifetime on the calling thread; a signal that arrives meanwhile is
// delivered when the previous mask is back.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, sig);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t saved_{};
};

inline uint64_t hw_tsc()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#elif defined(__aarch64__)
    uint64_t v;
    asm volatile("mrs %0, cntvct_el0" : "=r"(v));
    return v;
#else
    return uint64_t(kvt_monotonic_ns());
#endif
}

inline uint64_t read_tsc()
{
    VARNE_TscSource src = g_tsc_source.load(std::memory_order_relaxed);
    return src ? src() : hw_tsc();
}

uint64_t now_ns()
{
    VARNE_ClockSource src = g_clock_source.load(std::memory_order_relaxed);
    if (src) return src();
    return uint64_t(kvt_realtime_ns());
}

inline void put32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

inline uint8_t* addr(uint64_t a)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a));
}
inline uint64_t addr_value(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Builds a file name in a caller's buffer without stdio, locale or
// allocation: dumps run from crash signal handlers. A name that would not
// fit (terminator included) fails rather than being cut.
class NameBuilder {
public:
    NameBuilder(char* buf, size_t cap) : buf_(buf), cap_(cap) {}
    NameBuilder& text(const char* s)
    {
        while (*s) put(*s++);
        return *this;
    }
    // Signed decimal, as "%d" writes it.
    NameBuilder& decimal(int64_t v)
    {
        char digits[20];
        size_t n = 0;
        uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
        do {
            digits[n++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) put('-');
        while (n) put(digits[--n]);
        return *this;
    }
    [[nodiscard]] bool finish()
    {
        if (!ok_) return false;
        buf_[len_] = '\0';
        return true;
    }

private:
    void put(char c)
    {
        if (!ok_ || len_ + 1 >= cap_) {
            ok_ = false;
            return;
        }
        buf_[len_++] = c;
    }
    char* buf_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_ = true;
};

// Ring bytes actually allocated for a ring size: at least the wrap reserve,
// so that the longest record plus a type 3 record always fits behind the
// wrap limit (a smaller ring would put the limit below the ring start).
inline uint64_t physical_ring(uint64_t ring_size)
{
    return ring_size < kWrapReserve ? kWrapReserve : ring_size;
}

// ---- Ring size from the environment ---------------------------------------------

const char* env_value(const char* name)
{
    const char* v = getenv(name);
    return (v && *v) ? v : nullptr;
}

// Decimal number with optional leading white space and sign; the rest
// after it through *end. False without digits or on overflow.
bool parse_i64(const char* s, int64_t* out, const char** end)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    if (*s < '0' || *s > '9') return false;
    uint64_t v = 0;
    const uint64_t lim = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; *s >= '0' && *s <= '9'; ++s) {
        uint64_t d = uint64_t(*s - '0');
        if (v > (lim - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = neg ? int64_t(0 - v) : int64_t(v);
    *end = s;
    return true;
}

bool ring_size_from_log_size(const char* s, uint32_t* out)
{
    int64_t v;
    const char* rest;
    if (!parse_i64(s, &v, &rest) || v <= 0) return false;
    uint64_t mult = 1;
    if (*rest) {
        if (rest[1]) return false;
        switch (*rest) {
            case 'K':
            case 'k':
                mult = 1024;
                break;
            case 'M':
            case 'm':
                mult = 1024 * 1024;
                break;
            case 'G':
            case 'g':
                mult = 1024 * 1024 * 1024;
                break;
            default:
                return false;
        }
    }
    if (uint64_t(v) > UINT32_MAX / mult) return false;
    uint64_t bytes = uint64_t(v) * mult;
    if (bytes < kMinRingSize) return false;
    *out = uint32_t(bytes);
    return true;
}

bool ring_size_from_log_bytes(const char* s, uint32_t* out)
{
    int64_t v;
    const char* rest;
    if (!parse_i64(s, &v, &rest) || *rest || v <= 0 || uint64_t(v) > UINT32_MAX || uint64_t(v) < kMinRingSize)
        return false;
    *out = uint32_t(v);
    return true;
}

void read_ring_size_from_env()
{
    uint32_t size;
    const char* s = env_value("KVT_VARNE_LOG_SIZE");
    if (s && ring_size_from_log_size(s, &size)) {
        g_ring_size = size;
        return;
    }
    s = env_value("KVT_VARNE_LOG_BYTES");
    if (s && ring_size_from_log_bytes(s, &size)) g_ring_size = size;
}

// ---- Set-up ------------------------------------------------------------------------

void reset_after_fork();

void once_init()
{
    g_key_ok = pthread_key_create(&g_key, varne_thread_exit) == 0;
    // A forked child is a new process for the event log: it must not write
    // into the parent's mapped files nor carry the parent's threads' slots.
    pthread_atfork([] { pthread_mutex_lock(&g_lock); }, [] { pthread_mutex_unlock(&g_lock); },
                   reset_after_fork);
}

// Under the lock, at the first creation of the process.
void start_once()
{
    if (g_started) return;
    read_ring_size_from_env();
    g_start_tsc = read_tsc();
    g_start_ns = now_ns();
    // Terminated within the field; a path too long for it is left empty.
    memset(g_program_path, 0, sizeof g_program_path);
    (void)kvt_self_exe_path(g_program_path, sizeof g_program_path);
    g_started = true;
}

bool use_mapped_logs()
{
    if (g_mapped < 0) {
        const char* dir = env_value("KVT_RNE_DUMP_PATH");
        if (!dir || env_value("KVT_VARNE_NO_MAP_LOGS")) {
            g_mapped = 0;
        } else {
            (void)mkdir(dir, 0777);  // an existing directory is fine
            g_mapped = 1;
        }
    }
    return g_mapped == 1;
}

uint32_t current_tid()
{
    return uint32_t(gettid());
}

int find_slot(const VARNE_ThreadLog* log)
{
    for (uint32_t i = 0; i < g_slot_count; ++i)
        if (g_slots[i] == log) return int(i);
    return -1;
}

void set_thread_log(VARNE_ThreadLog* log)
{
    t_log = log;
    if (g_key_ok) pthread_setspecific(g_key, log);
}

// Empties a log whose ring spans ring_bytes from ring_start.
void empty_log(VARNE_ThreadLog* log, uint8_t* ring_start, uint64_t ring_bytes)
{
    log->ring_start = addr_value(ring_start);
    log->wrap_limit = addr_value(ring_start) + ring_bytes - kWrapReserve;
    log->write_pos = log->ring_start;
    log->prev_lap_end = 0;
    log->tsc_high = uint32_t(read_tsc() >> 32);
}

inline uint64_t ring_bytes_of(const VARNE_ThreadLog* log)
{
    return log->wrap_limit - log->ring_start + kWrapReserve;
}

// Creates the file-backed log of a slot; false on any failure, leaving no
// file behind.
bool create_mapped(VARNE_MapFile* mf, uint64_t ring_bytes, VARNE_ThreadLog** out)
{
    const char* dir = env_value("KVT_RNE_DUMP_PATH");
    if (!dir) return false;
    size_t len = strlen(dir);
    const char* sep = (len > 0 && dir[len - 1] == '/') ? "" : "/";
    char path[kProgramPathSize];
    NameBuilder name(path, sizeof path);
    name.text(dir).text(sep).decimal(getpid()).text("_").decimal(current_tid()).text(kMapFileSuffix);
    if (!name.finish()) return false;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    uint64_t size = kHeaderSize + ring_bytes;
    void* view = MAP_FAILED;
    if (ftruncate(fd, off_t(size)) == 0)
        view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        unlink(path);
        return false;
    }
    memcpy(mf->path, path, sizeof path);
    mf->view = view;
    mf->size = size;
    mf->fd = fd;
    mf->mapping = -1;
    *out = static_cast<VARNE_ThreadLog*>(view);
    return true;
}

void release_map(VARNE_MapFile* mf, bool remove_file)
{
    if (mf->view) munmap(mf->view, mf->size);
    if (mf->fd >= 0) close(mf->fd);
    if (remove_file && mf->path[0]) unlink(mf->path);
    memset(mf, 0, sizeof *mf);
    mf->fd = -1;
    mf->mapping = -1;
}

void reset_after_fork()
{
    pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    memcpy(&g_lock, &fresh, sizeof fresh);
    for (uint32_t i = 0; i < g_slot_count; ++i) {
        if (!g_slots[i]) continue;
        if (g_maps[i].view) {
            release_map(&g_maps[i], false);  // the parent's file stays the parent's
        } else {
            free(addr(g_slots[i]->ring_start));
            free(g_slots[i]);
        }
    }
    free(g_slots);
    free(g_maps);
    g_slots = nullptr;
    g_maps = nullptr;
    g_slot_count = 0;
    free(g_dump_dir);
    g_dump_dir = nullptr;
    g_ring_size = kDefaultRingSize;
    g_mapped = -1;
    g_started = false;
    t_log = nullptr;
    t_had_log = false;
    if (g_key_ok) pthread_setspecific(g_key, nullptr);
}

// ---- Record writing -------------------------------------------------------------------

// Takes the calling thread's log for one record: busy set, wrap done, a
// type 3 record written when the counter's high word moved, and ts_lo
// stored as the new record's first word. Null drops the event.
inline VARNE_ThreadLog* begin_record()
{
    int saved_errno = errno;
    VARNE_ThreadLog* log = t_log;
    if (__builtin_expect(log != nullptr, 1)) {
        if (log->busy) {
            errno = saved_errno;
            return nullptr;
        }
        log->busy = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        log = varne_get_or_create_log();
        if (!log) {
            errno = saved_errno;
            return nullptr;
        }
    }
    if (log->write_pos > log->wrap_limit) {
        log->prev_lap_end = log->write_pos;
        log->write_pos = log->ring_start;
    }
    uint64_t tsc = read_tsc();
    uint32_t high = uint32_t(tsc >> 32);
    uint8_t* p = addr(log->write_pos);
    if (high != log->tsc_high) {
        put32(p, log->tsc_high);
        put32(p + 4, kTypeTscHigh);
        p += kTscHighRecordSize;
        log->write_pos = addr_value(p);
        log->tsc_high = high;
    }
    put32(p, uint32_t(tsc));
    errno = saved_errno;
    return log;
}

inline void end_record(VARNE_ThreadLog* log, uint8_t* end)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    log->write_pos = addr_value(end);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    log->busy = 0;
}

// Copies a string as a run of 4-byte words: at most limit + 3 characters,
// then the NUL; bytes after the NUL up to the word's end are 0. Returns the
// run's length in bytes.
inline uint32_t copy_run(uint8_t* dst, const char* s, uint32_t limit)
{
    size_t len = strnlen(s, limit + 3);
    uint32_t run = uint32_t(len + 4) & ~3u;
    memcpy(dst, s, len);
    memset(dst + len, 0, run - len);
    return run;
}

void log_vformat(const char* category, uint32_t type, const char* format, va_list args, uint32_t extra)
{
    if (!format) {
        varne_write_record_gated(category, "(null)", type, extra);
        return;
    }
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        va_list copy;
        va_copy(copy, args);
        const char* text = va_arg(copy, const char*);
        va_end(copy);
        varne_write_record_gated(category, text, type, extra);
        return;
    }
    int saved_errno = errno;
    char local[128];
    local[0] = '\0';
    va_list first;
    va_copy(first, args);
    int len = vsnprintf(local, sizeof local, format, first);
    va_end(first);
    if (len < 0) local[0] = '\0';  // an encoding error: record what the buffer holds
    if (len < int(sizeof local)) {
        varne_write_record_gated(category, local, type, extra);
    } else {
        size_t cut = size_t(len) < kMaxTextRun ? size_t(len) : kMaxTextRun;
        char* heap = static_cast<char*>(malloc(cut + 1));
        if (heap) {
            va_list second;
            va_copy(second, args);
            vsnprintf(heap, cut + 1, format, second);
            va_end(second);
            heap[cut] = '\0';
            varne_write_record_gated(category, heap, type, extra);
            free(heap);
        } else {
            varne_write_record_gated(category, local, type, extra);  // its first 127 characters
        }
    }
    errno = saved_errno;
}

__attribute__((no_instrument_function)) void write_hook(uint32_t lo, uint32_t hi, uint32_t type)
{
    VARNE_ThreadLog* log = begin_record();
    if (!log) return;
    uint8_t* rec = addr(log->write_pos);
    put32(rec + 4, lo);
    put32(rec + 8, hi);
    put32(rec + 12, type);
    end_record(log, rec + kFuncRecordSize);
}

}  // namespace

// ---- Typed record writer ---------------------------------------------------------------

void varne_write_record(const char* category, const void* value, uint32_t type, uint32_t extra)
{
    VARNE_ThreadLog* log = begin_record();
    if (!log) return;
    uint8_t* rec = addr(log->write_pos);
    uint8_t* p = rec + 4;
    if (type == kTypeMarkerSet || type == kTypeMarkerClear) {
        memcpy(p, value, 4);
        put32(p + 4, type);
        end_record(log, p + 8);
        return;
    }
    uint32_t n = copy_run(p, category ? category : "", kMaxCategoryRun - 4);
    p += n;
    if (type >= kTypeU64 && type <= kTypeDoubleAlt) {
        memcpy(p, value, 8);
        put32(p + 8, n);
        p += 12;
    } else if (type >= kTypeU32 && type <= kTypeFloatAlt) {
        memcpy(p, value, 4);
        put32(p + 4, n);
        p += 8;
    } else {
        uint32_t m = value ? copy_run(p, static_cast<const char*>(value), kMaxTextRun - 4) : 0;
        p += m;
        put32(p, m * 65536u + n);
        p += 4;
        if (type == kTypeScopeEnter || type == kTypeScopeLeave) {
            put32(p, extra);
            p += 4;
        }
    }
    put32(p, type);
    end_record(log, p + 4);
}

void varne_write_record_gated(const char* category, const void* value, uint32_t type, uint32_t extra)
{
    if (varne_recording_gate) return;
    varne_write_record(category, value, type, extra);
}

// ---- Value and string events ---------------------------------------------------------------

#define VARNE_VALUE_EVENT(fn, T, code)                   \
    void fn(const char* category, T value)               \
    {                                                    \
        T v = value;                                     \
        varne_write_record_gated(category, &v, code, 0); \
    }

VARNE_VALUE_EVENT(VARNE_LogU32, uint32_t, kTypeU32)
VARNE_VALUE_EVENT(VARNE_LogU32Alt, uint32_t, kTypeU32Alt)
VARNE_VALUE_EVENT(VARNE_LogU32B, uint32_t, kTypeU32B)
VARNE_VALUE_EVENT(VARNE_LogU32BAlt, uint32_t, kTypeU32BAlt)
VARNE_VALUE_EVENT(VARNE_LogFloat, float, kTypeFloat)
VARNE_VALUE_EVENT(VARNE_LogFloatAlt, float, kTypeFloatAlt)
VARNE_VALUE_EVENT(VARNE_LogU64, uint64_t, kTypeU64)
VARNE_VALUE_EVENT(VARNE_LogU64Alt, uint64_t, kTypeU64Alt)
VARNE_VALUE_EVENT(VARNE_LogU64B, uint64_t, kTypeU64B)
VARNE_VALUE_EVENT(VARNE_LogU64BAlt, uint64_t, kTypeU64BAlt)
VARNE_VALUE_EVENT(varne_log_double, double, kTypeDouble)
VARNE_VALUE_EVENT(VARNE_LogDoubleAlt, double, kTypeDoubleAlt)
#undef VARNE_VALUE_EVENT

void VARNE_LogDouble(const char* category, double value)
{
    varne_log_double(category, value);
}

void varne_log_string(const char* category, const char* text)
{
    varne_write_record_gated(category, text, kTypeString, 0);
}
void VARNE_LogString(const char* category, const char* text)
{
    varne_log_string(category, text);
}
void VARNE_LogStringAlt(const char* category, const char* text)
{
    varne_write_record_gated(category, text, kTypeStringAlt, 0);
}

void varne_log_printf(const char* category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_vformat(category, kTypeString, format, args, 0);
    va_end(args);
}
void VARNE_LogPrintf(const char* category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_vformat(category, kTypeString, format, args, 0);
    va_end(args);
}
void VARNE_LogPrintfAlt(const char* category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_vformat(category, kTypeStringAlt, format, args, 0);
    va_end(args);
}
void VARNE_LogVPrintf(const char* category, const char* format, va_list args)
{
    log_vformat(category, kTypeString, format, args, 0);
}
void VARNE_LogVPrintfAlt(const char* category, const char* format, va_list args)
{
    log_vformat(category, kTypeStringAlt, format, args, 0);
}

// ---- Scopes and markers ------------------------------------------------------------------------

void VARNE_EnterScope(VARNE_ScopeCategory* scope, const char* name)
{
    if (!scope) return;
    int32_t depth = ++scope->depth;
    varne_write_record_gated(scope->name, name, kTypeScopeEnter, uint32_t(depth));
}

void VARNE_EnterScopeVPrintf(VARNE_ScopeCategory* scope, const char* format, va_list args)
{
    if (!scope) return;
    int32_t depth = ++scope->depth;
    log_vformat(scope->name, kTypeScopeEnter, format, args, uint32_t(depth));
}

void VARNE_EnterScopePrintf(VARNE_ScopeCategory* scope, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VARNE_EnterScopeVPrintf(scope, format, args);
    va_end(args);
}

void VARNE_LeaveScopeNamed(VARNE_ScopeCategory* scope, const char* name)
{
    if (!scope || scope->depth == 0) return;
    varne_write_record_gated(scope->name, name, kTypeScopeLeave, uint32_t(scope->depth));
    --scope->depth;
}

void VARNE_LeaveScope(VARNE_ScopeCategory* scope)
{
    VARNE_LeaveScopeNamed(scope, nullptr);
}

void VARNE_LeaveScopeVPrintf(VARNE_ScopeCategory* scope, const char* format, va_list args)
{
    if (!scope || scope->depth == 0) return;
    log_vformat(scope->name, kTypeScopeLeave, format, args, uint32_t(scope->depth));
    --scope->depth;
}

void VARNE_LeaveScopePrintf(VARNE_ScopeCategory* scope, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VARNE_LeaveScopeVPrintf(scope, format, args);
    va_end(args);
}

void VARNE_LogMarker(uint32_t value, int flag)
{
    uint32_t v = value;
    varne_write_record_gated(nullptr, &v, flag ? kTypeMarkerSet : kTypeMarkerClear, 0);
}

VARNE_ScopeCategory* VARNE_CreateScopeCategory(const char* name)
{
    if (!name) return nullptr;
    auto* scope = static_cast<VARNE_ScopeCategory*>(calloc(1, sizeof(VARNE_ScopeCategory)));
    char* copy = strdup(name);
    if (!scope || !copy) {
        free(scope);
        free(copy);
        return nullptr;
    }
    scope->name = copy;
    scope->depth = 0;
    return scope;
}

void VARNE_DestroyScopeCategory(VARNE_ScopeCategory* scope)
{
    if (!scope) return;
    free(const_cast<char*>(scope->name));
    free(scope);
}

// ---- Function hooks ----------------------------------------------------------------------------

__attribute__((no_instrument_function, noinline)) void varne_func_enter()
{
    varne_hooks_used = 1;
    uint64_t ret = addr_value(__builtin_return_address(0));
    write_hook(uint32_t(ret), uint32_t(ret >> 32), kTypeFuncEnter);
}

__attribute__((no_instrument_function, noinline)) void varne_func_exit()
{
    varne_hooks_used = 1;
    uint64_t ret = addr_value(__builtin_return_address(0));
    write_hook(uint32_t(ret), uint32_t(ret >> 32), kTypeFuncExit);
}

__attribute__((no_instrument_function)) void varne_func_exit_value(uint32_t value)
{
    write_hook(value, 0, kTypeFuncExit);
}

// ---- Thread buffers -------------------------------------------------------------------------------

VARNE_ThreadLog* varne_get_or_create_log()
{
    int saved_errno = errno;
    pthread_once(&g_once, once_init);
    AsyncSignalsBlocked blocked;
    Locked lock;
    start_once();

    uint32_t tid = current_tid();
    int free_slot = -1;
    for (uint32_t i = 0; i < g_slot_count; ++i) {
        VARNE_ThreadLog* log = g_slots[i];
        if (log && log->thread_id == tid) {
            // This thread's log, lost from its thread-local pointer.
            if (log->busy) {
                errno = saved_errno;
                return nullptr;
            }
            log->busy = 1;
            set_thread_log(log);
            errno = saved_errno;
            return log;
        }
        if (!log && free_slot < 0) free_slot = int(i);
    }
    if (t_had_log) {
        // The thread's log was released at its end: it records no more.
        errno = saved_errno;
        return nullptr;
    }

    bool grown = false;
    uint32_t slot;
    if (free_slot >= 0) {
        slot = uint32_t(free_slot);
    } else {
        auto** slots = static_cast<VARNE_ThreadLog**>(calloc(g_slot_count + 1, sizeof(VARNE_ThreadLog*)));
        auto* maps = static_cast<VARNE_MapFile*>(calloc(g_slot_count + 1, sizeof(VARNE_MapFile)));
        if (!slots || !maps) {
            free(slots);
            free(maps);
            errno = saved_errno;
            return nullptr;
        }
        if (g_slot_count) {
            memcpy(slots, g_slots, g_slot_count * sizeof *slots);
            memcpy(maps, g_maps, g_slot_count * sizeof *maps);
        }
        maps[g_slot_count].fd = -1;
        maps[g_slot_count].mapping = -1;
        free(g_slots);
        free(g_maps);
        g_slots = slots;
        g_maps = maps;
        slot = g_slot_count;
        grown = true;
    }

    uint64_t ring_bytes = physical_ring(g_ring_size);
    VARNE_ThreadLog* log = nullptr;
    uint8_t* ring = nullptr;
    if (use_mapped_logs()) {
        if (!create_mapped(&g_maps[slot], ring_bytes, &log)) {
            g_slots[slot] = nullptr;
            if (grown) ++g_slot_count;  // the tables already hold the new, free entry
            errno = saved_errno;
            return nullptr;
        }
        ring = reinterpret_cast<uint8_t*>(log) + kHeaderSize;
    } else {
        log = static_cast<VARNE_ThreadLog*>(calloc(1, sizeof(VARNE_ThreadLog)));
        ring = log ? static_cast<uint8_t*>(calloc(1, ring_bytes)) : nullptr;
        if (!ring) {
            free(log);
            g_slots[slot] = nullptr;
            if (grown) ++g_slot_count;
            errno = saved_errno;
            return nullptr;
        }
    }

    log->format[0] = kFormatByte0;
    log->format[1] = kFormatByte1;
    log->format[2] = kFormatByte2;
    log->thread_id = tid;
    empty_log(log, ring, ring_bytes);
    log->dumping = 0;
    log->hooks_used = varne_hooks_used;
    memcpy(log->program_path, g_program_path, kProgramPathSize);
    log->start_ns = g_start_ns;
    log->dump_ns = 0;
    log->start_tsc = g_start_tsc;
    log->dump_tsc = 0;
    log->reserved = 0;
    log->in_use = 1;
    log->busy = 1;

    g_slots[slot] = log;
    set_thread_log(log);
    t_had_log = true;
    if (grown) ++g_slot_count;
    varne_etw_time_sync();
    errno = saved_errno;
    return log;
}

void VARNE_InitThread()
{
    if (t_log) return;
    VARNE_ThreadLog* log = varne_get_or_create_log();
    if (log) log->busy = 0;
}

void VARNE_SetLogSize(uint64_t bytes)
{
    // A ring size is a 32-bit value; larger requests (all ones means "no
    // change" to callers) cannot be kept and are ignored.
    if (bytes < kMinRingSize || bytes > UINT32_MAX) return;
    VARNE_ThreadLog* log = t_log;
    if (log) {
        if (log->busy) return;
        log->busy = 1;
    } else {
        log = varne_get_or_create_log();
        if (!log) return;
    }
    int saved_errno = errno;
    AsyncSignalsBlocked blocked;
    Locked lock;
    int slot = find_slot(log);
    VARNE_MapFile* mf = slot >= 0 ? &g_maps[slot] : nullptr;
    uint64_t want = physical_ring(bytes);

    if (!mf || !mf->view) {
        log->in_use = 0;
        uint8_t* ring = addr(log->ring_start);
        uint64_t ring_bytes = ring_bytes_of(log);
        // Emptied before the ring moves: a dump from a signal handler
        // meanwhile reads no ring bytes.
        log->write_pos = log->ring_start;
        log->prev_lap_end = 0;
        if (void* grown = realloc(ring, want)) {
            ring = static_cast<uint8_t*>(grown);
            ring_bytes = want;
            g_ring_size = uint32_t(bytes);
        }
        empty_log(log, ring, ring_bytes);
        log->in_use = 1;
        log->busy = 0;
        errno = saved_errno;
        return;
    }

    // File-backed: unmap, resize the file, map it again. Until the new view
    // is in place neither the thread nor the slot table points at the old
    // one, so that an event or a dump from a signal handler meanwhile finds
    // no log (t_had_log stays set: no second log is made either).
    set_thread_log(nullptr);
    g_slots[slot] = nullptr;
    if (munmap(mf->view, mf->size) != 0) {
        empty_log(log, reinterpret_cast<uint8_t*>(log) + kHeaderSize, mf->size - kHeaderSize);
        g_slots[slot] = log;
        set_thread_log(log);
        log->busy = 0;
        errno = saved_errno;
        return;
    }
    mf->view = nullptr;
    bool resized = false;
    if (ftruncate(mf->fd, off_t(kHeaderSize + want)) == 0) {
        mf->size = kHeaderSize + want;
        resized = true;
    }
    void* view = mmap(nullptr, mf->size, PROT_READ | PROT_WRITE, MAP_SHARED, mf->fd, 0);
    if (view == MAP_FAILED) {
        // The thread loses its log; the file stays. Its next event creates
        // a new log.
        release_map(mf, false);
        t_had_log = false;
        errno = saved_errno;
        return;
    }
    mf->view = view;
    log = static_cast<VARNE_ThreadLog*>(view);
    if (resized) g_ring_size = uint32_t(bytes);
    empty_log(log, static_cast<uint8_t*>(view) + kHeaderSize, mf->size - kHeaderSize);
    g_slots[slot] = log;
    set_thread_log(log);
    t_had_log = true;
    log->in_use = 1;
    log->busy = 0;
    errno = saved_errno;
}

void VARNE_SetDumpDirectory(const char* directory)
{
    char* copy = directory ? strdup(directory) : nullptr;
    Locked lock;
    free(g_dump_dir);
    g_dump_dir = copy;
}

void varne_dump_log(const char* directory, VARNE_ThreadLog* log, int pid)
{
    if (!log) return;
    // "<dir>/<pid>_<tid>.rne", both ids as "%d" writes them. A cut name
    // would write somewhere else, so a name that does not fit is skipped.
    char name[kProgramPathSize];
    NameBuilder builder(name, sizeof name);
    builder.text(directory ? directory : "/tmp")
        .text("/")
        .decimal(pid)
        .text("_")
        .decimal(int32_t(log->thread_id))
        .text(".rne");
    if (!builder.finish()) return;
    // Truncated, so that a shorter dump leaves no stale tail of an older one.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    varne_etw_time_sync();
    log->hooks_used = varne_hooks_used;
    log->dump_tsc = read_tsc();
    log->dump_ns = now_ns();
    log->dumping = 1;
    // Up to the end of the previous lap, or further when the newest lap
    // already runs past it (just before a wrap): those are the newest
    // records. No older record survives below the write position.
    uint64_t end = log->write_pos;
    if (log->prev_lap_end && log->prev_lap_end > end) end = log->prev_lap_end;
    if (kvt_write_all(fd, log, kHeaderSize) == ssize_t(kHeaderSize))
        (void)kvt_write_all(fd, addr(log->ring_start), size_t(end - log->ring_start));
    close(fd);
    log->dumping = 0;
}

void VARNE_DumpThreadLog(const char* directory)
{
    VARNE_ThreadLog* log = t_log;
    if (log) varne_dump_log(directory, log, int(getpid()));
}

void VARNE_DumpAllRNEFiles(const char* directory)
{
    VARNE_DumpThreadLog(directory);
}

void varne_thread_exit(void* p)
{
    auto* log = static_cast<VARNE_ThreadLog*>(p);
    if (!log) return;
    char dir[kProgramPathSize];
    bool dump = false;
    {
        Locked lock;
        if (g_dump_dir && strlen(g_dump_dir) < sizeof dir) {
            memcpy(dir, g_dump_dir, strlen(g_dump_dir) + 1);
            dump = true;
        }
    }
    if (dump) varne_dump_log(dir, log, int(getpid()));
    VARNE_MapFile mf;
    memset(&mf, 0, sizeof mf);
    mf.fd = -1;
    {
        Locked lock;
        int slot = find_slot(log);
        if (slot >= 0) {
            g_slots[slot] = nullptr;
            mf = g_maps[slot];
            memset(&g_maps[slot], 0, sizeof mf);
            g_maps[slot].fd = -1;
            g_maps[slot].mapping = -1;
        }
    }
    if (t_log == log) t_log = nullptr;  // t_had_log stays set: no second log
    if (mf.view) {
        release_map(&mf, true);
    } else {
        free(addr(log->ring_start));
        free(log);
    }
}

void varne_etw_time_sync()
{
    // The platform's event tracing has no counterpart here; no event.
}

void varne_get_tls_access(void** key_address, void** getter)
{
    pthread_once(&g_once, once_init);
    if (key_address) *key_address = g_key_ok ? static_cast<void*>(&g_key) : nullptr;
    if (getter) *getter = g_key_ok ? reinterpret_cast<void*>(&pthread_getspecific) : nullptr;
}

void KVTLog_RegisterSharedLibrary(void* library)
{
    if (!library) return;
    using VersionFn = int (*)();
    using CallbackFn = void (*)(VARNE_RegistrationBlockV2*);
    auto version = reinterpret_cast<VersionFn>(dlsym(library, "VARNE_GetSharedLibraryLoggingVersion"));
    if (!version) return;
    int v = version();
    if (v < 2 || v > 4) return;
    auto callback = reinterpret_cast<CallbackFn>(dlsym(library, "VARNE_SharedLibraryRegistrationCallbackV2"));
    if (!callback) return;
    static VARNE_RegistrationBlockV2 block;
    memset(&block, 0, sizeof block);
    block.version = 4;
    block.get_or_create_log = varne_get_or_create_log;
    block.get_tls_access = varne_get_tls_access;
    block.hooks_used = &varne_hooks_used;
    block.free_fn = free;
    block.calloc_fn = calloc;
    block.one = 1;
    block.gated_writer = varne_recording_gate ? varne_write_record_gated : nullptr;
    block.zero = 0;
    callback(&block);
}

// ---- Test seams -----------------------------------------------------------------------------------

void varne_set_time_sources(VARNE_TscSource tsc, VARNE_ClockSource clock)
{
    g_tsc_source.store(tsc, std::memory_order_relaxed);
    g_clock_source.store(clock, std::memory_order_relaxed);
}

VARNE_ThreadLog* varne_peek_thread_log()
{
    return t_log;
}

uint32_t varne_get_ring_size()
{
    Locked lock;
    return g_ring_size;
}
