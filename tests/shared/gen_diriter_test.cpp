// Directory iteration, the temporary directory, free names, file times and
// same-file tests.
#include "shared/gen_diriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "support/test_support.h"

namespace {

using kvt_test::CwdGuard;
using kvt_test::EnvVar;
using kvt_test::takeString;

void makeDir(const std::string& p)
{
    // ASSERT_EQ in a void helper only ends this helper, not the calling test, so a failed mkdir is
    // reported with the path and the test goes on.
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
}

void touch(const std::string& p)
{
    // Creates an empty file at p; the directory and name tests only need the entry to exist.
    kvt_test::writeFile(p, "");
}

// Every test starts with no cached temporary directory, a fresh counter and
// the process id 0x1234.
struct DirFixture : testing::Test {
    kvt_test::TempDirEnv env;
    DirFixture()
    {
        // gen_gettmpdir keeps its answer and the name counter keeps counting between calls, so
        // without this reset one test's directory or counter would carry into the next.
        gen_diriter_reset_for_testing();
        // Pinning the pid makes the expected names fixed: 0x1234 is 4660 = 4·1024 + 17·32 + 20,
        // which in base 32 (0-9 then a-v) is "4hk", padded to "00004hk" in gen_tempname names.
        gen_tempname_set_pid_for_testing(0x1234);
    }
    // Resetting again on teardown keeps a cached directory inside this test's temporary tree from
    // reaching later tests.
    ~DirFixture() override { gen_diriter_reset_for_testing(); }
    // The temporary directory of the test environment (TMP).
    std::string tmp() const { return env.file("tmp"); }
};

// ---- iteration ----------------------------------------------------------------------

std::vector<std::string> walk(const std::string& dir, int skipFiles, const char* pattern, int skipDirs,
                              int skipDots, int skipVcs)
{
    gen_diriter it;
    std::vector<std::string> names;
    // A sentinel entry instead of an empty list, so a failed open shows as a visible mismatch in
    // the case comparison.
    if (!gen_diriter_open(&it, dir.c_str())) return {"<not opened>"};
    gen_diriter_set_filter(&it, skipFiles, pattern);
    gen_diriter_set_options(&it, skipDirs, skipDots, skipVcs);
    while (const char* n = gen_diriter_next(&it)) {
        std::string name = n;
        // "." must carry the directory itself as its path; ".." is left unchecked, and every other
        // entry's path is the directory joined with its name.
        if (name == ".") {
            EXPECT_EQ(std::string(it.path), dir);
        } else if (name != "..") {
            EXPECT_EQ(std::string(it.path), dir + "/" + name);
        }
        // Directories get a trailing "/" so the expectations tell them apart; "link" shows as
        // "link/", so is_directory follows a symlink to its target.
        names.push_back(name + (it.is_directory ? "/" : ""));
    }
    // When next returns null, name and path are already cleared before close is called.
    EXPECT_EQ(it.name, nullptr);
    EXPECT_EQ(it.path, nullptr);
    gen_diriter_close(&it);
    // Close also clears the directory handle.
    EXPECT_EQ(it.directory, nullptr);
    return names;
}

TEST_F(DirFixture, FiltersAndOptions)
{
    std::string d = env.file("tree");
    makeDir(d);
    // "b.C" and "e.cc" test the extension match: the cases expect "b.C" under pattern "c", so case
    // is ignored, while "e.cc" never matches.
    for (const char* f : {"a.c", "b.C", "d.h", "noext", "e.cc"}) touch(d + "/" + f);
    // "x.c" is a directory with a matching extension, and "CVS" and ".svn" are what skipVcs hides.
    for (const char* sub : {"x.c", "CVS", ".svn", "sub"}) makeDir(d + "/" + sub);
    ASSERT_EQ(symlink("sub", (d + "/link").c_str()), 0);
    ASSERT_EQ(symlink("a.c", (d + "/lnk.c").c_str()), 0);

    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        int skipFiles;
        const char* pattern;
        int skipDirs, skipDots, skipVcs;
        V expected;
    } cases[] = {
        {"files of one extension", 0, "c", 1, 1, 1, {"a.c", "b.C", "lnk.c"}},
        {"pattern with dot", 0, ".c", 1, 1, 1, {"a.c", "b.C", "lnk.c"}},
        {"directories only", 1, nullptr, 0, 1, 1, {"link/", "sub/", "x.c/"}},
        {"with version control", 1, nullptr, 0, 1, 0, {".svn/", "CVS/", "link/", "sub/", "x.c/"}},
        {"with dot entries", 1, nullptr, 0, 0, 1, {"./", "../", "link/", "sub/", "x.c/"}},
        {"everything",
         0,
         nullptr,
         0,
         0,
         0,
         {"./", "../", ".svn/", "CVS/", "a.c", "b.C", "d.h", "e.cc", "link/", "lnk.c", "noext", "sub/",
          "x.c/"}},
    };
    // Every expected list is in byte order ("." before "C" before "a"), so EXPECT_EQ on the
    // vectors also requires the iterator to return entries sorted that way.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(d, c.skipFiles, c.pattern, c.skipDirs, c.skipDots, c.skipVcs), c.expected);
    }
}

