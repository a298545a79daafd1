// The task-information file: a binary form of TraceAppInfo with a writer
// (file version 6) and a reader of versions 0 to 6, in the host's byte
// order (little-endian) with an optional swap of every field on reading.
// The streams are small interfaces so that files and memory both serve.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Where the writer puts its bytes.
class TaskInfoWriteStream {
public:
    virtual ~TaskInfoWriteStream() = default;
    // Bytes written (fewer on an error).
    virtual size_t write(const void* bytes, size_t count) = 0;
};

// Where the reader takes its bytes from.
class TaskInfoReadStream {
public:
    virtual ~TaskInfoReadStream() = default;
    // Bytes read (fewer at the end).
    virtual size_t read(void* bytes, size_t count) = 0;
    // Moves the position by delta; false when that leaves the data.
    virtual bool seekRelative(int64_t delta) = 0;
    // Bytes left to read.
    virtual uint64_t remaining() const = 0;
    // A memory range of flag 0x20 may be redirected: true with another host
    // file name (new text through gen_alloc, or null for none) and an offset
    // to add. The default keeps every range as it is.
    virtual bool redirectRange(const char* host_exec_name, char** new_name, uint64_t* add_offset);
};

// A stdio stream (a FILE the caller owns).
class TaskInfoFileWriter : public TaskInfoWriteStream {
public:
    explicit TaskInfoFileWriter(FILE* file) : file_(file) {}
    size_t write(const void* bytes, size_t count) override;

private:
    FILE* file_;
};

class TaskInfoFileReader : public TaskInfoReadStream {
public:
    explicit TaskInfoFileReader(FILE* file);
    size_t read(void* bytes, size_t count) override;
    bool seekRelative(int64_t delta) override;
    uint64_t remaining() const override;

private:
    FILE* file_;
    uint64_t size_ = 0;
};

// Bytes in memory.
class TaskInfoMemoryWriter : public TaskInfoWriteStream {
public:
    size_t write(const void* bytes, size_t count) override;
    std::string data;
};

class TaskInfoMemoryReader : public TaskInfoReadStream {
public:
    TaskInfoMemoryReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    size_t read(void* bytes, size_t count) override;
    bool seekRelative(int64_t delta) override;
    uint64_t remaining() const override { return size_ - pos_; }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t pos_ = 0;
};

constexpr uint32_t TASK_INFO_FILE_VERSION = 6;
constexpr uint32_t TASK_INFO_VERSION_FLAG = 0x80000000u;
constexpr uint16_t TASK_INFO_TASK_RECORD_VERSION = 1003;
constexpr uint16_t TASK_INFO_SPACE_RECORD_VERSION = 1005;
constexpr uint32_t TASK_INFO_SPACE_MAGIC = 0xAB0CD0EFu;
constexpr size_t TASK_INFO_WRITE_BUFFER = 16384;
// Flag of a memory range whose file the stream may redirect.
constexpr uint32_t TASK_INFO_RANGE_REDIRECT = 0x20;
