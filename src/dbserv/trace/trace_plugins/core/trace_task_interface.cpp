// The plug-in core's side of the task helpers: the decoder interface they
// use, and the table of helper families with which set-up registers their
// symbols and chooses a helper.
#include "dbserv/trace/trace_plugins/core/trace_task_interface.h"

#include <memory>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/tasktrace/talverine_trace_helper.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_plugin_intel.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_plugin_qorv.h"
#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_helper.h"
#include "dbserv/trace/trace_plugins/tasktrace/wdm3_trace_helper.h"

// Copies the fields one by one from the initialisation record, so the helper gets a value that
// does not point back into it.
OSTraceTarget trace_task_target(const TracePluginInitData& init)
{
    OSTraceTarget t;
    t.core_num = init.core_num;
    t.arch = init.arch;
    t.cpuMajorType = init.cpu_type.cpuMajorType;
    t.cpuMinorType = init.cpu_type.cpuMinorType;
    t.os = init.os;
    t.has_address_spaces = init.has_address_spaces;
    return t;
}

// Builds the target again from the plug-in's initialisation data on each call.
OSTraceTarget TracePluginOSHost::target() const
{
    return trace_task_target(p_->init_data);
}

const char* TracePluginOSHost::execName() const
{
    return p_->exec_name;
}

TraceAppInfo* TracePluginOSHost::appInfo()
{
    return p_->app_info;
}

bool TracePluginOSHost::has64BitAddrs() const
{
    return p_->plugin_info.has_64bit_addrs != 0;
}

bool TracePluginOSHost::hasVariableLengthInstructions() const
{
    return p_->plugin_info.has_variable_length_instructions != 0;
}

bool TracePluginOSHost::displayRawPackets() const
{
    return p_->decodeOptions().displayRawPackets();
}

bool TracePluginOSHost::shingleDecode() const
{
    return p_->shingle;
}

bool TracePluginOSHost::realFirstChunk() const
{
    // With no decode info for the current request, the answer is false.
    return p_->decode_info && p_->decode_info->real_first_chunk;
}

bool TracePluginOSHost::pidWritten() const
{
    return p_->tasks().taskPacketWritten();
}

bool TracePluginOSHost::hasPacketTime() const
{
    // A last time tag of all ones is taken as no time tag seen yet.
    return p_->last_timetag != ~0ULL;
}

bool TracePluginOSHost::outputHasPackets() const
{
    return p_->outputPacketCount() > 0;
}

bool TracePluginOSHost::isProtocolErrorEvent(int32_t event) const
{
    // The range check comes before the lookup, so only events 0 to 255 index tspe_info; negative
    // or larger events give false.
    return event >= 0 && event < 256 && p_->tspe_info[event].protocol_error;
}

void TracePluginOSHost::addSymbolToLookup(const char* name)
{
    p_->addSymbolToLookup(name);
}

uint64_t TracePluginOSHost::getSymbolAddr(const char* name, uint64_t* end)
{
    return p_->getSymbolAddr(name, end);
}

void TracePluginOSHost::addOSACommand(const char* name)
{
    p_->addOSACommand(name);
}

const JsValue* TracePluginOSHost::getOSACommandResponse(const char* name)
{
    return p_->getOSACommandResponse(name);
}

void TracePluginOSHost::setNeedsStaticTaskList()
{
    p_->plugin_info.needs_static_task_list = 1;
}

uint64_t TracePluginOSHost::currentTid() const
{
    return p_->tasks().lastTid();
}

void TracePluginOSHost::setCurrentTid(uint64_t tid)
{
    p_->setCurrentTid(tid);
}

uint64_t TracePluginOSHost::currentAid() const
{
    return p_->tasks().currentAid();
}

uint64_t TracePluginOSHost::pidBase() const
{
    return p_->tasks().pidBase();
}

void TracePluginOSHost::setPidBase(uint64_t base)
{
    p_->setPidBase(base);
}

bool TracePluginOSHost::outputSuppressed() const
{
    return p_->suppress_output;
}

void TracePluginOSHost::setSuppressOutput(bool on)
{
    p_->setSuppressOutput(on);
}

void TracePluginOSHost::setPrevPidFixup()
{
    p_->report_prev_task_fixup = true;
}

void TracePluginOSHost::addPIDPacket(uint64_t tid, uint64_t aid, bool set_current, bool force)
{
    p_->addPIDPacket(tid, aid, set_current, force);
}

void TracePluginOSHost::addPIDEntry(uint64_t tid, uint64_t aid, bool set_current)
{
    p_->addPIDEntry(tid, aid, set_current);
}

// A negative event is dropped; the rest are passed on as unsigned.
void TracePluginOSHost::addEventPacket(int32_t event)
{
    if (event >= 0) p_->addEventPacket(static_cast<uint32_t>(event));
}

