/*
 * Tracks which task runs on the small kernel by watching traced branches to 256 marker symbols,
 * one per byte value. The constructor registers the marker names, and appInfoUpdated resolves
 * their addresses. branchTraced then shifts each marker's byte into nextTid, and applyCollectedTid
 * or exceptionReturned turns the collected bytes into a PID packet. Exception entry pushes the
 * current task on tidStack and makes the kernel task current; the return pops it unless bytes were
 * collected. traceDiscontinuity forgets both, and the save/restore pair carries nextTid, tidCount,
 * the feature flag and the stack through a JSON cookie.
 */
#include "dbserv/trace/trace_plugins/core/trace_plugin_quorvanta.h"

#include <vector>

#include "shared/gen_format.h"
#include "shared/json/js_value.h"

namespace {

// Markers are registered and resolved only when the init data's os equals this value; for any
// other os taskTraceBytesFound stays 0, so branchTraced and applyCollectedTid do nothing.
constexpr int32_t QV_OS = 10;

void markerName(char* buf, size_t size, uint32_t b)
{
    // %02x writes b as two lowercase hex digits, so b = 26 gives the suffix 1a; with b below 256
    // the name is 28 characters and fits the 64-byte buffers.
    gen_snprintf(buf, size, "qv_kernel_task_trace_byte_%02x", b);
}

}  // namespace

TracePluginQuorvanta::TracePluginQuorvanta(TracePluginInterface* owner, const TracePluginInitData* init)
    : TracePlugin(owner, init)
{
    if (initData().os != QV_OS) return;
    char name[64];
    for (uint32_t b = 0; b < QV_MARKER_COUNT; ++b) {
        markerName(name, sizeof name, b);
        addSymbolToLookup(name);
    }
}

bool TracePluginQuorvanta::configureArch()
{
    return true;
}

bool TracePluginQuorvanta::checkConfigItemChange(const char*, const TraceConfigItems*, TraceConfigItems*,
                                                 char**)
{
    return true;
}

void TracePluginQuorvanta::saveState(DecodeResponse*) {}

bool TracePluginQuorvanta::restoreState(JsValue*)
{
    return true;
}

void TracePluginQuorvanta::randomDecompressionHook(DecodeInfo*) {}

void TracePluginQuorvanta::appInfoUpdated()
{
    TracePlugin::appInfoUpdated();
    if (initData().os != QV_OS) return;
    char name[64];
    for (uint32_t b = 0; b < QV_MARKER_COUNT; ++b) {
        markerName(name, sizeof name, b);
        uint64_t end = 0;
        // end is reset for every marker, so a lookup that leaves it untouched stores 0 rather than
        // the previous marker's end.
        markerAddress[b] = getSymbolAddr(name, &end);
        markerEndAddress[b] = end;
    }
    // Only marker 00 decides: an address or an end for it turns the feature on, whatever the other
    // 255 markers resolved to.
    taskTraceBytesFound = markerAddress[0] == 0 && markerEndAddress[0] == 0 ? 0 : 1;
    plugin_info.has_tids = taskTraceBytesFound;
}

bool TracePluginQuorvanta::branchTraced(uint64_t target)
{
    if (!taskTraceBytesFound) return false;
    for (uint32_t b = 0; b < QV_MARKER_COUNT; ++b) {
        if (markerAddress[b] != target) continue;
        // Bytes arrive least significant first: markers 0x12, 0x34, 0x56, 0x78 give 0x12000000,
        // 0x34120000, 0x56341200, then 0x78563412.
        nextTid = (nextTid >> 8) | (b << 24);
        ++tidCount;
        return true;
    }
    return false;
}

bool TracePluginQuorvanta::applyCollectedTid()
{
    if (!taskTraceBytesFound || tidCount == 0) return false;
    // More than four markers since the last apply cannot form one 32-bit id, so the run is
    // reported and no task is made current.
    if (tidCount > QV_TID_BYTES) {
        // Start collecting afresh: the bytes of this run name no task.
        const uint32_t count = tidCount;
        tidCount = 0;
        nextTid = 0;
        addPIDPacket(TS_TID_NONE, tasks().currentAid(), true, false);
        addMessage(TP_EVENT_ERROR, "Unexpected number of qv_kernel_task_trace executions: %d",
                   static_cast<int32_t>(count));
        return true;
    }
    // The collected bytes sit in the top 8 * tidCount bits: tidCount 2 gives ~(0xFFFFFFFF >> 16) =
    // 0xFFFF0000. Four is special-cased because a shift by 32 is undefined for a 32-bit value.
    const uint32_t mask = tidCount == QV_TID_BYTES ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * tidCount));
    tidCount = 0;
    // nextTid is not cleared here, so bytes collected later keep shifting in above the ones
    // already used.
    const uint64_t tid = app_info->findTidByMaskedValue(nextTid, mask);
    if (tid == tasks().lastTid()) return false;
    addPIDPacket(tid, tasks().currentAid(), true, false);
    addTextPackets("Adding PID found in branch table");
    return true;
}

