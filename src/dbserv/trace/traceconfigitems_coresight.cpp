// CoreSight option parsers, queries and the check of a changed option.
#include "dbserv/trace/traceconfigitems_coresight.h"

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"

namespace {

// Only space, tab and newline count as blanks in parse_frequency_string. Any other character, such
// as a carriage return, ends the digit run and must then begin the unit.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Makes the out-parameter optional: a null pointer is skipped and nothing is written.
void set_flag(bool* flag, bool value)
{
    if (flag) *flag = value;
}

// Range rules of changed options.
struct RangeRule {
    const char* name;
    // When true, the rule also matches a per-core name that starts with name, such as "Trace
    // Invasiveness Level (Core 1)". When false, only the exact name matches.
    bool per_core;
    // Inclusive lower bound on the value read with getNum. For "Cycle Count Threshold" it is
    // replaced at check time by the core's "ETM4: trcidr3: ccitmin" item.
    uint64_t minimum;
    uint64_t maximum;
    // The value must be a multiple of this; 1 accepts any integer in range.
    uint64_t step;
    // printf format given the changed name and then the minimum as a 32-bit int. Only the Cycle
    // Count Threshold text prints the second argument.
    const char* message;
};

// validate_coresight_options tries every entry against the changed name in this order and reports
// the first failure.
const RangeRule kRangeRules[] = {
    {"ETR Size", false, 1024, 0x100000000ULL, 4,
     "%s must be a multiple of 4, at least 1 KiB, and no larger than 4 GiB"},
    {"ETR Base Address", false, 0, UINT64_MAX, 4, "%s must be a multiple of 4"},
    {"ETR AXICTL", false, 0, 0xFFFFFFFFULL, 1, "%s must be a 32-bit number"},
    {"CoreSight Timestamp Generation Period", false, 0, 0xFFFF, 1,
     "%s must be a number between 0 and 0xffff"},
    {"Data Analysis Size", true, 1000, 5000000, 1, "%s must be between 1,000 and 5,000,000 inclusive"},
    {"Trace Invasiveness Level", true, 0, 15, 1, "%s must be between 0 and 15 inclusive"},
    {"Cycle Count Threshold", true, 0, 4000, 1, "%s must be between %d and 4000 inclusive"},
    {"CoreSight Source ID", true, 1, 0x6F, 1, "%s must be between 1 and 0x6f inclusive"},
};

bool rule_applies(const RangeRule& rule, const char* changed)
{
    if (gen_strequal(changed, rule.name)) return true;
    // The per-core prefix test is case-insensitive and uses the whole rule name. "Data Analysis
    // Size (Core 0)" therefore matches its rule, while "ETR Size from probe" never matches the
    // non-per-core "ETR Size" rule.
    return rule.per_core && gen_strncasecmp(changed, rule.name, gen_strlen(rule.name)) == 0;
}

// The core number of a changed per-core name: the text from "(Core" on
// must read "(Core <decimal>"; blanks may precede the number.
bool changed_core(const char* changed, int32_t* core)
{
    *core = 0;
    // A name without "(Core" is a global option; it keeps core 0 and counts as parsed.
    const char* p = gen_strstr(changed, "(Core");
    if (!p) return true;
    // Skips the five characters of "(Core".
    p += 5;
    while (gen_isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    // An optional sign is accepted, so "(Core -3" yields core -3.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // At least one digit is required, so "(Core )" and "(Core x)" fail. Text after the digits,
    // such as the closing parenthesis, is not checked.
    if (*p < '0' || *p > '9') return false;
    int64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        // n stops growing once it passes INT32_MAX. It therefore stays far below the int64 limit
        // however many digits follow.
        if (n <= INT32_MAX) n = n * 10 + (*p - '0');
        ++p;
    }
    // For example, "(Core 99999999999)" yields INT32_MAX.
    if (n > INT32_MAX) n = INT32_MAX;  // the number is used as a core index only
    *core = static_cast<int32_t>(negative ? -n : n);
    return true;
}

// Returns true and allocates *error when text is not a frequency from 10 kHz to 4 GHz inclusive.
// Returning false leaves *error untouched.
bool frequency_error(const char* text, const char* name, char** error)
{
    uint64_t hz = 0;
    bool overflow = false;
    // The overflow flag tells a number too large for 64 bits, which is reported as out of range,
    // apart from bad syntax.
    if (!parse_frequency_string(text, &hz, &overflow)) {
        *error = overflow ? gen_asprintf("%s must be between 10kHz and 4GHz", name)
                          : gen_asprintf("%s must be an integer followed by Hz/kHz/MHz/GHz", name);
        return true;
    }
    // For example, "9kHz" parses to 9000 and fails; "4GHz" is exactly 4000000000 and passes.
    if (hz < 10000 || hz > 4000000000ULL) {
        *error = gen_asprintf("%s must be between 10kHz and 4GHz", name);
        return true;
    }
    return false;
}

}  // namespace

