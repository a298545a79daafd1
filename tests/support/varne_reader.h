// Reader of event-log bytes (a dump file, a mapped log file, or a live log
// in memory) for tests. It knows the layout on its own, independently of
// the writer, so that a mistake shared by both cannot pass unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvt_test {

struct VarneHeader {
    uint8_t format[3] = {};
    uint64_t writePos = 0;
    uint8_t busy = 0;
    uint64_t ringStart = 0;
    uint64_t wrapLimit = 0;
    uint32_t tscHigh = 0;
    uint32_t threadId = 0;
    uint64_t prevLapEnd = 0;
    uint8_t inUse = 0;
    uint8_t dumping = 0;
    uint8_t hooksUsed = 0;
    uint64_t startNs = 0;
    uint64_t dumpNs = 0;
    uint64_t startTsc = 0;
    uint64_t dumpTsc = 0;
    uint32_t reserved = 0;
    std::string programPath;  // up to the first NUL, at most 4096 bytes
};

struct VarneRecord {
    uint32_t type = 0;
    uint64_t offset = 0;       // of the record's first byte, from the ring start
    uint32_t length = 0;       // bytes
    bool previousLap = false;  // a survivor of the lap before the last wrap
    uint32_t tsLo = 0;         // not for type 3
    uint64_t tsc = 0;          // full counter (not for type 3)
    std::string category;      // up to the NUL of the run
    uint32_t categoryRun = 0;  // N
    bool hasText = false;      // false when M = 0
    std::string text;          // up to the NUL of the run
    uint32_t textRun = 0;      // M
    uint32_t depth = 0;        // types 18, 19
    uint64_t value = 0;        // raw value bytes: u32, u64, float or double
                               // bits, marker value, hook address, type 3's high word
    float asFloat() const;
    double asDouble() const;
};

struct VarneLog {
    VarneHeader header;
    std::vector<VarneRecord> records;  // newest first
    std::string error;                 // empty when everything read cleanly
    bool ok() const { return error.empty(); }
    // Records oldest first, without the type 3 records.
    std::vector<VarneRecord> events() const;
};

inline constexpr size_t kVarneHeaderBytes = 5816;

// Parses a header block; false (and a reason) when it is short or its
// format bytes are wrong.
bool parseVarneHeader(const uint8_t* data, size_t size, VarneHeader* out, std::string* error);

// Reads the records of a log from its header block and its ring bytes
// (ringSize: bytes available from the ring start). Walks the newest lap
// backward from the write position, then the previous lap from its end,
// stopping at the first record that would start below the write position.
VarneLog readVarneLog(const uint8_t* header, size_t headerSize, const uint8_t* ring, size_t ringSize);

// A dump or map file: header block then ring.
VarneLog readVarneFile(const std::string& path);

// A live log in memory, given its header block's address (the ring lies at
// the header's ring start; its length follows from the wrap limit).
VarneLog readVarneMemory(const void* header);

// Wall-clock nanoseconds since 1970 for a counter value, from the
// (start TSC, start time) and (dump TSC, dump time) pairs; false when the
// header has no second pair.
bool varneWallClockNs(const VarneHeader& header, uint64_t tsc, uint64_t* ns);

}  // namespace kvt_test
