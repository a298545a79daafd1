// Service mode: what a trace server names or makes never holds the process,
// and every Decode it sends gets exactly one DecodeResponse that says what
// was done: a FIFO where a segment or the output file should be, an output
// file that cannot be opened or written, Decodes pending when an Initialize
// replaces the decoder, and a Decode before any Initialize. The program, the
// test router and the test trace server each run in a process of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_router_process.h"
#include "support/test_support.h"
#include "system/trace_server_process.h"

namespace {

using Strings = std::vector<std::string>;
using kvt_test::errorOf;
using kvt_test::linesWith;
using kvt_test::valueOf;

const std::string kGolden = std::string(KVT_TEST_SOURCE_DIR) + "/tests/golden/";
const char kCase[] = "two_decodes_cookies";

// One session over a direct connection: the router, the trace server (the
// golden case's two blocks, the given output file and options) and the
// program, which must end by itself.
struct Session {
    Session(const std::string& output, const Strings& traceOptions)
    {
        router = std::make_unique<kvt_test::TestRouterProcess>(
            KVT_TEST_ROUTER_PATH, env.path(),
            Strings{"--trace-port-file", env.file("trace.port"), "--direct-port-file",
                    env.file("direct.port")});
        Strings to = {"--connect-port-file",
                      env.file("trace.port"),
                      "--listen-port-file",
                      env.file("direct.port"),
                      "--output-file",
                      output.empty() ? env.file("stm_output.bin") : output,
                      "--data",
                      kGolden + kCase + "/transcript/data.bin"};
        to.insert(to.end(), traceOptions.begin(), traceOptions.end());
        server = std::make_unique<kvt_test::TraceServerProcess>(env.file("trace.record"), to);
    }
    void run()
    {
        result = kvt_test::runProgram(
            "/usr/bin/timeout",
            {"-s", "KILL", "60", KVT_PROGRAM_PATH, "-connect_servicerouter", std::to_string(router->port())});
        traceLines = server->finish();
        router->finish();
        responses = linesWith(traceLines, "DecodeResponse");
    }

    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd{env.path()};
    std::unique_ptr<kvt_test::TestRouterProcess> router;
    std::unique_ptr<kvt_test::TraceServerProcess> server;
    kvt_test::ChildResult result;
    Strings traceLines, responses;
};

// The session's own two Decodes (the last two answers) decode as usual.
void expectSessionDecoded(const Session& s, const std::string& output)
{
    ASSERT_GE(s.responses.size(), 2u) << testing::PrintToString(s.traceLines);
    for (size_t i = 0; i < 2; ++i) {
        const std::string& r = s.responses[s.responses.size() - 2 + i];
        EXPECT_EQ(valueOf(r, "stop_reason"), i == 1 ? "0x1" : "0x0") << r;
        EXPECT_EQ(errorOf(r), "null") << r;
    }
    EXPECT_EQ(linesWith(s.traceLines, "SESSION DONE").size(), 1u);
    EXPECT_EQ(output, kvt_test::readFile(kGolden + kCase + "/expected/stm_output.bin"));
}

}  // namespace

// A raw segment name that the trace server made a FIFO (nobody writes it):
// that Decode is answered at once with stop reason 3 and the reason, and the
// session goes on.
TEST(ServiceAnswers, ASegmentNameThatIsAFifoFailsThatDecodeAtOnce)
{
    Session s("", {"--fifo-segment"});
    s.run();
    EXPECT_TRUE(s.result.exited);
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    ASSERT_EQ(s.responses.size(), 3u) << testing::PrintToString(s.traceLines);
    EXPECT_EQ(valueOf(s.responses[0], "stop_reason"), "0x3") << s.responses[0];
    const std::string error = errorOf(s.responses[0]);
    EXPECT_EQ(error.rfind("Decode shmget failed: key ", 0), 0u) << error;
    EXPECT_NE(error.find(", /dev/shm/KVT_"), std::string::npos) << error;
    EXPECT_EQ(error.substr(error.rfind(": ")), ": not a regular file") << error;
    expectSessionDecoded(s, kvt_test::readFile(s.env.file("stm_output.bin")));
}

