// The small-kernel task helper.
#include "dbserv/trace/trace_plugins/tasktrace/trace_plugin_qorv.h"

#include "shared/gen_format.h"
#include "shared/json/js_value.h"

namespace {

// Queued at registration. Its answer is a JSON object whose "task_table" array is read in
// loadConfig.
constexpr const char* kTaskTableCommand = "get_task_table";
constexpr const char* kTaskReturn = "qv_cpu_task_return";
constexpr const char* kTaskSwitch = "qv_cpu_task_switch";
// On ARM this symbol, when it resolves, replaces the plain task-switch address.
constexpr const char* kTaskSwitchInter = "__kvtINTERTqv_cpu_task_switch";

// The index is formatted as two lowercase hex digits, so index 10 gives
// "qv_kernel_task_trace_index_0a".
void markerName(char (&buf)[64], int32_t index)
{
    (void)gen_snprintf(buf, sizeof buf, "qv_kernel_task_trace_index_%.2x", index);
}

}  // namespace

bool QorvTraceHelper::isApplicable(const OSTraceTarget& target)
{
    return xswitch_on(XSW_GenericQOrvTraceTaskAwareness) && target.os == TRACE_OS_QUORVANTA;
}

void QorvTraceHelper::registerSymbols(OSTraceHost* plugin)
{
    plugin->addOSACommand(kTaskTableCommand);
    char name[64];
    // One marker symbol is queued for each index from 0 to QORV_MAX_TASKS - 1.
    for (int32_t i = 0; i < QORV_MAX_TASKS; ++i) {
        markerName(name, i);
        plugin->addSymbolToLookup(name);
    }
    if (xswitch_on(XSW_QorvTraceDelayTid)) plugin->addSymbolToLookup(kTaskReturn);
    plugin->addSymbolToLookup(kTaskSwitch);
    if (plugin->target().cpuMajorType == TRACE_CPU_FAMILY_ARM) plugin->addSymbolToLookup(kTaskSwitchInter);
}

bool QorvTraceHelper::kernelTaskTraceAvailable(OSTraceHost* plugin)
{
    // Only index 0 is checked. A zero or OS_NO_ADDRESS result means no kernel task trace.
    const uint64_t a = plugin->getSymbolAddr("qv_kernel_task_trace_index_00", nullptr);
    return a != 0 && a != OS_NO_ADDRESS;
}

bool QorvTraceHelper::loadConfig()
{
    const JsValue* response = plugin->getOSACommandResponse(kTaskTableCommand);
    // Every failure returns before any member changes, so the previous task table is kept.
    if (!response || response->kind != JS_OBJECT) return false;
    const int32_t at = JsValue_ObjFind(response, "task_table");
    if (at < 0) return false;
    const JsValue* table = response->value.members[at]->value;
    if (!JsValue_IsArray(table) || table->count == 0) return false;

    std::vector<Task> fresh;
    uint64_t lowest = OS_NO_ADDRESS;
    uint64_t highest = 0;
    char name[64];
    // Markers are registered for 64 indices only, so a longer table stops
    // at the first index without one.
    for (uint32_t i = 0; i < table->count && i <= static_cast<uint32_t>(QORV_MAX_TASKS); ++i) {
        const JsValue* e = table->value.elements[i];
        // Each table element must be an integer, which becomes the TID of that index's marker.
        if (!e || e->kind != JS_INT) return false;
        markerName(name, static_cast<int32_t>(i));
        const uint64_t marker = plugin->getSymbolAddr(name, nullptr);
        if (marker == 0 || marker == OS_NO_ADDRESS) return false;
        fresh.push_back(Task{static_cast<uint64_t>(e->value.integer), marker});
        // The lowest and highest markers bound a range, so instructionTraced scans the tasks only
        // for addresses inside it.
        if (marker < lowest) lowest = marker;
        if (marker > highest) highest = marker;
    }
    // The task table is replaced only after every element and marker passed.
    tasks.swap(fresh);
    taskCount = static_cast<int32_t>(tasks.size());
    lowestMarker = lowest;
    highestMarker = highest;

    if (xswitch_on(XSW_QorvTraceDelayTid)) {
        taskReturnAddress = plugin->getSymbolAddr(kTaskReturn, nullptr);
        // Delayed-TID mode is enabled only when the return symbol resolves to a nonzero address.
        if (taskReturnAddress != 0) delayTid = 1;
    }
    taskSwitchAddress = plugin->getSymbolAddr(kTaskSwitch, nullptr);
    if (plugin->target().cpuMajorType == TRACE_CPU_FAMILY_ARM) {
        const uint64_t inter = plugin->getSymbolAddr(kTaskSwitchInter, nullptr);
        if (inter != 0) taskSwitchAddress = inter;
    }
    return true;
}

