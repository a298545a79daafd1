// Viewpathing: the canonicalisers and the off road in this process; the mode
// choice, the reading of the view path and the on road in child processes,
// since the view path is read once per process.
#include "shared/gen_viewpath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::MessageCapture;
using kvt_test::TempDirEnv;

// ---- canonicalisers -----------------------------------------------------------------

std::string compath(const char* in)
{
    // The buffer holds two zero bytes beyond the text, so the terminator comes with it and there
    // is room to grow by one: the empty name turns into ".", which needs two bytes where the input
    // had one.
    std::vector<char> buf(std::strlen(in) + 2, '\0');
    std::memcpy(buf.data(), in, std::strlen(in));
    char* r = V_compath(buf.data());
    // V_compath rewrites the name in place, and on success it returns the same buffer it was
    // given.
    EXPECT_EQ(r, buf.data());
    return buf.data();
}

// Unlike compath, there is no spare byte here. Every result expected from the second form is no
// longer than its input.
std::string compath2(const char* in)
{
    std::string s = in;
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    char* r = V2_compath(buf.data());
    EXPECT_EQ(r, buf.data());
    return buf.data();
}

TEST(VCompath, Table)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Worked example: in "a/b/../../..", the first ".." drops b and the second drops a. The third
    // has nothing left to cancel in a relative name, so it stays as "..". In an absolute name it
    // stays after the root ("/a/../.." gives "/..").
    const Case cases[] = {
        {"", "."},
        {"/", "/"},
        {"a/./b//c/", "a/b/c"},
        {"a/..", "."},
        {"../a/../b", "../b"},
        {"/a/../..", "/.."},
        {"//x///y", "/x/y"},
        {"./", "."},
        {"a/b/../../..", ".."},
        {"../../x", "../../x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(compath(c.in), c.out);
    }
}

TEST(VCompath, SecondFormCopiesTheRestAfterTheFirstResolvedComponent)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // After the first ".." has been resolved, the rest is copied. In "/a/../b/../c", a and the
    // first ".." cancel, and "b/../c" stays as written. Repeated and trailing slashes still go, as
    // "/a/../b//./c/" giving "/b/./c" shows. A leading "/.." becomes "/" here, whereas the first
    // form keeps it.
    const Case cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/../b/../c", "/b/../c"},
        {"/a/./b/../c", "/a/b/../c"},
        {"/a//b/", "/a/b"},
        {"/", "/"},
        {"/a/b/..", "/a"},
        {"/..", "/"},
        {"/a/../b//./c/", "/b/./c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(compath2(c.in), c.out);
    }
}

// The limit sits between 128 components, which are accepted, and 129, which are refused. A refusal
// leaves the buffer untouched, returns null and reports one message per form.
TEST(VCompath, TooManyComponentsLeaveTheNameAsItWas)
{
    MessageCapture cap;
    std::string ok, tooMany;
    // ok holds exactly 128 "d" components. Its canonical form only loses the final slash.
    for (int i = 0; i < 128; ++i) ok += "d/";
    tooMany = ok + "e";
    EXPECT_EQ(compath(ok.c_str()), ok.substr(0, ok.size() - 1));
    // The capture starts empty, so this shows that a name at the limit reports nothing.
    EXPECT_TRUE(cap.messages().empty());

    std::vector<char> buf(tooMany.begin(), tooMany.end());
    buf.push_back('\0');
    // The 129-component name is refused, and the buffer must still hold the input byte for byte.
    EXPECT_EQ(V_compath(buf.data()), nullptr);
    EXPECT_EQ(std::string(buf.data()), tooMany);
    // The second form ends the program on a relative name, so the oversized name is made absolute
    // before it is passed in.
    std::string abs = "/" + tooMany;
    std::vector<char> buf2(abs.begin(), abs.end());
    buf2.push_back('\0');
    EXPECT_EQ(V2_compath(buf2.data()), nullptr);
    EXPECT_EQ(std::string(buf2.data()), abs);
    // Only the first message's code is checked. Code 3 is the level that gen_error uses in the
    // message tests.
    ASSERT_EQ(cap.messages().size(), 2u);
    EXPECT_EQ(cap.messages()[0].code, 3u);
    EXPECT_EQ(cap.texts()[0], "[V_compath]: too many directory components for \"" + tooMany + "\"");
    EXPECT_EQ(cap.texts()[1], "[V2_compath]: too many directory components for \"" + abs + "\"");
}

