/*
 * Turns arrays of trace packets into bytestream records that the decoder reads back. encodeBuffer
 * cuts the packets at marker positions and resets the stream state at each marker.
 * TranslateTracePacketsToBytestream then writes time and mode records as needed, followed by the
 * record for one packet, or one record for a run of packets. Instruction runs whose addresses can
 * be predicted from InstData become blocks with a not-executed mask, and an equal block that
 * follows becomes a pending Repeat count. The last addresses, time, difference and mode are shared
 * between the writers, and any pending repeat must be flushed before a different record is
 * written.
 */
#include "dbserv/trace/trace_plugins/core/trace_bytestream_encoder.h"

#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "shared/gen_time.h"
#include "shared/genout.h"
#include "shared/varne.h"

namespace {

inline bool executed(const TS_Packet* p)
{
    return p->u.instr.executed != 0;
}

// Returns 0 when any of the three time calls fails, so the stats rate printed by encodeBuffer
// becomes 0.0 instead of using a bad elapsed time.
double secondsSince(const time_value& start)
{
    time_value now;
    time_value diff;
    double s = 0;
    if (time_value_now(&now) != 0 || time_value_subtract(&now, &start, &diff) != 0 ||
        time_value_to_seconds(&diff, &s) != 0)
        return 0;
    return s;
}

}  // namespace

TBS_Encoder::TBS_Encoder(bool has_address_spaces, uint64_t default_aid, TraceCpuInterface* cpu, bool)
    : has_address_spaces_(has_address_spaces), default_aid_(default_aid), cpu_(cpu)
{
    // newTrace clears the task first, so reset finds nothing to save and no RecoveredAID is
    // pending at the start.
    newTrace();
    reset();
}

void TBS_Encoder::newTrace()
{
    // Clears the saved task as well, so unlike reset, no RecoveredAID record follows a new trace.
    current_tid_ = saved_tid_ = TBS_NO_TASK;
    current_aid_ = saved_aid_ = TBS_NO_AID;
    restate_ = false;
}

void TBS_Encoder::reset()
{
    // Saves a known task and address space so that the first packet after the reset restates the
    // address space through a RecoveredAID record.
    if (has_address_spaces_ && (current_tid_ != TBS_NO_TASK || current_aid_ != TBS_NO_AID)) {
        saved_tid_ = current_tid_;
        saved_aid_ = current_aid_;
        restate_ = true;
    }
    current_tid_ = TBS_NO_TASK;
    current_aid_ = TBS_NO_AID;
    last_time_known_ = false;
    last_time_ = 0;
    // With these at 0, the next instruction and data deltas are taken from address 0.
    last_instr_addr_ = last_data_addr_ = return_addr_ = 0;
    abs_written_ = false;
    abs_time_ = 0;
    diff_written_ = false;
    diff_ = 0;
    mode_written_ = false;
    mode_ = 0;
    have_last_block_ = false;
    last_block_ = TBS_BlockDesc();
    repeat_count_ = 0;
}

void TBS_Encoder::setBuffer(TBS_StreamBufInterface* buffer)
{
    // A buffer of any other type leaves buf_ null, and encodeBuffer then writes nothing.
    buf_ = dynamic_cast<TBS_Stream_Buf*>(buffer);
}

// ---- One buffer --------------------------------------------------------------------------

