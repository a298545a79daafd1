// Tests of the format engine: the output of each conversion through every
// front end (bounded, unbounded, sink, count only), argument widths,
// integer output against the C library, the floating-point digit
// generator, wide strings through the locale, error stops and clamping.
#include "shared/gen_format.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Packs the variadic arguments into a va_list for gen_vformat. Passing a null context and sink
// makes it count the output without sending it, which checkRow and the clamping test rely on.
int32_t viaEngine(void* context, gen_format_sink sink, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = gen_vformat(context, sink, fmt, ap);
    va_end(ap);
    return n;
}

// Calls gen_format_core with no context or sink, so only the returned count or the error
// function's result can be observed.
int32_t viaCore(gen_format_error_fn onError, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = gen_format_core(nullptr, nullptr, onError, fmt, ap);
    va_end(ap);
    return n;
}

// A sink that appends each byte to the std::string given as context. The narrowing keeps NUL and
// high bytes, which the character and wide-text rows need.
void appendSink(int ch, void* context)
{
    static_cast<std::string*>(context)->push_back(static_cast<char>(ch));
}

// One formatting case: the expected text and the same call through each
// front end.
struct Row {
    std::string expect;
    const char* format;
    // Each front end is a closure that already holds the format and arguments, so checkRow can
    // repeat the same call at every buffer size.
    std::function<int32_t(char*, uint64_t)> bounded;
    std::function<int32_t(char*)> unbounded;
    std::function<int32_t(void*, gen_format_sink)> engine;
};

// The lambdas capture fmt and every argument by value, so a Row stays usable after row returns.
// The arguments reach the varargs with the types the caller wrote, so a row must pass, for
// example, an int64_t for "%I64d" and an int32_t for "%ld".
template <class... A>
Row row(std::string expect, const char* fmt, A... a)
{
    return Row{std::move(expect), fmt, [=](char* b, uint64_t n) { return gen_snprintf(b, n, fmt, a...); },
               [=](char* b) { return gen_sprintf(b, fmt, a...); },
               [=](void* c, gen_format_sink s) { return viaEngine(c, s, fmt, a...); }};
}

// The fill byte for memory the calls must not touch: any byte still equal to it afterwards was not
// written.
constexpr char kCanary = '\x7f';

// Checks one row through every front end, and gen_snprintf at every buffer
// size up to the whole text: the stored prefix, the terminator, nothing
// written past the size, and the full count returned each time.
void checkRow(const Row& r)
{
    SCOPED_TRACE(std::string("format \"") + (r.format ? r.format : "<null>") + "\" expecting \"" + r.expect +
                 "\"");
    // Every front end must return the length of the whole text, whatever it stores.
    const int32_t len = static_cast<int32_t>(r.expect.size());

    std::string sunk;
    EXPECT_EQ(r.engine(&sunk, appendSink), len);
    EXPECT_EQ(sunk, r.expect);
    // With neither a sink nor a context, the engine only counts.
    EXPECT_EQ(r.engine(nullptr, nullptr), len) << "count without a sink";

    // The buffer has sixteen canary bytes past the text. The unbounded call must write the text
    // and one terminator and leave the next byte alone.
    std::vector<char> buf(r.expect.size() + 16, kCanary);
    EXPECT_EQ(r.unbounded(buf.data()), len);
    EXPECT_EQ(std::string(buf.data(), r.expect.size()), r.expect);
    EXPECT_EQ(buf[r.expect.size()], '\0');
    EXPECT_EQ(buf[r.expect.size() + 1], kCanary);

    // Sizes run from 0 to two past the text. At size n the call stores the first min(n - 1,
    // length) characters and a terminator; for "abc" at size 2 that is "a" and NUL, with every
    // byte from index 2 on untouched. Size 0 must write nothing at all.
    for (uint64_t size = 0; size <= r.expect.size() + 2; ++size) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<char> b(r.expect.size() + 8, kCanary);
        EXPECT_EQ(r.bounded(b.data(), size), len);
        if (size == 0) {
            EXPECT_EQ(b[0], kCanary);
            continue;
        }
        size_t stored = std::min<size_t>(size - 1, r.expect.size());
        EXPECT_EQ(std::string(b.data(), stored), r.expect.substr(0, stored));
        EXPECT_EQ(b[stored], '\0');
        // From index size onward, nothing may have been written.
        for (size_t i = size; i < b.size(); ++i)
            ASSERT_EQ(b[i], kCanary) << "byte " << i << " written past the size";
    }
}

