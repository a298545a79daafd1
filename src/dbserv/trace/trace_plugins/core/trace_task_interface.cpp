#include "dbserv/trace/trace_plugins/core/trace_task_interface.h"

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
