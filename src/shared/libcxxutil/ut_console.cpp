/*
 * Implements the console channels declared in the header. CommonIOListener keeps one pending
 * blocking read: input listeners hand their data to deliver, which fills that read first and
 * passes the rest on as ordinary input. blockingRead and drain wait by running nested event-loop
 * turns through the IdleNotifier. StdIOListener serves descriptors 0, 1 and 2 and links itself
 * into a list that an exit handler flushes. UTCommandListener reads a child's stdout and stderr
 * pipes, writes its stdin pipe, and can copy what it writes into a log file.
 */
#include "shared/libcxxutil/ut_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/platform/platform_io.h"

namespace {

// The live standard channels, so that their output is written out at exit
// even when their owner never destroys them.
StdIOListener* liveChannels = nullptr;
// The exit handler is registered once, on the first StdIOListener construction; at exit it walks
// whichever channels are still linked.
bool flushRegistered = false;

void flushAtExit()
{
    StdIOListener::flushAll();
}

// One nested turn used while waiting. Unlike Svc_EventLoop::turn, it passes true to notifyTimers
// and a fixed 500 to the socket step instead of a sleep time.
void nestedTurn(IdleNotifier* n)
{
    n->notifyIdle(false);
    n->notifyTimers(true);
    n->notifySocketActivity(500, true, true);
}

}  // namespace

// ---- CommonIOListener ----------------------------------------------------------------------

bool CommonIOListener::deliver(GenericIOInputListener* listener, const char* data, int32_t count)
{
    // Only the listener of the current blocking read is served here; false tells the caller to
    // treat the data as ordinary input.
    if (!pending_.target || pending_.target != listener) return false;
    if (count <= 0) return true;
    // Never more than the read still wants; the rest is ordinary input.
    int32_t take = count < pending_.remaining ? count : pending_.remaining;
    memcpy(pending_.destination + pending_.gathered, data, static_cast<size_t>(take));
    pending_.gathered += take;
    pending_.remaining -= take;
    if (pending_.remaining > 0) (void)listener->setReadSize(pending_.remaining);
    // Clearing target ends the read, either once it has its full size or when the listener has
    // reached end of input.
    if (pending_.remaining <= 0 || listener->isEof()) pending_.target = nullptr;
    if (take < count) dataReceived(data + take, count - take);
    return true;
}

int32_t CommonIOListener::blockingRead(GenericIOInputListener* listener, char* destination, int32_t maximum)
{
    IdleNotifier* n = IdleNotifier::get();
    if (!n || !listener || !destination || maximum <= 0) return 0;
    // There is a single pending slot, so starting a read replaces whatever pending state was
    // there.
    pending_ = PendingRead{destination, maximum, 0, listener};
    // The read size is raised to maximum so that one delivery can carry the whole request. The old
    // size is restored afterwards.
    int32_t oldSize = listener->setReadSize(maximum);
    while (pending_.target && pending_.gathered == 0 && !listener->isEof()) nestedTurn(n);
    (void)listener->setReadSize(oldSize);
    // The loop stops at the first delivery, so this can be less than maximum. It is 0 when end of
    // input came first.
    int32_t gathered = pending_.gathered;
    pending_ = PendingRead{};
    return gathered;
}

void CommonIOListener::drain(GenericIOOutputWriter* writer)
{
    IdleNotifier* n = IdleNotifier::get();
    // Without an IdleNotifier nothing can turn the loop, so it returns at once without waiting.
    if (!n || !writer) return;
    while (writer->hasPendingWrite() && !writer->isClosed()) nestedTurn(n);
}

// ---- StdIOListener -------------------------------------------------------------------------

void CommonIOListener::reportError(const char* text)
{
    // A null text is ignored. The text is passed as an argument, not as the format, so a % inside
    // it prints as is.
    if (text) gen_warning("%s", text);
}

