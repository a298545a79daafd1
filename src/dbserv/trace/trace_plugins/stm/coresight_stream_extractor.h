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
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"

struct JsValue;

// Stream buffer size with separate streams.
constexpr uint32_t kCoreSightStreamBufferSize = 0x240000;
// A stream without separate streams is full at this write index.
constexpr uint32_t kCoreSightStreamFullSize = 256;
// Largest number of streams of one extractor.
constexpr uint32_t kMaxCoreSightStreams = 34;
// The event number of the extractor's protocol messages.
constexpr int32_t kExtractorProtocolError = 69;
// Frames skipped before an end cookie's position beyond this number are
// reported.
constexpr uint32_t kSkippedFramesReported = 32;
// IDs 125-127 are never stream IDs; 127 means no ID.
constexpr uint8_t kCoreSightNoId = 127;
// The largest ID a configured stream can have (125 and up are refused).
constexpr uint8_t kCoreSightMaxStreamId = 124;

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
    // The extractor's timestamp total when the stream last took a byte: the
    // next byte's timestamp is what the frames added since.
    uint64_t timestamp_mark = 0;
    uint64_t current_timestamp = 0;
    uint32_t stop_position = 0;
    bool stop_set = false;
    // Sorted by offset; delivered from the front.
    std::deque<InjectedData> injected;
    CoreSight_Stream_Extractor* extractor = nullptr;
    TracePluginReformatterOps* reformatter = nullptr;

    // Buffers: logical index i lives at physical base + i.
    uint32_t capacity = 0;  // logical capacity (full point)
    uint32_t physical = 0;  // physical size of the buffers
    uint32_t base = 0;
    uint8_t* bytes = nullptr;
    // Each byte's probe timestamp: only while the extractor uses probe
    // timestamps (null otherwise; nothing reads them then), as many entries
    // as bytes.
    uint64_t* stamps = nullptr;
    // Physical entries allocated so far: the buffers grow on demand up to
    // physical, so a stream pays only for what it holds.
    uint32_t allocated = 0;
    // Grows the buffers (new entries zeroed) so that physical index end - 1
    // exists; end is at most physical.
    void reserve(uint32_t end);
    // Makes the timestamps (all 0) when on and there are none, drops them
    // when off.
    void keep_stamps(bool on);
    // Gives back the entries from physical index end on (the buffers keep
    // at least their first allocation); end is at least base + write_index.
    void release(uint32_t end);
};

class CoreSight_Stream_Extractor {
public:
    CoreSight_Stream_Extractor();
    ~CoreSight_Stream_Extractor();
    CoreSight_Stream_Extractor(const CoreSight_Stream_Extractor&) = delete;
    CoreSight_Stream_Extractor& operator=(const CoreSight_Stream_Extractor&) = delete;

    void reset(bool keep);
    // Once per decode, after the frame source's set-up. A configured ID that
    // cannot be a stream's fails it with the first such ID's text
    // ("Coresight ID %d ..."); the set-up is still done.
    [[nodiscard]] TraceStatus setup(Abstract_CoreSight_Frame_Source* source, const uint8_t* ids,
                                    uint32_t count, bool use_timestamps, const JsValue* end_cookie,
                                    TracePluginReformatterOps* reformatter);
    // Why setup fails for these IDs (the first such ID's text), or empty: an
    // ID above kCoreSightMaxStreamId, or one named twice.
    static std::string ids_refused(const uint8_t* ids, uint32_t count);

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
    // stop, nothing left unread in the stream and frames left: then the
    // frames' effects (ID changes, frame starts, skipped frames) are exactly
    // those of the pull path.
    //
    // Injected events of a probe capture reach the reformatter in the order
    // in which the pull path delivers them: the pull path also delivers the
    // events of the frame it stands in whenever it stops reading, but those
    // are the first of the events that the source delivers when it moves to
    // the next frame, and nothing is reported in between. An event never
    // changes the bytes the streams receive: a stop it sets only makes the
    // pull path read the same byte again (the block paths clear it when they
    // are done), and a loss of frame synchronisation drops the bytes that
    // wait in the streams unread (extract_streams drops the same ones).
    [[nodiscard]] bool run_ready() const
    {
        if (streams_.size() != 1 || use_fsp_timestamps_ || separate_ || stop_ || exhausted_ || !source_)
            return false;
        const CoreSight_Stream* s = streams_[0].get();
        return s->read_index == s->write_index;
    }
    // Unpacks frames while run_ready holds and at least 32 bytes of out are
    // free; returns the number of the stream's bytes written to out.
    uint32_t extract_run(uint8_t* out, uint32_t capacity);
    // extract_run for a consumer that writes the stream as frames of its
    // own ID: a frame without an ID change whose 15 bytes are the stream's
    // goes to sink.frames(frames, count) as it lies, instead of being
    // restored into out, whenever sink.at_frame_start(out, n) says that the
    // consumer would lay it out as the frame itself. That call first hands
    // over the n bytes of out so far (n becomes 0); it is made in a long
    // enough row of such frames handed over in place, and its answer holds
    // while the row goes on.
    template <class Sink>
    uint32_t extract_run(uint8_t* out, uint32_t capacity, Sink& sink);

