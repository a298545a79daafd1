// TraceTimeTagCorrector: the time-tag corrections applied to instruction
// packets while a decode stores them in an output buffer.
//
// - Cycle distribution (smoothing mode 1 or 2): instructions that share a
//   time tag form a window; when a new tag arrives (or the window is
//   flushed) the window's instructions are given evenly spaced tags.
// - The sleep adjustment: a jump of the time tags beyond a threshold is held
//   back for a number of instructions, or moved back to a sleep event that
//   came shortly before it; the threshold may adapt (dynamic mode).
// - Cycle smoothing: a cycle count reported after a run of zero-cycle
//   instructions is shared out over the run.
// - Strictly increasing time tags for bytestream output.
//
// The corrector keeps pointers into the current packet buffer (the open
// window, the cycle run, the sleep position); `forgetPackets` drops them
// when the buffers go. A stop at a marker waits for open work (the
// TP_PENDING_* bits of trace_plugin.h); a step that completes such work
// returns its bits, which the plug-in clears from its pending-stop mask.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/ts_packet_buf.h"
#include "dbserv/trace/ts_types.h"

// Bits of the pending-stop mask: work that must complete before a stop at a
// marker takes effect.
enum : uint32_t {
    TP_PENDING_SMOOTHING_WINDOW = 1,  // a cycle-distribution window is open
    TP_PENDING_CYCLE_RUN = 2,         // a cycle-smoothing run is open
    TP_PENDING_SLEEP_ADJUST = 4,      // a sleep adjustment is in progress
};

// States of the sleep adjustment.
enum : uint32_t {
    TP_SLEEP_IDLE = 0,
    TP_SLEEP_HOLDING = 1,        // holding the time after a jump
    TP_SLEEP_WAITING = 2,        // waiting after a sleep event
    TP_SLEEP_EVENT_HOLDING = 3,  // a sleep event arrived while holding
    TP_SLEEP_END_NEXT = 4,       // end the hold at the next instruction
};

// What a cycle-smoothing step leaves to the caller.
struct TraceCycleSmoothingStep {
    uint32_t finished = 0;         // TP_PENDING_* bits of the work it completed
    uint32_t internal_errors = 0;  // inconsistencies found in the run (to be reported)
};

class TraceTimeTagCorrector {
public:
    // ---- Settings ------------------------------------------------------------

    // 0 off; 1 and 2 differ in how a flushed window is spread.
    void setSmoothingMode(uint32_t mode) { smoothing_mode_ = mode; }
    uint32_t smoothingMode() const { return smoothing_mode_; }
    // The sleep adjustment: on/off, instructions a jump is held for, the
    // instructions a sleep event waits for a jump, the jump threshold.
    void configureSleepAdjust(bool on, uint32_t hold_limit, uint32_t limit, uint64_t threshold);
    bool sleepAdjust() const { return sleep_adjust_; }
    // Dynamic mode: the threshold grows by 5 % after a hold that ran out and
    // shrinks by 5 % after a wait that ran out.
    void setSleepDynamic(bool on) { sleep_dynamic_ = on; }
    bool sleepDynamic() const { return sleep_dynamic_; }
    void setCycleSmoothing(bool on) { cycle_smoothing_ = on; }
    bool cycleSmoothing() const { return cycle_smoothing_; }

    uint32_t sleepState() const { return sleep_state_; }
    uint64_t sleepThreshold() const { return sleep_threshold_; }
    bool windowOpen() const { return win_first_ != nullptr; }
    bool cycleRunOpen() const { return cycle_run_first_ != nullptr; }
    // Whether the next window's start tag is still the one before a gap
    // (armed by a flush, cleared by the first different tag).
    bool ignoresPreGapTimeTag() const { return ignore_pregap_ts_; }

    // ---- Stops, chunks and buffers -------------------------------------------

    // The TP_PENDING_* bits of the open work (the sleep adjustment only
    // with with_sleep).
    uint32_t openWork(bool with_sleep) const;
    // A stop at a marker was requested: in smoothing mode 1 the next window
    // completes only at the second distribution.
    void stopAtMarkerRequested() { window_flushed_while_stopping_ = false; }
    // A new chunk: no window, cycle run or sleep position carried over.
    void startChunk();
    // The output buffer was emptied: no window or cycle run carried over
    // (the sleep position is kept).
    void outputReset();
    // The output buffers are gone: no pointer into them is kept.
    void forgetPackets();

