/*
 * Implements the shared bytestream helpers: writing, sizing and bounded reading of compact
 * integers and other little-endian fields, and the storage, reset and append steps of
 * TBS_Stream_Buf. TBS_putInt and TBS_ByteReader::getInt use the same head byte: bit 7 is the sign,
 * bits 4-6 the length class, and class 0 keeps a magnitude up to 15 in the low nibble. In a stream
 * buffer, records grow forward from data_start while PID entries grow backward from data_end.
 * room() is the gap between them, and the put methods never check it, so callers must check it
 * first.
 */
#include "dbserv/trace/trace_plugins/core/trace_bytestream_shared.h"

#include <cerrno>
#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/trace_plugins/core/trace_status.h"
#include "shared/gen_alloc.h"
#include "shared/platform/kvt_shmseg.h"

const uint8_t TBS_code_of_type[14] = {
    TBS_DataAccess,    TBS_DataAccess,     TBS_Event,     TBS_TextContinuation, TBS_TextStart,
    TBS_PidChange,     TBS_ExtendedOpcode, 0xFF,          TBS_RegisterValue,    TBS_RawTraceBytes,
    TBS_FunctionEvent, TBS_AddressSync,    TBS_ClockSync, TBS_TaskAtChunkEnd};
// Indexed by record code; code 1 has no packet type, so it maps to 0xFF.
const uint8_t TBS_type_of_code[13] = {TS_PKT_DATA,
                                      0xFF,
                                      TS_PKT_EVENT,
                                      TS_PKT_TEXT_CONTINUATION,
                                      TS_PKT_TEXT,
                                      TS_PKT_PID,
                                      TS_PKT_EXTENDED_OPCODE,
                                      TS_PKT_REGISTER,
                                      TS_PKT_RAW_TRACE,
                                      TS_PKT_FUNCTION_EVENT,
                                      TS_PKT_ADDRESS_SYNC,
                                      TS_PKT_CLOCK_SYNC,
                                      TS_PKT_CHUNK_END_TASK};

// ---- Compact integers ------------------------------------------------------------------

