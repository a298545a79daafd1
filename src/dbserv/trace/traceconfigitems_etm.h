// The trace options of ARM targets: ETM (versions 1, 3 and 4), PTM and the
// CoreSight components around them, declared once as descriptor tables and
// completed per core by the option-building operations below.
//
// The STM decoder reads many of these items by name; the names, types,
// defaults and choices here are the ones it and the trace server agree on.
#pragma once

#include <cstdint>

#include "dbserv/trace/traceconfigitems.h"

// Trace architecture codes (the per-core Num item "Trace Architecture").
enum : uint32_t {
    TRACE_ARCH_ETMV1 = 0,
    TRACE_ARCH_ETMV3_14 = 14,
    TRACE_ARCH_ETMV3_23 = 23,
    TRACE_ARCH_ETMV3_24 = 24,
    TRACE_ARCH_ETMV3_32 = 32,
    TRACE_ARCH_PTM = 39,
    TRACE_ARCH_ETM4 = 44,
    TRACE_ARCH_STM = 48,
};

// Record 1: the ETM configuration record of a target.
struct EtmConfigRecord {
    uint8_t cycle_accurate = 0;
    uint8_t data_capture = 0;
    uint8_t break_on_trigger = 0;
    uint8_t trace_coprocessor = 0;
    uint8_t half_rate_clocking = 0;
    uint8_t timestamps = 0;
    uint8_t overflow_threshold = 0;
    uint8_t port_size = 0;
    uint8_t port_mode = 0;
    uint8_t context_id_traced = 0;
    uint32_t buffer_size = 0;
    uint8_t trace_through_reset = 0;
    uint8_t use_etb = 0;
    uint8_t filter_cprt = 0;
    uint8_t data_only = 0;
    uint8_t prevent_overflow_by = 0;
    uint32_t asic_control = 0;
    uint8_t coresight_port_size = 0;
    uint8_t etmv1_external_trigger_injection = 0;
    uint8_t coresight_source_id = 0;
    uint8_t etmv3_packet_injection = 0;
    uint8_t etmv3_external_trigger_injection = 0;
    uint8_t etmv3_interleaved_data_ts = 0;
};

// Record 2: the ETM capability record of a target (its options are hidden
// and temporary).
struct EtmCapabilityRecord {
    uint32_t etm_config_register = 0;
    uint32_t sys_config_register = 0;
    uint32_t etm_id_register = 0;
    uint8_t timestamps_supported = 0;
    uint32_t etm_buffer_size_max = 0;
    uint8_t does_ttr = 0;
    uint8_t has_etb = 0;
    uint8_t only_has_etb = 0;
    uint32_t etb_bytes = 0;
    uint32_t fifo_bytes = 0;
    uint8_t fifo_level_configurable = 0;
    uint16_t supported_modes[8] = {};
    uint8_t no_16bit = 0;
    uint8_t no_halfrate = 0;
    uint8_t no_demux = 0;
    uint8_t no_multiplexed = 0;
    uint8_t has_coresight = 0;
    uint32_t coresight_supported_port_sizes = 0;
    uint8_t armv7m = 0;
    uint32_t dwt_control_register = 0;
    uint8_t branch_address_mva = 0;
    uint8_t etmv3_packet_inject = 0;
    uint8_t no_cycle_accurate = 0;
    uint8_t data_trace_not_supported = 0;
    uint32_t dwt_available = 0;
    uint8_t etmv3_interleaved_data_mp = 0;
    uint8_t no_data_only = 0;
};

// Struct ids of the two records in the descriptor tables.
enum : uint32_t {
    ETM_CONFIG_RECORD = 1,
    ETM_CAPABILITY_RECORD = 2,
};

// Fills the option-set header for an architecture code: labels and the 57
// ETM option descriptors (the port-mode descriptor first).
void get_etm_option_table(uint32_t arch, TraceConfigItemDescTable* header);

// Help keys of the plain items, for TraceConfigItems::setHelpKeys.
extern const TraceConfigHelpKey etm_option_help_keys[];
extern const int32_t etm_option_help_key_count;

// One field of an ETM4 ID register, kept as a hidden per-core Num item.
struct Etm4IdField {
    const char* name;  // item name, "ETM4: trcidr0: instp0"
    const char* key;   // short key, "trcidr0_instp0"
    uint32_t reg;      // TRCIDR register number
    uint8_t low_bit;   // lowest bit of the field
    uint8_t width;     // field width in bits (32: the whole register)
};
extern const Etm4IdField etm4_id_fields[];
extern const int32_t etm4_id_field_count;
// The entry of an item name (compared ignoring case), or null.
const Etm4IdField* find_etm4_id_field(const char* name);

// Per-core trace items that "Hands Off Trace" and the enable rules switch
// together (27 entries; two names stand in it twice).
extern const char* const etm_core_trace_items[];
extern const int32_t etm_core_trace_item_count;

