// Trace plug-in description registry over a temporary tree of description
// files and libraries.
#include "dbserv/trace/trace_plugin_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/config/attr_file.h"
#include "support/message_capture.h"
#include "support/test_support.h"

using kvt_test::MessageCapture;
using kvt_test::TempDirEnv;

namespace {

// Two installations (types 3 and 2) with a site-defaults directory each, in
// a temporary directory; the registry scans them for the life of the object.
class RegistryTree {
public:
    // Builds the temporary tree and points the registry at it.
    RegistryTree()
    {
        // Parents come before their children in this list, because mkdir creates only the last
        // component of a path.
        for (const char* d : {"inst3", "inst3/defaults", "inst3/defaults/trace",
                              "inst3/defaults/trace/plugins", "inst3/lib", "inst2", "inst2/defaults",
                              "inst2/defaults/trace", "inst2/defaults/trace/plugins", "inst2/lib"}) {
            // Mode 0700 keeps the tree to its owner, which is why the unreadable-library test
            // widens it before giving up privileges.
            mkdir(env_.file(d).c_str(), 0700);
        }
        // The arguments go site, then installation, for type 3 and then type 2; type 3 is the
        // installation searched first.
        trace_plugin_registry_reset_for_testing(site(3).c_str(), install(3).c_str(), site(2).c_str(),
                                                install(2).c_str());
        // Attribute files look up the installation's directories when made;
        // the test program has none, which is reported once per process.
        MessageCapture once;
        // The capture lives only in the constructor, so the one-time report is consumed here and
        // each test's own capture starts empty.
        AttrFile warm("Plugin", nullptr, false);
    }
    // Clearing all four paths leaves no registry pointing into this tree for the tests that
    // follow.
    ~RegistryTree() { trace_plugin_registry_reset_for_testing(nullptr, nullptr, nullptr, nullptr); }
    // Copies are refused; each copy's destructor would reset the registry again.
    RegistryTree(const RegistryTree&) = delete;
    RegistryTree& operator=(const RegistryTree&) = delete;

    // For type 3 this gives "<temp>/inst3", and site gives "<temp>/inst3/defaults".
    std::string install(int type) const { return env_.file("inst" + std::to_string(type)); }
    std::string site(int type) const { return install(type) + "/defaults"; }
    // Writes a description file into the plug-in directory of a type.
    std::string describe(int type, const std::string& name, const std::string& text) const
    {
        // Descriptions go in <site>/trace/plugins/<name>, the directory the registry scans.
        const std::string path = site(type) + "/trace/plugins/" + name;
        kvt_test::writeFile(path, text);
        return path;
    }
    // Installs a library file (relative to the installation of a type).
    std::string library(int type, const std::string& rel) const
    {
        const std::string path = install(type) + "/" + rel;
        kvt_test::writeFile(path, "lib");
        return path;
    }
    const TempDirEnv& env() const { return env_; }

private:
    TempDirEnv env_;
};

// Builds the smallest valid CPU description. cpu(7, "lib/a.so") gives "TraceCPUDescription =
// 1\nCpuMajor = 7\nFilename = \"lib/a.so\"\n", with the file name quoted.
std::string cpu(int major, const std::string& filename)
{
    return "TraceCPUDescription = 1\nCpuMajor = " + std::to_string(major) + "\nFilename = \"" + filename +
           "\"\n";
}

// Turns a null result into "<null>", so that EXPECT_EQ compares and prints std::string values
// instead of building a std::string from a null pointer.
std::string text_or_null(const char* s)
{
    return s ? s : "<null>";
}

}  // namespace

