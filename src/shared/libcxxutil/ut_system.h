// Child processes and command lines: splitting command lines into argument
// vectors and editing them, building a quoted command line from a vector,
// starting processes with chosen standard descriptors, pipes and extra
// environment (always from an argument vector, never through a shell
// unless a shell line is asked for), waiting for children with time-outs,
// UTCommand (a child with pipes, collected output and an exit status) and
// CwdGuard (a scope that changes the current directory and changes back).
//
// A process handle is the child's process id; -1 means none.
#pragma once

#include <cstdint>
#include <cstdio>

#include "shared/libcxxutil/ut_list.h"
#include "shared/libcxxutil/ut_string.h"

// ---- argument vectors -------------------------------------------------------------

// Splits a command line: blanks and tabs separate arguments; '"' and '\''
// open a quoted part closed by the same quote (the quote bytes dropped); a
// backslash and the byte after it stay together, decoded as an escape when
// decode is set; with dash, the first argument gets a leading "-". Returns
// a new vector (ut_strvec_free) ending in NULL; the count goes to *argc.
char** ut_split_command_line(const char* line, int32_t* argc, bool dash, bool decode);
// The same with escapes decoded, as a new list; NULL without arguments.
UTStringList* ut_split_command_line_list(const char* line, bool dash);
char** ut_strvec_dup(char* const* vec, int32_t n);
void ut_strvec_free(char** vec);
// Position outside 0..count: nothing changes, false.
bool ut_strvec_insert(char*** vec, int32_t* count, int32_t pos, const char* s);
bool ut_strvec_insert_all(char*** vec, int32_t* count, int32_t pos, char* const* strings);
// Index outside 0..count-1: nothing changes, false. The removed string is
// not freed.
bool ut_strvec_remove(char*** vec, int32_t* count, int32_t index);
bool ut_strvec_remove_value(char*** vec, int32_t* count, const char* s);
// The entry after the first entry equal to name (a new copy); both removed
// (and freed). NULL when there is none.
char* ut_strvec_take_option(char*** vec, int32_t* count, const char* name);
// *s becomes "-" followed by it (the old string freed).
void ut_str_prefix_dash(char** s);

// ---- command lines ------------------------------------------------------------------

// Process-wide options read when a process is started.
int32_t ut_set_hidden_console(int32_t on);
int32_t ut_get_hidden_console();
int32_t ut_set_quote_ampersand(int32_t on);
int32_t ut_get_quote_ampersand();

// The command line for an argument vector: argv[0] between double quotes,
// each further argument quoted when it holds a blank, a '"' or (while the
// quote-ampersand option is set) a '&', with '\"' for an inner quote and a
// single trailing backslash doubled. A new string (gen_free_hook).
char* ut_build_command_line(char* const* argv);
// Shell single quotes turned into double quotes. A new string.
char* ut_normalise_quotes(const char* line);
// 32000 characters or more.
bool ut_command_too_long(const char* line);

// ---- starting processes ---------------------------------------------------------------

// Creation flag: a detached process (a new session).
constexpr uint32_t UT_DETACHED_PROCESS = 8;

// Starts argv (searched along PATH when argv[0] has no '/'; the program
// path, when given, is what runs) with the standard descriptors in, out and
// err (-1: inherited), in dir (NULL: here), with env as its whole
// environment (NULL: this process's). True when it runs; *pid gets its id.
bool ut_spawn_argv(const char* program, char* const* argv, const char* dir, int32_t* pid, int32_t in,
                   int32_t out, int32_t err, uint32_t flags, char* const* env);
bool ut_spawn_argv(const char* program, char* const* argv, int32_t* pid, int32_t in, int32_t out, int32_t err,
                   uint32_t flags);
bool ut_spawn_program(const char* program, int32_t* pid, int32_t in, int32_t out, int32_t err,
                      uint32_t flags);
// A command line (split without escape decoding) started as ut_spawn_argv.
bool ut_create_process(const char* program, const char* line, const char* dir, int32_t* pid, int32_t in,
                       int32_t out, int32_t err, uint32_t flags, char* const* env);
// "cd <dir> ; <command>" runs the command in dir; otherwise the line with
// shell single quotes normalised.
bool ut_spawn_command_line(const char* line, int32_t* pid, int32_t in, int32_t out, int32_t err,
                           uint32_t flags);

