// Directory iteration with simple filters, the temporary directory, names of
// files and directories that do not exist yet, file times and same-file
// tests.
//
// Entries of a directory come back sorted: "." and ".." first, then the other
// names in byte order, so that every listing of the same directory gives the
// same order whatever the file system's own order is.
#pragma once

#include <cstdint>
#include <cstdio>

// One walk over one directory. The caller owns the record (usually on its
// stack); the record owns its strings. `name` and `path` stay valid until the
// next step or the close.
struct gen_diriter {
    char* directory = nullptr;         // copy of the directory being listed
    const char* name = nullptr;        // current entry's name; NULL before the first step and at the end
    char* path = nullptr;              // current entry's full path (directory joined with name)
    uint8_t is_directory = 0;          // 1 when the current entry is a directory (links followed)
    uint8_t reserved = 0;              // cleared at each step
    void* find_record = nullptr;       // the sorted listing, read at the first step
    uint8_t skip_files = 0;            // only directories are returned
    uint8_t skip_directories = 0;      // directories are never returned
    uint8_t skip_dot_entries = 0;      // "." and ".." are not returned
    uint8_t skip_vcs_directories = 0;  // "CVS" and ".svn" are not returned
    char* pattern = nullptr;           // extension returned files must have, or NULL
    intptr_t find_handle = -1;         // position in the listing; -1 before the first step
};

// Zero-fills the record; 1 when dir is a directory (the record then holds a
// copy of it and skips "." and ".."), else 0.
[[nodiscard]] int gen_diriter_open(gen_diriter* it, const char* dir);
void gen_diriter_set_filter(gen_diriter* it, int skip_files, const char* pattern);
void gen_diriter_set_options(gen_diriter* it, int skip_directories, int skip_dot_entries,
                             int skip_vcs_directories);
// Name of the next entry that passes the filters (its full path is in
// it->path), or NULL at the end.
const char* gen_diriter_next(gen_diriter* it);
// One step without filters.
const char* gen_diriter_step(gen_diriter* it);
void gen_diriter_close(gen_diriter* it);

// Number of entries of dir, "." and ".." included; with list, a new
// NULL-ended array of new copies of the entries' full paths (NULL when the
// directory cannot be opened).
int32_t gen_dir_list(const char* dir, char*** list);
// New path of the first file called name (a bare name) in dir, or below it
// when recurse is set, that V_access grants mode; NULL when none.
char* gen_find_file(const char* dir, const char* name, int mode, int recurse);

// File times and existence.
int gen_file_newer(const char* a, const char* b);
int gen_file_newer_than(const char* path, int64_t seconds);
[[nodiscard]] int gen_copy_file_times(const char* src, const char* dst);
int gen_exists_quiet(const char* path);

// Temporary directory: a replaceable provider, initially gen_gettmpdir. The
// result belongs to the provider.
extern const char* (*gen_tmpdir_hook)(const char* fallback);
// TMP, TEMP, TMPDIR, then the fallback, whichever is first set and readable;
// else "/tmp" when it exists, else ".".
const char* gen_gettmpdir(const char* fallback);

// Room every caller-supplied name buffer of the gen_tempname family must
// have. A name that would not fit makes the call fail (NULL) instead of
// writing past the buffer; pass a NULL first buffer to have it allocated.
inline constexpr int GEN_TEMPNAME_BUFSIZE = 4096;

// Free names "kv_" + 7 base-32 digits of the process id + 1 to 4 digits of a
// process-wide counter + "." + extension, in dir (buffers 1 and 3) and in the
// one-shot second directory (buffer 2). Buffer 1 may be NULL: it is then
// allocated and belongs to the caller. Returns buffer 1, or NULL.
char* gen_tempname(const char* dir, char* buf1, const char* ext1, char* buf2, const char* ext2, char* buf3,
                   const char* ext3);
char* gen_tempname_tmpdir(const char* fallback, char* buf1, const char* ext1, char* buf2, const char* ext2,
                          char* buf3, const char* ext3);
char* gen_tempname_simple(const char* fallback, char* buf, const char* ext);
char* gen_tempname_pair(const char* fallback, char* buf, const char* ext, const char* dir2, const char* ext2);
char* gen_tempname_near(const char* path, const char* ext);
// New free path "kv%04Xaa" (low 16 bits of the process id), the last two
// characters counting on while the path exists; NULL when all 1296 exist.
char* gen_tempdir_candidate(const char* fallback);
// Creates a private directory at a free candidate; its new path, or NULL.
char* gen_make_tempdir(const char* fallback, int mode);
// Creates a private file (mode 0600) whose name replaces the template's six
// trailing X characters; the descriptor, or -1.
[[nodiscard]] int gen_mkstemp(char* tmpl);
FILE* gen_mkstemp_fopen(char* tmpl, const char* mode);

// Same file: equal names ignoring case, the same file on disk, or equal full
// forms after one trailing separator is dropped.
int gen_samefile(const char* a, const char* b);
// 0 at once when both base names are non-empty and differ ignoring case.
int gen_samefile_fast(const char* a, const char* b);

// For tests: the process id and the counter the names are built from
// (pid < 0 restores the real process id), and a reset of the cached
// temporary directory, the counter and the one-shot second directory.
void gen_tempname_set_pid_for_testing(int32_t pid);
void gen_tempname_set_counter_for_testing(int32_t counter);
void gen_diriter_reset_for_testing(void);
