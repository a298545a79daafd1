/*
 * Tests the trace option-string helpers and the path-map and named-value containers. Comment
 * stripping, word lookup and trigger-position reading and writing run over tables of cases, each
 * traced by its input. Results that come back as new strings are turned into std::string through
 * takeString. The path map is checked for prefix rewriting with separator conversion and for the
 * capacity its copies get. The named-value list is checked for entry defaults, copies and the cap
 * on its size.
 */
#include "dbserv/trace/ts_option_string.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "dbserv/trace/ts_path_map.h"
#include "support/test_support.h"

namespace {

using kvt_test::takeString;

TEST(OptionStringTest, StripCommentLines)
{
    struct Case {
        const char* text;
        bool all;
        const char* expected;
    };
    // With all false, text from '%' to the end of its line goes but the line feed stays, unless
    // the line starts with '%', in which case the whole line goes. Leading blanks and line feeds
    // are dropped. With all true, spaces and line feeds go as well, so "a b%trailing\nc d" becomes
    // "abcd".
    const Case cases[] = {
        {"%comment\nsettings", false, "settings"},
        {"a b%trailing\nc d", false, "a b\nc d"},
        {"a b%trailing\nc d", true, "abcd"},
        {"  \t\n lead", false, "lead"},
        {"x\n%%whole line\ny", false, "x\ny"},
        // The second '%' follows other characters: its line feed stays.
        {"x\n%a%b\ny", false, "x\n\ny"},
        {"%a%b\ny", false, "y"},
        {"", false, ""},
        {"% only", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(takeString(strip_comment_lines(c.text, c.all)), c.expected);
    }
    // A null input gives a null result rather than an empty string.
    EXPECT_EQ(strip_comment_lines(nullptr, false), nullptr);
}

TEST(OptionStringTest, HasWordLooksAtTheFirstOccurrence)
{
    struct Case {
        const char* text;
        bool expected;
    };
    // Only the first ":data" counts, and it matches when followed by the end, ':', '$' or '%'. In
    // ":database:data" the first hit is followed by 'b', so the later exact word is never reached.
    const Case cases[] = {
        {"opt:data", true},      {"opt:data:more", true}, {":data$x", true},         {":data%x", true},
        {"opt:database", false}, {"none", false},         {":database:data", false},
    };
    for (const Case& c : cases) EXPECT_EQ(option_string_has_word(c.text, ":data"), c.expected) << c.text;
    EXPECT_FALSE(option_string_has_word(nullptr, ":data"));
}

TEST(OptionStringTest, TriggerPosition)
{
    // Reading the value also cuts the buffer in place at the line feed before the option, which is
    // why a writable buffer from data() is passed and text ends as "settings".
    std::string text = "settings\n%trigger_pos=12.5";
    double pos = 0;
    EXPECT_TRUE(option_string_get_trigger_pos(text.data(), &pos));
    EXPECT_EQ(pos, 12.5);
    EXPECT_STREQ(text.c_str(), "settings");

    std::string bad = "a\n%trigger_pos=x";
    // A value that is not a number fails, as does a string without the option or a null string.
    EXPECT_FALSE(option_string_get_trigger_pos(bad.data(), &pos));
    std::string none = "a";
    EXPECT_FALSE(option_string_get_trigger_pos(none.data(), &pos));
    EXPECT_FALSE(option_string_get_trigger_pos(nullptr, &pos));

    // Setting appends "\n%trigger_pos=" with six decimals, and replaces an entry that is already
    // there instead of adding a second one.
    EXPECT_EQ(takeString(option_string_set_trigger_pos("a", 50)), "a\n%trigger_pos=50.000000");
    EXPECT_EQ(takeString(option_string_set_trigger_pos("a\n%trigger_pos=10.000000", 2.25)),
              "a\n%trigger_pos=2.250000");
    EXPECT_EQ(option_string_set_trigger_pos(nullptr, 1), nullptr);
}

// Numbers are read and written with '.' whatever the process locale.
TEST(OptionStringTest, TriggerPositionIgnoresTheLocale)
{
    // The current locale name is copied first because the pointer setlocale returns may be
    // overwritten by the next call.
    const std::string saved = setlocale(LC_NUMERIC, nullptr);
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8") && !setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma";
    std::string text = "\n%trigger_pos=0.75";
    double pos = 0;
    // Both calls run while the decimal-comma locale is active; the locale is put back before any
    // check.
    const bool ok = option_string_get_trigger_pos(text.data(), &pos);
    const std::string written = takeString(option_string_set_trigger_pos("", 0.5));
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_TRUE(ok);
    EXPECT_EQ(pos, 0.75);
    EXPECT_EQ(written, "\n%trigger_pos=0.500000");
}

TEST(PathMapTest, MapByPrefix)
{
    TracePathMap map;
    map.addPair("D:/src", "/home/build");
    map.addPair("C:\\work\\", "W:\\dst");
    map.addPair("/opt/", "/usr/local/");
    struct Case {
        const char* path;
        const char* expected;  // null: no match
    };
    // A prefix matches only when a separator of either kind follows it, so "D:/srcx" and the bare
    // "D:/src" fail, and matching is case-sensitive. The rest of the path takes the target's
    // separator style, so "C:\\work\\sub/f.c" gives "W:\\dst\\sub\\f.c". Prefixes that end in a
    // separator do not double it.
    const Case cases[] = {
        {"D:/src/a\\b", "/home/build/a/b"},
        {"D:/src\\x.c", "/home/build/x.c"},
        {"D:/srcx/a", nullptr},
        {"D:/src", nullptr},
        {"d:/src/a", nullptr},
        {"C:\\work\\sub/f.c", "W:\\dst\\sub\\f.c"},
        {"/opt/pkg/x", "/usr/local/pkg/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char* out = nullptr;
        // out is read only when the call reports a match.
        const bool matched = map_path_by_prefix(&map, c.path, &out);
        EXPECT_EQ(matched, c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(takeString(out), c.expected);
        }
    }
}

TEST(PathMapTest, CopiesAndGrowth)
{
    TracePathMap a;
    // Six additions grow the capacity to 10, while a copy gets a capacity equal to the source
    // count, 6.
    for (int i = 0; i < 6; ++i) a.addPair(("/f" + std::to_string(i)).c_str(), "/t");
    EXPECT_EQ(a.count, 6);
    EXPECT_EQ(a.capacity, 10);
    TracePathMap b;
    b.addPair("/x", "/y");
    b = a;
    EXPECT_EQ(b.count, 6);
    EXPECT_EQ(b.capacity, 6);
    // b still reads "/f5" after a is cleared, so the two maps do not share pair strings.
    a.clear();
    EXPECT_STREQ(b.pairs[5].from, "/f5");
    TracePathMap& self = b;
    b = self;
    EXPECT_STREQ(b.pairs[0].from, "/f0");
    EXPECT_EQ(b.count, 6);
}

TEST(NamedValueListTest, EntriesAndLimit)
{
    TraceNamedValueList list;
    list.add("a", 1);
    ASSERT_EQ(list.count, 1);
    // The first add allocates room for 5 entries and gives each entry reserved 0 and field16
    // {0xFFFF, 0}.
    EXPECT_EQ(list.capacity, 5);
    EXPECT_STREQ(list.entries[0].name, "a");
    EXPECT_EQ(list.entries[0].value, 1u);
    EXPECT_EQ(list.entries[0].reserved, 0u);
    EXPECT_EQ(list.entries[0].field16[0], 0xFFFF);
    EXPECT_EQ(list.entries[0].field16[1], 0);

    TraceNamedValueList copy(list);
    // A copy is sized to the count, here 1, not to the source capacity.
    EXPECT_EQ(copy.capacity, 1);
    EXPECT_STREQ(copy.entries[0].name, "a");
    TraceNamedValueList& self = copy;
    copy = self;
    EXPECT_STREQ(copy.entries[0].name, "a");

    // 5, 10, ... 327,680, 655,360: the list stops at 655,360 entries.
    TraceNamedValueList big;
    // Null names are accepted; the ten extra adds past the cap are ignored.
    for (int i = 0; i < 655360 + 10; ++i) big.add(nullptr, static_cast<uint64_t>(i));
    EXPECT_EQ(big.count, 655360);
    EXPECT_EQ(big.capacity, 655360);
    // The last kept value is 655359, so the first 655,360 adds were stored and the extra ones were
    // dropped.
    EXPECT_EQ(big.entries[655359].value, 655359u);
}

}  // namespace
