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

// An area of size bytes with its chunk range and timestamp range.
TraceRawArea areaOf(uint64_t size, uint64_t chunkAt, uint64_t chunkLength, uint64_t stampsAt = 0,
                    uint64_t stampsLength = 0)
{
    TraceRawArea a;
    a.size = size;
    a.chunk = {chunkAt, chunkLength};
    a.timestamps = {stampsAt, stampsLength};
    return a;
}

// The whole area as its chunk, as the recorder asks for it.
TraceRawArea wholeArea(uint64_t size)
{
    return areaOf(size, 0, size);
}

Bytes slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
}

// A source that serves the given bytes or fails with a message.
class FixedSource : public TraceRawSource {
public:
    TraceStatus fetch(const DecodeRequest&, const TraceRawArea& area, TraceRawBytes* out) override
    {
        if (!error.empty()) return TraceStatus::error(error);
        out->locate(bytes.data(), bytes.size(), area);
        areas.push_back(area);
        return TraceStatus::ok();
    }
    void release() override { ++releases; }
    Bytes bytes;
    std::string error;
    int releases = 0;
    std::vector<TraceRawArea> areas;  // asked for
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
        const TraceStatus status = source.fetch(requestFor(c.key), wholeArea(c.area), &raw);
        if (c.key == missingKey) {
            EXPECT_EQ(status.message(), "Decode shmget failed: key " + k + ", /dev/shm/KVT_" + k +
                                            ": No such file or directory");
        } else {
            ASSERT_TRUE(status.isOk()) << status.message();
            ASSERT_EQ(raw.size, c.size);
            if (c.size) {
                EXPECT_EQ(Bytes(raw.chunk, raw.chunk + raw.size),
                          Bytes(bytes.begin(), bytes.begin() + c.size));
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
    ASSERT_TRUE(source.fetch(requestFor(seg.key()), wholeArea(4096), &raw).isOk());
    const int fd = shm_open(("/KVT_" + std::to_string(seg.key())).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    close(fd);
    EXPECT_EQ(Bytes(raw.chunk, raw.chunk + raw.size), bytes);
    source.release();
    ASSERT_TRUE(source.fetch(requestFor(seg.key()), wholeArea(4096), &raw).isOk());
    EXPECT_EQ(raw.size, 100u);
    source.release();
}

// The chunk and its timestamps are copied, wherever they lie in the area;
// the bytes present are the area's bytes in the segment.
TEST(ShmRawSource, CopiesTheChunkAndItsTimestamps)
{
    const Bytes bytes = pattern(3000);
    kvt_test::RawTraceSegment seg(bytes);
    ASSERT_TRUE(seg.ok());
    struct Case {
        const char* label;
        TraceRawArea area;
        uint64_t present;
    };
    const Case cases[] = {
        {"a chunk in the middle", areaOf(2000, 700, 300), 2000},
        {"a chunk at the end of the area", areaOf(2000, 1900, 100), 2000},
        {"a chunk at the end of the segment", areaOf(3000, 2900, 100), 3000},
        {"a chunk and its timestamps", areaOf(3000, 400, 100, 1000 + 8 * 100, 8 * 25), 3000},
        {"an empty chunk", areaOf(2000, 500, 0), 2000},
        {"an area past the segment: what is there", areaOf(5000, 100, 50), 3000},
    };
    ShmRawSource source;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TraceRawBytes raw;
        ASSERT_TRUE(source.fetch(requestFor(seg.key()), c.area, &raw).isOk());
        EXPECT_EQ(raw.size, c.present);
        const uint64_t n = c.area.chunk.length;
        if (n) {
            EXPECT_EQ(Bytes(raw.chunk, raw.chunk + n), slice(bytes, c.area.chunk.offset, n));
        }
        const uint64_t t = c.area.timestamps.length;
        if (t) {
            EXPECT_EQ(Bytes(raw.timestamps, raw.timestamps + t), slice(bytes, c.area.timestamps.offset, t));
        }
        source.release();
    }
}

// The limit holds for the area's bytes in the segment, as when the whole
// area was copied: an area above it is refused before anything is
// allocated or read (a sparse segment here), however small its chunk. An
// area at the limit gives only its chunk and the chunk's timestamps, back
// to back, whatever lies between them in the area.
TEST(ShmRawSource, TheCopyLimitBoundsTheAreaAndOnlyTheChunkIsCopied)
{
    kvt_test::RawTraceSegment seg(pattern(16));
    ASSERT_TRUE(seg.ok());
    const int fd = shm_open(("/KVT_" + std::to_string(seg.key())).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(2 * SHM_RAW_COPY_LIMIT)), 0);
    close(fd);
    ShmRawSource source;
    TraceRawBytes raw;
    EXPECT_EQ(
        source.fetch(requestFor(seg.key()), wholeArea(SHM_RAW_COPY_LIMIT + 1), &raw).message(),
        "Decode request of 67108865 bytes is above the limit of 67108864 bytes read from a raw segment");
    source.release();
    const TraceStatus refused =
        source.fetch(requestFor(seg.key()), areaOf(2 * SHM_RAW_COPY_LIMIT, 0, 16), &raw);
    EXPECT_EQ(
        refused.message(),
        "Decode request of 134217728 bytes is above the limit of 67108864 bytes read from a raw segment");
    EXPECT_EQ(refused.code(), TraceErrorCode::kRequestOutOfRange);
    EXPECT_EQ(refused.offset(), SHM_RAW_COPY_LIMIT);
    source.release();
    ASSERT_TRUE(
        source
            .fetch(requestFor(seg.key()), areaOf(SHM_RAW_COPY_LIMIT, 0, 16, SHM_RAW_COPY_LIMIT - 8, 8), &raw)
            .isOk());
    EXPECT_EQ(Bytes(raw.chunk, raw.chunk + 16), pattern(16));
    EXPECT_EQ(raw.timestamps, raw.chunk + 16);
    EXPECT_EQ(Bytes(raw.timestamps, raw.timestamps + 8), Bytes(8, 0));
    EXPECT_EQ(raw.size, SHM_RAW_COPY_LIMIT);
    source.release();
}

TEST(ShmRawSource, TheCopyLimitItselfIsAllowed)
{
    // The boundary without copying 64 MiB: the size a fetch copies of an
    // area's ranges from a segment.
    const uint64_t limit = SHM_RAW_COPY_LIMIT;
    struct Case {
        const char* label;
        TraceRawArea area;
        uint64_t size;
        bool ok;
        uint64_t wanted;
    };
    const Case cases[] = {
        {"the whole area at the limit", wholeArea(limit), limit, true, limit},
        {"an area past the segment", wholeArea(limit + 1), limit, true, limit},
        {"a segment past the area", wholeArea(limit), limit + 1, true, limit},
        {"above the limit", wholeArea(limit + 1), limit + 1, false, limit + 1},
        {"the most the peer can name", wholeArea(UINT64_MAX), UINT64_MAX, false, UINT64_MAX},
        {"a chunk and timestamps in an area at the limit", areaOf(limit, 0, 16, limit - 8, 8), limit, true,
         24},
        {"a small chunk of an area above it", areaOf(4 * limit, 0, 16), 4 * limit, false, 16},
        {"only what lies in the segment counts", areaOf(4 * limit, 0, limit - 8, limit - 8, 8), limit, true,
         limit},
        {"a chunk past the segment", areaOf(4 * limit, 2 * limit, limit + 1), limit, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        uint64_t wanted = 0;
        EXPECT_EQ(shm_raw_copy_size(c.area, c.size, &wanted).isOk(), c.ok);
        EXPECT_EQ(wanted, c.wanted);
    }
}

// A segment cut between the reading of its size and the copy (the copy is
// given the size read before the cut): a read that comes out short tells
// where the segment ends, and the bytes present end there; a segment whose
// name is removed meanwhile is still read whole (the descriptor holds it).
TEST(ShmRawSource, ASegmentCutBeforeTheCopyEndsTheBytesPresentAtTheCut)
{
    const Bytes bytes = pattern(3000);
    // With timestamps: units of 4 bytes, 250 in the area (raw units to 1000,
    // then their timestamps), the chunk's 25 units from unit 100.
    const TraceRawArea stamped = areaOf(3000, 400, 100, 1000 + 8 * 100, 8 * 25);
    struct Case {
        const char* label;
        uint64_t cut;  // the segment's new size; UINT64_MAX: name removed, not cut
        TraceRawArea area;
        uint64_t present;
    };
    const Case cases[] = {
        {"inside the chunk", 450, areaOf(2400, 400, 100), 450},
        {"before the chunk", 300, areaOf(2400, 400, 100), 300},
        {"to nothing", 0, areaOf(2400, 400, 100), 0},
        {"inside the timestamps", 1900, stamped, 1900},
        {"between the chunk and the timestamps", 1000, stamped, 1000},
        {"after what is read: all of it is there", 2300, areaOf(2400, 400, 100), 2400},
        {"the name removed", UINT64_MAX, stamped, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::RawTraceSegment seg(bytes);
        ASSERT_TRUE(seg.ok());
        const std::string name = "/KVT_" + std::to_string(seg.key());
        const int32_t handle = kvt_shmseg_open_read(seg.key());
        ASSERT_GE(handle, 0);
        const int64_t size = kvt_shmseg_size(handle);
        ASSERT_EQ(size, 3000);
        if (c.cut == UINT64_MAX) {
            ASSERT_EQ(shm_unlink(name.c_str()), 0);
        } else {
            const int fd = shm_open(name.c_str(), O_RDWR, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.cut)), 0);
            close(fd);
        }
        ShmRawSource source;
        TraceRawBytes raw;
        ASSERT_TRUE(source.copy(handle, seg.key(), static_cast<uint64_t>(size), c.area, &raw).isOk());
        kvt_shmseg_close(handle);
        EXPECT_EQ(raw.size, c.present);
        if (raw.size >= c.area.size) {
            EXPECT_EQ(Bytes(raw.chunk, raw.chunk + c.area.chunk.length),
                      slice(bytes, c.area.chunk.offset, c.area.chunk.length));
            const uint64_t t = c.area.timestamps.length;
            if (t) {
                EXPECT_EQ(Bytes(raw.timestamps, raw.timestamps + t),
                          slice(bytes, c.area.timestamps.offset, t));
            }
        }
        source.release();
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

    // Whatever the chunk, the inner source is asked for the whole area and
    // the block holds it; the chunk and timestamps are located in it.
    TraceRawBytes raw;
    ASSERT_TRUE(recorder.fetch(requestFor(1), areaOf(1200, 100, 50, 1000, 16), &raw).isOk());
    EXPECT_EQ(raw.size, 1200u);
    EXPECT_EQ(Bytes(raw.chunk, raw.chunk + 50), slice(fixed->bytes, 100, 50));
    EXPECT_EQ(Bytes(raw.timestamps, raw.timestamps + 16), slice(fixed->bytes, 1000, 16));
    ASSERT_TRUE(recorder.fetch(requestFor(1), areaOf(24, 8, 8), &raw).isOk());
    ASSERT_TRUE(recorder.fetch(requestFor(1), areaOf(5000, 0, 10), &raw).isOk())
        << "an area past the bytes present";
    fixed->error = "Decode shmget failed";
    EXPECT_EQ(recorder.fetch(requestFor(1), areaOf(24, 0, 24), &raw).message(), "Decode shmget failed");
    recorder.release();
    EXPECT_EQ(fixed->releases, 1);
    ASSERT_EQ(fixed->areas.size(), 3u);
    for (const TraceRawArea& a : fixed->areas) {
        EXPECT_EQ(a.chunk.offset, 0u);
        EXPECT_EQ(a.chunk.length, a.size) << "the whole area asked for";
        EXPECT_EQ(a.timestamps.length, 0u);
    }

    const std::string expected =
        block(1200, fixed->bytes) + block(24, pattern(24)) + block(1200, fixed->bytes);
    EXPECT_EQ(kvt_test::readFile(env.file("data.bin")), expected) << "nothing recorded for the failed fetch";
}

// Over the segment source, a chunk inside the segment still records the
// whole area (the part of it the segment holds), and the replay of those
// blocks serves the same chunk.
TEST(RecordingRawSource, RecordsTheWholeAreaOfASegmentAndTheReplayServesTheChunk)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("init_source.json"), "{}");
    const Bytes bytes = pattern(3000);
    kvt_test::RawTraceSegment seg(bytes);
    ASSERT_TRUE(seg.ok());
    const TraceRawArea areas[] = {areaOf(2400, 400, 100, 2000, 80), areaOf(5000, 100, 50)};
    {
        TracePluginTranscript transcript;
        transcript.startRecording(env.path().c_str(), env.file("init_source.json").c_str());
        RecordingRawSource recorder(std::make_unique<ShmRawSource>(), &transcript);
        for (const TraceRawArea& a : areas) {
            TraceRawBytes raw;
            ASSERT_TRUE(recorder.fetch(requestFor(seg.key()), a, &raw).isOk());
            EXPECT_EQ(raw.size, a.size < 3000 ? a.size : 3000);
            EXPECT_EQ(Bytes(raw.chunk, raw.chunk + a.chunk.length),
                      slice(bytes, a.chunk.offset, a.chunk.length));
            recorder.release();
        }
    }
    EXPECT_EQ(kvt_test::readFile(env.file("data.bin")),
              block(2400, slice(bytes, 0, 2400)) + block(3000, bytes));

