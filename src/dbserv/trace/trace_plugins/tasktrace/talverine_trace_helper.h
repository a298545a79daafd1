// Task trace of the Talverine real-time operating system: the decoder
// already knows the running task from the trace; this helper adds when the
// kernel runs. The kernel image lists its entry and exit points in a small
// table the linker places in ".traceinfo" (".simdata" for architecture 3).
#pragma once

#include <cstdint>
#include <vector>

#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"

// Architecture number whose kernel image keeps the lists in ".simdata".
constexpr int32_t TALVERINE_SIMDATA_ARCH = 3;

class TalverineTraceHelper : public OSTraceHelper {
public:
    explicit TalverineTraceHelper(OSTraceHost* host);

    bool loadConfig() override;
    void startDecode(const OSTraceDecodeStart& info) override;
    void instructionTraced(const TS_Packet* packet) override;
    void TIDTraced(uint64_t tid, uint64_t time) override;
    void traceDiscontinuity() override;
    void exceptionEvent(int32_t event) override;
    bool returnFromException() override;
    uint64_t currentTid() override { return lastTid; }

    // TID 0xFFFFFFFF, or a task of the supervisor address space.
    bool isKernelTask(uint64_t tid);

    int32_t entryCount = 0;
    std::vector<uint64_t> entryPoints;
    int32_t exitCount = 0;
    std::vector<uint64_t> exitPoints;
    uint64_t lastTid = TS_TID_NONE;
    uint8_t leavingKernel = 0;
    uint8_t tidKnown = 0;
    uint8_t returnToTask = 0;
    uint64_t interruptedTid = 0;
    uint32_t exceptionDepth = 0;

private:
    bool isEntryPoint(uint64_t a) const;
    bool isExitPoint(uint64_t a) const;
    void prepareFixup();
};
