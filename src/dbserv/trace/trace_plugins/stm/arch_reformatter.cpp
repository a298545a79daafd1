/*
 * Turns raw capture units into records and events for the reformat engine, with one strategy per
 * capture layout. The probe-packet strategy looks up a handler by the packet's high nibble in a
 * zero-terminated dispatch table and falls back to its event filter. The HSST strategy filters and
 * queues event packets, and the on-chip buffer strategy unpacks frames and then emits events. The
 * packed layout's two tables follow: table A writes unpacked units as records and checks a
 * verification counter, while table B passes the raw bytes that follow the header byte. Each entry
 * point installs its table, and table A's also installs a counter limit, before running the shared
 * packet loop.
 */
#include "dbserv/trace/trace_plugins/stm/arch_reformatter.h"

namespace {

constexpr int32_t kEventError = 63;
constexpr uint8_t kTypeEvent = 0x9;
constexpr uint8_t kSubtypeTrigger = 1;
constexpr uint8_t kSubtypeProbe = 4;
constexpr uint8_t kSubtypeClockSync = 5;
constexpr uint8_t kProbeTraceStart = 1;
constexpr uint8_t kAllCores = 0xFF;

}  // namespace

// ---- ArchReformatter ----------------------------------------------------------------------

bool ArchReformatter::drop_on_sync_failure()
{
    return host_->events().on_link_sync_error();
}

bool ArchReformatter::passes_core_filter(const uint8_t* p, bool clock_sync_passes) const
{
    // Triggers pass whatever the filter says, and clock syncs pass only when the caller asks (the
    // probe strategy does, HSST does not). A core byte of 0xFF addresses all cores. Otherwise bit
    // 7 is ignored and the low 7 bits must equal the decoder's core, so 0x83 passes on core 3.
    uint8_t sub = p[0] & 0xF;
    if (sub == kSubtypeTrigger || (clock_sync_passes && sub == kSubtypeClockSync)) return true;
    if (!core_filter_ || p[1] == kAllCores) return true;
    return static_cast<int32_t>(p[1] & 0x7F) == host_->core_num();
}

void ArchReformatter::take_event(const uint8_t* p)
{
    host_->queue_probe_event(p);
    // A probe event whose code byte is 1 (trace start) restarts the engine after it has been
    // queued, so the queued event precedes the restart.
    if ((p[0] & 0xF) == kSubtypeProbe && p[2] == kProbeTraceStart) {
        host_->restart_engine();
    }
}

// ---- ArchReformatterCompat ------------------------------------------------------------------

void ArchReformatterCompat::reformat(uint8_t arg, const uint8_t* data, size_t size, uint32_t flags)
{
    // Units shorter than a packet are dropped without a message. The handler gets a copy of the
    // pointer, so however far it advances is discarded, and one call reformats one packet.
    if (size < 8) return;
    flags |= kReformatKeepCursors;
    uint8_t type = static_cast<uint8_t>(data[0] >> 4);
    if (table_) {
        // The table ends at the entry with type 0. The first entry that matches the high nibble
        // and has a handler wins, so handle_event_packet only sees types the table lacks, or every
        // type when there is no table.
        for (const ReformatDispatchEntry* e = table_; e->type != 0; e++) {
            if (e->type == type && e->handler) {
                const uint8_t* p = data;
                e->handler(host()->engine(), &p, flags);
                return;
            }
        }
    }
    if (!handle_event_packet(arg, data, flags)) {
        host()->events().add_message(kEventError, "Unhandled packet of type %x", static_cast<uint32_t>(type));
    }
}

bool ArchReformatterCompat::handle_event_packet(uint8_t, const uint8_t* packet, uint32_t)
{
    // An event packet counts as handled even when the core filter drops it, so no "Unhandled"
    // message follows.
    if ((packet[0] >> 4) != kTypeEvent) return false;
    if (passes_core_filter(packet, true)) take_event(packet);
    return true;
}

// ---- ArchReformatterHSST --------------------------------------------------------------------

void ArchReformatterHSST::reformat(uint8_t, const uint8_t* data, size_t size, uint32_t)
{
    if (size < 8) return;
    if (passes_core_filter(data, false)) take_event(data);
}