    kvt_test::writeFile(env.file("messages.json"), "");
    TracePluginTranscript transcript;
    transcript.startReplay(env.path().c_str());
    ReplayRawSource replay(&transcript);
    TraceRawBytes raw;
    ASSERT_TRUE(replay.fetch(requestFor(0), areas[0], &raw).isOk());
    EXPECT_EQ(raw.size, 2400u);
    EXPECT_EQ(Bytes(raw.chunk, raw.chunk + 100), slice(bytes, 400, 100));
    EXPECT_EQ(Bytes(raw.timestamps, raw.timestamps + 80), slice(bytes, 2000, 80));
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
    ASSERT_TRUE(recorder.fetch(requestFor(1), areaOf(0x200010, 0, 16), &raw).isOk());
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

    // Each block is the area from its start: the ranges are located in it.
    TraceRawBytes raw;
    ASSERT_TRUE(source.blockAvailable());
    ASSERT_TRUE(source.fetch(requestFor(99), areaOf(64, 1, 2), &raw).isOk());
    EXPECT_EQ(raw.size, 3u);
    EXPECT_EQ(Bytes(raw.chunk, raw.chunk + 2), (Bytes{2, 3}));
    ASSERT_TRUE(source.blockAvailable());
    ASSERT_TRUE(source.fetch(requestFor(99), areaOf(0x200000, 0x1000, 0x100, 0x100000, 0x800), &raw).isOk());
    EXPECT_EQ(raw.size, 0x200000u);
    EXPECT_EQ(Bytes(raw.chunk, raw.chunk + 0x100), slice(big, 0x1000, 0x100));
    EXPECT_EQ(Bytes(raw.timestamps, raw.timestamps + 0x800), slice(big, 0x100000, 0x800));
    ASSERT_TRUE(source.blockAvailable());
    ASSERT_TRUE(source.fetch(requestFor(99), areaOf(64, 0, 64), &raw).isOk());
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
            (void)source.fetch(requestFor(0), areaOf(1, 0, 1), &raw);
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

// ---- The decode driver over the segment source ----------------------------------------

namespace {

// A decoder of the given unit, with or without timestamps beside the raw
// units; fetchRawData alone is run.
class GeometryPlugin : public TracePlugin {
public:
    GeometryPlugin(uint32_t unit, bool timestamps) : TracePlugin(nullptr, nullptr), unit_(unit)
    {
        plugin_info.has_timestamps = timestamps;
    }
    const char* getArchName() override { return "Geometry"; }
    const char* getInfoString() override { return "geometry"; }
    uint32_t getRawPacketSize() override { return unit_; }
    void decodeArch(DecodeInfo*, struct DecodeResponse*) override {}

private:
    uint32_t unit_;
};

// The segment source with the segment cut (or its name removed, cut
// UINT64_MAX) after its size was read and before the copy, as a trace
// server may do at any moment.
class CutBeforeCopy : public ShmRawSource {
public:
    explicit CutBeforeCopy(uint64_t cut) : cut_(cut) {}
    TraceStatus fetch(const DecodeRequest& request, const TraceRawArea& area, TraceRawBytes* out) override
    {
        const int32_t handle = kvt_shmseg_open_read(request.shm_key);
        if (handle < 0) return TraceStatus::error("no segment");
        const int64_t size = kvt_shmseg_size(handle);
        const std::string name = "/KVT_" + std::to_string(request.shm_key);
        if (cut_ == UINT64_MAX) {
            shm_unlink(name.c_str());
        } else {
            const int fd = shm_open(name.c_str(), O_RDWR, 0);
            if (fd >= 0 && ftruncate(fd, static_cast<off_t>(cut_)) != 0) ADD_FAILURE() << "cannot cut";
            if (fd >= 0) close(fd);
        }
        const TraceStatus status = copy(handle, request.shm_key, static_cast<uint64_t>(size), area, out);
        kvt_shmseg_close(handle);
        return status;
    }

private:
    uint64_t cut_;
};

struct DriverCase {
    const char* label;
    uint32_t unit;
    bool timestamps;
    uint32_t offset, count, max;
    uint64_t cut;      // 0: none; UINT64_MAX: the name removed; else the size the segment is cut to
    uint64_t present;  // bytes the refusal names as present (0 with served)
    bool served;
};

// "Decode request out of range: ..." as the driver words it.
std::string outOfRange(const DriverCase& c)
{
    const uint64_t area = uint64_t{c.unit} * c.max + (c.timestamps ? 8ull * c.max : 0);
    return "Decode request out of range: " + std::to_string(c.count) + " units of " + std::to_string(c.unit) +
           " bytes from unit " + std::to_string(c.offset) + " of " + std::to_string(c.max) + " need " +
           std::to_string(area) + " bytes, " + std::to_string(c.present) + " present";
}

}  // namespace

// Through the driver, a request over a segment of 3000 bytes: the chunk and
// its timestamps where the request says; a request outside what is there
// refused with its text and where it was met (the end of the bytes
// present, or of the raw area the chunk runs past); a segment cut before
// the copy refused as one that was short from the start, unless what the
// decode reads is all there.
TEST(ShmRawSource, TheDriverGetsTheChunkOrRefusesTheRequest)
{
    const Bytes bytes = pattern(3000);
    const DriverCase cases[] = {
        {"a chunk in the middle", 4, false, 100, 50, 700, 0, 0, true},
        {"a chunk at the end of the segment", 1, false, 2990, 10, 3000, 0, 0, true},
        {"a chunk and its timestamps", 4, true, 100, 25, 250, 0, 0, true},
        {"the last chunk and its timestamps", 4, true, 240, 10, 250, 0, 0, true},
        {"a chunk past its area", 1, false, 10, 95, 100, 0, 100, false},
        {"an area past the segment", 1, false, 0, 10, 5000, 0, 3000, false},
        {"timestamps past the segment", 4, true, 0, 10, 300, 0, 3000, false},
        {"cut inside the chunk", 1, false, 400, 100, 2400, 450, 450, false},
        {"cut before the chunk", 1, false, 400, 100, 2400, 300, 300, false},
        {"cut to nothing", 1, false, 400, 100, 2400, 1, 0, false},
        {"cut inside the timestamps", 4, true, 100, 25, 250, 1900, 1900, false},
        {"cut after what the decode reads", 1, false, 400, 100, 2400, 2000, 0, true},
        {"the name removed", 4, true, 100, 25, 250, UINT64_MAX, 0, true},
    };
    for (const DriverCase& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::RawTraceSegment seg(bytes);
        ASSERT_TRUE(seg.ok());
        GeometryPlugin plugin(c.unit, c.timestamps);
        ShmRawSource plain;
        CutBeforeCopy cutting(c.cut == 1 ? 0 : c.cut);
        plugin.setRawSource(c.cut ? static_cast<TraceRawSource*>(&cutting) : &plain);
        DecodeRequest q = requestFor(seg.key());
        q.packet_offset = c.offset;
        q.num_packets = c.count;
        q.max_packets = c.max;
        DecodeInfo info;
        kvt_test::StderrCapture capture;
        plugin.fetchRawData(&q, &info);
        capture.finish();
        if (c.served) {
            ASSERT_TRUE(info.request_status.isOk()) << info.request_status.message();
            const size_t raw = size_t{c.unit} * c.count;
            ASSERT_EQ(info.raw_bytes, raw);
            EXPECT_EQ(Bytes(info.raw_data, info.raw_data + raw),
                      slice(bytes, size_t{c.unit} * c.offset, raw));
            if (c.timestamps) {
                ASSERT_EQ(info.timestamp_bytes, 8u * c.count);
                EXPECT_EQ(Bytes(info.timestamps, info.timestamps + 8 * c.count),
                          slice(bytes, size_t{c.unit} * c.max + 8 * c.offset, 8 * c.count));
            } else {
                EXPECT_EQ(info.timestamps, nullptr);
            }
        } else {
            EXPECT_EQ(info.request_status.message(), outOfRange(c));
            EXPECT_EQ(info.request_status.code(), TraceErrorCode::kRequestOutOfRange);
            EXPECT_EQ(info.request_status.offset(), c.present);
            EXPECT_EQ(info.raw_bytes, 0u);
        }
        DecodeInfo_Free(&info);
        plugin.releaseRawData();
    }
}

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
