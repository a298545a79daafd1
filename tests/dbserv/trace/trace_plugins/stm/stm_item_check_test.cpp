// The configuration warnings of items the decoder reads other than their
// user meant: Bool items that are neither On nor Off (read as Off), and
// misspelt item names (no effect), with the nearest name the decoder reads.
// Configurations that the system builds, the golden cases and the bundled
// sample draw none.
#include "dbserv/trace/trace_plugins/stm/stm_item_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_etm.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

const std::string kRoot = KVT_TEST_SOURCE_DIR;

// An item with its value exactly as given (null: no value).
void addRaw(TraceConfigItems& items, uint32_t type, const char* name, const char* value)
{
    TraceConfigItem* item = items.addItem(type, name, "", false);
    gen_free_hook(item->value);
    item->value = value ? gen_strdup(value) : nullptr;
}

// An item as written: its type, name and value (null: none).
struct RawItemCase {
    uint32_t type;
    const char* name;
    const char* value;
};

std::vector<std::string> warningsOf(const TraceConfigItems& items)
{
    return stm_item_warnings(items);
}

std::string boolWarning(const std::string& name, const std::string& value)
{
    return "The Bool item \"" + name + "\" is \"" + value +
           "\", which the decoder reads as Off: a Bool item is \"On\" or \"Off\" (in upper or lower case).";
}

}  // namespace

// Every Bool item the decoder reads, with each value that is not On or Off:
// one warning naming the item and the value, and the decoder reads Off. On
// and Off in any case, and an item without a value, draw none.
TEST(StmItemCheck, BoolItemsThatAreNeitherOnNorOffAreNamed)
{
    const char* const wrong[] = {"true", "yes", "1", "", "0n", "On ", "enabled"};
    const struct {
        const char* value;
        bool reads;
    } right[] = {{"On", true}, {"on", true}, {"ON", true}, {"Off", false}, {"off", false}, {"OFF", false}};
    for (const STMItemRead& read : stm_items_read()) {
        if (read.type != TRACE_CONFIG_BOOL) continue;
        SCOPED_TRACE(read.name);
        for (const char* value : wrong) {
            SCOPED_TRACE(std::string("\"") + value + "\"");
            TraceConfigItems items;
            addRaw(items, TRACE_CONFIG_BOOL, read.name, value);
            EXPECT_FALSE(items.getBool(read.name));
            EXPECT_EQ(warningsOf(items), std::vector<std::string>{boolWarning(read.name, value)});
        }
        for (const auto& r : right) {
            SCOPED_TRACE(r.value);
            TraceConfigItems items;
            addRaw(items, TRACE_CONFIG_BOOL, read.name, r.value);
            EXPECT_EQ(items.getBool(read.name), r.reads);
            EXPECT_TRUE(warningsOf(items).empty());
        }
        TraceConfigItems none;
        addRaw(none, TRACE_CONFIG_BOOL, read.name, nullptr);
        EXPECT_TRUE(warningsOf(none).empty());
    }
}

// The cases a user meets, in one list: one warning per item at fault, in
// the list's order, per-core items included; Bool items the decoder does
// not read, a second item of a name (not read) and groups draw none.
TEST(StmItemCheck, EachItemAtFaultDrawsOneWarningInOrder)
{
    TraceConfigItems items;
    addRaw(items, TRACE_CONFIG_BOOL, "STM Raw Data Packet", "true");
    addRaw(items, TRACE_CONFIG_BOOL, "HSST", "yes");
    addRaw(items, TRACE_CONFIG_BOOL, "ETM Separate Streams", "1");
    addRaw(items, TRACE_CONFIG_BOOL, "Enable Trace (Core 2)", "TRUE");
    addRaw(items, TRACE_CONFIG_BOOL, "hsst", "maybe");  // a second "HSST": not read
    addRaw(items, TRACE_CONFIG_BOOL, "Cycle Accurate", "true");
    addRaw(items, TRACE_CONFIG_GROUP, "STM Raw Data Packets", nullptr);
    addRaw(items, TRACE_CONFIG_BOOL, "STM Output Enabled", "On");
    EXPECT_EQ(warningsOf(items), (std::vector<std::string>{
                                     boolWarning("STM Raw Data Packet", "true"),
                                     boolWarning("HSST", "yes"),
                                     boolWarning("ETM Separate Streams", "1"),
                                     boolWarning("Enable Trace (Core 2)", "TRUE"),
                                 }));
}

