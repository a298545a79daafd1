// Named feature switches: registration from the "gswitch" section, the
// name table, the environment / ".gsw" file / command-line overrides, and
// the hand-over of switch arguments to loaded libraries.
#include "shared/gen_switch.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/platform/platform_host.h"

// Records that the linker gathers into the "gswitch" section are walked and registered into a hash
// table keyed by a case-insensitive name hash. The first record of a name becomes the real switch,
// and later records of that name point to it. Registration applies an environment override, then
// the module's ".gsw" file, which is read once into a pending list whose matching entries are
// applied and removed. GSwitch_Init registers everything, warns about pending names that no switch
// claimed, strips switch arguments from argv and marks initialisation complete; after that,
// registering is fatal and reads take a fast path. Accepted arguments are remembered as "-KVTArg"
// strings and exported as KVT_GSW_ variables, so they can be replayed into a loaded library
// through its GSwitch_SORegistrationCallback. The table, lists and flags are plain globals; only a
// switch's value and used bytes are accessed atomically.
extern char** environ;

// Section bounds provided by the linker for the "gswitch" section of this
// module. Hidden, so that a shared library that carries this code walks its
// own records, not the program's.
extern "C" {
// Weak, so when the module holds no switch records both symbols are null, and
// GSwitch_FindImageSection reports that as no section.
extern GSwitch __start_gswitch[] __attribute__((weak, visibility("hidden")));
extern GSwitch __stop_gswitch[] __attribute__((weak, visibility("hidden")));
}

// ---- The program's switches -------------------------------------------------
// Every switch of the program is declared here, once, under the source unit
// whose code tests it, so that all of them are present in any program linked
// with the host library.
// A record carries the line of its declaration in that unit where the line
// is known, and its line in this file otherwise.

#define GSW_DECL(unit, name, def) GSWITCH_DEFINE_AT(gsw_##name, #name, def, unit, __LINE__)

GSW_DECL("src/services/servicerouter_proxy/servicerouter_proxy.cpp", DelaySvcRouterEnvVarPassing, 1);
GSW_DECL("src/dbserv/trace/ts_types.cpp", DisplayRawNotSticky, 1);
GSW_DECL("src/dbserv/trace/ts_types.cpp", QorvXorCorePIDIntoHighBitsOfHVSTID, 1);
GSW_DECL("src/dbserv/trace/ts_types.cpp", HWTraceUseStatTraceBegin, 1);
GSW_DECL("src/dbserv/trace/ts_types.cpp", TraceRawPacketsToFile, 1);
GSW_DECL("src/dbserv/trace/ts_types.cpp", CvltUnknownTaskChanges, 1);
GSW_DECL("src/dbserv/trace/ts_types.cpp", TrackBytesToEnd, 1);
GSW_DECL("src/dbserv/trace/ts_types.cpp", UseExtraHVSStatus, 1);
GSW_DECL("src/shared/inddeletable.cpp", KVTSDIncludesDockerContainerID, 1);
GSW_DECL("src/windlib/werror.cpp", FixEscAbortPython, 1);
GSW_DECL("src/tcserv/tcs_entity.cpp", TCSFixDeathEntityLeak, 1);
GSW_DECL("src/windlib/windlib.cpp", SetMapFlagBeforeShowHide, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin.cpp", TracePluginDirectBytestream, 0);
// Given an explicit line, so that this record agrees with a definition at that line of the unit;
// GSwitch_Register exits fatally when two records of one name differ in file or line.
GSWITCH_DEFINE_AT(gsw_TracePluginSelfDebug, "TracePluginSelfDebug", 0,
                  "src/dbserv/trace/trace_plugins/trace_plugin.cpp", 34);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin.cpp", TraceDisplayChunkBoundaries, 0);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin.cpp", TalverineTraceHelper, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin.cpp", ClearInstDataCacheInAppInfoUpdated, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin.cpp", DynamicTraceTSWFIAdjust, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin.cpp", TSSmoothIgnorePreGapTS, 1);
GSWITCH_DEFINE_AT(gsw_JSONMessageHandlerCurlyBraceInStringFix, "JSONMessageHandlerCurlyBraceInStringFix", 1,
                  "src/dbserv/trace/trace_plugins/trace_plugin_types.cpp", 189);
GSW_DECL("src/shared/selfstack.cpp", ListDLLsInSelfStackDump, 1);
GSW_DECL("src/shared/selfstack.cpp", MoreSelfStackDiagnostics, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin_qorv.cpp", WDForceTIDMunging, 0);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin_qorv.cpp", WDFixContextIDZeroHandling, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin_qorv.cpp", WDPrevPIDFixup, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceSpool, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceSpoolConfig, 0);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", DualTPIUTraceSpool, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceSpoolFromFile, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceSpoolAbortDownloadOnClear, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceResumeDiscontinuity, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceSpoolExtraTimestampChecks, 0);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceSpoolParallel, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", ETM3Spool, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceSpoolSparseChunks, 1);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", ETM3SpoolNoTimestamps, 0);
GSW_DECL("src/dbserv/trace/mptrace_spool.cpp", TraceSpoolCheckTracedCores, 1);
GSW_DECL("src/dbserv/trace/traceconfigitems_etm.cpp", ETM4TriggerOnHalt, 0);
GSW_DECL("src/dbserv/trace/traceconfigitems_etm.cpp", TraceHTM, 0);
GSW_DECL("src/dbserv/trace/traceconfigitems_etm.cpp", CoresightTimestampInterpolator, 0);
GSW_DECL("src/dbserv/trace/traceconfigitems_etm.cpp", SeparateSTMTrace, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_stm_common.cpp", ForceFullSTMOutput, 0);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_etm3.cpp", ETM3InstQuickList, 0);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin_intel.cpp", IntelTaskTraceSwitchOnRFI, 1);
GSW_DECL("src/dbserv/trace/traceconfigitems_coresight.cpp", ReportHWTraceUnavailableKey, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_plugin_reformat.cpp", ETRMemoryWarning, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/trace_stm_common.cpp", CoreSightFileWriterErrorOnFailedOpen, 1);
GSW_DECL("src/dbserv/trace/trace_plugins/coresight_timestamp_state.cpp", TracePluginCoresightTimestampError,
         1);
