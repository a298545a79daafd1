/*
 * Implements the reformatter base. The constructor and configureArch read switches and tgt_options
 * into the sink config, the ETR fields and the engine state, and read_options copies the
 * timestamp, ITM and period settings into engine_. The event operations turn what the probe
 * injected into event packets, messages, text packets or raw-packet lines. reformat_data compacts
 * the reformat buffer, hands the request to the installed strategy or to the packet or HSST
 * engine, and delivers queued probe events once the decoder has caught up.
 * finish_reformatted_chunk decides whether the unconsumed bytes stay. Queued events hold reformat
 * buffer positions, so compaction shifts them along with the bytes.
 */
#include "dbserv/trace/trace_plugins/stm/trace_plugin_reformat.h"

#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/trace_plugins/stm/arch_reformatter.h"
#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_coresight.h"
#include "shared/gen_format.h"
#include "shared/gen_switch.h"

namespace {

constexpr int32_t kEventTrigger = 0;
constexpr int32_t kEventTraceDisabled = 1;
constexpr int32_t kEventFifoOverflow = 2;
constexpr int32_t kEventError = 63;
constexpr int32_t kEventProtocolError = 69;
constexpr uint32_t kEtrNoticeType = 0xFFFF0001u;

// Index of the item's value among its choices, -1 when absent or unknown.
int32_t choice_index(const TraceConfigItem* item)
{
    // A null item and a value matching no choice both give -1, so callers cannot tell an absent
    // setting from an unknown one.
    if (!item || !item->value) return -1;
    for (int32_t i = 0; i < item->num_choices; i++) {
        // Null choice entries are skipped, and the first match wins, so a duplicated choice
        // resolves to its lower index.
        if (item->choices[i] && std::strcmp(item->choices[i], item->value) == 0) return i;
    }
    return -1;
}

bool itm_decoding_on()
{
    // Either product switch turns ITM decoding on. read_options and deliver_queued both ask here,
    // so the ITM source ID and the delivery of ITM events follow the same rule.
    return trace_product_switch(XSW_WDSeveralELFTrace) || trace_product_switch(XSW_DecodeITMasData);
}

}  // namespace

// ---- construction ---------------------------------------------------------------

TracePluginReformatter::TracePluginReformatter(TracePluginInterface* owner, const TracePluginInitData* init)
    : TracePlugin(owner, init)
{
    queued_events.clear();
    clear_probe_codes();
    plugin_info.can_decode_in_parallel = 0;
    // reset calls read_options, which reads tgt_options and sink_config_ before configureArch has
    // filled them, so the engine starts from defaults and is read again at configure.
    reset();
    // The reformat and time-tag buffers (0x300000 and 8 x 0x300000 bytes)
    // are allocated by the reformat road when it first runs: nothing in this
    // program runs it, and nothing observable depends on their presence.
    strategy_.reset();
    // Points the engine back at this reformatter, so what the engine meets is reported through
    // these event operations.
    engine_.reformatter = this;
    // on_autotune sends packets of the type registered here, so autotune_event is -1 only until
    // this line.
    autotune_event = static_cast<int32_t>(addEventType("Trace Autotune", false, false, false, false, 2));
    trace_started = false;
    // These defaults last only until read_options finds the period items, which it reads only when
    // they exist.
    engine_.numerator = 480000;
    engine_.denominator = 61;
    set_extra_timestamp_checks(GSwitch_Get(&gsw_TraceSpoolExtraTimestampChecks) != 0);
}

TracePluginReformatter::~TracePluginReformatter() = default;

void TracePluginReformatter::reset()
{
    unit_remainder = 0;
    link_sync_error_reported = false;
    // read_options runs after engine_.reset, so the engine ends with the configured options rather
    // than what the reset left.
    engine_.reset();
    read_options();
    raw_read = 0;
    raw_write = 0;
    // The next reformat_data call compacts the buffer first.
    compact_before_reformat = true;
    set_abs_timestamp_seen(false);
    // Queued events are dropped because their positions refer to a buffer whose cursors were just
    // set back to 0.
    queued_events.clear();
    etr_notice_given = false;
}

