#include "fake_os_host.h"

#include <cstdlib>
#include <sstream>

#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"

namespace tasktest {

std::string hex(uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

FakeOSHost::FakeOSHost() = default;

FakeOSHost::~FakeOSHost()
{
    for (auto& [k, v] : responses_) JsValue_Free(v);
}

void FakeOSHost::setSymbol(const std::string& name, uint64_t start, uint64_t end)
{
    // A later call for the same name overwrites the earlier range.
    found_[name] = Symbol{start, end};
}

void FakeOSHost::setOSAResponse(const std::string& command, const std::string& json)
{
    // operator[] creates the slot for a new command. Setting a response again frees the previous
    // parsed value. The parse error text is never checked.
    JsValue*& slot = responses_[command];
    JsValue_Free(slot);
    UTString error;
    slot = JsParse(json.c_str(), error);
}

void FakeOSHost::addSpace(uint64_t a, const char* name, const char* exec, bool is_virtual)
{
    const int32_t n = info.num_address_spaces;
    // as_info is a plain new[] array, so adding a space copies the n existing entries into an
    // array of n+1 and then deletes the old array.
    auto* spaces = new TraceAddressSpaceInfo[static_cast<size_t>(n) + 1];
    for (int32_t i = 0; i < n; ++i) spaces[i] = info.as_info[i];
    spaces[n]._aid_tcs_id = TCS_ID(a, TCS_ENTITY_ADDRESS_SPACE);
    spaces[n].name = gen_strdup(name);
    spaces[n].host_exec_name = gen_strdup(exec);
    spaces[n].is_virtual = is_virtual;
    delete[] info.as_info;
    info.as_info = spaces;
    info.num_address_spaces = n + 1;
}

void FakeOSHost::addTask(uint64_t a, uint64_t t, const char* name)
{
    TraceTaskInfo task;
    task.set(a, t, 0, name, 0);
    info.appendTask(task);
}

void FakeOSHost::record(const std::string& line)
{
    if (!suppressed) out.push_back(line);
}

void FakeOSHost::addSymbolToLookup(const char* name)
{
    // A null name is stored as an empty string, so the vector keeps both the count and the order
    // of registrations.
    registeredSymbols.push_back(name ? name : "");
}

uint64_t FakeOSHost::getSymbolAddr(const char* name, uint64_t* end)
{
    // A lookup answers only for names the helper registered first; any other name returns all
    // ones.
    bool registered = false;
    for (const std::string& s : registeredSymbols)
        if (gen_strequal(s.c_str(), name)) registered = true;
    if (!registered) return ~0ULL;
    auto it = found_.find(name);
    // A registered name that has no setSymbol entry reads as start 0 and end 0.
    const Symbol s = it == found_.end() ? Symbol{} : it->second;
    if (end) *end = s.end;
    return s.start;
}

void FakeOSHost::addOSACommand(const char* name)
{
    // A repeated registration is ignored, so each command appears once in osaCommands.
    for (const std::string& c : osaCommands)
        if (c == name) return;
    osaCommands.push_back(name);
}

const JsValue* FakeOSHost::getOSACommandResponse(const char* name)
{
    // A response is returned only when the command is registered and a response was also set.
    // Clearing osaCommands therefore hides a response that was set.
    bool registered = false;
    for (const std::string& c : osaCommands)
        if (c == name) registered = true;
    auto it = responses_.find(name);
    return registered && it != responses_.end() ? it->second : nullptr;
}

void FakeOSHost::addPIDPacket(uint64_t t, uint64_t a, bool set_current, bool force)
{
    // A repeat of the current TID is skipped once a PID was written, unless force is set.
    // TS_TID_NONE is never skipped.
    if (!force && t == tid && t != TS_TID_NONE && pidWritten_) return;
    // The two special TIDs are written as they are. Any other TID gets the PID base ORed in, e.g.
    // base 2<<32 with TID 5 gives 0x200000005.
    if (t != TS_TID_NONE && t != TS_TID_KERNEL) t |= base;
    record("PID " + hex(t) + (a ? " aid " + hex(a) : std::string()));
    // pidWritten_ is set only when the line was really recorded. tid, however, follows the call
    // even while output is suppressed.
    if (!suppressed) pidWritten_ = true;
    tid = t;
    if (set_current) aid = a;
}

void FakeOSHost::addPIDEntry(uint64_t t, uint64_t a, bool set_current)
{
    if (t != TS_TID_NONE && t != TS_TID_KERNEL) t |= base;
    record("ENTRY " + hex(t));
    if (set_current) aid = a;
}

void FakeOSHost::addEventPacket(int32_t e)
{
    // The hooks around an event, in the core's order.
    OSTraceHelper* helper = helper_;
    bool allowed = true;
    // Hooks before the event: a return is gated by returnFromException and an exception by
    // allowExceptionEvent. A false result drops the line and the hooks after it.
    if (helper && e == OS_EVENT_RETURN_FROM_EXCEPTION)
        allowed = helper->returnFromException();
    else if (helper && isException(e))
        allowed = helper->allowExceptionEvent();
    if (!allowed) return;
    record("EVENT " + std::to_string(e));
    if (!helper) return;
    // The hooks after the event run even when record() dropped the line because output was
    // suppressed.
    if (e == OS_EVENT_TRACE_DISABLED || e == OS_EVENT_FIFO_OVERFLOW)
        helper->traceDiscontinuity();
    else if (isException(e))
        helper->exceptionEvent(e);
    else if (isError(e))
        helper->errorEvent(e);
}

void FakeOSHost::addTextPackets(const char* text)
{
    record(std::string("TEXT ") + (text ? text : ""));
}

void FakeOSHost::addRawTracePackets(const char* text, uint64_t time, bool)
{
    record(std::string("RAW ") + text + " @" + std::to_string(time));
}

void FakeOSHost::addTaskInfo(const TraceTaskInfo& task)
{
    info.appendTask(task);
    reportedTasks.push_back(hex(task._tid_tcs_id.getId()) + " " + (task.name ? task.name : "") + " aid " +
                            hex(task._aid_tcs_id.getId()));
}

void FakeOSHost::findOrAddTask(uint64_t t, const char* name)
{
    if (info.findTask(TCS_ID(t, TCS_ENTITY_THREAD))) return;
    TraceTaskInfo task;
    task.set(0, t, 0, name, 0);
    addTaskInfo(task);
}

void FakeOSHost::notifyUserOfTraceProblemOnce(const char* text, const char*)
{
    // Notices are kept once per text. The second argument plays no part in the check.
    for (const std::string& n : notices)
        if (n == text) return;
    notices.push_back(text);
}

bool FakeOSHost::isException(int32_t event)
{
    return event == 10 || event == 11 || event == 25;
}

bool FakeOSHost::isError(int32_t event)
{
    return event == 42 || event == 63;
}

void FakeOSHost::run(OSTraceHelper* helper, const std::vector<std::string>& stream)
{
    helper_ = helper;
    for (const std::string& step : stream) {
        std::istringstream in(step);
        std::string op;
        in >> op;
        std::string arg;
        in >> arg;
        // The argument is read as hex, and a missing one gives 0. For "E" it is parsed again as
        // decimal, so "E 65" is event 65.
        const uint64_t v = arg.empty() ? 0 : std::strtoull(arg.c_str(), nullptr, 16);
        if (op == "S") {
            pidWritten_ = false;
            // A new decode clears pidWritten_, so the first PID written after it is recorded even
            // when it repeats the current TID.
            helper->startDecode(OSTraceDecodeStart{});
        } else if (op == "I" || op == "X") {
            TS_Packet p;
            p.type = 1;
            p.address = v;
            // The helper's hook runs before the INSTR line is recorded, so any PID the hook writes
            // appears before the instruction.
            helper->instructionTraced(&p);
            record("INSTR " + hex(v));
            // "X" also calls returnFromException after the instruction, and only while the helper
            // is enabled.
            if (op == "X" && helper->enabled) (void)helper->returnFromException();
        } else if (op == "T") {
            std::string time;
            in >> time;
            // The optional time is decimal, unlike the TID.
            helper->TIDTraced(v, time.empty() ? 0 : std::strtoull(time.c_str(), nullptr, 10));
        } else if (op == "A") {
            helper->addressReached(v, 0);
        } else if (op == "E") {
            addEventPacket(static_cast<int32_t>(std::strtol(arg.c_str(), nullptr, 10)));
        }
    }
    helper_ = nullptr;
}

}  // namespace tasktest
