// A named pipe (FIFO) as the STM output file, in a replay, in direct mode
// and in service mode, with an output of more than 3 MiB (a pipe holds
// 64 KiB): a reader that keeps up gets every byte a regular file gets, and
// the ".ready" marker; a reader that stops taking data fails the file after
// the documented 2 seconds, every Decode of the trace answered with stop
// reason 3 and a text that says so; an output larger than the writer's
// buffer to a device that takes nothing fails every Decode; a FIFO without
// a reader fails every Decode at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/transcript.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "support/raw_trace_segment.h"
#include "support/test_router_process.h"
#include "support/test_support.h"
#include "system/trace_server_process.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using kvt_test::errorOf;
using kvt_test::linesWith;
using kvt_test::valueOf;

constexpr uint8_t kId = 0x10;
constexpr size_t kBlocks = 3;

// The capture: three on-chip buffer blocks, each of about 1.1 MiB of frames
// that carry ID 0x10 (random bytes, a block of its own each), written whole
// to the output file (full output).
const std::vector<Bytes>& blocks()
{
    static const std::vector<Bytes> all = [] {
        std::vector<Bytes> b;
        std::mt19937 rng(651);
        for (size_t k = 0; k < kBlocks; ++k) {
            Bytes data((1u << 20) + 1000 * k);
            for (auto& x : data) x = static_cast<uint8_t>(rng());
            stm_test::FrameBuilder frames;
            frames.data(kId, data);
            b.push_back(frames.frames());
        }
        return b;
    }();
    return all;
}

// An init file for the STM decoder on an on-chip buffer writing the stream
// of ID 0x10 whole to `output`.
std::string initFile(const std::string& output)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", output.c_str(), false);
    items.addNum("STM CoreSight Id", kId, false);
    char* options = items.toJSONText();
    const std::string text = stm_test::initFileText(options);
    gen_free_hook(options);
    return text;
}

// The Decode of block k (in a segment of key `key` in direct mode).
std::string decodeLine(size_t k, uint32_t key = 1)
{
    stm_test::DecodeMessage d;
    d.shmKey = key;
    d.numPackets = d.maxPackets = blocks()[k].size();
    d.firstChunk = k == 0;
    d.realFirstChunk = k == 0;
    d.lastChunk = k + 1 == kBlocks;
    if (k > 0) d.startCookie = "{}";
    return stm_test::decodeMessageLine(d);
}

// A transcript of the capture in dir, its output file `output`; the data
// file is also what the test trace server reads.
void writeTranscript(const std::string& dir, const std::string& output)
{
    std::filesystem::create_directories(dir);
    kvt_test::writeFile(dir + "/init.json", initFile(output));
    Bytes data;
    std::string messages;
    for (size_t k = 0; k < kBlocks; ++k) {
        stm_test::appendTranscriptBlock(data, blocks()[k]);
        messages += decodeLine(k);
    }
    kvt_test::writeFile(dir + "/data.bin", std::string(data.begin(), data.end()));
    kvt_test::writeFile(dir + "/messages.json", messages);
}