// Only names ending in ".udb", in any letter case, are read, and for a major number the first in
// case-insensitive name order wins. a.udb wins major 7 over B.udb, PLUGIN.UDB gives major 8, and
// the ".bak" and ".udb.d" names are never read, so majors 9 and 10 are not found.
TEST(TracePluginRegistry, FirstDescriptionInNameOrderWins)
{
    RegistryTree t;
    t.library(3, "lib/a.so");
    t.library(3, "lib/b.so");
    t.library(3, "lib/c.so");
    // "B.udb" sorts before "a.udb" by bytes, after it with case ignored.
    t.describe(3, "B.udb", cpu(7, "lib/b.so"));
    t.describe(3, "a.udb", cpu(7, "lib/a.so"));
    t.describe(3, "PLUGIN.UDB", cpu(8, "lib/c.so"));
    t.describe(3, "plugin.udb.bak", cpu(9, "lib/c.so"));
    t.describe(3, "zdir.udb.d", cpu(10, "lib/c.so"));
    // The capture starts before the first look-up, which is what triggers the scan, so it would
    // catch any message the scan reports.
    MessageCapture cap;
    // A relative Filename is resolved against the installation directory of the type whose site
    // directory holds the description.
    EXPECT_EQ(text_or_null(find_trace_cpu_plugin(7)), t.install(3) + "/lib/a.so");
    EXPECT_EQ(text_or_null(find_trace_cpu_plugin(8)), t.install(3) + "/lib/c.so");
    EXPECT_EQ(find_trace_cpu_plugin(9), nullptr);
    EXPECT_EQ(find_trace_cpu_plugin(10), nullptr);
    EXPECT_TRUE(cap.texts().empty()) << ::testing::PrintToString(cap.texts());
}

// A description whose library does not exist is passed over without a message, and a later
// description for the same major is used instead.
TEST(TracePluginRegistry, MissingLibrariesAreSkippedSilently)
{
    RegistryTree t;
    t.describe(3, "1.udb", cpu(5, "lib/missing.so"));
    t.describe(3, "2.udb", cpu(5, "lib/present.so"));
    // The library is written after its description; that order does not matter, since nothing is
    // scanned until the first look-up.
    t.library(3, "lib/present.so");
    // An absolute path is taken as it is.
    const std::string abs = t.library(2, "lib/abs.so");
    // This type-3 description names a library inside the type-2 installation by absolute path, and
    // that path comes back unchanged.
    t.describe(3, "3.udb", cpu(6, abs));
    MessageCapture cap;
    EXPECT_EQ(text_or_null(find_trace_cpu_plugin(5)), t.install(3) + "/lib/present.so");
    EXPECT_EQ(text_or_null(find_trace_cpu_plugin(6)), abs);
    EXPECT_TRUE(cap.texts().empty());
}

// A file that declares both a CPU and an architecture counts only as a CPU description, so
// architecture 3 is not found and the out value is left untouched.
TEST(TracePluginRegistry, CpuTakesPrecedenceAndArchitecturesAreFound)
{
    RegistryTree t;
    t.library(3, "lib/both.so");
    t.describe(3, "both.udb",
               "TraceCPUDescription = 1\nCpuMajor = 3\nFilename = \"lib/both.so\"\n"
               "TraceArchitectureDescription = 1\nTraceArchitectureID = 3\nServiceName = \"svc\"\n");
    t.describe(3, "stm.udb",
               "TraceArchitectureDescription = 1\nTraceArchitectureID = 48\nServiceName = \"STM Service\"\n"
               "ExecName = \"bin/stm\"\n");
    // TraceCPUDescription = 0 does not make this a CPU description, while the nonzero value 2
    // still makes it an architecture description. Without ExecName the out value is set to null.
    t.describe(3, "noexec.udb",
               "TraceCPUDescription = 0\nTraceArchitectureDescription = 2\nTraceArchitectureID = 44\n"
               "ServiceName = \"ETM4\"\n");
    EXPECT_EQ(text_or_null(find_trace_cpu_plugin(3)), t.install(3) + "/lib/both.so");
    const char* exec = "unchanged";
    EXPECT_EQ(find_trace_arch_plugin(3, &exec), nullptr);
    EXPECT_STREQ(exec, "unchanged");
    EXPECT_EQ(text_or_null(find_trace_arch_plugin(48, &exec)), "STM Service");
    EXPECT_EQ(text_or_null(exec), t.install(3) + "/bin/stm");
    EXPECT_EQ(text_or_null(find_trace_arch_plugin(44, &exec)), "ETM4");
    EXPECT_EQ(exec, nullptr);
    // A null out pointer is accepted when the caller does not want the executable.
    EXPECT_EQ(text_or_null(find_trace_arch_plugin(44, nullptr)), "ETM4");
}

