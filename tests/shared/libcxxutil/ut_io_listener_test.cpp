// Standard-I/O pipes, copier threads and console channels. Tests that use
// the process's standard descriptors run in a child process with them
// redirected.
#include "shared/libcxxutil/ut_io_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_process.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_console.h"
#include "shared/libcxxutil/ut_system.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// One turn of the main loop.
void turn(int32_t timeoutMs = 1000)
{
    IdleNotifier* n = IdleNotifier::get();
    n->notifyIdle(false);
    n->notifyTimers(false);
    n->notifySocketActivity(timeoutMs, true, false);
}

// A standard channel that keeps what it receives.
class Collecting : public StdIOListener {
public:
    void dataReceived(const char* data, int32_t count) override
    {
        got.append(data, static_cast<size_t>(count));
    }
    void reportError(const char* text) override { errors += text; }
    void inputClosed(GenericIOInputListener*) override { closedCalls++; }
    std::string got, errors;
    int closedCalls = 0;
};

// A channel over descriptors the test owns.
class Channel : public CommonIOListener {
public:
    void dataReceived(const char* data, int32_t count) override
    {
        got.append(data, static_cast<size_t>(count));
    }
    void writeText(const char*) override {}
    void writeData(const void*, int32_t) override {}
    void writeText(const char*, bool) override {}
    void writeData(const void*, int32_t, bool) override {}
    void reportError(const char* text) override { errors += text; }
    bool isInputClosed() override { return false; }
    void setInputEnabled(bool) override {}
    void inputClosed(GenericIOInputListener*) override { closedCalls++; }
    bool deliver(GenericIOInputListener* l, const char* data, int32_t count) override
    {
        if (!CommonIOListener::deliver(l, data, count)) dataReceived(data, count);
        return true;
    }
    bool baseDeliver(GenericIOInputListener* l, const char* data, int32_t count)
    {
        return CommonIOListener::deliver(l, data, count);
    }
    PendingRead& pending() { return pending_; }
    std::string got, errors;
    int closedCalls = 0;
};

// Reads standard input through a channel until its end; 0 when what
// arrived is one of the accepted texts, with inputClosed called once.
int readAllStdin(const std::vector<std::string>& accepted)
{
    Collecting c;
    for (int i = 0; i < 100000 && !c.isInputClosed(); i++) turn();
    if (!c.isInputClosed()) return 2;
    if (std::find(accepted.begin(), accepted.end(), c.got) == accepted.end()) return 3;
    if (c.closedCalls != 1) return 4;
    if (!c.errors.empty()) return 5;
    return 0;
}

int readAllStdin(const std::string& want)
{
    return readAllStdin(std::vector<std::string>{want});
}

