// Text message bodies: the written text pinned character by character, and
// the readers over texts written by hand as a peer would send them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "support/message_capture.h"

namespace {

std::unique_ptr<STPMessage> fromText(const char* text)
{
    return std::unique_ptr<STPMessage>(STPMessage::asciiFromText(text));
}

// The body written so far (behind the 44 header bytes).
std::string bodyText(const STPMessage& m)
{
    return std::string(reinterpret_cast<const char*>(m.base) + 44, reinterpret_cast<const char*>(m.write));
}

std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    gen_free_hook(s);
    return out;
}

STPMessage newMessage()
{
    return STPMessage(0, 0, 14, 0, 0, 0, 0, 0);
}

TEST(STPAsciiTest, WritersProduceTheTextLayout)
{
    STPMessage m(0, 0, 14, 0, 0, 0, 0, 0);
    m.asciiPutU4("count", 31);
    m.asciiPutStr("s", "a\"b\\c\nd");
    m.asciiPutStr("n", nullptr);
    m.asciiPutNamedToken("tok", "abc");
    m.asciiPutNamedToken("e", "");
    m.asciiPutFmt("f", "x\"y");
    m.asciiPutToken("cmd");
    m.asciiBeginNamedStruct("st");
    m.asciiPutU4("a", 0);
    m.asciiEndStruct();
    m.asciiBeginArray("arr", 3);
    m.asciiBeginStruct();
    m.asciiEndStruct();
    m.asciiEndArray();
    m.asciiBeginArray("u", -1);
    m.asciiEndArray();
    m.asciiPutU8("w", 0x00000001000000FFull);
    EXPECT_EQ(bodyText(m),
              "count:0x1f s:\"a\\\"b\\\\c\\nd\" n:null tok:abc e: f:\"x\"y\" cmd st:{ a:0x0  } "
              "arr:(0x3 )[ {  }  ] u:[  ] w:0x1000000ff ");
}

TEST(STPAsciiTest, NumbersFromAPeer)
{
    struct Case {
        const char* text;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"v:31 ", 31},        {"v:-1 ", 0xFFFFFFFFu}, {"v:0x1f ", 31}, {"v:0x1F ", 31},
        {"v:+5 ", 5},         {"v:0x ", 0},           {"v:  7 ", 7},   {"v:-0x10 ", 0xFFFFFFF0u},
        {"v:4294967297 ", 1}, {"v:0X1f ", 0},         {"w:1 ", 0},     {"v:abc ", 0},
    };
    for (const Case& c : cases) {
        auto m = fromText(c.text);
        EXPECT_EQ(m->asciiGetU4("v"), c.expected) << c.text;
    }
    auto m = fromText("big:0xffffffffffffffff ");
    EXPECT_EQ(m->asciiGetU8("big"), 0xFFFFFFFFFFFFFFFFull);
}

TEST(STPAsciiTest, StringsRoundTripThroughTheWrittenText)
{
    STPMessage w = newMessage();
    w.asciiPutStr("s", "q\"b\\n\nz");
    w.asciiPutStr("n", nullptr);
    w.asciiPutStr("e", "");
    w.finishHeader(0);
    uint32_t h = 0;
    uint32_t b = 0;
    const uint8_t* raw = w.getRaw(&h, &b);
    STPMessage m(raw, h, b);
    EXPECT_EQ(take(m.asciiGetStr("s")), "q\"b\\n\nz");
    EXPECT_EQ(m.asciiGetStr("n"), nullptr);
    EXPECT_EQ(take(m.asciiGetStr("e")), "");

    // A peer's escapes: backslash before any other byte stands for it; a
    // bare token is no string.
    auto p = fromText("a:\"x\\ty\" b:tok c:\"open\\");
    EXPECT_EQ(take(p->asciiGetStr("a")), "xty");
    EXPECT_EQ(p->asciiGetStr("b"), nullptr);
    EXPECT_EQ(take(p->asciiGetStr("c")), "open");
}

TEST(STPAsciiTest, ItemsAreFoundInOrderOrFromTheCursor)
{
    {
        auto m = fromText("a:0x1 b:0x2 c:0x3 ");
        EXPECT_EQ(m->asciiGetU4("c"), 3u);  // scan: the cursor stays at a
        EXPECT_EQ(m->asciiGetU4("a"), 1u);  // found from the cursor, out of order
        EXPECT_EQ(m->asciiGetU4("b"), 2u);
        EXPECT_EQ(m->asciiGetU4("a"), 1u);  // the cursor never moved
    }
    {
        auto m = fromText("a:0x1 b:0x2 c:0x3 ");
        EXPECT_EQ(m->asciiGetU4("a"), 1u);  // in order: the cursor moves to b
        EXPECT_EQ(m->asciiGetU4("c"), 3u);
        EXPECT_EQ(m->asciiGetU4("a"), 0u);  // behind the cursor
        EXPECT_EQ(m->asciiGetU4("b"), 2u);
    }

    // Tokens: the named token and the command name.
    auto t = fromText("open  name:file.txt q:\"a b\" rest ");
    int32_t len = -1;
    const char* cmd = t->asciiGetCommandName(&len);
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(len)), "open");
    const char* name = t->asciiGetNamedToken("name", &len);
    EXPECT_EQ(std::string(name, static_cast<size_t>(len)), "file.txt");
    const char* q = t->asciiGetNamedQuotedToken("q", &len);
    EXPECT_EQ(std::string(q, static_cast<size_t>(len)), "a b");
    const char* rest = t->asciiGetToken(&len);
    EXPECT_EQ(std::string(rest, static_cast<size_t>(len)), "rest");
    EXPECT_STREQ(t->asciiGetNamedToken("missing", &len), "");
    EXPECT_EQ(len, 0);
}

