// The process's memory of decodes that a FIFO's reader may not have read to
// their end: how long it lasts (as long as some name leads to the FIFO),
// what it holds on to, how the event loop looks at it, and the reader
// waiting in its own open that a look lets through.
#include "dbserv/trace/trace_plugins/stm/fifo_decode_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "shared/gen_file.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/platform/platform_host.h"
#include "stm_test_files.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using State = FifoDecodeMemory::State;
using stm_test_files::exists;

gen_file_key keyOf(const std::string& path)
{
    gen_file_key key;
    EXPECT_TRUE(gen_fifo_id_of_name(path.c_str(), &key)) << path;
    return key;
}

int pipeHolds(int fd)
{
    int held = -1;
    return ::ioctl(fd, FIONREAD, &held) == 0 ? held : -1;
}

// One decode of raw data, flushed and finished.
void writeTrace(CoreSightFileWriter& w, size_t n)
{
    w.begin_output();
    if (!w.open()) return;
    const std::vector<uint8_t> b(n, 0x5A);
    w.write_raw(b.data(), static_cast<uint32_t>(n));
    w.flush();
    w.finish();
}

// A decode of name that fails because its reader (the test's read end,
// never read) takes nothing: the pipe is left full of its bytes.
void failDecode(const std::string& name, int64_t stallMs = 50, int64_t waitMs = 60000)
{
    CoreSightFileWriter w(name.c_str());
    w.set_reader_bounds(stallMs, waitMs);
    writeTrace(w, 256 * 1024);
    const std::string bound = stallMs % 1000 != 0 ? std::to_string(stallMs) + " ms"
                              : stallMs == 1000   ? std::string("1 second")
                                                  : std::to_string(stallMs / 1000) + " seconds";
    ASSERT_EQ(w.error(), "Unable to write " + name + ": the reader stopped taking data (nothing taken for " +
                             bound + ")");
}

