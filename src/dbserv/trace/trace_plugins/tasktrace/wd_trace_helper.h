// Task trace of WD firmware on ARM cores: the traced ContextID names the
// task, interrupt entries and returns switch to the IRQ and FIQ tasks and
// back (with optional IRQ nesting), the context-switch function delays a
// switch until it has been left, and with several firmware ELF files the
// address space follows the special task whose code runs, output being
// stopped while code runs whose ELF the debugger has not loaded.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"
#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_config.h"

// A set of address ranges [start, end); ranges that overlap or touch are
// joined.
class OSAddressRangeSet {
public:
    void merge(uint64_t start, uint64_t end);
    bool contains(uint64_t address) const;
    void clear() { ranges_.clear(); }
    bool empty() const { return ranges_.empty(); }

private:
    std::map<uint64_t, uint64_t> ranges_;  // start -> end
};

// Deepest FIQ nesting remembered; deeper entries drop the oldest.
constexpr size_t WD_MAX_FIQ_STACK = 1024;
// Condition bytes of a saved Thumb IT state.
constexpr uint8_t WD_IT_CONDITIONS = 4;
// One IRQ nesting level in a TID.
constexpr uint64_t WD_IRQ_NESTING_STEP = 0x1000000;

class WDTraceHelper : public OSTraceHelper {
public:
    struct ITState {
        uint8_t count = 0;
        uint8_t conditions[WD_IT_CONDITIONS] = {};
        uint64_t address = 0;
    };

    explicit WDTraceHelper(OSTraceHost* host) : OSTraceHelper(host) {}

    static bool isApplicable(const OSTraceTarget& target);
    // At Initialize: loads the configuration and registers its symbols.
    static void registerSymbols(OSTraceHost* plugin);

    bool loadConfig() override;
    void startDecode(const OSTraceDecodeStart& info) override;
    void addressReached(uint64_t address, uint64_t time) override;
    void instructionTraced(const TS_Packet* packet) override;
    void TIDTraced(uint64_t value, uint64_t time) override;
    void traceDiscontinuity() override;
    void errorEvent(int32_t event) override;
    void exceptionEvent(int32_t event) override;
    bool returnFromException() override;
    void clearSavedITStates() override;
    bool saveITState(uint8_t count, const uint8_t* conditions, uint64_t address) override;
    bool restoreITState(uint8_t* count, uint8_t* conditions, uint64_t address, uint8_t* found) override;
    uint64_t queryTidBits(uint64_t* bits) override;

    // The task of TID (PID base | value), added with the name (or one made
    // from the value's bytes) when it does not exist.
    const TraceTaskInfo* makeTask(uint64_t value, uint64_t aid, const char* name);
    bool inIrqHandler(uint64_t address) const { return irqHandlerSet.contains(address); }
    bool inFiqHandler(uint64_t address) const { return fiqHandlerSet.contains(address); }

    uint64_t mainAid = 0;
    uint64_t contextId = ~0ULL;
    uint64_t lastTraced = ~0ULL;
    uint64_t contextSwitchStart = 0;
    uint64_t contextSwitchEnd = 0;
    OSAddressRangeSet irqHandlerSet;
    OSAddressRangeSet fiqHandlerSet;
    std::deque<uint64_t> fiqTidStack;
    uint8_t awaitingSwitchExit = 0;
    uint8_t firstInstruction = 0;
    uint8_t elfTransitionPending = 0;
    std::map<uint64_t, ITState> itStates;
    std::set<uint64_t> warnedUnloadedAids;

private:
    void contextIdTraced(uint64_t value, uint64_t time);
    void unloadedElfTransition(uint64_t tid, uint64_t aid, uint64_t time, const char* elf);
    void enterSpecialTask(const WDSpecialTask& special, uint64_t time);
    const WDSpecialTask* specialByContextId(uint64_t id) const;
    const WDSpecialTask* specialByRawContextId(uint64_t id) const;
    bool fillHandlerSet(const std::vector<std::string>& names, OSAddressRangeSet* set, const char* path);
};

// The name of a task made from a ContextID: its four low bytes in
// little-endian order, stopping at the first byte outside 0x20..0x7E,
// trailing blanks removed ("" when nothing is left).
std::string wd_context_id_name(uint64_t value);
