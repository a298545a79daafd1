// JSON value nodes: construction, release, arrays and objects.
#include "shared/json/js_value.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/gen_alloc.h"
#include "shared/json/json_internal.h"

namespace {

// Size of the first member or element table; ensure_room doubles it from there, e.g. 4, 8, 16.
constexpr uint32_t kFirstCapacity = 4;

JsValue* new_node(uint32_t kind)
{
    // The node is built by placement new in a malloc block so that its fields take their default
    // initialisers (kind JS_NULL, word 0, count and capacity 0); JsValue_Free releases it with
    // free().
    JsValue* v = new (json_platform_alloc(sizeof(JsValue))) JsValue();
    v->kind = kind;
    return v;
}

JsValue* new_container(uint32_t kind)
{
    JsValue* v = new_node(kind);
    // Member and element tables come from the allocation hooks and go back through gen_free_hook
    // in JsValue_Free, unlike nodes, keys and texts, which use malloc and free.
    void* table = gen_alloc_hook(kFirstCapacity, sizeof(void*));
    // Both union fields are tables of pointers of the same size, so one allocation serves objects
    // and arrays alike.
    if (kind == JS_OBJECT)
        v->value.members = static_cast<JsMember**>(table);
    else
        v->value.elements = static_cast<JsValue**>(table);
    v->capacity = kFirstCapacity;
    return v;
}

// Room for one more entry in an object's or array's table.
void ensure_room(JsValue* v)
{
    // Nothing to do while a slot is free: with count 3 and capacity 4 the next entry goes into
    // slot 3 untouched.
    if (v->count < v->capacity) return;
    void* old = v->kind == JS_OBJECT ? static_cast<void*>(v->value.members) : v->value.elements;
    // The doubling is done in 64 bits so that a full table of 2^31 entries asks for 2^32 and is
    // caught below instead of wrapping to 0; a capacity of 0 starts again at 4.
    const uint64_t cap = v->capacity ? 2ull * v->capacity : kFirstCapacity;
    // OUT_OF_MEM ends the program, so a table can never hold more than 2^31 entries: 4, 8, 16 … up
    // to 2^31.
    if (cap > UINT32_MAX) OUT_OF_MEM(cap * sizeof(void*));
    void* table = gen_realloc_array(old, cap, sizeof(void*));
    // Clears only the new slots, e.g. count 4 and cap 8 clears entries 4..7, so unused entries
    // past count stay zero.
    memset(static_cast<char*>(table) + v->count * sizeof(void*), 0, (cap - v->count) * sizeof(void*));
    if (v->kind == JS_OBJECT)
        v->value.members = static_cast<JsMember**>(table);
    else
        v->value.elements = static_cast<JsValue**>(table);
    // The cast keeps every bit because the check above leaves cap at most UINT32_MAX.
    v->capacity = static_cast<uint32_t>(cap);
}

bool is_kind(const JsValue* v, uint32_t kind)
{
    // A null pointer is never of any kind, which lets every accessor take null arguments without a
    // separate check.
    return v && v->kind == kind;
}

template <class T, class Make>
bool add_many(JsValue* arr, const T* vals, uint32_t n, Make make)
{
    // With a valid array and vals, n = 0 adds nothing and still returns true.
    if (!is_kind(arr, JS_ARRAY) || !vals) return false;
    for (uint32_t i = 0; i < n; ++i) {
        // Cannot fail: arr is an array and the new value is not null.
        (void)JsValue_ArrAdd(arr, make(vals[i]));
    }
    return true;
}

// Checks the range of an array getter; true when elements first .. first + n
// - 1 exist.
bool get_range_ok(const JsValue* arr, uint32_t first, const void* out, uint32_t n)
{
    if (!is_kind(arr, JS_ARRAY) || !out) return false;
    const uint32_t last = first + n;  // 32-bit on purpose: n = 0 and wrap fail
    // For example, first 5 with n 0 gives last 5 and fails, and first 0xFFFFFFFE with n 3 wraps to
    // last 1 and fails.
    if (last <= first) return false;
    // For example, count 6, first 2 and n 4 give last 6, so elements 2..5 are read.
    return arr->count >= last;
}

template <class T>
bool get_ints(const JsValue* arr, uint32_t first, T* out, uint32_t n)
{
    if (!get_range_ok(arr, first, out, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const JsValue* e = arr->value.elements[first + i];
        // A null element also fails here, leaving out[0..i-1] already written.
        if (!is_kind(e, JS_INT)) return false;
        // Narrowing keeps the low bits, e.g. 300 read into a uint8_t gives 44.
        out[i] = static_cast<T>(e->value.integer);
    }
    return true;
}

const JsValue* member_value(const JsValue* obj, const char* key, uint32_t kind)
{
    JsValue* v = nullptr;
    // ObjGet already returns false for a null or non-object obj and a null key; is_kind then
    // rejects a member of another kind.
    if (!JsValue_ObjGet(obj, key, &v) || !is_kind(v, kind)) return nullptr;
    return v;
}

template <class T>
bool obj_get_int(const JsValue* obj, const char* key, T* out)
{
    if (!out) return false;
    const JsValue* v = member_value(obj, key, JS_INT);
    if (!v) return false;
    *out = static_cast<T>(v->value.integer);
    return true;
}

bool obj_add_made(JsValue* obj, const char* key, JsValue* v)
{
    // The value made by the typed adders is never null, so this fails only for a null obj or key
    // or a non-object; the value is then freed so it is not lost.
    if (JsValue_ObjAdd(obj, key, v)) return true;
    JsValue_Free(v);
    return false;
}

}  // namespace

// ---- Platform memory ----------------------------------------------------------

void* json_platform_alloc(size_t size)
{
    // malloc(0) may return null, so at least one byte is asked for and null can only mean failure.
    void* p = malloc(size ? size : 1);
    if (!p) OUT_OF_MEM(size);
    return p;
}

char* json_platform_strdup(const char* text)
{
    // Callers pass only non-null texts; JsValue_NewStr checks before copying.
    const size_t n = strlen(text);
    char* p = static_cast<char*>(json_platform_alloc(n + 1));
    // n + 1 bytes copy the terminating NUL as well.
    memcpy(p, text, n + 1);
    return p;
}

// ---- Construction and release -------------------------------------------------

JsValue* JsValue_NewNull()
{
    return new_node(JS_NULL);
}

JsValue* JsValue_NewBool(uint8_t b)
{
    JsValue* v = new_node(JS_BOOL);
    // The byte is stored as given, e.g. 7; the getters turn any non-zero value into 1.
    v->value.bits = b;
    return v;
}

JsValue* JsValue_NewInt64(int64_t i)
{
    JsValue* v = new_node(JS_INT);
    v->value.integer = i;
    return v;
}

JsValue* JsValue_NewStr(const char* text)
{
    // A null text skips the copy and gives a string node whose text is null.
    return JsValue_NewStrNoCopy(text ? json_platform_strdup(text) : nullptr);
}

JsValue* JsValue_NewStrNoCopy(char* text)
{
    JsValue* v = new_node(JS_STRING);
    v->value.text = text;
    return v;
}

JsValue* JsValue_NewArray()
{
    return new_container(JS_ARRAY);
}

JsValue* JsValue_NewObject()
{
    return new_container(JS_OBJECT);
}

void JsValue_Free(JsValue* v)
{
    if (!v) return;
    switch (v->kind) {
        case JS_STRING:
            // A string with no text holds null here, and free(nullptr) does nothing.
            free(v->value.text);
            break;
        case JS_OBJECT:
            // Each member frees its value tree, its key copy and the member block, all from the
            // platform allocator; the table itself goes back through the hook.
            for (uint32_t i = 0; i < v->count; ++i) {
                JsMember* m = v->value.members[i];
                JsValue_Free(m->value);
                free(m->key);
                free(m);
            }
            gen_free_hook(v->value.members);
            break;
        case JS_ARRAY:
            // Freeing recurses once per nesting level of the tree.
            for (uint32_t i = 0; i < v->count; ++i) JsValue_Free(v->value.elements[i]);
            gen_free_hook(v->value.elements);
            break;
        default:
            break;
    }
    free(v);
}

// ---- Arrays -------------------------------------------------------------------

bool JsValue_ArrAdd(JsValue* arr, JsValue* v)
{
    if (!is_kind(arr, JS_ARRAY) || !v) return false;
    // Room is made before the write, and count grows only after the element is stored.
    ensure_room(arr);
    arr->value.elements[arr->count++] = v;
    return true;
}

bool JsValue_ArrAddInt8s(JsValue* arr, const int8_t* vals, uint32_t n)
{
    // Each small integer is widened to int64 before it is stored.
    return add_many(arr, vals, n, [](int8_t x) { return JsValue_NewInt64(x); });
}

bool JsValue_ArrAddUint8s(JsValue* arr, const uint8_t* vals, uint32_t n)
{
    return add_many(arr, vals, n, [](uint8_t x) { return JsValue_NewInt64(x); });
}

bool JsValue_ArrAddInt16s(JsValue* arr, const int16_t* vals, uint32_t n)
{
    return add_many(arr, vals, n, [](int16_t x) { return JsValue_NewInt64(x); });
}

bool JsValue_ArrAddInt32s(JsValue* arr, const int32_t* vals, uint32_t n)
{
    return add_many(arr, vals, n, [](int32_t x) { return JsValue_NewInt64(x); });
}

bool JsValue_ArrAddUint32s(JsValue* arr, const uint32_t* vals, uint32_t n)
{
    return add_many(arr, vals, n, [](uint32_t x) { return JsValue_NewInt64(x); });
}

bool JsValue_ArrAddInt64s(JsValue* arr, const int64_t* vals, uint32_t n)
{
    return add_many(arr, vals, n, [](int64_t x) { return JsValue_NewInt64(x); });
}

bool JsValue_ArrAddUint64s(JsValue* arr, const uint64_t* vals, uint32_t n)
{
    // Values above INT64_MAX are stored bit for bit, e.g. UINT64_MAX becomes -1;
    // JsValue_ArrGetUint64s turns it back.
    return add_many(arr, vals, n, [](uint64_t x) { return JsValue_NewInt64(static_cast<int64_t>(x)); });
}

bool JsValue_ArrAddBools(JsValue* arr, const uint8_t* vals, uint32_t n)
{
    return add_many(arr, vals, n, [](uint8_t x) { return JsValue_NewBool(x); });
}

bool JsValue_ArrAddStrs(JsValue* arr, const char* const* vals, uint32_t n)
{
    return add_many(arr, vals, n, [](const char* x) { return JsValue_NewStr(x); });
}

bool JsValue_ArrGetInt8s(const JsValue* arr, uint32_t first, int8_t* out, uint32_t n)
{
    return get_ints(arr, first, out, n);
}

bool JsValue_ArrGetUint8s(const JsValue* arr, uint32_t first, uint8_t* out, uint32_t n)
{
    return get_ints(arr, first, out, n);
}

bool JsValue_ArrGetInt16s(const JsValue* arr, uint32_t first, int16_t* out, uint32_t n)
{
    return get_ints(arr, first, out, n);
}

bool JsValue_ArrGetInt32s(const JsValue* arr, uint32_t first, int32_t* out, uint32_t n)
{
    return get_ints(arr, first, out, n);
}

bool JsValue_ArrGetUint32s(const JsValue* arr, uint32_t first, uint32_t* out, uint32_t n)
{
    return get_ints(arr, first, out, n);
}

bool JsValue_ArrGetInt64s(const JsValue* arr, uint32_t first, int64_t* out, uint32_t n)
{
    return get_ints(arr, first, out, n);
}

bool JsValue_ArrGetUint64s(const JsValue* arr, uint32_t first, uint64_t* out, uint32_t n)
{
    return get_ints(arr, first, out, n);
}

bool JsValue_ArrGetBools(const JsValue* arr, uint32_t first, uint8_t* out, uint32_t n)
{
    if (!get_range_ok(arr, first, out, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const JsValue* e = arr->value.elements[first + i];
        if (!is_kind(e, JS_BOOL)) return false;
        // Any non-zero stored byte is written as 1.
        out[i] = e->value.bits != 0 ? 1 : 0;
    }
    return true;
}

bool JsValue_ArrGetStrs(const JsValue* arr, uint32_t first, const char** out, uint32_t n)
{
    if (!get_range_ok(arr, first, out, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const JsValue* e = arr->value.elements[first + i];
        if (!is_kind(e, JS_STRING)) return false;
        // The pointer points into the tree and may be null for a string with no text.
        out[i] = e->value.text;
    }
    return true;
}

// ---- Objects ------------------------------------------------------------------

bool JsValue_ObjAdd(JsValue* obj, const char* key, JsValue* v)
{
    if (!is_kind(obj, JS_OBJECT) || !key || !v) return false;
    // The member and key copy are made before the table grows; a failed allocation ends the
    // program, so no half-added member is left to undo.
    JsMember* m = new (json_platform_alloc(sizeof(JsMember))) JsMember();
    m->key = json_platform_strdup(key);
    m->value = v;
    ensure_room(obj);
    obj->value.members[obj->count++] = m;
    return true;
}

bool JsValue_ObjSet(JsValue* obj, const char* key, JsValue* v)
{
    if (!is_kind(obj, JS_OBJECT) || !key || !v) return false;
    // Only the first member with the key is replaced; later duplicates stay as they are.
    const int32_t at = JsValue_ObjFind(obj, key);
    // When the key is absent, ObjAdd appends it; its checks pass because they repeat the ones
    // above.
    if (at < 0) return JsValue_ObjAdd(obj, key, v);
    JsMember* m = obj->value.members[at];
    JsValue_Free(m->value);
    m->value = v;
    return true;
}

bool JsValue_ObjGet(const JsValue* obj, const char* key, JsValue** out)
{
    if (!out) return false;
    const int32_t at = JsValue_ObjFind(obj, key);
    // ObjFind also returns -1 for a null or non-object obj and a null key, so *out is untouched
    // then.
    if (at < 0) return false;
    *out = obj->value.members[at]->value;
    return true;
}

int32_t JsValue_ObjFind(const JsValue* obj, const char* key)
{
    if (!is_kind(obj, JS_OBJECT) || !key) return -1;
    // Indexes are signed 32-bit: members past INT32_MAX cannot be named.
    const uint32_t n = obj->count > INT32_MAX ? static_cast<uint32_t>(INT32_MAX) : obj->count;
    for (uint32_t i = 0; i < n; ++i) {
        // Keys are compared byte for byte with strcmp, and the first match wins.
        if (strcmp(obj->value.members[i]->key, key) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

bool JsValue_ObjRemove(JsValue* obj, const char* key, JsValue** out)
{
    const int32_t at = JsValue_ObjFind(obj, key);
    if (at < 0) return false;
    JsMember** table = obj->value.members;
    JsMember* m = table[at];
    // For example, with count 5 and at 1, entries 2..4 move down to 1..3, i.e. 3 pointers.
    memmove(table + at, table + at + 1, (obj->count - static_cast<uint32_t>(at) - 1) * sizeof(JsMember*));
    // Clears the slot freed at the end so entries past count stay zero, as ensure_room leaves
    // them.
    table[--obj->count] = nullptr;
    // With out given, the caller takes over the value; only the key and member block are freed
    // below.
    if (out)
        *out = m->value;
    else
        JsValue_Free(m->value);
    free(m->key);
    free(m);
    return true;
}

bool JsValue_ObjAddInt64(JsValue* obj, const char* key, int64_t v)
{
    return obj_add_made(obj, key, JsValue_NewInt64(v));
}

bool JsValue_ObjAddUint64(JsValue* obj, const char* key, uint64_t v)
{
    // Values above INT64_MAX are stored bit for bit, e.g. 2^63 becomes INT64_MIN.
    return obj_add_made(obj, key, JsValue_NewInt64(static_cast<int64_t>(v)));
}

bool JsValue_ObjAddInt32(JsValue* obj, const char* key, int32_t v)
{
    return obj_add_made(obj, key, JsValue_NewInt64(v));
}

bool JsValue_ObjAddUint32(JsValue* obj, const char* key, uint32_t v)
{
    // Every uint32_t fits in int64_t unchanged, e.g. 4294967295 stays 4294967295.
    return obj_add_made(obj, key, JsValue_NewInt64(v));
}

bool JsValue_ObjAddUint16(JsValue* obj, const char* key, uint16_t v)
{
    return obj_add_made(obj, key, JsValue_NewInt64(v));
}

bool JsValue_ObjAddUint8(JsValue* obj, const char* key, uint8_t v)
{
    return obj_add_made(obj, key, JsValue_NewInt64(v));
}

bool JsValue_ObjAddBool(JsValue* obj, const char* key, uint8_t v)
{
    return obj_add_made(obj, key, JsValue_NewBool(v));
}

bool JsValue_ObjAddStr(JsValue* obj, const char* key, const char* text)
{
    return obj_add_made(obj, key, JsValue_NewStr(text));
}

bool JsValue_ObjAddNull(JsValue* obj, const char* key)
{
    return obj_add_made(obj, key, JsValue_NewNull());
}

bool JsValue_ObjGetInt64(const JsValue* obj, const char* key, int64_t* out)
{
    return obj_get_int(obj, key, out);
}

bool JsValue_ObjGetUint64(const JsValue* obj, const char* key, uint64_t* out)
{
    return obj_get_int(obj, key, out);
}

bool JsValue_ObjGetInt32(const JsValue* obj, const char* key, int32_t* out)
{
    return obj_get_int(obj, key, out);
}

bool JsValue_ObjGetUint32(const JsValue* obj, const char* key, uint32_t* out)
{
    return obj_get_int(obj, key, out);
}

bool JsValue_ObjGetInt16(const JsValue* obj, const char* key, int16_t* out)
{
    return obj_get_int(obj, key, out);
}

bool JsValue_ObjGetUint16(const JsValue* obj, const char* key, uint16_t* out)
{
    return obj_get_int(obj, key, out);
}

bool JsValue_ObjGetInt8(const JsValue* obj, const char* key, int8_t* out)
{
    return obj_get_int(obj, key, out);
}

bool JsValue_ObjGetUint8(const JsValue* obj, const char* key, uint8_t* out)
{
    return obj_get_int(obj, key, out);
}

bool JsValue_ObjGetBool(const JsValue* obj, const char* key, uint8_t* out)
{
    if (!out) return false;
    const JsValue* v = member_value(obj, key, JS_BOOL);
    if (!v) return false;
    *out = v->value.bits != 0 ? 1 : 0;
    return true;
}

bool JsValue_ObjGetStr(const JsValue* obj, const char* key, const char** out)
{
    if (!out) return false;
    const JsValue* v = member_value(obj, key, JS_STRING);
    if (!v) return false;
    *out = v->value.text;
    return true;
}
