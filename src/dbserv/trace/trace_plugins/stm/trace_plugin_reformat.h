// The base of architecture plug-ins that read a trace probe's raw capture:
// the reformat options it registers and reads at configuration, the reformat
// buffer of the probe-stream reformat engine, and the event operations
// through which the frame sources, the stream extractor and the engine
// report what the probe injected into its capture.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/stm/arch_reformatter.h"
#include "dbserv/trace/trace_plugins/stm/fsp_new_timestamp_reformat.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"
#include "dbserv/trace/traceconfigitems_coresight.h"

// One event the reformat road queued: the reformat buffer position at which
// it arrived and the 8 bytes of the event packet.
struct QueuedProbeEvent {
    uint32_t position = 0;
    uint8_t event[8] = {};
};

constexpr uint32_t kReformatRawCapacity = 0x300000;
// Messages are dropped while fewer packet slots than this are free.
constexpr uint32_t kReformatMessageSlots = 128;

// The trace-sink choice of a configuration, read from the items once per
// Configure: the reformatter keeps it and the STM decode takes it from
// there.
struct ReformatSinkConfig {
    int32_t sink_kind = TRACE_SINK_TRACE_PORT;  // of "Trace Sink" (decode_trace_sink)
    // "ETM Separate Streams", on a trace-port sink only.
    bool separate_streams = false;
    bool verify_packets = false;  // "Plugin Reformat Packet Verify"
};
ReformatSinkConfig reformat_read_sink_config(const TraceConfigItems& items);

