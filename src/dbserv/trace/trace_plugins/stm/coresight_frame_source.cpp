/*
 * Turns raw trace captures into 16-byte CoreSight frames for the stream extractor, with one source
 * per capture form: 8-byte parallel probe packets, 32-byte HSST chunks, on-chip buffer frames
 * taken as they are, and synthetic frames made from arbitrary data. The probe forms share a ring
 * of frame bytes and a matching ring of per-byte timestamps. extract_frame reads packets until a
 * frame past the current one is ready, extract_bytes stores trace bytes from the first frame start
 * on, and apply_deltas fills in the times when a timestamp packet arrives. Event packets are
 * queued with the ring offset where they arrived and delivered as GetNextCoresightFrame moves past
 * that offset, so events keep their place among the frames. take_whole_frames hands over several
 * frames at once when no event, end position or timestamp state is in the way, and set_data
 * (through setup) installs the capture that all of these consume.
 */
#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"

#include <algorithm>
#include <cstring>

#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"

namespace {

constexpr int32_t kProtocolError = 69;
constexpr int32_t kError = 63;
// Offsets wrap with this mask, so MAX_CORESIGHT_FRAME_BUF_SIZE has to be a power of two.
constexpr uint32_t kRingMask = MAX_CORESIGHT_FRAME_BUF_SIZE - 1;

// Both ends are included. When to is not above from, the range wraps past the ring's end: from 32,
// to 16 takes offsets 32 and up plus 0 to 16.
bool in_delivery_range(uint32_t offset, uint32_t from, uint32_t to)
{
    if (to > from) return offset >= from && offset <= to;
    return offset >= from || offset <= to;  // wraps; equal ends cover the ring
}

// Compares against a fixed flush pattern; byte 6 is not checked.
bool is_flush_cookie(const uint8_t* p)
{
    return p[0] == 0xC0 && p[1] == 0x00 && p[2] == 0xDE && p[3] == 0xAD && p[4] == 0xBE && p[5] == 0xEF &&
           p[7] == 0;
}

}  // namespace

// ---- event delivery -----------------------------------------------------------

void deliver_injected_entry(const InjectedData& e, TracePluginReformatterOps* r,
                            CoreSight_Stream_Extractor* x)
{
    // Without a reformatter the entry is dropped, and frame markers carry no packet bytes. For
    // other entries the low nibble of byte 0 picks the event, and value is bytes 4 to 7 read
    // big-endian.
    if (!r) return;
    if (e.frame_marker) {
        r->on_frame_start();
        return;
    }
    const uint8_t* p = e.data.data();
    uint32_t value = static_cast<uint32_t>(cs_load_be(p + 4, 4));
    switch (p[0] & 0x0F) {
        case 0:
            r->on_status_change(p[3], value);
            break;
        case 1:
            // Bit 0 of byte 7 clear reports true; set, it reports false.
            r->on_trigger(((p[7] & 1) ^ 1) != 0);
            break;
        case 2:
            r->on_status_change_2(p[3], value);
            r->on_register_info(p[3] & 0x0F, value);
            break;
        case 3:
            r->on_register_info(p[3] & 0x0F, value);
            break;
        case 4:
            r->report_probe_event(p[2], p);
            // Probe event code 11 also stops the extractor, when one is given.
            if (p[2] == 11 && x) x->set_stop();
            break;
        case 5:
            r->on_clock_sync(p);
            break;
        case 6: {
            // Absolute timestamps are acted on only with separate streams; the 56-bit time is
            // bytes 1 to 7.
            if (!r->separate_streams()) break;
            uint64_t a = cs_load_be(p + 1, 7);
            r->on_absolute_timestamp(a);
            if (r->shingle_decode()) r->add_marker(a);
            CoreSight_Stream* s = x ? x->first_stream() : nullptr;
            if (!s) break;
            // The first stream's time is brought up to date before the check. The check compares
            // the time recorded before the event with that stream's time plus what accumulated
            // since; an expected time of 0 skips it.
            x->update_current_timestamp(s);
            if (r->extra_timestamp_checks() && r->abs_timestamp_seen() && e.expected_prev_timestamp != 0 &&
                e.expected_prev_timestamp != s->current_timestamp + e.accumulated_timestamp) {
                gen_warning("prev_tstamp before absolute timestamp doesn't match accumulated timestamp");
                r->add_message(kError, "%s",
                               "prev_tstamp before absolute timestamp doesn't match accumulated timestamp");
            }
            r->set_abs_timestamp_seen(true);
            // The stream's time does not go backwards: a smaller absolute time is reported and the
            // stream keeps its own.
            if (a < s->current_timestamp) {
                gen_warning("absolute timestamp smaller than current timestamp");
                r->add_message(kError, "%s", "absolute timestamp smaller than current_timestamp");
            } else {
                s->current_timestamp = a;
            }
            break;
        }
        case 9: {
            // Bytes 2 and 3 give the probe-code kind; kinds other than 1 to 3 are ignored.
            uint32_t code = static_cast<uint32_t>(cs_load_be(p + 2, 2));
            if (code == 1) {
                r->add_probe_code(value);
            } else if (code == 2) {
                r->set_probe_code_second(value);
            } else if (code == 3) {
                r->on_probe_code(value);
            }
            break;
        }
        default:
            break;
    }
}

// ---- the base ----------------------------------------------------------------------

bool Abstract_CoreSight_Frame_Source::deliver_injected_data(uint32_t, uint32_t, bool all)
{
    // The base has no queue, so it delivers nothing and just echoes all, as the queueing override
    // does.
    return all;
}

bool Abstract_CoreSight_Frame_Source::advance_injected_data(uint32_t, bool all)
{
    return all;
}

void Abstract_CoreSight_Frame_Source::set_end_position(uint32_t distance, uint8_t index)
{
    end_distance_ = distance;
    // A frame has 15 ID and data positions: a larger end index would make the
    // extractor read past the frame.
    end_index_ = index > kCoreSightFrameDataPositions ? kCoreSightFrameDataPositions : index;
    end_set_ = true;
}

void Abstract_CoreSight_Frame_Source::set_data(const uint8_t* data, uint32_t size)
{
    data_ = data;
    // Null data counts as empty, and a new capture clears the end position set for the previous
    // one.
    remaining_ = data ? size : 0;
    total_ = remaining_;
    end_distance_ = 0;
    end_index_ = 0;
    end_set_ = false;
}

