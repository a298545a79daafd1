// The stream extractor: splits the bytes of the formatter frames that a
// frame source delivers into one byte stream per trace source ID, on demand.
// A consumer asks for the next byte of its stream; only when that stream is
// empty are further frames unpacked, storing the bytes of every configured
// ID on the way. A consumer reads ahead and then commits or rewinds to the
// last commit point.
//
// The read, write, commit and timestamp indexes are logical positions that
// commit moves back to 0, exactly as if the unread bytes were moved to the
// start of the buffer; physically the bytes stay where they are behind a
// base offset and are moved only when the buffer's end is near, so a commit
// costs nothing per byte. The write index still decides when a stream is
// full (256 bytes, or 0x240000 with separate streams) and which stream
// next_stream names.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"

struct JsValue;

// Stream buffer size with separate streams.
constexpr uint32_t kCoreSightStreamBufferSize = 0x240000;
// A stream without separate streams is full at this write index.
constexpr uint32_t kCoreSightStreamFullSize = 256;
// Largest number of streams of one extractor.
constexpr uint32_t kMaxCoreSightStreams = 34;
// IDs 125-127 are never stream IDs; 127 means no ID.
constexpr uint8_t kCoreSightNoId = 127;

class CoreSight_Stream {
public:
    CoreSight_Stream(uint8_t id, bool separate_streams, CoreSight_Stream_Extractor* extractor,
                     TracePluginReformatterOps* reformatter);
    ~CoreSight_Stream();
    CoreSight_Stream(const CoreSight_Stream&) = delete;
    CoreSight_Stream& operator=(const CoreSight_Stream&) = delete;

    void append_injected_data(const InjectedData& entry);
    void insert_injected_data(const InjectedData& entry);
    void find_stop();

    bool has_byte = true;
    bool ended = false;
    uint32_t read_unit = 1;
    uint8_t id = 0;
    uint32_t write_index = 0;
    uint32_t read_index = 0;
    uint32_t commit_index = 0;
    uint32_t timestamp_index = 0;
    uint64_t pending_timestamp = 0;
    uint64_t current_timestamp = 0;
    uint32_t stop_position = 0;
    bool stop_set = false;
    std::vector<InjectedData> injected;  // sorted by offset
    CoreSight_Stream_Extractor* extractor = nullptr;
    TracePluginReformatterOps* reformatter = nullptr;

    // Buffers: logical index i lives at physical base + i.
    uint32_t capacity = 0;  // logical capacity (full point)
    uint32_t physical = 0;  // physical size of both buffers
    uint32_t base = 0;
    uint8_t* bytes = nullptr;
    uint64_t* stamps = nullptr;
};

class CoreSight_Stream_Extractor {
public:
    CoreSight_Stream_Extractor();
    ~CoreSight_Stream_Extractor();
    CoreSight_Stream_Extractor(const CoreSight_Stream_Extractor&) = delete;
    CoreSight_Stream_Extractor& operator=(const CoreSight_Stream_Extractor&) = delete;

    void reset(bool keep);
    // Once per decode, after the frame source's set-up. On failure the error
    // text ("Coresight ID %d ...") is written to error (size bytes).
    [[nodiscard]] bool setup(Abstract_CoreSight_Frame_Source* source, const uint8_t* ids, uint32_t count,
                             bool use_timestamps, const JsValue* end_cookie,
                             TracePluginReformatterOps* reformatter, char* error, uint32_t error_size);

    // The next byte of a stream; the common case (bytes waiting, no stop,
    // no separate streams) costs a table look-up.
    uint8_t next(uint8_t id, bool clear_stop)
    {
        CoreSight_Stream* s = stream_by_id(id);
        if (!stop_ && !separate_ && s && s->read_index < s->write_index) {
            if (clear_stop) stop_ = false;
            return s->bytes[s->base + s->read_index++];
        }
        return next_slow(id, clear_stop);
    }
    uint32_t next32le(uint8_t id);

