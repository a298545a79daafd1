// Low-level descriptor I/O for the host library's Linux layer.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes all of buf to fd, repeating after EINTR and short writes.
// Returns the number of bytes written, or -1 when the descriptor failed
// before anything was written. Safe in signal handlers and when the heap
// is exhausted: it allocates nothing.
ssize_t kvt_write_all(int fd, const void* buf, size_t len);