// A typed null, so the variadic argument is a char pointer rather than an int.
const char* kNullText = nullptr;

TEST(GenFormat, ConversionTable)
{
    // An unknown letter such as y is printed as text and still takes a width. A '%' or an
    // unfinished spec at the end of the format is dropped, and a null format prints "(null)". The
    // '0' flag does not pad strings or characters with zeros. "%.3s" of a null string cuts
    // "(null)" to "(nu", and "%c" of 0x141 prints its low byte, 'A'. "%.0d" and "%.0o" of zero
    // print nothing, while "%#.0o" still prints 0.
    const std::vector<Row> rows = {
        // Plain text, literal characters and the end of the format.
        row("plain text", "plain text"),
        row("%", "%%"),
        row("y", "%y"),
        row("    y", "%5y"),
        row("y  |", "%-3y|"),
        // Upper-case U and O are not decimal or octal: they still read their
        // argument, so the next conversion lines up.
        row("ff|10|7", "%U|%O|%d", 255u, 16u, 7),
        row("abc", "abc%"),
        row("x", "x%-05"),
        row("", "%I"),
        row("(null)", nullptr),

        // Strings.
        row("   ab", "%5s", "ab"),
        row("ab   ", "%-5s", "ab"),
        row("   ab", "%05s", "ab"),
        row("(null)", "%s", kNullText),
        row("(nu", "%.3s", kNullText),
        row("abc", "%.3s", "abcdef"),
        row("ab", "%.5s", "ab"),
        row("[]", "[%.0s]", "abc"),
        row("ab    |", "%-6.2s|", "abcdef"),
        row("abc", "%S", "abc"),

        // Characters.
        row("x", "%c", 'x'),
        row("  x|x  |", "%3c|%-3c|", 'x', 'x'),
        row(std::string("a\0b", 3), "a%cb", 0),
        row("A", "%c", 0x141),

        // Signed and unsigned decimal.
        row("-0042", "%05d", -42),
        row("-42  ", "%-05d", -42),
        row("[]", "[%.0d]", 0),
        row("0", "%d", 0),
        row("  007", "%5.3d", 7),
        row("  007", "%05.3d", 7),
        row("+5", "%+d", 5),
        row("+5", "%+ d", 5),
        row("+5", "% +d", 5),
        row(" 5", "% d", 5),
        row("-5", "% d", -5),
        row("5", "%#d", 5),
        row("5", "%#u", 5u),
        row("5", "%+u", 5u),
        row("7", "%D", 7),
        row("-7", "%i", -7),
        row("-2147483648", "%d", INT_MIN),
        row("4294967295", "%u", UINT_MAX),
        row("   42", "%*d", 5, 42),
        row("42   |", "%*d|", -5, 42),
        row("0042", "%.*d", 4, 42),
        row("0", "%.*d", -1, 0),
        row("   42", "%5 d", 42),
        row("4464", "%hd", 70000),
        row("-56", "%hhd", 200),
        row("65535", "%hu", -1),
        row("ff", "%hhx", 0x1ff),

        // Octal and hexadecimal.
        row("0", "%#x", 0),
        row("010", "%#o", 8),
        row("0", "%#o", 0),
        row("0", "%#.0o", 0),
        row("[]", "[%.0o]", 0),
        row("00010", "%#.5o", 8),
        row("deadbeef", "%x", 0xdeadbeefu),
        row("DEADBEEF", "%X", 0xdeadbeefu),
        row("0XFF", "%#X", 255),
        row("0x00ff", "%#06x", 255),
        row("  0xff", "%#6x", 255),
        row("ff", "%+x", 255),

        // Pointers: no prefix, no leading zeros.
        row("1a2b", "%p", reinterpret_cast<void*>(0x1a2b)),
        row("1A2B", "%P", reinterpret_cast<void*>(0x1a2b)),
        row("0x1a2b", "%#p", reinterpret_cast<void*>(0x1a2b)),
        row("0", "%p", static_cast<void*>(nullptr)),
        row("ffffffffffffffff", "%p", reinterpret_cast<void*>(UINTPTR_MAX)),

        // 64-bit modifiers read 64 bits, "l" reads 32; the next argument lines up.
        row("4294967298|7", "%I64d|%d", int64_t{0x100000002}, 7),
        row("-9223372036854775808|7", "%lld|%d", INT64_MIN, 7),
        row("18446744073709551615|7", "%I64u|%d", UINT64_MAX, 7),
        row("1777777777777777777777|7", "%I64o|%d", UINT64_MAX, 7),
        row("123456789abcdef0|7", "%I64x|%d", uint64_t{0x123456789abcdef0}, 7),
        row("4294967298|7", "%zd|%d", int64_t{0x100000002}, 7),
        row("4294967298|7", "%jd|%d", int64_t{0x100000002}, 7),
        row("4294967298|7", "%td|%d", int64_t{0x100000002}, 7),
        row("4294967298|7", "%Id|%d", int64_t{0x100000002}, 7),
        row("4294967298|7", "%Ld|%d", int64_t{0x100000002}, 7),
        row("4294967298|7", "%Iu|%d", uint64_t{0x100000002}, 7),
        row("-5|7", "%ld|%d", int32_t{-5}, 7),
        row("4294967295|7", "%lu|%d", uint32_t{0xffffffff}, 7),
        row("ffffffff|7", "%lx|%d", uint32_t{0xffffffff}, 7),
        row("-1|2|3", "%ld|%I64d|%ld", int32_t{-1}, int64_t{2}, int32_t{3}),
        row("ab|7", "%ls|%d", u"ab", 7),
        row("a|7", "%lc|%d", 'a', 7),
        row("x|7", "%s|%d", "x", 7),
        row("1.5|7", "%g|%d", 1.5, 7),

        // Exponent style.
        row("0.000000e+00", "%e", 0.0),
        row("1.000000e+100", "%e", 1e100),
        row("1.234568e+05", "%e", 123456.789),
        row("1.234568E+05", "%E", 123456.789),
        row("1.000e+01", "%.3e", 9.9996),
        row("1e+04", "%.0e", 12345.0),
        row("1.e+04", "%#.0e", 12345.0),
        row("1.797693e+308", "%e", 1.7976931348623157e308),
        row("4.940656e-324", "%e", 4.9406564584124654e-324),
        row("-2.500000e-03", "%e", -0.0025),
        row("  1.0e+00", "%9.1e", 1.0),
        row("001.0e+00", "%09.1e", 1.0),

        // Fixed style, half-up rounding on the generated digits.
        row("-0.000000", "%f", -0.0),
        row("123.456000", "%f", 123.456),
        row("2.3", "%.1f", 2.25),
        row("1", "%.0f", 0.5),
        row("3", "%.0f", 2.5),
        row("0.13", "%.2f", 0.125),
        row("10.0", "%.1f", 9.96),
        row("100", "%.0f", 99.5),
        row("0", "%.0f", 0.4),
        row("0.000", "%.3f", 0.0004),
        row("0.001", "%.3f", 0.0005),
        row("0.000", "%.3f", 0.00005),
        row("100000000000000000000.000000", "%f", 1e20),
        row("    -3.142", "%10.3f", -3.14159),
        row("-3.142    |", "%-10.3f|", -3.14159),
        row("-00003.142", "%010.3f", -3.14159),
        row("+1.0", "%+.1f", 1.0),
        row(" 1.0", "% .1f", 1.0),
        row("1.", "%#.0f", 1.0),
        row("1", "%.0f", 1.0),
        row("0.000001", "%f", 1e-6),
        row("1.500000 sec", "%.6f sec", 1.5),
        row("1.5", "%.1Lf", 1.5),

        // The g selection.
        row("100000", "%g", 100000.0),
        row("1e+06", "%g", 1e6),
        row("0.0001", "%g", 0.0001),
        row("1e-05", "%g", 0.00001),
        row("1.00000", "%#g", 1.0),
        row("0", "%g", 0.0),
        row("0.00000", "%#g", 0.0),
        row("1.23457e+08", "%g", 123456789.0),
        row("1E-10", "%G", 1e-10),
        row("2", "%.0g", 2.0),
        row("1e+06", "%g", 999999.5),
        row("0.5", "%g", 0.5),
        row("-1.5", "%g", -1.5),
        row("  3.14", "%6.3g", 3.14159),
        row("123456789012", "%.15g", 123456789012.0),

        // Not-a-number and infinity: blank padding only.
        row("     inf", "%08f", INFINITY),
        row("-inf", "%f", -INFINITY),
        row("NAN", "%F", NAN),
        row("+nan", "%+f", NAN),
        row("nan", "%e", -NAN),
        row("INF   |", "%-6F|", INFINITY),
        row("inf", "%#.3g", INFINITY),
        row("INF", "%A", INFINITY),

        // Hexadecimal floating point.
        row("0x1p-1", "%a", 0.5),
        row("0x1p+0", "%a", 1.0),
        row("0x2p+0", "%.0a", 1.5),
        row("0x1.00p+0", "%.2a", 1.0),
        row("0x1.p+0", "%#a", 1.0),
        row("0x1.000000000000000p+0", "%.15a", 1.0),
        row("0X1.000000000000000P+0", "%.15A", 1.0),
        row("-0x1p+1", "%a", -2.0),
        row("0x0p+0", "%a", 0.0),
        row("-0x0p+0", "%a", -0.0),
        row("0X1.FFP+7", "%A", 255.5),
        row("0x0.0000000000001p-1022", "%a", 4.9406564584124654e-324),
        row("0x1.fffffffffffffp+1023", "%a", 1.7976931348623157e308),
        row("0x1.1p+0", "%.1a", 1.03125),
        row("0x00001p+0", "%010a", 1.0),
        row("      0x1p+0|", "%12a|", 1.0),
        row("+0x1.8p+0", "%+a", 1.5),
    };
    // In the fixed rows, exact halves such as 2.25, 0.125, 0.5 and 2.5 round up to 2.3, 0.13, 1
    // and 3. Infinity and not-a-number ignore the '0' flag and pad with blanks, and "%g" drops
    // trailing zeros unless '#' is given, so 1.0 prints as "1.00000" only with '#'.
    for (const Row& r : rows) checkRow(r);
}

