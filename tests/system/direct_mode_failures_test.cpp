// What the program says, and how it ends, when direct mode or a replay meets
// a file it cannot use, input it cannot handle or a standard output it
// cannot write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/transcript.h"
#include "support/raw_trace_segment.h"
#include "support/shm_key_text.h"
#include "support/test_support.h"

namespace {

using Strings = std::vector<std::string>;

std::string sampleFile(const std::string& name)
{
    return kvt_test::readFile(std::string(KVT_TEST_SOURCE_DIR) + "/samples/stm_demo/" + name);
}

// A copy of the bundled sample transcript in `dir` whose STM output file is
// `output` (the sample names a file in the working directory).
void copySample(const std::string& dir, const std::string& output)
{
    std::filesystem::create_directories(dir);
    std::string init = sampleFile("init.json");
    const std::string name = "\"stm_output.bin\"";
    for (size_t at = init.find(name); at != std::string::npos; at = init.find(name, at + 1))
        init.replace(at, name.size(), "\"" + output + "\"");
    kvt_test::writeFile(dir + "/init.json", init);
    kvt_test::writeFile(dir + "/messages.json", sampleFile("messages.json"));
    kvt_test::writeFile(dir + "/data.bin", sampleFile("data.bin"));
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

// Runs the program with `args` and no input, in a child that a hanging open
// ends by SIGALRM (an alarm outlives the exec). With `unprivileged`, a copy
// of the program that an unprivileged user may reach, a child of root gives
// up root first and runs that copy, so that a file's permission bits hold.
kvt_test::ChildResult runWithin20s(const Strings& args,
                                   const kvt_test::ReachableProgramCopy* unprivileged = nullptr)
{
    return kvt_test::runInChild([&] {
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0) return 91;
        if (devNull != 0) close(devNull);
        if (unprivileged && (!kvt_test::becomeUnprivileged() || chdir("/") != 0)) return 90;
        alarm(20);
        std::string program = unprivileged ? unprivileged->path() : KVT_PROGRAM_PATH;
        Strings copies = args;
        std::vector<char*> argv{program.data()};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
}

// What a child's standard output is in the tests of a standard output that
// cannot be written.
enum class Stdout { File, DevFull, PipeWithoutReader };

// Opens it: a regular file of `held` bytes (a hole: a file near a large
// limit costs no disk) that the child appends to, /dev/full, or a pipe whose
// reader has closed. -1 on failure.
int openStdout(Stdout kind, const std::string& file, off_t held)
{
    switch (kind) {
        case Stdout::File: {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            if (fd >= 0 && ftruncate(fd, held) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        }
        case Stdout::DevFull:
            return open("/dev/full", O_WRONLY);
        case Stdout::PipeWithoutReader: {
            int p[2];
            if (pipe(p) != 0) return -1;
            close(p[0]);
            return p[1];
        }
    }
    return -1;
}

// Runs the program with standard output on what `kind` names (see
// openStdout) under a file size limit of `limit` bytes (0: none).
kvt_test::ChildResult runWithStdout(Stdout kind, const std::string& file, off_t held, uint64_t limit,
                                    const Strings& args, const std::string& input = {})
{
    const int fd = openStdout(kind, file, held);
    EXPECT_GE(fd, 0) << file;
    if (fd < 0) return {};
    kvt_test::ChildResult r = kvt_test::runProgramWithStdout(fd, limit, KVT_PROGRAM_PATH, args, input);
    close(fd);
    return r;
}

// Replays a copy of the sample in env's "rec" whose messages.json is
// `messages` (its STM output file is env's "stm.bin").
kvt_test::ChildResult replaySampleWith(kvt_test::TempDirEnv& env, const std::string& messages)
{
    const std::string dir = env.file("rec");
    copySample(dir, env.file("stm.bin"));
    kvt_test::writeFile(dir + "/messages.json", messages);
    return runWithin20s({"-replay", dir});
}

// Makes `path` a socket's name; the socket itself is closed again.
bool makeSocketName(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return bound;
}

}  // namespace

// The line "Failed to initialize from <file>" and the exit code 0 are the
// program's contract; the reason comes before it on standard error.
TEST(DirectModeFailures, InitFileThatCannotBeReadNamesTheReason)
{
    kvt_test::TempDirEnv env;
    std::filesystem::create_directories(env.file("dir"));
    kvt_test::writeFile(env.file("empty.json"), "");
    // Refused without waiting for a writer.
    ASSERT_EQ(mkfifo(env.file("fifo.json").c_str(), 0600), 0);
    struct Case {
        std::string file;
        std::string reason;
    } cases[] = {
        {env.file("missing.json"), "Init file " + env.file("missing.json") + " cannot be read: No such file"},
        {env.file("dir"), "Init file " + env.file("dir") + " cannot be read: Is a directory"},
        {env.file("fifo.json"),
         "Init file " + env.file("fifo.json") + " cannot be read: not a regular file (a named pipe)\n"},
        {env.file("empty.json"),
         "Init file " + env.file("empty.json") +
             " is not valid JSON: line 1, column 1: unexpected end of input, expected a "
             "value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        kvt_test::ChildResult r = runWithin20s({"-init_file", c.file});
        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "Failed to initialize from " + c.file);
        EXPECT_TRUE(contains(r.err, "traceplugin_stm: error: " + c.reason)) << r.err;
    }
}

// An init file that cannot be used gets one reason on standard error that
// names the file and what to change (a JSON error: its line and column, not
// the parser's chain that quotes the file again for every open object);
// standard output holds only the fixed line.
TEST(DirectModeFailures, InitFileFailuresGiveOneReasonOnStandardError)
{
    const std::string sample = sampleFile("init.json");
    // The sample with one piece of text replaced.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = sample;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // "line L, column C" of a byte of the text.
    auto place = [](const std::string& text, size_t at) {
        const size_t lineStart = text.rfind('\n', at - 1);
        const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
        const size_t column = lineStart == std::string::npos ? at + 1 : at - lineStart;
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    };
    const std::string comma = edited(" } ], \"gui_label\"", " }, ], \"gui_label\"");
    const std::string cut = sample.substr(0, sample.find("\"init_data\""));
    const std::string symbols = "\"symbol_start_addrs\" : [ 4096, 4112 ],\n  \"symbol_end_addrs\" : [ 4104 ]";
    struct Case {
        const char* label;
        std::string text;
        Strings reasons;  // standard error, after "Init file FILE"
    };
    const Case cases[] = {
        // A comma before the closing "]" of the item list: placed at that "]".
        {"a comma too many",
         comma,
         {" is not valid JSON: " + place(comma, comma.find(" }, ], \"gui_label\"") + 4) +
          ": unexpected ']' after comma in array contents"}},
        {"cut short",
         cut,
         {" is not valid JSON: " + place(cut, cut.size()) +
          ": unexpected end of input while parsing object"}},
        {"no arch",
         edited("\"arch\" : 48, ", ""),
         {": \"init_data\" has no number \"arch\"; it must be 48 (STM, the only decoder of this program)"}},
        {"arch as text",
         edited("\"arch\" : 48", "\"arch\" : \"48\""),
         {": \"init_data\" has no number \"arch\"; it must be 48 (STM, the only decoder of this program)"}},
        {"another arch",
         edited("\"arch\" : 48", "\"arch\" : 47"),
         {": \"init_data\" \"arch\" is 47; it must be 48 (STM, the only decoder of this program)"}},
        {"symbol arrays of different lengths",
         edited("\"symbol_start_addrs\" : [ ],\n  \"symbol_end_addrs\" : [ ]", symbols),
         {": 2 symbol start and 1 end addresses; 1 pairs used",
          ": \"symbol_start_addrs\" and \"symbol_end_addrs\" give 1 address pairs, but the decoder asks for "
          "no "
          "symbols: leave both arrays empty (the STM decoder asks for symbols only for the task markers of "
          "the "
          "operating system that \"init_data\" \"os\" names)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv env;
        const std::string file = env.file("init.json");
        kvt_test::writeFile(file, c.text);
        kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", file}, "");
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "Failed to initialize from " + file);
        std::string expected;
        for (size_t i = 0; i < c.reasons.size(); ++i)
            expected += std::string("traceplugin_stm: ") + (i + 1 < c.reasons.size() ? "warning" : "error") +
                        ": Init file " + file + c.reasons[i] + "\n";
        EXPECT_EQ(r.err, expected);
    }
}

// A transcript directory that cannot be written records nothing and says
// nothing; the run itself goes on and decodes.
TEST(DirectModeFailures, TranscriptDirectoryThatCannotBeWrittenIsSilent)
{
    kvt_test::TempDirEnv env;
    copySample(env.file("rec"), env.file("stm.bin"));
    const std::string missing = env.file("no/such/dir");
    kvt_test::ChildResult r = kvt_test::runProgram(
        KVT_PROGRAM_PATH, {"-init_file", env.file("rec/init.json"), "-transcript_dir", missing},
        "{\"msg\":\"ShmDone\",\"shm_key\":1}\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(kvt_test::pathExists(env.file("no")));
}

// An STM output file that cannot be opened or written is reported with the
// file and the system's reason, as a message and in every DecodeResponse
// (stop reason 3); no ".ready" marker claims it complete, and the exit code
// stays 0.
TEST(DirectModeFailures, OutputFileThatCannotBeOpenedOrWrittenNamesTheReason)
{
    kvt_test::TempDirEnv env;
    const std::string missing = env.file("no/such/dir/stm.bin");
    std::filesystem::create_directories(env.file("folder"));
    struct Case {
        std::string output;
        std::string message;  // the error message
        std::string reason;   // the responses' error_description
    };
    const Case cases[] = {
        {missing, "error: Unable to open " + missing + ": No such file or directory",
         "Unable to open " + missing + ": No such file or directory"},
        {env.file("folder"), "error: Unable to open " + env.file("folder") + ": Is a directory",
         "Unable to open " + env.file("folder") + ": Is a directory"},
        {"/dev/full", "error: Unable to write /dev/full",
         "Unable to write /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::filesystem::remove_all(env.file("rec"));
        copySample(env.file("rec"), c.output);
        kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", env.file("rec")});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), 2u) << r.out;
        EXPECT_EQ(count(r.out, "\"stop_reason\" : 3, "), 2u) << r.out;
        EXPECT_EQ(count(r.out, "\"error_description\" : \"" + c.reason + "\""), 2u) << r.out;
        EXPECT_TRUE(contains(r.out + r.err, c.message)) << r.out << r.err;
        EXPECT_FALSE(kvt_test::pathExists(c.output + ".ready"));
    }
}

// A replay under a file size limit below its 16 MiB output segments, with
// SIGXFSZ at its default action as a shell leaves it: the output segment
// cannot be made, and that fails each Decode with the system's reason
// (the replay's error line and "error_description") and not the process.
// The replay runs every message, ends with 0 and leaves no segment.
TEST(DirectModeFailures, ReplayUnderAFileSizeLimitBelowItsOutputSegmentFailsEachDecode)
{
    kvt_test::TempDirEnv env;
    const std::string output = env.file("stm.bin");
    copySample(env.file("rec"), output);
    const Strings before = kvt_test::shmSegmentPaths();
    const kvt_test::ChildResult r =
        kvt_test::runProgramUnderFileSizeLimit(2 << 20, KVT_PROGRAM_PATH, {"-replay", env.file("rec")});
    const Strings left = kvt_test::newSegmentsOfProcess(r.pid, before);
    for (const std::string& path : left) unlink(path.c_str());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left) << " left in /dev/shm";
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string reason = "TS_Packet_Buf::TS_Packet_Buf shmget failed: File too large";
    EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), 2u) << r.out;
    EXPECT_EQ(count(r.out, "\"stop_reason\" : 3, "), 2u) << r.out;
    EXPECT_EQ(count(r.out, "\"error_description\" : \"" + reason + "\""), 2u) << r.out;
    EXPECT_EQ(count(r.out, "\"message\" : \"traceplugin_stm: error: " + reason + "\\n\""), 2u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(kvt_test::pathExists(output));
}

// A recording whose data.bin holds fewer blocks than its Decodes, a block
// cut short or one larger than a Decode takes stops the replay with exit
// code 255, names the file and says what is wrong with the block.
TEST(DirectModeFailures, ReplayWhoseDataEndsEarlyFails)
{
    kvt_test::TempDirEnv env;
    const std::string data = sampleFile("data.bin");
    ASSERT_GT(data.size(), 4u);
    const size_t firstBlock = 4 + (static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8 |
                                   static_cast<uint8_t>(data[2]) << 16);
    ASSERT_LT(firstBlock, data.size());
    const std::string second = std::to_string(firstBlock);
    const std::string secondSize = std::to_string(data.size() - firstBlock - 4);
    // A block of 2 MiB and 13 bytes, all of them present and more after.
    const uint32_t large = 0x200000 + 13;
    std::string largeBlock = {static_cast<char>(large & 0xFF), static_cast<char>((large >> 8) & 0xFF),
                              static_cast<char>((large >> 16) & 0xFF), static_cast<char>(large >> 24)};
    largeBlock.resize(4 + large + 32, '\0');
    const std::string stops = "; the replay stops here";
    struct Case {
        std::string name;
        std::string data;
        size_t responses;
        std::string reason;
    } cases[] = {
        {"one block of two", data.substr(0, firstBlock), 1,
         "Replay: data.bin holds no block for this Decode (offset " + second + ")" + stops},
        {"second block cut short", data.substr(0, data.size() - 1), 1,
         "Replay: data.bin block at offset " + second + " holds " + secondSize + " bytes of which " +
             std::to_string(data.size() - firstBlock - 5) + " are present (at most 2097152 allowed)" + stops},
        {"first length cut short", data.substr(0, 2), 0,
         "Replay: data.bin holds no block for this Decode (offset 0)" + stops},
        {"a block larger than a Decode takes", largeBlock, 0,
         "Replay: data.bin block at offset 0 holds 2097165 bytes, more than a Decode takes (at most "
         "2097152)" +
             stops},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = env.file("rec");
        copySample(dir, env.file("stm.bin"));
        kvt_test::writeFile(dir + "/data.bin", c.data);
        kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", dir});
        ASSERT_TRUE(r.exited);
        // The replay ends through the fatal exit with -1 (255).
        EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
        EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), c.responses) << r.out;
        EXPECT_EQ(count(r.out + r.err, "traceplugin_stm: error: " + c.reason + "\\n"), 1u) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, "Replay stopped: " + dir + "/data.bin holds no usable block"))
            << r.out << r.err;
        EXPECT_FALSE(kvt_test::pathExists(env.file("stm.bin.ready")));
    }
}

