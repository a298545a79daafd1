// The program's direct mode and replay, run as a user runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/transcript.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/json/js_value.h"
#include "support/raw_trace_segment.h"
#include "support/shm_key_text.h"
#include "support/test_support.h"

extern char** environ;

namespace {

const std::string kStandalone = "Error: traceplugin_stm may not be run as a standalone program.\n";
// Beside it on standard error: where the command lines are described.
const std::string kPointer =
    "See docs/usage.md for the command lines of traceplugin_stm: -init_file FILE [-transcript_dir DIR], "
    "-replay DIR, or -connect_servicerouter PORT.\n";

// An init file for the STM decoder on an on-chip buffer, writing the STM
// stream of ID 0x10 to `output`, with full transcripts switched on.
std::string initFile(const std::string& output)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", output.c_str(), false);
    items.addNum("STM CoreSight Id", 0x10, false);
    char* options = items.toJSONText();
    std::string text =
        "{\"exec_name\":null,\"xswitch_names\":[\"TraceDecodeTranscriptFull\"],\"xswitch_values\":[true],"
        "\"init_data\":{\"arch\":48,\"core_num\":1},"
        "\"config_data\":{\"tgt_options\":" +
        std::string(options) + "},\"app_info\":{}}";
    gen_free_hook(options);
    return text;
}

std::string decodeLine(uint32_t key, uint32_t offset, bool first, bool last)
{
    stm_test::DecodeMessage d;
    d.shmKey = key;
    d.packetOffset = offset;
    d.numPackets = 256;
    d.maxPackets = 512;
    d.firstChunk = first;
    d.realFirstChunk = first;
    d.lastChunk = last;
    return stm_test::decodeMessageLine(d);
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using kvt_test::withoutKeys;

}  // namespace

TEST(DirectMode, CommandLineTable)
{
    kvt_test::TempDirEnv env;
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::optional<std::string> err;  // not compared when absent
    } cases[] = {
        {{"-XTracePluginVersionInfo"}, "{  }\n", ""},
        {{"-replay", "x", "-XTracePluginVersionInfo"}, "{  }\n", ""},
        {{"-connect_servicerouter", "1", "-XTracePluginVersionInfo"}, "{  }\n", ""},
        {{}, kStandalone, kPointer},
        {{"-h"}, kStandalone, kPointer},
        {{"--help"}, kStandalone, kPointer},
        {{"--version"}, kStandalone, kPointer},
        {{"-init_file"}, kStandalone, kPointer},
        {{"-replay", "d", "x"}, kStandalone, kPointer},
        {{"-init_file", env.file("nofile")}, "Failed to initialize from " + env.file("nofile"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out);
        if (c.err) {
            EXPECT_EQ(r.err, *c.err);
        }
    }
}

TEST(DirectMode, ReplayThatCannotStartEndsWith255)
{
    kvt_test::TempDirEnv env;
    kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", env.path()});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_NE(r.err.find("Failed to initialize from " + env.path() + "/init.json"), std::string::npos)
        << r.err;
}

TEST(DirectMode, RecordTwoDecodesAndReplayThem)
{
    kvt_test::TempDirEnv env;
    const std::string dir = env.file("rec");
    std::filesystem::create_directories(dir);
    kvt_test::writeFile(env.file("init.json"), initFile(env.file("stm.bin")));

    std::vector<uint8_t> first512(512);
    for (size_t i = 0; i < first512.size(); ++i) first512[i] = static_cast<uint8_t>(i * 37);
    const kvt_test::RawTraceSegment raw(0x1000, first512);
    ASSERT_TRUE(raw.ok());
    const uint32_t key = raw.key();

    const std::string input = decodeLine(key, 0, true, false) + decodeLine(key, 256, false, true);
    kvt_test::ChildResult rec = kvt_test::runProgram(
        KVT_PROGRAM_PATH, {"-init_file", env.file("init.json"), "-transcript_dir", dir}, input);
    ASSERT_TRUE(rec.exited);
    EXPECT_EQ(rec.exitCode, 0) << rec.err;
    EXPECT_EQ(count(rec.out, "{ \"msg\" : \"DecodeResponse\""), 2u) << rec.out;
    EXPECT_EQ(kvt_test::readFile(dir + "/messages.json"), input);
    EXPECT_EQ(kvt_test::readFile(dir + "/init.json"), kvt_test::readFile(env.file("init.json")));
    const std::string data = kvt_test::readFile(dir + "/data.bin");
    ASSERT_EQ(data.size(), 2u * (4 + 512))
        << "one block per decode: the whole raw area of 512 one-byte units";
    EXPECT_EQ(data.substr(0, 4), std::string("\x00\x02\x00\x00", 4));
    EXPECT_EQ(static_cast<uint8_t>(data[4 + 1]), 37);
    EXPECT_TRUE(kvt_test::pathExists(dir + "/output.bin"));

    kvt_test::ChildResult rep = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", dir});
    ASSERT_TRUE(rep.exited);
    EXPECT_EQ(rep.exitCode, 0) << rep.err;
    EXPECT_EQ(kvt_test::readFile(dir + "/replay_output.bin"), kvt_test::readFile(dir + "/output.bin"));
    EXPECT_EQ(withoutKeys(rep.out), withoutKeys(rec.out));
}

