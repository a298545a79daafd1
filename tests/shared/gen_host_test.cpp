// Host facts: program location, development trees, full paths, roots,
// names from paths, user and per-user directory, host names, current
// directory.
#include "shared/gen_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fresh_scenario.h"
#include "shared/gen_alloc.h"
#include "shared/indgeninit.h"
#include "support/message_capture.h"
#include "support/test_support.h"

// Checks the host library against real files, environment variables and child processes: path
// folding and expansion, drive and share roots, string hashes and flattened names, search for
// programs along PATH and beside the program directory, detection of a development tree, user,
// configuration and home directories, host and system names, and the cached current directory.
// HostFixture makes a private temporary tree the current directory and clears the library's caches
// before and after each test, because most answers are computed once and then kept. Cases that
// change the root, remove the current directory, must start with empty state or end the process
// run in a child process.
extern char** environ;

namespace {

using kvt_test::EnvVar;
using kvt_test::takeString;

// Turns a null result into "<null>" so that a missing answer can be compared as text, as the
// "<null>" entries in the tables expect.
std::string str(const char* s)
{
    return s ? s : "<null>";
}

// Creates every missing parent as well, so one call builds a whole nested tree.
void makeDir(const std::string& p)
{
    std::filesystem::create_directories(p);
}

// Writes a tiny shell script and marks it executable (0755), so program search accepts it where a
// 0644 file of the same name is passed over.
void makeExe(const std::string& p)
{
    kvt_test::writeFile(p, "#!/bin/sh\nexit 0\n");
    chmod(p.c_str(), 0755);
}

// A private temporary tree as the current directory, and empty caches.
struct HostFixture : testing::Test {
    // Members are built in declaration order, so env must come before cwdGuard, which needs
    // env.path(); in reverse order at the end, the old directory is restored before the tree is
    // removed.
    kvt_test::TempDirEnv env;
    kvt_test::CwdGuard cwdGuard{env.path()};
    // Resetting on entry and on exit keeps a cached program directory, current directory or
    // development answer from passing from one test into the next.
    HostFixture() { gen_host_reset_for_testing(); }
    ~HostFixture() override { gen_host_reset_for_testing(); }
};

// ---- full paths -----------------------------------------------------------------------

TEST_F(HostFixture, FullPathTable)
{
    // Relative names are resolved against this directory, so several expected values are built
    // from it.
    const std::string cwd = env.path();
    struct Case {
        const char* name;
        const char* home;  // nullptr: HOME unset
        std::string expected;
    } cases[] = {
        {"~", "/h", "/h"},
        {"~/", "/h", "/h"},
        {"~//x", "/h", "/h/x"},
        {"~/a/../b", "/h/", "/h/b"},
        {"~user", "/h", "~user"},
        {"~user//x", "/h", "~user/x"},
        {"~", nullptr, "~"},
        {"~//x", nullptr, "~/x"},
        {"http://a/b/../c", "/h", "http://a/b/../c"},
        {"", "/h", ""},
        {"/a/./b/../c", "/h", "/a/c"},
        {"x/y", "/h", cwd + "/x/y"},
        {"./x/../y", "/h", cwd + "/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " HOME=" + (c.home ? c.home : "(unset)"));
        // Set, or unset for nullptr, only for this iteration. "~user" forms are never looked up
        // and keep their text, though doubled slashes still collapse; with HOME unset a bare "~"
        // stays as written; a name holding "://" is not folded at all.
        EnvVar home("HOME", c.home);
        // A trailing slash in HOME is not doubled: "~/a/../b" with HOME "/h/" gives "/h/b".
        EXPECT_EQ(takeString(gen_fullpath(c.name)), c.expected);
    }
    EXPECT_EQ(gen_fullpath(nullptr), nullptr);

    // In the relative form an absolute name ignores dir, "~/" still expands from HOME, and a null
    // dir falls back to the current directory.
    EnvVar home("HOME", "/h");
    struct RelCase {
        const char* dir;
        const char* name;
        std::string expected;
    } rel[] = {
        {"/base", "x", "/base/x"},  {"/base", "../x", "/x"},     {"/base", "/abs//x", "/abs/x"},
        {"/base", "~/x", "/h/x"},   {"/base", "~user", "~user"}, {"/base", "", ""},
        {nullptr, "x", cwd + "/x"},
    };
    for (const RelCase& c : rel) {
        SCOPED_TRACE(std::string(c.dir ? c.dir : "null") + " + " + c.name);
        EXPECT_EQ(takeString(gen_fullpath_relative(c.dir, c.name)), c.expected);
    }
    EXPECT_EQ(gen_fullpath_relative("/base", nullptr), nullptr);
}

TEST_F(HostFixture, FullPathNameIsFoldedAsText)
{
    const std::string cwd = env.path();
    // longName is 1101 characters. The table pins the edge of folding: "/" plus 1022 'a' and "/."
    // (1025 characters) is folded to 1023, while "/" plus 1023 'a' and "/.." (1027 characters)
    // comes back exactly as written.
    std::string longName = "/" + std::string(1100, 'a');
    struct Case {
        std::string in;
        std::string expected;
    } cases[] = {
        {"d:\\tmp\\..\\x", "D:/x"},
        {"c:/a/./b", "C:/a/b"},
        {"/a/b/../c/", "/a/c/"},
        {"/a//b/.", "/a/b"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/", "/"},
        {"a/./b", cwd + "/a/b"},
        {"does/not/exist/..", cwd + "/does/not"},
        {"..", std::filesystem::path(cwd).parent_path().string()},
        {"", cwd},
        {longName, longName},
        {longName.substr(0, 1022), longName.substr(0, 1022)},
        {longName.substr(0, 1023) + "/.", longName.substr(0, 1023)},
        {longName.substr(0, 1024) + "/..", longName.substr(0, 1024) + "/.."},
        {longName.substr(0, 1000) + "/../x", "/x"},
    };
    // Other rules seen here: backslashes become slashes and a drive letter is upper-cased, ".."
    // never climbs above "/", a trailing slash is kept but a trailing "/." is dropped, and an
    // empty name gives the current directory. Nothing is checked on disk.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(takeString(gen_getfullpathname(c.in.c_str())), c.expected);
    }
    EXPECT_EQ(gen_getfullpathname(nullptr), nullptr);
    // A link stays as written: nothing is resolved on disk.
    ASSERT_EQ(symlink("/", (cwd + "/ln").c_str()), 0);
    EXPECT_EQ(takeString(gen_getfullpathname("ln/x")), cwd + "/ln/x");
}

// A current directory whose first name begins with ':' is no drive: ".."
// climbs to '/'. Needs a tree of its own as the root, so the child changes
// its root (as root, or inside a user namespace where that is allowed).
TEST_F(HostFixture, FullPathNameBelowAColonDirectory)
{
    // The directory ":x" sits at the top of the temporary tree, which becomes '/' in the child, so
    // its first name begins with ':'.
    std::string top = env.file(":x");
    makeDir(top + "/sub");
    std::string root = env.path();
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        // Exit code 20 means the root could not be changed here; the parent turns it into a skip.
        // A user namespace lets an ordinary user call chroot.
        if (geteuid() != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 20;
        if (chroot(root.c_str()) != 0) return 20;
        // Past the change of root nothing of the outer tree (such as /proc
        // for a leak checker at exit) is reachable: leave with _exit.
        if (chdir("/:x") != 0) _exit(20);
        struct Case {
            const char* in;
            const char* expected;
        } cases[] = {{"..", "/"}, {"../y", "/y"}, {"sub/../../y", "/y"}, {"z", "/:x/z"}};
        int failed = 0;
        for (const Case& c : cases) {
            std::string got = takeString(gen_getfullpathname(c.in));
            if (got != c.expected) {
                fprintf(stderr, "%s -> %s, not %s\n", c.in, got.c_str(), c.expected);
                failed = 1;
            }
        }
        // _exit does not flush stdio buffers, so the failure lines are flushed first to reach the
        // parent.
        fflush(stderr);
        _exit(failed);
    });
    // r.err carries what the child wrote to stderr, so a failure shows which case went wrong.
    ASSERT_TRUE(r.exited) << r.err;
    if (r.exitCode == 20) GTEST_SKIP() << "cannot change the root here";
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(HostPaths, RootsAndContainment)
{
    struct RootCase {
        const char* path;
        // len is how many characters of path are looked at; -1 in the table means the whole
        // string, measured with strlen below.
        int len;
        int root;
    } roots[] = {
        {"C:", 2, 1},
        {"C:x", 3, 1},
        {"C:\\", 3, 1},
        {"C:\\x", 4, 0},
        {"\\\\srv\\share", -1, 1},
        {"\\\\srv\\share\\", -1, 1},
        {"//srv/share/", -1, 1},
        {"\\\\srv\\share\\dir", -1, 0},
        {"\\\\srv", -1, 0},
        {"\\\\srv\\", -1, 0},
        {"/usr", -1, 0},
        {"/", -1, 0},
        {"", 0, 0},
        {"\\\\srv\\share\\dir", 11, 1},
    };
    for (const RootCase& c : roots) {
        SCOPED_TRACE(c.path);
        int len = c.len < 0 ? static_cast<int>(strlen(c.path)) : c.len;
        EXPECT_EQ(gen_path_is_root(c.path, len), c.root);
    }
    EXPECT_EQ(gen_path_is_root(nullptr, 3), 0);

    struct WithinCase {
        const char* path;
        const char* dir;
        int within;
    } within[] = {
        {"/a/b", "/a", 1},  {"/a", "/a", 1},      {"/a/", "/a", 1},     {"/A/B/c", "/a/b", 1},
        {"/ab", "/a", 0},   {"/a", "/a/b", 0},    {"/a/./b", "/a/", 1}, {"/x", "/", 1},
        {"C:/x", "c:/", 1}, {"/a/../b", "/a", 0},
    };
    for (const WithinCase& c : within) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.dir);
        EXPECT_EQ(gen_path_is_within(c.path, c.dir), c.within);
    }
    EXPECT_EQ(gen_path_is_within(nullptr, "/a"), 0);
}

