// gen_escape_string counts and then writes: both passes must classify every
// byte alike, so the text written fills exactly the block that was counted.
// The first byte picks the quote and the control flag and whether the text
// is read in a UTF-8 locale (multi-byte characters are copied unchanged).
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_lstring.h"
#include "shared/gen_number.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

uint64_t g_last_alloc = 0;

void* recording_alloc(uint64_t count, uint64_t size)
{
    g_last_alloc = count * size;
    return gen_default_alloc(count, size);
}

bool have_utf8()
{
    static const bool ok =
        gen_setlocale(LC_CTYPE, "C.UTF-8") != nullptr || gen_setlocale(LC_CTYPE, "C.utf8") != nullptr;
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* s = text.c_str();
    const size_t len = strlen(s);

    const bool utf8 = (mode & 8) && have_utf8();
    if (!utf8)
        gen_setlocale(LC_CTYPE, "C");
    else
        gen_setlocale(LC_CTYPE, "C.UTF-8") || gen_setlocale(LC_CTYPE, "C.utf8");

    const char quotes[] = {0, '"', '\'', '`'};
    const char quote = quotes[mode & 3];
    const int control = (mode >> 2) & 1;

    gen_alloc_fn saved = gen_alloc_hook;
    gen_alloc_hook = recording_alloc;
    char* out = gen_escape_string(s, quote, control);
    gen_alloc_hook = saved;

    check(out != nullptr);
    // Counted: length + escapes + 3 bytes; written: the quotes (when any),
    // the text with its escapes, and the NUL.
    const size_t written = strlen(out);
    check(written + (quote ? 1u : 3u) == g_last_alloc);
    check(written >= len);
    if (quote) check(out[0] == quote && out[written - 1] == quote);

    // The text comes back through unquoting, control escapes included.
    if (!utf8 && (quote == '"' || quote == '\'' || quote == 0)) {
        char* back = quote ? gen_unquote(out) : gen_unescape(out);
        check(back && strcmp(back, s) == 0);
        gen_free_hook(back);
    }
    gen_free_hook(out);
    return 0;
}