// Each malformed file is reported by its path and skipped, and the good file after them is still
// found: a syntax error, a CPU description without Filename, an architecture description without
// ServiceName, and a file that sets neither description flag.
TEST(TracePluginRegistry, BadFilesAreReportedAndSkipped)
{
    RegistryTree t;
    t.library(3, "lib/ok.so");
    const std::string broken = t.describe(3, "a_broken.udb", "TraceCPUDescription = = 1\n{");
    const std::string noFile = t.describe(3, "b_nofile.udb", "TraceCPUDescription = 1\nCpuMajor = 1\n");
    const std::string noService =
        t.describe(3, "c_noservice.udb", "TraceArchitectureDescription = 1\nTraceArchitectureID = 2\n");
    const std::string neither = t.describe(3, "d_neither.udb", "CpuMajor = 1\nFilename = \"lib/ok.so\"\n");
    t.describe(3, "e_good.udb", cpu(1, "lib/ok.so"));
    MessageCapture cap;
    EXPECT_EQ(text_or_null(find_trace_cpu_plugin(1)), t.install(3) + "/lib/ok.so");
    const std::vector<std::string> texts = cap.texts();
    auto has = [&texts](const std::string& s) {
        for (const std::string& x : texts) {
            if (x == s) return true;
        }
        return false;
    };
    // Messages are matched exactly, each with its own wording; the last one spans two lines and
    // ends with a newline.
    EXPECT_TRUE(has(broken + " is not a valid trace plugin description file."))
        << ::testing::PrintToString(texts);
    EXPECT_TRUE(has(noFile + " is not a valid TraceCPUDescription file."));
    EXPECT_TRUE(has(noService + " is not a valid TraceArchitectureDescription file."));
    EXPECT_TRUE(has(neither +
                    " is not a valid trace plugin description file.\n"
                    "It must define either TraceCpuDescription or TraceArchitectureDescription.\n"));
}

