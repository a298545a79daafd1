// Test captures of a trace probe, built in layers:
//
//  1. the trace sources' byte streams (STPv2 streams come from stp_encoder.h);
//  2. FrameBuilder: 16-byte CoreSight formatter frames carrying those
//     streams under chosen trace source IDs;
//  3. the probe's capture format for one trace sink: ParallelCapture
//     (8-byte packets), HsstCapture (32-byte chunks) or the plain frames of
//     an on-chip buffer, with frame-start indexes, partial packets, frame
//     markers, timestamps, injected events, flush cookies and verification
//     counters; or, with the streams already separated by the probe, a
//     SeparateStreamsBuffer;
//  4. chunkAt / chunkEvery: the capture cut into the pieces that successive
//     decode calls receive.
//
// Every layout here is written from the capture and frame formats alone and
// shares no code with the decoder or with frame_reader.h. Misuse of a
// builder (an impossible request) is a fatal assertion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace stm_test {

// ---- formatter frames ------------------------------------------------------

// One of the 15 ID/data positions of a frame, for frames written by hand.
struct FrameSlot {
    bool isId = false;
    uint8_t value = 0;     // the data byte, or the new ID (0-127)
    bool delayed = false;  // ID change: the next byte still belongs to the old ID
    static FrameSlot data(uint8_t b) { return FrameSlot{false, b, false}; }
    static FrameSlot id(uint8_t id, bool delayed = false) { return FrameSlot{true, id, delayed}; }
};

// The 16 bytes of a frame from exactly 15 slots. ID changes may stand only
// at even positions.
std::array<uint8_t, 16> frameFromSlots(const std::vector<FrameSlot>& slots);

// Whole frames up to `bytes` bytes in which frame k begins with an
// immediate ID change to ids[k % ids.size()] and carries the next 14 bytes
// of that ID's stream; every ID's stream is `stream` over and over.
std::vector<uint8_t> idPerFrame(size_t bytes, const std::vector<uint8_t>& ids,
                                const std::vector<uint8_t>& stream);

// Lays runs of (ID, bytes) out in frames the way a trace formatter does.
// An ID change goes where the ID differs from the one in force:
//  - next position even: an immediate change there (auxiliary bit clear);
//  - next position odd (the old ID's last byte sits at the even position
//    before it): a delayed change at that even position (auxiliary bit set)
//    with the old ID's last byte moved behind it.
// So a run that ends on an odd position is followed by an immediate change,
// one that ends on an even position by a delayed change. The ID in force
// carries over frame boundaries; no ID is repeated per frame.
class FrameBuilder {
public:
    FrameBuilder& data(uint8_t id, const std::vector<uint8_t>& bytes);
    // A trigger: an ID change to 0x7D followed by one byte of that ID.
    FrameBuilder& trigger(uint8_t byte = 0);
    // ID-0 padding (zero bytes) up to the end of the current frame; nothing
    // at a frame boundary.
    FrameBuilder& pad();

    // The frames so far, the last partial frame completed with ID-0 padding
    // (the builder itself is not changed).
    std::vector<uint8_t> frames() const;
    // Positions (0-14) used in the current partial frame, and whole frames.
    size_t position() const { return slots_.size() % 15; }
    size_t wholeFrames() const { return slots_.size() / 15; }
    // The bytes of each stream ID (1-124) in order; padding (ID 0) and
    // trigger bytes (IDs 125-127) are not streams.
    const std::map<uint8_t, std::vector<uint8_t>>& streams() const { return streams_; }
    // Every byte laid out so far as (ID, byte), padding and triggers
    // included, in frame order.
    const std::vector<std::pair<uint8_t, uint8_t>>& sequence() const { return sequence_; }
    size_t immediateChanges() const { return immediate_; }
    size_t delayedChanges() const { return delayed_; }

private:
    void put(uint8_t id, uint8_t b);

    std::vector<FrameSlot> slots_;
    std::map<uint8_t, std::vector<uint8_t>> streams_;
    std::vector<std::pair<uint8_t, uint8_t>> sequence_;
    int current_ = -1;  // the ID in force, -1 before the first change
    size_t immediate_ = 0;
    size_t delayed_ = 0;
};

// The trace bytes a probe receives: frames, possibly preceded by the tail of
// a frame that began before the capture (firstFrame bytes). Frames begin at
// firstFrame + 16 k.
struct TraceBytes {
    std::vector<uint8_t> bytes;
    size_t firstFrame = 0;
};
TraceBytes withLead(const std::vector<uint8_t>& lead, const std::vector<uint8_t>& frames);

// ---- injected probe events -------------------------------------------------

