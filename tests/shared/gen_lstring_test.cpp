// Locale-character strings: the cached maximum length, character lengths,
// cuts at a byte limit and reversal.
#include "shared/gen_lstring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "fresh_scenario.h"
#include "shared/gen_alloc.h"
#include "support/test_support.h"

namespace {

using kvt_test::take;

// The cache starts at 8 once per process, so that check runs in a fresh
// process of this binary.
KVT_FRESH_SCENARIO(lstring_cache)
{
    (void)args;
    // Reports each step with the cached maximum character length at that point.
    const auto note = [](const char* step) {
        kvt_fresh::report(std::string(step) + " " + std::to_string(gen_lc_max_char_len()));
    };
    note("start");
    // The C locale uses one byte per character, so the cache drops from 8 to 1.
    if (gen_setlocale(LC_CTYPE, "C") == nullptr) return 1;
    note("C");
    if (gen_setlocale(LC_CTYPE, nullptr) == nullptr) return 2;  // a query leaves the cache
    note("query");
    // A failed change sets the cache back to 8 instead of keeping 1.
    if (gen_setlocale(LC_CTYPE, "no_such_locale.XYZ") != nullptr) return 3;
    note("failed");
    return 0;
}

TEST(GenLstring, CacheFollowsSetlocale)
{
    const kvt_fresh::Outcome out = kvt_fresh::run("lstring_cache", {});
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0) << out.child.err;
    EXPECT_EQ(out.report, (std::vector<std::string>{"start 8", "C 1", "query 1", "failed 8"}));
}

// Puts the C.UTF-8 (or C) character type in place for one test and restores
// the previous one.
class GenLstringLocale : public ::testing::Test {
protected:
    // Puts back the character type that was in force before the test, whatever use() set.
    void TearDown() override { gen_setlocale(LC_CTYPE, saved_.c_str()); }
    bool use(const char* name) { return gen_setlocale(LC_CTYPE, name) != nullptr; }

private:
    // Read when the fixture is built, before any use() call changes it.
    std::string saved_ = setlocale(LC_CTYPE, nullptr);
};

struct ScanResult {
    // The offset the scan stops at, how many characters come before it, and the byte length of the
    // character there.
    int64_t offset, count, len;
    bool operator==(const ScanResult&) const = default;
};

ScanResult scan(const char* t, int64_t limit, int mode)
{
    ScanResult r{};
    // The last argument is always 0 in these tests; the outputs go straight into the result.
    gen_lc_scan(t, limit, mode, 0, &r.offset, &r.count, &r.len);
    return r;
}

TEST_F(GenLstringLocale, SingleByteScans)
{
    ASSERT_TRUE(use("C"));
    struct Case {
        const char* text;
        int64_t limit;
        int64_t last, at, after, atCount;
    };
    // In C, every byte is one character. "at" is the limit held to the text's length. "last" is
    // one before it and "after" one past it, each kept within the text, except that "last" at the
    // very end is the end itself: "ab" with limit 5 gives 2, 2, 2.
    const Case cases[] = {
        {"abcdef", 2, 1, 2, 3, 2},  {"abcdef", 0, 0, 0, 1, 0},
        {"abcdef", -3, 0, 0, 1, 0},  // a negative limit counts as 0
        {"ab", 2, 1, 2, 2, 2},      {"ab", 5, 2, 2, 2, 2},
        {"", 3, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " limit " << c.limit);
        EXPECT_EQ(gen_lc_last_offset(c.text, c.limit), c.last);
        EXPECT_EQ(gen_lc_at_offset(c.text, c.limit), c.at);
        EXPECT_EQ(gen_lc_after_offset(c.text, c.limit), c.after);
        EXPECT_EQ(gen_lc_at_count(c.text, c.limit), c.atCount);
        EXPECT_EQ(gen_lc_at_ptr(c.text, c.limit), c.text + c.at);
    }
    EXPECT_EQ(gen_lc_last_offset(nullptr, 3), -268435456);
    EXPECT_EQ(gen_lc_after_len(nullptr, 3), -268435456);
    EXPECT_EQ(gen_lc_at_ptr(nullptr, 3), nullptr);
    EXPECT_EQ(take(gen_lc_reverse("abc")), "cba");
    // Reversing an empty string gives no string at all, as null does.
    EXPECT_EQ(take(gen_lc_reverse("")), std::nullopt);
    EXPECT_EQ(take(gen_lc_reverse(nullptr)), std::nullopt);
}