    // The block path of several streams: ready when no separate streams, no
    // stop, frames left and every stream empty (as between two extractions
    // of the pull path).
    [[nodiscard]] bool streams_ready() const;
    // Unpacks the rest of the decode's frames and hands every stream's bytes
    // to sink.push(stream index, bytes, n) in exactly the order in which the
    // pull path's consumer reads them: an extraction runs only when every
    // stream is empty and stops after a byte of the first stream (read
    // first) or before a byte of a full stream; the streams are then read
    // down, always the one holding most bytes (the first of equals). Runs
    // of the first stream with the others empty go over in one piece.
    // Streams of equal fill take turns a byte each, so the queues are read
    // in rounds: sink.rounds(stream indices, their bytes, their counts,
    // count, rounds) stands for rounds rounds of one sink.push of a byte of
    // each stream in the round, in index order, stream t joining at round
    // rounds - counts[t] and staying to the last. Bytes that a loss of
    // frame synchronisation drops while they wait are not handed over. All
    // streams end with the frames. A sink whose member shown is true (it
    // shows each byte as it is read; a sink without it shows none) gets the first stream's bytes one at a
    // time where the pull path reads them one at a time, each after the
    // events up to the next position. With probe timestamps the bytes'
    // timestamps go into the streams' current timestamps as they are read,
    // as the pull path's commits add them.
    template <class Sink>
    void extract_streams(Sink& sink);
    // The block path of a single stream where the pull path reads a byte at
    // a time (probe timestamps, or a consumer that shows each byte as it is
    // read): the rest of the decode's frames, the stream's bytes handed to
    // sink.push(bytes, n) exactly when the pull path's consumer reads them.
    // Without probe timestamps and with no event waiting, the pull path
    // unpacks the rest of a frame at once and its bytes are read before the
    // next frame is fetched; otherwise it stops after each byte of the
    // stream, delivering the events up to the next position, and the byte
    // is read then (a stop that an event sets only makes the same byte be
    // read again). Each byte's probe timestamp goes into the stream's
    // current timestamp as the pull path's commit adds it. The stream ends
    // with the frames. Ready as extract_run, probe timestamps allowed.
    template <class Sink>
    void extract_single(Sink& sink);
    // Ready for extract_single: one stream, no separate streams, no stop,
    // frames left and nothing unread in the stream.
    [[nodiscard]] bool single_ready() const
    {
        if (streams_.size() != 1 || separate_ || stop_ || exhausted_ || !source_) return false;
        const CoreSight_Stream* s = streams_[0].get();
        return s->read_index == s->write_index && !s->ended;
    }
    // The block path of separate streams. The pull path reads a stream of
    // trace data buffers a byte at a time: before each byte it delivers the
    // stream's queued events due at the read position (from the front of
    // the queue while the front's offset is not past it; a stop that one
    // sets makes the consumer read the byte again), and after each byte it
    // commits, which moves the stream's bytes to the front only once half
    // the buffer has been committed. Ready when separate streams, no stop,
    // and the stream holds unread bytes with nothing read since its last
    // commit.
    [[nodiscard]] bool separate_ready(uint8_t id) const
    {
        const CoreSight_Stream* s = stream_by_id(id);
        return separate_ && !stop_ && s && s->has_byte && s->read_index < s->write_index &&
               s->read_index == s->commit_index;
    }
    // Delivers the stream's events due at its read position (a stop they
    // set is cleared as the consumer clears it; *stopped says whether one
    // was set) and gives the bytes that the pull path then reads with no
    // event due and no move of the stream's bytes: up to the next queued
    // event's offset, the end of the stream's bytes, or the byte whose
    // commit moves them, whichever comes first (at least one byte).
    uint32_t separate_run(uint8_t id, const uint8_t** bytes, bool* stopped);
    // The n bytes of separate_run read and committed, as the pull path's
    // consumer commits them one at a time.
    void separate_consumed(uint8_t id, uint32_t n);
    // The step of a separate stream that holds no byte to read (where
    // separate_ready does not hold): the pull path's read there delivers the
    // stream's events due at its end, finds no further frame (the frame
    // source is given no data with separate streams) and ends the stream;
    // the read is then rewound and a stop that an event set is cleared, as
    // the consumer does. Bytes that frames still gave are read in the next
    // steps.
    void separate_end(uint8_t id);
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
    // The k-th stream (k below num_streams).
    CoreSight_Stream* stream_at(uint32_t k) const { return streams_[k].get(); }

    // Operations nothing in the decode calls.
    uint32_t stream_size(uint8_t id) const;
    uint32_t bytes_available(uint8_t id) const;
    uint32_t min_free_space() const;
    [[nodiscard]] bool stop_reached(uint8_t id) const;
    uint64_t report_stream_timestamp(uint8_t id);

    // The position in the current frame and every stream with its buffered
    // bytes as a JSON object (the caller owns it), and back. Restoring
    // replaces every stream by those of the snapshot (the ID look-up follows
    // them); a snapshot that does not fit is refused (the status carries its
    // text) and leaves the extractor without streams.
    [[nodiscard]] JsValue* save_state() const;
    [[nodiscard]] TraceStatus restore_state(const JsValue* state);

