// Lock files: their names and contents, exclusion within a process and
// between processes, the breaking of locks left by dead owners and of old
// ones, time-outs on an injected clock, errors, and the release at exit.
#include "shared/gen_lockfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/varne.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "support/varne_reader.h"

namespace {

using kvt_test::deadPid;
using kvt_test::MessageCapture;
using kvt_test::pathExists;
using kvt_test::TempDirEnv;

// The bytes of an owner record: pid, text length (with NUL), text.
std::string ownerBytes(int32_t pid, const std::string& text)
{
    // Each 32-bit field is written least significant byte first, and the length counts the NUL
    // added at the end, so ownerBytes(4711, "Disk0") gives 0x67 0x12 0 0, then 6 0 0 0, then
    // "Disk0" and a NUL: 14 bytes in all.
    std::string b;
    const uint32_t n = static_cast<uint32_t>(text.size() + 1);
    // A negative pid goes in through its two's-complement bits, so -2 writes 0xFE 0xFF 0xFF 0xFF.
    for (int i = 0; i < 4; i++) b += static_cast<char>((static_cast<uint32_t>(pid) >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; i++) b += static_cast<char>((n >> (8 * i)) & 0xFF);
    b += text;
    b += '\0';
    return b;
}

// Sets both the access time and the modification time to now - age. With now taken from the fake
// clock, the library computes exactly age seconds. An ASSERT failure here only leaves this helper,
// and the calling test goes on.
void setAge(const std::string& path, int64_t now, int64_t age)
{
    struct utimbuf t {};
    t.actime = static_cast<time_t>(now - age);
    t.modtime = static_cast<time_t>(now - age);
    ASSERT_EQ(utime(path.c_str(), &t), 0);
}

// An injected calendar clock in milliseconds; the sleep hook advances it.
int64_t g_fake_ms = 0;
// Each sleep the library asks for, in order; the tests check how many there were and how long each
// was.
std::vector<uint32_t> g_sleeps;
// Gives whole seconds of the fake milliseconds, cut down, and also stores them through t when t is
// not null, as time() does.
int64_t fakeTime(int64_t* t)
{
    int64_t s = g_fake_ms / 1000;
    if (t) *t = s;
    return s;
}
// Never really waits. Moving the clock on by the request lets a time-out loop reach its deadline
// at once: ten 100 ms sleeps move the clock one second.
int fakeSleep(uint32_t ms)
{
    g_sleeps.push_back(ms);
    g_fake_ms += ms;
    return 0;
}

// Puts the fake clock and sleep in the library's hooks for each test and puts the earlier hooks
// back afterwards.
class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting from the real wall time keeps the times the file system gives new files close
        // to the fake clock, so a fresh lock file's age is about 0.
        g_fake_ms = static_cast<int64_t>(time(nullptr)) * 1000;
        g_sleeps.clear();
        // Saved so that TearDown can restore whatever was installed, and later tests do not run on
        // this fake clock.
        savedTime_ = gen_lockfile_time_hook;
        savedSleep_ = gen_lockfile_sleep_hook;
        gen_lockfile_time_hook = fakeTime;
        gen_lockfile_sleep_hook = fakeSleep;
    }
    void TearDown() override
    {
        gen_lockfile_time_hook = savedTime_;
        gen_lockfile_sleep_hook = savedSleep_;
    }
    // The same seconds fakeTime returns; setAge uses it so that ages are measured against the
    // library's own clock.
    int64_t now() const { return g_fake_ms / 1000; }

    // Gives the directory the files of each test go in, through file() and path().
    TempDirEnv env_;

private:
    int64_t (*savedTime_)(int64_t*) = nullptr;
    int (*savedSleep_)(uint32_t) = nullptr;
};

