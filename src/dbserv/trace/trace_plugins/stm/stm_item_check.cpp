#include "dbserv/trace/trace_plugins/stm/stm_item_check.h"

#include <algorithm>
#include <string_view>

#include "dbserv/trace/traceconfigitems.h"

namespace {

constexpr uint32_t kBool = TRACE_CONFIG_BOOL;
constexpr uint32_t kNum = TRACE_CONFIG_NUM;
constexpr uint32_t kString = TRACE_CONFIG_STRING;
constexpr uint32_t kChoice = TRACE_CONFIG_CHOICE;

// Items a trace session holds that the decoder does not read: the names
// the trace server and the plug-ins share (among them those the plug-in
// sets itself and gets back at the next configuration) and the items of
// other trace sources whose names lie close to one the decoder reads.
constexpr const char* kOtherItems[] = {
    "Buffer Size",
    "Minimum Buffer Size",
    "Cycle Accurate",
    "Cycle Period",
    "Average Instruction Period",
    "Num Decoders",
    "Target Capabilities Not Read",
    "Smooth Cycle Count",
    "TS Adjust Dynamic",
    "TraceSyncArch",
    "Forward Spool Priority",
    "Backward Spool Priority",
    "Spool Min Bytes",
    "Spool Max Bytes Without Data",
    "Target Bytes per 1000 Packets",
    "Instruction Packets per 1000 Packets",
    "traceserv SVN rev",
    "Retrieve on Buffer Fill Unsupported",
    "TraceCapabilitiesChangedOK",
    "Plugin Can Reformat",
    "TARVO-35614",
    "DVis",
    "TARVO-43219",
    "T:42899",
    "Timestamps Host Endian",
    "Plugin Handles Stat Before Run",
    "Plugin Supports Injected Pod Event Mask",
    "Timestamps in packets",
    "No New Items After Get Config Items",
    "Probe Flush Before Inject",
    "Always Enable FSP Timestamps",
    "Plugin Max Markers",
    "HTM Core",
    "HTM CoreSight ID",
    "HTM Data Address/Value",
    "HTM Output Enabled",
};

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Edits (letters inserted, removed or replaced, ignoring case) that turn a
// into b.
size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t above = row[j];
            const size_t replace = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, replace});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The name without a per-core suffix " (Core <n>)".
std::string_view base_name(std::string_view name)
{
    const size_t at = name.rfind(" (Core ");
    if (at == std::string_view::npos || name.back() != ')') return name;
    std::string_view number = name.substr(at + 7, name.size() - at - 8);
    if (!number.empty() && number[0] == '-') number.remove_prefix(1);
    if (number.empty()) return name;
    for (char c : number) {
        if (c < '0' || c > '9') return name;
    }
    return name.substr(0, at);
}

const STMItemRead* read_item(std::string_view name)
{
    for (const STMItemRead& r : stm_items_read()) {
        if (same_name(name, r.name)) return &r;
    }
    return nullptr;
}

bool other_item(std::string_view name)
{
    return std::any_of(std::begin(kOtherItems), std::end(kOtherItems),
                       [name](const char* other) { return same_name(name, other); });
}

// The name the decoder reads that lies nearest to name, when it lies close
// enough to be what was meant: one edit for a name of up to 7 letters, two
// for a longer one.
const STMItemRead* nearest_read_item(std::string_view name)
{
    const STMItemRead* best = nullptr;
    size_t best_distance = 0;
    for (const STMItemRead& r : stm_items_read()) {
        const std::string_view read(r.name);
        const size_t allowed = read.size() < 8 ? 1 : 2;
        // (Names whose lengths differ by more lie farther apart.)
        if (name.size() > read.size() + allowed || read.size() > name.size() + allowed) continue;
        const size_t d = edit_distance(name, read);
        if (d <= allowed && (!best || d < best_distance)) {
            best = &r;
            best_distance = d;
        }
    }
    return best;
}

const char* absent_reads_as(uint32_t type)
{
    switch (type) {
        case kBool:
            return "Off";
        case kNum:
            return "0";
        case kChoice:
            return "the choice integer 0";
        default:
            return "no text";
    }
}

