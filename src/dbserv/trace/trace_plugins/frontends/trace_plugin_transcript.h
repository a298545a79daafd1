// A transcript directory of a direct-mode run: "messages.json" (every input
// byte), "data.bin" (one raw-trace block per decode: a little-endian u32
// byte count, then the bytes) and the output log ("output.bin" while
// recording with the switch TraceDecodeTranscriptFull on,
// "replay_output.bin" while replaying: the packets of every decode). This
// class owns the three files; a descriptor of -1 means the file is not
// open. The direct front end records into it or replays from it (see
// TracePluginDirect::startRecording and startReplay).
#pragma once

#include <cstdint>

class TracePluginTranscript {
public:
    TracePluginTranscript() = default;
    ~TracePluginTranscript();
    TracePluginTranscript(const TracePluginTranscript&) = delete;
    TracePluginTranscript& operator=(const TracePluginTranscript&) = delete;

    // Recording: copies the init file to "init.json" (the outcome is
    // ignored), opens "messages.json" and "data.bin" truncated (0666), and
    // "output.bin" as the output log when TraceDecodeTranscriptFull is on.
    // Files that cannot be created stay closed: nothing is recorded in them.
    void startRecording(const char* directory, const char* init_file);
    // Replay: opens "messages.json" and "data.bin" for reading and
    // "replay_output.bin" as the output log. A file that cannot be opened,
    // or is no regular file, ends the process with -1 and "Failed to open
    // %s" and the reason.
    void startReplay(const char* directory);

    // "messages.json" (written while recording, read while replaying).
    int messagesFd() const { return messages_fd_; }

    // Replay: whether "data.bin" holds, at its current position, a whole
    // block of at most `max` bytes; an error message says why not.
    [[nodiscard]] bool rawBlockAvailable(uint32_t max);
    // Replay: the byte count of the block at the current position of
    // "data.bin" (false, quietly, when no count is there).
    [[nodiscard]] bool nextRawBlockLength(uint32_t* length);
    // Replay: reads the next block into buf (capacity bytes). A short read
    // or a block above capacity is a fatal assertion; should the exit hook
    // return, false.
    [[nodiscard]] bool readRawBlock(uint8_t* buf, uint32_t capacity, uint32_t* bytes);
    // Recording: appends one block (a warning when writing fails).
    void writeRawBlock(const uint8_t* data, uint32_t count);

    // Opens the output log (created 0666, truncated), replacing an open one.
    void openOutputLog(const char* path);
    bool hasOutputLog() const { return output_fd_ >= 0; }
    // Appends to the output log (best effort).
    void logOutput(const void* data, uint64_t count);

private:
    int messages_fd_ = -1;
    int data_fd_ = -1;
    int output_fd_ = -1;
};
