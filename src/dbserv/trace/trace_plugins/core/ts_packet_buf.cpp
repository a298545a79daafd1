/*
 * Owns the storage behind one decode output buffer and the pointer ranges laid over it. The
 * constructor picks one of three kinds of storage: a sized shared segment (reused from the static
 * keeper when it has one), a default-sized segment, or process memory. It may then carve a marker
 * area from the front and leave whole TS_Packet slots after it. The destructor releases the
 * storage the way it was made, and the other methods move begin and cursor or map packet addresses
 * to numbers counted from first_pnum.
 */
#include "dbserv/trace/trace_plugins/core/ts_packet_buf.h"

#include <cerrno>
#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/trace_plugins/core/trace_status.h"
#include "shared/gen_alloc.h"
#include "shared/platform/kvt_shmseg.h"

namespace {

// A segment made for a buffer that could not map it: its handle is closed
// and its name removed.
void forgetSegment(int32_t handle, uint32_t key)
{
    (void)kvt_shmseg_forget(handle);
    (void)kvt_shmseg_unlink(key);
}

}  // namespace

// Shared by every buffer of the process, but only sized shared buffers (TS_BUF_SHARED) use it: the
// constructor takes a segment from it and the destructor offers one back.
TS_SegmentKeeper* TS_Packet_Buf::segment_keeper = nullptr;

void TS_Packet_Buf::fail(const char* what)
{
    failure_ = trace_errno_text(what);
}

TS_Packet_Buf::TS_Packet_Buf(uint32_t size, bool shared, bool shingle)
{
    if (shared) {
        if (size != 0) {
            mode = TS_BUF_SHARED;
            // A kept segment arrives already mapped and fills key. When the keeper has none of
            // this size, a new segment is created below and key is overwritten from k.
            if (segment_keeper) storage = segment_keeper->take(size, &key);
            if (!storage) {
                int32_t k = 0;
                const int32_t handle = kvt_shmseg_create_int(&k, static_cast<int32_t>(size), 1);
                if (handle < 0) {
                    fail("TS_Packet_Buf::TS_Packet_Buf shmget failed");
                    return;
                }
                key = static_cast<uint32_t>(k);
                storage = static_cast<uint8_t*>(kvt_shmseg_attach_int(handle, 0));
                if (!storage) {
                    fail("TS_Packet_Buf::TS_Packet_Buf shmat failed");
                    forgetSegment(handle, key);
                    return;
                }
            }
        } else {
            mode = TS_BUF_SHARED_DEFAULT_SIZE;
            // A zero size means the default 0x200000 bytes (2,097,152). size is replaced so that
            // storage_size and the layout below use it.
            size = TS_PACKET_BUF_DEFAULT_SHARED_SIZE;
            const int32_t handle = kvt_shmseg_create(&key, size, true);
            if (handle < 0) {
                fail("TS_Packet_Buf::TS_Packet_Buf shmget2 failed");
                return;
            }
            storage = static_cast<uint8_t*>(kvt_shmseg_attach(handle, false));
            if (!storage) {
                fail("TS_Packet_Buf::TS_Packet_Buf shmat2 failed");
                forgetSegment(handle, key);
                return;
            }
        }
    } else {
        mode = TS_BUF_PROCESS_MEMORY;
        // A zero size still allocates one byte, so storage is non-null and ok() holds. Failing
        // process memory ends the process, unlike a segment that fails.
        storage = static_cast<uint8_t*>(gen_alloc_hook(1, size ? size : 1));
        if (!storage) {
            gen_fatal_exit(1, "TS_Packet_Buf::TS_Packet_Buf alloc failed");
            return;
        }
    }
    storage_size = size;

    uint32_t packet_start = 0;
    if (shingle && trace_product_switch(XSW_TraceSeparateMarkerStream)) {
        // A buffer smaller than the marker area keeps as many whole markers
        // as fit (only a configured size can be that small).
        const uint32_t marker_bytes =
            size >= TS_MARKER_AREA_BYTES
                ? TS_MARKER_AREA_BYTES
                : static_cast<uint32_t>(size / sizeof(TS_Marker) * sizeof(TS_Marker));
        // Markers start at byte 0. For example, a configured size of 1,030 bytes gets 25 markers
        // (1,000 bytes) and packets from byte 1,000, while any size of at least 41,000 gets all
        // 1,025 markers.
        marker_base = reinterpret_cast<TS_Marker*>(storage);
        marker_cursor = marker_base;
        marker_read = marker_base;
        marker_end = marker_base + marker_bytes / sizeof(TS_Marker);
        packet_start = marker_bytes;
    }
    const uint32_t area = size - packet_start;
    begin = reinterpret_cast<TS_Packet*>(storage + packet_start);
    cursor = begin;
    end = begin + area / sizeof(TS_Packet);
}

