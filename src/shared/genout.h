// Levelled messages and small printing functions.
//
// Every diagnostic is a format with its arguments and a code handed to the
// replaceable message hook. Codes 0 to 6 are levels (0 plain, 1 disaster,
// 2 fatal, 3 error, 4 warning, 5 information, 6 plain without the program
// name); a code above 100 is the level code - 100 followed by the system
// error text. The default printer, DOMESSAGE, writes "<prog>: <word>: text"
// to standard error, counts the message and copies the line into the event
// log. Formats are those of the project's format engine (gen_format.h).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "shared/gen_alloc.h"  // gen_message_fn and the message hook slots

// Printer of gen_eprintf.
using gen_vprintf_fn = int32_t (*)(const char* fmt, va_list ap);

extern gen_vprintf_fn gen_stderr_vprintf_hook;  // default gen_stderr_vprintf

// Messages that reached DOMESSAGE, per level 0 to 6.
extern uint32_t gen_error_count[7];
// Messages of levels 0 to 3 that reached DOMESSAGE.
extern uint32_t gen_error_total;
// Selects the upper-case level words.
extern bool gen_upper_case_prefixes;

// Level words per level 0 to 6 (null: none).
extern const char* const prefixes[7];
extern const char* const upper_case_prefixes[7];

// The default printer. Reads the argument list twice (through copies).
void DOMESSAGE(uint32_t code, const char* fmt, va_list ap);

void gen_warning(const char* fmt, ...);   // code 4
void gen_info(const char* fmt, ...);      // code 5
void gen_error(const char* fmt, ...);     // code 3
void gen_perror(const char* fmt, ...);    // code 102: fatal with the system text; does not exit
void gen_syserror(const char* fmt, ...);  // code 103: error with the system text
void gen_message(const char* fmt, ...);   // code 6: the text alone

// Formats to the stream; the number of characters the stream accepted, or -1
// when the stream or the format is null. Standard error that takes nothing
// now (its open file made non-blocking by another process, its reader
// late) is waited for, so that no part of a message is dropped.
int32_t gen_vfprintf(FILE* stream, const char* fmt, va_list ap);
int32_t gen_fprintf(FILE* stream, const char* fmt, ...);

// A new formatted text from the platform allocator (release it through
// gen_free_hook). Running out of memory ends the program with exit code 3.
char* gen_vstrdup_printf(const char* fmt, va_list ap);
char* gen_strdup_printf(const char* fmt, ...);

// Writes value with "%I64x" (letter 'x') or "%I64d" (letter 'd') into buf
// and returns buf. A null buffer or another letter ends the program (code 1).
char* gen_str64(char* buf, uint64_t value, char letter);

// gen_vfprintf to standard error, then flushes it.
int32_t gen_stderr_vprintf(const char* fmt, va_list ap);
// gen_stderr_vprintf_hook with the format and the arguments.
int32_t gen_eprintf(const char* fmt, ...);
