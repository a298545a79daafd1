/*
 * Splits raw probe captures and on-chip buffer data into 16-byte CoreSight frames for a stream
 * extractor, and sends the capture's event packets to the reformatter callbacks at the right point
 * in the frame stream. The probe-capture reformatter reads one packet at a time with
 * read_packet(). It copies trace bytes into a ring of frames, keeps a parallel ring of per-byte
 * timestamps built from delta packets, and queues non-timestamp events under the ring offset where
 * they arrived. GetNextCoresightFrame() delivers the queued events that the extractor has passed,
 * then reads packets until a whole frame after the current one is held and, with timestamps, has
 * its timestamps. The parallel and HSST variants differ only in packet layout; the on-chip buffer
 * variant copies frames straight from the data.
 */
#include "stm_reference/coresight_frame_source.h"

#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "stm_reference/coresight_stream_extractor.h"

namespace stm_reference {

namespace {

constexpr int32_t kProtocolError = 69;  // event number of the frame sources' messages
constexpr int32_t kTimestampError = 63;
// Size of the frame and timestamp rings; every ring offset is kept modulo this value.
constexpr uint32_t kRing = MAX_CORESIGHT_FRAME_BUF_SIZE;
// Frame-start index meaning that no frame begins in the packet; it is never below a packet's byte
// count, so trace_bytes() treats it as no start.
constexpr uint32_t kNoFrameStart = 255;

uint32_t ring_add(uint32_t offset, uint32_t n)
{
    // Example with a 64-byte ring: ring_add(60, 8) is 4.
    return (offset + n) % kRing;
}

// A delivery range runs from `from` to `to`, both included; when `to` is not
// above `from` it wraps past the end of the ring (equal ends: the whole
// ring).
bool in_range(uint32_t offset, uint32_t from, uint32_t to)
{
    // Example with a 64-byte ring: in_range(2, 60, 4) is true because the range wraps, while
    // in_range(10, 60, 4) is false.
    if (to > from) return from <= offset && offset <= to;
    return offset >= from || offset <= to;
}

uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(cs_load_be(p, 4));
}

}  // namespace

// ---- event delivery ---------------------------------------------------------

void deliver_injected_entry(const InjectedData& e, TracePluginReformatterOps* r,
                            CoreSight_Stream_Extractor* x)
{
    // Dispatches one queued 8-byte event packet by the subtype in the low nibble of byte 0; a
    // frame marker carries no packet and only signals a frame start. Subtypes with no branch are
    // dropped.
    if (r == nullptr) return;
    if (e.frame_marker) {
        r->on_frame_start();
        return;
    }
    const uint8_t* p = e.data.data();
    const uint8_t subtype = p[0] & 0x0F;
    if (subtype == 0) {
        r->on_status_change(p[3], be32(p + 4));
    } else if (subtype == 1) {
        // Bit 0 of byte 7 is 0 for an external trigger.
        r->on_trigger((p[7] & 1) == 0);
    } else if (subtype == 2) {
        r->on_status_change_2(p[3], be32(p + 4));
        r->on_register_info(p[3] & 0x0F, be32(p + 4));
    } else if (subtype == 3) {
        r->on_register_info(p[3] & 0x0F, be32(p + 4));
    } else if (subtype == 4) {
        r->report_probe_event(p[2], p);
        // The discontinuity also stops the extractor, which keeps no stream data across the gap.
        if (p[2] == 11 && x != nullptr) x->set_stop();  // a discontinuity
    } else if (subtype == 5) {
        r->on_clock_sync(p);
    } else if (subtype == 6 && r->separate_streams()) {
        const uint64_t a = cs_load_be(p + 1, 7);
        r->on_absolute_timestamp(a);
        if (r->shingle_decode()) r->add_marker(a);
        CoreSight_Stream* s = x != nullptr ? x->first_stream() : nullptr;
        if (s == nullptr) return;
        x->update_current_timestamp(s);
        // The check needs a previous absolute timestamp and an expected value; a zero
        // expected_prev_timestamp disables it.
        if (r->extra_timestamp_checks() && r->abs_timestamp_seen() && e.expected_prev_timestamp != 0 &&
            e.expected_prev_timestamp != s->current_timestamp + e.accumulated_timestamp) {
            gen_warning("prev_tstamp before absolute timestamp doesn't match accumulated timestamp");
            r->add_message(kTimestampError, "%s",
                           "prev_tstamp before absolute timestamp doesn't match accumulated timestamp");
        }
        r->set_abs_timestamp_seen(true);
        // The stream time never moves backwards: a smaller absolute value is reported and the
        // current timestamp is kept.
        if (a < s->current_timestamp) {
            gen_warning("absolute timestamp smaller than current timestamp");
            r->add_message(kTimestampError, "%s", "absolute timestamp smaller than current_timestamp");
        } else {
            s->current_timestamp = a;
        }
    } else if (subtype == 9) {
        // Subtype 9 holds a 16-bit code in bytes 2 and 3 and a 32-bit value in bytes 4 to 7; codes
        // other than 1, 2 and 3 are ignored.
        const uint64_t code = cs_load_be(p + 2, 2);
        const uint32_t value = be32(p + 4);
        if (code == 1) {
            r->add_probe_code(value);
        } else if (code == 2) {
            r->set_probe_code_second(value);
        } else if (code == 3) {
            r->on_probe_code(value);
        }
    }
}

