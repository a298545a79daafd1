/*
 * Measures and cuts texts in the locale's multi-byte encoding. gen_setlocale refreshes a cached
 * maximum character length, which gen_mblen uses to bound each mbrlen call and gen_lc_scan uses to
 * skip ahead. The twelve gen_lc_last/at/after wrappers run gen_lc_scan in mode 0, 1 or 2 and
 * return either its pointer or one of its numbers. gen_lc_reverse goes through wide characters so
 * that it swaps whole characters, not bytes.
 */
#include "shared/gen_lstring.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "shared/gen_alloc.h"
#include "shared/genout.h"

namespace {
// Shared by every function here and changed only by gen_setlocale when it is given a name. It is
// stored as int8_t, which is why larger MB_CUR_MAX values are capped at 127.
int8_t g_max_char_len = 8;
}

int gen_lc_max_char_len()
{
    return g_max_char_len;
}

char* gen_setlocale(int category, const char* name)
{
    char* r = setlocale(category, name);
    if (name) {
        if (r) {
            size_t m = MB_CUR_MAX;
            g_max_char_len = static_cast<int8_t>(m > 127 ? 127 : m);
        } else {
            g_max_char_len = 8;
        }
    }
    return r;
}

int gen_lc_is_extended_byte(int byte)
{
    return (byte & 0xFF) >= 0x80 ? 1 : 0;
}

int gen_mblen(const char* p)
{
    if (!p) return -1;
    if (*p == '\0') return 0;
    if (static_cast<unsigned char>(*p) < 0x80) return 1;
    // A private conversion state keeps this free of mblen's hidden state.
    std::mbstate_t st{};
    size_t n = mbrlen(p, 2 * static_cast<size_t>(g_max_char_len), &st);
    // An invalid or incomplete sequence counts as one byte, so a walk over bad bytes still moves
    // forward one byte at a time.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) return 1;
    return static_cast<int>(n);
}

const char* gen_lc_scan(const char* text, int64_t limit, int mode, int stop_on_invalid, int64_t* offset,
                        int64_t* count, int64_t* char_len)
{
    if (!text) return nullptr;
    if (limit < 0) limit = 0;
    const int64_t maxlen = g_max_char_len;
    // Example: limit 100, cached maximum 4, a 200-byte text and no count asked for: the walk
    // begins at byte 96 instead of 0.
    int64_t start = 0;
    // Without a character count only the characters near the limit matter.
    if (!count && maxlen<limit&& static_cast<int64_t>(strnlen(text, static_cast<size_t>(limit) + 1))> limit)
        start = limit - maxlen;

    int64_t p = start;
    int64_t nchars = 0;
    int64_t n = 0;
    bool have_last = false;
    // Mode 0 keeps the start, count and length of the last character it accepted, so it can fall
    // back to them when the walk stopped one character too late.
    int64_t last_p = start, last_count = 0, last_n = 0;
    // Stays true only when the walk reached the terminator; the back-off below then tests one byte
    // for it instead of the length of a rejected character.
    bool at_end = true;
    while (text[p] != '\0') {
        n = gen_mblen(text + p);
        if (n < 1) {
            if (stop_on_invalid) {
                at_end = false;
                break;
            }
            n = 1;
        }
        // Modes 0 and 1 take only characters that end within the limit;
        // mode 2 also the one that crosses it.
        const bool past = (mode == 0 || mode == 1) ? p + n > limit : p > limit;
        if (past) {
            at_end = false;
            break;
        }
        if (mode == 0) {
            have_last = true;
            last_p = p;
            last_count = nchars;
            last_n = n;
        }
        p += n;
        ++nchars;
    }
    // Example: bytes 'a', 'b', a 3-byte character, then 'c', with limit 4. The walk stops at
    // offset 2 because 2+3>4, so mode 0 backs off to 'b' (offset 1, count 1, length 1), while mode
    // 1 keeps offset 2, count 2, length 3.
    if (mode == 0 && p + (at_end ? 1 : n) > limit) {
        if (have_last) {
            p = last_p;
            nchars = last_count;
            n = last_n;
        } else {
            // Only a fast start that began inside the character at the limit
            // gets here: the cached maximum is smaller than the locale's.
            GEN_ASSERT(p == 0, "MB_CUR_MAX=%d too small", static_cast<int>(g_max_char_len));
            p = 0;
        }
    }
    if (offset) *offset = p;
    if (count) *count = nchars;
    if (char_len) *char_len = n;
    return text + p;
}