// A FIFO at path with a reader in a thread of its own, opened before the
// program opens the FIFO; it takes what comes (or, with takesNothing,
// nothing) until finish(), then the rest up to the end.
class FifoReader {
public:
    FifoReader(const std::string& path, bool takesNothing)
    {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::thread([this, takesNothing] {
            std::vector<char> buf(1 << 16);
            while (true) {
                const bool ended = ended_;
                if (takesNothing && !ended) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                const ssize_t n = read(fd_, buf.data(), buf.size());
                if (n > 0) {
                    got_.append(buf.data(), static_cast<size_t>(n));
                    continue;
                }
                // No writer reads as the end: the end once the program is.
                if (n == 0 && ended) break;
                pollfd p{fd_, POLLIN, 0};
                (void)poll(&p, 1, 10);
            }
        });
    }
    ~FifoReader() { (void)finish(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    // What the reader got; called once the program has ended.
    std::string finish()
    {
        ended_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return got_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> ended_{false};
    std::thread thread_;
    std::string got_;
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What a run left: the program's result and its DecodeResponses' stop
// reasons and error texts, in order.
struct Decoded {
    kvt_test::ChildResult result;
    Strings stopReasons;
    Strings errors;
    bool sessionDone = true;  // service mode: the trace server finished its session
};

// The DecodeResponse lines of the direct front end (a replay or direct
// mode): their stop reasons and error texts ("null" for none).
void readDirectResponses(Decoded& run)
{
    const std::string& out = run.result.out;
    const std::string tag = "\"msg\" : \"DecodeResponse\"";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        const std::string line = out.substr(at, out.find('\n', at) - at);
        const std::string stop = "\"stop_reason\" : ";
        const size_t s = line.find(stop);
        run.stopReasons.push_back(s == std::string::npos ? "" : line.substr(s + stop.size(), 1));
        const std::string error = "\"error_description\" : ";
        const size_t e = line.find(error);
        std::string text = e == std::string::npos ? "" : line.substr(e + error.size());
        text = text.substr(0, text.find(text[0] == '"' ? "\"," : ","));
        if (!text.empty() && text[0] == '"') text = text.substr(1);
        run.errors.push_back(text);
    }
}

enum class Mode { Replay, Direct, Service };

const char* modeName(Mode m)
{
    return m == Mode::Replay ? "replay" : m == Mode::Direct ? "direct mode" : "service mode";
}

// Decodes the capture in the mode with `output` as the output file, in the
// directory of env.
Decoded decode(Mode mode, const kvt_test::TempDirEnv& env, const std::string& output)
{
    Decoded run;
    const std::string dir = env.file("rec");
    std::filesystem::remove_all(dir);
    writeTranscript(dir, output);
    if (mode == Mode::Replay) {
        run.result =
            kvt_test::runProgram("/usr/bin/timeout", {"-s", "KILL", "60", KVT_PROGRAM_PATH, "-replay", dir});
        readDirectResponses(run);
    } else if (mode == Mode::Direct) {
        std::vector<std::unique_ptr<kvt_test::RawTraceSegment>> segments;
        std::string input;
        for (size_t k = 0; k < kBlocks; ++k) {
            segments.push_back(std::make_unique<kvt_test::RawTraceSegment>(blocks()[k]));
            if (!segments.back()->ok()) return run;
            input += decodeLine(k, segments.back()->key());
        }
        run.result = kvt_test::runProgram(
            "/usr/bin/timeout", {"-s", "KILL", "60", KVT_PROGRAM_PATH, "-init_file", dir + "/init.json"},
            input);
        readDirectResponses(run);
    } else {
        kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                           {"--trace-port-file", env.file("trace.port")});
        kvt_test::TraceServerProcess server(
            env.file("trace.record"), {"--connect-port-file", env.file("trace.port"), "--output-file", output,
                                       "--stm-id", "0x10", "--data", dir + "/data.bin"});
        run.result = kvt_test::runProgram(
            "/usr/bin/timeout",
            {"-s", "KILL", "60", KVT_PROGRAM_PATH, "-connect_servicerouter", std::to_string(router.port())});
        const Strings lines = server.finish();
        router.finish();
        for (const std::string& r : linesWith(lines, "DecodeResponse")) {
            const std::string stop = valueOf(r, "stop_reason");
            run.stopReasons.push_back(stop.rfind("0x", 0) == 0 ? stop.substr(2) : stop);
            run.errors.push_back(errorOf(r));
        }
        run.sessionDone = linesWith(lines, "SESSION DONE").size() == 1;
    }
    return run;
}

}  // namespace

// A reader that keeps up gets, byte for byte, the output a regular file
// gets, and the trace ends with its ".ready" marker as with a file; every
// Decode is answered as with a file.
TEST(OutputFifo, AReaderThatKeepsUpGetsTheWholeOutputInEveryMode)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("out.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("out.bin"));
    ASSERT_GT(expected.size(), 3u << 20);
    EXPECT_EQ(reference.stopReasons, (Strings{"0", "0", "1"}));
    EXPECT_TRUE(kvt_test::pathExists(env.file("out.bin.ready")));

    for (Mode mode : {Mode::Replay, Mode::Direct, Mode::Service}) {
        SCOPED_TRACE(modeName(mode));
        const std::string fifo = env.file("out.fifo");
        std::filesystem::remove(fifo);
        FifoReader reader(fifo, false);
        ASSERT_TRUE(reader.ok());
        const Decoded run = decode(mode, env, fifo);
        const std::string got = reader.finish();
        EXPECT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
        EXPECT_EQ(run.stopReasons, reference.stopReasons);
        EXPECT_EQ(run.errors, (Strings{"null", "null", "null"}));
        EXPECT_TRUE(run.sessionDone);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the FIFO's bytes differ from the file's";
        EXPECT_TRUE(kvt_test::pathExists(fifo + ".ready"));
        std::filesystem::remove(fifo + ".ready");
    }
}

// A reader that takes nothing: after 2 seconds without a byte taken the
// file fails; that Decode and every later one of the trace are answered
// with stop reason 3 and the text, no ".ready" marker is made and the
// process ends as usual. The reader has the output's start.
TEST(OutputFifo, AReaderThatStopsFailsTheFileAfterTwoSeconds)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    ASSERT_EQ(decode(Mode::Replay, env, env.file("out.bin")).result.exitCode, 0);
    const std::string whole = kvt_test::readFile(env.file("out.bin"));

