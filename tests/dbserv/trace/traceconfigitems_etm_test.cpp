// ETM, PTM and CoreSight option sets: a golden listing of every option the
// tables declare, the help keys, the ETM4 ID fields and the per-core
// builders.
#include "dbserv/trace/traceconfigitems_etm.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "support/message_capture.h"

using kvt_test::MessageCapture;

namespace {

// One line per item: name | config name | type | value | flags (h hidden,
// t temporary) | choices separated by ';' | choice ints separated by ','.
std::string describe(const TraceConfigItem& it)
{
    // Each name's position in the array is the numeric type code it is printed for. A type of 5 or
    // more prints "?", so an unexpected type shows up as a golden mismatch instead of reading past
    // the array.
    static const char* const kTypes[] = {"Bool", "String", "Num", "Choice", "Group"};
    // A null name prints "<null>" rather than building a std::string from a null pointer, which is
    // undefined behaviour. No golden line expects "<null>", so a nameless item fails the
    // comparison.
    std::string s = it.name ? it.name : "<null>";
    s += "|";
    // A null config name and an empty one both print as nothing. A golden line such as "Half Rate
    // Clocking||Bool|..." therefore cannot tell the two apart.
    s += it.config_name ? it.config_name : "";
    s += "|";
    s += it.type < 5 ? kTypes[it.type] : "?";
    s += "|";
    s += it.value ? it.value : "<null>";
    s += "|";
    // The flags column is "h", then "t". A hidden, temporary item prints "ht", as in "ContextID
    // Traced||Bool|Off|ht||".
    s += it.hidden ? "h" : "";
    s += it.temporary ? "t" : "";
    s += "|";
    // Choices are joined with ';' and have no trailing separator, so an item with zero choices
    // leaves an empty column.
    for (int32_t i = 0; i < it.num_choices; ++i) {
        if (i) s += ";";
        s += it.choices[i];
    }
    s += "|";
    // Choice ints print in decimal, joined with ','. The v1 port-mode line ends in an empty column
    // because it has choices but no ints.
    for (int32_t i = 0; i < it.num_choice_ints; ++i) {
        if (i) s += ",";
        s += std::to_string(it.choice_ints[i]);
    }
    return s;
}

// Items are read by index in the order Populate stored them, so the golden comparison checks
// declaration order as well as content.
std::vector<std::string> describe_all(const TraceConfigItems& items)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < items.count(); ++i) out.push_back(describe(*items.item(i)));
    return out;
}

// Sixteen choices map to ints 0..15 in list order, so the default "16 bit" is int 2. Repeated
// labels such as "Reserved" still carry distinct ints.
const char* const kPortSizeLine =
    "Port Size||Choice|16 bit||4 bit;8 bit;16 bit;24 bit;32 bit;48 bit;64 bit;Reserved;1 bit;2 bit;"
    "Reserved;Reserved;Reserved;Reserved;User defined 1;User defined 2|0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15";
// Thirty-three choices: "1 bit" to "32 bit" map to 1..32, then a second "1 bit" maps to 0. The
// default "16 bit" is int 16. The config name's spelling "Coresight" differs in case from the
// option name.
const char* const kCoreSightPortSizeLine =
    "CoreSight Port Size|Coresight Port Size|Choice|16 bit||1 bit;2 bit;3 bit;4 bit;5 bit;6 bit;7 bit;8 bit;"
    "9 bit;10 bit;11 bit;12 bit;13 bit;14 bit;15 bit;16 bit;17 bit;18 bit;19 bit;20 bit;21 bit;22 bit;23 bit;"
    "24 bit;25 bit;26 bit;27 bit;28 bit;29 bit;30 bit;31 bit;32 bit;1 bit|"
    "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,0";

// Every option after the port-mode option, in declaration order.
const std::vector<std::string> kCommonGolden = {
    kPortSizeLine,
    kCoreSightPortSizeLine,
    "CoreSight Source ID|CoreSight Trace Source ID|Num|0x1|||",
    "Half Rate Clocking||Bool|Off|||",
    "Use Embedded Trace Buffer|Use ETB|Bool|Off|||",
    "Timestamps|Use Time Tags|Bool|Off|||",
    "Cycle Accurate||Bool|Off|||",
    "Data Capture|Capture Data|Choice|Data Addresses and Values||No Data (PC Trace Only);Data Values Only;"
    "Data Addresses Only;Data Addresses and Values|",
    "Overflow Threshold|FIFO Full level|Num|0x0|||",
    "Prevent Overflow by|Suppress Data|Choice|Suppressing Data Trace||Stalling CPU;Suppressing Data Trace|",
    "Trace Through Power-on Reset|Trace Through Reset|Bool|Off|||",
    "Trace Coprocessor Registers|Trace Coprocessor|Bool|Off|||",
    "Filter Trace of Coprocessor Registers|Filter CPRT|Bool|Off|||",
    "Break on Trigger||Bool|Off|||",
    "Data Only Trace|Data Only|Bool|Off|||",
    "ASIC Control||Num|0x0|||",
    "Buffer Size|Buffer Bytes|Num|0x800000|h||",
    "ContextID Traced||Bool|Off|ht||",
    "ETMv3 Packet Injection||Bool|On|ht||",
    "ETMv1 External Trigger Injection||Bool|Off|ht||",
    "ETMv3 External Trigger Injection||Bool|Off|ht||",
    "ETMv3 Interleaved Data Supported (TS)||Bool|Off|ht||",
    "ETMConfig register value||Num|0x0|ht||",
    "SysConfig register value||Num|0x0|ht||",
    "ETM ID register value||Num|0x0|ht||",
    "DOES_TTR||Bool|Off|ht||",
    "HAS_ETB||Bool|Off|ht||",
    "ONLY_HAS_ETB||Bool|Off|ht||",
    "ETB_BYTES||Num|0x0|ht||",
    "FIFO_BYTES||Num|0x0|ht||",
    "FIFO_LEVEL_CONFIGURABLE||Bool|Off|ht||",
    "SUPPORTED_MODES_0||Num|0x0|ht||",
    "SUPPORTED_MODES_1||Num|0x0|ht||",
    "SUPPORTED_MODES_2||Num|0x0|ht||",
    "SUPPORTED_MODES_3||Num|0x0|ht||",
    "SUPPORTED_MODES_4||Num|0x0|ht||",
    "SUPPORTED_MODES_5||Num|0x0|ht||",
    "SUPPORTED_MODES_6||Num|0x0|ht||",
    "SUPPORTED_MODES_7||Num|0x0|ht||",
    "NO_16BIT||Bool|Off|ht||",
    "NO_HALFRATE||Bool|Off|ht||",
    "NO_DEMUX||Bool|Off|ht||",
    "NO_MULTIPLEXED||Bool|Off|ht||",
    "HAS_CORESIGHT||Bool|Off|ht||",
    "CORESIGHT_SUPPORTED_PORT_SIZES||Num|0x0|ht||",
    "Timestamps Supported||Bool|On|ht||",
    "No Cycle Accurate||Bool|Off|ht||",
    "ARMv7m||Bool|Off|ht||",
    "Branch Address MVA||Bool|Off|ht||",
    "ETMv3 Packet Inject||Bool|Off|ht||",
    "DWT Control register value||Num|0x0|ht||",
    "Data Trace Not Supported||Num|0x0|ht||",
    "DWT Available||Num|0x0|ht||",
    "ETMv3 Interleaved Data Supported (MP)||Bool|Off|ht||",
    "No Data Only||Bool|Off|ht||",
    "ETM_BUFFER_SIZE_MAX||Num|0x0|ht||",
};

