// The Talverine kernel helper.
#include "dbserv/trace/trace_plugins/tasktrace/talverine_trace_helper.h"

#include <algorithm>

#include "exereader/elf_reader.h"

namespace {

// Reads one word of the image's byte order at the reader's position.
bool readWord(elf_reader* reader, uint32_t size, uint64_t* out)
{
    // The buffer holds at most 8 bytes, so size must not exceed 8; callers pass 4 or 8. A short
    // read returns false and leaves *out unchanged.
    uint8_t b[8] = {};
    if (elf_reader_read_bytes(reader, size, b) != static_cast<int64_t>(size)) return false;
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; ++i) {
        // Example with size 4 and bytes 12 34 56 78: big-endian shifts byte 0 by 24 and gives
        // 0x12345678; little-endian shifts it by 0 and gives 0x78563412.
        const uint32_t shift = reader->big_endian ? 8 * (size - 1 - i) : 8 * i;
        v |= static_cast<uint64_t>(b[i]) << shift;
    }
    *out = v;
    return true;
}

// Reads the words at a target address up to a 0 word, never past the end
// of the section that holds the address.
void readList(elf_reader* reader, uint64_t address, uint32_t word, std::vector<uint64_t>* list)
{
    elf_position pos;
    if (!elf_reader_locate_address(reader, &pos, address, -1)) return;
    if (pos.section < 0 || !reader->header || static_cast<uint32_t>(pos.section) >= reader->header->e_shnum)
        return;
    const genelf_secheader& sec = reader->section_headers[pos.section];
    // Checking the offset against sh_size first keeps the subtraction in the loop below from
    // wrapping.
    if (sec.sh_type == 8 /* no file contents */ || pos.offset > sec.sh_size) return;
    if (!reader->seek_to_position(pos.section, pos.offset)) return;
    // The loop stops at the first 0 word, at a failed read, or when fewer than word bytes remain.
    // With 4-byte words and 10 bytes left, at most two words are read.
    for (uint64_t left = sec.sh_size - pos.offset; left >= word; left -= word) {
        uint64_t v = 0;
        if (!readWord(reader, word, &v) || v == 0) return;
        list->push_back(v);
    }
}

}  // namespace

TalverineTraceHelper::TalverineTraceHelper(OSTraceHost* host) : OSTraceHelper(host)
{
    // Only ARM targets enable exception-return tracking; returnFromException tests enabled before
    // doing any bookkeeping.
    enabled = host->target().cpuMajorType == TRACE_CPU_FAMILY_ARM ? 1 : 0;
}

bool TalverineTraceHelper::loadConfig()
{
    // The lists and counts are emptied first, so a failed load leaves the helper with no entry or
    // exit points.
    entryPoints.clear();
    exitPoints.clear();
    entryCount = exitCount = 0;
    const TraceAppInfo* info = plugin->appInfo();
    const TraceAddressSpaceInfo* sup = info ? info->findSupervisor() : nullptr;
    // Without a supervisor space that names its executable there is no kernel image to read, and
    // the decoder drops the helper.
    if (!sup || !sup->host_exec_name) return false;
    uint32_t error = 0;
    elf_reader* reader = elf_reader_open(sup->host_exec_name, &error);
    if (!reader) return false;
    bool ok = false;
    if (elf_reader_is_executable(reader)) {
        const bool simdata = plugin->target().arch == TALVERINE_SIMDATA_ARCH;
        const uint32_t word = plugin->has64BitAddrs() ? 8 : 4;
        // In ".simdata" the exit-list pointer is word 5 and the entry-list pointer word 6; in
        // ".traceinfo" they are words 0 and 1.
        const uint32_t exitIndex = simdata ? 5 : 0;
        int32_t index = -1;
        const genelf_secheader* sec =
            elf_reader_find_section(reader, &index, simdata ? ".simdata" : ".traceinfo");
        uint64_t exitList = 0;
        uint64_t entryList = 0;
        // The section must hold both pointer words. For ".simdata" with 4-byte words that is (5 +
        // 2) * 4 = 28 bytes. Both pointers being 0 counts as failure.
        if (sec && sec->sh_size >= static_cast<uint64_t>(exitIndex + 2) * word &&
            elf_reader_seek_file_offset(reader, sec->sh_offset + static_cast<uint64_t>(exitIndex) * word) &&
            readWord(reader, word, &exitList) && readWord(reader, word, &entryList) &&
            (exitList != 0 || entryList != 0)) {
            if (exitList != 0) readList(reader, exitList, word, &exitPoints);
            if (entryList != 0) readList(reader, entryList, word, &entryPoints);
            // Success needs at least one entry point and at least one exit point.
            ok = !exitPoints.empty() && !entryPoints.empty();
        }
    }
    elf_reader_destroy(reader, 3);
    // Sorting happens even after a failure, so isEntryPoint and isExitPoint can always use
    // binary_search.
    std::sort(entryPoints.begin(), entryPoints.end());
    std::sort(exitPoints.begin(), exitPoints.end());
    entryCount = static_cast<int32_t>(entryPoints.size());
    exitCount = static_cast<int32_t>(exitPoints.size());
    return ok;
}

bool TalverineTraceHelper::isEntryPoint(uint64_t a) const
{
    return std::binary_search(entryPoints.begin(), entryPoints.end(), a);
}

bool TalverineTraceHelper::isExitPoint(uint64_t a) const
{
    return std::binary_search(exitPoints.begin(), exitPoints.end(), a);
}

bool TalverineTraceHelper::isKernelTask(uint64_t tid)
{
    // An unknown TID counts as a kernel task.
    if (tid == TS_TID_NONE) return true;
    const TraceAppInfo* info = plugin->appInfo();
    const TraceTaskInfo* task = info ? info->findTask(TCS_ID(tid, TCS_ENTITY_THREAD)) : nullptr;
    // The task must be found by its thread TCS_ID, and its AID must be a supervisor space.
    return task && info->isSupervisorAid(task->_aid_tcs_id.getId());
}