// A recording whose messages.json holds no message (nothing, only blanks
// and line ends, or only text outside messages, which is named as well)
// replays nothing; the replay says so in one warning, a PrintToCommandPane
// line as its other messages, and still ends with 0. A file that holds a
// message, even one the front end passes over, draws no such warning.
TEST(DirectModeFailures, ReplayOfARecordingWithoutMessagesSaysSo)
{
    struct Case {
        const char* name;
        std::string messages;
        bool warns;
        int outsideLine;  // the line named as text outside messages, or 0
    };
    const Case cases[] = {
        {"empty", "", true, 0},
        {"blanks and line ends", " \n\t\r\n  \n", true, 0},
        {"a note", "\n# recorded on the 5\" reel\n", true, 2},
        {"an empty array", "[]\n", true, 1},
        {"a message passed over", "{\"msg\":\"Initialize\"}\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::TempDirEnv env;
        const std::string dir = env.file("rec");
        const kvt_test::ChildResult r = replaySampleWith(env, c.messages);
        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const std::string head =
            "{ \"msg\" : \"PrintToCommandPane\", \"error\" : false, \"message\" : "
            "\"traceplugin_stm: warning: Replay: ";
        const std::string outside =
            c.outsideLine ? head + "line " + std::to_string(c.outsideLine) + " of " + dir +
                                "/messages.json holds text outside any message; it is skipped, and a '{' in "
                                "it still begins a message (JSON has no comments)\\n\" }\n"
                          : "";
        const std::string warning =
            head + dir + "/messages.json holds no message: nothing to replay\\n\" }\n";
        EXPECT_EQ(r.out, outside + (c.warns ? warning : ""));
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(kvt_test::pathExists(env.file("stm.bin")));
    }
}

// A read of messages.json that fails part-way (an I/O error) has run only
// part of the recording: the replay ends with exit code 255 and the reason,
// after the decodes of what was read. A library in LD_PRELOAD fails the
// chosen read() of that one file with EIO; without a fault the same run
// replays both decodes, which also shows that the library disturbs nothing
// else.
TEST(DirectModeFailures, ReplayWhoseMessagesReadFailsPartWayFails)
{
    kvt_test::TempDirEnv env;
    const std::string dir = env.file("rec");
    copySample(dir, env.file("stm.bin"));
    // The two recorded Decodes, the second beyond the replay's first
    // 1024-byte read.
    const std::string recorded = sampleFile("messages.json");
    const size_t cut = recorded.find('\n') + 1;
    ASSERT_GT(cut, 0u);
    ASSERT_LT(cut, 1024u);
    const std::string messages =
        recorded.substr(0, cut) + std::string(1100 - cut, ' ') + recorded.substr(cut);
    kvt_test::writeFile(dir + "/messages.json", messages);
    const std::string file = std::filesystem::canonical(dir + "/messages.json").string();
    const char* preloaded = getenv("LD_PRELOAD");
    const std::string preload = std::string("LD_PRELOAD=") + KVT_READ_FAULT_LIB +
                                (preloaded && *preloaded ? std::string(":") + preloaded : "");
    // A sanitizer runtime loaded as a library of its own wants to come first
    // among the loaded libraries; after the preloaded one it still works (it
    // just does not see the reads that the library makes), once told not to
    // check the order. A program without that runtime ignores the setting.
    const char* asanOptions = getenv("ASAN_OPTIONS");
    const std::string sanitizer = std::string("ASAN_OPTIONS=") +
                                  (asanOptions && *asanOptions ? std::string(asanOptions) + ":" : "") +
                                  "verify_asan_link_order=0";
    struct Case {
        const char* name;
        const char* failingRead;  // KVT_READ_FAULT_AT; "" for none
        size_t responses;
    };
    const Case cases[] = {
        {"no fault", "", 2},
        {"the first read fails", "1", 0},
        {"the second read fails", "2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(env.file("stm.bin"));
        std::filesystem::remove(env.file("stm.bin.ready"));
        const bool fault = *c.failingRead != 0;
        const kvt_test::ChildResult r =
            kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", dir}, "",
                                 {preload, sanitizer, "KVT_READ_FAULT_FILE=" + (fault ? file : std::string()),
                                  std::string("KVT_READ_FAULT_AT=") + c.failingRead});
        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.out << r.err;
        // Should a sanitizer runtime refuse to start after the preloaded
        // library all the same, the fault cannot be planted in this build.
        if (!fault && contains(r.err, "runtime does not come first in initial library list"))
            GTEST_SKIP() << "the sanitizer runtime of this build refuses a preloaded library: " << r.err;
        EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), c.responses) << r.out;
        if (!fault) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(kvt_test::pathExists(env.file("stm.bin.ready")));
            continue;
        }
        EXPECT_EQ(r.exitCode, 255) << "the read error ended as success?\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, "Unable to read " + dir + "/messages.json: Input/output error"))
            << r.out << r.err;
        EXPECT_FALSE(kvt_test::pathExists(env.file("stm.bin.ready")));
    }
}

