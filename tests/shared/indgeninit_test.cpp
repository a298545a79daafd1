// Host-library start-up and shutdown: program name and path, switch
// arguments taken out of argv, the "PROGRAM_ARGS" record and gen_destruct.
// Start-up runs once per process, so every case is a fresh process.
#include "shared/indgeninit.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fresh_scenario.h"
#include "support/test_support.h"
#include "support/varne_reader.h"

namespace {

using kvt_fresh::field;

// Runs gen_init_and_log_args over args and reports the program name and
// path before and after, the vector left and errno.
KVT_FRESH_SCENARIO(init)
{
    const char* before = gen_getprogname();
    kvt_fresh::report(std::string("before ") + (before ? before : "(null)"));
    std::vector<char*> argv = kvt_fresh::argvOf(args);
    int argc = static_cast<int>(args.size());
    // errno is set beforehand, so a reported 0 shows the call left errno at zero.
    errno = EINVAL;
    // Switch arguments are taken out of argv and argc is lowered to match, so the report below
    // lists only what remains.
    gen_init_and_log_args(&argc, argv.data(), 0, 0);
    int err = errno;
    kvt_fresh::report(std::string("name ") + (gen_getprogname() ? gen_getprogname() : "(null)"));
    kvt_fresh::report(std::string("path ") + (gen_getprogpath() ? gen_getprogpath() : "(null)"));
    std::string left = "argv";
    for (int i = 0; i < argc; ++i) left += std::string(" [") + argv[static_cast<size_t>(i)] + "]";
    kvt_fresh::report(left);
    kvt_fresh::report("errno " + std::to_string(err));
    kvt_fresh::report("pid " + std::to_string(getpid()));
    return 0;
}

// The dump files of one process in a directory, read back.
std::vector<kvt_test::VarneLog> dumpsOf(const std::string& dir, const std::string& pid)
{
    std::vector<kvt_test::VarneLog> out;
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // Keeps files starting "<pid>_" and ending ".rne" but not map files; the size check comes
        // before compare so a short name is not read past its start.
        if (name.rfind(pid + "_", 0) == 0 && name.size() > 4 && name.find("_map") == std::string::npos &&
            name.compare(name.size() - 4, 4, ".rne") == 0)
            out.push_back(kvt_test::readVarneFile(e.path().string()));
    }
    return out;
}

// Texts of the records of one category, oldest first.
std::vector<std::string> textsOf(const std::vector<kvt_test::VarneLog>& logs, const std::string& category)
{
    std::vector<std::string> texts;
    for (const kvt_test::VarneLog& log : logs) {
        std::vector<std::string> one;
        for (const kvt_test::VarneRecord& r : log.records)
            if (r.category == category) one.push_back(r.text);
        // Each log holds its records newest first, so reversing gives oldest first; logs are
        // appended in directory-listing order.
        std::reverse(one.begin(), one.end());
        texts.insert(texts.end(), one.begin(), one.end());
    }
    return texts;
}

TEST(GenInit, ProgramNameAndPath)
{
    struct Case {
        std::string argv0;
        std::string name;
        std::string path;  // "" means: the running program's own path
    };
    // ".exe" is stripped whatever its case, while other extensions stay. A relative argv0 without
    // a directory part is kept as the name, and with a directory part the running program's own
    // name is used; both relative cases take the path of the copy made in copyDir, named "probe".
    const Case cases[] = {
        {"/opt/x/tracer.exe", "tracer", "/opt/x/tracer.exe"},
        {"/opt/x/TRACER.EXE", "TRACER", "/opt/x/TRACER.EXE"},
        {"/opt/x/tool.bin", "tool.bin", "/opt/x/tool.bin"},
        {"probe", "probe", ""},
        {"./sub/other.exe", "probe", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0);
        kvt_test::TempDirEnv tmp;
        kvt_fresh::Options opt;
        opt.args = {c.argv0, "-KVTXTraceHTM", "keep"};
        opt.copyDir = tmp.path();
        kvt_fresh::Outcome out = kvt_fresh::run("init", opt);
        ASSERT_TRUE(out.child.exited);
        EXPECT_EQ(out.child.exitCode, 0);
        EXPECT_EQ(out.child.err, "");
        EXPECT_EQ(field(out, "before"), "(null)");
        EXPECT_EQ(field(out, "name"), c.name);
        EXPECT_EQ(field(out, "path"), c.path.empty() ? tmp.path() + "/probe" : c.path);
        // The -KVTXTraceHTM switch is gone from argv and the other arguments stay in order.
        EXPECT_EQ(field(out, "argv"), "[" + c.argv0 + "] [keep]");
        EXPECT_EQ(field(out, "errno"), "0");
    }
}

