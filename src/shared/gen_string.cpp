// Null-tolerant string helpers over the allocation hooks.
#include "shared/gen_string.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/genout.h"

// The single terminator byte that or_empty hands out in place of a null pointer, so the walks
// below can read a null argument as "" without a branch per character.
const char gen_empty_string[1] = {'\0'};

namespace {

// ASCII-only folding: 'A'..'Z' to 'a'..'z', every other byte unchanged.
inline unsigned char fold(unsigned char c)
{
    // ASCII places each capital letter 32 below its small form: 'Q' (81) becomes 'q' (113). Every
    // byte outside 'A'..'Z', high bytes included, passes through unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

inline const char* or_empty(const char* s)
{
    return s ? s : gen_empty_string;
}

// A zero-filled block for a string of len characters and its NUL.
char* alloc_string(uint64_t len)
{
    // The block is zero-filled, so the byte at index len is already the terminator. Callers copy
    // at most len bytes and never write the NUL themselves.
    return static_cast<char*>(gen_alloc_hook(len + 1, 1));
}

// Copies exactly len bytes and takes the terminator from alloc_string's zeroed last byte. With len
// 0 nothing is read from s.
char* copy_bytes(const char* s, size_t len)
{
    char* r = alloc_string(len);
    if (len) memcpy(r, s, len);
    return r;
}

// Skips null so that the _free variants and the replace helpers can take a null old string.
void release(char* s)
{
    if (s) gen_free_hook(s);
}

// Walks both strings for at most n characters (n unbounded when limited is
// false): 1 when they agree up to the count or end together, 0 otherwise.
int equal_walk(const char* a, const char* b, bool limited, uint64_t n, bool nocase)
{
    // Two nulls are equal. One null and one string never are, even when the string is "".
    if (!a || !b) return (!a && !b) ? 1 : 0;
    for (uint64_t i = 0; !limited || i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (nocase) {
            ca = fold(ca);
            cb = fold(cb);
        }
        if (ca != cb) return 0;
        // ca equals cb here, so a zero means both strings ended together. Example: streqn("abcX",
        // "abcY", 3) leaves the loop after three matches and returns 1; n == 0 skips the loop and
        // returns 1.
        if (ca == 0) return 1;
    }
    return 1;
}

// The shared three-way rule: characters as signed 8-bit values, -1/0/1.
int32_t compare_walk(const char* a, const char* b, bool limited, int64_t n, bool nocase)
{
    a = or_empty(a);
    b = or_empty(b);
    // A limit below 1 compares nothing, so gen_strncmp("a", "b", 0) is 0.
    if (limited && n < 1) return 0;
    for (;;) {
        // Bytes 0x80..0xFF become negative here, so they sort below every ASCII character and also
        // below the terminator, which counts as 0: "\xE9" against "" gives -1.
        int ca = static_cast<signed char>(*a++);
        int cb = static_cast<signed char>(*b++);
        if (nocase) {
            if (ca >= 'A' && ca <= 'Z') ca += 32;
            if (cb >= 'A' && cb <= 'Z') cb += 32;
        }
        // The count drops after each pair, so with n = 2 "abX" and "abY" stop after 'b' and
        // compare equal.
        if (limited) --n;
        if (ca == cb) {
            if (ca == 0 || (limited && n == 0)) return 0;
            continue;
        }
        // ca == 0 means a ended while b goes on; otherwise the smaller signed value decides.
        // Folding happens first, so 'B' against 'a' compares 'b' with 'a' and gives 1.
        if (ca == 0 || ca < cb) return -1;
        return 1;
    }
}

// Does s begin with the first n characters of prefix (all of it when shorter)?
int prefix_test(const char* s, const char* prefix, uint64_t n, bool nocase)
{
    // A null prefix matches anything, a null s included. A null s with a real prefix never
    // matches.
    if (!s || !prefix) return prefix ? 0 : 1;
    // The loop stops at the prefix's NUL or after n characters. When s is shorter, its terminator
    // differs from the prefix character, so s is never read past its end.
    for (uint64_t i = 0; i < n && prefix[i]; ++i) {
        unsigned char cs = static_cast<unsigned char>(s[i]);
        unsigned char cp = static_cast<unsigned char>(prefix[i]);
        if (nocase) {
            cs = fold(cs);
            cp = fold(cp);
        }
        if (cs != cp) return 0;
    }
    return 1;
}

// Compares exactly len bytes with no terminator check, so the caller must already know that len
// bytes of h exist.
bool match_at(const char* h, const char* needle, size_t len, bool nocase)
{
    for (size_t i = 0; i < len; ++i) {
        unsigned char ch = static_cast<unsigned char>(h[i]);
        unsigned char cn = static_cast<unsigned char>(needle[i]);
        if (nocase ? fold(ch) != fold(cn) : ch != cn) return false;
    }
    return true;
}

// Forward search. A partial match that runs into the haystack's end ends the
// search: no later position can hold the whole needle.
const char* search_forward(const char* h, const char* needle, bool nocase)
{
    // Callers never pass an empty needle here, so first is a real character and the inner loop
    // starts at the second one.
    const unsigned char first = static_cast<unsigned char>(needle[0]);
    for (; *h; ++h) {
        const unsigned char c = static_cast<unsigned char>(*h);
        if (nocase ? fold(c) != fold(first) : c != first) continue;
        size_t i = 1;
        for (; needle[i]; ++i) {
            if (!h[i]) return nullptr;
            unsigned char ch = static_cast<unsigned char>(h[i]);
            unsigned char cn = static_cast<unsigned char>(needle[i]);
            if (nocase ? fold(ch) != fold(cn) : ch != cn) break;
        }
        // Reaching the needle's NUL means every character matched. Example: in "xab" the needle
        // "abc" matches 'a' and 'b', then meets the haystack's end, and the search returns null.
        if (!needle[i]) return h;
    }
    return nullptr;
}

const char* search_backward(const char* h, const char* needle, bool nocase)
{
    if (!h || !needle) return nullptr;
    const size_t hl = strlen(h);
    const size_t nl = strlen(needle);
    if (nl > hl) return nullptr;
    // Starts at the last position where the whole needle fits: "abab" with "ab" tries position 2
    // first and returns haystack + 2. Testing pos == 0 before the decrement keeps the unsigned
    // position from wrapping. An empty needle matches at position hl, the terminator.
    for (size_t pos = hl - nl;; --pos) {
        if (match_at(h + pos, needle, nl, nocase)) return h + pos;
        if (pos == 0) break;
    }
    return nullptr;
}

// One block holding every part in order; null parts count as "".
char* concat_parts(const char* const* parts, int count)
{
    uint64_t total = 0;
    // Nine slots match the part count of gen_strcat9, the largest caller, so count must stay at or
    // below 9.
    size_t lens[9];
    for (int i = 0; i < count; ++i) {
        lens[i] = parts[i] ? strlen(parts[i]) : 0;
        total += lens[i];
    }
    // The zero-filled block of total + 1 bytes already ends in a terminator, so the copies fill
    // only the first total bytes. p moves past empty and null parts by 0.
    char* r = alloc_string(total);
    char* p = r;
    for (int i = 0; i < count; ++i) {
        if (lens[i]) memcpy(p, parts[i], lens[i]);
        p += lens[i];
    }
    return r;
}

char* copy_case(const char* s, bool upper)
{
    if (!s) return nullptr;
    const size_t len = strlen(s);
    char* r = copy_bytes(s, len);
    for (size_t i = 0; i < len; ++i) {
        const char c = r[i];
        // Only ASCII letters change, by the same 32 that fold uses. Every other byte is copied as
        // is.
        if (upper && c >= 'a' && c <= 'z') r[i] = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') r[i] = static_cast<char>(c + 32);
    }
    return r;
}

}  // namespace

// ---- Character classes -------------------------------------------------------

int gen_isspace(int c)
{
    return (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') ? 1 : 0;
}

int gen_isalnum(int c)
{
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? 1 : 0;
}

int gen_isupper(int c)
{
    return (c >= 'A' && c <= 'Z') ? 1 : 0;
}

int gen_isblank(int c)
{
    return (c == ' ' || c == '\t') ? 1 : 0;
}

int gen_is_word_break(int c)
{
    return (c == ';' || c <= 32 || c >= 127) ? 1 : 0;
}

int gen_allblank(const char* s)
{
    if (!s) return 0;
    // Stops at the first byte that is neither a blank nor a tab.
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t') return 0;
    return 1;
}

// ---- Length ----------------------------------------------------------------

int32_t gen_strlen(const char* s)
{
    const size_t len = strlen(s);
    if (len > static_cast<size_t>(INT32_MAX)) gen_error("result of strlen() call truncated");
    // The detour through uint32_t keeps the low 32 bits: a length of 2,147,483,653 (2^31 + 5)
    // comes back as -2,147,483,643.
    return static_cast<int32_t>(static_cast<uint32_t>(len));
}

// ---- Equality ------------------------------------------------------------------

int gen_streq(const char* a, const char* b)
{
    return equal_walk(a, b, false, 0, false);
}
int gen_strequal(const char* a, const char* b)
{
    return equal_walk(a, b, false, 0, true);
}
int gen_streqn(const char* a, const char* b, uint64_t n)
{
    // n is unsigned, so there is no negative limit to handle.
    return equal_walk(a, b, true, n, false);
}
int gen_strnequal(const char* a, const char* b, uint64_t n)
{
    return equal_walk(a, b, true, n, true);
}

// ---- Comparisons -----------------------------------------------------------------

int32_t gen_strcmp(const char* a, const char* b)
{
    // The library strcmp compares bytes as unsigned char, unlike the signed walk of the other
    // three: "\xE9" against "a" is above 0 here but -1 from gen_strcasecmp.
    return strcmp(or_empty(a), or_empty(b));
}
int32_t gen_strcasecmp(const char* a, const char* b)
{
    return compare_walk(a, b, false, 0, true);
}
int32_t gen_strncmp(const char* a, const char* b, int32_t n)
{
    // The 32-bit limit widens to compare_walk's signed 64-bit one, so a negative n still yields 0.
    return compare_walk(a, b, true, n, false);
}
int32_t gen_strncasecmp(const char* a, const char* b, int64_t n)
{
    return compare_walk(a, b, true, n, true);
}

// ---- Prefix and suffix -------------------------------------------------------------

int gen_strprefix(const char* s, const char* prefix)
{
    // With UINT64_MAX the prefix's own terminator is the only limit.
    return prefix_test(s, prefix, UINT64_MAX, false);
}
int gen_strnprefix(const char* s, const char* prefix, uint32_t n)
{
    return prefix_test(s, prefix, n, false);
}
int gen_strcaseprefix(const char* s, const char* prefix)
{
    return prefix_test(s, prefix, UINT64_MAX, true);
}
int gen_strncaseprefix(const char* s, const char* prefix, uint32_t n)
{
    return prefix_test(s, prefix, n, true);
}

int gen_strsuffix(const char* s, const char* suffix)
{
    if (!s || !suffix) return suffix ? 0 : 1;
    const size_t sl = strlen(s);
    const size_t xl = strlen(suffix);
    // A suffix longer than s cannot fit. An empty suffix reaches memcmp with 0 bytes and gives 1.
    if (xl > sl) return 0;
    return memcmp(s + (sl - xl), suffix, xl) == 0 ? 1 : 0;
}

// ---- Searches -------------------------------------------------------------------------

const char* gen_strstr(const char* haystack, const char* needle)
{
    // Unlike gen_strcasestr, an empty needle gives null here.
    if (!haystack || !needle || !*needle) return nullptr;
    return search_forward(haystack, needle, false);
}

const char* gen_strcasestr(const char* haystack, const char* needle)
{
    // The empty haystack is tested before the empty needle, so gen_strcasestr("", "") is null
    // while gen_strcasestr("a", "") returns the "a".
    if (!haystack || !needle || !*haystack) return nullptr;
    if (!*needle) return haystack;
    return search_forward(haystack, needle, true);
}

const char* gen_strrstr(const char* haystack, const char* needle)
{
    return search_backward(haystack, needle, false);
}

const char* gen_strrcasestr(const char* haystack, const char* needle)
{
    return search_backward(haystack, needle, true);
}

// ---- Copies ---------------------------------------------------------------------------

char* gen_strdup(const char* s)
{
    return s ? copy_bytes(s, strlen(s)) : nullptr;
}

char* gen_strndup(const char* s, int64_t n)
{
    // Past this test n is non-negative, so the cast below cannot wrap. strnlen reads at most n
    // bytes, so s need not be terminated within its first n.
    if (!s || n < 0) return nullptr;
    const uint64_t un = static_cast<uint64_t>(n);
    char* r = alloc_string(un);
    const size_t len = strnlen(s, un);
    if (len) memcpy(r, s, len);
    return r;
}

char* gen_strdup_lower(const char* s)
{
    return copy_case(s, false);
}
char* gen_strdup_upper(const char* s)
{
    return copy_case(s, true);
}

char* gen_strdup_free(char* old, const char* s)
{
    // The copy is made before old is released, so s may point into old.
    char* r = gen_strdup(s);
    release(old);
    return r;
}

char* gen_strndup_free(char* old, const char* s, int32_t n)
{
    char* r = gen_strndup(s, n);
    release(old);
    return r;
}

void gen_strreplace(char** slot, const char* s)
{
    if (!slot || *slot == s) return;
    char* old = *slot;
    *slot = gen_strdup(s);
    // The old string is released only after the new copy exists, so s may point inside it.
    release(old);
}

void gen_strnreplace(char** slot, const char* s, int32_t n)
{
    if (!slot) return;
    // A negative n gives a null copy, so the slot becomes null and its old string is still
    // released.
    char* copy = gen_strndup(s, n);
    char* old = *slot;
    *slot = copy;
    release(old);
}

// ---- Concatenation ----------------------------------------------------------------------

char* gen_strcat2(const char* a, const char* b)
{
    // An empty a returns a copy of b, so gen_strcat2("", nullptr) is null, not "".
    if (!a || !*a) return gen_strdup(b);
    if (!b || !*b) return gen_strdup(a);
    const char* parts[2] = {a, b};
    return concat_parts(parts, 2);
}

char* gen_strncat2(const char* a, const char* b, int64_t n)
{
    if (!a || !*a) return gen_strndup(b, n);
    // n <= 0 is tested before the cast below, so the block size never comes from a negative n.
    if (!b || n <= 0) return gen_strdup(a);
    const size_t al = strlen(a);
    const uint64_t un = static_cast<uint64_t>(n);
    // The block is sized by n, not by b's length: "ab" with "c" and n = 4 takes 7 bytes, holding
    // "abc" and four zeros.
    char* r = alloc_string(al + un);
    memcpy(r, a, al);
    const size_t bl = strnlen(b, un);
    if (bl) memcpy(r + al, b, bl);
    return r;
}

char* gen_strcat3(const char* a, const char* b, const char* c)
{
    // Each null reduces to gen_strcat2, which handles a second null or empty part:
    // gen_strcat3(nullptr, nullptr, "x") is a copy of "x".
    if (!a) return gen_strcat2(b, c);
    if (!b) return gen_strcat2(a, c);
    if (!c) return gen_strcat2(a, b);
    const char* parts[3] = {a, b, c};
    return concat_parts(parts, 3);
}

char* gen_strjoin_char(const char* a, char sep, const char* b)
{
    if (!a) return gen_strdup(b);
    // sep 0 is tested before b, so gen_strjoin_char("a", 0, nullptr) goes through gen_strcat2 and
    // yields a copy of "a".
    if (sep == 0) return gen_strcat2(a, b);
    if (!b) return gen_strdup(a);
    // The separator becomes a one-character string so that it can be the middle part of
    // concat_parts.
    const char sep_text[2] = {sep, '\0'};
    const char* parts[3] = {a, sep_text, b};
    return concat_parts(parts, 3);
}

char* gen_strcat4(const char* a, const char* b, const char* c, const char* d)
{
    // Unlike gen_strcat2 and gen_strcat3 there is no early copy: every part goes through
    // concat_parts, which reads null as "".
    const char* parts[] = {a, b, c, d};
    return concat_parts(parts, 4);
}

char* gen_strcat5(const char* a, const char* b, const char* c, const char* d, const char* e)
{
    const char* parts[] = {a, b, c, d, e};
    return concat_parts(parts, 5);
}

char* gen_strcat6(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f)
{
    const char* parts[] = {a, b, c, d, e, f};
    return concat_parts(parts, 6);
}

char* gen_strcat7(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                  const char* g)
{
    const char* parts[] = {a, b, c, d, e, f, g};
    return concat_parts(parts, 7);
}

char* gen_strcat8(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                  const char* g, const char* h)
{
    const char* parts[] = {a, b, c, d, e, f, g, h};
    return concat_parts(parts, 8);
}

char* gen_strcat9(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                  const char* g, const char* h, const char* i)
{
    const char* parts[] = {a, b, c, d, e, f, g, h, i};
    // Nine parts fill every slot of concat_parts' length array.
    return concat_parts(parts, 9);
}

char* gen_strcat_int(const char* a, int32_t n)
{
    // Sixteen bytes hold the longest value, "-2147483648" (11 characters), and its terminator.
    char num[16];
    (void)gen_snprintf(num, sizeof num, "%d", n);
    return gen_strcat2(a, num);
}

char* gen_strjoin_char_long(const char* a, char sep, int32_t n)
{
    // "%ld" reads a 32-bit argument in the format engine.
    char num[16];
    (void)gen_snprintf(num, sizeof num, "%ld", n);
    return gen_strjoin_char(a, sep, num);
}

// ---- Variants that release their first argument ------------------------------------------

namespace {
// Both arguments are evaluated before the call, so the result is complete before first is
// released, even when the result is a copy of first's text.
char* then_release(char* result, char* first)
{
    release(first);
    return result;
}
}  // namespace

char* gen_strcat2_free(char* a, const char* b)
{
    return then_release(gen_strcat2(a, b), a);
}

char* gen_strncat2_free(char* a, const char* b, int32_t n)
{
    return then_release(gen_strncat2(a, b, n), a);
}

char* gen_strcat3_free(char* a, const char* b, const char* c)
{
    return then_release(gen_strcat3(a, b, c), a);
}

char* gen_strjoin_char_free(char* a, char sep, const char* b)
{
    return then_release(gen_strjoin_char(a, sep, b), a);
}

char* gen_strcat4_free(char* a, const char* b, const char* c, const char* d)
{
    return then_release(gen_strcat4(a, b, c, d), a);
}

char* gen_strcat5_free(char* a, const char* b, const char* c, const char* d, const char* e)
{
    return then_release(gen_strcat5(a, b, c, d, e), a);
}

char* gen_strcat6_free(char* a, const char* b, const char* c, const char* d, const char* e, const char* f)
{
    return then_release(gen_strcat6(a, b, c, d, e, f), a);
}

char* gen_strcat7_free(char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g)
{
    return then_release(gen_strcat7(a, b, c, d, e, f, g), a);
}

char* gen_strcat8_free(char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g, const char* h)
{
    return then_release(gen_strcat8(a, b, c, d, e, f, g, h), a);
}

char* gen_strcat9_free(char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g, const char* h, const char* i)
{
    return then_release(gen_strcat9(a, b, c, d, e, f, g, h, i), a);
}

char* gen_strcat_int_free(char* a, int32_t n)
{
    return then_release(gen_strcat_int(a, n), a);
}

char* gen_strjoin_char_long_free(char* a, char sep, int32_t n)
{
    return then_release(gen_strjoin_char_long(a, sep, n), a);
}

// ---------------------------------------------------------------------------
// String vectors

void gen_strvec_init(char*** items, uint32_t* count)
{
    *items = nullptr;
    *count = 0;
}

void gen_strvec_free(char*** items, uint32_t* count)
{
    if (!*items) return;
    // Frees exactly the first *count entries, then the array.
    for (uint32_t i = 0; i < *count; ++i) gen_free_hook((*items)[i]);
    gen_free_hook(*items);
    *items = nullptr;
    *count = 0;
}

namespace {

// Every push reallocates the array to count + 1 entries. The count is widened to 64 bits first, so
// the size cannot wrap at UINT32_MAX.
char* strvecPush(char*** items, uint32_t* count, char* copy)
{
    *items = static_cast<char**>(gen_realloc_array(*items, static_cast<uint64_t>(*count) + 1, sizeof(char*)));
    (*items)[*count] = copy;
    ++*count;
    return copy;
}

}  // namespace

char* gen_strvec_append(char*** items, uint32_t* count, const char* s)
{
    // gen_strdup gives null for a null s, and strvecPush stores whatever it gets, so a null s adds
    // a null entry and still raises the count.
    return strvecPush(items, count, gen_strdup(s));
}

char* gen_strvec_append_n(char*** items, uint32_t* count, const char* s, int64_t n)
{
    // gen_strndup gives null for a negative n, so such a call appends a null entry.
    return strvecPush(items, count, gen_strndup(s, n));
}

void gen_strvec_copy(char*** items, uint32_t* count, char* const* src, int32_t src_count, bool terminate)
{
    if (!src) {
        *items = nullptr;
        if (count) *count = 0;
        return;
    }
    uint64_t n = 0;
    // Any negative count, not only -1, means counting up to the null entry.
    if (src_count < 0) {
        while (src[n]) ++n;
    } else {
        n = static_cast<uint64_t>(src_count);
    }
    // One extra entry holds the terminator when it is asked for. Entries are copied with
    // gen_strdup, so a null entry within an explicit count stays null.
    char** copy = static_cast<char**>(gen_alloc_hook(n + (terminate ? 1 : 0), sizeof(char*)));
    for (uint64_t i = 0; i < n; ++i) copy[i] = gen_strdup(src[i]);
    if (terminate) copy[n] = nullptr;
    *items = copy;
    // The count is stored in 32 bits, while the array holds all n entries.
    if (count) *count = static_cast<uint32_t>(n);
}

int32_t gen_strvec_find(char* const* items, uint32_t count, const char* s, bool exact)
{
    if (!items || !s) return -1;
    // The second bound keeps every index returnable as int32_t.
    for (uint32_t i = 0; i < count && i <= static_cast<uint32_t>(INT32_MAX); ++i) {
        if (exact ? gen_streq(items[i], s) : gen_strequal(items[i], s)) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t gen_near_name_edits(std::string_view given, std::string_view read)
{
    // Example: "color" (5 bytes) allows 1 edit and "background" (10) allows 2; "clr" against
    // "color" differs in length by 2 and returns -1 at once.
    const size_t allowed = read.size() < 8 ? 1 : 2;
    // (Names whose lengths differ by more lie farther apart.)
    if (given.size() > read.size() + allowed || read.size() > given.size() + allowed) return -1;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // One row of the edit counts, on the stack for names of usual length.
    // Only the cells within `allowed` of the diagonal are counted: every
    // other one is more than `allowed` (it takes that many insertions or
    // removals alone), and stands as `over`.
    const size_t over = allowed + 1;
    // 64 slots hold a row for a read name of up to 63 bytes. Longer names use the vector.
    size_t local[64];
    std::vector<size_t> heap;
    size_t* row = local;
    if (read.size() + 1 > std::size(local)) {
        heap.resize(read.size() + 1);
        row = heap.data();
    }
    // Row 0: building the first j characters of read from nothing takes j insertions, capped at
    // over beyond the band.
    for (size_t j = 0; j <= read.size(); j++) row[j] = j <= allowed ? j : over;
    for (size_t i = 1; i <= given.size(); i++) {
        // Row i needs only columns i - allowed through i + allowed. Column 0 lies outside the loop
        // and is set below.
        const size_t lo = i > allowed ? i - allowed : 1;
        const size_t hi = std::min(read.size(), i + allowed);
        // The cell left of the band: i for the first column, else over.
        size_t diagonal = row[lo - 1];
        // Column 0 of row i costs i removals, capped at over like every other cell.
        row[lo - 1] = lo == 1 ? std::min(i, over) : over;
        size_t least = row[lo - 1];
        for (size_t j = lo; j <= hi; j++) {
            const size_t above = row[j];
            // diagonal holds the previous row's value one column to the left, the cost of ending
            // both prefixes with a replaced or matching character.
            const size_t replace = diagonal + (lower(given[i - 1]) == lower(read[j - 1]) ? 0 : 1);
            // The three moves are removal (above), insertion (left) and replacement. Capping at
            // over spares cells outside the band from needing their true value.
            row[j] = std::min({above + 1, row[j - 1] + 1, replace, over});
            least = std::min(least, row[j]);
            // row[j] now holds this row's value, so the previous row's entry is kept in diagonal
            // for column j + 1.
            diagonal = above;
        }
        // No entry of a later row lies below the least of this one: the
        // names already lie farther apart than allowed.
        if (least > allowed) return -1;
    }
    // Example: "colr" against "color" ends with 1, one insertion; "Color" against "color" ends
    // with 0 because case is ignored.
    return row[read.size()] <= allowed ? static_cast<int32_t>(row[read.size()]) : -1;
}