TEST(StdIOTest, StandardInputFromAFileArrivesWhole)
{
    kvt_test::TempDirEnv env;
    std::string data(1 << 20, '\0');
    std::mt19937 rng(7);
    for (char& ch : data) ch = static_cast<char>(rng());
    data[1000] = data[16383] = data.back() = static_cast<char>(0xFF);
    kvt_test::writeFile(env.file("in.bin"), data);
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        int fd = open(env.file("in.bin").c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        return readAllStdin(data);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(StdIOTest, StandardInputFromAPipeEndsWhenTheWriterCloses)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        int p[2];
        if (pipe(p) != 0) return 9;
        dup2(p[0], 0);
        close(p[0]);
        std::thread writer([w = p[1]] {
            for (int i = 0; i < 50; i++) (void)!write(w, "line\n", 5);
            close(w);
        });
        std::string want;
        for (int i = 0; i < 50; i++) want += "line\n";
        int rc = readAllStdin(want);
        writer.join();
        return rc;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(StdIOTest, InBandEndMarkOnlyWithTheSwitchOff)
{
    kvt_test::TempDirEnv env;
    // Off: the mark the copier appends never reaches the channel, and a
    // final 0xFF of the data itself may be taken for it (the input ends
    // either way); on: 0xFF is plain data.
    struct Case {
        int on;
        std::string input;
        std::vector<std::string> accepted;
    } cases[] = {
        {0, "abc", {"abc"}},
        {0, std::string("ab\xFF", 3), {"ab", std::string("ab\xFF", 3)}},
        {1, std::string("ab\xFF", 3), {std::string("ab\xFF", 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on);
        kvt_test::writeFile(env.file("in.bin"), c.input);
        kvt_test::ChildResult r = kvt_test::runInChild([&] {
            int fd = open(env.file("in.bin").c_str(), O_RDONLY);
            dup2(fd, 0);
            close(fd);
            GSwitch_Set(&gsw_NoIOListenerThreadEOFChar, c.on);
            return readAllStdin(c.accepted);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
}

TEST(StdIOTest, QueuedOutputIsWrittenAtExitAlsoAfterTheInputEnded)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);  // the input ends first
        close(devnull);
        auto* c = new Collecting;  // never destroyed, as a front end may leave it
        for (int i = 0; i < 2000 && !c->isInputClosed(); i++) turn(10);
        if (!c->isInputClosed()) return 2;
        char line[64];
        for (int i = 0; i < 5000; i++) {
            int n = snprintf(line, sizeof line, "reply %d\n", i);
            c->writeData(line, n);  // no waiting: queued behind the write in flight
        }
        c->writeErrorText("to stderr\n", false);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    std::string want;
    for (int i = 0; i < 5000; i++) want += "reply " + std::to_string(i) + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "to stderr\n");
}

// A copier that cannot write standard output stops there. Its owner hears
// of it once, with the reason, at its next write (direct mode, whose input
// may stay open long after, says it then, not at its end), and not again
// at later writes or when the output is finished.
TEST(StdIOTest, AFailedWriteOfStandardOutputReachesItsOwnerOnceAtTheNextWrite)
{
    class Failing : public Collecting {
    public:
        std::vector<int32_t> failures;

    protected:
        void outputFailed(int32_t error) override { failures.push_back(error); }
    };
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        const int devnull = open("/dev/null", O_RDONLY);
        const int full = open("/dev/full", O_WRONLY);
        if (devnull < 0 || full < 0 || dup2(devnull, 0) < 0 || dup2(full, 1) < 0) return 90;
        close(devnull);
        close(full);
        Failing c;
        c.writeText("first\n", false);  // into the pipe; the copier's write of it fails
        for (int i = 0; i < 10000 && !c.outputWriter()->isClosed(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!c.outputWriter()->isClosed()) return 2;
        c.writeText("second\n", false);
        if (c.failures != std::vector<int32_t>{ENOSPC}) return 3;
        c.writeText("third\n", true);
        c.writeText("fourth\n");
        c.finishOutput();
        if (c.failures.size() != 1) return 4;
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(StdIOTest, WritesWithAndWithoutPumpingAndDestruction)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        {
            Collecting c;
            std::string big(300000, 'x');
            c.writeData(big.data(), static_cast<int32_t>(big.size()), false);
            if (c.outputWriter()->hasPendingWrite()) return 2;
            big.assign(300000, 'y');  // the caller's buffer is its own again
            c.writeText("\nmiddle\n", true);
            if (c.outputWriter()->hasPendingWrite()) return 3;
            c.writeText("last\n");
        }  // the destructor writes it out
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string(300000, 'x') + "\nmiddle\nlast\n");
}

TEST(StdIOTest, DestroyingAListenerWhoseCopierWaitsOnAnIdlePipeIsPrompt)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        int p[2];
        if (pipe(p) != 0) return 9;
        dup2(p[0], 0);  // the write end stays open: no input, no end
        auto start = std::chrono::steady_clock::now();
        delete new Collecting;
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(10) ? 0 : 2;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

TEST(StdIOTest, DestroyingAListenerWhoseCopierWaitsOnAFullPipeIsPrompt)
{
    // Standard input is a file that never runs dry; nobody turns the loop,
    // so the copier fills the private pipe and then waits for room in it.
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("in.bin"), std::string(1 << 20, 'x'));
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        int fd = open(env.file("in.bin").c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        Collecting* c = new Collecting;
        // The copier reads whole chunks: once it holds the chunk that no
        // longer fits into the pipe, it waits for room.
        const int room = fcntl(c->inputListener()->getPeerHandle(), F_GETPIPE_SZ);
        if (room <= 0) return 7;
        const off_t full = static_cast<off_t>(room / UT_IO_CHUNK + 1) * UT_IO_CHUNK;
        auto start = std::chrono::steady_clock::now();
        while (lseek(0, 0, SEEK_CUR) < full) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return 8;
            std::this_thread::yield();
        }
        start = std::chrono::steady_clock::now();
        delete c;
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(10) ? 0 : 2;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(StdIOTest, APipeThatCannotBeMadeIsReported)
{
    int (*saved)(int[2]) = ut_io_pipe_hook;
    ut_io_pipe_hook = [](int[2]) { return -1; };
    Channel owner;
    {
        GenericIOInputListener in(0, &owner, false);
        GenericIOOutputWriter out(1, &owner, false);
        EXPECT_FALSE(in.isValid());
        EXPECT_FALSE(out.isValid());
        EXPECT_TRUE(out.isClosed());
        out.write("x", 1);
        EXPECT_FALSE(out.hasPendingWrite());
    }
    ut_io_pipe_hook = saved;
    EXPECT_EQ(owner.errors, "Failed to create pipeFailed to create pipe");
}

// The standard channels are made while the listener is constructed, before
// its own reportError exists: a pipe that cannot be made is written as a
// warning instead of calling a pure virtual function.
TEST(StdIOTest, APipeThatCannotBeMadeWhileConstructingIsAWarning)
{
    int (*saved)(int[2]) = ut_io_pipe_hook;
    ut_io_pipe_hook = [](int[2]) { return -1; };
    kvt_test::MessageCapture capture;
    {
        Collecting channel;
        EXPECT_TRUE(channel.errors.empty());
        channel.writeText("dropped");
        EXPECT_FALSE(channel.isInputClosed());
    }
    ut_io_pipe_hook = saved;
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Failed to create pipe", "Failed to create pipe",
                                                         "Failed to create pipe"}));
}

// ---- direct listeners and writers ------------------------------------------------------------

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { (void)pipe2(fd, O_CLOEXEC); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void closeWrite()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

TEST(ConsoleTest, BlockingReadTakesTheFirstDeliveryAndLaterInputGoesToDataReceived)
{
    Pipe p;
    Channel ch;
    GenericIOInputListener in(p.fd[0], &ch, true);
    char buf[100];
    ASSERT_EQ(write(p.fd[1], std::string(40, 'a').data(), 40), 40);
    EXPECT_EQ(ch.blockingRead(&in, buf, 0), 0);  // wants nothing: nothing taken, nothing lost
    EXPECT_EQ(ch.blockingRead(&in, buf, 100), 40);
    EXPECT_EQ(std::string(buf, 40), std::string(40, 'a'));
    ASSERT_EQ(write(p.fd[1], "later", 5), 5);
    turn(0);
    turn(0);
    EXPECT_EQ(ch.got, "later");

    // A read smaller than what waits takes only what it wants.
    ASSERT_EQ(write(p.fd[1], "0123456789", 10), 10);
    EXPECT_EQ(ch.blockingRead(&in, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(ch.blockingRead(&in, buf, 100), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");

    p.closeWrite();
    turn(0);
    turn(0);
    EXPECT_TRUE(in.isEof());
    EXPECT_EQ(ch.closedCalls, 1);
    EXPECT_EQ(ch.blockingRead(&in, buf, 100), 0);  // at the end: at once
}

TEST(ConsoleTest, DeliveriesFollowThePendingRead)
{
    Pipe p;
    Channel ch;
    GenericIOInputListener in(p.fd[0], &ch, true);
    char buf[8] = {};
    ch.pending() = {buf, 5, 0, &in};
    EXPECT_TRUE(ch.baseDeliver(&in, "xy", 0));  // nothing delivered: still pending
    EXPECT_EQ(ch.pending().target, &in);
    EXPECT_TRUE(ch.baseDeliver(&in, "abcdefg", 7));  // more than wanted: the rest is input
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(ch.pending().target, nullptr);
    EXPECT_EQ(ch.got, "fg");
    EXPECT_FALSE(ch.baseDeliver(&in, "z", 1));  // no read pending
}

TEST(ConsoleTest, SmallWritesWhileOneIsInFlightLeaveAsOneWrite)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp), 0);
    Channel ch;
    {
        GenericIOOutputWriter out(sp[0], &ch, true);
        out.write("a", 1);
        out.write("b", 1);
        out.write("c", 1);
        for (int i = 0; i < 10 && out.hasPendingWrite(); i++) turn(0);
        EXPECT_FALSE(out.hasPendingWrite());
    }
    char buf[16];
    EXPECT_EQ(recv(sp[1], buf, sizeof buf, MSG_DONTWAIT), 1);
    EXPECT_EQ(recv(sp[1], buf, sizeof buf, MSG_DONTWAIT), 2);
    EXPECT_EQ(std::string(buf, 2), "bc");
    close(sp[0]);
    close(sp[1]);
    EXPECT_TRUE(ch.errors.empty());
}

TEST(ConsoleTest, PumpedWritesKeepTimersFiringAndAClosedPeerEndsTheWait)
{
    class Ticker : public TimerListener {
    public:
        void timerExpired(int64_t) override { fired++; }
        int fired = 0;
    } ticker;
    IdleNotifier::get()->addTimer(&ticker, 0);
    Pipe p;
    Channel ch;
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p.fd[0], buf, sizeof buf)) > 0) {
            received.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    {
        GenericIOOutputWriter out(p.fd[1], &ch, true);
        std::string big(1 << 20, 'z');
        out.write(big.data(), static_cast<int32_t>(big.size()));
        ch.drain(&out);
        EXPECT_FALSE(out.hasPendingWrite());
    }
    p.closeWrite();
    reader.join();
    (void)IdleNotifier::get()->removeTimer(&ticker);
    EXPECT_EQ(received.size(), 1u << 20);
    EXPECT_GT(ticker.fired, 0);

    // A writer whose reader is gone: the write fails quietly.
    Pipe gone;
    close(gone.fd[0]);
    gone.fd[0] = -1;
    GenericIOOutputWriter dead(gone.fd[1], &ch, true);
    dead.blockingWrite("x", 1);
    EXPECT_TRUE(dead.isClosed());
    EXPECT_FALSE(dead.hasPendingWrite());
    EXPECT_TRUE(ch.errors.empty());
}