// Digits accumulate into n while blanks are skipped. The first other character must start text
// that equals one unit exactly. For example, "1 5 MHz" gives 15 × 1000000 = 15000000. *value is
// written only on success.
bool parse_frequency_string(const char* text, uint64_t* value, bool* overflow)
{
    set_flag(overflow, false);
    // Null text fails without writing *value; the overflow flag has already been cleared.
    if (!text) return false;
    uint64_t n = 0;
    const char* p = text;
    for (;; ++p) {
        // Reaching the terminator while still in the digit and blank run means there is no unit,
        // as with "100" or "".
        if (*p == '\0') return false;  // no unit
        if (is_blank(*p)) continue;
        if (*p < '0' || *p > '9') break;
        const auto digit = static_cast<uint64_t>(*p - '0');
        // Checks that n * 10 + digit fits in 64 bits before computing it.
        if (n > (UINT64_MAX - digit) / 10) {
            set_flag(overflow, true);
            return false;
        }
        n = n * 10 + digit;
    }
    uint64_t multiplier = 0;
    // The rest of the text is compared whole, so trailing blanks or any text after the unit fail.
    if (gen_streq(p, "GHz")) {
        multiplier = 1000000000ULL;
    } else if (gen_streq(p, "MHz")) {
        multiplier = 1000000ULL;
    } else if (gen_streq(p, "kHz")) {
        multiplier = 1000ULL;
    } else if (gen_streq(p, "Hz")) {
        multiplier = 1;
    } else {
        return false;
    }
    // Zero fails without setting the overflow flag. This includes text with no digits at all, such
    // as "MHz".
    if (n == 0) return false;
    // For example, 20000000000 followed by "GHz" exceeds 64 bits and sets the overflow flag.
    if (n > UINT64_MAX / multiplier) {
        set_flag(overflow, true);
        return false;
    }
    if (value) *value = n * multiplier;
    return true;
}

// Splits a private copy, because each comma is overwritten with a terminator. The copy is freed
// after the loop on both the success and the failure paths.
bool parse_id_list(const char* text, uint8_t* count, uint8_t ids[kCoreSightIdListMax])
{
    // Null arguments fail before *count is reset.
    if (!text || !count || !ids) return false;
    *count = 0;
    char* copy = gen_strdup(text);
    bool ok = true;
    char* piece = copy;
    while (piece) {
        char* comma = gen_strstr(piece, ",");
        // Cuts the current piece at the next comma; the last piece runs to the end of the text.
        if (comma) *comma = '\0';
        // Empty pieces, as in "1,,2" or after a trailing comma, are skipped and not counted.
        if (*piece != '\0') {
            // The limit is tested only when another non-empty piece arrives, so exactly 32 IDs
            // still succeed.
            if (*count >= kCoreSightIdListMax) {
                ok = false;  // a 33rd piece
                break;
            }
            char* end = nullptr;
            const uint64_t id = gen_strtoull_impl(piece, &end, 0);
            // The number must consume the whole piece, so "5x" and "5 " both fail.
            if (!end || end == piece || *end != '\0') {
                ok = false;
                break;
            }
            // Keeps only the low 8 bits: 0x170 is stored as 0x70, and later checks see the
            // truncated byte.
            ids[(*count)++] = static_cast<uint8_t>(id);
        }
        // Moves past the comma; with no comma left, the loop ends after this piece.
        piece = comma ? comma + 1 : nullptr;
    }
    gen_free_hook(copy);
    return ok;
}

// Looks up the core's own item; a core without one is not reported as disabled.
bool core_trace_disabled(const TraceConfigItems* items, int32_t core)
{
    const TraceConfigItem* item = items->findItemForCore("Enable Trace", core);
    // Reads the value through the found item's name, which is the per-core name.
    return item && !items->getBool(item->name);
}

bool core_in_trace_session(const TraceConfigItems* items, int32_t core)
{
    return items->getBoolForCore("Enable Trace", core) &&
           items->getBoolForCore("Probeserv TraceSession", core);
}