// ---- the base ----------------------------------------------------------------

bool Abstract_CoreSight_Frame_Source::deliver_injected_data(uint32_t, uint32_t, bool all)
{
    // The base holds no queue, so there is nothing to deliver; the result only echoes all.
    return all;
}

bool Abstract_CoreSight_Frame_Source::advance_injected_data(uint32_t, bool all)
{
    return all;
}

void Abstract_CoreSight_Frame_Source::set_end_position(uint32_t distance, uint8_t index)
{
    end_distance_ = distance;
    // Example: set_end_position(40, 20) stores index 15, the same as an unlimited frame.
    end_index_ = index < 15 ? index : 15;  // a frame has 15 ID and data positions
    end_set_ = true;
}

void Abstract_CoreSight_Frame_Source::set_data(const uint8_t* data, uint32_t size)
{
    data_ = data;
    // A null buffer counts as empty, so read_packet() finds no bytes.
    total_ = data != nullptr ? size : 0;
    remaining_ = total_;
    end_set_ = false;
    end_distance_ = 0;
    end_index_ = 0;
}

uint8_t Abstract_CoreSight_Frame_Source::frame_end_at(uint32_t d) const
{
    // d is the number of bytes from a frame's raw offset to the end of the data. Frames further
    // from the end than the stored distance are whole (15), the frame at exactly that distance
    // ends at the stored index, and any later frame holds nothing (0).
    if (!end_set_ || d > end_distance_) return 15;
    return d == end_distance_ ? end_index_ : 0;
}

// ---- probe captures: the ring and the events -------------------------------------

void FSP_CoreSight_Reformatter::setup(const uint8_t* data, uint32_t size, bool use_timestamps,
                                      bool absolute_timestamps, TracePluginReformatterOps* reformatter,
                                      bool verify_packets, CoreSight_Stream_Extractor* extractor)
{
    set_data(data, size);
    reformatter_ = reformatter;
    extractor_ = extractor;
    use_timestamps_ = use_timestamps;
    verify_packets_ = verify_packets;
    // Waiting for an absolute timestamp only makes sense when timestamps are used at all.
    wait_for_absolute_timestamp_ = absolute_timestamps && use_timestamps;
}

void FSP_CoreSight_Reformatter::message(const char* text)
{
    reformatter_->add_message(kProtocolError, "%s", text);
}

bool FSP_CoreSight_Reformatter::deliver_injected_data(uint32_t from, uint32_t to, bool all)
{
    // Entries come out in arrival order; delivery stops at the first one outside the range, even
    // if a later one would fit.
    while (!queue_.empty() && (all || in_range(queue_.front().offset, from, to))) {
        const InjectedData e = queue_.front();
        queue_.pop_front();
        deliver_injected_entry(e, reformatter_, extractor_);
    }
    return all;
}

bool FSP_CoreSight_Reformatter::advance_injected_data(uint32_t count, bool all)
{
    // Nothing consumed yet is nothing to deliver (equal ends would be the
    // whole ring).
    if (count == 0 && !all) return false;
    // Delivers the entries queued between the current frame's start and count bytes past it, both
    // included.
    return deliver_injected_data(cur_frame_offset_, ring_add(cur_frame_offset_, count), all);
}