    uint8_t frame_idx() const { return frame_idx_; }
    uint8_t current_id() const { return current_id_; }
    // What the frames showed since clear_seen: the IDs that an ID change
    // (or the ID in force then) named, and the data bytes unpacked while no
    // ID was in force (after a reset, up to the first ID change), which no
    // stream receives.
    [[nodiscard]] bool id_seen(uint8_t id) const
    {
        return ((ids_seen_[(id >> 6) & 1] >> (id & 63)) & 1) != 0;
    }
    uint64_t bytes_without_id() const { return bytes_without_id_; }
    void clear_seen()
    {
        ids_seen_ = {};
        mark_seen(current_id_);
        bytes_without_id_ = 0;
        if (hunt_) hunt_->clear();
    }
    // The search for STPv2 ASYNCs in the bytes of source IDs without a
    // stream, which are dropped, so that a decode whose configured IDs held
    // none can name the IDs that did: the first kAsyncHuntBytes of each
    // source ID's (0x01 to 0x6f) bytes since clear_seen are searched while
    // one of the count flags (each configured stream's "ASYNC seen") is
    // false. No flag: no search. The flags are read while the search goes
    // on, and must outlive it (until the next call).
    void hunt_asyncs(const bool* const* until, uint32_t count);
    // Whether the search found an ASYNC in the bytes of the ID since
    // clear_seen.
    [[nodiscard]] bool async_found(uint8_t id) const
    {
        return hunt_ && ((hunt_->found[(id >> 6) & 1] >> (id & 63)) & 1) != 0;
    }
    static constexpr uint32_t kAsyncHuntBytes = 1u << 20;
    uint32_t num_streams() const { return static_cast<uint32_t>(streams_.size()); }
    bool use_fsp_timestamps() const { return use_fsp_timestamps_; }
    bool stopped() const { return stop_; }

private:
    static constexpr uint8_t kNoStream = 0xFF;