// A writer's copier on a pipe whose open file is non-blocking (another
// process sharing it made it so), full before the copier first writes, and
// whose reader comes only later: the copier waits for room instead of
// taking EAGAIN for a failed write. Every byte arrives, in order, and no
// failure is reported.
TEST(StdIOTest, ACopierWaitsForANonBlockingDescriptorUntilItsLateReaderTakesBytes)
{
    Pipe p;
    (void)fcntl(p.fd[1], F_SETPIPE_SZ, 4096);
    ASSERT_EQ(fcntl(p.fd[1], F_SETFL, fcntl(p.fd[1], F_GETFL) | O_NONBLOCK), 0);
    std::string expected;
    const std::string page(4096, 'h');
    for (ssize_t n; (n = write(p.fd[1], page.data(), page.size())) > 0;)
        expected.append(page, 0, static_cast<size_t>(n));
    ASSERT_FALSE(expected.empty());
    Channel ch;
    std::string received;
    std::thread reader;
    {
        GenericIOOutputWriter out(p.fd[1], &ch, false);
        out.blockingWrite("first\n", 6);
        expected += "first\n";
        // The copier takes it from its pipe and finds the descriptor full:
        // it waits there (one that gave up has ended long before the reader
        // comes).
        ASSERT_TRUE(kvt_test::waitUntil([&] {
            int waiting = -1;
            return out.isClosed() || (ioctl(out.getPeerHandle(), FIONREAD, &waiting) == 0 && waiting == 0);
        }));
        EXPECT_FALSE(kvt_test::waitUntil([&] { return out.isClosed(); }, std::chrono::milliseconds(200)));
        reader = std::thread([&] {
            char buf[4096];
            for (ssize_t n; (n = read(p.fd[0], buf, sizeof buf)) > 0;)
                received.append(buf, static_cast<size_t>(n));
        });
        for (int i = 0; i < 2000; i++) {
            const std::string line = "answer " + std::to_string(i) + "\n";
            out.write(line.data(), static_cast<int32_t>(line.size()));
            expected += line;
        }
        const std::string big(300000, 'x');
        out.blockingWrite(big.data(), static_cast<int32_t>(big.size()));
        expected += big;
        out.finish();
        EXPECT_EQ(out.copyError(), 0);
    }
    p.closeWrite();
    reader.join();
    EXPECT_TRUE(received == expected) << received.size() << " bytes arrived of " << expected.size();
    EXPECT_TRUE(ch.errors.empty()) << ch.errors;
}

