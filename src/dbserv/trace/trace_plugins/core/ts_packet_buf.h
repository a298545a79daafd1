// TS_Packet_Buf: one output buffer of a decode. Packets are 32-byte
// TS_Packet records from begin to cursor; in shingle mode (with the marker
// stream switched on) a marker area of 1025 40-byte TS_Marker records comes
// first. The buffer lives in a shared-memory segment that the trace server
// maps (modes 1 and 2) or in process memory (mode 0).
//
// Segment layout seen by the trace server: with a marker area, markers at
// byte 0 and packets from byte 41,000; otherwise packets from byte 0.
#pragma once

#include <cstdint>
#include <string>

#include "dbserv/trace/packet_number.h"
#include "dbserv/trace/ts_types.h"

constexpr uint32_t TS_MARKER_AREA_COUNT = 1025;
constexpr uint32_t TS_MARKER_AREA_BYTES = TS_MARKER_AREA_COUNT * sizeof(TS_Marker);
static_assert(TS_MARKER_AREA_BYTES == 41000, "the marker area is 41,000 bytes");
static_assert(TS_MARKER_AREA_BYTES % alignof(TS_Packet) == 0, "packets behind the marker area stay aligned");
constexpr uint32_t TS_PACKET_BUF_DEFAULT_SHARED_SIZE = 0x200000;

enum TS_Packet_Buf_Mode : uint32_t {
    TS_BUF_PROCESS_MEMORY = 0,
    TS_BUF_SHARED_DEFAULT_SIZE = 1,
    TS_BUF_SHARED = 2,
};

// Keeps the segments of sized shared buffers (mode 2) for later buffers
// when set (TS_Packet_Buf::segment_keeper): a process that makes and drops
// decoders by the thousand (a fuzz target) would otherwise make and remove
// two segments for every decoder, which costs more than a short decode.
// Unset (the program) every buffer makes its own segment and removes it.
class TS_SegmentKeeper {
public:
    virtual ~TS_SegmentKeeper() = default;
    // A kept segment of size bytes, mapped for writing and zero-filled as a
    // new one is, and its key through key; null when none of that size is
    // kept (the buffer makes a segment).
    virtual uint8_t* take(uint32_t size, uint32_t* key) = 0;
    // The segment of a buffer being destroyed: true when it is kept (it stays
    // mapped and named), false when the buffer is to remove it.
    virtual bool keep(uint8_t* view, uint32_t key, uint32_t size) = 0;
};

class TS_Packet_Buf {
public:
    // Null unless a test or fuzz target sets one for the rest of the process.
    static TS_SegmentKeeper* segment_keeper;

    // With shared: a new segment of size bytes (mode 2), or of 0x200000
    // bytes when size is 0 (mode 1); without: zero-filled process memory of
    // size bytes (mode 0). A segment that cannot be made or mapped leaves
    // the buffer without storage and says why in failure(): the decode that
    // wanted it fails, not the process. With shingle and the marker stream
    // switched on the first 41,000 bytes are the marker area.
    TS_Packet_Buf(uint32_t size, bool shared, bool shingle);
    ~TS_Packet_Buf();
    TS_Packet_Buf(const TS_Packet_Buf&) = delete;
    TS_Packet_Buf& operator=(const TS_Packet_Buf&) = delete;

    // Empties the buffer: cursor at begin, no markers and no last
    // instruction packet, last time tag all ones, first packet number 0.
    void reset();

    // The packet with that number, or null when it is not in the buffer.
    TS_Packet* packetByNumber(PacketNumber n) const;
    // The number of the packet at p; invalid outside the packet area.
    PacketNumber numberOfPacket(const TS_Packet* p) const;

    // Holds the first packet slot back (for a task packet) and gives it up.
    void reserveFrontSlot();
    void releaseFrontSlot();
    // Puts p in front of the packets, taking the reserved slot: every
    // marker's start packet number grows by one. Without packets the slot
    // is given up and nothing is stored. Without a reserved slot nothing
    // happens (false).
    bool insertAtFront(const TS_Packet& p);

    // Adds n cycles to the last instruction packet; its new count, or 0.
    uint32_t addCycles(uint16_t n);

    uint32_t packetCount() const { return static_cast<uint32_t>(cursor - begin); }
    uint32_t freeSlots() const { return static_cast<uint32_t>(end - cursor); }
    bool hasMarkerArea() const { return marker_base != nullptr; }
    uint32_t markerCount() const { return static_cast<uint32_t>(marker_cursor - marker_base); }
    uint32_t markerFree() const { return static_cast<uint32_t>(marker_end - marker_cursor); }
    // Byte offset of the packet area in the storage (packet_offset of a
    // decode response).
    uint32_t packetOffset() const;

    // Whether the storage was made; if not, why (the message and the system
    // error text), else empty.
    bool ok() const { return storage != nullptr; }
    const std::string& failure() const { return failure_; }

    uint64_t first_pnum = 0;
    TS_Packet* begin = nullptr;
    TS_Packet* cursor = nullptr;
    TS_Packet* end = nullptr;
    TS_Packet* last_inst_packet = nullptr;
    TS_Marker* marker_base = nullptr;
    TS_Marker* marker_cursor = nullptr;
    TS_Marker* marker_read = nullptr;
    TS_Marker* marker_end = nullptr;
    uint32_t key = 0xFFFFFFFFu;
    bool in_use = false;
    bool front_reserved = false;
    uint32_t mode = TS_BUF_PROCESS_MEMORY;
    uint8_t* storage = nullptr;
    uint32_t storage_size = 0;
    TS_Packet_Buf* next = nullptr;
    uint64_t last_timetag = ~0ULL;

private:
    // Records what failed with the text of the current errno.
    void fail(const char* what);

    std::string failure_;
};