    // The block path of a single stream: whole frames unpacked in one pass
    // into a run of the stream's bytes, instead of a byte per next call.
    // Ready when one stream, no probe timestamps, no separate streams, no
    // stop, nothing left unread in the stream, frames left and no events
    // waiting for delivery: then the frames' effects (ID changes, frame
    // starts, skipped frames) are exactly those of the pull path.
    [[nodiscard]] bool run_ready() const
    {
        if (streams_.size() != 1 || use_fsp_timestamps_ || separate_ || stop_ || exhausted_ || !source_)
            return false;
        const CoreSight_Stream* s = streams_[0].get();
        return s->read_index == s->write_index && !source_->events_pending();
    }
    // Unpacks frames while run_ready holds and at least 16 bytes of out are
    // free; returns the number of the stream's bytes written to out.
    uint32_t extract_run(uint8_t* out, uint32_t capacity);
    [[nodiscard]] bool has_byte(uint8_t id) const
    {
        const CoreSight_Stream* s = stream_by_id(id);
        return !stop_ && s && s->has_byte;
    }
    [[nodiscard]] bool stream_ended(uint8_t id) const
    {
        const CoreSight_Stream* s = stream_by_id(id);
        return s && s->ended;
    }
    [[nodiscard]] bool all_streams_ended() const { return ended_count_ == streams_.size(); }
    [[nodiscard]] uint8_t next_stream() const
    {
        if (streams_.size() == 1) return streams_[0]->id;
        return next_stream_of_many();
    }
    void commit(uint8_t id, bool keep)
    {
        CoreSight_Stream* s = stream_by_id(id);
        if (!s) return;
        if (use_fsp_timestamps_ || separate_) {
            commit_slow(s, keep);
            return;
        }
        // Without timestamps and separate streams: the logical indexes move
        // back by the read index; the bytes stay behind the base.
        uint32_t r = s->read_index;
        s->write_index -= r;
        s->timestamp_index = 0;
        s->stop_position = s->stop_position > r ? s->stop_position - r : 0;
        s->read_index = 0;
        s->commit_index = 0;
        s->base += r;
        if (s->base + s->capacity > s->physical) compact(s);
    }
    void rewind(uint8_t id);
    const uint8_t* consumed_data(uint8_t id) const;
    uint32_t consumed_size(uint8_t id) const;
    void set_stop() { stop_ = true; }
    void clear_stop() { stop_ = false; }
    void set_has_byte(uint8_t id, bool v);
    void drop_stream_data();
    CoreSight_Stream* stream_by_id(uint8_t id) const
    {
        if (id >= 125 || id_map_[id] == kNoStream) return nullptr;
        return streams_[id_map_[id]].get();
    }
    // Brings a stream's current timestamp up to its read index.
    void update_current_timestamp(CoreSight_Stream* s);
    CoreSight_Stream* first_stream() const { return streams_.empty() ? nullptr : streams_[0].get(); }

    // Operations nothing in the decode calls.
    uint32_t stream_size(uint8_t id) const;
    uint32_t bytes_available(uint8_t id) const;
    uint32_t min_free_space() const;
    [[nodiscard]] bool stop_reached(uint8_t id) const;
    uint64_t report_stream_timestamp(uint8_t id);

    uint8_t frame_idx() const { return frame_idx_; }
    uint8_t current_id() const { return current_id_; }
    uint32_t num_streams() const { return static_cast<uint32_t>(streams_.size()); }
    bool use_fsp_timestamps() const { return use_fsp_timestamps_; }
    bool stopped() const { return stop_; }

private:
    static constexpr uint8_t kNoStream = 0xFF;

    uint8_t next_slow(uint8_t id, bool clear_stop);
    uint8_t next_stream_of_many() const;
    void commit_slow(CoreSight_Stream* s, bool keep);
    void compact(CoreSight_Stream* s);
    void set_ended(CoreSight_Stream* s)
    {
        if (!s->ended) ended_count_++;
        s->ended = true;
    }
    void extract(uint8_t wanted);
    void get_next_coresight_frame();
    [[nodiscard]] bool handle_byte(CoreSight_Stream* s, uint8_t b);
    void deliver_stream_entries(CoreSight_Stream* s);
    void delete_streams();

    Abstract_CoreSight_Frame_Source* source_ = nullptr;
    const uint8_t* cur_frame_ = nullptr;
    uint64_t* cur_timestamps_ = nullptr;
    uint32_t raw_offset_ = 0;
    uint8_t cur_frame_end_ = 15;  // the source's end index of the current frame
    bool separate_ = false;       // "ETM Separate Streams", as of the set-up
    uint8_t frame_idx_ = 0;
    uint8_t current_id_ = kCoreSightNoId;
    uint8_t next_id_ = kCoreSightNoId;
    uint8_t next_id_idx_ = 16;
    bool use_fsp_timestamps_ = false;
    std::vector<std::unique_ptr<CoreSight_Stream>> streams_;
    // Index in streams_ of each ID's stream (kNoStream when none); route_ is
    // the first stream of each ID, which receives its data bytes.
    std::array<uint8_t, 128> id_map_;
    std::array<uint8_t, 128> route_;
    size_t ended_count_ = 0;  // streams whose ended flag is set
    uint32_t skipped_frames_ = 0;
    bool exhausted_ = false;
    bool stop_ = false;
    TracePluginReformatterOps* reformatter_ = nullptr;
    bool setup_result_ = true;
};