// Builds the full expected listing by putting the per-architecture port-mode line first. 1 + 56
// common lines gives the 57 options every table declares.
std::vector<std::string> golden_for(const char* port_mode_line)
{
    std::vector<std::string> all = {port_mode_line};
    // The common lines follow the port-mode line in declaration order, matching describe_all's
    // index order.
    all.insert(all.end(), kCommonGolden.begin(), kCommonGolden.end());
    return all;
}

}  // namespace

// Every architecture code tested yields the same 56 common options. Only the port-mode option, GUI
// label and config tree name vary. Code 0 gets the three-choice ETMv1 port mode, and all other
// codes get the eight-choice mode.
TEST(EtmOptionTables, EveryOptionOfBothTablesMatchesTheGoldenListing)
{
    struct Case {
        uint32_t arch;
        const char* label;
        const char* tree;
        const char* port_mode_line;
    };
    // This line has no choice-ints column content, so the ETMv1 port mode stores choices only. The
    // v3 line defaults to "Dynamic", which is choice 0 of eight.
    const char* const v1 = "ETMv1 Port Mode|Port Mode|Choice|Normal||Normal;Multiplexed;Demultiplexed|";
    const char* const v3 =
        "Port Mode|Port Mode|Choice|Dynamic||Dynamic;2:1;Reserved;Implementation Defined;1:1;1:3;1:2;1:4|";
    // Label and tree follow the code. 14, 23 and 32 give "ETMv3"; 24, 48 and 50 give "ETM"; 39
    // gives "PTM" with "PTM Config"; 44 gives "ETM4" with "ETM4 Config".
    const Case cases[] = {
        {0, "ETMv1", "ETM Config", v1},  {14, "ETMv3", "ETM Config", v3}, {23, "ETMv3", "ETM Config", v3},
        {24, "ETM", "ETM Config", v3},   {32, "ETMv3", "ETM Config", v3}, {39, "PTM", "PTM Config", v3},
        {44, "ETM4", "ETM4 Config", v3}, {48, "ETM", "ETM Config", v3},   {50, "ETM", "ETM Config", v3},
    };
    for (const Case& c : cases) {
        // Tags each failure with the architecture code, since one loop covers all nine tables.
        SCOPED_TRACE(c.arch);
        // The table starts zeroed and get_etm_option_table fills it for the given code.
        TraceConfigItemDescTable table{};
        get_etm_option_table(c.arch, &table);
        // 57 is the one port-mode option plus the 56 lines of kCommonGolden.
        EXPECT_EQ(table.count, 57u);
        TraceConfigItems items;
        // The capture is opened before Populate, so any message emitted while populating lands in
        // cap.texts(), which must stay empty.
        MessageCapture cap;
        ASSERT_TRUE(TraceConfigItems_Populate(&items, &table));
        EXPECT_TRUE(cap.texts().empty());
        EXPECT_STREQ(items.guiLabel(), c.label);
        EXPECT_STREQ(items.configFileChildTreeName(), c.tree);
        // Help keys are attached per item elsewhere, so the populated collection itself carries
        // none.
        EXPECT_EQ(items.helpKey(), nullptr);
        const std::vector<std::string> got = describe_all(items);
        const std::vector<std::string> want = golden_for(c.port_mode_line);
        // ASSERT rather than EXPECT, so the indexed loop below never reads past either vector.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "option " << i;
    }
}

