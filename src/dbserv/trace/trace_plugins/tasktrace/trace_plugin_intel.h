// Task trace of SSDOS targets whose trace carries the running task's
// ContextID: the traced value is the TID. The PID changes when the
// scheduler function has finished or, by default, at the first instruction
// after a return from exception. Task names come from the executable's
// ".task_trace_config" file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"

// The task trace configuration, one per process.
class IntelTaskTraceConfig {
public:
    static IntelTaskTraceConfig& global();

    // Reads executable path + ".task_trace_config"; true when it was read.
    [[nodiscard]] bool load(OSTraceHost* plugin);
    // Reads the file at path (the checks of load after the path is known).
    [[nodiscard]] bool readFile(const char* path);
    // The TID's name; a TID without an entry first gets "Task <tid>".
    const char* taskName(uint64_t tid);
    void clear();

    std::string configPath;
    uint8_t loaded = 0;
    std::string schedulerFunction;
    std::map<uint64_t, std::string> taskNames;
};

class IntelTraceHelper : public OSTraceHelper {
public:
    explicit IntelTraceHelper(OSTraceHost* host) : OSTraceHelper(host) {}

    static bool isApplicable();
    static void registerSymbols(OSTraceHost* plugin);

    bool loadConfig() override;
    void startDecode(const OSTraceDecodeStart& info) override;
    void instructionTraced(const TS_Packet* packet) override;
    void TIDTraced(uint64_t tid, uint64_t time) override;
    void traceDiscontinuity() override;
    void exceptionEvent(int32_t event) override;
    bool returnFromException() override;
    uint64_t queryTidBits(uint64_t* bits) override;

    uint64_t schedulerStart = OS_NO_ADDRESS;
    uint64_t schedulerLast = OS_NO_ADDRESS;
    uint64_t currentTid_ = TS_TID_NONE;  // the last traced value
    uint8_t switchOnRfi = 0;
    uint8_t pendingSwitch = 0;
    uint8_t firstInstruction = 0;
};
