// The host library's own printf-style format engine: parsing, integer
// layout, a table-driven decimal digit generator for floating point and a
// hexadecimal floating-point converter. Nothing here allocates.
#include "shared/gen_format.h"

#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>

namespace {

// The precision value that stands for "none given".
constexpr int32_t kNoPrecision = -32000;

// Counts are kept in 64 bits while formatting and saturate here, far above
// anything that fits the int32_t result.
constexpr int64_t kCountCap = INT64_C(1) << 62;

// Adds two non-negative counts and saturates at kCountCap. The test is written as b >= kCountCap -
// a so that the sum is never formed when it could overflow. Example: a = kCountCap - 1 and b = 5
// give kCountCap.
int64_t addCount(int64_t a, int64_t b)
{
    return (b >= kCountCap - a) ? kCountCap : a + b;
}

// One conversion, reset at every '%'.
struct FmtRec {
    // Minimum field width; 0 lets the text set the width by itself.
    int32_t width = 0;
    // Stays kNoPrecision unless a '.' is parsed; a negative '*' precision also leaves it here.
    int32_t precision = kNoPrecision;
    void* context = nullptr;
    // When null, every layout function only measures and returns the width, sending nothing.
    gen_format_sink sink = nullptr;
    int64_t insertedZeros = 0;  // hexadecimal floats: zeros sent before the exponent letter
    bool zeroPad = false;
    bool left = false;
    char sign = 0;  // '+', ' ' or 0
    // The '#' flag; the integer and float paths clear or force it before layout.
    bool alternate = false;
    bool wide = false;     // "l"/"ll": 16-bit c and s
    // Set by "ll", "L", "j", "z", "t" and "I"; selects 64-bit va_arg for integers and the 64-bit
    // store for %n.
    bool wideInt = false;  // 64-bit integer argument
    bool longDouble = false;
    bool shortInt = false;
    bool charSized = false;
    // The conversion letter; convertInteger and fmt_float_hex rewrite it to 'x' or 'X' so that the
    // numeric layout can use it as the prefix letter.
    char letter = 0;
};

inline void put(const FmtRec& r, char ch)
{
    // The cast keeps bytes above 127 non-negative, so the sink always receives 0..255.
    r.sink(static_cast<unsigned char>(ch), r.context);
}

inline void putRepeat(const FmtRec& r, char ch, int64_t n)
{
    for (; n > 0; --n) put(r, ch);
}

inline void putText(const FmtRec& r, const char* s, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) put(r, s[i]);
}