void FSP_CoreSight_Reformatter::queue_entry(const uint8_t* packet, bool marker)
{
    // A full queue delivers its oldest entry early instead of losing it.
    if (queue_.size() >= kMaxQueuedInjectedData) {
        const InjectedData oldest = queue_.front();
        queue_.pop_front();
        deliver_injected_entry(oldest, reformatter_, extractor_);
    }
    InjectedData e;
    // Each entry is tagged with the ring offset of the next trace byte, so it is delivered once
    // the extractor has consumed the frame holding that offset.
    e.offset = frame_write_offset_;
    e.frame_marker = marker;
    if (packet != nullptr)
        for (size_t i = 0; i < 8; i++) e.data[i] = packet[i];
    queue_.push_back(e);
}

uint32_t FSP_CoreSight_Reformatter::held_after_current() const
{
    // Without a current frame every byte of the ring (from offset 0) is on
    // its way to the first frame, also those an earlier call stored.
    if (!have_frame_) return frame_write_offset_;
    // Bytes written beyond the end of the current frame. Example with a 64-byte ring: current
    // frame at 48, write offset 16, gives (16 + 64 - 48 - 16) % 64 = 16, one frame.
    return (frame_write_offset_ + kRing - cur_frame_offset_ - 16) % kRing;
}

bool FSP_CoreSight_Reformatter::frame_ready() const
{
    // With timestamps, a frame is only handed out when no trace packet still waits for its
    // timestamp, because its bytes' timestamps are not written yet.
    return held_after_current() >= 16 && (!use_timestamps_ || packets_since_timestamp_ == 0);
}

void FSP_CoreSight_Reformatter::GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps,
                                                      uint32_t* raw_offset)
{
    GEN_ASSERT(frame != nullptr,
               "NULL frame pointer passed into FSP_CoreSight_Reformatter::GetNextCoresightFrame()");
    // The extractor has passed the whole current frame.
    if (cur_frame_ != nullptr) {
        (void)advance_injected_data(16, false);
    } else {
        (void)advance_injected_data(0, true);
    }
    bool ready = frame_ready();
    while (!ready && read_packet()) ready = frame_ready();
    // Out of data: the caller gets no frame, and every queued event is delivered so none is left
    // behind for the next buffer.
    if (!ready) {
        cur_frame_ = nullptr;
        cur_timestamps_ = nullptr;
        cur_frame_end_ = &frame_ends_[0];
        *frame = nullptr;
        if (raw_offset != nullptr) *raw_offset = 0;
        (void)deliver_injected_data(0, 0, true);
        return;
    }
    // The first frame always starts at ring offset 0, because trace_bytes() begins the ring at the
    // first frame start.
    if (!have_frame_) {
        if (cur_frame_offset_ != 0) (void)deliver_injected_data(cur_frame_offset_, 0, false);
        cur_frame_offset_ = 0;
        have_frame_ = true;
    } else {
        cur_frame_offset_ = ring_add(cur_frame_offset_, 16);
        cur_frame_size_ -= 16;
    }
    cur_frame_ = &frames_[cur_frame_offset_];
    cur_timestamps_ = &timestamps_[cur_frame_offset_];
    cur_frame_end_ = &frame_ends_[cur_frame_offset_ / 16];
    *frame = cur_frame_;
    if (timestamps != nullptr) *timestamps = cur_timestamps_;
    // Raw offsets and frame ends are kept per 16-byte slot, so the slot index is the ring offset
    // divided by 16.
    if (raw_offset != nullptr) *raw_offset = frame_raw_offsets_[cur_frame_offset_ / 16];
}

// The number of trace bytes of the packet being read, kept for its
// timestamp; text is the message when the packet has no entry left.
void FSP_CoreSight_Reformatter::note_bytes(uint8_t bytes, const char* text_at_limit)
{
    // The index is the number of packets since the last timestamp, which is this packet's position
    // in the coming delta list; count_packet() raises it afterwards.
    if (!use_timestamps_) return;
    if (packets_since_timestamp_ >= trace_bytes_per_packet_.size()) {
        message(text_at_limit);
        return;
    }
    trace_bytes_per_packet_[packets_since_timestamp_] = bytes;
}

void FSP_CoreSight_Reformatter::frame_starts_here(uint32_t raw_offset)
{
    // Called only when the write offset is on a 16-byte boundary, so the slot is exact.
    const uint32_t slot = frame_write_offset_ / 16;
    frame_raw_offsets_[slot] = raw_offset;
    // The frame's distance from the end of the data decides how much of it is valid.
    frame_ends_[slot] = frame_end_at(total_ - raw_offset);
}

void FSP_CoreSight_Reformatter::put_byte(uint8_t b)
{
    frames_[frame_write_offset_] = b;
    frame_write_offset_ = ring_add(frame_write_offset_, 1);
    cur_frame_size_++;
}

