// Frame sources: the raw trace of one decode call turned into 16-byte
// CoreSight formatter frames, each with a timestamp per byte, the raw
// position it came from and the number of its bytes that belong to this
// decode.
//
//  - Parallel_CoreSight_Reformatter: a parallel trace port capture of
//    8-byte probe packets (a trailing part shorter than 8 bytes is not read);
//  - HSST_CoreSight_Reformatter: a high-speed serial capture of 32-byte
//    chunks (an incomplete chunk is carried to the next call);
//  - ETB_CoreSight_Reformatter: the plain frames of an on-chip buffer (a
//    partial frame is carried to the next call).
//
// The probe-capture sources queue the events injected into the capture and
// deliver each one to the reformatter's event operations once the extractor
// has consumed the trace up to the point where it occurred. All capture
// fields are read through bounds-checked helpers; counts and indexes from the
// capture are checked against what the packet or chunk really holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_status.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"

class CoreSight_Stream_Extractor;
struct JsValue;

// A CoreSight formatter frame: 16 bytes, positions 0 to 14 holding IDs and
// data, position 15 the auxiliary byte. An end index of 15 takes the whole
// frame.
constexpr uint32_t kCoreSightFrameSize = 16;
constexpr uint32_t kCoreSightFrameDataPositions = 15;
constexpr uint32_t kCoreSightFrameAuxIndex = 15;
// Size of the frame ring of the probe-capture sources (32 frames).
constexpr uint32_t MAX_CORESIGHT_FRAME_BUF_SIZE = 512;
// Queued events beyond this number are delivered early (oldest first), so
// that a capture of nothing but events cannot grow the queue without bound.
constexpr size_t kMaxQueuedInjectedData = 65536;

// One queued injected event or frame marker.
struct InjectedData {
    uint32_t offset = 0;  // ring (or stream buffer) offset at which it occurred
    std::array<uint8_t, 8> data{};
    bool frame_marker = false;
    uint64_t expected_prev_timestamp = 0;  // trace data buffer entries only
    uint64_t accumulated_timestamp = 0;    // trace data buffer entries only
};

// Reads n (at most 8) bytes at p as a big-endian number.
inline uint64_t cs_load_be(const uint8_t* p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

// Hands one queued entry to the reformatter's event operations (the frame
// sources' event delivery). The extractor, when given, receives the stop of
// a discontinuity and serves the separate-streams absolute timestamps.
void deliver_injected_entry(const InjectedData& entry, TracePluginReformatterOps* reformatter,
                            CoreSight_Stream_Extractor* extractor);

class Abstract_CoreSight_Frame_Source {
public:
    virtual ~Abstract_CoreSight_Frame_Source() = default;

    // The next frame, its timestamps (left as they are for sources without
    // timestamps) and raw offset; a null frame when this decode's raw trace
    // holds no further complete frame. frame must not be null.
    virtual void GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps,
                                       uint32_t* raw_offset) = 0;
    [[nodiscard]] virtual bool deliver_injected_data(uint32_t from, uint32_t to, bool all);
    [[nodiscard]] virtual bool advance_injected_data(uint32_t count, bool all);
    virtual void set_end_position(uint32_t distance, uint8_t index);
    [[nodiscard]] virtual uint8_t get_frame_end() { return 15; }
    // Up to max whole frames at once, read in place: as many calls of
    // GetNextCoresightFrame would return them (each with end index 15), the
    // last one left as the current frame. 0 when the source cannot (events,
    // an end position, a partial frame held, fewer than 16 bytes left).
    [[nodiscard]] virtual uint32_t take_whole_frames(const uint8_t** frames, uint32_t max)
    {
        static_cast<void>(frames);
        static_cast<void>(max);
        return 0;
    }

    void set_data(const uint8_t* data, uint32_t size);
    void current_frame(const uint8_t** frame, uint64_t** timestamps) const
    {
        *frame = cur_frame_;
        *timestamps = cur_timestamps_;
    }
    // Events are queued (only these sources' callers need to ask for their
    // delivery).
    bool events_pending() const { return events_pending_; }
    // The source can queue events at all (the probe-capture sources).
    bool queues_events() const { return queues_events_; }
    uint32_t total_size() const { return total_; }
    uint32_t remaining_size() const { return remaining_; }
    uint32_t consumed_size() const { return total_ - remaining_; }

protected:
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
    bool events_pending_ = false;
    bool queues_events_ = false;
};

