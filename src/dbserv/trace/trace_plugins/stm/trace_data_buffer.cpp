#include "dbserv/trace/trace_plugins/stm/trace_data_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"

namespace {

constexpr uint32_t kEventEntrySize = 12;
constexpr uint32_t kLeb128MaxBytes = 10;
constexpr uint8_t kDiscontinuityCode = 11;
// The streams keep the buffers they have grown from one trace data buffer
// to the next (growing them again costs page faults) while together they
// hold at most this many bytes (four streams of a whole Decode's bytes);
// beyond it each gives back what the buffer being stored does not need, so
// that many streams that each once held a large buffer do not all keep it.
constexpr uint64_t kKeptStreamBytes = 0x800000;

const char kSizeError[] = "Invalid trace data buffer. Total size in headers is larger than buffer";

// A block of the buffer: its bytes lie at off and are size long.
struct Block {
    uint32_t off = 0;
    uint32_t size = 0;
};

uint32_t load_le32_at(const uint8_t* p)
{
    uint32_t v = 0;
    static_cast<void>(gen_bytes_to_u32(p, &v, 0));
    return v;
}

uint32_t add_capped(uint32_t a, uint32_t b)
{
    return b > UINT32_MAX - a ? UINT32_MAX : a + b;
}

// One timestamp packet, read and checked before anything is stored.
struct TimestampPacket {
    uint32_t pos = 0;
    bool absolute = false;
    uint64_t delta = 0;  // delta packets
    InjectedData entry;  // absolute packets
};

TraceStatus refuse(const char* text)
{
    return TraceStatus::error(text);
}

// One buffer as its headers lay it out, with the streams it fills: the
// first configured ID's (which takes the timestamp packets) and the
// second's (which also takes discontinuities).
struct BufferLayout {
    const uint8_t* data = nullptr;
    uint32_t count = 0;
    const uint8_t* ids = nullptr;
    std::vector<Block> blocks;  // events, count streams, timestamps
    CoreSight_Stream* first = nullptr;
    CoreSight_Stream* second = nullptr;
    uint32_t first_held = 0;  // the first stream's bytes before this buffer's
    uint32_t first_new = 0;   // and after them
    bool extra_timestamp_checks = false;

