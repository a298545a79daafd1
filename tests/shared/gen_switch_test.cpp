// Named feature switches: precedence of the overrides, the ".gsw" file and
// its warnings, command-line arguments, merging of records and the checks
// made after initialisation. Switch set-up happens once per process, so each
// case runs in a fresh process (kvt_fresh::run).
#include "shared/gen_switch.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fresh_scenario.h"
#include "gen_switch_header.h"
#include "shared/gen_alloc.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// Runs a scenario as a copy of the program in a temporary directory of its
// own, so that no ".gsw" file beside the module is shared with other tests.
kvt_fresh::Outcome runPrivateCopy(const char* scenario, std::vector<std::string> args = {})
{
    // The temporary directory must outlive the run, so it is declared before the call and removed
    // only when this function returns, after the outcome has been built.
    kvt_test::TempDirEnv tmp;
    kvt_fresh::Options opt;
    opt.args = std::move(args);
    opt.copyDir = tmp.path();
    return kvt_fresh::run(scenario, opt);
}

// Splits a comma-separated list into its items; a null or empty string gives an empty vector, and
// "a,b" gives {"a", "b"}.
std::vector<std::string> splitList(const char* s)
{
    std::vector<std::string> out;
    if (!s || !*s) return out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
    return out;
}

// Reports one line per name in KVT_TEST_SHOW, as "name value source" (for example "TraceHTM 0
// Compiled In") or "name missing" when no switch of that name is found.
void reportSwitches()
{
    for (const std::string& name : splitList(getenv("KVT_TEST_SHOW"))) {
        GSwitch* sw = GSwitch_Find(name.c_str());
        if (!sw) {
            kvt_fresh::report(name + " missing");
            continue;
        }
        kvt_fresh::report(name + " " + std::to_string(GSwitch_Get(sw)) + " " + GSwitch_SourceName(sw));
    }
}

// Runs GSwitch_Init over args (element 0 is the program) and reports the
// switches named in KVT_TEST_SHOW, the vector left, the remembered
// arguments and the variables named in KVT_TEST_SHOW_ENV.
KVT_FRESH_SCENARIO(gsw_init)
{
    // Read and copied before GSwitch_Init, which can export KVT_GSW_ variables; only the values
    // are read later, after initialisation.
    std::vector<std::string> showEnv = splitList(getenv("KVT_TEST_SHOW_ENV"));
    std::vector<char*> argv = kvt_fresh::argvOf(args);
    int argc = static_cast<int>(args.size());
    // GSwitch_Init may lower argc and close up argv, removing the switch arguments it consumes, so
    // the loop below sees only what is left.
    GSwitch_Init(&argc, argv.data());
    reportSwitches();
    std::string left = "argv";
    // Each remaining element is printed in brackets, so "prog" followed by "arg" reports as "argv
    // [prog] [arg]".
    for (int i = 0; i < argc; ++i) left += std::string(" [") + argv[static_cast<size_t>(i)] + "]";
    // After elements are removed, the vector must still end with a null pointer at argv[argc];
    // this line reports when it does not.
    if (argv[static_cast<size_t>(argc)] != nullptr) left += " (not terminated)";
    kvt_fresh::report(left);
    // The remembered switch arguments, which the cases below expect in the "-KVTArgX"/"-KVTArgZ"
    // form whatever form was given.
    for (GSwitchArg* a = GSwitch_GetArgList(); a; a = a->next)
        kvt_fresh::report(std::string("arg ") + a->arg);
    // Printed after initialisation, so this shows the KVT_GSW_ variables that initialisation
    // exported, or "(unset)".
    for (const std::string& name : showEnv) {
        const char* v = getenv(name.c_str());
        kvt_fresh::report("env " + name + "=" + (v ? v : "(unset)"));
    }
    return 0;
}

// One precedence case: environment entries for the child, an optional ".gsw" file, extra arguments
// after "prog" and the two report lines expected.
struct PrecedenceCase {
    const char* name;
    std::vector<std::string> env;
    std::string gsw;  // contents of the module's ".gsw" file; empty: none
    std::vector<std::string> args;
    std::string expect;  // report line of TraceDisplayChunkBoundaries
    // The argv line expected when every extra argument has been consumed as a switch.
    std::string argvLeft = "argv [prog]";
};

class GSwitchPrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

// Runs the gsw_init scenario in a fresh copy of the program and checks the value and source
// reported for TraceDisplayChunkBoundaries and the arguments left over.
TEST_P(GSwitchPrecedence, ValueAndSource)
{
    const PrecedenceCase& c = GetParam();
    kvt_test::TempDirEnv tmp;
    kvt_fresh::Options opt;
    // Element 0 is always the program name; the case's own arguments follow it.
    opt.args = {"prog"};
    opt.args.insert(opt.args.end(), c.args.begin(), c.args.end());
    opt.env = c.env;
    // Only this one switch is shown, so report[0] is its line and report[1] is the argv line.
    opt.env.push_back("KVT_TEST_SHOW=TraceDisplayChunkBoundaries");
    opt.copyDir = tmp.path();
    // The file is written beside the copied program as "probe.gsw"; an empty string means no file,
    // so the compiled-in default or the environment decides.
    if (!c.gsw.empty()) kvt_test::writeFile(tmp.file("probe.gsw"), c.gsw);
    kvt_fresh::Outcome out = kvt_fresh::run("gsw_init", opt);
    ASSERT_TRUE(out.child.exited) << out.child.err;
    EXPECT_EQ(out.child.exitCode, 0) << out.child.err;
    // An empty stderr means no case here may produce a warning, including those whose input is
    // ignored.
    EXPECT_EQ(out.child.err, "");
    // At least the switch line and the argv line are needed before indexing.
    ASSERT_GE(out.report.size(), 2u) << out.child.out;
    EXPECT_EQ(out.report[0], c.expect);
    EXPECT_EQ(out.report[1], c.argvLeft);
}