// The common reader of probe captures (parallel packets, HSST chunks).
class FSP_CoreSight_Reformatter : public Abstract_CoreSight_Frame_Source {
public:
    FSP_CoreSight_Reformatter() { queues_events_ = true; }

    void setup(const uint8_t* data, uint32_t size, bool use_timestamps, bool absolute_timestamps,
               TracePluginReformatterOps* reformatter, bool verify_packets,
               CoreSight_Stream_Extractor* extractor);

    void GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps, uint32_t* raw_offset) override;
    [[nodiscard]] bool deliver_injected_data(uint32_t from, uint32_t to, bool all) override;
    [[nodiscard]] bool advance_injected_data(uint32_t count, bool all) override;
    [[nodiscard]] uint8_t get_frame_end() override { return cur_frame_end_ ? *cur_frame_end_ : 15; }
    // Back to the state of a new source: no frame, no bytes or events held,
    // timestamps and packet checks started afresh.
    virtual void reset();

    // Restarts frame synchronisation (trace start, misaligned frame start).
    void resync(bool full);
    size_t queued_events() const { return q_.size() - q_head_; }

    // The decoding state carried from one decode to the next as a JSON
    // object (the caller owns it), and the state rebuilt from one. A
    // snapshot is untrusted: a missing member that the state cannot do
    // without, or a value outside what the source can hold, refuses the
    // whole snapshot (the status carries its text), and the source is left
    // reset.
    [[nodiscard]] virtual JsValue* save_state() const;
    [[nodiscard]] virtual TraceStatus restore_state(const JsValue* state);

protected:
    [[nodiscard]] virtual bool extract_frame() = 0;
    virtual void extract_timestamp(const uint8_t* packet) = 0;

    // Whole frames at once for take_whole_frames, from packets of kSize
    // bytes whose last N are trace bytes: plain(packet, w) says whether a
    // packet stored at ring offset w holds nothing but trace bytes that
    // store without a message (no event, marker, timestamp or error, and a
    // frame start only at a frame boundary); such packets are read and
    // stored as extract_frame stores them until a packet is not. Only while
    // a frame is current, no event waits, no end position is set and
    // timestamps are off.
    template <uint32_t N, uint32_t kSize, class Plain>
    uint32_t take_frames(const uint8_t** frames, uint32_t max, Plain&& plain);

    // Bytes in the ring past the current frame.
    uint32_t bytes_available() const;
    // n bytes of the ring from offset from on (going round its end), and
    // n bytes into it at offset at.
    void ring_get(uint32_t from, uint8_t* to, uint32_t n) const;
    void ring_put(uint32_t at, const uint8_t* from, uint32_t n);
    [[nodiscard]] bool frame_ready() const;
    // Stores trace bytes; returns the number stored.
    uint32_t extract_bytes(const uint8_t* p, uint32_t count, uint32_t index, uint32_t packet_offset);
    void verify_packet(uint8_t counter);
    // One event packet of the capture.
    void handle_event(const uint8_t* packet);
    void queue_entry(const uint8_t* packet, bool marker);
    // Counts one packet for timestamps (limit 8 or 15); absolute: the packet
    // was an absolute timestamp.
    void count_packet(uint32_t limit, bool message_at_limit, bool absolute);
    void apply_deltas(uint32_t n, const uint64_t* deltas);
    void clear_frame_state();
    void set_trace_bytes_entry(uint8_t bytes);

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
    uint8_t packets_since_timestamp_ = 0;
    // The check of the probe's absolute timestamps against the deltas
    // between them; a reset starts it afresh.
    struct AbsoluteTimestamps {
        uint32_t packets_since = 0;
        uint64_t new_time = 0;
        uint64_t prev_time = 0;
        uint64_t deltas_since = 0;
        bool check = false;
        uint8_t skip = 0;
        uint8_t index = 0;
    };
    AbsoluteTimestamps abs_;
    uint64_t pending_timestamp_ = 0;
    bool saw_timestamp_ = false;
    uint32_t packet_verify_counter_prev_ = 251;
    // take_frames: the frames handed over at most at once, and the row
    // they are handed over in (with room for the bytes held past the
    // current frame, a packet's bytes past the last frame and a word's
    // store past those).
    static constexpr uint32_t kTakeFrames = 256;
    std::array<uint8_t, kTakeFrames * kCoreSightFrameSize + 2 * kCoreSightFrameSize + 32 + 8> take_row_{};
    // The queue: entries from q_head_ on are waiting (a vector reused as a
    // queue, so that events cost no allocation once it has grown).
    std::vector<InjectedData> q_;
    size_t q_head_ = 0;
    bool verify_packets_ = false;
    bool use_timestamps_ = false;
    bool wait_for_absolute_timestamp_ = false;
    bool reset_pending_ = false;
    TracePluginReformatterOps* reformatter_ = nullptr;
    CoreSight_Stream_Extractor* extractor_ = nullptr;
};