// A FIFO with a read end that the test holds and reads only when told.
struct Fifo {
    std::string path;
    int fd = -1;
    explicit Fifo(const std::string& p) : path(p)
    {
        if (::mkfifo(p.c_str(), 0600) == 0) fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo() { close(); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    size_t drain()
    {
        size_t got = 0;
        char buf[1 << 16];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
        return got;
    }
};

// A reader (as `cat F`) opens the FIFO the blocking way and reads to
// its end of input.
struct Reader {
    std::string path;
    std::atomic<bool> opened{false};
    std::atomic<bool> done{false};
    std::string got;
    std::thread thread;
    explicit Reader(const std::string& p)
        : path(p), thread([this] {
              const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              opened = true;
              char buf[4096];
              for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
                  got.append(buf, static_cast<size_t>(n));
              if (fd >= 0) ::close(fd);
              done = true;
          })
    {
    }
    ~Reader()
    {
        // (A reader never let through is let through here, so that the
        // test ends.)
        for (int i = 0; i < 100 && !opened; i++) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (thread.joinable()) thread.join();
    }
    bool waitDone()
    {
        for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done;
    }
};

// The memory of a FIFO lasts as long as some name leads to the FIFO: a
// name removed, renamed or replaced does not end it while another leads
// there (the looks go through what the process holds, not through a
// name), and the next decode through any name left is refused while the
// pipe holds the failed decode's bytes. Once no name leads to the FIFO,
// the next look ends the memory and gives its hold back.
TEST(FifoDecodeMemory, LastsWhileSomeNameLeadsToTheFifo)
{
    struct Case {
        const char* label;
        const char* failedName;  // the name the failed decode wrote through
        // What happens to the names after the failure: the name the next
        // decode goes through, empty when no name leads to the FIFO then.
        std::string (*change)(const std::string& dir);
    };
    const Case cases[] = {
        {"the symbolic link written through is removed", "link",
         [](const std::string& d) {
             EXPECT_EQ(::unlink((d + "/link").c_str()), 0);
             return d + "/fifo";
         }},
        {"the hard link written through is removed", "hard",
         [](const std::string& d) {
             EXPECT_EQ(::unlink((d + "/hard").c_str()), 0);
             return d + "/fifo";
         }},
        {"the FIFO is renamed", "fifo",
         [](const std::string& d) {
             EXPECT_EQ(::rename((d + "/fifo").c_str(), (d + "/renamed").c_str()), 0);
             return d + "/renamed";
         }},
        {"the name written through is replaced by another FIFO", "hard",
         [](const std::string& d) {
             EXPECT_EQ(::unlink((d + "/hard").c_str()), 0);
             EXPECT_EQ(::mkfifo((d + "/hard").c_str(), 0600), 0);
             return d + "/fifo";
         }},
        {"every name removed", "fifo",
         [](const std::string& d) {
             EXPECT_EQ(::unlink((d + "/fifo").c_str()), 0);
             EXPECT_EQ(::unlink((d + "/hard").c_str()), 0);
             return std::string();
         }},
        {"its only name now a regular file", "fifo",
         [](const std::string& d) {
             EXPECT_EQ(::unlink((d + "/hard").c_str()), 0);
             EXPECT_EQ(::unlink((d + "/fifo").c_str()), 0);
             std::ofstream(d + "/fifo") << "text";
             return std::string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FifoDecodeMemory::forgetAll();
        kvt_test::TempDirEnv env;
        const std::string dir = env.path();
        Fifo fifo(dir + "/fifo");
        ASSERT_GE(fifo.fd, 0);
        ASSERT_EQ(::symlink("fifo", (dir + "/link").c_str()), 0);
        ASSERT_EQ(::link(fifo.path.c_str(), (dir + "/hard").c_str()), 0);
        const gen_file_key key = keyOf(fifo.path);
        kvt_test::MessageCapture messages;
        const int descriptors = kvt_test::openDescriptorCount();
        failDecode(dir + "/" + c.failedName);
        ASSERT_EQ(FifoDecodeMemory::stateOf(key), State::kHoldsBytes);
        const int left = pipeHolds(fifo.fd);
        EXPECT_EQ(FifoDecodeMemory::held(), 1u);

        const std::string next = c.change(dir);
        FifoDecodeMemory::lookAtPipes(kvt_monotonic_ms());
        if (next.empty()) {
            EXPECT_EQ(FifoDecodeMemory::remembered(), 0u) << "remembered for a FIFO no name leads to";
            EXPECT_EQ(FifoDecodeMemory::held(), 0u);
            EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors) << "the hold was not given back";
            continue;
        }
        EXPECT_EQ(FifoDecodeMemory::stateOf(key), State::kHoldsBytes) << "forgotten while a name leads to it";
        CoreSightFileWriter w(next.c_str());
        w.set_reader_bounds(1000, 4000);
        writeTrace(w, 4096);
        EXPECT_EQ(w.error(),
                  "Unable to write " + next + ": the reader stopped taking data (nothing taken for 50 ms)");
        EXPECT_FALSE(exists(next + ".ready"));
        EXPECT_EQ(fifo.drain(), static_cast<size_t>(left))
            << "the pipe holds more than the failed decode's bytes";
    }
}

// The key is the FIFO's device and inode, not the inode alone.
TEST(FifoDecodeMemory, AFifoIsFoundByItsDeviceAndInode)
{
    kvt_test::TempDirEnv env;
    Fifo fifo(env.file("fifo"));
    ASSERT_GE(fifo.fd, 0);
    kvt_test::MessageCapture messages;
    failDecode(fifo.path);
    gen_file_key key = keyOf(fifo.path);
    ASSERT_EQ(FifoDecodeMemory::stateOf(key), State::kHoldsBytes);
    key.dev += 1;
    EXPECT_EQ(FifoDecodeMemory::stateOf(key), State::kNone);
    key.dev -= 1;
    key.ino += 1;
    EXPECT_EQ(FifoDecodeMemory::stateOf(key), State::kNone);
}

// At most kMaxHolds FIFOs are held at once; each hold is given back when
// its memory ends, the hold beyond them comes to none.
TEST(FifoDecodeMemory, HoldsAtMostItsBoundAndGivesEachBack)
{
    kvt_test::TempDirEnv env;
    kvt_test::MessageCapture messages;
    const int descriptors = kvt_test::openDescriptorCount();
    std::vector<std::unique_ptr<Fifo>> fifos;
    for (size_t i = 0; i < FifoDecodeMemory::kMaxHolds + 2; i++) {
        fifos.push_back(std::make_unique<Fifo>(env.file("fifo" + std::to_string(i))));
        ASSERT_GE(fifos.back()->fd, 0);
        failDecode(fifos.back()->path, 10);
    }
    EXPECT_EQ(FifoDecodeMemory::remembered(), FifoDecodeMemory::kMaxHolds + 2);
    EXPECT_EQ(FifoDecodeMemory::held(), FifoDecodeMemory::kMaxHolds);
    EXPECT_EQ(kvt_test::openDescriptorCount(),
              descriptors + static_cast<int>(fifos.size() + FifoDecodeMemory::kMaxHolds));
    // The two beyond the holds are looked at through their names: a name
    // given to another file (a regular file, another FIFO) reaches them no
    // more, and the next look ends their memory.
    const size_t unheld = FifoDecodeMemory::kMaxHolds;
    for (size_t i = unheld; i < fifos.size(); i++) {
        fifos[i]->drain();
        ASSERT_EQ(::unlink(fifos[i]->path.c_str()), 0);
        if (i == unheld)
            std::ofstream(fifos[i]->path) << "text";
        else
            ASSERT_EQ(::mkfifo(fifos[i]->path.c_str(), 0600), 0);
    }
    FifoDecodeMemory::lookAtPipes(kvt_monotonic_ms());
    EXPECT_EQ(FifoDecodeMemory::remembered(), FifoDecodeMemory::kMaxHolds)
        << "a FIFO beyond the holds is remembered though its name leads to another file";
    for (size_t i = 0; i < unheld; i++) {
        fifos[i]->drain();
        ASSERT_EQ(::unlink(fifos[i]->path.c_str()), 0);
    }
    FifoDecodeMemory::lookAtPipes(kvt_monotonic_ms());
    EXPECT_EQ(FifoDecodeMemory::remembered(), 0u);
    fifos.clear();
    EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors) << "a hold was not given back";
}

// The quiet period is the writer's stall bound (not its bound on a
// Decode's waits), counted from the first look that finds the pipe empty;
// a refusal says how long ago that was, "just now" only when no time has
// passed.
TEST(FifoDecodeMemory, TheQuietPeriodIsTheStallBoundFromTheFirstEmptyLook)
{
    kvt_test::TempDirEnv env;
    Fifo fifo(env.file("fifo"));
    ASSERT_GE(fifo.fd, 0);
    kvt_test::MessageCapture messages;
    const gen_file_key key = keyOf(fifo.path);
    uint64_t t = 7000000;
    // The looks alone end the memory once the pipe has been found empty
    // for the stall bound.
    failDecode(fifo.path, 1000, 4000);
    fifo.drain();
    FifoDecodeMemory::lookAtPipes(t);
    ASSERT_EQ(FifoDecodeMemory::stateOf(key), State::kFoundEmpty);
    FifoDecodeMemory::lookAtPipes(t + 999);
    EXPECT_EQ(FifoDecodeMemory::stateOf(key), State::kFoundEmpty);
    FifoDecodeMemory::lookAtPipes(t + 1000);
    EXPECT_EQ(FifoDecodeMemory::stateOf(key), State::kNone) << "remembered past the stall bound";

    // A decode in that time is refused with how long ago the pipe was
    // first found empty.
    failDecode(fifo.path, 1000, 4000);
    fifo.drain();
    t += 10000;
    FifoDecodeMemory::lookAtPipes(t);
    const std::string start =
        "the previous decode written to it failed, and its reader may not yet have read the end of that "
        "decode "
        "(its pipe was first found empty ";
    const std::string end = ", and a reader is given 1 second to read the end after the last byte)";
    struct Step {
        uint64_t after;
        const char* found;
    };
    for (const Step& s : {Step{0, "just now"}, Step{1, "1 ms ago"}, Step{50, "50 ms ago"},
                          Step{99, "99 ms ago"}, Step{999, "999 ms ago"}}) {
        SCOPED_TRACE(s.found);
        const FifoDecodeMemory::Verdict v =
            FifoDecodeMemory::judgeBeforeOpen(key, fifo.path, 1000, t + s.after);
        EXPECT_EQ(v.what, FifoDecodeMemory::Verdict::kRefuse);
        EXPECT_EQ(v.reason, start + s.found + end);
    }
}

// The process's event loop looks at the pipes every kLookMs while a decode
// is remembered, and has no timer of the memory's once none is.
TEST(FifoDecodeMemory, TheEventLoopLooksWhileADecodeIsRememberedOnly)
{
    IdleNotifier* loop = IdleNotifier::get();
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(FifoDecodeMemory::loopLookPeriod(), -1);
    kvt_test::TempDirEnv env;
    Fifo fifo(env.file("fifo"));
    ASSERT_GE(fifo.fd, 0);
    kvt_test::MessageCapture messages;
    failDecode(fifo.path, 50, 60000);
    EXPECT_EQ(FifoDecodeMemory::loopLookPeriod(), 100);
    // The pipe drained and left empty for the stall bound: the loop's own
    // looks end the memory, and its timer with it.
    fifo.drain();
    const auto start = std::chrono::steady_clock::now();
    while (FifoDecodeMemory::remembered() > 0 &&
           std::chrono::steady_clock::now() < start + std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop->notifyTimers(false);
    }
    EXPECT_EQ(FifoDecodeMemory::remembered(), 0u);
    EXPECT_EQ(FifoDecodeMemory::loopLookPeriod(), -1) << "the looks go on with nothing remembered";
}

// A reader that opens the FIFO while the reader that stopped still holds
// it waits in its open (no writer holds the FIFO). The looks let it
// through once they find that nobody takes the pipe's bytes: it gets the
// failed decode's bytes and its end of input, and the next decode whole
// once the pipe has stayed empty for the stall bound. A look that finds
// the pipe empty lets nobody through, so a reader waiting then gets no
// empty output.
TEST(FifoDecodeMemory, AReaderWaitingInItsOpenGetsTheBytesLeftAndThenTheNextDecode)
{
    kvt_test::TempDirEnv env;
    Fifo fifo(env.file("fifo"));
    ASSERT_GE(fifo.fd, 0);
    kvt_test::MessageCapture messages;
    failDecode(fifo.path);
    const int left = pipeHolds(fifo.fd);
    ASSERT_GT(left, 0);

    auto second = std::make_unique<Reader>(fifo.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(second->opened) << "the reader's open did not wait";
    fifo.close();  // the reader that stopped goes
    // The first look finds the bytes, the next finds that nobody took any.
    uint64_t now = 9000000;
    FifoDecodeMemory::lookAtPipes(now);
    FifoDecodeMemory::lookAtPipes(now += 100);
    ASSERT_TRUE(second->waitDone()) << "the waiting reader was never let through";
    EXPECT_EQ(second->got.size(), static_cast<size_t>(left));
    EXPECT_EQ(second->got, std::string(second->got.size(), 0x5A));

    // A reader waiting while the pipe is empty is not let through: it gets
    // the next decode, whole, once the memory ends.
    auto third = std::make_unique<Reader>(fifo.path);
    for (int i = 0; i < 5; i++) FifoDecodeMemory::lookAtPipes(now += 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(third->opened) << "a reader was let through to an empty pipe";
    FifoDecodeMemory::lookAtPipes(now += 2000);
    EXPECT_EQ(FifoDecodeMemory::remembered(), 0u);
    CoreSightFileWriter w(fifo.path.c_str());
    // (The reader's open completes as the writer's open does.)
    for (int i = 0; i < 50; i++) {
        writeTrace(w, 4096);
        if (!w.failed()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(w.failed()) << w.error();
    ASSERT_TRUE(third->waitDone());
    EXPECT_EQ(third->got, std::string(4096, 0x5A));
    EXPECT_TRUE(exists(fifo.path + ".ready"));
}

// Closes the descriptor through which the process writes the FIFO key (a
// stream's, not a hold, which is open for no writing), so that the
// writer's own close of it fails: false when there is none.
bool closeWrittenEndBehindTheWriter(const gen_file_key& key)
{
    for (int fd = 0; fd < 1024; fd++) {
        const int flags = ::fcntl(fd, F_GETFL);
        struct stat st {};
        if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
            continue;
        if (static_cast<uint64_t>(st.st_dev) == key.dev && static_cast<uint64_t>(st.st_ino) == key.ino)
            return ::close(fd) == 0;
    }
    return false;
}

// A decode is remembered against the FIFO it wrote, whatever its name
// leads to by the time it ends, on every road by which a decode is
// remembered at its end or before it: a FIFO renamed in the middle of the
// decode keeps the memory of it, held (a look through the old name, which
// leads to a FIFO made under it since, would find another pipe), and a
// FIFO made under the old name owes it nothing.
TEST(FifoDecodeMemory, ADecodeIsRememberedAgainstTheFifoWrittenWhateverItsNameLeadsToByThen)
{
    const std::vector<uint8_t> b(256 * 1024, 0x5A);
    struct Case {
        const char* label;
        // The decode's first chunk, written: the decode is open on the FIFO.
        void (*start)(CoreSightFileWriter& w, const std::vector<uint8_t>& b);
        // Its end, after the rename (key: the FIFO written).
        void (*end)(CoreSightFileWriter& w, const std::vector<uint8_t>& b, const gen_file_key& key);
        std::string (*error)(const std::string& name);  // the decode's text
        const char* refusal;                            // what the next decode of the FIFO written is told
    };
    auto stopped = [](const std::string& name) {
        return "Unable to write " + name + ": the reader stopped taking data (nothing taken for 50 ms)";
    };
    const Case cases[] = {
        {"a write failed",
         [](CoreSightFileWriter& w, const std::vector<uint8_t>& b) {
             w.begin_output();
             ASSERT_TRUE(w.open());
             w.write_raw(b.data(), 4096);
             w.flush();
         },
         [](CoreSightFileWriter& w, const std::vector<uint8_t>& b, const gen_file_key&) {
             w.write_raw(b.data(), static_cast<uint32_t>(b.size()));
             w.flush();
             w.finish();
         },
         stopped, "the reader stopped taking data (nothing taken for 50 ms)"},
        {"bytes after its last chunk",
         [](CoreSightFileWriter& w, const std::vector<uint8_t>& b) {
             writeTrace(w, 4096);
             ASSERT_FALSE(w.failed()) << w.error();
             ASSERT_TRUE(w.open());
             w.write_raw(b.data(), 4096);
             w.flush();
         },
         [](CoreSightFileWriter& w, const std::vector<uint8_t>&, const gen_file_key&) { w.finish(); },
         [](const std::string&) { return std::string(); },
         "the previous decode written to it went on after its last chunk, and its pipe still holds bytes "
         "that its reader has not taken"},
        {"its close failed",
         [](CoreSightFileWriter& w, const std::vector<uint8_t>& b) {
             w.begin_output();
             ASSERT_TRUE(w.open());
             w.write_raw(b.data(), 4096);
             w.flush();
         },
         [](CoreSightFileWriter& w, const std::vector<uint8_t>&, const gen_file_key& key) {
             ASSERT_TRUE(closeWrittenEndBehindTheWriter(key));
             w.finish();
         },
         [](const std::string& name) { return "Unable to close " + name + ": Bad file descriptor"; },
         "the previous decode written to it failed, and its pipe still holds bytes that its reader has not "
         "taken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FifoDecodeMemory::forgetAll();
        kvt_test::TempDirEnv env;
        Fifo fifo(env.file("fifo"));
        ASSERT_GE(fifo.fd, 0);
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(fifo.path.c_str());
        w.set_reader_bounds(50, 60000);
        c.start(w, b);
        const gen_file_key written = keyOf(fifo.path);
        const std::string renamed = env.file("renamed");
        ASSERT_EQ(::rename(fifo.path.c_str(), renamed.c_str()), 0);
        Fifo again(fifo.path);
        ASSERT_GE(again.fd, 0);
        c.end(w, b, written);
        EXPECT_EQ(w.error(), c.error(fifo.path));
        EXPECT_FALSE(exists(fifo.path + ".ready"));
        EXPECT_EQ(FifoDecodeMemory::stateOf(written), State::kHoldsBytes);
        EXPECT_EQ(FifoDecodeMemory::stateOf(keyOf(again.path)), State::kNone);
        // (The FIFO written is held, not the one its name leads to now: a
        // look finds it through the hold.)
        FifoDecodeMemory::lookAtPipes(kvt_monotonic_ms());
        EXPECT_EQ(FifoDecodeMemory::stateOf(written), State::kHoldsBytes) << "the FIFO written was not held";
        EXPECT_EQ(FifoDecodeMemory::held(), 1u);
        writeTrace(w, 4096);
        EXPECT_FALSE(w.failed()) << w.error();
        EXPECT_EQ(again.drain(), 4096u);
        CoreSightFileWriter old(renamed.c_str());
        writeTrace(old, 4096);
        EXPECT_EQ(old.error(), "Unable to write " + renamed + ": " + c.refusal);
    }
}

// A FIFO that the program may write but not read cannot be looked into:
// its decode is judged through its own open for writing. An open that
// finds no reader ends the memory (the failed decode's bytes went with the
// pipe's last descriptor), so the decode after a new reader came is
// written at its first try, not refused with an empty output.
TEST(FifoDecodeMemory, AnOpenThatFindsNoReaderEndsTheMemory)
{
    if (::geteuid() == 0 && !kvt_test::unprivilegedUnavailable().empty())
        GTEST_SKIP() << kvt_test::unprivilegedUnavailable();
    kvt_test::TempDirEnv env;
    ASSERT_EQ(::chmod(env.path().c_str(), 0777), 0);
    const std::string path = env.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0622), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0622), 0);  // (whatever the umask)
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        // The child may write the FIFO but not read it, but for the
        // moments when the test opens a reader.
        const bool root = ::geteuid() == 0;
        auto mayRead = [&](bool yes) {
            if (root)
                return yes ? ::seteuid(0) == 0 && ::setegid(0) == 0
                           : ::setegid(65534) == 0 && ::seteuid(65534) == 0;
            return ::chmod(path.c_str(), yes ? 0622 : 0222) == 0;
        };
        auto run = [&] {
            kvt_test::MessageCapture messages;
            if (!mayRead(true)) return 90;
            int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (reader < 0 || !mayRead(false)) return 91;
            CoreSightFileWriter w(path.c_str());
            w.set_reader_bounds(50, 60000);
            writeTrace(w, 256 * 1024);
            if (!w.failed() || FifoDecodeMemory::remembered() != 1) {
                std::fprintf(stderr, "%s, %zu remembered\n", w.error().c_str(),
                             FifoDecodeMemory::remembered());
                return 2;
            }
            ::close(reader);
            w.begin_output();
            if (w.open() || w.error() != "Unable to open " + path + ": No such device or address") return 3;
            if (FifoDecodeMemory::remembered() != 0) return 4;
            if (!mayRead(true)) return 92;
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (reader < 0 || !mayRead(false)) return 93;
            writeTrace(w, 4096);
            if (w.failed()) {
                std::fprintf(stderr, "%s\n", w.error().c_str());
                return 5;
            }
            if (pipeHolds(reader) != 4096) return 6;
            return 0;
        };
        const int code = run();
        // Root again, and a process whose memory may be read, as the leak
        // checker of a sanitized build reads it at the exit.
        if (!mayRead(true) || ::prctl(PR_SET_DUMPABLE, 1) != 0) return 94;
        return code;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A writer holds the FIFO it writes from its open to the end of its
// decode, and no longer unless the decode is remembered: whole decodes
// leave nothing held while the writer lives on, a failed decode's FIFO is
// held by the memory alone until the memory ends, and a refused decode,
// or a writer given up in the middle of a decode, holds nothing more.
TEST(FifoDecodeMemory, AFifoIsHeldOnlyWhileItsDecodeIsOpenOrRemembered)
{
    kvt_test::TempDirEnv env;
    Fifo fifo(env.file("fifo"));
    ASSERT_GE(fifo.fd, 0);
    kvt_test::MessageCapture messages;
    const gen_file_key key = keyOf(fifo.path);
    const int descriptors = kvt_test::openDescriptorCount();
    const std::vector<uint8_t> b(4096, 0x5A);
    CoreSightFileWriter w(fifo.path.c_str());
    w.set_reader_bounds(50, 60000);
    for (int i = 0; i < 3; i++) {
        w.begin_output();
        ASSERT_TRUE(w.open());
        w.write_raw(b.data(), static_cast<uint32_t>(b.size()));
        w.flush();
        EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors + 2) << "the pipe and its hold while open";
        w.finish();
        ASSERT_FALSE(w.failed()) << w.error();
        EXPECT_EQ(fifo.drain(), b.size());
        EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors) << "a whole decode's FIFO is still held";
    }

    uint64_t now = 3000000;
    writeTrace(w, 256 * 1024);
    ASSERT_TRUE(w.failed());
    EXPECT_EQ(FifoDecodeMemory::held(), 1u);
    EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors + 1) << "held by the memory alone";
    writeTrace(w, 4096);  // refused: the pipe is full
    ASSERT_TRUE(w.failed());
    EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors + 1);
    fifo.drain();
    FifoDecodeMemory::lookAtPipes(now);
    FifoDecodeMemory::lookAtPipes(now += 50);
    ASSERT_EQ(FifoDecodeMemory::stateOf(key), State::kNone);
    EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors) << "the memory ended, its hold stayed";

