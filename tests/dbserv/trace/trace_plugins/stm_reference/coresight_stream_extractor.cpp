/*
 * Splits the 16-byte CoreSight formatter frames of a frame source into one byte stream per trace
 * ID, which parsers read on demand. setup builds or reuses the streams and takes the source's
 * current frame. extract then unpacks frame bytes until the wanted stream gets one, a stream is
 * full or no frame is left. Each stream is a window at base inside its physical buffers, with
 * write, read, commit and timestamp indexes counted from base: next reads, rewind returns to the
 * commit point, and commit drops what was read and moves the window. Frame timestamps accumulate
 * per stream, attach to each stored byte and are summed up to the read point on commit or report.
 */
#include "stm_reference/coresight_stream_extractor.h"

#include <algorithm>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/json/js_value.h"

namespace stm_reference {

namespace {

constexpr int32_t kProtocolError = 69;
// Physical buffer of a stream without separate streams: the 256 logical
// bytes move to the front only when the base has crossed this size, so a
// commit moves nothing in most calls.
constexpr uint32_t kSmallStreamPhysical = 16384;
// Once more than this many frames have been skipped for a frame end of 0, extract adds a message
// for each further skipped frame.
constexpr uint32_t kSkippedFramesReported = 32;

}  // namespace

// ---- streams ---------------------------------------------------------------------

CoreSight_Stream::CoreSight_Stream(uint8_t stream_id, bool separate_streams, CoreSight_Stream_Extractor* x,
                                   TracePluginReformatterOps* r)
    : id(stream_id), extractor(x), reformatter(r)
{
    // With separate streams the physical size equals the capacity, so any commit that moves the
    // window by at least one byte is followed by a compaction.
    capacity = separate_streams ? kCoreSightStreamBufferSize : kCoreSightStreamFullSize;
    physical = separate_streams ? kCoreSightStreamBufferSize : kSmallStreamPhysical;
    // The allocation hook gives zeroed blocks without touching them (large
    // blocks are fresh pages), so nothing is cleared here.
    bytes = static_cast<uint8_t*>(gen_alloc_hook(physical, 1));
    stamps = static_cast<uint64_t*>(gen_alloc_hook(physical, sizeof(uint64_t)));
    if (!bytes || !stamps) OUT_OF_MEM(static_cast<uint64_t>(physical) * 9);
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
    // upper_bound places the entry after those with the same offset, so inserted entries stay
    // ordered by offset and equal offsets keep their arrival order; deliver_stream_entries takes
    // entries from the front.
    auto it = std::upper_bound(injected.begin(), injected.end(), entry.offset,
                               [](uint32_t off, const InjectedData& e) { return off < e.offset; });
    injected.insert(it, entry);
}

void CoreSight_Stream::find_stop()
{
    // Cleared first, so a queue with no matching entry leaves no stop; the stop is the offset of
    // the first non-marker entry whose first byte has low nibble 4 and whose third byte is 11.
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
    // Streams, their buffered bytes and their waiting entries are deleted when keep is true or the
    // reformatter supports absolute timestamps; otherwise they survive into the next setup.
    bool abs = reformatter_ && reformatter_->abs_timestamps_supported();
    if (keep || abs) delete_streams();
}

bool CoreSight_Stream_Extractor::setup(Abstract_CoreSight_Frame_Source* source, const uint8_t* ids,
                                       uint32_t count, bool use_timestamps, const JsValue* end_cookie,
                                       TracePluginReformatterOps* reformatter, char* error,
                                       uint32_t error_size)
{
    bool result = true;
    reformatter_ = reformatter;
    if (count > kMaxCoreSightStreams) count = kMaxCoreSightStreams;
    bool sep = reformatter && reformatter->separate_streams();
    if (!streams_.empty()) {
        // Streams are sized for separate streams or not: a change of that
        // option recreates them like a change of the IDs.
        bool same = count == streams_.size() &&
                    streams_[0]->capacity == (sep ? kCoreSightStreamBufferSize : kCoreSightStreamFullSize);
        // Every requested ID must match an existing stream; each stream found takes the new
        // reformatter, even if a later ID then fails the match.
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
            // IDs of 125 and above get a stream but no map entry, so frame bytes never reach them;
            // for a repeated ID, id_map_ ends on its last stream while route_, which extract uses,
            // keeps the first.
            if (ids[i] < 125) {
                id_map_[ids[i]] = static_cast<uint8_t>(i);
                if (route_[ids[i]] == kNoStream) route_[ids[i]] = static_cast<uint8_t>(i);
            }
        }
    }
    // All IDs are checked and the streams stay built, but only the first error is written: ids {3,
    // 3} give the duplicate message for 3 and a false result.
    for (uint32_t i = 0; i < count; i++) {
        const char* text = nullptr;
        if (ids[i] >= 125) {
            text = "Coresight ID %d exceeds maximum valid";
        } else {
            for (uint32_t j = 0; j < i; j++) {
                if (ids[j] == ids[i]) text = "Coresight ID %d used for more than one stream";
            }
        }
        if (text) {
            if (result && error && error_size > 0)
                gen_snprintf(error, error_size, text, static_cast<int32_t>(ids[i]));
            result = false;
        }
    }
    source_ = source;
    separate_ = sep;
    // Bytes stored while timestamps were off have none: clear them before
    // the timestamps are read.
    if (use_timestamps && !use_fsp_timestamps_) {
        for (auto& s : streams_) std::memset(s->stamps + s->base, 0, sizeof(uint64_t) * s->write_index);
    }
    use_fsp_timestamps_ = use_timestamps;
    exhausted_ = false;
    for (auto& s : streams_) s->ended = false;
    ended_count_ = 0;
    skipped_frames_ = 0;
    raw_offset_ = 0;
    if (end_cookie && source) {
        uint8_t index = 0;
        uint32_t distance = 0;
        // A missing key counts as 0, and a frame offset above 15 is clamped, so 20 becomes 15.
        if (!JsValue_ObjGetUint8(end_cookie, "frame_offset", &index)) index = 0;
        if (!JsValue_ObjGetUint32(end_cookie, "frame_start_buffer_offset", &distance)) distance = 0;
        source->set_end_position(distance, index > 15 ? 15 : index);
    }
    cur_frame_ = nullptr;
    cur_timestamps_ = nullptr;
    // The source's current frame is taken as it is and frame_idx_ is not reset, so an extraction
    // stopped inside a frame resumes there.
    if (source) source->current_frame(&cur_frame_, &cur_timestamps_);
    cur_frame_end_ = cur_frame_ ? source->get_frame_end() : 15;
    if (use_fsp_timestamps_ && cur_frame_ && !cur_timestamps_) {
        if (reformatter_) {
            reformatter_->add_message(
                kProtocolError, "%s",
                "CoreSight_Stream_Extractor::setup(): No timestamps present in coresight frame");
        }
        use_fsp_timestamps_ = false;
    }
    setup_result_ = result;
    return result;
}

