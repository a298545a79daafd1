// Host file layer: flag translation, retry while interrupted, status,
// copying, mapping, checked I/O, counted descriptor I/O, writing where a
// reader drains the file, and shared libraries.
#include "shared/gen_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/platform/platform_file.h"
#include "shared/platform/platform_host.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::MessageCapture;
using kvt_test::TempDirEnv;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// ---- flag translation ------------------------------------------------------------

TEST(PlatformFileFlags, WindowsOpenFlagsBecomePosixFlags)
{
    struct Case {
        int win;
        int posix;
    };
    const Case cases[] = {
        {0x0000, O_RDONLY},
        {0x8000, O_RDONLY},            // binary: no meaning here
        {0x4002, O_RDWR},              // text + read-write
        {0x0101, O_WRONLY | O_CREAT},  // transcripts: create, no truncation
        {0x0302, O_RDWR | O_CREAT | O_TRUNC},
        {0x0509, O_WRONLY | O_APPEND | O_CREAT | O_EXCL},
        {0x0080, O_RDONLY | O_CLOEXEC},  // not inherited
        {0x1070, O_RDONLY},              // access and lifetime hints dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.win);
        EXPECT_EQ(kvt_open_flags_from_windows(c.win), c.posix);
    }
}

TEST(PlatformFileFlags, WindowsFopenModesBecomePosixModes)
{
    struct Case {
        const char* mode;
        bool cloexec;
        bool ok;
        const char* posix;
    };
    const Case cases[] = {
        {"rt", true, true, "re"},  {"wbc", true, true, "wbe"},  {"at+", true, true, "a+e"},
        {"rN", false, true, "r"},  {"r+b", false, true, "r+b"}, {"r,ccs=UTF-8", true, true, "re"},
        {"wx", false, true, "wx"}, {"x", true, false, ""},      {"", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        char out[16] = "junk";
        EXPECT_EQ(kvt_fopen_mode_to_posix(c.mode, c.cloexec, out, sizeof out), c.ok);
        EXPECT_STREQ(out, c.posix);
    }
    char small[2];
    EXPECT_FALSE(kvt_fopen_mode_to_posix("rb", true, small, sizeof small));
    EXPECT_FALSE(kvt_fopen_mode_to_posix(nullptr, true, small, sizeof small));
}

// ---- retry while interrupted -------------------------------------------------------

int g_failures_left = 0;
int g_attempts = 0;
int failWithEintr()
{
    ++g_attempts;
    if (g_failures_left > 0) {
        --g_failures_left;
        return EINTR;
    }
    return 0;
}

TEST(GenFileRetry, OpensAreTriedElevenTimesAtMost)
{
    TempDirEnv env;
    const std::string f = env.file("f");
    kvt_test::writeFile(f, "x");
    struct Case {
        int failures;
        bool opens;
        int attempts;
    };
    const Case cases[] = {{0, true, 1}, {1, true, 2}, {10, true, 11}, {11, false, 11}, {50, false, 11}};
    kvt_test::ScopedHook<decltype(kvt_file_fault_hook)> fault(kvt_file_fault_hook, failWithEintr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        g_failures_left = c.failures;
        g_attempts = 0;
        int fd = gen_open(f.c_str(), O_RDONLY, 0);
        EXPECT_EQ(fd >= 0, c.opens);
        EXPECT_EQ(g_attempts, c.attempts);
        if (fd >= 0) {
            close(fd);
        } else {
            EXPECT_EQ(errno, EINTR);
        }

        g_failures_left = c.failures;
        g_attempts = 0;
        FILE* s = gen_fopen(f.c_str(), "rb");
        EXPECT_EQ(s != nullptr, c.opens);
        EXPECT_EQ(g_attempts, c.attempts);
        if (s) fclose(s);
    }
}

TEST(GenFile, StreamsAreNotInheritedAndNullArgumentsFail)
{
    TempDirEnv env;
    const std::string f = env.file("f");
    kvt_test::writeFile(f, "x");
    FILE* s = gen_fopen(f.c_str(), "rt");
    ASSERT_NE(s, nullptr);
    EXPECT_NE(fcntl(fileno(s), F_GETFD) & FD_CLOEXEC, 0);
    fclose(s);

    EXPECT_EQ(gen_open(nullptr, O_RDONLY, 0), -1);
    EXPECT_EQ(gen_creat(nullptr, 0600), -1);
    EXPECT_EQ(gen_fopen(nullptr, "r"), nullptr);
    EXPECT_EQ(gen_fopen(f.c_str(), nullptr), nullptr);
    EXPECT_EQ(gen_freopen(f.c_str(), "r", nullptr), nullptr);
    EXPECT_EQ(gen_file_size(nullptr), -1);
}

// ---- status ------------------------------------------------------------------------

TEST(GenFileStat, RecordForFilesDirectoriesAndMissingNames)
{
    TempDirEnv env;
    const std::string f = env.file("f");
    kvt_test::writeFile(f, std::string(1234, 'x'));
    gen_stat_record st;
    ASSERT_EQ(gen_stat64(f.c_str(), &st), 0);
    EXPECT_EQ(st.size, 1234);
    EXPECT_EQ(st.size_low, 1234u);
    EXPECT_EQ(st.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(st.reserved1 | st.reserved2, 0u);
    EXPECT_EQ(st.reserved3, 0u);
    EXPECT_GT(st.mtime, 0);
    EXPECT_EQ(gen_file_size(f.c_str()), 1234);

    ASSERT_EQ(gen_stat64(env.path().c_str(), &st), 0);
    EXPECT_EQ(st.mode & 0xF000u, 0x4000u);

    st.size = 99;
    EXPECT_EQ(gen_stat64(env.file("missing").c_str(), &st), -1);
    EXPECT_EQ(st.size, 0);
    EXPECT_EQ(gen_file_size(env.file("missing").c_str()), -1);

    int fd = open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(gen_fstat64(fd, &st), 0);
    EXPECT_EQ(st.size, 1234);
    close(fd);
}

TEST(GenFileStat, LargeFileKeepsSixtyFourBitSize)
{
    TempDirEnv env;
    const std::string f = env.file("big");
    int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const int64_t size = (int64_t{5} << 30) + 7;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    gen_stat_record st;
    ASSERT_EQ(gen_stat64(f.c_str(), &st), 0);
    EXPECT_EQ(st.size, size);
    EXPECT_EQ(st.size_low, static_cast<uint32_t>(size & 0xFFFFFFFF));
}

TEST(GenFileStat, FifoIsExaminedWithoutBlocking)
{
    TempDirEnv env;
    const std::string fifo = env.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto r = kvt_test::runInChild([&] {
        alarm(10);  // a blocking open would end the child by SIGALRM
        gen_stat_record st;
        if (gen_stat64(fifo.c_str(), &st) != 0) return 2;
        return (st.mode & 0xF000u) == 0x1000u ? 0 : 3;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

// Each name is opened in a child that a waiting open ends by SIGALRM; the
// child prints what it got: "open <contents> <blocking>" or "<errno> <kind>".
TEST(GenOpenRegularRead, OpensOnlyRegularFilesAndNeverWaits)
{
    TempDirEnv env;
    const std::string file = env.file("file");
    kvt_test::writeFile(file, "abc");
    ASSERT_EQ(symlink(file.c_str(), env.file("link").c_str()), 0);
    ASSERT_EQ(symlink(env.file("nowhere").c_str(), env.file("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(env.file("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(env.file("fifo").c_str(), 0600), 0);
    const std::string socketName = env.file("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketName.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, socketName.c_str(), socketName.size() + 1);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(sock);
    // Reachable for an unprivileged child, but not readable.
    const std::string locked = env.file("locked");
    kvt_test::writeFile(locked, "x");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(chmod(env.path().c_str(), 0755), 0);
    const std::string nul = "/dev/null";
    struct Case {
        std::string name;
        std::string result;
        bool unprivileged = false;  // root reads every file: the child gives root up
    } cases[] = {
        {file, "open abc blocking"},
        {env.file("link"), "open abc blocking"},
        {env.file("missing"), std::to_string(ENOENT) + " -"},
        {env.file("dangling"), std::to_string(ENOENT) + " -"},
        {locked, std::to_string(EACCES) + " -", true},
        {env.file("dir"), std::to_string(EISDIR) + " -"},
        {env.file("fifo"), std::to_string(EINVAL) + " a named pipe"},
        {socketName, std::to_string(EINVAL) + " a socket"},
        {nul, std::to_string(EINVAL) + " a character device"},
    };
    const std::string unprivilegedMissing = kvt_test::unprivilegedUnavailable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && !unprivilegedMissing.empty()) continue;
        auto r = kvt_test::runInChild([&] {
            if (c.unprivileged && !kvt_test::becomeUnprivileged()) return 90;
            alarm(10);
            const char* kind = "unset";
            const int fd = gen_open_regular_read(c.name.c_str(), &kind);
            if (fd < 0) {
                printf("%d %s", errno, kind ? kind : "-");
                return 0;
            }
            char buf[16] = {};
            const ssize_t n = read(fd, buf, sizeof buf - 1);
            const int flags = fcntl(fd, F_GETFL);
            printf("open %s %s", n > 0 ? buf : "",
                   flags != -1 && !(flags & O_NONBLOCK) ? "blocking" : "nowait");
            close(fd);
            return 0;
        });
        EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.result);
    }
    const char* kind = "unset";
    EXPECT_EQ(gen_open_regular_read(nullptr, &kind), -1);
    EXPECT_EQ(kind, nullptr);
    if (!unprivilegedMissing.empty()) GTEST_SKIP() << "the unreadable file's case: " << unprivilegedMissing;
}

// ---- the folders of the system's special files --------------------------------------------

// A name's folder counts when it is /dev, or lies on the file system of
// /dev, /proc or /sys (links followed, as an open would follow them): so
// /dev/fd and /proc/self/fd, and links to them from an ordinary folder, do;
// an ordinary folder, the working directory and the root do not, nor a
// folder under /dev that is a file system of its own (/dev/shm where it is
// mounted so; where it is not, those rows are skipped, and the test says
// so). Nothing is created: only the decision is asked.
TEST(GenFile, NamesInTheSystemsFoldersOfSpecialFilesAreTold)
{
    TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    ASSERT_EQ(::symlink("/dev", env.file("dev").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/fd", env.file("fds").c_str()), 0);
    ASSERT_EQ(::mkdir(env.file("folder").c_str(), 0700), 0);
    struct Case {
        std::string name;
        bool system;
        const char* needs;  // a path that must exist for the row, or null
        // needs must be a file system of its own, not its folder's
        bool ownFileSystem = false;
    };
    const Case cases[] = {
        {"/dev/null", true, "/dev"},
        {"/dev/stdout", true, "/dev"},
        {"/dev/a-name-that-is-not-there", true, "/dev"},
        {"/dev/fd/1", true, "/dev/fd"},
        {"/proc/self/fd/2", true, "/proc/self/fd"},
        {"/proc/a-name", true, "/proc"},
        {"/sys/kernel/a-name", true, "/sys/kernel"},
        {env.file("dev/stderr"), true, "/dev"},
        {env.file("dev/fd/7"), true, "/dev/fd"},
        {env.file("fds/2"), true, "/proc/self/fd"},
        {env.file("out.bin"), false, nullptr},
        {env.file("folder/out.bin"), false, nullptr},
        {"out.bin", false, nullptr},
        {"folder/out.bin", false, nullptr},
        {"/out.bin", false, nullptr},
        {env.file("no/such/folder/out.bin"), false, nullptr},
        {"/dev/shm/out.bin", false, "/dev/shm", true},
        {env.file("dev/shm/out.bin"), false, "/dev/shm", true},
    };
    // Whether path is a mount of its own: on another device than its folder.
    auto ownFileSystem = [](const std::string& path) {
        struct stat here {};
        struct stat up {};
        return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &up) == 0 &&
               here.st_dev != up.st_dev;
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ownFileSystem && !ownFileSystem(c.needs)) {
            skipped = std::string(c.needs) + " is not a file system of its own here";
            continue;
        }
        if (c.needs && !kvt_test::pathExists(c.needs)) continue;
        EXPECT_EQ(gen_name_in_system_folder(c.name.c_str()), c.system);
    }
    EXPECT_FALSE(gen_name_in_system_folder(nullptr));
    EXPECT_FALSE(gen_name_in_system_folder(""));
    if (!skipped.empty()) GTEST_SKIP() << "the rows of a folder under /dev of its own: " << skipped;
}

// What a FIFO's pipe holds that its reader has not taken, told on the
// writer's stream; nothing to tell for a regular file or no stream.
TEST(GenFile, TheBytesAPipeHoldsAreTold)
{
    TempDirEnv env;
    const std::string fifo = env.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    FILE* stream = ::fdopen(writer, "wb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(gen_stream_unread_bytes(stream), 0);
    const std::string bytes = pattern(10000);
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(gen_stream_unread_bytes(stream), 10000);
    char buf[4000];
    ASSERT_EQ(::read(reader, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
    EXPECT_EQ(gen_stream_unread_bytes(stream), 6000);
    std::fclose(stream);
    ::close(reader);

    kvt_test::writeFile(env.file("file"), "abc");
    FILE* file = std::fopen(env.file("file").c_str(), "ab");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(gen_stream_unread_bytes(file), -1);
    std::fclose(file);
    EXPECT_EQ(gen_stream_unread_bytes(nullptr), -1);
}

// A FIFO's pipe looked at through its name: the bytes it holds and what it
// holds at most, for the FIFO whatever name leads to it (a link), and
// nothing for a name that leads to another file or to none. The looks
// disturb no reader: one waiting in its own open still waits (only a
// writer's open lets it go on), and one that has the FIFO open sees no end
// of input (a writer that came and went would show as a hang-up). A hold
// is had only on the FIFO itself.
TEST(GenFile, APipeIsLookedAtWithoutDisturbingItsReader)
{
    TempDirEnv env;
    const std::string fifo = env.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("fifo", env.file("link").c_str()), 0);
    kvt_test::writeFile(env.file("file"), "abc");
    ASSERT_EQ(::mkfifo(env.file("other").c_str(), 0600), 0);
    gen_file_key id;
    ASSERT_TRUE(gen_fifo_id_of_name(fifo.c_str(), &id));
    gen_file_key viaLink;
    ASSERT_TRUE(gen_fifo_id_of_name(env.file("link").c_str(), &viaLink));
    EXPECT_EQ(viaLink, id);
    gen_file_key other;
    ASSERT_TRUE(gen_fifo_id_of_name(env.file("other").c_str(), &other));
    EXPECT_NE(other, id);
    EXPECT_FALSE(gen_fifo_id_of_name(env.file("file").c_str(), &other));

    std::atomic<bool> opened{false};
    std::thread waiting([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        opened = true;
        if (fd >= 0) ::close(fd);
    });
    int64_t capacity = 0;
    for (int i = 0; i < 20; i++) EXPECT_EQ(gen_fifo_peek(fifo.c_str(), id, &capacity), 0);
    EXPECT_GT(capacity, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(opened) << "a look let a reader's open go on";
    // (A writer lets it go on, and the test's end with it.)
    const int release = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    waiting.join();
    if (release >= 0) ::close(release);

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "0123456789", 10), 10);
    EXPECT_EQ(gen_fifo_peek(fifo.c_str(), id, nullptr), 10);
    EXPECT_EQ(gen_fifo_peek(env.file("link").c_str(), id, &capacity), 10);
    char buf[16];
    ASSERT_EQ(::read(reader, buf, sizeof buf), 10);
    EXPECT_EQ(gen_fifo_peek(fifo.c_str(), id, nullptr), 0);
    ::close(writer);
    ASSERT_EQ(::read(reader, buf, sizeof buf), 0);  // (the writer's end of input)
    ::close(reader);
    const int stays = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stays, 0);
    for (int i = 0; i < 20; i++) EXPECT_EQ(gen_fifo_peek(fifo.c_str(), id, nullptr), 0);
    pollfd hangUp{stays, POLLIN, 0};
    EXPECT_EQ(::poll(&hangUp, 1, 0), 0) << "a look showed the reader an end of input";
    ::close(stays);

    struct Case {
        const char* label;
        std::string path;
        int reason;
    };
    const Case cases[] = {
        {"another FIFO", env.file("other"), ESTALE},
        {"a regular file", env.file("file"), ESTALE},
        {"no file", env.file("none"), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        errno = 0;
        EXPECT_EQ(gen_fifo_peek(c.path.c_str(), id, nullptr), -1);
        EXPECT_EQ(errno, c.reason);
        EXPECT_EQ(gen_fifo_hold(c.path.c_str(), id), -1);
    }
    const int held = gen_fifo_hold(env.file("link").c_str(), id);
    EXPECT_GE(held, 0);
    gen_fifo_release(held);
}

// A name is removed when something stands there (a link itself, not what it
// leads to), and counts as removed when nothing does, also where nothing
// can be seen (a folder that cannot be searched: an open there fails with
// its own reason); what stands and cannot be removed gives -1 and the
// system's reason (a folder; a read-only folder's file, for a user that is
// not root).
TEST(GenFile, ANameIsRemovedWhenSomethingStandsThere)
{
    TempDirEnv env;
    ASSERT_EQ(::chmod(env.path().c_str(), 0755), 0);
    kvt_test::writeFile(env.file("file"), "x");
    kvt_test::writeFile(env.file("target"), "x");
    ASSERT_EQ(::symlink(env.file("target").c_str(), env.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(env.file("nowhere").c_str(), env.file("dangling").c_str()), 0);
    ASSERT_EQ(::mkdir(env.file("folder").c_str(), 0755), 0);
    kvt_test::writeFile(env.file("folder/inside"), "x");
    ASSERT_EQ(::mkdir(env.file("ro").c_str(), 0755), 0);
    kvt_test::writeFile(env.file("ro/file"), "x");
    ASSERT_EQ(::chmod(env.file("ro").c_str(), 0555), 0);
    ASSERT_EQ(::mkdir(env.file("closed").c_str(), 0755), 0);
    kvt_test::writeFile(env.file("closed/file"), "x");
    ASSERT_EQ(::chmod(env.file("closed").c_str(), 0666), 0);
    struct Case {
        std::string name;
        int result;                 // 0, or the errno of -1
        bool gone;                  // nothing stands there afterwards
        bool unprivileged = false;  // root passes permission checks: the child gives root up
    } cases[] = {
        {env.file("file"), 0, true},
        {env.file("link"), 0, true},
        {env.file("dangling"), 0, true},
        {env.file("missing"), 0, true},
        {env.file("no/such/folder/name"), 0, true},
        {env.file("file/under-a-file"), 0, true},
        {env.file("folder"), EISDIR, false},
        {env.file("ro/file"), EACCES, false, true},
        {env.file("ro/missing"), 0, true, true},
        {env.file("closed/file"), 0, false, true},
    };
    const std::string unprivilegedMissing = kvt_test::unprivilegedUnavailable();
    std::vector<const Case*> ran;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && !unprivilegedMissing.empty()) continue;
        const kvt_test::ChildResult r = kvt_test::runInChild([&] {
            if (c.unprivileged && !kvt_test::becomeUnprivileged()) return 90;
            errno = 0;
            const int rc = gen_remove_if_present(c.name.c_str());
            return rc == 0 ? 0 : rc == -1 && errno > 0 && errno < 200 ? errno : 255;
        });
        EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.exitCode, c.result);
        ran.push_back(&c);
    }
    // (Looked at once every folder can be searched again.)
    ASSERT_EQ(::chmod(env.file("ro").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(env.file("closed").c_str(), 0755), 0);
    for (const Case* c : ran) {
        struct stat st {};
        EXPECT_EQ(::lstat(c->name.c_str(), &st) != 0, c->gone) << c->name;
    }
    EXPECT_TRUE(kvt_test::pathExists(env.file("target"))) << "the link's target was removed";
    EXPECT_EQ(gen_remove_if_present(nullptr), -1);
    EXPECT_EQ(gen_remove_if_present(""), -1);
    if (!unprivilegedMissing.empty()) GTEST_SKIP() << "the cases of permissions: " << unprivilegedMissing;
}

// ---- copying ---------------------------------------------------------------------------

TEST(GenCopyFile, CopiesContentAndModeAcrossBlocks)
{
    TempDirEnv env;
    const std::string src = env.file("src"), dst = env.file("dst");
    const std::string data = pattern(20000);  // three 8192-byte blocks
    kvt_test::writeFile(src, data);
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    ASSERT_EQ(gen_copy_file(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(kvt_test::readFile(dst), data);
    struct stat st {};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(GenCopyFile, FailuresReturnMinusOneAndLeaveNothingOpenOrBehind)
{
    TempDirEnv env;
    const std::string src = env.file("src");
    kvt_test::writeFile(src, "data");
    mkdir(env.file("dir").c_str(), 0755);
    const int before = kvt_test::openDescriptorCount();

    // The destination's directory is missing: the source is closed again.
    EXPECT_EQ(gen_copy_file(src.c_str(), env.file("nodir/dst").c_str()), -1);
    EXPECT_EQ(kvt_test::openDescriptorCount(), before);

    EXPECT_EQ(gen_copy_file(env.file("missing").c_str(), env.file("dst1").c_str()), -1);
    EXPECT_EQ(access(env.file("dst1").c_str(), F_OK), -1);

    // Reading a directory fails: that is no empty copy, and no destination
    // is left behind.
    EXPECT_EQ(gen_copy_file(env.file("dir").c_str(), env.file("dst2").c_str()), -1);
    EXPECT_EQ(access(env.file("dst2").c_str(), F_OK), -1);
    EXPECT_EQ(kvt_test::openDescriptorCount(), before);
}

// ---- mapping ---------------------------------------------------------------------------

struct GranularityGuard {
    explicit GranularityGuard(uint32_t g) { kvt_set_alloc_granularity(g); }
    ~GranularityGuard() { kvt_set_alloc_granularity(0); }
};

TEST(GenMmap, ViewStartsAtTheGranularityBelowTheOffset)
{
    TempDirEnv env;
    const std::string f = env.file("m");
    const std::string data = pattern(140000);
    kvt_test::writeFile(f, data);
    struct Case {
        uint32_t granularity;
        uint64_t remainder;
    };
    for (const Case& c : {Case{65536, 4464}, Case{4096, 368}}) {
        SCOPED_TRACE(c.granularity);
        GranularityGuard g(c.granularity);
        gen_mmap_record* rec = nullptr;
        void* p = gen_mmap_file(f.c_str(), 1000, 70000, 1, 0, &rec);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(static_cast<char*>(p), static_cast<char*>(rec->base) + c.remainder);
        EXPECT_EQ(rec->length, 1000 + c.remainder);
        EXPECT_EQ(std::string(static_cast<char*>(p), 1000), data.substr(70000, 1000));
        EXPECT_EQ(gen_munmap_file(rec), 0);
    }
}

TEST(GenMmap, WritableViewGrowsTheFileAndReadOnlyViewDoesNot)
{
    TempDirEnv env;
    const std::string f = env.file("m");
    kvt_test::writeFile(f, std::string(100, 'a'));
    gen_mmap_record* rec = nullptr;

    EXPECT_EQ(gen_mmap_file(f.c_str(), 8192, 0, 1, 0, &rec), nullptr);
    EXPECT_EQ(rec, nullptr);

    char* p = static_cast<char*>(gen_mmap_file(f.c_str(), 8192, 0, 0, 0, &rec));
    ASSERT_NE(p, nullptr);
    p[8191] = 'z';  // past the old end: no SIGBUS
    EXPECT_EQ(gen_munmap_file(rec), 0);
    const std::string after = kvt_test::readFile(f);
    ASSERT_EQ(after.size(), 8192u);
    EXPECT_EQ(after[8191], 'z');

    // Copy-on-write: changes stay in the view.
    p = static_cast<char*>(gen_mmap_file(f.c_str(), 100, 0, 1, 1, &rec));
    ASSERT_NE(p, nullptr);
    p[0] = 'q';
    EXPECT_EQ(gen_munmap_file(rec), 0);
    EXPECT_EQ(kvt_test::readFile(f)[0], 'a');

    EXPECT_EQ(gen_munmap_file(nullptr), -1);
    EXPECT_EQ(gen_mmap_file(env.file("missing").c_str(), 10, 0, 1, 0, &rec), nullptr);
    EXPECT_EQ(gen_mmap_file(f.c_str(), 10, -1, 1, 0, &rec), nullptr);
}

// ---- checked I/O ------------------------------------------------------------------------

TEST(GenSafeFopen, FailureEndsTheProgramWithTheDirectionWord)
{
    TempDirEnv env;
    const std::string dir = env.path();
    struct Case {
        const char* path;
        const char* desc;
        const char* mode;
        std::string expected;
    };
    const std::string missing = env.file("missing/x");
    const Case cases[] = {
        {dir.c_str(), "desc", "rb", "Unable to open desc '" + dir + "' for input: Is a directory"},
        {missing.c_str(), nullptr, "w", "Unable to open " + missing + " for output: No such file"},
        {missing.c_str(), "log", "x", "Unable to open log '" + missing + "' for (null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto r = kvt_test::runInChild([&] {
            (void)gen_safe_fopen(c.path, c.desc, c.mode);
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    }
}

TEST(GenSafeFopen, AppendStartsAtTheEnd)
{
    TempDirEnv env;
    const std::string f = env.file("f");
    kvt_test::writeFile(f, "abc");
    FILE* s = gen_safe_fopen(f.c_str(), "file", "a");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(gen_ftell64(s), 3);
    fclose(s);
}

TEST(GenSafeIo, ReadsWritesAndClosesReportOnlyRealFailures)
{
    TempDirEnv env;
    const std::string f = env.file("f");
    kvt_test::writeFile(f, std::string(12, 'x'));
    MessageCapture cap;
    char buf[64];

    struct ReadCase {
        const char* name;
        int32_t size, count;
        bool nullBuffer;
        bool atEnd;
        int32_t result;
        uint32_t code;
        const char* message;  // nullptr: no message
    };
    const ReadCase reads[] = {
        {"in", 4, 4, false, false, 3, 0, nullptr},                       // a short read is no error
        {"in", 4, 0, false, false, 0, 0, nullptr},                       // nothing asked, nothing wrong
        {"in", 4, -1, false, false, 0, 102, "Error reading from 'in'"},  // never a huge read
        {"in", -4, 2, false, false, 0, 102, "Error reading from 'in'"},
        {"in", 4, 4, true, false, -1, 3, "internal: null buffer passed to gen_safe_fread"},
        {"in", 4, 4, false, true, 0, 102, "Error reading from 'in'"},
        {nullptr, 4, 4, false, true, 0, 102, "Error reading from file"},
    };
    FILE* s = fopen(f.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(c.message ? c.message : "no message");
        cap.clear();
        fseek(s, 0, c.atEnd ? SEEK_END : SEEK_SET);
        EXPECT_EQ(gen_safe_fread(c.name, c.nullBuffer ? nullptr : buf, c.size, c.count, s), c.result);
        if (c.message) {
            ASSERT_EQ(cap.messages().size(), 1u);
            EXPECT_EQ(cap.messages()[0].code, c.code);
            EXPECT_EQ(cap.messages()[0].text, c.message);
        } else {
            EXPECT_TRUE(cap.messages().empty());
        }
    }
    cap.clear();
    fseek(s, 0, SEEK_END);
    EXPECT_EQ(gen_safe_fread64("in64", buf, 1, 8, s), 0);
    EXPECT_EQ(gen_safe_fread64("in64", nullptr, 1, 8, s), -1);
    ASSERT_EQ(cap.texts().size(), 2u);
    EXPECT_EQ(cap.texts()[0], "Error reading from 'in64'");
    EXPECT_EQ(cap.texts()[1], "internal: null buffer passed to gen_safe_fread64");

    // A block into a new zero-filled buffer.
    rewind(s);
    cap.clear();
    char* block = static_cast<char*>(gen_safe_fread_block("blk", s, nullptr, 5));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, 5), "xxxxx");
    gen_free_hook(block);
    EXPECT_TRUE(cap.messages().empty());

    // Writing to a stream opened for reading.
    EXPECT_EQ(gen_safe_fwrite("ro", "abcd", 1, 4, s), 0);
    EXPECT_EQ(gen_safe_fwrite64(nullptr, "abcd", 1, 4, s), 0);
    ASSERT_EQ(cap.texts().size(), 2u);
    EXPECT_EQ(cap.texts()[0], "Error writing to 'ro'");
    EXPECT_EQ(cap.texts()[1], "Error writing to file");

    cap.clear();
    EXPECT_EQ(gen_safe_fclose("name", "desc", s), 0);
    EXPECT_EQ(gen_safe_fclose("name", "desc", nullptr), -1);
    EXPECT_EQ(gen_safe_fclose("name", nullptr, nullptr), -1);
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"Attempt to close NULL file desc 'name'",
                                                     "Attempt to close NULL file name"}));
}

TEST(GenSafeIo, FailedSeekEndsTheProgram)
{
    struct Case {
        bool wide;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {false, "f", "seek failed to -5 in 'f': Invalid argument"},
        {false, nullptr, "seek failed to -5 in file"},
        {true, "g", "seek failed to 0xfffffffffffffffb in 'g'"},
        {true, nullptr, "seek failed to 0xfffffffffffffffb in file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto r = kvt_test::runInChild([&] {
            FILE* s = tmpfile();
            if (c.wide)
                (void)gen_safe_fseek64(c.name, s, -5, SEEK_SET);
            else
                (void)gen_safe_fseek(c.name, s, -5, SEEK_SET);
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    }
    FILE* s = tmpfile();
    EXPECT_EQ(gen_safe_fseek("t", s, 0, SEEK_END), 0);
    EXPECT_EQ(gen_safe_fseek64("t", s, 0, SEEK_SET), 0);
    fclose(s);
}

// ---- counted descriptor I/O --------------------------------------------------------------

TEST(GenReadWrite, CountAboveThirtyTwoBitsIsReportedAndClamped)
{
    MessageCapture cap;
    // A buffer that really is as large as the counts: reserved address
    // space that is only touched where data arrives.
    const size_t big = (size_t{1} << 32) + 4096;
    void* mem =
        mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char* buf = static_cast<char*>(mem);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "0123456789abcdef", 16), 16);
    // A count of exactly 2^32 cut to its low word would read nothing and
    // look like the end of the file.
    EXPECT_EQ(gen_read(p[0], buf, uint64_t{1} << 32), 16);
    EXPECT_EQ(std::string(buf, 16), "0123456789abcdef");
    ASSERT_EQ(write(p[1], "xy", 2), 2);
    EXPECT_EQ(gen_read(p[0], buf, (uint64_t{1} << 32) + 16), 2);
    close(p[0]);
    close(p[1]);

    int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    EXPECT_GT(gen_write(null, buf, (uint64_t{1} << 32) + 16), 0);
    EXPECT_EQ(gen_write(null, buf, 10), 10);
    close(null);
    munmap(mem, big);

    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"gen_read(): count exceeds unsigned 32-bit range",
                                                     "gen_read(): count exceeds unsigned 32-bit range",
                                                     "gen_write(): count exceeds unsigned 32-bit range"}));
    for (const auto& m : cap.messages()) EXPECT_EQ(m.code, 3u);
}

