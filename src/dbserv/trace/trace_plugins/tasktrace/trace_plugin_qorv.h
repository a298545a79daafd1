// Task trace of the small real-time kernel (os 10): the scheduler executes
// one marker symbol per task of its task table before it runs that task;
// the helper learns the table from the debugger's "get_task_table" answer
// and turns markers, exceptions and exception returns into PID changes.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"

// Markers exist for the task-table indices 0 to 63.
constexpr int32_t QORV_MAX_TASKS = 64;
// Deepest TID stack kept: a trace with exceptions that never return drops
// the oldest entries instead of growing without bound.
constexpr size_t QORV_MAX_TID_STACK = 1024;

class QorvTraceHelper : public OSTraceHelper {
public:
    struct Task {
        uint64_t tid = 0;
        uint64_t markerAddress = 0;
    };

    explicit QorvTraceHelper(OSTraceHost* host) : OSTraceHelper(host) {}

    // At Initialize: the command "get_task_table" and the marker symbols.
    static void registerSymbols(OSTraceHost* plugin);
    // Whether the marker of task index 0 has an address.
    static bool kernelTaskTraceAvailable(OSTraceHost* plugin);
    // Whether the helper applies (switch on and os 10).
    static bool isApplicable(const OSTraceTarget& target);

    bool loadConfig() override;
    void startDecode(const OSTraceDecodeStart& info) override;
    void instructionTraced(const TS_Packet* packet) override;
    void traceDiscontinuity() override;
    bool allowExceptionEvent() override;
    void exceptionEvent(int32_t event) override;
    bool returnFromException() override;

    int32_t taskCount = 0;
    std::vector<Task> tasks;
    uint64_t lowestMarker = OS_NO_ADDRESS;
    uint64_t highestMarker = 0;
    std::deque<uint64_t> tidStack;  // top at the back
    uint64_t taskReturnAddress = 0;
    uint64_t taskSwitchAddress = 0;
    uint8_t delayTid = 0;
    uint8_t returnPending = 0;
    uint8_t emittingReturn = 0;

private:
    void completeReturn();
    void pushTid(uint64_t tid);
};
