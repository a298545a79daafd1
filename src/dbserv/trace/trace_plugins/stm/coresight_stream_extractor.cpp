#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbserv/trace/trace_plugins/stm/stp_async_scan.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/json/js_value.h"

namespace {

constexpr int32_t kProtocolError = kExtractorProtocolError;
// Physical buffer of a stream without separate streams: the 256 logical
// bytes move to the front only when the base has crossed this size, so a
// commit moves nothing in most calls.
constexpr uint32_t kSmallStreamPhysical = 16384;
// A stream's buffers start at this many entries and double as bytes arrive.
constexpr uint32_t kStreamFirstAllocation = 16384;

// For each auxiliary byte: its bits at the even positions they belong to
// (bit j at bit 2j).
constexpr auto kAuxEven = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t v = 0; v < 256; v++) {
        for (uint32_t j = 0; j < 8; j++) {
            if ((v >> j) & 1) t[v] = static_cast<uint16_t>(t[v] | (1u << (2 * j)));
        }
    }
    return t;
}();

#if defined(__SSE2__)
// For each auxiliary byte: its bits as bit 0 of the even bytes they belong to.
alignas(16) constexpr auto kAuxBytes = [] {
    std::array<std::array<uint8_t, 16>, 256> t{};
    for (uint32_t v = 0; v < 256; v++)
        for (uint32_t j = 0; j < 8; j++) t[v][2 * j] = static_cast<uint8_t>((v >> j) & 1);
    return t;
}();

// For each position p of a frame: 0xFF in the bytes before p, 0 from p on.
alignas(16) constexpr auto kBytesBefore = [] {
    std::array<std::array<uint8_t, 16>, 16> t{};
    for (uint32_t p = 0; p < 16; p++)
        for (uint32_t i = 0; i < p; i++) t[p][i] = 0xFF;
    return t;
}();
#endif

}  // namespace

// ---- streams ---------------------------------------------------------------------

CoreSight_Stream::CoreSight_Stream(uint8_t stream_id, bool separate_streams, CoreSight_Stream_Extractor* x,
                                   TracePluginReformatterOps* r)
    : id(stream_id), extractor(x), reformatter(r)
{
    capacity = separate_streams ? kCoreSightStreamBufferSize : kCoreSightStreamFullSize;
    physical = separate_streams ? kCoreSightStreamBufferSize : kSmallStreamPhysical;
    reserve(std::min(physical, kStreamFirstAllocation));
}

void CoreSight_Stream::reserve(uint32_t end)
{
    if (end <= allocated) return;
    const uint32_t grown = std::min(physical, std::max(end, allocated * 2));
    if (allocated == 0) {
        // The allocation hook gives zeroed blocks without touching them
        // (large blocks are fresh pages).
        bytes = static_cast<uint8_t*>(gen_alloc_hook(grown, 1));
    } else {
        bytes = static_cast<uint8_t*>(gen_realloc_array(bytes, grown, 1));
        if (bytes) std::memset(bytes + allocated, 0, grown - allocated);
    }
    if (!bytes) OUT_OF_MEM(grown);
    if (stamps) {
        stamps = static_cast<uint64_t*>(gen_realloc_array(stamps, grown, sizeof(uint64_t)));
        if (!stamps) OUT_OF_MEM(static_cast<uint64_t>(grown) * sizeof(uint64_t));
        std::memset(stamps + allocated, 0, sizeof(uint64_t) * (grown - allocated));
    }
    allocated = grown;
}

void CoreSight_Stream::keep_stamps(bool on)
{
    if (!on) {
        gen_free_and_null(&stamps);
        return;
    }
    if (stamps) return;
    // Every stream has allocated its first entries when it was made.
    stamps = static_cast<uint64_t*>(gen_alloc_hook(allocated, sizeof(uint64_t)));
    if (!stamps) OUT_OF_MEM(static_cast<uint64_t>(allocated) * sizeof(uint64_t));
}

void CoreSight_Stream::release(uint32_t end)
{
    const uint32_t kept = std::max(end, std::min(physical, kStreamFirstAllocation));
    if (kept >= allocated) return;
    bytes = static_cast<uint8_t*>(gen_realloc_array(bytes, kept, 1));
    if (!bytes) OUT_OF_MEM(kept);
    if (stamps) {
        stamps = static_cast<uint64_t*>(gen_realloc_array(stamps, kept, sizeof(uint64_t)));
        if (!stamps) OUT_OF_MEM(static_cast<uint64_t>(kept) * sizeof(uint64_t));
    }
    allocated = kept;
}