TEST(GenFormat, BoundedBufferStoresPrefixAndReturnsFullCount)
{
    char buf[8];
    memset(buf, kCanary, sizeof buf);
    // With size 4, the call stores three characters and the terminator, returns the full 6, and
    // leaves byte 4 untouched.
    EXPECT_EQ(gen_snprintf(buf, 4, "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], kCanary);

    memset(buf, kCanary, sizeof buf);
    EXPECT_EQ(gen_snprintf(buf, 0, "abcdef"), 6);
    EXPECT_EQ(buf[0], kCanary);
    // A null buffer with size 0 is allowed and only measures: 6 + 2 = 8.
    EXPECT_EQ(gen_snprintf(nullptr, 0, "%s%d", "abcdef", 42), 8);

    // A size beyond any buffer is taken as "room enough", without pointer sums.
    memset(buf, kCanary, sizeof buf);
    EXPECT_EQ(gen_snprintf(buf, UINT64_MAX, "%d", 1234), 4);
    EXPECT_STREQ(buf, "1234");
}

TEST(GenFormat, ThirdWithTwentyDecimalsKeepsSeventeenDigits)
{
    char buf[64];
    // "%.20f" gives "0." and 20 decimals, 22 characters. The first 16 decimals are threes, the
    // 17th may be any digit, and the last three are zeros rather than further digits.
    ASSERT_EQ(gen_snprintf(buf, sizeof buf, "%.20f", 1.0 / 3.0), 22);
    std::string s(buf);
    EXPECT_EQ(s.substr(0, 18), "0.3333333333333333");
    EXPECT_TRUE(s[18] >= '0' && s[18] <= '9') << s;
    EXPECT_EQ(s.substr(19), "000") << s;

    // "%.25e" gives one digit, a point, 25 decimals and "e-01", 31 characters. The first 16
    // significant digits are threes, the two after them are not checked, and the remaining eight
    // decimals are zeros.
    ASSERT_EQ(gen_snprintf(buf, sizeof buf, "%.25e", 1.0 / 3.0), 31);
    s = buf;
    EXPECT_EQ(s.substr(0, 17), "3.333333333333333") << s;
    EXPECT_EQ(s.substr(19), "00000000e-01") << s;
}

// Integer conversions agree with the C library wherever both define the
// same output; the C library's "ll" stands for the engine's 64-bit modifiers
// and its plain int for the engine's 32-bit "l".
TEST(GenFormat, IntegersAgreeWithCLibrary)
{
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", " #", "+ ", "-#"};
    const char* widths[] = {"", "1", "6", "25"};
    const char* precisions[] = {"", ".", ".0", ".1", ".4", ".22"};
    const char* conversions[] = {"d", "i", "u", "o", "x", "X"};
    const int32_t values32[] = {0,   1,     -1,     7,     42,    -42,       255,
                                256, 32767, -32768, 65535, 70000, INT32_MAX, INT32_MIN};
    const int64_t values64[] = {0,         1,        -1, 42, INT64_C(0x100000000), INT64_C(-0x100000001),
                                INT64_MAX, INT64_MIN};
    struct Modifier {
        const char* ours;
        const char* theirs;
        bool wide;
    };
    const Modifier modifiers[] = {{"", "", false},     {"l", "", false},    {"h", "h", false},
                                  {"hh", "hh", false}, {"I64", "ll", true}, {"ll", "ll", true},
                                  {"I", "ll", true},   {"z", "ll", true},   {"j", "ll", true}};

    // Twelve flag sets, four widths, six precisions, nine modifiers and six conversions make 15552
    // formats. Each is compared on 14 values of 32 bits or 8 values of 64 bits, and every mismatch
    // is reported with its format and value.
    for (const char* f : flags)
        for (const char* w : widths)
            for (const char* p : precisions)
                for (const Modifier& m : modifiers)
                    for (const char* c : conversions) {
                        const std::string conv = std::string("%") + f + w + p;
                        const std::string ours = "<" + conv + m.ours + c + ">";
                        const std::string theirs = "<" + conv + m.theirs + c + ">";
                        // The lambda is generic so the same check serves both value widths. The
                        // wide loop passes long long so that the C library's "ll" reads exactly
                        // what the engine's 64-bit modifiers read. Both calls must also return the
                        // same count.
                        auto compare = [&](auto value) {
                            char a[128];
                            char b[128];
                            int32_t na = gen_snprintf(a, sizeof a, ours.c_str(), value);
                            int nb = snprintf(b, sizeof b, theirs.c_str(), value);
                            ASSERT_EQ(std::string(a), std::string(b))
                                << "format " << ours << " value " << static_cast<int64_t>(value);
                            ASSERT_EQ(na, nb) << ours;
                        };
                        if (m.wide) {
                            for (int64_t v : values64) compare(static_cast<long long>(v));
                        } else {
                            for (int32_t v : values32) compare(v);
                        }
                    }
}

// Decimal output reads back as the value it came from, over the whole range
// of doubles (subnormals included), to the precision the generator keeps.
TEST(GenFormat, DecimalDigitsReadBack)
{
    // A fixed seed makes the 20000 bit patterns the same on every run, so a failure can be
    // reproduced.
    uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        // Reinterpreting random bits as a double reaches every exponent, subnormals included, and
        // also infinities and NaNs, which are skipped.
        uint64_t bits = next();
        double v;
        memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        char buf[64];
        for (const char* fmt : {"%.16e", "%.17g"}) {
            // Both formats give 17 significant digits.
            ASSERT_GT(gen_snprintf(buf, sizeof buf, fmt, v), 0);
            double back = strtod(buf, nullptr);
            // Subnormals hold fewer digits than are printed: one step of them.
            double tolerance = std::max(std::fabs(v) * 5e-15, 2 * DBL_TRUE_MIN);
            EXPECT_LE(std::fabs(back - v), tolerance) << fmt << " of " << bits << " gave " << buf;
        }
    }
    // Moderate values in fixed style: every decimal that is printed is right.
    for (int i = 0; i < 20000; ++i) {
        // Integers from -1000000000 to 1000000000 are divided by 1024, so magnitudes stay below
        // 976563. Six integer digits plus ten decimals make 16 significant digits, within the 17
        // the generator keeps, so the fixed output must read back exactly.
        double v = static_cast<double>(static_cast<int64_t>(next() % 2000000001) - 1000000000) / 1024.0;
        char buf[64];
        ASSERT_GT(gen_snprintf(buf, sizeof buf, "%.10f", v), 0);
        EXPECT_EQ(strtod(buf, nullptr), v) << buf;  // a multiple of 1/1024 has 10 decimals
    }
}

// Scoped switch of the calling thread's locale.
class ThreadLocale {
public:
    // If newlocale fails, loc_ stays null, no switch happens, and ok() reports false so the caller
    // can skip.
    explicit ThreadLocale(const char* name)
    {
        loc_ = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
        if (loc_) old_ = uselocale(loc_);
    }
    ~ThreadLocale()
    {
        // The previous locale goes back into use before the new one is freed, since a locale still
        // in use by the thread must not be freed.
        if (loc_) {
            uselocale(old_);
            freelocale(loc_);
        }
    }
    bool ok() const { return loc_ != nullptr; }

private:
    locale_t loc_ = nullptr;
    locale_t old_ = nullptr;
};

TEST(GenFormat, WideTextThroughUtf8Locale)
{
    ThreadLocale utf8("C.UTF-8");
    if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    // Wide strings are char16_t and become UTF-8 through the thread's locale. Precision counts
    // output bytes, and a character that does not fit is dropped whole: two é at precision 2 or 3
    // give one é of 2 bytes, and a 4-byte character at precision 3 gives nothing. A surrogate pair
    // becomes one 4-byte character, and "%lc" of 0x100e9 prints é, from its low 16 bits.
    const std::vector<Row> rows = {
        row("h\xc3\xa9llo", "%ls", u"h\u00e9llo"),
        row("\xc3\xa9", "%.2ls", u"\u00e9\u00e9"),
        row("\xc3\xa9", "%.3ls", u"\u00e9\u00e9"),
        row("   \xc3\xa9|", "%5ls|", u"\u00e9"),
        row("\xc3\xa9   |", "%-5ls|", u"\u00e9"),
        row("\xf0\x9f\x98\x80", "%ls", u"\U0001F600"),
        row("", "%.3ls", u"\U0001F600"),
        row("(null)", "%ls", static_cast<const char16_t*>(nullptr)),
        row("\xc3\xa9|7", "%lc|%d", 0xe9, 7),
        row("\xc3\xa9", "%lc", 0x100e9),
        row(" \xe2\x82\xac", "%4lc", 0x20ac),  // the width counts bytes
        row("\xc3\xa9|7", "%lls|%d", u"\u00e9", 7),
    };
    for (const Row& r : rows) checkRow(r);
}

TEST(GenFormat, UnrepresentableWideTextFails)
{
    struct Case {
        const char* locale;
        const char* format;
        const char16_t* text;
        int32_t ch;
    };
    // In the C locale é cannot be encoded, and a lone surrogate of either kind has no UTF-8 form,
    // so each case must fail.
    const Case cases[] = {
        {"C", "x%lsy", u"a\u00e9", 0},
        {"C", "x%lcy", nullptr, 0xe9},
        {"C.UTF-8", "x%lsy", u"a\xD800", 0},  // lone high surrogate
        {"C.UTF-8", "x%lsy",
         u"a\xDC00"
         u"b",
         0},  // lone low surrogate
        {"C.UTF-8", "x%lcy", nullptr, 0xD800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.format);
        ThreadLocale loc(c.locale);
        // A case whose locale is not installed is left out.
        if (!loc.ok()) continue;
        char buf[16];
        memset(buf, kCanary, sizeof buf);
        int32_t n = c.text ? gen_snprintf(buf, sizeof buf, c.format, c.text)
                           : gen_snprintf(buf, sizeof buf, c.format, c.ch);
        // Every front end reports the failure as -1 instead of a count.
        EXPECT_EQ(n, -1);
        EXPECT_STREQ(buf, "x") << "what was sent stays, and the buffer is terminated";
        EXPECT_EQ(c.text ? viaEngine(nullptr, nullptr, c.format, c.text)
                         : viaEngine(nullptr, nullptr, c.format, c.ch),
                  -1);
        EXPECT_EQ(c.text ? gen_sprintf(buf, c.format, c.text) : gen_sprintf(buf, c.format, c.ch), -1);
        EXPECT_STREQ(buf, "x");
    }
}

// The decimal point is the locale's. Without an installed locale that uses
// another point, one is compiled into a temporary directory and loaded
// through LOCPATH in a child process (the C library keeps that path for the
// life of the process).
TEST(GenFormat, DecimalPointFollowsLocale)
{
    kvt_test::TempDirEnv env;
    const std::string name = "de_DE.UTF-8";
    std::string locpath;
    // An installed de_DE.UTF-8 is used as it is. Otherwise localedef compiles one into the
    // temporary directory, and locpath points there.
    if (locale_t probe = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr))) {
        freelocale(probe);
    } else {
        // Without localedef or the de_DE source the locale cannot be built, so the test is
        // skipped.
        if (access("/usr/bin/localedef", X_OK) != 0 || access("/usr/share/i18n/locales/de_DE", R_OK) != 0)
            GTEST_SKIP() << "no de_DE locale and no means to build one";
        kvt_test::runProgram("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", env.file(name)});
        locpath = env.path();
    }

    struct Case {
        const char* format;
        double value;
        const char* expect;
    };
    static const Case cases[] = {
        {"%.2f", 1.5, "1,50"}, {"%.1e", -1.5, "-1,5e+00"}, {"%g", 2.5, "2,5"},
        {"%#.0f", 1.0, "1,"},  {"%a", 1.5, "0x1,8p+0"},    {"%08.2f", -1.5, "-0001,50"},
    };
    // The child sets LOCPATH before its first newlocale, so the C library looks in the temporary
    // directory. If the locale still fails to load, the output stays empty and no longer matches
    // the expected text.
    kvt_test::ChildResult child = kvt_test::runInChild([&] {
        if (!locpath.empty()) setenv("LOCPATH", locpath.c_str(), 1);
        std::string out;
        if (locale_t loc = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr))) {
            uselocale(loc);
            for (const Case& c : cases) {
                char buf[64];
                int32_t n = gen_snprintf(buf, sizeof buf, c.format, c.value);
                int32_t counted = viaEngine(nullptr, nullptr, c.format, c.value);
                // The child writes one line per case: the text, gen_snprintf's count and the
                // count-only result, all compared at once in the parent.
                out += std::string(buf) + " " + std::to_string(n) + " " + std::to_string(counted) + "\n";
            }
        }
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
        _exit(0);  // skip exit-time leak reports about the C library's locale path
        // This line is never reached; it only gives the lambda its return type.
        return 0;
    });
    std::string expect;
    // Both counts must equal the text length, for example "-0001,50 8 8". The zero padding goes
    // after the sign, and the comma counts as one character.
    for (const Case& c : cases) {
        const std::string n = std::to_string(strlen(c.expect));
        expect += std::string(c.expect) + " " + n + " " + n + "\n";
    }
    EXPECT_EQ(child.out, expect);
}