// ---- configuration ---------------------------------------------------------------

ReformatSinkConfig reformat_read_sink_config(const TraceConfigItems& items)
{
    ReformatSinkConfig c;
    c.sink_kind = decode_trace_sink(items.getChoiceInt("Trace Sink")).kind;
    const bool separate = items.getBool("ETM Separate Streams");
    // Separate streams need a trace-port sink. For example, "ETM Separate Streams" on with an ETR
    // sink still gives false.
    c.separate_streams = trace_sink_is_trace_port(c.sink_kind) && separate;
    c.verify_packets = items.getBool("Plugin Reformat Packet Verify");
    return c;
}

bool TracePluginReformatter::configureArch()
{
    // The sink config is read before read_options because read_options takes verify_packets from
    // sink_config_.
    sink_config_ = reformat_read_sink_config(tgt_options);
    read_options();
    TraceConfigItems& items = tgt_options;
    items.setBool("Plugin Can Reformat", true, true);
    reformat_enabled = items.getBool("Plugin Reformat");
    // Timestamps count as embedded in packets only while "Plugin Reformat" is on.
    plugin_info.timestamps_embedded_in_packets = reformat_enabled ? 1 : 0;
    items.setNum("Plugin Supports Injected Pod Event Mask", 64, true);
    items.setBool("Plugin Handles Stat Before Run", true, true);
    set_hsst_frame_start_bit(items.getBool("HSST Frame Start Bit"));
    if (items.getBool("HSST Tag Byte")) {
        // A core number of 30 or above selects 'S' and a lower one selects 'M'. For example, core
        // 31 gets 'S' and core 2 gets 'M'.
        set_hsst_tag(initData().core_num >= 30 ? 'S' : 'M');
    } else {
        set_hsst_tag(0);
    }
    set_separate_streams(sink_config_.separate_streams);
    // For any other sink the ETR fields are zeroed, and on_protocol_error needs etr_sink set
    // before it gives the ETR notice.
    if (sink_config_.sink_kind == TRACE_SINK_ETR) {
        etr_sink = true;
        etr_base = get_etr_base_address(&items);
        etr_size = items.getNum("ETR Size");
        etr_size_from_section = items.getNum("ETR Size from .kvt_etr_buffer") != 0;
    } else {
        etr_sink = false;
        etr_base = 0;
        etr_size = 0;
        etr_size_from_section = false;
    }
    etr_memory_warning = GSwitch_Get(&gsw_ETRMemoryWarning) != 0;
    set_separate_marker_stream(trace_product_switch(XSW_TraceSeparateMarkerStream));
    return true;
}

void TracePluginReformatter::read_options()
{
    const TraceConfigItems& items = tgt_options;
    engine_.packet_verify = sink_config_.verify_packets;
    const TraceConfigItem* source = items.findItem("Timestamps Source");
    // Timestamps are on only when "Timestamps" is set and, if a "Timestamps Source" item exists,
    // its value is the choice at index 1. An unmatched value gives -1 and turns them off, and with
    // no source item the flag alone decides.
    engine_.timestamps_enabled = items.getBool("Timestamps") && (!source || choice_index(source) == 1);
    if (!itm_decoding_on()) {
        // 255 stands for no ITM source, whether decoding is off here or ITM trace is disabled
        // below.
        engine_.itm_source_id = 255;
    } else if (items.getBool("Enable ITM Trace")) {
        // The cast keeps only the low 8 bits of the configured number.
        engine_.itm_source_id = static_cast<uint8_t>(items.getNum("ITM Source ID"));
    } else {
        engine_.itm_source_id = 255;
    }
    engine_.itm_port = static_cast<uint8_t>(items.getNum("ITM PID Port"));
    engine_.alternate_trace_id = 255;
    if (items.findItem("Timestamp Period Numerator")) {
        engine_.numerator = static_cast<int32_t>(items.getNum("Timestamp Period Numerator"));
    }
    if (items.findItem("Timestamp Period Denominator")) {
        engine_.denominator = static_cast<int32_t>(items.getNum("Timestamp Period Denominator"));
    }
    engine_.engine_flag = false;
    engine_.hsst_frame_start = items.getBool("HSST Frame Start Bit");
    // The strategy hears of the change only after every engine option field has been set.
    if (strategy_) strategy_->options_changed();
}

