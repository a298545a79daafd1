/*
 * Keeps one saturating counter per problem kind, indexed by the enum's value. count reports the
 * first problem of a kind after a clear, any and get read the table, and describe joins name and
 * count of each nonzero kind in enum order.
 */
#include "dbserv/trace/trace_plugins/core/trace_problem_counts.h"

#include <limits>

bool TraceProblemCounts::count(TraceProblem kind, uint32_t n)
{
    uint32_t& c = counts_[index(kind)];
    const bool first = c == 0 && n > 0;
    // The count saturates instead of wrapping: with c one below the largest value and n = 5, room
    // is 1 and c stops at the largest value.
    const uint32_t room = std::numeric_limits<uint32_t>::max() - c;
    c += n < room ? n : room;
    return first;
}

bool TraceProblemCounts::any() const
{
    for (uint32_t c : counts_)
        if (c != 0) return true;
    return false;
}

const char* TraceProblemCounts::name(TraceProblem kind)
{
    switch (kind) {
        case TraceProblem::DroppedPacket:
            return "dropped packets";
        case TraceProblem::DroppedMarker:
            return "dropped markers";
        case TraceProblem::DroppedTraceBuffer:
            return "dropped trace buffers";
        case TraceProblem::InvalidId:
            return "invalid IDs";
        case TraceProblem::SkippedFrame:
            return "skipped frames";
        case TraceProblem::DroppedMessage:
            return "dropped messages";
    }
    // Reached only for a value outside the six enumerators, such as one cast from a wider integer.
    return "unknown problem";
}

std::string TraceProblemCounts::describe() const
{
    std::string out;
    for (uint32_t i = 0; i < TRACE_PROBLEM_KINDS; ++i) {
        if (counts_[i] == 0) continue;
        if (!out.empty()) out += ", ";
        out += name(static_cast<TraceProblem>(i));
        out += '=';
        out += std::to_string(counts_[i]);
    }
    return out;
}
