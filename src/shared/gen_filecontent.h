// Small readers and writers of whole files, lines and words, and the
// recognition of archive and ELF files by their first bytes.
//
// New strings and arrays belong to the caller and are released through the
// free hook. No text translation happens on this host: a "t" in a mode is
// ignored, and a carriage return ends a line for gen_getline.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- lines and words from a stream ---------------------------------------------
// The buffer and its size are updated in place; the buffer may start NULL
// with size 0. A line ends at LF, CR or CR LF; the result holds the line
// without its terminator, or is NULL at the end of the stream.
char* gen_getline(FILE* stream, char** buf, int32_t* size);
// A line without leading and trailing blanks and tabs; with cut_comments it
// ends at its first '#'; with skip_empty, empty lines are passed over. The
// result points into the buffer.
char* gen_getline_trimmed(FILE* stream, char** buf, int32_t* size, int skip_empty, int cut_comments);
char* gen_getword(FILE* stream, char** buf, int32_t* size);
// A new buffer with the next line and its new-line ("" at the end of the
// stream).
char* gen_getline_alloc(FILE* stream);

// ---- whole files ---------------------------------------------------------------------
char* gen_read_first_line_of(const char* path);
char* gen_read_first_line(const char* dir, const char* name, const char* name2, const char* dflt);
int64_t gen_read_file_head(const char* path, void* buf, uint64_t count);
// 0 with a new NUL-terminated buffer and the number of bytes read; -1 (buffer
// NULL, size 0) when the file cannot be examined or read, or is larger than
// INT32_MAX - 1 bytes.
[[nodiscard]] int gen_read_file(const char* path, char** buf, int32_t* size);
char* gen_read_whole_file(const char* path);
char* gen_read_whole_file_text(const char* path);
char** gen_read_words_file(const char* path, int32_t* count);
char** gen_split_words(const char* text, int32_t* count);
void gen_free_string_array(char** array, int32_t count);
int32_t gen_count_lines(const char* path);
int gen_write_file_printf(const char* path, const char* fmt, ...);
int gen_copy_file_to_stream(const char* path, FILE* stream);
int gen_copy_file_to_stream_text(const char* path, FILE* stream);
char* gen_symbol_file_name(const char* program);

// ---- recognition ---------------------------------------------------------------------
// 1 not an archive (also for a NULL stream), 2 "!<arch>\n", 3 "<aiaff>\n",
// 4 "!<elfa>\n", 5 "!<arch64>\n", 6 one of those with CR before the LF
// (reported), 0 another start with one of their first four characters. The
// stream position is restored.
int gen_archive_kind(FILE* stream, const char* name);
int gen_is_elf_file(FILE* stream);