// ---- probe captures ------------------------------------------------------------

void FSP_CoreSight_Reformatter::setup(const uint8_t* data, uint32_t size, bool use_timestamps,
                                      bool absolute_timestamps, TracePluginReformatterOps* reformatter,
                                      bool verify_packets, CoreSight_Stream_Extractor* extractor)
{
    set_data(data, size);
    reformatter_ = reformatter;
    extractor_ = extractor;
    use_timestamps_ = use_timestamps;
    verify_packets_ = verify_packets;
    // The wait for the first absolute timestamp applies only when timestamps are in use. While
    // waiting, the packet loops skip everything but event subtypes 6 and 1.
    wait_for_absolute_timestamp_ = absolute_timestamps && use_timestamps;
}

bool FSP_CoreSight_Reformatter::deliver_injected_data(uint32_t from, uint32_t to, bool all)
{
    // Entries stay in arrival order, so delivery stops at the first one outside the range. The
    // entry is copied out first because the queue may be cleared right after.
    while (q_head_ < q_.size() && (all || in_delivery_range(q_[q_head_].offset, from, to))) {
        InjectedData e = q_[q_head_++];
        // Taking the last entry empties the vector and clears events_pending_, which lets
        // take_frames run again.
        if (q_head_ == q_.size()) {
            q_.clear();
            q_head_ = 0;
            events_pending_ = false;
        }
        deliver_injected_entry(e, reformatter_, extractor_);
    }
    return all;
}

bool FSP_CoreSight_Reformatter::advance_injected_data(uint32_t count, bool all)
{
    // A count of 0 is an empty range (equal ends would mean the whole ring).
    if (count == 0 && !all) return false;
    // Delivers entries from the current frame's start through count bytes on, both ends included:
    // a current frame at 32 with count 16 takes offsets 32 to 48, where 48 is the next frame's
    // first byte.
    return deliver_injected_data(cur_frame_offset_, (cur_frame_offset_ + count) & kRingMask, all);
}

void FSP_CoreSight_Reformatter::queue_entry(const uint8_t* packet, bool marker)
{
    if (queued_events() >= kMaxQueuedInjectedData) {
        // Deliver the oldest early rather than grow without bound.
        InjectedData e = q_[q_head_++];
        deliver_injected_entry(e, reformatter_, extractor_);
    }
    // Once the delivered head reaches half the vector, the delivered entries are erased so the
    // vector does not keep growing with them.
    if (q_head_ > 0 && q_head_ * 2 >= q_.size()) {
        q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(q_head_));
        q_head_ = 0;
    }
    InjectedData e;
    // The entry is stamped with the ring offset where the next trace byte will be stored, so it is
    // delivered when the frame holding that byte is reached.
    e.offset = frame_write_offset_;
    e.frame_marker = marker;
    if (packet) std::memcpy(e.data.data(), packet, 8);
    q_.push_back(e);
    events_pending_ = true;
}

void FSP_CoreSight_Reformatter::GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps,
                                                      uint32_t* raw_offset)
{
    GEN_ASSERT(frame != nullptr,
               "NULL frame pointer passed into FSP_CoreSight_Reformatter::GetNextCoresightFrame()");
    // Before moving on, the events within the frame just used (up to the next frame's first byte)
    // are delivered. With no current frame, everything queued goes out first.
    if (cur_frame_) {
        static_cast<void>(advance_injected_data(kCoreSightFrameSize, false));
    } else {
        static_cast<void>(advance_injected_data(0, true));
    }
    // With no further frame, the current frame is cleared and the rest of the queue is delivered,
    // so events after the last whole frame are not held back.
    if (!extract_frame()) {
        cur_frame_ = nullptr;
        cur_timestamps_ = nullptr;
        *frame = nullptr;
        if (raw_offset) *raw_offset = 0;
        cur_frame_end_ = &frame_ends_[0];
        static_cast<void>(deliver_injected_data(0, 0, true));
        return;
    }
    // The first frame begins at ring offset 0, where extract_bytes stores after clear_frame_state.
    // Later frames follow 16 bytes on, and cur_frame_size_ loses the frame just left.
    if (!have_frame_) {
        if (cur_frame_offset_ != 0) static_cast<void>(deliver_injected_data(cur_frame_offset_, 0, false));
        cur_frame_offset_ = 0;
        have_frame_ = true;
    } else {
        cur_frame_offset_ = (cur_frame_offset_ + kCoreSightFrameSize) & kRingMask;
        cur_frame_size_ -= kCoreSightFrameSize;
    }
    // The frame, its timestamps, its end position and its raw offset are all found from the same
    // ring offset; end positions and raw offsets are kept per 16-byte slot.
    cur_frame_ = &frames_[cur_frame_offset_];
    cur_timestamps_ = &timestamps_[cur_frame_offset_];
    cur_frame_end_ = &frame_ends_[cur_frame_offset_ / kCoreSightFrameSize];
    *frame = cur_frame_;
    if (timestamps) *timestamps = cur_timestamps_;
    if (raw_offset) *raw_offset = frame_raw_offsets_[cur_frame_offset_ / kCoreSightFrameSize];
}

