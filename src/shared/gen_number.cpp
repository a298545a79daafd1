#include "shared/gen_number.h"

#include <cerrno>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_lstring.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Common front of every conversion: white space, sign and base prefix.
// `skip_backspace` selects the own conversions' blank set (space and 8..13)
// over the C library's (space and 9..13). Returns false for a bad base.
struct NumberStart {
    const char* p;
    bool negative;
    int base;
};

bool number_start(const char* s, int32_t base, bool skip_backspace, NumberStart* out)
{
    const char* p = s;
    // Characters are signed 8-bit here, so bytes from 0x80 up never count as
    // blanks.
    for (;;) {
        signed char c = static_cast<signed char>(*p);
        if (c == ' ' || (c >= 9 && c <= 13) || (skip_backspace && c == 8))
            ++p;
        else
            break;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    if (base == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (p[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base < 2 || base > 36) {
        return false;
    } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    *out = NumberStart{p, negative, base};
    return true;
}

void store_end(char** end, const char* p)
{
    if (end) *end = const_cast<char*>(p);
}

constexpr uint64_t kMaxU64 = UINT64_MAX;

// The digits of the base from st.p on, accumulated in 64 bits. overflow
// tells that the magnitude passed 64 bits (value is then meaningless); end
// is null when there was no digit at all.
struct Digits {
    uint64_t value = 0;
    bool overflow = false;
    const char* end = nullptr;
};

Digits read_digits(const NumberStart& st)
{
    Digits r;
    const uint64_t b = static_cast<uint64_t>(st.base);
    const char* p = st.p;
    for (;; ++p) {
        int d = digit_value(*p);
        if (d >= st.base) break;
        if (r.value > (kMaxU64 - static_cast<uint64_t>(d)) / b) r.overflow = true;
        r.value = r.value * b + static_cast<uint64_t>(d);
        r.end = p + 1;
    }
    return r;
}

// Front and digits of a conversion, with *end set past the digits (or to s
// when there were none). A bad base gives false, errno EINVAL and *end = s.
bool read_number(const char* s, char** end, int32_t base, bool skip_backspace, NumberStart* st, Digits* d)
{
    if (!number_start(s, base, skip_backspace, st)) {
        store_end(end, s);
        errno = EINVAL;
        return false;
    }
    *d = read_digits(*st);
    store_end(end, d->end ? d->end : s);
    return true;
}

}  // namespace

int64_t gen_strtoll_impl(const char* s, char** end, int32_t base)
{
    NumberStart st;
    Digits d;
    if (!read_number(s, end, base, true, &st, &d)) return 0;
    const uint64_t bound = st.negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (d.overflow || d.value > bound) {
        errno = ERANGE;
        return st.negative ? INT64_MIN : INT64_MAX;
    }
    if (st.negative) return static_cast<int64_t>(0 - d.value);
    return static_cast<int64_t>(d.value);
}

uint64_t gen_strtoull_impl(const char* s, char** end, int32_t base)
{
    NumberStart st;
    Digits d;
    if (!read_number(s, end, base, true, &st, &d)) return 0;
    if (d.overflow) {
        errno = ERANGE;
        return kMaxU64;
    }
    return st.negative ? 0 - d.value : d.value;
}

int64_t gen_strtoll(const char* s, char** end, int32_t base)
{
    if (!s) {
        gen_fatal_exit(1, "gen_strtoll(): str is NULL");
        return 0;  // only when a replaced exit hook returns
    }
    return gen_strtoll_impl(s, end, base);
}

uint64_t gen_strtoull(const char* s, char** end, int32_t base)
{
    if (!s) {
        gen_fatal_exit(1, "gen_strtoull(): str is NULL");
        return 0;  // only when a replaced exit hook returns
    }
    return gen_strtoull_impl(s, end, base);
}

// A 32-bit strtoul (the C library's is 64 bits wide here): the magnitude is
// read in 64 bits; one that passes 32 bits saturates.
uint32_t gen_strtoul(const char* s, char** end, int32_t base)
{
    if (!s) {
        if (end) *end = nullptr;
        return 0;
    }
    NumberStart st;
    Digits d;
    if (!read_number(s, end, base, false, &st, &d)) return 0;
    if (d.overflow || d.value > 0xFFFFFFFFULL) {
        errno = ERANGE;
        return 0xFFFFFFFFu;
    }
    uint32_t v = static_cast<uint32_t>(d.value);
    return st.negative ? 0u - v : v;
}

int32_t gen_strtoui(const char* s, char** end, int32_t base)
{
    uint32_t v = gen_strtoul(s, end, base);
    if (v > 2147483647u) gen_error("result of strtoul() call truncated");
    return static_cast<int32_t>(v);
}

int64_t gen_llabs(int64_t v)
{
    if (v == INT64_MIN) return v;
    return v < 0 ? -v : v;
}

// ---- Checksums ----------------------------------------------------------------

uint32_t* gen_crc32_msb(const void* buf, uint64_t len, uint32_t* crc, uint32_t poly)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint32_t c = *crc;
    for (uint64_t i = 0; i < len; ++i) {
        uint32_t d = static_cast<uint32_t>(p[i]) << 24;
        for (int k = 0; k < 8; ++k) {
            if ((c ^ d) & 0x80000000u)
                c = (c << 1) ^ poly;
            else
                c <<= 1;
            d <<= 1;
        }
    }
    *crc = c;
    return crc;
}

uint32_t* gen_crc32_msb_default(const void* buf, uint64_t len, uint32_t* crc)
{
    return gen_crc32_msb(buf, len, crc, 0x10211021u);
}

uint32_t gen_crc32_lsb(const void* buf, uint64_t len, uint32_t crc, uint32_t poly)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (uint64_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ poly : crc >> 1;
    }
    return crc;
}

