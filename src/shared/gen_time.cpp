// Time values: arithmetic on {seconds, microseconds} pairs.
#include "shared/gen_time.h"

#include <cmath>
#include <ctime>

#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/platform/platform_host.h"

namespace {

constexpr int64_t kUsecPerSec = 1000000;
constexpr int64_t kNsecPerSec = 1000000000;

bool usec_in_range(int32_t usec)
{
    return usec >= -kUsecPerSec && usec <= kUsecPerSec;
}

bool fits_int32(int64_t v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Seconds and microseconds of opposite signs: refused by the product and
// quotient operations.
bool mixed_signs(const time_value* v)
{
    return (v->sec > 0 && v->usec < 0) || (v->sec < 0 && v->usec > 0);
}

// out = a + {bsec, busec}. The sum is formed in 64 bits so that no step can
// overflow, and a result whose seconds leave the 32-bit range is refused
// instead of being wrapped.
int32_t add_parts(const time_value* a, int64_t bsec, int64_t busec, time_value* out)
{
    int64_t usec = a->usec + busec;
    int64_t sec = a->sec + bsec;
    if (usec >= kUsecPerSec + 1) {
        sec += 1;
        usec -= kUsecPerSec;
    } else if (usec < -kUsecPerSec) {
        sec -= 1;
        usec += kUsecPerSec;
    }
    if (sec >= 1 && usec < 0) {
        usec += kUsecPerSec;
        sec -= 1;
    } else if (sec < 0 && usec > 0) {
        usec -= kUsecPerSec;
        sec += 1;
    }
    if (!fits_int32(sec)) return -1;
    out->sec = static_cast<int32_t>(sec);
    out->usec = static_cast<int32_t>(usec);
    return 0;
}

// Splits a clock reading in nanoseconds into seconds and microseconds, both
// with the reading's sign.
int32_t from_nanoseconds(int64_t ns, time_value* out)
{
    const int64_t sec = ns / kNsecPerSec;
    if (!fits_int32(sec)) return -1;
    out->sec = static_cast<int32_t>(sec);
    out->usec = static_cast<int32_t>((ns % kNsecPerSec) / 1000);
    return 0;
}

int32_t read_clock(time_value_clock_id which, time_value* out)
{
    if (!out) return -1;
    return from_nanoseconds(time_value_clock_hook(which), out);
}

// Checks shared by the product and the quotient.
bool double_operand_ok(const time_value* v)
{
    return v && usec_in_range(v->usec) && !mixed_signs(v);
}

}  // namespace

int64_t time_value_default_clock(time_value_clock_id which)
{
    return which == TIME_VALUE_CLOCK_CALENDAR ? kvt_realtime_ns() : kvt_monotonic_ns();
}

time_value_clock_fn time_value_clock_hook = time_value_default_clock;

time_value* time_value_new()
{
    auto* v = static_cast<time_value*>(gen_alloc_hook(1, sizeof(time_value)));
    v->sec = 0;
    v->usec = 0;
    return v;
}

void time_value_free(time_value* v)
{
    if (v) gen_free_hook(v);
}

time_value* time_value_clear(time_value* v)
{
    if (v) {
        v->sec = 0;
        v->usec = 0;
    }
    return v;
}

int32_t time_value_now(time_value* out)
{
    return read_clock(TIME_VALUE_CLOCK_ELAPSED, out);
}

int32_t time_value_wallclock(time_value* out)
{
    return read_clock(TIME_VALUE_CLOCK_CALENDAR, out);
}

int32_t time_value_compare(const time_value* a, const time_value* b)
{
    const time_value zero{};
    if (!a) a = &zero;
    if (!b) b = &zero;
    if (a->sec != b->sec) return a->sec < b->sec ? -1 : 1;
    if (a->usec != b->usec) return a->usec < b->usec ? -1 : 1;
    return 0;
}

int32_t time_value_sign(const time_value* a)
{
    const time_value zero{};
    return time_value_compare(a, &zero);
}

int32_t time_value_copy(const time_value* src, time_value* dst)
{
    if (!src || !dst) return -1;
    *dst = *src;
    return 0;
}

int32_t time_value_add(const time_value* a, const time_value* b, time_value* out)
{
    if (!a || !b || !out || !usec_in_range(a->usec) || !usec_in_range(b->usec)) return -1;
    return add_parts(a, b->sec, b->usec, out);
}

int32_t time_value_subtract(const time_value* a, const time_value* b, time_value* out)
{
    if (!a || !b || !out || !usec_in_range(a->usec) || !usec_in_range(b->usec)) return -1;
    // Negated in 64 bits: -INT32_MIN has no 32-bit form.
    return add_parts(a, -static_cast<int64_t>(b->sec), -static_cast<int64_t>(b->usec), out);
}

int32_t time_value_times(const time_value* a, const time_value* b, time_value* out)
{
    if (!out || !double_operand_ok(a) || !double_operand_ok(b)) return -1;
    double x = 0, y = 0;
    if (time_value_to_seconds(a, &x) != 0 || time_value_to_seconds(b, &y) != 0) return -1;
    return time_value_from_seconds(x * y, out);
}

int32_t time_value_divide(const time_value* a, const time_value* b, time_value* out)
{
    if (!out || !double_operand_ok(a) || !double_operand_ok(b)) return -1;
    double x = 0, y = 0;
    if (time_value_to_seconds(a, &x) != 0 || time_value_to_seconds(b, &y) != 0) return -1;
    return time_value_from_seconds(x / y, out);
}

int32_t time_value_times_int(const time_value* a, int32_t n, time_value* out)
{
    if (n == 0) return -1;
    const time_value factor{n, 0};
    return time_value_times(a, &factor, out);
}

int32_t time_value_divide_int(const time_value* a, int32_t n, time_value* out)
{
    if (!a || !out || n == 0) return -1;
    // INT32_MIN / -1 has no 32-bit result (and traps on x86).
    if (n == -1 && a->sec == INT32_MIN) return -1;
    const int32_t usec = (1000000 / n) * (a->sec % n) + a->usec / n;
    out->sec = a->sec / n;
    out->usec = usec;
    return 0;
}

int32_t time_value_to_seconds(const time_value* v, double* out)
{
    if (!v || !out) return -1;
    *out = v->sec + v->usec / 1000000.0;
    return 0;
}

int32_t time_value_from_seconds(double seconds, time_value* out)
{
    if (!out) return -1;
    // The negated test also refuses not-a-number.
    if (seconds > 2147483647.0 || !(seconds >= -2147483648.0)) return -1;
    const double whole = std::trunc(seconds);
    out->sec = static_cast<int32_t>(whole);
    out->usec = static_cast<int32_t>((seconds - whole) * 1000000.0);
    return 0;
}

char* format_time_value(const time_value* v)
{
    if (!v) return nullptr;
    // Work on the total in microseconds so that a value holding a full second
    // in its microseconds, or fields of mixed signs, still read correctly.
    int64_t total = static_cast<int64_t>(v->sec) * kUsecPerSec + v->usec;
    const char* sign = "";
    if (total < 0) {
        sign = "-";
        total = -total;
    }
    const int64_t sec = total / kUsecPerSec;
    const int32_t usec = static_cast<int32_t>(total % kUsecPerSec);
    if (sec >= 1) return gen_strdup_printf("%s%I64d.%06d sec", sign, sec, usec);
    if (usec >= 1001)
        return gen_strdup_printf("%s%I64d.%03d msec", sign, static_cast<int64_t>(usec / 1000), usec % 1000);
    return gen_strdup_printf("%s%d usec", sign, usec);
}

uint32_t gen_swap_halves32(uint32_t v)
{
    return (v << 16) | (v >> 16);
}
