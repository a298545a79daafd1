#include "dbserv/trace/trace_plugins/trace_task_interface.h"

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