// The seed of hashes fed by peers is one value for the life of a process
// and another in the next process, so that keys made to collide in one run
// do not collide in another.
TEST(HostPaths, HashSeedIsTheProcesssOwn)
{
    // Each child calls the seed twice, returns 1 if the two differ and otherwise prints it in hex
    // for the parent to compare across processes.
    const auto seedOfAChild = [] {
        const kvt_test::ChildResult r = kvt_test::runInChild([] {
            const uint64_t seed = gen_hash_seed();
            if (gen_hash_seed() != seed) return 1;
            printf("%llx", static_cast<unsigned long long>(seed));
            fflush(stdout);
            return 0;
        });
        EXPECT_TRUE(r.exited && r.exitCode == 0) << "the seed changed within a process";
        return r.out;
    };
    const std::string first = seedOfAChild();
    EXPECT_FALSE(first.empty());
    // Two separate children must print different seeds.
    EXPECT_NE(seedOfAChild(), first);
}

TEST(HostPaths, HashesAndFlattenedNames)
{
    EXPECT_EQ(gen_string_hash(nullptr), 0u);
    EXPECT_EQ(gen_string_hash(""), 0u);
    // Each byte rotates the running value left by 7 bits and is then xored in: for "ab", 0x61
    // rotated by 7 is 0x3080, and xor 0x62 gives 0x30e2.
    EXPECT_EQ(gen_string_hash("a"), 0x61u);
    EXPECT_EQ(gen_string_hash("ab"), 0x30e2u);
    // The rotation carries the top bits round: five bytes move 35 bits.
    uint32_t h = 0;
    // A reference computed the same way here, long enough for the rotation to wrap.
    for (const char* p = "abcdefgh"; *p; p++) h = ((h << 7) | (h >> 25)) ^ static_cast<unsigned char>(*p);
    EXPECT_EQ(gen_string_hash("abcdefgh"), h);

    // A size of 9 is too small for any result, so the call gives null.
    EXPECT_EQ(gen_flatten_path_name("/some/path", 9, 1), nullptr);
    EXPECT_EQ(gen_flatten_path_name(nullptr, 64, 1), nullptr);
    // Size 12, ten characters: the hash and the last three characters.
    EXPECT_EQ(takeString(gen_flatten_path_name("/dir/a:b/c", 12, 1)), [] {
        char buf[16];
        snprintf(buf, sizeof buf, "%08x", gen_string_hash("b/c"));
        return std::string(buf) + "b@c";
    }());
    // Hash of the whole path without the flag; the whole path when it fits.
    char expect[64];
    // '\\' and ':' are replaced by '@' just as '/' is.
    snprintf(expect, sizeof expect, "%08x@dir@x@y", gen_string_hash("/dir\\x:y"));
    EXPECT_EQ(takeString(gen_flatten_path_name("/dir\\x:y", 64, 0)), expect);
    std::string longPath = "/" + std::string(100, 'p');
    std::string shortName = takeString(gen_short_file_name(longPath.c_str()));
    // The 101-character path is shortened to 63 characters: 8 hex digits of the hash of the last
    // 55 characters, followed by those 55 characters.
    EXPECT_EQ(shortName.size(), 63u);
    snprintf(expect, sizeof expect, "%08x", gen_string_hash(std::string(55, 'p').c_str()));
    EXPECT_EQ(shortName, expect + std::string(55, 'p'));
}

