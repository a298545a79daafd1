// State snapshots of the frame sources and the stream extractor: the
// decoding state written into a JSON object and rebuilt from one, so that a
// later decode could go on exactly where an earlier one stopped.
//
// A snapshot comes from outside and is not trusted: every array length,
// ring offset, index and count is checked against what the object that
// takes it can hold before anything is stored. A member the state cannot do
// without is required (its text names it); a member of the wrong kind or
// with a value out of range refuses the snapshot; other missing members
// keep their reset values.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"

namespace {

constexpr uint32_t kRingMask = MAX_CORESIGHT_FRAME_BUF_SIZE - 1;
// Room for a refusal's text (member names are short).
constexpr size_t kErrorTextSize = 256;

// ---- writing --------------------------------------------------------------------

void put(JsValue* obj, const char* key, JsValue* v)
{
    GEN_ASSERT(v && JsValue_ObjAdd(obj, key, v), "snapshot member could not be added");
}

void put_uint(JsValue* obj, const char* key, uint64_t v)
{
    GEN_ASSERT(JsValue_ObjAddUint64(obj, key, v), "snapshot member could not be added");
}

void put_int(JsValue* obj, const char* key, int64_t v)
{
    GEN_ASSERT(JsValue_ObjAddInt64(obj, key, v), "snapshot member could not be added");
}

void put_bool(JsValue* obj, const char* key, bool v)
{
    GEN_ASSERT(JsValue_ObjAddBool(obj, key, v ? 1 : 0), "snapshot member could not be added");
}

JsValue* byte_array(const uint8_t* p, uint32_t n)
{
    JsValue* a = JsValue_NewArray();
    GEN_ASSERT(n == 0 || JsValue_ArrAddUint8s(a, p, n), "snapshot array could not be filled");
    return a;
}

JsValue* u64_array(const uint64_t* p, uint32_t n)
{
    JsValue* a = JsValue_NewArray();
    GEN_ASSERT(n == 0 || JsValue_ArrAddUint64s(a, p, n), "snapshot array could not be filled");
    return a;
}

// n zeros.
JsValue* zero_array(uint32_t n)
{
    static constexpr std::array<uint64_t, 1024> kZeros{};
    JsValue* a = JsValue_NewArray();
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min<uint32_t>(n - done, kZeros.size());
        GEN_ASSERT(JsValue_ArrAddUint64s(a, kZeros.data(), k), "snapshot array could not be filled");
        done += k;
    }
    return a;
}

// ---- reading --------------------------------------------------------------------

// Reads the members of one snapshot object; the first refusal is kept as
// the error text and every later read fails.
class SnapshotReader {
public:
    explicit SnapshotReader(const JsValue* obj) : obj_(obj)
    {
        if (!obj || obj->kind != JS_OBJECT) refuse("%s", "The state snapshot is not a JSON object");
    }
    // An element of an array member: its refusal is taken into the
    // snapshot's reader (take).
    struct Element {};
    SnapshotReader(const JsValue* obj, Element) : obj_(obj)
    {
        if (!obj || obj->kind != JS_OBJECT) refuse("%s", "A state snapshot element is not a JSON object");
    }

    bool ok() const { return ok_; }
    // An element's refusal refuses the whole snapshot (its text stands).
    void take(const SnapshotReader& element)
    {
        if (ok_ && !element.ok()) {
            ok_ = false;
            message_ = element.message_;
        }
    }
    // Ok, or the first refusal's text.
    TraceStatus status() const { return ok_ ? TraceStatus::ok() : TraceStatus::error(message_); }

    bool refuse(const char* format, ...)
    {
        if (!ok_) return false;
        ok_ = false;
        char text[kErrorTextSize];
        va_list ap;
        va_start(ap, format);
        gen_vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        message_ = text;
        return false;
    }