template <uint32_t N, uint32_t kSize, class Plain>
uint32_t FSP_CoreSight_Reformatter::take_frames(const uint8_t** frames, uint32_t max, Plain&& plain)
{
    static_assert(N < kSize && N < 2 * kCoreSightFrameSize);
    // An event, an end position, timestamps, or no current frame or frame start each send the
    // caller back to the per-frame path, which handles them.
    if (!have_frame_ || !cur_frame_ || !found_frame_start_ || events_pending_ || end_set_ ||
        use_timestamps_) {
        return 0;
    }
    // The frames go over from a buffer of their own, where the bytes held
    // past the current frame and then the packets' bytes lie in a row: so
    // many need not stop at the ring's end, and a packet is stored without
    // a test for it. Offsets in it are positions past the current frame,
    // which lie in the ring from first on: a frame boundary there is one
    // in the ring. The current frame and the bytes past it go into the ring
    // at the end, as extract_bytes would have stored them.
    const uint32_t first = (cur_frame_offset_ + kCoreSightFrameSize) & kRingMask;
    const uint32_t most = std::min(max, kTakeFrames);
    const uint32_t want = most * kCoreSightFrameSize;
    const uint8_t* data = data_;
    const uint32_t before = bytes_available();
    uint8_t* row = take_row_.data();
    ring_get(first, row, before);
    // The packets the frames need, as far as the data holds them, each
    // stored as extract_bytes stores it, up to one that is not plain.
    const uint32_t need = std::min(before < want ? (want - before + N - 1) / N : 0, remaining_ / kSize);
    uint32_t at = before;
    uint32_t packets = 0;
    for (; packets < need; packets++) {
        if (!plain(data, at)) break;
        if constexpr (kSize == 8) {
            // The packet's 7 trace bytes from its word, stored as a word
            // (the byte stored past them is where the next packet goes).
            coresight_frame_bytes::store_le64(row + at, coresight_frame_bytes::load_le64(data) >> 8);
        } else {
            std::memcpy(row + at, data + (kSize - N), N);
        }
        data += kSize;
        at += N;
    }
    const uint32_t avail = at;
    // Continuing the example, avail 66 gives k = 4 and kept = 48. Only row bytes 48 to 65 go into
    // the ring: the new current frame and the 2 bytes past it. The first three frames are read
    // from row. With k 0, only the new packets' bytes go in, because the earlier ones are already
    // there.
    const uint32_t k = std::min(avail / kCoreSightFrameSize, most);
    const uint32_t kept = k > 0 ? (k - 1) * kCoreSightFrameSize : before;
    ring_put((first + kept) & kRingMask, row + kept, avail - kept);
    // extract_bytes marks each frame whose first byte a packet stores, or
    // that starts directly after it, with the end position 15 (none is set)
    // and the packet's raw offset plus one plus the frame's count in the
    // packet. Only the current frame and those after it are ever asked for
    // (the frames handed over are read in place, whole): they get the marks
    // of the last packet that reached them. Positions count from first.
    if (packets > 0) {
        const uint32_t stored = packets * N;
        const uint32_t raw = total_ - remaining_ + 1;  // the first packet's raw offset plus one
        for (uint32_t pos = k > 0 ? (k - 1) * kCoreSightFrameSize : 0; pos <= before + stored;
             pos += kCoreSightFrameSize) {
            // Positions below before lie in bytes stored earlier, which extract_bytes has already
            // marked.
            if (pos < before) continue;
            // j is the last packet whose bytes reach pos, and start is the first frame boundary at
            // or after that packet's first byte. Example: before 10 and pos 32 give j 3 (stored at
            // 31), start 32 and raw offset raw + 24, just as extract_bytes would mark packet 3.
            const uint32_t j = std::min((pos - before) / N, packets - 1);
            const uint32_t start = (before + j * N + kCoreSightFrameSize - 1) & ~(kCoreSightFrameSize - 1);
            const uint32_t slot = ((first + pos) & kRingMask) / kCoreSightFrameSize;
            frame_raw_offsets_[slot] = raw + j * kSize + (pos - start) / kCoreSightFrameSize;
            frame_ends_[slot] = kCoreSightFrameDataPositions;
        }
    }
    // count_packet of packets that are not absolute timestamps (timestamps
    // are off): a count once started goes up by one a packet, and stays at
    // 0 once it has wrapped round to it.
    const uint32_t since = abs_.packets_since;
    if (since != 0) abs_.packets_since = since + packets < since ? 0 : since + packets;
    data_ = data;
    remaining_ -= packets * kSize;
    frame_write_offset_ = (first + avail) & kRingMask;
    // The bytes from the current frame's start on change as those beyond it.
    cur_frame_size_ += avail - k * kCoreSightFrameSize - before;
    // With no whole frame the packets are still consumed and stored; the caller gets 0 and reads
    // on through GetNextCoresightFrame.
    if (k == 0) return 0;
    cur_frame_offset_ = (first + (k - 1) * kCoreSightFrameSize) & kRingMask;
    *frames = row;
    cur_frame_ = &frames_[cur_frame_offset_];
    cur_timestamps_ = &timestamps_[cur_frame_offset_];
    cur_frame_end_ = &frame_ends_[cur_frame_offset_ / kCoreSightFrameSize];
    return k;
}

void FSP_CoreSight_Reformatter::ring_get(uint32_t from, uint8_t* to, uint32_t n) const
{
    // The copy splits at the ring's end; n must not exceed the ring size.
    const uint32_t part = std::min(n, MAX_CORESIGHT_FRAME_BUF_SIZE - from);
    std::memcpy(to, &frames_[from], part);
    std::memcpy(to + part, &frames_[0], n - part);
}

void FSP_CoreSight_Reformatter::ring_put(uint32_t at, const uint8_t* from, uint32_t n)
{
    const uint32_t part = std::min(n, MAX_CORESIGHT_FRAME_BUF_SIZE - at);
    std::memcpy(&frames_[at], from, part);
    std::memcpy(&frames_[0], from + part, n - part);
}

uint32_t FSP_CoreSight_Reformatter::bytes_available() const
{
    // Without a current frame the ring holds the bytes from offset 0 on,
    // also those stored by an earlier call: they count towards the first
    // frame, so that a capture gives the same frames however it is split.
    if (!have_frame_) return frame_write_offset_;
    // This counts the bytes stored past the current frame's end, modulo the ring: a current frame
    // at 32 with write offset 56 gives 8.
    return (frame_write_offset_ - cur_frame_offset_ - kCoreSightFrameSize) & kRingMask;
}

bool FSP_CoreSight_Reformatter::frame_ready() const
{
    // With timestamps on, a frame is handed out only when every packet read so far has its
    // timestamp, so the frame's per-byte times are complete.
    return bytes_available() >= kCoreSightFrameSize && (!use_timestamps_ || packets_since_timestamp_ == 0);
}

void FSP_CoreSight_Reformatter::set_trace_bytes_entry(uint8_t bytes)
{
    // The entry records how many trace bytes the n-th packet since the last timestamp stored;
    // apply_deltas later gives that packet's time to its first byte.
    if (!use_timestamps_) return;
    if (packets_since_timestamp_ >= trace_bytes_per_packet_.size()) {
        reformatter_->add_message(kProtocolError, "%s", "Invalid packets_since_timestamp.");
        return;
    }
    trace_bytes_per_packet_[packets_since_timestamp_] = bytes;
}

