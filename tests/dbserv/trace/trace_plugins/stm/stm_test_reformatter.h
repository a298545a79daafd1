// A recording reformatter for the decoding layers: every event operation,
// message and marker is written to one log as a line of text, so tests can
// compare what a capture made the decoder report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"
#include "shared/gen_format.h"

namespace stm_decode_test {

class RecordingReformatter : public TracePluginReformatterOps {
public:
    std::vector<std::string> log;
    std::vector<std::string> messages;  // "69 text"
    int frame_starts = 0;
    int protocol_errors = 0;
    bool shingle = false;
    // The problems the decoding layers counted (kept apart from the log).
    TraceProblemCounts problems;

    bool on_link_sync_error() override
    {
        add("link sync error");
        return true;
    }
    void report_probe_event(int32_t code, const uint8_t* e) override
    {
        add("probe " + std::to_string(code) + " " + hex(e));
    }
    void on_trigger(bool external) override { add(external ? "trigger external" : "trigger"); }
    void on_frame_start() override
    {
        frame_starts++;
        add("frame start");
    }
    void vadd_message(int32_t event, const char* format, va_list args) override
    {
        char buf[512];
        gen_vsnprintf(buf, sizeof buf, format, args);
        std::string m = std::to_string(event) + " " + buf;
        messages.push_back(m);
        add("message " + m);
    }
    void add_marker(uint64_t time) override { add("marker " + std::to_string(time)); }
    void on_absolute_timestamp(uint64_t t) override { add("absolute " + std::to_string(t)); }
    void on_status_change(int32_t s, uint32_t pc) override { add(fmt("status %d 0x%08x", s, pc)); }
    void on_status_change_2(int32_t s, uint32_t pc) override { add(fmt("status2 %d 0x%08x", s, pc)); }
    void on_register_info(uint8_t r, uint32_t v) override { add(fmt("register %d 0x%08x", r, v)); }
    void on_trace_start() override { add("trace start"); }
    void on_clock_sync(const uint8_t* e) override { add("clock sync " + hex(e)); }
    void on_protocol_error() override
    {
        protocol_errors++;
        add("protocol error");
    }
    void on_discontinuity() override { add("discontinuity"); }
    void on_autotune() override { add("autotune"); }
    void on_probe_code(uint32_t v) override { add(fmt("probe code %u", v)); }
    void on_itm_stimulus(uint8_t port, uint32_t v) override { add(fmt("itm %u 0x%08x", port, v)); }
    void on_alternate_trace_id(uint8_t id, const uint8_t*, uint8_t count) override
    {
        add(fmt("alternate %u %u", id, count));
    }
    bool shingle_decode() const override { return shingle; }
    void count_problem(TraceProblem kind) override { static_cast<void>(problems.count(kind)); }

    // Lines of the log that are not messages.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const auto& l : log) {
            if (l.rfind("message ", 0) != 0) out.push_back(l);
        }
        return out;
    }

    static std::string hex(const uint8_t* e)
    {
        std::string s;
        for (int i = 0; i < 8; i++) s += fmt("%02x", e[i]);
        return s;
    }
    template <typename... A>
    static std::string fmt(const char* f, A... a)
    {
        char buf[256];
        gen_snprintf(buf, sizeof buf, f, a...);
        return buf;
    }

private:
    void add(const std::string& s) { log.push_back(s); }
};

// One frame as a source returned it.
struct SourcedFrame {
    std::vector<uint8_t> bytes;
    uint8_t end = 15;
    uint32_t raw_offset = 0;
    std::vector<uint64_t> timestamps;  // empty when the source gave none
};

// The next frame the source yields into *sf; false when it has none.
inline bool pullFrame(Abstract_CoreSight_Frame_Source& src, SourcedFrame* sf)
{
    const uint8_t* f = nullptr;
    uint64_t* ts = nullptr;
    uint32_t raw = 0;
    src.GetNextCoresightFrame(&f, &ts, &raw);
    if (!f) return false;
    sf->bytes.assign(f, f + 16);
    sf->end = src.get_frame_end();
    sf->raw_offset = raw;
    if (ts) sf->timestamps.assign(ts, ts + 16);
    return true;
}

// Every frame the source yields for its current data.
inline std::vector<SourcedFrame> pullFrames(Abstract_CoreSight_Frame_Source& src)
{
    std::vector<SourcedFrame> out;
    for (SourcedFrame sf; pullFrame(src, &sf); sf = SourcedFrame()) out.push_back(sf);
    return out;
}

inline std::vector<uint8_t> concat(const std::vector<SourcedFrame>& frames)
{
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    return out;
}

}  // namespace stm_decode_test
