// Pieces shared by the STM decode benchmarks: a reformatter whose
// operations do nothing and the synthesis of on-chip formatter frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"

namespace stm_bench {

class NullReformatter : public TracePluginReformatterOps {
public:
    bool on_link_sync_error() override { return true; }
    void report_probe_event(int32_t, const uint8_t*) override {}
    void on_trigger(bool) override {}
    void on_frame_start() override {}
    void vadd_message(int32_t, const char*, va_list) override {}
    void add_marker(uint64_t) override {}
    void on_absolute_timestamp(uint64_t) override {}
    void on_status_change(int32_t, uint32_t) override {}
    void on_status_change_2(int32_t, uint32_t) override {}
    void on_register_info(uint8_t, uint32_t) override {}
    void on_trace_start() override {}
    void on_clock_sync(const uint8_t*) override {}
    void on_protocol_error() override {}
    void on_discontinuity() override {}
    void on_autotune() override {}
    void on_probe_code(uint32_t) override {}
    void on_itm_stimulus(uint8_t, uint32_t) override {}
    void on_alternate_trace_id(uint8_t, const uint8_t*, uint8_t) override {}
    bool shingle_decode() const override { return false; }
};

// Frames in which every ID carries `stream` repeated; frame k carries an ID
// change to ids[k % n] at position 0 and 14 data bytes of that ID's stream
// (bit 0 of the even ones in the aux byte).
inline std::vector<uint8_t> makeFrames(size_t bytes, const std::vector<uint8_t>& ids,
                                       const std::vector<uint8_t>& stream)
{
    std::vector<uint8_t> out;
    out.reserve(bytes);
    std::vector<size_t> next(ids.size(), 0);
    for (size_t k = 0; out.size() + 16 <= bytes; k++) {
        size_t& s = next[k % ids.size()];
        uint8_t f[16] = {};
        f[0] = static_cast<uint8_t>(ids[k % ids.size()] * 2 + 1);
        for (unsigned pos = 1; pos < 15; pos++) {
            uint8_t b = stream[s++ % stream.size()];
            if ((pos & 1) == 0) {
                f[15] = static_cast<uint8_t>(f[15] | ((b & 1) << (pos / 2)));
                b &= 0xFE;
            }
            f[pos] = b;
        }
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

}  // namespace stm_bench
