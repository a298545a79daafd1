// JSON values: the in-memory tree of the JSON library, and its printers.
//
// A JsValue is one plain node: a kind, one 64-bit value word, and for
// objects and arrays the number of members or elements and the size of
// their table. A tree owns every node, text and table below it. Adding a
// value to an array or an object hands it over (on success only); keys and
// the texts of JsValue_NewStr are copied. Getters return pointers into the
// tree, valid until the tree is changed or freed.
//
// Every accessor tolerates null arguments and values of the wrong kind: it
// returns false (or -1) and leaves the tree as it was. Nothing here prints
// a message; running out of memory ends the program with exit code 3.
//
// Memory: nodes, keys and copied texts come from the platform allocator
// (malloc); member and element tables from the allocation hooks. The text
// handed to JsValue_NewStrNoCopy is released with free(), so it must come
// from malloc or from the default allocation hooks (which use the same
// heap).
#pragma once

#include <cstdint>

class StringBuffer;

// Kinds of a value.
enum : uint32_t {
    JS_NULL = 0,
    JS_BOOL = 1,
    JS_INT = 2,     // signed 64-bit; unsigned values are stored bit for bit
    JS_STRING = 3,  // may have no text (a null pointer)
    JS_OBJECT = 4,
    JS_ARRAY = 5,
};

struct JsValue;

// One member of an object: its own copy of the key and the value it owns.
struct JsMember {
    char* key = nullptr;
    JsValue* value = nullptr;
};

struct JsValue {
    uint32_t kind = JS_NULL;
    // The value word; which field holds depends on the kind.
    union Word {
        uint64_t bits = 0;   // JS_BOOL: the byte it was made from, zero-extended
        int64_t integer;     // JS_INT
        char* text;          // JS_STRING: own NUL-terminated text, or null
        JsMember** members;  // JS_OBJECT: table of `capacity` entries
        JsValue** elements;  // JS_ARRAY: table of `capacity` entries
    } value;
    uint32_t count = 0;     // members or elements (objects and arrays)
    uint32_t capacity = 0;  // entries allocated in the table
};

// ---------------------------------------------------------------------------
// Construction and release. Each new node belongs to the caller. A new array
// or object has count 0 and a zero-filled table of 4 entries.

JsValue* JsValue_NewNull();
JsValue* JsValue_NewBool(uint8_t b);  // any non-zero byte is true
JsValue* JsValue_NewInt64(int64_t v);
JsValue* JsValue_NewStr(const char* text);  // copied; null gives a string with no text
JsValue* JsValue_NewStrNoCopy(char* text);  // taken over (see Memory above)
JsValue* JsValue_NewArray();
JsValue* JsValue_NewObject();

// Frees a whole tree; null is ignored.
void JsValue_Free(JsValue* v);

inline bool JsValue_IsArray(const JsValue* v)
{
    return v && v->kind == JS_ARRAY;
}

// ---------------------------------------------------------------------------
// Arrays

// Appends v (taken over). False, with nothing taken, when either is null or
// arr is not an array.
[[nodiscard]] bool JsValue_ArrAdd(JsValue* arr, JsValue* v);

// Typed adders: append n new values made from vals[0..n-1]. False when arr or
// vals is null or arr is not an array; n = 0 adds nothing and is true.
[[nodiscard]] bool JsValue_ArrAddInt8s(JsValue* arr, const int8_t* vals, uint32_t n);
[[nodiscard]] bool JsValue_ArrAddUint8s(JsValue* arr, const uint8_t* vals, uint32_t n);
[[nodiscard]] bool JsValue_ArrAddInt16s(JsValue* arr, const int16_t* vals, uint32_t n);
[[nodiscard]] bool JsValue_ArrAddInt32s(JsValue* arr, const int32_t* vals, uint32_t n);
[[nodiscard]] bool JsValue_ArrAddUint32s(JsValue* arr, const uint32_t* vals, uint32_t n);
[[nodiscard]] bool JsValue_ArrAddInt64s(JsValue* arr, const int64_t* vals, uint32_t n);
[[nodiscard]] bool JsValue_ArrAddUint64s(JsValue* arr, const uint64_t* vals, uint32_t n);
[[nodiscard]] bool JsValue_ArrAddBools(JsValue* arr, const uint8_t* vals, uint32_t n);
// Each text is copied; a null entry gives a string with no text.
[[nodiscard]] bool JsValue_ArrAddStrs(JsValue* arr, const char* const* vals, uint32_t n);

// Typed getters: copy elements first .. first + n - 1 into out[0..n-1].
// False when arr or out is null, arr is not an array, n is 0, first + n
// wraps in 32 bits, or the array holds fewer than first + n elements (then
// nothing is written). An element of the wrong kind stops the copy with
// false, the elements before it already written. Integers are truncated to
// the width of the output; the one 16-bit getter serves signed and unsigned
// arrays alike.
[[nodiscard]] bool JsValue_ArrGetInt8s(const JsValue* arr, uint32_t first, int8_t* out, uint32_t n);
[[nodiscard]] bool JsValue_ArrGetUint8s(const JsValue* arr, uint32_t first, uint8_t* out, uint32_t n);
[[nodiscard]] bool JsValue_ArrGetInt16s(const JsValue* arr, uint32_t first, int16_t* out, uint32_t n);
[[nodiscard]] bool JsValue_ArrGetInt32s(const JsValue* arr, uint32_t first, int32_t* out, uint32_t n);
[[nodiscard]] bool JsValue_ArrGetUint32s(const JsValue* arr, uint32_t first, uint32_t* out, uint32_t n);
[[nodiscard]] bool JsValue_ArrGetInt64s(const JsValue* arr, uint32_t first, int64_t* out, uint32_t n);
[[nodiscard]] bool JsValue_ArrGetUint64s(const JsValue* arr, uint32_t first, uint64_t* out, uint32_t n);
// Booleans only; writes 1 or 0.
[[nodiscard]] bool JsValue_ArrGetBools(const JsValue* arr, uint32_t first, uint8_t* out, uint32_t n);
// Strings only; writes pointers to the texts inside the tree.
[[nodiscard]] bool JsValue_ArrGetStrs(const JsValue* arr, uint32_t first, const char** out, uint32_t n);

