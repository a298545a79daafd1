// The bytestream (version 6): the compact form in which a decode hands its
// packets to the trace server. A stream is a sequence of records, each a
// one-byte code and its fields; most integers are compact integers of 1 to
// 9 bytes, times and addresses follow from state both sides carry from
// record to record, and a run of instructions is one block record that the
// reader rebuilds from the program's code.
//
// This file holds what the writer and the reader share: the record codes,
// the compact integer, the instruction body, and TBS_Stream_Buf, the
// output buffer (a shared-memory segment: marker area, records, and PID
// entries written backwards from the end). Every multi-byte field is
// little-endian and written byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbserv/trace/trace_plugins/core/trace_bytestream_iface.h"
#include "dbserv/trace/ts_types.h"

constexpr uint32_t TBS_VERSION = 6;

// Record codes.
enum TBS_Code : uint8_t {
    TBS_DataAccess = 0,
    TBS_Event = 2,
    TBS_TextContinuation = 3,
    TBS_TextStart = 4,
    TBS_PidChange = 5,
    TBS_ExtendedOpcode = 6,
    TBS_RegisterValue = 7,
    TBS_RawTraceBytes = 8,
    TBS_FunctionEvent = 9,
    TBS_AddressSync = 10,
    TBS_ClockSync = 11,
    TBS_TaskAtChunkEnd = 12,
    TBS_InstrBlockLong = 15,
    TBS_Instr = 17,
    TBS_InstrBlock = 18,
    TBS_AbsTimetag = 19,
    TBS_TimeTagDiff = 20,
    TBS_AbsTimetagAndDiff = 21,
    TBS_Repeat = 22,
    TBS_CpuMode = 23,
    TBS_InstrBlockMasked = 24,
    TBS_RecoveredAID = 25,
    TBS_DataRun = 26,
    TBS_DataRead = 27,   // 27-34: one correlated read of size code - 26
    TBS_DataWrite = 35,  // 35-42: one correlated write of size code - 34
    TBS_DataRunRead4 = 43,
    TBS_DataRunRead8 = 44,
    TBS_DataRunWrite4 = 45,
    TBS_DataRunWrite8 = 46,
};

// Records that stand for one packet of the same kind: the code of packet
// types 0-13 (0xFF: none; instructions and data have records of their own)
// and the packet type of codes 0-12 (0xFF: none).
extern const uint8_t TBS_code_of_type[14];
extern const uint8_t TBS_type_of_code[13];

// Data accesses (u.data.access).
constexpr uint8_t TBS_ACCESS_READ = 1;
constexpr uint8_t TBS_ACCESS_WRITE = 2;
constexpr uint8_t TBS_ACCESS_NO_VALUE = 0x08;
constexpr uint8_t TBS_ACCESS_NO_ADDRESS = 0x10;

// Instruction body flags.
constexpr uint8_t TBS_FLAG_SIZE_MASK = 0x0F;
constexpr uint8_t TBS_FLAG_EXECUTED = 0x10;
constexpr uint8_t TBS_FLAG_CYCLES = 0x80;

// Task and address-space ids before any is known.
constexpr uint64_t TBS_NO_TASK = 0xFFFFFFFDULL;
constexpr uint64_t TBS_NO_AID = 0xFFFFFFFFULL;

// Segment layout.
constexpr uint32_t TBS_MARKER_COUNT = 1025;
constexpr uint32_t TBS_MARKER_AREA_BYTES = TBS_MARKER_COUNT * sizeof(TS_Marker);  // 41,000
constexpr uint32_t TBS_PID_ENTRY_BYTES = 24;
constexpr uint32_t TBS_DEFAULT_SEGMENT_SIZE = 0x200000;
constexpr uint32_t TBS_MAX_DATA_RUN_FOLLOWERS = 255;
constexpr uint32_t TBS_MAX_EXTENDED_OPCODE_BYTES = 12;

// A compact integer is at most 9 bytes.
constexpr uint32_t TBS_MAX_INT_BYTES = 9;

// Writes v as a compact integer at p (room for 9 bytes); the bytes written.
uint32_t TBS_putInt(uint8_t* p, int64_t v);
// Length in bytes of the compact integer of v.
uint32_t TBS_intSize(int64_t v);
// Writes the low n (at most 8) bytes of value, least significant first;
// the byte after them.
uint8_t* putLittleEndian(uint8_t* p, int64_t value, uint32_t n);

