/*
 * Provides process-level test helpers. Forked children write their output into unlinked temporary
 * files, which are read back after the child ends. waitChild bounds every wait by a process-wide
 * limit and kills a hanging child. Guards save some global state (the environment, the current
 * directory, fd 2, the time limit) in their constructor and put it back in their destructor.
 * Further helpers list shared-memory segments, drop root, and give a child its own mount
 * namespace.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shared/gen_alloc.h"
#include "shared/indgeninit.h"

extern char** environ;

namespace kvt_test {

namespace {

// The variables TempDirEnv saves and restores; the constructor sets each of them.
const char* const kEnvNames[] = {"HOME", "TMP", "TEMP", "TMPDIR", "KVT_VAL_CFG_DIR"};

int makeTempFile()
{
    char name[] = "/tmp/kvt_test_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // The name is removed at once, so the file vanishes when its last descriptor closes; a forked
    // child still shares it through the descriptor.
    unlink(name);
    return fd;
}

std::string slurpFd(int fd)
{
    std::string s;
    // The child's writes share this descriptor's file offset and leave it at the end, so reading
    // starts again from 0.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// Read by waitChild; ChildTimeLimitGuard changes it for the guard's lifetime.
std::chrono::milliseconds childTimeLimit = kChildTimeLimit;

// Waits for the child, at most childTimeLimit: one that has not ended by
// then hangs, and is ended with SIGKILL and reported as a test failure
// that names it, so that a hang fails its test long before ctest's time-out.
ChildResult waitChild(pid_t pid, int outFd, int errFd, const std::string& what)
{
    ChildResult r;
    r.pid = pid;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + childTimeLimit;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // The loop stops once the child is reaped, or on a waitpid error other than EINTR.
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            // A blocking wait after SIGKILL reaps the child, so it leaves no zombie; it is retried
            // when a signal interrupts it.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ADD_FAILURE() << what << " (process " << pid << ") did not end within " << childTimeLimit.count()
                          << " ms: it hangs, and was ended with SIGKILL";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Exactly one of exited/exitCode and signal is filled, according to how the child ended.
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    r.out = slurpFd(outFd);
    r.err = slurpFd(errFd);
    close(outFd);
    close(errFd);
    return r;
}

}  // namespace

// Guards must end in the reverse order of their start, since each restores the value it found.
ChildTimeLimitGuard::ChildTimeLimitGuard(std::chrono::milliseconds limit) : saved_(childTimeLimit)
{
    childTimeLimit = limit;
}

ChildTimeLimitGuard::~ChildTimeLimitGuard()
{
    childTimeLimit = saved_;
}

TempDirEnv::TempDirEnv()
{
    const char* base = "/tmp";
    std::string templ = std::string(base) + "/kvt_test_dir_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp replaces the XXXXXX in place, which is why the template is copied into a writable
    // buffer first.
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    root_ = buf.data();
    // Each pair records whether the variable was set and its old value, so an unset variable is
    // later removed rather than set to "".
    for (const char* name : kEnvNames) {
        const char* old = getenv(name);
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
    }
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/tmp");
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("TMP", (root_ + "/tmp").c_str(), 1);
    setenv("TEMP", (root_ + "/tmp").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    std::filesystem::create_directories(root_ + "/cfg");
    setenv("KVT_VAL_CFG_DIR", (root_ + "/cfg").c_str(), 1);
}

TempDirEnv::~TempDirEnv()
{
    // Restores in the order saved, and then removes the directory, ignoring errors.
    for (const auto& [name, val] : saved_) {
        if (val.first)
            setenv(name.c_str(), val.second.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string TempDirEnv::file(const std::string& rel) const
{
    return root_ + "/" + rel;
}

ChildResult runInChild(const std::function<int()>& fn)
{
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    int outFd = makeTempFile();
    int errFd = makeTempFile();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        int code = 0;
        try {
            code = fn();
        } catch (...) {
            // An exception escaping fn shows as exit code 250.
            code = 250;
        }
        exit(code);
    }
    return waitChild(pid, outFd, errFd, "a child process run by runInChild");
}

namespace {

// runProgram; a file size limit above 0 is set in the child before the exec,
// and a stdoutFd of 0 or above is the child's standard output instead of a
// captured file.
ChildResult runProgramLimited(uint64_t fileSizeLimit, const std::string& path,
                              const std::vector<std::string>& args, const std::string& stdinText,
                              const std::vector<std::string>& env, int stdoutFd = -1)
{
    int outFd = makeTempFile();
    int errFd = makeTempFile();
    int inFd = makeTempFile();
    // The stdin text is written to a temporary file and rewound, so the child reads it from the
    // start.
    if (!stdinText.empty() &&
        write(inFd, stdinText.data(), stdinText.size()) != static_cast<ssize_t>(stdinText.size()))
        throw std::runtime_error("write failed");
    lseek(inFd, 0, SEEK_SET);

    std::vector<std::string> envStore;
    // The child gets a copy of this process's environment, edited by the entries given.
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (const std::string& entry : env) {
        // The name is the text before the first '='; an entry with no '=' is a name only.
        std::string name = entry.substr(0, entry.find('='));
        // Every existing "NAME=" entry is dropped, so an entry replaces a variable rather than
        // duplicating it.
        std::erase_if(envStore,
                      [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; });
        // Only an entry with a non-empty value is added: "FOO=1" replaces FOO, while "FOO=" and
        // "FOO" both remove it.
        if (entry.find('=') != std::string::npos && entry.size() > name.size() + 1) envStore.push_back(entry);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inFd, 0);
        // With a caller's descriptor given, output goes there and the captured out file stays
        // empty.
        dup2(stdoutFd >= 0 ? stdoutFd : outFd, 1);
        dup2(errFd, 2);
        // The limit is set in the child only, after fork, so this process keeps its own limit.
        if (fileSizeLimit > 0) {
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            // Exit code 126 marks a failed setup in the child, and 127 a failed execve.
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        // A test of a failing write runs the program with the signals that
        // such a write raises at their default action, as a shell leaves them.
        if (fileSizeLimit > 0 || stdoutFd >= 0) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            sigset_t set;
            sigemptyset(&set);
            // execve keeps ignored signals ignored and keeps the blocked mask, so each listed
            // signal is reset to default and unblocked here.
            for (const int sig : gen_startup_ignored_signals) {
                if (sigaction(sig, &dfl, nullptr) != 0) _exit(126);
                sigaddset(&set, sig);
            }
            if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) _exit(126);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& s : envStore) envp.push_back(s.data());
        envp.push_back(nullptr);
        execve(path.c_str(), argv.data(), envp.data());
        // _exit skips this process's atexit handlers and stdio flushing, which belong to the
        // parent.
        _exit(127);
    }
    // The parent's copy of stdin is closed; the child has its own.
    close(inFd);
    return waitChild(pid, outFd, errFd, "the program " + path);
}

}  // namespace

ChildResult runProgram(const std::string& path, const std::vector<std::string>& args,
                       const std::string& stdinText, const std::vector<std::string>& env)
{
    return runProgramLimited(0, path, args, stdinText, env);
}

ChildResult runProgramUnderFileSizeLimit(uint64_t bytes, const std::string& path,
                                         const std::vector<std::string>& args, const std::string& stdinText,
                                         const std::vector<std::string>& env)
{
    return runProgramLimited(bytes, path, args, stdinText, env);
}

ChildResult runProgramWithStdout(int stdoutFd, uint64_t fileSizeLimit, const std::string& path,
                                 const std::vector<std::string>& args, const std::string& stdinText)
{
    return runProgramLimited(fileSizeLimit, path, args, stdinText, {}, stdoutFd);
}

StderrCapture::StderrCapture()
{
    // Flushing first sends earlier buffered output to the real fd 2 rather than into the capture.
    fflush(stderr);
    fileFd_ = makeTempFile();
    // The original fd 2 is kept in savedFd_ so that finish can put it back.
    savedFd_ = dup(2);
    dup2(fileFd_, 2);
}

StderrCapture::~StderrCapture()
{
    // Only a capture still running is finished; after finish, savedFd_ is -1.
    if (savedFd_ >= 0) finish();
}

std::string StderrCapture::finish()
{
    // A second finish returns "" and does nothing.
    if (savedFd_ < 0) return {};
    fflush(stderr);
    // fd 2 is restored before the file is read, so the reading writes nothing into the capture.
    dup2(savedFd_, 2);
    close(savedFd_);
    savedFd_ = -1;
    std::string s = slurpFd(fileFd_);
    close(fileFd_);
    fileFd_ = -1;
    return s;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool pathExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // done is checked before the deadline, so a limit of 0 still checks once.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int32_t deadPid()
{
    // The child ends at once and is reaped, so its id names no process until the system reuses it.
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<int32_t>(child);
}

RefusingPort::RefusingPort()
{
    // SOCK_CLOEXEC keeps programs run by the tests from inheriting the socket.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so bind picks a free port, and getsockname reads which port it
    // chose.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0) close(fd_);
}

CwdGuard::CwdGuard(const std::string& dir)
{
    char buf[4096];
    // When getcwd fails, the destructor returns to "/".
    saved_ = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
}

CwdGuard::~CwdGuard()
{
    EXPECT_EQ(chdir(saved_.c_str()), 0) << saved_;
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name)
{
    const char* old = getenv(name);
    // had_ tells an unset variable from an empty one, so the destructor restores the exact earlier
    // state.
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

EnvVar::~EnvVar()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::optional<std::string> take(char* s)
{
    if (!s) return std::nullopt;
    // The text is copied before the pointer is released.
    std::string r(s);
    gen_free_hook(s);
    return r;
}

std::string takeString(char* s)
{
    return take(s).value_or("<null>");
}

int openDescriptorCount()
{
    int n = 0;
    // The count includes "." and "..", and the descriptor opendir itself holds, so only
    // differences between two counts are meaningful.
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

std::vector<std::string> shmSegmentPaths()
{
    std::vector<std::string> paths;
    DIR* d = opendir("/dev/shm");
    if (!d) return paths;
    while (const dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "KVT_", 4) == 0) paths.push_back(std::string("/dev/shm/") + e->d_name);
    closedir(d);
    return paths;
}

std::vector<std::string> newSegmentsOfProcess(int pid, const std::vector<std::string>& before)
{
    std::vector<std::string> made;
    for (const std::string& path : shmSegmentPaths()) {
        // What follows the prefix must be all digits; other names are skipped.
        const std::string digits = path.substr(std::strlen("/dev/shm/KVT_"));
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const unsigned long long key = std::strtoull(digits.c_str(), nullptr, 10);
        // For pid 70000 the low 16 bits are 4464, so key 332144 (5 × 65536 + 4464) matches it.
        if ((key & 0xFFFFu) != (static_cast<unsigned>(pid) & 0xFFFFu)) continue;
        if (std::find(before.begin(), before.end(), path) == before.end()) made.push_back(path);
    }
    return made;
}

namespace {

constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;

}  // namespace

bool becomeUnprivileged()
{
    if (geteuid() != 0) return true;
    // The group is changed first, since after setuid a process that is no longer root cannot
    // change its group.
    return setgid(kUnprivilegedGroup) == 0 && setuid(kUnprivilegedUser) == 0;
}

namespace {

bool writeWhole(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A mount namespace of the process's own, whose mounts reach no other.
bool ownMountNamespace()
{
    // Without the right to unshare mounts, a new user namespace is made in which this process is
    // root, with its own uid and gid mapped to 0.
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // setgroups must be set to "deny" before an unprivileged process may write gid_map.
        if (!writeWhole("/proc/self/setgroups", "deny") ||
            !writeWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Making every mount private recursively keeps the later mounts from propagating outside this
    // namespace.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

bool enterEmptyProc()
{
    // A 16 KiB tmpfs hides the real /proc in this namespace only.
    return ownMountNamespace() && mount("none", "/proc", "tmpfs", 0, "size=16k") == 0;
}

void leaveEmptyProc()
{
    // MNT_DETACH unmounts lazily; a failure is ignored.
    static_cast<void>(umount2("/proc", MNT_DETACH));
}

bool mountFreshFileSystems(const std::vector<std::string>& folders)
{
    if (!ownMountNamespace()) return false;
    // Stops at the first folder that fails, leaving the earlier mounts in place.
    for (const std::string& folder : folders)
        if (mount("none", folder.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    return true;
}

std::string unprivilegedUnavailable()
{
    // The static is computed once per process, on the first call.
    static const std::string reason = [] {
        if (geteuid() != 0) return std::string();
        // The child says which call failed, and ends with its errno.
        const ChildResult r = runInChild([] {
            const char* call = "setgid(65534)";
            if (setgid(kUnprivilegedGroup) == 0) {
                call = "setuid(65534)";
                if (setuid(kUnprivilegedUser) == 0) return 0;
            }
            const int error = errno;
            printf("%s: %s", call, strerror(error));
            // The exit code carries errno when it fits in 1 to 255, and 255 otherwise, so the
            // parent can test for EINVAL.
            return error > 0 && error < 256 ? error : 255;
        });
        // An empty reason means an unprivileged child can be made.
        if (r.exited && r.exitCode == 0) return std::string();
        std::string why = "root cannot become user 65534 here (" + r.out + ")";
        if (r.exited && r.exitCode == EINVAL) why += ": no such user in this user namespace";
        return why;
    }();
    return reason;
}

ReachableProgramCopy::ReachableProgramCopy(const std::string& program)
{
    char templ[] = "/tmp/kvt_test_program_XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    // mkdtemp makes the folder 0700; 0755 lets any user enter it and run the copy.
    chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/" + std::filesystem::path(program).filename().string();
    // copy_file throws when the copy cannot be made; the folder made above then stays behind.
    std::filesystem::copy_file(program, path_);
    chmod(path_.c_str(), 0755);
}

ReachableProgramCopy::~ReachableProgramCopy()
{
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace kvt_test