TEST(VCompath, SecondFormEndsTheProgramOnARelativeName)
{
    // A relative name ends the process, so the call runs in a child, and its exit status and
    // standard error are inspected.
    auto r = kvt_test::runInChild([] {
        char name[] = "rel/x";
        V2_compath(name);
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("INTERNAL ERROR: libvp: chdir: compath2: (1) [rel/x] not absolute path"),
              std::string::npos)
        << r.err;
}

// ---- off road ----------------------------------------------------------------------------

TEST(ViewpathOff, PlainCalls)
{
    TempDirEnv env;
    // Every test that turns viewpathing on does so in a child process. This process must therefore
    // still be in the off state, which every check below assumes.
    ASSERT_EQ(V_is_on(), 0);
    const std::string f = env.file("f"), d = env.file("d");
    kvt_test::writeFile(f, "abc");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);

    // Removing a name never removes a directory, even an empty one.
    EXPECT_EQ(V_unlink(d.c_str()), -1);
    // The failed unlink must leave the directory in place, not just report -1.
    EXPECT_EQ(access(d.c_str(), F_OK), 0);
    // The raw form refuses a directory as well.
    EXPECT_EQ(V_raw_unlink(d.c_str()), -1);

    // Execute is tested as read.
    ASSERT_EQ(chmod(f.c_str(), 0644), 0);
    // Mode 1 asks about execute on a 0644 file and still succeeds, because execute is checked as
    // read.
    EXPECT_EQ(V_access(f.c_str(), 1), 0);
    EXPECT_EQ(V_access_nowrite(f.c_str(), 2), 0);
    // A missing name gives -1, and errno is left as ENOENT for the caller to inspect.
    EXPECT_EQ(V_access(env.file("missing").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);

    // Creation keeps only the owner's read and write bits.
    mode_t old = umask(0);
    int fd = V_creat(env.file("c").c_str(), 0777);
    umask(old);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(env.file("c").c_str(), &st), 0);
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    FILE* s = V_fopen(f.c_str(), "rt");
    ASSERT_NE(s, nullptr);
    // A stream from V_fopen must have close-on-exec set on its descriptor.
    EXPECT_NE(fcntl(fileno(s), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(V_fclose(s), 0);

    // With viewpathing off, locating a name gives back an allocated copy of the name itself. It
    // must be released with gen_free_hook.
    char* loc = V_locate(f.c_str(), 0);
    EXPECT_EQ(std::string(loc), f);
    gen_free_hook(loc);

    gen_stat_record rec;
    EXPECT_EQ(V_stat(f.c_str(), &rec), 0);
    // The size is 3, the length of "abc" written above.
    EXPECT_EQ(rec.size, 3);

    // NULL arguments make no call.
    EXPECT_EQ(V_access(nullptr, 0), -1);
    EXPECT_EQ(V_stat(nullptr, &rec), -1);
    // The checks cover a null record as well as a null name.
    EXPECT_EQ(V_raw_stat(f.c_str(), nullptr), -1);
    // A negative descriptor is refused before any call is made, just as a null argument is.
    EXPECT_EQ(V_raw_fstat(-1, &rec), -1);
    EXPECT_EQ(V_unlink(nullptr), -1);
    EXPECT_EQ(V_chdir(nullptr), -1);
    EXPECT_EQ(V_creat(nullptr, 0600), -1);
    EXPECT_EQ(V_open(nullptr, O_RDONLY, 0), -1);
    EXPECT_EQ(V_fopen(nullptr, "r"), nullptr);
    // A null stream to reopen gives null, even though the name is real.
    EXPECT_EQ(V_freopen(f.c_str(), "r", nullptr), nullptr);
    EXPECT_EQ(V_locate(nullptr, 0), nullptr);
    // With viewpathing off there is no next node, even for an existing file.
    EXPECT_EQ(V_next_node_name(f.c_str()), nullptr);
    // Closing a null stream counts as success, unlike the other null arguments.
    EXPECT_EQ(V_fclose(nullptr), 0);
}

TEST(ViewpathOff, StatOfAFileAboveFourGigabytesIsOutOfRange)
{
    TempDirEnv env;
    const std::string f = env.file("big");
    int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, int64_t{5} << 30), 0);
    gen_stat_record rec;
    // errno is cleared before each call, so the ERANGE that is checked can only come from that
    // call.
    errno = 0;
    EXPECT_EQ(V_raw_stat(f.c_str(), &rec), -1);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(V_raw_fstat(fd, &rec), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(V_stat(f.c_str(), &rec), -1);
    ASSERT_EQ(ftruncate(fd, 0xFFFFFFFF), 0);
    EXPECT_EQ(V_raw_fstat(fd, &rec), 0);
    close(fd);
}

TEST(ViewpathOff, CloseDuringExitLeavesTheStreamOpen)
{
    FILE* s = tmpfile();
    ASSERT_NE(s, nullptr);
    gen_exiting = true;
    EXPECT_EQ(V_fclose(s), 0);
    gen_exiting = false;
    // F_GETFD fails on a closed descriptor. A value other than -1 shows that the stream was left
    // open.
    EXPECT_NE(fcntl(fileno(s), F_GETFD), -1);  // still open
    EXPECT_EQ(V_fclose(s), 0);
}

TEST(ViewpathOff, NodesAreNotOffered)
{
    MessageCapture cap;
    // count starts at 7 so the test can see that the call overwrites it with 0.
    int count = 7;
    EXPECT_EQ(gen_getviewpathnodes(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"[gen_getviewpathnodes]: not implemented"});
}

// ---- root lists --------------------------------------------------------------------------

TEST(ViewpathRoots, RootListsAndRelativeNames)
{
    // Both ';' and ',' separate roots. The empty element between the commas is skipped and the
    // trailing slash of "/c/" is dropped, which leaves 3 roots.
    EXPECT_EQ(V_set_roots("/a/b;/c/,,/d", 0), 3);
    char** roots = nullptr;
    char** aliases = nullptr;
    ASSERT_EQ(V_get_roots(&roots, &aliases), 3);
    EXPECT_STREQ(roots[0], "/a/b");
    EXPECT_STREQ(roots[1], "/c");
    EXPECT_STREQ(roots[2], "/d");
    // The root list ends with a null entry after the last root.
    EXPECT_EQ(roots[3], nullptr);

    struct Case {
        const char* name;
        const char* rel;  // nullptr: not under any root
        int32_t index;
    };
    // index starts at 99 so the test can see it is always written: -1 means no root matched.
    // "/c//" counts as the root itself, so its relative name is ".". "/a/bz" shares its leading
    // characters with "/a/b" but is not under it, because the match must end at a slash or the end
    // of the name.
    for (const Case& c : {Case{"/c/x/y", "x/y", 1}, Case{"/c", ".", 1}, Case{"/c//", ".", 1},
                          Case{"/a/b/z", "z", 0}, Case{"/a/bz", nullptr, -1}, Case{"/e/f", nullptr, -1}}) {
        SCOPED_TRACE(c.name);
        int32_t index = 99;
        char* r = V_root_relative(c.name, &index);
        EXPECT_EQ(index, c.index);
        if (c.rel) {
            EXPECT_STREQ(r, c.rel);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        gen_free_hook(r);
    }

    // Appending without resolving: a known root is mapped to its index, an
    // empty element to -2, a new one to -1.
    int32_t* map = nullptr;
    int32_t mapLen = 0;
    // The map has one entry per element, with the empty one included. "/A/B" is mapped to root 0,
    // which is "/a/b". Only "/z" is appended, and the return of 1 matches the list growing from 3
    // roots to 4.
    EXPECT_EQ(V_add_roots("/A/B;;/z", 0, 1, &map, &mapLen), 1);
    ASSERT_EQ(mapLen, 3);
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[1], -2);
    EXPECT_EQ(map[2], -1);
    gen_free_hook(map);
    EXPECT_EQ(V_get_roots(&roots, &aliases), 4);
    EXPECT_STREQ(roots[3], "/z");
    EXPECT_EQ(vp_roots_unresolved, 1);
    // After clearing, the count is 0 and the roots pointer is null.
    V_clear_roots();
    EXPECT_EQ(V_get_roots(&roots, &aliases), 0);
    EXPECT_EQ(roots, nullptr);
    // vp_roots_unresolved is a global set by the append. It is put back to 0 by hand so later
    // tests in this process start from a clean flag.
    vp_roots_unresolved = 0;

    // A drive root is compared ignoring case; other roots exactly.
    char drive[] = "C:";
    char exact[] = "/Work";
    char* list[] = {drive, exact, nullptr};
    int32_t index = 0;
    // Worked example: "c:/src/x" matches the drive root "C:" despite the case difference, leaving
    // "src/x" at index 0. "/work/x" does not match "/Work", so the call gives null and index -1.
    char* r = V_root_relative_in("c:/src/x", &index, list, nullptr, 2, 1);
    EXPECT_STREQ(r, "src/x");
    EXPECT_EQ(index, 0);
    gen_free_hook(r);
    EXPECT_EQ(V_root_relative_in("/work/x", &index, list, nullptr, 2, 1), nullptr);
    EXPECT_EQ(index, -1);
}

// ---- child processes ---------------------------------------------------------------------

void clearViewEnv()
{
    // A child inherits the parent's environment. Clearing every variable that the tests use first
    // means a child sees only what its case sets.
    for (const char* v : {"NVPATH", "NVSRPATH", "KVT_VP_OFF", "KVT_VP_SLOW", "KVT_VP_DEBUG", "KVT_VP_XSW"})
        unsetenv(v);
}

// This writes straight to descriptor 1 and bypasses stdio. Each line therefore leaves the child as
// soon as it is emitted and cannot wait in a buffer. The (void)! only silences the unused-result
// warning.
void emit(const std::string& s)
{
    std::string line = s + "\n";
    (void)!write(1, line.data(), line.size());
}

// The text is split on '\n'. A final newline adds no empty line, but empty lines in the middle are
// kept. For example, "1 0\n\nx\n" gives {"1 0", "", "x"}, which lets the empty node case check a
// blank line.
std::vector<std::string> lines(const std::string& out)
{
    std::vector<std::string> r;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos) e = out.size();
        r.push_back(out.substr(p, e - p));
        p = e + 1;
    }
    return r;
}

