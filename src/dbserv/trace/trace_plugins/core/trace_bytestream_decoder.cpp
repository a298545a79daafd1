/*
 * Turns a bytestream back into trace packets and checks them against the packets it was encoded
 * from. decode reads whole records through readRecord, which dispatches to the time, instruction,
 * data and single-packet readers. Instruction blocks expand in emitBlock, which takes each
 * instruction from findNode; findNode follows the node graph and otherwise fetches opcode bytes
 * through readCode from the opcode cache. Each address space has its own graph, whose nodes link
 * to the node that followed them, per executed state. switchAddressSpace parks the current node of
 * one space and resumes that of the other. TBS_CheckBytestream drives decode in chunks and
 * compares the results with comparePackets.
 */
#include "dbserv/trace/trace_plugins/core/trace_bytestream_decoder.h"

#include <cstring>
#include <vector>

#include "dbserv/trace/trace_plugins/core/opcode_cache.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "shared/gen_time.h"
#include "shared/genout.h"
#include "shared/varne.h"
#include "tcserv/tcs_entity.h"

// ---- Instruction graphs ------------------------------------------------------------------

size_t TBS_InstInfoMaps::totalSize() const
{
    size_t n = 0;
    for (const auto& [aid, map] : maps) n += map.size();
    return n;
}

void TBS_InstInfoMaps::clear()
{
    // The parked nodes go together with the maps, because they point at nodes inside them.
    left_nodes.clear();
    maps.clear();
}

bool TBS_InstInfoMaps::checkSize()
{
    const size_t n = totalSize();
    varne_log_printf("Bytestream", "decode: inst_info_maps total_size=%u", static_cast<uint32_t>(n));
    // Returns true only when the node count over all address spaces was above the limit and the
    // graphs were cleared.
    if (n <= limit) return false;
    clear();
    varne_log_string("Bytestream", "decode: inst_info_maps cleared");
    return true;
}

// ---- Set-up --------------------------------------------------------------------------------

TBS_Decoder::TBS_Decoder()
{
    sentinel_.address = 0xFFFFFFFFULL;
    // The sentinel links to itself on both paths, so a link taken from it is never null; findNode
    // treats reaching it as a miss.
    sentinel_.next[0] = sentinel_.next[1] = &sentinel_;
    reset();
}

void TBS_Decoder::setup(const Setup& s)
{
    context_ = s.context;
    cpu_major_ = s.cpu_major;
    default_aid_ = s.default_aid;
    opcodes_ = s.opcodes;
    cpu_ = s.cpu;
    // Null graphs select the decoder's own set.
    graphs_ = s.graphs ? s.graphs : &own_graphs_;
    // The graphs are bounded: past the limit they start again.
    graphs_->checkSize();
    // The walk restarts from the sentinel, since checkSize may just have freed the node it pointed
    // to.
    current_node_ = &sentinel_;
    reset();
}

void TBS_Decoder::reset()
{
    current_tid_ = TBS_NO_TASK;
    current_aid_ = TBS_NO_AID;
    // operator[] creates the graph for TBS_NO_AID on first use.
    current_map_ = &graphs_->maps[TBS_NO_AID];
    last_time_known_ = false;
    last_time_ = 0;
    last_instr_addr_ = last_data_addr_ = return_addr_ = 0;
    abs_time_ = 0;
    diff_ = 0;
    // Clears the block that a Repeat would copy, so a Repeat straight after a reset breaks the
    // stream.
    last_block_ = Block();
    window_start_ = window_len_ = 0;
    window_ = nullptr;
    mode_set_ = false;
    mode_ = 0;
    status_ = TBS_DECODE_DONE;
    error_ = "";
}

void TBS_Decoder::fail(const char* why)
{
    status_ = TBS_DECODE_BROKEN;
    error_ = why;
}

// ---- Records ---------------------------------------------------------------------------------

uint32_t TBS_Decoder::decode(const uint8_t** input, const uint8_t* input_end, TS_Packet** output,
                             TS_Packet* output_end)
{
    const bool stats = trace_product_switch(XSW_TraceBytestreamStats);
    time_value start;
    // When the clock cannot be read, timing starts from a zero time_value.
    if (stats && time_value_now(&start) != 0) start = time_value();
    TBS_ByteReader r;
    r.data = *input;
    r.size = input_end > *input ? static_cast<size_t>(input_end - *input) : 0;
    varne_log_printf("Bytestream", "decode: input size=%u", static_cast<uint32_t>(r.size));
    // The trace CPU's address space is put back at the end, since address-space records change it
    // while decoding.
    const uint64_t remembered_aid = cpu_ ? cpu_->getCurrentAddressSpace() : 0;

    TS_Packet* const first = *output;
    // A broken stream stays broken across calls: the loop does not run and no input is consumed.
    if (status_ != TBS_DECODE_BROKEN) status_ = TBS_DECODE_DONE;
    // Records are read while the status is DONE, input remains and output has room. A FULL set
    // inside a record ends the loop.
    while (status_ == TBS_DECODE_DONE && r.remaining() > 0 && *output < output_end) {
        const size_t at = r.pos;
        TS_Packet* const out_before = *output;
        // On a false return the reader and the output go back to the record start, so the next
        // call begins with that record. If no other status was set, the end of input cut the
        // record short, and that breaks the stream.
        if (!readRecord(r, output, output_end)) {
            // Nothing of the record is used: the input stays at its start.
            r.pos = at;
            *output = out_before;
            if (status_ == TBS_DECODE_DONE) fail("record runs past the end of the stream");
        }
    }
    // Input left over with a DONE status means the output filled up exactly at a record boundary.
    if (status_ == TBS_DECODE_DONE && r.remaining() > 0) status_ = TBS_DECODE_FULL;
    *input = r.data + r.pos;
    const uint32_t produced = static_cast<uint32_t>(*output - first);

    if (stats && r.pos > 0) {
        time_value now;
        time_value diff;
        double s = 0;
        if (time_value_now(&now) != 0 || time_value_subtract(&now, &start, &diff) != 0 ||
            time_value_to_seconds(&diff, &s) != 0)
            s = 0;
        // The statistics assume 32 bytes per packet. Example: 100 bytes into 10 packets gives 320
        // bytes, which is 220% bigger.
        const double bytes = static_cast<double>(r.pos);
        gen_info(
            "expanded %lu bytes of bytestream data into %lu packets (%lu bytes of packet data; %.2f%% "
            "bigger) in "
            "%.6f sec;  %.6f packets/sec",
            static_cast<uint32_t>(r.pos), produced, produced * 32u, 100.0 * (produced * 32.0 - bytes) / bytes,
            s, s > 0 ? produced / s : 0.0);
    }
    varne_log_printf("Bytestream", "decode: done (numpackets=%u)", produced);
    if (cpu_) cpu_->setCurrentAddressSpace(remembered_aid);
    return produced;
}

