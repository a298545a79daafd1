/*
 * Tokenisers, a command-word splitter, a counted-length wildcard matcher, URL slicing,
 * byte-order-mark and letter-case tests, lexer character classes, quote choice and two hashes. The
 * tokenisers write NULs into the caller's buffer and report where to continue through cont; the
 * URL pointer functions return pointers into their argument, while gen_url_host, gen_url_scheme
 * and the word from gen_split_command_word are new strings. Both hashes feed characters into one
 * shared accumulator, HashSums, that mixes in gen_hash_table.
 */
#include "shared/gen_scan.h"

#include <cctype>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

const uint32_t gen_hash_table[16] = {
    0x96696996u, 0x3CC3C33Cu, 0x5AA5A55Au, 0xF00F0FF0u, 0x66999966u, 0xCC3333CCu, 0xAA5555AAu, 0x00FFFF00u,
    0x69699696u, 0xC3C33C3Cu, 0xA5A55A5Au, 0x0F0FF0F0u, 0x99999999u, 0x33333333u, 0x55555555u, 0xFFFFFFFFu,
};

namespace {

// Delimiter tests with separate loops for one, two and more characters.
inline bool is_delim(char c, const char* d, size_t nd)
{
    if (c == '\0') return false;
    if (nd == 1) return c == d[0];
    if (nd == 2) return c == d[0] || c == d[1];
    return memchr(d, c, nd) != nullptr;
}

// Returns the first delimiter at or after p, or the terminating NUL when none follows; callers
// test the returned character to tell the two apart.
char* find_delim(char* p, const char* d, size_t nd)
{
    if (nd == 1) {
        const char a = d[0];
        while (*p && *p != a) ++p;
    } else if (nd == 2) {
        const char a = d[0], b = d[1];
        while (*p && *p != a && *p != b) ++p;
    } else {
        while (*p && !memchr(d, *p, nd)) ++p;
    }
    return p;
}

}  // namespace

// Skips leading delimiters, ends the token with a NUL at the next delimiter and stores the
// character after it in cont, or null when the token ran to the end. Example: "  a,b" with " ,"
// returns "a" and cont points at "b". Without delimiters the whole text is one token.
char* gen_strtok(char* text, const char* delims, char** cont)
{
    if (!text) return nullptr;
    const size_t nd = delims ? strlen(delims) : 0;
    if (nd == 0) {
        if (cont) *cont = nullptr;
        return *text ? text : nullptr;
    }
    char* p = text;
    while (is_delim(*p, delims, nd)) ++p;
    char* start = p;
    char* e = find_delim(p, delims, nd);
    if (*e) {
        *e = '\0';
        if (cont) *cont = e + 1;
    } else if (cont) {
        *cont = nullptr;
    }
    // Only delimiters were left, so there is no token; cont is already null here.
    return e == start ? nullptr : start;
}

// Unlike gen_strtok, leading delimiters are not skipped: ",b" with "," gives the empty token ""
// and cont at "b". An empty text, or no delimiters, gives null.
char* gen_strsep(char* text, const char* delims, char** cont)
{
    if (!text || !*text) return nullptr;
    const size_t nd = delims ? strlen(delims) : 0;
    if (nd == 0) {
        if (cont) *cont = nullptr;
        return nullptr;
    }
    char* e = find_delim(text, delims, nd);
    if (*e) {
        *e = '\0';
        if (cont) *cont = e + 1;
    } else if (cont) {
        *cont = nullptr;
    }
    return text;
}

namespace {
// A copy of s without its first and last character when both are '"'. A
// lone '"' (first and last at once) gives the empty word.
char* strip_double_quotes(const char* s, size_t len)
{
    if (len >= 1 && s[0] == '"' && s[len - 1] == '"') {
        if (len < 2) return gen_strdup("");
        return gen_strndup(s + 1, static_cast<int64_t>(len - 2));
    }
    return gen_strndup(s, static_cast<int64_t>(len));
}
}  // namespace

// Scans to the first space outside double quotes; backslash-quote and backslash-backslash pairs
// are stepped over as units, so an escaped quote never toggles quoting. Escapes stay in the word.
// Example: the line "a b" c gives the word a b and rest "c". The word must be released with
// gen_free_hook.
void gen_split_command_word(const char* line, char** word, const char** rest)
{
    if (!line) {
        if (word) *word = nullptr;
        if (rest) *rest = nullptr;
        return;
    }
    size_t i = 0;
    bool quoted = false;
    while (line[i]) {
        if (line[i] == '\\' && (line[i + 1] == '"' || line[i + 1] == '\\')) {
            i += 2;
            continue;
        }
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ' ' && !quoted) {
            break;
        }
        ++i;
    }
    // One pair of enclosing quotes is removed here and a second pair below, when the copy still
    // starts and ends with '"'.
    char* copy = strip_double_quotes(line, i);
    const size_t n = strlen(copy);
    if (n >= 1 && copy[0] == '"' && copy[n - 1] == '"') {
        char* again = strip_double_quotes(copy, n);
        gen_free_hook(copy);
        copy = again;
    }
    if (word)
        *word = copy;
    else
        gen_free_hook(copy);
    // Only the single space is skipped, so "a  b" leaves rest " b"; rest is null when the line
    // ended.
    if (rest) *rest = line[i] == ' ' ? line + i + 1 : nullptr;
}