// Both end in a space so that each case only appends the source name.
const std::string kOn = "TraceDisplayChunkBoundaries 1 ";
const std::string kOff = "TraceDisplayChunkBoundaries 0 ";

// The cases show the order compiled-in < environment < ".gsw" file < command line. A value equal
// to the current one keeps the old source: env 0 stays "Compiled In", and a file 1 after env 1
// stays "Environment Variable". Environment names match in any case, but the value must be exactly
// "0" or "1": "true", "01" and "" are ignored. "-KVTX" sets 1, "-KVTZ" sets 0, and the "-KVTArg"
// form reports "Command Line Arg". A lower-case "-kvtx" prefix is not a switch and stays in argv.
// The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Overrides, GSwitchPrecedence,
    ::testing::Values(
        PrecedenceCase{"Default", {}, "", {}, kOff + "Compiled In"},
        PrecedenceCase{
            "EnvOn", {"KVT_GSW_TraceDisplayChunkBoundaries=1"}, "", {}, kOn + "Environment Variable"},
        PrecedenceCase{
            "EnvOtherCase", {"KVT_GSW_tracedisplaychunkboundaries=1"}, "", {}, kOn + "Environment Variable"},
        PrecedenceCase{
            "EnvTrueIgnored", {"KVT_GSW_TraceDisplayChunkBoundaries=true"}, "", {}, kOff + "Compiled In"},
        PrecedenceCase{"EnvLeadingZeroIgnored",
                       {"KVT_GSW_TraceDisplayChunkBoundaries=01"},
                       "",
                       {},
                       kOff + "Compiled In"},
        PrecedenceCase{
            "EnvEmptyIgnored", {"KVT_GSW_TraceDisplayChunkBoundaries="}, "", {}, kOff + "Compiled In"},
        PrecedenceCase{
            "EnvConfirmsDefault", {"KVT_GSW_TraceDisplayChunkBoundaries=0"}, "", {}, kOff + "Compiled In"},
        PrecedenceCase{"GswBeatsEnv",
                       {"KVT_GSW_TraceDisplayChunkBoundaries=0"},
                       "TraceDisplayChunkBoundaries 1\n",
                       {},
                       kOn + "GSW File"},
        PrecedenceCase{"GswConfirmsEnvKeepsSource",
                       {"KVT_GSW_TraceDisplayChunkBoundaries=1"},
                       "TraceDisplayChunkBoundaries 1\n",
                       {},
                       kOn + "Environment Variable"},
        PrecedenceCase{"CommandLineBeatsBoth",
                       {"KVT_GSW_TraceDisplayChunkBoundaries=1"},
                       "TraceDisplayChunkBoundaries 1\n",
                       {"-KVTZTraceDisplayChunkBoundaries"},
                       kOff + "Command Line"},
        PrecedenceCase{
            "CommandLineNameIgnoresCase", {}, "", {"-KVTXtracedisplaychunkboundaries"}, kOn + "Command Line"},
        PrecedenceCase{"ArgForm", {}, "", {"-KVTArgXTraceDisplayChunkBoundaries"}, kOn + "Command Line Arg"},
        PrecedenceCase{"LowerCasePrefixIsOrdinary",
                       {},
                       "",
                       {"-kvtxTraceDisplayChunkBoundaries"},
                       kOff + "Compiled In",
                       "argv [prog] [-kvtxTraceDisplayChunkBoundaries]"}),
    [](const ::testing::TestParamInfo<PrecedenceCase>& i) { return std::string(i.param.name); });