uint32_t FSP_CoreSight_Reformatter::extract_bytes(const uint8_t* p, uint32_t count, uint32_t index,
                                                  uint32_t packet_offset)
{
    // After the first frame start, a frame start in a packet (index below count) must fall on a
    // 16-byte boundary in the ring. Otherwise the ring is dropped and decoding waits for a new
    // frame start.
    if (found_frame_start_ && index < count &&
        ((frame_write_offset_ + index) & (kCoreSightFrameSize - 1)) != 0) {
        reformatter_->on_protocol_error();
        reformatter_->add_message(kProtocolError, "%s",
                                  "Misaligned frame start in FSP_CoreSight_Reformatter::extract_bytes()");
        resync(false);
        return 0;
    }
    uint32_t skip = 0;
    // Before the first frame start, packets without one (index at or beyond count) are discarded.
    // In the first packet that has one, the bytes before the index are skipped, so the ring starts
    // at a frame boundary.
    if (!found_frame_start_) {
        if (index >= count) {
            set_trace_bytes_entry(0);
            return 0;
        }
        skip = index;
        found_frame_start_ = true;
    }
    uint32_t n = count - skip;
    p += skip;
    // The ring holds the current frame and at most 496 bytes beyond it; more
    // can only come from packets that wait in vain for their timestamp.
    uint32_t held = bytes_available() + (have_frame_ ? kCoreSightFrameSize : 0);
    if (n > MAX_CORESIGHT_FRAME_BUF_SIZE - held) {
        reformatter_->add_message(kProtocolError, "%s",
                                  "bytes_available greater than MAX_CORESIGHT_FRAME_BUF_SIZE in "
                                  "FSP_CoreSight_Reformatter::extract_frame()");
        resync(false);
        return 0;
    }
    set_trace_bytes_entry(static_cast<uint8_t>(n));
    // Frames whose first byte falls within the bytes stored or directly
    // after them.
    uint32_t first = (frame_write_offset_ + kCoreSightFrameSize - 1) & ~(kCoreSightFrameSize - 1);
    uint32_t k = 0;
    for (uint32_t f = first; f <= frame_write_offset_ + n; f += kCoreSightFrameSize, k++) {
        uint32_t slot = (f & kRingMask) / kCoreSightFrameSize;
        uint32_t raw = packet_offset + 1 + k;
        frame_raw_offsets_[slot] = raw;
        uint8_t end = kCoreSightFrameDataPositions;
        // With an end position set, d is the distance from this frame's raw offset to the data's
        // end. Equal takes the set end index; smaller means the frame lies past the end and gets 0
        // positions; larger keeps all 15.
        if (end_set_) {
            uint32_t d = total_ - raw;
            if (d == end_distance_) {
                end = end_index_;
            } else if (d < end_distance_) {
                end = 0;
            }
        }
        frame_ends_[slot] = end;
    }
    uint32_t w = frame_write_offset_;
    uint32_t first_part = MAX_CORESIGHT_FRAME_BUF_SIZE - w;
    // The copy splits where the ring wraps.
    if (n <= first_part) {
        std::memcpy(&frames_[w], p, n);
    } else {
        std::memcpy(&frames_[w], p, first_part);
        std::memcpy(&frames_[0], p + first_part, n - first_part);
    }
    frame_write_offset_ = (w + n) & kRingMask;
    cur_frame_size_ += n;
    return n;
}

void FSP_CoreSight_Reformatter::verify_packet(uint8_t counter)
{
    // Counters run modulo 251, and a previous value of 251 (as resync leaves it) means none yet,
    // so the first counter is taken unchecked. After 250 the next must be 0.
    if (packet_verify_counter_prev_ < 251 && counter != (packet_verify_counter_prev_ + 1) % 251) {
        reformatter_->add_message(
            kProtocolError, "%s",
            "FSP_CoreSight_Reformatter::verify_packet() error. Verification counter mismatch");
    }
    packet_verify_counter_prev_ = counter;
}

void FSP_CoreSight_Reformatter::clear_frame_state()
{
    // Only the ring positions and the frame start are forgotten; queued events and the timestamp
    // state stay.
    have_frame_ = false;
    found_frame_start_ = false;
    cur_frame_ = nullptr;
    cur_timestamps_ = nullptr;
    cur_frame_offset_ = 0;
    frame_write_offset_ = 0;
    cur_frame_size_ = 0;
    tstamp_write_offset_ = 0;
}

void FSP_CoreSight_Reformatter::handle_event(const uint8_t* p)
{
    // Event packets store no trace bytes, so their slot in the per-packet table is 0.
    set_trace_bytes_entry(0);
    uint8_t subtype = p[0] & 0x0F;
    // Absolute timestamps are not queued; they feed the timestamp state here.
    if (subtype == 6) {
        abs_.new_time = cs_load_be(p + 1, 7);
        // With shingle decode, a marker is added at each absolute timestamp unless markers form a
        // separate stream. In that case only the first one gets a marker, plus later ones once
        // more than 16383 bytes have passed since the last marker. For example, a marker at 50000
        // remaining followed by one at 30000 gives a new marker.
        if (reformatter_->shingle_decode()) {
            marker_time_ = abs_.new_time;
            if (!reformatter_->separate_marker_stream() || !saw_absolute_timestamp_ ||
                (marker_position_ > remaining_ && marker_position_ - remaining_ > 16383)) {
                reformatter_->add_marker(marker_time_);
                marker_time_++;
                marker_position_ = remaining_;
            }
        }
        // The first absolute time starts the running time. skip covers the packets up to and
        // including this one, whose deltas precede that time and are not added. Later absolute
        // times are checked at this packet's index against the sum of deltas.
        if (!saw_absolute_timestamp_) {
            saw_absolute_timestamp_ = true;
            pending_timestamp_ = abs_.new_time;
            abs_.prev_time = abs_.new_time;
            abs_.deltas_since = 0;
            abs_.skip = static_cast<uint8_t>(packets_since_timestamp_ + 1);
        } else {
            abs_.check = true;
            abs_.index = packets_since_timestamp_;
        }
        return;
    }
    queue_entry(p, false);
    if (subtype != 4) return;
    // Probe event 1 resyncs the frame state, and 11 leaves a timestamp reset for the next resync.
    // Event 2 with 6 empties the ring and zeroes the byte counts of packets still waiting for
    // their timestamp.
    if (p[2] == 1) {
        resync(false);
    } else if (p[2] == 11) {
        reset_pending_ = true;
    } else if (p[2] == 2 && p[3] == 6) {
        clear_frame_state();
        for (uint32_t i = 0; i < packets_since_timestamp_ && i < trace_bytes_per_packet_.size(); i++) {
            trace_bytes_per_packet_[i] = 0;
        }
    }
}