// ---- ArchReformatterCoresightETB ------------------------------------------------------------

void ArchReformatterCoresightETB::reformat(uint8_t, const uint8_t* data, size_t size, uint32_t flags)
{
    ReformatEngineState& st = host()->engine();
    // write_stopped is cleared before unpacking; ITM events and then alternate events are emitted
    // from what this call unpacked.
    st.write_stopped = false;
    fsp_unpack_frames(st, data, size, flags);
    fsp_emit_itm_events(st, flags);
    fsp_emit_alternate_events(st, flags);
}

void ArchReformatterCoresightETB::options_changed()
{
    fsp_synchronise(host()->engine());
}

// ---- packed packets -------------------------------------------------------------------------

unsigned unpack_packed_packet(const uint8_t* b, bool wide, PackedUnit* u)
{
    // Each unit is a 4-bit header (position in the low 3 bits, frame-start flag in bit 3) followed
    // by its data; byte 0's high nibble is the packet type. The narrow form holds five 12-bit
    // units. The second and fourth straddle bytes: for example, unit 1's header is byte 2's high
    // nibble and its data is byte 2's low nibble followed by byte 3's high nibble.
    auto unit = [](uint8_t pos, bool start, uint8_t hi, uint8_t lo) {
        return PackedUnit{static_cast<uint8_t>(pos & 7), static_cast<uint8_t>(start ? 1 : 0), hi, lo};
    };
    auto nib = [](uint8_t hi4, uint8_t lo4) {
        return static_cast<uint8_t>(((hi4 & 0xF) << 4) | (lo4 & 0xF));
    };
    if (!wide) {
        u[0] = unit(b[0], (b[0] & 8) != 0, b[1], 0);
        u[1] = unit(static_cast<uint8_t>(b[2] >> 4), (b[2] & 0x80) != 0,
                    nib(b[2], static_cast<uint8_t>(b[3] >> 4)), 0);
        u[2] = unit(b[3], (b[3] & 8) != 0, b[4], 0);
        u[3] = unit(static_cast<uint8_t>(b[5] >> 4), (b[5] & 0x80) != 0,
                    nib(b[5], static_cast<uint8_t>(b[6] >> 4)), 0);
        u[4] = unit(b[6], (b[6] & 8) != 0, b[7], 0);
        return kPackedUnits8;
    }
    // The wide form holds three 20-bit units with 16 data bits each. The middle unit's low byte is
    // byte 3's low nibble with byte 4's high nibble, and its high byte is byte 4's low nibble with
    // byte 5's high nibble.
    u[0] = unit(b[0], (b[0] & 8) != 0, b[2], b[1]);
    u[1] = unit(static_cast<uint8_t>(b[3] >> 4), (b[3] & 0x80) != 0,
                nib(b[4], static_cast<uint8_t>(b[5] >> 4)), nib(b[3], static_cast<uint8_t>(b[4] >> 4)));
    u[2] = unit(b[5], (b[5] & 8) != 0, b[7], b[6]);
    return kPackedUnits16;
}

