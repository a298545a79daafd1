// Installation and configuration directories over a temporary tree.
#include "shared/config/indconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "shared/config/version_stamp.h"
#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::EnvVar;
using kvt_test::MessageCapture;
using kvt_test::takeString;
using kvt_test::TempDirEnv;
using kvt_test::writeFile;

// Turns a null result into "<null>", so EXPECT_EQ can compare and print what the getters return.
std::string str(const char* s)
{
    return s ? s : "<null>";
}

// Calls mkdir on every prefix that ends before a '/' other than the leading one, and on the whole
// path; "/t/a/b" makes "/t", "/t/a" and "/t/a/b". Failures, such as an existing directory, are
// ignored.
void makeDirs(const std::string& p)
{
    std::string cur;
    for (size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || (p[i] == '/' && i > 0)) mkdir(p.substr(0, i).c_str(), 0755);
    }
}

// A fake installation: the program directory is <tmp>/inst/bin.
class IndConfig : public ::testing::Test {
protected:
    // The host and directory state is reset before the program directory is set, so each test
    // computes its directories from this tree; the destructor resets again so later tests start
    // clean.
    IndConfig()
    {
        gen_host_reset_for_testing();
        gen_indconfig_reset_for_testing();
        bin = env.file("inst/bin");
        makeDirs(bin);
        gen_setprogdir(bin.c_str());
    }
    ~IndConfig() override
    {
        gen_indconfig_reset_for_testing();
        gen_host_reset_for_testing();
    }
    TempDirEnv env;
    std::string bin;
};

