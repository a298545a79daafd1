// Service mode with output readers that stop or trickle: a decode that
// waits for the reader of its output file (a FIFO) holds up every trace
// server, and what the others wait for it is bounded. Each scenario has
// two other trace servers (one on a direct link, one relayed by the router)
// that decode small captures in turn, timing every answer, while trace
// servers whose output is a FIFO queue whole Decodes of a large capture
// behind them; the others' worst answer time is checked against its
// documented bound, with slack for a loaded machine (never a lower bound).
// A last scenario closes the router link with such Decodes queued: the
// process ends within the bound. The scenarios run side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/transcript.h"
#include "support/test_router_process.h"
#include "support/test_support.h"
#include "system/trace_server_process.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using kvt_test::errorOf;
using kvt_test::hasLine;
using kvt_test::linesWith;
using kvt_test::valueOf;

constexpr uint8_t kId = 0x10;
// What docs/usage.md states: a reader that stops costs the others one wait
// of 2 seconds; no other trace server waits longer than 10 seconds for
// readers that do not keep up, and each decode queued ahead that runs once
// those 10 seconds have passed adds at most 0.2 seconds (its reader takes
// nothing for that long: it stopped, or takes a page every 1.5 seconds).
// Slack for a loaded machine.
constexpr int64_t kStallMs = 2000;
constexpr int64_t kBoundMs = 10000;
constexpr int64_t kKeepUpMs = 200;
constexpr int64_t kSlackMs = 3000;

