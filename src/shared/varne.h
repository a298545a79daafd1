// The event log: every thread records small typed events into a ring of its
// own (the layout is in varne_format.h). Recording takes no lock, makes no
// system call and allocates nothing (formatted texts of 128 characters or
// more excepted). A log lives in process memory, or, while
// KVT_RNE_DUMP_PATH is set and KVT_VARNE_NO_MAP_LOGS is not, in a mapped
// file "<pid>_<tid>_map.rne" in that directory. It is written to
// "<dir>/<pid>_<tid>.rne" when dumped.
//
// The event log never reports a failure, never prints and allocates with
// the C runtime (calloc, realloc, free), not through the allocation hooks.
// An event that cannot be recorded (no log, a record already in progress on
// this thread, the recording gate set) is dropped.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "shared/varne_format.h"

// The header block of a log, used in memory as the log's working record.
// Its bytes are exactly the file layout's header block.
struct VARNE_ThreadLog {
    uint8_t format[3];
    uint8_t zero0[13];
    uint64_t write_pos;  // address of the next record
    uint8_t busy;        // 1 while a record is being written
    uint8_t zero1[7];
    uint64_t ring_start;  // address of the first ring byte
    uint64_t wrap_limit;  // a record never starts beyond this address
    uint32_t tsc_high;    // counter high word of the newest record
    uint32_t thread_id;
    uint64_t prev_lap_end;  // where the last lap stopped; 0 until the first wrap
    uint8_t in_use;
    uint8_t zero2[7];
    uint8_t dumping;
    uint8_t hooks_used;
    uint8_t zero3[6];
    uint64_t start_ns;  // ns since 1970 at library set-up
    uint64_t dump_ns;   // ns since 1970 at the latest dump
    uint64_t start_tsc;
    uint64_t dump_tsc;
    uint32_t reserved;
    uint32_t zero4;
    char program_path[varne_fmt::kProgramPathSize];
    uint8_t tail[1600];
};
static_assert(sizeof(VARNE_ThreadLog) == varne_fmt::kHeaderSize);

// The category of scope events: a name and a depth shared by every thread
// that uses it (a plain counter; concurrent use may interleave depths).
struct VARNE_ScopeCategory {
    const char* name = nullptr;
    int32_t depth = 0;
};

// One live mapped log file of a slot.
struct VARNE_MapFile {
    char path[varne_fmt::kProgramPathSize];
    void* view;
    uint64_t size;  // mapped bytes: header block + ring
    int fd;         // -1 when the slot has no file
    int mapping;    // unused on Linux (a mapping needs no handle of its own): -1
};

// ---- Value and string events (first argument: category name) ----------------

void VARNE_LogU32(const char* category, uint32_t value);
void VARNE_LogU32Alt(const char* category, uint32_t value);
void VARNE_LogU32B(const char* category, uint32_t value);
void VARNE_LogU32BAlt(const char* category, uint32_t value);
void VARNE_LogFloat(const char* category, float value);
void VARNE_LogFloatAlt(const char* category, float value);
void VARNE_LogU64(const char* category, uint64_t value);
void VARNE_LogU64Alt(const char* category, uint64_t value);
void VARNE_LogU64B(const char* category, uint64_t value);
void VARNE_LogU64BAlt(const char* category, uint64_t value);
void VARNE_LogDouble(const char* category, double value);
void VARNE_LogDoubleAlt(const char* category, double value);
// text may be null: an event without text.
void VARNE_LogString(const char* category, const char* text);
void VARNE_LogStringAlt(const char* category, const char* text);