// A replay reads init.json, messages.json and data.bin only as readable
// regular files. Anything else ends it before any decode, with exit code
// 255 and the reason naming the file, as a missing file does: init.json
// with the init file's reason and "Failed to initialize from", the other two
// with "Failed to open". A FIFO is refused without waiting for a writer; a
// symbolic link to a regular file replays as the file.
TEST(DirectModeFailures, ReplayRefusesFilesThatAreNotReadableRegularFiles)
{
    enum class Kind { kDirectory, kFifo, kSocket, kUnreadable, kDangling, kLinkToFile };
    struct Case {
        Kind kind;
        const char* label;
        const char* reason;  // empty: the replay runs
    };
    const Case kinds[] = {
        {Kind::kDirectory, "a directory", "Is a directory"},
        {Kind::kFifo, "a FIFO", "not a regular file (a named pipe)"},
        {Kind::kSocket, "a socket", "not a regular file (a socket)"},
        {Kind::kUnreadable, "an unreadable file", "Permission denied"},
        {Kind::kDangling, "a dangling symbolic link", "No such file or directory"},
        {Kind::kLinkToFile, "a symbolic link to the file", ""},
    };
    // Root reads every file: the unreadable file's case runs the program as
    // an unprivileged user, from a copy that user can reach.
    const std::string unprivilegedMissing = kvt_test::unprivilegedUnavailable();
    std::optional<kvt_test::ReachableProgramCopy> reachable;
    if (unprivilegedMissing.empty()) reachable.emplace(KVT_PROGRAM_PATH);
    for (const char* name : {"init.json", "messages.json", "data.bin"}) {
        for (const Case& c : kinds) {
            SCOPED_TRACE(std::string(name) + " is " + c.label);
            if (c.kind == Kind::kUnreadable && !unprivilegedMissing.empty()) continue;
            kvt_test::TempDirEnv env;
            const std::string dir = env.file("rec");
            const std::string out = env.file("out");
            std::filesystem::create_directories(out);
            copySample(dir, out + "/stm.bin");
            const std::string file = dir + "/" + name;
            const std::string kept = env.file(name);
            std::filesystem::rename(file, kept);
            switch (c.kind) {
                case Kind::kDirectory:
                    std::filesystem::create_directories(file);
                    break;
                case Kind::kFifo:
                    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
                    break;
                case Kind::kSocket:
                    ASSERT_TRUE(makeSocketName(file));
                    break;
                case Kind::kUnreadable:
                    // Reachable for the unprivileged child, but not readable.
                    std::filesystem::rename(kept, file);
                    ASSERT_EQ(chmod(env.path().c_str(), 0755), 0);
                    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
                    ASSERT_EQ(chmod(file.c_str(), 0), 0);
                    break;
                case Kind::kDangling:
                    std::filesystem::create_symlink(env.file("nowhere"), file);
                    break;
                case Kind::kLinkToFile:
                    std::filesystem::create_symlink(kept, file);
                    break;
            }
            const kvt_test::ChildResult r =
                runWithin20s({"-replay", dir}, c.kind == Kind::kUnreadable ? &*reachable : nullptr);
            EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.out << r.err;
            if (!r.exited) continue;
            if (!*c.reason) {
                EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), 2u) << r.out;
                EXPECT_TRUE(kvt_test::pathExists(out + "/stm.bin.ready"));
                continue;
            }
            EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
            EXPECT_EQ(count(r.out, "DecodeResponse"), 0u) << r.out;
            if (std::string(name) == "init.json") {
                EXPECT_TRUE(contains(r.err, "traceplugin_stm: error: Init file " + file +
                                                " cannot be read: " + c.reason + "\n"))
                    << r.err;
                EXPECT_TRUE(contains(r.err, "traceplugin_stm: fatal: Failed to initialize from " + file))
                    << r.err;
            } else {
                // A PrintToCommandPane line, as for a missing file.
                EXPECT_TRUE(contains(r.out, "\"message\" : \"traceplugin_stm: fatal: Failed to open " + file +
                                                ": " + c.reason))
                    << r.out << r.err;
            }
            EXPECT_FALSE(kvt_test::pathExists(out + "/stm.bin.ready"));
        }
    }
    if (!unprivilegedMissing.empty()) GTEST_SKIP() << "the unreadable files' cases: " << unprivilegedMissing;
}

