// Update rules of the ARM trace options: a table of (options, change,
// rule) → the items the rule must leave, one row or more per rule function.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_etm.h"

namespace {

using Items = TraceConfigItems;

// Adds a plain choice item whose names and ints come from one EtmChoiceList.
void choice(Items& it, const char* name, const EtmChoiceList& list, const char* value)
{
    it.addChoice(name, list.count, list.choices, value, list.choice_ints);
}

// The per-core form of choice. The expectations name the item with a (Core N) suffix.
void core_choice(Items& it, const char* name, const EtmChoiceList& list, const char* value, int32_t core)
{
    it.addChoiceForCore(name, list.count, list.choices, value, list.choice_ints, core);
}

// The choices of an item joined by ';'.
std::string choices_of(const TraceConfigItem* item)
{
    std::string s;
    // Because the loop condition tests item, a null item gives an empty string.
    for (int32_t i = 0; item && i < item->num_choices; ++i) {
        if (i) s += ";";
        s += item->choices[i];
    }
    return s;
}

// What a rule must leave in one item: value (null: any), choices (null:
// any), hidden and disabled (-1: any).
struct Expect {
    const char* name;
    const char* value;
    int hidden;
    int disabled;
    const char* choices = nullptr;
};

// One table row: setup fills a fresh item list, rule runs once on it, and each Expect is checked
// afterwards.
struct RuleCase {
    const char* label;
    std::function<void(Items&)> setup;
    std::function<void(Items&)> rule;
    std::vector<Expect> expect;
};

// The cases are built anew on each call. The factory lambdas below return setups that differ only
// in their captured arguments.
std::vector<RuleCase> rule_cases()
{
    std::vector<RuleCase> cases;

    // ---- etm4_core_rules --------------------------------------------------
    auto etm4_cycle = [](uint64_t threshold) {
        // Core 0 with cycle accurate On and the given threshold. The two rows below sit on either
        // side of the limit, at 201 and 200.
        return [threshold](Items& it) {
            it.addBoolForCore("Cycle Accurate", true, false, 0);
            it.addNumForCore("Cycle Count Threshold", threshold, false, 0);
            it.addBoolForCore("Smooth Cycle Count", false, false, 0);
            it.addBoolForCore("Data Trace", false, false, 0);
            it.addBoolForCore("Uncorrelated Data", false, false, 0);
        };
    };
    auto etm4 = [](Items& it) { etm4_core_rules(&it, "Cycle Count Threshold", 0); };
    // Above 200 the rule forces Smooth Cycle Count On and disables it, and it also disables
    // Uncorrelated Data. The threshold itself stays editable.
    cases.push_back({"etm4: threshold 201 forces smooth cycle count",
                     etm4_cycle(201),
                     etm4,
                     {{"Smooth Cycle Count (Core 0)", "On", -1, 1},
                      {"Cycle Count Threshold (Core 0)", nullptr, -1, 0},
                      {"Uncorrelated Data (Core 0)", nullptr, -1, 1}}});
    cases.push_back({"etm4: threshold 200 leaves smooth cycle count free",
                     etm4_cycle(200),
                     etm4,
                     {{"Smooth Cycle Count (Core 0)", "Off", -1, 0}}});
    // With cycle accurate Off, both the threshold and smooth cycle count are disabled, and smooth
    // stays Off.
    cases.push_back({"etm4: cycle accurate off disables both",
                     [](Items& it) {
                         it.addBoolForCore("Cycle Accurate", false, false, 0);
                         it.addNumForCore("Cycle Count Threshold", 500, false, 0);
                         it.addBoolForCore("Smooth Cycle Count", false, false, 0);
                     },
                     etm4,
                     {{"Smooth Cycle Count (Core 0)", "Off", -1, 1},
                      {"Cycle Count Threshold (Core 0)", nullptr, -1, 1}}});
    // Conditional Instructions is cut to the choices from the data transfer type onward. With
    // Stores, Loads drops out, and the value moves to the first choice left, Stores.
    cases.push_back(
        {"etm4: conditional instructions follow the data transfer type",
         [](Items& it) {
             it.addBoolForCore("Data Trace", true, false, 0);
             core_choice(it, "Data Transfer Type", etm_data_transfer_type_choices, "Stores", 0);
             core_choice(it, "Conditional Instructions", etm_conditional_instructions_choices, "Loads", 0);
         },
         etm4,
         {{"Conditional Instructions (Core 0)", "Stores", -1, -1, "Stores;Loads and Stores;All"}}});
    // With Loads as the transfer type, All stays in the list, so the value is kept.
    cases.push_back({"etm4: conditional instructions keep an allowed All",
                     [](Items& it) {
                         it.addBoolForCore("Data Trace", true, false, 0);
                         core_choice(it, "Data Transfer Type", etm_data_transfer_type_choices, "Loads", 0);
                         core_choice(it, "Conditional Instructions", etm_conditional_instructions_choices,
                                     "All", 0);
                     },
                     etm4,
                     {{"Conditional Instructions (Core 0)", "All", -1, -1, "Loads;Loads and Stores;All"}}});
    // An ARMv8m core 0 with ATBTRIG support and one sink whose int is the argument. Only that int
    // differs between the rows: 12 leaves Use ATBTRIG Off and 0x1011 turns it On.
    auto atbtrig = [](uint32_t sink) {
        return [sink](Items& it) {
            it.addNumForCore("ETM4: trcidr5: atbtrig", 1, true, 0);
            it.addBoolForCore("ARMv8m", true, true, 0);
            it.addBoolForCore("Use ATBTRIG", false, false, 0);
            const char* const sinks[] = {"s"};
            it.addChoice("Trace Sink", 1, sinks, "s", &sink);
        };
    };
    cases.push_back({"etm4: ATBTRIG off for an ARMv8-M core behind a trace port",
                     atbtrig(12),
                     etm4,
                     {{"Use ATBTRIG (Core 0)", "Off", -1, -1}}});
    cases.push_back({"etm4: ATBTRIG on for an ARMv8-M core with an on-chip sink",
                     atbtrig(0x1011),
                     etm4,
                     {{"Use ATBTRIG (Core 0)", "On", -1, -1}}});

    // ---- coresight_sink_rules -------------------------------------------
    auto port_sizes = [](uint64_t sizes, const char* current) {
        // CORESIGHT_SUPPORTED_PORT_SIZES is a mask in which bit n-1 offers an n-bit port. So 3
        // offers 1 and 2 bit, 0x8008 offers 4 and 16 bit, and 0x83 offers 1, 2 and 8 bit.
        return [sizes, current](Items& it) {
            it.addBool("HAS_CORESIGHT", true, true);
            it.addBool("CoreSight Target", true, true);
            it.addNum("CORESIGHT_SUPPORTED_PORT_SIZES", sizes, true);
            choice(it, "CoreSight Port Size", etm_coresight_port_size_choices, current);
            choice(it, "Port Mode", etm_port_mode_choices, "1:1");
            choice(it, "Port Size", etm_port_size_choices, "4 bit");
            it.addBool("Half Rate Clocking", false, false);
        };
    };
    auto sink = [](Items& it) { coresight_sink_rules(&it, "Trace Sink"); };
    // A zero mask leaves only 4 bit, visible and enabled. It hides Port Mode at Dynamic, Port Size
    // at 32 bit and Half Rate Clocking at On.
    cases.push_back({"sink: no supported sizes offers only the 4-bit port",
                     port_sizes(0, "16 bit"),
                     sink,
                     {{"CoreSight Port Size", "4 bit", 0, 0, "4 bit"},
                      {"Port Mode", "Dynamic", 1, -1},
                      {"Port Size", "32 bit", 1, -1},
                      {"Half Rate Clocking", "On", 1, -1}}});
    // No supported size reaches 4 bits, so the unsupported 16 bit falls to 2 bit.
    cases.push_back({"sink: sizes of 1 and 2 bits move an unsupported size to 2 bits",
                     port_sizes(3, "16 bit"),
                     sink,
                     {{"CoreSight Port Size", "2 bit", -1, -1, "1 bit;2 bit"}}});
    cases.push_back({"sink: a supported current size is kept",
                     port_sizes(0x8008, "16 bit"),
                     sink,
                     {{"CoreSight Port Size", "16 bit", -1, -1, "4 bit;16 bit"}}});
    // The current 4 bit is not in 0x83, so the first offered size of 4 bits or more, 8 bit, is
    // taken over 1 and 2 bit.
    cases.push_back({"sink: the first supported size of 4 bits or more wins",
                     port_sizes(0x83, "4 bit"),
                     sink,
                     {{"CoreSight Port Size", "8 bit", -1, -1, "1 bit;2 bit;8 bit"}}});
    // The sink's int 0x10 selects the item suffixed (Sink 0x00000010), eight hex digits wide. Its
    // mask, 0x80, replaces the plain 0x8000 and leaves 8 bit only.
    cases.push_back({"sink: the per-sink supported sizes replace the plain ones",
                     [](Items& it) {
                         it.addBool("HAS_CORESIGHT", true, true);
                         it.addBool("ETM Has Trace Sink", true, true);
                         it.addNum("CORESIGHT_SUPPORTED_PORT_SIZES", 0x8000, true);
                         it.addNum("CORESIGHT_SUPPORTED_PORT_SIZES (Sink 0x00000010)", 0x80, true);
                         const uint32_t value = 0x10;
                         const char* const sinks[] = {"tpiu"};
                         it.addChoice("Trace Sink", 1, sinks, "tpiu", &value);
                         choice(it, "CoreSight Port Size", etm_coresight_port_size_choices, "16 bit");
                     },
                     sink,
                     {{"CoreSight Port Size", "8 bit", -1, -1, "8 bit"}}});
    // An on-chip buffer drops Trace Probe from the sources, and missing CoreSight timestamp
    // support drops CoreSight. None stays in every row.
    auto ts_source = [](bool coresight_ts, bool use_etb, const char* current) {
        return [=](Items& it) {
            it.addBool("CoreSight Timestamps Support", coresight_ts, true);
            it.addBool("Use Embedded Trace Buffer", use_etb, false);
            choice(it, "Timestamps Source", etm_timestamps_source_choices, current);
        };
    };
    // The dropped Trace Probe value moves to CoreSight.
    cases.push_back({"sink: timestamps from the probe are not offered with an on-chip buffer",
                     ts_source(true, true, "Trace Probe"),
                     sink,
                     {{"Timestamps Source", "CoreSight", -1, 0, "None;CoreSight"}}});
    // When None is the only choice left, the item is also disabled.
    cases.push_back({"sink: only None left disables the timestamps source",
                     ts_source(false, true, "CoreSight"),
                     sink,
                     {{"Timestamps Source", "None", -1, 1, "None"}}});
    cases.push_back({"sink: all three sources offered through a trace port",
                     ts_source(true, false, "Trace Probe"),
                     sink,
                     {{"Timestamps Source", "Trace Probe", -1, 0, "None;Trace Probe;CoreSight"}}});
    // A lone sink whose int is the argument. 0x20013 turns the embedded buffer On and enables ETR
    // Base Address; 0x2000E turns it Off and disables the address.
    auto etr = [](uint32_t value) {
        return [value](Items& it) {
            it.addBool("ETM Has Trace Sink", true, true);
            it.addBool("Use Trace Sink", true, false);
            it.addBool("Use Embedded Trace Buffer", false, false);
            it.addNum("ETR Base Address", 0, false);
            const char* const sinks[] = {"x"};
            it.addChoice("Trace Sink", 1, sinks, "x", &value);
        };
    };
    cases.push_back({"sink: an ETR sink uses the buffer and enables its address",
                     etr(0x20013),
                     sink,
                     {{"Use Embedded Trace Buffer", "On", -1, -1}, {"ETR Base Address", nullptr, -1, 0}}});
    cases.push_back({"sink: a trace port sink is no buffer",
                     etr(0x2000E),
                     sink,
                     {{"Use Embedded Trace Buffer", "Off", -1, -1}, {"ETR Base Address", nullptr, -1, 1}}});
    // No CoreSight items are added, so the ITM items are hidden. Their enabled chain still follows
    // the values: ITM trace On enables Source ID and PID, and PID Off disables PID Port.
    cases.push_back({"sink: ITM items hidden and chained off a non-CoreSight target",
                     [](Items& it) {
                         it.addBool("Enable ITM Trace", true, false);
                         it.addNum("ITM Source ID", 1, false);
                         it.addBool("Enable ITM PID", false, false);
                         it.addNum("ITM PID Port", 0, false);
                         it.addNum("CoreSight Source ID", 1, false);
                     },
                     sink,
                     {{"Enable ITM Trace", "On", 1, -1},
                      {"ITM Source ID", nullptr, 1, 0},
                      {"Enable ITM PID", nullptr, 1, 0},
                      {"ITM PID Port", nullptr, 1, 1},
                      {"CoreSight Source ID", nullptr, 1, -1}}});

    // ---- etmv3_update_options -------------------------------------------
    auto etmv3_ports = [](uint64_t mode4) {
        // The SUPPORTED_MODES_4 item is added only for a nonzero mask, so the zero row runs
        // without the item.
        return [mode4](Items& it) {
            choice(it, "Port Mode", etm_port_mode_choices, "Dynamic");
            choice(it, "Port Size", etm_port_size_choices, "32 bit");
            if (mode4) it.addNum("SUPPORTED_MODES_4", mode4, true);
        };
    };
    auto etmv3 = [](Items& it) { etmv3_update_options(&it, "Port Mode"); };
    // Without the item, Port Mode is narrowed to its single choice 1:3 and Port Size to 4 bit.
    cases.push_back({"etmv3: no supported modes narrows the port mode to index 5",
                     etmv3_ports(0),
                     etmv3,
                     {{"Port Mode", "1:3", -1, 0, "1:3"}, {"Port Size", "4 bit", -1, 0, "4 bit"}}});
    // With mask 0x11, the mode kept is 1:1, which serves the current 32 bit size, and Port Size
    // offers 4 and 32 bit.
    cases.push_back({"etmv3: the mode that carries the port size is chosen",
                     etmv3_ports(0x11),
                     etmv3,
                     {{"Port Mode", "1:1", -1, 0, "1:1"}, {"Port Size", "32 bit", -1, 0, "4 bit;32 bit"}}});

    // ---- etm_core_common_rules ------------------------------------------
    cases.push_back({"common: hands off disables and marks the trace items",
                     [](Items& it) {
                         // Hands off on core 0 disables the data trace and cycle accurate items,
                         // with cycle accurate staying visible. It resets Overflow Threshold to
                         // 0x0 and disables it, and it disables the shared Timestamps Source.
                         it.addBoolForCore("Hands Off Trace", true, false, 0);
                         it.addBoolForCore("Data Trace", false, false, 0);
                         it.addBoolForCore("Cycle Accurate", false, false, 0);
                         it.addNumForCore("Overflow Threshold", 5, false, 0);
                         it.addBoolForCore("FIFO_LEVEL_CONFIGURABLE", true, true, 0);
                         choice(it, "Timestamps Source", etm_timestamps_source_choices, "None");
                     },
                     [](Items& it) { etm_core_common_rules(&it, "Hands Off Trace", 0); },
                     {{"Data Trace (Core 0)", nullptr, -1, 1},
                      {"Cycle Accurate (Core 0)", nullptr, 0, 1},
                      {"Overflow Threshold (Core 0)", "0x0", -1, 1},
                      {"Timestamps Source", nullptr, -1, 1}}});
    // Paths are specified and a sink is in use, but core 0 has no path item. Its trace is turned
    // Off and disabled, and No Cycle Accurate hides and disables Cycle Accurate, forcing it Off.
    cases.push_back({"common: no path to the sink switches the core's trace off",
                     [](Items& it) {
                         it.addBool("CoreSight Paths Specified", true, true);
                         it.addBool("Use Trace Sink", true, false);
                         it.addBoolForCore("Enable Trace", true, false, 0);
                         it.addBoolForCore("No Cycle Accurate", true, true, 0);
                         it.addBoolForCore("Cycle Accurate", true, false, 0);
                     },
                     [](Items& it) { etm_core_common_rules(&it, "Trace Sink", 0); },
                     {{"Enable Trace (Core 0)", "Off", -1, 1}, {"Cycle Accurate (Core 0)", "Off", 1, 1}}});
    // With no path items, changing Trace Sink turns a disabled Enable Trace back On and enables
    // it.
    cases.push_back({"common: a new sink with a path re-enables a disabled core",
                     [](Items& it) {
                         it.addBoolForCore("Enable Trace", false, false, 0);
                         it.setDisabled("Enable Trace (Core 0)", true);
                     },
                     [](Items& it) { etm_core_common_rules(&it, "Trace Sink", 0); },
                     {{"Enable Trace (Core 0)", "On", -1, 0}}});

    // ---- etm_capability_rules, etb_port_rules --------------------------
    cases.push_back({"capability: an only-ETB target forces the buffer and clamps its size",
                     [](Items& it) {
                         // An only-ETB target. The buffer is forced On and disabled, and Buffer
                         // Size 0x800000 is cut to ETB_BYTES, 0x1000. Unsupported timestamps are
                         // forced Off, hidden and disabled. Trace Through Power-on Reset, absent
                         // from setup, is added Off and hidden.
                         it.addBool("HAS_ETB", true, true);
                         it.addBool("ONLY_HAS_ETB", true, true);
                         it.addBool("Use Embedded Trace Buffer", false, false);
                         it.addNum("ETB_BYTES", 0x1000, true);
                         it.addNum("Buffer Size", 0x800000, false);
                         it.addBool("Timestamps Supported", false, true);
                         it.addBool("Timestamps", true, false);
                     },
                     [](Items& it) { etm_capability_rules(&it); },
                     {{"Use Embedded Trace Buffer", "On", -1, 1},
                      {"Buffer Size", "0x1000", -1, -1},
                      {"Timestamps", "Off", 1, 1},
                      {"Trace Through Power-on Reset", "Off", 1, -1}}});
    // While the capabilities are not read, the rule leaves the buffer item On and enabled, as it
    // was.
    cases.push_back({"capability: nothing while the capabilities are not read",
                     [](Items& it) {
                         it.addBool("Target Capabilities Not Read", true, true);
                         it.addBool("Use Embedded Trace Buffer", true, false);
                     },
                     [](Items& it) { etm_capability_rules(&it); },
                     {{"Use Embedded Trace Buffer", "On", -1, 0}}});
    // A CoreSight source with support turns Timestamps On and enables the clock frequency item.
    cases.push_back(
        {"capability: CoreSight timestamps enable their clock items",
         [](Items& it) {
             it.addBool("Timestamps Supported", true, true);
             choice(it, "Timestamps Source", etm_timestamps_source_choices, "CoreSight");
             it.addNum("CoreSight Timestamp Clock Frequency", 0, false);
             it.addBool("Timestamps", false, false);
         },
         [](Items& it) { etm_capability_rules(&it); },
         {{"Timestamps", "On", -1, -1}, {"CoreSight Timestamp Clock Frequency", nullptr, -1, 0}}});
    // The buffer fixes Port Mode to Dynamic and Port Size to 32 bit, each as a single disabled
    // choice. It disables CoreSight Port Size at its current value and adds Half Rate Clocking On
    // and hidden.
    cases.push_back({"etb ports: the buffer fixes port mode and size",
                     [](Items& it) {
                         it.addBool("Use Embedded Trace Buffer", true, false);
                         choice(it, "Port Mode", etm_port_mode_choices, "1:1");
                         choice(it, "Port Size", etm_port_size_choices, "8 bit");
                         choice(it, "CoreSight Port Size", etm_coresight_port_size_choices, "8 bit");
                     },
                     [](Items& it) { etb_port_rules(&it); },
                     {{"Port Mode", "Dynamic", -1, 1, "Dynamic"},
                      {"Port Size", "32 bit", -1, 1, "32 bit"},
                      {"CoreSight Port Size", "8 bit", -1, 1},
                      {"Half Rate Clocking", "On", 1, -1}}});

    // ---- retrieve_on_buffer_fill_rule ----------------------------------
    auto retrieve = [](uint32_t sink_value, bool armv8m) {
        return [=](Items& it) {
            it.addBool("Retrieve on Buffer Fill Unsupported", false, true);
            it.addNum("Multicore Last Core", 1, true);
            for (int32_t core = 0; core < 2; ++core) {
                it.addNumForCore("Trace Architecture", TRACE_ARCH_ETM4, true, core);
                it.addBoolForCore("ARMv8m", armv8m, true, core);
            }
            const char* const sinks[] = {"x"};
            it.addChoice("Trace Sink", 1, sinks, "x", &sink_value);
        };
    };
    auto retrieve_rule = [](Items& it) { retrieve_on_buffer_fill_rule(&it); };
    // Only the ARMv8m cores with the 0x1011 sink turn the unsupported flag On. The A-profile row
    // and the 0x1015 sink leave it Off.
    cases.push_back({"retrieve: M-profile ETM4 cores on a buffer",
                     retrieve(0x1011, true),
                     retrieve_rule,
                     {{"Retrieve on Buffer Fill Unsupported", "On", -1, -1}}});
    cases.push_back({"retrieve: an A-profile core",
                     retrieve(0x1011, false),
                     retrieve_rule,
                     {{"Retrieve on Buffer Fill Unsupported", "Off", -1, -1}}});
    cases.push_back({"retrieve: a trace port sink",
                     retrieve(0x1015, true),
                     retrieve_rule,
                     {{"Retrieve on Buffer Fill Unsupported", "Off", -1, -1}}});

    // ---- htm_core_rules, auxiliary_core_rules --------------------------
    cases.push_back({"htm: output off disables its items",
                     [](Items& it) {
                         // With HTM output Off, the core's ID and data items are disabled.
                         it.addBoolForCore("HTM Output Enabled", false, false, 0);
                         it.addNumForCore("HTM CoreSight ID", 3, false, 0);
                         it.addNumForCore("HTM Data Address/Value", 3, false, 0);
                     },
                     [](Items& it) { htm_core_rules(&it, nullptr, 0); },
                     {{"HTM CoreSight ID (Core 0)", nullptr, -1, 1},
                      {"HTM Data Address/Value (Core 0)", nullptr, -1, 1}}});
    // Core 0 with trace On and a source ID, under the chosen shared timestamps source.
    auto aux = [](const char* source) {
        return [source](Items& it) {
            choice(it, "Timestamps Source", etm_timestamps_source_choices, source);
            it.addBoolForCore("Enable Trace", true, false, 0);
            it.addNumForCore("CoreSight Source ID", 9, false, 0);
        };
    };
    auto aux_rule = [](Items& it) { auxiliary_core_rules(&it, nullptr, 0); };
    // CoreSight timestamps leave core 0's trace On and both items enabled.
    cases.push_back(
        {"auxiliary: CoreSight timestamps allow the core",
         aux("CoreSight"),
         aux_rule,
         {{"Enable Trace (Core 0)", "On", -1, 0}, {"CoreSight Source ID (Core 0)", nullptr, -1, 0}}});
    // Trace Probe timestamps turn core 0's trace Off and disable it, together with its source ID.
    cases.push_back(
        {"auxiliary: other timestamps switch the core off",
         aux("Trace Probe"),
         aux_rule,
         {{"Enable Trace (Core 0)", "Off", -1, 1}, {"CoreSight Source ID (Core 0)", nullptr, -1, 1}}});

    // ---- etmv3_core_rules, ptm_core_rules ------------------------------
    auto etmv3_core = [](uint64_t not_supported, uint64_t etm_config, uint64_t sys_config,
                         const char* capture) {
        // Core 0 ETMv3 registers. Data Trace Not Supported, ETMConfig, SysConfig and the Data
        // Capture value vary by row.
        return [=](Items& it) {
            it.addNumForCore("Data Trace Not Supported", not_supported, true, 0);
            it.addNumForCore("ETM ID register value", 0x10, true, 0);
            it.addNumForCore("ETMConfig register value", etm_config, true, 0);
            it.addNumForCore("SysConfig register value", sys_config, true, 0);
            core_choice(it, "Data Capture", etm_data_capture_choices, capture, 0);
            core_choice(it, "Prevent Overflow by", etm_prevent_overflow_choices, "Stalling CPU", 0);
            it.addBoolForCore("Data Only Trace", true, false, 0);
            it.addBoolForCore("Trace Coprocessor Registers", true, false, 0);
            it.addBoolForCore("Filter Trace of Coprocessor Registers", true, false, 0);
            it.addNumForCore("Overflow Threshold", 0, false, 0);
        };
    };
    auto etmv3_core_rule = [](Items& it) { etmv3_core_rules(&it, nullptr, 0); };
    // Not-supported value 3 leaves only PC trace, as a hidden single choice. It forces the
    // coprocessor and data-only items Off, hidden and disabled. It fixes overflow prevention to
    // Suppressing Data Trace and disables the threshold.
    cases.push_back(
        {"etmv3 core: no data trace leaves PC trace only",
         etmv3_core(3, 0, 0, "Data Values Only"),
         etmv3_core_rule,
         {{"Data Capture (Core 0)", "No Data (PC Trace Only)", 1, -1, "No Data (PC Trace Only)"},
          {"Trace Coprocessor Registers (Core 0)", "Off", 1, 1},
          {"Filter Trace of Coprocessor Registers (Core 0)", "Off", 1, 1},
          {"Data Only Trace (Core 0)", "Off", 1, 1},
          {"Prevent Overflow by (Core 0)", "Suppressing Data Trace", -1, 1, "Suppressing Data Trace"},
          {"Overflow Threshold (Core 0)", nullptr, -1, 1}}});
    // Value 1 with ETMConfig bit 23 and SysConfig bit 8 offers PC trace and addresses only.
    // Addresses and values is not offered, so the value falls to PC trace. Overflow prevention
    // becomes Stalling CPU alone, still enabled.
    cases.push_back({"etmv3 core: addresses only without values",
                     etmv3_core(1, (1u << 23), (1u << 8), "Data Addresses and Values"),
                     etmv3_core_rule,
                     {{"Data Capture (Core 0)", "No Data (PC Trace Only)", 0, -1,
                       "No Data (PC Trace Only);Data Addresses Only"},
                      {"Trace Coprocessor Registers (Core 0)", "Off", 1, 1},
                      {"Prevent Overflow by (Core 0)", "Stalling CPU", -1, 0, "Stalling CPU"}}});
    // Value 0 with the same bits keeps data values and leaves the coprocessor and data-only items
    // On and shown. Both ways of preventing overflow are offered.
    cases.push_back(
        {"etmv3 core: FIFO-full support with data values keeps both choices",
         etmv3_core(0, (1u << 23), (1u << 8), "Data Values Only"),
         etmv3_core_rule,
         {{"Data Capture (Core 0)", "Data Values Only", 0, -1},
          {"Trace Coprocessor Registers (Core 0)", "On", 0, 0},
          {"Data Only Trace (Core 0)", "On", 0, 0},
          {"Prevent Overflow by (Core 0)", "Stalling CPU", -1, 0, "Stalling CPU;Suppressing Data Trace"}}});
    // The PTM rule hides core 0's data capture and data-only items; their values are not checked.
    cases.push_back(
        {"ptm core: data items hidden",
         [](Items& it) {
             core_choice(it, "Data Capture", etm_data_capture_choices, "Data Values Only", 0);
             it.addBoolForCore("Data Only Trace", false, false, 0);
         },
         [](Items& it) { ptm_core_rules(&it, nullptr, 0); },
         {{"Data Capture (Core 0)", nullptr, 1, -1}, {"Data Only Trace (Core 0)", nullptr, 1, -1}}});

    // ---- etmv1_update_options, ptm_update_options ----------------------
    cases.push_back({"etmv1: an old ETM keeps the first three port sizes, no half rate",
                     [](Items& it) {
                         // ETMConfig 0x10000000 keeps the first three port sizes, moving 32 bit to
                         // 4 bit, and keeps all three port modes. It turns Half Rate Clocking Off
                         // and leaves Stalling CPU as the only, disabled, overflow choice.
                         it.addNum("ETMConfig register value", 0x10000000, true);
                         choice(it, "Port Size", etm_port_size_choices, "32 bit");
                         choice(it, "ETMv1 Port Mode", etm_v1_port_mode_choices, "Demultiplexed");
                         it.addBool("Half Rate Clocking", true, false);
                         choice(it, "Prevent Overflow by", etm_prevent_overflow_choices,
                                "Suppressing Data Trace");
                     },
                     [](Items& it) { etmv1_update_options(&it, nullptr); },
                     {{"Port Size", "4 bit", -1, -1, "4 bit;8 bit;16 bit"},
                      {"ETMv1 Port Mode", "Demultiplexed", -1, -1, "Normal;Multiplexed;Demultiplexed"},
                      {"Half Rate Clocking", "Off", -1, -1},
                      {"Prevent Overflow by", "Stalling CPU", -1, 1, "Stalling CPU"}}});
    // ETMConfig 0x20000000 takes the modes and sizes from SysConfig (2<<5)|1|(1<<3), which is
    // 0x49. The result is sizes 4 and 8 bit, Multiplexed as the only port mode in place of Normal,
    // and Half Rate Clocking On and disabled.
    cases.push_back({"etmv1: a newer ETM takes modes and sizes from SysConfig",
                     [](Items& it) {
                         it.addNum("ETMConfig register value", 0x20000000, true);
                         it.addNum("SysConfig register value", (2u << 5) | 1u | (1u << 3), true);
                         it.addBool("NO_16BIT", false, true);
                         choice(it, "Port Size", etm_port_size_choices, "8 bit");
                         choice(it, "ETMv1 Port Mode", etm_v1_port_mode_choices, "Normal");
                         it.addBool("Half Rate Clocking", false, false);
                     },
                     [](Items& it) { etmv1_update_options(&it, nullptr); },
                     {{"Port Size", "8 bit", -1, -1, "4 bit;8 bit"},
                      {"ETMv1 Port Mode", "Multiplexed", -1, -1, "Multiplexed"},
                      {"Half Rate Clocking", "On", -1, 1}}});
    // The PTM update adds Infer Branch Target at its default and hides the core's Data Capture.
    cases.push_back(
        {"ptm: the branch-target option is added",
         [](Items& it) { core_choice(it, "Data Capture", etm_data_capture_choices, "Data Values Only", 0); },
         [](Items& it) { ptm_update_options(&it, nullptr); },
         {{"Infer Branch Target", "Direct Branches and Return Addresses", -1, -1},
          {"Data Capture (Core 0)", nullptr, 1, -1}}});

    // ---- sink_rules_by_architecture -------------------------------------
    cases.push_back({"by architecture: a PTM core brings the ETB port rules",
                     [](Items& it) {
                         // A PTM core brings in the ETB port rules, which add Half Rate Clocking
                         // On and hidden.
                         it.addNumForCore("Trace Architecture", TRACE_ARCH_PTM, true, 0);
                         it.addBool("Half Rate Clocking", false, false);
                     },
                     [](Items& it) { sink_rules_by_architecture(&it, nullptr); },
                     {{"Half Rate Clocking", "On", 1, -1}}});
    // An ETM4 core alone leaves Half Rate Clocking Off and visible.
    cases.push_back({"by architecture: an ETM4 core alone does not",
                     [](Items& it) {
                         it.addNumForCore("Trace Architecture", TRACE_ARCH_ETM4, true, 0);
                         it.addBool("Half Rate Clocking", false, false);
                     },
                     [](Items& it) { sink_rules_by_architecture(&it, nullptr); },
                     {{"Half Rate Clocking", "Off", 0, -1}}});
    return cases;
}

TEST(EtmRules, TableOfCases)
{
    // Each case gets a fresh list. An ASSERT failure returns from the test body, so a missing item
    // also skips the remaining cases.
    for (const RuleCase& c : rule_cases()) {
        SCOPED_TRACE(c.label);
        Items items;
        c.setup(items);
        c.rule(items);
        for (const Expect& e : c.expect) {
            SCOPED_TRACE(e.name);
            const TraceConfigItem* item = items.findItem(e.name);
            ASSERT_NE(item, nullptr);
            // A null value, a negative flag or null choices means that check is skipped.
            if (e.value) {
                EXPECT_STREQ(item->value, e.value);
            }
            if (e.hidden >= 0) {
                EXPECT_EQ(item->hidden, e.hidden);
            }
            if (e.disabled >= 0) {
                EXPECT_EQ(item->disabled, e.disabled);
            }
            if (e.choices) {
                EXPECT_EQ(choices_of(item), e.choices);
            }
        }
    }
}

TEST(EtmRules, HandsOffRuleReportsAChangeOnce)
{
    Items items;
    items.addBoolForCore("Enable Trace", true, false, 0);
    items.addBoolForCore("Hands Off Trace", true, false, 0);
    // The rule reports true only on a call that changes Enable Trace. Turning hands off on
    // disables the item and marks it temporary, and a repeat call reports false. Clearing hands
    // off re-enables the item. With no items nothing changes, so the call reports false.
    EXPECT_TRUE(enable_trace_hands_off_rule(&items, "Hands Off Trace", 0));
    EXPECT_EQ(items.findItem("Enable Trace (Core 0)")->disabled, 1);
    EXPECT_EQ(items.findItem("Enable Trace (Core 0)")->temporary, 1);
    EXPECT_FALSE(enable_trace_hands_off_rule(&items, "Hands Off Trace", 0));
    (void)items.setBoolForCore("Hands Off Trace", false, false, 0);
    EXPECT_TRUE(enable_trace_hands_off_rule(&items, "Hands Off Trace", 0));
    EXPECT_EQ(items.findItem("Enable Trace (Core 0)")->disabled, 0);
    Items none;
    EXPECT_FALSE(enable_trace_hands_off_rule(&none, "Hands Off Trace", 0));
}

TEST(EtmRules, MixedConfigUpdateReportsWhetherTheListChanged)
{
    Items items;
    items.addNumForCore("Trace Architecture", TRACE_ARCH_ETM4, true, 0);
    items.addBoolForCore("Enable Trace", true, false, 0);
    items.addBoolForCore("Cycle Accurate", true, false, 0);
    items.addNumForCore("Cycle Count Threshold", 300, false, 0);
    items.addBoolForCore("Smooth Cycle Count", false, false, 0);
    // Threshold 300 forces smooth cycle count On, so the first pass reports a change.
    EXPECT_TRUE(mixed_config_update(&items, "Cycle Count Threshold"));
    EXPECT_STREQ(items.findItem("Smooth Cycle Count (Core 0)")->value, "On");
    // A second pass over the consistent list changes nothing.
    EXPECT_FALSE(mixed_config_update(&items, "Cycle Count Threshold"));

    // "Mixed Coresight Config" routes the ETMv3 and PTM updates through it.
    (void)items.setNumForCore("Cycle Count Threshold", 100, false, 0);
    items.addBool("Mixed Coresight Config", true, false);
    // With threshold 100 under the mixed config, smooth cycle count is enabled again. Unlike a
    // plain PTM update, Infer Branch Target is not added.
    ptm_update_options(&items, "Cycle Count Threshold");
    EXPECT_EQ(items.findItem("Smooth Cycle Count (Core 0)")->disabled, 0);
    EXPECT_EQ(items.findItem("Infer Branch Target"), nullptr);
}

TEST(EtmRules, TimestampsSourceScope)
{
    struct Row {
        const char* old_source;
        const char* new_source;
        bool always_fsp;
        const char* changed;
        uint32_t scope;
    };
    // The preset scope 7 becomes 0 when Always Enable FSP Timestamps is On and the source moves
    // from None to CoreSight. It becomes 2 when the source stays CoreSight or moves to Trace
    // Probe, and the changed name also matches in lowercase. It stays 7 when the switch is Off or
    // another option changed.
    const Row rows[] = {
        {"None", "CoreSight", true, "Timestamps Source", 0},
        {"CoreSight", "CoreSight", true, "Timestamps Source", 2},
        {"None", "Trace Probe", true, "timestamps source", 2},
        {"None", "CoreSight", false, "Timestamps Source", 7},
        {"None", "CoreSight", true, "Trace Sink", 7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.old_source) + " -> " + r.new_source + " / " + r.changed);
        Items old_items;
        Items new_items;
        choice(old_items, "Timestamps Source", etm_timestamps_source_choices, r.old_source);
        choice(new_items, "Timestamps Source", etm_timestamps_source_choices, r.new_source);
        (void)new_items.setScope("Timestamps Source", 7);
        new_items.addBool("Always Enable FSP Timestamps", r.always_fsp, false);
        timestamps_source_scope_rule(&old_items, &new_items, r.changed);
        EXPECT_EQ(new_items.findItem("Timestamps Source")->scope, r.scope);
    }
}

}  // namespace