inline bool isUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}
inline char toLower(char c)
{
    return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decimal digits of a width or precision; a value beyond int32_t is clamped.
int32_t parseDigits(const char*& p)
{
    int32_t v = 0;
    while (*p >= '0' && *p <= '9') {
        int32_t d = *p - '0';
        // The test runs before multiplying, so v never overflows. "99999999999" ends at INT32_MAX,
        // and once there every further digit keeps it there.
        v = (v > (INT32_MAX - d) / 10) ? INT32_MAX : v * 10 + d;
        ++p;
    }
    return v;
}

// The current locale's decimal-point text.
const char* decimalPoint()
{
    const struct lconv* lc = localeconv();
    // Falls back to "." when the locale gives no data or an empty string, so a point text is
    // always available.
    if (!lc || !lc->decimal_point || !lc->decimal_point[0]) return ".";
    return lc->decimal_point;
}

// ---------------------------------------------------------------------------
// Field layout

// Lays out a string or character field of len bytes whose bytes body()
// sends. Characters honour the zero-pad flag; strings do not.
template <class Body>
int64_t fmt_emit_field(const FmtRec& r, int64_t len, bool zeroAllowed, Body body)
{
    // The field is never narrower than its content; the width only adds fill.
    int64_t w = r.width > len ? r.width : len;
    // A null sink means measure only, as gen_vsnprintf does with size 0.
    if (!r.sink) return w;
    int64_t fill = w - len;
    // Right-justified fill goes before the body, and it is zeros only when the caller allows them
    // and '0' was given.
    if (!r.left) putRepeat(r, (zeroAllowed && r.zeroPad) ? '0' : ' ', fill);
    body();
    if (r.left) putRepeat(r, ' ', fill);
    return w;
}

// Lays out a numeric text: digits with an optional leading sign.
int64_t fmt_emit_field(const FmtRec& r, const char* text, int64_t len)
{
    char sign = 0;
    // The sign is split off so that zero fill and the "0x" prefix can go between it and the
    // digits.
    if (len > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) {
        sign = text[0];
        ++text;
        --len;
    }
    int64_t l = len;
    bool octalZero = false;
    int prefixLen = 0;
    // With '#', octal gets one leading zero counted in the length, and any other letter gets a
    // two-character '0'-plus-letter prefix. d, i and u have already cleared the flag.
    if (r.alternate) {
        if (r.letter == 'o') {
            octalZero = true;
            ++l;
        } else {
            prefixLen = 2;
        }
    }
    int64_t precision = r.precision;
    bool zeroPad = r.zeroPad;
    // Default precision 1 guarantees one digit for zero; an explicit precision disables the '0'
    // flag, as C printf does.
    if (precision == kNoPrecision)
        precision = 1;
    else
        zeroPad = false;
    l += r.insertedZeros;
    int64_t zeros = 0;
    // Example: "%08.3d" of -5 gives text "-5" and len 1. Two precision zeros make l 3, and the
    // sign makes it 4. With zero padding disabled, four spaces lead: "    -005".
    if (l < precision) {
        zeros = precision - l;
        l = precision;
    }
    l += prefixLen + (sign ? 1 : 0);
    int64_t w = r.width > l ? r.width : l;
    if (!r.sink) return w;
    int64_t fill = w - l;
    // Output order is spaces, sign, prefix, zero fill, precision zeros, octal zero, digits, then
    // trailing spaces for '-'.
    if (!r.left && !zeroPad) putRepeat(r, ' ', fill);
    if (sign) put(r, sign);
    if (prefixLen) {
        put(r, '0');
        put(r, r.letter);
    }
    if (!r.left && zeroPad) putRepeat(r, '0', fill);
    putRepeat(r, '0', zeros);
    // The octal zero is counted before the precision test, so "%#o" of 8 and "%#.3o" of 8 both
    // print "010".
    if (octalZero) put(r, '0');
    int64_t inserted = r.insertedZeros;
    // 'x' - 8 is 'p' and 'X' - 8 is 'P', so inserted zeros land right before a hexadecimal float's
    // exponent letter. Integers have insertedZeros 0, so the test never fires for them.
    const char exponentLetter = static_cast<char>(r.letter - 8);
    for (int64_t i = 0; i < len; ++i) {
        if (inserted && text[i] == exponentLetter) {
            putRepeat(r, '0', inserted);
            inserted = 0;
        }
        put(r, text[i]);
    }
    // Sends inserted zeros that were not yet placed; this is nonzero only when no exponent letter
    // was found.
    putRepeat(r, '0', inserted);
    if (r.left) putRepeat(r, ' ', fill);
    return w;
}

// ---------------------------------------------------------------------------
// Integers

int64_t convertInteger(FmtRec& r, va_list* ap)
{
    // lower drives the dispatch, while the exact letter still picks base and digit case below.
    const char lower = toLower(r.letter);
    uint64_t magnitude = 0;
    bool negative = false;
    unsigned base = 10;
    bool upperDigits = false;

    if (lower == 'd' || lower == 'i') {
        // Short and char sizes arrive promoted to int and are narrowed after the read: "%hhd" of
        // 200 gives -56, and "%hd" of 70000 gives 4464.
        int64_t v = r.wideInt ? va_arg(*ap, int64_t) : static_cast<int64_t>(va_arg(*ap, int));
        if (r.charSized)
            v = static_cast<signed char>(v);
        else if (r.shortInt)
            v = static_cast<short>(v);
        negative = v < 0;
        // Negating in unsigned arithmetic keeps INT64_MIN exact: its magnitude is
        // 9223372036854775808.
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        r.alternate = false;
    } else if (lower == 'p') {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
        base = 16;
        upperDigits = r.letter == 'P';
        // Pointers print as hexadecimal; the letter becomes 'x' or 'X' so that '#' yields a
        // matching "0x" or "0X" prefix.
        r.letter = upperDigits ? 'X' : 'x';
    } else {
        uint64_t v = r.wideInt ? va_arg(*ap, uint64_t) : static_cast<uint64_t>(va_arg(*ap, unsigned));
        // Unsigned narrowing works the same way: "%hhu" of 300 gives 44.
        if (r.charSized)
            v = static_cast<uint8_t>(v);
        else if (r.shortInt)
            v = static_cast<uint16_t>(v);
        magnitude = v;
        // Letters are dispatched regardless of case, but only the lower-case
        // 'u' and 'o' select decimal and octal: 'U' and 'O' take their
        // argument like the others and print it as hexadecimal.
        if (r.letter == 'u') {
            r.alternate = false;
        } else if (r.letter == 'o') {
            base = 8;
        } else {
            base = 16;
            upperDigits = r.letter == 'X';
        }
    }

    // Zero has no digits of its own; the default precision of 1 prints it.
    if (magnitude == 0 && !(r.letter == 'o' && r.precision == 0)) r.alternate = false;

    // 64 bits need at most 22 octal digits, plus one sign byte, so 24 bytes always suffice.
    char buf[24];  // sign and up to 22 octal digits
    char* end = buf + sizeof buf;
    // Digits are written backwards from the end, least significant first, and zero writes none. So
    // "%.0d" of 0 prints nothing, "%#x" of 0 prints "0" because '#' was cleared, and "%#.0o" of 0
    // prints the single octal zero.
    char* p = end;
    const char* digits = upperDigits ? "0123456789ABCDEF" : "0123456789abcdef";
    // Constant divisors, so that no digit costs a 64-bit division.
    if (base == 16) {
        for (; magnitude; magnitude >>= 4) *--p = digits[magnitude & 0xF];
    } else if (base == 8) {
        for (; magnitude; magnitude >>= 3) *--p = digits[magnitude & 0x7];
    } else {
        for (; magnitude; magnitude /= 10) *--p = digits[magnitude % 10];
    }
    // Only signed conversions carry a sign, and '+' or ' ' applies only to non-negative values.
    if (lower == 'd' || lower == 'i') {
        if (negative)
            *--p = '-';
        else if (r.sign)
            *--p = r.sign;
    }
    return fmt_emit_field(r, p, end - p);
}

// ---------------------------------------------------------------------------
// Decimal digit generator

enum class DigitMode { Significant, AfterPoint };

// At most 18 digits: 17 kept and one to round on.
constexpr int kLastDigitIndex = 17;

struct Digits {
    char d[kLastDigitIndex + 2];
    int len = 0;  // digits kept; further digits read as '0'
    int x = 0;    // the value is about 0.d1d2d3... * 10^x
    // Positions outside the kept digits read as '0', so callers may index before 0 or past len.
    char at(int64_t i) const { return (i >= 0 && i < len) ? d[i] : '0'; }
};

// Generates n significant digits (Significant) or the digits down to the
// n-th after the point (AfterPoint) of |v|, at most 17 of them, rounding
// half up on the generated digit string.
void fmt_float_digits(double v, int64_t n, DigitMode mode, Digits& out)
{
    if (v < 0) v = -v;
    int x = 0;
    // Large values are brought below 1e8 in steps of 10^100, 10^10 and 10, each adding to x; the x
    // <= 20000 caps bound these loops. Values in (0, 1) are scaled up into [1, 10) with x going
    // negative, and zero stays 0 with x 0.
    if (v >= 1e8) {
        while (v >= 1e108 && x <= 20000) {
            v *= 1e-100;
            x += 100;
        }
        while (v >= 1e18 && x <= 20000) {
            v *= 1e-10;
            x += 10;
        }
        while (v >= 1e8 && x <= 20000) {
            v *= 0.1;
            x += 1;
        }
        if (v >= 1e8) v = 99999999.0;
    } else if (v < 1 && v > 0) {
        while (v < 1e-92) {
            v *= 1e100;
            x -= 100;
        }
        while (v < 0.01) {
            v *= 1e10;
            x -= 10;
        }
        while (v < 1) {
            v *= 10;
            x -= 1;
        }
    }

    // whole holds at most eight integer digits, and rest holds the next eight fraction digits
    // scaled into an integer range.
    uint32_t whole = static_cast<uint32_t>(v);
    double rest = (v - whole) * 1e8;

    // last is the index of the rounding digit. In Significant mode it is n capped at 17;
    // AfterPoint must wait until x is known.
    int64_t last = (n > kLastDigitIndex || mode == DigitMode::AfterPoint) ? kLastDigitIndex : n;
    int written = 0;
    // Digits beyond last or beyond index 17 are counted in written but not stored.
    auto write = [&](int digit) {
        if (written <= kLastDigitIndex && written <= last) out.d[written] = static_cast<char>('0' + digit);
        ++written;
    };

    static const uint32_t kPowers[8] = {10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    bool started = false;
    // Leading zero digits are skipped, and each digit written raises x, so afterwards the value is
    // 0.d1d2... * 10^x. Example: 1234.5 gives "1234" with x = 4. 0.05 is scaled to 5 with x = -2,
    // then gives "5" with x = -1.
    for (uint32_t pw : kPowers) {
        uint32_t digit = whole / pw;
        whole %= pw;
        if (!started && digit == 0) continue;
        started = true;
        write(static_cast<int>(digit));
        ++x;
    }

    if (mode == DigitMode::AfterPoint) {
        // Turns a count of digits after the point into a total digit index. Example: 1234.5 with n
        // = 2 gives n = 6, so the digit at index 6 decides the rounding of "123450".
        n += x;
        last = n < kLastDigitIndex ? n : kLastDigitIndex;
    }

    // Further fraction digits come in chunks of eight from rest until the rounding digit has been
    // generated.
    while (written <= last) {
        uint32_t chunk = static_cast<uint32_t>(rest);
        if (chunk > 99999999u) chunk = 99999999u;
        rest = (rest - chunk) * 1e8;
        for (uint32_t pw : kPowers) {
            write(static_cast<int>(chunk / pw));
            chunk %= pw;
        }
    }
    int stored = written < kLastDigitIndex + 1 ? written : kLastDigitIndex + 1;

    int len;
    // A negative n means the requested position lies before the first digit, so no digit is kept
    // and no rounding happens. Example: "%.1f" of 0.001 yields no digits and prints "0.0".
    if (n < 0) {
        len = 0;
    } else if (n > last) {
        // When more than 17 digits are requested, nothing is rounded and only the stored digits
        // are kept.
        len = static_cast<int>(last) < stored ? static_cast<int>(last) : stored;
    } else {
        int k = static_cast<int>(n);
        len = k;
        // Rounds half up on the decimal digit string: a digit of 5 or more at index k adds one to
        // the kept digits, turning trailing 9s into 0s.
        if (out.d[k] >= '5') {
            int i = k - 1;
            while (i >= 0 && out.d[i] == '9') out.d[i--] = '0';
            if (i >= 0) {
                ++out.d[i];
            } else {
                // Carry out of the first digit: one more integer digit.
                out.d[0] = '1';
                ++x;
                // In fixed style the number of digits after the point must not shrink, so one more
                // digit is kept. Example: "%.1f" of 9.96 becomes "100" with x = 2 and prints 10.0.
                // For "%.0f" of 0.6, k is 0 and the result is "1" with x = 1.
                if (mode == DigitMode::AfterPoint) {
                    if (k > 0) out.d[k] = '0';
                    len = k + 1;
                }
            }
        }
    }
    out.len = len;
    out.d[len] = '\0';
    out.x = x;
}

// ---------------------------------------------------------------------------
// Floating point

// Lays out exponent style (e, E) or fixed style (f, F) with precision p.
// trim applies the g rules: at most 17 significant digits, no trailing zeros.
int64_t fmt_float_ef(const FmtRec& r, double v, char sign, int64_t p, bool exponentStyle, bool trim,
                     char exponentLetter)
{
    Digits dg;
    int64_t intDigits = 1;      // digits before the point
    bool intFromString = true;  // false: a single "0"
    int64_t leadZeros = 0;      // zeros right after the point
    int64_t decStart = 0;       // index in the digit string of the first decimal
    int64_t decCount = p;       // decimals taken from the digit string
    char expText[6];
    int expLen = 0;

    // Exponent style takes p + 1 significant digits, the first before the point, and x - 1 is the
    // decimal exponent. Example: "%.2e" of 1234.5 gives "123" with x = 4, printed as "1.23e+03".
    if (exponentStyle) {
        fmt_float_digits(v, p + 1, DigitMode::Significant, dg);
        decStart = 1;
        int e = (v == 0) ? 0 : dg.x - 1;
        expText[expLen++] = exponentLetter;
        expText[expLen++] = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        // The exponent has at least two digits and a third from 100 up; expText holds the letter,
        // the sign and three digits.
        if (e >= 100) expText[expLen++] = static_cast<char>('0' + e / 100);
        expText[expLen++] = static_cast<char>('0' + e / 10 % 10);
        expText[expLen++] = static_cast<char>('0' + e % 10);
    } else {
        fmt_float_digits(v, p, DigitMode::AfterPoint, dg);
        // In fixed style with x > 0, the first x digits are the integer part. Otherwise the
        // integer part is a single 0, followed by -x zeros after the point, capped at p.
        if (dg.x > 0) {
            intDigits = dg.x;
            decStart = dg.x;
        } else {
            intFromString = false;
            leadZeros = -static_cast<int64_t>(dg.x) < p ? -static_cast<int64_t>(dg.x) : p;
            decCount = p - leadZeros;
        }
    }

    // Applies the g rules: at most 17 significant digits counted from the first integer digit, and
    // trailing zeros dropped. Example: "%g" of 0.5 arrives with p = 6 and decimals "500000", which
    // are trimmed to "0.5".
    if (trim) {
        int64_t significantInt = intFromString ? intDigits : 0;
        if (significantInt >= kLastDigitIndex) {
            decCount = 0;
        } else {
            if (decCount > kLastDigitIndex - significantInt) decCount = kLastDigitIndex - significantInt;
            while (decCount > 0 && dg.at(decStart + decCount - 1) == '0') --decCount;
        }
    }

    const char* point = decimalPoint();
    // The point appears only when at least one decimal follows or '#' was given.
    const int64_t pointLen =
        (leadZeros + decCount > 0 || r.alternate) ? static_cast<int64_t>(strlen(point)) : 0;
    const int64_t total = intDigits + pointLen + leadZeros + decCount + expLen + (sign ? 1 : 0);
    const int64_t w = r.width > total ? r.width : total;
    if (!r.sink) return w;

    const int64_t fill = w - total;
    // Uses the same order as the integer layout: spaces, sign, zero fill, then digits.
    if (!r.left && !r.zeroPad) putRepeat(r, ' ', fill);
    if (sign) put(r, sign);
    if (!r.left && r.zeroPad) putRepeat(r, '0', fill);
    if (intFromString) {
        for (int64_t i = 0; i < intDigits; ++i) put(r, dg.at(i));
    } else {
        put(r, '0');
    }
    putText(r, point, pointLen);
    putRepeat(r, '0', leadZeros);
    for (int64_t i = 0; i < decCount; ++i) put(r, dg.at(decStart + i));
    putText(r, expText, expLen);
    if (r.left) putRepeat(r, ' ', fill);
    return w;
}

int64_t floatG(const FmtRec& r, double v, char sign)
{
    // Uses C's default precision of 6, and a precision of 0 counts as 1.
    int64_t p = r.precision == kNoPrecision ? 6 : r.precision;
    if (p < 1) p = 1;
    Digits dg;
    // Digits are generated here only to learn the rounded exponent. Example: 999999.5 with p = 6
    // rounds up to x = 7 and takes exponent style.
    fmt_float_digits(v, p, DigitMode::Significant, dg);
    const int64_t x = (v == 0) ? 0 : dg.x;
    const bool trim = !r.alternate;
    // x is the C exponent X plus one, so this is C's test -4 <= X < P, and fixed precision P - 1 -
    // X gives p significant digits. Example: 123456 gives x = 6 and precision 0. 1234567 gives x =
    // 7 and prints "1.23457e+06".
    if (x > -4 && x <= p) {
        int64_t fixedPrecision = p - x;
        // Zero has x 0, which would give p decimals. With '#' trailing zeros stay, so one decimal
        // is dropped to keep p significant digits: "%#g" of 0 prints "0.00000".
        if (v == 0 && r.alternate) --fixedPrecision;
        return fmt_float_ef(r, v, sign, fixedPrecision, false, trim, 0);
    }
    return fmt_float_ef(r, v, sign, p - 1, true, trim, isUpper(r.letter) ? 'E' : 'e');
}

int64_t fmt_float_hex(const FmtRec& r, uint64_t bits, char sign)
{
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t mantissaMask = (UINT64_C(1) << 52) - 1;
    uint64_t mantissa = bits & mantissaMask;
    int e;
    int lead;
    // A biased exponent of 0 marks subnormals, which print as 0.xxx with exponent -1022, and zero,
    // which prints as 0x0p+0.
    if (biased == 0) {
        e = mantissa ? -1022 : 0;
        lead = 0;
    } else {
        e = biased - 1023;
        lead = 1;
    }
    const bool noPrecision = r.precision == kNoPrecision;
    const int64_t p = noPrecision ? 13 : r.precision;
    // Rounding to p hexadecimal digits adds half a unit of the last kept digit, and a carry out of
    // the 52-bit fraction raises the leading digit. Example: "%.0a" of 1.5 adds 1 << 51 to the
    // fraction 0x8000000000000, carries, and prints 0x2p+0.
    if (p < 13) {
        mantissa += UINT64_C(1) << (52 - 4 * p - 1);
        if (mantissa >> 52) {
            ++lead;
            mantissa &= mantissaMask;
        }
    }

    const char* hex = isUpper(r.letter) ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[64];
    int n = 0;
    // The sign goes into the text, and fmt_emit_field splits it off again so the prefix comes
    // after it.
    if (sign) text[n++] = sign;
    text[n++] = hex[lead];
    const char* point = decimalPoint();
    size_t pointLen = strlen(point);
    // The point is capped at MB_LEN_MAX bytes so that the text stays within its 64 bytes.
    if (pointLen > MB_LEN_MAX) pointLen = MB_LEN_MAX;
    const int pointAt = n;
    if (p > 0 || r.alternate) {
        memcpy(text + n, point, pointLen);
        n += static_cast<int>(pointLen);
    }
    const int digitCount = p < 13 ? static_cast<int>(p) : 13;
    // Hexadecimal digits are taken from the top nibble of the fraction downward.
    for (int i = 0; i < digitCount; ++i) text[n++] = hex[(mantissa >> (48 - 4 * i)) & 0xF];
    // Without a precision the shortest exact form is printed: trailing zero digits go, and so does
    // the point unless '#' was given. Example: 1.0 prints as 0x1p+0.
    if (noPrecision) {
        while (n > pointAt + static_cast<int>(pointLen) && text[n - 1] == '0') --n;
        if (n == pointAt + static_cast<int>(pointLen) && !r.alternate) n = pointAt;
    }
    text[n++] = isUpper(r.letter) ? 'P' : 'p';
    text[n++] = e < 0 ? '-' : '+';
    int magnitude = e < 0 ? -e : e;
    char expDigits[8];
    int ne = 0;
    // A do-while, so that an exponent of 0 still prints one digit.
    do {
        expDigits[ne++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    while (ne) text[n++] = expDigits[--ne];

    // The text is laid out as a hexadecimal integer with '#', so fmt_emit_field adds "0x" or "0X".
    // With no precision, the '0' flag pads between the prefix and the digits.
    FmtRec layout = r;
    layout.alternate = true;
    layout.letter = isUpper(r.letter) ? 'X' : 'x';
    layout.precision = kNoPrecision;
    // Only 13 fraction digits exist. Any further precision is sent as zeros before the exponent
    // letter, so "%.15a" of 1.0 gets two.
    layout.insertedZeros = p > 13 ? p - 13 : 0;
    return fmt_emit_field(layout, text, n);
}

int64_t fmt_float(const FmtRec& r, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const bool upper = isUpper(r.letter);
    // An all-ones exponent means infinity when the fraction is zero and NaN otherwise.
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        const bool nan = (bits & ((UINT64_C(1) << 52) - 1)) != 0;
        char text[5];
        int n = 0;
        // Only infinity shows a minus sign; a NaN gets at most the '+' or ' ' flag.
        if (!nan && negative)
            text[n++] = '-';
        else if (r.sign)
            text[n++] = r.sign;
        const char* word = nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        memcpy(text + n, word, 3);
        n += 3;
        FmtRec layout = r;
        // Precision 0 disables the '0' flag in the numeric layout and adds no digits, so "inf" is
        // padded with spaces. Clearing '#' keeps any prefix away.
        layout.precision = 0;
        layout.alternate = false;
        return fmt_emit_field(layout, text, n);
    }
    const char sign = negative ? '-' : r.sign;
    switch (toLower(r.letter)) {
        case 'a':
            return fmt_float_hex(r, bits, sign);
        case 'g':
            return floatG(r, v, sign);
        case 'e':
            return fmt_float_ef(r, v, sign, r.precision == kNoPrecision ? 6 : r.precision, true, false,
                                upper ? 'E' : 'e');
        // Handles 'f' and 'F'.
        default:
            return fmt_float_ef(r, v, sign, r.precision == kNoPrecision ? 6 : r.precision, false, false, 0);
    }
}

// ---------------------------------------------------------------------------
// Wide characters

// Converts one character to the locale's multibyte form in out (MB_LEN_MAX
// bytes); returns the byte count or -1 when the locale cannot represent it.
int wideToLocale(char32_t ch, char* out, mbstate_t* state)
{
    // Surrogate code points on their own have no multibyte form and are rejected before wcrtomb.
    if (ch >= 0xD800 && ch <= 0xDFFF) return -1;
    size_t n = wcrtomb(out, static_cast<wchar_t>(ch), state);
    if (n == static_cast<size_t>(-1) || n > MB_LEN_MAX) return -1;
    return static_cast<int>(n);
}

// Walks a 16-bit string, pairing surrogates, and hands each converted
// character to fn(bytes, count) while the byte total stays within limit
// (negative: no limit). Returns the byte total or -1.
template <class Fn>
int64_t walkWide(const char16_t* s, int64_t limit, Fn fn)
{
    // The shift state starts fresh on each walk, so the measuring walk and the sending walk
    // produce the same bytes.
    mbstate_t state{};
    int64_t total = 0;
    char mb[MB_LEN_MAX];
    for (size_t i = 0; s[i];) {
        char32_t ch = s[i];
        size_t units = 1;
        // A high surrogate pairs only with a following low one. Reading s[i + 1] stays within the
        // string because s[i] is nonzero, and an unpaired surrogate is rejected by wideToLocale.
        if (ch >= 0xD800 && ch <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            ch = 0x10000 + ((ch - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            units = 2;
        }
        int n = wideToLocale(ch, mb, &state);
        if (n < 0) return -1;
        // A character that would pass the limit stops the walk as a whole, so the precision never
        // cuts a multibyte sequence.
        if (limit >= 0 && n > limit - total) break;
        fn(mb, n);
        total += n;
        i += units;
    }
    return total;
}

// ---------------------------------------------------------------------------
// The engine

// A character conversion; a wide character the locale cannot represent
// sets *error.
int64_t fmt_char(const FmtRec& r, va_list* ap, int32_t* error)
{
    // The character arrives promoted to int; with a wide modifier only its low 16 bits are
    // converted.
    int c = va_arg(*ap, int);
    if (r.wide) {
        char mb[MB_LEN_MAX];
        mbstate_t state{};
        int n = wideToLocale(static_cast<char16_t>(c), mb, &state);
        if (n < 0) {
            *error = GEN_FORMAT_ERR_WIDE_CONVERSION;
            return 0;
        }
        return fmt_emit_field(r, n, true, [&] { putText(r, mb, n); });
    }
    const char ch = static_cast<char>(c);
    return fmt_emit_field(r, 1, true, [&] { put(r, ch); });
}

// A string conversion, cut at the precision. A null string is "(null)",
// or sets *error when the caller reports errors; so does a wide character
// the locale cannot represent.
int64_t fmt_string(const FmtRec& r, va_list* ap, bool reportNull, int32_t* error)
{
    const int64_t limit = r.precision == kNoPrecision ? -1 : r.precision;
    const void* arg = va_arg(*ap, const void*);
    if (!arg && reportNull) {
        *error = GEN_FORMAT_ERR_NULL_STRING;
        return 0;
    }
    if (arg && r.wide) {
        const char16_t* ws = static_cast<const char16_t*>(arg);
        // The wide string is walked twice: first with a no-op to measure and to catch conversion
        // errors before any output, then again to send the bytes.
        int64_t len = walkWide(ws, limit, [](const char*, int) {});
        if (len < 0) {
            *error = GEN_FORMAT_ERR_WIDE_CONVERSION;
            return 0;
        }
        return fmt_emit_field(r, len, false,
                              [&] { walkWide(ws, limit, [&](const char* b, int n) { putText(r, b, n); }); });
    }
    const char* s = arg ? static_cast<const char*>(arg) : "(null)";
    int64_t len = 0;
    // With a precision, the string is read only up to limit bytes, so it need not be
    // NUL-terminated.
    if (limit < 0) {
        len = static_cast<int64_t>(strlen(s));
    } else {
        while (len < limit && s[len]) ++len;
    }
    return fmt_emit_field(r, len, false, [&] { putText(r, s, len); });
}

// "%n": stores the count so far in the width the length modifier names.
void fmt_store_count(const FmtRec& r, void* target, int64_t count)
{
    if (!target) return;
    // memcpy stores the named width with no alignment need. "l" alone does not set wideInt, so it
    // stores 32 bits.
    if (r.charSized) {
        int8_t v = static_cast<int8_t>(count);
        memcpy(target, &v, sizeof v);
    } else if (r.shortInt) {
        int16_t v = static_cast<int16_t>(count);
        memcpy(target, &v, sizeof v);
    } else if (r.wideInt) {
        int64_t v = count;
        memcpy(target, &v, sizeof v);
    } else {
        int32_t v = static_cast<int32_t>(count);
        memcpy(target, &v, sizeof v);
    }
}

// Reads the flags, width, precision and length modifier that follow a '%'
// into r (a '*' takes its value from the arguments) and returns where the
// conversion letter stands.
const char* fmt_parse_spec(const char* p, FmtRec& r, va_list* ap)
{
    // Flags may repeat in any order, and '+' overrides ' ' whichever comes first.
    for (bool more = true; more;) {
        switch (*p) {
            case '-':
                r.left = true;
                break;
            case '+':
                r.sign = '+';
                break;
            case '0':
                r.zeroPad = true;
                break;
            case ' ':
                if (!r.sign) r.sign = ' ';
                break;
            case '#':
                r.alternate = true;
                break;
            default:
                more = false;
                continue;
        }
        ++p;
    }

    // A negative '*' width means left justification with its magnitude; INT_MIN, whose negation
    // would overflow, becomes INT_MAX.
    if (*p == '*') {
        int w = va_arg(*ap, int);
        ++p;
        if (w < 0) {
            r.left = true;
            w = (w == INT_MIN) ? INT_MAX : -w;
        }
        r.width = w;
    } else {
        r.width = parseDigits(p);
    }

    if (*p == '.') {
        ++p;
        if (*p == '*') {
            int pr = va_arg(*ap, int);
            ++p;
            // A negative '*' precision counts as no precision.
            r.precision = pr < 0 ? kNoPrecision : pr;
        } else {
            r.precision = parseDigits(p);
        }
    }

    while (*p == ' ') ++p;

    // "l" sets only wide, so "%ld" still takes an int while "%lc" and "%ls" take 16-bit
    // characters; "ll" sets both. "I64" and a bare "I" select 64-bit integers.
    switch (*p) {
        case 'h':
            if (p[1] == 'h') {
                r.charSized = true;
                p += 2;
            } else {
                r.shortInt = true;
                ++p;
            }
            break;
        case 'l':
            if (p[1] == 'l') {
                r.wideInt = true;
                r.wide = true;
                p += 2;
            } else {
                r.wide = true;
                ++p;
            }
            break;
        case 'L':
            r.wideInt = true;
            r.longDouble = true;
            ++p;
            break;
        case 'j':
        case 'z':
        case 't':
            r.wideInt = true;
            ++p;
            break;
        case 'I':
            r.wideInt = true;
            p += (p[1] == '6' && p[2] == '4') ? 3 : 1;
            break;
        default:
            break;
    }
    return p;
}

int32_t fmt_format(void* context, gen_format_sink sink, gen_format_error_fn onError, const char* format,
                   va_list* ap)
{
    // A null format prints as "(null)".
    const char* p = format ? format : "(null)";
    int64_t count = 0;

    while (*p) {
        if (*p != '%') {
            if (sink) sink(static_cast<unsigned char>(*p), context);
            ++p;
            count = addCount(count, 1);
            continue;
        }
        ++p;

        FmtRec r;
        r.context = context;
        r.sink = sink;

        p = fmt_parse_spec(p, r, ap);
        // A '%' at the very end of the format ends formatting.
        if (!*p) break;
        r.letter = *p++;

        int64_t produced = 0;
        int32_t error = 0;
        // D, U, O, C, S and N take the same path as their lower-case letters, though the exact
        // letter still matters inside the converters.
        switch (r.letter) {
            case 'd':
            case 'i':
            case 'D':
            case 'u':
            case 'U':
            case 'o':
            case 'O':
            case 'x':
            case 'X':
            case 'p':
            case 'P':
                produced = convertInteger(r, ap);
                break;

            case 'c':
            case 'C':
                produced = fmt_char(r, ap, &error);
                break;

            case 's':
            case 'S':
                produced = fmt_string(r, ap, onError != nullptr, &error);
                break;

            case 'n':
            case 'N':
                // With an error callback, "%n" is refused, but its argument is still taken so that
                // the list stays in step.
                if (onError) {
                    (void)va_arg(*ap, void*);
                    error = GEN_FORMAT_ERR_STORE_COUNT;
                } else {
                    fmt_store_count(r, va_arg(*ap, void*), count);
                }
                break;

            case 'a':
            case 'A':
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                produced = fmt_float(r, va_arg(*ap, double));
                break;

            // Any other letter, '%' included, prints itself as a one-character field, so "%5%"
            // gives four spaces and a '%'.
            default: {
                const char ch = r.letter;
                produced = fmt_emit_field(r, 1, true, [&] { put(r, ch); });
                break;
            }
        }
        // A conversion error abandons the rest of the format and returns the callback's value, or
        // -1 without a callback.
        if (error) return onError ? onError(error) : -1;
        count = addCount(count, produced);
    }

    // Counts too large for the int32_t result, including saturated ones, give -1.
    return count > INT32_MAX ? -1 : static_cast<int32_t>(count);
}

// Sink of the unbounded buffer front end.
void unboundedPut(int ch, void* context)
{
    // context points at the caller's cursor, which advances with each byte; nothing limits how far
    // it goes.
    char*& cursor = *static_cast<char**>(context);
    *cursor++ = static_cast<char>(ch);
}

// Sink of the bounded buffer front end: keeps one byte for the NUL.
struct Bounded {
    char* cursor;
    // The number of bytes still allowed before the NUL.
    uint64_t room;
};

// Bytes beyond room are dropped but still counted by the engine, so the return value is the full
// length. Example: size 4 with "hello" stores "hel" and a NUL, and returns 5.
void boundedPut(int ch, void* context)
{
    Bounded* b = static_cast<Bounded*>(context);
    if (b->room) {
        *b->cursor++ = static_cast<char>(ch);
        --b->room;
    }
}

}  // namespace

int32_t gen_format_core(void* context, gen_format_sink sink, gen_format_error_fn on_error, const char* format,
                        va_list args)
{
    va_list ap;
    // A copy of the list is walked so the caller's list is untouched. Helpers receive it by
    // pointer, so every va_arg advances one shared position.
    va_copy(ap, args);
    int32_t n = fmt_format(context, sink, on_error, format, &ap);
    va_end(ap);
    return n;
}

int32_t gen_vformat(void* context, gen_format_sink sink, const char* format, va_list args)
{
    return gen_format_core(context, sink, nullptr, format, args);
}

// The buffer must hold the whole output plus a NUL, since no bound applies.
int32_t gen_vsprintf(char* buffer, const char* format, va_list args)
{
    char* cursor = buffer;
    // cursor ends just past the last byte sent, which is where the NUL is written.
    int32_t n = gen_format_core(&cursor, unboundedPut, nullptr, format, args);
    *cursor = '\0';
    return n;
}

int32_t gen_sprintf(char* buffer, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int32_t n = gen_vsprintf(buffer, format, ap);
    va_end(ap);
    return n;
}

int32_t gen_vsnprintf(char* buffer, uint64_t size, const char* format, va_list args)
{
    // Size 0 only measures: with no sink nothing is written, and buffer may be NULL.
    if (size == 0) return gen_format_core(nullptr, nullptr, nullptr, format, args);
    // One byte is held back for the NUL, which goes right after the last stored byte.
    Bounded b{buffer, size - 1};
    int32_t n = gen_format_core(&b, boundedPut, nullptr, format, args);
    *b.cursor = '\0';
    return n;
}

int32_t gen_snprintf(char* buffer, uint64_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int32_t n = gen_vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return n;
}
