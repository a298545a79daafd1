// Gap reconstruction: the processor model is kept in step with the traced
// instructions, and a gap in the trace is filled by executing the program
// from the last traced instruction until the address at which trace
// resumes, through the trace CPU plug-in library's entries. Forks whose
// condition cannot be told are walked both ways under checkpoints.
//
// The work arrays are bounded: a walk never writes past its 200 slots (the
// budget is clamped to 198 and a library is never offered more slots than
// remain), an instruction's traced data packets are taken up to the 64 (or
// 65) the arrays hold, and traced packets are paired only with the
// reconstructed packets the library actually wrote.
#include <algorithm>
#include <memory>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_cpu.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "shared/genout.h"

namespace {
constexpr uint32_t kWalkSlots = 200;
constexpr uint32_t kMaxWalkBudget = kWalkSlots - 2;
constexpr uint32_t kGapDataSlots = 64;
constexpr uint32_t kPrevDataSlots = 65;
// A walk that meets an unknown fork at this nesting depth or deeper gives up with -1 instead of
// splitting again.
constexpr uint32_t kMaxForkDepth = 8;

bool isType(const TS_Packet* p, uint8_t type)
{
    return p && p->type == type;
}
}  // namespace

// Returns the first correlated data packet after packet number, skipping packets of other kinds.
// It stops with null at the next instruction, an uncorrelated data packet, a missing packet or the
// ring's end. Passing the returned number back yields the following one, which is how
// executeGapStart walks an instruction's data.
TS_Packet* TracePlugin::nextDataPacket(uint64_t number, uint64_t* out)
{
    if (!rings_.hasPacketRing()) return nullptr;
    const uint64_t end = rings_.nextPacketNumber();
    for (uint64_t m = number + 1; m < end; ++m) {
        TS_Packet* p = outputBuffer()->packetByNumber(PacketNumber(m));
        if (!p || p->type == TS_PKT_INSTRUCTION) return nullptr;
        if (p->type != TS_PKT_DATA) continue;
        if (p->u.data.uncorrelated) return nullptr;
        if (out) *out = m;
        return p;
    }
    return nullptr;
}

// Runs the held instruction through the CPU library with the data traced after it, then clears
// prev_instr_packet so the instruction runs only once.
void TracePlugin::reconstruct_prev_inst()
{
    TracePluginCpu* cpu = cpu_.get();
    if (!prev_instr_packet || !cpu || !rings_.hasPacketRing()) return;
    TS_Packet* instr = prev_instr_packet;
    const uint64_t n = outputBuffer()->numberOfPacket(instr).value();
    const TraceCpuLibraryTable& lib = cpu->library();
    cpu->notifyInstruction(n, instr);

    // An instruction traced as not executed is only reported to the library and the model; no data
    // is gathered.
    if (instr->u.instr.executed == 0 && plugin_info.has_unexecuted) {
        lib.notExecuted(cpu->session(), n, instr);
        cpu->advanceNotExecuted(n, instr);
        prev_instr_packet = nullptr;
        return;
    }

    TS_Packet data[kPrevDataSlots];
    uint32_t count = 0;
    bool uncorrelated = false;
    uint64_t uncorrelated_at = 0;
    const uint64_t end = rings_.nextPacketNumber();
    for (uint64_t m = n + 1; m < end; ++m) {
        const TS_Packet* p = outputBuffer()->packetByNumber(PacketNumber(m));
        if (!isType(p, TS_PKT_DATA)) continue;
        if (p->u.data.uncorrelated) {
            uncorrelated = true;
            uncorrelated_at = m;
            break;
        }
        data[count++] = *p;
        // The 65th packet triggers the warning and ends collection, but all 65 are still passed to
        // execute.
        if (count == kPrevDataSlots) {
            if (!options_.inRandomDecompression())
                gen_warning("More than 64 loads/stores traced with a single instruction!");
            break;
        }
    }

    if (CpuRegisterState* pc = cpu->pcState()) pc->set(instr->address, n - 1);

    // When the instruction accesses data but none was traced, the library's predicted packets are
    // used instead. work[0] holds the instruction and the library fills work[1..]. k is capped at
    // 64, so data, still empty here, has room for them.
    if (count == 0 && !uncorrelated && (cpu->getInstData(instr)->flags & INST_DATA_ACCESS)) {
        TS_Packet work[kPrevDataSlots];
        work[0] = *instr;
        const uint32_t k = std::min<uint32_t>(
            lib.dataPackets(cpu->session(), n, work, kPrevDataSlots - 1, nullptr), kPrevDataSlots - 1);
        for (uint32_t i = 1; i <= k; ++i) {
            TS_Packet p = work[i];
            p.reconstructed = 1;
            p.u.data.uncorrelated = 0;
            storePacket(p);
            data[count++] = p;
        }
        if (!prev_instr_packet) {
            gen_warning("prev_instr_packet became NULL in reconstruct_prev_inst");
            return;
        }
    }

    cpu->state().current_time = n;
    if (!lib.execute(cpu->session(), n, instr, count ? data : nullptr, count)) cpu->invalidateRegisters();

    // Data from the first uncorrelated packet onward is not tied to the instruction: it goes to
    // dataAccess after execution instead of into execute.
    if (uncorrelated) {
        const uint64_t stop = rings_.nextPacketNumber();
        for (uint64_t m = uncorrelated_at; m < stop; ++m) {
            const TS_Packet* p = outputBuffer()->packetByNumber(PacketNumber(m));
            if (isType(p, TS_PKT_DATA)) cpu->dataAccess(0, p, false, false, false);
        }
    }
    prev_instr_packet = nullptr;
}