GSW_DECL("src/shared/stp_transport/stp_bmsg.cpp", FixOutOfOrderSTPTagFinding, 1);
GSW_DECL("src/shared/stp_transport/stp_transport.cpp", RefTransportForDeliver, 1);
GSWITCH_DEFINE_AT(gsw_FixSocketActivityStarvation, "FixSocketActivityStarvation", 1,
                  "src/shared/libcxxutil/ut_idle.cpp", 1110);
GSWITCH_DEFINE_AT(gsw_FixNotifySocketActivityObjectSignal, "FixNotifySocketActivityObjectSignal", 1,
                  "src/shared/libcxxutil/ut_idle.cpp", 1327);
GSWITCH_DEFINE_AT(gsw_ReportKVTLogStats, "ReportKVTLogStats", 1, "src/shared/libcxxutil/ut_kvtlog.cpp", 137);
GSWITCH_DEFINE_AT(gsw_NoIOListenerThreadEOFChar, "NoIOListenerThreadEOFChar", 1,
                  "src/shared/libcxxutil/ut_io_listener.cpp", 30);
GSW_DECL("src/shared/indgensys.cpp", HostProcessorsEnvVariable, 1);
GSWITCH_DEFINE_AT(gsw_VarneLogArgsOnStartup, "VarneLogArgsOnStartup", 1, "src/shared/indgeninit.cpp", 220);
// Defaults to 0, so its value shows whether any override reached it.
GSW_DECL("src/shared/gen_switch.cpp", SampleGSwitch, 0);

#undef GSW_DECL

// ---- Process-wide state -------------------------------------------------------