namespace {
// One of the three numbers gen_lc_scan gives back. Only that one is asked
// for: asking for the count makes the scan start at the beginning.
enum class ScanValue { Offset, Count, Len };

int64_t scan_value(const char* t, int64_t limit, int mode, ScanValue which)
{
    // A null text gives GEN_LC_NULL_TEXT instead of a scan result.
    if (!t) return GEN_LC_NULL_TEXT;
    int64_t v = 0;
    gen_lc_scan(t, limit, mode, 0, which == ScanValue::Offset ? &v : nullptr,
                which == ScanValue::Count ? &v : nullptr, which == ScanValue::Len ? &v : nullptr);
    return v;
}
}  // namespace

const char* gen_lc_last_ptr(const char* t, int64_t l)
{
    return gen_lc_scan(t, l, 0, 0, nullptr, nullptr, nullptr);
}
int64_t gen_lc_last_offset(const char* t, int64_t l)
{
    return scan_value(t, l, 0, ScanValue::Offset);
}
int64_t gen_lc_last_count(const char* t, int64_t l)
{
    return scan_value(t, l, 0, ScanValue::Count);
}
int64_t gen_lc_last_len(const char* t, int64_t l)
{
    return scan_value(t, l, 0, ScanValue::Len);
}
const char* gen_lc_at_ptr(const char* t, int64_t l)
{
    return gen_lc_scan(t, l, 1, 0, nullptr, nullptr, nullptr);
}
int64_t gen_lc_at_offset(const char* t, int64_t l)
{
    return scan_value(t, l, 1, ScanValue::Offset);
}
int64_t gen_lc_at_count(const char* t, int64_t l)
{
    return scan_value(t, l, 1, ScanValue::Count);
}
int64_t gen_lc_at_len(const char* t, int64_t l)
{
    return scan_value(t, l, 1, ScanValue::Len);
}
const char* gen_lc_after_ptr(const char* t, int64_t l)
{
    return gen_lc_scan(t, l, 2, 0, nullptr, nullptr, nullptr);
}
int64_t gen_lc_after_offset(const char* t, int64_t l)
{
    return scan_value(t, l, 2, ScanValue::Offset);
}
int64_t gen_lc_after_count(const char* t, int64_t l)
{
    return scan_value(t, l, 2, ScanValue::Count);
}
int64_t gen_lc_after_len(const char* t, int64_t l)
{
    return scan_value(t, l, 2, ScanValue::Len);
}

int64_t gen_wstrlen16(const uint16_t* text)
{
    if (!text) return 0;
    int64_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

char* gen_lc_reverse(const char* text)
{
    if (!text || !*text) return nullptr;
    const size_t len = strlen(text);
    // len + 1 wide characters are enough because each character takes at least one byte, and the
    // extra slot holds the terminator that mbstowcs writes.
    wchar_t* wide = static_cast<wchar_t*>(gen_alloc_hook(len + 1, sizeof(wchar_t)));
    size_t nw = mbstowcs(wide, text, len + 1);
    // (size_t)-1 is an invalid sequence: it produced nothing usable.
    if (nw == static_cast<size_t>(-1) || nw == 0) {
        gen_free_hook(wide);
        return nullptr;
    }
    // nw is at least 1 here, so j = nw - 1 cannot wrap; when the count is odd, the middle
    // character stays in place.
    for (size_t i = 0, j = nw - 1; i < j; ++i, --j) {
        wchar_t t = wide[i];
        wide[i] = wide[j];
        wide[j] = t;
    }
    char* out = static_cast<char*>(gen_alloc_hook(len + 1, 1));
    // The byte limit len + 1 is the input's size with its terminator; a conversion error or an
    // empty result frees out and returns null.
    size_t nb = wcstombs(out, wide, len + 1);
    gen_free_hook(wide);
    if (nb == static_cast<size_t>(-1) || nb == 0) {
        gen_free_hook(out);
        return nullptr;
    }
    return out;
}
