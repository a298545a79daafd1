// The decoded-trace records shared with the trace server: the 32-byte
// TS_Packet and the 40-byte TS_Marker, both little-endian with fixed offsets
// (they live in shared-memory segments and are read there by the server),
// the field rules the packet writers follow, the time-tag accessors, the
// 28-byte packet form and the instruction and data-access helpers.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the trace records are little-endian in memory");

// CPU families (cpu_type.cpuMajorType of the initialisation data) that the
// decode treats apart: how an instruction's length and opcode are read
// from code, and which address and task rules apply.
enum : uint32_t {
    // The instruction length is the packet's size byte; the opcode is its
    // first bytes, little-endian.
    TRACE_CPU_FAMILY_SIZED = 4,
    // A halfword with bits 11 to 15 of 30 or 3 starts a 32-bit instruction.
    TRACE_CPU_FAMILY_PARCEL_BITS11 = 10,
    // The top four bits of a halfword tell its length (odd values below 8:
    // a 32-bit instruction); 64-bit addresses need a 64-bit executable.
    TRACE_CPU_FAMILY_PARCEL_NIBBLE = 16,
    // The ARM family (virtual-to-physical rules, task helpers, Thumb-2
    // halfwords).
    TRACE_CPU_FAMILY_ARM = 24,
};

// Target operating systems (os of the initialisation data) that choose a
// task helper.
enum : int32_t {
    TRACE_OS_TALVERINE = 0,
    TRACE_OS_QUORVANTA = 10,
};

// Packet types (the byte at offset 0). Type 7 is never produced.
enum : uint8_t {
    TS_PKT_INSTRUCTION = 0,
    TS_PKT_DATA = 1,
    TS_PKT_EVENT = 2,
    TS_PKT_TEXT_CONTINUATION = 3,
    TS_PKT_TEXT = 4,
    TS_PKT_PID = 5,
    TS_PKT_EXTENDED_OPCODE = 6,
    TS_PKT_REGISTER = 8,
    TS_PKT_RAW_TRACE = 9,
    TS_PKT_FUNCTION_EVENT = 10,
    TS_PKT_ADDRESS_SYNC = 11,
    TS_PKT_CLOCK_SYNC = 12,
    TS_PKT_CHUNK_END_TASK = 13,
};

// Data access codes (u.data.access).
enum : uint8_t {
    TS_ACCESS_WRITE = 2,
    TS_ACCESS_VALUE_NOT_TRACED = 8,
    TS_ACCESS_ADDRESS_NOT_TRACED = 16,
};

// Raw trace bytes (type 9), u.raw_trace_packet.size: the count in bits 0-2,
// 0x40 on the first packet of a run, 0x80 a flag of the whole run.
constexpr uint8_t TS_RAW_COUNT_MASK = 0x07;
constexpr uint8_t TS_RAW_FIRST = 0x40;
constexpr uint8_t TS_RAW_FLAG = 0x80;
constexpr uint32_t TS_RAW_BYTES_PER_PACKET = 7;

// Text packets (types 4 and 3) carry runs of this many characters.
constexpr uint32_t TS_TEXT_BYTES_PER_PACKET = 16;

// Task ids stored as they are (no known task; kernel or scheduler).
constexpr uint64_t TS_TID_NONE = 0xFFFFFFFFULL;
constexpr uint64_t TS_TID_KERNEL = 0xFFFFFFFEULL;

struct TS_Packet {
    uint8_t type = 0;           // @0
    uint8_t reconstructed = 0;  // @1: 1 when made by gap reconstruction
    uint8_t pad[6] = {};        // @2
    uint64_t address = 0;       // @8
    union Payload {             // @16, 16 bytes
        uint8_t rawdata[16];    // types 3 and 4: characters, NUL padded
        struct {
            uint64_t timetag;  // @16
            uint32_t opcode;   // @24
            uint8_t is16bit;   // @28: size byte
            uint8_t executed;  // @29: 0 no, 1 yes, 2 cannot tell
            uint16_t cycles;   // @30
        } instr;
        struct {
            uint64_t value;        // @16
            uint8_t access;        // @24
            uint8_t size;          // @25
            uint8_t uncorrelated;  // @26
            uint8_t pad[5];
        } data;
        int32_t event;  // @16
        struct {
            uint64_t tid;  // @16
            uint64_t aid;  // @24
        } pid;
        struct {
            uint32_t num_bytes;  // @16
            uint8_t data[12];    // @20
        } extended_opcode;
        struct {
            uint64_t value;   // @16
            uint32_t regnum;  // @24
            uint8_t size;     // @28
            uint8_t access;   // @29
            uint8_t pad[2];
        } regval;
        struct {
            uint64_t timetag;  // @16
            uint8_t size;      // @24: count and flags
            uint8_t data[7];   // @25
        } raw_trace_packet;
        struct {
            int32_t type;      // @16
            uint32_t pad;      // @20
            uint64_t timetag;  // @24
        } fn_event;
        struct {
            uint64_t timetag;  // @16
            uint64_t pad;
        } addr_sync;
        struct {
            uint64_t timetag;  // @16
            // @24: seconds in bits 0-39, microseconds in bits 40-63
            // (TS_ClockSync_pack and the readers below).
            uint64_t wallclock;
        } clock_sync;
    } u = {};
};

