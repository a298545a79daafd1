// Set-up state of a TracePlugin: the symbols it asks the debugger for, the
// OS-awareness commands it asks for, the registers it requests, and the
// entry points of the task-aware trace that set-up calls when it chooses
// an operating-system helper. Also the helpers of the init_data record.
#pragma once

#include <cstdint>

class TracePlugin;
class OSTraceHelper;
struct JsValue;
struct TracePluginInitData;

struct TraceSymbolNode {
    char* name = nullptr;  // owned
    uint64_t address = 0;
    uint64_t end = 0;
    TraceSymbolNode* next = nullptr;
};

struct TraceOSACommandNode {
    char* name = nullptr;         // owned
    JsValue* response = nullptr;  // owned; null until a response arrives
    TraceOSACommandNode* next = nullptr;
};

// What set-up asks the debugger for: the symbols whose addresses it needs
// (with the addresses once given), the OS-awareness commands (with their
// parsed responses) and the registers. Lists are kept newest first and
// freed with the object.
class TracePluginSetupLists {
public:
    TracePluginSetupLists() = default;
    ~TracePluginSetupLists();
    TracePluginSetupLists(const TracePluginSetupLists&) = delete;
    TracePluginSetupLists& operator=(const TracePluginSetupLists&) = delete;

    void addSymbol(const char* name);
    // New copies of the names, newest first (free each and the array with
    // gen_free_hook); null and *count untouched when there are none.
    char** symbolNames(uint32_t* count) const;
    // Gives the i-th symbol (list order) its pair; a count that differs
    // from the list is warned about and the pairs present are stored.
    void putSymbolAddresses(uint32_t count, const uint64_t* starts, const uint64_t* ends);
    // The address of the symbol (ASCII case ignored), its end through end;
    // all ones after a warning when not listed.
    uint64_t symbolAddress(const char* name, uint64_t* end) const;

    // Listed once per name.
    void addOSACommand(const char* name);
    char** osaCommandNames(uint32_t* count) const;
    const JsValue* osaCommandResponse(const char* name) const;
    // Parses each response of a listed command (texts may be null; an
    // empty or unparsable one leaves the command without a response).
    void processOSACommandResponses(uint32_t count, const char* const* commands,
                                    const char* const* responses);

    // Listed once per number.
    void addRegister(uint32_t number);
    // A new copy of the numbers (null when there are none).
    uint32_t* registers(uint32_t* count) const;

private:
    TraceSymbolNode* symbols_ = nullptr;
    uint32_t symbol_count_ = 0;
    TraceOSACommandNode* osa_commands_ = nullptr;
    uint32_t osa_count_ = 0;
    uint32_t* registers_ = nullptr;  // owned array
    uint32_t register_count_ = 0;
};

// Entry points of the operating-system helper families, given to a plug-in
// by the front end that builds it (TracePlugin::setHelperFamily; null
// entries, or no table: the family never applies).
struct TraceHelperFamily {
    void (*qorv_register_symbols)(TracePlugin* plugin) = nullptr;
    bool (*qorv_kernel_task_trace_available)(TracePlugin* plugin) = nullptr;
    bool (*wd_is_applicable)(const TracePluginInitData* init) = nullptr;
    void (*wd_register_symbols)(TracePlugin* plugin) = nullptr;
    bool (*wdm3_is_applicable)(const TracePluginInitData* init) = nullptr;
    void (*wdm3_load_config)(TracePlugin* plugin) = nullptr;
    bool (*intel_is_applicable)() = nullptr;
    void (*intel_register_symbols)(TracePlugin* plugin) = nullptr;
    OSTraceHelper* (*create_qorv)(TracePlugin* plugin) = nullptr;
    OSTraceHelper* (*create_wdm3)(TracePlugin* plugin) = nullptr;
    OSTraceHelper* (*create_wd)(TracePlugin* plugin) = nullptr;
    OSTraceHelper* (*create_intel)(TracePlugin* plugin) = nullptr;
    OSTraceHelper* (*create_talverine)(TracePlugin* plugin) = nullptr;
};

// ---- init_data helpers ----------------------------------------------------------

// Copies every field; os_config_name is duplicated.
void TracePluginInitData_copy(TracePluginInitData* dst, const TracePluginInitData* src);
// Frees os_config_name and zeroes every field.
void TracePluginInitData_clear(TracePluginInitData* data);
// The 26 members (traceserv_is_x86_64 is not carried).
JsValue* TracePluginInitData_ToJSON(const TracePluginInitData* data);
// Clears the record, sets traceserv_is_x86_64, then reads the members.
[[nodiscard]] bool TracePluginInitData_FromJSON(const JsValue* obj, TracePluginInitData* data);
