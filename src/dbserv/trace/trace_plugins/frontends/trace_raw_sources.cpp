#include "dbserv/trace/trace_plugins/frontends/trace_raw_sources.h"

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_transcript.h"
#include "shared/genout.h"
#include "shared/platform/kvt_shmseg.h"

// ---- shared memory ----------------------------------------------------------------

ShmRawSource::~ShmRawSource()
{
    release();
}

TraceStatus ShmRawSource::fetch(const DecodeRequest& request, uint64_t, TraceRawBytes* out)
{
    release();
    // A segment id of the client (use_shmid) is the segment's key here:
    // segments are named objects on this system.
    uint32_t key = request.shm_key;
    const int32_t handle = kvt_shmseg_create(&key, TS_TRANSFER_BUF_SIZE, false);
    if (handle == -1) return TraceStatus::error("Decode shmget failed");
    view_ = kvt_shmseg_attach(handle, true);
    if (!view_) return TraceStatus::error("Decode shmat failed");
    out->data = static_cast<const uint8_t*>(view_);
    out->size = kvt_shmseg_view_size(view_);
    return TraceStatus::ok();
}

void ShmRawSource::release()
{
    if (view_) (void)kvt_shmseg_detach(view_);
    view_ = nullptr;
}

// ---- replay -------------------------------------------------------------------------

ReplayRawSource::ReplayRawSource(TracePluginTranscript* transcript) : transcript_(transcript) {}

bool ReplayRawSource::blockAvailable()
{
    return transcript_->rawBlockAvailable(TS_TRANSFER_BUF_SIZE);
}

TraceStatus ReplayRawSource::fetch(const DecodeRequest&, uint64_t, TraceRawBytes* out)
{
    if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(TS_TRANSFER_BUF_SIZE);
    uint32_t bytes = 0;
    if (!transcript_->readRawBlock(buffer_.get(), TS_TRANSFER_BUF_SIZE, &bytes))
        return TraceStatus::error("Decode transcript raw data could not be read");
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