TEST_F(IndConfig, InstallDirFollowsTheRedirectMarker)
{
    struct Case {
        const char* name;
        const char* marker;  // nullptr: no file
        std::string expected;
    };
    makeDirs(env.file("inst/other"));
    const Case cases[] = {
        {"no marker", nullptr, bin},
        {"relative first line", "../other/\nignored\n", env.file("inst/other")},
        {"empty marker counts as absent", "", bin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reset per case makes each case compute the directory again from its own marker.
        gen_indconfig_reset_for_testing();
        std::string marker = bin + "/.redirect_host32";
        // Removes the marker of the previous case before this one writes its own.
        unlink(marker.c_str());
        if (c.marker) writeFile(marker, c.marker);
        // Types 2, 3 and 4 all give the same installation directory; the marker's first line is
        // taken relative to bin and the second line is ignored.
        for (int type : {2, 3, 4}) EXPECT_EQ(str(gen_getinstalldir(type)), c.expected) << type;
        EXPECT_EQ(str(gen_getinstallconfigdir(2)), c.expected + "/config");
        EXPECT_EQ(str(gen_getsitedefaultsdir(4)), c.expected + "/defaults");
        EXPECT_EQ(str(gen_gettargetdir()), c.expected + "/target");
    }
}

TEST_F(IndConfig, UnsupportedTypesWarnOncePerGetter)
{
    MessageCapture capture;
    for (int round = 0; round < 3; ++round) {
        for (int type : {0, 1, 5}) {
            EXPECT_EQ(gen_getinstalldir(type), nullptr);
            EXPECT_EQ(gen_getinstallconfigdir(type), nullptr);
            EXPECT_EQ(gen_getsitedefaultconfigdir(type), nullptr);
        }
    }
    // Three rounds over three bad types give only three messages, one per getter.
    ASSERT_EQ(capture.texts().size(), 3u);
    EXPECT_EQ(capture.texts()[0], "gen_getinstalldir(): Unsupported install type");
    EXPECT_EQ(capture.texts()[1], "gen_getinstallconfigdir(): Unsupported install type");
    EXPECT_EQ(capture.texts()[2], "gen_getsitedefaultconfigdir(): Unsupported install type");
    EXPECT_EQ(capture.messages()[0].code, 4u);
}

TEST_F(IndConfig, BuildTreeLayout)
{
    makeDirs(env.file("inst/src/target"));
    makeDirs(env.file("inst/src/configuration"));
    // With src/target and src/configuration beside bin, the site defaults and the type-3 and IDE
    // configuration directories all lie under src/configuration.
    EXPECT_EQ(str(gen_getsitedefaultconfigdir(2)), env.file("inst/src/configuration/defaults"));
    EXPECT_EQ(str(gen_getinstallconfigdir(3)), env.file("inst/src/configuration/kvt_internal"));
    EXPECT_EQ(str(gen_getideconfigdir()), env.file("inst/src/configuration/kvt_internal"));
    EXPECT_EQ(str(gen_gettargetdir()), env.file("inst/src/target"));

    // A "defaults" directory beside the program makes it an installation.
    gen_indconfig_reset_for_testing();
    gen_host_reset_for_testing();
    gen_setprogdir(bin.c_str());
    makeDirs(bin + "/defaults");
    // After a reset, a defaults directory beside the program is preferred over the build-tree
    // layout.
    EXPECT_EQ(str(gen_getsitedefaultconfigdir(2)), bin + "/defaults");
}

TEST_F(IndConfig, UserConfigDirectory)
{
    {
        EnvVar cfg("KVT_VAL_CFG_DIR", env.file("val").c_str());
        char* error = nullptr;
        // The directory named by the variable is created with mode 0755, and no error is set.
        EXPECT_EQ(str(gen_getuserconfigdir(1, &error)), env.file("val"));
        EXPECT_EQ(error, nullptr);
        struct stat st;
        ASSERT_EQ(stat(env.file("val").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        int32_t major = gen_getmajorversion();
        // The versioned directory is the user directory plus "v" and the major version, for
        // example "/v3" for major version 3.
        EXPECT_EQ(str(gen_getversioneduserconfigdir(1, &error)),
                  env.file("val") + "/v" + std::to_string(major));
        EXPECT_EQ(error, nullptr);
    }
    gen_indconfig_reset_for_testing();
    {
        EnvVar cfg("KVT_VAL_CFG_DIR", nullptr);
        EnvVar xdg("XDG_CONFIG_HOME", env.file("xdg").c_str());
        makeDirs(env.file("xdg"));
        // Without the variable, the directory is KVT below XDG_CONFIG_HOME.
        EXPECT_EQ(str(gen_getuserconfigdir(0, nullptr)), env.file("xdg/KVT"));
    }
    gen_indconfig_reset_for_testing();
    {
        // A directory below a plain file can never be made.
        writeFile(env.file("plain"), "x");
        EnvVar cfg("KVT_VAL_CFG_DIR", env.file("plain/cfg").c_str());
        char* error = nullptr;
        // The path is returned even when it cannot be created; the reason comes back through
        // error, which takeString frees.
        EXPECT_EQ(str(gen_getuserconfigdir(1, &error)), env.file("plain/cfg"));
        EXPECT_EQ(takeString(error), "Couldn't create user config directory: " + env.file("plain/cfg"));
    }
}

TEST_F(IndConfig, HostTables)
{
    EXPECT_EQ(gen_host_type_code("win32"), 55);
    EXPECT_EQ(gen_host_type_code("windows"), 55);
    // Names match case-sensitively: "Windows" is unknown and gives -1, "" gives 0 and nullptr
    // gives -1.
    EXPECT_EQ(gen_host_type_code("Windows"), -1);
    EXPECT_EQ(gen_host_type_code("linux86"), 56);
    EXPECT_EQ(gen_host_type_code("solaris2"), 12);
    EXPECT_EQ(gen_host_type_code(""), 0);
    EXPECT_EQ(gen_host_type_code(nullptr), -1);
    EXPECT_STREQ(gen_host_type_name(68), "windows");
    EXPECT_STREQ(gen_host_type_name(67), "linux");
    EXPECT_STREQ(gen_host_type_name(24), "hppa");
    // An unknown code gives "Unknown", and code 0 gives an empty name.
    EXPECT_STREQ(gen_host_type_name(7), "Unknown");
    EXPECT_STREQ(gen_host_type_name(0), "");
    EXPECT_STREQ(gen_current_host_name(), "win64");
}

TEST_F(IndConfig, SearchOrder)
{
    EnvVar cfg("KVT_VAL_CFG_DIR", env.file("user").c_str());
    std::string user = env.file("user");
    std::string versioned = user + "/v" + std::to_string(gen_getmajorversion());
    std::string extra = env.file("extra");
    std::string config = bin + "/config";
    std::string defaults = bin + "/defaults";
    for (const std::string& d : {versioned, extra, config, defaults}) makeDirs(d);
    // Each directory holds the file until the test removes it, newest first.
    const std::string order[] = {versioned, user, extra, config, defaults};
    // Every directory gets its own t.cfg, so each search below returns the first copy still
    // present.
    for (const std::string& d : order) writeFile(d + "/t.cfg", "x");
    const int32_t types[] = {4, 0};
    for (const std::string& d : order) {
        SCOPED_TRACE(d);
        // After each check that copy is removed, so the next search shows the next directory in
        // the order.
        EXPECT_EQ(takeString(gen_find_config_file(types, extra.c_str(), 0, "t.cfg", 4)), d + "/t.cfg");
        unlink((d + "/t.cfg").c_str());
    }
    EXPECT_EQ(gen_find_config_file(types, extra.c_str(), 0, "t.cfg", 4), nullptr);

    // defaults-only skips the per-user and installation-configuration files.
    writeFile(user + "/d.cfg", "x");
    writeFile(defaults + "/d.cfg", "x");
    // With the defaults-only flag the copy in the user directory is skipped.
    EXPECT_EQ(takeString(gen_find_config_file(types, nullptr, 1, "d.cfg", 4)), defaults + "/d.cfg");
    // An unsupported type in the list is skipped.
    const int32_t with_bad[] = {9, 4, 0};
    EXPECT_EQ(takeString(gen_find_in_configdirs(with_bad, 0, "d.cfg", 4)), user + "/d.cfg");

    // The cfg search: per-user, first list, IDE configuration, site defaults,
    // second list; directories never count.
    std::string first = env.file("first"), second = env.file("second");
    makeDirs(first);
    // c.cfg in the second list is created as a directory, so it is never returned.
    makeDirs(second + "/c.cfg");
    const char* firsts[] = {first.c_str(), nullptr};
    const char* seconds[] = {second.c_str(), nullptr};
    EXPECT_EQ(gen_find_cfg_file("c.cfg", 4, 0, firsts, seconds, nullptr), nullptr);
    writeFile(defaults + "/c.cfg", "x");
    EXPECT_EQ(takeString(gen_find_cfg_file("c.cfg", 4, 0, firsts, seconds, nullptr)), defaults + "/c.cfg");
    writeFile(config + "/c.cfg", "x");
    EXPECT_EQ(takeString(gen_find_cfg_file("c.cfg", 4, 0, firsts, seconds, nullptr)), config + "/c.cfg");
    // With the flag set to 1 the installation configuration copy is skipped and the defaults copy
    // wins.
    EXPECT_EQ(takeString(gen_find_cfg_file("c.cfg", 4, 1, firsts, seconds, nullptr)), defaults + "/c.cfg");
    writeFile(first + "/c.cfg", "x");
    EXPECT_EQ(takeString(gen_find_cfg_file("c.cfg", 4, 0, firsts, seconds, nullptr)), first + "/c.cfg");
    writeFile(user + "/c.cfg", "x");
    EXPECT_EQ(takeString(gen_find_cfg_file("c.cfg", 4, 0, firsts, seconds, nullptr)), user + "/c.cfg");
    // An absolute name is only tested.
    EXPECT_EQ(takeString(gen_find_cfg_file((user + "/c.cfg").c_str(), 4, 0, nullptr, nullptr, nullptr)),
              user + "/c.cfg");
    // An absolute name that is a directory gives nullptr.
    EXPECT_EQ(gen_find_cfg_file(first.c_str(), 0, 0, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(IndConfig, OverrideConfiguration)
{
    std::string dir = env.file("tool");
    makeDirs(dir + "/override");
    // With 0 the result is kvt.cfg in the tool directory; with 1 it is the program name with
    // ".exe" replaced by ".cfg".
    EXPECT_EQ(takeString(gen_get_override_cfg(dir.c_str(), "prog.exe", 0, 1)), dir + "/kvt.cfg");
    EXPECT_EQ(takeString(gen_get_override_cfg(dir.c_str(), "prog.exe", 1, 1)), dir + "/prog.cfg");
    writeFile(dir + "/override/prog.cfg", "x");
    // Once override/prog.cfg exists it is preferred over the copy in the tool directory.
    EXPECT_EQ(takeString(gen_get_override_cfg(dir.c_str(), "prog.exe", 1, 1)), dir + "/override/prog.cfg");
    EXPECT_EQ(takeString(gen_get_override_cfg(dir.c_str(), "prog.exe", 0, 0)), dir + "/kvt.cfg");
}

TEST_F(IndConfig, RedirectedToolsAndHostTools)
{
    std::string dir = env.file("tools");
    makeDirs(dir + "/host64");
    makeDirs(env.file("real"));
    // Without a .redirect_tools marker there is no redirection.
    EXPECT_EQ(gen_get_redirected_tools_dir(dir.c_str(), 0), nullptr);
    writeFile(dir + "/.redirect_tools", "../real\n");
    {
        EnvVar var("KVT_REDIRECT_TOOLS_PATH", nullptr);
        // The marker's first line is taken relative to the tools directory.
        EXPECT_EQ(takeString(gen_get_redirected_tools_dir(dir.c_str(), 0)), env.file("real"));
    }
    {
        EnvVar var("KVT_REDIRECT_TOOLS_PATH", "/elsewhere");
        // The environment variable overrides the marker when the second argument is 0, but is
        // ignored when it is 1.
        EXPECT_EQ(takeString(gen_get_redirected_tools_dir(dir.c_str(), 0)), "/elsewhere");
        EXPECT_EQ(takeString(gen_get_redirected_tools_dir(dir.c_str(), 1)), env.file("real"));
    }
    EXPECT_EQ(takeString(gen_get_host_tool_path("tool", dir.c_str(), 1)), dir + "/tool");
    writeFile(dir + "/host64/tool", "#!/bin/sh\n");
    chmod((dir + "/host64/tool").c_str(), 0755);
    // Once an executable host64/tool exists it is chosen when the last argument is 1; with 0 the
    // plain tools path is returned.
    EXPECT_EQ(takeString(gen_get_host_tool_path("tool", dir.c_str(), 1)), dir + "/host64/tool");
    EXPECT_EQ(takeString(gen_get_host_tool_path("tool", dir.c_str(), 0)), dir + "/tool");
    // gen_getbinpath joins the program directory and the name.
    EXPECT_EQ(takeString(gen_getbinpath("x")), bin + "/x");
}

}  // namespace