    void mark_seen(uint8_t id) { ids_seen_[(id >> 6) & 1] |= uint64_t{1} << (id & 63); }
    // The n data bytes b (their low bits restored) of the ID in force, which
    // has no stream: counted when no ID named them, else searched for an
    // ASYNC while the search goes on.
    // (kHunt: made for the search; the paths without it drop the bytes as
    // they did before it existed.)
    template <bool kHunt>
    void drop_unrouted(const uint8_t* b, uint32_t n)
    {
        if (current_id_ == kCoreSightNoId)
            bytes_without_id_ += n;
        else if (kHunt && hunting_)
            hunt_async(current_id_, b, n);
    }
    // The ASYNC search of drop_unrouted (ID id's bytes): off the paths of
    // the bytes that streams take.
    [[gnu::noinline]] void hunt_async(uint8_t id, const uint8_t* b, uint32_t n);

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
    // One frame of the single-stream run from frame_idx_ to end: the
    // stream's bytes to out (at most 15, 32 bytes of room), IDs and frame
    // starts as extract takes them.
    // events: the source may have events waiting (never for the frames it
    // hands over whole).
    template <bool kHunt>
    uint32_t run_frame(const uint8_t* frame, uint8_t end, uint8_t* out, bool events);
    // extract_run, made with and without the ASYNC search of the bytes it
    // drops (chosen per call by whether the search runs).
    template <bool kHunt>
    uint32_t extract_run_as(uint8_t* out, uint32_t capacity);
    template <bool kHunt, class Sink>
    uint32_t extract_run_as(uint8_t* out, uint32_t capacity, Sink& sink);
    // The frame walk of the block paths: the positions of a frame from
    // frame_idx_ to end taken as extract takes them (ID changes, delayed
    // changes, frame starts, skipped frames), but stepping from one ID
    // change to the next instead of a byte at a time. The data bytes go to
    // emit(stream index, bytes, n, position of the first) in runs of one
    // stream (n 1-15, in frame order); bytes lie in a copy of the frame with the even bytes' low bits
    // restored, and 16 bytes may be read from it.
    template <bool kHunt, class Emit>
    void walk_frame(const uint8_t* frame, uint8_t end, Emit&& emit);
    // A frame past the decode's end position: counted as a problem, and
    // reported at each one after the first kSkippedFramesReported.
    void report_skipped_frame();
    // A byte-at-a-time read reaching position pos of the current frame: the
    // probe timestamp of its byte joins the running total, and an ID change
    // due there takes effect.
    void enter_position(uint32_t pos)
    {
        if (use_fsp_timestamps_ && cur_timestamps_) {
            timestamp_total_ += cur_timestamps_[pos];
            cur_timestamps_[pos] = 0;
        }
        if (next_id_idx_ == pos) {
            current_id_ = next_id_;
            next_id_idx_ = 255;
        }
    }
    // The ID byte b at position pos of a frame with auxiliary byte aux: the
    // ID changes at once, or after the next byte when the auxiliary bit of
    // the position is set; ID 0x7D starts a frame of the reformatter. At
    // the last position (14) no byte of the frame follows, so the change
    // holds from the next frame's first byte on whatever its auxiliary bit
    // says: it is made at once. (Left waiting, it would wait for position
    // 16, which no frame reaches, and the next frames' bytes would go to
    // the old ID.)
    void take_id_byte(uint8_t b, uint8_t aux, uint32_t pos)
    {
        const uint8_t id = b >> 1;
        mark_seen(id);
        if (((aux >> (pos / 2)) & 1) && pos < 14) {
            next_id_ = id;
            next_id_idx_ = static_cast<uint8_t>(pos + 2);
        } else {
            current_id_ = id;
        }
        if (id == 0x7D && reformatter_) reformatter_->on_frame_start();
    }
    // The pull path's reading down of the queued bytes of extract_streams.
    // (kStamped: the queued bytes carry probe timestamps.)
    template <bool kStamped, class Sink>
    void drain_queues(Sink& sink);
    // extract_streams, made once for the common case (kPerByte false: no
    // probe timestamps, no byte shown), which pays for neither.
    template <bool kPerByte, bool kHunt, class Sink>
    void extract_streams_as(Sink& sink);
    void get_next_coresight_frame();
    [[nodiscard]] bool handle_byte(CoreSight_Stream* s, uint8_t b);
    void deliver_stream_entries(CoreSight_Stream* s);
    void delete_streams();
    // Turns probe timestamps on or off; every stream has its bytes'
    // timestamps exactly while they are on. Bytes stored while they were
    // off have none: turned on, they start at 0.
    void set_fsp_timestamps(bool on);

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
    // Every probe timestamp of the frames added up (modulo 2^64), so that a
    // timestamp costs one addition however many streams there are.
    uint64_t timestamp_total_ = 0;
    std::vector<std::unique_ptr<CoreSight_Stream>> streams_;
    // Index in streams_ of each ID's stream (kNoStream when none); route_ is
    // the first stream of each ID, which receives its data bytes.
    std::array<uint8_t, 128> id_map_;
    std::array<uint8_t, 128> route_;
    size_t ended_count_ = 0;  // streams whose ended flag is set
    uint32_t skipped_frames_ = 0;
    std::array<uint64_t, 2> ids_seen_{};
    uint64_t bytes_without_id_ = 0;
    // The ASYNC search of hunt_asyncs (made at its first use): per ID the
    // bytes searched, the 0xF nibbles counted and whether it found one.
    struct AsyncHunt {
        std::array<uint32_t, 128> searched{};
        std::array<int32_t, 128> run{};
        std::array<uint64_t, 2> found{};
        std::array<const bool*, kMaxCoreSightStreams> until{};
        uint32_t until_count = 0;
        void clear()
        {
            searched = {};
            run = {};
            found = {};
        }
    };
    std::unique_ptr<AsyncHunt> hunt_;
    bool hunting_ = false;
    // Counts drop_stream_data calls: extract_streams empties its queues when
    // the source dropped the streams' bytes while fetching a frame.
    uint32_t drops_ = 0;
    bool exhausted_ = false;
    bool stop_ = false;
    TracePluginReformatterOps* reformatter_ = nullptr;
    bool setup_result_ = true;
    // extract_streams: each stream's bytes not yet handed over (at most a
    // full stream's), the first stream's run.
    // (Both take copies of 16-byte steps, up to 96 bytes past what they
    // hold. A queue starts a cache line: fewer of the 16-byte copies into
    // it, and of the parser's 16-byte reads from its start, span two.)
    struct alignas(64) Queue {
        std::array<uint8_t, kCoreSightStreamFullSize + 96> bytes;
        uint32_t count = 0;
    };
    // With probe timestamps: the timestamps of the bytes each queue holds,
    // added up (the stream's current timestamp takes them when they are
    // read).
    std::array<uint64_t, kMaxCoreSightStreams> queue_stamps_{};
    std::unique_ptr<std::array<Queue, kMaxCoreSightStreams>> queues_;
    static constexpr uint32_t kFirstRunSize = 4096;
    // Frames taken at once by extract_streams where the source hands them
    // over in place, and split at once (split_frames).
    static constexpr uint32_t kTakeFrames = 1024;
    static constexpr uint32_t kSplitFrames = 256;
    std::unique_ptr<std::array<uint8_t, kFirstRunSize + 96>> first_run_;
    // split_frames: the data bytes of the frames in frame order (ID bytes
    // taken out), and where the ID changes, one word each: the offset of the
    // first byte of the new ID (bits 0-15), the ID (16-23), whether the
    // change waited for the byte after its ID byte (24). The first word is
    // the ID in force before (at offset 0); the word after the last change
    // is the end of the bytes.
    // (Their runs are copied out in 16-byte steps: 128 bytes more.)
    std::unique_ptr<std::array<uint8_t, kSplitFrames * 15 + 128>> split_;
    std::unique_ptr<std::array<uint32_t, kSplitFrames + 2>> changes_;
    // Splits up to count whole frames (frame_idx_ 0, nothing delayed into
    // them) as walk_frame takes them into split_ and changes_ (*changes ID
    // changes), stopping before a frame with more than one ID byte, a frame
    // start or an ID byte at position 14 whose auxiliary bit is set (those
    // are walked).
    // Each frame costs the same steps whatever it holds (which it holds
    // depends on the data): its data bytes are stored, and a change is
    // written after the last one, counted only when the frame has an ID
    // byte. Returns the frames split.
    uint32_t split_frames(const uint8_t* frames, uint32_t count, uint32_t* changes);
};

namespace coresight_frame_bytes {

// A frame half (8 bytes) as a little-endian word, and back.
inline uint64_t load_le64(const uint8_t* p)
{
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (unsigned k = 0; k < 8; k++) v |= static_cast<uint64_t>(p[k]) << (8 * k);
    }
    return v;
}

inline void store_le64(uint8_t* p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (unsigned k = 0; k < 8; k++) p[k] = static_cast<uint8_t>(v >> (8 * k));
    }
}

// 16 bytes from one place to another (two word copies).
inline void copy16(uint8_t* to, const uint8_t* from)
{
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + 8, &b, 8);
}

// Bit 0 of each even position's byte (0, 2, .. 14) in a frame half.
constexpr uint64_t kEvenLow = 0x0001000100010001ULL;
// Multiplied with a half's even low bits, puts the bit of byte 2j at bit
// 48 + 2j (the other products fall below bit 48 or beyond bit 63).
constexpr uint64_t kEvenGather = 0x0001000400100040ULL;
// The auxiliary byte's bits 0-3 (or 4-7) spread back to the even bytes of a
// half.
constexpr auto kAuxSpread = [] {
    std::array<uint64_t, 16> t{};
    for (uint32_t v = 0; v < 16; v++) {
        for (uint32_t k = 0; k < 4; k++) {
            if ((v >> k) & 1) t[v] |= uint64_t{1} << (16 * k);
        }
    }
    return t;
}();