class UTPipe;
// Starts argv with a pipe for each place given (the parent's ends come back
// as UTPipe objects); merge makes the child's stderr its stdout; dash runs
// argv[0] without its first character; names/values are put in front of
// the inherited environment.
bool ut_spawn_with_pipes(char* const* argv, const char* dir, int32_t* pid, UTPipe** in, UTPipe** out,
                         UTPipe** err, bool merge, bool dash, const UTStringList* names,
                         const UTStringList* values);
bool ut_spawn_command_line_with_pipes(const char* line, int32_t* pid, UTPipe** in, UTPipe** out, UTPipe** err,
                                      bool merge, bool dash, const UTStringList* names,
                                      const UTStringList* values);

// The child's stdout and/or stderr go to the open file; pipe, when given,
// receives the parent's writing end of a pipe that is the child's stdin.
bool ut_spawn_to_file(const char* line, int32_t* pid, UTPipe** pipe, bool stdoutToFile, bool stderrToFile,
                      FILE* file, bool unbuffered, const char* dir);
bool ut_spawn_to_file_path(const char* line, int32_t* pid, UTPipe** pipe, bool stdoutToFile,
                           bool stderrToFile, const char* path, bool unbuffered, const char* dir);
// Runs the line to its end with stdout into the file (NULL: ours); its exit
// code, or -1.
int32_t ut_run_to_file(const char* line, const char* path);
// Waits for one (or, with all, every one) of the children: the id of one
// that ended (its exit code in *code), 0 on time-out, -1 on failure.
int32_t ut_wait_any(int32_t* code, bool all, int32_t timeoutMs, const int32_t* pids, int32_t count);

int32_t ut_get_process_id(int32_t handle);
// Kills the child; it is reported as having exited with code 0.
void ut_terminate(int32_t handle);

// Waits for the child (reaping it); on time-out, warns and/or kills as
// asked. Whether the child is gone.
bool ut_wait_for_child(int32_t handle, const char* name, int32_t timeoutMs, bool warn, bool kill,
                       void (*callback)(int32_t handle, const char* name) = nullptr);
struct UTChildRecord {
    int32_t handle = -1;
    const char* name = nullptr;
    bool done = false;
};
bool ut_wait_for_children(int32_t count, UTChildRecord* children, int32_t timeoutMs, bool warn, bool kill);

// ---- shells, documents, URLs ------------------------------------------------------------

// "/bin/sh -c <command>" (the command single-quoted when it has no '"').
char* ut_shell_command(const char* command);
// The text in a new executable temporary file; its name, with the shell
// line that runs it in *line. NULL on failure.
char* ut_make_script(const char* text, char** line);
// $BROWSER, or NULL with the error text in *error.
char* ut_default_browser(const char** error);
char* ut_browser_command(const char* url, const char** error);
bool ut_open_url(const char* url, const char** error);
// xdg-open of the file.
bool ut_shell_open(const char* file);

// Starts the debugger (default: "../win64-ide/tarvo.exe" beside this
// program, which must be executable) on the process with the options
// (default "-sr_private -nosplash -P"); for this process, then gives it
// time to attach.
bool ut_debug_process(int32_t pid, const char* debugger, const char* options);
bool ut_debug_self(const char* debugger, const char* options);

// Runs the line to its end: whether it could be started; the collected
// texts (new strings), their lengths and the exit code, each where asked.
bool ut_run_collect(const char* line, char** out, char** err, int32_t* outLen, int32_t* errLen,
                    int32_t* code);
// stderr text followed by stdout text.
bool ut_run_collect(const char* line, UTString* text, int32_t* code);

// ---- UTPipe ---------------------------------------------------------------------------

// The parent's end of one pipe to a child.
class UTPipe {
public:
    explicit UTPipe(int32_t fd) : fd_(fd), handle_(fd) {}
    ~UTPipe();
    UTPipe(const UTPipe&) = delete;
    UTPipe& operator=(const UTPipe&) = delete;

    // At most size - 1 bytes, then a NUL; the count (0 at the end or on
    // failure, which mark the pipe closed; -1 when size < 1).
    int32_t read(char* buf, int32_t size);
    // All bytes; false (pipe closed) on failure.
    bool write(const void* data, int32_t count);
    // Bytes waiting, or the peek failed.
    bool canRead();
    bool isOpen() const { return open_; }
    void markClosed() { open_ = false; }
    void setNotOwned() { notOwned_ = true; }
    int32_t fd() const { return fd_; }
    int32_t handle() const { return handle_; }

private:
    int32_t fd_ = -1;
    bool notOwned_ = false;
    bool open_ = true;
    int32_t handle_ = -1;
};

