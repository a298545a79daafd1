// Small duration and time-stamp values: signed 32-bit seconds and
// microseconds with their own arithmetic, comparison, conversion to and from
// seconds as a double, and a readable form.
//
// Operations that can fail return 0 for success and -1 for a failure (a null
// argument, a value out of range, an overflow); on failure the output is
// left as it was. Nothing here prints.
#pragma once

#include <cstdint>

struct time_value {
    int32_t sec = 0;   // whole seconds
    int32_t usec = 0;  // microseconds, within -1000000..1000000
};

// Clock sources behind time_value_now and time_value_wallclock.
enum time_value_clock_id : int32_t {
    TIME_VALUE_CLOCK_ELAPSED = 0,   // monotonic elapsed time (CLOCK_MONOTONIC)
    TIME_VALUE_CLOCK_CALENDAR = 1,  // time since 1970-01-01 00:00 UTC (CLOCK_REALTIME)
};

// Reads a clock as signed 64-bit nanoseconds. The default reads the host
// clocks; tests store their own function here.
using time_value_clock_fn = int64_t (*)(time_value_clock_id which);
extern time_value_clock_fn time_value_clock_hook;
int64_t time_value_default_clock(time_value_clock_id which);

// A new zeroed value from the allocation hook; released by time_value_free.
time_value* time_value_new();
void time_value_free(time_value* v);
// Sets both fields to 0 (null ignored); returns v.
time_value* time_value_clear(time_value* v);

// Elapsed time of the monotonic clock. -1 for null, or when its seconds do
// not fit in 32 bits.
[[nodiscard]] int32_t time_value_now(time_value* out);
// Calendar time since 1970. -1 for null, or when its seconds do not fit in
// 32 bits (after January 2038).
[[nodiscard]] int32_t time_value_wallclock(time_value* out);

// -1, 0 or 1: seconds first, then microseconds. A null value reads as zero.
int32_t time_value_compare(const time_value* a, const time_value* b);
// time_value_compare of a with zero.
int32_t time_value_sign(const time_value* a);
[[nodiscard]] int32_t time_value_copy(const time_value* src, time_value* dst);

// out = a + b, microseconds carried and signs aligned. Refuses null
// arguments, microseconds out of range and a sum whose seconds leave the
// signed 32-bit range.
[[nodiscard]] int32_t time_value_add(const time_value* a, const time_value* b, time_value* out);
// out = a - b, with the same rules.
[[nodiscard]] int32_t time_value_subtract(const time_value* a, const time_value* b, time_value* out);
// out = a * b and a / b computed on seconds as doubles. Refuses operands with
// microseconds out of range or with seconds and microseconds of opposite
// signs, and results outside the value range.
[[nodiscard]] int32_t time_value_times(const time_value* a, const time_value* b, time_value* out);
[[nodiscard]] int32_t time_value_divide(const time_value* a, const time_value* b, time_value* out);
// out = a * n (as time_value_times with {n, 0}); n == 0 is refused.
[[nodiscard]] int32_t time_value_times_int(const time_value* a, int32_t n, time_value* out);
// out = a / n in truncating integer arithmetic; n == 0 and INT32_MIN / -1
// are refused.
[[nodiscard]] int32_t time_value_divide_int(const time_value* a, int32_t n, time_value* out);

// seconds + microseconds / 1000000.
[[nodiscard]] int32_t time_value_to_seconds(const time_value* v, double* out);
// The inverse, both fields truncated toward zero. Refuses values above
// 2147483647.0, below -2147483648.0, and not-a-number.
[[nodiscard]] int32_t time_value_from_seconds(double seconds, time_value* out);

// "S.UUUUUU sec" from one second up, "M.UUU msec" above one millisecond,
// else "U usec"; a negative value gets a leading '-'. A new string
// (release it through gen_free_hook); null for a null value.
char* format_time_value(const time_value* v);

// The value with its two 16-bit halves exchanged.
uint32_t gen_swap_halves32(uint32_t v);