// Help keys also reach items that the table does not declare, as long as they exist when
// setHelpKeys runs. Options that share a meaning share a key: both port sizes, and both port-mode
// variants.
TEST(EtmOptionTables, HelpKeysOfThePlainItems)
{
    TraceConfigItemDescTable table{};
    // Table 14 declares "Port Mode" but not "ETMv1 Port Mode", so the ETMv1 variant is among the
    // names added by hand below.
    get_etm_option_table(14, &table);
    TraceConfigItems items;
    ASSERT_TRUE(TraceConfigItems_Populate(&items, &table));
    for (const char* name : {"Trace Sink", "ETR Size", "ETR Base Address", "ETR AXICTL", "Timestamps Source",
                             "CoreSight Timestamp Clock Frequency", "CoreSight Timestamp Generation Period",
                             "Adjust Large Timestamps to WFI", "Instructions After WFI",
                             "Instructions Before WFI", "Timestamp Threshold", "ETMv1 Port Mode"}) {
        // Each extra option is added as a string with an empty value, only so that an item of that
        // name exists for setHelpKeys to find.
        items.addString(name, "", false);
    }
    // Called after the extra items are added, so they are among the items it can reach.
    items.setHelpKeys(etm_option_help_keys, etm_option_help_key_count);
    const std::vector<std::pair<const char*, const char*>> want = {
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
    // The key list has exactly 29 entries, so adding or removing a key without updating this list
    // fails here.
    EXPECT_EQ(etm_option_help_key_count, static_cast<int32_t>(want.size()));
    for (const auto& [name, key] : want) {
        const TraceConfigItem* it = items.findItem(name);
        ASSERT_NE(it, nullptr) << name;
        EXPECT_STREQ(it->help_key, key) << name;
    }
    // "Buffer Size" is declared by the table but has no entry in the key list, so its key stays
    // null.
    EXPECT_EQ(items.findItem("Buffer Size")->help_key, nullptr);
}

// Values written into the items from both record kinds come back unchanged through ToStruct. The
// one exception is a choice whose label is duplicated, which comes back as the first matching int.
TEST(EtmOptionTables, RecordsRoundTripThroughTheTable)
{
    TraceConfigItemDescTable table{};
    // Architecture code 44 is used, but the first test shows every code declares the same 57
    // record-bound options.
    get_etm_option_table(44, &table);
    TraceConfigItems items;
    ASSERT_TRUE(TraceConfigItems_Populate(&items, &table));

    EtmConfigRecord cfg;
    cfg.cycle_accurate = 1;
    cfg.data_capture = 1;
    // Port size 15 is the int of "User defined 2", the last of the sixteen choices. Port mode 7 is
    // "1:4", the last of the eight v3 choices.
    cfg.port_size = 15;
    cfg.port_mode = 7;
    cfg.buffer_size = 0x12345678;
    // An all-ones-heavy 32-bit pattern catches a Num field being narrowed or sign-extended on the
    // way through.
    cfg.asic_control = 0xDEADBEEF;
    // Trace of the duplicate label: int 0 selects the second "1 bit", but the item stores the
    // label. Reading the int back finds the first "1 bit", whose int is 1, and ToStruct then
    // writes 1.
    cfg.coresight_port_size = 0;  // the second "1 bit"
    cfg.coresight_source_id = 0x42;
    cfg.etmv3_interleaved_data_ts = 1;
    ASSERT_TRUE(TraceConfigItems_FromStruct(&items, ETM_CONFIG_RECORD, &cfg, &table));
    EXPECT_TRUE(items.getBool("Cycle Accurate"));
    EXPECT_STREQ(items.getString("Data Capture"), "Data Values Only");
    EXPECT_STREQ(items.getString("Port Size"), "User defined 2");
    EXPECT_STREQ(items.getString("Port Mode"), "1:4");
    EXPECT_EQ(items.getNum("Buffer Size"), 0x12345678u);
    EXPECT_EQ(items.getNum("CoreSight Source ID"), 0x42u);
    EXPECT_EQ(items.getChoiceInt("CoreSight Port Size"), 1u);  // the first "1 bit" is found first
    EXPECT_TRUE(items.getBool("ETMv3 Interleaved Data Supported (TS)"));

    // The capability record goes through the same table, so each descriptor must be tied to one
    // record kind. Writing it must not disturb the config options set above.
    EtmCapabilityRecord cap;
    cap.etm_config_register = 0x80000000;
    cap.etm_id_register = 0x321;
    cap.supported_modes[7] = 0xABCD;
    cap.no_data_only = 1;
    cap.dwt_available = 0x10;
    cap.etm_buffer_size_max = 0x4000;
    // The Populate default for "Timestamps Supported" is On. Loading this record overwrites it
    // with the record's own value.
    ASSERT_TRUE(TraceConfigItems_FromStruct(&items, ETM_CAPABILITY_RECORD, &cap, &table));
    EXPECT_EQ(items.getNum("SUPPORTED_MODES_7"), 0xABCDu);
    EXPECT_EQ(items.getNum("ETM ID register value"), 0x321u);
    EXPECT_TRUE(items.getBool("No Data Only"));

    // Fresh records receive every stored option back from the items.
    EtmConfigRecord cfg2;
    EtmCapabilityRecord cap2;
    ASSERT_TRUE(TraceConfigItems_ToStruct(&items, ETM_CONFIG_RECORD, &cfg2, &table));
    ASSERT_TRUE(TraceConfigItems_ToStruct(&items, ETM_CAPABILITY_RECORD, &cap2, &table));
    EXPECT_EQ(cfg2.port_size, 15);
    EXPECT_EQ(cfg2.port_mode, 7);
    EXPECT_EQ(cfg2.asic_control, 0xDEADBEEFu);
    EXPECT_EQ(cfg2.coresight_port_size, 1);
    EXPECT_EQ(cfg2.coresight_source_id, 0x42);
    EXPECT_EQ(cap2.etm_config_register, 0x80000000u);
    EXPECT_EQ(cap2.supported_modes[7], 0xABCD);
    // The neighbouring supported_modes element stays 0, so writing element 7 did not spill into
    // element 6.
    EXPECT_EQ(cap2.supported_modes[6], 0);
    EXPECT_EQ(cap2.dwt_available, 0x10u);
    EXPECT_EQ(cap2.etm_buffer_size_max, 0x4000u);
    // The table default for this option is On, so 0 here proves the value came from the loaded
    // capability record.
    EXPECT_EQ(cap2.timestamps_supported, 0);  // from the record, not the default
}

// Each stored option, set alone to a value with every bit of its field set,
// reaches exactly its own field of the record and fills exactly its width.
// The rows follow the record layouts field by field.
TEST(EtmOptionTables, EachStoredOptionReachesExactlyItsOwnField)
{
    // Locates one option's bytes in its record: which record kind, the byte offset and the byte
    // width. For choice options it also gives a non-default choice to set.
    struct Row {
        const char* name;
        uint32_t record;
        size_t offset;
        size_t size;
        const char* choice;  // for a Choice: a choice other than the default
    };
// Row for a config-record field; offsetof and sizeof give the expected byte span at compile time.
#define R1(name, field, choice)                                                                           \
    Row                                                                                                   \
    {                                                                                                     \
        name, ETM_CONFIG_RECORD, offsetof(EtmConfigRecord, field), sizeof(EtmConfigRecord::field), choice \
    }
// Row for a capability-record field. Every capability option is a Bool or a Num, so no choice is
// needed.
#define R2(name, field)                                                    \
    Row                                                                    \
    {                                                                      \
        name, ETM_CAPABILITY_RECORD, offsetof(EtmCapabilityRecord, field), \
            sizeof(EtmCapabilityRecord::field), nullptr                    \
    }
// Row for one element of supported_modes. The span is base offset + i * 2 with a width of 2,
// taking each element as a uint16_t.
#define MODES(name, i)                                                                                 \
    Row                                                                                                \
    {                                                                                                  \
        name, ETM_CAPABILITY_RECORD,                                                                   \
            offsetof(EtmCapabilityRecord, supported_modes) + (i) * sizeof(uint16_t), sizeof(uint16_t), \
            nullptr                                                                                    \
    }
    // The rows follow the two record layouts field by field. There is one row per table
    // descriptor: 23 config rows and 34 capability rows.
    const Row rows[] = {
        R1("Cycle Accurate", cycle_accurate, nullptr),
        R1("Data Capture", data_capture, "Data Values Only"),
        R1("Break on Trigger", break_on_trigger, nullptr),
        R1("Trace Coprocessor Registers", trace_coprocessor, nullptr),
        R1("Half Rate Clocking", half_rate_clocking, nullptr),
        R1("Timestamps", timestamps, nullptr),
        R1("Overflow Threshold", overflow_threshold, nullptr),
        R1("Port Size", port_size, "8 bit"),
        R1("Port Mode", port_mode, "2:1"),
        R1("ContextID Traced", context_id_traced, nullptr),
        R1("Buffer Size", buffer_size, nullptr),
        R1("Trace Through Power-on Reset", trace_through_reset, nullptr),
        R1("Use Embedded Trace Buffer", use_etb, nullptr),
        R1("Filter Trace of Coprocessor Registers", filter_cprt, nullptr),
        R1("Data Only Trace", data_only, nullptr),
        R1("Prevent Overflow by", prevent_overflow_by, "Stalling CPU"),
        R1("ASIC Control", asic_control, nullptr),
        R1("CoreSight Port Size", coresight_port_size, "3 bit"),
        R1("ETMv1 External Trigger Injection", etmv1_external_trigger_injection, nullptr),
        R1("CoreSight Source ID", coresight_source_id, nullptr),
        R1("ETMv3 Packet Injection", etmv3_packet_injection, nullptr),
        R1("ETMv3 External Trigger Injection", etmv3_external_trigger_injection, nullptr),
        R1("ETMv3 Interleaved Data Supported (TS)", etmv3_interleaved_data_ts, nullptr),
        R2("ETMConfig register value", etm_config_register),
        R2("SysConfig register value", sys_config_register),
        R2("ETM ID register value", etm_id_register),
        R2("Timestamps Supported", timestamps_supported),
        R2("ETM_BUFFER_SIZE_MAX", etm_buffer_size_max),
        R2("DOES_TTR", does_ttr),
        R2("HAS_ETB", has_etb),
        R2("ONLY_HAS_ETB", only_has_etb),
        R2("ETB_BYTES", etb_bytes),
        R2("FIFO_BYTES", fifo_bytes),
        R2("FIFO_LEVEL_CONFIGURABLE", fifo_level_configurable),
        MODES("SUPPORTED_MODES_0", 0),
        MODES("SUPPORTED_MODES_1", 1),
        MODES("SUPPORTED_MODES_2", 2),
        MODES("SUPPORTED_MODES_3", 3),
        MODES("SUPPORTED_MODES_4", 4),
        MODES("SUPPORTED_MODES_5", 5),
        MODES("SUPPORTED_MODES_6", 6),
        MODES("SUPPORTED_MODES_7", 7),
        R2("NO_16BIT", no_16bit),
        R2("NO_HALFRATE", no_halfrate),
        R2("NO_DEMUX", no_demux),
        R2("NO_MULTIPLEXED", no_multiplexed),
        R2("HAS_CORESIGHT", has_coresight),
        R2("CORESIGHT_SUPPORTED_PORT_SIZES", coresight_supported_port_sizes),
        R2("ARMv7m", armv7m),
        R2("DWT Control register value", dwt_control_register),
        R2("Branch Address MVA", branch_address_mva),
        R2("ETMv3 Packet Inject", etmv3_packet_inject),
        R2("No Cycle Accurate", no_cycle_accurate),
        R2("Data Trace Not Supported", data_trace_not_supported),
        R2("DWT Available", dwt_available),
        R2("ETMv3 Interleaved Data Supported (MP)", etmv3_interleaved_data_mp),
        R2("No Data Only", no_data_only),
    };
#undef MODES
#undef R2
#undef R1
    // Every descriptor of the table is stored.
    ASSERT_EQ(sizeof rows / sizeof rows[0], 57u);

    // One architecture's table suffices, because all codes share the 56 common options and a
    // record-bound port mode.
    TraceConfigItemDescTable table{};
    get_etm_option_table(44, &table);
    // Both buffers are sized for the larger record, so either record kind can be written into
    // them.
    constexpr size_t kMaxRecord = sizeof(EtmConfigRecord) > sizeof(EtmCapabilityRecord)
                                      ? sizeof(EtmConfigRecord)
                                      : sizeof(EtmCapabilityRecord);
    // A fresh item set per row keeps earlier rows' changes out of the baseline.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TraceConfigItems items;
        ASSERT_TRUE(TraceConfigItems_Populate(&items, &table));
        // Bool and Num options read as 0 first; the record so written is the
        // baseline.
        for (uint32_t i = 0; i < table.count; ++i) {
            // Options whose defaults are nonzero, such as "Buffer Size" 0x800000 or "ETMv3 Packet
            // Injection" On, are zeroed so the baseline is the same for every row. Choice options
            // keep their defaults.
            const TraceConfigItemDesc& d = table.entries[i];
            if (d.type == TRACE_CONFIG_BOOL) {
                ASSERT_NE(items.setBool(d.name, false, false), nullptr);
            }
            if (d.type == TRACE_CONFIG_NUM) {
                ASSERT_NE(items.setNum(d.name, 0, false), nullptr);
            }
        }
        // The buffer is zeroed so that bytes ToStruct never writes, such as padding, compare equal
        // between base and record.
        uint8_t base[kMaxRecord] = {};
        ASSERT_TRUE(TraceConfigItems_ToStruct(&items, row.record, base, &table));

        const TraceConfigItem* item = items.findItem(row.name);
        ASSERT_NE(item, nullptr);
        const uint32_t type = item->type;
        if (type == TRACE_CONFIG_BOOL) {
            ASSERT_NE(items.setBool(row.name, true, false), nullptr);
        }
        if (type == TRACE_CONFIG_NUM) {
            // All 64 bits are set; the check below expects every byte of the field to be 0xFF,
            // whatever its width.
            ASSERT_NE(items.setNum(row.name, ~0ULL, false), nullptr);
        }
        if (type == TRACE_CONFIG_CHOICE) {
            // Sets a choice other than the default so the field's value must change. For example,
            // Port Size goes from "16 bit" (int 2) to "8 bit" (int 1).
            ASSERT_NE(items.setChoice(row.name, row.choice, 0, nullptr, nullptr), nullptr);
        }
        // Zeroed like base, so any difference comes only from the one changed option.
        uint8_t record[kMaxRecord] = {};
        ASSERT_TRUE(TraceConfigItems_ToStruct(&items, row.record, record, &table));

        // Only the record's own size is compared; bytes past it in the shared-size buffers are
        // ignored.
        const size_t record_size =
            row.record == ETM_CONFIG_RECORD ? sizeof(EtmConfigRecord) : sizeof(EtmCapabilityRecord);
        for (size_t b = 0; b < record_size; ++b) {
            // Bytes outside the field must match the baseline. Any other difference means the
            // option was stored at the wrong offset or with too great a width.
            if (b < row.offset || b >= row.offset + row.size) {
                EXPECT_EQ(record[b], base[b]) << "byte " << b;
            } else if (type == TRACE_CONFIG_NUM) {
                EXPECT_EQ(record[b], 0xFF) << "byte " << b;
            } else {
                // Every byte of a Bool or Choice field must differ from the baseline. A Bool going
                // from 0 to 1, or Port Size going from 2 to 1, changes the byte that holds it.
                EXPECT_NE(record[b], base[b]) << "byte " << b;
            }
        }
    }
}

