// The ARM trace options and their update rules over option values as a
// client or the trace server sends them. The input's first byte picks the
// trace architecture and whether two cores are traced (bit 7); the second
// the rule that runs, or every rule in order (its value modulo the rule
// count plus one); the third the item whose change is reported (0: none);
// the rest is a list of items in JSON form. The per-core options of the
// architecture are built (once per architecture and core count, then
// copied) and the JSON items merged over them. Nothing may crash, read out
// of bounds or leak.
// Seeds named bad_* hold items that are meant to be refused.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../fuzz_verdict.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_etm.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

// Architecture codes the options are built for (50: the code the multicore
// rules single out).
constexpr uint32_t kArchs[] = {TRACE_ARCH_ETMV1,    TRACE_ARCH_ETMV3_14, TRACE_ARCH_ETMV3_23,
                               TRACE_ARCH_ETMV3_24, TRACE_ARCH_ETMV3_32, TRACE_ARCH_PTM,
                               TRACE_ARCH_ETM4,     TRACE_ARCH_STM,      50};
constexpr size_t kArchCount = sizeof kArchs / sizeof kArchs[0];

struct RuleInput {
    TraceConfigItems* items;
    const TraceConfigItems* before;  // the built options, before the JSON items
    const char* changed;
    uint32_t arch;
    int32_t last;
};

void perCore(const RuleInput& r, void (*rule)(TraceConfigItems*, const char*, int32_t))
{
    for (int32_t core = 0; core <= r.last; ++core) rule(r.items, r.changed, core);
}

using Rule = void (*)(const RuleInput&);
const Rule kRules[] = {
    [](const RuleInput& r) { etm_capability_rules(r.items); },
    [](const RuleInput& r) { etm_apply_capability_rules(r.items, r.changed); },
    [](const RuleInput& r) { etb_port_rules(r.items); },
    [](const RuleInput& r) { retrieve_on_buffer_fill_rule(r.items); },
    [](const RuleInput& r) { coresight_sink_rules(r.items, r.changed); },
    [](const RuleInput& r) { sink_rules_by_architecture(r.items, r.changed); },
    [](const RuleInput& r) { (void)mixed_config_update(r.items, r.changed); },
    [](const RuleInput& r) {
        if (r.arch == TRACE_ARCH_ETMV1) etmv1_update_options(r.items, r.changed);
        if (r.arch == TRACE_ARCH_PTM) ptm_update_options(r.items, r.changed);
        if (r.arch != TRACE_ARCH_ETMV1 && r.arch != TRACE_ARCH_PTM) etmv3_update_options(r.items, r.changed);
    },
    [](const RuleInput& r) { perCore(r, etm_core_common_rules); },
    [](const RuleInput& r) { perCore(r, htm_core_rules); },
    [](const RuleInput& r) { perCore(r, auxiliary_core_rules); },
    [](const RuleInput& r) {
        for (int32_t core = 0; core <= r.last; ++core)
            (void)enable_trace_hands_off_rule(r.items, r.changed, core);
    },
    [](const RuleInput& r) { perCore(r, etmv3_core_rules); },
    [](const RuleInput& r) { perCore(r, etm4_core_rules); },
    [](const RuleInput& r) { perCore(r, ptm_core_rules); },
    [](const RuleInput& r) {
        for (int32_t core = 0; core <= r.last; ++core) {
            (void)core_path_to_sink(r.items, core);
            (void)etm_version(r.items, core);
            const int32_t index = pmu_event_index(r.items, 0x11, core);
            (void)pmu_event_choice(r.items, index, core);
            (void)pmu_event_none(r.items, index, core);
        }
    },
    [](const RuleInput& r) {
        buffer_size_from_sink(r.items);
        infer_branch_target_option(r.items);
        (void)any_code50_core_traced(r.items);
    },
    [](const RuleInput& r) { timestamps_source_scope_rule(r.before, r.items, r.changed); },
};
constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    if (size < 3) return 0;
    const size_t archIndex = (data[0] & 0x7F) % kArchCount;
    const uint32_t arch = kArchs[archIndex];
    const int32_t last = data[0] >> 7;
    const size_t rule = data[1] % (kRuleCount + 1);
    const uint32_t pick = data[2];
    const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);

    static TraceConfigItems* built[kArchCount][2] = {};
    TraceConfigItems*& base = built[archIndex][last];
    if (!base) {
        base = new TraceConfigItems();
        base->addNum("Multicore First Core", 0, false);
        base->addNum("Multicore Last Core", static_cast<uint64_t>(last), false);
        for (int32_t core = 0; core <= last; ++core) {
            add_core_options(base, core, arch, "ETM");
            register_etm_option_keys(base, core);
        }
    }
    TraceConfigItems items = *base;
    TraceConfigItems sent;
    kvt_fuzz::verdict(sent.fromJSONText(text.c_str()));
    items.merge(sent);

    // The name is copied: a rule may replace the item it came from.
    std::string changed;
    const TraceConfigItem* item =
        pick == 0 ? nullptr : items.item(static_cast<int32_t>(pick - 1) % items.count());
    if (item && item->name) changed = item->name;
    const RuleInput input{&items, base, item ? changed.c_str() : nullptr, arch, last};
    if (rule < kRuleCount) {
        kRules[rule](input);
    } else {
        for (Rule r : kRules) r(input);
    }
    return 0;
}