// ---- UTCommand ----------------------------------------------------------------------------

class UTCollectBuffer;

class UTCommand {
public:
    UTCommand(char** argv, int32_t n);
    explicit UTCommand(const char* line);
    virtual ~UTCommand();
    UTCommand(const UTCommand&) = delete;
    UTCommand& operator=(const UTCommand&) = delete;

    void setCommandLine(const char* line);
    void setArgv(char** argv, int32_t n);
    void appendArg(const char* arg);
    bool insertArg(int32_t pos, const char* arg);
    bool replaceArg(int32_t index, const char* arg);

    void setKillOnDestroy(bool on) { killOnDestroy_ = on; }
    void setWaitOnDestroy(bool on) { waitOnDestroy_ = on; }
    void setDashArg0(bool on) { dashArg0_ = on; }
    void setStdinPipe(bool on) { wantStdin_ = on; }
    void setExtendLibraryPath() { extendLibraryPath_ = true; }
    void setNoAmpersandQuoting() { noAmpersandQuoting_ = true; }
    void setCollectStdout(bool on);
    void setCollectStderr(bool on);
    void setMergeStderr(bool on);
    void setWorkingDirectory(const char* dir);
    void setEnv(const char* name, const char* value);

    const char* program() const { return argc_ > 0 ? argv_[0] : nullptr; }
    char** getArgv(int32_t* count) const;

    [[nodiscard]] bool run();
    bool isExecuting() const { return executing_; }
    int32_t getPid(bool processId) const;
    // One turn while executing (true); false once the end was seen.
    bool poll(int32_t timeoutMs);
    // Whether the child has ended within the time (negative: no limit).
    bool wait(int32_t timeoutMs);
    bool kill();
    int32_t getExitStatus();

    const char* getStdout(int32_t* len);
    const char* getStderr(int32_t* len);
    char* copyStdout(int32_t* len);
    char* copyStderr(int32_t* len);
    // Every LF is sent as CR LF. False without a stdin pipe or on failure.
    bool writeStdin(const void* data, int32_t count);
    bool writeStdin(const char* text);
    // The next collected line (a new string), pumping up to the time-out
    // (0: one look; -1: no limit); NULL when none.
    char* readStdoutLine(int32_t timeoutMs);
    char* readStderrLine(int32_t timeoutMs);
    char* readLineOnce(bool fromStderr, int32_t timeoutMs);

    UTPipe* getStdinPipe() const { return stdin_; }
    UTPipe* getStdoutPipe() const { return stdout_; }
    UTPipe* getStderrPipe() const { return stderr_; }
    // The pump no longer reads the pipes.
    void releasePipes();
    void compactOutput();

    // One turn: reads what the pipes hold, notices the child's end.
    void pump(int32_t timeoutMs);

private:
    enum : uint32_t { kWaitStdin = 1, kWaitStdout = 2, kWaitStderr = 4, kWaitProcess = 8 };

    void readStream(bool err);
    void reap(bool block);
    void finishIfIdle();
    char* readLine(bool err, int32_t timeoutMs);

    char** argv_ = nullptr;
    int32_t argc_ = -1;
    bool mergeStderr_ = false;
    char* workingDirectory_ = nullptr;
    bool killOnDestroy_ = true;
    bool waitOnDestroy_ = false;
    bool dashArg0_ = false;
    bool wantStdin_ = false;
    bool collectStdout_ = false;
    bool collectStderr_ = false;
    bool extendLibraryPath_ = false;
    int32_t child_ = -1;
    bool executing_ = false;
    UTCollectBuffer* stdoutBuf_ = nullptr;
    UTCollectBuffer* stderrBuf_ = nullptr;
    UTPipe* stdin_ = nullptr;
    UTPipe* stdout_ = nullptr;
    UTPipe* stderr_ = nullptr;
    UTStringList* envNames_ = nullptr;
    UTStringList* envValues_ = nullptr;
    uint32_t waitSet_ = 0;
    bool exitKnown_ = false;
    int32_t exitCode_ = -1;
    bool killed_ = false;
    uint32_t turns_ = 0;
    int32_t pidfd_ = -1;
    bool noAmpersandQuoting_ = false;
};

// ---- CwdGuard ------------------------------------------------------------------------------

class CwdGuard {
public:
    CwdGuard();
    CwdGuard(const char* dir, bool create);
    ~CwdGuard();
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

    void change(const char* dir, bool create);
    bool failed() const { return failed_; }

private:
    char* saved_ = nullptr;
    bool failed_ = false;
};