std::string quoted(const char* text)
{
    return std::string("\"") + text + "\"";
}

}  // namespace

const std::vector<STMItemRead>& stm_items_read()
{
    static const std::vector<STMItemRead> items = {
        {"Absolute Timestamps", kBool},
        {"CoreSight Sink Disabled Reason", kString},
        {"CoreSight Source ID", kNum},
        {"CoreSight Timestamp Clock Frequency", kString},
        {"CoreSight Timestamp Interpolated Bits", kNum},
        {"ETM Separate Streams", kBool},
        {"ETM3 Plugin Supports Absolute Timestamps", kBool},
        {"ETM4 Plugin Supports Absolute Timestamps", kBool},
        {"ETM4 Probeserv disables FSP timestamps when CoreSight timestamps enabled", kBool},
        {"ETM4: trcidr0: tssize", kNum},
        {"ETM4: trcidr3: ccitmin", kNum},
        {"ETR Base Address", kNum},
        {"ETR Base Address from .kvt_etr_buffer", kNum},
        {"ETR Base Address from probe", kNum},
        {"ETR Size", kNum},
        {"ETR Size from .kvt_etr_buffer", kNum},
        {"Enable ITM Trace", kBool},
        {"Enable Trace", kBool},
        {"HSST", kBool},
        {"HSST Frame Start Bit", kBool},
        {"HSST Tag Byte", kBool},
        {"IET CoreSight Id", kNum},
        {"IET CoreSight Ids", kString},
        {"IET Output Enabled", kBool},
        {"IET Output File", kString},
        {"ITM PID Port", kNum},
        {"ITM Source ID", kNum},
        {"Local Timestamp Clock Frequency", kString},
        {"Multicore First Core", kNum},
        {"Multicore Last Core", kNum},
        {"PTM Plugin Supports Absolute Timestamps", kBool},
        {"Per Core Interpolated Timestamps", kBool},
        {"Plugin Reformat", kBool},
        {"Plugin Reformat Packet Verify", kBool},
        {"Probeserv TraceSession", kBool},
        {"STM CoreSight Id", kNum},
        {"STM Output Enabled", kBool},
        {"STM Output File", kString},
        {"STM Raw Data Packet", kBool},
        {"STM Separate Plugin", kBool},
        {"Timestamp Period Denominator", kNum},
        {"Timestamp Period Numerator", kNum},
        {"Timestamps", kBool},
        {"Timestamps Source", kChoice},
        {"Trace Architecture", kNum},
        {"Trace Sink", kChoice},
        {"Traceserv TSPE_MAX", kNum},
        {"Wall Clock Sync", kBool},
        {"traceserv version", kNum},
    };
    return items;
}

std::vector<std::string> stm_item_warnings(const TraceConfigItems& items)
{
    std::vector<std::string> warnings;
    for (int32_t i = 0; i < items.count(); i++) {
        const TraceConfigItem& item = *items.item(i);
        if (!item.name || item.type == TRACE_CONFIG_GROUP) continue;
        // (The decoder reads the first item of a name.)
        if (items.findItem(item.name) != &item) continue;
        const std::string_view base = base_name(item.name);
        if (const STMItemRead* read = read_item(base)) {
            if (read->type != kBool || item.type != TRACE_CONFIG_BOOL || !item.value) continue;
            if (same_name(item.value, "On") || same_name(item.value, "Off")) continue;
            warnings.push_back("The Bool item " + quoted(item.name) + " is " + quoted(item.value) +
                               ", which the decoder reads as Off: a Bool item is \"On\" or \"Off\" (in "
                               "upper or lower case).");
            continue;
        }
        if (other_item(base)) continue;
        const STMItemRead* nearest = nearest_read_item(base);
        if (!nearest) continue;
        std::string text = "The decoder reads no item named " + quoted(item.name);
        if (item.value) text += " (value " + quoted(item.value) + ")";
        text += ", so it has no effect; the nearest name the decoder reads is " + quoted(nearest->name);
        if (!items.findItem(nearest->name))
            text += std::string(", which the configuration does not hold, so it reads as ") +
                    absent_reads_as(nearest->type);
        warnings.push_back(text + ".");
    }
    return warnings;
}
