// The source reader: lines, tokens, macro references, includes and the
// lexing helpers.
#include "shared/config/simple_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config_test_util.h"
#include "shared/gen_alloc.h"

namespace {

using config_test::joined;
using config_test::readFile;
using config_test::readText;
using kvt_test::TempDirEnv;
using kvt_test::writeFile;

// One row of the table below. `text` is written to a file and read back. `tokens` is the expected
// output of joined, which, as the rows show, puts a blank between tokens and " |" after each line.
// `pathWords` is passed on to readText.
struct TokenCase {
    const char* name;
    const char* text;
    const char* tokens;
    bool pathWords;
};

TEST(SimpleReader, LinesAndTokens)
{
    // The rows fix the lexer's splits. "+=" and "&&" stay whole while "==" comes out as two "="
    // tokens. "7abc" splits into "7" and "abc", but "0x1F" stays one number. A '#' inside quotes
    // is text. A backslash before the line end joins the next line into the same logical line.
    const TokenCase cases[] = {
        {"continuation joins lines", "a \\\nb\nc", "a b | c |", false},
        {"last line without line end", "x = 1", "x = 1 |", false},
        {"empty file", "", "", false},
        {"lone CR ends a line", "a\rb\r\nc", "a | b | c |", false},
        {"comment ends the line", "value = abc # note\nnext", "value = abc | next |", false},
        {"quoted string keeps '#'", "s = \"a # b\" # c", "s = \"a # b\" |", false},
        {"path words", "dir/sub.cfg", "dir/sub . cfg |", true},
        {"identifiers without path words", "dir/sub.cfg", "dir / sub . cfg |", false},
        {"two-character operators", "a += 1 == 2 && b", "a += 1 = = 2 && b |", false},
        {"numbers", "0x1F 010 7abc", "0x1F 010 7 abc |", false},
        {"unterminated quote ends at the line end", "\"abc\nd", "\"abc | d |", false},
        {"blank and comment lines give nothing", "  \n# x\n\t\ny", "y |", false},
        {"lone dollar", "$ ${", "$ $ { |", false},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary directory per row keeps each row's file apart from the others.
        TempDirEnv env;
        auto r = readText(env, c.text, nullptr, c.pathWords);
        EXPECT_EQ(joined(r.tokens), c.tokens);
        // Every row, including the unterminated quote and the lone '$', must read without any
        // message.
        EXPECT_TRUE(r.messages.empty()) << joined(r.messages);
    }
}

TEST(SimpleReader, NulBytesAreIgnored)
{
    TempDirEnv env;
    // The explicit length 5 keeps the embedded NUL in the string; the reader drops it, so "a" and
    // "b" join into one token.
    EXPECT_EQ(joined(readText(env, std::string("a\0b c", 5)).tokens), "ab c |");
}

TEST(SimpleReader, LineNumbersCountJoinedLines)
{
    TempDirEnv env;
    writeFile(env.file("f.cfg"), "a \\\nb\nc\n");
    kvt_test::MessageCapture capture;
    simple_source_reader reader(false, false, nullptr, nullptr);
    ASSERT_TRUE(reader.open(env.file("f.cfg").c_str()));
    ASSERT_STREQ(reader.nextToken(), "a");
    EXPECT_EQ(std::string(reader.location()), "\"" + env.file("f.cfg") + "\", line 1");
    ASSERT_STREQ(reader.nextToken(), "b");
    ASSERT_STREQ(reader.nextToken(), "c");
    EXPECT_EQ(std::string(reader.location()), "\"" + env.file("f.cfg") + "\", line 3");
    EXPECT_EQ(reader.nextToken(), nullptr);
    // Once nextToken has returned nullptr, location no longer names a line.
    EXPECT_EQ(std::string(reader.location()), "\"" + env.file("f.cfg") + "\", At end of source");
    // error formats printf-style and prefixes the current location and "error: ". It also sets
    // errorSeen and sends one message with code 3.
    reader.error("bad %d", 5);
    EXPECT_TRUE(reader.errorSeen());
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, 3u);
    EXPECT_EQ(capture.messages()[0].text, "\"" + env.file("f.cfg") + "\", At end of source: error: bad 5");
}