TEST(TracePluginRegistry, UnreadableLibrariesAreReported)
{
    const std::string unprivilegedMissing = kvt_test::unprivilegedUnavailable();
    // Skips the test when the environment cannot run a child without privileges.
    if (!unprivilegedMissing.empty()) GTEST_SKIP() << unprivilegedMissing;
    RegistryTree t;
    const std::string lib = t.library(3, "lib/locked.so");
    // Mode 0 makes the library unreadable to anyone without privileges, while it still exists.
    chmod(lib.c_str(), 0);
    const std::string desc = t.describe(3, "locked.udb", cpu(4, "lib/locked.so"));
    // Root reads every file: the look-up then runs in a child without
    // privileges, over a tree it may walk.
    const bool root = geteuid() == 0;
    if (root) {
        // Walks from the plug-in directory up to the temporary root, making each level 0755 so the
        // unprivileged child can pass through. It stops once the path is shorter than the root:
        // .../inst3/defaults/trace/plugins, then .../trace, .../defaults, .../inst3, the root
        // itself, and then the root's parent ends the loop.
        for (std::string dir = t.site(3) + "/trace/plugins"; dir.size() >= t.env().path().size();
             dir = dir.substr(0, dir.rfind('/'))) {
            chmod(dir.c_str(), 0755);
        }
        chmod((t.install(3) + "/lib").c_str(), 0755);
        chmod(desc.c_str(), 0644);
    }
    // Privileges are dropped inside a child so that the test process keeps them. The child returns
    // 2 when it cannot drop them, 1 when the result or the messages differ, and 0 on success.
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        if (!kvt_test::becomeUnprivileged()) return 2;
        MessageCapture cap;
        const bool found = find_trace_cpu_plugin(4) != nullptr;
        // Exactly one message is expected, naming both the library and the description that refers
        // to it.
        const std::vector<std::string> want = {lib + " referenced by " + desc + " is not readable!"};
        return !found && cap.texts() == want ? 0 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// When the same major appears in both installations the type-3 one wins, and majors found only in
// type 2 still come from type 2, so a differing second installation is scanned.
TEST(TracePluginRegistry, TheFirstInstallationWinsAndAnEqualSecondIsNotScanned)
{
    {
        RegistryTree t;
        t.library(3, "lib/three.so");
        t.library(2, "lib/two.so");
        t.describe(3, "x.udb", cpu(1, "lib/three.so"));
        t.describe(2, "x.udb", cpu(1, "lib/two.so"));
        t.describe(2, "y.udb", cpu(2, "lib/two.so"));
        EXPECT_EQ(text_or_null(find_trace_cpu_plugin(1)), t.install(3) + "/lib/three.so");
        EXPECT_EQ(text_or_null(find_trace_cpu_plugin(2)), t.install(2) + "/lib/two.so");
    }
    {
        // The type-2 site directory differs only in case: scanned once.
        RegistryTree t;
        t.library(3, "lib/three.so");
        t.describe(3, "x.udb", cpu(1, "lib/three.so"));
        std::string upper = t.site(3);
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        // This reset replaces the one made by the RegistryTree constructor; the destructor clears
        // it again when the block ends.
        trace_plugin_registry_reset_for_testing(t.site(3).c_str(), t.install(3).c_str(), upper.c_str(),
                                                t.install(2).c_str());
        EXPECT_EQ(text_or_null(find_trace_cpu_plugin(1)), t.install(3) + "/lib/three.so");
    }
}

// Only a type-3 site is given, and its directory does not exist yet.
TEST(TracePluginRegistry, WithoutADirectoryNothingIsReadAgain)
{
    TempDirEnv env;
    const std::string site = env.file("defaults");
    trace_plugin_registry_reset_for_testing(site.c_str(), env.path().c_str(), nullptr, nullptr);
    {
        // As in RegistryTree, this absorbs the one-time report before the capture that the test
        // checks.
        MessageCapture once;
        AttrFile warm("Plugin", nullptr, false);
    }
    MessageCapture cap;
    // The first look-up loads the registry; with no directory both look-ups find nothing and
    // report nothing.
    EXPECT_EQ(find_trace_cpu_plugin(1), nullptr);
    EXPECT_EQ(find_trace_arch_plugin(1, nullptr), nullptr);
    // A description appearing later is not read: the registry loads once.
    mkdir(site.c_str(), 0700);
    mkdir((site + "/trace").c_str(), 0700);
    mkdir((site + "/trace/plugins").c_str(), 0700);
    kvt_test::writeFile(env.file("lib.so"), "lib");
    kvt_test::writeFile(site + "/trace/plugins/p.udb", cpu(1, "lib.so"));
    // The description now exists but is not found, because the registry has already loaded.
    EXPECT_EQ(find_trace_cpu_plugin(1), nullptr);
    EXPECT_TRUE(cap.texts().empty());
    // A reset makes the next look-up scan again, and it then finds lib.so relative to the
    // temporary directory.
    trace_plugin_registry_reset_for_testing(site.c_str(), env.path().c_str(), nullptr, nullptr);
    EXPECT_EQ(text_or_null(find_trace_cpu_plugin(1)), env.file("lib.so"));
    // Clears the registry so that later tests do not scan this directory.
    trace_plugin_registry_reset_for_testing(nullptr, nullptr, nullptr, nullptr);
}