void TalverineTraceHelper::startDecode(const OSTraceDecodeStart&)
{
    // Each decode starts with no traced TID, no open exception and no pending exit from the
    // kernel.
    leavingKernel = 0;
    lastTid = TS_TID_NONE;
    returnToTask = 0;
    exceptionDepth = 0;
    tidKnown = 0;
}

void TalverineTraceHelper::TIDTraced(uint64_t tid, uint64_t)
{
    lastTid = tid;
    tidKnown = 1;
    // A traced TID ends the output suppression that instructionTraced may switch on for a shingle
    // decode.
    plugin->setSuppressOutput(false);
}

void TalverineTraceHelper::traceDiscontinuity()
{
    returnToTask = 0;
    exceptionDepth = 0;
}

void TalverineTraceHelper::prepareFixup()
{
    // This acts only while nothing is known yet: the current TID is none, no PID has been written
    // in this decode, and the packet time is known. It then adds a non-current entry of TID none.
    if (plugin->currentTid() == TS_TID_NONE && !plugin->pidWritten() && plugin->hasPacketTime()) {
        plugin->setPrevPidFixup();
        plugin->addPIDEntry(TS_TID_NONE, 0, false);
    }
}

void TalverineTraceHelper::instructionTraced(const TS_Packet* packet)
{
    // Instructions in a non-zero address space are not kernel code for this helper; they only
    // cancel a pending exit.
    if (plugin->currentAid() != 0) {
        leavingKernel = 0;
        return;
    }
    returnSeen = 0;
    // The previous instruction ended at an exit point. This one runs after the kernel, so the PID
    // returns to the last traced TID.
    if (leavingKernel) {
        leavingKernel = 0;
        returnToTask = 0;
        // In a shingle decode with no TID seen yet, the bytestream is reset and output stays
        // suppressed until TIDTraced reports a task.
        if (plugin->shingleDecode() && !tidKnown && lastTid == TS_TID_NONE) {
            plugin->resetBytestream();
            plugin->setSuppressOutput(true);
        }
        // Only a kernel task is restored; any other last TID falls back to none.
        if (!isKernelTask(lastTid)) lastTid = TS_TID_NONE;
        const uint64_t cur = plugin->currentTid();
        if (cur == TS_TID_KERNEL || cur == TS_TID_NONE) emitPid(lastTid);
    }
    const uint64_t a = packet->address;
    // Outside the kernel an entry-point address switches the PID to the kernel. A known non-kernel
    // task stops here, so exit points are checked only while in the kernel or with no TID.
    if (plugin->currentTid() != TS_TID_KERNEL) {
        if (isEntryPoint(a)) {
            prepareFixup();
            emitPid(TS_TID_KERNEL);
            return;
        }
        if (plugin->currentTid() != TS_TID_NONE) return;
    }
    // The instruction size locates the address after it. With variable-length instructions the
    // is16bit field is used as the size itself. Otherwise a 16-bit flag gives 2 bytes when the
    // opcode's upper half is 0 (0x1234 gives 2, 0x12340000 gives 4).
    uint64_t size = 4;
    if (plugin->hasVariableLengthInstructions())
        size = packet->u.instr.is16bit;
    else if (packet->u.instr.is16bit)
        size = (packet->u.instr.opcode >> 16) == 0 ? 2 : 4;
    // An instruction that ends at an exit point sets the kernel TID silently and adds a
    // non-current entry. The next instruction then emits the task PID through the leavingKernel
    // path.
    if (isExitPoint(a + size)) {
        leavingKernel = 1;
        plugin->setCurrentTid(TS_TID_KERNEL);
        plugin->addPIDEntry(TS_TID_KERNEL, 0, false);
    }
}

void TalverineTraceHelper::exceptionEvent(int32_t)
{
    leavingKernel = 0;
    const uint64_t cur = plugin->currentTid();
    // Only an exception taken from outside the kernel switches the PID; nested exceptions just
    // raise exceptionDepth.
    if (cur != TS_TID_KERNEL) {
        exceptionDepth = 0;
        // A return to the task is armed only in address space 0. It is cancelled when the TID is
        // none and no TID was ever traced.
        if (plugin->currentAid() == 0) returnToTask = 1;
        if (cur == TS_TID_NONE) {
            if (!tidKnown) returnToTask = 0;
            prepareFixup();
        }
        interruptedTid = cur;
        // When the current TID is none but a kernel task was traced, that task is remembered as
        // the one interrupted.
        if (cur == TS_TID_NONE && tidKnown && isKernelTask(lastTid)) interruptedTid = lastTid;
        emitPid(TS_TID_KERNEL);
    }
    exceptionDepth += 1;
}

bool TalverineTraceHelper::returnFromException()
{
    // The answer is always true. The bookkeeping is skipped when disabled, when no exception is
    // open, or when a return was already seen since the last instruction.
    if (!enabled || exceptionDepth == 0 || returnSeen) return true;
    returnSeen = 1;
    exceptionDepth -= 1;
    // Only the outermost return restores the PID, and only if still in the kernel, not leaving
    // through an exit point, and the last traced TID is the interrupted one. Example: an exception
    // from task 5 sets depth 1; a nested one sets depth 2; the first return gives depth 1 with no
    // PID; the second gives depth 0 and emits PID 5.
    if (exceptionDepth == 0 && returnToTask) {
        returnToTask = 0;
        if (plugin->currentTid() == TS_TID_KERNEL && !leavingKernel && lastTid == interruptedTid)
            emitPid(lastTid);
    }
    return true;
}