    // The member, or null when absent; a missing member with a text is a
    // refusal with that text.
    const JsValue* member(const char* key, const char* missing = nullptr)
    {
        if (!ok_) return nullptr;
        JsValue* v = nullptr;
        if (!JsValue_ObjGet(obj_, key, &v)) {
            if (missing) refuse("%s", missing);
            return nullptr;
        }
        return v;
    }

    // An integer from 0 to max; *out is kept when the member is absent.
    template <typename T>
    void uint(const char* key, uint64_t max, T* out, const char* missing = nullptr)
    {
        const JsValue* v = member(key, missing);
        if (!v) return;
        if (v->kind != JS_INT || v->value.integer < 0 || static_cast<uint64_t>(v->value.integer) > max) {
            refuse("Invalid %s json", key);
            return;
        }
        *out = static_cast<T>(v->value.integer);
    }
    // Any 64-bit integer (an unsigned one is stored bit for bit).
    void bits64(const char* key, uint64_t* out)
    {
        const JsValue* v = member(key);
        if (!v) return;
        if (v->kind != JS_INT) {
            refuse("Invalid %s json", key);
            return;
        }
        *out = v->value.bits;
    }
    void flag(const char* key, bool* out)
    {
        const JsValue* v = member(key);
        if (!v) return;
        if (v->kind != JS_BOOL) {
            refuse("Invalid %s json", key);
            return;
        }
        *out = v->value.bits != 0;
    }

    // An array of exactly count integers from 0 to max (count checked before
    // anything is copied); with out null only checked.
    template <typename T>
    bool array(const JsValue* v, const char* key, uint32_t count, uint64_t max, T* out)
    {
        if (!ok_) return false;
        if (!v || v->kind != JS_ARRAY || v->count != count) return refuse("Invalid %s json", key);
        for (uint32_t i = 0; i < count; i++) {
            const JsValue* e = v->value.elements[i];
            if (!e || e->kind != JS_INT ||
                (max != UINT64_MAX &&
                 (e->value.integer < 0 || static_cast<uint64_t>(e->value.integer) > max)))
                return refuse("Invalid %s json", key);
            if (out) out[i] = static_cast<T>(e->value.bits);
        }
        return true;
    }
    template <typename T>
    bool array(const char* key, uint32_t count, uint64_t max, T* out, const char* missing)
    {
        return array(member(key, missing), key, count, max, out);
    }

private:
    const JsValue* obj_;
    bool ok_ = true;
    std::string message_;
};

// Bytes held from the current frame's offset up to the write offset.
uint32_t ring_span(uint32_t cur_frame_offset, uint32_t frame_write_offset, uint32_t cur_frame_size)
{
    if (cur_frame_offset < frame_write_offset) return frame_write_offset - cur_frame_offset;
    if (cur_frame_size != 0) return MAX_CORESIGHT_FRAME_BUF_SIZE - cur_frame_offset + frame_write_offset;
    return 0;
}

}  // namespace

// ---- probe-capture sources ------------------------------------------------------------

