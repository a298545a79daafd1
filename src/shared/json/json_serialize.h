// Descriptor-driven conversion of plain records to and from JSON objects.
//
// A record type gets one static JsonStructDesc whose rows (JsonMemberDesc)
// name each member, its type and its byte position (offsetof on a
// standard-layout struct). json_serialize walks the rows and builds an
// object; json_deserialize walks the same rows and fills a record from one.
#pragma once

#include <cstdint>

#include "shared/json/js_value.h"

// Member types: the codes of JsonMemberDesc::kind and ::element_type.
enum : uint32_t {
    JSON_MEMBER_BOOL = 0,  // one byte; true for any non-zero byte
    JSON_MEMBER_INT8 = 1,
    JSON_MEMBER_UINT8 = 2,
    JSON_MEMBER_INT16 = 3,
    JSON_MEMBER_UINT16 = 4,
    JSON_MEMBER_INT32 = 5,
    JSON_MEMBER_UINT32 = 6,
    JSON_MEMBER_INT64 = 7,
    JSON_MEMBER_UINT64 = 8,
    JSON_MEMBER_STRING = 9,  // char*, owned NUL-terminated text or null
    JSON_MEMBER_ARRAY = 10,  // pointer to the first element; uint32_t count elsewhere
};

struct JsonStructDesc;

// One member of a record.
struct JsonMemberDesc {
    uint32_t kind = JSON_MEMBER_BOOL;
    int32_t offset = 0;                        // byte position in the record
    const char* name = nullptr;                // JSON member name
    int32_t count_offset = 0;                  // arrays: position of the uint32_t element count
    int32_t element_size = 0;                  // arrays: bytes per element
    const JsonStructDesc* sub_desc = nullptr;  // arrays of records: the element table
    uint32_t element_type = 0;                 // arrays of plain values: their member type
    uint8_t required = 0;                      // a member that cannot be read fails the read
};

// The table of one record type.
struct JsonStructDesc {
    int32_t num_members = 0;
    const JsonMemberDesc* members = nullptr;
    // Optional: n new, initialised records of the described type, for arrays
    // of such records (otherwise zero-filled storage is used).
    void* (*allocator)(int32_t n) = nullptr;
};

// A new object holding the record's members in row order; the caller owns
// it. A kind or plain element type outside the codes above is a programming
// error and ends the program (exit code 1).
JsValue* json_serialize(const JsonStructDesc* desc, const void* record);

// Fills the record from the object. True when every required member was
// read; each required member that could not be read gives the warning
// "json_deserialize: missing <name>". Members that are absent or of another
// kind leave their fields as they were. Strings and array storage are new
// allocations (allocation hooks, or the table's allocator) that the record
// then owns; whatever such fields held before is overwritten without being
// freed, so the record is normally fresh.
[[nodiscard]] bool json_deserialize(const JsValue* obj, const JsonStructDesc* desc, void* record);