// Turns the error code into a distinct result, so the returned value shows which code the core
// reported; code 2 gives -20.
int32_t errorResult(int32_t code)
{
    return -10 * code;
}

TEST(GenFormat, ErrorFunctionStopsChecked)
{
    int32_t stored = 0;
    // Under an error function, "%n" is an error of code 1 (-10) and stores nothing. A null "%s" or
    // "%ls" is code 2, and unrepresentable wide text is code 3.
    EXPECT_EQ(viaCore(errorResult, "ab%n", &stored), -10);
    EXPECT_EQ(stored, 0) << "a checked format never stores";
    EXPECT_EQ(viaCore(errorResult, "ab%s", kNullText), -20);
    EXPECT_EQ(viaCore(errorResult, "ab%ls", static_cast<const char16_t*>(nullptr)), -20);
    {
        ThreadLocale c("C");
        EXPECT_EQ(viaCore(errorResult, "ab%ls", u"\u00e9"), -30);
    }
    EXPECT_EQ(viaCore(errorResult, "ab%s%d", "cd", 5), 5) << "no stop, no call";

    // Without an error function none of them stops.
    EXPECT_EQ(viaCore(nullptr, "ab%n", &stored), 2);
    EXPECT_EQ(stored, 2);
    EXPECT_EQ(viaCore(nullptr, "ab%s", kNullText), 8);
}