uint64_t TBS_Decoder::nextTime()
{
    // After an absolute tag the next time is that tag itself; each later time adds the current
    // difference. Example: absolute 1000 with difference 5 gives 1000, 1005, 1010.
    const uint64_t t = last_time_known_ ? last_time_ + diff_ : abs_time_;
    last_time_ = t;
    last_time_known_ = true;
    return t;
}

// Reads one record whole and writes its packets. False when a field runs
// past the input (nothing is kept) or the stream is broken (status set);
// a record whose packets do not fit sets TBS_DECODE_FULL and returns false.
bool TBS_Decoder::readRecord(TBS_ByteReader& r, TS_Packet** out, TS_Packet* out_end)
{
    const size_t room = static_cast<size_t>(out_end - *out);
    uint8_t code = 0;
    if (!r.getU8(&code)) return false;

    switch (code) {
        case TBS_AbsTimetag:
        case TBS_AbsTimetagAndDiff:
        case TBS_TimeTagDiff:
            return readTimeRecord(r, code);
        case TBS_CpuMode:
            if (!r.getU8(&mode_)) return false;
            mode_set_ = true;
            // A mode change also resets the address bases, so the next instruction, data or return
            // address counts from zero.
            last_instr_addr_ = last_data_addr_ = return_addr_ = 0;
            return true;
        case TBS_RecoveredAID: {
            uint64_t aid = 0;
            if (!r.getU64(&aid)) return false;
            const uint64_t prev = current_aid_;
            // The previous aid lets switchAddressSpace park the current node. Without address
            // spaces only current_aid_ changes.
            current_aid_ = aid;
            if (context_.has_address_spaces) switchAddressSpace(prev, aid);
            return true;
        }
        case TBS_Instr:
        case TBS_InstrBlock:
        case TBS_InstrBlockMasked:
        case TBS_InstrBlockLong:
            return readInstrRecord(r, code, out, room);
        case TBS_Repeat: {
            int64_t n = 0;
            if (!r.getInt(&n)) return false;
            // A Repeat emits the last instruction block n more times; n = 0 emits nothing.
            if (n < 0 || !last_block_.valid) {
                fail(n < 0 ? "negative repeat count" : "Repeat without an instruction block");
                return false;
            }
            // Each copy writes followers + 1 packets. Dividing room by that keeps n * per from
            // overflowing. Example: with room 10 and 2 followers, up to 3 copies fit.
            const uint64_t per = static_cast<uint64_t>(last_block_.desc.followers) + 1;
            if (static_cast<uint64_t>(n) > room / per) return full();
            // Each copy goes through emitBlock again, so its first address is the delta added to
            // the last address of the copy before.
            for (int64_t i = 0; i < n; ++i) emitBlock(last_block_, out);
            return true;
        }
        default:
            break;
    }
    if (code == TBS_DataAccess || (code >= TBS_DataRun && code <= TBS_DataRunWrite8))
        return readDataRecord(r, code, out, room);
    // The range test comes first, so the table is indexed only for codes up to TBS_TaskAtChunkEnd.
    // An unknown code consumes only its own byte, and decoding goes on with the next one.
    if (code > TBS_TaskAtChunkEnd || TBS_type_of_code[code] == 0xFF) {
        gen_warning("Suspicious packet type 0x%x", static_cast<uint32_t>(code));
        return true;  // the byte is passed over
    }
    return readPacketRecord(r, code, out);
}

bool TBS_Decoder::full()
{
    // Returning false makes decode rewind the record, and the FULL status keeps it from being
    // reported as a cut-short record.
    status_ = TBS_DECODE_FULL;
    return false;
}

