/*
 * Builds byte-exact test captures for a trace decoder. FrameBuilder lays runs of (ID, byte) into
 * 15-slot formatter frames, and frameFromSlots packs each frame into 16 bytes. The resulting
 * TraceBytes feed ParallelCapture (8-byte packets) or HsstCapture (32-byte chunks); each appends
 * to out_ in call order and slices trace bytes off a cursor pos_, interleaving events, timestamps,
 * cookies and raw packets. Both keep a verification counter cycling modulo 251, a one-shot marker
 * flag, a count of packets since the last timestamp, and PlacedEvent records keyed on the trace
 * offset. SeparateStreamsBuffer assembles a size-prefixed block layout instead, and chunkAt /
 * chunkEvery cut any finished capture into pieces.
 */
#include "capture/capture_builder.h"

#include <utility>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"

namespace stm_test {

namespace {

// Sentinel for "no frame starts here"; kept above every index the packet and chunk builders accept
// (at most 6 and 15).
constexpr unsigned kNoFrameStart = 0xFF;

// Big-endian fields of the capture: 16 and 56 bits written here, 32 bits
// through the host library.
void putBe16(uint8_t* dst, uint16_t v)
{
    // Most significant byte first: 0x1234 gives 12 34.
    dst[0] = static_cast<uint8_t>(v >> 8);
    dst[1] = static_cast<uint8_t>(v);
}

void putBe56(uint8_t* dst, uint64_t v)
{
    GEN_ASSERT(v < (uint64_t{1} << 56), "value does not fit in 56 bits");
    // Seven bytes, most significant first; byte i takes bits 8*(6-i) upward, so dst[6] holds the
    // lowest byte.
    for (int i = 0; i < 7; i++) dst[i] = static_cast<uint8_t>(v >> (8 * (6 - i)));
}

void putBe32(uint8_t* dst, uint32_t v)
{
    (void)gen_u32_to_bytes(v, dst, 1);
}

// The index, within the n trace bytes from pos on, of the first byte that
// begins a frame; kNoFrameStart when none does.
unsigned frameStartIndex(const TraceBytes& t, size_t pos, size_t n)
{
    // Frames begin at firstFrame + 16k; when pos lies past firstFrame, f is rounded up to the
    // first boundary at or after pos. Example: firstFrame 3, pos 10 gives f = 3 + 16 = 19; with n
    // = 7 the range ends at 17, so the result is kNoFrameStart. When pos lies before firstFrame, f
    // stays at firstFrame.
    size_t f = t.firstFrame;
    if (pos > f) f += (pos - f + 15) / 16 * 16;
    return f < pos + n ? static_cast<unsigned>(f - pos) : kNoFrameStart;
}

bool isFlushCookie(const uint8_t* p)
{
    // Byte 6 is not compared because flushCookie and flushAfterTrigger let the caller choose it.
    return p[0] == 0xC0 && p[1] == 0x00 && p[2] == 0xDE && p[3] == 0xAD && p[4] == 0xBE && p[5] == 0xEF &&
           p[7] == 0x00;
}

}  // namespace

// ---- formatter frames ------------------------------------------------------

std::array<uint8_t, 16> frameFromSlots(const std::vector<FrameSlot>& slots)
{
    // Slots 0-14 become bytes 0-14 and byte 15 collects one auxiliary bit per even position, bit
    // i/2 for position i.
    GEN_ASSERT(slots.size() == 15, "a frame has 15 slots, not %u", static_cast<unsigned>(slots.size()));
    std::array<uint8_t, 16> f{};
    for (size_t i = 0; i < 15; i++) {
        const FrameSlot& s = slots[i];
        const unsigned auxBit = 1u << (i / 2);
        if (s.isId) {
            GEN_ASSERT(i % 2 == 0 && s.value < 128, "ID change %u at position %u",
                       static_cast<unsigned>(s.value), static_cast<unsigned>(i));
            // An ID byte has bit 0 set; the auxiliary bit records whether the change is delayed.
            f[i] = static_cast<uint8_t>((s.value << 1) | 1);
            if (s.delayed) f[15] = static_cast<uint8_t>(f[15] | auxBit);
        } else if (i % 2 == 0) {
            // A data byte at an even position loses bit 0 to the ID flag, so that bit moves to
            // byte 15. Example: 0x35 at position 2 is stored as 0x34 and sets bit 1 of byte 15.
            f[i] = static_cast<uint8_t>(s.value & 0xFE);
            if (s.value & 1) f[15] = static_cast<uint8_t>(f[15] | auxBit);
        } else {
            // Odd positions can never hold an ID, so they carry the data byte unchanged.
            f[i] = s.value;
        }
    }
    return f;
}

std::vector<uint8_t> idPerFrame(size_t bytes, const std::vector<uint8_t>& ids,
                                const std::vector<uint8_t>& stream)
{
    GEN_ASSERT(!ids.empty() && !stream.empty(), "no IDs or no stream");
    std::vector<uint8_t> out;
    out.reserve(bytes / 16 * 16);
    // One read cursor per ID, so each ID continues its own copy of stream from where its previous
    // frame stopped. Example: ids {1, 2} and a 3-byte stream; frame 0 takes 14 bytes for ID 1,
    // frame 1 restarts at stream[0] for ID 2, and frame 2 resumes ID 1 at cursor 14.
    std::vector<size_t> next(ids.size(), 0);
    std::vector<FrameSlot> slots(15);
    // Only whole frames are written; a bytes value below 16 yields an empty result.
    for (size_t k = 0; out.size() + 16 <= bytes; k++) {
        size_t& at = next[k % ids.size()];
        slots[0] = FrameSlot::id(ids[k % ids.size()]);
        for (size_t i = 1; i < 15; i++) slots[i] = FrameSlot::data(stream[at++ % stream.size()]);
        const auto f = frameFromSlots(slots);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

void FrameBuilder::put(uint8_t id, uint8_t b)
{
    // current_ starts at -1, so the very first byte always emits an ID change.
    if (current_ != id) {
        // An odd position means the slot before holds the old ID's byte at an even position. The
        // change takes that slot so that it stays on an even position, as frameFromSlots requires.
        if (position() % 2 == 1) {
            // The old ID's last byte stands on the even position before: the
            // change goes there, delayed, and the byte moves behind it.
            FrameSlot& prev = slots_.back();
            GEN_ASSERT(!prev.isId, "no data byte in front of a delayed ID change");
            const uint8_t old = prev.value;
            prev = FrameSlot::id(id, true);
            slots_.push_back(FrameSlot::data(old));
            delayed_++;
        } else {
            slots_.push_back(FrameSlot::id(id));
            immediate_++;
        }
        current_ = id;
    }
    // The new byte lands on the even position right after the change, whichever kind was used.
    slots_.push_back(FrameSlot::data(b));
    sequence_.emplace_back(id, b);
    // IDs 1 to 0x7C are recorded as streams; padding (ID 0) and 0x7D and above appear only in
    // sequence_.
    if (id != 0 && id < 0x7D) streams_[id].push_back(b);
}

FrameBuilder& FrameBuilder::data(uint8_t id, const std::vector<uint8_t>& bytes)
{
    GEN_ASSERT(id < 128, "trace source ID %u", static_cast<unsigned>(id));
    for (uint8_t b : bytes) put(id, b);
    return *this;
}

FrameBuilder& FrameBuilder::trigger(uint8_t byte)
{
    put(0x7D, byte);
    return *this;
}

FrameBuilder& FrameBuilder::pad()
{
    // At position 14 a change to ID 0 plus a padding byte would spill into the next frame, so the
    // change alone fills the last slot. No padding byte is recorded in sequence_ in that case.
    if (position() == 14 && current_ != 0) {
        // Room for the ID change alone: the frame ends with it.
        slots_.push_back(FrameSlot::id(0));
        immediate_++;
        current_ = 0;
    }
    while (position() != 0) put(0, 0);
    return *this;
}

std::vector<uint8_t> FrameBuilder::frames() const
{
    // Pads a copy so that frames() can be called repeatedly while building goes on.
    FrameBuilder done = *this;
    done.pad();
    std::vector<uint8_t> out;
    out.reserve(done.slots_.size() / 15 * 16);
    for (size_t i = 0; i < done.slots_.size(); i += 15) {
        const std::vector<FrameSlot> one(done.slots_.begin() + static_cast<std::ptrdiff_t>(i),
                                         done.slots_.begin() + static_cast<std::ptrdiff_t>(i + 15));
        const auto f = frameFromSlots(one);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TraceBytes withLead(const std::vector<uint8_t>& lead, const std::vector<uint8_t>& frames)
{
    TraceBytes t;
    t.bytes = lead;
    t.bytes.insert(t.bytes.end(), frames.begin(), frames.end());
    // The lead is the tail of an earlier frame, so the first whole frame starts right after it.
    t.firstFrame = lead.size();
    return t;
}

// ---- injected probe events -------------------------------------------------

ProbeEvent& ProbeEvent::set(size_t index, uint8_t v)
{
    GEN_ASSERT(index < 8, "event byte %u", static_cast<unsigned>(index));
    bytes[index] = v;
    return *this;
}

ProbeEvent ProbeEvent::raw(uint8_t subtype, const std::array<uint8_t, 7>& rest)
{
    ProbeEvent e;
    // Only the low 4 bits of subtype are kept.
    e.bytes[0] = static_cast<uint8_t>(0x90 | (subtype & 0xF));
    for (size_t i = 0; i < 7; i++) e.bytes[i + 1] = rest[i];
    return e;
}

ProbeEvent ProbeEvent::statusChange(uint8_t status, uint32_t pc)
{
    ProbeEvent e = raw(0);
    e.bytes[3] = status;
    // Bytes 1-2 stay zero; the status goes in byte 3 and the PC fills bytes 4-7 big-endian. The
    // other 32-bit events below share this layout.
    putBe32(&e.bytes[4], pc);
    return e;
}

ProbeEvent ProbeEvent::trigger(bool external)
{
    ProbeEvent e = raw(1);
    // Byte 7 is 0 for an external trigger and 1 otherwise.
    e.bytes[7] = external ? 0 : 1;
    return e;
}

ProbeEvent ProbeEvent::statusChange2(uint8_t status, uint32_t value)
{
    ProbeEvent e = raw(2);
    e.bytes[3] = status;
    putBe32(&e.bytes[4], value);
    return e;
}

ProbeEvent ProbeEvent::registerInfo(uint8_t reg, uint32_t value)
{
    ProbeEvent e = raw(3);
    e.bytes[3] = reg;
    putBe32(&e.bytes[4], value);
    return e;
}

ProbeEvent ProbeEvent::probe(uint8_t code, uint8_t arg, uint32_t value)
{
    ProbeEvent e = raw(4);
    // Unlike the other subtypes, this one also uses byte 2, for the code.
    e.bytes[2] = code;
    e.bytes[3] = arg;
    putBe32(&e.bytes[4], value);
    return e;
}

ProbeEvent ProbeEvent::clockSync(uint64_t microseconds)
{
    ProbeEvent e = raw(5);
    // The 56-bit value fills bytes 1-7; putBe56 asserts it fits.
    putBe56(&e.bytes[1], microseconds);
    return e;
}

ProbeEvent ProbeEvent::absoluteTimestamp(uint64_t time)
{
    ProbeEvent e = raw(6);
    putBe56(&e.bytes[1], time);
    return e;
}

ProbeEvent ProbeEvent::probeCode(uint16_t code, uint32_t value)
{
    ProbeEvent e = raw(9);
    putBe16(&e.bytes[2], code);
    putBe32(&e.bytes[4], value);
    return e;
}

// ---- parallel trace port capture --------------------------------------------

ParallelCapture::ParallelCapture(TraceBytes trace, ParallelOptions options)
    : trace_(std::move(trace)), opt_(options), counter_(options.firstCounter)
{
    // The counter runs modulo 251, so only 0-250 are valid start values.
    GEN_ASSERT(options.firstCounter < 251, "verification counter %u",
               static_cast<unsigned>(options.firstCounter));
}

void ParallelCapture::tracePacket(size_t n, bool full)
{
    // The right side is unsigned; callers keep pos_ within the trace bytes, so it cannot wrap.
    GEN_ASSERT(n <= trace_.bytes.size() - pos_, "past the trace bytes");
    std::array<uint8_t, 8> p{};
    const unsigned idx = frameStartIndex(trace_, pos_, n);
    // High nibble: 0xA for full, 0xC for partial, with a marker raising these to 0xE and 0xD.
    const uint8_t type = full ? (marker_ ? 0xE : 0xA) : (marker_ ? 0xD : 0xC);
    // Low nibble: the index of the first frame start, or 7. A packet carries at most 7 trace bytes
    // (indexes 0-6), so 7 cannot be a real index.
    p[0] = static_cast<uint8_t>((type << 4) | (idx == kNoFrameStart ? 7 : idx));
    for (size_t i = 0; i < n; i++) p[1 + i] = trace_.bytes[pos_ + i];
    // A full packet uses byte 7 for the counter when verifying, otherwise for a seventh trace
    // byte; a partial packet stores its byte count there. Example: counter 250 is written and
    // wraps to 0.
    if (full && opt_.verify) {
        p[7] = counter_;
        counter_ = static_cast<uint8_t>((counter_ + 1) % 251);
    } else if (!full) {
        p[7] = static_cast<uint8_t>(n);
    }
    if (marker_) {
        // The marker is recorded at the packet's first trace byte.
        events_.push_back(PlacedEvent{pos_, true, {}});
        marker_ = false;
    }
    out_.insert(out_.end(), p.begin(), p.end());
    pos_ += n;
    counted_++;
}

ParallelCapture& ParallelCapture::trace(size_t n)
{
    // Example: with verify, n = 14 gives two full packets of 6 bytes and one partial packet of 2.
    const size_t per = opt_.verify ? 6 : 7;
    for (; n >= per; n -= per) tracePacket(per, true);
    if (n > 0) tracePacket(n, false);
    return *this;
}

ParallelCapture& ParallelCapture::traceRest()
{
    return trace(trace_.bytes.size() - pos_);
}

ParallelCapture& ParallelCapture::partial(size_t n)
{
    GEN_ASSERT(n <= 6, "a partial packet holds at most 6 trace bytes, not %u", static_cast<unsigned>(n));
    tracePacket(n, false);
    return *this;
}

ParallelCapture& ParallelCapture::marker()
{
    marker_ = true;
    return *this;
}

ParallelCapture& ParallelCapture::event(const ProbeEvent& e)
{
    out_.insert(out_.end(), e.bytes.begin(), e.bytes.end());
    events_.push_back(PlacedEvent{pos_, false, e});
    counted_++;
    return *this;
}

ParallelCapture& ParallelCapture::timestampSmall(const std::vector<uint8_t>& deltas)
{
    GEN_ASSERT(!deltas.empty() && deltas.size() <= 8, "%u small deltas",
               static_cast<unsigned>(deltas.size()));
    uint64_t v = 0;
    for (size_t k = 0; k < deltas.size(); k++) {
        GEN_ASSERT(deltas[k] < 0x80, "small delta %u", static_cast<unsigned>(deltas[k]));
        // The first delta lands in the lowest 7 bits. Example: {5, 3} gives v = 5 | 3 << 7 = 389,
        // written as header 0x31 and bytes 00 00 00 00 00 01 85.
        v |= static_cast<uint64_t>(deltas[k]) << (7 * k);
    }
    std::array<uint8_t, 8> p{};
    p[0] = static_cast<uint8_t>(0x30 | (deltas.size() - 1));
    putBe56(&p[1], v);
    out_.insert(out_.end(), p.begin(), p.end());
    // A timestamp packet restarts the count of packets it covers.
    counted_ = 0;
    return *this;
}

ParallelCapture& ParallelCapture::timestampLarge(uint64_t delta)
{
    std::array<uint8_t, 8> p{};
    p[0] = 0x38;
    putBe56(&p[1], delta);
    out_.insert(out_.end(), p.begin(), p.end());
    counted_ = 0;
    return *this;
}

ParallelCapture& ParallelCapture::flushCookie(uint8_t byte6)
{
    // Neither pos_ nor counted_ changes, matching what packet() does with a cookie.
    const std::array<uint8_t, 8> p{0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, byte6, 0x00};
    out_.insert(out_.end(), p.begin(), p.end());
    return *this;
}

ParallelCapture& ParallelCapture::packet(const std::array<uint8_t, 8>& p)
{
    out_.insert(out_.end(), p.begin(), p.end());
    // Any type-3 header, including 0x38, counts as a timestamp packet.
    if ((p[0] >> 4) == 3)
        counted_ = 0;
    else if (!isFlushCookie(p.data()))
        counted_++;
    return *this;
}

ParallelCapture& ParallelCapture::skipCounter(uint8_t n)
{
    counter_ = static_cast<uint8_t>((counter_ + n) % 251);
    return *this;
}

// ---- high-speed serial trace capture ------------------------------------------

uint8_t hsstIndexHeader(unsigned index, size_t s)
{
    GEN_ASSERT(index < 16 && s <= 2, "frame-start index %u with %u tag and counter bytes", index,
               static_cast<unsigned>(s));
    // The probe writes the index as ((L + 3 - s) mod 4) + 4 H.
    const unsigned low = (index + 1 + static_cast<unsigned>(s)) % 4;
    const unsigned high = index / 4;
    return static_cast<uint8_t>((high << 5) | low);
}

HsstCapture::HsstCapture(TraceBytes trace, HsstOptions options)
    : trace_(std::move(trace)), opt_(options), counter_(options.firstCounter)
{
    GEN_ASSERT(options.firstCounter < 251, "verification counter %u",
               static_cast<unsigned>(options.firstCounter));
}

void HsstCapture::dataChunk(size_t n, bool flush)
{
    const size_t s = overhead();
    GEN_ASSERT(n <= trace_.bytes.size() - pos_, "past the trace bytes");
    // A data chunk fills bytes 1-31 exactly; a flush chunk leaves byte 31 free for its length,
    // hence at most 30.
    GEN_ASSERT(flush ? n + s <= 30 : n + s == 31, "%u trace bytes in a %s chunk", static_cast<unsigned>(n),
               flush ? "flush" : "data");
    std::array<uint8_t, 32> c{};
    const unsigned idx = frameStartIndex(trace_, pos_, n);
    if (idx == kNoFrameStart) {
        GEN_ASSERT(n < 16, "a chunk of 16 or more trace bytes always begins a frame");
        // With no frame start, the header is built for index 15 and bit 4 is added.
        c[0] = static_cast<uint8_t>(hsstIndexHeader(15, s) | 0x10);
    } else {
        GEN_ASSERT(idx < 16, "frame start at trace byte %u of a chunk", idx);
        c[0] = hsstIndexHeader(idx, s);
    }
    if (flush) c[0] = static_cast<uint8_t>(c[0] | 0x04);
    if (marker_) {
        c[0] = static_cast<uint8_t>(c[0] | 0x08);
        events_.push_back(PlacedEvent{pos_, true, {}});
        marker_ = false;
    }
    size_t k = 1;
    if (opt_.tagByte) {
        // A wrong tag set by wrongTag() applies to this one chunk, then reverts.
        c[k++] = wrongTag_ >= 0 ? static_cast<uint8_t>(wrongTag_) : (opt_.core >= 30 ? 'S' : 'M');
        wrongTag_ = -1;
    }
    if (opt_.verify) {
        c[k++] = counter_;
        counter_ = static_cast<uint8_t>((counter_ + 1) % 251);
    }
    // Trace bytes follow the optional tag and counter bytes, starting at byte 1, 2 or 3.
    for (size_t i = 0; i < n; i++) c[k + i] = trace_.bytes[pos_ + i];
    if (flush) c[31] = static_cast<uint8_t>(n + s);
    out_.insert(out_.end(), c.begin(), c.end());
    pos_ += n;
    counted_++;
}

HsstCapture& HsstCapture::trace(size_t n)
{
    // Example: tag and verify on gives 29 bytes per chunk; 60 bytes become two data chunks and a
    // flush chunk of 2.
    const size_t per = 31 - overhead();
    for (; n >= per; n -= per) dataChunk(per, false);
    if (n > 0) dataChunk(n, true);
    return *this;
}

HsstCapture& HsstCapture::traceRest()
{
    return trace(trace_.bytes.size() - pos_);
}

HsstCapture& HsstCapture::flushChunk(size_t n)
{
    dataChunk(n, true);
    return *this;
}

HsstCapture& HsstCapture::marker()
{
    marker_ = true;
    return *this;
}

HsstCapture& HsstCapture::wrongTag(uint8_t tag)
{
    wrongTag_ = tag;
    return *this;
}

HsstCapture& HsstCapture::skipCounter(uint8_t n)
{
    counter_ = static_cast<uint8_t>((counter_ + n) % 251);
    return *this;
}

HsstCapture& HsstCapture::event(const ProbeEvent& e, uint8_t filler)
{
    std::array<uint8_t, 32> c;
    c.fill(filler);
    c[0] = 0x80;
    // Bytes 1-3 and 12-31 keep the filler; no trace bytes are consumed.
    for (size_t i = 0; i < 8; i++) c[4 + i] = e.bytes[i];
    out_.insert(out_.end(), c.begin(), c.end());
    events_.push_back(PlacedEvent{pos_, false, e});
    counted_++;
    return *this;
}

HsstCapture& HsstCapture::timestampSmall(const std::vector<uint16_t>& deltas)
{
    GEN_ASSERT(deltas.size() <= 15, "%u deltas in a small-timestamp chunk",
               static_cast<unsigned>(deltas.size()));
    std::array<uint8_t, 32> c{};
    c[0] = 0x83;
    // Deltas fill bytes 1-30 two bytes at a time; byte 31 holds their count.
    for (size_t k = 0; k < deltas.size(); k++) putBe16(&c[2 * k + 1], deltas[k]);
    c[31] = static_cast<uint8_t>(deltas.size());
    out_.insert(out_.end(), c.begin(), c.end());
    counted_ = 0;
    return *this;
}

HsstCapture& HsstCapture::timestampLarge(const std::vector<uint64_t>& deltas)
{
    GEN_ASSERT(deltas.size() <= 4, "%u deltas in a large-timestamp chunk",
               static_cast<unsigned>(deltas.size()));
    std::array<uint8_t, 32> c{};
    c[0] = 0x84;
    // Deltas start at byte 3 and step by 7 (3, 10, 17, 24), so the fourth ends at byte 30; bytes
    // 1-2 stay zero.
    for (size_t k = 0; k < deltas.size(); k++) putBe56(&c[7 * k + 3], deltas[k]);
    c[31] = static_cast<uint8_t>(deltas.size());
    out_.insert(out_.end(), c.begin(), c.end());
    counted_ = 0;
    return *this;
}

HsstCapture& HsstCapture::flushAfterTrigger(uint8_t byte6)
{
    std::array<uint8_t, 32> c{};
    const uint8_t head[8] = {0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, byte6, 0x00};
    for (size_t i = 0; i < 8; i++) c[i] = head[i];
    out_.insert(out_.end(), c.begin(), c.end());
    // Unlike ParallelCapture's cookie, this chunk is counted toward countedSinceTimestamp.
    counted_++;
    return *this;
}

HsstCapture& HsstCapture::chunk(const std::array<uint8_t, 32>& c)
{
    out_.insert(out_.end(), c.begin(), c.end());
    // Only exact 0x83 and 0x84 headers reset the count.
    if (c[0] == 0x83 || c[0] == 0x84)
        counted_ = 0;
    else
        counted_++;
    return *this;
}

// ---- separate-streams trace data buffer -------------------------------------------

SeparateStreamsBuffer::SeparateStreamsBuffer(size_t streams) : streams_(streams)
{
    GEN_ASSERT(streams >= 1 && streams <= 32, "%u streams", static_cast<unsigned>(streams));
}

SeparateStreamsBuffer& SeparateStreamsBuffer::event(uint32_t position, const ProbeEvent& e)
{
    uint8_t pos[4];
    (void)gen_u32_to_bytes(position, pos, 0);
    events_.insert(events_.end(), pos, pos + 4);
    events_.insert(events_.end(), e.bytes.begin(), e.bytes.end());
    return *this;
}

SeparateStreamsBuffer& SeparateStreamsBuffer::discontinuity(uint32_t position, uint32_t secondStreamOffset)
{
    // Code 11 goes in byte 2; bytes 4-7 are then overwritten with the offset in the same byte
    // order as the entry's position.
    ProbeEvent e = ProbeEvent::probe(11, 0, 0);
    (void)gen_u32_to_bytes(secondStreamOffset, &e.bytes[4], 0);
    return event(position, e);
}

SeparateStreamsBuffer& SeparateStreamsBuffer::data(size_t stream, const std::vector<uint8_t>& bytes)
{
    GEN_ASSERT(stream < streams_.size(), "stream %u", static_cast<unsigned>(stream));
    streams_[stream].insert(streams_[stream].end(), bytes.begin(), bytes.end());
    return *this;
}

SeparateStreamsBuffer& SeparateStreamsBuffer::delta(uint8_t d, uint64_t v)
{
    GEN_ASSERT(d != 0xFF, "0xFF starts an absolute packet");
    timestamps_.push_back(d);
    do {
        const uint8_t group = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
        // Seven bits per byte, lowest group first, bit 7 set while more groups follow. Example:
        // 300 gives AC 02, and 0 still writes one 00 byte.
        timestamps_.push_back(static_cast<uint8_t>(group | (v != 0 ? 0x80 : 0)));
    } while (v != 0);
    return *this;
}

SeparateStreamsBuffer& SeparateStreamsBuffer::absolute(uint8_t d, uint64_t time)
{
    const ProbeEvent e = ProbeEvent::absoluteTimestamp(time);
    // The 0xFF lead byte is why delta() rejects d = 0xFF.
    timestamps_.insert(timestamps_.end(), {0xFF, 0x00, d});
    timestamps_.insert(timestamps_.end(), e.bytes.begin(), e.bytes.end());
    return *this;
}

SeparateStreamsBuffer& SeparateStreamsBuffer::absoluteChecked(uint8_t d, uint64_t time,
                                                              uint64_t expectedPrevious)
{
    absolute(d, time);
    uint8_t be[8];
    (void)gen_u32_to_bytes(static_cast<uint32_t>(expectedPrevious >> 32), be, 1);
    (void)gen_u32_to_bytes(static_cast<uint32_t>(expectedPrevious), be + 4, 1);
    timestamps_.insert(timestamps_.end(), be, be + 8);
    return *this;
}

SeparateStreamsBuffer& SeparateStreamsBuffer::timestampBytes(const std::vector<uint8_t>& bytes)
{
    timestamps_.insert(timestamps_.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> SeparateStreamsBuffer::bytes() const
{
    std::vector<uint8_t> out;
    // Every block, even an empty one, gets its 4-byte size, so a buffer with no events still
    // starts with a zero size.
    auto block = [&out](const std::vector<uint8_t>& b) {
        uint8_t size[4];
        (void)gen_u32_to_bytes(static_cast<uint32_t>(b.size()), size, 0);
        out.insert(out.end(), size, size + 4);
        out.insert(out.end(), b.begin(), b.end());
    };
    block(events_);
    for (const auto& s : streams_) block(s);
    block(timestamps_);
    return out;
}

// ---- chunks of a capture ------------------------------------------------------

std::vector<CaptureChunk> chunkAt(const std::vector<uint8_t>& capture, const std::vector<size_t>& splits)
{
    std::vector<CaptureChunk> out;
    size_t from = 0;
    auto add = [&](size_t to) {
        CaptureChunk c;
        c.offset = from;
        c.data.assign(capture.begin() + static_cast<std::ptrdiff_t>(from),
                      capture.begin() + static_cast<std::ptrdiff_t>(to));
        out.push_back(std::move(c));
        from = to;
    };
    // A split equal to the previous one, or at 0, gives an empty chunk.
    for (size_t s : splits) {
        GEN_ASSERT(s >= from && s <= capture.size(), "split at %u", static_cast<unsigned>(s));
        add(s);
    }
    add(capture.size());
    // With no splits, the single chunk is both first and last.
    out.front().first = true;
    out.back().last = true;
    return out;
}

std::vector<CaptureChunk> chunkEvery(const std::vector<uint8_t>& capture, size_t size)
{
    GEN_ASSERT(size > 0, "chunks of 0 bytes");
    std::vector<size_t> splits;
    // Splits stop before the end, so no empty trailing chunk appears. Example: 10 bytes in pieces
    // of 4 gives chunks of 4, 4 and 2.
    for (size_t s = size; s < capture.size(); s += size) splits.push_back(s);
    return chunkAt(capture, splits);
}

}  // namespace stm_test