    // A decode that opened the FIFO and wrote nothing, left for the next
    // one: nothing is remembered, and nothing held.
    w.begin_output();
    ASSERT_TRUE(w.open());
    EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors + 2);
    w.begin_output();
    EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors) << "an unfinished decode's FIFO is still held";

    // A writer given up in the middle of a decode: the memory has the hold.
    {
        CoreSightFileWriter left(fifo.path.c_str());
        left.set_reader_bounds(50, 60000);
        left.begin_output();
        ASSERT_TRUE(left.open());
        left.write_raw(b.data(), static_cast<uint32_t>(b.size()));
        left.flush();
    }
    EXPECT_EQ(FifoDecodeMemory::stateOf(key), State::kHoldsBytes);
    EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors + 1);
    fifo.drain();
    FifoDecodeMemory::lookAtPipes(now += 1000);
    FifoDecodeMemory::lookAtPipes(now += 2000);
    ASSERT_EQ(FifoDecodeMemory::stateOf(key), State::kNone);
    EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors);
}

// The case of the test below, in a child with a file system of its own
// at dir: 0 when it holds, else the step that failed.
int unmountedOnceNothingIsRemembered(const std::string& dir)
{
    CoreSightFileWriter w((dir + "/fifo").c_str());
    {
        Fifo fifo(dir + "/fifo");
        if (fifo.fd < 0) return 90;
        writeTrace(w, 4096);
        if (w.failed() || fifo.drain() != 4096) return 2;
    }
    if (::umount2(dir.c_str(), 0) != 0) return 3;  // busy: a whole decode's FIFO is held
    if (::mount("none", dir.c_str(), "tmpfs", 0, "size=4m") != 0) return 91;
    {
        Fifo fifo(dir + "/fifo");
        if (fifo.fd < 0) return 92;
        failDecode(dir + "/fifo");
        fifo.drain();
    }
    if (::umount2(dir.c_str(), 0) == 0 || errno != EBUSY) return 4;  // the memory holds it
    // The reader took the bytes and went: the pipe stays empty for the
    // stall bound, and the memory ends.
    FifoDecodeMemory::lookAtPipes(5000000);
    FifoDecodeMemory::lookAtPipes(5000050);
    if (FifoDecodeMemory::remembered() != 0) return 5;
    return ::umount2(dir.c_str(), 0) == 0 ? 0 : 6;
}