TEST_F(DirFixture, OpenRefusesWhatIsNoDirectory)
{
    touch(env.file("file"));
    gen_diriter it;
    EXPECT_EQ(gen_diriter_open(&it, env.file("file").c_str()), 0);
    // After a failed open, next yields null instead of stepping a half-made iterator.
    EXPECT_EQ(gen_diriter_next(&it), nullptr);
    EXPECT_EQ(gen_diriter_open(&it, env.file("missing").c_str()), 0);
    // A null and an empty name are both refused like a missing directory.
    EXPECT_EQ(gen_diriter_open(&it, nullptr), 0);
    EXPECT_EQ(gen_diriter_open(&it, ""), 0);
    gen_diriter_close(&it);

    // A directory removed between opening and the first step ends the walk.
    std::string gone = env.file("gone");
    makeDir(gone);
    ASSERT_EQ(gen_diriter_open(&it, gone.c_str()), 1);
    // The directory is removed only after a successful open, to test that the first step copes
    // with it vanishing.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(gen_diriter_next(&it), nullptr);
    // A second call still yields null, so the walk stays ended once it has ended.
    EXPECT_EQ(gen_diriter_next(&it), nullptr);
    gen_diriter_close(&it);
}

TEST_F(DirFixture, ListingsAreSortedAndGrow)
{
    std::string two = env.file("two");
    makeDir(two);
    touch(two + "/b");
    touch(two + "/a");
    char** list = nullptr;
    // The count of 4 is two files plus the two leading entries: the directory itself and its
    // parent. All are full paths, and the array ends with a null entry.
    ASSERT_EQ(gen_dir_list(two.c_str(), &list), 4);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++) got.push_back(takeString(list[i]));
    EXPECT_EQ(list[4], nullptr);
    gen_free_hook(list);
    EXPECT_EQ(got, (std::vector<std::string>{two, env.path(), two + "/a", two + "/b"}));

    std::string many = env.file("many");
    makeDir(many);
    std::vector<std::string> expected = {many, env.path()};
    std::vector<std::string> names;
    // 7919 mod 1000 is 919, which is coprime to 1000, so i·919 mod 1000 gives 40 distinct names
    // for i in 0..39, for example f0, f919, f838. They are then sorted as strings, so f103
    // precedes f2.
    for (int i = 39; i >= 0; i--) names.push_back("f" + std::to_string(i * 7919 % 1000));
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        touch(many + "/" + n);
        expected.push_back(many + "/" + n);
    }
    // 40 files plus the directory and its parent make 42.
    ASSERT_EQ(gen_dir_list(many.c_str(), &list), 42);
    got.clear();
    for (int i = 0; list[i]; i++) got.push_back(takeString(list[i]));
    gen_free_hook(list);
    EXPECT_EQ(got, expected);

    // With a null out pointer the entries are still counted.
    EXPECT_EQ(gen_dir_list(many.c_str(), nullptr), 42);
    // A non-null junk value checks that a failed listing writes null into the out pointer rather
    // than leaving it as it was.
    list = reinterpret_cast<char**>(&got);
    EXPECT_EQ(gen_dir_list(env.file("missing").c_str(), &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(DirFixture, FindFile)
{
    std::string root = env.file("r");
    makeDir(root);
    makeDir(root + "/a");
    makeDir(root + "/b");
    makeDir(root + "/b/deep");
    makeDir(root + "/target.txt");  // a directory of the name never matches
    touch(root + "/b/deep/target.txt");
    touch(root + "/b/target.txt");
    touch(root + "/top.txt");

    // With the last argument 0 only the root itself is searched.
    EXPECT_EQ(takeString(gen_find_file(root.c_str(), "top.txt", 0, 0)), root + "/top.txt");
    // The only "target.txt" in the root is a directory, and without descending the files below are
    // not reached.
    EXPECT_EQ(takeString(gen_find_file(root.c_str(), "target.txt", 0, 0)), "<null>");
    // Depth first in listing order, each directory tested before its
    // subdirectories; a directory of the name never matches.
    EXPECT_EQ(takeString(gen_find_file(root.c_str(), "target.txt", 0, 1)), root + "/b/target.txt");
    // A name containing a slash is not matched against a path below the root; only entry names are
    // compared.
    EXPECT_EQ(takeString(gen_find_file(root.c_str(), "b/target.txt", 0, 1)), "<null>");
    EXPECT_EQ(takeString(gen_find_file(root.c_str(), "none", 0, 1)), "<null>");
}

// ---- file times -------------------------------------------------------------------------

TEST_F(DirFixture, FileTimes)
{
    std::string a = env.file("a"), b = env.file("b"), c = env.file("c");
    touch(a);
    touch(b);
    touch(c);
    // utimbuf is {actime, modtime}, so a is modified at 2000 and b at 1500, both accessed at 1000.
    struct utimbuf ta = {1000, 2000};
    struct utimbuf tb = {1000, 1500};
    ASSERT_EQ(utime(a.c_str(), &ta), 0);
    ASSERT_EQ(utime(b.c_str(), &tb), 0);
    std::string missing = env.file("missing");
    // Only modification times are compared: 1 when strictly newer, 0 when equal or older, -1 when
    // the first file is missing, and 1 when only the second is missing.
    EXPECT_EQ(gen_file_newer(a.c_str(), b.c_str()), 1);
    EXPECT_EQ(gen_file_newer(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(gen_file_newer(a.c_str(), a.c_str()), 0);
    EXPECT_EQ(gen_file_newer(missing.c_str(), a.c_str()), -1);
    EXPECT_EQ(gen_file_newer(a.c_str(), missing.c_str()), 1);
    // The comparison is strict: 2000 is newer than 1999 but not newer than 2000.
    EXPECT_EQ(gen_file_newer_than(a.c_str(), 1999), 1);
    EXPECT_EQ(gen_file_newer_than(a.c_str(), 2000), 0);
    EXPECT_EQ(gen_file_newer_than(missing.c_str(), 0), -1);

    // The sentinel errno checks that a failed copy of times leaves errno as the caller set it.
    errno = 1234;
    EXPECT_EQ(gen_copy_file_times(a.c_str(), c.c_str()), 0);
    EXPECT_EQ(gen_copy_file_times(missing.c_str(), c.c_str()), -1);
    EXPECT_EQ(errno, 1234);
    struct stat st;
    ASSERT_EQ(stat(c.c_str(), &st), 0);
    // c takes both times of a: modification 2000 and access 1000.
    EXPECT_EQ(st.st_mtime, 2000);
    EXPECT_EQ(st.st_atime, 1000);

    errno = 4321;
    // Like the copy, the existence test never changes errno, and a null name counts as absent.
    EXPECT_EQ(gen_exists_quiet(a.c_str()), 1);
    EXPECT_EQ(gen_exists_quiet(missing.c_str()), 0);
    EXPECT_EQ(gen_exists_quiet(nullptr), 0);
    EXPECT_EQ(errno, 4321);
}

// ---- temporary directory ---------------------------------------------------------------------

TEST_F(DirFixture, TemporaryDirectoryChoice)
{
    std::string t1 = env.file("t1"), t2 = env.file("t2"), t3 = env.file("t3"), fb = env.file("fb");
    for (const std::string& d : {t1, t2, t3, fb}) makeDir(d);
    std::string fb2 = env.file("fb2");
    makeDir(fb2);
    struct Case {
        const char* name;
        const char* tmp;
        const char* temp;
        const char* tmpdir;
        const char* fallback;
        std::string expected;
    } cases[] = {
        {"TMP first", t1.c_str(), t2.c_str(), t3.c_str(), fb.c_str(), t1},
        {"TEMP next", nullptr, t2.c_str(), t3.c_str(), fb.c_str(), t2},
        {"empty TMP is unset", "", t2.c_str(), nullptr, nullptr, t2},
        {"missing TMP skipped", "/nonexistent/dir", t2.c_str(), nullptr, nullptr, t2},
        {"TMPDIR", nullptr, nullptr, t3.c_str(), fb.c_str(), t3},
        {"fallback", nullptr, nullptr, nullptr, fb.c_str(), fb},
        {"nothing set", nullptr, nullptr, nullptr, nullptr, "/tmp"},
        {"missing fallback", nullptr, nullptr, nullptr, "/nonexistent/dir", "/tmp"},
    };
    // The order tried is TMP, TEMP, TMPDIR, the fallback, then "/tmp". An empty value or a
    // directory that does not exist is passed over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must start uncached, or the first answer would be returned for all of them.
        gen_diriter_reset_for_testing();
        EnvVar a("TMP", c.tmp), b("TEMP", c.temp), d("TMPDIR", c.tmpdir);
        EXPECT_EQ(std::string(gen_gettmpdir(c.fallback)), c.expected);
    }

    // The answer is cached: a later call without a fallback keeps it, a call
    // with a fallback chooses again and releases a cached fallback copy.
    gen_diriter_reset_for_testing();
    EnvVar a("TMP", nullptr), b("TEMP", nullptr), d("TMPDIR", nullptr);
    std::string fallback = fb;
    const char* first = gen_gettmpdir(fallback.c_str());
    EXPECT_EQ(std::string(first), fb);
    // The cached answer is a copy, so overwriting the caller's string on the next line must not
    // change it.
    EXPECT_NE(first, fallback.c_str()) << "the fallback is copied";
    fallback.assign(fallback.size(), 'x');
    EXPECT_EQ(std::string(gen_gettmpdir(nullptr)), fb);
    // gen_tmpdir_hook with null reads the same cache.
    EXPECT_EQ(std::string(gen_tmpdir_hook(nullptr)), fb);
    // A fallback forces a new choice even though a directory is already cached.
    EXPECT_EQ(std::string(gen_gettmpdir(fb2.c_str())), fb2);
    EXPECT_EQ(std::string(gen_gettmpdir(nullptr)), fb2);
    // The cached copy itself given as the fallback is still read whole.
    EXPECT_EQ(std::string(gen_gettmpdir(gen_gettmpdir(nullptr))), fb2);
    gen_tempname_set_pid_for_testing(0x1234);
    // The directory candidate is built inside the cached directory: "kv", the pid's four hex
    // digits, then "aa".
    EXPECT_EQ(takeString(gen_tempdir_candidate(gen_tmpdir_hook(nullptr))), fb2 + "/kv1234aa");
    {
        EnvVar t("TMP", t1.c_str());
        // Setting TMP alone changes nothing while the answer is cached.
        EXPECT_EQ(std::string(gen_gettmpdir(nullptr)), fb2) << "cached until a fallback is given";
        // Given a fallback, the choice starts again and TMP now wins.
        EXPECT_EQ(std::string(gen_gettmpdir(fb.c_str())), t1);
    }
}

TEST_F(DirFixture, TemporaryNameVectors)
{
    std::string d = env.file("d");
    makeDir(d);
    // The variable is left out so names use the "kv_" form; GivenTemporaryName shows what it
    // replaces.
    EnvVar noGiven("BUILDER_TEMPORARY_NAME", nullptr);

    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, ".tmp", nullptr, nullptr, nullptr, nullptr)),
              d + "/kv_00004hk1.tmp");
    // Without a dot the same name; the counter goes on.
    gen_tempname_set_counter_for_testing(0);
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "tmp", nullptr, nullptr, nullptr, nullptr)),
              d + "/kv_00004hk1.tmp");
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "tmp", nullptr, nullptr, nullptr, nullptr)),
              d + "/kv_00004hk2.tmp");
    // A taken name is skipped.
    gen_tempname_set_counter_for_testing(0);
    // A name that already exists is passed over by taking the next counter value.
    touch(d + "/kv_00004hk1.tmp");
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "tmp", nullptr, nullptr, nullptr, nullptr)),
              d + "/kv_00004hk2.tmp");
    // No extension: the name ends with the dot.
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
              d + "/kv_00004hk3.");
    // The counter wraps from 0xfffff to 1 and is written in up to 4 digits.
    struct Case {
        int32_t before;
        const char* digits;
    } cases[] = {{0xfffff, "1"}, {0x1f, "10"}, {0x3ff, "100"}, {0xfffe, "1vvv"}, {0xffffe, "vvvv"}};
    // The counter is raised and then printed in base 32: 0x1f becomes 0x20, "10"; 0x3ff becomes
    // 0x400, "100"; 0xfffe becomes 0xffff, "1vvv"; 0xffffe becomes 0xfffff, "vvvv"; and 0xfffff
    // wraps to 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        gen_tempname_set_counter_for_testing(c.before);
        EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "x", nullptr, nullptr, nullptr, nullptr)),
                  d + "/kv_00004hk" + c.digits + ".x");
    }
    // Every digit of the process id, all 31 bits.
    gen_tempname_set_pid_for_testing(0x7fffffff);
    gen_tempname_set_counter_for_testing(0);
    // 31 one-bits are a single leading bit then six groups of five, which is "1vvvvvv", filling
    // all seven pid places.
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "x", nullptr, nullptr, nullptr, nullptr)),
              d + "/kv_1vvvvvv1.x");
    // Restored so the later expectations use "00004hk" again.
    gen_tempname_set_pid_for_testing(0x1234);

    // In the temporary directory (TMP of the test environment).
    gen_tempname_set_counter_for_testing(0);
    // With no directory, the temporary directory chosen from TMP is used.
    EXPECT_EQ(takeString(gen_tempname_simple(nullptr, nullptr, "tmp")), tmp() + "/kv_00004hk1.tmp");
    // Caller buffers.
    char buf[GEN_TEMPNAME_BUFSIZE];
    // A caller's buffer is filled and returned as the result.
    EXPECT_EQ(gen_tempname_simple(nullptr, buf, "tmp"), buf);
    EXPECT_EQ(std::string(buf), tmp() + "/kv_00004hk2.tmp");
    // Near a file: its directory.
    EXPECT_EQ(takeString(gen_tempname_near((d + "/some.file").c_str(), "cmd")), d + "/kv_00004hk3.cmd");
    // The counter is shared by the simple, near and plain forms, so it reaches 4 here.
    EXPECT_EQ(takeString(gen_tempname_near(nullptr, "cmd")), tmp() + "/kv_00004hk4.cmd");
}

