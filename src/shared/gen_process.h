// The running process and the machine: starting commands and waiting for
// them, quoting and splitting command lines, liveness of other processes,
// sleeping (also until a socket has input), priority and a processor-time
// limit, environment variables, file identities, disk, memory and processor
// facts, and argument files named with "@@" on a command line.
#pragma once

#include <cstdint>

// ---- processes and time -------------------------------------------------------

// Runs the command line as a child process and waits for it. The line is
// split into arguments by gen_split_command_line and the program is searched
// along PATH; no shell sees it. The option 'q' anywhere in opts makes the
// child quiet (its standard input, output and error are /dev/null). Result:
// the child's exit code, 128 + the signal number when a signal ended it, or
// -1 when it could not be started.
int gen_system_opts(const char* cmdline, const char* opts);
int gen_system(const char* cmdline);

// New string: arg quoted for a command line so that gen_split_command_line
// gives it back unchanged; "" for an empty or NULL argument.
char* gen_quote_arg(const char* arg);

// Splits a command line into arguments by the rules gen_quote_arg writes for:
// blanks and tabs separate arguments outside double quotes; 2n backslashes
// before a quote give n backslashes and the quote opens or closes a quoted
// part; 2n+1 backslashes before a quote give n backslashes and a literal
// quote; other backslashes are literal; inside a quoted part two quotes give
// one literal quote. Returns a new NULL-ended vector held in one block
// (release it with gen_free_hook) and stores the count; NULL for NULL.
char** gen_split_command_line(const char* line, int32_t* argc);

// Replaces this process by the program (searched along PATH) with argv as
// it is: the host passes the vector unchanged, so no quoting is needed.
// Returns -1 only when that fails.
int gen_execvp_quoted(const char* prog, char* const argv[]);

int32_t gen_getpid(void);
// 1 while a process of that id exists, else 0; 0 for ids of 0 and below
// (which would address process groups).
int gen_process_alive(int32_t pid);
int gen_sleep_seconds(uint32_t seconds);
int gen_sleep_ms(uint32_t ms);
int gen_yield(void);
// Waits until one of the sockets (-1 for an empty entry; at most 64 are
// watched) has input or ms milliseconds are over; the milliseconds waited.
uint32_t gen_sleep_sockets(uint32_t ms, int32_t count, const int32_t* sockets);
// Lowest scheduling priority when flag >= 1, normal otherwise; 1 when the
// host accepted it.
[[nodiscard]] int gen_set_low_priority(int flag);
// Limits this process's processor time to the given seconds.
void gen_set_cpu_time_limit(int32_t seconds);
// Calendar time in seconds, also stored through t when it is not NULL.
int64_t gen_time(int64_t* t);
// The same for a pointer to an int64_t time (or NULL); the default of the
// random generator's seed-time hook.
int64_t gen_seed_time(void* t);

// Millisecond tick source used by gen_sleep_sockets; tests replace it.
extern uint32_t (*gen_process_tick_hook)(void);

// ---- environment ------------------------------------------------------------

// The value when the variable is set and non-empty, else dflt.
const char* gen_getenv_default(const char* name, const char* dflt);
// NULL for a NULL or empty name, else gen_getenv_default(name, NULL).
const char* gen_getenv(const char* name);
// Sets name to value; a NULL or empty value removes the variable. 0 for a
// NULL or empty name; 1 when the host accepted it, else 0.
[[nodiscard]] int gen_setenv(const char* name, const char* value);

// ---- files and machine -------------------------------------------------------------

// Identity of a file name: three hashes of its full path.
struct gen_file_identity {
    uint32_t first = 0;   // x47 over the first 15 bytes
    uint32_t second = 0;  // x53 over all bytes
    uint32_t third = 0;   // x97 over all bytes
};
// The identity of name's full path in a static record that the next call
// overwrites, or NULL for a NULL name.
const gen_file_identity* gen_file_id(const char* name);
gen_file_identity* gen_file_id_copy(const gen_file_identity* id);
int gen_file_id_equal(const gen_file_identity* a, const gen_file_identity* b);

// Size of the file, or -1 when it cannot be examined or does not fit in a
// signed 32-bit number.
int32_t gen_filesize(const char* name);
[[nodiscard]] int gen_truncate(const char* name, int32_t length);
[[nodiscard]] int gen_ftruncate(int fd, int64_t length);
// Bytes available to this user on the volume holding name; 0 when unknown.
uint64_t gen_disk_free(const char* name);
uint64_t gen_total_memory(void);
// Processors to plan for: KVT_NUM_HOST_PROCESSORS (decimal, 0x hexadecimal
// or 0 octal) when positive and allowed by the switch
// HostProcessorsEnvVariable, else the host's count of online processors.
int32_t gen_num_host_processors(void);
int gen_is_mvfs(const char* name);
int gen_is_win98me(void);
int gen_is_winxp_or_later(void);
int gen_is_vista_or_later(void);
int gen_is_win8_or_later(void);

// ---- argument files -----------------------------------------------------------

// Replaces every argument "@@file" (from index 1 on) by the lines of the file,
// each without its leading white space, empty lines left out; drops every
// "-remove_atatfile" and removes a file that held one. A file that cannot be
// read leaves its argument in place. Arguments taken from a file are not
// expanded again. Returns argv itself when nothing was replaced, else a new
// vector whose strings point into argv's strings and the files' texts.
char** gen_expand_atat_args(char** argv, int32_t argc, int32_t* new_argc);
// One replacement of the argument at *index; NULL, with nothing changed,
// when the file cannot be read. On success *index is the index of the last
// argument taken from the file (or the one before the first argument
// following the replaced one) and *count the new count.
char** gen_expand_atat_file(const char* file, char** argv, int32_t* index, int32_t* count);
// When the arguments (a NULL-ended vector that follows the program name)
// together reach limit characters, writes them to a new private argument
// file and makes argv hold only "@@<file>"; argv needs no more than its two
// first slots for that.
void gen_write_atat_file(char** argv, int64_t limit);
