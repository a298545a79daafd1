// Tokenisers, command words, wildcards, URLs, lexer classes, quote choice and
// name hashes.
#include "shared/gen_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "support/test_support.h"

namespace {

using kvt_test::take;

using Tokeniser = char* (*)(char*, const char*, char**);

// Runs a tokeniser to the end; each token, then "|" and the continuation of
// the last call ("<null>" when null).
std::vector<std::string> tokens(Tokeniser fn, const char* text, const char* delims)
{
    // The tokenisers write into the text, so it is copied into a writable buffer, including its
    // terminator.
    std::vector<char> buf(text, text + strlen(text) + 1);
    std::vector<std::string> out;
    char* p = buf.data();
    // guard caps the loop at 100 calls in case a tokeniser never finishes.
    for (int guard = 0; p && guard < 100; ++guard) {
        // cont starts at a sentinel, the address of out, so the result can tell a continuation
        // that was left alone from one that was set to null.
        char* cont = reinterpret_cast<char*>(&out);  // must be overwritten or left alone
        char* t = fn(p, delims, &cont);
        if (!t) {
            // The final entry records whether the last call left the continuation untouched, set
            // it to null, or set it to some remaining text.
            out.push_back(cont == reinterpret_cast<char*>(&out) ? "<untouched>"
                          : cont                                ? std::string("|") + cont
                                                                : "<null>");
            break;
        }
        out.push_back(t);
        // Each following call resumes at the continuation the previous call left.
        p = cont;
    }
    return out;
}

TEST(GenScan, TokeniserTable)
{
    struct Case {
        const char* name;
        Tokeniser fn;
        const char* text;
        const char* delims;
        std::vector<std::string> want;
    };
    // strtok skips runs of delimiters, so "; a;;b " gives a and b, then a final call that returns
    // null with a null continuation; strsep keeps empty fields, so ",a" gives an empty token then
    // a; with "a," the call on the empty rest returns null and leaves the continuation alone.
    const Case cases[] = {
        {"strtok one delimiter", gen_strtok, ",,a,b", ",", {"a", "b"}},
        {"strtok two delimiters", gen_strtok, "; a;;b ", "; ", {"a", "b", "<null>"}},
        {"strtok many delimiters", gen_strtok, "x-y+z=w", "-+=", {"x", "y", "z", "w"}},
        {"strtok delimiters only", gen_strtok, ",,,", ",", {"<null>"}},
        {"strtok empty text", gen_strtok, "", ",", {"<null>"}},
        {"strtok empty set", gen_strtok, "a,b", "", {"a,b"}},
        {"strsep one delimiter", gen_strsep, ",a", ",", {"", "a"}},
        {"strsep two delimiters", gen_strsep, "a;b c", "; ", {"a", "b", "c"}},
        {"strsep many delimiters", gen_strsep, "a--b", "-+=", {"a", "", "b"}},
        {"strsep trailing", gen_strsep, "a,", ",", {"a", "<untouched>"}},
        {"strsep empty set", gen_strsep, "abc", "", {"<null>"}},
        {"strsep empty text", gen_strsep, "", ",", {"<untouched>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens(c.fn, c.text, c.delims), c.want);
    }
    // Null text returns null even when no continuation pointer is given.
    EXPECT_EQ(gen_strtok(nullptr, ",", nullptr), nullptr);
    EXPECT_EQ(gen_strsep(nullptr, ",", nullptr), nullptr);
}

TEST(GenScan, SplitCommandWordTable)
{
    struct Case {
        const char* line;
        const char* word;
        const char* rest;  // null: no rest
    };
    // A quoted word is unquoted but an escaped quote inside it stays as written, backslash
    // included; the blank after the word is skipped before the rest.
    const Case cases[] = {
        {"prog arg1 arg2", "prog", "arg1 arg2"},
        {"\"C:/Program Files/x.exe\" -a", "C:/Program Files/x.exe", "-a"},
        {"\"a \\\" b\" c", "a \\\" b", "c"},  // an escaped quote does not end the quoted part
        {"single", "single", nullptr},
        {" lead", "", "lead"},
        {"\"", "", nullptr},      // a lone quote gives an empty word
        {"\"\"\"\" x", "", "x"},  // quotes removed twice
        {"\"\"\"", "", nullptr},
        {"", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // rest starts at "unset" so the checks show that the call really set it, to text or to
        // null.
        char* word = nullptr;
        const char* rest = "unset";
        gen_split_command_word(c.line, &word, &rest);
        // take frees the word, which the call allocated.
        EXPECT_EQ(take(word), c.word);
        if (c.rest) {
            ASSERT_NE(rest, nullptr);
            EXPECT_STREQ(rest, c.rest);
        } else {
            EXPECT_EQ(rest, nullptr);
        }
    }
}

TEST(GenScan, WildmatchTable)
{
    struct Case {
        const char* pattern;
        const char* text;
        int32_t n;
        int exact;
        int want;
    };
    // n counts how much of the text takes part; exact 0 ignores letter case, so "a?c" matches
    // "ABC", and exact 1 does not.
    const Case cases[] = {
        {"*.c", "main.c", 6, 0, 1},
        {"*.c", "main.cpp", 8, 0, 0},
        {"a?c", "ABC", 3, 0, 1},
        {"a?c", "ABC", 3, 1, 0},
        {"*", "", 0, 0, 1},
        {"*a", "*ba", 3, 0, 0},  // the literal '*' is consumed first
        {"*", "*", 0, 0, 1},     // nothing beyond the counted length is looked at
        {"a*", "abc", 1, 0, 1},
        {"abc", "abcdef", 3, 0, 1},
        {"abc", "abcdef", 4, 0, 0},
        {"?", "", 0, 0, 0},
        {"a*b*c", "aXXbYYc", 7, 0, 1},
        {"a*b*c", "aXXbYY", 6, 0, 0},
        {"", "", 0, 0, 1},
        {"*", "x", -1, 0, 0},  // a negative length matches nothing
        {"*", "x", INT32_MIN, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.pattern << " ~ " << c.text << " n " << c.n << " exact " << c.exact);
        EXPECT_EQ(gen_wildmatch(c.pattern, c.text, c.n, c.exact), c.want);
    }
}

// Patterns with many '*' neither exhaust the stack nor take time that grows
// with a power of the number of '*'; their results stay those of a plain
// wildcard match.
TEST(GenScan, WildmatchManyStars)
{
    struct Case {
        std::string pattern;
        std::string text;
        int want;
    };
    // Forty "*a" pairs against 200 'a's: a missing final 'b' must be found to fail without trying
    // every way of splitting the text among the stars.
    std::string alternating;
    for (int i = 0; i < 40; ++i) alternating += "*a";
    const Case cases[] = {
        {std::string(1 << 20, '*'), "abc", 1},
        {std::string(1 << 20, '*') + "c", "abc", 1},
        {std::string(1 << 20, '*') + "d", "abc", 0},
        {alternating + "b", std::string(200, 'a'), 0},
        {alternating, std::string(200, 'a'), 1},
        {alternating + "b", std::string(200, 'a') + "b", 1},
        {"*a*", "*a", 1},     // the literal '*' is consumed, then 'a' and an empty '*'
        {"*a*", "*b", 0},     // no wildcard to fall back on after the literal '*'
        {"x*a*", "x*b", 0},   // the same after a prefix
        {"*x*a", "x*ba", 0},  // the inner '*' is taken literally, not as a wildcard
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern.substr(0, 40) << " (" << c.pattern.size() << " chars) ~ "
                                        << c.text.substr(0, 40) << " (" << c.text.size() << " chars)");
        EXPECT_EQ(gen_wildmatch(c.pattern.c_str(), c.text.c_str(), static_cast<int32_t>(c.text.size()), 0),
                  c.want);
    }
}

TEST(GenScan, UrlTable)
{
    struct Case {
        const char* text;
        int isUrl;
        std::optional<std::string> scheme, host;
        std::optional<std::string> path;  // text at the path pointer
    };
    const Case cases[] = {
        {"scheme://host/path", 1, "scheme", "host", "/path"},
        {"scheme://host", 1, "scheme", "host", ""},
        {"scheme://host/p", 1, "scheme", "host", "/p"},
        {"D:/dir", 0, std::nullopt, std::nullopt, std::nullopt},
        {"a:b://host/x", 0, "a:b", "host", "/x"},
        {"a/b://host", 0, "a/b", "host", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gen_is_url(c.text), c.isUrl);
        EXPECT_EQ(take(gen_url_scheme(c.text)), c.scheme);
        EXPECT_EQ(take(gen_url_host(c.text)), c.host);
        // The path pointer points into the text, so an empty path is the empty string at the end
        // of the text.
        const char* p = gen_url_path_ptr(c.text);
        EXPECT_EQ(p ? std::optional<std::string>(p) : std::nullopt, c.path);
    }
    EXPECT_EQ(gen_is_url(nullptr), 0);
    // len starts at 99 and is set to 2, the length of "hh"; the returned pointer runs on to the
    // end of the text.
    uint64_t len = 99;
    EXPECT_STREQ(gen_url_host_ptr("x://hh/y", &len), "hh/y");
    EXPECT_EQ(len, 2u);
}

TEST(GenScan, BomAndLetterCase)
{
    // Only the full three-byte mark counts; a cut-off one gives 0, as does null.
    EXPECT_EQ(gen_utf8_bom_length("\xEF\xBB\xBFx"), 3);
    EXPECT_EQ(gen_utf8_bom_length("\xEF\xBB"), 0);
    EXPECT_EQ(gen_utf8_bom_length(nullptr), 0);
    // Digits and '_' are ignored; 0 for only upper case, 1 for only lower, 2 for mixed, 3 when
    // there is no ASCII letter or the text is null.
    EXPECT_EQ(gen_letter_case("ABC1"), 0);
    EXPECT_EQ(gen_letter_case("abc_"), 1);
    EXPECT_EQ(gen_letter_case("aBc"), 2);
    EXPECT_EQ(gen_letter_case("12\xC3\xA9"), 3);
    EXPECT_EQ(gen_letter_case(nullptr), 3);
}

TEST(GenScan, LexerClassTable)
{
    struct Case {
        const char* name;
        int prev, cur, next, esc, com;
        int want;
    };
    const Case cases[] = {
        {"end", 'a', 0, 'b', 1, 1, 0},
        {"escaped", 'a', '\\', 'n', 1, 0, 8},
        {"after backslash", '\\', 'n', 0, 1, 0, 8},
        {"backslash without escapes", 'a', '\\', 'n', 0, 0, 13},
        {"word", ' ', 'x', ' ', 0, 0, 1},
        {"high byte is word", ' ', 0xE9, ' ', 0, 0, 1},
        {"blank", 'a', '\t', 'b', 0, 0, 2},
        {"minus", 'a', '-', 'b', 0, 0, 9},
        {"comment slash", ' ', '/', '/', 0, 1, 10},
        {"comment star", '/', '*', ' ', 0, 1, 10},
        {"slash without comments", ' ', '/', '/', 0, 0, 13},
        {"apostrophe in word", 'n', '\'', 't', 0, 0, 1},
        {"apostrophe alone", ' ', '\'', 't', 0, 0, 13},
        {"underscore", ' ', '_', ' ', 0, 0, 1},
        {"semicolon", ' ', ';', ' ', 0, 0, 3},
        {"comma", ' ', ',', ' ', 0, 0, 4},
        {"empty parens", ' ', '(', ')', 0, 0, 12},
        {"open paren", ' ', '(', 'a', 0, 0, 5},
        {"closing after open", '(', ')', ' ', 0, 0, 12},
        {"closing after word", 'a', ')', ' ', 0, 0, 13},
        {"braces", ' ', '{', '}', 0, 0, 12},
        {"word after brace", '{', 'a', ' ', 0, 0, 1},
        {"after brace other", '{', '#', ' ', 0, 0, 6},
        {"brackets", ' ', '[', 'x', 0, 0, 7},
        {"after bracket", '[', ']', ' ', 0, 0, 12},
        {"other", ' ', '#', ' ', 0, 0, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gen_lex_char_class(c.prev, c.cur, c.next, c.esc, c.com), c.want);
    }
    // The single-character helpers each return their own numbering; '\0' is the only input shown
    // to give -1.
    EXPECT_EQ(gen_lex_blank_class(' '), 2);
    EXPECT_EQ(gen_lex_blank_class('\r'), 0);
    EXPECT_EQ(gen_lex_operator_class('|'), 9);
    EXPECT_EQ(gen_lex_operator_class('^'), 0);
    EXPECT_EQ(gen_lex_simple_class('_'), 0);
    EXPECT_EQ(gen_lex_simple_class('\n'), 2);
    EXPECT_EQ(gen_lex_simple_class('\0'), -1);
    EXPECT_EQ(gen_lex_simple_class('.'), 3);
    EXPECT_EQ(gen_lex_is_word_char(static_cast<signed char>(0x80)), 1);
    EXPECT_EQ(gen_lex_is_word_char('$'), 1);
}

TEST(GenScan, ChooseQuoteTable)
{
    struct Case {
        const char* text;
        int want;
    };
    // Backquoted text, text holding both quote kinds without a blank, and plain text all give 0;
    // empty text, blanks, brackets or ';' call for a double quote, unless the text holds a double
    // quote, which calls for a single quote.
    const Case cases[] = {
        {"`cmd`", 0},      {"`", 0},      {"", '"'},     {"a b", '"'}, {"f(x)", '"'},    {"a;b", '"'},
        {"say\"hi", '\''}, {"it's", '"'}, {"a'b\"c", 0}, {"plain", 0}, {"a'b \"c", '"'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gen_choose_quote(c.text), c.want);
    }
}

TEST(GenScan, Hashes)
{
    // Reference sums written out for a short name.
    auto ref = [](const std::string& s) {
        // s1 adds each byte as a signed value, XORed with the table entry chosen by the low four
        // bits of s2, and s2 sums s1; the result keeps the low 31 bits.
        uint32_t s1 = 0, s2 = 0;
        for (char ch : s) {
            s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch))) ^
                  gen_hash_table[s2 & 15];
            s2 += s1;
        }
        return static_cast<int32_t>(s2 & 0x7FFFFFFF);
    };
    EXPECT_EQ(gen_hash_sampled("abc", 3), ref("abc"));
    // The padded hash pads the name with blanks to nine characters, so "abc" is hashed as "abc"
    // plus six blanks.
    EXPECT_EQ(gen_hash_padded("abc", 3), ref("abc      "));
    EXPECT_EQ(gen_hash_sampled("\xE9x", 2), ref("\xE9x"));  // bytes as signed values
    // For a name of exactly nine characters the sampled and padded hashes agree.
    for (const char* name : {"abcdefghi", "ZZZZZZZZZ", "a.b-c_d/e"})
        EXPECT_EQ(gen_hash_sampled(name, 9), gen_hash_padded(name, 9)) << name;
    // A long name feeds nine samples: first three, middle three, last three.
    EXPECT_EQ(gen_hash_sampled("0123456789abcdefghij", 20), ref("0129ab"
                                                                "hij"));
}

}  // namespace