uint8_t* putLittleEndian(uint8_t* p, int64_t value, uint32_t n)
{
    // The cast makes the shifts logical, so value -2 with n = 2 writes FE FF; n above 8 still
    // writes only 8 bytes.
    const uint64_t v = static_cast<uint64_t>(value);
    for (uint32_t i = 0; i < n && i < 8; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
    return p;
}

namespace {

// The magnitude of v (the most negative value keeps its bit pattern) and
// the sign bit of the head.
inline uint64_t magnitude(int64_t v, uint8_t* sign)
{
    const uint64_t u = static_cast<uint64_t>(v);
    *sign = static_cast<uint8_t>(v < 0 ? 0x80 : 0x00);
    // Unsigned negation is defined for every input: INT64_MIN yields 0x8000000000000000, which
    // takes the 8-byte class.
    return v < 0 ? 0 - u : u;
}

}  // namespace

uint32_t TBS_intSize(int64_t v)
{
    uint8_t sign = 0;
    const uint64_t m = magnitude(v, &sign);
    // Must match TBS_putInt's classes: one head byte, then 0, 1, 2, 4 or 8 magnitude bytes, e.g.
    // -300 gives 3.
    if (m <= 0x0F) return 1;
    if (m <= 0xFF) return 2;
    if (m <= 0xFFFF) return 3;
    if (m <= 0xFFFFFFFFULL) return 5;
    return 9;
}

uint32_t TBS_putInt(uint8_t* p, int64_t v)
{
    uint8_t sign = 0;
    const uint64_t m = magnitude(v, &sign);
    if (m <= 0x0F) {
        p[0] = static_cast<uint8_t>(sign | m);
        return 1;
    }
    // Magnitudes above 32 bits fall through to class 4 with 8 bytes. Example: -300 has magnitude
    // 0x12C, so class 2, head 0xA0, then bytes 2C 01, and 3 is returned.
    uint8_t cls = 4;
    uint32_t n = 8;
    if (m <= 0xFF) {
        cls = 1;
        n = 1;
    } else if (m <= 0xFFFF) {
        cls = 2;
        n = 2;
    } else if (m <= 0xFFFFFFFFULL) {
        cls = 3;
        n = 4;
    }
    p[0] = static_cast<uint8_t>(sign | (cls << 4));
    putLittleEndian(p + 1, static_cast<int64_t>(m), n);
    return n + 1;
}

// ---- Bounded reads ---------------------------------------------------------------------

bool TBS_ByteReader::getU8(uint8_t* v)
{
    // Assigning bad = true and negating it sets the flag and returns false without moving pos.
    if (remaining() < 1) return !(bad = true);
    *v = data[pos++];
    return true;
}

bool TBS_ByteReader::getBytes(uint8_t* out, size_t n)
{
    if (n > remaining()) return !(bad = true);
    if (n) memcpy(out, data + pos, n);
    pos += n;
    return true;
}

bool TBS_ByteReader::getU64(uint64_t* v)
{
    if (remaining() < 8) return !(bad = true);
    uint64_t r = 0;
    for (uint32_t i = 0; i < 8; ++i) r |= static_cast<uint64_t>(data[pos + i]) << (8 * i);
    pos += 8;
    *v = r;
    return true;
}

bool TBS_ByteReader::getInt(int64_t* v)
{
    if (remaining() < 1) return !(bad = true);
    const uint8_t head = data[pos];
    const uint32_t cls = (head >> 4) & 7;
    static constexpr uint32_t kBytes[5] = {0, 1, 2, 4, 8};
    if (cls > 4) return !(bad = true);
    const uint32_t n = kBytes[cls];
    // Comparing against remaining() - 1 cannot underflow, because at least one byte was checked
    // above.
    if (n > remaining() - 1) return !(bad = true);
    uint64_t m = 0;
    if (cls == 0) {
        m = head & 0x0F;
    } else {
        for (uint32_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(data[pos + 1 + i]) << (8 * i);
    }
    pos += n + 1;
    *v = static_cast<int64_t>((head & 0x80) ? 0 - m : m);
    return true;
}

// ---- Stream buffer -----------------------------------------------------------------------

TBS_Stream_Buf::TBS_Stream_Buf(uint32_t size_in, bool shared)
{
    if (shared) {
        // A size of 0 asks for the default segment size and records the other kind, which also
        // picks the failure text.
        kind = size_in ? KIND_SHARED : KIND_SHARED_DEFAULT_SIZE;
        size = size_in ? size_in : TBS_DEFAULT_SEGMENT_SIZE;
        const int32_t handle = kvt_shmseg_create(&key_, size, true);
        if (handle < 0) {
            fail(kind == KIND_SHARED ? "TBS_Stream_Buf::TBS_Stream_Buf shmget failed"
                                     : "TBS_Stream_Buf::TBS_Stream_Buf shmget2 failed");
            return;
        }
        base = static_cast<uint8_t*>(kvt_shmseg_attach(handle, false));
        // On a failed attach, the segment is forgotten and its key unlinked. base stays null, so
        // failure() reports the reason and the destructor does nothing.
        if (!base) {
            fail(kind == KIND_SHARED ? "TBS_Stream_Buf::TBS_Stream_Buf shmat failed"
                                     : "TBS_Stream_Buf::TBS_Stream_Buf shmat2 failed");
            (void)kvt_shmseg_forget(handle);
            (void)kvt_shmseg_unlink(key_);
            return;
        }
    } else {
        kind = KIND_PROCESS_MEMORY;
        size = size_in;
        // A zero size is passed on as 1, so a successful allocation still gives a non-null base,
        // which failure() reads as success.
        base = static_cast<uint8_t*>(gen_alloc_hook(1, size ? size : 1));
        if (!base) {
            gen_fatal_exit(1, "TBS_Stream_Buf::TBS_Stream_Buf alloc failed");
            return;
        }
    }

    // Example: with 40-byte markers, a 4000-byte buffer keeps 100 whole markers, so the records
    // start at data_end and room() is 0.
    uint32_t marker_bytes = 0;
    if (trace_product_switch(XSW_TraceSeparateMarkerStream)) {
        // A buffer smaller than the marker area keeps the whole markers that
        // fit, so that the records never start beyond the end.
        marker_bytes = size >= TBS_MARKER_AREA_BYTES
                           ? TBS_MARKER_AREA_BYTES
                           : static_cast<uint32_t>(size / sizeof(TS_Marker) * sizeof(TS_Marker));
        marker_start = base;
        marker_end = base + marker_bytes;
    }
    // Without the switch, marker_start stays null, so addMarker refuses every marker and
    // markerCount() is 0.
    data_start = base + marker_bytes;
    data_end = base + size;
    reset();
}

void TBS_Stream_Buf::fail(const char* what)
{
    failure_ = trace_errno_text(what);
}

TBS_Stream_Buf::~TBS_Stream_Buf()
{
    // A buffer whose segment could not be made or mapped has no storage to release.
    if (!base) return;
    if (kind == KIND_PROCESS_MEMORY) {
        gen_free_hook(base);
    } else {
        kvt_shmseg_detach(base);
        kvt_shmseg_unlink(key_);
    }
}

void TBS_Stream_Buf::reset()
{
    cursor = data_start;
    marker_cursor = marker_start;
    pid_ptr = data_end;
    packet_count = 0;
    // Offset 0 stands for no fixup, which fixupOffset() reports as -1.
    fixup_offset = 0;
}

void TBS_Stream_Buf::putBytes(const uint8_t* bytes, size_t n)
{
    // There is no bound check here; the caller must have checked room().
    if (n) memcpy(cursor, bytes, n);
    cursor += n;
}

void TBS_Stream_Buf::addPidEntry(uint64_t tid, uint64_t aid)
{
    // Each entry is 24 bytes: a 4-byte packet index at offset 0, the task id at 8 and the address
    // space at 16. Bytes 4-7 are left unwritten.
    pid_ptr -= TBS_PID_ENTRY_BYTES;
    const uint32_t index = static_cast<uint32_t>(packet_count - 1);
    putLittleEndian(pid_ptr, index, 4);
    putLittleEndian(pid_ptr + 8, static_cast<int64_t>(tid), 8);
    putLittleEndian(pid_ptr + 16, static_cast<int64_t>(aid), 8);
}

bool TBS_Stream_Buf::addMarker(const TS_Marker& marker)
{
    // Each marker is five 8-byte fields. The second is the record offset at this call, so the
    // marker must be added before the records of its packet are written.
    if (!marker_start || static_cast<size_t>(marker_end - marker_cursor) < sizeof(TS_Marker)) return false;
    uint8_t* m = marker_cursor;
    putLittleEndian(m, static_cast<int64_t>(marker.timestamp), 8);
    putLittleEndian(m + 8, cursor - data_start, 8);
    putLittleEndian(m + 16, static_cast<int64_t>(marker.start_pnum), 8);
    putLittleEndian(m + 24, static_cast<int64_t>(marker.last_timetag), 8);
    putLittleEndian(m + 32, static_cast<int64_t>(marker.next_timetag), 8);
    marker_cursor += sizeof(TS_Marker);
    return true;
}
