// Seeded self-validation of gap reconstruction: packets of a completely
// decoded stretch are added again with pseudo-random gaps cut into them;
// each gap is filled by reconstructGap and what it produced is compared with
// what was cut out. Every difference is reported with the seed and the gap's
// number, so that a run can be repeated exactly.
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_cpu.h"
#include "shared/gen_sort.h"
#include "shared/genout.h"

// Compares a skipped value with a reconstructed one. Equal sizes compare only the low size×8 bits
// (size 2 masks 0xFFFF, size 8 or more the whole value). A 4-byte value matches the upper or the
// lower half of an 8-byte one, as upper_half chooses. Any other pair of sizes fails.
bool dataValuesMatch(const TS_Packet* a, const TS_Packet* b, bool upper_half)
{
    const uint8_t sa = a->u.data.size;
    const uint8_t sb = b->u.data.size;
    if (sa == sb) {
        const uint64_t mask = sa >= 8 ? ~0ULL : (1ULL << (sa * 8u)) - 1;
        return (a->u.data.value & mask) == (b->u.data.value & mask);
    }
    if (sa == 4 && sb == 8) {
        const uint64_t half = upper_half ? b->u.data.value >> 32 : b->u.data.value & 0xFFFFFFFFULL;
        return (a->u.data.value & 0xFFFFFFFFULL) == half;
    }
    return false;
}

namespace {
struct Hex {
    char buf[24];
    explicit Hex(uint64_t v) { gen_str64(buf, v, 'x'); }
};
}  // namespace

// Feeds a packet back through the same add calls that decoding uses. With variable-length
// instructions the is16bit field carries the size itself; otherwise the size is 2 or 4.
// Chunk-end-task packets are dropped.
void TracePlugin::validationAdd(const TS_Packet& p)
{
    switch (p.type) {
        case TS_PKT_INSTRUCTION: {
            uint32_t size = 4;
            if (cpu_ && cpu_->hasVariableLengthInstructions())
                size = p.u.instr.is16bit;
            else if (p.u.instr.is16bit)
                size = 2;
            addInstructionPacket(p.address, p.u.instr.opcode, size, p.u.instr.executed != 0 ? 1 : 0, 1, 0,
                                 false);
            break;
        }
        case TS_PKT_DATA:
            addDataPacket(p.u.data.access, p.address, p.u.data.size, p.u.data.value, 0);
            break;
        case TS_PKT_PID:
            addPIDPacket(p.u.pid.tid, p.u.pid.aid, true, false);
            break;
        case TS_PKT_EVENT:
            addEventPacket(static_cast<uint32_t>(p.u.event));
            break;
        case TS_PKT_CHUNK_END_TASK:
            break;
        default:
            reconstruct_prev_inst();
            storePacket(p);
            break;
    }
}

// One gap cut into the packets: where the skipped packets end and the
// instruction the reconstruction must reach.
struct TracePlugin::ValidationGap {
    uint32_t end = 0;  // index of the target instruction
    bool cancelled = false;
    bool resumed = false;
    uint64_t first_skipped = 0;  // address of the first skipped instruction
    uint64_t target = 0;
    bool target_executed = false;
};

