#include "shared/libcxxutil/ut_io_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_console.h"

// What a copier thread shares with its owner.
struct UTCopierContext {
    int32_t source = -1;
    int32_t destination = -1;
    bool input = false;  // copies a real descriptor into the pipe
    std::mutex stopLock;
    bool stop = false;
    std::mutex endLock;
    bool end = false;
    int32_t stopFd = -1;  // written by the owner to wake a waiting copier
    bool eofChar = true;  // the end travels out of band (switch on)
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    // The error of an output copier's failed write to its descriptor (0:
    // none); the copier stops there. Set before the copier closes its end
    // of the pipe, so that a writer that finds the pipe closed can read it.
    std::atomic<int32_t> writeError{0};

    ~UTCopierContext()
    {
        if (stopFd >= 0) close(stopFd);
    }
    bool stopRequested()
    {
        std::lock_guard<std::mutex> g(stopLock);
        return stop;
    }
};

namespace {

constexpr int kCopierJoinMs = 60000;
constexpr int kReleaseDelayMs = 30000;

int defaultPipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC);
}

void (*overlappedFreeHook)(UTOverlapped*) = nullptr;

void setNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Waits until fd is ready for events or the owner asks the copier to stop;
// false for a stop (or a failed wait). An output copier has no stop signal
// (its stopFd stays -1): it waits for its descriptor alone.
bool copierWait(UTCopierContext* c, int fd, short events)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {c->stopFd, POLLIN, 0}};
        int rc = ::poll(p, c->stopFd >= 0 ? 2 : 1, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (c->stopFd >= 0 && p[1].revents) return false;
        if (p[0].revents) return true;
    }
}

// Writes all bytes; a descriptor that takes nothing now (EAGAIN: its open
// file is non-blocking, set so by whoever shares it, and its reader is
// late) is waited for until it takes bytes again. False on failure (errno
// tells why) or a stop. A write that succeeds costs no call besides itself.
bool copierWrite(UTCopierContext* c, int fd, const char* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!copierWait(c, fd, POLLOUT)) return false;
            continue;
        }
        if (w == 0) errno = EIO;  // took nothing: no reason of its own
        return false;
    }
    return true;
}

void copierMain(std::shared_ptr<UTCopierContext> ctx)
{
    UTCopierContext* c = ctx.get();
    char* buf = new char[UT_IO_CHUNK];
    bool done = false;
    while (!done) {
        // The listener's copier waits for its source beside the stop
        // signal; the writer's copier reads its pipe to the end.
        if (c->input && !copierWait(c, c->source, POLLIN)) break;
        ssize_t n = ::read(c->source, buf, UT_IO_CHUNK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;  // end of the data, or a failure
        size_t count = static_cast<size_t>(n);
        if (!c->input && !c->eofChar && static_cast<unsigned char>(buf[count - 1]) == 0xFF) {
            count--;  // the in-band end mark
            done = true;
        }
        // The writer's copier is never asked to stop: it ends when the
        // owner closes the pipe, and it reaches that end only after every
        // byte queued before it, waiting for its descriptor as long as it
        // must (the owner's join bounds the wait; see joinCopier).
        if (!copierWrite(c, c->destination, buf, count)) {
            if (!c->input) c->writeError = errno;
            break;
        }
        if (!done) done = c->stopRequested();
    }
    if (c->input) {
        if (c->eofChar) {
            std::lock_guard<std::mutex> g(c->endLock);
            c->end = true;
        } else {
            const char mark = static_cast<char>(0xFF);
            (void)copierWrite(c, c->destination, &mark, 1);
        }
        // Closing the pipe completes the owner's outstanding read with no byte.
        close(c->destination);
    } else {
        close(c->source);
    }
    delete[] buf;
    {
        std::lock_guard<std::mutex> g(c->doneLock);
        c->done = true;
    }
    c->doneCv.notify_all();
}

// Starts the copier; NULL (after the report) when the thread cannot start.
std::thread* startCopier(const std::shared_ptr<UTCopierContext>& ctx, CommonIOListener* owner)
{
    try {
        return new std::thread(copierMain, ctx);
    } catch (const std::system_error&) {
        if (owner) owner->reportError("Failed to create thread\n");
        return nullptr;
    }
}

// Waits at most 60000 ms for the copier, then joins it (or lets it go).
void joinCopier(std::thread*& thread, const std::shared_ptr<UTCopierContext>& ctx)
{
    if (!thread) return;
    bool ended;
    {
        std::unique_lock<std::mutex> g(ctx->doneLock);
        ended = ctx->doneCv.wait_for(g, std::chrono::milliseconds(kCopierJoinMs), [&] { return ctx->done; });
    }
    if (ended)
        thread->join();
    else
        thread->detach();  // the thread keeps its own share of the context
    delete thread;
    thread = nullptr;
}

// A write to a closed pipe must fail with EPIPE rather than end the process
// (start-up ignores SIGPIPE; this covers writers made without it).
void ignoreSigpipe()
{
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)sigaction(SIGPIPE, &ignore, nullptr);
    }
}