void TracePluginReformatter::set_strategy(std::unique_ptr<ArchReformatter> s)
{
    strategy_ = std::move(s);
}

void TracePluginReformatter::set_core_filter(bool on)
{
    // Without a strategy the flag is dropped, and set_strategy does not pass it on, so this must
    // follow the installation.
    if (strategy_) strategy_->set_core_filter(on);
}

// ---- output --------------------------------------------------------------------------

uint32_t TracePluginReformatter::free_packet_slots() const
{
    // The packet buffer the adders fill, also when the decode writes a
    // bytestream: the messages of this decoder go into packets.
    return outputRings().freeSlots();
}

void TracePluginReformatter::vadd_message(int32_t event, const char* format, va_list args)
{
    // With fewer than 128 free packet slots the message is counted as a dropped message and lost,
    // not deferred.
    if (free_packet_slots() < kReformatMessageSlots) {
        static_cast<void>(countProblem(TraceProblem::DroppedMessage));
        return;
    }
    vaddMessage(static_cast<uint32_t>(event), format, args);
}

void TracePluginReformatter::raw_packet_line(const char* format, ...)
{
    // Nothing is formatted when neither the raw-packets file nor the raw-packet display wants the
    // line.
    if (!rawPacketsTextOpen() && !decodeOptions().displayRawPackets()) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    gen_vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // An open raw-packets file takes precedence, and text packets are used only without one.
    if (rawPacketsTextOpen()) {
        logRawPacketsInfo("%s", text);
    } else {
        addTextPackets("%s", text);
    }
}

void TracePluginReformatter::add_marker(uint64_t time)
{
    addMarker(time, 0, 0);
}

void TracePluginReformatter::queue_probe_event(const uint8_t* event)
{
    QueuedProbeEvent q;
    // While the engine writes, its cursor is ahead of raw_write.
    q.position = engine_.out ? engine_.out->write : raw_write;
    // Exactly 8 bytes are copied, so the caller must pass a whole event packet.
    std::memcpy(q.event, event, 8);
    // Events are appended in arrival order. dispatch_injected_events relies on this, because it
    // stops at the first event beyond the position it is given.
    queued_events.push_back(q);
}

// ---- event operations ------------------------------------------------------------

bool TracePluginReformatter::on_link_sync_error()
{
    // Without the bail switch this returns false and reports nothing. With it, every call returns
    // true, but the message is given only once until reset clears the flag.
    if (!trace_product_switch(XSW_TraceDecoderBailOnSyncFailure)) return false;
    if (!link_sync_error_reported) {
        link_sync_error_reported = true;
        add_message(kEventError, "%s", "Unrecoverable trace link synchronization error");
    }
    return true;
}

void TracePluginReformatter::on_trigger(bool external)
{
    addEventPacket(kEventTrigger);
    // An external trigger adds a text line after the trigger event packet, and an internal one
    // adds the event alone.
    if (external) addTextPackets("%s", "Trigger type: External");
}

void TracePluginReformatter::on_status_change(int32_t status, uint32_t pc)
{
    raw_packet_line("Status Changed to %u, pc=0x%08x", static_cast<uint32_t>(status), pc);
}

