// The program started with standard descriptors closed (as a shell's `<&-`,
// `>&-` and `2>&-` leave them): no descriptor of the program takes their
// numbers, a closed standard input is the end of the input, a closed
// standard output is a failed write of the answers and a closed standard
// error takes what is written there without a word.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/transcript.h"
#include "support/raw_trace_segment.h"
#include "support/test_router_process.h"
#include "support/test_support.h"
#include "system/trace_server_process.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kSample = std::string(KVT_TEST_SOURCE_DIR) + "/samples/stm_demo/";

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The text with the first `line` taken out.
std::string without(std::string text, const std::string& line)
{
    const size_t at = text.find(line);
    if (at != std::string::npos) text.erase(at, line.size());
    return text;
}

// Runs `program` with `args` in a child whose descriptors `closed` are
// closed between the fork and the exec; standard input is `inputFile`
// (/dev/null when empty) unless it is among them, and standard output and
// error are captured unless they are.
kvt_test::ChildResult runWithClosed(const std::string& program, const Strings& args,
                                    const std::set<int>& closed, const std::string& inputFile = {})
{
    return kvt_test::runInChild([&] {
        const int in = open(inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) return 91;
        if (in != 0) close(in);
        for (const int fd : closed) close(fd);
        Strings copies = args;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
}

}  // namespace

// Direct mode, a replay and the texts written outside the answers, each
// with a standard descriptor closed, against the same run with all three
// open: a closed standard input ends direct mode as empty input does; a
// closed standard output fails the answers once with the reason of a
// closed descriptor (direct mode ends with 2, a replay with 255, the
// version query with 2, the other texts with 0 as before) while the
// decodes still write their output file.
TEST(ClosedStandardStreams, DirectModeAndReplayTakeAClosedStreamAsItsUsualFailure)
{
    kvt_test::TempDirEnv env;
    // A copy of the sample recording whose STM output file is env's.
    const std::string rec = env.file("rec");
    const std::string output = env.file("stm.bin");
    std::filesystem::create_directories(rec);
    std::string init = kvt_test::readFile(kSample + "init.json");
    const std::string name = "\"stm_output.bin\"";
    for (size_t at = init.find(name); at != std::string::npos; at = init.find(name, at + 1))
        init.replace(at, name.size(), "\"" + output + "\"");
    kvt_test::writeFile(rec + "/init.json", init);
    for (const char* f : {"messages.json", "data.bin"})
        kvt_test::writeFile(rec + "/" + f, kvt_test::readFile(kSample + f));
    // Direct mode decodes the recording's blocks from segments of its own.
    const std::vector<std::vector<uint8_t>> blocks =
        stm_test::transcriptBlocks(kvt_test::readFile(kSample + "data.bin"));
    ASSERT_EQ(blocks.size(), 2u);
    const kvt_test::RawTraceSegment first(blocks[0]), second(blocks[1]);
    ASSERT_TRUE(first.ok() && second.ok());
    std::string messages = kvt_test::readFile(kSample + "messages.json");
    const std::string recorded = "\"shm_key\" : 1,";
    for (const uint32_t key : {first.key(), second.key()}) {
        const size_t at = messages.find(recorded);
        ASSERT_NE(at, std::string::npos) << messages;
        messages.replace(at, recorded.size(), "\"shm_key\" : " + std::to_string(key) + ",");
    }
    const std::string input = env.file("input.json");
    kvt_test::writeFile(input, messages);

    const std::string unable = "traceplugin_stm: error: Unable to write standard output: Bad file descriptor";
    const std::string answersLost = unable + "; the answers from there on are lost\n";
    const std::string textLost = unable + "\n";
    const struct Case {
        const char* name;
        Strings args;
        std::string input;  // standard input while it is open
        std::set<int> closed;
        bool decodes;      // writes the STM output file
        int status;        // with the descriptors closed
        std::string said;  // on standard error once, beside what a run with all open says
    } cases[] = {
        {"direct mode, standard input closed", {"-init_file", rec + "/init.json"}, "", {0}, false, 0, ""},
        {"direct mode, standard output closed",
         {"-init_file", rec + "/init.json"},
         input,
         {1},
         true,
         2,
         answersLost},
        {"replay, standard output closed", {"-replay", rec}, "", {1}, true, 255, answersLost},
        {"version query, standard output closed", {"-XTracePluginVersionInfo"}, "", {1}, false, 2, textLost},
        {"an init file that cannot be read, standard output closed",
         {"-init_file", env.file("missing.json")},
         "",
         {1},
         false,
         0,
         textLost},
        {"no arguments, standard output closed", {}, "", {1}, false, 0, textLost},
    };
    // Far above what a run takes; a run whose closed input never ends is
    // killed then and fails the case.
    const kvt_test::ChildTimeLimitGuard hangGuard(std::chrono::seconds(60));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(output);
        std::filesystem::remove(output + ".ready");
        const kvt_test::ChildResult open = runWithClosed(KVT_PROGRAM_PATH, c.args, {}, c.input);
        ASSERT_TRUE(open.exited) << "ended by signal " << open.signal;
        ASSERT_EQ(count(open.err, "Unable to write"), 0u) << open.err;
        const std::string decoded = kvt_test::readFile(output);
        if (c.decodes) {
            ASSERT_EQ(count(open.out, "\"msg\" : \"DecodeResponse\""), 2u) << open.out;
            ASSERT_FALSE(decoded.empty());
        }
        std::filesystem::remove(output);
        std::filesystem::remove(output + ".ready");

        const kvt_test::ChildResult r = runWithClosed(KVT_PROGRAM_PATH, c.args, c.closed, c.input);
        EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
        if (!r.exited) continue;
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        if (c.said.empty()) {
            EXPECT_EQ(open.exitCode, c.status);
            EXPECT_EQ(r.out, open.out);
            EXPECT_EQ(r.err, open.err);
        } else {
            EXPECT_EQ(count(r.err, "Unable to write"), 1u) << r.err;
            EXPECT_EQ(without(r.err, c.said), open.err) << r.err;
        }
        EXPECT_EQ(kvt_test::readFile(output), decoded);
        EXPECT_EQ(kvt_test::pathExists(output + ".ready"), c.decodes);
    }
}

