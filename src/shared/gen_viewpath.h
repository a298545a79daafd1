// Viewpathing: one front directory tree seen together with further trees
// behind it, and the plain (off-road) file calls of the host layer.
//
// While viewpathing is off (the program's normal state) every operation by
// name is the host's own call, retried while interrupted. While it is on,
// a name missing in place is looked up in the view nodes behind the front,
// and a file about to be changed is first copied into the front view.
//
// Open flags given to V_open / V_raw_open are POSIX flags; callers holding
// flags in the Windows numbering translate them with
// kvt_open_flags_from_windows (shared/platform/platform_file.h).
#pragma once

#include <cstdint>
#include <cstdio>

struct gen_stat_record;

// ---- process-wide view state ----------------------------------------------
inline constexpr int VP_MAX_NODES = 128;
inline constexpr int VP_TEXT_SIZE = 1024;

extern int vp_on;
extern int vp_slow;
extern int vp_debug;
extern uint32_t vp_options;
extern int vp_unread;
extern char vp_text[VP_TEXT_SIZE];
extern char** vp_nodes;
extern int32_t vp_count;
extern char* vp_alt_root;
extern int vp_srpath;
extern char* vp_cwd;
extern char vp_chdir_buf[VP_TEXT_SIZE];

// Root lists.
extern char** vp_roots;
extern char** vp_root_aliases;
extern int32_t vp_root_count;
extern int32_t vp_root_capacity;
extern int vp_roots_unresolved;
extern int vp_roots_follow_vpath;

// ---- mode control ---------------------------------------------------------
void gen_viewpathing(int mode);
void V_get_vpath(void);
void V_free_vpath(void);
[[nodiscard]] int V_is_on(void);
const char* V_getenv_nvpath(void);
char** gen_getviewpathnodes(int* count);

// ---- operations on names ----------------------------------------------------
[[nodiscard]] int V_access(const char* name, int mode);
[[nodiscard]] int V_access_nowrite(const char* name, int mode);
[[nodiscard]] int V_stat(const char* name, gen_stat_record* rec);
[[nodiscard]] int V_unlink(const char* name);
[[nodiscard]] int V_chdir(const char* name);
[[nodiscard]] int V_creat(const char* name, int mode);
[[nodiscard]] int V_open(const char* name, int flags, int mode);
FILE* V_fopen(const char* name, const char* mode);
// V_fopen whose open never waits and whose stream never waits either: the
// descriptor is opened and kept non-blocking. For a name that another
// process may have made: a FIFO without a reader fails with ENXIO instead
// of holding the open until one comes, and a write that a FIFO's reader
// does not take at once fails (EAGAIN; gen_write_waiting writes such a
// stream whole); regular files and devices behave as with V_fopen.
FILE* V_fopen_nowait(const char* name, const char* mode);
FILE* V_freopen(const char* name, const char* mode, FILE* stream);
int V_fclose(FILE* stream);
char* V_locate(const char* name, int intent);
char* V_relative_name(const char* name);
char* V_front_name(const char* name);
char* V_next_node_name(const char* name);
[[nodiscard]] int V_copy_to_front(const char* name);

// ---- plain calls of the off road ---------------------------------------------
[[nodiscard]] int V_raw_access(const char* name, int mode);
[[nodiscard]] int V_raw_chdir(const char* name);
[[nodiscard]] int V_raw_creat(const char* name, int mode);
[[nodiscard]] int V_raw_open(const char* name, int flags, int mode);
FILE* V_raw_fopen(const char* name, const char* mode);
FILE* V_raw_freopen(const char* name, const char* mode, FILE* stream);
[[nodiscard]] int V_raw_unlink(const char* name);
[[nodiscard]] int V_raw_stat(const char* name, gen_stat_record* rec);
[[nodiscard]] int V_raw_fstat(int fd, gen_stat_record* rec);
// Makes the stream's descriptor inheritable by child processes (flag != 0)
// or not (flag == 0).
void V_set_inherit(FILE* stream, int flag);

// ---- canonicalisers (in place on '/'-separated names) -----------------------
// Both return their argument; V_compath returns NULL, leaving the name as it
// was, when the name has more than 128 components. An empty name becomes
// ".", so its storage must hold two bytes.
char* V_compath(char* name);
char* V2_compath(char* name);

// ---- root lists --------------------------------------------------------------
int32_t V_set_roots(const char* list, int canonicalise);
int32_t V_add_roots(const char* list, int canonicalise, int append, int32_t** map, int32_t* map_len);
void V_clear_roots(void);
void V_roots_follow_vpath(void);
char* V_root_relative(const char* name, int32_t* index);
char* V_root_relative_in(const char* name, int32_t* index, char** roots, char** aliases, int32_t count,
                         int unresolved_override);
int32_t V_get_roots(char*** roots, char*** aliases);