void TracePluginReformatter::on_status_change_2(int32_t status, uint32_t pc)
{
    raw_packet_line("Status Changed to %u, pc=0x%08x", static_cast<uint32_t>(status), pc);
}

void TracePluginReformatter::on_register_info(uint8_t reg, uint32_t value)
{
    raw_packet_line("Reg Info (%d) == 0x%08x", static_cast<int32_t>(reg), value);
}

void TracePluginReformatter::on_trace_start()
{
    raw_packet_line("%s", "Trace Start");
}

void TracePluginReformatter::on_clock_sync(const uint8_t* event)
{
    if (!wants_clock_sync()) return;
    // Bytes 1 to 7 form a big-endian value that is split by one million. For example, t = 2500000
    // gives 2 and 500000.
    uint64_t t = cs_load_be(event + 1, 7);
    addWallClockSyncPacket(t / 1000000, static_cast<uint32_t>(t % 1000000), clock_sync_tag());
}

void TracePluginReformatter::on_protocol_error()
{
    raw_packet_line("%s", "Protocol Error");
    // The notice is given once per reset, and only for an ETR sink whose size was not taken from
    // the section; printToCommandPaneOnce also keys it by kEtrNoticeType.
    if (!etr_notice_given && etr_sink && !etr_size_from_section) {
        etr_notice_given = true;
        printToCommandPaneOnce(
            kEtrNoticeType,
            "Errors in trace retrieved from memory starting at 0x%I64x may be caused by memory "
            "conflicts. See documentation on .kvt_etr_buffer in the Quendrell Probe manual for "
            "more information",
            etr_base);
    }
}

void TracePluginReformatter::on_discontinuity()
{
    raw_packet_line("%s", "Injected Discontinuity Event");
    // The raw line comes first, and then the trace-disabled event marks the gap.
    addEventPacket(kEventTraceDisabled);
}

void TracePluginReformatter::on_autotune()
{
    addEventPacket(static_cast<uint32_t>(autotune_event));
}

void TracePluginReformatter::on_probe_code(uint32_t)
{
    // The value is ignored: any probe code just clears the stored codes.
    clear_probe_codes();
}

void TracePluginReformatter::on_itm_stimulus(uint8_t port, uint32_t value)
{
    raw_packet_line("ITM stimulus on port %u: 0x%08x", static_cast<uint32_t>(port), value);
}

void TracePluginReformatter::on_alternate_trace_id(uint8_t id, const uint8_t* bytes, uint8_t count)
{
    raw_packet_line("Alternate trace ID 0x%02x: %02x %02x %02x %02x (%d bytes)", static_cast<uint32_t>(id),
                    static_cast<uint32_t>(bytes[0]), static_cast<uint32_t>(bytes[1]),
                    static_cast<uint32_t>(bytes[2]), static_cast<uint32_t>(bytes[3]),
                    static_cast<int32_t>(count));
}

