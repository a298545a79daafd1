// Descriptor-driven conversion: a record with one member of each type to a
// golden object and back, members that cannot be read, arrays of records
// with and without an allocator, required members, arrays of strings that
// fail halfway, and the fatal ends for tables with unknown codes.
#include "shared/json/json_serialize.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json_test_util.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using json_test::parse;
using json_test::print;
using json_test::Tree;

// Element type of the arrays of records in these tests; kPointRows describes both of its int32
// members.
struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

// Test record with one field per scalar member kind and four counted arrays, each array pointer
// paired with a uint32 count that its descriptor row finds by offset.
struct Rec {
    uint8_t flag = 0;
    int8_t i8 = 0;
    uint8_t u8 = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    char* text = nullptr;
    uint32_t n_points = 0;
    Point* points = nullptr;
    uint32_t n_bools = 0;
    uint8_t* bools = nullptr;
    uint32_t n_words = 0;
    int64_t* words = nullptr;
    uint32_t n_names = 0;
    char** names = nullptr;

    // Everything is freed through gen_free_hook, so any pointer left in a Rec must come from the
    // gen allocator or be set to null first. Each names element up to n_names is freed before the
    // pointer array itself, and the loop does not run when names is null.
    ~Rec()
    {
        gen_free_hook(text);
        gen_free_hook(points);
        gen_free_hook(bools);
        gen_free_hook(words);
        for (uint32_t i = 0; names && i < n_names; ++i) gen_free_hook(names[i]);
        gen_free_hook(names);
    }
};

// Brace rows fill only kind, byte offset in the struct and JSON member name.
const JsonMemberDesc kPointRows[] = {
    {JSON_MEMBER_INT32, offsetof(Point, x), "x"},
    {JSON_MEMBER_INT32, offsetof(Point, y), "y"},
};
// Two rows and no allocator. Array elements read with this descriptor get 0 in members the JSON
// leaves out, as the allocator test checks.
const JsonStructDesc kPointDesc = {2, kPointRows, nullptr};

// Counts calls to make_points so a test can check how often the allocator ran; tests reset it
// before each read.
int g_allocator_calls = 0;
// Allocator for arrays of Point: it allocates n elements through gen_alloc_hook and presets every
// y to 77. A test can then tell a member the JSON left out (77) from zero-filled storage (0).
void* make_points(int32_t n)
{
    ++g_allocator_calls;
    auto* p = static_cast<Point*>(gen_alloc_hook(static_cast<uint64_t>(n), sizeof(Point)));
    for (int32_t i = 0; i < n; ++i) p[i].y = 77;
    return p;
}
const JsonStructDesc kPointDescWithAllocator = {2, kPointRows, make_points};

// Builds an array row field by field. count_offset locates the uint32 element count and
// element_size is the stride. sub_desc converts elements that are records, while element_type
// names the scalar kind of plain elements.
JsonMemberDesc array_row(int32_t offset, const char* name, int32_t count_offset, int32_t size,
                         const JsonStructDesc* sub, uint32_t element_type)
{
    JsonMemberDesc m;
    m.kind = JSON_MEMBER_ARRAY;
    m.offset = offset;
    m.name = name;
    m.count_offset = count_offset;
    m.element_size = size;
    m.sub_desc = sub;
    m.element_type = element_type;
    return m;
}

// One row per Rec member in declaration order, and the serialised object lists members in row
// order, which the golden text depends on. The points row passes element type 0 because its sub
// descriptor converts the elements.
const JsonMemberDesc kRecRows[] = {
    {JSON_MEMBER_BOOL, offsetof(Rec, flag), "flag"},
    {JSON_MEMBER_INT8, offsetof(Rec, i8), "i8"},
    {JSON_MEMBER_UINT8, offsetof(Rec, u8), "u8"},
    {JSON_MEMBER_INT16, offsetof(Rec, i16), "i16"},
    {JSON_MEMBER_UINT16, offsetof(Rec, u16), "u16"},
    {JSON_MEMBER_INT32, offsetof(Rec, i32), "i32"},
    {JSON_MEMBER_UINT32, offsetof(Rec, u32), "u32"},
    {JSON_MEMBER_INT64, offsetof(Rec, i64), "i64"},
    {JSON_MEMBER_UINT64, offsetof(Rec, u64), "u64"},
    {JSON_MEMBER_STRING, offsetof(Rec, text), "text"},
    array_row(offsetof(Rec, points), "points", offsetof(Rec, n_points), sizeof(Point), &kPointDesc, 0),
    array_row(offsetof(Rec, bools), "bools", offsetof(Rec, n_bools), 1, nullptr, JSON_MEMBER_BOOL),
    array_row(offsetof(Rec, words), "words", offsetof(Rec, n_words), 8, nullptr, JSON_MEMBER_INT64),
    array_row(offsetof(Rec, names), "names", offsetof(Rec, n_names), sizeof(char*), nullptr,
              JSON_MEMBER_STRING),
};
// The row count 14 must match the number of entries in kRecRows.
const JsonStructDesc kRecDesc = {14, kRecRows, nullptr};