TEST(EtmOptionSets, VersionCodes)
{
    struct Case {
        uint32_t config, id, version;
    };
    // Pairs of config and ID register values with the code etm_version_code must return. With the
    // same config 0x80000000, the ID register alone moves the result from 100 (ID 0) to 402 (ID
    // 0x321).
    const Case cases[] = {
        {0x40000000, 0, 102},      {0x80000000, 0x321, 402}, {0x00000000, 0, 100}, {0x10000000, 0, 101},
        {0x30000000, 0, 103},      {0x50000000, 0, 103},     {0x60000000, 0, 106}, {0x70000000, 0, 103},
        {0xFFFFFFFF, 0xFFF, 1615}, {0x80000000, 0x000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(etm_version_code(c.config, c.id), c.version);
    }

    TraceConfigItems items;
    items.addNumForCore("ETMConfig register value", 0x80000000, false, 1);
    items.addNumForCore("ETM ID register value", 0x321, false, 1);
    // The first call computes 402 from the core's two registers and stores it as a hidden per-core
    // "ETM Version" item.
    EXPECT_EQ(etm_version(&items, 1), 402u);
    ASSERT_NE(items.findItemForCore("ETM Version", 1), nullptr);
    EXPECT_EQ(items.findItemForCore("ETM Version", 1)->hidden, 1);
    // Once the stored item exists it wins over the registers: changing it to 300 changes the
    // result, while the registers still give 402.
    items.setNumForCore("ETM Version", 300, false, 1);
    EXPECT_EQ(etm_version(&items, 1), 300u);

    // When capabilities were not read, the result is 100, and no "ETM Version" item is created for
    // that core.
    items.addBoolForCore("Target Capabilities Not Read", true, false, 2);
    EXPECT_EQ(etm_version(&items, 2), 100u);
    EXPECT_EQ(items.findItemForCore("ETM Version", 2), nullptr);
}

TEST(EtmOptionSets, Etm4IdFieldsAndPmuLists)
{
    // There are 30 ID fields. Lookup ignores case, since both "etm4: TRCIDR3" and "ETM4: trcidr0"
    // are found.
    EXPECT_EQ(etm4_id_field_count, 30);
    const Etm4IdField* f = find_etm4_id_field("etm4: TRCIDR3: ccitmin");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->key, "trcidr3_ccitmin");
    EXPECT_EQ(f->reg, 3u);
    EXPECT_EQ(f->low_bit, 0);
    EXPECT_EQ(f->width, 12);
    f = find_etm4_id_field("ETM4: trcidr0: tssize");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->low_bit, 24);
    EXPECT_EQ(f->width, 4);
    // A known register with an unknown field name is not found.
    EXPECT_EQ(find_etm4_id_field("ETM4: trcidr0: nothing"), nullptr);
    for (int32_t i = 0; i < etm4_id_field_count; ++i) {
        const Etm4IdField& e = etm4_id_fields[i];
        // The short key is the register and the field joined by '_'.
        std::string n = e.name;
        // Drops the six-character prefix and turns the remaining ": " into "_". For example, "...:
        // trcidr3: ccitmin" gives "trcidr3_ccitmin", matching the key found above.
        std::string key = n.substr(6);
        key.replace(key.find(": "), 2, "_");
        EXPECT_EQ(key, e.key) << e.name;
    }

    // Event lists are not dense: position 6 holds event 9 and position 7 holds event 16. Event
    // numbers therefore go through pmu_event_index to become positions.
    EXPECT_EQ(etm_pmu_events_armv7ar.count, 43);
    EXPECT_EQ(etm_pmu_events_armv8a.count, 27);
    EXPECT_STREQ(etm_pmu_events_armv7ar.choices[6], "Data Write");
    EXPECT_EQ(etm_pmu_events_armv7ar.choice_ints[6], 9u);
    EXPECT_STREQ(etm_pmu_events_armv7ar.choices[7], "Exception");
    EXPECT_EQ(etm_pmu_events_armv7ar.choice_ints[7], 16u);
    EXPECT_STREQ(etm_pmu_events_armv7ar.choices[42], "Data Cache High Priority Dependent Stall");
    EXPECT_EQ(etm_pmu_events_armv7ar.choice_ints[42], 51u);
    EXPECT_STREQ(etm_pmu_events_armv8a.choices[26], "TLB Memory Error");
    EXPECT_EQ(etm_pmu_events_armv8a.choice_ints[26], 29u);

    TraceConfigItems items;
    items.addBoolForCore("ARMv7a/r", true, false, 0);
    // Core 0 has "ARMv7a/r" set, so it uses the 43-entry list, where event 16 sits at position 7.
    EXPECT_EQ(pmu_event_index(&items, 16, 0), 7);
    EXPECT_EQ(pmu_event_index(&items, 10, 0), 0);
    EXPECT_EQ(pmu_event_index(&items, 10, 1), 7);  // core 1 uses the ARMv8-A list
    // Count of the per-core trace options that the enable, disable and temporary helpers below act
    // on.
    EXPECT_EQ(etm_core_trace_item_count, 27);
}