// 1 when the whole pattern matches exactly the first n characters of text: '?' takes one
// character, '*' any run, and letters ignore ASCII case unless exact. Trace "a*c" against "abc", n
// 3: 'a' matches, '*' is recorded with star_n 2, 'c' fails on 'b', the star takes 'b', 'c' matches
// and n reaches 0 at the pattern's end.
int gen_wildmatch(const char* pattern, const char* text, int32_t n, int exact)
{
    // Iterative matching with one resume point: the last '*' taken as a
    // wildcard. A failure after it only needs that '*' to take one more
    // character, since every text an earlier '*' could hand on is also
    // reachable from the later one. This keeps the stack flat and the time
    // polynomial whatever the number of '*' in the pattern.
    const char* star = nullptr;  // the '*' to resume at, if any
    const char* star_text = nullptr;
    int32_t star_n = 0;
    for (;;) {
        const unsigned char pc = static_cast<unsigned char>(*pattern);
        if (pc != '\0') {
            // Only characters within the counted length are looked at. A '*'
            // equal to the text character is consumed as that character.
            if (n >= 1) {
                const unsigned char tc = static_cast<unsigned char>(*text);
                // Only the pattern character must be a letter; or-ing 0x20 folds 'A'..'Z' onto
                // 'a'..'z', so 'Q' matches 'q'.
                if (pc == tc || (isalpha(pc) && !exact && (pc | 0x20) == (tc | 0x20)) || pc == '?') {
                    ++pattern;
                    ++text;
                    --n;
                    continue;
                }
            }
            if (pc == '*') {
                star = pattern;
                star_text = text;
                star_n = n;
                ++pattern;
                continue;
            }
        } else if (n == 0) {
            return 1;
        }
        // Tested before the decrement: a negative length never matches and
        // must not wrap below INT32_MIN.
        if (!star || star_n < 1) return 0;
        ++star_text;
        --star_n;
        pattern = star + 1;
        text = star_text;
        n = star_n;
    }
}

int gen_is_url(const char* text)
{
    if (!text) return 0;
    const char* sep = strstr(text, "://");
    if (!sep) return 0;
    return strchr(text, ':') == sep && strchr(text, '/') == sep + 1 ? 1 : 0;
}

const char* gen_url_host_ptr(const char* url, uint64_t* len)
{
    if (!url) return nullptr;
    const char* sep = strstr(url, "://");
    if (!sep) return nullptr;
    const char* host = sep + 3;
    const char* slash = strchr(host, '/');
    if (len) *len = slash ? static_cast<uint64_t>(slash - host) : strlen(host);
    return host;
}

char* gen_url_host(const char* url)
{
    uint64_t len = 0;
    const char* host = gen_url_host_ptr(url, &len);
    return host ? gen_strndup(host, static_cast<int64_t>(len)) : nullptr;
}

const char* gen_url_path_ptr(const char* url)
{
    uint64_t len = 0;
    const char* host = gen_url_host_ptr(url, &len);
    return host ? host + len : nullptr;
}

char* gen_url_scheme(const char* url)
{
    if (!url) return nullptr;
    const char* sep = strstr(url, "://");
    return sep ? gen_strndup(url, sep - url) : nullptr;
}

int gen_utf8_bom_length(const char* text)
{
    if (!text) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // The && chain stops at the first byte that differs, a terminating NUL included, so no byte
    // past it is read.
    return p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
}

int gen_letter_case(const char* text)
{
    // 0 when the only ASCII letters are upper case, 1 when lower case, 2 for both, 3 for none or a
    // null text.
    if (!text) return 3;
    bool upper = false, lower = false;
    for (; *text; ++text) {
        if (*text >= 'A' && *text <= 'Z')
            upper = true;
        else if (*text >= 'a' && *text <= 'z')
            lower = true;
    }
    if (upper && lower) return 2;
    if (upper) return 0;
    if (lower) return 1;
    return 3;
}

int gen_lex_blank_class(int c)
{
    return c == '\t' || c == '\n' || c == ' ' ? 2 : 0;
}