// Input the front end does not handle: a message name it does not know is
// passed over without a word (the program's contract); input that ends inside
// a message is reported when the input ends.
TEST(DirectModeFailures, UnknownAndUnfinishedInput)
{
    kvt_test::TempDirEnv env;
    copySample(env.file("rec"), env.file("stm.bin"));
    const std::string init = env.file("rec/init.json");
    const std::string kUnfinished = "{\"msg\":\"ShmDone\",\"shm_key\":";
    struct Case {
        std::string name;
        std::string input;
        std::string err;
    } cases[] = {
        {"unknown message", "{\"msg\":\"Initialize\"}\n{\"msg\":\"NoSuchMessage\",\"x\":1}\n", ""},
        {"trailing blanks", "{\"msg\":\"Initialize\"}\n\n  \n", ""},
        {"unfinished message", kUnfinished,
         "traceplugin_stm: warning: Direct mode: standard input ended inside an unfinished message of " +
             std::to_string(kUnfinished.size()) + " bytes; it is not handled\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", init}, c.input);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }

    // A replayed messages.json with messages the front end passes over and
    // that ends inside a message: the replay's decodes run, and every
    // warning speaks of the replay.
    const std::string messages = env.file("rec/messages.json");
    kvt_test::writeFile(messages, sampleFile("messages.json") +
                                      "{\"name\":\"Decode\"}\n{\"msg\":\"Decode\"}\n" + kUnfinished);
    const kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", env.file("rec")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), 2u) << r.out;
    EXPECT_EQ(count(r.out + r.err, "traceplugin_stm: warning: Replay: " + messages +
                                       " ended inside an unfinished message of " +
                                       std::to_string(kUnfinished.size()) + " bytes; it is not handled\\n"),
              1u)
        << r.out << r.err;
    for (const char* passedOver : {"a message without a \\\"msg\\\" name is ignored",
                                   "Decode without a \\\"params\\\" object is ignored"})
        EXPECT_EQ(count(r.out, std::string("traceplugin_stm: warning: Replay: ") + passedOver), 1u) << r.out;
    EXPECT_EQ(count(r.out + r.err, "Direct mode"), 0u) << r.out << r.err;
}

