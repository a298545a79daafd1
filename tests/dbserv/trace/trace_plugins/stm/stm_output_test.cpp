// STM and IET output files: the frame writer against hand-made frames, the
// STPv2 parser through the whole road (frames -> extractor -> stream byte
// handling -> parser -> writer -> file), and every file read back by the
// test tree's independent frame reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/frame_reader.h"
#include "capture/stp_encoder.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "shared/config/xswitch.h"
#include "shared/gen_file.h"
#include "shared/gen_switch.h"
#include "shared/platform/platform_host.h"
#include "stm_test_files.h"
#include "stm_test_reformatter.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using stm_decode_test::RecordingReformatter;
using stm_test::FrameBuilder;
using stm_test::StpStream;
using stm_test::StpTimestamp;
using Bytes = std::vector<uint8_t>;

using stm_test_files::exists;
using stm_test_files::readFile;

// ---- the frame writer ------------------------------------------------------------

struct WriterCase {
    const char* name;
    std::vector<std::pair<uint8_t, Bytes>> writes;  // (id, bytes) per call
    Bytes frame;                                    // the 16 frame bytes held
    uint8_t csCount;
    bool waiting;
};

TEST(CoreSightFileWriter, FormatterTable)
{
    const WriterCase cases[] = {
        {"two bytes reserve position 2", {{0x10, {0xB0, 0xB3}}}, {0x21, 0xB0, 0, 0xB3}, 4, true},
        {"the same ID moves b1 back into the reserved position",
         {{0x10, {0xB0, 0xB3}}, {0x10, {0x07}}},
         {0x21, 0xB0, 0xB2, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02},
         4,
         false},
        {"another ID takes the reserved position, delayed",
         {{0x10, {0xB0, 0xB3}}, {0x30, {0x44}}},
         {0x21, 0xB0, 0x61, 0xB3, 0, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02},
         6,
         true},
        {"three bytes reserve nothing", {{0x10, {1, 2, 3}}}, {0x21, 1, 2, 3}, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreSightFileWriter w("unused");
        for (const auto& wr : c.writes)
            w.write(wr.second.data(), static_cast<uint32_t>(wr.second.size()), wr.first);
        Bytes expected = c.frame;
        expected.resize(16, 0);
        Bytes held(w.frame().begin(), w.frame().end());
        EXPECT_EQ(held, expected);
        EXPECT_EQ(w.cs_count(), c.csCount);
        EXPECT_EQ(w.waiting_for_id(), c.waiting);
    }
}

TEST(CoreSightFileWriter, FramesOnDiskAndFlushPadding)
{
    kvt_test::TempDirEnv env;
    std::string path = env.file("out.bin");
    CoreSightFileWriter w(path.c_str());
    w.begin_output();
    ASSERT_TRUE(w.open());
    // 13 bytes after the ID: the last lands on position 13, then 14 is the
    // last position, which is never reserved.
    Bytes b13(13, 0x11);
    w.write(b13.data(), 13, 0x10);
    uint8_t one = 0x23;
    w.write(&one, 1, 0x10);  // position 14: the frame is written
    EXPECT_EQ(w.cs_count(), 0);
    w.write(&one, 1, 0x10);  // a lone byte: position 0 reserved
    w.flush();
    w.finish();
    Bytes file = readFile(path);
    const Bytes expected{
        0x21,
        0x11,
        0x10,
        0x11,
        0x10,
        0x11,
        0x10,
        0x11,
        0x10,
        0x11,
        0x10,
        0x11,
        0x10,
        0x11,
        0x22,
        0xFE,
        // The reservation becomes an ID-0 change (delayed), then padding.
        0x01,
        0x23,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x01,
    };
    EXPECT_EQ(file, expected);
    auto read = stm_test::readFrames(file);
    EXPECT_TRUE(read.valid());
    EXPECT_EQ(read.streams[0x10], (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x23, 0x23}));
    EXPECT_TRUE(exists(path + ".ready"));
}

TEST(CoreSightFileWriter, RandomWritesReadBackByTheIndependentReader)
{
    kvt_test::TempDirEnv env;
    std::mt19937 rng(105);
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE(round);
        std::string path = env.file("random" + std::to_string(round));
        CoreSightFileWriter w(path.c_str());
        w.begin_output();
        ASSERT_TRUE(w.open());
        std::map<uint8_t, Bytes> expected;
        std::vector<std::pair<uint8_t, uint8_t>> sequence;
        int writes = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < writes; i++) {
            uint8_t id = static_cast<uint8_t>(1 + rng() % 4);
            Bytes b(1 + rng() % (rng() % 4 == 0 ? 255 : 4));
            for (auto& x : b) x = static_cast<uint8_t>(rng());
            w.write(b.data(), static_cast<uint32_t>(b.size()), id);
            for (uint8_t x : b) {
                expected[id].push_back(x);
                sequence.emplace_back(id, x);
            }
            if (rng() % 20 == 0) w.flush();  // a chunk end
        }
        w.flush();
        w.finish();
        auto read = stm_test::readOutputFile(path, stm_test::OutputForm::Frames);
        EXPECT_TRUE(read.valid()) << read.problems.front();
        EXPECT_EQ(read.streams, expected);
        std::vector<std::pair<uint8_t, uint8_t>> got;
        for (const auto& run : read.runs) {
            if (run.id == 0) continue;
            for (uint8_t x : run.bytes) got.emplace_back(run.id, x);
        }
        EXPECT_EQ(got, sequence);
    }
}

TEST(CoreSightFileWriter, ByteByByteWritesLayFramesOutAsWholeWrites)
{
    kvt_test::TempDirEnv env;
    std::mt19937 rng(1051);
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        std::vector<std::pair<uint8_t, Bytes>> writes;
        for (int i = 0; i < 100; i++) {
            Bytes b(1 + rng() % 20);
            for (auto& x : b) x = static_cast<uint8_t>(rng());
            writes.emplace_back(static_cast<uint8_t>(1 + rng() % 3), b);
        }
        std::vector<Bytes> files;
        for (int form = 0; form < 3; form++) {
            std::string path = env.file("form" + std::to_string(form));
            CoreSightFileWriter w(path.c_str());
            w.begin_output();
            ASSERT_TRUE(w.open());
            for (const auto& wr : writes) {
                if (form == 0) {
                    w.write(wr.second.data(), static_cast<uint32_t>(wr.second.size()), wr.first);
                } else {
                    for (uint8_t b : wr.second) {
                        if (form == 1) {
                            w.write(&b, 1, wr.first);
                        } else {
                            w.write_byte(b, wr.first);
                        }
                    }
                }
            }
            w.flush();
            w.finish();
            files.push_back(readFile(path));
        }
        EXPECT_EQ(files[1], files[0]);
        EXPECT_EQ(files[2], files[1]);
    }
}

TEST(CoreSightFileWriter, ReadyMarkerAtFinishRemovedAtTheNextBegin)
{
    kvt_test::TempDirEnv env;
    std::string path = env.file("out.bin");
    CoreSightFileWriter w(path.c_str());
    w.begin_output();
    ASSERT_TRUE(w.open());
    uint8_t b = 1;
    w.write(&b, 1, 0x10);
    w.flush();
    EXPECT_FALSE(exists(path + ".ready"));
    w.finish();
    EXPECT_TRUE(exists(path + ".ready"));
    w.begin_output();
    EXPECT_FALSE(exists(path + ".ready"));
}

TEST(CoreSightFileWriter, ATraceThatDidNotFinishIsReplacedByTheNextTrace)
{
    // A trace whose decode never reached its last chunk leaves the file
    // open; the next trace must replace the file, not append to it.
    kvt_test::TempDirEnv env;
    std::string path = env.file("out.bin");
    CoreSightFileWriter w(path.c_str());
    w.begin_output();
    ASSERT_TRUE(w.open());
    Bytes old{1, 2, 3, 4, 5};
    w.write(old.data(), 5, 0x20);
    w.flush();  // the end of a chunk; no last chunk follows

    w.begin_output();
    ASSERT_TRUE(w.open());
    Bytes fresh{7, 8, 9};
    w.write(fresh.data(), 3, 0x10);
    w.flush();
    w.finish();
    EXPECT_TRUE(exists(path + ".ready"));
    auto r = stm_test::readOutputFile(path, stm_test::OutputForm::Frames, 0x10);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.streams.count(0x20), 0u);
    EXPECT_EQ(r.streams[0x10], fresh);
    EXPECT_EQ(readFile(path).size(), 16u);
}

TEST(CoreSightFileWriter, ATraceThatWritesNothingLeavesAnEmptyFileNotTheOldOne)
{
    kvt_test::TempDirEnv env;
    std::string path = env.file("out.bin");
    {
        std::ofstream old(path, std::ios::binary);
        old << "an earlier trace";
    }
    CoreSightFileWriter w(path.c_str());
    w.begin_output();
    w.flush();
    w.finish();
    EXPECT_TRUE(exists(path + ".ready"));
    EXPECT_TRUE(readFile(path).empty());
}

TEST(CoreSightFileWriter, AWriteErrorIsReportedAndNoReadyMarkerWritten)
{
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    kvt_test::TempDirEnv env;
    std::string path = env.file("out.bin");
    ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
    kvt_test::MessageCapture messages;
    CoreSightFileWriter w(path.c_str());
    w.begin_output();
    ASSERT_TRUE(w.open());
    Bytes b(100, 7);
    w.write(b.data(), 100, 0x10);
    w.flush();
    w.finish();
    EXPECT_TRUE(w.failed());
    EXPECT_FALSE(exists(path + ".ready"));
    ASSERT_FALSE(messages.texts().empty());
    EXPECT_EQ(messages.texts().front(), "Unable to write " + path + ": No space left on device");
}

// ---- large outputs, and files that a reader drains ---------------------------------------

// What a large decode hands the writer, in one of two forms: frames of two
// IDs (collected in the writer's buffer, handed over 1 MiB at a time), or
// raw data in single writes larger than the whole buffer (handed over
// straight). Three chunks (each ended by a flush) of more than 1 MiB each;
// the first `chunks` of them when not 0.
enum class LargeForm { Frames, RawBeyondTheBuffer };

void writeLarge(CoreSightFileWriter& w, LargeForm form, int chunks = 0)
{
    std::mt19937 rng(65);
    for (int c = 0; c < 3 && (chunks == 0 || c < chunks); c++) {
        if (form == LargeForm::Frames) {
            for (size_t done = 0; done < (1u << 20) + 4096;) {
                Bytes b(1 + rng() % 4000);
                for (auto& x : b) x = static_cast<uint8_t>(rng());
                w.write_span(b.data(), b.size(), static_cast<uint8_t>(0x10 + rng() % 2));
                done += b.size();
            }
        } else {
            Bytes b((1u << 20) + (1u << 19) + static_cast<size_t>(c));
            for (auto& x : b) x = static_cast<uint8_t>(rng());
            // A byte in the buffer first, so that the large write is the
            // chunk's last.
            w.write_raw(b.data() + 7, 1);
            w.write_raw(b.data(), static_cast<uint32_t>(b.size()));
        }
        w.flush();
    }
}

