// Message logs and the time-of-day text of their prefixes.
#include "shared/stp_transport/stp_log.h"

#include <cstring>
#include <ctime>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_time.h"
#include "shared/genout.h"
#include "shared/varne.h"

namespace {

constexpr const char* kNullOriginator = "NULL originator";
constexpr const char* kStartOverOpen = "logStart called but still have log data";
// Doubling stops here: a record never needs more than a signed 32-bit size.
constexpr uint64_t kMaxCapacity = 0x40000000u;

}  // namespace

int32_t ut_format_time_of_day(char* buffer, uint32_t size, const char* suffix)
{
    const int64_t ns = time_value_clock_hook(TIME_VALUE_CLOCK_CALENDAR);
    // A clock that fails to convert gives a midnight time of 00:00:00.
    const time_t seconds = static_cast<time_t>(ns / 1000000000);
    struct tm local = {};
    if (!localtime_r(&seconds, &local)) memset(&local, 0, sizeof local);
    // The sub-second part in 100-nanosecond units, then in microseconds.
    const int64_t ticks = (ns / 100) % 10000000;
    // ns = 12345678901 gives ticks 3456789 and micro 345678, printed as "…:12.345678". For times
    // before the epoch, the negative remainder is moved into range first.
    const int32_t micro = static_cast<int32_t>((ticks < 0 ? ticks + 10000000 : ticks) / 10);
    return gen_snprintf(buffer, size, "%02d:%02d:%02d.%06d%s", local.tm_hour, local.tm_min, local.tm_sec,
                        micro, suffix ? suffix : "");
}

char* ut_time_of_day_string()
{
    auto* text = static_cast<char*>(gen_alloc_hook(1, 16));
    (void)ut_format_time_of_day(text, 16, nullptr);
    return text;
}

const char* ut_time_of_day_static()
{
    // One buffer shared by every caller; each call overwrites the last result.
    static char text[16];
    (void)ut_format_time_of_day(text, sizeof text, nullptr);
    return text;
}

// ---------------------------------------------------------------------------
// STPLog

STPLog::STPLog() : buffer(static_cast<char*>(gen_alloc_hook(1, kInitialCapacity))), capacity(kInitialCapacity)
{
}

STPLog::~STPLog()
{
    gen_free_hook(buffer);
}

void STPLog::writePrefix(STPLogOriginator*) {}

void STPLog::write(const char*) {}

void STPLog::resize(uint32_t newCapacity)
{
    // Only makeRoom calls this, always to grow, so the length clamp and re-termination normally
    // change nothing.
    buffer = static_cast<char*>(gen_realloc_hook(buffer, newCapacity));
    capacity = newCapacity;
    if (length >= capacity) length = capacity - 1;
    buffer[length] = '\0';
}

void STPLog::makeRoom(uint64_t extra)
{
    // A non-growable log keeps its capacity, and callers then truncate to the room left.
    if (!growable) return;
    uint64_t cap = capacity;
    while (cap - 1 < length + extra && cap < kMaxCapacity) cap *= 2;
    if (cap != capacity) resize(static_cast<uint32_t>(cap));
}

void STPLog::appendBytes(const void* bytes, uint32_t n)
{
    if (!bytes) return;
    makeRoom(n);
    const auto* src = static_cast<const char*>(bytes);
    // room leaves one byte for the terminator; anything beyond it is dropped without notice.
    const uint32_t room = capacity - 1 - length;
    const uint32_t take = n < room ? n : room;
    memcpy(buffer + length, src, take);
    length += take;
    buffer[length] = '\0';
}

void STPLog::append(const char* text)
{
    if (!text) return;
    const size_t n = strlen(text);
    // Texts longer than kMaxCapacity are clipped to it before copying.
    appendBytes(text, n < kMaxCapacity ? static_cast<uint32_t>(n) : static_cast<uint32_t>(kMaxCapacity));
}

void STPLog::vprintf(const char* format, va_list args)
{
    va_list again;
    // The first gen_vsnprintf consumes args, so a retry after growing needs this copy.
    va_copy(again, args);
    const uint32_t room = capacity - 1 - length;
    // room + 1 includes the terminator slot; n is the length the full text would need.
    const int32_t n = gen_vsnprintf(buffer + length, room + 1u, format, args);
    if (n < 0) {
        buffer[length] = '\0';
    } else if (static_cast<uint32_t>(n) <= room) {
        length += static_cast<uint32_t>(n);
    } else if (growable) {
        makeRoom(static_cast<uint32_t>(n));
        const uint32_t room2 = capacity - 1 - length;
        const int32_t n2 = gen_vsnprintf(buffer + length, room2 + 1u, format, again);
        if (n2 >= 0) length += static_cast<uint32_t>(n2) < room2 ? static_cast<uint32_t>(n2) : room2;
        buffer[length] = '\0';
    } else {
        // The first call already wrote the truncated text filling the room, so length moves to
        // capacity - 1.
        length += room;
    }
    va_end(again);
}