void QorvTraceHelper::startDecode(const OSTraceDecodeStart& info)
{
    OSTraceHelper::startDecode(info);
    // TIDs saved from an earlier decode do not carry over.
    tidStack.clear();
}

void QorvTraceHelper::pushTid(uint64_t tid)
{
    // At 1024 entries the oldest TID is dropped before the new one is pushed.
    if (tidStack.size() >= QORV_MAX_TID_STACK) tidStack.pop_front();
    tidStack.push_back(tid);
}

void QorvTraceHelper::completeReturn()
{
    // While the event packet is added, emittingReturn equals delayTid. In delayed mode, a
    // returnFromException call made during it therefore returns true at once.
    emittingReturn = delayTid;
    plugin->addEventPacket(OS_EVENT_RETURN_FROM_EXCEPTION);
    emittingReturn = 0;
    // Pops the TID saved at the exception. An empty stack, for example after a discontinuity,
    // gives TS_TID_NONE.
    if (tidStack.empty()) {
        emitPid(TS_TID_NONE);
    } else {
        const uint64_t tid = tidStack.back();
        tidStack.pop_back();
        emitPid(tid);
    }
}

void QorvTraceHelper::instructionTraced(const TS_Packet* packet)
{
    const uint64_t a = packet->address;
    returnSeen = 0;
    if (taskSwitchAddress != 0 && taskSwitchAddress == a) {
        if (plugin->currentTid() != TS_TID_KERNEL) emitPid(TS_TID_KERNEL);
    } else if (returnPending && a != taskReturnAddress) {
        returnPending = 0;
        completeReturn();
    }
    // A marker hit replaces the whole stack with that task's TID, so the next completed return
    // switches to it.
    if (a >= lowestMarker && a <= highestMarker) {
        for (const Task& t : tasks) {
            if (t.markerAddress == a) {
                tidStack.clear();
                tidStack.push_back(t.tid);
                break;
            }
        }
    }
}

bool QorvTraceHelper::returnFromException()
{
    // A call made while this helper adds the return event itself is accepted without further work.
    if (emittingReturn) return true;
    if (delayTid) {
        returnPending = 1;
        // Delayed mode only marks the return; returning false leaves completion to
        // instructionTraced.
        return false;
    }
    // returnSeen is cleared at each instruction, so a return completes at most once per
    // instruction.
    if (!returnSeen) {
        returnSeen = 1;
        completeReturn();
        return true;
    }
    return false;
}

bool QorvTraceHelper::allowExceptionEvent()
{
    // An exception that arrives while a return is pending adds the return event first. The TID
    // stack is left as it was, because exceptionEvent then drops the pending flag instead of
    // pushing.
    if (returnPending) {
        emittingReturn = 1;
        plugin->addEventPacket(OS_EVENT_RETURN_FROM_EXCEPTION);
        emittingReturn = 0;
    }
    return true;
}

void QorvTraceHelper::exceptionEvent(int32_t event)
{
    // Otherwise the current TID is pushed, so the matching return restores it.
    if (returnPending)
        returnPending = 0;
    else
        pushTid(plugin->currentTid());
    OSTraceHelper::exceptionEvent(event);
}

void QorvTraceHelper::traceDiscontinuity()
{
    // TIDs saved before a gap in the trace are discarded.
    tidStack.clear();
    OSTraceHelper::traceDiscontinuity();
}