TEST(ViewpathMode, EnvironmentOverridesAndIllegalModes)
{
    struct Case {
        const char* name;
        int mode;
        std::vector<std::pair<const char*, const char*>> env;
        int on, slow;
        const char* message;  // expected message text, or nullptr
    };
    // Mode 1 is slow and mode 2 is fast. KVT_VP_SLOW forces slow mode, and a non-empty KVT_VP_OFF
    // turns viewpathing off, while an empty value counts as unset. An illegal mode reports a
    // message and leaves viewpathing off. Whenever it ends up off, vp_slow reads 1.
    const Case cases[] = {
        {"slow", 1, {}, 1, 1, nullptr},
        {"fast", 2, {}, 1, 0, nullptr},
        {"fast forced slow", 2, {{"KVT_VP_SLOW", "1"}}, 1, 1, nullptr},
        {"turned off", 1, {{"KVT_VP_OFF", "1"}}, 0, 1, nullptr},
        {"empty off is unset", 2, {{"KVT_VP_OFF", ""}}, 1, 0, nullptr},
        {"illegal 3", 3, {}, 0, 1, "Illegal viewpath option passed to gen_viewpathing"},
        {"illegal -1", -1, {}, 0, 1, "Illegal viewpath option passed to gen_viewpathing"},
        {"off", 0, {}, 0, 1, nullptr},
        {"no view path", 1, {{"NVPATH", ""}}, 0, 1, nullptr},
    };
    TempDirEnv env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode and the view path are fixed once per process, so each case needs a fresh child.
        auto r = kvt_test::runInChild([&] {
            clearViewEnv();
            // NVPATH names the temporary directory, so the view path is non-empty unless a case
            // overrides it.
            setenv("NVPATH", env.path().c_str(), 1);
            for (auto& [k, v] : c.env) setenv(k, v, 1);
            MessageCapture cap;
            gen_viewpathing(c.mode);
            // The first output line is "on slow", and any captured messages follow, one per line.
            emit(std::to_string(V_is_on()) + " " + std::to_string(vp_slow));
            for (const auto& t : cap.texts()) emit(t);
            return 0;
        });
        ASSERT_TRUE(r.exited);
        auto out = lines(r.out);
        ASSERT_GE(out.size(), 1u) << r.err;
        EXPECT_EQ(out[0], std::to_string(c.on) + " " + std::to_string(c.slow));
        if (c.message) {
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[1], c.message);
        } else {
            EXPECT_EQ(out.size(), 1u);
        }
    }
}

