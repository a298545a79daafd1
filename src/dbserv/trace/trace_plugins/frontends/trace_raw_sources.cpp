#include "dbserv/trace/trace_plugins/frontends/trace_raw_sources.h"

#include <cerrno>
#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_transcript.h"
#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/genout.h"
#include "shared/platform/kvt_shmseg.h"

// ---- shared memory ----------------------------------------------------------------

namespace {

// The segment's descriptor, closed on every path.
class SegmentHandle {
public:
    explicit SegmentHandle(uint32_t key) : handle_(kvt_shmseg_open_read(key)) {}
    ~SegmentHandle() { kvt_shmseg_close(handle_); }
    SegmentHandle(const SegmentHandle&) = delete;
    SegmentHandle& operator=(const SegmentHandle&) = delete;
    int32_t get() const { return handle_; }

private:
    int32_t handle_;
};

// "<what>: key K, PATH: reason" (the reason from errno).
TraceStatus segmentError(const char* what, uint32_t key)
{
    const int saved = errno;
    char path[KVT_SHMSEG_PATH_SIZE];
    kvt_shmseg_path(key, path);
    // The open refuses what is no regular file with EINVAL.
    const char* reason = saved == EINVAL ? "not a regular file" : strerror(saved);
    char* text = gen_asprintf("%s: key %u, %s: %s", what, key, path, reason);
    TraceStatus status = TraceStatus::error(TraceErrorCode::kRawDataUnavailable, text ? text : what);
    gen_free_hook(text);
    return status;
}

// The part of a range that lies within the first present bytes.
uint64_t lengthWithin(const TraceRawRange& range, uint64_t present)
{
    if (range.offset >= present) return 0;
    return range.length < present - range.offset ? range.length : present - range.offset;
}

}  // namespace

TraceStatus shm_raw_copy_size(const TraceRawArea& area, uint64_t size, uint64_t* wanted)
{
    const uint64_t present = area.size < size ? area.size : size;
    // The sum saturates (a segment's real size keeps it far below).
    const uint64_t chunk = lengthWithin(area.chunk, present);
    const uint64_t timestamps = lengthWithin(area.timestamps, present);
    *wanted = chunk > UINT64_MAX - timestamps ? UINT64_MAX : chunk + timestamps;
    // The limit holds for the area's bytes in the segment, whatever part of
    // them is copied: the peer names the area, and the requests it refuses
    // are those it refused when the whole area was copied.
    if (present <= SHM_RAW_COPY_LIMIT && *wanted <= SHM_RAW_COPY_LIMIT) return TraceStatus::ok();
    char* text = gen_asprintf(
        "Decode request of %I64u bytes is above the limit of %I64u bytes read from a raw segment", area.size,
        SHM_RAW_COPY_LIMIT);
    TraceStatus status = TraceStatus::error(TraceErrorCode::kRequestOutOfRange,
                                            text ? text : "Decode request too large", SHM_RAW_COPY_LIMIT);
    gen_free_hook(text);
    return status;
}

TraceStatus ShmRawSource::fetch(const DecodeRequest& request, const TraceRawArea& area, TraceRawBytes* out)
{
    // A segment id of the client (use_shmid) is the segment's key here:
    // segments are named objects on this system.
    const uint32_t key = request.shm_key;
    const SegmentHandle segment(key);
    if (segment.get() == -1) return segmentError("Decode shmget failed", key);
    const int64_t size = kvt_shmseg_size(segment.get());
    if (size < 0) return segmentError("Decode shmat failed", key);
    return copy(segment.get(), key, static_cast<uint64_t>(size), area, out);
}

