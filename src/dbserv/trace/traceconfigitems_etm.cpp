// ETM, PTM and CoreSight option sets: the descriptor tables, help keys,
// ETM4 ID fields, per-core choice lists and the per-core option builders.
#include "dbserv/trace/traceconfigitems_etm.h"

#include <cstddef>
#include <initializer_list>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"

namespace {

// ---- Choice lists of the table options ----------------------------------------

const char* const kEtmV1PortModes[] = {"Normal", "Multiplexed", "Demultiplexed"};
// Eight port-mode names in index order; etm_port_mode_choices gives no ints for them.
const char* const kPortModes[] = {"Dynamic", "2:1", "Reserved", "Implementation Defined",
                                  "1:1",     "1:3", "1:2",      "1:4"};
// Sixteen port-size names, one for each 4-bit code. The "Reserved" entries keep the later names at
// their positions.
const char* const kPortSizes[] = {
    "4 bit", "8 bit", "16 bit",   "24 bit",   "32 bit",   "48 bit",   "64 bit",         "Reserved",
    "1 bit", "2 bit", "Reserved", "Reserved", "Reserved", "Reserved", "User defined 1", "User defined 2"};
// Identity ints, so each port-size choice's int equals its index in kPortSizes.
const uint32_t kPortSizeInts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Thirty-three CoreSight port-size names, parallel to kCoreSightPortSizeInts.
const char* const kCoreSightPortSizes[] = {
    "1 bit",  "2 bit",  "3 bit",  "4 bit",  "5 bit",  "6 bit",  "7 bit",  "8 bit",  "9 bit",
    "10 bit", "11 bit", "12 bit", "13 bit", "14 bit", "15 bit", "16 bit", "17 bit", "18 bit",
    "19 bit", "20 bit", "21 bit", "22 bit", "23 bit", "24 bit", "25 bit", "26 bit", "27 bit",
    "28 bit", "29 bit", "30 bit", "31 bit", "32 bit", "1 bit"};
// Ints 1..32 for the first 32 names and 0 for the last.
const uint32_t kCoreSightPortSizeInts[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                           18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 0};
// Four data-capture names with no ints table.
const char* const kDataCaptures[] = {"No Data (PC Trace Only)", "Data Values Only", "Data Addresses Only",
                                     "Data Addresses and Values"};
const char* const kPreventOverflow[] = {"Stalling CPU", "Suppressing Data Trace"};

// Array length as a compile-time uint32_t. Choice counts and table counts derived this way always
// match their arrays.
template <class T, size_t N>
constexpr uint32_t count_of(T (&)[N])
{
    return static_cast<uint32_t>(N);
}

// ---- Descriptors ----------------------------------------------------------------

#define ETM_FIELD1(field) \
    static_cast<int32_t>(offsetof(EtmConfigRecord, field)), sizeof(EtmConfigRecord::field)
// Expands to two initializers, offset and size, of a field in the capability record, as ETM_FIELD1
// does for the config record.
#define ETM_FIELD2(field) \
    static_cast<int32_t>(offsetof(EtmCapabilityRecord, field)), sizeof(EtmCapabilityRecord::field)
// Offset and size of element i of supported_modes, whose elements are uint16_t.
#define ETM_MODES(i)                                                                               \
    static_cast<int32_t>(offsetof(EtmCapabilityRecord, supported_modes) + (i) * sizeof(uint16_t)), \
        sizeof(uint16_t)

// Record 1 options.
#define ETM_BOOL1(name, cfg, field, def, hide)                                                        \
    {                                                                                                 \
        name, cfg, TRACE_CONFIG_BOOL, ETM_CONFIG_RECORD, ETM_FIELD1(field), def, 0, nullptr, nullptr, \
            nullptr, hide                                                                             \
    }
// Numeric record 1 option with default def, never hidden, with no choices.
#define ETM_NUM1(name, cfg, field, def)                                                              \
    {                                                                                                \
        name, cfg, TRACE_CONFIG_NUM, ETM_CONFIG_RECORD, ETM_FIELD1(field), def, 0, nullptr, nullptr, \
            nullptr, 0                                                                               \
    }
// Choice option whose count comes from the choices array itself; ints may be null.
#define ETM_CHOICE1(name, cfg, field, def, choices, ints)                                             \
    {                                                                                                 \
        name, cfg, TRACE_CONFIG_CHOICE, ETM_CONFIG_RECORD, ETM_FIELD1(field), def, count_of(choices), \
            choices, ints, nullptr, 0                                                                 \
    }
// Record 2 options.
#define ETM_BOOL2(name, field, def)                                                                  \
    {                                                                                                \
        name, nullptr, TRACE_CONFIG_BOOL, ETM_CAPABILITY_RECORD, ETM_FIELD2(field), def, 0, nullptr, \
            nullptr, nullptr, 0                                                                      \
    }
// Capability numbers have no second name and default to 0.
#define ETM_NUM2(name, field)                                                                              \
    {                                                                                                      \
        name, nullptr, TRACE_CONFIG_NUM, ETM_CAPABILITY_RECORD, ETM_FIELD2(field), 0, 0, nullptr, nullptr, \
            nullptr, 0                                                                                     \
    }
// One numeric descriptor for each supported_modes element, 0 to 7.
#define ETM_MODES2(name, i)                                                                           \
    {                                                                                                 \
        name, nullptr, TRACE_CONFIG_NUM, ETM_CAPABILITY_RECORD, ETM_MODES(i), 0, 0, nullptr, nullptr, \
            nullptr, 0                                                                                \
    }

// The 56 descriptors that follow the port-mode descriptor, in declaration
// order.
#define ETM_COMMON_DESCRIPTORS                                                                          \
    ETM_CHOICE1("Port Size", nullptr, port_size, 2, kPortSizes, kPortSizeInts),                         \
        ETM_CHOICE1("CoreSight Port Size", "Coresight Port Size", coresight_port_size, 15,              \
                    kCoreSightPortSizes, kCoreSightPortSizeInts),                                       \
        ETM_NUM1("CoreSight Source ID", "CoreSight Trace Source ID", coresight_source_id, 1),           \
        ETM_BOOL1("Half Rate Clocking", nullptr, half_rate_clocking, 0, 0),                             \
        ETM_BOOL1("Use Embedded Trace Buffer", "Use ETB", use_etb, 0, 0),                               \
        ETM_BOOL1("Timestamps", "Use Time Tags", timestamps, 0, 0),                                     \
        ETM_BOOL1("Cycle Accurate", nullptr, cycle_accurate, 0, 0),                                     \
        ETM_CHOICE1("Data Capture", "Capture Data", data_capture, 3, kDataCaptures, nullptr),           \
        ETM_NUM1("Overflow Threshold", "FIFO Full level", overflow_threshold, 0),                       \
        ETM_CHOICE1("Prevent Overflow by", "Suppress Data", prevent_overflow_by, 1, kPreventOverflow,   \
                    nullptr),                                                                           \
        ETM_BOOL1("Trace Through Power-on Reset", "Trace Through Reset", trace_through_reset, 0, 0),    \
        ETM_BOOL1("Trace Coprocessor Registers", "Trace Coprocessor", trace_coprocessor, 0, 0),         \
        ETM_BOOL1("Filter Trace of Coprocessor Registers", "Filter CPRT", filter_cprt, 0, 0),           \
        ETM_BOOL1("Break on Trigger", nullptr, break_on_trigger, 0, 0),                                 \
        ETM_BOOL1("Data Only Trace", "Data Only", data_only, 0, 0),                                     \
        ETM_NUM1("ASIC Control", nullptr, asic_control, 0),                                             \
        ETM_NUM1("Buffer Size", "Buffer Bytes", buffer_size, 8388608),                                  \
        ETM_BOOL1("ContextID Traced", nullptr, context_id_traced, 0, 1),                                \
        ETM_BOOL1("ETMv3 Packet Injection", nullptr, etmv3_packet_injection, 1, 1),                     \
        ETM_BOOL1("ETMv1 External Trigger Injection", nullptr, etmv1_external_trigger_injection, 0, 1), \
        ETM_BOOL1("ETMv3 External Trigger Injection", nullptr, etmv3_external_trigger_injection, 0, 1), \
        ETM_BOOL1("ETMv3 Interleaved Data Supported (TS)", nullptr, etmv3_interleaved_data_ts, 0, 1),   \
        ETM_NUM2("ETMConfig register value", etm_config_register),                                      \
        ETM_NUM2("SysConfig register value", sys_config_register),                                      \
        ETM_NUM2("ETM ID register value", etm_id_register), ETM_BOOL2("DOES_TTR", does_ttr, 0),         \
        ETM_BOOL2("HAS_ETB", has_etb, 0), ETM_BOOL2("ONLY_HAS_ETB", only_has_etb, 0),                   \
        ETM_NUM2("ETB_BYTES", etb_bytes), ETM_NUM2("FIFO_BYTES", fifo_bytes),                           \
        ETM_BOOL2("FIFO_LEVEL_CONFIGURABLE", fifo_level_configurable, 0),                               \
        ETM_MODES2("SUPPORTED_MODES_0", 0), ETM_MODES2("SUPPORTED_MODES_1", 1),                         \
        ETM_MODES2("SUPPORTED_MODES_2", 2), ETM_MODES2("SUPPORTED_MODES_3", 3),                         \
        ETM_MODES2("SUPPORTED_MODES_4", 4), ETM_MODES2("SUPPORTED_MODES_5", 5),                         \
        ETM_MODES2("SUPPORTED_MODES_6", 6), ETM_MODES2("SUPPORTED_MODES_7", 7),                         \
        ETM_BOOL2("NO_16BIT", no_16bit, 0), ETM_BOOL2("NO_HALFRATE", no_halfrate, 0),                   \
        ETM_BOOL2("NO_DEMUX", no_demux, 0), ETM_BOOL2("NO_MULTIPLEXED", no_multiplexed, 0),             \
        ETM_BOOL2("HAS_CORESIGHT", has_coresight, 0),                                                   \
        ETM_NUM2("CORESIGHT_SUPPORTED_PORT_SIZES", coresight_supported_port_sizes),                     \
        ETM_BOOL2("Timestamps Supported", timestamps_supported, 1),                                     \
        ETM_BOOL2("No Cycle Accurate", no_cycle_accurate, 0), ETM_BOOL2("ARMv7m", armv7m, 0),           \
        ETM_BOOL2("Branch Address MVA", branch_address_mva, 0),                                         \
        ETM_BOOL2("ETMv3 Packet Inject", etmv3_packet_inject, 0),                                       \
        ETM_NUM2("DWT Control register value", dwt_control_register),                                   \
        ETM_NUM2("Data Trace Not Supported", data_trace_not_supported),                                 \
        ETM_NUM2("DWT Available", dwt_available),                                                       \
        ETM_BOOL2("ETMv3 Interleaved Data Supported (MP)", etmv3_interleaved_data_mp, 0),               \
        ETM_BOOL2("No Data Only", no_data_only, 0), ETM_NUM2("ETM_BUFFER_SIZE_MAX", etm_buffer_size_max)

// Differs from kEtmOptions only in the first descriptor, which uses the three ETMv1 port modes.
const TraceConfigItemDesc kEtmV1Options[] = {
    ETM_CHOICE1("ETMv1 Port Mode", "Port Mode", port_mode, 0, kEtmV1PortModes, nullptr),
    ETM_COMMON_DESCRIPTORS,
};
// Used for every architecture except ETMv1.
const TraceConfigItemDesc kEtmOptions[] = {
    ETM_CHOICE1("Port Mode", "Port Mode", port_mode, 0, kPortModes, nullptr),
    ETM_COMMON_DESCRIPTORS,
};
// get_etm_option_table reports a fixed count of 57. Adding a descriptor means changing both
// asserts and that count together.
static_assert(sizeof(kEtmV1Options) / sizeof(kEtmV1Options[0]) == 57, "57 ETM option descriptors");
static_assert(sizeof(kEtmOptions) / sizeof(kEtmOptions[0]) == 57, "57 ETM option descriptors");

#undef ETM_COMMON_DESCRIPTORS
#undef ETM_MODES2
#undef ETM_NUM2
#undef ETM_BOOL2
#undef ETM_CHOICE1
#undef ETM_NUM1
#undef ETM_BOOL1
#undef ETM_MODES
#undef ETM_FIELD2
#undef ETM_FIELD1

// ---- Per-core choice lists --------------------------------------------------------

const char* const kDataTransferTypes[] = {"Loads", "Stores", "Loads and Stores"};
// Choice ints 1..3, shared by two lists: "Loads" → 1, "Stores" → 2, "Loads and Stores" → 3.
const uint32_t kOneToThree[] = {1, 2, 3};
const char* const kDataAddressValues[] = {"Addresses Only", "Values Only", "Addresses and Values"};
const char* const kUncorrelatedData[] = {"Discard", "Output", "Error"};
// Choice ints 0..2, shared by the uncorrelated-data and timestamps-source lists; "Trace Probe" →
// 1, the value timestamps_enabled tests.
const uint32_t kZeroToTwo[] = {0, 1, 2};
const char* const kTimestampsSources[] = {"None", "Trace Probe", "CoreSight"};
const char* const kConditionalInstructions[] = {"None", "Loads", "Stores", "Loads and Stores", "All"};
// The last choice, "All", maps to 7 rather than 4, so its index and its int differ.
const uint32_t kConditionalInstructionInts[] = {0, 1, 2, 3, 7};
const char* const kInferBranchTargets[] = {"Never", "Direct Branches",
                                           "Direct Branches and Return Addresses"};

// ARMv7-A/R PMU event names, parallel to kPmuArmv7arInts.
const char* const kPmuArmv7ar[] = {"None",
                                   "Software Increment",
                                   "Instruction Cache Miss",
                                   "Data Cache Miss",
                                   "Data Cache Access",
                                   "Data Read",
                                   "Data Write",
                                   "Exception",
                                   "Exception Return",
                                   "Context ID Write",
                                   "PC Write",
                                   "Immediate Branch",
                                   "Nonexception Return",
                                   "Unaligned Load or Store",
                                   "Branch Mispredicted",
                                   "Predictable Branches",
                                   "Instruction Cache Access",
                                   "IRQ Interrupt Cycle Count",
                                   "FIQ Interrupt Cycle Count",
                                   "Parity Error on PRED",
                                   "Parity Error on BTAC",
                                   "Detected ECC Errors on ITCM",
                                   "Detected ECC Errors on DTCM",
                                   "Detected ECC Errors on Inst Cache",
                                   "Detected ECC Errors on Data Cache",
                                   "Correctable ECC Errors on Slave, Data Write",
                                   "Correctable ECC Errors on Peripheral Master, Data Read",
                                   "Correctable ECC Errors on Master 0 Bus, Data Read",
                                   "Correctable ECC Errors on Master 1 Bus, Data Read",
                                   "Detected ECC errors on SCU RAM",
                                   "STREX Passed",
                                   "STREX Failed",
                                   "Literal Pool in TCM Region",
                                   "DMB Stall",
                                   "ITCM Access",
                                   "DTCM Access",
                                   "Data Eviction",
                                   "SCU Coherency Operation (CCB Request)",
                                   "Instruction Cache Dependent Stall",
                                   "Data Cache Dependent Stall",
                                   "Non-Cacheable No Peripheral Dependent Stall",
                                   "Non-Cacheable Peripheral Dependent Stall",
                                   "Data Cache High Priority Dependent Stall"};
// Event number for each name: 0 for "None", then numbers from 4 upward. pmu_event_index searches
// this array.
const uint32_t kPmuArmv7arInts[] = {0,  4,  5,  6,  7,  8,  9,  16, 17, 18, 19, 20, 21, 22, 23,
                                    24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                                    39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51};
// Guards the count of 43 written into etm_pmu_events_armv7ar.
static_assert(sizeof(kPmuArmv7ar) / sizeof(kPmuArmv7ar[0]) == 43, "43 ARMv7-A/R PMU events");
static_assert(sizeof(kPmuArmv7arInts) / sizeof(kPmuArmv7arInts[0]) == 43, "one int per ARMv7-A/R PMU event");

// ARMv8-A PMU event names, parallel to kPmuArmv8aInts.
const char* const kPmuArmv8a[] = {"None",
                                  "L1 Inst Cache Refill",
                                  "L1 Inst TLB Refill",
                                  "L1 Data Cache Refill",
                                  "L1 Data Cache Access",
                                  "L1 Data TLB Refill",
                                  "Load Retired",
                                  "Store Retired",
                                  "Instruction Retired",
                                  "Two Instructions Retired",
                                  "Exception Taken",
                                  "Exception Return",
                                  "Context ID Write",
                                  "PC Write",
                                  "Immediate Branch",
                                  "Unaligned Load or Store",
                                  "Branch Mispredicted",
                                  "Branch Predicted",
                                  "Data Mem Access",
                                  "L1 Inst Cache Access",
                                  "L1 Data Cache Write-Back",
                                  "L2 Data Cache Access",
                                  "L2 Data Cache Refill",
                                  "L2 Data Cache Write-Back",
                                  "L1 Inst Cache Mem Error",
                                  "L1 Data Cache Mem Error",
                                  "TLB Memory Error"};
// Event number for each name: 0 for "None", then 4 through 29.
const uint32_t kPmuArmv8aInts[] = {0,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
// Guards the count of 27 written into etm_pmu_events_armv8a.
static_assert(sizeof(kPmuArmv8a) / sizeof(kPmuArmv8a[0]) == 27, "27 ARMv8-A PMU events");
static_assert(sizeof(kPmuArmv8aInts) / sizeof(kPmuArmv8aInts[0]) == 27, "one int per ARMv8-A PMU event");

// Per-core help keys.
const TraceConfigHelpKey kCoreHelpKeys[] = {
    {"Enable Trace", "cfg.trace.ptm.trace_core_enable"},
    {"CoreSight Source ID", "cfg.trace.etm.coresight_source_id"},
    {"Cycle Accurate", "cfg.trace.etm.cycle_accurate"},
    {"Data Capture", "cfg.trace.etm.data_capture"},
    {"Data Only Trace", "cfg.trace.etm.data_only_trace"},
    {"Trace Coprocessor Registers", "cfg.trace.etm.trace_coprocessor_registers"},
    {"Filter Trace of Coprocessor Registers", "cfg.trace.etm.filter_trace_of_coprocessor_registers"},
    {"Overflow Threshold", "cfg.trace.etm.overflow_threshold"},
    {"Prevent Overflow by", "cfg.trace.etm.prevent_overflow_by"},
    {"Break on Trigger", "cfg.trace.etm.break_on_trigger"},
    {"ASIC Control", "cfg.trace.etm.ASIC_value"},
    {"Data Trace", "cfg.trace.etm.data_trace"},
    {"Data Analysis Size", "cfg.trace.etm.data_analysis_size"},
    {"Uncorrelated Data", "cfg.trace.etm.uncorrelated_data"},
    {"Data Transfer Type", "cfg.trace.etm.data_transfer_type"},
    {"Stall CPU For Instruction Trace", "cfg.trace.etm.stall_cpu_instruction_trace"},
    {"Stall CPU For Data Trace", "cfg.trace.etm.stall_cpu_data_trace"},
    {"Trace Invasiveness Level", "cfg.trace.etm.trace_invasiveness_level"},
    {"Prioritize Instruction Trace", "cfg.trace.etm.prioritize_instruction_trace"},
    {"Data Address/Value", "cfg.trace.etm.data_address_value"},
    {"Conditional Instructions", "cfg.trace.etm.conditional_instructions"},
    {"Cycle Count Threshold", "cfg.trace.etm.cycle_count_threshold"},
    {"Return Stack", "cfg.trace.etm.return_stack"},
    {"Smooth Cycle Count", "cfg.trace.etm.smooth_cycle_count"},
    {"Auxiliary Core", "cfg.trace.etm.auxilliary_core"},
    {"PMU Event 0", "cfg.trace.etm.pmu_event_03"},
    {"PMU Event 1", "cfg.trace.etm.pmu_event_03"},
    {"PMU Event 2", "cfg.trace.etm.pmu_event_03"},
    {"PMU Event 3", "cfg.trace.etm.pmu_event_03"},
};

// A text owned through the allocation hooks for the length of a scope.
class OwnedText {
public:
    // Takes ownership of text, which may be null.
    explicit OwnedText(char* text) : text_(text) {}
    // Frees through the allocation hook when the scope ends.
    ~OwnedText() { gen_free_hook(text_); }
    // Copying is removed so the text is freed exactly once.
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    // The pointer is borrowed and stays valid until this object is destroyed.
    const char* get() const { return text_; }

private:
    char* text_ = nullptr;
};

// Adders of per-core items that leave an existing item alone; the new item
// is shown under `parent` and, when hidden, is hidden and temporary.
struct CoreAdder {
    // Item set the adders write into.
    TraceConfigItems* items;
    // Core index passed to every per-core lookup and add.
    int32_t core;
    // Parent name given to new items; null keeps whatever parent the add call set.
    const char* parent;

    // Existence is tested by the per-core name, so an item of another core does not count.
    bool absent(const char* name) const { return items->findItemForCore(name, core) == nullptr; }
    // Rewrites the parent of a newly added item; a null item or a null parent passes through
    // unchanged.
    TraceConfigItem* place(TraceConfigItem* item) const
    {
        if (item && parent) gen_strreplace(&item->parent, parent);
        return item;
    }
    // Returns null when the item already exists, so callers that set scope change only an item
    // just added.
    TraceConfigItem* boolean(const char* name, bool value, bool hidden = false) const
    {
        if (!absent(name)) return nullptr;
        return place(items->addBoolForCore(name, value, hidden, core));
    }
    TraceConfigItem* num(const char* name, uint64_t value, bool hidden = false) const
    {
        if (!absent(name)) return nullptr;
        return place(items->addNumForCore(name, value, hidden, core));
    }
    // Text items are always added visible.
    TraceConfigItem* text(const char* name, const char* value) const
    {
        if (!absent(name)) return nullptr;
        return place(items->addStringForCore(name, value, false, core));
    }
    // Takes count, choices and ints from the list; default_choice overrides the list's default
    // when given.
    TraceConfigItem* choice(const char* name, const EtmChoiceList& list,
                            const char* default_choice = nullptr) const
    {
        if (!absent(name)) return nullptr;
        return place(items->addChoiceForCore(name, list.count, list.choices,
                                             default_choice ? default_choice : list.default_choice,
                                             list.choice_ints, core));
    }
    // Same as above, for arrays not wrapped in an EtmChoiceList.
    TraceConfigItem* choice(const char* name, int32_t n, const char* const* choices,
                            const char* default_choice, const uint32_t* ints) const
    {
        if (!absent(name)) return nullptr;
        return place(items->addChoiceForCore(name, n, choices, default_choice, ints, core));
    }
};

// The per-core name of an item, for use as a parent.
char* core_name(const char* name, int32_t core)
{
    // Returns a new text owned by the caller; add_core_options wraps each result in OwnedText.
    return TraceConfigItems_coreName(name, core);
}

}  // namespace

// ---- Public tables ----------------------------------------------------------------

const TraceConfigHelpKey etm_option_help_keys[] = {
    {"Port Size", "cfg.trace.etm.port_size"},
    {"CoreSight Port Size", "cfg.trace.etm.port_size"},
    {"CoreSight Source ID", "cfg.trace.etm.coresight_source_id"},
    {"Half Rate Clocking", "cfg.trace.etm.half_rate_clocking"},
    {"Use Embedded Trace Buffer", "cfg.trace.etm.use_embedded_trace_buffer"},
    {"Trace Sink", "cfg.trace.etm.trace_sink"},
    {"Timestamps", "cfg.trace.etm.use_timestamps"},
    {"Cycle Accurate", "cfg.trace.etm.cycle_accurate"},
    {"Data Capture", "cfg.trace.etm.data_capture"},
    {"Overflow Threshold", "cfg.trace.etm.overflow_threshold"},
    {"Prevent Overflow by", "cfg.trace.etm.prevent_overflow_by"},
    {"Trace Through Power-on Reset", "cfg.trace.etm.trace_through_power_on_reset"},
    {"Trace Coprocessor Registers", "cfg.trace.etm.trace_coprocessor_registers"},
    {"Filter Trace of Coprocessor Registers", "cfg.trace.etm.filter_trace_of_coprocessor_registers"},
    {"Break on Trigger", "cfg.trace.etm.break_on_trigger"},
    {"Data Only Trace", "cfg.trace.etm.data_only_trace"},
    {"ASIC Control", "cfg.trace.etm.ASIC_value"},
    {"Port Mode", "cfg.trace.etm.port_mode"},
    {"ETMv1 Port Mode", "cfg.trace.etm.port_mode"},
    {"ETR Size", "cfg.trace.etm.etr_size"},
    {"ETR Base Address", "cfg.trace.etm.etr_base_address"},
    {"ETR AXICTL", "cfg.trace.etm.etr_axictl"},
    {"Timestamps Source", "cfg.trace.etm.timestamps_source"},
    {"CoreSight Timestamp Clock Frequency", "cfg.trace.etm.coresight_timestamps_clk_freq"},
    {"CoreSight Timestamp Generation Period", "cfg.trace.etm.coresight_timestamps_gen_period"},
    {"Adjust Large Timestamps to WFI", "cfg.trace.etm.adjust_timestamps_wfi"},
    {"Instructions After WFI", "cfg.trace.etm.instructions_after_wfi"},
    {"Instructions Before WFI", "cfg.trace.etm.instructions_before_wfi"},
    {"Timestamp Threshold", "cfg.trace.etm.timestamp_threshold"},
};
// Entry count of the table above, taken from the array.
const int32_t etm_option_help_key_count = static_cast<int32_t>(count_of(etm_option_help_keys));

// Each entry names a per-core numeric item. add_core_options reads several of them to decide which
// ETM4 options exist. validate_coresight_options reads "ETM4: trcidr3: ccitmin" as the Cycle Count
// Threshold minimum.
const Etm4IdField etm4_id_fields[] = {
    {"ETM4: trcidr0: instp0", "trcidr0_instp0", 0, 1, 2},
    {"ETM4: trcidr0: trcdata", "trcidr0_trcdata", 0, 3, 2},
    {"ETM4: trcidr0: trcbb", "trcidr0_trcbb", 0, 5, 1},
    {"ETM4: trcidr0: trccond", "trcidr0_trccond", 0, 6, 1},
    {"ETM4: trcidr0: trccci", "trcidr0_trccci", 0, 7, 1},
    {"ETM4: trcidr0: retstack", "trcidr0_retstack", 0, 9, 1},
    {"ETM4: trcidr0: numevent", "trcidr0_numevent", 0, 10, 2},
    {"ETM4: trcidr0: condtype", "trcidr0_condtype", 0, 12, 2},
    {"ETM4: trcidr0: trcexdata", "trcidr0_trcexdata", 0, 17, 1},
    {"ETM4: trcidr0: tssize", "trcidr0_tssize", 0, 24, 4},
    {"ETM4: trcidr0: commopt", "trcidr0_commopt", 0, 29, 1},
    {"ETM4: trcidr2: vmidsize", "trcidr2_vmidsize", 2, 10, 4},
    {"ETM4: trcidr3: ccitmin", "trcidr3_ccitmin", 3, 0, 12},
    {"ETM4: trcidr3: nooverflow", "trcidr3_nooverflow", 3, 31, 1},
    {"ETM4: trcidr3: stallctl", "trcidr3_stallctl", 3, 26, 1},
    {"ETM4: trcidr4: numacpairs", "trcidr4_numacpairs", 4, 0, 4},
    {"ETM4: trcidr4: numdvc", "trcidr4_numdvc", 4, 4, 4},
    {"ETM4: trcidr4: suppdac", "trcidr4_suppdac", 4, 8, 1},
    {"ETM4: trcidr4: numsscc", "trcidr4_numsscc", 4, 20, 4},
    {"ETM4: trcidr5: numseqstate", "trcidr5_numseqstate", 5, 25, 3},
    {"ETM4: trcidr5: numextinsel", "trcidr5_numextinsel", 5, 9, 3},
    {"ETM4: trcidr5: numextin", "trcidr5_numextin", 5, 0, 8},
    {"ETM4: trcidr5: atbtrig", "trcidr5_atbtrig", 5, 22, 1},
    {"ETM4: trcidr5: numcntr", "trcidr5_numcntr", 5, 28, 3},
    {"ETM4: trcidr8: maxspec", "trcidr8_maxspec", 8, 0, 32},
    {"ETM4: trcidr9: nump0key", "trcidr9_nump0key", 9, 0, 32},
    {"ETM4: trcidr10: nump1key", "trcidr10_nump1key", 10, 0, 32},
    {"ETM4: trcidr11: nump1spc", "trcidr11_nump1spc", 11, 0, 32},
    {"ETM4: trcidr12: numcondkey", "trcidr12_numcondkey", 12, 0, 32},
    {"ETM4: trcidr13: numcondspc", "trcidr13_numcondspc", 13, 0, 32},
};
// Entry count of etm4_id_fields, taken from the array.
const int32_t etm4_id_field_count = static_cast<int32_t>(count_of(etm4_id_fields));

// Per-core names that disable_core_trace_items, enable_core_trace_items and
// mark_core_trace_items_temporary apply to together.
const char* const etm_core_trace_items[] = {"Enable Trace",
                                            "CoreSight Source ID",
                                            "Cycle Accurate",
                                            "Data Capture",
                                            "Data Only Trace",
                                            "Trace Coprocessor Registers",
                                            "Filter Trace of Coprocessor Registers",
                                            "Overflow Threshold",
                                            "Prevent Overflow by",
                                            "Break on Trigger",
                                            "ASIC Control",
                                            "Infer Branch Target",
                                            "Data Trace",
                                            "Data Transfer Type",
                                            "Data Address/Value",
                                            "Stall CPU For Instruction Trace",
                                            "Stall CPU For Data Trace",
                                            "Trace Invasiveness Level",
                                            "Prioritize Instruction Trace",
                                            "Return Stack",
                                            "Cycle Count Threshold",
                                            "Smooth Cycle Count",
                                            "Conditional Instructions",
                                            "Data Transfer Type",
                                            "Data Address/Value",
                                            "Uncorrelated Data",
                                            "Data Analysis Size"};
// Counts every entry, including names listed twice.
const int32_t etm_core_trace_item_count = static_cast<int32_t>(count_of(etm_core_trace_items));

// Fields are choices, ints, count and default; the default must be one of the choice names.
const EtmChoiceList etm_data_transfer_type_choices = {kDataTransferTypes, kOneToThree, 3, "Loads and Stores"};
const EtmChoiceList etm_data_address_value_choices = {kDataAddressValues, kOneToThree, 3,
                                                      "Addresses and Values"};
const EtmChoiceList etm_uncorrelated_data_choices = {kUncorrelatedData, kZeroToTwo, 3, "Discard"};
const EtmChoiceList etm_timestamps_source_choices = {kTimestampsSources, kZeroToTwo, 3, "None"};
const EtmChoiceList etm_conditional_instructions_choices = {kConditionalInstructions,
                                                            kConditionalInstructionInts, 5, "All"};
const EtmChoiceList etm_infer_branch_target_choices = {kInferBranchTargets, nullptr, 3,
                                                       "Direct Branches and Return Addresses"};
// These counts match the static_asserts on the PMU arrays.
const EtmChoiceList etm_pmu_events_armv7ar = {kPmuArmv7ar, kPmuArmv7arInts, 43, "None"};
const EtmChoiceList etm_pmu_events_armv8a = {kPmuArmv8a, kPmuArmv8aInts, 27, "None"};
const EtmChoiceList etm_port_mode_choices = {kPortModes, nullptr, 8, "Dynamic"};
const EtmChoiceList etm_v1_port_mode_choices = {kEtmV1PortModes, nullptr, 3, "Normal"};
const EtmChoiceList etm_port_size_choices = {kPortSizes, kPortSizeInts, 16, "4 bit"};
const EtmChoiceList etm_coresight_port_size_choices = {kCoreSightPortSizes, kCoreSightPortSizeInts, 33,
                                                       "4 bit"};
const EtmChoiceList etm_data_capture_choices = {kDataCaptures, nullptr, 4, "Data Addresses and Values"};
const EtmChoiceList etm_prevent_overflow_choices = {kPreventOverflow, nullptr, 2, "Suppressing Data Trace"};

// ---- Operations --------------------------------------------------------------------

void get_etm_option_table(uint32_t arch, TraceConfigItemDescTable* header)
{
    // A null header is left alone.
    if (!header) return;
    // All three ETMv3 codes share the label "ETMv3", and unknown architectures get "ETM".
    switch (arch) {
        case TRACE_ARCH_ETMV1:
            header->gui_label = "ETMv1";
            break;
        case TRACE_ARCH_ETMV3_14:
        case TRACE_ARCH_ETMV3_23:
        case TRACE_ARCH_ETMV3_32:
            header->gui_label = "ETMv3";
            break;
        case TRACE_ARCH_PTM:
            header->gui_label = "PTM";
            break;
        case TRACE_ARCH_ETM4:
            header->gui_label = "ETM4";
            break;
        default:
            header->gui_label = "ETM";
            break;
    }
    // Only PTM and ETM4 have their own child tree name; every other architecture uses "ETM
    // Config".
    header->config_file_child_tree_name = arch == TRACE_ARCH_PTM    ? "PTM Config"
                                          : arch == TRACE_ARCH_ETM4 ? "ETM4 Config"
                                                                    : "ETM Config";
    header->help_key = nullptr;
    // Only ETMv1 uses the V1 table. Both tables hold exactly 57 entries, matching count.
    header->entries = arch == TRACE_ARCH_ETMV1 ? kEtmV1Options : kEtmOptions;
    header->count = 57;
}

// Linear search by name; returns null when no entry matches.
const Etm4IdField* find_etm4_id_field(const char* name)
{
    for (const Etm4IdField& f : etm4_id_fields) {
        if (gen_strequal(f.name, name)) return &f;
    }
    return nullptr;
}

// With bit 31 of etm_config set, the version comes from etm_id: 0x340 gives major 3 + 1 = 4 and
// minor 4, so 404. Otherwise bits 28..30 decide: 4 → 102, 5 or 7 → 103, any other v → 100 + v, so
// 0 → 100.
uint32_t etm_version_code(uint32_t etm_config, uint32_t etm_id)
{
    if (etm_config & 0x80000000u) {
        const uint32_t major = ((etm_id >> 8) & 0xF) + 1;
        const uint32_t minor = (etm_id >> 4) & 0xF;
        return major * 100 + minor;
    }
    const uint32_t v = (etm_config >> 28) & 0x7;
    if (v == 4) return 102;
    if (v == 5 || v == 7) return 103;
    return 100 + v;
}

// A stored "ETM Version" of 0 means not known yet. The code is then rebuilt from the two register
// items and stored hidden only after capabilities have been read. Until then it is recomputed on
// each call, and the zero defaults from add_core_options give 100.
uint32_t etm_version(TraceConfigItems* items, int32_t core)
{
    const auto stored = static_cast<uint32_t>(items->getNumForCore("ETM Version", core));
    if (stored != 0) return stored;
    const uint32_t code =
        etm_version_code(static_cast<uint32_t>(items->getNumForCore("ETMConfig register value", core)),
                         static_cast<uint32_t>(items->getNumForCore("ETM ID register value", core)));
    if (!items->getBoolForCore("Target Capabilities Not Read", core)) {
        // Updates the item when it exists and adds it otherwise.
        if (items->findItemForCore("ETM Version", core)) {
            items->setNumForCore("ETM Version", code, true, core);
        } else {
            items->addNumForCore("ETM Version", code, true, core);
        }
    }
    return code;
}

// Adds a group item named "Core <n>, <text>", for example "Core 1, PTM". Returns whatever addItem
// returns.
TraceConfigItem* add_core_group(TraceConfigItems* items, int32_t core, const char* text)
{
    // Names are cut to 29 characters.
    char name[30];
    (void)gen_snprintf(name, sizeof name, "Core %d, %s", core, text ? text : "");
    return items->addItem(TRACE_CONFIG_GROUP, name, nullptr, false);
}

// Adds under parent each data-trace choice the core does not yet have.
void add_data_trace_options(TraceConfigItems* items, int32_t core, const char* parent)
{
    const CoreAdder add{items, core, parent};
    add.choice("Data Transfer Type", etm_data_transfer_type_choices);
    // Added only when the core's "Has Data Address/Value" is On.
    if (items->getBoolForCore("Has Data Address/Value", core)) {
        add.choice("Data Address/Value", etm_data_address_value_choices);
    }
    add.choice("Uncorrelated Data", etm_uncorrelated_data_choices);
}

// Attaches each per-core help key in kCoreHelpKeys to the core's item of that name.
void register_etm_option_keys(TraceConfigItems* items, int32_t core)
{
    for (const TraceConfigHelpKey& k : kCoreHelpKeys) items->setHelpKeyForCore(k.name, k.help_key, core);
}

// Builds a core's option set under a new group. The architecture gates which items appear, and
// ETM4 items are also gated by its ID fields. Every adder skips items the core already has, so
// existing values, and an existing Trace Architecture, are kept when this is called again.
void add_core_options(TraceConfigItems* items, int32_t core, uint32_t arch, const char* group_text)
{
    TraceConfigItem* group = add_core_group(items, core, group_text);
    // The group name is copied and owned here for as long as the adders use it as their parent.
    OwnedText group_name(gen_strdup(group ? group->name : nullptr));
    const CoreAdder add{items, core, group_name.get()};

    add.boolean("Enable Trace", true);
    // Default ID is (core + 1) × 2, so core 0 → 2 and core 3 → 8. The sum is widened to 64 bits
    // before adding.
    add.num("CoreSight Source ID", static_cast<uint64_t>(static_cast<int64_t>(core) + 1) * 2);
    items->setBool("Show Single Core CoreSight ID", false, true);

    // Only ETMv3 code 32 gets these per-core data, overflow and FIFO items.
    if (arch == TRACE_ARCH_ETMV3_32) {
        add.choice("Data Capture", count_of(kDataCaptures), kDataCaptures, "Data Addresses and Values",
                   nullptr);
        add.boolean("Data Only Trace", false);
        add.boolean("Trace Coprocessor Registers", false);
        add.boolean("Filter Trace of Coprocessor Registers", true);
        add.num("Overflow Threshold", 0);
        add.choice("Prevent Overflow by", count_of(kPreventOverflow), kPreventOverflow,
                   "Suppressing Data Trace", nullptr);
        add.boolean("Break on Trigger", false);
        add.num("ASIC Control", 0);
        add.num("FIFO_BYTES", 0, true);
        add.boolean("FIFO_LEVEL_CONFIGURABLE", true, true);
    }

    // Cores other than ETM4 get hidden capability items with fixed defaults. "Target Capabilities
    // Not Read" starts On, which keeps etm_version from storing its code.
    if (arch != TRACE_ARCH_ETM4) {
        add.boolean("Target Capabilities Not Read", true, true);
        add.num("ETMConfig register value", 0, true);
        add.num("ETMConfig Extension Register Value", 0, true);
        add.num("SysConfig register value", 0, true);
        add.num("ETM ID register value", 0, true);
        add.boolean("NO_TPIU_REGS", false, true);
        add.num("Data Trace Not Supported", 0, true);
        add.boolean("No Cycle Accurate", false, true);
        add.boolean("No Data Only", true, true);
        add.boolean("TEEVT Default On", true, true);
        add.boolean("Branch Address MVA", false, true);
    } else {
        // ETM4 ID fields read per core; each non-zero field gates the options added below.
        const uint64_t trcdata = items->getNumForCore("ETM4: trcidr0: trcdata", core);
        const uint64_t trccond = items->getNumForCore("ETM4: trcidr0: trccond", core);
        const uint64_t stallctl = items->getNumForCore("ETM4: trcidr3: stallctl", core);
        const uint64_t trccci = items->getNumForCore("ETM4: trcidr0: trccci", core);
        const uint64_t retstack = items->getNumForCore("ETM4: trcidr0: retstack", core);
        const uint64_t trcbb = items->getNumForCore("ETM4: trcidr0: trcbb", core);
        const uint64_t numextinsel = items->getNumForCore("ETM4: trcidr5: numextinsel", core);
        const uint64_t numevent = items->getNumForCore("ETM4: trcidr0: numevent", core);
        const bool invasive = items->getBoolForCore("Invasive Datatrace Defaults", core);

        // Data Trace and its children exist only when trcdata is non-zero. The children are
        // parented under the per-core "Data Trace" name, so they nest below that item.
        if (trcdata != 0) {
            add.boolean("Data Trace", items->getBoolForCore("Data Trace Default On", core));
            OwnedText data_trace(core_name("Data Trace", core));
            add_data_trace_options(items, core, data_trace.get());
            const CoreAdder under_data{items, core, data_trace.get()};
            // Scope 2 is set only on a newly added item.
            if (TraceConfigItem* size = under_data.num("Data Analysis Size", 500000)) size->scope = 2;
        }
        if (trccond != 0) add.choice("Conditional Instructions", etm_conditional_instructions_choices);
        // Stall items need stallctl, and the data-related ones also need trcdata. The invasiveness
        // default of 15 or 0 stays within the 0..15 range rule.
        if (stallctl != 0) {
            add.boolean("Stall CPU For Instruction Trace", invasive);
            if (trcdata != 0) {
                add.boolean("Stall CPU For Data Trace", invasive);
                add.boolean("Prioritize Instruction Trace", invasive);
            }
            add.num("Trace Invasiveness Level", invasive ? 15 : 0);
        }
        // Hidden; its value is true exactly when trccci is zero.
        add.boolean("No Cycle Accurate", trccci == 0, true);
        // Cycle Accurate and its children exist only when trccci is non-zero. The children nest
        // under the per-core "Cycle Accurate" name.
        if (trccci != 0) {
            add.boolean("Cycle Accurate", false);
            OwnedText cycle_accurate(core_name("Cycle Accurate", core));
            const CoreAdder under_ca{items, core, cycle_accurate.get()};
            // Default 32; later changes are range-checked against the core's ccitmin up to 4000.
            under_ca.num("Cycle Count Threshold", 32);
            under_ca.boolean("Smooth Cycle Count", true);
        }
        if (retstack != 0) add.boolean("Return Stack", true);
        if (trcbb != 0) add.boolean("Branch Broadcast", false);
        add.boolean("VMID Traced", false, true);
        // PMU event items need PMU Event Trace On and a non-zero numextinsel. The ARMv7a/r list is
        // chosen first, then ARMv8a, and neither flag adds no items.
        if (items->getBoolForCore("PMU Event Trace", core) && numextinsel != 0) {
            const EtmChoiceList* list = nullptr;
            if (items->getBoolForCore("ARMv7a/r", core)) {
                list = &etm_pmu_events_armv7ar;
            } else if (items->getBoolForCore("ARMv8a", core)) {
                list = &etm_pmu_events_armv8a;
            }
            if (list) {
                // (numevent & 3) + 1 gives 1 to 4 items. For example, numevent 1 adds "PMU Event
                // 0" and "PMU Event 1", names that kCoreHelpKeys covers.
                const uint64_t events = (numevent & 3) + 1;
                for (uint64_t e = 0; e < events; ++e) {
                    // Sixteen bytes hold "PMU Event 3" and its terminator.
                    char name[16];
                    (void)gen_snprintf(name, sizeof name, "PMU Event %d", static_cast<int32_t>(e));
                    add.choice(name, *list);
                }
            }
        }
        add.boolean("Use ATBTRIG", true, true);
    }

    // ETM4 gets Cycle Accurate only through trccci above, and PTM gets none here.
    if (arch != TRACE_ARCH_PTM && arch != TRACE_ARCH_ETM4) add.boolean("Cycle Accurate", false);

    // Architecture 50 is the code any_code50_core_traced looks for. The local frequency starts as
    // empty text with scope 2.
    if (arch == 50) {
        add.num("Auxiliary Core", 0, true);
        if (TraceConfigItem* freq = add.text("Local Timestamp Clock Frequency", "")) freq->scope = 2;
    }
    // Added only while the interpolator switch is on; scope 2 is set only on a new item.
    if (GSwitch_Get(&gsw_CoresightTimestampInterpolator)) {
        if (TraceConfigItem* bits = add.num("CoreSight Timestamp Interpolated Bits", 0)) bits->scope = 2;
    }

    // Hidden flags default to Off; flags the core already has keep their values.
    for (const char* name :
         {"ARMv7m", "ARMv7a/r", "ARMv8a", "ARMv8r", "ARMv8m", "AArch64", "ContextID Traced"}) {
        add.boolean(name, false, true);
    }
    for (const char* name : {"ContextID Bytes", "DWT Control register value", "DWT Available"}) {
        add.num(name, 0, true);
    }
    // Stored hidden and read by absolute_timestamps_supported and any_code50_core_traced. An
    // existing value is not replaced.
    add.num("Trace Architecture", arch, true);
    // Run last, so the help keys can attach to the items added above.
    register_etm_option_keys(items, core);
}

// Disables every name in etm_core_trace_items for the core.
void disable_core_trace_items(TraceConfigItems* items, int32_t core)
{
    for (const char* name : etm_core_trace_items) items->setDisabledForCore(name, true, core);
}

// Re-enables the same set of names.
void enable_core_trace_items(TraceConfigItems* items, int32_t core)
{
    for (const char* name : etm_core_trace_items) items->setDisabledForCore(name, false, core);
}

// Sets or clears the temporary flag on the same set of names.
void mark_core_trace_items_temporary(TraceConfigItems* items, bool temporary, int32_t core)
{
    for (const char* name : etm_core_trace_items) items->setTemporaryForCore(name, temporary, core);
}

// Sets the hidden "Minimum Buffer Size" from the selected sink. An ETR sink also overwrites
// "Buffer Size" with the ETR size.
void buffer_size_from_sink(TraceConfigItems* items)
{
    // 0x100000 bytes is 1 MiB, used when neither a trace sink nor the embedded buffer is in use.
    uint64_t minimum = 0x100000;
    if (items->getBool("Use Trace Sink")) {
        const char* sink = items->getString("Trace Sink");
        // An ETR sink is recognised by "ETR @" in the sink's choice text.
        if (gen_strstr(sink, "ETR @")) {
            // Same precedence as get_etr_base_address: the .kvt_etr_buffer size, then the probe
            // item for the sink index, then the option.
            uint64_t size = items->getNum("ETR Size from .kvt_etr_buffer");
            if (size == 0) {
                const auto s = static_cast<int32_t>(items->getChoiceInt("Trace Sink"));
                if (items->findItemForCore("ETR Size from probe", s)) {
                    size = items->getNumForCore("ETR Size from probe", s);
                } else {
                    size = items->getNum("ETR Size");
                }
            }
            items->setNum("Buffer Size", size, false);
            minimum = size;
        } else if (gen_strstr(sink, "Trace Probe") || gen_strstr(sink, "TPIU")) {
            minimum = 0x100000;
        } else {
            // Any other sink uses the current Buffer Size as its minimum.
            minimum = items->getNum("Buffer Size");
        }
    } else if (items->getBool("Use Embedded Trace Buffer")) {
        minimum = items->getNum("Buffer Size");
    }
    items->setNum("Minimum Buffer Size", minimum, true);
}

// True when paths are not specified or no trace sink is used. Otherwise the result is the boolean
// for this core and the selected sink.
bool core_path_to_sink(const TraceConfigItems* items, int32_t core)
{
    if (!items->getBool("CoreSight Paths Specified") || !items->getBool("Use Trace Sink")) return true;
    // For example, core 2 and sink 1 give "CoreSight Path From Core 2 To Sink 1".
    char name[96];
    (void)gen_snprintf(name, sizeof name, "%s %d To Sink %d", "CoreSight Path From Core", core,
                       static_cast<int32_t>(items->getChoiceInt("Trace Sink")));
    return items->getBool(name);
}

// Adds the global choice and its help key once; later calls return early.
void infer_branch_target_option(TraceConfigItems* items)
{
    if (items->findItem("Infer Branch Target")) return;
    const EtmChoiceList& l = etm_infer_branch_target_choices;
    items->addChoice("Infer Branch Target", l.count, l.choices, l.default_choice, l.choice_ints);
    items->setHelpKey("Infer Branch Target", "cfg.trace.ptm.infer_branch_target");
}

// True when any core from First to Last has Enable Trace On and Trace Architecture 50. The bounds
// are cut to 8 bits, as in absolute_timestamps_supported.
bool any_code50_core_traced(const TraceConfigItems* items)
{
    const auto first = static_cast<uint8_t>(items->getNum("Multicore First Core"));
    const auto last = static_cast<uint8_t>(items->getNum("Multicore Last Core"));
    for (uint32_t c = first; c <= last; ++c) {
        const auto core = static_cast<int32_t>(c);
        if (items->getBoolForCore("Enable Trace", core) &&
            items->getNumForCore("Trace Architecture", core) == 50) {
            return true;
        }
    }
    return false;
}

// Maps an event number to its choice index. Any core without ARMv7a/r uses the ARMv8-A list. An
// unknown number returns 0, the "None" entry; for example, event 4 on ARMv8-A gives index 1.
int32_t pmu_event_index(const TraceConfigItems* items, uint32_t event, int32_t core)
{
    const EtmChoiceList& list =
        items->getBoolForCore("ARMv7a/r", core) ? etm_pmu_events_armv7ar : etm_pmu_events_armv8a;
    for (int32_t i = 0; i < list.count; ++i) {
        if (list.choice_ints[i] == event) return i;
    }
    return 0;
}

uint32_t pmu_event_choice(const TraceConfigItems* items, int32_t index, int32_t core)
{
    // Builds the same "PMU Event <n>" name that add_core_options uses.
    char name[16];
    (void)gen_snprintf(name, sizeof name, "PMU Event %d", index);
    return items->getChoiceIntForCore(name, core);
}

bool pmu_event_none(const TraceConfigItems* items, int32_t index, int32_t core)
{
    // Both PMU lists map "None" to int 0.
    return pmu_event_choice(items, index, core) == 0;
}
