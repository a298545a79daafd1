// Lexing routines of the configuration-file language.
#include <cstring>

#include "shared/config/config_chars.h"
#include "shared/config/simple_reader.h"
#include "shared/gen_alloc.h"
#include "shared/gen_lstring.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"

namespace {

// Yields a digit's hex value; pp_unescape treats a negative result as the end of a '\x' digit run.
int hex_value(int c)
{
    return gen_hex_digit_value(c);
}

}  // namespace

// Gives the letter that follows a backslash when pp_quote_string writes byte c, or 0 when c is
// written as it is. Control bytes 7 to 13 become letters (10 gives 'n', so a newline is written as
// "\n"). Quotes, backslash and bytes 1, 2 and 3 map to themselves, so they get a backslash put
// before them.
int pp_escape_letter(int c)
{
    switch (c) {
        case 7:
            return 'a';
        case 8:
            return 'b';
        case 9:
            return 't';
        case 10:
            return 'n';
        case 11:
            return 'v';
        case 12:
            return 'f';
        case 13:
            return 'r';
        case '"':
        case '\'':
        case '\\':
        case 1:
        case 2:
        case 3:
            return c;
        default:
            return 0;
    }
}

// Returns a new heap string wrapped in double quotes; a NULL text gives two quotes with nothing
// between. Multibyte sequences are copied byte for byte, so their bytes are never escaped.
// Example: a, tab, b becomes "a\tb" with the quotes.
char* pp_quote_string(const char* text)
{
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p;) {
        int len = gen_mblen(p);
        if (len >= 2) {
            for (int i = 0; i < len && p[i]; ++i) out += p[i];
            p += len;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*p++);
        int letter = pp_escape_letter(c);
        if (letter) {
            out += '\\';
            out += static_cast<char>(letter);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return gen_strndup(out.data(), static_cast<int64_t>(out.size()));
}

// The output never grows longer than the input, because each escape turns two or more characters
// into one byte. So dest needs at most strlen(quoted) + 1 bytes. Copying stops at the first double
// quote that has no backslash before it.
char* pp_unescape(char* dest, const char* quoted)
{
    char* d = dest;
    const char* p = quoted;
    if (*p == '"') ++p;
    while (*p && *p != '"') {
        int len = gen_mblen(p);
        if (len >= 2) {
            for (int i = 0; i < len && *p; ++i) *d++ = *p++;
            continue;
        }
        // A backslash at the very end of the text has nothing to escape and is copied as it is.
        if (*p != '\\' || p[1] == '\0') {
            *d++ = *p++;
            continue;
        }
        char c = p[1];
        p += 2;
        switch (c) {
            case 'b':
                *d++ = 8;
                break;
            case 'f':
                *d++ = 12;
                break;
            case 'n':
                *d++ = 10;
                break;
            case 'r':
                *d++ = 13;
                break;
            case 't':
                *d++ = 9;
                break;
            case 'v':
                *d++ = 11;
                break;
            case 'a':
                *d++ = 7;
                break;
            // Takes at most two hex digits: "\x41" gives 0x41, and "\x" with no digits gives byte
            // 0.
            case 'x': {
                int v = 0;
                for (int i = 0; i < 2 && hex_value(*p) >= 0; ++i) v = v * 16 + hex_value(*p++);
                *d++ = static_cast<char>(v);
                break;
            }
            default:
                // An octal escape starts with a digit from 0 to 3 and takes up to two more octal
                // digits, so the largest value, 0377, still fits a byte. Example: "\101" gives 65.
                if (c >= '0' && c <= '3') {
                    int v = c - '0';
                    for (int i = 0; i < 2 && *p >= '0' && *p <= '7'; ++i) v = v * 8 + (*p++ - '0');
                    *d++ = static_cast<char>(v);
                } else {
                    *d++ = c;  // '?', '\\', quotes and any other character stand for themselves
                }
        }
    }
    *d = '\0';
    return dest;
}

const char* pp_skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Moves end back over blanks but never before begin.
const char* pp_trim_end(const char* begin, const char* end)
{
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    return end;
}

// Finds a '#' that lies outside single or double quotes. Inside quotes a backslash skips the next
// character. Returns where the text ends before the comment, with blanks trimmed, or the
// terminating NUL when there is no comment. Example: a "x#y" # c ends just after the closing
// quote.
const char* pp_comment_start(const char* text)
{
    const char* p = text;
    char quote = 0;
    while (*p) {
        if (quote) {
            if (*p == '\\' && p[1]) {
                p += 2;
                continue;
            }
            if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '#') {
            return pp_trim_end(text, p);
        }
        ++p;
    }
    return p;
}

// A quote counts as a word character because pp_skip_word accepts quoted words.
int pp_is_word_char(int c)
{
    return cfg_is_letter(c) || cfg_is_digit(c) || c == '_' || c == '"';
}

// A quoted word ends after its closing quote, or at a newline or the end of the text. An unquoted
// word also takes '/', so a/b is one word.
const char* pp_skip_word(const char* p)
{
    if (*p == '"') {
        ++p;
        while (*p && *p != '\n' && *p != '"') ++p;
        return *p == '"' ? p + 1 : p;
    }
    while (cfg_is_letter(*p) || cfg_is_digit(*p) || *p == '_' || *p == '/') ++p;
    return p;
}

char* pp_copy_word(const char* p, const char** end)
{
    const char* e = pp_skip_word(p);
    if (end) *end = e;
    if (*p == '"') {
        // The quotes are left out of the copy; without a closing quote the copy runs to where the
        // word ends.
        const char* close = (e > p + 1 && e[-1] == '"') ? e - 1 : e;
        return gen_strndup(p + 1, close - (p + 1));
    }
    return gen_strndup(p, e - p);
}

int pp_is_ident_start(int c)
{
    return cfg_is_letter(c) || c == '_';
}

const char* pp_skip_ident(const char* p)
{
    // Anything that cannot start an identifier gives an empty match, and pp_copy_ident then
    // returns an empty string.
    if (!pp_is_ident_start(static_cast<unsigned char>(*p))) return p;
    ++p;
    while (cfg_is_letter(*p) || cfg_is_digit(*p) || *p == '_') ++p;
    return p;
}

char* pp_copy_ident(const char* p, const char** end)
{
    const char* e = pp_skip_ident(p);
    if (end) *end = e;
    return gen_strndup(p, e - p);
}

int pp_is_quote(int c)
{
    return c == '"';
}

const char* pp_skip_quoted(const char* p)
{
    if (*p != '"') return p;
    ++p;
    while (*p && *p != '"') p += (*p == '\\' && p[1]) ? 2 : 1;
    return *p == '"' ? p + 1 : p;
}

char* pp_read_quoted(const char* p, const char** end)
{
    if (*p != '"') return nullptr;
    const char* e = pp_skip_quoted(p);
    if (end) *end = e;
    // e - p + 1 bytes are enough because unescaping never lengthens the text. Returns NULL when p
    // is not at a quote.
    char* out = static_cast<char*>(gen_alloc_hook(static_cast<uint64_t>(e - p) + 1, 1));
    return pp_unescape(out, p);
}

const char* pp_number_end(const char* p)
{
    const char* end = p;
    (void)pp_parse_number(p, &end);
    return end;
}

// Base 0 leaves the choice of radix to gen_strtoull_impl's reading of the prefix. With no end
// pointer reported, end stays at p.
uint64_t pp_parse_number(const char* p, const char** end)
{
    char* e = nullptr;
    uint64_t v = gen_strtoull_impl(p, &e, 0);
    if (end) *end = e ? e : p;
    return v;
}

// A K, M or G suffix counts only after at least one digit, and shifts the value by 10, 20 or 30
// bits. Example: "4K" gives 4096 with end after the 'K'; "2M" gives 2097152.
uint64_t pp_parse_size(const char* p, const char** end)
{
    const char* e = p;
    uint64_t v = pp_parse_number(p, &e);
    if (e != p) {
        if (*e == 'K') {
            v <<= 10;
            ++e;
        } else if (*e == 'M') {
            v <<= 20;
            ++e;
        } else if (*e == 'G') {
            v <<= 30;
            ++e;
        }
    }
    if (end) *end = e;
    return v;
}

int pp_is_digit(int c)
{
    return cfg_is_digit(c);
}

const char* pp_hex_end(const char* p)
{
    const char* end = p;
    (void)pp_hex_value(p, &end);
    return end;
}

// Same as pp_parse_number but always in base 16.
uint64_t pp_hex_value(const char* p, const char** end)
{
    char* e = nullptr;
    uint64_t v = gen_strtoull_impl(p, &e, 16);
    if (end) *end = e ? e : p;
    return v;
}

const char* pp_size_end(const char* p)
{
    const char* end = p;
    (void)pp_parse_size(p, &end);
    return end;
}
