// A raw-trace segment as the trace server makes one for a Decode request:
// the segment "/KVT_<key>" of the given size under a key of its own, zeros
// or the given bytes at its start, removed when the object goes. Made with
// plain system calls, never through the segment functions under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvt_test {

class RawTraceSegment {
public:
    explicit RawTraceSegment(size_t size, const std::vector<uint8_t>& contents = {});
    explicit RawTraceSegment(const std::vector<uint8_t>& contents)
        : RawTraceSegment(contents.size(), contents)
    {
    }
    ~RawTraceSegment();
    RawTraceSegment(const RawTraceSegment&) = delete;
    RawTraceSegment& operator=(const RawTraceSegment&) = delete;

    // The segment was made and holds the contents.
    bool ok() const { return ok_; }
    uint32_t key() const { return key_; }

private:
    uint32_t key_ = 0;
    bool ok_ = false;
};

}  // namespace kvt_test
