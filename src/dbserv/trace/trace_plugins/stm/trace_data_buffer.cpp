#include "dbserv/trace/trace_plugins/stm/trace_data_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "shared/gen_alloc.h"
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

}  // namespace

TraceStatus process_trace_data_buffer(TracePluginSTMSupport* support, const uint8_t* data, uint32_t length,
                                      uint32_t count, const uint8_t* ids, bool extra_timestamp_checks,
                                      TraceDataBufferResult* result)
{
    *result = TraceDataBufferResult();
    if (length == 0 || count == 0) return TraceStatus::ok();
    if (count > TracePluginSTMSupport::kMaxIds) count = TracePluginSTMSupport::kMaxIds;
    CoreSight_Stream_Extractor& x = support->extractor;
    for (uint32_t k = 0; k < count; k++) x.commit(ids[k], true);

    // Header scan over the N + 2 blocks.
    std::vector<Block> blocks(count + 2);
    uint32_t off = 0;
    for (Block& b : blocks) {
        if (length - off < 4) return refuse(kSizeError);
        b.size = load_le32_at(data + off);
        off += 4;
        if (b.size > length - off) return refuse(kSizeError);
        b.off = off;
        off += b.size;
    }
    const Block& events = blocks[0];
    const Block& stamps = blocks[count + 1];
    if (events.size % kEventEntrySize != 0)
        return refuse("Invalid trace data buffer. Event block size is not a multiple of 12");

    for (uint32_t k = 0; k < count; k++) {
        const CoreSight_Stream* s = x.stream_by_id(ids[k]);
        if (!s) continue;
        if (blocks[k + 1].size > s->capacity - s->write_index || s->base + s->capacity > s->physical) {
            result->full = true;
            result->full_id = ids[k];
            return TraceStatus::ok();
        }
    }

    CoreSight_Stream* first = x.stream_by_id(ids[0]);
    CoreSight_Stream* second = count > 1 ? x.stream_by_id(ids[1]) : nullptr;
    uint32_t first_held = first ? first->write_index : 0;
    uint32_t first_new = first ? first_held + blocks[1].size : 0;

    // Timestamp packets: every position must name a byte the first stream
    // holds once this buffer's data is stored. Read twice: checked before
    // anything is stored, applied after the data (visit gets each packet
    // that changes a timestamp, in order, at non-decreasing positions).
    auto read_packets = [&](auto&& visit) -> const char* {
        const char* pos_error = "Invalid trace data buffer. Timestamp position is past the end of the data";
        uint32_t pos = first_held;
        const uint8_t* t = data + stamps.off;
        const uint32_t n = stamps.size;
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
                if (!first || pos > first_new || (v != 0 && pos >= first_new)) return pos_error;
                if (v == 0) continue;
                p.delta = v;
            } else {
                uint32_t need = 3 + 8 + (extra_timestamp_checks ? 8 : 0);
                if (n - i < need) return "Invalid trace data buffer. Truncated timestamp packet";
                // The byte after 0xFF should be 0; other values are read on as
                // an absolute packet, as the probe's own reader does.
                pos = add_capped(pos, t[i + 2]);
                std::memcpy(p.entry.data.data(), t + i + 3, 8);
                if (extra_timestamp_checks) p.entry.expected_prev_timestamp = cs_load_be(t + i + 11, 8);
                i += need;
                if (!first || pos >= first_new) return pos_error;
                p.absolute = true;
            }
            p.pos = pos;
            visit(p);
        }
        return nullptr;
    };
    if (const char* error = read_packets([](const TimestampPacket&) {})) return refuse(error);

    // Everything is checked: store. Events first.
    for (uint32_t e = 0; e < events.size / kEventEntrySize; e++) {
        const uint8_t* ent = data + events.off + e * kEventEntrySize;
        InjectedData d;
        std::memcpy(d.data.data(), ent + 4, 8);
        if ((d.data[0] & 0x0F) == 4 && d.data[2] == kDiscontinuityCode && second) {
            InjectedData d2 = d;
            d2.offset = add_capped(second->write_index, load_le32_at(d.data.data() + 4));
            second->append_injected_data(d2);
        }
        if (first) {
            d.offset = add_capped(first_held, load_le32_at(ent));
            first->append_injected_data(d);
        }
    }
    for (uint32_t k = 0; k < count; k++) {
        CoreSight_Stream* s = x.stream_by_id(ids[k]);
        if (s) s->find_stop();
    }
    uint64_t kept = 0;
    for (uint32_t k = 0; k < x.num_streams(); k++) {
        const CoreSight_Stream* s = x.stream_at(k);
        kept += static_cast<uint64_t>(s->allocated) * (s->stamps ? 1 + sizeof(uint64_t) : 1);
    }
    if (kept > kKeptStreamBytes) {
        for (uint32_t k = 0; k < x.num_streams(); k++) {
            CoreSight_Stream* s = x.stream_at(k);
            uint32_t need = s->base + s->write_index;
            const uint8_t* at = std::find(ids, ids + count, s->id);
            if (at != ids + count) need += blocks[static_cast<size_t>(at - ids) + 1].size;
            s->release(need);
        }
        gen_release_free_memory();
    }
    for (uint32_t k = 0; k < count; k++) {
        CoreSight_Stream* s = x.stream_by_id(ids[k]);
        // A repeated ID names the same stream: its bytes go in once.
        if (!s || (k > 0 && std::find(ids, ids + k, ids[k]) != ids + k)) continue;
        const Block& b = blocks[k + 1];
        uint32_t at = s->base + s->write_index;
        s->reserve(at + b.size);
        std::memcpy(s->bytes + at, data + b.off, b.size);
        // New bytes start without a timestamp (the buffer is reused). The
        // bytes have timestamps only while probe timestamps are on.
        if (s->stamps) std::memset(s->stamps + at, 0, sizeof(uint64_t) * b.size);
        s->write_index += b.size;
        if (b.size) s->has_byte = true;
    }
    // A packet adds to the timestamp of the byte at its position, an
    // absolute one takes it into its entry. Without the bytes' timestamps
    // (probe timestamps off) the packets at one position add up in a sum of
    // their own that starts at 0, as a new byte's timestamp does.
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
    static_cast<void>(read_packets([&](const TimestampPacket& p) {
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
    return TraceStatus::ok();
}