JsValue* FSP_CoreSight_Reformatter::save_state() const
{
    JsValue* o = JsValue_NewObject();
    const uint32_t n = ring_span(cur_frame_offset_, frame_write_offset_, cur_frame_size_);
    std::array<uint8_t, MAX_CORESIGHT_FRAME_BUF_SIZE> bytes{};
    std::array<uint64_t, MAX_CORESIGHT_FRAME_BUF_SIZE> stamps{};
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t at = (cur_frame_offset_ + i) & kRingMask;
        bytes[i] = frames_[at];
        stamps[i] = timestamps_[at];
    }
    put(o, "frames", byte_array(bytes.data(), n));
    put(o, "timestamps", u64_array(stamps.data(), n));
    put_uint(o, "cur_frame_offset", cur_frame_offset_);
    put_uint(o, "frame_write_offset", frame_write_offset_);
    put_uint(o, "cur_frame_size", cur_frame_size_);
    put_uint(o, "tstamp_write_offset", tstamp_write_offset_);
    put_bool(o, "have_frame", have_frame_);
    put_bool(o, "found_frame_start", found_frame_start_);
    put(o, "trace_bytes_per_packet",
        byte_array(trace_bytes_per_packet_.data(), static_cast<uint32_t>(trace_bytes_per_packet_.size())));
    put_uint(o, "packets_since_timestamp", packets_since_timestamp_);
    put_uint(o, "packets_since_absolute_timestamp", abs_.packets_since);
    put_int(o, "pending_timestamp", static_cast<int64_t>(pending_timestamp_));
    put_bool(o, "saw_timestamp", saw_timestamp_);
    put_bool(o, "saw_absolute_timestamp", saw_absolute_timestamp_);
    put_uint(o, "new_absolute_timestamp", abs_.new_time);
    put_uint(o, "prev_absolute_timestamp", abs_.prev_time);
    put_int(o, "deltas_since_absolute_timestamp", static_cast<int64_t>(abs_.deltas_since));
    put_bool(o, "check_absolute_timestamp", abs_.check);
    put_uint(o, "absolute_timestamp_skip", abs_.skip);
    put_uint(o, "absolute_timestamp_index", abs_.index);
    put_uint(o, "packet_verify_counter_prev", packet_verify_counter_prev_);
    JsValue* q = JsValue_NewArray();
    for (size_t k = q_head_; k < q_.size(); k++) {
        const InjectedData& e = q_[k];
        JsValue* entry = JsValue_NewObject();
        put(entry, "data", byte_array(e.data.data(), 8));
        put_uint(entry, "offset", e.offset);
        // A frame marker carries no packet bytes: without the flag it would
        // come back as a status change.
        if (e.frame_marker) put_bool(entry, "frame_marker", true);
        GEN_ASSERT(JsValue_ArrAdd(q, entry), "snapshot array could not be filled");
    }
    put(o, "injected_data_q", q);
    put_bool(o, "is_current_frame_null", cur_frame_ == nullptr);
    put(o, "frame_ends", byte_array(frame_ends_.data(), static_cast<uint32_t>(frame_ends_.size())));
    // A discontinuity waiting for the next resynchronisation.
    if (reset_pending_) put_bool(o, "reset_pending", true);
    return o;
}

