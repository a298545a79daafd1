// Host file I/O.
//
// Minimal version: only gen_write exists for now, as write(2) repeated
// after EINTR; the checked and viewpath-aware operations are still to come.
#pragma once

#include <cstdint>

// Writes count bytes of buf to the descriptor; the write's result (bytes
// written, or -1 with errno set).
int64_t gen_write(int fd, const void* buf, uint64_t count);