    const Block& events() const { return blocks[0]; }
    const Block& stream_block(uint32_t k) const { return blocks[k + 1]; }
    const Block& stamps() const { return blocks[count + 1]; }
};

std::string hex_id(uint8_t id)
{
    char text[8];
    gen_snprintf(text, sizeof text, "0x%02x", static_cast<uint32_t>(id));
    return text;
}

// The k-th block of the buffer, by what it holds.
std::string block_name(const BufferLayout& lay, uint32_t k)
{
    if (k == 0) return "events block";
    if (k == lay.count + 1) return "timestamps block";
    return "data block of CoreSight ID " + hex_id(lay.ids[k - 1]);
}

// The header scan over the count + 2 blocks: an error text when a block
// reaches past the buffer's end or the event block is not whole entries;
// where the sizes reach past the end, which block's in *detail.
const char* scan_blocks(const uint8_t* data, uint32_t length, BufferLayout& lay, std::string* detail)
{
    lay.blocks.assign(lay.count + 2, Block{});
    uint32_t off = 0;
    // (Said only of a buffer refused.)
    auto where = [&](uint32_t k) {
        return "the buffer holds " + std::to_string(length) + " bytes, and the size of its " +
               block_name(lay, k) + " (block " + std::to_string(k + 1) + " of " +
               std::to_string(lay.blocks.size()) + ")";
    };
    for (uint32_t k = 0; k < lay.blocks.size(); k++) {
        Block& b = lay.blocks[k];
        if (length - off < 4) {
            *detail = where(k) + " would be the 4 bytes at byte " + std::to_string(off);
            return kSizeError;
        }
        b.size = load_le32_at(data + off);
        off += 4;
        if (b.size > length - off) {
            *detail =
                where(k) + " says " + std::to_string(b.size) + " bytes from byte " + std::to_string(off);
            return kSizeError;
        }
        b.off = off;
        off += b.size;
    }
    if (lay.events().size % kEventEntrySize != 0)
        return "Invalid trace data buffer. Event block size is not a multiple of 12";
    return nullptr;
}

// Whether a stream cannot take its block (the first such ID in result).
bool stream_full(const CoreSight_Stream_Extractor& x, const BufferLayout& lay, TraceDataBufferResult* result)
{
    for (uint32_t k = 0; k < lay.count; k++) {
        const CoreSight_Stream* s = x.stream_by_id(lay.ids[k]);
        if (!s) continue;
        if (lay.stream_block(k).size > s->capacity - s->write_index || s->base + s->capacity > s->physical) {
            result->full = true;
            result->full_id = lay.ids[k];
            result->full_block = lay.stream_block(k).size;
            result->full_held = s->write_index;
            return true;
        }
    }
    return false;
}

// The timestamp packets, each checked: every position must name a byte the
// first stream holds once this buffer's data is stored. visit gets each
// packet that changes a timestamp, in order, at non-decreasing positions.
// Read twice: checked before anything is stored, applied after the data.
template <class Visit>
const char* read_timestamp_packets(const BufferLayout& lay, Visit&& visit)
{
    const char* pos_error = "Invalid trace data buffer. Timestamp position is past the end of the data";
    uint32_t pos = lay.first_held;
    const uint8_t* t = lay.data + lay.stamps().off;
    const uint32_t n = lay.stamps().size;
    uint32_t i = 0;
    while (i < n) {
        TimestampPacket p;
        if (t[i] != 0xFF) {
            pos = add_capped(pos, t[i++]);
            uint64_t v = 0;
            uint32_t used = 0;
            bool more = true;
            while (more) {
                if (i >= n) return "Invalid trace data buffer. Truncated timestamp packet";
                if (used == kLeb128MaxBytes)
                    return "Invalid trace data buffer. Timestamp delta longer than 10 bytes";
                uint8_t b = t[i++];
                if (used * 7 < 64) v |= static_cast<uint64_t>(b & 0x7F) << (used * 7);
                used++;
                more = (b & 0x80) != 0;
            }
            if (!lay.first || pos > lay.first_new || (v != 0 && pos >= lay.first_new)) return pos_error;
            if (v == 0) continue;
            p.delta = v;
        } else {
            uint32_t need = 3 + 8 + (lay.extra_timestamp_checks ? 8 : 0);
            if (n - i < need) return "Invalid trace data buffer. Truncated timestamp packet";
            // The byte after 0xFF should be 0; other values are read on as
            // an absolute packet, as the probe's own reader does.
            pos = add_capped(pos, t[i + 2]);
            std::memcpy(p.entry.data.data(), t + i + 3, 8);
            if (lay.extra_timestamp_checks) p.entry.expected_prev_timestamp = cs_load_be(t + i + 11, 8);
            i += need;
            if (!lay.first || pos >= lay.first_new) return pos_error;
            p.absolute = true;
        }
        p.pos = pos;
        visit(p);
    }
    return nullptr;
}

// The event entries go to the first stream at their positions; a
// discontinuity also goes to the second stream, at the offset it carries.
void store_events(const BufferLayout& lay)
{
    const Block& events = lay.events();
    for (uint32_t e = 0; e < events.size / kEventEntrySize; e++) {
        const uint8_t* ent = lay.data + events.off + e * kEventEntrySize;
        InjectedData d;
        std::memcpy(d.data.data(), ent + 4, 8);
        if ((d.data[0] & 0x0F) == 4 && d.data[2] == kDiscontinuityCode && lay.second) {
            InjectedData d2 = d;
            d2.offset = add_capped(lay.second->write_index, load_le32_at(d.data.data() + 4));
            lay.second->append_injected_data(d2);
        }
        if (lay.first) {
            d.offset = add_capped(lay.first_held, load_le32_at(ent));
            lay.first->append_injected_data(d);
        }
    }
}

// Beyond kKeptStreamBytes held together, every stream gives back what it
// does not need for the bytes it keeps and this buffer's.
void release_spare_buffers(CoreSight_Stream_Extractor& x, const BufferLayout& lay)
{
    uint64_t kept = 0;
    for (uint32_t k = 0; k < x.num_streams(); k++) {
        const CoreSight_Stream* s = x.stream_at(k);
        kept += static_cast<uint64_t>(s->allocated) * (s->stamps ? 1 + sizeof(uint64_t) : 1);
    }
    if (kept <= kKeptStreamBytes) return;
    const uint8_t* ids = lay.ids;
    for (uint32_t k = 0; k < x.num_streams(); k++) {
        CoreSight_Stream* s = x.stream_at(k);
        uint32_t need = s->base + s->write_index;
        const uint8_t* at = std::find(ids, ids + lay.count, s->id);
        if (at != ids + lay.count) need += lay.stream_block(static_cast<uint32_t>(at - ids)).size;
        s->release(need);
    }
    gen_release_free_memory();
}

// Each stream's block appended to its bytes.
void store_stream_bytes(CoreSight_Stream_Extractor& x, const BufferLayout& lay)
{
    const uint8_t* ids = lay.ids;
    for (uint32_t k = 0; k < lay.count; k++) {
        CoreSight_Stream* s = x.stream_by_id(ids[k]);
        // A repeated ID names the same stream: its bytes go in once.
        if (!s || (k > 0 && std::find(ids, ids + k, ids[k]) != ids + k)) continue;
        const Block& b = lay.stream_block(k);
        uint32_t at = s->base + s->write_index;
        s->reserve(at + b.size);
        std::memcpy(s->bytes + at, lay.data + b.off, b.size);
        // New bytes start without a timestamp (the buffer is reused). The
        // bytes have timestamps only while probe timestamps are on.
        if (s->stamps) std::memset(s->stamps + at, 0, sizeof(uint64_t) * b.size);
        s->write_index += b.size;
        if (b.size) s->has_byte = true;
    }
}

// A packet adds to the timestamp of the byte at its position, an absolute
// one takes it into its entry. Without the bytes' timestamps (probe
// timestamps off) the packets at one position add up in a sum of their own
// that starts at 0, as a new byte's timestamp does.
void apply_timestamps(const BufferLayout& lay)
{
    CoreSight_Stream* first = lay.first;
    uint64_t sum = 0;
    uint32_t sum_pos = UINT32_MAX;
    auto timestamp_at = [&](uint32_t pos) -> uint64_t& {
        if (first->stamps) {
            first->reserve(first->base + pos + 1);
            return first->stamps[first->base + pos];
        }
        if (pos != sum_pos) sum = 0;
        sum_pos = pos;
        return sum;
    };
    static_cast<void>(read_timestamp_packets(lay, [&](const TimestampPacket& p) {
        uint64_t& stamp = timestamp_at(p.pos);
        if (!p.absolute) {
            stamp += p.delta;
            return;
        }
        InjectedData d = p.entry;
        d.offset = p.pos;
        d.accumulated_timestamp = stamp;
        stamp = 0;
        first->insert_injected_data(d);
    }));
}

}  // namespace

