// The front ends' raw-trace sources: the shared-memory segment of a request,
// the blocks of a replayed transcript and the recorder around another
// source; and the process's current decoder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_transcript.h"
#include "dbserv/trace/trace_plugins/frontends/trace_raw_sources.h"
#include "shared/platform/kvt_shmseg.h"
#include "support/raw_trace_segment.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
}

// A raw-data block written by hand: little-endian u32 count, then the bytes.
std::string block(uint32_t count, const Bytes& bytes)
{
    std::string b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    b.append(bytes.begin(), bytes.end());
    return b;
}

DecodeRequest requestFor(uint32_t key)
{
    DecodeRequest q;
    q.shm_key = key;
    return q;
}

// A source that serves the given bytes or fails with a message.
class FixedSource : public TraceRawSource {
public:
    TraceStatus fetch(const DecodeRequest&, uint64_t, TraceRawBytes* out) override
    {
        if (!error.empty()) return TraceStatus::error(error);
        out->data = bytes.data();
        out->size = bytes.size();
        return TraceStatus::ok();
    }
    void release() override { ++releases; }
    Bytes bytes;
    std::string error;
    int releases = 0;
};

}  // namespace

// Descriptors this process has open.
size_t openDescriptors()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(ShmRawSource, CopiesTheAreaOfTheRequestAndKeepsNothingOpen)
{
    const Bytes bytes = pattern(300);
    kvt_test::RawTraceSegment seg(bytes);
    ASSERT_TRUE(seg.ok());
    kvt_test::RawTraceSegment empty(Bytes{});
    const uint32_t missingKey = 0x5BFFFFFEu;
    const std::string k = std::to_string(missingKey);
    struct Case {
        const char* label;
        uint32_t key;
        uint64_t area;
        size_t size;  // bytes served
    };
    const Case cases[] = {
        {"missing", missingKey, 16, 0},
        {"the area only", seg.key(), 16, 16},
        {"the whole segment", seg.key(), 300, 300},
        {"an area past the segment: what is there", seg.key(), 5000, 300},
        {"empty", empty.key(), 16, 0},
        {"no area", seg.key(), 0, 0},
    };
    ShmRawSource source;
    const size_t descriptors = openDescriptors();
    const uint32_t registered = kvt_shmseg_registered_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TraceRawBytes raw;
        const TraceStatus status = source.fetch(requestFor(c.key), c.area, &raw);
        if (c.key == missingKey) {
            EXPECT_EQ(status.message(), "Decode shmget failed: key " + k + ", /dev/shm/KVT_" + k +
                                            ": No such file or directory");
        } else {
            ASSERT_TRUE(status.isOk()) << status.message();
            ASSERT_EQ(raw.size, c.size);
            if (c.size) {
                EXPECT_EQ(Bytes(raw.data, raw.data + raw.size), Bytes(bytes.begin(), bytes.begin() + c.size));
            }
        }
        EXPECT_EQ(openDescriptors(), descriptors) << "the segment is closed before fetch returns";
        EXPECT_EQ(kvt_shmseg_registered_count(), registered);
        source.release();
    }
    EXPECT_TRUE(source.keysAreLive());
}

