// Version-stamp records of the program, the release numbers derived from the
// product stamp, the version banner and the release sequence numbers.
//
// The four records are fixed-width blocks in the program's data, each
// "@(#)" followed by 379 characters padded with blanks and a NUL, generated
// at build time; beside each lies its compiled default text (380 bytes).
#pragma once

#include <cstdint>

inline constexpr int VERSION_STAMP_SIZE = 384;
inline constexpr int VERSION_STAMP_DEFAULT_SIZE = 380;
// The maker field that precedes the version text in the product record.
inline constexpr int VERSION_STAMP_MAKER_SIZE = 22;

extern char version_stamp_product_record[VERSION_STAMP_SIZE];
extern char version_stamp_customer_record[VERSION_STAMP_SIZE];
extern char version_stamp_directory_record[VERSION_STAMP_SIZE];
extern char version_stamp_vcinfo_record[VERSION_STAMP_SIZE];
extern const char version_stamp_product_default[VERSION_STAMP_DEFAULT_SIZE];
extern const char version_stamp_customer_default[VERSION_STAMP_DEFAULT_SIZE];
extern const char version_stamp_directory_default[VERSION_STAMP_DEFAULT_SIZE];
extern const char version_stamp_vcinfo_default[VERSION_STAMP_DEFAULT_SIZE];

// Ten 32-bit time-slot words, each big-endian; word i at byte 36 - 4 * i.
extern const uint8_t* version_data;

// Mode 1: the text behind the marker; 2 (product only): the version text;
// 3: version_stamp_changed against the default; any other mode: the record.
const char* version_stamp_product(int mode);
const char* version_stamp_customer(int mode);
const char* version_stamp_directory(int mode);
const char* version_stamp_vcinfo(int mode);
// The record from offset when its text differs from the default text (a
// record cut short where the default has only trailing blanks counts as
// equal), else NULL.
const char* version_stamp_changed(const char* record, const char* default_text, int offset);
// Word i (0..9) of version_data; 0xFFFFFFFF for any other i.
uint32_t version_word(int i);

// Reads major, minor and micro from the product stamp once (major 7 when
// the stamp has none).
void gen_parse_release_numbers(void);
int32_t gen_getversion(int32_t* minor, int32_t* micro);
int32_t gen_getmajorversion(void);
// The banner in a static buffer that the next call overwrites.
const char* gen_version_banner(bool short_banner);
int32_t gen_release_sequence(void);
int32_t gen_release_sequence_default(const char* release_key);
void gen_get_sequence_numbers(int32_t* ide, int32_t* compiler);
void version_stamp_noop(void);

// For tests: forgets the parsed release numbers and the cached sequence.
void version_stamp_reset_for_testing(void);
