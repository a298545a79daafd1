// Member helpers shared by the readers and writers of the init file and of
// the Configure settings it holds.
#pragma once

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"

namespace init_json {

// A string member: a string replaces the field, null empties it, anything
// else leaves it.
inline void readStr(const JsValue* obj, const char* key, char** field)
{
    JsValue* v = nullptr;
    if (!JsValue_ObjGet(obj, key, &v)) return;
    if (v->kind == JS_STRING)
        *field = gen_strdup_free(*field, v->value.text);
    else if (v->kind == JS_NULL)
        gen_free_and_null(field);
}

// Adds the text as a string member, or null when there is none.
inline void addStr(JsValue* obj, const char* key, const char* text)
{
    if (text)
        (void)JsValue_ObjAddStr(obj, key, text);
    else
        (void)JsValue_ObjAddNull(obj, key);
}

// The member when it is an object, else null.
inline const JsValue* objectMember(const JsValue* obj, const char* key)
{
    JsValue* v = nullptr;
    return JsValue_ObjGet(obj, key, &v) && v->kind == JS_OBJECT ? v : nullptr;
}

}  // namespace init_json