TEST(STPAsciiTest, ArraysAndStructsAreEnteredAndLeft)
{
    {
        auto m = fromText("arr:(0x3 )[ { v:0x1  } { v:0x2  } { v:0x3  }  ] after:0x9 ");
        uint8_t* saved = nullptr;
        const uint32_t n = m->asciiBeginArrayRead(&saved, "arr");
        ASSERT_EQ(n, 3u);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t* inner = nullptr;
            m->asciiBeginStructRead(&inner);
            EXPECT_EQ(m->asciiGetU4("v"), i + 1);
            m->asciiEndStructRead(inner);
        }
        m->asciiEndArrayRead(saved);
        EXPECT_EQ(m->asciiGetU4("after"), 9u);
    }
    {
        kvt_test::MessageCapture capture;
        auto m = fromText("arr:[ x y  ] e:[  ] after:0x9 ");
        uint8_t* saved = nullptr;
        EXPECT_EQ(m->asciiBeginArrayRead(&saved, "arr"), 0u);
        int32_t len = 0;
        EXPECT_EQ(std::string(m->asciiGetToken(&len), 1), "x");
        EXPECT_EQ(std::string(m->asciiGetToken(&len), 1), "y");
        m->asciiEndArrayRead(saved);
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"unspecified stp ascii array size"});
        EXPECT_EQ(capture.messages()[0].code, 4u);
        capture.clear();
        EXPECT_EQ(m->asciiBeginArrayRead(&saved, "e"), 0u);
        m->asciiEndArrayRead(saved);
        EXPECT_TRUE(capture.messages().empty());
        EXPECT_EQ(m->asciiGetU4("after"), 9u);
    }
    {
        // A struct item whose value is a number: every search inside fails;
        // the items after it are found once it is left.
        auto m = fromText("st:0x5 x:0x1 ");
        uint8_t* saved = nullptr;
        m->asciiBeginNamedStructRead(&saved, "st");
        EXPECT_EQ(m->asciiGetU4("x"), 0u);
        m->asciiEndStructRead(saved);
        EXPECT_EQ(m->asciiGetU4("x"), 1u);
    }
    {
        // Leaving skips the items not read, nested values included.
        auto m = fromText("st:{ a:0x1 b:{ c:\"}\" d:[ 1 2 ]  } e:(0x2 )[ p q ]  } z:0x7 ");
        uint8_t* saved = nullptr;
        m->asciiBeginNamedStructRead(&saved, "st");
        EXPECT_EQ(m->asciiGetU4("a"), 1u);
        m->asciiEndStructRead(saved);
        EXPECT_EQ(m->asciiGetU4("z"), 7u);
    }
}

// Texts a peer may send that do not follow the layout: reads stay inside
// the body and end.
TEST(STPAsciiTest, MalformedTextsStayInsideTheBody)
{
    const std::vector<std::string> texts = {
        "a:\"unterminated",
        "a:{ b:{ c:[ 1 2",
        "a:(0x5",
        "a:(0xffffffff )[ x ]",
        "a:[ } } ] b:0x1 ",
        "a",
        ":0x2 ",
        std::string(100000, '{'),
        "a:" + std::string(100000, '['),
    };
    for (const std::string& t : texts) {
        kvt_test::MessageCapture quiet;
        auto m = fromText(t.c_str());
        uint8_t* saved = nullptr;
        const uint32_t n = m->asciiBeginArrayRead(&saved, "a");
        EXPECT_LE(n, t.size()) << t.substr(0, 40);
        m->asciiEndArrayRead(saved);
        EXPECT_LE(m->asciiGetU4("b"), 1u);
        m->asciiBeginNamedStructRead(&saved, "a");
        m->asciiEndStructRead(saved);
        EXPECT_EQ(m->asciiGetStr("zz"), nullptr);
        EXPECT_LE(m->read, m->write);
    }
    // An item with an empty name is found by the empty name.
    auto m = fromText(":0x2 ");
    EXPECT_EQ(m->asciiGetU4(""), 2u);
}

TEST(STPAsciiTest, BeginTextStartsWithTheToken)
{
    std::unique_ptr<STPMessage> m(STPMessage::asciiBeginText("hello"));
    EXPECT_EQ(m->capacity(), 108);
    EXPECT_EQ(bodyText(*m), "hello ");
    EXPECT_EQ(m->asciiBody(), m->base + 44);
}

}  // namespace

// Array counts in every base, with blanks before the number as the number
// conversion allows them.
TEST(STPAsciiTest, ArrayCountsTakeTheirBaseFromTheirPrefix)
{
    struct Case {
        const char* text;
        uint32_t count;
    };
    for (const Case& c :
         {Case{"a:(010 )[ x x x x x x x x ] after:0x9 ", 8}, Case{"a:(0x10 )[ x ] after:0x9 ", 16},
          Case{"a:(12)[ x ] after:0x9 ", 12}, Case{"a:( 3 )[ x y z ] after:0x9 ", 3}}) {
        SCOPED_TRACE(c.text);
        auto m = fromText(c.text);
        uint8_t* saved = nullptr;
        const uint32_t n = m->asciiBeginArrayRead(&saved, "a");
        int32_t len = 0;
        EXPECT_EQ(std::string(m->asciiGetToken(&len), 1), "x");
        m->asciiEndArrayRead(saved);
        EXPECT_EQ(m->asciiGetU4("after"), 9u);
        EXPECT_EQ(n, c.count);
    }
}