// A FIFO at path with a reader in a thread of its own, which takes what
// the writer gives as it comes, takes nothing, or takes a page every 10 ms,
// until finish(); then it takes the rest up to the end of the data.
class FifoReader {
public:
    enum class Mode { KeepsUp, TakesNothing, TakesAPageNowAndThen };
    FifoReader(const std::string& path, Mode mode)
    {
        if (::mkfifo(path.c_str(), 0600) != 0) return;
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::thread([this, mode] {
            std::vector<char> buf(1 << 16);
            while (true) {
                const bool all = released_ || mode == Mode::KeepsUp;
                const size_t want = all ? buf.size() : mode == Mode::TakesNothing ? 0 : 4096;
                const ssize_t n = want > 0 ? ::read(fd_, buf.data(), want) : -1;
                if (n > 0) got_.append(buf.data(), static_cast<size_t>(n));
                // A FIFO without a writer reads as at its end: the end, once
                // the writer has closed it for good.
                if (n == 0 && released_) break;
                if (n > 0 && all) continue;
                if (all) {
                    pollfd p{fd_, POLLIN, 0};
                    (void)::poll(&p, 1, 10);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    ~FifoReader() { (void)finish(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Everything the reader got; called once the writer has closed the FIFO.
    std::string finish()
    {
        released_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return got_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> released_{false};
    std::thread thread_;
    std::string got_;
};

std::string asText(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// A FIFO whose reader keeps up gets, byte for byte, what a file gets, also
// when the writer hands it far more than the FIFO holds at once; the trace
// is finished with its ".ready" marker as with a file.
TEST(CoreSightFileWriter, AFifoWithAReaderThatKeepsUpGetsWhatAFileGets)
{
    for (LargeForm form : {LargeForm::Frames, LargeForm::RawBeyondTheBuffer}) {
        SCOPED_TRACE(form == LargeForm::Frames ? "frames" : "raw data beyond the buffer");
        kvt_test::TempDirEnv env;
        const std::string file = env.file("out.bin");
        {
            CoreSightFileWriter w(file.c_str());
            w.begin_output();
            ASSERT_TRUE(w.open());
            writeLarge(w, form);
            w.finish();
            ASSERT_FALSE(w.failed()) << w.error();
        }
        const Bytes expected = readFile(file);
        ASSERT_GT(expected.size(), 3u << 20);

        const std::string fifo = env.file("out.fifo");
        FifoReader reader(fifo, FifoReader::Mode::KeepsUp);
        ASSERT_TRUE(reader.ok());
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(fifo.c_str());
        w.begin_output();
        ASSERT_TRUE(w.open());
        writeLarge(w, form);
        w.finish();
        EXPECT_FALSE(w.failed()) << w.error();
        EXPECT_TRUE(messages.texts().empty());
        EXPECT_TRUE(exists(fifo + ".ready"));
        const std::string got = reader.finish();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == asText(expected)) << "the FIFO's bytes differ from the file's";
    }
}

// A reader that stops taking data, or takes so little that a chunk's writes
// wait longer than their bound, fails the file with a text that says so
// (bounds shortened here), at the chunk where it happens; the reader has
// got the start of the output, each byte once, and no ".ready" marker
// claims the file complete.
TEST(CoreSightFileWriter, AReaderThatStopsFailsTheFileWithinItsBound)
{
    struct Case {
        const char* label;
        FifoReader::Mode mode;
        int64_t stallMs;
        int64_t waitMs;
        std::string reason;
    };
    const Case cases[] = {
        {"takes nothing", FifoReader::Mode::TakesNothing, 50, 20000,
         "the reader stopped taking data (nothing taken for 50 ms)"},
        {"takes a page now and then", FifoReader::Mode::TakesAPageNowAndThen, 20000, 100,
         "the reader does not keep up (one Decode's writes waited 100 ms for it in all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv env;
        const std::string file = env.file("out.bin");
        {
            CoreSightFileWriter w(file.c_str());
            w.begin_output();
            ASSERT_TRUE(w.open());
            writeLarge(w, LargeForm::Frames);
            w.finish();
        }
        const std::string whole = asText(readFile(file));

        const std::string fifo = env.file("out.fifo");
        FifoReader reader(fifo, c.mode);
        ASSERT_TRUE(reader.ok());
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(fifo.c_str());
        w.set_reader_bounds(c.stallMs, c.waitMs);
        w.begin_output();
        ASSERT_TRUE(w.open());
        writeLarge(w, LargeForm::Frames, 1);
        EXPECT_TRUE(w.failed());
        EXPECT_EQ(w.error(), "Unable to write " + fifo + ": " + c.reason);
        EXPECT_EQ(messages.texts(), std::vector<std::string>{"Unable to write " + fifo + ": " + c.reason});
        w.finish();
        EXPECT_FALSE(exists(fifo + ".ready"));
        const std::string got = reader.finish();
        EXPECT_LT(got.size(), whole.size());
        EXPECT_TRUE(got == whole.substr(0, got.size())) << "the reader's bytes are not the output's start";
    }
}

// A FIFO whose read end the test holds itself (never read unless the test
// empties it), made before the writer opens it.
class HeldFifo {
public:
    explicit HeldFifo(const std::string& path)
    {
        if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~HeldFifo()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Takes everything the FIFO holds.
    void empty() { static_cast<void>(take()); }
    std::string take()
    {
        std::string got;
        std::vector<char> buf(1 << 16);
        ssize_t n = 0;
        while ((n = ::read(fd_, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
        return got;
    }

private:
    int fd_ = -1;
};

// One trace of a whole Decode: n bytes of raw data, flushed and finished.
void writeTrace(CoreSightFileWriter& w, size_t n)
{
    w.begin_output();
    ASSERT_TRUE(w.open());
    Bytes b(n, 0x5A);
    w.write_raw(b.data(), static_cast<uint32_t>(n));
    w.flush();
    w.finish();
}

// A reader that failed the file (it stopped, or the process's deadline for
// other trace servers passed) is remembered: while its pipe is still full,
// the next trace of the file fails at once with the same text, without a
// new wait (the later bounds here would give other texts); once the pipe
// is empty and has stayed so for the stall bound (on the writer's clock,
// which the test moves), the file is written as any other.
TEST(CoreSightFileWriter, AReaderThatFailedTheFileFailsItsNextTraceAtOnceWhileItsPipeIsFull)
{
    struct Case {
        const char* label;
        int64_t stallMs;
        int64_t deadlineAheadMs;  // the process's deadline for the first trace, 0 for none
        std::string reason;
    };
    const Case cases[] = {
        {"stopped", 50, 0, "the reader stopped taking data (nothing taken for 50 ms)"},
        {"past the deadline for other trace servers", 60000, 50,
         "the reader does not keep up (other trace servers' requests could wait no longer for readers, and "
         "then it took nothing for 200 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv env;
        const std::string fifo = env.file("out.fifo");
        HeldFifo reader(fifo);
        ASSERT_TRUE(reader.ok());
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(fifo.c_str());
        uint64_t now = 5000000;
        w.set_clock([&now] { return now; });
        const std::string text = "Unable to write " + fifo + ": " + c.reason;
        w.set_reader_bounds(c.stallMs, 60000);
        const uint64_t saved = gen_write_wait_deadline();
        if (c.deadlineAheadMs > 0) gen_set_write_wait_deadline(kvt_monotonic_ms() + c.deadlineAheadMs);
        writeTrace(w, 256 * 1024);
        gen_set_write_wait_deadline(saved);
        EXPECT_EQ(w.error(), text);
        EXPECT_FALSE(exists(fifo + ".ready"));
        // Bounds that would take a second, or more, and say so: the stall
        // bound is the quiet period, the wait bound has no part in it.
        w.set_reader_bounds(1000, 5000);
        const uint64_t waits = gen_write_wait_count();
        writeTrace(w, 4096);
        EXPECT_EQ(w.error(), text);
        EXPECT_EQ(gen_write_wait_count(), waits) << "the second trace waited";
        EXPECT_FALSE(exists(fifo + ".ready"));
        reader.empty();
        writeTrace(w, 4096);
        EXPECT_EQ(w.error(),
                  "Unable to write " + fifo +
                      ": the previous decode written to it failed, and its reader may not yet have "
                      "read the end of that decode (its pipe was first found empty just now, and a "
                      "reader is given 1 second to read the end after the last byte)");
        EXPECT_FALSE(exists(fifo + ".ready"));
        now += 400;
        writeTrace(w, 4096);
        EXPECT_EQ(w.error(),
                  "Unable to write " + fifo +
                      ": the previous decode written to it failed, and its reader may not yet have "
                      "read the end of that decode (its pipe was first found empty 400 ms ago, and a "
                      "reader is given 1 second to read the end after the last byte)");
        now += 600;
        writeTrace(w, 4096);
        EXPECT_FALSE(w.failed()) << w.error();
        EXPECT_TRUE(exists(fifo + ".ready"));
    }
}

// The bytes a FIFO's pipe holds that its reader has not taken.
int pipeHolds(int fd)
{
    int held = -1;
    return ::ioctl(fd, FIONREAD, &held) == 0 ? held : -1;
}

// While a failed decode is remembered, the process's event loop looks into
// the FIFO's pipe (FifoDecodeMemory::lookAtPipes, on the writer's clock here)
// and ends the memory once the pipe has been found empty for the stall
// bound, whatever comes next: so a decode that comes long after the
// reader drained the pipe is written at its first try, and one that comes
// before that is refused with the time the pipe has been found empty. A
// pipe found holding bytes again starts the wait afresh. No reader at the
// FIFO leaves its pipe empty too, and the decode after the memory ended
// finds no reader as any decode would; a name that leads to no FIFO any
// more ends the memory at the first look.
TEST(CoreSightFileWriter, TheLooksIntoAPipeEndTheMemoryOnceItHasStayedEmpty)
{
    enum class After { ReaderStays, ReaderGone, NameRemoved };
    struct Case {
        const char* label;
        After after;
    };
    const Case cases[] = {
        {"the reader drained the pipe and stays", After::ReaderStays},
        {"the reader went", After::ReaderGone},
        {"the FIFO's name removed", After::NameRemoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FifoDecodeMemory::forgetAll();
        kvt_test::TempDirEnv env;
        const std::string fifo = env.file("out.fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(fifo.c_str());
        uint64_t now = 5000000;
        w.set_clock([&now] { return now; });
        w.set_reader_bounds(50, 60000);
        writeTrace(w, 256 * 1024);
        ASSERT_EQ(w.error(),
                  "Unable to write " + fifo + ": the reader stopped taking data (nothing taken for 50 ms)");
        w.set_reader_bounds(1000, 4000);
        ASSERT_EQ(FifoDecodeMemory::remembered(), 1u);
        // A look while the pipe is full, one after a byte is left in it.
        FifoDecodeMemory::lookAtPipes(now);
        now += 2000;
        char buf[1 << 16];
        while (pipeHolds(fd) > 1)
            ASSERT_GT(::read(fd, buf, std::min<size_t>(sizeof buf, pipeHolds(fd) - 1)), 0);
        FifoDecodeMemory::lookAtPipes(now);
        EXPECT_EQ(FifoDecodeMemory::remembered(), 1u) << "forgotten while the pipe held bytes";
        ASSERT_EQ(::read(fd, buf, sizeof buf), 1);
        if (c.after == After::ReaderGone) {
            ::close(fd);
            fd = -1;
        }
        if (c.after == After::NameRemoved) {
            ASSERT_EQ(::unlink(fifo.c_str()), 0);
            FifoDecodeMemory::lookAtPipes(now);
            EXPECT_EQ(FifoDecodeMemory::remembered(), 0u) << "remembered for a name that is gone";
            ::close(fd);
            continue;
        }
        now += 300;
        FifoDecodeMemory::lookAtPipes(now);  // found empty
        now += 500;
        writeTrace(w, 4096);
        EXPECT_EQ(w.error(),
                  "Unable to write " + fifo +
                      ": the previous decode written to it failed, and its reader may not yet have "
                      "read the end of that decode (its pipe was first found empty 500 ms ago, and a "
                      "reader is given 1 second to read the end after the last byte)");
        now += 499;
        FifoDecodeMemory::lookAtPipes(now);
        EXPECT_EQ(FifoDecodeMemory::remembered(), 1u) << "forgotten before the bound";
        now += 1;
        FifoDecodeMemory::lookAtPipes(now);
        EXPECT_EQ(FifoDecodeMemory::remembered(), 0u) << "remembered after the bound";
        now += 60000;
        messages.clear();
        if (c.after == After::ReaderGone) {
            w.begin_output();
            EXPECT_FALSE(w.open());
            EXPECT_EQ(w.error(), "Unable to open " + fifo + ": No such device or address");
            fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
        }
        writeTrace(w, 4096);
        EXPECT_FALSE(w.failed()) << w.error();
        EXPECT_TRUE(exists(fifo + ".ready"));
        EXPECT_EQ(::read(fd, buf, sizeof buf), 4096);
        ::close(fd);
    }
}

// One writer of a file at a time in the process: while one writer's decode
// has its file open (its last chunk not yet come), a decode of another
// writer that reaches the same file, under any name, is refused at its
// open, leaving the file and the first decode alone; once the first decode
// ends, the other writes the file at its next try. A device is shared.
TEST(CoreSightFileWriter, AFileIsWrittenByOneDecodeAtATime)
{
    enum class Kind { Regular, Fifo, Device };
    struct Case {
        const char* label;
        Kind kind;
        const char* otherName;  // the name the second writer uses, in the test's folder
    };
    const Case cases[] = {
        {"a regular file", Kind::Regular, "out.bin"},
        {"a regular file through a symbolic link", Kind::Regular, "symlink"},
        {"a regular file through a hard link", Kind::Regular, "hardlink"},
        {"a FIFO", Kind::Fifo, "out.bin"},
        {"a FIFO through a symbolic link", Kind::Fifo, "symlink"},
        {"/dev/null", Kind::Device, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv env;
        const std::string dir = env.path();
        const std::string file = c.kind == Kind::Device ? std::string("/dev/null") : dir + "/out.bin";
        std::optional<HeldFifo> reader;
        if (c.kind == Kind::Fifo) {
            reader.emplace(file);
            ASSERT_TRUE(reader->ok());
        } else if (c.kind == Kind::Regular) {
            std::ofstream(file) << "old";
        }
        if (c.kind != Kind::Device) {
            ASSERT_EQ(::symlink(file.c_str(), (dir + "/symlink").c_str()), 0);
            ASSERT_EQ(::link(file.c_str(), (dir + "/hardlink").c_str()), 0);
        }
        const std::string other = c.otherName ? dir + "/" + c.otherName : file;
        kvt_test::MessageCapture messages;
        CoreSightFileWriter first(file.c_str());
        first.begin_output();
        ASSERT_TRUE(first.open());
        const Bytes a(4096, 0xA1);
        first.write_raw(a.data(), static_cast<uint32_t>(a.size()));
        first.flush();

        CoreSightFileWriter second(other.c_str());
        writeTrace(second, 4096);
        if (c.kind == Kind::Device) {
            EXPECT_FALSE(second.failed()) << second.error();
        } else {
            const std::string text =
                "Unable to open " + other + ": another decode of this process has it open and has not ended";
            EXPECT_EQ(second.error(), text);
            EXPECT_EQ(messages.texts(), std::vector<std::string>{text});
            EXPECT_FALSE(exists(other + ".ready"));
        }

        const Bytes b(4096, 0xB2);
        first.write_raw(b.data(), static_cast<uint32_t>(b.size()));
        first.flush();
        first.finish();
        EXPECT_FALSE(first.failed()) << first.error();
        if (c.kind == Kind::Device) continue;
        EXPECT_TRUE(exists(file + ".ready"));
        Bytes firstDecode = a;
        firstDecode.insert(firstDecode.end(), b.begin(), b.end());
        if (c.kind == Kind::Regular) {
            EXPECT_TRUE(readFile(file) == firstDecode) << "the file is not the first decode alone";
        } else {
            EXPECT_EQ(reader->take(), std::string(firstDecode.begin(), firstDecode.end()));
        }
        // The first decode ended: the other writes the file at its next try.
        writeTrace(second, 4096);
        EXPECT_FALSE(second.failed()) << second.error();
        EXPECT_TRUE(exists(other + ".ready"));
        if (c.kind == Kind::Regular) {
            EXPECT_EQ(readFile(file), Bytes(4096, 0x5A));
        } else {
            EXPECT_EQ(reader->take(), std::string(4096, 0x5A));
        }
    }
}

// A FIFO is one whatever names it: a decode remembered through one name is
// found through every other (another spelling, a symbolic link, a hard
// link), by another writer; a FIFO made after another one's name was
// removed, under that name, owes it nothing, and neither does another FIFO.
TEST(CoreSightFileWriter, TheMemoryOfADecodeIsTheFifosWhateverNamesIt)
{
    struct Case {
        const char* label;
        std::string (*name)(const std::string& dir);
        bool remembered;
    };
    const Case cases[] = {
        {"the same name", [](const std::string& d) { return d + "/out.fifo"; }, true},
        {"DIR//NAME", [](const std::string& d) { return d + "//out.fifo"; }, true},
        {"DIR/./NAME", [](const std::string& d) { return d + "/./out.fifo"; }, true},
        {"a symbolic link", [](const std::string& d) { return d + "/symlink"; }, true},
        {"a hard link", [](const std::string& d) { return d + "/hardlink"; }, true},
        {"another FIFO", [](const std::string& d) { return d + "/other.fifo"; }, false},
        {"a FIFO made again under the name", [](const std::string& d) { return d + "/again.fifo"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FifoDecodeMemory::forgetAll();
        kvt_test::TempDirEnv env;
        const std::string dir = env.path();
        const std::string fifo = dir + "/out.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::symlink("out.fifo", (dir + "/symlink").c_str()), 0);
        ASSERT_EQ(::link(fifo.c_str(), (dir + "/hardlink").c_str()), 0);
        ASSERT_EQ(::mkfifo((dir + "/other.fifo").c_str(), 0600), 0);
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        kvt_test::MessageCapture messages;
        {
            // A FIFO whose decode failed, and whose name is then removed
            // and made again: the new FIFO may get the old one's inode
            // only once nothing holds the old one.
            const std::string again = dir + "/again.fifo";
            ASSERT_EQ(::mkfifo(again.c_str(), 0600), 0);
            const int againFd = ::open(again.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(againFd, 0);
            CoreSightFileWriter first(again.c_str());
            first.set_reader_bounds(50, 60000);
            writeTrace(first, 256 * 1024);
            ASSERT_TRUE(first.failed());
            ::close(againFd);
            ASSERT_EQ(::unlink(again.c_str()), 0);
            ASSERT_EQ(::mkfifo(again.c_str(), 0600), 0);
        }
        CoreSightFileWriter first(fifo.c_str());
        first.set_reader_bounds(50, 60000);
        writeTrace(first, 256 * 1024);
        ASSERT_TRUE(first.failed());
        char buf[4096];
        ASSERT_EQ(::read(fd, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));  // room again
        const std::string name = c.name(dir);
        const int otherFd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(otherFd, 0);
        messages.clear();
        CoreSightFileWriter next(name.c_str());
        next.set_reader_bounds(1000, 4000);
        writeTrace(next, 4096);
        if (c.remembered) {
            EXPECT_EQ(next.error(),
                      "Unable to write " + name +
                          ": the previous decode written to it failed, and its pipe still holds "
                          "bytes that its reader has not taken");
            EXPECT_FALSE(exists(name + ".ready"));
        } else {
            EXPECT_FALSE(next.failed()) << next.error();
            EXPECT_TRUE(exists(name + ".ready"));
            EXPECT_EQ(::read(otherFd, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
        }
        ::close(otherFd);
        ::close(fd);
    }
}

// Takes at most n bytes of what the pipe of the read end fd holds now (the
// end never waits): what was taken, and whether the read after it saw the
// end of the input (no writer holds the FIFO, and the pipe is empty).
struct Taken {
    std::string bytes;
    bool atEnd = false;
};
Taken takeFromPipe(int fd, size_t n)
{
    Taken t;
    std::vector<char> buf(1 << 16);
    while (t.bytes.size() < n) {
        const ssize_t got = ::read(fd, buf.data(), std::min(buf.size(), n - t.bytes.size()));
        if (got <= 0) {
            t.atEnd = got == 0;
            break;
        }
        t.bytes.append(buf.data(), static_cast<size_t>(got));
    }
    return t;
}

// A decode of a FIFO that failed (its reader stopped), or that wrote bytes
// and never reached its last chunk (the next decode's first chunk closes
// it), leaves its bytes in the pipe; the reader, whose every read the test
// makes itself, takes them only when told, and the writer's clock moves
// only when the test moves it. While the pipe is full and the reader
// failed the decode, the next decode fails at once with the reader's text;
// while the pipe holds any byte of the failed or unfinished decode, with a
// text that says the reader has not read that decode's end and how the
// decode ended. Once the pipe is empty, the writer cannot tell whether the
// reader has read its end of input: the next decodes fail at once with a
// text that says it may not have, until the pipe has stayed empty for the
// stall bound (a pipe that holds bytes again, here a byte of another
// writer, starts the wait afresh). None of these opens a wait, writes a
// byte or makes a ".ready", so the reader's stream is that decode's start
// and then its end of input, whether the reader has read that end when the
// next decode comes or not. Then a decode is written whole, with its
// marker, and the memory is gone: a decode that comes while the reader is
// still in that one's bytes follows it, as whole decodes do. An
// unfinished decode that wrote nothing is no such decode: a whole decode
// the reader is still in is followed by the next one, as for a reader
// slower than back-to-back decodes.
TEST(CoreSightFileWriter, AFailedDecodesBytesAreNeverFollowedByAnotherDecodesInOneStream)
{
    kvt_test::TempDirEnv env;
    std::mt19937 rng(74);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    // One decode of a single chunk of raw data (a decode that writes
    // nothing opens its file only at its end); without its last chunk, the
    // file is opened (as the first byte to be written would open it), the
    // chunk flushed and the decode left so.
    auto decode = [](CoreSightFileWriter& w, const Bytes& b, bool last = true) {
        w.begin_output();
        if (!b.empty() || !last) {
            if (!w.is_open() && !w.open()) return;
            if (!b.empty()) w.write_raw(b.data(), static_cast<uint32_t>(b.size()));
        }
        w.flush();
        if (last) w.finish();
    };
    // A whole decode, then a chunk that is no first chunk (raw data, as a
    // chunk of the decode would write it), and a last chunk after it or
    // not: its bytes follow the whole decode in the pipe, but the decode's
    // ".ready" is gone before they are written and none is made after
    // them.
    auto goOnAfterLastChunk = [&](CoreSightFileWriter& w, bool last) {
        const std::string marker = w.name() + ".ready";
        Bytes out = randomBytes(4096);
        decode(w, out);
        EXPECT_TRUE(exists(marker));
        const Bytes after = randomBytes(4096);
        if (!w.is_open() && !w.open()) return out;
        EXPECT_FALSE(exists(marker)) << "the file is written again beside the whole decode's marker";
        w.write_raw(after.data(), static_cast<uint32_t>(after.size()));
        w.flush();
        if (last) w.finish();
        EXPECT_FALSE(exists(marker)) << "bytes after a last chunk are announced as complete";
        out.insert(out.end(), after.begin(), after.end());
        return out;
    };
    // How a decode ends: written whole, or failed at once with the reader's
    // own text, with the text for a pipe that holds bytes of the remembered
    // decode, or with the text for a pipe that has been empty for less than
    // the stall bound.
    enum class Outcome { Written, ReaderText, Unread, Quiet };
    struct Step {
        const char* label;
        size_t take;    // what the reader takes before the decode (the k... values below)
        size_t writes;  // what the decode writes
        Outcome outcome;
        int64_t laterMs = 0;       // how far the writer's clock moves before the decode
        bool otherWriter = false;  // another writer puts a byte into the pipe before the decode
    };
    constexpr size_t kAllButOne = std::numeric_limits<size_t>::max();  // all but a byte
    constexpr size_t kAll = kAllButOne - 1;                            // all, and not the end of input
    constexpr size_t kToItsEnd = kAllButOne - 2;                       // all, and then the end of input
    // After the steps of a remembered decode, the stall bound being 1000 ms:
    // the reader takes the last byte, then reads its end within the bound;
    // another writer's byte starts the wait afresh; a decode comes once the
    // pipe has been empty for the bound, and one more while the reader is
    // still in its bytes.
    const std::vector<Step> emptied{
        {"all taken, its end not read", kAll, 4096, Outcome::Quiet},
        {"its end read, a decode that writes nothing", kToItsEnd, 0, Outcome::Quiet, 999},
        {"a byte of another writer in the pipe", 0, 4096, Outcome::Unread, 1, true},
        {"that byte taken: the pipe empty again", kToItsEnd, 4096, Outcome::Quiet, 1},
        {"the pipe empty for the bound", 0, 4096, Outcome::Written, 1000},
        {"a decode while the reader is in the last one's bytes", 0, 4096, Outcome::Written},
    };
    auto withEmptied = [&](std::vector<Step> steps) {
        steps.insert(steps.end(), emptied.begin(), emptied.end());
        return steps;
    };
    struct Case {
        const char* label;
        // The decodes before the steps, with the bounds they run under: the
        // output they hand to the pipe, of which the pipe holds the start.
        std::function<Bytes(CoreSightFileWriter&)> before;
        bool stopped;       // the last of them failed: its reader stopped
        const char* ended;  // how the decode whose bytes stay in the pipe ended, as the text says
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"failed",
         [&](CoreSightFileWriter& w) {
             w.set_reader_bounds(50, 60000);
             Bytes failed = randomBytes(256 * 1024);
             decode(w, failed, true);
             return failed;
         },
         true, "failed",
         withEmptied({
             {"the pipe full", 0, 4096, Outcome::ReaderText},
             {"the pipe full, a decode that writes nothing", 0, 0, Outcome::ReaderText},
             {"a page taken", 4096, 4096, Outcome::Unread},
             {"a page taken, a decode that writes nothing", 0, 0, Outcome::Unread},
             {"all but a byte taken", kAllButOne, 4096, Outcome::Unread},
         })},
        {"unfinished",
         [&](CoreSightFileWriter& w) {
             Bytes unfinished = randomBytes(16 * 1024);
             decode(w, unfinished, false);
             return unfinished;
         },
         false, "ended before its last chunk",
         withEmptied({
             {"nothing taken", 0, 4096, Outcome::Unread},
             {"a page taken, a decode that writes nothing", 4096, 0, Outcome::Unread},
             {"all but a byte taken", kAllButOne, 4096, Outcome::Unread},
         })},
        {"went on after its last chunk", [&](CoreSightFileWriter& w) { return goOnAfterLastChunk(w, false); },
         false, "went on after its last chunk",
         withEmptied({
             {"nothing taken", 0, 4096, Outcome::Unread},
             {"all but a byte taken", kAllButOne, 4096, Outcome::Unread},
         })},
        {"went on after its last chunk with another last chunk",
         [&](CoreSightFileWriter& w) { return goOnAfterLastChunk(w, true); }, false,
         "went on after its last chunk",
         withEmptied({
             {"nothing taken", 0, 4096, Outcome::Unread},
             {"a page taken, a decode that writes nothing", 4096, 0, Outcome::Unread},
         })},
        {"unfinished without a byte after a whole decode",
         [&](CoreSightFileWriter& w) {
             Bytes whole = randomBytes(4096);
             decode(w, whole, true);
             decode(w, {}, false);
             return whole;
         },
         false,
         "",
         {
             {"nothing taken", 0, 4096, Outcome::Written},
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string fifo = env.file(std::string("out-") + std::to_string(&c - cases) + ".fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(fifo.c_str());
        uint64_t now = 5000000;
        w.set_clock([&now] { return now; });
        const Bytes left = c.before(w);
        const std::string stopped =
            "Unable to write " + fifo + ": the reader stopped taking data (nothing taken for 50 ms)";
        ASSERT_EQ(w.error(), c.stopped ? stopped : "");
        const int held = pipeHolds(fd);
        ASSERT_GT(held, 0);
        // Bounds that would wait a second, or more, and say so: the stall
        // bound is the quiet period, the wait bound has no part in it.
        w.set_reader_bounds(1000, 4000);
        const std::string unread = "Unable to write " + fifo + ": the previous decode written to it " +
                                   c.ended + ", and its pipe still holds bytes that its reader has not taken";
        // (The clock moves only where a step says.)
        auto quiet = [&](uint64_t foundMsAgo) {
            return "Unable to write " + fifo + ": the previous decode written to it " + c.ended +
                   ", and its reader may not yet have read the end of that decode (its pipe was first "
                   "found " +
                   (foundMsAgo == 0 ? std::string("empty just now")
                                    : "empty " + std::to_string(foundMsAgo) + " ms ago") +
                   ", and a reader is given 1 second to read the end after the last byte)";
        };
        // What the reader's one stream is to be: what the pipe held, then
        // the bytes written after it.
        std::string stream = asText(left).substr(0, static_cast<size_t>(held));
        std::string got;
        std::optional<uint64_t> emptyFrom;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.label);
            const size_t holds = static_cast<size_t>(pipeHolds(fd));
            const size_t take = step.take == kAllButOne                       ? holds - 1
                                : step.take == kAll || step.take == kToItsEnd ? holds
                                                                              : step.take;
            const Taken t = takeFromPipe(fd, step.take == kToItsEnd ? take + 1 : take);
            ASSERT_EQ(t.bytes.size(), take);
            got += t.bytes;
            if (step.take == kToItsEnd) {
                ASSERT_TRUE(t.atEnd) << "no end of input after what the pipe held";
                EXPECT_TRUE(got == stream) << "the reader's bytes up to its end are not the decodes' own";
            }
            if (step.otherWriter) {
                const int other = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(other, 0);
                ASSERT_EQ(::write(other, "x", 1), 1);
                ::close(other);
                stream += "x";
            }
            now += static_cast<uint64_t>(step.laterMs);
            const int before = pipeHolds(fd);
            // Since when the pipe has been found empty, as the decodes look.
            if (before > 0) emptyFrom.reset();
            if (before == 0 && !emptyFrom) emptyFrom = now;
            const uint64_t waits = gen_write_wait_count();
            messages.clear();
            const Bytes b = randomBytes(step.writes);
            decode(w, b);
            if (step.outcome != Outcome::Written) {
                const std::string text = step.outcome == Outcome::ReaderText ? stopped
                                         : step.outcome == Outcome::Unread
                                             ? unread
                                             : quiet(now - emptyFrom.value_or(now));
                EXPECT_EQ(w.error(), text);
                EXPECT_EQ(messages.texts(), std::vector<std::string>{text});
                EXPECT_EQ(gen_write_wait_count(), waits) << "the decode waited";
                EXPECT_EQ(pipeHolds(fd), before) << "the decode wrote to the pipe";
                EXPECT_FALSE(exists(fifo + ".ready"));
            } else {
                EXPECT_FALSE(w.failed()) << w.error();
                EXPECT_TRUE(messages.texts().empty());
                EXPECT_EQ(pipeHolds(fd), before + static_cast<int>(b.size()));
                EXPECT_TRUE(exists(fifo + ".ready"));
                stream += asText(b);
            }
        }
        // The rest, then the end of the input: the failed or unfinished
        // decode's start and its end of input, then whole decodes in order
        // (or whole decodes alone).
        const Taken last = takeFromPipe(fd, 1 << 20);
        got += last.bytes;
        EXPECT_TRUE(last.atEnd) << "the reader's stream does not end after the last decode";
        EXPECT_EQ(got.size(), stream.size());
        EXPECT_TRUE(got == stream) << "the reader's bytes are not the decodes' own";

        messages.clear();
        const Bytes next = randomBytes(4096);
        decode(w, next);
        EXPECT_FALSE(w.failed()) << w.error();
        EXPECT_TRUE(messages.texts().empty());
        EXPECT_TRUE(exists(fifo + ".ready"));
        const Taken whole = takeFromPipe(fd, 1 << 20);
        EXPECT_TRUE(whole.atEnd);
        EXPECT_TRUE(whole.bytes == asText(next)) << "the next decode did not reach the reader whole";
        ::close(fd);
    }
}

// Past the process's deadline for waits for readers (set for the sake of
// other trace servers' requests), a reader that keeps up still gets the
// whole output, with its ".ready" marker and no message; one that takes
// nothing, or a page every 10 ms, fails the file with a text that says
// which (the keep-up limit, the grace).
TEST(CoreSightFileWriter, PastTheProcessDeadlineOnlyAReaderThatDoesNotKeepUpFailsTheFile)
{
    struct Case {
        const char* label;
        FifoReader::Mode mode;
        std::string reason;  // empty: the whole output
    };
    const std::string past =
        "the reader does not keep up (other trace servers' requests could wait no longer for "
        "readers, and then ";
    const Case cases[] = {
        {"keeps up", FifoReader::Mode::KeepsUp, ""},
        {"takes nothing", FifoReader::Mode::TakesNothing, past + "it took nothing for 200 ms)"},
        {"takes a page every 10 ms", FifoReader::Mode::TakesAPageNowAndThen,
         past + "the writes waited 1 second more for it in all)"},
    };
    kvt_test::TempDirEnv env;
    const std::string file = env.file("out.bin");
    {
        CoreSightFileWriter w(file.c_str());
        w.begin_output();
        ASSERT_TRUE(w.open());
        writeLarge(w, LargeForm::Frames, 1);
        w.finish();
    }
    const std::string whole = asText(readFile(file));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string fifo = env.file(std::string("out-") + std::to_string(&c - cases) + ".fifo");
        FifoReader reader(fifo, c.mode);
        ASSERT_TRUE(reader.ok());
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(fifo.c_str());
        const uint64_t saved = gen_write_wait_deadline();
        gen_set_write_wait_deadline(1);
        w.begin_output();
        ASSERT_TRUE(w.open());
        writeLarge(w, LargeForm::Frames, 1);
        w.finish();
        gen_set_write_wait_deadline(saved);
        const std::string got = reader.finish();
        if (c.reason.empty()) {
            EXPECT_FALSE(w.failed()) << w.error();
            EXPECT_TRUE(messages.texts().empty());
            EXPECT_TRUE(exists(fifo + ".ready"));
            EXPECT_TRUE(got == whole) << got.size() << " of " << whole.size() << " bytes";
        } else {
            EXPECT_EQ(w.error(), "Unable to write " + fifo + ": " + c.reason);
            EXPECT_EQ(messages.texts(),
                      std::vector<std::string>{"Unable to write " + fifo + ": " + c.reason});
            EXPECT_FALSE(exists(fifo + ".ready"));
            EXPECT_LT(got.size(), whole.size());
            EXPECT_TRUE(got == whole.substr(0, got.size()))
                << "the reader's bytes are not the output's start";
        }
    }
}

// A steady reader slower than the writer: the budget for a Decode's waits
// (1 second here) starts afresh at each flush, so ten Decodes in a row whose
// writes each wait about 200 ms for the reader all succeed, though their
// waits come to at least 2 seconds in all. The reader is paced per Decode:
// once a Decode's first bytes have come (the pipe takes 64 KiB of its 96 at
// once, and the writer waits for the rest), it pauses 200 ms, then takes
// that Decode's bytes whole; so every flush waits at least 200 ms (their sum
// twice the budget, however the threads are scheduled) and, short of a
// stall of most of a second, under the budget.
TEST(CoreSightFileWriter, EachFlushRenewsTheBudgetForWaits)
{
    constexpr int kDecodes = 10;
    constexpr size_t kDecodeBytes = 96 * 1024;
    constexpr auto kPause = std::chrono::milliseconds(200);
    kvt_test::TempDirEnv env;
    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CoreSightFileWriter w(fifo.c_str());
    w.set_reader_bounds(20000, 1000);
    w.begin_output();
    ASSERT_TRUE(w.open());
    size_t got = 0;
    // (Started once the writer holds the FIFO: a FIFO without a writer
    // reads as at its end, which ends the reader.)
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        bool ended = false;
        for (int decode = 0; decode < kDecodes && !ended; decode++) {
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 1000) <= 0) {
            }
            std::this_thread::sleep_for(kPause);
            for (size_t taken = 0; taken < kDecodeBytes && !ended;) {
                const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), kDecodeBytes - taken));
                if (n > 0) {
                    taken += static_cast<size_t>(n);
                    got += static_cast<size_t>(n);
                } else if (n == 0) {
                    ended = true;  // the writer closed the FIFO (it failed)
                } else {
                    (void)::poll(&p, 1, 1000);
                }
            }
        }
    });
    Bytes b(kDecodeBytes, 0x5A);
    for (int decode = 0; decode < kDecodes && !w.failed(); decode++) {
        w.write_raw(b.data(), static_cast<uint32_t>(b.size()));
        w.flush();
    }
    w.finish();
    reader.join();
    ::close(fd);
    EXPECT_FALSE(w.failed()) << w.error();
    EXPECT_EQ(got, kDecodes * kDecodeBytes);
}

// The writer alone (short bounds): a reader takes
// 200 KiB of a decode and stops, so the decode's first chunk fails; the
// stopped reader goes away and a new one opens the FIFO before the next
// chunk. The new reader gets no byte of the failed decode (not what the
// pipe held when the write failed, nor anything of the later chunks, which
// open nothing, as the plug-in drives them), and the next decode whole from
// its start, with its ".ready" marker, once the pipe has been empty for the
// stall bound (the writer cannot tell the new reader's empty pipe from the
// old one's emptied by a reader that has not read its end; a decode before
// that writes nothing).
TEST(CoreSightFileWriter, AFifoWhoseWriteFailedIsClosedAtOnce)
{
    constexpr size_t kChunk = 512 * 1024;
    constexpr size_t kTaken = 200 * 1024;
    kvt_test::TempDirEnv env;
    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::mt19937 rng(71);
    auto decodeBytes = [&] {
        std::vector<Bytes> chunks(4, Bytes(kChunk));
        for (Bytes& c : chunks)
            for (auto& x : c) x = static_cast<uint8_t>(rng());
        return chunks;
    };
    kvt_test::MessageCapture messages;
    CoreSightFileWriter w(fifo.c_str());
    uint64_t now = 5000000;
    w.set_clock([&now] { return now; });
    w.set_reader_bounds(100, 60000);

    const std::vector<Bytes> failed = decodeBytes();
    int first = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(first, 0);
    w.begin_output();
    ASSERT_TRUE(w.open());
    std::string firstGot;
    std::atomic<bool> chunkDone{false};
    std::thread firstReader([&] {
        std::vector<char> buf(1 << 16);
        while (firstGot.size() < kTaken) {
            const ssize_t n = ::read(first, buf.data(), std::min(buf.size(), kTaken - firstGot.size()));
            if (n > 0) {
                firstGot.append(buf.data(), static_cast<size_t>(n));
            } else if (n == 0 || chunkDone) {
                break;
            } else {
                pollfd p{first, POLLIN, 0};
                (void)::poll(&p, 1, 10);
            }
        }
    });
    w.write_raw(failed[0].data(), static_cast<uint32_t>(kChunk));
    w.flush();
    chunkDone = true;
    firstReader.join();
    const std::string text =
        "Unable to write " + fifo + ": the reader stopped taking data (nothing taken for 100 ms)";
    EXPECT_EQ(w.error(), text);
    EXPECT_TRUE(firstGot == asText(failed[0]).substr(0, firstGot.size()));
    ::close(first);
    const int second = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(second, 0);
    // The later chunks as the plug-in writes them: a chunk opens the file
    // only when the trace has none.
    for (size_t c = 1; c < failed.size(); c++) {
        if (!w.is_open() && !w.open()) break;
        w.write_raw(failed[c].data(), static_cast<uint32_t>(kChunk));
        w.flush();
    }
    w.finish();
    EXPECT_EQ(w.error(), text);
    EXPECT_EQ(messages.texts(), std::vector<std::string>{text});
    EXPECT_FALSE(exists(fifo + ".ready"));
    std::vector<char> buf(1 << 16);
    EXPECT_LE(::read(second, buf.data(), buf.size()), 0) << "the new reader got bytes of the failed decode";
    // (No writer has come since the new reader opened the FIFO: one that
    // had, and left, would show as a hang-up, and a reader such as `cat`
    // would have ended with nothing.)
    pollfd hangUp{second, POLLIN, 0};
    EXPECT_EQ(::poll(&hangUp, 1, 0), 0) << "the failed decode opened the FIFO again";

    w.set_reader_bounds(60000, 60000);
    w.begin_output();
    ASSERT_TRUE(w.open());
    EXPECT_EQ(w.error(),
              "Unable to write " + fifo +
                  ": the previous decode written to it failed, and its reader may not yet have read "
                  "the end of that decode (its pipe was first found empty just now, and a reader is "
                  "given 60 seconds to read the end after the last byte)");
    w.finish();
    EXPECT_FALSE(exists(fifo + ".ready"));
    EXPECT_LE(::read(second, buf.data(), buf.size()), 0) << "a decode refused wrote to the pipe";
    // Nor did it open the FIFO for writing: its reader was given no end of
    // input, no empty output.
    EXPECT_EQ(::poll(&hangUp, 1, 0), 0) << "the refused decode opened the FIFO";

    now += 60000;
    const std::vector<Bytes> next = decodeBytes();
    std::string secondGot;
    w.begin_output();
    ASSERT_TRUE(w.open());
    std::thread secondReader([&] {
        for (;;) {
            const ssize_t n = ::read(second, buf.data(), buf.size());
            if (n > 0) {
                secondGot.append(buf.data(), static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else {
                pollfd p{second, POLLIN, 0};
                (void)::poll(&p, 1, 10);
            }
        }
    });
    // (The open above was the decode's first chunk's.)
    for (const Bytes& c : next) {
        if (!w.is_open() && !w.open()) break;
        w.write_raw(c.data(), static_cast<uint32_t>(c.size()));
        w.flush();
    }
    w.finish();
    secondReader.join();
    ::close(second);
    EXPECT_FALSE(w.failed()) << w.error();
    EXPECT_TRUE(exists(fifo + ".ready"));
    std::string whole;
    for (const Bytes& c : next) whole += asText(c);
    EXPECT_EQ(secondGot.size(), whole.size());
    EXPECT_TRUE(secondGot == whole) << "the new reader's bytes are not the next decode's";
}

// A FIFO's write that fails when the writer's buffer is handed over at the
// end of a trace (by finish, by the next trace's begin_output, or as the
// writer goes) closes the file once, and no ".ready" is made.
TEST(CoreSightFileWriter, AWriteThatFailsAtTheLastHandOverClosesTheFifoOnce)
{
    enum class End { Finish, NextTrace, Destroyed };
    for (const End end : {End::Finish, End::NextTrace, End::Destroyed}) {
        SCOPED_TRACE(end == End::Finish ? "finish" : end == End::NextTrace ? "the next trace" : "destroyed");
        kvt_test::TempDirEnv env;
        const std::string fifo = env.file("out.fifo");
        HeldFifo reader(fifo);
        ASSERT_TRUE(reader.ok());
        kvt_test::MessageCapture messages;
        auto w = std::make_unique<CoreSightFileWriter>(fifo.c_str());
        w->set_reader_bounds(50, 60000);
        w->begin_output();
        ASSERT_TRUE(w->open());
        // Less than the writer's buffer, more than the pipe holds: handed
        // over only at the end.
        const Bytes b(256 * 1024, 0x5A);
        w->write_raw(b.data(), static_cast<uint32_t>(b.size()));
        if (end == End::Finish) w->finish();
        if (end == End::NextTrace) w->begin_output();
        if (end == End::Destroyed) w.reset();
        EXPECT_EQ(messages.texts(),
                  std::vector<std::string>{"Unable to write " + fifo +
                                           ": the reader stopped taking data (nothing taken for 50 ms)"});
        EXPECT_FALSE(exists(fifo + ".ready"));
    }
}

// The folder's creations and closes for writing, in the order they came,
// as "create NAME" and "close NAME" (inotify keeps them in order, so the
// order of the marker and the close is told without timing).
class FolderEvents {
public:
    explicit FolderEvents(const std::string& folder)
    {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderEvents()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;
    bool ok() const { return fd_ >= 0; }
    // The events since the last call.
    std::vector<std::string> take()
    {
        std::vector<std::string> events;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                const std::string name = e->len > 0 ? std::string(e->name) : std::string();
                events.push_back(((e->mask & IN_CREATE) ? "create " : "close ") + name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return events;
    }

private:
    int fd_ = -1;
};

// A FIFO's reader that looks for the ".ready" marker when it reaches the end
// of the output finds it there after every whole decode and never after a
// failed one (its reader stops after 100 KiB, and takes the rest once the
// write has failed): the marker is made after the last byte and before the
// close. (After the failed decode, a decode that comes before the pipe has
// been empty for the stall bound fails at once: it opens nothing for
// writing, and makes no marker.) A regular file keeps its order: closed, then
// marked.
TEST(CoreSightFileWriter, AFifosReaderFindsTheMarkerAtTheEndOfAWholeDecodeOnly)
{
    kvt_test::TempDirEnv env;
    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FolderEvents events(env.path());
    ASSERT_TRUE(events.ok());
    kvt_test::MessageCapture messages;
    CoreSightFileWriter w(fifo.c_str());
    uint64_t now = 5000000;
    w.set_clock([&now] { return now; });
    const Bytes chunk(200 * 1024, 0x5A);
    bool afterFailed = false;
    for (const bool whole : {true, true, false, true, true}) {
        SCOPED_TRACE(whole ? "a whole decode" : "a failed decode");
        // (The failed decode's reader pauses until the write has failed.)
        w.set_reader_bounds(whole ? 60000 : 100, 60000);
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (afterFailed) {
            w.begin_output();
            ASSERT_TRUE(w.open());
            w.finish();
            EXPECT_TRUE(w.failed());
            EXPECT_EQ(events.take(), std::vector<std::string>{}) << "the refused decode opened the FIFO";
            now += 60000;
        }
        afterFailed = !whole;
        std::atomic<bool> writerDone{false};
        bool markerAtEnd = true;
        size_t got = 0;
        w.begin_output();
        ASSERT_TRUE(w.open());
        // (Started once the writer holds the FIFO: a FIFO without a writer
        // reads as at its end.)
        std::thread reader([&] {
            std::vector<char> buf(1 << 16);
            for (;;) {
                const bool pause = !whole && got >= 100 * 1024 && !writerDone;
                const ssize_t n = pause ? -1 : ::read(fd, buf.data(), buf.size());
                if (n > 0) {
                    got += static_cast<size_t>(n);
                } else if (n == 0) {
                    markerAtEnd = exists(fifo + ".ready");
                    break;
                } else {
                    pollfd p{fd, POLLIN, 0};
                    (void)::poll(&p, 1, pause ? 10 : 1000);
                }
            }
        });
        for (int c = 0; c < 3; c++) {
            if (!w.is_open() && !w.open()) break;
            w.write_raw(chunk.data(), static_cast<uint32_t>(chunk.size()));
            w.flush();
            if (w.failed()) writerDone = true;
        }
        w.finish();
        writerDone = true;
        reader.join();
        ::close(fd);
        EXPECT_EQ(w.failed(), !whole) << w.error();
        EXPECT_EQ(markerAtEnd, whole);
        const std::vector<std::string> order =
            whole ? std::vector<std::string>{"create out.fifo.ready", "close out.fifo"}
                  : std::vector<std::string>{"close out.fifo"};
        EXPECT_EQ(events.take(), order);
    }
    const std::string file = env.file("out.bin");
    CoreSightFileWriter f(file.c_str());
    for (int decode = 0; decode < 2; decode++) {
        f.begin_output();
        ASSERT_TRUE(f.open());
        f.write_raw(chunk.data(), static_cast<uint32_t>(chunk.size()));
        f.flush();
        f.finish();
        const std::vector<std::string> first{"create out.bin", "close out.bin", "create out.bin.ready"};
        const std::vector<std::string> later{"close out.bin", "create out.bin.ready"};
        EXPECT_EQ(events.take(), decode == 0 ? first : later);
    }
}

// A name whose folder is one of the system's folders of special files takes
// no ".ready" marker, whatever it leads to: here a regular file of this
// test, reached through /proc/self/fd/N and /dev/fd/N (by links to those
// folders in a temporary folder). The output reaches the file, and nothing
// is reported (an attempt at the marker would fail there, and say so).
TEST(CoreSightFileWriter, NoReadyMarkerInTheSystemsFoldersOfSpecialFiles)
{
    if (!exists("/proc/self/fd") || !exists("/dev/fd")) GTEST_SKIP() << "no /proc/self/fd or /dev/fd";
    kvt_test::TempDirEnv env;
    ASSERT_EQ(::symlink("/proc/self/fd", env.file("fds").c_str()), 0);
    ASSERT_EQ(::symlink("/dev", env.file("dev").c_str()), 0);
    const std::string target = env.file("target.bin");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    for (const std::string& name : {env.file("fds/" + n), env.file("dev/fd/" + n)}) {
        for (const bool writes : {true, false}) {
            SCOPED_TRACE(name + (writes ? ", a frame written" : ", nothing written"));
            kvt_test::MessageCapture messages;
            CoreSightFileWriter w(name.c_str());
            w.begin_output();
            if (writes) {
                ASSERT_TRUE(w.open());
                Bytes b{1, 2, 3};
                w.write(b.data(), 3, 0x10);
            }
            w.flush();
            w.finish();
            EXPECT_FALSE(w.failed()) << w.error();
            EXPECT_TRUE(messages.texts().empty());
            EXPECT_EQ(readFile(target).size(), writes ? 16u : 0u);
            EXPECT_FALSE(exists(name + ".ready"));
        }
    }
    ::close(fd);
}

// A marker that cannot be made (here its name is a link into a folder that
// is not there) is reported with the system's reason, beside a regular file
// and beside a FIFO; the decode's output stands.
TEST(CoreSightFileWriter, AMarkerThatCannotBeMadeIsReportedWithItsReason)
{
    kvt_test::TempDirEnv env;
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a regular file");
        const std::string path = env.file(fifo ? "out.fifo" : "out.bin");
        std::unique_ptr<HeldFifo> reader;
        if (fifo) {
            reader = std::make_unique<HeldFifo>(path);
            ASSERT_TRUE(reader->ok());
        }
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(path.c_str());
        w.begin_output();
        ASSERT_EQ(::symlink(env.file("no/such/folder").c_str(), (path + ".ready").c_str()), 0);
        ASSERT_TRUE(w.open());
        Bytes b{1, 2, 3};
        w.write(b.data(), 3, 0x10);
        w.flush();
        w.finish();
        EXPECT_FALSE(w.failed()) << w.error();
        EXPECT_EQ(messages.texts(),
                  std::vector<std::string>{"Unable to create " + path + ".ready: No such file or directory"});
    }
}

// An old ".ready" that cannot be removed at a decode's start (a folder
// with a file in it stands under its name, which root cannot remove
// either; the output's folder made read-only, by a user that is not root)
// fails the decode at once with the system's reason: the file is not
// opened, so it keeps its old contents beside the old marker, the chunks
// write nothing and the end makes no file and no marker. The same holds
// for chunks that go on after a whole decode's last chunk, whose marker
// stands: they would open the file again. The trace has failed (the
// plug-in answers its Decodes so: see TracePluginSTM's test of it). The
// writer is kept: once the marker can be removed, the next decode writes
// the file.
TEST(CoreSightFileWriter, AnOldMarkerThatCannotBeRemovedKeepsTheFileFromBeingRewritten)
{
    struct Case {
        const char* label;
        bool readOnlyFolder;
        const char* reason;
        bool afterLastChunk;  // the chunks go on after a whole decode, not a decode's first chunk
    };
    const Case cases[] = {
        {"a folder under the marker's name", false, "Is a directory", false},
        {"the output's folder read-only", true, "Permission denied", false},
        {"a folder under the marker's name, after a last chunk", false, "Is a directory", true},
        {"the output's folder read-only, after a last chunk", true, "Permission denied", true},
    };
    const std::string unprivilegedMissing = kvt_test::unprivilegedUnavailable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.readOnlyFolder && !unprivilegedMissing.empty()) continue;
        kvt_test::TempDirEnv env;
        ASSERT_EQ(::chmod(env.path().c_str(), 0755), 0);
        const std::string folder = env.file("out");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string path = folder + "/out.bin";
        const std::string marker = path + ".ready";
        kvt_test::writeFile(path, "an earlier decode");
        // (Writable by the child, so that only the marker keeps it from
        // rewriting the file.)
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        // The marker that cannot be removed; after a last chunk, made so
        // once the whole decode has made it.
        auto standFast = [&] {
            if (c.readOnlyFolder) return ::chmod(folder.c_str(), 0555) == 0;
            if (c.afterLastChunk && ::unlink(marker.c_str()) != 0) return false;
            if (::mkdir(marker.c_str(), 0755) != 0) return false;
            kvt_test::writeFile(marker + "/a-file", "");
            return true;
        };
        if (c.readOnlyFolder) {
            if (!c.afterLastChunk) kvt_test::writeFile(marker, "");
            // (The child, which may have given root up, makes the folder
            // writable again itself.)
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            }
        }
        if (!c.afterLastChunk) {
            ASSERT_TRUE(standFast());
        }
        const kvt_test::ChildResult r = kvt_test::runInChild([&] {
            if (c.readOnlyFolder && !kvt_test::becomeUnprivileged()) return 90;
            kvt_test::MessageCapture messages;
            CoreSightFileWriter w(path.c_str());
            // Two chunks, as the plug-in writes them: a chunk opens the
            // file only when the trace has none; begin: a decode's first
            // chunk.
            auto chunks = [&](bool begin) {
                if (begin) w.begin_output();
                for (int chunk = 0; chunk < 2; chunk++) {
                    if (!w.is_open() && !w.open()) return;
                    Bytes b{1, 2, 3};
                    w.write(b.data(), 3, 0x10);
                    w.flush();
                }
                w.finish();
            };
            auto decode = [&] { chunks(true); };
            if (c.afterLastChunk) {
                // A whole decode of the file's old contents, its marker
                // made; the chunks after its last chunk begin nothing.
                w.begin_output();
                if (!w.open()) return 3;
                const std::string old = "an earlier decode";
                w.write_raw(reinterpret_cast<const uint8_t*>(old.data()), static_cast<uint32_t>(old.size()));
                w.flush();
                w.finish();
                if (w.failed() || !exists(marker) || !standFast()) return 4;
                chunks(false);
            } else {
                decode();
            }
            std::printf("%s\n", w.error().c_str());
            std::printf("%s\n", w.failed() ? "the trace failed" : "the trace did not fail");
            for (const std::string& t : messages.texts()) std::printf("%s\n", t.c_str());
            std::printf("%s\n", asText(readFile(path)).c_str());
            std::printf("marker %s\n", exists(marker) ? "stands" : "gone");
            if (c.readOnlyFolder) {
                if (::chmod(folder.c_str(), 0755) != 0) return 2;
            } else {
                std::filesystem::remove_all(marker);
            }
            decode();
            std::printf("%s\n", w.failed() ? w.error().c_str() : "written");
            std::printf("%zu bytes, marker %s\n", readFile(path).size(), exists(marker) ? "made" : "missing");
            return 0;
        });
        ::chmod(folder.c_str(), 0755);
        EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string text = "Unable to remove " + marker + ": " + c.reason + "; " + path +
                                 " is not written while its old marker stands";
        EXPECT_EQ(r.out, text + "\nthe trace failed\n" + text +
                             "\nan earlier decode\nmarker stands\nwritten\n32 bytes, marker made\n");
    }
    if (!unprivilegedMissing.empty()) GTEST_SKIP() << "the read-only folder's case: " << unprivilegedMissing;
}

// A folder under /dev that is a file system of its own (/dev/shm, where it
// is mounted so) is an ordinary folder: an output file there gets its
// ".ready", as anywhere else.
TEST(CoreSightFileWriter, AnOutputFileInAFolderUnderDevOfItsOwnFileSystemGetsItsMarker)
{
    struct stat dev {};
    struct stat shm {};
    if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || shm.st_dev == dev.st_dev)
        GTEST_SKIP() << "/dev/shm is not a file system of its own here";
    char name[] = "/dev/shm/kvt_test_out_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    const std::string path = name;
    {
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(path.c_str());
        w.begin_output();
        EXPECT_TRUE(w.open());
        Bytes b{1, 2, 3};
        w.write(b.data(), 3, 0x10);
        w.flush();
        w.finish();
        EXPECT_FALSE(w.failed()) << w.error();
        EXPECT_TRUE(messages.texts().empty());
        EXPECT_TRUE(exists(path + ".ready")) << "no .ready beside " << path;
        EXPECT_EQ(readFile(path).size(), 16u);
    }
    ::unlink((path + ".ready").c_str());
    ::unlink(path.c_str());
}

// A write that fails in the middle of a large output (the writer's full
// buffer, or raw data handed straight to the file) fails the chunk it
// happens in, with the file and the system's reason, and leaves no ".ready"
// marker: on a device that takes nothing (/dev/full) and on a regular file
// that can grow no more (a file size limit, in a child process).
TEST(CoreSightFileWriter, AWriteThatFailsInALargeOutputFailsItsChunk)
{
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    struct Case {
        const char* label;
        bool device;
        LargeForm form;
        const char* reason;
    };
    const Case cases[] = {
        {"frames to /dev/full", true, LargeForm::Frames, "No space left on device"},
        {"raw data to /dev/full", true, LargeForm::RawBeyondTheBuffer, "No space left on device"},
        {"frames to a file at its size limit", false, LargeForm::Frames, "File too large"},
        {"raw data to a file at its size limit", false, LargeForm::RawBeyondTheBuffer, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::TempDirEnv env;
        const std::string path = env.file("out.bin");
        if (c.device) {
            ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
        }
        const kvt_test::ChildResult r = kvt_test::runInChild([&] {
            if (!c.device) {
                // 512 KiB: the first MiB handed over fails part way.
                struct rlimit limit {};
                limit.rlim_cur = limit.rlim_max = 512 * 1024;
                ::signal(SIGXFSZ, SIG_IGN);
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            }
            CoreSightFileWriter w(path.c_str());
            w.begin_output();
            if (!w.open()) return 3;
            // The first chunk only: it is not the trace's last, so the file
            // is not closed at its end.
            writeLarge(w, c.form, 1);
            const std::string expected = "Unable to write " + path + ": " + c.reason;
            if (!w.failed() || w.error() != expected) {
                std::fprintf(stderr, "after the first chunk: failed %d, \"%s\"\n", w.failed() ? 1 : 0,
                             w.error().c_str());
                return 4;
            }
            writeLarge(w, c.form);
            w.finish();
            if (w.error() != expected) return 5;
            return exists(path + ".ready") ? 6 : 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
}

// A decode whose write failed writes its file no more: it gives the file
// up at once, so that another writer's next decode of it is written (the
// one-writer rule holds a file only while a decode may still write it),
// and the failed decode leaves the file as the failure left it, without
// a ".ready"; its later chunks and its end change nothing. (A regular file
// that can grow no more: a file size limit, in a child process.)
TEST(CoreSightFileWriter, AFailedDecodeGivesItsFileUpToTheNextDecode)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("out.bin");
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 256 * 1024;
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
        kvt_test::MessageCapture messages;
        const int descriptors = kvt_test::openDescriptorCount();
        CoreSightFileWriter a(path.c_str());
        a.begin_output();
        if (!a.open()) return 91;
        const Bytes big(2 * 1024 * 1024, 0xA1);
        a.write_raw(big.data(), static_cast<uint32_t>(big.size()));
        a.flush();
        const std::string failure = "Unable to write " + path + ": File too large";
        if (a.error() != failure) {
            std::fprintf(stderr, "%s\n", a.error().c_str());
            return 2;
        }
        if (kvt_test::openDescriptorCount() != descriptors) return 3;  // the file is given up
        if (exists(path + ".ready") || readFile(path).size() > 256 * 1024) return 4;
        CoreSightFileWriter b(path.c_str());
        writeTrace(b, 32 * 1024);
        if (b.failed()) {
            std::fprintf(stderr, "%s\n", b.error().c_str());
            return 5;
        }
        if (readFile(path) != Bytes(32 * 1024, 0x5A) || !exists(path + ".ready")) return 6;
        // The failed decode's later chunk and its end.
        a.write_raw(big.data(), 4096);
        a.flush();
        a.finish();
        if (a.error() != failure) return 7;
        if (readFile(path) != Bytes(32 * 1024, 0x5A) || !exists(path + ".ready")) return 8;
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Every way a decode ends gives its file back, to the one-writer list and
// to the system: its last chunk, the next decode of its writer, and its
// writer's end (a new configuration, a connection that ended). Another
// writer's decode of the file is then written, and no descriptor is left.
// (A failed write: see AFailedDecodeGivesItsFileUpToTheNextDecode.)
TEST(CoreSightFileWriter, EveryWayADecodeEndsGivesItsFileBack)
{
    enum class End { LastChunk, NextDecode, WriterGone };
    const std::pair<const char*, End> cases[] = {
        {"its last chunk", End::LastChunk},
        {"its writer's next decode", End::NextDecode},
        {"its writer's end", End::WriterGone},
    };
    for (const auto& [label, end] : cases) {
        SCOPED_TRACE(label);
        kvt_test::TempDirEnv env;
        const std::string path = env.file("out.bin");
        kvt_test::MessageCapture messages;
        const int descriptors = kvt_test::openDescriptorCount();
        auto first = std::make_unique<CoreSightFileWriter>(path.c_str());
        first->begin_output();
        ASSERT_TRUE(first->open());
        const Bytes b(4096, 0xA1);
        first->write_raw(b.data(), static_cast<uint32_t>(b.size()));
        first->flush();
        switch (end) {
            case End::LastChunk:
                first->finish();
                break;
            case End::NextDecode:
                first->begin_output();
                break;
            case End::WriterGone:
                first.reset();
                break;
        }
        EXPECT_EQ(kvt_test::openDescriptorCount(), descriptors) << "the file is still open";
        CoreSightFileWriter second(path.c_str());
        writeTrace(second, 4096);
        EXPECT_FALSE(second.failed()) << second.error();
        EXPECT_EQ(readFile(path), Bytes(4096, 0x5A));
    }
}

// A decode refused because another decode had its file says so at the
// chunk refused; its later chunks, which the other decode may have
// outlived, say that it was refused at an earlier chunk and why. That is
// the refused decode's alone: the writer's next decodes, written whole or
// refused again, start afresh, and a decode whose first failure was
// another one keeps that failure's text at every later chunk.
TEST(CoreSightFileWriter, ARefusedDecodesLaterChunksSayWhenAndWhyItWasRefused)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("out.bin");
    kvt_test::MessageCapture messages;
    const std::string inUse =
        "Unable to open " + path + ": another decode of this process has it open and has not ended";
    const std::string wasInUse =
        "Unable to open " + path +
        ": this decode was refused at an earlier chunk, since another decode of this "
        "process had it open then";
    const Bytes b(4096, 0xB2);
    auto chunk = [&](CoreSightFileWriter& w) {
        if (!w.is_open()) static_cast<void>(w.open());
        w.write_raw(b.data(), static_cast<uint32_t>(b.size()));
        w.flush();
    };
    CoreSightFileWriter first(path.c_str());
    first.begin_output();
    chunk(first);
    CoreSightFileWriter second(path.c_str());
    second.begin_output();
    chunk(second);
    EXPECT_EQ(second.error(), inUse);
    first.finish();
    ASSERT_FALSE(first.failed()) << first.error();
    for (int i = 0; i < 2; i++) {
        chunk(second);
        EXPECT_EQ(second.error(), wasInUse);
    }
    second.finish();
    EXPECT_EQ(readFile(path), b) << "the refused decode touched the file";
    EXPECT_EQ(messages.texts().size(), 1u) << "the refusal is reported once, where it happens";

    // Its next decode, of two chunks, is written whole.
    second.begin_output();
    for (int i = 0; i < 2; i++) {
        chunk(second);
        EXPECT_FALSE(second.failed()) << second.error();
        EXPECT_EQ(second.error(), "");
    }
    second.finish();
    EXPECT_EQ(second.error(), "");
    EXPECT_EQ(readFile(path), Bytes(2 * b.size(), 0xB2));

    // Refused again, it says so at the chunk refused, and when at the next.
    first.begin_output();
    chunk(first);
    second.begin_output();
    chunk(second);
    EXPECT_EQ(second.error(), inUse);
    chunk(second);
    EXPECT_EQ(second.error(), wasInUse);
    second.finish();
    first.finish();

    // A decode whose open failed first (a FIFO without a reader) and that
    // is refused at a later chunk says what failed first, at every chunk.
    const std::string fifo = env.file("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string noReader = "Unable to open " + fifo + ": No such device or address";
    CoreSightFileWriter late(fifo.c_str());
    late.begin_output();
    chunk(late);
    EXPECT_EQ(late.error(), noReader);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    CoreSightFileWriter holder(fifo.c_str());
    holder.begin_output();
    chunk(holder);
    ASSERT_FALSE(holder.failed()) << holder.error();
    for (int i = 0; i < 3; i++) {
        chunk(late);
        EXPECT_TRUE(late.failed());
        EXPECT_EQ(late.error(), noReader) << "at the chunk " << i + 1 << " after its open failed";
    }
    late.finish();
    EXPECT_EQ(late.error(), noReader);
    holder.finish();
    ::close(reader);
}

// Files are told apart by device and inode, not by inode alone: two file
// systems that give their files the same inode numbers (two fresh tmpfs
// mounts, in a child with a mount namespace of its own) hold different
// files under one number, so a decode of one is neither refused as the
// other's file in use nor judged by the other FIFO's memory.
TEST(CoreSightFileWriter, FilesOfTwoFileSystemsWithOneInodeNumberAreApart)
{
    kvt_test::TempDirEnv env;
    const std::string a = env.path() + "/a";
    const std::string b = env.path() + "/b";
    ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
    constexpr int kCannot = 77;
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        if (!kvt_test::mountFreshFileSystems({a, b})) return kCannot;
        kvt_test::MessageCapture messages;
        HeldFifo fifoA(a + "/out.fifo");
        HeldFifo fifoB(b + "/out.fifo");
        std::ofstream(a + "/out.bin") << "a";
        std::ofstream(b + "/out.bin") << "b";
        struct stat fa {
        }, fb{}, ra{}, rb{};
        if (::stat((a + "/out.fifo").c_str(), &fa) != 0 || ::stat((b + "/out.fifo").c_str(), &fb) != 0 ||
            ::stat((a + "/out.bin").c_str(), &ra) != 0 || ::stat((b + "/out.bin").c_str(), &rb) != 0 ||
            !fifoA.ok() || !fifoB.ok())
            return 90;
        if (fa.st_ino != fb.st_ino || ra.st_ino != rb.st_ino || fa.st_dev == fb.st_dev) return kCannot;
        // A regular file open in a decode of a; a decode of b's.
        CoreSightFileWriter openA((a + "/out.bin").c_str());
        openA.begin_output();
        if (!openA.open()) return 91;
        CoreSightFileWriter wb((b + "/out.bin").c_str());
        writeTrace(wb, 4096);
        if (wb.failed()) {
            std::fprintf(stderr, "regular file: %s\n", wb.error().c_str());
            return 2;
        }
        // A failed decode of a's FIFO, remembered; a decode of b's.
        CoreSightFileWriter failA((a + "/out.fifo").c_str());
        failA.set_reader_bounds(50, 60000);
        writeTrace(failA, 256 * 1024);
        if (!failA.failed()) return 92;
        CoreSightFileWriter fb2((b + "/out.fifo").c_str());
        writeTrace(fb2, 4096);
        if (fb2.failed()) {
            std::fprintf(stderr, "FIFO: %s\n", fb2.error().c_str());
            return 3;
        }
        return fifoB.take() == std::string(4096, 0x5A) ? 0 : 4;
    });
    ASSERT_TRUE(r.exited) << r.err;
    if (r.exitCode == kCannot) GTEST_SKIP() << "no two file systems with one inode number can be made here";
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(CoreSightFileWriter, DestroyingTheWriterClosesItsFileWithoutAMarker)
{
    kvt_test::TempDirEnv env;
    std::string path = env.file("out.bin");
    {
        CoreSightFileWriter w(path.c_str());
        w.begin_output();
        ASSERT_TRUE(w.open());
        Bytes b{1, 2, 3};
        w.write(b.data(), 3, 0x10);
        w.flush();
    }
    EXPECT_EQ(readFile(path).size(), 16u);
    EXPECT_FALSE(exists(path + ".ready"));
}

TEST(CoreSightFileWriter, UnopenableFileIsReported)
{
    kvt_test::MessageCapture messages;
    CoreSightFileWriter w("/nonexistent-dir/x/out.bin");
    EXPECT_FALSE(w.open());
    EXPECT_EQ(messages.texts(), std::vector<std::string>{"Unable to open /nonexistent-dir/x/out.bin"});
}

// The reply descriptor of a test, set for the life of the object.
class ReplyDescriptor {
public:
    explicit ReplyDescriptor(int fd) { gen_set_reply_descriptor(fd); }
    ~ReplyDescriptor() { gen_set_reply_descriptor(-1); }
    ReplyDescriptor(const ReplyDescriptor&) = delete;
    ReplyDescriptor& operator=(const ReplyDescriptor&) = delete;
};

// The warning descriptor of a test, set for the life of the object.
class WarningDescriptor {
public:
    explicit WarningDescriptor(int fd) { gen_set_warning_descriptor(fd); }
    ~WarningDescriptor() { gen_set_warning_descriptor(-1); }
    WarningDescriptor(const WarningDescriptor&) = delete;
    WarningDescriptor& operator=(const WarningDescriptor&) = delete;
};

// Files that must not take the output are refused as they are opened, by
// the first byte's open and by the empty file of a trace that writes
// nothing, with "Unable to open NAME: <reason>": a terminal (its line
// handling turns every LF into CR LF) and the files that carry the replies
// and the warnings, which are left as they were (not emptied). A terminal
// gets nothing; the names are links in a temporary folder, where a
// ".ready" marker would show.
TEST(CoreSightFileWriter, ATerminalAndTheReplyStreamsFileAreRefused)
{
    kvt_test::TempDirEnv env;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const char* slave = ::ptsname(master);
    ASSERT_NE(slave, nullptr);
    const std::string terminal = env.file("terminal.bin");
    ASSERT_EQ(::symlink(slave, terminal.c_str()), 0);

    // The replies go to a regular file, as they do from a shell's "> file".
    const std::string replies = env.file("replies.txt");
    const std::string replyText = "{\"msg\" : \"DecodeResponse\"}\n";
    kvt_test::writeFile(replies, replyText);
    const int replyFd = ::open(replies.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(replyFd, 0);
    const std::string replyLink = env.file("stdout.bin");
    ASSERT_EQ(::symlink(replies.c_str(), replyLink.c_str()), 0);
    ReplyDescriptor reply(replyFd);
    // The warnings too.
    const std::string warnings = env.file("warnings.txt");
    const std::string warningText = "traceplugin_stm: warning: an earlier warning\n";
    kvt_test::writeFile(warnings, warningText);
    const int warningFd = ::open(warnings.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(warningFd, 0);
    const std::string warningLink = env.file("stderr.bin");
    ASSERT_EQ(::symlink(warnings.c_str(), warningLink.c_str()), 0);
    WarningDescriptor warning(warningFd);

    struct Case {
        const char* label;
        std::string name;
        const char* reason;
    };
    const Case cases[] = {
        {"a terminal", terminal, CoreSightFileWriter::kTerminalRefusal},
        {"the replies' file", replies, CoreSightFileWriter::kReplyStreamRefusal},
        {"a link to the replies' file", replyLink, CoreSightFileWriter::kReplyStreamRefusal},
        {"the warnings' file", warnings, CoreSightFileWriter::kWarningStreamRefusal},
        {"a link to the warnings' file", warningLink, CoreSightFileWriter::kWarningStreamRefusal},
    };
    for (const Case& c : cases) {
        for (const bool writes : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (writes ? ", a byte written" : ", nothing written"));
            const std::string expected = "Unable to open " + c.name + ": " + c.reason;
            kvt_test::MessageCapture messages;
            CoreSightFileWriter w(c.name.c_str());
            w.begin_output();
            if (writes) {
                EXPECT_FALSE(w.open());
                EXPECT_FALSE(w.open_wants_reader());
            } else {
                w.flush();
                w.finish();
                EXPECT_TRUE(w.failed());
            }
            EXPECT_EQ(w.error(), expected);
            EXPECT_EQ(messages.texts(), std::vector<std::string>{expected});
            EXPECT_FALSE(exists(c.name + ".ready"));
        }
    }
    EXPECT_EQ(asText(readFile(replies)), replyText);
    EXPECT_EQ(asText(readFile(warnings)), warningText);
    ::close(warningFd);
    // (The slave was opened and closed again: the master reads EIO, or
    // EAGAIN, instead of bytes.)
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char b = 0;
    EXPECT_LE(::read(master, &b, 1), 0) << "the terminal got output";
    ::close(replyFd);
    ::close(master);
}

// The ".ready" marker stands beside a regular file or a FIFO (tested
// above), never beside a device: the output goes to /dev/null through a
// link in a temporary folder, where a marker would show (beside the device
// itself, as root, it would litter /dev).
TEST(CoreSightFileWriter, NoReadyMarkerBesideADevice)
{
    if (!exists("/dev/null")) GTEST_SKIP() << "no /dev/null";
    kvt_test::TempDirEnv env;
    const std::string path = env.file("null.bin");
    ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0);
    // The replies and warnings sent to /dev/null too ("-replay DIR >
    // /dev/null 2>&1") do not make the device their stream: nothing written
    // there reaches a reader of them.
    const int replyFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(replyFd, 0);
    ReplyDescriptor reply(replyFd);
    WarningDescriptor warning(replyFd);
    for (const bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "a frame written" : "nothing written");
        kvt_test::MessageCapture messages;
        CoreSightFileWriter w(path.c_str());
        w.begin_output();
        if (writes) {
            ASSERT_TRUE(w.open());
            Bytes b{1, 2, 3};
            w.write(b.data(), 3, 0x10);
        }
        w.flush();
        w.finish();
        EXPECT_FALSE(w.failed()) << w.error();
        EXPECT_TRUE(messages.texts().empty());
        EXPECT_FALSE(exists(path + ".ready"));
    }
    ::close(replyFd);
}

TEST(CoreSightFileWriter, CoreBFileNames)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "abc_2"},
                 {"abcd", "abcd_2"},
                 {"out.bin", "out_2.bin"},
                 {"/t/trace.stm", "/t/trace_2.stm"},
                 {"", "_2"}};
    for (const auto& c : cases) EXPECT_EQ(stm_core_b_file_name(c.in), c.out) << c.in;
}

// ---- the whole output road ----------------------------------------------------------

// Frames of the given streams through the on-chip source, the extractor and
// the stream byte handling, as the decode's loop drives them.
// Keeps the product switch table at its defaults for a test and restores
// the table afterwards.
class SwitchDefaults {
public:
    SwitchDefaults()
    {
        std::memcpy(saved_, xswitch_table, sizeof saved_);
        xswitch_set_defaults();
    }
    ~SwitchDefaults() { std::memcpy(xswitch_table, saved_, sizeof saved_); }
    SwitchDefaults(const SwitchDefaults&) = delete;
    SwitchDefaults& operator=(const SwitchDefaults&) = delete;

private:
    uint8_t saved_[XSWITCH_COUNT];
};

struct OutputRoad {
    SwitchDefaults switches;
    kvt_test::TempDirEnv env;
    std::string path;
    RecordingReformatter r;
    ETB_CoreSight_Reformatter src;
    TracePluginSTMSupport sup;
    std::vector<STMCutPacket> cuts;  // what the last decode's drains cut

    OutputRoad(const Bytes& ids, bool full, bool raw)
    {
        path = env.file("stm.out");
        sup.set_full_output(full);
        sup.set_writer(std::make_unique<CoreSightFileWriter>(path.c_str()));
        sup.set_ids(ids.data(), static_cast<uint32_t>(ids.size()));
        sup.writer()->begin_output();
        for (size_t i = 0; i < ids.size(); i++) sup.parser(i).reset(raw ? 1 : 0);
    }

    void decode(const Bytes& data, bool last)
    {
        src.set_data(data.data(), static_cast<uint32_t>(data.size()));
        for (uint32_t i = 0; i < sup.id_count(); i++) sup.parser(i).id = sup.ids()[i];
        ASSERT_TRUE(sup.extractor().setup(&src, sup.ids(), sup.id_count(), false, nullptr, &r));
        auto& x = sup.extractor();
        while (!x.all_streams_ended()) {
            uint8_t id = x.next_stream();
            STMStreamParser* p = sup.find_parser(id);
            if (p) {
                const uint8_t b = x.next(id, false);
                if (x.has_byte(id)) sup.process_stream_span(p, &b, 1);
            }
            bool had = x.has_byte(id);
            x.clear_stop();
            bool crossed = !had && x.has_byte(id);
            if (x.has_byte(id)) {
                if (crossed) {
                    x.rewind(id);
                } else {
                    x.commit(id, false);
                }
            } else {
                x.rewind(id);
            }
        }
        if (!sup.writer()) return;
        if (last) {
            for (uint32_t i = 0; i < sup.id_count(); i++) {
                const STMCutPacket cut = sup.parser(i).drain();
                if (cut.held > 0) cuts.push_back(cut);
            }
        }
        sup.writer()->flush();
        if (last) sup.writer()->finish();
    }

    stm_test::FrameReadResult read(bool raw = false)
    {
        return stm_test::readOutputFile(
            path, raw ? stm_test::OutputForm::RawData : stm_test::OutputForm::Frames, sup.ids()[0]);
    }
};

Bytes framesOf(uint8_t id, const Bytes& stream)
{
    FrameBuilder fb;
    if (!stream.empty()) fb.data(id, stream);
    return fb.frames();
}

TEST(StmOutput, FullOutputCopiesEveryByteFromTheFirst)
{
    Bytes stream{1, 2, 3, 0xFF, 0x0F, 0x55};
    OutputRoad road({0x10}, true, false);
    road.decode(framesOf(0x10, stream), true);
    auto read = road.read();
    EXPECT_TRUE(read.valid());
    EXPECT_EQ(read.streams[0x10], stream);
}

TEST(StmOutput, IetOrderGoldenFile)
{
    // In: 0x10 {A1, B3}, 0x20 {C5}, 0x10 {D7} (the builder's delayed
    // changes). The extractor hands 0x10's bytes out first; C5 waits in the
    // 0x20 stream until next_stream names it. Frame by hand: ID 0x10, A1,
    // B3 moved back into the reserved position 2 (bit 0 in aux bit 1), D7,
    // ID 0x20, C5, then the ID-0 change and padding of the flush.
    FrameBuilder fb;
    fb.data(0x10, {0xA1, 0xB3}).data(0x20, {0xC5}).data(0x10, {0xD7});
    OutputRoad road({0x10, 0x20}, true, false);
    road.decode(fb.frames(), true);
    const Bytes expected{0x21, 0xA1, 0xB2, 0xD7, 0x41, 0xC5, 0x01, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(readFile(road.path), expected);
}

// The stream from its ASYNC on, for a stream that begins with garbage.
TEST(StmOutput, ParserReproducesRandomStreamsFromTheAsyncInFrameMode)
{
    std::mt19937 rng(104);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        StpStream clean;
        clean.async().randomPackets(rng, 1 + rng() % 80);
        Bytes garbage(rng() % 20);
        for (auto& g : garbage) g = static_cast<uint8_t>(rng() & 0xEE);  // never 0xFF: no early ASYNC
        Bytes stream = garbage;
        Bytes body = clean.bytes();
        stream.insert(stream.end(), body.begin(), body.end());
        OutputRoad road({0x10}, false, false);
        // Split over several decodes; only the last one drains.
        Bytes frames = framesOf(0x10, stream);
        auto chunks = stm_test::chunkEvery(frames, 16 * (1 + rng() % 8));
        for (size_t i = 0; i < chunks.size(); i++) road.decode(chunks[i].data, i + 1 == chunks.size());
        auto read = road.read();
        EXPECT_TRUE(read.valid());
        EXPECT_EQ(read.streams[0x10], body);
    }
}

TEST(StmOutput, InterleavedIetStreamsAreReadBackPerId)
{
    std::mt19937 rng(1042);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        const Bytes ids{0x11, 0x22, 0x33, 0x44};
        size_t n = 2 + rng() % 3;
        Bytes configured(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
        std::map<uint8_t, Bytes> streams;
        std::map<uint8_t, size_t> at;
        for (uint8_t id : ids) {
            StpStream s;
            s.rawBytes({0x12, 0x34}).async().randomPackets(rng, 10 + rng() % 60);
            streams[id] = s.bytes();
        }
        // Runs of each stream in turn, an unconfigured ID among them.
        FrameBuilder fb;
        bool left = true;
        while (left) {
            left = false;
            for (uint8_t id : ids) {
                Bytes& s = streams[id];
                size_t from = at[id];
                if (from >= s.size()) continue;
                size_t len = std::min(s.size() - from, static_cast<size_t>(1 + rng() % 40));
                fb.data(id, Bytes(s.begin() + static_cast<std::ptrdiff_t>(from),
                                  s.begin() + static_cast<std::ptrdiff_t>(from + len)));
                at[id] = from + len;
                left = true;
            }
        }
        Bytes frames = fb.frames();
        bool full = round % 4 == 3;
        OutputRoad road(configured, full, false);
        auto chunks = stm_test::chunkEvery(frames, 16 * (1 + rng() % 20));
        for (size_t i = 0; i < chunks.size(); i++) road.decode(chunks[i].data, i + 1 == chunks.size());
        auto read = road.read();
        EXPECT_TRUE(read.valid());
        std::map<uint8_t, Bytes> expected;
        for (uint8_t id : configured) {
            Bytes s = streams[id];
            expected[id] = full ? s : Bytes(s.begin() + 2, s.end());  // parsing starts at the ASYNC
        }
        EXPECT_EQ(read.streams, expected);
    }
}

TEST(StmOutput, RawDataModeWritesOnlyDataPayloads)
{
    std::mt19937 rng(1041);
    for (int round = 0; round < 20; round++) {
        StpStream s;
        s.async().randomPackets(rng, 1 + rng() % 60);
        OutputRoad road({0x10}, false, true);
        road.decode(framesOf(0x10, s.bytes()), true);
        Bytes expected = stm_test::stpRawDataBytes(s.dataNibbles());
        EXPECT_EQ(readFile(road.path), expected) << round;
    }
    // D16 with payload nibbles 1, 2, 3, 4.
    StpStream d16;
    d16.async().d16(0x1234);
    OutputRoad road({0x10}, false, true);
    road.decode(framesOf(0x10, d16.bytes()), true);
    EXPECT_EQ(readFile(road.path), (Bytes{0x12, 0x34}));
}

TEST(StmOutput, AsyncIsFoundWhicheverNibbleCloses)
{
    // Closing 0 in a low nibble: FF x 10, then 0x?0 ... ; in a high one:
    // ... F, then 0x0F.
    const struct {
        const char* name;
        Bytes stream;
        Bytes expected;
    } cases[] = {
        {"closing 0 high",
         {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x54, 0x00},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x54, 0x00}},
        {"closing 0 low",
         {0x12, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x05, 0x00},
         {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x05, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputRoad road({0x10}, false, false);
        road.decode(framesOf(0x10, c.stream), true);
        EXPECT_EQ(road.read().streams[0x10], c.expected);
    }
}

TEST(StmOutput, LossOfSynchronisationStopsOutputUntilTheNextAsync)
{
    // Enough packets before the loss that it is parsed while bytes are still
    // pushed (the parser lags 60 nibbles), and enough garbage after it that
    // nothing of the garbage is left when the next ASYNC restarts the ring.
    StpStream before;
    before.async();
    for (int i = 0; i < 20; i++) before.d8(0x11);
    before.lossOfSync(0xC);
    StpStream after;
    after.async().d8(0x22).d16(0x3344);
    Bytes stream = before.bytes();
    Bytes b = before.bytes();
    Bytes a = after.bytes();
    stream.insert(stream.end(), 40, 0x00);
    stream.insert(stream.end(), a.begin(), a.end());
    OutputRoad road({0x10}, false, false);
    road.decode(framesOf(0x10, stream), true);
    Bytes out = road.read().streams[0x10];
    // The byte that holds the C of F0C is completed only when the next
    // nibble is parsed in the same call; either way nothing else of the
    // garbage is written.
    ASSERT_GE(out.size(), b.size() - 1 + a.size());
    ASSERT_LE(out.size(), b.size() + a.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(b.size() - 1)),
              Bytes(b.begin(), b.end() - 1));
    EXPECT_EQ(Bytes(out.end() - static_cast<std::ptrdiff_t>(a.size()), out.end()), a);
}

TEST(StmOutput, TimestampFieldTable)
{
    const struct {
        const char* name;
        std::vector<StpTimestamp> fields;
        uint64_t last;
    } cases[] = {
        {"length 2 changes the low byte", {{14, 0x1122334455667788}, {2, 0xAB}}, 0x11223344556677AB},
        {"length 14 replaces all 64 bits",
         {{14, 0x1122334455667788}, {14, 0xFFEEDDCCBBAA9988}},
         0xFFEEDDCCBBAA9988},
        {"length 13 reads 14 nibbles",
         {{14, 0x1122334455667788}, {13, 0x00AABBCCDDEEFF01}},
         0x11AABBCCDDEEFF01},
        {"length 0 changes nothing", {{1, 0x5}, {0, 0}}, 0x5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool adjust : {true, false}) {
            StpStream s;
            s.async();
            for (const auto& f : c.fields) s.nullTs(f);
            OutputRoad road({0x10}, false, false);
            xswitch_table[XSW_WDSTMTimestampAdjust] = adjust ? 1 : 0;
            road.decode(framesOf(0x10, s.bytes()), true);
            EXPECT_EQ(road.sup.parser(0).last_timestamp, c.last);
            EXPECT_TRUE(road.sup.parser(0).timestamp_seen);
            // Re-encoded or not, the field is written as it was read.
            EXPECT_EQ(road.read().streams[0x10], s.bytes());
        }
    }
    // Length 15 loses synchronisation: its nibble is not written, and the
    // stream after it only as far as the parser's ring held it.
    StpStream s;
    s.async().d8(0x77).nullTs({15, 0});
    Bytes head = s.bytes();  // F 0 1 F: the pad nibble stands where 15 was
    for (int i = 0; i < 100; i++) s.d8(0x66);
    OutputRoad road({0x10}, false, false);
    road.decode(framesOf(0x10, s.bytes()), true);
    Bytes out = road.read().streams[0x10];
    ASSERT_GE(out.size(), head.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 13), Bytes(head.begin(), head.begin() + 13));
    EXPECT_LT(out.size(), head.size() + 40);
    EXPECT_FALSE(road.sup.parser(0).synced);
}

TEST(StmOutput, TheParserParsesAtMostTwoPacketsPerPushedByte)
{
    // NULL packets are one nibble each. The 30th push brings 60 nibbles and
    // parses one (59 are then held, too few for a second); from then on
    // every pushed byte (two nibbles) parses exactly two packets, so the
    // ring stays at 59 nibbles instead of growing, and each push completes
    // one output byte.
    kvt_test::TempDirEnv env;
    std::string path = env.file("two.out");
    TracePluginSTMSupport sup;
    sup.set_writer(std::make_unique<CoreSightFileWriter>(path.c_str()));
    ASSERT_TRUE(sup.writer()->open());
    STMStreamParser p(sup.writer_slot());
    p.reset(0);
    p.id = 0x10;
    for (int i = 0; i < 30; i++) p.push_byte(0x00);
    EXPECT_EQ(p.held(), 59u);
    EXPECT_EQ(p.pending, 0x10);  // one NULL nibble waits for its partner
    for (int i = 0; i < 40; i++) {
        p.push_byte(0x00);
        ASSERT_EQ(p.held(), 59u) << "push " << i;
    }
    sup.writer()->flush();
    sup.writer()->finish();
    auto r = stm_test::readOutputFile(path, stm_test::OutputForm::Frames, 0x10);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.streams[0x10], Bytes(40, 0x00));
}

TEST(StmOutput, AnAsyncNeedsTwentyOneFNibbles)
{
    const struct {
        const char* name;
        Bytes stream;
        bool synced;
    } cases[] = {
        // FF x 10 then 00: 20 F nibbles before the 0.
        {"20 F nibbles", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x22}, false},
        // A 0 after a run resets it: 0F FF x 10 then 0x?0 with a 1 between.
        {"run broken by 1",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0x00},
         false},
        {"21 F nibbles", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputRoad road({0x10}, false, false);
        road.decode(framesOf(0x10, c.stream), true);
        EXPECT_EQ(road.sup.parser(0).synced, c.synced);
        auto r = road.read();
        EXPECT_EQ(r.streams[0x10].empty(), !c.synced);
    }
}

// Whether a stream held an ASYNC (for the decode's warning on one that held
// none) is noted in every form, full output included, whichever nibble
// closes it, wherever the bytes are cut into the spans handed over, and
// afresh after a reset.
TEST(StmOutput, TheFirstAsyncIsNotedInEveryFormAcrossSpans)
{
    const Bytes ff(10, 0xFF);
    auto with = [&](Bytes before, Bytes after) {
        before.insert(before.end(), ff.begin(), ff.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    const struct {
        const char* name;
        Bytes stream;
        bool async;
    } cases[] = {
        {"closing 0 high", with({0x12, 0x34}, {0x0F, 0x54}), true},
        {"closing 0 low", with({0x12, 0xF0}, {0xFF, 0x40}), true},
        // The run starts in a byte's high half and has exactly the 21 0xF
        // nibbles an ASYNC needs: the high half of 0xF3, and of 0xF0, the
        // least byte whose high half is 0xF.
        {"21 F nibbles from a high half", with({0x12, 0xF3}, {0x40, 0x12}), true},
        {"21 F nibbles from the high half of 0xF0", with({0x12, 0xF0}, {0x00, 0x12}), true},
        // A byte below 0xF0 ends a run even of one 0xF nibble (0xEF's low
        // 0xF counts, its high 0xE ends the run), so 20 more are too few.
        {"one F nibble, then 0xEF and 20", with({0x12, 0xF3, 0xEF}, {0x00, 0x22}), false},
        {"one F nibble, then 0x12 and 20", with({0x12, 0xF3, 0x12}, {0x00, 0x22}), false},
        {"a longer run of 0xF", with(ff, {0x0F, 0x12}), true},
        {"20 F nibbles", with({0x12}, {0x00, 0x22}), false},
        {"21 F nibbles and a 1", with({0x12}, {0x1F, 0x00}), false},
        {"run broken by 1", with({0x12}, {0x1F, 0xFF, 0x00}), false},
        {"no run", {0x12, 0x34, 0x56, 0x00}, false},
    };
    const struct {
        const char* name;
        bool full;
        bool raw;
    } forms[] = {{"full output", true, false}, {"frames", false, false}, {"raw data", false, true}};
    for (const auto& f : forms) {
        OutputRoad road({0x10}, f.full, f.raw);
        STMStreamParser& p = road.sup.parser(0);
        p.id = 0x10;
        for (const auto& c : cases) {
            for (size_t k = 0; k <= c.stream.size(); k++) {
                SCOPED_TRACE(std::string(f.name) + ", " + c.name + ", spans cut after " + std::to_string(k));
                p.reset(f.raw ? 1 : 0);
                EXPECT_FALSE(p.async_seen);
                road.sup.process_stream_span(&p, c.stream.data(), k);
                road.sup.process_stream_span(&p, c.stream.data() + k, c.stream.size() - k);
                EXPECT_EQ(p.async_seen, c.async);
            }
        }
        // A run of 0xF nibbles longer than a 32-bit count holds (a gigabyte
        // of 0xFF bytes, stood for by the count it leaves) still ends in an
        // ASYNC.
        SCOPED_TRACE(std::string(f.name) + ", a run of 2^31 0xF nibbles");
        p.reset(f.raw ? 1 : 0);
        p.f_run = std::numeric_limits<int32_t>::max() - 1;
        const Bytes end = {0xFF, 0xFF, 0x00};
        road.sup.process_stream_span(&p, end.data(), end.size());
        EXPECT_TRUE(p.async_seen);
        // Full output searches the first MiB of a decode's bytes, parsing
        // all of them: an ASYNC that ends with the MiB's last byte is seen,
        // one that ends a byte later only when parsing.
        const uint32_t k = STMStreamParser::kAsyncSearchBytes;
        for (uint32_t lead : {k - 11, k - 10}) {
            SCOPED_TRACE(std::string(f.name) + ", an ASYNC after " + std::to_string(lead) + " other bytes");
            Bytes stream(lead, 0x12);
            stream.insert(stream.end(), ff.begin(), ff.end());
            stream.push_back(0x0F);
            p.reset(f.raw ? 1 : 0);
            road.sup.process_stream_span(&p, stream.data(), stream.size() / 2);
            road.sup.process_stream_span(&p, stream.data() + stream.size() / 2,
                                         stream.size() - stream.size() / 2);
            EXPECT_EQ(p.async_seen, !f.full || lead == k - 11);
            EXPECT_EQ(p.async_search_over, f.full);
        }
    }
}

TEST(StmOutput, ATimestampLengthOf15IsWrittenOnlyWithoutReEncoding)
{
    // ASYNC, D8 0x77, NULL_TS with length 15, then D8 0x66 packets that the
    // parser's ring still holds when synchronisation is lost (drained as
    // they come). Nibble 28 of the output is the 15 (plain) or the first
    // nibble after it (re-encoding, the default, writes no length).
    for (int adjust : {-1, 1, 0}) {
        SCOPED_TRACE(adjust);
        StpStream s;
        s.async().d8(0x77).nullTs({15, 0});
        for (int i = 0; i < 100; i++) s.d8(0x66);
        OutputRoad road({0x10}, false, false);
        if (adjust >= 0) xswitch_table[XSW_WDSTMTimestampAdjust] = static_cast<uint8_t>(adjust);
        road.decode(framesOf(0x10, s.bytes()), true);
        Bytes out = road.read().streams[0x10];
        ASSERT_GT(out.size(), 15u);
        Bytes in = s.bytes();
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 14), Bytes(in.begin(), in.begin() + 14));
        EXPECT_EQ(out[14], adjust == 0 ? 0x4F : 0x64);
    }
}

TEST(StmOutput, TheParserLagsSixtyNibblesAndDrainPadsAnOddCount)
{
    kvt_test::TempDirEnv env;
    std::string path = env.file("lag.out");
    TracePluginSTMSupport sup;
    sup.set_writer(std::make_unique<CoreSightFileWriter>(path.c_str()));
    ASSERT_TRUE(sup.writer()->open());
    STMStreamParser p(sup.writer_slot());
    p.reset(0);
    p.id = 0x10;
    for (int i = 0; i < 29; i++) p.push_byte(0xFF);  // 58 nibbles held: nothing parsed
    EXPECT_EQ(p.held(), 58u);
    EXPECT_EQ(p.pending, 0);
    p.push_byte(0x00);  // 60 held: the ASYNC (22 nibbles) is parsed, then fewer than 60 remain
    EXPECT_EQ(p.held(), 38u);

    // Raw-data mode: NULL, D4 with payload 3, NULL: one payload nibble,
    // completed with a 0 nibble by the drain.
    std::string rawPath = env.file("raw.out");
    sup.set_writer(std::make_unique<CoreSightFileWriter>(rawPath.c_str()));
    ASSERT_TRUE(sup.writer()->open());
    STMStreamParser q(sup.writer_slot());
    q.reset(1);
    q.id = 0x10;
    q.push_byte(0xC0);
    q.push_byte(0x03);
    q.drain();
    sup.writer()->flush();
    sup.writer()->finish();
    EXPECT_EQ(readFile(rawPath), Bytes{0x30});
}

// A packet that the end of the capture cuts is left out of the output in
// both modes: the file is that of the capture without it, the packet before
// it padded as at any end. The drain tells the packet's kind, the nibbles
// held and the nibbles the packet has (the least it can have while one of
// its opcode or length nibbles is missing).
TEST(StmOutput, APacketCutByTheEndOfTheCaptureIsLeftOut)
{
    using stm_test::StpDataForm;
    struct Case {
        const char* kind;
        StpStream packet;
        uint32_t head;                  // its opcode nibbles
        std::vector<uint32_t> lengths;  // where its length nibbles lie
    };
    const Case cases[] = {
        {"D32", StpStream().d32(0x12345678), 1, {}},
        {"M16", StpStream().m16(0xBEEF), 2, {}},
        {"D8TS", StpStream().d8(0xAB, StpDataForm::Ts, {2, 0x3C}), 2, {4}},
        {"D64MTS",
         StpStream().d64(0x0123456789ABCDEF, StpDataForm::MarkedTs, {14, 0x1122334455667788}),
         1,
         {17}},
        {"USER_TS", StpStream().userTs({1, 2, 3}, {1, 5}), 3, {3, 7}},
        {"TIME_TS", StpStream().timeTs(0x42, {3, 0x123}, {0, 0}), 3, {5, 9}},
        {"DIP", StpStream().dip(0x123, {4, 5}), 4, {7}},
        {"FREQ_40_TS", StpStream().freq40Ts(0x123456789A, {13, 0x1234}), 4, {14}},
        {"ASYNC", StpStream().async(), 2, {}},
        {"VERSION", StpStream().version(3), 3, {}},
        {"TRIG", StpStream().trig(0xA5), 3, {}},
        {"TRIG_TS", StpStream().trigTs(0xA5, {3, 0x123}), 3, {5}},
        {"XSYNC", StpStream().xsync(0x5A), 3, {}},
        {"FREQ", StpStream().freq(0x12345678), 3, {}},
        {"FREQ_TS", StpStream().freqTs(0x12345678, {1, 7}), 3, {11}},
    };
    // Before the packet: whole packets with data, ending on a whole byte or
    // (with the NULL) inside one.
    StpStream even;
    even.async().version(3).d16(0xCAFE);
    StpStream odd = even;
    odd.null();
    for (bool raw : {false, true}) {
        // One road for every capture, each written anew from its start.
        OutputRoad road({0x10}, false, raw);
        auto decode = [&](const StpStream& stream) {
            road.sup.set_writer(std::make_unique<CoreSightFileWriter>(road.path.c_str()));
            road.sup.writer()->begin_output();
            road.sup.parser(0).reset(raw ? 1 : 0);
            road.sup.extractor().reset(true);
            road.cuts.clear();
            road.decode(framesOf(0x10, stream.bytes()), true);
            return readFile(road.path);
        };
        for (const StpStream* before : {&even, &odd}) {
            const Bytes expected = decode(*before);
            ASSERT_TRUE(road.cuts.empty());
            ASSERT_FALSE(expected.empty());
            for (const Case& c : cases) {
                const std::vector<uint8_t>& nibbles = c.packet.nibbleList();
                const uint32_t n = static_cast<uint32_t>(nibbles.size());
                // Cuts around the opcode and each length nibble, and one
                // nibble short.
                std::set<uint32_t> ks = {1, c.head - 1, c.head, c.head + 1, n - 1};
                for (uint32_t at : c.lengths) ks.insert({at, at + 1});
                for (uint32_t k : ks) {
                    if (k == 0 || k >= n) continue;
                    if ((before->size() + k) % 2 != 0) continue;  // the capture holds whole bytes
                    SCOPED_TRACE(std::string(raw ? "raw data, " : "frames, ") + c.kind + " cut after " +
                                 std::to_string(k) + " nibbles, " + std::to_string(before->size()) +
                                 " before");
                    StpStream cut = *before;
                    for (uint32_t i = 0; i < k; i++) cut.nibble(nibbles[i]);
                    EXPECT_EQ(decode(cut), expected);
                    ASSERT_EQ(road.cuts.size(), 1u);
                    const STMCutPacket& got = road.cuts[0];
                    EXPECT_EQ(got.held, k);
                    if (k >= c.head) {
                        EXPECT_STREQ(got.shape.kind, c.kind);
                    } else {
                        EXPECT_EQ(got.shape.kind, nullptr);
                        std::string opcode;
                        for (uint32_t i = 0; i < k; i++) opcode += "0123456789ABCDEF"[nibbles[i]];
                        EXPECT_EQ(std::string(got.shape.opcode), opcode);
                    }
                    // The first opcode or length nibble missing, if any.
                    uint32_t missing = k < c.head ? k : n;
                    for (uint32_t at : c.lengths) {
                        if (at >= k && at < missing) missing = at;
                    }
                    EXPECT_EQ(got.shape.exact, missing == n);
                    EXPECT_EQ(got.shape.needed, missing == n ? n : missing + 1);
                }
            }
        }
    }
}

// The drain's account of a cut packet, for every packet kind cut after
// every nibble it can be cut after (in either half of a byte, as the cut
// falls) and in both modes: the kind (the opcode nibbles held while the
// opcode is not whole), the nibbles held, and the nibbles the packet has,
// which the warning gives with the nibbles missing. The packets come from
// the test encoder; where their opcode and length nibbles lie is written
// here from the packet formats.
TEST(StmOutput, EveryPacketKindCutAfterEveryNibbleIsCountedFromItsFormat)
{
    using stm_test::StpDataForm;
    const StpTimestamp ts{13, 0x0123456789ABCDEF};  // a field of 14 nibbles
    struct Case {
        std::string kind;
        StpStream packet;
        uint32_t head;                  // its opcode nibbles
        std::vector<uint32_t> lengths;  // where its length nibbles lie
    };
    std::vector<Case> cases = {
        {"M8", StpStream().m8(0x12), 1, {}},
        {"MERR", StpStream().merr(0x12), 1, {}},
        {"C8", StpStream().c8(0x12), 1, {}},
        {"FLAG_TS", StpStream().flagTs(ts), 1, {1}},
        {"M16", StpStream().m16(0x1234), 2, {}},
        {"GERR", StpStream().gerr(0x12), 2, {}},
        {"C16", StpStream().c16(0x1234), 2, {}},
        {"FLAG", StpStream().flag(), 2, {}},
        {"ASYNC", StpStream().async(), 2, {}},
        {"VERSION", StpStream().version(3), 3, {}},
        {"NULL_TS", StpStream().nullTs(ts), 3, {3}},
        {"USER", StpStream().user({1, 2, 3, 4, 5}), 3, {3}},
        {"USER_TS", StpStream().userTs({1, 2, 3, 4, 5}, ts), 3, {3, 9}},
        {"TIME", StpStream().time(0x42, {4, 0x1234}), 3, {5}},
        {"TIME_TS", StpStream().timeTs(0x42, {4, 0x1234}, ts), 3, {5, 10}},
        {"TRIG", StpStream().trig(0xA5), 3, {}},
        {"TRIG_TS", StpStream().trigTs(0xA5, ts), 3, {5}},
        {"FREQ", StpStream().freq(0x12345678), 3, {}},
        {"FREQ_TS", StpStream().freqTs(0x12345678, ts), 3, {11}},
        {"XSYNC", StpStream().xsync(0x5A), 3, {}},
        {"XSYNC_TS", StpStream().xsyncTs(0x5A, ts), 3, {5}},
        {"loss of synchronisation", StpStream().lossOfSync(0xC), 3, {}},
        {"loss of synchronisation", StpStream().lossOfSync(0xE), 3, {}},
        {"FREQ_40", StpStream().freq40(0x123456789A), 4, {}},
        {"FREQ_40_TS", StpStream().freq40Ts(0x123456789A, ts), 4, {14}},
        {"DIP", StpStream().dip(0x123, {1, 2, 3, 4, 5, 6}), 4, {7}},
        {"reserved F0F opcode", StpStream().emptyFourNibble(3), 4, {}},
        {"reserved F0F opcode", StpStream().emptyFourNibble(0xF), 4, {}},
    };
    // Data packets: 1 to 16 payload nibbles, plain, marked (M), with a
    // timestamp (TS) and both (MTS); MTS has a one-nibble opcode, M and TS
    // two (D4: C, D4MTS: D, D4TS: F C, D4M: F D).
    const struct {
        StpDataForm form;
        const char* suffix;
        uint32_t head;
        bool ts;
    } forms[] = {{StpDataForm::Plain, "", 1, false},
                 {StpDataForm::MarkedTs, "MTS", 1, true},
                 {StpDataForm::Ts, "TS", 2, true},
                 {StpDataForm::Marked, "M", 2, false}};
    for (const auto& f : forms) {
        for (unsigned bits : {4u, 8u, 16u, 32u, 64u}) {
            const uint32_t payload = bits / 4;
            cases.push_back({"D" + std::to_string(bits) + f.suffix,
                             StpStream().data(bits, 0xFEDCBA9876543210u >> (64 - bits), f.form, ts), f.head,
                             f.ts ? std::vector<uint32_t>{f.head + payload} : std::vector<uint32_t>{}});
        }
    }
    for (bool raw : {false, true}) {
        OutputRoad road({0x10}, false, raw);
        STMStreamParser& parser = road.sup.parser(0);
        parser.id = 0x10;
        for (const Case& c : cases) {
            const std::vector<uint8_t>& nibbles = c.packet.nibbleList();
            const uint32_t n = static_cast<uint32_t>(nibbles.size());
            for (uint32_t k = 1; k < n; k++) {
                SCOPED_TRACE(std::string(raw ? "raw data, " : "frames, ") + c.kind + " of " +
                             std::to_string(n) + " nibbles cut after " + std::to_string(k));
                // Whole packets before it, then its first k nibbles, ending
                // on a whole byte.
                StpStream stream;
                stream.async().version(3).d16(0xCAFE);
                if ((stream.size() + k) % 2 != 0) stream.null();
                for (uint32_t i = 0; i < k; i++) stream.nibble(nibbles[i]);
                ASSERT_EQ(stream.size() % 2, 0u);
                const Bytes bytes = stream.bytes();
                parser.reset(raw ? 1 : 0);
                road.sup.process_stream_span(&parser, bytes.data(), bytes.size());
                const STMCutPacket cut = parser.drain();
                EXPECT_EQ(cut.held, k);
                // The first opcode or length nibble missing, if any: the
                // packet has at least the nibbles up to it.
                uint32_t missing = k < c.head ? k : n;
                for (uint32_t at : c.lengths) {
                    if (at >= k && at < missing) missing = at;
                }
                EXPECT_EQ(cut.shape.exact, missing == n);
                EXPECT_EQ(cut.shape.needed, missing == n ? n : missing + 1);
                if (k >= c.head) {
                    ASSERT_NE(cut.shape.kind, nullptr);
                    EXPECT_EQ(std::string(cut.shape.kind), c.kind);
                } else {
                    EXPECT_EQ(cut.shape.kind, nullptr);
                    std::string opcode;
                    for (uint32_t i = 0; i < k; i++) opcode += "0123456789ABCDEF"[nibbles[i]];
                    EXPECT_EQ(std::string(cut.shape.opcode), opcode);
                }
            }
        }
    }
}

}  // namespace
