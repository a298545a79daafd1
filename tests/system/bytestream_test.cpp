// Bytestream output of the program, seen as the trace server sees it: a
// shingle Decode of a client that reads bytestreams is answered with a
// stream segment whose records (read here from the format's tables, not
// with the program's reader) stand for the decode's packets; and the
// program's self-check, switched on, finds nothing to report when every
// golden capture is decoded that way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/transcript.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "support/raw_trace_segment.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The init-file members that agree on the bytestream: the client reads
// version 6, the decoder has timestamps (probe timestamps), and the
// self-check and the statistics are switched on.
const char kSwitches[] =
    "\"xswitch_names\" : [\"TraceBytestreamInPluginCheck\", \"TraceBytestreamStats\"], "
    "\"xswitch_values\" : [true, true], ";
const char kInitData[] =
    "\"traceserv_can_accept_bytestream\" : true, \"traceserv_min_bytestream_version\" : 6, "
    "\"traceserv_max_bytestream_version\" : 6, ";
const char kTimestampsItem[] =
    "{ \"type\" : 3, \"scope\" : 0, \"name\" : \"Timestamps Source\", \"default_value\" : \"Trace Probe\", "
    "\"value\" : \"Trace Probe\", \"choices\" : [ \"None\", \"Trace Probe\", \"CoreSight\" ], "
    "\"choice_ints\" : [ 0, 1, 2 ] }, ";

void insertAfter(std::string* text, const std::string& anchor, const std::string& what)
{
    const size_t at = text->find(anchor);
    ASSERT_NE(at, std::string::npos) << anchor;
    text->insert(at + anchor.size(), what);
}

// An init file for an on-chip buffer whose STM CoreSight ID is `id`.
std::string initFile(uint32_t id, const std::string& output)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    const char* sources[] = {"None", "Trace Probe", "CoreSight"};
    const uint32_t source_ints[] = {0, 1, 2};
    items.addChoice("Timestamps Source", 3, sources, "Trace Probe", source_ints);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", output.c_str(), false);
    items.addNum("STM CoreSight Id", id, false);
    char* options = items.toJSONText();
    std::string text = std::string("{\"exec_name\":null,") + kSwitches + "\"init_data\":{" + kInitData +
                       "\"arch\":48,\"core_num\":1},\"config_data\":{\"tgt_options\":" + options +
                       "},\"app_info\":{}}";
    gen_free_hook(options);
    return text;
}

// The program run with pipes on its standard input and output, so that a
// test can act between a response and the program's end (its output
// segments are removed when it ends).
class Running {
public:
    Running(const std::vector<std::string>& args, const std::string& err_file)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        std::string program = KVT_PROGRAM_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Running()
    {
        closeInput();
        if (out_ >= 0) close(out_);
        if (pid_ > 0) (void)finish();
    }
    bool started() const { return pid_ > 0; }
    void send(const std::string& text)
    {
        ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size()));
    }
    // The next whole output line containing `what` (lines before it are
    // kept in seen()); empty after 20 s or at the end of the output.
    std::string lineWith(const std::string& what)
    {
        for (;;) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl + 1);
                buffered_.erase(0, nl + 1);
                seen_ += line;
                if (line.find(what) != std::string::npos) return line;
                continue;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return {};
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return {};
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }
    void closeInput()
    {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Closes the input, reads the rest of the output and waits: the exit code.
    int finish()
    {
        closeInput();
        char buf[4096];
        ssize_t n;
        while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) seen_.append(buf, static_cast<size_t>(n));
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::string seen_;
};

// The integer of a response member ("name" : value).
int64_t member(const std::string& line, const std::string& name)
{
    const std::string tag = "\"" + name + "\" : ";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return INT64_MIN;
    return std::stoll(line.substr(at + tag.size()));
}

std::string stringMember(const std::string& line, const std::string& name)
{
    const std::string tag = "\"" + name + "\" : \"";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    const size_t end = line.find('"', at + tag.size());
    return line.substr(at + tag.size(), end - at - tag.size());
}

// The bytes of a segment, read as the trace server maps it.
std::vector<uint8_t> peerSegment(uint32_t key)
{
    const std::string name = "/KVT_" + std::to_string(key);
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return {};
    struct stat st {};
    std::vector<uint8_t> bytes;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            const auto* b = static_cast<const uint8_t*>(view);
            bytes.assign(b, b + st.st_size);
            munmap(view, static_cast<size_t>(st.st_size));
        }
    }
    close(fd);
    return bytes;
}

// The records of a message as the format writes them: CpuMode 0 before the
// first record, Event 63, the text as a TextStart record and
// TextContinuation records of 16 bytes (NUL padded), then Event 1.
std::vector<uint8_t> messageRecords(const std::string& text)
{
    std::vector<uint8_t> r = {23, 0x00, 2, 63};
    for (size_t at = 0; at == 0 || at < text.size(); at += 16) {
        r.push_back(at == 0 ? 4 : 3);
        for (size_t i = 0; i < 16; ++i)
            r.push_back(at + i < text.size() ? static_cast<uint8_t>(text[at + i]) : 0);
    }
    r.push_back(2);
    r.push_back(1);
    return r;
}

}  // namespace