void FSP_CoreSight_Reformatter::trace_bytes(const uint8_t* p, uint32_t count, uint32_t index,
                                            uint32_t packet_offset)
{
    // Once synchronized, a frame start the packet reports must fall on a 16-byte boundary of the
    // ring. Example: write offset 10 and index 6 is aligned, while index 3 is misaligned and drops
    // everything with resync().
    if (found_frame_start_ && index < count && (frame_write_offset_ + index) % 16 != 0) {
        reformatter_->on_protocol_error();
        message("Misaligned frame start in FSP_CoreSight_Reformatter::extract_bytes()");
        resync(false);
        return;
    }
    if (!found_frame_start_) {
        // Not yet synchronized and no frame starts in this packet: its bytes are dropped, but the
        // packet still gets a zero-byte entry so the deltas stay in step.
        if (index >= count) {
            note_bytes(0, "invalid_packets_since_timestamp.");
            return;
        }
        // The ring starts with the first frame.
        p += index;
        count -= index;
        found_frame_start_ = true;
    }
    // Only packets that wait in vain for their timestamp can fill the ring.
    const uint32_t held = held_after_current() + (have_frame_ ? 16 : 0);
    // Rejects a packet that would overwrite the current frame or bytes not yet handed out; the
    // capture is resynchronized and the packet dropped.
    if (count > kRing - held) {
        message(
            "bytes_available greater than MAX_CORESIGHT_FRAME_BUF_SIZE in "
            "FSP_CoreSight_Reformatter::extract_frame()");
        resync(false);
        return;
    }
    note_bytes(static_cast<uint8_t>(count), "Invalid packets_since_timestamp.");
    // A frame that begins at a byte of the packet, or right after its last
    // byte, came from the packet's offset plus one plus the number of frames
    // that began before it in the packet.
    uint32_t frames_begun = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Example: packet at offset 80, write offset 12, seven bytes. Byte 4 lands on offset 16,
        // so that frame gets raw offset 81; if the write offset is on 32 after the last byte, that
        // frame is marked too, with raw offset 82.
        if (frame_write_offset_ % 16 == 0) frame_starts_here(packet_offset + 1 + frames_begun++);
        put_byte(p[i]);
    }
    if (frame_write_offset_ % 16 == 0) frame_starts_here(packet_offset + 1 + frames_begun);
}

void FSP_CoreSight_Reformatter::verify_packet(uint8_t counter)
{
    // Counters run 0 to 250 and wrap: after 250 comes 0. A previous value of 251, set by resync(),
    // means there is nothing to compare with.
    if (packet_verify_counter_prev_ < 251 && counter != (packet_verify_counter_prev_ + 1) % 251)
        message("FSP_CoreSight_Reformatter::verify_packet() error. Verification counter mismatch");
    packet_verify_counter_prev_ = counter;
}

void FSP_CoreSight_Reformatter::clear_frame_state()
{
    have_frame_ = false;
    found_frame_start_ = false;
    cur_frame_ = nullptr;
    cur_timestamps_ = nullptr;
    cur_frame_offset_ = 0;
    frame_write_offset_ = 0;
    cur_frame_size_ = 0;
    // The timestamp ring restarts with the frame ring, so the two write offsets stay equal.
    tstamp_write_offset_ = 0;
}