void TracePlugin::validateReconstruction(const TS_Packet* packets, int32_t count)
{
    // Nothing is checked without packets or without a packet ring to write to.
    if (!packets || count <= 0 || !rings_.hasPacketRing()) return;
    const auto total = static_cast<uint32_t>(count);
    uint32_t i = 0;
    while (i < total) {
        // Each round draws a new keep count, gap length and cut choice. Keep grows in steps of
        // 2147483 (10,000,000 gives 5), the gap length in steps of 85899345, and cut_early is
        // false only for values below 1073741823.
        const uint32_t keep = static_cast<uint32_t>(gen_random()) / 2147483u + 1;
        const uint32_t gap_length = static_cast<uint32_t>(gen_random()) / 85899345u + 1;
        const bool cut_early = static_cast<uint32_t>(gen_random()) / 1073741823u != 0;

        // Re-adds packets until keep instructions have passed, the last of them included.
        for (uint32_t passed = 0; i < total && passed < keep; ++i) {
            if (packets[i].type == TS_PKT_INSTRUCTION) ++passed;
            validationAdd(packets[i]);
        }
        // Without an early cut, the packets after the last kept instruction are added too, so that
        // the gap starts at an instruction.
        if (!cut_early) {
            for (; i < total && packets[i].type != TS_PKT_INSTRUCTION; ++i) validationAdd(packets[i]);
        }

        const uint32_t gap_start = i;
        // The output count is taken before reconstruction, so that the check looks only at what
        // the reconstruction adds.
        const uint32_t out_start = outputPacketCount();
        const ValidationGap gap = findValidationGap(packets, total, gap_start, gap_length);
        // A gap that meets an exception or discontinuity event is dropped, and the next round
        // restarts from its start, keeping at least one instruction, so the loop still advances.
        if (gap.cancelled) {
            i = gap_start;
            continue;
        }
        // When the packets end inside the gap, validation stops without reconstructing it.
        if (!gap.resumed) return;  // the packets ran out inside the gap
        i = gap.end;

        (void)reconstructGap(gap.target, gap.target_executed);
        checkValidationGap(gap, packets + gap_start, gap.end - gap_start, out_start);
        // Messages name gaps by this number, so it advances once per checked gap.
        check_.nextGap();
    }
}

// Passes over length instructions from start and makes the next one the target. With length 2 and
// instructions A, B, C, first_skipped is A, the target is C, and end is C's index. End is total
// when the packets run out.
TracePlugin::ValidationGap TracePlugin::findValidationGap(const TS_Packet* packets, uint32_t total,
                                                          uint32_t start, uint32_t length) const
{
    ValidationGap gap;
    bool have_first = false;
    uint32_t j = start;
    for (; j < total; ++j) {
        const TS_Packet& p = packets[j];
        if (p.type == TS_PKT_EVENT) {
            const auto ev = static_cast<uint32_t>(p.u.event);
            if ((ev < TSPE_TABLE_SIZE && tspe_info[ev].exception) ||
                getTSPEDiscontinuity(tspe_info, ev) != 0) {
                gap.cancelled = true;
                break;
            }
        } else if (p.type == TS_PKT_INSTRUCTION) {
            if (length == 0) {
                gap.target = p.address;
                gap.target_executed = p.u.instr.executed != 0;
                gap.resumed = true;
                break;
            }
            if (!have_first) {
                have_first = true;
                gap.first_skipped = p.address;
            }
            --length;
        }
    }
    gap.end = j;
    return gap;
}