// A replay writes each DecodeResponse line out when its decode ends: with
// a reader that takes three lines and then nothing more, the replay stops
// on the full pipe long before its last decode, and an interrupt then ends
// the run with those lines kept (and the output file not announced as
// complete, which its last decode would do). Lines queued until the end
// would come only after every decode, the last one included.
TEST(DirectMode, AnInterruptedReplayKeepsTheLinesOfTheDecodesItFinished)
{
    kvt_test::TempDirEnv env;
    const std::string dir = env.file("rec");
    std::filesystem::create_directories(dir);
    kvt_test::writeFile(dir + "/init.json", initFile(env.file("stm.bin")));
    // Far more lines (about 800 bytes each) than the pipe below holds.
    constexpr int kDecodes = 1000;
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37);
    std::vector<uint8_t> data;
    std::string messages;
    for (int i = 0; i < kDecodes; ++i) {
        stm_test::appendTranscriptBlock(data, block);
        messages += decodeLine(1, 0, i == 0, i == kDecodes - 1);
    }
    kvt_test::writeFile(dir + "/data.bin", std::string(data.begin(), data.end()));
    kvt_test::writeFile(dir + "/messages.json", messages);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The smallest pipe there is: one page.
    (void)fcntl(out[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    posix_spawn_file_actions_addclose(&files, out[0]);
    posix_spawn_file_actions_addclose(&files, out[1]);
    posix_spawn_file_actions_addopen(&files, 2, env.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // SIGINT at its default action whatever this test inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string program = KVT_PROGRAM_PATH;
    std::string replay = "-replay";
    std::string where = dir;
    char* argv[] = {program.data(), replay.data(), where.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    ASSERT_EQ(spawned, 0);

    // Standard output until it holds three responses (at most 20 s), read
    // a byte at a time so that nothing behind them is taken from the pipe.
    std::string lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(lines, "\"DecodeResponse\"") < 3 && std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (read(out[0], &c, 1) != 1) break;
        lines += c;
    }
    EXPECT_EQ(count(lines, "\"DecodeResponse\""), 3u) << lines << kvt_test::readFile(env.file("err.txt"));
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    close(out[0]);
    EXPECT_FALSE(kvt_test::pathExists(env.file("stm.bin.ready")));
}

TEST(DirectMode, MessagesReachTheClientWhileInputIsOpen)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("init.json"), initFile(env.file("stm.bin")));
    kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")},
                                                   "{\"msg\":\"Decode\"}\n{\"msg\":\"Initialize\"}\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(
        r.out,
        "{ \"msg\" : \"PrintToCommandPane\", \"error\" : false, \"message\" : \"traceplugin_stm: warning: "
        "Direct mode: Decode without a \\\"params\\\" object is ignored\\n\" }\n");
    EXPECT_EQ(r.err, "");
}

