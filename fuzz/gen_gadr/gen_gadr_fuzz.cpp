// Address scanning: the end position stays within the text, the value has
// the shape of the address mode, scanning by steps agrees with one scan,
// and every formatted address scans back to the value the mode holds.
//
// Input: the first byte selects the address mode (bits 0..1) and the scale
// factor (bits 2..7, 0 included); the rest is the text.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/gen_gadr.h"
#include "shared/genout.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void quiet(uint32_t, const char*, va_list) {}

// What the current mode keeps of a value: the offset, the low word or both
// words.
gadr held(const gadr& a)
{
    gadr h = a;
    if (gadr_is_16bit() || gadr_is_16bit_16seg()) {
        h.low &= 0xFFFFu;
        h.high = 0;
    } else if (gadr_is_32bit()) {
        h.high = 0;
    }
    return h;
}

bool same(const gadr& a, const gadr& b)
{
    return a.low == b.low && a.high == b.high;
}

void roundTrip(const gadr& a)
{
    const gadr want = held(a);
    const std::string texts[] = {gadr_to_string(&a), gadr_to_short_string(&a)};
    for (const std::string& text : texts) {
        check(text.size() < 32);
        gadr back;
        check(gadr_scan(text.c_str(), 1, &back) == text.c_str() + text.size());
        check(same(back, want));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    gen_message_hook = quiet;
    const uint32_t mode = data[0] & 3u;
    const uint32_t scale = data[0] >> 2;
    gadr_set_mode(mode);

    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* text = input.c_str();
    const size_t len = strlen(text);

    gadr a;
    const char* end = gadr_scan(text, scale, &a);
    check(end >= text && end <= text + len);
    if (mode != 3) check(a.high == 0);
    if (mode <= 1) check(a.low <= 0xFFFFu);
    if (end == text) check(a.low == 0 && a.high == 0);

    // Stepping through the text reads the same first address, and every
    // step moves forward until nothing more is read.
    const char* pos = text;
    gadr step;
    check(gadr_scan_next(&pos, scale, &step) == (end != text));
    check(pos == end && same(step, a));
    while (gadr_scan_next(&pos, scale, &step)) check(pos <= text + len);

    roundTrip(a);
    if (mode == 3) {
        // The scanned value unscaled as 64 bits, and its neighbours across
        // the word boundary.
        gadr b = a;
        gadr_add_i32_to(&b, -1);
        roundTrip(b);
        gadr_set_u64(&b, gadr_to_u64(&a) << 32 | gadr_to_u64(&a) >> 32);
        roundTrip(b);
    }
    check(gadr_compare(&a, &a) == 0);
    return 0;
}