// Executes from pc, giving packet number cur to slot pos. The result is 1 when target is reached,
// and 0 when the budget or slots run out or a step fails. It is -1 for an opcode cache miss, a
// fork too deep, a 32-bit address overflow, or an unresolved indirect branch when the product
// switch asks. *count returns the packets written.
int32_t TracePlugin::walkImage(uint64_t pc, uint8_t mode, uint64_t target, bool target_executed,
                               TS_Packet* packets, uint64_t first, uint8_t first_condition, uint32_t* count,
                               CpuStateCheckpoint** link, uint32_t depth)
{
    TracePluginCpu* cpu = cpu_.get();
    const TraceCpuLibraryTable& lib = cpu->library();
    const uint64_t limit = first + std::min<uint32_t>(*count, kMaxWalkBudget);
    uint64_t cur = first;
    uint32_t pos = 0;
    int32_t result = 0;
    const uint32_t family = init_data.cpu_type.cpuMajorType;

    while (cur < limit && pos < kWalkSlots) {
        TS_Packet& in = packets[pos];
        in = TS_Packet{};
        in.type = TS_PKT_INSTRUCTION;
        in.address = pc;
        bool miss = false;
        uint32_t opcode = 0;
        // Mode 0 reads a 32-bit word; other modes read a 16-bit parcel and, for two-parcel
        // encodings, a second parcel into the low half.
        if (mode == 0) {
            opcode = opcode_cache.read32(pc, &miss);
        } else {
            const uint16_t parcel = opcode_cache.read16(pc, &miss);
            bool two = false;
            if (family == TRACE_CPU_FAMILY_PARCEL_NIBBLE) {
                const uint32_t top = parcel >> 12;
                // A top nibble of 1, 3, 5 or 7 marks a two-parcel instruction: 0x3000 is one,
                // 0x2000 is not.
                two = top == 1 || top == 3 || top == 5 || top == 7;
            } else if (family == TRACE_CPU_FAMILY_ARM) {
                // Top bits 111 with bits 12-11 not both zero mean two parcels, so 0xF000 and
                // 0xE800 are 32-bit while 0xE000 is 16-bit.
                two = (parcel & 0xE000) == 0xE000 && (parcel & 0x1800) != 0;
            }
            opcode = parcel;
            if (!miss && two)
                opcode = (static_cast<uint32_t>(parcel) << 16) | opcode_cache.read16(pc + 2, &miss);
        }
        in.u.instr.opcode = opcode;
        in.u.instr.is16bit = mode;
        if (miss) {
            result = -1;
            break;
        }

        // A forced first_condition of 0 or 1 applies only to the first instruction, which is how a
        // fork walks each side; 2 lets the library decide.
        const uint8_t condition =
            (cur == first && first_condition < 2) ? first_condition : lib.condition(cpu->session(), cur, &in);
        // The target is tested before it executes; with unexecuted tracking, its condition must be
        // unknown or match target_executed.
        if (pc == target && (!plugin_info.has_unexecuted || condition == 2 ||
                             condition == static_cast<uint8_t>(target_executed ? 1 : 0))) {
            result = 1;
            break;
        }

        if (condition == 2) {
            if (depth >= kMaxForkDepth) {
                result = -1;
                break;
            }
            // Both sides share the budget still left at the fork and get fresh 200-slot buffers.
            const auto remaining = static_cast<uint32_t>(limit - cur);
            auto k1 = std::make_unique<CpuStateCheckpoint>(&cpu->state());
            cpu->state().setActive(k1.get());
            std::unique_ptr<TS_Packet[]> a1(new TS_Packet[kWalkSlots]);
            uint32_t c1 = remaining;
            const int32_t r1 =
                walkImage(pc, mode, target, target_executed, a1.get(), cur, 0, &c1, &k1->nested, depth + 1);
            // Side 1's changes are undone so side 2 starts from the fork's state; k1 can redo them
            // later.
            k1->undo();
            auto k2 = std::make_unique<CpuStateCheckpoint>(&cpu->state());
            cpu->state().setActive(k2.get());
            std::unique_ptr<TS_Packet[]> a2(new TS_Packet[kWalkSlots]);
            uint32_t c2 = remaining;
            const int32_t r2 =
                walkImage(pc, mode, target, target_executed, a2.get(), cur, 1, &c2, &k2->nested, depth + 1);
            cpu->state().setActive(nullptr);
            const int32_t combined = (r1 == -1 || r2 == -1) ? -1 : r1 + r2;
            // Both sides reached the target, or neither did, so the fork cannot be settled. Side 2
            // is undone too and only the packets before the fork count; two reaching sides give 2,
            // any failure -1.
            if ((r1 == 1) == (r2 == 1)) {
                k2->undo();
                *count = static_cast<uint32_t>(cur - first);
                return combined;
            }
            CpuStateCheckpoint** tail = link;
            while (*tail) tail = &(*tail)->nested;
            uint32_t taken = 0;
            // When side 1 wins, side 2 is undone first and side 1's changes are then reapplied;
            // the winner's packets are copied only up to the slots left.
            if (r1 == 1) {
                taken = std::min<uint32_t>(c1, kWalkSlots - pos);
                std::copy(a1.get(), a1.get() + taken, packets + pos);
                k2->undo();
                k2.reset();
                k1->redo();
                *tail = k1.release();
            } else {
                taken = std::min<uint32_t>(c2, kWalkSlots - pos);
                std::copy(a2.get(), a2.get() + taken, packets + pos);
                k1.reset();
                *tail = k2.release();
            }
            *count = static_cast<uint32_t>(cur - first) + taken;
            return 1;
        }

        cpu->notifyInstruction(cur, &in);
        // Without unexecuted tracking every instruction counts as executed; condition is 0 or 1
        // here, since 2 forked above.
        in.u.instr.executed = plugin_info.has_unexecuted ? condition : 1;
        const InstData inst = *cpu->getInstData(&in);

        if (in.u.instr.executed) {
            // The room is what remains in both the budget and the slots, less the instruction's
            // own slot: with limit - cur = 10 and pos = 195 it is min(9, 4) = 4.
            const auto room =
                static_cast<uint32_t>(std::min<uint64_t>(limit - cur - 1, kWalkSlots - pos - 1));
            const uint32_t k =
                std::min<uint32_t>(lib.dataPackets(cpu->session(), cur, &packets[pos], room, nullptr), room);
            bool taken = false;
            uint64_t next = 0;
            uint8_t next_mode = 0;
            if (inst.branch() && condition != 0) {
                if (inst.hasStaticTarget()) {
                    next = inst.target;
                    next_mode = inst.flags & INST_TARGET_16BIT;
                } else if (!lib.branchTarget(cpu->session(), cur, &in, k > 0, &next, &next_mode)) {
                    // An indirect target the library cannot give ends the walk: the instruction
                    // and its data are counted but not executed.
                    cur += 1 + k;
                    pos += 1 + k;
                    result = trace_product_switch(XSW_AbortReconOnFailedIndirectBranch) ? -1 : 0;
                    break;
                }
                taken = true;
            }
            cpu->state().current_time = cur;
            // A failed execute stops the walk without counting this instruction, leaving result 0.
            if (!lib.execute(cpu->session(), cur, &in, k ? &packets[pos + 1] : nullptr, k)) break;
            if (!taken) {
                pc += inst.size;
                if (!plugin_info.has_64bit_addrs && pc > 0xFFFFFFFFULL) {
                    *count = 0;
                    return -1;
                }
            } else {
                pc = next;
                mode = next_mode;
                if (CpuRegisterState* s = cpu->pcState()) s->set(pc, cur);
            }
            cur += 1 + k;
            pos += 1 + k;
        } else {
            lib.notExecuted(cpu->session(), cur, &in);
            pc += inst.size;
            cpu->advanceNotExecuted(cur, &in);
            cur += 1;
            pos += 1;
        }
    }
    *count = static_cast<uint32_t>(cur - first);
    return result;
}

