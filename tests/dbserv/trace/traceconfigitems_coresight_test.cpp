// CoreSight option parsers, queries and the check of a changed option.
#include "dbserv/trace/traceconfigitems_coresight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_switch.h"
#include "support/test_support.h"

namespace {

// The error of a check, "" when it passes.
std::string check(const char* changed, const TraceConfigItems& items)
{
    char* error = nullptr;
    // error stays null when the check passes. A message, when one is set, belongs to the caller
    // and is released with gen_free_hook.
    const bool ok = validate_coresight_options(changed, &items, &error);
    std::string out = error ? error : "";
    gen_free_hook(error);
    // The boolean result must agree with the message: true exactly when no message came back.
    EXPECT_EQ(ok, out.empty()) << changed;
    return out;
}

}  // namespace

TEST(CoreSightOptions, FrequencyStrings)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t hz;
        bool overflow;
    };
    // Accepted form: decimal digits, with spaces or tabs allowed between the digits and before the
    // unit, then exactly Hz, kHz, MHz or GHz in that letter case, and nothing after. Zero fails,
    // and so does a missing unit. Overflow is flagged when the digits alone, or the digits times
    // the unit, exceed 2^64-1; for example, 20000000000GHz is 2e19. Overflow is flagged even in a
    // row with no unit.
    const Case cases[] = {
        {"100MHz", true, 100000000, false},
        {"100 MHz", true, 100000000, false},
        {" 1 0 0\tkHz", true, 100000, false},
        {"4GHz", true, 4000000000ULL, false},
        {"1Hz", true, 1, false},
        {"18446744073709551615Hz", true, UINT64_MAX, false},
        {"100mhz", false, 0, false},
        {"100", false, 0, false},
        {"100 ", false, 0, false},
        {"MHz", false, 0, false},
        {"0Hz", false, 0, false},
        {"100MHz ", false, 0, false},
        {"100 M Hz", false, 0, false},
        {"", false, 0, false},
        {"99999999999999999999Hz", false, 0, true},
        {"18446744073709551616Hz", false, 0, true},
        {"20000000000GHz", false, 0, true},
        {"18446744073709551616", false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t hz = 0;
        // Set to true before each call, so every row proves the parser writes false when nothing
        // overflowed.
        bool overflow = true;
        EXPECT_EQ(parse_frequency_string(c.text, &hz, &overflow), c.ok);
        EXPECT_EQ(overflow, c.overflow);
        if (c.ok) {
            EXPECT_EQ(hz, c.hz);
        }
    }
    uint64_t hz = 0;
    // A null text fails. A null overflow pointer is allowed, and the overflowing string still
    // returns false.
    EXPECT_FALSE(parse_frequency_string(nullptr, &hz, nullptr));
    EXPECT_FALSE(parse_frequency_string("99999999999999999999Hz", &hz, nullptr));
}