void STPLog::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void STPLog::appendHex32(uint32_t value, bool comma)
{
    // A full non-growable log skips the formatting, which append would only discard.
    if (!growable && length >= capacity - 1) return;
    char text[32];
    (void)gen_snprintf(text, sizeof text, "0x%x%s", value, comma ? ", " : "");
    append(text);
}

void STPLog::appendHex64(uint64_t value, bool comma)
{
    if (!growable && length >= capacity - 1) return;
    const auto hi = static_cast<uint32_t>(value >> 32);
    const auto lo = static_cast<uint32_t>(value);
    char text[40];
    // With a high part, the low part is padded to 8 digits: 0x100000002 prints as "0x100000002",
    // not "0x12".
    if (hi)
        (void)gen_snprintf(text, sizeof text, "0x%x%08x%s", hi, lo, comma ? ", " : "");
    else
        (void)gen_snprintf(text, sizeof text, "0x%x%s", lo, comma ? ", " : "");
    append(text);
}

const char* STPLog::categoryOf(STPLogOriginator* originator)
{
    if (!originator) return kNullOriginator;
    // The name is cached by originator pointer and fetched again when the originator changes or
    // the cached string is empty.
    if (originator != cachedOriginator || !cachedOriginatorName.c_str()) {
        cachedOriginatorName = originator->getChannelName();
        cachedOriginator = originator;
    }
    const char* name = cachedOriginatorName.c_str();
    return name ? name : "";
}

void STPLog::logStart(STPLogOriginator* originator, bool)
{
    // An unfinished record is discarded, with a warning logged both under the originator's
    // category and under STPLogError.
    if (length != 0) {
        varne_log_string(originator ? categoryOf(originator) : kNullOriginator, kStartOverOpen);
        varne_log_string("STPLogError", kStartOverOpen);
        length = 0;
        buffer[0] = '\0';
    }
    // The prefix is written after the reset, so it always begins the record.
    writePrefix(originator);
}

void STPLog::logEnd(STPLogOriginator* originator, bool)
{
    buffer[length] = '\0';
    const char* category = categoryOf(originator);
    // The event log gets the record without its final line feed.
    if (length > 0 && buffer[length - 1] == '\n') {
        buffer[length - 1] = '\0';
        varne_log_string(category, buffer);
        buffer[length - 1] = '\n';
    } else {
        varne_log_string(category, buffer);
        // The output gets every record ending in a line feed: one is
        // appended (a full buffer gives up its last character for it).
        if (length >= capacity - 1) makeRoom(1);
        if (length >= capacity - 1) --length;
        buffer[length++] = '\n';
        buffer[length] = '\0';
    }
    write(buffer);
    // A buffer grown past 64 KiB is replaced with a fresh 16 KiB one after the write, so one large
    // record does not keep its memory.
    if (growable && capacity > kShrinkAbove) {
        gen_free_hook(buffer);
        buffer = static_cast<char*>(gen_alloc_hook(1, kInitialCapacity));
        capacity = kInitialCapacity;
    }
    length = 0;
    buffer[0] = '\0';
}

// ---------------------------------------------------------------------------
// Derived logs

STPFileLog::STPFileLog(FILE* file_, bool closeOnDestroy_)
    : file(file_), closeOnDestroy(closeOnDestroy_ ? 1 : 0)
{
}

STPFileLog::~STPFileLog()
{
    if (closeOnDestroy && file) fclose(file);
}

void STPFileLog::write(const char* text)
{
    // A file that cannot be written is not reported.
    if (file && text) (void)fwrite(text, 1, strlen(text), file);
}

namespace {

// The prefix text; one static buffer per class, as the records are written
// one at a time on the main thread.
void appendTimePrefix(STPLog* log, char (&buffer)[1024])
{
    (void)ut_format_time_of_day(buffer, sizeof buffer, ": ");
    log->append(buffer);
}

// Each class formats into its own buffer.
char fileLogTime[1024];
char stdErrLogTime[1024];

}  // namespace

void TimestampedSTPFileLog::writePrefix(STPLogOriginator*)
{
    appendTimePrefix(this, fileLogTime);
}

void TimestampedSTPStdErrLog::writePrefix(STPLogOriginator*)
{
    appendTimePrefix(this, stdErrLogTime);
}

void TimestampedSTPStdErrLog::write(const char* text)
{
    // Through the printer that waits for a standard error whose reader is
    // late (see gen_vfprintf).
    if (text) (void)gen_fprintf(stderr, "%s", text);
    // Flushing after each record keeps records from both logs in order on a buffered standard
    // error.
    fflush(stderr);
}