// An absolute time tag, a time difference, or both.
bool TBS_Decoder::readTimeRecord(TBS_ByteReader& r, uint8_t code)
{
    uint64_t abs = 0;
    int64_t d = 0;
    // AbsTimetag carries only the absolute tag and TimeTagDiff only the difference;
    // AbsTimetagAndDiff carries both, the absolute tag first.
    if (code != TBS_TimeTagDiff && !r.getU64(&abs)) return false;
    if (code != TBS_AbsTimetag && !r.getInt(&d)) return false;
    if (code != TBS_TimeTagDiff) {
        // An absolute tag below the last time handed out breaks the stream; an equal one is
        // accepted.
        if (last_time_known_ && abs < last_time_) {
            fail("AbsTimetag less than last_timetag");
            return false;
        }
        abs_time_ = abs;
        // Marking the time unknown makes the next time handed out the absolute tag itself, not the
        // tag plus the difference.
        last_time_known_ = false;
    }
    if (code != TBS_AbsTimetag) {
        // A zero difference breaks the stream; a negative one is kept as its unsigned 64-bit
        // pattern.
        if (d == 0) {
            fail("TimeTagDiff of 0");
            return false;
        }
        diff_ = static_cast<uint64_t>(d);
    }
    return true;
}

// An instruction or a block of instructions with its followers.
bool TBS_Decoder::readInstrRecord(TBS_ByteReader& r, uint8_t code, TS_Packet** out, size_t room)
{
    Block b;
    int64_t v = 0;
    // Fields in order: flags, address delta, cycles when flagged, then the follower count (one
    // byte for InstrBlock and InstrBlockMasked, an integer for InstrBlockLong, none for Instr),
    // then the mask for Masked and Long.
    if (!r.getU8(&b.desc.flags) || !r.getInt(&b.desc.delta)) return false;
    if (b.desc.flags & TBS_FLAG_CYCLES) {
        if (!r.getInt(&v)) return false;
        b.desc.cycles = static_cast<uint16_t>(v);
    }
    if (code == TBS_InstrBlock || code == TBS_InstrBlockMasked) {
        uint8_t c = 0;
        if (!r.getU8(&c)) return false;
        b.desc.followers = c;
    } else if (code == TBS_InstrBlockLong) {
        if (!r.getInt(&v)) return false;
        if (v < 0 || v > 0xFFFFFFFFLL) {
            fail("instruction block with a follower count out of range");
            return false;
        }
        b.desc.followers = static_cast<uint32_t>(v);
    }
    if (code == TBS_InstrBlockMasked || code == TBS_InstrBlockLong) {
        if (!r.getInt(&v)) return false;
        b.desc.mask = static_cast<uint64_t>(v);
    }
    // The mode test comes after every field is read, so a record cut short still counts as running
    // past the end of the stream.
    if (!mode_set_) {
        fail("attempt to decode instruction without cpu mode set");
        return false;
    }
    // followers + 1 packets must fit; the 64-bit sum cannot wrap even at 0xFFFFFFFF followers.
    if (static_cast<uint64_t>(b.desc.followers) + 1 > room) return full();
    b.mode = mode_;
    b.first_executed = (b.desc.flags & TBS_FLAG_EXECUTED) ? 1 : 0;
    b.valid = true;
    // Saved for Repeat before it is emitted.
    last_block_ = b;
    emitBlock(b, out);
    return true;
}

// A data access or a run of accesses at consecutive addresses.
bool TBS_Decoder::readDataRecord(TBS_ByteReader& r, uint8_t code, TS_Packet** out, size_t room)
{
    uint8_t access = 0;
    uint8_t size = 0;
    uint8_t unc = 0;
    int64_t delta = 0;
    uint8_t followers = 0;
    bool run = true;
    // DataAccess holds delta, access, size and the uncorrelated flag; DataRun holds access, size,
    // uncorrelated, delta and a follower count. The sized read and write codes take access and
    // size from the code and hold only a delta. The remaining run codes hold a delta and a
    // follower count.
    if (code == TBS_DataAccess) {
        run = false;
        if (!r.getInt(&delta) || !r.getU8(&access) || !r.getU8(&size) || !r.getU8(&unc)) return false;
    } else if (code == TBS_DataRun) {
        if (!r.getU8(&access) || !r.getU8(&size) || !r.getU8(&unc) || !r.getInt(&delta) ||
            !r.getU8(&followers))
            return false;
    } else if (code >= TBS_DataRead && code < TBS_DataRunRead4) {
        run = false;
        access = code < TBS_DataWrite ? TBS_ACCESS_READ : TBS_ACCESS_WRITE;
        // TBS_DataRead itself gives size 1 and each code above it one more; writes count the same
        // way from TBS_DataWrite.
        size = static_cast<uint8_t>(code < TBS_DataWrite ? code - (TBS_DataRead - 1)
                                                         : code - (TBS_DataWrite - 1));
        if (!r.getInt(&delta)) return false;
    } else {
        // Run codes up to TBS_DataRunRead8 are reads, and those above it are writes.
        access = code <= TBS_DataRunRead8 ? TBS_ACCESS_READ : TBS_ACCESS_WRITE;
        size = (code == TBS_DataRunRead4 || code == TBS_DataRunWrite4) ? 4 : 8;
        if (!r.getInt(&delta) || !r.getU8(&followers)) return false;
    }
    const uint32_t count = run ? followers + 1u : 1u;
    if (count > room) return full();
    // An access flagged as having no value has no values in the stream, and its packets keep a
    // value of zero.
    const bool values = !(access & TBS_ACCESS_NO_VALUE);
    int64_t vals[TBS_MAX_DATA_RUN_FOLLOWERS + 1] = {};
    if (values)
        for (uint32_t i = 0; i < count; ++i)
            if (!r.getInt(&vals[i])) return false;
    // Only the first address comes from the delta; later accesses step by the size. Example: base
    // 0x100, delta 8, size 4 and two followers give 0x108, 0x10C, 0x110. last_data_addr_ keeps the
    // first address of the run.
    const uint64_t address = last_data_addr_ + static_cast<uint64_t>(delta);
    last_data_addr_ = address;
    for (uint32_t i = 0; i < count; ++i) {
        TS_Packet& p = *(*out)++;
        p = TS_Packet();
        p.type = TS_PKT_DATA;
        p.address = address + static_cast<uint64_t>(i) * size;
        p.u.data.access = access;
        p.u.data.size = size;
        p.u.data.uncorrelated = unc;
        if (values) p.u.data.value = static_cast<uint64_t>(vals[i]);
    }
    return true;
}