TEST(JsonSerialize, EveryMemberTypeToGoldenObjectAndBack)
{
    // The values sit at the edges of their types: int32 max, INT64_MIN, a bool byte of 5, and
    // strings with a quote that must be escaped.
    Point pts[2] = {{1, -1}, {2, 2147483647}};
    uint8_t bools[2] = {5, 0};
    int64_t words[2] = {INT64_MIN, -1};
    char n0[] = "x", n1[] = "y\"z";
    char* names[2] = {n0, n1};
    char text[] = "a\"b";
    Rec r;
    r.flag = 5;
    r.i8 = -1;
    r.u8 = 200;
    r.i16 = -2;
    r.u16 = 65535;
    r.i32 = -3;
    r.u32 = 4000000000u;
    r.i64 = INT64_MIN;
    r.u64 = UINT64_MAX;
    r.text = text;
    r.n_points = 2;
    r.points = pts;
    r.n_bools = 2;
    r.bools = bools;
    r.n_words = 2;
    r.words = words;
    r.n_names = 2;
    r.names = names;

    Tree o(json_serialize(&kRecDesc, &r));
    // A bool byte of 5 prints as true, and UINT64_MAX prints as -1, its bits read as int64.
    // Reading the text back still yields UINT64_MAX.
    const std::string golden =
        R"({ "flag" : true, "i8" : -1, "u8" : 200, "i16" : -2, "u16" : 65535, "i32" : -3, "u32" : 4000000000, )"
        R"("i64" : -9223372036854775808, "u64" : -1, "text" : "a\"b", )"
        R"("points" : [ { "x" : 1, "y" : -1 }, { "x" : 2, "y" : 2147483647 } ], "bools" : [ true, false ], )"
        R"("words" : [ -9223372036854775808, -1 ], "names" : [ "x", "y\"z" ] })";
    EXPECT_EQ(print(o.get()), golden);
    // The borrowed storage is not the record's to free.
    r.text = nullptr;
    r.points = nullptr;
    r.bools = nullptr;
    r.words = nullptr;
    r.names = nullptr;

    // The golden text itself is parsed, so the read is checked against exactly what the write
    // produced.
    Tree back = parse(golden);
    ASSERT_TRUE(back);
    Rec d;
    // After a successful read, d's strings and arrays are allocated by the deserialiser, and ~Rec
    // frees them.
    ASSERT_TRUE(json_deserialize(back.get(), &kRecDesc, &d));
    EXPECT_EQ(d.flag, 1);  // any non-zero byte comes back as 1
    EXPECT_EQ(d.i8, -1);
    EXPECT_EQ(d.u8, 200);
    EXPECT_EQ(d.i16, -2);
    EXPECT_EQ(d.u16, 65535);
    EXPECT_EQ(d.i32, -3);
    EXPECT_EQ(d.u32, 4000000000u);
    EXPECT_EQ(d.i64, INT64_MIN);
    EXPECT_EQ(d.u64, UINT64_MAX);
    EXPECT_STREQ(d.text, "a\"b");
    ASSERT_EQ(d.n_points, 2u);
    EXPECT_EQ(d.points[1].y, 2147483647);
    ASSERT_EQ(d.n_bools, 2u);
    EXPECT_EQ(d.bools[0], 1);
    EXPECT_EQ(d.bools[1], 0);
    ASSERT_EQ(d.n_words, 2u);
    EXPECT_EQ(d.words[0], INT64_MIN);
    ASSERT_EQ(d.n_names, 2u);
    EXPECT_STREQ(d.names[1], "y\"z");
    // Copies owned by the record, not pointers into the tree.
    const char* in_tree = nullptr;
    ASSERT_TRUE(JsValue_ObjGetStr(back.get(), "text", &in_tree));
    EXPECT_NE(d.text, in_tree);
    // Serialising the read record gives the golden text again, which closes the round trip.
    EXPECT_EQ(print(Tree(json_serialize(&kRecDesc, &d)).get()), golden);
}

