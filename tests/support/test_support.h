// Test helpers shared by every test binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvt_test {

// A fresh private directory with HOME, TMP, TEMP, TMPDIR and KVT_VAL_CFG_DIR
// pointed into it for the life of the object; the previous values are put
// back and the directory removed afterwards.
class TempDirEnv {
public:
    TempDirEnv();
    ~TempDirEnv();
    TempDirEnv(const TempDirEnv&) = delete;
    TempDirEnv& operator=(const TempDirEnv&) = delete;

    const std::string& path() const { return root_; }
    // path() + "/" + rel
    std::string file(const std::string& rel) const;

private:
    std::string root_;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// What a child process left behind.
struct ChildResult {
    bool exited = false;  // ended through exit/_exit
    int exitCode = -1;    // exit status when exited
    int signal = 0;       // terminating signal otherwise
    int pid = -1;         // the child's process id
    std::string out;      // everything written to fd 1
    std::string err;      // everything written to fd 2
};

// The longest that runInChild and runProgram wait for their child: one
// still running then is taken to hang; it is ended with SIGKILL (the
// result shows the signal) and the test fails with a message that names it.
// Far above what any child of a test takes on a loaded machine, far below
// ctest's time-out.
constexpr std::chrono::milliseconds kChildTimeLimit{180000};

// Sets the limit above for its life (tests of the limit itself).
class ChildTimeLimitGuard {
public:
    explicit ChildTimeLimitGuard(std::chrono::milliseconds limit);
    ~ChildTimeLimitGuard();
    ChildTimeLimitGuard(const ChildTimeLimitGuard&) = delete;
    ChildTimeLimitGuard& operator=(const ChildTimeLimitGuard&) = delete;

private:
    std::chrono::milliseconds saved_;
};

// Runs fn in a forked child with stdout and stderr captured. When fn
// returns, the child ends with exit(<return value>), so atexit handlers and
// static destructors run as in a real program end.
ChildResult runInChild(const std::function<int()>& fn);

// Runs a program with arguments, an optional stdin text and extra
// environment entries ("NAME=value"; "NAME=" with no '=' value removes it).
ChildResult runProgram(const std::string& path, const std::vector<std::string>& args,
                       const std::string& stdinText = {}, const std::vector<std::string>& env = {});

// Runs a program as runProgram does, under a file size limit of `bytes`
// (RLIMIT_FSIZE) and with SIGXFSZ (and SIGPIPE) at its default action and
// not blocked, as a shell leaves it after `ulimit -f`, whatever this
// process has set.
ChildResult runProgramUnderFileSizeLimit(uint64_t bytes, const std::string& path,
                                         const std::vector<std::string>& args,
                                         const std::string& stdinText = {},
                                         const std::vector<std::string>& env = {});

// Runs a program as runProgramUnderFileSizeLimit does (a limit of 0: none,
// the signals at their default all the same), with standard output on the
// caller's descriptor instead of a captured file: `out` of the result
// stays empty.
ChildResult runProgramWithStdout(int stdoutFd, uint64_t fileSizeLimit, const std::string& path,
                                 const std::vector<std::string>& args, const std::string& stdinText = {});

// Redirects fd 2 into a temporary file until finish() (or destruction).
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Restores fd 2 and returns what was written meanwhile.
    std::string finish();

private:
    int savedFd_ = -1;
    int fileFd_ = -1;
};

// Whole contents of a file ("" when missing); writes a file.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// Whether the name exists; a dangling symbolic link counts.
bool pathExists(const std::string& path);

// Checks `done` every 10 ms until it holds or `limit` has passed; whether it
// held. For waits on another process: the limit only ends a wait for what
// never comes, and is far above what a loaded machine takes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The id of a child process that has ended and been reaped.
int32_t deadPid();

// A loopback TCP port where nobody listens, for the life of the object: a
// socket is bound to it and never listens, so a connect to it is refused,
// and no other socket (a neighbouring test's listener) can take the port
// meanwhile, as one could once the port's socket were closed.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // The port (0 when no socket could be bound).
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Puts a value into a process-wide slot (a hook) for its lifetime and the
// previous value back afterwards, also when the test stops early.
template <class T>
class ScopedHook {
public:
    ScopedHook(T& slot, T value) : slot_(slot), saved_(slot) { slot_ = value; }
    ~ScopedHook() { slot_ = saved_; }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    T& slot_;
    T saved_;
};

// Changes the current directory for the life of the object.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& dir);
    ~CwdGuard();
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::string saved_;
};

// Sets an environment variable (removes it when value is null) for the
// life of the object; the previous state is put back afterwards.
class EnvVar {
public:
    EnvVar(const char* name, const char* value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// The text of a string the host library allocated, which is then released
// with gen_free_hook: take() gives no value for a null pointer, takeString()
// gives "<null>".
std::optional<std::string> take(char* s);
std::string takeString(char* s);

// The descriptors this process has open (-1 when they cannot be listed),
// for tests that check a call closes what it opened.
int openDescriptorCount();

// The shared-memory segments /dev/shm/KVT_<key> (their paths), and of them
// those not in `before` that a process of id `pid` made: the program's
// output segment keys hold the low 16 bits of its process id.
std::vector<std::string> shmSegmentPaths();
std::vector<std::string> newSegmentsOfProcess(int pid, const std::vector<std::string>& before);

// Tests that need a file's permission bits to hold run that case in a child
// which, when the tests run as root, gives root up for the user and group
// 65534 (the usual unprivileged account). That user may not exist: a user
// namespace that maps only root has no 65534, and the switch fails there
// with EINVAL. unprivilegedUnavailable() tells, once per process, why such
// a child cannot be made ("" when it can, and when this process is not root
// and has nothing to give up); the case then skips with that reason.
std::string unprivilegedUnavailable();

// In the child: gives root up for user and group 65534 (nothing to do when
// this process is not root); false when the switch failed.
bool becomeUnprivileged();

// In a child: puts the process into a mount namespace of its own (as root,
// or as root of a user namespace of its own) and mounts an empty file
// system on /proc there, as a sandbox without /proc has it; false when
// that cannot be done here (the case then skips). Files of the test's
// folders stay reachable. leaveEmptyProc takes the empty /proc away again
// before the child ends (a sanitized build's leak checker reads /proc).
bool enterEmptyProc();
void leaveEmptyProc();
// In a child: a mount namespace of its own, as enterEmptyProc makes it,
// with a fresh tmpfs mounted on each of the folders given; false when that
// cannot be done here.
bool mountFreshFileSystems(const std::vector<std::string>& folders);

// A copy of a program in a fresh folder under /tmp that every user may
// enter, removed with the object: an unprivileged child runs the copy, as
// the program's own folder (a build folder in a checkout that only its
// owner may enter, such as one made by mktemp -d) can be closed to it. The
// copy needs only system libraries, as the program and the tools do.
class ReachableProgramCopy {
public:
    explicit ReachableProgramCopy(const std::string& program);
    ~ReachableProgramCopy();
    ReachableProgramCopy(const ReachableProgramCopy&) = delete;
    ReachableProgramCopy& operator=(const ReachableProgramCopy&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace kvt_test
