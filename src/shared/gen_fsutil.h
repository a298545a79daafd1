// Operations on whole files and directories: type tests, permission bits,
// creating and removing directories and trees, renaming, moving, copying,
// comparing and touching files.
//
// Results: 0 for success and -1 for failure (errno as the host left it);
// type tests return 1 (yes), 0 (no) or -1 (no usable name). Permission
// modes are the permission bits (mask 07777) of the file's mode.
#pragma once

#include <cstdint>

// ---- type tests -----------------------------------------------------------------
[[nodiscard]] int gen_isdir(const char* name);
[[nodiscard]] int gen_isdir_in(const char* dir, const char* name);
// 1 for an existing non-directory the caller may execute, 0 for a directory
// or a file without execute permission, -1 for a NULL or empty name or
// nothing there. The name is tested as given.
[[nodiscard]] int gen_isexe(const char* name);
// 1 when the name itself is a symbolic link, else 0.
[[nodiscard]] int gen_islink(const char* name);
// For a symbolic link, its target copied into buf (at most size bytes, the
// last one NUL) and 1; -1 when the name is not a link.
int gen_readlink(const char* name, char* buf, int32_t size);
[[nodiscard]] int gen_dir_is_empty(const char* dir);
[[nodiscard]] int gen_is_vcs_name(const char* name);

// ---- permission bits ------------------------------------------------------------
// Each sets the file's mode to base (the present mode when base is 0; 0664
// when that cannot be read) with the named bits changed, and returns the
// mode as it was before, or 0 when it cannot be read.
uint32_t gen_chmod_remove_read(const char* name, uint32_t base);
uint32_t gen_chmod_remove_write(const char* name, uint32_t base);
uint32_t gen_chmod_add_read(const char* name, uint32_t base);
uint32_t gen_chmod_add_write(const char* name, uint32_t base);
uint32_t gen_chmod_add_exec(const char* name);
uint32_t gen_chmod_add_readwrite(const char* name, uint32_t base);
uint32_t gen_chmod_owner_write(const char* name, uint32_t base);
// The file's mode, or 0; when mode is given and holds 0, the mode (0664 when
// it cannot be read) is stored there too.
uint32_t gen_getmode(const char* name, uint32_t* mode);
// Gives target the mode of source and returns it; 0 when source's mode
// cannot be read (nothing changed).
uint32_t gen_copy_mode(const char* target, const char* source);

// ---- directories ------------------------------------------------------------------
[[nodiscard]] int gen_mkdir_raw(const char* name, int mode);
[[nodiscard]] int gen_mkdir(const char* name, int mode);
[[nodiscard]] int gen_mkdir_p(const char* name, int mode);
[[nodiscard]] int gen_mkdir_p_ok(const char* name, int mode);
// Removes the directory and everything in it. A symbolic link inside is
// removed as a link, never followed.
int gen_rmtree(const char* dir);
int gen_rmtree_contents(const char* dir);
int gen_remove_files(const char* dir);
int gen_remove_files_with_ext(const char* dir, const char* ext);
int gen_remove_files_except(const char* dir, const char* keep1, const char* keep2, const char* keep3);
int gen_move_files(const char* src_dir, const char* dst_dir, const char* pattern);

// ---- files ----------------------------------------------------------------------------
int gen_remove_file(const char* name);
// Renames, replacing a file of the new name. The destination is only ever
// replaced by the rename itself: a failed rename leaves it as it was.
[[nodiscard]] int gen_rename_replace(const char* old_name, const char* new_name);
[[nodiscard]] int gen_move_file(const char* old_name, const char* new_name);
// Copies fail (-1, the partial target removed) on a read or write error.
[[nodiscard]] int gen_copy_file_data(const char* src, const char* dst);
[[nodiscard]] int gen_copy_file_with_mode(const char* src, const char* dst);
[[nodiscard]] int gen_copy_file_replace(const char* src, const char* dst);
[[nodiscard]] int gen_compare_files(const char* a, const char* b);
[[nodiscard]] int gen_touch(const char* name);
int gen_utime(const char* name, int64_t atime, int64_t mtime, int now);