void CoreSight_Stream_Extractor::get_next_coresight_frame()
{
    // Cleared first, so a source with no further whole frame leaves cur_frame_ null, which ends
    // extract's loop; cur_frame_end_ then keeps the last frame's end.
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
        use_fsp_timestamps_ = false;
    }
}

bool CoreSight_Stream_Extractor::handle_byte(CoreSight_Stream* s, uint8_t b)
{
    // A full stream refuses (with separate streams too: the consumer stops
    // and catches up instead of the process ending).
    if (s->write_index >= s->capacity) return false;
    // With timestamps on, the stored stamp is the sum of all frame-position timestamps since this
    // stream's previous byte, and that sum restarts at zero.
    uint32_t at = s->base + s->write_index;
    s->bytes[at] = b;
    if (use_fsp_timestamps_) {
        s->stamps[at] = s->pending_timestamp;
        s->pending_timestamp = 0;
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
        // Bit k of byte 15 is the low bit of the data byte at position 2k, or, for an ID byte
        // there, marks a change that takes effect one byte later.
        uint8_t aux = f[15];
        // Positions from e on are not read: with an end of 6 only positions 0 to 5 reach the
        // streams, and with 0 the whole frame is skipped.
        uint8_t e = cur_frame_end_ > 15 ? 15 : cur_frame_end_;
        if (e == 0) {
            skipped_frames_++;
            if (skipped_frames_ > kSkippedFramesReported && reformatter_) {
                reformatter_->add_message(
                    kProtocolError,
                    "Skipped more than %d frames due to end cookie in CoreSight_Stream_Extractor::extract()",
                    static_cast<int32_t>(kSkippedFramesReported));
            }
        }
        uint32_t i = frame_idx_;
        for (; i < e; i++) {
            if (use_fsp_timestamps_ && cur_timestamps_) {
                // Each position's timestamp goes to every stream and is zeroed, so a position
                // visited again after a refused byte adds nothing twice.
                for (auto& s : streams_) s->pending_timestamp += cur_timestamps_[i];
                cur_timestamps_[i] = 0;
            }
            // Applies a delayed ID change: an ID byte at 4 with aux bit 2 set leaves byte 5 on the
            // old ID and switches at 6; 255, like 16 after reset, matches no position.
            if (next_id_idx_ == i) {
                current_id_ = next_id_;
                next_id_idx_ = 255;
            }
            uint8_t b = f[i];
            bool even = (i & 1) == 0;
            if (even && (b & 1)) {
                uint8_t id = b >> 1;
                // At position 14 no byte of the frame follows: the change
                // holds from the next frame on, whatever its auxiliary bit.
                if (((aux >> (i / 2)) & 1) && i < 14) {
                    next_id_ = id;
                    next_id_idx_ = static_cast<uint8_t>(i + 2);
                } else {
                    current_id_ = id;
                }
                if (id == 0x7D && reformatter_) reformatter_->on_frame_start();
                continue;
            }
            if (even) b = static_cast<uint8_t>((b & 0xFE) | ((aux >> (i / 2)) & 1));
            uint8_t si = route_[current_id_ & 0x7F];
            if (si == kNoStream) continue;  // an ID without a stream: dropped
            CoreSight_Stream* s = streams_[si].get();
            if (!handle_byte(s, b)) {
                // (Bytes already taken from this frame for the wanted stream
                // are still there to be read.)
                if (wanted_stream && !got) wanted_stream->has_byte = false;
                // frame_idx_ stays on the refused byte, so the next call retries it once the
                // consumer has made room.
                frame_idx_ = static_cast<uint8_t>(i);
                stopped = true;
                break;
            }
            // A wanted ID of 0 selects the stream returned by first_stream.
            if (s->id == wanted || (wanted == 0 && s == first)) {
                if (whole_frame && !source_->events_pending()) {
                    got = true;
                    continue;
                }
                // Stopping right after the wanted byte lets the consumer read it before later
                // bytes of other streams or later events are handled.
                frame_idx_ = static_cast<uint8_t>(i + 1);
                stopped = true;
                break;
            }
        }
        if (got && !stopped) {
            // frame_idx_ at e keeps the frame current; the next call finds no position left and
            // fetches the next frame.
            frame_idx_ = static_cast<uint8_t>(e);
            stopped = true;
        }
        if (!stopped) {
            frame_idx_ = 0;
            if (use_fsp_timestamps_ && cur_timestamps_) {
                for (auto& s : streams_) s->pending_timestamp += cur_timestamps_[15];
            }
            get_next_coresight_frame();
        }
    }
    if (stopped) {
        // While events wait, the source is told the position reached in the frame; a loop that ran
        // out of frames leaves the extractor exhausted until setup or reset clears it.
        if (source_->events_pending()) static_cast<void>(source_->advance_injected_data(frame_idx_, false));
    } else {
        exhausted_ = true;
    }
}