// Requires the global flag first. Then each core from First to Last that is in a trace session
// must have the plug-in flag chosen by its Trace Architecture number set On.
bool absolute_timestamps_supported(const TraceConfigItems* items)
{
    if (!items->getBool("Absolute Timestamps")) return false;
    // Both bounds are cut to 8 bits. The 32-bit counter still ends the loop when the last core is
    // 255, and first > last checks no core.
    const auto first = static_cast<uint8_t>(items->getNum("Multicore First Core"));
    const auto last = static_cast<uint8_t>(items->getNum("Multicore Last Core"));
    for (uint32_t c = first; c <= last; ++c) {
        const auto core = static_cast<int32_t>(c);
        if (!core_in_trace_session(items, core)) continue;
        const char* required = nullptr;
        switch (items->getNumForCore("Trace Architecture", core)) {
            case 39:
                required = "PTM Plugin Supports Absolute Timestamps";
                break;
            case 14:
            case 23:
            case 24:
            case 32:
                required = "ETM3 Plugin Supports Absolute Timestamps";
                break;
            case 44:
                required = "ETM4 Plugin Supports Absolute Timestamps";
                break;
            // Other architecture numbers add no requirement.
            default:
                break;
        }
        if (required && !items->getBool(required)) return false;
    }
    // Also reached when no core in the range is in a trace session.
    return true;
}

uint64_t get_etr_base_address(const TraceConfigItems* items)
{
    // A non-zero size from .kvt_etr_buffer takes precedence over the probe items and the option.
    // buffer_size_from_sink picks the ETR size in the same order.
    if (items->getNum("ETR Size from .kvt_etr_buffer") != 0)
        return items->getNum("ETR Base Address from .kvt_etr_buffer");
    // The Trace Sink choice int also serves as the core index of the per-sink probe items.
    const auto sink = static_cast<int32_t>(items->getChoiceInt("Trace Sink"));
    if (items->findItemForCore("ETR Base Address from probe", sink)) {
        return items->getNumForCore("ETR Base Address from probe", sink);
    }
    return items->getNum("ETR Base Address");
}

bool timestamps_enabled(const TraceConfigItems* items)
{
    // When "Timestamps Source" exists, only choice int 1 counts. In etm_timestamps_source_choices
    // that int belongs to "Trace Probe".
    if (items->findItem("Timestamps Source")) return items->getChoiceInt("Timestamps Source") == 1;
    return items->getBool("Timestamps");
}