TEST(SimpleReader, MacroReferences)
{
    // defs is prepended to line as %define lines. message is the expected first message, empty
    // when none is expected.
    struct Case {
        const char* name;
        const char* defs;  // lines of "%define"
        const char* line;
        const char* tokens;
        const char* message;
    };
    // Outside quotes, a braced reference pushes the value's tokens and expands only braced
    // references within them, so "x B" stays. Inside quotes, the value is copied into the string
    // with every name expanded and quotes escaped, giving "x y". An undefined braced reference
    // leaves its name in place and reports it. An undefined plain reference inside quotes is left
    // as written with no message.
    const Case cases[] = {
        {"undefined braced reference", "", "${UNDEF}", "UNDEF |", "macro not defined(UNDEF) ..."},
        {"undefined plain reference in quotes", "", "\"$UNDEF\"", "\"$UNDEF\" |", ""},
        {"self reference", "%define A ${A}\n", "${A}", "A |", "macro recursion detected for: \"A\""},
        {"push form yields the value's tokens", "%define X 1 2\n", "${X} 3", "1 2 3 |", ""},
        {"push form expands only braced references", "%define A x B\n%define B y\n", "${A}", "x B |", ""},
        {"copy form expands every name", "%define A x B\n%define B y\n", "\"${A}\"", "\"x y\" |", ""},
        {"plain reference in quotes", "%define N 5\n", "\"id$N\"", "\"id5\" |", ""},
        {"copy form escapes quotes", "%define Q say \"hi\"\n", "\"${Q}\"", "\"say \\\"hi\\\"\" |", ""},
        {"undefined braced in quotes keeps the name", "", "\"a${U}b\"", "\"aUb\" |",
         "macro not defined(U) ..."},
        {"empty value", "%define E\n", "a ${E} b", "a b |", ""},
        {"value comment ends the value", "%define C 1 # 2\n", "${C} 3", "1 3 |", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirEnv env;
        auto r = readText(env, std::string(c.defs) + c.line + "\n");
        EXPECT_EQ(joined(r.tokens), c.tokens);
        std::string msg = r.messages.empty() ? "" : r.messages[0];
        // rfind at position 0 is a prefix test. The recursion message is matched as a substring,
        // every other row exactly.
        if (std::string(c.message).rfind("macro recursion", 0) == 0)
            EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        else
            EXPECT_EQ(msg, c.message);
    }
}

TEST(SimpleReader, UnquoteTokenDecodesTheLastToken)
{
    TempDirEnv env;
    writeFile(env.file("f.cfg"), "\"a\\tb\" \"c\"\n");
    simple_source_reader reader(false, false, nullptr, nullptr);
    ASSERT_TRUE(reader.open(env.file("f.cfg").c_str()));
    char* first = reader.nextToken();
    // unquoteToken accepts only the pointer nextToken returned last, and decodes escapes such as
    // \t.
    ASSERT_STREQ(reader.unquoteToken(first), "a\tb");
    char* second = reader.nextToken();
    EXPECT_EQ(reader.unquoteToken(first), nullptr);  // no longer the last token
    EXPECT_STREQ(reader.unquoteToken(second), "c");
}

TEST(SimpleReader, TokensOfALongLineStayValid)
{
    // Expansions push the line's tokens far past the reserved buffer size;
    // every earlier token must still read correctly at the end of the line.
    TempDirEnv env;
    // The macro value is one quoted token of 302 bytes.
    std::string text = "%define M \"" + std::string(300, 'm') + "\"\n";
    std::string line;
    // Each pass adds three tokens: the word, the pushed value of M and the quoted copy. So 400
    // passes give the 1200 tokens read below, and the source line alone is over 16000 bytes.
    for (int i = 0; i < 400; ++i) line += "w" + std::to_string(i) + std::string(40, 'x') + " ${M} \"${M}\" ";
    ASSERT_GT(line.size(), 16000u);
    writeFile(env.file("f.cfg"), text + line + "\nnext\n");
    simple_source_reader reader(false, false, nullptr, nullptr);
    ASSERT_TRUE(reader.open(env.file("f.cfg").c_str()));
    // The raw pointers are compared with copies taken as each token was returned. A token that
    // moves or is overwritten while later tokens grow the line's storage shows up as a mismatch.
    std::vector<char*> tokens;
    std::vector<std::string> copies;
    for (int i = 0; i < 1200; ++i) {
        char* t = reader.nextToken();
        ASSERT_NE(t, nullptr);
        tokens.push_back(t);
        copies.push_back(t);
    }
    // The 1200th token is the last one of the line.
    EXPECT_TRUE(reader.atEndOfLine());
    for (size_t i = 0; i < tokens.size(); ++i) ASSERT_EQ(std::string(tokens[i]), copies[i]) << i;
    EXPECT_EQ(copies[0], "w0" + std::string(40, 'x'));
    EXPECT_EQ(copies[1], "\"" + std::string(300, 'm') + "\"");
    EXPECT_STREQ(reader.nextToken(), "next");
}

TEST(SimpleReader, RunawayExpansionIsCut)
{
    TempDirEnv env;
    // Each A<i> names A<i-1> twice, so A40 inside quotes would copy out 2^40 x's. The copy is cut
    // near kMaxTokenLength, with 4096 bytes of slack allowed, and a message is given. The line
    // still yields its one token plus its line end.
    std::string defs = "%define A0 x\n";
    for (int i = 1; i <= 40; ++i)
        defs += "%define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" +
                std::to_string(i - 1) + "\n";
    auto r = readText(env, defs + "\"${A40}\"\n");
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_LE(r.tokens[0].size(), size_t(simple_source_reader::kMaxTokenLength) + 4096);
    EXPECT_FALSE(r.messages.empty());
}

TEST(SimpleReader, DeepMacroChainsEndWithAMessage)
{
    // Chains of distinct macros, each naming the next: nesting, not
    // recursion. Inside quotes (copy form) and outside (push form) the
    // expansion stops at the nesting limit with one message per line.
    TempDirEnv env;
    // These are two chains of 100000 distinct macros. C<i> names C<i+1> plainly, for the copy
    // form. P<i> uses a braced ${P<i+1>}, for the push form.
    const int n = 100000;
    std::string defs;
    for (int i = 0; i < n; ++i) {
        const std::string next = std::to_string(i + 1);
        defs += "%define C" + std::to_string(i) + " C" + next + "\n";
        defs += "%define P" + std::to_string(i) + " ${P" + next + "}\n";
    }
    // The copy form leaves the name at the depth limit inside the quote. The message texts below
    // name C1000 and P1000, so they agree with this only while kMaxExpansionDepth is 1000.
    const std::string cut = "C" + std::to_string(simple_source_reader::kMaxExpansionDepth);
    struct Case {
        const char* name;
        std::string line;
        std::string token;
        const char* message;
    } cases[] = {
        {"copy form", "\"$C0\"", "\"" + cut + "\"", "macro expansion nested too deeply at \"C1000\""},
        {"push form", "${P0}", "P1000", "macro expansion nested too deeply at \"P1000\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same 200000 define lines are read for each case, followed by that case's line.
        auto r = readText(env, defs + c.line + "\n");
        ASSERT_EQ(r.tokens.size(), 2u);
        EXPECT_EQ(r.tokens[0], c.token);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_NE(r.messages[0].find(c.message), std::string::npos) << r.messages[0];
    }
}

TEST(SimpleReader, IncludesAndDirMacro)
{
    TempDirEnv env;
    mkdir(env.file("sub").c_str(), 0755);
    writeFile(env.file("sub/inner.cfg"), "in \"${__DIR__}\"\n");
    // __DIR__ expands to the directory of the file being read. It is sub while inner.cfg is read,
    // and the top directory again once the include returns. r.files lists the opened files in
    // order.
    writeFile(env.file("top.cfg"), "a \"${__DIR__}\"\n%include \"sub/inner.cfg\"\nb \"${__DIR__}\"\n");
    auto r = readFile(env.file("top.cfg"));
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    EXPECT_EQ(joined(r.tokens),
              "a " + q(env.path()) + " | in " + q(env.file("sub")) + " | b " + q(env.path()) + " |");
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[1], env.file("sub/inner.cfg"));
}

TEST(SimpleReader, MissingIncludeEndsTheRequest)
{
    TempDirEnv env;
    writeFile(env.file("top.cfg"), "a\n%include \"p\"\nb\n");
    kvt_test::MessageCapture capture;
    simple_source_reader reader(false, false, nullptr, nullptr);
    ASSERT_TRUE(reader.open(env.file("top.cfg").c_str()));
    EXPECT_STREQ(reader.nextToken(), "a");
    // An include that cannot be opened ends the current request with nullptr, as if the source had
    // ended. The message carries the including line and the path resolved against the including
    // file's directory.
    EXPECT_EQ(reader.nextToken(), nullptr);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0],
              "\"" + env.file("top.cfg") + "\", line 2: error: could not open \"" + env.file("p") + "\" ");
    EXPECT_STREQ(reader.nextToken(), "b");  // a later request goes on after the include
}

