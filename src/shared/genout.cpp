#include "shared/genout.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/varne.h"

gen_message_fn gen_message_hook = DOMESSAGE;
gen_message_fn gen_assert_hook = DOMESSAGE;
gen_vprintf_fn gen_stderr_vprintf_hook = gen_stderr_vprintf;

uint32_t gen_error_count[7] = {};
uint32_t gen_error_total = 0;
bool gen_upper_case_prefixes = false;

const char* const prefixes[7] = {nullptr, "disaster", "fatal", "error", "warning", "info", nullptr};
const char* const upper_case_prefixes[7] = {
    "ERROR", "ERROR: DISASTER", "ERROR: FATAL", "ERROR", "WARNING", "INFO", nullptr};

namespace {

// The event-log copy of a message: at most kLogLimit characters and a
// terminator.
constexpr int32_t kLogLimit = 4095;

struct LogText {
    char text[kLogLimit + 1] = {};
    int32_t length = 0;

    void append(const char* s)
    {
        while (*s && length < kLogLimit) text[length++] = *s++;
    }

    void appendFormatted(const char* fmt, va_list ap)
    {
        int32_t room = kLogLimit - length;
        int32_t n = gen_vsnprintf(text + length, static_cast<uint64_t>(room) + 1, fmt, ap);
        if (n > 0) length += n < room ? n : room;
    }
};

// After a write to the stream that took only part of its bytes: true when
// the stream is standard error and the write failed only because its
// descriptor takes nothing now (EAGAIN), once it takes bytes again. Standard
// error shares its open file with other processes, one of which may have
// made it non-blocking; its lines then wait for a late reader, as they
// would on a blocking descriptor, instead of being dropped. (Standard error
// is unbuffered, so the part not taken is still the caller's to write.)
bool waitForStandardError(FILE* stream)
{
    if (stream != stderr || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd p{fileno(stream), POLLOUT, 0};
    int rc = 0;
    do rc = ::poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    clearerr(stream);  // nothing was lost
    return true;
}

// Sink of gen_vfprintf: characters are gathered and handed to the stream in
// blocks; only what the stream accepts is counted.
struct StreamSink {
    FILE* stream;
    char buf[256];
    size_t used = 0;
    int64_t accepted = 0;  // 64-bit: a text of 2 GiB or more must not wrap it

    void flush()
    {
        size_t done = 0;
        while (done < used) {
            const size_t n = fwrite(buf + done, 1, used - done, stream);
            done += n;
            accepted += static_cast<int64_t>(n);
            if (done < used && !waitForStandardError(stream)) break;
        }
        used = 0;
    }
};

void streamPut(int ch, void* ctx)
{
    StreamSink* s = static_cast<StreamSink*>(ctx);
    s->buf[s->used++] = static_cast<char>(ch);
    if (s->used == sizeof s->buf) s->flush();
}

void sendMessage(uint32_t code, const char* fmt, va_list ap)
{
    gen_message_hook(code, fmt, ap);
}

}  // namespace

void DOMESSAGE(uint32_t code, const char* fmt, va_list ap)
{
    int saved = errno;
    LogText log;
    bool withSystemText = false;
    uint32_t level = code;
    if (level > 100) {
        withSystemText = true;
        level -= 100;
    }
    const char* word = nullptr;
    if (level < 7) {
        word = (gen_upper_case_prefixes ? upper_case_prefixes : prefixes)[level];
        ++gen_error_count[level];
        if (level < 4) ++gen_error_total;
    }
    fflush(stdout);
    const char* prog = gen_progname_hook();
    if (prog && *prog && level != 6) {
        log.append(prog);
        log.append(": ");
        gen_fprintf(stderr, "%s: ", prog);
    }
    const char* category = "DOMESSAGE Unknown Code";
    if (word) {
        log.append(word);
        log.append(": ");
        gen_fprintf(stderr, "%s: ", word);
        category = word;
    }
    if (fmt) {
        // The list is walked twice: once for standard error, once for the
        // event-log copy.
        va_list forStderr;
        va_copy(forStderr, ap);
        gen_vfprintf(stderr, fmt, forStderr);
        va_end(forStderr);
        va_list forLog;
        va_copy(forLog, ap);
        log.appendFormatted(fmt, forLog);
        va_end(forLog);
    }
    bool systemTextPrinted = false;
    if (withSystemText && saved != 0) {
        char errbuf[256];
        const char* text = strerror_r(saved, errbuf, sizeof errbuf);
        gen_fprintf(stderr, ": %s\n", text);
        log.append(": ");
        log.append(text);
        systemTextPrinted = true;
    } else if (fmt) {
        size_t n = strlen(fmt);
        if (n == 0 || fmt[n - 1] != '\n') gen_fprintf(stderr, "\n");
    }
    fflush(stderr);
    VARNE_LogString(category, log.text);
    // The system text is reported once: a later message does not repeat it.
    // Any other message leaves errno as the caller had it.
    errno = systemTextPrinted ? 0 : saved;
}

void gen_warning(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sendMessage(4, fmt, ap);
    va_end(ap);
}

void gen_info(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sendMessage(5, fmt, ap);
    va_end(ap);
}

void gen_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sendMessage(3, fmt, ap);
    va_end(ap);
}

