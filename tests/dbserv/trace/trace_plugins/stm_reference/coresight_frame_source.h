// Frame sources of the reference decoder: the raw trace of one decode call
// turned into 16-byte CoreSight formatter frames, written for plainness
// rather than speed, one trace byte at a time:
//
//  - Parallel_CoreSight_Reformatter reads a parallel trace port capture
//    (8-byte probe packets; a trailing part shorter than a packet is not
//    read);
//  - HSST_CoreSight_Reformatter reads a high-speed serial capture (32-byte
//    chunks, assembled byte by byte, so that a chunk cut between two calls
//    is completed by the second);
//  - ETB_CoreSight_Reformatter reads the plain frames of an on-chip buffer
//    (a frame cut between two calls is completed by the second).
//
// The two probe-capture readers put each trace byte into a ring of 32
// frames and give each byte its timestamp when the probe's timestamp packet
// arrives; the events injected into the capture wait in a queue, each with
// the ring offset at which it arrived, until the extractor has consumed the
// trace up to that point.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"

namespace stm_reference {

class CoreSight_Stream_Extractor;

// The ring of the probe-capture readers: 32 frames.
constexpr uint32_t MAX_CORESIGHT_FRAME_BUF_SIZE = 512;
// At most this many events wait; the oldest is delivered early to make room
// (a capture of nothing but events cannot grow the queue without bound).
constexpr size_t kMaxQueuedInjectedData = 65536;

// One waiting injected event, or a frame marker.
struct InjectedData {
    uint32_t offset = 0;  // ring (or stream buffer) offset at which it arrived
    std::array<uint8_t, 8> data{};
    bool frame_marker = false;
    uint64_t expected_prev_timestamp = 0;  // trace data buffer entries only
    uint64_t accumulated_timestamp = 0;    // trace data buffer entries only
};

// The big-endian number of the n (at most 8) bytes at p.
inline uint64_t cs_load_be(const uint8_t* p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

// Hands one entry to the reformatter's event operations. The extractor,
// when given, takes the stop of a discontinuity and keeps the time of the
// separate-streams absolute timestamps.
void deliver_injected_entry(const InjectedData& entry, TracePluginReformatterOps* reformatter,
                            CoreSight_Stream_Extractor* extractor);

class Abstract_CoreSight_Frame_Source {
public:
    virtual ~Abstract_CoreSight_Frame_Source() = default;

    // The next frame with its 16 timestamps and raw offset, or a null frame
    // when this decode's raw trace holds no further whole frame. Sources
    // without timestamps leave *timestamps as it is.
    virtual void GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps,
                                       uint32_t* raw_offset) = 0;
    [[nodiscard]] virtual bool deliver_injected_data(uint32_t from, uint32_t to, bool all);
    [[nodiscard]] virtual bool advance_injected_data(uint32_t count, bool all);
    virtual void set_end_position(uint32_t distance, uint8_t index);
    [[nodiscard]] virtual uint8_t get_frame_end() { return 15; }
    // Events wait to be delivered.
    [[nodiscard]] virtual bool events_pending() const { return false; }

    void set_data(const uint8_t* data, uint32_t size);
    void current_frame(const uint8_t** frame, uint64_t** timestamps) const
    {
        *frame = cur_frame_;
        *timestamps = cur_timestamps_;
    }
    uint32_t total_size() const { return total_; }
    uint32_t remaining_size() const { return remaining_; }
    uint32_t consumed_size() const { return total_ - remaining_; }

protected:
    // The frame end for a frame whose distance to the end of the raw trace
    // is d: 15, or with an end position the end index at that distance and
    // 0 closer to the end.
    uint8_t frame_end_at(uint32_t d) const;

    const uint8_t* data_ = nullptr;  // next unread byte
    uint32_t remaining_ = 0;
    uint32_t total_ = 0;
    const uint8_t* cur_frame_ = nullptr;
    uint64_t* cur_timestamps_ = nullptr;
    const uint8_t* cur_frame_end_ = nullptr;
    uint32_t end_distance_ = 0;
    uint8_t end_index_ = 0;
    bool end_set_ = false;
    uint32_t marker_position_ = 0;
    bool saw_absolute_timestamp_ = false;
    uint64_t marker_time_ = 0;
};

// What the parallel and HSST readers share: the ring, the timestamps, the
// event queue.
class FSP_CoreSight_Reformatter : public Abstract_CoreSight_Frame_Source {
public:
    void setup(const uint8_t* data, uint32_t size, bool use_timestamps, bool absolute_timestamps,
               TracePluginReformatterOps* reformatter, bool verify_packets,
               CoreSight_Stream_Extractor* extractor);