// A record of one packet: events, text, task changes, opcodes, register
// values, raw trace bytes, function events and synchronisations.
bool TBS_Decoder::readPacketRecord(TBS_ByteReader& r, uint8_t code, TS_Packet** out)
{
    TS_Packet p;
    // The type comes from the code table; readRecord has already passed over codes that the table
    // marks 0xFF.
    p.type = TBS_type_of_code[code];
    int64_t a = 0;
    int64_t b = 0;
    uint8_t u8 = 0;
    switch (code) {
        case TBS_Event:
            if (!r.getU8(&u8)) return false;
            p.u.event = u8;
            break;
        case TBS_TextContinuation:
        case TBS_TextStart:
            if (!r.getBytes(p.u.rawdata, sizeof p.u.rawdata)) return false;
            break;
        case TBS_PidChange:
        case TBS_TaskAtChunkEnd: {
            uint64_t tid = 0;
            uint64_t aid = 0;
            if (!r.getU64(&tid) || !r.getU64(&aid)) return false;
            // Without tids the packet gets TS_TID_NONE, and without address spaces an aid of 0,
            // but current_tid_ keeps the tid as read.
            p.u.pid.tid = context_.has_tids ? tid : TS_TID_NONE;
            p.u.pid.aid = context_.has_address_spaces ? aid : 0;
            current_tid_ = tid;
            // Only PidChange switches the address space; TaskAtChunkEnd just records the aid.
            if (code == TBS_PidChange && context_.has_address_spaces)
                switchAddressSpace(current_aid_, p.u.pid.aid);
            current_aid_ = p.u.pid.aid;
            break;
        }
        case TBS_ExtendedOpcode: {
            if (!r.getU8(&u8)) return false;
            p.u.extended_opcode.num_bytes = u8;
            // num_bytes is kept as read, but at most TBS_MAX_EXTENDED_OPCODE_BYTES bytes are taken
            // from the stream.
            const size_t n = u8 < TBS_MAX_EXTENDED_OPCODE_BYTES ? u8 : TBS_MAX_EXTENDED_OPCODE_BYTES;
            if (!r.getBytes(p.u.extended_opcode.data, n)) return false;
            break;
        }
        case TBS_RegisterValue:
            if (!r.getInt(&a) || !r.getInt(&b) || !r.getU8(&p.u.regval.size) || !r.getU8(&p.u.regval.access))
                return false;
            p.u.regval.value = static_cast<uint64_t>(a);
            p.u.regval.regnum = static_cast<uint32_t>(b);
            break;
        case TBS_RawTraceBytes:
            if (!r.getU8(&p.u.raw_trace_packet.size) ||
                !r.getBytes(p.u.raw_trace_packet.data, p.u.raw_trace_packet.size & TS_RAW_COUNT_MASK))
                return false;
            break;
        case TBS_FunctionEvent:
            if (!r.getInt(&a) || !r.getU8(&u8)) return false;
            p.address = static_cast<uint64_t>(a);
            p.u.fn_event.type = u8;
            break;
        case TBS_AddressSync:
            if (!r.getInt(&a)) return false;
            p.address = static_cast<uint64_t>(a);
            break;
        case TBS_ClockSync:
            if (!r.getInt(&a) || !r.getInt(&b)) return false;
            p.u.clock_sync.wallclock = TS_ClockSync_pack(static_cast<uint64_t>(a), static_cast<uint64_t>(b));
            break;
        default:
            break;
    }
    // Only packet types with a timestamp draw a time, so the others leave the time state
    // unchanged.
    if (TS_Packet_has_timestamp(&p)) {
        const uint64_t t = nextTime();
        // The all-ones time is stored unchanged, so the increment cannot wrap to zero.
        if (p.type == TS_PKT_RAW_TRACE)
            // The stored tag is one above the ordering time the stream
            // carries (a stored 0 cannot be told from a stored 1).
            p.u.raw_trace_packet.timetag = t == ~0ULL ? t : t + 1;
        else
            *TS_Packet_get_timestamp_ptr(&p) = t;
    }
    *(*out)++ = p;
    return true;
}

// ---- Instructions --------------------------------------------------------------------------

