/*
 * Corrects the time tags and cycle counts of stored instruction packets as a decode fills the
 * output buffer: it spreads each window of equal time tags over the time up to the next tag, holds
 * back or moves tag jumps around sleep events, shares a cycle count over the zero-cycle run before
 * it, and forces tags to rise for bytestream output. Each step that closes open work returns
 * TP_PENDING_* bits for the plug-in's pending-stop mask. The stored packet pointers stay valid
 * only until startChunk, outputReset or forgetPackets drops them.
 */
#include "dbserv/trace/trace_plugins/core/trace_timetag_corrector.h"

#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "shared/gen_switch.h"

// ---- Settings ------------------------------------------------------------------

void TraceTimeTagCorrector::configureSleepAdjust(bool on, uint32_t hold_limit, uint32_t limit,
                                                 uint64_t threshold)
{
    sleep_adjust_ = on;
    sleep_hold_limit_ = hold_limit;
    sleep_limit_ = limit;
    sleep_base_threshold_ = threshold;
    // The working threshold starts at the configured value; dynamic mode moves it later, and
    // resetTimestampInterpolation(true) brings it back.
    sleep_threshold_ = threshold;
}

// ---- Stops, chunks and buffers ---------------------------------------------------

uint32_t TraceTimeTagCorrector::openWork(bool with_sleep) const
{
    // A pending stop at a marker waits for each bit set here.
    uint32_t mask = 0;
    if (win_first_) mask |= TP_PENDING_SMOOTHING_WINDOW;
    if (cycle_run_first_) mask |= TP_PENDING_CYCLE_RUN;
    if (with_sleep && sleep_state_ != TP_SLEEP_IDLE) mask |= TP_PENDING_SLEEP_ADJUST;
    return mask;
}

void TraceTimeTagCorrector::startChunk()
{
    // Also clears the sleep position, which outputReset keeps.
    outputReset();
    sleep_position_ = nullptr;
}

void TraceTimeTagCorrector::outputReset()
{
    resetCycleSmoothing(false);
    cycle_run_first_ = nullptr;
    cycle_run_length_ = 0;
}

void TraceTimeTagCorrector::forgetPackets()
{
    win_first_ = nullptr;
    prev_win_first_ = nullptr;
    cycle_run_first_ = nullptr;
    sleep_position_ = nullptr;
}

// ---- Cycle distribution --------------------------------------------------------

void TraceTimeTagCorrector::resetCycleSmoothing(bool arm)
{
    win_first_ = nullptr;
    win_count_ = 0;
    win_start_ = 0;
    win_last_ = 0;
    prev_win_first_ = nullptr;
    prev_win_count_ = 0;
    prev_win_start_ = 0;
    closed_windows_ = 0;
    ignore_pregap_ts_ = arm;
}

uint32_t TraceTimeTagCorrector::flushCycleDistribution(TS_Packet_Buf* buf, bool stopping)
{
    // The spread must come before the reset, which clears the window it reads.
    const uint32_t finished = distributeTimestamps(buf, 0, true, stopping);
    resetCycleSmoothing(true);
    return finished;
}

uint32_t TraceTimeTagCorrector::cycleDistributionTakes(TS_Packet_Buf* buf, TS_Packet* p, uint64_t t,
                                                       uint64_t previous_tag, bool stopping)
{
    // The first instruction opens a window; the pre-gap flag is dropped as soon as a tag differs
    // from the one before.
    if (!win_first_) {
        if (ignore_pregap_ts_ && previous_tag != t) ignore_pregap_ts_ = false;
        win_first_ = p;
        win_count_ = 1;
        win_start_ = t;
        win_last_ = t;
    } else if (t != win_last_) {
        // A new tag closes the window and spreads it over the time up to t.
        return distributeTimestamps(buf, t, false, stopping);
    } else {
        ++win_count_;
    }
    return 0;
}

