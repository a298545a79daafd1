// Service mode and the program's own output segments, with the test router
// and the test trace server each in a process of their own: a trace server
// that keeps both output buffers, output segments that cannot be made, or
// an output file that meets the file size limit, fail requests and not the
// process; a signal or a crash that ends the process removes its output
// segments.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/transcript.h"
#include "support/test_router_process.h"
#include "support/test_support.h"
#include "system/trace_server_process.h"

extern char** environ;

namespace {

using Strings = std::vector<std::string>;
using kvt_test::errorOf;
using kvt_test::linesWith;
using kvt_test::valueOf;

const std::string kData =
    std::string(KVT_TEST_SOURCE_DIR) + "/tests/golden/two_decodes_cookies/transcript/data.bin";

bool segmentExists(const std::string& hexKey)
{
    struct stat st {};
    return stat(("/dev/shm/KVT_" + std::to_string(std::stoul(hexKey, nullptr, 16))).c_str(), &st) == 0;
}

// The router and the trace server (with its options, over the two blocks
// of a golden case) in a private directory.
struct Peers {
    explicit Peers(const Strings& traceOptions)
    {
        router = std::make_unique<kvt_test::TestRouterProcess>(
            KVT_TEST_ROUTER_PATH, env.path(), Strings{"--trace-port-file", env.file("trace.port")});
        Strings to = {"--connect-port-file",
                      env.file("trace.port"),
                      "--output-file",
                      env.file("stm_output.bin"),
                      "--data",
                      kData};
        to.insert(to.end(), traceOptions.begin(), traceOptions.end());
        server = std::make_unique<kvt_test::TraceServerProcess>(env.file("trace.record"), to);
    }
    std::string port() const { return std::to_string(router->port()); }
    // The program's arguments for this router.
    Strings programArgs() const { return {KVT_PROGRAM_PATH, "-connect_servicerouter", port()}; }
    // Ends both peers; the trace server's record.
    Strings finish()
    {
        Strings lines = server->finish();
        router->finish();
        return lines;
    }

    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd{env.path()};
    std::unique_ptr<kvt_test::TestRouterProcess> router;
    std::unique_ptr<kvt_test::TraceServerProcess> server;
};

// Runs the program to its end; with a file size limit above 0, under that
// limit with SIGXFSZ at its default action (as a shell leaves it after
// `ulimit -f`).
kvt_test::ChildResult runProgramWith(uint64_t fileSizeLimit, const Strings& args)
{
    const Strings rest(args.begin() + 1, args.end());
    if (fileSizeLimit == 0) return kvt_test::runProgram(args[0], rest);
    return kvt_test::runProgramUnderFileSizeLimit(fileSizeLimit, args[0], rest);
}

// A trace server of version 8 that keeps the two output buffers of its
// first two responses: the third Decode finds neither free and fails with
// the text of that fault (a response that names no buffer), and the process
// goes on: given the buffers back, the fourth Decode is decoded.
TEST(ServiceOutputSegments, BothBuffersHeldFailsThatDecodeAndTheProcessGoesOn)
{
    Peers peers({"--traceserv-version", "8", "--hold-shm-done", "2", "--rounds", "2"});
    ASSERT_NE(peers.router->port(), 0);
    const kvt_test::ChildResult r = runProgramWith(0, peers.programArgs());
    const Strings lines = peers.finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Strings responses = linesWith(lines, "DecodeResponse");
    ASSERT_EQ(responses.size(), 4u) << testing::PrintToString(lines);
    const std::string held[2] = {valueOf(responses[0], "shm_key"), valueOf(responses[1], "shm_key")};
    EXPECT_NE(held[0], held[1]);
    EXPECT_EQ(valueOf(responses[2], "stop_reason"), "0x3");
    EXPECT_EQ(errorOf(responses[2]), "No available output buffers");
    EXPECT_EQ(valueOf(responses[2], "shm_key"), "0xffffffff");
    EXPECT_EQ(valueOf(responses[2], "num_packets"), "0x0");
    EXPECT_EQ(valueOf(responses[3], "stop_reason"), "0x1");
    EXPECT_EQ(valueOf(responses[3], "error_description"), "null");
    const std::string again = valueOf(responses[3], "shm_key");
    EXPECT_TRUE(again == held[0] || again == held[1]) << again;
    EXPECT_EQ(linesWith(lines, "ShmDone sent").size(), 3u);
    EXPECT_FALSE(linesWith(lines, "SESSION DONE").empty());
}

// Output segments that cannot be made (a file size limit below their size,
// SIGXFSZ at its default action) fail every Decode with the reason, and the
// process ends normally when the trace server goes, leaving no segment.
TEST(ServiceOutputSegments, OutputSegmentThatCannotBeMadeFailsEachDecodeOnly)
{
    Peers peers({});
    ASSERT_NE(peers.router->port(), 0);
    const Strings before = kvt_test::shmSegmentPaths();
    // 2 MiB, below the 16 MiB output segments.
    const kvt_test::ChildResult r = runProgramWith(2 << 20, peers.programArgs());
    const Strings lines = peers.finish();
    const Strings left = kvt_test::newSegmentsOfProcess(r.pid, before);
    for (const std::string& path : left) unlink(path.c_str());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left) << " left in /dev/shm";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Strings responses = linesWith(lines, "DecodeResponse");
    ASSERT_EQ(responses.size(), 2u) << testing::PrintToString(lines);
    for (const std::string& response : responses) {
        EXPECT_EQ(valueOf(response, "stop_reason"), "0x3");
        EXPECT_EQ(errorOf(response), "TS_Packet_Buf::TS_Packet_Buf shmget failed: File too large");
        EXPECT_EQ(valueOf(response, "shm_key"), "0xffffffff");
    }
    EXPECT_FALSE(linesWith(lines, "SESSION DONE").empty());
}