void TBS_Decoder::emitBlock(const Block& b, TS_Packet** out)
{
    // The first packet's address is the last instruction address plus the delta, and its executed
    // state comes from the flags.
    TS_Packet* p = (*out)++;
    *p = TS_Packet();
    p->type = TS_PKT_INSTRUCTION;
    p->address = last_instr_addr_ + static_cast<uint64_t>(b.desc.delta);
    p->u.instr.is16bit = b.mode;
    p->u.instr.executed = b.first_executed;
    p->u.instr.cycles = (b.desc.flags & TBS_FLAG_CYCLES) ? b.desc.cycles : 0;
    // Only the first instruction draws from the time state; each follower adds diff_ to the time
    // of the packet before it.
    p->u.instr.timetag = nextTime();

    TBS_InstNode* node = nullptr;
    const InstData* id = findNode(p, &node);
    // An instruction that writes a return address sets it to the address after itself, for a later
    // return among the followers.
    if (id->writesReturn()) return_addr_ = p->address + id->size;
    uint32_t k = 0;
    // When the block has followers and its first instruction is conditional, mask bit 0 decides
    // it, a set bit meaning not executed. Later conditional instructions take the next bits in
    // order.
    if (b.desc.followers && id->conditional()) {
        p->u.instr.executed = (b.desc.mask & 1) ? 0 : 1;
        k = 1;
    }
    // The node records the path taken, so findNode follows next[1] after an executed instruction
    // and next[0] after one that was not.
    if (node) node->last_executed = p->u.instr.executed ? 1 : 0;

    TS_Packet* prev = p;
    for (uint32_t i = 0; i < b.desc.followers; ++i) {
        TS_Packet* q = (*out)++;
        *q = TS_Packet();
        q->type = TS_PKT_INSTRUCTION;
        // A follower's address is the static target after an executed branch, the saved return
        // address after an executed return, and otherwise the address after the previous
        // instruction by its size.
        if (prev->u.instr.executed && id->hasStaticTarget())
            q->address = id->target;
        else if (prev->u.instr.executed && id->returns())
            q->address = return_addr_;
        else
            q->address = prev->address + id->size;
        q->u.instr.is16bit = prev->u.instr.is16bit;
        q->u.instr.cycles = prev->u.instr.cycles;
        q->u.instr.timetag = prev->u.instr.timetag + diff_;
        // A follower counts as executed unless its conditional bit is set; k counts the
        // conditional instructions, and those past bit 63 stay executed.
        q->u.instr.executed = 1;
        id = findNode(q, &node);
        if (id->writesReturn()) return_addr_ = q->address + id->size;
        if (id->conditional()) {
            if (k < 64 && (b.desc.mask >> k) & 1) q->u.instr.executed = 0;
            ++k;
        }
        if (node) node->last_executed = q->u.instr.executed ? 1 : 0;
        prev = q;
    }
    // The time and address state carry on from the last packet written.
    last_time_ = prev->u.instr.timetag;
    last_time_known_ = true;
    last_instr_addr_ = prev->address;
}

// The node of the packet's instruction: the current node's successor when
// it is at that address, else a fetch. Fills the packet's opcode; *node is
// null when the code could not be read.
const InstData* TBS_Decoder::findNode(TS_Packet* packet, TBS_InstNode** node)
{
    // Follows the link stored under the current node's last executed state. A matching address
    // skips the map search and the opcode fetch.
    TBS_InstNode* succ = current_node_->next[current_node_->last_executed];
    if (succ && succ != &sentinel_ && succ->address == packet->address) {
        packet->u.instr.opcode = succ->opcode;
        current_node_ = succ;
        *node = succ;
        return &succ->inst;
    }
    const InstData* inst = nullptr;
    *node = fetchInstruction(packet, &inst);
    return inst;
}

bool TBS_Decoder::readCode(uint64_t address, uint32_t n, uint8_t* out)
{
    // The window is the last span the opcode cache returned, and a read wholly inside it needs no
    // lookup. The test works with offsets from window_start_, so address + n is never formed.
    if (window_ && address >= window_start_ && address - window_start_ <= window_len_ &&
        n <= window_len_ - (address - window_start_)) {
        if (out) memcpy(out, window_ + (address - window_start_), n);
        return true;
    }
    if (!opcodes_) return false;
    uint32_t len = n;
    const uint8_t* bytes = opcodes_->lookup(address, &len);
    // A short answer is a failure, and the window keeps its earlier span.
    if (!bytes || len < n) return false;
    // The span is remembered for the reads that follow; switchAddressSpace drops it.
    window_ = bytes;
    window_start_ = address;
    window_len_ = len;
    if (out) memcpy(out, bytes, n);
    return true;
}