void FSP_CoreSight_Reformatter::event_packet(const uint8_t* p)
{
    // Event packets take part in the delta count but carry no trace bytes.
    note_bytes(0, "Invalid packets_since_timestamp.");
    const uint8_t subtype = p[0] & 0x0F;
    if (subtype == 6) {
        new_absolute_timestamp_ = cs_load_be(p + 1, 7);
        if (reformatter_->shingle_decode()) {
            marker_time_ = new_absolute_timestamp_;
            // far means more than 16383 bytes were read since the last marker; remaining_ falls as
            // data is consumed.
            const bool far = marker_position_ > remaining_ && marker_position_ - remaining_ > 16383;
            if (!reformatter_->separate_marker_stream() || !saw_absolute_timestamp_ || far) {
                reformatter_->add_marker(marker_time_);
                marker_time_++;
                marker_position_ = remaining_;
            }
        }
        if (!saw_absolute_timestamp_) {
            // The time base: the first byte after it carries the absolute time.
            saw_absolute_timestamp_ = true;
            pending_timestamp_ = new_absolute_timestamp_;
            prev_absolute_timestamp_ = new_absolute_timestamp_;
            deltas_since_absolute_timestamp_ = 0;
            // The deltas of the packets up to and including this one are skipped in
            // apply_deltas(), since the absolute value already covers them.
            absolute_timestamp_skip_ = static_cast<uint8_t>(packets_since_timestamp_ + 1);
        } else {
            check_absolute_timestamp_ = true;
            // Later absolute values are checked against the sum of deltas when this packet's delta
            // is applied.
            absolute_timestamp_index_ = packets_since_timestamp_;
        }
        return;
    }
    // Every other event is queued for delivery in step with the frames; subtype 4 events also
    // change the reader's own state.
    queue_entry(p, false);
    if (subtype != 4) return;
    if (p[2] == 1) {  // trace start
        resync(false);
    } else if (p[2] == 11) {  // discontinuity
        reset_pending_ = true;
    } else if (p[2] == 2 && p[3] == 6) {  // autotune
        // An autotune restarts the ring; the pending packets keep their places in the delta list,
        // but without trace bytes.
        clear_frame_state();
        for (uint32_t i = 0; i < packets_since_timestamp_ && i < trace_bytes_per_packet_.size(); i++)
            trace_bytes_per_packet_[i] = 0;
    }
}

void FSP_CoreSight_Reformatter::count_packet(uint32_t limit, bool message_at_limit, bool absolute)
{
    if (absolute) {
        // The count starts at 1 on an absolute timestamp and stays 0 until the first one arrives;
        // resync() uses it to judge whether timestamps can survive a discontinuity.
        packets_since_absolute_timestamp_ = 1;
    } else if (packets_since_absolute_timestamp_ != 0) {
        packets_since_absolute_timestamp_++;
    }
    if (!use_timestamps_) return;
    // limit is the most packets one timestamp packet can cover: 8 for parallel packets, 15 for
    // HSST chunks.
    if (packets_since_timestamp_ < limit) {
        packets_since_timestamp_++;
    } else if (message_at_limit) {
        message("Too many packets without a timestamp.");
    }
}

void FSP_CoreSight_Reformatter::apply_deltas(const uint64_t* deltas, uint32_t n)
{
    const uint32_t p = packets_since_timestamp_;
    uint32_t first = 0;  // the delta of packet 0
    // Each packet read since the last timestamp needs one delta. Before the first timestamp, extra
    // deltas belong to packets the capture does not hold. Example: 3 packets and 5 deltas gives
    // first = 2, so the packets use deltas 2, 3 and 4.
    if (n < p || (n > p && saw_timestamp_)) {
        message(
            "Got timestamp with the wrong number of sch packets before it in "
            "FSP_CoreSight_Reformatter::extract_timestamp()");
    } else if (n > p) {
        first = n - p;  // before the first timestamp: packets the capture does not hold
    }
    saw_timestamp_ = true;
    packets_since_timestamp_ = 0;
    for (uint32_t i = 0; i < p && i < trace_bytes_per_packet_.size(); i++) {
        const uint64_t d = first + i < n ? deltas[first + i] : 0;  // too few deltas: none for the rest
        // The deltas of packets already covered by the first absolute timestamp are not added.
        if (absolute_timestamp_skip_ == 0) {
            pending_timestamp_ += d;
            deltas_since_absolute_timestamp_ += d;
        } else {
            absolute_timestamp_skip_--;
        }
        if (check_absolute_timestamp_ && absolute_timestamp_index_ == i) {
            check_absolute_timestamp_ = false;
            const uint64_t sum = prev_absolute_timestamp_ + deltas_since_absolute_timestamp_;
            // The previous absolute value plus the deltas since then must equal the new absolute
            // value.
            if (sum != new_absolute_timestamp_) {
                reformatter_->add_message(
                    kProtocolError,
                    "Full timestamps mismatch in FSP_CoreSight_Reformatter::extract_timestamp(). Previous "
                    "abs "
                    "time 0x%#I64x + deltas 0x%#I64x = 0x%#I64x != New abs time 0x%#I64x",
                    prev_absolute_timestamp_, deltas_since_absolute_timestamp_, sum, new_absolute_timestamp_);
            }
            deltas_since_absolute_timestamp_ = 0;
            prev_absolute_timestamp_ = new_absolute_timestamp_;
        }
        // The first trace byte of the packet carries what is pending, the
        // others nothing.
        const uint32_t b = trace_bytes_per_packet_[i];
        // A packet without trace bytes passes its pending time on to the next packet that has
        // bytes.
        if (b == 0) continue;
        timestamps_[tstamp_write_offset_] = pending_timestamp_;
        pending_timestamp_ = 0;
        // Each byte moves the write offset on and zeroes the next slot, so the slot after the last
        // byte is always zero until a later packet writes it.
        for (uint32_t j = 0; j < b; j++) {
            tstamp_write_offset_ = ring_add(tstamp_write_offset_, 1);
            timestamps_[tstamp_write_offset_] = 0;
        }
    }
    trace_bytes_per_packet_.fill(0);
    // Both rings must end at the same offset; otherwise the timestamp ring is realigned to the
    // frame ring after the message.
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
    if (reset_pending_) {
        // After a discontinuity the timestamps start again.
        reset_pending_ = false;
        pending_timestamp_ = 0;
        saw_timestamp_ = false;
        // Absolute time survives the discontinuity only if an absolute timestamp came within the
        // last 5 packets. Otherwise, all timestamp state is dropped, including the pending
        // per-packet byte counts.
        if (packets_since_absolute_timestamp_ == 0 || packets_since_absolute_timestamp_ >= 6) {
            saw_absolute_timestamp_ = false;
            new_absolute_timestamp_ = 0;
            trace_bytes_per_packet_.fill(0);
            packets_since_timestamp_ = 0;
        } else if (packets_since_timestamp_ != 0) {
            packets_since_timestamp_--;
        }
        check_absolute_timestamp_ = false;
        deltas_since_absolute_timestamp_ = 0;
        absolute_timestamp_skip_ = 0;
        absolute_timestamp_index_ = 0;
        prev_absolute_timestamp_ = new_absolute_timestamp_;
    } else if (full || packets_since_absolute_timestamp_ != 1) {
        packets_since_timestamp_ = 0;
    }
    if (extractor_ != nullptr) extractor_->drop_stream_data();
    (void)deliver_injected_data(0, 0, true);
    clear_frame_state();
    packet_verify_counter_prev_ = 251;
}

