// What the plug-in core uses of the task-aware trace: the traced
// application's information (TraceAppInfo, from the task-aware trace's own
// library) and the operating-system trace helper, whose base class here is
// a helper that does nothing.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "tcserv/tcs_entity.h"

class TracePlugin;
struct DecodeInfo;
struct TS_Packet;

// The operating-system trace helper the decoder owns and calls while it
// adds packets. Helpers switch the decoder's output off and on through
// TracePlugin::setSuppressOutput.
class OSTraceHelper {
public:
    explicit OSTraceHelper(TracePlugin* plugin) : plugin_(plugin) {}
    virtual ~OSTraceHelper() = default;
    OSTraceHelper(const OSTraceHelper&) = delete;
    OSTraceHelper& operator=(const OSTraceHelper&) = delete;

    // Loads the helper's configuration; the decoder keeps the helper only
    // when this answers true.
    virtual bool loadConfig();
    // A trace starts (every first chunk).
    virtual void traceStarting(DecodeInfo* info);
    // An instruction packet is about to be stored (it may be changed).
    virtual void instructionAdding(TS_Packet* packet);
    // A task is traced.
    virtual void taskTraced(uint64_t tid, uint64_t flags);
    // Event 1 or 2 was added.
    virtual void traceDiscontinuity();
    // An error event was added.
    virtual void errorEventAdded(uint32_t event);
    // An exception event is about to be added; false suppresses its packet.
    virtual bool exceptionEventAdding(uint32_t event);
    // An exception event was added.
    virtual void exceptionEventAdded(uint32_t event);
    // A return from exception; false suppresses the event packet.
    virtual bool returnFromException();

    uint8_t enabled = 0;

protected:
    TracePlugin* plugin_ = nullptr;
};