uint32_t TraceTimeTagCorrector::distributeTimestamps(TS_Packet_Buf* buf, uint64_t t, bool flush,
                                                     bool stopping)
{
    uint32_t finished = 0;
    // In mode 1 the first distribution after a marker stop only sets the flag, so the window
    // completes at the second one; in other modes it completes at once.
    if (stopping) {
        if (smoothing_mode_ == 1 && !window_flushed_while_stopping_)
            window_flushed_while_stopping_ = true;
        else
            finished = TP_PENDING_SMOOTHING_WINDOW;
    }
    if (!buf || !win_first_) return finished;

    TS_Packet* first = win_first_;
    uint64_t count = win_count_ > 0 ? static_cast<uint64_t>(win_count_) : 0;
    uint64_t start = 0;
    uint64_t end = 0;
    // Example: window start 100, four instructions, new tag 120, giving step 5 and tags 100, 105,
    // 110, 115. With the pre-gap flag and the switch on, the window starts at t instead: 120 to
    // 124.
    if (!flush) {
        if (ignore_pregap_ts_ && GSwitch_Get(&gsw_TSSmoothIgnorePreGapTS)) {
            ignore_pregap_ts_ = false;
            start = t;
            end = t + count;
        } else {
            start = win_start_;
            end = t;
        }
    } else if (prev_win_first_) {
        first = prev_win_first_;
        count += prev_win_count_ > 0 ? static_cast<uint64_t>(prev_win_count_) : 0;
        if (closed_windows_ > 1) {
            start = prev_win_start_;
            end = win_last_;
        } else {
            start = win_start_;
            end = start + count;
        }
    } else {
        start = win_start_;
        end = start + count;
    }

    // The open window becomes the previous one, and the new window opens at the buffer's last
    // instruction, starting where this spread ended.
    prev_win_count_ = win_count_;
    prev_win_start_ = win_start_;
    prev_win_first_ = win_first_;
    ++closed_windows_;
    win_first_ = buf->last_inst_packet;
    win_count_ = 1;
    win_start_ = end;
    win_last_ = t;

    // Outside mode 1 a flush leaves one instruction out of the count: a count of 3 from start 50
    // spans 50 to 53 with step 3/2 = 1.
    if (smoothing_mode_ != 1 && flush) {
        if (count <= 1) return finished;
        --count;
    }
    if (count == 0) return finished;
    // Time tags that go backwards are given no spread rather than a wrapped
    // step.
    const uint64_t step = end > start ? (end - start) / count : 0;
    TS_Packet* stop = buf->last_inst_packet;
    // The last instruction packet is spread too only in a mode 1 flush; otherwise it belongs to
    // the new window.
    if (smoothing_mode_ == 1 && flush && stop) ++stop;
    // A window that no longer lies inside the buffer is left unchanged.
    if (!stop || first < buf->begin || first >= buf->cursor) return finished;
    if (stop > buf->cursor) stop = buf->cursor;
    uint64_t tag = start;
    for (TS_Packet* p = first; p < stop; ++p) {
        if (p->type != TS_PKT_INSTRUCTION) continue;
        p->u.instr.timetag = tag;
        tag += step;
    }
    if (trace_product_switch(XSW_TraceSeparateMarkerStream)) refreshMarkerTimetags(buf);
    return finished;
}

void TraceTimeTagCorrector::refreshMarkerTimetags(TS_Packet_Buf* buf)
{
    if (!buf->marker_base) return;
    const uint32_t n = buf->packetCount();
    for (TS_Marker* m = buf->marker_read; m < buf->marker_cursor; ++m) {
        // Each unread marker gets the first time tag at or after its packet and the last one
        // before it.
        for (uint64_t i = m->start_pnum; i < n; ++i) {
            if (TS_Packet_has_timestamp(&buf->begin[i])) {
                m->next_timetag = TS_Packet_get_timestamp(&buf->begin[i]);
                break;
            }
        }
        if (m->start_pnum != 0) {
            for (uint64_t i = m->start_pnum < n ? m->start_pnum : n; i-- > 0;) {
                if (TS_Packet_has_timestamp(&buf->begin[i])) {
                    m->last_timetag = TS_Packet_get_timestamp(&buf->begin[i]);
                    break;
                }
            }
        }
    }
    // Markers handled here are not visited again on later calls.
    buf->marker_read = buf->marker_cursor;
}

// ---- Sleep adjustment -------------------------------------------------------------

uint32_t TraceTimeTagCorrector::resetTimestampInterpolation(bool with_base)
{
    // The next time tag is recorded as a fresh start and not compared with the last one.
    sleep_ts_seen_ = false;
    const uint32_t finished = endSleepAdjust();
    if (with_base) sleep_threshold_ = sleep_base_threshold_;
    return finished;
}

uint32_t TraceTimeTagCorrector::endSleepAdjust()
{
    sleep_state_ = TP_SLEEP_IDLE;
    return TP_PENDING_SLEEP_ADJUST;
}

void TraceTimeTagCorrector::sleepEvent(TS_Packet* position)
{
    // A sleep event during a hold only marks it: the hold then ends at the instruction after next.
    if (sleep_state_ == TP_SLEEP_HOLDING) {
        sleep_state_ = TP_SLEEP_EVENT_HOLDING;
    } else {
        sleep_state_ = TP_SLEEP_WAITING;
        sleep_position_ = position;
        sleep_count_ = 0;
    }
}

