// Time-tag corrections applied while packets are added (cycle
// distribution, the sleep adjustment, cycle smoothing), the strictly
// increasing time tags of the bytestream, and virtual-to-physical address
// translation.
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "shared/gen_switch.h"

// ---- Setters ----------------------------------------------------------------------

void TracePlugin::setSmoothingMode(uint32_t mode)
{
    if (trace_product_switch(XSW_TraceTSSmoothing)) smoothing_mode = mode;
}

void TracePlugin::configureSleepAdjust(bool on, uint32_t hold_limit, uint32_t limit, uint64_t threshold)
{
    if (!trace_product_switch(XSW_TraceTSWFIAdjust) || !trace_product_switch(XSW_TraceTSSmoothing)) return;
    sleep_adjust = on;
    sleep_hold_limit = hold_limit;
    sleep_limit = limit;
    sleep_base_threshold = threshold;
    sleep_threshold = threshold;
    if (!GSwitch_Get(&gsw_DynamicTraceTSWFIAdjust)) return;
    static const char kItem[] = "TS Adjust Dynamic";
    if (tgt_options.findItem(kItem)) {
        sleep_dynamic = tgt_options.getBool(kItem);
    } else if (traceserv_version > 7 && !init_data.is_dsnap) {
        sleep_dynamic = true;
        tgt_options.addBool(kItem, true, true);
    }
}

void TracePlugin::setCycleSmoothing(bool on)
{
    if (trace_product_switch(XSW_TraceCycleSmoothing)) cycle_smoothing = on;
}

// ---- Cycle distribution --------------------------------------------------------

void TracePlugin::resetCycleSmoothing(bool arm)
{
    win_first = nullptr;
    win_count = 0;
    win_start = 0;
    win_last = 0;
    prev_win_first = nullptr;
    prev_win_count = 0;
    prev_win_start = 0;
    closed_windows = 0;
    ignore_pregap_ts = arm;
}

void TracePlugin::flushCycleDistribution()
{
    distributeTimestamps(0, true);
    resetCycleSmoothing(true);
}

void TracePlugin::cycleDistributionTakes(TS_Packet* p, uint64_t t)
{
    if (!win_first) {
        if (ignore_pregap_ts && last_timetag != t) ignore_pregap_ts = false;
        win_first = p;
        win_count = 1;
        win_start = t;
        win_last = t;
    } else if (t != win_last) {
        distributeTimestamps(t, false);
    } else {
        ++win_count;
    }
}

void TracePlugin::distributeTimestamps(uint64_t t, bool flush)
{
    if (stop_pending != 0) {
        if (smoothing_mode == 1 && !window_flushed_while_stopping)
            window_flushed_while_stopping = true;
        else
            clearPendingStopBits(TP_PENDING_SMOOTHING_WINDOW);
    }
    TS_Packet_Buf* buf = packet_buf;
    if (!buf || !win_first) return;

    TS_Packet* first = win_first;
    uint64_t count = win_count > 0 ? static_cast<uint64_t>(win_count) : 0;
    uint64_t start = 0;
    uint64_t end = 0;
    if (!flush) {
        if (ignore_pregap_ts && GSwitch_Get(&gsw_TSSmoothIgnorePreGapTS)) {
            ignore_pregap_ts = false;
            start = t;
            end = t + count;
        } else {
            start = win_start;
            end = t;
        }
    } else if (prev_win_first) {
        first = prev_win_first;
        count += prev_win_count > 0 ? static_cast<uint64_t>(prev_win_count) : 0;
        if (closed_windows > 1) {
            start = prev_win_start;
            end = win_last;
        } else {
            start = win_start;
            end = start + count;
        }
    } else {
        start = win_start;
        end = start + count;
    }

    prev_win_count = win_count;
    prev_win_start = win_start;
    prev_win_first = win_first;
    ++closed_windows;
    win_first = buf->last_inst_packet;
    win_count = 1;
    win_start = end;
    win_last = t;

    if (smoothing_mode != 1 && flush) {
        if (count <= 1) return;
        --count;
    }
    if (count == 0) return;
    // Time tags that go backwards are given no spread rather than a wrapped
    // step.
    const uint64_t step = end > start ? (end - start) / count : 0;
    TS_Packet* stop = buf->last_inst_packet;
    if (smoothing_mode == 1 && flush && stop) ++stop;
    if (!stop || first < buf->begin || first >= buf->cursor) return;
    if (stop > buf->cursor) stop = buf->cursor;
    uint64_t tag = start;
    for (TS_Packet* p = first; p < stop; ++p) {
        if (p->type != TS_PKT_INSTRUCTION) continue;
        p->u.instr.timetag = tag;
        tag += step;
    }
    if (trace_product_switch(XSW_TraceSeparateMarkerStream)) refreshMarkerTimetags();
}

