// JSON values: construction, objects with duplicate keys, typed accessors
// and their truncation, array ranges, removal order, growth and tolerance of
// null and wrong-kind arguments.
#include "shared/json/js_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json_test_util.h"

namespace {

using json_test::print;
using json_test::Tree;

// Objects keep every added member, even under a repeated key. Get and find both take the first
// match in insertion order. Set overwrites that first match at its own index instead of appending,
// and leaves the later duplicate untouched.
TEST(JsValue, DuplicateKeysGetFirstSetReplacesFirstInPlace)
{
    Tree o(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddInt64(o.get(), "a", 1));
    ASSERT_TRUE(JsValue_ObjAddStr(o.get(), "b", "x"));
    ASSERT_TRUE(JsValue_ObjAddInt64(o.get(), "a", 2));
    // The count is three, not two, because the second "a" is stored beside the first instead of
    // replacing it.
    EXPECT_EQ(o->count, 3u);
    int64_t v = 0;
    ASSERT_TRUE(JsValue_ObjGetInt64(o.get(), "a", &v));
    EXPECT_EQ(v, 1);
    // Find returns the member's zero-based index, and -1 when no member has the key.
    EXPECT_EQ(JsValue_ObjFind(o.get(), "a"), 0);
    EXPECT_EQ(JsValue_ObjFind(o.get(), "b"), 1);
    EXPECT_EQ(JsValue_ObjFind(o.get(), "c"), -1);

    // Set takes over the new boolean, and the integer 1 it replaces at index 0 is released.
    ASSERT_TRUE(JsValue_ObjSet(o.get(), "a", JsValue_NewBool(1)));
    EXPECT_EQ(print(o.get()), R"({ "a" : true, "b" : "x", "a" : 2 })");
    ASSERT_TRUE(JsValue_ObjSet(o.get(), "c", JsValue_NewNull()));  // absent: appended
    EXPECT_EQ(print(o.get()), R"({ "a" : true, "b" : "x", "a" : 2, "c" : null })");
}

// Removal shifts later members down one place and keeps their order. When an out pointer is given,
// ownership of the removed value passes to the caller.
TEST(JsValue, RemoveKeepsOrderAndHandsOverTheValue)
{
    Tree o(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddInt32(o.get(), "x", 1));
    ASSERT_TRUE(JsValue_ObjAddInt32(o.get(), "y", 2));
    ASSERT_TRUE(JsValue_ObjAddInt32(o.get(), "z", 3));
    JsValue* out = nullptr;
    ASSERT_TRUE(JsValue_ObjRemove(o.get(), "y", &out));
    // Wrapping the removed value in a Tree makes the test free it, since the object no longer owns
    // it.
    Tree removed(out);
    EXPECT_EQ(print(removed.get()), "2");
    EXPECT_EQ(print(o.get()), R"({ "x" : 1, "z" : 3 })");
    // After one of three members is removed, index 2 is past the count, and the test expects that
    // slot to be nulled instead of still pointing at the moved "z".
    EXPECT_EQ(o->value.members[2], nullptr);  // the freed slot is cleared
    // A null out pointer is accepted, and the object then releases the value itself. The second
    // call fails because the key is already gone.
    ASSERT_TRUE(JsValue_ObjRemove(o.get(), "x", nullptr));
    EXPECT_FALSE(JsValue_ObjRemove(o.get(), "x", nullptr));
    EXPECT_EQ(print(o.get()), R"({ "z" : 3 })");
}

// Integer getters read the stored 64-bit bits and cast them to the requested width, keeping only
// the low bits with no range check. That is why every read below succeeds even when the value does
// not fit.
TEST(JsValue, ObjectIntegerGettersTruncateToTheirWidth)
{
    Tree o(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddUint32(o.get(), "u32max", 4294967295u));
    ASSERT_TRUE(JsValue_ObjAddInt64(o.get(), "minus1", -1));
    ASSERT_TRUE(JsValue_ObjAddInt64(o.get(), "300", 300));
    ASSERT_TRUE(JsValue_ObjAddUint64(o.get(), "u64max", UINT64_MAX));
    ASSERT_TRUE(JsValue_ObjAddInt32(o.get(), "i32min", INT32_MIN));
    ASSERT_TRUE(JsValue_ObjAddUint16(o.get(), "u16", 65535));
    ASSERT_TRUE(JsValue_ObjAddUint8(o.get(), "u8", 255));

    int32_t i32 = 0;
    ASSERT_TRUE(JsValue_ObjGetInt32(o.get(), "u32max", &i32));
    EXPECT_EQ(i32, -1);
    uint64_t u64 = 0;
    ASSERT_TRUE(JsValue_ObjGetUint64(o.get(), "minus1", &u64));
    EXPECT_EQ(u64, UINT64_MAX);
    uint8_t u8 = 0;
    // 300 is 0x12C, and keeping the low byte 0x2C gives 44.
    ASSERT_TRUE(JsValue_ObjGetUint8(o.get(), "300", &u8));
    EXPECT_EQ(u8, 44);
    int8_t i8 = 0;
    ASSERT_TRUE(JsValue_ObjGetInt8(o.get(), "u8", &i8));
    EXPECT_EQ(i8, -1);
    int16_t i16 = 0;
    ASSERT_TRUE(JsValue_ObjGetInt16(o.get(), "u16", &i16));
    EXPECT_EQ(i16, -1);
    uint16_t u16 = 0;
    ASSERT_TRUE(JsValue_ObjGetUint16(o.get(), "minus1", &u16));
    EXPECT_EQ(u16, 65535);
    uint32_t u32 = 0;
    ASSERT_TRUE(JsValue_ObjGetUint32(o.get(), "i32min", &u32));
    // INT32_MIN is sign-extended to 0xFFFFFFFF80000000 when stored, and its low 32 bits read as
    // unsigned are 0x80000000.
    EXPECT_EQ(u32, 0x80000000u);
    int64_t i64 = 0;
    // UINT64_MAX is stored bit for bit as all ones, which reads back as -1 when signed.
    ASSERT_TRUE(JsValue_ObjGetInt64(o.get(), "u64max", &i64));
    EXPECT_EQ(i64, -1);
    // Unsigned values are stored bit for bit and print as signed.
    EXPECT_EQ(
        print(o.get()),
        R"({ "u32max" : 4294967295, "minus1" : -1, "300" : 300, "u64max" : -1, "i32min" : -2147483648, )"
        R"("u16" : 65535, "u8" : 255 })");
}

// A boolean member stores the byte it was given unchanged, but the getter turns any nonzero byte
// into 1. The bool overload of the getter reads the same member.
TEST(JsValue, BooleanKeepsItsByteAndReadsAsOneOrZero)
{
    Tree o(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddBool(o.get(), "t", 2));
    ASSERT_TRUE(JsValue_ObjAddBool(o.get(), "f", 0));
    JsValue* t = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(o.get(), "t", &t));
    // The raw stored bits still hold 2, which shows that normalization happens only on read.
    EXPECT_EQ(t->value.bits, 2u);
    uint8_t b = 7;
    ASSERT_TRUE(JsValue_ObjGetBool(o.get(), "t", &b));
    EXPECT_EQ(b, 1);
    ASSERT_TRUE(JsValue_ObjGetBool(o.get(), "f", &b));
    EXPECT_EQ(b, 0);
    bool flag = false;
    ASSERT_TRUE(JsValue_ObjGetBool(o.get(), "t", &flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(print(o.get()), R"({ "t" : true, "f" : false })");
}

// A string member may be added with no text. The getter reports success and hands back the null
// pointer, and the printer writes it as the quoted text (null).
TEST(JsValue, StringWithoutText)
{
    Tree o(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddStr(o.get(), "s", nullptr));
    const char* s = "unchanged";
    ASSERT_TRUE(JsValue_ObjGetStr(o.get(), "s", &s));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(print(o.get()), R"js({ "s" : "(null)" })js");
}

// A failed get leaves its output untouched. A wrong kind, a null member, a missing key and a null
// output pointer all return false without writing, as the final checks on 42 and "keep" confirm.
TEST(JsValue, GettersRefuseOtherKindsAndAbsentMembers)
{
    Tree o(JsValue_NewObject());
    ASSERT_TRUE(JsValue_ObjAddStr(o.get(), "s", "text"));
    ASSERT_TRUE(JsValue_ObjAddInt64(o.get(), "i", 5));
    ASSERT_TRUE(JsValue_ObjAddNull(o.get(), "n"));
    int64_t i = 42;
    uint8_t b = 42;
    const char* s = "keep";
    EXPECT_FALSE(JsValue_ObjGetInt64(o.get(), "s", &i));
    EXPECT_FALSE(JsValue_ObjGetInt64(o.get(), "n", &i));
    EXPECT_FALSE(JsValue_ObjGetInt64(o.get(), "missing", &i));
    EXPECT_FALSE(JsValue_ObjGetBool(o.get(), "i", &b));
    EXPECT_FALSE(JsValue_ObjGetStr(o.get(), "i", &s));
    EXPECT_FALSE(JsValue_ObjGetInt64(o.get(), "i", static_cast<int64_t*>(nullptr)));
    EXPECT_EQ(i, 42);
    EXPECT_EQ(b, 42);
    EXPECT_STREQ(s, "keep");
}

// Object calls on anything but an object are refused with false or -1, and so are array calls on
// anything but an array. Null keys, values and buffers are refused the same way.
TEST(JsValue, NullAndWrongKindArgumentsAreRefused)
{
    Tree arr(JsValue_NewArray());
    Tree obj(JsValue_NewObject());
    Tree num(JsValue_NewInt64(1));
    JsValue* out = nullptr;
    int64_t i64 = 0;
    const int64_t vals[] = {1};

    for (JsValue* notObject : {static_cast<JsValue*>(nullptr), arr.get(), num.get()}) {
        // The null pointer is also used as a trace label here, so print must accept null.
        SCOPED_TRACE(print(notObject));
        JsValue* v = JsValue_NewNull();
        EXPECT_FALSE(JsValue_ObjAdd(notObject, "k", v));
        EXPECT_FALSE(JsValue_ObjSet(notObject, "k", v));
        // A refused adder leaves ownership with the caller, so the value is freed here.
        JsValue_Free(v);  // not taken over
        EXPECT_FALSE(JsValue_ObjGet(notObject, "k", &out));
        EXPECT_EQ(JsValue_ObjFind(notObject, "k"), -1);
        EXPECT_FALSE(JsValue_ObjRemove(notObject, "k", &out));
        EXPECT_FALSE(JsValue_ObjAddInt64(notObject, "k", 1));  // the made value is freed
        EXPECT_FALSE(JsValue_ObjAddStr(notObject, "k", "t"));
        EXPECT_FALSE(JsValue_ObjGetInt64(notObject, "k", &i64));
    }
    for (JsValue* notArray : {static_cast<JsValue*>(nullptr), obj.get(), num.get()}) {
        SCOPED_TRACE(print(notArray));
        JsValue* v = JsValue_NewNull();
        EXPECT_FALSE(JsValue_ArrAdd(notArray, v));
        JsValue_Free(v);
        EXPECT_FALSE(JsValue_ArrAddInt64s(notArray, vals, 1));
        EXPECT_FALSE(JsValue_ArrGetInt64s(notArray, 0, &i64, 1));
        EXPECT_FALSE(JsValue_IsArray(notArray));
    }
    EXPECT_FALSE(JsValue_ObjAdd(obj.get(), nullptr, num.get()));
    EXPECT_FALSE(JsValue_ObjAdd(obj.get(), "k", nullptr));
    EXPECT_FALSE(JsValue_ObjGet(obj.get(), nullptr, &out));
    EXPECT_FALSE(JsValue_ObjGet(obj.get(), "k", nullptr));
    EXPECT_FALSE(JsValue_ArrAdd(arr.get(), nullptr));
    EXPECT_FALSE(JsValue_ArrAddInt64s(arr.get(), nullptr, 1));
    // A zero count succeeds with nothing to copy.
    EXPECT_TRUE(JsValue_ArrAddInt64s(arr.get(), vals, 0));  // n = 0 adds nothing
    EXPECT_EQ(arr->count, 0u);
    EXPECT_TRUE(JsValue_IsArray(arr.get()));
    // A null destination is refused before any element is read.
    EXPECT_FALSE(JsValue_ArrGetInt64s(arr.get(), 0, nullptr, 1));
    JsValue_Free(nullptr);
}

// Each typed adder appends one element per source item. Signed types are sign-extended into 64
// bits and unsigned types zero-extended. Bools are normalized to true or false, and strings keep
// their pointer, including null.
TEST(JsValue, TypedArrayAddersExtendAsTheirTypeSays)
{
    Tree arr(JsValue_NewArray());
    const int8_t i8[] = {-1, 127};
    const uint8_t u8[] = {255};
    const int16_t i16[] = {-32768};
    const int32_t i32[] = {-2};
    const uint32_t u32[] = {4294967295u};
    const int64_t i64[] = {INT64_MIN};
    const uint64_t u64[] = {UINT64_MAX};
    const uint8_t bools[] = {0, 9};
    const char* strs[] = {"a\"b", nullptr};
    ASSERT_TRUE(JsValue_ArrAddInt8s(arr.get(), i8, 2));
    ASSERT_TRUE(JsValue_ArrAddUint8s(arr.get(), u8, 1));
    ASSERT_TRUE(JsValue_ArrAddInt16s(arr.get(), i16, 1));
    ASSERT_TRUE(JsValue_ArrAddInt32s(arr.get(), i32, 1));
    ASSERT_TRUE(JsValue_ArrAddUint32s(arr.get(), u32, 1));
    ASSERT_TRUE(JsValue_ArrAddInt64s(arr.get(), i64, 1));
    ASSERT_TRUE(JsValue_ArrAddUint64s(arr.get(), u64, 1));
    ASSERT_TRUE(JsValue_ArrAddBools(arr.get(), bools, 2));
    ASSERT_TRUE(JsValue_ArrAddStrs(arr.get(), strs, 2));
    // UINT64_MAX prints as -1 because storage is signed 64-bit, while 4294967295 survives because
    // the 32-bit adder zero-extends it.
    EXPECT_EQ(print(arr.get()),
              R"([ -1, 127, 255, -32768, -2, 4294967295, -9223372036854775808, -1, false, true, )"
              R"js("a\"b", "(null)" ])js");
    EXPECT_EQ(arr->count, 12u);
    // Capacity starts at 4 and doubles when full, so 4, 8 and then 16 covers 12 elements.
    EXPECT_EQ(arr->capacity, 16u);  // 4, doubled twice

    uint64_t back = 0;
    // Index 7 holds the UINT64_MAX entry, and reading it back unsigned restores the value.
    ASSERT_TRUE(JsValue_ArrGetUint64s(arr.get(), 7, &back, 1));
    EXPECT_EQ(back, UINT64_MAX);
    uint8_t b[2] = {};
    // Indexes 8 and 9 are the bools, and the stored 9 reads back as 1.
    ASSERT_TRUE(JsValue_ArrGetBools(arr.get(), 8, b, 2));
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 1);
    const char* s[2] = {};
    ASSERT_TRUE(JsValue_ArrGetStrs(arr.get(), 10, s, 2));
    EXPECT_STREQ(s[0], "a\"b");
    EXPECT_EQ(s[1], nullptr);
    int16_t h = 0;
    // Index 2 is the 255 from the uint8 adder. It fits an int16 unchanged, while the int8 read
    // below truncates it to -1.
    ASSERT_TRUE(JsValue_ArrGetInt16s(arr.get(), 2, &h, 1));  // 255 fits
    EXPECT_EQ(h, 255);
    int8_t c = 0;
    ASSERT_TRUE(JsValue_ArrGetInt8s(arr.get(), 2, &c, 1));
    EXPECT_EQ(c, -1);
}

