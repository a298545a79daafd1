// The product switch table: lookup, defaults, implication rules, switch
// files and the WhiteBoard synchronisation with fake clients.
#include "shared/config/xswitch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "shared/config/attr_node.h"
#include "shared/config/xswitch_services.h"
#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/indgeninit.h"

namespace {

using kvt_test::EnvVar;
using kvt_test::MessageCapture;
using kvt_test::writeFile;

class XSwitch : public ::testing::Test {
protected:
    // Every test starts from a reset table with defaults and ends the same way. The destructor
    // also clears service_router_proxy and whiteboard_get_hook, so fakes stored there by one test
    // never outlive it.
    XSwitch()
    {
        xswitch_reset_for_testing();
        xswitch_set_defaults();
    }
    ~XSwitch() override
    {
        xswitch_reset_for_testing();
        service_router_proxy = nullptr;
        whiteboard_get_hook = nullptr;
        xswitch_set_defaults();
    }
};

TEST_F(XSwitch, Lookup)
{
    struct Case {
        const char* text;
        int32_t slot;
    };
    // Numeric text may carry trailing white space, but no leading blank or other trailing text.
    // Numbers above the last slot, 5751, are refused, including values past 32 bits that would
    // wrap onto a small slot. Names match without regard to case, and "0" is accepted as a slot.
    const Case cases[] = {
        {"2431", 2431},
        {"2431  ", 2431},
        {"2431\t\n", 2431},
        {"5751", 5751},
        {"5752", -1},
        {"0", 0},
        {"tracesepARATEmarkerstream", 2431},
        {"TRACESEPARATEMARKERSTREAM", 2431},
        {"12abc", -1},
        {" 2431", -1},
        {"4294967301", -1},  // refused, not wrapped onto slot 5
        {"99999999999999999999", -1},
        {"", -1},
        {nullptr, -1},
        {"IntVal", 787},
        {"NoSuchSwitch", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<null>");
        EXPECT_EQ(xswitch_lookup(c.text), c.slot);
    }
    // Slots 0 and 111 are in range yet have no name; 5752 and -1 are out of range.
    EXPECT_EQ(xswitch_name(0), nullptr);
    EXPECT_STREQ(xswitch_name(2431), "TraceSeparateMarkerStream");
    EXPECT_EQ(xswitch_name(111), nullptr);
    EXPECT_EQ(xswitch_name(5752), nullptr);
    EXPECT_EQ(xswitch_name(-1), nullptr);
}

TEST_F(XSwitch, Defaults)
{
    // Every slot the program reads and every slot the rules name, with its
    // default, plus the unnamed slots that default to on.
    const std::pair<int32_t, int> on[] = {
        {219, 1},  {488, 1},  {837, 1},  {2409, 1}, {2423, 1}, {2431, 1}, {2438, 1}, {3185, 1}, {3189, 1},
        {5168, 1}, {5171, 1}, {5172, 1}, {5174, 1}, {5176, 1}, {5178, 1}, {5183, 1}, {5187, 1}, {5641, 1},
        {202, 1},  {203, 1},  {341, 1},  {460, 1},  {462, 1},  {485, 1},  {507, 1},  {701, 1},  {708, 1},
        {928, 1},  {929, 1},  {1232, 1}, {1528, 1}, {1536, 1}, {1539, 1}, {1781, 1}, {2186, 1}, {2187, 1},
        {2188, 1}, {2189, 1}, {2226, 1}, {2321, 1}, {2322, 1}, {2422, 1}, {2432, 1}, {2508, 1}, {2988, 1},
        {3058, 1}, {3061, 1}, {3075, 1}, {3264, 1}, {3265, 1}, {3301, 1}, {3311, 1}, {3312, 1}, {3337, 1},
        {3476, 1}, {4026, 1}, {4363, 1}, {4392, 1}, {4488, 1}, {4958, 1}, {5421, 1}, {111, 1},  {161, 1},
        {198, 1},  {266, 1},  {325, 1},  {330, 1},  {349, 1},  {429, 1},
    };
    // on has 69 entries and off has 47, the 116 checked below.
    const int32_t off[] = {187,  787,  412,  459,  1366, 2440, 2443, 4585, 5173, 5181, 5182, 5642,
                           5649, 95,   188,  189,  381,  435,  449,  514,  515,  619,  707,  778,
                           797,  930,  1005, 1020, 1028, 1173, 1271, 1297, 1298, 1299, 1497, 1558,
                           1782, 2069, 2433, 2919, 3664, 4024, 4025, 4364, 4393, 5284, 5377};
    int count_on = 0;
    for (auto [slot, value] : on) {
        EXPECT_EQ(xswitch_table[slot], value) << slot;
        ++count_on;
    }
    for (int32_t slot : off) EXPECT_EQ(xswitch_table[slot], 0) << slot;
    int total_on = 0;
    // Summing the table and matching it against the count of on rows shows that no slot outside
    // the on list is nonzero.
    for (uint8_t v : xswitch_table) total_on += v;
    EXPECT_EQ(total_on, count_on);  // nothing else is on
    EXPECT_EQ(std::size(on) + std::size(off), 116u);
    // Two names map to slots inside the checked lists, one on and one off.
    EXPECT_EQ(xswitch_lookup("UseVexlorForSignals"), 219);
    EXPECT_EQ(xswitch_lookup("LogTosa"), 5377);
}

TEST_F(XSwitch, ImplicationRules)
{
    // The validation directory is preset so that rule 10, which exports it, does nothing in these
    // rows.
    EnvVar cfg("KVT_VAL_CFG_DIR", "/already/set");
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, uint8_t>> set;
        std::vector<std::pair<int32_t, uint8_t>> expect;
    };
    // One row or more per rule (rule 10 has a test of its own); each row
    // starts from the defaults.
    const Case cases[] = {
        {"1 compile fixes", {{1299, 1}}, {{187, 1}, {1297, 1}, {1298, 1}, {1028, 1}}},
        {"2 run fixes",
         {{187, 1}, {4393, 0}},
         {{2919, 0},
          {202, 0},
          {4392, 0},
          {5421, 0},
          {1005, 1},
          {188, 1},
          {341, 0},
          {2321, 0},
          {2322, 0},
          {189, 1},
          {1028, 1},
          {701, 0},
          {2508, 0},
          {1528, 0},
          {1366, 1},
          {707, 1},
          {3476, 0},
          {4024, 1}}},
        {"2.5 normal setup messages", {{787, 1}, {381, 1}}, {{1005, 0}, {188, 1}}},
        {"2.7 dialog hack", {{187, 1}, {797, 1}}, {{189, 0}}},
        {"2.9 IntVal without halting",
         {{787, 1}, {2189, 0}},
         {{701, 1}, {2186, 0}, {2187, 0}, {2188, 0}, {5284, 1}}},
        {"2.9 IntVal with halting", {{787, 1}}, {{2186, 1}, {2187, 1}, {2188, 1}, {5284, 1}}},
        {"3 sync run control", {{188, 1}, {1497, 1}}, {{507, 0}, {515, 0}, {930, 1}}},
        {"3 with override", {{188, 1}, {1497, 1}, {514, 1}}, {{507, 0}, {930, 0}}},
        {"3 IntVal enabling sync", {{787, 1}, {619, 1}}, {{507, 1}}},
        {"4 always", {}, {{1173, 1}, {203, 0}, {778, 1}}},
        {"5 stdio per address space", {{1536, 0}}, {{1539, 0}}},
        {"6 overrides 2.10", {{787, 1}, {1271, 1}}, {{1528, 1}}},
        {"7 feature count on", {{1782, 1}, {188, 1}}, {{1781, 1}}},
        {"7 feature count off", {{188, 1}}, {{1781, 0}}},
        {"8 view switch", {{2226, 0}}, {{2988, 0}}},
        {"9 and 11 shared registers", {{3312, 1}}, {{3311, 1}, {3265, 0}, {3264, 1}}},
        {"11 odb", {{3312, 0}}, {{3264, 0}}},
        {"12 single step", {{3337, 0}}, {{3337, 1}}},
        {"13 overrides 2.4 and 2.5", {{187, 1}, {4364, 1}}, {{1005, 0}}},
        {"14 cache cap", {}, {{3301, 0}}},
        {"15 and 18 and 22", {{188, 1}}, {{2069, 1}, {4488, 0}, {95, 1}, {1232, 0}}},
        {"16 cvlt server", {}, {{1020, 1}}},
        {"17 blocked tasks", {{928, 0}}, {{928, 1}}},
        {"19 snapshot", {{4025, 1}, {4026, 0}}, {{4026, 1}}},
        {"20 history 2", {{435, 1}, {462, 0}}, {{462, 1}}},
        {"21 history", {{435, 1}, {3664, 1}}, {{462, 0}, {485, 0}}},
        {"23 tosa", {{187, 1}, {449, 1}}, {{5377, 1}}},
        {"24 transcript", {{2440, 1}}, {{2433, 1}}},
        {"25 to 28 backward retrieval chain",
         {{460, 1}, {2432, 0}, {2422, 0}, {5183, 0}, {2431, 0}, {5641, 0}, {3061, 0}, {3075, 0}},
         {{2432, 1}, {2422, 1}, {5183, 1}, {2431, 1}, {5641, 1}, {3061, 1}, {3075, 1}}},
        {"27 without 25",
         {{460, 0}, {2432, 0}, {2422, 1}, {5641, 0}, {3061, 0}, {3075, 0}, {5183, 0}},
         {{5641, 1}, {3061, 1}, {3075, 1}, {5183, 0}}},
    };
    // Each row sets only its listed slots on top of the defaults, runs the rules once and checks
    // only the listed slots. For example, in "7 feature count off", slot 188 on with 1782 at its
    // default 0 forces 1781 from its default 1 to 0. In "12 single step", the rules put 3337 back
    // to 1 after it was cleared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xswitch_set_defaults();
        for (auto [slot, v] : c.set) xswitch_table[slot] = v;
        xswitch_apply_implications();
        for (auto [slot, v] : c.expect) EXPECT_EQ(xswitch_table[slot], v) << c.name << " slot " << slot;
    }
}

