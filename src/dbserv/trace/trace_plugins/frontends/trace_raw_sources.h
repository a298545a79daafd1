// The raw-trace sources of the front ends (see core/trace_raw_source.h):
//  - ShmRawSource: the trace server's shared-memory segment named by the
//    request's key, the parts the decode reads copied for it;
//  - ReplayRawSource: the next block of a recorded transcript's "data.bin";
//  - RecordingRawSource: wraps another source and appends what each fetch
//    gave to the transcript's "data.bin", so that a replay meets the same
//    bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "dbserv/trace/trace_plugins/core/trace_raw_source.h"

class TracePluginTranscript;

// The most bytes of a raw area one fetch takes from a segment (32
// trace-server transfer buffers): the request's counts come from the peer.
constexpr uint64_t SHM_RAW_COPY_LIMIT = 0x4000000;

// The bytes a fetch copies of the area's ranges from a segment of size
// bytes: the parts of the ranges that lie within the area's bytes there
// (*wanted); an error when the area's bytes in the segment are more than
// SHM_RAW_COPY_LIMIT ("Decode request of N bytes is above the limit ...",
// N the area's size).
TraceStatus shm_raw_copy_size(const TraceRawArea& area, uint64_t size, uint64_t* wanted);

// The segment is read into a buffer of the source, never mapped: a trace
// server that shrinks or removes its segment while the decode reads it
// would fault a mapped read (SIGBUS ends the process), while a copy just
// comes out short and the driver refuses the request as out of range.
// Only the chunk and its timestamps are copied, not the whole area: a trace
// server that decodes a large segment in small chunks pays for each chunk
// what the same chunk in a segment of its own costs.
class ShmRawSource : public TraceRawSource {
public:
    ShmRawSource() = default;
    ShmRawSource(const ShmRawSource&) = delete;
    ShmRawSource& operator=(const ShmRawSource&) = delete;

    // Copies the area's chunk and timestamp ranges from the segment of the
    // request's key (copy), as far as they lie within the segment. The
    // descriptor is closed before fetch returns, whatever happened. Fails
    // the request when the segment cannot be opened ("Decode shmget failed:
    // key K, PATH: reason"; a name that is no regular file, such as a FIFO,
    // is refused without waiting: "... PATH: not a regular file"), read
    // ("Decode shmat failed: ..."), or when more than SHM_RAW_COPY_LIMIT
    // bytes of the area lie in the segment. The copy holds the chunk, then
    // its timestamps, and nothing else of the area.
    TraceStatus fetch(const DecodeRequest& request, const TraceRawArea& area, TraceRawBytes* out) override;
    // The copy of fetch from the open segment (handle, key), whose size was
    // read as size bytes. The bytes present (out->size) are the area's
    // bytes within that size; when the segment has been cut since, a read
    // that comes out short tells where it ends now, and out->size is that
    // end: the driver then refuses the request as out of range, as for a
    // segment that was short from the start.
    TraceStatus copy(int32_t handle, uint32_t key, uint64_t size, const TraceRawArea& area,
                     TraceRawBytes* out);
    // Gives back a buffer above one transfer buffer (TS_TRANSFER_BUF_SIZE);
    // a smaller one is kept for the next fetch.
    void release() override;

private:
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t capacity_ = 0;
};

class ReplayRawSource : public TraceRawSource {
public:
    // Reads blocks from the transcript's raw-data file (not owned).
    explicit ReplayRawSource(TracePluginTranscript* transcript);

    // Whether the raw-data file holds a whole block of at most 0x200000
    // bytes at its current position; reports it when not.
    [[nodiscard]] bool blockAvailable();
    // The next block, whatever the request names, the area's ranges located
    // in it (the block holds the area from its start). A short file or a
    // block above 0x200000 bytes is a fatal assertion; should the exit hook
    // return, the request fails.
    TraceStatus fetch(const DecodeRequest& request, const TraceRawArea& area, TraceRawBytes* out) override;
    void release() override {}
    // The keys of a replayed ShmDone named the recorded run's buffers.
    bool keysAreLive() const override { return false; }

private:
    TracePluginTranscript* transcript_;
    std::unique_ptr<uint8_t[]> buffer_;  // capacity_ bytes: the largest block met so far
    uint32_t capacity_ = 0;
};

class RecordingRawSource : public TraceRawSource {
public:
    // Records into the transcript (not owned) what `inner` (owned) gives.
    RecordingRawSource(std::unique_ptr<TraceRawSource> inner, TracePluginTranscript* transcript);

    // The inner fetch of the whole area (one range from its start); when it
    // succeeds, one block of the area's bytes (fewer when fewer are
    // present) is appended to "data.bin", and the request's ranges are
    // located in them.
    TraceStatus fetch(const DecodeRequest& request, const TraceRawArea& area, TraceRawBytes* out) override;
    void release() override { inner_->release(); }
    bool keysAreLive() const override { return inner_->keysAreLive(); }

private:
    std::unique_ptr<TraceRawSource> inner_;
    TracePluginTranscript* transcript_;
};
