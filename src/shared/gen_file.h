// Host file layer: opening, creating, examining, seeking, reading, writing,
// mapping and copying files, the checked I/O family, and shared libraries.
//
// Open flags are POSIX flags (see shared/platform/platform_file.h for the
// translation of the Windows numbering); fopen modes may carry the Windows
// letters ('t', 'c', 'n'), which are dropped before the host sees them.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>

// File status of the host layer. The field order is fixed.
struct gen_stat_record {
    uint64_t dev = 0;        // device of the file
    uint32_t mode = 0;       // file type and permission bits (S_IFDIR 0x4000 ...)
    int32_t nlink = 0;       // number of links
    int32_t uid = 0;         // owner
    int32_t gid = 0;         // group
    uint64_t rdev = 0;       // special device
    uint32_t size_low = 0;   // low 32 bits of the size
    uint32_t reserved1 = 0;  // always 0
    uint32_t reserved2 = 0;  // always 0
    int64_t atime = 0;       // seconds since 1970-01-01 UTC
    int64_t mtime = 0;
    int64_t ctime = 0;
    uint64_t ino = 0;        // file number
    int64_t size = 0;        // size in bytes
    uint64_t reserved3 = 0;  // always 0
};

// One mapped view, made by gen_mmap_handle and freed by gen_munmap_file.
struct gen_mmap_record {
    uint64_t length = 0;
    void* base = nullptr;
};

// ---- plain wrappers ---------------------------------------------------------
[[nodiscard]] int gen_creat(const char* path, int mode);
[[nodiscard]] int gen_open(const char* path, int flags, int mode);
FILE* gen_fopen(const char* path, const char* mode);
FILE* gen_freopen(const char* path, const char* mode, FILE* stream);
[[nodiscard]] int gen_creat_vp(const char* path, int mode);
[[nodiscard]] int gen_open_vp(const char* path, int flags, int mode);
FILE* gen_fopen_vp(const char* path, const char* mode);
FILE* gen_freopen_vp(const char* path, const char* mode, FILE* stream);

int64_t gen_ftell64(FILE* stream);
[[nodiscard]] int gen_fseek64(FILE* stream, int64_t offset, int origin);
int64_t gen_lseek64(int fd, int64_t offset, int origin);
[[nodiscard]] int gen_stat64(const char* path, gen_stat_record* rec);
[[nodiscard]] int gen_fstat64(int fd, gen_stat_record* rec);
int64_t gen_file_size(const char* path);
// Opens a regular file (or a symbolic link to one) read-only, for a name
// that a user or another process may have made, without ever waiting: a
// FIFO is never held open until a writer comes. Returns the descriptor
// (close-on-exec, blocking), or -1 with *kind null and errno from the host
// (EISDIR for a directory), or -1 with errno EINVAL and *kind naming what
// else the name is ("a named pipe", "a socket", "a character device", ...).
[[nodiscard]] int gen_open_regular_read(const char* path, const char** kind);

// ---- copying and mapping ------------------------------------------------------
[[nodiscard]] int gen_copy_file(const char* src, const char* dst);
// The two ends every file copy shares (gen_copy_file and the copies of
// gen_fsutil.h). gen_copy_open_source opens src for reading through the
// viewpath layer: -1 when it cannot, -1 with errno EINVAL when it is dst
// itself. gen_copy_finish closes both descriptors; when ok is false or the
// target does not close cleanly it removes dst and gives -1 with errno
// kept, else 0.
[[nodiscard]] int gen_copy_open_source(const char* src, const char* dst);
[[nodiscard]] int gen_copy_finish(int in, int out, bool ok, const char* dst);
void* gen_mmap_file(const char* path, uint64_t length, int64_t offset, int read_only, int copy_on_write,
                    gen_mmap_record** out);
void* gen_mmap_handle(int fd, uint64_t length, int64_t offset, int read_only, int copy_on_write,
                      gen_mmap_record** out);
int gen_munmap_file(gen_mmap_record* rec);

