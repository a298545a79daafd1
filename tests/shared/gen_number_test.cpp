// Number conversions, checksums, hexadecimal text, escapes and quoting, and
// byte-order helpers.
#include "shared/gen_number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "shared/gen_alloc.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::take;

// One table row for a conversion: input text, base, expected result, expected offset of the end
// pointer and expected errno. It is templated on the result type so the 64-bit unsigned, 64-bit
// signed and 32-bit tables share one layout.
template <class T>
struct ConvCase {
    const char* text;
    int32_t base;
    T value;
    int endOffset;  // where *end points, relative to text
    int err;        // errno afterwards (0: untouched)
};

TEST(GenNumber, StrtoullImplTable)
{
    const uint64_t M = UINT64_MAX;
    // The rows pin strtoull-style rules. Base 0 picks hex after "0x" and octal after a leading 0,
    // so "019" stops at '9' with value 1 and offset 2. A minus sign negates modulo 2^64, so
    // "-0x10" is 2^64 - 16 = M - 15. Overflow saturates at M with ERANGE while the end still
    // passes every digit. Whitespace including backspace and a '+' are skipped: "\b\t\n\v\f\r
    // +42z" ends at 'z', offset 10. "zz" in base 36 is 35*36+35 = 1295. The "\x80" literal is
    // split so the escape cannot swallow the '5'.
    const ConvCase<uint64_t> cases[] = {
        {"0x1F", 0, 31, 4, 0},
        {"0x1F", 10, 0, 1, 0},
        {"0X1f", 16, 31, 4, 0},
        {"017", 0, 15, 3, 0},
        {"019", 0, 1, 2, 0},
        {"-1", 0, M, 2, 0},
        {"-0x10", 0, M - 15, 5, 0},
        {"18446744073709551615", 10, M, 20, 0},
        {"18446744073709551616", 10, M, 20, ERANGE},
        {"-99999999999999999999", 10, M, 21, ERANGE},
        {"\b\t\n\v\f\r +42z", 10, 42, 10, 0},
        {"zz", 36, 35 * 36 + 35, 2, 0},
        {"0x", 0, 0, 0, 0},
        {"0xg", 16, 0, 0, 0},
        {"  abc", 10, 0, 0, 0},
        {"\x80"
         "5",
         10, 0, 0, 0},
        {"12", 1, 0, 0, EINVAL},
        {"12", 37, 0, 0, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        // The conversion writes errno only on error, so it is cleared first or a value left by an
        // earlier row would be read as this row's.
        errno = 0;
        // Starts at null so a conversion that never stores the end pointer cannot pass the offset
        // check by accident.
        char* end = nullptr;
        EXPECT_EQ(gen_strtoull_impl(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.endOffset);
        EXPECT_EQ(errno, c.err);
        // The checked call may have set ERANGE. errno is cleared again so the wrapper is judged on
        // its own, and a null end pointer must still give the same value.
        errno = 0;
        EXPECT_EQ(gen_strtoull(c.text, nullptr, c.base), c.value);
    }
}

// Signed rows clamp to INT64_MAX or INT64_MIN with ERANGE, yet the end pointer still moves past
// every digit (23 for the long row). "-0x7fffffffffffffff" in base 0 gives -INT64_MAX with no
// error. A leading backspace counts as a blank here. Bases 1 and 37 are outside the accepted range
// and give EINVAL with nothing consumed.
TEST(GenNumber, StrtollImplTable)
{
    const ConvCase<int64_t> cases[] = {
        {"-9223372036854775808", 10, INT64_MIN, 20, 0},
        {"9223372036854775807", 10, INT64_MAX, 19, 0},
        {"9223372036854775808", 10, INT64_MAX, 19, ERANGE},
        {"-9223372036854775809", 10, INT64_MIN, 20, ERANGE},
        {"99999999999999999999999", 10, INT64_MAX, 23, ERANGE},
        {"  \tabc", 10, 0, 0, 0},
        {"\b-7", 10, -7, 3, 0},
        {"-0x7fffffffffffffff", 0, -INT64_MAX, 19, 0},
        {"0777", 0, 511, 4, 0},
        {"7", 1, 0, 0, EINVAL},
        {"7", 37, 0, 0, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        errno = 0;
        char* end = nullptr;
        EXPECT_EQ(gen_strtoll_impl(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.endOffset);
        EXPECT_EQ(errno, c.err);
    }
}

// The 32-bit conversion saturates and wraps as a 32-bit strtoul does, not as
// the host's 64-bit one.
TEST(GenNumber, Strtoul32BitTable)
{
    // Worked numbers: "-1" wraps to 2^32 - 1. "-2147483648" wraps to 2^32 - 2^31 = 2147483648.
    // "-4294967296" has a magnitude of 2^32, one past the 32-bit range, so it saturates to
    // 0xFFFFFFFF with ERANGE. Unlike the 64-bit conversions, a leading backspace stops the parse
    // with nothing consumed. "0x" in base 16 consumes nothing either.
    const ConvCase<uint32_t> cases[] = {
        {"4294967295", 10, 0xFFFFFFFFu, 10, 0},
        {"4294967296", 10, 0xFFFFFFFFu, 10, ERANGE},
        {"99999999999999999999999", 10, 0xFFFFFFFFu, 23, ERANGE},
        {"-1", 10, 4294967295u, 2, 0},
        {"-2147483648", 10, 2147483648u, 11, 0},
        {"-4294967296", 10, 0xFFFFFFFFu, 11, ERANGE},
        {"0x10", 0, 16, 4, 0},
        {"010", 0, 8, 3, 0},
        {" \t\n12", 10, 12, 5, 0},
        {"\b12", 10, 0, 0, 0},  // backspace is no blank here
        {"0x", 16, 0, 0, 0},
        {"5", 40, 0, 0, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        errno = 0;
        char* end = nullptr;
        EXPECT_EQ(gen_strtoul(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.endOffset);
        EXPECT_EQ(errno, c.err);
    }
    // The end pointer is seeded with a non-null value, its own address. That shows a null input
    // actively stores null into it rather than leaving it alone.
    char* end = reinterpret_cast<char*>(&end);
    EXPECT_EQ(gen_strtoul(nullptr, &end, 10), 0u);
    EXPECT_EQ(end, nullptr);
}

// The result is an int. Text within the int range converts silently. "4294967295" reads back as -1
// and leaves exactly one message with code 3. A null text gives 0 here, unlike the conversions in
// the next test.
TEST(GenNumber, StrtouiReportsTruncation)
{
    // Collects the messages raised while it is in scope, so the first conversion can be shown to
    // raise none.
    kvt_test::MessageCapture cap;
    EXPECT_EQ(gen_strtoui("2147483647", nullptr, 10), 2147483647);
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_EQ(gen_strtoui("4294967295", nullptr, 10), -1);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].code, 3u);
    EXPECT_EQ(cap.messages()[0].text, "result of strtoul() call truncated");
    EXPECT_EQ(gen_strtoui(nullptr, nullptr, 10), 0);
}

// A null text makes gen_strtoll and gen_strtoull end the process with exit code 1 and a message on
// stderr. Each call therefore runs in a child process, once for each function, and the check looks
// for that function's own message.
TEST(GenNumber, NullTextIsFatalForOwnConversions)
{
    for (bool sign : {true, false}) {
        auto r = kvt_test::runInChild([sign] {
            if (sign)
                (void)gen_strtoll(nullptr, nullptr, 10);
            else
                (void)gen_strtoull(nullptr, nullptr, 10);
            // Reached only when the call returns instead of ending the child.
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(sign ? "gen_strtoll(): str is NULL" : "gen_strtoull(): str is NULL"),
                  std::string::npos)
            << r.err;
    }
}

// INT64_MIN has no positive counterpart in int64_t, so the expected result is the input unchanged.
TEST(GenNumber, Llabs)
{
    EXPECT_EQ(gen_llabs(-5), 5);
    EXPECT_EQ(gen_llabs(5), 5);
    EXPECT_EQ(gen_llabs(INT64_MIN), INT64_MIN);
}

TEST(GenNumber, CrcCheckValues)
{
    const char* s = "123456789";
    EXPECT_EQ(gen_crc32(s, 9), 0xCBF43926u);  // CRC-32/ISO-HDLC
    // Chained updates give the same result as one pass.
    uint32_t c = gen_crc32_update(s, 4, 0xFFFFFFFFu);
    c = gen_crc32_update(s + 4, 5, c);
    EXPECT_EQ(~c, 0xCBF43926u);
    // CRC-32C through the reflected form with another polynomial.
    EXPECT_EQ(~gen_crc32_lsb(s, 9, 0xFFFFFFFFu, 0x82F63B78u), 0xE3069283u);
    // CRC-32/MPEG-2 through the most-significant-bit-first form.
    uint32_t m = 0xFFFFFFFFu;
    // The MSB-first form updates the CRC through the pointer and returns that same pointer. No
    // final complement is applied, so m is compared as left.
    EXPECT_EQ(gen_crc32_msb(s, 9, &m, 0x04C11DB7u), &m);
    EXPECT_EQ(m, 0x0376E6E7u);
    // A length of 0 leaves the CRC alone.
    uint32_t d = 0x12345678u;
    // With a length of 0 both forms return the seed unchanged, whichever polynomial they use.
    EXPECT_EQ(*gen_crc32_msb_default(s, 0, &d), 0x12345678u);
    EXPECT_EQ(gen_crc32_lsb(s, 0, 0xABCDu, 0xEDB88320u), 0xABCDu);
}

// Encoding writes each byte's low nibble first: 0x12 becomes "21" and 0xAB becomes "ba". Zero
// bytes give an empty string rather than null.
TEST(GenNumber, HexEncodeDecode)
{
    const uint8_t bytes[] = {0x12, 0xAB};
    EXPECT_EQ(take(gen_hex_encode(bytes, 2)), "21ba");
    EXPECT_EQ(take(gen_hex_encode(bytes, 0)), "");

    struct Case {
        const char* text;
        int32_t count;
        std::optional<std::string> bytes;
    };
    // Upper and lower case digits decode alike. An odd trailing digit is dropped, so "21b" yields
    // one byte. Any invalid digit returns null, yet the count still reports the number of whole
    // digit pairs (1 for "2g", 2 for "21bg"). Empty text returns null with a count of 0.
    const Case cases[] = {
        {"21ba", 2, std::string("\x12\xAB", 2)},
        {"21BA", 2, std::string("\x12\xAB", 2)},
        {"21b", 1, std::string("\x12", 1)},
        {"2g", 1, std::nullopt},
        {"21bg", 2, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Seeded with -7 so that each row proves the decoder writes the count, even when it
        // returns null.
        int32_t count = -7;
        uint8_t* out = gen_hex_decode(c.text, &count);
        EXPECT_EQ(count, c.count);
        ASSERT_EQ(out != nullptr, c.bytes.has_value());
        if (out) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(count)), *c.bytes);
            // The decoded buffer comes from the gen allocator and is released through its free
            // hook.
            gen_free_hook(out);
        }
    }
    // Digits in either case map to 0-15; anything else gives -1.
    EXPECT_EQ(gen_hex_digit_value('F'), 15);
    EXPECT_EQ(gen_hex_digit_value('G'), -1);
}

TEST(GenNumber, UnescapeCharTable)
{
    struct Case {
        const char* text;
        int value;
        int advance;
    };
    // Octal takes at most three digits, so "\1014" stops before the '4'. "\777" is 511 and comes
    // back as 255. Hex takes at most two digits after 'x', so "\x414" gives 0x41 and advances 4.
    // "\x" with no hex digit gives 0 after two characters. An unknown escape such as "\q" yields
    // the letter itself. A character without a backslash advances by one.
    const Case cases[] = {
        {"\\101", 'A', 4},   {"\\1014", 'A', 4}, {"\\777", 255, 4}, {"\\0", 0, 2},    {"\\x4", 4, 3},
        {"\\x414", 0x41, 4}, {"\\xg", 0, 2},     {"\\q", 'q', 2},   {"\\a", 7, 2},    {"\\b", 8, 2},
        {"\\f", 12, 2},      {"\\n", 10, 2},     {"\\r", 13, 2},    {"\\t", 9, 2},    {"\\v", 11, 2},
        {"\\\\", '\\', 2},   {"\\?", '?', 2},    {"\\'", '\'', 2},  {"\\\"", '"', 2}, {"z", 'z', 1},
        {"\\", 0, 1},  // backslash at the end: the cursor stays on the NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The cursor is advanced in place, so its distance from the start is the number of
        // characters consumed.
        const char* p = c.text;
        EXPECT_EQ(gen_unescape_char(&p), c.value);
        EXPECT_EQ(p - c.text, c.advance);
    }
}

TEST(GenNumber, EscapeAndQuoteTable)
{
    struct Case {
        const char* name;
        char* (*fn)(const char*);
        const char* in;
        const char* out;
    };
    // Quoting escapes only the quote character and backslash and leaves LF raw. Escaping writes C
    // escapes for controls, with 1-3 as short octal. When an octal digit follows, the full
    // three-digit form is used, so "\1" then '7' cannot read back as "\17". Other text keeps the
    // short form. 0x04 and bytes above 0x7F pass through unchanged.
    const Case cases[] = {
        {"quote embedded quote", gen_quote, "a\"b", "\"a\\\"b\""},
        {"quote leaves LF", gen_quote, "a\nb", "\"a\nb\""},
        {"quote empty", gen_quote, "", "\"\""},
        {"quote backslash", gen_quote, "a\\b", "\"a\\\\b\""},
        {"quote_single", gen_quote_single, "it's", "'it\\'s'"},
        {"escape LF", gen_escape, "a\nb", "a\\nb"},
        {"escape controls", gen_escape, "\x01\x02\x03\a\b\v\f\r\t\x04", "\\1\\2\\3\\a\\b\\v\\f\\r\\t\x04"},
        {"escape quotes", gen_escape, "\"'\\", "\\\"\\'\\\\"},
        {"escape high bytes", gen_escape, "\xC3\xA9\xFF", "\xC3\xA9\xFF"},
        {"escape 1-3 before an octal digit", gen_escape,
         "\x01"
         "7\x02"
         "0\x03"
         "3",
         "\\0017\\0020\\0033"},
        {"escape 1-3 before other text", gen_escape,
         "\x01"
         "8\x02"
         "a\x03",
         "\\18\\2a\\3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(take(c.fn(c.in)), c.out);
    }
    // A null input gives a null result, which take reports as no value.
    EXPECT_EQ(take(gen_escape_string(nullptr, '"', 1)), std::nullopt);
}

TEST(GenNumber, UnquoteTable)
{
    struct Case {
        const char* name;
        std::optional<std::string> got;
        std::optional<std::string> want;
    };
    // gen_unquote drops every unescaped quote character wherever it sits; text that does not start
    // with a quote only has its escapes decoded. With its last argument 0, gen_unquote_char keeps
    // the backslash but still drops the quote after it. A trailing lone backslash vanishes on
    // unescape. gen_strip_quotes leaves escapes raw inside single quotes, decodes them inside
    // double quotes, and drops an unmatched opening quote. gen_quote_if_needed uses double quotes
    // with escaping when its flag is 1, single quotes when it is 0, and leaves "ab" alone.
    const Case cases[] = {
        {"double quotes dropped", take(gen_unquote("\"a\"b\"")), "ab"},
        {"single quotes dropped", take(gen_unquote("'a b'")), "a b"},
        {"no quote: escapes only", take(gen_unquote("a\\tb\"")), "a\tb\""},
        {"empty", take(gen_unquote("")), ""},
        {"null", take(gen_unquote(nullptr)), std::nullopt},
        {"escaped quote kept", take(gen_unquote_double("\"x\\\"y\"")), "x\"y"},
        {"undecoded", take(gen_unquote_char("a\\\"b", '"', 0)), "a\\b"},
        {"unquote_single", take(gen_unquote_single("'a\\'b'")), "a'b"},
        {"unescape", take(gen_unescape("a\\\\b\\")), "a\\b"},
        {"strip single", take(gen_strip_quotes("'a\\n'")), "a\\n"},
        {"strip double", take(gen_strip_quotes("\"a\\n\"")), "a\n"},
        {"strip unterminated", take(gen_strip_quotes("'abc")), "abc"},
        {"strip lone quote", take(gen_strip_quotes("'")), ""},
        {"strip plain", take(gen_strip_quotes("plain")), "plain"},
        {"strip null", take(gen_strip_quotes(nullptr)), std::nullopt},
        {"if needed, escaped", take(gen_quote_if_needed("a b", 1)), "\"a b\""},
        {"if needed, single", take(gen_quote_if_needed("a\"b", 0)), "'a\"b'"},
        {"not needed", take(gen_quote_if_needed("ab", 1)), "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
    // A null string needs no quotes, and neither does one whose only unusual character is a tab.
    EXPECT_EQ(gen_needs_quotes(nullptr), 0);
    EXPECT_EQ(gen_needs_quotes("a\tb"), 0);
}

TEST(GenNumber, QuoteRoundTripsRandomAscii)
{
    // A fixed seed keeps the 2000 strings the same on every run. Characters start at 1 because a
    // NUL would end the C string early.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> ch(1, 127), len(0, 40);
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        for (int n = len(rng); n > 0; --n) s.push_back(static_cast<char>(ch(rng)));
        char* q = gen_quote(s.c_str());
        EXPECT_EQ(take(gen_unquote(q)), s) << q;
        gen_free_hook(q);
    }
}

TEST(GenNumber, EscapeRoundTripsControlsBesideDigits)
{
    std::mt19937 rng(11);
    // The alphabet puts control codes, quotes and backslash next to octal digits, other digits and
    // 'x'. Short octal escapes therefore land next to characters that could extend them, and
    // escape then unescape must still give the input back.
    const std::string alphabet = std::string("\x01\x02\x03\a\b\t\n\v\f\r\\\"'") + "0123456789abx";
    std::uniform_int_distribution<size_t> ch(0, alphabet.size() - 1), len(0, 12);
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        for (size_t n = len(rng); n > 0; --n) s.push_back(alphabet[ch(rng)]);
        char* e = gen_escape(s.c_str());
        EXPECT_EQ(take(gen_unescape(e)), s) << e;
        gen_free_hook(e);
    }
}

TEST(GenNumber, BytesAndSwaps)
{
    uint8_t b[4];
    // A flag of 1 stores the value most significant byte first; 0 stores it least significant
    // first.
    ASSERT_EQ(gen_u32_to_bytes(0x11223344u, b, 1), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "\x11\x22\x33\x44");
    ASSERT_EQ(gen_u32_to_bytes(0x11223344u, b, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "\x44\x33\x22\x11");
    uint32_t v = 0;
    // b now holds 44 33 22 11, so reading it least significant first rebuilds 0x11223344, and
    // reading it most significant first gives 0x44332211. Both directions return 1.
    EXPECT_EQ(gen_bytes_to_u32(b, &v, 0), 1);
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(gen_bytes_to_u32(b, &v, 1), 1);
    EXPECT_EQ(v, 0x44332211u);
    // Any null buffer or output pointer makes these return 0.
    EXPECT_EQ(gen_u32_to_bytes(1, nullptr, 1), 0);
    EXPECT_EQ(gen_bytes_to_u32(nullptr, &v, 1), 0);
    EXPECT_EQ(gen_bytes_to_u32(b, nullptr, 1), 0);

    // Only the low 16 bits are swapped: 0x1234 becomes 0x3412 and the upper half is dropped.
    EXPECT_EQ(gen_swap16(0xAABB1234u), 0x3412u);
    EXPECT_EQ(gen_swap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(gen_swap64(0x1122334455667788ull), 0x8877665544332211ull);
}

TEST(GenNumber, SwitchEndianTable)
{
    struct Case {
        uint64_t unit;
        int result;
        const char* after;
    };
    // Each run of unit bytes is reversed in place. Unit 3 turns "abcdef" into "cbafed", unit 1
    // changes nothing and unit 6 reverses the whole buffer. Unit 4 does not divide 6, so the call
    // returns 0 with the buffer untouched and one message.
    const Case cases[] = {
        {4, 0, "abcdef"}, {2, 1, "badcfe"}, {3, 1, "cbafed"},
        {1, 1, "abcdef"}, {6, 1, "fedcba"}, {0, 0, "abcdef"},  // unit 0 is refused, not divided by
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit);
        char buf[] = "abcdef";
        // A fresh capture for each row, so that a message from an earlier row is not counted
        // again.
        kvt_test::MessageCapture cap;
        EXPECT_EQ(gen_switch_endian(buf, 6, c.unit), c.result);
        EXPECT_STREQ(buf, c.after);
        if (c.result == 0) {
            ASSERT_EQ(cap.messages().size(), 1u);
            EXPECT_EQ(cap.messages()[0].code, 3u);
            EXPECT_EQ(cap.messages()[0].text,
                      "[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
        } else {
            EXPECT_TRUE(cap.messages().empty());
        }
    }
    kvt_test::MessageCapture cap;
    // A null buffer is refused with the same single message.
    EXPECT_EQ(gen_switch_endian(nullptr, 4, 2), 0);
    EXPECT_EQ(cap.messages().size(), 1u);
}

TEST(GenNumber, CopyStream)
{
    struct Case {
        int64_t count;
        int result;
        std::string copied;
        long srcPosAfter;
    };
    // 2500 filler bytes after "abcdefg" make a 2507-byte source for the whole-stream rows.
    const std::string data(2500, 'x');
    const std::string src = "abcdefg" + data;
    // An odd count reads one extra source byte that is not written, so copying 3 leaves the source
    // at 4. A count of -1 copies everything. A count past the end copies what exists and returns
    // -1.
    const Case cases[] = {
        {3, 0, "abc", 4},  // odd count: one filler byte consumed
        {4, 0, "abcd", 4},
        {0, 0, "", 0},
        {-1, 0, src, static_cast<long>(src.size())},
        {static_cast<int64_t>(src.size()) + 5, -1, src, static_cast<long>(src.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        FILE* in = tmpfile();
        FILE* out = tmpfile();
        ASSERT_TRUE(in && out);
        fwrite(src.data(), 1, src.size(), in);
        rewind(in);
        EXPECT_EQ(gen_copy_stream(in, out, c.count), c.result);
        EXPECT_EQ(ftell(in), c.srcPosAfter);
        // The destination's position after the copy gives the number of bytes written; the stream
        // is then rewound to read them back.
        std::string got(static_cast<size_t>(ftell(out)), '\0');
        rewind(out);
        // Skips fread for an empty result, where &got[0] would point at no data.
        if (!got.empty()) {
            ASSERT_EQ(fread(&got[0], 1, got.size(), out), got.size());
        }
        EXPECT_EQ(got, c.copied);
        fclose(in);
        fclose(out);
    }
    // A destination that takes nothing.
    FILE* in = tmpfile();
    fwrite("abc", 1, 3, in);
    rewind(in);
    // Opened read-only, so every write fails and the copy reports -2.
    FILE* ro = fopen("/dev/null", "r");
    ASSERT_TRUE(ro);
    EXPECT_EQ(gen_copy_stream(in, ro, 3), -2);
    fclose(ro);
    fclose(in);
}

}  // namespace