TraceStatus process_trace_data_buffer(TracePluginSTMSupport* support, const uint8_t* data, uint32_t length,
                                      uint32_t count, const uint8_t* ids, bool extra_timestamp_checks,
                                      TraceDataBufferResult* result)
{
    *result = TraceDataBufferResult();
    if (length == 0 || count == 0) return TraceStatus::ok();
    if (count > TracePluginSTMSupport::kMaxIds) count = TracePluginSTMSupport::kMaxIds;
    CoreSight_Stream_Extractor& x = support->extractor();
    for (uint32_t k = 0; k < count; k++) x.commit(ids[k], true);

    BufferLayout lay;
    lay.data = data;
    lay.count = count;
    lay.ids = ids;
    lay.extra_timestamp_checks = extra_timestamp_checks;
    if (const char* error = scan_blocks(data, length, lay, &result->detail)) return refuse(error);
    if (stream_full(x, lay, result)) return TraceStatus::ok();
    lay.first = x.stream_by_id(ids[0]);
    lay.second = count > 1 ? x.stream_by_id(ids[1]) : nullptr;
    lay.first_held = lay.first ? lay.first->write_index : 0;
    lay.first_new = lay.first ? lay.first_held + lay.stream_block(0).size : 0;
    if (const char* error = read_timestamp_packets(lay, [](const TimestampPacket&) {})) return refuse(error);

    // Everything is checked: store. Events first.
    store_events(lay);
    for (uint32_t k = 0; k < count; k++) {
        CoreSight_Stream* s = x.stream_by_id(ids[k]);
        if (s) s->find_stop();
    }
    release_spare_buffers(x, lay);
    store_stream_bytes(x, lay);
    apply_timestamps(lay);
    return TraceStatus::ok();
}