TEST(ConsoleTest, DrainReturnsOnceTheCopierHasEnded)
{
    Pipe p;
    p.closeWrite();  // nothing reads the real descriptor's other end: the copier's writes fail
    Pipe real;
    close(real.fd[0]);
    real.fd[0] = -1;
    Channel ch;
    GenericIOOutputWriter out(real.fd[1], &ch, false);
    std::string big(200000, 'q');
    out.write(big.data(), static_cast<int32_t>(big.size()));
    ch.drain(&out);
    EXPECT_TRUE(out.isClosed());
}

std::vector<UTOverlapped*> freedRecords;  // records of other tests may be freed too

TEST(ConsoleTest, ARecordOfADestroyedListenerIsFreed30SecondsLater)
{
    uint32_t (*savedTick)(void) = gen_process_tick_hook;
    static uint32_t now = 50000;
    gen_process_tick_hook = [] { return now; };
    freedRecords.clear();
    setOverlappedFreeHook([](UTOverlapped* r) { freedRecords.push_back(r); });
    Pipe p;
    Channel ch;
    auto* in = new GenericIOInputListener(p.fd[0], &ch, true);
    UTOverlapped* record = in->getOverlapped();
    delete in;
    now += 29999;
    IdleNotifier::get()->notifyTimers(true);
    EXPECT_EQ(std::count(freedRecords.begin(), freedRecords.end(), record), 0);
    now += 1;
    IdleNotifier::get()->notifyTimers(true);  // also during nested waits
    EXPECT_EQ(std::count(freedRecords.begin(), freedRecords.end(), record), 1);
    setOverlappedFreeHook(nullptr);
    gen_process_tick_hook = savedTick;
}

