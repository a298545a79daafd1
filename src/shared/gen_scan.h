// Looking into text: destructive tokenisers, the first word of a command
// line, wildcard matching, URL parts, a UTF-8 byte-order mark, letter case,
// the character classes of a small lexer with the choice of a quote
// character, and two short hashes of names.
//
// New strings come from gen_alloc_hook and belong to the caller; pointer
// results point into the argument. Only the tokenisers change their input.
#pragma once

#include <cstdint>

extern const uint32_t gen_hash_table[16];

// Next token: leading delimiters skipped, the delimiter that ends it
// overwritten with NUL. *cont receives the position after it, or null at the
// end of the text. Null for an empty token; an empty set makes the whole
// text the token. A null text gives null and leaves *cont alone.
char* gen_strtok(char* text, const char* delims, char** cont);
// Next field, possibly empty (no skipping). Null for a null or empty text
// (*cont untouched) and for an empty set (*cont = null).
char* gen_strsep(char* text, const char* delims, char** cont);
// *word receives a new copy of the line's first word (a quoted word without
// its quotes), *rest the position after the space that ended it, or null.
void gen_split_command_word(const char* line, char** word, const char** rest);
// 1 when the first n characters of text match the whole pattern ('*' any
// run, '?' any character, letters ignoring case unless exact).
int gen_wildmatch(const char* pattern, const char* text, int32_t n, int exact);

// scheme://host/path: the first ':' is that of the "://".
int gen_is_url(const char* text);
// After the "://", with the length up to the next '/' in *len; null without
// "://".
const char* gen_url_host_ptr(const char* url, uint64_t* len);
char* gen_url_host(const char* url);
// The '/' that ends the host part, or the terminating NUL; null without
// "://".
const char* gen_url_path_ptr(const char* url);
char* gen_url_scheme(const char* url);
// 3 when the text starts with EF BB BF, else 0.
int gen_utf8_bom_length(const char* text);
// 0 all upper case, 1 all lower case, 2 mixed, 3 no letter or null.
int gen_letter_case(const char* text);

// Lexer classes.
int gen_lex_blank_class(int c);     // 2 for tab, LF and space, else 0
int gen_lex_operator_class(int c);  // 9 for = > < : ! + - * / | &, else 0
int gen_lex_is_word_char(signed char c);
int gen_lex_simple_class(signed char c);
int gen_lex_char_class(int prev, int cur, int next, int escapes, int comments);
// The quote character a text needs: '"', '\'' or 0. text is not null.
int gen_choose_quote(const char* text);

// 31-bit hashes of names.
int32_t gen_hash_sampled(const char* name, int32_t len);
int32_t gen_hash_padded(const char* name, int32_t len);