// Pairs each new output packet with the next skipped packet of the same type, passing over skipped
// packets of other types. A skipped instruction it meets that way is reported and used up. A FIFO
// overflow event in the output ends the comparison and suppresses the tail handling.
void TracePlugin::checkValidationGap(const ValidationGap& gap, const TS_Packet* skipped, uint32_t nskipped,
                                     uint32_t out_start)
{
    const uint32_t seed = check_.seed();
    bool reported = false;
    uint32_t exec_mismatches = 0;
    bool fifo = false;
    uint32_t pos = 0;
    // Every message starts with the seed and the gap number, so a failing run can be repeated, and
    // it marks the gap as reported.
    const auto say = [&](const char* fmt, auto... args) {
        gen_message(fmt, seed, static_cast<int32_t>(check_.gap()), args...);
        reported = true;
    };
    const uint32_t out_end = outputPacketCount();
    if (out_end == out_start) {
        // Empty output is an error only when the first skipped instruction differs from the target
        // address.
        if (gap.first_skipped != gap.target) say("Seed 0x%x, Gap %d: reconstruction did nothing.\n");
    }
    for (uint32_t k = out_start; k < out_end && !fifo; ++k) {
        const TS_Packet& a = outputBuffer()->begin[k];
        if (a.type == TS_PKT_EVENT && a.u.event == static_cast<int32_t>(TP_EVENT_FIFO_OVERFLOW)) {
            fifo = true;
            break;
        }
        // Once the skipped packets are used up, the remaining output packets go unpaired; the
        // surplus was already reported.
        if (pos >= nskipped) continue;
        const TS_Packet* s = nullptr;
        while (pos < nskipped) {
            const TS_Packet& c = skipped[pos++];
            if (c.type == a.type) {
                s = &c;
                break;
            }
            if (c.type == TS_PKT_INSTRUCTION) {
                say("Seed 0x%x, Gap %d: Instruction at 0x%s skipped by reconstruction.\n",
                    Hex(c.address).buf);
                break;
            }
            if (pos == nskipped) {
                say("Seed 0x%x, Gap %d: extra packets reconstructed.\n");
                break;
            }
        }
        if (!s) continue;
        if (a.type == TS_PKT_INSTRUCTION) {
            if (a.address == s->address) {
                // When the trace marks unexecuted instructions, a differing executed flag is only
                // counted, and the length check is then not made.
                if (plugin_info.has_unexecuted && a.u.instr.executed != s->u.instr.executed)
                    ++exec_mismatches;
                else if (a.u.instr.is16bit != s->u.instr.is16bit)
                    say("Seed 0x%x, Gap %d: Opcode length mismatch.\nPC = 0x%s, reconstructed %d, should "
                        "have "
                        "been %d\n",
                        Hex(a.address).buf, static_cast<int32_t>(a.u.instr.is16bit),
                        static_cast<int32_t>(s->u.instr.is16bit));
            } else if (a.address == init_data.dotsyscall_addr) {
                // An instruction at the syscall address is let through: pos is stepped back so the
                // skipped packet is still there for the next output packet.
                --pos;  // let through without using up the skipped one
            } else {
                say("Seed 0x%x, Gap %d: PC Mismatch.\nReconstructed 0x%s , should have been 0x%s\n",
                    Hex(a.address).buf, Hex(s->address).buf);
            }
        } else if (a.type == TS_PKT_DATA) {
            if (a.address == s->address) {
                // Values marked as not traced are not compared; big-endian targets match a 4-byte
                // value against the upper half of an 8-byte one.
                if (!(a.u.data.access & TS_ACCESS_VALUE_NOT_TRACED) &&
                    !dataValuesMatch(s, &a, init_data.bigendian))
                    say("Seed 0x%x, Gap %d: Data value Mismatch.\nReconstructed 0x%s, should have been "
                        "0x%s\n",
                        Hex(a.u.data.value).buf, Hex(s->u.data.value).buf);
            } else {
                say("Seed 0x%x, Gap %d: Data addr Mismatch.\nReconstructed 0x%s, should have been 0x%s\n",
                    Hex(a.address).buf, Hex(s->address).buf);
            }
        }
    }

    bool early = false;
    if (!fifo) {
        // The skipped packets that were never paired are added to the output, so the stream stays
        // complete. An unpaired instruction is reported until one at the target address appears;
        // that means reconstruction stopped at an earlier visit of the target, and the later ones
        // are passed over.
        for (; pos < nskipped; ++pos) {
            const TS_Packet& s = skipped[pos];
            if (s.type == TS_PKT_INSTRUCTION && !early) {
                if (s.address == gap.target)
                    early = true;
                else
                    say("Seed 0x%x, Gap %d: Instruction at 0x%s not reconstructed.\n", Hex(s.address).buf);
            }
            // Events and chunk ends are stored as they are, because validationAdd would drop chunk
            // ends.
            if (s.type == TS_PKT_EVENT || s.type == TS_PKT_CHUNK_END_TASK) {
                reconstruct_prev_inst();
                storePacket(s);
            } else {
                validationAdd(s);
            }
        }
    }
    // Execution mismatches become an error only when reconstruction did not stop early. Any
    // message adds an error event; otherwise mismatches or an early stop add a warning event.
    if (exec_mismatches && !early)
        say("Seed 0x%x, Gap %d: %d Execution mismatches.\n", static_cast<int32_t>(exec_mismatches));
    if (reported)
        addEventPacket(TP_EVENT_ERROR);
    else if (exec_mismatches || early)
        addEventPacket(TP_EVENT_WARNING);
}
