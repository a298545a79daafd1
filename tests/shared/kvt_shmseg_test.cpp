#include "shared/platform/kvt_shmseg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "support/shm_peer.h"
#include "support/test_support.h"

namespace {

using kvt_test::createPeerSegment;
using kvt_test::openDescriptorCount;
using kvt_test::readSegment;
using kvt_test::removePeerSegment;
using kvt_test::segmentExists;
using kvt_test::segmentName;

// Keys built from a chosen process id and counter; the real id is used
// again afterwards.
struct KeySequenceGuard {
    KeySequenceGuard(uint32_t pid, uint32_t counter)
    {
        kvt_shmseg_set_pid_for_testing(pid);
        kvt_shmseg_set_counter_for_testing(counter);
    }
    ~KeySequenceGuard() { kvt_shmseg_set_pid_for_testing(0); }
};

uint32_t ownPidBits()
{
    return static_cast<uint32_t>(getpid()) & 0xFFFFu;
}

}  // namespace

TEST(KvtShmSegKeys, CounterInHighHalfWrapsAfter65536Keys)
{
    KeySequenceGuard guard(0x1234, 0);
    const uint32_t first = kvt_shmseg_next_key();
    EXPECT_EQ(first, 0x1234u);
    EXPECT_EQ(kvt_shmseg_next_key(), 0x11234u);
    EXPECT_EQ(kvt_shmseg_next_key(), 0x21234u);
    for (uint32_t i = 3; i < 65536; ++i) kvt_shmseg_next_key();
    EXPECT_EQ(kvt_shmseg_next_key(), first);  // the 65,537th
}

TEST(KvtShmSegKeys, AllOnesIsSkippedAndProcessIdIsCutTo16Bits)
{
    {
        KeySequenceGuard guard(0xFFFF, 0xFFFF);
        EXPECT_EQ(kvt_shmseg_next_key(), 0x0000FFFFu);  // 0xFFFFFFFF passed over
        EXPECT_EQ(kvt_shmseg_next_key(), 0x0001FFFFu);
    }
    {
        // A Linux process id above 16 bits does not spill into the counter.
        KeySequenceGuard guard(0x3ABCDE, 2);
        EXPECT_EQ(kvt_shmseg_next_key(), 0x0002BCDEu);
    }
}

TEST(KvtShmSeg, NewSegmentSkipsNamesInUseAndIsVisibleToAPeer)
{
    KeySequenceGuard guard(ownPidBits(), 0x7A00);
    const uint32_t taken = (0x7A00u << 16) | ownPidBits();
    const uint32_t next = (0x7A01u << 16) | ownPidBits();
    ASSERT_TRUE(createPeerSegment(taken, 64, 0xEE));

    uint32_t key = 0;
    const int32_t handle = kvt_shmseg_create(&key, 4096, true);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(key, next);
    auto* view = static_cast<uint8_t*>(kvt_shmseg_attach(handle, false));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(kvt_shmseg_view_size(view), 4096u);
    memcpy(view, "segment", 8);

    const std::vector<uint8_t> peer = readSegment(key);
    ASSERT_EQ(peer.size(), 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(peer.data())), "segment");
    EXPECT_EQ(readSegment(taken).size(), 64u);  // the peer's segment is untouched

    EXPECT_EQ(kvt_shmseg_detach(view), 0);
    EXPECT_EQ(kvt_shmseg_unlink(key), 0);
    EXPECT_FALSE(segmentExists(key));
    removePeerSegment(taken);
}