// Runs each check that the changed name selects, in turn. The first failure sets *error and
// returns false; names that match no check are accepted.
bool validate_coresight_options(const char* changed, const TraceConfigItems* items, char** error)
{
    if (!error) return false;
    *error = nullptr;
    // With nothing to check, the change is accepted.
    if (!changed || !items) return true;

    int32_t core = 0;
    // The core is parsed once. It feeds the Cycle Count Threshold minimum, the local frequency
    // read and the error text.
    if (!changed_core(changed, &core)) {
        *error = gen_asprintf("Failed to parse core number in changed option %s", changed);
        return false;
    }

    for (const RangeRule& rule : kRangeRules) {
        if (!rule_applies(rule, changed)) continue;
        // The item is looked up by the changed name as given; a matched rule whose item is absent
        // is skipped.
        const TraceConfigItem* item = items->findItem(changed);
        if (!item) continue;
        uint64_t minimum = rule.minimum;
        // For example, ccitmin 4 on core 1 limits "Cycle Count Threshold (Core 1)" to 4..4000, and
        // the message prints 4.
        if (gen_strequal(rule.name, "Cycle Count Threshold")) {
            minimum = items->getNumForCore("ETM4: trcidr3: ccitmin", core);
        }
        const uint64_t value = items->getNum(changed);
        // Any minus sign in the stored text is rejected, whatever getNum returns. For example, an
        // ETR Size of 1026 is in range but fails because 1026 % 4 = 2.
        if (gen_strstr(item->value, "-") || value < minimum || value > rule.maximum ||
            value % rule.step != 0) {
            *error = gen_asprintf(rule.message, changed, static_cast<int32_t>(minimum));
            return false;
        }
    }

    if (gen_streq(changed, "CoreSight Timestamp Clock Frequency")) {
        if (frequency_error(items->getString(changed), "CoreSight Timestamp Clock Frequency", error))
            return false;
    }
    // The prefix test covers the per-core names; the value is read for the core parsed above.
    if (gen_strcaseprefix(changed, "Local Timestamp Clock Frequency")) {
        if (frequency_error(items->getStringForCore("Local Timestamp Clock Frequency", core),
                            "Local Timestamp Clock Frequency", error)) {
            return false;
        }
    }

    if (gen_streq(changed, "IET CoreSight Ids")) {
        uint8_t count = 0;
        uint8_t ids[kCoreSightIdListMax] = {};
        // Fails for bad syntax and for more than kCoreSightIdListMax IDs.
        if (!parse_id_list(items->getString(changed), &count, ids)) {
            *error = gen_asprintf("IET CoreSight Ids must be a comma-separated list of at most %d numbers",
                                  kCoreSightIdListMax);
            return false;
        }
        // Indexed by the stored 8-bit ID, so 256 entries cover every value.
        bool seen[256] = {};
        for (uint8_t i = 0; i < count; ++i) {
            const uint8_t id = ids[i];
            // IDs are checked in list order and the first bad one is reported. For example,
            // "5,0x80" reports 128, while "0x170" is stored as 0x70 and reports 112.
            if (id >= 0x70) {
                *error =
                    gen_asprintf("%d is not a valid CoreSight Id. IET CoreSight Ids must be less than 0x70",
                                 static_cast<int32_t>(id));
                return false;
            }
            if (id == 0) {
                *error = gen_strdup("IET CoreSight Ids must be non-zero");
                return false;
            }
            if (seen[id]) {
                *error = gen_asprintf("IET CoreSight Ids must be unique. %d is repeated",
                                      static_cast<int32_t>(id));
                return false;
            }
            seen[id] = true;
        }
    }

    // check_unique_source_ids
    if (gen_strstr(changed, "(Core") && gen_strcaseprefix(changed, "CoreSight Source ID")) {
        // Runs only for a per-core Source ID change. owner[id] holds the first core seen with that
        // ID, or -1; 0x70 entries cover IDs 1..0x6F.
        int32_t owner[0x70];
        for (int32_t& o : owner) o = -1;
        const auto first = static_cast<uint8_t>(items->getNum("Multicore First Core"));
        const auto last = static_cast<uint8_t>(items->getNum("Multicore Last Core"));
        for (uint32_t c = first; c <= last; ++c) {
            const auto cc = static_cast<int32_t>(c);
            if (!items->findItemForCore("CoreSight Source ID", cc)) continue;
            const uint64_t id = items->getNumForCore("CoreSight Source ID", cc);
            // Out-of-range IDs are skipped here, since the range rule reports them.
            if (id < 1 || id > 0x6F) continue;
            // For example, cores 0 and 2 both set to ID 4 give "Cores 0 and 2 cannot both have the
            // same CoreSight Source ID".
            if (owner[id] >= 0) {
                *error = gen_asprintf("Cores %d and %d cannot both have the same %s", owner[id], cc,
                                      "CoreSight Source ID");
                return false;
            }
            owner[id] = cc;
        }
    }

    // Only with the switch on: a non-empty reason stored for the selected sink's index blocks the
    // change and becomes the error text.
    if (GSwitch_Get(&gsw_ReportHWTraceUnavailableKey) && gen_streq(changed, "Trace Sink")) {
        const auto sink = static_cast<int32_t>(items->getChoiceInt("Trace Sink"));
        const char* reason = items->getStringForCore("CoreSight Sink Disabled Reason", sink);
        if (reason && *reason) {
            *error = gen_strdup(reason);
            return false;
        }
    }
    return true;
}

// Decodes by the low 4 bits of the value. Values 12 to 15 give fixed kinds, and 12, 13 and 15 also
// give fixed base addresses. Every other value keeps its upper bits as the address and carries an
// ID.
TraceSinkInfo decode_trace_sink(uint32_t value)
{
    TraceSinkInfo s;
    uint32_t low = value & 0x0F;
    // The base address of 1 is a fixed result for this code, not taken from the value.
    if (low == 12) {
        s.kind = TRACE_SINK_TRACE_PORT;
        s.base_address = 1;
    } else if (low == 13) {
        s.kind = TRACE_SINK_TRACE_PORT;
        s.base_address = 0xFFFFFFFFu;
    } else if (low == 14) {
        s.kind = TRACE_SINK_TRACE_PORT;
        // The ID stays at its default of -1 for codes 12 to 15.
        s.base_address = value & ~0xFFFu;
    } else if (low == 15) {
        s.kind = TRACE_SINK_ON_CHIP;
        s.base_address = 0xFFFFFFFFu;
    } else {
        // Low values from 7 to 11 fold to kind 6. For example, 0x20001053 gives kind 3, base
        // 0x20001000, and ID (0x2000105 & 0xFF) = 5.
        s.kind = static_cast<int32_t>(low > 6 ? 6 : low);
        s.base_address = value & ~0xFFFu;
        s.id = static_cast<int16_t>((value >> 4) & 0xFF);
    }
    return s;
}
