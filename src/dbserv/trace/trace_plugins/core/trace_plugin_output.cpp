// The adders: every packet, marker and message of a decoder goes through
// here into the current output buffer.
#include <cerrno>
#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/trace_plugins/core/trace_task_interface.h"
#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_helper.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/varne.h"

namespace {

// Builds a task-switch packet. It is used with TS_PKT_PID for the task being entered and with
// TS_PKT_CHUNK_END_TASK for the task being left, and both fill the same pid fields.
TS_Packet makePidPacket(uint8_t type, uint64_t tid, uint64_t aid)
{
    TS_Packet p;
    p.type = type;
    p.u.pid.tid = tid;
    p.u.pid.aid = aid;
    return p;
}

}  // namespace

// ---- The common storing step --------------------------------------------------

TS_Packet* TracePlugin::storePacket(const TS_Packet& p)
{
    // When the rings cannot take packets, the assert reports it, nothing is stored and callers get
    // null.
    const bool storable = rings_.storable();
    GEN_ASSERT(storable, "plugin packet buffer filled.");
    if (!storable) return nullptr;
    TS_Packet* slot = nullptr;
    // While output is suppressed the packet is not stored and null comes back, so callers that
    // keep the slot skip their follow-up work.
    if (!suppress_output) {
        // A full buffer drops the packet (counted, the first one warned).
        slot = rings_.store(p);
        // Text packets stay out of the raw-packets file here because addText already wrote the
        // whole message as one Info line before it was cut into packets.
        if (slot && raw_packets_file && p.type != TS_PKT_TEXT && p.type != TS_PKT_TEXT_CONTINUATION)
            writeRawPacketLine(p);
    }
    // Clearing the flag here means only the text added right after an error event is logged under
    // Decoder Errors. The next stored packet of any kind ends that window.
    log_texts_as_errors = false;
    return slot;
}

void TracePlugin::storeText(const char* text)
{
    // A null text counts as length 0. When the packet count comes out zero, nothing is stored.
    const uint32_t n = TS_Packet_text_packet_count(text ? strlen(text) : 0);
    if (n == 0) return;
    // Short texts (the usual messages) are cut up on the stack.
    TS_Packet local[8];
    // Texts needing more than eight packets get a heap array, freed after the loop. Only the
    // packets the helper actually wrote are stored.
    TS_Packet* packets = n <= 8 ? local : static_cast<TS_Packet*>(gen_alloc_hook(n, sizeof(TS_Packet)));
    const uint32_t written = TS_Packet_fill_text(packets, n, text);
    for (uint32_t i = 0; i < written; ++i) storePacket(packets[i]);
    if (packets != local) gen_free_hook(packets);
}

void TracePlugin::addText(const char* text)
{
    // The raw-packets file gets the text once, whole, as an "Info, ..." line. storePacket skips
    // the per-packet text lines for the same reason.
    if (raw_packets_file) {
        char* line = gen_strdup_printf("Info, %s\n", text);
        writeRawPacketsText(line);
        gen_free_hook(line);
    }
    // The flag is set by an error event in addEventPacket and cleared by the next stored packet,
    // so this logs the message that follows an error.
    if (log_texts_as_errors) VARNE_LogString("Decoder Errors", text);
    storeText(text);
}

// ---- Raw-packets debug file ------------------------------------------------------

void TracePlugin::setRawPacketsFile(FILE* file)
{
    // Replacing the file closes the previous one. Passing the same file again keeps it open.
    // Passing null closes the current one and stops raw output.
    if (raw_packets_file && raw_packets_file != file) fclose(raw_packets_file);
    raw_packets_file = file;
}

void TracePlugin::writeRawPacketsText(const char* text)
{
    if (!raw_packets_file || !text) return;
    // errno is cleared first so the value saved after a failed fputs belongs to that write.
    errno = 0;
    const int rc = fputs(text, raw_packets_file);
    if (rc == EOF) {
        const int saved = errno;
        char message[128];
        // The notice carries the fputs result, the stream's error indicator and the saved errno.
        gen_snprintf(message, sizeof message, "Failed to write to raw_packets_file %d  %d, ERRNO=%d", rc,
                     ferror(raw_packets_file), saved);
        notifyUserOfTraceProblemOnce(message, nullptr);
    }
}