static_assert(sizeof(TS_Packet) == 32, "TS_Packet is 32 bytes");
static_assert(offsetof(TS_Packet, type) == 0 && offsetof(TS_Packet, reconstructed) == 1);
static_assert(offsetof(TS_Packet, address) == 8 && offsetof(TS_Packet, u) == 16);
static_assert(offsetof(TS_Packet, u.instr.timetag) == 16 && offsetof(TS_Packet, u.instr.opcode) == 24);
static_assert(offsetof(TS_Packet, u.instr.is16bit) == 28 && offsetof(TS_Packet, u.instr.executed) == 29);
static_assert(offsetof(TS_Packet, u.instr.cycles) == 30);
static_assert(offsetof(TS_Packet, u.data.value) == 16 && offsetof(TS_Packet, u.data.access) == 24);
static_assert(offsetof(TS_Packet, u.data.size) == 25 && offsetof(TS_Packet, u.data.uncorrelated) == 26);
static_assert(offsetof(TS_Packet, u.event) == 16 && offsetof(TS_Packet, u.rawdata) == 16);
static_assert(offsetof(TS_Packet, u.pid.tid) == 16 && offsetof(TS_Packet, u.pid.aid) == 24);
static_assert(offsetof(TS_Packet, u.extended_opcode.num_bytes) == 16);
static_assert(offsetof(TS_Packet, u.extended_opcode.data) == 20);
static_assert(offsetof(TS_Packet, u.regval.value) == 16 && offsetof(TS_Packet, u.regval.regnum) == 24);
static_assert(offsetof(TS_Packet, u.regval.size) == 28 && offsetof(TS_Packet, u.regval.access) == 29);
static_assert(offsetof(TS_Packet, u.raw_trace_packet.timetag) == 16);
static_assert(offsetof(TS_Packet, u.raw_trace_packet.size) == 24);
static_assert(offsetof(TS_Packet, u.raw_trace_packet.data) == 25);
static_assert(offsetof(TS_Packet, u.fn_event.type) == 16 && offsetof(TS_Packet, u.fn_event.timetag) == 24);
static_assert(offsetof(TS_Packet, u.addr_sync.timetag) == 16);
static_assert(offsetof(TS_Packet, u.clock_sync.timetag) == 16);
static_assert(offsetof(TS_Packet, u.clock_sync.wallclock) == 24);

// A chunk marker: ties a position in the raw trace to one in the packets.
struct TS_Marker {
    uint64_t timestamp = 0;         // @0: the decoder's position value
    uint64_t byte_offset = 0;       // @8: offset of the next packet record
    uint64_t start_pnum = 0;        // @16: packets already in the buffer
    uint64_t last_timetag = ~0ULL;  // @24: last time tag before, all ones for none
    uint64_t next_timetag = ~0ULL;  // @32: first time tag after, all ones until one comes
};

static_assert(sizeof(TS_Marker) == 40, "TS_Marker is 40 bytes");
static_assert(offsetof(TS_Marker, byte_offset) == 8 && offsetof(TS_Marker, start_pnum) == 16);
static_assert(offsetof(TS_Marker, last_timetag) == 24 && offsetof(TS_Marker, next_timetag) == 32);

// ---------------------------------------------------------------------------
// Field rules for the packet writers

// Stores an instruction's opcode and size byte. With variable-length
// instructions the size byte is the length and the opcode is cut to it
// (1, 2 or 3 bytes; any other length keeps all 32 bits); otherwise the byte
// is 1 for a 2-byte instruction, else 0, and the opcode is kept whole.
void TS_Packet_set_opcode(TS_Packet* p, uint32_t opcode, uint32_t length, bool variable_length);

// Number of packets a text of len characters takes (0 for an empty text).
uint32_t TS_Packet_text_packet_count(uint64_t len);
// Writes a text as one type-4 packet and type-3 packets for every further
// run of 16 characters (NUL padded, a full run unterminated), at most
// capacity packets; returns the number written.
uint32_t TS_Packet_fill_text(TS_Packet* dst, uint32_t capacity, const char* text);