TEST(HostPaths, PathListElements)
{
    char buf[8];
    const char* list = ";;alpha;;toolongelement;b";
    std::vector<std::string> got;
    // Empty elements between ';' are skipped, and an element longer than the limit of 5 is cut to
    // its first five characters before the next element is read. buf has room for those five
    // characters and a terminator.
    const char* p = list;
    while ((p = gen_path_list_next(p, buf, 5)) != nullptr) got.emplace_back(buf);
    EXPECT_EQ(got, (std::vector<std::string>{"alpha", "toolo", "b"}));
    // Null is returned once no non-empty element is left, and at once for an empty list, a list of
    // only separators, or a null list.
    EXPECT_EQ(gen_path_list_next("", buf, 5), nullptr);
    EXPECT_EQ(gen_path_list_next(";;;", buf, 5), nullptr);
    EXPECT_EQ(gen_path_list_next(nullptr, buf, 5), nullptr);
    EXPECT_STREQ(gen_curdir_name(), ".");
}

// ---- program location ------------------------------------------------------------------------

TEST_F(HostFixture, LocateProgram)
{
    std::string bin = env.file("bin"), other = env.file("other");
    makeDir(bin);
    makeDir(other);
    makeDir(env.file("tools"));
    makeExe(bin + "/x");
    makeExe(other + "/y");
    makeDir(other + "/x");  // a directory of the name is no program
    kvt_test::writeFile(env.file("tools/x"), "not a program\n");
    ASSERT_EQ(chmod(env.file("tools/x").c_str(), 0644), 0);
    kvt_test::writeFile(other + "/w", "not a program\n");
    makeExe(bin + "/w");
    // PATH searches other before bin, so each case shows whether the first match was accepted or
    // passed over.
    EnvVar path("PATH", (other + ":" + bin).c_str());

    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"x", bin + "/x"},
        {"y", other + "/y"},
        {"tools/x", "<null>"},  // not executable, and a name with a directory part is not searched for
        {"w", bin + "/w"},      // a file that cannot be run is passed over
        {"bin/x", env.path() + "/bin/x"},
        {"./bin/../bin/x", env.path() + "/bin/x"},
        {"missing", "<null>"},
        {"", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument puts the program directory first in the search; the third makes the
        // result a full, folded path.
        EXPECT_EQ(takeString(gen_locate_program(c.name, 0, 1)), c.expected);
    }
    EXPECT_EQ(gen_locate_program(nullptr, 0, 1), nullptr);
    // Only the directory of the match is returned, without the name.
    EXPECT_EQ(takeString(gen_locate_program_dir("x", 0, 1)), bin);
    EXPECT_EQ(gen_locate_program_dir("missing", 0, 1), nullptr);

    // Relative PATH elements give relative results until made canonical.
    EnvVar relPath("PATH", "bin");
    // The element "bin" is relative, so without the third flag the result stays relative too.
    EXPECT_EQ(takeString(gen_locate_program("x", 0, 0)), "bin/x");
    EXPECT_EQ(takeString(gen_locate_program("x", 0, 1)), bin + "/x");

    // Beside this program: the program directory comes first.
    gen_setprogdir(other.c_str());
    EXPECT_EQ(str(gen_getprogdir()), other);
    makeExe(other + "/z");
    makeExe(bin + "/z");
    EnvVar binPath("PATH", bin.c_str());
    EXPECT_EQ(takeString(gen_locate_program("z", 1, 1)), other + "/z");
    EXPECT_EQ(takeString(gen_locate_program("z", 0, 1)), bin + "/z");

    // other is placed before the existing PATH, giving "other:bin".
    gen_path_prepend_progdir();
    EXPECT_EQ(str(getenv("PATH")), other + ":" + bin);
}