void TracePluginOSHost::addTextPackets(const char* text)
{
    // The text goes in as the argument of "%s" and is not used as the format, so a '%' in it is
    // printed as written; null becomes the empty string.
    p_->addTextPackets("%s", text ? text : "");
}

void TracePluginOSHost::addRawTracePackets(const char* text, uint64_t time, bool flag)
{
    // The text's bytes are passed on unchanged, as bytes.
    p_->addRawTracePackets(reinterpret_cast<const uint8_t*>(text), time, flag);
}

void TracePluginOSHost::addTaskInfo(const TraceTaskInfo& task)
{
    p_->addTaskInfo(task);
}

void TracePluginOSHost::findOrAddTask(uint64_t tid, const char* name)
{
    p_->findOrAddTask(0, tid, name);
}

void TracePluginOSHost::setCurrentTask(uint64_t aid)
{
    p_->setCurrentTask(aid);
}

void TracePluginOSHost::resetTimestampInterpolation(bool with_base)
{
    p_->resetTimestampInterpolation(with_base);
}

void TracePluginOSHost::resetCycleSmoothing(bool arm)
{
    p_->resetCycleSmoothing(arm);
}

void TracePluginOSHost::resetBytestream()
{
    // Without a bytestream encoder there is nothing to reset.
    if (p_->tbs_encoder) p_->tbs_encoder->reset();
}

void TracePluginOSHost::stopDecodeWithMessage(const char* text)
{
    p_->stopDecodeWithMessage(text);
}

void TracePluginOSHost::notifyUserOfTraceProblemOnce(const char* text, const char* help_key)
{
    p_->notifyUserOfTraceProblemOnce(text, help_key);
}

// With no decode info, the start keeps the default values of OSTraceDecodeStart.
OSTraceDecodeStart trace_os_decode_start(const DecodeInfo* info)
{
    OSTraceDecodeStart s;
    if (info) {
        s.start_halted = info->target_state.start_halted;
        s.start_tid = info->target_state.start_tid.getId();
    }
    return s;
}

namespace {

// The decoder interface lives as long as the helper: the helper owns it.
struct HostHolder {
    // Base classes are built in the order they are listed, so HostHolder comes first and its host
    // exists before the Helper base is given its address.
    explicit HostHolder(TracePlugin* p) : host(p) {}
    TracePluginOSHost host;
};

// Inheriting privately from HostHolder ties the host's lifetime to the helper and keeps it out of
// the helper's public interface.
template <class Helper>
class HostedHelper : private HostHolder, public Helper {
public:
    explicit HostedHelper(TracePlugin* p) : HostHolder(p), Helper(&this->host) {}
};

// Returns a new helper with its host built in; the caller receives it as an OSTraceHelper pointer.
template <class Helper>
OSTraceHelper* create(TracePlugin* p)
{
    return new HostedHelper<Helper>(p);
}

// Each symbol-registering and availability entry builds a host on the stack that lasts only for
// the call, so a helper's static functions must not keep the pointer.
TraceHelperFamily makeFamily()
{
    TraceHelperFamily f;
    f.qorv_register_symbols = [](TracePlugin* p) {
        TracePluginOSHost host(p);
        QorvTraceHelper::registerSymbols(&host);
    };
    f.qorv_kernel_task_trace_available = [](TracePlugin* p) {
        TracePluginOSHost host(p);
        return QorvTraceHelper::kernelTaskTraceAvailable(&host);
    };
    f.wd_is_applicable = [](const TracePluginInitData* init) {
        return WDTraceHelper::isApplicable(trace_task_target(*init));
    };
    f.wd_register_symbols = [](TracePlugin* p) {
        TracePluginOSHost host(p);
        WDTraceHelper::registerSymbols(&host);
    };
    f.wdm3_is_applicable = [](const TracePluginInitData* init) {
        return WDM3TraceHelper::isApplicable(trace_task_target(*init));
    };
    f.wdm3_load_config = [](TracePlugin* p) {
        TracePluginOSHost host(p);
        WDM3TraceHelper::loadConfig(&host);
    };
    // Unlike the other applicability checks, this one does not read the initialisation record.
    f.intel_is_applicable = [] { return IntelTraceHelper::isApplicable(); };
    f.intel_register_symbols = [](TracePlugin* p) {
        TracePluginOSHost host(p);
        IntelTraceHelper::registerSymbols(&host);
    };
    f.create_qorv = create<QorvTraceHelper>;
    f.create_wdm3 = create<WDM3TraceHelper>;
    f.create_wd = create<WDTraceHelper>;
    f.create_intel = create<IntelTraceHelper>;
    f.create_talverine = create<TalverineTraceHelper>;
    return f;
}

}  // namespace

// The function-local static is built on the first call (thread-safe since C++11), and the returned
// pointer stays valid for the rest of the program.
const TraceHelperFamily* trace_os_helper_family()
{
    static const TraceHelperFamily family = makeFamily();
    return &family;
}