// Where a gap starts: the last instruction in the buffer and what follows
// it.
struct TracePlugin::GapStart {
    TS_Packet* last = nullptr;  // the last instruction packet
    uint64_t number = 0;        // its packet number
    bool other_after = false;   // packets other than data follow it
    bool syscall = false;       // a system-call exception (ARM) follows it
    bool aborted = false;       // another exception or a discontinuity follows it, or no target is known
    uint64_t sequential = 0;    // the address after it
    uint8_t executed = 0;       // its executed state (2: unknown)
};

// The path chosen from the gap's start to the target.
struct TracePlugin::GapWalk {
    int32_t result = 2;  // as walkImage's
    uint32_t count = 0;
    const TS_Packet* chosen = nullptr;
};

// Fills a trace gap ending at target: it finds the last traced instruction, executes it, then
// walks the image to target. It returns true only when a walk reaches target. Aggressiveness bit 0
// stores even an unreached path, and bit 1 keeps the CPU state after a failure.
bool TracePlugin::reconstructGap(uint64_t target, bool target_executed)
{
    TracePluginCpu* cpu = cpu_.get();
    if (!cpu || !rings_.hasPacketRing()) return false;
    const uint64_t end = rings_.nextPacketNumber();
    GapStart start;
    if (!findGapStart(end, &start)) {
        // With no instruction to start from, the overflow event is still added, except on the
        // first chunk.
        if (decode_info && !decode_info->first_chunk) addEventPacket(TP_EVENT_FIFO_OVERFLOW);
        return false;
    }

    prev_instr_packet = nullptr;
    std::unique_ptr<TS_Packet[]> path1(new TS_Packet[kWalkSlots]);
    std::unique_ptr<TS_Packet[]> path2(new TS_Packet[kWalkSlots]);
    uint64_t next = 0;
    uint8_t mode = 0;
    executeGapStart(&start, path1.get(), &next, &mode);

    GapWalk walk;
    walk.chosen = path1.get();
    if (!start.aborted) {
        if (start.syscall) {
            // After a system call on ARM, the walk resumes at 0x8 in mode 0 instead of after the
            // instruction.
            next = 0x8;
            mode = 0;
        }
        if (CpuRegisterState* pc = cpu->pcState()) pc->set(next, start.number);
        walkGap(start, next, mode, target, target_executed, end, path1.get(), path2.get(), &walk);
    }

    if (walk.result == 1 || (options_.reconstructionAggressiveness() & 1))
        storeGapPath(walk.chosen, walk.count);
    // An unreached target is reported as an overflow, including an aborted start whose result is
    // still 2.
    if (walk.result != 1) {
        addEventPacket(TP_EVENT_FIFO_OVERFLOW);
        if (!(options_.reconstructionAggressiveness() & 2)) cpu->invalidateState();
    }
    return walk.result == 1;
}

