// Register descriptions and their JSON form.
#include "dbserv/trace/trace_register_info.h"

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"

// name starts out null from its default initializer, so the assignment that follows only has a
// fresh record to fill.
TraceRegisterInfo::TraceRegisterInfo(const TraceRegisterInfo& other)
{
    *this = other;
}

// The name is duplicated through gen_strreplace so each record owns its own text, which the
// destructor frees. Self-assignment returns early so the name is never replaced by itself.
TraceRegisterInfo& TraceRegisterInfo::operator=(const TraceRegisterInfo& other)
{
    if (this == &other) return *this;
    gen_strreplace(&name, other.name);
    num = other.num;
    fake = other.fake;
    parent_num = other.parent_num;
    bits = other.bits;
    bit_offset = other.bit_offset;
    external_num = other.external_num;
    low_num = other.low_num;
    high_num = other.high_num;
    return *this;
}

TraceRegisterInfo::~TraceRegisterInfo()
{
    gen_free_and_null(&name);
}

bool TraceRegisterInfo_FromJSON(TraceRegisterInfo* info, const JsValue* value)
{
    if (!info) return false;
    const char* name = nullptr;
    // Name is read before Num, so a false return for a missing Num leaves the new name already in
    // the record.
    if (!JsValue_ObjGetStr(value, "Name", &name)) {
        gen_warning("TraceRegisterInfo: missing name");
        return false;
    }
    gen_strreplace(&info->name, name);
    if (!JsValue_ObjGetUint32(value, "Num", &info->num)) {
        gen_warning("TraceRegisterInfo: missing num");
        return false;
    }
    // Every optional field is reset first, so a reused record keeps nothing from its last read;
    // only the keys that are present overwrite these defaults.
    info->fake = 0;
    info->parent_num = -1;
    info->bits = 32;
    info->bit_offset = 0;
    // The debugger's number defaults to Num, e.g. Num 17 with no Fake section gives external_num
    // 17.
    info->external_num = info->num;
    info->low_num = -1;
    info->high_num = -1;
    (void)JsValue_ObjGetUint32(value, "Bits", &info->bits);
    (void)JsValue_ObjGetInt32(value, "Low Num", &info->low_num);
    (void)JsValue_ObjGetInt32(value, "High Num", &info->high_num);
    uint8_t fake = 0;
    if (JsValue_ObjGetBool(value, "Fake", &fake)) info->fake = fake ? 1 : 0;
    // Parent, bit offset and external number are read only for fake registers; for other registers
    // any such keys are ignored.
    if (info->fake) {
        (void)JsValue_ObjGetInt32(value, "Parent Num", &info->parent_num);
        (void)JsValue_ObjGetUint32(value, "Bit Offset", &info->bit_offset);
        (void)JsValue_ObjGetUint32(value, "External Num", &info->external_num);
    }
    return true;
}

// Unsigned fields are written as Int32 casts, and the Fake keys are written only for fake
// registers, mirroring what the reader accepts.
JsValue* TraceRegisterInfo_ToJSON(const TraceRegisterInfo* info)
{
    JsValue* o = JsValue_NewObject();
    (void)JsValue_ObjAddStr(o, "Name", info->name);
    (void)JsValue_ObjAddInt32(o, "Num", static_cast<int32_t>(info->num));
    (void)JsValue_ObjAddInt32(o, "Bits", static_cast<int32_t>(info->bits));
    (void)JsValue_ObjAddInt32(o, "Low Num", info->low_num);
    (void)JsValue_ObjAddInt32(o, "High Num", info->high_num);
    if (info->fake) {
        (void)JsValue_ObjAddBool(o, "Fake", 1);
        (void)JsValue_ObjAddInt32(o, "Parent Num", info->parent_num);
        (void)JsValue_ObjAddInt32(o, "Bit Offset", static_cast<int32_t>(info->bit_offset));
        (void)JsValue_ObjAddInt32(o, "External Num", static_cast<int32_t>(info->external_num));
    }
    return o;
}

TraceRegisterInfo* TraceRegisterInfo_ArrayFromJSON(const JsValue* value, int32_t* count)
{
    if (count) *count = 0;
    if (!value || !JsValue_IsArray(value)) return nullptr;
    const uint32_t n = value->count;
    // Counts above INT32_MAX are refused because the count is returned as an int32_t.
    if (n == 0 || n > INT32_MAX) return nullptr;
    auto* infos = new TraceRegisterInfo[n];
    // An element that fails to read still occupies its slot, holding whatever was read before the
    // failure.
    for (uint32_t i = 0; i < n; ++i) (void)TraceRegisterInfo_FromJSON(&infos[i], value->value.elements[i]);
    if (count) *count = static_cast<int32_t>(n);
    return infos;
}

JsValue* TraceRegisterInfo_ArrayToJSON(const TraceRegisterInfo* infos, int32_t count)
{
    JsValue* a = JsValue_NewArray();
    // A null array or a count of 0 or less gives an empty JSON array.
    for (int32_t i = 0; infos && i < count; ++i) (void)JsValue_ArrAdd(a, TraceRegisterInfo_ToJSON(&infos[i]));
    return a;
}
