// Update rules of the ARM trace options: after an option changes they hide,
// disable, force and narrow items per core and for the whole list, by trace
// architecture and by the capability items read from the target.
#include <cstdint>
#include <initializer_list>

#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_coresight.h"
#include "dbserv/trace/traceconfigitems_etm.h"
#include "shared/gen_format.h"
#include "shared/gen_string.h"

namespace {

// Choice ints of "Timestamps Source". coresight_sink_rules also uses them as bit positions of its
// choice mask and as indices into etm_timestamps_source_choices, so each must equal its choice's
// index in that list.
constexpr uint32_t kTimestampsNone = 0;
constexpr uint32_t kTimestampsTraceProbe = 1;
constexpr uint32_t kTimestampsCoreSight = 2;

// Item names are compared ignoring case. A null on either side matches only another null, so a
// null `changed` never equals an item name.
bool same_name(const char* a, const char* b)
{
    if (!a || !b) return a == b;
    return gen_strcasecmp(a, b) == 0;
}

// The per-core item when it exists, else the plain item.
TraceConfigItem* core_item(const TraceConfigItems* items, const char* name, int32_t core)
{
    // A negative core skips the per-core lookup. narrow passes -1 to reach list-wide items such as
    // "Port Mode".
    TraceConfigItem* item = core < 0 ? nullptr : items->findItemForCore(name, core);
    return item ? item : items->findItem(name);
}

// Most core rules disable the core's items, or mark them temporary, while this is set; the values
// themselves are kept.
bool hands_off(const TraceConfigItems* items, int32_t core)
{
    return items->getBoolForCore("Hands Off Trace", core);
}

uint32_t first_core(const TraceConfigItems* items)
{
    // The cast keeps the low 8 bits, so both bounds lie in 0..255. The uint32_t loops that run `c
    // <= last_core` therefore always end. When first > last, they run zero times.
    return static_cast<uint8_t>(items->getNum("Multicore First Core"));
}

uint32_t last_core(const TraceConfigItems* items)
{
    // Same 8-bit limit as first_core.
    return static_cast<uint8_t>(items->getNum("Multicore Last Core"));
}

// Index of the item's current value in a full choice list; -1 when absent.
int32_t current_index(const TraceConfigItem* item, const EtmChoiceList& list)
{
    // Returns -1 for a missing item, a non-Choice item or a null value. next_allowed treats -1 as
    // a start at index 0.
    if (!item || item->type != TRACE_CONFIG_CHOICE || !item->value) return -1;
    for (int32_t i = 0; i < list.count; ++i) {
        if (same_name(list.choices[i], item->value)) return i;
    }
    return -1;
}

// The first allowed index from `from` on, cyclically; -1 for an empty mask.
int32_t next_allowed(uint64_t mask, int32_t from, int32_t n)
{
    // Only bits below n are examined. Example: mask 0b1010, n 4. From 2, index 2 is skipped and 3
    // is returned. From 0, 1 is returned.
    if (n <= 0) return -1;
    if (from < 0) from = 0;
    for (int32_t step = 0; step < n; ++step) {
        const int32_t i = (from + step) % n;
        if ((mask >> i) & 1) return i;
    }
    return -1;
}

// Narrows the item of a core to the choices of the mask with the value at
// `value_index`, or, when that is -1 or not allowed, the current value moved
// cyclically to an allowed index. An empty mask leaves the item unchanged.
void narrow(TraceConfigItems* items, const char* name, int32_t core, const EtmChoiceList& list, uint64_t mask,
            int32_t value_index)
{
    TraceConfigItem* item = core_item(items, name, core);
    if (!item || item->type != TRACE_CONFIG_CHOICE) return;
    // Bits beyond the list are dropped. The `< 64` guard keeps the shift within range.
    if (list.count < 64) mask &= (uint64_t{1} << list.count) - 1;
    // Returns before any write, so the item keeps both its value and its current choice list.
    if (mask == 0) return;
    int32_t index = value_index;
    // Example: 4 choices, mask 0b0110, value_index -1, current value at index 3. The search tries
    // 3 and 0, then takes 1.
    if (index < 0 || index >= list.count || !((mask >> index) & 1)) {
        // The mask is non-zero and lies within the list here, so the search finds a bit and
        // `index` is a valid entry of list.choices.
        index = next_allowed(mask, current_index(item, list), list.count);
    }
    // The same full list and mask go to the list-wide setter for core -1 and to the per-core
    // setter otherwise.
    if (core < 0) {
        (void)items->setChoiceListMasked(name, list.count, list.choices, list.choices[index],
                                         list.choice_ints, mask);
    } else {
        (void)items->setChoiceListMaskedForCore(name, list.count, list.choices, list.choices[index],
                                                list.choice_ints, mask, core);
    }
}

// Always goes through the per-core setter, with the core the caller is ruling.
void set_bool(TraceConfigItems* items, const char* name, bool value, int32_t core)
{
    (void)items->setBoolForCore(name, value, false, core);
}

// Sets a Choice item's value to one of its own choices; false when the text
// is not one of them.
bool set_choice_text(TraceConfigItems* items, const char* name, const char* text)
{
    // Only the plain item is searched. The stored value is the item's own spelling of the choice:
    // "dynamic" would store "Dynamic".
    TraceConfigItem* item = items->findItem(name);
    if (!item || item->type != TRACE_CONFIG_CHOICE) return false;
    for (int32_t i = 0; i < item->num_choices; ++i) {
        if (same_name(item->choices[i], text)) {
            gen_strreplace(&item->value, item->choices[i]);
            return true;
        }
    }
    return false;
}

bool sink_is_trace_port(const TraceConfigItems* items)
{
    // The sink is decoded from the choice int of "Trace Sink" rather than from its text.
    const int32_t kind = decode_trace_sink(items->getChoiceInt("Trace Sink")).kind;
    return trace_sink_is_trace_port(kind);
}

}  // namespace