TEST_F(XSwitch, ApplyingTwiceEqualsOnce)
{
    EnvVar cfg("KVT_VAL_CFG_DIR", "/already/set");
    // A fixed seed makes the 500 random tables repeat from run to run, and each table holds only
    // 0s and 1s.
    std::mt19937 rng(77);
    for (int round = 0; round < 500; ++round) {
        for (uint8_t& v : xswitch_table) v = rng() % 2;
        xswitch_apply_implications();
        std::vector<uint8_t> once(xswitch_table, xswitch_table + XSWITCH_COUNT);
        // A second pass must change nothing: one pass of the rules has to leave a table on which
        // every rule already holds.
        xswitch_apply_implications();
        ASSERT_EQ(std::vector<uint8_t>(xswitch_table, xswitch_table + XSWITCH_COUNT), once) << round;
    }
}

// Stands in for the router link. explicitConnect is what isExplicitConnect reports, and every
// exported variable is recorded in passed.
struct FakeProxy : ServiceRouterProxyInterface {
    bool explicitConnect = false;
    std::vector<std::pair<std::string, std::string>> passed;
    bool isExplicitConnect() override { return explicitConnect; }
    void setEnvironmentVariable(const char* name, const char* value) override
    {
        passed.emplace_back(name, value);
    }
};