// "STM Output File" naming what cannot take the output: every Decode is
// answered with stop reason 3 and a text that names the file and the
// system's reason, no ".ready" marker claims the file complete, and the
// process ends as usual (a FIFO without a reader does not hold it).
TEST(ServiceAnswers, AnOutputFileThatCannotBeOpenedOrWrittenFailsEveryDecode)
{
    kvt_test::TempDirEnv dirs;
    const std::string fifo = dirs.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dirs.file("no/such/dir/stm.bin");
    struct Case {
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {"/dev/full", "Unable to write /dev/full: No space left on device"},
        {missing, "Unable to open " + missing + ": No such file or directory"},
        {dirs.path(), "Unable to open " + dirs.path() + ": Is a directory"},
        {fifo, "Unable to open " + fifo + ": No such device or address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Session s(c.output, {});
        s.run();
        EXPECT_TRUE(s.result.exited);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        ASSERT_EQ(s.responses.size(), 2u) << testing::PrintToString(s.traceLines);
        for (const std::string& r : s.responses) {
            EXPECT_EQ(valueOf(r, "stop_reason"), "0x3") << r;
            EXPECT_EQ(errorOf(r), c.error) << r;
        }
        EXPECT_EQ(linesWith(s.traceLines, "SESSION DONE").size(), 1u);
        EXPECT_FALSE(kvt_test::pathExists(c.output + ".ready"));
    }
}

// A FIFO with a reader takes the output as a file would.
TEST(ServiceAnswers, AnOutputFifoWithAReaderGetsTheOutput)
{
    kvt_test::TempDirEnv dirs;
    const std::string fifo = dirs.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader is there before the program opens the FIFO; it reads until
    // the session has ended and the program has closed its end.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<bool> ended{false};
    std::string got;
    std::thread drain([&] {
        char buf[65536];
        while (true) {
            const ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 && ended) break;
            pollfd p{reader, POLLIN, 0};
            (void)poll(&p, 1, 100);
        }
    });
    Session s(fifo, {});
    s.run();
    ended = true;
    drain.join();
    close(reader);
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    ASSERT_EQ(s.responses.size(), 2u) << testing::PrintToString(s.traceLines);
    expectSessionDecoded(s, got);
}

// Decodes that no decoder runs are still answered once each, naming no
// output buffer (all ones) but the reason: three Decodes pending when an
// Initialize replaces the decoder (answered before the Initialize's reply;
// the Decode after it is decoded), and a Decode before any Initialize.
TEST(ServiceAnswers, DecodesThatNoDecoderRunsAreAnsweredOnceEach)
{
    struct Case {
        const char* label;
        Strings traceOptions;
        size_t answers;    // DecodeResponses in all
        size_t cancelled;  // of them first, without a decode
        const char* error;
    };
    const Case cases[] = {
        {"three behind an Initialize",
         {"--initialize-behind", "3"},
         4,
         3,
         "Decode not run: an Initialize replaced the decoder before its turn came"},
        {"before Initialize", {"--decode-first"}, 3, 1, "Decode before a successful Initialize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s("", c.traceOptions);
        s.run();
        EXPECT_TRUE(s.result.exited);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        ASSERT_EQ(s.responses.size(), c.answers) << testing::PrintToString(s.traceLines);
        for (size_t i = 0; i < c.answers; ++i) {
            SCOPED_TRACE(s.responses[i]);
            if (i < c.cancelled) {
                EXPECT_EQ(valueOf(s.responses[i], "stop_reason"), "0x3");
                EXPECT_EQ(valueOf(s.responses[i], "shm_key"), "0xffffffff");
                EXPECT_EQ(errorOf(s.responses[i]), c.error);
            } else {
                EXPECT_NE(errorOf(s.responses[i]), c.error);
            }
        }
        EXPECT_EQ(linesWith(s.traceLines, "SESSION DONE").size(), 1u);
        if (c.cancelled == 3) {
            // The order on the wire: the three answers, the Initialize's
            // reply, then the answer of the Decode behind it.
            size_t reply = 0, seen = 0;
            for (const std::string& l : s.traceLines) {
                if (l.rfind("DecodeResponse", 0) == 0) ++seen;
                if (l.rfind("INITIALIZE REPLY result=0x1", 0) == 0) reply = seen + 1;
            }
            EXPECT_EQ(reply, 4u) << testing::PrintToString(s.traceLines);
        }
    }
}