void TracePluginQuorvanta::pushTid(uint64_t tid)
{
    // Past 1024 entries the oldest saved task is dropped, so very deep nesting loses only its
    // bottom entries.
    if (tidStack.size() >= QV_MAX_TID_STACK) tidStack.pop_front();
    tidStack.push_back(tid);
}

void TracePluginQuorvanta::exceptionEntered()
{
    pushTid(tasks().lastTid());
    addPIDPacket(TS_TID_KERNEL, tasks().currentAid(), true, false);
    addTextPackets("Adding System PID on entering exception");
}

void TracePluginQuorvanta::exceptionReturned()
{
    if (tidCount != 0) {
        // Collected bytes name the resumed task directly, so every saved entry is discarded, not
        // only the top.
        tidStack.clear();
        if (applyCollectedTid()) return;
        addPIDPacket(TS_TID_NONE, tasks().currentAid(), true, false);
    } else {
        uint64_t tid = TS_TID_NONE;
        if (!tidStack.empty()) {
            tid = tidStack.back();
            tidStack.pop_back();
        }
        addPIDPacket(tid, tasks().currentAid(), true, false);
    }
    addTextPackets("Adding PID on returning from exception");
}

void TracePluginQuorvanta::traceDiscontinuity()
{
    tidCount = 0;
    nextTid = 0;
    tidStack.clear();
}

void TracePluginQuorvanta::resetTaskTrace()
{
    traceDiscontinuity();
    addPIDPacket(TS_TID_NONE, tasks().currentAid(), true, false);
}

bool TracePluginQuorvanta::saveTaskTraceState(JsValue* cookie) const
{
    bool ok = JsValue_ObjAddUint32(cookie, "qv_next_tid", nextTid);
    // Each call runs before the &&, so one failure does not stop later members being written; ok
    // only records it.
    ok = JsValue_ObjAddUint32(cookie, "qv_tid_count", tidCount) && ok;
    ok = JsValue_ObjAddUint8(cookie, "qv_task_trace_bytes_found", taskTraceBytesFound) && ok;
    const auto size = static_cast<uint32_t>(tidStack.size());
    ok = JsValue_ObjAddUint32(cookie, "qv_tid_exception_stack_size", size) && ok;
    if (size != 0) {
        std::vector<uint32_t> words;
        // Written from the back of the deque, so the array starts with the top of the stack.
        for (auto it = tidStack.rbegin(); it != tidStack.rend(); ++it)
            words.push_back(static_cast<uint32_t>(*it));
        JsValue* arr = JsValue_NewArray();
        if (!JsValue_ArrAddUint32s(arr, words.data(), size) ||
            !JsValue_ObjAdd(cookie, "qv_tid_exception_stack", arr)) {
            JsValue_Free(arr);
            ok = false;
        }
    }
    return ok;
}

bool TracePluginQuorvanta::restoreTaskTraceState(const JsValue* cookie)
{
    uint32_t next = 0;
    uint32_t count = 0;
    uint8_t found = 0;
    uint32_t size = 0;
    if (!JsValue_ObjGetUint32(cookie, "qv_next_tid", &next) ||
        !JsValue_ObjGetUint32(cookie, "qv_tid_count", &count) ||
        !JsValue_ObjGetUint8(cookie, "qv_task_trace_bytes_found", &found) ||
        !JsValue_ObjGetUint32(cookie, "qv_tid_exception_stack_size", &size))
        return false;
    std::vector<uint32_t> words;
    if (size != 0) {
        JsValue* arr = nullptr;
        // The size member must agree with the array: it never drives a read
        // past the array's end.
        if (!JsValue_ObjGet(cookie, "qv_tid_exception_stack", &arr) || !JsValue_IsArray(arr) ||
            arr->count != size || size > QV_MAX_TID_STACK)
            return false;
        words.resize(size);
        if (!JsValue_ArrGetUint32s(arr, 0, words.data(), size)) return false;
    }
    // Members are assigned only after every read and check has passed, so a false return leaves
    // the state as it was.
    nextTid = next;
    tidCount = count;
    taskTraceBytesFound = found;
    tidStack.clear();
    // The array is top-first; walking it backwards pushes the bottom first and leaves the top at
    // the back again.
    for (auto it = words.rbegin(); it != words.rend(); ++it) tidStack.push_back(*it);
    return true;
}