// A Decode whose segment does not exist fails that request alone: it is
// answered with the error, and the next Decode is decoded as usual.
TEST(DirectMode, DecodeOfAMissingSegmentIsARequestErrorAndTheRunGoesOn)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("init.json"), initFile(env.file("stm.bin")));
    const kvt_test::RawTraceSegment raw(0x1000);
    ASSERT_TRUE(raw.ok());
    const uint32_t key = raw.key();

    const uint32_t missing = key ^ 0x00FF0000u;  // a key whose segment was never made
    const std::string input = decodeLine(missing, 0, true, false) + decodeLine(key, 0, true, true);
    kvt_test::ChildResult r =
        kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")}, input);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(count(r.out, "{ \"msg\" : \"DecodeResponse\""), 2u) << r.out;
    const size_t first = r.out.find("{ \"msg\" : \"DecodeResponse\"");
    const size_t second = r.out.find("{ \"msg\" : \"DecodeResponse\"", first + 1);
    const std::string one = r.out.substr(first, second - first);
    EXPECT_NE(one.find("\"stop_reason\" : 3"), std::string::npos) << one;
    // The text names the key and where its segment would be.
    const std::string k = std::to_string(missing);
    EXPECT_NE(one.find("\"error_description\" : \"Decode shmget failed: key " + k + ", /dev/shm/KVT_" + k +
                       ": No such file or directory\""),
              std::string::npos)
        << one;
    const std::string two = r.out.substr(second);
    EXPECT_NE(two.find("\"stop_reason\" : 1"), std::string::npos) << two;
    EXPECT_NE(two.find("\"error_description\" : null"), std::string::npos) << two;
}

// For the small kernel (os 10) the decoder asks for the 64 task markers,
// "qv_cpu_task_return" and "qv_cpu_task_switch" at Initialize: an init file
// must give exactly that many symbol addresses.
TEST(DirectMode, SmallKernelSymbolsAtInitialize)
{
    struct Case {
        int symbols;
        bool ok;
    };
    for (const Case& c : {Case{66, true}, Case{65, false}, Case{0, true}}) {
        SCOPED_TRACE(c.symbols);
        kvt_test::TempDirEnv env;
        std::string starts;
        for (int i = 0; i < c.symbols; ++i) starts += (i ? "," : "") + std::to_string(i == 65 ? 0x1000 : 0);
        std::string text = initFile(env.file("stm.bin"));
        const std::string plain = "\"init_data\":{\"arch\":48,\"core_num\":1},";
        std::string small = "\"init_data\":{\"arch\":48,\"core_num\":1,\"os\":10},";
        if (c.symbols)
            small += "\"symbol_start_addrs\":[" + starts + "],\"symbol_end_addrs\":[" + starts + "],";
        text.replace(text.find(plain), plain.size(), small);
        const std::string switches = "[\"TraceDecodeTranscriptFull\"],\"xswitch_values\":[true]";
        text.replace(
            text.find(switches), switches.size(),
            "[\"GenericQOrvTraceTaskAwareness\",\"QorvTraceDelayTid\"],\"xswitch_values\":[true,true]");
        kvt_test::writeFile(env.file("init.json"), text);
        kvt_test::ChildResult r =
            kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", env.file("init.json")}, "");
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0);
        const bool failed = r.out.find("Failed to initialize from") != std::string::npos ||
                            r.err.find("Failed to initialize from") != std::string::npos;
        EXPECT_EQ(failed, !c.ok) << r.out << r.err;
    }
}

