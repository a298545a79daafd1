// The raw-trace sources of the front ends (see core/trace_raw_source.h):
//  - ShmRawSource: the trace server's shared-memory segment named by the
//    request's key, copied for the decode;
//  - ReplayRawSource: the next block of a recorded transcript's "data.bin";
//  - RecordingRawSource: wraps another source and appends what each fetch
//    gave to the transcript's "data.bin", so that a replay meets the same
//    bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "dbserv/trace/trace_plugins/core/trace_raw_source.h"

class TracePluginTranscript;

// The most bytes of a segment one fetch copies (32 trace-server transfer
// buffers): the request's area is a count from the peer.
constexpr uint64_t SHM_RAW_COPY_LIMIT = 0x4000000;

// The bytes a fetch copies of an area of a segment of size bytes: the
// smaller of the two (*wanted); an error when that is more than
// SHM_RAW_COPY_LIMIT ("Decode request of N bytes is above the limit ...").
TraceStatus shm_raw_copy_size(uint64_t area, uint64_t size, uint64_t* wanted);

// The segment is read into a buffer of the source, never mapped: a trace
// server that shrinks or removes its segment while the decode reads it
// would fault a mapped read (SIGBUS ends the process), while a copy just
// comes out short and the driver refuses the request as out of range.
// The copy is what -replay makes of its data file too.
class ShmRawSource : public TraceRawSource {
public:
    ShmRawSource() = default;
    ShmRawSource(const ShmRawSource&) = delete;
    ShmRawSource& operator=(const ShmRawSource&) = delete;

    // Copies the request's area from the start of the segment of its key,
    // fewer bytes when the segment holds fewer. The descriptor is closed
    // before fetch returns, whatever happened. Fails the request when the
    // segment cannot be opened ("Decode shmget failed: key K, PATH: reason";
    // a name that is no regular file, such as a FIFO, is refused without
    // waiting: "... PATH: not a regular file"),
    // read ("Decode shmat failed: ..."), or holds more than
    // SHM_RAW_COPY_LIMIT bytes of the area.
    TraceStatus fetch(const DecodeRequest& request, uint64_t area, TraceRawBytes* out) override;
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
    // The next block, whatever the request names. A short file or a block
    // above 0x200000 bytes is a fatal assertion; should the exit hook
    // return, the request fails.
    TraceStatus fetch(const DecodeRequest& request, uint64_t area, TraceRawBytes* out) override;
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

    // The inner fetch; when it succeeds, one block of the first `area` bytes
    // (fewer when fewer are present) is appended to "data.bin".
    TraceStatus fetch(const DecodeRequest& request, uint64_t area, TraceRawBytes* out) override;
    void release() override { inner_->release(); }
    bool keysAreLive() const override { return inner_->keysAreLive(); }

private:
    std::unique_ptr<TraceRawSource> inner_;
    TracePluginTranscript* transcript_;
};