uint32_t gen_crc32(const void* buf, uint64_t len)
{
    return ~gen_crc32_lsb(buf, len, 0xFFFFFFFFu, 0xEDB88320u);
}

uint32_t gen_crc32_update(const void* buf, uint64_t len, uint32_t crc)
{
    return gen_crc32_lsb(buf, len, crc, 0xEDB88320u);
}

// ---- Hexadecimal text ---------------------------------------------------------------

char* gen_hex_encode(const void* bytes, int32_t n)
{
    static const char digits[] = "0123456789abcdef";
    if (n < 0 || !bytes) n = 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    char* out = static_cast<char*>(gen_alloc_hook(2 * static_cast<uint64_t>(n) + 1, 1));
    // 64-bit positions: twice a count above 2^30 does not fit in 32 bits.
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        out[2 * i] = digits[p[i] & 0xF];
        out[2 * i + 1] = digits[p[i] >> 4];
    }
    return out;
}

int gen_hex_digit_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint8_t* gen_hex_decode(const char* text, int32_t* count)
{
    if (!text) {
        if (count) *count = 0;
        return nullptr;
    }
    const size_t len = strlen(text);
    const int32_t pairs = static_cast<int32_t>(len / 2 > INT32_MAX ? INT32_MAX : len / 2);
    if (count) *count = pairs;
    if (len == 0) return nullptr;
    uint8_t* out = static_cast<uint8_t*>(gen_alloc_hook(len, 1));
    for (size_t i = 0; i < static_cast<size_t>(pairs); ++i) {
        int lo = gen_hex_digit_value(static_cast<unsigned char>(text[2 * i]));
        int hi = gen_hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
        if (lo < 0 || hi < 0) {
            gen_free_hook(out);
            return nullptr;
        }
        out[i] = static_cast<uint8_t>(lo | (hi << 4));
    }
    return out;
}

// ---- Escapes ------------------------------------------------------------------------