void etm_core_common_rules(TraceConfigItems* items, const char* changed, int32_t core)
{
    // Read once. Later steps disable items while hands off but keep their values.
    const bool off_hands = hands_off(items, core);
    // The capability flag hides Cycle Accurate and forces it off. Otherwise the item is shown and
    // is only disabled while hands off.
    if (items->getBoolForCore("No Cycle Accurate", core)) {
        set_bool(items, "Cycle Accurate", false, core);
        (void)items->setHiddenForCore("Cycle Accurate", true, core);
    } else {
        (void)items->setHiddenForCore("Cycle Accurate", false, core);
        (void)items->setDisabledForCore("Cycle Accurate", off_hands, core);
    }

    // The threshold is reset to 0 and disabled unless the FIFO level is configurable and the core
    // is not hands off.
    if (!items->getBoolForCore("FIFO_LEVEL_CONFIGURABLE", core) || off_hands) {
        (void)items->setNumForCore("Overflow Threshold", 0, false, core);
        (void)items->setDisabledForCore("Overflow Threshold", true, core);
    } else {
        (void)items->setDisabledForCore("Overflow Threshold", false, core);
    }

    // "Timestamps Source" is one list-wide item that every core's pass sets. When several cores
    // are ruled in turn, the last core's hands-off state decides it.
    const bool has_source = items->findItem("Timestamps Source") != nullptr;
    if (off_hands) {
        // Hands off: the core's trace items are disabled and made temporary together.
        disable_core_trace_items(items, core);
        mark_core_trace_items_temporary(items, true, core);
        if (has_source) {
            (void)items->setDisabled("Timestamps Source", true);
            (void)items->setTemporary("Timestamps Source", true);
        }
    } else {
        // The temporary mark is cleared before the path check, so it is cleared even when the core
        // is then switched off.
        mark_core_trace_items_temporary(items, false, core);
        // With no path to the chosen sink, Enable Trace is forced false and the core's items are
        // disabled.
        if (!core_path_to_sink(items, core)) {
            set_bool(items, "Enable Trace", false, core);
            disable_core_trace_items(items, core);
        } else if (same_name(changed, "Trace Sink")) {
            TraceConfigItem* enable = items->findItemForCore("Enable Trace", core);
            if (enable && enable->disabled) set_bool(items, "Enable Trace", true, core);
            enable_core_trace_items(items, core);
        }
        if (has_source) {
            (void)items->setDisabled("Timestamps Source", false);
            (void)items->setTemporary("Timestamps Source", false);
        }
    }

    (void)items->applyDisabledForCore("CoreSight Timestamp Interpolated Bits",
                                      !items->getBool("Per Core Interpolated Timestamps"), core);
}

void etm_capability_rules(TraceConfigItems* items)
{
    // Every forced value below depends on capability items, so nothing changes until they have
    // been read.
    if (items->getBool("Target Capabilities Not Read")) return;
    (void)items->setBool("Trace Through Power-on Reset", false, false);
    (void)items->setHidden("Trace Through Power-on Reset", true);

    // When a CoreSight sink is in use, coresight_sink_rules sets "Use Embedded Trace Buffer" from
    // the sink kind. Otherwise HAS_ETB and ONLY_HAS_ETB decide it here: forced on, user choice, or
    // forced off.
    if (!(items->getBool("ETM Has Trace Sink") && items->getBool("Use Trace Sink"))) {
        const bool has_etb = items->getBool("HAS_ETB");
        if (has_etb && items->getBool("ONLY_HAS_ETB")) {
            (void)items->setBool("Use Embedded Trace Buffer", true, false);
            (void)items->setDisabled("Use Embedded Trace Buffer", true);
        } else if (has_etb) {
            (void)items->setDisabled("Use Embedded Trace Buffer", false);
        } else {
            (void)items->setBool("Use Embedded Trace Buffer", false, false);
            (void)items->setDisabled("Use Embedded Trace Buffer", true);
        }
    }

    // use_etb is read after the ETB step above, so it sees the value forced there.
    const bool supported = items->getBool("Timestamps Supported");
    const bool use_etb = items->getBool("Use Embedded Trace Buffer");
    // With a source item, Timestamps follows the source. The three CoreSight timestamp items are
    // enabled only for the CoreSight source. Example: source 1, supported → Timestamps on and
    // those three items disabled.
    if (items->findItem("Timestamps Source")) {
        const uint32_t source = items->getChoiceInt("Timestamps Source");
        if (supported && source != kTimestampsNone) {
            (void)items->setBool("Timestamps", true, false);
            const bool not_coresight = source != kTimestampsCoreSight;
            (void)items->applyDisabled("CoreSight Timestamp Generation Period", not_coresight);
            (void)items->applyDisabled("CoreSight Timestamp Clock Frequency", not_coresight);
            (void)items->applyDisabled("Per Core Interpolated Timestamps", not_coresight);
        } else {
            (void)items->setBool("Timestamps", false, false);
            (void)items->applyDisabled("CoreSight Timestamp Clock Frequency", true);
            (void)items->applyDisabled("CoreSight Timestamp Generation Period", true);
            (void)items->applyDisabled("Per Core Interpolated Timestamps", false);
        }
    } else if (supported && use_etb) {
        (void)items->setBool("Timestamps", false, false);
        (void)items->setDisabled("Timestamps", true);
    } else if (supported) {
        (void)items->setDisabled("Timestamps", false);
    } else {
        (void)items->setBool("Timestamps", false, false);
        (void)items->setDisabled("Timestamps", true);
        (void)items->setHidden("Timestamps", true);
    }

    // Applies only while the ETB is in use and "ETR Size" is 0. Example: Buffer Size 65536 with
    // ETB_BYTES 16384 becomes 16384; smaller sizes stay as they are.
    if (use_etb && items->getNum("ETR Size") == 0) {
        const uint64_t etb_bytes = items->getNum("ETB_BYTES");
        if (items->getNum("Buffer Size") > etb_bytes) (void)items->setNum("Buffer Size", etb_bytes, false);
    }
}

