// Message logs: one human-readable record per message an endpoint sends or
// receives. A record is collected in an STPLog between logStart and logEnd;
// the finished record is copied into the event log under the originator's
// channel name and handed to write(), which the derived logs send to a file
// or to standard error (each record behind the local time of day). The
// plain STPLog writes nothing else.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "shared/libcxxutil/ut_string.h"

// Whatever writes records into a log: it names the event-log category of
// its records.
class STPLogOriginator {
public:
    virtual ~STPLogOriginator() = default;
    virtual const char* getChannelName() = 0;
};

// The local time of day, "%02d:%02d:%02d.%06d%s" of hours, minutes, seconds,
// microseconds and the suffix (null counts as ""), into buffer (always
// terminated when size > 0). Returns the length of the full text. The time
// comes from time_value_clock_hook, so tests choose it.
int32_t ut_format_time_of_day(char* buffer, uint32_t size, const char* suffix);
// The time of day without suffix (15 characters) in a new 16-byte block
// that the caller frees with gen_free_hook.
char* ut_time_of_day_string();
// The same in a static 16-byte buffer, overwritten by the next call.
const char* ut_time_of_day_static();

class STPLog {
public:
    static constexpr uint32_t kInitialCapacity = 16384;
    static constexpr uint32_t kShrinkAbove = 65536;

    STPLog();
    virtual ~STPLog();
    STPLog(const STPLog&) = delete;
    STPLog& operator=(const STPLog&) = delete;

    // Called when a record begins; nothing here.
    virtual void writePrefix(STPLogOriginator* originator);
    // Called with each finished record, which ends with a line feed;
    // nothing here.
    virtual void write(const char* text);

    // A growable log doubles its buffer instead of cutting the record.
    void setGrowable(bool flag) { growable = flag ? 1 : 0; }
    void logStart(STPLogOriginator* originator, bool flag = false);
    void logEnd(STPLogOriginator* originator, bool flag = false);
    void append(const char* text);
    void appendBytes(const void* bytes, uint32_t n);
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // "0x" and lower-case hexadecimal digits, then ", " when comma is set.
    void appendHex32(uint32_t value, bool comma);
    void appendHex64(uint64_t value, bool comma);
    static char* timeOfDayString() { return ut_time_of_day_string(); }

    // The record collected so far.
    const char* text() const { return buffer; }
    uint32_t size() const { return length; }
    uint32_t bufferCapacity() const { return capacity; }

protected:
    uint8_t growable = 0;
    char* buffer = nullptr;  // always terminated at length
    uint32_t capacity = 0;
    uint32_t length = 0;
    STPLogOriginator* cachedOriginator = nullptr;
    UTString cachedOriginatorName;

private:
    // Room for extra more characters and the terminator (growable logs);
    // false when the buffer cannot hold them.
    void makeRoom(uint64_t extra);
    void resize(uint32_t newCapacity);
    const char* categoryOf(STPLogOriginator* originator);
};

// Records written to a file, no terminator; the file closed on destruction
// when closeOnDestroy is set.
class STPFileLog : public STPLog {
public:
    STPFileLog(FILE* file_, bool closeOnDestroy_);
    ~STPFileLog() override;
    void write(const char* text) override;

protected:
    FILE* file = nullptr;
    uint8_t closeOnDestroy = 0;
};

// A file log whose records begin with the local time of day and ": ".
class TimestampedSTPFileLog : public STPFileLog {
public:
    TimestampedSTPFileLog(FILE* file_, bool closeOnDestroy_) : STPFileLog(file_, closeOnDestroy_) {}
    void writePrefix(STPLogOriginator* originator) override;
};

// Records written to standard error, each behind the local time of day and
// ": ", standard error flushed after each.
class TimestampedSTPStdErrLog : public STPLog {
public:
    TimestampedSTPStdErrLog() = default;
    void writePrefix(STPLogOriginator* originator) override;
    void write(const char* text) override;
};