// ---- checked I/O --------------------------------------------------------------
FILE* gen_safe_fopen(const char* path, const char* desc, const char* mode);
int32_t gen_safe_fread(const char* name, void* buf, int32_t size, int32_t count, FILE* stream);
int64_t gen_safe_fread64(const char* name, void* buf, int64_t size, int64_t count, FILE* stream);
void* gen_safe_fread_block(const char* name, FILE* stream, void* buf, int64_t size);
int32_t gen_safe_fwrite(const char* name, const void* buf, int32_t size, int32_t count, FILE* stream);
int64_t gen_safe_fwrite64(const char* name, const void* buf, int64_t size, int64_t count, FILE* stream);
int gen_safe_fclose(const char* name, const char* desc, FILE* stream);
int gen_safe_fseek(const char* name, FILE* stream, int32_t offset, int origin);
int gen_safe_fseek64(const char* name, FILE* stream, int64_t offset, int origin);

// Descriptor I/O with a 64-bit count. A count above 32 bits is reported and
// clamped to 0xFFFFFFFF (a short transfer is legal; a cut to the low word
// could turn 2^32 into 0, which reads as end of file).
int64_t gen_read(int fd, void* buf, uint64_t count);
int64_t gen_write(int fd, const void* buf, uint64_t count);

// ---- writing where a reader drains the file ------------------------------------
// A stream opened so that nothing waits (V_fopen_nowait) on anything but a
// regular file (a FIFO, a terminal, a device) takes only what its reader
// has room for at that moment; stdio would drop the rest (EAGAIN). Such a
// stream is written through its descriptor by gen_write_waiting instead.

// 1 when stream is open on a regular file, 0 when on anything else, -1 when
// its status cannot be read.
[[nodiscard]] int gen_stream_is_regular(FILE* stream);

// The descriptor that carries the program's replies (direct mode's standard
// output), registered by the front end that writes them; -1, as at the
// start, when none does. No output file is written to its file.
void gen_set_reply_descriptor(int fd);
// The descriptor that carries the program's warnings (standard error),
// registered by the front end that writes them there; -1, as at the start,
// when none does. No output file is written to its file either.
void gen_set_warning_descriptor(int fd);

