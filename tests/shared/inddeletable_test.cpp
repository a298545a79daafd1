// Per-session deletable data: the two directories, entry directories, data
// files and their records, clean-up by owner and collection.
#include "shared/inddeletable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_host.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::deadPid;
using kvt_test::MessageCapture;
using kvt_test::pathExists;
using kvt_test::TempDirEnv;

// ASSERT_EQ inside a void helper returns only from this helper on failure, so the calling test
// carries on; the 0755 mode is still filtered by the umask.
void makeDir(const std::string& p)
{
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
}

// Builds one data-file record as the library stores it: the length as four bytes, least
// significant first, then the bytes themselves. For example, "ab" becomes 02 00 00 00 'a' 'b'.
std::string record(const std::string& data)
{
    std::string b;
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; i++) b += static_cast<char>((n >> (8 * i)) & 0xFF);
    return b + data;
}

// Takes an array of records whose lengths the test knows.
std::vector<std::string> takeRecords(char** records, int32_t count, const std::vector<size_t>& lengths)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; i++) {
        // Records are not read up to a terminator, so each one needs its length from the test. A
        // record past the end of lengths compares as empty, which makes a count mismatch show up
        // in the comparison.
        const size_t len = static_cast<size_t>(i) < lengths.size() ? lengths[static_cast<size_t>(i)] : 0;
        out.emplace_back(records[i], len);
        // Each record and then the array are freed through gen_free_hook, so callers must not
        // touch the pointers after this returns.
        gen_free_hook(records[i]);
    }
    gen_free_hook(records);
    return out;
}

// Library state for deletable data and directory iteration is reset before and after every test,
// so directory paths it works out in one test do not carry into the next.
class DeletableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gen_deletable_reset_for_testing();
        gen_diriter_reset_for_testing();
        user_ = kvt_test::takeString(gen_getusername());
        tmp_ = getenv("TMP");
        // The expected deletable directory is built from TMP and the user name, ending in a
        // separator, and the tests compare the library's paths against it.
        dir_ = tmp_ + "/KVTSD_" + user_ + "/";
    }
    void TearDown() override
    {
        gen_deletable_reset_for_testing();
        gen_diriter_reset_for_testing();
    }

    // env_ is built with the fixture, before SetUp runs, so TMP already names its directory when
    // SetUp reads it.
    TempDirEnv env_;
    std::string user_;
    std::string tmp_;  // the temporary directory TempDirEnv chose
    std::string dir_;
};

