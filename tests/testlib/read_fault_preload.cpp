// A library that the system tests put into LD_PRELOAD to make one read(2) of
// one file fail with EIO, as a failing disk would. Nothing else changes:
// every other call, and every read of any other file, goes to the system
// unchanged.
//
//   KVT_READ_FAULT_FILE  the file's path as /proc/self/fd shows it (the
//                        canonical path); unset or empty: no fault at all
//   KVT_READ_FAULT_AT    which read of that file fails, counted from 1
//                        (default 2); the reads after it succeed again
//
// The failing read returns -1 with errno EIO and moves the file offset not.
// Under a sanitizer's static runtime the runtime's own read() wrapper comes
// first and calls this one as the next definition; this one calls the
// kernel directly, so it never depends on the symbol order after it.
#undef _FORTIFY_SOURCE
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_reads{0};

// Whether fd is the file named by KVT_READ_FAULT_FILE.
bool isFaultFile(int fd)
{
    const char* want = getenv("KVT_READ_FAULT_FILE");
    if (!want || !*want) return false;
    char link[64];
    (void)snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strcmp(target, want) == 0;
}

long faultAt()
{
    const char* at = getenv("KVT_READ_FAULT_AT");
    const long n = at && *at ? strtol(at, nullptr, 10) : 2;
    return n > 0 ? n : 2;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t count)
{
    const int saved = errno;
    if (isFaultFile(fd) && g_reads.fetch_add(1) + 1 == faultAt()) {
        errno = EIO;
        return -1;
    }
    errno = saved;
    return static_cast<ssize_t>(syscall(SYS_read, fd, buf, count));
}