namespace {

// A name lives in bucket GSwitch_Hash(name) % kDbBuckets, so "ab" (hash 3687) goes to bucket 3687.
constexpr uint32_t kDbBuckets = 8419;  // a prime

// Chain node of g_db. key caches the full 64-bit hash, so a lookup compares strings only when the
// hashes match; gsw is the first record registered under the name.
struct DbEntry {
    uint64_t key;
    GSwitch* gsw;
    DbEntry* next;
};

// A ".gsw" file line that no registered switch has claimed yet; name is an owned copy and value is
// 0 or 1.
struct PendingEntry {
    char* name;
    uint8_t value;
    PendingEntry* next;
};

// As a global the array starts zeroed, so every bucket starts empty.
DbEntry* g_db[kDbBuckets];

// The tail allows appending in file order without a walk; apply_pending recomputes it after it
// removes entries.
PendingEntry* g_pending_head = nullptr;
PendingEntry* g_pending_tail = nullptr;

// Switch arguments in the order they were remembered; GSwitch_InsertArgs copies them in this
// order.
GSwitchArg* g_args_head = nullptr;
GSwitchArg* g_args_tail = nullptr;

bool g_init_started = false;
// Once set, GSwitch_Get skips registration, a late GSwitch_Register is fatal and GSwitch_SetByName
// is allowed.
bool g_init_complete = false;
bool g_gsw_file_read = false;
bool g_all_registered = false;
bool g_so_callback_done = false;

// Cache for GSwitch_GetModuleFileName: 4096 characters plus the terminator; an empty string means
// not yet computed.
char g_module_name[4097];

// Broken internal invariants end the program as an assertion does.
#define GSW_CHECK(cond) ASSERT((cond) ? 1 : 0, #cond, __FILE__, __LINE__, 0)

// Normalises any nonzero value to 1 and records the source only when the value actually changes,
// so an override equal to the current value keeps the earlier source.
void set_value(GSwitch* real, int value, uint32_t source)
{
    uint8_t v = value ? 1 : 0;
    if (__atomic_load_n(&real->value, __ATOMIC_RELAXED) != v) {
        __atomic_store_n(&real->value, v, __ATOMIC_RELAXED);
        real->source = source;
    }
}

// Appends to the end of the bucket chain without checking for duplicates; GSwitch_Register looks
// the name up before it calls this.
void db_insert(GSwitch* sw)
{
    uint64_t h = GSwitch_Hash(sw->name);
    auto* e = static_cast<DbEntry*>(gen_alloc_hook(1, sizeof(DbEntry)));
    e->key = h;
    e->gsw = sw;
    e->next = nullptr;
    DbEntry** slot = &g_db[h % kDbBuckets];
    while (*slot) slot = &(*slot)->next;
    *slot = e;
}

// The value of "KVT_GSW_<name>": the exact spelling first, then, since
// switch names are case-insensitive, any spelling of the name.
const char* env_override(const char* name)
{
    // The exact spelling is tried first, so a variable with the declared case wins over any other
    // spelling found in the scan below.
    char* var = gen_strcat2("KVT_GSW_", name);
    const char* value = gen_getenv_default(var, nullptr);
    gen_free_hook(var);
    if (value) return value;
    // 8 is the length of "KVT_GSW_".
    size_t plen = 8;
    for (char** e = environ; e && *e; ++e) {
        const char* entry = *e;
        if (std::strncmp(entry, "KVT_GSW_", plen) != 0) continue;
        const char* eq = std::strchr(entry, '=');
        // Entries with an empty value are skipped, so "KVT_GSW_Foo=" never overrides anything.
        if (!eq || eq[1] == '\0') continue;
        const char* n = entry + plen;
        size_t nlen = static_cast<size_t>(eq - n);
        // The length test makes the comparison cover the whole name, so "KVT_GSW_Trace=1" does not
        // match TraceSpool.
        if (std::strlen(name) == nlen && gen_strnequal(n, name, nlen)) return eq + 1;
    }
    return nullptr;
}

// Applies every pending entry whose name matches, in file order, so the last matching line decides
// the value, and removes each applied entry from the list.
void apply_pending(GSwitch* sw)
{
    PendingEntry* prev = nullptr;
    PendingEntry* e = g_pending_head;
    while (e) {
        PendingEntry* next = e->next;
        if (gen_strequal(e->name, sw->name)) {
            set_value(sw, e->value, GSWITCH_SRC_GSW_FILE);
            if (prev)
                prev->next = next;
            else
                g_pending_head = next;
            gen_free_hook(e->name);
            gen_free_hook(e);
        } else {
            prev = e;
        }
        e = next;
    }
    // After the walk, prev is the last kept node, which is the new tail, or null when every entry
    // was removed.
    g_pending_tail = prev;
    GSW_CHECK(g_pending_head == nullptr || g_pending_tail != nullptr);
}

// Keeps file order, which apply_pending relies on so that the later line wins.
void pending_append(const char* name, int value)
{
    auto* e = static_cast<PendingEntry*>(gen_alloc_hook(1, sizeof(PendingEntry)));
    e->name = gen_strdup(name);
    e->value = value ? 1 : 0;
    e->next = nullptr;
    if (g_pending_tail)
        g_pending_tail->next = e;
    else
        g_pending_head = e;
    g_pending_tail = e;
}

// addr is the input; found, is_main and name are filled in by find_module.
struct ModuleSearch {
    uintptr_t addr;
    bool found;
    bool is_main;
    const char* name;
};

// dl_iterate_phdr callback: returns 1 to stop the iteration as soon as addr falls inside [lo, hi)
// of a PT_LOAD segment of the object. An object with an empty name is the main program.
int find_module(struct dl_phdr_info* info, size_t, void* data)
{
    auto* s = static_cast<ModuleSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        uintptr_t hi = lo + ph.p_memsz;
        if (s->addr >= lo && s->addr < hi) {
            s->found = true;
            s->name = info->dlpi_name;
            s->is_main = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
            return 1;
        }
    }
    return 0;
}

}  // namespace

