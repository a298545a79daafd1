// A decoder stand-in for the task helpers: it records every packet a helper
// writes as one line of text ("PID 0x5", "EVENT 65", "ENTRY 0xfffffffe",
// "TEXT ...", "RAW Time of Context Switch @7", "INSTR 0x100") and keeps the
// task state as the plug-in core does: repeats of the current TID are not
// written once a PID was written, the PID base is ORed into ordinary TIDs,
// and nothing is recorded while output is suppressed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"

namespace tasktest {

class FakeOSHost : public OSTraceHost {
public:
    FakeOSHost();
    ~FakeOSHost() override;

    // ---- Set-up of the fake -------------------------------------------------
    // Symbols the debugger "found" (registered ones without an entry read 0).
    void setSymbol(const std::string& name, uint64_t start, uint64_t end);
    // The response text of an OS-awareness command (parsed as JSON).
    void setOSAResponse(const std::string& command, const std::string& json);
    void addSpace(uint64_t aid, const char* name, const char* exec, bool is_virtual = false);
    void addTask(uint64_t aid, uint64_t tid, const char* name);

    // Drives a decoded stream through the helper as the core does: "I <hex>"
    // an instruction (the helper's hook before it is recorded), "E <n>" an
    // event with its hooks around it (exception events: 10, 11, 25),
    // "X <hex>" an instruction the CPU marks as an exception return, "T <hex>"
    // a traced TID (time 0), "T <hex> <time>" with a time, "A <hex>" an
    // address reached, "S" the start of a decode.
    void run(OSTraceHelper* helper, const std::vector<std::string>& stream);
    // The exception events of the fake's event table.
    static bool isException(int32_t event);
    static bool isError(int32_t event);

    // ---- OSTraceHost --------------------------------------------------------
    OSTraceTarget target() const override { return target_; }
    const char* execName() const override { return exec_.empty() ? nullptr : exec_.c_str(); }
    TraceAppInfo* appInfo() override { return &info; }
    bool has64BitAddrs() const override { return has64; }
    bool hasVariableLengthInstructions() const override { return variableLength; }
    bool displayRawPackets() const override { return rawPackets; }
    bool shingleDecode() const override { return shingle; }
    bool realFirstChunk() const override { return realFirst; }
    bool pidWritten() const override { return pidWritten_; }
    bool hasPacketTime() const override { return packetTime; }
    bool outputHasPackets() const override { return !out.empty(); }
    bool isProtocolErrorEvent(int32_t event) const override { return event == 42; }
    void addSymbolToLookup(const char* name) override;
    uint64_t getSymbolAddr(const char* name, uint64_t* end) override;
    void addOSACommand(const char* name) override;
    const JsValue* getOSACommandResponse(const char* name) override;
    void setNeedsStaticTaskList() override { needsStaticTaskList = true; }
    uint64_t currentTid() const override { return tid; }
    void setCurrentTid(uint64_t t) override { tid = t; }
    uint64_t currentAid() const override { return aid; }
    uint64_t pidBase() const override { return base; }
    void setPidBase(uint64_t b) override { base = b; }
    bool outputSuppressed() const override { return suppressed; }
    void setSuppressOutput(bool on) override { suppressed = on; }
    void setPrevPidFixup() override { prevPidFixup = true; }
    void addPIDPacket(uint64_t t, uint64_t a, bool set_current, bool force) override;
    void addPIDEntry(uint64_t t, uint64_t a, bool set_current) override;
    void addEventPacket(int32_t event) override;
    void addTextPackets(const char* text) override;
    void addRawTracePackets(const char* text, uint64_t time, bool flag) override;
    void addTaskInfo(const TraceTaskInfo& task) override;
    void findOrAddTask(uint64_t t, const char* name) override;
    void setCurrentTask(uint64_t a) override { aid = a; }
    // Resets are no packets: they are recorded also while output is off.
    void resetTimestampInterpolation(bool) override { out.push_back("RESET_TS"); }
    void resetCycleSmoothing(bool) override { out.push_back("RESET_CYCLES"); }
    void resetBytestream() override { out.push_back("RESET_BYTESTREAM"); }
    void stopDecodeWithMessage(const char* text) override { stopMessage = text ? text : ""; }
    void notifyUserOfTraceProblemOnce(const char* text, const char*) override;

    // ---- What the helper did --------------------------------------------------
    std::vector<std::string> out;
    std::vector<std::string> registeredSymbols;  // in registration order
    std::vector<std::string> osaCommands;
    std::vector<std::string> reportedTasks;  // "0x<tid> <name> aid 0x<aid>"
    std::vector<std::string> notices;
    std::string stopMessage;
    bool needsStaticTaskList = false;
    bool prevPidFixup = false;

    OSTraceTarget target_;
    std::string exec_;
    TraceAppInfo info;
    bool has64 = false;
    bool variableLength = false;
    bool rawPackets = false;
    bool shingle = false;
    bool realFirst = true;
    bool packetTime = false;
    bool pidWritten_ = false;
    uint64_t tid = TS_TID_NONE;
    uint64_t aid = 0;
    uint64_t base = 0;
    bool suppressed = false;

private:
    void record(const std::string& line);
    struct Symbol {
        uint64_t start = 0;
        uint64_t end = 0;
    };
    std::map<std::string, Symbol> found_;
    std::map<std::string, JsValue*> responses_;
    OSTraceHelper* helper_ = nullptr;  // the helper run() drives
};

std::string hex(uint64_t v);

}  // namespace tasktest