void FSP_CoreSight_Reformatter::reset()
{
    use_timestamps_ = false;
    pending_timestamp_ = 0;
    saw_timestamp_ = false;
    saw_absolute_timestamp_ = false;
    reset_pending_ = false;
    queue_.clear();
    packets_since_absolute_timestamp_ = 0;
    new_absolute_timestamp_ = 0;
    prev_absolute_timestamp_ = 0;
    deltas_since_absolute_timestamp_ = 0;
    check_absolute_timestamp_ = false;
    absolute_timestamp_skip_ = 0;
    absolute_timestamp_index_ = 0;
    // Clears everything resync() keeps, including the queue without delivering it, and then
    // resynchronizes fully.
    resync(true);
}

// ---- parallel packets ----------------------------------------------------------

bool Parallel_CoreSight_Reformatter::read_packet()
{
    // Whole 8-byte packets only; a shorter tail is left unread.
    if (remaining_ < 8) return false;
    const uint8_t* p = data_;
    const uint32_t packet_offset = total_ - remaining_;
    data_ += 8;
    remaining_ -= 8;
    const uint8_t type = p[0] >> 4;
    const uint8_t field = p[0] & 0x0F;
    // The marker is queued before the packet's own bytes, so it is tagged with the offset where
    // they will start.
    if (type == 0xD || type == 0xE) queue_entry(nullptr, true);  // a frame marker
    // While waiting_for_absolute_timestamp() holds, only event packets of subtype 6 or 1 are
    // processed; all others are skipped uncounted.
    if (waiting_for_absolute_timestamp() && !(type == 0x9 && (field == 6 || field == 1))) return true;
    if (type == 0xA || type == 0xE) {
        // With verification, byte 7 is a counter, so only six trace bytes remain. The low nibble
        // is the index of the trace byte where a frame starts.
        if (verify_packets_) {
            verify_packet(p[7]);
            trace_bytes(p + 1, 6, field, packet_offset);
        } else {
            trace_bytes(p + 1, 7, field, packet_offset);
        }
    } else if (type == 0xC || type == 0xD) {
        const bool flush_cookie = p[0] == 0xC0 && p[1] == 0x00 && p[2] == 0xDE && p[3] == 0xAD &&
                                  p[4] == 0xBE && p[5] == 0xEF && p[7] == 0;
        if (flush_cookie) return true;  // not counted
        // A partial packet states its trace byte count in byte 7, at most 6.
        if (p[7] > 6) {
            reformatter_->add_message(kProtocolError, "Invalid partial packet. %d is too many bytes.",
                                      static_cast<int32_t>(p[7]));
            no_trace_bytes();
        } else {
            trace_bytes(p + 1, p[7], field, packet_offset);
        }
    } else if (type == 0x9) {
        event_packet(p);
    } else if (type == 0x3) {
        if (use_timestamps_) timestamp_packet(p);
        return true;  // not counted
    } else {
        reformatter_->add_message(kProtocolError,
                                  "Unexpected packet type 0x%x in FSP_CoreSight_Reformatter::extract_frame()",
                                  static_cast<uint32_t>(type));
        no_trace_bytes();
    }
    // The packet is counted for the delta list; an event packet of subtype 6 restarts the count
    // since the absolute timestamp.
    count_packet(8, true, type == 0x9 && field == 6);
    return true;
}