TEST(JsonSerialize, MembersThatCannotBeReadKeepTheirFields)
{
    // Each case reads one member into a record preset with i32 9 and text "keep", then looks for
    // that member's form in the reserialised text. Narrowing keeps the low bits: 300 into uint8
    // gives 300 - 256 = 44, and 70000 into int16 gives 70000 - 65536 = 4464. A JSON null sets text
    // to null. A value of the wrong kind, or an absent member, leaves the field as it was, so flag
    // stays false and words stays empty.
    struct Case {
        const char* name;
        const char* json;
        const char* expect;  // the record serialised after the read
    } cases[] = {
        {"uint8 from 300", R"({"u8":300})", R"("u8" : 44)"},
        {"int16 from 70000", R"({"i16":70000})", R"("i16" : 4464)"},
        {"null string", R"({"text":null})", R"("text" : null)"},
        {"string from an integer", R"({"text":5})", R"("text" : "keep")"},
        {"integer from a string", R"({"i32":"5"})", R"("i32" : 9)"},
        {"bool from an integer", R"({"flag":1})", R"("flag" : false)"},
        {"array from an object", R"({"words":{}})", R"("words" : [  ])"},
        {"absent", R"({})", R"("i32" : 9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rec r;
        r.i32 = 9;
        // Text comes from gen_strdup because ~Rec frees it with gen_free_hook.
        r.text = gen_strdup("keep");
        // When the read replaces text, as the null case does, old is freed here. Otherwise ~Rec
        // frees it.
        char* old = r.text;
        Tree o = parse(c.json);
        ASSERT_TRUE(o);
        EXPECT_TRUE(json_deserialize(o.get(), &kRecDesc, &r));  // nothing is required
        if (r.text != old) gen_free_hook(old);
        const std::string text = print(Tree(json_serialize(&kRecDesc, &r)).get());
        // The failure output shows the whole text, so a mismatch reveals the member's actual form.
        EXPECT_NE(text.find(c.expect), std::string::npos) << text;
    }
}

TEST(JsonSerialize, EmptyArraysAndNullStorage)
{
    Rec r;                                   // every count 0
    r.names = reinterpret_cast<char**>(&r);  // ignored with a count of 0
    // With counts of 0, each array prints empty and its pointer is never read.
    const std::string text = print(Tree(json_serialize(&kRecDesc, &r)).get());
    EXPECT_NE(text.find(R"("points" : [  ], "bools" : [  ], "words" : [  ], "names" : [  ])"),
              std::string::npos);
    r.names = nullptr;

    Tree o = parse(R"({"points":[],"names":[]})");
    Rec d;
    int marker = 0;
    // d starts with a non-zero count and a stack pointer. Reading an empty array sets both to 0
    // and null, so ~Rec never frees the marker.
    d.n_points = 9;
    d.points = reinterpret_cast<Point*>(&marker);
    ASSERT_TRUE(json_deserialize(o.get(), &kRecDesc, &d));
    EXPECT_EQ(d.n_points, 0u);
    EXPECT_EQ(d.points, nullptr);

    // A count without storage: plain arrays warn and stay empty; arrays of
    // records stay empty too instead of reading from a null pointer.
    Rec bad;
    bad.n_points = bad.n_bools = bad.n_words = bad.n_names = 2;
    // The messages reported while serialising bad are then listed in order by cap.texts().
    kvt_test::MessageCapture cap;
    const std::string t2 = print(Tree(json_serialize(&kRecDesc, &bad)).get());
    EXPECT_NE(t2.find(R"("points" : [  ], "bools" : [  ], "words" : [  ], "names" : [  ])"),
              std::string::npos);
    // There are three warnings, one each for bools, words and names. The points array of records
    // gives an empty array and no message.
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"JsValue_ArrAddBools failed in json_serialize",
                                                     "JsValue_ArrAddInt64s failed in json_serialize",
                                                     "JsValue_ArrAddStrs failed in json_serialize"}));
    // The message code is 4, the same code the missing-required warning carries below.
    EXPECT_EQ(cap.messages()[0].code, 4u);
    bad.n_names = 0;
}

