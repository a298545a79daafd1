// Facts about the host the program runs on: where the running program lies,
// whether it runs inside a development tree, the user and the per-user
// application-data directory, full forms of paths ('~' for the home
// directory), host names and the current directory.
//
// Answers that cannot change during a run are computed on first use and kept
// in process-wide caches. A string handed back as *new* belongs to the caller
// and is released through gen_free_hook; a *cached* one belongs to this unit.
// None of the caches is guarded by a lock: use them from the main thread.
#pragma once

#include <cstdint>

// Program location.
// Cached directory of the running program, or NULL (with a warning issued
// once per process) when the program path remembered at start-up leads
// nowhere.
const char* gen_getprogdir(void);
// Replaces the cached program directory by the full form of dir; returns the
// new cached string.
const char* gen_setprogdir(const char* dir);
// New full path of the program called name: a name with a directory part is
// only tested, a bare name is looked for beside this program (when beside is
// set) and then along PATH. With canonical set the result is a full path.
char* gen_locate_program(const char* name, int beside, int canonical);
// New directory of what gen_locate_program finds, or NULL.
char* gen_locate_program_dir(const char* name, int beside, int canonical);
// New path: the first line of dir/file resolved against dir; NULL when the
// file is missing or its first line is empty.
char* gen_read_path_file(const char* dir, const char* file);

// Development trees: a build tree beside the sources rather than an
// installation. gen_is_dev_layout is the test itself; gen_is_dev_host and
// gen_is_dev_tree apply it once to the program directory and keep the answer.
int gen_is_dev_layout(const char* dir);
int gen_is_dev_host_dir(const char* dir);
int gen_is_dev_host(void);
int gen_is_dev_tree(void);

// User.
// New copy of the user name, or NULL when the host gives none.
char* gen_getusername(void);
// Cached per-user application-data directory, or NULL.
const char* gen_getuserappdir(void);
// Cached value of HOME, or NULL.
const char* gen_gethomedir(void);

// Full paths.
// New full path: NULL for NULL, "" for "", URLs unchanged, "~" and "~/..."
// below HOME, absolute names canonicalised, relative names below the current
// directory.
char* gen_fullpath(const char* name);
// New full path of name taken relative to dir.
char* gen_fullpath_relative(const char* dir, const char* name);
// New absolute form of path, folded as text ("." and ".." resolved without
// asking the file system, links not followed), drive letter upper-cased. A
// copy of the argument when the full form would need 1024 bytes or more.
char* gen_getfullpathname(const char* path);
// 1 when the first len characters of path are a drive root ("C:", "C:\")
// or a share root ("\\srv\share", with or without a trailing separator).
int gen_path_is_root(const char* path, int len);
// 1 when path is dir or lies below it (letters compared ignoring case).
int gen_path_is_within(const char* path, const char* dir);

// Host.
// Cached host name (always NUL-terminated, also when the host truncated it).
const char* gen_gethostname(void);
// Fully qualified host name in a cache buffer; cached_ok allows the cached
// answer of an earlier call.
const char* gen_gethostname_fq(int cached_ok);
// Cached name of the operating system for kind 0 or 1; NULL for other kinds.
const char* gen_os_name(int kind);

// Current directory.
// Cached current directory; never NULL (the program ends instead).
const char* gen_getcwd(void);
// Empties the current-directory cache after a change of directory.
void gen_forget_cwd(void);
// The constant string ".".
const char* gen_curdir_name(void);

// Lists and the search path.
// Copies the next element of a ';'-separated list into buf (at most count
// characters and a NUL; buf holds count + 1 bytes); returns the position
// after the element, or NULL when no element is left.
const char* gen_path_list_next(const char* pos, char* buf, int count);
// Puts the program directory in front of PATH.
void gen_path_prepend_progdir(void);
// Renames old_name to new_name, replacing a file of that name; 0 on success.
[[nodiscard]] int gen_rename_transacted(const char* old_name, const char* new_name);

// Names from paths.
// 32-bit hash: rotate left by 7, then exclusive-or each byte; 0 for NULL.
uint32_t gen_string_hash(const char* s);
// A value of this process's own, the same at every call: the start of the
// hashes of tables whose keys come from peers (names, identifiers), so that
// a peer cannot compute in advance keys that all fall on one chain. From
// getrandom, else from the clock, the process id and a stack address.
uint64_t gen_hash_seed(void);
// New file name standing for path: eight hexadecimal hash digits and the tail
// of the path that fits in size bytes, with '/', '\' and ':' made '@'. NULL
// when size is 9 or less.
char* gen_flatten_path_name(const char* path, int size, int hash_tail);
// gen_flatten_path_name(path, 64, 1).
char* gen_short_file_name(const char* path);

// Makes sure the calling thread has its event-log ring buffer.
void gen_init_thread_log(void);

// Empties every cache of this unit (program directory and its warned-once
// flag, development-tree answers, user name, application-data and home
// directories, host names, operating-system names, current directory).
// For tests only.
void gen_host_reset_for_testing(void);