// ---- Table -----------------------------------------------------------------------

uint64_t GSwitch_Hash(const char* name)
{
    uint64_t h = 0;
    for (const char* p = name; *p; ++p) {
        int8_t c = static_cast<int8_t>(*p);
        if (c >= 'A' && c <= 'Z') c = static_cast<int8_t>(c - 'A' + 'a');
        h = h * 37 + static_cast<uint64_t>(static_cast<int64_t>(c));
    }
    return h;
}

// Rejects on the cached hash first and compares names only on a hash match; returns the first
// record inserted under the name.
GSwitch* GSwitch_DbLookup(const char* name)
{
    GSW_CHECK(name != nullptr);
    uint64_t h = GSwitch_Hash(name);
    for (DbEntry* e = g_db[h % kDbBuckets]; e; e = e->next) {
        if (e->key == h && gen_strequal(e->gsw->name, name)) return e->gsw;
    }
    return nullptr;
}

// Null counts as empty, '/' equals '\\', and letters compare without case. Returns 1 only when
// both strings end at the same point, so "src/A.cpp" and "SRC\\a.cpp" match but "a.cpp" and "a.cp"
// do not.
int GSwitch_SameFile(const char* a, const char* b)
{
    if (!a) a = "";
    if (!b) b = "";
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca == '\0' || cb == '\0') return ca == cb;
        if (ca == cb) continue;
        if ((ca == '/' && cb == '\\') || (ca == '\\' && cb == '/')) continue;
        char la = (ca >= 'A' && ca <= 'Z') ? static_cast<char>(ca - 'A' + 'a') : ca;
        char lb = (cb >= 'A' && cb <= 'Z') ? static_cast<char>(cb - 'A' + 'a') : cb;
        if (la == lb && la >= 'a' && la <= 'z') continue;
        return 0;
    }
}

// ---- Module and section -------------------------------------------------------

const char* GSwitch_GetModuleFileName()
{
    // The placeholder is cached as well, so a failed lookup is not retried.
    if (g_module_name[0]) return g_module_name;
    ModuleSearch s{reinterpret_cast<uintptr_t>(&GSwitch_GetModuleFileName), false, false, nullptr};
    dl_iterate_phdr(find_module, &s);
    if (s.found) {
        bool ok = false;
        if (s.is_main) {
            // The main program has an empty dlpi_name, so its path comes from kvt_self_exe_path
            // instead.
            ok = kvt_self_exe_path(g_module_name, sizeof g_module_name) > 0;
        } else {
            char resolved[PATH_MAX];
            // The resolved path is copied only when it fits the cache together with its
            // terminator.
            if (realpath(s.name, resolved) && std::strlen(resolved) < sizeof g_module_name) {
                std::memcpy(g_module_name, resolved, std::strlen(resolved) + 1);
                ok = true;
            }
        }
        if (ok) return g_module_name;
        g_module_name[0] = '\0';
        gen_error("Unable to determine module filename.\n");
    }
    // Reached both when no object contained the address and when its path could not be resolved;
    // only the second case reports an error.
    static const char kUnknown[] = "UNABLE_TO_LOAD_MODULE_FILENAME";
    std::memcpy(g_module_name, kUnknown, sizeof kUnknown);
    return g_module_name;
}

// A nonzero want_end returns one past the last record, so [start, end) can be walked as an array
// of GSwitch.
GSwitch* GSwitch_FindImageSection(int want_end)
{
    if (!__start_gswitch || !__stop_gswitch) return nullptr;
    return want_end ? __stop_gswitch : __start_gswitch;
}

// ---- Registration ---------------------------------------------------------------

void GSwitch_RegisterAll()
{
    if (g_all_registered) return;
    // The flag is set before the walk, so the section is walked at most once even when it is
    // missing.
    g_all_registered = true;
    GSwitch* start = GSwitch_FindImageSection(0);
    GSwitch* end = GSwitch_FindImageSection(1);
    if (!start || !end) return;
    for (GSwitch* sw = start; sw < end; ++sw) GSwitch_Register(sw);
}

