// Linux counterparts of the Windows file conventions used by the host file
// layer: open flags and fopen mode letters in the Windows numbering, the
// allocation granularity of file mappings, and the retry of interrupted calls.
//
// This is the one place where Windows open-flag numbers and mode letters are
// turned into POSIX ones; no Windows number reaches a Linux call.
#pragma once

#include <cstddef>
#include <cstdint>

// Open flags in the Windows numbering, as callers written for that host pass
// them (for example 0x101 for write-only and create).
inline constexpr int KVT_WIN_O_RDONLY = 0x0000;
inline constexpr int KVT_WIN_O_WRONLY = 0x0001;
inline constexpr int KVT_WIN_O_RDWR = 0x0002;
inline constexpr int KVT_WIN_O_APPEND = 0x0008;
inline constexpr int KVT_WIN_O_RANDOM = 0x0010;
inline constexpr int KVT_WIN_O_SEQUENTIAL = 0x0020;
inline constexpr int KVT_WIN_O_TEMPORARY = 0x0040;
inline constexpr int KVT_WIN_O_NOINHERIT = 0x0080;
inline constexpr int KVT_WIN_O_CREAT = 0x0100;
inline constexpr int KVT_WIN_O_TRUNC = 0x0200;
inline constexpr int KVT_WIN_O_EXCL = 0x0400;
inline constexpr int KVT_WIN_O_SHORT_LIVED = 0x1000;
inline constexpr int KVT_WIN_O_TEXT = 0x4000;
inline constexpr int KVT_WIN_O_BINARY = 0x8000;

// POSIX open flags for Windows ones. Text and binary translation, access
// hints and short-lived/temporary hints have no POSIX meaning and are
// dropped; "not inherited" becomes O_CLOEXEC.
[[nodiscard]] int kvt_open_flags_from_windows(int win_flags);

// Copies a fopen mode written for Windows ("rt", "wbc", "at+", "rN") into
// out as a POSIX mode: the access letter and '+', 'b' and 'x' are kept; the
// Windows-only letters t, c, n, N, S, R, T, D and a ",ccs=..." suffix are
// dropped; with cloexec an 'e' (close-on-exec) is added. Returns false
// (out empty) for a NULL mode, a mode without r, w or a first, or an out
// buffer that is too small.
[[nodiscard]] bool kvt_fopen_mode_to_posix(const char* mode, bool cloexec, char* out, size_t out_size);

// True when path names the file open on fd (same device and inode). A copy
// checks this first: creating its target would otherwise truncate the very
// file it is about to read.
[[nodiscard]] bool kvt_fd_is_path(int fd, const char* path);

// Allocation granularity of file mappings: the host's page size, read once.
// A test may inject another value (a multiple of the page size); 0 goes back
// to the host's.
uint32_t kvt_alloc_granularity(void);
void kvt_set_alloc_granularity(uint32_t granularity);

// Test-only fault injection for the retried calls of the host file layer.
// When set, it is called before each attempt; a non-zero result makes that
// attempt fail with the result as errno, without calling the host.
extern int (*kvt_file_fault_hook)(void);

// Number of attempts of a call retried while interrupted: the first and at
// most ten more.
inline constexpr int KVT_EINTR_ATTEMPTS = 11;
