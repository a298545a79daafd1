// Program start-up and shutdown of the host library.
//
// gen_init prepares the process, records the program's path and name,
// applies the named feature switches of the command line (removing their
// arguments), gives the starting thread its event log, sets up viewpathing,
// registers gen_destruct to run at exit and prepares the event-log dump
// directory. gen_init_and_log_args, the form main calls, then records the
// command line in the event log under "PROGRAM_ARGS".
//
// Earlier still, as the program is loaded and before its static
// initialisers, each of descriptors 0, 1 and 2 that is closed is opened on
// /dev/null (kvt_fill_closed_standard_descriptors), so that no descriptor of
// the program takes their numbers: a closed standard input reads as empty, a
// write to a closed standard output fails as before (EBADF), and what is
// written to a closed standard error is dropped.
#pragma once

#include <csignal>
#include <cstdint>

// Base name of the program without ".exe", and its full path as found at
// start-up; null before gen_init. Both are replaced on every gen_init.
extern char* gen_progname;
extern char* gen_progpath;
// Result of the socket start-up; 0 means started (always so on this host).
extern int32_t gen_winsock_status;

// The signals that gen_init ignores, so that a write to a closed pipe or
// socket (EPIPE), or a write or a resize past the file size limit (EFBIG),
// fails instead of ending the process. Every child the program starts gets
// them back at their default action, as a shell would start it.
inline constexpr int gen_startup_ignored_signals[] = {SIGPIPE, SIGXFSZ};

// flag: not used. argc/argv: main's, edited in place. reserved: 0.
// vp_mode: viewpathing mode (0 off, 1 slow, 2 fast).
void gen_init(int flag, int* argc, char** argv, int32_t reserved, int32_t vp_mode);
void gen_init_and_log_args(int* argc, char** argv, int32_t reserved, int32_t vp_mode);
// For code without an argument vector: a vector holding only the path.
void gen_init_from_path(const char* path, int32_t reserved, int32_t vp_mode);
// Registers gen_destruct once, then prepares the dump directory.
void gen_init_late(const char* path, int32_t reserved);
// Undoes what needs undoing at exit; runs its steps once.
void gen_destruct();

// The stored program name (not a copy): base name without ".exe"; null
// before gen_init.
const char* gen_getprogname();
// Full path of the program as found at start-up; null before gen_init.
const char* gen_getprogpath();
// Releases the stored name and stores a copy of name (null gives null).
void gen_setprogname(const char* name);

// Memory priority of the process: nothing to adjust on this host.
void gen_set_memory_priority();