// A bounded little-endian reader over untrusted bytes: every read checks
// the bytes that remain; a failed read sets `bad` and leaves the position.
struct TBS_ByteReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool bad = false;

    size_t remaining() const { return size - pos; }
    bool getU8(uint8_t* v);
    bool getU64(uint64_t* v);
    // A compact integer; length classes 5 to 7 are refused.
    bool getInt(int64_t* v);
    bool getBytes(uint8_t* out, size_t n);
};

// What an instruction record says.
struct TBS_BlockDesc {
    int64_t delta = 0;
    uint8_t flags = 0;
    uint16_t cycles = 0;
    uint32_t followers = 0;
    uint64_t mask = 0;

    bool operator==(const TBS_BlockDesc&) const = default;
};

// One bytestream output buffer: process memory (kind 0) or a shared-memory
// segment of 0x200000 bytes (kind 1) or of the size asked for (kind 2).
// With the product switch TraceSeparateMarkerStream the first 41,000 bytes
// are the marker area (as many whole markers as fit in a smaller buffer).
class TBS_Stream_Buf : public TBS_StreamBufInterface {
public:
    enum Kind : uint32_t { KIND_PROCESS_MEMORY = 0, KIND_SHARED_DEFAULT_SIZE = 1, KIND_SHARED = 2 };

    // A segment that cannot be made or mapped leaves the buffer without
    // storage, with the reason in failure(); a block of process memory that
    // cannot be had ends the program (exit code 1).
    TBS_Stream_Buf(uint32_t size, bool shared);
    ~TBS_Stream_Buf() override;
    TBS_Stream_Buf(const TBS_Stream_Buf&) = delete;
    TBS_Stream_Buf& operator=(const TBS_Stream_Buf&) = delete;

    uint32_t key() const override { return key_; }
    void reset() override;
    uint32_t bytesWritten() const override { return static_cast<uint32_t>(cursor - data_start); }
    uint32_t packetCount() const override { return static_cast<uint32_t>(packet_count); }
    uint32_t markerCount() const override
    {
        return static_cast<uint32_t>(static_cast<size_t>(marker_cursor - marker_start) / sizeof(TS_Marker));
    }
    uint32_t pidCount() const override
    {
        return static_cast<uint32_t>((data_end - pid_ptr) / TBS_PID_ENTRY_BYTES);
    }
    uint32_t packetOffset() const override { return static_cast<uint32_t>(data_start - base); }
    int32_t fixupOffset() const override { return fixup_offset ? static_cast<int32_t>(fixup_offset) : -1; }
    const char* failure() const override { return base ? nullptr : failure_.c_str(); }

    // Bytes free between the records and the PID entries.
    size_t room() const { return static_cast<size_t>(pid_ptr - cursor); }
    // Writes a compact integer, one byte, or the 8 bytes of a u64 at the
    // cursor (the caller has checked the room).
    void putInt(int64_t v) { cursor += TBS_putInt(cursor, v); }
    void putByte(uint8_t v) { *cursor++ = v; }
    void putU64(uint64_t v) { cursor = putLittleEndian(cursor, static_cast<int64_t>(v), 8); }
    void putBytes(const uint8_t* bytes, size_t n);
    // A PID entry for the packet just counted (index packet count - 1).
    void addPidEntry(uint64_t tid, uint64_t aid);
    // Copies the marker with its byte offset set to the cursor's offset;
    // false when the marker area is full (or absent).
    [[nodiscard]] bool addMarker(const TS_Marker& marker);

    uint8_t* data_start = nullptr;
    uint8_t* cursor = nullptr;
    uint8_t* data_end = nullptr;
    uint8_t* pid_ptr = nullptr;
    uint64_t packet_count = 0;
    uint32_t fixup_offset = 0;
    uint8_t* marker_start = nullptr;  // null without a marker area
    uint8_t* marker_cursor = nullptr;
    uint8_t* marker_end = nullptr;
    uint32_t kind = KIND_PROCESS_MEMORY;
    uint8_t* base = nullptr;
    uint32_t size = 0;

private:
    // Records what failed with the text of the current errno.
    void fail(const char* what);

    uint32_t key_ = 0xFFFFFFFFu;
    std::string failure_;
};