TEST(KvtShmSeg, NewSegmentHasItsMemoryReservedAtCreation)
{
    // Created sizes are backed at once, so a system that cannot hold them
    // refuses the creation instead of failing a later write.
    KeySequenceGuard guard(ownPidBits(), 0x7A80);
    for (uint32_t size : {4096u, 0x100000u}) {
        SCOPED_TRACE(size);
        uint32_t key = 0;
        const int32_t handle = kvt_shmseg_create(&key, size, true);
        ASSERT_GE(handle, 0);
        struct stat st = {};
        ASSERT_EQ(fstat(handle, &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512u, size);
        auto* view = kvt_shmseg_attach(handle, false);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(kvt_shmseg_detach(view), 0);
        EXPECT_EQ(kvt_shmseg_unlink(key), 0);
    }
}

TEST(KvtShmSeg, OpeningAnExistingSegmentTakesItsRealSize)
{
    KeySequenceGuard guard(ownPidBits(), 0x7B00);
    const uint32_t key = (0x7B00u << 16) | ownPidBits();
    ASSERT_TRUE(createPeerSegment(key, 12345, 0x5A));
    const uint32_t before = kvt_shmseg_registered_count();

    uint32_t k = key;
    const int32_t handle = kvt_shmseg_create(&k, 0x200000, false);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(kvt_shmseg_registered_count(), before + 1);
    auto* view = static_cast<const uint8_t*>(kvt_shmseg_attach(handle, true));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(kvt_shmseg_view_size(view), 12345u);  // not the 0x200000 asked for
    EXPECT_EQ(view[0], 0x5A);
    EXPECT_EQ(view[12344], 0x5A);

    EXPECT_EQ(kvt_shmseg_detach(view), 0);
    EXPECT_EQ(kvt_shmseg_registered_count(), before);
    // Opening is not creating: the name stays with its creator.
    EXPECT_EQ(kvt_shmseg_unlink(key), 0);
    EXPECT_TRUE(segmentExists(key));
    removePeerSegment(key);
}

TEST(KvtShmSeg, ReadOnlyViewCannotBeWritten)
{
    KeySequenceGuard guard(ownPidBits(), 0x7C00);
    const uint32_t key = (0x7C00u << 16) | ownPidBits();
    ASSERT_TRUE(createPeerSegment(key, 4096, 0));
    const kvt_test::ChildResult r = kvt_test::runInChild([key] {
        uint32_t k = key;
        const int32_t handle = kvt_shmseg_create(&k, 0, false);
        auto* view = static_cast<volatile uint8_t*>(kvt_shmseg_attach(handle, true));
        if (!view) return 2;
        view[0] = 1;
        return 0;
    });
    // The write faults: the child dies of SIGSEGV (or, under a sanitizer,
    // reports it and exits with a failure); it never returns 0.
    EXPECT_TRUE(r.exited ? r.exitCode != 0 && r.exitCode != 2 : r.signal == SIGSEGV);
    EXPECT_EQ(readSegment(key)[0], 0);
    removePeerSegment(key);
}

TEST(KvtShmSeg, MissingSegmentLeavesNoDescriptorOrEntry)
{
    KeySequenceGuard guard(ownPidBits(), 0x7D00);
    uint32_t key = (0x7D00u << 16) | ownPidBits();
    removePeerSegment(key);
    const uint32_t entries = kvt_shmseg_registered_count();
    const int fds = openDescriptorCount();
    errno = 0;
    EXPECT_EQ(kvt_shmseg_create(&key, 4096, false), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kvt_shmseg_registered_count(), entries);
    EXPECT_EQ(openDescriptorCount(), fds);
    EXPECT_EQ(kvt_shmseg_attach(12345, false), nullptr);  // not a registered handle
}

// A segment that its owner cuts between the reader's size and its read: the
// copy ends at the new end and says so by its length. (The read loop stops
// at the first read that returns nothing; a loop that did not would spin for
// ever: the child's alarm ends it then.)
TEST(KvtShmSeg, ReadOfASegmentCutAfterItsSizeWasTakenEndsAtTheCut)
{
    KeySequenceGuard guard(ownPidBits(), 0x7A00);
    const uint32_t key = (0x7A00u << 16) | ownPidBits();
    ASSERT_TRUE(createPeerSegment(key, 1000, 0x3C));
    const kvt_test::ChildResult r = kvt_test::runInChild([key] {
        alarm(10);
        const int32_t handle = kvt_shmseg_open_read(key);
        if (handle < 0 || kvt_shmseg_size(handle) != 1000) return 2;
        const int peer = shm_open(segmentName(key).c_str(), O_RDWR, 0);
        if (peer < 0 || ftruncate(peer, 400) != 0) return 3;
        close(peer);
        std::vector<uint8_t> buf(1000, 0);
        const int64_t n = kvt_shmseg_read(handle, buf.data(), buf.size());
        kvt_shmseg_close(handle);
        if (n != 400) return 4;
        for (int64_t i = 0; i < n; ++i)
            if (buf[static_cast<size_t>(i)] != 0x3C) return 5;
        return 0;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 0);
    removePeerSegment(key);
}

// A read from an offset: the bytes from there, fewer when the segment ends
// inside the range, none when it ends before it; a range whose end does not
// fit a file offset is refused.
TEST(KvtShmSeg, ReadAtAnOffsetTakesTheBytesFromThere)
{
    KeySequenceGuard guard(ownPidBits(), 0x7B40);
    const uint32_t key = (0x7B40u << 16) | ownPidBits();
    ASSERT_TRUE(createPeerSegment(key, 1000, 0));
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    {
        const int peer = shm_open(segmentName(key).c_str(), O_RDWR, 0);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(pwrite(peer, bytes.data(), bytes.size(), 0), 1000);
        close(peer);
    }
    struct Case {
        uint64_t offset, size;
        int64_t read;
    };
    const Case cases[] = {
        {0, 16, 16}, {300, 200, 200}, {990, 10, 10}, {990, 50, 10}, {1000, 8, 0}, {5000, 8, 0}, {400, 0, 0},
    };
    const int32_t handle = kvt_shmseg_open_read(key);
    ASSERT_GE(handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        std::vector<uint8_t> buf(c.size + 1, 0xEE);
        ASSERT_EQ(kvt_shmseg_read_at(handle, buf.data(), c.size, c.offset), c.read);
        const auto from = bytes.begin() + static_cast<ptrdiff_t>(c.offset < 1000 ? c.offset : 1000);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.read),
                  std::vector<uint8_t>(from, from + c.read));
        EXPECT_EQ(buf[static_cast<size_t>(c.read)], 0xEE) << "nothing written past the bytes read";
    }
    uint8_t one = 0;
    errno = 0;
    EXPECT_EQ(kvt_shmseg_read_at(handle, &one, 1, UINT64_MAX), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kvt_shmseg_read_at(handle, &one, 2, static_cast<uint64_t>(INT64_MAX)), -1);
    kvt_shmseg_close(handle);
    removePeerSegment(key);
}