void TracePluginReformatter::report_probe_event(int32_t code, const uint8_t* e)
{
    // Bytes 4 to 7 are read big-endian. Codes 9 and 10 and the default case print this value.
    uint32_t value = static_cast<uint32_t>(cs_load_be(e + 4, 4));
    switch (code) {
        case 1:
            on_trace_start();
            break;
        case 2:
            // Code 2 means autotune only when byte 3 is 6, and any other byte 3 is ignored.
            if (e[3] == 6) on_autotune();
            break;
        case 3:
            // Without the sync-error switch, code 3 reports nothing at all.
            if (!trace_product_switch(XSW_CoresightSyncError)) break;
            notifyUserOfTraceProblemOnce(
                "No Coresight Frame Start.\n\nYour target is generating trace data that does not meet the\n"
                "Coresight specification. Please contact Quendrell Support\nfor help resolving this issue.\n",
                nullptr);
            // on_protocol_error runs before the message, so its raw line and any ETR notice come
            // first.
            on_protocol_error();
            add_message(kEventProtocolError, "%s", "Failed to find Coresight frame start.");
            break;
        case 4:
            add_message(kEventError, "%s", "Trace clock is running very slowly.");
            break;
        case 5:
            notifyUserOfTraceProblemOnce(
                "No Trace Clock.\n\nYour target is not outputting a trace clock.\n"
                "Please contact Quendrell Support For help resolving this issue.\n",
                "kvprobe.section.trace_clock_generation_and_stability");
            raw_packet_line("%s", "No Trace Clock at Start");
            break;
        case 6:
            notifyUserOfTraceProblemOnce(
                "Aurora  Link Down at Start.\n\nThe Aurora link between your target and the Farspanner Probe "
                "is "
                "down.\nIt must be configured before trace can be collected.\n",
                "kvprobe.section.hsst_additional_considerations");
            add_message(kEventError, "%s", "Aurora Link Down at Start.");
            break;
        case 7: {
            static const char* const kErrors[] = {"Aurora soft error.", "Aurora hard error.",
                                                  "Aurora frame error.", "Aurora CRC error.",
                                                  "Aurora Bad Sync error."};
            // Byte 7 selects the HSST event. Values 3 to 7 index kErrors at b7 - 3, so 6 gives
            // "Aurora CRC error.".
            uint8_t b7 = e[7];
            if (b7 == 1) {
                raw_packet_line("%s", "Aurora link now up.");
            } else if (b7 == 2) {
                raw_packet_line("%s", "Aurora link now down.");
            } else if (b7 >= 3 && b7 <= 7) {
                on_protocol_error();
                add_message(kEventProtocolError, "%s", kErrors[b7 - 3]);
            } else if (b7 == 8) {
                raw_packet_line("%s", "Aurora Sync");
            } else {
                raw_packet_line("Unknown HSST Injected Event: %d.", static_cast<int32_t>(b7));
            }
            break;
        }
        case 9:
            add_message(kEventError, "Trigger Parsing Error 0x%08x", value);
            break;
        case 10:
            on_protocol_error();
            add_message(kEventProtocolError, "Pod Error 0x%08x", value);
            break;
        case 11:
            on_discontinuity();
            break;
        default:
            raw_packet_line("Unknown Injected Event: %d 0x%08x", code, value);
            break;
    }
}

// ---- the reformat road ---------------------------------------------------------------

void TracePluginReformatter::deliver_queued(const QueuedProbeEvent& q)
{
    const uint8_t* e = q.event;
    uint32_t value = static_cast<uint32_t>(cs_load_be(e + 4, 4));
    // The low nibble of byte 0 selects the subtype, and the high nibble is ignored here.
    switch (e[0] & 0x0F) {
        case 10:
            if (!itm_decoding_on()) break;
            // With byte 2 equal to 1, byte 3 is an ITM status code. Otherwise it is a stimulus,
            // and the low 5 bits of byte 3 give the port.
            if (e[2] == 1) {
                switch (e[3]) {
                    case 1:
                        add_message(kEventError, "Invalid ITM byte 0x%02x", value & 0xFF);
                        break;
                    case 2:
                        add_message(kEventError, "%s", "ITM packet lost due to due to processing limitation");
                        break;
                    case 3:
                        add_message(kEventFifoOverflow, "%s", "ITM overflow");
                        break;
                    case 4:
                        addTextPackets("%s", "ITM sync");
                        break;
                    default:
                        add_message(kEventError, "ITM unhandled error %d", static_cast<int32_t>(e[3]));
                        break;
                }
            } else {
                on_itm_stimulus(e[3] & 0x1F, value);
            }
            break;
        case 11:
            // The count is the low 2 bits of byte 3 plus 1, so it ranges from 1 to 4. For example,
            // 0x02 gives 3, while all four bytes from e + 4 are always printed.
            on_alternate_trace_id(e[2], e + 4, static_cast<uint8_t>((e[3] & 3) + 1));
            break;
        default: {
            // Subtypes 0-9 and 12-15 as the frame sources deliver them.
            InjectedData entry;
            std::memcpy(entry.data.data(), e, 8);
            // Every other subtype is copied into an InjectedData entry and delivered with this
            // reformatter as its receiver.
            deliver_injected_entry(entry, this, nullptr);
            break;
        }
    }
}

