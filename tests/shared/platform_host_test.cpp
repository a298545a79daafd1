// The platform layer's facts about the process: its own path, the clocks
// and the page size.
#include "shared/platform/platform_host.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// The first call sizes a buffer of PATH_MAX + 1 so the whole path and its terminator fit; the
// length it returns, n, excludes the terminator, which is why it must equal strlen and name an
// executable file.
TEST(PlatformHost, OwnPathIsTerminatedOrEmptyWhenItDoesNotFit)
{
    char full[PATH_MAX + 1];
    const ssize_t n = kvt_self_exe_path(full, sizeof full);
    ASSERT_GT(n, 0);
    EXPECT_EQ(strlen(full), static_cast<size_t>(n));
    EXPECT_EQ(access(full, X_OK), 0) << full;

    // The sizes bracket the rule: with n + 1 bytes the call returns n and the full path, while
    // with exactly n bytes or a single byte it returns -1 and leaves an empty string, since the
    // terminator has no room.
    struct Case {
        const char* name;
        size_t size;
        ssize_t want;
    } cases[] = {
        {"room for the terminator", static_cast<size_t>(n) + 1, n},
        {"exactly the path, no room for the terminator", static_cast<size_t>(n), -1},
        {"one byte", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than the given size is allocated and preset to 'x', so it catches any
        // write past the size the call was told.
        std::string buf(c.size + 1, 'x');
        EXPECT_EQ(kvt_self_exe_path(buf.data(), c.size), c.want);
        EXPECT_EQ(std::string(buf.c_str()), c.want > 0 ? std::string(full) : std::string());
        EXPECT_EQ(buf[c.size], 'x') << "nothing written past the given size";
    }
    // A null buffer fails with -1 even though a size is given.
    EXPECT_EQ(kvt_self_exe_path(nullptr, 10), -1);
}

TEST(PlatformHost, ClocksAndPageSize)
{
    const int64_t a = kvt_monotonic_ns();
    const int64_t b = kvt_monotonic_ns();
    EXPECT_LE(a, b);
    // The milliseconds are read first, so they can never exceed a later nanosecond reading divided
    // by 1000000.
    EXPECT_LE(kvt_monotonic_ms(), static_cast<uint64_t>(kvt_monotonic_ns() / 1000000));
    // The wall clock must lie beyond 1600000000 seconds after the Unix epoch, expressed in
    // nanoseconds.
    EXPECT_GT(kvt_realtime_ns(), INT64_C(1600000000) * 1000000000);
    EXPECT_EQ(kvt_page_size(), static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace
