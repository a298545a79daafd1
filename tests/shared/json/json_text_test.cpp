// JSON text: golden one-line and indented forms, the escape set, the parser's
// values and exact error texts, its depth and quoting limits, and the round
// trip of random trees through print and parse.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json_test_util.h"

namespace {

using json_test::parse;
using json_test::pretty;
using json_test::print;
using json_test::Tree;

// {"a": 1, "b": [true, null]}
Tree sample()
{
    // This builds the tree named in the comment above; b is filled before it is added to o.
    Tree o(JsValue_NewObject());
    EXPECT_TRUE(JsValue_ObjAddInt64(o.get(), "a", 1));
    JsValue* b = JsValue_NewArray();
    EXPECT_TRUE(JsValue_ArrAdd(b, JsValue_NewBool(1)));
    EXPECT_TRUE(JsValue_ArrAdd(b, JsValue_NewNull()));
    EXPECT_TRUE(JsValue_ObjAdd(o.get(), "b", b));
    return o;
}

TEST(JsonPrint, OneLineForm)
{
    // The one-line form puts a space inside braces and brackets, around each colon and after each
    // comma. An empty container prints with two spaces.
    EXPECT_EQ(print(sample().get()), "{ \"a\" : 1, \"b\" : [ true, null ] }");
    Tree obj(JsValue_NewObject());
    EXPECT_EQ(print(obj.get()), "{  }");
    Tree arr(JsValue_NewArray());
    EXPECT_EQ(print(arr.get()), "[  ]");
    Tree neg(JsValue_NewInt64(INT64_MIN));
    EXPECT_EQ(print(neg.get()), "-9223372036854775808");
    Tree odd(JsValue_NewNull());
    // The kind is overwritten by hand with a value outside the known kinds.
    odd->kind = 9;  // an unknown kind prints as null
    EXPECT_EQ(print(odd.get()), "null");
    // A null pointer prints as null too.
    EXPECT_EQ(print(nullptr), "null");
}

TEST(JsonPrint, EscapeSet)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\n\"\x1b\xe9", R"("\n\"\u001b\u00e9")"},
        {"\x01\x07\x0b\x0e\x1f", R"("\u0001\u0007\u000b\u000e\u001f")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {"\\/ ~", R"("\\/ ~")"},
        {"\x7f\x80\xc3\xa9\xff", R"("\u007f\u0080\u00c3\u00a9\u00ff")"},
        {"plain text", R"("plain text")"},
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        Tree s(JsValue_NewStr(c.in.c_str()));
        EXPECT_EQ(print(s.get()), c.out);
        std::string err;
        Tree back = parse(c.out, &err);
        ASSERT_TRUE(back) << err;
        ASSERT_EQ(back->kind, JS_STRING);
        EXPECT_EQ(std::string(back->value.text), c.in);
    }
    // Keys are escaped the same way.
    Tree o(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddNull(o.get(), "k\"\x01"));
    EXPECT_EQ(print(o.get()), R"({ "k\"\u0001" : null })");
}

TEST(JsonPrint, IndentedForms)
{
    Tree empty(JsValue_NewObject());
    // An empty object still spans a blank line in the indented form.
    EXPECT_EQ(pretty(empty.get(), 2, 0, false), "{ \n\n}");

    // {"a": 1, "b": [true, {}]}
    Tree o(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddInt64(o.get(), "a", 1));
    JsValue* b = JsValue_NewArray();
    ASSERT_TRUE(JsValue_ArrAdd(b, JsValue_NewBool(1)));
    ASSERT_TRUE(JsValue_ArrAdd(b, JsValue_NewObject()));
    ASSERT_TRUE(JsValue_ObjAdd(o.get(), "b", b));

    // With width 2 and depth 0, each element gets its own line, indented 2 spaces per level.
    // Without tight, a space comes before each line break after '{', '[' and ','. Closing brackets
    // line up with their opener's level.
    EXPECT_EQ(pretty(o.get(), 2, 0, false),
              "{ \n"
              "  \"a\" : 1, \n"
              "  \"b\" : [ \n"
              "    true, \n"
              "    { \n"
              "\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(pretty(o.get(), 2, 0, true),
              "{\n"
              "  \"a\" : 1,\n"
              "  \"b\" : [\n"
              "    true,\n"
              "    {\n"
              "\n"
              "    }\n"
              "  ]\n"
              "}");
    // Depth 1 indents everything one level further, the closing brace included, but not the
    // opening brace.
    EXPECT_EQ(pretty(o.get(), 2, 1, false),
              "{ \n"
              "    \"a\" : 1, \n"
              "    \"b\" : [ \n"
              "      true, \n"
              "      { \n"
              "\n"
              "      }\n"
              "    ]\n"
              "  }");
    // Width 0 without tight gives exactly the one-line form.
    EXPECT_EQ(pretty(o.get(), 0, 0, false), print(o.get()));
    // Width 0 with tight drops the spaces after commas and opening brackets but keeps " : ". The
    // inner empty object prints as "{ }".
    EXPECT_EQ(pretty(o.get(), 0, 0, true), "{\"a\" : 1,\"b\" : [true,{ } ] }");
    Tree scalar(JsValue_NewStr("x"));
    // A scalar ignores width and depth.
    EXPECT_EQ(pretty(scalar.get(), 2, 3, false), "\"x\"");
}

// A parse that succeeds: the one-line text of the tree. A failure: the whole
// error text.
std::string outcome(const std::string& text)
{
    std::string err;
    Tree t = parse(text, &err);
    if (t) {
        // A successful parse must leave an empty error text, and a failure a non-empty one.
        EXPECT_EQ(err, "");
        return print(t.get());
    }
    EXPECT_NE(err, "");
    return err;
}

TEST(JsonParse, ValuesAndErrorTexts)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"blanks then true then anything", " \t\r\n true xyz", "true"},
        {"words are prefixes", "truex", "true"},
        {"false", "false", "false"},
        {"null", "null", "null"},
        {"leading zeros", "007", "7"},
        {"fraction at top level", "1.5", "1"},
        {"u64 max", "18446744073709551615", "-1"},
        {"u64 max + 1", "18446744073709551616", "Error: integer value out of range"},
        {"far too large", "99999999999999999999", "Error: integer value out of range"},
        {"i64 min", "-9223372036854775808", "-9223372036854775808"},
        {"i64 min - 1", "-9223372036854775809", "Error: negative integer value out of range"},
        {"minus zero", "-0", "0"},
        {"minus alone", "-", "Error: expected a digit after '-', got ''"},
        {"minus letter", "[-x]", "Error: expected a digit after '-', got 'x]'"},
        {"empty array", "[ ]", "[  ]"},
        {"empty object", "{ }", "{  }"},
        {"nested", R"({"a":[1,{"b":"c"}],"d":{}})", R"({ "a" : [ 1, { "b" : "c" } ], "d" : {  } })"},
        {"repeated name", R"({"a":1,"a":2})", R"({ "a" : 2 })"},
        {"repeated name keeps place", R"({"a":1,"b":2,"a":3})", R"({ "a" : 3, "b" : 2 })"},
        {"short \\u", R"("\u12")", R"("u12")"},
        {"\\u low byte", R"("\u20ac\u00E9")", R"("\u00ac\u00e9")"},
        {"\\u NUL dropped", R"("a\u0000b\u0100c")", R"("abc")"},
        {"other escapes", R"("\q\/\\\"\x")", R"("q/\\\"x")"},
        {"raw bytes", "\"\x01\x7f\xff\"", R"("\u0001\u007f\u00ff")"},
        {"fraction in array", "[1.5]", "Error: unexpected '.' after value in array contents, got '.5]'"},
        {"trailing comma in array", "[1,]", "Error: unexpected ']' after comma in array contents, got ']'"},
        {"double comma in array", "[1,,2]", "Error: unexpected ',' after comma in array contents, got ',2]'"},
        {"leading comma in array", "[,1]", "Error: unexpected ',' at beginning of array contents, got ',1]'"},
        {"array cut", "[1, 2", "Error: unexpected end of input while parsing array"},
        {"0xFF ends an array", "[1\xff]", "Error: unexpected end of input while parsing array"},
        {"nothing", "", "Error: unexpected end of input, expected a value"},
        {"blanks only", "  \n", "Error: unexpected end of input, expected a value"},
        {"0xFF where a value starts", "\xff", "Error: unexpected end of input, expected a value"},
        {"bad character", "@x", "Error: unexpected character '@', expected a value, got: '@x'"},
        {"bad boolean", "tru", "Error: unable to parse Boolean, got 'tru'"},
        {"bad boolean f", "fals e", "Error: unable to parse Boolean, got 'fals e'"},
        {"bad null", "nul", "Error: unable to parse null, got 'nul'"},
        {"unterminated", "\"abc", "Error: unterminated string constant"},
        {"unterminated after backslash", "\"abc\\", "Error: unterminated string constant"},
        {"escaped quote only", "\"abc\\\"", "Error: unterminated string constant"},
        {"object cut", "{", "Error: unexpected end of input while parsing object"},
        {"object cut after value", R"({"a":1)", "Error: unexpected end of input while parsing object"},
        {"missing colon", R"({"a" 1})", "Error: expected ':' after name in object contents, got '1}'"},
        {"leading comma in object", "{,}", "Error: unexpected ',' at beginning of object contents, got ',}'"},
        {"name not a string", "{a:1}", "Error: unexpected 'a' at beginning of object contents, got 'a:1}'"},
        {"trailing comma in object", R"({"a":1,})",
         "Error: unexpected '}' after comma in object contents, got '}'"},
        {"no value after colon", R"({"a":})",
         "Error: unexpected '}' after colon in object contents, got '}'"},
        {"two values", R"({"a":1 2})", "Error: unexpected '2' after value in object contents, got '2}'"},
        {"unterminated name", R"({"ab)", "Error: unterminated string constant"},
        {"bad member value", R"({"a":x})",
         "Error: unexpected character 'x', expected a value, got: 'x}'\n"
         "Error: failed to set 'a' property in object\n"
         "Error: unexpected 'x' after value in object contents, got 'x}'"},
        {"partial array is kept as the member value", R"({"a":[x]})",
         "Error: unexpected character 'x', expected a value, got: 'x]}'\n"
         "Error: unexpected 'x' after value in object contents, got 'x]}'"},
    };
    // The error texts are compared whole, so each enclosing container's extra lines must match
    // too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.in), c.out);
    }
}