void FSP_CoreSight_Reformatter::count_packet(uint32_t limit, bool message_at_limit, bool absolute)
{
    // abs_.packets_since counts packets from the last absolute timestamp (1 for that packet
    // itself) and is 0 before the first. packets_since_timestamp_ stops at limit, with a message
    // for each further packet when asked.
    if (absolute) {
        abs_.packets_since = 1;
    } else if (abs_.packets_since != 0) {
        abs_.packets_since++;
    }
    if (!use_timestamps_) return;
    if (packets_since_timestamp_ < limit) {
        packets_since_timestamp_++;
    } else if (message_at_limit) {
        reformatter_->add_message(kProtocolError, "%s", "Too many packets without a timestamp.");
    }
}

void FSP_CoreSight_Reformatter::apply_deltas(uint32_t n, const uint64_t* deltas)
{
    uint32_t p = packets_since_timestamp_;
    uint32_t skip = 0;
    // n deltas are given for p waiting packets. Fewer deltas, or more once a timestamp has been
    // seen, is a mismatch. More deltas before the first timestamp belong to packets read before
    // decoding began, so the first n - p are skipped: n 5 with p 3 uses deltas 2 to 4.
    if (n < p || (n > p && saw_timestamp_)) {
        reformatter_->add_message(kProtocolError, "%s",
                                  "Got timestamp with the wrong number of sch packets before it in "
                                  "FSP_CoreSight_Reformatter::extract_timestamp()");
    } else if (n > p) {
        skip = n - p;
    }
    saw_timestamp_ = true;
    packets_since_timestamp_ = 0;
    for (uint32_t i = 0; i < p && i < trace_bytes_per_packet_.size(); i++) {
        // Packets beyond the deltas given get none.
        uint64_t d = skip + i < n ? deltas[skip + i] : 0;
        // Packets counted in abs_.skip precede the first absolute time and add nothing to it.
        if (abs_.skip == 0) {
            pending_timestamp_ += d;
            abs_.deltas_since += d;
        } else {
            abs_.skip--;
        }
        // At the packet where a later absolute timestamp arrived, the previous absolute time plus
        // the deltas since must equal it; either way it becomes the new base.
        if (abs_.check && abs_.index == i) {
            abs_.check = false;
            uint64_t sum = abs_.prev_time + abs_.deltas_since;
            if (sum != abs_.new_time) {
                reformatter_->add_message(
                    kProtocolError,
                    "Full timestamps mismatch in FSP_CoreSight_Reformatter::extract_timestamp(). "
                    "Previous abs time 0x%#I64x + deltas 0x%#I64x = 0x%#I64x != New abs time "
                    "0x%#I64x",
                    abs_.prev_time, abs_.deltas_since, sum, abs_.new_time);
            }
            abs_.deltas_since = 0;
            abs_.prev_time = abs_.new_time;
        }
        // The accumulated time goes to the packet's first byte, and the following b slots are
        // zeroed, the last of them being the next packet's first byte. A packet without bytes
        // passes its delta on: with nothing pending, deltas 5 and 3 for packets of 0 and 7 bytes
        // put 8 at the second packet's first byte.
        uint32_t b = trace_bytes_per_packet_[i];
        if (b > 0) {
            timestamps_[tstamp_write_offset_] = pending_timestamp_;
            pending_timestamp_ = 0;
            for (uint32_t j = 0; j < b; j++) {
                tstamp_write_offset_ = (tstamp_write_offset_ + 1) & kRingMask;
                timestamps_[tstamp_write_offset_] = 0;
            }
        }
    }
    trace_bytes_per_packet_.fill(0);
    // The timestamp ring must have reached the frame ring's write offset. If it has not, this is
    // reported and the offset realigned so that later packets stay in step.
    if (tstamp_write_offset_ != frame_write_offset_) {
        reformatter_->add_message(kProtocolError,
                                  "tstamp_write_offset (%d) != frame_write_offset (%d) in "
                                  "FSP_CoreSight_Reformatter::extract_timestamp()",
                                  static_cast<int32_t>(tstamp_write_offset_),
                                  static_cast<int32_t>(frame_write_offset_));
        tstamp_write_offset_ = frame_write_offset_;
    }
}

void FSP_CoreSight_Reformatter::resync(bool full)
{
    // A reset left pending forgets the absolute time unless an absolute timestamp came within the
    // last five counted packets (packets_since 1 to 5); in that case one waiting packet is taken
    // off the count instead.
    if (reset_pending_) {
        reset_pending_ = false;
        pending_timestamp_ = 0;
        saw_timestamp_ = false;
        if (abs_.packets_since == 0 || abs_.packets_since >= 6) {
            saw_absolute_timestamp_ = false;
            abs_.new_time = 0;
            trace_bytes_per_packet_.fill(0);
            packets_since_timestamp_ = 0;
        } else if (packets_since_timestamp_ != 0) {
            packets_since_timestamp_--;
        }
        abs_.check = false;
        abs_.deltas_since = 0;
        abs_.skip = 0;
        abs_.index = 0;
        abs_.prev_time = abs_.new_time;
    } else if (full || abs_.packets_since != 1) {
        packets_since_timestamp_ = 0;
    }
    // The extractor's stream data is dropped, every queued event is delivered, the ring is emptied
    // and the verification counter starts afresh.
    if (extractor_) extractor_->drop_stream_data();
    static_cast<void>(deliver_injected_data(0, 0, true));
    clear_frame_state();
    packet_verify_counter_prev_ = 251;
}

