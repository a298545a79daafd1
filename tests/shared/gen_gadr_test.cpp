// Target addresses: modes and encodings, the special values, validity,
// formatting and scanning, arithmetic with carries, comparisons, scaling,
// alignment and range tests, in every address mode.
#include "shared/gen_gadr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fresh_scenario.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::MessageCapture;

// Mode numbers as gadr_set_mode and gadr_get_mode use them. ModeTable ties 0 to "16bit", 1 to
// "16bit-16seg", 2 to "32bit" and 3 to "64bit".
constexpr uint32_t M16 = 0, M1616 = 1, M32 = 2, M64 = 3;
// A word with every bit set. The no-address value that gadr_set_invalid produces is A(ONES, ONES).
constexpr uint32_t ONES = 0xFFFFFFFFu;

// A value written the way it prints: high word first.
constexpr gadr A(uint32_t high, uint32_t low)
{
    // Arguments come high word first so a literal reads like the printed form: A(1, 0) is the
    // value printed as 0x00000001_00000000.
    gadr a;
    a.low = low;
    a.high = high;
    return a;
}

// Prints both words zero-padded to eight digits whatever the mode. Comparisons of hex() strings
// therefore also catch changes to a word the current mode ignores, and a failing check shows the
// whole value: A(1, 0x10) gives "00000001_00000010".
std::string hex(const gadr& a)
{
    std::ostringstream s;
    s << std::hex << std::setfill('0') << std::setw(8) << a.high << '_' << std::setw(8) << a.low;
    return s.str();
}

// Sets the address mode for a scope and puts the previous one back.
class ModeScope {
public:
    // gadr_set_mode returns the mode it replaces, as
    // SetModeReturnsThePreviousModeAndRefusesUnknownModes checks. That return value is kept here
    // for the destructor.
    explicit ModeScope(uint32_t mode) : previous_(gadr_set_mode(mode)) {}
    // The mode is restored even when an ASSERT leaves the scope early, so a failing case cannot
    // change the mode that later cases and tests start in.
    ~ModeScope() { gadr_set_mode(previous_); }
    ModeScope(const ModeScope&) = delete;
    // Copying is deleted so that exactly one object restores a given previous mode.
    ModeScope& operator=(const ModeScope&) = delete;

private:
    uint32_t previous_;
};

// Builds the failure text for the expect-no-messages checks. The separator goes only between
// entries, so an empty list gives an empty string and one message appears without a separator.
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += " | ";
        out += t;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Mode and encoding

// A newly started process reads addresses as 32-bit ones.
KVT_FRESH_SCENARIO(gadr_initial_mode)
{
    (void)args;
    // The parent reads this "mode N" line back with kvt_fresh::field. The exit code says
    // separately whether gadr_is_32bit agrees.
    kvt_fresh::report("mode " + std::to_string(gadr_get_mode()));
    return gadr_is_32bit() ? 0 : 1;
}

TEST(Gadr, StartsInThirtyTwoBitMode)
{
    // The scenario runs in a new child process, so no mode set by an earlier test in this process
    // can affect what is reported as the starting mode.
    const kvt_fresh::Outcome out = kvt_fresh::run("gadr_initial_mode", {});
    ASSERT_TRUE(out.child.exited) << out.child.err;
    EXPECT_EQ(out.child.exitCode, 0);
    // "2" is M32 written as text.
    EXPECT_EQ(kvt_fresh::field(out, "mode"), "2");
}

TEST(Gadr, ModeTable)
{
    struct Case {
        uint32_t mode;
        const char* name;
        uint8_t encoding;
        uint32_t adrSize, segSize;
    };
    // Each row must hold both ways round: mode to encoding and back, and the byte sizes (address,
    // segment) to the mode. Only the segmented mode has a nonzero segment size.
    const Case cases[] = {
        {0, "16bit", 2, 2, 0},
        {1, "16bit-16seg", 0x42, 2, 2},
        {2, "32bit", 4, 4, 0},
        {3, "64bit", 8, 8, 0},
    };
    // One capture spans every row, so a message from any mode fails the single check after the
    // loop.
    MessageCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeScope scope(c.mode);
        EXPECT_EQ(gadr_get_mode(), c.mode);
        EXPECT_EQ(gadr_is_16bit(), c.mode == 0);
        EXPECT_EQ(gadr_is_16bit_16seg(), c.mode == 1);
        EXPECT_EQ(gadr_is_32bit(), c.mode == 2);
        EXPECT_EQ(gadr_is_64bit(), c.mode == 3);
        EXPECT_STREQ(adr_name_from_mode(c.mode), c.name);
        EXPECT_EQ(gadr_encoding_from_mode(c.mode), c.encoding);
        EXPECT_EQ(gadr_mode_from_encoding(c.encoding), c.mode);
        // For example, (2, 2) must select M1616, while (2, 0) selects M16.
        EXPECT_EQ(gadr_get_mode_for_adr_byte_size(c.adrSize, c.segSize), c.mode);
    }
    EXPECT_TRUE(capture.messages().empty()) << joined(capture.texts());
}

TEST(Gadr, SetModeReturnsThePreviousModeAndRefusesUnknownModes)
{
    // The direct gadr_set_mode calls below change the mode without restoring it, so this scope
    // puts back whatever mode the test started in.
    ModeScope scope(M32);
    MessageCapture capture;
    EXPECT_EQ(gadr_set_mode(M64), M32);
    // Setting the mode that is already current is allowed and returns that same mode.
    EXPECT_EQ(gadr_set_mode(M64), M64);
    // An unknown mode is refused. The call still returns the current mode, M64, and leaves it in
    // force.
    EXPECT_EQ(gadr_set_mode(4), M64);
    EXPECT_EQ(gadr_get_mode(), M64);
    // Only the refused call reports anything, with code 3. The two valid calls before it must stay
    // silent.
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, 3u);
    EXPECT_EQ(capture.messages()[0].text, "[gadr_set_mode]: unknown mode!");
}

TEST(Gadr, BadModesSizesAndEncodingsGiveAnErrorAndTheFallback)
{
    struct Case {
        const char* name;
        // A captureless lambda converts to this plain function pointer. Every call is squeezed
        // into a uint32_t so that one table can hold name, encoding and mode results.
        uint32_t (*call)();
        uint32_t fallback;
        const char* error;
    };
    // The fallbacks are the M32 row of ModeTable: mode 2 and encoding 4. For a name, the "unknown"
    // text maps to 1. Encoding 0x142 must be refused rather than read as its low byte 0x42.
    const Case cases[] = {
        {"name of mode 4", [] { return adr_name_from_mode(4) == std::string("unknown") ? 1u : 0u; }, 1,
         "[adr_name_from_mode]: unknown mode!"},
        {"encoding of mode 7", [] { return uint32_t{gadr_encoding_from_mode(7)}; }, 4,
         "[gadr_encoding_from_mode]: unknown mode!"},
        {"mode of encoding 0x44", [] { return gadr_mode_from_encoding(0x44); }, 2,
         "[gadr_mode_from_encoding]: unknown mode!"},
        {"mode of encoding 0x142", [] { return gadr_mode_from_encoding(0x142); }, 2,
         "[gadr_mode_from_encoding]: unknown mode!"},
        {"size 3", [] { return gadr_get_mode_for_adr_byte_size(3, 0); }, 2,
         "[gadr_get_mode_for_adr_byte_size]: bad adr parameters"},
        {"size 4 with a segment", [] { return gadr_get_mode_for_adr_byte_size(4, 2); }, 2,
         "[gadr_get_mode_for_adr_byte_size]: bad adr parameters"},
        {"size 2 with a 4-byte segment", [] { return gadr_get_mode_for_adr_byte_size(2, 4); }, 2,
         "[gadr_get_mode_for_adr_byte_size]: bad adr parameters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per row, so each bad call must report exactly one message by itself.
        MessageCapture capture;
        EXPECT_EQ(c.call(), c.fallback);
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages()[0].code, 3u);
        EXPECT_EQ(capture.messages()[0].text, c.error);
    }
}