CoreSight_Stream::~CoreSight_Stream()
{
    gen_free_hook(bytes);
    gen_free_hook(stamps);
}

void CoreSight_Stream::append_injected_data(const InjectedData& entry)
{
    injected.push_back(entry);
}

void CoreSight_Stream::insert_injected_data(const InjectedData& entry)
{
    auto it = std::upper_bound(injected.begin(), injected.end(), entry.offset,
                               [](uint32_t off, const InjectedData& e) { return off < e.offset; });
    injected.insert(it, entry);
}

void CoreSight_Stream::find_stop()
{
    stop_set = false;
    stop_position = 0;
    for (const InjectedData& e : injected) {
        if (!e.frame_marker && (e.data[0] & 0x0F) == 4 && e.data[2] == 11) {
            stop_position = e.offset;
            stop_set = true;
            return;
        }
    }
}

// ---- the extractor ----------------------------------------------------------------

CoreSight_Stream_Extractor::CoreSight_Stream_Extractor()
{
    id_map_.fill(kNoStream);
    route_.fill(kNoStream);
}

CoreSight_Stream_Extractor::~CoreSight_Stream_Extractor() = default;

void CoreSight_Stream_Extractor::delete_streams()
{
    streams_.clear();
    ended_count_ = 0;
    id_map_.fill(kNoStream);
    route_.fill(kNoStream);
}

void CoreSight_Stream_Extractor::reset(bool keep)
{
    cur_frame_ = nullptr;
    cur_timestamps_ = nullptr;
    frame_idx_ = 0;
    current_id_ = kCoreSightNoId;
    next_id_ = kCoreSightNoId;
    next_id_idx_ = 16;
    exhausted_ = false;
    bool abs = reformatter_ && reformatter_->abs_timestamps_supported();
    if (keep || abs) delete_streams();
}

void CoreSight_Stream_Extractor::hunt_asyncs(const bool* const* until, uint32_t count)
{
    if (count > kMaxCoreSightStreams) count = kMaxCoreSightStreams;
    hunting_ = count > 0;
    if (!hunting_) return;
    if (!hunt_) hunt_ = std::make_unique<AsyncHunt>();
    std::copy(until, until + count, hunt_->until.begin());
    hunt_->until_count = count;
}

void CoreSight_Stream_Extractor::hunt_async(uint8_t id, const uint8_t* b, uint32_t n)
{
    AsyncHunt& h = *hunt_;
    // Over once every configured stream held an ASYNC: nothing would name
    // the IDs found.
    bool wanted = false;
    for (uint32_t i = 0; i < h.until_count && !wanted; i++) wanted = !*h.until[i];
    if (!wanted) {
        hunting_ = false;
        return;
    }
    // Padding (0), reserved IDs and triggers are no source's.
    if (id == 0 || id >= 0x70) return;
    uint64_t& found = h.found[id >> 6];
    const uint64_t bit = uint64_t{1} << (id & 63);
    if ((found & bit) != 0 || h.searched[id] >= kAsyncHuntBytes) return;
    const uint32_t m = std::min(n, kAsyncHuntBytes - h.searched[id]);
    h.searched[id] += m;
    if (stp_async_scan(b, m, h.run[id])) found |= bit;
}

std::string CoreSight_Stream_Extractor::ids_refused(const uint8_t* ids, uint32_t count)
{
    if (count > kMaxCoreSightStreams) count = kMaxCoreSightStreams;
    for (uint32_t i = 0; i < count; i++) {
        const char* text = nullptr;
        if (ids[i] > kCoreSightMaxStreamId) {
            text = "Coresight ID %d exceeds maximum valid";
        } else {
            for (uint32_t j = 0; j < i; j++) {
                if (ids[j] == ids[i]) text = "Coresight ID %d used for more than one stream";
            }
        }
        if (text) {
            char message[64];
            gen_snprintf(message, sizeof message, text, static_cast<int32_t>(ids[i]));
            return message;
        }
    }
    return {};
}