TEST(ViewpathMode, DebugMessagesNameTheVariable)
{
    TempDirEnv env;
    auto r = kvt_test::runInChild([&] {
        clearViewEnv();
        setenv("NVPATH", env.path().c_str(), 1);
        setenv("KVT_VP_DEBUG", "1", 1);
        setenv("KVT_VP_OFF", "yes", 1);
        MessageCapture cap;
        gen_viewpathing(2);
        for (const auto& m : cap.messages()) emit(std::to_string(m.code) + ":" + m.text);
        return 0;
    });
    EXPECT_EQ(r.out,
              "5:Disabling viewpathing mode \n\tbecause environment variable (KVT_VP_OFF) is set.\n"
              "5:Viewpathing support is OFF.\n");
}

TEST(ViewpathRead, ElementsOfTheViewPath)
{
    struct Case {
        const char* name;
        std::string nvpath;
        const char* nvsrpath;
        int count;
        int srpath;
    };
    std::string many;
    // This builds 129 elements, "/n0;/n1;...;/n128". Only the first 128 are kept.
    for (int i = 0; i < 129; ++i) many += (i ? ";/n" : "/n") + std::to_string(i);
    // Both ':' and ';' separate elements, but a colon right after a drive letter stays. An empty
    // middle element counts as a node, while a trailing separator adds none. An element of 1101
    // characters makes the whole path refused. NVSRPATH is used only when NVPATH is empty, and it
    // then sets vp_srpath.
    const Case cases[] = {
        {"empty middle element", "/a;;/b", nullptr, 3, 0},
        {"colon and semicolon", "/a:/b;/c", nullptr, 3, 0},
        {"drive letters keep their colon", "C:/work;D:\\base", nullptr, 2, 0},
        {"129th element ignored", many, nullptr, 128, 0},
        {"trailing separator", "/a;", nullptr, 1, 0},
        {"too long is refused", "/" + std::string(1100, 'x'), nullptr, 0, 0},
        {"pairs from NVSRPATH", "", "/a;/b", 2, 1},
        {"NVPATH wins", "/a", "/b;/c", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = kvt_test::runInChild([&] {
            clearViewEnv();
            setenv("NVPATH", c.nvpath.c_str(), 1);
            if (c.nvsrpath) setenv("NVSRPATH", c.nvsrpath, 1);
            MessageCapture cap;
            V_get_vpath();
            emit(std::to_string(vp_count) + " " + std::to_string(vp_srpath));
            for (int i = 0; i < vp_count; ++i) emit(vp_nodes[i]);
            // A second read in the same process must leave the count unchanged, because the view
            // path is not read again.
            V_get_vpath();  // read once per process
            emit(std::to_string(vp_count));
            return 0;
        });
        auto out = lines(r.out);
        ASSERT_GE(out.size(), 2u) << r.err;
        EXPECT_EQ(out[0], std::to_string(c.count) + " " + std::to_string(c.srpath));
        EXPECT_EQ(out.back(), std::to_string(c.count));
        // Five lines are expected here: the count line, three nodes with the empty one in the
        // middle, and the final count.
        if (std::string(c.name) == "empty middle element") {
            ASSERT_EQ(out.size(), 5u);
            EXPECT_EQ(out[1], "/a");
            EXPECT_EQ(out[2], "");
            EXPECT_EQ(out[3], "/b");
        }
    }
}

TEST(ViewpathRead, FirstNodeWrittenOtherwiseIsTheAlternateRoot)
{
    struct Case {
        const char* name;
        const char* xsw;  // KVT_VP_XSW, or nullptr
        const char* alt;  // expected alternate root, or "<none>"
        const char* rel;  // node-relative name of "/p/../q/src/a.c"
    };
    const Case cases[] = {
        {"written with dots", nullptr, "/p/../q", "src/a.c"},
        {"ignored by option bit 0", "1", "<none>", "<null>"},
        {"other option bits keep it", "2", "/p/../q", "src/a.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = kvt_test::runInChild([&] {
            clearViewEnv();
            setenv("NVPATH", "/p/../q:/r", 1);
            if (c.xsw) setenv("KVT_VP_XSW", c.xsw, 1);
            MessageCapture cap;
            gen_viewpathing(1);
            emit(vp_nodes[0]);
            emit(vp_alt_root ? vp_alt_root : "<none>");
            char* rel = V_relative_name("/p/../q/src/a.c");
            emit(rel ? rel : "<null>");
            gen_free_hook(rel);
            return 0;
        });
        EXPECT_EQ(lines(r.out), (std::vector<std::string>{"/q", c.alt, c.rel})) << r.err;
    }
}