// n bytes (any number) from one place to another, 16 at a time: a run of
// up to 96 bytes (those of a few frames) costs the same steps whatever its
// length (which depends on the data); up to 95 bytes past the n may be
// written.
inline void copy_run(uint8_t* to, const uint8_t* from, uint32_t n)
{
    // (Copies of 16 bytes at once: one vector move each where the
    // processor has 16-byte registers.)
    for (uint32_t k = 0; k < 96; k += 16) std::memcpy(to + k, from + k, 16);
    for (uint32_t k = 96; k < n; k += 16) std::memcpy(to + k, from + k, 16);
}

#if defined(__SSE2__)
// Sixteen bytes into and out of a vector register (copies: the bytes are
// never read through a cast pointer).
inline __m128i load128(const uint8_t* p)
{
    __m128i v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store128(uint8_t* p, __m128i v)
{
    std::memcpy(p, &v, sizeof v);
}
#endif

}  // namespace coresight_frame_bytes

template <bool kHunt, class Emit>
void CoreSight_Stream_Extractor::walk_frame(const uint8_t* f, uint8_t end, Emit&& emit)
{
    using namespace coresight_frame_bytes;
    const uint8_t aux = f[15];
    const uint32_t e = end > 15 ? 15 : end;
    const uint64_t w0 = load_le64(f);
    const uint64_t w1 = load_le64(f + 8);
    std::array<uint8_t, 32> d;
    store_le64(d.data(), w0 | kAuxSpread[aux & 0x0F]);
    store_le64(d.data() + 8, w1 | kAuxSpread[aux >> 4]);
    const uint64_t low0 = w0 & kEvenLow;
    const uint64_t low1 = w1 & kEvenLow;
    if (frame_idx_ == 0 && e == 15 && next_id_idx_ >= 15 && (low0 | low1) == 0) {
        // No ID change in the frame: its 15 bytes belong to the ID in force.
        const uint8_t k = route_[current_id_ & 0x7F];
        if (k != kNoStream)
            emit(uint32_t{k}, d.data(), uint32_t{15}, uint32_t{0});
        else
            drop_unrouted<kHunt>(d.data(), 15);
        return;
    }
    store_le64(d.data() + 16, 0);
    store_le64(d.data() + 24, 0);
    if (e == 0) report_skipped_frame();
    // One bit per position holding an ID byte (an even byte with bit 0 set).
    const uint32_t ids = static_cast<uint32_t>(((low0 * kEvenGather) >> 48) & 0x55) |
                         (static_cast<uint32_t>(((low1 * kEvenGather) >> 48) & 0x55) << 8);
    const uint32_t in_frame = (1u << e) - 1;
    uint32_t pos = frame_idx_;
    for (;;) {
        // The next position at which the ID changes: an ID byte or the
        // position of a delayed change.
        uint32_t at = ids;
        if (next_id_idx_ < 16) at |= 1u << next_id_idx_;
        at &= in_frame & ~((1u << pos) - 1);
        const uint32_t p = at != 0 ? static_cast<uint32_t>(std::countr_zero(at)) : e;
        if (p > pos) {
            const uint8_t k = route_[current_id_ & 0x7F];
            if (k != kNoStream)
                emit(uint32_t{k}, d.data() + pos, p - pos, pos);
            else
                drop_unrouted<kHunt>(d.data() + pos, p - pos);
        }
        if (at == 0) return;
        if (next_id_idx_ == p) {
            current_id_ = next_id_;
            next_id_idx_ = 255;
        }
        pos = p;
        if ((ids >> p) & 1) {
            take_id_byte(f[p], aux, p);
            pos = p + 1;
        }
    }
}

template <bool kHunt>
inline uint32_t CoreSight_Stream_Extractor::run_frame(const uint8_t* f, uint8_t end, uint8_t* out,
                                                      bool events)
{
    using namespace coresight_frame_bytes;
    // A frame without an ID change (most frames of a single-source capture)
    // is restored straight into the run; the walk below would restore it
    // into a frame copy first.
    const uint64_t w0 = load_le64(f);
    const uint64_t w1 = load_le64(f + 8);
    if (frame_idx_ == 0 && end >= 15 && next_id_idx_ >= 15 && ((w0 | w1) & kEvenLow) == 0) {
        if (route_[current_id_ & 0x7F] == kNoStream) {
            if (current_id_ == kCoreSightNoId) {
                bytes_without_id_ += 15;
            } else if (kHunt && hunting_) {
                // (Restored in out, which the next bytes overwrite.)
                store_le64(out, w0 | kAuxSpread[f[15] & 0x0F]);
                store_le64(out + 8, w1 | kAuxSpread[f[15] >> 4]);
                hunt_async(current_id_, out, 15);
            }
            return 0;
        }
        store_le64(out, w0 | kAuxSpread[f[15] & 0x0F]);
        store_le64(out + 8, w1 | kAuxSpread[f[15] >> 4]);  // byte 15 is overwritten next
        return 15;
    }
    // With one stream every run of data bytes is the stream's. While events
    // wait, the pull path stops after each of its bytes and delivers the
    // events up to the next position: those up to the run's end come before
    // what the frame's next ID byte reports.
    uint32_t n = 0;
    if (!events || !source_->events_pending()) {
        walk_frame<kHunt>(f, end, [&](uint32_t, const uint8_t* bytes, uint32_t count, uint32_t) {
            coresight_frame_bytes::copy16(out + n, bytes);
            n += count;
        });
        return n;
    }
    walk_frame<kHunt>(f, end, [&](uint32_t, const uint8_t* bytes, uint32_t count, uint32_t pos) {
        coresight_frame_bytes::copy16(out + n, bytes);
        n += count;
        if (source_->events_pending()) static_cast<void>(source_->advance_injected_data(pos + count, false));
    });
    return n;
}

