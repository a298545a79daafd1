// The Configure settings of an init file or of a direct-mode Configure.
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_init_file.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_init_json.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"

// ---------------------------------------------------------------------------
// TracePluginConfigData

TracePluginConfigData::~TracePluginConfigData()
{
    // Both strings belong to this object until TracePluginDirect::configure takes them; it nulls
    // them after handing them to the decoder, so they are not freed twice.
    gen_free_and_null(&utdlString);
    gen_free_and_null(&rawPacketsTextDir);
}

namespace {

// field is left untouched when JsValue_ObjGetBool reports no value, so absent members keep their
// defaults.
void readBool(const JsValue* obj, const char* key, bool* field)
{
    uint8_t b = 0;
    if (JsValue_ObjGetBool(obj, key, &b)) *field = b != 0;
}

using init_json::addStr;
using init_json::objectMember;
using init_json::readStr;

}  // namespace

// Every member before tgt_options is optional and read one by one. Only a non-object input or the
// target options decide the result: items must be set by the caller and must accept the object
// that objectMember finds.
bool TracePluginConfigData::fromJSON(const JsValue* obj)
{
    if (!obj || obj->kind != JS_OBJECT) return false;
    readStr(obj, "utdl_string", &utdlString);
    readBool(obj, "reconstruct_gaps", &reconstructGaps);
    (void)JsValue_ObjGetUint8(obj, "reconstruction_aggressiveness", &reconstructionAggressiveness);
    readBool(obj, "read_target_opcodes", &readTargetOpcodes);
    readBool(obj, "abort_on_opcode_failure", &abortOnOpcodeFailure);
    readBool(obj, "in_random_decompression", &inRandomDecompression);
    readBool(obj, "display_raw_packets", &displayRawPackets);
    readBool(obj, "max_gap_set", &maxGapSet);
    (void)JsValue_ObjGetUint32(obj, "max_gap", &maxGap);
    readStr(obj, "raw_packets_text_dir", &rawPacketsTextDir);
    const JsValue* options = objectMember(obj, "tgt_options");
    // Members read before a failing tgt_options stay changed, so false does not mean the fields
    // are untouched.
    return items && options && items->fromJSON(options);
}

JsValue* TracePluginConfigData::toJSON() const
{
    JsValue* obj = JsValue_NewObject();
    addStr(obj, "utdl_string", utdlString);
    (void)JsValue_ObjAddBool(obj, "reconstruct_gaps", reconstructGaps ? 1 : 0);
    (void)JsValue_ObjAddUint8(obj, "reconstruction_aggressiveness", reconstructionAggressiveness);
    (void)JsValue_ObjAddBool(obj, "read_target_opcodes", readTargetOpcodes ? 1 : 0);
    (void)JsValue_ObjAddBool(obj, "abort_on_opcode_failure", abortOnOpcodeFailure ? 1 : 0);
    (void)JsValue_ObjAddBool(obj, "in_random_decompression", inRandomDecompression ? 1 : 0);
    (void)JsValue_ObjAddBool(obj, "display_raw_packets", displayRawPackets ? 1 : 0);
    (void)JsValue_ObjAddBool(obj, "max_gap_set", maxGapSet ? 1 : 0);
    (void)JsValue_ObjAddUint32(obj, "max_gap", maxGap);
    addStr(obj, "raw_packets_text_dir", rawPacketsTextDir);
    // Without items an empty object is written, so the tgt_options key is still present.
    JsValue* options = items ? items->toJSON() : JsValue_NewObject();
    // When the add fails, options is not attached to obj and would leak, so it is freed here.
    if (!JsValue_ObjAdd(obj, "tgt_options", options)) JsValue_Free(options);
    return obj;
}