void gen_perror(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sendMessage(102, fmt, ap);
    va_end(ap);
}

void gen_syserror(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sendMessage(103, fmt, ap);
    va_end(ap);
}

void gen_message(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sendMessage(6, fmt, ap);
    va_end(ap);
}

int32_t gen_vfprintf(FILE* stream, const char* fmt, va_list ap)
{
    if (!stream || !fmt) return -1;
    StreamSink sink{stream, {}};
    flockfile(stream);
    gen_vformat(&sink, streamPut, fmt, ap);
    sink.flush();
    funlockfile(stream);
    // As the engine does, a count beyond the 32-bit result is a failure.
    return sink.accepted > INT32_MAX ? -1 : static_cast<int32_t>(sink.accepted);
}

int32_t gen_fprintf(FILE* stream, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = gen_vfprintf(stream, fmt, ap);
    va_end(ap);
    return n;
}

char* gen_vstrdup_printf(const char* fmt, va_list ap)
{
    va_list counting;
    va_copy(counting, ap);
    int32_t count = gen_vformat(nullptr, nullptr, fmt, counting);
    va_end(counting);
    // A failed conversion counts -1; the result is then an empty text.
    uint64_t bytes = count > 0 ? static_cast<uint64_t>(count) + 1 : 1;
    char* p = static_cast<char*>(malloc(static_cast<size_t>(bytes)));
    if (!p) {
        OUT_OF_MEM(bytes);
        return nullptr;
    }
    p[0] = '\0';
    gen_vsnprintf(p, bytes, fmt, ap);
    p[bytes - 1] = '\0';
    return p;
}

char* gen_strdup_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* p = gen_vstrdup_printf(fmt, ap);
    va_end(ap);
    return p;
}

char* gen_str64(char* buf, uint64_t value, char letter)
{
    if (!buf) {
        gen_fatal_exit(1, "gen_str64(): Buffer to fill is NULL");
        return buf;
    }
    if (letter == 'x')
        gen_sprintf(buf, "%I64x", value);
    else if (letter == 'd')
        gen_sprintf(buf, "%I64d", static_cast<int64_t>(value));
    else
        gen_fatal_exit(1, "gen_str64(): Unrecognized format character");
    return buf;
}

int32_t gen_stderr_vprintf(const char* fmt, va_list ap)
{
    int32_t n = gen_vfprintf(stderr, fmt, ap);
    fflush(stderr);
    return n;
}

int32_t gen_eprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = gen_stderr_vprintf_hook(fmt, ap);
    va_end(ap);
    return n;
}
