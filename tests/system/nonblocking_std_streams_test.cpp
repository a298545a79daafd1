// Direct mode and a replay whose standard output (and, with `2>&1`,
// standard error) is a pipe whose open file another process has made
// non-blocking, with a reader that comes late: a write the pipe has no room
// for waits until the reader takes bytes, as on a blocking pipe, so every
// answer and every line arrives and the run ends as usual.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/transcript.h"
#include "support/shm_key_text.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using Strings = std::vector<std::string>;

std::string sampleFile(const std::string& name)
{
    return kvt_test::readFile(std::string(KVT_TEST_SOURCE_DIR) + "/samples/stm_demo/" + name);
}

// The bundled sample's init file with its STM output file `output`.
std::string sampleInit(const std::string& output)
{
    std::string init = sampleFile("init.json");
    const std::string name = "\"stm_output.bin\"";
    for (size_t at = init.find(name); at != std::string::npos; at = init.find(name, at + 1))
        init.replace(at, name.size(), "\"" + output + "\"");
    return init;
}

// Every Decode of `messages` with a member the decoder does not read, so
// that each draws a warning on standard error beside its answers.
std::string withUnreadMember(std::string messages)
{
    const std::string params = "\"params\":{";
    for (size_t at = messages.find(params); at != std::string::npos; at = messages.find(params, at + 1))
        messages.insert(at + params.size(), "\"colour\":1,");
    return messages;
}