TEST_F(XSwitch, RuleTenExportsTheValidationDirectory)
{
    kvt_test::TempDirEnv env;  // also sets KVT_VAL_CFG_DIR; cleared below
    EnvVar cfg("KVT_VAL_CFG_DIR", nullptr);
    kvt_test::CwdGuard cwd(env.path());
    // The remembered working directory is dropped after CwdGuard changes directory, so gen_getcwd
    // reports the temporary directory. It is dropped again before the guard changes back.
    gen_forget_cwd();
    FakeProxy proxy;
    service_router_proxy = &proxy;
    // Slot 187 on, with the variable unset, triggers rule 10.
    xswitch_table[187] = 1;
    xswitch_apply_implications();
    // The expected value is the working directory plus "/val_cfg". It is both set in this
    // process's environment and passed once to the proxy.
    std::string expected = std::string(gen_getcwd()) + "/val_cfg";
    ASSERT_NE(getenv("KVT_VAL_CFG_DIR"), nullptr);
    EXPECT_EQ(std::string(getenv("KVT_VAL_CFG_DIR")), expected);
    ASSERT_EQ(proxy.passed.size(), 1u);
    EXPECT_EQ(proxy.passed[0].first, "KVT_VAL_CFG_DIR");
    EXPECT_EQ(proxy.passed[0].second, expected);
    xswitch_apply_implications();
    EXPECT_EQ(proxy.passed.size(), 1u);  // already set: left alone
    gen_forget_cwd();
}