TEST_F(DirFixture, TemporaryNameBuffersAndSecondDirectory)
{
    std::string d = env.file("d"), e = env.file("e");
    makeDir(d);
    makeDir(e);
    EnvVar noGiven("BUILDER_TEMPORARY_NAME", nullptr);
    char b2[GEN_TEMPNAME_BUFSIZE], b3[GEN_TEMPNAME_BUFSIZE];
    // Buffer 2 taken at counter 1: all buffers move on together.
    touch(d + "/kv_00004hk1.two");
    // One counter value serves every buffer. Since "1.two" is taken, all three names move to 2
    // together.
    std::string one = takeString(gen_tempname(d.c_str(), nullptr, "one", b2, "two", b3, "three"));
    EXPECT_EQ(one, d + "/kv_00004hk2.one");
    EXPECT_EQ(std::string(b2), d + "/kv_00004hk2.two");
    EXPECT_EQ(std::string(b3), d + "/kv_00004hk2.three");

    // A pair: the name's companion is free in the second directory; the
    // second directory is used once only.
    EnvVar tmp("TMP", d.c_str());
    // The cached directory is dropped so TMP, now d, is read again, and the pid is pinned as in
    // the fixture.
    gen_diriter_reset_for_testing();
    gen_tempname_set_pid_for_testing(0x1234);
    touch(e + "/kv_00004hk1.b");
    // The first name goes in the TMP directory and its ".b" companion must be free in e.
    // "kv_00004hk1.b" exists in e, so 2 is chosen.
    EXPECT_EQ(takeString(gen_tempname_pair(nullptr, nullptr, "a", e.c_str(), "b")), d + "/kv_00004hk2.a");
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "a", b2, "b", nullptr, nullptr)),
              d + "/kv_00004hk3.a");
    // The pair's second directory is not kept: the plain call puts b2 in d.
    EXPECT_EQ(std::string(b2), d + "/kv_00004hk3.b");

    // A name that would not fit a caller's buffer is refused.
    std::string deep = env.path();
    // The path is grown until it alone is longer than a caller's buffer.
    while (deep.size() < GEN_TEMPNAME_BUFSIZE)
        deep += "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    char small[GEN_TEMPNAME_BUFSIZE];
    memset(small, 'z', sizeof small);
    EXPECT_EQ(gen_tempname(deep.c_str(), small, "tmp", nullptr, nullptr, nullptr, nullptr), nullptr);
    // A refused name leaves the caller's buffer untouched.
    EXPECT_EQ(small[0], 'z');
    // An allocated buffer takes any length.
    std::string got =
        takeString(gen_tempname(deep.c_str(), nullptr, "tmp", nullptr, nullptr, nullptr, nullptr));
    // Only the prefix is checked; the generated tail follows the long directory.
    EXPECT_EQ(got.substr(0, deep.size()), deep);
}