TraceStatus ShmRawSource::copy(int32_t handle, uint32_t key, uint64_t size, const TraceRawArea& area,
                               TraceRawBytes* out)
{
    uint64_t wanted = 0;
    if (TraceStatus fits = shm_raw_copy_size(area, size, &wanted); !fits) return fits;
    if (wanted > capacity_) {
        buffer_ = std::make_unique_for_overwrite<uint8_t[]>(wanted);
        capacity_ = wanted;
    }
    uint64_t present = area.size < size ? area.size : size;
    // The segment may have shrunk since its size was read: a read then ends
    // early, where the segment ends now (at or before the range's start
    // when it reads nothing), and the bytes present end there.
    auto read = [&](const TraceRawRange& range, uint8_t* into) -> bool {
        const uint64_t length = lengthWithin(range, present);
        if (length == 0) return true;
        const int64_t copied = kvt_shmseg_read_at(handle, into, length, range.offset);
        if (copied < 0) return false;
        if (static_cast<uint64_t>(copied) == length) return true;
        uint64_t end = range.offset + static_cast<uint64_t>(copied);
        if (copied == 0) {
            const int64_t now = kvt_shmseg_size(handle);
            end = now >= 0 && static_cast<uint64_t>(now) < end ? static_cast<uint64_t>(now) : end;
        }
        if (end < present) present = end;
        return true;
    };
    uint8_t* const chunk = buffer_.get();
    uint8_t* const timestamps = chunk ? chunk + lengthWithin(area.chunk, present) : nullptr;
    if (!read(area.chunk, chunk) || !read(area.timestamps, timestamps))
        return segmentError("Decode shmat failed", key);
    out->chunk = chunk;
    out->timestamps = timestamps;
    out->size = present;
    return TraceStatus::ok();
}

void ShmRawSource::release()
{
    if (capacity_ <= TS_TRANSFER_BUF_SIZE) return;
    buffer_.reset();
    capacity_ = 0;
}

// ---- replay -------------------------------------------------------------------------

ReplayRawSource::ReplayRawSource(TracePluginTranscript* transcript) : transcript_(transcript) {}

bool ReplayRawSource::blockAvailable()
{
    return transcript_->rawBlockAvailable(TS_TRANSFER_BUF_SIZE);
}

TraceStatus ReplayRawSource::fetch(const DecodeRequest&, const TraceRawArea& area, TraceRawBytes* out)
{
    // The buffer grows to the largest block met, so that a replay of small
    // blocks does not hold 2 MiB; a block the replay cannot
    // take gets the full size, and readRawBlock refuses it as before.
    uint32_t need = TS_TRANSFER_BUF_SIZE;
    uint32_t length = 0;
    if (transcript_->nextRawBlockLength(&length) && length <= TS_TRANSFER_BUF_SIZE) need = length;
    if (!buffer_ || capacity_ < need) {
        buffer_ = std::make_unique_for_overwrite<uint8_t[]>(need > 0 ? need : 1);
        capacity_ = need;
    }
    uint32_t bytes = 0;
    if (!transcript_->readRawBlock(buffer_.get(), capacity_, &bytes))
        return TraceStatus::error(TraceErrorCode::kRawDataUnavailable,
                                  "Decode transcript raw data could not be read");
    out->locate(buffer_.get(), bytes, area);
    return TraceStatus::ok();
}

// ---- recording ----------------------------------------------------------------------

RecordingRawSource::RecordingRawSource(std::unique_ptr<TraceRawSource> inner,
                                       TracePluginTranscript* transcript)
    : inner_(std::move(inner)), transcript_(transcript)
{
}

TraceStatus RecordingRawSource::fetch(const DecodeRequest& request, const TraceRawArea& area,
                                      TraceRawBytes* out)
{
    // The whole area, as one range from its start: the block holds the area
    // the request names, as far as it is there, so that a replay meets the
    // same request.
    TraceRawArea whole;
    whole.size = area.size;
    whole.chunk = {0, area.size};
    TraceRawBytes all;
    TraceStatus status = inner_->fetch(request, whole, &all);
    if (!status) return status;
    const uint64_t length = area.size < all.size ? area.size : all.size;
    if (length > TS_TRANSFER_BUF_SIZE)
        gen_warning("Recording a raw-data block of %I64u bytes; a replay accepts at most %u", length,
                    TS_TRANSFER_BUF_SIZE);
    if (length > 0xFFFFFFFFu)
        gen_warning("Raw-data block of %I64u bytes not recorded", length);
    else
        transcript_->writeRawBlock(all.chunk, static_cast<uint32_t>(length));
    out->locate(all.chunk, all.size, area);
    return status;
}