TEST(EtmOptionSets, CoreGroupNamesAreCutTo29Characters)
{
    TraceConfigItems items;
    // The name is "Core 12, " followed by the description, cut to 29 characters. That leaves 20
    // description characters, "A rather long proces".
    TraceConfigItem* g = add_core_group(&items, 12, "A rather long processor description");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->type, TRACE_CONFIG_GROUP);
    EXPECT_STREQ(g->name, "Core 12, A rather long proces");
    EXPECT_EQ(std::string(g->name).size(), 29u);
}

// The per-core ID register fields decide which options add_core_options builds and their defaults.
// Everything is placed under the group "Core 1, Cortex-A53".
TEST(EtmOptionSets, Etm4CoreOptionsFollowTheIdRegisters)
{
    TraceConfigItems items;
    const int32_t core = 1;
    for (const char* f : {"ETM4: trcidr0: trcdata", "ETM4: trcidr0: trccci", "ETM4: trcidr3: stallctl",
                          "ETM4: trcidr5: numextinsel", "ETM4: trcidr0: retstack"}) {
        items.addNumForCore(f, 1, true, core);
    }
    // numevent 3 leads the test to expect PMU Event 0 through 3 and no PMU Event 4.
    items.addNumForCore("ETM4: trcidr0: numevent", 3, true, core);
    items.addBoolForCore("PMU Event Trace", true, false, core);
    // With "ARMv8a" set for this core, each PMU Event option offers the 27 ARMv8-A events.
    items.addBoolForCore("ARMv8a", true, true, core);
    // With this plain option on, the test expects the stall and prioritize options on and
    // invasiveness level 15.
    items.addBool("Invasive Datatrace Defaults", true, false);
    MessageCapture cap;
    // TRACE_ARCH_ETM4 is stored as "Trace Architecture" 44, checked near the end.
    add_core_options(&items, core, TRACE_ARCH_ETM4, "Cortex-A53");
    EXPECT_TRUE(cap.texts().empty());

    const char* group = "Core 1, Cortex-A53";
    ASSERT_NE(items.findItem(group), nullptr);
    EXPECT_TRUE(items.getBoolForCore("Enable Trace", core));
    EXPECT_STREQ(items.findItemForCore("Enable Trace", core)->parent, group);
    EXPECT_STREQ(items.findItemForCore("Enable Trace", core)->help_key, "cfg.trace.ptm.trace_core_enable");
    EXPECT_EQ(items.getNumForCore("CoreSight Source ID", core), 4u);
    EXPECT_EQ(items.findItem("Show Single Core CoreSight ID")->hidden, 1);
    EXPECT_NE(items.findItemForCore("Data Trace", core), nullptr);
    // Data trace sub-options sit under a per-core parent named "Data Trace (Core 1)", not under
    // the core group.
    EXPECT_STREQ(items.findItemForCore("Data Transfer Type", core)->parent, "Data Trace (Core 1)");
    EXPECT_EQ(items.getChoiceIntForCore("Data Transfer Type", core), 3u);
    EXPECT_EQ(items.findItemForCore("Data Address/Value", core), nullptr);  // "Has Data Address/Value" is off
    EXPECT_EQ(items.getChoiceIntForCore("Uncorrelated Data", core), 0u);
    const TraceConfigItem* size = items.findItemForCore("Data Analysis Size", core);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->scope, 2u);
    EXPECT_EQ(items.getNumForCore("Data Analysis Size", core), 500000u);
    // Neither "Conditional Instructions" nor "Branch Broadcast" is built for these ID values.
    EXPECT_EQ(items.findItemForCore("Conditional Instructions", core), nullptr);
    EXPECT_TRUE(items.getBoolForCore("Stall CPU For Instruction Trace", core));
    EXPECT_TRUE(items.getBoolForCore("Prioritize Instruction Trace", core));
    EXPECT_EQ(items.getNumForCore("Trace Invasiveness Level", core), 15u);
    EXPECT_FALSE(items.getBoolForCore("No Cycle Accurate", core));
    EXPECT_EQ(items.getNumForCore("Cycle Count Threshold", core), 32u);
    EXPECT_STREQ(items.findItemForCore("Smooth Cycle Count", core)->parent, "Cycle Accurate (Core 1)");
    EXPECT_TRUE(items.getBoolForCore("Return Stack", core));
    EXPECT_EQ(items.findItemForCore("Branch Broadcast", core), nullptr);
    // Unlike the ETMv3 build below, this ETM4 build adds no "Target Capabilities Not Read" option.
    EXPECT_EQ(items.findItemForCore("Target Capabilities Not Read", core), nullptr);
    for (int e = 0; e < 4; ++e) {
        char name[16];
        snprintf(name, sizeof name, "PMU Event %d", e);
        const TraceConfigItem* pmu = items.findItemForCore(name, core);
        ASSERT_NE(pmu, nullptr) << name;
        EXPECT_EQ(pmu->num_choices, 27);
        EXPECT_STREQ(pmu->help_key, "cfg.trace.etm.pmu_event_03");
        // Each PMU Event option starts at the "none" selection.
        EXPECT_TRUE(pmu_event_none(&items, e, core));
    }
    EXPECT_EQ(items.findItemForCore("PMU Event 4", core), nullptr);
    EXPECT_EQ(items.getNumForCore("Trace Architecture", core), 44u);
    EXPECT_EQ(items.findItemForCore("Trace Architecture", core)->hidden, 1);
    EXPECT_EQ(items.findItemForCore("Cycle Accurate", core)->hidden, 0);
}

