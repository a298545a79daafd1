// What the plug-in core uses of the task-aware trace: the traced
// application's information (address spaces and tasks) and the
// operating-system trace helper. The task-aware trace implements both; the
// base classes here behave as a target that has no tasks or address spaces
// and a helper that does nothing.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"

class TracePlugin;
class TraceTaskInfo;
class TraceAddressSpaceInfo;
struct DecodeInfo;
struct TS_Packet;

// The traced application as the decoder holds it.
class TraceAppInfo {
public:
    virtual ~TraceAppInfo() = default;

    // The address-space record with that id number (0: the first one that
    // is not virtual); null when absent.
    virtual const TraceAddressSpaceInfo* findAddressSpaceById(uint64_t id) const;
    // The task record with that id, or null.
    virtual const TraceTaskInfo* findTask(const TCS_ID& task) const;
    // Whether the address space and task id denote the task.
    virtual bool isSameTask(uint64_t aid, const TCS_ID& task, uint64_t tid) const;
    // Finds the address space of a hardware pid and copies its id.
    virtual bool findAddressSpaceByHwPid(uint32_t hw_pid, TCS_ID* aid) const;
    // Translates a virtual address of the address space.
    virtual bool virtToPhys(uint64_t address, const TCS_ID& aid, uint64_t* physical) const;

    uint64_t tid_write_address = 0;

    // ---- Read by set-up and the opcode caches ----------------------------
    // The first address space that is not virtual or that has the kernel
    // address space's id; null when there is none.
    virtual const TraceAddressSpaceInfo* findSupervisor() const;
    // The address spaces in order.
    virtual uint32_t addressSpaceCount() const;
    virtual const TraceAddressSpaceInfo* addressSpaceAt(uint32_t index) const;
    // Number of tasks listed, and the id number of the task at index.
    virtual uint32_t taskCount() const;
    virtual bool taskIdAt(uint32_t index, uint64_t* tid) const;
    // The OS-awareness commands and their response texts, in order.
    virtual uint32_t osaCommandCount() const;
    virtual bool osaCommandAt(uint32_t index, const char** command, const char** response) const;
};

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