// An 8-byte event packet; byte 0 is 0x90 | subtype, multi-byte fields are
// big-endian.
struct ProbeEvent {
    std::array<uint8_t, 8> bytes{};
    uint8_t subtype() const { return bytes[0] & 0xF; }
    ProbeEvent& set(size_t index, uint8_t v);

    static ProbeEvent raw(uint8_t subtype, const std::array<uint8_t, 7>& rest = {});
    static ProbeEvent statusChange(uint8_t status, uint32_t pc);         // 0
    static ProbeEvent trigger(bool external);                            // 1
    static ProbeEvent statusChange2(uint8_t status, uint32_t value);     // 2
    static ProbeEvent registerInfo(uint8_t reg, uint32_t value);         // 3
    static ProbeEvent probe(uint8_t code, uint8_t arg, uint32_t value);  // 4
    static ProbeEvent clockSync(uint64_t microseconds);                  // 5, 56 bits
    static ProbeEvent absoluteTimestamp(uint64_t time);                  // 6, 56 bits
    static ProbeEvent probeCode(uint16_t code, uint32_t value);          // 9
};

// Where an event or a frame marker was placed: the number of trace bytes of
// the capture before it.
struct PlacedEvent {
    size_t traceOffset = 0;
    bool marker = false;  // a frame marker carried by a trace packet or chunk
    ProbeEvent event;     // unset for a marker
};

// ---- parallel trace port capture --------------------------------------------

struct ParallelOptions {
    bool verify = false;       // full packets carry 6 trace bytes and a counter
    uint8_t firstCounter = 0;  // the first verification counter (0-250)
};

class ParallelCapture {
public:
    explicit ParallelCapture(TraceBytes trace, ParallelOptions options = {});

    // The next n trace bytes as full packets (type 0xA, or 0xE with a marker)
    // and, for a remainder, one partial packet (0xC / 0xD). Each carries the
    // index of the first frame start within it, 7 when none.
    ParallelCapture& trace(size_t n);
    ParallelCapture& traceRest();
    // One partial packet of the next n (0-6) trace bytes.
    ParallelCapture& partial(size_t n);
    // The next trace packet carries a frame marker.
    ParallelCapture& marker();
    ParallelCapture& event(const ProbeEvent& e);
    // Small form: 1 to 8 deltas of 7 bits, least significant group first.
    ParallelCapture& timestampSmall(const std::vector<uint8_t>& deltas);
    // Large form: one 56-bit delta.
    ParallelCapture& timestampLarge(uint64_t delta);
    ParallelCapture& flushCookie(uint8_t byte6 = 0);
    // Any 8 bytes as they stand (undefined types, hostile counts); counted
    // for timestamps unless its type is 3.
    ParallelCapture& packet(const std::array<uint8_t, 8>& p);
    // The next verification counter is raised by n more (a mismatch).
    ParallelCapture& skipCounter(uint8_t n = 1);

    const std::vector<uint8_t>& bytes() const { return out_; }
    size_t packetCount() const { return out_.size() / 8; }
    size_t traceOffset() const { return pos_; }
    // Counted packets since the last timestamp packet.
    size_t countedSinceTimestamp() const { return counted_; }
    const std::vector<PlacedEvent>& events() const { return events_; }

private:
    void tracePacket(size_t n, bool full);

    TraceBytes trace_;
    ParallelOptions opt_;
    std::vector<uint8_t> out_;
    std::vector<PlacedEvent> events_;
    size_t pos_ = 0;
    size_t counted_ = 0;
    uint8_t counter_ = 0;
    bool marker_ = false;
};

// ---- high-speed serial trace capture ------------------------------------------

struct HsstOptions {
    bool tagByte = false;      // data chunks carry a tag byte
    uint32_t core = 1;         // the tag is 'S' for cores from 30 on, else 'M'
    bool verify = false;       // data chunks carry a verification counter
    uint8_t firstCounter = 0;  // the first verification counter (0-250)
};

class HsstCapture {
public:
    explicit HsstCapture(TraceBytes trace, HsstOptions options = {});

