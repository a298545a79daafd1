// The operations through which the frame sources and the stream extractor
// report what a probe injected into its capture: the reformatter's event
// operations and the state they share with it. TracePluginReformatter
// implements them over the plug-in core; the decoding layers below it know
// only this table, so they can be driven (and tested) on their own.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_problem_counts.h"

// One pair of the probe-code list (event subtype 9).
struct ProbeCodePair {
    uint32_t value = 0;
    uint32_t second = 0;
};

class TracePluginReformatterOps {
public:
    virtual ~TracePluginReformatterOps() = default;

    // ---- event operations, in the order of the reformatter's table ----
    [[nodiscard]] virtual bool on_link_sync_error() = 0;
    virtual void report_probe_event(int32_t code, const uint8_t* event) = 0;
    virtual void on_trigger(bool external) = 0;
    virtual void on_frame_start() = 0;
    // A message of the decoded output, dropped while fewer than 128 packet
    // slots are free.
    virtual void vadd_message(int32_t event, const char* format, va_list args) = 0;
    virtual void add_marker(uint64_t time) = 0;
    virtual void on_absolute_timestamp(uint64_t timestamp) = 0;
    virtual void on_status_change(int32_t status, uint32_t pc) = 0;
    virtual void on_status_change_2(int32_t status, uint32_t pc) = 0;
    virtual void on_register_info(uint8_t reg, uint32_t value) = 0;
    virtual void on_trace_start() = 0;
    virtual void on_clock_sync(const uint8_t* event) = 0;
    virtual void on_protocol_error() = 0;
    virtual void on_discontinuity() = 0;
    virtual void on_autotune() = 0;
    virtual void on_probe_code(uint32_t value) = 0;
    virtual void on_itm_stimulus(uint8_t port, uint32_t value) = 0;
    virtual void on_alternate_trace_id(uint8_t id, const uint8_t* bytes, uint8_t count) = 0;
    [[nodiscard]] virtual uint64_t convert_timestamp(uint64_t probe_timestamp) { return probe_timestamp; }
    // A recoverable problem of the trace (a buffer dropped, a frame skipped,
    // ...), counted in the plug-in's problem table. Called where the problem
    // is met, beside the message that reports it; never per byte.
    virtual void count_problem(TraceProblem kind) = 0;

    // The plug-in core's shingle-decode flag (markers at absolute timestamps).
    [[nodiscard]] virtual bool shingle_decode() const = 0;

    // Formats through the project's format engine (its own rules: I64, a
    // 32-bit l) and passes on to vadd_message.
    void add_message(int32_t event, const char* format, ...)
    {
        if (event == kProtocolErrorEvent) protocol_errors_++;
        va_list ap;
        va_start(ap, format);
        vadd_message(event, format, ap);
        va_end(ap);
    }

    // The event number of protocol errors (the probe's link and packet
    // errors, and frames that the sources cannot make sense of).
    static constexpr int32_t kProtocolErrorEvent = 69;
    // Protocol errors reported through add_message since the decode's owner
    // last cleared the count (whether or not their message found room).
    [[nodiscard]] uint32_t protocol_errors() const { return protocol_errors_; }
    void clear_protocol_errors() { protocol_errors_ = 0; }

    // ---- state shared with the frame sources and the extractor ----
    // "ETM Separate Streams": the raw data is a trace data buffer whose
    // streams the probe already separated.
    [[nodiscard]] bool separate_streams() const { return separate_streams_; }
    void set_separate_streams(bool on) { separate_streams_ = on; }
    // The decode's "absolute timestamps supported" answer.
    [[nodiscard]] bool abs_timestamps_supported() const { return abs_timestamps_supported_; }
    void set_abs_timestamps_supported(bool on) { abs_timestamps_supported_ = on; }
    // An absolute timestamp was delivered since the last reset.
    [[nodiscard]] bool abs_timestamp_seen() const { return abs_timestamp_seen_; }
    void set_abs_timestamp_seen(bool seen) { abs_timestamp_seen_ = seen; }
    // Feature switch TraceSpoolExtraTimestampChecks.
    [[nodiscard]] bool extra_timestamp_checks() const { return extra_timestamp_checks_; }
    void set_extra_timestamp_checks(bool on) { extra_timestamp_checks_ = on; }
    // Product switch TraceSeparateMarkerStream (slot 2431, default on), read
    // at configuration.
    [[nodiscard]] bool separate_marker_stream() const { return separate_marker_stream_; }
    void set_separate_marker_stream(bool on) { separate_marker_stream_ = on; }
    // "HSST Tag Byte": 'S' for cores from 30 on, 'M' below, 0 when off.
    [[nodiscard]] uint8_t hsst_tag() const { return hsst_tag_; }
    void set_hsst_tag(uint8_t tag) { hsst_tag_ = tag; }
    // "HSST Frame Start Bit": header bit 4 says that no frame begins.
    [[nodiscard]] bool hsst_frame_start_bit() const { return hsst_frame_start_bit_; }
    void set_hsst_frame_start_bit(bool on) { hsst_frame_start_bit_ = on; }
    // The probe-code list of event subtype 9: a value starts a pair, a
    // second value completes the last pair (none when the list is empty).
    [[nodiscard]] const std::vector<ProbeCodePair>& probe_codes() const { return probe_codes_; }
    void add_probe_code(uint32_t value) { probe_codes_.push_back(ProbeCodePair{value, 0}); }
    void set_probe_code_second(uint32_t value)
    {
        if (!probe_codes_.empty()) probe_codes_.back().second = value;
    }
    void clear_probe_codes() { probe_codes_.clear(); }

private:
    uint32_t protocol_errors_ = 0;
    bool separate_streams_ = false;
    bool abs_timestamps_supported_ = false;
    bool abs_timestamp_seen_ = false;
    bool extra_timestamp_checks_ = false;
    bool separate_marker_stream_ = true;
    uint8_t hsst_tag_ = 0;
    bool hsst_frame_start_bit_ = false;
    std::vector<ProbeCodePair> probe_codes_;
};