// The program serving a trace server that stays connected: started, then
// ended from outside.
class ServingProgram {
public:
    explicit ServingProgram(const Strings& args)
    {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The ending signals start at their default action whatever this
        // test inherited (a shell's background job ignores SIGINT), since the
        // program keeps a signal that it finds ignored ignored.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~ServingProgram()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ServingProgram(const ServingProgram&) = delete;
    ServingProgram& operator=(const ServingProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Sends sig and waits (at most 20 s) for the end; the wait status, or
    // -1 when the program did not end (it is then killed).
    int endWith(int sig)
    {
        kill(pid_, sig);
        int status = 0;
        for (int waited = 0; waited < 20000; waited += 10) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

Strings fileLines(const std::string& path)
{
    Strings out;
    std::istringstream in(kvt_test::readFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Waits (at most 20 s) for a line that begins with prefix in the file.
bool awaitLine(const std::string& path, const std::string& prefix)
{
    for (int waited = 0; waited < 20000; waited += 10) {
        const std::string text = "\n" + kvt_test::readFile(path);
        if (text.find("\n" + prefix) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A serving process ended by SIGTERM, SIGINT or SIGHUP, or by a crash (a
// fault signal, which the crash reporter takes: it ends with exit code 1),
// removes both of its output segments and ends as that signal ends it. The
// trace server keeps the output buffer of its first Decode, so that the
// second uses the other one, and stays connected.
TEST(ServiceOutputSegments, SignalOrCrashRemovesTheOutputSegments)
{
    struct Case {
        const char* name;
        int sig;
        bool crash;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false},
        {"crash", SIGSEGV, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peers peers({"--hold-shm-done", "2", "--linger"});
        ASSERT_NE(peers.router->port(), 0);
        ServingProgram program(peers.programArgs());
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(awaitLine(peers.env.file("trace.record"), "SESSION DONE"))
            << kvt_test::readFile(peers.env.file("trace.record"));
        const Strings responses = linesWith(fileLines(peers.env.file("trace.record")), "DecodeResponse");
        ASSERT_EQ(responses.size(), 2u);
        Strings keys;
        for (const std::string& response : responses) keys.push_back(valueOf(response, "shm_key"));
        ASSERT_NE(keys[0], keys[1]);
        for (const std::string& key : keys) ASSERT_TRUE(segmentExists(key)) << key << " while serving";

        const int status = program.endWith(c.sig);
        ASSERT_NE(status, -1) << "the program did not end";
        if (c.crash) {
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 1);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.sig) << "ends as the signal ends a process";
        }
        for (const std::string& key : keys) EXPECT_FALSE(segmentExists(key)) << key << " left in /dev/shm";
        (void)peers.finish();
    }
}

// Service mode under a file size limit above the 16 MiB output segments
// and below the output file of one trace server (A), with SIGXFSZ at its
// default action as a shell leaves it: the write past the limit fails A's
// decode ("Unable to write F: File too large", stop reason 3 from that
// chunk on, no ".ready") and not the process. A's later chunks are
// answered; the next decodes, those of another connection (B) that was
// waiting beside A, are written whole with their ".ready"; the process
// ends normally and leaves none of its output segments in /dev/shm.
TEST(ServiceOutputSegments, AWritePastTheFileSizeLimitFailsThatDecodeOnly)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    std::mt19937 rng(89);
    std::vector<uint8_t> stream(4096);
    for (auto& b : stream) b = static_cast<uint8_t>(rng());
    // Frames of ID 0x10: A's 2 MiB block, decoded 12 times over in one
    // decode, writes some 22 MiB; B's 32 KiB block some 30 KiB per decode.
    const std::vector<uint8_t> big = stm_test::idPerFrame(2 << 20, {0x10}, stream);
    const std::vector<uint8_t> small = stm_test::idPerFrame(32 << 10, {0x10}, stream);
    for (const auto& [name, block] : {std::pair{"a.data", &big}, std::pair{"b.data", &small}}) {
        std::vector<uint8_t> data;
        stm_test::appendTranscriptBlock(data, *block);
        kvt_test::writeFile(env.file(name), std::string(data.begin(), data.end()));
    }
    constexpr uint64_t kLimit = 17 << 20;
    const std::string bigFile = env.file("big.bin");
    const std::string smallFile = env.file("small.bin");

    kvt_test::TestRouterProcess router(
        KVT_TEST_ROUTER_PATH, env.path(),
        {"--trace-port-file", env.file("a.port"), "--trace-port-file", env.file("b.port")});
    ASSERT_GT(router.port(), 0);
    kvt_test::TraceServerProcess a(
        env.file("a.record"),
        {"--connect-port-file", env.file("a.port"), "--rn", "500", "--output-file", bigFile, "--stm-id",
         "0x10", "--data", env.file("a.data"), "--rounds", "12", "--decode-start-file", env.file("a.go")});
    kvt_test::TraceServerProcess b(
        env.file("b.record"),
        {"--connect-port-file", env.file("b.port"), "--rn", "501", "--output-file", smallFile, "--stm-id",
         "0x10", "--data", env.file("b.data"), "--whole", "--rounds", "2", "--start-file", env.file("b.go")});
    const Strings before = kvt_test::shmSegmentPaths();
    kvt_test::ChildResult program;
    std::thread run([&] {
        program = runProgramWith(kLimit,
                                 {KVT_PROGRAM_PATH, "-connect_servicerouter", std::to_string(router.port())});
    });
    // A decodes once B's connection is being served too.
    EXPECT_TRUE(awaitLine(env.file("b.record"), "NEGOTIATED")) << kvt_test::readFile(env.file("b.record"));
    kvt_test::writeFile(env.file("a.go"), "");
    const Strings aLines = a.finish(30000);
    kvt_test::writeFile(env.file("b.go"), "");
    const Strings bLines = b.finish(30000);
    run.join();
    router.finish();

    const Strings left = kvt_test::newSegmentsOfProcess(program.pid, before);
    for (const std::string& path : left) unlink(path.c_str());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left) << " left in /dev/shm";

    EXPECT_TRUE(program.exited) << "ended by signal " << program.signal;
    EXPECT_EQ(program.exitCode, 0) << program.err;
    const Strings aAnswers = linesWith(aLines, "DecodeResponse");
    ASSERT_EQ(aAnswers.size(), 12u) << testing::PrintToString(aLines);
    EXPECT_TRUE(kvt_test::hasLine(aLines, "SESSION DONE"));
    size_t failed = 0;
    while (failed < aAnswers.size() && valueOf(aAnswers[failed], "stop_reason") == "0x0") ++failed;
    EXPECT_GT(failed, 0u);
    EXPECT_LT(failed, aAnswers.size()) << "no write failed";
    for (size_t k = failed; k < aAnswers.size(); ++k) {
        EXPECT_EQ(valueOf(aAnswers[k], "stop_reason"), "0x3") << aAnswers[k];
        EXPECT_EQ(errorOf(aAnswers[k]), "Unable to write " + bigFile + ": File too large") << aAnswers[k];
    }
    EXPECT_LE(std::filesystem::file_size(bigFile), kLimit);
    EXPECT_FALSE(kvt_test::pathExists(bigFile + ".ready"));

    const Strings bAnswers = linesWith(bLines, "DecodeResponse");
    ASSERT_EQ(bAnswers.size(), 2u) << testing::PrintToString(bLines);
    for (const std::string& answer : bAnswers) {
        EXPECT_EQ(valueOf(answer, "stop_reason"), "0x1") << answer;
        EXPECT_EQ(valueOf(answer, "error_description"), "null") << answer;
    }
    EXPECT_FALSE(kvt_test::readFile(smallFile).empty());
    EXPECT_TRUE(kvt_test::pathExists(smallFile + ".ready"));
}

}  // namespace