TraceStatus CoreSight_Stream_Extractor::setup(Abstract_CoreSight_Frame_Source* source, const uint8_t* ids,
                                              uint32_t count, bool use_timestamps, const JsValue* end_cookie,
                                              TracePluginReformatterOps* reformatter)
{
    TraceStatus result = TraceStatus::ok();
    reformatter_ = reformatter;
    if (count > kMaxCoreSightStreams) count = kMaxCoreSightStreams;
    bool sep = reformatter && reformatter->separate_streams();
    if (!streams_.empty()) {
        // Streams are sized for separate streams or not: a change of that
        // option recreates them like a change of the IDs.
        bool same = count == streams_.size() &&
                    streams_[0]->capacity == (sep ? kCoreSightStreamBufferSize : kCoreSightStreamFullSize);
        for (uint32_t i = 0; same && i < count; i++) {
            bool found = false;
            for (auto& s : streams_) {
                if (s->id == ids[i]) {
                    s->reformatter = reformatter;
                    found = true;
                    break;
                }
            }
            same = found;
        }
        if (!same) delete_streams();
    }
    if (streams_.empty()) {
        id_map_.fill(kNoStream);
        route_.fill(kNoStream);
        for (uint32_t i = 0; i < count; i++) {
            streams_.push_back(std::make_unique<CoreSight_Stream>(ids[i], sep, this, reformatter));
            streams_.back()->timestamp_mark = timestamp_total_;
            if (ids[i] < 125) {
                id_map_[ids[i]] = static_cast<uint8_t>(i);
                if (route_[ids[i]] == kNoStream) route_[ids[i]] = static_cast<uint8_t>(i);
            }
        }
    }
    if (std::string refused = ids_refused(ids, count); !refused.empty())
        result = TraceStatus::error(std::move(refused));
    source_ = source;
    separate_ = sep;
    set_fsp_timestamps(use_timestamps);
    exhausted_ = false;
    for (auto& s : streams_) s->ended = false;
    ended_count_ = 0;
    skipped_frames_ = 0;
    raw_offset_ = 0;
    if (end_cookie && source) {
        uint8_t index = 0;
        uint32_t distance = 0;
        if (!JsValue_ObjGetUint8(end_cookie, "frame_offset", &index)) index = 0;
        if (!JsValue_ObjGetUint32(end_cookie, "frame_start_buffer_offset", &distance)) distance = 0;
        source->set_end_position(distance, index > 15 ? 15 : index);
    }
    cur_frame_ = nullptr;
    cur_timestamps_ = nullptr;
    if (source) source->current_frame(&cur_frame_, &cur_timestamps_);
    cur_frame_end_ = cur_frame_ ? source->get_frame_end() : 15;
    if (use_fsp_timestamps_ && cur_frame_ && !cur_timestamps_) {
        if (reformatter_) {
            reformatter_->add_message(
                kProtocolError, "%s",
                "CoreSight_Stream_Extractor::setup(): No timestamps present in coresight frame");
        }
        set_fsp_timestamps(false);
    }
    setup_result_ = result.isOk();
    return result;
}

void CoreSight_Stream_Extractor::set_fsp_timestamps(bool on)
{
    use_fsp_timestamps_ = on;
    for (auto& s : streams_) s->keep_stamps(on);
}

void CoreSight_Stream_Extractor::get_next_coresight_frame()
{
    cur_frame_ = nullptr;
    cur_timestamps_ = nullptr;
    raw_offset_ = 0;
    if (!source_) return;
    source_->GetNextCoresightFrame(&cur_frame_, &cur_timestamps_, &raw_offset_);
    if (cur_frame_) cur_frame_end_ = source_->get_frame_end();
    if (use_fsp_timestamps_ && cur_frame_ && !cur_timestamps_) {
        if (reformatter_) {
            reformatter_->add_message(kProtocolError, "%s",
                                      "CoreSight_Stream_Extractor::get_next_coresight_frame(): No timestamps "
                                      "present in coresight frame");
        }
        set_fsp_timestamps(false);
    }
}

bool CoreSight_Stream_Extractor::handle_byte(CoreSight_Stream* s, uint8_t b)
{
    // A full stream refuses (with separate streams too: the consumer stops
    // and catches up instead of the process ending).
    if (s->write_index >= s->capacity) return false;
    uint32_t at = s->base + s->write_index;
    if (at >= s->allocated) s->reserve(at + 1);
    s->bytes[at] = b;
    if (use_fsp_timestamps_) {
        s->stamps[at] = timestamp_total_ - s->timestamp_mark;
        s->timestamp_mark = timestamp_total_;
    }
    s->write_index++;
    s->has_byte = true;
    return true;
}