TEST(EtmOptionSets, Etm3AndCode50CoreOptions)
{
    TraceConfigItems items;
    // Core 0 is built as ETMv3 with no ID registers. Its capability options get fixed defaults and
    // it is marked as not having read capabilities.
    add_core_options(&items, 0, TRACE_ARCH_ETMV3_32, "M");
    EXPECT_STREQ(items.getStringForCore("Data Capture", 0), "Data Addresses and Values");
    EXPECT_TRUE(items.getBoolForCore("Filter Trace of Coprocessor Registers", 0));
    EXPECT_TRUE(items.getBoolForCore("FIFO_LEVEL_CONFIGURABLE", 0));
    EXPECT_EQ(items.findItemForCore("FIFO_LEVEL_CONFIGURABLE", 0)->hidden, 1);
    EXPECT_TRUE(items.getBoolForCore("Target Capabilities Not Read", 0));
    EXPECT_TRUE(items.getBoolForCore("No Data Only", 0));
    EXPECT_NE(items.findItemForCore("Cycle Accurate", 0), nullptr);
    // Core 0 here gets source ID 2; core 1 in the ETM4 test gets 4.
    EXPECT_EQ(items.getNumForCore("CoreSight Source ID", 0), 2u);

    // Code 50 builds a different set: it has a string clock-frequency option with an empty value
    // and no "Data Capture".
    add_core_options(&items, 3, 50, "X");
    const TraceConfigItem* freq = items.findItemForCore("Local Timestamp Clock Frequency", 3);
    ASSERT_NE(freq, nullptr);
    EXPECT_EQ(freq->type, TRACE_CONFIG_STRING);
    EXPECT_EQ(freq->scope, 2u);
    EXPECT_STREQ(freq->value, "");
    EXPECT_EQ(items.findItemForCore("Data Capture", 3), nullptr);

    // any_code50_core_traced scans the cores from "Multicore First Core" to "Multicore Last Core".
    items.addNum("Multicore First Core", 0, false);
    items.addNum("Multicore Last Core", 3, false);
    EXPECT_TRUE(any_code50_core_traced(&items));
    // Turning off core 3's Enable Trace makes the result false, so core 0, which is in range but
    // built as ETMv3, does not make it true.
    items.setBoolForCore("Enable Trace", false, false, 3);
    EXPECT_FALSE(any_code50_core_traced(&items));

    // Only core 0's items are disabled; core 3's "Enable Trace" keeps disabled at 0.
    disable_core_trace_items(&items, 0);
    EXPECT_EQ(items.findItemForCore("Enable Trace", 0)->disabled, 1);
    EXPECT_EQ(items.findItemForCore("Data Capture", 0)->disabled, 1);
    EXPECT_EQ(items.findItemForCore("Enable Trace", 3)->disabled, 0);
    enable_core_trace_items(&items, 0);
    EXPECT_EQ(items.findItemForCore("Data Capture", 0)->disabled, 0);
    // Marks core 0's trace options temporary, including those like "Break on Trigger" that are not
    // flags in the golden listing.
    mark_core_trace_items_temporary(&items, true, 0);
    EXPECT_EQ(items.findItemForCore("Break on Trigger", 0)->temporary, 1);
}