// Order matters: the record is entered in the table first, then the environment applies, then the
// ".gsw" file, so the file wins. Example: KVT_GSW_Foo=0 with a file line "Foo 1" leaves Foo at 1
// with source GSW file.
void GSwitch_Register(GSwitch* sw)
{
    GSW_CHECK(sw != nullptr);
    GSW_CHECK(sw->name != nullptr);
    // registered is set before the duplicate check, so a record is examined only once even if it
    // appears in the section and is also passed in directly.
    if (sw->registered) return;
    if (g_init_complete)
        gen_fatal_exit(1, "Switch %s being registered after initialization is complete.\n", sw->name);
    sw->registered = 1;
    if (GSwitch* other = GSwitch_DbLookup(sw->name)) {
        if (!GSwitch_SameFile(sw->file, other->file))
            gen_fatal_exit(1, "Error: GSwitch %s is defined in two different files (%s, %s)\n", sw->name,
                           sw->file, other->file);
        if (sw->line != other->line)
            gen_fatal_exit(1, "Error: GSwitch %s is defined on two different lines of %s#(%d,%d)\n", sw->name,
                           other->file, sw->line, other->line);
        GSW_CHECK(other->real_switch_ptr != nullptr);
        // A duplicate record shares the first record's real switch, so every record of one name
        // reads and writes the same value.
        sw->real_switch_ptr = other->real_switch_ptr;
        return;
    }
    db_insert(sw);
    sw->real_switch_ptr = sw;
    const char* env = env_override(sw->name);
    // Only exactly "0" or "1" is used; any other text is ignored without a warning.
    if (env && (std::strcmp(env, "0") == 0 || std::strcmp(env, "1") == 0))
        set_value(sw, env[0] == '1', GSWITCH_SRC_ENVIRONMENT);
    // The file is read when the first switch registers, so its pending entries are already present
    // for every later registration.
    GSwitch_ReadGswFile();
    apply_pending(sw);
}

