// Configuration items in JSON form: the "tgt_options" object of the
// initialisation file and of direct configuration.
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"

namespace {

// Builds a new object in which type, scope and name are always present. Flags appear only when
// set, text members only when non-null, and the choice arrays only when they have entries.
// item_from_json reads all of these back as optional except type and name.
JsValue* item_to_json(const TraceConfigItem& it)
{
    JsValue* o = JsValue_NewObject();
    (void)JsValue_ObjAddUint32(o, "type", it.type);
    (void)JsValue_ObjAddUint32(o, "scope", it.scope);
    if (it.hidden) (void)JsValue_ObjAddBool(o, "hidden", 1);
    if (it.temporary) (void)JsValue_ObjAddBool(o, "temporary", 1);
    if (it.disabled) (void)JsValue_ObjAddBool(o, "disabled", 1);
    (void)JsValue_ObjAddStr(o, "name", it.name);
    if (it.config_name) (void)JsValue_ObjAddStr(o, "config_name", it.config_name);
    if (it.help_key) (void)JsValue_ObjAddStr(o, "help_key", it.help_key);
    if (it.parent) (void)JsValue_ObjAddStr(o, "parent", it.parent);
    if (it.requires_name) {
        (void)JsValue_ObjAddStr(o, "requires_name", it.requires_name);
        (void)JsValue_ObjAddStr(o, "requires_value", it.requires_value);
    }
    if (it.default_value) (void)JsValue_ObjAddStr(o, "default_value", it.default_value);
    if (it.value) (void)JsValue_ObjAddStr(o, "value", it.value);
    if (it.num_choices > 0) {
        JsValue* a = JsValue_NewArray();
        for (int32_t i = 0; i < it.num_choices; ++i) (void)JsValue_ArrAdd(a, JsValue_NewStr(it.choices[i]));
        (void)JsValue_ObjAdd(o, "choices", a);
    }
    if (it.num_choice_ints > 0) {
        JsValue* a = JsValue_NewArray();
        (void)JsValue_ArrAddUint32s(a, it.choice_ints, static_cast<uint32_t>(it.num_choice_ints));
        (void)JsValue_ObjAdd(o, "choice_ints", a);
    }
    return o;
}

// An optional string member replaces the slot when present as a string.
void read_optional_text(const JsValue* o, const char* key, char** slot)
{
    const char* text = nullptr;
    if (JsValue_ObjGetStr(o, key, &text)) gen_strreplace(slot, text);
}

// Only a JSON boolean changes the slot, and any true value is stored as 1, so the flag stays 0 or
// 1. A missing or non-boolean member leaves the slot as it was.
void read_optional_flag(const JsValue* o, const char* key, uint8_t* slot)
{
    uint8_t b = 0;
    if (JsValue_ObjGetBool(o, key, &b)) *slot = b ? 1 : 0;
}

// Reads one item object; false when a needed member is missing or
// malformed (the rest is still read).
bool item_from_json(const JsValue* o, TraceConfigItem* it)
{
    // Only type and scope are reset, so they read 0 when absent or when o is not an object. Every
    // other field keeps its earlier value unless the JSON supplies it.
    bool ok = true;
    it->type = 0;
    it->scope = 0;
    if (!o || o->kind != JS_OBJECT) return false;
    if (!JsValue_ObjGetUint32(o, "type", &it->type)) ok = false;
    const char* name = nullptr;
    if (JsValue_ObjGetStr(o, "name", &name)) {
        gen_strreplace(&it->name, name);
    } else {
        ok = false;
    }
    uint32_t scope = 0;
    // scope is optional and, unlike type, never fails the read.
    if (JsValue_ObjGetUint32(o, "scope", &scope)) it->scope = scope;
    read_optional_flag(o, "hidden", &it->hidden);
    read_optional_flag(o, "temporary", &it->temporary);
    read_optional_flag(o, "disabled", &it->disabled);
    read_optional_text(o, "config_name", &it->config_name);
    read_optional_text(o, "help_key", &it->help_key);
    read_optional_text(o, "parent", &it->parent);
    JsValue* member = nullptr;
    // A requires_name member of any kind makes requires_value mandatory. A non-string
    // requires_name leaves the old text but still demands the value.
    if (JsValue_ObjGet(o, "requires_name", &member)) {
        read_optional_text(o, "requires_name", &it->requires_name);
        const char* value = nullptr;
        if (JsValue_ObjGetStr(o, "requires_value", &value)) {
            gen_strreplace(&it->requires_value, value);
        } else {
            ok = false;
        }
    }
    // Group items take no default_value or value, even when the JSON has them.
    if (it->type != TRACE_CONFIG_GROUP) {
        read_optional_text(o, "default_value", &it->default_value);
        read_optional_text(o, "value", &it->value);
    }
    if (JsValue_ObjGet(o, "choices", &member)) {
        // A non-array member fails the read, while an empty array is accepted and leaves choices
        // untouched.
        const uint32_t n = JsValue_IsArray(member) ? member->count : 0;
        if (!JsValue_IsArray(member)) {
            ok = false;
        } else if (n > 0) {
            // The fetched strings are duplicated with gen_strdup before the temporary array is
            // freed, so the item keeps copies of its own after the JSON value is freed.
            const char** texts = static_cast<const char**>(gen_alloc_hook(n, sizeof(char*)));
            // When the strings cannot all be fetched, no choices are stored and the read fails.
            if (JsValue_ArrGetStrs(member, 0, texts, n)) {
                it->choices = static_cast<char**>(gen_alloc_hook(n, sizeof(char*)));
                for (uint32_t i = 0; i < n; ++i) it->choices[i] = gen_strdup(texts[i]);
                it->num_choices = static_cast<int32_t>(n);
            } else {
                ok = false;
            }
            gen_free_hook(texts);
        }
    }
    if (JsValue_ObjGet(o, "choice_ints", &member)) {
        const uint32_t n = JsValue_IsArray(member) ? member->count : 0;
        if (!JsValue_IsArray(member)) {
            ok = false;
        } else if (n > 0) {
            // Unlike choices, the fetched buffer itself becomes the item's choice_ints on success,
            // and it is freed on failure.
            auto* ints = static_cast<uint32_t*>(gen_alloc_hook(n, sizeof(uint32_t)));
            if (JsValue_ArrGetUint32s(member, 0, ints, n)) {
                it->choice_ints = ints;
                it->num_choice_ints = static_cast<int32_t>(n);
            } else {
                gen_free_hook(ints);
                ok = false;
            }
        }
    }
    return ok;
}

}  // namespace