void TBS_Encoder::encodeBuffer(const TS_Packet* packets, uint32_t count, const TS_Marker* markers,
                               uint32_t marker_count)
{
    if (!buf_) return;
    const bool stats = trace_product_switch(XSW_TraceBytestreamStats);
    time_value start;
    // If reading the clock fails, start is default-constructed and the elapsed time is measured
    // from that value.
    if (stats && time_value_now(&start) != 0) start = time_value();
    const uint8_t* first_byte = buf_->cursor;

    // Markers are only written when the separate marker stream switch is on.
    if (!trace_product_switch(XSW_TraceSeparateMarkerStream) || !markers) marker_count = 0;
    if (!packets) count = 0;
    varne_log_printf("Bytestream", "encode: num=%u num_mkrs=%u", count, marker_count);

    dropped_ = 0;
    bool markers_dropped = false;
    const TS_Packet* end = packets + count;
    const TS_Packet* p = packets;
    uint32_t mi = 0;
    // A marker at or past count yields end as its stop, so it is only handled after the packet
    // loop.
    auto nextStop = [&]() {
        return mi < marker_count && markers[mi].start_pnum < count ? packets + markers[mi].start_pnum : end;
    };
    const TS_Packet* stop = nextStop();
    while (p < end) {
        // All markers at or before p are written before packet p. Two markers at position 0, for
        // example, both come before the first packet. Each one flushes the repeat it would
        // otherwise split and resets the state, so the segment after it does not depend on earlier
        // state.
        while (p >= stop && stop != end) {
            flushRepeat();
            if (!buf_->addMarker(markers[mi])) markers_dropped = true;
            varne_log_string("Bytestream", "encode: resetting because of a marker");
            reset();
            ++mi;
            stop = nextStop();
        }
        const TS_Packet* before = p;
        // Consumes one packet or one whole run, never past stop.
        TranslateTracePacketsToBytestream(&p, stop);
        // No progress means the buffer has less than TBS_MAX_STEP_BYTES of room, or has no buffer
        // at all.
        if (p == before) break;  // the stream buffer is full
    }
    flushRepeat();
    if (p < end) {
        // Every packet not reached counts as dropped.
        dropped_ = static_cast<uint32_t>(end - p);
        gen_error("plugin alt_packets buffer filled.");
    }
    // The markers at or beyond the count follow the last record; when the
    // stream was cut short, those past its last packet are dropped.
    const uint64_t written = static_cast<uint64_t>(p - packets);
    for (; mi < marker_count; ++mi) {
        // After a cut, a marker past the written count is dropped. For example, with count 10 and
        // 6 packets written, a marker at 8 is dropped while a marker at 6 is kept.
        if ((p < end && markers[mi].start_pnum > written) || !buf_->addMarker(markers[mi]))
            markers_dropped = true;
    }
    if (markers_dropped) gen_warning("bytestream marker area full or stream cut short: markers dropped");

    if (stats) {
        const uint32_t bytes = static_cast<uint32_t>(buf_->cursor - first_byte);
        if (count || marker_count || bytes) {
            // The packets-per-second figure is 0.0 when the elapsed time is not positive.
            const double s = secondsSince(start);
            gen_info(
                "compacted %lu bytes of packet data into %lu bytes of bytestream (%lu bytes of marker data) "
                "in "
                "%.6f sec; %.6f packets/sec",
                count * 32u, bytes, marker_count * 40u, s, s > 0 ? count / s : 0.0);
        }
    }
    varne_log_string("Bytestream", "encode: done");
}

// ---- One packet ----------------------------------------------------------------------------