// A front view and two trees behind it; the child runs in the front view
// with viewpathing on in the given mode, debug messages captured.
struct View {
    std::string front, back1, back2;
    explicit View(const TempDirEnv& env)
        : front(env.file("front")), back1(env.file("back1")), back2(env.file("back2"))
    {
        // mkdir results are ignored. The sub and d directories exist only in back1, so the
        // directory tests must create them in front.
        for (const auto& d : {front, back1, back2, back1 + "/sub", back1 + "/d"}) mkdir(d.c_str(), 0755);
        kvt_test::writeFile(back2 + "/only2.txt", "two");
        kvt_test::writeFile(back1 + "/f.txt", "one");
        kvt_test::writeFile(back1 + "/g.txt", "gee");
        kvt_test::writeFile(back1 + "/h.txt", "aitch");
        kvt_test::writeFile(back1 + "/w.txt", "double-u");
        kvt_test::writeFile(front + "/inplace.txt", "front");
    }

    // The child moves into the front view before viewpathing goes on, because the current
    // directory is taken at that point. Exit codes 3 and 4 tell a failed setup apart from a
    // failing body. The capture is cleared so the body sees only its own messages.
    kvt_test::ChildResult run(int mode, const std::function<void(MessageCapture&)>& body) const
    {
        return kvt_test::runInChild([&] {
            clearViewEnv();
            setenv("NVPATH", (front + ":" + back1 + ":" + back2).c_str(), 1);
            setenv("KVT_VP_DEBUG", "1", 1);
            if (chdir(front.c_str()) != 0) return 3;
            MessageCapture cap;
            gen_viewpathing(mode);
            if (!V_is_on()) return 4;
            cap.clear();
            body(cap);
            return 0;
        });
    }
};