TEST(ShmRawSource, TheCopyIsTheSegmentAsItWasWhenRead)
{
    // The copy does not change when the trace server rewrites or cuts its
    // segment after the fetch, and a fetch after the cut serves what is left.
    const Bytes bytes = pattern(4096);
    kvt_test::RawTraceSegment seg(bytes);
    ASSERT_TRUE(seg.ok());
    ShmRawSource source;
    TraceRawBytes raw;
    ASSERT_TRUE(source.fetch(requestFor(seg.key()), 4096, &raw).isOk());
    const int fd = shm_open(("/KVT_" + std::to_string(seg.key())).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    close(fd);
    EXPECT_EQ(Bytes(raw.data, raw.data + raw.size), bytes);
    source.release();
    ASSERT_TRUE(source.fetch(requestFor(seg.key()), 4096, &raw).isOk());
    EXPECT_EQ(raw.size, 100u);
    source.release();
}

TEST(ShmRawSource, AnAreaAboveTheCopyLimitFailsTheRequest)
{
    // The area is a count from the peer: above the limit nothing is
    // allocated or read, however large the segment (sparse here).
    kvt_test::RawTraceSegment seg(pattern(16));
    ASSERT_TRUE(seg.ok());
    const int fd = shm_open(("/KVT_" + std::to_string(seg.key())).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SHM_RAW_COPY_LIMIT + 1)), 0);
    close(fd);
    ShmRawSource source;
    TraceRawBytes raw;
    EXPECT_EQ(
        source.fetch(requestFor(seg.key()), SHM_RAW_COPY_LIMIT + 1, &raw).message(),
        "Decode request of 67108865 bytes is above the limit of 67108864 bytes read from a raw segment");
    source.release();
    ASSERT_TRUE(source.fetch(requestFor(seg.key()), 16, &raw).isOk());
    EXPECT_EQ(Bytes(raw.data, raw.data + raw.size), pattern(16));
    source.release();
}

TEST(ShmRawSource, TheCopyLimitItselfIsAllowed)
{
    // The boundary without copying 64 MiB: the size a fetch copies of an
    // area of a segment.
    const uint64_t limit = SHM_RAW_COPY_LIMIT;
    struct Case {
        uint64_t area;
        uint64_t size;
        bool ok;
        uint64_t wanted;
    };
    const Case cases[] = {
        {limit, limit, true, limit},
        {limit + 1, limit, true, limit},
        {limit, limit + 1, true, limit},
        {limit + 1, limit + 1, false, limit + 1},
        {UINT64_MAX, UINT64_MAX, false, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.area) + " of " + std::to_string(c.size));
        uint64_t wanted = 0;
        EXPECT_EQ(shm_raw_copy_size(c.area, c.size, &wanted).isOk(), c.ok);
        EXPECT_EQ(wanted, c.wanted);
    }
}

TEST(RecordingRawSource, AppendsTheAreaOfEachFetchAsABlock)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("init_source.json"), "{}");
    TracePluginTranscript transcript;
    transcript.startRecording(env.path().c_str(), env.file("init_source.json").c_str());
    auto inner = std::make_unique<FixedSource>();
    FixedSource* fixed = inner.get();
    fixed->bytes = pattern(1200);
    RecordingRawSource recorder(std::move(inner), &transcript);

    TraceRawBytes raw;
    ASSERT_TRUE(recorder.fetch(requestFor(1), 1200, &raw).isOk());
    EXPECT_EQ(raw.size, 1200u);
    ASSERT_TRUE(recorder.fetch(requestFor(1), 24, &raw).isOk());
    ASSERT_TRUE(recorder.fetch(requestFor(1), 5000, &raw).isOk()) << "an area past the bytes present";
    fixed->error = "Decode shmget failed";
    EXPECT_EQ(recorder.fetch(requestFor(1), 24, &raw).message(), "Decode shmget failed");
    recorder.release();
    EXPECT_EQ(fixed->releases, 1);

    const std::string expected =
        block(1200, fixed->bytes) + block(24, pattern(24)) + block(1200, fixed->bytes);
    EXPECT_EQ(kvt_test::readFile(env.file("data.bin")), expected) << "nothing recorded for the failed fetch";
}

TEST(RecordingRawSource, ABlockAReplayCannotTakeIsRecordedWithAWarning)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("init_source.json"), "{}");
    TracePluginTranscript transcript;
    transcript.startRecording(env.path().c_str(), env.file("init_source.json").c_str());
    auto inner = std::make_unique<FixedSource>();
    inner->bytes = Bytes(0x200010, 7);
    RecordingRawSource recorder(std::move(inner), &transcript);
    kvt_test::StderrCapture capture;
    TraceRawBytes raw;
    ASSERT_TRUE(recorder.fetch(requestFor(1), 0x200010, &raw).isOk());
    const std::string err = capture.finish();
    EXPECT_NE(err.find("Recording a raw-data block of 2097168 bytes; a replay accepts at most 2097152"),
              std::string::npos)
        << err;
    EXPECT_EQ(kvt_test::readFile(env.file("data.bin")).size(), 4u + 0x200010);
}

