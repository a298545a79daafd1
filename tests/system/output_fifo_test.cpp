// A named pipe (FIFO) as the STM output file, in a replay, in direct mode
// and in service mode, with an output of more than 3 MiB (a pipe holds
// 64 KiB): a reader that keeps up gets every byte a regular file gets, and
// the ".ready" marker; a reader that stops taking data fails the file after
// the documented 2 seconds, every Decode of the trace answered with stop
// reason 3 and a text that says so; an output larger than the writer's
// buffer to a device that takes nothing fails every Decode; a FIFO without
// a reader fails every Decode at once; a reader that replaces a stalled one
// gets nothing of the failed decode, and one that has not read the end of
// a failed decode, or of one whose last chunk never came, gets no other
// decode after its bytes; the program's standard error is refused as an
// output file; chunks after a decode's last chunk take its ".ready" away
// from a regular file they write again. Every wait of these tests is bounded: a program that
// hangs, or never writes what a reader waits for, fails the test within
// seconds instead of holding it to ctest's time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/transcript.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "support/raw_trace_segment.h"
#include "support/shm_key_text.h"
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

// The longest a thread of these tests waits for what it reads (the
// program's own bounds are a few seconds).
constexpr auto kLongestWait = std::chrono::seconds(20);

// A thread of a test that is joined when it goes out of scope, also when an
// ASSERT leaves the test early: its body ends at the end of what it waits
// for, or once over() says so (stop() was called, or kLongestWait has
// passed since its start), so that no join waits longer.
class TestThread {
public:
    explicit TestThread(std::function<void(const TestThread&)> body)
        : until_(std::chrono::steady_clock::now() + kLongestWait),
          thread_([this, body = std::move(body)] { body(*this); })
    {
    }
    ~TestThread()
    {
        stop();
        join();
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    bool over() const { return stop_ || std::chrono::steady_clock::now() > until_; }
    void stop() { stop_ = true; }
    void join()
    {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    const std::chrono::steady_clock::time_point until_;
    std::thread thread_;  // last: it starts once the rest is set
};

// Reads what the FIFO's read end fd (non-blocking) brings, up to `most`
// bytes in all, until its end of input (the FIFO has no writer and holds
// nothing) or until `over` says so; true when the end was reached. An end
// with nothing read yet counts only when `emptyEnds`: before the program
// opens a FIFO, its reader sees an end that is not that of the output.
bool readFifo(int fd, std::string& got, size_t most, bool emptyEnds, const std::function<bool()>& over)
{
    std::vector<char> buf(1 << 16);
    const size_t start = got.size();
    while (got.size() - start < most && !over()) {
        const ssize_t n = read(fd, buf.data(), std::min(buf.size(), most - (got.size() - start)));
        if (n > 0) {
            got.append(buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0 && (emptyEnds || got.size() > start)) return true;
        if (n == 0) {
            // (No writer: poll would say so at once.)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, 10);
    }
    return false;
}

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

// The capture's blocks, each in a raw-trace segment of its own, and the
// Decode of each naming its segment (direct mode); no lines once a segment
// could not be made.
struct BlockSegments {
    std::vector<std::unique_ptr<kvt_test::RawTraceSegment>> segments;
    Strings lines;
    bool ok() const { return lines.size() == kBlocks; }
    std::string all() const
    {
        std::string joined;
        for (const std::string& line : lines) joined += line;
        return joined;
    }
};

BlockSegments blockSegments()
{
    BlockSegments b;
    for (size_t k = 0; k < kBlocks; ++k) {
        b.segments.push_back(std::make_unique<kvt_test::RawTraceSegment>(blocks()[k]));
        if (!b.segments.back()->ok()) break;
        b.lines.push_back(decodeLine(k, b.segments.back()->key()));
    }
    return b;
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

// The program in direct mode with pipes for its standard input and output,
// for a test that acts between Decodes; standard error goes to a file.
class DirectSession {
public:
    DirectSession(const std::string& initFile, const std::string& errFile)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, in[0], 0);
        posix_spawn_file_actions_adddup2(&files, out[1], 1);
        posix_spawn_file_actions_addopen(&files, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = KVT_PROGRAM_PATH;
        std::string option = "-init_file";
        std::string init = initFile;
        char* argv[] = {program.data(), option.data(), init.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &files, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~DirectSession() { (void)finish(); }
    DirectSession(const DirectSession&) = delete;
    DirectSession& operator=(const DirectSession&) = delete;

    bool ok() const { return pid_ > 0; }
    bool send(const std::string& text)
    {
        // (A program that ended is seen as a failed write, not a signal.)
        const sighandler_t old = signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (in_ >= 0 && done < text.size()) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        signal(SIGPIPE, old);
        return done == text.size();
    }
    // Reads standard output until it holds `lines` lines with `tag`, or
    // until a minute has passed; false then.
    bool waitFor(const std::string& tag, size_t lines)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count(out_text_, tag) < lines) {
            if (std::chrono::steady_clock::now() > until || !readSome(100)) return false;
        }
        return true;
    }
    // Closes standard input and waits for the end (killing the program
    // after a minute); what it wrote to standard output.
    kvt_test::ChildResult finish()
    {
        kvt_test::ChildResult r;
        if (in_ >= 0) close(in_);
        in_ = -1;
        if (pid_ <= 0) return r;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until && readSome(100)) {
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        close(out_);
        out_ = -1;
        r.exited = WIFEXITED(status);
        r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
        r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        r.out = out_text_;
        return r;
    }
    const std::string& out() const { return out_text_; }
    // The stop reason of the last answer so far ("" before the first).
    std::string lastStop() const
    {
        const size_t at = out_text_.rfind("\"stop_reason\" : ");
        return at == std::string::npos ? std::string() : out_text_.substr(at + 16, 1);
    }

private:
    // Waits up to ms for output and takes what there is; false at its end.
    bool readSome(int ms)
    {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        out_text_.append(buf, static_cast<size_t>(n));
        return true;
    }
    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string out_text_;
};

// A FIFO at path with a reader in a thread of its own, opened before the
// program opens the FIFO; it takes what comes (or, with takesNothing,
// nothing) until finish(), then the rest up to the end (for at most
// kLongestWait, should a writer still hold the FIFO).
class FifoReader {
public:
    FifoReader(const std::string& path, bool takesNothing)
    {
        if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return;
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::thread([this, takesNothing] {
            std::vector<char> buf(1 << 16);
            auto until = std::chrono::steady_clock::time_point::max();
            while (std::chrono::steady_clock::now() < until) {
                const bool ended = ended_;
                if (ended && until == std::chrono::steady_clock::time_point::max())
                    until = std::chrono::steady_clock::now() + kLongestWait;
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
        const BlockSegments segments = blockSegments();
        if (!segments.ok()) return run;
        const std::string input = segments.all();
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

// What the direct front end answered so far in a session.
Decoded answersOf(const DirectSession& session)
{
    Decoded run;
    run.result.out = session.out();
    readDirectResponses(run);
    return run;
}

const char* const kResponseTag = "\"msg\" : \"DecodeResponse\"";

// Sends a decode (`lines`, its perDecode Decodes) again and again, each
// time 0.25 s after the one before was answered, as a trace server does
// whose decode is refused, until one is written (its first Decode not
// answered with stop reason 3), for at most kLongestWait; `answered` counts
// the Decodes answered. False when none was written.
bool sendUntilWritten(DirectSession& session, const std::string& lines, size_t perDecode, size_t& answered)
{
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    while (std::chrono::steady_clock::now() < until) {
        if (!session.send(lines)) return false;
        answered += perDecode;
        if (!session.waitFor(kResponseTag, answered)) return false;
        const Decoded run = answersOf(session);
        if (run.stopReasons.size() != answered) return false;
        if (run.stopReasons[answered - perDecode] != "3") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

// The answers of a run from `from` on: decodes of perDecode Decodes each
// refused with a text that `refused` takes (at least one), then one decode
// written (stop reasons 0, then 1 at its last chunk, no error text).
void expectRefusedThenWritten(const Decoded& run, size_t from, size_t perDecode,
                              const std::function<bool(const std::string&)>& refused)
{
    ASSERT_GE(run.stopReasons.size(), from + 2 * perDecode);
    ASSERT_EQ(run.errors.size(), run.stopReasons.size());
    const size_t written = run.stopReasons.size() - perDecode;
    EXPECT_EQ((written - from) % perDecode, 0u);
    for (size_t k = from; k < written; ++k) {
        EXPECT_EQ(run.stopReasons[k], "3") << "answer " << k;
        EXPECT_TRUE(refused(run.errors[k])) << "answer " << k << ": " << run.errors[k];
    }
    for (size_t k = written; k < run.stopReasons.size(); ++k) {
        EXPECT_EQ(run.stopReasons[k], k + 1 == run.stopReasons.size() ? "1" : "0") << "answer " << k;
        EXPECT_EQ(run.errors[k], "null") << "answer " << k;
    }
}

// A test of the text of a decode refused while the pipe of a decode that
// ended so (as the text says: "failed") had been found empty for less than
// the stall bound: since when it had been is the program's own measure, at
// most the bound.
std::function<bool(const std::string&)> quietText(const std::string& fifo, const std::string& ended)
{
    const std::string head =
        "Unable to write " + fifo + ": the previous decode written to it " + ended +
        ", and its reader may not yet have read the end of that decode (its pipe was first "
        "found empty ";
    const std::string tail = ", and a reader is given 2 seconds to read the end after the last byte)";
    return [head, tail](const std::string& text) {
        if (text.size() < head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
            text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        const std::string when = text.substr(head.size(), text.size() - head.size() - tail.size());
        if (when == "just now") return true;
        const size_t digits = when.find_first_not_of("0123456789");
        return digits > 0 && digits <= 4 && when.substr(digits) == " ms ago" &&
               std::stoi(when.substr(0, digits)) < 2000;
    };
}

// A small decode of its own: one Decode of 32 KiB of frames (random bytes
// of kId from seed) in a segment of its own, and what a regular file gets
// of it (in a folder "small" of env).
struct SmallDecode {
    SmallDecode(const kvt_test::TempDirEnv& env, uint32_t seed)
    {
        Bytes data(32 * 1024);
        std::mt19937 rng(seed);
        for (auto& x : data) x = static_cast<uint8_t>(rng());
        stm_test::FrameBuilder builder;
        builder.data(kId, data);
        frames = builder.frames();
        segment = std::make_unique<kvt_test::RawTraceSegment>(frames);
        if (!segment->ok()) return;
        stm_test::DecodeMessage d;
        d.shmKey = segment->key();
        d.numPackets = d.maxPackets = frames.size();
        d.firstChunk = true;
        d.realFirstChunk = true;
        d.lastChunk = true;
        line = stm_test::decodeMessageLine(d);
        const std::string dir = env.file("small");
        std::filesystem::create_directories(dir);
        kvt_test::writeFile(dir + "/init.json", initFile(env.file("small.bin")));
        const kvt_test::ChildResult run = kvt_test::runProgram(
            "/usr/bin/timeout", {"-s", "KILL", "60", KVT_PROGRAM_PATH, "-init_file", dir + "/init.json"},
            line);
        err = run.err;
        if (run.exitCode == 0) expected = kvt_test::readFile(env.file("small.bin"));
    }
    bool ok() const { return segment && segment->ok() && !expected.empty(); }

    Bytes frames;
    std::unique_ptr<kvt_test::RawTraceSegment> segment;
    std::string line;
    std::string expected;
    std::string err;  // the program's standard error when it made expected
};

// A reader in a loop, as `while :; do cat out.fifo > out.$n; n=$((n+1)); done`
// is, in a thread of its own: it opens the FIFO, reads until its end of
// input, and opens it again, each open an output of its own. The first
// output, and the next one after each stallNext(), pauses 2.5 s once it
// has taken 256 KiB (so that its decode fails).
class LoopReader {
public:
    // An output, with whether a ".ready" stood at its end, when that end
    // was read and when the read that took its last bytes began (msNow).
    struct Output {
        std::string bytes;
        bool marker = false;
        int64_t endMs = 0;
        int64_t lastReadMs = 0;
    };
    static int64_t msNow()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    explicit LoopReader(const std::string& fifo)
        : fifo_(fifo), thread_([this](const TestThread& t) { run(t); })
    {
    }
    void stallNext() { stallNext_ = true; }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock_);
        return outputs_.size();
    }
    // Waits (at most kLongestWait) until the reader has n outputs.
    bool waitForOutputs(size_t n)
    {
        const auto until = std::chrono::steady_clock::now() + kLongestWait;
        while (count() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return count() >= n;
    }
    // Ends the reader; its outputs.
    std::vector<Output> finish()
    {
        thread_.stop();
        thread_.join();
        std::lock_guard<std::mutex> g(lock_);
        return outputs_;
    }

private:
    void run(const TestThread& t)
    {
        std::vector<char> buf(1 << 16);
        while (!t.over()) {
            // (Opened so that it never waits, which, unlike a waiting open,
            // lets the thread end; before a writer comes, its poll waits as
            // a waiting open would, and a writer that comes and goes
            // without a byte ends it with nothing: an empty output.)
            const int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            Output o;
            bool stall = false;  // (told when the output's writer comes)
            bool told = false;
            bool paused = false;
            bool ended = false;
            while (!t.over()) {
                if (stall && !paused && o.bytes.size() >= 256 * 1024) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                    paused = true;
                }
                // (poll tells of no end of input before a writer has come:
                // a read would.)
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                if (!told) stall = stallNext_.exchange(false);
                told = true;
                const size_t want = stall && !paused ? 256 * 1024 - o.bytes.size() : buf.size();
                const int64_t readAt = msNow();
                const ssize_t n = read(fd, buf.data(), std::min(buf.size(), want));
                if (n > 0) {
                    o.bytes.append(buf.data(), static_cast<size_t>(n));
                    o.lastReadMs = readAt;
                } else if (n == 0) {
                    ended = true;
                    break;
                }
            }
            o.marker = kvt_test::pathExists(fifo_ + ".ready");
            o.endMs = msNow();
            close(fd);
            if (!ended) return;
            std::lock_guard<std::mutex> g(lock_);
            outputs_.push_back(std::move(o));
        }
    }

    const std::string fifo_;
    std::atomic<bool> stallNext_{true};
    std::mutex lock_;
    std::vector<Output> outputs_;
    TestThread thread_;  // last: it starts once the rest is set
};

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
            EXPECT_EQ(count(run.result.out, "traceplugin_stm: error: " + text + "\\n"), 1u) << run.result.out;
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

// A FIFO that no reader held open when a decode began is tried again at the
// next decode's first chunk (`cat out.fifo` started once per decode, once
// too late): each Decode is answered with what is true for it, and the
// decode whose reader is there gets every byte a file gets, with the
// ".ready" marker.
TEST(OutputFifo, AFifoWithoutAReaderIsTriedAgainAtTheNextDecode)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("out.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("out.bin"));

    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = env.file("rec");
    std::filesystem::remove_all(dir);
    writeTranscript(dir, fifo);
    const BlockSegments segments = blockSegments();
    ASSERT_TRUE(segments.ok());
    const std::string input = segments.all();
    DirectSession session(dir + "/init.json", env.file("err.txt"));
    ASSERT_TRUE(session.ok());
    // The first decode, without a reader; the second one with a reader.
    ASSERT_TRUE(session.send(input));
    ASSERT_TRUE(session.waitFor("\"msg\" : \"DecodeResponse\"", kBlocks))
        << session.out() << kvt_test::readFile(env.file("err.txt"));
    EXPECT_FALSE(kvt_test::pathExists(fifo + ".ready"));
    FifoReader reader(fifo, false);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(session.send(input));
    Decoded run;
    run.result = session.finish();
    const std::string got = reader.finish();
    readDirectResponses(run);
    EXPECT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.exitCode, 0) << kvt_test::readFile(env.file("err.txt"));
    EXPECT_EQ(run.stopReasons, (Strings{"3", "3", "3", "0", "0", "1"}));
    const std::string text = "Unable to open " + fifo + ": No such device or address";
    EXPECT_EQ(run.errors, (Strings{text, text, text, "null", "null", "null"}));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the FIFO's bytes differ from the file's";
    EXPECT_TRUE(kvt_test::pathExists(fifo + ".ready"));
}

// A terminal, and the program's own standard output (which carries the
// replies in a replay and in direct mode; here a regular file, which an
// open would empty), are refused as output files: every Decode is answered
// with stop reason 3 and the reason, and the replies are byte for byte
// those of a run whose output file cannot be created, with the reason in
// place of the system's (so they stay whole JSON lines). The terminal gets
// nothing; no ".ready" marker is made (each is named through a link in a
// temporary folder, where a marker would show).
TEST(OutputFifo, ATerminalOrTheRepliesOwnStreamIsRefused)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const std::string missing = env.file("no/such/dir/out.bin");
    const std::string missingText = "Unable to open " + missing + ": No such file or directory";
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char* slave = ptsname(master);
    ASSERT_NE(slave, nullptr);
    const std::string terminal = env.file("terminal.bin");
    ASSERT_EQ(symlink(slave, terminal.c_str()), 0);
    const std::string terminalReason = "it is a terminal, which does not pass binary output unchanged";
    const std::string stdoutReason = "it is the standard output, which carries the replies";
    struct Case {
        std::string output;
        std::string reason;
    };
    // (Links in the temporary folder for standard output too, so that a
    // marker would show there, not in /dev.)
    const std::string devStdout = env.file("dev-stdout.bin");
    ASSERT_EQ(symlink("/dev/stdout", devStdout.c_str()), 0);
    const std::string procStdout = env.file("proc-stdout.bin");
    ASSERT_EQ(symlink("/proc/self/fd/1", procStdout.c_str()), 0);
    const Case cases[] = {
        {terminal, terminalReason},
        {devStdout, stdoutReason},
        {procStdout, stdoutReason},
    };
    for (Mode mode : {Mode::Replay, Mode::Direct}) {
        const Decoded reference = decode(mode, env, missing);
        ASSERT_EQ(reference.stopReasons, (Strings{"3", "3", "3"}));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(modeName(mode)) + ", " + c.output);
            const Decoded run = decode(mode, env, c.output);
            EXPECT_TRUE(run.result.exited);
            EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
            EXPECT_EQ(run.stopReasons, (Strings{"3", "3", "3"}));
            const std::string text = "Unable to open " + c.output + ": " + c.reason;
            EXPECT_EQ(run.errors, (Strings{text, text, text}));
            EXPECT_FALSE(kvt_test::pathExists(c.output + ".ready"));
            // (Each run has segments of its own.) The error line ends with
            // a line break, which the system's text leaves out.
            std::string expected = kvt_test::withoutKeys(reference.result.out);
            const std::string line = "traceplugin_stm: error: ";
            const size_t at = expected.find(line + missingText);
            ASSERT_NE(at, std::string::npos) << expected;
            expected.replace(at, line.size() + missingText.size(), line + text + "\\n");
            for (size_t t = expected.find(missingText); t != std::string::npos;
                 t = expected.find(missingText))
                expected.replace(t, missingText.size(), text);
            EXPECT_EQ(kvt_test::withoutKeys(run.result.out), expected);
        }
    }
    // (The slave was opened and closed again: the master reads EIO, or
    // EAGAIN, instead of bytes.)
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char b = 0;
    EXPECT_LE(read(master, &b, 1), 0) << "the terminal got output";
    close(master);
}

// The program and the real 2 seconds: the FIFO's
// reader takes 200 KiB of a decode and stops, so the decode's first Decode
// fails; the stopped reader goes away and a new one opens the FIFO before
// the next Decode. The new reader gets no byte of the failed decode (the
// file was closed when its write failed, and the rest of the decode opens
// nothing), the rest of that decode is answered as its first Decode was,
// and the next decode reaches the new reader whole, with its ".ready"
// marker there when the reader reaches the end. (The program cannot tell
// the new reader's empty pipe from the old one's emptied by a reader that
// has not read its end: the next decode is refused until the pipe has been
// empty for 2 seconds, and the test sends it again until it is written.)
TEST(OutputFifo, ANewReaderAfterAFailedWriteGetsOnlyTheNextDecode)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("out.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("out.bin"));

    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = env.file("rec");
    std::filesystem::remove_all(dir);
    writeTranscript(dir, fifo);
    const BlockSegments segments = blockSegments();
    ASSERT_TRUE(segments.ok());
    const Strings& lines = segments.lines;
    const int first = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(first, 0);
    std::string firstGot;
    TestThread firstReader(
        [&](const TestThread& t) { readFifo(first, firstGot, 200 * 1024, false, [&] { return t.over(); }); });
    DirectSession session(dir + "/init.json", env.file("err.txt"));
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.send(lines[0]));
    const std::string tag = "\"msg\" : \"DecodeResponse\"";
    ASSERT_TRUE(session.waitFor(tag, 1)) << session.out() << kvt_test::readFile(env.file("err.txt"));
    firstReader.stop();
    firstReader.join();
    close(first);
    EXPECT_TRUE(firstGot == expected.substr(0, firstGot.size()))
        << "the first reader's bytes are not the start";

    const int second = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(session.send(lines[1] + lines[2]));
    ASSERT_TRUE(session.waitFor(tag, kBlocks)) << session.out() << kvt_test::readFile(env.file("err.txt"));
    std::vector<char> buf(1 << 16);
    EXPECT_LE(read(second, buf.data(), buf.size()), 0) << "the new reader got bytes of the failed decode";
    // (No writer has come since the new reader opened the FIFO: one that
    // had, and left, would show as a hang-up, and a reader such as `cat`
    // would have ended with nothing.)
    pollfd hangUp{second, POLLIN, 0};
    EXPECT_EQ(poll(&hangUp, 1, 0), 0) << "the failed decode opened the FIFO again";
    EXPECT_FALSE(kvt_test::pathExists(fifo + ".ready"));

    // The next decode. (Before the program opens the FIFO, it reads as at
    // its end: the end is the one after the decode's bytes.)
    std::string secondGot;
    bool markerAtEnd = false;
    TestThread secondReader([&](const TestThread& t) {
        if (readFifo(second, secondGot, SIZE_MAX, false, [&] { return t.over(); }))
            markerAtEnd = kvt_test::pathExists(fifo + ".ready");
    });
    size_t answered = kBlocks;
    ASSERT_TRUE(sendUntilWritten(session, lines[0] + lines[1] + lines[2], kBlocks, answered))
        << session.out() << kvt_test::readFile(env.file("err.txt"));
    secondReader.join();
    close(second);
    Decoded run;
    run.result = session.finish();
    readDirectResponses(run);
    EXPECT_EQ(run.result.exitCode, 0) << kvt_test::readFile(env.file("err.txt"));
    const std::string text =
        "Unable to write " + fifo + ": the reader stopped taking data (nothing taken for 2 seconds)";
    ASSERT_GE(run.stopReasons.size(), kBlocks);
    EXPECT_EQ(Strings(run.stopReasons.begin(), run.stopReasons.begin() + kBlocks), (Strings{"3", "3", "3"}));
    EXPECT_EQ(Strings(run.errors.begin(), run.errors.begin() + kBlocks), (Strings{text, text, text}));
    expectRefusedThenWritten(run, kBlocks, kBlocks, quietText(fifo, "failed"));
    EXPECT_EQ(secondGot.size(), expected.size());
    EXPECT_TRUE(secondGot == expected) << "the new reader's bytes are not the next decode's";
    EXPECT_TRUE(markerAtEnd) << "no .ready when the reader reached the end";
}

// A reader that has not read the end of a failed decode, or of one whose
// last chunk never came, gets no other decode after that decode's bytes, in
// direct mode with the real 2 seconds. Failed: the reader takes 200 KiB of
// a decode and stops, so the decode fails; then it takes a page, so that
// its pipe has room again but still holds bytes of the failed decode.
// Unfinished: the decode's first Decode is answered (the reader takes all
// but the last 4 KiB, and no more once it is answered), and no other
// Decode of it comes. Then the next decode comes: its first chunk ends the
// earlier decode, and it writes nothing and makes no ".ready", each of its
// Decodes answered with stop reason 3 and a text that says why, and the
// reader, taking the rest, gets the earlier decode's start and then its
// end of input. The decodes after that are refused until the pipe has been
// empty for 2 seconds (the program cannot tell that the reader has read
// its end); the test sends the decode again until it is written, and it
// reaches the same reader, in the same open, whole, with its ".ready"
// there at the end.
TEST(OutputFifo, AReaderThatHasNotReadAFailedDecodesEndGetsNoOtherDecodeAfterIt)
{
    struct Case {
        const char* label;
        bool unfinished;    // else the first decode fails
        const char* ended;  // how the first decode ended, as the text says
    };
    const Case cases[] = {
        {"failed", false, "failed"},
        {"unfinished", true, "ended before its last chunk"},
    };
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("out.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("out.bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string fifo = env.file(std::string("out-") + c.label + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string dir = env.file("rec");
        std::filesystem::remove_all(dir);
        writeTranscript(dir, fifo);
        const BlockSegments segments = blockSegments();
        ASSERT_TRUE(segments.ok());
        const Strings& lines = segments.lines;
        const std::string decodeLines = lines[0] + lines[1] + lines[2];
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto until = std::chrono::steady_clock::now() + kLongestWait;
        auto overdue = [&] { return std::chrono::steady_clock::now() > until; };
        DirectSession session(dir + "/init.json", env.file("err.txt"));
        ASSERT_TRUE(session.ok());
        const std::string tag = "\"msg\" : \"DecodeResponse\"";

        std::string got;
        size_t answered = 0;
        if (c.unfinished) {
            // The first Decode of a decode; the reader leaves the last 4 KiB
            // in the pipe.
            std::atomic<bool> stop{false};
            TestThread reader([&](const TestThread& t) {
                std::vector<char> buf(1 << 16);
                while (!stop && !t.over()) {
                    int held = 0;
                    if (ioctl(fd, FIONREAD, &held) == 0 && held > 4096) {
                        const ssize_t n = read(fd, buf.data(), std::min(buf.size(), size_t(held) - 4096));
                        if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
                        continue;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            ASSERT_TRUE(session.send(lines[0]));
            answered = 1;
            const bool done = session.waitFor(tag, answered);
            stop = true;
            reader.join();
            ASSERT_TRUE(done) << session.out() << kvt_test::readFile(env.file("err.txt"));
        } else {
            // The failed decode: the reader takes 200 KiB, then nothing
            // until the decode has been answered, then a page.
            ASSERT_TRUE(session.send(decodeLines));
            readFifo(fd, got, 200 * 1024, false, overdue);
            ASSERT_EQ(got.size(), 200u * 1024);
            answered = kBlocks;
            ASSERT_TRUE(session.waitFor(tag, answered))
                << session.out() << kvt_test::readFile(env.file("err.txt"));
            readFifo(fd, got, 4096, false, overdue);
            ASSERT_EQ(got.size(), 204u * 1024);
        }

        // The next decode, while the pipe still holds bytes of the first.
        ASSERT_TRUE(session.send(decodeLines));
        ASSERT_TRUE(session.waitFor(tag, answered + kBlocks))
            << session.out() << kvt_test::readFile(env.file("err.txt"));
        EXPECT_FALSE(kvt_test::pathExists(fifo + ".ready"));
        EXPECT_TRUE(readFifo(fd, got, SIZE_MAX, true, overdue)) << "the reader's stream did not end";
        EXPECT_FALSE(kvt_test::pathExists(fifo + ".ready"));
        EXPECT_LT(got.size(), expected.size());
        EXPECT_TRUE(got == expected.substr(0, got.size()))
            << "the reader's stream is not the first decode's start";

        // The decode after the reader read the end.
        std::string nextGot;
        bool markerAtEnd = false;
        TestThread reader([&](const TestThread& t) {
            if (readFifo(fd, nextGot, SIZE_MAX, false, [&] { return t.over(); }))
                markerAtEnd = kvt_test::pathExists(fifo + ".ready");
        });
        answered += kBlocks;
        ASSERT_TRUE(sendUntilWritten(session, decodeLines, kBlocks, answered))
            << session.out() << kvt_test::readFile(env.file("err.txt"));
        reader.join();
        close(fd);
        Decoded run;
        run.result = session.finish();
        readDirectResponses(run);
        EXPECT_EQ(run.result.exitCode, 0) << kvt_test::readFile(env.file("err.txt"));
        const std::string stopped =
            "Unable to write " + fifo + ": the reader stopped taking data (nothing taken for 2 seconds)";
        const std::string unread = "Unable to write " + fifo + ": the previous decode written to it " +
                                   c.ended + ", and its pipe still holds bytes that its reader has not taken";
        Strings stops = c.unfinished ? Strings{"0"} : Strings{"3", "3", "3"};
        Strings errors = c.unfinished ? Strings{"null"} : Strings{stopped, stopped, stopped};
        stops.insert(stops.end(), {"3", "3", "3"});
        errors.insert(errors.end(), {unread, unread, unread});
        ASSERT_GE(run.stopReasons.size(), stops.size());
        EXPECT_EQ(Strings(run.stopReasons.begin(), run.stopReasons.begin() + stops.size()), stops);
        EXPECT_EQ(Strings(run.errors.begin(), run.errors.begin() + errors.size()), errors);
        expectRefusedThenWritten(run, stops.size(), kBlocks, quietText(fifo, c.ended));
        EXPECT_EQ(nextGot.size(), expected.size());
        EXPECT_TRUE(nextGot == expected) << "the next decode did not reach the reader whole";
        EXPECT_TRUE(markerAtEnd) << "no .ready when the reader reached the end";
    }
}

// A reader that reads at its own pace, pausing after each read, and has
// taken the last byte of a failed decode but not yet read its end of input
// when the trace server's next decode comes, in direct mode with the real
// 2 seconds. The reader takes 256 KiB of a decode and stops, so the decode
// fails; then it takes 16 KiB every 0.1 s. The test, as a trace server
// would, sends a small whole decode (one Decode) every 0.1 s until one is
// written. Once the reader has taken the last byte of the pipe, it waits
// until a decode has been answered after that before it reads again: that
// decode is refused (the pipe is empty, but has not been for 2 seconds),
// so the reader's next read is its end of input, with no ".ready" there,
// after the failed decode's start alone. The decode is written once the
// pipe has been empty for 2 seconds, and reaches the same reader, in the
// same open, whole, with its ".ready" at the end.
TEST(OutputFifo, APacedReaderThatHasNotReadItsEndGetsNoOtherDecodeAfterAFailedOne)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("out.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("out.bin"));

    const SmallDecode small(env, 652);
    ASSERT_TRUE(small.ok()) << small.err;
    const std::string& smallLine = small.line;
    const std::string& smallExpected = small.expected;

    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = env.file("rec");
    std::filesystem::remove_all(dir);
    writeTranscript(dir, fifo);
    const BlockSegments segments = blockSegments();
    ASSERT_TRUE(segments.ok());
    const std::string decodeLines = segments.all();
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DirectSession session(dir + "/init.json", env.file("err.txt"));
    ASSERT_TRUE(session.ok());

    std::atomic<bool> failedAnswered{false};
    std::atomic<size_t> sent{0};  // small decodes sent (counted before each is sent)
    std::atomic<size_t> answeredSmall{0};
    std::string got;               // up to the reader's first end of input
    bool markerAtFirstEnd = true;  // a ".ready" stood there
    std::string nextGot;           // after it, up to its next end of input
    bool markerAtNextEnd = false;
    std::atomic<int64_t> lastByteMs{-1};  // when it took the last byte (steady clock)
    auto msNow = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    TestThread reader([&](const TestThread& t) {
        auto over = [&] { return t.over(); };
        if (!readFifo(fd, got, 256 * 1024, false, over) && got.size() < 256 * 1024) return;
        while (!failedAnswered && !t.over()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<char> buf(16 * 1024);
        while (!t.over()) {
            const int64_t readAt = msNow();
            const size_t sentBefore = sent;
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n == 0) {
                markerAtFirstEnd = kvt_test::pathExists(fifo + ".ready");
                break;
            }
            if (n < 0) {
                // (A decode holds the FIFO open for a moment: its close
                // shows as the end.)
                pollfd p{fd, POLLIN, 0};
                (void)poll(&p, 1, 10);
                continue;
            }
            got.append(buf.data(), static_cast<size_t>(n));
            int held = -1;
            if (ioctl(fd, FIONREAD, &held) == 0 && held == 0) {
                // The last byte: the end is read only once a decode sent
                // after this read has been answered (its open came after
                // the pipe was empty).
                lastByteMs = readAt;
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
                while (answeredSmall <= sentBefore && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (readFifo(fd, nextGot, SIZE_MAX, false, over))
            markerAtNextEnd = kvt_test::pathExists(fifo + ".ready");
    });

    ASSERT_TRUE(session.send(decodeLines));
    ASSERT_TRUE(session.waitFor(kResponseTag, kBlocks))
        << session.out() << kvt_test::readFile(env.file("err.txt"));
    failedAnswered = true;
    // The small decode every 0.1 s, one at a time, until one is written.
    size_t answered = kBlocks;
    int64_t writtenMs = -1;
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    while (writtenMs < 0 && std::chrono::steady_clock::now() < until) {
        ++sent;
        ASSERT_TRUE(session.send(smallLine));
        ++answered;
        ASSERT_TRUE(session.waitFor(kResponseTag, answered))
            << session.out() << kvt_test::readFile(env.file("err.txt"));
        ++answeredSmall;
        const Decoded run = answersOf(session);
        ASSERT_EQ(run.stopReasons.size(), answered);
        if (run.stopReasons.back() != "3") writtenMs = msNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reader.join();
    close(fd);
    Decoded run;
    run.result = session.finish();
    readDirectResponses(run);
    EXPECT_EQ(run.result.exitCode, 0) << kvt_test::readFile(env.file("err.txt"));
    ASSERT_GE(writtenMs, 0) << "no decode was written";

    EXPECT_LT(got.size(), expected.size());
    EXPECT_TRUE(got == expected.substr(0, got.size()))
        << "the reader's stream up to its end is not the failed decode's start alone";
    EXPECT_FALSE(markerAtFirstEnd) << "a .ready at the end of the failed decode's bytes";
    EXPECT_EQ(nextGot.size(), smallExpected.size());
    EXPECT_TRUE(nextGot == smallExpected) << "the decode written did not reach the reader whole";
    EXPECT_TRUE(markerAtNextEnd) << "no .ready when the reader reached the end of the decode written";
    // The refused decodes: while the pipe held bytes of the failed decode
    // (with the reader's own text while it was full), and then while it had
    // been empty for less than 2 seconds (at least the one after the reader
    // took the last byte); the decode written came 2 seconds after that at
    // the earliest.
    const std::string stopped =
        "Unable to write " + fifo + ": the reader stopped taking data (nothing taken for 2 seconds)";
    const std::string unread =
        "Unable to write " + fifo +
        ": the previous decode written to it failed, and its pipe still holds bytes that "
        "its reader has not taken";
    ASSERT_GE(run.stopReasons.size(), kBlocks + 2);
    EXPECT_EQ(Strings(run.errors.begin(), run.errors.begin() + kBlocks),
              (Strings{stopped, stopped, stopped}));
    size_t k = kBlocks;
    while (k + 1 < run.errors.size() && (run.errors[k] == stopped || run.errors[k] == unread)) ++k;
    expectRefusedThenWritten(run, k, 1, quietText(fifo, "failed"));
    ASSERT_GE(lastByteMs, 0);
    EXPECT_GE(writtenMs - lastByteMs, 1990)
        << "written less than 2 seconds after the reader took the last byte";
    // Nor much later: the quiet period is the 2-second stall bound (not the
    // 10-second wait bound), counted from when the program found the pipe
    // empty (it looks every 0.1 s), and a decode is sent every 0.1 s; the
    // rest is slack for a loaded machine.
    EXPECT_LT(writtenMs - lastByteMs, 6000) << "written long after the pipe had been empty for 2 seconds";
}

// A reader in a loop (LoopReader), in direct mode with the real 2 seconds:
// its first output's decode fails as it pauses, and it takes the rest. A
// decode that comes 4 seconds after it drained the pipe is written at its
// first try. Then another decode fails so, and the program looks at the
// pipe while it remembers it, without opening it for writing, so the
// decodes refused meanwhile give the reader no output at all, not even an
// empty one: a small decode sent again every 10 ms after each answer is
// refused until the pipe has been found empty for 2 seconds, then written,
// and is the reader's next output, whole, with its ".ready".
TEST(OutputFifo, AReaderInALoopGetsNoEmptyOutputAndALateDecodeIsWrittenAtOnce)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("out.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("out.bin"));

    const SmallDecode small(env, 801);
    ASSERT_TRUE(small.ok()) << small.err;
    const std::string& smallLine = small.line;
    const std::string& smallExpected = small.expected;

    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = env.file("rec");
    std::filesystem::remove_all(dir);
    writeTranscript(dir, fifo);
    const BlockSegments segments = blockSegments();
    ASSERT_TRUE(segments.ok());
    const std::string decodeLines = segments.all();

    LoopReader reader(fifo);
    DirectSession session(dir + "/init.json", env.file("err.txt"));
    ASSERT_TRUE(session.ok());
    size_t answered = 0;

    // A decode fails as the reader pauses; the reader takes the rest and
    // reads its end; 4 seconds later a decode is written at its first try.
    ASSERT_TRUE(session.send(decodeLines));
    answered += kBlocks;
    ASSERT_TRUE(session.waitFor(kResponseTag, answered)) << kvt_test::readFile(env.file("err.txt"));
    ASSERT_TRUE(reader.waitForOutputs(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    ASSERT_TRUE(session.send(smallLine));
    ++answered;
    ASSERT_TRUE(session.waitFor(kResponseTag, answered)) << kvt_test::readFile(env.file("err.txt"));
    EXPECT_EQ(session.lastStop(), "1") << "a decode 4 seconds after the reader drained the pipe was refused";
    ASSERT_TRUE(reader.waitForOutputs(2));

    // Another failed decode, then the small decode sent again at each
    // answer until it is written.
    reader.stallNext();
    ASSERT_TRUE(session.send(decodeLines));
    answered += kBlocks;
    ASSERT_TRUE(session.waitFor(kResponseTag, answered)) << kvt_test::readFile(env.file("err.txt"));
    const size_t refusedFrom = answered;
    int64_t writtenMs = -1;
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    while (writtenMs < 0 && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(session.send(smallLine));
        ++answered;
        ASSERT_TRUE(session.waitFor(kResponseTag, answered)) << kvt_test::readFile(env.file("err.txt"));
        if (session.lastStop() != "3") writtenMs = LoopReader::msNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(writtenMs, 0) << "no decode was written";
    ASSERT_TRUE(reader.waitForOutputs(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // (an output after it would show)
    const std::vector<LoopReader::Output> outputs = reader.finish();
    Decoded run;
    run.result = session.finish();
    readDirectResponses(run);
    EXPECT_EQ(run.result.exitCode, 0) << kvt_test::readFile(env.file("err.txt"));

    ASSERT_EQ(outputs.size(), 4u) << "the reader got other outputs than the decodes' own";
    for (const size_t failed : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE("output " + std::to_string(failed));
        EXPECT_LT(outputs[failed].bytes.size(), expected.size());
        EXPECT_TRUE(outputs[failed].bytes == expected.substr(0, outputs[failed].bytes.size()))
            << "not the failed decode's start alone";
        EXPECT_FALSE(outputs[failed].marker) << "a .ready at the end of a failed decode's bytes";
        EXPECT_TRUE(outputs[failed + 1].bytes == smallExpected) << "the decode written is not whole";
        EXPECT_TRUE(outputs[failed + 1].marker) << "no .ready at the end of the decode written";
    }
    // The small decodes sent again were refused until the pipe had been
    // found empty for 2 seconds (the program looks every 0.1 s), then one
    // was written, 2 seconds after the reader read its end at the earliest,
    // and well before the 10-second wait bound (slack for a loaded
    // machine).
    ASSERT_GT(run.stopReasons.size(), refusedFrom + 1);
    EXPECT_EQ(run.stopReasons[refusedFrom], "3");
    EXPECT_EQ(run.stopReasons.back(), "1");
    EXPECT_GE(writtenMs - outputs[2].lastReadMs, 1990);
    EXPECT_LT(writtenMs - outputs[2].endMs, 6000);
}

// `cat FIFO > FILE` as a user runs it: its open waits for a writer, then
// it copies to its end of input and ends.
class CatReader {
public:
    CatReader(const std::string& fifo, const std::string& file) : file_(file)
    {
        std::string sh = "/bin/sh";
        std::string c = "-c";
        std::string command = "exec cat '" + fifo + "' > '" + file + "'";
        char* argv[] = {sh.data(), c.data(), command.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~CatReader()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
    }
    CatReader(const CatReader&) = delete;
    CatReader& operator=(const CatReader&) = delete;
    bool ok() const { return pid_ > 0; }
    // Whether it has ended by now (it is reaped then).
    bool ended()
    {
        if (pid_ <= 0) return true;
        if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    bool waitEnd(std::chrono::milliseconds most)
    {
        const auto until = std::chrono::steady_clock::now() + most;
        while (!ended()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::string got() const { return kvt_test::readFile(file_); }

private:
    std::string file_;
    pid_t pid_ = -1;
};

// A reader that stopped still holds the FIFO, full of a failed decode's
// bytes, when a new reader (`cat`) opens it and waits in its open; the
// stopped reader goes half a second later, and a trace server sends a
// small decode every 0.2 s. The new reader is let through: it gets what
// the pipe held of the failed decode and its end of input; a `cat` started
// after it waits in its open and gets the next decode written, whole, with
// its ".ready". No reader gets an empty output.
TEST(OutputFifo, AReaderWaitingInItsOpenBesideAStoppedOneGetsTheBytesLeftThenTheNextDecode)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("out.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("out.bin"));
    const SmallDecode small(env, 83);
    ASSERT_TRUE(small.ok()) << small.err;

    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = env.file("rec");
    std::filesystem::remove_all(dir);
    writeTranscript(dir, fifo);
    const BlockSegments segments = blockSegments();
    ASSERT_TRUE(segments.ok());
    // The reader that stops: it never reads.
    int stopped = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stopped, 0);
    DirectSession session(dir + "/init.json", env.file("err.txt"));
    ASSERT_TRUE(session.ok());
    size_t answered = kBlocks;
    ASSERT_TRUE(session.send(segments.all()));
    ASSERT_TRUE(session.waitFor(kResponseTag, answered)) << kvt_test::readFile(env.file("err.txt"));
    int held = -1;
    ASSERT_EQ(ioctl(stopped, FIONREAD, &held), 0);
    ASSERT_GT(held, 0);

    CatReader second(fifo, env.file("second.out"));
    ASSERT_TRUE(second.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(stopped);
    std::unique_ptr<CatReader> third;
    bool written = false;
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    while (!written && std::chrono::steady_clock::now() < until) {
        if (!third && second.ended()) third = std::make_unique<CatReader>(fifo, env.file("third.out"));
        ASSERT_TRUE(session.send(small.line));
        ++answered;
        ASSERT_TRUE(session.waitFor(kResponseTag, answered)) << kvt_test::readFile(env.file("err.txt"));
        written = session.lastStop() == "1";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(second.waitEnd(kLongestWait)) << "the reader waiting in its open was never let through";
    ASSERT_TRUE(written) << "no decode was written";
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->waitEnd(kLongestWait));
    EXPECT_TRUE(kvt_test::pathExists(fifo + ".ready"));
    session.finish();

    const std::string left = second.got();
    EXPECT_EQ(left.size(), static_cast<size_t>(held));
    EXPECT_TRUE(left == expected.substr(0, left.size())) << "not what the pipe held of the failed decode";
    EXPECT_TRUE(third->got() == small.expected) << "the decode written is not whole, or not alone";
}

// Service mode: the memory of a failed decode is the FIFO's, not the
// connection's. Trace server A's decode of the FIFO fails as its reader (a
// reader in a loop) pauses; trace server B, another connection served
// beside A, waits until A's session has ended and its connection gone,
// then sets up the same FIFO and sends its small decode every 50 ms. B's
// decodes are refused while the reader is in the failed decode's bytes and
// until the pipe has been found empty for 2 seconds; then they are
// written. So the reader's outputs are the failed decode's start, with no
// ".ready" at its end, then B's decodes, each whole, with ".ready" (a
// reader slower than B may find two of them in one output), and no empty
// one.
TEST(OutputFifo, AnotherConnectionFindsTheFailedDecodeOfTheFifo)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("out.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("out.bin"));
    const SmallDecode small(env, 802);
    ASSERT_TRUE(small.ok()) << small.err;
    Bytes smallData;
    stm_test::appendTranscriptBlock(smallData, small.frames);
    kvt_test::writeFile(env.file("small.data"), std::string(smallData.begin(), smallData.end()));

    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = env.file("rec");
    std::filesystem::remove_all(dir);
    writeTranscript(dir, fifo);
    LoopReader reader(fifo);
    kvt_test::TestRouterProcess router(
        KVT_TEST_ROUTER_PATH, env.path(),
        {"--trace-port-file", env.file("a.port"), "--trace-port-file", env.file("b.port")});
    ASSERT_GT(router.port(), 0);
    kvt_test::TraceServerProcess a(env.file("a.record"),
                                   {"--connect-port-file", env.file("a.port"), "--rn", "500", "--output-file",
                                    fifo, "--stm-id", "0x10", "--data", dir + "/data.bin"});
    kvt_test::TraceServerProcess b(
        env.file("b.record"),
        {"--connect-port-file", env.file("b.port"), "--rn", "501", "--output-file", fifo, "--stm-id", "0x10",
         "--data", env.file("small.data"), "--whole", "--until-file", env.file("stop"), "--pause-ms", "50",
         "--start-file", env.file("go")});
    kvt_test::ChildResult program;
    std::thread run([&] {
        program = kvt_test::runProgram(
            "/usr/bin/timeout",
            {"-s", "KILL", "60", KVT_PROGRAM_PATH, "-connect_servicerouter", std::to_string(router.port())});
    });
    const Strings aLines = a.finish(30000);
    kvt_test::writeFile(env.file("go"), "");
    const bool written = reader.waitForOutputs(3);
    kvt_test::writeFile(env.file("stop"), "");
    const Strings bLines = b.finish(30000);
    run.join();
    router.finish();
    const std::vector<LoopReader::Output> outputs = reader.finish();
    EXPECT_EQ(program.exitCode, 0) << program.err;

    const std::string stopped =
        "Unable to write " + fifo + ": the reader stopped taking data (nothing taken for 2 seconds)";
    const Strings aAnswers = linesWith(aLines, "DecodeResponse");
    ASSERT_EQ(aAnswers.size(), kBlocks);
    for (const std::string& r : aAnswers) EXPECT_EQ(errorOf(r), stopped) << r;
    const std::string unread =
        "Unable to write " + fifo +
        ": the previous decode written to it failed, and its pipe still holds bytes that "
        "its reader has not taken";
    const auto quiet = quietText(fifo, "failed");
    const Strings bAnswers = linesWith(bLines, "DecodeResponse");
    ASSERT_GE(bAnswers.size(), 2u);
    EXPECT_EQ(valueOf(bAnswers[0], "stop_reason"), "0x3")
        << "B's first decode was written after the failed bytes";
    size_t k = 0;
    for (; k < bAnswers.size() && valueOf(bAnswers[k], "stop_reason") == "0x3"; ++k) {
        const std::string e = errorOf(bAnswers[k]);
        EXPECT_TRUE(e == stopped || e == unread || quiet(e)) << e;
    }
    for (; k < bAnswers.size(); ++k) EXPECT_EQ(valueOf(bAnswers[k], "stop_reason"), "0x1") << bAnswers[k];

    ASSERT_TRUE(written) << "B's decode never reached the reader";
    ASSERT_GE(outputs.size(), 3u);
    EXPECT_LT(outputs[0].bytes.size(), expected.size());
    EXPECT_TRUE(outputs[0].bytes == expected.substr(0, outputs[0].bytes.size()))
        << "the reader's first output is not the failed decode's start alone";
    EXPECT_FALSE(outputs[0].marker) << "a .ready at the end of the failed decode's bytes";
    for (size_t n = 1; n < outputs.size(); ++n) {
        SCOPED_TRACE("output " + std::to_string(n));
        const std::string& got = outputs[n].bytes;
        ASSERT_FALSE(got.empty()) << "an empty output";
        ASSERT_EQ(got.size() % small.expected.size(), 0u);
        for (size_t at = 0; at < got.size(); at += small.expected.size())
            EXPECT_TRUE(got.compare(at, small.expected.size(), small.expected) == 0)
                << "not B's decodes whole";
    }
}

// Direct mode, a regular file: Decodes that are no first chunk and come
// after a decode's last chunk (a trace server that goes on after the end)
// are answered as before, and write the file again, but the decode's
// ".ready" is gone once the first of them is answered, and the last chunk
// among them makes none (their bytes are no whole decode). The next decode
// writes the file whole, with its ".ready".
TEST(OutputFile, ChunksAfterADecodesLastChunkTakeItsMarkerAway)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const Decoded reference = decode(Mode::Replay, env, env.file("ref.bin"));
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    const std::string expected = kvt_test::readFile(env.file("ref.bin"));

    const std::string out = env.file("out.bin");
    const std::string marker = out + ".ready";
    const std::string dir = env.file("rec");
    std::filesystem::remove_all(dir);
    writeTranscript(dir, out);
    const BlockSegments segments = blockSegments();
    ASSERT_TRUE(segments.ok());
    const Strings& lines = segments.lines;
    const std::string decodeLines = lines[0] + lines[1] + lines[2];
    DirectSession session(dir + "/init.json", env.file("err.txt"));
    ASSERT_TRUE(session.ok());
    const std::string tag = "\"msg\" : \"DecodeResponse\"";
    auto answered = [&](size_t n) {
        return session.waitFor(tag, n) ? ::testing::AssertionSuccess()
                                       : ::testing::AssertionFailure()
                                             << session.out() << kvt_test::readFile(env.file("err.txt"));
    };

    ASSERT_TRUE(session.send(decodeLines));
    ASSERT_TRUE(answered(kBlocks));
    EXPECT_TRUE(kvt_test::pathExists(marker));
    // The decode's second and last chunks again, as chunks after its end.
    ASSERT_TRUE(session.send(lines[1]));
    ASSERT_TRUE(answered(kBlocks + 1));
    EXPECT_FALSE(kvt_test::pathExists(marker)) << "a .ready stands beside a file written again";
    ASSERT_TRUE(session.send(lines[2]));
    ASSERT_TRUE(answered(kBlocks + 2));
    EXPECT_FALSE(kvt_test::pathExists(marker)) << "chunks after a last chunk are announced as complete";

    ASSERT_TRUE(session.send(decodeLines));
    ASSERT_TRUE(answered(2 * kBlocks + 2));
    EXPECT_TRUE(kvt_test::pathExists(marker));
    Decoded run;
    run.result = session.finish();
    readDirectResponses(run);
    EXPECT_EQ(run.result.exitCode, 0) << kvt_test::readFile(env.file("err.txt"));
    EXPECT_EQ(run.stopReasons, (Strings{"0", "0", "1", "0", "1", "0", "0", "1"}));
    EXPECT_EQ(run.errors, Strings(2 * kBlocks + 2, "null"));
    const std::string got = kvt_test::readFile(out);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the next decode did not write the file whole";
}

// The program's standard error, which carries the warnings, is refused as
// an output file as its standard output is, in a replay and in service
// mode: every Decode is answered with stop reason 3 and "it is the
// standard error, which carries the warnings", and a file that standard
// error is sent to keeps the warnings in it (the open would have emptied
// it). The names are links in a temporary folder, where a marker would show.
TEST(OutputFifo, TheProgramsStandardErrorIsRefused)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const std::string devStderr = env.file("dev-stderr.bin");
    ASSERT_EQ(symlink("/dev/stderr", devStderr.c_str()), 0);
    const std::string procStderr = env.file("proc-stderr.bin");
    ASSERT_EQ(symlink("/proc/self/fd/2", procStderr.c_str()), 0);
    const std::string earlier = "an earlier warning\n";
    for (const std::string& output : {devStderr, procStderr}) {
        for (Mode mode : {Mode::Replay, Mode::Service}) {
            SCOPED_TRACE(std::string(modeName(mode)) + ", " + output);
            const std::string text =
                "Unable to open " + output + ": it is the standard error, which carries the warnings";
            Decoded run;
            const std::string warnings = env.file("warnings.txt");
            if (mode == Mode::Replay) {
                // Standard error appended to a file that holds a warning.
                const std::string dir = env.file("rec");
                std::filesystem::remove_all(dir);
                writeTranscript(dir, output);
                kvt_test::writeFile(warnings, earlier);
                run.result = kvt_test::runProgram(
                    "/bin/sh", {"-c", "exec /usr/bin/timeout -s KILL 60 \"$0\" -replay \"$1\" 2>>\"$2\"",
                                KVT_PROGRAM_PATH, dir, warnings});
                readDirectResponses(run);
                const std::string kept = kvt_test::readFile(warnings);
                EXPECT_EQ(kept.substr(0, earlier.size()), earlier);
                EXPECT_LT(kept.size(), 4096u) << "the output went to standard error";
            } else {
                run = decode(mode, env, output);
                EXPECT_TRUE(run.sessionDone);
            }
            EXPECT_TRUE(run.result.exited);
            EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
            EXPECT_EQ(run.stopReasons, (Strings{"3", "3", "3"}));
            EXPECT_EQ(run.errors, (Strings{text, text, text}));
            EXPECT_FALSE(kvt_test::pathExists(output + ".ready"));
        }
    }
}