void FSP_CoreSight_Reformatter::reset()
{
    // Timestamps stay off until setup runs again. The queue is emptied before resync, so its
    // events are discarded rather than delivered, and reset_pending_ is cleared so that resync
    // zeroes the waiting count.
    use_timestamps_ = false;
    pending_timestamp_ = 0;
    saw_timestamp_ = false;
    saw_absolute_timestamp_ = false;
    marker_position_ = 0;
    marker_time_ = 0;
    reset_pending_ = false;
    q_.clear();
    q_head_ = 0;
    events_pending_ = false;
    abs_ = {};
    resync(true);
}

// ---- parallel packets ----------------------------------------------------------

bool Parallel_CoreSight_Reformatter::extract_frame()
{
    while (!frame_ready()) {
        if (remaining_ < 8) return false;  // a trailing part shorter than a packet is not read
        const uint8_t* p = data_;
        // packet_offset is the packet's byte offset in the data; extract_bytes derives frame raw
        // offsets from it.
        uint32_t packet_offset = total_ - remaining_;
        data_ += 8;
        remaining_ -= 8;
        uint8_t type = p[0] >> 4;
        uint8_t field = p[0] & 0x0F;
        // Types D and E queue a frame marker before the wait check, so markers are queued even
        // while waiting for the first absolute timestamp. Skipped packets are not counted.
        if (type == 0xD || type == 0xE) queue_entry(nullptr, true);
        if (wait_for_absolute_timestamp_ && !saw_absolute_timestamp_ &&
            !(type == 0x9 && (field == 6 || field == 1))) {
            continue;
        }
        bool counted = true;
        switch (type) {
            case 0xA:
            case 0xE:
                // With verification, byte 7 is the counter and the packet holds 6 trace bytes;
                // without it, the packet holds 7. The header's low nibble is the index of a frame
                // start among them, and an index at or beyond the count means none.
                if (verify_packets_) {
                    verify_packet(p[7]);
                    extract_bytes(p + 1, 6, field, packet_offset);
                } else {
                    extract_bytes(p + 1, 7, field, packet_offset);
                }
                break;
            case 0xC:
            case 0xD:
                // A flush cookie stores nothing and is not counted.
                if (is_flush_cookie(p)) {
                    counted = false;
                } else if (p[7] > 6) {
                    // A partial packet holds at most 6 trace bytes.
                    reformatter_->add_message(kProtocolError, "Invalid partial packet. %d is too many bytes.",
                                              static_cast<int32_t>(p[7]));
                    set_trace_bytes_entry(0);
                } else {
                    extract_bytes(p + 1, p[7], field, packet_offset);
                }
                break;
            case 0x9:
                handle_event(p);
                break;
            case 0x3:
                counted = false;
                // Timestamp packets are not counted among the packets they stamp; with timestamps
                // off they are ignored.
                if (use_timestamps_) extract_timestamp(p);
                break;
            default:
                reformatter_->add_message(
                    kProtocolError,
                    "Unexpected packet type 0x%x in FSP_CoreSight_Reformatter::extract_frame()",
                    static_cast<uint32_t>(type));
                set_trace_bytes_entry(0);
                break;
        }
        // Counting stops at 8 packets without a timestamp, and event subtype 6 restarts the
        // absolute count.
        if (counted) count_packet(8, true, type == 0x9 && field == 6);
    }
    return true;
}

uint32_t Parallel_CoreSight_Reformatter::take_whole_frames(const uint8_t** frames, uint32_t max)
{
    // Verification puts its counter in byte 7, which the plain copy would take as trace data, so
    // it turns the fast path off.
    if (verify_packets_) return 0;
    // Full trace packets only (no marker: type 0xE queues one), whose index
    // starts no frame (7 and over) or one at a frame boundary: kPlain[r][h]
    // says whether a packet with header h is so where it is stored r bytes
    // past a frame boundary.
    static constexpr auto kPlain = [] {
        // Example: header 0xA4 stored at row offset 12 is plain, because 12 + 4 is a boundary.
        // Stored at 13 it is not, and take_frames stops there so that extract_bytes can report it.
        // Headers 0xA7 to 0xAF are plain at any offset.
        std::array<std::array<uint8_t, 256>, 16> t{};
        for (uint32_t r = 0; r < 16; r++) {
            for (uint32_t i = 0; i < 16; i++) t[r][0xA0 | i] = i >= 7 || ((r + i) & 15) == 0 ? 1 : 0;
        }
        return t;
    }();
    return take_frames<7, 8>(
        frames, max, [](const uint8_t* packet, uint32_t w) { return kPlain[w & 15][packet[0]] != 0; });
}

void Parallel_CoreSight_Reformatter::extract_timestamp(const uint8_t* p)
{
    uint64_t deltas[8] = {};
    uint64_t v = cs_load_be(p + 1, 7);
    uint32_t n = 1;
    // With header bit 3 set there is one 56-bit delta. Otherwise the low 3 bits plus one give the
    // number of 7-bit deltas, lowest bits first: header 0x32 gives 3 deltas, v & 0x7F, bits 7 to
    // 13 and bits 14 to 20.
    if (p[0] & 0x08) {
        deltas[0] = v;
    } else {
        n = (p[0] & 0x07) + 1u;
        for (uint32_t k = 0; k < n; k++) deltas[k] = (v >> (7 * k)) & 0x7F;
    }
    apply_deltas(n, deltas);
}

// ---- HSST chunks -------------------------------------------------------------------

void HSST_CoreSight_Reformatter::reset()
{
    FSP_CoreSight_Reformatter::reset();
    hsst_buf_count_ = 0;
}

bool HSST_CoreSight_Reformatter::extract_frame()
{
    while (!frame_ready()) {
        const uint8_t* c = nullptr;
        uint32_t chunk_offset = total_ - remaining_;
        // A chunk split across calls is gathered in hsst_buf_ and read from there once its 32
        // bytes are complete.
        if (hsst_buf_count_ > 0) {
            uint32_t need = 32 - hsst_buf_count_;
            if (remaining_ < need) {
                if (remaining_ > 0) std::memcpy(&hsst_buf_[hsst_buf_count_], data_, remaining_);
                hsst_buf_count_ += remaining_;
                data_ += remaining_;
                remaining_ = 0;
                return false;
            }
            std::memcpy(&hsst_buf_[hsst_buf_count_], data_, need);
            data_ += need;
            remaining_ -= need;
            hsst_buf_count_ = 0;
            c = hsst_buf_.data();
            chunk_offset = 0;  // the chunk began in an earlier call
        } else {
            // When fewer than 32 bytes are left, they are kept for the next data and the call
            // reports no frame.
            if (remaining_ < 32) {
                if (remaining_ > 0) std::memcpy(hsst_buf_.data(), data_, remaining_);
                hsst_buf_count_ = remaining_;
                data_ += remaining_;
                remaining_ = 0;
                return false;
            }
            c = data_;
            data_ += 32;
            remaining_ -= 32;
        }
        read_chunk(c, chunk_offset);
    }
    return true;
}