TBS_InstNode* TBS_Decoder::fetchInstruction(TS_Packet* packet, const InstData** inst)
{
    const uint64_t address = packet->address;
    // operator[] creates an empty node on first sight, and a null next[0] marks a node not yet
    // filled. A failed fetch leaves the node empty, so the address is tried again next time.
    TBS_InstNode* node = &(*current_map_)[address];
    if (node->next[0]) {
        packet->u.instr.opcode = node->opcode;
    } else {
        const bool big = opcodes_ && opcodes_->swapping();
        // The size byte carries the instruction length for the sized family; for the other
        // families zero means a 32-bit instruction.
        const uint8_t size_byte = packet->u.instr.is16bit;
        uint8_t b[8] = {};
        uint32_t wanted = 0;
        uint32_t opcode = 0;
        bool ok = true;
        bool first_found = false;
        auto half = [&](const uint8_t* x) {
            return static_cast<uint32_t>(big ? (x[0] << 8) | x[1] : x[0] | (x[1] << 8));
        };
        // Sized family: at most the first 4 bytes form the opcode, least significant first
        // whatever the byte order. Example: bytes 01 02 03 04 give 0x04030201.
        if (cpu_major_ == TRACE_CPU_FAMILY_SIZED) {
            wanted = size_byte;
            const uint32_t n = wanted < 4 ? wanted : 4;
            ok = readCode(address, n, b);
            first_found = ok;
            // The rest of a longer instruction must be readable too; its
            // bytes are not kept.
            if (ok && wanted > n) ok = readCode(address + n, wanted - n, nullptr);
            for (uint32_t i = 0; ok && i < n; ++i) opcode |= static_cast<uint32_t>(b[i]) << (8 * i);
        } else if (size_byte == 0) {
            wanted = 4;
            ok = readCode(address, 4, b);
            // A 32-bit instruction is two halfwords, each in code byte order; in big-endian code
            // the first halfword is the high one.
            if (ok) opcode = big ? (half(b) << 16) | half(b + 2) : half(b) | (half(b + 2) << 16);
        } else {
            wanted = 2;
            ok = readCode(address, 2, b);
            if (ok) {
                const uint32_t h1 = half(b);
                // kLen16 is indexed by the top 4 bits of the first halfword, and an entry of 4
                // means a second halfword follows.
                static constexpr uint8_t kLen16[16] = {2, 4, 2, 4, 2, 4, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2};
                bool wide = false;
                // The first halfword decides per family whether a second one follows. A family not
                // listed here goes by a size byte of 4 or more.
                if (cpu_major_ == TRACE_CPU_FAMILY_ARM)
                    wide = (h1 & 0xE000) == 0xE000 && (h1 & 0x1800) != 0;
                else if (cpu_major_ == TRACE_CPU_FAMILY_PARCEL_NIBBLE)
                    wide = kLen16[h1 >> 12] == 4;
                else if (cpu_major_ == TRACE_CPU_FAMILY_PARCEL_BITS11)
                    wide = ((h1 >> 11) & 0x1F) == 30 || ((h1 >> 11) & 0x1F) == 3;
                else
                    wide = size_byte >= 4;
                opcode = h1;
                if (wide) {
                    wanted = 4;
                    ok = readCode(address + 2, 2, b + 2);
                    if (ok) {
                        const uint32_t h2 = half(b + 2);
                        // For ARM, the BITS11 family and big-endian code the first halfword goes
                        // high; otherwise it goes low.
                        opcode = (cpu_major_ == TRACE_CPU_FAMILY_ARM ||
                                  cpu_major_ == TRACE_CPU_FAMILY_PARCEL_BITS11 || big)
                                     ? (h1 << 16) | h2
                                     : h1 | (h2 << 16);
                    }
                }
            }
        }
        if (!ok) {
            // Only the first failed fetch is reported with gen_error; every failure is logged.
            if (!opcode_error_) {
                opcode_error_ = true;
                if (cpu_major_ == TRACE_CPU_FAMILY_SIZED && first_found)
                    gen_error("errors getting opcodes starting at address 0x%lx",
                              static_cast<uint32_t>(address));
                else
                    gen_error("errors getting opcodes starting at address 0x%lx (ASID 0x%llx, in %s)",
                              static_cast<uint32_t>(address), static_cast<unsigned long long>(current_aid_),
                              "unknown executable");
            }
            varne_log_printf("Bytestream", "decode: error getting opcode of size %u at address 0x%x", wanted,
                             static_cast<uint32_t>(address));
            // On failure the opcode is 0 and fallback_ describes the instruction by its wanted
            // size alone, so emitBlock steps over it. No node is returned, so current_node_ and
            // its links stay as they were.
            packet->u.instr.opcode = 0;
            fallback_ = InstData();
            fallback_.size = static_cast<uint8_t>(wanted);
            *inst = &fallback_;
            return nullptr;
        }
        node->opcode = opcode;
        node->address = address;
        // Linking both paths to the sentinel marks the node as filled.
        node->next[0] = node->next[1] = &sentinel_;
        packet->u.instr.opcode = opcode;
        if (cpu_) {
            node->inst = *cpu_->getInstData(packet);
        } else {
            // Without a trace CPU interface nothing is known beyond the
            // size: the instruction never branches.
            node->inst = InstData();
            node->inst.size = static_cast<uint8_t>(wanted);
        }
    }
    // The previous node's link for its last executed state now names this node, so the next pass
    // along this path hits in findNode.
    if (current_node_ != &sentinel_) current_node_->next[current_node_->last_executed] = node;
    current_node_ = node;
    *inst = &node->inst;
    return node;
}

void TBS_Decoder::switchAddressSpace(uint64_t from, uint64_t to)
{
    const uint64_t space = spaceOf(to);
    // A failed switch in the opcode cache is ignored here.
    if (opcodes_) (void)opcodes_->setAddressSpace(TCS_ID(space, TCS_ENTITY_ADDRESS_SPACE));
    if (cpu_) cpu_->setCurrentAddressSpace(space);
    // Parks the current node under the space being left, then resumes the node parked for the new
    // space, or the sentinel when there is none.
    graphs_->left_nodes[spaceOf(from)] = current_node_;
    auto it = graphs_->left_nodes.find(space);
    current_node_ = it != graphs_->left_nodes.end() && it->second ? it->second : &sentinel_;
    current_map_ = &graphs_->maps[space];
    // The window is dropped, because the same address can hold other code in the new space.
    window_ = nullptr;
    window_start_ = window_len_ = 0;
}