// A file system that held a FIFO can be unmounted once its reader has
// gone and the memory of it has ended, while the writer lives on: after a
// whole decode at once, after a failed one when the memory ends.
TEST(FifoDecodeMemory, AFifosFileSystemIsLetGoOnceNothingIsRememberedOfIt)
{
    kvt_test::TempDirEnv env;
    const std::string dir = env.path() + "/mnt";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    constexpr int kCannot = 77;
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        if (!kvt_test::mountFreshFileSystems({dir})) return kCannot;
        kvt_test::MessageCapture messages;
        return unmountedOnceNothingIsRemembered(dir);
    });
    ASSERT_TRUE(r.exited) << r.err;
    if (r.exitCode == kCannot) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A FIFO renamed while its reader is behind is looked at through what the
// process holds: once the reader has taken every byte and the pipe has
// stayed empty for the stall bound, the memory ends, and the next decode
// through the new name is written whole.
TEST(FifoDecodeMemory, ARenamedFifosMemoryEndsOnceItsPipeStaysEmpty)
{
    kvt_test::TempDirEnv env;
    Fifo fifo(env.file("fifo"));
    ASSERT_GE(fifo.fd, 0);
    kvt_test::MessageCapture messages;
    const gen_file_key key = keyOf(fifo.path);
    failDecode(fifo.path);
    const std::string renamed = env.file("renamed");
    ASSERT_EQ(::rename(fifo.path.c_str(), renamed.c_str()), 0);
    fifo.drain();
    uint64_t now = 4000000;
    FifoDecodeMemory::lookAtPipes(now);
    EXPECT_EQ(FifoDecodeMemory::stateOf(key), State::kFoundEmpty);
    FifoDecodeMemory::lookAtPipes(now += 50);
    EXPECT_EQ(FifoDecodeMemory::stateOf(key), State::kNone) << "the renamed FIFO is remembered still";
    CoreSightFileWriter w(renamed.c_str());
    writeTrace(w, 4096);
    EXPECT_FALSE(w.failed()) << w.error();
    EXPECT_EQ(fifo.drain(), 4096u);
    EXPECT_TRUE(exists(renamed + ".ready"));
}

