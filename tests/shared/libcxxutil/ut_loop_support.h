// Test seams of the event loop: an injected tick and wall clock, a recording
// wait, a switch setting, event-log texts, and fake listeners over
// socketpairs and pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/gen_process.h"
#include "shared/gen_switch.h"
#include "shared/gen_time.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/varne.h"
#include "support/message_capture.h"
#include "support/varne_reader.h"

namespace ut_loop_test {

// The host tick, set by the test, for the life of the object.
class FakeTick {
public:
    explicit FakeTick(uint32_t start = 1000) : saved_(gen_process_tick_hook)
    {
        now_ = start;
        gen_process_tick_hook = [] { return now_; };
    }
    ~FakeTick() { gen_process_tick_hook = saved_; }
    FakeTick(const FakeTick&) = delete;
    FakeTick& operator=(const FakeTick&) = delete;
    void set(uint32_t t) { now_ = t; }
    void advance(uint32_t ms) { now_ += ms; }
    uint32_t now() const { return now_; }

private:
    static inline uint32_t now_ = 0;
    uint32_t (*saved_)(void);
};

// The calendar clock in milliseconds since 1970, set by the test.
class FakeWallClock {
public:
    explicit FakeWallClock(int64_t ms = 1700000000000LL) : saved_(time_value_clock_hook)
    {
        ms_ = ms;
        time_value_clock_hook = [](time_value_clock_id which) -> int64_t {
            return which == TIME_VALUE_CLOCK_CALENDAR ? ms_ * 1000000 : time_value_default_clock(which);
        };
    }
    ~FakeWallClock() { time_value_clock_hook = saved_; }
    FakeWallClock(const FakeWallClock&) = delete;
    FakeWallClock& operator=(const FakeWallClock&) = delete;
    void advance(int64_t ms) { ms_ += ms; }
    int64_t ms() const { return ms_; }

private:
    static inline int64_t ms_ = 0;
    time_value_clock_fn saved_;
};

// Replaces the loop's wait: records each call's time-out and descriptors,
// then either polls for real with a zero time-out (never sleeping) or
// answers the given failure.
class PollRecorder {
public:
    PollRecorder() : saved_(ut_idle_poll_hook)
    {
        self_ = this;
        ut_idle_poll_hook = [](pollfd* fds, nfds_t n, int timeoutMs) -> int {
            PollRecorder* r = self_;
            r->timeouts.push_back(timeoutMs);
            r->sets.emplace_back(fds, fds + n);
            if (r->failWith) {
                errno = r->failWith;
                return -1;
            }
            return ::poll(fds, n, 0);
        };
    }
    ~PollRecorder()
    {
        ut_idle_poll_hook = saved_;
        self_ = nullptr;
    }
    PollRecorder(const PollRecorder&) = delete;
    PollRecorder& operator=(const PollRecorder&) = delete;