// ---------------------------------------------------------------------------
// Values

TEST(Gadr, SettersAndTheNoAddressValue)
{
    // Starting from A(7, 7) means each setter has to overwrite both words. Setters return their
    // target, which lets the next lines chain them.
    gadr a = A(7, 7);
    EXPECT_EQ(gadr_set_u64(&a, 0x123456789abcdef0ull), &a);
    EXPECT_EQ(hex(a), "12345678_9abcdef0");
    EXPECT_EQ(gadr_to_u64(&a), 0x123456789abcdef0ull);
    // Setting a 32-bit number clears the high word.
    EXPECT_EQ(gadr_set_u32(&a, 0x89abcdefu), &a);
    EXPECT_EQ(hex(a), "00000000_89abcdef");
    gadr b;
    // b keeps 0x1_00000000 and is used again as the addend in the loop below.
    EXPECT_EQ(gadr_copy(&b, gadr_set_u64(&a, 0x100000000ull)), &b);
    EXPECT_EQ(hex(b), "00000001_00000000");
    EXPECT_EQ(gadr_set_zero(&a), &a);
    EXPECT_EQ(hex(a), "00000000_00000000");
    EXPECT_EQ(gadr_set_invalid(&a), &a);
    EXPECT_EQ(hex(a), "ffffffff_ffffffff");
    EXPECT_EQ(gadr_to_u64(&a), UINT64_MAX);

    // The no-address value is invalid, passes the check and stays what it
    // is in every mode.
    for (uint32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        ModeScope scope(mode);
        MessageCapture capture;
        gadr none;
        gadr_set_invalid(&none);
        EXPECT_TRUE(gadr_is_invalid(&none));
        EXPECT_FALSE(gadr_is_valid(&none));
        EXPECT_TRUE(gadr_is_zero_or_invalid(&none));
        EXPECT_FALSE(gadr_is_usable(&none));
        // With report set, the check accepts the all-ones value in every mode and gives no
        // message. This holds even in M16, where a nonzero high word otherwise fails, as in
        // CheckClearsTheHighWordOfMisshapenValues.
        EXPECT_TRUE(gadr_check(&none, true));
        // Each operation must keep the value invalid and stay silent. In M32, scale_up clears the
        // high word, as "32 scale up keeps an invalid low" shows with A(1, ONES) becoming A(0,
        // ONES). That is why the exact pattern is not checked in that mode.
        gadr_scale_up(&none, 4);
        gadr_scale_down(&none, 2);
        gadr_align_up(&none, 0x10);
        gadr_align_down(&none, 0x10);
        gadr_add_i32_to_valid(&none, 1);
        gadr_add_to_valid(&none, &b);
        if (mode != M32) {  // the 32-bit scaling clears high by design
            EXPECT_EQ(hex(none), "ffffffff_ffffffff");
        }
        EXPECT_TRUE(gadr_is_invalid(&none));
        EXPECT_TRUE(capture.messages().empty()) << joined(capture.texts());
    }
}

