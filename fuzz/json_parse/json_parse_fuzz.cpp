// JSON parser: any text either parses or gives an error text of "Error: "
// lines; whatever parses has no repeated member name in any object (a
// repeat replaces the first member's value) and prints as text that parses
// again to the same tree, in the one-line and in the indented form. The
// JSON-RPC request handler answers any text with one complete object that
// parses, and the object end scanner never reports more than the text
// holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/json/json_rpc.h"
#include "shared/libcxxutil/ut_string.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

bool same(const JsValue* a, const JsValue* b)
{
    if (a->kind != b->kind) return false;
    switch (a->kind) {
        case JS_BOOL:
            return (a->value.bits != 0) == (b->value.bits != 0);
        case JS_INT:
            return a->value.integer == b->value.integer;
        case JS_STRING:
            return strcmp(a->value.text, b->value.text) == 0;
        case JS_OBJECT:
        case JS_ARRAY:
            if (a->count != b->count) return false;
            for (uint32_t i = 0; i < a->count; ++i) {
                if (a->kind == JS_OBJECT) {
                    if (strcmp(a->value.members[i]->key, b->value.members[i]->key) != 0) return false;
                    if (!same(a->value.members[i]->value, b->value.members[i]->value)) return false;
                } else if (!same(a->value.elements[i], b->value.elements[i])) {
                    return false;
                }
            }
            return true;
        default:
            return true;
    }
}

bool names_unique(const JsValue* v)
{
    if (v->kind != JS_OBJECT && v->kind != JS_ARRAY) return true;
    std::set<std::string> names;
    for (uint32_t i = 0; i < v->count; ++i) {
        const JsValue* e = v->kind == JS_ARRAY ? v->value.elements[i] : v->value.members[i]->value;
        if (v->kind == JS_OBJECT && !names.insert(v->value.members[i]->key).second) return false;
        if (!names_unique(e)) return false;
    }
    return true;
}

void reparse(const JsValue* tree, const StringBuffer& sb)
{
    UTString err;
    JsValue* again = JsParse(sb.text(), err);
    check(again != nullptr && err.isNull());
    check(same(tree, again));
    JsValue_Free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int32_t end = JrFindObjectEnd(text.c_str(), size > 0 && (data[0] & 1));
    check(end >= -2 && static_cast<size_t>(end < 0 ? 0 : end) <= strlen(text.c_str()));
    const char* response = JrHandleRequest(text.c_str());
    check(JrIsCompleteObject(response));
    UTString response_err;
    JsValue* answer = JsParse(response, response_err);
    check(answer != nullptr && answer->kind == JS_OBJECT);
    JsValue_Free(answer);

    UTString err;
    JsValue* tree = JsParse(text.c_str(), err);
    if (!tree) {
        check(strncmp(err.c_str(), "Error: ", 7) == 0);
        return 0;
    }
    check(err.isNull());
    check(names_unique(tree));
    StringBuffer line;
    JsValue_Print(&line, tree);
    reparse(tree, line);
    StringBuffer indented;
    JsValue_PrettyPrint(&indented, tree, 2, 0);
    reparse(tree, indented);
    JsValue_Free(tree);
    return 0;
}