void etm_apply_capability_rules(TraceConfigItems* items, const char* changed)
{
    if (items->getBool("Target Capabilities Not Read")) return;
    etm_capability_rules(items);
    // Tells whether the list has a multicore range item at all.
    const bool ranged = items->findItem("Multicore First Core") != nullptr;
    const uint32_t first = first_core(items);
    const uint32_t last = last_core(items);
    // Common rules run for each core in the range that has its own Enable Trace. With no range
    // item or a one-core range, they run for every core in the range.
    for (uint32_t c = first; c <= last; ++c) {
        const auto core = static_cast<int32_t>(c);
        if (!ranged || first == last || items->findItemForCore("Enable Trace", core)) {
            etm_core_common_rules(items, changed, core);
        }
    }
    // Help keys are set after all the rules have run.
    items->setHelpKeys(etm_option_help_keys, etm_option_help_key_count);
}

void etb_port_rules(TraceConfigItems* items)
{
    // After capabilities are read, Half Rate Clocking is forced on and hidden, whether or not the
    // ETB is used.
    if (items->getBool("Target Capabilities Not Read")) return;
    (void)items->setBool("Half Rate Clocking", true, false);
    (void)items->setHidden("Half Rate Clocking", true);
    // The port choices below are pinned only while the ETB is used.
    if (!items->getBool("Use Embedded Trace Buffer")) return;
    // Port Mode is narrowed to index 0 alone, and Port Size to index 4 alone. Both items are
    // disabled.
    narrow(items, "Port Mode", -1, etm_port_mode_choices, 1u << 0, 0);
    (void)items->setDisabled("Port Mode", true);
    narrow(items, "Port Size", -1, etm_port_size_choices, 1u << 4, 4);
    (void)items->setDisabled("Port Size", true);
    (void)items->setDisabled("CoreSight Port Size", true);
}

void retrieve_on_buffer_fill_rule(TraceConfigItems* items)
{
    const char* name = "Retrieve on Buffer Fill Unsupported";
    // Lists without this item are left alone.
    if (!items->findItem(name)) return;
    // A trace-port sink always clears the flag.
    if (sink_is_trace_port(items)) {
        (void)items->setBool(name, false, false);
        return;
    }
    // Set only when every core in the range is ETM4 and has ARMv8m or ARMv7m set. An empty range
    // leaves it set.
    bool all = true;
    for (uint32_t c = first_core(items); c <= last_core(items); ++c) {
        const auto core = static_cast<int32_t>(c);
        if (items->getNumForCore("Trace Architecture", core) != TRACE_ARCH_ETM4 ||
            !(items->getBoolForCore("ARMv8m", core) || items->getBoolForCore("ARMv7m", core))) {
            all = false;
            break;
        }
    }
    (void)items->setBool(name, all, false);
}

void htm_core_rules(TraceConfigItems* items, const char* /*changed*/, int32_t core)
{
    // Cores without HTM items are skipped. `changed` is not read.
    if (!items->findItemForCore("HTM Output Enabled", core)) return;
    const bool off = !items->getBoolForCore("HTM Output Enabled", core);
    (void)items->setDisabledForCore("HTM CoreSight ID", off, core);
    (void)items->setDisabledForCore("HTM Data Address/Value", off, core);
}

void auxiliary_core_rules(TraceConfigItems* items, const char* /*changed*/, int32_t core)
{
    // Used for architecture code 50. Enable Trace stays a user choice only with a path to the sink
    // and the CoreSight timestamps source. Otherwise it is forced false, and it and the source ID
    // are disabled.
    if (core_path_to_sink(items, core) && items->getChoiceInt("Timestamps Source") == kTimestampsCoreSight) {
        (void)items->setDisabledForCore("Enable Trace", false, core);
        (void)items->setDisabledForCore("CoreSight Source ID", false, core);
    } else {
        set_bool(items, "Enable Trace", false, core);
        (void)items->setDisabledForCore("Enable Trace", true, core);
        (void)items->setDisabledForCore("CoreSight Source ID", true, core);
    }
}

