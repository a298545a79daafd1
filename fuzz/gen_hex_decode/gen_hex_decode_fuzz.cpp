// Hexadecimal text and number texts: decoding stays in bounds, a decoded
// block re-encodes to its input, and every conversion's end pointer lies
// within the text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();
    const size_t len = strlen(s);

    int32_t count = -1;
    uint8_t* bytes = gen_hex_decode(s, &count);
    check(count == static_cast<int32_t>(len / 2));
    if (bytes) {
        char* again = gen_hex_encode(bytes, count);
        for (int32_t i = 0; i < 2 * count; ++i) {
            const char c = s[i];
            const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
            check(again[i] == lower);
        }
        check(again[2 * count] == '\0');
        gen_free_hook(again);
        gen_free_hook(bytes);
    }

    // The base comes from the first byte: 0, 2..36 and bad bases alike.
    const int32_t base = size ? static_cast<int32_t>(data[0] % 40) : 10;
    const char* t = len ? s + 1 : s;
    char* end = nullptr;
    errno = 0;
    (void)gen_strtoull_impl(t, &end, base);
    check(end >= t && end <= s + len);
    (void)gen_strtoll_impl(t, &end, base);
    check(end >= t && end <= s + len);
    const uint64_t v = gen_strtoul(t, &end, base);
    check(end >= t && end <= s + len && v <= 0xFFFFFFFFu);
    return 0;
}
