// Standard-I/O pipes and copier threads. A GenericIOInputListener reads a
// descriptor and a GenericIOOutputWriter writes one for the main thread's
// event loop. Descriptors the loop can wait on directly (the pipes of a
// child process) are used as they are ("direct"); the standard descriptors
// are served through a private pipe and a copier thread that moves the
// bytes between the pipe and the real descriptor with ordinary blocking
// calls, so that the standard descriptors themselves are never put into
// non-blocking mode (their file descriptions are shared with other
// processes). A standard descriptor that another process has put into
// non-blocking mode is waited for (poll) wherever a call would block, so
// that a late reader or writer loses nothing.
//
// The end of the data travels from a copier to its pipe's owner out of
// band (an end flag, then the pipe's end) while the switch
// NoIOListenerThreadEOFChar is on (the default), or in band as one byte
// 0xFF when it is off.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "shared/libcxxutil/ut_idle.h"

class CommonIOListener;
struct UTCopierContext;

// The most one delivery carries, and a copier's step.
constexpr int32_t UT_IO_CHUNK = 16384;

// Creates the private pipes (pipe2 with O_CLOEXEC); tests replace it.
extern int (*ut_io_pipe_hook)(int fds[2]);

class GenericIOInputListener : public AsyncIOListener {
public:
    GenericIOInputListener(int32_t handle, CommonIOListener* owner, bool direct);
    ~GenericIOInputListener() override;

    bool isValid() override { return readFd_ != -1; }
    UTOverlapped* getOverlapped() override { return record_; }
    void handleCompletion() override;
    bool isDispatchEnabled() override { return dispatchEnabled_; }
    int32_t getPeerHandle() override;
    int32_t waitFd() override { return armed_ && !eof_ ? readFd_ : -1; }
    short waitEvents() override { return POLLIN; }
    void ioReady(IdleNotifier* notifier, short revents) override;

    bool isEof() const { return eof_; }
    // The most one delivery may carry (at most 16384); the previous value.
    int32_t setReadSize(int32_t size);
    void setDispatchEnabled(bool on) { dispatchEnabled_ = on; }
    // Reads without running the event loop (other I/O listeners are served
    // while it waits): the bytes placed in dest, 0 at the end.
    int32_t readDirect(char* dest, int32_t maximum);

private:
    void markEnd();
    void arm() { armed_ = !eof_; }
    bool endFlagSet();

    CommonIOListener* owner_ = nullptr;
    char* buffer_ = nullptr;
    int32_t readSize_ = UT_IO_CHUNK;
    UTOverlapped* record_ = nullptr;
    bool direct_ = false;
    int32_t readFd_ = -1;
    std::shared_ptr<UTCopierContext> context_;
    std::thread* thread_ = nullptr;
    bool eof_ = false;
    bool delivering_ = false;
    bool dispatchEnabled_ = true;
    bool* guard_ = nullptr;  // set when a running handleCompletion must stop
    bool armed_ = false;     // the one-byte read is outstanding
};

class GenericIOOutputWriter : public AsyncIOListener {
public:
    GenericIOOutputWriter(int32_t handle, CommonIOListener* owner, bool direct);
    ~GenericIOOutputWriter() override;

    bool isValid() override { return writeFd_ != -1; }
    UTOverlapped* getOverlapped() override { return record_; }
    void handleCompletion() override;
    bool isDispatchEnabled() override { return true; }
    int32_t getPeerHandle() override;
    int32_t waitFd() override { return inFlight_ && !ioDone_ ? writeFd_ : -1; }
    short waitEvents() override { return POLLOUT; }
    void ioReady(IdleNotifier* notifier, short revents) override;

    // Starts a write, or queues the bytes behind the one in flight. The
    // bytes are copied: the caller may reuse its buffer at once.
    void write(const void* data, int32_t count);
    // Returns once the bytes are in the pipe (or the writer is closed).
    void blockingWrite(const void* data, int32_t count);
    bool hasPendingWrite() const { return inFlight_; }
    // The pipe was found closed, or the copier has ended.
    bool isClosed();
    // The error number of the copier's failed write to the descriptor (0
    // while none failed; always 0 for a direct writer). The copier stops at
    // that write, and the bytes from there on reach nothing.
    int32_t copyError() const;
    // Writes everything queued, marks the end and joins the copier; later
    // writes reach nothing. Run by the destructor and at exit.
    void finish();

private:
    // Writes what it can of the bytes in flight; false on a failure.
    bool push();

    CommonIOListener* owner_ = nullptr;
    std::string pending_;  // written while a write is in flight
    UTOverlapped* record_ = nullptr;
    int32_t writeFd_ = -1;
    bool direct_ = false;
    bool broken_ = false;
    std::shared_ptr<UTCopierContext> context_;
    std::thread* thread_ = nullptr;
    bool inFlight_ = false;
    std::string current_;  // the write in flight
    size_t sent_ = 0;
    bool ioDone_ = false;  // completion reported, not yet handled
    int32_t lastError_ = 0;
    bool finished_ = false;
};

// Frees an overlapped record when its timer fires, then deletes itself.
class FreeOverlappedListener : public TimerListener {
public:
    explicit FreeOverlappedListener(UTOverlapped* record) : record_(record) {}
    void timerExpired(int64_t now) override;
    bool allowNested() override { return true; }

private:
    UTOverlapped* record_ = nullptr;
};

UTOverlapped* allocOverlapped();
// Frees the record 30000 ms from now (at once without a notifier).
void releaseOverlappedLater(UTOverlapped* record);
// Called with each record just before it is freed.
void setOverlappedFreeHook(void (*hook)(UTOverlapped* record));