bool enable_trace_hands_off_rule(TraceConfigItems* items, const char* /*changed*/, int32_t core)
{
    // Writes the flags on the item directly. The result lets callers detect a change.
    TraceConfigItem* item = items->findItemForCore("Enable Trace", core);
    if (!item) return false;
    const uint8_t flag = hands_off(items, core) ? 1 : 0;
    // Example: hands off set, flags 0 and 0 → both become 1 and true is returned. A repeat call
    // returns false.
    const bool differs = item->disabled != flag || item->temporary != flag;
    item->disabled = flag;
    item->temporary = flag;
    return differs;
}

void etmv3_core_rules(TraceConfigItems* items, const char* /*changed*/, int32_t core)
{
    const bool off_hands = hands_off(items, core);
    // The low two bits of "Data Trace Not Supported" mark unsupported capture bits. allowed_bits
    // holds the rest.
    const uint64_t allowed_bits = 3 ^ (items->getNumForCore("Data Trace Not Supported", core) & 3);
    uint64_t mask = 0;
    // Index i is allowed when all its set bits are allowed. Examples: value 2 → allowed 1 → mask
    // 0b0011. Value 3 → mask 1. Value 0 → mask 0b1111.
    for (uint64_t i = 0; i < 4; ++i) {
        if ((i & ~allowed_bits) == 0) mask |= uint64_t{1} << i;
    }
    // With -1, the current capture stays if it is allowed; otherwise it moves cyclically.
    narrow(items, "Data Capture", core, etm_data_capture_choices, mask, -1);
    // When only index 0 is left, Data Capture is hidden.
    const bool only_none = mask == 1;
    (void)items->setHiddenForCore("Data Capture", only_none, core);

    // The coprocessor items are shown only if index 1 or 3 is allowed.
    const bool values_allowed = (mask & ((1u << 1) | (1u << 3))) != 0;
    (void)items->setHiddenForCore("Trace Coprocessor Registers", !values_allowed, core);
    (void)items->setHiddenForCore("Filter Trace of Coprocessor Registers", !values_allowed, core);

    // Data Only Trace is hidden and cleared when only index 0 is allowed, when bits 4–7 of the ETM
    // ID value are zero, or when "No Data Only" is set.
    const uint64_t etm_id = items->getNumForCore("ETM ID register value", core);
    if (only_none || ((etm_id >> 4) & 0xF) == 0 || items->getBoolForCore("No Data Only", core)) {
        set_bool(items, "Data Only Trace", false, core);
        (void)items->setHiddenForCore("Data Only Trace", true, core);
    } else {
        (void)items->setHiddenForCore("Data Only Trace", false, core);
    }
    // Read after the narrowing, so the checks below use the adjusted capture.
    const uint32_t capture = items->getChoiceIntForCore("Data Capture", core);
    if (capture == 0) {
        set_bool(items, "Data Only Trace", false, core);
        (void)items->setDisabledForCore("Data Only Trace", true, core);
    } else {
        (void)items->setDisabledForCore("Data Only Trace", false, core);
    }

    // Coprocessor tracing needs bit 0 of the capture. It is set before the filter check below,
    // which reads it.
    if ((capture & 1) == 0) {
        set_bool(items, "Trace Coprocessor Registers", false, core);
        (void)items->setDisabledForCore("Trace Coprocessor Registers", true, core);
    } else {
        (void)items->setDisabledForCore("Trace Coprocessor Registers", off_hands, core);
    }
    if (!items->getBoolForCore("Trace Coprocessor Registers", core)) {
        set_bool(items, "Filter Trace of Coprocessor Registers", false, core);
        (void)items->setDisabledForCore("Filter Trace of Coprocessor Registers", true, core);
    } else {
        (void)items->setDisabledForCore("Filter Trace of Coprocessor Registers", off_hands, core);
    }

    // Both bits must be set: bit 23 of the ETMConfig value and bit 8 of the SysConfig value.
    const bool fifo_full = ((items->getNumForCore("ETMConfig register value", core) >> 23) & 1) != 0 &&
                           ((items->getNumForCore("SysConfig register value", core) >> 8) & 1) != 0;
    // Without those bits only index 1 is allowed. With them and capture 0, only index 0. Otherwise
    // indices 0 and 1, and the current choice is kept.
    if (!fifo_full) {
        narrow(items, "Prevent Overflow by", core, etm_prevent_overflow_choices, 1u << 1, 1);
    } else if (capture == 0) {
        narrow(items, "Prevent Overflow by", core, etm_prevent_overflow_choices, 1u << 0, 0);
    } else {
        narrow(items, "Prevent Overflow by", core, etm_prevent_overflow_choices, 3, -1);
    }
    // Disabled while hands off, or when both bits are missing and capture is 0. Without the bits
    // but with data capture, the item stays enabled with its single choice.
    const bool disable = (!fifo_full && capture == 0) || off_hands;
    (void)items->setDisabledForCore("Prevent Overflow by", disable, core);
    (void)items->setDisabledForCore("Overflow Threshold", disable, core);

    // Simple mode runs last and so overrides the values above. Example: core 0 gets source ID 1.
    if (items->getBool("Simple Trace Options")) {
        (void)items->setNumForCore("CoreSight Source ID", static_cast<uint64_t>(core) + 1, false, core);
        set_bool(items, "Data Only Trace", false, core);
        set_bool(items, "Trace Coprocessor Registers", true, core);
        set_bool(items, "Filter Trace of Coprocessor Registers", true, core);
        set_bool(items, "Break on Trigger", false, core);
        (void)items->setNumForCore("ASIC Control", 0, false, core);
        (void)items->setNumForCore("Overflow Threshold", 0, false, core);
        // Prevent Overflow by is hidden, but it keeps the value narrowed above.
        for (const char* name : {"CoreSight Source ID", "Data Only Trace", "Trace Coprocessor Registers",
                                 "Filter Trace of Coprocessor Registers", "Break on Trigger", "ASIC Control",
                                 "Overflow Threshold", "Prevent Overflow by"}) {
            (void)items->setHiddenForCore(name, true, core);
        }
    }
}

