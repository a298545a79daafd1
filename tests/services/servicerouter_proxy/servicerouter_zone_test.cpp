// Zone file: where it lives, what it must hold to name a running router,
// its lock, and the writer side.
#include "services/servicerouter_proxy/servicerouter_zone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_process.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// Copies a heap string returned by the zone functions into a std::string, with "<null>" standing
// for a null result, and frees the original through gen_free_hook so no test leaks it.
std::string takeText(char* s)
{
    std::string out = s ? s : "<null>";
    gen_free_hook(s);
    return out;
}

// A file in the temporary directory that the test environment set up.
std::string tmpFile(const std::string& name)
{
    // TMP is read at each call, so the path follows whichever TempDirEnv the running test has set
    // up.
    return std::string(getenv("TMP")) + "/" + name;
}

// Compared word for word against captured message texts, so its spelling must match the emitted
// text exactly.
const char* const kNullZoneError = "Non-IDE app attemp to call zoneNameToFileName";

// Null and empty zones both map to plain "svc"; a zone name is appended after an underscore.
// zoneNameToFileName returns a non-null zone unchanged and silently, but for a null zone it
// returns null and reports one message with code 3.
TEST(ZoneFile, PathIsSvcInTheTemporaryDirectoryWithTheZoneAppended)
{
    kvt_test::TempDirEnv env;
    EXPECT_EQ(takeText(zoneFilePath(nullptr)), tmpFile("svc"));
    EXPECT_EQ(takeText(zoneFilePath("")), tmpFile("svc"));
    EXPECT_EQ(takeText(zoneFilePath("A")), tmpFile("svc_A"));
    kvt_test::MessageCapture messages;
    EXPECT_EQ(takeText(zoneNameToFileName("A", "n", "/d", true)), "A");
    EXPECT_TRUE(messages.texts().empty());
    EXPECT_EQ(takeText(zoneNameToFileName(nullptr, "n", "/d", true)), "<null>");
    ASSERT_EQ(messages.texts(), std::vector<std::string>{kNullZoneError});
    EXPECT_EQ(messages.messages()[0].code, 3u);
}

// With TMP, TEMP and XDG_RUNTIME_DIR unset, the base falls back to TMPDIR plus "svc-<euid>", e.g.
// "/tmp/svc-1000" for euid 1000.
TEST(ZoneFile, WithoutTmpOrTempTheDirectoryIsPrivateToTheUser)
{
    kvt_test::TempDirEnv env;
    kvt_test::EnvVar tmp("TMP", nullptr);
    kvt_test::EnvVar temp("TEMP", nullptr);
    kvt_test::EnvVar tmpdir("TMPDIR", "/tmp");
    kvt_test::EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
    const std::string dir = takeText(zoneBaseDirectory());
    EXPECT_EQ(dir, "/tmp/svc-" + std::to_string(geteuid()));
    struct stat st {};
    // lstat rather than stat, so a symlink in that place would not pass as the directory.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // No permission bits may remain for group or others.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(takeText(zoneFilePath(nullptr)), dir + "/svc");
}