void CoreSight_Stream_Extractor::extract(uint8_t wanted)
{
    if (exhausted_) return;
    if (!cur_frame_) get_next_coresight_frame();
    bool stopped = false;
    CoreSight_Stream* wanted_stream = stream_by_id(wanted);
    CoreSight_Stream* first = first_stream();
    // With one stream, no timestamps and no events waiting, the rest of the
    // frame is unpacked in the same call: no other stream competes for the
    // order of output, a stream never holds more than one frame's bytes, and
    // no event can be delivered at a different point. The consumer then
    // finds the bytes in the stream without a call here per byte.
    const bool whole_frame = streams_.size() == 1 && !use_fsp_timestamps_ && !separate_;
    bool got = false;
    while (cur_frame_ && !stopped) {
        const uint8_t* f = cur_frame_;
        uint8_t aux = f[15];
        uint8_t e = cur_frame_end_ > 15 ? 15 : cur_frame_end_;
        if (e == 0) report_skipped_frame();
        uint32_t i = frame_idx_;
        for (; i < e; i++) {
            enter_position(i);
            uint8_t b = f[i];
            bool even = (i & 1) == 0;
            if (even && (b & 1)) {
                take_id_byte(b, aux, i);
                continue;
            }
            if (even) b = static_cast<uint8_t>((b & 0xFE) | ((aux >> (i / 2)) & 1));
            uint8_t si = route_[current_id_ & 0x7F];
            if (si == kNoStream) {  // an ID without a stream: dropped
                drop_unrouted<true>(&b, 1);
                continue;
            }
            CoreSight_Stream* s = streams_[si].get();
            if (!handle_byte(s, b)) {
                // (Bytes already taken from this frame for the wanted stream
                // are still there to be read.)
                if (wanted_stream && !got) wanted_stream->has_byte = false;
                frame_idx_ = static_cast<uint8_t>(i);
                stopped = true;
                break;
            }
            if (s->id == wanted || (wanted == 0 && s == first)) {
                if (whole_frame && !source_->events_pending()) {
                    got = true;
                    continue;
                }
                frame_idx_ = static_cast<uint8_t>(i + 1);
                stopped = true;
                break;
            }
        }
        if (got && !stopped) {
            frame_idx_ = static_cast<uint8_t>(e);
            stopped = true;
        }
        if (!stopped) {
            frame_idx_ = 0;
            if (use_fsp_timestamps_ && cur_timestamps_) {
                timestamp_total_ += cur_timestamps_[15];
            }
            get_next_coresight_frame();
        }
    }
    if (stopped) {
        if (source_->events_pending()) static_cast<void>(source_->advance_injected_data(frame_idx_, false));
    } else {
        exhausted_ = true;
    }
}

void CoreSight_Stream_Extractor::report_skipped_frame()
{
    skipped_frames_++;
    if (!reformatter_) return;
    reformatter_->count_problem(TraceProblem::SkippedFrame);
    if (skipped_frames_ > kSkippedFramesReported) {
        reformatter_->add_message(
            kProtocolError,
            "Skipped more than %d frames due to end cookie in CoreSight_Stream_Extractor::extract()",
            static_cast<int32_t>(kSkippedFramesReported));
    }
}

uint32_t CoreSight_Stream_Extractor::extract_run(uint8_t* out, uint32_t capacity)
{
    return hunting_ ? extract_run_as<true>(out, capacity) : extract_run_as<false>(out, capacity);
}

template <bool kHunt>
uint32_t CoreSight_Stream_Extractor::extract_run_as(uint8_t* out, uint32_t capacity)
{
    uint32_t n = 0;
    if (!cur_frame_) get_next_coresight_frame();
    // A frame takes at most 15 bytes, written 16 at a time from any of its
    // positions: 32 bytes of room for the first, 16 more for each further.
    while (cur_frame_ && capacity - n >= 32) {
        n += run_frame<kHunt>(cur_frame_, cur_frame_end_, out + n, true);
        frame_idx_ = 0;
        // Whole frames read in place where the source can hand them over;
        // the last one taken stays the source's current frame, done like
        // the others.
        for (;;) {
            const uint8_t* frames = nullptr;
            const uint32_t k = source_->take_whole_frames(
                &frames, (capacity - n - kCoreSightFrameSize) / kCoreSightFrameSize);
            if (k == 0) break;
            for (uint32_t j = 0; j < k; j++)
                n += run_frame<kHunt>(frames + kCoreSightFrameSize * j, kCoreSightFrameDataPositions, out + n,
                                      false);
        }
        get_next_coresight_frame();
    }
    // The frames ran out: the stream ends, as the pull path's next read
    // ends it.
    if (!cur_frame_) {
        exhausted_ = true;
        set_ended(streams_[0].get());
    }
    // A stop that an event set while the frames were fetched: the pull path
    // would have cleared it after reading the byte again.
    stop_ = false;
    return n;
}

