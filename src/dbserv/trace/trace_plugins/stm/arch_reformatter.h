// Reformat strategies: how the reformatter and the reformat engine treat one
// capture layout. ArchReformatterCompat takes the probe packets of a
// parallel trace port through a dispatch table, ArchReformatterHSST the
// event chunks of an HSST capture, ArchReformatterCoresightETB the plain
// frames of an on-chip buffer. Beside them, the two dispatch tables of the
// packed probe-packet layout with their entry points and flush twins.
//
// A strategy writes through the engine state's output (set by the entry
// point that is running); outside an entry point it writes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dbserv/trace/trace_plugins/stm/fsp_new_timestamp_reformat.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"

// What a strategy asks of the reformatter that installed it: the engine
// state it drives, the reformatter's event operations (messages, the answer
// to a link sync error), the decoder's core for the event filter, and the
// queue of injected events.
class ReformatStrategyHost {
public:
    virtual ReformatEngineState& engine() = 0;
    virtual TracePluginReformatterOps& events() = 0;
    [[nodiscard]] virtual int32_t core_num() const = 0;
    virtual void queue_probe_event(const uint8_t* event) = 0;
    // A trace start among the probe's events: the engine starts afresh and
    // the reformat options are read again.
    virtual void restart_engine() = 0;

protected:
    ~ReformatStrategyHost() = default;
};

// ArchReformatter::type values.
constexpr uint32_t kReformatTypeOnChipBuffer = 0;
constexpr uint32_t kReformatTypeProbePackets = 1;
constexpr uint32_t kReformatTypeHsst = 2;

class ArchReformatter {
public:
    explicit ArchReformatter(ReformatStrategyHost* host) : host_(host) {}
    virtual ~ArchReformatter() = default;
    ArchReformatter(const ArchReformatter&) = delete;
    ArchReformatter& operator=(const ArchReformatter&) = delete;

    // One unit: a probe packet (8 bytes), an HSST event packet (8 bytes) or
    // a run of frames.
    virtual void reformat(uint8_t arg, const uint8_t* data, size_t size, uint32_t flags) = 0;
    // After the reformatter read its options.
    virtual void options_changed() {}
    // True: the engine drops an HSST chunk whose frame start is out of step.
    [[nodiscard]] virtual bool drop_on_sync_failure();
    [[nodiscard]] virtual uint32_t type() const = 0;

    void set_core_filter(bool on) { core_filter_ = on; }
    [[nodiscard]] bool core_filter() const { return core_filter_; }
    [[nodiscard]] ReformatStrategyHost* host() const { return host_; }

protected:
    // The event filter of the probe strategies: whether an event packet for
    // another core reaches this decoder. always_subtype5: clock syncs pass.
    [[nodiscard]] bool passes_core_filter(const uint8_t* packet, bool clock_sync_passes) const;
    // Queues the event and restarts the engine at a trace start.
    void take_event(const uint8_t* packet);

private:
    ReformatStrategyHost* host_;
    bool core_filter_ = false;
};

class ArchReformatterCompat : public ArchReformatter {
public:
    ArchReformatterCompat(ReformatStrategyHost* host, const ReformatDispatchEntry* table)
        : ArchReformatter(host), table_(table)
    {
    }
    void reformat(uint8_t arg, const uint8_t* data, size_t size, uint32_t flags) override;
    [[nodiscard]] uint32_t type() const override { return kReformatTypeProbePackets; }
    // An event packet (type 9) filtered and queued; false for other types.
    virtual bool handle_event_packet(uint8_t arg, const uint8_t* packet, uint32_t flags);

private:
    const ReformatDispatchEntry* table_;
};

class ArchReformatterHSST : public ArchReformatter {
public:
    ArchReformatterHSST(ReformatStrategyHost* host, const ReformatDispatchEntry* table)
        : ArchReformatter(host), table_(table)
    {
    }
    void reformat(uint8_t arg, const uint8_t* data, size_t size, uint32_t flags) override;
    [[nodiscard]] uint32_t type() const override { return kReformatTypeHsst; }
    [[nodiscard]] const ReformatDispatchEntry* table() const { return table_; }

private:
    const ReformatDispatchEntry* table_;  // kept; the event chunks need none
};

class ArchReformatterCoresightETB : public ArchReformatter {
public:
    using ArchReformatter::ArchReformatter;
    void reformat(uint8_t arg, const uint8_t* data, size_t size, uint32_t flags) override;
    // The buffer starts at a frame boundary: the unpacker is put in step.
    void options_changed() override;
    [[nodiscard]] uint32_t type() const override { return kReformatTypeOnChipBuffer; }
};

// ---- the packed probe-packet layout ----------------------------------------------------

// One unpacked unit as the record writer receives it: {position, frame-start
// flag, data, 0} in the 8-bit form, {position, flag, data high, data low} in
// the 16-bit form.
using PackedUnit = std::array<uint8_t, 4>;
// Units a packed packet holds: 5 in the 8-bit form, 3 in the 16-bit form.
constexpr unsigned kPackedUnits8 = 5;
constexpr unsigned kPackedUnits16 = 3;
// Unpacks the 8 bytes; returns the number of units (5 or 3).
unsigned unpack_packed_packet(const uint8_t* packet, bool wide, PackedUnit* units);

// The largest verification counters of the two tables' layouts.
constexpr uint32_t kPackedTableACounterMax = 2038;
constexpr uint32_t kPackedTableBCounterMax = 250;

extern const ReformatDispatchEntry reformat_table_a[];
extern const ReformatDispatchEntry reformat_table_b[];

// Entry points of the packet loop with each table, and their flush twins
// (the engine state's output must be set).
void reformat_table_a_packets(ReformatEngineState& st, const uint8_t* packets, size_t count, uint32_t flags);
void reformat_table_a_flush(ReformatEngineState& st, uint32_t flags);
void reformat_table_b_packets(ReformatEngineState& st, const uint8_t* packets, size_t count, uint32_t flags);
void reformat_table_b_flush(ReformatEngineState& st, uint32_t flags);