void TBS_Encoder::TranslateTracePacketsToBytestream(const TS_Packet** cursor, const TS_Packet* end)
{
    const TS_Packet* p = *cursor;
    // Writes nothing unless a whole step fits. The unchanged cursor is how encodeBuffer detects
    // that the buffer is full.
    if (!buf_ || p >= end || buf_->room() < TBS_MAX_STEP_BYTES) return;
    // Counts the head packet here. The followers of a block or run are added by the writers and by
    // flushRepeat.
    buf_->packet_count++;

    // The time comes first so that it applies to the record that follows.
    if (TS_Packet_has_timestamp(p)) writeTime(p, end);

    // The first packet after a reset always gets a mode record, which also zeroes the address
    // bases. A non-instruction packet ends any pending repeat, while an instruction packet leaves
    // the repeat open so that an equal block can extend it.
    if (!mode_written_) {
        flushRepeat();
        writeMode(p->type == TS_PKT_INSTRUCTION ? p->u.instr.is16bit : 0);
    } else if (p->type != TS_PKT_INSTRUCTION) {
        flushRepeat();
    }

    // Restates the address space saved by reset, once, before the first record after the reset.
    if (has_address_spaces_ && current_aid_ == TBS_NO_AID && restate_) {
        varne_log_printf("Bytestream", "encode: emitting RecoveredAID (aid=0x%llx)",
                         static_cast<unsigned long long>(saved_aid_));
        current_aid_ = saved_aid_;
        if (cpu_) cpu_->setCurrentAddressSpace(saved_aid_);
        flushRepeat();
        buf_->putByte(TBS_RecoveredAID);
        buf_->putU64(saved_aid_);
        restate_ = false;
    }

    switch (p->type) {
        case TS_PKT_INSTRUCTION:
            // A change of instruction size mode needs a mode record, which also resets the deltas
            // to start from 0.
            if (p->u.instr.is16bit != mode_) {
                flushRepeat();
                writeMode(p->u.instr.is16bit);
            }
            // Instruction and data writers move the cursor themselves and note their own times, so
            // they return before the shared tail.
            writeInstructions(cursor, end);
            return;
        case TS_PKT_DATA:
            writeData(cursor, end);
            return;
        case TS_PKT_EVENT:
            buf_->putByte(TBS_Event);
            buf_->putByte(static_cast<uint8_t>(p->u.event));
            break;
        case TS_PKT_TEXT_CONTINUATION:
        case TS_PKT_TEXT:
            buf_->putByte(p->type == TS_PKT_TEXT ? TBS_TextStart : TBS_TextContinuation);
            buf_->putBytes(p->u.rawdata, sizeof p->u.rawdata);
            break;
        case TS_PKT_PID:
        case TS_PKT_CHUNK_END_TASK:
            writeTask(p);
            break;
        case TS_PKT_EXTENDED_OPCODE: {
            // The data bytes follow the count as written (its low byte), so
            // that a reader always finds the next record.
            const uint8_t c = static_cast<uint8_t>(p->u.extended_opcode.num_bytes);
            buf_->putByte(TBS_ExtendedOpcode);
            buf_->putByte(c);
            buf_->putBytes(p->u.extended_opcode.data,
                           c < TBS_MAX_EXTENDED_OPCODE_BYTES ? c : TBS_MAX_EXTENDED_OPCODE_BYTES);
            break;
        }
        case TS_PKT_REGISTER:
            buf_->putByte(TBS_RegisterValue);
            buf_->putInt(static_cast<int64_t>(p->u.regval.value));
            buf_->putInt(p->u.regval.regnum);
            buf_->putByte(p->u.regval.size);
            buf_->putByte(p->u.regval.access);
            break;
        case TS_PKT_RAW_TRACE: {
            const uint8_t s = p->u.raw_trace_packet.size;
            buf_->putByte(TBS_RawTraceBytes);
            buf_->putByte(s);
            // The whole size byte is written, but only its count bits give the number of data
            // bytes that follow.
            buf_->putBytes(p->u.raw_trace_packet.data, s & TS_RAW_COUNT_MASK);
            break;
        }
        case TS_PKT_FUNCTION_EVENT:
            buf_->putByte(TBS_FunctionEvent);
            buf_->putInt(static_cast<int64_t>(p->address));
            buf_->putByte(static_cast<uint8_t>(p->u.fn_event.type));
            break;
        case TS_PKT_ADDRESS_SYNC:
            buf_->putByte(TBS_AddressSync);
            buf_->putInt(static_cast<int64_t>(p->address));
            break;
        case TS_PKT_CLOCK_SYNC:
            buf_->putByte(TBS_ClockSync);
            buf_->putInt(static_cast<int64_t>(TS_ClockSync_seconds(p->u.clock_sync.wallclock)));
            buf_->putInt(TS_ClockSync_microseconds(p->u.clock_sync.wallclock));
            break;
        default:
            gen_warning("Unknown TracePacket type in TranslateTracePacketsToBytestream");
            break;
    }
    if (TS_Packet_has_timestamp(p)) noteTime(TS_Packet_get_timestamp(p));
    *cursor = p + 1;
}

// ---- Time, mode, repeats -------------------------------------------------------------------