void etm4_core_rules(TraceConfigItems* items, const char* /*changed*/, int32_t core)
{
    // The data items and cycle items are enabled or disabled only when the core has a path to the
    // sink.
    const bool path = core_path_to_sink(items, core);
    const bool data_trace = items->getBoolForCore("Data Trace", core);
    if (path) {
        for (const char* name :
             {"Uncorrelated Data", "Data Analysis Size", "Data Transfer Type", "Data Address/Value"}) {
            (void)items->applyDisabledForCore(name, !data_trace, core);
        }
        // Hands off disables Data Transfer Type after the data-trace step, whatever Data Trace is.
        if (hands_off(items, core)) (void)items->setDisabledForCore("Data Transfer Type", true, core);
    }

    if (items->findItemForCore("Conditional Instructions", core)) {
        const EtmChoiceList& list = etm_conditional_instructions_choices;
        const uint32_t transfer = items->getChoiceIntForCore("Data Transfer Type", core);
        // Without data trace, all five indices are allowed. With it, only the index `transfer & 3`
        // plus indices 3 and 4 are allowed.
        uint64_t mask = 0x1F;
        if (data_trace) mask = (uint64_t{1} << (transfer & 3)) | (1u << 3) | (1u << 4);
        const uint32_t current = items->getChoiceIntForCore("Conditional Instructions", core);
        // Choice int 7 stands at index 4. Any other int is taken as its own index, so the generic
        // narrow is not used.
        uint32_t index = current == 7 ? 4 : current;
        // Example: data trace on, transfer 1, current 0 → mask 0b11010, and index 0 is rejected in
        // favour of 1.
        if (index > 4 || !((mask >> index) & 1)) index = transfer & 3;
        (void)items->setChoiceListMaskedForCore("Conditional Instructions", list.count, list.choices,
                                                list.choices[index], list.choice_ints, mask, core);
    }

    if (path) {
        const bool cycle_accurate = items->getBoolForCore("Cycle Accurate", core);
        (void)items->applyDisabledForCore("Cycle Count Threshold", !cycle_accurate, core);
        (void)items->applyDisabledForCore("Smooth Cycle Count", !cycle_accurate, core);
        if (cycle_accurate) {
            // Example: a threshold of 256 forces Smooth Cycle Count on and disables it. A
            // threshold of 200 leaves it a user choice.
            if (items->getNumForCore("Cycle Count Threshold", core) > 200) {
                set_bool(items, "Smooth Cycle Count", true, core);
                (void)items->setDisabledForCore("Smooth Cycle Count", true, core);
            } else {
                (void)items->setDisabledForCore("Smooth Cycle Count", false, core);
            }
        }
    }

    if (items->findItemForCore("Use ATBTRIG", core)) {
        // The value is overwritten on every run from the "atbtrig" ID field. ARMv8m cores with a
        // trace-port sink always get false.
        bool on = items->getNumForCore("ETM4: trcidr5: atbtrig", core) != 0;
        if (on && items->getBoolForCore("ARMv8m", core) && sink_is_trace_port(items)) on = false;
        set_bool(items, "Use ATBTRIG", on, core);
    }
}

void ptm_core_rules(TraceConfigItems* items, const char* /*changed*/, int32_t core)
{
    // Hides the ETMv3 data and overflow items; their values are left untouched.
    for (const char* name : {"Prevent Overflow by", "Data Capture", "Data Only Trace",
                             "Trace Coprocessor Registers", "Filter Trace of Coprocessor Registers"}) {
        (void)items->setHiddenForCore(name, true, core);
    }
}