TEST_F(DirFixture, GivenTemporaryName)
{
    std::string d = env.file("d");
    makeDir(d);
    EnvVar given("BUILDER_TEMPORARY_NAME", "build");
    // The given base replaces "kv_" and the counter. When that name exists, counter digits are
    // added directly: build1, build2.
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "tmp", nullptr, nullptr, nullptr, nullptr)),
              d + "/build.tmp");
    touch(d + "/build.tmp");
    std::string second =
        takeString(gen_tempname(d.c_str(), nullptr, "tmp", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(second, d + "/build1.tmp");
    touch(second);
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "tmp", nullptr, nullptr, nullptr, nullptr)),
              d + "/build2.tmp");
    // An absolute name replaces the directory; a trailing dot is not doubled.
    EnvVar abs("BUILDER_TEMPORARY_NAME", (env.path() + "/x.").c_str());
    // The absolute given name replaces the directory d. Its trailing dot joins "y" without a
    // second dot.
    EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "y", nullptr, nullptr, nullptr, nullptr)),
              env.path() + "/x.y");
    // Once that name is taken, the counter digits and a dot follow it; an
    // allocated buffer has room for all four digits.
    touch(env.path() + "/x.y");
    struct Case {
        int32_t before;
        const char* digits;
    } cases[] = {{0, "1"}, {0x7fff, "1000"}, {0xffffe, "vvvv"}};
    // Once "x.y" is taken, the digits follow "x." and get their own dot: 0 gives "1", 0x7fff gives
    // 0x8000 = 32³, which is "1000", and 0xffffe gives "vvvv".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits);
        gen_tempname_set_counter_for_testing(c.before);
        EXPECT_EQ(takeString(gen_tempname(d.c_str(), nullptr, "y", nullptr, nullptr, nullptr, nullptr)),
                  env.path() + "/x." + c.digits + ".y");
    }
}

