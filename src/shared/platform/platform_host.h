// Facts about the running process and host that the host library reads
// from Linux: each has its one wrapper here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Full path of the running executable (/proc/self/exe) into buf, always
// terminated when size > 0. Returns its length, or -1 when it cannot be
// read or does not fit with its terminator (buf then holds ""). Allocates
// nothing, so it may be called from a signal handler.
ssize_t kvt_self_exe_path(char* buf, size_t size);

// The monotonic clock (CLOCK_MONOTONIC) and the calendar clock
// (CLOCK_REALTIME) in nanoseconds.
int64_t kvt_monotonic_ns();
int64_t kvt_realtime_ns();
// The monotonic clock in milliseconds.
uint64_t kvt_monotonic_ms();

// Size of a memory page in bytes (4096 when the system does not say).
uint32_t kvt_page_size();
