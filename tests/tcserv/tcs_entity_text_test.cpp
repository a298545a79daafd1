// The entity text form: golden lines written by hand, reading them back,
// every refusal with its message, and cut-off texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_string.h"
#include "support/message_capture.h"
#include "tcserv/tcs_entity.h"

namespace {

std::string textOf(const TCS_ENTITY_ARRAY& a)
{
    // Copies the UTString's characters into a std::string, so gtest can compare and print them.
    const UTString text = entitiesToText(a);
    return text.c_str();
}

// Equal as entities and in the partial flag, which == leaves out.
void expectSame(const TCS_ENTITY_ARRAY& got, const std::vector<TCS_ENTITY>& want)
{
    // A fatal check, so the loop never indexes past the shorter of the two.
    ASSERT_EQ(got.count(), want.size());
    for (uint32_t i = 0; i < got.count(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], want[i]);
        EXPECT_EQ(got[i].isPartial(), want[i].isPartial());
    }
}

// The entities of the rich golden text below.
std::vector<TCS_ENTITY> richEntities()
{
    std::vector<TCS_ENTITY> v;
    // The last two constructor flags choose the marker in the text: false/false writes [full],
    // false/true writes [death], and true/false writes none. Reading a line without a marker gives
    // the true/false form.
    TCS_ENTITY rmt(TCS_ID(0x10u, TCS_ENTITY_REMOTE, -1), TCS_ID_Invalid, true, false);
    rmt.setUint64("W", 0x1122334455667788ULL);
    rmt.setString("S", "a\"b\\c d");
    rmt.setBool("F", false);
    rmt.setString("E", "");
    rmt.setUint32("M", 0xFFFFFFFF);
    v.push_back(rmt);
    v.emplace_back(TCS_ID(0u, TCS_ENTITY_CPU), TCS_ID(3u, TCS_ENTITY_GROUP, 2), false, true);
    v.emplace_back(TCS_ID(0xFFFFFFFFFFFFFFFFULL, TCS_ENTITY_APPLICATION), TCS_ID_Invalid, false, false);
    return v;
}

// The uniquifier -1 is written as 0xffffffff and the invalid parent is left out. A u32 carries a
// u32: prefix while a u64 is bare hex, and quotes and backslashes are escaped. The items come out
// as F, M, W, S, E, not in the order richEntities sets them.
const char kRichText[] =
    "{Rmt:0x10(0xffffffff) F=false, M=u32:0xffffffff, W=0x1122334455667788, S=\"a\\\"b\\\\c d\", E=\"\", }\n"
    "{CPU:0x0 [death] Parent_Grp:0x3(0x2) }\n"
    "{App:0xffffffffffffffff [full] }\n";

TCS_ENTITY_ARRAY arrayOf(const std::vector<TCS_ENTITY>& v)
{
    TCS_ENTITY_ARRAY a;
    for (const TCS_ENTITY& e : v) a.add(e);
    return a;
}

TEST(TcsEntityTextTest, GoldenLinesAndReadingThemBack)
{
    TCS_ENTITY thr(TCS_ID(0x2au, TCS_ENTITY_THREAD), TCS_ID(1u, TCS_ENTITY_ADDRESS_SPACE), false, false);
    thr.setBool("B", true);
    thr.setUint32("N", 5);
    const char threadText[] = "{Thr:0x2a [full] Parent_Adr:0x1 B=true, N=u32:0x5, }\n";
    // Golden text for an entity with a parent and two items, then read back through expectSame so
    // the marker flags are checked as well.
    EXPECT_EQ(textOf(arrayOf({thr})), threadText);
    TCS_ENTITY_ARRAY read;
    ASSERT_TRUE(entitiesFromText(threadText, read));
    expectSame(read, {thr});

    std::vector<TCS_ENTITY> rich = richEntities();
    TCS_ENTITY withId = rich[0];
    withId.setTcsId("T", TCS_ID(1u, TCS_ENTITY_THREAD));  // identifier items are not written
    EXPECT_EQ(textOf(arrayOf({withId, rich[1], rich[2]})), kRichText);
    read.clear();
    ASSERT_TRUE(entitiesFromText(kRichText, read));
    expectSame(read, rich);

    // An empty array writes an empty text.
    EXPECT_EQ(textOf(TCS_ENTITY_ARRAY()), "");
}