TEST_F(GenLstringLocale, MultiByteScans)
{
    if (!use("C.UTF-8") && !use("C.utf8")) GTEST_SKIP() << "no UTF-8 locale";
    // In a UTF-8 locale a character may take up to 4 bytes.
    EXPECT_GE(gen_lc_max_char_len(), 4);
    EXPECT_EQ(gen_mblen(nullptr), -1);
    EXPECT_EQ(gen_mblen(""), 0);
    EXPECT_EQ(gen_mblen("a"), 1);
    EXPECT_EQ(gen_mblen("\xC3\xA9"), 2);
    EXPECT_EQ(gen_mblen("\xE2\x82\xAC"), 3);
    EXPECT_EQ(gen_mblen("\xFF"), 1);      // invalid counts 1
    EXPECT_EQ(gen_mblen("\xE2\x82"), 1);  // cut short by the terminator

    // a (0), é (1-2), € (3-5), b (6), end 7.
    const char* t =
        "a\xC3\xA9\xE2\x82\xAC"
        "b";
    struct Case {
        int64_t limit;
        ScanResult last, at, after;
    };
    // For limit 4, which falls inside the character at 3-5, "at" is its start, 3, with 2
    // characters before it and length 3. "last" is the previous character, at 1, with length 2,
    // and "after" is the next, at 6, with length 1. The end of the text, at 7, counts 4 characters
    // and length 1.
    const Case cases[] = {
        {0, {0, 0, 1}, {0, 0, 1}, {1, 1, 2}}, {2, {0, 0, 1}, {1, 1, 2}, {3, 2, 3}},
        {4, {1, 1, 2}, {3, 2, 3}, {6, 3, 1}}, {6, {3, 2, 3}, {6, 3, 1}, {7, 4, 1}},
        {7, {6, 3, 1}, {7, 4, 1}, {7, 4, 1}}, {10, {7, 4, 1}, {7, 4, 1}, {7, 4, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit);
        EXPECT_EQ(scan(t, c.limit, 0), c.last);
        EXPECT_EQ(scan(t, c.limit, 1), c.at);
        EXPECT_EQ(scan(t, c.limit, 2), c.after);
    }

    // The fast start (no count asked for) begins near the limit, inside
    // characters; it must agree with a full walk for every limit.
    std::string longText;
    // Characters of 1, 2 and 4 bytes in turn, 28 bytes in all; the limits run from 0 to 29.
    for (int i = 0; i < 12; ++i)
        longText += i % 3 == 0 ? "x" : (i % 3 == 1 ? "\xC3\xA9" : "\xF0\x9F\x98\x80");
    for (int64_t limit = 0; limit <= static_cast<int64_t>(longText.size()) + 1; ++limit) {
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE(testing::Message() << "limit " << limit << " mode " << mode);
            int64_t fast = -1, len = -1;
            gen_lc_scan(longText.c_str(), limit, mode, 0, &fast, nullptr, &len);
            // The fast result has to match the offset that a scan with a count finds.
            EXPECT_EQ(fast, scan(longText.c_str(), limit, mode).offset);
        }
    }

    EXPECT_EQ(take(gen_lc_reverse(t)),
              "b\xE2\x82\xAC\xC3\xA9"
              "a");
    // A byte that is not valid makes the reversal return nothing at all.
    EXPECT_EQ(take(gen_lc_reverse("ok\xFF")), std::nullopt);  // invalid: nothing, no overrun
}

TEST(GenLstring, SmallHelpers)
{
    const uint16_t w[] = {0x41, 0xD83D, 0xDE00, 0};
    // The two surrogate units each count, so the text has 3 units before the terminator.
    EXPECT_EQ(gen_wstrlen16(w), 3);
    EXPECT_EQ(gen_wstrlen16(w + 3), 0);
    EXPECT_EQ(gen_wstrlen16(nullptr), 0);
    EXPECT_EQ(gen_lc_is_extended_byte(0x80), 1);
    // A negative value counts as extended, as 0x80 does.
    EXPECT_EQ(gen_lc_is_extended_byte(-1), 1);
    EXPECT_EQ(gen_lc_is_extended_byte('z'), 0);
}

}  // namespace