TEST(GenFormat, CountStoreWidths)
{
    struct Case {
        const char* format;
        size_t bytes;
        int64_t expect;
    };
    // Each format produces 300 characters before storing.
    const Case cases[] = {
        {"%300d%hhn", 1, static_cast<int8_t>(300)},
        {"%300d%hn", 2, 300},
        {"%300d%n", 4, 300},
        {"%300d%ln", 4, 300},
        {"%300d%I64n", 8, 300},
        {"%300d%lln", 8, 300},
    };
    // "%hhn" keeps only the low byte of 300, 0x2C, which reads back as 44. "l" stores four bytes
    // like the plain form, and the 64-bit modifiers store eight.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        unsigned char target[16];
        // 0xAA marks the bytes past the stored width, which must stay untouched.
        memset(target, 0xAA, sizeof target);
        char buf[400];
        // The arguments are 1 for "%300d" and the target for the count store, and the call returns
        // the 300 characters.
        ASSERT_EQ(gen_snprintf(buf, sizeof buf, c.format, 1, target), 300);
        int64_t value = 0;
        // The bytes are read back with memcpy at the stored width, in the machine's byte order,
        // and sign-extended into value.
        switch (c.bytes) {
            case 1:
                value = static_cast<int8_t>(target[0]);
                break;
            case 2: {
                int16_t v;
                memcpy(&v, target, 2);
                value = v;
                break;
            }
            case 4: {
                int32_t v;
                memcpy(&v, target, 4);
                value = v;
                break;
            }
            default:
                memcpy(&value, target, 8);
                break;
        }
        EXPECT_EQ(value, c.expect);
        for (size_t i = c.bytes; i < sizeof target; ++i)
            ASSERT_EQ(target[i], 0xAA) << "byte " << i << " written";
    }
}