TEST(BytestreamOutput, ShingleDecodeAnswersWithTheRecordsOfItsPackets)
{
    kvt_test::TempDirEnv env;
    // An ID the stream extractor refuses: the decode stops with a message,
    // which the driver adds as packets (error event, text, trace disabled).
    kvt_test::writeFile(env.file("init.json"), initFile(126, env.file("stm.bin")));
    const kvt_test::RawTraceSegment raw(0x1000);
    ASSERT_TRUE(raw.ok());

    Running program({"-init_file", env.file("init.json")}, env.file("stderr.txt"));
    ASSERT_TRUE(program.started());
    stm_test::DecodeMessage decode;
    decode.shmKey = raw.key();
    decode.numPackets = decode.maxPackets = 256;
    decode.shingle = true;
    decode.firstChunk = decode.lastChunk = true;
    decode.realFirstChunk = true;
    program.send(stm_test::decodeMessageLine(decode));
    const std::string response = program.lineWith("\"DecodeResponse\"");
    ASSERT_FALSE(response.empty()) << program.seen();

    const std::string error = stringMember(response, "error_description");
    EXPECT_EQ(error, "Coresight ID 126 exceeds maximum valid");
    EXPECT_EQ(member(response, "stop_reason"), 3);  // stopped with a message
    const std::vector<uint8_t> records = messageRecords(error);
    EXPECT_EQ(member(response, "num_packets"), 2 + (static_cast<int64_t>(error.size()) + 15) / 16);
    EXPECT_EQ(member(response, "bytestream_bytes"), static_cast<int64_t>(records.size()));
    EXPECT_EQ(member(response, "packet_offset"), 41000);
    EXPECT_EQ(member(response, "num_pids"), 0);
    EXPECT_EQ(member(response, "fixup_prevpid_offset"), -1);

    const std::vector<uint8_t> segment = peerSegment(static_cast<uint32_t>(member(response, "shm_key")));
    ASSERT_GE(segment.size(), 41000 + records.size());
    EXPECT_EQ(std::vector<uint8_t>(segment.begin() + 41000, segment.begin() + 41000 + records.size()),
              records);

    EXPECT_EQ(program.finish(), 0);
    // The self-check read the stream back and found it equal.
    const std::string err = kvt_test::readFile(env.file("stderr.txt"));
    const std::string all = program.seen() + err;
    EXPECT_NE(all.find("compared 5 packets against bytestream, 0 errors"), std::string::npos) << all;
    EXPECT_EQ(all.find("bytestream does not match"), std::string::npos) << all;
    EXPECT_EQ(all.find("bytestream expanded"), std::string::npos) << all;
    EXPECT_EQ(all.find("bytestream broken"), std::string::npos) << all;
}

TEST(BytestreamOutput, SelfCheckPassesOnEveryGoldenCapture)
{
    const fs::path golden = KVT_GOLDEN_DIR;
    uint32_t cases = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(golden)) {
        if (!e.is_directory() || !fs::exists(e.path() / "expected")) continue;
        fs::path transcript = e.path() / "transcript";
        if (!fs::exists(transcript))
            transcript = golden.parent_path().parent_path() / "samples" / e.path().filename();
        if (!fs::exists(transcript / "init.json")) continue;
        SCOPED_TRACE(e.path().filename().string());
        ++cases;

        kvt_test::TempDirEnv env;
        const fs::path copy = env.file("transcript");
        fs::copy(transcript, copy, fs::copy_options::recursive);
        std::string init = kvt_test::readFile((copy / "init.json").string());
        if (init.find("\"xswitch_names\" : [ ") != std::string::npos) {
            insertAfter(&init, "\"xswitch_names\" : [ ",
                        "\"TraceBytestreamInPluginCheck\", \"TraceBytestreamStats\", ");
            insertAfter(&init, "\"xswitch_values\" : [ ", "true, true, ");
        } else {
            insertAfter(&init, "{", kSwitches);
        }
        insertAfter(&init, "\"init_data\" : {", kInitData);
        insertAfter(&init, "\"items\" : [ ", kTimestampsItem);
        kvt_test::writeFile((copy / "init.json").string(), init);
        std::string messages = kvt_test::readFile((copy / "messages.json").string());
        for (size_t at = messages.find("\"first_chunk\""); at != std::string::npos;
             at = messages.find("\"first_chunk\"", at + 30))
            messages.insert(at, "\"shingle\" : true, ");
        kvt_test::writeFile((copy / "messages.json").string(), messages);

        kvt_test::CwdGuard cwd(env.path());
        const kvt_test::ChildResult r = kvt_test::runProgram(KVT_PROGRAM_PATH, {"-replay", copy.string()});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string all = r.out + r.err;
        // The decodes wrote bytestreams (the driver's statistics line of a
        // bytestream decode) and the check reported nothing.
        EXPECT_NE(all.find("bytes raw trace data"), std::string::npos) << all;
        EXPECT_EQ(all.find("bytestream does not match"), std::string::npos) << all;
        EXPECT_EQ(all.find("bytestream expanded"), std::string::npos) << all;
        EXPECT_EQ(all.find("bytestream broken"), std::string::npos) << all;
        EXPECT_EQ(all.find("bytestream has"), std::string::npos) << all;
    }
    EXPECT_GE(cases, 10u);
}