TraceStatus FSP_CoreSight_Reformatter::restore_state(const JsValue* state)
{
    reset();
    SnapshotReader in(state);
    const JsValue* frames = in.member("frames", "Failed to get frames json");
    const JsValue* stamps = in.member("timestamps", "Failed to get timestamps json");
    in.uint("cur_frame_offset", MAX_CORESIGHT_FRAME_BUF_SIZE - 16, &cur_frame_offset_,
            "Failed to get cur_frame_offset json");
    in.uint("frame_write_offset", kRingMask, &frame_write_offset_, "Failed to get frame_write_offset json");
    in.uint("cur_frame_size", MAX_CORESIGHT_FRAME_BUF_SIZE, &cur_frame_size_,
            "Failed to get cur_frame_size json");
    in.uint("tstamp_write_offset", kRingMask, &tstamp_write_offset_,
            "Failed to get tstamp_write_offset json");
    in.flag("have_frame", &have_frame_);
    in.flag("found_frame_start", &found_frame_start_);
    // Arrays are read into copies: a refused snapshot leaves nothing behind.
    std::array<uint8_t, 15> per_packet{};
    std::array<uint8_t, 32> ends{};
    in.array("trace_bytes_per_packet", static_cast<uint32_t>(per_packet.size()), 255, per_packet.data(),
             "Failed to get trace_bytes_per_packet json");
    // The deltas of at most 15 packets are awaited.
    in.uint("packets_since_timestamp", trace_bytes_per_packet_.size(), &packets_since_timestamp_);
    in.uint("packets_since_absolute_timestamp", UINT32_MAX, &abs_.packets_since);
    in.bits64("pending_timestamp", &pending_timestamp_);
    in.flag("saw_timestamp", &saw_timestamp_);
    in.flag("saw_absolute_timestamp", &saw_absolute_timestamp_);
    in.bits64("new_absolute_timestamp", &abs_.new_time);
    in.bits64("prev_absolute_timestamp", &abs_.prev_time);
    in.bits64("deltas_since_absolute_timestamp", &abs_.deltas_since);
    in.flag("check_absolute_timestamp", &abs_.check);
    in.uint("absolute_timestamp_skip", UINT8_MAX, &abs_.skip);
    in.uint("absolute_timestamp_index", UINT8_MAX, &abs_.index);
    in.uint("packet_verify_counter_prev", UINT32_MAX, &packet_verify_counter_prev_);
    in.flag("reset_pending", &reset_pending_);
    bool current_null = !have_frame_;
    in.flag("is_current_frame_null", &current_null);
    in.array("frame_ends", static_cast<uint32_t>(ends.size()), 15, ends.data(),
             "Failed to get frame_start_end_buffer_offsets json");

    // The offsets must describe a ring this source could have filled: the
    // current frame on a frame boundary, its bytes (16 of them once it
    // exists) counted in cur_frame_size, and the first frame at offset 0.
    const uint32_t n = ring_span(cur_frame_offset_, frame_write_offset_, cur_frame_size_);
    const uint32_t distance = (frame_write_offset_ - cur_frame_offset_) & kRingMask;
    if (in.ok()) {
        if (cur_frame_offset_ % 16 != 0) {
            in.refuse("%s", "Invalid cur_frame_offset json");
        } else if (cur_frame_size_ != distance &&
                   !(distance == 0 && cur_frame_size_ == MAX_CORESIGHT_FRAME_BUF_SIZE)) {
            in.refuse("%s", "Invalid cur_frame_size json");
        } else if (have_frame_ ? cur_frame_size_ < 16 : cur_frame_offset_ != 0) {
            in.refuse("%s", "Invalid have_frame json");
        } else if (!current_null && !have_frame_) {
            in.refuse("%s", "Invalid is_current_frame_null json");
        }
    }
    std::array<uint8_t, MAX_CORESIGHT_FRAME_BUF_SIZE> bytes{};
    std::array<uint64_t, MAX_CORESIGHT_FRAME_BUF_SIZE> times{};
    in.array(frames, "frames", n, 255, bytes.data());
    in.array(stamps, "timestamps", n, UINT64_MAX, times.data());

    const JsValue* q = in.member("injected_data_q", "Failed to get injected_data_q json");
    if (in.ok() && (q->kind != JS_ARRAY || q->count > kMaxQueuedInjectedData))
        in.refuse("%s", "Invalid injected_data_q json");
    std::vector<InjectedData> entries;
    for (uint32_t k = 0; in.ok() && k < q->count; k++) {
        SnapshotReader el(q->value.elements[k], SnapshotReader::Element{});
        InjectedData e;
        const JsValue* data = el.ok() ? el.member("data") : nullptr;
        if (el.ok() && !data) {
            in.refuse("Failed to get data from %dth injected data js_elem json", static_cast<int32_t>(k));
            break;
        }
        el.array(data, "data", 8, 255, e.data.data());
        el.uint("offset", kRingMask, &e.offset);
        el.flag("frame_marker", &e.frame_marker);
        in.take(el);
        entries.push_back(e);
    }
    if (!in.ok()) {
        reset();
        return in.status();
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t at = (cur_frame_offset_ + i) & kRingMask;
        frames_[at] = bytes[i];
        timestamps_[at] = times[i];
    }
    trace_bytes_per_packet_ = per_packet;
    frame_ends_ = ends;
    frame_raw_offsets_.fill(0);
    q_ = std::move(entries);
    q_head_ = 0;
    events_pending_ = !q_.empty();
    if (current_null) {
        cur_frame_ = nullptr;
        cur_timestamps_ = nullptr;
    } else {
        cur_frame_ = &frames_[cur_frame_offset_];
        cur_timestamps_ = &timestamps_[cur_frame_offset_];
    }
    cur_frame_end_ = &frame_ends_[cur_frame_offset_ / 16];
    return TraceStatus::ok();
}

