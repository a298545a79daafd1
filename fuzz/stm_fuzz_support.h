// A reformatter for the STM decoding fuzz targets: every operation is
// accepted, and every message is formatted through the project's format
// engine, so that the message texts and their arguments are exercised too.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"
#include "shared/gen_format.h"

namespace stm_fuzz {

class QuietReformatter : public TracePluginReformatterOps {
public:
    uint64_t operations = 0;
    bool shingle = false;

    bool on_link_sync_error() override { return ++operations != 0; }
    void report_probe_event(int32_t code, const uint8_t* event) override
    {
        operations += event[code & 7] + 1;
    }
    void on_trigger(bool) override { operations++; }
    void on_frame_start() override { operations++; }
    void vadd_message(int32_t, const char* format, va_list args) override
    {
        char buf[512];
        gen_vsnprintf(buf, sizeof buf, format, args);
        operations++;
    }
    void add_marker(uint64_t) override { operations++; }
    void on_absolute_timestamp(uint64_t) override { operations++; }
    void on_status_change(int32_t, uint32_t) override { operations++; }
    void on_status_change_2(int32_t, uint32_t) override { operations++; }
    void on_register_info(uint8_t, uint32_t) override { operations++; }
    void on_trace_start() override { operations++; }
    void on_clock_sync(const uint8_t* event) override { operations += event[7]; }
    void on_protocol_error() override { operations++; }
    void on_discontinuity() override { operations++; }
    void on_autotune() override { operations++; }
    void on_probe_code(uint32_t) override { probe_codes.clear(); }
    void on_itm_stimulus(uint8_t, uint32_t) override { operations++; }
    void on_alternate_trace_id(uint8_t, const uint8_t*, uint8_t) override { operations++; }
    bool shingle_decode() const override { return shingle; }
    void count_problem(TraceProblem) override { ++operations; }
};

inline void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace stm_fuzz