template <class Sink>
uint32_t CoreSight_Stream_Extractor::extract_run(uint8_t* out, uint32_t capacity, Sink& sink)
{
    return hunting_ ? extract_run_as<true>(out, capacity, sink) : extract_run_as<false>(out, capacity, sink);
}

template <bool kHunt, class Sink>
uint32_t CoreSight_Stream_Extractor::extract_run_as(uint8_t* out, uint32_t capacity, Sink& sink)
{
    using namespace coresight_frame_bytes;
    uint32_t n = 0;
    int aligned = -1;  // what sink.at_frame_start said (-1: not asked since another frame)
    // Fewer frames without an ID change in a row (streams of several
    // sources) do not repay handing over the run so far.
    constexpr uint32_t kAskRow = 8;
    uint32_t row = 0;  // such frames in a row restored while not asked
    // A frame from position 0 that run_frame restores as 15 bytes of the stream.
    auto plain = [&](const uint8_t* f) {
        return next_id_idx_ >= 15 && ((load_le64(f) | load_le64(f + 8)) & kEvenLow) == 0 &&
               route_[current_id_ & 0x7F] != kNoStream;
    };
    if (!cur_frame_) get_next_coresight_frame();
    // As extract_run: the same frames taken in the same order.
    while (cur_frame_ && capacity - n >= 32) {
        // The source's current frame (the first of a run, or one that the
        // source could not hand over in place) is restored; the next ones
        // ask again.
        n += run_frame<kHunt>(cur_frame_, cur_frame_end_, out + n, true);
        aligned = -1;
        row = 0;
        frame_idx_ = 0;
        for (;;) {
            const uint8_t* frames = nullptr;
            const uint32_t k = source_->take_whole_frames(&frames, (capacity - n - 16) / 16);
            if (k == 0) break;
            for (uint32_t j = 0; j < k;) {
                const uint8_t* f = frames + 16 * j;
                const uint64_t w0 = load_le64(f);
                const uint64_t w1 = load_le64(f + 8);
                if (next_id_idx_ < 15 || ((w0 | w1) & kEvenLow) != 0 ||
                    route_[current_id_ & 0x7F] == kNoStream) {
                    aligned = -1;
                    row = 0;
                    n += run_frame<kHunt>(f, 15, out + n, false);
                    j++;
                    continue;
                }
                if (aligned > 0) {
                    // Such frames change no state: those in a row go at once.
                    uint32_t m = 1;
                    while (j + m < k && plain(f + 16 * m)) m++;
                    sink.frames(f, m);
                    j += m;
                    continue;
                }
                // Restored as run_frame restores it.
                store_le64(out + n, w0 | kAuxSpread[f[15] & 0x0F]);
                store_le64(out + n + 8, w1 | kAuxSpread[f[15] >> 4]);
                n += 15;
                j++;
                // 15 bytes of the stream leave the consumer as near to a
                // frame start as it was: it is asked once in a row of such
                // frames, when the row is long enough to repay handing over
                // the run so far.
                if (aligned < 0 && ++row >= kAskRow)
                    aligned = sink.at_frame_start(static_cast<const uint8_t*>(out), n) ? 1 : 0;
            }
        }
        get_next_coresight_frame();
    }
    if (!cur_frame_) {
        exhausted_ = true;
        set_ended(streams_[0].get());
    }
    stop_ = false;
    return n;
}

template <bool kStamped, class Sink>
void CoreSight_Stream_Extractor::drain_queues(Sink& sink)
{
    // Reading down level by level (always the stream holding most bytes,
    // equals a byte each in stream order) is reading in rounds, in each a
    // byte of every stream that holds as many as the most full one has
    // left, so a stream holding c bytes joins at round top - c: the queues
    // go over at once, and a queue alone goes over as one span.
    std::array<Queue, kMaxCoreSightStreams>& q = *queues_;
    const uint32_t n = static_cast<uint32_t>(streams_.size());
    std::array<uint8_t, kMaxCoreSightStreams> listed_k;
    std::array<const uint8_t*, kMaxCoreSightStreams> from;
    std::array<uint32_t, kMaxCoreSightStreams> counts;
    uint32_t listed = 0;
    uint32_t top = 0;
    // Every stream is written to the list and only those holding bytes
    // count (no branch on which hold bytes: that depends on the data).
    for (uint32_t k = 0; k < n; k++) {
        listed_k[listed] = static_cast<uint8_t>(k);
        from[listed] = q[k].bytes.data();
        counts[listed] = q[k].count;
        // (A select, not a branch: which queue holds most depends on the
        // data.)
        const uint32_t c = q[k].count;
        top = c > top ? c : top;
        listed += q[k].count != 0 ? 1u : 0u;
    }
    if (listed == 1)
        sink.push(listed_k[0], from[0], counts[0]);
    else if (listed > 1)
        sink.rounds(listed_k.data(), from.data(), counts.data(), listed, top);
    for (uint32_t k = 0; k < n; k++) {
        q[k].count = 0;
        if constexpr (kStamped) {
            streams_[k]->current_timestamp += queue_stamps_[k];
            queue_stamps_[k] = 0;
        }
    }
}