// A range read succeeds only if n is nonzero and first plus n stays within the count without
// 32-bit wraparound. A rejected range writes nothing, which the -7 fill shows.
TEST(JsValue, ArrayGetterRangesAndPartialCopies)
{
    Tree four(JsValue_NewArray());
    const int32_t vals[] = {10, 11, 12, 13};
    ASSERT_TRUE(JsValue_ArrAddInt32s(four.get(), vals, 4));

    struct Case {
        const char* name;
        uint32_t first;
        uint32_t n;
        bool ok;
    } cases[] = {
        {"whole", 0, 4, true},         {"tail", 3, 1, true},
        {"zero count", 0, 0, false},   {"elements 2 to 4", 2, 3, false},
        {"past the end", 4, 1, false}, {"wraps in 32 bits", 0xFFFFFFFFu, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t out[4] = {-7, -7, -7, -7};
        // In the "wraps in 32 bits" case, 0xFFFFFFFF plus 2 would wrap to 1, which is under the
        // count of 4, yet the call must still fail.
        EXPECT_EQ(JsValue_ArrGetInt32s(four.get(), c.first, out, c.n), c.ok);
        for (uint32_t i = 0; i < 4; ++i) {
            // Only a successful call writes, and then only its first n slots.
            const bool written = c.ok && i < c.n;
            EXPECT_EQ(out[i], written ? vals[c.first + i] : -7) << i;
        }
    }

    // [1, "x", 3]: false after writing 1.
    Tree mixed(JsValue_NewArray());
    ASSERT_TRUE(JsValue_ArrAdd(mixed.get(), JsValue_NewInt64(1)));
    ASSERT_TRUE(JsValue_ArrAdd(mixed.get(), JsValue_NewStr("x")));
    ASSERT_TRUE(JsValue_ArrAdd(mixed.get(), JsValue_NewInt64(3)));
    int32_t out[3] = {-7, -7, -7};
    // Elements are converted one at a time, so a wrong kind stops the copy midway. Element 0 is
    // already written when the string at index 1 makes the call fail.
    EXPECT_FALSE(JsValue_ArrGetInt32s(mixed.get(), 0, out, 3));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -7);
    EXPECT_EQ(out[2], -7);
    uint8_t b = 9;
    // A number is accepted neither as a boolean nor, below, as a string.
    EXPECT_FALSE(JsValue_ArrGetBools(mixed.get(), 0, &b, 1));
    const char* s = nullptr;
    EXPECT_FALSE(JsValue_ArrGetStrs(mixed.get(), 0, &s, 1));
    ASSERT_TRUE(JsValue_ArrGetStrs(mixed.get(), 1, &s, 1));
    EXPECT_STREQ(s, "x");
}