// The items array is written only when there is at least one item. gui_label is always written,
// since fromJSON requires it.
JsValue* TraceConfigItems::toJSON() const
{
    JsValue* o = JsValue_NewObject();
    if (num > 0) {
        JsValue* a = JsValue_NewArray();
        for (int32_t i = 0; i < num; ++i) (void)JsValue_ArrAdd(a, item_to_json(items[i]));
        (void)JsValue_ObjAdd(o, "items", a);
    }
    (void)JsValue_ObjAddStr(o, "gui_label", gui_label);
    if (config_file_child_tree_name) {
        (void)JsValue_ObjAddStr(o, "config_file_child_tree_name", config_file_child_tree_name);
    }
    if (help_key) (void)JsValue_ObjAddStr(o, "help_key", help_key);
    return o;
}

bool TraceConfigItems::fromJSON(const JsValue* value)
{
    if (!value) return false;
    bool ok = true;
    JsValue* list = nullptr;
    // items is optional. A present non-array fails the read, but the remaining members are still
    // read.
    if (JsValue_ObjGet(value, "items", &list)) {
        if (!JsValue_IsArray(list)) {
            ok = false;
        } else {
            const uint32_t n = list->count;
            if (n > 0 && n <= INT32_MAX) {
                // One bad item marks failure while the others are still read into their slots.
                TraceConfigItem* slots = allocateItems(static_cast<int32_t>(n));
                if (!slots) return false;  // the list was not empty
                for (uint32_t i = 0; i < n; ++i) {
                    if (!item_from_json(list->value.elements[i], &slots[i])) ok = false;
                }
            }
        }
    }
    const char* label = nullptr;
    // gui_label is the only member that is mandatory at this level.
    if (JsValue_ObjGetStr(value, "gui_label", &label)) {
        gen_strreplace(&gui_label, label);
    } else {
        ok = false;
    }
    read_optional_text(value, "config_file_child_tree_name", &config_file_child_tree_name);
    read_optional_text(value, "help_key", &help_key);
    return ok;
}

char* TraceConfigItems::toJSONText() const
{
    // The tree from toJSON is needed only for printing and is freed before the printed text is
    // returned.
    JsValue* v = toJSON();
    StringBuffer sb;
    JsValue_Print(&sb, v);
    JsValue_Free(v);
    return sb.detach();
}

bool TraceConfigItems::fromJSONText(const char* text)
{
    // Clearing first means a null or unparsable text leaves the object empty, while a partly bad
    // text leaves whatever could be read.
    clear();
    if (!text) return false;
    UTString error;
    JsValue* v = JsParse(text, error);
    if (!v) {
        gen_warning("TraceConfigItems JsParse error");
        return false;
    }
    const bool ok = fromJSON(v);
    JsValue_Free(v);
    return ok;
}
