// Reads an STM or IET output file back, independently of the code that wrote
// it, and gives the bytes of every trace source ID.
//
// Frame form: 16-byte CoreSight formatter frames. Even positions 0-14 hold
// an ID change (bit 0 set, ID in bits 7-1) or a data byte whose bit 0 is in
// the auxiliary byte (position 15, bit k for position 2k); odd positions hold
// data bytes. An ID change whose auxiliary bit is set takes effect after the
// next byte; at position 14, where no byte of its frame follows, with the
// next frame. ID 0 is padding, 0x7D a trigger; IDs 125-127 are never
// streams.
//
// Raw-data form: the bytes as they stand, all of one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace stm_test {

// Consecutive bytes of one ID, in file order.
struct FrameRun {
    uint8_t id = 0;
    std::vector<uint8_t> bytes;
};

struct FrameReadResult {
    // Bytes of each stream ID (1-124) in order.
    std::map<uint8_t, std::vector<uint8_t>> streams;
    // Every data byte in file order (padding and trigger bytes included),
    // grouped into runs of one ID.
    std::vector<FrameRun> runs;
    size_t frames = 0;
    size_t paddingBytes = 0;      // bytes of ID 0
    size_t triggers = 0;          // ID changes to 0x7D
    size_t unownedBytes = 0;      // bytes before the first ID change
    size_t redundantChanges = 0;  // ID changes to the ID already in force
    // What makes the file unsound: a trailing partial frame, a delayed ID
    // change at position 14 (there is no next byte in its frame to wait
    // for, and the writer never puts one there; the change is still made),
    // padding bytes that are not 0. Each entry names the file offset.
    std::vector<std::string> problems;
    bool valid() const { return problems.empty(); }
};

// The frames in data[0, size); the ID in force starts as none.
FrameReadResult readFrames(const uint8_t* data, size_t size);
inline FrameReadResult readFrames(const std::vector<uint8_t>& data)
{
    return readFrames(data.data(), data.size());
}

enum class OutputForm { Frames, RawData };

// Reads a file of either form; the raw-data form is given to rawId. A file
// that cannot be read gives a problem and nothing else.
FrameReadResult readOutputFile(const std::string& path, OutputForm form, uint8_t rawId = 0);

}  // namespace stm_test
