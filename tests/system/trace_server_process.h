// The test trace server (tests/tools/test_trace_server) as a child process
// of a system test: started with its options, its record read once it has
// ended.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace kvt_test {

// Reading a record: the lines that begin with a prefix, whether there is
// one, the value of "name=" in a line (up to the next blank; "" when
// absent), and a DecodeResponse's error_description (the rest of its line).
inline std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    return !linesWith(lines, prefix).empty();
}

inline std::string valueOf(const std::string& line, const std::string& name)
{
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

inline std::string errorOf(const std::string& line)
{
    const std::string key = " error_description=";
    const size_t at = line.find(key);
    return at == std::string::npos ? "" : line.substr(at + key.size());
}

// The test trace server as a child process, in this process's environment
// with the entries of env ("NAME=value") put in place of any of the same
// name.
class TraceServerProcess {
public:
    TraceServerProcess(const std::string& recordPath, std::vector<std::string> options,
                       const std::vector<std::string>& env = {})
        : recordPath_(recordPath)
    {
        std::vector<std::string> args = {KVT_TEST_TRACE_SERVER_PATH, "--record", recordPath, "--watchdog",
                                         "30"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=')) + "=";
            if (std::none_of(env.begin(), env.end(),
                             [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
                entries.push_back(entry);
        }
        entries.insert(entries.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~TraceServerProcess() { (void)finish(0); }
    TraceServerProcess(const TraceServerProcess&) = delete;
    TraceServerProcess& operator=(const TraceServerProcess&) = delete;

    // Waits (at most ms) for the end and returns the record lines.
    std::vector<std::string> finish(int ms = 10000)
    {
        if (pid_ > 0) {
            int status = 0;
            pid_t done = 0;
            for (int waited = 0; (done = waitpid(pid_, &status, WNOHANG)) == 0 && waited < ms; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done == 0) {
                // The watchdog's signal first: the server removes the raw
                // segments it made and ends; one that does not is killed.
                kill(pid_, SIGALRM);
                for (int waited = 0; (done = waitpid(pid_, &status, WNOHANG)) == 0 && waited < 2000;
                     waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (done == 0) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                }
            } else {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            pid_ = -1;
        }
        std::vector<std::string> out;
        std::istringstream in(kvt_test::readFile(recordPath_));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    int exitCode() const { return exitCode_; }
    // Sends the signal to the server while it runs (finish() then collects
    // it).
    void sendSignal(int sig)
    {
        if (pid_ > 0) kill(pid_, sig);
    }

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string recordPath_;
};

}  // namespace kvt_test