TEST(ReplayRawSource, ServesTheBlocksInOrderUpToTheLargestSize)
{
    kvt_test::TempDirEnv env;
    const Bytes big = pattern(0x200000);
    kvt_test::writeFile(env.file("messages.json"), "");
    kvt_test::writeFile(env.file("data.bin"), block(3, {1, 2, 3}) + block(0x200000, big) + block(0, {}));
    TracePluginTranscript transcript;
    transcript.startReplay(env.path().c_str());
    ReplayRawSource source(&transcript);
    EXPECT_FALSE(source.keysAreLive());

    TraceRawBytes raw;
    ASSERT_TRUE(source.blockAvailable());
    ASSERT_TRUE(source.fetch(requestFor(99), 64, &raw).isOk());
    EXPECT_EQ(Bytes(raw.data, raw.data + raw.size), (Bytes{1, 2, 3}));
    ASSERT_TRUE(source.blockAvailable());
    ASSERT_TRUE(source.fetch(requestFor(99), 64, &raw).isOk());
    EXPECT_EQ(Bytes(raw.data, raw.data + raw.size), big);
    ASSERT_TRUE(source.blockAvailable());
    ASSERT_TRUE(source.fetch(requestFor(99), 64, &raw).isOk());
    EXPECT_EQ(raw.size, 0u);

    kvt_test::StderrCapture capture;
    EXPECT_FALSE(source.blockAvailable());
    EXPECT_NE(capture.finish().find("data.bin holds no block for this Decode"), std::string::npos);
}

TEST(ReplayRawSource, ABlockTooLargeOrShortEndsTheProgram)
{
    struct Case {
        const char* name;
        std::string file;
        const char* expression;
    };
    const Case cases[] = {
        {"too_large", block(0x200001, {}), "bytes <= TS_TRANSFER_BUF_SIZE"},
        {"short_block", block(100, pattern(99)), "read(xscript_rawdata_file, replaybuf, bytes) == bytes"},
        {"short_count", std::string("\x01\x00", 2),
         "read(xscript_rawdata_file, &bytes, sizeof(int)) == sizeof(int)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::TempDirEnv env;
        kvt_test::writeFile(env.file("messages.json"), "");
        kvt_test::writeFile(env.file("data.bin"), c.file);
        const std::string dir = env.path();
        const auto r = kvt_test::runInChild([&dir] {
            TracePluginTranscript transcript;
            transcript.startReplay(dir.c_str());
            ReplayRawSource source(&transcript);
            TraceRawBytes raw;
            (void)source.fetch(requestFor(0), 1, &raw);
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.expression), std::string::npos) << r.err;
    }
}

namespace {

class QuietPlugin : public TracePlugin {
public:
    QuietPlugin() : TracePlugin(nullptr, nullptr) {}
    const char* getArchName() override { return "Quiet"; }
    const char* getInfoString() override { return "quiet"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, struct DecodeResponse*) override {}
};

}  // namespace

TEST(TracePluginCurrent, TheNewestRegisteredUntilItIsDropped)
{
    QuietPlugin older;
    QuietPlugin newer;
    tracePluginSetCurrent(&older);
    tracePluginSetCurrent(&newer);
    EXPECT_EQ(tracePluginCurrent(), &newer);
    tracePluginClearCurrent(&older);
    EXPECT_EQ(tracePluginCurrent(), &newer) << "dropping another decoder leaves it";
    tracePluginClearCurrent(&newer);
    EXPECT_EQ(tracePluginCurrent(), nullptr);
}