TEST(JsonSerialize, ArraysOfRecordsUseTheAllocatorOrZeroedStorage)
{
    // The three elements are one partial, one full and one empty.
    const char* json = R"({"p":[{"x":1},{"x":2,"y":5},{}]})";
    struct Holder {
        uint32_t n = 0;
        Point* p = nullptr;
    };
    // The same read runs twice: once with a sub descriptor without an allocator, once with
    // make_points.
    for (const JsonStructDesc* sub : {&kPointDesc, &kPointDescWithAllocator}) {
        const bool with = sub->allocator != nullptr;
        SCOPED_TRACE(with ? "allocator" : "zeroed");
        // The rows are built inside the loop because the sub descriptor differs between passes.
        const JsonMemberDesc rows[] = {
            array_row(offsetof(Holder, p), "p", offsetof(Holder, n), sizeof(Point), sub, 0)};
        const JsonStructDesc desc = {1, rows, nullptr};
        g_allocator_calls = 0;
        Holder h;
        // The parsed tree is a temporary that lives until the end of the full expression, so it
        // exists throughout the read.
        ASSERT_TRUE(json_deserialize(parse(json).get(), &desc, &h));
        ASSERT_EQ(h.n, 3u);
        // The allocator runs once for the whole array, not once per element.
        EXPECT_EQ(g_allocator_calls, with ? 1 : 0);
        EXPECT_EQ(h.p[0].x, 1);
        // Element 0 has no y in the JSON: it gets 77 from make_points, or 0 without an allocator.
        EXPECT_EQ(h.p[0].y, with ? 77 : 0);
        EXPECT_EQ(h.p[1].y, 5);
        EXPECT_EQ(h.p[2].x, 0);
        EXPECT_EQ(h.p[2].y, with ? 77 : 0);
        // Holder has no destructor, so its array is freed by hand.
        gen_free_hook(h.p);
    }
}

TEST(JsonSerialize, RequiredMembersWarnAndLaterRowsAreStillRead)
{
    // a starts at -5 so that a failed read of a stays visible.
    struct Two {
        int32_t a = -5;
        int32_t b = 0;
        int32_t c = 0;
    };
    // The fields in order are kind, offset, name, count offset, element size, sub descriptor and
    // element type. The last field is 1 for the two required rows and 0 for c.
    JsonMemberDesc rows[] = {
        {JSON_MEMBER_INT32, offsetof(Two, a), "a", 0, 0, nullptr, 0, 1},
        {JSON_MEMBER_INT32, offsetof(Two, b), "b", 0, 0, nullptr, 0, 1},
        {JSON_MEMBER_INT32, offsetof(Two, c), "c", 0, 0, nullptr, 0, 0},
    };
    const JsonStructDesc desc = {3, rows, nullptr};
    kvt_test::MessageCapture cap;
    Two t;
    // a is present but is a string, so it counts as missing: the read returns false and a keeps
    // -5. b, in a later row, is still read. c is absent but not required, so it gets no warning.
    EXPECT_FALSE(json_deserialize(parse(R"({"b":2,"a":"x"})").get(), &desc, &t));
    EXPECT_EQ(t.a, -5);
    EXPECT_EQ(t.b, 2);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"json_deserialize: missing a"});
    EXPECT_EQ(cap.messages()[0].code, 4u);

    // A record element that fails makes its array member unread.
    struct Outer {
        uint32_t n = 0;
        Two* items = nullptr;
    };
    // The items row is itself required, with Two's descriptor for its elements.
    const JsonMemberDesc outer_rows[] = {
        {JSON_MEMBER_ARRAY, offsetof(Outer, items), "items", offsetof(Outer, n), sizeof(Two), &desc, 0, 1}};
    const JsonStructDesc outer = {1, outer_rows, nullptr};
    cap.clear();
    Outer o;
    // Element 1 lacks a, so its record read fails. That marks items as missing too, giving two
    // warnings, inner first, and a false result.
    EXPECT_FALSE(json_deserialize(parse(R"({"items":[{"a":1,"b":2},{"b":3}]})").get(), &outer, &o));
    EXPECT_EQ(cap.texts(),
              (std::vector<std::string>{"json_deserialize: missing a", "json_deserialize: missing items"}));
    // The count and storage stay set, and element 0 was fully read, even though the member counts
    // as unread. The storage is freed by hand.
    ASSERT_EQ(o.n, 2u);
    EXPECT_EQ(o.items[0].a, 1);
    gen_free_hook(o.items);
}

