#include "shared/platform/platform_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

ssize_t kvt_write_all(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void kvt_fill_closed_standard_descriptors(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Not close-on-exec: a child started with the process's standard
        // descriptors gets /dev/null there too, so that its own
        // descriptors cannot take those numbers either, and its writes to
        // standard output fail as they would on the closed descriptor.
        const int access = fd == STDERR_FILENO ? O_WRONLY : O_RDONLY;
        // Every lower one is open by now, so the lowest free number, which
        // the open takes, is fd.
        int opened = -1;
        do {
            opened = open("/dev/null", access);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) return;
    }
}
