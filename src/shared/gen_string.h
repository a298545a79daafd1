// Null-tolerant helpers for NUL-terminated byte strings: ASCII character
// classes, a range-checked length, equality and three-way comparisons,
// prefix and suffix tests, searches, and allocating copies and
// concatenations.
//
// Every new string comes from gen_alloc_hook (count = length + 1, size 1,
// so it is zero-filled and never null) and belongs to the caller, who
// releases it through gen_free_hook. A function whose name ends in _free
// builds its result first and then releases its first argument (a null
// first argument is not released).
//
// Case folding is ASCII only: 'A'..'Z' match 'a'..'z', every other byte
// (0x80..0xFF included) matches only itself. Nothing depends on the locale.
#pragma once

#include <cstdint>
#include <string_view>

// One shared read-only empty string; read in place of a null argument where
// a rule takes null as "".
extern const char gen_empty_string[1];

// ---- Character classes: 1 or 0 -------------------------------------------

// Blank, tab, line feed, carriage return, form feed (not vertical tab).
int gen_isspace(int c);
// 'a'..'z', 'A'..'Z', '0'..'9'.
int gen_isalnum(int c);
// 'A'..'Z'.
int gen_isupper(int c);
// Blank and tab.
int gen_isblank(int c);
// ';', every value up to 32 (also sign-extended bytes 0x80..0xFF) and every
// value from 127 up.
int gen_is_word_break(int c);
// 1 when every character is a blank or a tab (so also for ""); 0 for null.
int gen_allblank(const char* s);

// ---- Length ----------------------------------------------------------------

// Length of a non-null string. A length beyond INT32_MAX is reported through
// gen_error and its low 32 bits are returned, read as a signed number.
int32_t gen_strlen(const char* s);

// ---- Equality: 1 or 0; with a null argument, 1 only when both are null ------

int gen_streq(const char* a, const char* b);
int gen_strequal(const char* a, const char* b);  // ignoring ASCII case
// At most n characters; n == 0 gives 1.
int gen_streqn(const char* a, const char* b, uint64_t n);
int gen_strnequal(const char* a, const char* b, uint64_t n);  // ignoring case

// ---- Three-way comparisons; null is taken as "" -----------------------------

// Byte-wise comparison with bytes as unsigned values: <0, 0 or >0.
int32_t gen_strcmp(const char* a, const char* b);
// -1, 0 or 1, bytes compared as signed 8-bit values.
int32_t gen_strcasecmp(const char* a, const char* b);
// -1, 0 or 1 over at most n characters; 0 when n < 1.
int32_t gen_strncmp(const char* a, const char* b, int32_t n);
int32_t gen_strncasecmp(const char* a, const char* b, int64_t n);

// ---- Prefix and suffix tests: 1 or 0 ----------------------------------------
// With a null argument: 1 when the prefix (suffix) is null, else 0. An empty
// prefix is always found.

int gen_strprefix(const char* s, const char* prefix);
// The first n characters of prefix (all of it when shorter).
int gen_strnprefix(const char* s, const char* prefix, uint32_t n);
int gen_strcaseprefix(const char* s, const char* prefix);
int gen_strncaseprefix(const char* s, const char* prefix, uint32_t n);
int gen_strsuffix(const char* s, const char* suffix);

// ---- Searches: a pointer into the haystack, or null --------------------------

// First occurrence; null when either is null; an empty needle is never found.
const char* gen_strstr(const char* haystack, const char* needle);
// First occurrence ignoring case; null when either is null or the haystack is
// empty; an empty needle is found at the start.
const char* gen_strcasestr(const char* haystack, const char* needle);
// Last occurrence; null when either is null or the needle is longer; an
// empty needle is found at the haystack's terminating NUL.
const char* gen_strrstr(const char* haystack, const char* needle);
const char* gen_strrcasestr(const char* haystack, const char* needle);

inline char* gen_strstr(char* h, const char* n)
{
    return const_cast<char*>(gen_strstr(static_cast<const char*>(h), n));
}
inline char* gen_strcasestr(char* h, const char* n)
{
    return const_cast<char*>(gen_strcasestr(static_cast<const char*>(h), n));
}
inline char* gen_strrstr(char* h, const char* n)
{
    return const_cast<char*>(gen_strrstr(static_cast<const char*>(h), n));
}
inline char* gen_strrcasestr(char* h, const char* n)
{
    return const_cast<char*>(gen_strrcasestr(static_cast<const char*>(h), n));
}

// ---- Copies; a null string gives null ----------------------------------------

