/*
 * Implements the packet field rules, the 28-byte packet form and the instruction and data-access
 * helpers. The text and raw-byte writers fill an array the caller supplies and stop at its
 * capacity, so the caller sizes it with the matching count function first. Each packet they write
 * is zeroed before it is filled, so unused payload bytes and the tail of a short run stay zero.
 * The 28-byte form is written in place, front to back, and read back into a separate array. An
 * instruction's length is read from the size byte that TS_Packet_set_opcode stores, and the CPU
 * major type says how to read it.
 */
#include "dbserv/trace/ts_types.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/genout.h"

// ---------------------------------------------------------------------------
// Field rules

void TS_Packet_set_opcode(TS_Packet* p, uint32_t opcode, uint32_t length, bool variable_length)
{
    // With variable-length instructions the length is cut to and stored. For example, length 2 and
    // opcode 0x12345678 keep 0x5678 with a size byte of 2, while a length of 4 keeps all 32 bits.
    if (variable_length) {
        if (length == 1)
            opcode &= 0xFFu;
        else if (length == 2)
            opcode &= 0xFFFFu;
        else if (length == 3)
            opcode &= 0xFFFFFFu;
        p->u.instr.is16bit = static_cast<uint8_t>(length);
    } else {
        p->u.instr.is16bit = length == 2 ? 1 : 0;
    }
    p->u.instr.opcode = opcode;
}

uint32_t TS_Packet_text_packet_count(uint64_t len)
{
    // Rounds up to whole runs of 16, so a text of 17 characters takes (17 + 15) / 16 = 2 packets.
    // A count beyond 32 bits is capped at 0xFFFFFFFF.
    const uint64_t n = (len + TS_TEXT_BYTES_PER_PACKET - 1) / TS_TEXT_BYTES_PER_PACKET;
    return n > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint32_t TS_Packet_fill_text(TS_Packet* dst, uint32_t capacity, const char* text)
{
    if (!dst || !text) return 0;
    const uint64_t len = strlen(text);
    uint32_t written = 0;
    // Text beyond capacity * 16 characters is dropped. A final run of exactly 16 characters
    // carries no NUL.
    for (uint64_t off = 0; off < len && written < capacity; off += TS_TEXT_BYTES_PER_PACKET) {
        TS_Packet& p = dst[written];
        // Zeroing the packet supplies the NUL padding after a short final run.
        p = TS_Packet{};
        p.type = written == 0 ? TS_PKT_TEXT : TS_PKT_TEXT_CONTINUATION;
        const uint64_t run = len - off < TS_TEXT_BYTES_PER_PACKET ? len - off : TS_TEXT_BYTES_PER_PACKET;
        memcpy(p.u.rawdata, text + off, run);
        ++written;
    }
    return written;
}

uint32_t TS_Packet_raw_packet_count(uint64_t n)
{
    // Fifteen bytes take 3 packets, holding 7, 7 and 1 bytes.
    const uint64_t packets = (n + TS_RAW_BYTES_PER_PACKET - 1) / TS_RAW_BYTES_PER_PACKET;
    return packets > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<uint32_t>(packets);
}

uint32_t TS_Packet_fill_raw_bytes(TS_Packet* dst, uint32_t capacity, uint64_t timetag, const uint8_t* bytes,
                                  uint64_t n, bool flag)
{
    if (!dst || !bytes) return 0;
    uint32_t written = 0;
    for (uint64_t off = 0; off < n && written < capacity; off += TS_RAW_BYTES_PER_PACKET) {
        TS_Packet& p = dst[written];
        p = TS_Packet{};
        p.type = TS_PKT_RAW_TRACE;
        p.u.raw_trace_packet.timetag = timetag;
        const uint64_t run = n - off < TS_RAW_BYTES_PER_PACKET ? n - off : TS_RAW_BYTES_PER_PACKET;
        // The run is at most 7 bytes, so it fits the count bits 0-2 and leaves the 0x40 and 0x80
        // bits free for the flags.
        uint8_t size = static_cast<uint8_t>(run);
        if (written == 0) size |= TS_RAW_FIRST;
        if (flag) size |= TS_RAW_FLAG;
        p.u.raw_trace_packet.size = size;
        memcpy(p.u.raw_trace_packet.data, bytes + off, run);
        ++written;
    }
    return written;
}

// ---------------------------------------------------------------------------
// The 28-byte form

void TS_Packet_array_to_28(TS_Packet* packets, uint32_t count)
{
    if (!packets) return;
    auto* bytes = reinterpret_cast<uint8_t*>(packets);
    for (uint64_t i = 0; i < count; ++i) {
        // The record and its packet overlap (bytes 8-15 move to 4-11): work
        // from a copy of the packet.
        uint8_t in[sizeof(TS_Packet)];
        memcpy(in, bytes + i * sizeof(TS_Packet), sizeof in);
        // Record i ends at byte 28i + 27, which is before packet i + 1 starts at byte 32(i + 1).
        // Writing forward therefore never overwrites a packet that has not been read yet.
        uint8_t* out = bytes + i * TS_PACKET28_SIZE;
        memcpy(out, in, 4);
        memcpy(out + 4, in + 8, 12);
        // Type 10 keeps its time tag from offset 24 and drops the pad at 20-23, so its last 4
        // record bytes are zero. Every other type keeps bytes 20-31.
        if (in[0] == TS_PKT_FUNCTION_EVENT) {
            memcpy(out + 16, in + 24, 8);
            memset(out + 24, 0, 4);
        } else {
            memcpy(out + 16, in + 20, 12);
        }
    }
}

void TS_Packet_array_from_28(const uint8_t* src28, uint32_t count, TS_Packet* dst)
{
    if (!src28 || !dst) return;
    auto* bytes = reinterpret_cast<uint8_t*>(dst);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* in = src28 + i * TS_PACKET28_SIZE;
        uint8_t* out = bytes + i * sizeof(TS_Packet);
        // Zeroing first leaves bytes 4-7, and for type 10 also bytes 20-23, zero in the rebuilt
        // packet.
        memset(out, 0, sizeof(TS_Packet));
        memcpy(out, in, 4);
        memcpy(out + 8, in + 4, 12);
        if (in[0] == TS_PKT_FUNCTION_EVENT)
            memcpy(out + 24, in + 16, 8);
        else
            memcpy(out + 20, in + 16, 12);
    }
}

