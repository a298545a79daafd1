// A peer process's view of shared-memory segments, written with the system
// calls directly (never through the segment functions under test).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvt_test {

// The segment name of a key, as the trace server forms it.
std::string segmentName(uint32_t key);
// Whether a segment of that key exists.
bool segmentExists(uint32_t key);
// The whole segment of that key read as a peer would (empty when missing).
std::vector<uint8_t> readSegment(uint32_t key);
// Creates a segment as the server would (size bytes, filled with fill);
// false when it exists already or cannot be made.
bool createPeerSegment(uint32_t key, uint32_t size, uint8_t fill);
void removePeerSegment(uint32_t key);

}  // namespace kvt_test