class CommandChannel : public UTCommandListener {
public:
    void dataReceived(const char* data, int32_t count) override
    {
        out.append(data, static_cast<size_t>(count));
    }
    void errorReceived(const char* data, int32_t count) override
    {
        err.append(data, static_cast<size_t>(count));
    }
    void reportError(const char* text) override { errors += text; }
    void outputClosed() override { closedCalls++; }
    std::string out, err, errors;
    int closedCalls = 0;
};

TEST(ConsoleTest, CommandChannelReportsOutputClosedOnceAfterBothStreams)
{
    kvt_test::TempDirEnv env;
    auto* cmd = new UTCommand("/bin/sh -c \"read x; echo out $x; echo err >&2\"");
    cmd->setStdinPipe(true);
    cmd->setCollectStdout(true);
    cmd->setCollectStderr(true);
    ASSERT_TRUE(cmd->run());
    CommandChannel ch;
    ASSERT_TRUE(ch.attach(cmd));
    ch.setLogging(true, env.file("input.log").c_str());
    ch.writeText("hello\n", false);
    for (int i = 0; i < 1000 && ch.closedCalls == 0; i++) turn(100);
    turn(0);
    EXPECT_EQ(ch.closedCalls, 1);
    EXPECT_TRUE(ch.isInputClosed());
    EXPECT_EQ(ch.out, "out hello\n");
    EXPECT_EQ(ch.err, "err\n");
    ch.setLogging(false, nullptr);
    EXPECT_EQ(kvt_test::readFile(env.file("input.log")), "hello\n");
}

}  // namespace
