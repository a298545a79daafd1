// The raw-trace sources of the front ends (see core/trace_raw_source.h):
//  - ShmRawSource: the trace server's shared-memory segment named by the
//    request's key, mapped read-only for the decode;
//  - ReplayRawSource: the next block of a recorded transcript's "data.bin";
//  - RecordingRawSource: wraps another source and appends what each fetch
//    gave to the transcript's "data.bin", so that a replay meets the same
//    bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "dbserv/trace/trace_plugins/core/trace_raw_source.h"

class TracePluginTranscript;

class ShmRawSource : public TraceRawSource {
public:
    ShmRawSource() = default;
    ~ShmRawSource() override;
    ShmRawSource(const ShmRawSource&) = delete;
    ShmRawSource& operator=(const ShmRawSource&) = delete;

    // A segment that does not exist or cannot be mapped fails the request
    // ("Decode shmget failed", "Decode shmat failed").
    TraceStatus fetch(const DecodeRequest& request, uint64_t area, TraceRawBytes* out) override;
    void release() override;

private:
    void* view_ = nullptr;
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
    std::unique_ptr<uint8_t[]> buffer_;  // TS_TRANSFER_BUF_SIZE bytes, made at the first fetch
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