uint32_t CoreSight_Stream_Extractor::split_frames(const uint8_t* frames, uint32_t count, uint32_t* changes)
{
    using namespace coresight_frame_bytes;
    uint8_t* const to = split_->data();
    uint32_t* const out = changes_->data();
    uint32_t at = 0;  // data bytes so far
    out[0] = uint32_t{current_id_} << 16;
    uint32_t* o = out + 1;  // the next change's record
    const uint8_t* f = frames;
    const uint8_t* const last = frames + 16 * count;
    // (Whatever depends on the frame's bytes is arithmetic, not a branch.)
    for (; f != last; f += 16) {
        const uint32_t aux = f[15];
        // One bit per even position (bits 0, 2, .. 14) whose byte is an ID
        // byte.
#if defined(__SSE2__)
        // With the baseline vector unit of x86-64: bit 0 of each byte moved
        // to its sign and the signs taken as a mask; the auxiliary bits from
        // a table of the bytes they go to; frame starts are ID bytes 0xFB
        // (ID 0x7D).
        const __m128i v = load128(f);
        const __m128i spread = load128(kAuxBytes[aux].data());
        const auto ids = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 7))) & 0x5555u;
        const uint32_t starts = static_cast<uint32_t>(_mm_movemask_epi8(
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xFB))))) &
                                ids;
#else
        const uint64_t w0 = load_le64(f);
        const uint64_t w1 = load_le64(f + 8);
        const uint64_t spread0 = kAuxSpread[aux & 0x0F];
        const uint64_t spread1 = kAuxSpread[aux >> 4];
        // (The products put the even bytes' low bits at bits 0, 2, 4, 6.)
        const auto ids = static_cast<uint32_t>(((w0 & kEvenLow) * kEvenGather) >> 48) |
                         static_cast<uint32_t>((((w1 & kEvenLow) * kEvenGather) >> 48) << 8);
#endif
        // The ID byte whose change waits for the byte after it.
        const uint32_t waiting = kAuxEven[aux] & ids;
        // The ID byte's position, 15 (the auxiliary byte) for none.
        const auto p = static_cast<uint32_t>(std::countr_zero(ids | 0x8000u));
        const uint32_t id = f[p] >> 1;
#if !defined(__SSE2__)
        // A frame start: the frame's ID byte names ID 0x7D.
        const uint32_t starts = ((ids + 0x7FFFu) >> 15) & (((id ^ 0x7Du) - 1) >> 31);
#endif
        // Walked instead: a second ID byte, a frame start, or an ID byte at
        // position 14 with its auxiliary bit set (no byte follows it in the
        // frame: the walk makes that change at once, not after a byte).
        if (((ids & (ids - 1)) | starts | (waiting & 0x4000u)) != 0) break;
        // (Arithmetic, not a branch: ids and waiting are below 0x8000.)
        const uint32_t has = (ids + 0x7FFFu) >> 15;
        const uint32_t wait = (waiting + 0x7FFFu) >> 15;
        // The frame's bytes with the even bytes' low bits restored, the ID
        // byte taken out (the bytes after it moved down by one).
#if defined(__SSE2__)
        const __m128i restored = _mm_or_si128(v, spread);
        const __m128i before = load128(kBytesBefore[p].data());
        store128(to + at, _mm_or_si128(_mm_and_si128(before, restored),
                                       _mm_andnot_si128(before, _mm_srli_si128(restored, 1))));
#else
        store_le64(to + at, w0 | spread0);
        store_le64(to + at + 8, w1 | spread1);
        copy16(to + at + p, to + at + p + 1);