TEST_F(DirFixture, TemporaryDirectoryCandidates)
{
    gen_tempname_set_pid_for_testing(0x1abcd);
    // The expectations take the pid's low four hex digits in upper case: 0x1abcd gives "ABCD".
    std::string base = tmp() + "/kvABCD";
    EXPECT_EQ(takeString(gen_tempdir_candidate(nullptr)), base + "aa");
    struct Case {
        const char* taken_until;  // every candidate up to this one exists
        const char* next;
    } cases[] = {{"aa", "ab"}, {"az", "a0"}, {"a9", "ba"}, {"z9", "0a"}};
    std::set<std::string> made;
    // Steps a two-character suffix over a-z then 0-9, 36 values per place. The last place goes
    // first, and after '9' it returns to 'a' while the first place advances: "a9" becomes "ba".
    auto nextOf = [](std::string s) {
        auto adv = [](char c) { return c == 'z' ? '0' : static_cast<char>(c + 1); };
        if (s[1] == '9') {
            s[1] = 'a';
            s[0] = adv(s[0]);
        } else {
            s[1] = adv(s[1]);
        }
        return s;
    };
    std::string cur = "aa";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken_until);
        for (;;) {
            // The set keeps a suffix from being created twice, since makeDir asserts that mkdir
            // succeeds.
            if (!made.count(cur)) {
                makeDir(base + cur);
                made.insert(cur);
            }
            if (cur == c.taken_until) break;
            cur = nextOf(cur);
        }
        // With every candidate up to taken_until present, the first free one is next: az gives a0,
        // and z9 gives 0a.
        EXPECT_EQ(takeString(gen_tempdir_candidate(nullptr)), base + c.next);
    }
    // All 1296 taken: none left.
    while (cur != "99") {
        cur = nextOf(cur);
        makeDir(base + cur);
    }
    EXPECT_EQ(gen_tempdir_candidate(nullptr), nullptr);
    // Making a directory fails too once no candidate is free.
    EXPECT_EQ(gen_make_tempdir(nullptr, 0777), nullptr);
}