TEST_F(HostFixture, ProgramDirectoryBeforeStartUpWarnsOnce)
{
    // In a child so that the cleared program directory and the captured message touch nothing
    // else. The second call must stay silent: only one message with code 4 may be captured.
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        gen_host_reset_for_testing();
        kvt_test::MessageCapture capture;
        const char* a = gen_getprogdir();
        const char* b = gen_getprogdir();
        if (a || b) return 1;
        if (capture.messages().size() != 1) return 2;
        const kvt_test::CapturedMessage& m = capture.messages()[0];
        if (m.code != 4) return 3;
        if (m.text !=
            "gen_getprogdir(): for (null) returns NULL\n\tmost likely gen_init() was not "
            "called with the correct argv[0] value")
            return 4;
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(HostFixture, DevelopmentTree)
{
    // base/../src/{target,configuration} with base named by .redirect_host32.
    std::string prog = env.file("install/bin");
    std::string base = env.file("work/build");
    makeDir(prog);
    makeDir(base);
    makeDir(env.file("work/src/target"));
    makeDir(env.file("work/src/configuration"));
    // Before any redirection file, install/bin is its own base, and install/src holds neither
    // target nor configuration.
    EXPECT_EQ(gen_is_dev_layout(prog.c_str()), 0);
    // Only the first line is used, relative to prog: install/bin/../../work/build leads to
    // work/build.
    kvt_test::writeFile(prog + "/.redirect_host32", "../../work/build\nsecond line\n");
    EXPECT_EQ(takeString(gen_read_path_file(prog.c_str(), ".redirect_host32")), base);
    // The trailing "\r" is dropped too, so the path is the same.
    kvt_test::writeFile(prog + "/.redirect_host32", "../../work/build\r\n");  // written on Windows
    EXPECT_EQ(takeString(gen_read_path_file(prog.c_str(), ".redirect_host32")), base);
    EXPECT_EQ(gen_is_dev_layout(prog.c_str()), 1);
    EXPECT_EQ(gen_is_dev_host_dir(prog.c_str()), 1);
    // A base that holds target or defaults of its own is no development tree, and both src/target
    // and src/configuration must exist.
    makeDir(base + "/target");
    EXPECT_EQ(gen_is_dev_layout(prog.c_str()), 0);
    std::filesystem::remove(base + "/target");
    makeDir(base + "/defaults");
    EXPECT_EQ(gen_is_dev_layout(prog.c_str()), 0);
    std::filesystem::remove(base + "/defaults");
    std::filesystem::remove(env.file("work/src/configuration"));
    EXPECT_EQ(gen_is_dev_layout(prog.c_str()), 0);
    makeDir(env.file("work/src/configuration"));

    // No redirection file: the directory itself is the base.
    EXPECT_EQ(gen_is_dev_layout(base.c_str()), 1);
    // An empty first line is no redirection either.
    kvt_test::writeFile(base + "/.redirect_host32", "\nx\n");
    EXPECT_EQ(gen_read_path_file(base.c_str(), ".redirect_host32"), nullptr);
    EXPECT_EQ(gen_is_dev_layout(base.c_str()), 1);
    EXPECT_EQ(gen_read_path_file(base.c_str(), "missing"), nullptr);
    EXPECT_EQ(gen_is_dev_host_dir(nullptr), 0);

    // The cached answers follow the program directory.
    gen_setprogdir(prog.c_str());
    // Both answers are worked out for the directory given by gen_setprogdir.
    EXPECT_EQ(gen_is_dev_host(), 1);
    EXPECT_EQ(gen_is_dev_tree(), 1);
    makeDir(base + "/target");
    EXPECT_EQ(gen_is_dev_host(), 1) << "kept for the run";
    // Only a reset and a new program directory make the answer be worked out again.
    gen_host_reset_for_testing();
    gen_setprogdir(prog.c_str());
    EXPECT_EQ(gen_is_dev_host(), 0);
}

// ---- user, home, host ------------------------------------------------------------------------------

TEST_F(HostFixture, UserAndApplicationDataDirectory)
{
    // The account's name, else USER: whatever account the tests run under.
    std::string user;
    {
        // USER is the fallback, used only when the account has no name.
        EnvVar u("USER", "kvt_test_user");
        struct passwd* pw = getpwuid(geteuid());
        std::string expected = pw && pw->pw_name && pw->pw_name[0] ? pw->pw_name : "kvt_test_user";
        user = takeString(gen_getusername());
        EXPECT_EQ(user, expected);
    }

    // $XDG_CONFIG_HOME, else $HOME/.config (created), else USERPROFILE.
    std::string xdg = env.file("xdg");
    struct Case {
        const char* name;
        const char* xdg;
        bool home;
        const char* profile;
        std::string expected;
    } cases[] = {
        {"config home", xdg.c_str(), true, nullptr, xdg},
        {"home", nullptr, true, nullptr, env.path() + "/.config"},
        {"relative config home ignored", "rel", true, nullptr, env.path() + "/.config"},
        {"profile", nullptr, false, env.path().c_str(), env.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is kept after the first call, so each case starts with an empty cache.
        gen_host_reset_for_testing();
        EnvVar x("XDG_CONFIG_HOME", c.xdg);
        EnvVar h("HOME", c.home ? env.path().c_str() : nullptr);
        EnvVar p("USERPROFILE", c.profile);
        EXPECT_EQ(str(gen_getuserappdir()), c.expected);
        // The directory must exist afterwards, so $HOME/.config is created when missing.
        struct stat st;
        EXPECT_EQ(stat(c.expected.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }

    // Nothing else: a directory beside the installation.
    gen_host_reset_for_testing();
    makeDir(env.file("inst/bin"));
    gen_setprogdir(env.file("inst/bin").c_str());
    // All three unset: the answer becomes Users/<user> beside the program directory, inst/bin
    // giving inst/Users/<user>, while the home directory is null.
    EnvVar x("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr), p("USERPROFILE", nullptr);
    EXPECT_EQ(str(gen_getuserappdir()), env.file("inst/Users/" + user));
    EXPECT_EQ(str(gen_gethomedir()), "<null>");
}

TEST(HostNames, AlwaysTerminated)
{
    gen_host_reset_for_testing();
    std::string name = gen_gethostname();
    char expected[256] = {};
    // One byte less than the buffer, so the zero from the initializer always ends the reference
    // name.
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    EXPECT_EQ(name, expected);
    EXPECT_LT(name.size(), 256u);
    std::string fq = gen_gethostname_fq(1);
    EXPECT_FALSE(fq.empty());
    EXPECT_LT(fq.size(), 1024u);
    // The argument does not change the full host name.
    EXPECT_EQ(gen_gethostname_fq(1), gen_gethostname_fq(0));
    EXPECT_NE(gen_os_name(0), nullptr);
    // 0 and 1 give the same system name; 2 is out of range and gives null.
    EXPECT_STREQ(gen_os_name(0), gen_os_name(1));
    EXPECT_EQ(gen_os_name(2), nullptr);
}

// ---- current directory -------------------------------------------------------------------------

TEST_F(HostFixture, CurrentDirectoryCache)
{
    std::string first = gen_getcwd();
    EXPECT_EQ(first, env.path());
    makeDir(env.file("sub"));
    ASSERT_EQ(chdir("sub"), 0);
    // The first answer is kept, even after chdir, until gen_forget_cwd.
    EXPECT_EQ(std::string(gen_getcwd()), first) << "cached until forgotten";
    gen_forget_cwd();
    EXPECT_EQ(std::string(gen_getcwd()), env.file("sub"));
}

TEST_F(HostFixture, CurrentDirectoryGoneFallsBackOrEnds)
{
    std::string gone = env.file("gone");
    makeDir(gone);
    std::string config = env.file("cfg");
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        // Removing the directory while inside it makes the current directory unreadable; 10 marks
        // a failed setup.
        if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 10;
        gen_host_reset_for_testing();
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // With the current directory gone, XDG_CONFIG_HOME is returned in its place, though cfg
        // was never created.
        return std::string(gen_getcwd()) == config ? 0 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    makeDir(gone);
    // With no fallback left, gen_getcwd ends the process: exit code 1 and the message on stderr,
    // so return 0 is never reached.
    r = kvt_test::runInChild([&] {
        if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 10;
        gen_host_reset_for_testing();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
        unsetenv("USERPROFILE");
        gen_getcwd();
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Could not get current working directory."), std::string::npos) << r.err;
}

// ---- the program in a tree of its own ----------------------------------------------------------

// Started as a copy of this test program: moves to the directory args[1],
// starts the host library as the program does from an argument vector that
// holds only the bare name args[0], and reports what it finds about itself.
KVT_FRESH_SCENARIO(program_location)
{
    if (args.size() != 2 || chdir(args[1].c_str()) != 0) return 1;
    // argv[0] is the bare name alone, so the program directory cannot be read from it and has to
    // be found some other way.
    std::vector<std::string> own = {args[0]};
    std::vector<char*> argv = kvt_fresh::argvOf(own);
    int argc = 1;
    gen_init(0, &argc, argv.data(), 0, 0);
    const char* self = args[0].c_str();
    kvt_fresh::report("progdir " + str(gen_getprogdir()));
    // Searched beside the program directory first, then along PATH only; both must lead to the
    // copy.
    kvt_fresh::report("beside " + takeString(gen_locate_program(self, 1, 1)));
    kvt_fresh::report("path " + takeString(gen_locate_program(self, 0, 1)));
    kvt_fresh::report("dev " + std::to_string(gen_is_dev_host()));
    return 0;
}

TEST(ProgramLocation, CopiedProgramFindsItself)
{
    kvt_test::TempDirEnv env;
    std::string bin = env.file("inst/bin");
    std::string elsewhere = env.file("elsewhere");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(elsewhere);
    const std::string name = "copied_tests";
    // A development tree beside the copy's directory.
    std::filesystem::create_directories(env.file("inst/src/target"));
    std::filesystem::create_directories(env.file("inst/src/configuration"));

    // Started by a bare name found along PATH, from another directory:
    // argv[0] says nothing about where the program lies.
    kvt_fresh::Options opt;
    opt.copyDir = bin;
    opt.programName = name;
    opt.args = {name, elsewhere};
    // elsewhere comes first in PATH but holds no copy, so only bin can match.
    opt.env = {"PATH=" + elsewhere + ":" + bin};
    const kvt_fresh::Outcome out = kvt_fresh::run("program_location", opt);
    ASSERT_TRUE(out.child.exited);
    ASSERT_EQ(out.child.exitCode, 0) << out.child.err;
    // With no redirection file, inst/bin is its own base, and inst/src holds target and
    // configuration, so the run reports a development host.
    EXPECT_EQ(kvt_fresh::field(out, "progdir"), bin);
    EXPECT_EQ(kvt_fresh::field(out, "beside"), bin + "/" + name);
    EXPECT_EQ(kvt_fresh::field(out, "path"), bin + "/" + name);
    EXPECT_EQ(kvt_fresh::field(out, "dev"), "1");
}

}  // namespace