// Works on the line in place: a terminator is written after the name, so *name_out points into the
// caller's buffer. Returns 1 only for "<name> <0|1>" with optional surrounding blanks; blank lines
// and lines starting with '#' return 0 without a warning.
int GSwitch_ParseGswLine(char* line, int32_t lineno, const char** name_out, int* value_out)
{
    char* p = line;
    while (*p && gen_isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0' || *p == '#') return 0;
    char* name = p;
    // Name characters are the bytes from 0x21 to 0x7e.
    while (*p > ' ' && *p < 0x7f)  // printable, not blank
        ++p;
    // The name must be followed by whitespace, so "Foo" alone or "Foo=1" draws a warning.
    if (*p == '\0' || !gen_isspace(static_cast<unsigned char>(*p))) {
        gen_warning("Invalid switch format on line %d: %s\n", lineno, line);
        return 0;
    }
    *p++ = '\0';
    while (*p && gen_isspace(static_cast<unsigned char>(*p))) ++p;
    // A decimal integer with an optional sign. One that does not fit in 32
    // bits is not a readable value.
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    if (*q < '0' || *q > '9') {
        gen_warning("Invalid switch value format on line %d for switch %s\n", lineno, name);
        return 0;
    }
    // The text starts with the sign or a digit, so nothing is skipped; an
    // overflow saturates, which the range test below refuses. errno is kept.
    const int saved_errno = errno;
    const int64_t v = gen_strtoll_impl(p, nullptr, 10);
    errno = saved_errno;
    if (v > INT32_MAX || v < INT32_MIN) {
        gen_warning("Invalid switch value format on line %d for switch %s\n", lineno, name);
        return 0;
    }
    // Example: "Foo 2" warns that value 2 is invalid and returns 0.
    if (v != 0 && v != 1) {
        gen_warning("Invalid switch value %d on line %d for switch %s\n", static_cast<int32_t>(v), lineno,
                    name);
        return 0;
    }
    // Only digits are skipped from where the value began: a sign before
    // them is left over and counts as trailing text.
    while (*p >= '0' && *p <= '9') ++p;
    while (*p && gen_isspace(static_cast<unsigned char>(*p))) ++p;
    // Example: "Foo 1 # note" is refused here, because a comment is allowed only at the start of a
    // line.
    if (*p != '\0') {
        gen_warning("Trailing garbage after switch on line %d for switch %s\n", lineno, name);
        return 0;
    }
    *name_out = name;
    *value_out = static_cast<int>(v);
    return 1;
}

// Reads the file named like the module with a "gsw" extension once per process; the flag is set
// first, so a missing file is not looked for again.
void GSwitch_ReadGswFile()
{
    if (g_gsw_file_read) return;
    g_gsw_file_read = true;
    char* path = gen_replace_extension(GSwitch_GetModuleFileName(), "gsw");
    FILE* fp = path ? V_fopen(path, "rt") : nullptr;
    gen_free_hook(path);
    if (!fp) return;
    char* buf = nullptr;
    int32_t size = 0;
    int32_t lineno = 0;
    while (char* line = gen_getline(fp, &buf, &size)) {
        // The line number saturates at INT32_MAX instead of overflowing.
        if (lineno < INT32_MAX) ++lineno;
        const char* name = nullptr;
        int value = 0;
        // name points into buf, which gen_getline reuses for the next line, so pending_append
        // keeps its own copy.
        if (GSwitch_ParseGswLine(line, lineno, &name, &value)) pending_append(name, value);
    }
    gen_free_hook(buf);
    (void)V_fclose(fp);
}

// ---- Initialisation --------------------------------------------------------------

void GSwitch_Init(int* argc, char** argv)
{
    if (g_init_started) return;
    g_init_started = true;
    GSwitch_RegisterAll();
    GSwitch_ReadGswFile();
    // Every switch in the section is registered by now, so anything still pending names no known
    // switch.
    while (PendingEntry* e = g_pending_head) {
        gen_warning("Unknown switch specified in .gsw file: %s\n", e->name);
        g_pending_head = e->next;
        gen_free_hook(e->name);
        gen_free_hook(e);
    }
    g_pending_tail = nullptr;

    if (argc && argv) {
        int i = 0;
        while (i < *argc) {
            const char* a = argv[i];
            if (!a) {
                ++i;
                continue;
            }
            // Arguments after "--" are left untouched.
            if (std::strcmp(a, "--") == 0) break;
            int value;
            bool arg_form;
            const char* name;
            // X sets 1 and Z sets 0; the Arg forms record the source as command arg and do not
            // warn about unknown names.
            if (std::strncmp(a, "-KVTX", 5) == 0) {
                value = 1, arg_form = false, name = a + 5;
            } else if (std::strncmp(a, "-KVTZ", 5) == 0) {
                value = 0, arg_form = false, name = a + 5;
            } else if (std::strncmp(a, "-KVTArgX", 8) == 0) {
                value = 1, arg_form = true, name = a + 8;
            } else if (std::strncmp(a, "-KVTArgZ", 8) == 0) {
                value = 0, arg_form = true, name = a + 8;
            } else {
                ++i;
                continue;
            }
            // An argument with no name is still removed from argv.
            if (*name == '\0') {
                gen_warning("No KVT XSwitch name specified, ignoring argument.\n");
            } else {
                GSwitch* sw = GSwitch_DbLookup(name);
                if (sw) set_value(sw, value, arg_form ? GSWITCH_SRC_COMMAND_ARG : GSWITCH_SRC_COMMAND_LINE);
                // Remembered even when no switch matches, so a library loaded later can still
                // receive it.
                GSwitch_RememberArg(name, value);
                if (!sw && !arg_form) gen_warning("No KVT switch found for %s, ignoring\n", name);
            }
            // Shifts the rest down over the removed argument without freeing it; i stays put, so
            // the element moved into slot i is examined next, and the terminator is rewritten at
            // the new end.
            for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
            --*argc;
            argv[*argc] = nullptr;
        }
    }
    g_init_complete = true;
}

// Drops the remembered arguments and their exported variables and clears the init flags. The
// table, the switch values and the once-only flags for the section walk and the file stay set, so
// a second GSwitch_Init neither re-registers nor re-reads the file.
void GSwitch_ForgetInitForTesting()
{
    while (GSwitchArg* a = g_args_head) {
        // The argument is "-KVTArgX<name>" or "-KVTArgZ<name>".
        const char* name = a->arg + 8;
        GSwitch* sw = GSwitch_DbLookup(name);
        char* var = gen_strcat2("KVT_GSW_", sw ? sw->name : name);
        (void)gen_setenv(var, nullptr);
        gen_free_hook(var);
        g_args_head = a->next;
        gen_free_hook(a->arg);
        gen_free_hook(a);
    }
    g_args_tail = nullptr;
    g_init_started = false;
    g_init_complete = false;
}

// Each call appends, even for a name already remembered. Example: name TraceSpool with value 0
// stores "-KVTArgZTraceSpool" and exports KVT_GSW_TraceSpool=0.
void GSwitch_RememberArg(const char* name, int value)
{
    GSW_CHECK(name != nullptr);
    auto* e = static_cast<GSwitchArg*>(gen_alloc_hook(1, sizeof(GSwitchArg)));
    e->arg = gen_strcat3("-KVTArg", value ? "X" : "Z", name);
    e->next = nullptr;
    if (g_args_tail)
        g_args_tail->next = e;
    else
        g_args_head = e;
    g_args_tail = e;
    // Environment names are case-sensitive here: export under the declared
    // spelling of a known switch, so that children find it whatever case
    // the argument used.
    GSwitch* sw = GSwitch_DbLookup(name);
    char* var = gen_strcat2("KVT_GSW_", sw ? sw->name : name);
    (void)gen_setenv(var, value ? "1" : "0");
    gen_free_hook(var);
}

// ---- Reading and changing ---------------------------------------------------------

int GSwitch_Get(GSwitch* sw)
{
    if (__builtin_expect(g_init_complete, 1)) {
        GSwitch* real = sw->real_switch_ptr;
        if (__builtin_expect(real != nullptr, 1)) {
            __atomic_store_n(&real->used, uint8_t{1}, __ATOMIC_RELAXED);
            return __atomic_load_n(&real->value, __ATOMIC_RELAXED);
        }
        gen_error("Unregistered switch %s is being used after switch initialization is complete.\n",
                  sw->name);
        return 1;
    }
    GSwitch_RegisterAll();
    if (!sw->registered) GSwitch_Register(sw);
    GSwitch* real = sw->real_switch_ptr;
    GSW_CHECK(real != nullptr);
    real->used_before_init = 1;
    __atomic_store_n(&real->used, uint8_t{1}, __ATOMIC_RELAXED);
    return __atomic_load_n(&real->value, __ATOMIC_RELAXED);
}

// Warns about earlier use but still changes the value. Before initialisation the record is
// registered first; that call returns at once for a record already registered.
void GSwitch_Set(GSwitch* sw, int value)
{
    GSW_CHECK(sw != nullptr);
    GSwitch_RegisterAll();
    if (g_init_complete && !sw->registered) {
        gen_error("Unregistered switch %s is being modified after switch initialization is complete.\n",
                  sw->name);
        return;
    }
    if (!g_init_complete) GSwitch_Register(sw);
    GSwitch* real = sw->real_switch_ptr;
    GSW_CHECK(real != nullptr);
    if (real->used_before_init)
        gen_warning("Attempting to modify switch %s that was used before being initialized.\n", real->name);
    if (__atomic_load_n(&real->used, __ATOMIC_RELAXED))
        gen_warning("Changing switch %s which has been used in the past.\n", real->name);
    set_value(real, value, GSWITCH_SRC_RUNTIME);
}

// Allowed only after initialisation. The value, and its source, change only when they differ, so
// setting the current value gives no warning. The argument is remembered when the name is known or
// when quiet is set; with quiet an unknown name returns 1 without changing anything.
int GSwitch_SetByName(const char* name, int value, int quiet)
{
    if (!g_init_complete) {
        gen_error("Attempted to modify switch by name before initialization is done.\n");
        return 0;
    }
    if (!name || !*name) return 0;
    GSwitch* sw = GSwitch_DbLookup(name);
    if (sw) {
        GSwitch* real = sw->real_switch_ptr;
        GSW_CHECK(real != nullptr);
        if (__atomic_load_n(&real->value, __ATOMIC_RELAXED) != (value ? 1 : 0)) {
            if (__atomic_load_n(&real->used, __ATOMIC_RELAXED))
                gen_warning("Changing switch %s which has been used in the past.\n", real->name);
            set_value(real, value, GSWITCH_SRC_RUNTIME);
        }
    }
    if (sw || quiet) {
        GSwitch_RememberArg(name, value);
        return 1;
    }
    gen_warning("Unknown switch name %s, ignoring.\n", name);
    return 0;
}

// ---- Loaded libraries ------------------------------------------------------------

void GSwitch_InsertArgs(int* argc, char*** argv, int free_old)
{
    GSW_CHECK(argc != nullptr && argv != nullptr);
    int n = 0;
    for (GSwitchArg* a = g_args_head; a; a = a->next) ++n;
    int count = *argc > 0 ? *argc : 0;
    char** old = *argv;
    auto** v = static_cast<char**>(
        gen_alloc_hook(static_cast<uint64_t>(count) + static_cast<uint64_t>(n) + 1, sizeof(char*)));
    int k = 0;
    if (count > 0) v[k++] = old[0];
    for (GSwitchArg* a = g_args_head; a; a = a->next) v[k++] = gen_strdup(a->arg);
    for (int i = 1; i < count; ++i) v[k++] = old[i];
    v[k] = nullptr;
    if (free_old) gen_free_hook(old);
    *argv = v;
    *argc = count + n;
}

// Calls the library's own GSwitch_SORegistrationCallback, if it exports one, with this module's
// path as argv[0] followed by the remembered switch arguments; a library without the symbol is
// skipped silently.
void GSwitch_RegisterSharedLibrary(const char* libname, void* handle)
{
    if (!handle) {
        gen_error("GSwitch_RegisterSharedLibrary:No shared object handle passed in.\n");
        return;
    }
    using Callback = void (*)(const char*, int, char**);
    auto cb = reinterpret_cast<Callback>(dlsym(handle, "GSwitch_SORegistrationCallback"));
    if (!cb) return;
    int argc = 1;
    auto** argv = static_cast<char**>(gen_alloc_hook(2, sizeof(char*)));
    argv[0] = const_cast<char*>(GSwitch_GetModuleFileName());
    // free_old is 1 because the two-slot array above belongs to this function and is replaced.
    GSwitch_InsertArgs(&argc, &argv, 1);
    cb(libname, argc, argv);
    // The inserted copies belong to the vector; element 0 is our cache.
    for (int i = 1; i < argc; ++i) gen_free_hook(argv[i]);
    gen_free_hook(argv);
}

// Runs once per module. It gives GSwitch_Init a private copy with libname as argv[0], because
// GSwitch_Init removes and shifts entries in the vector it is given.
extern "C" void GSwitch_SORegistrationCallback(const char* libname, int argc, char** argv)
{
    if (g_so_callback_done) return;
    g_so_callback_done = true;
    // An argc below 1 is raised to 1, so copy[0] always holds libname.
    if (argc < 1) argc = 1;
    auto** copy = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(argc) + 1, sizeof(char*)));
    copy[0] = gen_strdup(libname);
    for (int i = 1; i < argc; ++i) copy[i] = gen_strdup(argv ? argv[i] : nullptr);
    int n = argc;
    char** start = copy;
    // GSwitch_Init drops switch arguments from the vector without freeing
    // them: keep every original pointer so that all copies are released.
    auto** owned = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(argc), sizeof(char*)));
    std::memcpy(owned, copy, static_cast<size_t>(argc) * sizeof(char*));
    // The library's GSwitch_Init sets its own switches from these arguments and also remembers and
    // exports them in its own module.
    GSwitch_Init(&n, start);
    for (int i = 0; i < argc; ++i) gen_free_hook(owned[i]);
    gen_free_hook(owned);
    gen_free_hook(copy);
}

