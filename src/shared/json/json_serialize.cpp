// Descriptor-driven conversion of plain records to and from JSON objects.
#include "shared/json/json_serialize.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// Fields are read and written through memcpy: a record is plain bytes to
// this code, and its fields may sit at any position the table names.
template <class T>
T load(const void* record, int32_t offset)
{
    T v{};
    memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
    return v;
}

template <class T>
void store(void* record, int32_t offset, T v)
{
    memcpy(static_cast<char*>(record) + offset, &v, sizeof v);
}

void* element_at(void* base, int64_t index, int32_t size)
{
    return static_cast<char*>(base) + index * size;
}

bool plain_array_type_known(uint32_t t)
{
    return t == JSON_MEMBER_BOOL || t == JSON_MEMBER_INT64 || t == JSON_MEMBER_UINT64 ||
           t == JSON_MEMBER_STRING;
}

JsValue* serialize_array(const JsonMemberDesc& m, const void* record)
{
    const uint32_t count = load<uint32_t>(record, m.count_offset);
    void* elements = load<void*>(record, m.offset);
    JsValue* arr = JsValue_NewArray();
    if (m.sub_desc) {
        // Without storage there are no records to write, whatever the count says.
        if (!elements) return arr;
        for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
            // Cannot fail: an array and a new object.
            (void)JsValue_ArrAdd(arr, json_serialize(m.sub_desc, element_at(elements, i, m.element_size)));
        }
        return arr;
    }
    if (!plain_array_type_known(m.element_type)) {
        gen_fatal_exit(1, "Unsupported array_element_type in json_serialize");
        return arr;  // only when a replaced exit hook returned
    }
    if (count == 0) return arr;
    switch (m.element_type) {
        case JSON_MEMBER_BOOL:
            if (!JsValue_ArrAddBools(arr, static_cast<const uint8_t*>(elements), count))
                gen_warning("JsValue_ArrAddBools failed in json_serialize");
            break;
        case JSON_MEMBER_INT64:
        case JSON_MEMBER_UINT64:
            if (!JsValue_ArrAddInt64s(arr, static_cast<const int64_t*>(elements), count))
                gen_warning("JsValue_ArrAddInt64s failed in json_serialize");
            break;
        default:  // JSON_MEMBER_STRING
            if (!JsValue_ArrAddStrs(arr, static_cast<const char* const*>(elements), count))
                gen_warning("JsValue_ArrAddStrs failed in json_serialize");
            break;
    }
    return arr;
}

// Adds one member; false for a kind outside the table of types.
bool serialize_member(JsValue* obj, const JsonMemberDesc& m, const void* record)
{
    const char* name = m.name;
    // Adding to the new object fails only for a row without a name; then
    // nothing is added and the made value is freed again.
    bool ok = true;
    switch (m.kind) {
        case JSON_MEMBER_BOOL:
            ok = JsValue_ObjAddBool(obj, name, load<uint8_t>(record, m.offset));
            break;
        case JSON_MEMBER_INT8:
            ok = JsValue_ObjAddInt64(obj, name, load<int8_t>(record, m.offset));
            break;
        case JSON_MEMBER_UINT8:
            ok = JsValue_ObjAddUint8(obj, name, load<uint8_t>(record, m.offset));
            break;
        case JSON_MEMBER_INT16:
            ok = JsValue_ObjAddInt64(obj, name, load<int16_t>(record, m.offset));
            break;
        case JSON_MEMBER_UINT16:
            ok = JsValue_ObjAddUint16(obj, name, load<uint16_t>(record, m.offset));
            break;
        case JSON_MEMBER_INT32:
            ok = JsValue_ObjAddInt32(obj, name, load<int32_t>(record, m.offset));
            break;
        case JSON_MEMBER_UINT32:
            ok = JsValue_ObjAddUint32(obj, name, load<uint32_t>(record, m.offset));
            break;
        case JSON_MEMBER_INT64:
            ok = JsValue_ObjAddInt64(obj, name, load<int64_t>(record, m.offset));
            break;
        case JSON_MEMBER_UINT64:
            ok = JsValue_ObjAddUint64(obj, name, load<uint64_t>(record, m.offset));
            break;
        case JSON_MEMBER_STRING: {
            const char* text = load<const char*>(record, m.offset);
            ok = text ? JsValue_ObjAddStr(obj, name, text) : JsValue_ObjAddNull(obj, name);
            break;
        }
        case JSON_MEMBER_ARRAY: {
            JsValue* arr = serialize_array(m, record);
            ok = JsValue_ObjAdd(obj, name, arr);
            if (!ok) JsValue_Free(arr);
            break;
        }
        default:
            return false;
    }
    (void)ok;
    return true;
}