TEST_F(DirFixture, MadeDirectoriesAndFilesArePrivate)
{
    std::string dir = takeString(gen_make_tempdir(nullptr, 0777));
    EXPECT_EQ(dir, tmp() + "/kv1234aa");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);

    std::string tmpl = env.file("fileXXXXXX");
    // The six X's are replaced in place, and the file is created with mode 0600.
    int fd = gen_mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tmpl.find("XXXXXX"), std::string::npos);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
    std::string bad = env.file("fileXXXXX");
    // Five X's are too few and are refused, as is a null template.
    EXPECT_EQ(gen_mkstemp(bad.data()), -1);
    EXPECT_EQ(gen_mkstemp(nullptr), -1);

    std::string tmpl2 = env.file("streamXXXXXX");
    // The stream variant opens the made file with the given mode; writing and reading it back
    // checks it is the same file.
    FILE* f = gen_mkstemp_fopen(tmpl2.data(), "w");
    ASSERT_NE(f, nullptr);
    fputs("hello", f);
    fclose(f);
    EXPECT_EQ(kvt_test::readFile(tmpl2), "hello");
}

// ---- same file ------------------------------------------------------------------------------------

TEST_F(DirFixture, SameFile)
{
    std::string a = env.file("a");
    makeDir(a);
    makeDir(a + "/b");
    touch(a + "/f");
    touch(a + "/F");
    ASSERT_EQ(link((a + "/f").c_str(), (a + "/hard").c_str()), 0);
    // The working directory is changed so the relative names in the cases resolve inside the test
    // tree.
    CwdGuard cwd(env.path());
    struct Case {
        const char* x;
        const char* y;
        int same;
    } cases[] = {
        {nullptr, nullptr, 1},      {nullptr, "a", 0},          {"a", nullptr, 0},    {"a/b/", "a/b", 1},
        {"a/b", "A/B", 1},          {"a/./b", "a/b", 1},        {"a/f", "a/hard", 1}, {"a/f", "a/b", 0},
        {"no/such", "no/such/", 1}, {"no/such", "no/other", 0}, {"a/f", "a/F", 0},
    };
    // Existing files are compared as files: a hard link matches, while f and F differ. Where a
    // name does not exist ("A/B", "no/such"), names differing only in case, a trailing slash or a
    // "./" still count as the same.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.x ? c.x : "null") + " / " + (c.y ? c.y : "null"));
        EXPECT_EQ(gen_samefile(c.x, c.y), c.same);
    }
    // An absolute and a relative name of one directory are the same.
    EXPECT_EQ(gen_samefile(a.c_str(), "a"), 1);
    // Different base names: not the same, without asking the host, even
    // for two names of one file.
    EXPECT_EQ(gen_samefile_fast("a/f", "a/hard"), 0);
    // Equal base names go on to the full comparison, so "./" is resolved.
    EXPECT_EQ(gen_samefile_fast("a/f", "a/./f"), 1);
    EXPECT_EQ(gen_samefile_fast("a/b/", "a/b"), 1);
}

}  // namespace