int gen_lex_operator_class(int c)
{
    switch (c) {
        case '=':
        case '>':
        case '<':
        case ':':
        case '!':
        case '+':
        case '-':
        case '*':
        case '/':
        case '|':
        case '&':
            return 9;
        default:
            return 0;
    }
}

int gen_lex_is_word_char(signed char c)
{
    // Bytes 0x80 and above arrive negative as signed char and count as word characters.
    if (c < 0) return 1;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ? 1 : 0;
}

int gen_lex_simple_class(signed char c)
{
    // '_' joins the first class here though gen_lex_is_word_char rejects it.
    if (gen_lex_is_word_char(c) || c == '_') return 0;
    if (c == '\t' || c == '\n' || c == ' ') return 2;
    if (c == '\0') return -1;
    return 3;
}

// Tests run in order and the first that applies decides. With escapes, a backslash and the
// character after it give 8 before any other test; a '\'' between word characters, as in don't,
// gives 1; an opening bracket directly followed by its closer, and that closer, give 12.
int gen_lex_char_class(int prev, int cur, int next, int escapes, int comments)
{
    auto word = [](int c) { return gen_lex_is_word_char(static_cast<signed char>(c)); };
    if (cur == '\0') return 0;
    if (escapes && (cur == '\\' || prev == '\\')) return 8;
    if (word(cur)) return 1;
    if (cur == '\t' || cur == '\n' || cur == ' ') return 2;
    if (cur == '-') return 9;
    if (cur == '/' && comments && (prev == '*' || prev == '/' || next == '*' || next == '/')) return 10;
    if (cur == '*' && comments && (prev == '/' || next == '/')) return 10;
    if (cur == '/' || cur == '*') return 13;
    if (cur == '\'') return word(prev) && word(next) ? 1 : 13;
    if (cur == '_') return 1;
    if (cur == ';') return 3;
    if (cur == ',') return 4;
    if (cur == '(') return next == ')' ? 12 : 5;
    // A character after '(' that no earlier test classified takes the bracket's class 5, or 12
    // when it is ')'.
    if (prev == '(') return cur == ')' ? 12 : 5;
    if (cur == '{') return next == '}' ? 12 : 6;
    if (prev == '{') return cur == '}' ? 12 : 6;
    if (cur == '[') return next == ']' ? 12 : 7;
    if (prev == '[') return cur == ']' ? 12 : 7;
    return 13;
}

// text must not be null. Returns 0 for text already wrapped in backquotes; '"' when it is empty or
// holds white space, '(', ')' or ';'; otherwise '\'' when it holds only double quotes, '"' when
// only single quotes, 0 when both or neither.
int gen_choose_quote(const char* text)
{
    const size_t len = strlen(text);
    if (len >= 1 && text[0] == '`' && text[len - 1] == '`') return 0;
    bool dq = false, sq = false, special = false;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"')
            dq = true;
        else if (c == '\'')
            sq = true;
        else if (isspace(c) || c == '(' || c == ')' || c == ';')
            special = true;
    }
    if (len == 0 || special) return '"';
    if (dq && !sq) return '\'';
    if (sq && !dq) return '"';
    return 0;
}

namespace {
struct HashSums {
    uint32_t s1 = 0, s2 = 0;
    void feed(char c)
    {
        // The byte is sign-extended, so 0x80 and above add values near 2^32; the low four bits of
        // s2 pick the table entry.
        s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))) ^
              gen_hash_table[s2 & 15];
        s2 += s1;
    }
    // Clearing the top bit keeps every hash non-negative.
    int32_t result() const { return static_cast<int32_t>(s2 & 0x7FFFFFFFu); }
};
}  // namespace

int32_t gen_hash_sampled(const char* name, int32_t len)
{
    HashSums h;
    if (!name || len <= 0) return 0;
    if (len <= 9) {
        for (int32_t i = 0; i < len; ++i) h.feed(name[i]);
    } else {
        const int32_t m = len / 2;
        // Nine characters are sampled: the first three, three around the middle and the last
        // three. For len 10, m is 5 and the positions are 0, 1, 2, 4, 5, 6, 7, 8, 9.
        const int32_t pick[9] = {0, 1, 2, m - 1, m, m + 1, len - 3, len - 2, len - 1};
        for (int32_t i : pick) h.feed(name[i]);
    }
    return h.result();
}

int32_t gen_hash_padded(const char* name, int32_t len)
{
    HashSums h;
    if (!name || len < 0) len = 0;
    for (int32_t i = 0; i < len; ++i) h.feed(name[i]);
    // Names shorter than nine are padded with spaces, so "ab" hashes as "ab" and seven spaces; a
    // null name or negative length hashes as nine spaces.
    for (int32_t i = len; i < 9; ++i) h.feed(' ');
    return h.result();
}