// ---- Listing ------------------------------------------------------------------------

GSwitch* GSwitch_Find(const char* name)
{
    if (!name) return nullptr;
    return GSwitch_DbLookup(name);
}

// Adds the number of entries to *count rather than storing it, so the caller must initialise it.
// Counts in a first pass, then fills the array in bucket order in a second; the caller receives
// the array allocated with gen_alloc_hook.
void GSwitch_GetAll(int32_t* count, GSwitch*** all)
{
    GSW_CHECK(count != nullptr && all != nullptr);
    int32_t n = 0;
    for (uint32_t b = 0; b < kDbBuckets; ++b)
        for (DbEntry* e = g_db[b]; e; e = e->next) ++n;
    *count += n;
    auto** v = static_cast<GSwitch**>(gen_alloc_hook(static_cast<uint64_t>(n), sizeof(GSwitch*)));
    int32_t k = 0;
    for (uint32_t b = 0; b < kDbBuckets; ++b)
        for (DbEntry* e = g_db[b]; e; e = e->next) {
            GSW_CHECK(k < n);
            // Table entries are always first records, whose real switch is the record itself.
            v[k++] = e->gsw->real_switch_ptr;
        }
    GSW_CHECK(k == n);
    *all = v;
}

const char* GSwitch_SourceName(const GSwitch* sw)
{
    GSW_CHECK(sw != nullptr);
    // Falls back to the record itself when it has not been registered.
    const GSwitch* real = sw->real_switch_ptr ? sw->real_switch_ptr : sw;
    switch (real->source) {
        case GSWITCH_SRC_COMPILED_IN:
            return "Compiled In";
        case GSWITCH_SRC_ENVIRONMENT:
            return "Environment Variable";
        case GSWITCH_SRC_GSW_FILE:
            return "GSW File";
        case GSWITCH_SRC_COMMAND_LINE:
            return "Command Line";
        case GSWITCH_SRC_COMMAND_ARG:
            return "Command Line Arg";
        case GSWITCH_SRC_RUNTIME:
            return "Runtime";
        default:
            return "Unknown";
    }
}

// The list stays owned here and is freed only by GSwitch_ForgetInitForTesting; its entries are in
// the order they were remembered.
GSwitchArg* GSwitch_GetArgList()
{
    return g_args_head;
}