char* gen_strdup(const char* s);
// Null also for n < 0; otherwise a block of n + 1 bytes holding the first n
// characters (or the whole string when shorter), the rest zero.
char* gen_strndup(const char* s, int64_t n);
char* gen_strdup_lower(const char* s);
char* gen_strdup_upper(const char* s);
char* gen_strdup_free(char* old, const char* s);
char* gen_strndup_free(char* old, const char* s, int32_t n);
// *slot receives a copy of s and its previous string is released; nothing
// happens when *slot already is s.
void gen_strreplace(char** slot, const char* s);
// *slot receives gen_strndup(s, n), then its previous string is released
// (the copy is made first, so the slot's own string may be passed).
void gen_strnreplace(char** slot, const char* s, int32_t n);

// ---- Concatenation -----------------------------------------------------------

// a null or "": copy of b (null when b is null); b null or "": copy of a.
char* gen_strcat2(const char* a, const char* b);
// a null or "": gen_strndup(b, n); b null or n <= 0: copy of a; else a and at
// most n characters of b in a block of strlen(a) + n + 1 bytes.
char* gen_strncat2(const char* a, const char* b, int64_t n);
// A null part reduces to gen_strcat2 of the other two.
char* gen_strcat3(const char* a, const char* b, const char* c);
// a null: copy of b; sep 0: gen_strcat2(a, b); b null: copy of a; else a,
// sep and b (also when a or b is empty).
char* gen_strjoin_char(const char* a, char sep, const char* b);
// Null parts are taken as ""; always a new string.
char* gen_strcat4(const char* a, const char* b, const char* c, const char* d);
char* gen_strcat5(const char* a, const char* b, const char* c, const char* d, const char* e);
char* gen_strcat6(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f);
char* gen_strcat7(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                  const char* g);
char* gen_strcat8(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                  const char* g, const char* h);
char* gen_strcat9(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                  const char* g, const char* h, const char* i);
// gen_strcat2(a, the number in decimal).
char* gen_strcat_int(const char* a, int32_t n);
// gen_strjoin_char(a, sep, the number in decimal).
char* gen_strjoin_char_long(const char* a, char sep, int32_t n);

// The same, releasing the first argument after the result is built.
char* gen_strcat2_free(char* a, const char* b);
char* gen_strncat2_free(char* a, const char* b, int32_t n);
char* gen_strcat3_free(char* a, const char* b, const char* c);
char* gen_strjoin_char_free(char* a, char sep, const char* b);
char* gen_strcat4_free(char* a, const char* b, const char* c, const char* d);
char* gen_strcat5_free(char* a, const char* b, const char* c, const char* d, const char* e);
char* gen_strcat6_free(char* a, const char* b, const char* c, const char* d, const char* e, const char* f);
char* gen_strcat7_free(char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g);
char* gen_strcat8_free(char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g, const char* h);
char* gen_strcat9_free(char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                       const char* g, const char* h, const char* i);
char* gen_strcat_int_free(char* a, int32_t n);
char* gen_strjoin_char_long_free(char* a, char sep, int32_t n);

// ---------------------------------------------------------------------------
// String vectors: the caller holds `items` (an array of strings) and `count`
// and passes their addresses. The vector owns the array and every string.

void gen_strvec_init(char*** items, uint32_t* count);
// When *items is not null: frees every string and the array, then items
// null and count 0. When *items is null nothing changes.
void gen_strvec_free(char*** items, uint32_t* count);
// Appends a copy of s; returns the stored copy.
char* gen_strvec_append(char*** items, uint32_t* count, const char* s);
// Appends a copy of at most n characters of s; returns the stored copy.
char* gen_strvec_append_n(char*** items, uint32_t* count, const char* s, int64_t n);
// Copies src_count strings of src (-1: up to src's null entry) into a new
// array, followed by a null entry when terminate is set. count may be null.
// A null source gives items null and count 0.
void gen_strvec_copy(char*** items, uint32_t* count, char* const* src, int32_t src_count, bool terminate);
// Index of the first entry equal to s (exactly when exact is set, ignoring
// ASCII case when not); -1 when items or s is null or nothing matches.
int32_t gen_strvec_find(char* const* items, uint32_t count, const char* s, bool exact);

// ---- Near names --------------------------------------------------------------

// How near a name given lies to a name that is read, as the near-name
// warnings count it: the edits (bytes inserted, removed or replaced, ASCII
// case ignored) that turn one into the other, when there are at most one
// for a read name of up to 7 letters, two for a longer one; -1 when the
// name lies farther.
int32_t gen_near_name_edits(std::string_view given, std::string_view read);
