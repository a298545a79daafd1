// Per-session deletable data: per-user scratch areas in the temporary
// directory where processes place directories and small data files that
// belong to one process and may be deleted once it has ended.
//
// Two areas exist: the deletable directory ("KVTSD_<user>") and the session
// data directory ("KVTSessionData_<host>_<user>"); both paths end with a
// separator. Every entry carries its owner's process id in its name:
//   <pid>_<name>_<n> / <pid>_<n>   entry directories holding "dont_delete"
//                                  (further owners: "ALTERNATE_PID_<pid>")
//   DATA_PID_<pid>_<name>_         data files of length-prefixed records
//   PID_<pid>...                   entries made by others
// A clean-up removes the entries whose owners no longer run (or are the
// calling process). A data file is a sequence of records, each a 4-byte
// little-endian length followed by that many bytes.
//
// Every operation holds the lock file of the directory it works on. Adding
// and removing this process's own data waits without limit; clean-up and
// collection give up after 30 seconds; the stale age is 100 seconds.
// Within a process the unit is meant for one thread at a time. New strings,
// records and arrays belong to the caller (release them with gen_free_hook).
#pragma once
#include <cstdint>

// "KVTSD_".
const char* gen_deletable_prefix(void);
// The deletable directory and the session data directory, computed once
// (not to be freed); NULL without a temporary directory or a user name.
const char* gen_get_deletable_dir(void);
const char* gen_get_session_data_dir(void);

// Creates a new entry directory "<dir><pid>_<name>_<n>" (without a name
// "<dir><pid>_<n>"), n counting on process-wide, with the given mode and an
// empty "dont_delete" file in it. pid -1 means this process. Its new path,
// or NULL.
char* gen_make_deletable_tmpdir_pid(const char* name, int mode, int32_t pid);
char* gen_make_deletable_tmpdir(const char* name, int mode);
// Makes the empty file "ALTERNATE_PID_<pid>" in dir, naming a further owner.
bool gen_add_alternate_pid(const char* dir, int32_t pid);
// True when path lies below the deletable directory.
bool gen_is_in_deletable_dir(const char* path);

// New text "DATA_PID_<pid>_<name>_".
char* gen_deletable_data_name(const char* name, int32_t pid);
// Appends one record of size bytes to the data file of name and pid (-1:
// this process) in the deletable directory. 0, or -1 on any failure
// (a negative size included).
int gen_set_deletable_data_pid(const char* name, int32_t size, const void* data, int32_t pid);
int gen_set_deletable_data(const char* name, int32_t size, const void* data);
// Removes the first record equal to (size, data) from this process's data
// file of name; the file goes when it held only that record. 0 when one was
// removed, else -1.
int gen_remove_deletable_data_item(const char* name, int32_t size, const void* data);
// Deletes this process's data file of name: 0, or -1 (also without the
// directory or its lock).
int gen_remove_deletable_data(const char* name);

// The records of a data file as a new array of new blocks (their lengths
// are not returned), or NULL when it cannot be opened or holds none; *count
// is set. A record whose length goes past the end of the file ends the
// reading. With remove set the file is deleted afterwards.
char** gen_read_deletable_data_file(const char* path, int32_t* count, bool remove);
// Every record of the data files of name whose owners are gone (or are this
// process) in the deletable directory, in file order; the files are
// deleted. NULL when none; *count is set.
char** gen_collect_deletable_data(const char* name, int32_t* count);
// Receives one record; the record is freed after the call.
using gen_deletable_data_fn = void (*)(char* record);
// Hands every record of the same data files in dir to fn and deletes the
// files; the number of records handed over.
int32_t gen_process_deletable_data_in(const char* dir, const char* name, gen_deletable_data_fn fn);
// Over the deletable directory, then the session data directory.
int32_t gen_process_deletable_data(const char* name, gen_deletable_data_fn fn);

// Removes the entries of dir whose owners are gone (data files excepted),
// and dir itself when that leaves it empty. True on success; true with
// nothing to do for NULL or a name that is not a directory; false for ""
// and "/".
bool gen_clean_deletable_dir(const char* dir);
// Cleans the deletable directory and, when that succeeded, the session
// data directory.
bool gen_clean_deletable_dirs(void);

// The owner id of an entry name: the first underscore-separated part after
// a "DATA_PID_" or "PID_" prefix, read as decimal digits (0 without any).
// *has_owner is false when there is no such part.
int32_t gen_deletable_owner_pid(const char* name, bool* has_owner);

// Forgets the cached directories and restarts the directory counter. For
// tests only.
void gen_deletable_reset_for_testing(void);