void TracePlugin::logRawPacketsInfo(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The caller's text is formatted first, then wrapped as an "Info, ...\n" line as addText does.
    // Both allocated strings are freed here.
    char* text = gen_vstrdup_printf(format, ap);
    va_end(ap);
    char* line = gen_strdup_printf("Info, %s\n", text);
    writeRawPacketsText(line);
    gen_free_hook(line);
    gen_free_hook(text);
}

void TracePlugin::writeRawPacketLine(const TS_Packet& p)
{
    char* line = nullptr;
    // Each packet type gets one line, and types without a case write nothing. Cases that return
    // early wrote a fixed line and have no allocated line to free.
    switch (p.type) {
        case TS_PKT_INSTRUCTION:
            line = gen_strdup_printf("Inst, 0x%I64x, 0x%x, %d, %d, %I64d\n", p.address, p.u.instr.opcode,
                                     static_cast<int32_t>(p.u.instr.executed),
                                     static_cast<int32_t>(p.u.instr.cycles), p.u.instr.timetag);
            break;
        case TS_PKT_DATA:
            line = gen_strdup_printf("Data, 0x%I64x, %I64x\n", p.address, p.u.data.value);
            break;
        case TS_PKT_EVENT: {
            // The event name comes from the TSPE table as an allocated string that may be null. An
            // empty name is printed then, and the string is freed once formatted.
            char* name = getTSPEName(tspe_info, static_cast<uint32_t>(p.u.event));
            line = gen_strdup_printf("Event, %s\n", name ? name : "");
            gen_free_hook(name);
            break;
        }
        case TS_PKT_PID:
            line = gen_strdup_printf("PID, 0x%I64x\n", p.u.pid.tid);
            break;
        case TS_PKT_EXTENDED_OPCODE:
            writeRawPacketsText("ExtendedOpcode: TODO\n");
            return;
        case TS_PKT_REGISTER:
            writeRawPacketsText("RegVal: TODO\n");
            return;
        case TS_PKT_RAW_TRACE:
            writeRawPacketsText("RawTracePacket: TODO\n");
            return;
        case TS_PKT_FUNCTION_EVENT:
            writeRawPacketsText("FunctionEvent: TODO\n");
            return;
        case TS_PKT_ADDRESS_SYNC:
            writeRawPacketsText("AddressSync: TODO\n");
            return;
        case TS_PKT_CLOCK_SYNC:
            // The wallclock is unpacked into seconds and microseconds by the TS_ClockSync helpers,
            // the reverse of TS_ClockSync_pack in addWallClockSyncPacket.
            line =
                gen_strdup_printf("WallClockSync, ts=0x%I64d, wall=%I64d.%I64d\n", p.u.clock_sync.timetag,
                                  TS_ClockSync_seconds(p.u.clock_sync.wallclock),
                                  static_cast<uint64_t>(TS_ClockSync_microseconds(p.u.clock_sync.wallclock)));
            break;
        case TS_PKT_CHUNK_END_TASK:
            // Chunk-end packets carry the task being left in the same pid fields as a PID packet.
            line = gen_strdup_printf("PrevPID, 0x%I64x\n", p.u.pid.tid);
            break;
        default:
            return;
    }
    writeRawPacketsText(line);
    gen_free_hook(line);
}

// ---- Instructions and data ------------------------------------------------------

