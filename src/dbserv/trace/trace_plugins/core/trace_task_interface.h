// What the plug-in core uses of the task-aware trace: the traced
// application's information (TraceAppInfo) and the operating-system trace
// helpers, both from the task-aware trace's own library. The helpers reach
// their decoder through OSTraceHost, which TracePluginOSHost implements for
// a TracePlugin; trace_os_helper_family() is the table of helper families a
// front end gives the decoders it builds.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "tcserv/tcs_entity.h"

class TracePlugin;
struct DecodeInfo;
struct TracePluginInitData;
struct TS_Packet;
struct TraceHelperFamily;

// What the task helpers read of a client's initialisation record.
OSTraceTarget trace_task_target(const TracePluginInitData& init);

// A TracePlugin as its task helper sees it.
class TracePluginOSHost : public OSTraceHost {
public:
    explicit TracePluginOSHost(TracePlugin* plugin) : p_(plugin) {}

    OSTraceTarget target() const override;
    const char* execName() const override;
    TraceAppInfo* appInfo() override;
    bool has64BitAddrs() const override;
    bool hasVariableLengthInstructions() const override;
    bool displayRawPackets() const override;
    bool shingleDecode() const override;
    bool realFirstChunk() const override;
    bool pidWritten() const override;
    bool hasPacketTime() const override;
    bool outputHasPackets() const override;
    bool isProtocolErrorEvent(int32_t event) const override;
    void addSymbolToLookup(const char* name) override;
    uint64_t getSymbolAddr(const char* name, uint64_t* end) override;
    void addOSACommand(const char* name) override;
    const JsValue* getOSACommandResponse(const char* name) override;
    void setNeedsStaticTaskList() override;
    uint64_t currentTid() const override;
    void setCurrentTid(uint64_t tid) override;
    uint64_t currentAid() const override;
    uint64_t pidBase() const override;
    void setPidBase(uint64_t base) override;
    bool outputSuppressed() const override;
    void setSuppressOutput(bool on) override;
    void setPrevPidFixup() override;
    void addPIDPacket(uint64_t tid, uint64_t aid, bool set_current, bool force) override;
    void addPIDEntry(uint64_t tid, uint64_t aid, bool set_current) override;
    void addEventPacket(int32_t event) override;
    void addTextPackets(const char* text) override;
    void addRawTracePackets(const char* text, uint64_t time, bool flag) override;
    void addTaskInfo(const TraceTaskInfo& task) override;
    void findOrAddTask(uint64_t tid, const char* name) override;
    void setCurrentTask(uint64_t aid) override;
    void resetTimestampInterpolation(bool with_base) override;
    void resetCycleSmoothing(bool arm) override;
    void resetBytestream() override;
    void stopDecodeWithMessage(const char* text) override;
    void notifyUserOfTraceProblemOnce(const char* text, const char* help_key) override;

private:
    TracePlugin* p_;
};

// The helper families of the task-aware trace, for TracePlugin::setHelperFamily.
const TraceHelperFamily* trace_os_helper_family();

// What the helpers read of a decode request's first chunk.
OSTraceDecodeStart trace_os_decode_start(const DecodeInfo* info);
