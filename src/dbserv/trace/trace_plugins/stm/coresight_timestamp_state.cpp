/*
 * Converts raw trace timestamps to picoseconds. setup reads the configuration items to pick the
 * mode and build the ratio mult/div, the double factor, a mask and the local-to-global ratio.
 * convert then masks, scales and latches an overflow, reporting each problem once per chunk
 * through the errors sink. begin_chunk clears the reported flags between chunks, and setup should
 * run before any conversion because it sets every ratio. The free helpers do the 128-bit and
 * double arithmetic the conversions share.
 */
#include "dbserv/trace/trace_plugins/stm/coresight_timestamp_state.h"

#include <numeric>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"  // TracePluginInfo
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_coresight.h"
#include "shared/gen_switch.h"

namespace {

constexpr uint64_t kPicosPerSecond = 1000000000000ULL;

// Divides both by their greatest common divisor so later products stay small; e.g. 10^12 and
// 4*10^8 share 4*10^8 and become 2500 and 1. When one is 0, the other becomes 1.
void reduce(uint64_t* a, uint64_t* b)
{
    uint64_t g = std::gcd(*a, *b);
    if (g > 1) {
        *a /= g;
        *b /= g;
    }
}

// A non-zero frequency from a String item, or 0.
uint64_t frequency_of(const char* text)
{
    uint64_t f = 0;
    bool overflow = false;
    // A null text, a parse failure or an overflowing value all give 0, which the callers treat as
    // an unset frequency.
    if (!text || !parse_frequency_string(text, &f, &overflow) || overflow) return 0;
    return f;
}

}  // namespace

uint64_t coresight_mul_div(uint64_t a, uint64_t b, uint64_t c, bool* overflow)
{
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    // The quotient fits 64 bits exactly when the high half is below c; e.g. 2^40 * 2^30 / 2^10 has
    // high half 2^6, below 2^10, so it gives 2^60. A c of 0 always takes this branch, so it never
    // divides by zero.
    if (static_cast<uint64_t>(p >> 64) >= c) {
        *overflow = true;
        return static_cast<uint64_t>(p);
    }
    return static_cast<uint64_t>(p / c);
}

uint64_t coresight_mul_float(uint64_t a, double factor, bool* overflow)
{
    constexpr double kTwo63 = 9223372036854775808.0;
    // The overflow is flagged before multiplying, but the product is still computed and saturated
    // below.
    if (a != 0 && static_cast<double>(UINT64_MAX / a) < factor) *overflow = true;
    double r = static_cast<double>(a) * factor;
    // The conversion of an out-of-range double is undefined: saturate.
    if (!(r >= 0.0)) return 0;
    if (r >= 2.0 * kTwo63) return UINT64_MAX;
    // Values from 2^63 up are shifted down by 2^63 for the cast and added back, so only the signed
    // range is cast directly.
    if (r >= kTwo63) return static_cast<uint64_t>(r - kTwo63) + (1ULL << 63);
    return static_cast<uint64_t>(r);
}

void CoreSightTimestampState::begin_chunk(bool restart)
{
    overflow_reported = false;
    freq_not_set_reported = false;
    // The disabled latch survives ordinary chunks; only a restart clears it.
    if (restart) disabled = false;
}

uint64_t CoreSightTimestampState::convert(uint64_t raw, CoreSightTimestampErrors* errors)
{
    if (!disabled) {
        bool overflow = false;
        raw = apply_mask(raw);
        uint64_t r = trace_product_switch(XSW_CoresightTimestampIntegerMath)
                         ? coresight_mul_div(raw, mult, div ? div : 1, &overflow)
                         : coresight_mul_float(raw, factor, &overflow);
        // An overflow, or a result above kLimit, latches disabled and repeats the last good value.
        // After that, raw values are ignored until a restart.
        if (overflow || r > kLimit) {
            disabled = true;
            r = last;
        }
        last = r;
    }
    // Because begin_chunk clears overflow_reported, the message is repeated once in every chunk
    // while conversion stays disabled.
    if (disabled && !overflow_reported) {
        overflow_reported = true;
        if (errors) errors->timestampError("Timestamp overflow. Disabling timestamp calculations.");
    }
    if (freq_not_set && !freq_not_set_reported && mode == kModeCoreSight) {
        freq_not_set_reported = true;
        if (errors && GSwitch_Get(&gsw_TracePluginCoresightTimestampError))
            errors->timestampError(
                "CoreSight Timestamp Frequency is not set. Disabling timestamp calculations.");
    }
    return last;
}

uint64_t CoreSightTimestampState::convert_local_to_global(uint64_t raw) const
{
    // Once disabled, raw values pass through unscaled; an overflow here is not reported.
    if (disabled) return raw;
    bool overflow = false;
    return coresight_mul_div(raw, local_to_global_mult, local_to_global_div ? local_to_global_div : 1,
                             &overflow);
}