void TracePluginReformatter::dispatch_injected_events(uint32_t position)
{
    size_t taken = 0;
    // Only the leading events at or before the position are taken, and later ones stay queued even
    // if an event further on would qualify.
    while (taken < queued_events.size() && queued_events[taken].position <= position) {
        QueuedProbeEvent q = queued_events[taken++];
        deliver_queued(q);
    }
    // The delivered prefix is erased in one step after the loop, not one event at a time.
    queued_events.erase(queued_events.begin(), queued_events.begin() + static_cast<std::ptrdiff_t>(taken));
}

void TracePluginReformatter::reformat_data(DecodeInfo* request)
{
    if (request && request->raw_bytes > raw_capacity) addMessage(kEventError, "%s", "Too much data.");
    // The reformatting itself runs through a strategy; nothing in this
    // program installs one, so the road ends here with its internal error.
    if (!strategy_) {
        addMessage(kEventError, "%s", "Internal Error: Reformatter not set up");
        return;
    }
    if (!request || (request->raw_bytes > 0 && !request->raw_data)) return;
    if (!raw_base) {
        // Both buffers are sized by raw_capacity when first allocated, so setBufferForTest must
        // change the capacity before the first call.
        raw_base = std::make_unique<uint8_t[]>(raw_capacity);
        ts_base = std::make_unique<uint64_t[]>(raw_capacity);
        raw_read = raw_write = ts_write = 0;
        space_left = raw_capacity;
    }
    if (request->first_chunk && request->last_timestamp_set) {
        // Back from time to probe ticks: t x denominator / numerator.
        uint64_t t = request->last_timestamp;
        // This computes t x den / num, split into quotient and remainder so t x den need not fit
        // first. For example, num 4, den 10 and t 7 give 2 x 7 + 2 x 7 / 4 = 14 + 3 = 17, which is
        // 70 / 4 rounded down. A positive numerator also avoids a division by zero.
        if (engine_.numerator > 0 && engine_.denominator >= 0) {
            uint64_t num = static_cast<uint64_t>(engine_.numerator);
            uint64_t den = static_cast<uint64_t>(engine_.denominator);
            engine_.current_timestamp = (den / num) * t + (den % num) * t / num;
        }
    }
    if (compact_before_reformat) {
        // raw_read is clamped to raw_write, so the unconsumed count cannot wrap below zero.
        uint32_t read = raw_read <= raw_write ? raw_read : raw_write;
        uint32_t unconsumed = raw_write - read;
        std::memmove(raw_base.get(), raw_base.get() + read, unconsumed);
        if (engine_.timestamps_enabled && ts_write == raw_write) {
            std::memmove(ts_base.get(), ts_base.get() + read, static_cast<size_t>(unconsumed) * 8);
        }
        // Queued positions move down by the bytes dropped. An event at or before read becomes
        // position 0 and goes out at the next dispatch.
        for (QueuedProbeEvent& q : queued_events) q.position = q.position > read ? q.position - read : 0;
        raw_read = 0;
        raw_write = unconsumed;
        ts_write = engine_.timestamps_enabled ? unconsumed : 0;
        space_left = raw_capacity - unconsumed;
    }
    ReformatOutput out;
    out.data = raw_base.get();
    out.tags = ts_base.get();
    out.capacity = raw_capacity;
    out.write = raw_write;
    out.tag_write = ts_write;
    out.space_left = space_left;
    out.restart_write = raw_write;
    out.restart_tag_write = ts_write;
    engine_.out = &out;
    engine_.strategy = strategy_.get();
    engine_.write_stopped = false;
    // The reformat buffer is not a ring: what is written stays until the
    // decoder consumed it.
    uint32_t flags = kReformatWriteTimeTags | kReformatTagsMachineOrder | kReformatKeepCursors;
    switch (strategy_->type()) {
        case kReformatTypeOnChipBuffer:
            strategy_->reformat(0, request->raw_data, request->raw_bytes, flags);
            break;
        case kReformatTypeProbePackets:
            // Only whole 8-byte units are reformatted, and the rest is remembered for
            // finish_reformatted_chunk. For example, 21 bytes give 2 units and a remainder of 5.
            unit_remainder = request->raw_bytes % 8;
            fsp_reformat_packets(engine_, request->raw_data, request->raw_bytes / 8, flags);
            // The engine's pending state is flushed only on the request's last chunk.
            if (request->last_chunk) fsp_reformat_packets_flush(engine_, flags);
            break;
        case kReformatTypeHsst:
            unit_remainder = request->raw_bytes % 8;
            fsp_reformat_hsst(engine_, request->raw_data, request->raw_bytes / 8 * 8, flags);
            if (request->last_chunk) fsp_reformat_hsst_flush(engine_, flags);
            break;
        default:
            addMessage(kEventError, "%s", "Internal Error: Unexpected reformatter type");
            break;
    }
    raw_write = out.write;
    ts_write = out.tag_write;
    // A negative space_left from the engine is stored as 0.
    space_left = out.space_left > 0 ? static_cast<uint32_t>(out.space_left) : 0;
    engine_.out = nullptr;
    engine_.strategy = nullptr;
    // Queued events are delivered only when the decoder has consumed everything written, and then
    // all events up to raw_write go out.
    if (raw_write == raw_read) dispatch_injected_events(raw_write);
    if (ts_write != 0 && ts_write != raw_write) {
        addMessage(kEventError, "%s", "reformat_data(): timestamps and data length do not match!");
    }
}

