// Register descriptions: one register of the traced processor as a trace
// CPU plug-in library describes it (name, number, width, how it is part of
// or composed of other registers, the debugger's number), and their JSON
// form. The numbers come from outside: a user that indexes with them checks
// them against its own bounds first.
#pragma once

#include <cstdint>

struct JsValue;

struct TraceRegisterInfo {
    char* name = nullptr;       // "Name"
    uint32_t num = 0;           // "Num"
    uint8_t fake = 0;           // "Fake": a part of another register
    int32_t parent_num = -1;    // "Parent Num"
    uint32_t bits = 32;         // "Bits"
    uint32_t bit_offset = 0;    // "Bit Offset": lowest bit within the parent
    uint32_t external_num = 0;  // "External Num": the debugger's number
    int32_t low_num = -1;       // "Low Num": register holding the low part, -1 none
    int32_t high_num = -1;      // "High Num": register holding the high part, -1 none

    TraceRegisterInfo() = default;
    TraceRegisterInfo(const TraceRegisterInfo& other);
    TraceRegisterInfo& operator=(const TraceRegisterInfo& other);
    ~TraceRegisterInfo();
};

// Reads one description; false (with a warning) without "Name" or "Num".
[[nodiscard]] bool TraceRegisterInfo_FromJSON(TraceRegisterInfo* info, const JsValue* value);
// A new JSON object (owned by the caller).
JsValue* TraceRegisterInfo_ToJSON(const TraceRegisterInfo* info);
// A new array (delete[]) of one record per element of a JSON array, each read
// as far as it goes; null with *count 0 when the value is not an array or
// is empty.
TraceRegisterInfo* TraceRegisterInfo_ArrayFromJSON(const JsValue* value, int32_t* count);
// A new JSON array of the records' objects.
JsValue* TraceRegisterInfo_ArrayToJSON(const TraceRegisterInfo* infos, int32_t count);