bool eofCharSwitch()
{
    return GSwitch_Get(&gsw_NoIOListenerThreadEOFChar) != 0;
}

}  // namespace

int (*ut_io_pipe_hook)(int fds[2]) = defaultPipe;

// ---- overlapped records ----------------------------------------------------------------

UTOverlapped* allocOverlapped()
{
    return new UTOverlapped;
}

void setOverlappedFreeHook(void (*hook)(UTOverlapped* record))
{
    overlappedFreeHook = hook;
}

static void freeOverlapped(UTOverlapped* record)
{
    if (overlappedFreeHook) overlappedFreeHook(record);
    delete record;
}

void releaseOverlappedLater(UTOverlapped* record)
{
    if (!record) return;
    IdleNotifier* n = IdleNotifier::get();
    if (!n) {
        freeOverlapped(record);  // no loop to run the timer: nothing can still use it
        return;
    }
    n->addTimer(new FreeOverlappedListener(record), kReleaseDelayMs);
}

void FreeOverlappedListener::timerExpired(int64_t /*now*/)
{
    if (IdleNotifier* n = IdleNotifier::get()) (void)n->removeTimer(this);
    freeOverlapped(record_);
    delete this;
}

// ---- input listener ------------------------------------------------------------------------

GenericIOInputListener::GenericIOInputListener(int32_t handle, CommonIOListener* owner, bool direct)
    : owner_(owner), direct_(direct)
{
    buffer_ = static_cast<char*>(gen_alloc_hook(1, UT_IO_CHUNK));
    if (direct) {
        readFd_ = handle;
        if (readFd_ >= 0) setNonBlocking(readFd_);
    } else {
        int fds[2] = {-1, -1};
        if (ut_io_pipe_hook(fds) != 0) {
            if (owner_) owner_->reportError("Failed to create pipe");
        } else {
            readFd_ = fds[0];
            setNonBlocking(readFd_);
            // The copier's end too: when the pipe is full it waits for room
            // beside the stop signal instead of blocking in write.
            setNonBlocking(fds[1]);
            context_ = std::make_shared<UTCopierContext>();
            context_->source = handle;
            context_->destination = fds[1];
            context_->input = true;
            ignoreSigpipe();  // the copier writes into a pipe
            context_->eofChar = eofCharSwitch();
            context_->stopFd = eventfd(0, EFD_CLOEXEC);
            thread_ = startCopier(context_, owner_);
            if (!thread_) {
                close(fds[1]);
                context_->destination = -1;
            }
        }
    }
    record_ = allocOverlapped();
    if (readFd_ != -1) {
        if (IdleNotifier* n = IdleNotifier::get()) n->addAsyncIOListener(this);
        arm();
    }
}

GenericIOInputListener::~GenericIOInputListener()
{
    if (thread_) {
        {
            std::lock_guard<std::mutex> g(context_->stopLock);
            context_->stop = true;
        }
        uint64_t one = 1;
        (void)!::write(context_->stopFd, &one, sizeof one);
        joinCopier(thread_, context_);
    }
    armed_ = false;
    if (readFd_ != -1) {
        if (IdleNotifier* n = IdleNotifier::get()) (void)n->removeAsyncIOListener(this);
        if (!direct_) close(readFd_);
    }
    releaseOverlappedLater(record_);
    gen_free_hook(buffer_);
    if (guard_) *guard_ = true;
}

int32_t GenericIOInputListener::getPeerHandle()
{
    return context_ ? context_->destination : -1;
}

int32_t GenericIOInputListener::setReadSize(int32_t size)
{
    int32_t old = readSize_;
    readSize_ = size > UT_IO_CHUNK ? UT_IO_CHUNK : size;
    return old;
}

bool GenericIOInputListener::endFlagSet()
{
    if (!context_) return false;
    std::lock_guard<std::mutex> g(context_->endLock);
    return context_->end;
}