void TracePlugin::addInstructionPacket(uint64_t address, uint32_t opcode, uint32_t size, uint8_t executed,
                                       uint16_t cycles, uint64_t timetag, bool reconstructed)
{
    // Suppressed instructions are dropped before any state is touched, so gap reconstruction, task
    // counters and timetag adjustment never see them.
    if (suppress_output) return;
    if (options_.reconstructGaps() && cpu_) reconstruct_prev_inst();
    // A new instruction ends the unknown-code run, so reportUnknownOpcode will print its messages
    // again for the next unknown opcode.
    unknown_opcode_reported = false;
    tasks_.instructionAdded();

    TS_Packet p;
    p.type = TS_PKT_INSTRUCTION;
    p.reconstructed = reconstructed ? 1 : 0;
    p.address = address;
    // Opcode and size are packed by the helper, which is told whether the plugin has
    // variable-length instructions.
    TS_Packet_set_opcode(&p, opcode, size, plugin_info.has_variable_length_instructions != 0);
    p.u.instr.executed = executed;
    p.u.instr.cycles = cycles;
    // In sleep-adjust mode the timetag is rewritten against the current ring before storage. The
    // work the adjuster reports finished is handed to timeTagWorkFinished.
    if (timetags_.sleepAdjust()) {
        uint32_t finished = 0;
        timetag = timetags_.sleepAdjustTimetag(rings_.current(), timetag, &finished);
        timeTagWorkFinished(finished);
    }
    p.u.instr.timetag = timetag;
    if (os_helper) os_helper->instructionTraced(&p);

    TS_Packet* slot = storePacket(p);
    // A dropped or suppressed packet skips all the post-store work below, including the update of
    // last_timetag.
    if (!slot) return;
    // The stored slot, not the local copy, is remembered as the previous instruction.
    if (options_.reconstructGaps()) prev_instr_packet = slot;
    rings_.instructionStored(slot);
    // Cycle distribution gets the previous timetag, so it runs before last_timetag is updated. It
    // is also told whether a stop is pending.
    if (timetags_.smoothingMode() != 0)
        timeTagWorkFinished(timetags_.cycleDistributionTakes(rings_.current(), slot, slot->u.instr.timetag,
                                                             last_timetag, stop_.pending() != 0));
    // The timetag is read back from the stored slot after the distribution step rather than taken
    // from the argument.
    last_timetag = slot->u.instr.timetag;
    if (timetags_.cycleSmoothing()) {
        const TraceCycleSmoothingStep step = timetags_.cycleSmoothingTakes(rings_.current(), slot);
        timeTagWorkFinished(step.finished);
        // Each internal error the smoothing step reports becomes its own error message in the
        // stream.
        for (uint32_t i = 0; i < step.internal_errors; ++i)
            addMessage(TP_EVENT_ERROR, "Cycle Smoothing Internal Error");
    }
}

void TracePlugin::addDataPackets(uint8_t count, uint32_t access, uint64_t address, uint8_t size,
                                 const uint64_t* values, uint8_t flag)
{
    // A size over 8 bytes is refused whole with a warning, and none of the count packets is
    // stored. A count of zero stores nothing.
    if (size > 8) {
        gen_warning(
            "The trace decoder attempted to add a data packet which exceeds the maximum size of 8 bytes.");
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        TS_Packet p;
        p.type = TS_PKT_DATA;
        // Consecutive values go to consecutive addresses. With size 4 and count 3 from 0x1000,
        // they land at 0x1000, 0x1004 and 0x1008.
        p.address = address + static_cast<uint64_t>(size) * i;
        p.u.data.value = values[i];
        p.u.data.access = static_cast<uint8_t>(access);
        p.u.data.size = size;
        p.u.data.uncorrelated = flag;
        storePacket(p);
        // Every data packet is checked against the task-id write address, even when suppression
        // kept storePacket from storing it.
        checkTidWrite(&p);
    }
}

void TracePlugin::addDataPacket(uint32_t access, uint64_t address, uint8_t size, uint64_t value, uint8_t flag)
{
    // The single value is passed by address as a one-element array.
    addDataPackets(1, access, address, size, &value, flag);
}

// ---- Events and messages --------------------------------------------------------

bool TracePlugin::eventShowable(uint32_t event) const
{
    // Events past the table never show. Decoder events (TSPE_FIRST_DECODER_EVENT and up) show only
    // when a limit was given. Built-in events show only below traceserv_tspe_max. For example,
    // with a max of 40 and a first decoder event of 64, event 50 is refused and event 30 shows.
    if (event >= TSPE_TABLE_SIZE) return false;
    if (!tspe_limit_given && event >= TSPE_FIRST_DECODER_EVENT) return false;
    if (event >= init_data.traceserv_tspe_max && event < TSPE_FIRST_DECODER_EVENT) return false;
    return true;
}

void TracePlugin::addEventSubstitute(uint32_t event)
{
    // The built-in event that stands for the event's nature, then its name
    // as a text. A substitute that the server cannot show either is left
    // out (a low limit must not make the substitution repeat itself).
    uint32_t substitute = TRACE_PLUGIN_NO_INDEX;
    if (event < TSPE_TABLE_SIZE) {
        const TSPEInfo& info = tspe_info[event];
        // The checks run in order, so an event marked both exception and error is stood in for by
        // the interrupt event.
        if (info.exception)
            substitute = TP_EVENT_INTERRUPT;
        else if (info.error)
            substitute = TP_EVENT_ERROR;
        else if (info.discontinuity == TSPE_TRACE_LOST)
            substitute = TP_EVENT_FIFO_OVERFLOW;
        else if (info.discontinuity == TSPE_TRACE_STOPPED)
            substitute = TP_EVENT_TRACE_DISABLED;
    } else {
        substitute = TP_EVENT_TRACE_DISABLED;  // an unknown number breaks continuity
    }
    if (substitute != TRACE_PLUGIN_NO_INDEX && eventShowable(substitute)) addEventPacket(substitute);
    // The name text follows whether or not a substitute was added. A null name adds no text.
    char* name = getTSPEName(tspe_info, event);
    if (name) addText(name);
    gen_free_hook(name);
}

