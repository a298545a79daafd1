/*
 * Translates open flags and fopen modes in the Windows numbering into POSIX ones, tells whether a
 * path names the file behind a descriptor, and caches the mapping granularity, which is taken from
 * the host page size when first asked for and can be replaced by the setter.
 */
#include "shared/platform/platform_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "shared/platform/platform_host.h"

int (*kvt_file_fault_hook)(void) = nullptr;

int kvt_open_flags_from_windows(int win_flags)
{
    int flags = 0;
    // Both access bits together count as read-write, and neither as read-only; 0x101, for example,
    // gives O_WRONLY | O_CREAT.
    switch (win_flags & (KVT_WIN_O_WRONLY | KVT_WIN_O_RDWR)) {
        case KVT_WIN_O_WRONLY:
            flags = O_WRONLY;
            break;
        case KVT_WIN_O_RDWR:
        case KVT_WIN_O_WRONLY | KVT_WIN_O_RDWR:
            flags = O_RDWR;
            break;
        default:
            flags = O_RDONLY;
            break;
    }
    if (win_flags & KVT_WIN_O_APPEND) flags |= O_APPEND;
    if (win_flags & KVT_WIN_O_CREAT) flags |= O_CREAT;
    if (win_flags & KVT_WIN_O_TRUNC) flags |= O_TRUNC;
    if (win_flags & KVT_WIN_O_EXCL) flags |= O_EXCL;
    if (win_flags & KVT_WIN_O_NOINHERIT) flags |= O_CLOEXEC;
    return flags;
}

bool kvt_fopen_mode_to_posix(const char* mode, bool cloexec, char* out, size_t out_size)
{
    if (out && out_size > 0) out[0] = '\0';
    if (!mode || !out || out_size == 0) return false;
    if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return false;
    size_t n = 0;
    auto put = [&](char c) {
        // One byte is kept for the terminator: with out_size 4, "wb" with cloexec gives "wbe", but
        // "wb+" with cloexec fails.
        if (n + 1 >= out_size) return false;
        out[n++] = c;
        return true;
    };
    bool ok = put(mode[0]);
    bool plus = false, bin = false, excl = false;
    for (const char* p = mode + 1; ok && *p; ++p) {
        if (*p == ',') break;  // ",ccs=ENCODING"
        // Each of these letters is copied once, so "rbb" gives "rb".
        if (*p == '+' && !plus) {
            plus = true;
            ok = put('+');
        } else if (*p == 'b' && !bin) {
            bin = true;
            ok = put('b');
        } else if (*p == 'x' && !excl) {
            excl = true;
            ok = put('x');
        }
        // t, c, n, N, S, R, T, D and anything else: no POSIX meaning.
    }
    if (ok && cloexec) ok = put('e');
    if (!ok) {
        out[0] = '\0';
        return false;
    }
    out[n] = '\0';
    return true;
}

bool kvt_fd_is_path(int fd, const char* path)
{
    struct stat a {
    }, b{};
    // A failure to stat either side gives false rather than an error.
    if (fd < 0 || !path || ::fstat(fd, &a) != 0 || ::stat(path, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static uint32_t g_granularity = 0;

uint32_t kvt_alloc_granularity(void)
{
    // 0 means not read yet, so calling the setter with 0 makes the next call take the page size
    // again.
    if (g_granularity == 0) {
        g_granularity = kvt_page_size();
    }
    return g_granularity;
}

void kvt_set_alloc_granularity(uint32_t granularity)
{
    g_granularity = granularity;
}