class TracePluginReformatter : public virtual TracePlugin,
                               public TracePluginReformatterOps,
                               public ReformatStrategyHost {
public:
    TracePluginReformatter(TracePluginInterface* owner, const TracePluginInitData* init);
    ~TracePluginReformatter() override;

    // The sink choice as the last configureArch read it.
    const ReformatSinkConfig& sinkConfig() const { return sink_config_; }

    // ---- the reformatter's own operations, in table order ----
    virtual void read_options();
    [[nodiscard]] bool on_link_sync_error() override;
    void report_probe_event(int32_t code, const uint8_t* event) override;
    void on_trigger(bool external) override;
    void on_frame_start() override {}
    void vadd_message(int32_t event, const char* format, va_list args) override;
    void add_marker(uint64_t time) override;
    void on_absolute_timestamp(uint64_t) override {}
    void on_status_change(int32_t status, uint32_t pc) override;
    void on_status_change_2(int32_t status, uint32_t pc) override;
    void on_register_info(uint8_t reg, uint32_t value) override;
    void on_trace_start() override;
    void on_clock_sync(const uint8_t* event) override;
    void on_protocol_error() override;
    void on_discontinuity() override;
    void on_autotune() override;
    void on_probe_code(uint32_t value) override;
    void on_itm_stimulus(uint8_t port, uint32_t value) override;
    void on_alternate_trace_id(uint8_t id, const uint8_t* bytes, uint8_t count) override;
    [[nodiscard]] virtual bool wants_clock_sync() { return false; }
    [[nodiscard]] virtual uint64_t clock_sync_tag() { return 0; }
    [[nodiscard]] bool shingle_decode() const override { return shingle; }
    void count_problem(TraceProblem kind) override { static_cast<void>(countProblem(kind)); }

    // ---- TracePlugin operations ----
    bool checkConfigItemChange(const char*, const TraceConfigItems*, TraceConfigItems*, char**) override
    {
        return true;
    }
    void saveState(DecodeResponse*) override {}
    bool restoreState(JsValue*) override { return true; }
    void randomDecompressionHook(DecodeInfo*) override {}

    void reset();
    // Free 32-byte slots of the packet buffer that the adders fill.
    [[nodiscard]] uint32_t free_packet_slots() const;
    void queue_probe_event(const uint8_t* event) override;
    // Delivers the queued events at or before a reformat buffer position.
    void dispatch_injected_events(uint32_t position);
    // The reformat road (nothing in this program calls it).
    void reformat_data(DecodeInfo* request);
    // The end of a reformatted chunk (nothing calls it either): the bytes
    // the decoder did not consume are kept or given up.
    void finish_reformatted_chunk(const DecodeInfo* request, DecodeResponse* response, uint32_t unconsumed);

    // Writes a raw-packet line: to the raw-packets text file when one is
    // open, else as text packets when raw-packet display is on.
    void raw_packet_line(const char* format, ...);

    // What the installed strategy asks of the reformatter.
    TracePluginReformatterOps& events() override { return *this; }
    [[nodiscard]] int32_t core_num() const override { return initData().core_num; }
    void restart_engine() override
    {
        engine_.reset();
        read_options();
    }

    // Installs a strategy (the reformatter owns it) and passes the core
    // filter flag to it.
    void set_strategy(std::unique_ptr<ArchReformatter> s);
    void set_core_filter(bool on);

    // The reformat engine's state, which the strategies drive.
    ReformatEngineState& engine() override { return engine_; }
    const ReformatEngineState& engine() const { return engine_; }
    // The "Plugin Reformat" setting in force.
    [[nodiscard]] bool reformatEnabled() const { return reformat_enabled; }

protected:
    // For derived decoders and their tests: the events still queued, the
    // strategy in use, the reformat buffer's bytes and the ETR sink read at
    // configuration.
    void enableReformat() { reformat_enabled = true; }
    const std::vector<QueuedProbeEvent>& queuedEvents() const { return queued_events; }
    ArchReformatter* strategy() const { return strategy_.get(); }
    const uint8_t* reformatBuffer() const { return raw_base.get(); }
    uint32_t reformatBufferEnd() const { return raw_write; }
    bool etrSink() const { return etr_sink; }
    uint64_t etrBase() const { return etr_base; }
    uint64_t etrSize() const { return etr_size; }
    bool etrSizeFromSection() const { return etr_size_from_section; }
    int32_t autotuneEvent() const { return autotune_event; }
    // Test set-up only: the reformat buffer's capacity and compaction, where
    // its end is, and the ETR base address.
    void setBufferForTest(uint32_t capacity, bool compact)
    {
        raw_capacity = capacity;
        compact_before_reformat = compact;
    }
    void setBufferEndForTest(uint32_t end) { raw_write = end; }
    void setEtrBaseForTest(uint64_t base) { etr_base = base; }

    // The architecture step of TracePlugin::configure: the reformat
    // options. Reached only through configure, so the core's rules always
    // run around it.
    bool configureArch() override;

private:
    void deliver_queued(const QueuedProbeEvent& e);

    ReformatEngineState engine_;
    uint32_t raw_capacity = kReformatRawCapacity;
    bool compact_before_reformat = true;
    // The reformat buffer and its time tags: allocated when the reformat road
    // first needs them (nothing in this program does).
    std::unique_ptr<uint8_t[]> raw_base;
    uint32_t raw_write = 0;  // offsets into raw_base
    uint32_t raw_read = 0;
    std::unique_ptr<uint64_t[]> ts_base;
    uint32_t ts_write = 0;
    uint32_t unit_remainder = 0;
    uint32_t space_left = kReformatRawCapacity;
    uint32_t keep_threshold = 0;
    bool trace_started = false;
    bool reformat_enabled = false;
    std::vector<QueuedProbeEvent> queued_events;
    bool link_sync_error_reported = false;
    int32_t autotune_event = -1;
    bool etr_sink = false;
    uint64_t etr_base = 0;
    uint64_t etr_size = 0;
    bool etr_size_from_section = false;
    bool etr_notice_given = false;
    bool etr_memory_warning = true;
    // The strategy in use, owned (nothing in this program installs one).
    std::unique_ptr<ArchReformatter> strategy_;

    ReformatSinkConfig sink_config_;
};