TS_Packet* TS_Packet_array_new_from_28(const uint8_t* src28, uint32_t count)
{
    if (count == 0) return nullptr;
    auto* dst = static_cast<TS_Packet*>(gen_alloc_hook(count, sizeof(TS_Packet)));
    TS_Packet_array_from_28(src28, count, dst);
    return dst;
}

// ---------------------------------------------------------------------------
// Instruction and data-access helpers

uint32_t get_trace_inst_len(uint32_t cpu_major, const TS_Packet* p)
{
    const uint8_t size = p->u.instr.is16bit;
    const uint32_t opcode = p->u.instr.opcode;
    switch (cpu_major) {
        case 3:
        case TRACE_CPU_FAMILY_SIZED:
        case 14:
        case 17:
        case 21:
        case 36:
        case 39:
        case 46:
        case 52:
            return size;
        case TRACE_CPU_FAMILY_PARCEL_BITS11:
        case TRACE_CPU_FAMILY_ARM:
        case 25:
            // Size byte 0 means the packet was not marked as 2 bytes, so the length is 4.
            // Otherwise any bit set in the upper halfword of the opcode means 4 bytes; for
            // example, 0xE800F000 gives 4 and 0x4770 gives 2.
            if (size == 0) return 4;
            return (opcode >> 16) != 0 ? 4 : 2;
        case TRACE_CPU_FAMILY_PARCEL_NIBBLE: {
            if (size == 0) return 4;
            // The top nibble of the halfword decides the length. For example, a top nibble of 3
            // gives 4 bytes, while 9 or 6 gives 2.
            const uint32_t top = opcode >> 28;
            return top < 8 && (top & 1) ? 4 : 2;
        }
        case 50:
            return 4;
        default:
            // An unknown type is reported and then treated as 4 bytes, so the decoding can go on.
            gen_error("Need to implement get_trace_inst_len()");
            return 4;
    }
}

const char* TS_Packet_access_text(uint8_t access, bool cache_info)
{
    // The low two bits choose read or write. On a read, bit 0x80 marks a cache miss; on a write,
    // bit 0x04 marks a failure. For example, access 0x81 with cache_info gives "R, Miss".
    switch (access & 3) {
        case 1:
            if (!cache_info) return "R";
            return (access & 0x80) ? "R, Miss" : "R, Hit";
        case 2:
            return (access & 0x04) ? "Failed Write" : "W";
        case 3:
            return "Invalid Memory Access Type";
        default:
            return "Unknown";
    }
}
