// Texts in the current locale's multi-byte encoding: character lengths, cuts
// at a byte limit that never split a character, and reversal by characters.
//
// The largest character length of the locale is cached when the locale is
// set through gen_setlocale (8 until then, and after a failed change).
#pragma once

#include <cstdint>

// The cached maximum character length.
int gen_lc_max_char_len();
// The C library's setlocale; with a name, the cache becomes the locale's
// MB_CUR_MAX on success and 8 on failure. A query (null name) leaves it.
char* gen_setlocale(int category, const char* name);
// 1 for a byte from 0x80 up, else 0.
int gen_lc_is_extended_byte(int byte);
// Length of the character at p: -1 for null, 0 at the terminator, 1 below
// 0x80, else the locale's length (an invalid sequence counts 1).
int gen_mblen(const char* p);

// Value of the numeric forms below for a null text.
constexpr int64_t GEN_LC_NULL_TEXT = -268435456;

// Walks text by characters up to a byte limit. Modes:
//   0: the last whole character that ends within the limit;
//   1: the character at the limit, its start;
//   2: the character at the limit, its end.
// Stores the byte offset, the number of characters before it and the length
// of the last character examined in the outputs that are not null; returns
// text + offset (null for a null text). With stop_on_invalid, a character
// length below 1 ends the walk.
const char* gen_lc_scan(const char* text, int64_t limit, int mode, int stop_on_invalid, int64_t* offset,
                        int64_t* count, int64_t* char_len);

const char* gen_lc_last_ptr(const char* text, int64_t limit);
int64_t gen_lc_last_offset(const char* text, int64_t limit);
int64_t gen_lc_last_count(const char* text, int64_t limit);
int64_t gen_lc_last_len(const char* text, int64_t limit);
const char* gen_lc_at_ptr(const char* text, int64_t limit);
int64_t gen_lc_at_offset(const char* text, int64_t limit);
int64_t gen_lc_at_count(const char* text, int64_t limit);
int64_t gen_lc_at_len(const char* text, int64_t limit);
const char* gen_lc_after_ptr(const char* text, int64_t limit);
int64_t gen_lc_after_offset(const char* text, int64_t limit);
int64_t gen_lc_after_count(const char* text, int64_t limit);
int64_t gen_lc_after_len(const char* text, int64_t limit);

// Number of 16-bit units before the terminating 0 unit; 0 for null.
int64_t gen_wstrlen16(const uint16_t* text);
// New text with the same characters in reverse order; null for a null or
// empty text and when a conversion fails or produces nothing.
char* gen_lc_reverse(const char* text);
