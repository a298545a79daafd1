// Low-level descriptor I/O for the host library's Linux layer.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes all of buf to fd, repeating after EINTR and short writes.
// Returns the number of bytes written, or -1 when the descriptor failed
// before anything was written. Safe in signal handlers and when the heap
// is exhausted: it allocates nothing.
ssize_t kvt_write_all(int fd, const void* buf, size_t len);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so
// that no descriptor the process opens later takes one of their numbers
// (a socket on 2 would then get the warnings, an eventfd on 0 be read as
// the input). Standard input and output get it read-only: a read is the
// end of the input, and a write fails with EBADF, as on the closed
// descriptor. Standard error gets it write-only: what is written there is
// dropped without a word. Descriptors that are open are left as they are;
// without /dev/null nothing changes. Allocates nothing and uses no other
// part of the library, so it may run before any static initialiser.
void kvt_fill_closed_standard_descriptors(void);
