#include "support/test_router_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace kvt_test {

TestRouterProcess::TestRouterProcess(const std::string& path, const std::string& dir,
                                     const std::vector<std::string>& options)
{
    static int serial = 0;
    const std::string base = dir + "/router" + std::to_string(++serial);
    const std::string portFile = base + ".port";
    recordPath_ = base + ".record";
    std::vector<std::string> args = {path, "--port-file", portFile, "--record", recordPath_};
    bool watchdog = false;
    for (const std::string& o : options) {
        args.push_back(o);
        if (o == "--watchdog") watchdog = true;
    }
    if (!watchdog) {
        args.push_back("--watchdog");
        args.push_back("30");
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // The router writes its port file (whole, by a rename) once it listens.
    // On a loaded machine its start may take seconds, so the wait ends on an
    // event, not a time: the file there, or the router ended without it (its
    // watchdog ends one that hangs). The bound only guards against a router
    // that neither writes nor ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (port_ == 0 && std::chrono::steady_clock::now() < until) {
        const std::string text = readFile(portFile);
        if (!text.empty()) port_ = atoi(text.c_str());
        if (port_ != 0) break;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            record_ = readFile(recordPath_);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TestRouterProcess::~TestRouterProcess()
{
    if (pid_ > 0) (void)finish(0);
}

std::string TestRouterProcess::finish(int ms)
{
    if (pid_ > 0) {
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; (done = waitpid(pid_, &status, WNOHANG)) == 0 && waited < ms; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exitCode_ = -1;
        } else {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
        record_ = readFile(recordPath_);
    }
    return record_;
}

std::vector<std::string> TestRouterProcess::lines() const
{
    std::vector<std::string> out;
    std::istringstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string TestRouterProcess::recordSoFar() const
{
    return readFile(recordPath_);
}

}  // namespace kvt_test