bool TracePlugin::findGapStart(uint64_t end, GapStart* start)
{
    // Scans backwards from end - 1 down to first_pnum, with no pass when end equals first_pnum.
    // Flags from every event after the last instruction accumulate.
    for (uint64_t m = end; m-- > outputBuffer()->first_pnum;) {
        TS_Packet* p = outputBuffer()->packetByNumber(PacketNumber(m));
        if (!p) break;
        if (p->type == TS_PKT_INSTRUCTION) {
            start->last = p;
            start->number = m;
            return true;
        }
        if (p->type == TS_PKT_DATA) continue;
        start->other_after = true;
        if (p->type != TS_PKT_EVENT) continue;
        const auto ev = static_cast<uint32_t>(p->u.event);
        const bool exception = ev < TSPE_TABLE_SIZE && tspe_info[ev].exception;
        if (exception) {
            // Event 6 counts as the system call only for the ARM family; any other exception
            // aborts the gap.
            if (ev == 6 && init_data.cpu_type.cpuMajorType == TRACE_CPU_FAMILY_ARM)
                start->syscall = true;
            else
                start->aborted = true;
        } else if (getTSPEDiscontinuity(tspe_info, ev) != 0) {
            start->aborted = true;
        }
    }
    return false;
}

// Copies the last instruction into path[0] and runs it with its data as reconstruct_prev_inst
// does. It then sets *next and *mode to where execution continues.
void TracePlugin::executeGapStart(GapStart* start, TS_Packet* path, uint64_t* next, uint8_t* mode)
{
    TracePluginCpu* cpu = cpu_.get();
    const TraceCpuLibraryTable& lib = cpu->library();
    TS_Packet* last = start->last;
    const uint64_t n = start->number;
    TS_Packet& l0 = path[0];
    l0.type = TS_PKT_INSTRUCTION;
    l0.address = last->address;
    l0.u.instr.opcode = last->u.instr.opcode;
    l0.u.instr.is16bit = last->u.instr.is16bit;
    l0.u.instr.executed = last->u.instr.executed;
    const InstData linst = *cpu->getInstData(last);
    start->sequential = last->address + linst.size;
    start->executed = last->u.instr.executed;
    cpu->notifyInstruction(n, last);

    *next = start->sequential;
    *mode = 0;
    // When the instruction was not executed, the model is told, next stays sequential and no data
    // is used.
    if (start->executed == 0 && plugin_info.has_unexecuted) {
        lib.notExecuted(cpu->session(), n, last);
        return;
    }
    uint64_t dn = 0;
    TS_Packet* d = nextDataPacket(n, &dn);
    if (CpuRegisterState* pc = cpu->pcState()) pc->set(last->address, n - 1);
    const uint32_t k =
        std::min<uint32_t>(lib.dataPackets(cpu->session(), n, path, kWalkSlots - 1, d), kWalkSlots - 1);
    TS_Packet data[kGapDataSlots];
    uint32_t dcount = 0;
    if (d) {
        // The traced packets, their values completed from the library's
        // packets where only those were traced.
        uint32_t i = 0;
        // Traced packet i is paired with library packet path[1 + i] only while i < k. A value
        // traced as missing is filled in, in place, from the library's packet. At most 64 traced
        // packets are collected.
        for (TS_Packet* t = d; t && dcount < kGapDataSlots; t = nextDataPacket(dn, &dn), ++i) {
            if (i < k) {
                const TS_Packet& r = path[1 + i];
                if ((t->u.data.access & TS_ACCESS_VALUE_NOT_TRACED) &&
                    !(r.u.data.access & TS_ACCESS_VALUE_NOT_TRACED)) {
                    t->u.data.value = r.u.data.value;
                    t->u.data.access = static_cast<uint8_t>(t->u.data.access & ~TS_ACCESS_VALUE_NOT_TRACED);
                    t->reconstructed = 1;
                }
            }
            data[dcount++] = *t;
        }
    } else if (k > 0 && !start->other_after) {
        for (uint32_t i = 1; i <= k; ++i) {
            TS_Packet p = path[i];
            p.reconstructed = 1;
            p.u.data.uncorrelated = 0;
            storePacket(p);
            if (dcount < kGapDataSlots) data[dcount++] = p;
        }
    }
    const bool branch = linst.branch();
    uint8_t executed = start->executed;
    // Without unexecuted tracking, the branch condition comes from the library. Otherwise an
    // executed state of 2 counts as taken here, and walkGap also walks the sequential address.
    if (!plugin_info.has_unexecuted && branch) executed = lib.condition(cpu->session(), n, last);
    if (!branch || executed == 0) {
        *next = start->sequential;
    } else if (linst.hasStaticTarget()) {
        *next = linst.target;
        *mode = linst.flags & INST_TARGET_16BIT;
    } else if (!lib.branchTarget(cpu->session(), n, last, k > 0, next, mode)) {
        // An unknown indirect target aborts the gap: the instruction is not executed and no walk
        // follows.
        start->aborted = true;
    }
    if (!start->aborted) {
        cpu->state().current_time = n;
        if (!lib.execute(cpu->session(), n, last, dcount ? data : nullptr, dcount))
            cpu->invalidateRegisters();
    }
}