// Each operating-system kind asks for its own symbols at Initialize: the 64
// small-kernel task markers with its return and switch functions, the WD
// kernel entry, context switch and handler functions of its task file, the
// Intel scheduler function unless tasks switch on exception returns; the WD
// M3 helper and targets without a helper ask for none. An init file with one
// address pair too many is refused with the count the decoder asked for; one
// with exactly that count is accepted without an error.
TEST(DirectMode, InitializeAsksForTheSymbolsOfEachOperatingSystemKind)
{
    const std::string wdTask =
        "\"Task to Kernel Address\" = \"to_kernel\"\n"
        "\"Context Switch Function\" = \"ctx_switch\"\n"
        "\"IRQ Vector Address\" = 0x18\n"
        "\"FIQ Vector Address\" = 0x1c\n"
        "\"IRQ Nesting Enabled\" = 1\n"
        "\"IRQ ContextID\" = 0x20\n"
        "\"FIQ ContextID\" = 0x30\n"
        "\"IRQ Handler Functions\" = { \"irq_a\", \"irq_b\" }\n"
        "\"FIQ Handler Functions\" = { \"fiq_h\" }\n";
    const std::string wdCore =
        "\"Main firmware ELF\" = \"main\"\n"
        "\"Special Tasks\" {\n  Boot { ContextID = 2\n \"ELF basename\" = \"boot\" }\n}\n";
    const std::string intelTask = "\"Scheduler Function Name\" = \"sched\"\nTasks { main = 5 }\n";
    const std::string arm = ",\"cpu_type.cpuMajorType\":24,\"cpu_type.cpuMinorType\":";
    struct Case {
        const char* label;
        std::string initData;               // members after arch and core_num
        std::vector<std::string> switches;  // on; "-name" off
        std::vector<std::string> args;      // more program arguments
        std::string configFile;             // beside the executable ("" none)
        std::string config;
        uint32_t symbols;
    };
    const Case cases[] = {
        {"small kernel with the delayed return", ",\"os\":10", {"QorvTraceDelayTid"}, {}, "", "", 66},
        {"small kernel", ",\"os\":10", {"-QorvTraceDelayTid"}, {}, "", "", 65},
        {"small kernel on an ARM core", ",\"os\":10" + arm + "64", {"QorvTraceDelayTid"}, {}, "", "", 67},
        {"small kernel switched off", ",\"os\":10", {"-GenericQOrvTraceTaskAwareness"}, {}, "", "", 0},
        {"WD task trace", arm + "64", {"WDTaskTrace"}, {}, "fw.elf.task_trace_config", wdTask, 5},
        {"WD M3 task trace", arm + "37", {"WDSeveralELFTrace"}, {}, "wd_core_1.trace_config", wdCore, 0},
        {"Intel task trace",
         "",
         {"IntelTaskTrace"},
         {"-KVTZIntelTaskTraceSwitchOnRFI"},
         "fw.elf.task_trace_config",
         intelTask,
         1},
        {"Intel task trace switching on exception returns",
         "",
         {"IntelTaskTrace"},
         {},
         "fw.elf.task_trace_config",
         intelTask,
         0},
        {"no operating system", "", {}, {}, "", "", 0},
    };
    for (const Case& c : cases) {
        for (const uint32_t pairs : {c.symbols + 1, c.symbols}) {
            SCOPED_TRACE(std::string(c.label) + ", pairs " + std::to_string(pairs));
            kvt_test::TempDirEnv env;
            if (!c.configFile.empty()) kvt_test::writeFile(env.file(c.configFile), c.config);
            std::string text = initFile(env.file("stm.bin"));
            std::string addrs;
            for (uint32_t i = 0; i < pairs; ++i) addrs += (i ? "," : "") + std::to_string(0x1000 + 0x10 * i);
            std::string init = "\"init_data\":{\"arch\":48,\"core_num\":1" + c.initData + "}";
            if (pairs) init += ",\"symbol_start_addrs\":[" + addrs + "],\"symbol_end_addrs\":[" + addrs + "]";
            const std::string plain = "\"init_data\":{\"arch\":48,\"core_num\":1}";
            text.replace(text.find(plain), plain.size(), init);
            const std::string noExec = "\"exec_name\":null";
            text.replace(text.find(noExec), noExec.size(), "\"exec_name\":\"" + env.file("fw.elf") + "\"");
            std::string names = "\"TraceDecodeTranscriptFull\"", values = "true";
            for (const std::string& s : c.switches) {
                const bool off = s[0] == '-';
                names += ",\"" + s.substr(off ? 1 : 0) + "\"";
                values += off ? ",false" : ",true";
            }
            const std::string switches = "[\"TraceDecodeTranscriptFull\"],\"xswitch_values\":[true]";
            text.replace(text.find(switches), switches.size(),
                         "[" + names + "],\"xswitch_values\":[" + values + "]");
            kvt_test::writeFile(env.file("init.json"), text);
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-init_file", env.file("init.json")});
            kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, args, "");
            ASSERT_TRUE(r.exited);
            EXPECT_EQ(r.exitCode, 0);
            const std::string said = r.out + r.err;
            const std::string refused =
                "give " + std::to_string(pairs) + " address pairs, but the decoder asks for " +
                (c.symbols ? std::to_string(c.symbols) + " symbols" : std::string("no symbols"));
            if (pairs != c.symbols) {
                // The reason is on standard error; standard output holds only
                // the fixed line.
                EXPECT_NE(r.err.find(refused), std::string::npos) << said;
                EXPECT_EQ(r.out, "Failed to initialize from " + env.file("init.json"));
            } else {
                EXPECT_EQ(said.find("\"error\" : true"), std::string::npos) << said;
                EXPECT_EQ(said.find("Failed to initialize from"), std::string::npos) << said;
            }
        }
    }
}