uint32_t HSST_CoreSight_Reformatter::take_whole_frames(const uint8_t** frames, uint32_t max)
{
    // Only untagged decodes without verification, and with no partial chunk held, take the fast
    // path.
    if (verify_packets_ || hsst_buf_count_ != 0 || reformatter_ == nullptr || reformatter_->hsst_tag() != 0)
        return 0;
    // Whole data chunks of 31 trace bytes only (no flush count, no marker),
    // whose frame start is at a frame boundary.
    return take_frames<31, 32>(frames, max, [](const uint8_t* chunk, uint32_t w) {
        const uint32_t header = chunk[0];
        if (header >= 0x80 || (header & 0x0C) != 0) return false;
        // The frame start index is computed as read_chunk does for an untagged chunk, and it must
        // land on a boundary. Header 0x21 gives ((1 + 3) & 3) + 4 = 4, which is plain where w & 15
        // is 12.
        return ((w + ((header + 3) & 3) + 4 * ((header >> 5) & 3)) & (kCoreSightFrameSize - 1)) == 0;
    });
}

void HSST_CoreSight_Reformatter::read_chunk(const uint8_t* c, uint32_t chunk_offset)
{
    uint8_t header = c[0];
    // Data chunks with header bit 3 queue a frame marker, before the wait check.
    if (header < 0x80 && (header & 0x08)) queue_entry(nullptr, true);
    // While waiting for the first absolute time, only event chunks (0x80) whose byte 4 has subtype
    // 6 or 1 are read.
    if (wait_for_absolute_timestamp_ && !saw_absolute_timestamp_ &&
        !(header == 0x80 && ((c[4] & 0x0F) == 6 || (c[4] & 0x0F) == 1))) {
        return;
    }
    bool counted = true;
    bool message_at_limit = true;
    if (header < 0x80) {
        uint32_t pos = 1;
        uint32_t s = 0;
        bool ignore = false;
        // With a tag, byte 1 names the chunk's tag, and chunks of another tag count as packets
        // without bytes. The tag byte and the counter byte each take one off the data and shift
        // the frame start index.
        if (reformatter_->hsst_tag() != 0) {
            if (c[pos] != reformatter_->hsst_tag()) ignore = true;  // the other core's chunk
            pos++;
            s++;
        }
        if (ignore) {
            set_trace_bytes_entry(0);
        } else if (use_timestamps_ && packets_since_timestamp_ >= 15) {
            reformatter_->add_message(kProtocolError, "%s", "Invalid packets_since_timestamp.");
        } else {
            if (verify_packets_) {
                verify_packet(c[pos]);
                pos++;
                s++;
            }
            // A flush chunk (bit 2) gives its byte count in byte 31, and that count includes the
            // tag and counter bytes: tagged and verified with count 20 gives 18 trace bytes from
            // byte 3.
            uint32_t total = (header & 0x04) ? c[31] : 31;
            uint32_t n = total > s ? total - s : 0;
            // A flush chunk's count stands in byte 31: its bytes end before it.
            uint32_t end = (header & 0x04) ? 31 : 32;
            if (n > end - pos) {
                reformatter_->add_message(kProtocolError, "%s",
                                          "Invalid HSST packet. More than 31 bytes in packet.");
                set_trace_bytes_entry(0);
            } else {
                uint32_t low = header & 0x03;
                uint32_t high = (header >> 5) & 0x03;
                // The frame start index is the low 2 header bits, rotated by the bytes before the
                // data, plus 4 times bits 5 and 6: header 0x02 gives 1 untagged and 0 tagged. A
                // chunk of fewer than 16 bytes has no frame start (255) unless the frame-start-bit
                // option is on and header bit 4 is clear.
                uint32_t index = ((low + 3 - s) & 3) + 4 * high;
                if (n < 16 && (!reformatter_->hsst_frame_start_bit() || (header & 0x10))) index = 255;
                extract_bytes(c + pos, n, index, chunk_offset);
            }
        }
    } else if (header == 0x80) {
        // An event chunk carries its 8-byte event packet from byte 4.
        handle_event(c + 4);
    } else if (header == 0x83 || header == 0x84) {
        counted = false;
        if (use_timestamps_) extract_timestamp(c);
    } else if (header == 0xC0) {
        // The flush-after-trigger chunk must match a fixed pattern in bytes 1 to 7. It stores no
        // bytes, and at the packet limit it is counted without a message.
        static const uint8_t kPattern[7] = {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00};
        if (std::memcmp(c + 1, kPattern, 7) != 0) {
            reformatter_->add_message(kProtocolError, "%s", "Invalid HSST Flush After Trigger packet.");
        }
        set_trace_bytes_entry(0);
        message_at_limit = false;
    } else {
        reformatter_->add_message(kProtocolError, "Unexpected packet header 0x%x",
                                  static_cast<uint32_t>(header));
        set_trace_bytes_entry(0);
    }
    // Counting stops at 15 packets without a timestamp.
    if (counted) count_packet(15, message_at_limit, header == 0x80 && (c[4] & 0x0F) == 6);
}

