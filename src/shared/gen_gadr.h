// Target addresses: one value type for an address of the debugged target,
// whatever the target's address width.
//
// A `gadr` holds two words; how they are read depends on one process-wide
// address mode that every operation consults:
//
//   mode 0 "16bit"        the offset (bits 0..15 of low)
//   mode 1 "16bit-16seg"  segment (bits 16..31 of low) and offset
//   mode 2 "32bit"        the low word (the initial mode)
//   mode 3 "64bit"        both words, high * 2^32 + low
//
// Both words all ones is the invalid value: there is no address. In the
// 16-bit modes an offset of 0xFFFF counts as invalid too.
//
// Set the mode once, before values are made and before threads use
// addresses; it is a plain variable without a lock. Bad modes, sizes and
// encodings give an error message and a fixed fallback; doubtful values give
// warnings and the work goes on. Nothing here ends the program.
#pragma once

#include <cstdint>

struct gadr {
    uint32_t low = 0;   // the low 32 bits of the address
    uint32_t high = 0;  // the high 32 bits (mode 3 only; 0 in the other modes)
};

// ---- Mode and encoding --------------------------------------------------------

// Sets the mode and returns the previous one. A mode outside 0..3 is refused
// with the error "[gadr_set_mode]: unknown mode!" and the mode stays.
uint32_t gadr_set_mode(uint32_t mode);
uint32_t gadr_get_mode();
bool gadr_is_16bit();
bool gadr_is_16bit_16seg();
bool gadr_is_32bit();
bool gadr_is_64bit();

// "16bit", "16bit-16seg", "32bit", "64bit"; any other mode: an error and
// "unknown".
const char* adr_name_from_mode(uint32_t mode);
// (2, 0) -> 0, (4, 0) -> 2, (8, 0) -> 3, (2, 2) -> 1; any other pair: an
// error and 2.
uint32_t gadr_get_mode_for_adr_byte_size(uint32_t adr_size, uint32_t seg_size);
// The address size in bytes, 0x40 added for the segmented form: 2, 0x42, 4,
// 8. Any other mode: an error and 4.
uint8_t gadr_encoding_from_mode(uint32_t mode);
// The inverse of gadr_encoding_from_mode; any other value: an error and 2.
uint32_t gadr_mode_from_encoding(uint32_t encoding);

// ---- Setting and reading values (each setter returns its first argument) -------

gadr* gadr_copy(gadr* dst, const gadr* src);
gadr* gadr_set_u32(gadr* a, uint32_t v);
gadr* gadr_set_u64(gadr* a, uint64_t v);
gadr* gadr_set_zero(gadr* a);
gadr* gadr_set_invalid(gadr* a);
uint64_t gadr_to_u64(const gadr* a);
// Mode 3: a value with high 0 and bit 31 of low set gets high 0xFFFFFFFF.
gadr* gadr_sign_extend(gadr* a);

// ---- Validity and zero tests, by mode ---------------------------------------------

bool gadr_is_zero(const gadr* a);
bool gadr_is_nonzero(const gadr* a);
bool gadr_is_invalid(const gadr* a);
bool gadr_is_valid(const gadr* a);
bool gadr_is_zero_or_invalid(const gadr* a);
bool gadr_is_usable(const gadr* a);
// Whether the value has the shape of the mode; the invalid value always
// passes. A value that fails has its high word cleared and gives false;
// with report set a warning names the mode first.
[[nodiscard]] bool gadr_check(gadr* a, bool report);

// ---- Formatting ------------------------------------------------------------------
//
// Both return text in a scratch buffer of the process-wide ring: the caller
// does not free it, and it stays valid while seven further addresses are
// formatted. One thread only.

// "0x%04x" (16-bit offset, or segment and offset "0x%04x%04x"), "0x%08x",
// "0x%08x_%08x" (high and low).
const char* gadr_to_string(const gadr* a);
// The same without leading zeros in the first group; in mode 3 a value with
// high 0 prints its low word alone.
const char* gadr_to_short_string(const gadr* a);

// ---- Scanning --------------------------------------------------------------------
//
// Reads a hexadecimal address after blanks (space and 8..13) and an optional
// "0x": up to 8 digits, then, after exactly 8, an optional '_' and up to 8
// further digits. A first group of fewer than 8 digits continues past a '_'
// only when 8 digits follow it (the short form's high word). In modes 0 to 2
// the value is divided by scale and cut to the mode's width; mode 3 reads it
// unscaled (a scale other than 1 is an error). A scale of 0 is an error and
// counts as 1. Returns the position after the last character read; text
// without a digit (or null) gives the zero value and the text itself, and
// "0x" without digits reads as the number 0 before the 'x'.
const char* gadr_scan(const char* text, uint32_t scale, gadr* a);
// gadr_scan at *pos; stores the new position and reports whether it moved,
// that is whether an address was read.
bool gadr_scan_next(const char** pos, uint32_t scale, gadr* a);

// ---- Arithmetic --------------------------------------------------------------------
//
// Result forms write (and return) their first argument; in-place forms
// change it. Modes 0 and 1 wrap the offset at 16 bits (a result in mode 1
// keeps a's segment, or adds or subtracts the two segments without carry),
// mode 2 wraps low at 32 bits, mode 3 works on the 64-bit number with carry
// and borrow between the words. A u64 number is cut to the mode's width; an
// i32 number is extended with its sign in mode 3. In-place forms keep the
// parts outside the mode's width, except gadr_sub_from, which clears them.