void TracePlugin::addEventPacket(uint32_t event)
{
    // Debug mode and sleep count as sleeps. These, and any event that breaks continuity, close an
    // open timetag window. The pending distribution is flushed first; then a non-sleep resets
    // interpolation, and a sleep ends sleep adjustment unless the adjuster is holding.
    const bool sleep = event == TP_EVENT_DEBUG_MODE || event == TP_EVENT_SLEEP;
    const uint32_t discontinuity = getTSPEDiscontinuity(tspe_info, event);
    if (timetags_.windowOpen() && (sleep || discontinuity != 0)) {
        flushCycleDistribution();
        if (!sleep)
            resetTimestampInterpolation(false);
        else if (timetags_.sleepState() != TP_SLEEP_HOLDING)
            endSleepAdjust();
    }
    // Sleep adjustment learns of the sleep even when the event itself cannot be shown.
    if (sleep && timetags_.sleepAdjust()) sleepEvent();

    // An event the server cannot show is replaced by its substitute and name text. None of the
    // trigger, task-helper or error handling below runs for it.
    if (!eventShowable(event)) {
        addEventSubstitute(event);
        return;
    }

    const TSPEInfo& info = tspe_info[event];
    bool allowed = true;
    if (event == TP_EVENT_TRIGGER) {
        // The trigger position is the output packet count before the trigger packet itself is
        // stored.
        rings_.triggerAt(outputPacketCount());
    } else if (os_helper) {
        // The OS helper may veto exception and return-from-exception events. A vetoed event is not
        // stored, but the helper notices and error logging after it still run.
        if (event == TP_EVENT_RETURN_FROM_EXCEPTION)
            allowed = os_helper->returnFromException();
        else if (info.exception)
            allowed = os_helper->allowExceptionEvent();
    }

    TS_Packet p;
    p.type = TS_PKT_EVENT;
    p.u.event = static_cast<int32_t>(event);
    if (options_.reconstructGaps() && cpu_) {
        reconstruct_prev_inst();
        // eventAdded gets the number the event packet is about to take, since it runs before
        // storePacket.
        if (rings_.hasPacketRing()) cpu_->eventAdded(rings_.nextPacketNumber(), &p);
    }
    if (allowed) {
        // A trigger is stored even while output is suppressed, by lifting suppression for that one
        // store.
        if (event == TP_EVENT_TRIGGER && suppress_output) {
            suppress_output = false;
            storePacket(p);
            suppress_output = true;
        } else {
            storePacket(p);
        }
    }

    if (os_helper) {
        // Discontinuity events go to the helper as discontinuities even when they are also marked
        // as exceptions or errors.
        if (event == TP_EVENT_TRACE_DISABLED || event == TP_EVENT_FIFO_OVERFLOW)
            os_helper->traceDiscontinuity();
        else if (info.exception)
            os_helper->exceptionEvent(static_cast<int32_t>(event));
        else if (info.error)
            os_helper->errorEvent(static_cast<int32_t>(event));
    }
    // Error events are logged, and the flag makes addText log the next text too. It is set after
    // storePacket because that store would clear it.
    if (info.error) {
        VARNE_LogString("Decoder Errors", info.name ? info.name : "");
        log_texts_as_errors = true;
    }
}

void TracePlugin::vaddMessage(uint32_t event, const char* format, va_list ap)
{
    char* text = gen_vstrdup_printf(format, ap);
    // The product switch decides whether the text goes before or after its event packet. Without
    // the switch, the event comes first.
    if (!trace_product_switch(XSW_TraceStringBeforeError)) {
        addEventPacket(event);
        addText(text);
    } else {
        addText(text);
        addEventPacket(event);
    }
    gen_free_hook(text);
}

