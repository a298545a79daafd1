// Console channels: the objects through which a component talks over byte
// streams (the process's standard input, output and error, or the pipes of
// a child process), with text writes, blocking reads and drains that keep
// the event loop turning while they wait.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_io_listener.h"

class UTCommand;

class CommonIOListener {
public:
    CommonIOListener() = default;
    virtual ~CommonIOListener() = default;
    CommonIOListener(const CommonIOListener&) = delete;
    CommonIOListener& operator=(const CommonIOListener&) = delete;

    // Input that no blocking read takes.
    virtual void dataReceived(const char* data, int32_t count) = 0;
    virtual void writeText(const char* text) = 0;
    virtual void writeData(const void* data, int32_t count) = 0;
    virtual void writeText(const char* text, bool pump) = 0;
    // Writes and waits until the data is out: pumping runs whole event-loop
    // turns meanwhile, otherwise only I/O completions are served.
    virtual void writeData(const void* data, int32_t count, bool pump) = 0;
    // A channel's failure. A channel made in a constructor reports to the
    // object under construction, whose own override does not exist yet: this
    // one writes the text as a warning.
    virtual void reportError(const char* text);
    virtual bool isInputClosed() = 0;
    virtual void setInputEnabled(bool on) = 0;
    // Where input listeners hand their data.
    virtual bool deliver(GenericIOInputListener* listener, const char* data, int32_t count);
    // Waits (turning the loop) for the first delivery of the listener: the
    // bytes read, at most maximum; 0 at the end of input or for maximum <= 0.
    virtual int32_t blockingRead(GenericIOInputListener* listener, char* destination, int32_t maximum);
    // Turns the loop until the writer has nothing in flight or is closed.
    virtual void drain(GenericIOOutputWriter* writer);
    // An input listener reached the end of its input.
    virtual void inputClosed(GenericIOInputListener* listener) { (void)listener; }

protected:
    struct PendingRead {
        char* destination = nullptr;
        int32_t remaining = 0;
        int32_t gathered = 0;
        GenericIOInputListener* target = nullptr;
    };
    PendingRead pending_;
};

// The process's standard input, output and error, each through a copier
// thread. Output still queued when the process exits is written out. A
// write of standard output that fails reaches outputFailed once.
class StdIOListener : public CommonIOListener {
public:
    StdIOListener();
    ~StdIOListener() override;

    void writeText(const char* text) override;
    void writeData(const void* data, int32_t count) override;
    void writeText(const char* text, bool pump) override;
    void writeData(const void* data, int32_t count, bool pump) override;
    bool isInputClosed() override;
    void setInputEnabled(bool on) override;
    bool deliver(GenericIOInputListener* listener, const char* data, int32_t count) override;

    void writeErrorText(const char* text);
    void writeErrorData(const void* data, int32_t count);
    void writeErrorText(const char* text, bool pump);
    void writeErrorData(const void* data, int32_t count, bool pump);
    int32_t read(char* destination, int32_t maximum, bool pump);

    GenericIOInputListener* inputListener() const { return input_; }
    GenericIOOutputWriter* outputWriter() const { return output_; }

    // Writes out everything queued for standard output and joins its
    // copier; a failed write has reached outputFailed when this returns.
    void finishOutput();
    // Writes out and joins every live channel's writers (run at exit).
    static void flushAll();

protected:
    // The copier's write of standard output failed with error (EPIPE: the
    // reader went away); what was not written by then, and everything
    // written later, is lost. Called once, on the main thread, by the
    // first write or finish that finds the failure.
    virtual void outputFailed(int32_t error) { (void)error; }

private:
    void checkOutput();

    GenericIOInputListener* input_ = nullptr;
    GenericIOOutputWriter* output_ = nullptr;
    GenericIOOutputWriter* error_ = nullptr;
    StdIOListener* nextLive_ = nullptr;
    bool outputFailureSeen_ = false;
};

// A channel over a child process's pipes.
class UTCommandListener : public CommonIOListener {
public:
    UTCommandListener() = default;
    ~UTCommandListener() override;

    // Takes a started command and serves its pipes from now on.
    bool attach(UTCommand* command);
    void setLogging(bool on, const char* path);

    void writeText(const char* text) override;
    void writeData(const void* data, int32_t count) override;
    void writeText(const char* text, bool pump) override;
    void writeData(const void* data, int32_t count, bool pump) override;
    bool isInputClosed() override;
    void setInputEnabled(bool on) override;
    bool deliver(GenericIOInputListener* listener, const char* data, int32_t count) override;
    void inputClosed(GenericIOInputListener* listener) override;

    virtual void errorReceived(const char* data, int32_t count) = 0;
    virtual void outputClosed() {}

    int32_t readOutput(char* destination, int32_t maximum, bool pump);
    int32_t readError(char* destination, int32_t maximum, bool pump);
    UTCommand* command() const { return command_; }

private:
    void log(const void* data, int32_t count);

    UTCommand* command_ = nullptr;
    bool logging_ = false;
    int32_t logFd_ = -1;
    GenericIOInputListener* output_ = nullptr;
    GenericIOInputListener* error_ = nullptr;
    GenericIOOutputWriter* input_ = nullptr;
    bool outputClosedReported_ = false;
};