TEST(EtmOptionSets, BufferSizeAndPathFromTheSink)
{
    struct Case {
        const char* name;
        bool use_sink;
        const char* sink;
        bool use_etb;
        uint64_t minimum;
        uint64_t buffer;
    };
    // The sink decides the sizes. An ETR uses "ETR Size" for both minimum and buffer. An ETB sink
    // or the ETB option gives 0x800000 for both. Otherwise the minimum is 0x100000 and "Buffer
    // Size" keeps 0x800000. With "Use Trace Sink" off, the sink choice is ignored.
    const Case cases[] = {
        {"etr", true, "ETR @ 0x1000", false, 0x4000, 0x4000},
        {"probe", true, "Trace Probe", false, 0x100000, 0x800000},
        {"tpiu", true, "TPIU 1", false, 0x100000, 0x800000},
        {"etb sink", true, "ETB 2", false, 0x800000, 0x800000},
        {"etb option", false, "ETR @ 1", true, 0x800000, 0x800000},
        {"none", false, "ETR @ 1", false, 0x100000, 0x800000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceConfigItems items;
        items.addBool("Use Trace Sink", c.use_sink, false);
        // A one-entry choice list whose value is the sink under test, with no choice ints.
        const char* sinks[] = {c.sink};
        items.addChoice("Trace Sink", 1, sinks, c.sink, nullptr);
        items.addBool("Use Embedded Trace Buffer", c.use_etb, false);
        items.addNum("Buffer Size", 0x800000, false);
        items.addNum("ETR Size", 0x4000, false);
        buffer_size_from_sink(&items);
        EXPECT_EQ(items.getNum("Minimum Buffer Size"), c.minimum);
        // "Minimum Buffer Size" is created by buffer_size_from_sink and is always hidden.
        EXPECT_EQ(items.findItem("Minimum Buffer Size")->hidden, 1);
        EXPECT_EQ(items.getNum("Buffer Size"), c.buffer);
    }

    // The per-sink size from the probe, then the size from the ETR buffer file.
    TraceConfigItems items;
    items.addBool("Use Trace Sink", true, false);
    const char* sinks[] = {"Trace Probe", "ETR @ 0x2000"};
    const uint32_t ints[] = {0, 7};
    // The selected ETR carries int 7, which selects the per-core "ETR Size from probe" item for
    // core 7.
    items.addChoice("Trace Sink", 2, sinks, "ETR @ 0x2000", ints);
    items.addNum("ETR Size", 0x4000, false);
    items.addNumForCore("ETR Size from probe", 0x8000, false, 7);
    buffer_size_from_sink(&items);
    // The probe's 0x8000 replaces the plain "ETR Size" of 0x4000.
    EXPECT_EQ(items.getNum("Buffer Size"), 0x8000u);
    // Once the buffer-file size exists, a second call uses it, 0x10000, for the minimum.
    items.addNum("ETR Size from .kvt_etr_buffer", 0x10000, false);
    buffer_size_from_sink(&items);
    EXPECT_EQ(items.getNum("Minimum Buffer Size"), 0x10000u);

    // Without "CoreSight Paths Specified", every core counts as having a path.
    EXPECT_TRUE(core_path_to_sink(&items, 2));
    items.addBool("CoreSight Paths Specified", true, false);
    EXPECT_FALSE(core_path_to_sink(&items, 2));
    // Once paths are specified, a core needs the option for itself and the selected sink's int, 7.
    // Core 1 has none, so it gets false.
    items.addBool("CoreSight Path From Core 2 To Sink 7", true, false);
    EXPECT_TRUE(core_path_to_sink(&items, 2));
    EXPECT_FALSE(core_path_to_sink(&items, 1));

    infer_branch_target_option(&items);
    const TraceConfigItem* ibt = items.findItem("Infer Branch Target");
    ASSERT_NE(ibt, nullptr);
    EXPECT_STREQ(ibt->value, "Direct Branches and Return Addresses");
    EXPECT_STREQ(ibt->help_key, "cfg.trace.ptm.infer_branch_target");
    // A second call does not add another item; the same item pointer is still found.
    infer_branch_target_option(&items);
    EXPECT_EQ(items.findItem("Infer Branch Target"), ibt);
}

TEST(EtmOptionSets, PerCoreHelpKeys)
{
    // Core options that share one meaning share one key: all four PMU Event options use the same
    // key.
    const std::vector<std::pair<const char*, const char*>> want = {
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
    TraceConfigItems items;
    // Every name is added as a Bool, which is enough because keys are matched by name and core
    // only.
    for (const auto& [name, key] : want) items.addBoolForCore(name, true, false, 5);
    items.addBool("Enable Trace", true, false);  // the plain item is left alone
    // Keys are attached only to core 5's items.
    register_etm_option_keys(&items, 5);
    for (const auto& [name, key] : want) {
        const TraceConfigItem* it = items.findItemForCore(name, 5);
        ASSERT_NE(it, nullptr) << name;
        EXPECT_STREQ(it->help_key, key) << name;
    }
    EXPECT_EQ(items.findItem("Enable Trace")->help_key, nullptr);
}
