// The WD M3 task helper.
#include "dbserv/trace/trace_plugins/tasktrace/wdm3_trace_helper.h"

#include <algorithm>
#include <iterator>

#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_config.h"
#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_helper.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

constexpr uint32_t kRangeExecutable = 0x1;
// The ARM models (cpu_type.cpuMinorType) of the WD cores whose firmware is
// split over one ELF file per special task.
constexpr uint32_t kWDM3ArmMinorTypes[] = {37, 54, 68};

}  // namespace

WDM3TraceConfig& WDM3TraceConfig::global()
{
    static WDM3TraceConfig config;
    return config;
}

// Clears the old tasks and the loaded flag first, so a failed read leaves loaded at 0 and no
// special tasks. Only the name, ContextIDs and ELF basename are copied; aid and elfLoaded keep
// their defaults until the instance loadConfig() fills them.
bool WDM3TraceConfig::from_cfg_file(OSTraceHost* plugin)
{
    specialTasks.clear();
    specialTaskCount = 0;
    loaded = 0;
    const char* exec = plugin->execName();
    if (!exec) {
        gen_warning("NULL exec_name in WDM3TraceConfig::from_cfg_file");
        return false;
    }
    const std::string path = wd_core_config_path(exec, plugin->target().core_num);
    std::vector<WDSpecialTask> tasks;
    if (!wd_read_core_config(path.c_str(), false, &tasks, &mainFirmwareElf)) {
        gen_error("The following config file must be available for WD trace features to function:\n%s\n",
                  path.c_str());
        return false;
    }
    for (const WDSpecialTask& t : tasks) {
        WDM3SpecialTask s;
        s.name = t.name;
        s.contextId = t.contextId;
        s.rawContextId = t.rawContextId;
        s.elfBasename = t.elfBasename;
        specialTasks.push_back(s);
    }
    specialTaskCount = static_cast<int32_t>(specialTasks.size());
    loaded = 1;
    return true;
}

// Applies only when the XSW_WDSeveralELFTrace switch is on, the CPU family is ARM and the minor
// type is one of kWDM3ArmMinorTypes.
bool WDM3TraceHelper::isApplicable(const OSTraceTarget& target)
{
    return xswitch_on(XSW_WDSeveralELFTrace) && target.cpuMajorType == TRACE_CPU_FAMILY_ARM &&
           std::find(std::begin(kWDM3ArmMinorTypes), std::end(kWDM3ArmMinorTypes), target.cpuMinorType) !=
               std::end(kWDM3ArmMinorTypes);
}

void WDM3TraceHelper::loadConfig(OSTraceHost* plugin)
{
    if (WDM3TraceConfig::global().from_cfg_file(plugin)) plugin->setNeedsStaticTaskList();
}

// Adds the kernel task "System", then resolves each special task's aid by finding the address
// space of its ELF basename. With no such space the aid is 0 and elfLoaded is 0; elfLoaded also
// needs the space to have a host executable name.
bool WDM3TraceHelper::loadConfig()
{
    WDM3TraceConfig& config = WDM3TraceConfig::global();
    plugin->findOrAddTask(TS_TID_KERNEL, "System");
    const TraceAppInfo* info = plugin->appInfo();
    const TraceAddressSpaceInfo* main_space = os_find_address_space(info, config.mainFirmwareElf);
    mainAid = main_space ? main_space->_aid_tcs_id.getId() : 0;
    for (WDM3SpecialTask& t : config.specialTasks) {
        const TraceAddressSpaceInfo* as = os_find_address_space(info, t.elfBasename);
        t.aid = as ? as->_aid_tcs_id.getId() : 0;
        t.elfLoaded = as && as->host_exec_name ? 1 : 0;
    }
    return true;
}

// Resetting activeMask means the first table holds only the candidates 0..31, and a later
// TIDTraced with mask 0 changes nothing.
void WDM3TraceHelper::startDecode(const OSTraceDecodeStart& info)
{
    OSTraceHelper::startDecode(info);
    activeMask = 0;
    if (WDM3TraceConfig::global().loaded) buildRangeTable();
}

void WDM3TraceHelper::buildRangeTable()
{
    const WDM3TraceConfig& config = WDM3TraceConfig::global();
    std::vector<uint64_t> candidates;
    // Candidates are TIDs 0..31 plus 32 + k for each set bit k of activeMask; for example, a mask
    // of 0x5 adds 32 and 34.
    for (uint64_t t = 0; t < 32; ++t) candidates.push_back(t);
    for (uint32_t k = 0; k < 64; ++k)
        if (activeMask & (1ULL << k)) candidates.push_back(32 + k);
    // TID 0 is replaced by the first special task's ContextID.
    if (!config.specialTasks.empty()) candidates[0] = config.specialTasks[0].contextId;
    // The first special task's ContextID may also be one of the others: a
    // TID is taken once.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    ranges.clear();
    const TraceAppInfo* info = plugin->appInfo();
    // A candidate adds ranges only when it has an address space and matches a special task's
    // ContextID.
    for (const uint64_t t : candidates) {
        const TraceAddressSpaceInfo* as =
            info ? info->findAddressSpaceOfTask(TCS_ID(t, TCS_ENTITY_THREAD)) : nullptr;
        if (!as) continue;
        const WDM3SpecialTask* special = nullptr;
        for (const WDM3SpecialTask& s : config.specialTasks)
            if (s.contextId == t) {
                special = &s;
                break;
            }
        if (!special) continue;
        for (int32_t i = 0; i < as->num_mem_ranges; ++i) {
            const TraceMemRange& r = as->mem_range_info[i];
            if (!(r.flags & kRangeExecutable)) continue;
            // For a virtual space, only ranges backed by the space's own host executable are kept.
            if (as->is_virtual && !gen_strequal(r.host_exec_name, as->host_exec_name)) continue;
            WDM3AddressRange e;
            // Start, size and TID are cut to 32 bits; lookup() compares only the low 32 address
            // bits to match.
            e.start = static_cast<uint32_t>(r.addr);
            e.size = static_cast<uint32_t>(r.size);
            e.tid = static_cast<uint32_t>(t);
            e.special = special;
            ranges.push_back(e);
        }
    }
    // The order by start, then TID, is what lookup()'s binary search needs.
    std::stable_sort(ranges.begin(), ranges.end(), [](const WDM3AddressRange& a, const WDM3AddressRange& b) {
        return a.start != b.start ? a.start < b.start : a.tid < b.tid;
    });
    rangeCount = static_cast<int32_t>(ranges.size());
    // Old indices no longer apply to the rebuilt table, so the cached hit is dropped.
    lastHit = -1;
}