TEST_F(XSwitch, XswFileLines)
{
    attr_test::Installation inst;
    std::string path = inst.file("p.xsw");
    writeFile(path,
              "TraceTSSmoothing\n"    // no value: nothing
              "2431 0\n"              // off by number
              "  # comment 5183 0\n"  // ignored
              "\n"
              "tracesepARATEmarkerstream 7\n"
              "bogus 1\n"
              "IntVal 0x10 trailing\n"  // atoi: 0
              "WDTaskTrace -3\n"        // not 0: on
              "EtbTriggerPos 99999999999999999999\n");
    // IntVal's slot 787 is switched on first, so that reading "0x10" as 0 is seen to clear it.
    xswitch_table[787] = 1;
    MessageCapture capture;
    // Each line is a switch name or number followed by a value. Any value other than 0, a negative
    // one included, turns the slot on, and a later line overrides an earlier one. A name without a
    // value changes nothing, and an unknown name gives one message naming the file.
    xswitch_read_xsw_file(path.c_str());
    EXPECT_EQ(xswitch_table[488], 1);
    EXPECT_EQ(xswitch_table[2431], 1);  // the later line switched it on again
    EXPECT_EQ(xswitch_table[787], 0);
    EXPECT_EQ(xswitch_table[459], 1);
    EXPECT_EQ(xswitch_table[4585], 1);
    EXPECT_EQ(xswitch_table[5183], 1);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "Ignoring unknown option \"bogus\" in \"" + path + "\"");
    // A plain "0" switches the slot off again.
    writeFile(path, "2431 0\n");
    xswitch_read_xsw_file(path.c_str());
    EXPECT_EQ(xswitch_table[2431], 0);
    // A file that does not exist is passed over without a message.
    xswitch_read_xsw_file(inst.file("absent.xsw").c_str());
    EXPECT_EQ(capture.texts().size(), 1u);
}