void coresight_sink_rules(TraceConfigItems* items, const char* /*changed*/)
{
    const uint32_t sink_value = items->getChoiceInt("Trace Sink");
    const bool has_sink = items->getBool("ETM Has Trace Sink");
    // The ETR items are enabled only when the decoded sink kind is an ETR.
    if (has_sink) {
        const int32_t kind = decode_trace_sink(sink_value).kind;
        // With "Use Trace Sink", ETB use follows the sink: any sink kind other than a trace port
        // turns it on.
        if (items->getBool("Use Trace Sink")) {
            (void)items->setBool("Use Embedded Trace Buffer", !trace_sink_is_trace_port(kind), false);
        }
        const TraceConfigItem* etr_size = items->findItem("ETR Size");
        // A temporary ETR Size is not touched.
        if (etr_size && !etr_size->temporary) (void)items->applyDisabled("ETR Size", kind != TRACE_SINK_ETR);
        (void)items->applyDisabled("ETR Base Address", kind != TRACE_SINK_ETR);
        (void)items->applyDisabled("ETR AXICTL", kind != TRACE_SINK_ETR);
    }

    // CoreSight targets hide Port Mode and Port Size. CoreSight Port Size is shown only on
    // CoreSight targets with neither HSST nor ONLY_HAS_ETB.
    const bool coresight = items->getBool("CoreSight Target");
    (void)items->setHidden("Port Mode", coresight);
    (void)items->setHidden("Port Size", coresight);
    (void)items->setHidden("CoreSight Port Size",
                           !(coresight && !items->getBool("HSST") && !items->getBool("ONLY_HAS_ETB")));

    // "Show Single Core CoreSight ID" decides first. Next, any architecture whose plugin and
    // probeserv both support multicore hides the ID. Otherwise the ID is shown on CoreSight
    // targets unless STM Separate Plugin is set, in which case it stays hidden.
    bool hide_id = true;
    if (items->getBool("Show Single Core CoreSight ID")) {
        hide_id = !coresight;
    } else if ((items->getBool("PTM Plugin Supports Multicore") &&
                items->getBool("PTM Probeserv Supports Multicore")) ||
               (items->getBool("ETM3 Plugin Supports Multicore") &&
                items->getBool("ETM3 Probeserv Supports Multicore")) ||
               (items->getBool("ETM4 Plugin Supports Multicore") &&
                items->getBool("ETM4 Probeserv Supports Multicore"))) {
        hide_id = true;
    } else if (!items->getBool("STM Separate Plugin")) {
        hide_id = !coresight;
    }
    (void)items->setHidden("CoreSight Source ID", hide_id);

    const bool use_etb = items->getBool("Use Embedded Trace Buffer");
    // set_choice_text does nothing if "Dynamic" or "32 bit" is not among the item's choices.
    if (items->getBool("HAS_CORESIGHT")) {
        (void)items->setBool("Half Rate Clocking", true, false);
        (void)items->setHidden("Half Rate Clocking", true);
        (void)set_choice_text(items, "Port Mode", "Dynamic");
        (void)set_choice_text(items, "Port Size", "32 bit");
        // Bit k stands for a port width of k+1. A per-sink item replaces it when present. Example:
        // sink value 5 → "CORESIGHT_SUPPORTED_PORT_SIZES (Sink 0x00000005)".
        uint64_t sizes = items->getNum("CORESIGHT_SUPPORTED_PORT_SIZES");
        if (has_sink) {
            char name[96];
            (void)gen_snprintf(name, sizeof name, "%s (Sink 0x%08x)", "CORESIGHT_SUPPORTED_PORT_SIZES",
                               sink_value);
            if (items->findItem(name)) sizes = items->getNum(name);
        }
        sizes &= 0xFFFFFFFFu;
        // An empty set falls back to bit 3, that is, width 4.
        if (sizes == 0) sizes = 8;
        const TraceConfigItem* port = items->findItem("CoreSight Port Size");
        if (port) {
            const EtmChoiceList& list = etm_coresight_port_size_choices;
            uint32_t width = items->getChoiceInt("CoreSight Port Size");
            // The current width is kept if it lies in 1..32 and is supported. Otherwise the
            // smallest supported width of 4 or more is taken, then the largest of 3, 2 and 1.
            if (width == 0 || width > 32 || !((sizes >> (width - 1)) & 1)) {
                width = 0;
                // Example: sizes 0b10000110 → width 8. Sizes 0b0101 → the first loop finds nothing
                // and the second gives width 3.
                for (uint32_t k = 3; k < 32 && width == 0; ++k) {
                    if ((sizes >> k) & 1) width = k + 1;
                }
                for (uint32_t k = 0; k < 3 && width == 0; ++k) {
                    if ((sizes >> (2 - k)) & 1) width = 3 - k;
                }
            }
            // sizes is non-zero within 32 bits, so width is at least 1. The choice index is width
            // − 1.
            narrow(items, "CoreSight Port Size", -1, list, sizes, static_cast<int32_t>(width) - 1);
            (void)items->setDisabled("CoreSight Port Size", use_etb);
        }
    }

    if (items->findItem("Timestamps Source")) {
        const EtmChoiceList& list = etm_timestamps_source_choices;
        // "None" is always allowed. CoreSight needs CoreSight timestamp support. Trace probe needs
        // no ETB and no traced code-50 core.
        uint64_t mask = 1u << kTimestampsNone;
        if (items->getBool("CoreSight Timestamps Support")) mask |= 1u << kTimestampsCoreSight;
        if (!use_etb && !any_code50_core_traced(items)) mask |= 1u << kTimestampsTraceProbe;
        const uint32_t current = items->getChoiceInt("Timestamps Source");
        // Example: current 1, with an ETB and no CoreSight support → mask 1 → "None", and the item
        // is disabled.
        const int32_t index = next_allowed(mask, static_cast<int32_t>(current % 3), 3);
        (void)items->setChoiceListMasked("Timestamps Source", list.count, list.choices, list.choices[index],
                                         list.choice_ints, mask);
        (void)items->setDisabled("Timestamps Source", mask == 1);
    }

    // Non-CoreSight targets hide the ITM items; their disabled flags are still set below.
    if (!coresight) {
        for (const char* name : {"Enable ITM Trace", "ITM Source ID", "Enable ITM PID", "ITM PID Port"}) {
            (void)items->setHidden(name, true);
        }
    }
    // ITM Source ID and Enable ITM PID need ITM on. ITM PID Port also needs Enable ITM PID.
    const bool itm = items->getBool("Enable ITM Trace");
    (void)items->setDisabled("ITM Source ID", !itm);
    (void)items->setDisabled("Enable ITM PID", !itm);
    (void)items->setDisabled("ITM PID Port", !(itm && items->getBool("Enable ITM PID")));

    if (items->findItem("HTM Core")) {
        // The plain "HTM Core" names the core whose HTM items are ruled.
        htm_core_rules(items, nullptr, static_cast<int32_t>(items->getNum("HTM Core")));
    }
}

