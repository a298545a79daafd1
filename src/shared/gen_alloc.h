// Allocation hooks, fatal exits and assertions, scratch buffers and memory
// duplication: the bottom of the host library, which includes nothing above
// the format engine and the platform layer.
//
// Every block of dynamic memory is obtained, resized and released through
// the three allocation hooks below; the global operator new and delete
// forward to them too. The exit hook is the one way out of the program for
// every fatal path.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Hooks

// Allocates count * size bytes, zero-filled.
using gen_alloc_fn = void* (*)(uint64_t count, uint64_t size);
// Resizes a block; a size of 0 or below releases it.
using gen_realloc_fn = void* (*)(void* block, int64_t size);
// Releases a block; null is ignored.
using gen_free_fn = void (*)(void* block);
// Ends the process with an exit code. A replacement may return, and then
// the fatal functions return to their caller.
using gen_exit_fn = void (*)(int32_t code);

extern gen_alloc_fn gen_alloc_hook;
extern gen_realloc_fn gen_realloc_hook;
extern gen_free_fn gen_free_hook;
extern gen_exit_fn gen_exit_hook;

// Printer of messages: code, format (may be null), argument list. It
// returns to its caller; fatal senders exit afterwards themselves. The
// slots are declared here, at the bottom, because the fatal paths below
// print through them; the message module (genout.h) defines them with its
// default printer, DOMESSAGE.
using gen_message_fn = void (*)(uint32_t code, const char* fmt, va_list ap);
extern gen_message_fn gen_message_hook;  // default DOMESSAGE
extern gen_message_fn gen_assert_hook;   // default DOMESSAGE; assertion reports

// What the fatal paths need from the layers above them, reached through
// hooks so that this layer never calls up. The program name for their
// reports: start-up installs gen_getprogname (indgeninit.h); until then the
// name is unknown (null). The event-log dump made before an assertion
// exits: the dump module installs it when it is set up; until then no dump
// is made.
using gen_progname_fn = const char* (*)();
using gen_abort_dump_fn = void (*)(const char* reason);
extern gen_progname_fn gen_progname_hook;
extern gen_abort_dump_fn gen_abort_dump_hook;
// The defaults: no name, no dump.
const char* gen_no_progname();
void gen_no_abort_dump(const char* reason);

// Set once the default exit hook has been entered; never cleared.
extern bool gen_exiting;

// Null for count 0; otherwise a zero-filled block of count * size bytes
// (a one-byte block when the product is 0). A product that does not fit in
// 64 bits ends the program with exit code 3, so does a platform failure.
void* gen_default_alloc(uint64_t count, uint64_t size);
// size <= 0: releases the block through gen_free_hook and returns null.
// Null block: gen_alloc_hook(1, size). Otherwise the platform's realloc;
// the added part is not cleared. Failure ends the program (exit code 3).
void* gen_default_realloc(void* block, int64_t size);
// Releases a non-null block to the platform allocator.
void gen_default_free(void* block);
// Does nothing: the free hook once the program has begun to exit.
void gen_discard_free(void* block);
// First call: sets gen_exiting, installs gen_discard_free and exits through
// exit(code) (exit-time handlers run). A second call ends the process at
// once through _exit(code).
[[noreturn]] void gen_default_exit(int32_t code);

// gen_realloc_hook with count * size bytes. A product that does not fit in
// a signed 64-bit size ends the program with exit code 3.
void* gen_realloc_array(void* block, uint64_t count, uint64_t size);

// Frees *pp through gen_free_hook and sets it to null; a null address is
// ignored.
void gen_free_and_null(void** pp);
template <class T>
inline void gen_free_and_null(T** pp)
{
    if (pp) {
        gen_free_hook(const_cast<void*>(static_cast<const void*>(*pp)));
        *pp = nullptr;
    }
}

// Null for a null source; otherwise a new block holding a copy of n bytes.
void* gen_memdup(const void* src, uint64_t n);

// Gives the pages of freed heap blocks back to the system (the platform
// allocator keeps a freed block inside its heap resident until then);
// nothing allocated changes. It walks the heap's free blocks: call it after
// large blocks were given back, not per allocation.
void gen_release_free_memory();

// ---------------------------------------------------------------------------
// Exits and assertions

// Prints the message through the message hook (level 2, or level 0 when
// code is 0), then calls gen_exit_hook(code).
void gen_fatal_exit(int32_t code, const char* fmt, ...);
// Prints the message with the system error text (code 102), then calls
// gen_exit_hook(code).
void PERROR_EXIT(int32_t code, const char* fmt, ...);
// gen_exit_hook(0).
void gen_exit_success();
// When cond is false: "assertion: " and the formatted text through the
// message hook (level 0), an event-log dump, then gen_exit_hook(1).
void GEN_ASSERT(bool cond, const char* fmt, ...);
// When cond is 0: the assertion report through gen_assert_report, an
// event-log dump, then gen_exit_hook(1). expr may be null or the
// placeholder "x" for the short report; a non-zero number is shown as
// "[number] ".
void ASSERT(int32_t cond, const char* expr, const char* file, int32_t line, int32_t number);
// Passes level 6 and the message to the assertion-report hook.
void gen_assert_report(const char* fmt, ...);
// Writes "<prog>: fatal: Out of memory (0x<16 hex digits> bytes requested)\n"
// straight to descriptor 2 without allocating, then gen_exit_hook(3).
void OUT_OF_MEM(uint64_t size);
// Does nothing and returns 0: a place for a debugger breakpoint, called by
// the fatal paths with their own names.
int32_t gen_fatal_tag(const char* tag, int32_t number);

// '0'..'9', then 'A'..'F' for the low four bits of nibble.
char gen_hex_digit(int32_t nibble);
// Writes the bytes to descriptor 2 without allocating and without the
// runtime's streams; errno is cleared first.
void gen_stderr_write_raw(const char* bytes, uint64_t len);

// ---------------------------------------------------------------------------
// Scratch buffers: a process-wide ring of reusable buffers, owned by the
// ring. A buffer stays untouched for the next count - 1 calls. One thread
// only.

// Null when size is 0; otherwise the next buffer of a ring of at least count
// slots (a count below 1 counts as 1), holding at least size bytes.
void* gen_scratch_buffer(int32_t count, uint64_t size);
// The same with its first size bytes cleared.
void* gen_scratch_zeroed(int32_t count, uint64_t size);
// Null for null; otherwise a copy of the string in the next scratch buffer.
char* gen_scratch_strcpy(int32_t count, const char* s);