TEST(TcsEntityTextTest, TypesWithoutPrefix)
{
    kvt_test::MessageCapture cap;
    TCS_ENTITY dbg(TCS_ID(1u, TCS_ENTITY_DEBUGGER), TCS_ID_Invalid, false, false);
    dbg.setBool("A", true);
    TCS_ENTITY rmt(TCS_ID(1u, TCS_ENTITY_REMOTE), TCS_ID(1u, TCS_ENTITY_DEBUGGER), false, false);
    rmt.setBool("A", true);
    const TCS_ENTITY board(TCS_ID(4u, TCS_ENTITY_BOARD), TCS_ID_Invalid, true, false);
    // Only the brace for an entity whose id has no prefix; a parent without
    // a prefix is left out, so that the line still reads back.
    EXPECT_EQ(textOf(arrayOf({dbg, rmt, board})), "{{Rmt:0x1 [full] A=true, }\n{");
    // One warning of code 4 each time an id without a prefix is met: the debugger entity, the
    // remote's debugger parent, and the board.
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"Unknown group type 1\n", "Unknown group type 1\n",
                                                     "Unknown group type 4\n"}));
    EXPECT_EQ(cap.messages()[0].code, 4u);
}

TEST(TcsEntityTextTest, ReadingIsLenientAboutSpacingAndDigits)
{
    // Reading accepts upper-case 0X, bare digits read as hex (1, 0a, F), any whitespace including
    // \f and \r, trailing letters after true, a semicolon as separator, \x and octal escapes, no
    // blank after [full], and a closing brace right after a uniquifier.
    const char text[] =
        "  {\tThr:0X2A\n[death]  Parent_Adr:1 B=truex N=u32:5;S=\"\\x41\\n\\101\",\r\n}\f"
        "{Grp:0a(F)}{App:0x1 [full]A=0x0,}";
    TCS_ENTITY_ARRAY a;
    a.add(TCS_ENTITY(TCS_ID(9u, TCS_ENTITY_CPU), TCS_ID_Invalid, false, false));  // reading appends
    ASSERT_TRUE(entitiesFromText(text, a));
    TCS_ENTITY thr(TCS_ID(0x2au, TCS_ENTITY_THREAD), TCS_ID(1u, TCS_ENTITY_ADDRESS_SPACE), false, true);
    thr.setBool("B", true);
    thr.setUint32("N", 5);
    thr.setString("S", "A\nA");
    TCS_ENTITY app(TCS_ID(1u, TCS_ENTITY_APPLICATION), TCS_ID_Invalid, false, false);
    app.setUint64("A", 0);
    // The marker-less group reads as the true/false form with uniquifier 0xF; an untyped 0x0 value
    // becomes a u64.
    expectSame(a, {TCS_ENTITY(TCS_ID(9u, TCS_ENTITY_CPU), TCS_ID_Invalid, false, false), thr,
                   TCS_ENTITY(TCS_ID(0xau, TCS_ENTITY_GROUP, 0xF), TCS_ID_Invalid, true, false), app});

    TCS_ENTITY_ARRAY none;
    // A null text and a text of whitespace alone both succeed and add nothing.
    EXPECT_TRUE(entitiesFromText(nullptr, none));
    EXPECT_TRUE(entitiesFromText(" \n\t", none));
    EXPECT_EQ(none.count(), 0u);
}

