// The Intel (SSDOS) task helper and its configuration file.
#include "dbserv/trace/trace_plugins/tasktrace/trace_plugin_intel.h"

#include <memory>

#include "shared/config/attr_file.h"
#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

constexpr const char* kNoContextId =
    "ContextID trace is not present. Task switches will not be marked in the trace.";

}  // namespace

IntelTaskTraceConfig& IntelTaskTraceConfig::global()
{
    static IntelTaskTraceConfig config;
    return config;
}

void IntelTaskTraceConfig::clear()
{
    configPath.clear();
    schedulerFunction.clear();
    taskNames.clear();
    loaded = 0;
}

// Clears first, so a failed load leaves the configuration empty with loaded at 0. A null
// executable name fails without reading anything. For example, "/x/app" reads
// "/x/app.task_trace_config".
bool IntelTaskTraceConfig::load(OSTraceHost* plugin)
{
    clear();
    const char* exec = plugin->execName();
    if (!exec) return false;
    return readFile((std::string(exec) + ".task_trace_config").c_str());
}

bool IntelTaskTraceConfig::readFile(const char* path)
{
    // Clears again because readFile can also be called directly. configPath is kept even when the
    // read fails, so the error in loadConfig can still name the file.
    clear();
    configPath = path;
    // A failed access check reports the missing file and returns before the file is parsed.
    if (V_access(path, 4) != 0) {
        gen_error(
            "The following config file must be present for task aware trace support for SSDOS to "
            "function:\n%s\n",
            path);
        return false;
    }
    AttrFile file("Intel Task Trace Config", nullptr, false);
    if (!file.read(path)) {
        gen_error("Failed to read task trace configuration from \"%s\"", path);
        return false;
    }
    // The scheduler attribute is required only when the switch-on-RFI mode is off. In RFI mode it
    // may be absent, and schedulerFunction then stays empty.
    const AttrValue* scheduler = file.findAttr("Scheduler Function Name");
    const char* scheduler_text = scheduler ? AttrNode::attrString(scheduler) : nullptr;
    if (!GSwitch_Get(&gsw_IntelTaskTraceSwitchOnRFI) && !scheduler_text) {
        gen_error("%s is missing required \"Scheduler Function Name\" attribute.", path);
        return false;
    }
    if (scheduler_text) schedulerFunction = scheduler_text;
    // The "Tasks" section is required in both modes.
    const AttrNode* tasks = file.findChild("Tasks");
    if (!tasks) {
        gen_error("%s is missing required \"Tasks\" section.", path);
        return false;
    }
    // Each attribute of "Tasks" gives one task: its integer value is the TID and its name is the
    // task name.
    for (const AttrValue* a = tasks->firstAttr(); a; a = tasks->nextAttr(a)) {
        uint64_t tid = 0;
        // A 32-bit value is sign-extended through int64_t, so -1 becomes 0xFFFFFFFFFFFFFFFF, not
        // 0xFFFFFFFF.
        if (AttrNode::attrType(a) == ATTR_INT32)
            tid = static_cast<uint64_t>(static_cast<int64_t>(AttrNode::attrInt32(a)));
        else if (AttrNode::attrType(a) == ATTR_INT64)
            tid = static_cast<uint64_t>(AttrNode::attrInt64(a));
        else {
            gen_error(
                "\"Tasks\" section in \"%s\" contains an attribute that does not have an integer value.",
                path);
            return false;
        }
        // A repeated TID fails the whole read. Entries added before it stay in taskNames, but
        // loaded stays 0.
        if (taskNames.count(tid)) {
            gen_error("\"Tasks\" section in \"%s\" contains multiple entries for TID %I64d.", path,
                      static_cast<int64_t>(tid));
            return false;
        }
        const char* name = AttrNode::attrName(a);
        // A missing attribute name is stored as an empty string.
        taskNames[tid] = name ? name : "";
    }
    // Set only after every attribute passed its checks.
    loaded = 1;
    return true;
}

const char* IntelTaskTraceConfig::taskName(uint64_t tid)
{
    auto it = taskNames.find(tid);
    if (it == taskNames.end()) {
        // A TID without an entry gets a generated name once, which is then cached. For example,
        // TID 5 gets "Task 5". The formatted buffer is copied into the map and freed.
        char* name = gen_asprintf("Task %I64d", static_cast<int64_t>(tid));
        it = taskNames.emplace(tid, name).first;
        gen_free_hook(name);
    }
    // The pointer stays valid while the map entry's string is unchanged, because std::map does not
    // move its nodes on insert.
    return it->second.c_str();
}

bool IntelTraceHelper::isApplicable()
{
    return xswitch_on(XSW_IntelTaskTrace);
}

void IntelTraceHelper::registerSymbols(OSTraceHost* plugin)
{
    IntelTaskTraceConfig& config = IntelTaskTraceConfig::global();
    // The scheduler symbol is queued for lookup only when the file loaded and RFI mode is off.
    // This lets loadConfig later resolve its address.
    if (config.load(plugin) && !GSwitch_Get(&gsw_IntelTaskTraceSwitchOnRFI))
        plugin->addSymbolToLookup(config.schedulerFunction.c_str());
}