// The place of a parse's first error, counted by hand: lines from 1 by line
// feed, columns from 1 in bytes; the message is the first error line
// without "Error: " and the quoted input. The error text itself is as
// without a place.
TEST(JsonParse, FirstErrorPlace)
{
    struct Case {
        const char* name;
        std::string in;
        uint32_t line, column;
        const char* message;
    } cases[] = {
        {"trailing comma, second line", "{\n  \"a\" : [1,]\n}", 2, 12,
         "unexpected ']' after comma in array contents"},
        {"bad character, third line", "[\n1,\n  @]", 3, 3, "unexpected character '@', expected a value"},
        {"missing colon", R"({"a" 1})", 1, 6, "expected ':' after name in object contents"},
        {"unterminated string: its opening quote", "[1,\n \"abc", 2, 2, "unterminated string constant"},
        {"cut after a line feed", "{\"a\":1,\n", 2, 1, "unexpected end of input while parsing object"},
        {"nothing", "", 1, 1, "unexpected end of input, expected a value"},
        {"number out of range", " 99999999999999999999", 1, 21, "integer value out of range"},
        {"no error", "[1]", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UTString err;
        UTString plainErr;
        JsParseErrorPlace place;
        Tree t(JsParse(c.in.c_str(), err, &place));
        Tree plain(JsParse(c.in.c_str(), plainErr));
        EXPECT_EQ(place.line, c.line);
        EXPECT_EQ(place.column, c.column);
        // The message may be the null string, which compares here as "".
        EXPECT_STREQ(place.message.c_str() ? place.message.c_str() : "", c.message);
        EXPECT_STREQ(err.c_str() ? err.c_str() : "", plainErr.c_str() ? plainErr.c_str() : "");
    }
}

TEST(JsonParse, SuccessMakesTheErrorTheNullString)
{
    // err starts as "stale", so the check shows that success makes it the null string rather than
    // leaving it.
    UTString err("stale");
    Tree t(JsParse("[1]", err));
    ASSERT_TRUE(t);
    EXPECT_TRUE(err.isNull());
    // Null text fails just as empty text does.
    Tree none(JsParse(nullptr, err));
    EXPECT_FALSE(none);
    EXPECT_STREQ(err.c_str(), "Error: unexpected end of input, expected a value");
}

// Returns one plus the number of line feeds after the first byte, so an error text of n lines
// returns n.
size_t line_count(const std::string& s)
{
    size_t lines = 0;
    for (size_t at = 0; at != std::string::npos; at = s.find('\n', at + 1)) ++lines;
    return lines;
}

TEST(JsonParse, NestingBeyondTheLimitIsAnError)
{
    // nested(d) is d opening brackets followed by d closing ones.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::string err;
    // Nesting exactly at the limit parses.
    Tree ok = parse(nested(kJsParseMaxDepth), &err);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(err, "");
    // Far deeper input too: no stack overflow. The innermost array stops
    // quietly on the refused level; each array around it then meets the
    // unread '[' after its value.
    for (const std::string& text : {nested(kJsParseMaxDepth + 1), std::string(1000000, '[')}) {
        Tree deep = parse(text, &err);
        EXPECT_FALSE(deep);
        EXPECT_EQ(err.substr(0, err.find('\n')), "Error: nesting deeper than 512 levels");
        // There is one line for the depth error and one "unexpected '['" line for each of the
        // enclosing arrays, kJsParseMaxDepth lines in all. The million-bracket input gives the
        // same count because parsing stops at the limit.
        EXPECT_EQ(line_count(err), static_cast<size_t>(kJsParseMaxDepth));
        const size_t second = err.find('\n') + 1;
        EXPECT_EQ(err.substr(second, 59), "Error: unexpected '[' after value in array contents, got '[");
        // Each line stays short because the quoted rest is cut, so the total is bounded by the
        // depth.
        EXPECT_LT(err.size(), 1100u * kJsParseMaxDepth);
    }
}

TEST(JsonParse, QuotedRestIsCutSoDeepErrorsStaySmall)
{
    // The rest quoted is whole up to 40 bytes and the end of its line, then
    // cut and marked.
    const std::string exact(kJsParseMaxQuoted - 1, 'x');
    EXPECT_EQ(outcome("[1 " + exact + "y"),
              "Error: unexpected 'x' after value in array contents, got '" + exact + "y'");
    EXPECT_EQ(outcome("[1 " + exact + "yz"),
              "Error: unexpected 'x' after value in array contents, got '" + exact + "y...'");
    // A line feed ends the quote early, even when the rest is short, and "..." marks the cut; a
    // carriage return does the same.
    EXPECT_EQ(outcome("[1 x,\n 2]"), "Error: unexpected 'x' after value in array contents, got 'x,...'");
    EXPECT_EQ(outcome("[1 x\r\n]"), "Error: unexpected 'x' after value in array contents, got 'x...'");

    // A typo in a pretty-printed file: one short line per error, however
    // much of the file follows it.
    std::string file = "{\n  \"init_data\" : {\n    \"arch\" : 5,\n    \"core_num\" : 0x\n  },\n";
    for (int i = 0; i < 100; ++i) file += "  \"item" + std::to_string(i) + "\" : [ 1, 2, 3 ],\n";
    file += "}\n";
    const std::string typo = outcome(file);
    EXPECT_EQ(typo,
              "Error: unexpected 'x' after value in object contents, got 'x...'\n"
              "Error: unexpected 'x' after value in object contents, got 'x...'");

    // Every enclosing object adds its own error lines; with the cut their
    // size no longer grows with the input.
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "{\"a\":";
    std::string err;
    Tree t = parse(text, &err);
    EXPECT_FALSE(t);
    // The bound covers two lines per level, so the error size does not grow with the 200000 levels
    // of input.
    EXPECT_LT(err.size(), 1200u * 2 * kJsParseMaxDepth);
    // The innermost object adds two lines, each one around it one more.
    EXPECT_EQ(line_count(err), 3u + (kJsParseMaxDepth - 1));
    EXPECT_EQ(err.substr(0, err.find('\n')), "Error: nesting deeper than 512 levels");
}

TEST(JsonParse, EveryPrefixOfADocumentEndsCleanly)
{
    // The loop stops at n + 1 < size, so every prefix lacks at least the closing brace and the
    // final blank, and must fail with an "Error: " text.
    const std::string doc = R"( {"k":[1,-2,"s\u00e9\n",true,false,null,{"x":{}}],"e":[ ]} )";
    Tree whole = parse(doc);
    ASSERT_TRUE(whole);
    for (size_t n = 0; n + 1 < doc.size(); ++n) {
        SCOPED_TRACE(n);
        std::string err;
        Tree t = parse(doc.substr(0, n), &err);
        EXPECT_FALSE(t);
        EXPECT_EQ(err.rfind("Error: ", 0), 0u);
    }
}

// ---- Round trip of random trees -------------------------------------------------

// Structural equality, independent of the printer.
bool same(const JsValue* a, const JsValue* b)
{
    // Kinds must match first. Booleans compare by truth, because the generator stores any byte.
    // Containers compare element by element in order, objects by key as well, and null and unknown
    // kinds count as equal.
    if (a->kind != b->kind) return false;
    switch (a->kind) {
        case JS_BOOL:
            return (a->value.bits != 0) == (b->value.bits != 0);
        case JS_INT:
            return a->value.integer == b->value.integer;
        case JS_STRING:
            return std::string(a->value.text) == b->value.text;
        case JS_OBJECT:
        case JS_ARRAY:
            if (a->count != b->count) return false;
            for (uint32_t i = 0; i < a->count; ++i) {
                if (a->kind == JS_OBJECT) {
                    if (std::string(a->value.members[i]->key) != b->value.members[i]->key) return false;
                    if (!same(a->value.members[i]->value, b->value.members[i]->value)) return false;
                } else if (!same(a->value.elements[i], b->value.elements[i])) {
                    return false;
                }
            }
            return true;
        default:
            return true;
    }
}

// Builds random trees that are fully determined by the seed.
class RandomTree {
public:
    explicit RandomTree(uint32_t seed) : rng_(seed) {}

    JsValue* make(int depth)
    {
        // Past depth 4, only the four scalar kinds can be picked, which ends the recursion.
        // Otherwise case 5, the array, falls to default.
        switch (pick(depth > 4 ? 4 : 6)) {
            case 0:
                return JsValue_NewNull();
            case 1:
                return JsValue_NewBool(static_cast<uint8_t>(pick(256)));
            case 2: {
                static const int64_t limits[] = {0, -1, 1, INT64_MIN, INT64_MAX, INT64_MIN + 1, 255, -256};
                // Half the time a limit value is used. Otherwise an mt19937 draw, which fits in 32
                // bits, so the integer is between 0 and 4294967295.
                return JsValue_NewInt64(pick(2) ? limits[pick(8)] : static_cast<int64_t>(rng_()));
            }
            case 3:
                return JsValue_NewStr(text().c_str());
            case 4: {
                JsValue* o = JsValue_NewObject();
                const int n = pick(5);
                for (int i = 0; i < n; ++i) {
                    // Distinct keys: a parse replaces repeated names.
                    const std::string key = std::to_string(i) + text();
                    // The index prefix keeps keys distinct even when text() repeats a string.
                    EXPECT_TRUE(JsValue_ObjAdd(o, key.c_str(), make(depth + 1)));
                }
                return o;
            }
            default: {
                JsValue* a = JsValue_NewArray();
                const int n = pick(5);
                for (int i = 0; i < n; ++i) EXPECT_TRUE(JsValue_ArrAdd(a, make(depth + 1)));
                return a;
            }
        }
    }

    // Any bytes 1..255, with a bias to the ones that need care.
    std::string text()
    {
        static const char special[] = "\"\\/\b\t\n\f\r\x01\x1f\x7f\x80\xff u{}[],:";
        std::string s;
        const int n = pick(12);
        // About a third of the bytes come from the special set, the rest from 1..255. The size
        // minus 1 leaves out the set's terminating NUL, and no byte is 0, so c_str() keeps the
        // whole string.
        for (int i = 0; i < n; ++i)
            s += pick(3) == 0 ? special[pick(sizeof special - 1)] : static_cast<char>(1 + pick(255));
        return s;
    }

private:
    // n must be positive; the modulo gives 0..n-1.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::mt19937 rng_;
};

TEST(JsonRoundTrip, RandomTreesSurvivePrintAndParse)
{
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        RandomTree gen(seed);
        Tree t(gen.make(0));
        for (int form = 0; form < 3; ++form) {
            // There are three forms: one-line, indented with width 2, and tight with width 3.
            const std::string text =
                form == 0 ? print(t.get()) : pretty(t.get(), form == 1 ? 2 : 3, 0, form == 2);
            std::string err;
            Tree back = parse(text, &err);
            ASSERT_TRUE(back) << err << "\n" << text;
            EXPECT_TRUE(same(t.get(), back.get())) << text;
        }
    }
}

TEST(JsonRoundTrip, EveryByteValueAndIntegerLimits)
{
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    Tree o(JsValue_NewObject());
    // Every byte from 1 to 255 is used as both the key and the value.
    ASSERT_TRUE(JsValue_ObjAddStr(o.get(), all.c_str(), all.c_str()));
    ASSERT_TRUE(JsValue_ObjAddInt64(o.get(), "min", INT64_MIN));
    ASSERT_TRUE(JsValue_ObjAddInt64(o.get(), "max", INT64_MAX));
    ASSERT_TRUE(JsValue_ObjAddUint64(o.get(), "umax", UINT64_MAX));
    const std::string text = print(o.get());
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);  // pure printable ASCII
    Tree back = parse(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(o.get(), back.get()));
    uint64_t u = 0;
    // umax prints as -1, like UINT64_MAX above, yet ObjGetUint64 returns the full unsigned value.
    ASSERT_TRUE(JsValue_ObjGetUint64(back.get(), "umax", &u));
    EXPECT_EQ(u, UINT64_MAX);
}

}  // namespace
