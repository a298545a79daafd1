// The host library's printf-style format engine.
//
// The engine walks a format and hands every produced character to a sink
// together with the caller's context; without a sink it only counts. It
// allocates nothing and calls no C library formatter.
//
// Length modifiers: "l" selects 16-bit wide characters for c and s and
// leaves integers 32-bit (pass int32_t/uint32_t); "ll", "L", "j", "z", "t",
// "I64" and "I" read a 64-bit integer (pass int64_t/uint64_t); "h" and "hh"
// narrow to 16 and 8 bits. Wide strings are char16_t text, converted to the
// current locale's multibyte characters. Floating-point arguments are always
// double. A conversion letter the engine does not know prints itself.
//
// Floating point is printed with at most 17 significant digits (further
// digits print as "0"), rounding halves up on the generated digits; "%p"
// prints hexadecimal without a prefix or leading zeros.
//
// "%n" stores through its pointer argument: never use text that is not a
// program constant as a format; pass it through "%s".
#pragma once

#include <cstdarg>
#include <cstdint>

// Receives one produced character (a byte value, 0 to 255) and the context.
using gen_format_sink = void (*)(int ch, void* context);

// Reasons a checked format stops early (see gen_format_core).
enum : int32_t {
    GEN_FORMAT_ERR_STORE_COUNT = 1,      // a "%n" conversion
    GEN_FORMAT_ERR_NULL_STRING = 2,      // a null "%s" argument
    GEN_FORMAT_ERR_WIDE_CONVERSION = 3,  // a wide character the locale cannot represent
};

// Decides the result of a checked format that stopped early.
using gen_format_error_fn = int32_t (*)(int32_t code);

// The engine. With on_error null, "%n" stores the count so far, a null "%s"
// argument prints "(null)" and a wide character the locale cannot represent
// ends formatting with -1. With on_error given, each of these ends
// formatting and the result is on_error(code). A null format is formatted
// as the text "(null)". Returns the number of characters produced (counted
// also without a sink), or -1 on failure, including a count that does not
// fit in int32_t. Characters sent before a failure stay sent.
int32_t gen_format_core(void* context, gen_format_sink sink, gen_format_error_fn on_error, const char* format,
                        va_list args);

// gen_format_core without an error function.
int32_t gen_vformat(void* context, gen_format_sink sink, const char* format, va_list args);

// Writes the whole output and a NUL without bound; the caller provides room
// for all of it. Prefer gen_snprintf.
int32_t gen_vsprintf(char* buffer, const char* format, va_list args);
int32_t gen_sprintf(char* buffer, const char* format, ...);

// Bounded: size 0 writes nothing; otherwise at most size - 1 characters and
// a NUL, always terminated (also on failure). Returns the count the whole
// output has, or -1.
int32_t gen_vsnprintf(char* buffer, uint64_t size, const char* format, va_list args);
int32_t gen_snprintf(char* buffer, uint64_t size, const char* format, ...);