JsValue* HSST_CoreSight_Reformatter::save_state() const
{
    JsValue* o = FSP_CoreSight_Reformatter::save_state();
    put_uint(o, "hsst_buf_count", hsst_buf_count_);
    if (hsst_buf_count_ != 0) put(o, "hsst_buf", byte_array(hsst_buf_.data(), hsst_buf_count_));
    return o;
}

TraceStatus HSST_CoreSight_Reformatter::restore_state(const JsValue* state)
{
    if (TraceStatus base = FSP_CoreSight_Reformatter::restore_state(state); !base) return base;
    SnapshotReader in(state);
    uint32_t count = 0;
    // Only the start of a chunk is carried: at most 31 bytes.
    in.uint("hsst_buf_count", 31, &count);
    std::array<uint8_t, 32> buf{};
    if (count != 0) in.array("hsst_buf", count, 255, buf.data(), "Failed to get hsst_buf json");
    if (!in.ok()) {
        reset();
        return in.status();
    }
    hsst_buf_ = buf;
    hsst_buf_count_ = count;
    return TraceStatus::ok();
}

// ---- on-chip buffer ----------------------------------------------------------------

JsValue* ETB_CoreSight_Reformatter::save_state() const
{
    JsValue* o = JsValue_NewObject();
    put_uint(o, "frame_size", frame_size_);
    if (frame_size_ != 0) put(o, "frame", byte_array(frame_.data(), frame_size_));
    put_uint(o, "frame_end", frame_end_);
    return o;
}

TraceStatus ETB_CoreSight_Reformatter::restore_state(const JsValue* state)
{
    SnapshotReader in(state);
    uint8_t size = 0;
    uint8_t end = 15;
    std::array<uint8_t, 16> frame{};
    in.uint("frame_size", 16, &size);
    if (size != 0) in.array("frame", size, 255, frame.data(), "Failed to get frame json");
    in.uint("frame_end", 15, &end);
    if (!in.ok()) {
        frame_size_ = 0;
        frame_end_ = 15;
        cur_frame_ = nullptr;
        return in.status();
    }
    frame_ = frame;
    frame_size_ = size;
    frame_end_ = end;
    cur_frame_ = size == 16 ? frame_.data() : nullptr;
    return TraceStatus::ok();
}

// ---- the stream extractor ----------------------------------------------------------

JsValue* CoreSight_Stream_Extractor::save_state() const
{
    JsValue* o = JsValue_NewObject();
    put_uint(o, "frame_idx", frame_idx_);
    put_uint(o, "current_id", current_id_);
    put_uint(o, "next_id", next_id_);
    put_uint(o, "next_id_idx", next_id_idx_);
    put_bool(o, "use_fsp_timestamps", use_fsp_timestamps_);
    put_uint(o, "num_streams", static_cast<uint32_t>(streams_.size()));
    JsValue* arr = JsValue_NewArray();
    for (const auto& s : streams_) {
        JsValue* e = JsValue_NewObject();
        put_uint(e, "stream_id", s->id);
        put_uint(e, "rewind_size", s->write_index);
        put_uint(e, "rewind_idx", s->read_index);
        // The timestamps the frames added since the stream last took a byte.
        put_uint(e, "pending_tstamp", timestamp_total_ - s->timestamp_mark);
        put_uint(e, "start_idx", s->commit_index);
        put_uint(e, "start_tstamp_idx", s->timestamp_index);
        put_uint(e, "cur_timestamp", s->current_timestamp);
        put(e, "rewind_buffer", byte_array(s->bytes + s->base, s->write_index));
        // Bytes held while probe timestamps are off have no timestamps (they
        // start at 0 when timestamps are turned on).
        put(e, "rewind_tstamp_buffer",
            s->stamps ? u64_array(s->stamps + s->base, s->write_index) : zero_array(s->write_index));
        GEN_ASSERT(JsValue_ArrAdd(arr, e), "snapshot array could not be filled");
    }
    put(o, "streams", arr);
    return o;
}