TEST(SimpleReader, IncludeManyReadsMatchingFilesInByteOrder)
{
    TempDirEnv env;
    mkdir(env.file("conf.d").c_str(), 0755);
    writeFile(env.file("conf.d/b.cfg"), "b\n");
    writeFile(env.file("conf.d/A.CFG"), "A\n");
    writeFile(env.file("conf.d/c.txt"), "c\n");
    writeFile(env.file("conf.d/a.cfg"), "a\n");
    writeFile(env.file("top.cfg"), "%include_many \"conf.d/*.cfg\"\nend\n");
    auto r = readFile(env.file("top.cfg"));
    // Matching files are read in byte order, so upper-case "A.CFG" comes before "a.cfg". The
    // upper-case extension still matches "*.cfg", and c.txt is left out.
    EXPECT_EQ(joined(r.tokens), "A | a | b | end |");
    EXPECT_TRUE(r.messages.empty());

    // A pattern with text between the directory and the '*' is refused with a message.
    writeFile(env.file("bad.cfg"), "%include_many \"conf.d/x*.cfg\"\nend\n");
    auto bad = readFile(env.file("bad.cfg"));
    ASSERT_FALSE(bad.messages.empty());
    EXPECT_NE(bad.messages[0].find("Unsupported format for include_tarvo"), std::string::npos);
}