// Builds 50 arrays of 100 small objects each under one root, so object and array storage both grow
// many times. Freeing the root must then release every nested value.
TEST(JsValue, LargeNestedTreeGrowsAndFreesWhole)
{
    Tree root(JsValue_NewObject());
    for (int i = 0; i < 50; ++i) {
        JsValue* arr = JsValue_NewArray();
        for (int j = 0; j < 100; ++j) {
            JsValue* o = JsValue_NewObject();
            ASSERT_TRUE(JsValue_ObjAddStr(o, "name", "element"));
            ASSERT_TRUE(JsValue_ObjAdd(o, "inner", JsValue_NewArray()));
            ASSERT_TRUE(JsValue_ArrAdd(arr, o));
        }
        ASSERT_TRUE(JsValue_ObjAdd(root.get(), std::to_string(i).c_str(), arr));
    }
    EXPECT_EQ(root->count, 50u);
    // For 50 members the capacity goes 4, 8, 16, 32 and then 64.
    EXPECT_EQ(root->capacity, 64u);
    JsValue* last = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(root.get(), "49", &last));
    EXPECT_EQ(last->count, 100u);
    // For 100 elements the capacity doubles up to 128.
    EXPECT_EQ(last->capacity, 128u);
    // Freed by Tree; the leak checker of the sanitizer build watches it.
}

}  // namespace
