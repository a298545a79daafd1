// Advisory locks held as lock files, so that processes on one machine or on
// several machines sharing a disk agree that only one of them works on a
// file or directory at a time.
//
// The lock file of a path is the path with its extension replaced by
// ".lock" (a trailing '/', '\' or ':' of the path becomes '_'). It is
// created exclusively, held with flock(2) for as long as the lock is held,
// and holds its owner: the process id (4 bytes, little-endian), the length
// of the owner text with its NUL (4 bytes) and the owner text "Disk<hex>",
// which names the machine. A lock file nobody holds (its owner died) is
// broken by the next taker when the owner ran on this machine and no longer
// runs, or when it is older than the taker's stale age. A lock file that
// some process holds with flock is never broken, whatever its age.
//
// Every lock still held when the process ends is released by an exit
// handler. Locks are taken and released from the main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

// The record of a held lock: the descriptor of the open lock file (64-bit)
// followed directly by the lock file's path and its NUL, in one block from
// the allocation hook. Opaque to callers: give it back to gen_unlockfile.
struct gen_lock_record {
    int64_t handle;
    char path[1];
};

// Takes the lock of path. timeout: -1 waits without limit, 0 makes one
// attempt, a positive value keeps trying (every 100 ms) until that many
// seconds have passed. stale_age: -1 never breaks a lock by age, otherwise a
// lock file nobody holds whose modification time is more than that many
// seconds old is broken. 1 with *lock set when held. 0 when not: *lock is
// NULL and *error 0 when the lock stayed busy; *lock is untouched and
// *error 1 when the lock cannot be had (a stale lock file that cannot be
// removed, a missing directory, a full disk, an owner record that cannot be
// written).
[[nodiscard]] int gen_lockfile(const char* path, gen_lock_record** lock, int32_t timeout, int32_t stale_age,
                               uint8_t* error);
// gen_lockfile with a private error flag.
[[nodiscard]] int gen_lockfile_basic(const char* path, gen_lock_record** lock, int32_t timeout,
                                     int32_t stale_age);
// Releases the lock: removes the lock file (only when this process created
// it and the name still leads to it) and closes it; frees the record. 1 when
// the descriptor was closed, 0 otherwise (also for NULL).
int gen_unlockfile(gen_lock_record* lock);
// The exit handler: makes the free hook gen_discard_free for the rest of the
// process, then releases every held lock.
void gen_unlock_all_file_locks(void);

// Writes the owner record (process id, text length with NUL, text) to the
// open lock file; 1 when all of it was written, else 0.
[[nodiscard]] int create_lock_file(int64_t handle, const char* owner, int32_t pid);
// Breaks the lock file at lock_path when nobody holds it and either its
// owner ran on this machine (owner text equal, ASCII case ignored) and no
// longer runs, or stale_age is not -1 and it is older than stale_age
// seconds. A dead owner's file is removed under the guard lock of
// lock_path + "._rlock", whose record is handed back in *guard (else NULL)
// for the caller to release. 0 when a file was to be removed and could not
// be, else 1.
[[nodiscard]] int remove_stale_lock(const char* lock_path, int32_t stale_age, const char* owner,
                                    gen_lock_record** guard);
// The machine's serial, read once and cached: the first 16 hexadecimal
// digits of the machine id (/etc/machine-id, else /var/lib/dbus/machine-id),
// else the device number of "/". 1 when one of them was known, else 0 (the
// serial is then 0).
int gen_get_disk_serial(uint64_t* serial);
// "Disk%I64x" with the serial, in a process-wide buffer.
const char* gen_lock_owner_text(void);
// New lock file path of path.
char* gen_lockfile_path(const char* path);

// ---- parsers (also for fuzzing) -------------------------------------------------

// Owner texts longer than this (with the NUL) cannot name a machine of ours;
// they are not read.
inline constexpr uint32_t GEN_LOCK_OWNER_MAX = 256;

// What the bytes of a lock file say about its owner.
struct gen_lock_owner {
    int have_pid = 0;  // at least 4 bytes: pid is set
    int32_t pid = 0;
    int complete = 0;                        // 8 bytes and a non-zero text length
    uint32_t text_length = 0;                // as recorded (with the NUL)
    int have_text = 0;                       // the whole text is there and fits GEN_LOCK_OWNER_MAX
    char text[GEN_LOCK_OWNER_MAX + 1] = {};  // NUL-terminated
};
// Reads an owner record from the first size bytes of data. 1 when the
// record is complete (8 bytes, a text length other than 0), else 0 (a
// corrupt file); out says what could be read.
int gen_lock_owner_parse(const uint8_t* data, size_t size, gen_lock_owner* out);
// The serial in a machine id: its first 16 characters as hexadecimal digits.
// 1 when there are 16 such digits, else 0.
int gen_lock_parse_machine_id(const char* text, size_t len, uint64_t* serial);

// ---- test seams ------------------------------------------------------------------

// The calendar clock (seconds) and the sleep between attempts; tests replace
// them. Defaults: gen_time and gen_sleep_ms.
extern int64_t (*gen_lockfile_time_hook)(int64_t* t);
extern int (*gen_lockfile_sleep_hook)(uint32_t ms);
// Forgets the cached serial. For tests only.
void gen_lockfile_reset_for_testing(void);
