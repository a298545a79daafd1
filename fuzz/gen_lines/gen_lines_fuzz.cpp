// Line and word readers over arbitrary bytes: CR, LF and CR LF mixes, NUL
// bytes and very long lines. The lines never hold a terminator, never hold
// more bytes than the input, and the buffer sizes follow the growth rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_filecontent.h"

namespace {

// fmemopen may refuse a zero size, so an empty input reads from /dev/null instead, which reaches
// end of file at once.
FILE* open_bytes(const uint8_t* data, size_t size)
{
    if (size == 0)
        return fopen("/dev/null", "rb");
    return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

void check_lines(const uint8_t* data, size_t size)
{
    FILE* s = open_bytes(data, size);
    if (!s)
        return;
    char* buf = nullptr;
    int32_t cap = 0;
    size_t total = 0, lines = 0;
    // buf and cap carry over between calls so the reader can reuse and grow one buffer; a line
    // must fit below cap with room for its NUL.
    while (char* l = gen_getline(s, &buf, &cap)) {
        size_t n = strlen(l);
        if (n >= static_cast<size_t>(cap) || strpbrk(l, "\r\n"))
            abort();
        total += n;
        ++lines;
        // Every line uses at least one input byte, so for "a\nb" (size 3) two lines are fine, but
        // more lines than bytes, or more text than bytes, means the reader invented data.
        if (total > size || lines > size)
            abort();
    }
    gen_free_hook(buf);
    fclose(s);
}

void check_trimmed_and_words(const uint8_t* data, size_t size)
{
    FILE* s = open_bytes(data, size);
    if (!s)
        return;
    char* buf = nullptr;
    int32_t cap = 0;
    // With both flags set, a returned line must be non-empty, hold no '#', and have no blank or
    // tab at either end.
    while (char* l = gen_getline_trimmed(s, &buf, &cap, 1, 1)) {
        size_t n = strlen(l);
        if (n == 0 || strchr(l, '#') || l[0] == ' ' || l[0] == '\t' || l[n - 1] == ' ' || l[n - 1] == '\t')
            abort();
    }
    // The word pass rereads the same bytes and reuses the line buffer.
    rewind(s);
    size_t words = 0;
    while (char* w = gen_getword(s, &buf, &cap)) {
        if (strpbrk(w, " \t\r\n\f") || ++words > size)
            abort();
    }
    gen_free_hook(buf);
    fclose(s);
}

void check_alloc_lines(const uint8_t* data, size_t size)
{
    FILE* s = open_bytes(data, size);
    if (!s)
        return;
    size_t total = 0;
    for (;;) {
        // A null result aborts; the loop stops at the first empty string, and the summed lengths
        // may never exceed the input.
        char* l = gen_getline_alloc(s);
        if (!l)
            abort();
        size_t n = strlen(l);
        gen_free_hook(l);
        if (n == 0)
            break;
        total += n;
        if (total > size)
            abort();
    }
    fclose(s);
}

void check_split(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    int32_t count = -1;
    // The array is null-terminated, and its entry count must match count.
    char** words = gen_split_words(text.c_str(), &count);
    if (words) {
        int32_t i = 0;
        while (words[i])
            ++i;
        if (i != count)
            abort();
    }
    // count is clamped so the free call never gets a negative count.
    gen_free_string_array(words, count > 0 ? count : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_lines(data, size);
    check_trimmed_and_words(data, size);
    check_alloc_lines(data, size);
    check_split(data, size);
    return 0;
}
