// The product switch table: defaults, names, lookup and implication rules.
#include "shared/config/xswitch.h"

#include <cstring>

#include "shared/config/xswitch_services.h"
#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

// Indexed directly by slot number; any slot not listed in kDefaults holds 0 after
// xswitch_set_defaults.
uint8_t xswitch_table[XSWITCH_COUNT];

ServiceRouterProxyInterface* service_router_proxy = nullptr;
WhiteBoardInterface* (*whiteboard_get_hook)(void) = nullptr;

namespace {

// slot indexes xswitch_table and names with no range check, so every entry must lie in 0..5751.
struct SlotDefault {
    int32_t slot;
    const char* name;  // NULL: a slot with a default but no name
    uint8_t value;
};

// The slots this program reads, the slots the implication rules name, and
// the unnamed slots that default to on. The suite's other slots keep their
// numbers but are not known here: switch files naming them draw the
// unknown-option warning.
const SlotDefault kDefaults[] = {
    // Read by this program.
    {187, "dashRunFixes", 0},
    {219, "UseVexlorForSignals", 1},
    {412, "WDSeveralELFTrace", 0},
    {459, "WDTaskTrace", 0},
    {488, "TraceTSSmoothing", 1},
    {787, "IntVal", 0},
    {837, "DecodeITMasData", 1},
    {1366, "AbortReconOnFailedIndirectBranch", 0},
    {2409, "WDSuppressToELFTransitionOnError", 1},
    {2423, "AllowTaskAwareTraceUsingDataTrace", 1},
    {2431, "TraceSeparateMarkerStream", 1},
    {2438, "GenericQOrvTraceTaskAwareness", 1},
    {2440, "TraceDecodeTranscriptFull", 0},
    {2443, "IntelTaskTrace", 0},
    {3185, "QorvTraceDelayTid", 1},
    {3189, "CoresightSyncError", 1},
    {4585, "EtbTriggerPos", 0},
    {5168, "TraceDecoderBailOnSyncFailure", 1},
    {5171, "TraceTSWFIAdjust", 1},
    {5172, "TraceChunkEndTimestamp", 1},
    {5173, "TraceStringBeforeError", 0},
    {5174, "CoresightTimestampIntegerMath", 1},
    {5176, "TraceCycleSmoothing", 1},
    {5178, "WDSTMTimestampAdjust", 1},
    {5181, "TracePluginZeroOutput", 0},
    {5182, "VARNELogTraceConfigItems", 0},
    {5183, "ParallelShingleDecoding", 1},
    {5187, "AlwaysEnableFSPTimestamps", 1},
    {5641, "TraceBytestreamInPlugin", 1},
    {5642, "TraceBytestreamStats", 0},
    {5649, "TraceBytestreamInPluginCheck", 0},
    // Named by the implication rules, default on.
    {202, "ExtendOutput", 1},
    {203, "clipchildren", 1},
    {341, "DeliverPyOutputOnTime", 1},
    {460, "TraceRetrieveBackward", 1},
    {462, "TraceToHistory2", 1},
    {485, "UseHVSForHWCvltCallStack", 1},
    {507, "SyncRCResumesAllOtherTriggers", 1},
    {701, "OnlyNativeHaltsOnAttach", 1},
    {708, "CheckWhenSettingTcsId", 1},
    {928, "ViewableBlockedTasks", 1},
    {929, "GhostPCInBlockedTask", 1},
    {1232, "TraceDelayWarp", 1},
    {1528, "SystemProfiling", 1},
    {1536, "PerAddressSpaceHostIOContexts", 1},
    {1539, "PerAddressSpaceStdio", 1},
    {1781, "EnableFeatureCount", 1},
    {2186, "PTWithoutHalt", 1},
    {2187, "SetupWithoutHalt", 1},
    {2188, "LoadWithoutHalt", 1},
    {2189, "IntValWithoutHalt", 1},
    {2226, "DisableImplicitCvltSwitch", 1},
    {2321, "PrintFileLineNumForE", 1},
    {2322, "ShowMsgForOutofdateOsaTask", 1},
    {2422, "TraceKeepBytestream", 1},
    {2432, "BetterShingleDecoding", 1},
    {2508, "NewStyleHaltMsg", 1},
    {2988, "ViewSwitchFixes", 1},
    {3058, "CvltServ", 1},
    {3061, "TracePacketSingleFile", 1},
    {3075, "TraceSaveSavesDsnap", 1},
    {3264, "NoOdbInRegInfo", 1},
    {3265, "ShareOdbForReg", 1},
    {3301, "FixMemCacheCap", 1},
    {3311, "ShareRegInfo", 1},
    {3312, "ShareRegInfoAcrossCores", 1},
    {3337, "SingleStepInMcSingleOsaEntry", 1},
    {3476, "TCSCPUUsageInTargetList", 1},
    {4026, "StopModeSnapshot", 1},
    {4363, "McSingleStep", 1},
    {4392, "FixCmdOutputGrab", 1},
    {4488, "PreScaledIcons", 1},
    {4958, "EnforceSysWideMemCacheCap", 1},
    {5421, "FixMStrStr", 1},
    // Named by the implication rules, default off.
    {95, "WaitForTraceHistory", 0},
    {188, "DashRunStateFixes", 0},
    {189, "DashRunDialogFixes", 0},
    {381, "IntValNormalSetupScriptMsgs", 0},
    {435, "DTraceCvltWithHWTrace", 0},
    {449, "TOSA", 0},
    {514, "SyncRCResumesAllOverride", 0},
    {515, "StatusRename", 0},
    {619, "IntValEnablesSyncRC", 0},
    {707, "ValidateHierarchyOnChanges", 0},
    {778, "AutoDebugTaskInFm", 0},
    {797, "NoDlgHack", 0},
    {930, "SwitchToBlockingTaskOnRun", 0},
    {1005, "SilentSetupScriptMessages", 0},
    {1020, "Dolvane2UsesCvltServ", 0},
    {1028, "NoStderrMerge", 0},
    {1173, "ExplicitDownload", 0},
    {1271, "ForceSystemProfiling", 0},
    {1297, "EmulatePelmRunTimeErrors", 0},
    {1298, "RunTimeErrorsCauseNonZeroExit", 0},
    {1299, "DashRunCompileValFixes", 0},
    {1497, "NoSyncRCInVals", 0},
    {1558, "NoCfgHack", 0},
    {1782, "FeatureCountValidation", 0},
    {2069, "TProjMgrActionLog", 0},
    {2433, "TraceDecodeTranscript", 0},
    {2919, "AttachWheneverPrChangeForRegView", 0},
    {3664, "TraceToHistory", 0},
    {4024, "DSnapNoAccessOldFiles", 0},
    {4025, "WDSnapshot", 0},
    {4364, "McVerbose", 0},
    {4393, "OverrideFixCmdOutputGrab", 0},
    {5284, "PTLoadMsgForIntVal", 0},
    {5377, "LogTosa", 0},
    // Unnamed, default on.
    {111, nullptr, 1},
    {161, nullptr, 1},
    {198, nullptr, 1},
    {266, nullptr, 1},
    {325, nullptr, 1},
    {330, nullptr, 1},
    {349, nullptr, 1},
    {429, nullptr, 1},
};

// Runs parallel to xswitch_table and holds the name of each slot or null; xswitch_lookup and
// xswitch_name read it.
const char* names[XSWITCH_COUNT];

}  // namespace

