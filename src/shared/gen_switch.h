// Named feature switches: on/off flags declared beside the code that tests
// them, each with a compiled-in default and the source file and line of its
// declaration.
//
// A value starts as the compiled-in default and may be overridden, in rising
// order of precedence, by the environment variable "KVT_GSW_<name>" ("0" or
// "1"), by a line "<name> <0|1>" of the module's switch file (the module path
// with its extension replaced by ".gsw"), by a command-line argument
// "-KVTX<name>" / "-KVTZ<name>" (or the argument forms "-KVTArgX<name>" /
// "-KVTArgZ<name>"), and at run time by GSwitch_Set / GSwitch_SetByName.
// Names are matched ignoring ASCII case.
//
// Every declaration places one 64-byte record in the ELF section "gswitch";
// start-up walks the section from __start_gswitch to __stop_gswitch and
// registers every record. Records of one name declared at the same file and
// line (a switch declared in a header) merge into one switch; the same name
// declared at two places ends the program with exit code 1.
//
// The program's switches are all declared once, in gen_switch.cpp, and
// reached through the extern records below (gsw_<Name>), so that every one
// of them is linked into every program that uses the host library. Code
// tests a switch with GSwitch_Get(&gsw_<Name>).
#pragma once

#include <cstdint>

struct GSwitch {
    const char* name;          // 0: switch name
    uint8_t value;             // 8: current value (0/1); the default in the image
    uint8_t pad0[7];           // 9
    GSwitch* real_switch_ptr;  // 16: canonical record of the name, set at registration
    uint8_t used;              // 24: read through GSwitch_Get
    uint8_t registered;        // 25: went through GSwitch_Register
    uint8_t used_before_init;  // 26: read before initialisation ended
    uint8_t pad1;              // 27
    uint32_t source;           // 28: origin of the current value (GSwitchSource)
    const char* file;          // 32: declaring source file
    int32_t line;              // 40: declaring line
    uint8_t pad2[20];          // 44
};
static_assert(sizeof(GSwitch) == 64, "switch records lie 64 bytes apart in their section");

// Origin of a switch's current value; GSwitch_SourceName gives its text.
enum GSwitchSource : uint32_t {
    GSWITCH_SRC_COMPILED_IN = 0,   // "Compiled In"
    GSWITCH_SRC_ENVIRONMENT = 1,   // "Environment Variable"
    GSWITCH_SRC_GSW_FILE = 2,      // "GSW File"
    GSWITCH_SRC_COMMAND_LINE = 3,  // "Command Line"
    GSWITCH_SRC_COMMAND_ARG = 4,   // "Command Line Arg"
    GSWITCH_SRC_RUNTIME = 5,       // "Runtime"
};

// A remembered switch argument ("-KVTArgX<name>" / "-KVTArgZ<name>").
struct GSwitchArg {
    char* arg;
    GSwitchArg* next;
};

// ---- Declaring a switch --------------------------------------------------

#define GSWITCH_SECTION_ATTR __attribute__((section("gswitch"), used, retain, aligned(8)))

// Defines the record `var` for the switch `name` (a string literal) with the
// compiled-in default `def`, declared at the given file and line.
#define GSWITCH_DEFINE_AT(var, name, def, file, line) \
    GSWITCH_SECTION_ATTR GSwitch var = {              \
        name, (def) ? uint8_t{1} : uint8_t{0}, {}, nullptr, 0, 0, 0, 0, 0, file, line, {}}

// Defines the record `var` for the switch `name` declared here.
#define GSWITCH_DEFINE(var, name, def) GSWITCH_DEFINE_AT(var, name, def, __FILE__, __LINE__)

// A switch declared in a header: every including object file gets its own
// record, and the records merge at registration (same file and line).
#define GSWITCH_DEFINE_STATIC(var, name, def) static GSWITCH_DEFINE_AT(var, name, def, __FILE__, __LINE__)

// ---- Operations ----------------------------------------------------------

// Value of the switch, 0 or 1. Before initialisation has ended this first
// registers every record; after it, an unregistered record is an error and
// reads as 1.
int GSwitch_Get(GSwitch* sw);
// Sets the value at run time (source "Runtime").
void GSwitch_Set(GSwitch* sw, int value);
// Sets a switch by name after initialisation: 1 when accepted (the name was
// found, or `quiet` is set), 0 otherwise. The change is remembered for child
// processes and loaded libraries.
[[nodiscard]] int GSwitch_SetByName(const char* name, int value, int quiet);

// Registers every record, applies the environment, the ".gsw" file and the
// command line, and removes the switch arguments from argv (scanning stops
// at "--"). Runs once per process.
void GSwitch_Init(int* argc, char** argv);
// Tests and fuzzing: lets GSwitch_Init run once more. The remembered switch
// arguments are dropped and the KVT_GSW_ variables they exported removed;
// switch values stay as they are (the caller puts back what it needs).
void GSwitch_ForgetInitForTesting();
void GSwitch_RegisterAll();
void GSwitch_Register(GSwitch* sw);
void GSwitch_ReadGswFile();
// Remembers "-KVTArgX<name>" / "-KVTArgZ<name>" and exports KVT_GSW_<name>.
void GSwitch_RememberArg(const char* name, int value);