// Widths and precisions beyond int32_t are clamped, and a total that does
// not fit the int32_t result is -1 instead of a wrapped count. Counting
// only, so nothing of the huge fields is sent.
TEST(GenFormat, HugeWidthsAndPrecisionsAreClamped)
{
    struct Case {
        const char* name;
        std::function<int32_t()> count;
        int32_t expect;
    };
    // Wraps the arguments into a thunk that calls viaEngine with no context or sink.
    auto count = [](auto... a) { return [=] { return viaEngine(nullptr, nullptr, a...); }; };
    // "%2147483647d%d" needs INT32_MAX + 1 characters, so the result is -1. "%.2147483645f" of 1.0
    // is "1." plus 2147483645 decimals, exactly INT32_MAX, while two more decimals overflow.
    // "%.2147483630a" of 1.0 is "0x1.", 2147483630 zeros and "p+0", for 2147483637 in all. "%g"
    // trims its zeros to "1" unless '#' keeps them, and a string's precision only caps its length,
    // giving 3 for "abc".
    const Case cases[] = {
        {"width digits", count("%99999999999d", 1), INT32_MAX},
        {"precision digits", count("%.99999999999d", 1), INT32_MAX},
        {"star width INT_MIN", count("%*d", INT_MIN, 1), INT32_MAX},
        {"star width INT_MIN string", count("%*s", INT_MIN, "ab"), INT32_MAX},
        {"total beyond int32", count("%2147483647d%d", 1, 1), -1},
        {"signed precision beyond int32", count("%.2147483647d", -1), -1},
        {"prefixed precision beyond int32", count("%#.2147483647x", 1), -1},
        {"fixed decimals fit", count("%.2147483645f", 1.0), INT32_MAX},
        {"fixed decimals beyond int32", count("%.2147483647f", 1.0), -1},
        {"exponent digits beyond int32", count("%.2147483647e", 1.0), -1},
        {"g trims a huge precision", count("%.2147483647g", 1.0), 1},
        {"g keeps zeros with #", count("%#.2147483647g", 1.0), -1},
        {"hex float inserted zeros fit", count("%.2147483630a", 1.0), 2147483637},
        {"hex float inserted zeros beyond int32", count("%.2147483647a", 1.0), -1},
        {"string precision", count("%.2147483647s", "abc"), 3},
        {"clamped precision digits on a string", count("%.99999999999s", "abc"), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.count(), c.expect);
    }
}

}  // namespace