#endif
        // The new ID takes over after the ID byte, or after the byte after
        // it when the change waits for it.
        *o = (at + p + wait) | (id << 16) | (wait << 24);
        o += has;
        at += 15 - has;
    }
    *o = at;
    const auto n = static_cast<uint32_t>(o - out) - 1;  // changes
    *changes = n;
    // The IDs the frames named, the one in force, and the last change that
    // waited (taken effect since).
    for (uint32_t i = 1; i <= n; i++) mark_seen(static_cast<uint8_t>(out[i] >> 16));
    current_id_ = static_cast<uint8_t>(out[n] >> 16);
    for (uint32_t i = n; i >= 1; i--) {
        if ((out[i] >> 24) != 0) {
            next_id_ = static_cast<uint8_t>(out[i] >> 16);
            next_id_idx_ = 255;
            break;
        }
    }
    return static_cast<uint32_t>(f - frames) / 16;
}

bool CoreSight_Stream_Extractor::streams_ready() const
{
    if (streams_.empty() || separate_ || stop_ || exhausted_ || !source_) return false;
    for (const auto& s : streams_) {
        if (s->read_index != s->write_index || s->ended) return false;
    }
    return true;
}

void CoreSight_Stream_Extractor::deliver_stream_entries(CoreSight_Stream* s)
{
    while (!s->injected.empty() && s->injected.front().offset <= s->read_index) {
        InjectedData e = s->injected.front();
        s->injected.pop_front();
        deliver_injected_entry(e, reformatter_, this);
    }
    if (s->stop_set && s->read_index >= s->stop_position) s->find_stop();
}

uint32_t CoreSight_Stream_Extractor::separate_run(uint8_t id, const uint8_t** bytes, bool* stopped)
{
    CoreSight_Stream* s = stream_by_id(id);
    deliver_stream_entries(s);
    *stopped = stop_;
    if (stop_) {
        // The pull path reads the byte, drops it, clears the stop, rewinds
        // and reads it again, delivering what is due (nothing is left due;
        // the search for the next stop is repeated as it repeats it).
        stop_ = false;
        s->has_byte = true;
        deliver_stream_entries(s);
    }
    const uint32_t from = s->read_index;
    uint32_t end = s->write_index;
    if (!s->injected.empty() && s->injected.front().offset < end) end = s->injected.front().offset;
    // A commit moves the bytes once the commit index before it has reached
    // half the buffer: the commit of byte max(from, half).
    const uint32_t moved = std::max(from, kCoreSightStreamBufferSize / 2) + 1;
    if (moved < end) end = moved;
    *bytes = s->bytes + s->base + from;
    return end - from;
}

void CoreSight_Stream_Extractor::separate_consumed(uint8_t id, uint32_t n)
{
    CoreSight_Stream* s = stream_by_id(id);
    s->read_index += n;
    // The commits of all but the last byte only moved the commit index
    // along (and added the bytes' timestamps, which the last one adds up).
    s->commit_index = s->read_index - 1;
    commit_slow(s, false);
}

void CoreSight_Stream_Extractor::separate_end(uint8_t id)
{
    CoreSight_Stream* s = stream_by_id(id);
    if (!s) return;
    if (!stop_ && s->read_index == s->write_index) {
        deliver_stream_entries(s);
        if (s->write_index >= s->capacity) {
            GEN_ASSERT(false, "Overflow of rewind buffer in CoreSight_Stream_Extractor::next()");
        }
        extract(id);
        if (exhausted_) set_ended(s);
    }
    stop_ = false;
    s->read_index = s->commit_index;
    s->has_byte = true;
}

uint8_t CoreSight_Stream_Extractor::next_slow(uint8_t id, bool clear)
{
    if (stop_) return 0;
    CoreSight_Stream* s = stream_by_id(id);
    if (!s) return 0;
    if (separate_) deliver_stream_entries(s);
    if (s->read_index == s->write_index) {
        if (s->write_index >= s->capacity) {
            GEN_ASSERT(false, "Overflow of rewind buffer in CoreSight_Stream_Extractor::next()");
        }
        extract(id);
        if (exhausted_) {
            s->has_byte = false;
            set_ended(s);
        }
        if (!s->has_byte) return 0;
        if (s->read_index == s->write_index) return 0;
    }
    if (clear) stop_ = false;
    return s->bytes[s->base + s->read_index++];
}