const WDM3AddressRange* WDM3TraceHelper::lookup(uint64_t address)
{
    const auto key = static_cast<uint32_t>(address);
    // Tries the range found last time before searching.
    if (lastHit >= 0 && lastHit < rangeCount && ranges[static_cast<size_t>(lastHit)].contains(key))
        return &ranges[static_cast<size_t>(lastHit)];
    // The last entry starting at or below the key, then back through the
    // entries before it: of overlapping ranges the one starting last wins.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), key,
                               [](uint32_t k, const WDM3AddressRange& r) { return k < r.start; });
    // The walk back through earlier entries can be linear. Example: with [0x1000, size 0x2000, TID
    // 3] and [0x1800, size 0x100, TID 5], key 0x1850 gives TID 5, while key 0x1900 is outside the
    // second range and falls back to TID 3.
    while (it != ranges.begin()) {
        --it;
        if (it->contains(key)) {
            lastHit = static_cast<int32_t>(it - ranges.begin());
            return &*it;
        }
    }
    // On a miss with raw packets displayed, the whole table is dumped.
    if (plugin->displayRawPackets()) {
        for (size_t i = 0; i < ranges.size(); ++i)
            addText("TH am %d 0x%08x 0x%x 0x%x", static_cast<int32_t>(i), ranges[i].start, ranges[i].size,
                    ranges[i].tid);
    }
    return nullptr;
}

void WDM3TraceHelper::instructionTraced(const TS_Packet* packet)
{
    const WDM3AddressRange* e = lookup(packet->address);
    // A switch is emitted only when the range's TID differs from the current one; it uses the
    // special task's ContextID and aid.
    if (e && e->special && e->tid != static_cast<uint32_t>(plugin->currentTid())) {
        emitPid(e->special->contextId, e->special->aid);
        plugin->addEventPacket(OS_EVENT_TASK_STARTED);
    }
}

void WDM3TraceHelper::TIDTraced(uint64_t mask, uint64_t)
{
    // An unchanged mask returns early, so the table is rebuilt only on a change.
    if (mask == activeMask) return;
    activeMask = mask;
    if (plugin->displayRawPackets()) addText("TIDTraced(0x%I64x)", mask);
    const WDM3TraceConfig& config = WDM3TraceConfig::global();
    // Only bits 0..31 create tasks here. Bits whose plain TID k already exists as a task are
    // skipped.
    for (uint32_t k = 0; k < 32; ++k) {
        if (!(mask & (1ULL << k))) continue;
        TraceAppInfo* info = plugin->appInfo();
        if (!info || info->findTask(TCS_ID(k, TCS_ENTITY_THREAD))) continue;
        // For example, bit 3 gives value 35 and TID (pidBase | 35).
        const uint64_t value = k + 32;
        const TCS_ID tid(plugin->pidBase() | value, TCS_ENTITY_THREAD);
        if (info->findTask(tid)) continue;
        const WDM3SpecialTask* special = nullptr;
        for (const WDM3SpecialTask& s : config.specialTasks)
            if (s.contextId == value) {
                special = &s;
                break;
            }
        TraceTaskInfo task;
        // The aid is the special task's, or mainAid when no special task has this ContextID.
        task.set(special ? special->aid : mainAid, tid.getId(), 0, "x", 0);
        // The name is the special task's, or the one the value's bytes make
        // (which may stay empty).
        const std::string name = special ? special->name : wd_context_id_name(value);
        // Replaces the placeholder name "x" given to set() with the special task's name or the
        // name built from the value.
        gen_free_hook(task.name);
        task.name = gen_strdup(name.c_str());
        plugin->addTaskInfo(task);
    }
    if (config.loaded) buildRangeTable();
}

void WDM3TraceHelper::exceptionEvent(int32_t) {}

void WDM3TraceHelper::addressReached(uint64_t address, uint64_t)
{
    const WDM3AddressRange* e = lookup(address);
    // Nothing changes unless the address lies in a special task's range whose ELF is loaded.
    if (!e || !e->special || !e->special->elfLoaded) return;
    // Before output resumes, timestamp interpolation and cycle smoothing are reset.
    if (plugin->outputSuppressed()) {
        plugin->resetTimestampInterpolation(false);
        plugin->resetCycleSmoothing(false);
        plugin->setSuppressOutput(false);
    }
    // The current task is set from the special task's aid.
    plugin->setCurrentTask(e->special->aid);
}
