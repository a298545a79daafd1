// Recording a direct-mode run with two decodes and replaying it, with a
// small decoder that writes one text packet per chunk.
#include "capture/transcript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_transcript.h"
#include "dbserv/trace/trace_plugins/frontends/trace_raw_sources.h"
#include "shared/config/xswitch.h"
#include "support/raw_trace_segment.h"
#include "support/shm_key_text.h"
#include "support/test_support.h"

namespace {

// Sums the bytes of each chunk into one text packet.
class SumDecoder : public TracePlugin {
public:
    // Both constructor arguments of the base are null.
    SumDecoder() : TracePlugin(nullptr, nullptr) {}
    const char* getArchName() override { return "Sum"; }
    const char* getInfoString() override { return "sum"; }
    uint32_t getRawPacketSize() override { return 1; }
    // Sums the chunk's bytes as unsigned values; for example, bytes 1, 2 and 3 give the single
    // packet "sum 6". One call therefore yields one text packet, and num_packets reports them all.
    void decodeArch(DecodeInfo* info, struct DecodeResponse* response) override
    {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < info->raw_bytes; ++i) sum += info->raw_data[i];
        addTextPackets("sum %u", sum);
        response->num_packets = outputPacketCount();  // every packet is delivered
    }
};

// setPlugin takes the decoder through a unique_ptr, so decoder afterwards is a non-owning pointer
// into front.
struct Rig {
    TracePluginDirect* front = new TracePluginDirect;
    SumDecoder* decoder = new SumDecoder;
    Rig()
    {
        front->setPlugin(std::unique_ptr<TracePlugin>(decoder));
        tracePluginInstallMessageHook();
    }
};

// Builds one decode-message line of 16 packets at the given packet offset, with room for 64. first
// sets both firstChunk and realFirstChunk, so the first line is a true first chunk.
std::string decodeLine(uint32_t key, uint32_t offset, bool first, bool last)
{
    stm_test::DecodeMessage d;
    d.shmKey = key;
    d.packetOffset = offset;
    d.numPackets = 16;
    d.maxPackets = 64;
    d.firstChunk = first;
    d.realFirstChunk = first;
    d.lastChunk = last;
    return stm_test::decodeMessageLine(d);
}

using kvt_test::withoutKeys;

// Replays the recording in dir by feeding messages.json in read_size pieces. It returns 3 if the
// front end stopped the replay and 0 otherwise. With read_size 50, a message longer than 50 bytes
// reaches feedInput in several pieces.
int replay(const std::string& dir, size_t read_size)
{
    Rig rig;
    rig.front->startReplay(dir.c_str());
    const std::string messages = kvt_test::readFile(dir + "/messages.json");
    // Stops feeding as soon as replayStopped is set, so no message after a failure is processed.
    for (size_t at = 0; at < messages.size() && !rig.front->replayStopped; at += read_size) {
        const std::string piece = messages.substr(at, read_size);
        (void)rig.front->feedInput(piece.data(), static_cast<int32_t>(piece.size()));
    }
    return rig.front->replayStopped ? 3 : 0;
}

}  // namespace

