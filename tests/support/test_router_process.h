// The test router (tests/tools/test_router) as a child process: started
// with its options, its port read from the port file it writes, its record
// read once it has ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvt_test {

class TestRouterProcess {
public:
    // Starts the router (path to kvt_test_router) with these options; the
    // port file and record go to dir. A watchdog option is added when none
    // is given.
    TestRouterProcess(const std::string& path, const std::string& dir,
                      const std::vector<std::string>& options);
    ~TestRouterProcess();
    TestRouterProcess(const TestRouterProcess&) = delete;
    TestRouterProcess& operator=(const TestRouterProcess&) = delete;

    // The port it listens on (0 when it did not start).
    int port() const { return port_; }
    // Waits for the router to end (at most ms) and returns its record;
    // a router still running then is killed.
    std::string finish(int ms = 10000);
    // The router's exit code after finish (-1 when it was killed).
    int exitCode() const { return exitCode_; }
    // The record lines after finish.
    std::vector<std::string> lines() const;
    // The record as far as the router has written it (while it runs).
    std::string recordSoFar() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int exitCode_ = -1;
    std::string record_;
    std::string recordPath_;
};

}  // namespace kvt_test