TEST(Gadr, SignExtendWidensOnlyInSixtyFourBitMode)
{
    struct Case {
        uint32_t mode;
        gadr in, out;
    };
    // Only M64 widens. There, bit 31 of the low word is copied into a zero high word. A nonzero
    // high word, as in A(1, 0x80000000), is left alone. M32 and M16 values never change.
    const Case cases[] = {
        {M64, A(0, 0x80000000), A(ONES, 0x80000000)},
        {M64, A(0, 0x7FFFFFFF), A(0, 0x7FFFFFFF)},
        {M64, A(1, 0x80000000), A(1, 0x80000000)},
        {M32, A(0, 0x80000000), A(0, 0x80000000)},
        {M16, A(0, 0x8000), A(0, 0x8000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << hex(c.in));
        ModeScope scope(c.mode);
        gadr a = c.in;
        EXPECT_EQ(gadr_sign_extend(&a), &a);
        EXPECT_EQ(hex(a), hex(c.out));
    }
}

TEST(Gadr, ValidityAndZeroTestsByMode)
{
    struct Case {
        uint32_t mode;
        gadr a;
        bool zero, invalid, zeroOrInvalid, usable;
    };
    // Usable is not simply "not zero and not invalid". In M16, A(0, 0x00050000) and in M32, A(1,
    // 0) are neither zero nor usable. In M32 any all-ones low word is invalid. In M64 only both
    // words all ones is invalid, so A(0, ONES) is usable.
    const Case cases[] = {
        {M16, A(0, 0), true, false, true, false},
        {M16, A(0, 0x1234), false, false, false, true},
        {M16, A(0, 0xFFFF), false, true, true, false},
        {M16, A(0, 0x0005FFFF), false, true, true, false},  // offset 0xFFFF whatever the segment
        {M16, A(0, 0x00050000), false, false, false, false},
        {M1616, A(0, 0x00050000), true, false, false, false},  // segment ignored by the zero test
        {M1616, A(0, 0x00050001), false, false, false, true},
        {M1616, A(0, 0x0005FFFF), false, true, true, false},
        {M32, A(0, 0), true, false, true, false},
        {M32, A(1, 0), false, false, true, false},
        {M32, A(0, ONES), false, true, true, false},
        {M32, A(5, ONES), false, true, true, false},
        {M32, A(0, 0x1000), false, false, false, true},
        {M64, A(0, 0), true, false, true, false},
        {M64, A(0, ONES), false, false, false, true},
        {M64, A(ONES, 0), false, false, false, true},
        {M64, A(ONES, ONES), false, true, true, false},
        {M64, A(1, 0), false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << hex(c.a));
        ModeScope scope(c.mode);
        EXPECT_EQ(gadr_is_zero(&c.a), c.zero);
        EXPECT_EQ(gadr_is_nonzero(&c.a), !c.zero);
        EXPECT_EQ(gadr_is_invalid(&c.a), c.invalid);
        EXPECT_EQ(gadr_is_valid(&c.a), !c.invalid);
        EXPECT_EQ(gadr_is_zero_or_invalid(&c.a), c.zeroOrInvalid);
        EXPECT_EQ(gadr_is_usable(&c.a), c.usable);
    }
}

TEST(Gadr, CheckClearsTheHighWordOfMisshapenValues)
{
    struct Case {
        uint32_t mode;
        gadr in;
        bool ok;
        gadr out;
        const char* warning;  // with report set; null: none
    };
    // Failing values get a code 4 warning. M16 clears a nonzero high word but leaves segment bits
    // in the low word. M1616 accepts a segment but not a high word. M32 accepts any low word. M64
    // accepts everything.
    const Case cases[] = {
        {M16, A(0, 0x1234), true, A(0, 0x1234), nullptr},
        {M16, A(0, ONES), true, A(0, ONES), nullptr},
        {M16, A(0, 0x00011234), false, A(0, 0x00011234), "gadr: invalid 16bit address format"},
        {M16, A(2, 0x1234), false, A(0, 0x1234), "gadr: invalid 16bit address format"},
        {M1616, A(0, 0x00011234), true, A(0, 0x00011234), nullptr},
        {M1616, A(3, 0x00011234), false, A(0, 0x00011234), "gadr: invalid 16bit_16seg address format"},
        {M32, A(1, 0x10), false, A(0, 0x10), "gadr: invalid 32bit address format"},
        {M32, A(0, ONES), true, A(0, ONES), nullptr},
        {M64, A(0x1234, 0x5678), true, A(0x1234, 0x5678), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << hex(c.in));
        ModeScope scope(c.mode);
        // The value must be repaired and the result returned the same way whether report is set or
        // not. Only the warning depends on report.
        for (bool report : {true, false}) {
            MessageCapture capture;
            gadr a = c.in;
            EXPECT_EQ(gadr_check(&a, report), c.ok);
            EXPECT_EQ(hex(a), hex(c.out));
            if (report && c.warning) {
                ASSERT_EQ(capture.messages().size(), 1u);
                EXPECT_EQ(capture.messages()[0].code, 4u);
                EXPECT_EQ(capture.messages()[0].text, c.warning);
            } else {
                EXPECT_TRUE(capture.messages().empty()) << joined(capture.texts());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Formatting and scanning

TEST(Gadr, FormatsEveryModeExactly)
{
    struct Case {
        uint32_t mode;
        gadr a;
        const char* full;
        const char* brief;
    };
    // The full form pads to the mode's width: 4 digits in M16, 8 in M32, and two groups of 8 in
    // M64. M1616 prints 8 digits only when the segment is nonzero. The short form drops leading
    // zeros but keeps the low group at 8 digits once the high word shows: A(1, 0) gives
    // "0x1_00000000".
    const Case cases[] = {
        {M16, A(0, 0x12), "0x0012", "0x12"},
        {M16, A(0, 0x0007ABCD), "0xabcd", "0xabcd"},  // the segment is not part of the value
        {M16, A(0, 0), "0x0000", "0x0"},
        {M1616, A(0, 0x12), "0x0012", "0x12"},
        {M1616, A(0, 0x00120034), "0x00120034", "0x120034"},
        {M1616, A(0, 0xABCD0001), "0xabcd0001", "0xabcd0001"},
        {M32, A(0, 0x1234), "0x00001234", "0x1234"},
        {M32, A(9, 0xDEADBEEF), "0xdeadbeef", "0xdeadbeef"},
        {M32, A(0, 0), "0x00000000", "0x0"},
        {M64, A(1, 0), "0x00000001_00000000", "0x1_00000000"},
        {M64, A(0, 0x1234), "0x00000000_00001234", "0x1234"},
        {M64, A(0xABCDEF01, 0x23456789), "0xabcdef01_23456789", "0xabcdef01_23456789"},
        {M64, A(ONES, ONES), "0xffffffff_ffffffff", "0xffffffff_ffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << hex(c.a));
        ModeScope scope(c.mode);
        EXPECT_STREQ(gadr_to_string(&c.a), c.full);
        EXPECT_STREQ(gadr_to_short_string(&c.a), c.brief);
    }
}

TEST(Gadr, FormattedTextSurvivesSevenFurtherFormats)
{
    ModeScope scope(M64);
    std::vector<const char*> texts;
    // Odd i gives the full form and even i the short form. For i = 6 the value is A(6,
    // 0x66666666), whose short form is "0x6_66666666".
    for (uint32_t i = 0; i < 8; ++i) {
        const gadr a = A(i, i * 0x11111111u);
        texts.push_back(i % 2 ? gadr_to_string(&a) : gadr_to_short_string(&a));
    }
    EXPECT_STREQ(texts[0], "0x0");
    EXPECT_STREQ(texts[1], "0x00000001_11111111");
    EXPECT_STREQ(texts[6], "0x6_66666666");
    EXPECT_STREQ(texts[7], "0x00000007_77777777");
    // The first pointer must still read "0x0" after seven more formats, and no later call may hand
    // back that same buffer.
    for (size_t i = 1; i < texts.size(); ++i) EXPECT_NE(texts[i], texts[0]);
}

struct ScanCase {
    const char* name;
    uint32_t mode;
    const char* text;
    uint32_t scale;
    gadr value;
    // Counted from the start of text, so leading blanks that were skipped count, but only when an
    // address follows them.
    int consumed;       // characters read
    const char* error;  // null: none
};

TEST(Gadr, ScanTable)
{
    const char* const badScale = "[gadr_scan]: illegal scale factor";
    // The rows show these rules. An underscore after a full eight-digit group is always consumed,
    // while after a shorter group it is taken only when eight digits follow. Scaling divides only
    // in M32 and M16, and M16 scales before cutting: 0x24680 / 2 is 0x12340, cut to 0x2340. Where
    // no digit follows the blanks, the returned pointer is the start of text. A lone prefix reads
    // as the zero before the x.
    const ScanCase cases[] = {
        {"long form", M64, "0x12345678_9abc", 1, A(0x1234, 0x56789abc), 15, nullptr},
        {"eight digits alone", M64, "12345678", 1, A(0, 0x12345678), 8, nullptr},
        {"sixteen digits without separator", M64, "123456789ABCDEF0", 1, A(0x12345678, 0x9abcdef0), 16,
         nullptr},
        {"full second group", M64, "0X00000001_00000000 rest", 1, A(1, 0), 19, nullptr},
        {"digits beyond sixteen stay", M64, "11111111_222222223", 1, A(0x11111111, 0x22222222), 17, nullptr},
        {"underscore without digits", M64, "12345678_x", 1, A(0, 0x12345678), 9, nullptr},
        {"short form of a high word", M64, "0x1_00000000", 1, A(1, 0), 12, nullptr},
        {"short group with a short tail stops", M64, "dead_beef", 1, A(0, 0xdead), 4, nullptr},
        {"blanks and control characters", M64, "\b\t\n\v\f\r 0xAbC;", 1, A(0, 0xabc), 12, nullptr},
        {"scale is an error in 64-bit mode", M64, "0x1000", 4, A(0, 0x1000), 6, badScale},
        {"scaled 32-bit", M32, "0x1000", 4, A(0, 0x400), 6, nullptr},
        {"32-bit keeps the low word", M32, "0x12345678_9abcdef0", 1, A(0, 0x9abcdef0), 19, nullptr},
        {"scale 0 is an error", M32, "0x1000", 0, A(0, 0x1000), 6, badScale},
        {"16-bit cuts to the offset", M16, "0x12345", 1, A(0, 0x2345), 7, nullptr},
        {"16-bit scales before cutting", M16, "0x24680", 2, A(0, 0x2340), 7, nullptr},
        {"segmented form is not read", M1616, "0x00120034", 1, A(0, 0x0034), 10, nullptr},
        {"no digits", M32, "  g0", 1, A(0, 0), 0, nullptr},
        {"prefix without digits is a zero", M32, "  0xg", 1, A(0, 0), 3, nullptr},
        {"blanks only", M64, " \t ", 1, A(0, 0), 0, nullptr},
        {"empty", M64, "", 1, A(0, 0), 0, nullptr},
        {"a lone zero", M32, "0", 1, A(0, 0), 1, nullptr},
        {"zero before x without digits", M32, "0x", 1, A(0, 0), 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeScope scope(c.mode);
        MessageCapture capture;
        // Prefilled so that every row, including ones that read nothing, must overwrite both
        // words; those rows expect zero.
        gadr a = A(7, 7);
        const char* end = gadr_scan(c.text, c.scale, &a);
        EXPECT_EQ(hex(a), hex(c.value));
        EXPECT_EQ(end - c.text, c.consumed);
        if (c.error) {
            ASSERT_EQ(capture.messages().size(), 1u);
            EXPECT_EQ(capture.messages()[0].code, 3u);
            EXPECT_EQ(capture.messages()[0].text, c.error);
        } else {
            EXPECT_TRUE(capture.messages().empty()) << joined(capture.texts());
        }
    }

    gadr a = A(7, 7);
    // A null text returns null and still zeroes the target.
    EXPECT_EQ(gadr_scan(nullptr, 1, &a), nullptr);
    EXPECT_EQ(hex(a), "00000000_00000000");
}

TEST(Gadr, ScanNextWalksAListOfAddresses)
{
    ModeScope scope(M64);
    const char* text = "10 0x20\t00000001_00000030 0x4_00000000  ";
    const char* pos = text;
    std::vector<std::string> read;
    gadr a;
    while (gadr_scan_next(&pos, 1, &a)) read.push_back(hex(a));
    EXPECT_EQ(read, (std::vector<std::string>{"00000000_00000010", "00000000_00000020", "00000001_00000030",
                                              "00000004_00000000"}));
    // The final failed call leaves pos where the last address ended, in front of the two trailing
    // blanks.
    EXPECT_EQ(pos - text, static_cast<long>(strlen(text)) - 2);  // the trailing blanks hold no address

    const char* none = nullptr;
    // A null text pointer reports no address and stays null.
    EXPECT_FALSE(gadr_scan_next(&none, 1, &a));
    EXPECT_EQ(none, nullptr);
}

TEST(Gadr, FormattedAddressesScanBackInEveryMode)
{
    // A fixed seed makes the random values, and so any failure, repeat from run to run.
    std::mt19937_64 rng(0x6164);
    std::vector<uint64_t> values = {0,
                                    1,
                                    0xFFFF,
                                    0x10000,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFF,
                                    0x100000000ull,
                                    0x123456789abcdef0ull,
                                    UINT64_MAX};
    // A random shift of 0 to 63 spreads values over every magnitude, so short forms, long forms
    // and both word layouts all occur.
    for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64));
    for (uint32_t mode = 0; mode < 4; ++mode) {
        ModeScope scope(mode);
        for (uint64_t v : values) {
            gadr a;
            gadr_set_u64(&a, v);
            // What the mode holds of the value: the offset, the low word or
            // both words (the segmented form prints its segment but reads
            // only the offset back).
            gadr want = a;
            // For example, 0x123456789abcdef0 must scan back as A(0, 0xdef0) in both 16-bit modes
            // and as A(0, 0x9abcdef0) in M32.
            if (mode == M16 || mode == M1616)
                want = A(0, a.low & 0xFFFF);
            else if (mode == M32)
                want = A(0, a.low);
            for (bool brief : {false, true}) {
                const std::string text = brief ? gadr_to_short_string(&a) : gadr_to_string(&a);
                SCOPED_TRACE(testing::Message() << "mode " << mode << " " << text);
                gadr back = A(7, 7);
                // The scan must consume the entire printed text, so neither form may print
                // anything the scanner stops at.
                EXPECT_EQ(gadr_scan(text.c_str(), 1, &back), text.c_str() + text.size());
                EXPECT_EQ(hex(back), hex(want));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Arithmetic

enum class Op {
    // Names without To or From write a new result into r from a (and b). To and From forms update
    // r in place, and the Valid forms act only on a valid r.
    Add,
    AddTo,
    AddToValid,
    AddI32,
    AddI32To,
    AddI32ToValid,
    AddU64,
    AddU64To,
    Sub,
    SubFrom,
    SubI32,
    SubI32From,
    SubU64,
    SubU64From,
};

struct ArithCase {
    const char* name;
    uint32_t mode;
    Op op;
    gadr a;
    // Read only by the two-address operations; the rest pass Z.
    gadr b;     // the second address
    int64_t n;  // the i32 or u64 number
    gadr want;
};

// Every call returns its target, which the table checks against &r.
gadr* apply(Op op, gadr* r, const gadr* a, const gadr* b, int64_t n)
{
    // n is cut to 32 bits for the i32 forms and reinterpreted for the u64 forms. Each operation
    // reads only the one it needs.
    const int32_t i = static_cast<int32_t>(n);
    const uint64_t u = static_cast<uint64_t>(n);
    switch (op) {
        case Op::Add:
            return gadr_add(r, a, b);
        case Op::AddTo:
            return gadr_add_to(r, b);
        case Op::AddToValid:
            return gadr_add_to_valid(r, b);
        case Op::AddI32:
            return gadr_add_i32(r, a, i);
        case Op::AddI32To:
            return gadr_add_i32_to(r, i);
        case Op::AddI32ToValid:
            return gadr_add_i32_to_valid(r, i);
        case Op::AddU64:
            return gadr_add_u64(r, a, u);
        case Op::AddU64To:
            return gadr_add_u64_to(r, u);
        case Op::Sub:
            return gadr_sub(r, a, b);
        case Op::SubFrom:
            return gadr_sub_from(r, b);
        case Op::SubI32:
            return gadr_sub_i32(r, a, i);
        case Op::SubI32From:
            return gadr_sub_i32_from(r, i);
        case Op::SubU64:
            return gadr_sub_u64(r, a, u);
        case Op::SubU64From:
            return gadr_sub_u64_from(r, u);
    }
    // Only reached for an Op the switch lacks. The null it returns then fails the pointer check in
    // ArithmeticTable.
    return nullptr;
}

bool isInPlace(Op op)
{
    // In-place forms ignore a and start from r, so the table loads c.a into r for them.
    return op == Op::AddTo || op == Op::AddToValid || op == Op::AddI32To || op == Op::AddI32ToValid ||
           op == Op::AddU64To || op == Op::SubFrom || op == Op::SubI32From || op == Op::SubU64From;
}

TEST(Gadr, ArithmeticTable)
{
    const gadr Z = A(0, 0);
    // Worked example for "64 add carries into both": 0x80000000 + 0x80000001 leaves low 1 with a
    // carry, and the high words give 0x10 + 0x20 + 1 = 0x31. In M1616 segment and offset add
    // separately: 0xFFF0 + 0x20 gives offset 0x0010 with no carry into the segment.
    const ArithCase cases[] = {
        // 64-bit: carry and borrow between the words, i32 numbers widened
        // with their sign.
        {"64 add carries", M64, Op::Add, A(0, ONES), A(0, 1), 0, A(1, 0)},
        {"64 add carries into both", M64, Op::Add, A(0x10, 0x80000000), A(0x20, 0x80000001), 0, A(0x31, 1)},
        {"64 add wraps at 64 bits", M64, Op::Add, A(ONES, ONES), A(0, 2), 0, A(0, 1)},
        {"64 add_to carries", M64, Op::AddTo, A(0, 0xFFFFFFF0), A(0, 0x20), 0, A(1, 0x10)},
        {"64 sub borrows", M64, Op::Sub, A(1, 0), A(0, 1), 0, A(0, ONES)},
        {"64 sub_from borrows", M64, Op::SubFrom, A(2, 5), A(0, 6), 0, A(1, ONES)},
        {"64 add_i32 negative borrows", M64, Op::AddI32, A(1, 0), Z, -1, A(0, ONES)},
        {"64 add_i32_to negative", M64, Op::AddI32To, A(0, 0x10), Z, -0x20, A(ONES, 0xFFFFFFF0)},
        {"64 sub_i32 of the lowest i32", M64, Op::SubI32, A(0, 0), Z, INT32_MIN, A(0, 0x80000000)},
        {"64 sub_i32_from negative carries", M64, Op::SubI32From, A(0, ONES), Z, -1, A(1, 0)},
        {"64 add_u64 full width", M64, Op::AddU64, A(1, 0x80000000), Z, 0x0000000280000000ll, A(4, 0)},
        {"64 add_u64_to", M64, Op::AddU64To, A(0, 1), Z, 0x100000000ll, A(1, 1)},
        {"64 sub_u64", M64, Op::SubU64, A(4, 0), Z, 0x100000001ll, A(2, ONES)},
        {"64 sub_u64_from", M64, Op::SubU64From, A(0, 0), Z, 1, A(ONES, ONES)},
        // 32-bit: low wraps; results clear high, in-place forms keep it
        // (except sub_from); u64 numbers are cut to 32 bits.
        {"32 add wraps", M32, Op::Add, A(5, 0xFFFFFFF0), A(6, 0x20), 0, A(0, 0x10)},
        {"32 add_to keeps high", M32, Op::AddTo, A(5, 0xFFFFFFF0), A(6, 0x20), 0, A(5, 0x10)},
        {"32 add_i32 clears high", M32, Op::AddI32, A(5, 0x10), Z, -0x20, A(0, 0xFFFFFFF0)},
        {"32 add_i32_to keeps high", M32, Op::AddI32To, A(5, 0x10), Z, -0x20, A(5, 0xFFFFFFF0)},
        {"32 add_u64 cuts the number", M32, Op::AddU64, A(0, 0x10), Z, 0x100000010ll, A(0, 0x20)},
        {"32 add_u64_to cuts the number", M32, Op::AddU64To, A(3, 0x10), Z, 0x500000010ll, A(3, 0x20)},
        {"32 sub", M32, Op::Sub, A(1, 0x10), A(0, 0x20), 0, A(0, 0xFFFFFFF0)},
        {"32 sub_from clears high", M32, Op::SubFrom, A(1, 0x30), A(0, 0x20), 0, A(0, 0x10)},
        {"32 sub_i32_from keeps high", M32, Op::SubI32From, A(1, 0x30), Z, 0x40, A(1, 0xFFFFFFF0)},
        {"32 sub_u64 cuts the number", M32, Op::SubU64, A(0, 0x30), Z, 0x100000010ll, A(0, 0x20)},
        {"32 sub_u64_from", M32, Op::SubU64From, A(2, 0x30), Z, 0x40, A(2, 0xFFFFFFF0)},
        // 16-bit: the offset wraps; results clear segment and high.
        {"16 add wraps", M16, Op::Add, A(0, 0x1234FFF0), A(0, 0x00010020), 0, A(0, 0x0010)},
        {"16 add_to keeps the segment", M16, Op::AddTo, A(0, 0x1234FFF0), A(0, 0x00010020), 0,
         A(0, 0x12340010)},
        {"16 add_i32 negative", M16, Op::AddI32, A(0, 0x00010010), Z, -0x20, A(0, 0xFFF0)},
        {"16 add_u64_to cuts the number", M16, Op::AddU64To, A(0, 0x00010010), Z, 0x10010, A(0, 0x00010020)},
        {"16 sub", M16, Op::Sub, A(0, 0x0010), A(0, 0x0020), 0, A(0, 0xFFF0)},
        {"16 sub_from clears segment and high", M16, Op::SubFrom, A(1, 0x00050030), A(0, 0x0010), 0,
         A(0, 0x0020)},
        {"16 sub_i32_from keeps the segment", M16, Op::SubI32From, A(0, 0x00050010), Z, 0x20,
         A(0, 0x0005FFF0)},
        {"16 sub_u64 cuts the number", M16, Op::SubU64, A(0, 0x0030), Z, 0x10010, A(0, 0x0020)},
        // 16-bit segment and offset: no carry between them.
        {"seg add adds segments", M1616, Op::Add, A(0, 0x1000FFF0), A(0, 0x02340020), 0, A(0, 0x12340010)},
        {"seg add_to adds offsets only", M1616, Op::AddTo, A(2, 0x1000FFF0), A(0, 0x02340020), 0,
         A(2, 0x10000010)},
        {"seg add_i32 keeps a's segment", M1616, Op::AddI32, A(3, 0x1000FFF0), Z, 0x20, A(0, 0x10000010)},
        {"seg add_u64 cuts the number", M1616, Op::AddU64, A(0, 0x10000010), Z, 0x10010, A(0, 0x10000020)},
        {"seg sub subtracts segments", M1616, Op::Sub, A(0, 0x12340010), A(0, 0x02340020), 0,
         A(0, 0x1000FFF0)},
        {"seg sub_from subtracts segments", M1616, Op::SubFrom, A(4, 0x12340010), A(0, 0x02340020), 0,
         A(0, 0x1000FFF0)},
        {"seg sub_i32 keeps a's segment", M1616, Op::SubI32, A(0, 0x00070010), Z, 0x20, A(0, 0x0007FFF0)},
        // Only on valid values.
        {"add_to_valid on a valid value", M32, Op::AddToValid, A(0, 0x10), A(0, 0x20), 0, A(0, 0x30)},
        {"add_to_valid leaves the invalid value", M32, Op::AddToValid, A(0, ONES), A(0, 0x20), 0, A(0, ONES)},
        {"add_i32_to_valid on a valid value", M64, Op::AddI32ToValid, A(0, ONES), Z, 1, A(1, 0)},
        {"add_i32_to_valid leaves the invalid value", M64, Op::AddI32ToValid, A(ONES, ONES), Z, 1,
         A(ONES, ONES)},
        {"add_i32_to_valid leaves an invalid offset", M16, Op::AddI32ToValid, A(0, 0xFFFF), Z, 1,
         A(0, 0xFFFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeScope scope(c.mode);
        // Out-of-place forms start r from a filler no row expects, so a result that leaves either
        // word unwritten fails.
        gadr r = isInPlace(c.op) ? c.a : A(0xAAAAAAAA, 0xAAAAAAAA);
        EXPECT_EQ(apply(c.op, &r, &c.a, &c.b, c.n), &r);
        EXPECT_EQ(hex(r), hex(c.want));
        if (!isInPlace(c.op)) {
            // The result may be one of the operands.
            gadr same = c.a;
            apply(c.op, &same, &same, &c.b, c.n);
            EXPECT_EQ(hex(same), hex(c.want));
        }
    }
}

TEST(Gadr, DifferencesByMode)
{
    struct Case {
        uint32_t mode;
        gadr a, b;
        int32_t d32;
        int64_t d64;
    };
    // Only the offsets count in M16 and M1616: 0x0008 - 0xFFF8 wraps to 16, and segments 5 and 9
    // are ignored. In M32, diff_i32 is signed (-16) but diff_i64 gives the 32-bit difference
    // unsigned (0xFFFFFFF0). In M64, diff_i32 is the low 32 bits of the difference.
    const Case cases[] = {
        {M16, A(0, 0x0008), A(0, 0xFFF8), 16, 16},
        {M16, A(0, 0xFFF8), A(0, 0x0008), -16, -16},
        {M16, A(0, 0x00050010), A(0, 0x00090008), 8, 8},
        {M1616, A(0, 0x00050008), A(0, 0x0009FFF8), 16, 16},
        {M32, A(0, 0x30), A(0, 0x10), 0x20, 0x20},
        {M32, A(0, 0x10), A(0, 0x20), -16, 0xFFFFFFF0ll},
        {M32, A(1, 0x10), A(0, 0x10), 0, 0},
        {M64, A(1, 0x10), A(0, 0x20), -16, 0xFFFFFFF0ll},
        {M64, A(0, 0), A(1, 0), 0, -0x100000000ll},
        {M64, A(0x80000000, 0), A(0, 0), 0, INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << hex(c.a) << " - " << hex(c.b));
        ModeScope scope(c.mode);
        EXPECT_EQ(gadr_diff_i32(&c.a, &c.b), c.d32);
        EXPECT_EQ(gadr_diff_i64(&c.a, &c.b), c.d64);
    }
}

// ---------------------------------------------------------------------------
// Comparisons

TEST(Gadr, ComparisonsByMode)
{
    struct Case {
        uint32_t mode;
        gadr a, b;
        int32_t cmp;
    };
    // All orders are unsigned: in M32, 0x80000000 is above 1, and in M64, A(0x80000000, 0) is
    // above A(0x7FFFFFFF, ONES). Each row is also checked with its operands swapped.
    const Case cases[] = {
        {M16, A(0, 0x00010005), A(0, 0x00000006), -1},  // offsets only
        {M16, A(1, 0x0007), A(0, 0x0007), 0},
        {M16, A(0, 0xFFFF), A(0, 0x0001), 1},
        {M1616, A(0, 0x00010005), A(0, 0x00000006), 1},  // segment first
        {M1616, A(0, 0x00010005), A(0, 0x00010006), -1},
        {M32, A(1, 5), A(0, 6), -1},  // high is not part of the value
        {M32, A(0, 0x80000000), A(0, 1), 1},
        {M32, A(3, 9), A(4, 9), 0},
        {M64, A(1, 0), A(0, ONES), 1},
        {M64, A(0x80000000, 0), A(0x7FFFFFFF, ONES), 1},
        {M64, A(2, 5), A(2, 6), -1},
        {M64, A(2, 6), A(2, 6), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << hex(c.a) << " vs " << hex(c.b));
        ModeScope scope(c.mode);
        EXPECT_EQ(gadr_compare(&c.a, &c.b), c.cmp);
        EXPECT_EQ(gadr_compare(&c.b, &c.a), -c.cmp);
        EXPECT_EQ(gadr_less(&c.a, &c.b), c.cmp < 0);
        EXPECT_EQ(gadr_less_equal(&c.a, &c.b), c.cmp <= 0);
        EXPECT_EQ(gadr_equal(&c.a, &c.b), c.cmp == 0);
        EXPECT_EQ(gadr_not_equal(&c.a, &c.b), c.cmp != 0);
    }
}

TEST(Gadr, ComparisonsWithNumbers)
{
    struct Case {
        uint32_t mode;
        gadr a;
        uint64_t v64;
        int32_t cmp64;
        uint32_t v32;
        int32_t cmp32;
    };
    // compare_u64 never cuts the number. M1616 compares the whole low word, segment included, in
    // both forms, so 0x70005 is above 5. M64 with a nonzero high word is above any u32.
    const Case cases[] = {
        {M16, A(0, 0x00070005), 5, 0, 5, 0},
        {M16, A(0, 0x0005), 0x10005, -1, 0x10005, -1},
        {M1616, A(0, 0x00070005), 0x70005, 0, 5, 1},
        {M32, A(9, 5), 5, 0, 6, -1},
        {M32, A(0, 5), 0x100000005ull, -1, 4, 1},  // the number is never cut
        {M64, A(0, 5), 0x100000005ull, -1, 5, 0},
        {M64, A(1, 0), 0x100000000ull, 0, 0xFFFFFFFF, 1},  // a high word is above every u32
        {M64, A(1, 5), 0x100000004ull, 1, 5, 1},
        {M64, A(1, 5), 0x200000000ull, -1, 0, 1},
        {M64, A(ONES, ONES), UINT64_MAX, 0, ONES, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << hex(c.a));
        ModeScope scope(c.mode);
        EXPECT_EQ(gadr_compare_u64(&c.a, c.v64), c.cmp64);
        EXPECT_EQ(gadr_compare_u32(&c.a, c.v32), c.cmp32);
        EXPECT_EQ(gadr_less_u32(&c.a, c.v32), c.cmp32 < 0);
        EXPECT_EQ(gadr_less_equal_u32(&c.a, c.v32), c.cmp32 <= 0);
    }
}

TEST(Gadr, MinimumAndMaximum)
{
    struct Case {
        const char* name;
        uint32_t mode;
        gadr a, b;
        gadr min, max;
        bool minOfIsA, maxOfIsA;
    };
    // min and max write a mode-shaped result into r, so M32 clears high. min_of and max_of return
    // one of the arguments. On equal values, M32 returns b from both, while M64 returns b as the
    // minimum and a as the maximum.
    const Case cases[] = {
        {"32 by low words, high cleared", M32, A(5, 0x10), A(1, 0x20), A(0, 0x10), A(0, 0x20), true, false},
        {"32 equal gives b for both", M32, A(5, 0x10), A(1, 0x10), A(0, 0x10), A(0, 0x10), false, false},
        {"seg by the low word", M1616, A(0, 0x00020001), A(0, 0x00010009), A(0, 0x00010009), A(0, 0x00020001),
         false, true},
        {"64 by the whole number", M64, A(1, 0), A(0, ONES), A(0, ONES), A(1, 0), false, true},
        {"64 equal: min b, max a", M64, A(2, 3), A(2, 3), A(2, 3), A(2, 3), false, true},
        {"16 reports and compares the low words", M16, A(0, 0x0001), A(0, 0x0002), A(0, 1), A(0, 2), true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeScope scope(c.mode);
        MessageCapture capture;
        gadr r;
        EXPECT_EQ(gadr_min(&r, &c.a, &c.b), &r);
        EXPECT_EQ(hex(r), hex(c.min));
        EXPECT_EQ(gadr_max(&r, &c.a, &c.b), &r);
        EXPECT_EQ(hex(r), hex(c.max));
        EXPECT_EQ(gadr_min_of(&c.a, &c.b), c.minOfIsA ? &c.a : &c.b);
        EXPECT_EQ(gadr_max_of(&c.a, &c.b), c.maxOfIsA ? &c.a : &c.b);
        // M16 reports code 3 once for each of the four calls, yet the results still follow the low
        // words.
        if (c.mode == M16) {
            ASSERT_EQ(capture.messages().size(), 4u);
            for (const auto& m : capture.messages()) {
                EXPECT_EQ(m.code, 3u);
                EXPECT_EQ(m.text, "gadr: unimplemented 16bit case");
            }
        } else {
            EXPECT_TRUE(capture.messages().empty()) << joined(capture.texts());
        }
    }
}

// ---------------------------------------------------------------------------
// Scaling and alignment

enum class Shape { ScaleUp, ScaleDown, AlignDown, AlignUp };

TEST(Gadr, ScalingAndAlignment)
{
    struct Case {
        const char* name;
        uint32_t mode;
        Shape op;
        gadr in;
        uint32_t arg;
        gadr out;
        bool warns;
    };
    // M64 and M32 differ in how they scale. M64 shifts by the factor's highest set bit: 6 scales
    // like 4, so 1 becomes 4. M32 divides exactly: 0x1000 / 3 is 0x555. Align down works for any
    // alignment: 100 to 30 gives 90. Align up warns and leaves the value unchanged when the
    // alignment is not a power of 2.
    const Case cases[] = {
        {"32 scale up clears high", M32, Shape::ScaleUp, A(1, 0x100), 4, A(0, 0x400), false},
        {"32 scale up wraps", M32, Shape::ScaleUp, A(0, 0x80000001), 2, A(0, 2), false},
        {"32 factor 1 keeps high", M32, Shape::ScaleUp, A(1, 0x100), 1, A(1, 0x100), false},
        {"32 scale up keeps an invalid low", M32, Shape::ScaleUp, A(1, ONES), 4, A(0, ONES), false},
        {"32 scale down", M32, Shape::ScaleDown, A(0, 0x1000), 3, A(0, 0x555), false},
        {"32 factor 0 changes nothing", M32, Shape::ScaleDown, A(1, 0x1000), 0, A(1, 0x1000), false},
        {"16 scale up keeps the segment", M16, Shape::ScaleUp, A(0, 0x00018001), 2, A(0, 0x00010002), false},
        {"16 scale down", M1616, Shape::ScaleDown, A(0, 0x00020400), 4, A(0, 0x00020100), false},
        {"16 factor 0 changes nothing", M1616, Shape::ScaleDown, A(0, 0x00020400), 0, A(0, 0x00020400),
         false},
        {"16 invalid offset stays", M16, Shape::ScaleDown, A(0, 0xFFFF), 4, A(0, 0xFFFF), false},
        {"64 scale up shifts with carry", M64, Shape::ScaleUp, A(0, 0x80000000), 4, A(2, 0), false},
        {"64 factor taken as its highest bit", M64, Shape::ScaleUp, A(0, 1), 6, A(0, 4), false},
        {"64 scale down shifts with borrow", M64, Shape::ScaleDown, A(3, 0), 2, A(1, 0x80000000), false},
        {"64 factor 0 changes nothing", M64, Shape::ScaleUp, A(3, 0), 0, A(3, 0), false},
        {"32 align down", M32, Shape::AlignDown, A(0, 0x1234), 0x100, A(0, 0x1200), false},
        {"32 align down any alignment", M32, Shape::AlignDown, A(0, 100), 30, A(0, 90), false},
        {"16 align down keeps the segment", M16, Shape::AlignDown, A(0, 0x00031234), 0x10, A(0, 0x00031230),
         false},
        {"64 align down keeps high", M64, Shape::AlignDown, A(7, 0x1234), 0x1000, A(7, 0x1000), false},
        {"alignment 0 changes nothing", M32, Shape::AlignDown, A(0, 0x1234), 0, A(0, 0x1234), false},
        {"32 align up", M32, Shape::AlignUp, A(0, 0x1001), 0x100, A(0, 0x1100), false},
        {"32 align up of an aligned value", M32, Shape::AlignUp, A(0, 0x1100), 0x100, A(0, 0x1100), false},
        {"32 align up warns for 3", M32, Shape::AlignUp, A(0, 0x1001), 3, A(0, 0x1001), true},
        {"32 align up wraps at the top", M32, Shape::AlignUp, A(0, 0xFFFFF001), 0x1000, A(0, 0), false},
        {"16 align up wraps in 16 bits", M16, Shape::AlignUp, A(0, 0x0002FFF1), 0x10, A(0, 0x00020000),
         false},
        {"16 align up", M1616, Shape::AlignUp, A(0, 0x00020011), 0x10, A(0, 0x00020020), false},
        {"64 align up carries into high", M64, Shape::AlignUp, A(0, 0xFFFFF001), 0x1000, A(1, 0), false},
        {"64 align up to 2^31", M64, Shape::AlignUp, A(0, 0x80000001), 0x80000000, A(1, 0), false},
        // An alignment - 1 beyond the i32 range is added as a positive number.
        {"64 align up by a huge odd alignment", M64, Shape::AlignUp, A(0, 0x10), 0x80000001, A(0, 0x10),
         true},
        {"64 align up keeps the no-address value", M64, Shape::AlignUp, A(ONES, ONES), 0x10, A(ONES, ONES),
         false},
        {"alignment 0 up changes nothing", M64, Shape::AlignUp, A(0, 0x11), 0, A(0, 0x11), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeScope scope(c.mode);
        MessageCapture capture;
        gadr a = c.in;
        gadr* r = nullptr;
        switch (c.op) {
            case Shape::ScaleUp:
                r = gadr_scale_up(&a, c.arg);
                break;
            case Shape::ScaleDown:
                r = gadr_scale_down(&a, c.arg);
                break;
            case Shape::AlignDown:
                r = gadr_align_down(&a, c.arg);
                break;
            case Shape::AlignUp:
                r = gadr_align_up(&a, c.arg);
                break;
        }
        EXPECT_EQ(r, &a);
        EXPECT_EQ(hex(a), hex(c.out));
        // Only align up warns, with code 4. Any other message fails the row.
        if (c.warns) {
            ASSERT_EQ(capture.messages().size(), 1u);
            EXPECT_EQ(capture.messages()[0].code, 4u);
            EXPECT_EQ(capture.messages()[0].text, "gadr_align_up: expected alignment to be power of 2");
        } else {
            EXPECT_TRUE(capture.messages().empty()) << joined(capture.texts());
        }
    }
}

// ---------------------------------------------------------------------------
// Ranges

TEST(Gadr, RangeOrder)
{
    struct Case {
        uint32_t mode;
        gadr start, end;
        bool inOrder;
    };
    // A short range across the top is in order: in M16, 0xFFF0 to 0x0010 spans 0x20. A long one is
    // not: 0x8000 to 0x1000 spans 0x9000. M16 looks at offsets only, while M1616 compares whole
    // low words.
    const Case cases[] = {
        {M16, A(0, 0x0010), A(0, 0x0020), true},
        {M16, A(0, 0xFFF0), A(0, 0x0010), true},
        {M16, A(0, 0x8000), A(0, 0x1000), false},
        {M16, A(0, 0x00050010), A(0, 0x00010020), true},  // offsets only
        {M1616, A(0, 0x00050010), A(0, 0x00010020), false},
        {M1616, A(0, 0xFFFF0000), A(0, 0x00000010), true},
        {M32, A(0, 0xFFFFFFF0), A(0, 0x10), true},
        {M32, A(0, 0x80000000), A(0, 0x10), false},
        {M32, A(0, 0x10), A(0, 0x10), true},
        {M64, A(1, 0), A(2, 0), true},
        {M64, A(ONES, 0xFFFFFF00), A(0, 0x10), true},
        {M64, A(1, 0), A(0, 5), false},
        {M64, A(ONES, 0), A(1, 0), false},
    };
    MessageCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << hex(c.start) << " .. " << hex(c.end));
        ModeScope scope(c.mode);
        EXPECT_EQ(gadr_range_in_order(&c.start, &c.end), c.inOrder);
    }
    EXPECT_TRUE(capture.messages().empty()) << joined(capture.texts());
}

enum class RangeFn { Addr, U32, LenI32, LenU64, U32Len };

struct RangeCase {
    const char* name;
    uint32_t mode;
    RangeFn fn;
    gadr x;
    gadr start;  // the start; U32 and U32Len read its low word
    gadr end;    // Addr: the end; U32: its low word; length functions: the length as a 64-bit number
    int32_t want;
    bool warns;
};

// Dispatches one row to its function. end is read as an address, a u32 or a length, as the
// RangeCase field comments say.
int32_t runRange(const RangeCase& c)
{
    // The length is rebuilt from both words of end as written by L. The i32 forms then cut it to
    // 32 bits.
    const uint64_t len = gadr_to_u64(&c.end);
    switch (c.fn) {
        case RangeFn::Addr:
            return gadr_range_test(&c.x, &c.start, &c.end);
        case RangeFn::U32:
            return gadr_range_test_u32(&c.x, c.start.low, c.end.low);
        case RangeFn::LenI32:
            return gadr_range_test_len_i32(&c.x, &c.start, static_cast<int32_t>(len));
        case RangeFn::LenU64:
            return gadr_range_test_len_u64(&c.x, &c.start, len);
        case RangeFn::U32Len:
            return gadr_range_test_u32_len(&c.x, c.start.low, static_cast<int32_t>(len));
    }
    // Only reached for a RangeFn the switch lacks; no row expects 99.
    return 99;
}

// A length as the `end` field of a range case.
constexpr gadr L(int64_t n)
{
    // A negative n gives a high word of ONES, by two's-complement conversion.
    return A(static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32), static_cast<uint32_t>(n));
}

TEST(Gadr, RangeTests)
{
    // Results are -1 below the range, 0 inside it, and 1 at or above the end, so the end itself is
    // outside. For a reversed M16 range 0x8000 to 0x1000, x = 0x4000 gives -1 silently. x = 0x0800
    // gives -1 and x = 0x9000 gives 1, both with the "gadr: invalid range" warning.
    const RangeCase cases[] = {
        {"below", M32, RangeFn::Addr, A(0, 0xFF), A(0, 0x100), A(0, 0x200), -1, false},
        {"at start", M32, RangeFn::Addr, A(0, 0x100), A(0, 0x100), A(0, 0x200), 0, false},
        {"last inside", M32, RangeFn::Addr, A(0, 0x1FF), A(0, 0x100), A(0, 0x200), 0, false},
        {"at end", M32, RangeFn::Addr, A(0, 0x200), A(0, 0x100), A(0, 0x200), 1, false},
        {"16 wrapping range, top part", M16, RangeFn::Addr, A(0, 0xFFF8), A(0, 0xFFF0), A(0, 0x0010), 0,
         false},
        {"16 wrapping range, bottom part", M16, RangeFn::Addr, A(0, 0x0008), A(0, 0xFFF0), A(0, 0x0010), 0,
         false},
        {"16 wrapping range, outside", M16, RangeFn::Addr, A(0, 0x0800), A(0, 0xFFF0), A(0, 0x0010), -1,
         false},
        {"16 range not in order, between", M16, RangeFn::Addr, A(0, 0x4000), A(0, 0x8000), A(0, 0x1000), -1,
         false},
        {"16 range not in order, low", M16, RangeFn::Addr, A(0, 0x0800), A(0, 0x8000), A(0, 0x1000), -1,
         true},
        {"16 range not in order, high", M16, RangeFn::Addr, A(0, 0x9000), A(0, 0x8000), A(0, 0x1000), 1,
         true},
        {"16 ignores the segment", M16, RangeFn::Addr, A(0, 0x00090150), A(0, 0x00010100), A(0, 0x0200), 0,
         false},
        {"seg tests the low word", M1616, RangeFn::Addr, A(0, 0x00090150), A(0, 0x00010100), A(0, 0x00010200),
         1, false},
        {"32 wrapping range", M32, RangeFn::Addr, A(0, 5), A(0, 0xFFFFFFF0), A(0, 0x10), 0, false},
        {"32 not in order", M32, RangeFn::Addr, A(0, 0x90000000), A(0, 0x80000000), A(0, 0x10), 1, true},
        {"64 across the words", M64, RangeFn::Addr, A(1, 5), A(0, 0xFFFFFF00), A(1, 0x10), 0, false},
        {"64 above", M64, RangeFn::Addr, A(2, 0), A(0, 0xFFFFFF00), A(1, 0x10), 1, false},
        {"64 wraps past the top", M64, RangeFn::Addr, A(0, 5), A(ONES, 0xFFFFFF00), A(0, 0x10), 0, false},
        {"64 wrap excludes the middle", M64, RangeFn::Addr, A(5, 5), A(ONES, 0xFFFFFF00), A(0, 0x10), -1,
         false},
        {"64 not in order", M64, RangeFn::Addr, A(3, 0), A(2, 0), A(1, 0), 1, true},
        {"u32 range", M32, RangeFn::U32, A(7, 0x150), A(0, 0x100), A(0, 0x200), 0, false},
        {"u32 range, 64-bit x above", M64, RangeFn::U32, A(1, 0x150), A(0, 0x100), A(0, 0x200), 1, false},
        {"u32 range, 64-bit x inside", M64, RangeFn::U32, A(0, 0x150), A(0, 0x100), A(0, 0x200), 0, false},
        {"u32 range, 16-bit ends cut", M16, RangeFn::U32, A(0, 0x0150), A(0, 0x00050100), A(0, 0x00070200), 0,
         false},
        {"len i32, 32-bit wraps", M32, RangeFn::LenI32, A(0, 5), A(0, 0xFFFFFFF0), L(0x20), 0, false},
        {"len i32, 64-bit carries", M64, RangeFn::LenI32, A(0, 5), A(0, 0xFFFFFFF0), L(0x20), -1, false},
        {"len i32, 64-bit inside", M64, RangeFn::LenI32, A(1, 5), A(0, 0xFFFFFFF0), L(0x20), 0, false},
        {"len i32, 16-bit", M16, RangeFn::LenI32, A(0, 0x0008), A(0, 0xFFF0), L(0x20), 0, false},
        {"len u64, 64-bit", M64, RangeFn::LenU64, A(1, 0), A(0, 0x10), L(0x100000000ll), 0, false},
        {"len u64, 64-bit end", M64, RangeFn::LenU64, A(1, 0x10), A(0, 0x10), L(0x100000000ll), 1, false},
        {"len u64, 32-bit cut", M32, RangeFn::LenU64, A(0, 0x18), A(0, 0x10), L(0x100000010ll), 0, false},
        {"u32 len, 32-bit wraps", M32, RangeFn::U32Len, A(0, 5), A(0, 0xFFFFFFF0), L(0x20), 0, false},
        // A 64-bit target does not wrap at 32 bits, whatever x's high word.
        {"u32 len, 64-bit low x", M64, RangeFn::U32Len, A(0, 5), A(0, 0xFFFFFFF0), L(0x20), -1, false},
        {"u32 len, 64-bit high x", M64, RangeFn::U32Len, A(1, 5), A(0, 0xFFFFFFF0), L(0x20), 0, false},
        {"u32 len, 64-bit inside", M64, RangeFn::U32Len, A(0, 0x18), A(0, 0x10), L(0x20), 0, false},
        {"u32 len, 16-bit", M16, RangeFn::U32Len, A(0, 0x0008), A(0, 0xFFF0), L(0x20), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeScope scope(c.mode);
        MessageCapture capture;
        EXPECT_EQ(runRange(c), c.want);
        // Only reversed ranges warn, with code 4. Every other row must stay silent.
        if (c.warns) {
            ASSERT_EQ(capture.messages().size(), 1u);
            EXPECT_EQ(capture.messages()[0].code, 4u);
            EXPECT_EQ(capture.messages()[0].text, "gadr: invalid range");
        } else {
            EXPECT_TRUE(capture.messages().empty()) << joined(capture.texts());
        }
    }
}

}  // namespace