TEST(GenInit, CommandLineRecord)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> records;
    };
    const std::string longArg(300, 'x');
    // Arguments with blanks are quoted, switches are left out, and an argument already in quotes
    // goes in unchanged. The record is skipped when it is switched off through the environment or
    // a -KVTZ switch, or when the program name is empty.
    const Case cases[] = {
        {"QuotesArgumentsWithBlanksAndDropsSwitches",
         {"prog", "-KVTXTraceHTM", "a b", "c"},
         {},
         {"prog \"a b\" c"}},
        {"GrowsForLongArguments", {"p", longArg, "\"q\""}, {}, {"p " + longArg + " \"q\""}},
        {"SwitchedOffThroughTheEnvironment", {"prog", "a b"}, {"KVT_GSW_VarneLogArgsOnStartup=0"}, {}},
        {"SwitchedOffOnTheCommandLine", {"prog", "-KVTZVarneLogArgsOnStartup", "x"}, {}, {}},
        {"EmptyProgramName", {"", "x"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::TempDirEnv tmp;
        std::string dir = tmp.path() + "/dumps";
        kvt_fresh::Options opt;
        opt.args = c.args;
        opt.env = c.env;
        opt.env.push_back("KVT_RNE_DUMP_PATH=" + dir);
        // The dump path points into the case's temporary directory, and map logs are turned off,
        // so exactly one dump file is expected.
        opt.env.push_back("KVT_VARNE_NO_MAP_LOGS=1");
        kvt_fresh::Outcome out = kvt_fresh::run("init", opt);
        ASSERT_TRUE(out.child.exited);
        EXPECT_EQ(out.child.exitCode, 0);
        std::vector<kvt_test::VarneLog> logs = dumpsOf(dir, field(out, "pid"));
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(textsOf(logs, "PROGRAM_ARGS"), c.records);
    }
}

// gen_destruct twice, then a normal exit: the exit-time dump runs before the
// exit-time gen_destruct (registered earlier), so it holds the two explicit
// calls only.
KVT_FRESH_SCENARIO(destruct_twice)
{
    (void)args;
    gen_init_from_path("/opt/prog", 0, 0);
    gen_destruct();
    gen_destruct();
    kvt_fresh::report("pid " + std::to_string(getpid()));
    return 0;
}

TEST(GenDestruct, RunsOnceAndRecordsItsSteps)
{
    kvt_test::TempDirEnv tmp;
    std::string dir = tmp.path() + "/dumps";
    kvt_fresh::Options opt;
    opt.env = {"KVT_RNE_DUMP_PATH=" + dir, "KVT_VARNE_NO_MAP_LOGS=1"};
    kvt_fresh::Outcome out = kvt_fresh::run("destruct_twice", opt);
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0);
    std::vector<kvt_test::VarneLog> logs = dumpsOf(dir, field(out, "pid"));
    ASSERT_EQ(logs.size(), 1u);
    // The second call finds the work already done and returns early, so WSACleanup appears only
    // once.
    EXPECT_EQ(textsOf(logs, "indgeninit"),
              (std::vector<std::string>{"gen_destruct: entered", "gen_destruct: calling WSACleanup",
                                        "gen_destruct: returned from WSACleanup", "gen_destruct: returning",
                                        "gen_destruct: entered", "gen_destruct: returning early"}));
}

}  // namespace
