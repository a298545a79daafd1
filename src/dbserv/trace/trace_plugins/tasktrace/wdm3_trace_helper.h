// Task trace of the WD M3 cores, whose firmware is split over several ELF
// files, one per special task: the traced value is a mask of active tasks,
// and instruction addresses are mapped to special tasks through the memory
// ranges of their address spaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"

struct WDM3SpecialTask {
    std::string name;
    uint64_t contextId = 1;  // 1 when the file gives none or 0
    uint64_t aid = 0;        // filled at load
    uint64_t rawContextId = 0;
    uint8_t elfLoaded = 0;
    std::string elfBasename;
};

// The core trace configuration as this helper reads it, one per process.
class WDM3TraceConfig {
public:
    static WDM3TraceConfig& global();

    // Reads "wd_core_<core>.trace_config" beside the executable.
    [[nodiscard]] bool from_cfg_file(OSTraceHost* plugin);

    uint8_t loaded = 0;
    std::string mainFirmwareElf;
    int32_t specialTaskCount = 0;
    std::vector<WDM3SpecialTask> specialTasks;
};

struct WDM3AddressRange {
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t tid = 0;
    const WDM3SpecialTask* special = nullptr;

    bool contains(uint32_t key) const { return key >= start && key - start < size; }
};

class WDM3TraceHelper : public OSTraceHelper {
public:
    explicit WDM3TraceHelper(OSTraceHost* host) : OSTraceHelper(host) {}

    static bool isApplicable(const OSTraceTarget& target);
    // At Initialize: reads the configuration.
    static void loadConfig(OSTraceHost* plugin);

    bool loadConfig() override;
    void startDecode(const OSTraceDecodeStart& info) override;
    void addressReached(uint64_t address, uint64_t value) override;
    void instructionTraced(const TS_Packet* packet) override;
    void TIDTraced(uint64_t mask, uint64_t time) override;
    void exceptionEvent(int32_t event) override;

    // Rebuilds the range table from the candidate TIDs.
    void buildRangeTable();
    // The range holding the address's low 32 bits (of several overlapping
    // ones, the one with the highest start, then the highest TID), or null.
    const WDM3AddressRange* lookup(uint64_t address);

    uint64_t mainAid = 0;
    uint64_t activeMask = 0;
    std::vector<WDM3AddressRange> ranges;
    int32_t rangeCount = 0;
    int32_t lastHit = -1;  // index into ranges
};