// A message that lacks what its kind needs, or holds what does not convert,
// is ignored with a warning that names the run's input as every warning
// about it does: "Direct mode:" on standard input, "Replay:" in a replayed
// messages.json. Each such message draws its warning once, in order (as a
// PrintToCommandPane line: the client is connected), nothing else is said,
// and a replay of them all still ends with 0.
TEST(DirectModeFailures, MalformedMessagesAreNamedAsTheRunsInput)
{
    // The address space that the range that does not convert is added to
    // (an unknown one is passed over before its ranges are looked at).
    const std::string space =
        "{\"msg\":\"AppInfoUpdated\",\"app_info\":{\"as_info\":[{\"_aid_tcs_id.num\":3,"
        "\"_aid_tcs_id.type\":8,\"is_virtual\":true}]}}\n";
    const struct Case {
        const char* name;
        std::string message;
        std::string warning;  // after "<mode>: "
    } cases[] = {
        {"no \"msg\"", "{\"params\":{}}", "a message without a \\\"msg\\\" name is ignored"},
        {"Decode without params", "{\"msg\":\"Decode\"}",
         "Decode without a \\\"params\\\" object is ignored"},
        {"ShmDone with a string key", "{\"msg\":\"ShmDone\",\"shm_key\":\"1\"}",
         "ShmDone without an integer \\\"shm_key\\\" is ignored"},
        {"AddMemoryRanges without aid", "{\"msg\":\"AddMemoryRanges\",\"mem_ranges\":[]}",
         "AddMemoryRanges needs an integer \\\"aid\\\" and a \\\"mem_ranges\\\" array"},
        {"AddMemoryRanges without mem_ranges", "{\"msg\":\"AddMemoryRanges\",\"aid\":3}",
         "AddMemoryRanges needs an integer \\\"aid\\\" and a \\\"mem_ranges\\\" array"},
        {"AddMemoryRanges with a range that does not convert",
         space + "{\"msg\":\"AddMemoryRanges\",\"aid\":3,\"mem_ranges\":[{\"addr\":1,\"size\":1},7]}",
         "memory range 1 does not convert; AddMemoryRanges ignored"},
        {"AppInfoUpdated without app_info", "{\"msg\":\"AppInfoUpdated\"}",
         "AppInfoUpdated without an \\\"app_info\\\" object is ignored"},
        {"Configure without params", "{\"msg\":\"Configure\"}",
         "Configure needs a \\\"params\\\" object with convertible \\\"tgt_options\\\""},
        {"Configure without tgt_options", "{\"msg\":\"Configure\",\"params\":{}}",
         "Configure needs a \\\"params\\\" object with convertible \\\"tgt_options\\\""},
        {"NextDecodeIsOverlapMerge without overlap_markers", "{\"msg\":\"NextDecodeIsOverlapMerge\"}",
         "NextDecodeIsOverlapMerge without \\\"overlap_markers\\\" is ignored"},
        {"NextDecodeIsOverlapMerge with a marker that does not convert",
         "{\"msg\":\"NextDecodeIsOverlapMerge\",\"overlap_markers\":[{\"timestamp\":1,\"start_pnum\":2},[]]}",
         "overlap marker 1 does not convert; NextDecodeIsOverlapMerge ignored"},
        {"ValidateReconstructorSetup without its arrays",
         "{\"msg\":\"ValidateReconstructorSetup\",\"seed\":1}",
         "ValidateReconstructorSetup needs an integer \\\"seed\\\" and integer address arrays, as many ends "
         "as starts"},
    };
    std::string input;
    for (const Case& c : cases) input += c.message + "\n";
    kvt_test::TempDirEnv env;
    const std::string dir = env.file("rec");
    copySample(dir, env.file("stm.bin"));
    kvt_test::writeFile(dir + "/messages.json", input);
    const struct Mode {
        const char* mode;
        const char* other;
        Strings args;
        std::string input;
    } modes[] = {
        {"Replay", "Direct mode", {"-replay", dir}, ""},
        {"Direct mode", "Replay", {"-init_file", dir + "/init.json"}, input},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.mode);
        const kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, m.args, m.input);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // The output's lines, one per case in turn.
        std::vector<std::string> lines;
        for (size_t at = 0; at < r.out.size();) {
            const size_t end = std::min(r.out.find('\n', at), r.out.size());
            lines.push_back(r.out.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_EQ(lines.size(), std::size(cases)) << r.out;
        for (size_t i = 0; i < std::size(cases) && i < lines.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(
                lines[i],
                "{ \"msg\" : \"PrintToCommandPane\", \"error\" : false, \"message\" : \"traceplugin_stm: "
                "warning: " +
                    std::string(m.mode) + ": " + cases[i].warning + "\\n\" }");
        }
        EXPECT_EQ(count(r.out, m.other), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// Text outside the messages (a note, a Decode "commented out", the brackets
// and commas of an array of messages) is named once per run, with its line,
// as the other warnings about the input are, and skipped: the messages are answered as without it
// (a '{' in such text still begins one), the exit status stays 0, and text
// after the last message is no unfinished message.
TEST(DirectModeFailures, TextOutsideMessagesIsNamedWithItsLine)
{
    kvt_test::TempDirEnv env;
    copySample(env.file("rec"), env.file("stm.bin"));
    const std::string sample = sampleFile("messages.json");
    const size_t secondAt = sample.find('\n') + 1;
    const std::string input =
        "# recorded by hand\n[" + sample.substr(0, secondAt - 1) + ",\n// " + sample.substr(secondAt) + "]\n";
    const std::string messages = env.file("rec/messages.json");
    kvt_test::writeFile(messages, input);
    const struct Case {
        const char* name;
        Strings args;
        std::string input;
        std::string mode;
        std::string source;
    } cases[] = {
        {"replay", {"-replay", env.file("rec")}, "", "Replay", messages},
        {"standard input", {"-init_file", env.file("rec/init.json")}, input, "Direct mode", "standard input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, c.args, c.input);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), 2u) << r.out;
        // Each warning is a line of the output, in order among the answers.
        size_t at = 0;
        for (int line : {1, 2, 4}) {
            SCOPED_TRACE(line);
            const std::string warning =
                "\"msg\" : \"PrintToCommandPane\", \"error\" : false, \"message\" : "
                "\"traceplugin_stm: warning: " +
                c.mode + ": line " + std::to_string(line) + " of " + c.source +
                " holds text outside any message; it is skipped, and a '{' in it still "
                "begins a message (JSON has no comments)";
            EXPECT_EQ(count(r.out, warning), 1u) << r.out;
            const size_t found = r.out.find(warning);
            ASSERT_NE(found, std::string::npos);
            EXPECT_EQ(count(r.out.substr(at, found - at), "\"msg\" : \"DecodeResponse\""),
                      line == 1 ? 0u : 1u)
                << "after the answer to the message before it";
            at = found;
        }
        EXPECT_EQ(count(r.out, "holds text outside any message"), 3u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// A note with a lone '"' before, between or after the sample's Decodes
// opens no string that would hide the messages after it: the replay answers
// both Decodes, writes the output file whole with its ".ready", names the
// note's line and ends with 0.
TEST(DirectModeFailures, ALoneQuoteInANoteHidesNoMessage)
{
    const std::string sample = sampleFile("messages.json");
    const size_t secondAt = sample.find('\n') + 1;
    const std::string note = "# recorded on the 5\" reel\n";
    const struct Case {
        const char* name;
        std::string messages;
        int line;
    } cases[] = {
        {"before", note + sample, 1},
        {"between", sample.substr(0, secondAt) + note + sample.substr(secondAt), 2},
        {"after", sample + note, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::TempDirEnv env;
        const std::string dir = env.file("rec");
        const kvt_test::ChildResult r = replaySampleWith(env, c.messages);
        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), 2u) << r.out;
        EXPECT_EQ(count(r.out, "Replay: line " + std::to_string(c.line) + " of " + dir +
                                   "/messages.json holds text outside any message"),
                  1u)
            << r.out;
        EXPECT_TRUE(kvt_test::pathExists(env.file("stm.bin.ready")));
        EXPECT_EQ(r.err, "");
    }
}

// A stray '}' after the last messages of the input, on standard input and in
// a replayed messages.json: the messages completed before it are answered
// (both of the sample's Decodes; the replay decodes them, while on standard
// input their segment does not exist and each is answered with the error)
// and the brace draws its error line. Direct mode ends with 0 as for any
// input it read to the end; the replay, which lost what followed the
// brace, ends with 255 and says where on standard error.
TEST(DirectModeFailures, MessagesBeforeAStrayClosingBraceAreAnswered)
{
    kvt_test::TempDirEnv env;
    copySample(env.file("rec"), env.file("stm.bin"));
    const std::string withBrace = sampleFile("messages.json") + "}\n";
    kvt_test::writeFile(env.file("rec/messages.json"), withBrace);
    const struct Case {
        const char* name;
        Strings args;
        std::string input;
        bool decodes;
    } cases[] = {
        {"standard input", {"-init_file", env.file("rec/init.json")}, withBrace, false},
        {"replay", {"-replay", env.file("rec")}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(env.file("stm.bin"));
        const kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, c.args, c.input);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.decodes ? 255 : 0) << r.out << r.err;
        EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), 2u) << r.out << r.err;
        EXPECT_EQ(count(r.out + r.err, "JSONMessageHandler: mismatched '}' in JSON message."), 1u)
            << r.out << r.err;
        if (c.decodes) {
            EXPECT_EQ(count(r.out, "\"stop_reason\" : 1"), 1u) << "the last chunk ends the decode: " << r.out;
            EXPECT_TRUE(std::filesystem::exists(env.file("stm.bin"))) << "the decodes wrote their output";
            EXPECT_EQ(r.err, "traceplugin_stm: fatal: Replay: the JSON reader cannot read line 3 of " +
                                 env.file("rec/messages.json") +
                                 " (a '}' that closes no '{'); the replay stops here\n");
        } else {
            EXPECT_EQ(count(r.out, "\"error_description\" : \"Decode shmget failed: key 1, "), 2u) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

// Text of the sample's messages that the JSON reader cannot read: numbers
// as many JSON writers give them (a fraction, an exponent) and an integer
// past 64 bits, which it does not read, and a stray '}' between the
// Decodes. A replay answers the messages before it, then ends with 255 and
// one line on standard error that names the line of messages.json and the
// reader's reason: a replay that lost messages is no success. Direct mode
// on standard input keeps its contract: the error line among its output,
// the messages before it answered, exit 0.
TEST(DirectModeFailures, ReplayOfTextTheJsonReaderCannotReadFails)
{
    const std::string sample = sampleFile("messages.json");
    const std::string firstLine = sample.substr(0, sample.find('\n') + 1);
    const std::string secondLine = sample.substr(firstLine.size());
    // The text with the first `member : 224` of the line given another value.
    const auto with = [](std::string line, const std::string& member, const std::string& value) {
        const std::string from = "\"" + member + "\" : 224";
        const size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << line;
        return line.replace(at, from.size(), "\"" + member + "\" : " + value);
    };
    // The sample's lines with CRLF line ends, the second padded with blanks
    // so that the CR before the line after it is the last byte of the
    // replay's first read (1,024 bytes).
    const std::string crlfFirst = firstLine.substr(0, firstLine.size() - 1) + "\r\n";
    std::string crlfSecond = secondLine.substr(0, secondLine.size() - 1);
    EXPECT_LT(crlfFirst.size() + crlfSecond.size(), 1023u);
    crlfSecond += std::string(1023 - crlfFirst.size() - crlfSecond.size(), ' ') + "\r\n";
    std::string blankLines;
    for (int i = 0; i < 5; ++i) blankLines += std::string(999, ' ') + "\n";
    const struct Case {
        const char* name;
        std::string messages;
        int line;
        std::string reason;
        size_t answered;  // the Decodes before it
    } cases[] = {
        {"224.0", firstLine + with(secondLine, "num_packets", "224.0"), 2,
         "unexpected '.' after value in object contents", 1},
        {"1e3", with(firstLine, "num_packets", "1e3") + secondLine, 1,
         "unexpected 'e' after value in object contents", 0},
        {"2^64", firstLine + with(secondLine, "max_packets", "18446744073709551616"), 2,
         "integer value out of range", 1},
        {"a stray brace", firstLine + "}\n" + secondLine, 2, "a '}' that closes no '{'", 1},
        // The blank text before the refused line crosses the replay's reads
        // (1,024 bytes): in the first, the CR before it is a read's last byte.
        {"224.0 after CRLF line ends", crlfFirst + crlfSecond + with(secondLine, "num_packets", "224.0"), 3,
         "unexpected '.' after value in object contents", 2},
        {"224.0 after 5,000 bytes of blank lines",
         firstLine + secondLine + blankLines + with(secondLine, "num_packets", "224.0"), 8,
         "unexpected '.' after value in object contents", 2},
    };
    kvt_test::TempDirEnv env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = env.file(std::string("rec ") + c.name);
        copySample(dir, env.file("stm.bin"));
        const std::string messages = dir + "/messages.json";
        kvt_test::writeFile(messages, c.messages);

        const kvt_test::ChildResult replay = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", dir});
        ASSERT_TRUE(replay.exited);
        EXPECT_EQ(replay.exitCode, 255) << replay.out << replay.err;
        EXPECT_EQ(replay.err, "traceplugin_stm: fatal: Replay: the JSON reader cannot read line " +
                                  std::to_string(c.line) + " of " + messages + " (" + c.reason +
                                  "); the replay stops here\n");
        EXPECT_EQ(count(replay.out, "\"msg\" : \"DecodeResponse\""), c.answered) << replay.out;
        EXPECT_EQ(count(replay.out, "\"stop_reason\" : 3"), 0u)
            << "the Decodes before it decoded: " << replay.out;

        const kvt_test::ChildResult direct =
            kvt_test::runProgram(KVT_PROGRAM_PATH, {"-init_file", dir + "/init.json"}, c.messages);
        ASSERT_TRUE(direct.exited);
        EXPECT_EQ(direct.exitCode, 0) << direct.out << direct.err;
        EXPECT_EQ(direct.err, "");
        EXPECT_EQ(count(direct.out, "\"msg\" : \"DecodeResponse\""), c.answered) << direct.out;
        EXPECT_EQ(count(direct.out, "JSONMessageHandler: "), 1u) << direct.out;
        EXPECT_EQ(count(direct.out, "Replay"), 0u) << direct.out;
    }
}

// Decode members the decoder does not read: a name it does not read, with
// the nearest name it reads when one is near, and an integer a 32-bit
// member cannot hold (decoded at the default, not at its low bits), each
// named on standard error before the decode. The program's own transcript
// (the bundled sample) draws no word; the sample with its last chunk's flag
// misspelt makes no ".ready" and says why. A replay reads no "shm_key" (its
// raw trace comes from data.bin): one misspelt or of another kind is named
// as having no effect there, not as decoded at a default, and the replay
// is the sample's own.
TEST(DirectModeFailures, DecodeMembersNotReadAreNamed)
{
    kvt_test::TempDirEnv env;
    const std::string warning = "traceplugin_stm: warning: Direct mode: ";
    copySample(env.file("rec"), env.file("stm.bin"));
    const kvt_test::ChildResult direct = kvt_test::runProgram(
        KVT_PROGRAM_PATH, {"-init_file", env.file("rec/init.json")},
        "{\"msg\":\"Decode\",\"params\":{\"shm_key\":1,\"num_packets\":4294967520,\"lastchunk\":true,"
        "\"colour\":1}}\n"
        "{\"msg\":\"Decode\",\"params\":{\"shm_key\":\"1\"}}\n"
        "{\"msg\":\"Decode\",\"params\":{\"shm_kee\":1}}\n");
    ASSERT_TRUE(direct.exited);
    EXPECT_EQ(direct.exitCode, 0);
    EXPECT_EQ(
        direct.err,
        warning +
            "Decode member \"num_packets\" is an integer out of range, not an integer from 0 to "
            "4294967295; decoded with it at its default, 0\n" +
            warning +
            "the decoder reads no Decode member named \"lastchunk\", so it has no effect; the nearest "
            "member it reads is \"last_chunk\", which this Decode does not give: decoded with it at its "
            "default, false\n" +
            warning + "the decoder reads no Decode member named \"colour\", so it has no effect\n" + warning +
            "Decode member \"shm_key\" is a string, not an integer; decoded with it at its default, 0\n" +
            warning +
            "the decoder reads no Decode member named \"shm_kee\", so it has no effect; the nearest member "
            "it reads is \"shm_key\", which this Decode does not give: decoded with it at its default, 0\n");
    EXPECT_EQ(count(direct.out, "\"msg\" : \"DecodeResponse\""), 3u) << direct.out;

    const std::string notReplayed = "a replay does not read it: its raw trace comes from data.bin\n";
    const std::string replayWarning = "traceplugin_stm: warning: Replay: ";
    const struct Case {
        const char* name;
        const char* from;  // in the first Decode that gives it
        const char* to;
        std::string err;
        bool asRecorded;  // the sample's output file and ".ready"
    } cases[] = {
        {"as recorded", "", "", "", true},
        {"misspelt", "\"last_chunk\" : true", "\"Last_Chunk\" : true",
         replayWarning +
             "the decoder reads no Decode member named \"Last_Chunk\", so it has no effect; the nearest "
             "member it reads is \"last_chunk\", which this Decode does not give: decoded with it at its "
             "default, false\n",
         false},
        {"shm_key misspelt", "\"shm_key\" : 1", "\"shm_kee\" : 1",
         replayWarning +
             "the decoder reads no Decode member named \"shm_kee\", so it has no effect; the nearest "
             "member is \"shm_key\", but " +
             notReplayed,
         true},
        {"shm_key of another kind", "\"shm_key\" : 1", "\"shm_key\" : \"1\"",
         replayWarning + "Decode member \"shm_key\" is a string, not an integer; " + notReplayed, true},
        {"shm_key out of range", "\"shm_key\" : 1", "\"shm_key\" : -1",
         replayWarning +
             "Decode member \"shm_key\" is an integer out of range, not an integer from 0 to 4294967295; " +
             notReplayed,
         true},
    };
    std::string recorded;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = env.file(std::string("replay ") + c.name);
        const std::string out = dir + "/stm.bin";
        copySample(dir, out);
        std::string messages = sampleFile("messages.json");
        const std::string from = c.from;
        const size_t at = messages.find(from);
        ASSERT_NE(at, std::string::npos);
        messages.replace(at, from.size(), c.to);
        kvt_test::writeFile(dir + "/messages.json", messages);
        const kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", dir});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(kvt_test::pathExists(out + ".ready"), c.asRecorded);
        if (recorded.empty()) recorded = kvt_test::readFile(out);
        if (c.asRecorded) {
            EXPECT_EQ(kvt_test::readFile(out), recorded);
        }
    }
}

// The bundled sample replayed with its Decodes' chunk flags written in
// other kinds. As 1 and 0, as requests written by hand often give them, the
// flags are read as true and false: the replay is the sample's own, output
// file, ".ready" and response lines alike, without a word. As strings they
// cannot be read: each Decode draws one warning per flag that names it, the
// kind it needs and that the decode went on with its default (false), so no
// decode is a first chunk or ends, and no ".ready" is made.
TEST(DirectModeFailures, ReplayedChunkFlagsOfAnotherKind)
{
    kvt_test::TempDirEnv env;
    copySample(env.file("sample"), env.file("sample.bin"));
    const kvt_test::ChildResult sample =
        kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", env.file("sample")});
    ASSERT_TRUE(sample.exited);
    ASSERT_EQ(sample.exitCode, 0) << sample.out << sample.err;
    ASSERT_TRUE(kvt_test::pathExists(env.file("sample.bin.ready")));

    const std::string flags[] = {"first_chunk", "real_first_chunk", "last_chunk"};
    struct Case {
        const char* name;
        const char* asTrue;
        const char* asFalse;
        bool read;
        const char* given;
    };
    const Case cases[] = {
        {"1 and 0", "1", "0", true, ""},
        {"strings", "\"true\"", "\"false\"", false, "a string"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = env.file("rec" + std::to_string(++run));
        const std::string out = dir + "/stm.bin";
        copySample(dir, out);
        std::string messages = sampleFile("messages.json");
        for (const std::string& flag : flags) {
            for (const auto& [word, kind] : {std::pair{"true", c.asTrue}, std::pair{"false", c.asFalse}}) {
                const std::string from = "\"" + flag + "\" : " + word;
                const std::string to = "\"" + flag + "\" : " + kind;
                for (size_t at = messages.find(from); at != std::string::npos; at = messages.find(from, at))
                    messages.replace(at, from.size(), to);
            }
            // Each of the two Decodes gives the flag once.
            ASSERT_EQ(count(messages, "\"" + flag + "\" : " + c.asTrue) +
                          count(messages, "\"" + flag + "\" : " + c.asFalse),
                      2u)
                << messages;
        }
        kvt_test::writeFile(dir + "/messages.json", messages);

        const kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", dir});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(kvt_test::pathExists(out + ".ready"), c.read);
        if (c.read) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(kvt_test::withoutKeys(r.out), kvt_test::withoutKeys(sample.out));
            EXPECT_EQ(kvt_test::readFile(out), kvt_test::readFile(env.file("sample.bin")));
            continue;
        }
        EXPECT_EQ(count(r.out, "\"msg\" : \"DecodeResponse\""), 2u) << r.out;
        for (const std::string& flag : flags) {
            // (On standard error, as the decode's own warnings are.)
            const std::string warning =
                "traceplugin_stm: warning: Replay: Decode member \"" + flag + "\" is " + c.given +
                ", not a bool (true or false, or 1 or 0); decoded with it at its default, "
                "false\n";
            EXPECT_EQ(count(r.err, warning), 2u) << r.err;
        }
    }
}

// The answers of a replay and of direct mode whose standard output cannot
// be written: a regular file that reaches the file size limit (with SIGXFSZ
// at its default action, as a shell leaves it after `ulimit -f`) part-way
// or at once, or /dev/full. The failure is said once on standard error,
// with the system's reason, and fails the run (a replay with 255, direct
// mode with 2); the decodes go on, and their output file is written as in a
// run whose answers reach their reader. A reader that went away (EPIPE)
// stays without a word and ends with 0, as before.
TEST(DirectModeFailures, AnswersThatCannotBeWrittenToStandardOutputAreSaidAndFailTheRun)
{
    kvt_test::TempDirEnv env;
    const std::string output = env.file("stm.bin");
    copySample(env.file("rec"), output);
    // Above the 16 MiB of an output segment, which the limit holds too.
    constexpr uint64_t kLimit = 20 << 20;
    // Direct mode decodes the recording's blocks from segments of its own.
    const std::vector<std::vector<uint8_t>> blocks = stm_test::transcriptBlocks(sampleFile("data.bin"));
    ASSERT_EQ(blocks.size(), 2u);
    const kvt_test::RawTraceSegment first(blocks[0]), second(blocks[1]);
    ASSERT_TRUE(first.ok() && second.ok());
    std::string input = sampleFile("messages.json");
    const std::string recorded = "\"shm_key\" : 1,";
    for (const uint32_t key : {first.key(), second.key()}) {
        const size_t at = input.find(recorded);
        ASSERT_NE(at, std::string::npos) << input;
        input.replace(at, recorded.size(), "\"shm_key\" : " + std::to_string(key) + ",");
    }
    const struct Mode {
        const char* name;
        Strings args;
        std::string input;
        int failed;  // the exit status when the answers cannot be written
    } modes[] = {
        {"replay", {"-replay", env.file("rec")}, "", 255},
        {"direct mode", {"-init_file", env.file("rec/init.json")}, input, 2},
    };
    const struct Case {
        const char* name;
        Stdout kind;
        off_t held;          // what a file holds before the run
        std::string reason;  // "" when nothing is said
    } cases[] = {
        {"a file that reaches the file size limit part-way", Stdout::File, kLimit - 1000, "File too large"},
        {"a file already at the file size limit", Stdout::File, kLimit, "File too large"},
        {"/dev/full", Stdout::DevFull, 0, "No space left on device"},
        {"a pipe whose reader has closed", Stdout::PipeWithoutReader, 0, ""},
    };
    const std::string said = "Unable to write standard output: ";
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        // The run whose answers reach their reader.
        const kvt_test::ChildResult whole = kvt_test::runProgram(KVT_PROGRAM_PATH, m.args, m.input);
        ASSERT_TRUE(whole.exited);
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        ASSERT_EQ(count(whole.out, "\"msg\" : \"DecodeResponse\""), 2u) << whole.out;
        ASSERT_GT(whole.out.size(), 1000u);
        const std::string decoded = kvt_test::readFile(output);
        ASSERT_FALSE(decoded.empty());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::remove(output);
            std::filesystem::remove(output + ".ready");
            const std::string file = env.file("answers.txt");
            const kvt_test::ChildResult r = runWithStdout(c.kind, file, c.held, kLimit, m.args, m.input);
            ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
            if (c.reason.empty()) {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(r.err, whole.err);
            } else {
                EXPECT_EQ(r.exitCode, m.failed) << r.err;
                EXPECT_EQ(count(r.err, said), 1u) << r.err;
                EXPECT_TRUE(contains(r.err, "traceplugin_stm: error: " + said + c.reason +
                                                "; the answers from there on are lost\n"))
                    << r.err;
            }
            EXPECT_EQ(kvt_test::readFile(output), decoded);
            EXPECT_TRUE(kvt_test::pathExists(output + ".ready"));
            if (c.kind == Stdout::File) {
                // The answers up to the limit, as written.
                const std::string written = kvt_test::readFile(file).substr(static_cast<size_t>(c.held));
                EXPECT_EQ(written.size(), kLimit - static_cast<uint64_t>(c.held));
                EXPECT_TRUE(kvt_test::withoutKeys(whole.out).starts_with(kvt_test::withoutKeys(written)))
                    << written;
            }
        }
    }
}

// The texts written to standard output outside the answers (the version
// information, "Failed to initialize from", the standalone error) say a
// write that fails on standard error too; the version query, which writes
// nothing else, then ends with 2, the others with 0 as before. A reader
// that went away stays without a word.
TEST(DirectModeFailures, StandaloneTextsThatCannotBeWrittenToStandardOutputAreSaid)
{
    kvt_test::TempDirEnv env;
    constexpr uint64_t kLimit = 1 << 20;
    const struct Run {
        Strings args;
        int failed;  // the exit status when the text cannot be written
    } runs[] = {
        {{"-XTracePluginVersionInfo"}, 2},
        {{"-init_file", env.file("missing.json")}, 0},
        {{}, 0},
    };
    const struct Case {
        const char* name;
        Stdout kind;
        off_t held;
        std::string reason;
    } cases[] = {
        {"a file at the file size limit", Stdout::File, kLimit, "File too large"},
        {"/dev/full", Stdout::DevFull, 0, "No space left on device"},
        {"a pipe whose reader has closed", Stdout::PipeWithoutReader, 0, ""},
    };
    const std::string said = "Unable to write standard output";
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args.empty() ? "(no argument)" : run.args[0]);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const kvt_test::ChildResult r =
                runWithStdout(c.kind, env.file("out.txt"), c.held, kLimit, run.args);
            ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
            EXPECT_EQ(r.exitCode, c.reason.empty() ? 0 : run.failed) << r.err;
            EXPECT_EQ(count(r.err, said), c.reason.empty() ? 0u : 1u) << r.err;
            if (!c.reason.empty()) {
                EXPECT_TRUE(contains(r.err, "traceplugin_stm: error: " + said + ": " + c.reason + "\n"))
                    << r.err;
            }
        }
    }
}
