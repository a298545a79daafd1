#include "shared/gen_file.h"

#include <cerrno>
#include <unistd.h>

int64_t gen_write(int fd, const void* buf, uint64_t count)
{
    for (;;) {
        ssize_t n = ::write(fd, buf, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}