void CoreSight_Stream_Extractor::deliver_stream_entries(CoreSight_Stream* s)
{
    // Front entries with offsets at or before the read index are delivered one by one; once the
    // read index reaches the stop, the next stop is sought among the entries left.
    while (!s->injected.empty() && s->injected.front().offset <= s->read_index) {
        InjectedData e = s->injected.front();
        s->injected.erase(s->injected.begin());
        deliver_injected_entry(e, reformatter_, this);
    }
    if (s->stop_set && s->read_index >= s->stop_position) s->find_stop();
}

uint8_t CoreSight_Stream_Extractor::next_slow(uint8_t id, bool clear)
{
    if (stop_) return 0;
    CoreSight_Stream* s = stream_by_id(id);
    if (!s) return 0;
    if (separate_) deliver_stream_entries(s);
    if (s->read_index == s->write_index) {
        // Nothing unread and the window full means the consumer has not committed, so no further
        // byte can be stored.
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
    // Separate streams and short buffers go through next so that extraction and event delivery
    // happen per byte; otherwise bytes 01 02 03 04 give 0x04030201.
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
        // The unended stream holding the most bytes wins, the earlier one on a tie; if all have
        // ended, the first stream's ID is returned.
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
    // With separate streams, a commit without keep only records the read point while the commit
    // point is below half the buffer; the commit after it has passed half moves the window.
    if (separate_ && !keep && s->commit_index < kCoreSightStreamBufferSize / 2) {
        s->commit_index = s->read_index;
        return;
    }
    uint32_t r = s->read_index;
    s->write_index -= r;
    s->timestamp_index -= r;
    // Offsets follow the window: with r 100, a write index of 150 becomes 50, and an entry at 30,
    // already passed, becomes 0 and is delivered at the next check.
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
    // Points at the bytes read since the last commit; the pointer goes stale once a commit moves
    // or compacts the window.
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
    // Empties every stream and forgets the current and delayed IDs; waiting entries and ended
    // flags are left as they are.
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
    // True when the next read unit would cross the stop: read index 10, unit 4 and stop 12 give 14
    // > 12.
    return s && s->stop_set && s->read_index + s->read_unit > s->stop_position;
}

uint64_t CoreSight_Stream_Extractor::report_stream_timestamp(uint8_t id)
{
    CoreSight_Stream* s = stream_by_id(id);
    if (!s || !use_fsp_timestamps_ || !reformatter_) return 0;
    // The current timestamp is first caught up to the read point; 0 when timestamps are off or no
    // reformatter converts them.
    update_current_timestamp(s);
    return reformatter_->convert_timestamp(s->current_timestamp);
}

}  // namespace stm_reference