TEST(SimpleReader, SelfIncludeStopsAtTheDepthLimit)
{
    TempDirEnv env;
    writeFile(env.file("self.cfg"), "x\n%include \"self.cfg\"\n");
    auto r = readFile(env.file("self.cfg"));
    // Each read of self.cfg yields one "x" before including itself again. So the count of "x"
    // equals the depth limit, and crossing the limit gives exactly one message.
    EXPECT_EQ(std::count(r.tokens.begin(), r.tokens.end(), "x"), simple_source_reader::kMaxIncludeDepth);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_NE(r.messages[0].find("nested too deeply"), std::string::npos);
}

// Matches the mayInclude hook signature and refuses every file.
bool refuse_all(void*, const char*, const char*, int32_t)
{
    return false;
}

TEST(SimpleReader, MayIncludeVetoSkipsSilently)
{
    TempDirEnv env;
    writeFile(env.file("inner.cfg"), "inner\n");
    writeFile(env.file("top.cfg"), "%include \"inner.cfg\"\nouter\n");
    simple_reader_hooks hooks;
    hooks.mayInclude = refuse_all;
    auto r = readFile(env.file("top.cfg"), nullptr, &hooks);
    // The refused include is skipped without a message, and reading goes on with the next line.
    EXPECT_EQ(joined(r.tokens), "outer |");
    EXPECT_TRUE(r.messages.empty());
}

TEST(SimpleReader, SkippedRegionsNeverReachTheParser)
{
    TempDirEnv env;
    // The %define inside the skipped %if 0 branch never runs. X stays undefined, so %ifdef X hides
    // "never".
    auto r = readText(env, "%if 0\nhidden\n%define X 1\n%else\nshown\n%endif\n%ifdef X\nnever\n%endif\n");
    EXPECT_EQ(joined(r.tokens), "shown |");
    EXPECT_TRUE(r.messages.empty());
}

TEST(SimpleReader, UnescapeAndQuote)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Each input starts at an opening quote, and decoding stops at the closing quote, so "tail" is
    // dropped. \x takes hex digits only while they last, so \x4g is byte 4 then 'g'. \101 is octal
    // for 'A', and an unknown escape such as \q gives the letter. A backslash at the end with no
    // closing quote is kept.
    const Case cases[] = {
        {"\"\\x41\"", "A"},          {"\"\\101\"", "A"},  {"\"\\q\"", "q"},       {"\"a\\", "a\\"},
        {"\"\\n\\t\\a\"", "\n\t\a"}, {"\"x\" tail", "x"}, {"\"\\x4g\"", "\x04g"}, {"\"\\?\"", "?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // 64 bytes hold every decoded row.
        char buf[64];
        EXPECT_STREQ(pp_unescape(buf, c.in), c.out);
    }
    // pp_quote_string adds the quotes and escapes quote, backslash and newline; byte 1 is written
    // as a backslash before the raw byte. The result is released with gen_free_hook, and
    // pp_unescape turns it back into the input.
    char* q = pp_quote_string("a\"b\\c\n\x01");
    EXPECT_STREQ(q, "\"a\\\"b\\\\c\\n\\\x01\"");
    char buf[64];
    EXPECT_STREQ(pp_unescape(buf, q), "a\"b\\c\n\x01");
    gen_free_hook(q);
}

TEST(SimpleReader, SizesAndComments)
{
    const char* end = nullptr;
    // K, M and G are binary multiples: 4K is 4 * 1024 = 4096 and 2G is 2 * 2^30 = 2147483648. end
    // is left at the first byte not parsed.
    EXPECT_EQ(pp_parse_size("4K", &end), 4096u);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(pp_parse_size("1M", nullptr), 1048576u);
    EXPECT_EQ(pp_parse_size("2G", nullptr), 2147483648u);
    // A 0x prefix is read as hex.
    EXPECT_EQ(pp_parse_size("0x10", nullptr), 16u);
    const char* text = "a 'b # c' \"d # e\" \\ # f";
    // A '#' inside single or double quotes is text, and a backslash followed by a blank does not
    // escape it. The returned pointer sits at the blank before '#', so that blank is left out of
    // the kept text.
    EXPECT_EQ(std::string(text, pp_comment_start(text) - text), "a 'b # c' \"d # e\" \\");
}

}  // namespace