// A service session as scripts/demo runs it (the test router, the test
// trace server with the sample's capture, then the program on the router's
// port), with standard output and error closed, and with all three
// closed: the trace server gets every answer and the output file is that
// of the session with all three open.
TEST(ClosedStandardStreams, AServiceSessionGetsEveryAnswerWithTheStandardStreamsClosed)
{
    struct Outcome {
        kvt_test::ChildResult program;
        Strings traceLines;
        int traceStatus = -1;
        std::string decoded;
        bool ready = false;
    };
    const auto session = [](const std::set<int>& closed) {
        kvt_test::TempDirEnv env;
        kvt_test::CwdGuard cwd(env.path());
        const std::string output = env.file("stm_output.bin");
        kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                           {"--trace-port-file", env.file("trace.port")});
        kvt_test::TraceServerProcess server(
            env.file("trace.record"),
            {"--connect-port-file", env.file("trace.port"), "--data", kSample + "data.bin", "--sink",
             "Trace Port", "--stm-id", "0x10", "--output-file", output});
        Outcome o;
        EXPECT_NE(router.port(), 0);
        o.program = runWithClosed(KVT_PROGRAM_PATH, {"-connect_servicerouter", std::to_string(router.port())},
                                  closed);
        o.traceLines = server.finish();
        o.traceStatus = server.exitCode();
        router.finish();
        o.decoded = kvt_test::readFile(output);
        o.ready = kvt_test::pathExists(output + ".ready");
        // The output segments' keys hold the program's process id.
        for (std::string& l : o.traceLines) {
            const std::string key = " shm_key=" + kvt_test::valueOf(l, "shm_key");
            if (const size_t at = l.find(key); at != std::string::npos) l.erase(at, key.size());
        }
        return o;
    };
    const Outcome open = session({});
    ASSERT_TRUE(open.program.exited);
    ASSERT_EQ(open.program.exitCode, 0) << open.program.err;
    ASSERT_EQ(kvt_test::linesWith(open.traceLines, "DecodeResponse").size(), 2u)
        << testing::PrintToString(open.traceLines);
    ASSERT_TRUE(kvt_test::hasLine(open.traceLines, "SESSION DONE"));
    ASSERT_FALSE(open.decoded.empty());
    ASSERT_TRUE(open.ready);
    const struct Case {
        const char* name;
        std::set<int> closed;
    } cases[] = {
        {"standard output and error closed", {1, 2}},
        {"all three closed", {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = session(c.closed);
        EXPECT_TRUE(r.program.exited) << "ended by signal " << r.program.signal;
        EXPECT_EQ(r.program.exitCode, 0);
        EXPECT_EQ(r.traceStatus, open.traceStatus);
        EXPECT_EQ(r.traceLines, open.traceLines);
        EXPECT_EQ(r.decoded, open.decoded);
        EXPECT_TRUE(r.ready);
    }
}
