// The init file of direct mode: one JSON object holding what the service
// protocol delivers to a decoder before its first decode (the initialisation
// data and executable name, the symbol addresses, the Configure settings
// with their trace options, the application information) and product-switch
// values to apply first.
#pragma once

#include <cstdint>

class TraceAppInfo;
class TraceConfigItems;
struct JsValue;
struct TracePluginInitData;

// The settings of a Configure.
struct TracePluginConfigData {
    TracePluginConfigData() = default;
    TracePluginConfigData(const TracePluginConfigData&) = delete;
    TracePluginConfigData& operator=(const TracePluginConfigData&) = delete;
    ~TracePluginConfigData();

    // Reads the ten settings (absent or mistyped members leave their fields),
    // then "tgt_options" into items; false when that is absent, does not
    // convert, or there is no item list.
    [[nodiscard]] bool fromJSON(const JsValue* obj);
    // The ten settings in file order, then "tgt_options".
    JsValue* toJSON() const;

    char* utdlString = nullptr;  // owned
    bool reconstructGaps = false;
    uint8_t reconstructionAggressiveness = 0;
    bool readTargetOpcodes = false;
    bool abortOnOpcodeFailure = false;
    bool inRandomDecompression = false;
    bool displayRawPackets = false;
    bool maxGapSet = false;
    uint32_t maxGap = 0;
    char* rawPacketsTextDir = nullptr;  // owned
    TraceConfigItems* items = nullptr;  // supplied by the caller
};

// The largest init file read.
constexpr int64_t kTracePluginInitMaxFileSize = 64 * 1024 * 1024;

class TracePluginInit {
public:
    TracePluginInit() = default;
    TracePluginInit(const TracePluginInit&) = delete;
    TracePluginInit& operator=(const TracePluginInit&) = delete;
    ~TracePluginInit();

    // Fills the record from the file. False (with a message) when the file
    // cannot be read, is not one JSON object, lacks "init_data",
    // "config_data" or "app_info", or one of them does not convert. The
    // arrays of a pair are cut to the shorter one.
    [[nodiscard]] bool load(const char* path);
    // Writes the record as an init file (indented JSON).
    [[nodiscard]] bool save(const char* path) const;

    // Frees the owned arrays and strings; the counts become 0.
    void freeSymbols();
    void freeSwitches();

    TracePluginInitData* initData = nullptr;  // supplied by the caller
    bool hasArch = false;                     // "init_data" holds an integer "arch"
    char* execName = nullptr;                 // owned
    TracePluginConfigData config;
    TraceAppInfo* appInfo = nullptr;  // supplied by the caller
    uint32_t numSymbols = 0;
    uint64_t* symbolStarts = nullptr;  // owned
    uint64_t* symbolEnds = nullptr;    // owned
    uint32_t numSwitches = 0;
    char** switchNames = nullptr;     // owned, each name owned
    uint8_t* switchValues = nullptr;  // owned
};
