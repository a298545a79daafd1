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

}  // namespace

TraceStatus shm_raw_copy_size(uint64_t area, uint64_t size, uint64_t* wanted)
{
    *wanted = area < size ? area : size;
    if (*wanted <= SHM_RAW_COPY_LIMIT) return TraceStatus::ok();
    char* text = gen_asprintf(
        "Decode request of %I64u bytes is above the limit of %I64u bytes read from a raw segment", area,
        SHM_RAW_COPY_LIMIT);
    TraceStatus status = TraceStatus::error(TraceErrorCode::kRequestOutOfRange,
                                            text ? text : "Decode request too large", SHM_RAW_COPY_LIMIT);
    gen_free_hook(text);
    return status;
}

TraceStatus ShmRawSource::fetch(const DecodeRequest& request, uint64_t area, TraceRawBytes* out)
{
    // A segment id of the client (use_shmid) is the segment's key here:
    // segments are named objects on this system.
    const uint32_t key = request.shm_key;
    const SegmentHandle segment(key);
    if (segment.get() == -1) return segmentError("Decode shmget failed", key);
    const int64_t size = kvt_shmseg_size(segment.get());
    if (size < 0) return segmentError("Decode shmat failed", key);
    uint64_t wanted = 0;
    if (TraceStatus fits = shm_raw_copy_size(area, static_cast<uint64_t>(size), &wanted); !fits) return fits;
    if (wanted > capacity_) {
        buffer_ = std::make_unique_for_overwrite<uint8_t[]>(wanted);
        capacity_ = wanted;
    }
    // The segment may have shrunk since its size was read: the copy then
    // ends early and says so by its length.
    const int64_t copied = kvt_shmseg_read(segment.get(), buffer_.get(), wanted);
    if (copied < 0) return segmentError("Decode shmat failed", key);
    out->data = buffer_.get();
    out->size = static_cast<uint64_t>(copied);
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

TraceStatus ReplayRawSource::fetch(const DecodeRequest&, uint64_t, TraceRawBytes* out)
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
    out->data = buffer_.get();
    out->size = bytes;
    return TraceStatus::ok();
}

// ---- recording ----------------------------------------------------------------------

RecordingRawSource::RecordingRawSource(std::unique_ptr<TraceRawSource> inner,
                                       TracePluginTranscript* transcript)
    : inner_(std::move(inner)), transcript_(transcript)
{
}

TraceStatus RecordingRawSource::fetch(const DecodeRequest& request, uint64_t area, TraceRawBytes* out)
{
    TraceStatus status = inner_->fetch(request, area, out);
    if (!status) return status;
    // The block holds the area the request names, as far as it is there, so
    // that a replay meets the same request.
    const uint64_t length = area < out->size ? area : out->size;
    if (length > TS_TRANSFER_BUF_SIZE)
        gen_warning("Recording a raw-data block of %I64u bytes; a replay accepts at most %u", length,
                    TS_TRANSFER_BUF_SIZE);
    if (length > 0xFFFFFFFFu)
        gen_warning("Raw-data block of %I64u bytes not recorded", length);
    else
        transcript_->writeRawBlock(out->data, static_cast<uint32_t>(length));
    return status;
}