void Parallel_CoreSight_Reformatter::timestamp_packet(const uint8_t* p)
{
    const uint64_t v = cs_load_be(p + 1, 7);
    uint64_t deltas[8] = {};
    // Bit 3 of byte 0 selects one 56-bit delta from bytes 1 to 7.
    if (p[0] & 0x08) {  // one 56-bit delta
        deltas[0] = v;
        apply_deltas(deltas, 1);
        return;
    }
    // 1 to 8 deltas of 7 bits, the least significant first.
    const uint32_t n = (p[0] & 0x07) + 1u;
    // Example: byte 0 of 0x31 gives n = 2, with deltas v & 0x7F and (v >> 7) & 0x7F.
    for (uint32_t k = 0; k < n; k++) deltas[k] = (v >> (7 * k)) & 0x7F;
    apply_deltas(deltas, n);
}

// ---- HSST chunks ------------------------------------------------------------------

void HSST_CoreSight_Reformatter::reset()
{
    // The base reset also resynchronizes; a partly gathered chunk is dropped as well.
    FSP_CoreSight_Reformatter::reset();
    hsst_buf_count_ = 0;
}

bool HSST_CoreSight_Reformatter::read_packet()
{
    // A chunk is gathered byte by byte; one that the raw trace cuts short
    // waits for the next call.
    while (hsst_buf_count_ < 32 && remaining_ > 0) {
        hsst_buf_[hsst_buf_count_++] = *data_++;
        remaining_--;
    }
    if (hsst_buf_count_ < 32) return false;
    hsst_buf_count_ = 0;
    // A chunk begun in an earlier call counts from the start of this one.
    const uint32_t consumed = total_ - remaining_;
    // The offset of the chunk's first byte in this data, or 0 when it began in an earlier buffer.
    const uint32_t chunk_offset = consumed >= 32 ? consumed - 32 : 0;
    const uint8_t* c = hsst_buf_.data();
    const uint8_t header = c[0];
    const uint8_t event_subtype = c[4] & 0x0F;
    // Data chunks carry a frame marker in bit 3 of the header.
    if (header < 0x80 && (header & 0x08)) queue_entry(nullptr, true);  // a frame marker
    // While waiting_for_absolute_timestamp() holds, only event chunks of subtype 6 or 1 are
    // processed.
    if (waiting_for_absolute_timestamp() && !(header == 0x80 && (event_subtype == 6 || event_subtype == 1)))
        return true;
    bool message_at_limit = true;
    if (header < 0x80) {
        data_chunk(c, chunk_offset);
    } else if (header == 0x80) {
        // The event packet starts at byte 4 of the chunk.
        event_packet(c + 4);
    } else if (header == 0x83 || header == 0x84) {
        if (use_timestamps_) timestamp_chunk(c);
        return true;  // not counted
    } else if (header == 0xC0) {
        const uint8_t pattern[8] = {0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00};
        bool same = true;
        for (size_t i = 0; i < 8; i++) same = same && c[i] == pattern[i];
        if (!same) message("Invalid HSST Flush After Trigger packet.");
        no_trace_bytes();
        // A flush chunk is counted, but it is never reported as too many packets.
        message_at_limit = false;
    } else {
        reformatter_->add_message(kProtocolError, "Unexpected packet header 0x%x",
                                  static_cast<uint32_t>(header));
        no_trace_bytes();
    }
    count_packet(15, message_at_limit, header == 0x80 && event_subtype == 6);
    return true;
}