    std::vector<int> timeouts;
    std::vector<std::vector<pollfd>> sets;
    int failWith = 0;

private:
    static inline PollRecorder* self_ = nullptr;
    ut_poll_fn saved_;
};

// A switch value for the life of the object.
class SwitchSetting {
public:
    SwitchSetting(GSwitch* sw, int value) : sw_(sw), old_(GSwitch_Get(sw))
    {
        kvt_test::MessageCapture quiet;  // a change at run time warns
        GSwitch_Set(sw_, value);
    }
    ~SwitchSetting()
    {
        kvt_test::MessageCapture quiet;
        GSwitch_Set(sw_, old_);
    }
    SwitchSetting(const SwitchSetting&) = delete;
    SwitchSetting& operator=(const SwitchSetting&) = delete;

private:
    GSwitch* sw_;
    int old_;
};

// Texts of this thread's event-log records of a category, oldest first.
inline std::vector<std::string> eventTexts(const std::string& category)
{
    std::vector<std::string> out;
    const VARNE_ThreadLog* log = varne_peek_thread_log();
    if (!log) return out;
    kvt_test::VarneLog read = kvt_test::readVarneMemory(log);
    for (const kvt_test::VarneRecord& e : read.events())
        if (e.category == category) out.push_back(e.text);
    return out;
}

// Records of a category (values included), oldest first.
inline std::vector<kvt_test::VarneRecord> eventRecords(const std::string& category)
{
    std::vector<kvt_test::VarneRecord> out;
    const VARNE_ThreadLog* log = varne_peek_thread_log();
    if (!log) return out;
    kvt_test::VarneLog read = kvt_test::readVarneMemory(log);
    for (const kvt_test::VarneRecord& e : read.events())
        if (e.category == category) out.push_back(e);
    return out;
}

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { (void)socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    void closeEnd(int i)
    {
        close(fd[i]);
        fd[i] = -1;
    }
};

// A socket listener whose interests are set by the test and which records
// each handler it receives ("name:read", ...) into a shared journal.
class FakeSocket : public SocketListener {
public:
    FakeSocket(std::string name, std::vector<std::string>* journal, int fd = -1)
        : name_(std::move(name)), journal_(journal), fd_(fd)
    {
    }
    bool hasSocket() override { return fd_ >= 0; }
    int32_t getSocket() override { return fd_; }
    bool wantsRead() override { return read; }
    bool wantsWrite() override { return write; }
    bool wantsExcept() override { return except; }
    bool hasPendingWork() override { return pending; }
    bool isClosed() override { return closedFlag; }
    void readReady() override { note("read", onRead); }
    void writeReady() override { note("write", onWrite); }
    void exceptReady() override { note("except", nullptr); }
    void processPendingWork() override
    {
        pending = false;
        note("work", nullptr);
    }
    void closed() override
    {
        closedFlag = false;
        note("closed", nullptr);
    }

    bool read = false, write = false, except = false, pending = false, closedFlag = false;
    std::function<void()> onRead, onWrite;

private:
    void note(const char* what, const std::function<void()>& then)
    {
        journal_->push_back(name_ + ":" + what);
        if (then) then();
    }
    std::string name_;
    std::vector<std::string>* journal_;
    int fd_;
};

// An I/O listener over the read end of a pipe: its outstanding operation is
// a one-byte read; the completion routine reads the byte and completes.
class FakeAsyncIO : public AsyncIOListener {
public:
    FakeAsyncIO(std::string name, std::vector<std::string>* journal)
        : name_(std::move(name)), journal_(journal)
    {
        (void)pipe2(fd_, O_CLOEXEC);
    }
    ~FakeAsyncIO() override
    {
        close(fd_[0]);
        close(fd_[1]);
    }
    bool isValid() override { return true; }
    UTOverlapped* getOverlapped() override { return &record_; }
    void handleCompletion() override { journal_->push_back(name_ + ":done" + std::to_string(lastBytes_)); }
    bool isDispatchEnabled() override { return dispatchEnabled; }
    int32_t getPeerHandle() override { return fd_[1]; }
    int32_t waitFd() override { return armed ? fd_[0] : -1; }
    void ioReady(IdleNotifier* n, short) override
    {
        char c;
        ssize_t got = ::read(fd_[0], &c, 1);
        n->completeAsyncIO(&record_, got > 0 ? 1 : 0);
    }
    void feed() { (void)!::write(fd_[1], "x", 1); }

    bool dispatchEnabled = true;
    bool armed = true;

private:
    std::string name_;
    std::vector<std::string>* journal_;
    int fd_[2] = {-1, -1};
    UTOverlapped record_;
};

// A timer that records its firings.
class FakeTimer : public TimerListener {
public:
    FakeTimer(std::string name, std::vector<std::string>* journal, bool nested = true)
        : name_(std::move(name)), journal_(journal), nested_(nested)
    {
    }
    void timerExpired(int64_t now) override
    {
        journal_->push_back(name_);
        lastNow = now;
        if (then) then();
    }
    bool allowNested() override { return nested_; }
    std::function<void()> then;
    int64_t lastNow = 0;

private:
    std::string name_;
    std::vector<std::string>* journal_;
    bool nested_;
};

}  // namespace ut_loop_test