// Only the first item of a name is checked and warned of, and whether the
// configuration holds a name counts every item wherever it stands. Names
// are the same by findItem's rule: ASCII case is ignored, blanks are not.
TEST(StmItemCheck, TheFirstItemOfANameIsCheckedAndEveryItemIsHeld)
{
    const std::string nearest = "\"), so it has no effect; the nearest name the decoder reads is \"";
    const std::string everyCore = " for every core, without a \"(Core N)\" suffix";
    struct Case {
        const char* name;
        std::vector<RawItemCase> items;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"a name given twice: the first is warned of",
         {{TRACE_CONFIG_BOOL, "HSST", "yes"}, {TRACE_CONFIG_BOOL, "hsst", "maybe"}},
         {boolWarning("HSST", "yes")}},
        {"a name given twice: the first is read and is right",
         {{TRACE_CONFIG_BOOL, "HSST", "On"}, {TRACE_CONFIG_BOOL, "HSST", "yes"}},
         {}},
        {"a misspelt name given twice draws one warning",
         {{TRACE_CONFIG_BOOL, "HSTT", "On"}, {TRACE_CONFIG_BOOL, "hstt", "Off"}},
         {"The decoder reads no item named \"HSTT\" (value \"On" + nearest +
          "HSST\", which the configuration does not hold, so it reads as Off."}},
        {"a trailing blank makes another name",
         {{TRACE_CONFIG_BOOL, "HSST", "On"}, {TRACE_CONFIG_BOOL, "HSST ", "yes"}},
         {"The decoder reads no item named \"HSST \" (value \"yes" + nearest + "HSST\"."}},
        {"the nearest name held after the misspelt one, in another case",
         {{TRACE_CONFIG_BOOL, "HSTT", "On"}, {TRACE_CONFIG_BOOL, "hsst", "On"}},
         {"The decoder reads no item named \"HSTT\" (value \"On" + nearest + "HSST\"."}},
        {"the name read for every core held after the per-core one",
         {{TRACE_CONFIG_BOOL, "HSST (Core 2)", "On"}, {TRACE_CONFIG_BOOL, "HSST", "On"}},
         {"The decoder reads no item named \"HSST (Core 2)\" (value \"On\"), so it has no effect: the "
          "decoder reads \"HSST\"" +
          everyCore + "."}},
        {"an item without a name is passed over",
         {{TRACE_CONFIG_BOOL, nullptr, "yes"}, {TRACE_CONFIG_BOOL, "HSST", "yes"}},
         {boolWarning("HSST", "yes")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceConfigItems items;
        for (const RawItemCase& item : c.items) addRaw(items, item.type, item.name, item.value);
        EXPECT_EQ(warningsOf(items), c.warnings);
    }
}

namespace {

const char* typeName(uint32_t type)
{
    switch (type) {
        case TRACE_CONFIG_BOOL:
            return "Bool";
        case TRACE_CONFIG_NUM:
            return "Num";
        case TRACE_CONFIG_STRING:
            return "String";
        case TRACE_CONFIG_CHOICE:
            return "Choice";
        default:
            return "group";
    }
}

// A value the item's type holds.
const char* valueOfType(uint32_t type)
{
    switch (type) {
        case TRACE_CONFIG_BOOL:
            return "On";
        case TRACE_CONFIG_NUM:
            return "0x10";
        case TRACE_CONFIG_GROUP:
            return nullptr;
        default:
            return "out.bin";
    }
}

// An item as the decoder's accessor for its type reads it, as text.
std::string readAs(const TraceConfigItems& items, const char* name, uint32_t type)
{
    switch (type) {
        case TRACE_CONFIG_BOOL:
            return items.getBool(name) ? "On" : "Off";
        case TRACE_CONFIG_NUM:
            return std::to_string(items.getNum(name));
        case TRACE_CONFIG_CHOICE:
            return std::to_string(items.getChoiceInt(name));
        default: {
            const char* text = items.getString(name);
            return text ? std::string("\"") + text + "\"" : "no text";
        }
    }
}

// The decoder set up as the items make it, and the warnings its
// configuration draws.
std::vector<std::string> configuredWarnings(const TraceConfigItems& items, int32_t core = 1)
{
    TracePluginSTMSupport support;
    support.setup_stm_outputs(&items, core, true, nullptr);
    return stm_item_warnings(items, stm_outputs_in_use(support));
}

}  // namespace

// Every item the decoder reads, given as each type its accessor does not
// read: one warning naming the item, its type, the type read and what the
// decode reads instead, which is what the accessor gives (the library's
// own line about the accessor stays). A String item is also read from a
// Choice item, whose value it reads.
TEST(StmItemCheck, ItemsOfAnotherTypeThanReadAreNamedWithWhatIsRead)
{
    const uint32_t types[] = {TRACE_CONFIG_BOOL, TRACE_CONFIG_STRING, TRACE_CONFIG_NUM, TRACE_CONFIG_CHOICE,
                              TRACE_CONFIG_GROUP};
    const std::string said[] = {"the decode reads it as Off", "the decode reads no text",
                                "the decode reads it as 0", "the decode reads the choice integer 0"};
    const std::string read[] = {"Off", "no text", "0", "0"};
    for (const STMItemRead& r : stm_items_read()) {
        for (uint32_t type : types) {
            SCOPED_TRACE(std::string(r.name) + " as " + typeName(type));
            TraceConfigItems items;
            addRaw(items, type, r.name, valueOfType(type));
            kvt_test::MessageCapture capture;
            const std::string got = readAs(items, r.name, r.type);
            const bool readable =
                type == r.type || (r.type == TRACE_CONFIG_STRING && type == TRACE_CONFIG_CHOICE);
            if (readable) {
                EXPECT_TRUE(warningsOf(items).empty()) << testing::PrintToString(warningsOf(items));
                continue;
            }
            EXPECT_EQ(got, read[r.type]);
            ASSERT_EQ(capture.texts().size(), 1u);
            EXPECT_NE(capture.texts()[0].find("called on non-"), std::string::npos) << capture.texts()[0];
            std::string what = said[r.type];
            const std::string name = r.name;
            if (name == "STM Output File" || name == "IET Output File")
                what = "the decode reads no file name";
            if (name == "Trace Sink") what += ", the trace port";
            EXPECT_EQ(warningsOf(items),
                      std::vector<std::string>{"\"" + name + "\" is a " + typeName(type) + " item, not a " +
                                               typeName(r.type) + ": " + what + ". Give it as a " +
                                               typeName(r.type) + " item."});
            if (!r.per_core) continue;
            // A core's own item is read as that core's.
            TraceConfigItems core;
            addRaw(core, r.type, r.name, valueOfType(r.type));
            addRaw(core, type, (name + " (Core 2)").c_str(), valueOfType(type));
            EXPECT_EQ(warningsOf(core),
                      std::vector<std::string>{"\"" + name + " (Core 2)\" is a " + typeName(type) +
                                               " item, not a " + typeName(r.type) + ": " + what +
                                               ". Give it as a " + typeName(r.type) + " item."});
        }
    }
}

// The output items as a decoder sets them up: the ID item that named the
// streams has its own warning (told apart from its type here), an ID item
// not in use is named like any other; an output file item that gives the
// writer no name says that the file cannot be opened (a Num, a String
// without a value or an empty one), where the output is set up; the second
// core of an IET pair writes to a name of its own ("_2") and is told only
// the type.
TEST(StmItemCheck, OutputItemsAreNamedAsTheDecoderUsesThem)
{
    const std::string stops =
        ", so the decode has no file to open: from the Decode that first has a byte to write on, every "
        "Decode "
        "is answered with stop reason 3 (\"Unable to open : No such file or directory\") and nothing is "
        "written";
    struct Case {
        const char* name;
        std::vector<RawItemCase> items;
        int32_t core;
        std::vector<std::string> warnings;
    };
    const std::vector<RawItemCase> stm = {{TRACE_CONFIG_BOOL, "STM Separate Plugin", "On"},
                                          {TRACE_CONFIG_BOOL, "STM Output Enabled", "On"}};
    auto with = [](std::vector<RawItemCase> a, const std::vector<RawItemCase>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"the ID item in use as a String",
         with(stm, {{TRACE_CONFIG_STRING, "STM Output File", "out.bin"},
                    {TRACE_CONFIG_STRING, "STM CoreSight Id", "0x10"}}),
         1,
         {}},
        {"the ID item not in use as a String",
         with(stm, {{TRACE_CONFIG_STRING, "STM Output File", "out.bin"},
                    {TRACE_CONFIG_NUM, "STM CoreSight Id", "0x10"},
                    {TRACE_CONFIG_STRING, "IET CoreSight Id", "0x11"}}),
         1,
         {"\"IET CoreSight Id\" is a String item, not a Num: the decode reads it as 0. Give it as a Num "
          "item."}},
        {"the file as a Num",
         with(stm,
              {{TRACE_CONFIG_NUM, "STM Output File", "0x5"}, {TRACE_CONFIG_NUM, "STM CoreSight Id", "0x10"}}),
         1,
         {"\"STM Output File\" is a Num item, not a String: the decode reads no file name" + stops +
          ". Give it as a String item."}},
        {"the file as a Bool, the output not set up (core 2)",
         with(stm,
              {{TRACE_CONFIG_BOOL, "STM Output File", "On"}, {TRACE_CONFIG_NUM, "STM CoreSight Id", "0x10"}}),
         2,
         {"\"STM Output File\" is a Bool item, not a String: the decode reads no file name. Give it as a "
          "String "
          "item."}},
        {"the file empty",
         with(stm,
              {{TRACE_CONFIG_STRING, "STM Output File", ""}, {TRACE_CONFIG_NUM, "STM CoreSight Id", "0x10"}}),
         1,
         {"\"STM Output File\" is \"\": the decode reads no file name" + stops +
          ". Give the output file's name."}},
        {"the file without a value",
         with(stm, {{TRACE_CONFIG_STRING, "STM Output File", nullptr},
                    {TRACE_CONFIG_NUM, "STM CoreSight Id", "0x10"}}),
         1,
         {"\"STM Output File\" has no value: the decode reads no file name" + stops +
          ". Give the output file's name."}},
        {"the IET file as a Num, core A",
         {{TRACE_CONFIG_BOOL, "STM Separate Plugin", "On"},
          {TRACE_CONFIG_BOOL, "IET Output Enabled", "On"},
          {TRACE_CONFIG_NUM, "IET Output File", "0x5"},
          {TRACE_CONFIG_STRING, "IET CoreSight Ids", "0x10,0x11"}},
         1,
         {"\"IET Output File\" is a Num item, not a String: the decode reads no file name" + stops +
          ". Give it as a String item."}},
        {"the IET file as a Num, core B",
         {{TRACE_CONFIG_BOOL, "STM Separate Plugin", "On"},
          {TRACE_CONFIG_BOOL, "IET Output Enabled", "On"},
          {TRACE_CONFIG_NUM, "IET Output File", "0x5"},
          {TRACE_CONFIG_STRING, "IET CoreSight Ids", "0x10,0x11"},
          {TRACE_CONFIG_NUM, "Multicore First Core", "0x1"},
          {TRACE_CONFIG_NUM, "Multicore Last Core", "0x21"},
          {TRACE_CONFIG_BOOL, "Enable Trace (Core 1)", "On"},
          {TRACE_CONFIG_BOOL, "Probeserv TraceSession (Core 1)", "On"},
          {TRACE_CONFIG_NUM, "Trace Architecture (Core 1)", "0x30"},
          {TRACE_CONFIG_BOOL, "Enable Trace (Core 33)", "On"},
          {TRACE_CONFIG_BOOL, "Probeserv TraceSession (Core 33)", "On"},
          {TRACE_CONFIG_NUM, "Trace Architecture (Core 33)", "0x30"}},
         33,
         {"\"IET Output File\" is a Num item, not a String: the decode reads no file name. Give it as a "
          "String "
          "item."}},
        {"the IET list as a Num (no ID set up)",
         {{TRACE_CONFIG_BOOL, "STM Separate Plugin", "On"},
          {TRACE_CONFIG_BOOL, "IET Output Enabled", "On"},
          {TRACE_CONFIG_STRING, "IET Output File", "iet.bin"},
          {TRACE_CONFIG_NUM, "IET CoreSight Ids", "0x10"}},
         1,
         {"\"IET CoreSight Ids\" is a Num item, not a String: the decode reads no text. Give it as a String "
          "item."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceConfigItems items;
        for (const RawItemCase& r : c.items) addRaw(items, r.type, r.name, r.value);
        kvt_test::MessageCapture capture;  // (the library's lines about the accessors)
        EXPECT_EQ(configuredWarnings(items, c.core), c.warnings);
    }
}

// A core number on an item that the decoder reads for every core names the
// item and the name the decoder reads; items read per core (or per trace
// sink) draw nothing with one, and a Bool value of an item not read is not
// told apart.
TEST(StmItemCheck, ACoreNumberOnAnItemReadForEveryCoreIsNamed)
{
    const std::string everyCore = " for every core, without a \"(Core N)\" suffix";
    struct Case {
        RawItemCase item;
        const char* held;  // an item of that name held beside it (Bool "On"), or null
        std::string warning;
    };
    const Case cases[] = {
        {{TRACE_CONFIG_BOOL, "STM Raw Data Packet (Core 1)", "On"},
         nullptr,
         "The decoder reads no item named \"STM Raw Data Packet (Core 1)\" (value \"On\"), so it has no "
         "effect: "
         "the decoder reads \"STM Raw Data Packet\"" +
             everyCore + "; the configuration does not hold it, so it reads as Off."},
        {{TRACE_CONFIG_BOOL, "HSST (Core 2)", "yes"},
         "HSST",
         "The decoder reads no item named \"HSST (Core 2)\" (value \"yes\"), so it has no effect: the "
         "decoder "
         "reads \"HSST\"" +
             everyCore + "."},
        {{TRACE_CONFIG_CHOICE, "trace sink (Core -1)", nullptr},
         nullptr,
         "The decoder reads no item named \"trace sink (Core -1)\", so it has no effect: the decoder reads "
         "\"Trace Sink\"" +
             everyCore + "; the configuration does not hold it, so it reads as the choice integer 0."},
        {{TRACE_CONFIG_GROUP, "HSST (Core 1)", nullptr}, nullptr, ""},
        {{TRACE_CONFIG_BOOL, "Enable Trace (Core 1)", "On"}, nullptr, ""},
        {{TRACE_CONFIG_NUM, "Trace Architecture (Core 33)", "0x30"}, nullptr, ""},
        {{TRACE_CONFIG_NUM, "ETR Base Address from probe (Core 5)", "0x1000"}, nullptr, ""},
        {{TRACE_CONFIG_STRING, "CoreSight Sink Disabled Reason (Core 83)", "busy"}, nullptr, ""},
        {{TRACE_CONFIG_BOOL, "STM Raw Data Packet (Core one)", "On"}, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item.name);
        TraceConfigItems items;
        if (c.held) addRaw(items, TRACE_CONFIG_BOOL, c.held, "On");
        addRaw(items, c.item.type, c.item.name, c.item.value);
        const std::vector<std::string> warnings = warningsOf(items);
        if (c.warning.empty())
            EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
        else
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
}

// A name that no part of a trace session reads but that lies close to one
// the decoder reads is named with that name; whether the configuration
// holds the nearest item says how it reads. Names far from every read
// name (items of other tools), names the decoder reads in another case,
// and names other parts read draw none.
TEST(StmItemCheck, MisspeltItemNamesAreNamedWithTheNearestReadName)
{
    const std::string noEffect = "\"), so it has no effect; the nearest name the decoder reads is \"";
    struct Case {
        uint32_t type;
        const char* name;
        const char* value;
        const char* held;     // an item the configuration holds beside it (Bool "On"), or null
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {TRACE_CONFIG_BOOL, "STM Raw Data Packets", "On", nullptr,
         "The decoder reads no item named \"STM Raw Data Packets\" (value \"On" + noEffect +
             "STM Raw Data Packet\", which the configuration does not hold, so it reads as Off."},
        {TRACE_CONFIG_NUM, "STM CoreSight Ids", "0x10", nullptr,
         "The decoder reads no item named \"STM CoreSight Ids\" (value \"0x10" + noEffect +
             "STM CoreSight Id\", which the configuration does not hold, so it reads as 0."},
        {TRACE_CONFIG_STRING, "STM Output Fil", "out.bin", nullptr,
         "The decoder reads no item named \"STM Output Fil\" (value \"out.bin" + noEffect +
             "STM Output File\", which the configuration does not hold, so it reads as no text."},
        {TRACE_CONFIG_CHOICE, "Trace Sinks", "ETB", nullptr,
         "The decoder reads no item named \"Trace Sinks\" (value \"ETB" + noEffect +
             "Trace Sink\", which the configuration does not hold, so it reads as the choice integer 0."},
        {TRACE_CONFIG_BOOL, "HSST ", "On", nullptr,
         "The decoder reads no item named \"HSST \" (value \"On" + noEffect +
             "HSST\", which the configuration does not hold, so it reads as Off."},
        {TRACE_CONFIG_BOOL, "STM Output Enable", "On", "STM Output Enabled",
         "The decoder reads no item named \"STM Output Enable\" (value \"On" + noEffect +
             "STM Output Enabled\"."},
        {TRACE_CONFIG_BOOL, "Enable Trase (Core 1)", nullptr, nullptr,
         "The decoder reads no item named \"Enable Trase (Core 1)\", so it has no effect; the nearest name "
         "the decoder reads is \"Enable Trace\", which the configuration does not hold, so it reads as Off."},
        {TRACE_CONFIG_BOOL, "stm raw data packet", "On", nullptr, ""},
        {TRACE_CONFIG_NUM, "Trace Architecture (Core 3)", "0x30", nullptr, ""},
        {TRACE_CONFIG_BOOL, "Timestamps in packets", "On", nullptr, ""},
        {TRACE_CONFIG_BOOL, "HTM Output Enabled", "On", nullptr, ""},
        {TRACE_CONFIG_NUM, "HTM CoreSight ID", "0x10", nullptr, ""},
        {TRACE_CONFIG_BOOL, "Frobnicate Output", "On", nullptr, ""},
        {TRACE_CONFIG_BOOL, "HSTT", "On", nullptr,
         "The decoder reads no item named \"HSTT\" (value \"On" + noEffect +
             "HSST\", which the configuration does not hold, so it reads as Off."},
        {TRACE_CONFIG_BOOL, "HSST Mode", "On", nullptr, ""},
        // Names of 8 letters or more lie within two edits, shorter ones
        // within one: "ETR Size" has 8.
        {TRACE_CONFIG_NUM, "ETR Szie", "0x400", nullptr,
         "The decoder reads no item named \"ETR Szie\" (value \"0x400" + noEffect +
             "ETR Size\", which the configuration does not hold, so it reads as 0."},
        {TRACE_CONFIG_NUM, "ETR Sz", "0x400", nullptr,
         "The decoder reads no item named \"ETR Sz\" (value \"0x400" + noEffect +
             "ETR Size\", which the configuration does not hold, so it reads as 0."},
        {TRACE_CONFIG_NUM, "ETR S", "0x400", nullptr, ""},
        {TRACE_CONFIG_BOOL, "SHST", "On", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceConfigItems items;
        if (c.held) addRaw(items, TRACE_CONFIG_BOOL, c.held, "On");
        addRaw(items, c.type, c.name, c.value);
        const std::vector<std::string> warnings = warningsOf(items);
        if (c.warning.empty())
            EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
        else
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
}

namespace {

// Item names the decoder's sources read, by accessor: the first argument
// of a reading accessor, and names chosen into `required` before one.
struct NamesRead {
    std::set<std::string> all;
    std::set<std::string> bools;
    std::set<std::string> perCore;  // read with a ForCore accessor
};

NamesRead decoderNamesRead()
{
    std::vector<std::string> files;
    for (const char* dir : {"core", "stm", "frontends", "tasktrace"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(kRoot) /
                                                                     "src/dbserv/trace/trace_plugins" / dir))
            if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h")
                files.push_back(entry.path().string());
    }
    files.push_back(kRoot + "/src/dbserv/trace/traceconfigitems_coresight.cpp");
    static const std::regex accessor(
        R"re(\b(getBool|getNum|getString|getChoiceInt|findItem)(\(\s*"([^"]+)"\s*\)|ForCore\(\s*"([^"]+)"\s*,))re");
    static const std::regex chosen(R"(\brequired\s*=\s*"([^"]+)\")");
    NamesRead names;
    for (const std::string& file : files) {
        const std::string text = kvt_test::readFile(file);
        for (std::sregex_iterator it(text.begin(), text.end(), accessor), end; it != end; ++it) {
            const std::string name = (*it)[3].matched ? (*it)[3].str() : (*it)[4].str();
            names.all.insert(name);
            if ((*it)[1].str() == "getBool") names.bools.insert(name);
            if ((*it)[4].matched) names.perCore.insert(name);
        }
        for (std::sregex_iterator it(text.begin(), text.end(), chosen), end; it != end; ++it) {
            names.all.insert((*it)[1].str());
            names.bools.insert((*it)[1].str());  // read with getBool(required)
        }
    }
    return names;
}

}  // namespace

// The decoder's list of the items it reads is the one its sources read: a
// new item read there fails this test until the list has it (else a
// configuration holding it would be told it has no effect), and so does a
// new read of an item per core (else its per-core items would be).
TEST(StmItemCheck, TheItemsReadAreThoseTheSourcesRead)
{
    const NamesRead scanned = decoderNamesRead();
    ASSERT_GT(scanned.all.size(), 40u);
    std::set<std::string> listed;
    std::set<std::string> listedBools;
    std::set<std::string> listedPerCore;
    for (const STMItemRead& r : stm_items_read()) {
        listed.insert(r.name);
        if (r.type == TRACE_CONFIG_BOOL) listedBools.insert(r.name);
        if (r.per_core) listedPerCore.insert(r.name);
    }
    EXPECT_EQ(listed, scanned.all);
    EXPECT_EQ(listedBools, scanned.bools);
    EXPECT_EQ(listedPerCore, scanned.perCore);
}

// No item that another part of the system reads or builds draws a name
// warning: every name the sources pass to an item accessor, and the items
// of the ETM, PTM and CoreSight option sets built for cores of each
// architecture, with the per-core items and groups.
TEST(StmItemCheck, ItemsOtherPartsReadDrawNoWarning)
{
    std::set<std::string> names;
    std::set<std::string> perCore;  // with a ForCore accessor
    static const std::regex accessor(
        R"re(\b((get|set|add|find|apply|remove|is)[A-Za-z]*)\(\s*"([A-Za-z][^"%\\]*)")re");
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(kRoot) / "src")) {
        if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
        const std::string text = kvt_test::readFile(entry.path().string());
        for (std::sregex_iterator it(text.begin(), text.end(), accessor), end; it != end; ++it) {
            names.insert((*it)[3].str());
            const std::string function = (*it)[1].str();
            if (function.size() > 7 && function.compare(function.size() - 7, 7, "ForCore") == 0)
                perCore.insert((*it)[3].str());
        }
    }
    ASSERT_GT(names.size(), 100u);
    ASSERT_GT(perCore.size(), 20u);
    // (Items the decoder reads are given as the type it reads, which
    // another part reads them as too.)
    auto typeOf = [](const std::string& name) {
        for (const STMItemRead& r : stm_items_read()) {
            if (name == r.name) return r.type;
        }
        return static_cast<uint32_t>(TRACE_CONFIG_NUM);
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TraceConfigItems items;
        addRaw(items, typeOf(name), name.c_str(), valueOfType(typeOf(name)));
        EXPECT_TRUE(warningsOf(items).empty()) << testing::PrintToString(warningsOf(items));
    }
    for (const std::string& name : perCore) {
        const std::string core = name + " (Core 2)";
        SCOPED_TRACE(core);
        TraceConfigItems items;
        addRaw(items, typeOf(name), core.c_str(), valueOfType(typeOf(name)));
        EXPECT_TRUE(warningsOf(items).empty()) << testing::PrintToString(warningsOf(items));
    }

    const uint32_t archs[] = {TRACE_ARCH_ETMV1, TRACE_ARCH_ETMV3_14, TRACE_ARCH_ETMV3_32,
                              TRACE_ARCH_PTM,   TRACE_ARCH_ETM4,     TRACE_ARCH_STM};
    for (uint32_t arch : archs) {
        SCOPED_TRACE("architecture " + std::to_string(arch));
        TraceConfigItems built;
        TraceConfigItemDescTable table{};
        get_etm_option_table(arch, &table);
        EXPECT_TRUE(TraceConfigItems_Populate(&built, &table));
        for (int32_t core = 1; core <= 2; core++) {
            add_core_options(&built, core, arch, "Trace");
            add_data_trace_options(&built, core, "Trace");
        }
        for (int32_t i = 0; i < etm4_id_field_count; i++) built.addNum(etm4_id_fields[i].name, 0, true);
        for (int32_t i = 0; i < etm_core_trace_item_count; i++) {
            if (!built.findItem(etm_core_trace_items[i])) built.addBool(etm_core_trace_items[i], true, false);
        }
        infer_branch_target_option(&built);
        buffer_size_from_sink(&built);
        ASSERT_GT(built.count(), 40);
        EXPECT_TRUE(warningsOf(built).empty()) << testing::PrintToString(warningsOf(built));
    }
}

// The configurations of the golden cases and of the bundled sample draw
// no warning: no item at fault and an ID item that names a source.
TEST(StmItemCheck, TheGoldenCasesAndTheSampleDrawNoWarning)
{
    std::vector<std::string> inits = {kRoot + "/samples/stm_demo/init.json"};
    for (const auto& entry : std::filesystem::directory_iterator(kRoot + "/tests/golden")) {
        const std::filesystem::path init = entry.path() / "transcript" / "init.json";
        if (std::filesystem::exists(init)) inits.push_back(init.string());
    }
    ASSERT_GT(inits.size(), 5u);
    for (const std::string& file : inits) {
        SCOPED_TRACE(file);
        const std::string text = kvt_test::readFile(file);
        UTString error;
        JsValue* init = JsParse(text.c_str(), error);
        ASSERT_NE(init, nullptr);
        JsValue* config = nullptr;
        JsValue* options = nullptr;
        TraceConfigItems items;
        ASSERT_TRUE(JsValue_ObjGet(init, "config_data", &config) &&
                    JsValue_ObjGet(config, "tgt_options", &options) && items.fromJSON(options));
        EXPECT_TRUE(warningsOf(items).empty()) << testing::PrintToString(warningsOf(items));
        TracePluginSTMSupport support;
        support.setup_stm_outputs(&items, 1, true, nullptr);
        ASSERT_GT(support.id_count(), 0u);
        EXPECT_EQ(stm_id_item_problem(&items, support.ids_item(), support.ids(), support.id_count()), "");
        JsValue_Free(init);
    }
}