uint64_t CoreSightTimestampState::convert_period(uint64_t raw) const
{
    bool overflow = false;
    // A zero denominator counts as 1, and an overflowing product yields its low 64 bits.
    return coresight_mul_div(raw, period_num, period_den ? period_den : 1, &overflow);
}

void CoreSightTimestampState::setup(TracePluginInfo* info, const TraceConfigItems* items, int32_t core)
{
    // Every field is reset, so a repeated setup keeps nothing from an earlier one.
    in_use = false;
    mode = kModeNone;
    mult = 10000;
    div = 1;
    local_mult = 10000;
    local_div = 1;
    factor = 10000.0;
    freq_not_set = true;
    local_freq_not_set = true;
    mask = 0;
    interp_bits = 0;
    period_num = items->getNum("Timestamp Period Numerator");
    period_den = items->getNum("Timestamp Period Denominator");

    auto probe_timestamps = [this] {
        mode = kModeProbe;
        mult = period_num;
        div = period_den;
        freq_not_set = false;
        in_use = true;
    };
    // Without the source item, probe timestamps are used only if the plug-in already reports
    // timestamps.
    if (!items->findItem("Timestamps Source")) {
        if (info->has_timestamps) probe_timestamps();
        return;
    }
    // Choice 1 selects probe timestamps, 2 CoreSight, and anything else none.
    uint32_t source = items->getChoiceInt("Timestamps Source");
    if (source == 1) {
        probe_timestamps();
        info->has_timestamps = 1;
        return;
    }
    if (source != 2) {
        mode = kModeNone;
        return;
    }
    info->has_timestamps = 1;
    mode = kModeCoreSight;
    in_use = true;
    width = items->getNumForCore("ETM4: trcidr0: tssize", core) == 8 ? 64 : 48;
    if (items->getBool("Per Core Interpolated Timestamps")) {
        interp_bits =
            static_cast<uint8_t>(items->getNumForCore("CoreSight Timestamp Interpolated Bits", core));
        uint64_t most = 0;
        int32_t first = static_cast<int32_t>(items->getNum("Multicore First Core"));
        int32_t lastc = static_cast<int32_t>(items->getNum("Multicore Last Core"));
        for (int32_t c = first; c <= lastc; c++) {
            if (!items->getBoolForCore("Enable Trace", c)) continue;
            uint64_t bits = items->getNumForCore("CoreSight Timestamp Interpolated Bits", c);
            if (bits > most) most = bits;
        }
        if (interp_bits < most) {
            // Keeps the low width - (most - interp_bits) bits; e.g. width 48, most 4, interp_bits
            // 1 give a mask of 2^45 - 1.
            uint64_t shift = width - (most - interp_bits);
            // A difference of the whole width or more leaves no bits.
            mask = most - interp_bits >= width ? 0 : (shift >= 64 ? UINT64_MAX : (1ULL << shift) - 1);
        }
    }
    uint64_t f = frequency_of(items->getString("CoreSight Timestamp Clock Frequency"));
    // f shifted by interp_bits must fit 64 bits; e.g. 100 MHz with 2 bits gives 10^12 / 4*10^8,
    // reduced to 2500/1. factor leaves out the interpolation bits (10000.0).
    if (f != 0 && interp_bits < 64 && f <= (UINT64_MAX >> interp_bits)) {
        mult = kPicosPerSecond;
        div = f << interp_bits;
        reduce(&mult, &div);
        factor = static_cast<double>(kPicosPerSecond) / static_cast<double>(f);
        freq_not_set = false;
    }
    // local_to_global is local_mult*div / (local_div*mult); e.g. local 50 MHz (20000/1) against
    // global 2500/1 gives 8/1.
    uint64_t f2 = frequency_of(items->getStringForCore("Local Timestamp Clock Frequency", core));
    if (f2 != 0) {
        local_mult = kPicosPerSecond;
        local_div = f2;
        reduce(&local_mult, &local_div);
        // Products of reduced ratios; widened and reduced before they are
        // stored so that realistic clocks never wrap.
        unsigned __int128 m = static_cast<unsigned __int128>(local_mult) * div;
        unsigned __int128 d = static_cast<unsigned __int128>(local_div) * mult;
        // Both are halved together until they fit, which keeps the ratio approximately; the
        // divisor is kept at least 1.
        while ((m >> 64) != 0 || (d >> 64) != 0) {
            m >>= 1;
            d >>= 1;
        }
        local_to_global_mult = static_cast<uint64_t>(m);
        local_to_global_div = static_cast<uint64_t>(d) ? static_cast<uint64_t>(d) : 1;
        reduce(&local_to_global_mult, &local_to_global_div);
        local_freq_not_set = false;
    }
    // Reached only in the CoreSight mode, where parallel decode is switched off.
    info->can_decode_in_parallel = 0;
}