uint8_t gen_unescape_char(const char** cursor)
{
    const char* p = *cursor;
    if (*p != '\\') {
        *cursor = p + 1;
        return static_cast<uint8_t>(*p);
    }
    const char c = p[1];
    uint8_t result;
    switch (c) {
        case 'a':
            result = 7;
            break;
        case 'b':
            result = 8;
            break;
        case 'f':
            result = 12;
            break;
        case 'n':
            result = 10;
            break;
        case 'r':
            result = 13;
            break;
        case 't':
            result = 9;
            break;
        case 'v':
            result = 11;
            break;
        case '\0':
            // A backslash at the end: the cursor stays on the terminator.
            *cursor = p + 1;
            return 0;
        default:
            if (c >= '0' && c <= '7') {
                unsigned v = 0;
                const char* q = p + 1;
                for (int i = 0; i < 3 && *q >= '0' && *q <= '7'; ++i, ++q)
                    v = v * 8 + static_cast<unsigned>(*q - '0');
                *cursor = q;
                return static_cast<uint8_t>(v & 0xFF);
            }
            if (c == 'x') {
                unsigned v = 0;
                const char* q = p + 2;
                for (int i = 0; i < 2; ++i, ++q) {
                    int d = gen_hex_digit_value(static_cast<unsigned char>(*q));
                    if (d < 0) break;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                *cursor = q;
                return static_cast<uint8_t>(v);
            }
            // Backslash, '?', the quotes and any other character stand for
            // themselves.
            result = static_cast<uint8_t>(c);
            break;
    }
    *cursor = p + 2;
    return result;
}

namespace {

// One classifier for both passes of gen_escape_string, so the counted and the
// written lengths cannot disagree. Returns the number of input bytes the
// element at p takes (at least 1) and stores the escape letter (0: copy the
// bytes unchanged). The control characters 1, 2 and 3 are written as one
// octal digit, except before an octal digit, which the reader would take
// as part of the escape: there the escape letter is 'o' and the character
// is written as three octal digits.
size_t escape_class(const char* p, int control, char* esc)
{
    const unsigned char c = static_cast<unsigned char>(*p);
    *esc = 0;
    if (c >= 0x80) {
        int n = gen_mblen(p);
        if (n > 1) return static_cast<size_t>(n);
        return 1;
    }
    switch (c) {
        case '\\':
        case '"':
        case '\'':
            *esc = static_cast<char>(c);
            return 1;
        default:
            break;
    }
    if (!control) return 1;
    switch (c) {
        case '\n':
            *esc = 'n';
            break;
        case '\r':
            *esc = 'r';
            break;
        case '\t':
            *esc = 't';
            break;
        case 1:
            *esc = p[1] >= '0' && p[1] <= '7' ? 'o' : '1';
            break;
        case 2:
            *esc = p[1] >= '0' && p[1] <= '7' ? 'o' : '2';
            break;
        case 3:
            *esc = p[1] >= '0' && p[1] <= '7' ? 'o' : '3';
            break;
        case 7:
            *esc = 'a';
            break;
        case 8:
            *esc = 'b';
            break;
        case 11:
            *esc = 'v';
            break;
        case 12:
            *esc = 'f';
            break;
        default:
            break;
    }
    return 1;
}

}  // namespace

char* gen_escape_string(const char* s, char quote, int control)
{
    if (!s) return nullptr;
    size_t len = 0;
    size_t escapes = 0;
    for (const char* p = s; *p;) {
        char esc;
        size_t n = escape_class(p, control, &esc);
        if (esc) escapes += esc == 'o' ? 3 : 1;
        len += n;
        p += n;
    }
    char* out = static_cast<char*>(gen_alloc_hook(len + escapes + 3, 1));
    char* w = out;
    if (quote) *w++ = quote;
    for (const char* p = s; *p;) {
        char esc;
        size_t n = escape_class(p, control, &esc);
        if (esc == 'o') {
            *w++ = '\\';
            *w++ = '0';
            *w++ = '0';
            *w++ = static_cast<char>('0' + *p);
        } else if (esc) {
            *w++ = '\\';
            *w++ = esc;
        } else {
            memcpy(w, p, n);
            w += n;
        }
        p += n;
    }
    if (quote) *w++ = quote;
    *w = '\0';
    return out;
}

char* gen_quote(const char* s)
{
    return gen_escape_string(s, '"', 0);
}
char* gen_quote_single(const char* s)
{
    return gen_escape_string(s, '\'', 0);
}
char* gen_escape(const char* s)
{
    return gen_escape_string(s, 0, 1);
}

char* gen_unquote_char(const char* s, char quote, int decode)
{
    if (!s) return nullptr;
    char* out = static_cast<char*>(gen_alloc_hook(strlen(s) + 1, 1));
    char* w = out;
    const char* p = s;
    while (*p) {
        if (quote && *p == quote) {
            ++p;
            continue;
        }
        if (decode && *p == '\\') {
            // A decoded NUL ends the text; the rest of the block is zero.
            *w++ = static_cast<char>(gen_unescape_char(&p));
            continue;
        }
        *w++ = *p++;
    }
    *w = '\0';
    return out;
}

char* gen_unquote(const char* s)
{
    if (!s) return nullptr;
    if (!*s) return gen_strdup("");
    char q = (*s == '"' || *s == '\'') ? *s : 0;
    return gen_unquote_char(s, q, 1);
}

char* gen_unquote_single(const char* s)
{
    return gen_unquote_char(s, '\'', 1);
}
char* gen_unquote_double(const char* s)
{
    return gen_unquote_char(s, '"', 1);
}

char* gen_unescape(const char* s)
{
    if (!s) return nullptr;
    return gen_unquote_char(s, 0, 1);
}

int gen_needs_quotes(const char* s)
{
    if (!s) return 0;
    for (; *s; ++s)
        if (*s == ' ' || *s == '"') return 1;
    return 0;
}

char* gen_quote_if_needed(const char* s, int flag)
{
    if (gen_needs_quotes(s)) {
        if (flag) return gen_quote(s);
        return gen_strcat3("'", s, "'");
    }
    return gen_strdup(s);
}

char* gen_strip_quotes(const char* s)
{
    if (!s) return nullptr;
    if (*s == '\'') {
        size_t n = strlen(s + 1);
        if (n > 0 && s[n] == '\'') --n;
        return gen_strndup(s + 1, static_cast<int64_t>(n));
    }
    if (*s == '"') return gen_unquote(s);
    return gen_strdup(s);
}

// ---- Bytes and byte order ----------------------------------------------------------

int gen_u32_to_bytes(uint32_t v, uint8_t* dst, int big_endian)
{
    if (!dst) return 0;
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        dst[i] = static_cast<uint8_t>(v >> shift);
    }
    return 1;
}

