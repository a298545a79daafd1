// TracePluginQuorvanta: the older task tracking of the small real-time
// kernel, as a decoder variant. The kernel's scheduler branches to one of
// 256 marker symbols "qv_kernel_task_trace_byte_%02x" per byte of the next
// task's id, most significant byte last; the collected bytes name the task
// at the next exception return. Architecture decoders derive from it (the
// TracePlugin base is virtual); this program builds none.
#pragma once

#include <cstdint>
#include <deque>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"

constexpr uint32_t QV_MARKER_COUNT = 256;
// Bytes of one task id.
constexpr uint32_t QV_TID_BYTES = 4;
// The exception stack keeps this many entries at most; deeper nesting (a
// hostile trace of exceptions without returns) drops the oldest.
constexpr size_t QV_MAX_TID_STACK = 1024;

class TracePluginQuorvanta : public virtual TracePlugin {
public:
    // For os 10 registers the 256 marker symbols; both tables start zeroed.
    // The arguments build the TracePlugin base only where this is the most
    // derived class; a derived decoder builds the base itself.
    TracePluginQuorvanta(TracePluginInterface* owner, const TracePluginInitData* init_data);

    bool checkConfigItemChange(const char* changed_item, const TraceConfigItems* items_in,
                               TraceConfigItems* items_out, char** error_text) override;
    // Looks up the markers (os 10 only): the feature is off when marker 00
    // has neither an address nor an end; has_tids follows the feature.
    void appInfoUpdated() override;
    void saveState(DecodeResponse* response) override;
    bool restoreState(JsValue* start_cookie) override;
    void randomDecompressionHook(DecodeInfo* info) override;

    // A traced branch: a branch to marker b shifts b in from the top of the
    // collected id. True when target is a marker.
    bool branchTraced(uint64_t target);
    // Makes the task of the collected bytes current; true when a PID packet
    // was added. Nothing when the feature is off or no byte was collected.
    bool applyCollectedTid();
    // Entering an exception: the current task is pushed, the system task
    // becomes current.
    void exceptionEntered();
    // Returning from an exception: the collected task, else the task on top
    // of the stack (no known task when there is none).
    void exceptionReturned();
    // A break in the trace forgets the collected bytes and the stack; reset
    // also makes no task current.
    void traceDiscontinuity();
    void resetTaskTrace();

    // The state in a decode cookie: "qv_next_tid", "qv_tid_count",
    // "qv_task_trace_bytes_found", "qv_tid_exception_stack_size" and, when
    // that is not 0, "qv_tid_exception_stack" (top of stack first).
    [[nodiscard]] bool saveTaskTraceState(JsValue* cookie) const;
    // False (the state unchanged) when a member is missing, the stack is not
    // an array or its length differs from the size member.
    [[nodiscard]] bool restoreTaskTraceState(const JsValue* cookie);

    uint64_t markerAddress[QV_MARKER_COUNT] = {};
    uint64_t markerEndAddress[QV_MARKER_COUNT] = {};
    uint8_t taskTraceBytesFound = 0;
    std::deque<uint64_t> tidStack;  // top at the back
    uint32_t nextTid = 0;
    uint32_t tidCount = 0;

protected:
    bool configureArch() override;

private:
    void pushTid(uint64_t tid);
};