void TracePlugin::vaddTextPackets(const char* format, va_list ap)
{
    // The formatted string is handed to addText, which cuts it into packets, and is freed here.
    char* text = gen_vstrdup_printf(format, ap);
    addText(text);
    gen_free_hook(text);
}

void TracePlugin::addTextPackets(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vaddTextPackets(format, ap);
    va_end(ap);
}

void TracePlugin::reportUnknownOpcode(uint64_t address)
{
    // Nothing is reported when opcode failures abort, when opcodes are read from the target, or
    // while output is suppressed.
    if (options_.abortOnOpcodeFailure() || options_.readTargetOpcodes() || suppress_output) return;
    // The two messages appear once per run of unknown code, because addInstructionPacket clears
    // the flag.
    if (!unknown_opcode_reported) {
        unknown_opcode_reported = true;
        addMessage(TP_EVENT_UNKNOWN_OPCODE, "Unknown opcode at 0x%I64x", address);
        addMessage(TP_EVENT_LOST_SYNC, "Lost address sync through unknown code.");
    }
    // The client hears of a missing opcode at most once, since nothing here clears the flag.
    // Targets the WD helper applies to are never reported.
    if (!WDTraceHelper::isApplicable(trace_task_target(init_data)) && !missing_opcode_reported) {
        missing_opcode_reported = true;
        if (client) client->ReportMissingOpcode(address);
    }
}

void TracePlugin::explainMissingTrace()
{
    // The event comes first, so the three explanation lines follow it in the stream.
    addEventPacket(TP_EVENT_TRACE_NOT_DECODED);
    addTextPackets("The missing trace is likely just a long running tight loop.");
    addTextPackets("There could also be a small amount of missing trace after the end of the loop.");
    addTextPackets("Many targets emit trace of tight loops that cannot be decoded.");
}

// ---- Tasks ------------------------------------------------------------------------

void TracePlugin::setCurrentTask(uint64_t aid)
{
    // The bridge ignores an id its instruction cache already uses.
    if (cpu_) cpu_->selectCacheAddressSpace(aid);
    // When the task tracker reports no switch, the opcode cache keeps its current address space.
    if (!tasks_.switchAddressSpace(aid)) return;
    // An address space the application information lacks keeps the cache's
    // current one (after the cache's warning).
    (void)opcode_cache.setAddressSpace(TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE));
}

void TracePlugin::addTaskInfo(const TraceTaskInfo& task)
{
    // The task is recorded locally before the client is told, and the client is told only if one
    // is attached.
    app_info->appendTask(task);
    if (client) client->AddTaskInfo(&task);
}

void TracePlugin::findOrAddTask(uint64_t /*aid*/, uint64_t tid, const char* name)
{
    // Tasks found this way always belong to address space 0.
    if (app_info->findTask(TCS_ID(tid, TCS_ENTITY_THREAD))) return;
    TraceTaskInfo task;
    task.set(0, tid, 0, name, 0);
    addTaskInfo(task);
}

void TracePlugin::checkTidWrite(const TS_Packet* packet)
{
    // Only data packets at the application's task-id write address matter, and only when the
    // plugin uses that address.
    if (!plugin_info.use_tid_write_address || !packet || packet->address != app_info->tid_write_address)
        return;
    // A traced value must name a task the tracker finds, and tasks in virtual address spaces are
    // ignored. An untraced value still produces a PID packet from the tracker's last tid-write
    // value.
    if (!(packet->u.data.access & TS_ACCESS_VALUE_NOT_TRACED)) {
        const TraceTaskInfo* found = tasks_.tidWritten(*app_info, packet->u.data.value, packet->u.data.size);
        if (!found) return;
        if (init_data.has_address_spaces) {
            const TraceAddressSpaceInfo* as = app_info->findAddressSpaceById(found->_aid_tcs_id.getId());
            if (as && as->is_virtual) return;
        }
    } else {
        tasks_.tidWriteUntraced();
    }
    // The call is not forced, so a repeat of the current task is filtered out in addPIDPacket.
    addPIDPacket(tasks_.lastTidWriteValue(), tasks_.currentAid(), true, false);
}

