// Service mode end to end: the program serves a trace server through the
// test router, each in a process of its own. The test router relays the
// trace server's connection (or asks for a direct one) and the test trace
// server runs the session from its own tables: Initialize, Configure,
// AppInfoUpdated, one Decode per block of a golden case's raw data (each in a
// shared-memory segment), ShmDone per DecodeResponse.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/frame_reader.h"
#include "capture/stp_encoder.h"
#include "capture/transcript.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "support/test_router_process.h"
#include "support/test_support.h"
#include "system/trace_server_process.h"

extern char** environ;

namespace {

using Strings = std::vector<std::string>;
using kvt_test::hasLine;
using kvt_test::linesWith;
using kvt_test::valueOf;

const std::string kGolden = std::string(KVT_TEST_SOURCE_DIR) + "/tests/golden/";

kvt_test::ChildResult runService(const Strings& args, rlim_t maxDescriptors = 0)
{
    Strings full = {"-s", "KILL", "60", KVT_PROGRAM_PATH};
    full.insert(full.end(), args.begin(), args.end());
    if (maxDescriptors == 0) return kvt_test::runProgram("/usr/bin/timeout", full);
    // The limit is set in the child, which then becomes the program.
    return kvt_test::runInChild([&] {
        const rlimit limit{maxDescriptors, maxDescriptors};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 126;
        std::vector<char*> argv = {const_cast<char*>("/usr/bin/timeout")};
        for (std::string& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
}

// The shared-memory names of this system's segments.
std::set<std::string> segmentNames()
{
    std::set<std::string> out;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("KVT_", 0) == 0) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// One session: the router (with its options), the trace server (with its
// options, the case's raw data and an output file in the session's
// directory) and the program.
struct Session {
    explicit Session(const Strings& routerOptions, const Strings& traceOptions, bool direct = false,
                     const std::string& goldenCase = "two_decodes_cookies", const Strings& traceEnv = {})
    {
        Strings ro = {"--trace-port-file", env.file("trace.port")};
        if (direct) ro.insert(ro.end(), {"--direct-port-file", env.file("direct.port")});
        ro.insert(ro.end(), routerOptions.begin(), routerOptions.end());
        router = std::make_unique<kvt_test::TestRouterProcess>(KVT_TEST_ROUTER_PATH, env.path(), ro);
        Strings to = {"--connect-port-file",
                      env.file("trace.port"),
                      "--output-file",
                      output(),
                      "--data",
                      kGolden + goldenCase + "/transcript/data.bin"};
        if (direct) to.insert(to.end(), {"--listen-port-file", env.file("direct.port")});
        to.insert(to.end(), traceOptions.begin(), traceOptions.end());
        server = std::make_unique<kvt_test::TraceServerProcess>(env.file("trace.record"), to, traceEnv);
    }
    void run(rlim_t maxDescriptors = 0)
    {
        result = runService({"-connect_servicerouter", std::to_string(router->port())}, maxDescriptors);
        traceLines = server->finish();
        router->finish();
        routerLines = router->lines();
    }
    std::string output() const { return env.file("stm_output.bin"); }

    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd{env.path()};
    std::unique_ptr<kvt_test::TestRouterProcess> router;
    std::unique_ptr<kvt_test::TraceServerProcess> server;
    kvt_test::ChildResult result;
    Strings traceLines, routerLines;
};

// The output files of a -replay of the golden case's transcript.
std::string replayOutput(const std::string& goldenCase)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    const std::string dir = env.file("transcript");
    mkdir(dir.c_str(), 0700);
    for (const char* f : {"init.json", "messages.json", "data.bin"})
        kvt_test::writeFile(dir + "/" + f, kvt_test::readFile(kGolden + goldenCase + "/transcript/" + f));
    kvt_test::ChildResult r = runService({"-replay", "transcript"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return kvt_test::readFile(env.file("stm_output.bin"));
}

TEST(ServiceSession, WholeSessionThroughTheRouterOrDirectDecodesAsTheReplayDoes)
{
    struct Case {
        const char* label;
        const char* goldenCase;
        Strings traceOptions;
        bool direct;
    };
    const Case cases[] = {
        {"relayed, trace port", "parallel_full", {"--sink", "Trace Port"}, false},
        {"relayed, two Decodes in turn", "two_decodes_cookies", {}, false},
        {"relayed, two Decodes back to back", "two_decodes_cookies", {"--back-to-back"}, false},
        {"direct, two Decodes in turn", "two_decodes_cookies", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s({}, c.traceOptions, c.direct, c.goldenCase);
        ASSERT_NE(s.router->port(), 0);
        s.run();
        EXPECT_TRUE(s.result.exited);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        const Strings& t = s.traceLines;
        EXPECT_EQ(s.server->exitCode(), 0);
        EXPECT_TRUE(hasLine(t, "Initialize result=0x1 arch_name=STM")) << testing::PrintToString(t);
        EXPECT_TRUE(hasLine(t, "Configure result=0x1 info_string=ROZ Odeziz Edovo raw_packet_size=0x1"));
        EXPECT_TRUE(hasLine(t, "AppInfoUpdated have_plugin_info=0x1"));
        const Strings responses = linesWith(t, "DecodeResponse");
        const size_t blocks = std::string(c.goldenCase) == "parallel_full" ? 1 : 2;
        ASSERT_EQ(responses.size(), blocks);
        for (size_t i = 0; i < blocks; ++i) {
            EXPECT_EQ(valueOf(responses[i], "flags"), "0x22");
            EXPECT_EQ(valueOf(responses[i], "stop_reason"), i + 1 == blocks ? "0x1" : "0x0");
            EXPECT_EQ(valueOf(responses[i], "error_description"), "null");
        }
        EXPECT_EQ(linesWith(t, "ShmDone sent").size(), blocks);
        EXPECT_TRUE(hasLine(t, "SESSION DONE"));
        EXPECT_TRUE(hasLine(s.routerLines,
                            "ConnectionAcceptedEvent [src=2 dst=1 flags=0x2] serviceRN:0x64 "
                            "remoteRN:0x1f4 accept:0x1"));
        // The dropped connection ends the program with a disconnect request.
        EXPECT_TRUE(hasLine(s.routerLines, "SENT ConnectionDroppedEvent"));
        EXPECT_TRUE(hasLine(s.routerLines, "RequestServiceRouterDisconnect"));
        EXPECT_EQ(hasLine(s.routerLines, "RELAY TO PLUGIN"), !c.direct);

        const std::string decoded = kvt_test::readFile(s.output());
        EXPECT_FALSE(decoded.empty());
        EXPECT_EQ(decoded, kvt_test::readFile(kGolden + c.goldenCase + "/expected/stm_output.bin"));
        struct stat st {};
        EXPECT_EQ(stat((s.output() + ".ready").c_str(), &st), 0);
        EXPECT_EQ(decoded, replayOutput(c.goldenCase));
    }
}

namespace {

// A capture of real size: 32 KiB of an on-chip buffer (the trace server's
// default sink), 2,048 formatter frames that carry an STPv2 stream of ID
// 0x20 (the trace server's default "STM CoreSight Id": an ASYNC, then
// random packets) in runs between runs of another source, ID 0x11.
constexpr size_t kLongFrames = 2048;

std::vector<uint8_t> longCapture()
{
    std::mt19937 rng(kLongFrames);
    stm_test::StpStream stm;
    stm.async().version(3).m8(1).c8(2).randomPackets(rng, 12000);
    const std::vector<uint8_t> stp = stm.bytes();
    stm_test::FrameBuilder frames;
    size_t at = 0;
    uint8_t other = 0;
    while (frames.wholeFrames() < kLongFrames && at < stp.size()) {
        const size_t n = std::min<size_t>(stp.size() - at, 64 + rng() % 400);
        frames.data(0x20, std::vector<uint8_t>(stp.begin() + static_cast<std::ptrdiff_t>(at),
                                               stp.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
        std::vector<uint8_t> junk(1 + rng() % 40);
        for (uint8_t& b : junk) b = other++;
        frames.data(0x11, junk);
    }
    std::vector<uint8_t> capture = frames.frames();
    EXPECT_GE(capture.size(), kLongFrames * 16) << "the STPv2 stream ran out";
    capture.resize(kLongFrames * 16);
    return capture;
}

// The init file of the configuration the trace server sends by default.
std::string traceServerInitFile()
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    items.addBool("HSST", false, false);
    items.addBool("ETM Separate Streams", false, false);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", "stm_output.bin", false);
    items.addNum("STM CoreSight Id", 0x20, false);
    items.addBool("STM Raw Data Packet", false, false);
    char* options = items.toJSONText();
    std::string text = stm_test::initFileText(options);
    gen_free_hook(options);
    return text;
}

// The blocks as a --data file (the layout of a transcript's data.bin), and
// the transcript of the Decodes the trace server sends for them: the first
// with first_chunk, each later one with the start cookie "{}" (the trace
// server's answer to a null end cookie), the last with last_chunk.
std::string dataFile(const std::vector<stm_test::CaptureChunk>& blocks)
{
    std::vector<uint8_t> data;
    for (const stm_test::CaptureChunk& b : blocks) stm_test::appendTranscriptBlock(data, b.data);
    return std::string(data.begin(), data.end());
}

void writeTraceServerTranscript(const std::string& dir, const std::vector<stm_test::CaptureChunk>& blocks)
{
    std::string messages;
    for (size_t i = 0; i < blocks.size(); ++i) {
        stm_test::DecodeMessage m;
        m.numPackets = m.maxPackets = blocks[i].data.size();
        m.firstChunk = i == 0;
        m.lastChunk = i + 1 == blocks.size();
        if (i != 0) m.startCookie = "{}";
        messages += stm_test::decodeMessageLine(m);
    }
    mkdir(dir.c_str(), 0700);
    kvt_test::writeFile(dir + "/init.json", traceServerInitFile());
    kvt_test::writeFile(dir + "/messages.json", messages);
    kvt_test::writeFile(dir + "/data.bin", dataFile(blocks));
}

// The lines of a program's standard error that are warnings.
Strings warningsIn(const std::string& err)
{
    Strings out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("warning") != std::string::npos) out.push_back(line);
    return out;
}

// A segment of another process, as a neighbouring run would leave it: the
// name is made here (a free one) and holds 32 bytes that name it; the
// trace server must step over it and leave it as it is.
struct NeighbourSegment {
    explicit NeighbourSegment(uint32_t k) : key(k), name("/KVT_" + std::to_string(k)) {}
    bool make()
    {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return false;
        made = write(fd, bytes().data(), 32) == 32;
        close(fd);
        return made;
    }
    std::string bytes() const
    {
        return ("neighbour's segment " + std::to_string(key) + "            ").substr(0, 32);
    }
    std::string contents() const { return kvt_test::readFile("/dev/shm" + name); }
    ~NeighbourSegment()
    {
        if (made) shm_unlink(name.c_str());
    }
    uint32_t key;
    std::string name;
    bool made = false;
};

// Neighbours' segments at first + each offset, for a first key drawn at
// random where all those names were free; first is 0 when none was found.
struct Neighbours {
    explicit Neighbours(const std::vector<uint32_t>& offsets)
    {
        std::mt19937 rng(std::random_device{}());
        for (int tries = 0; tries < 100 && first == 0; ++tries) {
            const uint32_t k = 2 + static_cast<uint32_t>(rng() % 0xF0000000u);
            segments.clear();
            bool madeAll = true;
            for (uint32_t offset : offsets) {
                segments.push_back(std::make_unique<NeighbourSegment>(k + offset));
                madeAll = madeAll && segments.back()->make();
            }
            if (madeAll) first = k;
        }
    }
    uint32_t first = 0;
    std::vector<std::unique_ptr<NeighbourSegment>> segments;
};

}  // namespace

// A capture of real size through the README's stand-ins: 32 KiB of on-chip
// frames in 2,048 Decodes of 16 bytes through the test router, the test
// trace server and the program in service mode give the file that -replay
// of the same Decodes gives, byte for byte, and no warning that the replay
// does not give. Each Decode must read its own block: the trace server
// makes a segment per Decode under a key of its own (so that two names
// planted in its key range, at its first key and a few after, are skipped
// and come through untouched) and removes it once the Decode is answered
// (a watcher sees at most one of its names at any time, and none after the
// session).
TEST(ServiceSession, ALongCaptureInSmallDecodesDecodesAsTheReplayDoes)
{
    const std::vector<uint8_t> capture = longCapture();
    const std::vector<stm_test::CaptureChunk> blocks = stm_test::chunkEvery(capture, 16);
    ASSERT_EQ(blocks.size(), kLongFrames);
    kvt_test::TempDirEnv replayEnv;
    std::string replayed;
    kvt_test::ChildResult replay;
    {
        kvt_test::CwdGuard cwd(replayEnv.path());
        writeTraceServerTranscript(replayEnv.file("transcript"), blocks);
        replay = runService({"-replay", "transcript"});
        ASSERT_EQ(replay.exitCode, 0) << replay.err;
        replayed = kvt_test::readFile(replayEnv.file("stm_output.bin"));
    }
    ASSERT_FALSE(replayed.empty());
    // The file holds ID 0x20's stream as the capture carried it.
    stm_test::FrameReadResult read =
        stm_test::readFrames(reinterpret_cast<const uint8_t*>(replayed.data()), replayed.size());
    EXPECT_TRUE(read.valid()) << testing::PrintToString(read.problems);
    EXPECT_EQ(read.streams[0x20], stm_test::readFrames(capture).streams.at(0x20));
    size_t replayResponses = 0;
    for (size_t at = 0; (at = replay.out.find("\"DecodeResponse\"", at)) != std::string::npos; ++at)
        ++replayResponses;
    EXPECT_EQ(replayResponses, kLongFrames);

    // The trace server's first key, and 7 keys on, hold segments of a
    // neighbour.
    const Neighbours planted({0, 7});
    const uint32_t first = planted.first;
    const auto& neighbours = planted.segments;
    ASSERT_NE(first, 0u);
    constexpr uint32_t kRange = 4 * kLongFrames;  // more than the session's keys
    auto ownNames = [&] {
        size_t n = 0;
        if (DIR* d = opendir("/dev/shm")) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("KVT_", 0) != 0 || name.size() > 14 ||
                    name.find_first_not_of("0123456789", 4) != std::string::npos)
                    continue;
                const unsigned long key = std::stoul(name.substr(4));
                if (key - first < kRange && key != first && key != first + 7) ++n;
            }
            closedir(d);
        }
        return n;
    };

    kvt_test::TempDirEnv data;
    kvt_test::writeFile(data.file("blocks.bin"), dataFile(blocks));
    // The router as the README starts it (with the whiteboard the program
    // asks for at start-up).
    Session s({"--whiteboard"}, {"--data", data.file("blocks.bin"), "--first-key", std::to_string(first)});
    std::atomic<bool> done{false};
    size_t mostAtOnce = 0;
    std::thread watcher([&] {
        while (!done) {
            mostAtOnce = std::max(mostAtOnce, ownNames());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    s.run();
    done = true;
    watcher.join();
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    EXPECT_EQ(s.server->exitCode(), 0);
    const Strings responses = linesWith(s.traceLines, "DecodeResponse");
    ASSERT_EQ(responses.size(), kLongFrames) << testing::PrintToString(s.traceLines);
    for (size_t i = 0; i < kLongFrames; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(valueOf(responses[i], "stop_reason"), i + 1 == kLongFrames ? "0x1" : "0x0") << responses[i];
        ASSERT_EQ(valueOf(responses[i], "error_description"), "null") << responses[i];
    }
    EXPECT_TRUE(hasLine(s.traceLines, "SESSION DONE"));
    const std::string decoded = kvt_test::readFile(s.output());
    EXPECT_EQ(decoded.size(), replayed.size());
    EXPECT_TRUE(decoded == replayed) << "the service session's output differs from the replay's";
    EXPECT_EQ(warningsIn(s.result.err), warningsIn(replay.err));
    EXPECT_TRUE(linesWith(s.traceLines, "PrintToCommandPane").empty())
        << testing::PrintToString(s.traceLines);

    for (const auto& n : neighbours) EXPECT_EQ(n->contents(), n->bytes()) << n->name;
    EXPECT_LE(mostAtOnce, 1u);
    EXPECT_EQ(ownNames(), 0u);
}

// Chunks inside one segment decode as the same chunks each in a segment of
// its own: the trace server names each segment's block as the raw area of
// Decodes of a few of its bytes at a time (the last at the block's end), and
// the output file is the same, byte for byte, as that of a session whose
// every Decode has its chunk in a segment of its own.
TEST(ServiceSession, ChunksInsideOneSegmentDecodeAsTheSameChunksEachInASegmentOfItsOwn)
{
    const std::vector<uint8_t> capture = longCapture();
    struct Case {
        const char* label;
        size_t segment;  // bytes of the capture in each segment
        size_t chunk;    // bytes of each Decode
    };
    const Case cases[] = {
        {"8 KiB segments in Decodes of 512 bytes", 8192, 512},
        {"one 32 KiB segment in Decodes of 4 KiB", capture.size(), 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto session = [&](size_t blockSize, const Strings& options) {
            kvt_test::TempDirEnv data;
            kvt_test::writeFile(data.file("blocks.bin"), dataFile(stm_test::chunkEvery(capture, blockSize)));
            Strings to = {"--data", data.file("blocks.bin")};
            to.insert(to.end(), options.begin(), options.end());
            Session s({}, to);
            s.run();
            EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
            EXPECT_EQ(s.server->exitCode(), 0);
            const Strings responses = linesWith(s.traceLines, "DecodeResponse");
            EXPECT_EQ(responses.size(), capture.size() / c.chunk) << testing::PrintToString(s.traceLines);
            for (size_t i = 0; i < responses.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(valueOf(responses[i], "stop_reason"), i + 1 == responses.size() ? "0x1" : "0x0")
                    << responses[i];
                EXPECT_EQ(valueOf(responses[i], "error_description"), "null") << responses[i];
            }
            EXPECT_TRUE(hasLine(s.traceLines, "SESSION DONE"));
            return kvt_test::readFile(s.output());
        };
        const std::string inside = session(c.segment, {"--chunk", std::to_string(c.chunk)});
        const std::string own = session(c.chunk, {});
        EXPECT_FALSE(own.empty());
        EXPECT_EQ(inside.size(), own.size());
        EXPECT_TRUE(inside == own) << "chunks inside one segment decode differently";
    }
}

TEST(ServiceSession, InitializeOfAnotherArchitectureAnswersResultZero)
{
    Session s({}, {"--arch", "47"});
    s.run();
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    EXPECT_TRUE(hasLine(s.traceLines, "Initialize result=0x0 arch_name=null"))
        << testing::PrintToString(s.traceLines);
    EXPECT_FALSE(hasLine(s.traceLines, "DecodeResponse"));
}

// For the small kernel (os 10) the decoder asks at Initialize for its 64 task
// markers, "qv_cpu_task_return" and "qv_cpu_task_switch"; with the markers
// found, Configure's plug-in information asks for the task list. No task
// helper exists here (application updates do nothing), so decoding in
// parallel stays as the decoder set it.
TEST(ServiceSession, ConfigureRepliesWithThePlugInInformationTheTaskHelpersAdjust)
{
    struct Case {
        const char* label;
        Strings traceOptions;
        const char* symbols;
        const char* needsTaskList;
    };
    const Case cases[] = {
        {"no operating system", {}, "0x0", "0x0"},
        {"small kernel, markers found", {"--os", "10"}, "0x42", "0x1"},
    };
    std::string parallel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s({}, c.traceOptions);
        s.run();
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        const Strings init = linesWith(s.traceLines, "Initialize result=0x1");
        ASSERT_EQ(init.size(), 1u) << testing::PrintToString(s.traceLines);
        EXPECT_EQ(valueOf(init[0], "num_symbols_to_lookup"), c.symbols);
        EXPECT_EQ(hasLine(s.traceLines, "SymbolLookupResult sent"), !c.traceOptions.empty());
        const Strings info = linesWith(s.traceLines, "Configure plugin_info");
        ASSERT_EQ(info.size(), 1u) << testing::PrintToString(s.traceLines);
        EXPECT_EQ(valueOf(info[0], "needs_task_list"), c.needsTaskList);
        if (parallel.empty()) parallel = valueOf(info[0], "can_decode_in_parallel");
        EXPECT_EQ(valueOf(info[0], "can_decode_in_parallel"), parallel);
        EXPECT_NE(parallel, "");
        EXPECT_TRUE(hasLine(s.traceLines, "SESSION DONE"));
    }
}

TEST(ServiceSession, DisabledDecoderOfAVersion7ServerIsAnsweredAtOnce)
{
    for (const char* version : {"6", "7"}) {
        SCOPED_TRACE(version);
        Session s({}, {"--disabled", "--traceserv-version", version});
        s.run();
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        const Strings responses = linesWith(s.traceLines, "DecodeResponse");
        ASSERT_EQ(responses.size(), 2u) << testing::PrintToString(s.traceLines);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(valueOf(responses[i], "stop_reason"), i == 1 ? "0x1" : "0x0");
            EXPECT_EQ(valueOf(responses[i], "shm_key") == "0x1", std::string(version) == "7");
        }
        if (std::string(version) == "7") {
            EXPECT_TRUE(linesWith(s.traceLines, "ShmDone sent").empty());
        }
    }
}

TEST(ServiceSession, ARequestOutsideItsSegmentIsAnsweredWithStopReason3AndTheProcessGoesOn)
{
    Session s({}, {"--bad-range"});
    s.run();
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    const Strings responses = linesWith(s.traceLines, "DecodeResponse");
    ASSERT_EQ(responses.size(), 2u) << testing::PrintToString(s.traceLines);
    EXPECT_EQ(valueOf(responses[0], "stop_reason"), "0x3");
    EXPECT_NE(responses[0].find("out of range"), std::string::npos) << responses[0];
    EXPECT_EQ(valueOf(responses[1], "stop_reason"), "0x1");
}

TEST(ServiceSession, RefusedConnections)
{
    // A port where nobody listens for the direct case, kept so for the
    // whole test.
    const kvt_test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string deadPort = std::to_string(refusing.port());

    struct Case {
        const char* label;
        Strings routerOptions;
        bool deadDirect;
        const char* remoteRN = "0x1f4";
    };
    const Case cases[] = {
        {"client of plug-in id all ones", {"--refuse"}, false},
        {"direct connection to a closed port", {}, true},
        {"client of remote RN 0", {"--request-rn", "0"}, false, "0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Strings ro = c.routerOptions;
        ro.insert(ro.end(), {"--close-after", "ConnectionAcceptedEvent"});
        // The trace server only connects to the router; the direct case
        // names a port where nobody listens.
        Session s(ro, {}, false);
        if (c.deadDirect) {
            kvt_test::writeFile(s.env.file("dead.port"), deadPort + "\n");
            s.router = std::make_unique<kvt_test::TestRouterProcess>(
                KVT_TEST_ROUTER_PATH, s.env.path(),
                Strings{"--trace-port-file", s.env.file("trace2.port"), "--direct-port-file",
                        s.env.file("dead.port"), "--close-after", "ConnectionAcceptedEvent"});
            s.server = std::make_unique<kvt_test::TraceServerProcess>(
                s.env.file("trace2.record"), Strings{"--connect-port-file", s.env.file("trace2.port")});
        }
        s.run();
        // The router closes the link after the answer: the program ends.
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        EXPECT_TRUE(hasLine(s.routerLines, std::string("ConnectionAcceptedEvent [src=2 dst=1 flags=0x2] "
                                                       "serviceRN:0x64 remoteRN:") +
                                               c.remoteRN + " accept:0x0"))
            << testing::PrintToString(s.routerLines);
    }
}

TEST(ServiceSession, EndingsOfTheRouterLink)
{
    struct Case {
        const char* onTraceEnd;
        bool disconnectRequest;
    };
    const Case cases[] = {{"close", false}, {"shutdown", false}, {"drop", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onTraceEnd);
        Session s({"--on-trace-end", c.onTraceEnd}, {});
        s.run();
        EXPECT_TRUE(s.result.exited);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        EXPECT_TRUE(hasLine(s.traceLines, "SESSION DONE"));
        EXPECT_EQ(hasLine(s.routerLines, "RequestServiceRouterDisconnect"), c.disconnectRequest);
        // No output segment of the program is left behind, whatever the end.
        const Strings responses = linesWith(s.traceLines, "DecodeResponse");
        ASSERT_EQ(responses.size(), 2u);
        const std::set<std::string> names = segmentNames();
        for (const std::string& r : responses) {
            const std::string name = "KVT_" + std::to_string(std::stoul(valueOf(r, "shm_key"), nullptr, 16));
            EXPECT_EQ(names.count(name), 0u) << name;
        }
    }
}

// The session's own two Decodes (the last two responses) decode as usual.
void expectServedNormally(const Session& s)
{
    const Strings responses = linesWith(s.traceLines, "DecodeResponse");
    ASSERT_GE(responses.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string& r = responses[responses.size() - 2 + i];
        EXPECT_EQ(valueOf(r, "stop_reason"), i == 1 ? "0x1" : "0x0") << r;
        EXPECT_EQ(valueOf(r, "error_description"), "null") << r;
    }
    EXPECT_TRUE(hasLine(s.traceLines, "SESSION DONE"));
    EXPECT_EQ(kvt_test::readFile(s.output()),
              kvt_test::readFile(kGolden + "two_decodes_cookies/expected/stm_output.bin"));
}

// Decodes of a missing, an empty and a short segment, 500 of them, under a
// limit of 64 descriptors: each is answered with stop reason 3 and its
// reason, none leaves a descriptor behind, so the session's own Decodes are
// then decoded as usual.
TEST(ServiceSession, FiveHundredUnservableDecodesLeaveNothingOpen)
{
    Session s({}, {"--bad-decodes", "500"}, true);
    s.run(64);
    EXPECT_TRUE(s.result.exited);
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    const Strings responses = linesWith(s.traceLines, "DecodeResponse");
    ASSERT_EQ(responses.size(), 502u) << testing::PrintToString(s.traceLines);
    for (size_t i = 0; i < 500; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(valueOf(responses[i], "stop_reason"), "0x3") << responses[i];
    }
    // The reasons, by kind: the text keeps its wording and names the key
    // and the path; the others say how many bytes were there.
    const std::string text = "error_description=Decode shmget failed: key ";
    const size_t at = responses[0].find(text);
    ASSERT_NE(at, std::string::npos) << responses[0];
    const std::string key =
        responses[0].substr(at + text.size(), responses[0].find(',', at) - at - text.size());
    EXPECT_EQ(responses[0].substr(at + text.size()),
              key + ", /dev/shm/KVT_" + key + ": No such file or directory");
    EXPECT_NE(responses[1].find("need 64 bytes, 0 present"), std::string::npos) << responses[1];
    EXPECT_NE(responses[2].find("need 64 bytes, 16 present"), std::string::npos) << responses[2];
    expectServedNormally(s);
}

// The key of the Decode of a missing segment is one whose name the trace
// server found free (it makes the name and removes it again): neighbours'
// segments on the first keys it tries are stepped over and come through
// the session as they were, and the Decode names the next key, which holds
// nothing.
TEST(ServiceSession, AMissingSegmentsKeyStepsOverNeighboursAndLeavesThemAsTheyWere)
{
    const Neighbours planted({0, 1});
    ASSERT_NE(planted.first, 0u);
    Session s({}, {"--bad-decodes", "3", "--first-key", std::to_string(planted.first)}, true);
    s.run();
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    const Strings responses = linesWith(s.traceLines, "DecodeResponse");
    ASSERT_EQ(responses.size(), 5u) << testing::PrintToString(s.traceLines);
    const std::string missing = std::to_string(planted.first + 2);
    EXPECT_EQ(kvt_test::errorOf(responses[0]), "Decode shmget failed: key " + missing + ", /dev/shm/KVT_" +
                                                   missing + ": No such file or directory")
        << responses[0];
    for (const auto& n : planted.segments) {
        EXPECT_TRUE(kvt_test::pathExists("/dev/shm" + n->name)) << n->name;
        EXPECT_EQ(n->contents(), n->bytes()) << n->name;
    }
    expectServedNormally(s);
}

// The README's clean-up after a stand-in trace server ended by SIGKILL: its
// --segment-list names each segment it made, and again each it removes
// (before it frees the name), so the names listed once are segments it
// left; killed while it waits, as here, exactly those. The server is killed
// mid-session, holding the segments of its unservable Decodes; on its keys
// lie neighbours' segments planted before the run (stepped over) and one
// that a later run made under a name the server had used and removed. The
// README's recipe removes what the server left and nothing else.
TEST(ServiceSession, AStandInKilledMidSessionListsExactlyTheSegmentsItLeaves)
{
    const Neighbours planted({1, 4});
    ASSERT_NE(planted.first, 0u);
    const uint32_t first = planted.first;
    kvt_test::TempDirEnv files;
    const std::string list = files.file("segments.list");
    const std::string stopped = files.file("stopped");
    // Keys: first (a missing segment's, made and removed), first + 1 (a
    // neighbour's), first + 2 and + 3 (an empty and a small segment, held to
    // the end), first + 4 (a neighbour's), first + 5 (the block's, removed
    // once answered), first + 6 (the flood's missing segment).
    Session s({}, {"--bad-decodes", "3", "--stop-reading-after", "1", "--flood", "0", "--stopped-file",
                   stopped, "--segment-list", list, "--first-key", std::to_string(first)});
    std::thread program([&] {
        s.result = runService({"-connect_servicerouter", std::to_string(s.router->port())});
    });
    bool reached = false;
    for (int waited = 0; !(reached = kvt_test::pathExists(stopped)) && waited < 30000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A later run's segment under a name the server made and removed.
    NeighbourSegment later(first + 5);
    const bool laterMade = reached && later.make();
    s.server->sendSignal(SIGKILL);
    s.traceLines = s.server->finish();
    program.join();
    s.router->finish();
    ASSERT_TRUE(reached) << "the trace server never stopped reading: "
                         << testing::PrintToString(s.traceLines);
    ASSERT_TRUE(laterMade) << "the block's segment was not removed once answered";

    auto path = [&](uint32_t offset) { return "/dev/shm/KVT_" + std::to_string(first + offset); };
    const Strings expected = {path(0), path(0), path(2), path(3), path(5), path(5), path(6), path(6)};
    Strings listed;
    std::istringstream in(kvt_test::readFile(list));
    for (std::string line; std::getline(in, line);) listed.push_back(line);
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(kvt_test::pathExists(path(2)) && kvt_test::pathExists(path(3))) << "left by SIGKILL";

    const kvt_test::ChildResult clean =
        kvt_test::runProgram("/bin/sh", {"-c", "sort \"$1\" | uniq -u | xargs -r rm -f --", "sh", list});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    for (uint32_t offset : {0, 2, 3, 6}) EXPECT_FALSE(kvt_test::pathExists(path(offset))) << path(offset);
    for (const auto& n : planted.segments) EXPECT_EQ(n->contents(), n->bytes()) << n->name;
    EXPECT_EQ(later.contents(), later.bytes()) << later.name;
}

// The list file of a stand-in trace server's run at its normal end and at
// its watchdog's, in the run modes that remove segments in each of its
// ways (once a Decode is answered, a missing segment's name at once, the
// rest at the end or by the watchdog). The list is emptied when the server
// starts: a line an earlier run left, naming a path that a neighbour holds
// now, is gone, and the README's recipe leaves the neighbour alone. By the
// end every segment or FIFO the server made is listed twice, so the recipe
// finds nothing. And each removal is listed before the name is freed: a
// library preloaded into the server counts, at each shm_unlink, how often
// the list already names the path, and reports twice for every name, with
// no race to win (listed after the free, it would report once, every time).
TEST(ServiceSession, AStandInListsEachSegmentTwiceBeforeItFreesTheName)
{
    struct Case {
        const char* label;
        Strings options;
        bool direct;
        bool watchdog;  // stopped reading, then ended by its watchdog
        size_t made;    // the segments and FIFOs it makes
    };
    const Case cases[] = {
        // A missing segment's name (made and freed at once), an empty and a
        // small segment and a FIFO held to the end, the two blocks'
        // segments.
        {"in turn, with segments held to the end", {"--bad-decodes", "3", "--fifo-segment"}, false, false, 6},
        {"back to back", {"--back-to-back"}, false, false, 2},
        // Two segments of whole chunks held to the end, the blocks'.
        {"a segment cut while its Decode waits", {"--shrink"}, true, false, 4},
        // A missing segment's name, the empty and the small segment (left
        // to the watchdog), the first block's, the flood's missing segment.
        {"ended by its watchdog",
         {"--bad-decodes", "3", "--stop-reading-after", "1", "--flood", "0"},
         false,
         true,
         5},
    };
    // A sanitizer runtime loaded as a library of its own wants to come
    // first; after the preloaded library it still works once told not to
    // check the order. A server without that runtime ignores the setting.
    const char* preloaded = getenv("LD_PRELOAD");
    const char* asanOptions = getenv("ASAN_OPTIONS");
    const Strings preload = {std::string("LD_PRELOAD=") + KVT_UNLINK_ORDER_LIB +
                                 (preloaded && *preloaded ? std::string(":") + preloaded : ""),
                             std::string("ASAN_OPTIONS=") +
                                 (asanOptions && *asanOptions ? std::string(asanOptions) + ":" : "") +
                                 "verify_asan_link_order=0"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Neighbours planted({1});
        ASSERT_NE(planted.first, 0u);
        const uint32_t first = planted.first;
        const NeighbourSegment& neighbour = *planted.segments[0];
        kvt_test::TempDirEnv files;
        const std::string list = files.file("segments.list");
        const std::string report = files.file("unlinks");
        const std::string stopped = files.file("stopped");
        kvt_test::writeFile(list, "/dev/shm" + neighbour.name + "\n");
        Strings options = c.options;
        options.insert(options.end(), {"--segment-list", list, "--first-key", std::to_string(first)});
        if (c.watchdog) options.insert(options.end(), {"--stopped-file", stopped});
        Strings env = preload;
        env.insert(env.end(), {"KVT_UNLINK_LIST=" + list, "KVT_UNLINK_REPORT=" + report});
        Session s({}, options, c.direct, "two_decodes_cookies", env);
        if (c.watchdog) {
            std::thread program([&] {
                s.result = runService({"-connect_servicerouter", std::to_string(s.router->port())});
            });
            const bool reached = kvt_test::waitUntil([&] { return kvt_test::pathExists(stopped); });
            s.server->sendSignal(SIGALRM);
            s.traceLines = s.server->finish();
            program.join();
            s.router->finish();
            ASSERT_TRUE(reached) << "the trace server never stopped reading: "
                                 << testing::PrintToString(s.traceLines);
            EXPECT_EQ(s.server->exitCode(), 99);
        } else {
            s.run();
            EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
            EXPECT_EQ(s.server->exitCode(), 0) << testing::PrintToString(s.traceLines);
        }

        // Each path the list names, how often; and what the library saw.
        std::map<std::string, int> listed;
        std::istringstream in(kvt_test::readFile(list));
        for (std::string line; std::getline(in, line);) ++listed[line];
        EXPECT_EQ(listed.size(), c.made) << testing::PrintToString(listed);
        EXPECT_EQ(listed.count("/dev/shm" + neighbour.name), 0u) << "the old list was not emptied";
        Strings twiceBeforeFreed;
        for (const auto& [path, times] : listed) {
            EXPECT_EQ(times, 2) << path;
            const uint32_t key = static_cast<uint32_t>(std::stoul(path.substr(path.rfind('_') + 1)));
            EXPECT_LE(key - first, c.made) << path << " is not one of the server's keys";
            EXPECT_FALSE(kvt_test::pathExists(path)) << path << " was not removed";
            twiceBeforeFreed.push_back(path + " 2");
        }
        Strings unlinks;
        std::istringstream seen(kvt_test::readFile(report));
        for (std::string line; std::getline(seen, line);) unlinks.push_back(line);
        std::sort(unlinks.begin(), unlinks.end());
        EXPECT_EQ(unlinks, twiceBeforeFreed) << "each line: a freed path, how often the list named it then";

        const kvt_test::ChildResult clean =
            kvt_test::runProgram("/bin/sh", {"-c", "sort \"$1\" | uniq -u | xargs -r rm -f --", "sh", list});
        EXPECT_EQ(clean.exitCode, 0) << clean.err;
        EXPECT_EQ(neighbour.contents(), neighbour.bytes()) << neighbour.name;
    }
}

// A segment that the trace server cuts to nothing after its Decode arrived,
// while earlier chunks are still being decoded: that Decode is answered
// with stop reason 3, and the process serves the session as usual.
TEST(ServiceSession, ASegmentCutWhileItsDecodeWaitsFailsThatDecodeOnly)
{
    Session s({}, {"--shrink"}, true);
    s.run();
    EXPECT_TRUE(s.result.exited);
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    // 32 Decodes of whole chunks, the cut one, then the session's two.
    const Strings responses = linesWith(s.traceLines, "DecodeResponse");
    ASSERT_EQ(responses.size(), 35u) << testing::PrintToString(s.traceLines);
    ASSERT_EQ(linesWith(s.traceLines, "SEGMENT CUT").size(), 1u);
    EXPECT_EQ(valueOf(responses[32], "stop_reason"), "0x3") << responses[32];
    EXPECT_NE(responses[32].find("need 2097152 bytes, 0 present"), std::string::npos) << responses[32];
    expectServedNormally(s);
}

// Lines of the program's standard error that contain the text.
Strings errLinesWith(const std::string& err, const std::string& text)
{
    Strings out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

// Removes the segments that a trace server ended with --end-after-decode
// left behind.
void removeKeptSegments(const Strings& traceLines)
{
    for (const std::string& l : linesWith(traceLines, "KEPT SEGMENT "))
        shm_unlink(l.substr(std::string("KEPT SEGMENT ").size()).c_str());
}

// A router that says the same connection request twice: the second is
// refused and changes nothing: one negotiation, one answer per request, and
// the one drop ends the program as it does after a single request.
TEST(ServiceSession, ASecondRequestForAServedPairIsRefusedAndChangesNothing)
{
    struct Case {
        const char* label;
        const char* repeatAt;  // --repeat-request
    };
    const Case cases[] = {{"while the first is set up", "0"}, {"once it is established", "4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s({"--repeat-request", c.repeatAt, "--watchdog", "15"}, {});
        s.run();
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        EXPECT_EQ(
            linesWith(s.routerLines, "ConnectionAcceptedEvent"),
            Strings(
                {"ConnectionAcceptedEvent [src=2 dst=1 flags=0x2] serviceRN:0x64 remoteRN:0x1f4 accept:0x1",
                 "ConnectionAcceptedEvent [src=2 dst=1 flags=0x2] serviceRN:0x64 remoteRN:0x1f4 "
                 "accept:0x0"}))
            << testing::PrintToString(s.routerLines);
        // The trace server negotiated once and saw no reply it did not ask
        // for (a second endpoint would answer AppInfoUpdated again).
        EXPECT_EQ(linesWith(s.traceLines, "NEGOTIATED").size(), 1u) << testing::PrintToString(s.traceLines);
        EXPECT_EQ(linesWith(s.traceLines, "AppInfoUpdated have_plugin_info=0x1").size(), 1u);
        EXPECT_TRUE(linesWith(s.traceLines, "PACKET").empty()) << testing::PrintToString(s.traceLines);
        EXPECT_TRUE(hasLine(s.traceLines, "SESSION DONE"));
        // The one drop ends the program, which asks to be disconnected.
        EXPECT_TRUE(hasLine(s.routerLines, "RequestServiceRouterDisconnect"));
        EXPECT_EQ(s.router->exitCode(), 0);
    }
}

// The router link ending other than by a shutdown order (bytes that are no
// packet, a header no packet may have, a packet cut short by the close, a
// close while a decode is under way) still ends the program with 0, and
// one line on standard error says why.
TEST(ServiceSession, AbnormalEndsOfTheRouterLinkAreSaidOnceWithTheirCause)
{
    struct Case {
        const char* label;
        Strings routerOptions;
        Strings traceOptions;
        const char* line;
    };
    const Case cases[] = {
        {"garbage",
         {"--break-after", "ConnectionAcceptedEvent", "--break-with", "garbage"},
         {},
         "The service router link ended: [handleRead]: remote host sent invalid packet."},
        {"invalid header",
         {"--break-after", "ConnectionAcceptedEvent", "--break-with", "bad-header"},
         {},
         "The service router link ended: [handleRead]: remote host sent invalid packet."},
        {"half a packet, then close",
         {"--break-after", "ConnectionAcceptedEvent", "--break-with", "half-packet"},
         {},
         "The service router link ended: [handleRead]: peer has closed connection, inside a packet (22 bytes "
         "of "
         "it had arrived)."},
        {"close during a decode",
         {"--on-trace-end", "close"},
         {"--end-after-decode", "close"},
         "The service router link ended: [handleRead]: peer has closed connection."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Session s(c.routerOptions, c.traceOptions);
        s.run();
        removeKeptSegments(s.traceLines);
        EXPECT_TRUE(s.result.exited);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        EXPECT_EQ(errLinesWith(s.result.err, "The service router link ended"),
                  Strings({std::string("traceplugin_stm: warning: ") + c.line}))
            << s.result.err;
    }
}

// The same for a trace server's direct link: what is no packet, or a packet
// cut short, is said once when the router drops the connection; a close
// between packets is how a trace server may end its session, and says
// nothing.
TEST(ServiceSession, AbnormalEndsOfADirectLinkAreSaidOnceWithTheirCause)
{
    struct Case {
        const char* how;
        const char* line;  // or null: no line
    };
    const Case cases[] = {
        {"garbage",
         "The direct connection to plug-in 9 ended: [handleRead]: remote host sent invalid packet."},
        {"bad-header",
         "The direct connection to plug-in 9 ended: [handleRead]: remote host sent invalid packet."},
        {"half-packet",
         "The direct connection to plug-in 9 ended: [handleRead]: peer has closed connection, inside a "
         "packet "
         "(28 bytes of it had arrived)."},
        {"close", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Session s({}, {"--end-after-decode", c.how}, true);
        s.run();
        removeKeptSegments(s.traceLines);
        EXPECT_TRUE(s.result.exited);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        EXPECT_TRUE(hasLine(s.traceLines, "PEER CLOSED")) << testing::PrintToString(s.traceLines);
        const Strings expected =
            c.line ? Strings({std::string("traceplugin_stm: warning: ") + c.line}) : Strings();
        EXPECT_EQ(errLinesWith(s.result.err, "The direct connection to plug-in"), expected) << s.result.err;
        EXPECT_TRUE(errLinesWith(s.result.err, "The service router link ended").empty()) << s.result.err;
    }
}

}  // namespace

namespace {

// The raw-data file of the test trace server: the on-chip frames of a
// 3000-byte stream of ID 0x10 (one ID change, then 15 bytes a frame) in
// three blocks cut at frame boundaries. The stream starts with an STPv2
// ASYNC, as a trace source's does.
void writeThreeBlocks(const std::string& path)
{
    std::vector<uint8_t> stream(3000);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> async = stm_test::StpStream().async().bytes();
    std::copy(async.begin(), async.end(), stream.begin());
    stm_test::FrameBuilder b;
    b.data(0x10, stream);
    const std::vector<uint8_t> frames = b.frames();
    std::string data;
    const size_t cuts[] = {0, 16 * 60, 16 * 130, frames.size()};
    for (size_t k = 0; k + 1 < 4; ++k) {
        const uint32_t n = static_cast<uint32_t>(cuts[k + 1] - cuts[k]);
        for (int i = 0; i < 4; ++i) data += static_cast<char>((n >> (8 * i)) & 0xFF);
        data.append(reinterpret_cast<const char*>(frames.data() + cuts[k]), n);
    }
    kvt_test::writeFile(path, data);
}

}  // namespace

// A session whose configuration or requests cannot give the output asked
// for: the warning reaches the trace server once as a command-pane text
// (not an error) and the program's log (standard error) once; the
// responses are those of a session that works.
TEST(ServiceSession, WarningsReachTheTraceServerOnceAndTheLog)
{
    struct Case {
        const char* label;
        Strings traceOptions;
        std::string warning;  // a part of the warning's text; empty: none
    };
    const Case cases[] = {
        {"works", {"--stm-id", "0x10"}, ""},
        {"core 2", {"--stm-id", "0x10", "--core", "2"}, "\"core_num\" of \"init_data\" is 2."},
        {"an ID the capture does not hold", {"--stm-id", "0x22"}, "CoreSight ID 0x22 (\"STM CoreSight Id\")"},
        {"an ID wider than 8 bits",
         {"--stm-id", "0x110"},
         "\"STM CoreSight Id\" is \"0x110\": the decode reads CoreSight ID 0x10 (the low 8 bits of the "
         "value)."},
        {"on-chip frames read as trace-port packets",
         {"--stm-id", "0x10", "--sink", "Trace Port"},
         "The capture does not read as a parallel trace-port capture"},
        {"continuations without a start cookie",
         {"--stm-id", "0x10", "--no-start-cookie"},
         "2 continuation Decodes (\"first_chunk\" false) came without a \"start_cookie\": the stream "
         "extractor started afresh and dropped 2101 bytes of CoreSight ID 0x10."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv data;
        writeThreeBlocks(data.file("blocks.bin"));
        Strings options = c.traceOptions;
        options.insert(options.end(), {"--data", data.file("blocks.bin")});
        Session s({}, options);
        s.run();
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        const Strings responses = linesWith(s.traceLines, "DecodeResponse");
        ASSERT_EQ(responses.size(), 3u) << testing::PrintToString(s.traceLines);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(valueOf(responses[i], "stop_reason"), i == 2 ? "0x1" : "0x0");
            EXPECT_EQ(valueOf(responses[i], "error_description"), "null");
        }
        const Strings panes = linesWith(s.traceLines, "PrintToCommandPane");
        if (c.warning.empty()) {
            EXPECT_TRUE(panes.empty()) << testing::PrintToString(panes);
            continue;
        }
        ASSERT_EQ(panes.size(), 1u) << testing::PrintToString(s.traceLines);
        EXPECT_EQ(valueOf(panes[0], "error"), "0x0");
        const size_t text = panes[0].find("message=traceplugin_stm: warning: ");
        ASSERT_NE(text, std::string::npos) << panes[0];
        EXPECT_NE(panes[0].find(c.warning, text), std::string::npos) << panes[0];
        // The same text in the log, once.
        const std::string& err = s.result.err;
        const std::string shown = panes[0].substr(text + 8);
        EXPECT_NE(err.find(shown), std::string::npos) << err;
        EXPECT_EQ(err.find(c.warning), err.rfind(c.warning)) << err;
    }
}

// Trace data buffers ("ETM Separate Streams") that are dropped whole: each
// Decode's warning says why, to the trace server as a command-pane text (not
// an error) and in the log; the responses are those of a session that works.
TEST(ServiceSession, EachDroppedTraceDataBufferIsNamedToTheTraceServer)
{
    // Three blocks, each a buffer of an events block and ID 0x10's data
    // block, without its timestamps block.
    const std::vector<uint8_t> stream = stm_test::StpStream().async().version(3).d8(0x41).bytes();
    std::string data;
    auto le32 = [&](uint32_t n) {
        for (int i = 0; i < 4; ++i) data += static_cast<char>((n >> (8 * i)) & 0xFF);
    };
    const auto size = static_cast<uint32_t>(8 + stream.size());
    for (int k = 0; k < 3; ++k) {
        le32(size);
        le32(0);
        le32(static_cast<uint32_t>(stream.size()));
        data.append(stream.begin(), stream.end());
    }
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("blocks.bin"), data);
    Session s({}, {"--stm-id", "0x10", "--sink", "Trace Port", "--separate-streams", "--data",
                   env.file("blocks.bin")});
    s.run();
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    const Strings responses = linesWith(s.traceLines, "DecodeResponse");
    ASSERT_EQ(responses.size(), 3u) << testing::PrintToString(s.traceLines);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(valueOf(responses[i], "stop_reason"), i == 2 ? "0x1" : "0x0");
        EXPECT_EQ(valueOf(responses[i], "error_description"), "null");
    }
    const std::string warning =
        "traceplugin_stm: warning: The trace data buffer of a Decode (\"ETM Separate Streams\" is On) was "
        "dropped whole, so the output holds none of its bytes. Invalid trace data buffer. Total size in "
        "headers "
        "is larger than buffer: the buffer holds " +
        std::to_string(size) +
        " bytes, and the size of its timestamps block (block 3 of 3) would be the 4 bytes at byte " +
        std::to_string(size) + ".";
    const Strings panes = linesWith(s.traceLines, "PrintToCommandPane");
    ASSERT_EQ(panes.size(), 3u) << testing::PrintToString(s.traceLines);
    for (const std::string& pane : panes) {
        EXPECT_EQ(valueOf(pane, "error"), "0x0");
        EXPECT_NE(pane.find("message=" + warning), std::string::npos) << pane;
    }
    EXPECT_EQ(errLinesWith(s.result.err, "The trace data buffer of a Decode"), Strings(3, warning))
        << s.result.err;
}

namespace {

// A session of two trace servers; the router's record of it. The first
// server stops reading after one answer, sends `flood` more Decodes and
// leaves the router once it has stopped (its link to the program still
// open and unread); the second starts its session (ten rounds) only then
// and must get every answer, and none of the first's messages, while the
// first still stalls. The program ends with 0 once both are gone (two
// drops). direct: both servers use direct links; otherwise the router
// relays their packets over the router link. routerOptions go to the router
// as well.
Strings stalledAndOtherSession(bool direct, const std::string& flood, const Strings& routerOptions)
{
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwd(env.path());
    Strings ro{"--trace-port-file", env.file("a.port"), "--trace-port-file",
               env.file("b.port"),  "--watchdog",       "60"};
    Strings a{"--connect-port-file", env.file("a.port")};
    Strings b{"--connect-port-file", env.file("b.port")};
    if (direct) {
        ro.insert(ro.end(),
                  {"--direct-port-file", env.file("a.direct"), "--direct-port-file", env.file("b.direct")});
        a.insert(a.end(), {"--listen-port-file", env.file("a.direct")});
        b.insert(b.end(), {"--listen-port-file", env.file("b.direct")});
    }
    ro.insert(ro.end(), routerOptions.begin(), routerOptions.end());
    kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(), ro);
    EXPECT_NE(router.port(), 0);
    if (router.port() == 0) return {};
    const std::string data = kGolden + "two_decodes_cookies/transcript/data.bin";
    const std::string stopped = env.file("a.stopped");
    a.insert(a.end(),
             {"--output-file", env.file("a.bin"), "--data", data, "--rcvbuf", "4096", "--stop-reading-after",
              "1", "--flood", flood, "--leave-when-stopped", "--stopped-file", stopped, "--watchdog", "60"});
    b.insert(b.end(), {"--rn", "501", "--output-file", env.file("b.bin"), "--data", data, "--rounds", "10",
                       "--start-file", stopped, "--watchdog", "60"});
    kvt_test::TraceServerProcess stalled(env.file("a.record"), a);
    kvt_test::TraceServerProcess other(env.file("b.record"), b);
    kvt_test::ChildResult result;
    std::thread program([&] {
        result = runService({"-connect_servicerouter", std::to_string(router.port())});
    });
    // The other server's whole session, while the first one still stalls.
    const Strings otherLines = other.finish(60000);
    EXPECT_EQ(other.exitCode(), 0) << testing::PrintToString(otherLines);
    EXPECT_TRUE(hasLine(otherLines, "STARTED"));
    EXPECT_EQ(linesWith(otherLines, "DecodeResponse").size(), 20u) << testing::PrintToString(otherLines);
    EXPECT_TRUE(hasLine(otherLines, "SESSION DONE"));
    // What the stalled server's failing Decodes report is for it alone.
    EXPECT_TRUE(linesWith(otherLines, "PrintToCommandPane").empty()) << testing::PrintToString(otherLines);
    program.join();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const Strings stalledLines = stalled.finish(0);
    EXPECT_TRUE(hasLine(stalledLines, "LEFT THE ROUTER")) << testing::PrintToString(stalledLines);
    router.finish();
    const Strings lines = router.lines();
    EXPECT_EQ(linesWith(lines, "SENT ConnectionDroppedEvent").size(), 2u);
    return lines;
}

// The packets to the trace server of RN rn that the router relayed after
// the line at: how many, their bytes and the largest one's.
struct Relayed {
    size_t packets = 0, bytes = 0, largest = 0;
};
Relayed relayedAfter(const Strings& lines, Strings::const_iterator at, uint32_t rn)
{
    const std::string prefix = "RELAY TO TRACE SERVER rn=" + std::to_string(rn) + " ";
    Relayed r;
    for (auto l = at; l != lines.end(); ++l) {
        if (l->rfind(prefix, 0) != 0) continue;
        const size_t bytes = std::stoul(valueOf(*l, "bytes"));
        ++r.packets;
        r.bytes += bytes;
        r.largest = std::max(r.largest, bytes);
    }
    return r;
}

}  // namespace

// Two trace servers on direct links; the first stops reading its link after
// one answer and sends 40,000 more Decodes, whose answers (megabytes) no
// socket buffer holds. The second starts its session only then and must
// get every answer while the first is still stalled: its own requests and
// answers never wait behind the stalled link's output. (When the program
// waited for its output to go out, the second server's Initialize was
// answered only once the first had gone.) The first then leaves the router
// with its link still open and unread: the router's drop ends its
// connection at once, and with the other session over the program ends.
TEST(ServiceSession, ATraceServerThatStopsReadingHoldsUpNoOtherConnection)
{
    (void)stalledAndOtherSession(true, "40000", {});
}

// The same stall with both trace servers relayed over the router link. The
// router reads nothing from the link from the stalled server's last packet
// before its flood until that server has left (--pause-link-after), so the
// program's answers to the flood fill its socket's send buffer and then its
// own queue. The router then drops the connection and reads the link again
// only once the program has read the drop and acted on it (it is idle in
// its wait again: on loaded cores it was seen to write more for the
// connection after it had read the drop, before it handled it, and what it
// writes before it knows of the drop it may write), recording the
// bytes the program had written by then that the router had not yet taken
// ("buffered", 300 to 330 KB here). Only those may still come for the dropped connection (and
// the rest of a packet the program had begun to write): its queued answers
// go with the drop. Here 1,300 to 1,450 answers come after the drop;
// without the discard, 2,500 to 3,100 (about 300 to 420 KB more). The flood
// (2000 Decodes) gives more answers than the send buffer takes and less
// than the 1 MiB of queued output that would stop the program reading the
// link, where the router, blocked on relaying the flood, would wait for
// good. The router link's small window and segments (--link-rcvbuf,
// --link-mss) keep the program's send buffer small from the start; the
// stalled server's six packets before its flood are its negotiation,
// Initialize, Configure, AppInfoUpdated, the Decode and its ShmDone.
TEST(ServiceSession, AConnectionDroppedOnTheRouterLinkHasItsQueuedAnswersDiscarded)
{
    const Strings lines = stalledAndOtherSession(
        false, "2000", {"--link-rcvbuf", "4096", "--link-mss", "536", "--pause-link-after", "6"});
    // The stalled server's drop is the first: the other server's ends its
    // session.
    const auto drop = std::find(lines.begin(), lines.end(), "SENT ConnectionDroppedEvent");
    const Strings resumed = linesWith(lines, "LINK RESUMED ");
    ASSERT_EQ(resumed.size(), 1u) << testing::PrintToString(lines);
    const size_t buffered = std::stoul(valueOf(resumed[0], "buffered"));
    const Relayed after = relayedAfter(lines, drop, 500);
    EXPECT_LE(after.bytes, buffered + after.largest) << after.packets << " packets after the drop";
}
