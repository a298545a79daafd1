// The WD task helper: configuration at application updates and tracking.
#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_helper.h"

#include <algorithm>
#include <iterator>

#include "shared/gen_switch.h"
#include "shared/genout.h"

namespace {

// Masks the low 24 bits, so TIDs that differ only above bit 23 compare as the same IRQ task, each
// at its own nesting depth.
constexpr uint64_t kLow24 = 0xFFFFFF;

// The ARM models (cpu_type.cpuMinorType) of the WD cores this helper serves.
constexpr uint32_t kWDArmMinorTypes[] = {64, 65, 77, 78, 128, 129};
// The WD model whose TIDs keep no per-core base unless the switch
// WDForceTIDMunging asks for one.
constexpr uint32_t kWDArmMinorSharedTids = 65;

void warnNotFound(const std::string& symbol, const std::string& path)
{
    gen_warning("Task aware trace failure: \"%s\" not found.\n\"%s\" may need to be updated!", symbol.c_str(),
                path.c_str());
}

}  // namespace

// ---- Range sets ------------------------------------------------------------

void OSAddressRangeSet::merge(uint64_t start, uint64_t end)
{
    // Ranges are half-open [start, end), keyed by start; an empty or inverted range is ignored.
    if (end <= start) return;
    // upper_bound gives the first range starting after start; only its predecessor can overlap or
    // touch the new one.
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
        auto prev = std::prev(it);
        // Touching ranges join: [0x10,0x20) merged with [0x20,0x30) becomes the single range
        // [0x10,0x30).
        if (prev->second >= start) {
            start = prev->first;
            if (prev->second > end) end = prev->second;
            it = ranges_.erase(prev);
        }
    }
    // Absorbs every later range that starts at or before the growing end, so the set never holds
    // overlapping or touching ranges.
    while (it != ranges_.end() && it->first <= end) {
        if (it->second > end) end = it->second;
        it = ranges_.erase(it);
    }
    ranges_[start] = end;
}

bool OSAddressRangeSet::contains(uint64_t address) const
{
    // Takes the last range starting at or before address; because ranges are half-open, an address
    // equal to its end is outside.
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) return false;
    --it;
    return address < it->second;
}

// ---- Set-up ---------------------------------------------------------------------

