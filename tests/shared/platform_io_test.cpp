// Descriptor I/O of the Linux layer: the closed standard descriptors filled
// with /dev/null. Each case closes descriptors of its own process, so each
// runs in a child.
#include "shared/platform/platform_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/test_support.h"

namespace {

// What descriptor fd is after the fill, as a line: "kept" when it is still
// the file it was before, else what /dev/null gives there (its access
// mode, whether children inherit it, and what a read or a write does).
std::string describe(int fd, const struct stat& before, const struct stat& null)
{
    struct stat now {};
    if (fstat(fd, &now) != 0) return std::to_string(fd) + " closed\n";
    std::string line = std::to_string(fd);
    if (now.st_dev == before.st_dev && now.st_ino == before.st_ino) return line + " kept\n";
    if (!S_ISCHR(now.st_mode) || now.st_rdev != null.st_rdev) return line + " another file\n";
    line += " /dev/null";
    const int access = fcntl(fd, F_GETFL) & O_ACCMODE;
    line += access == O_RDONLY ? " read-only" : access == O_WRONLY ? " write-only" : " read-write";
    line += (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? " close-on-exec" : " inherited";
    char c = 'x';
    if (access == O_RDONLY) {
        errno = 0;
        const ssize_t n = write(fd, &c, 1);
        line +=
            n < 0 && errno == EBADF ? ", a write fails with EBADF" : ", a write gives " + std::to_string(n);
        line += read(fd, &c, 1) == 0 ? ", a read is the end" : ", a read gives more";
    } else {
        line += write(fd, &c, 1) == 1 ? ", a write is taken" : ", a write fails";
    }
    return line + "\n";
}

}  // namespace

TEST(PlatformIo, ClosedStandardDescriptorsGetDevNullAndOpenOnesStay)
{
    struct stat null {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    const struct Case {
        const char* name;
        std::set<int> closed;
    } cases[] = {
        {"none closed", {}},
        {"standard input closed", {0}},
        {"standard output closed", {1}},
        {"standard error closed", {2}},
        {"standard output and error closed", {1, 2}},
        {"standard input and error closed", {0, 2}},
        {"all three closed", {0, 1, 2}},
    };
    const std::string filled[] = {
        "0 /dev/null read-only inherited, a write fails with EBADF, a read is the end\n",
        "1 /dev/null read-only inherited, a write fails with EBADF, a read is the end\n",
        "2 /dev/null write-only inherited, a write is taken\n",
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvt_test::ChildResult r = kvt_test::runInChild([&] {
            // Standard input a pipe, output and error the captured files:
            // none of them /dev/null before the fill.
            int in[2];
            if (pipe(in) != 0 || dup2(in[0], 0) != 0) return 90;
            const int report = dup(1);
            if (report < 0) return 91;
            struct stat before[3]{};
            for (int fd = 0; fd <= 2; ++fd)
                if (fstat(fd, &before[fd]) != 0) return 92;
            for (const int fd : c.closed) close(fd);
            kvt_fill_closed_standard_descriptors();
            std::string text;
            for (int fd = 0; fd <= 2; ++fd) text += describe(fd, before[fd], null);
            // The next descriptor opened takes none of their numbers.
            const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
            text += next > 2 ? "next above 2\n" : "next " + std::to_string(next) + "\n";
            return write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 93;
        });
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.exitCode, 0);
        std::string expected;
        for (int fd = 0; fd <= 2; ++fd)
            expected += c.closed.count(fd) != 0 ? filled[fd] : std::to_string(fd) + " kept\n";
        EXPECT_EQ(r.out, expected + "next above 2\n");
    }
}
