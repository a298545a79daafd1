// Configuration items in JSON form: any text reads into a list (or is
// refused) without harm; every item of what was read can be looked up, read
// and set by choice integer; the list written back as a value tree reads into
// an list of the same items.
// Seeds named bad_* are meant to be refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../fuzz_verdict.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void quiet(uint32_t, const char*, va_list) {}

void exercise(TraceConfigItems& items)
{
    for (int32_t i = 0; i < items.count(); ++i) {
        const TraceConfigItem* it = items.item(i);
        const char* name = it->name;
        (void)items.getBool(name);
        (void)items.getNum(name);
        (void)items.getString(name);
        const uint32_t choice = items.getChoiceInt(name);
        (void)items.isRequirementMet(items.item(i));
        (void)items.getNumForCore(name, 1);
        if (items.item(i)->type == TRACE_CONFIG_CHOICE) {
            (void)items.setChoiceByInt(name, static_cast<int32_t>(choice));
            (void)items.setChoiceByInt(name, 1);
        }
    }
    char* numeric = TraceConfigItems::numericText(items.count() ? items.item(0)->value : nullptr);
    gen_free_hook(numeric);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    TraceConfigItems items;
    kvt_fuzz::verdict(items.fromJSONText(text.c_str()));
    exercise(items);

    JsValue* tree = items.toJSON();
    TraceConfigItems back;
    (void)back.fromJSON(tree);
    JsValue_Free(tree);
    // Item by item (equals pairs items by name, which twins make ambiguous).
    check(back.count() == items.count());
    for (int32_t i = 0; i < items.count(); ++i) {
        check(back.item(i)->type == items.item(i)->type);
        check(gen_streq(back.item(i)->name, items.item(i)->name));
        check(!TraceConfigItems::itemsDiffer(back.item(i), items.item(i), false));
    }

    char* printed = items.toJSONText();
    TraceConfigItems reread;
    (void)reread.fromJSONText(printed);
    gen_free_hook(printed);
    check(reread.count() == items.count());
    return 0;
}