uint32_t CoreSight_Stream_Extractor::next32le(uint8_t id)
{
    CoreSight_Stream* s = stream_by_id(id);
    if (!s) return 0;
    if (separate_ || s->write_index - s->read_index < 4) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4; k++) v |= static_cast<uint32_t>(next(id, false)) << (8 * k);
        return v;
    }
    if (stop_) return 0;
    const uint8_t* p = s->bytes + s->base + s->read_index;
    s->read_index += 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint8_t CoreSight_Stream_Extractor::next_stream_of_many() const
{
    if (streams_.empty()) return 0;
    const CoreSight_Stream* best = nullptr;
    for (const auto& s : streams_) {
        if (s->ended) continue;
        if (!best || s->write_index > best->write_index) best = s.get();
    }
    return best ? best->id : streams_[0]->id;
}

void CoreSight_Stream_Extractor::update_current_timestamp(CoreSight_Stream* s)
{
    if (use_fsp_timestamps_) {
        for (uint32_t i = s->timestamp_index; i < s->read_index; i++)
            s->current_timestamp += s->stamps[s->base + i];
    }
    s->timestamp_index = s->read_index;
}

void CoreSight_Stream_Extractor::commit_slow(CoreSight_Stream* s, bool keep)
{
    update_current_timestamp(s);
    if (separate_ && !keep && s->commit_index < kCoreSightStreamBufferSize / 2) {
        s->commit_index = s->read_index;
        return;
    }
    uint32_t r = s->read_index;
    s->write_index -= r;
    s->timestamp_index -= r;
    s->stop_position = s->stop_position > r ? s->stop_position - r : 0;
    for (InjectedData& e : s->injected) e.offset = e.offset > r ? e.offset - r : 0;
    s->read_index = 0;
    s->commit_index = 0;
    s->base += r;
    if (s->base + s->capacity > s->physical) compact(s);
}

void CoreSight_Stream_Extractor::compact(CoreSight_Stream* s)
{
    std::memmove(s->bytes, s->bytes + s->base, s->write_index);
    if (use_fsp_timestamps_) std::memmove(s->stamps, s->stamps + s->base, sizeof(uint64_t) * s->write_index);
    s->base = 0;
}

void CoreSight_Stream_Extractor::rewind(uint8_t id)
{
    CoreSight_Stream* s = stream_by_id(id);
    if (!s) return;
    s->read_index = s->commit_index;
    s->has_byte = true;
}

const uint8_t* CoreSight_Stream_Extractor::consumed_data(uint8_t id) const
{
    CoreSight_Stream* s = stream_by_id(id);
    return s ? s->bytes + s->base + s->commit_index : nullptr;
}

uint32_t CoreSight_Stream_Extractor::consumed_size(uint8_t id) const
{
    CoreSight_Stream* s = stream_by_id(id);
    return s ? s->read_index - s->commit_index : 0;
}

void CoreSight_Stream_Extractor::set_has_byte(uint8_t id, bool v)
{
    CoreSight_Stream* s = stream_by_id(id);
    if (s) s->has_byte = v;
}

void CoreSight_Stream_Extractor::drop_stream_data()
{
    drops_++;
    current_id_ = kCoreSightNoId;
    next_id_ = kCoreSightNoId;
    for (auto& s : streams_) {
        s->write_index = 0;
        s->read_index = 0;
        s->commit_index = 0;
        s->timestamp_index = 0;
        s->base = 0;
    }
}

uint32_t CoreSight_Stream_Extractor::stream_size(uint8_t id) const
{
    CoreSight_Stream* s = stream_by_id(id);
    return s ? s->write_index : 0;
}

uint32_t CoreSight_Stream_Extractor::bytes_available(uint8_t id) const
{
    CoreSight_Stream* s = stream_by_id(id);
    return s ? s->write_index - s->read_index : 0;
}

uint32_t CoreSight_Stream_Extractor::min_free_space() const
{
    uint32_t least = kCoreSightStreamBufferSize;
    for (const auto& s : streams_) least = std::min(least, kCoreSightStreamBufferSize - s->write_index);
    return least;
}

bool CoreSight_Stream_Extractor::stop_reached(uint8_t id) const
{
    CoreSight_Stream* s = stream_by_id(id);
    return s && s->stop_set && s->read_index + s->read_unit > s->stop_position;
}

uint64_t CoreSight_Stream_Extractor::report_stream_timestamp(uint8_t id)
{
    CoreSight_Stream* s = stream_by_id(id);
    if (!s || !use_fsp_timestamps_ || !reformatter_) return 0;
    update_current_timestamp(s);
    return reformatter_->convert_timestamp(s->current_timestamp);
}