// The bytes of a text but its digits, sorted: the same for two runs whose
// standard output and error went into one pipe, however their writes
// interleaved and whatever output segment keys (digits of the process id)
// their answers name.
std::string bytesButDigits(const std::string& text)
{
    std::string bytes;
    std::copy_if(text.begin(), text.end(), std::back_inserter(bytes),
                 [](char c) { return c < '0' || c > '9'; });
    std::sort(bytes.begin(), bytes.end());
    return bytes;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct LateRun {
    bool exited = false;
    int exitCode = -1;
    std::string pipe;  // what the reader took from standard output's pipe
};

// Runs the program with standard input from `input` and standard output on
// a pipe of one page whose open file is non-blocking; standard error goes
// into the same pipe (`2>&1`) or to the file `errFile`. The reader of the
// pipe (this test) begins to read only 1.5 s after the start, long after
// the pipe has filled, and then reads it to its end. With `fullAtStart`
// the pipe is filled before the program starts, so that its first write
// finds no room; the filler is not part of what the reader took.
LateRun runIntoLateNonBlockingPipe(const Strings& args, const std::string& input, bool errorToo,
                                   const std::string& errFile, bool fullAtStart = false)
{
    LateRun r;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return r;
    }
    (void)fcntl(p[1], F_SETPIPE_SZ, 4096);
    // On the open file, so the program's descriptors 1 (and 2) share it.
    const int flags = fcntl(p[1], F_GETFL);
    EXPECT_EQ(fcntl(p[1], F_SETFL, flags | O_NONBLOCK), 0);
    size_t filler = 0;
    if (fullAtStart) {
        const std::string block(512, 'x');
        for (ssize_t n = 0; (n = write(p[1], block.data(), block.size())) > 0;)
            filler += static_cast<size_t>(n);
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, p[1], 1);
    if (errorToo)
        posix_spawn_file_actions_adddup2(&files, p[1], 2);
    else
        posix_spawn_file_actions_addopen(&files, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = KVT_PROGRAM_PATH;
    Strings copies = args;
    std::vector<char*> argv{program.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(p[1]);
    if (spawned != 0) {
        close(p[0]);
        ADD_FAILURE() << "posix_spawn: " << spawned;
        return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // To the pipe's end; a program that never ends it is taken to hang.
    const auto until = std::chrono::steady_clock::now() + kvt_test::kChildTimeLimit;
    char buf[65536];
    for (;;) {
        pollfd in{p[0], POLLIN, 0};
        if (poll(&in, 1, 100) == 0) {
            if (std::chrono::steady_clock::now() < until) continue;
            kill(pid, SIGKILL);
            ADD_FAILURE()
                << "the program did not end its standard output: it hangs, and was ended with SIGKILL";
            break;
        }
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.pipe.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    if (r.pipe.compare(0, filler, std::string(filler, 'x')) == 0)
        r.pipe.erase(0, filler);
    else
        ADD_FAILURE() << "the filler of the pipe did not come first";
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exited = WIFEXITED(status);
    r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

// Direct mode with 2,000 Decodes (of a segment that does not exist: each is
// answered at once with the error, and draws a warning on standard error),
// and a replay of 400 Decodes, each with a warning too: far more than the
// pipe holds before its reader comes. Every answer and every warning
// arrives, as in a run with plain files, nothing is said about a failed
// write, and the run ends with 0; with standard error in the same pipe too.
TEST(NonBlockingStdStreams, ALateReaderOfANonBlockingStandardOutputGetsEveryAnswer)
{
    kvt_test::TempDirEnv env;
    const std::string output = env.file("stm.bin");
    const std::string init = sampleInit(output);
    kvt_test::writeFile(env.file("init.json"), init);
    std::string decodes;
    for (int i = 0; i < 2000; ++i) decodes += "{\"msg\":\"Decode\",\"params\":{\"shm_key\":7}}\n";
    kvt_test::writeFile(env.file("direct.json"), withUnreadMember(decodes));
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37);
    const std::string dir = env.file("rec");
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(stm_test::writeTranscriptDir(dir, init, {block}, 400));
    kvt_test::writeFile(dir + "/messages.json", withUnreadMember(kvt_test::readFile(dir + "/messages.json")));
    kvt_test::writeFile(env.file("empty.json"), "");

    const struct Mode {
        const char* name;
        Strings args;
        std::string input;
        size_t answers;  // DecodeResponse lines
    } modes[] = {
        {"direct mode", {"-init_file", env.file("init.json")}, env.file("direct.json"), 2000},
        {"replay", {"-replay", dir}, env.file("empty.json"), 400},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        // The same run with its standard streams on files.
        const kvt_test::ChildResult plain =
            kvt_test::runProgram(KVT_PROGRAM_PATH, m.args, kvt_test::readFile(m.input));
        ASSERT_TRUE(plain.exited);
        ASSERT_EQ(plain.exitCode, 0) << plain.err;
        ASSERT_EQ(count(plain.out, "\"msg\" : \"DecodeResponse\""), m.answers);
        ASSERT_EQ(count(plain.err, "Decode member named \"colour\""), m.answers) << plain.err;
        const std::string decoded = kvt_test::readFile(output);
        for (const bool errorToo : {false, true}) {
            SCOPED_TRACE(errorToo ? "standard error in the pipe too" : "standard error on a file");
            std::filesystem::remove(output);
            const std::string errFile = env.file("err.txt");
            const LateRun r = runIntoLateNonBlockingPipe(m.args, m.input, errorToo, errFile);
            ASSERT_TRUE(r.exited);
            EXPECT_EQ(r.exitCode, 0);
            const std::string err = errorToo ? r.pipe : kvt_test::readFile(errFile);
            EXPECT_EQ(count(err, "Unable to write"), 0u);
            if (errorToo) {
                EXPECT_EQ(count(r.pipe, "\n"), count(plain.out + plain.err, "\n"));
                EXPECT_TRUE(bytesButDigits(r.pipe) == bytesButDigits(plain.out + plain.err))
                    << r.pipe.size() << " bytes arrived of " << plain.out.size() + plain.err.size();
            } else {
                EXPECT_EQ(count(r.pipe, "\"msg\" : \"DecodeResponse\""), m.answers);
                EXPECT_TRUE(kvt_test::withoutKeys(r.pipe) == kvt_test::withoutKeys(plain.out))
                    << r.pipe.size() << " bytes arrived of " << plain.out.size();
                EXPECT_TRUE(err == plain.err) << err.size() << " bytes said of " << plain.err.size();
            }
            EXPECT_EQ(kvt_test::readFile(output), decoded);
        }
    }
}

// The texts of the entry that are written once, at start (the version
// information, the line of an init file that cannot be used, the
// standalone line), into a non-blocking pipe that is full when the program
// starts: each waits for the late reader, arrives whole, and the status is
// that of a run whose reader was there.
TEST(NonBlockingStdStreams, TheEntrysTextsWaitForAFullNonBlockingStandardOutput)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("empty.json"), "");
    const std::string missing = env.file("missing.json");
    const struct Case {
        const char* name;
        Strings args;
        std::string text;
    } cases[] = {
        {"version information", {"-XTracePluginVersionInfo"}, "{  }\n"},
        {"init file that cannot be used", {"-init_file", missing}, "Failed to initialize from " + missing},
        {"standalone", {}, "Error: traceplugin_stm may not be run as a standalone program.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string errFile = env.file("err.txt");
        const LateRun r = runIntoLateNonBlockingPipe(c.args, env.file("empty.json"), false, errFile, true);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.pipe, c.text);
        EXPECT_EQ(count(kvt_test::readFile(errFile), "Unable to write"), 0u) << kvt_test::readFile(errFile);
    }
}
