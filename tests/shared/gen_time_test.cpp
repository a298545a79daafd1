// Time values: carries and sign alignment, refusals instead of overflow,
// conversions, the readable form, and the clocks through an injected source.
#include "shared/gen_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "shared/gen_alloc.h"

namespace {

// Status that every refused call in these tests is expected to return; success is 0, and the
// tables store one of the two as the expected status.
constexpr int32_t kFail = -1;
// Written into outputs before a call, so that a refusal can be seen to leave
// them alone.
constexpr time_value kSentinel{12345, 678};

// Prints both fields as {sec, usec}, so a failed expectation or a trace label shows the exact pair
// rather than a single duration.
std::string show(const time_value& v)
{
    return "{" + std::to_string(v.sec) + ", " + std::to_string(v.usec) + "}";
}

// Compares the fields exactly rather than as durations, so a non-normalised result such as {0,
// 1000000} is not treated as equal to {1, 0}.
bool same(const time_value& a, const time_value& b)
{
    return a.sec == b.sec && a.usec == b.usec;
}

// Each row runs add or subtract into an output preset to kSentinel. For example, "usec carry"
// gives 600000 + 600000 = 1200000 usec, carried to {2, 200000}. In "signs aligned upward", -2 + 1
// = -1 sec plus 300000 usec becomes -700000 usec, so both fields end up with one sign. Inputs are
// accepted only with usec within -1000000..1000000 inclusive.
TEST(GenTimeArithmetic, AddAndSubtractCarryAlignAndRefuseOverflow)
{
    enum Op { Add, Sub };
    struct Case {
        const char* name;
        Op op;
        time_value a, b;
        int32_t status;
        // Refused rows leave this as {} and the loop checks against kSentinel instead.
        time_value out;  // expected when status is 0
    };
    const Case cases[] = {
        {"usec carry", Add, {1, 600000}, {0, 600000}, 0, {2, 200000}},
        {"borrow", Sub, {1, 0}, {0, 1}, 0, {0, 999999}},
        {"negative result", Sub, {0, 0}, {1, 500000}, 0, {-1, -500000}},
        {"negative carry", Add, {-1, -600000}, {0, -600000}, 0, {-2, -200000}},
        {"signs aligned upward", Add, {-2, 0}, {1, 300000}, 0, {0, -700000}},
        {"full second kept in usec", Add, {0, 1000000}, {0, 0}, 0, {0, 1000000}},
        {"lowest usec accepted", Add, {0, -1000000}, {0, 0}, 0, {0, -1000000}},
        {"usec above range a", Add, {0, 1000001}, {0, 0}, kFail, {}},
        {"usec above range b", Add, {0, 0}, {0, 1000001}, kFail, {}},
        {"usec below range", Sub, {0, -1000001}, {0, 0}, kFail, {}},
        {"sec past max", Add, {INT32_MAX, 0}, {1, 0}, kFail, {}},
        {"largest sum", Add, {INT32_MAX - 1, 600000}, {0, 600000}, 0, {INT32_MAX, 200000}},
        // Two 32-bit minimums used to wrap to zero and pass the sign test.
        {"two minimums", Add, {INT32_MIN, 0}, {INT32_MIN, 0}, kFail, {}},
        // A microsecond carry pushing past the maximum with b.sec == 0.
        {"carry past max", Add, {INT32_MAX, 999999}, {0, 2}, kFail, {}},
        {"sec below min", Sub, {INT32_MIN, 0}, {1, 0}, kFail, {}},
        {"lowest result", Sub, {INT32_MIN + 1, 0}, {1, 0}, 0, {INT32_MIN, 0}},
        // -INT32_MIN does not exist in 32 bits.
        {"minus minimum", Sub, {0, 0}, {INT32_MIN, 0}, kFail, {}},
        {"minus minimum fits", Sub, {-1, 0}, {INT32_MIN, 0}, 0, {INT32_MAX, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        time_value out = kSentinel;
        const int32_t status =
            k.op == Add ? time_value_add(&k.a, &k.b, &out) : time_value_subtract(&k.a, &k.b, &out);
        // ASSERT stops the row on a wrong status, because which output to expect depends on that
        // status.
        ASSERT_EQ(status, k.status);
        // On refusal the output must still hold kSentinel, which shows a failing call writes
        // nothing.
        const time_value expected = k.status == 0 ? k.out : kSentinel;
        EXPECT_TRUE(same(out, expected)) << show(out) << " expected " << show(expected);
    }

    // A null in any pointer position is refused, for both operations.
    const time_value one{1, 0};
    time_value out{};
    EXPECT_EQ(time_value_add(nullptr, &one, &out), kFail);
    EXPECT_EQ(time_value_add(&one, nullptr, &out), kFail);
    EXPECT_EQ(time_value_add(&one, &one, nullptr), kFail);
    EXPECT_EQ(time_value_subtract(nullptr, &one, &out), kFail);
    EXPECT_EQ(time_value_subtract(&one, &one, nullptr), kFail);
}

// "times" gives 2.5 s × 2 = {5, 0}. A factor whose fields have opposite signs is refused rather
// than interpreted. 100000 s × 100000 s is 10^10 s, beyond 32 bits, so it is refused.
TEST(GenTimeArithmetic, ProductsAndQuotients)
{
    enum Op { Times, Divide, TimesInt, DivideInt };
    struct Case {
        const char* name;
        Op op;
        time_value a;
        time_value b;  // for the integer forms, b.sec is n
        int32_t status;
        time_value out;
    };
    // "divide_int thirds" shows truncation toward zero: 2/3 s is 0.666666… s, giving 666666 usec,
    // not 666667. "divide_int negative" gives -7/2 = -3.5, which becomes {-3, -500000} with both
    // fields negative.
    const Case cases[] = {
        {"times", Times, {2, 500000}, {2, 0}, 0, {5, 0}},
        {"times negative", Times, {-1, -500000}, {2, 0}, 0, {-3, 0}},
        {"times mixed signs a", Times, {-1, 500000}, {1, 0}, kFail, {}},
        {"times mixed signs b", Times, {1, 0}, {1, -1}, kFail, {}},
        {"times usec out of range", Times, {0, 1000001}, {1, 0}, kFail, {}},
        {"times overflow", Times, {100000, 0}, {100000, 0}, kFail, {}},
        {"divide", Divide, {5, 0}, {2, 0}, 0, {2, 500000}},
        {"divide by zero", Divide, {5, 0}, {0, 0}, kFail, {}},
        {"zero by zero", Divide, {0, 0}, {0, 0}, kFail, {}},
        {"divide mixed signs", Divide, {1, 0}, {-1, 500000}, kFail, {}},
        {"times_int", TimesInt, {1, 500000}, {3, 0}, 0, {4, 500000}},
        {"times_int zero", TimesInt, {1, 500000}, {0, 0}, kFail, {}},
        {"times_int overflow", TimesInt, {INT32_MAX, 0}, {2, 0}, kFail, {}},
        {"divide_int thirds", DivideInt, {2, 0}, {3, 0}, 0, {0, 666666}},
        {"divide_int usec", DivideInt, {4, 500000}, {2, 0}, 0, {2, 250000}},
        {"divide_int negative", DivideInt, {-7, 0}, {2, 0}, 0, {-3, -500000}},
        {"divide_int zero", DivideInt, {2, 0}, {0, 0}, kFail, {}},
        // INT32_MIN / -1 traps on x86 in 32-bit division.
        {"divide_int min by -1", DivideInt, {INT32_MIN, 0}, {-1, 0}, kFail, {}},
        {"divide_int min by 1", DivideInt, {INT32_MIN, 0}, {1, 0}, 0, {INT32_MIN, 0}},
        {"divide_int by -1", DivideInt, {INT32_MAX, 0}, {-1, 0}, 0, {-INT32_MAX, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        time_value out = kSentinel;
        // Preset so that status is defined on every path through the switch below.
        int32_t status = kFail;
        switch (k.op) {
            case Times:
                status = time_value_times(&k.a, &k.b, &out);
                break;
            case Divide:
                status = time_value_divide(&k.a, &k.b, &out);
                break;
            case TimesInt:
                status = time_value_times_int(&k.a, k.b.sec, &out);
                break;
            case DivideInt:
                status = time_value_divide_int(&k.a, k.b.sec, &out);
                break;
        }
        ASSERT_EQ(status, k.status);
        const time_value expected = k.status == 0 ? k.out : kSentinel;
        EXPECT_TRUE(same(out, expected)) << show(out) << " expected " << show(expected);
    }
}

// A double becomes {sec, usec} with both fields sharing its sign: -1.5 gives {-1, -500000}. The
// whole value, fraction included, must fit the 32-bit range, so 2147483647.5 is refused even
// though its whole seconds would fit. NaN and both infinities are refused.
TEST(GenTimeConversion, SecondsRoundTripAndRangeRefusals)
{
    struct Case {
        double seconds;
        int32_t status;
        time_value out;
    };
    const Case cases[] = {
        {-1.5, 0, {-1, -500000}},
        {0.25, 0, {0, 250000}},
        {12.0, 0, {12, 0}},
        {2147483647.0, 0, {INT32_MAX, 0}},
        {-2147483648.0, 0, {INT32_MIN, 0}},
        {3e9, kFail, {}},
        {2147483647.5, kFail, {}},
        {-2147483648.5, kFail, {}},
        {std::numeric_limits<double>::quiet_NaN(), kFail, {}},
        {std::numeric_limits<double>::infinity(), kFail, {}},
        {-std::numeric_limits<double>::infinity(), kFail, {}},
    };
    for (const Case& k : cases) {
        // These rows have no names, so the input value itself labels any failure.
        SCOPED_TRACE(k.seconds);
        time_value out = kSentinel;
        ASSERT_EQ(time_value_from_seconds(k.seconds, &out), k.status);
        const time_value expected = k.status == 0 ? k.out : kSentinel;
        EXPECT_TRUE(same(out, expected)) << show(out);
    }
    EXPECT_EQ(time_value_from_seconds(1.0, nullptr), kFail);

    const time_value v{-3, -250000};
    double d = 0;
    // -3 s and -250000 usec combine to -3.25; EXPECT_DOUBLE_EQ allows a few units of rounding.
    ASSERT_EQ(time_value_to_seconds(&v, &d), 0);
    EXPECT_DOUBLE_EQ(d, -3.25);
    EXPECT_EQ(time_value_to_seconds(nullptr, &d), kFail);
    EXPECT_EQ(time_value_to_seconds(&v, nullptr), kFail);
}

// Seconds decide first and microseconds only break ties, so {-1, 0} is below {0, -1}, and {0, 1}
// is above {0, -1}.
TEST(GenTimeCompare, SecondsThenMicroseconds)
{
    struct Case {
        time_value a, b;
        int32_t expected;
    };
    const Case cases[] = {
        {{1, 5}, {1, 7}, -1},
        {{2, 0}, {1, 999999}, 1},
        {{3, 3}, {3, 3}, 0},
        {{-1, 0}, {0, -1}, -1},
        {{INT32_MIN, 0}, {INT32_MAX, 0}, -1},
        {{0, 1}, {0, -1}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(show(k.a) + " vs " + show(k.b));
        EXPECT_EQ(time_value_compare(&k.a, &k.b), k.expected);
        // Swapping the arguments must negate the result, which checks each row in both directions.
        EXPECT_EQ(time_value_compare(&k.b, &k.a), -k.expected);
    }
    struct Sign {
        time_value v;
        int32_t expected;
    };
    // A nonzero seconds field decides the sign, so {5, -999999} counts as positive; when the
    // seconds field is 0, the microseconds decide, as in {0, -1}.
    const Sign signs[] = {{{0, 0}, 0}, {{0, -1}, -1}, {{0, 1}, 1}, {{-5, 0}, -1}, {{5, -999999}, 1}};
    for (const Sign& s : signs) {
        SCOPED_TRACE(show(s.v));
        EXPECT_EQ(time_value_sign(&s.v), s.expected);
    }
}

TEST(GenTimeFormat, ReadableForm)
{
    struct Case {
        time_value v;
        const char* expected;
    };
    const Case cases[] = {
        {{3, 25}, "3.000025 sec"},
        {{0, 1500}, "1.500 msec"},
        {{0, 1000}, "1000 usec"},
        {{0, 1001}, "1.001 msec"},
        {{0, 0}, "0 usec"},
        {{0, 999999}, "999.999 msec"},
        {{1, 0}, "1.000000 sec"},
        // Seconds go through the 64-bit conversion.
        {{INT32_MAX, 999999}, "2147483647.999999 sec"},
        // A full second held in the microseconds is carried, not printed as
        // seven digits.
        {{1, 1000000}, "2.000000 sec"},
        {{0, 1000000}, "1.000000 sec"},
        // Negative durations keep their magnitude behind a '-'.
        {{-1, -500000}, "-1.500000 sec"},
        {{0, -2500}, "-2.500 msec"},
        {{0, -5}, "-5 usec"},
        {{INT32_MIN, -1000000}, "-2147483649.000000 sec"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(show(k.v));
        // The text is heap memory released through gen_free_hook. The ASSERT returns before the
        // free when the text is null.
        char* text = format_time_value(&k.v);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, k.expected);
        gen_free_hook(text);
    }
    // A null value yields null text.
    EXPECT_EQ(format_time_value(nullptr), nullptr);
}

// A clock source that tests control: the last clock asked and the reading.
struct FakeClock {
    // The same nanosecond reading is returned whichever clock is asked. lastAsked records which
    // clock was requested, and SetUp resets it to -1, so a call that never reaches the hook leaves
    // -1.
    static inline int64_t reading = 0;
    static inline int32_t lastAsked = -1;
    // The signature matches time_value_clock_fn, since SetUp assigns it to time_value_clock_hook.
    static int64_t read(time_value_clock_id which)
    {
        lastAsked = which;
        return reading;
    }
};

// Installs FakeClock::read in the global hook for each test and restores the previous hook
// afterwards. Tests outside this fixture, such as GenTimeClockDefault, therefore see the hook that
// was in place before.
class GenTimeClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = time_value_clock_hook;
        time_value_clock_hook = FakeClock::read;
        FakeClock::lastAsked = -1;
    }
    void TearDown() override { time_value_clock_hook = saved_; }

private:
    time_value_clock_fn saved_ = nullptr;
};

// Nanoseconds are truncated to microseconds: 5123456789 ns gives {5, 123456}, dropping 789 ns, and
// 999 ns gives {0, 0}. A negative reading keeps both fields negative: -1500000000 ns gives {-1,
// -500000}. INT64_MAX ns is about 9.2 × 10^9 s, more than 32 bits hold, so it is refused.
TEST_F(GenTimeClock, NowIsElapsedAndWallclockIsCalendarTime)
{
    struct Case {
        const char* name;
        bool wall;
        int64_t nanoseconds;
        int32_t status;
        time_value out;
    };
    const Case cases[] = {
        {"elapsed", false, INT64_C(5123456789), 0, {5, 123456}},
        {"elapsed under a microsecond", false, 999, 0, {0, 0}},
        {"calendar", true, INT64_C(1700000000999999999), 0, {1700000000, 999999}},
        {"calendar last 32-bit second", true, INT64_C(2147483647) * 1000000000, 0, {INT32_MAX, 0}},
        // 2038-01-19 03:14:08 UTC: the seconds no longer fit.
        {"calendar past 2038", true, INT64_C(2147483648) * 1000000000, kFail, {}},
        {"calendar before 1970", true, INT64_C(-1500000000), 0, {-1, -500000}},
        {"elapsed out of range", false, INT64_MAX, kFail, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeClock::reading = k.nanoseconds;
        time_value out = kSentinel;
        const int32_t status = k.wall ? time_value_wallclock(&out) : time_value_now(&out);
        // Checked before the status, so even refused rows must have asked the right clock.
        EXPECT_EQ(FakeClock::lastAsked, k.wall ? TIME_VALUE_CLOCK_CALENDAR : TIME_VALUE_CLOCK_ELAPSED);
        ASSERT_EQ(status, k.status);
        const time_value expected = k.status == 0 ? k.out : kSentinel;
        EXPECT_TRUE(same(out, expected)) << show(out);
    }
    EXPECT_EQ(time_value_now(nullptr), kFail);
    EXPECT_EQ(time_value_wallclock(nullptr), kFail);
}

// No fixture here, so these calls use whichever hook is installed at this point rather than
// FakeClock.
TEST(GenTimeClockDefault, HostClocksReadSensibly)
{
    // The monotonic clock never goes back; the calendar clock is after 1970.
    time_value first{}, second{}, wall{};
    ASSERT_EQ(time_value_now(&first), 0);
    ASSERT_EQ(time_value_now(&second), 0);
    EXPECT_GE(time_value_compare(&second, &first), 0);
    ASSERT_EQ(time_value_wallclock(&wall), 0);
    // A calendar reading after 1970 has a positive second count and a microsecond field in
    // 0..999999.
    EXPECT_GT(wall.sec, 0);
    EXPECT_GE(wall.usec, 0);
    EXPECT_LT(wall.usec, 1000000);
}

// time_value_new yields a zeroed value. time_value_clear returns the pointer it was given, and
// null for null. Copy refuses a null on either side.
TEST(GenTimeValues, LifecycleCopyAndHalfSwap)
{
    time_value* v = time_value_new();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(same(*v, time_value{0, 0}));
    const time_value src{7, 8};
    ASSERT_EQ(time_value_copy(&src, v), 0);
    EXPECT_TRUE(same(*v, src));
    EXPECT_EQ(time_value_copy(nullptr, v), kFail);
    EXPECT_EQ(time_value_copy(&src, nullptr), kFail);
    EXPECT_EQ(time_value_clear(v), v);
    EXPECT_TRUE(same(*v, time_value{0, 0}));
    EXPECT_EQ(time_value_clear(nullptr), nullptr);
    time_value_free(v);

    struct Swap {
        uint32_t in, out;
    };
    // The 16-bit halves trade places: 0x12345678 becomes 0x56781234, and 0x80000001 becomes
    // 0x00018000, so the top bit moves down without sign extension.
    const Swap swaps[] = {
        {0x12345678u, 0x56781234u}, {0xFFFF0000u, 0x0000FFFFu}, {0u, 0u}, {0x80000001u, 0x00018000u}};
    // std::hex makes a failure print the input in hexadecimal, matching the table.
    for (const Swap& s : swaps) EXPECT_EQ(gen_swap_halves32(s.in), s.out) << std::hex << s.in;
}

}  // namespace