template <class Sink>
void CoreSight_Stream_Extractor::extract_streams(Sink& sink)
{
    bool shown = false;
    if constexpr (requires { sink.shown; }) shown = sink.shown;
    if (use_fsp_timestamps_ || shown)
        hunting_ ? extract_streams_as<true, true>(sink) : extract_streams_as<true, false>(sink);
    else
        hunting_ ? extract_streams_as<false, true>(sink) : extract_streams_as<false, false>(sink);
}

template <bool kPerByte, bool kHunt, class Sink>
void CoreSight_Stream_Extractor::extract_streams_as(Sink& sink)
{
    using namespace coresight_frame_bytes;
    if (!queues_) queues_ = std::make_unique<std::array<Queue, kMaxCoreSightStreams>>();
    if (!first_run_) first_run_ = std::make_unique<std::array<uint8_t, kFirstRunSize + 96>>();
    if (!split_) split_ = std::make_unique<std::array<uint8_t, kSplitFrames * 15 + 128>>();
    if (!changes_) changes_ = std::make_unique<std::array<uint32_t, kSplitFrames + 2>>();
    std::array<Queue, kMaxCoreSightStreams>& q = *queues_;
    uint8_t* run = first_run_->data();
    uint32_t run_count = 0;
    bool others = false;  // a stream other than the first holds bytes
    bool shown = false;
    if constexpr (kPerByte && requires { sink.shown; }) shown = sink.shown;
    auto flush_run = [&] {
        if (run_count > 0) sink.push(0, run, run_count);
        run_count = 0;
    };
    // Where the pull path's extraction stops, it delivers the events of the
    // frame up to that point (stop_here), and an event delivered since the
    // extraction began may have set a stop: each extraction's end clears it,
    // as the pull path's consumer does after its read.
    auto stop_here = [&](uint32_t index) {
        if (source_->events_pending()) static_cast<void>(source_->advance_injected_data(index, false));
    };
    // With probe timestamps, the running total after each position of the
    // frame being walked (totals[i]): a byte's timestamp is what the frames
    // added since the stream's previous byte, so the bytes of a run from
    // position pos to last add up to totals[last] less the stream's mark.
    std::array<uint64_t, 16> totals{};
    bool stamped = false;
    auto stamp = [&](uint32_t k, uint32_t last) -> uint64_t {
        if (!kPerByte || !stamped) return 0;
        CoreSight_Stream* s = streams_[k].get();
        const uint64_t d = totals[last] - s->timestamp_mark;
        s->timestamp_mark = totals[last];
        return d;
    };
    // A run of data bytes of stream k at frame positions from pos on,
    // copied by copy(to, b, n): 16 bytes from the frame copy of walk_frame,
    // copy_run from split_.
    auto take = [&](uint32_t k, const uint8_t* b, uint32_t n, uint32_t pos, auto copy) {
        if (k == 0) {
            if (others) {
                // Its first byte stops the extraction and is read first, the
                // others follow; unless the extraction delivered a stop: then
                // the pull path reads the byte again in its turn with the
                // others.
                stop_here(pos + 1);
                const uint64_t d = stamp(0, pos);
                if (stop_) {
                    q[0].bytes[q[0].count] = b[0];
                    q[0].count++;
                    if constexpr (kPerByte) queue_stamps_[0] += d;
                } else {
                    if constexpr (kPerByte) streams_[0]->current_timestamp += d;
                    sink.push(0, b, 1);
                }
                drain_queues<kPerByte>(sink);
                others = false;
                stop_ = false;
                b++;
                pos++;
                if (--n == 0) return;
            }
            // Bytes of extractions of their own that stop at once: read at
            // once (after a stop, read again at once: no other stream
            // waits). A consumer that shows each byte reads each after the
            // events up to the next position.
            if constexpr (kPerByte) streams_[0]->current_timestamp += stamp(0, pos + n - 1);
            if (shown) {
                for (uint32_t j = 0; j < n; j++) {
                    stop_here(pos + j + 1);
                    stop_ = false;
                    sink.push(0, b + j, 1);
                }
                return;
            }
            if (run_count + n > kFirstRunSize) flush_run();
            copy(run + run_count, b, n);
            run_count += n;
            stop_here(pos + n);
            stop_ = false;
            return;
        }
        if (!others) flush_run();
        others = true;
        Queue& qk = q[k];
        for (;;) {
            if (qk.count >= kCoreSightStreamFullSize) {
                // Full: the extraction stops before the byte, the streams
                // are read down, and the next extraction starts with it.
                stop_here(pos);
                drain_queues<kPerByte>(sink);
                stop_ = false;
            }
            const uint32_t part = std::min(n, kCoreSightStreamFullSize - qk.count);
            copy(qk.bytes.data() + qk.count, b, part);
            qk.count += part;
            if constexpr (kPerByte) queue_stamps_[k] += stamp(k, pos + part - 1);
            if (part == n) return;
            b += part;
            n -= part;
            pos += part;
        }
    };
    auto data = [&](uint32_t k, const uint8_t* b, uint32_t n, uint32_t pos) {
        take(k, b, n, pos, [](uint8_t* to, const uint8_t* from, uint32_t) { copy16(to, from); });
    };
    auto run_copy = [](uint8_t* to, const uint8_t* from, uint32_t n) { copy_run(to, from, n); };
    if (!cur_frame_) get_next_coresight_frame();
    while (cur_frame_) {
        // The positions the walk passes add their timestamps to the total
        // (and are cleared in the frame, as the pull path clears them); the
        // frame's last entry is added when it is left.
        if constexpr (kPerByte) {
            const uint32_t e = cur_frame_end_ > 15 ? 15 : cur_frame_end_;
            stamped = use_fsp_timestamps_ && cur_timestamps_;
            if (stamped) {
                uint64_t t = timestamp_total_;
                for (uint32_t i = frame_idx_; i < e; i++) {
                    t += cur_timestamps_[i];
                    totals[i] = t;
                    cur_timestamps_[i] = 0;
                }
                timestamp_total_ = t + cur_timestamps_[15];
            }
        }
        walk_frame<kHunt>(cur_frame_, cur_frame_end_, data);
        if constexpr (kPerByte) stamped = false;
        frame_idx_ = 0;
        // Whole frames read in place where the source can hand them over
        // (never with events or probe timestamps): as many fetches would
        // give them, the last one taken staying the source's current frame.
        for (;;) {
            const uint8_t* frames = nullptr;
            const uint32_t k = source_->take_whole_frames(&frames, kTakeFrames);
            for (uint32_t j = 0; j < k;) {
                // Split at once (with no byte shown one at a time), then the
                // runs of each ID in turn, as walk_frame gives them to data.
                if (!kPerByte && next_id_idx_ >= 15) {
                    const uint32_t m = std::min(k - j, kSplitFrames);
                    uint32_t changes = 0;
                    const uint32_t split = split_frames(frames + 16 * j, m, &changes);
                    j += split;
                    const uint32_t* c = changes_->data();
                    for (uint32_t i = 0; i <= changes; i++) {
                        const auto id = static_cast<uint8_t>(c[i] >> 16);
                        const uint32_t from = c[i] & 0xFFFF;
                        const uint32_t n = (c[i + 1] & 0xFFFF) - from;
                        if (n == 0) continue;
                        if (route_[id] != kNoStream)
                            take(route_[id], split_->data() + from, n, 0, run_copy);
                        else if (id == kCoreSightNoId)
                            bytes_without_id_ += n;
                        else if (kHunt && hunting_)
                            hunt_async(id, split_->data() + from, n);
                    }
                    // (Else the frame that stopped the split is walked.)
                    if (split == m) continue;
                }
                walk_frame<kHunt>(frames + 16 * j, 15, data);
                j++;
            }
            if (k == 0) break;
        }
        const uint32_t drops = drops_;
        get_next_coresight_frame();
        if (drops_ != drops) {
            // The bytes waiting in the streams are gone (with their
            // timestamps); the first stream's run was read before the frame
            // was fetched.
            for (uint32_t k = 0; k < streams_.size(); k++) q[k].count = 0, queue_stamps_[k] = 0;
            others = false;
        }
    }
    flush_run();
    drain_queues<kPerByte>(sink);
    exhausted_ = true;
    for (auto& s : streams_) set_ended(s.get());
    stop_ = false;
}

