/*
 * Wraps readlink, clock_gettime and sysconf for the host library; the page size is read once and
 * kept in a function-local static.
 */
#include "shared/platform/platform_host.h"

#include <time.h>
#include <unistd.h>

ssize_t kvt_self_exe_path(char* buf, size_t size)
{
    if (!buf || size == 0) return -1;
    const ssize_t n = readlink("/proc/self/exe", buf, size);
    // A result that fills the whole buffer may have been cut short, so it counts as a failure:
    // with size 16, a 16-byte path returns -1.
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return n;
}

namespace {

int64_t clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    // Seconds are scaled to nanoseconds: 2 s and 500 ns give 2000000500.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t kvt_monotonic_ns()
{
    return clock_ns(CLOCK_MONOTONIC);
}

int64_t kvt_realtime_ns()
{
    return clock_ns(CLOCK_REALTIME);
}

uint64_t kvt_monotonic_ms()
{
    return static_cast<uint64_t>(kvt_monotonic_ns() / 1000000);
}

uint32_t kvt_page_size()
{
    static const uint32_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<uint32_t>(page) : 4096u;
    }();
    return size;
}