// ---- Comparison ----------------------------------------------------------------------------

namespace {

struct Differ {
    const TS_Packet* e;
    bool located;  // instruction or data: the message names the address
    // Prints the field name and both values when they differ, and adds the address for instruction
    // and data packets.
    bool field(const char* name, uint64_t want, uint64_t got) const
    {
        if (want == got) return true;
        if (located)
            gen_info("%s differs at address 0x%llx: 0x%llx != 0x%llx\n", name,
                     static_cast<unsigned long long>(e->address), static_cast<unsigned long long>(want),
                     static_cast<unsigned long long>(got));
        else
            gen_info("%s differs: 0x%llx != 0x%llx\n", name, static_cast<unsigned long long>(want),
                     static_cast<unsigned long long>(got));
        return false;
    }
    bool bytes(const char* name, const void* want, const void* got, size_t n) const
    {
        if (memcmp(want, got, n) == 0) return true;
        gen_info("%s differs\n", name);
        return false;
    }
};

}  // namespace

// Compares only the fields that matter for e's type and stops at the first difference; e is the
// expected packet and d the decoded one.
bool comparePackets(const TS_Packet* e, const TS_Packet* d, bool compare_executed, uint64_t default_aid)
{
    Differ f{e, e->type == TS_PKT_INSTRUCTION || e->type == TS_PKT_DATA};
    if (!f.field("type", e->type, d->type)) return false;
    switch (e->type) {
        case TS_PKT_INSTRUCTION:
            return f.field("reconstructed", e->reconstructed, d->reconstructed) &&
                   f.field("address", e->address, d->address) &&
                   f.field("u.instr.timetag", e->u.instr.timetag, d->u.instr.timetag) &&
                   f.field("u.instr.opcode", e->u.instr.opcode, d->u.instr.opcode) &&
                   f.field("u.instr.is16bit", e->u.instr.is16bit, d->u.instr.is16bit) &&
                   (!compare_executed ||
                    f.field("u.instr.executed", e->u.instr.executed, d->u.instr.executed)) &&
                   f.field("u.instr.cycles", e->u.instr.cycles, d->u.instr.cycles);
        case TS_PKT_DATA:
            return f.field("reconstructed", e->reconstructed, d->reconstructed) &&
                   f.field("u.data.access", e->u.data.access, d->u.data.access) &&
                   ((e->u.data.access & TBS_ACCESS_NO_ADDRESS) ||
                    f.field("address", e->address, d->address)) &&
                   ((e->u.data.access & TBS_ACCESS_NO_VALUE) ||
                    f.field("u.data.value", e->u.data.value, d->u.data.value)) &&
                   f.field("u.data.size", e->u.data.size, d->u.data.size) &&
                   f.field("u.data.uncorrelated", e->u.data.uncorrelated, d->u.data.uncorrelated);
        case TS_PKT_EVENT:
            return f.field("u.event", static_cast<uint32_t>(e->u.event), static_cast<uint32_t>(d->u.event));
        case TS_PKT_TEXT_CONTINUATION:
        case TS_PKT_TEXT:
            return f.bytes("u.rawdata", e->u.rawdata, d->u.rawdata, sizeof e->u.rawdata);
        case TS_PKT_PID:
        case TS_PKT_CHUNK_END_TASK: {
            if (!f.field("u.pid.tid", e->u.pid.tid, d->u.pid.tid)) return false;
            const uint64_t a = e->u.pid.aid;
            const uint64_t b = d->u.pid.aid;
            // An aid of 0 on one side matches default_aid on the other; the decoder writes 0 when
            // the stream has no address spaces.
            if (a == b || (a == 0 && b == default_aid) || (b == 0 && a == default_aid)) return true;
            gen_info("u.pid.aid differs: 0x%llx != 0x%llx\n", static_cast<unsigned long long>(a),
                     static_cast<unsigned long long>(b));
            return false;
        }
        case TS_PKT_EXTENDED_OPCODE: {
            const uint32_t n = e->u.extended_opcode.num_bytes;
            return f.field("u.extended_opcode.num_bytes", n, d->u.extended_opcode.num_bytes) &&
                   f.bytes("u.extended_opcode.data", e->u.extended_opcode.data, d->u.extended_opcode.data,
                           n < TBS_MAX_EXTENDED_OPCODE_BYTES ? n : TBS_MAX_EXTENDED_OPCODE_BYTES);
        }
        case TS_PKT_REGISTER:
            return f.field("u.regval.value", e->u.regval.value, d->u.regval.value) &&
                   f.field("u.regval.regnum", e->u.regval.regnum, d->u.regval.regnum) &&
                   f.field("u.regval.size", e->u.regval.size, d->u.regval.size) &&
                   f.field("u.regval.access", e->u.regval.access, d->u.regval.access);
        case TS_PKT_RAW_TRACE:
            // The stream carries the ordering time (one below the stored tag).
            return f.field("u.raw_trace_packet.timetag", TS_Packet_get_timestamp(e),
                           TS_Packet_get_timestamp(d)) &&
                   f.field("u.raw_trace_packet.size", e->u.raw_trace_packet.size,
                           d->u.raw_trace_packet.size) &&
                   f.bytes("u.raw_trace_packet.data", e->u.raw_trace_packet.data, d->u.raw_trace_packet.data,
                           sizeof e->u.raw_trace_packet.data);
        case TS_PKT_FUNCTION_EVENT:
            return f.field("address", e->address, d->address) &&
                   f.field("u.fn_event.type", static_cast<uint32_t>(e->u.fn_event.type),
                           static_cast<uint32_t>(d->u.fn_event.type)) &&
                   f.field("u.fn_event.timetag", e->u.fn_event.timetag, d->u.fn_event.timetag);
        case TS_PKT_ADDRESS_SYNC:
            return f.field("address", e->address, d->address) &&
                   f.field("u.addr_sync.timetag", e->u.addr_sync.timetag, d->u.addr_sync.timetag);
        case TS_PKT_CLOCK_SYNC:
            return f.field("u.clock_sync.timetag", e->u.clock_sync.timetag, d->u.clock_sync.timetag) &&
                   f.field("u.clock_sync.seconds", TS_ClockSync_seconds(e->u.clock_sync.wallclock),
                           TS_ClockSync_seconds(d->u.clock_sync.wallclock)) &&
                   f.field("u.clock_sync.microseconds", TS_ClockSync_microseconds(e->u.clock_sync.wallclock),
                           TS_ClockSync_microseconds(d->u.clock_sync.wallclock));
        default:
            // Any other type compares the whole union byte for byte.
            return f.bytes("u", &e->u, &d->u, sizeof e->u);
    }
}