void TracePlugin::refreshMarkerTimetags()
{
    TS_Packet_Buf* buf = packet_buf;
    if (!buf || !buf->marker_base) return;
    const uint32_t n = buf->packetCount();
    for (TS_Marker* m = buf->marker_read; m < buf->marker_cursor; ++m) {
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
    buf->marker_read = buf->marker_cursor;
}

// ---- Sleep adjustment -------------------------------------------------------------

void TracePlugin::resetTimestampInterpolation(bool with_base)
{
    sleep_ts_seen = false;
    endSleepAdjust();
    if (with_base) sleep_threshold = sleep_base_threshold;
}

void TracePlugin::endSleepAdjust()
{
    sleep_state = TP_SLEEP_IDLE;
    clearPendingStopBits(TP_PENDING_SLEEP_ADJUST);
}

void TracePlugin::sleepEvent()
{
    if (sleep_state == TP_SLEEP_HOLDING) {
        sleep_state = TP_SLEEP_EVENT_HOLDING;
    } else {
        sleep_state = TP_SLEEP_WAITING;
        sleep_position = packet_buf ? packet_buf->cursor : nullptr;
        sleep_count = 0;
    }
}

uint64_t TracePlugin::sleepAdjustTimetag(uint64_t t)
{
    if (!sleep_ts_seen) {
        sleep_last = t;
        sleep_ts_seen = true;
        return t;
    }
    const bool was_idle = sleep_state == TP_SLEEP_IDLE;
    if (sleep_state == TP_SLEEP_HOLDING || sleep_state == TP_SLEEP_WAITING) ++sleep_count;
    if (sleep_state == TP_SLEEP_HOLDING && sleep_count >= sleep_hold_limit) {
        if (sleep_dynamic)
            sleep_threshold = static_cast<uint64_t>(static_cast<double>(sleep_threshold) * 1.05);
        endSleepAdjust();
        sleep_last = t;
    } else if (sleep_state == TP_SLEEP_WAITING && sleep_count >= sleep_limit) {
        if (sleep_dynamic)
            sleep_threshold = static_cast<uint64_t>(static_cast<double>(sleep_threshold) * 0.95);
        endSleepAdjust();
        sleep_last = t;
    }

    TS_Packet_Buf* buf = packet_buf;
    switch (sleep_state) {
        case TP_SLEEP_END_NEXT:
            resetCycleSmoothing(false);
            if (buf && buf->last_inst_packet && buf->last_inst_packet->type == TS_PKT_INSTRUCTION)
                buf->last_inst_packet->u.instr.timetag = t;
            endSleepAdjust();
            sleep_last = t;
            break;
        case TP_SLEEP_EVENT_HOLDING:
            sleep_state = TP_SLEEP_END_NEXT;
            break;
        case TP_SLEEP_HOLDING:
            sleep_held = t;
            t = sleep_last;
            break;
        default:
            if (t - sleep_last > sleep_threshold) {
                if (was_idle) {
                    sleep_state = TP_SLEEP_HOLDING;
                    sleep_count = 1;
                    sleep_held = t;
                    t = sleep_last;
                } else if (sleep_state == TP_SLEEP_WAITING && sleep_position && buf &&
                           buf->last_inst_packet && sleep_position >= buf->begin &&
                           sleep_position <= buf->cursor) {
                    for (TS_Packet* p = sleep_position + 1; p < buf->last_inst_packet; ++p)
                        if (p->type == TS_PKT_INSTRUCTION) p->u.instr.timetag = t;
                    endSleepAdjust();
                    sleep_position = nullptr;
                    resetCycleSmoothing(false);
                }
            }
            break;
    }
    sleep_last = t;
    sleep_ts_seen = true;
    return t;
}

// ---- Cycle smoothing ---------------------------------------------------------------

void TracePlugin::cycleSmoothingTakes(TS_Packet* p)
{
    const uint32_t c = p->u.instr.cycles;
    if (c == 0) {
        if (!cycle_run_first) {
            cycle_run_first = p;
            cycle_run_length = 1;
        } else {
            ++cycle_run_length;
        }
        return;
    }
    TS_Packet_Buf* buf = packet_buf;
    if (!cycle_run_first || !buf || cycle_run_first < buf->begin || cycle_run_first >= buf->cursor) return;
    if (stop_pending != 0) clearPendingStopBits(TP_PENDING_CYCLE_RUN);

    const uint64_t n = cycle_run_length;
    uint64_t k = 0;
    uint64_t handed_out = 0;
    for (TS_Packet* q = cycle_run_first; q < p; ++q) {
        if (q->type != TS_PKT_INSTRUCTION) continue;
        uint32_t share = 0;
        if (k < n) share = static_cast<uint32_t>((k + 1) * c / n - k * c / n);
        q->u.instr.cycles = static_cast<uint16_t>(share);
        handed_out += share;
        ++k;
    }
    p->u.instr.cycles = 0;
    if (handed_out != c) addMessage(TP_EVENT_ERROR, "Cycle Smoothing Internal Error");
    if (k != n) addMessage(TP_EVENT_ERROR, "Cycle Smoothing Internal Error");
    cycle_run_first = p;
    cycle_run_length = 1;
}

// ---- Strictly increasing time tags ---------------------------------------------

void TracePlugin::makeTimeTagsIncreasing(TS_Packet* packets, uint32_t count)
{
    for (uint32_t i = 0; packets && i < count; ++i) {
        TS_Packet* p = &packets[i];
        if (!TS_Packet_has_timestamp(p)) continue;
        uint64_t* field = TS_Packet_get_timestamp_ptr(p);
        if (mono_seen && mono_last >= *field) *field = mono_last == ~0ULL ? mono_last : mono_last + 1;
        mono_last = *field;
        mono_seen = true;
    }
}

// ---- Address translation -------------------------------------------------------

bool TracePlugin::virtToPhys(uint64_t address, uint64_t aid, uint64_t* physical) const
{
    TCS_ID space(aid, TCS_ENTITY_ADDRESS_SPACE);
    if (space == TCS_ID_KernelAddressSpace) {
        if (init_data.cpu_type.cpuMajorType != TRACE_CPU_FAMILY_ARM ||
            (init_data.is_TALVERINE_version_10_or_later && !cpu_plugin_translates_kernel)) {
            *physical = address;
            return true;
        }
        const uint32_t hw_pid = static_cast<uint32_t>((address >> 25) & 0x7F);
        TCS_ID found;
        if (hw_pid == 0 || !app_info->findAddressSpaceByHwPid(hw_pid + 1, &found)) {
            *physical = address;
            return true;
        }
        address &= (1ULL << 25) - 1;
        space = found;
    }
    return app_info->virtToPhys(address, space, physical);
}