void TBS_Encoder::writeTime(const TS_Packet* p, const TS_Packet* end)
{
    uint64_t t = TS_Packet_get_timestamp(p);
    // The reader refuses an absolute time below the last one: a packet
    // whose time went backwards is written at the last time.
    if (last_time_known_ && t < last_time_) t = last_time_;

    // A new absolute time when the reader's last time plus difference would
    // not give t, or when no difference was written yet for it to add.
    bool need_abs = !abs_written_ || (last_time_known_ && (!diff_written_ || t != last_time_ + diff_));
    bool need_diff = false;
    uint64_t d = 0;
    // Looks only at the next packet that has a timestamp. For example, with t=100 and a difference
    // of 4 already written, a next time of 104 needs nothing new, while 106 writes
    // AbsTimetagAndDiff(100, 6).
    for (const TS_Packet* q = p + 1; q < end; ++q) {
        if (!TS_Packet_has_timestamp(q)) continue;
        d = TS_Packet_get_timestamp(q) - t;
        if (!diff_written_ || d != diff_) {
            need_abs = true;
            // A difference of 0 is never written (the reader refuses it): a
            // tied time gets an absolute time of its own instead.
            need_diff = d != 0;
        }
        break;
    }
    if (!need_abs) return;
    flushRepeat();
    if (need_diff) {
        buf_->putByte(TBS_AbsTimetagAndDiff);
        buf_->putU64(t);
        buf_->putInt(static_cast<int64_t>(d));
        diff_written_ = true;
        diff_ = d;
    } else {
        buf_->putByte(TBS_AbsTimetag);
        buf_->putU64(t);
    }
    abs_written_ = true;
    abs_time_ = t;
    last_time_known_ = false;
}

void TBS_Encoder::noteTime(uint64_t t)
{
    if (last_time_known_ && t < last_time_) {
        // Warns only once for as long as the flag behind backwards_warned_ stays set.
        if (!*backwards_warned_) {
            *backwards_warned_ = true;
            gen_warning("Timetags went backwards in encoder");
        }
        t = last_time_;
    }
    last_time_ = t;
    last_time_known_ = true;
}

void TBS_Encoder::writeMode(uint8_t mode)
{
    buf_->putByte(TBS_CpuMode);
    buf_->putByte(mode);
    mode_written_ = true;
    mode_ = mode;
    // After a mode record, the next instruction, data and return addresses are counted from 0.
    last_instr_addr_ = last_data_addr_ = return_addr_ = 0;
}

void TBS_Encoder::flushRepeat()
{
    if (!repeat_count_) return;
    buf_->putByte(TBS_Repeat);
    buf_->putInt(repeat_count_);
    // Each repeat stands for the head packet plus the followers. For example, 2 repeats of a block
    // with 3 followers add 6 here, and Translate has already counted the 2 heads, giving 8 = 2×4
    // in total.
    buf_->packet_count += static_cast<uint64_t>(repeat_count_) * last_block_.followers;
    repeat_count_ = 0;
}

// ---- Instructions --------------------------------------------------------------------------

const InstData* TBS_Encoder::instData(const TS_Packet* p)
{
    // Needs cpu_, which is why writeInstructions only calls it when cpu_ is set. An instruction
    // that writes a return address sets return_addr_ for the return checks made later.
    const InstData* id = cpu_->getInstData(p);
    if (id->writesReturn()) return_addr_ = p->address + id->size;
    return id;
}

void TBS_Encoder::putBody(const TBS_BlockDesc& d)
{
    buf_->putByte(d.flags);
    buf_->putInt(d.delta);
    // The cycles field is written only when the flags say it is present.
    if (d.flags & TBS_FLAG_CYCLES) buf_->putInt(d.cycles);
}