template <class Sink>
void CoreSight_Stream_Extractor::extract_single(Sink& sink)
{
    CoreSight_Stream* s = streams_[0].get();
    std::array<uint8_t, 16> held;  // the bytes of a frame unpacked at once
    if (!cur_frame_) get_next_coresight_frame();
    // Whether the pull path's extraction in progress unpacks whole frames:
    // chosen when it starts (after its first fetch, or after the last byte
    // read), so probe timestamps that a frame without them turns off later
    // count until then.
    bool whole = !use_fsp_timestamps_;
    while (cur_frame_) {
        const uint8_t* f = cur_frame_;
        const uint8_t aux = f[15];
        const uint32_t e = cur_frame_end_ > 15 ? 15 : cur_frame_end_;
        if (e == 0) report_skipped_frame();
        uint32_t n = 0;
        for (uint32_t i = frame_idx_; i < e; i++) {
            enter_position(i);
            uint8_t b = f[i];
            const bool even = (i & 1) == 0;
            if (even && (b & 1)) {
                take_id_byte(b, aux, i);
                continue;
            }
            if (even) b = static_cast<uint8_t>((b & 0xFE) | ((aux >> (i / 2)) & 1));
            if (route_[current_id_ & 0x7F] == kNoStream) {
                drop_unrouted<true>(&b, 1);
                continue;
            }
            if (use_fsp_timestamps_) {
                s->current_timestamp += timestamp_total_ - s->timestamp_mark;
                s->timestamp_mark = timestamp_total_;
            }
            if (whole && !source_->events_pending()) {
                held[n++] = b;
                continue;
            }
            if (source_->events_pending()) static_cast<void>(source_->advance_injected_data(i + 1, false));
            stop_ = false;
            sink.push(&b, 1);
            whole = !use_fsp_timestamps_;
        }
        if (n > 0) {
            sink.push(held.data(), n);
            whole = !use_fsp_timestamps_;
        }
        if (use_fsp_timestamps_ && cur_timestamps_) timestamp_total_ += cur_timestamps_[15];
        frame_idx_ = 0;
        get_next_coresight_frame();
    }
    exhausted_ = true;
    set_ended(s);
    stop_ = false;
}