// ---- The check -----------------------------------------------------------------------------

uint32_t TBS_CheckBytestream(TBS_Decoder* decoder, const TS_Packet* packets, const TS_Packet* packets_end,
                             const uint8_t* data, const uint8_t* data_end, uint32_t skip, uint32_t limit,
                             bool compare_executed, uint64_t default_aid)
{
    const size_t n = packets && packets_end > packets ? static_cast<size_t>(packets_end - packets) : 0;
    // The scratch buffer holds at least 512 packets and at least the expected count. A record that
    // needs more room ends the check as a FULL with no packets.
    std::vector<TS_Packet> scratch(n > 512 ? n : 512);
    TS_Packet* const scratch_end = scratch.data() + scratch.size();
    const uint8_t* in = data;
    uint32_t compared = 0;
    uint32_t errors = 0;
    size_t expected = 0;
    bool stop = false;
    // Each pass decodes as much as scratch holds and compares it, continuing through the expected
    // packets.
    while (!stop && in < data_end) {
        TS_Packet* out = scratch.data();
        const uint32_t got = decoder->decode(&in, data_end, &out, scratch_end);
        GEN_ASSERT(got == static_cast<uint32_t>(out - scratch.data()),
                   "Unexpected number of packets generated");
        if (decoder->status() == TBS_Decoder::TBS_DECODE_BROKEN) {
            gen_error("bytestream broken at offset %lu: %s", static_cast<uint32_t>(in - data),
                      decoder->error());
            ++errors;
            stop = true;
        } else if (decoder->status() == TBS_Decoder::TBS_DECODE_FULL && got == 0) {
            gen_error("bytestream record at offset %lu stands for more packets than expected",
                      static_cast<uint32_t>(in - data));
            ++errors;
            stop = true;
        }
        uint32_t i = 0;
        // The first skip decoded packets are dropped before any comparison, counted across passes.
        while (skip && i < got) {
            --skip;
            ++i;
        }
        for (; i < got && expected < n; ++i, ++expected) {
            ++compared;
            const TS_Packet* e = &packets[expected];
            const TS_Packet* d = &scratch[i];
            if (!comparePackets(e, d, compare_executed, default_aid)) {
                gen_error(
                    "bytestream does not match packet at offset %lu (types %d %d, timestamps %llx %llx, addr "
                    "%llx %llx)",
                    static_cast<uint32_t>(expected), e->type, d->type,
                    static_cast<unsigned long long>(TS_Packet_has_timestamp(e) ? TS_Packet_get_timestamp(e)
                                                                               : 0),
                    static_cast<unsigned long long>(TS_Packet_has_timestamp(d) ? TS_Packet_get_timestamp(d)
                                                                               : 0),
                    static_cast<unsigned long long>(e->address), static_cast<unsigned long long>(d->address));
                // After 100 mismatches the check gives up and turns the in-plug-in check switch
                // off for later runs.
                if (++errors > 99) {
                    gen_error("too many errors, giving up and not checking anymore");
                    xswitch_table[XSW_TraceBytestreamInPluginCheck] = 0;
                    return errors;
                }
            }
            // The check stops at limit compared packets while input is left; since compared is at
            // least 1 here, a limit of 0 never stops it.
            if (compared == limit && in < data_end) {
                stop = true;
                break;
            }
        }
        // Once every expected packet has been compared, the rest of the input is not decoded.
        if (expected >= n && in < data_end) break;  // packets beyond the expected ones are not compared
    }
    // Packets decoded beyond the expected ones are not counted in compared, so extra input does
    // not show up in this count.
    if (compared != n) {
        gen_error("bytestream expanded to different number of packets (%lu, should have been %lu)", compared,
                  static_cast<uint32_t>(n));
        ++errors;
    }
    if (trace_product_switch(XSW_TraceBytestreamStats) && (compared || errors))
        gen_info("compared %lu packets against bytestream, %lu errors", compared, errors);
    return errors;
}