// What an output file is, by its name before it is opened (symbolic links
// followed; the open could empty it) or by the stream opened on it.
enum gen_output_kind : int32_t {
    GEN_OUTPUT_UNKNOWN = 0,   // no status (by name: the file does not exist yet)
    GEN_OUTPUT_REGULAR = 1,   // a regular file
    GEN_OUTPUT_FIFO = 2,      // a named pipe
    GEN_OUTPUT_TERMINAL = 3,  // a terminal (told by the stream only)
    GEN_OUTPUT_OTHER = 4,     // anything else: a device, a socket, a directory
    GEN_OUTPUT_REPLY = 5,     // the reply descriptor's file, of whatever kind
    GEN_OUTPUT_WARNINGS = 6,  // the warning descriptor's file, of whatever kind
};
// What a file is, whatever names it: its device and inode.
struct gen_file_key {
    uint64_t dev = 0;
    uint64_t ino = 0;
    friend bool operator==(const gen_file_key&, const gen_file_key&) = default;
    friend auto operator<=>(const gen_file_key&, const gen_file_key&) = default;
};
// (*id, when given, is set to what the file is whenever its status could be
// read.)
[[nodiscard]] gen_output_kind gen_output_kind_of_name(const char* path, gen_file_key* id = nullptr);
[[nodiscard]] gen_output_kind gen_output_kind_of_stream(FILE* stream, gen_file_key* id = nullptr);
// True when the folder that holds path (its name up to the last '/', the
// working directory when it has none; symbolic links followed) belongs to
// the system's own trees of special files: it is /dev, or it lies on the
// file system of /dev, /proc or /sys, each counted where it is mounted as
// one of its own (so /dev/fd, /proc/self/fd and /dev/stdout's folder count;
// /dev/shm, a file system of its own, does not). A folder whose status
// cannot be read does not count.
[[nodiscard]] bool gen_name_in_system_folder(const char* path);
// How many bytes the pipe that stream writes to (a FIFO) holds that its
// reader has not taken yet; -1 when that cannot be told (not a pipe).
[[nodiscard]] int64_t gen_stream_unread_bytes(FILE* stream);
// The FIFO that path names (symbolic links followed) or that stream is open
// on: true, with its identity, when it is a FIFO.
[[nodiscard]] bool gen_fifo_id_of_name(const char* path, gen_file_key* id);
[[nodiscard]] bool gen_fifo_id_of_stream(FILE* stream, gen_file_key* id);
// What the pipe of the FIFO id holds that its reader has not taken, looked
// at through path without disturbing its reader: a read-only open that
// never waits, which neither completes a reader's open (only a writer's
// open does) nor ends its input (only the last writer's close does), and
// is closed again at once. *capacity (when given) is what the pipe holds
// at most. -1 when path does not lead to that FIFO or cannot be opened for
// reading (errno says why; ESTALE when it leads to another file).
[[nodiscard]] int64_t gen_fifo_peek(const char* path, const gen_file_key& id, int64_t* capacity);
// Holds on to the FIFO id that path leads to, without opening its pipe (a
// descriptor that only names it): while it is held, the FIFO's inode is
// not given to another file, so a FIFO made later under any name is never
// taken for it. The descriptor, or -1 when path does not lead to that FIFO
// (or the system cannot hold one so); gen_fifo_release gives it up.
[[nodiscard]] int gen_fifo_hold(const char* path, const gen_file_key& id);
// gen_fifo_hold for the FIFO that stream is open on, reached through the
// stream's own descriptor (/proc/self/fd), so that it is the FIFO written
// whatever its names lead to by now. Where the process cannot reach its
// descriptors so (/proc is not mounted), the FIFO is held through name
// when name leads to it still, and *through_name (when given) is set.
// -1 when stream is not open on a FIFO or it cannot be held.
[[nodiscard]] int gen_fifo_hold_stream(FILE* stream, const char* name, bool* through_name = nullptr);
// How many names lead to the FIFO held (its link count): 0 once every name
// that led to it was removed or now leads elsewhere; -1 when that cannot
// be told.
[[nodiscard]] int64_t gen_fifo_held_links(int held);
// gen_fifo_peek through the FIFO held, whatever names lead to it; where
// the process cannot reach the FIFO so (/proc is not mounted), through
// name, when it leads to the FIFO held (ESTALE when it leads elsewhere).
[[nodiscard]] int64_t gen_fifo_peek_held(int held, const char* name, int64_t* capacity);
// Opens the FIFO held for writing without waiting, and closes it again at
// once, writing nothing: a reader waiting in its own open is let through
// (it reads what the pipe holds, then its end of input, since no writer
// holds the FIFO then). False when no reader holds the FIFO (ENXIO) or it
// cannot be opened so (without /proc it never can: the FIFO is never
// opened through a name, which may lead to another FIFO by now). A reader of an empty pipe would get an empty
// output from it: it is meant for a pipe that holds bytes.
[[nodiscard]] bool gen_fifo_knock_held(int held);
void gen_fifo_release(int held);
// Removes what path names (a symbolic link itself, not what it leads to),
// through the view-path layer: 0 when it is gone or was not there, -1 with
// errno from the host when something stands there that cannot be removed
// (a folder made read-only: EACCES; a folder there: EISDIR). A name that
// cannot be removed only because nothing can be (a read-only file system)
// but that names nothing counts as not there, and so does one in a folder
// that cannot be searched, where nothing can be seen to stand (an open of
// the name there fails with its own reason).
[[nodiscard]] int gen_remove_if_present(const char* path);

// How gen_write_waiting ended.
enum gen_wait_write_result : int32_t {
    GEN_WAIT_WRITE_DONE = 0,      // every byte was taken
    GEN_WAIT_WRITE_FAILED = 1,    // the descriptor failed; errno says why
    GEN_WAIT_WRITE_STALLED = 2,   // the reader took nothing for stall_ms
    GEN_WAIT_WRITE_OVERTIME = 3,  // the time left to wait (*budget_ms) ran out
    // Past the process's deadline (below) the reader took nothing for
    // GEN_WRITE_KEEP_UP_MS.
    GEN_WAIT_WRITE_DEADLINE = 4,
    // Past the process's deadline the waits of this piece of work added up
    // to GEN_WRITE_OVERDUE_GRACE_MS.
    GEN_WAIT_WRITE_GRACE = 5,
};