std::string wd_context_id_name(uint64_t value)
{
    // Reads up to four bytes, lowest first, as printable ASCII and stops at the first unprintable
    // one: 0x41424344 gives "DCBA", and 0 gives "".
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<uint8_t>(value >> (8 * i));
        if (c < 0x20 || c > 0x7E) break;
        name.push_back(static_cast<char>(c));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

bool WDTraceHelper::isApplicable(const OSTraceTarget& target)
{
    // Needs the XSW_WDTaskTrace switch, the ARM family and a minor type from the table.
    if (!xswitch_on(XSW_WDTaskTrace) || target.cpuMajorType != TRACE_CPU_FAMILY_ARM) return false;
    return std::find(std::begin(kWDArmMinorTypes), std::end(kWDArmMinorTypes), target.cpuMinorType) !=
           std::end(kWDArmMinorTypes);
}

void WDTraceHelper::registerSymbols(OSTraceHost* plugin)
{
    WDTraceConfig& config = WDTraceConfig::global();
    // When neither configuration file can be read, no symbols are requested.
    if (!config.load(plugin)) return;
    plugin->addSymbolToLookup(config.taskToKernelSymbol.c_str());
    plugin->addSymbolToLookup(config.contextSwitchSymbol.c_str());
    for (const std::string& s : config.irqHandlers) plugin->addSymbolToLookup(s.c_str());
    for (const std::string& s : config.fiqHandlers) plugin->addSymbolToLookup(s.c_str());
    for (const WDSpecialTask& t : config.specialTasks)
        if (!t.startSymbol.empty()) plugin->addSymbolToLookup(t.startSymbol.c_str());
    plugin->setNeedsStaticTaskList();
}

bool WDTraceHelper::fillHandlerSet(const std::vector<std::string>& names, OSAddressRangeSet* set,
                                   const char* path)
{
    for (const std::string& name : names) {
        uint64_t end = 0;
        // getSymbolAddr returns the start and writes the end; start == end is taken as "not
        // found".
        const uint64_t start = plugin->getSymbolAddr(name.c_str(), &end);
        if (start == end) {
            warnNotFound(name, path);
            // Stops at the first missing name; names merged before it stay in the set.
            return false;
        }
        set->merge(start, end);
    }
    return true;
}

const TraceTaskInfo* WDTraceHelper::makeTask(uint64_t value, uint64_t aid, const char* name)
{
    // The TID is the per-core pidBase ORed with the value: base 0x100000000 and value 0x54 give
    // 0x100000054.
    const TCS_ID tid(plugin->pidBase() | value, TCS_ENTITY_THREAD);
    TraceAppInfo* info = plugin->appInfo();
    // An existing task is returned as it is; name and aid are then ignored.
    if (const TraceTaskInfo* t = info ? info->findTask(tid) : nullptr) return t;
    // Without a given name, the name comes from the value's bytes, and "NoName" replaces an empty
    // result.
    std::string text = name ? name : wd_context_id_name(value);
    if (text.empty()) text = "NoName";
    TraceTaskInfo task;
    task.set(aid, tid.getId(), 0, text.c_str(), 0);
    plugin->addTaskInfo(task);
    // The lookup after addTaskInfo fetches appInfo again and searches by tid, so the pointer
    // refers to the stored task, not to the local copy.
    info = plugin->appInfo();
    return info ? info->findTask(tid) : nullptr;
}

bool WDTraceHelper::loadConfig()
{
    WDTraceConfig& config = WDTraceConfig::global();
    const OSTraceTarget target = plugin->target();
    // Every model except the shared-TID one gets pidBase core_num << 32 (core 3 gives
    // 0x300000000); the shared-TID model gets it only when WDForceTIDMunging is set.
    if (!(target.cpuMinorType == kWDArmMinorSharedTids && !GSwitch_Get(&gsw_WDForceTIDMunging)))
        plugin->setPidBase(static_cast<uint64_t>(static_cast<uint32_t>(target.core_num)) << 32);
    plugin->findOrAddTask(TS_TID_KERNEL, "System");

    // Both sets are rebuilt on every load, so handlers of an earlier configuration do not linger.
    irqHandlerSet.clear();
    fiqHandlerSet.clear();
    if (config.taskConfigLoaded) {
        const char* path = config.taskConfigPath.c_str();
        // A missing kernel entry only warns, and the address stays 0 or OS_NO_ADDRESS.
        kernelEntryAddress = plugin->getSymbolAddr(config.taskToKernelSymbol.c_str(), nullptr);
        if (kernelEntryAddress == 0 || kernelEntryAddress == OS_NO_ADDRESS)
            warnNotFound(config.taskToKernelSymbol, path);
        contextSwitchStart = plugin->getSymbolAddr(config.contextSwitchSymbol.c_str(), &contextSwitchEnd);
        // When the symbol is missing, start == end makes an empty range, so the switch-exit test
        // in instructionTraced fires on the next instruction.
        if (contextSwitchStart == contextSwitchEnd) warnNotFound(config.contextSwitchSymbol, path);
        (void)fillHandlerSet(config.irqHandlers, &irqHandlerSet, path);
        (void)fillHandlerSet(config.fiqHandlers, &fiqHandlerSet, path);
        (void)makeTask(config.irqContextId, 0, nullptr);
        (void)makeTask(config.fiqContextId, 0, nullptr);
    }

    const TraceAppInfo* info = plugin->appInfo();
    // mainAid is 0 when no address space matches the main firmware ELF.
    const TraceAddressSpaceInfo* main_space = os_find_address_space(info, config.mainFirmwareElf);
    mainAid = main_space ? main_space->_aid_tcs_id.getId() : 0;
    // Having both a task configuration and a resolved main firmware ELF only warns; loading goes
    // on.
    if (config.taskConfigLoaded && mainAid != 0)
        gen_warning(
            "Inconsistency in WD trace config files!\n%s has a .task_trace_config file but \"Main "
            "firwmare ELF\" is %s",
            plugin->execName() ? plugin->execName() : "", config.mainFirmwareElf.c_str());

    for (WDSpecialTask& t : config.specialTasks) {
        const TraceAddressSpaceInfo* as = os_find_address_space(info, t.elfBasename);
        t.aid = as ? as->_aid_tcs_id.getId() : 0;
        // A task's ELF counts as loaded only when its address space has a host executable name.
        t.elfLoaded = as && as->host_exec_name ? 1 : 0;
        if (!t.startSymbol.empty()) {
            uint64_t end = 0;
            const uint64_t a = plugin->getSymbolAddr(t.startSymbol.c_str(), &end);
            // Three results count as unresolved: OS_NO_ADDRESS, OS_NO_ADDRESS - 1, and 0 with an
            // end of 0; the warning appears only for a loaded ELF.
            if (a == OS_NO_ADDRESS || a == OS_NO_ADDRESS - 1 || (a == 0 && end == 0)) {
                t.startAddress = OS_NO_ADDRESS;
                if (t.elfLoaded)
                    gen_warning("Start address symbol for %s (%s) could not be resolved.", t.name.c_str(),
                                t.startSymbol.c_str());
            } else {
                t.startAddress = a;
            }
        }
    }
    // Missing symbols only warn, so loading never fails here.
    return true;
}

// ---- Tracking -------------------------------------------------------------------

const WDSpecialTask* WDTraceHelper::specialByContextId(uint64_t id) const
{
    // Linear search; the first match wins, and the pointer refers into the global list.
    for (const WDSpecialTask& t : WDTraceConfig::global().specialTasks)
        if (t.contextId == id) return &t;
    return nullptr;
}

const WDSpecialTask* WDTraceHelper::specialByRawContextId(uint64_t id) const
{
    // Matches the value as written, so a traced 0 finds a special task with no ContextID.
    for (const WDSpecialTask& t : WDTraceConfig::global().specialTasks)
        if (t.rawContextId == id) return &t;
    return nullptr;
}

void WDTraceHelper::startDecode(const OSTraceDecodeStart&)
{
    // The ~0 sentinels make the first traced value always count as a change.
    firstInstruction = 1;
    contextId = ~0ULL;
    lastTraced = ~0ULL;
    awaitingSwitchExit = 0;
    elfTransitionPending = 0;
    fiqTidStack.clear();
    warnedUnloadedAids.clear();
}

void WDTraceHelper::traceDiscontinuity()
{
    // A discontinuity keeps contextId and lastTraced but makes the next instruction be classified
    // afresh.
    firstInstruction = 1;
    elfTransitionPending = 0;
    fiqTidStack.clear();
}

uint64_t WDTraceHelper::queryTidBits(uint64_t* bits)
{
    // TIDs are reported as 32 bits wide.
    if (bits) *bits = 32;
    return 0;
}

void WDTraceHelper::unloadedElfTransition(uint64_t tid, uint64_t aid, uint64_t time, const char* elf)
{
    // Output is enabled only long enough for the PID, the switch time and the disable event to
    // reach it, then suppressed again; the order matters.
    plugin->setSuppressOutput(false);
    emitPid(tid, aid);
    plugin->addRawTracePackets("Time of Context Switch", time, false);
    plugin->addEventPacket(OS_EVENT_TRACE_DISABLED_BY_CONTEXT_SWITCH);
    plugin->setSuppressOutput(true);
    plugin->resetTimestampInterpolation(false);
    // insert().second is true only the first time, so each AID warns once per decode (startDecode
    // clears the set).
    if (warnedUnloadedAids.insert(aid).second)
        gen_warning(
            "Traced execution in %s, but it was not loaded in TARVO.\nInstruction and data trace in %s "
            "cannot be decoded properly and will be skipped.\n",
            elf, elf);
}

void WDTraceHelper::TIDTraced(uint64_t value, uint64_t time)
{
    // A repeat of the last traced value is dropped before anything else.
    if (value == lastTraced) return;
    lastTraced = value;
    if (plugin->displayRawPackets()) addText("TIDTraced(0x%I64x)", value);
    contextIdTraced(value, time);
}

void WDTraceHelper::contextIdTraced(uint64_t value, uint64_t time)
{
    const WDTraceConfig& config = WDTraceConfig::global();
    // 0 maps to 1, the contextId of special tasks whose ContextID is absent or zero.
    const uint64_t v = value == 0 ? 1 : value;
    // Ignored only when the value equals both the last ContextID and the plugin's current TID.
    if (v == contextId && v == plugin->currentTid()) return;
    contextId = v;
    // Without a configuration or an executable, decoding stops.
    if (!config.loaded && !plugin->execName()) {
        plugin->stopDecodeWithMessage("Unable to decode trace because no ELF file is bound to the core.");
        return;
    }
    TraceAppInfo* info = plugin->appInfo();
    const TraceTaskInfo* task =
        info ? info->findTask(TCS_ID(plugin->pidBase() | v, TCS_ENTITY_THREAD)) : nullptr;
    const WDSpecialTask* special = specialByContextId(v);
    // Entering a loaded special task arms an ELF transition unless its entry ContextID equals its
    // own raw ContextID; addressReached then completes it.
    if (special && v != plugin->currentTid() && special->elfLoaded &&
        (!special->hasEntryContextId || special->entryContextId != special->rawContextId))
        elfTransitionPending = 1;
    // An unknown TID gets a task in the special task's AID with its name, or else in the main
    // firmware's AID.
    if (!task)
        task = makeTask(v, special ? special->aid : mainAid, special ? special->name.c_str() : nullptr);
    const uint64_t taskAid = task ? task->_aid_tcs_id.getId() : mainAid;

    // Core file only: the main firmware is treated as unloaded, but only at the first instruction
    // or while already suppressed in it; with time 0, output is just suppressed.
    if (config.loaded && !config.taskConfigLoaded && taskAid == mainAid) {
        if ((plugin->outputSuppressed() && plugin->currentAid() == mainAid) || firstInstruction) {
            if (time == 0)
                plugin->setSuppressOutput(true);
            else
                unloadedElfTransition(v, mainAid, time, config.mainFirmwareElf.c_str());
        }
        return;
    }
    // An unloaded special task whose start symbol did not resolve has no address to wait for, so
    // the transition happens at the ContextID itself.
    if (special && !special->elfLoaded && !special->startSymbol.empty() &&
        special->startAddress == OS_NO_ADDRESS) {
        if (time != 0)
            unloadedElfTransition(v, special->aid, time, special->elfBasename.c_str());
        else
            plugin->setSuppressOutput(true);
    }
}

void WDTraceHelper::enterSpecialTask(const WDSpecialTask& special, uint64_t time)
{
    // The ContextID handling may look the special tasks up again; work on a
    // copy so that nothing refers into the list meanwhile.
    const WDSpecialTask s = special;
    // The raw ContextID is passed on; contextIdTraced maps 0 to 1 itself.
    contextIdTraced(s.rawContextId, time);
    if (s.elfLoaded) {
        // Coming out of suppression, timestamp interpolation and cycle smoothing are reset before
        // output resumes.
        if (plugin->outputSuppressed()) {
            plugin->resetTimestampInterpolation(false);
            plugin->resetCycleSmoothing(false);
            plugin->setSuppressOutput(false);
        }
        emitPid(s.contextId, s.aid);
    } else {
        unloadedElfTransition(s.contextId, s.aid, time, s.elfBasename.c_str());
    }
    // Clearing both flags keeps the fallback in addressReached from firing again for this entry.
    firstInstruction = 0;
    elfTransitionPending = 0;
}

void WDTraceHelper::addressReached(uint64_t address, uint64_t time)
{
    const WDTraceConfig& config = WDTraceConfig::global();
    for (const WDSpecialTask& t : config.specialTasks) {
        // A start-address match counts only when the entry ContextID is absent or equals the last
        // traced value; the first such task wins.
        if (t.startAddress == address && (!t.hasEntryContextId || t.entryContextId == lastTraced)) {
            enterSpecialTask(t, time);
            return;
        }
    }
    // The fallback below runs only at the first instruction or with a pending transition.
    if (!firstInstruction && !elfTransitionPending) return;
    elfTransitionPending = 0;
    // Looked up by the raw value, so a traced 0 finds a special task with no ContextID.
    if (const WDSpecialTask* t = specialByRawContextId(lastTraced)) {
        enterSpecialTask(*t, time);
        return;
    }
    // Core file only, and no special task: the main firmware is entered as an unloaded ELF.
    if (!config.taskConfigLoaded) {
        unloadedElfTransition(contextId, mainAid, time, config.mainFirmwareElf.c_str());
        firstInstruction = 0;
    }
}

void WDTraceHelper::instructionTraced(const TS_Packet* packet)
{
    const WDTraceConfig& config = WDTraceConfig::global();
    // All tracking below needs the task configuration.
    if (!config.taskConfigLoaded) return;
    const uint64_t a = packet->address;
    if (!firstInstruction) {
        // After an exception return, the first address outside the context-switch function emits
        // the current ContextID.
        if (awaitingSwitchExit && (a < contextSwitchStart || a >= contextSwitchEnd)) {
            awaitingSwitchExit = 0;
            emitPid(contextId);
        }
    } else {
        firstInstruction = 0;
        // The first instruction is classified in order FIQ, IRQ, kernel (below the IRQ vector or
        // inside the context switch), else the traced task.
        if (lastTraced != 0) {
            if (lastTraced == config.fiqContextId || a == config.fiqVectorAddress ||
                fiqHandlerSet.contains(a)) {
                emitPid(config.fiqContextId);
            } else if (lastTraced == config.irqContextId || a == config.irqVectorAddress ||
                       irqHandlerSet.contains(a)) {
                emitPid(config.irqContextId);
            } else if (a < config.irqVectorAddress || (a >= contextSwitchStart && a < contextSwitchEnd)) {
                emitPid(TS_TID_KERNEL);
            } else {
                const WDSpecialTask* special = specialByContextId(contextId);
                const uint64_t aid = special ? special->aid : 0;
                // With the switch on in shingle decoding, an AID of 0, no PID yet and not the real
                // first chunk, the TID is left as none for a later fixup.
                if (GSwitch_Get(&gsw_WDPrevPIDFixup) && plugin->shingleDecode() && aid == 0 &&
                    !plugin->pidWritten() && !plugin->realFirstChunk()) {
                    plugin->setPrevPidFixup();
                    if (plugin->outputHasPackets()) {
                        plugin->addPIDEntry(TS_TID_NONE, 0, false);
                        plugin->setCurrentTid(TS_TID_NONE);
                    } else {
                        emitPid(TS_TID_NONE);
                    }
                } else {
                    emitPid(contextId, aid);
                }
            }
        } else if (GSwitch_Get(&gsw_WDFixContextIDZeroHandling)) {
            const WDSpecialTask* special = specialByContextId(contextId);
            if (special)
                emitPid(contextId, special->aid);
            else
                emitPid(TS_TID_KERNEL);
        } else {
            emitPid(TS_TID_KERNEL);
        }
    }
    returnSeen = 0;
    // returnSeen is cleared on every instruction, and exceptionEvent reads it; reaching the kernel
    // entry in AID 0 switches to the kernel unless the last traced value is the IRQ ContextID.
    if (plugin->currentAid() == 0 && a == kernelEntryAddress && config.irqContextId != lastTraced)
        emitPid(TS_TID_KERNEL);
}

void WDTraceHelper::exceptionEvent(int32_t event)
{
    const WDTraceConfig& config = WDTraceConfig::global();
    // Nothing is done while output is suppressed or without a task configuration.
    if (!config.taskConfigLoaded || plugin->outputSuppressed()) return;
    const uint64_t cur = plugin->currentTid();
    if (event == OS_EVENT_IRQ) {
        // An IRQ in the IRQ task at any depth goes one level deeper (cur + WD_IRQ_NESTING_STEP),
        // with the task created on demand, except at the base IRQ TID after a return while a
        // switch exit is awaited.
        if (config.irqNestingEnabled && (cur & kLow24) == (config.irqContextId & kLow24) &&
            !(cur == config.irqContextId && returnSeen && awaitingSwitchExit)) {
            (void)makeTask(cur + WD_IRQ_NESTING_STEP, 0, nullptr);
            emitPid(cur + WD_IRQ_NESTING_STEP);
        } else {
            emitPid(config.irqContextId);
        }
    } else if (event == OS_EVENT_FIQ) {
        // The stack is bounded: once it holds WD_MAX_FIQ_STACK entries, the oldest is dropped.
        if (fiqTidStack.size() >= WD_MAX_FIQ_STACK) fiqTidStack.pop_front();
        // 0 records an interrupted context that is unknown (during a switch exit or with no TID),
        // so the return falls through to the IRQ logic.
        fiqTidStack.push_back(awaitingSwitchExit || cur == TS_TID_NONE ? 0 : cur);
        emitPid(config.fiqContextId);
    } else {
        emitPid(TS_TID_KERNEL);
    }
    // Any exception cancels a pending switch exit.
    awaitingSwitchExit = 0;
}

bool WDTraceHelper::returnFromException()
{
    const WDTraceConfig& config = WDTraceConfig::global();
    // Returns true without doing anything when output is suppressed or there is no task
    // configuration.
    if (plugin->outputSuppressed() || !config.taskConfigLoaded) return true;
    // A false result from the base class is passed on, and nothing else changes.
    if (!OSTraceHelper::returnFromException()) return false;
    // Every return pops the newest FIQ entry; a non-zero TID is resumed at once.
    if (!fiqTidStack.empty()) {
        const uint64_t tid = fiqTidStack.back();
        fiqTidStack.pop_back();
        if (tid != 0) {
            emitPid(tid);
            return true;
        }
    }
    const uint64_t cur = plugin->currentTid();
    // Without nesting, at the base IRQ TID, or outside the IRQ task, the next TID is left to the
    // first instruction after the context switch.
    if (!config.irqNestingEnabled || cur == config.irqContextId ||
        (cur & kLow24) != (config.irqContextId & kLow24)) {
        awaitingSwitchExit = 1;
        return true;
    }
    // Nested IRQ: one level back out.
    emitPid(cur - WD_IRQ_NESTING_STEP);
    return true;
}

void WDTraceHelper::errorEvent(int32_t event)
{
    // Runs only with both switches on.
    if (!xswitch_on(XSW_WDSeveralELFTrace) || !xswitch_on(XSW_WDSuppressToELFTransitionOnError)) return;
    // Skipped at the first instruction, for protocol errors and while output is already
    // suppressed.
    if (firstInstruction || plugin->isProtocolErrorEvent(event) || plugin->outputSuppressed()) return;
    bool transition = false;
    // An error right after a ContextID change counts as a failed transition into the special task:
    // its PID is emitted first, so the current AID refers to it.
    if (plugin->currentTid() != contextId) {
        if (const WDSpecialTask* t = specialByRawContextId(lastTraced)) {
            emitPid(t->contextId, t->aid);
            transition = true;
        }
    }
    const TraceAppInfo* info = plugin->appInfo();
    const TraceAddressSpaceInfo* as = info ? info->findAddressSpaceById(plugin->currentAid()) : nullptr;
    // Without an address space for the current AID, nothing is suppressed.
    if (!as) return;
    const char* exec = as->host_exec_name;
    // The transition warning needs an executable name, but suppression follows either way.
    if (transition) {
        if (exec)
            gen_warning(
                "Decoder error at transition to %s.\nLikely causes are ELF mismatch with code on the "
                "target OR\nincorrect \"Start address\" value in the .trace_config file for the "
                "core.\nSuppressing trace output until the next ELF transition.",
                exec);
    } else {
        gen_warning(
            "Decoder error in trace of %s.\nLikely cause is ELF mismatch with code on the "
            "target.\nSuppressing trace output until the next ELF transition.",
            exec ? exec : "");
    }
    // Output stays suppressed until the next ELF transition re-enables it.
    plugin->addEventPacket(OS_EVENT_TRACE_DISABLED_BY_CONTEXT_SWITCH);
    plugin->setSuppressOutput(true);
}

// ---- Thumb IT states ------------------------------------------------------------

void WDTraceHelper::clearSavedITStates()
{
    // Drops every saved state.
    itStates.clear();
}

bool WDTraceHelper::saveITState(uint8_t count, const uint8_t* conditions, uint64_t address)
{
    ITState s;
    // The count comes from the trace: never copy more bytes than are kept.
    s.count = count;
    // Copies are clamped to WD_IT_CONDITIONS, while count keeps the raw value and is given back as
    // it is on restore.
    const uint8_t n = count < WD_IT_CONDITIONS ? count : WD_IT_CONDITIONS;
    for (uint8_t i = 0; i < n && conditions; ++i) s.conditions[i] = conditions[i];
    s.address = address;
    const uint64_t tid = plugin->currentTid();
    // One entry per TID; a newer save replaces the older one.
    itStates[tid] = s;
    if (plugin->displayRawPackets())
        addText("Saved IT State tid=0x%I64x addr=0x%I64x count=%d conds=0x%1x%1x%1x%1x", tid, address,
                static_cast<int32_t>(count), s.conditions[0], s.conditions[1], s.conditions[2],
                s.conditions[3]);
    return true;
}

bool WDTraceHelper::restoreITState(uint8_t* count, uint8_t* conditions, uint64_t address, uint8_t* found)
{
    // Restored only when the entry saved under contextId has the same address.
    auto it = itStates.find(contextId);
    if (it != itStates.end() && it->second.address == address) {
        if (found) *found = 1;
        const ITState& s = it->second;
        if (count) *count = s.count;
        const uint8_t n = s.count < WD_IT_CONDITIONS ? s.count : WD_IT_CONDITIONS;
        for (uint8_t i = 0; i < n && conditions; ++i) conditions[i] = s.conditions[i];
        if (plugin->displayRawPackets())
            addText("Restore IT State tid=0x%I64x addr=0x%I64x count=%d, conds=0x%1x%1x%1x%1x", contextId,
                    address, static_cast<int32_t>(s.count), s.conditions[0], s.conditions[1], s.conditions[2],
                    s.conditions[3]);
    } else {
        if (found) *found = 0;
        if (plugin->displayRawPackets())
            addText("Failed Restore IT State tid=0x%I64x addr=%I64x", contextId, address);
    }
    // The entry is erased even when its address did not match, so each saved state is used at most
    // once.
    if (it != itStates.end()) itStates.erase(it);
    // Always true; *found tells whether a state was restored.
    return true;
}