TEST(TcsEntityTextTest, RefusalsNameTheFault)
{
    struct Case {
        const char* name;
        const char* text;
        const char* message;
        uint32_t kept;
    };
    const char* const brace = "Invalid TCS_ENTITY string, missing leading '{'.";
    const char* const id = "Invalid TCS_ENTITY string, TCS_ID not readable.";
    const char* const number = "Invalid TCS_ENTITY string, number not recognized.";
    const char* const uniq = "Invalid TCS_ENTITY string, uniquifier not recognized.";
    const char* const uniqEnd = "Invalid TCS_ENTITY string, uniquifier termination not seen.";
    const char* const noValue = "Invalid TCS_ENTITY string, no value for name.";
    const char* const nullValue = "Invalid TCS_ENTITY string, NULL value.";
    const char* const str = "Invalid TCS_ENTITY string, wrong string format.";
    const char* const u64 = "Invalid TCS_ENTITY string, wrong u64 format.";
    const char* const u32 = "Invalid TCS_ENTITY string, wrong u32 format.";
    const char* const boolean = "Invalid TCS_ENTITY string, wrong bool type.";
    const char* const unknown = "Invalid TCS_ENTITY string, unknown value type.";
    // Each row must fail with exactly one code-3 message; kept counts the entities completed
    // before the fault, which stay in the array. After a value a separator is required, so a brace
    // there is taken as one and a name is then expected. Names that look like Parent_ or [death]
    // are refused after the first item, and a value needs 0x, quotes or a bool with no blank
    // before it.
    const Case cases[] = {
        {"no brace", "Thr:0x1 }", brace, 0},
        {"junk after an entity", "{Thr:0x1 }\nx", brace, 1},
        {"unknown prefix", "{Dbg:0x1 }", id, 0},
        {"prefix in lower case", "{thr:0x1 }", id, 0},
        {"cut after the brace", "{", id, 0},
        {"no digits", "{Thr:zz }", number, 0},
        {"0x without digits", "{Thr:0x }", number, 0},
        {"id over 64 bits", "{Thr:0x10000000000000000 }", number, 0},
        {"empty uniquifier", "{Thr:0x1() }", uniq, 0},
        {"uniquifier over 32 bits", "{Thr:0x1(0x100000000) }", uniq, 0},
        {"unterminated uniquifier", "{Thr:0x1(0x2 }", uniqEnd, 0},
        {"cut in the uniquifier", "{Thr:0x1(0x2", uniqEnd, 0},
        {"unreadable parent", "{Thr:0x1 Parent_Foo:1 }", id, 0},
        {"name without value", "{Thr:0x1 B }", noValue, 0},
        {"cut after a value", "{Thr:0x1 B=true,", noValue, 0},
        {"closing brace taken as the separator", "{Thr:0x1 B=true}", noValue, 0},
        {"cut after the id", "{Thr:0x1", noValue, 0},
        {"item named like a marker", "{Thr:0x1 A=true, Parent_X=true, }", noValue, 0},
        {"item named [death]", "{Thr:0x1 A=true, [death]=true, }", noValue, 0},
        {"cut after =", "{Thr:0x1 B=", nullValue, 0},
        {"unclosed text", "{Thr:0x1 S=\"abc", str, 0},
        {"escaped closing quote", "{Thr:0x1 S=\"abc\\\"}", str, 0},
        {"backslash at the end", "{Thr:0x1 S=\"abc\\", str, 0},
        {"text without comma", "{Thr:0x1 S=\"abc\" }", str, 0},
        {"text cut before comma", "{Thr:0x1 S=\"abc\"", str, 0},
        {"u64 without digits", "{Thr:0x1 W=0xg, }", u64, 0},
        {"u64 over 64 bits", "{Thr:0x1 W=0x10000000000000000, }", u64, 0},
        {"u32 with another prefix", "{Thr:0x1 N=u64:0x1, }", u32, 0},
        {"u32 over 32 bits", "{Thr:0x1 N=u32:0x100000000, }", u32, 0},
        {"u32 cut in the prefix", "{Thr:0x1 N=u3", u32, 0},
        {"short true", "{Thr:0x1 B=tru, }", boolean, 0},
        {"cut in false", "{Thr:0x1 B=fals", boolean, 0},
        {"decimal number", "{Thr:0x1 B=5, }", unknown, 0},
        {"blank before the value", "{Thr:0x1 B= true, }", unknown, 0},
        {"second entity bad", "{Thr:0x1 }\n{Thr:0x2 B=x, }", unknown, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::MessageCapture cap;
        TCS_ENTITY_ARRAY a;
        EXPECT_FALSE(entitiesFromText(c.text, a));
        EXPECT_EQ(a.count(), c.kept);
        ASSERT_EQ(cap.messages().size(), 1u);
        EXPECT_EQ(cap.messages()[0].code, 3u);
        EXPECT_EQ(cap.messages()[0].text, c.message);
    }
}

// Every prefix of a valid text, in a block that ends at its terminator:
// either the entities completed so far and true at an entity's end, or
// those entities, false and one error; never a read past the end.
TEST(TcsEntityTextTest, CutOffTexts)
{
    const std::string whole = kRichText;
    const std::vector<TCS_ENTITY> rich = richEntities();
    for (size_t len = 0; len <= whole.size(); ++len) {
        SCOPED_TRACE(whole.substr(0, len));
        // Only len characters plus a terminator are copied, so any read past the cut leaves the
        // buffer.
        std::vector<char> block(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
        block.push_back('\0');
        kvt_test::MessageCapture cap;
        TCS_ENTITY_ARRAY a;
        const bool ok = entitiesFromText(block.data(), a);
        // Failure must yield exactly one message and success none; either way the completed
        // entities must equal the start of rich.
        EXPECT_EQ(cap.messages().size(), ok ? 0u : 1u);
        ASSERT_LE(a.count(), rich.size());
        expectSame(a, std::vector<TCS_ENTITY>(rich.begin(), rich.begin() + a.count()));
        if (ok) {
            // Only a cut right after a closing brace (or its line end) reads whole.
            const std::string head = whole.substr(0, len);
            // For len 0 the head is empty and find returns npos, so the len == 0 test must
            // short-circuit before head[end] is used. A cut after the brace's newline still finds
            // the brace.
            const size_t end = head.find_last_not_of('\n');
            EXPECT_TRUE(len == 0 || head[end] == '}') << head;
        }
    }
}

// What is read and written back reads the same.
TEST(TcsEntityTextTest, RoundTrip)
{
    // Texts with odd names are included: braces and quotes in names, an empty name, names like
    // full and Parent, a repeated name with different types, and an escaped NUL inside a string.
    const char* const texts[] = {
        kRichText,
        "{Thr:0x2a [full] Parent_Adr:0x1 B=true, N=u32:0x5, }\n",
        "{Grp:0x1 a}b=true, =0x2, [x]=\"}{\", x y=\"\\\\\",}",
        "{Thr:0x1 [full] Parent_Thr:0x2 full=true, Parent=0x1, [ful]=\"\", }",
        "{Adr:0x1 N=u32:0x1, N=u32:0x2, N=true, S=\"\\0tail\", }",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TCS_ENTITY_ARRAY first;
        kvt_test::MessageCapture cap;
        const bool ok = entitiesFromText(text, first);
        const std::string written = textOf(first);
        TCS_ENTITY_ARRAY second;
        EXPECT_TRUE(entitiesFromText(written.c_str(), second)) << written;
        std::vector<TCS_ENTITY> want;
        // Copies the first read into a vector because expectSame compares against one.
        for (uint32_t i = 0; i < first.count(); ++i) want.push_back(first[i]);
        expectSame(second, want);
        EXPECT_EQ(textOf(second), written);
        // Checked after the comparisons, so a failing first read still shows whether its partial
        // result writes and reads back the same.
        EXPECT_TRUE(ok);
        EXPECT_TRUE(cap.messages().empty());
    }
}

}  // namespace
