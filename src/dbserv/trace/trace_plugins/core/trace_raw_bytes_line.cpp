/*
 * Builds the debug line in a fixed 257-character buffer: reset restarts it at "[", append and
 * vappend add formatted text, and close adds the bracket and the packet bytes, all cut off at 256
 * characters.
 */
#include "dbserv/trace/trace_plugins/core/trace_raw_bytes_line.h"

#include "shared/gen_format.h"

void TraceRawBytesLine::reset()
{
    line_[0] = '[';
    line_[1] = '\0';
    count_ = 1;
}

void TraceRawBytesLine::vappend(const char* format, va_list ap)
{
    // Once the line is full, further text is dropped.
    if (count_ >= TRACE_PLUGIN_RAW_BYTES_LINE_SIZE) return;
    // The size passed includes the terminator's slot, so the formatter can fill the line up to 256
    // characters and still end it with a null.
    const int32_t n =
        gen_vsnprintf(line_ + count_, TRACE_PLUGIN_RAW_BYTES_LINE_SIZE + 1 - count_, format, ap);
    if (n <= 0) return;
    const uint32_t room = TRACE_PLUGIN_RAW_BYTES_LINE_SIZE - count_;
    // n is the length the text would need, so count_ is capped: at count_ 250 with n = 10 it
    // becomes 256, not 260.
    count_ += static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
}

void TraceRawBytesLine::append(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vappend(format, ap);
    va_end(ap);
}

void TraceRawBytesLine::close(const uint8_t* bytes, uint32_t count)
{
    // The bracket is added only while at least two characters are left.
    if (count_ < TRACE_PLUGIN_RAW_BYTES_LINE_SIZE - 1) append("]");
    for (uint32_t i = 0; bytes && i < count && count_ < TRACE_PLUGIN_RAW_BYTES_LINE_SIZE; ++i)
        append(" 0x%02x", static_cast<uint32_t>(bytes[i]));
}