// ---- writing where a reader drains the file -------------------------------------------------

// SIGPIPE ignored for the life of the object (as the program ignores it),
// so that a write to a pipe without a reader fails with EPIPE.
class IgnoreSigpipe {
public:
    IgnoreSigpipe()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &saved_);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    struct sigaction saved_ {};
};

TEST(GenWriteWaiting, StreamsAreToldRegularOrNot)
{
    TempDirEnv env;
    FILE* file = fopen(env.file("plain").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(gen_stream_is_regular(file), 1);
    fclose(file);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE* end = fdopen(p[1], "wb");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(gen_stream_is_regular(end), 0);
    fclose(end);
    close(p[0]);
    FILE* null = fopen("/dev/null", "wb");
    ASSERT_NE(null, nullptr);
    EXPECT_EQ(gen_stream_is_regular(null), 0);
    fclose(null);
    EXPECT_EQ(gen_stream_is_regular(nullptr), -1);
}

// A pipe's write end made non-blocking (as V_fopen_nowait leaves a FIFO's)
// written with readers of every kind: what the reader gets in the end is
// always the data's start, every byte once, all of it only when the call
// says so; a reader that takes nothing, or takes too little to finish
// within the budget, ends the call within its bound.
TEST(GenWriteWaiting, EveryReaderGetsTheDataStartOnceAndTheWaitsAreBounded)
{
    enum class Reader { KeepsUp, TakesNothing, TakesAPageNowAndThen, Gone };
    struct Case {
        const char* label;
        Reader reader;
        int64_t stallMs;
        int64_t budgetMs;
        gen_wait_write_result result;
        int error;  // errno for FAILED
    };
    const Case cases[] = {
        {"a reader that keeps up", Reader::KeepsUp, 10000, 20000, GEN_WAIT_WRITE_DONE, 0},
        {"a reader that takes nothing", Reader::TakesNothing, 50, 20000, GEN_WAIT_WRITE_STALLED, 0},
        {"a reader that takes a page now and then", Reader::TakesAPageNowAndThen, 20000, 100,
         GEN_WAIT_WRITE_OVERTIME, 0},
        {"a reader that is gone", Reader::Gone, 10000, 20000, GEN_WAIT_WRITE_FAILED, EPIPE},
    };
    const std::string data = pattern(3 << 20);
    IgnoreSigpipe sigpipe;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        FILE* out = fdopen(p[1], "wb");
        ASSERT_NE(out, nullptr);
        std::atomic<bool> released{false};
        std::string got;
        std::thread reader;
        if (c.reader == Reader::Gone) {
            close(p[0]);
        } else {
            // Until released, as the case says; then everything up to the end.
            reader = std::thread([&, fd = p[0]] {
                std::vector<char> buf(1 << 16);
                while (!released && c.reader != Reader::KeepsUp) {
                    if (c.reader == Reader::TakesAPageNowAndThen) {
                        const ssize_t n = read(fd, buf.data(), 4096);
                        if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                for (ssize_t n; (n = read(fd, buf.data(), buf.size())) != 0;)
                    if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
                close(fd);
            });
        }
        int64_t budget = c.budgetMs;
        errno = 0;
        const gen_wait_write_result r = gen_write_waiting(out, data.data(), data.size(), c.stallMs, &budget);
        const int error = errno;
        released = true;
        fclose(out);
        if (reader.joinable()) reader.join();
        EXPECT_EQ(r, c.result);
        if (r == GEN_WAIT_WRITE_FAILED) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        if (c.result == GEN_WAIT_WRITE_DONE) {
            EXPECT_EQ(got.size(), data.size());
        } else {
            EXPECT_LT(got.size(), data.size());
        }
        EXPECT_TRUE(got == data.substr(0, got.size())) << "the reader's bytes are not the data's start";
        EXPECT_LE(budget, c.budgetMs);
        if (c.result == GEN_WAIT_WRITE_OVERTIME) {
            EXPECT_LE(budget, 0);
            // A budget spent before the call: what the reader has no room
            // for is not waited for at all.
            int q[2];
            ASSERT_EQ(pipe(q), 0);
            ASSERT_EQ(fcntl(q[1], F_SETFL, O_NONBLOCK), 0);
            FILE* again = fdopen(q[1], "wb");
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(gen_write_waiting(again, data.data(), data.size(), c.stallMs, &budget),
                      GEN_WAIT_WRITE_OVERTIME);
            fclose(again);
            close(q[0]);
        }
    }
}

TEST(GenWriteWaiting, AFailingDeviceFailsTheWriteWithItsReason)
{
    FILE* full = fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    const std::string data = pattern(1 << 20);
    int64_t budget = 1000;
    errno = 0;
    EXPECT_EQ(gen_write_waiting(full, data.data(), data.size(), 1000, &budget), GEN_WAIT_WRITE_FAILED);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(budget, 1000);
    fclose(full);
    EXPECT_EQ(gen_write_waiting(nullptr, data.data(), 1, 1000, &budget), GEN_WAIT_WRITE_FAILED);
    EXPECT_EQ(errno, EBADF);
}

// A reader that takes 64 KiB every 100 ms, slower than the writer but never
// for long taking nothing: every taking restarts the stall clock, so the
// write (about 1.5 seconds) is waited for to the end although the stall
// bound is 500 ms.
TEST(GenWriteWaiting, EveryTakingRestartsTheStallClock)
{
    const std::string data = pattern(1 << 20);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
    FILE* out = fdopen(p[1], "wb");
    ASSERT_NE(out, nullptr);
    std::atomic<bool> released{false};
    std::string got;
    std::thread reader([&, fd = p[0]] {
        std::vector<char> buf(1 << 16);
        while (!released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (size_t taken = 0; taken < buf.size();) {
                const ssize_t n = read(fd, buf.data(), buf.size() - taken);
                if (n <= 0) break;
                got.append(buf.data(), static_cast<size_t>(n));
                taken += static_cast<size_t>(n);
            }
        }
        for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
            got.append(buf.data(), static_cast<size_t>(n));
        close(fd);
    });
    int64_t budget = 60000;
    const gen_wait_write_result r = gen_write_waiting(out, data.data(), data.size(), 500, &budget);
    released = true;
    fclose(out);
    reader.join();
    EXPECT_EQ(r, GEN_WAIT_WRITE_DONE);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

// Sets the process's deadline for waits for readers for one scope.
class WriteWaitDeadline {
public:
    explicit WriteWaitDeadline(uint64_t ms) : saved_(gen_write_wait_deadline())
    {
        gen_set_write_wait_deadline(ms);
    }
    ~WriteWaitDeadline() { gen_set_write_wait_deadline(saved_); }
    WriteWaitDeadline(const WriteWaitDeadline&) = delete;
    WriteWaitDeadline& operator=(const WriteWaitDeadline&) = delete;

private:
    uint64_t saved_;
};

// The process's deadline ends the waits for a reader that takes nothing
// (GEN_WRITE_KEEP_UP_MS past it: a deadline 100 ms ahead ends the waits
// about 300 ms after the call, one long past about 200 ms after it),
// where the stall bound and the budget would let them go on. Each wait is
// counted; a write that never waits counts nothing. The pipe's room is
// told without waiting.
TEST(GenWriteWaiting, TheProcessDeadlineEndsTheWaitsForAReaderThatTakesNothingAndWaitsAreCounted)
{
    const std::string data = pattern(1 << 20);
    for (const int64_t aheadMs : {100, -1}) {
        SCOPED_TRACE(aheadMs);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        FILE* out = fdopen(p[1], "wb");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(gen_stream_has_room(out), 1);
        const uint64_t waits = gen_write_wait_count();
        int64_t budget = 60000;
        gen_wait_write_result r = GEN_WAIT_WRITE_DONE;
        const uint64_t start = kvt_monotonic_ms();
        {
            WriteWaitDeadline deadline(aheadMs > 0 ? start + static_cast<uint64_t>(aheadMs) : 1);
            r = gen_write_waiting(out, data.data(), data.size(), 60000, &budget);
        }
        const int64_t took = static_cast<int64_t>(kvt_monotonic_ms() - start);
        EXPECT_EQ(r, GEN_WAIT_WRITE_DEADLINE);
        const int64_t expected = std::max<int64_t>(aheadMs, 0) + GEN_WRITE_KEEP_UP_MS;
        EXPECT_GE(took, expected);
        EXPECT_LT(took, expected + 600) << "a loaded machine's poll oversleeps less";
        // Up to the deadline and past it: two waits; past it only: one.
        EXPECT_EQ(gen_write_wait_count() - waits, aheadMs > 0 ? 2u : 1u);
        // The pipe is full: what it took is the data's start.
        EXPECT_EQ(gen_stream_has_room(out), 0);
        std::string got(1 << 20, '\0');
        const ssize_t n = read(p[0], got.data(), got.size());
        ASSERT_GT(n, 0);
        got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(got == data.substr(0, got.size()));
        EXPECT_EQ(gen_stream_has_room(out), 1);
        fclose(out);
        close(p[0]);
    }
    // A write that never waits counts nothing.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    FILE* out = fdopen(p[1], "wb");
    ASSERT_NE(out, nullptr);
    const uint64_t waits = gen_write_wait_count();
    int64_t budget = 60000;
    {
        WriteWaitDeadline deadline(1);
        EXPECT_EQ(gen_write_waiting(out, data.data(), 4096, 60000, &budget), GEN_WAIT_WRITE_DONE);
    }
    EXPECT_EQ(gen_write_wait_count(), waits);
    fclose(out);
    close(p[0]);
    EXPECT_EQ(gen_stream_has_room(nullptr), -1);
}

// Past the process's deadline only a reader that does not keep up is cut:
// one that takes what the pipe holds whenever it is full gets every byte
// (it first takes nothing for 50 ms, under the keep-up limit, so that the
// writes surely wait past the deadline); one that stops is cut after
// GEN_WRITE_KEEP_UP_MS; one that takes a page every 50 ms (each wait well
// under the keep-up limit) is cut once the waits past the deadline have
// come to GEN_WRITE_OVERDUE_GRACE_MS. The grace is the piece of work's:
// spent, a second call of the same piece is cut at once, without a wait;
// a new deadline (a new piece of work) has a grace of its own. The stall
// bound and the budget are far off, so that they end nothing here.
TEST(GenWriteWaiting, PastTheDeadlineOnlyAReaderThatDoesNotKeepUpIsCut)
{
    enum class Reader { KeepsUp, Stops, TakesAPageEvery50Ms };
    struct Case {
        const char* label;
        Reader reader;
        gen_wait_write_result result;
        int64_t minMs;  // how long the call takes, at least
        int64_t maxMs;  // and at most (a loaded machine's margin)
    };
    const Case cases[] = {
        {"a reader that keeps up", Reader::KeepsUp, GEN_WAIT_WRITE_DONE, 0, GEN_WRITE_OVERDUE_GRACE_MS},
        {"a reader that stops", Reader::Stops, GEN_WAIT_WRITE_DEADLINE, GEN_WRITE_KEEP_UP_MS,
         GEN_WRITE_KEEP_UP_MS + 600},
        {"a reader that takes a page every 50 ms", Reader::TakesAPageEvery50Ms, GEN_WAIT_WRITE_GRACE,
         GEN_WRITE_OVERDUE_GRACE_MS, GEN_WRITE_OVERDUE_GRACE_MS + 2000},
    };
    const std::string data = pattern(4 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        FILE* out = fdopen(p[1], "wb");
        ASSERT_NE(out, nullptr);
        std::atomic<bool> released{false};
        std::string got;
        std::thread reader([&, fd = p[0]] {
            std::vector<char> buf(1 << 16);
            if (c.reader == Reader::KeepsUp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            while (!released && c.reader != Reader::KeepsUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.reader == Reader::Stops ? 5 : 50));
                if (c.reader == Reader::TakesAPageEvery50Ms) {
                    const ssize_t n = read(fd, buf.data(), 4096);
                    if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
                }
            }
            for (ssize_t n; (n = read(fd, buf.data(), buf.size())) != 0;)
                if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
            close(fd);
        });
        WriteWaitDeadline deadline(1);
        int64_t budget = 20000;
        const uint64_t start = kvt_monotonic_ms();
        const gen_wait_write_result r = gen_write_waiting(out, data.data(), data.size(), 20000, &budget);
        const int64_t took = static_cast<int64_t>(kvt_monotonic_ms() - start);
        gen_wait_write_result again = GEN_WAIT_WRITE_DONE;
        gen_wait_write_result renewed = GEN_WAIT_WRITE_DONE;
        uint64_t againWaits = 0;
        int64_t renewedMs = 0;
        if (r == GEN_WAIT_WRITE_GRACE) {
            // The grace is spent for this piece of work: a full pipe of
            // another stream fails at once; a new piece of work waits for
            // it again.
            int q[2];
            ASSERT_EQ(pipe2(q, O_NONBLOCK), 0);
            FILE* full = fdopen(q[1], "wb");
            ASSERT_NE(full, nullptr);
            while (write(q[1], data.data(), 4096) > 0) {
            }
            const uint64_t waits = gen_write_wait_count();
            again = gen_write_waiting(full, "x", 1, 20000, &budget);
            againWaits = gen_write_wait_count() - waits;
            gen_set_write_wait_deadline(1);
            const uint64_t t = kvt_monotonic_ms();
            renewed = gen_write_waiting(full, "x", 1, 20000, &budget);
            renewedMs = static_cast<int64_t>(kvt_monotonic_ms() - t);
            fclose(full);
            close(q[0]);
        }
        released = true;
        fclose(out);
        reader.join();
        EXPECT_EQ(r, c.result) << "after " << took << " ms";
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        if (c.result == GEN_WAIT_WRITE_DONE) {
            EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
        } else {
            EXPECT_LT(got.size(), data.size());
            EXPECT_TRUE(got == data.substr(0, got.size())) << "the reader's bytes are not the data's start";
        }
        if (c.result == GEN_WAIT_WRITE_GRACE) {
            EXPECT_EQ(again, GEN_WAIT_WRITE_GRACE);
            EXPECT_EQ(againWaits, 0u);
            EXPECT_EQ(renewed, GEN_WAIT_WRITE_DEADLINE);
            EXPECT_GE(renewedMs, GEN_WRITE_KEEP_UP_MS);
        }
    }
}

// Only the time past the deadline counts against the grace, also of a wait
// under way when the deadline passes: with the deadline 1.2 seconds ahead,
// a reader that takes nothing until just after it and then takes
// everything gets every byte (counting the whole wait, 1.2 seconds, would
// spend the grace at once and cut it). The call starts late in a
// millisecond, so that the wait up to the deadline ends on the clock after
// it; it nearly always does, and the case runs three times over, since a
// wait that ends within the deadline's own millisecond counts nothing
// before it in any case.
TEST(GenWriteWaiting, AWaitUnderWayWhenTheDeadlinePassesCountsOnlyItsPartPastIt)
{
    const std::string data = pattern(4 << 20);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        FILE* out = fdopen(p[1], "wb");
        ASSERT_NE(out, nullptr);
        // The pipe full before the call: its first write waits at once.
        std::string preset;
        for (ssize_t n; (n = write(p[1], data.data(), 4096)) > 0;)
            preset.append(data.data(), static_cast<size_t>(n));
        while (kvt_monotonic_ns() % 1000000 < 900000) {
        }
        const uint64_t start = kvt_monotonic_ms();
        const uint64_t deadlineMs = start + 1200;
        std::string got;
        std::thread reader([&, fd = p[0]] {
            while (kvt_monotonic_ms() < deadlineMs + 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::vector<char> buf(1 << 16);
            for (ssize_t n; (n = read(fd, buf.data(), buf.size())) != 0;)
                if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
            close(fd);
        });
        gen_wait_write_result r = GEN_WAIT_WRITE_FAILED;
        {
            WriteWaitDeadline deadline(deadlineMs);
            int64_t budget = 20000;
            r = gen_write_waiting(out, data.data(), data.size(), 20000, &budget);
        }
        const int64_t took = static_cast<int64_t>(kvt_monotonic_ms() - start);
        fclose(out);
        reader.join();
        EXPECT_EQ(r, GEN_WAIT_WRITE_DONE) << "after " << took << " ms";
        EXPECT_GE(took, 1200);
        EXPECT_EQ(got.size(), preset.size() + data.size());
        EXPECT_TRUE(got == preset + data) << "the reader's bytes are not the data";
    }
}

// ---- shared libraries -----------------------------------------------------------------------

TEST(SharedLibrary, LoadsLooksUpAndCloses)
{
    void* h = kvt_open_shared_library(KVT_TESTLIB_PATH, 0);
    ASSERT_NE(h, nullptr) << kvt_shared_library_error();
    using Fn = int32_t (*)();
    auto answer = reinterpret_cast<Fn>(kvt_get_shared_library_func_ptr(h, "kvt_testlib_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    // Both registration call-backs run for a loaded library.
    auto switchCalls = reinterpret_cast<Fn>(kvt_get_shared_library_func_ptr(h, "kvt_testlib_switch_calls"));
    auto logCalls = reinterpret_cast<Fn>(kvt_get_shared_library_func_ptr(h, "kvt_testlib_log_calls"));
    ASSERT_NE(switchCalls, nullptr);
    ASSERT_NE(logCalls, nullptr);
    EXPECT_GT(switchCalls(), 0);
    EXPECT_EQ(logCalls(), 1);

    MessageCapture cap;
    EXPECT_EQ(kvt_resolve_shared_library_func(h, "no_such_symbol"), nullptr);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"Could not resolve \"no_such_symbol\""});
    EXPECT_NE(std::string(kvt_shared_library_error()).find("no_such_symbol"), std::string::npos);

    EXPECT_EQ(kvt_close_shared_library(h), 1);
    EXPECT_EQ(kvt_close_shared_library(nullptr), 0);
}

TEST(SharedLibrary, NameWithoutSuffixIsTriedWithSo)
{
    std::string path = KVT_TESTLIB_PATH;
    ASSERT_GT(path.size(), 3u);
    ASSERT_EQ(path.substr(path.size() - 3), ".so");
    void* h = kvt_open_shared_library(path.substr(0, path.size() - 3).c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(kvt_get_shared_library_func_ptr(h, "kvt_testlib_answer"), nullptr);
    EXPECT_EQ(kvt_close_shared_library(h), 1);
}

TEST(SharedLibrary, ErrorTextIsTakenAtTheFailureAndThenCleared)
{
    EXPECT_EQ(kvt_open_shared_library("/nonexistent/libkvt_not_here.so", 0), nullptr);
    // Another loader call in between must not lose the text.
    void* other = dlopen(nullptr, RTLD_NOW);
    (void)dlerror();
    const std::string first = kvt_shared_library_error();
    EXPECT_NE(first.find("libkvt_not_here"), std::string::npos) << first;
    EXPECT_LT(first.size(), 100u);
    const std::string second = kvt_shared_library_error();
    EXPECT_EQ(second, std::string(strerror(0)));
    (void)other;

    EXPECT_EQ(kvt_open_shared_library(nullptr, 0), nullptr);
    EXPECT_EQ(std::string(kvt_shared_library_error()), "Unknown dynamic library error: 22");

    // A path without the suffix whose ".so" file exists but cannot be
    // loaded: the text says why that file was refused.
    TempDirEnv env;
    kvt_test::writeFile(env.file("broken.so"), "not a library");
    EXPECT_EQ(kvt_open_shared_library(env.file("broken").c_str(), 0), nullptr);
    const std::string why = kvt_shared_library_error();
    EXPECT_NE(why.find("broken.so"), std::string::npos) << why;
}

}  // namespace