void sink_rules_by_architecture(TraceConfigItems* items, const char* changed)
{
    bool uses_etmv3_or_ptm = false;
    bool uses_etm4 = false;
    // Only code 32 counts as ETMv3 here; the other ETMv3 codes do not trigger the ETB port rules.
    for (uint32_t c = first_core(items); c <= last_core(items); ++c) {
        const uint64_t arch = items->getNumForCore("Trace Architecture", static_cast<int32_t>(c));
        if (arch == TRACE_ARCH_ETMV3_32 || arch == TRACE_ARCH_PTM) uses_etmv3_or_ptm = true;
        if (arch == TRACE_ARCH_ETM4) uses_etm4 = true;
    }
    // The sink rules run first, so the capability and port rules see the ETB use they set.
    coresight_sink_rules(items, changed);
    etm_capability_rules(items);
    if (uses_etmv3_or_ptm) etb_port_rules(items);
    if (uses_etm4) retrieve_on_buffer_fill_rule(items);
}

bool mixed_config_update(TraceConfigItems* items, const char* changed)
{
    // A full copy of the list taken before the rules, used only for the comparison at the end.
    const TraceConfigItems before(*items);
    for (uint32_t c = first_core(items); c <= last_core(items); ++c) {
        const auto core = static_cast<int32_t>(c);
        // The common rules run only for cores that have their own Enable Trace.
        if (items->findItemForCore("Enable Trace", core)) etm_core_common_rules(items, changed, core);
        // Architecture codes not listed, including ETMv1 and the other ETMv3 codes, get no
        // core-specific rules.
        switch (items->getNumForCore("Trace Architecture", core)) {
            case TRACE_ARCH_ETMV3_32:
                etmv3_core_rules(items, changed, core);
                break;
            case TRACE_ARCH_PTM:
                ptm_core_rules(items, changed, core);
                break;
            case TRACE_ARCH_ETM4:
                etm4_core_rules(items, changed, core);
                break;
            case 50:
                auxiliary_core_rules(items, changed, core);
                break;
            default:
                break;
        }
        if (items->findItemForCore("HTM Core", core)) {
            // The per-core "HTM Core" value names the core passed on, which may differ from `c`.
            htm_core_rules(items, changed, static_cast<int32_t>(items->getNumForCore("HTM Core", core)));
        }
    }
    // List-wide sink rules run after every core has been ruled.
    sink_rules_by_architecture(items, changed);
    return !items->equals(before);
}

void etmv1_update_options(TraceConfigItems* items, const char* changed)
{
    // The sink rules run first, so the ETB use they set is what the capability rules read.
    coresight_sink_rules(items, changed);
    etm_apply_capability_rules(items, changed);

    // Using the ETB forces Cycle Accurate off. Otherwise only the capability flag disables it.
    if (items->getBool("Use Embedded Trace Buffer")) {
        (void)items->setBool("Cycle Accurate", false, false);
        (void)items->setDisabled("Cycle Accurate", true);
    } else {
        (void)items->setDisabled("Cycle Accurate", items->getBool("No Cycle Accurate"));
    }

    const uint64_t etm_config = items->getNum("ETMConfig register value");
    const uint64_t sys_config = items->getNum("SysConfig register value");
    // When bits 28–30 of ETMConfig are below 2, all three modes and three sizes are allowed.
    // Otherwise the modes come from SysConfig bits 5–7, and an empty result allows index 0 only.
    const bool old = ((etm_config >> 28) & 7) < 2;
    uint64_t modes = 7;
    if (!old) {
        modes = (sys_config >> 5) & 7;
        if (modes == 0) modes = 1;
    }
    narrow(items, "ETMv1 Port Mode", -1, etm_v1_port_mode_choices, modes, -1);
    uint64_t sizes = 7;
    // SysConfig bits 0–2 give the highest allowed index. Example: 2 → 0b111, 0 → 0b1. narrow trims
    // masks wider than the list.
    if (!old) sizes = (uint64_t{1} << ((sys_config & 7) + 1)) - 1;
    // NO_16BIT keeps indices 0 and 1 only.
    if (items->getBool("NO_16BIT")) sizes &= 3;
    narrow(items, "Port Size", -1, etm_port_size_choices, sizes, -1);

    // Four cases. Old register values: off but left enabled. Bit 3 clear or NO_HALFRATE: off and
    // disabled. Bit 4 clear: on and disabled. Otherwise: the user's choice.
    if (old) {
        (void)items->setBool("Half Rate Clocking", false, false);
    } else if (((sys_config >> 3) & 1) == 0 || items->getBool("NO_HALFRATE")) {
        (void)items->setBool("Half Rate Clocking", false, false);
        (void)items->setDisabled("Half Rate Clocking", true);
    } else if (((sys_config >> 4) & 1) == 0) {
        (void)items->setBool("Half Rate Clocking", true, false);
        (void)items->setDisabled("Half Rate Clocking", true);
    }

    // Always pinned to index 0. It and the threshold are enabled only when both FIFO bits are set.
    narrow(items, "Prevent Overflow by", -1, etm_prevent_overflow_choices, 1u << 0, 0);
    const bool fifo_full = ((etm_config >> 23) & 1) != 0 && ((sys_config >> 8) & 1) != 0;
    (void)items->setDisabled("Prevent Overflow by", !fifo_full);
    (void)items->setDisabled("Overflow Threshold", !fifo_full);

    for (const char* name : {"Data Only Trace", "Trace Coprocessor Registers",
                             "Filter Trace of Coprocessor Registers", "Enable ITM Trace", "ITM Source ID"}) {
        (void)items->setHidden(name, true);
    }
}

