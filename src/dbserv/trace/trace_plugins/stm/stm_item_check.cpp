/*
 * Checks a trace session's configuration items against the items the STM decoder reads and turns
 * each mismatch into a warning sentence. stm_item_warnings looks only at the first item of each
 * name, where names compare with ASCII case folded. It strips a " (Core N)" suffix and looks the
 * rest up in the stm_items_read table. Items it finds are checked for type, for an output file in
 * use that has no name, and for Bool values other than On or Off. Items it does not find are
 * reported as having no effect, with the nearest read name offered as a hint. stm_outputs_in_use
 * supplies the IDs item and the file item these checks refer to.
 */
#include "dbserv/trace/trace_plugins/stm/stm_item_check.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_host.h"
#include "shared/gen_string.h"

namespace {

// Short local names for the trace config type codes, used by the read table and every type switch
// below.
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

// Folds only ASCII 'A' to 'Z', so the result does not depend on the locale; every other byte is
// returned unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names of different lengths never match, so "Trace Sink" and "Trace Sink " differ even though the
// letters are the same.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Hash and equality of item names by the rule of TraceConfigItems::findItem:
// ASCII letters compare without regard to case, every other byte (blanks
// among them) as it is.
struct NameHash {
    // Hashes the folded bytes, so two names that SameName treats as equal always get equal hashes.
    size_t operator()(std::string_view name) const
    {
        // The FNV-1a offset basis, XORed with gen_hash_seed(), and then the FNV-1a prime per byte.
        uint64_t h = 14695981039346656037ull ^ gen_hash_seed();
        for (char c : name) h = (h ^ static_cast<unsigned char>(lower(c))) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};

struct SameName {
    bool operator()(std::string_view a, std::string_view b) const { return same_name(a, b); }
};

// The position of each name's first item (the one the decoder reads). The
// views borrow the items' names.
using FirstItems = std::unordered_map<std::string_view, int32_t, NameHash, SameName>;

// The map keys are views into the items' own name strings, so the map must not outlive items.
FirstItems first_items(const TraceConfigItems& items)
{
    FirstItems first;
    first.reserve(static_cast<size_t>(items.count()));
    for (int32_t i = 0; i < items.count(); i++) {
        // emplace leaves an existing key alone, so a later duplicate name keeps the index of the
        // first; items with a null name are never entered.
        if (const char* name = items.item(i)->name) first.emplace(name, i);
    }
    return first;
}

// The name without a per-core suffix " (Core <n>)".
std::string_view base_name(std::string_view name)
{
    // Example: for "Enable Trace (Core 2)", at points at the blank before "(Core", the digits are
    // taken from at + 7 up to the ')', and the result is "Enable Trace".
    const size_t at = name.rfind(" (Core ");
    if (at == std::string_view::npos || name.back() != ')') return name;
    // name.back() was checked above, and this length drops the closing parenthesis; for "X (Core
    // )" number is empty and the whole name is kept.
    std::string_view number = name.substr(at + 7, name.size() - at - 8);
    // A leading minus sign is allowed, so "(Core -1)" is also stripped; any non-digit after it
    // keeps the whole name.
    if (!number.empty() && number[0] == '-') number.remove_prefix(1);
    if (number.empty()) return name;
    for (char c : number) {
        if (c < '0' || c > '9') return name;
    }
    return name.substr(0, at);
}

const STMItemRead* read_item(std::string_view name)
{
    // A linear, case-folded search of the read table; it returns null when no entry matches.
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
// enough to be what was meant (gen_near_name_edits).
const STMItemRead* nearest_read_item(std::string_view name)
{
    // Only distances that gen_near_name_edits reports as 0 or more are candidates; the smallest
    // wins, and on a tie the earlier table entry stays.
    const STMItemRead* best = nullptr;
    int32_t best_distance = 0;
    for (const STMItemRead& r : stm_items_read()) {
        const int32_t d = gen_near_name_edits(name, r.name);
        if (d >= 0 && (!best || d < best_distance)) {
            best = &r;
            best_distance = d;
        }
    }
    return best;
}

// The value the decoder sees for a missing item of each type; String and any unknown type both
// read as no text.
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

// Any type that is not one of the four value types is named "group".
const char* type_name(uint32_t type)
{
    switch (type) {
        case kBool:
            return "Bool";
        case kNum:
            return "Num";
        case kString:
            return "String";
        case kChoice:
            return "Choice";
        default:
            return "group";
    }
}

// Whether the decoder's accessor for the type reads an item of this type:
// the String accessor also reads a Choice item's value.
bool type_read(uint32_t read_type, uint32_t item_type)
{
    // Example: a Choice item "Trace Sink" passes a String read, but a String item fails a Choice
    // read.
    return item_type == read_type || (read_type == kString && item_type == kChoice);
}

bool file_item(std::string_view name)
{
    return same_name(name, "STM Output File") || same_name(name, "IET Output File");
}

// What an output file item in use that names no file leads to.
std::string unnamed_file_outcome()
{
    return ", so the decode has no file to open: from the Decode that first has a byte to write on, every "
           "Decode is answered with stop reason 3 (\"Unable to open : No such file or directory\") and "
           "nothing is written";
}

// The warning of an item the decoder reads (as read) that is of another
// type than the decoder reads it as.
std::string wrong_type_warning(const TraceConfigItem& item, const STMItemRead& read,
                               const STMOutputsInUse& in_use)
{
    // The sentence is built as: the item's type versus the type read, then what the decode reads
    // instead, then how to give the item correctly.
    std::string text =
        quoted(item.name) + " is a " + type_name(item.type) + " item, not a " + type_name(read.type) + ": ";
    const bool file = file_item(read.name);
    if (file)
        text += "the decode reads no file name";
    else if (read.type == kBool)
        text += "the decode reads it as Off";
    else if (read.type == kNum)
        text += "the decode reads it as 0";
    else if (read.type == kChoice)
        text += "the decode reads the choice integer 0";
    else
        text += "the decode reads no text";
    // Appended after the Choice wording for the Trace Sink item only.
    if (same_name(read.name, "Trace Sink")) text += ", the trace port";
    // The unopened-file consequence is added only when this item is the file item actually in use
    // and the writer has an empty name.
    if (file && in_use.file_unnamed && same_name(item.name, in_use.file_item)) text += unnamed_file_outcome();
    return text + ". Give it as a " + type_name(read.type) + " item.";
}

}  // namespace

// Built once, on first use, and shared by every later call. Each entry gives a name, the type the
// decoder reads, and whether the name may carry a " (Core N)" suffix.
const std::vector<STMItemRead>& stm_items_read()
{
    static const std::vector<STMItemRead> items = {
        {"Absolute Timestamps", kBool, false},
        {"CoreSight Sink Disabled Reason", kString, true},
        {"CoreSight Source ID", kNum, true},
        {"CoreSight Timestamp Clock Frequency", kString, false},
        {"CoreSight Timestamp Interpolated Bits", kNum, true},
        {"ETM Separate Streams", kBool, false},
        {"ETM3 Plugin Supports Absolute Timestamps", kBool, false},
        {"ETM4 Plugin Supports Absolute Timestamps", kBool, false},
        {"ETM4 Probeserv disables FSP timestamps when CoreSight timestamps enabled", kBool, false},
        {"ETM4: trcidr0: tssize", kNum, true},
        {"ETM4: trcidr3: ccitmin", kNum, true},
        {"ETR Base Address", kNum, false},
        {"ETR Base Address from .kvt_etr_buffer", kNum, false},
        {"ETR Base Address from probe", kNum, true},
        {"ETR Size", kNum, false},
        {"ETR Size from .kvt_etr_buffer", kNum, false},
        {"Enable ITM Trace", kBool, false},
        {"Enable Trace", kBool, true},
        {"HSST", kBool, false},
        {"HSST Frame Start Bit", kBool, false},
        {"HSST Tag Byte", kBool, false},
        {"IET CoreSight Id", kNum, false},
        {"IET CoreSight Ids", kString, false},
        {"IET Output Enabled", kBool, false},
        {"IET Output File", kString, false},
        {"ITM PID Port", kNum, false},
        {"ITM Source ID", kNum, false},
        {"Local Timestamp Clock Frequency", kString, true},
        {"Multicore First Core", kNum, false},
        {"Multicore Last Core", kNum, false},
        {"PTM Plugin Supports Absolute Timestamps", kBool, false},
        {"Per Core Interpolated Timestamps", kBool, false},
        {"Plugin Reformat", kBool, false},
        {"Plugin Reformat Packet Verify", kBool, false},
        {"Probeserv TraceSession", kBool, true},
        {"STM CoreSight Id", kNum, false},
        {"STM Output Enabled", kBool, false},
        {"STM Output File", kString, false},
        {"STM Raw Data Packet", kBool, false},
        {"STM Separate Plugin", kBool, false},
        {"Timestamp Period Denominator", kNum, false},
        {"Timestamp Period Numerator", kNum, false},
        {"Timestamps", kBool, false},
        {"Timestamps Source", kChoice, false},
        {"Trace Architecture", kNum, true},
        {"Trace Sink", kChoice, false},
        {"Traceserv TSPE_MAX", kNum, false},
        {"Wall Clock Sync", kBool, false},
        {"traceserv version", kNum, false},
    };
    return items;
}

STMOutputsInUse stm_outputs_in_use(const TracePluginSTMSupport& support)
{
    STMOutputsInUse in_use;
    // The IDs item is recorded only when the support has at least one ID; otherwise it stays as
    // STMOutputsInUse's default.
    if (support.id_count() > 0) in_use.ids_item = support.ids_item();
    if (const CoreSightFileWriter* writer = support.writer()) {
        // (The IET items' set-up is replaced by the STM items' when both
        // are set.)
        const bool stm = support.ids_item().rfind("STM", 0) == 0;
        in_use.file_item = stm ? "STM Output File" : "IET Output File";
        // The file counts as unnamed when the writer exists but has an empty name; with no writer,
        // file_item and file_unnamed keep their defaults.
        in_use.file_unnamed = writer->name().empty();
    }
    return in_use;
}

std::vector<std::string> stm_item_warnings(const TraceConfigItems& items, const STMOutputsInUse& in_use)
{
    std::vector<std::string> warnings;
    // (The decoder reads the first item of a name.)
    const FirstItems first = first_items(items);
    // Looks a name up case-folded, the way the decoder would find it.
    const auto holds = [&first](const char* name) { return first.find(name) != first.end(); };
    for (int32_t i = 0; i < items.count(); i++) {
        const TraceConfigItem& item = *items.item(i);
        if (!item.name) continue;
        // The find always succeeds, because every named item was entered; a later duplicate of a
        // name is skipped, since only the first is read.
        if (first.find(item.name)->second != i) continue;
        const std::string_view base = base_name(item.name);
        const STMItemRead* read = read_item(base);
        // A suffixed name counts as read only when its table entry is per core; otherwise control
        // falls through to the "reads no item" report below.
        if (read && (base.size() == std::string_view(item.name).size() || read->per_core)) {
            if (!type_read(read->type, item.type)) {
                // A type mismatch on the IDs item in use adds no warning, but that item still
                // skips the remaining checks.
                if (!same_name(item.name, in_use.ids_item))
                    warnings.push_back(wrong_type_warning(item, *read, in_use));
                continue;
            }
            // An unnamed output file is reported whatever its value, and the Bool check below is
            // not reached for it.
            if (in_use.file_unnamed && same_name(item.name, in_use.file_item)) {
                warnings.push_back(quoted(item.name) +
                                   (item.value ? " is " + quoted(item.value) : std::string(" has no value")) +
                                   ": the decode reads no file name" + unnamed_file_outcome() +
                                   ". Give the output file's name.");
                continue;
            }
            // Only Bool items that have a value go on to have that value checked; every other read
            // item raises nothing more.
            if (read->type != kBool || !item.value) continue;
            // "on", "OFF" and the like pass, because the comparison folds case.
            if (same_name(item.value, "On") || same_name(item.value, "Off")) continue;
            warnings.push_back("The Bool item " + quoted(item.name) + " is " + quoted(item.value) +
                               ", which the decoder reads as Off: a Bool item is \"On\" or \"Off\" (in "
                               "upper or lower case).");
            continue;
        }
        // Group items are never reported as unread.
        if (item.type == TRACE_CONFIG_GROUP) continue;
        std::string text = "The decoder reads no item named " + quoted(item.name);
        if (item.value) text += " (value " + quoted(item.value) + ")";
        text += ", so it has no effect";
        // Reached only for a suffixed name whose base the decoder reads without a core number.
        if (read) {
            // A core number on an item the decoder reads for every core.
            text += ": the decoder reads " + quoted(read->name) +
                    " for every core, without a \"(Core N)\" suffix";
            if (!holds(read->name))
                text += std::string("; the configuration does not hold it, so it reads as ") +
                        absent_reads_as(read->type);
            warnings.push_back(text + ".");
            continue;
        }
        // Known names of other trace sources and of server bookkeeping are skipped silently, so
        // they produce no warning.
        if (other_item(base)) continue;
        const STMItemRead* nearest = nearest_read_item(base);
        // With no close enough name, an unread item gets no warning at all.
        if (!nearest) continue;
        text += "; the nearest name the decoder reads is " + quoted(nearest->name);
        if (!holds(nearest->name))
            text += std::string(", which the configuration does not hold, so it reads as ") +
                    absent_reads_as(nearest->type);
        warnings.push_back(text + ".");
    }
    return warnings;
}