void TracePlugin::addPIDPacket(uint64_t tid, uint64_t aid, bool make_current, bool force)
{
    // PID packets exist only when the plugin has tids or the trace has address spaces.
    if (!plugin_info.has_tids && !init_data.has_address_spaces) return;
    if (options_.reconstructGaps() && cpu_) {
        reconstruct_prev_inst();
        // Without a previous instruction packet, the bridge learns the data address space from a
        // temporary PID packet that is never stored.
        if (!prev_instr_packet) {
            TS_Packet pid;
            pid.type = TS_PKT_PID;
            pid.u.pid.aid = aid;
            cpu_->setDataAddressSpace(&pid);
        }
    }
    // Once a task packet exists, a switch to the same task as last time is skipped unless forced.
    // The none task is never skipped this way.
    if (!force && tid == tasks_.lastTid() && tid != TS_TID_NONE && tasks_.taskPacketWritten()) return;

    uint64_t v = tasks_.packetId(tid);
    // An unknown nonzero address space only warns and keeps the id. Otherwise, a thread that is
    // unknown, or known in another address space, is reported and sent as the none task.
    if (aid != 0 && !app_info->findAddressSpaceById(aid)) {
        gen_warning("Adding PID packet for unknown AddressSpace. aid=0x%I64x", aid);
    } else if (tid != TS_TID_NONE) {
        const TCS_ID task(v, TCS_ENTITY_THREAD);
        const TraceTaskInfo* known = app_info->findTask(task);
        if (!known || !app_info->isSameTask(aid, task, known->_aid_tcs_id.getId(), known->_tid_tcs_id)) {
            addMessage(TP_EVENT_UNKNOWN_TASK, "Adding PID for unknown Task. tid=0x%I64x", v);
            v = TS_TID_NONE;
        }
    }

    // On the first switch into a nonzero address space, with no task packet, task or address space
    // yet, a kernel PID entry is first put at the front of the buffer.
    if (!tasks_.taskPacketWritten() && tasks_.lastTid() == TS_TID_NONE && tasks_.currentAid() == 0 &&
        aid != 0) {
        addPIDEntry(TS_TID_KERNEL, aid, false);
        tasks_.setLastTid(TS_TID_KERNEL);
    }

    tasks_.taskChanged();
    const TS_Packet pid = makePidPacket(TS_PKT_PID, v, aid);
    // The chunk-end packet is built from the task state before setLastTid changes it.
    const TS_Packet prev =
        makePidPacket(TS_PKT_CHUNK_END_TASK, tasks_.packetId(tasks_.lastTid()), tasks_.currentAid());
    tasks_.setLastTid(tid);

    // Once a task packet exists, the task being left is closed with a chunk-end packet, but only
    // with shingle on and a timetag seen. Otherwise this PID becomes the first task packet.
    if (tasks_.taskPacketWritten()) {
        if (shingle && last_timetag != ~0ULL) storePacket(prev);
    } else {
        tasks_.taskPacketAdded();
    }
    storePacket(pid);
    // Only with address spaces, and when asked, does the switch also retarget the opcode cache
    // through setCurrentTask.
    if (init_data.has_address_spaces && make_current) setCurrentTask(aid);
}

void TracePlugin::addPIDEntry(uint64_t tid, uint64_t /*aid*/, bool force)
{
    // Entries go in front of the buffered packets, which needs a held front slot. Unless forced,
    // one is added only while an instruction is pending and no task packet exists.
    if (!rings_.frontSlotHeld()) return;
    if (!force && (!instructionPending() || tasks_.taskPacketWritten())) return;
    (void)rings_.insertAtFront(makePidPacket(TS_PKT_PID, tasks_.packetId(tid), tasks_.currentAid()));
    tasks_.taskPacketAdded();
}

void TracePlugin::addEndTaskPacket(bool front_only)
{
    // With an OS helper and no task known yet, a front entry for the current task is tried first.
    // In bytestream output this also flags a later fixup report.
    if (!tasks_.taskPacketWritten() && tasks_.lastTid() == TS_TID_NONE && tasks_.currentAid() == 0 &&
        os_helper) {
        if (rings_.bytestreamOutput()) report_prev_task_fixup = true;
        addPIDEntry(tasks_.lastTid(), 0, false);
    }
    // With front_only set, the call stops after the front entry.
    if (!front_only && tasks_.taskPacketWritten())
        storePacket(
            makePidPacket(TS_PKT_CHUNK_END_TASK, tasks_.packetId(tasks_.lastTid()), tasks_.currentAid()));
}

// ---- Raw trace, clock sync and the rarely used types ---------------------------

