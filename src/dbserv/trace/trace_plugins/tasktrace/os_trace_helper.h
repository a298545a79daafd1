// Operating-system trace helpers: small strategy objects, one per supported
// kernel or firmware, that watch the decoded stream (instructions,
// exception and error events, discontinuities, the start of each decode)
// and write PID changes whenever another task or the kernel now runs.
//
// The helpers sit below the plug-in core: what they use of their decoder is
// the interface OSTraceHost, which the core implements for its TracePlugin
// (and tests implement with a recording fake).
#pragma once

#include <cstdint>
#include <string>

#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/ts_types.h"
#include "shared/config/xswitch.h"

struct JsValue;

// Event numbers of the plug-in's event table that the helpers use.
enum : int32_t {
    OS_EVENT_TRACE_DISABLED = 1,
    OS_EVENT_FIFO_OVERFLOW = 2,
    OS_EVENT_IRQ = 10,
    OS_EVENT_FIQ = 11,
    OS_EVENT_TRACE_DISABLED_BY_CONTEXT_SWITCH = 30,
    OS_EVENT_ERROR = 63,
    OS_EVENT_RETURN_FROM_EXCEPTION = 65,
    OS_EVENT_TASK_STARTED = 71,
};

// The no-address value of symbol look-ups and unresolved addresses.
constexpr uint64_t OS_NO_ADDRESS = ~0ULL;

// The address space of the application information whose ELF is named
// name, or null (no information, or no such space).
const TraceAddressSpaceInfo* os_find_address_space(const TraceAppInfo* info, const std::string& name);

// What the helpers read of the client's initialisation record.
struct OSTraceTarget {
    int32_t core_num = 0;
    int32_t arch = 0;
    uint32_t cpuMajorType = 0;
    uint32_t cpuMinorType = 0;
    int32_t os = 0;
    bool has_address_spaces = false;
};

// What the helpers read of a decode request at its first chunk.
struct OSTraceDecodeStart {
    bool start_halted = false;
    uint64_t start_tid = TS_TID_NONE;
};

// The decoder as a helper sees it. Every PID change goes through
// addPIDPacket, which suppresses repeats, ORs in the PID base and checks the
// task against the application information.
class OSTraceHost {
public:
    virtual ~OSTraceHost() = default;

    // ---- What the decoder knows ------------------------------------------
    virtual OSTraceTarget target() const = 0;
    // The executable bound to the core (null when none).
    virtual const char* execName() const = 0;
    virtual TraceAppInfo* appInfo() = 0;
    virtual bool has64BitAddrs() const = 0;
    virtual bool hasVariableLengthInstructions() const = 0;
    virtual bool displayRawPackets() const = 0;
    // The decode in progress is a shingle decode.
    virtual bool shingleDecode() const = 0;
    // The chunk in progress has real_first_chunk set.
    virtual bool realFirstChunk() const = 0;
    // A PID packet was written in this decode.
    virtual bool pidWritten() const = 0;
    // The time of the last packet is known (not all ones).
    virtual bool hasPacketTime() const = 0;
    // The current output buffer holds packets.
    virtual bool outputHasPackets() const = 0;
    // The event-table entry of the event has the protocol-error flag.
    virtual bool isProtocolErrorEvent(int32_t event) const = 0;

    // ---- Set-up: symbols and operating-system awareness commands ---------
    virtual void addSymbolToLookup(const char* name) = 0;
    // The start address (and the end through end when not null); all ones
    // for a symbol that was never registered, 0 when it was not found.
    virtual uint64_t getSymbolAddr(const char* name, uint64_t* end) = 0;
    virtual void addOSACommand(const char* name) = 0;
    virtual const JsValue* getOSACommandResponse(const char* name) = 0;
    virtual void setNeedsStaticTaskList() = 0;