// Hands the remembered switch arguments to a loaded library that exports
// GSwitch_SORegistrationCallback.
void GSwitch_RegisterSharedLibrary(const char* libname, void* handle);
// Inserts the remembered switch arguments after element 0 of the vector.
void GSwitch_InsertArgs(int* argc, char*** argv, int free_old);

// Registered (canonical) record of a name, or null.
GSwitch* GSwitch_Find(const char* name);
// Adds the number of switches to *count and stores a new array (from
// gen_alloc_hook, owned by the caller) of their canonical records.
void GSwitch_GetAll(int32_t* count, GSwitch*** all);
const char* GSwitch_SourceName(const GSwitch* sw);
GSwitchArg* GSwitch_GetArgList();

// Internal steps, exposed for tests.
uint64_t GSwitch_Hash(const char* name);
GSwitch* GSwitch_DbLookup(const char* name);
int GSwitch_SameFile(const char* a, const char* b);
// Parses one line of a ".gsw" file ("<name> <0|1>"; blank lines and lines
// starting with '#' are skipped). Returns 1 with the name (cut out of the
// line in place) and value; returns 0 for a skipped line, or after the
// warning for a bad one.
int GSwitch_ParseGswLine(char* line, int32_t lineno, const char** name, int* value);
// Full path of the executable or shared library holding the switch code.
const char* GSwitch_GetModuleFileName();
// Start (want_end 0) or end (want_end 1) of the "gswitch" section of this
// module; null when it has none.
GSwitch* GSwitch_FindImageSection(int want_end);

// Entry point a loaded library offers to its loader (looked up by name).
extern "C" __attribute__((visibility("default"))) void GSwitch_SORegistrationCallback(const char* libname,
                                                                                      int argc, char** argv);

// ---- The program's switches ----------------------------------------------

extern GSwitch gsw_DelaySvcRouterEnvVarPassing;
extern GSwitch gsw_DisplayRawNotSticky;
extern GSwitch gsw_QorvXorCorePIDIntoHighBitsOfHVSTID;
extern GSwitch gsw_HWTraceUseStatTraceBegin;
extern GSwitch gsw_TraceRawPacketsToFile;
extern GSwitch gsw_CvltUnknownTaskChanges;
extern GSwitch gsw_TrackBytesToEnd;
extern GSwitch gsw_UseExtraHVSStatus;
extern GSwitch gsw_KVTSDIncludesDockerContainerID;
extern GSwitch gsw_FixEscAbortPython;
extern GSwitch gsw_TCSFixDeathEntityLeak;
extern GSwitch gsw_SetMapFlagBeforeShowHide;
extern GSwitch gsw_TracePluginDirectBytestream;
extern GSwitch gsw_TracePluginSelfDebug;
extern GSwitch gsw_TraceDisplayChunkBoundaries;
extern GSwitch gsw_TalverineTraceHelper;
extern GSwitch gsw_ClearInstDataCacheInAppInfoUpdated;
extern GSwitch gsw_DynamicTraceTSWFIAdjust;
extern GSwitch gsw_TSSmoothIgnorePreGapTS;
extern GSwitch gsw_JSONMessageHandlerCurlyBraceInStringFix;
extern GSwitch gsw_ListDLLsInSelfStackDump;
extern GSwitch gsw_MoreSelfStackDiagnostics;
extern GSwitch gsw_WDForceTIDMunging;
extern GSwitch gsw_WDFixContextIDZeroHandling;
extern GSwitch gsw_WDPrevPIDFixup;
extern GSwitch gsw_TraceSpool;
extern GSwitch gsw_TraceSpoolConfig;
extern GSwitch gsw_DualTPIUTraceSpool;
extern GSwitch gsw_TraceSpoolFromFile;
extern GSwitch gsw_TraceSpoolAbortDownloadOnClear;
extern GSwitch gsw_TraceResumeDiscontinuity;
extern GSwitch gsw_TraceSpoolExtraTimestampChecks;
extern GSwitch gsw_TraceSpoolParallel;
extern GSwitch gsw_ETM3Spool;
extern GSwitch gsw_TraceSpoolSparseChunks;
extern GSwitch gsw_ETM3SpoolNoTimestamps;
extern GSwitch gsw_TraceSpoolCheckTracedCores;
extern GSwitch gsw_ETM4TriggerOnHalt;
extern GSwitch gsw_TraceHTM;
extern GSwitch gsw_CoresightTimestampInterpolator;
extern GSwitch gsw_SeparateSTMTrace;
extern GSwitch gsw_ForceFullSTMOutput;
extern GSwitch gsw_ETM3InstQuickList;
extern GSwitch gsw_IntelTaskTraceSwitchOnRFI;
extern GSwitch gsw_ReportHWTraceUnavailableKey;
extern GSwitch gsw_ETRMemoryWarning;
extern GSwitch gsw_CoreSightFileWriterErrorOnFailedOpen;
extern GSwitch gsw_TracePluginCoresightTimestampError;
extern GSwitch gsw_FixOutOfOrderSTPTagFinding;
extern GSwitch gsw_RefTransportForDeliver;
extern GSwitch gsw_FixSocketActivityStarvation;
extern GSwitch gsw_FixNotifySocketActivityObjectSignal;
extern GSwitch gsw_ReportKVTLogStats;
extern GSwitch gsw_NoIOListenerThreadEOFChar;
extern GSwitch gsw_HostProcessorsEnvVariable;
extern GSwitch gsw_VarneLogArgsOnStartup;
extern GSwitch gsw_SampleGSwitch;