void TracePlugin::addRawTracePackets(const uint8_t* bytes, uint64_t timetag, bool flag)
{
    // Servers older than the raw-trace version get nothing. The first raw packet seeds
    // last_timetag when no timetag has been seen yet.
    if (traceserv_version < TRACESERV_VERSION_RAW_TRACE) return;
    if (last_timetag == ~0ULL) last_timetag = timetag;
    // The bytes are measured as a C string, so they end at the first zero byte, and a null pointer
    // counts as empty.
    const uint64_t n = bytes ? strlen(reinterpret_cast<const char*>(bytes)) : 0;
    // Empty input still stores one packet marked as first, with the flag bit if asked.
    if (n == 0) {
        TS_Packet p;
        p.type = TS_PKT_RAW_TRACE;
        p.u.raw_trace_packet.timetag = timetag;
        p.u.raw_trace_packet.size = static_cast<uint8_t>(TS_RAW_FIRST | (flag ? TS_RAW_FLAG : 0));
        storePacket(p);
        return;
    }
    const uint32_t count = TS_Packet_raw_packet_count(n);
    auto* packets = static_cast<TS_Packet*>(gen_alloc_hook(count, sizeof(TS_Packet)));
    const uint32_t written = TS_Packet_fill_raw_bytes(packets, count, timetag, bytes, n, flag);
    for (uint32_t i = 0; i < written; ++i) storePacket(packets[i]);
    gen_free_hook(packets);
}

void TracePlugin::addRawTraceText(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* text = gen_vstrdup_printf(format, ap);
    va_end(ap);
    // The text gets a timetag one past the last one. It is flagged when raw packets are not
    // displayed.
    addRawTracePackets(reinterpret_cast<const uint8_t*>(text), last_timetag + 1,
                       !options_.displayRawPackets());
    gen_free_hook(text);
}

void TracePlugin::addWallClockSyncPacket(uint64_t seconds, uint32_t microseconds, uint64_t timetag)
{
    // Wall-clock packets need clock sync on and a nonzero timetag.
    if (!clock_sync || timetag == 0) return;
    TS_Packet p;
    p.type = TS_PKT_CLOCK_SYNC;
    p.u.clock_sync.timetag = timetag;
    p.u.clock_sync.wallclock = TS_ClockSync_pack(seconds, microseconds);
    storePacket(p);
}

void TracePlugin::addRegisterValuePacket(const uint8_t value[16])
{
    TS_Packet p;
    p.type = TS_PKT_REGISTER;
    // The bytes are copied over the payload union as they are. The copy length is the payload's
    // size, so the caller's array must hold that many bytes.
    std::memcpy(&p.u, value, sizeof p.u);
    storePacket(p);
}

void TracePlugin::addFunctionEventPacket(uint32_t kind, uint64_t address, uint64_t timetag)
{
    TS_Packet p;
    p.type = TS_PKT_FUNCTION_EVENT;
    p.address = address;
    p.u.fn_event.type = static_cast<int32_t>(kind);
    p.u.fn_event.timetag = timetag;
    storePacket(p);
}

void TracePlugin::addAddressSyncPacket(uint64_t address, uint64_t timetag)
{
    TS_Packet p;
    p.type = TS_PKT_ADDRESS_SYNC;
    p.address = address;
    p.u.addr_sync.timetag = timetag;
    storePacket(p);
}

void TracePlugin::addExtendedOpcodePackets(uint32_t count, const uint8_t* bytes)
{
    // The first four bytes are skipped, and the rest is split into runs that fit the data field,
    // the last possibly shorter. For example, if the field held 8 bytes, a count of 21 gives runs
    // of 8, 8 and 1.
    constexpr uint32_t kSkipped = 4;
    constexpr uint32_t kRun = sizeof(TS_Packet::Payload::extended_opcode.data);
    if (!bytes || count <= kSkipped) return;
    for (uint32_t off = kSkipped; off < count; off += kRun) {
        const uint32_t n = count - off < kRun ? count - off : kRun;
        TS_Packet p;
        p.type = TS_PKT_EXTENDED_OPCODE;
        p.u.extended_opcode.num_bytes = n;
        std::memcpy(p.u.extended_opcode.data, bytes + off, n);
        storePacket(p);
    }
}

