// Start-up of the built program through the host library: switch arguments,
// the switch file beside the program, the dump directory and the recorded
// command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/varne_reader.h"

namespace {

// What a run without a mode adds on standard error after its own messages.
const std::string kPointer =
    "See docs/usage.md for the command lines of traceplugin_stm: -init_file FILE [-transcript_dir DIR], "
    "-replay DIR, or -connect_servicerouter PORT.\n";

// Each name is passed as "-KVTX" plus the name; a name the program lacks would add a "No KVT
// switch found" warning to standard error and fail the check that only the usage pointer is
// printed.
const char* const kSwitchNames[] = {
    "DelaySvcRouterEnvVarPassing",
    "DisplayRawNotSticky",
    "QorvXorCorePIDIntoHighBitsOfHVSTID",
    "HWTraceUseStatTraceBegin",
    "TraceRawPacketsToFile",
    "CvltUnknownTaskChanges",
    "TrackBytesToEnd",
    "UseExtraHVSStatus",
    "KVTSDIncludesDockerContainerID",
    "FixEscAbortPython",
    "TCSFixDeathEntityLeak",
    "SetMapFlagBeforeShowHide",
    "TracePluginDirectBytestream",
    "TracePluginSelfDebug",
    "TraceDisplayChunkBoundaries",
    "TalverineTraceHelper",
    "ClearInstDataCacheInAppInfoUpdated",
    "DynamicTraceTSWFIAdjust",
    "TSSmoothIgnorePreGapTS",
    "JSONMessageHandlerCurlyBraceInStringFix",
    "ListDLLsInSelfStackDump",
    "MoreSelfStackDiagnostics",
    "WDForceTIDMunging",
    "WDFixContextIDZeroHandling",
    "WDPrevPIDFixup",
    "TraceSpool",
    "TraceSpoolConfig",
    "DualTPIUTraceSpool",
    "TraceSpoolFromFile",
    "TraceSpoolAbortDownloadOnClear",
    "TraceResumeDiscontinuity",
    "TraceSpoolExtraTimestampChecks",
    "TraceSpoolParallel",
    "ETM3Spool",
    "TraceSpoolSparseChunks",
    "ETM3SpoolNoTimestamps",
    "TraceSpoolCheckTracedCores",
    "ETM4TriggerOnHalt",
    "TraceHTM",
    "CoresightTimestampInterpolator",
    "SeparateSTMTrace",
    "ForceFullSTMOutput",
    "ETM3InstQuickList",
    "IntelTaskTraceSwitchOnRFI",
    "ReportHWTraceUnavailableKey",
    "ETRMemoryWarning",
    "CoreSightFileWriterErrorOnFailedOpen",
    "TracePluginCoresightTimestampError",
    "FixOutOfOrderSTPTagFinding",
    "RefTransportForDeliver",
    "FixSocketActivityStarvation",
    "FixNotifySocketActivityObjectSignal",
    "ReportKVTLogStats",
    "NoIOListenerThreadEOFChar",
    "HostProcessorsEnvVariable",
    "VarneLogArgsOnStartup",
    "SampleGSwitch",
};

TEST(ProgramStartup, UnknownSwitchArgumentWarnsAndGoesOn)
{
    kvt_test::TempDirEnv env;
    // The "-KVTX" prefix is stripped before the lookup, so the warning names SomeUnknownName
    // alone.
    kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-KVTXSomeUnknownName"});
    ASSERT_TRUE(r.exited);
    // An unknown switch is not fatal: the run still exits 0, and the usage pointer follows because
    // no mode was given.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err,
              "traceplugin_stm: warning: No KVT switch found for SomeUnknownName, ignoring\n" + kPointer);
}

TEST(ProgramStartup, EveryDeclaredSwitchIsInTheProgram)
{
    kvt_test::TempDirEnv env;
    std::vector<std::string> args;
    for (const char* name : kSwitchNames) args.push_back(std::string("-KVTX") + name);
    // Pins the list at 57 entries, so adding or dropping a name here has to be a deliberate
    // change.
    ASSERT_EQ(args.size(), 57u);
    kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, kPointer);
}

TEST(ProgramStartup, SwitchFileBesideTheProgram)
{
    kvt_test::TempDirEnv env;
    // The program is copied into the temporary directory so that the .gsw file read from beside it
    // is one this test writes.
    std::string copy = env.file("traceplugin_stm");
    std::filesystem::copy_file(KVT_PROGRAM_PATH, copy);
    // Makes the copy executable so it can be run.
    chmod(copy.c_str(), 0755);
    kvt_test::writeFile(env.file("traceplugin_stm.gsw"), "# switches\nBogus 1\nTraceHTM 7\nTraceHTM 1\n");
    kvt_test::ChildResult r = kvt_test::runProgram(copy, {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    // The expected order puts the line-3 value warning before the warning for Bogus, even though
    // Bogus comes earlier in the file.
    EXPECT_EQ(r.err,
              "traceplugin_stm: warning: Invalid switch value 7 on line 3 for switch TraceHTM\n"
              "traceplugin_stm: warning: Unknown switch specified in .gsw file: Bogus\n" +
                  kPointer);
}

TEST(ProgramStartup, DumpDirectoryHoldsTheRecordedCommandLine)
{
    kvt_test::TempDirEnv env;
    std::string dir = env.file("dumps");
    // The switch after "-KVTX" is dropped from the recorded command line. "x y" is recorded with
    // quotes, and "-KVTXw" after "--" is kept as a plain argument with no warning.
    kvt_test::ChildResult r =
        kvt_test::runProgram(KVT_PROGRAM_PATH, {"-KVTXTraceHTM", "x y", "z", "--", "-KVTXw"}, {},
                             {"KVT_RNE_DUMP_PATH=" + dir, "KVT_VARNE_NO_MAP_LOGS=1"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, kPointer);
    std::vector<std::string> dumps;
    for (const auto& e : std::filesystem::directory_iterator(dir)) dumps.push_back(e.path().string());
    // One run must leave exactly one dump file in the directory named by KVT_RNE_DUMP_PATH.
    ASSERT_EQ(dumps.size(), 1u);
    kvt_test::VarneLog log = kvt_test::readVarneFile(dumps[0]);
    EXPECT_TRUE(log.ok()) << log.error;
    std::vector<std::string> args;
    // Only PROGRAM_ARGS records are collected; a single one must hold the program path followed by
    // the kept arguments.
    for (const kvt_test::VarneRecord& rec : log.records)
        if (rec.category == "PROGRAM_ARGS") args.push_back(rec.text);
    EXPECT_EQ(args, std::vector<std::string>{std::string(KVT_PROGRAM_PATH) + " \"x y\" z -- -KVTXw"});
}

}  // namespace