// Names another process made something other than a segment: each open
// fails at once with EINVAL (a FIFO would otherwise hold the open until a
// writer came), and nothing stays open or registered.
TEST(KvtShmSeg, ANameThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    KeySequenceGuard guard(ownPidBits(), 0x7900);
    const uint32_t fifoKey = (0x7900u << 16) | ownPidBits();
    const uint32_t dirKey = (0x7901u << 16) | ownPidBits();
    const std::string fifo = "/dev/shm" + segmentName(fifoKey);
    const std::string dir = "/dev/shm" + segmentName(dirKey);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        alarm(10);
        const uint32_t entries = kvt_shmseg_registered_count();
        const int fds = openDescriptorCount();
        for (uint32_t key : {fifoKey, dirKey}) {
            errno = 0;
            if (kvt_shmseg_open_read(key) != -1 || errno != EINVAL) return 2;
            uint32_t k = key;
            errno = 0;
            if (kvt_shmseg_create(&k, 0, false) != -1 || errno != EINVAL) return 3;
        }
        if (kvt_shmseg_registered_count() != entries || openDescriptorCount() != fds) return 4;
        return 0;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 0);
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

TEST(KvtShmSeg, RefusedRequestsOfTheIntegerForms)
{
    int32_t key = 0;
    errno = 0;
    EXPECT_EQ(kvt_shmseg_create_int(&key, -1, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    int local = 0;
    EXPECT_EQ(kvt_shmseg_detach_int(&local), -1);  // a view this library did not make
    EXPECT_EQ(kvt_shmseg_detach(nullptr), -1);
}

TEST(KvtShmSeg, CreatorRemovesItsSegmentsAtExitButNotItsParents)
{
    KeySequenceGuard guard(ownPidBits(), 0x7E00);
    uint32_t parent_key = 0;
    const int32_t handle = kvt_shmseg_create(&parent_key, 4096, true);
    ASSERT_GE(handle, 0);
    void* view = kvt_shmseg_attach(handle, false);
    ASSERT_NE(view, nullptr);

    // Each child ends in its own way and removes its own two segments (one
    // of them mapped), and leaves the parent's: a normal end, a fatal exit,
    // each signal whose handler was installed (the child then ends by that
    // signal), and a hang-up the child ignores (it stays ignored: the child
    // goes on to a normal end).
    enum class End { Return, Fatal, Signal, IgnoredHangUp };
    struct Case {
        const char* name;
        End end;
        int sig;
    };
    const Case cases[] = {
        {"return", End::Return, 0},
        {"fatal exit", End::Fatal, 0},
        {"SIGTERM", End::Signal, SIGTERM},
        {"SIGINT", End::Signal, SIGINT},
        {"SIGHUP", End::Signal, SIGHUP},
        {"abort", End::Signal, SIGABRT},
        {"ignored SIGHUP", End::IgnoredHangUp, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvt_test::ChildResult r = kvt_test::runInChild([&c] {
            // Each signal starts at its default action whatever the test
            // inherited (a shell's background job ignores SIGINT).
            if (c.sig != 0) signal(c.sig, c.end == End::IgnoredHangUp ? SIG_IGN : SIG_DFL);
            if (c.end != End::Return && c.end != End::Fatal) kvt_shmseg_remove_on_ending_signals();
            uint32_t keys[2] = {};
            for (uint32_t& key : keys)
                if (kvt_shmseg_create(&key, 4096, true) < 0) return 2;
            if (!kvt_shmseg_attach(kvt_shmseg_create(&keys[0], 0, false), true)) return 3;
            fputs((std::to_string(keys[0]) + " " + std::to_string(keys[1]) + "\n").c_str(), stdout);
            fflush(stdout);
            if (c.end == End::Fatal) gen_fatal_exit(5, "stopping");
            if (c.sig == SIGABRT) abort();
            if (c.sig != 0) raise(c.sig);
            return 0;
        });
        if (c.end == End::Signal) {
            EXPECT_FALSE(r.exited);
            EXPECT_EQ(r.signal, c.sig) << "the signal ends the child as it would have";
        } else {
            ASSERT_TRUE(r.exited);
            // A fatal exit gives 5, or the leak checker's failure code: it never frees.
            if (c.end == End::Fatal)
                EXPECT_NE(r.exitCode, 0);
            else
                EXPECT_EQ(r.exitCode, 0);
        }
        std::istringstream out(r.out);
        uint32_t child_keys[2] = {};
        ASSERT_TRUE(out >> child_keys[0] >> child_keys[1]) << r.out << r.err;
        for (uint32_t key : child_keys) EXPECT_FALSE(segmentExists(key)) << key;
        EXPECT_TRUE(segmentExists(parent_key));
    }

    EXPECT_EQ(kvt_shmseg_detach(view), 0);
    EXPECT_EQ(kvt_shmseg_unlink(parent_key), 0);
    EXPECT_FALSE(segmentExists(parent_key));
}