void GenericIOInputListener::ioReady(IdleNotifier* notifier, short /*revents*/)
{
    if (!armed_) return;
    ssize_t n;
    do n = ::read(readFd_, buffer_, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // nothing after all
    armed_ = false;
    notifier->completeAsyncIO(record_, n > 0 ? 1 : 0);
}

void GenericIOInputListener::markEnd()
{
    if (eof_) return;
    eof_ = true;
    armed_ = false;
    if (owner_) owner_->inputClosed(this);
}

void GenericIOInputListener::handleCompletion()
{
    bool destroyed = false;
    bool* outerGuard = guard_;
    guard_ = &destroyed;
    const bool gotByte = lastBytes_ > 0;
    int32_t available = 0;
    if (gotByte) {
        int waiting = 0;
        if (ioctl(readFd_, FIONREAD, &waiting) == 0 && waiting > 0) {
            int32_t room = readSize_ - 1 > 0 ? readSize_ - 1 : 0;
            int32_t want = waiting < room ? waiting : room;
            while (want > 0) {
                ssize_t n = ::read(readFd_, buffer_ + 1 + available, static_cast<size_t>(want));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                available += static_cast<int32_t>(n);
                want -= static_cast<int32_t>(n);
            }
        }
    }
    const bool eofChar = context_ ? context_->eofChar : eofCharSwitch();
    if (!gotByte) {
        // The pipe has ended and holds nothing more: with the end flag, or
        // because the copier or the peer went away. Either way no more
        // input can come.
        (void)endFlagSet();
        markEnd();
    } else {
        int32_t count = 1 + available;
        bool endAfter = false;
        if (!eofChar && !direct_ && static_cast<unsigned char>(buffer_[count - 1]) == 0xFF) {
            count--;  // the in-band end mark
            endAfter = true;
        }
        if (count > 0 && owner_) {
            delivering_ = true;
            owner_->deliver(this, buffer_, count);
            if (destroyed) return;
            delivering_ = false;
        }
        if (endAfter)
            markEnd();
        else
            arm();
    }
    if (destroyed) return;
    lastBytes_ = 0;
    guard_ = outerGuard;
}

int32_t GenericIOInputListener::readDirect(char* dest, int32_t maximum)
{
    IdleNotifier* n = IdleNotifier::get();
    if (maximum <= 0 || !n || eof_ || !dest) return 0;
    int32_t got = 0;
    const bool eofChar = context_ ? context_->eofChar : eofCharSwitch();
    if (!delivering_) {
        n->waitForAsyncIO(this);
        if (lastBytes_ == 0) {
            lastBytes_ = 0;
            markEnd();
            return 0;
        }
        lastBytes_ = 0;
        if (!eofChar && !direct_ && static_cast<unsigned char>(buffer_[0]) == 0xFF) {
            markEnd();
            return 0;
        }
        dest[got++] = buffer_[0];
    }
    while (got < maximum) {
        int waiting = 0;
        if (ioctl(readFd_, FIONREAD, &waiting) != 0 || waiting <= 0) {
            if (got > 0) break;
            pollfd p{readFd_, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
            waiting = 1;
        }
        int32_t want = maximum - got < waiting ? maximum - got : waiting;
        ssize_t r = ::read(readFd_, dest + got, static_cast<size_t>(want));
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
            markEnd();
            break;
        }
        got += static_cast<int32_t>(r);
    }
    if (!eofChar && !direct_ && got > 0 && static_cast<unsigned char>(dest[got - 1]) == 0xFF) {
        got--;
        markEnd();
    }
    if (!delivering_) arm();
    return got;
}

// ---- output writer -------------------------------------------------------------------------

GenericIOOutputWriter::GenericIOOutputWriter(int32_t handle, CommonIOListener* owner, bool direct)
    : owner_(owner), direct_(direct)
{
    ignoreSigpipe();
    if (direct) {
        writeFd_ = handle;
        if (writeFd_ >= 0) setNonBlocking(writeFd_);
    } else {
        int fds[2] = {-1, -1};
        if (ut_io_pipe_hook(fds) != 0) {
            if (owner_) owner_->reportError("Failed to create pipe");
        } else {
            writeFd_ = fds[1];
            setNonBlocking(writeFd_);
            context_ = std::make_shared<UTCopierContext>();
            context_->source = fds[0];
            context_->destination = handle;
            context_->input = false;
            context_->eofChar = eofCharSwitch();
            thread_ = startCopier(context_, owner_);
            if (!thread_) close(fds[0]);
        }
    }
    record_ = allocOverlapped();
    record_->offset = record_->offsetHigh = 0xFFFFFFFFu;  // append
    if (writeFd_ != -1)
        if (IdleNotifier* n = IdleNotifier::get()) n->addAsyncIOListener(this);
}

GenericIOOutputWriter::~GenericIOOutputWriter()
{
    finish();
    if (writeFd_ != -1)
        if (IdleNotifier* n = IdleNotifier::get()) (void)n->removeAsyncIOListener(this);
    if (!direct_ && writeFd_ != -1) close(writeFd_);
    writeFd_ = -1;
    releaseOverlappedLater(record_);
}

int32_t GenericIOOutputWriter::getPeerHandle()
{
    return context_ ? context_->source : -1;
}

bool GenericIOOutputWriter::push()
{
    while (sent_ < current_.size()) {
        ssize_t n = ::write(writeFd_, current_.data() + sent_, current_.size() - sent_);
        if (n > 0) {
            sent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        lastError_ = errno;
        if (errno == EPIPE) broken_ = true;
        return false;
    }
    return true;
}

void GenericIOOutputWriter::ioReady(IdleNotifier* notifier, short /*revents*/)
{
    if (!inFlight_ || ioDone_) return;
    bool ok = push();
    if (ok && sent_ < current_.size()) return;  // more to go when the pipe has room again
    ioDone_ = true;
    notifier->completeAsyncIO(record_, sent_);
}

void GenericIOOutputWriter::write(const void* data, int32_t count)
{
    if (!data || count <= 0 || writeFd_ == -1 || finished_) return;
    if (inFlight_) {
        pending_.append(static_cast<const char*>(data), static_cast<size_t>(count));
        return;
    }
    current_.assign(static_cast<const char*>(data), static_cast<size_t>(count));
    sent_ = 0;
    inFlight_ = true;
    ioDone_ = false;
    lastError_ = 0;
    if (!push()) {
        // A write that cannot be started clears the flag again; a closed
        // pipe only sets broken, any other failure is reported.
        if (!broken_ && owner_) {
            char text[1024];
            (void)gen_snprintf(text, sizeof text, "WriteFileEx failed: %d\n", lastError_);
            owner_->reportError(text);
        }
        current_.clear();
        sent_ = 0;
        inFlight_ = false;
    }
}

void GenericIOOutputWriter::handleCompletion()
{
    ioDone_ = false;
    const bool failed = sent_ < current_.size();
    if (failed && !broken_ && lastError_ && owner_) {
        char text[1024];
        (void)gen_snprintf(text, sizeof text, "WriteFileEx failed: %d\n", lastError_);
        owner_->reportError(text);
    }
    current_.clear();
    sent_ = 0;
    if (failed) pending_.clear();  // nothing reaches a closed pipe
    if (pending_.empty()) {
        inFlight_ = false;
        return;
    }
    current_.swap(pending_);
    pending_.clear();
    lastError_ = 0;
    (void)push();
}

int32_t GenericIOOutputWriter::copyError() const
{
    return context_ ? context_->writeError.load() : 0;
}

bool GenericIOOutputWriter::isClosed()
{
    if (direct_ || !context_) return direct_ ? broken_ : true;
    if (!thread_) return true;
    std::lock_guard<std::mutex> g(context_->doneLock);
    return context_->done || broken_;
}

void GenericIOOutputWriter::blockingWrite(const void* data, int32_t count)
{
    IdleNotifier* n = IdleNotifier::get();
    if (!n) return;
    while (inFlight_ && !isClosed()) n->waitAndDispatchAsyncIO(this);
    write(data, count);
    while (inFlight_ && !isClosed()) n->waitAndDispatchAsyncIO(this);
}

void GenericIOOutputWriter::finish()
{
    if (finished_) return;
    finished_ = true;
    // Everything queued goes out now, waiting for room in the pipe.
    if (writeFd_ != -1 && inFlight_) {
        current_.append(pending_);
        pending_.clear();
        while (sent_ < current_.size()) {
            if (!push()) break;
            if (sent_ < current_.size()) {
                pollfd p{writeFd_, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
            }
        }
        current_.clear();
        sent_ = 0;
        inFlight_ = false;
        ioDone_ = false;
    }
    if (!direct_ && writeFd_ != -1) {
        if (context_ && !context_->eofChar) {
            const char mark = static_cast<char>(0xFF);
            current_.assign(1, mark);
            sent_ = 0;
            while (sent_ < 1 && push()) {
                pollfd p{writeFd_, POLLOUT, 0};
                if (sent_ < 1 && ::poll(&p, 1, -1) < 0 && errno != EINTR) break;
            }
            current_.clear();
            sent_ = 0;
        } else if (context_) {
            std::lock_guard<std::mutex> g(context_->endLock);
            context_->end = true;
        }
        // The end of the pipe ends the copier once it has copied everything.
        if (IdleNotifier* n = IdleNotifier::get()) (void)n->removeAsyncIOListener(this);
        close(writeFd_);
        writeFd_ = -1;
    }
    joinCopier(thread_, context_);
}