TEST(Transcript, RecordTwoDecodesAndReplayThem)
{
    kvt_test::TempDirEnv env;
    // The temporary directory itself, where the recording files are written.
    const std::string dir = env.file("");
    // Expected to come back unchanged as init.json after recording.
    kvt_test::writeFile(env.file("init_source.json"), "{\"the\":\"init file\"}");
    // An older, longer recording in the same directory.
    for (const char* name : {"messages.json", "data.bin", "output.bin"})
        kvt_test::writeFile(env.file(name), std::string(100000, 'Z'));

    // The recording runs in a child process. Its standard output, rec.out, is searched below for
    // DecodeResponse lines, and exit code 10 means the raw segment could not be created.
    kvt_test::ChildResult rec = kvt_test::runInChild([&env, &dir] {
        std::vector<uint8_t> first64(64);
        for (size_t i = 0; i < first64.size(); ++i) first64[i] = static_cast<uint8_t>(i);
        // The segment holds bytes 0 to 63, and its key is what both decode lines refer to.
        const kvt_test::RawTraceSegment raw(0x1000, first64);
        if (!raw.ok()) return 10;
        const uint32_t key = raw.key();
        Rig rig;
        // Set before startTranscript so the whole run is recorded with the switch on.
        xswitch_table[XSW_TraceDecodeTranscriptFull] = 1;
        startTranscript(dir.c_str(), env.file("init_source.json").c_str(), rig.front);
        // Two decode lines with spaces between them: offset 0 as the first chunk, then offset 16
        // as the last chunk.
        const std::string input = decodeLine(key, 0, true, false) + "  \n" + decodeLine(key, 16, false, true);
        // Seven-byte pieces split each line across several feedInput calls.
        for (size_t at = 0; at < input.size(); at += 7) {
            const std::string piece = input.substr(at, 7);
            (void)rig.front->feedInput(piece.data(), static_cast<int32_t>(piece.size()));
        }
        // fed.txt holds exactly what was fed, so messages.json can be compared with it byte for
        // byte.
        kvt_test::writeFile(env.file("fed.txt"), input);
        return 0;
    });
    ASSERT_TRUE(rec.exited);
    ASSERT_EQ(rec.exitCode, 0) << rec.err;
    EXPECT_EQ(kvt_test::readFile(env.file("init.json")), "{\"the\":\"init file\"}");
    EXPECT_EQ(kvt_test::readFile(env.file("messages.json")), kvt_test::readFile(env.file("fed.txt")));

    // Two blocks: a 32-bit little-endian length, then the raw area.
    const std::string data = kvt_test::readFile(env.file("data.bin"));
    // One block per decode: a 4-byte length plus the 64-byte area, twice, makes 136 bytes. The
    // 100000-byte files written earlier would make this fail if they were not replaced.
    ASSERT_EQ(data.size(), 2u * (4 + 64));
    for (size_t b = 0; b < 2; ++b) {
        const size_t at = b * 68;
        EXPECT_EQ(std::string(data, at, 4), std::string("\x40\0\0\0", 4));
        for (size_t i = 0; i < 64; ++i) EXPECT_EQ(static_cast<uint8_t>(data[at + 4 + i]), i);
    }
    const std::string output = kvt_test::readFile(env.file("output.bin"));
    EXPECT_GT(output.size(), 0u);
    // Packets in the output are 32 bytes each.
    EXPECT_EQ(output.size() % 32, 0u) << "whole packets only";
    size_t responses = 0;
    // Counts the starts of DecodeResponse messages in the recording's output; each search begins
    // one byte past the last match.
    for (size_t at = rec.out.find("{ \"msg\" : \"DecodeResponse\""); at != std::string::npos;
         at = rec.out.find("{ \"msg\" : \"DecodeResponse\"", at + 1))
        ++responses;
    EXPECT_EQ(responses, 2u) << rec.out;

    // The replay meets the same blocks, so its output equals the recording's,
    // also when a message is split across reads.
    kvt_test::ChildResult rep = kvt_test::runInChild([&dir] { return replay(dir, 50); });
    ASSERT_TRUE(rep.exited);
    EXPECT_EQ(rep.exitCode, 0) << rep.out << rep.err;
    // The replay writes its packets to replay_output.bin in the same directory.
    EXPECT_EQ(kvt_test::readFile(env.file("replay_output.bin")), output);
    EXPECT_EQ(withoutKeys(rep.out), withoutKeys(rec.out));

    // A raw-data file with one block too few stops the replay cleanly.
    const std::string cutDir = env.file("cut");
    // A separate directory holding the full message log but a truncated data file.
    ASSERT_EQ(mkdir(cutDir.c_str(), 0700), 0);
    kvt_test::writeFile(cutDir + "/messages.json", kvt_test::readFile(env.file("messages.json")));
    // 68 + 10 = 78 bytes: the whole first block, then the second block's 4-byte length and only 6
    // of its 64 bytes. This matches the expected "offset 68 ... 6 are present" message.
    kvt_test::writeFile(cutDir + "/data.bin", data.substr(0, 68 + 10));
    kvt_test::ChildResult cut = kvt_test::runInChild([&cutDir] { return replay(cutDir, 1024); });
    ASSERT_TRUE(cut.exited);
    // 3 is replay's result when replayStopped was set.
    EXPECT_EQ(cut.exitCode, 3);
    EXPECT_NE(cut.out.find("data.bin block at offset 68 holds 64 bytes of which 6 are present"),
              std::string::npos)
        << cut.out << cut.err;
    // The second search starts just past the first match, so npos means the output holds at most
    // one DecodeResponse.
    EXPECT_EQ(cut.out.find("DecodeResponse", cut.out.find("DecodeResponse") + 1), std::string::npos)
        << "only the first decode ran";
}