// The lock name replaces the text after the last '.' of the final name with "lock", or adds
// ".lock" when there is no '.'. A trailing '/', '\\' or ':' becomes '_'. The last case shows how a
// guard name is formed: "x.lock" + "._rlock" maps to "x.lock.lock".
TEST(LockFilePath, ExtensionIsReplacedAndTrailingSeparatorBecomesUnderscore)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"zone.cfg", "zone.lock"},
        {"/a/b/zone.cfg", "/a/b/zone.lock"},
        {"noext", "noext.lock"},
        {"a.d/noext", "a.d/noext.lock"},
        {"two.dots.txt", "two.dots.lock"},
        {"/tmp/KVTSD_me/", "/tmp/KVTSD_me_.lock"},
        {"dir\\", "dir_.lock"},
        {"C:", "C_.lock"},
        {"x.lock._rlock", "x.lock.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(kvt_test::takeString(gen_lockfile_path(c.in)), c.out);
    }
    // A null path gives a null result instead of a name.
    EXPECT_EQ(gen_lockfile_path(nullptr), nullptr);
}

// The parser returns the same value it stores in complete. It sets have_pid from the first 4 bytes
// and have_text only when the whole text is present.
TEST(LockFileOwner, ParserReadsWhatIsThereAndCapsTheText)
{
    struct Case {
        const char* name;
        std::string bytes;
        int complete, have_pid, have_text;
        int32_t pid;
        std::string text;
    };
    // Bytes 4 to 7 all 0xFF make the text length 0xFFFFFFFF, far more than the 6 bytes that
    // follow.
    std::string huge = ownerBytes(77, "Disk1");
    huge[4] = huge[5] = huge[6] = huge[7] = '\xFF';
    std::string zeroLen = ownerBytes(5, "");
    // The length field was 1, for the NUL alone; zeroing its low byte makes it 0. Only the 8
    // header bytes are kept below.
    zeroLen[4] = 0;
    // Reading the table: 3 bytes give nothing, and 6 give only the pid. 8 bytes with length 0 are
    // not complete. 12 bytes whose length asks for 11 are complete but have no text. A NUL inside
    // the text ends it, so "Di\0sk" reads as "Di".
    const Case cases[] = {
        {"whole record", ownerBytes(4711, "Diskabc"), 1, 1, 1, 4711, "Diskabc"},
        {"negative id", ownerBytes(-2, "Disk0"), 1, 1, 1, -2, "Disk0"},
        {"empty file", "", 0, 0, 0, 0, ""},
        {"three bytes", std::string("\x01\x02\x03", 3), 0, 0, 0, 0, ""},
        {"six bytes", ownerBytes(4711, "Disk0").substr(0, 6), 0, 1, 0, 4711, ""},
        {"text length 0", zeroLen.substr(0, 8), 0, 1, 0, 5, ""},
        {"text cut short", ownerBytes(9, "Diskabcdef").substr(0, 12), 1, 1, 0, 9, ""},
        {"text length far beyond the file", huge, 1, 1, 0, 77, ""},
        {"text without its NUL inside", ownerBytes(3, std::string("Di\0sk", 5)), 1, 1, 1, 3, "Di"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gen_lock_owner o;
        EXPECT_EQ(gen_lock_owner_parse(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &o),
                  c.complete);
        EXPECT_EQ(o.complete, c.complete);
        EXPECT_EQ(o.have_pid, c.have_pid);
        EXPECT_EQ(o.have_text, c.have_text);
        if (c.have_pid) {
            EXPECT_EQ(o.pid, c.pid);
        }
        if (c.have_text) {
            EXPECT_EQ(std::string(o.text), c.text);
        }
    }
}

// The machine id parses as its first 16 hex digits, in either letter case; anything after them,
// such as the rest of a 32-digit id and its newline, is ignored. Fewer than 16 digits, a non-hex
// byte or a leading space fails.
TEST(LockFileOwner, MachineIdAndOwnerText)
{
    struct Case {
        const char* text;
        int ok;
        uint64_t serial;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef\n", 1, 0x0123456789abcdefULL},
        {"FEDCBA9876543210", 1, 0xFEDCBA9876543210ULL},
        {"0123456789abcde", 0, 0},
        {"0123456789abcdeg", 0, 0},
        {"0123456789abcde\xe6", 0, 0},
        {" 123456789abcdef0", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t s = 0;
        EXPECT_EQ(gen_lock_parse_machine_id(c.text, strlen(c.text), &s), c.ok);
        if (c.ok) {
            EXPECT_EQ(s, c.serial);
        }
    }
    // The return of gen_get_disk_serial is ignored; the expected text is built from whatever
    // serial it leaves.
    uint64_t serial = 1;
    (void)gen_get_disk_serial(&serial);
    char want[40];
    // The owner text is "Disk" followed by the serial in lower-case hex with no padding.
    snprintf(want, sizeof want, "Disk%llx", static_cast<unsigned long long>(serial));
    EXPECT_STREQ(gen_lock_owner_text(), want);
}

TEST_F(LockFileTest, HeldLockFileHoldsItsOwnerAndGoesAwayOnRelease)
{
    const std::string target = env_.file("zone.cfg"), lockPath = env_.file("zone.lock");
    gen_lock_record* lock = nullptr;
    // 7 is a value the call must overwrite, so a 0 afterwards shows that error was written.
    uint8_t error = 7;
    ASSERT_EQ(gen_lockfile(target.c_str(), &lock, 0, 60, &error), 1);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(error, 0);
    // The lock name replaces ".cfg"; nothing is added after it.
    EXPECT_FALSE(pathExists(env_.file("zone.cfg.lock")));
    // The held file holds this process's owner record, as ownerBytes builds it.
    EXPECT_EQ(kvt_test::readFile(lockPath), ownerBytes(getpid(), gen_lock_owner_text()));
    EXPECT_STREQ(lock->path, lockPath.c_str());

    // Not re-entrant: a second attempt from this process is busy.
    gen_lock_record* second = reinterpret_cast<gen_lock_record*>(0x1);
    // Reset so that the busy call below has to write 0 again.
    error = 7;
    EXPECT_EQ(gen_lockfile(target.c_str(), &second, 0, 60, &error), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(error, 0);
    // A time-out of 0 means one attempt only, with no sleeping.
    EXPECT_TRUE(g_sleeps.empty());

    EXPECT_EQ(gen_unlockfile(lock), 1);
    EXPECT_FALSE(pathExists(lockPath));
    // Unlocking null reports 0.
    EXPECT_EQ(gen_unlockfile(nullptr), 0);

    // Free again: the next attempt succeeds.
    ASSERT_EQ(gen_lockfile_basic(target.c_str(), &lock, 0, -1), 1);
    EXPECT_EQ(gen_unlockfile(lock), 1);
}

// The lock is held by this process for the whole test. Because the library is not re-entrant, each
// attempt below is busy.
TEST_F(LockFileTest, TimeOutRetriesEveryHundredMillisecondsOnTheCalendarClock)
{
    const std::string target = env_.file("busy");
    gen_lock_record* holder = nullptr;
    ASSERT_EQ(gen_lockfile_basic(target.c_str(), &holder, 0, -1), 1);
    struct Case {
        int32_t timeout;
        size_t sleeps;
    } cases[] = {{0, 0}, {1, 10}, {20, 200}, {-2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        g_sleeps.clear();
        const int64_t startMs = g_fake_ms;
        gen_lock_record* lock = reinterpret_cast<gen_lock_record*>(0x1);
        uint8_t error = 7;
        EXPECT_EQ(gen_lockfile(target.c_str(), &lock, c.timeout, -1, &error), 0);
        EXPECT_EQ(lock, nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(g_sleeps.size(), c.sleeps);
        for (uint32_t ms : g_sleeps) EXPECT_EQ(ms, 100u);
        if (c.timeout > 0) {
            // The time-out is counted on the calendar clock, so the seconds that passed equal the
            // time-out; fakeSleep is the only thing that moves that clock.
            EXPECT_EQ((g_fake_ms - startMs) / 1000, c.timeout);
        }
    }
    EXPECT_EQ(gen_unlockfile(holder), 1);
}

// Lock files left behind by processes that are gone (nobody holds them):
// which of them the next taker breaks, and what it says.
TEST_F(LockFileTest, LeftBehindLockFilesAreBrokenByDeadOwnerOrByAge)
{
    // The pid the tests use for an owner that is gone.
    const int32_t dead = deadPid();
    const std::string me = gen_lock_owner_text();
    // Adding a character makes a different owner text, so the record counts as coming from another
    // machine.
    const std::string other = me + "0";
    std::string upper = me;
    // The same owner in upper case; the cases below show it still counts as this machine.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // The pid is whole, but the text length is cut short, so the owner's machine cannot be told.
    const std::string sixBytes = ownerBytes(4711, me).substr(0, 6);

    struct Case {
        const char* name;
        std::string content;
        int64_t age;        // seconds
        int32_t stale_age;  // -1: never by age
        int held;
        const char* warning;  // with %s for the lock path, or null
    };
    // A dead owner on this machine, or owner id 0 on it, is broken whatever the age, and nothing
    // is said. Anything else is broken only by age, when stale_age is not -1 and the age is above
    // it: 61 > 60 breaks, 30 does not. The warning gives the pid and the exact age when the pid
    // can be read. For an empty file it only says the file is "more than" the stale age.
    const Case cases[] = {
        {"dead owner, this machine", ownerBytes(dead, me), 0, -1, 1, nullptr},
        {"dead owner, this machine, other letter case", ownerBytes(dead, upper), 0, -1, 1, nullptr},
        {"live owner, this machine", ownerBytes(getpid(), me), 5000, -1, 0, nullptr},
        {"dead owner, another machine", ownerBytes(dead, other), 5000, -1, 0, nullptr},
        {"dead owner, another machine, young", ownerBytes(dead, other), 30, 60, 0, nullptr},
        {"owner id 0, this machine", ownerBytes(0, me), 0, -1, 1, nullptr},
        {"another machine, old", ownerBytes(4711, other), 100, 60, 1,
         "Breaking lock from pid 4711, on %s. It is 100 seconds old.\n"},
        {"live owner, this machine, old", ownerBytes(getpid(), me), 100, 60, 1,
         "Breaking lock from pid %PID, on %s. It is 100 seconds old.\n"},
        {"empty file, old", "", 100, 60, 1, "Breaking lock on %s. It is more than 60 seconds old.\n"},
        {"empty file, young", "", 10, 60, 0, nullptr},
        {"empty file, old, never by age", "", 100000, -1, 0, nullptr},
        {"six bytes, old", sixBytes, 61, 60, 1,
         "Breaking lock from pid 4711, on %s. It is 61 seconds old.\n"},
        {"six bytes, dead owner, this machine", ownerBytes(dead, me).substr(0, 6), 0, -1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = env_.file("data.cfg"), lockPath = env_.file("data.lock");
        // A new file gets the current time, so the age is set after the write.
        kvt_test::writeFile(lockPath, c.content);
        setAge(lockPath, now(), c.age);
        MessageCapture capture;
        gen_lock_record* lock = nullptr;
        uint8_t error = 7;
        // With a time-out of 0, each case makes a single attempt.
        EXPECT_EQ(gen_lockfile(target.c_str(), &lock, 0, c.stale_age, &error), c.held);
        EXPECT_EQ(error, 0);
        std::vector<std::string> want;
        if (c.warning) {
            std::string w = c.warning;
            w.replace(w.find("%s"), 2, lockPath);
            // In the live-owner case the recorded pid is this process's own, which is not known
            // until the test runs.
            if (size_t at = w.find("%PID"); at != std::string::npos)
                w.replace(at, 4, std::to_string(getpid()));
            want.push_back(w);
        }
        EXPECT_EQ(capture.texts(), want);
        if (c.held) {
            // A broken file is written over with this process's own record.
            EXPECT_EQ(kvt_test::readFile(lockPath), ownerBytes(getpid(), me));
            EXPECT_EQ(gen_unlockfile(lock), 1);
            EXPECT_FALSE(pathExists(env_.file("data.lock.lock"))) << "the guard lock stays held";
        } else {
            // A file that is not broken is left byte for byte as it was.
            EXPECT_EQ(kvt_test::readFile(lockPath), c.content);
        }
        // Removed so that the next case starts with no lock file.
        unlink(lockPath.c_str());
    }

    // While someone else holds the guard, a dead owner's file is left alone.
    const std::string target = env_.file("data.cfg"), lockPath = env_.file("data.lock");
    // On its own, this file would be broken as a dead owner on this machine.
    kvt_test::writeFile(lockPath, ownerBytes(dead, me));
    gen_lock_record* guard = nullptr;
    // Locking "data.lock._rlock" takes the guard file "data.lock.lock" that the library uses for
    // breaking locks, as the next check shows.
    ASSERT_EQ(gen_lockfile_basic((lockPath + "._rlock").c_str(), &guard, 0, -1), 1);
    EXPECT_TRUE(pathExists(env_.file("data.lock.lock")));
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        gen_lock_record* l = nullptr;
        // The attempt runs in another process, so it meets the guard as someone else's lock. An
        // exit code of 0 is gen_lockfile_basic's "not held".
        return gen_lockfile_basic(target.c_str(), &l, 0, -1);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(kvt_test::readFile(lockPath), ownerBytes(dead, me));
    EXPECT_EQ(gen_unlockfile(guard), 1);
    gen_lock_record* lock = nullptr;
    // Once the guard is free, the same dead owner's file is broken and taken.
    EXPECT_EQ(gen_lockfile_basic(target.c_str(), &lock, 0, -1), 1);
    EXPECT_EQ(gen_unlockfile(lock), 1);
}

// A file system with 64-bit times can keep a modification time so far from
// the clock that their difference does not fit in 64 bits. The age then
// saturates: a file from the far past is old, one from the far future is
// not. The clock is placed at the far end so that the times this file
// system keeps show the same.
TEST_F(LockFileTest, AgeBeyondSixtyFourBitsSaturates)
{
    struct Case {
        const char* name;
        int64_t (*clock)(int64_t*);
        time_t mtime;
        int held;
        const char* warning;  // with %s for the lock path, or null
    };
    const Case cases[] = {
        {"modified in the far past",
         [](int64_t* t) {
             if (t) *t = INT64_MAX;
             return INT64_MAX;
         },
         -1000, 1, "Breaking lock from pid 4711, on %s. It is 9223372036854775807 seconds old.\n"},
        {"modified in the far future",
         [](int64_t* t) {
             if (t) *t = INT64_MIN;
             return INT64_MIN;
         },
         1000, 0, nullptr},
    };
    // Another machine's owner, so age is the only way this file can be broken.
    const std::string other = gen_lock_owner_text() + std::string("0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case puts in its own clock; TearDown restores the saved one.
        gen_lockfile_time_hook = c.clock;
        const std::string target = env_.file("data.cfg"), lockPath = env_.file("data.lock");
        kvt_test::writeFile(lockPath, ownerBytes(4711, other));
        struct utimbuf t {};
        t.actime = c.mtime;
        t.modtime = c.mtime;
        ASSERT_EQ(utime(lockPath.c_str(), &t), 0);
        MessageCapture capture;
        gen_lock_record* lock = nullptr;
        uint8_t error = 7;
        EXPECT_EQ(gen_lockfile(target.c_str(), &lock, 0, 60, &error), c.held);
        std::vector<std::string> want;
        if (c.warning) {
            std::string w = c.warning;
            w.replace(w.find("%s"), 2, lockPath);
            want.push_back(w);
        }
        EXPECT_EQ(capture.texts(), want);
        if (c.held) {
            EXPECT_EQ(gen_unlockfile(lock), 1);
        }
        unlink(lockPath.c_str());
    }
}

TEST_F(LockFileTest, AnotherProcessesHeldLockIsNeverBroken)
{
    const std::string target = env_.file("zone.cfg"), lockPath = env_.file("zone.lock");
    gen_lock_record* lock = nullptr;
    ASSERT_EQ(gen_lockfile_basic(target.c_str(), &lock, 0, -1), 1);
    // A 100000-second age; if age alone decided, even a stale age of 0 would break it.
    setAge(lockPath, now(), 100000);

    // A child with the same owner text, stale age 0: busy, nothing said,
    // nothing removed. Its exit releases nothing of ours either.
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        gen_lock_record* l = nullptr;
        uint8_t error = 7;
        int got = gen_lockfile(target.c_str(), &l, 0, 0, &error);
        // Packs the result and the error flag into one exit code, so 0 means both were 0.
        return got * 10 + error;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    // Nothing was printed on stderr, so the lock was not broken.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(pathExists(lockPath));

    // A child that inherited the lock and ends normally leaves it to us.
    r = kvt_test::runInChild([] { return 0; });
    EXPECT_TRUE(r.exited);
    EXPECT_TRUE(pathExists(lockPath));
    int fd = open(lockPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A new descriptor cannot get an exclusive flock on the file, so the parent's lock is still
    // held after the child's exit.
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "our lock was dropped";
    close(fd);

    EXPECT_EQ(gen_unlockfile(lock), 1);
    // After the release, another process can take the lock and free it again.
    r = kvt_test::runInChild([&] {
        gen_lock_record* l = nullptr;
        return gen_lockfile_basic(target.c_str(), &l, 0, -1) == 1 && gen_unlockfile(l) == 1 ? 0 : 1;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(LockFileTest, AProcessThatDiesHoldingALockLeavesAFileTheNextTakerBreaks)
{
    const std::string target = env_.file("zone.cfg"), lockPath = env_.file("zone.lock");
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        gen_lock_record* l = nullptr;
        if (gen_lockfile_basic(target.c_str(), &l, 0, -1) != 1) return 1;
        // The kernel drops the dead process's hold on the file, so only the owner record is left:
        // a dead pid on this machine.
        _exit(0);  // no exit handlers: the file stays behind
    });
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_TRUE(pathExists(lockPath));

    gen_lock_record* lock = nullptr;
    uint8_t error = 7;
    // A time-out of 0 and stale age -1, so only the dead-owner rule can break the file.
    ASSERT_EQ(gen_lockfile(target.c_str(), &lock, 0, -1, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(kvt_test::readFile(lockPath), ownerBytes(getpid(), gen_lock_owner_text()));
    EXPECT_EQ(gen_unlockfile(lock), 1);
    // The guard file used while breaking the lock is gone once the lock is released.
    EXPECT_FALSE(pathExists(env_.file("zone.lock.lock")));
}

TEST_F(LockFileTest, LocksThatCannotBeHadSetTheErrorFlagAndLeaveTheRecordAlone)
{
    gen_lock_record* const untouched = reinterpret_cast<gen_lock_record*>(0x1);
    {
        SCOPED_TRACE("missing directory");
        gen_lock_record* lock = untouched;
        uint8_t error = 0;
        MessageCapture capture;
        // Although the time-out is -1, with no limit, a missing directory fails at once. There is
        // no sleep and no message, and the record stays as it was.
        EXPECT_EQ(gen_lockfile(env_.file("no/such/dir/x.cfg").c_str(), &lock, -1, 60, &error), 0);
        EXPECT_EQ(error, 1);
        EXPECT_EQ(lock, untouched);
        EXPECT_TRUE(g_sleeps.empty());
        EXPECT_TRUE(capture.texts().empty());
    }
    {
        SCOPED_TRACE("old stale lock that is a directory");
        const std::string lockPath = env_.file("d.lock");
        // A directory where the lock file should be. At 1000 seconds old it is stale, but it
        // cannot be removed as a file.
        ASSERT_EQ(mkdir(lockPath.c_str(), 0755), 0);
        setAge(lockPath, now(), 1000);
        gen_lock_record* lock = untouched;
        uint8_t error = 0;
        MessageCapture capture;
        EXPECT_EQ(gen_lockfile(env_.file("d.cfg").c_str(), &lock, -1, 60, &error), 0);
        EXPECT_EQ(error, 1);
        EXPECT_EQ(lock, untouched);
        // The warning comes first, then the failure to remove, which carries the errno of that
        // failure.
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                       "Breaking lock on " + lockPath + ". It is more than 60 seconds old.\n",
                                       "Unable to remove stale lock file: " + lockPath + " (errno=21)"}));
        EXPECT_TRUE(g_sleeps.empty());
    }
}

// Runs fn in a child that has given up root, so that permission checks hold
// there even when the tests run as root (see unprivilegedUnavailable()).
kvt_test::ChildResult runUnprivileged(const std::function<int()>& fn)
{
    return kvt_test::runInChild([&] {
        if (!kvt_test::becomeUnprivileged()) return 90;
        return fn();
    });
}

TEST_F(LockFileTest, AStaleLockFileInAReadOnlyDirectoryIsAnError)
{
    const std::string unprivilegedMissing = kvt_test::unprivilegedUnavailable();
    if (!unprivilegedMissing.empty()) GTEST_SKIP() << unprivilegedMissing;
    const std::string dir = env_.file("ro");
    // Lets the unprivileged child reach the files inside the test directory.
    ASSERT_EQ(chmod(env_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string lockPath = dir + "/x.lock";
    kvt_test::writeFile(lockPath, "");
    setAge(lockPath, now(), 1000);
    // With the directory read-only, the stale file cannot be removed.
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    kvt_test::ChildResult r = runUnprivileged([&] {
        gen_lock_record* const untouched = reinterpret_cast<gen_lock_record*>(0x1);
        gen_lock_record* lock = untouched;
        uint8_t error = 0;
        MessageCapture capture;
        // A time-out of 5, yet the failure to remove the file returns at once with the error flag
        // set.
        if (gen_lockfile((dir + "/x.cfg").c_str(), &lock, 5, 60, &error) != 0) return 1;
        if (error != 1 || lock != untouched) return 2;
        if (capture.texts() !=
            std::vector<std::string>{"Breaking lock on " + lockPath + ". It is more than 60 seconds old.\n",
                                     "Unable to remove stale lock file: " + lockPath + " (errno=13)"})
            return 3;
        if (capture.messages().back().code != 4u) return 4;
        return 0;
    });
    // Gives back write permission before any ASSERT can return, so the directory can still be
    // cleaned up.
    chmod(dir.c_str(), 0755);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Only an existing lock file means "busy": every other failure to create
// the lock file is an error reported at once, without waiting.
TEST_F(LockFileTest, CreationFailuresOtherThanExistsAreErrorsAtOnce)
{
    ASSERT_EQ(chmod(env_.path().c_str(), 0755), 0);
    const std::string ro = env_.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    const std::string loop = env_.file("loop");
    // A link that points to itself; resolving any path through it fails with a loop of links.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        int32_t timeout;
        bool permissions;  // root would pass the permission check
    } cases[] = {
        {"read-only directory, one attempt", ro + "/x.cfg", 0, true},
        {"read-only directory, waiting without limit", ro + "/x.cfg", -1, true},
        {"name too long", env_.file(std::string(300, 'n') + ".cfg"), -1, false},
        {"loop of links", loop + "/x.cfg", -1, false},
        {"loop of links, time-out", loop + "/x.cfg", 5, false},
    };
    // Where root cannot give itself up, root runs the cases whose result
    // does not hang on permission bits, and the others are skipped.
    const std::string unprivilegedMissing = kvt_test::unprivilegedUnavailable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skipped here and reported at the end, after the other cases have run.
        if (c.permissions && !unprivilegedMissing.empty()) continue;
        kvt_test::ChildResult r = kvt_test::runInChild([&] {
            // Where root can be given up, it is, for every case.
            if (unprivilegedMissing.empty() && !kvt_test::becomeUnprivileged()) return 90;
            gen_lock_record* const untouched = reinterpret_cast<gen_lock_record*>(0x1);
            gen_lock_record* lock = untouched;
            uint8_t error = 0;
            MessageCapture capture;
            // Without the fix the waiting cases sleep on; stop them early.
            gen_lockfile_sleep_hook = [](uint32_t) -> int { _exit(70); };
            // Each case must return 0 with the error flag set and the record untouched; a sleep
            // would instead end the child with code 70.
            if (gen_lockfile(c.path.c_str(), &lock, c.timeout, -1, &error) != 0) return 1;
            if (error != 1) return 2;
            if (lock != untouched) return 3;
            return 0;
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    chmod(ro.c_str(), 0755);
    // Reported as a skip only after the cases that could run have passed.
    if (!unprivilegedMissing.empty())
        GTEST_SKIP() << "the read-only directory's cases: " << unprivilegedMissing;
}

TEST_F(LockFileTest, ExitReleasesEveryHeldLockAndStopsFreeing)
{
    const std::string a = env_.file("a.cfg"), b = env_.file("b");
    struct Case {
        const char* name;
        bool explicitCall;
    } cases[] = {{"handler called", true}, {"normal exit", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::ChildResult r = kvt_test::runInChild([&] {
            gen_lock_record *la = nullptr, *lb = nullptr;
            if (gen_lockfile_basic(a.c_str(), &la, 0, -1) != 1) return 1;
            if (gen_lockfile_basic(b.c_str(), &lb, 0, -1) != 1) return 2;
            // Returning lets the child end normally, so its exit path must release both locks.
            if (!c.explicitCall) return 0;
            gen_unlock_all_file_locks();
            // After every lock is released, the library's free hook is gen_discard_free, so
            // nothing is freed afterwards.
            if (gen_free_hook != gen_discard_free) return 3;
            if (pathExists(env_.file("a.lock")) || pathExists(env_.file("b.lock"))) return 4;
            // Nothing is freed from here on: leave without the leak report
            // an exit would make of every block released later.
            _exit(0);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(pathExists(env_.file("a.lock")));
        EXPECT_FALSE(pathExists(env_.file("b.lock")));
    }
}

TEST_F(LockFileTest, StepsAreRecordedInTheEventLog)
{
    const std::string target = env_.file("ev.cfg"), lockPath = env_.file("ev.lock");
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        unsetenv("KVT_RNE_DUMP_PATH");
        gen_lock_record *l = nullptr, *l2 = nullptr;
        if (gen_lockfile_basic(target.c_str(), &l, 0, -1) != 1) return 1;
        // A time-out of 1 on a lock this process already holds gives 10 logged sleeps, then "lock
        // failed".
        if (gen_lockfile_basic(target.c_str(), &l2, 1, -1) != 0) return 2;
        if (gen_unlockfile(l) != 1) return 3;
        gen_unlock_all_file_locks();
        const VARNE_ThreadLog* log = varne_peek_thread_log();
        if (!log) return 4;
        kvt_test::VarneLog read = kvt_test::readVarneMemory(log);
        if (!read.ok()) return 5;
        std::string out;
        for (const kvt_test::VarneRecord& e : read.events())
            if (e.category == "gen_lockfile") out += e.text + "|";
        // The child sends the collected events to the parent through stdout.
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
        _exit(0);  // nothing is freed any more: no leak report at exit
    });
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exitCode, 0);
    // Each attempt first logs the lock path. The first is followed by "locked", and the second by
    // its sleeps and failure.
    std::string want = lockPath + "|locked|" + lockPath + "|";
    for (int i = 0; i < 10; i++) want += "sleep|";
    want += "lock failed|unlocked|gen_unlock_all_file_locks: called|gen_unlock_all_file_locks: returning|";
    EXPECT_EQ(r.out, want);
}

}  // namespace