// What a reader is still waited for once the process's deadline has
// passed: one wait of at most GEN_WRITE_KEEP_UP_MS (a reader that keeps up
// takes what the pipe holds within a few milliseconds: one that takes
// nothing for that long is cut), and GEN_WRITE_OVERDUE_GRACE_MS of waits
// past the deadline in all for the piece of work (from one
// gen_set_write_wait_deadline to the next: a reader that takes data, but
// so slowly that the writes wait that much more, is cut). Only the time
// past the deadline counts, also of a wait under way when it passes.
inline constexpr int64_t GEN_WRITE_KEEP_UP_MS = 200;
inline constexpr int64_t GEN_WRITE_OVERDUE_GRACE_MS = 1000;

// Writes count bytes of buf through the descriptor of stream (never through
// the stream's buffer, which must hold nothing), also when the descriptor
// is non-blocking: what the reader has no room for is written once poll
// says it has. Each wait ends when the reader has taken nothing for
// stall_ms or when *budget_ms, the waiting left to the caller, is spent;
// the time waited is taken off *budget_ms, so that several calls share one
// budget. When the process's deadline for such waits (below) is set, the
// waits past it are bounded as well: none lasts longer than
// GEN_WRITE_KEEP_UP_MS (the reader took nothing for that long past the
// deadline: DEADLINE), and those of the piece of work add up to at most
// GEN_WRITE_OVERDUE_GRACE_MS (GRACE); so a reader that keeps up is not
// cut by the deadline (unless the piece of work writes so much past it
// that even its short waits add up to the grace), one that does not is
// cut soon after it. No byte is written twice or left out before the end:
// on any result but DONE the bytes after those taken are not written.
[[nodiscard]] gen_wait_write_result gen_write_waiting(FILE* stream, const void* buf, uint64_t count,
                                                      int64_t stall_ms, int64_t* budget_ms);

// The process's deadline for the waits of gen_write_waiting, on the clock
// of kvt_monotonic_ms; 0 (the start value) for none. A caller that runs
// work for others in turn (service mode's front end) sets it around a
// piece of work, so that a reader that does not keep up cannot hold up the
// others longer than it allows (and the waits past it, see
// gen_write_waiting). Each call starts a new piece of work: the waits past
// the deadline are counted afresh.
void gen_set_write_wait_deadline(uint64_t deadline_ms);
[[nodiscard]] uint64_t gen_write_wait_deadline();
// The whole state of those waits: the deadline, and what the piece of work
// under way has waited past it so far. A caller that runs a piece of work
// inside another one (service mode: a decode inside another decode's send)
// takes it before and gives it back after, so that the outer piece goes on
// with its own deadline and the grace it had left, not a fresh one.
struct gen_write_wait_state {
    uint64_t deadline_ms = 0;
    int64_t overdue_waited_ms = 0;
};
[[nodiscard]] gen_write_wait_state gen_get_write_wait_state();
void gen_set_write_wait_state(const gen_write_wait_state& state);
// How many times gen_write_waiting has waited for a reader in this process
// (a caller compares two readings to learn whether a piece of work waited).
[[nodiscard]] uint64_t gen_write_wait_count();
// 1 when a write to the stream's descriptor would not have to wait now (it
// would take a byte, or fail at once), 0 when it would, -1 when that cannot
// be told.
[[nodiscard]] int gen_stream_has_room(FILE* stream);

// ---- shared libraries -----------------------------------------------------------
// A name is tried as given, then with ".so" appended. Flags are ignored.
void* kvt_open_shared_library(const char* name, uint32_t flags);
void* kvt_get_shared_library_func_ptr(void* handle, const char* symbol);
void* kvt_resolve_shared_library_func(void* handle, const char* symbol);
[[nodiscard]] int kvt_close_shared_library(void* handle);
// Text of the last library error (at most 99 characters) in a process-wide
// buffer; the error is cleared, so a second call gives the text for "no error".
const char* kvt_shared_library_error(void);