class Parallel_CoreSight_Reformatter : public FSP_CoreSight_Reformatter {
public:
    [[nodiscard]] uint32_t take_whole_frames(const uint8_t** frames, uint32_t max) override;

protected:
    [[nodiscard]] bool extract_frame() override;
    void extract_timestamp(const uint8_t* packet) override;
};

class HSST_CoreSight_Reformatter : public FSP_CoreSight_Reformatter {
public:
    void reset() override;
    [[nodiscard]] uint32_t take_whole_frames(const uint8_t** frames, uint32_t max) override;
    [[nodiscard]] JsValue* save_state() const override;
    [[nodiscard]] TraceStatus restore_state(const JsValue* state) override;

protected:
    [[nodiscard]] bool extract_frame() override;
    void extract_timestamp(const uint8_t* packet) override;

private:
    void read_chunk(const uint8_t* c, uint32_t chunk_offset);

    std::array<uint8_t, 32> hsst_buf_{};
    uint32_t hsst_buf_count_ = 0;
};

class ETB_CoreSight_Reformatter : public Abstract_CoreSight_Frame_Source {
public:
    void GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps, uint32_t* raw_offset) override;
    [[nodiscard]] uint8_t get_frame_end() override { return frame_end_; }
    [[nodiscard]] uint32_t take_whole_frames(const uint8_t** frames, uint32_t max) override;
    // Back to the state of a new source: no frame held.
    void reset();

    // The held frame as a JSON object (the caller owns it), and back; a
    // snapshot that does not fit is refused (the status carries its text)
    // and leaves no frame held.
    [[nodiscard]] JsValue* save_state() const;
    [[nodiscard]] TraceStatus restore_state(const JsValue* state);

private:
    std::array<uint8_t, kCoreSightFrameSize> frame_{};
    uint8_t frame_size_ = 0;
    uint8_t frame_end_ = 15;
};

// Synthetic frames of one stream ID from arbitrary data.
class Random_Decomp_CoreSight_Reformatter : public Abstract_CoreSight_Frame_Source {
public:
    void setup(const uint8_t* data, uint32_t size, uint8_t id);
    void GetNextCoresightFrame(const uint8_t** frame, uint64_t** timestamps, uint32_t* raw_offset) override;

private:
    std::array<uint8_t, kCoreSightFrameSize> frame_{};
    uint8_t stream_id_ = 0;
    uint32_t frame_counter_ = 0;
};
