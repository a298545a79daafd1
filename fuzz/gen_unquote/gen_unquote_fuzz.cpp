// Unescaping and unquoting of configuration texts, and the first word of a
// command line: no input may read or write out of bounds, decoded texts are
// never longer than their input, and quoting round-trips.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"
#include "shared/gen_scan.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Runs a decoder and checks the result's length against the input's.
void decoded(char* out, size_t in_len)
{
    if (out) {
        check(strlen(out) <= in_len);
        gen_free_hook(out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();  // stops at the first NUL byte, as the callers' texts do
    const size_t len = strlen(s);

    decoded(gen_unquote(s), len);
    decoded(gen_unquote_single(s), len);
    decoded(gen_unquote_double(s), len);
    decoded(gen_unescape(s), len);
    decoded(gen_unquote_char(s, size ? static_cast<char>(data[0]) : 0, 0), len);
    decoded(gen_strip_quotes(s), len);

    // Escape by escape, the cursor always moves forward and never past the NUL.
    for (const char* p = s; *p;) {
        const char* before = p;
        (void)gen_unescape_char(&p);
        check(p > before && p <= s + len);
    }

    // Quoting round-trips.
    char* q = gen_quote(s);
    char* back = gen_unquote(q);
    check(back && strcmp(back, s) == 0);
    gen_free_hook(q);
    gen_free_hook(back);

    char* word = nullptr;
    const char* rest = nullptr;
    gen_split_command_word(s, &word, &rest);
    check(word != nullptr && strlen(word) <= len);
    check(rest == nullptr || (rest > s && rest <= s + len));
    gen_free_hook(word);
    return 0;
}
