// A library that the system tests put into LD_PRELOAD of the test trace
// server to check, without any race, that a name's removal is in its
// --segment-list file before the name is freed: at each shm_unlink(name) it
// counts the lines of the list that are the name's path ("/dev/shm/KVT_1"
// for "/KVT_1") and appends "<path> <count>" to a report file (one write
// per call), then removes the name as shm_unlink does. A name listed when it was made and again before
// its removal is reported with count 2.
//
//   KVT_UNLINK_LIST    the --segment-list file
//   KVT_UNLINK_REPORT  the report file; either unset or empty: nothing is
//                      checked nor reported, the name is only removed
//
// The trace server frees names inside its watchdog's signal handler too, so
// everything here is async-signal-safe: no allocation, no stdio, the kernel
// called directly (which also keeps it independent of the symbol order
// after it, under a sanitizer's runtime as without one).
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxPath = 512;

// How many lines of the file are exactly the text; -1 when it cannot be
// read. Lines are matched byte by byte as they stream past, so a line split
// across two reads needs no buffer of its own.
long linesEqualTo(const char* file, const char* text, size_t len)
{
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, file, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return -1;
    long count = 0;
    size_t at = 0;         // bytes of the current line matched so far
    bool matching = true;  // the current line matches text up to at
    char buf[4096];
    for (;;) {
        const ssize_t n = static_cast<ssize_t>(syscall(SYS_read, fd, buf, sizeof buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (matching && at == len) ++count;
                at = 0;
                matching = true;
            } else if (matching && at < len && buf[i] == text[at]) {
                ++at;
            } else {
                matching = false;
            }
        }
    }
    syscall(SYS_close, fd);
    return count;
}

void report(const char* file, const char* path, size_t pathLen, long count)
{
    char line[kMaxPath + 32];
    size_t len = 0;
    memcpy(line, path, pathLen);
    len += pathLen;
    line[len++] = ' ';
    if (count < 0) {
        memcpy(line + len, "unreadable", 10);
        len += 10;
    } else {
        char digits[24];
        size_t d = 0;
        do {
            digits[d++] = static_cast<char>('0' + count % 10);
            count /= 10;
        } while (count > 0);
        while (d > 0) line[len++] = digits[--d];
    }
    line[len++] = '\n';
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    (void)syscall(SYS_write, fd, line, len);
    syscall(SYS_close, fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int shm_unlink(const char* name)
{
    const int saved = errno;
    // The path of the name, as the C library makes it: the leading slashes
    // dropped, the rest in /dev/shm, with no slash of its own.
    while (*name == '/') ++name;
    const size_t nameLen = strnlen(name, kMaxPath);
    static const char folder[] = "/dev/shm/";
    char path[kMaxPath];
    if (nameLen == 0 || memchr(name, '/', nameLen) != nullptr) {
        errno = ENOENT;
        return -1;
    }
    if (nameLen + sizeof folder > sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(path, folder, sizeof folder - 1);
    memcpy(path + sizeof folder - 1, name, nameLen + 1);
    const size_t pathLen = sizeof folder - 1 + nameLen;

    const char* list = getenv("KVT_UNLINK_LIST");
    const char* reportFile = getenv("KVT_UNLINK_REPORT");
    if (list && *list && reportFile && *reportFile)
        report(reportFile, path, pathLen, linesEqualTo(list, path, pathLen));

    errno = saved;
    const long r = syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    // As the C library's: a name this process may not remove is EACCES.
    if (r < 0 && errno == EPERM) errno = EACCES;
    return static_cast<int>(r);
}