    // ---- Cycle distribution --------------------------------------------------

    // Closes the windows (nothing spread); arm: ignore the start tag before
    // the next gap.
    void resetCycleSmoothing(bool arm);
    // Spreads the open window and resets (armed). stopping: a stop at a
    // marker is pending. Returns the completed TP_PENDING_* bits.
    [[nodiscard]] uint32_t flushCycleDistribution(TS_Packet_Buf* buf, bool stopping);
    // The stored instruction p with time tag t; previous_tag is the tag of
    // the instruction before it. Returns the completed TP_PENDING_* bits.
    [[nodiscard]] uint32_t cycleDistributionTakes(TS_Packet_Buf* buf, TS_Packet* p, uint64_t t,
                                                  uint64_t previous_tag, bool stopping);

    // ---- Sleep adjustment ----------------------------------------------------

    // Starts over at the next time tag (with_base: the threshold back to its
    // configured value). Returns the completed TP_PENDING_* bits.
    [[nodiscard]] uint32_t resetTimestampInterpolation(bool with_base);
    // Ends a hold or a wait. Returns the completed TP_PENDING_* bits.
    [[nodiscard]] uint32_t endSleepAdjust();
    // A sleep event at position (the buffer's cursor; null: none).
    void sleepEvent(TS_Packet* position);
    // The time tag an instruction with tag t is given; the completed
    // TP_PENDING_* bits are added to *finished.
    uint64_t sleepAdjustTimetag(TS_Packet_Buf* buf, uint64_t t, uint32_t* finished);

    // ---- Cycle smoothing -----------------------------------------------------

    // The stored instruction p: a zero count extends the run, another count
    // is shared out over the run and p opens the next run.
    TraceCycleSmoothingStep cycleSmoothingTakes(TS_Packet_Buf* buf, TS_Packet* p);

    // ---- Strictly increasing time tags ---------------------------------------

    // Every time tag becomes greater than the one before it (carried from
    // call to call; all ones stays all ones).
    void makeTimeTagsIncreasing(TS_Packet* packets, uint32_t count);
    // The next call starts with no time tag before it.
    void restartIncreasingTimeTags() { mono_ = {}; }

private:
    uint32_t distributeTimestamps(TS_Packet_Buf* buf, uint64_t t, bool flush, bool stopping);
    static void refreshMarkerTimetags(TS_Packet_Buf* buf);

    uint32_t smoothing_mode_ = 0;
    bool sleep_adjust_ = false;
    bool sleep_dynamic_ = false;
    bool cycle_smoothing_ = false;
    bool window_flushed_while_stopping_ = false;
    bool ignore_pregap_ts_ = false;

    // Cycle distribution: the open window and the one closed before it.
    TS_Packet* win_first_ = nullptr;
    int32_t win_count_ = 0;
    uint64_t win_start_ = 0;
    uint64_t win_last_ = 0;
    TS_Packet* prev_win_first_ = nullptr;
    int32_t prev_win_count_ = 0;
    uint64_t prev_win_start_ = 0;
    int32_t closed_windows_ = 0;

    // Sleep adjustment.
    bool sleep_ts_seen_ = false;
    uint64_t sleep_last_ = 0;
    uint64_t sleep_held_ = 0;
    uint32_t sleep_count_ = 0;
    uint32_t sleep_hold_limit_ = 0;
    uint32_t sleep_limit_ = 0;
    uint64_t sleep_base_threshold_ = 0;
    uint64_t sleep_threshold_ = 0;
    TS_Packet* sleep_position_ = nullptr;
    uint32_t sleep_state_ = TP_SLEEP_IDLE;

    // Cycle smoothing: the open run of zero-cycle instructions.
    TS_Packet* cycle_run_first_ = nullptr;
    uint32_t cycle_run_length_ = 0;

    // Strictly increasing time tags.
    struct Increasing {
        bool seen = false;
        uint64_t last = 0;
    };
    Increasing mono_;
};
