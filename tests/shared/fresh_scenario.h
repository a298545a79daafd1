// Scenarios that need a process of their own from its very start: switch
// set-up, program start-up and crash dumps happen once per process, so a
// test runs them in a newly executed copy of this test program.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace kvt_fresh {

// A scenario gets its arguments and returns the exit code (the process then
// ends through exit(), so exit-time handlers run). It may write a report
// with report().
using ScenarioFn = int (*)(const std::vector<std::string>& args);

struct Registration {
    Registration(const char* name, ScenarioFn fn);
};

#define KVT_FRESH_SCENARIO(name)                                                  \
    static int name##_scenario(const std::vector<std::string>& args);             \
    static ::kvt_fresh::Registration name##_registration(#name, name##_scenario); \
    static int name##_scenario(const std::vector<std::string>& args)

// Appends a line to the scenario's report.
void report(const std::string& line);

struct Outcome {
    kvt_test::ChildResult child;
    std::vector<std::string> report;  // lines written with report()
};

struct Options {
    std::vector<std::string> args;  // passed to the scenario
    std::vector<std::string> env;   // "NAME=value", or "NAME" to remove
    // When set, the program runs as a copy placed in this directory under
    // the name programName, so that files beside the module (its ".gsw"
    // file) are private to the test.
    std::string copyDir;
    std::string programName = "probe";
};

// Runs the scenario in a fresh process.
Outcome run(const std::string& scenario, const Options& opt);

// The value of the first report line "<key> <value>", or "(none)".
std::string field(const Outcome& o, const std::string& key);

// A writable argument vector over args, ended by a null pointer, for
// start-up code that edits argv in place. The strings outlive the vector
// (they stay until the next call), as start-up may keep pointers to them.
std::vector<char*> argvOf(const std::vector<std::string>& args);

}  // namespace kvt_fresh
