// Text-to-number conversions, checksums, hexadecimal text, backslash escapes
// and quoting, and byte-order helpers.
//
// New strings come from gen_alloc_hook and belong to the caller, who
// releases them through gen_free_hook. Number conversions report failure
// through errno: EINVAL (22) for a base outside 2..36, ERANGE (34) for an
// overflow, with a saturated or zero result.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- Number conversions ------------------------------------------------------

// 32-bit unsigned conversion with the rules of a 32-bit strtoul: leading
// white space, one sign, base 0 reads "0x" as hexadecimal and a leading 0 as
// octal. An overflow gives 0xFFFFFFFF with ERANGE; a leading '-' negates the
// value modulo 2^32. A null text gives 0 and stores null in *end.
uint32_t gen_strtoul(const char* s, char** end, int32_t base);
// gen_strtoul read as signed; a value above INT32_MAX is reported as
// "result of strtoul() call truncated" (error level) and returned as its low
// 32 bits read as signed.
int32_t gen_strtoui(const char* s, char** end, int32_t base);
// The own 64-bit conversions; a null text ends the program (fatal, code 1).
int64_t gen_strtoll(const char* s, char** end, int32_t base);
uint64_t gen_strtoull(const char* s, char** end, int32_t base);
// The conversions themselves: skip space and characters 8..13, one sign,
// base prefix, digits; saturation with ERANGE.
int64_t gen_strtoll_impl(const char* s, char** end, int32_t base);
uint64_t gen_strtoull_impl(const char* s, char** end, int32_t base);
// Absolute value; INT64_MIN returns itself.
int64_t gen_llabs(int64_t v);

// ---- Checksums ------------------------------------------------------------------

// Updates *crc in place, most significant bit first; returns crc.
uint32_t* gen_crc32_msb(const void* buf, uint64_t len, uint32_t* crc, uint32_t poly);
// gen_crc32_msb with the polynomial 0x10211021.
uint32_t* gen_crc32_msb_default(const void* buf, uint64_t len, uint32_t* crc);
// The updated CRC, least significant bit first (reflected polynomial).
uint32_t gen_crc32_lsb(const void* buf, uint64_t len, uint32_t crc, uint32_t poly);
// CRC-32/ISO-HDLC (zip, PNG): ~gen_crc32_lsb(buf, len, ~0, 0xEDB88320).
uint32_t gen_crc32(const void* buf, uint64_t len);
// gen_crc32_lsb with 0xEDB88320, no complement before or after.
uint32_t gen_crc32_update(const void* buf, uint64_t len, uint32_t crc);

// ---- Hexadecimal text -----------------------------------------------------------

// Two lower-case digits a byte, the low nibble's digit first. n < 0 is taken
// as 0.
char* gen_hex_encode(const void* bytes, int32_t n);
// 0..15 for a hexadecimal digit of either case, else -1.
int gen_hex_digit_value(int c);
// Stores strlen(text) / 2 in *count, then decodes that many pairs (first
// character the low nibble) into a new block; null for a bad digit (the
// count stays stored), for an empty text and for a null text (count 0). A
// trailing odd character is ignored. count may be null.
uint8_t* gen_hex_decode(const char* text, int32_t* count);

// ---- Escapes and quoting ----------------------------------------------------------

// Decodes one character at *cursor (a backslash escape or a plain character)
// and advances the cursor past what it used. A backslash at the end gives 0
// and leaves the cursor on the terminator.
uint8_t gen_unescape_char(const char** cursor);
inline uint8_t gen_unescape_char(char** cursor)
{
    return gen_unescape_char(const_cast<const char**>(cursor));
}
// New string: the quote character (unless 0), the text with backslash
// escapes, the quote character again. Backslash and both quote characters
// are always escaped; with `control` set also LF, CR, TAB, 1, 2, 3, BEL, BS,
// VT and FF (1, 2 and 3 as three octal digits when an octal digit follows,
// so that gen_unescape gives the text back). Multi-byte locale characters
// are copied unchanged. Null: null.
char* gen_escape_string(const char* s, char quote, int control);
char* gen_quote(const char* s);         // between double quotes
char* gen_quote_single(const char* s);  // between single quotes
char* gen_escape(const char* s);        // no quotes, control characters escaped
// New string: with `decode` set escapes are decoded and every quote character
// outside an escape dropped; with it clear every quote character is dropped.
// A quote of 0 drops nothing. Null: null.
char* gen_unquote_char(const char* s, char quote, int decode);
// Unquotes with the text's first character as quote when it is '"' or '\'',
// else only decodes escapes. Null: null.
char* gen_unquote(const char* s);
char* gen_unquote_single(const char* s);
char* gen_unquote_double(const char* s);
char* gen_unescape(const char* s);
// 1 when the text contains a space or '"'; 0 otherwise and for null.
int gen_needs_quotes(const char* s);
// When quotes are needed: gen_quote (flag set) or the text in single quotes
// without escaping (flag clear); otherwise a copy.
char* gen_quote_if_needed(const char* s, int flag);
// '\''-quoted: the quotes removed literally; '"'-quoted: gen_unquote; else a
// copy. Null: null.
char* gen_strip_quotes(const char* s);

// ---- Bytes and byte order ------------------------------------------------------------

// Stores the value big-endian (flag set) or little-endian; 0 for a null
// destination, else 1.
int gen_u32_to_bytes(uint32_t v, uint8_t* dst, int big_endian);
// Reads the value in the same byte order; 0 for a null argument, else 1.
int gen_bytes_to_u32(const uint8_t* src, uint32_t* v, int big_endian);
// Reverses the bytes of each unit in place. A null buffer, a unit of 0 or a
// size the unit does not divide is reported (error level) and gives 0.
[[nodiscard]] int gen_switch_endian(void* buf, uint64_t size, uint64_t unit);
uint32_t gen_swap16(uint32_t v);  // two low bytes exchanged, upper half cleared
uint32_t gen_swap32(uint32_t v);
uint64_t gen_swap64(uint64_t v);
// Copies count bytes (everything up to the source's end when negative).
// 0 on success, -1 when the source ends early, -2 when the destination takes
// fewer bytes than were read. After a complete copy of a positive odd count
// one more (filler) byte is read from the source and discarded.
[[nodiscard]] int gen_copy_stream(FILE* src, FILE* dst, int64_t count);