// Formatted events use the C runtime's bounded formatter (vsnprintf), so
// formats follow its rules: "%lld" or PRId64 for 64-bit values, never "I64".
// A null format records "(null)"; exactly "%s" records its argument as is.
// Texts are cut at 16383 characters.
void VARNE_LogPrintf(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void VARNE_LogPrintfAlt(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void VARNE_LogVPrintf(const char* category, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void VARNE_LogVPrintfAlt(const char* category, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The implementations behind VARNE_LogString, VARNE_LogPrintf and
// VARNE_LogDouble, called directly by some callers.
void varne_log_string(const char* category, const char* text);
void varne_log_printf(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void varne_log_double(const char* category, double value);

// ---- Scopes and markers ---------------------------------------------------------
// A null scope category does nothing. Entering raises the depth and records
// the new depth; leaving at depth 0 does nothing, else records the current
// depth and lowers it. The depth changes even when the record is dropped.

void VARNE_EnterScope(VARNE_ScopeCategory* scope, const char* name);
void VARNE_EnterScopePrintf(VARNE_ScopeCategory* scope, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void VARNE_EnterScopeVPrintf(VARNE_ScopeCategory* scope, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void VARNE_LeaveScope(VARNE_ScopeCategory* scope);
void VARNE_LeaveScopeNamed(VARNE_ScopeCategory* scope, const char* name);
void VARNE_LeaveScopePrintf(VARNE_ScopeCategory* scope, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void VARNE_LeaveScopeVPrintf(VARNE_ScopeCategory* scope, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Type 20 when flag is non-zero, else 21; no category.
void VARNE_LogMarker(uint32_t value, int flag);

// A new category with a copy of the name and depth 0; null for a null name
// or when memory runs out. Destroy ignores null.
VARNE_ScopeCategory* VARNE_CreateScopeCategory(const char* name);
void VARNE_DestroyScopeCategory(VARNE_ScopeCategory* scope);

// Function entry and exit hooks for compiler instrumentation. They record
// even while the recording gate is set.
void varne_func_enter();
void varne_func_exit();
void varne_func_exit_value(uint32_t value);

// Set while events through the typed record writer are to be dropped (the
// function hooks still record). Nothing in the program sets it.
extern volatile uint8_t varne_recording_gate;
// Set by the function hooks; copied into every header.
extern uint8_t varne_hooks_used;

// The typed record writer behind every event, with and without the gate:
// value points at the 4 or 8 value bytes, or at the text (null: none).
void varne_write_record(const char* category, const void* value, uint32_t type, uint32_t extra);
void varne_write_record_gated(const char* category, const void* value, uint32_t type, uint32_t extra);

// ---- Thread buffers ---------------------------------------------------------------

// The calling thread's log, created on first use, or null (no memory, no
// file, or the thread's log was already released at its end). The log is
// returned busy: the caller owns the record in progress and clears busy.
VARNE_ThreadLog* varne_get_or_create_log();
// Makes sure the calling thread has a log.
void VARNE_InitThread();
// Empties the calling thread's log and resizes its ring to the request;
// later logs get that size too. Requests below 16656 bytes or of 2^32 bytes
// and more are ignored.
void VARNE_SetLogSize(uint64_t bytes);
// The directory a thread's log is dumped into when the thread ends; null
// clears it.
void VARNE_SetDumpDirectory(const char* directory);
// Writes the calling thread's log (only that one) to "<dir>/<pid>_<tid>.rne";
// "/tmp" when directory is null. A thread that never logged writes nothing.
void VARNE_DumpThreadLog(const char* directory);
void VARNE_DumpAllRNEFiles(const char* directory);
void varne_dump_log(const char* directory, VARNE_ThreadLog* log, int pid);
// Thread-end release (the destructor of the log's thread key): dumps when a
// dump directory is set, then frees the log or removes its map file.
void varne_thread_exit(void* log);
// The platform's time-correlation event; there is none on Linux.
void varne_etw_time_sync();
// Where a library sharing these logs finds a thread's log: the address of
// the thread key and the function that reads it (pthread_getspecific).
void varne_get_tls_access(void** key_address, void** getter);
// Offers this process's logs to a loaded library (a dlopen handle) that
// carries the same event-log code; null is ignored.
void KVTLog_RegisterSharedLibrary(void* library);

// The block handed to a loaded library; offsets are fixed across modules.
struct VARNE_RegistrationBlockV2 {
    uint8_t version;  // 4
    uint8_t undefined1[7];
    VARNE_ThreadLog* (*get_or_create_log)();
    void (*get_tls_access)(void**, void**);
    uint8_t* hooks_used;
    void (*free_fn)(void*);
    void* (*calloc_fn)(size_t, size_t);
    uint8_t one;  // 1
    uint8_t undefined2[7];
    void (*gated_writer)(const char*, const void*, uint32_t, uint32_t);  // null unless gated
    uint64_t zero;
};

// ---- Test seams -----------------------------------------------------------------

// Replace the time-stamp counter and the wall clock (ns since 1970); null
// restores the hardware counter and CLOCK_REALTIME.
using VARNE_TscSource = uint64_t (*)();
using VARNE_ClockSource = uint64_t (*)();
void varne_set_time_sources(VARNE_TscSource tsc, VARNE_ClockSource clock);
// The calling thread's log without creating one (null when none).
VARNE_ThreadLog* varne_peek_thread_log();
// The ring size of logs created from now on.
uint32_t varne_get_ring_size();
