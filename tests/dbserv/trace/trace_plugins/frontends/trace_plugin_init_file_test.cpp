/*
 * Tests TracePluginInit's load and save of the JSON init file. Each test writes a file into a
 * temporary directory, builds a Loaded record, loads or saves, and then checks the record and the
 * init data, config items and app info it points to. The tests pin down the defaults for absent
 * keys, how mismatched paired arrays are cut to the shorter length, the exact last message for
 * each unusable file, the key order save writes, and which fields survive a save followed by a
 * load.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_init_file.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_setup.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// The three objects every load needs. An empty config_data fails the load, so the smallest
// config_data that works carries tgt_options with items and gui_label.
const std::string kSections =
    "\"init_data\":{},\"config_data\":{\"tgt_options\":{\"items\":[],\"gui_label\":\"\"}},\"app_info\":{}";

// A record wired to fresh parts, as the direct front end builds it.
struct Loaded {
    TracePluginInitData init;
    TraceConfigItems items;
    TraceAppInfo app;
    TracePluginInit record;
    // The record holds only pointers to the other members. It is declared after them, so it is
    // destroyed first, and the parts it points to outlive it.
    Loaded()
    {
        record.initData = &init;
        record.appInfo = &app;
        record.config.items = &items;
    }
    // Runs TracePluginInitData_clear on the init data before its storage goes away.
    ~Loaded() { TracePluginInitData_clear(&init); }
};

}  // namespace

TEST(TracePluginInit, SmallestFileLoadsWithDefaults)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("init.json");
    kvt_test::writeFile(path, "{" + kSections + "}");
    Loaded l;
    // A nonzero arch set before the load shows that load writes the default 0 over it rather than
    // leaving the old value.
    l.init.arch = 48;
    ASSERT_TRUE(l.record.load(path.c_str()));
    EXPECT_EQ(l.init.arch, 0) << "no decoder exists for arch 0";
    // traceserv_is_x86_64 reads as true when the file does not give it.
    EXPECT_TRUE(l.init.traceserv_is_x86_64);
    EXPECT_EQ(l.record.execName, nullptr);
    EXPECT_EQ(l.record.numSymbols, 0u);
    EXPECT_EQ(l.record.numSwitches, 0u);

    // An explicit null exec_name loads the same as an absent one.
    kvt_test::writeFile(path, "{\"exec_name\":null," + kSections + "}");
    Loaded n;
    ASSERT_TRUE(n.record.load(path.c_str()));
    EXPECT_EQ(n.record.execName, nullptr);
}

TEST(TracePluginInit, PairsAreCutToTheShorterArray)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("init.json");
    kvt_test::writeFile(path,
                        "{\"symbol_start_addrs\":[1,2,3],\"symbol_end_addrs\":[10,20],"
                        "\"xswitch_names\":[\"A\"],\"xswitch_values\":[true,false]," +
                            kSections + "}");
    Loaded l;
    // Messages are captured before the load starts, so the cut warnings are counted.
    kvt_test::MessageCapture cap;
    ASSERT_TRUE(l.record.load(path.c_str()));
    // With 3 start addresses and 2 end addresses the pair count becomes 2. Likewise 1 switch name
    // with 2 values gives 1 switch.
    ASSERT_EQ(l.record.numSymbols, 2u);
    EXPECT_EQ(l.record.symbolStarts[1], 2u);
    EXPECT_EQ(l.record.symbolEnds[1], 20u);
    ASSERT_EQ(l.record.numSwitches, 1u);
    EXPECT_STREQ(l.record.switchNames[0], "A");
    EXPECT_EQ(l.record.switchValues[0], 1);
    EXPECT_EQ(cap.messages().size(), 2u) << "each cut pair is warned about";
}

TEST(TracePluginInit, UnusableFilesFailTheLoad)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("init.json");
    // Shared by the three cases that each leave out one required section.
    const std::string needed = ": \"init_data\", \"config_data\" and \"app_info\" objects are needed";
    struct Case {
        std::string text;
        std::string reason;  // the last message, after "Init file PATH"
    };
    // Only the last message is compared, so a case may also log earlier messages.
    const Case cases[] = {
        {"", " is not valid JSON: line 1, column 1: unexpected end of input, expected a value"},
        {"not json", " is not valid JSON: line 1, column 1: unable to parse null"},
        {"[1,2]", ": not a JSON object"},
        {"{\"config_data\":{\"tgt_options\":{\"items\":[],\"gui_label\":\"\"}},\"app_info\":{}}", needed},
        {"{\"init_data\":{},\"app_info\":{}}", needed},
        {"{\"init_data\":{},\"config_data\":{\"tgt_options\":{\"items\":[],\"gui_label\":\"\"}}}", needed},
        {"{\"init_data\":{},\"config_data\":{},\"app_info\":{}}",
         ": \"config_data\" lacks convertible \"tgt_options\""},
        {"{\"symbol_start_addrs\":[\"x\"],\"symbol_end_addrs\":[1]," + kSections + "}",
         ": symbol addresses must be integers"},
        {"{\"xswitch_names\":[\"A\"],\"xswitch_values\":[1]," + kSections + "}",
         ": switch 0 needs a name and true or false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kvt_test::writeFile(path, c.text);
        // A fresh Loaded for each case, so nothing one failed load filled in carries into the next
        // case.
        Loaded l;
        kvt_test::MessageCapture cap;
        EXPECT_FALSE(l.record.load(path.c_str()));
        ASSERT_FALSE(cap.messages().empty());
        // Every reason is prefixed with the path, as in "Init file <path>: not a JSON object".
        EXPECT_EQ(cap.messages().back().text, "Init file " + path + c.reason);
    }
    Loaded missing;
    // A file that does not exist only has to fail; no message text is checked.
    EXPECT_FALSE(missing.record.load(env.file("none.json").c_str()));
}

TEST(TracePluginInit, SaveThenLoadGivesTheSameRecord)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("init.json");
    Loaded out;
    out.init.arch = 48;
    out.init.core_num = 3;
    out.init.traceserv_is_x86_64 = false;
    out.record.execName = gen_strdup("app.elf");
    out.record.numSymbols = 1;
    // One element of 8 bytes, sized for a single uint64_t.
    out.record.symbolStarts = static_cast<uint64_t*>(gen_alloc_hook(1, 8));
    out.record.symbolEnds = static_cast<uint64_t*>(gen_alloc_hook(1, 8));
    out.record.symbolStarts[0] = 0x1000;
    out.record.symbolEnds[0] = 0x1100;
    out.record.numSwitches = 1;
    out.record.switchNames = static_cast<char**>(gen_alloc_hook(1, sizeof(char*)));
    out.record.switchValues = static_cast<uint8_t*>(gen_alloc_hook(1, 1));
    out.record.switchNames[0] = gen_strdup("2440");
    out.record.switchValues[0] = 1;
    out.record.config.maxGapSet = true;
    out.record.config.maxGap = 7;
    out.items.addBool("STM Output Enabled", true, false);
    TraceTaskInfo t;
    t.set(0, 5, 0, "main", 0);
    out.app.appendTask(t);
    ASSERT_TRUE(out.record.save(path.c_str()));

    const std::string text = kvt_test::readFile(path);
    // Each key is searched from where the previous one started, so save must write the keys in
    // this order.
    const char* order[] = {
        "\"exec_name\"",      "\"symbol_start_addrs\"", "\"symbol_end_addrs\"", "\"xswitch_names\"",
        "\"xswitch_values\"", "\"init_data\"",          "\"config_data\"",      "\"app_info\""};
    size_t at = 0;
    for (const char* key : order) {
        const size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }

    Loaded in;
    ASSERT_TRUE(in.record.load(path.c_str()));
    EXPECT_STREQ(in.record.execName, "app.elf");
    ASSERT_EQ(in.record.numSymbols, 1u);
    EXPECT_EQ(in.record.symbolStarts[0], 0x1000u);
    EXPECT_EQ(in.record.symbolEnds[0], 0x1100u);
    ASSERT_EQ(in.record.numSwitches, 1u);
    EXPECT_STREQ(in.record.switchNames[0], "2440");
    EXPECT_EQ(in.init.arch, 48);
    EXPECT_EQ(in.init.core_num, 3);
    // The false written before the save is not in the file, so the value reads back as the default
    // true.
    EXPECT_TRUE(in.init.traceserv_is_x86_64) << "not carried: reads back as true";
    EXPECT_TRUE(in.record.config.maxGapSet);
    EXPECT_EQ(in.record.config.maxGap, 7u);
    EXPECT_TRUE(in.items.getBool("STM Output Enabled"));
    ASSERT_EQ(in.app.num_tasks, 1);
    EXPECT_STREQ(in.app.task_info[0].name, "main");
}