// ---------------------------------------------------------------------------
// Objects. Members keep the order in which they were added; keys need not be
// unique, and every look-up takes the first member whose key is equal byte
// for byte.

// Appends {copy of key, v} (v taken over). False, with nothing taken, when
// an argument is null or obj is not an object.
[[nodiscard]] bool JsValue_ObjAdd(JsValue* obj, const char* key, JsValue* v);
// As ObjAdd, except that when a member with the key exists, the first one
// keeps its place and its old value is freed and replaced by v.
[[nodiscard]] bool JsValue_ObjSet(JsValue* obj, const char* key, JsValue* v);
// *out receives the first such member's value (still owned by the tree).
[[nodiscard]] bool JsValue_ObjGet(const JsValue* obj, const char* key, JsValue** out);
// Index of the first member with the key, or -1.
int32_t JsValue_ObjFind(const JsValue* obj, const char* key);
// Removes the first member with the key, keeping the order of the others.
// Its value goes to *out (now owned by the caller) when out is given, else
// it is freed.
[[nodiscard]] bool JsValue_ObjRemove(JsValue* obj, const char* key, JsValue** out);

// Typed adders: make the value and add it with JsValue_ObjAdd (the value is
// freed again when that fails).
[[nodiscard]] bool JsValue_ObjAddInt64(JsValue* obj, const char* key, int64_t v);
[[nodiscard]] bool JsValue_ObjAddUint64(JsValue* obj, const char* key, uint64_t v);
[[nodiscard]] bool JsValue_ObjAddInt32(JsValue* obj, const char* key, int32_t v);
[[nodiscard]] bool JsValue_ObjAddUint32(JsValue* obj, const char* key, uint32_t v);
[[nodiscard]] bool JsValue_ObjAddUint16(JsValue* obj, const char* key, uint16_t v);
[[nodiscard]] bool JsValue_ObjAddUint8(JsValue* obj, const char* key, uint8_t v);
[[nodiscard]] bool JsValue_ObjAddBool(JsValue* obj, const char* key, uint8_t v);
[[nodiscard]] bool JsValue_ObjAddStr(JsValue* obj, const char* key, const char* text);
[[nodiscard]] bool JsValue_ObjAddNull(JsValue* obj, const char* key);

// Typed getters: false when out is null, the member is absent (or obj is no
// object) or has another kind; otherwise *out receives the value. Integer
// getters accept integers and keep the low bits that fit.
[[nodiscard]] bool JsValue_ObjGetInt64(const JsValue* obj, const char* key, int64_t* out);
[[nodiscard]] bool JsValue_ObjGetUint64(const JsValue* obj, const char* key, uint64_t* out);
[[nodiscard]] bool JsValue_ObjGetInt32(const JsValue* obj, const char* key, int32_t* out);
[[nodiscard]] bool JsValue_ObjGetUint32(const JsValue* obj, const char* key, uint32_t* out);
[[nodiscard]] bool JsValue_ObjGetInt16(const JsValue* obj, const char* key, int16_t* out);
[[nodiscard]] bool JsValue_ObjGetUint16(const JsValue* obj, const char* key, uint16_t* out);
[[nodiscard]] bool JsValue_ObjGetInt8(const JsValue* obj, const char* key, int8_t* out);
[[nodiscard]] bool JsValue_ObjGetUint8(const JsValue* obj, const char* key, uint8_t* out);
// Booleans only; writes 1 or 0.
[[nodiscard]] bool JsValue_ObjGetBool(const JsValue* obj, const char* key, uint8_t* out);
[[nodiscard]] inline bool JsValue_ObjGetBool(const JsValue* obj, const char* key, bool* out)
{
    uint8_t b = 0;
    if (!out || !JsValue_ObjGetBool(obj, key, &b)) return false;
    *out = b != 0;
    return true;
}
// Strings only; writes the pointer to the text inside the tree (null for a
// string with no text).
[[nodiscard]] bool JsValue_ObjGetStr(const JsValue* obj, const char* key, const char** out);

// ---------------------------------------------------------------------------
// Printers (append to the buffer)

// One line: "{ "key" : value, ... }", "[ a, b ]", an empty object "{  }",
// integers as signed decimals, strings escaped. A null value prints "null".
void JsValue_Print(StringBuffer* sb, const JsValue* v);

// Indented form with indent width `width` from nesting level `depth` (0 at
// the top). With width 0 and tight false the text equals the one-line form;
// tight drops the blanks after "{", "[" and ",".
void JsValue_PrettyPrint(StringBuffer* sb, const JsValue* v, int32_t width, int32_t depth,
                         bool tight = false);

// A text as a JSON string in double quotes with the printers' escapes
// ("(null)" for a null text).
void JsValue_PrintStr(StringBuffer* sb, const char* text);
