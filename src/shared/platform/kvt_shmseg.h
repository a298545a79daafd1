// Named shared-memory segments "KVT_<key>" through which raw trace comes in
// and decoded output goes out to the trace server.
//
// A segment is a POSIX shared-memory object "/KVT_%u" (the key in decimal).
// A handle is the object's descriptor; a view maps the whole object (its
// size read from the object itself, never from the caller). The process
// keeps a registry of the segments it created or opened, 63 buckets chosen
// by handle mod 63, so that a view alone is enough to release a segment.
//
// Keys of new segments are (counter << 16) | (process id & 0xFFFF) with a
// process-wide 16-bit counter counting from 0; 0xFFFFFFFF is never used,
// and a name that exists already is skipped. A process removes the names of
// the segments it created: through kvt_shmseg_unlink when it is done with
// one, and for every one still left when the process exits, when a signal
// ends it (kvt_shmseg_remove_on_ending_signals) and on the crash path
// (kvt_shmseg_remove_created_in_handler). The names are recorded in a
// fixed table of KVT_SHMSEG_CREATED_MAX, which a signal handler can walk; a
// process that holds that many creates no more.
#pragma once

#include <cstdint>

constexpr uint32_t KVT_SHMSEG_BUCKETS = 63;
constexpr uint32_t KVT_SHMSEG_NO_KEY = 0xFFFFFFFFu;
constexpr uint32_t KVT_SHMSEG_CREATED_MAX = 1024;

// Does nothing; kept as the segment library's set-up entry point.
void kvt_shmseg_init();

// With new_key: picks keys until a segment of size bytes can be created
// under a name not in use, stores the key through `key` and returns the
// handle; -1 when a creation fails for any other reason (errno tells;
// ENOSPC when the process holds KVT_SHMSEG_CREATED_MAX names already).
// Without new_key: opens the existing segment of *key; -1 when there is none.
// On success the handle is registered ("kvt_shmseg_create: id collision"
// when the registry holds the handle already; the old entry is kept).
[[nodiscard]] int32_t kvt_shmseg_create(uint32_t* key, uint32_t size, bool new_key);
// Maps the whole segment of a registered handle for reading or for reading
// and writing and records the view; null on failure or for an unknown handle.
[[nodiscard]] void* kvt_shmseg_attach(int32_t handle, bool read_only);
// Unregisters the view's segment, closes its handle and unmaps the view.
// -1 when unmapping fails; a view the registry does not know is still
// unmapped when its size can be told (never, for a view not made here).
int32_t kvt_shmseg_detach(const void* view);

// Reading the segment of another process without a view: a copy cannot
// fault when the segment shrinks under it, as loads from a view do (SIGBUS).
// The handle is not registered; kvt_shmseg_close closes it.
// Opens the existing segment of key for reading; -1 when it cannot be
// opened (errno tells: ENOENT when there is none, EINVAL when the name is
// no regular file: a FIFO, a device or a directory, which is never waited
// on).
[[nodiscard]] int32_t kvt_shmseg_open_read(uint32_t key);
// The segment's size in bytes now, or -1.
[[nodiscard]] int64_t kvt_shmseg_size(int32_t handle);
// Copies at most size bytes from the segment's start into buf, fewer when
// the segment ends before; the bytes copied, or -1.
[[nodiscard]] int64_t kvt_shmseg_read(int32_t handle, void* buf, uint64_t size);
// The same from byte offset of the segment on: fewer bytes (none) when the
// segment ends before offset + size (before offset).
[[nodiscard]] int64_t kvt_shmseg_read_at(int32_t handle, void* buf, uint64_t size, uint64_t offset);
void kvt_shmseg_close(int32_t handle);

// Unregisters a handle that has no view and closes it (a segment that was
// opened or made but could not be mapped). -1 for a handle the registry
// does not know or one with a view (kvt_shmseg_detach releases that).
int32_t kvt_shmseg_forget(int32_t handle);

// The same operations on plain 32-bit integers (key and size sign-extended:
// a negative size fails).
[[nodiscard]] int32_t kvt_shmseg_create_int(int32_t* key, int32_t size, int32_t new_key);
[[nodiscard]] void* kvt_shmseg_attach_int(int32_t handle, int32_t read_only);
int32_t kvt_shmseg_detach_int(void* view);

// Size in bytes of a registered view (the whole segment); 0 when unknown.
uint64_t kvt_shmseg_view_size(const void* view);

// Removes the name of a segment this process created; a key it did not
// create is left alone. 0, or -1 when the name could not be removed.
int32_t kvt_shmseg_unlink(uint32_t key);

// Removes the names of every segment this process created and has not
// removed: for a handler that ends the process (async-signal-safe: no
// allocation, no lock, no stdio). The segments of a parent are left alone.
void kvt_shmseg_remove_created_in_handler();
// Installs handlers for SIGTERM, SIGINT and SIGHUP, and for the faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) until a crash reporter takes
// them over, that remove this process's segments and then let the signal
// end the process as it would have (the same status). A signal that is
// ignored or handled already is left as it is.
void kvt_shmseg_remove_on_ending_signals();

// The POSIX object name of a key, "/KVT_<key>", written into buf (at least
// KVT_SHMSEG_NAME_SIZE bytes).
constexpr uint32_t KVT_SHMSEG_NAME_SIZE = 16;
void kvt_shmseg_name(uint32_t key, char* buf);

// Where the segment of a key lives on this system ("/dev/shm/KVT_<key>"),
// for messages: written into buf (at least KVT_SHMSEG_PATH_SIZE bytes).
constexpr uint32_t KVT_SHMSEG_PATH_SIZE = 40;
void kvt_shmseg_path(uint32_t key, char* buf);

// The next key of the sequence (the counter moves on).
uint32_t kvt_shmseg_next_key();

// Tests: the process id the keys are built from (0: the real one, taken at
// the next key), and the counter.
void kvt_shmseg_set_pid_for_testing(uint32_t pid);
void kvt_shmseg_set_counter_for_testing(uint32_t counter);
// Tests: number of registered segments.
uint32_t kvt_shmseg_registered_count();