uint64_t TraceTimeTagCorrector::sleepAdjustTimetag(TS_Packet_Buf* buf, uint64_t t, uint32_t* finished)
{
    // The first tag after a reset is only recorded.
    if (!sleep_ts_seen_) {
        sleep_last_ = t;
        sleep_ts_seen_ = true;
        return t;
    }
    const bool was_idle = sleep_state_ == TP_SLEEP_IDLE;
    if (sleep_state_ == TP_SLEEP_HOLDING || sleep_state_ == TP_SLEEP_WAITING) ++sleep_count_;
    // Limits are checked before the switch, so an ended hold or wait goes on as idle with
    // sleep_last_ equal to t and cannot start a new hold on this tag. Example with dynamic mode: a
    // threshold of 1000 becomes 1050 after a hold and 950 after a wait.
    if (sleep_state_ == TP_SLEEP_HOLDING && sleep_count_ >= sleep_hold_limit_) {
        if (sleep_dynamic_)
            sleep_threshold_ = static_cast<uint64_t>(static_cast<double>(sleep_threshold_) * 1.05);
        *finished |= endSleepAdjust();
        sleep_last_ = t;
    } else if (sleep_state_ == TP_SLEEP_WAITING && sleep_count_ >= sleep_limit_) {
        if (sleep_dynamic_)
            sleep_threshold_ = static_cast<uint64_t>(static_cast<double>(sleep_threshold_) * 0.95);
        *finished |= endSleepAdjust();
        sleep_last_ = t;
    }

    switch (sleep_state_) {
        case TP_SLEEP_END_NEXT:
            // The held instructions keep their old tag; only the last instruction packet receives
            // the new one.
            resetCycleSmoothing(false);
            if (buf && buf->last_inst_packet && buf->last_inst_packet->type == TS_PKT_INSTRUCTION)
                buf->last_inst_packet->u.instr.timetag = t;
            *finished |= endSleepAdjust();
            sleep_last_ = t;
            break;
        case TP_SLEEP_EVENT_HOLDING:
            sleep_state_ = TP_SLEEP_END_NEXT;
            break;
        case TP_SLEEP_HOLDING:
            sleep_held_ = t;
            // While holding, the tag is replaced by the last tag before the jump, and sleep_last_
            // keeps that value for the next comparison.
            t = sleep_last_;
            break;
        default:
            if (t - sleep_last_ > sleep_threshold_) {
                // From idle a jump starts a hold; in the wait after a sleep event it moves the
                // instructions stored after the event to the new tag.
                if (was_idle) {
                    sleep_state_ = TP_SLEEP_HOLDING;
                    sleep_count_ = 1;
                    sleep_held_ = t;
                    t = sleep_last_;
                } else if (sleep_state_ == TP_SLEEP_WAITING && sleep_position_ && buf &&
                           buf->last_inst_packet && sleep_position_ >= buf->begin &&
                           sleep_position_ <= buf->cursor) {
                    for (TS_Packet* p = sleep_position_ + 1; p < buf->last_inst_packet; ++p)
                        if (p->type == TS_PKT_INSTRUCTION) p->u.instr.timetag = t;
                    *finished |= endSleepAdjust();
                    sleep_position_ = nullptr;
                    resetCycleSmoothing(false);
                }
            }
            break;
    }
    sleep_last_ = t;
    sleep_ts_seen_ = true;
    return t;
}

// ---- Cycle smoothing ---------------------------------------------------------------

TraceCycleSmoothingStep TraceTimeTagCorrector::cycleSmoothingTakes(TS_Packet_Buf* buf, TS_Packet* p)
{
    TraceCycleSmoothingStep step;
    const uint32_t c = p->u.instr.cycles;
    // A zero count starts a run or makes the current run longer.
    if (c == 0) {
        if (!cycle_run_first_) {
            cycle_run_first_ = p;
            cycle_run_length_ = 1;
        } else {
            ++cycle_run_length_;
        }
        return step;
    }
    // A nonzero count with no open run, or with a run outside the buffer, changes nothing.
    if (!cycle_run_first_ || !buf || cycle_run_first_ < buf->begin || cycle_run_first_ >= buf->cursor)
        return step;
    step.finished = TP_PENDING_CYCLE_RUN;

    const uint64_t n = cycle_run_length_;
    uint64_t k = 0;
    uint64_t handed_out = 0;
    for (TS_Packet* q = cycle_run_first_; q < p; ++q) {
        if (q->type != TS_PKT_INSTRUCTION) continue;
        uint32_t share = 0;
        // Shares use floor differences, so they add up to c: c 5 over n 3 gives 1, 2, 2.
        if (k < n) share = static_cast<uint32_t>((k + 1) * c / n - k * c / n);
        q->u.instr.cycles = static_cast<uint16_t>(share);
        handed_out += share;
        ++k;
    }
    // p's count has been shared out, so p is set to zero and opens the next run with length 1.
    p->u.instr.cycles = 0;
    if (handed_out != c) ++step.internal_errors;
    if (k != n) ++step.internal_errors;
    cycle_run_first_ = p;
    cycle_run_length_ = 1;
    return step;
}

// ---- Strictly increasing time tags ---------------------------------------------

void TraceTimeTagCorrector::makeTimeTagsIncreasing(TS_Packet* packets, uint32_t count)
{
    for (uint32_t i = 0; packets && i < count; ++i) {
        TS_Packet* p = &packets[i];
        if (!TS_Packet_has_timestamp(p)) continue;
        uint64_t* field = TS_Packet_get_timestamp_ptr(p);
        // Example: tags 10, 10, 8 become 10, 11, 12, and the last tag carries over to the next
        // call.
        if (mono_.seen && mono_.last >= *field) *field = mono_.last == ~0ULL ? mono_.last : mono_.last + 1;
        mono_.last = *field;
        mono_.seen = true;
    }
}