// Choice lists of the per-core options (and the plain "Timestamps Source").
struct EtmChoiceList {
    const char* const* choices;
    const uint32_t* choice_ints;  // null: a choice stands for its index
    int32_t count;
    const char* default_choice;
};
extern const EtmChoiceList etm_data_transfer_type_choices;
extern const EtmChoiceList etm_data_address_value_choices;
extern const EtmChoiceList etm_uncorrelated_data_choices;
extern const EtmChoiceList etm_timestamps_source_choices;
extern const EtmChoiceList etm_conditional_instructions_choices;
extern const EtmChoiceList etm_infer_branch_target_choices;
extern const EtmChoiceList etm_pmu_events_armv7ar;  // 43 events
extern const EtmChoiceList etm_pmu_events_armv8a;   // 27 events
// The full lists of the table options that the update rules narrow.
extern const EtmChoiceList etm_port_mode_choices;            // "Port Mode"
extern const EtmChoiceList etm_v1_port_mode_choices;         // "ETMv1 Port Mode"
extern const EtmChoiceList etm_port_size_choices;            // "Port Size"
extern const EtmChoiceList etm_coresight_port_size_choices;  // "CoreSight Port Size"
extern const EtmChoiceList etm_data_capture_choices;         // "Data Capture"
extern const EtmChoiceList etm_prevent_overflow_choices;     // "Prevent Overflow by"

// ETM version as major * 100 + minor from the ETMConfig and ETM ID values.
uint32_t etm_version_code(uint32_t etm_config, uint32_t etm_id);
// The core's "ETM Version", worked out from the registers (and stored) when 0.
uint32_t etm_version(TraceConfigItems* items, int32_t core);

// Adds the group "Core <core>, <text>" (at most 29 characters) and returns
// the group item.
TraceConfigItem* add_core_group(TraceConfigItems* items, int32_t core, const char* text);
// Adds the per-core items of an architecture under the core's group.
void add_core_options(TraceConfigItems* items, int32_t core, uint32_t arch, const char* group_text);
// Adds, when absent, the per-core data-trace Choice items under `parent`.
void add_data_trace_options(TraceConfigItems* items, int32_t core, const char* parent);
// The per-core help keys.
void register_etm_option_keys(TraceConfigItems* items, int32_t core);
void disable_core_trace_items(TraceConfigItems* items, int32_t core);
void enable_core_trace_items(TraceConfigItems* items, int32_t core);
void mark_core_trace_items_temporary(TraceConfigItems* items, bool temporary, int32_t core);
// Sets "Minimum Buffer Size" (hidden and temporary) from the trace sink.
void buffer_size_from_sink(TraceConfigItems* items);
// Whether the core has a path to the chosen trace sink.
bool core_path_to_sink(const TraceConfigItems* items, int32_t core);
// Adds the PTM Choice item "Infer Branch Target" when absent.
void infer_branch_target_option(TraceConfigItems* items);
// Whether a core in the multicore range is traced with architecture code 50.
bool any_code50_core_traced(const TraceConfigItems* items);
// Index of a PMU event number in the core's event list, 0 when absent.
int32_t pmu_event_index(const TraceConfigItems* items, uint32_t event, int32_t core);
// The choice int of "PMU Event <index>" of the core; pmu_event_none tells
// whether it is "None" (0).
uint32_t pmu_event_choice(const TraceConfigItems* items, int32_t index, int32_t core);
bool pmu_event_none(const TraceConfigItems* items, int32_t index, int32_t core);

// ---- Update rules ------------------------------------------------------------
// After an option changes, these keep the ARM trace options consistent with
// the target's capabilities, the trace sink and each other. `changed` is the
// name of the item that has just changed (may be null). Choice lists are
// narrowed by masks over the full lists above; a current value outside the
// mask moves to the next allowed index cyclically, and an empty mask leaves
// the item as it is.

void etm_core_common_rules(TraceConfigItems* items, const char* changed, int32_t core);
void etm_capability_rules(TraceConfigItems* items);
void etm_apply_capability_rules(TraceConfigItems* items, const char* changed);
void etb_port_rules(TraceConfigItems* items);
void retrieve_on_buffer_fill_rule(TraceConfigItems* items);
void htm_core_rules(TraceConfigItems* items, const char* changed, int32_t core);
void auxiliary_core_rules(TraceConfigItems* items, const char* changed, int32_t core);
// True when the core's "Enable Trace" changed its disabled or temporary flag.
bool enable_trace_hands_off_rule(TraceConfigItems* items, const char* changed, int32_t core);
void etmv3_core_rules(TraceConfigItems* items, const char* changed, int32_t core);
void etm4_core_rules(TraceConfigItems* items, const char* changed, int32_t core);
void ptm_core_rules(TraceConfigItems* items, const char* changed, int32_t core);
void coresight_sink_rules(TraceConfigItems* items, const char* changed);
void sink_rules_by_architecture(TraceConfigItems* items, const char* changed);
// True when the list differs afterwards from what it was (order ignored).
bool mixed_config_update(TraceConfigItems* items, const char* changed);
void etmv1_update_options(TraceConfigItems* items, const char* changed);
void etmv3_update_options(TraceConfigItems* items, const char* changed);
void ptm_update_options(TraceConfigItems* items, const char* changed);
void timestamps_source_scope_rule(const TraceConfigItems* old_items, TraceConfigItems* new_items,
                                  const char* changed);