    for (Mode mode : {Mode::Replay, Mode::Service}) {
        SCOPED_TRACE(modeName(mode));
        const std::string fifo = env.file("out.fifo");
        std::filesystem::remove(fifo);
        FifoReader reader(fifo, true);
        ASSERT_TRUE(reader.ok());
        const Decoded run = decode(mode, env, fifo);
        const std::string got = reader.finish();
        EXPECT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
        EXPECT_EQ(run.stopReasons, (Strings{"3", "3", "3"}));
        const std::string text =
            "Unable to write " + fifo + ": the reader stopped taking data (nothing taken for 2 seconds)";
        EXPECT_EQ(run.errors, (Strings{text, text, text}));
        EXPECT_TRUE(run.sessionDone);
        if (mode == Mode::Replay) {
            EXPECT_EQ(count(run.result.out, "traceplugin_stm: error: Unable to write " + fifo + "\\n"), 1u)
                << run.result.out;
        }
        EXPECT_FALSE(kvt_test::pathExists(fifo + ".ready"));
        EXPECT_LT(got.size(), whole.size());
        EXPECT_TRUE(got == whole.substr(0, got.size())) << "the reader's bytes are not the output's start";
    }
}

// An output larger than the writer's 1 MiB buffer to a device that takes
// nothing fails the first Decode, not only the last one's final flush:
// every Decode is answered with stop reason 3 and the system's reason, and
// no ".ready" marker is made.
TEST(OutputFifo, ALargeOutputToAFullDeviceFailsEveryDecode)
{
    if (!kvt_test::pathExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const std::string full = env.file("full.bin");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    for (Mode mode : {Mode::Replay, Mode::Service}) {
        SCOPED_TRACE(modeName(mode));
        const Decoded run = decode(mode, env, full);
        EXPECT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
        EXPECT_EQ(run.stopReasons, (Strings{"3", "3", "3"}));
        const std::string text = "Unable to write " + full + ": No space left on device";
        EXPECT_EQ(run.errors, (Strings{text, text, text}));
        EXPECT_TRUE(run.sessionDone);
        EXPECT_FALSE(kvt_test::pathExists(full + ".ready"));
    }
}

// A FIFO that no reader holds open fails the open at once (the open never
// waits for a reader): every Decode is answered with stop reason 3 and the
// reason, and the process ends as usual. (Service mode: ServiceAnswers.)
TEST(OutputFifo, AFifoWithoutAReaderFailsEveryDecodeAtOnce)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (Mode mode : {Mode::Replay, Mode::Direct}) {
        SCOPED_TRACE(modeName(mode));
        const Decoded run = decode(mode, env, fifo);
        EXPECT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
        EXPECT_EQ(run.stopReasons, (Strings{"3", "3", "3"}));
        const std::string text = "Unable to open " + fifo + ": No such device or address";
        EXPECT_EQ(run.errors, (Strings{text, text, text}));
        EXPECT_FALSE(kvt_test::pathExists(fifo + ".ready"));
    }
}