StdIOListener::StdIOListener()
{
    input_ = new GenericIOInputListener(0, this, false);
    output_ = new GenericIOOutputWriter(1, this, false);
    error_ = new GenericIOOutputWriter(2, this, false);
    // Each new channel is put at the head of the live list.
    nextLive_ = liveChannels;
    liveChannels = this;
    if (!flushRegistered) {
        flushRegistered = true;
        atexit(flushAtExit);
    }
}

StdIOListener::~StdIOListener()
{
    // Walking pointers to the links unlinks this channel wherever it sits, the head included,
    // without a special case.
    for (StdIOListener** p = &liveChannels; *p; p = &(*p)->nextLive_) {
        if (*p == this) {
            *p = nextLive_;
            break;
        }
    }
    delete input_;
    delete output_;
    delete error_;
}

void StdIOListener::checkOutput()
{
    // The flag is set before outputFailed is called, so the failure is reported at most once, even
    // if the override writes again.
    if (outputFailureSeen_ || !output_) return;
    const int32_t error = output_->copyError();
    if (error == 0) return;
    outputFailureSeen_ = true;
    outputFailed(error);
}

void StdIOListener::finishOutput()
{
    if (!output_) return;
    output_->finish();
    checkOutput();
}

void StdIOListener::flushAll()
{
    for (StdIOListener* c = liveChannels; c; c = c->nextLive_) {
        c->finishOutput();
        // Standard error is finished too, but only standard output's failure is checked and
        // reported.
        if (c->error_) c->error_->finish();
    }
}

void StdIOListener::writeText(const char* text)
{
    if (text) writeData(text, static_cast<int32_t>(strlen(text)));
}

void StdIOListener::writeData(const void* data, int32_t count)
{
    if (!output_) return;
    output_->write(data, count);
    checkOutput();
}

void StdIOListener::writeText(const char* text, bool pump)
{
    if (text) writeData(text, static_cast<int32_t>(strlen(text)), pump);
}

// With pump, the data is queued and drained with nested turns. Otherwise blockingWrite is used.
// Both paths check for a copier failure afterwards.
void StdIOListener::writeData(const void* data, int32_t count, bool pump)
{
    if (!output_) return;
    if (pump) {
        writeData(data, count);
        drain(output_);
    } else {
        output_->blockingWrite(data, count);
    }
    checkOutput();
}

void StdIOListener::writeErrorText(const char* text)
{
    if (text) writeErrorData(text, static_cast<int32_t>(strlen(text)));
}

void StdIOListener::writeErrorData(const void* data, int32_t count)
{
    if (error_) error_->write(data, count);
}

void StdIOListener::writeErrorText(const char* text, bool pump)
{
    if (text) writeErrorData(text, static_cast<int32_t>(strlen(text)), pump);
}

void StdIOListener::writeErrorData(const void* data, int32_t count, bool pump)
{
    if (!error_) return;
    if (pump) {
        writeErrorData(data, count);
        drain(error_);
    } else {
        error_->blockingWrite(data, count);
    }
}

bool StdIOListener::isInputClosed()
{
    return !input_ || input_->isEof();
}

void StdIOListener::setInputEnabled(bool on)
{
    if (input_) input_->setDispatchEnabled(on);
}

bool StdIOListener::deliver(GenericIOInputListener* listener, const char* data, int32_t count)
{
    // Bytes that no blocking read takes go to dataReceived.
    if (!CommonIOListener::deliver(listener, data, count)) dataReceived(data, count);
    return true;
}

int32_t StdIOListener::read(char* destination, int32_t maximum, bool pump)
{
    if (!input_) return 0;
    // With pump, it waits for data with nested turns. Otherwise it reads directly from the
    // listener.
    return pump ? blockingRead(input_, destination, maximum) : input_->readDirect(destination, maximum);
}

// ---- UTCommandListener -----------------------------------------------------------------------

UTCommandListener::~UTCommandListener()
{
    // The channel owns the attached command and deletes it along with its pipe listeners.
    delete output_;
    delete error_;
    delete input_;
    delete command_;
    if (logging_ && logFd_ >= 0) close(logFd_);
}

