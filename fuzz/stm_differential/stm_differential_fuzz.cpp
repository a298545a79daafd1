// One random capture decoded both ways: by the program's STM decoder and by
// the reference decoder of the test tree. The first bytes choose the sink,
// the output, one to four IDs, probe timestamps, the extra timestamp checks,
// shingle decode, the cut points and whether raw packets are shown; the rest
// is the capture. A capture of separated streams is cut where its trace data
// buffers end (each buffer's blocks as their sizes give them; what does not
// make a whole buffer is the last chunk). Any difference in output files,
// markers, stop reasons, errors, events or messages is a finding. Blocks of
// 64 KiB and more are kept from input to input (fuzz_large_blocks.h): the
// decoders' stream buffers and scratch would otherwise be mapped, faulted in
// and cleared anew at every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fuzz_large_blocks.h"
#include "../fuzz_scratch.h"
#include "shared/gen_switch.h"
#include "stm_differential.h"

namespace {

// Messages formatted per decode; the rest are compared by their event codes.
constexpr size_t kFormattedMessages = 64;

const std::string& workDir()
{
    return kvt_fuzz::scratchDir("stm_differential");
}

// The ends of the trace data buffers of a capture of separated streams with
// `streams` streams (a buffer is streams + 2 blocks, each a 32-bit
// little-endian size and its bytes), at most 8, added to ends.
void bufferEnds(const std::vector<uint8_t>& capture, size_t streams, std::vector<size_t>& ends)
{
    size_t off = 0;
    while (off < capture.size() && ends.size() < 8) {
        size_t at = off;
        for (size_t b = 0; b < streams + 2; b++) {
            if (capture.size() - at < 4) return;
            const size_t n = static_cast<size_t>(capture[at]) | (static_cast<size_t>(capture[at + 1]) << 8) |
                             (static_cast<size_t>(capture[at + 2]) << 16) |
                             (static_cast<size_t>(capture[at + 3]) << 24);
            at += 4;
            if (n > capture.size() - at) return;
            at += n;
        }
        off = at;
        if (off < capture.size()) ends.push_back(off);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool hooks = (kvt_fuzz::LargeBlocks::install(), true);
    static_cast<void>(hooks);
    if (size < 4 || size > 65536) return 0;
    stm_diff::DiffCase dc;
    dc.sink = static_cast<stm_diff::Sink>(data[0] & 3);
    dc.output = static_cast<stm_diff::Output>((data[0] >> 2) & 3);
    dc.probe_timestamps = (data[0] & 0x10) != 0;
    dc.abs_timestamps = (data[0] & 0x20) != 0;
    dc.extra_timestamp_checks = (data[0] & 0x40) != 0;
    dc.shingle = (data[0] & 0x80) != 0;
    dc.formatted_messages = kFormattedMessages;
    const size_t id_count = 1 + (data[1] & 3);
    // A set bit repeats the first ID (a set-up error).
    for (size_t i = 0; i < id_count; i++)
        dc.ids.push_back(static_cast<uint8_t>(((data[1] >> (2 + i)) & 1) ? 0x10 : 0x10 + i));
    const size_t cuts = data[2] & 3;
    dc.raw_packets_shown = (data[2] & 4) != 0;
    // The capture and its cut points in vectors kept from input to input.
    static std::vector<uint8_t> capture;
    static std::vector<size_t> splits;
    capture.assign(data + 4, data + size);
    splits.clear();
    if (dc.sink == stm_diff::Sink::SeparateStreams) bufferEnds(capture, id_count, splits);
    for (size_t i = 0; i < cuts && dc.sink != stm_diff::Sink::SeparateStreams; i++) {
        size_t at = capture.size() * (i + 1) / (cuts + 1) + (data[3] >> (2 * i) & 3);
        if (at > capture.size()) at = capture.size();
        if (!splits.empty() && at < splits.back()) at = splits.back();
        splits.push_back(at);
    }
    dc.chunks = stm_test::chunkAt(capture, splits);
    for (size_t i = 0; i < dc.chunks.size(); i++)
        dc.start_cookie.push_back(i == 0 || ((data[3] >> i) & 1) != 0);
    // The switch of the extra timestamp checks stays as the last input left
    // it and changes only when an input asks for the other value (the
    // comparison then finds it set and leaves it): setting it for one input
    // and back after it printed two warnings each time.
    const int checks = dc.extra_timestamp_checks ? 1 : 0;
    if (GSwitch_Get(&gsw_TraceSpoolExtraTimestampChecks) != checks)
        GSwitch_Set(&gsw_TraceSpoolExtraTimestampChecks, checks);
    const std::string diff = stm_diff::compareDecodes(dc, workDir());
    if (!diff.empty()) {
        fprintf(stderr, "STM decoders differ: %s\n", diff.c_str());
        abort();
    }
    return 0;
}