void HSST_CoreSight_Reformatter::extract_timestamp(const uint8_t* c)
{
    uint64_t deltas[16] = {};
    // Byte 31 gives the count. 0x83 carries up to 15 two-byte deltas from byte 1 (15 of them fill
    // bytes 1 to 30). 0x84 carries up to 4 seven-byte deltas from byte 3 (4 of them fill bytes 3
    // to 30). A count out of range drops the chunk's deltas and leaves the packets waiting.
    uint32_t n = c[31];
    if (c[0] == 0x83) {
        if (n >= 16) {
            reformatter_->add_message(
                kProtocolError,
                "Invalid timestamp count in HSST_CoreSight_Reformatter::extract_timestamp() 0x%x", n);
            return;
        }
        for (uint32_t k = 0; k < n; k++) deltas[k] = cs_load_be(c + 2 * k + 1, 2);
    } else if (c[0] == 0x84) {
        // A large-timestamp chunk holds at most 4 deltas of 7 bytes.
        if (n > 4) {
            reformatter_->add_message(
                kProtocolError,
                "Invalid timestamp count in HSST_CoreSight_Reformatter::extract_timestamp() 0x%x", n);
            return;
        }
        for (uint32_t k = 0; k < n; k++) deltas[k] = cs_load_be(c + 7 * k + 3, 7);
    } else {
        reformatter_->add_message(
            kProtocolError,
            "Invalid timestamp packet in HSST_CoreSight_Reformatter::extract_timestamp() 0x%x",
            static_cast<uint32_t>(c[0]));
        return;
    }
    apply_deltas(n, deltas);
}

// ---- on-chip buffer ------------------------------------------------------------------

void ETB_CoreSight_Reformatter::GetNextCoresightFrame(const uint8_t** frame, uint64_t**, uint32_t* raw_offset)
{
    GEN_ASSERT(frame != nullptr,
               "NULL frame pointer passed into FSP_CoreSight_Reformatter::GetNextCoresightFrame()");
    // The end position is judged by the bytes from this frame's start to the data's end. Equal
    // takes the set index, fewer means the frame is past the end (0), and more keeps 15.
    frame_end_ = kCoreSightFrameDataPositions;
    if (end_set_) {
        if (remaining_ == end_distance_) {
            frame_end_ = end_index_;
        } else if (remaining_ < end_distance_) {
            frame_end_ = 0;
        }
    }
    // A frame_size_ of 16 means the held frame was already handed out. A smaller non-zero size is
    // a partial frame left from the end of earlier data, which is completed here from the new
    // data.
    if (frame_size_ == kCoreSightFrameSize) frame_size_ = 0;  // the held frame was returned before
    if (frame_size_ > 0) {
        uint32_t need = kCoreSightFrameSize - frame_size_;
        if (remaining_ >= need) {
            std::memcpy(&frame_[frame_size_], data_, need);
            data_ += need;
            remaining_ -= need;
            frame_size_ = kCoreSightFrameSize;
            cur_frame_ = frame_.data();
            *frame = cur_frame_;
            return;
        }
    } else if (remaining_ >= kCoreSightFrameSize) {
        if (raw_offset) *raw_offset = total_ - remaining_;
        // Copied: the extractor may still hold the frame when the next decode
        // has replaced the raw data.
        std::memcpy(frame_.data(), data_, kCoreSightFrameSize);
        frame_size_ = kCoreSightFrameSize;
        data_ += kCoreSightFrameSize;
        remaining_ -= kCoreSightFrameSize;
        cur_frame_ = frame_.data();
        *frame = cur_frame_;
        return;
    }
    // When less than a frame is left, the bytes are appended to the held part (which stays below
    // 16) for the next data, and no frame is returned.
    if (remaining_ > 0) {
        std::memcpy(&frame_[frame_size_], data_, remaining_);
        frame_size_ = static_cast<uint8_t>(frame_size_ + remaining_);
        data_ += remaining_;
        remaining_ = 0;
    }
    cur_frame_ = nullptr;
    *frame = nullptr;
}

void ETB_CoreSight_Reformatter::reset()
{
    frame_size_ = 0;
    frame_end_ = kCoreSightFrameDataPositions;
    cur_frame_ = nullptr;
}

uint32_t ETB_CoreSight_Reformatter::take_whole_frames(const uint8_t** frames, uint32_t max)
{
    // Frames are handed out in place from the data. A held partial frame or an end position sends
    // the caller to GetNextCoresightFrame.
    if (end_set_ || (frame_size_ != 0 && frame_size_ != kCoreSightFrameSize)) return 0;
    const uint32_t k = remaining_ / kCoreSightFrameSize < max ? remaining_ / kCoreSightFrameSize : max;
    if (k == 0) return 0;
    *frames = data_;
    data_ += kCoreSightFrameSize * k;
    remaining_ -= kCoreSightFrameSize * k;
    // The last frame is held as GetNextCoresightFrame holds it.
    std::memcpy(frame_.data(), data_ - kCoreSightFrameSize, kCoreSightFrameSize);
    frame_size_ = kCoreSightFrameSize;
    frame_end_ = kCoreSightFrameDataPositions;
    cur_frame_ = frame_.data();
    return k;
}

// ---- synthetic frames ------------------------------------------------------------------

void Random_Decomp_CoreSight_Reformatter::setup(const uint8_t* data, uint32_t size, uint8_t id)
{
    set_data(data, size);
    stream_id_ = id;
    frame_counter_ = 0;
}

void Random_Decomp_CoreSight_Reformatter::GetNextCoresightFrame(const uint8_t** frame, uint64_t**,
                                                                uint32_t* raw_offset)
{
    GEN_ASSERT(frame != nullptr,
               "NULL frame pointer passed into FSP_CoreSight_Reformatter::GetNextCoresightFrame()");
    if (remaining_ < kCoreSightFrameSize) {
        cur_frame_ = nullptr;
        *frame = nullptr;
        return;
    }
    if (raw_offset) *raw_offset = total_ - remaining_;
    std::memcpy(frame_.data(), data_, kCoreSightFrameSize);
    data_ += kCoreSightFrameSize;
    remaining_ -= kCoreSightFrameSize;
    // Byte 0 becomes stream_id_ * 2 + 1, so id 3 gives 7. Bit 0 of the even bytes 2 to 14 is
    // cleared.
    frame_[0] = static_cast<uint8_t>(stream_id_ * 2 + 1);
    for (uint32_t i = 2; i <= 14; i += 2) frame_[i] &= 0xFE;
    // Every 100th frame, starting with the first (frames 0, 100, 200 and so on), gets bytes 1 to
    // 12 zeroed, byte 13 set to 0x80 and the aux byte zeroed.
    if (frame_counter_++ % 100 == 0) {
        std::memset(&frame_[1], 0, 12);
        frame_[13] = 0x80;
        frame_[kCoreSightFrameAuxIndex] = 0;
    }
    cur_frame_ = frame_.data();
    *frame = cur_frame_;
}
