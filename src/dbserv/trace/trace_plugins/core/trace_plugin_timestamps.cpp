// The plug-in's side of the time-tag corrections (the corrections
// themselves are TraceTimeTagCorrector's): the product switches that gate
// them, the current buffer they work on and the pending-stop bits they
// complete; and virtual-to-physical address translation.
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "shared/gen_switch.h"

// ---- Setters ----------------------------------------------------------------------

void TracePlugin::setSmoothingMode(uint32_t mode)
{
    // The mode reaches the corrector only while the time-stamp smoothing switch is on; otherwise
    // the call has no effect.
    if (trace_product_switch(XSW_TraceTSSmoothing)) timetags_.setSmoothingMode(mode);
}

void TracePlugin::configureSleepAdjust(bool on, uint32_t hold_limit, uint32_t limit, uint64_t threshold)
{
    // Sleep adjustment depends on smoothing, so both switches must be on or nothing is configured.
    if (!trace_product_switch(XSW_TraceTSWFIAdjust) || !trace_product_switch(XSW_TraceTSSmoothing)) return;
    timetags_.configureSleepAdjust(on, hold_limit, limit, threshold);
    // The dynamic choice is made only under its own switch. A "TS Adjust Dynamic" target option,
    // when present, decides. Otherwise dynamic adjustment is switched on only for a trace server
    // at the buffer-hand-over version or later outside a dsnap session, and the option is added
    // with true so later calls find it.
    if (!GSwitch_Get(&gsw_DynamicTraceTSWFIAdjust)) return;
    static const char kItem[] = "TS Adjust Dynamic";
    if (tgt_options.findItem(kItem)) {
        timetags_.setSleepDynamic(tgt_options.getBool(kItem));
    } else if (traceserv_version >= TRACESERV_VERSION_BUFFER_HAND_OVER && !init_data.is_dsnap) {
        timetags_.setSleepDynamic(true);
        tgt_options.addBool(kItem, true, true);
    }
}

void TracePlugin::setCycleSmoothing(bool on)
{
    if (trace_product_switch(XSW_TraceCycleSmoothing)) timetags_.setCycleSmoothing(on);
}

// ---- Steps ---------------------------------------------------------------------------

void TracePlugin::resetCycleSmoothing(bool arm)
{
    timetags_.resetCycleSmoothing(arm);
}

void TracePlugin::flushCycleDistribution()
{
    // The corrector is told whether a stop is pending, and its result goes to timeTagWorkFinished
    // like that of the other steps.
    timeTagWorkFinished(timetags_.flushCycleDistribution(outputBuffer(), stop_.pending() != 0));
}

void TracePlugin::resetTimestampInterpolation(bool with_base)
{
    timeTagWorkFinished(timetags_.resetTimestampInterpolation(with_base));
}

void TracePlugin::endSleepAdjust()
{
    timeTagWorkFinished(timetags_.endSleepAdjust());
}

void TracePlugin::sleepEvent()
{
    const TS_Packet_Buf* buf = rings_.current();
    // Without a current buffer, the corrector gets a null cursor.
    timetags_.sleepEvent(buf ? buf->cursor : nullptr);
}

void TracePlugin::makeTimeTagsIncreasing(TS_Packet* packets, uint32_t count)
{
    timetags_.makeTimeTagsIncreasing(packets, count);
}

// ---- Address translation -------------------------------------------------------

bool TracePlugin::virtToPhys(uint64_t address, uint64_t aid, uint64_t* physical) const
{
    TCS_ID space(aid, TCS_ENTITY_ADDRESS_SPACE);
    if (space == TCS_ID_KernelAddressSpace) {
        // Outside ARM, or on Talverine 10 or later when the CPU plug-in does not translate kernel
        // addresses, a kernel address is used as the physical one.
        if (init_data.cpu_type.cpuMajorType != TRACE_CPU_FAMILY_ARM ||
            (init_data.is_TALVERINE_version_10_or_later && !cpu_plugin_translates_kernel)) {
            *physical = address;
            return true;
        }
        // Bits 25 to 31 of an ARM kernel address hold a hardware process ID: 0x0A001234 gives 5,
        // the address space of hardware PID 6 is looked up, and 0x1234 is translated in it.
        const uint32_t hw_pid = static_cast<uint32_t>((address >> 25) & 0x7F);
        TCS_ID found;
        // With PID 0, or with no address space found, the address is returned unchanged.
        if (hw_pid == 0 || !app_info->findAddressSpaceByHwPid(hw_pid + 1, &found)) {
            *physical = address;
            return true;
        }
        address &= (1ULL << 25) - 1;
        space = found;
    }
    return app_info->virtToPhys(address, space, physical);
}