void etmv3_update_options(TraceConfigItems* items, const char* changed)
{
    // Mixed lists go through mixed_config_update alone; whether it changed anything is ignored.
    if (items->getBool("Mixed Coresight Config")) {
        (void)mixed_config_update(items, changed);
        return;
    }
    // Stops unless at least one core in the range has its capabilities read.
    bool read = false;
    for (uint32_t c = first_core(items); c <= last_core(items); ++c) {
        if (!items->getBoolForCore("Target Capabilities Not Read", static_cast<int32_t>(c))) read = true;
    }
    if (!read) return;
    etm_apply_capability_rules(items, changed);
    etb_port_rules(items);
    for (uint32_t c = first_core(items); c <= last_core(items); ++c) {
        etmv3_core_rules(items, changed, static_cast<int32_t>(c));
    }
    coresight_sink_rules(items, changed);
    // Port mode and port size come from SUPPORTED_MODES only for trace-port setups without an ETB
    // and without CoreSight.
    if (items->getBool("Use Embedded Trace Buffer") || items->getBool("CoreSight Target")) return;

    // Port modes: bit i for every non-zero "SUPPORTED_MODES_<i>".
    uint64_t supported[8] = {};
    uint64_t modes = 0;
    // Index 0 is never read from an item, so bit 0 is never in `modes`.
    for (int32_t i = 1; i <= 7; ++i) {
        char name[24];
        (void)gen_snprintf(name, sizeof name, "SUPPORTED_MODES_%d", i);
        supported[i] = items->getNum(name);
        if (supported[i] != 0) modes |= uint64_t{1} << i;
    }
    int32_t mode = current_index(items->findItem("Port Mode"), etm_port_mode_choices);
    const uint32_t size = items->getChoiceInt("Port Size");
    // With no modes reported, mode index 5 is the only one allowed.
    if (modes == 0) {
        modes = 1u << 5;
        mode = 5;
    } else if (mode < 0 || !((modes >> mode) & 1)) {
        int32_t chosen = -1;
        for (int32_t i = 1; i <= 7 && chosen < 0; ++i) {
            if (size < 64 && ((supported[i] >> size) & 1)) chosen = i;
        }
        for (int32_t i = 7; i >= 1 && chosen < 0; --i) {
            if (supported[i] != 0) chosen = i;
        }
        mode = chosen;
    }
    narrow(items, "Port Mode", -1, etm_port_mode_choices, modes, mode);
    (void)items->setDisabled("Port Mode", false);

    // Port sizes of the chosen mode.
    uint64_t sizes = mode >= 1 && mode <= 7 ? supported[mode] : 0;
    // Mode 5 forced above has supported[5] = 0, so sizes falls back to index 0 alone.
    if (sizes == 0) sizes = 1;
    int32_t size_index = static_cast<int32_t>(size);
    // An unsupported size moves to the lowest supported index below 16. If there is none, -1 lets
    // narrow move the current value cyclically.
    if (size >= 64 || !((sizes >> size) & 1)) {
        size_index = -1;
        for (int32_t k = 0; k < 16 && size_index < 0; ++k) {
            if ((sizes >> k) & 1) size_index = k;
        }
    }
    narrow(items, "Port Size", -1, etm_port_size_choices, sizes, size_index);
    (void)items->setDisabled("Port Size", false);
}

void ptm_update_options(TraceConfigItems* items, const char* changed)
{
    if (items->getBool("Mixed Coresight Config")) {
        (void)mixed_config_update(items, changed);
        return;
    }
    if (items->getBool("Target Capabilities Not Read")) return;
    coresight_sink_rules(items, changed);
    etm_apply_capability_rules(items, changed);
    etb_port_rules(items);
    for (uint32_t c = first_core(items); c <= last_core(items); ++c) {
        ptm_core_rules(items, changed, static_cast<int32_t>(c));
    }
    infer_branch_target_option(items);
}

void timestamps_source_scope_rule(const TraceConfigItems* old_items, TraceConfigItems* new_items,
                                  const char* changed)
{
    // Acts only when "Always Enable FSP Timestamps" is set and the source itself has just changed.
    if (!new_items->getBool("Always Enable FSP Timestamps") || !same_name(changed, "Timestamps Source"))
        return;
    // Scope 0 only on a switch to the CoreSight source from another source. Any other change,
    // including none, gives 2.
    const bool now_coresight = new_items->getChoiceInt("Timestamps Source") == kTimestampsCoreSight;
    const bool was_coresight = old_items->getChoiceInt("Timestamps Source") == kTimestampsCoreSight;
    (void)new_items->setScope("Timestamps Source", now_coresight && !was_coresight ? 0 : 2);
}