bool UTCommandListener::attach(UTCommand* command)
{
    // Only a command that is still executing is taken. Its stdout and stderr become input
    // listeners and its stdin becomes the output writer.
    if (!command || !command->isExecuting()) return false;
    command_ = command;
    if (UTPipe* p = command->getStdoutPipe()) output_ = new GenericIOInputListener(p->fd(), this, true);
    if (UTPipe* p = command->getStderrPipe()) error_ = new GenericIOInputListener(p->fd(), this, true);
    if (UTPipe* p = command->getStdinPipe()) input_ = new GenericIOOutputWriter(p->fd(), this, true);
    command->releasePipes();
    return true;
}

void UTCommandListener::setLogging(bool on, const char* path)
{
    // Asking for the current state does nothing. Turning logging on without a path, or with a file
    // that fails to open, leaves it off.
    if (on == logging_) return;
    if (on) {
        if (!path) return;
        // Each time logging is turned on, the file starts empty.
        logFd_ = V_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        logging_ = logFd_ >= 0;
    } else {
        close(logFd_);
        logFd_ = -1;
        logging_ = false;
    }
}

void UTCommandListener::log(const void* data, int32_t count)
{
    // Only bytes written to the child's stdin are logged; its output is not.
    if (logging_ && count > 0) (void)kvt_write_all(logFd_, data, static_cast<size_t>(count));
}

void UTCommandListener::writeText(const char* text)
{
    if (text) writeData(text, static_cast<int32_t>(strlen(text)));
}

void UTCommandListener::writeData(const void* data, int32_t count)
{
    if (!input_) return;
    log(data, count);
    input_->write(data, count);
}

void UTCommandListener::writeText(const char* text, bool pump)
{
    if (text) writeData(text, static_cast<int32_t>(strlen(text)), pump);
}

// Each write is logged once: the pumped path logs inside writeData, and the blocking path logs
// here.
void UTCommandListener::writeData(const void* data, int32_t count, bool pump)
{
    if (!input_) return;
    if (pump) {
        writeData(data, count);
        drain(input_);
    } else {
        log(data, count);
        input_->blockingWrite(data, count);
    }
}

bool UTCommandListener::isInputClosed()
{
    // Counts as closed as soon as either the child's stdout or its stderr has ended.
    return (output_ && output_->isEof()) || (error_ && error_->isEof());
}

void UTCommandListener::setInputEnabled(bool on)
{
    if (output_) output_->setDispatchEnabled(on);
    if (error_) error_->setDispatchEnabled(on);
}

bool UTCommandListener::deliver(GenericIOInputListener* listener, const char* data, int32_t count)
{
    if (CommonIOListener::deliver(listener, data, count)) return true;
    // Child stdout goes to dataReceived and stderr to errorReceived. Data from any other listener
    // is dropped, yet true is still returned.
    if (listener == output_)
        dataReceived(data, count);
    else if (listener == error_)
        errorReceived(data, count);
    return true;
}

void UTCommandListener::inputClosed(GenericIOInputListener* /*listener*/)
{
    // outputClosed fires once, and only when every present stream is at end of input. Example: if
    // stdout ends first, this returns; when stderr ends too, it fires.
    if (outputClosedReported_) return;
    if ((output_ && !output_->isEof()) || (error_ && !error_->isEof())) return;
    outputClosedReported_ = true;
    outputClosed();
}

int32_t UTCommandListener::readOutput(char* destination, int32_t maximum, bool pump)
{
    if (!output_) return 0;
    return pump ? blockingRead(output_, destination, maximum) : output_->readDirect(destination, maximum);
}

int32_t UTCommandListener::readError(char* destination, int32_t maximum, bool pump)
{
    if (!error_) return 0;
    return pump ? blockingRead(error_, destination, maximum) : error_->readDirect(destination, maximum);
}
