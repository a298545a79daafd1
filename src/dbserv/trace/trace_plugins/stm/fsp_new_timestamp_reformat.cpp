/*
 * Turns captured trace, either 8-byte probe packets (current or older format) or HSST chunks, into
 * the byte stream of the wanted trace source, written into a ReformatOutput with optional records
 * and per-byte time tags. Probe packets and HSST chunks are held until the timestamp that follows
 * them, then dispatched through the strategy or a dispatch table such as fsp_engine_table to the
 * full, partial and event handlers. Full and partial data goes through the 16-byte frame unpacker,
 * which routes each resolved byte by the current source id to the output, the ITM decoder or the
 * alternate bytes, and the last two are then handed on as synthesised 8-byte events. All progress
 * lives in ReformatEngineState across calls, so the flush functions must run at the end of input,
 * or the last held data is never dispatched.
 */
#include "dbserv/trace/trace_plugins/stm/fsp_new_timestamp_reformat.h"

#include <cstdarg>
#include <cstring>

#include "dbserv/trace/trace_plugins/stm/arch_reformatter.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"
#include "shared/gen_format.h"
#include "shared/genout.h"

namespace {

// Packet types are the high nibble of byte 0 of an 8-byte probe packet; the kHsst values are
// matched against byte 0 of an HSST chunk.
constexpr uint8_t kTypeTimestamp = 0x3;
constexpr uint8_t kTypeEvent = 0x9;
constexpr uint8_t kTypeFull = 0xA;
constexpr uint8_t kTypePartial = 0xC;
constexpr uint8_t kTypePartialMarker = 0xD;
constexpr uint8_t kTypeFullMarker = 0xE;
constexpr uint8_t kSubtypeProbe = 4;
constexpr uint8_t kProbeTraceStart = 1;
constexpr uint8_t kProbeDiscontinuity = 11;
constexpr uint8_t kHsstEvent = 0x80;
constexpr uint8_t kHsstSmallTimestamps = 0x83;
constexpr uint8_t kHsstLargeTimestamps = 0x84;
constexpr uint8_t kHsstFlushAfterTrigger = 0xC0;
constexpr uint8_t kTriggerId = 0x7D;
// HSST chunks compare all eight bytes against this; probe packets compare only the first six (see
// is_flush_cookie).
constexpr uint8_t kFlushAfterTrigger[8] = {0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00};
constexpr uint8_t kItmErrorInvalid = 1;
constexpr uint8_t kItmErrorLost = 2;
constexpr uint8_t kItmErrorOverflow = 3;
constexpr uint8_t kItmErrorSync = 4;

// Reads n bytes most significant first; for example n=2 over {0x01, 0x02} gives 0x0102, and n=7
// leaves the top byte zero.
uint64_t load_be(const uint8_t* p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

// Full and partial packets, with or without marker; seeing one sets trace_seen, which decides how
// the first timestamp delta is treated.
bool is_trace_type(uint8_t type)
{
    return type == kTypeFull || type == kTypeFullMarker || type == kTypePartial || type == kTypePartialMarker;
}

// A partial packet 0xC0 0x00 0xDE 0xAD 0xBE 0xEF, any byte 6, byte 7 zero.
bool is_flush_cookie(const uint8_t* p)
{
    return std::memcmp(p, kFlushAfterTrigger, 6) == 0 && p[7] == 0;
}

// Time tags are written when timestamps are enabled and flag 1 is set.
bool tags_wanted(const ReformatEngineState& st, uint32_t flags)
{
    // All four must hold: with no tag buffer nothing is stored, even when the flag asks for tags.
    return st.timestamps_enabled && (flags & kReformatWriteTimeTags) != 0 && st.out && st.out->tags;
}

void store_tag(ReformatEngineState& st, uint64_t probe_time, uint32_t flags)
{
    ReformatOutput& o = *st.out;
    // The tick count is scaled by the numerator/denominator period before it is stored.
    uint64_t tag = fsp_time_tag(st, probe_time);
    uint8_t bytes[8];
    // Machine order copies the host's byte layout; otherwise the tag goes most significant byte
    // first, so 0x0102 becomes six zero bytes, then 01 02.
    if (flags & kReformatTagsMachineOrder) {
        std::memcpy(bytes, &tag, 8);
    } else {
        for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(tag >> (56 - 8 * i));
    }
    // tag_write advances once per byte written while tags are wanted, which keeps the tags in step
    // with the data bytes.
    std::memcpy(&o.tags[o.tag_write], bytes, 8);
    o.tag_write++;
}

// Makes room for need more bytes: when the space runs out the cursors go
// back to the kept positions (unless flag 64 keeps them); when there is still
// no room, writing stops for the rest of the call.
bool ensure_space(ReformatEngineState& st, uint32_t need, uint32_t flags)
{
    // Once writing has stopped, every later request in the same call fails, so output ends at the
    // first byte that had no room.
    if (!st.out || st.write_stopped) return false;
    ReformatOutput& o = *st.out;
    if (o.space_left >= static_cast<int64_t>(need)) return true;
    // Rewinding needs a kept position behind the cursor with the request fitting between it and
    // the capacity; for example capacity 100, restart_write 40, need 10 moves write back to 40
    // with 60 left, and later data overwrites what followed.
    if (!(flags & kReformatKeepCursors) && o.restart_write < o.write && o.restart_write <= o.capacity &&
        need <= o.capacity - o.restart_write) {
        o.write = o.restart_write;
        o.tag_write = o.restart_tag_write;
        o.space_left = static_cast<int64_t>(o.capacity) - o.write;
        return true;
    }
    // write_stopped is cleared at the start of each fsp_reformat_packets, fsp_reformat_hsst and
    // fsp_reformat_legacy call.
    st.write_stopped = true;
    if (st.check_space)
        fsp_problem(st, "Attempt to write past end of packets buffer. Discarding remaining data\n");
    return false;
}

// One byte at the write cursor (room already made).
void put(ReformatEngineState& st, uint8_t b, uint64_t probe_time, uint32_t flags)
{
    // Callers must have made room first: this only stores the tag (when wanted) and the byte, and
    // lowers space_left.
    ReformatOutput& o = *st.out;
    if (tags_wanted(st, flags)) store_tag(st, probe_time, flags);
    o.data[o.write++] = b;
    o.space_left--;
}

void open_record(ReformatEngineState& st, uint8_t id, uint32_t flags)
{
    // A record is its id, then two length bytes written as 0xFF and later overwritten by
    // fsp_close_record; record_length_pos marks the first of the two.
    st.record_id = id;
    st.record_count = 0;
    put(st, id, st.current_timestamp, flags);
    st.record_length_pos = st.out->write;
    put(st, 0xFF, st.current_timestamp, flags);
    put(st, 0xFF, st.current_timestamp, flags);
}

// Fills what is left of the output with zero bytes (the gap behind a record
// that had to be closed for want of room).
void fill_gap(ReformatEngineState& st, uint32_t flags)
{
    while (st.out->space_left > 0) put(st, 0, st.current_timestamp, flags);
}

void write_bytes(ReformatEngineState& st, uint8_t id, const uint8_t* bytes, size_t size,
                 const uint64_t* times, uint32_t flags)
{
    // Empty writes and writes longer than one record can hold are dropped whole.
    if (!st.out || !st.out->data || size == 0 || size > kReformatRecordLimit) return;
    bool records = st.records_enabled && (flags & kReformatStreamRecords) != 0;
    if (!records) {
        // Plain output carries the wanted stream only.
        if (id != 1) return;
        // Room is checked byte by byte, so a rewind or a stop can happen partway through the
        // bytes.
        for (size_t i = 0; i < size; i++) {
            if (!ensure_space(st, 1, flags)) return;
            put(st, bytes[i], times ? times[i] : st.current_timestamp, flags);
        }
        return;
    }
    uint32_t n = static_cast<uint32_t>(size);
    // An open record is closed when the id changes, when it is not stream 1 (every other id gets
    // one record per write), or when this write would take it past kReformatRecordLimit.
    if (st.record_id != 0 && (st.record_id != id || id != 1 || st.record_count + n > kReformatRecordLimit)) {
        fsp_close_record(st);
    }
    // A new record needs its three header bytes on top of the data: with no record open and n=7,
    // need is 10.
    uint32_t need = (st.record_id == 0 ? 3u : 0u) + n;
    // Without room, the open record is closed and the rest of the output is zero-filled, and
    // ensure_space then finds no space left and either rewinds the cursors or stops. For example,
    // with space_left 5, need 10 and a record open: close, write five zeros, rewind.
    if (st.out->space_left < static_cast<int64_t>(need)) {
        if (st.record_id != 0) {
            fsp_close_record(st);
            fill_gap(st, flags);
        } else if (st.out->space_left > 0) {
            fill_gap(st, flags);
        }
        if (!ensure_space(st, 3 + n, flags)) return;
    }
    // The closes above may have set record_id to 0 even when a record was open on entry.
    if (st.record_id == 0) open_record(st, id, flags);
    for (uint32_t i = 0; i < n; i++) put(st, bytes[i], times ? times[i] : st.current_timestamp, flags);
    st.record_count += n;
    // Ids other than 1 never stay open across writes.
    if (id != 1) fsp_close_record(st);
}

// Hands an 8-byte event packet on: to the strategy, else to the event
// handler of the dispatch table in use.
void hand_on_event(ReformatEngineState& st, const uint8_t* packet, uint32_t flags)
{
    // The strategy gets the 8-byte event with 0 as its first argument, just as dispatch_packet
    // passes probe packets.
    if (st.strategy) {
        st.strategy->reformat(0, packet, 8, flags);
        return;
    }
    if (!st.table) return;
    // The table ends at an entry of type 0, and the first event entry with a handler wins; it gets
    // a copy of the pointer, so how far it advances does not matter here.
    for (const ReformatDispatchEntry* e = st.table; e->type != 0; e++) {
        if (e->type == kTypeEvent && e->handler) {
            const uint8_t* p = packet;
            e->handler(st, &p, flags);
            return;
        }
    }
}

// One probe packet to the strategy or the dispatch table.
void dispatch_packet(ReformatEngineState& st, const uint8_t* packet, uint32_t flags)
{
    if (st.strategy) {
        st.strategy->reformat(0, packet, 8, flags);
        return;
    }
    // The type is the high nibble of byte 0: for example 0xA3 gives 0xA, a full packet.
    uint8_t type = static_cast<uint8_t>(packet[0] >> 4);
    if (st.table) {
        for (const ReformatDispatchEntry* e = st.table; e->type != 0; e++) {
            if (e->type == type && e->handler) {
                const uint8_t* p = packet;
                e->handler(st, &p, flags);
                return;
            }
        }
    }
    // Also reached when no table is set.
    fsp_problem(st, "Unhandled packet of type %x\n", static_cast<uint32_t>(type));
}

void restart_unpacker(ReformatEngineState& st)
{
    // The unpacker waits for the next frame start; 255 in pending_index means no delayed id
    // change.
    st.frame_pos = kReformatUnsynchronised;
    std::memset(st.frame, 0, sizeof st.frame);
    st.pending_index = 255;
}

void route_byte(ReformatEngineState& st, uint8_t id, uint8_t b, uint64_t time, uint32_t flags)
{
    // Bytes under id 0, or under the trigger id or above, are dropped. The trace id goes to stream
    // 1 with the byte's own time, the ITM source to the ITM decoder, and the alternate id into a
    // buffer capped at kReformatMaxAlternateBytes, with bytes beyond the cap dropped.
    if (id == 0 || id >= kTriggerId) return;
    if (id == st.trace_id) {
        write_bytes(st, 1, &b, 1, &time, flags);
    } else if (id == st.itm_source_id) {
        fsp_itm_byte(st, b);
    } else if (id == st.alternate_trace_id) {
        if (st.alternate_bytes.size() < kReformatMaxAlternateBytes) st.alternate_bytes.push_back(b);
    }
}

void set_id(ReformatEngineState& st, uint8_t id)
{
    st.current_id = id;
    // Switching to the trigger id tells the reformatter that a frame starts.
    if (id == kTriggerId && st.reformatter) st.reformatter->on_frame_start();
}

// The 15 collected positions resolved at the auxiliary byte.
void resolve_frame(ReformatEngineState& st, uint8_t aux, uint32_t flags)
{
    // Odd positions always carry data. An even position with bit 0 set is an id change (id = byte
    // >> 1); one with bit 0 clear is data whose bit 0 comes from aux bit i/2. For example,
    // frame[2]=0x40 with aux bit 1 set yields 0x41.
    for (unsigned i = 0; i < 15; i++) {
        uint8_t b = st.frame[i];
        if (i % 2 == 0) {
            unsigned bit = (static_cast<unsigned>(aux) >> (i / 2)) & 1u;
            if (b & 1) {
                uint8_t id = static_cast<uint8_t>(b >> 1);
                // An id change whose aux bit is set is delayed by one position: the byte at i+1
                // still goes to the old id, and the switch happens right after it.
                if (bit) {
                    st.pending_id = id;
                    st.pending_index = static_cast<uint8_t>(i + 1);
                    if (id == kTriggerId && st.reformatter) st.reformatter->on_frame_start();
                } else {
                    set_id(st, id);
                }
                continue;
            }
            b = static_cast<uint8_t>((b & 0xFE) | bit);
        }
        route_byte(st, st.current_id, b, st.frame_time[i], flags);
        if (st.pending_index == i) {
            st.current_id = st.pending_id;
            st.pending_index = 255;
        }
    }
    // A delayed change at the last position takes effect with the next frame.
    if (st.pending_index != 255) {
        st.current_id = st.pending_id;
        st.pending_index = 255;
    }
}

void set_itm_error(ReformatItmState& m, uint8_t code, uint8_t b)
{
    // Only the first error is kept until fsp_emit_itm_events hands it on; later ones are dropped.
    if (m.error_pending) return;
    m.error_pending = true;
    m.error_code = code;
    m.error_byte = b;
}

// Where a packet's bytes go to the unpacker from: the frame start when
// synchronisation is (re)gained there, 0 while in step, n when none.
uint32_t frame_start(ReformatEngineState& st, const uint8_t* p, uint32_t idx, uint32_t n, bool partial)
{
    // idx is where a frame starts among the packet's n data bytes. While in step, the start must
    // fall on a 16-byte boundary of the running position: with frame_pos 10, idx 6 passes, while
    // idx 4 is reported, and synchronisation is then taken again at 4. A partial packet starting
    // at 0 is not checked.
    bool has_start = idx < n;
    if (st.frame_pos != kReformatUnsynchronised && has_start && !(partial && idx == 0) &&
        (st.frame_pos + idx) % 16 != 0) {
        fsp_problem(st,
                    "Unsynchronized CoreSight frame. Expected %d found %d. Packet is "
                    "0x%02x%02x%02x%02x%02x%02x%02x%02x\n",
                    16 - static_cast<int32_t>(st.frame_pos), static_cast<int32_t>(idx), p[0], p[1], p[2],
                    p[3], p[4], p[5], p[6], p[7]);
        st.frame_pos = kReformatUnsynchronised;
    }
    if (st.frame_pos == kReformatUnsynchronised) {
        if (!has_start) return n;
        st.frame_pos = 0;
        // Bytes before the new frame start are dropped.
        return idx;
    }
    return 0;
}

// The held probe packets dispatched: large delta first, then each packet
// after its small delta.
void dispatch_held(ReformatEngineState& st, const uint64_t* deltas, uint32_t count, bool large,
                   uint32_t flags)
{
    // A large delta is added once, before all held packets. With ignore_first_delta it counts as
    // 1, and it is marked as used only once trace has been seen, so it is replaced again until
    // then.
    if (large && count > 0) {
        uint64_t d = deltas[0];
        if (d == 0) fsp_problem(st, "Large timestamp of 0 should not occur.\n");
        if (st.ignore_first_delta && !st.first_delta_ignored) {
            d = 1;
            if (st.trace_seen) st.first_delta_ignored = true;
        }
        st.current_timestamp += d;
    }
    uint8_t held[kReformatHeldPacketBytes];
    // opt_data_counter is capped at the buffer size before copying.
    uint32_t bytes =
        st.opt_data_counter > kReformatHeldPacketBytes ? kReformatHeldPacketBytes : st.opt_data_counter;
    // The held packets are copied out and the count cleared before any of them is dispatched, so
    // nothing stays held while the handlers run.
    std::memcpy(held, st.held, bytes);
    st.opt_data_counter = 0;
    // With small deltas, delta i is added before packet i; packets beyond the count get no delta.
    // The first small delta counts as 1 while no trace has been seen.
    for (uint32_t i = 0; i < bytes / 8; i++) {
        if (!large && i < count) {
            uint64_t d = deltas[i];
            if (d == 0) fsp_problem(st, "Small timestamp of 0 should not occur.\n");
            if (i == 0 && st.ignore_first_delta && !st.trace_seen) d = 1;
            st.current_timestamp += d;
        }
        dispatch_packet(st, held + 8 * i, flags);
    }
}

void timestamp_packet(ReformatEngineState& st, const uint8_t* p, uint32_t flags)
{
    // Bit 3 of byte 0 selects one large delta of the seven bytes that follow. Otherwise there are
    // (low 3 bits + 1) small deltas of 7 bits each, the first in the lowest bits: p[0]=0x31 with
    // value 258 gives two deltas, 258 & 0x7F = 2 and 258 >> 7 = 2.
    bool large = (p[0] & 8) != 0;
    uint64_t v = load_be(p + 1, 7);
    uint64_t deltas[8];
    uint32_t n = 1;
    if (large) {
        deltas[0] = v;
    } else {
        n = (p[0] & 7u) + 1;
        for (uint32_t k = 0; k < n; k++) deltas[k] = (v >> (7 * k)) & 0x7F;
    }
    uint32_t h = st.opt_data_counter / 8;
    uint32_t first = 0;
    // A large delta with nothing held is fine. Before the first timestamp, fewer held packets than
    // deltas means packets were missed, so the leading deltas are skipped: n=4 with h=1 gives
    // first=3, pairing the last delta with the one packet. Any other mismatch is reported but
    // still dispatched.
    if (h != n && !(large && h == 0)) {
        if (!st.saw_timestamp && h < n) {
            first = n - h;
        } else {
            fsp_problem(st, "Mismatched timestamps. %d timestamps and %d packets\n", static_cast<int32_t>(n),
                        static_cast<int32_t>(h));
        }
    }
    dispatch_held(st, deltas + first, n - first, large, flags);
    st.saw_timestamp = true;
}

// ---- HSST ----------------------------------------------------------------------------

void hsst_data_chunk(ReformatEngineState& st, const uint8_t* c, uint32_t flags)
{
    // When the reformatter has an HSST tag, byte 1 must match it or the chunk is dropped. s counts
    // the tag and verify-counter bytes taken from the data area, and pos is where the data begins.
    uint8_t h = c[0];
    uint32_t s = 0;
    uint32_t pos = 1;
    uint8_t tag = st.reformatter ? st.reformatter->hsst_tag() : 0;
    if (tag != 0) {
        if (c[1] != tag) return;
        s++;
        pos++;
    }
    if (st.packet_verify) {
        fsp_verify_counter(st, c[pos]);
        s++;
        pos++;
    }
    bool flush = (h & 4) != 0;
    // A flush chunk (header bit 2) gives its byte count in byte 31, at most 30; any other chunk is
    // 31 bytes after the header.
    uint32_t count = flush ? c[31] : 31;
    if (flush && count > 30) {
        fsp_problem(st, "Invalid bytes in flush chunk: 0x%02x\n", count);
        return;
    }
    uint32_t n = count > s ? count - s : 0;
    const uint32_t header = h;
    // The frame start comes from header bits 0-1 and 5-6, adjusted for the s bytes skipped: h=0x01
    // with s=0 gives (1+7)%4 + 0 = 0, and h=0x22 with s=1 gives (2+6)%4 + 4*1 = 4.
    uint32_t idx = ((header & 3u) + 4 + 3 - s) % 4 + 4 * ((header >> 5) & 3u);
    // No frame start counts when it lies beyond the data, or when fewer than 16 bytes come without
    // frame starts enabled or with header bit 4 set.
    bool no_frame = (n < 16 && (!st.hsst_frame_start || (h & 0x10) != 0)) || idx >= n;
    if (st.frame_pos != kReformatUnsynchronised && !no_frame && (st.frame_pos + idx) % 16 != 0) {
        // A strategy may drop the chunk on a sync failure; then nothing is reported and the frame
        // position is kept.
        if (st.strategy && st.strategy->drop_on_sync_failure()) return;
        fsp_problem(st, "HSSTP sync failure\n");
        st.frame_pos = kReformatUnsynchronised;
    }
    uint32_t start = 0;
    if (st.frame_pos == kReformatUnsynchronised) {
        if (no_frame) return;
        st.frame_pos = 0;
        start = idx;
    }
    fsp_unpack_frames(st, c + pos + start, n - start, flags);
    fsp_emit_itm_events(st, flags);
    fsp_emit_alternate_events(st, flags);
}

void hsst_chunk_handler(ReformatEngineState& st, const uint8_t* c, uint32_t flags)
{
    uint8_t h = c[0];
    // Headers below 0x80 are data chunks, and an event chunk carries its 8-byte event from byte 4.
    if (h < 0x80) {
        hsst_data_chunk(st, c, flags);
    } else if (h == kHsstEvent) {
        if (st.strategy) {
            st.strategy->reformat(0, c + 4, 8, flags);
        } else {
            hand_on_event(st, c + 4, flags);
        }
    } else if (h == kHsstFlushAfterTrigger) {
        if (std::memcmp(c, kFlushAfterTrigger, 8) != 0) {
            fsp_problem(st, "Unexpected data following 0xc0 header: %02x %02x %02x %02x %02x %02x %02x.\n",
                        c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
        }
    } else {
        fsp_problem(st, "Unexpected HSST Header 0x%02x : %02x %02x %02x %02x %02x %02x %02x\n", h, c[1], c[2],
                    c[3], c[4], c[5], c[6], c[7]);
    }
}

void hold_chunk(ReformatEngineState& st, const uint8_t* c, uint32_t flags)
{
    // A full buffer is dispatched as a flush, with no deltas, before this chunk is kept.
    if (st.opt_data_counter + kReformatHsstChunk > kReformatHeldChunkBytes) {
        VorhalHSSTReformatTimestampDispatch(st, nullptr, 0, flags | kReformatFlush);
    }
    std::memcpy(st.held + st.opt_data_counter, c, kReformatHsstChunk);
    st.opt_data_counter += kReformatHsstChunk;
}

void hsst_chunk(ReformatEngineState& st, const uint8_t* c, uint32_t flags)
{
    uint8_t h = c[0];
    // The delta count is in byte 31. Small deltas are two bytes each from byte 1 (n=2 uses bytes
    // 1-2 and 3-4); large deltas are seven bytes each from byte 3, so the second large delta sits
    // in bytes 10-16.
    if (h == kHsstSmallTimestamps || h == kHsstLargeTimestamps) {
        bool small = h == kHsstSmallTimestamps;
        uint32_t n = c[31];
        uint32_t limit = small ? kReformatMaxSmallHsstDeltas : kReformatMaxLargeHsstDeltas;
        if (n > limit) {
            fsp_problem(st,
                        small ? "Error in HSST timestamp. %d is not a valid number of small timestamps.\n"
                              : "Error in HSST timestamp. %d is not a valid number of large timestamps.\n",
                        static_cast<int32_t>(n));
            return;
        }
        uint64_t deltas[kReformatMaxSmallHsstDeltas];
        for (uint32_t k = 0; k < n; k++)
            deltas[k] = small ? load_be(c + 2 * k + 1, 2) : load_be(c + 7 * k + 3, 7);
        // Each delta is paired with a held chunk, so saw_timestamp is set only after the dispatch.
        VorhalHSSTReformatTimestampDispatch(st, deltas, n, flags);
        st.saw_timestamp = true;
        return;
    }
    if (h == kHsstFlushAfterTrigger && std::memcmp(c, kFlushAfterTrigger, 8) != 0) {
        fsp_problem(st, "Invalid HSST Flush After Trigger packet.\n");
        return;
    }
    // For a probe event, the subtype sits in the low nibble of byte 4 and the probe id in byte 6.
    // A trace start after a discontinuity is not held: a synthesised discontinuity event is handed
    // on at once in its place.
    if (h == kHsstEvent && (c[4] & 0xF) == kSubtypeProbe) {
        if (c[6] == kProbeTraceStart && st.discontinuity_pending) {
            st.discontinuity_pending = false;
            uint8_t syn[kReformatHsstChunk] = {kHsstEvent, 0, 0, 0, 0x94, 0xFF, kProbeDiscontinuity};
            hsst_chunk_handler(st, syn, flags);
            return;
        }
        // The discontinuity itself is still held like any other chunk.
        if (c[6] == kProbeDiscontinuity) st.discontinuity_pending = true;
    }
    hold_chunk(st, c, flags);
}

}  // namespace

// ---- state ------------------------------------------------------------------------------

void ReformatEngineState::reset()
{
    // verify_previous -1 lets the next counter start a fresh sequence, and record_id 0 means no
    // record is open.
    current_timestamp = 0;
    engine_flag = false;
    frame_pos = kReformatUnsynchronised;
    std::memset(frame, 0, sizeof frame);
    std::memset(frame_time, 0, sizeof frame_time);
    current_id = 0;
    pending_id = 0;
    pending_index = 255;
    opt_data_counter = 0;
    hsst_partial_count = 0;
    saw_timestamp = false;
    trace_seen = false;
    first_delta_ignored = false;
    verify_previous = -1;
    verify_resume = -1;
    verify_max = kReformatResetCounterMax;
    record_id = 0;
    record_count = 0;
    record_length_pos = 0;
    hook_mode = false;
    discontinuity_pending = false;
}

// ---- helpers ----------------------------------------------------------------------------

void fsp_problem(ReformatEngineState& st, const char* format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    gen_vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    size_t n = std::strlen(line);
    // The trailing newline is removed because both the hook and gen_message receive one line.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    if (st.problem_hook) {
        st.problem_hook(st.problem_ctx, line);
    } else {
        gen_message("%s", line);
    }
}

uint64_t fsp_time_tag(const ReformatEngineState& st, uint64_t t)
{
    // A period of zero or below (a hostile option) leaves the ticks as they are.
    if (st.numerator <= 0 || st.denominator <= 0) return t;
    uint64_t num = static_cast<uint64_t>(st.numerator);
    uint64_t den = static_cast<uint64_t>(st.denominator);
    // Splitting the ratio into whole and remainder parts keeps the full numerator from multiplying
    // t: numerator 5, denominator 2, t 7 gives 2*7 + 1*7/2 = 17, which is 35/2 rounded down.
    return (num / den) * t + (num % den) * t / den;
}

bool fsp_verify_counter(ReformatEngineState& st, uint32_t counter)
{
    // Counters run modulo verify_max+1, and the first counter seen is taken as it is.
    int64_t modulus = static_cast<int64_t>(st.verify_max) + 1;
    int64_t c = counter;
    if (st.verify_previous < 0) {
        st.verify_previous = c;
        st.verify_resume = (c + 1) % modulus;
        return true;
    }
    int64_t expected = (st.verify_previous + 1) % modulus;
    bool ok = true;
    if (c != expected) {
        // After an error the old sequence's next value is kept in verify_resume. For example, with
        // max 7, prev 2 and counter 5 (expected 3), the error leaves prev 5 and resume 4; a
        // following 4 is then reported as a resumed sequence, but not counted, and true is
        // returned.
        if (c == st.verify_resume) {
            fsp_problem(st, "Packet Verification Error: Resumed previous sequence (bit error).\n");
        } else {
            fsp_problem(st, "Packet Verification Error: Expected %d, got %d, (max %d)\n",
                        static_cast<int32_t>(expected), static_cast<int32_t>(c),
                        static_cast<int32_t>(st.verify_max));
            st.verify_errors++;
            ok = false;
        }
    }
    // The sequence follows the received value, so a single jump is reported once.
    st.verify_resume = (expected + 1) % modulus;
    st.verify_previous = c;
    return ok;
}

void fsp_write_record(ReformatEngineState& st, uint8_t id, const uint8_t* bytes, size_t size, uint32_t flags)
{
    write_bytes(st, id, bytes, size, nullptr, flags);
}

void fsp_close_record(ReformatEngineState& st)
{
    if (st.record_id == 0) return;
    // The length goes big-endian into the two placeholder bytes: 300 bytes become 0x01 0x2C.
    if (st.out && st.out->data && st.record_length_pos + 2 <= st.out->capacity) {
        st.out->data[st.record_length_pos] = static_cast<uint8_t>(st.record_count >> 8);
        st.out->data[st.record_length_pos + 1] = static_cast<uint8_t>(st.record_count);
    }
    st.record_id = 0;
    st.record_count = 0;
}

// ---- ITM and synthesised events -------------------------------------------------------------

void fsp_itm_byte(ReformatEngineState& st, uint8_t b)
{
    ReformatItmState& m = st.itm;
    // State 2 collects a payload least significant byte first, state 1 is in sync and expects a
    // header, and state 0 has lost sync; zeros count towards sync only outside a payload.
    if (m.state == 2) {
        m.value |= static_cast<uint32_t>(b) << (8 * m.received);
        if (++m.received == m.size) {
            m.state = 1;
            // Only values for itm_port are kept, and a second value arriving before the first is
            // handed on is reported as lost.
            if (m.port == st.itm_port) {
                if (m.value_pending) {
                    set_itm_error(m, kItmErrorLost, m.port);
                } else {
                    m.value_pending = true;
                    m.pending_port = m.port;
                    m.pending_value = m.value;
                }
            }
        }
        return;
    }
    if (b == 0) {
        m.zeros++;
        return;
    }
    // 0x80 after at least five zeros is a sync: it is reported as a sync error event and the
    // decoder returns to state 1.
    bool sync = b == 0x80 && m.zeros >= 5;
    m.zeros = 0;
    if (sync) {
        set_itm_error(m, kItmErrorSync, b);
        m.state = 1;
        return;
    }
    if (m.state == 1) {
        // A header with bit 2 clear and nonzero size bits opens a payload of 1, 2 or 4 bytes, with
        // the port in bits 3-7: 0x0B gives size 4 on port 1.
        if ((b & 4) == 0 && (b & 3) != 0) {
            m.size = static_cast<uint8_t>(1u << ((b & 3u) - 1));
            m.port = static_cast<uint8_t>(b >> 3);
            m.value = 0;
            m.received = 0;
            m.state = 2;
            return;
        }
        if (b == 0x70) {
            set_itm_error(m, kItmErrorOverflow, b);
            return;
        }
    }
    // Every other byte is invalid and drops to state 0, where each nonzero byte is invalid until a
    // sync.
    set_itm_error(m, kItmErrorInvalid, b);
    m.state = 0;
}

void fsp_emit_itm_events(ReformatEngineState& st, uint32_t flags)
{
    ReformatItmState& m = st.itm;
    // A pending error is handed on before a pending value; the value goes big-endian into bytes
    // 4-7.
    if (m.error_pending) {
        m.error_pending = false;
        uint8_t e[8] = {0x9A, 0xFF, 0x01, m.error_code, 0, 0, 0, m.error_byte};
        hand_on_event(st, e, flags);
    }
    if (m.value_pending) {
        m.value_pending = false;
        uint32_t v = m.pending_value;
        uint8_t e[8] = {0x9A,
                        0xFF,
                        0x00,
                        m.pending_port,
                        static_cast<uint8_t>(v >> 24),
                        static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
        hand_on_event(st, e, flags);
    }
}

void fsp_emit_alternate_events(ReformatEngineState& st, uint32_t flags)
{
    if (st.alternate_bytes.empty()) return;
    // The buffer is swapped out first, so it is empty while the events are handed on.
    std::vector<uint8_t> bytes;
    bytes.swap(st.alternate_bytes);
    // Bytes go out four per event, with byte 3 holding the count minus one: 6 bytes give one event
    // with 3 there and one with 1.
    for (size_t i = 0; i < bytes.size(); i += 4) {
        size_t n = bytes.size() - i < 4 ? bytes.size() - i : 4;
        uint8_t e[8] = {0x9B, 0xFF, st.alternate_trace_id, static_cast<uint8_t>(n - 1), 0, 0, 0, 0};
        std::memcpy(e + 4, bytes.data() + i, n);
        hand_on_event(st, e, flags);
    }
}

// ---- the unpacker ---------------------------------------------------------------------------

void fsp_synchronise(ReformatEngineState& st)
{
    st.frame_pos = 0;
}

void fsp_unpack_frames(ReformatEngineState& st, const uint8_t* bytes, size_t size, uint32_t flags)
{
    for (size_t i = 0; i < size; i++) {
        // Unsynchronised, this byte and all the rest are dropped.
        if (st.frame_pos >= kReformatUnsynchronised) return;
        // Positions 0-14 are collected with the current timestamp, and the 16th byte is the
        // auxiliary byte that resolves them.
        if (st.frame_pos < 15) {
            st.frame[st.frame_pos] = bytes[i];
            st.frame_time[st.frame_pos] = st.current_timestamp;
            st.frame_pos++;
        } else {
            st.frame_pos = 0;
            resolve_frame(st, bytes[i], flags);
        }
    }
}

// ---- packet handlers ----------------------------------------------------------------------

void fsp_full_packet(ReformatEngineState& st, const uint8_t** packet, uint32_t flags)
{
    const uint8_t* p = *packet;
    *packet += 8;
    // The data starts at byte 1; with verification, byte 7 holds the counter and only six data
    // bytes remain.
    uint32_t n = st.packet_verify ? 6 : 7;
    if (st.packet_verify) fsp_verify_counter(st, p[7]);
    uint32_t start = frame_start(st, p, p[0] & 0xFu, n, false);
    if (start < n) fsp_unpack_frames(st, p + 1 + start, n - start, flags);
    fsp_emit_itm_events(st, flags);
}

void fsp_partial_packet(ReformatEngineState& st, const uint8_t** packet, uint32_t flags)
{
    const uint8_t* p = *packet;
    *packet += 8;
    // The count of valid bytes is in the low 3 bits of byte 7. A start index of 7 never lies below
    // a count of at most 6, so it means the packet has no frame start.
    uint32_t count = p[7] & 7u;
    if (count > 6) {
        fsp_problem(st, "Invalid partial packet. %d is too many bytes.\n", static_cast<int32_t>(count));
        return;
    }
    uint32_t idx = p[0] & 0xFu;
    if (idx != 7 && count > 0 && idx >= count) {
        fsp_problem(st, "Invalid partial packet. Frame starts after last valid byte.\n");
        return;
    }
    uint32_t start = frame_start(st, p, idx, count, true);
    if (start < count) fsp_unpack_frames(st, p + 1 + start, count - start, flags);
    fsp_emit_itm_events(st, flags);
}

bool fsp_handle_event(ReformatEngineState& st, const uint8_t* p, uint32_t flags)
{
    uint8_t sub = p[0] & 0xF;
    // In hook mode every event goes to the hook; a trace-start probe first restarts the unpacker,
    // and subtype 6 sets the timestamp from bytes 1-7.
    if (st.hook_mode) {
        if (sub == kSubtypeProbe && p[2] == kProbeTraceStart) restart_unpacker(st);
        if (sub == 6) st.current_timestamp = load_be(p + 1, 7);
        if (st.hooks.event) st.hooks.event(st.hooks.ctx, p, flags);
        return true;
    }
    if (!st.event_pass_through) return false;
    // Kept events become a 7-byte element written as stream 2, which write_bytes drops unless
    // records are on; events that are not kept still count as handled.
    uint8_t element[7] = {0x30, sub, 0, 0, 0, 0, 0};
    bool keep = false;
    if (sub == 0 && p[3] >= 2 && p[3] <= 4) {
        std::memcpy(element + 2, p + 3, 5);
        keep = true;
    } else if (sub == 1 && (p[7] & 1) == 0) {
        std::memcpy(element + 2, p + 3, 5);
        keep = true;
    } else if (sub == kSubtypeProbe && p[2] == 2 && (p[3] == 1 || p[3] == 6)) {
        // A kept probe with byte 3 equal to 1 also drops frame sync.
        if (p[3] == 1) st.frame_pos = kReformatUnsynchronised;
        std::memcpy(element + 2, p + 2, 5);
        keep = true;
    }
    if (keep) write_bytes(st, 2, element, sizeof element, nullptr, flags);
    return true;
}

void fsp_event_packet(ReformatEngineState& st, const uint8_t** packet, uint32_t flags)
{
    const uint8_t* p = *packet;
    *packet += 8;
    // Only a false return (no hook mode, no pass-through) is reported.
    if (!fsp_handle_event(st, p, flags)) fsp_problem(st, "Unhandled packet of type %x\n", 9u);
}

void fsp_raw_packet_bytes(ReformatEngineState& st, const uint8_t* bytes, uint32_t count, uint32_t flags)
{
    uint32_t n = count;
    // With verification, the seventh byte is the counter, not data.
    if (st.packet_verify && count == 7) {
        fsp_verify_counter(st, bytes[6]);
        n = 6;
    }
    // Each byte is written on its own as stream 1, so they extend one open record.
    for (uint32_t i = 0; i < n; i++) write_bytes(st, 1, bytes + i, 1, nullptr, flags);
}

// The type-0 entry ends the table for the lookup loops; timestamps have no entry because the
// packet loop handles them itself.
const ReformatDispatchEntry fsp_engine_table[] = {
    {kTypeFull, fsp_full_packet},       {kTypeFullMarker, fsp_full_packet},
    {kTypePartial, fsp_partial_packet}, {kTypePartialMarker, fsp_partial_packet},
    {kTypeEvent, fsp_event_packet},     {0, nullptr},
};

// ---- the probe-packet loop -------------------------------------------------------------------

void fsp_reformat_packets(ReformatEngineState& st, const uint8_t* packets, size_t count, uint32_t flags)
{
    st.write_stopped = false;
    for (size_t k = 0; k < count; k++) {
        const uint8_t* p = packets + 8 * k;
        uint8_t type = static_cast<uint8_t>(p[0] >> 4);
        // A timestamp dispatches the packets held before it, and a flush cookie hands on the
        // alternate events without being held.
        if (type == kTypeTimestamp) {
            timestamp_packet(st, p, flags);
        } else if (is_flush_cookie(p)) {
            fsp_emit_alternate_events(st, flags);
            continue;
        } else {
            if (is_trace_type(type)) st.trace_seen = true;
            // A trace start after a discontinuity drops the held packets and clears saw_timestamp,
            // so the next timestamp pairs afresh.
            if (type == kTypeEvent && (p[0] & 0xF) == kSubtypeProbe) {
                if (p[2] == kProbeTraceStart && st.discontinuity_pending) {
                    st.discontinuity_pending = false;
                    st.saw_timestamp = false;
                    st.opt_data_counter = 0;
                } else if (p[2] == kProbeDiscontinuity) {
                    st.discontinuity_pending = true;
                }
            }
            // A full buffer is dispatched with no deltas before the packet is kept.
            if (st.opt_data_counter >= kReformatHeldPacketBytes) dispatch_held(st, nullptr, 0, false, flags);
            std::memcpy(st.held + st.opt_data_counter, p, 8);
            st.opt_data_counter += 8;
        }
        // With a strategy and an alternate id other than 255, alternate bytes are handed on after
        // every packet.
        if (st.strategy && st.alternate_trace_id != 255) fsp_emit_alternate_events(st, flags);
    }
}

namespace {

// A flush writes time tags only when a timestamp was seen, unless the output
// already has tags: a tag per byte must hold for the whole output.
uint32_t flush_flags(const ReformatEngineState& st, uint32_t flags)
{
    if (!st.saw_timestamp && !(st.out && st.out->tag_write > 0)) flags &= ~kReformatWriteTimeTags;
    return flags;
}

}  // namespace

void fsp_reformat_packets_flush(ReformatEngineState& st, uint32_t flags)
{
    flags = flush_flags(st, flags);
    // Dispatches the still-held packets with no deltas.
    dispatch_held(st, nullptr, 0, false, flags);
    fsp_emit_alternate_events(st, flags);
}

// ---- the HSST chunk loop ---------------------------------------------------------------------

void fsp_reformat_hsst(ReformatEngineState& st, const uint8_t* data, size_t size, uint32_t flags)
{
    st.write_stopped = false;
    size_t off = 0;
    // A carried count outside the chunk size is reported and discarded.
    if (st.hsst_partial_count >= kReformatHsstChunk) {
        fsp_problem(st, "Partial hsst packet buffer error: 0x%02x.\n", st.hsst_partial_count);
        st.hsst_partial_count = 0;
    }
    if (st.hsst_partial_count > 0) {
        size_t take = kReformatHsstChunk - st.hsst_partial_count;
        if (take > size) take = size;
        std::memcpy(st.hsst_partial + st.hsst_partial_count, data, take);
        st.hsst_partial_count += static_cast<uint32_t>(take);
        off = take;
        // Still short: a partial of 10 bytes fed 5 more keeps 15 and waits for the next call.
        if (st.hsst_partial_count < kReformatHsstChunk) return;
        uint8_t chunk[kReformatHsstChunk];
        std::memcpy(chunk, st.hsst_partial, kReformatHsstChunk);
        st.hsst_partial_count = 0;
        hsst_chunk(st, chunk, flags);
    }
    while (size - off >= kReformatHsstChunk) {
        hsst_chunk(st, data + off, flags);
        off += kReformatHsstChunk;
    }
    // The tail shorter than a chunk is carried into the next call.
    std::memcpy(st.hsst_partial, data + off, size - off);
    st.hsst_partial_count = static_cast<uint32_t>(size - off);
}

void fsp_reformat_hsst_flush(ReformatEngineState& st, uint32_t flags)
{
    flags = flush_flags(st, flags);
    VorhalHSSTReformatTimestampDispatch(st, nullptr, 0, flags | kReformatFlush);
}

void VorhalHSSTReformatTimestampDispatch(ReformatEngineState& st, const uint64_t* deltas, uint32_t count,
                                         uint32_t flags)
{
    // Held data must be whole chunks within the buffer; anything else is reported and discarded.
    if (st.opt_data_counter % kReformatHsstChunk != 0 || st.opt_data_counter > kReformatHeldChunkBytes) {
        fsp_problem(st, "Unexpected stored HSST data. data_counter = %d.\n",
                    static_cast<int32_t>(st.opt_data_counter));
        st.opt_data_counter = 0;
    }
    uint32_t chunks = st.opt_data_counter / kReformatHsstChunk;
    // Chunks held without deltas outside a flush are reported, but still dispatched.
    if (count == 0 && chunks > 0 && !(flags & kReformatFlush)) {
        fsp_problem(st,
                    "Unexpected entry into VorhalHSSTReformatTimestampDispatch. num_timestamps = 0 and "
                    "data_counter = %d.\n",
                    static_cast<int32_t>(st.opt_data_counter));
    } else if (count != 0 && count != chunks) {
        fsp_problem(st, "HSST Mismatched timestamps. %d timestamps and %d chunks\n",
                    static_cast<int32_t>(count), static_cast<int32_t>(chunks));
    }
    uint8_t held[kReformatHeldChunkBytes];
    std::memcpy(held, st.held, st.opt_data_counter);
    st.opt_data_counter = 0;
    // Deltas and chunks are walked together until both run out: with 3 deltas and 2 chunks, the
    // third delta is added after the second chunk.
    uint32_t steps = count > chunks ? count : chunks;
    for (uint32_t i = 0; i < steps; i++) {
        if (i < count) st.current_timestamp += deltas[i];
        if (i < chunks) hsst_chunk_handler(st, held + kReformatHsstChunk * i, flags);
    }
}

// ---- the older packet format ----------------------------------------------------------------

namespace {

// A packed word: the 60 bits after the type nibble read as 4-bit field
// headers with their fields, each field starting on a 30-bit boundary.
void legacy_packed_word(ReformatEngineState& st, const uint8_t* p, uint32_t flags)
{
    // The type nibble takes the top 4 bits, and take reads fields from the 60 bits below it, most
    // significant first.
    uint64_t word = load_be(p, 8);
    constexpr unsigned kBits = 60;
    unsigned cursor = 0;
    auto take = [&](unsigned n) {
        uint64_t v = (word >> (kBits - cursor - n)) & ((uint64_t{1} << n) - 1);
        cursor += n;
        return v;
    };
    while (cursor + 4 <= kBits) {
        unsigned header = static_cast<unsigned>(take(4));
        unsigned select = header & 7;
        if (select == 0) break;
        unsigned delta_bits = 0;
        unsigned halves = 0;
        // Select 1 carries one half-word, 4 a 10-bit delta and one half, 5 a 10-bit delta and two
        // halves, 6 a 36-bit delta only, and 7 a 36-bit delta and one half; 2 and 3 carry nothing,
        // and 0 ends the word.
        switch (select) {
            case 1:
                halves = 1;
                break;
            case 4:
                delta_bits = 10;
                halves = 1;
                break;
            case 5:
                delta_bits = 10;
                halves = 2;
                break;
            case 6:
                delta_bits = 36;
                break;
            case 7:
                delta_bits = 36;
                halves = 1;
                break;
            default:
                break;
        }
        // A field that does not fit in what is left ends the word.
        if (cursor + delta_bits + 16 * halves > kBits) break;
        if (delta_bits) st.current_timestamp += take(delta_bits);
        // Header bit 3 with data marks a frame start; one that is out of position is reported and
        // sync is taken there.
        if (halves && (header & 8)) {
            if (st.frame_pos != kReformatUnsynchronised && st.frame_pos != 0) {
                fsp_problem(st, "Unsynchronized CoreSight frame.\n");
            }
            st.frame_pos = 0;
        }
        for (unsigned h = 0; h < halves; h++) {
            uint16_t half = static_cast<uint16_t>(take(16));
            uint8_t bytes[2] = {static_cast<uint8_t>(half >> 8), static_cast<uint8_t>(half)};
            fsp_unpack_frames(st, bytes, 2, flags);
        }
        // The cursor is rounded up to 30 bits: 20 becomes 30, 30 stays, and 34 becomes 60, which
        // ends the loop.
        cursor = (cursor + 29) / 30 * 30;
    }
    fsp_emit_itm_events(st, flags);
}

}  // namespace

void fsp_reformat_legacy(ReformatEngineState& st, const uint8_t* packets, size_t count, uint32_t flags)
{
    st.write_stopped = false;
    for (size_t k = 0; k < count; k++) {
        const uint8_t* p = packets + 8 * k;
        // Handlers advance q, a copy, so the loop's own stride stays eight bytes.
        const uint8_t* q = p;
        uint8_t type = static_cast<uint8_t>(p[0] >> 4);
        // Nothing is held in this format: timestamps and events are packed words, read at once.
        switch (type) {
            case kTypeFull:
            case kTypeFullMarker:
                fsp_full_packet(st, &q, flags);
                break;
            case kTypePartial:
                fsp_partial_packet(st, &q, flags);
                break;
            case kTypeTimestamp:
            case kTypeEvent:
                legacy_packed_word(st, p, flags);
                break;
            default:
                fsp_problem(st, "Skipping unrecognized trace packet type: 0x%X.\n",
                            static_cast<uint32_t>(type));
                break;
        }
    }
    // Alternate events are handed on once, at the end of each call.
    fsp_emit_alternate_events(st, flags);
}
