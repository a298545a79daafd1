/*
 * Default bodies of the task-aware trace interfaces. Each TraceAppInfo look-up reports nothing
 * (null, 0 or false), and each OSTraceHelper hook does nothing. The two exception hooks answer
 * true, so no packet is suppressed. loadConfig answers false, so the base helper is never kept.
 * The range searches of TraceAddressSpaceInfo are the only ones here that inspect data.
 */
#include "dbserv/trace/trace_plugins/trace_task_interface.h"

#include "dbserv/trace/trace_plugins/trace_address_space.h"

const TraceAddressSpaceInfo* TraceAppInfo::findAddressSpaceById(uint64_t) const
{
    return nullptr;
}

const TraceTaskInfo* TraceAppInfo::findTask(const TCS_ID&) const
{
    return nullptr;
}

bool TraceAppInfo::isSameTask(uint64_t, const TCS_ID&, uint64_t) const
{
    return false;
}

bool TraceAppInfo::findAddressSpaceByHwPid(uint32_t, TCS_ID*) const
{
    return false;
}

bool TraceAppInfo::virtToPhys(uint64_t, const TCS_ID&, uint64_t*) const
{
    return false;
}

bool OSTraceHelper::loadConfig()
{
    return false;
}

void OSTraceHelper::traceStarting(DecodeInfo*) {}

void OSTraceHelper::instructionAdding(TS_Packet*) {}

void OSTraceHelper::taskTraced(uint64_t, uint64_t) {}

void OSTraceHelper::traceDiscontinuity() {}

void OSTraceHelper::errorEventAdded(uint32_t) {}

bool OSTraceHelper::exceptionEventAdding(uint32_t)
{
    return true;
}

void OSTraceHelper::exceptionEventAdded(uint32_t) {}

bool OSTraceHelper::returnFromException()
{
    return true;
}

const TraceAddressSpaceInfo* TraceAppInfo::findSupervisor() const
{
    return nullptr;
}

uint32_t TraceAppInfo::addressSpaceCount() const
{
    return 0;
}

const TraceAddressSpaceInfo* TraceAppInfo::addressSpaceAt(uint32_t) const
{
    return nullptr;
}

uint32_t TraceAppInfo::taskCount() const
{
    return 0;
}

bool TraceAppInfo::taskIdAt(uint32_t, uint64_t*) const
{
    return false;
}

uint32_t TraceAppInfo::osaCommandCount() const
{
    return 0;
}

bool TraceAppInfo::osaCommandAt(uint32_t, const char**, const char**) const
{
    return false;
}

// Returns the first range in list order that contains the address, so where ranges overlap the
// earlier one wins.
const TraceMemRange* TraceAddressSpaceInfo::findMemRange(uint64_t address) const
{
    for (const TraceMemRange& r : ranges)
        if (r.contains(address)) return &r;
    return nullptr;
}

// Every bit of flags must be set in the range. Flags 0 therefore matches any containing range,
// while flags 0x3 rejects a range whose flags are 0x1.
const TraceMemRange* TraceAddressSpaceInfo::findMemRangeWithFlags(uint64_t address, uint32_t flags) const
{
    for (const TraceMemRange& r : ranges)
        if (r.contains(address) && (r.flags & flags) == flags) return &r;
    return nullptr;
}