void TracePlugin::addSingleRawPacket(uint32_t count, const uint8_t* bytes, uint64_t timetag)
{
    // Longer input is cut to one packet's worth of bytes, and the rest is dropped.
    if (count > TS_RAW_BYTES_PER_PACKET) count = TS_RAW_BYTES_PER_PACKET;
    TS_Packet p;
    p.type = TS_PKT_RAW_TRACE;
    p.u.raw_trace_packet.timetag = timetag;
    p.u.raw_trace_packet.size = static_cast<uint8_t>(count);
    if (bytes && count) std::memcpy(p.u.raw_trace_packet.data, bytes, count);
    storePacket(p);
}

// ---- Markers ------------------------------------------------------------------------

bool TracePlugin::overlapMarkerMatches(TS_Marker& m)
{
    // With no overlap markers recorded, a marker matches once any output marker exists or the
    // overlap tracker has seen markers.
    if (overlap_.markerCount() == 0) return outputMarkerCount() > 0 || overlap_.markersSeen();
    const TraceOverlapMerge::Meeting met = overlap_.meet(m, rings_.lastMarker());
    if (!met.expected) return false;
    bool matched = met.matched;
    // Outside sparse mode, a missed last expected marker counts as a match when an instruction is
    // pending and the expected start is zero. The gap is then explained as missing trace.
    if (met.last && !matched && !sparse && met.expected_start == 0 && instructionPending()) {
        matched = true;
        explainMissingTrace();
    }
    // After unknown code, or while output is suppressed, the marker always matches and its last
    // timetag is zeroed.
    if (unknown_opcode_reported || suppress_output) {
        matched = true;
        m.last_timetag = 0;
    }
    return matched;
}

void TracePlugin::addMarker(uint64_t timestamp, uint64_t /*debug_a*/, uint64_t /*debug_b*/)
{
    // Markers are handled only with shingle on and the separate-marker-stream switch set.
    if (!shingle || !trace_product_switch(XSW_TraceSeparateMarkerStream)) return;
    if (raw_packets_file) {
        char* line = gen_strdup_printf("Marker, 0x%I64x\n", timestamp);
        writeRawPacketsText(line);
        gen_free_hook(line);
    }
    // Once a stop is requested or pending, markers are only passed to the overlap tracker and are
    // not stored.
    if (stopRequestedOrPending()) {
        overlap_.passMarker();
        return;
    }

    TS_Marker m;
    m.timestamp = timestamp;
    // Packet number and byte offset follow from the output count. With 100 packets out, the offset
    // is 100 times sizeof(TS_Packet).
    m.start_pnum = outputPacketCount();
    m.byte_offset = m.start_pnum * sizeof(TS_Packet);
    m.last_timetag = rings_.lastTimeTag();
    m.next_timetag = ~0ULL;

    if (overlap_.active()) {
        // Whether no overlap markers were recorded is taken before the match check runs.
        const bool had_explanation_case = overlap_.markerCount() == 0;
        const bool matched = overlapMarkerMatches(m);
        if (matched) {
            if (had_explanation_case) explainMissingTrace();
            if (plugin_info.has_tids || init_data.has_address_spaces) addEndTaskPacket(false);
            if ((options_.displayRawPackets() || GSwitch_Get(&gsw_TraceDisplayChunkBoundaries)) &&
                overlap_.markerCount() > 0)
                addTextPackets("Shingle overlap end");
            // The start is recomputed because the explanation, end-task and boundary text may have
            // added packets.
            m.start_pnum = outputPacketCount();
            m.byte_offset = m.start_pnum * sizeof(TS_Packet);
            requestStopAtMarker();
        }
    }
    // The marker is stored whether or not it matched.
    rings_.storeMarker(m);
}

// ---- Raw-bytes line -----------------------------------------------------------------

void TracePlugin::resetRawBytesLine()
{
    raw_bytes_.reset();
}

void TracePlugin::appendRawBytesLine(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    raw_bytes_.vappend(format, ap);
    va_end(ap);
}

void TracePlugin::flushRawBytesLine(const uint8_t* bytes, uint32_t count)
{
    // The line is flushed only when raw packets are displayed. Otherwise it is not reset here.
    if (!options_.displayRawPackets()) return;
    raw_bytes_.close(bytes, count);
    // The line goes to the raw-packets file when one is open, otherwise into the stream as text,
    // and is then cleared.
    if (raw_packets_file)
        logRawPacketsInfo("%s", raw_bytes_.text());
    else
        addTextPackets("%s", raw_bytes_.text());
    resetRawBytesLine();
}