TEST(ZoneFile, PortIsGivenOnlyForALiveRouterProcess)
{
    kvt_test::TempDirEnv env;
    const std::string self = std::to_string(gen_getpid());
    const std::string dead = std::to_string(kvt_test::deadPid());
    struct Case {
        const char* label;
        const char* text;  // null: no file
        std::string pid;
        int32_t port;
    };
    // Each text gets the pid and a newline appended; only the first case, naming this live
    // process, yields its port, and every other case reads as 0.
    const Case cases[] = {
        {"own pid, port 4711", "Port = 4711\nPid = ", self, 4711},
        {"dead pid", "Port = 4711\nPid = ", dead, 0},
        {"no pid", "Port = 4711\n", "", 0},
        {"no port", "Pid = ", self, 0},
        {"not an attribute file", "Port = = {\n", "", 0},
        {"no file", nullptr, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = tmpFile("svc_Z");
        // Removes the previous case's file so that "no file" really finds none.
        unlink(path.c_str());
        if (c.text) kvt_test::writeFile(path, std::string(c.text) + c.pid + "\n");
        // Swallows whatever messages the failing reads emit, so they do not reach the test output.
        kvt_test::MessageCapture quiet;
        EXPECT_EQ(readZonePort("Z", nullptr, nullptr), c.port);
    }
}

// Mode 0644 is believed, world-writable 0666 is not, and a symlink is refused even when it points
// at a file that would be accepted.
TEST(ZoneFile, FileThatOthersCouldHavePlantedIsNotBelieved)
{
    kvt_test::TempDirEnv env;
    const std::string path = tmpFile("svc_Z");
    kvt_test::writeFile(path, "Port = 4711\nPid = " + std::to_string(gen_getpid()) + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(readZonePort("Z", nullptr, nullptr), 4711);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(readZonePort("Z", nullptr, nullptr), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string link = tmpFile("svc_L");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(readZonePort("L", nullptr, nullptr), 0);
}

// Each null-zone read emits the null-zone message once, so two reads give exactly two.
TEST(ZoneFile, NullZoneReadsTheFileWithoutZoneAndReportsEachLookUp)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(tmpFile("svc"), "Port = 99\nPid = " + std::to_string(gen_getpid()) + "\n");
    kvt_test::MessageCapture messages;
    EXPECT_EQ(readZonePort(nullptr, nullptr, nullptr), 99);
    EXPECT_EQ(readZonePort(nullptr, nullptr, nullptr), 99);
    const std::vector<std::string> texts = messages.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kNullZoneError), 2);
}

// Releasing a lock that was never taken reports success; taking one creates "svc_Z.lock" and
// releasing removes it.
TEST(ZoneFile, LockIsTakenAndReleasedAndAnUntakenOneReleasesAsTrue)
{
    kvt_test::TempDirEnv env;
    ServiceRouterZoneLock never;
    EXPECT_TRUE(unlockZone(&never));
    ServiceRouterZoneLock lock;
    ASSERT_TRUE(lockZone(&lock, "Z", nullptr, nullptr));
    EXPECT_TRUE(lock.held);
    EXPECT_TRUE(kvt_test::pathExists(tmpFile("svc_Z.lock")));
    EXPECT_TRUE(unlockZone(&lock));
    EXPECT_FALSE(lock.held);
    EXPECT_FALSE(kvt_test::pathExists(tmpFile("svc_Z.lock")));
}

TEST(ZoneFile, WriterRecordsThisProcessAndRemoveDeletesTheFile)
{
    kvt_test::TempDirEnv env;
    kvt_test::MessageCapture quiet;
    {
        ZoneFileWriter writer(4711, "W", nullptr, nullptr);
        EXPECT_TRUE(writer.written());
        EXPECT_EQ(readZonePort("W", nullptr, nullptr), 4711);
        bool stale = true;
        ASSERT_TRUE(writer.lock(&stale));
        EXPECT_FALSE(stale);
        // A second lock nests: the first unlock keeps the lock file and only the second removes
        // it.
        EXPECT_TRUE(writer.lock(nullptr));
        EXPECT_TRUE(writer.unlock());
        EXPECT_TRUE(kvt_test::pathExists(tmpFile("svc_W.lock")));
        EXPECT_TRUE(writer.unlock());
        EXPECT_FALSE(kvt_test::pathExists(tmpFile("svc_W.lock")));
        writer.remove();
    }
    EXPECT_FALSE(kvt_test::pathExists(tmpFile("svc_W")));
    // Runs after the writer has removed the file, checking that a missing file is handled quietly.
    removeZoneFile("W", nullptr, nullptr);  // a missing file is no error
    EXPECT_EQ(readZonePort("W", nullptr, nullptr), 0);
}

}  // namespace