int gen_bytes_to_u32(const uint8_t* src, uint32_t* v, int big_endian)
{
    if (!src || !v) return 0;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        r |= static_cast<uint32_t>(src[i]) << shift;
    }
    *v = r;
    return 1;
}

int gen_switch_endian(void* buf, uint64_t size, uint64_t unit)
{
    // A unit of 0 cannot divide anything: refused like a bad size.
    if (!buf || unit == 0 || size % unit != 0) {
        gen_error("[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
        return 0;
    }
    uint8_t* p = static_cast<uint8_t*>(buf);
    for (uint64_t off = 0; off < size; off += unit) {
        uint8_t* a = p + off;
        uint8_t* b = p + off + unit - 1;
        while (a < b) {
            uint8_t t = *a;
            *a++ = *b;
            *b-- = t;
        }
    }
    return 1;
}

uint32_t gen_swap16(uint32_t v)
{
    return ((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu);
}

uint32_t gen_swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

uint64_t gen_swap64(uint64_t v)
{
    return (static_cast<uint64_t>(gen_swap32(static_cast<uint32_t>(v))) << 32) |
           gen_swap32(static_cast<uint32_t>(v >> 32));
}

int gen_copy_stream(FILE* src, FILE* dst, int64_t count)
{
    uint8_t buf[1024];
    const bool to_end = count < 0;
    const bool odd = count > 0 && (count & 1);
    int64_t left = count;
    while (left != 0) {
        size_t want = (to_end || left > 1024) ? 1024 : static_cast<size_t>(left);
        size_t got = fread(buf, 1, want, src);
        if (got == 0) return to_end ? 0 : -1;
        if (fwrite(buf, 1, got, dst) < got) return -2;
        if (!to_end) left -= static_cast<int64_t>(got);
    }
    // Archive members start on even offsets: an odd-sized one is followed by
    // one filler byte.
    if (odd) (void)fgetc(src);
    return 0;
}