// A failed open gives "<null>" instead of a crash. slurp closes the stream itself, so callers must
// not close it again.
std::string slurp(FILE* s)
{
    std::string r;
    if (!s) return "<null>";
    int c;
    while ((c = fgetc(s)) != EOF) r += static_cast<char>(c);
    fclose(s);
    return r;
}

TEST(ViewpathOn, OpensFindFilesBehindAndCopyThoseToBeChanged)
{
    TempDirEnv env;
    View v(env);
    auto r = v.run(2, [&](MessageCapture& cap) {
        emit("r:" + slurp(V_fopen("only2.txt", "r")));
        emit("front-has-only2:" + std::to_string(access("only2.txt", F_OK) == 0));
        FILE* a = V_fopen("f.txt", "a");
        fputs("+", a);
        fclose(a);
        emit("a:" + kvt_test::readFile(v.front + "/f.txt") +
             " back:" + kvt_test::readFile(v.back1 + "/f.txt"));
        FILE* rp = V_fopen("g.txt", "r+");
        emit("r+:" + slurp(rp) + " front:" + std::to_string(access("g.txt", F_OK) == 0));
        // The capture is cleared here, so w-messages counts only what opening w.txt reported.
        cap.clear();
        FILE* w = V_fopen("w.txt", "w");  // fast mode: nothing copied
        fclose(w);
        emit("w-messages:" + std::to_string(cap.messages().size()));
        int fd = V_open("h.txt", O_RDWR, 0);
        char buf[16] = {};
        // read takes at most 15 bytes into the zeroed 16-byte buffer, so buf stays terminated.
        // "aitch" gives 5.
        emit("open-rdwr:" + std::to_string(read(fd, buf, sizeof buf - 1)) + ":" + buf);
        close(fd);
        fd = V_open("new.txt", O_RDONLY | O_CREAT, 0644);
        emit("created-in-front:" +
             std::to_string(fd >= 0 && access((v.front + "/new.txt").c_str(), F_OK) == 0));
        close(fd);
        emit("inplace:" + slurp(V_fopen("inplace.txt", "r")));
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "r:two",
                                "front-has-only2:0",
                                "a:one+ back:one",
                                "r+:gee front:1",
                                "w-messages:0",
                                "open-rdwr:5:aitch",
                                "created-in-front:1",
                                "inplace:front",
                            }));
}

TEST(ViewpathOn, SlowModeCopiesFilesOpenedForWriting)
{
    TempDirEnv env;
    View v(env);
    auto r = v.run(1, [&](MessageCapture& cap) {
        FILE* w = V_fopen("w.txt", "w");
        fclose(w);
        for (const auto& t : cap.texts()) emit(t);
    });
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{"Located file: " + v.back1 + "/w.txt", "Copied file to w.txt"}));
}