TraceStatus CoreSight_Stream_Extractor::restore_state(const JsValue* state)
{
    delete_streams();
    SnapshotReader in(state);
    uint8_t frame_idx = frame_idx_;
    uint8_t current_id = current_id_;
    uint8_t next_id = next_id_;
    uint8_t next_id_idx = next_id_idx_;
    bool use_timestamps = use_fsp_timestamps_;
    uint32_t count = 0;
    in.uint("frame_idx", 15, &frame_idx);
    in.uint("current_id", kCoreSightNoId, &current_id);
    in.uint("next_id", kCoreSightNoId, &next_id);
    in.uint("next_id_idx", UINT8_MAX, &next_id_idx);
    in.flag("use_fsp_timestamps", &use_timestamps);
    in.uint("num_streams", kMaxCoreSightStreams, &count);
    const JsValue* arr = count != 0 ? in.member("streams", "Failed to get streams json") : nullptr;
    if (in.ok() && count != 0 && (arr->kind != JS_ARRAY || arr->count != count))
        in.refuse("%s", "Invalid streams json");
    // Streams are sized as the last set-up sized them.
    const uint32_t capacity = separate_ ? kCoreSightStreamBufferSize : kCoreSightStreamFullSize;
    for (uint32_t k = 0; in.ok() && k < count; k++) {
        SnapshotReader el(arr->value.elements[k], SnapshotReader::Element{});
        uint8_t id = 0;
        uint32_t write = 0;
        uint32_t read = 0;
        uint32_t commit = 0;
        uint32_t stamp_index = 0;
        uint64_t pending = 0;
        uint64_t current = 0;
        el.uint("stream_id", 124, &id, "Failed to get stream_id json");
        el.uint("rewind_size", capacity, &write);
        el.uint("rewind_idx", write, &read);
        el.uint("start_idx", read, &commit);
        el.uint("start_tstamp_idx", write, &stamp_index);
        el.bits64("pending_tstamp", &pending);
        el.bits64("cur_timestamp", &current);
        if (el.ok() && id_map_[id] != kNoStream)
            el.refuse("Coresight ID %d used for more than one stream", static_cast<int32_t>(id));
        // Checked first, then copied straight into the new stream's buffers.
        const JsValue* bytes = el.member("rewind_buffer", "Failed to get rewind_buffer json");
        const JsValue* stamps = el.member("rewind_tstamp_buffer", "Failed to get rewind_tstamp_buffer json");
        if (el.ok() && (bytes->kind != JS_ARRAY || bytes->count != write || stamps->kind != JS_ARRAY ||
                        stamps->count != write))
            el.refuse("%s", "Invalid rewind_buffer json");
        in.take(el);
        if (!in.ok()) break;
        auto s = std::make_unique<CoreSight_Stream>(id, separate_, this, reformatter_);
        if (write > 0) s->reserve(write);
        // The bytes' timestamps are kept only with probe timestamps on
        // (checked either way).
        s->keep_stamps(use_timestamps);
        el.array(bytes, "rewind_buffer", write, 255, s->bytes);
        el.array(stamps, "rewind_tstamp_buffer", write, UINT64_MAX, s->stamps);
        in.take(el);
        if (!in.ok()) break;
        s->write_index = write;
        s->read_index = read;
        s->commit_index = commit;
        s->timestamp_index = stamp_index;
        s->current_timestamp = current;
        s->timestamp_mark = timestamp_total_ - pending;
        id_map_[id] = static_cast<uint8_t>(streams_.size());
        route_[id] = static_cast<uint8_t>(streams_.size());
        streams_.push_back(std::move(s));
    }
    if (!in.ok()) {
        delete_streams();
        return in.status();
    }
    frame_idx_ = frame_idx;
    current_id_ = current_id;
    next_id_ = next_id;
    next_id_idx_ = next_id_idx;
    use_fsp_timestamps_ = use_timestamps;
    return TraceStatus::ok();
}
