// Probe captures (parallel packets, HSST chunks, on-chip frames) through
// their frame sources, whose injected events the plug-in core's reformatter
// handles, with the options taken from the first two input bytes:
// no read outside the capture, every frame whole (16 bytes, an end index
// of at most 15, 16 timestamps when there are any), and the same frames
// whether the capture comes in one call or split where the format allows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../stm_fuzz_support.h"
#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"

namespace {

using Frames = std::vector<uint8_t>;

struct Options {
    int kind = 0;  // 0 parallel, 1 HSST, 2 on-chip
    bool useTimestamps = false;
    bool verify = false;
    bool absolute = false;
    uint8_t reformatter = 0;  // stm_fuzz::reformatter's options
};

void pull(Abstract_CoreSight_Frame_Source& src, Frames& out)
{
    for (int guard = 0; guard < 1 << 20; guard++) {
        const uint8_t* f = nullptr;
        uint64_t* ts = nullptr;
        uint32_t raw = 0;
        src.GetNextCoresightFrame(&f, &ts, &raw);
        if (!f) return;
        uint8_t copy[16];
        std::memcpy(copy, f, 16);  // the whole frame is readable
        stm_fuzz::check(src.get_frame_end() <= 15);
        if (ts) {
            uint64_t sum = 0;
            for (int i = 0; i < 16; i++) sum += ts[i];
            out.push_back(static_cast<uint8_t>(sum));
        }
        out.insert(out.end(), copy, copy + 16);
    }
}

Frames run(const Options& o, const uint8_t* data, size_t size, const std::vector<size_t>& splits)
{
    stm_fuzz::Reformatter& r = stm_fuzz::reformatter(o.reformatter);
    Parallel_CoreSight_Reformatter par;
    HSST_CoreSight_Reformatter hsst;
    ETB_CoreSight_Reformatter etb;
    par.reset();
    hsst.reset();
    Frames out;
    size_t from = 0;
    for (size_t i = 0; i <= splits.size(); i++) {
        size_t to = i < splits.size() ? splits[i] : size;
        // Each call gets its own copy, so that nothing can be read from the
        // caller's buffer after the call.
        std::vector<uint8_t> piece(data + from, data + to);
        const uint8_t* p = piece.empty() ? nullptr : piece.data();
        uint32_t n = static_cast<uint32_t>(piece.size());
        if (o.kind == 0) {
            par.setup(p, n, o.useTimestamps, o.absolute, &r, o.verify, nullptr);
            pull(par, out);
        } else if (o.kind == 1) {
            hsst.setup(p, n, o.useTimestamps, o.absolute, &r, o.verify, nullptr);
            pull(hsst, out);
        } else {
            etb.set_data(p, n);
            pull(etb, out);
        }
        from = to;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    Options o;
    o.kind = data[0] % 3;
    o.useTimestamps = (data[0] & 0x04) != 0;
    o.verify = (data[0] & 0x08) != 0;
    o.absolute = (data[0] & 0x10) != 0;
    o.reformatter = static_cast<uint8_t>(
        ((data[0] & 0x20) ? stm_fuzz::kHsstTag : 0) | ((data[0] & 0x40) ? stm_fuzz::kHsstTagS : 0) |
        ((data[0] & 0x80) ? stm_fuzz::kHsstFrameStartBit : 0) | ((data[1] & 0x80) ? stm_fuzz::kShingle : 0) |
        ((data[1] & 0x40) ? stm_fuzz::kSeparateMarkers : 0) |
        ((data[1] & 0x20) ? stm_fuzz::kRawPacketLines : 0));
    uint8_t splitSeed = data[2];
    data += 3;
    size -= 3;

    Frames whole = run(o, data, size, {});
    // Splits where the format allows them: parallel captures between packets,
    // the others anywhere.
    std::vector<size_t> splits;
    size_t step = 1 + splitSeed % 37;
    if (o.kind == 0) step *= 8;
    for (size_t at = step; at < size; at += step) splits.push_back(at);
    Frames split = run(o, data, size, splits);
    stm_fuzz::check(split == whole);
    return 0;
}