// Only a look that finds the pipe holding what the look before found lets
// a reader waiting in its open through: while the stopped reader's
// successor in the FIFO still takes bytes, the waiting one waits, and gets
// what is left once nobody takes any.
TEST(FifoDecodeMemory, AWaitingReaderIsNotLetThroughWhileTheBytesAreTaken)
{
    kvt_test::TempDirEnv env;
    Fifo fifo(env.file("fifo"));
    ASSERT_GE(fifo.fd, 0);
    kvt_test::MessageCapture messages;
    failDecode(fifo.path);
    const int left = pipeHolds(fifo.fd);
    ASSERT_GT(left, 5 * 4096);
    auto waiting = std::make_unique<Reader>(fifo.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(waiting->opened) << "the reader's open did not wait";
    uint64_t now = 6000000;
    FifoDecodeMemory::lookAtPipes(now);
    char buf[4096];
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(::read(fifo.fd, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
        FifoDecodeMemory::lookAtPipes(now += 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(waiting->opened) << "let through while the bytes were being taken, at look " << i + 1;
    }
    fifo.close();
    FifoDecodeMemory::lookAtPipes(now += 100);
    ASSERT_TRUE(waiting->waitDone()) << "never let through once nobody took the bytes";
    EXPECT_EQ(waiting->got.size(), static_cast<size_t>(left - 5 * 4096));
}

// The look that lets a waiting reader through never waits itself: a FIFO
// whose pipe another writer keeps open with bytes in it, and no reader,
// does not hold up the event loop.
TEST(FifoDecodeMemory, TheLooksNeverWaitForAReader)
{
    kvt_test::TempDirEnv env;
    Fifo fifo(env.file("fifo"));
    ASSERT_GE(fifo.fd, 0);
    kvt_test::MessageCapture messages;
    failDecode(fifo.path);
    const int other = ::open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    fifo.close();  // the pipe keeps its bytes: another writer holds it
    std::atomic<bool> looked{false};
    std::thread looks([&] {
        FifoDecodeMemory::lookAtPipes(8000000);
        FifoDecodeMemory::lookAtPipes(8000100);
        looked = true;
    });
    for (int i = 0; i < 200 && !looked; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(looked) << "a look waited for a reader";
    // (A look that waits is let go, so that the test ends.)
    const int reader = ::open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    looks.join();
    if (reader >= 0) ::close(reader);
    ::close(other);
}

// The case of the test below, in a child without /proc: 0 when it holds,
// else the step that failed.
int heldThroughTheNameWithoutProc(const std::string& dir)
{
    Fifo fifo(dir + "/fifo");
    gen_file_key key;
    if (fifo.fd < 0 || ::symlink("fifo", (dir + "/link").c_str()) != 0 ||
        !gen_fifo_id_of_name(fifo.path.c_str(), &key))
        return 90;
    failDecode(dir + "/link");
    if (FifoDecodeMemory::stateOf(key) != State::kHoldsBytes || FifoDecodeMemory::held() != 1) return 2;
    const int left = pipeHolds(fifo.fd);
    if (::unlink((dir + "/link").c_str()) != 0) return 91;
    FifoDecodeMemory::lookAtPipes(kvt_monotonic_ms());
    if (FifoDecodeMemory::stateOf(key) != State::kHoldsBytes) return 3;
    uint64_t now = 7000000;
    auto writer = [&now](const std::string& name) {
        auto w = std::make_unique<CoreSightFileWriter>(name.c_str());
        w->set_reader_bounds(50, 60000);
        w->set_clock([&now] { return now; });
        return w;
    };
    const std::string stopped = ": the reader stopped taking data (nothing taken for 50 ms)";
    const auto w = writer(fifo.path);
    writeTrace(*w, 4096);
    if (w->error() != "Unable to write " + fifo.path + stopped) {
        std::fprintf(stderr, "%s\n", w->error().c_str());
        return 4;
    }
    // The FIFO renamed, and another made under the name that last reached
    // it: a look through that name finds another pipe, whose emptiness
    // tells nothing of the pipe held.
    const std::string renamed = dir + "/renamed";
    if (::rename(fifo.path.c_str(), renamed.c_str()) != 0) return 92;
    Fifo again(fifo.path);
    if (again.fd < 0) return 93;
    FifoDecodeMemory::lookAtPipes(now);
    FifoDecodeMemory::lookAtPipes(now += 1000);
    if (FifoDecodeMemory::stateOf(key) != State::kHoldsBytes) return 5;
    writeTrace(*w, 4096);
    if (w->failed() || again.drain() != 4096) return 6;
    const auto r = writer(renamed);
    writeTrace(*r, 4096);
    if (r->error() != "Unable to write " + renamed + stopped) return 7;
    if (fifo.drain() != static_cast<size_t>(left)) return 8;
    // The reader took every byte: the looks through the name that last
    // reached the FIFO held find its pipe empty, and once it has stayed so
    // for the stall bound, the memory ends.
    FifoDecodeMemory::lookAtPipes(now += 1);
    if (FifoDecodeMemory::stateOf(key) != State::kFoundEmpty) return 9;
    FifoDecodeMemory::lookAtPipes(now += 50);
    if (FifoDecodeMemory::stateOf(key) != State::kNone || FifoDecodeMemory::held() != 0) return 10;
    writeTrace(*r, 4096);
    if (r->failed() || fifo.drain() != 4096) return 11;
    // (A second FIFO's hold tells nothing more.)
    Fifo other(dir + "/other");
    CoreSightFileWriter o(other.path.c_str());
    writeTrace(o, 4096);
    if (o.failed() || other.drain() != 4096) return 12;
    return 0;
}

// Where the process cannot reach its descriptors through /proc (a mount
// namespace with an empty /proc stands in for a sandbox without one), the
// FIFO written is held through the name it was written through, checked
// to be that FIFO: a link removed while the reader is behind does not end
// the memory, and the next decode through another name is refused. The
// looks go through the name that last reached the FIFO, checked to lead
// to the FIFO held: a FIFO made under it since tells them nothing, and
// through a name that leads to the FIFO held they end the memory once its
// pipe has stayed empty. The process says once, on standard error, what
// it cannot do then.
TEST(FifoDecodeMemory, WithoutProcTheFifoWrittenIsHeldThroughItsNameAndTheLossIsToldOnce)
{
    kvt_test::TempDirEnv env;
    const std::string dir = env.path();
    constexpr int kNoNamespace = 77;
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        if (!kvt_test::enterEmptyProc() || ::access("/proc/self/fd", F_OK) == 0) return kNoNamespace;
        const int code = heldThroughTheNameWithoutProc(dir);
        kvt_test::leaveEmptyProc();
        return code;
    });
    ASSERT_TRUE(r.exited) << r.err;
    if (r.exitCode == kNoNamespace) GTEST_SKIP() << "no mount namespace with an empty /proc can be made here";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string said =
        "warning: FIFO output: this process cannot reach its open files through /proc/self/fd, so a FIFO "
        "whose decode failed or ended unfinished is looked at through the name that last reached it, and a "
        "reader that opens such a FIFO while a stopped reader still holds it is not let through to the "
        "bytes left";
    const size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said more than once:\n" << r.err;
}

// The case of the test below, in a child: 0 when it holds, else the step
// that failed.
int notHeldThroughTheNameAtDescriptorExhaustion(const std::string& dir)
{
    // A failed decode of another FIFO first, forgotten at once: the code a
    // decode runs has run once before the descriptors run out, so that a
    // sanitizer's first check of a type there, which needs descriptors of
    // its own, is behind it.
    {
        Fifo warm(dir + "/warm");
        if (warm.fd < 0) return 89;
        failDecode(warm.path);
        FifoDecodeMemory::forgetAll();
        if (FifoDecodeMemory::held() != 0) return 89;
    }
    Fifo fifo(dir + "/fifo");
    gen_file_key key;
    if (fifo.fd < 0 || !gen_fifo_id_of_name(fifo.path.c_str(), &key)) return 90;
    // Every descriptor the process may have is taken but one, which the
    // decode's open takes: the open of its own descriptor through
    // /proc/self/fd fails with EMFILE.
    struct rlimit saved {};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return 91;
    // Above every descriptor already open (a test process run as one with
    // other tests may hold many), so that the ones below it can be taken.
    rlim_t highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const rlim_t fd = std::strtoull(entry.path().filename().c_str(), nullptr, 10);
        if (fd > highest) highest = fd;
    }
    struct rlimit low = saved;
    low.rlim_cur = highest + 64 > 256 ? highest + 64 : 256;
    if (low.rlim_cur > saved.rlim_max) return 91;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 92;
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE || taken.empty()) return 93;
    ::close(taken.back());
    taken.pop_back();
    failDecode(fifo.path);
    const bool remembered = FifoDecodeMemory::stateOf(key) == State::kHoldsBytes;
    const size_t held = FifoDecodeMemory::held();
    for (const int fd : taken) ::close(fd);
    if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) return 94;
    if (!remembered) return 2;
    if (held != 0) return 3;
    // With descriptors to spare again, the FIFO written is held through
    // /proc/self/fd.
    Fifo other(dir + "/other");
    if (other.fd < 0) return 95;
    failDecode(other.path);
    if (FifoDecodeMemory::held() != 1) return 4;
    return 0;
}

// A process that has /proc but no descriptor to spare (EMFILE) cannot hold
// the FIFO it writes: its decode is remembered without a hold, and the
// process does not take that for a missing /proc, neither holding the
// FIFO through its name nor saying that it cannot reach its open files
// through /proc/self/fd.
TEST(FifoDecodeMemory, AtDescriptorExhaustionTheProcessDoesNotSayItCannotReachProc)
{
    kvt_test::TempDirEnv env;
    const std::string dir = env.path();
    const kvt_test::ChildResult r =
        kvt_test::runInChild([&] { return notHeldThroughTheNameAtDescriptorExhaustion(dir); });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot reach its open files through /proc/self/fd"), std::string::npos) << r.err;
}

}  // namespace
