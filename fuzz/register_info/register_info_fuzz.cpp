// Register descriptions as a trace server sends them: any JSON text is read
// as an array of descriptions, written back, and the written array read
// again must give the same records. Nothing may crash, read out of bounds or
// leak.
// Seeds named bad_* are meant to be no list of descriptions.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../fuzz_verdict.h"
#include "dbserv/trace/trace_register_info.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

void check(bool ok)
{
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    UTString err;
    JsValue* tree = JsParse(text.c_str(), err);
    if (!tree) {
        kvt_fuzz::verdict(false);
        return 0;
    }
    int32_t count = 0;
    TraceRegisterInfo* infos = TraceRegisterInfo_ArrayFromJSON(tree, &count);
    JsValue_Free(tree);
    kvt_fuzz::verdict(infos != nullptr);
    check(count >= 0 && (count == 0) == (infos == nullptr));
    JsValue* out = TraceRegisterInfo_ArrayToJSON(infos, count);
    int32_t again = 0;
    TraceRegisterInfo* back = TraceRegisterInfo_ArrayFromJSON(out, &again);
    check(again == count);
    for (int32_t i = 0; i < count; ++i) {
        check(back[i].num == infos[i].num && back[i].bits == infos[i].bits &&
              back[i].parent_num == infos[i].parent_num);
        check(std::string(back[i].name ? back[i].name : "") ==
              std::string(infos[i].name ? infos[i].name : ""));
    }
    JsValue_Free(out);
    delete[] back;
    delete[] infos;
    return 0;
}