void TracePlugin::walkGap(const GapStart& start, uint64_t next, uint8_t mode, uint64_t target,
                          bool target_executed, uint64_t end, TS_Packet* path1, TS_Packet* path2,
                          GapWalk* walk)
{
    // When the target is already reached and the condition is known, the result is 1 with an empty
    // path.
    if (next == target && start.executed != 2) {
        walk->result = 1;
        return;
    }
    TracePluginCpu* cpu = cpu_.get();
    const uint32_t budget = std::min<uint32_t>(options_.maxGap(), kMaxWalkBudget);
    const TraceDecodeOptions::TargetReadsOff no_target_reads(options_);
    std::unique_ptr<CpuStateCheckpoint> c1;
    CpuStateCheckpoint* local = nullptr;
    // Only an unknown condition needs a checkpoint at the start; otherwise nested checkpoints go
    // to local and the walk's changes stay applied.
    if (start.executed == 2) {
        c1 = std::make_unique<CpuStateCheckpoint>(&cpu->state());
        cpu->state().setActive(c1.get());
    }
    walk->result = 1;
    if (next != target) {
        walk->count = budget;
        walk->result = walkImage(next, mode, target, target_executed, path1, end, 2, &walk->count,
                                 c1 ? &c1->nested : &local, 0);
    }
    if (start.executed == 2) {
        // The last instruction's condition is unknown: the sequential path
        // is walked too, and the one that reaches the target is kept.
        c1->undo();
        auto c2 = std::make_unique<CpuStateCheckpoint>(&cpu->state());
        cpu->state().setActive(c2.get());
        uint32_t count2 = budget;
        const int32_t result2 = walkImage(start.sequential, mode, target, target_executed, path2, end, 2,
                                          &count2, &c2->nested, 0);
        const int32_t combined = (walk->result == -1 || result2 == -1) ? -1 : walk->result + result2;
        // When exactly one path reached the target and it is path2, its state is already current;
        // otherwise path2 is undone and path1 redone. In every other case both are undone and the
        // count is 0.
        if ((walk->result == 1) != (result2 == 1)) {
            if (result2 == 1) {
                walk->chosen = path2;
                walk->count = count2;
            } else {
                c2->undo();
                c1->redo();
            }
            walk->result = 1;
        } else {
            c2->undo();
            walk->count = 0;
            walk->result = combined;
        }
    }
    cpu->state().setActive(nullptr);
    delete local;
}

// Stores the chosen path as reconstructed packets. Instructions get zero cycles and the last
// timetag and are passed to os_helper. Data is marked correlated and checked by checkTidWrite
// after storing.
void TracePlugin::storeGapPath(const TS_Packet* path, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        TS_Packet p = path[i];
        p.reconstructed = 1;
        if (p.type == TS_PKT_INSTRUCTION) {
            p.u.instr.cycles = 0;
            p.u.instr.timetag = last_timetag;
            if (os_helper) os_helper->instructionTraced(&p);
            storePacket(p);
        } else {
            if (p.type == TS_PKT_DATA) p.u.data.uncorrelated = 0;
            storePacket(p);
            if (p.type == TS_PKT_DATA) checkTidWrite(&p);
        }
    }
}
