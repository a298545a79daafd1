// TraceProblemCounts: the recoverable trace problems of a decode, counted by
// kind in one table. A decode layer that meets such a problem goes on (the
// packet or marker is lost, the frame skipped) and counts it here; the
// first of a kind since the table was cleared is the one to warn about.
// Tests and the debug output read the counts by kind.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum class TraceProblem : uint32_t {
    DroppedPacket,       // a packet found the output buffer full
    DroppedMarker,       // a marker found the marker area full (or none)
    DroppedTraceBuffer,  // a separate-streams trace data buffer refused, or too big for its stream
    InvalidId,           // a stream ID the decode has no parser for
    SkippedFrame,        // a formatter frame past the decode's end position, not unpacked
    DroppedMessage,      // a message of the decoded output without the packet slots it needs
};
constexpr uint32_t TRACE_PROBLEM_KINDS = 6;

class TraceProblemCounts {
public:
    // Counts n problems of the kind (the count stops at its largest value);
    // true when they are the first of the kind since the last clear.
    bool count(TraceProblem kind, uint32_t n = 1);
    uint32_t get(TraceProblem kind) const { return counts_[index(kind)]; }
    bool any() const;
    void clear() { counts_ = {}; }

    // The kind's name in the debug output ("dropped packets", ...).
    static const char* name(TraceProblem kind);
    // "name=count" of every kind counted, comma-separated; empty when none.
    std::string describe() const;

private:
    static uint32_t index(TraceProblem kind) { return static_cast<uint32_t>(kind); }
    std::array<uint32_t, TRACE_PROBLEM_KINDS> counts_{};
};