    // ---- Task state ----------------------------------------------------
    virtual uint64_t currentTid() const = 0;
    // Sets the current TID without writing a packet.
    virtual void setCurrentTid(uint64_t tid) = 0;
    virtual uint64_t currentAid() const = 0;
    virtual uint64_t pidBase() const = 0;
    virtual void setPidBase(uint64_t base) = 0;
    virtual bool outputSuppressed() const = 0;
    virtual void setSuppressOutput(bool on) = 0;
    // Requests the previous-PID fix-up of this decode's response.
    virtual void setPrevPidFixup() = 0;

    // ---- Output ----------------------------------------------------------
    virtual void addPIDPacket(uint64_t tid, uint64_t aid, bool set_current, bool force) = 0;
    virtual void addPIDEntry(uint64_t tid, uint64_t aid, bool set_current) = 0;
    virtual void addEventPacket(int32_t event) = 0;
    // A finished text as text packets.
    virtual void addTextPackets(const char* text) = 0;
    // The text's bytes as time-tagged raw-trace packets.
    virtual void addRawTracePackets(const char* text, uint64_t time, bool flag) = 0;
    // Appends the task to the application information and reports it.
    virtual void addTaskInfo(const TraceTaskInfo& task) = 0;
    // Adds a task (AID 0) of that TID unless one exists.
    virtual void findOrAddTask(uint64_t tid, const char* name) = 0;
    virtual void setCurrentTask(uint64_t aid) = 0;
    virtual void resetTimestampInterpolation(bool with_base) = 0;
    virtual void resetCycleSmoothing(bool arm) = 0;
    virtual void resetBytestream() = 0;
    virtual void stopDecodeWithMessage(const char* text) = 0;
    virtual void notifyUserOfTraceProblemOnce(const char* text, const char* help_key) = 0;
};

class OSTraceHelper {
public:
    explicit OSTraceHelper(OSTraceHost* host) : plugin(host) {}
    virtual ~OSTraceHelper() = default;
    OSTraceHelper(const OSTraceHelper&) = delete;
    OSTraceHelper& operator=(const OSTraceHelper&) = delete;

    // Called at every application update; the decoder keeps the helper
    // only when it answers true.
    [[nodiscard]] virtual bool loadConfig();
    // The first chunk of a decode: PID of the start TID when the target
    // was halted, else PID 0xFFFFFFFF.
    virtual void startDecode(const OSTraceDecodeStart& info);
    virtual void addressReached(uint64_t address, uint64_t value);
    // An instruction packet is about to be stored; PID packets written
    // here precede it.
    virtual void instructionTraced(const TS_Packet* packet);
    // A context value was traced (or a task found from a data write); the
    // second argument is the time of the trace where the decoder has one.
    virtual void TIDTraced(uint64_t tid, uint64_t time);
    // After event 1 or 2.
    virtual void traceDiscontinuity();
    // After an error event.
    virtual void errorEvent(int32_t event);
    // Before an exception event other than 65; false suppresses it.
    [[nodiscard]] virtual bool allowExceptionEvent();
    // After an exception event.
    virtual void exceptionEvent(int32_t event);
    // Before event 65 (false suppresses it) and after an instruction the
    // CPU description marks as an exception return.
    virtual bool returnFromException();
    virtual void clearSavedITStates();
    virtual bool saveITState(uint8_t count, const uint8_t* conditions, uint64_t address);
    virtual bool restoreITState(uint8_t* count, uint8_t* conditions, uint64_t address, uint8_t* found);
    virtual uint64_t currentTid();
    virtual uint64_t queryTidBits(uint64_t* bits);

    // The decoder calls returnFromException after instructions only while
    // this is non-zero.
    uint8_t enabled = 1;
    OSTraceHost* plugin = nullptr;  // not owned
    // An instruction address whose execution means the kernel runs (no
    // address until a helper sets it).
    uint64_t kernelEntryAddress = OS_NO_ADDRESS;
    uint8_t returnSeen = 0;

protected:
    // PID change with set-current and without force.
    void emitPid(uint64_t tid, uint64_t aid = 0) { plugin->addPIDPacket(tid, aid, true, false); }
    // Formats with the project's engine and adds the text packets.
    void addText(const char* format, ...);
};