namespace {

// A stop reason above the four a response carries, which the reformat road
// still checks for.
constexpr uint32_t kStopReasonBeyondRange = 4;

}  // namespace

void TracePluginReformatter::finish_reformatted_chunk(const DecodeInfo* request, DecodeResponse* response,
                                                      uint32_t unconsumed)
{
    // raw_read moves back by the unconsumed bytes and stops at 0.
    raw_read = unconsumed > raw_read ? 0 : raw_read - unconsumed;
    // The chunk's bytes are given up when too many are left unconsumed or when the decoder stopped
    // for a reason the buffer cannot resume from.
    if (unconsumed > keep_threshold || response->stop_reason == kStopReasonBeyondRange ||
        response->stop_reason == DECODE_STOP_OPCODE_MISS) {
        // The whole request counts as used, and compaction is turned off so that the next reformat
        // appends to the kept bytes.
        response->end_offset = request->raw_bytes;
        compact_before_reformat = false;
        raw_packet_line("Reformat: 0x%0x formatted bytes, 0x%0x unformatted bytes, stop reason %d",
                        unconsumed, unit_remainder, static_cast<int32_t>(response->stop_reason));
    } else {
        // Otherwise only the partial unit left by the 8-byte split is handed back, and the next
        // call compacts first.
        response->end_offset = unit_remainder;
        compact_before_reformat = true;
        raw_packet_line(
            "Reformat: 0x%0x formatted bytes, 0x%0x unformatted bytes, stop reason %d, ready for more data.",
            unconsumed, unit_remainder, static_cast<int32_t>(response->stop_reason));
    }
    // An end stop, or a continue stop on the last chunk, empties the buffer completely.
    if (response->stop_reason == DECODE_STOP_END ||
        (response->stop_reason == DECODE_STOP_CONTINUE && request->last_chunk)) {
        raw_read = 0;
        raw_write = 0;
        raw_packet_line("%s", "Reformat: finished chunk");
    }
}
