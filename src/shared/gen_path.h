// Textual path operations: joining, in-place canonicalisation, relative
// paths, components, extensions and directory relations. Nothing here
// touches the file system.
//
// Both '/' and '\' separate components on input (files may come from
// Windows hosts), a letter and ':' is a drive, and two leading separators
// and a server name are a share root. Canonical paths are written with
// gen_path_separator, '/' by default on Linux.
//
// Every new string comes from the allocation hooks and belongs to the
// caller. gen_basename, gen_basename_ptr, gen_basename_colon,
// gen_get_extension and gen_path_first_component_end return pointers into
// their argument (or, for gen_get_extension, the static "so" or "sa"): the
// caller must not free those.
#pragma once

#include <cstdint>

// The separator written by canonicalisation with conversion and by joins.
extern char gen_path_separator;
// Makes c the separator when it is '/' or '\'; other characters are
// ignored. Returns c.
char gen_set_path_separator(char c);
// 1 for '/' or '\'.
int gen_is_path_separator(int c);

// ---- Joining ----------------------------------------------------------------

// name absolute (and not starting with '~'): a copy of name as is; directory
// null or empty: a copy of name as is; otherwise directory and name with one
// separator between, canonicalised ("." when that leaves nothing).
char* gen_path_join(const char* directory, const char* name);
char* gen_path_join_alt(const char* directory, const char* name);
// gen_path_join, then releases directory.
char* gen_path_join_free(char* directory, const char* name);
// name null or empty: copy of directory; directory null or empty: copy of
// name; name absolute (a leading '~' counts): copy of name; else join.
char* gen_path_join_if_relative(const char* directory, const char* name);
char* gen_path_join_if_relative_free(char* directory, const char* name);
char* gen_path_join_if_relative3(const char* a, const char* b, const char* c);
char* gen_path_join3(const char* a, const char* b, const char* c);
char* gen_path_join4(const char* a, const char* b, const char* c, const char* d);

// ---- Canonicalisation (in place; the string never grows) -------------------

// Resolves "." and ".." components, removes doubled and trailing
// separators and never climbs above a root. With convert, '\' is a
// separator, drive and share roots are recognised (the drive letter is
// upper-cased) and the result is written with gen_path_separator; without
// it, '\' is an ordinary character. A null path is left alone.
void gen_path_canonicalize(char* path, int convert);
void gen_path_canonicalize_slashes(char* path);  // with convert
void gen_path_normalize(char* path);             // the same
void gen_path_canonicalize_plain(char* path);    // without convert

// ---- Relative paths and comparison -------------------------------------------

// The path relative to the base directory, climbing at most max_up levels;
// null when the two share no root or more levels would be needed. With
// full_path, a failed attempt is retried on both paths made absolute.
char* gen_path_relative(const char* base, const char* path, int full_path, int32_t max_up);
// Advances both pointers past the leading directories the two absolute
// paths share (ASCII case and '/' versus '\' ignored); 1 when they share
// something, else 0 and nothing moves.
int gen_path_common_prefix(const char** base, const char** path);
// Number of components: a, a/ and / give 1; a/b, /a/b and a/b/ give 2.
int32_t gen_path_depth(const char* path);
// 1 when path ends with the components of tail (whole components only);
// exact compares bytes, else ASCII case is ignored. A tail longer than the
// path, or a null argument, gives 0.
int gen_path_has_suffix(const char* path, const char* tail, int exact);
// Same text ignoring ASCII case; no canonicalisation.
int gen_path_equal(const char* a, const char* b);

// ---- Absolute tests: 1 or 0 (null or empty gives 0) --------------------------

// A leading separator, a ':' second character, or '~' alone or followed by
// a separator.
int gen_path_is_absolute(const char* path);
int gen_is_absolute(const char* path);
int gen_is_absolute_path(const char* path);
// As gen_path_is_absolute, and '~' followed by anything (a user name).
int gen_path_is_absolute_tilde(const char* path);

// ---- Components ----------------------------------------------------------------

// A new copy cut at the last '/', '\' or ':' (kept when it is the first
// character, is ':' or follows ':'); null when there is none or for null.
char* gen_dirname(const char* path);
char* gen_path_dirname(const char* path);
// After the last '/' or '\'; else after a leading drive; else the path.
const char* gen_basename(const char* path);
char* gen_basename(char* path);
// After the last '/', '\' or ':'.
const char* gen_basename_ptr(const char* path);
char* gen_basename_ptr(char* path);
const char* gen_basename_colon(const char* path);
int gen_path_is_bare_name(const char* path);
int gen_path_is_bare_name_colon(const char* path);
int gen_path_is_bare_name2(const char* path);
int gen_basename_equals(const char* path, const char* name);
// A new copy of the first component after leading separators, up to the
// next '/', '\' or ':' (a ':' is included).
char* gen_path_first_component(const char* path);
// After leading separators: the next '/' or '\', or just after the next
// ':'; when none follows, the last leading separator (null when none).
const char* gen_path_first_component_end(const char* path);

// ---- Directory relations: 1 or 0 ---------------------------------------------------

int gen_path_same_dir(const char* a, const char* b);
int gen_path_is_direct_child(const char* directory, const char* path);
int gen_path_is_under(const char* directory, const char* path);

// ---- Extensions and derived names ---------------------------------------------------

// After the last '.' of the last component; "so" or "sa" for versioned
// library names such as lib.so.1 and lib.so.1.2; null without a '.'.
const char* gen_get_extension(const char* path);
int gen_has_extension(const char* path, const char* extension);
int gen_path_has_extension(const char* path, const char* extension);
char* gen_replace_extension(const char* file_name, const char* extension);
char* gen_add_extension(const char* file_name, const char* extension);
char* gen_basename_replace_extension(const char* path, const char* extension);
// Offset of the last '.' of the name, or its length without one; 0 for null.
int64_t gen_stem_length(const char* name);
int gen_same_stem(const char* a, const char* b);
// directory + separator + stem of file_name + suffix + '.' + extension.
char* gen_path_derive(const char* directory, const char* file_name, const char* suffix,
                      const char* extension);