namespace {

// The units handed on: at most the data units the layout holds (one fewer
// when the last one carries the verification counter).
void write_units(ReformatEngineState& st, const uint8_t* p, unsigned wanted, bool counter, uint32_t flags)
{
    // A port_field of 3 selects the 16-bit form, and any other value the 8-bit form. Example: in
    // the 8-bit form with a counter and wanted 4, held is 5 - 1 = 4, so four records go out;
    // wanted 6 would still give 4.
    bool wide = st.port_field == 3;
    PackedUnit units[kPackedUnits8];
    unsigned held = unpack_packed_packet(p, wide, units) - (counter ? 1u : 0u);
    unsigned n = wanted < held ? wanted : held;
    for (unsigned i = 0; i < n; i++) fsp_write_record(st, 1, units[i].data(), units[i].size(), flags);
}

void packed_full(ReformatEngineState& st, const uint8_t** packet, uint32_t flags)
{
    const uint8_t* p = *packet;
    *packet += 8;
    unsigned n = st.port_field;
    if (st.packet_verify) {
        fsp_verify_counter(st, static_cast<uint32_t>((p[6] & 0xF) << 8) | p[7]);
        if (n > 0) n--;
    }
    write_units(st, p, n, st.packet_verify, flags);
}

void packed_partial(ReformatEngineState& st, const uint8_t** packet, uint32_t flags)
{
    const uint8_t* p = *packet;
    *packet += 8;
    // The unit count is byte 7's low 3 bits. A count above port_field writes nothing rather than
    // being clamped.
    unsigned n = p[7] & 7u;
    if (n > st.port_field) n = 0;
    write_units(st, p, n, false, flags);
}

void table_a_event(ReformatEngineState& st, const uint8_t** packet, uint32_t flags)
{
    // Outside hook mode the shared event handler consumes and advances the packet. In hook mode a
    // trigger writes a fixed 4-byte record and other event packets are skipped.
    if (!st.hook_mode) {
        fsp_event_packet(st, packet, flags);
        return;
    }
    const uint8_t* p = *packet;
    *packet += 8;
    if ((p[0] & 0xF) == kSubtypeTrigger) {
        static const uint8_t kTriggerElement[4] = {6, 2, 3, 0};
        fsp_write_record(st, 1, kTriggerElement, sizeof kTriggerElement, flags);
    }
}

void raw_bytes(ReformatEngineState& st, const uint8_t* p, uint32_t count, uint32_t flags)
{
    // Byte 0 is the header and is never passed on. In hook mode the bytes go to the hook when one
    // is set and are dropped otherwise.
    if (st.hook_mode) {
        if (st.hooks.bytes) st.hooks.bytes(st.hooks.ctx, p + 1, count, flags);
        return;
    }
    fsp_raw_packet_bytes(st, p + 1, count, flags | kReformatStreamRecords);
}

void raw_full(ReformatEngineState& st, const uint8_t** packet, uint32_t flags)
{
    const uint8_t* p = *packet;
    *packet += 8;
    raw_bytes(st, p, 7, flags);
}

void raw_partial(ReformatEngineState& st, const uint8_t** packet, uint32_t flags)
{
    const uint8_t* p = *packet;
    *packet += 8;
    uint32_t n = p[7] & 7u;
    // A count of 7 in a partial packet means no bytes; counts 0 to 6 pass as they are.
    raw_bytes(st, p, n == 7 ? 0 : n, flags);
}

}  // namespace

// Type 0 ends the table, as the dispatch loops require; A and E are full packets, C and D partial
// ones, and 9 events.
const ReformatDispatchEntry reformat_table_a[] = {
    {0xA, packed_full},    {0xE, packed_full},   {0xC, packed_partial},
    {0xD, packed_partial}, {0x9, table_a_event}, {0, nullptr},
};

const ReformatDispatchEntry reformat_table_b[] = {
    {0xA, raw_full},    {0xE, raw_full},         {0xC, raw_partial},
    {0xD, raw_partial}, {0x9, fsp_event_packet}, {0, nullptr},
};

void reformat_table_a_packets(ReformatEngineState& st, const uint8_t* packets, size_t count, uint32_t flags)
{
    // The flush twin sets only the table, so verify_max stays as the last entry point left it.
    st.verify_max = kPackedTableACounterMax;
    st.table = reformat_table_a;
    fsp_reformat_packets(st, packets, count, flags);
}

void reformat_table_a_flush(ReformatEngineState& st, uint32_t flags)
{
    st.table = reformat_table_a;
    fsp_reformat_packets_flush(st, flags);
}

void reformat_table_b_packets(ReformatEngineState& st, const uint8_t* packets, size_t count, uint32_t flags)
{
    st.verify_max = kPackedTableBCounterMax;
    st.table = reformat_table_b;
    // The output's write positions are saved as the restart point before the loop, and nothing is
    // saved without an output. Alternate events are emitted after the packets.
    if (st.out) {
        st.out->restart_write = st.out->write;
        st.out->restart_tag_write = st.out->tag_write;
    }
    fsp_reformat_packets(st, packets, count, flags);
    fsp_emit_alternate_events(st, flags);
}

void reformat_table_b_flush(ReformatEngineState& st, uint32_t flags)
{
    st.table = reformat_table_b;
    fsp_reformat_packets_flush(st, flags);
}
