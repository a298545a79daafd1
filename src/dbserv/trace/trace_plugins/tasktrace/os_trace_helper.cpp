// The base behaviour of the operating-system trace helpers.
#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"

#include <cstdarg>

#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"

const TraceAddressSpaceInfo* os_find_address_space(const TraceAppInfo* info, const std::string& name)
{
    // A null information pointer gives a count of 0, so the loop never runs and the result is
    // null.
    const uint32_t n = info ? info->addressSpaceCount() : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const TraceAddressSpaceInfo* as = info->addressSpaceAt(i);
        // Spaces without a name are skipped rather than compared; the first match in index order
        // wins.
        if (as && as->name && name == as->name) return as;
    }
    return nullptr;
}

bool OSTraceHelper::loadConfig()
{
    return true;
}

void OSTraceHelper::startDecode(const OSTraceDecodeStart& info)
{
    emitPid(info.start_halted ? info.start_tid : TS_TID_NONE);
}

void OSTraceHelper::addressReached(uint64_t, uint64_t) {}

void OSTraceHelper::instructionTraced(const TS_Packet* packet)
{
    // Every traced instruction re-arms returnFromException, so the base helper accepts one
    // exception return per stretch between instructions.
    returnSeen = 0;
    // The kernel PID goes through emitPid as set-current without force, so repeated hits on the
    // entry address rely on addPIDPacket to drop duplicates.
    if (packet && packet->address == kernelEntryAddress) emitPid(TS_TID_KERNEL);
}

void OSTraceHelper::TIDTraced(uint64_t, uint64_t) {}

void OSTraceHelper::traceDiscontinuity()
{
    emitPid(TS_TID_NONE);
}

void OSTraceHelper::errorEvent(int32_t) {}

bool OSTraceHelper::allowExceptionEvent()
{
    return true;
}

void OSTraceHelper::exceptionEvent(int32_t)
{
    emitPid(TS_TID_KERNEL);
}

bool OSTraceHelper::returnFromException()
{
    // The first call after instructionTraced cleared the flag answers true; later calls answer
    // false until the next traced instruction.
    if (returnSeen) return false;
    returnSeen = 1;
    return true;
}

void OSTraceHelper::clearSavedITStates() {}

bool OSTraceHelper::saveITState(uint8_t, const uint8_t*, uint64_t)
{
    return false;
}

bool OSTraceHelper::restoreITState(uint8_t*, uint8_t*, uint64_t, uint8_t*)
{
    return false;
}

uint64_t OSTraceHelper::currentTid()
{
    return TS_TID_NONE;
}

uint64_t OSTraceHelper::queryTidBits(uint64_t* bits)
{
    if (bits) *bits = 0;
    return 0;
}

void OSTraceHelper::addText(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // gen_vasprintf allocates the formatted text. The host gets only a borrowed pointer, which
    // gen_free_hook releases as soon as addTextPackets returns.
    char* text = gen_vasprintf(format, ap);
    va_end(ap);
    plugin->addTextPackets(text);
    gen_free_hook(text);
}
