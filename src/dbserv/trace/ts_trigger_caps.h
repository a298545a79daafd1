// The trigger capabilities a decoder reports with its reply to Configure:
// the trigger events and exception vectors it offers and what its trigger
// hardware supports.
#pragma once

#include <cstdint>

// One trigger event. The strings are owned copies.
class TraceTriggerEvent {
public:
    char* name = nullptr;           // the text shown to the user
    char* internal_name = nullptr;  // the name used to refer to it
    char* default_value = nullptr;
    uint8_t edge_event = 0;
    uint32_t simple_trigger_mask = 15;
    uint32_t resource_mask = 15;

    TraceTriggerEvent() = default;
    TraceTriggerEvent(const TraceTriggerEvent& other);
    TraceTriggerEvent& operator=(const TraceTriggerEvent& other);
    ~TraceTriggerEvent();
};

// One exception vector.
class TraceTriggerException {
public:
    char* name = nullptr;  // owned copy
    uint64_t address = 0;

    TraceTriggerException() = default;
    TraceTriggerException(const TraceTriggerException& other);
    TraceTriggerException& operator=(const TraceTriggerException& other);
    ~TraceTriggerException();
};

class TraceTriggerCaps {
public:
    uint32_t events_num = 0;
    TraceTriggerEvent* events = nullptr;  // owned array of events_num
    uint32_t exceptions_num = 0;
    TraceTriggerException* exceptions = nullptr;  // owned array of exceptions_num
    uint8_t supports_triggering = 1;
    uint8_t supports_filtering = 1;
    uint8_t supports_pc_range_filtering = 1;
    uint8_t cannot_trigger_immediately = 0;
    uint8_t has_counter = 0;
    uint8_t has_sequencer = 0;
    uint8_t supports_address_bitmasks = 0;
    uint8_t supports_data_values = 0;
    uint8_t supports_access_sizes = 0;
    uint8_t supports_limited_access_sizes = 0;
    uint8_t supports_data_bitmasks = 0;
    uint32_t external_input_num = 0;
    uint32_t mmd_num = 0;
    uint8_t function_plus_callees_needs_delay = 0;
    uint8_t use_custom_utdl = 0;

    TraceTriggerCaps() = default;
    TraceTriggerCaps(const TraceTriggerCaps& other);
    // Deep copy; assigning an object to itself changes nothing.
    TraceTriggerCaps& operator=(const TraceTriggerCaps& other);
    ~TraceTriggerCaps();

    void clearEvents();
    // Appends an event with copies of the three strings (the array grows by
    // one entry).
    void addEvent(const char* name, const char* internal_name, const char* default_value, uint8_t edge_event,
                  uint32_t simple_trigger_mask, uint32_t resource_mask);
    // The first event whose internal name equals the argument exactly (a
    // null name counts as empty), else null.
    const TraceTriggerEvent* findEvent(const char* internal_name) const;

    void clearExceptions();
    void addException(const char* name, uint64_t address);
};
