// CoreSight option values as the trace server or the init file may send
// them: the frequency and ID-list parsers, the numeric-text reader and the
// check of a changed option take any text without harm, and their results
// keep their promises.
// Seeds named bad_* hold a value the option check is meant to refuse.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../fuzz_verdict.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_coresight.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void quiet(uint32_t, const char*, va_list) {}

// The item names whose change is checked; the first input byte picks one.
const char* const kNames[] = {
    "ETR Size",
    "ETR Base Address",
    "CoreSight Timestamp Generation Period",
    "Data Analysis Size (Core 2)",
    "Cycle Count Threshold (Core 1)",
    "CoreSight Source ID (Core 1)",
    "CoreSight Timestamp Clock Frequency",
    "Local Timestamp Clock Frequency (Core 0)",
    "IET CoreSight Ids",
    "Trace Sink",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    if (size == 0) return 0;
    const char* name = kNames[data[0] % kNameCount];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    uint64_t hz = 0;
    bool overflow = false;
    if (parse_frequency_string(text.c_str(), &hz, &overflow)) {
        check(hz != 0 && !overflow);
    }

    uint8_t count = 0;
    uint8_t ids[kCoreSightIdListMax] = {};
    (void)parse_id_list(text.c_str(), &count, ids);
    check(count <= kCoreSightIdListMax);

    char* numeric = TraceConfigItems::numericText(text.c_str());
    gen_free_hook(numeric);

    TraceConfigItems items;
    items.addNum("Multicore First Core", 0, false);
    items.addNum("Multicore Last Core", 3, false);
    items.addNumForCore("CoreSight Source ID", 2, false, 0);
    items.addString("Local Timestamp Clock Frequency (Core 0)", text.c_str(), false);
    // The options whose value is a text (frequencies and ID lists) are text
    // items, as the trace server sends them; the check reads their text.
    const bool textual = gen_streq(name, "CoreSight Timestamp Clock Frequency") ||
                         gen_streq(name, "Local Timestamp Clock Frequency (Core 0)") ||
                         gen_streq(name, "IET CoreSight Ids");
    items.addItem(textual ? TRACE_CONFIG_STRING : TRACE_CONFIG_NUM, name, text.c_str(), false);
    char* error = nullptr;
    const bool ok = validate_coresight_options(name, &items, &error);
    kvt_fuzz::verdict(ok);
    check(ok == (error == nullptr));
    gen_free_hook(error);
    return 0;
}