// The value of a line: a decimal number with one optional sign that must fit
// in 32 bits and be 0 or 1; errno is left alone.
TEST(GSwitchFile, LineValues)
{
    // ok is the expected return value; warning is the exact single message expected on failure,
    // without the "warning: " prefix seen on the child's stderr.
    struct Case {
        const char* line;
        int ok;
        int value;
        const char* warning;
    };
    // Leading zeros are accepted ("0001" gives 1), and "010" is read as decimal 10 and rejected as
    // out of range. A number that fits in 32 bits but is not 0 or 1 reports its value, while one
    // beyond 32 bits, such as 2147483648, reports only "format". A space or a second sign after
    // the first sign is a format error, and text after the digits, as in "0x1", is trailing
    // garbage.
    const Case cases[] = {
        {"Sw 1", 1, 1, nullptr},
        {"Sw 0", 1, 0, nullptr},
        {"Sw 0001", 1, 1, nullptr},
        {"Sw 010", 0, 0, "Invalid switch value 10 on line 7 for switch Sw\n"},
        {"Sw 0x1", 0, 0, "Trailing garbage after switch on line 7 for switch Sw\n"},
        {"Sw -0", 0, 0, "Trailing garbage after switch on line 7 for switch Sw\n"},
        {"Sw -2147483648", 0, 0, "Invalid switch value -2147483648 on line 7 for switch Sw\n"},
        {"Sw 2147483647", 0, 0, "Invalid switch value 2147483647 on line 7 for switch Sw\n"},
        {"Sw 2147483648", 0, 0, "Invalid switch value format on line 7 for switch Sw\n"},
        {"Sw -2147483649", 0, 0, "Invalid switch value format on line 7 for switch Sw\n"},
        {"Sw 99999999999999999999999999", 0, 0, "Invalid switch value format on line 7 for switch Sw\n"},
        {"Sw - 1", 0, 0, "Invalid switch value format on line 7 for switch Sw\n"},
        {"Sw +-1", 0, 0, "Invalid switch value format on line 7 for switch Sw\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The parser takes a writable char buffer, so each case parses its own copy instead of the
        // literal.
        std::string line = c.line;
        const char* name = nullptr;
        // The values -1 and nullptr are sentinels, so a success must really write both outputs.
        int value = -1;
        // Collects the library's messages in memory instead of letting them reach stderr.
        kvt_test::MessageCapture capture;
        // Cleared so that the next check proves the parser leaves errno at 0, even for the numbers
        // too large for 32 bits.
        errno = 0;
        // The line number 7 is passed in only so that it appears in the warnings.
        EXPECT_EQ(GSwitch_ParseGswLine(line.data(), 7, &name, &value), c.ok);
        EXPECT_EQ(errno, 0);
        if (c.ok) {
            EXPECT_STREQ(name, "Sw");
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(capture.texts().empty());
        } else {
            EXPECT_EQ(capture.texts(), std::vector<std::string>{c.warning});
        }
    }
}

// Parses a whole ".gsw" file in a fresh process and checks both the warnings on stderr and the
// resulting values and sources.
TEST(GSwitchFile, LinesAndWarnings)
{
    kvt_test::TempDirEnv tmp;
    std::string gsw =
        "\n"                                   // 1 empty
        "   \t \n"                             // 2 blank
        "  # comment\n"                        // 3 comment
        "TraceDisplayChunkBoundaries\n"        // 4 name alone
        "ForceFullSTMOutput 2\n"               // 5 out of range
        "ForceFullSTMOutput +1\n"              // 6 sign
        "ForceFullSTMOutput 1 #c\n"            // 7 comment after the value
        "ForceFullSTMOutput x\n"               // 8 not a number
        "NoSuchSwitch 1\n"                     // 9 unknown
        "TraceSpoolConfig 1\r\n"               // 10
        "tracespoolconfig 0\n"                 // 11 later line wins
        "ETM3SpoolNoTimestamps 99999999999\n"  // 12 does not fit 32 bits
        "ETM3SpoolNoTimestamps -1\n"           // 13
        "TraceHTM\t1  \n"                      // 14 accepted
        "Trace\x01Spool 0\n"                   // 15 control character in the name
        "ETM4TriggerOnHalt 1x\r";              // 16 text glued to the value
    kvt_test::writeFile(tmp.file("probe.gsw"), gsw);
    kvt_fresh::Options opt;
    opt.args = {"prog"};
    // Report lines come out in this order, which the expected list below relies on.
    opt.env = {
        "KVT_TEST_SHOW=TraceDisplayChunkBoundaries,ForceFullSTMOutput,TraceSpoolConfig,"
        "ETM3SpoolNoTimestamps,TraceHTM,TraceSpool,ETM4TriggerOnHalt"};
    opt.copyDir = tmp.path();
    kvt_fresh::Outcome out = kvt_fresh::run("gsw_init", opt);
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0);
    EXPECT_EQ(out.child.err,
              "warning: Invalid switch format on line 4: TraceDisplayChunkBoundaries\n"
              "warning: Invalid switch value 2 on line 5 for switch ForceFullSTMOutput\n"
              "warning: Trailing garbage after switch on line 6 for switch ForceFullSTMOutput\n"
              "warning: Trailing garbage after switch on line 7 for switch ForceFullSTMOutput\n"
              "warning: Invalid switch value format on line 8 for switch ForceFullSTMOutput\n"
              "warning: Invalid switch value format on line 12 for switch ETM3SpoolNoTimestamps\n"
              "warning: Invalid switch value -1 on line 13 for switch ETM3SpoolNoTimestamps\n"
              "warning: Invalid switch format on line 15: Trace\x01Spool 0\n"
              "warning: Trailing garbage after switch on line 16 for switch ETM4TriggerOnHalt\n"
              "warning: Unknown switch specified in .gsw file: NoSuchSwitch\n");
    std::vector<std::string> expect = {
        "TraceDisplayChunkBoundaries 0 Compiled In",
        "ForceFullSTMOutput 0 Compiled In",
        "TraceSpoolConfig 0 GSW File",
        "ETM3SpoolNoTimestamps 0 Compiled In",
        "TraceHTM 1 GSW File",
        "TraceSpool 1 Compiled In",
        "ETM4TriggerOnHalt 0 Compiled In",
    };
    // Further lines, such as the argv line, may follow the switch lines, so only a prefix of the
    // report is compared.
    ASSERT_GE(out.report.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(out.report[i], expect[i]);
}

TEST(GSwitchCommandLine, ArgumentsRemovedRememberedAndExported)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> report;
    };
    // An unknown plain-form name warns, yet it is still removed, remembered in argument form and
    // exported as 1. The arg form is silent. Processing stops at "--", so the later
    // "-KVTZTraceHTM" stays in argv and has no effect. An empty name warns and is dropped without
    // being remembered or exported, while "x" stays. With a known name the last of X, Z, X wins,
    // giving 1; each argument is remembered in the spelling it was given, but the export uses the
    // declared spelling KVT_GSW_TraceHTM.
    const Case cases[] = {
        {"UnknownPlainFormWarnsAndStopsAtDoubleDash",
         {"prog", "-KVTXSomeUnknownName", "arg", "--", "-KVTZTraceHTM"},
         "warning: No KVT switch found for SomeUnknownName, ignoring\n",
         {"TraceHTM 0 Compiled In", "argv [prog] [arg] [--] [-KVTZTraceHTM]", "arg -KVTArgXSomeUnknownName",
          "env KVT_GSW_SomeUnknownName=1", "env KVT_GSW_TraceHTM=(unset)"}},
        {"UnknownArgFormIsSilent",
         {"prog", "-KVTArgXSomeUnknownName"},
         "",
         {"TraceHTM 0 Compiled In", "argv [prog]", "arg -KVTArgXSomeUnknownName",
          "env KVT_GSW_SomeUnknownName=1", "env KVT_GSW_TraceHTM=(unset)"}},
        {"EmptyNames",
         {"prog", "-KVTX", "-KVTArgZ", "x"},
         "warning: No KVT XSwitch name specified, ignoring argument.\n"
         "warning: No KVT XSwitch name specified, ignoring argument.\n",
         {"TraceHTM 0 Compiled In", "argv [prog] [x]", "env KVT_GSW_SomeUnknownName=(unset)",
          "env KVT_GSW_TraceHTM=(unset)"}},
        {"KnownNameExportedUnderItsDeclaredSpelling",
         {"prog", "-KVTXtracehtm", "-KVTZTRACEHTM", "-KVTXTraceHTM"},
         "",
         {"TraceHTM 1 Command Line", "argv [prog]", "arg -KVTArgXtracehtm", "arg -KVTArgZTRACEHTM",
          "arg -KVTArgXTraceHTM", "env KVT_GSW_SomeUnknownName=(unset)", "env KVT_GSW_TraceHTM=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so no ".gsw" file affects it.
        kvt_test::TempDirEnv tmp;
        kvt_fresh::Options opt;
        opt.args = c.args;
        opt.env = {"KVT_TEST_SHOW=TraceHTM", "KVT_TEST_SHOW_ENV=KVT_GSW_SomeUnknownName,KVT_GSW_TraceHTM",
                   "KVT_GSW_SomeUnknownName", "KVT_GSW_TraceHTM"};
        opt.copyDir = tmp.path();
        kvt_fresh::Outcome out = kvt_fresh::run("gsw_init", opt);
        ASSERT_TRUE(out.child.exited);
        EXPECT_EQ(out.child.exitCode, 0);
        EXPECT_EQ(out.child.err, c.err);
        // The whole report is compared, so extra remembered arguments or variables would fail the
        // case.
        EXPECT_EQ(out.report, c.report);
    }
}

// ---- Registration, merging and the checks after initialisation -------------

GSwitch makeRecord(const char* name, const char* file, int line, int def = 0)
{
    // Starts from a zeroed record so that every field not set here, including real_switch_ptr,
    // begins at zero; def is narrowed to uint8_t.
    GSwitch sw{};
    sw.name = name;
    sw.value = static_cast<uint8_t>(def);
    sw.file = file;
    sw.line = line;
    return sw;
}

// Registers records outside the section, then runs the step named by
// args[0].
KVT_FRESH_SCENARIO(gsw_records)
{
    // These are static because registration keeps their addresses (same.real_switch_ptr is
    // compared with &a below). "same" differs from "a" only in the case of its name and the case
    // and separators of its path, so it counts as the same declaration. otherLine and otherFile
    // conflict with "a", and late is never registered before initialisation.
    static GSwitch a = makeRecord("DupSwitch", "src/a/x.cpp", 10, 1);
    static GSwitch same = makeRecord("dupswitch", "SRC\\A\\X.cpp", 10);
    static GSwitch otherLine = makeRecord("DupSwitch", "src/a/x.cpp", 20);
    static GSwitch otherFile = makeRecord("DupSwitch", "src/b/y.cpp", 10);
    static GSwitch late = makeRecord("LateSwitch", "src/c/z.cpp", 5);
    // Every run passes exactly one step; at() would throw if none were given.
    const std::string& step = args.at(0);
    GSwitch_Register(&a);
    // The duplicate is merged into "a": reading through it gives a's value of 1, and setting
    // through it changes "a" and marks the source "Runtime". Initialisation never runs here, so
    // the set warns both that the switch was used before initialisation and that it has been used.
    if (step == "merge") {
        GSwitch_Register(&same);
        kvt_fresh::report(same.real_switch_ptr == &a ? "merged" : "not merged");
        kvt_fresh::report("value " + std::to_string(GSwitch_Get(&same)));
        GSwitch_Set(&same, 0);
        kvt_fresh::report("after set " + std::to_string(GSwitch_Get(&a)) + " " + GSwitch_SourceName(&same));
        return 0;
    }
    // A record with the same name from another line or another file makes the process exit with
    // code 1 and a fatal message, before anything is reported.
    if (step == "other_line") GSwitch_Register(&otherLine);
    if (step == "other_file") GSwitch_Register(&otherFile);
    int argc = 1;
    char prog[] = "prog";
    // A minimal argument vector: the program name followed by the null terminator that
    // GSwitch_Init expects.
    char* argv[] = {prog, nullptr};
    // Before initialisation, setting by name reports an error and returns 0.
    if (step == "set_by_name_early")
        kvt_fresh::report("result " + std::to_string(GSwitch_SetByName("DupSwitch", 0, 0)));
    // Reading before initialisation marks the switch as used early, which adds the
    // before-initialisation warning to the later set.
    if (step == "used_before_init") (void)GSwitch_Get(&a);
    GSwitch_Init(&argc, argv);
    // Using or modifying an unregistered record after initialisation reports an error but does not
    // end the process (exit code 0).
    if (step == "late_get") kvt_fresh::report("value " + std::to_string(GSwitch_Get(&late)));
    if (step == "late_set") GSwitch_Set(&late, 1);
    // Registering after initialisation is fatal: the process exits with code 1.
    if (step == "late_register") GSwitch_Register(&late);
    // The set writes the value the switch already holds; as the source line shows, it still warns,
    // but the source stays "Compiled In".
    if (step == "used_before_init" || step == "used_after_init") {
        (void)GSwitch_Get(&a);
        GSwitch_Set(&a, 1);  // unchanged value: warns all the same
        kvt_fresh::report(std::string("source ") + GSwitch_SourceName(&a));
    }
    if (step == "set_by_name") {
        // Names match in any case: "dupswitch" finds DupSwitch, returns 1, and leaves the source
        // "Runtime" with value 0.
        kvt_fresh::report("known " + std::to_string(GSwitch_SetByName("dupswitch", 0, 0)));
        kvt_fresh::report(std::string("source ") + GSwitch_SourceName(&a) + " " +
                          std::to_string(GSwitch_Get(&a)));
        // An unknown name returns 0 and warns, but with the third argument 1 it is silent and
        // returns 1; an empty name returns 0 without any message.
        kvt_fresh::report("unknown " + std::to_string(GSwitch_SetByName("NoSuch", 1, 0)));
        kvt_fresh::report("unknown quiet " + std::to_string(GSwitch_SetByName("NoSuch", 1, 1)));
        kvt_fresh::report("empty " + std::to_string(GSwitch_SetByName("", 1, 1)));
        for (GSwitchArg* x = GSwitch_GetArgList(); x; x = x->next)
            kvt_fresh::report(std::string("arg ") + x->arg);
        // The variable is read under the declared spelling, although the name was set as
        // "dupswitch".
        const char* v = getenv("KVT_GSW_DupSwitch");
        kvt_fresh::report(std::string("env ") + (v ? v : "(unset)"));
    }
    return 0;
}

// Each step runs in its own fresh copy of the program, so registrations and initialisation from
// one step never carry over into another.
TEST(GSwitchRecords, MergingAndChecks)
{
    struct Case {
        const char* step;
        int exitCode;
        std::string err;
        std::vector<std::string> report;
    };
    const Case cases[] = {
        {"merge",
         0,
         "warning: Attempting to modify switch DupSwitch that was used before being initialized.\n"
         "warning: Changing switch DupSwitch which has been used in the past.\n",
         {"merged", "value 1", "after set 0 Runtime"}},
        {"other_line",
         1,
         "fatal: Error: GSwitch DupSwitch is defined on two different lines of src/a/x.cpp#(20,10)\n",
         {}},
        {"other_file",
         1,
         "fatal: Error: GSwitch DupSwitch is defined in two different files (src/b/y.cpp, src/a/x.cpp)\n",
         {}},
        {"late_get",
         0,
         "error: Unregistered switch LateSwitch is being used after switch initialization is complete.\n",
         {"value 1"}},
        {"late_set",
         0,
         "error: Unregistered switch LateSwitch is being modified after switch initialization is complete.\n",
         {}},
        {"late_register",
         1,
         "fatal: Switch LateSwitch being registered after initialization is complete.\n",
         {}},
        {"set_by_name_early",
         0,
         "error: Attempted to modify switch by name before initialization is done.\n",
         {"result 0"}},
        {"used_before_init",
         0,
         "warning: Attempting to modify switch DupSwitch that was used before being initialized.\n"
         "warning: Changing switch DupSwitch which has been used in the past.\n",
         {"source Compiled In"}},
        {"used_after_init",
         0,
         "warning: Changing switch DupSwitch which has been used in the past.\n",
         {"source Compiled In"}},
        {"set_by_name",
         0,
         "warning: Unknown switch name NoSuch, ignoring.\n",
         {"known 1", "source Runtime 0", "unknown 0", "unknown quiet 1", "empty 0", "arg -KVTArgZdupswitch",
          "arg -KVTArgXNoSuch", "env 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        kvt_fresh::Outcome out = runPrivateCopy("gsw_records", {c.step});
        ASSERT_TRUE(out.child.exited);
        EXPECT_EQ(out.child.exitCode, c.exitCode);
        EXPECT_EQ(out.child.err, c.err);
        EXPECT_EQ(out.report, c.report);
    }
}

// ---- The program's switches ----------------------------------------------------

struct Declared {
    // unit is the source path without ".cpp"; a line of 0 means the declaration's line is not
    // checked.
    const char* name;
    int def;
    const char* unit;
    int line = 0;  // line of the declaration in its unit, where it is known
};

// Every switch the program declares, with its compiled-in default; each must appear exactly once
// in the catalogue.
const Declared kDeclared[] = {
    {"DelaySvcRouterEnvVarPassing", 1, "src/services/servicerouter_proxy/servicerouter_proxy"},
    {"DisplayRawNotSticky", 1, "src/dbserv/trace/ts_types"},
    {"QorvXorCorePIDIntoHighBitsOfHVSTID", 1, "src/dbserv/trace/ts_types"},
    {"HWTraceUseStatTraceBegin", 1, "src/dbserv/trace/ts_types"},
    {"TraceRawPacketsToFile", 1, "src/dbserv/trace/ts_types"},
    {"CvltUnknownTaskChanges", 1, "src/dbserv/trace/ts_types"},
    {"TrackBytesToEnd", 1, "src/dbserv/trace/ts_types"},
    {"UseExtraHVSStatus", 1, "src/dbserv/trace/ts_types"},
    {"KVTSDIncludesDockerContainerID", 1, "src/shared/inddeletable"},
    {"FixEscAbortPython", 1, "src/windlib/werror"},
    {"TCSFixDeathEntityLeak", 1, "src/tcserv/tcs_entity"},
    {"SetMapFlagBeforeShowHide", 1, "src/windlib/windlib"},
    {"TracePluginDirectBytestream", 0, "src/dbserv/trace/trace_plugins/trace_plugin"},
    {"TracePluginSelfDebug", 0, "src/dbserv/trace/trace_plugins/trace_plugin", 34},
    {"TraceDisplayChunkBoundaries", 0, "src/dbserv/trace/trace_plugins/trace_plugin"},
    {"TalverineTraceHelper", 1, "src/dbserv/trace/trace_plugins/trace_plugin"},
    {"ClearInstDataCacheInAppInfoUpdated", 1, "src/dbserv/trace/trace_plugins/trace_plugin"},
    {"DynamicTraceTSWFIAdjust", 1, "src/dbserv/trace/trace_plugins/trace_plugin"},
    {"TSSmoothIgnorePreGapTS", 1, "src/dbserv/trace/trace_plugins/trace_plugin"},
    {"JSONMessageHandlerCurlyBraceInStringFix", 1, "src/dbserv/trace/trace_plugins/trace_plugin_types", 189},
    {"ListDLLsInSelfStackDump", 1, "src/shared/selfstack"},
    {"MoreSelfStackDiagnostics", 1, "src/shared/selfstack"},
    {"WDForceTIDMunging", 0, "src/dbserv/trace/trace_plugins/trace_plugin_qorv"},
    {"WDFixContextIDZeroHandling", 1, "src/dbserv/trace/trace_plugins/trace_plugin_qorv"},
    {"WDPrevPIDFixup", 1, "src/dbserv/trace/trace_plugins/trace_plugin_qorv"},
    {"TraceSpool", 1, "src/dbserv/trace/mptrace_spool"},
    {"TraceSpoolConfig", 0, "src/dbserv/trace/mptrace_spool"},
    {"DualTPIUTraceSpool", 1, "src/dbserv/trace/mptrace_spool"},
    {"TraceSpoolFromFile", 1, "src/dbserv/trace/mptrace_spool"},
    {"TraceSpoolAbortDownloadOnClear", 1, "src/dbserv/trace/mptrace_spool"},
    {"TraceResumeDiscontinuity", 1, "src/dbserv/trace/mptrace_spool"},
    {"TraceSpoolExtraTimestampChecks", 0, "src/dbserv/trace/mptrace_spool"},
    {"TraceSpoolParallel", 1, "src/dbserv/trace/mptrace_spool"},
    {"ETM3Spool", 1, "src/dbserv/trace/mptrace_spool"},
    {"TraceSpoolSparseChunks", 1, "src/dbserv/trace/mptrace_spool"},
    {"ETM3SpoolNoTimestamps", 0, "src/dbserv/trace/mptrace_spool"},
    {"TraceSpoolCheckTracedCores", 1, "src/dbserv/trace/mptrace_spool"},
    {"ETM4TriggerOnHalt", 0, "src/dbserv/trace/traceconfigitems_etm"},
    {"TraceHTM", 0, "src/dbserv/trace/traceconfigitems_etm"},
    {"CoresightTimestampInterpolator", 0, "src/dbserv/trace/traceconfigitems_etm"},
    {"SeparateSTMTrace", 1, "src/dbserv/trace/traceconfigitems_etm"},
    {"ForceFullSTMOutput", 0, "src/dbserv/trace/trace_plugins/trace_stm_common"},
    {"ETM3InstQuickList", 0, "src/dbserv/trace/trace_plugins/trace_etm3"},
    {"IntelTaskTraceSwitchOnRFI", 1, "src/dbserv/trace/trace_plugins/trace_plugin_intel"},
    {"ReportHWTraceUnavailableKey", 1, "src/dbserv/trace/traceconfigitems_coresight"},
    {"ETRMemoryWarning", 1, "src/dbserv/trace/trace_plugins/trace_plugin_reformat"},
    {"CoreSightFileWriterErrorOnFailedOpen", 1, "src/dbserv/trace/trace_plugins/trace_stm_common"},
    {"TracePluginCoresightTimestampError", 1, "src/dbserv/trace/trace_plugins/coresight_timestamp_state"},
    {"FixOutOfOrderSTPTagFinding", 1, "src/shared/stp_transport/stp_bmsg"},
    {"RefTransportForDeliver", 1, "src/shared/stp_transport/stp_transport"},
    {"FixSocketActivityStarvation", 1, "src/shared/libcxxutil/ut_idle", 1110},
    {"FixNotifySocketActivityObjectSignal", 1, "src/shared/libcxxutil/ut_idle", 1327},
    {"ReportKVTLogStats", 1, "src/shared/libcxxutil/ut_kvtlog", 137},
    {"NoIOListenerThreadEOFChar", 1, "src/shared/libcxxutil/ut_io_listener", 30},
    {"HostProcessorsEnvVariable", 1, "src/shared/indgensys"},
    {"VarneLogArgsOnStartup", 1, "src/shared/indgeninit", 220},
    {"SampleGSwitch", 0, "src/shared/gen_switch"},
};

KVT_FRESH_SCENARIO(gsw_catalogue)
{
    (void)args;
    int argc = 1;
    char prog[] = "prog";
    char* argv[] = {prog, nullptr};
    // The catalogue is read only after initialisation, when all records have been registered and
    // merged.
    GSwitch_Init(&argc, argv);
    int32_t count = 0;
    GSwitch** all = nullptr;
    // Fills count and a newly allocated array of pointers to the records.
    GSwitch_GetAll(&count, &all);
    for (int32_t i = 0; i < count; ++i) {
        GSwitch* sw = all[i];
        kvt_fresh::report(std::string(sw->name) + " " + std::to_string(GSwitch_Get(sw)) + " " +
                          GSwitch_SourceName(sw) + " " + sw->file + " " + std::to_string(sw->line));
    }
    // Only the array is freed, with the library's own free hook; the records it points to are not.
    gen_free_hook(all);
    return 0;
}

TEST(GSwitchCatalogue, EveryDeclaredSwitchIsRegisteredWithItsDefault)
{
    kvt_fresh::Outcome out = runPrivateCopy("gsw_catalogue");
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0);
    EXPECT_EQ(out.child.err, "");
    for (const Declared& d : kDeclared) {
        SCOPED_TRACE(d.name);
        // The prefix ends with a space, for example "TraceHTM 0 Compiled In
        // src/dbserv/trace/traceconfigitems_etm.cpp ". With a known line the line is appended and
        // the match must be exact; otherwise any line number is accepted.
        std::string prefix =
            std::string(d.name) + " " + std::to_string(d.def) + " Compiled In " + d.unit + ".cpp ";
        if (d.line) prefix += std::to_string(d.line);
        int found = 0;
        for (const std::string& line : out.report)
            if (d.line ? line == prefix : line.rfind(prefix, 0) == 0) ++found;
        EXPECT_EQ(found, 1);
    }
    bool argsLine = false;
    for (const std::string& line : out.report)
        argsLine |= line == "VarneLogArgsOnStartup 1 Compiled In src/shared/indgeninit.cpp 220";
    EXPECT_TRUE(argsLine);
}

TEST(GSwitchTable, HashIsCaseFoldedWithSignedBytes)
{
    struct Case {
        const char* name;
        uint64_t hash;
    };
    // The hash lower-cases each byte and computes h = h * 37 + byte, where the byte is signed:
    // "Ab" gives 97 * 37 + 98 = 3687. The byte 0xe9 counts as 233 - 256 = -23, which is stored as
    // 2^64 - 23, and the empty string gives 0.
    const Case cases[] = {
        {"", 0},
        {"a", 97},
        {"A", 97},
        {"Ab", 97 * 37 + 98},
        {"aB", 97 * 37 + 98},
        {"\xe9", static_cast<uint64_t>(int64_t{-23})},
        {"_1", uint64_t{95} * 37 + 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GSwitch_Hash(c.name), c.hash);
    }
    // Wraps modulo 2^64 rather than stopping.
    std::string longName(40, 'z');
    uint64_t h = 0;
    // 37^13 already exceeds 2^64, so forty characters wrap many times; 'z' is already lower case,
    // so the reference needs no case folding.
    for (char ch : longName) h = h * 37 + static_cast<uint64_t>(ch);
    EXPECT_EQ(GSwitch_Hash(longName.c_str()), h);
}

TEST(GSwitchTable, SameFileRule)
{
    struct Case {
        const char* a;
        const char* b;
        int same;
    };
    // Paths compare without regard to case, and '/' matches '\\'. A null path matches "" but not a
    // non-empty path, a shorter suffix does not match, and '_' does not match '-'.
    const Case cases[] = {
        {"src/a.cpp", "src/a.cpp", 1}, {"SRC\\A.CPP", "src/a.cpp", 1}, {nullptr, "", 1},
        {"src/a.cpp", "src/a.cp", 0},  {"src/a.cpp", "src/b.cpp", 0},  {"src/a_", "src/a-", 0},
        {"src/a.cpp", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(GSwitch_SameFile(c.a, c.b), c.same);
    }
}

KVT_FRESH_SCENARIO(gsw_insert_args)
{
    (void)args;
    char prog[] = "prog";
    char sw1[] = "-KVTXTraceHTM";
    char sw2[] = "-KVTArgZSomeOther";
    char plain[] = "plain";
    // The two switch arguments are removed and remembered by GSwitch_Init, leaving "prog plain".
    char* argv[] = {prog, sw1, plain, sw2, nullptr};
    int argc = 4;
    GSwitch_Init(&argc, argv);
    int n = 2;
    // Room for the two elements and one more slot, taken from the library's allocator because
    // GSwitch_InsertArgs may replace the array.
    auto** v = static_cast<char**>(gen_alloc_hook(3, sizeof(char*)));
    v[0] = prog;
    v[1] = plain;
    // The remembered arguments are inserted after element 0, so "prog plain" becomes "prog
    // -KVTArgXTraceHTM -KVTArgZSomeOther plain" with n raised from 2 to 4.
    GSwitch_InsertArgs(&n, &v, 1);
    std::string line = "count " + std::to_string(n);
    for (int i = 0; i < n; ++i) line += std::string(" ") + v[i];
    kvt_fresh::report(line + (v[n] == nullptr ? " end" : " unterminated"));
    // The two inserted strings are allocated by the library and freed here with the array; prog
    // and plain live on the stack and are not freed.
    gen_free_hook(v[1]);
    gen_free_hook(v[2]);
    gen_free_hook(v);
    // A null handle makes the function report an error, which the test expects as the only stderr
    // text.
    GSwitch_RegisterSharedLibrary("lib", nullptr);
    return 0;
}

TEST(GSwitchLibraries, RememberedArgumentsFollowTheFirstElement)
{
    kvt_fresh::Outcome out = runPrivateCopy("gsw_insert_args");
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0);
    EXPECT_EQ(out.child.err, "error: GSwitch_RegisterSharedLibrary:No shared object handle passed in.\n");
    EXPECT_EQ(out.report,
              (std::vector<std::string>{"count 4 prog -KVTArgXTraceHTM -KVTArgZSomeOther plain end"}));
}

// The program's switch arguments reach a loaded library through its
// registration callback and apply there in the argument form.
KVT_FRESH_SCENARIO(gsw_library)
{
    (void)args;
    char prog[] = "prog";
    char on[] = "-KVTXtracehtm";
    char off[] = "-KVTZTraceSpool";
    char unknown[] = "-KVTArgXOnlyElsewhere";
    // One argument sets a known switch on, one sets a known switch off, and one names a switch
    // that exists nowhere, in the argument form.
    char* argv[] = {prog, on, off, unknown, nullptr};
    int argc = 4;
    GSwitch_Init(&argc, argv);
    // The exported variable reaches the library before its arguments do;
    // without it, the argument itself sets the switch.
    unsetenv("KVT_GSW_TraceSpool");
    // The library keeps its own switch records, as the different sources reported for TraceHTM
    // below show.
    void* h = dlopen(KVT_GSWITCH_TESTLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        kvt_fresh::report(std::string("dlopen ") + dlerror());
        // Exit code 2 fails the test, and the report carries the dlopen error text.
        return 2;
    }
    auto query = reinterpret_cast<void (*)(const char*, char*, size_t)>(dlsym(h, "gswitch_testlib_report"));
    char buf[512];
    // Before registration the library's lookup does not find TraceHTM.
    query("TraceHTM", buf, sizeof buf);
    kvt_fresh::report(std::string("before ") + buf);
    // Registration hands the program's remembered arguments to the library. TraceHTM is first set
    // to 1 from the exported variable, and the matching argument leaves the source "Environment
    // Variable"; TraceSpool, with its variable removed, is set by the argument to 0 as "Command
    // Line Arg".
    GSwitch_RegisterSharedLibrary("gswitch_testlib", h);
    for (const char* name : {"TraceHTM", "TraceSpool", "ForceFullSTMOutput"}) {
        query(name, buf, sizeof buf);
        kvt_fresh::report(buf);
    }
    // The program's own records are untouched by the library's set-up.
    kvt_fresh::report(std::string("program TraceHTM ") + GSwitch_SourceName(&gsw_TraceHTM));
    return 0;
}

TEST(GSwitchLibraries, LoadedLibrarySeesCommandLineSwitches)
{
    kvt_fresh::Outcome out = runPrivateCopy("gsw_library");
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0) << out.child.err;
    EXPECT_EQ(out.child.err, "");
    // Every line the library reports ends with the remembered arguments it received, in the order
    // they were given.
    const std::string args = " -KVTArgXtracehtm -KVTArgZTraceSpool -KVTArgXOnlyElsewhere";
    EXPECT_EQ(out.report, (std::vector<std::string>{
                              "before TraceHTM missing",
                              "TraceHTM 1 Environment Variable" + args,
                              "TraceSpool 0 Command Line Arg" + args,
                              "ForceFullSTMOutput 0 Compiled In" + args,
                              "program TraceHTM Command Line",
                          }));
}

// Records of one header-declared switch, one per object file, merge into one
// switch without a message; a change through either is seen through both.
KVT_FRESH_SCENARIO(gsw_header)
{
    (void)args;
    int argc = 2;
    char prog[] = "prog";
    // The name is given in lower case, and the switch is turned off against its declared default
    // of 1.
    char off[] = "-KVTZheaderdeclaredswitch";
    char* argv[] = {prog, off, nullptr};
    GSwitch_Init(&argc, argv);
    GSwitch* mine = &gsw_HeaderDeclaredSwitch;
    GSwitch* peer = headerSwitchFromPeer();
    // Two distinct records with one shared real switch is what the merge produces.
    kvt_fresh::report(mine != peer && mine->real_switch_ptr == peer->real_switch_ptr ? "merged"
                                                                                     : "not merged");
    // Both records read 0 with the command-line source, so a change made through one is seen
    // through the other.
    kvt_fresh::report(std::to_string(GSwitch_Get(mine)) + " " + std::to_string(GSwitch_Get(peer)) + " " +
                      GSwitch_SourceName(peer));
    return 0;
}

TEST(GSwitchRecords, HeaderDeclaredSwitchMergesAcrossObjectFiles)
{
    kvt_fresh::Outcome out = runPrivateCopy("gsw_header");
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0);
    // An empty stderr shows that records from the same file and line merge without any message.
    EXPECT_EQ(out.child.err, "");
    EXPECT_EQ(out.report, (std::vector<std::string>{"merged", "0 0 Command Line"}));
}

}  // namespace