bool IntelTraceHelper::loadConfig()
{
    const IntelTaskTraceConfig& config = IntelTaskTraceConfig::global();
    // The RFI switch is read again here, so the mode used while decoding is the one in force at
    // loadConfig.
    switchOnRfi = GSwitch_Get(&gsw_IntelTaskTraceSwitchOnRFI) ? 1 : 0;
    if (!switchOnRfi) {
        // Both are reset first, so a missing or bad symbol leaves schedulerLast at OS_NO_ADDRESS.
        // TIDTraced and instructionTraced take that to mean there is no scheduler.
        schedulerStart = schedulerLast = OS_NO_ADDRESS;
        if (config.loaded) {
            uint64_t end = 0;
            const uint64_t start = plugin->getSymbolAddr(config.schedulerFunction.c_str(), &end);
            // The last instruction is 4 bytes before the end; an end that
            // does not lie at least 4 bytes above the start is bad symbol
            // data, not a scheduler.
            if (start != 0 && start != OS_NO_ADDRESS && start != end && end >= start + 4) {
                schedulerStart = start;
                // For example, start 0x1000 and end 0x1040 give a last instruction at 0x103C.
                schedulerLast = end - 4;
            } else {
                gen_error("Task aware trace failure: \"%s\" not found.\n\"%s\" may need to be updated!",
                          config.schedulerFunction.c_str(), config.configPath.c_str());
            }
        }
    }
    const OSTraceTarget t = plugin->target();
    // The core number goes into the upper 32 bits and TIDs are ORed into the lower 32, matching
    // queryTidBits. For example, core 2 gives a base of 0x200000000. The cast through uint32_t
    // keeps a negative core number from sign-extending.
    plugin->setPidBase(static_cast<uint64_t>(static_cast<uint32_t>(t.core_num)) << 32);
    plugin->findOrAddTask(TS_TID_KERNEL, "System");
    return true;
}

// Resets the per-decode state. firstInstruction makes the next instruction emit the starting PID,
// and TS_TID_NONE marks that no ContextID has been traced yet.
void IntelTraceHelper::startDecode(const OSTraceDecodeStart&)
{
    firstInstruction = 1;
    currentTid_ = TS_TID_NONE;
    pendingSwitch = 0;
}

void IntelTraceHelper::traceDiscontinuity()
{
    // After a gap in the trace, the next instruction re-emits the PID.
    firstInstruction = 1;
}

// Exceptions do not change the PID here. Switches come only from the scheduler's end or from
// returnFromException.
void IntelTraceHelper::exceptionEvent(int32_t) {}

uint64_t IntelTraceHelper::queryTidBits(uint64_t* bits)
{
    // Reports 32 TID bits, the low half that pidBase leaves free.
    if (bits) *bits = 32;
    return 0;
}

void IntelTraceHelper::TIDTraced(uint64_t tid, uint64_t)
{
    // A repeat of the current value is ignored. A new TID is only recorded here; the PID changes
    // later, in instructionTraced.
    if (tid == currentTid_) return;
    currentTid_ = tid;
    if (plugin->displayRawPackets()) addText("TIDTraced(0x%I64x)", tid);
    // Task info is added only when some switch source exists. The findTask check keeps each task
    // from being added twice.
    if (switchOnRfi || schedulerLast != OS_NO_ADDRESS) {
        const TCS_ID id(plugin->pidBase() | tid, TCS_ENTITY_THREAD);
        const TraceAppInfo* info = plugin->appInfo();
        if (!info || !info->findTask(id)) {
            TraceTaskInfo task;
            task.set(0, plugin->pidBase() | tid, 0, IntelTaskTraceConfig::global().taskName(tid), 0);
            plugin->addTaskInfo(task);
        }
    }
}

void IntelTraceHelper::instructionTraced(const TS_Packet* packet)
{
    const uint64_t a = packet->address;
    returnSeen = 0;
    if (firstInstruction) {
        firstInstruction = 0;
        // No ContextID has been seen: the user is warned once and the PID is set to TS_TID_NONE.
        if (currentTid_ == TS_TID_NONE) {
            plugin->notifyUserOfTraceProblemOnce(kNoContextId, nullptr);
            emitPid(TS_TID_NONE);
        } else if (IntelTaskTraceConfig::global().loaded && (switchOnRfi || schedulerLast != OS_NO_ADDRESS)) {
            emitPid(currentTid_);
        } else {
            emitPid(TS_TID_NONE);
        }
    }
    // Reaching the scheduler's last instruction only arms the switch. The early return keeps it
    // from firing on that instruction itself; it fires at the next one.
    if (!switchOnRfi && a == schedulerLast) {
        pendingSwitch = 1;
        return;
    }
    if (pendingSwitch) {
        pendingSwitch = 0;
        // Uses the TID current now, so a ContextID traced between arming and this instruction is
        // the one emitted.
        emitPid(currentTid_);
    }
}

bool IntelTraceHelper::returnFromException()
{
    if (!OSTraceHelper::returnFromException()) return false;
    // Arms the switch only when the base class accepted the return. This happens in both modes.
    pendingSwitch = 1;
    return true;
}