gadr* gadr_add(gadr* result, const gadr* a, const gadr* b);
gadr* gadr_add_to(gadr* a, const gadr* b);
gadr* gadr_add_to_valid(gadr* a, const gadr* b);  // only when a is valid
gadr* gadr_add_i32(gadr* result, const gadr* a, int32_t n);
gadr* gadr_add_i32_to(gadr* a, int32_t n);
gadr* gadr_add_i32_to_valid(gadr* a, int32_t n);  // only when a is valid
gadr* gadr_add_u64(gadr* result, const gadr* a, uint64_t v);
gadr* gadr_add_u64_to(gadr* a, uint64_t v);
gadr* gadr_sub(gadr* result, const gadr* a, const gadr* b);
gadr* gadr_sub_from(gadr* a, const gadr* b);
gadr* gadr_sub_i32(gadr* result, const gadr* a, int32_t n);
gadr* gadr_sub_i32_from(gadr* a, int32_t n);
gadr* gadr_sub_u64(gadr* result, const gadr* a, uint64_t v);
gadr* gadr_sub_u64_from(gadr* a, uint64_t v);
// a - b: modes 0 and 1 the signed 16-bit offset difference; modes 2 and 3
// the low word of the difference, signed.
int32_t gadr_diff_i32(const gadr* a, const gadr* b);
// a - b: modes 0 and 1 the signed 16-bit offset difference; mode 2 the low
// word of the difference, unsigned; mode 3 the full difference.
int64_t gadr_diff_i64(const gadr* a, const gadr* b);

// ---- Comparisons (unsigned) -----------------------------------------------------------

// -1, 0 or 1: mode 0 the offsets, modes 1 and 2 the low words, mode 3 the
// 64-bit numbers.
int32_t gadr_compare(const gadr* a, const gadr* b);
bool gadr_less(const gadr* a, const gadr* b);
bool gadr_less_equal(const gadr* a, const gadr* b);
bool gadr_equal(const gadr* a, const gadr* b);
bool gadr_not_equal(const gadr* a, const gadr* b);
// The mode's part of a against the whole of v.
int32_t gadr_compare_u64(const gadr* a, uint64_t v);
// As gadr_compare_u64; in mode 3 a value with a non-zero high word is above
// every v.
int32_t gadr_compare_u32(const gadr* a, uint32_t v);
bool gadr_less_u32(const gadr* a, uint32_t v);
bool gadr_less_equal_u32(const gadr* a, uint32_t v);

// Modes 0 to 2 compare the low words and write high 0 (mode 0 reports
// "gadr: unimplemented 16bit case" first); mode 3 uses gadr_compare.
gadr* gadr_min(gadr* result, const gadr* a, const gadr* b);
gadr* gadr_max(gadr* result, const gadr* a, const gadr* b);
// On equal values: min gives b; max gives a in mode 3 and b otherwise.
const gadr* gadr_min_of(const gadr* a, const gadr* b);
const gadr* gadr_max_of(const gadr* a, const gadr* b);

// ---- Scaling and alignment (in place) ---------------------------------------------------
//
// A factor of 0 and an alignment of 0 leave the address unchanged, and so
// does the invalid value (the no-address value stays what it is).

// Modes 0 to 2 multiply (divide) the mode's part by the factor; mode 3
// shifts the 64-bit number by the position of the factor's highest set bit.
// Mode 2 clears high unless the factor is 0 or 1.
gadr* gadr_scale_up(gadr* a, uint32_t factor);
gadr* gadr_scale_down(gadr* a, uint32_t factor);
// Rounds the mode's part down to a multiple of alignment (mode 3: low only).
gadr* gadr_align_down(gadr* a, uint32_t alignment);
// Rounds up to a power of two (a warning for any other alignment, and the
// work goes on); mode 3 carries into high.
gadr* gadr_align_up(gadr* a, uint32_t alignment);

// ---- Ranges [start, end) -------------------------------------------------------------------
//
// A range is in order when end is not below start, or when it wraps past the
// top of the address space by a short way (the signed difference end - start
// is not negative in the 16-bit and 32-bit tests; start's high word all ones
// and end's high word 0 in the 64-bit test). The tests give -1 (below), 0
// (inside) or 1 (above); a range that is not in order gives the warning
// "gadr: invalid range" for any x that is neither below start nor at or
// above end.

bool gadr_range_in_order(const gadr* start, const gadr* end);
int32_t gadr_range_test(const gadr* x, const gadr* start, const gadr* end);
int32_t gadr_range_test_u32(const gadr* x, uint32_t start, uint32_t end);
int32_t gadr_range_test_len_i32(const gadr* x, const gadr* start, int32_t length);
int32_t gadr_range_test_len_u64(const gadr* x, const gadr* start, uint64_t length);
// Mode 3 tests in 64 bits (start widened, end = start + length); mode 0 in
// 16 bits; otherwise in 32 bits with end wrapping at 32 bits.
int32_t gadr_range_test_u32_len(const gadr* x, uint32_t start, int32_t length);
