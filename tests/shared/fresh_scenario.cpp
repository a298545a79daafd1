/*
 * Runs a named scenario function in a newly executed copy of the current test program and collects
 * its exit status and report lines. A scenario registers itself by name through a static
 * Registration. run() starts the program again, passing the scenario name, its arguments and a
 * report-file path through the environment. In the child, the global test environment
 * ScenarioEntry looks up the name, rebuilds the arguments, calls the function and exits with its
 * return value before any test starts. Lines written with report() in the child go to that file,
 * which the parent reads back after the child ends.
 */
#include "fresh_scenario.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace kvt_fresh {
namespace {

// A function-local static makes the map exist before any static Registration in another file adds
// to it, whatever order the files' static initialisers run in.
std::map<std::string, ScenarioFn>& registry()
{
    static std::map<std::string, ScenarioFn> r;
    return r;
}

// Joins the scenario arguments into a single environment value. An argument that itself contains
// this character would reach the child split in two.
constexpr char kSep = '\x1f';

std::string selfPath()
{
    std::error_code ec;
    // Reads the /proc link to the running executable. On error, ec is set and the result is an
    // empty path.
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

Registration::Registration(const char* name, ScenarioFn fn)
{
    // Registering a name that is already present replaces the earlier function.
    registry()[name] = fn;
}

void report(const std::string& line)
{
    // Outside a scenario child the variable is unset, so the line is dropped.
    const char* path = getenv("KVT_FRESH_REPORT");
    if (!path) return;
    // The file is reopened in append mode for each line, so lines from successive calls accumulate
    // in order.
    std::ofstream(path, std::ios::app) << line << '\n';
}

Outcome run(const std::string& scenario, const Options& opt)
{
    std::string dir = opt.copyDir;
    std::string tmpRoot;
    // Without copyDir, a private temporary directory holds the report. If mkdtemp fails, /tmp
    // itself is used, and the cleanup at the end skips it.
    if (dir.empty()) {
        char templ[] = "/tmp/kvt_fresh_XXXXXX";
        tmpRoot = mkdtemp(templ) ? templ : "/tmp";
        dir = tmpRoot;
    }
    std::string program = selfPath();
    if (!opt.copyDir.empty()) {
        std::string copy = opt.copyDir + "/" + opt.programName;
        // A hard link is tried first. When linking fails (for example across file systems), the
        // program is copied and made executable instead.
        if (link(program.c_str(), copy.c_str()) != 0) {
            std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
            chmod(copy.c_str(), 0755);
        }
        program = copy;
    }
    std::string reportPath = dir + "/.fresh_report";
    // Removes a report left by an earlier run into the same directory, so stale lines are not read
    // back.
    std::filesystem::remove(reportPath);
    std::string joined;
    // Arguments {"a", "b"} become "a", the separator, then "b". An empty args list gives an empty
    // string.
    for (size_t i = 0; i < opt.args.size(); ++i) {
        if (i) joined += kSep;
        joined += opt.args[i];
    }
    std::vector<std::string> env = opt.env;
    // The child runs exactly one test, whatever sharding the parent runs under.
    env.push_back("GTEST_SHARD_INDEX");
    env.push_back("GTEST_TOTAL_SHARDS");
    env.push_back("GTEST_SHARD_STATUS_FILE");
    env.push_back("KVT_FRESH_SCENARIO=" + scenario);
    env.push_back("KVT_FRESH_ARGS=" + joined);
    // The count lets the child tell no arguments from one empty argument, since both join to an
    // empty string.
    env.push_back("KVT_FRESH_ARGC=" + std::to_string(opt.args.size()));
    env.push_back("KVT_FRESH_REPORT=" + reportPath);
    Outcome out;
    out.child = kvt_test::runProgram(program, {"--gtest_filter=*"}, {}, env);
    // If the child wrote no report, the file does not exist and the report stays empty.
    std::ifstream in(reportPath);
    for (std::string line; std::getline(in, line);) out.report.push_back(line);
    // Only the temporary directory made here is removed; a caller's copyDir and the program copied
    // into it remain.
    if (!tmpRoot.empty() && tmpRoot != "/tmp") std::filesystem::remove_all(tmpRoot);
    return out;
}

std::string field(const Outcome& o, const std::string& key)
{
    // rfind at position 0 is a prefix test on key plus a space. Key "size" matches "size 12" and
    // yields "12", but does not match "sizes 12".
    for (const std::string& line : o.report)
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return "(none)";
}

std::vector<char*> argvOf(const std::vector<std::string>& args)
{
    // The returned pointers point into this static vector, so they stay usable only until the next
    // call reassigns it.
    static std::vector<std::string> owned;
    owned = args;
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace kvt_fresh

namespace {

// Entry point of the re-executed program: when KVT_FRESH_SCENARIO names a
// scenario, the test program's global set-up runs it and ends the process
// with its result before any test starts. In an ordinary run it does
// nothing, so no placeholder test shows up in the test list.
class ScenarioEntry : public ::testing::Environment {
public:
    // Runs once before any test of the child. Without KVT_FRESH_SCENARIO set, SetUp returns and
    // the run goes on normally.
    void SetUp() override
    {
        const char* name = getenv("KVT_FRESH_SCENARIO");
        if (!name) return;
        auto it = kvt_fresh::registry().find(name);
        if (it == kvt_fresh::registry().end()) {
            fprintf(stderr, "no scenario named %s\n", name);
            fflush(stderr);
            // An unknown name ends the process at once with 125, skipping exit-time handlers.
            _exit(125);
        }
        std::vector<std::string> args;
        const char* joined = getenv("KVT_FRESH_ARGS");
        // A missing count is taken as zero, which gives an empty argument list even if
        // KVT_FRESH_ARGS is set.
        int argc = atoi(getenv("KVT_FRESH_ARGC") ? getenv("KVT_FRESH_ARGC") : "0");
        if (argc > 0) {
            std::string s = joined ? joined : "";
            size_t start = 0;
            // Splits on the separator and keeps empty pieces: "a", separator, separator, "b" gives
            // "a", "", "b". With a count of 1 and an empty string, the result is one empty
            // argument.
            for (;;) {
                size_t pos = s.find('\x1f', start);
                args.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
                if (pos == std::string::npos) break;
                start = pos + 1;
            }
        }
        // Keep the child's own variables out of what the scenario sees.
        unsetenv("KVT_FRESH_SCENARIO");
        unsetenv("KVT_FRESH_ARGS");
        unsetenv("KVT_FRESH_ARGC");
        fflush(stdout);
        // exit rather than _exit, so exit-time handlers and static destructors run, as the
        // scenario contract requires.
        exit(it->second(args));
    }
};

// Registering during static initialisation puts the environment in place before the test runner
// calls its SetUp.
[[maybe_unused]] ::testing::Environment* const g_scenarioEntry =
    ::testing::AddGlobalTestEnvironment(new ScenarioEntry);

}  // namespace