void TBS_Encoder::writeInstructions(const TS_Packet** cursor, const TS_Packet* end)
{
    const TS_Packet* p = *cursor;
    TBS_BlockDesc desc;
    // The flags hold the size-mode bits, the executed bit and whether cycles are present.
    desc.flags = static_cast<uint8_t>((p->u.instr.is16bit & TBS_FLAG_SIZE_MASK) |
                                      (executed(p) ? TBS_FLAG_EXECUTED : 0) |
                                      (p->u.instr.cycles ? TBS_FLAG_CYCLES : 0));
    desc.delta = static_cast<int64_t>(p->address - last_instr_addr_);
    desc.cycles = p->u.instr.cycles;

    uint32_t n = 0;
    uint64_t m = 0;
    if (cpu_ && p + 1 < end) {
        const TS_Packet* next = p + 1;
        const uint64_t d = next->u.instr.timetag - p->u.instr.timetag;
        // Followers take their times from the written difference: without
        // it (a tie is never written) there is no block.
        if (next->type != TS_PKT_INSTRUCTION || !diff_written_ || d != diff_) {
            (void)instData(p);
        } else {
            // k counts conditional instructions, and each one takes a mask slot whose bit set
            // means "not executed". n counts followers, and cur is the packet just added.
            uint32_t k = 0;
            const TS_Packet* cur = p;
            for (;;) {
                const InstData* id = instData(cur);
                const TS_Packet* q = cur + 1;
                const uint64_t fall = cur->address + id->size;
                // A not-executed instruction can only be expressed when it is conditional, and the
                // reader then continues at the fall-through address. Otherwise, or when the 64
                // mask slots are used up, cur is taken back out of the block.
                if (!executed(cur)) {
                    if (!id->conditional()) {
                        if (n) --n;
                        break;
                    }
                    if (k >= 64) {
                        if (n) --n;
                        break;
                    }
                    m |= 1ULL << k;
                    ++k;
                    if (q >= end || q->address != fall) break;
                } else if (q >= end) {
                    break;
                }
                // Followers must keep the same size mode and cycles, and their time must step by
                // exactly d.
                if (q->type != TS_PKT_INSTRUCTION || q->u.instr.timetag != cur->u.instr.timetag + d ||
                    q->u.instr.is16bit != cur->u.instr.is16bit || q->u.instr.cycles != cur->u.instr.cycles)
                    break;
                if (executed(cur)) {
                    if (id->conditional()) {
                        const bool at_target = id->hasStaticTarget() && id->target == q->address;
                        // For example, a branch at 0x100 of size 4 with its target at 0x200,
                        // followed by 0x104, is recorded as not executed.
                        if (id->branch() && q->address == fall && !at_target) {
                            // Written as not executed: the reader then goes
                            // on at the fall-through address.
                            if (k >= 64) {
                                if (n) --n;
                                break;
                            }
                            m |= 1ULL << k;
                            ++k;
                        } else if (id->branch()) {
                            if (id->hasStaticTarget()) {
                                if (q->address != id->target) break;
                            } else if (id->returns()) {
                                if (q->address != return_addr_) break;
                            } else {
                                break;
                            }
                            ++k;
                        } else {
                            ++k;
                        }
                    } else {
                        // An unconditional instruction must be followed by its target, its return
                        // address or its fall-through address.
                        const uint64_t expected = id->hasStaticTarget() ? id->target
                                                  : id->returns()       ? return_addr_
                                                                        : fall;
                        if (q->address != expected) break;
                    }
                }
                ++n;
                cur = q;
            }
        }
    }

    // A lone instruction is written as a single Instr record, with no repeat.
    if (n == 0) {
        flushRepeat();
        buf_->putByte(TBS_Instr);
        putBody(desc);
        last_block_ = desc;
        have_last_block_ = true;
        last_instr_addr_ = p->address;
        noteTime(p->u.instr.timetag);
        *cursor = p + 1;
        return;
    }

    desc.followers = n;
    desc.mask = m;
    // An equal descriptor, for example the same loop body at the same delta, only counts one more
    // repeat.
    if (have_last_block_ && desc == last_block_) {
        ++repeat_count_;
    } else {
        flushRepeat();
        // More than 255 followers need the long form with a full count. A non-zero mask needs the
        // masked form, and any other block uses a one-byte count.
        if (n > 255) {
            buf_->putByte(TBS_InstrBlockLong);
            putBody(desc);
            buf_->putInt(n);
            buf_->putInt(static_cast<int64_t>(m));
        } else if (m) {
            buf_->putByte(TBS_InstrBlockMasked);
            putBody(desc);
            buf_->putByte(static_cast<uint8_t>(n));
            buf_->putInt(static_cast<int64_t>(m));
        } else {
            buf_->putByte(TBS_InstrBlock);
            putBody(desc);
            buf_->putByte(static_cast<uint8_t>(n));
        }
        buf_->packet_count += n;
        last_block_ = desc;
        have_last_block_ = true;
    }
    // The next delta is measured from the block's last instruction, so a loop repeats with the
    // same delta.
    last_instr_addr_ = p[n].address;
    noteTime(p[n].u.instr.timetag);
    *cursor = p + n + 1;
}

// ---- Data ------------------------------------------------------------------------------------