// Runs the start-up load in a child with a fake installation: program
// "probe" in <tmp>/bin, configuration per-user in <tmp>/user.
kvt_test::ChildResult loadInChild(const attr_test::Installation& inst, const std::function<void()>& check)
{
    // The child process keeps the program name, directory and table changes away from the parent.
    // check's expectations fail inside the child, so an exit code of 1 is how the parent learns of
    // a failure.
    return kvt_test::runInChild([&] {
        gen_setprogname("probe");
        gen_setprogdir(inst.bin().c_str());
        gen_indconfig_reset_for_testing();
        xswitch_set_defaults();
        xswitch_load();
        check();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

void mkdirs(const std::string& p)
{
    // Makes every prefix that ends before a '/', then the whole path. Starting at 1 skips the
    // empty prefix of an absolute path, and mkdir failures for existing directories are ignored.
    for (size_t i = 1; i <= p.size(); ++i)
        if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
}

TEST_F(XSwitch, XswFilesLaterDirectoriesOverride)
{
    attr_test::Installation inst;
    std::string user = inst.file("user");
    EnvVar cfg("KVT_VAL_CFG_DIR", user.c_str());
    mkdirs(user);
    mkdirs(inst.bin() + "/defaults");
    mkdirs(inst.bin() + "/config");
    // The program directory's probe.xsw sets all four slots, and each later file resets some of
    // them: defaults resets 459, config resets 412, and the user directory named by
    // KVT_VAL_CFG_DIR resets 2431 and 2443. Each result matches the later file, so defaults,
    // config and the user directory are each read after bin/probe.xsw.
    writeFile(inst.bin() + "/probe.xsw", "2431 0\n459 1\n412 1\n2443 1\n");
    writeFile(inst.bin() + "/defaults/probe.xsw", "459 0\n");
    writeFile(inst.bin() + "/config/probe.xsw", "412 0\n");
    writeFile(user + "/probe.xsw", "2431 1\n2443 0\n");
    auto r = loadInChild(inst, [] {
        EXPECT_EQ(xswitch_table[2431], 1);
        EXPECT_EQ(xswitch_table[459], 0);
        EXPECT_EQ(xswitch_table[412], 0);
        EXPECT_EQ(xswitch_table[2443], 0);
        EXPECT_EQ(xswitch_table[1173], 0);  // the load applies no implications
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The load must write nothing to standard error.
    EXPECT_EQ(r.err, "");
}

TEST_F(XSwitch, GroupsFile)
{
    attr_test::Installation inst;
    std::string user = inst.file("user");
    EnvVar cfg("KVT_VAL_CFG_DIR", user.c_str());
    mkdirs(user);
    mkdirs(inst.bin() + "/config");
    // gen_getusername returns an allocated string, which is freed with gen_free_hook once copied.
    char* me_raw = gen_getusername();
    ASSERT_NE(me_raw, nullptr);
    std::string me = me_raw;
    gen_free_hook(me_raw);
    std::string upper = me;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Group membership matches the user name regardless of case, since team lists it in upper
    // case. A switch applies when the user is in its names or in any listed group, even next to
    // the unknown group "nope". IntVal, given only to the group "empty", stays 0, and
    // EtbTriggerPos, named for someone else, is not applied.
    const std::string good =
        "groups {\n"
        "  team { names = { \"someone\", \"" +
        upper +
        "\" } }\n"
        "  empty { }\n"
        "}\n"
        "switches {\n"
        "  WDTaskTrace { names = { \"" +
        me +
        "\" }\n value = yes }\n"
        "  2443 { groups = { \"nope\", \"team\" }\n value = 1 }\n"
        "  TraceTSSmoothing { groups = { \"team\" } }\n"
        "  NotASwitch { names = { \"" +
        me +
        "\" }\n value = 1 }\n"
        "  AlsoNot { groups = { \"team\" }\n value = 1 }\n"
        "  IntVal { groups = { \"empty\" }\n value = 1 }\n"
        "  EtbTriggerPos { names = { \"other\" }\n value = 1 }\n"
        "}\n";
    // A per-user file that does not parse is passed over.
    writeFile(user + "/xswitch_groups.udb", "switches {\n");
    writeFile(inst.bin() + "/config/xswitch_groups.udb", good);
    // The per-user file ends mid-block, so it is passed over with a parse error and the
    // installation's config file is used.
    auto r = loadInChild(inst, [] {
        EXPECT_EQ(xswitch_table[459], 1);
        EXPECT_EQ(xswitch_table[2443], 1);
        EXPECT_EQ(xswitch_table[488], 0);  // value missing: 0
        EXPECT_EQ(xswitch_table[787], 0);
        EXPECT_EQ(xswitch_table[4585], 0);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Besides the parse error, the missing value and missing names are reported. The unknown
    // switch named for this user is reported with the file's path. AlsoNot, which reaches the user
    // through a group, must not appear in any message.
    EXPECT_NE(r.err.find("parse error: expected '}'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is missing required int32 attribute \"value\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is missing required str_list attribute \"names\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Ignoring unknown option \"NotASwitch\" in \"" + inst.bin() +
                         "/config/xswitch_groups.udb\""),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("AlsoNot"), std::string::npos) << r.err;

    // A badly formed file stops the search.
    writeFile(user + "/xswitch_groups.udb", "groups { }\n");
    // A per-user file that parses but is badly formed ends the search. The config file is not
    // applied, so slot 459, set from it in the first run, stays 0.
    auto bad = loadInChild(inst, [] { EXPECT_EQ(xswitch_table[459], 0); });
    EXPECT_EQ(bad.exitCode, 0) << bad.err;
    EXPECT_NE(bad.err.find(user + "/xswitch_groups.udb exists but is badly formed.\n"), std::string::npos)
        << bad.err;
}

TEST_F(XSwitch, NoUserNameAppliesNothing)
{
    // A group whose names list is built from the empty string, and a switch that lists the same
    // empty string in names and the team group.
    AttrNode groups("groups");
    (void)groups.addChild("team")->setStrList("names", "");
    AttrNode sw("WDTaskTrace");
    (void)sw.setStrList("names", "");
    (void)sw.setStrList("groups", "team");
    (void)sw.setInt32("value", 1);
    MessageCapture capture;
    // A null user name matches nothing, so the value 1 is not applied.
    xswitch_apply_udb_switch(&sw, &groups, nullptr, "g.udb");
    EXPECT_EQ(xswitch_table[459], 0);
    xswitch_apply_udb_switch(&sw, &groups, "", "g.udb");  // an empty name is a name
    EXPECT_EQ(xswitch_table[459], 1);
    // Neither call produces a message.
    EXPECT_TRUE(capture.texts().empty());
}

// Stands in for the WhiteBoard. It keeps the change callback so the test can play remote changes,
// and logs each registration with its flags as digits and '-' for a null file. Registration fails
// when registerResult is false. Each published value is recorded after checking the group and that
// send is set.
struct FakeWhiteBoard : WhiteBoardInterface {
    bool registerResult = true;
    ChangeCallback callback = nullptr;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, int>> published;
    bool addChangeCallback(const char* group, ChangeCallback cb, void*) override
    {
        calls.push_back(std::string("callback ") + group);
        callback = cb;
        return true;
    }
    bool registerGroup(const char* group, bool reg, bool load, const char* file, bool wait,
                       bool quiet) override
    {
        calls.push_back(std::string("register ") + group + " " + std::to_string(reg) + std::to_string(load) +
                        (file ? file : "-") + std::to_string(wait) + std::to_string(quiet));
        return registerResult;
    }
    bool setBoolValue(const char* group, const char* name, uint8_t value, bool send) override
    {
        EXPECT_STREQ(group, "XSwitch");
        EXPECT_TRUE(send);
        published.emplace_back(name, value);
        return true;
    }
};

// A plain global, since whiteboard_get_hook is a function pointer with no context argument;
// get_fake_board hands it out.
FakeWhiteBoard* fake_board = nullptr;

WhiteBoardInterface* get_fake_board()
{
    return fake_board;
}

TEST_F(XSwitch, WhiteBoardJoinAndChanges)
{
    // The preset directory keeps rule 10 from exporting through the proxy when the rules run.
    EnvVar cfg("KVT_VAL_CFG_DIR", "/already/set");
    FakeWhiteBoard board;
    fake_board = &board;
    whiteboard_get_hook = get_fake_board;

    // Local changes before the join are queued in order; a change to the
    // current value is neither queued nor published.
    EXPECT_TRUE(xswitch_set_by_name("WDTaskTrace", 1));
    EXPECT_TRUE(xswitch_set_by_name("2431", 0));
    // TraceTSSmoothing is not among the entries published at the join, so this call leaves the
    // queue unchanged. The three queued entries are WDTaskTrace, 2431 and slot 412.
    EXPECT_TRUE(xswitch_set_by_name("TraceTSSmoothing", 1));
    EXPECT_FALSE(xswitch_set_by_name("NoSuch", 1));
    EXPECT_TRUE(xswitch_set(412, 1));
    // Slot 111, which has no name, is refused.
    EXPECT_FALSE(xswitch_set(111, 0));
    EXPECT_EQ(xswitch_pending_count(), 3);

    // Without a router link the join fails and the queue stays.
    EXPECT_FALSE(xswitch_join_whiteboard(nullptr, false, false));
    EXPECT_EQ(xswitch_pending_count(), 3);
    FakeProxy proxy;
    proxy.explicitConnect = true;
    service_router_proxy = &proxy;
    // A link that connects explicitly, but with a failed group registration, also leaves the queue
    // in place.
    board.registerResult = false;
    EXPECT_FALSE(xswitch_join_whiteboard(nullptr, false, false));
    EXPECT_EQ(xswitch_pending_count(), 3);
    board.registerResult = true;
    board.calls.clear();
    xswitch_table[459] = 0;  // the queued value is applied again at the join
    EXPECT_TRUE(xswitch_join_whiteboard(nullptr, false, true));
    // The callback is added before the group is registered. The flags string "00-11" reads as reg
    // 0, load 0, no file, wait 1, quiet 1.
    EXPECT_EQ(board.calls, (std::vector<std::string>{"callback XSwitch", "register XSwitch 00-11"}));
    // Queued entries are published in the order they were set. Entries set by text are published
    // under that text, and slot 412 under its table name.
    EXPECT_EQ(board.published, (std::vector<std::pair<std::string, int>>{
                                   {"WDTaskTrace", 1}, {"2431", 0}, {"WDSeveralELFTrace", 1}}));
    EXPECT_EQ(xswitch_table[459], 1);
    EXPECT_EQ(xswitch_pending_count(), 0);

    // After the join, changes are published at once.
    EXPECT_TRUE(xswitch_set_by_name("IntelTaskTrace", 1));
    EXPECT_EQ(board.published.back(), (std::pair<std::string, int>{"IntelTaskTrace", 1}));
    EXPECT_EQ(xswitch_pending_count(), 0);

    // Remote changes are stored normalised and always run the rules.
    ASSERT_NE(board.callback, nullptr);
    xswitch_table[1173] = 0;
    // A remote change takes the name in any case, stores the value and then runs the rules, so
    // 2440 brings 2433 and 1173 back on.
    board.callback(nullptr, "tracedecodetranscriptfull", 1);
    EXPECT_EQ(xswitch_table[2440], 1);
    EXPECT_EQ(xswitch_table[2433], 1);
    EXPECT_EQ(xswitch_table[1173], 1);
    xswitch_table[1173] = 0;
    board.callback(nullptr, "2440", 1);  // the same value: the rules still run
    EXPECT_EQ(xswitch_table[1173], 1);
    // Nonzero remote values are stored as 1.
    board.callback(nullptr, "5183", 0x80);
    EXPECT_EQ(xswitch_table[5183], 1);
    board.callback(nullptr, "0", 1);  // slot 0 is never set remotely
    EXPECT_EQ(xswitch_table[0], 0);
    // The global is cleared so get_fake_board cannot hand out the board after it is destroyed.
    fake_board = nullptr;
}

}  // namespace
