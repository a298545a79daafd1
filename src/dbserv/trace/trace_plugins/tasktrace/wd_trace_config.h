// The WD firmware's two task-trace configuration files and the process-wide
// object that holds them: the core trace configuration
// "wd_core_<core>.trace_config" beside the executable (special tasks with
// their ContextIDs and ELF files, the main firmware ELF) and the task trace
// configuration "<executable>.task_trace_config" (kernel entry, context
// switch, interrupt vectors, ContextIDs and handler functions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"

struct WDSpecialTask {
    std::string name;           // the node name in "Special Tasks"
    uint64_t contextId = 1;     // the TID; 1 when the file gives none or 0
    uint64_t aid = 0;           // AID number of its ELF's address space
    uint64_t rawContextId = 0;  // as written, 0 when absent
    uint8_t elfLoaded = 0;      // the debugger loaded its ELF
    uint8_t hasEntryContextId = 0;
    uint64_t entryContextId = 0;  // "ContextID on entry"
    uint64_t startAddress = OS_NO_ADDRESS;
    std::string startSymbol;  // when "Start address" is a string
    std::string elfBasename;
};

class WDTraceConfig {
public:
    static WDTraceConfig& global();

    // Reads both files; true when at least one of them was read.
    [[nodiscard]] bool load(OSTraceHost* plugin);
    // Reads a core trace configuration into the special tasks and the main
    // firmware ELF.
    [[nodiscard]] bool readCoreConfig(const char* path);
    // Reads a task trace configuration; false when it does not parse or a
    // required item is missing or zero.
    [[nodiscard]] bool readTaskConfig(const char* path);
    void clear();

    std::string taskConfigPath;  // empty when dropped
    uint8_t loaded = 0;
    uint8_t taskConfigLoaded = 0;
    uint8_t irqNestingEnabled = 0;
    std::string mainFirmwareElf;
    std::string taskToKernelSymbol;
    std::string contextSwitchSymbol;
    std::vector<std::string> irqHandlers;
    std::vector<std::string> fiqHandlers;
    uint64_t irqVectorAddress = 0;
    uint64_t fiqVectorAddress = 0;
    uint64_t irqContextId = 0;
    uint64_t fiqContextId = 0;
    int32_t specialTaskCount = 0;
    std::vector<WDSpecialTask> specialTasks;
};

// The path of the core trace configuration of the executable and core.
std::string wd_core_config_path(const char* exec_name, int32_t core_num);

// Reads the common part of a core trace configuration ("Special Tasks" with
// their ContextIDs and ELF basenames, "Main firmware ELF"). With `full`,
// also "ContextID on entry" and "Start address". False for a file that
// cannot be accessed (silently), does not parse, has a ContextID of 1 or a
// special task without "ELF basename".
[[nodiscard]] bool wd_read_core_config(const char* path, bool full, std::vector<WDSpecialTask>* tasks,
                                       std::string* main_firmware_elf);