    // Tag and counter bytes per data chunk (0, 1 or 2).
    size_t overhead() const { return (opt_.tagByte ? 1 : 0) + (opt_.verify ? 1 : 0); }
    // The next n trace bytes as data chunks of 31 - overhead() trace bytes
    // and, for a remainder, one flush chunk.
    HsstCapture& trace(size_t n);
    HsstCapture& traceRest();
    // One flush chunk (header bit 2) with the next n trace bytes, at most
    // 30 - overhead(); byte 31 holds n + overhead().
    HsstCapture& flushChunk(size_t n);
    // The next data chunk carries a frame marker (header bit 3).
    HsstCapture& marker();
    // The next data chunk carries this tag instead of the right one.
    HsstCapture& wrongTag(uint8_t tag);
    HsstCapture& skipCounter(uint8_t n = 1);
    // Event chunk 0x80: the event in bytes 4-11, filler everywhere else.
    HsstCapture& event(const ProbeEvent& e, uint8_t filler = 0);
    // 0x83: up to 15 16-bit deltas; 0x84: up to 4 56-bit deltas.
    HsstCapture& timestampSmall(const std::vector<uint16_t>& deltas);
    HsstCapture& timestampLarge(const std::vector<uint64_t>& deltas);
    // 0xC0: the flush-after-trigger chunk (byte 6 as given).
    HsstCapture& flushAfterTrigger(uint8_t byte6 = 0);
    // Any 32 bytes as they stand.
    HsstCapture& chunk(const std::array<uint8_t, 32>& c);

    const std::vector<uint8_t>& bytes() const { return out_; }
    size_t chunkCount() const { return out_.size() / 32; }
    size_t traceOffset() const { return pos_; }
    size_t countedSinceTimestamp() const { return counted_; }
    const std::vector<PlacedEvent>& events() const { return events_; }

private:
    void dataChunk(size_t n, bool flush);

    TraceBytes trace_;
    HsstOptions opt_;
    std::vector<uint8_t> out_;
    std::vector<PlacedEvent> events_;
    size_t pos_ = 0;
    size_t counted_ = 0;
    uint8_t counter_ = 0;
    bool marker_ = false;
    int wrongTag_ = -1;
};

// The data chunk header for a frame start at trace byte index (0-15) with s
// tag and counter bytes, before the flush, marker and no-frame bits.
uint8_t hsstIndexHeader(unsigned index, size_t s);

// ---- on-chip trace buffer capture ---------------------------------------------

// An on-chip buffer holds the frames as they stand.
inline std::vector<uint8_t> onChipCapture(const TraceBytes& trace)
{
    return trace.bytes;
}

// ---- separate-streams trace data buffer -------------------------------------------

// A trace data buffer whose streams are already separated: block 0 holds
// 12-byte event entries (u32 position in the first stream's data of this
// buffer, then the 8-byte event), blocks 1 to N the bytes of each stream,
// block N + 1 the timestamp packets of the first stream. Every block starts
// with its size as a little-endian u32.
class SeparateStreamsBuffer {
public:
    explicit SeparateStreamsBuffer(size_t streams);

    SeparateStreamsBuffer& event(uint32_t position, const ProbeEvent& e);
    // A discontinuity (subtype 4, code 11) whose bytes 4-7 hold, little-endian,
    // its offset in the second stream's data of this buffer.
    SeparateStreamsBuffer& discontinuity(uint32_t position, uint32_t secondStreamOffset);
    // Bytes of stream k (0 for the first configured ID).
    SeparateStreamsBuffer& data(size_t stream, const std::vector<uint8_t>& bytes);
    // Delta packet: the position advances by d (not 0xFF), v is added to the
    // timestamp of the byte there (an unsigned LEB128 number).
    SeparateStreamsBuffer& delta(uint8_t d, uint64_t v);
    // Absolute packet: 0xFF 0x00 d, a subtype-6 event with the 56-bit time,
    // and with extra checks the expected previous timestamp (big-endian u64).
    SeparateStreamsBuffer& absolute(uint8_t d, uint64_t time);
    SeparateStreamsBuffer& absoluteChecked(uint8_t d, uint64_t time, uint64_t expectedPrevious);
    // Timestamp-block bytes as they stand (hostile numbers).
    SeparateStreamsBuffer& timestampBytes(const std::vector<uint8_t>& bytes);

    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint8_t> events_;
    std::vector<std::vector<uint8_t>> streams_;
    std::vector<uint8_t> timestamps_;
};

// ---- chunks of a capture ------------------------------------------------------

struct CaptureChunk {
    size_t offset = 0;  // where the chunk begins in the capture
    std::vector<uint8_t> data;
    bool first = false;
    bool last = false;
};

// The capture cut at the given offsets (ascending, each inside the capture);
// empty pieces are kept, so that a split at 0 or at the end gives an empty
// chunk.
std::vector<CaptureChunk> chunkAt(const std::vector<uint8_t>& capture, const std::vector<size_t>& splits);
// Pieces of size bytes (the last one shorter); one empty chunk for an empty
// capture.
std::vector<CaptureChunk> chunkEvery(const std::vector<uint8_t>& capture, size_t size);

}  // namespace stm_test