void xswitch_set_defaults(void)
{
    // Everything is reset first, so calling this again also discards values loaded from switch
    // files or set since.
    memset(xswitch_table, 0, sizeof xswitch_table);
    for (const char*& n : names) n = nullptr;
    for (const SlotDefault& d : kDefaults) {
        xswitch_table[d.slot] = d.value;
        names[d.slot] = d.name;
    }
}

int32_t xswitch_lookup(const char* text)
{
    if (!text || !*text) return -1;
    const char* p = text;
    uint32_t value = 0;
    bool overflow = false;
    // Accumulates a leading decimal number; overflow is flagged whenever value * 10 + digit would
    // exceed UINT32_MAX, and the flag stays set even though value wraps afterwards.
    while (*p >= '0' && *p <= '9') {
        uint32_t digit = static_cast<uint32_t>(*p - '0');
        // A number that does not fit is no slot: never wrap it onto one.
        if (value > (UINT32_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
        ++p;
    }
    // Only digits followed by nothing or by white space count as a number: "488 " gives 488,
    // "5752" or an overflowing number gives -1, and "12x" falls through to the name search.
    if (p != text) {
        const char* q = p;
        while (*q && gen_isspace(static_cast<unsigned char>(*q))) ++q;
        if (!*q)
            return !overflow && value < static_cast<uint32_t>(XSWITCH_COUNT) ? static_cast<int32_t>(value)
                                                                             : -1;
    }
    // A linear search over all slots with gen_strequal, in which the lowest slot with a matching
    // name wins and unnamed slots never match.
    for (int32_t slot = 0; slot < XSWITCH_COUNT; ++slot)
        if (names[slot] && gen_strequal(names[slot], text)) return slot;
    return -1;
}

const char* xswitch_name(int32_t slot)
{
    // Slot 0 gets no name even though xswitch_lookup accepts "0" by number, so xswitch_set refuses
    // it.
    if (slot < 1 || slot >= XSWITCH_COUNT) return nullptr;
    return names[slot];
}

// The rules run once, in order, on the current table, and each sees the results of those before
// it. Nothing restores a slot when its trigger is later switched off: once rule 1 has fired,
// turning 1299 off leaves 187 on.
void xswitch_apply_implications(void)
{
    uint8_t* s = xswitch_table;
    // Because 1299 forces 187 on, rule 2 and every later rule keyed on 187 then fire too.
    if (s[1299]) s[187] = s[1297] = s[1298] = s[1028] = 1;  // rule 1
    if (s[187] || s[787]) {                                 // rule 2
        s[2919] = 0;
        s[202] = 0;
        s[4392] = s[4393];
        s[5421] = 0;
        // 1005 is set only when 188 was off before this rule forces 188 on; on a repeated call 188
        // is already on and 1005 keeps its value, and the next step clears it again when 787 and
        // 381 are both on.
        if (!s[188]) s[1005] = 1;
        if (s[787] && s[1005] && s[381]) s[1005] = 0;
        s[188] = 1;
        s[341] = 0;
        s[2321] = 0;
        s[2322] = 0;
        s[189] = s[797] ? 0 : 1;
        if (s[187]) s[1028] = 1;
        if (s[787]) {
            s[701] = 1;
            // Without 2189, the three slots 2186, 2187 and 2188 are cleared together.
            if (!s[2189]) s[2186] = s[2187] = s[2188] = 0;
            s[5284] = 1;
        } else {
            s[701] = 0;
        }
        s[2508] = 0;
        s[1528] = 0;
        s[1366] = 1;
        if (s[708]) s[707] = 1;
        s[3476] = 0;
        s[4024] = 1;
    }
    // Since rule 2 has just set 188, 187 or 787 alone satisfies the second half of this test
    // whenever 1497 is on.
    if ((s[787] && !s[619]) || (s[188] && s[1497])) {  // rule 3
        s[507] = 0;
        s[515] = 0;
        if (!s[514]) s[930] = 1;
    }
    // Rule 4 is unconditional: every call forces 1173 and 778 on and 203 off, whatever the switch
    // files said.
    s[1173] = 1;  // rule 4
    s[203] = 0;
    s[778] = 1;
    if (!s[1536]) s[1539] = 0;  // rule 5
    // This runs after rule 2, so 1271 turns 1528 back on even when rule 2 cleared it.
    if (s[1271]) s[1528] = 1;   // rule 6
    // 1782 wins over 188: 1781 is forced on when 1782 is on, forced off only when 188 is on
    // without it, and otherwise left alone.
    if (s[1782])                // rule 7
        s[1781] = 1;
    else if (s[188])
        s[1781] = 0;
    if (!s[2226]) s[2988] = 0;  // rule 8
    if (s[3312]) {              // rule 9
        s[3311] = 1;
        s[3265] = 0;
    }
    // The variable is set to <cwd>/val_cfg only when it is not already in the environment, so a
    // repeated call or a value the user set keeps the existing value.
    if (s[188] && !s[1558] && !gen_getenv("KVT_VAL_CFG_DIR")) {  // rule 10
        char* dir = gen_path_join(gen_getcwd(), "val_cfg");
        if (!gen_setenv("KVT_VAL_CFG_DIR", dir))
            gen_error("Failed to set environment variable %s", "KVT_VAL_CFG_DIR");
        // The router gets the same value, and the joined text is freed right after, as the
        // interface lets the caller free its texts.
        if (service_router_proxy) service_router_proxy->setEnvironmentVariable("KVT_VAL_CFG_DIR", dir);
        gen_free_hook(dir);
    }
    if (s[3265]) s[3264] = 0;           // rule 11
    if (s[4363]) s[3337] = 1;           // rule 12
    if (s[4364]) s[1005] = 0;           // rule 13
    if (s[4958]) s[3301] = 0;           // rule 14
    if (s[188] || s[187]) s[2069] = 1;  // rule 15
    if (s[3058]) s[1020] = 1;           // rule 16
    if (s[929]) s[928] = 1;             // rule 17
    if (s[188] || s[187]) s[4488] = 0;  // rule 18
    if (s[4025]) s[4026] = 1;           // rule 19
    // Rule 21 runs after this one, so 3664 overrides rule 20 and leaves 462 off.
    if (s[435]) s[462] = 1;             // rule 20
    if (s[3664]) s[462] = s[485] = 0;   // rule 21
    if (s[188] || s[187]) {             // rule 22
        s[95] = 1;
        s[1232] = 0;
    }
    if (s[187] && s[449]) s[5377] = 1;   // rule 23
    if (s[2440]) s[2433] = 1;            // rule 24
    // Rules 25 to 28 form a chain: 460, on by default, turns on 2432 and 2422, these set 5183,
    // 2431, 5641 and 3061, and 3061 then sets 3075.
    if (s[460]) s[2432] = s[2422] = 1;   // rule 25
    if (s[2432]) s[5183] = s[2431] = 1;  // rule 26
    if (s[2422]) s[5641] = s[3061] = 1;  // rule 27
    if (s[3061]) s[3075] = 1;            // rule 28
}
