// Small helpers of the JSON library tests.
#pragma once

#include <memory>
#include <string>

#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"

namespace json_test {

struct Freer {
    void operator()(JsValue* v) const { JsValue_Free(v); }
};
using Tree = std::unique_ptr<JsValue, Freer>;

inline std::string print(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return std::string(sb.text(), static_cast<size_t>(sb.length()));
}

inline std::string pretty(const JsValue* v, int32_t w, int32_t d, bool tight)
{
    StringBuffer sb;
    JsValue_PrettyPrint(&sb, v, w, d, tight);
    return std::string(sb.text(), static_cast<size_t>(sb.length()));
}

// Parses a text; *error (optional) receives the error text ("" for none).
inline Tree parse(const std::string& text, std::string* error = nullptr)
{
    UTString err("stale");
    Tree t(JsParse(text.c_str(), err));
    if (error) *error = err.c_str();
    return t;
}

}  // namespace json_test