    void GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps, uint32_t* raw_offset) override;
    [[nodiscard]] bool deliver_injected_data(uint32_t from, uint32_t to, bool all) override;
    [[nodiscard]] bool advance_injected_data(uint32_t count, bool all) override;
    [[nodiscard]] uint8_t get_frame_end() override { return cur_frame_end_ ? *cur_frame_end_ : 15; }
    [[nodiscard]] bool events_pending() const override { return !queue_.empty(); }
    virtual void reset();
    // Gives up the ring and looks for the next frame start.
    void resync(bool full);
    size_t queued_events() const { return queue_.size(); }

protected:
    // Reads one packet or chunk; false when the raw trace holds no further
    // whole one.
    [[nodiscard]] virtual bool read_packet() = 0;

    // The pieces of a packet, for the readers.
    bool waiting_for_absolute_timestamp() const
    {
        return wait_for_absolute_timestamp_ && !saw_absolute_timestamp_;
    }
    void queue_entry(const uint8_t* packet, bool marker);
    void trace_bytes(const uint8_t* p, uint32_t count, uint32_t index, uint32_t packet_offset);
    void no_trace_bytes() { note_bytes(0, "Invalid packets_since_timestamp."); }
    void event_packet(const uint8_t* p);
    void apply_deltas(const uint64_t* deltas, uint32_t n);
    void verify_packet(uint8_t counter);
    void count_packet(uint32_t limit, bool message_at_limit, bool absolute);
    void message(const char* text);

    bool use_timestamps_ = false;
    bool verify_packets_ = false;
    uint8_t packets_since_timestamp_ = 0;
    TracePluginReformatterOps* reformatter_ = nullptr;

private:
    uint32_t held_after_current() const;
    bool frame_ready() const;
    void note_bytes(uint8_t bytes, const char* text_at_limit);
    void put_byte(uint8_t b);
    void frame_starts_here(uint32_t raw_offset);
    void clear_frame_state();

    std::array<uint8_t, MAX_CORESIGHT_FRAME_BUF_SIZE> frames_{};
    std::array<uint64_t, MAX_CORESIGHT_FRAME_BUF_SIZE> timestamps_{};
    std::array<uint8_t, 32> frame_ends_{};
    std::array<uint32_t, 32> frame_raw_offsets_{};
    uint32_t cur_frame_offset_ = 0;
    uint32_t frame_write_offset_ = 0;
    uint32_t cur_frame_size_ = 0;
    uint32_t tstamp_write_offset_ = 0;
    bool have_frame_ = false;
    bool found_frame_start_ = false;
    std::array<uint8_t, 15> trace_bytes_per_packet_{};
    uint32_t packets_since_absolute_timestamp_ = 0;
    uint64_t pending_timestamp_ = 0;
    bool saw_timestamp_ = false;
    uint64_t new_absolute_timestamp_ = 0;
    uint64_t prev_absolute_timestamp_ = 0;
    uint64_t deltas_since_absolute_timestamp_ = 0;
    bool check_absolute_timestamp_ = false;
    uint8_t absolute_timestamp_skip_ = 0;
    uint8_t absolute_timestamp_index_ = 0;
    uint32_t packet_verify_counter_prev_ = 251;
    std::deque<InjectedData> queue_;
    bool wait_for_absolute_timestamp_ = false;
    bool reset_pending_ = false;
    CoreSight_Stream_Extractor* extractor_ = nullptr;
};

class Parallel_CoreSight_Reformatter : public FSP_CoreSight_Reformatter {
protected:
    [[nodiscard]] bool read_packet() override;

private:
    void timestamp_packet(const uint8_t* p);
};

class HSST_CoreSight_Reformatter : public FSP_CoreSight_Reformatter {
public:
    void reset() override;

protected:
    [[nodiscard]] bool read_packet() override;

private:
    void data_chunk(const uint8_t* c, uint32_t chunk_offset);
    void timestamp_chunk(const uint8_t* c);

    std::array<uint8_t, 32> hsst_buf_{};
    uint32_t hsst_buf_count_ = 0;
};

class ETB_CoreSight_Reformatter : public Abstract_CoreSight_Frame_Source {
public:
    void GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps, uint32_t* raw_offset) override;
    [[nodiscard]] uint8_t get_frame_end() override { return frame_end_; }

private:
    std::array<uint8_t, 16> frame_{};
    uint8_t frame_size_ = 0;
    uint8_t frame_end_ = 15;
};

}  // namespace stm_reference