// Number of packets n raw bytes take (0 for none).
uint32_t TS_Packet_raw_packet_count(uint64_t n);
// Writes n raw trace bytes as type-9 packets of up to 7 bytes with the same
// time tag, the first marked with 0x40, every one with 0x80 when flag is
// set; at most capacity packets; returns the number written.
uint32_t TS_Packet_fill_raw_bytes(TS_Packet* dst, uint32_t capacity, uint64_t timetag, const uint8_t* bytes,
                                  uint64_t n, bool flag);

// The task id as stored in types 5 and 13: the two reserved ids as they
// are, every other ORed with the PID base.
inline uint64_t TS_Packet_task_id(uint64_t tid, uint64_t pid_base)
{
    return tid == TS_TID_NONE || tid == TS_TID_KERNEL ? tid : tid | pid_base;
}

// Clock sync word: seconds cut to 40 bits, microseconds to 24 bits.
inline uint64_t TS_ClockSync_pack(uint64_t seconds, uint64_t microseconds)
{
    return (seconds & 0xFFFFFFFFFFULL) | ((microseconds & 0xFFFFFFULL) << 40);
}
inline uint64_t TS_ClockSync_seconds(uint64_t wallclock)
{
    return wallclock & 0xFFFFFFFFFFULL;
}
inline uint32_t TS_ClockSync_microseconds(uint64_t wallclock)
{
    return static_cast<uint32_t>(wallclock >> 40);
}

// ---------------------------------------------------------------------------
// Time tags

// True for the time-tagged types 0, 9, 10, 11 and 12.
inline bool TS_Packet_has_timestamp(const TS_Packet* p)
{
    const uint8_t t = p->type;
    return t == TS_PKT_INSTRUCTION || (t >= TS_PKT_RAW_TRACE && t <= TS_PKT_CLOCK_SYNC);
}

// The ordering time of a time-tagged packet: offset 16 (type 9: one less
// than stored, 0 staying 0), offset 24 for type 10; all ones for a packet
// without a time tag.
inline uint64_t TS_Packet_get_timestamp(const TS_Packet* p)
{
    switch (p->type) {
        case TS_PKT_INSTRUCTION:
            return p->u.instr.timetag;
        case TS_PKT_ADDRESS_SYNC:
            return p->u.addr_sync.timetag;
        case TS_PKT_CLOCK_SYNC:
            return p->u.clock_sync.timetag;
        case TS_PKT_RAW_TRACE: {
            const uint64_t t = p->u.raw_trace_packet.timetag;
            return t ? t - 1 : 0;
        }
        case TS_PKT_FUNCTION_EVENT:
            return p->u.fn_event.timetag;
        default:
            return ~0ULL;
    }
}

// The time-tag field: offset 24 for type 10, offset 16 for every other type.
inline uint64_t* TS_Packet_get_timestamp_ptr(TS_Packet* p)
{
    return p->type == TS_PKT_FUNCTION_EVENT ? &p->u.fn_event.timetag : &p->u.instr.timetag;
}
inline const uint64_t* TS_Packet_get_timestamp_ptr(const TS_Packet* p)
{
    return p->type == TS_PKT_FUNCTION_EVENT ? &p->u.fn_event.timetag : &p->u.instr.timetag;
}

// ---------------------------------------------------------------------------
// The 28-byte packet form: the 32-byte form without bytes 4-7 (and, for
// type 10, without bytes 20-23).

constexpr uint32_t TS_PACKET28_SIZE = 28;

// Rewrites count 32-byte packets in place, front to back, into count
// 28-byte records.
void TS_Packet_array_to_28(TS_Packet* packets, uint32_t count);
// Writes count 32-byte packets from 28-byte records (the dropped bytes
// zero). The two areas must not overlap.
void TS_Packet_array_from_28(const uint8_t* src28, uint32_t count, TS_Packet* dst);
// The same into a new array owned by the caller (free with gen_free_hook);
// null for count 0.
TS_Packet* TS_Packet_array_new_from_28(const uint8_t* src28, uint32_t count);

// ---------------------------------------------------------------------------
// Instruction and data-access helpers

// Length in bytes of a traced instruction by the CPU major type; an unknown
// type gives 4 after the error "Need to implement get_trace_inst_len()".
uint32_t get_trace_inst_len(uint32_t cpu_major, const TS_Packet* p);

// The display text of a data access code (a constant text).
const char* TS_Packet_access_text(uint8_t access, bool cache_info);

// Numeric helpers of the packet code: an arithmetic shift of a signed value
// right and left by 8 bits, and the 64-bit key of a 32-bit number (number in
// the upper half, 0xFFFFFFFE in the lower).
inline int64_t TS_shift_right8(int64_t v)
{
    return v >> 8;
}
inline int64_t TS_shift_left8(int64_t v)
{
    return static_cast<int64_t>(static_cast<uint64_t>(v) << 8);
}
inline uint64_t TS_number_key(uint32_t n)
{
    return (static_cast<uint64_t>(n) << 32) | 0xFFFFFFFEULL;
}
