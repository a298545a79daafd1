// TraceRawBytesLine: the raw-bytes debug line of a decode. A decoder
// appends what it reads of a packet; when the packet is complete the line is
// closed with "]" and the packet's bytes (" 0x%02x" each), shown, and
// started again with "[". The line holds at most 256 characters: what does
// not fit is cut off.
#pragma once

#include <cstdarg>
#include <cstdint>

constexpr uint32_t TRACE_PLUGIN_RAW_BYTES_LINE_SIZE = 256;

class TraceRawBytesLine {
public:
    // The line becomes "[".
    void reset();
    void append(const char* format, ...);
    void vappend(const char* format, va_list ap);
    // Closes the bracket (when two characters are left) and adds the bytes
    // while there is room.
    void close(const uint8_t* bytes, uint32_t count);
    const char* text() const { return line_; }
    uint32_t size() const { return count_; }

private:
    uint32_t count_ = 1;
    char line_[TRACE_PLUGIN_RAW_BYTES_LINE_SIZE + 1] = "[";
};