TEST_F(DeletableTest, DirectoriesLieInTheTemporaryDirectoryAndEndWithASeparator)
{
    EXPECT_STREQ(gen_deletable_prefix(), "KVTSD_");
    EXPECT_EQ(std::string(gen_get_deletable_dir()), dir_);
    EXPECT_EQ(std::string(gen_get_session_data_dir()),
              tmp_ + "/KVTSessionData_" + gen_gethostname() + "_" + user_ + "/");
    struct Case {
        std::string path;
        bool in;
    } cases[] = {
        {dir_ + "4711_1", true},
        {dir_ + "4711_1/deeper/file", true},
        {tmp_ + "/KVTSD_" + user_ + "x/a", false},
        {env_.file("other"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(gen_is_in_deletable_dir(c.path.c_str()), c.in);
    }
    EXPECT_FALSE(gen_is_in_deletable_dir(nullptr));
}

// Stands in for gen_tmpdir_hook and finds no temporary directory, so every path built from it
// fails.
const char* noTmpDir(const char*)
{
    return nullptr;
}

TEST_F(DeletableTest, WithoutATemporaryDirectoryEveryOperationFailsWithItsMessage)
{
    kvt_test::ScopedHook<decltype(gen_tmpdir_hook)> tmpdir(gen_tmpdir_hook, noTmpDir);
    const std::string noDir = "Internal error: Could not find KVT user directory.";
    struct Case {
        const char* name;
        std::function<bool()> run;  // true when it failed as it should
        std::vector<std::string> messages;
    };
    // Only making a directory and setting data report the missing directory; the other calls fail
    // without a message, and clean-up returns true because nothing is there.
    const Case cases[] = {
        {"make directory", [] { return gen_make_deletable_tmpdir("trace", 0755) == nullptr; }, {noDir}},
        {"set data", [] { return gen_set_deletable_data("n", 1, "x") == -1; }, {noDir}},
        {"remove item", [] { return gen_remove_deletable_data_item("n", 1, "x") == -1; }, {}},
        {"remove data", [] { return gen_remove_deletable_data("n") == -1; }, {}},
        {"collect",
         [] {
             // n starts at 7 so that the case shows collection writes 0 even when it fails.
             int32_t n = 7;
             return gen_collect_deletable_data("n", &n) == nullptr && n == 0;
         },
         {}},
        {"process", [] { return gen_process_deletable_data("n", nullptr) == 0; }, {}},
        {"in the directory", [] { return !gen_is_in_deletable_dir("/tmp/x"); }, {}},
        {"directories", [] { return !gen_get_deletable_dir() && !gen_get_session_data_dir(); }, {}},
        {"clean-up has nothing to do", [] { return gen_clean_deletable_dirs(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        EXPECT_TRUE(c.run());
        EXPECT_EQ(capture.texts(), c.messages);
        // Every captured message must carry code 3, whatever its text.
        for (const auto& m : capture.messages()) EXPECT_EQ(m.code, 3u);
    }
}

TEST_F(DeletableTest, EntryDirectoriesShareOneCounterAndHoldTheMarker)
{
    makeDir(dir_);
    // A directory already named with counter 3 makes the library skip that number. The counter is
    // shared across names and pids, and a null name leaves the name part out.
    makeDir(dir_ + "4711_trace_3");
    struct Case {
        const char* name;
        int32_t pid;
        std::string want;
    } cases[] = {
        {"trace", 4711, "4711_trace_1"}, {"trace", 4711, "4711_trace_2"},
        {"trace", 4711, "4711_trace_4"},  // 3 exists already
        {nullptr, 4711, "4711_5"},       {"x", -1, std::to_string(getpid()) + "_x_6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // A pid of -1 stands for the current process, as the last case's expected name shows.
        char* p = gen_make_deletable_tmpdir_pid(c.name, 0750, c.pid);
        ASSERT_NE(p, nullptr);
        const std::string path = kvt_test::takeString(p);
        EXPECT_EQ(path, dir_ + c.want);
        EXPECT_TRUE(pathExists(path + "/dont_delete"));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(
            st.st_mode & 0777, 0750u & ~[] {
                mode_t m = umask(0);
                umask(m);
                return m;
            }());
    }
    EXPECT_FALSE(pathExists(tmp_ + "/KVTSD_" + user_ + "_.lock")) << "the directory lock stays";
    // The marker is a file named ALTERNATE_PID_<pid> inside the entry directory; a directory that
    // does not exist makes the call return false.
    EXPECT_TRUE(gen_add_alternate_pid((dir_ + "4711_trace_1").c_str(), 99));
    EXPECT_TRUE(pathExists(dir_ + "4711_trace_1/ALTERNATE_PID_99"));
    EXPECT_FALSE(gen_add_alternate_pid(env_.file("missing").c_str(), 99));
}

TEST_F(DeletableTest, DataFileRecordsAreReadWhereTheyAreWhole)
{
    const std::string path = env_.file("DATA_PID_1_n_");
    std::string hostile = record("ab");
    // These four bytes read as the length 0x7FFFFFFF, far more than the file holds, so reading
    // must stop after "ab" rather than trust it.
    hostile += std::string("\xFF\xFF\xFF\x7F", 4) + "rest";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"three records", record("one") + record("") + record("three"), {"one", "", "three"}},
        {"seven records grow the array",
         record("1") + record("2") + record("3") + record("4") + record("5") + record("6") + record("7"),
         {"1", "2", "3", "4", "5", "6", "7"}},
        {"length cut short", record("ab") + std::string("\x02\x00", 2), {"ab"}},
        {"data cut short", record("ab") + record("abcdef").substr(0, 7), {"ab"}},
        {"length far past the end", hostile, {"ab"}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::writeFile(path, c.bytes);
        std::vector<size_t> lengths;
        for (const std::string& r : c.records) lengths.push_back(r.size());
        int32_t n = -1;
        char** recs = gen_read_deletable_data_file(path.c_str(), &n, false);
        EXPECT_EQ(n, static_cast<int32_t>(c.records.size()));
        EXPECT_EQ(recs == nullptr, c.records.empty());
        EXPECT_EQ(takeRecords(recs, n, lengths), c.records);
        EXPECT_TRUE(pathExists(path));
        // Reading again with true deletes the file after reading, which leaves the path free for
        // the next case.
        recs = gen_read_deletable_data_file(path.c_str(), &n, true);
        takeRecords(recs, n, lengths);
        EXPECT_FALSE(pathExists(path));
    }
    int32_t n = -1;
    // After the loop the file is gone, so reading gives null with n set to 0.
    EXPECT_EQ(gen_read_deletable_data_file(path.c_str(), &n, false), nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(DeletableTest, WrittenDataIsCollectedOnlyOnceItsWriterHasEnded)
{
    const int32_t dead = deadPid();
    // The parent process is still running, so its pid serves as a writer that has not ended.
    const int32_t live = static_cast<int32_t>(getppid());
    ASSERT_EQ(gen_set_deletable_data_pid("trace", 3, "one", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("trace", 3, "two", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("trace", 5, "three", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("trace", 4, "live", live), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("my_data", 5, "under", dead), 0);
    ASSERT_EQ(gen_set_deletable_data("trace", 3, "own"), 0);
    const std::string deadFile = dir_ + "DATA_PID_" + std::to_string(dead) + "_trace_";
    const std::string liveFile = dir_ + "DATA_PID_" + std::to_string(live) + "_trace_";
    EXPECT_EQ(kvt_test::readFile(deadFile), record("one") + record("two") + record("three"));

    struct Case {
        const char* name;
        std::vector<std::string> want;  // in directory order
    } cases[] = {
        {"TRACE", {"one", "two", "three", "own"}},
        {"trace", {}},
        {"my_data", {"under"}},
    };
    // Directory order is byte order: the dead writer's id and ours compare
    // in a way the test fixes here.
    std::vector<std::string> first = {"one", "two", "three"};
    // Decimal ids compare as strings: for example, our id 123 sorts before a dead id of 45, so
    // "own" comes first.
    if (std::to_string(getpid()) < std::to_string(dead))
        first.insert(first.begin(), "own");
    else
        first.push_back("own");
    cases[0].want = first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> lengths;
        for (const std::string& r : c.want) lengths.push_back(r.size());
        int32_t n = -1;
        // A second collection of "trace" finds nothing, because the first one consumed the files
        // it read.
        char** recs = gen_collect_deletable_data(c.name, &n);
        EXPECT_EQ(takeRecords(recs, n, lengths), c.want);
    }
    EXPECT_FALSE(pathExists(deadFile));
    // The live writer's file is left whole.
    EXPECT_EQ(kvt_test::readFile(liveFile), record("live"));
}

TEST_F(DeletableTest, RemovingOneRecordRewritesOrDeletesTheFile)
{
    const std::string file = dir_ + "DATA_PID_" + std::to_string(getpid()) + "_n_";
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::string remove;
        int result;
        std::vector<std::string> after;  // empty: the file is gone
    };
    // Only the first equal record goes, and equality needs the same length as well as the same
    // bytes. Removing the last record deletes the file, and a miss returns -1 and leaves the file
    // as it was.
    const Case cases[] = {
        {"only record", {"a"}, "a", 0, {}},
        {"first of two", {"a", "bb"}, "a", 0, {"bb"}},
        {"middle of three, twins", {"x", "dup", "dup"}, "dup", 0, {"x", "dup"}},
        {"same bytes, other length", {"abc"}, "ab", -1, {"abc"}},
        {"no match", {"a", "b"}, "c", -1, {"a", "b"}},
        {"empty record", {"a", ""}, "", 0, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no file, so records from the previous case do not mix in.
        unlink(file.c_str());
        for (const std::string& r : c.before)
            ASSERT_EQ(gen_set_deletable_data("n", static_cast<int32_t>(r.size()), r.data()), 0);
        EXPECT_EQ(gen_remove_deletable_data_item("n", static_cast<int32_t>(c.remove.size()), c.remove.data()),
                  c.result);
        std::string want;
        for (const std::string& r : c.after) want += record(r);
        EXPECT_EQ(pathExists(file), !c.after.empty());
        EXPECT_EQ(kvt_test::readFile(file), want);
    }
    EXPECT_EQ(gen_remove_deletable_data_item("none", 1, "a"), -1);
    // A negative length is rejected.
    EXPECT_EQ(gen_set_deletable_data("n", -1, "a"), -1);
    EXPECT_EQ(gen_remove_deletable_data("n"), 0);
    EXPECT_FALSE(pathExists(file));
    // Once the file is gone, removing the data again returns -1.
    EXPECT_EQ(gen_remove_deletable_data("n"), -1);
}

TEST_F(DeletableTest, DataFileThatCannotBeOpenedIsAnError)
{
    makeDir(dir_);
    const std::string path = dir_ + "DATA_PID_" + std::to_string(getpid()) + "_d_";
    // A directory standing at the data file's path makes the open fail; the message carries the
    // system error text.
    makeDir(path);
    MessageCapture capture;
    EXPECT_EQ(gen_set_deletable_data("d", 1, "x"), -1);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Internal error: Data file '" + path +
                                                         "' could not be opened: Is a directory"}));
}

// Ignores the record; it is passed only so that the returned count can be checked.
void countRecord(char* r)
{
    static_cast<void>(r);
}

TEST_F(DeletableTest, ProcessingHandsOverTheRecordsOfBothDirectories)
{
    const int32_t dead = deadPid();
    ASSERT_EQ(gen_set_deletable_data_pid("p", 2, "r1", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("p", 2, "r2", dead), 0);
    const std::string session = gen_get_session_data_dir();
    makeDir(session);
    kvt_test::writeFile(session + "DATA_PID_" + std::to_string(dead) + "_p_", record("s1"));
    kvt_test::writeFile(session + "DATA_PID_" + std::to_string(dead) + "_other_", record("o"));
    // The callback is a plain function pointer, so the lambda cannot capture; it writes to a
    // static vector instead. It copies two bytes because every record here is two long and the
    // callback gets no length.
    static std::vector<std::string> seen;
    seen.clear();
    // Only files named for "p" are handed over, first from the deletable directory and then from
    // the session directory, and the call returns how many records it passed on.
    EXPECT_EQ(gen_process_deletable_data("p", [](char* r) { seen.emplace_back(r, 2); }), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2", "s1"}));
    // The deletable directory is removed once processing has emptied it.
    EXPECT_FALSE(pathExists(dir_)) << "emptied directory stays";
    EXPECT_TRUE(pathExists(session + "DATA_PID_" + std::to_string(dead) + "_other_"));
    EXPECT_EQ(gen_process_deletable_data_in(session.c_str(), "other", countRecord), 1);
    // The session directory goes as well once its last data file has been processed.
    EXPECT_FALSE(pathExists(session));
}

TEST_F(DeletableTest, CleanUpRemovesWhatBelongsToEndedOwners)
{
    const std::string dead = std::to_string(deadPid());
    const std::string live = std::to_string(getppid());
    const std::string me = std::to_string(getpid());
    makeDir(dir_);
    struct Entry {
        std::string name;
        bool directory;
        std::string inside;  // a file made in a directory entry, or ""
        bool stays;
    };
    // Directories of ended owners go unless an ALTERNATE_PID file names a live process. Entries
    // with this process's own id go too, and so does anything with no number at the front.
    // DATA_PID_ files stay whatever their owner, and so do PID_ and leading-underscore names that
    // carry a live id.
    const std::vector<Entry> entries = {
        {dead + "_trace_1", true, "dont_delete", false},
        {dead + "_alt_2", true, "ALTERNATE_PID_" + live, true},
        {dead + "_altdead_3", true, "ALTERNATE_PID_" + dead, false},
        {dead + "_altself_4", true, "ALTERNATE_PID_" + me, false},
        {live + "_trace_1", true, "dont_delete", true},
        {me + "_own_1", true, "dont_delete", false},
        {"scratch", false, "", false},
        {"scratchdir", true, "file", false},
        {"PID_" + dead + "_x", false, "", false},
        {"PID_" + live, false, "", true},
        {"_" + live + "_lead", false, "", true},
        {"DATA_PID_" + dead + "_n_", false, "", true},
        {"DATA_PID_", false, "", true},
    };
    for (const Entry& e : entries) {
        const std::string p = dir_ + e.name;
        if (e.directory) {
            makeDir(p);
            if (!e.inside.empty()) kvt_test::writeFile(p + "/" + e.inside, "");
        } else {
            kvt_test::writeFile(p, "x");
        }
    }
    EXPECT_TRUE(gen_clean_deletable_dir(dir_.c_str()));
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(pathExists(dir_ + e.name), e.stays);
    }
    std::vector<std::string> left;
    for (const Entry& e : entries)
        if (e.stays) left.push_back(e.name);
    // Clean-up leaves no lock file behind.
    EXPECT_FALSE(pathExists(tmp_ + "/KVTSD_" + user_ + "_.lock"));

    // Once only ended owners' entries are left, the directory goes too.
    for (const std::string& n : left) std::filesystem::remove_all(dir_ + n);
    makeDir(dir_ + dead + "_late_9");
    EXPECT_TRUE(gen_clean_deletable_dirs());
    EXPECT_FALSE(pathExists(dir_));
}

TEST_F(DeletableTest, CleanUpRefusesTheRootAndAnEmptyName)
{
    struct Case {
        const char* dir;
        bool result;
    } cases[] = {{nullptr, true}, {"", false}, {"/", false}, {"/no/such/dir", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir ? c.dir : "null");
        EXPECT_EQ(gen_clean_deletable_dir(c.dir), c.result);
    }
}

TEST(DeletableOwner, OwnerIdIsTheFirstPartAfterThePrefix)
{
    struct Case {
        const char* name;
        bool has_owner;
        int32_t pid;
    } cases[] = {
        {"4711_trace_1", true, 4711},
        {"4711", true, 4711},
        {"DATA_PID_12_n_", true, 12},
        {"PID_34", true, 34},
        {"PID_", false, 0},
        {"DATA_PID_", false, 0},
        {"__56_x", true, 56},
        {"scratch", true, 0},
        {"12ab_x", true, 12},
        {"99999999999999_x", true, INT32_MAX},
        {"999999999999999999999999999_x", true, INT32_MAX},
        {"2147483648", true, INT32_MAX},
        {"2147483647", true, INT32_MAX},
        {"0x10_x", true, 0},
        {"010_x", true, 10},
        {" 5_x", true, 0},
        {"-5_x", true, 0},
        {"+5_x", true, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // has starts opposite to the expected value, so the check proves the call writes it.
        bool has = !c.has_owner;
        // errno is cleared beforehand so that any value the call sets shows up.
        errno = 0;
        EXPECT_EQ(gen_deletable_owner_pid(c.name, &has), c.pid);
        EXPECT_EQ(has, c.has_owner);
        EXPECT_EQ(errno, 0);  // an overflowing id is saturated, not reported
    }
    EXPECT_EQ(kvt_test::takeString(gen_deletable_data_name("trace", 2147483647)),
              "DATA_PID_2147483647_trace_");
}

}  // namespace