TEST(CoreSightOptions, IdLists)
{
    struct Case {
        std::string text;
        bool ok;
        std::vector<int> ids;
    };
    // Builds the list 1,2,…,33. The 33rd id overflows the 32-entry list, so the full string fails
    // with the first 32 stored. The string cut before its last comma holds exactly 32 ids and
    // passes.
    std::string many;
    std::vector<int> first32;
    for (int i = 1; i <= 33; ++i) {
        many += (i > 1 ? "," : "") + std::to_string(i);
        if (i <= 32) first32.push_back(i);
    }
    // Accepted syntax: decimal, 0x hex or leading-0 octal (017 is 15, and 08 fails), with each
    // value kept as its low byte (0x1FF gives 0xFF). Empty fields are skipped. A space may follow
    // a comma but not come before one. A failing list can still report the ids read before the bad
    // field, as 5,x keeps 5.
    const std::vector<Case> cases = {
        {"5,0x10,017", true, {5, 16, 15}},
        {"5,x", false, {5}},
        {",,5", true, {5}},
        {"5,,6,", true, {5, 6}},
        {"", true, {}},
        {"0x1FF, 7", true, {0xFF, 7}},
        {"5 ,6", false, {}},
        {"08", false, {}},
        {many, false, first32},
        {many.substr(0, many.rfind(',')), true, first32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at 99, so each row proves that the parser writes count.
        uint8_t count = 99;
        uint8_t ids[kCoreSightIdListMax] = {};
        EXPECT_EQ(parse_id_list(c.text.c_str(), &count, ids), c.ok);
        EXPECT_EQ(std::vector<int>(ids, ids + count), c.ids);
    }
    uint8_t count = 0;
    uint8_t ids[kCoreSightIdListMax];
    // A null text fails, and so does a null count pointer.
    EXPECT_FALSE(parse_id_list(nullptr, &count, ids));
    EXPECT_FALSE(parse_id_list("1", nullptr, ids));
}

TEST(CoreSightOptions, CoreQueries)
{
    TraceConfigItems items;
    items.addBool("Enable Trace", false, false);
    items.addBoolForCore("Enable Trace", false, false, 1);
    items.addBoolForCore("Enable Trace", true, false, 2);
    // The plain item is Off, but a core without its own item is never disabled.
    EXPECT_FALSE(core_trace_disabled(&items, 0));
    EXPECT_TRUE(core_trace_disabled(&items, 1));
    EXPECT_FALSE(core_trace_disabled(&items, 2));

    // In a session, only cores whose own Enable Trace item is On take part. Here that is core 2;
    // core 0 has no item and core 1's item is Off.
    items.addBool("Probeserv TraceSession", true, false);
    EXPECT_FALSE(core_in_trace_session(&items, 0));
    EXPECT_FALSE(core_in_trace_session(&items, 1));
    EXPECT_TRUE(core_in_trace_session(&items, 2));

    // Absolute timestamps: only cores in the session and in the range count.
    items.addNum("Multicore First Core", 0, false);
    // Cores 0 to 2 are in range. Core 1 is out of the session, so its architecture value 44 never
    // counts.
    items.addNum("Multicore Last Core", 2, false);
    EXPECT_FALSE(absolute_timestamps_supported(&items));
    items.addBool("Absolute Timestamps", true, false);
    items.addNumForCore("Trace Architecture", 44, false, 1);  // not traced
    items.addNumForCore("Trace Architecture", 23, false, 2);
    EXPECT_FALSE(absolute_timestamps_supported(&items));
    // With architecture 23 on core 2, the only counted core, this plugin item must also be On
    // before the answer becomes true.
    items.addBool("ETM3 Plugin Supports Absolute Timestamps", true, false);
    EXPECT_TRUE(absolute_timestamps_supported(&items));
    // With the plugin item still On, architecture 39 gives false and 48 gives true.
    items.setNumForCore("Trace Architecture", 39, false, 2);
    EXPECT_FALSE(absolute_timestamps_supported(&items));
    items.setNumForCore("Trace Architecture", 48, false, 2);
    EXPECT_TRUE(absolute_timestamps_supported(&items));

    // Timestamps must be On. Once a Timestamps Source item exists, its value must also be Trace
    // Probe, which setChoice accepted here given in lowercase.
    EXPECT_FALSE(timestamps_enabled(&items));
    items.addBool("Timestamps", true, false);
    EXPECT_TRUE(timestamps_enabled(&items));
    const char* const sources[] = {"None", "Trace Probe", "CoreSight"};
    items.addChoice("Timestamps Source", 3, sources, "CoreSight", nullptr);
    EXPECT_FALSE(timestamps_enabled(&items));
    ASSERT_NE(items.setChoice("Timestamps Source", "trace probe", 0, nullptr, nullptr), nullptr);
    EXPECT_TRUE(timestamps_enabled(&items));
}

TEST(CoreSightOptions, EtrBaseAddress)
{
    TraceConfigItems items;
    // With no items the address is 0. The plain ETR Base Address item is the fallback when nothing
    // else applies.
    EXPECT_EQ(get_etr_base_address(&items), 0u);
    items.addNum("ETR Base Address", 0x1000, false);
    const char* const sinks[] = {"Trace Probe", "ETR @ 0x80000000"};
    const uint32_t ints[] = {0, 5};
    items.addChoice("Trace Sink", 2, sinks, "ETR @ 0x80000000", ints);
    EXPECT_EQ(get_etr_base_address(&items), 0x1000u);
    // The sink's int, 5, is the core index of the per-core probe address, and that address then
    // wins over the plain one.
    items.addNumForCore("ETR Base Address from probe", 0x80000000, false, 5);
    EXPECT_EQ(get_etr_base_address(&items), 0x80000000u);
    items.addNum("ETR Base Address from .kvt_etr_buffer", 0x9000, false);
    EXPECT_EQ(get_etr_base_address(&items), 0x80000000u);  // the buffer file's size is 0
    items.addNum("ETR Size from .kvt_etr_buffer", 0x100, false);
    // The .kvt_etr_buffer address wins only once its size item is present and nonzero, here 0x100.
    EXPECT_EQ(get_etr_base_address(&items), 0x9000u);
}

TEST(CoreSightOptions, RangeRulesOfChangedOptions)
{
    struct Case {
        const char* name;  // item changed (added as a Num item with the value)
        const char* value;
        const char* error;  // "" when accepted
    };
    const char* const etr = "ETR Size must be a multiple of 4, at least 1 KiB, and no larger than 4 GiB";
    // ETR Size must be a multiple of 4 from 1024 to 0x100000000, and negative text fails. It also
    // matches when written as etr size, and the message repeats the name as given. A (Core N)
    // suffix is stripped to find the rule but kept in the message. A name with no rule passes only
    // if its core suffix parses. The threshold minimum, 20, equals the ccitmin item added for core
    // 3.
    const Case cases[] = {
        {"ETR Size", "1024", ""},
        {"ETR Size", "0x100000000", ""},
        {"ETR Size", "1022", etr},
        {"ETR Size", "1026", etr},
        {"ETR Size", "0x100000004", etr},
        {"etr size", "1020", "etr size must be a multiple of 4, at least 1 KiB, and no larger than 4 GiB"},
        {"ETR Size", "-1024", etr},
        {"ETR Base Address", "0xFFFFFFFFFFFFFFFC", ""},
        {"ETR Base Address", "0x2", "ETR Base Address must be a multiple of 4"},
        {"ETR AXICTL", "0xFFFFFFFF", ""},
        {"ETR AXICTL", "0x100000000", "ETR AXICTL must be a 32-bit number"},
        {"CoreSight Timestamp Generation Period", "0x10000",
         "CoreSight Timestamp Generation Period must be a number between 0 and 0xffff"},
        {"Data Analysis Size (Core 2)", "999",
         "Data Analysis Size (Core 2) must be between 1,000 and 5,000,000 inclusive"},
        {"Data Analysis Size (Core 2)", "5000000", ""},
        {"Trace Invasiveness Level (Core 0)", "16",
         "Trace Invasiveness Level (Core 0) must be between 0 and 15 inclusive"},
        {"Cycle Count Threshold (Core 3)", "19",
         "Cycle Count Threshold (Core 3) must be between 20 and 4000 inclusive"},
        {"Cycle Count Threshold (Core 3)", "20", ""},
        {"CoreSight Source ID (Core 1)", "0x70",
         "CoreSight Source ID (Core 1) must be between 1 and 0x6f inclusive"},
        {"CoreSight Source ID", "0", "CoreSight Source ID must be between 1 and 0x6f inclusive"},
        {"ETR Size Extra", "3", ""},  // not a per-core rule: the name must be equal
        {"Something (Core x)", "1", "Failed to parse core number in changed option Something (Core x)"},
        {"Something (Core 7)", "1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceConfigItems items;
        // The value is given as text, so hex and negative strings reach the check as written.
        items.addItem(TRACE_CONFIG_NUM, c.name, c.value, false);
        items.addNumForCore("ETM4: trcidr3: ccitmin", 20, true, 3);
        EXPECT_EQ(check(c.name, items), c.error);
    }
    // A rule's name that names no item passes.
    TraceConfigItems none;
    EXPECT_EQ(check("ETR Size", none), "");
}

TEST(CoreSightOptions, FrequencyAndIdListChecks)
{
    struct Case {
        const char* name;
        const char* value;
        const char* error;
    };
    // The clock frequency must lie from 10kHz to 4GHz, and an overflow counts as out of range. The
    // per-core Local message drops the (Core 1) suffix, and its unit is case-sensitive. IET ids
    // must be unique, nonzero and below 0x70, and the message prints a bad id in decimal (0x70 as
    // 112).
    const Case cases[] = {
        {"CoreSight Timestamp Clock Frequency", "10kHz", ""},
        {"CoreSight Timestamp Clock Frequency", "9999Hz",
         "CoreSight Timestamp Clock Frequency must be between 10kHz and 4GHz"},
        {"CoreSight Timestamp Clock Frequency", "4000000001 Hz",
         "CoreSight Timestamp Clock Frequency must be between 10kHz and 4GHz"},
        {"CoreSight Timestamp Clock Frequency", "99999999999999999999Hz",
         "CoreSight Timestamp Clock Frequency must be between 10kHz and 4GHz"},
        {"CoreSight Timestamp Clock Frequency", "fast",
         "CoreSight Timestamp Clock Frequency must be an integer followed by Hz/kHz/MHz/GHz"},
        {"Local Timestamp Clock Frequency (Core 1)", "1 GHz", ""},
        {"Local Timestamp Clock Frequency (Core 1)", "1 Ghz",
         "Local Timestamp Clock Frequency must be an integer followed by Hz/kHz/MHz/GHz"},
        {"IET CoreSight Ids", "3,4,0x6f", ""},
        {"IET CoreSight Ids", "3,3", "IET CoreSight Ids must be unique. 3 is repeated"},
        {"IET CoreSight Ids", "0x70",
         "112 is not a valid CoreSight Id. IET CoreSight Ids must be less than 0x70"},
        {"IET CoreSight Ids", "5,0", "IET CoreSight Ids must be non-zero"},
        {"IET CoreSight Ids", "5,y",
         "IET CoreSight Ids must be a comma-separated list of at most 32 numbers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        TraceConfigItems items;
        // Added as strings, because both the frequency and the id list are parsed from text.
        items.addString(c.name, c.value, false);
        EXPECT_EQ(check(c.name, items), c.error);
    }
}

// Only cores from Multicore First Core to Multicore Last Core are compared, and an id outside 1 to
// 0x6f is skipped. So the 0x70 ids of cores 2 and 3 clash with nothing.
TEST(CoreSightOptions, SourceIdsAreUniqueAcrossCores)
{
    TraceConfigItems items;
    items.addNum("Multicore First Core", 0, false);
    items.addNum("Multicore Last Core", 3, false);
    items.addNumForCore("CoreSight Source ID", 2, false, 0);
    items.addNumForCore("CoreSight Source ID", 4, false, 1);
    items.addNumForCore("CoreSight Source ID", 0x70, false, 2);
    items.addNumForCore("CoreSight Source ID", 0x70, false, 3);  // out of range: not compared
    EXPECT_EQ(check("CoreSight Source ID (Core 1)", items), "");
    // Core 1 now repeats core 0's id 2. The message names the lower core first.
    items.setNumForCore("CoreSight Source ID", 2, false, 1);
    EXPECT_EQ(check("CoreSight Source ID (Core 1)", items),
              "Cores 0 and 1 cannot both have the same CoreSight Source ID");
    // Once the range starts at core 1, core 0's id 2 no longer counts.
    items.setNum("Multicore First Core", 1, false);
    EXPECT_EQ(check("CoreSight Source ID (Core 1)", items), "");
}

TEST(CoreSightOptions, DisabledSinkReasonFollowsTheSwitch)
{
    TraceConfigItems items;
    const char* const sinks[] = {"Trace Probe", "ETB"};
    const uint32_t ints[] = {0, 9};
    // The selected sink's int, 9, is the core index of the per-core reason item.
    items.addChoice("Trace Sink", 2, sinks, "ETB", ints);
    EXPECT_EQ(check("Trace Sink", items), "");
    items.addStringForCore("CoreSight Sink Disabled Reason", "ETB is powered down", false, 9);
    EXPECT_EQ(check("Trace Sink", items), "ETB is powered down");  // the switch is on by default
    // Only the exact name Trace Sink brings in the reason; Trace sink passes.
    EXPECT_EQ(check("Trace sink", items), "");

    // With the switch off (in a child, so this process keeps its switch).
    kvt_test::ChildResult r = kvt_test::runInChild([&items] {
        // The switch is turned off only in the child. Exit code 0 means the check passed and left
        // no message.
        GSwitch_Set(&gsw_ReportHWTraceUnavailableKey, 0);
        char* error = nullptr;
        return validate_coresight_options("Trace Sink", &items, &error) && !error ? 0 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}