TEST(ViewpathOn, AccessStatUnlinkAndNames)
{
    TempDirEnv env;
    View v(env);
    auto r = v.run(2, [&](MessageCapture&) {
        emit("access0:" + std::to_string(V_access("only2.txt", 0)));
        emit("access2:" + std::to_string(V_access("only2.txt", 2)));
        errno = 0;
        int a = V_access("nowhere.txt", 0);
        emit("access-missing:" + std::to_string(a) + ":" + std::to_string(errno == ENOENT));
        gen_stat_record st;
        int sr = V_stat("only2.txt", &st);
        emit("stat:" + std::to_string(sr) + ":" + std::to_string(st.size));
        emit("stat-caret:" + std::to_string(V_stat("^/only2.txt", &st)));
        errno = 0;
        int u = V_unlink("only2.txt");
        bool eperm = errno == EPERM;
        emit("unlink:" + std::to_string(u) + ":" + std::to_string(eperm) + ":" +
             std::to_string(access((v.back2 + "/only2.txt").c_str(), F_OK) == 0));
        emit("unlink-front:" + std::to_string(V_unlink("inplace.txt")));
        char* loc = V_locate("^", 0);
        emit("caret:" + std::to_string(std::string(loc) == v.front));
        gen_free_hook(loc);
        loc = V_locate("^src", 0);
        emit("caret-word:" + std::string(loc));
        gen_free_hook(loc);
        char* rel = V_relative_name((v.front + "/a/b").c_str());
        emit("relative:" + std::string(rel ? rel : "<null>"));
        gen_free_hook(rel);
        rel = V_relative_name((v.back1 + "/a").c_str());
        emit("relative-outside:" + std::string(rel ? rel : "<null>"));
        gen_free_hook(rel);
        char* next = V_next_node_name((v.front + "/f.txt").c_str());
        emit("next:" + std::to_string(next && std::string(next) == v.back1 + "/f.txt"));
        gen_free_hook(next);
        char* fr = V_front_name((v.back2 + "/x/y").c_str());
        emit("front-name:" + std::to_string(fr && std::string(fr) == v.front + "/x/y"));
        gen_free_hook(fr);
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "access0:0",
                                "access2:0",
                                "access-missing:-1:1",
                                "stat:0:3",
                                "stat-caret:0",
                                "unlink:-1:1:1",
                                "unlink-front:0",
                                "caret:1",
                                "caret-word:^src",
                                "relative:a/b",
                                "relative-outside:<null>",
                                "next:1",
                                "front-name:1",
                            }));
}

TEST(ViewpathOn, ChangeOfDirectoryAndCreationMakeTheFrontDirectory)
{
    TempDirEnv env;
    View v(env);
    auto r = v.run(2, [&](MessageCapture&) {
        int fd = V_creat("d/new.txt", 0666);
        emit("creat:" + std::to_string(fd >= 0) + ":" +
             std::to_string(access((v.front + "/d/new.txt").c_str(), F_OK) == 0));
        close(fd);
        emit("chdir:" + std::to_string(V_chdir("sub")));
        char buf[4096];
        emit("cwd:" + std::to_string(std::string(getcwd(buf, sizeof buf)) == v.front + "/sub"));
        emit("vp_cwd:" + std::to_string(std::string(vp_cwd) == v.front + "/sub"));
        errno = 0;
        int cr = V_chdir("nowhere");
        emit("chdir-missing:" + std::to_string(cr) + ":" + std::to_string(errno == ENOENT));
        errno = 0;
        cr = V_chdir("../f.txt");
        emit("chdir-file:" + std::to_string(cr) + ":" + std::to_string(errno == ENOTDIR));
        emit("chdir-empty:" + std::to_string(V_chdir("")));
        // The current directory and the name do not fit the 1024-byte buffer.
        std::string deep;
        // 600 repeats of "q/" come to 1200 bytes, over the 1024-byte buffer before the current
        // directory is even added. The call must fail with ENOENT rather than cut the name short.
        for (int i = 0; i < 600; ++i) deep += "q/";
        errno = 0;
        cr = V_chdir(deep.c_str());
        emit("chdir-long:" + std::to_string(cr) + ":" + std::to_string(errno == ENOENT));
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "creat:1:1",
                                "chdir:0",
                                "cwd:1",
                                "vp_cwd:1",
                                "chdir-missing:-1:1",
                                "chdir-file:-1:1",
                                "chdir-empty:-1",
                                "chdir-long:-1:1",
                            }));
}