void TBS_Encoder::writeData(const TS_Packet** cursor, const TS_Packet* end)
{
    const TS_Packet* p = *cursor;
    const uint8_t access = p->u.data.access;
    const uint8_t size = p->u.data.size;
    const uint8_t unc = p->u.data.uncorrelated;
    uint32_t n = 0;
    // A run takes following packets with the same access, size and uncorrelated flag, each exactly
    // size bytes after the one before, up to TBS_MAX_DATA_RUN_FOLLOWERS. For example, reads at
    // 0x1000, 0x1004 and 0x1008 of size 4 give n=2.
    for (const TS_Packet* q = p + 1; q < end && n < TBS_MAX_DATA_RUN_FOLLOWERS; ++q) {
        if (q->type != TS_PKT_DATA || q->u.data.access != access || q->u.data.size != size ||
            q->u.data.uncorrelated != unc || q->address != q[-1].address + size)
            break;
        ++n;
    }
    // The data base is the run's first address, not its last.
    const int64_t delta = static_cast<int64_t>(p->address - last_data_addr_);
    last_data_addr_ = p->address;
    // The short codes only cover plain correlated reads and writes.
    const bool rw = unc == 0 && (access == TBS_ACCESS_READ || access == TBS_ACCESS_WRITE);

    if (n == 0) {
        // The one-packet codes cover sizes 1 to 8; any other size is a
        // DataAccess record (code 26 plus the size would be DataRun).
        if (rw && size >= 1 && size <= 8) {
            buf_->putByte(static_cast<uint8_t>(
                (access == TBS_ACCESS_READ ? TBS_DataRead - 1 : TBS_DataWrite - 1) + size));
            buf_->putInt(delta);
            buf_->putInt(static_cast<int64_t>(p->u.data.value));
        } else {
            buf_->putByte(TBS_DataAccess);
            buf_->putInt(delta);
            buf_->putByte(access);
            buf_->putByte(size);
            buf_->putByte(unc);
            if (!(access & TBS_ACCESS_NO_VALUE)) buf_->putInt(static_cast<int64_t>(p->u.data.value));
        }
        *cursor = p + 1;
        return;
    }

    bool values = true;
    // The four sized run codes leave out the access, size and flag bytes.
    if (rw && (size == 4 || size == 8)) {
        const uint8_t code = access == TBS_ACCESS_READ ? (size == 4 ? TBS_DataRunRead4 : TBS_DataRunRead8)
                                                       : (size == 4 ? TBS_DataRunWrite4 : TBS_DataRunWrite8);
        buf_->putByte(code);
        buf_->putInt(delta);
        buf_->putByte(static_cast<uint8_t>(n));
    } else {
        buf_->putByte(TBS_DataRun);
        buf_->putByte(access);
        buf_->putByte(size);
        buf_->putByte(unc);
        buf_->putInt(delta);
        buf_->putByte(static_cast<uint8_t>(n));
        // No values are written when the access has the no-value bit set.
        values = !(access & TBS_ACCESS_NO_VALUE);
    }
    if (values)
        for (uint32_t i = 0; i <= n; ++i) buf_->putInt(static_cast<int64_t>(p[i].u.data.value));
    // Only the followers are added, because Translate already counted the head.
    buf_->packet_count += n;
    *cursor = p + n + 1;
}

// ---- Tasks -------------------------------------------------------------------------------------

void TBS_Encoder::writeTask(const TS_Packet* p)
{
    const uint64_t tid = p->u.pid.tid;
    // The default address space is written as 0.
    const uint64_t aid = p->u.pid.aid == default_aid_ ? 0 : p->u.pid.aid;
    const bool change = p->type == TS_PKT_PID;
    buf_->putByte(change ? TBS_PidChange : TBS_TaskAtChunkEnd);
    // Keeps the offset of the tid field of the first TaskAtChunkEnd in the buffer; 0 means no such
    // record yet.
    if (!change && buf_->fixup_offset == 0)
        buf_->fixup_offset = static_cast<uint32_t>(buf_->cursor - buf_->data_start);
    buf_->putU64(tid);
    buf_->putU64(aid);
    current_tid_ = tid;
    current_aid_ = aid;
    // Only a PID change registers a pid entry and switches the CPU's address space.
    if (change) {
        buf_->addPidEntry(tid, aid);
        if (cpu_) cpu_->setCurrentAddressSpace(aid);
    }
    // An explicit task record makes a pending RecoveredAID unnecessary.
    restate_ = false;
}