TEST(JsonSerialize, StringArrayFailingHalfwayKeepsNoPointersIntoTheTree)
{
    // The second element is an integer where a string is expected.
    Tree o = parse(R"({"names":["x",1,"z"]})");
    Rec r;
    EXPECT_TRUE(json_deserialize(o.get(), &kRecDesc, &r));  // not required
    ASSERT_EQ(r.n_names, 3u);
    ASSERT_NE(r.names, nullptr);
    // After the failing element, every slot is null, including "x", which had already been read.
    // The pointer array itself stays allocated with count 3, and ~Rec frees it.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(r.names[i], nullptr) << i;
    o.reset();  // the record stays valid after the tree is gone
}

TEST(JsonSerialize, Int64ArraysReadBack)
{
    // Element type 7 is written like 8 and read back the same way.
    Tree o = parse(R"({"words":[1,-2,18446744073709551615]})");
    Rec r;
    ASSERT_TRUE(json_deserialize(o.get(), &kRecDesc, &r));
    ASSERT_EQ(r.n_words, 3u);
    EXPECT_EQ(r.words[1], -2);
    EXPECT_EQ(r.words[2], -1);
    Tree bad = parse(R"({"words":[1,true]})");
    Rec r2;
    // The read still succeeds because words is not required.
    EXPECT_TRUE(json_deserialize(bad.get(), &kRecDesc, &r2));
    EXPECT_EQ(r2.n_words, 2u);  // the count is set before the elements are read
}

TEST(JsonSerialize, UnknownCodesInATableEndTheProgram)
{
    struct One {
        uint32_t n = 0;
        int32_t* p = nullptr;
    };
    // Code 11 is refused as a member kind, both when writing and when reading, per the messages
    // below.
    const JsonMemberDesc bad_kind[] = {{11, 0, "k"}};
    // INT32 is refused as an array element type, even though it is a valid member kind.
    const JsonMemberDesc bad_elements[] = {
        array_row(offsetof(One, p), "p", offsetof(One, n), 4, nullptr, JSON_MEMBER_INT32)};
    const JsonStructDesc kind_desc = {1, bad_kind, nullptr};
    const JsonStructDesc elem_desc = {1, bad_elements, nullptr};
    struct Case {
        const char* message;
        std::function<void()> run;
    } cases[] = {
        {"Unrecognized member type in json_serialize",
         [&] {
             One r;
             JsValue_Free(json_serialize(&kind_desc, &r));
         }},
        {"Unsupported array_element_type in json_serialize",
         [&] {
             One r;  // count 0: still refused
             JsValue_Free(json_serialize(&elem_desc, &r));
         }},
        {"Unrecognized member type in json_deserialize",
         [&] {
             // The bad kind is refused even for an empty object, with nothing to read. The
             // element-type case is given a one-element array.
             One r;
             (void)json_deserialize(parse("{}").get(), &kind_desc, &r);
         }},
        {"Unsupported array_element_type in json_deserialize",
         [&] {
             One r;
             (void)json_deserialize(parse(R"({"p":[1]})").get(), &elem_desc, &r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The case runs in a child, so the program's end does not stop the test. The lambda
        // returns 0 only if the run comes back at all.
        const kvt_test::ChildResult r = kvt_test::runInChild([&] {
            c.run();
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        // The child must exit with code 1 and print "fatal: " followed by the message.
        EXPECT_NE(r.err.find(std::string("fatal: ") + c.message), std::string::npos) << r.err;
    }
}

}  // namespace