// Reads an array member; false when it cannot be read.
bool deserialize_array(const JsValue* arr, const JsonMemberDesc& m, void* record)
{
    const uint32_t n = arr->count;
    const JsonStructDesc* sub = m.sub_desc;
    // Element counts are signed 32-bit for the allocator and the loops.
    if (n > INT32_MAX || m.element_size <= 0) return false;
    store<uint32_t>(record, m.count_offset, n);
    if (n == 0) {
        store<void*>(record, m.offset, nullptr);
        return true;
    }
    if (!sub && !plain_array_type_known(m.element_type)) {
        gen_fatal_exit(1, "Unsupported array_element_type in json_deserialize");
        return false;  // only when a replaced exit hook returned
    }
    void* storage = sub && sub->allocator ? sub->allocator(static_cast<int32_t>(n))
                                          : gen_alloc_hook(n, static_cast<uint64_t>(m.element_size));
    store<void*>(record, m.offset, storage);
    if (!storage) {  // an allocator that gave nothing: no elements
        store<uint32_t>(record, m.count_offset, 0);
        return false;
    }
    if (sub) {
        for (uint32_t i = 0; i < n; ++i) {
            if (!json_deserialize(arr->value.elements[i], sub, element_at(storage, i, m.element_size)))
                return false;
        }
        return true;
    }
    switch (m.element_type) {
        case JSON_MEMBER_BOOL:
            return JsValue_ArrGetBools(arr, 0, static_cast<uint8_t*>(storage), n);
        case JSON_MEMBER_INT64:
        case JSON_MEMBER_UINT64:
            return JsValue_ArrGetUint64s(arr, 0, static_cast<uint64_t*>(storage), n);
        default: {  // JSON_MEMBER_STRING
            char** texts = static_cast<char**>(storage);
            if (!JsValue_ArrGetStrs(arr, 0, const_cast<const char**>(texts), n)) {
                // The getter wrote pointers into the tree before the bad
                // element; the record must not keep them.
                memset(texts, 0, static_cast<size_t>(n) * sizeof(char*));
                return false;
            }
            for (uint32_t i = 0; i < n; ++i) texts[i] = gen_strdup(texts[i]);
            return true;
        }
    }
}

// Reads one member; false when it cannot be read. Exits (code 1) on a kind
// outside the table of types.
bool deserialize_member(const JsValue* obj, const JsonMemberDesc& m, void* record)
{
    const char* name = m.name;
    switch (m.kind) {
#define KVT_JSON_READ(code, T, getter)            \
    case code: {                                  \
        T v{};                                    \
        if (!getter(obj, name, &v)) return false; \
        store<T>(record, m.offset, v);            \
        return true;                              \
    }
        KVT_JSON_READ(JSON_MEMBER_BOOL, uint8_t, JsValue_ObjGetBool)
        KVT_JSON_READ(JSON_MEMBER_INT8, int8_t, JsValue_ObjGetInt8)
        KVT_JSON_READ(JSON_MEMBER_UINT8, uint8_t, JsValue_ObjGetUint8)
        KVT_JSON_READ(JSON_MEMBER_INT16, int16_t, JsValue_ObjGetInt16)
        KVT_JSON_READ(JSON_MEMBER_UINT16, uint16_t, JsValue_ObjGetUint16)
        KVT_JSON_READ(JSON_MEMBER_INT32, int32_t, JsValue_ObjGetInt32)
        KVT_JSON_READ(JSON_MEMBER_UINT32, uint32_t, JsValue_ObjGetUint32)
        KVT_JSON_READ(JSON_MEMBER_INT64, int64_t, JsValue_ObjGetInt64)
        KVT_JSON_READ(JSON_MEMBER_UINT64, uint64_t, JsValue_ObjGetUint64)
#undef KVT_JSON_READ
        case JSON_MEMBER_STRING: {
            JsValue* v = nullptr;
            if (!JsValue_ObjGet(obj, name, &v)) return false;
            if (v->kind == JS_NULL) {
                store<char*>(record, m.offset, nullptr);
                return true;
            }
            if (v->kind != JS_STRING) return false;
            store<char*>(record, m.offset, gen_strdup(v->value.text));
            return true;
        }
        case JSON_MEMBER_ARRAY: {
            JsValue* v = nullptr;
            if (!JsValue_ObjGet(obj, name, &v) || !JsValue_IsArray(v)) return false;
            return deserialize_array(v, m, record);
        }
        default:
            gen_fatal_exit(1, "Unrecognized member type in json_deserialize");
            return false;  // only when a replaced exit hook returned
    }
}

}  // namespace

JsValue* json_serialize(const JsonStructDesc* desc, const void* record)
{
    JsValue* obj = JsValue_NewObject();
    if (!desc || !record) return obj;
    for (int32_t i = 0; i < desc->num_members; ++i) {
        if (!serialize_member(obj, desc->members[i], record))
            gen_fatal_exit(1, "Unrecognized member type in json_serialize");
    }
    return obj;
}

bool json_deserialize(const JsValue* obj, const JsonStructDesc* desc, void* record)
{
    if (!desc || !record) return false;
    bool ok = true;
    for (int32_t i = 0; i < desc->num_members; ++i) {
        const JsonMemberDesc& m = desc->members[i];
        if (!deserialize_member(obj, m, record) && m.required) {
            ok = false;
            gen_warning("json_deserialize: missing %s", m.name);
        }
    }
    return ok;
}
