/*
 * Holds a target's trigger capabilities: feature flags and counts, plus owned arrays of trigger
 * events and exceptions whose strings are deep-copied. Adding an entry builds an array one slot
 * longer, deep-copies every existing entry into it, fills the last slot and deletes the old array.
 * So each add copies all earlier strings and moves every entry to a new address. Copying a whole
 * TraceTriggerCaps clears its own arrays and then deep-copies the source's. Destruction clears
 * both arrays, and the element destructors free the strings.
 */
#include "dbserv/trace/ts_trigger_caps.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

namespace {

// A new array of n + 1 entries holding deep copies of the first n.
template <class T>
T* grownCopy(const T* old, uint32_t n)
{
    // Elements are copied by the element type's copy assignment, which for events and exceptions
    // duplicates their strings. The extra last slot stays default-constructed for the caller to
    // fill.
    T* grown = new T[static_cast<size_t>(n) + 1];
    for (uint32_t i = 0; i < n; ++i) grown[i] = old[i];
    return grown;
}

template <class T>
T* arrayCopy(const T* src, uint32_t n)
{
    // A zero count or a null source yields null, and operator= then sets the matching count to 0.
    if (n == 0 || !src) return nullptr;
    T* copy = new T[n];
    for (uint32_t i = 0; i < n; ++i) copy[i] = src[i];
    return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// TraceTriggerEvent

TraceTriggerEvent::TraceTriggerEvent(const TraceTriggerEvent& other)
    : name(gen_strdup(other.name)),
      internal_name(gen_strdup(other.internal_name)),
      default_value(gen_strdup(other.default_value)),
      edge_event(other.edge_event),
      simple_trigger_mask(other.simple_trigger_mask),
      resource_mask(other.resource_mask)
{
}

TraceTriggerEvent& TraceTriggerEvent::operator=(const TraceTriggerEvent& other)
{
    // The self-check keeps each gen_strreplace from being handed the very string it is replacing.
    if (this == &other) return *this;
    gen_strreplace(&name, other.name);
    gen_strreplace(&internal_name, other.internal_name);
    gen_strreplace(&default_value, other.default_value);
    edge_event = other.edge_event;
    simple_trigger_mask = other.simple_trigger_mask;
    resource_mask = other.resource_mask;
    return *this;
}

TraceTriggerEvent::~TraceTriggerEvent()
{
    gen_free_hook(name);
    gen_free_hook(internal_name);
    gen_free_hook(default_value);
}

// ---------------------------------------------------------------------------
// TraceTriggerException

TraceTriggerException::TraceTriggerException(const TraceTriggerException& other)
    : name(gen_strdup(other.name)), address(other.address)
{
}

TraceTriggerException& TraceTriggerException::operator=(const TraceTriggerException& other)
{
    if (this == &other) return *this;
    gen_strreplace(&name, other.name);
    address = other.address;
    return *this;
}

TraceTriggerException::~TraceTriggerException()
{
    gen_free_hook(name);
}

// ---------------------------------------------------------------------------
// TraceTriggerCaps

TraceTriggerCaps::TraceTriggerCaps(const TraceTriggerCaps& other)
{
    *this = other;
}

TraceTriggerCaps& TraceTriggerCaps::operator=(const TraceTriggerCaps& other)
{
    // Destroying the arrays first would free the source's own entries.
    if (this == &other) return *this;
    clearEvents();
    clearExceptions();
    supports_triggering = other.supports_triggering;
    supports_filtering = other.supports_filtering;
    supports_pc_range_filtering = other.supports_pc_range_filtering;
    cannot_trigger_immediately = other.cannot_trigger_immediately;
    has_counter = other.has_counter;
    has_sequencer = other.has_sequencer;
    supports_address_bitmasks = other.supports_address_bitmasks;
    supports_data_values = other.supports_data_values;
    supports_access_sizes = other.supports_access_sizes;
    supports_limited_access_sizes = other.supports_limited_access_sizes;
    supports_data_bitmasks = other.supports_data_bitmasks;
    external_input_num = other.external_input_num;
    mmd_num = other.mmd_num;
    function_plus_callees_needs_delay = other.function_plus_callees_needs_delay;
    use_custom_utdl = other.use_custom_utdl;
    // arrayCopy deep-copies each element through its copy assignment, so this object never shares
    // strings with the source.
    events = arrayCopy(other.events, other.events_num);
    events_num = events ? other.events_num : 0;
    exceptions = arrayCopy(other.exceptions, other.exceptions_num);
    exceptions_num = exceptions ? other.exceptions_num : 0;
    return *this;
}

TraceTriggerCaps::~TraceTriggerCaps()
{
    clearEvents();
    clearExceptions();
}

void TraceTriggerCaps::clearEvents()
{
    // delete[] runs each event's destructor, which frees that event's strings.
    delete[] events;
    events = nullptr;
    events_num = 0;
}

void TraceTriggerCaps::addEvent(const char* name, const char* internal_name, const char* default_value,
                                uint8_t edge_event, uint32_t simple_trigger_mask, uint32_t resource_mask)
{
    // The old array is deleted only after its entries are copied, so earlier events survive as
    // copies. Any pointer findEvent returned into the old array dangles after this call.
    TraceTriggerEvent* grown = grownCopy(events, events_num);
    TraceTriggerEvent& e = grown[events_num];
    e.name = gen_strdup(name);
    e.internal_name = gen_strdup(internal_name);
    e.default_value = gen_strdup(default_value);
    e.edge_event = edge_event;
    e.simple_trigger_mask = simple_trigger_mask;
    e.resource_mask = resource_mask;
    delete[] events;
    events = grown;
    ++events_num;
}

const TraceTriggerEvent* TraceTriggerCaps::findEvent(const char* internal_name) const
{
    // A null name on either side is treated as "", so null and empty names match each other. The
    // first event in insertion order wins. The pointer stays valid only until the events array is
    // next replaced or cleared.
    const char* wanted = internal_name ? internal_name : "";
    for (uint32_t i = 0; i < events_num; ++i) {
        const char* have = events[i].internal_name ? events[i].internal_name : "";
        if (strcmp(have, wanted) == 0) return &events[i];
    }
    return nullptr;
}

void TraceTriggerCaps::clearExceptions()
{
    delete[] exceptions;
    exceptions = nullptr;
    exceptions_num = 0;
}

void TraceTriggerCaps::addException(const char* name, uint64_t address)
{
    TraceTriggerException* grown = grownCopy(exceptions, exceptions_num);
    grown[exceptions_num].name = gen_strdup(name);
    grown[exceptions_num].address = address;
    // As in addEvent, the old exceptions' strings are freed by delete[] only after their copies
    // exist in the new array.
    delete[] exceptions;
    exceptions = grown;
    ++exceptions_num;
}