// The trace server's data file of one block: `size` random bytes of ID
// 0x10 as on-chip buffer frames (written whole to the output file).
std::string writeData(const std::string& path, size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes data(size);
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    stm_test::FrameBuilder frames;
    frames.data(kId, data);
    Bytes file;
    stm_test::appendTranscriptBlock(file, frames.frames());
    kvt_test::writeFile(path, std::string(file.begin(), file.end()));
    return path;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

void touch(const std::string& path)
{
    kvt_test::writeFile(path, "");
}

// Waits (at most ms) until the file holds a line that begins with prefix.
bool awaitLine(const std::string& path, const std::string& prefix, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (exists(path)) {
            const std::string text = kvt_test::readFile(path);
            if (text.rfind(prefix, 0) == 0 || text.find("\n" + prefix) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A FIFO at path, held open by a reader in a thread of its own before the
// program opens it: it takes nothing, or one page every 1.5 seconds, until
// finish(); then everything up to the end.
class FifoReader {
public:
    enum class Mode { TakesNothing, Trickles };
    FifoReader(const std::string& path, Mode mode)
    {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::thread([this, mode] {
            std::vector<char> buf(1 << 16);
            auto nextPage = Clock::now() + std::chrono::milliseconds(1500);
            while (!ended_) {
                if (mode == Mode::Trickles && Clock::now() >= nextPage) {
                    (void)read(fd_, buf.data(), 4096);
                    nextPage += std::chrono::milliseconds(1500);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // No writer reads as the end.
            for (ssize_t n; (n = read(fd_, buf.data(), buf.size())) != 0;)
                if (n < 0) {
                    pollfd p{fd_, POLLIN, 0};
                    (void)poll(&p, 1, 10);
                }
        });
    }
    ~FifoReader() { finish(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Called once the program has ended.
    void finish()
    {
        ended_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

struct Scenario {
    const char* label;
    int fifoServers;  // trace servers whose output is a FIFO
    int decodesEach;  // whole Decodes each queues back to back
    FifoReader::Mode reader;
    int64_t othersBoundMs;  // the others' worst answer, slack not included
    // The others decode before the FIFO servers' Decodes come (their
    // requests wait while those run); else they start only then (their
    // first requests come while a decode waits for a reader).
    bool othersFirst;
    // The first FIFO server's Decodes go out half a second ahead of all
    // else: the rest (the others' first requests too) come while it waits
    // for its reader, so the loop reads them together, and the FIFO
    // servers' Decodes are due in one timer pass.
    bool lead;
    bool closeLink;  // the FIFO server ends its link, the router closes the router link
};

// What a scenario left.
struct Outcome {
    kvt_test::ChildResult program;
    int64_t programMs = 0;
    int64_t othersWorstUs = -1;
    size_t othersAnswers = 0;
    Strings fifoErrors;  // the FIFO servers' error texts, in order
    std::vector<std::string> fifos;
    std::string setupProblem;
};

// The others' worst answer time (of Initialize and Decodes) and number of
// answers, from their records.
void readOthers(const Strings& lines, Outcome& out)
{
    for (const char* what : {"INITIALIZE TOOK ", "Configure TOOK ", "AppInfoUpdated TOOK ", "DECODE TOOK "}) {
        for (const std::string& l : linesWith(lines, what)) {
            out.othersWorstUs = std::max<int64_t>(out.othersWorstUs, std::stoll(l.substr(std::strlen(what))));
            out.othersAnswers++;
        }
    }
}

Outcome runScenario(const Scenario& s, const std::string& dir, const std::string& bigData,
                    const std::string& smallData)
{
    Outcome out;
    std::filesystem::create_directories(dir);
    auto file = [&](const std::string& rel) { return dir + "/" + rel; };
    const std::string go = file("go");
    const std::string stop = file("stop");
    // The router's trace servers in order: the closing case has only the
    // FIFO server; otherwise 0 is the direct one, 1 the relayed one, then
    // the FIFO servers.
    const int others = s.closeLink ? 0 : 2;
    Strings ro = {"--watchdog", "90"};
    for (int n = 0; n < others + s.fifoServers; ++n)
        ro.insert(ro.end(), {"--trace-port-file", file("t" + std::to_string(n) + ".port")});
    if (others > 0) ro.insert(ro.end(), {"--direct-port-file", file("direct.port")});
    if (s.closeLink) ro.insert(ro.end(), {"--on-trace-end", "close"});
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, dir, ro);
    if (router.port() == 0) {
        out.setupProblem = "the router did not start";
        return out;
    }
    std::vector<std::unique_ptr<FifoReader>> readers;
    std::vector<std::unique_ptr<kvt_test::TraceServerProcess>> servers;
    for (int n = 0; n < others + s.fifoServers; ++n) {
        const std::string tag = "t" + std::to_string(n);
        Strings o = {"--connect-port-file",
                     file(tag + ".port"),
                     "--rn",
                     std::to_string(500 + n),
                     "--stm-id",
                     "0x10",
                     "--whole",
                     "--watchdog",
                     "90"};
        if (n < others) {
            o.insert(o.end(), {"--output-file", file(tag + ".bin"), "--data", smallData, "--until-file", stop,
                               "--pause-ms", "20", "--time-decodes"});
            if (n == 0) o.insert(o.end(), {"--listen-port-file", file("direct.port")});
            if (!s.othersFirst) o.insert(o.end(), {"--start-file", go});
        } else {
            const std::string fifo = file(tag + ".fifo");
            readers.push_back(std::make_unique<FifoReader>(fifo, s.reader));
            if (!readers.back()->ok()) {
                out.setupProblem = "no FIFO " + fifo;
                return out;
            }
            out.fifos.push_back(fifo);
            o.insert(o.end(), {"--output-file", fifo, "--data", bigData, "--back-to-back", "--rounds",
                               std::to_string(s.decodesEach)});
            const bool leads = s.lead && n == others;
            if (others > 0) o.insert(o.end(), {"--decode-start-file", leads ? file("lead") : go});
            if (s.closeLink) o.insert(o.end(), {"--end-after-decode", "close", "--end-delay-ms", "500"});
        }
        servers.push_back(std::make_unique<kvt_test::TraceServerProcess>(file(tag + ".record"), o));
    }
    std::thread program([&] {
        const auto start = Clock::now();
        out.program = kvt_test::runProgram(
            "/usr/bin/timeout",
            {"-s", "KILL", "90", KVT_PROGRAM_PATH, "-connect_servicerouter", std::to_string(router.port())});
        out.programMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    });
    // The FIFO servers' Decodes go out together once they are set up (and
    // the others decode, when they come first); the others stop once the
    // FIFO servers are done.
    if (others > 0) {
        for (int n = 0; n < others + s.fifoServers; ++n) {
            const bool other = n < others;
            if (other && !s.othersFirst) continue;
            if (!awaitLine(file("t" + std::to_string(n) + ".record"), other ? "DECODE TOOK" : "SET UP",
                           30000))
                out.setupProblem = "trace server " + std::to_string(n) + " did not start";
        }
        if (s.lead) {
            touch(file("lead"));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        touch(go);
    }
    Strings fifoLines;
    for (int n = others; n < others + s.fifoServers; ++n) {
        const Strings lines = servers[static_cast<size_t>(n)]->finish(60000);
        for (const std::string& r : linesWith(lines, "DecodeResponse")) out.fifoErrors.push_back(errorOf(r));
        for (const std::string& l : linesWith(lines, "KEPT SEGMENT "))
            shm_unlink(l.substr(std::string("KEPT SEGMENT ").size()).c_str());
    }
    touch(stop);
    for (int n = 0; n < others; ++n) readOthers(servers[static_cast<size_t>(n)]->finish(60000), out);
    program.join();
    for (auto& r : readers) r->finish();
    router.finish();
    return out;
}

}  // namespace

// Trace servers whose FIFO readers stop or trickle never hold up the other
// trace servers longer than the documented bound: a reader that stopped
// costs one 2-second wait, not one per Decode (the later Decodes of its
// file fail at once while its pipe is still full, with the same text);
// many such readers, or one that takes a page now and then, cost at most 10
// seconds in all, and 0.2 seconds for each decode that runs after them.
// The router link closing with such Decodes queued ends the process within
// the bound.
TEST(OutputReaderBound, OtherTraceServersWaitNoLongerThanTheBound)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const std::string big = writeData(env.file("big.bin"), 1u << 20, 651);
    const std::string small = writeData(env.file("small.bin"), 64, 652);
    using Mode = FifoReader::Mode;
    const Scenario scenarios[] = {
        {"6 Decodes queued for one stopped reader", 1, 6, Mode::TakesNothing, kStallMs, false, false, false},
        // Five stalls of 2 seconds fill the 10 seconds; the decodes after
        // them add 0.2 seconds each.
        {"8 trace servers with a stopped reader, a Decode each, the others decoding", 8, 1,
         Mode::TakesNothing, kBoundMs + 3 * kKeepUpMs, true, false, false},
        {"9 trace servers with a stopped reader, a Decode each, the others starting", 9, 1,
         Mode::TakesNothing, kBoundMs + 4 * kKeepUpMs, false, true, false},
        // The second Decode finds the pipe still full and fails at once.
        {"2 Decodes queued for a reader taking a page every 1.5 s", 1, 2, Mode::Trickles,
         kBoundMs + kKeepUpMs, true, false, false},
        {"the router link closes with 8 Decodes queued for a stopped reader", 1, 8, Mode::TakesNothing, 0,
         false, false, true},
    };
    const size_t count = std::size(scenarios);
    std::vector<Outcome> outcomes(count);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < count; ++i)
        runs.emplace_back([&, i] {
            outcomes[i] = runScenario(scenarios[i], env.file("s" + std::to_string(i)), big, small);
        });
    for (std::thread& t : runs) t.join();

    const std::string stopped = "the reader stopped taking data (nothing taken for 2 seconds)";
    const std::string behind =
        "the reader does not keep up (one Decode's writes waited 10 seconds for it in all)";
    const std::string othersStopped =
        "the reader does not keep up (other trace servers' requests could wait no longer for readers, and "
        "then "
        "it took nothing for 200 ms)";
    const std::string othersSlow =
        "the reader does not keep up (other trace servers' requests could wait no longer for readers, and "
        "then "
        "the writes waited 1 second more for it in all)";
    // (A decode after a failed one, while the pipe has room but still holds
    // the failed one's bytes.)
    const std::string unread =
        "the previous decode written to it failed, and its pipe still holds bytes that its reader has not "
        "taken";
    for (size_t i = 0; i < count; ++i) {
        const Scenario& s = scenarios[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(s.label);
        ASSERT_EQ(o.setupProblem, "");
        EXPECT_TRUE(o.program.exited);
        EXPECT_EQ(o.program.exitCode, 0) << o.program.err;
        if (s.closeLink) {
            // Set-up and the link's end take well under the slack.
            EXPECT_LE(o.programMs, kBoundMs + kSlackMs) << o.program.err;
            continue;
        }
        EXPECT_GT(o.othersAnswers, 0u);
        EXPECT_LE(o.othersWorstUs, (s.othersBoundMs + kSlackMs) * 1000);
        std::printf("[ figures  ] %s: worst wait of the others %.2f s\n", s.label,
                    static_cast<double>(o.othersWorstUs) / 1e6);
        // Every Decode of a FIFO is answered, with a text that says why it
        // failed.
        ASSERT_EQ(o.fifoErrors.size(), static_cast<size_t>(s.fifoServers * s.decodesEach));
        for (size_t k = 0; k < o.fifoErrors.size(); ++k) {
            const std::string& fifo = o.fifos[k / static_cast<size_t>(s.decodesEach)];
            const std::string& e = o.fifoErrors[k];
            if (s.reader == Mode::TakesNothing && s.fifoServers == 1) {
                // One stall, remembered: the later Decodes say the same.
                EXPECT_EQ(e, "Unable to write " + fifo + ": " + stopped) << k;
            } else {
                EXPECT_TRUE(e == "Unable to write " + fifo + ": " + stopped ||
                            e == "Unable to write " + fifo + ": " + behind ||
                            e == "Unable to write " + fifo + ": " + othersStopped ||
                            e == "Unable to write " + fifo + ": " + othersSlow ||
                            e == "Unable to write " + fifo + ": " + unread)
                    << k << ": " << e;
            }
        }
    }
}

// ---- a reader that keeps up is never cut for the others ------------------------------------

namespace {

// A FIFO at path whose reader, in a thread of its own, takes 64 KiB every
// periodMs (on a fixed schedule, so that a late turn is made up) while the
// pipe holds data, and keeps it all; with periodMs 0 it takes what comes as
// soon as it comes (a reader that keeps up).
class PacedReader {
public:
    explicit PacedReader(const std::string& path, int periodMs = 0)
    {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::thread([this, periodMs] {
            std::vector<char> buf(1 << 16);
            auto next = Clock::now();
            for (;;) {
                const ssize_t n = read(fd_, buf.data(), buf.size());
                if (n > 0) {
                    got_.append(buf.data(), static_cast<size_t>(n));
                    next += std::chrono::milliseconds(periodMs);
                    std::this_thread::sleep_until(next);
                    continue;
                }
                if (n == 0 && ended_) break;
                if (n == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else {
                    pollfd p{fd_, POLLIN, 0};
                    (void)poll(&p, 1, 10);
                }
                // Nothing to take: the pace starts afresh with the next data.
                next = Clock::now();
            }
        });
    }
    ~PacedReader() { (void)finish(); }
    PacedReader(const PacedReader&) = delete;
    PacedReader& operator=(const PacedReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Everything it got; called once the program has ended.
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

// One trace server of a scenario: its output (a FIFO whose reader trickles
// 4 KiB every 1.5 s, a FIFO whose reader keeps up, or a regular file), its
// capture (1 MiB or 4 KiB), when its first Decode goes out (ms from the
// start) and, in a session, the pause after each answer.
struct Party {
    enum class Output { Trickles, KeepsUp, File };
    const char* name;
    Output output;
    bool big;
    int64_t startMs;
    uint32_t pauseMs = 0;
};

struct KeepUpScenario {
    const char* label;
    std::vector<Party> parties;
    int64_t sessionMs;  // 0: one Decode each; else Decodes one after the other until then
};

// What one trace server of a scenario left.
struct PartyOutcome {
    Strings responses;            // DecodeResponse lines
    std::vector<int64_t> tookUs;  // DECODE TOOK of each
    std::string fifo;             // the FIFO, when its output is one
    std::string got;              // what a keep-up reader got
    bool ready = false;           // "<output>.ready" there at the end
};

struct KeepUpOutcome {
    kvt_test::ChildResult program;
    std::vector<PartyOutcome> parties;
    std::string outputFile;  // the first regular file output
    std::string setupProblem;
};

KeepUpOutcome runKeepUpScenario(const KeepUpScenario& s, const std::string& dir, const std::string& bigData,
                                const std::string& smallData)
{
    KeepUpOutcome out;
    std::filesystem::create_directories(dir);
    auto file = [&](const std::string& rel) { return dir + "/" + rel; };
    const size_t count = s.parties.size();
    Strings ro = {"--watchdog", "90"};
    for (size_t n = 0; n < count; ++n)
        ro.insert(ro.end(), {"--trace-port-file", file("t" + std::to_string(n) + ".port")});
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, dir, ro);
    if (router.port() == 0) {
        out.setupProblem = "the router did not start";
        return out;
    }
    out.parties.resize(count);
    std::vector<std::unique_ptr<FifoReader>> trickling;
    std::vector<std::unique_ptr<PacedReader>> keepingUp(count);
    std::vector<std::unique_ptr<kvt_test::TraceServerProcess>> servers;
    for (size_t n = 0; n < count; ++n) {
        const Party& p = s.parties[n];
        const std::string tag = "t" + std::to_string(n);
        std::string output = file(tag + ".bin");
        if (p.output == Party::Output::Trickles) {
            output = file(tag + ".fifo");
            trickling.push_back(std::make_unique<FifoReader>(output, FifoReader::Mode::Trickles));
            if (!trickling.back()->ok()) out.setupProblem = "no FIFO " + output;
        } else if (p.output == Party::Output::KeepsUp) {
            output = file(tag + ".fifo");
            keepingUp[n] = std::make_unique<PacedReader>(output);
            if (!keepingUp[n]->ok()) out.setupProblem = "no FIFO " + output;
        } else if (out.outputFile.empty()) {
            out.outputFile = output;
        }
        if (!out.setupProblem.empty()) return out;
        if (p.output != Party::Output::File) out.parties[n].fifo = output;
        Strings o = {"--connect-port-file",
                     file(tag + ".port"),
                     "--rn",
                     std::to_string(500 + n),
                     "--stm-id",
                     "0x10",
                     "--whole",
                     "--watchdog",
                     "90",
                     "--time-decodes",
                     "--output-file",
                     output,
                     "--data",
                     p.big ? bigData : smallData,
                     "--decode-start-file",
                     file(tag + ".go")};
        if (s.sessionMs > 0)
            o.insert(o.end(), {"--until-file", file("stop"), "--pause-ms", std::to_string(p.pauseMs)});
        servers.push_back(std::make_unique<kvt_test::TraceServerProcess>(file(tag + ".record"), o));
    }
    std::thread program([&] {
        out.program = kvt_test::runProgram(
            "/usr/bin/timeout",
            {"-s", "KILL", "90", KVT_PROGRAM_PATH, "-connect_servicerouter", std::to_string(router.port())});
    });
    for (size_t n = 0; n < count; ++n)
        if (!awaitLine(file("t" + std::to_string(n) + ".record"), "SET UP", 30000))
            out.setupProblem = "trace server " + std::to_string(n) + " did not start";
    // The first Decodes go out at their times, in order.
    std::vector<size_t> order(count);
    for (size_t n = 0; n < count; ++n) order[n] = n;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return s.parties[a].startMs < s.parties[b].startMs; });
    const auto start = Clock::now();
    for (size_t n : order) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(s.parties[n].startMs));
        touch(file("t" + std::to_string(n) + ".go"));
    }
    if (s.sessionMs > 0) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(s.sessionMs));
        touch(file("stop"));
    }
    for (size_t n = 0; n < count; ++n) {
        const Strings lines = servers[n]->finish(60000);
        PartyOutcome& po = out.parties[n];
        po.responses = linesWith(lines, "DecodeResponse");
        for (const std::string& l : linesWith(lines, "DECODE TOOK "))
            po.tookUs.push_back(std::stoll(l.substr(std::strlen("DECODE TOOK "))));
        const std::string output = po.fifo.empty() ? file("t" + std::to_string(n) + ".bin") : po.fifo;
        po.ready = exists(output + ".ready");
    }
    program.join();
    for (size_t n = 0; n < count; ++n)
        if (keepingUp[n]) out.parties[n].got = keepingUp[n]->finish();
    for (auto& r : trickling) r->finish();
    router.finish();
    return out;
}

}  // namespace

// A decode whose output reader keeps up is never cut for the sake of the
// other trace servers, however their requests and the slow readers fall:
// X's reader takes 4 KiB every 1.5 s and its 1 MiB
// Decode comes first, so that its decode waits its 10 seconds; the Decodes
// of Y (1 MiB, a reader that takes 64 KiB at a time as it comes) and Z (4
// KiB into a regular file) come meanwhile, Y's before Z's, Z's late, Z's
// first, or two such Y. Every keep-up decode is answered as a success and
// its reader holds the whole output, the same as a regular file gets, with
// ".ready"; X fails for its reader; no trace server's Decode waits longer
// than the documented bound. The same over a session of all of them, each
// Decode of X 2 seconds after the answer to its last, of Y1 and Y2 1
// second after, of Z 20 ms after (so that one of Z's is nearly always
// waiting). The scenarios run side by side.
TEST(OutputReaderBound, AReaderThatKeepsUpIsNeverCutForTheOthers)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const std::string big = writeData(env.file("big.bin"), 1u << 20, 711);
    const std::string small = writeData(env.file("small.bin"), 4096, 712);
    using Out = Party::Output;
    const KeepUpScenario scenarios[] = {
        {"the same 1 MiB Decode into a regular file", {{"R", Out::File, true, 0}}, 0},
        {"Y before Z",
         {{"X", Out::Trickles, true, 0}, {"Y", Out::KeepsUp, true, 1000}, {"Z", Out::File, false, 1200}},
         0},
        {"Z late",
         {{"X", Out::Trickles, true, 0}, {"Y", Out::KeepsUp, true, 1000}, {"Z", Out::File, false, 9500}},
         0},
        {"Z before Y",
         {{"X", Out::Trickles, true, 0}, {"Z", Out::File, false, 1000}, {"Y", Out::KeepsUp, true, 1200}},
         0},
        {"two keep-up readers",
         {{"X", Out::Trickles, true, 0}, {"Y1", Out::KeepsUp, true, 1000}, {"Y2", Out::KeepsUp, true, 1200}},
         0},
        {"a session",
         {{"X", Out::Trickles, true, 0, 2000},
          {"Y1", Out::KeepsUp, true, 500, 1000},
          {"Y2", Out::KeepsUp, true, 1500, 1000},
          {"Z", Out::File, false, 200, 20}},
         22000},
    };
    const size_t count = std::size(scenarios);
    std::vector<KeepUpOutcome> outcomes(count);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < count; ++i)
        runs.emplace_back([&, i] {
            outcomes[i] = runKeepUpScenario(scenarios[i], env.file("k" + std::to_string(i)), big, small);
        });
    for (std::thread& t : runs) t.join();

    ASSERT_EQ(outcomes[0].setupProblem, "");
    const std::string whole = kvt_test::readFile(outcomes[0].outputFile);
    ASSERT_GT(whole.size(), 1u << 19);
    ASSERT_EQ(outcomes[0].parties[0].responses.size(), 1u);
    const std::string referenceReason = valueOf(outcomes[0].parties[0].responses[0], "stop_reason");
    ASSERT_TRUE(referenceReason == "0x0" || referenceReason == "0x1") << outcomes[0].parties[0].responses[0];
    const std::string readerTexts[] = {
        "the reader stopped taking data (nothing taken for 2 seconds)",
        "the reader does not keep up (one Decode's writes waited 10 seconds for it in all)",
        "the reader does not keep up (other trace servers' requests could wait no longer for readers, and "
        "then it took nothing for 200 ms)",
        "the reader does not keep up (other trace servers' requests could wait no longer for readers, and "
        "then the writes waited 1 second more for it in all)",
        // (A later decode, while the pipe still holds bytes of the failed one.)
        "the previous decode written to it failed, and its pipe still holds bytes that its reader has not "
        "taken",
    };
    for (size_t i = 1; i < count; ++i) {
        const KeepUpScenario& s = scenarios[i];
        const KeepUpOutcome& o = outcomes[i];
        SCOPED_TRACE(s.label);
        ASSERT_EQ(o.setupProblem, "");
        EXPECT_TRUE(o.program.exited);
        EXPECT_EQ(o.program.exitCode, 0) << o.program.err;
        int64_t worstUs = -1;
        std::string figures;
        for (size_t n = 0; n < s.parties.size(); ++n) {
            const Party& p = s.parties[n];
            const PartyOutcome& po = o.parties[n];
            SCOPED_TRACE(p.name);
            ASSERT_FALSE(po.responses.empty());
            if (s.sessionMs == 0) {
                EXPECT_EQ(po.responses.size(), 1u);
            }
            EXPECT_EQ(po.tookUs.size(), po.responses.size());
            int64_t partyWorstUs = 0;
            for (int64_t us : po.tookUs) partyWorstUs = std::max(partyWorstUs, us);
            figures += std::string(" ") + p.name + ": " + std::to_string(po.responses.size()) +
                       " Decodes, worst " + std::to_string(partyWorstUs / 1000) + " ms;";
            if (p.output == Out::Trickles) {
                // Cut for its own reader, with a text that says why: the only
                // waiting request when it starts, X's decode has no deadline
                // and waits its 10 seconds.
                for (const std::string& r : po.responses) {
                    EXPECT_EQ(valueOf(r, "stop_reason"), "0x3") << r;
                    const std::string e = errorOf(r);
                    if (s.sessionMs == 0) {
                        EXPECT_EQ(e, "Unable to write " + po.fifo + ": " + readerTexts[1]);
                    } else {
                        EXPECT_TRUE(std::any_of(
                            std::begin(readerTexts), std::end(readerTexts),
                            [&](const auto& t) { return e == "Unable to write " + po.fifo + ": " + t; }))
                            << e;
                    }
                }
                continue;
            }
            worstUs = std::max(worstUs, partyWorstUs);
            for (const std::string& r : po.responses) {
                const std::string reason = valueOf(r, "stop_reason");
                EXPECT_TRUE(reason == "0x0" || reason == "0x1") << r;
            }
            EXPECT_TRUE(po.ready);
            if (p.output == Out::KeepsUp) {
                // Every decode whole, one after the other.
                std::string expected;
                for (size_t k = 0; k < po.responses.size(); ++k) expected += whole;
                EXPECT_EQ(po.got.size(), expected.size());
                EXPECT_TRUE(po.got == expected) << "the reader's bytes are not the decodes' outputs";
            }
        }
        // The others wait at most 10 seconds for X's reader; in the session
        // X's decodes that run once the others have waited that long add at
        // most 0.2 seconds each (its reader takes nothing for 1.5 s at a
        // time), of which two fit into one wait of the others.
        const int64_t boundMs = kBoundMs + (s.sessionMs > 0 ? 2 * kKeepUpMs : 0);
        EXPECT_GT(worstUs, 0);
        EXPECT_LE(worstUs, (boundMs + kSlackMs) * 1000);
        std::printf("[ figures  ] %s: worst wait of the others %.2f s;%s\n", s.label,
                    static_cast<double>(worstUs) / 1e6, figures.c_str());
    }
}

// ---- a long decode into a steady slow reader ----------------------------------------------

namespace {

constexpr int kLongDecodes = 32;

// What a run of X's long decode (and Z's Decode, where there is one) left.
struct LongDecodeOutcome {
    kvt_test::ChildResult program;
    Strings xResponses;
    std::string xOutput;  // what X's reader got, or X's regular file
    bool xReady = false;
    Strings zResponses;
    int64_t zTookUs = -1;
    std::string setupProblem;
};

// Trace server X sends one decode of kLongDecodes Decodes back to back, each
// on its own segment of bigData's one block; its output is a FIFO whose
// reader takes 64 KiB every periodMs, or (periodMs 0) a regular file. With
// a FIFO, trace server Z sends one Decode of smallData into a regular file
// just after.
LongDecodeOutcome runLongDecode(const std::string& dir, const std::string& bigData,
                                const std::string& smallData, int periodMs)
{
    LongDecodeOutcome out;
    std::filesystem::create_directories(dir);
    auto file = [&](const std::string& rel) { return dir + "/" + rel; };
    const int parties = periodMs > 0 ? 2 : 1;
    Strings ro = {"--watchdog", "150"};
    for (int n = 0; n < parties; ++n)
        ro.insert(ro.end(), {"--trace-port-file", file("t" + std::to_string(n) + ".port")});
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, dir, ro);
    if (router.port() == 0) {
        out.setupProblem = "the router did not start";
        return out;
    }
    std::unique_ptr<PacedReader> reader;
    std::string xOutput = file("x.bin");
    if (periodMs > 0) {
        xOutput = file("x.fifo");
        reader = std::make_unique<PacedReader>(xOutput, periodMs);
        if (!reader->ok()) {
            out.setupProblem = "no FIFO " + xOutput;
            return out;
        }
    }
    std::vector<std::unique_ptr<kvt_test::TraceServerProcess>> servers;
    for (int n = 0; n < parties; ++n) {
        const std::string tag = "t" + std::to_string(n);
        Strings o = {"--connect-port-file",
                     file(tag + ".port"),
                     "--rn",
                     std::to_string(500 + n),
                     "--stm-id",
                     "0x10",
                     "--watchdog",
                     "150",
                     "--decode-start-file",
                     file(tag + ".go")};
        if (n == 0) {
            o.insert(o.end(), {"--output-file", xOutput, "--data", bigData, "--back-to-back", "--rounds",
                               std::to_string(kLongDecodes)});
        } else {
            o.insert(o.end(),
                     {"--output-file", file("z.bin"), "--data", smallData, "--whole", "--time-decodes"});
        }
        servers.push_back(std::make_unique<kvt_test::TraceServerProcess>(file(tag + ".record"), o));
    }
    std::thread program([&] {
        out.program = kvt_test::runProgram(
            "/usr/bin/timeout",
            {"-s", "KILL", "150", KVT_PROGRAM_PATH, "-connect_servicerouter", std::to_string(router.port())});
    });
    for (int n = 0; n < parties; ++n)
        if (!awaitLine(file("t" + std::to_string(n) + ".record"), "SET UP", 30000))
            out.setupProblem = "trace server " + std::to_string(n) + " did not start";
    // X's Decodes go out at once (each makes its segment first); Z's a
    // moment later, behind all of them.
    touch(file("t0.go"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (parties > 1) touch(file("t1.go"));
    const Strings xLines = servers[0]->finish(150000);
    out.xResponses = linesWith(xLines, "DecodeResponse");
    out.xReady = exists(xOutput + ".ready");
    if (parties > 1) {
        const Strings zLines = servers[1]->finish(150000);
        out.zResponses = linesWith(zLines, "DecodeResponse");
        for (const std::string& l : linesWith(zLines, "DECODE TOOK "))
            out.zTookUs = std::stoll(l.substr(std::strlen("DECODE TOOK ")));
    }
    program.join();
    out.xOutput = reader ? reader->finish() : kvt_test::readFile(xOutput);
    router.finish();
    return out;
}

}  // namespace

// What another trace server waits for does not grow with the length of one
// server's decode into a reader that takes its data steadily but more
// slowly than the decode makes it: X's decode of 32 Decodes of 2 MiB each
// into a FIFO read at about 3 MB/s (64 KiB every 20 ms) or 2 MB/s (every
// 30 ms) takes 20 to 30 seconds, and Z's small Decode, sent just after X's,
// is answered within the bound (10 seconds, and what X's decode under way
// then waits for its reader). X's decode is not failed for being long:
// every Decode answers as the same decode into a regular file does, and
// the reader gets the same bytes, with ".ready". The runs go side by side.
TEST(OutputReaderBound, ALongDecodeIntoASteadySlowReaderHoldsOthersNoLongerThanTheBound)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    // One block of frames that fills a 2 MiB segment exactly (15 bytes a
    // frame, the first an ID change).
    const size_t segment = 2u << 20;
    const std::string big = writeData(env.file("big.bin"), segment / 16 * 15 - 1, 741);
    ASSERT_EQ(std::filesystem::file_size(big), segment + 4);
    const std::string small = writeData(env.file("small.bin"), 4096, 742);
    const int periods[] = {0, 20, 30};
    std::vector<LongDecodeOutcome> outcomes(std::size(periods));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(periods); ++i)
        runs.emplace_back([&, i] {
            outcomes[i] = runLongDecode(env.file("l" + std::to_string(i)), big, small, periods[i]);
        });
    for (std::thread& t : runs) t.join();

    const LongDecodeOutcome& ref = outcomes[0];
    ASSERT_EQ(ref.setupProblem, "");
    ASSERT_EQ(ref.xResponses.size(), static_cast<size_t>(kLongDecodes));
    ASSERT_GT(ref.xOutput.size(), static_cast<size_t>(kLongDecodes) * (segment / 2));
    EXPECT_TRUE(ref.xReady);
    for (const std::string& r : ref.xResponses) {
        const std::string reason = valueOf(r, "stop_reason");
        EXPECT_TRUE(reason == "0x0" || reason == "0x1") << r;
    }
    for (size_t i = 1; i < std::size(periods); ++i) {
        const LongDecodeOutcome& o = outcomes[i];
        SCOPED_TRACE("a reader taking 64 KiB every " + std::to_string(periods[i]) + " ms");
        ASSERT_EQ(o.setupProblem, "");
        EXPECT_TRUE(o.program.exited);
        EXPECT_EQ(o.program.exitCode, 0) << o.program.err;
        ASSERT_EQ(o.xResponses.size(), ref.xResponses.size());
        for (size_t k = 0; k < o.xResponses.size(); ++k) {
            EXPECT_EQ(valueOf(o.xResponses[k], "stop_reason"), valueOf(ref.xResponses[k], "stop_reason"))
                << k << ": " << o.xResponses[k];
            EXPECT_EQ(errorOf(o.xResponses[k]), errorOf(ref.xResponses[k])) << k;
        }
        EXPECT_EQ(o.xOutput.size(), ref.xOutput.size());
        EXPECT_TRUE(o.xOutput == ref.xOutput) << "the reader's bytes are not the decode's output";
        EXPECT_TRUE(o.xReady);
        ASSERT_EQ(o.zResponses.size(), 1u);
        const std::string reason = valueOf(o.zResponses[0], "stop_reason");
        EXPECT_TRUE(reason == "0x0" || reason == "0x1") << o.zResponses[0];
        EXPECT_GT(o.zTookUs, 0);
        EXPECT_LE(o.zTookUs, 11500 * 1000);
        std::printf("[ figures  ] reader every %d ms: Z answered after %.2f s\n", periods[i],
                    static_cast<double>(o.zTookUs) / 1e6);
    }
}