void HSST_CoreSight_Reformatter::data_chunk(const uint8_t* c, uint32_t chunk_offset)
{
    const uint8_t header = c[0];
    // A chunk beyond the 15 that one timestamp chunk can cover is dropped uncounted.
    if (use_timestamps_ && packets_since_timestamp_ >= 15) {
        message("Invalid packets_since_timestamp.");  // dropped
        return;
    }
    // The tag and counter bytes, s of them, come before the trace bytes.
    uint32_t s = 0;
    if (reformatter_->hsst_tag() != 0) {
        // With a tag set, byte 1 names the core; a chunk for another core keeps its place in the
        // delta list without bytes.
        if (c[1] != reformatter_->hsst_tag()) {  // another core's chunk
            no_trace_bytes();
            return;
        }
        s++;
    }
    if (verify_packets_) {
        verify_packet(c[1 + s]);
        s++;
    }
    const bool flush = (header & 0x04) != 0;
    // A flush chunk states its byte count in byte 31, including the s tag and counter bytes.
    // Example: s = 1 and a count of 20 gives 19 trace bytes.
    const uint32_t stated = flush ? c[31] : 31;
    const uint32_t n = stated > s ? stated - s : 0;
    // A flush chunk's trace bytes end before its count byte.
    const uint32_t room = (flush ? 31 : 32) - (1 + s);
    if (n > room) {
        message("Invalid HSST packet. More than 31 bytes in packet.");
        no_trace_bytes();
        return;
    }
    const uint32_t low = header & 0x03;
    const uint32_t high = (header >> 5) & 0x03;
    // The header's low two bits and bits 5 and 6 give the frame-start position, shifted back by
    // the s extra bytes. Example: low 1, high 1, s 2 gives (1 + 3 - 2) % 4 + 4 = 6.
    uint32_t index = (low + 3 - s) % 4 + 4 * high;
    // A chunk with fewer than 16 trace bytes has no frame start, unless the frame-start bit mode
    // is on and header bit 4 is clear.
    if (n < 16 && (!reformatter_->hsst_frame_start_bit() || (header & 0x10) != 0)) index = kNoFrameStart;
    trace_bytes(c + 1 + s, n, index, chunk_offset);
}

void HSST_CoreSight_Reformatter::timestamp_chunk(const uint8_t* c)
{
    // Byte 31 holds the delta count.
    const uint32_t n = c[31];
    // 0x83: up to 15 deltas of 16 bits; 0x84: up to 4 of 56 bits.
    const bool small = c[0] == 0x83;
    // An oversized count discards the chunk without touching the pending packets.
    if (n > (small ? 15u : 4u)) {
        reformatter_->add_message(
            kProtocolError, "Invalid timestamp count in HSST_CoreSight_Reformatter::extract_timestamp() 0x%x",
            n);
        return;
    }
    uint64_t deltas[15] = {};
    for (uint32_t k = 0; k < n; k++)
        deltas[k] = small ? cs_load_be(c + 1 + 2 * k, 2) : cs_load_be(c + 3 + 7 * k, 7);
    apply_deltas(deltas, n);
}

// ---- on-chip buffer ----------------------------------------------------------------

void ETB_CoreSight_Reformatter::GetNextCoresightFrame(const uint8_t** frame, uint64_t**, uint32_t* raw_offset)
{
    GEN_ASSERT(frame != nullptr,
               "NULL frame pointer passed into FSP_CoreSight_Reformatter::GetNextCoresightFrame()");
    // The end is computed from the position before this call's bytes are copied.
    frame_end_ = frame_end_at(remaining_);
    // A full buffer means the last call returned it, so a new frame starts.
    if (frame_size_ == 16) frame_size_ = 0;  // returned by the last call
    const bool begins_here = frame_size_ == 0;
    const uint32_t start = total_ - remaining_;
    // The frame is copied byte by byte: the extractor may hold it after the
    // next decode has replaced the raw trace.
    while (frame_size_ < 16 && remaining_ > 0) {
        frame_[frame_size_++] = *data_++;
        remaining_--;
    }
    // Not enough data for a whole frame: the bytes stay buffered for the next call, and no frame
    // is returned.
    if (frame_size_ < 16) {
        cur_frame_ = nullptr;
        *frame = nullptr;
        return;
    }
    // A frame begun in an earlier call has no raw offset in this one.
    if (begins_here && raw_offset != nullptr) *raw_offset = start;
    cur_frame_ = frame_.data();
    *frame = cur_frame_;
}

}  // namespace stm_reference