TS_Packet_Buf::~TS_Packet_Buf()
{
    if (!storage) return;
    switch (mode) {
        case TS_BUF_SHARED:
            // A segment the keeper accepts stays mapped and named for a later take, so neither
            // detach nor unlink may run on it.
            if (segment_keeper && segment_keeper->keep(storage, key, storage_size)) break;
            kvt_shmseg_detach_int(storage);
            kvt_shmseg_unlink(key);
            break;
        case TS_BUF_SHARED_DEFAULT_SIZE:
            kvt_shmseg_detach(storage);
            kvt_shmseg_unlink(key);
            break;
        default:
            gen_free_hook(storage);
            break;
    }
}

uint32_t TS_Packet_Buf::packetOffset() const
{
    // Measured from marker_end rather than begin, so a reserved front slot does not change it:
    // 41,000 with a full marker area, 0 without one.
    return marker_base ? static_cast<uint32_t>(reinterpret_cast<uint8_t*>(marker_end) - storage) : 0;
}

void TS_Packet_Buf::reset()
{
    cursor = begin;
    last_inst_packet = nullptr;
    marker_cursor = marker_base;
    marker_read = marker_base;
    last_timetag = ~0ULL;
    first_pnum = 0;
}

TS_Packet* TS_Packet_Buf::packetByNumber(PacketNumber n) const
{
    // Numbers count from first_pnum at begin. With first_pnum 100 and 5 packets, 102 gives begin +
    // 2, while 99 and 105 give null.
    if (!n.isValid() || n.value() < first_pnum) return nullptr;
    const uint64_t index = n.value() - first_pnum;
    if (index >= packetCount()) return nullptr;
    return begin + index;
}

PacketNumber TS_Packet_Buf::numberOfPacket(const TS_Packet* p) const
{
    // Checked against end, not cursor, so a free slot past the last packet still gets a number. A
    // reserved front slot lies before begin and gets none.
    if (p < begin || p >= end) return PacketNumber::invalid();
    return PacketNumber(static_cast<uint64_t>(p - begin) + first_pnum);
}

void TS_Packet_Buf::reserveFrontSlot()
{
    if (front_reserved || cursor >= end) return;
    ++begin;
    ++cursor;
    front_reserved = true;
}

void TS_Packet_Buf::releaseFrontSlot()
{
    if (!front_reserved) return;
    --begin;
    --cursor;
    front_reserved = false;
}

bool TS_Packet_Buf::insertAtFront(const TS_Packet& p)
{
    if (!front_reserved) return false;
    front_reserved = false;
    if (cursor == begin) {
        --begin;
        --cursor;
        return true;
    }
    --begin;
    std::memcpy(static_cast<void*>(begin), &p, sizeof p);
    // Every existing packet's index, and so its number, grows by one: a marker starting at number
    // 7 now starts at 8. Only written markers are adjusted, and none when there is no marker area.
    for (TS_Marker* m = marker_base; m && m < marker_cursor; ++m) ++m->start_pnum;
    return true;
}

uint32_t TS_Packet_Buf::addCycles(uint16_t n)
{
    // The sum wraps at 16 bits (65,530 plus 10 gives 4), so the returned count never exceeds
    // 65,535.
    if (!last_inst_packet || last_inst_packet->type != TS_PKT_INSTRUCTION) return 0;
    last_inst_packet->u.instr.cycles = static_cast<uint16_t>(last_inst_packet->u.instr.cycles + n);
    return last_inst_packet->u.instr.cycles;
}