// A copy into the front that cannot read its source (a directory behind)
// fails, reports and leaves nothing in front; a readable one is complete.
TEST(ViewpathOn, CopyIntoTheFrontIsCompleteOrAbsent)
{
    TempDirEnv env;
    View v(env);
    auto r = v.run(2, [&](MessageCapture& cap) {
        struct Case {
            const char* name;
        };
        // Copying the directory d fails with EISDIR, leaves no d in front, and reports code 102
        // after the "Located" message. Copying f.txt succeeds, and the front copy holds the full
        // "one".
        for (const Case& c : {Case{"d"}, Case{"f.txt"}}) {
            cap.clear();
            int rc = V_copy_to_front(c.name);
            // errno is saved at once, before the message loop and readFile can change it.
            int saved = errno;
            std::string msg;
            for (const auto& m : cap.messages()) msg += std::to_string(m.code) + " " + m.text + ";";
            emit(std::string(c.name) + ":" + std::to_string(rc) + ":" +
                 (rc != 0 ? std::to_string(saved == EISDIR) : kvt_test::readFile(v.front + "/" + c.name)) +
                 ":" + std::to_string(access((v.front + "/" + c.name).c_str(), F_OK) == 0) + ":" + msg);
        }
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "d:-1:1:0:5 Located file: " + v.back1 + "/d;102 Unable to copy file to d;",
                                "f.txt:0:one:1:5 Located file: " + v.back1 + "/f.txt;5 Copied file to f.txt;",
                            }));
}

// With a current directory too long to be taken when viewpathing goes on,
// relative changes of directory keep it unknown: a missing name then fails
// with ENOENT instead of passing a relative name for a full one.
TEST(ViewpathOn, UnknownCurrentDirectoryStaysUnknown)
{
    TempDirEnv env;
    // Six directories of 200 characters each add 1206 bytes to the path of the temporary
    // directory. That is too long for the current directory to be taken when viewpathing goes on,
    // so vp_cwd starts null.
    View v(env);
    const std::string deep(200, 'n');
    auto r = kvt_test::runInChild([&] {
        clearViewEnv();
        setenv("NVPATH", (v.front + ":" + v.back1).c_str(), 1);
        if (chdir(env.file("").c_str()) != 0) return 3;
        for (int i = 0; i < 6; ++i) {
            if (mkdir(deep.c_str(), 0755) != 0 || chdir(deep.c_str()) != 0) return 3;
        }
        // sub is created before viewpathing goes on, with plain calls, so the relative chdir below
        // has somewhere real to go.
        if (mkdir("sub", 0755) != 0) return 3;
        gen_viewpathing(2);
        if (!V_is_on()) return 4;
        emit(std::string("cwd:") + (vp_cwd ? vp_cwd : "<unknown>"));
        // The relative chdir succeeds, but vp_cwd must stay null rather than become a name built
        // from an unknown base.
        emit("chdir:" + std::to_string(V_chdir("sub")));
        emit(std::string("cwd:") + (vp_cwd ? vp_cwd : "<unknown>"));
        errno = 0;
        int cr = V_chdir("missing");
        emit("chdir-missing:" + std::to_string(cr) + ":" + std::to_string(errno == ENOENT));
        // An empty name is made "." in a block of its own, not in the one
        // byte its copy has.
        char* rel = V_relative_name("");
        emit(std::string("relative-empty:") + (rel ? rel : "<none>"));
        gen_free_hook(rel);
        char* located = V_locate("", 0);
        emit(std::string("locate-empty:[") + (located ? located : "<null>") + "]");
        gen_free_hook(located);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{"cwd:<unknown>", "chdir:0", "cwd:<unknown>", "chdir-missing:-1:1",
                                        "relative-empty:<none>", "locate-empty:[]"}));
}

TEST(ViewpathOn, PairsOfNodesFromNvsrpath)
{
    TempDirEnv env;
    const std::string s1 = env.file("s1"), b1 = env.file("b1"), s2 = env.file("s2"), b2 = env.file("b2");
    for (const auto& d : {s1, b1, s2, b2}) mkdir(d.c_str(), 0755);
    kvt_test::writeFile(b1 + "/one.txt", "pair one");
    kvt_test::writeFile(b2 + "/two.txt", "pair two");
    auto r = kvt_test::runInChild([&] {
        clearViewEnv();
        setenv("NVSRPATH", (s1 + ";" + b1 + ";" + s2 + ";" + b2).c_str(), 1);
        if (chdir(s1.c_str()) != 0) return 3;
        gen_viewpathing(1);
        emit(std::to_string(vp_srpath) + " " + std::to_string(vp_count));
        emit(slurp(V_fopen("one.txt", "r")));
        emit(slurp(V_fopen((s2 + "/two.txt").c_str(), "r")));
        char* loc = V_locate("none.txt", 0);
        emit(std::to_string(std::string(loc) == s1 + "/none.txt"));
        gen_free_hook(loc);
        return 0;
    });
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"1 4", "pair one", "pair two", "1"})) << r.err;
}

}  // namespace
