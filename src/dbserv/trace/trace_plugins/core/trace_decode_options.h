// TraceDecodeOptions: the decode settings a Configure gives (gap
// reconstruction and its aggressiveness, reading opcodes from the target,
// aborting when an opcode cannot be read, random decompression, raw-packet
// display, the largest gap to fill), with the rules configuration applies
// to them. The decode reads them; only configuration and the gap walk change
// them.
#pragma once

#include <cstdint>

// The settings of a Configure request besides the option list.
struct TracePluginDecodeOptions {
    bool reconstruct_gaps = false;
    uint32_t reconstruction_aggressiveness = 0;
    bool read_target_opcodes = false;
    bool abort_on_opcode_failure = false;
    bool in_random_decompression = false;
    bool display_raw_packets = false;
    bool max_gap_set = false;  // max_gap is kept when not set
    uint32_t max_gap = 0;
};

class TraceDecodeOptions {
public:
    // The largest gap filled until a Configure gives one.
    static constexpr uint32_t kDefaultMaxGap = 40;

    // Takes a Configure's settings; the largest gap only when it is given.
    void apply(const TracePluginDecodeOptions& options);
    // Configuration's rule: validation always reconstructs gaps; otherwise
    // gaps are reconstructed only when asked for and the trace has gaps.
    void applyConfigureRule(bool validation_mode, bool trace_has_gaps);
    // Validation starts: gaps are reconstructed.
    void forceGapReconstruction() { reconstruct_gaps_ = true; }

    // While the gap walk runs no opcode is read from the target and a
    // missing one aborts nothing; the settings come back when the scope ends.
    class TargetReadsOff {
    public:
        explicit TargetReadsOff(TraceDecodeOptions& options)
            : options_(options), read_(options.read_target_opcodes_), abort_(options.abort_on_opcode_failure_)
        {
            options.read_target_opcodes_ = false;
            options.abort_on_opcode_failure_ = false;
        }
        ~TargetReadsOff()
        {
            options_.read_target_opcodes_ = read_;
            options_.abort_on_opcode_failure_ = abort_;
        }
        TargetReadsOff(const TargetReadsOff&) = delete;
        TargetReadsOff& operator=(const TargetReadsOff&) = delete;

    private:
        TraceDecodeOptions& options_;
        bool read_;
        bool abort_;
    };

    bool reconstructGaps() const { return reconstruct_gaps_; }
    uint32_t reconstructionAggressiveness() const { return reconstruction_aggressiveness_; }
    bool readTargetOpcodes() const { return read_target_opcodes_; }
    bool abortOnOpcodeFailure() const { return abort_on_opcode_failure_; }
    bool inRandomDecompression() const { return in_random_decompression_; }
    bool displayRawPackets() const { return display_raw_packets_; }
    uint32_t maxGap() const { return max_gap_; }

private:
    bool reconstruct_gaps_ = false;
    uint32_t reconstruction_aggressiveness_ = 0;
    bool read_target_opcodes_ = false;
    bool abort_on_opcode_failure_ = false;
    bool in_random_decompression_ = false;
    bool display_raw_packets_ = false;
    uint32_t max_gap_ = kDefaultMaxGap;
};
