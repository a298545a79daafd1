// File-system utilities: type tests, permission bits, directories and
// trees, renaming, copying, comparing and touching.
#include "shared/gen_fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "shared/gen_file.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::MessageCapture;
using kvt_test::TempDirEnv;

// Uses lstat, so a symbolic link counts as existing even when its target is gone; the link-removal
// checks below rely on this.
bool exists(const std::string& p)
{
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// Uses stat, which follows links, so a link to a directory counts as a directory here.
bool isDir(const std::string& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits. A failed stat gives
// 0xFFFFFFFF, which no masked mode can equal, so a missing file never matches an expected mode.
uint32_t permOf(const std::string& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

// Returns -1 when stat fails, so a missing file never satisfies the later EXPECT_GE against a real
// time.
int64_t mtimeOf(const std::string& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// ---- type tests ------------------------------------------------------------------------

TEST(GenFsTypes, IsDirIsExeIsLink)
{
    // Each test gets its own scratch directory, and env.file joins a name under it.
    TempDirEnv env;
    const std::string d = env.file("d"), f = env.file("f"), x = env.file("x");
    mkdir(d.c_str(), 0755);
    kvt_test::writeFile(f, "data");
    kvt_test::writeFile(x, "#!/bin/sh\n");
    chmod(f.c_str(), 0644);
    chmod(x.c_str(), 0755);
    // The links are asserted because the link cases and the readlink checks below depend on them.
    ASSERT_EQ(symlink(d.c_str(), env.file("ld").c_str()), 0);
    ASSERT_EQ(symlink(f.c_str(), env.file("lf").c_str()), 0);

    // The expectations are ints rather than bools because the functions have a third result, -1,
    // which the table expects for null and empty input, and from gen_isexe also for a missing
    // path.
    struct Case {
        const char* name;
        std::string path;
        bool null;
        int isdir, isexe, islink;
    };
    // The "missing" row expects gen_isdir to give 0 but gen_isexe to give -1, so the two report a
    // nonexistent path differently. "link to directory" expects isdir 1, so gen_isdir follows
    // links.
    const Case cases[] = {
        {"null", "", true, -1, -1, 0},
        {"empty", "", false, -1, -1, 0},
        {"directory", d, false, 1, 0, 0},
        {"directory with slash", d + "/", false, 1, 0, 0},
        {"file", f, false, 0, 0, 0},
        {"executable", x, false, 0, 1, 0},
        {"missing", env.file("missing"), false, 0, -1, 0},
        {"link to directory", env.file("ld"), false, 1, 0, 1},
        {"link to file", env.file("lf"), false, 0, 0, 1},
        {"root", "/", false, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The null flag is needed because a std::string cannot carry a null pointer; the null and
        // empty rows share the same empty path.
        const char* n = c.null ? nullptr : c.path.c_str();
        EXPECT_EQ(gen_isdir(n), c.isdir);
        EXPECT_EQ(gen_isexe(n), c.isexe);
        EXPECT_EQ(gen_islink(n), c.islink);
    }
    EXPECT_EQ(gen_isdir_in(env.path().c_str(), "d"), 1);
    EXPECT_EQ(gen_isdir_in(env.path().c_str(), "f"), 0);
    // An absolute name is expected to be used as is, ignoring the base directory, which here does
    // not even exist.
    EXPECT_EQ(gen_isdir_in("/nonexistent", d.c_str()), 1);

    char buf[4096];
    EXPECT_EQ(gen_readlink(env.file("lf").c_str(), buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), f);
    // A buffer of 4 is expected to receive 3 characters plus a terminator and still report success
    // (1). For example, target "/tmp/x/f" becomes "/tm".
    EXPECT_EQ(gen_readlink(env.file("lf").c_str(), buf, 4), 1);  // cut, terminated
    EXPECT_EQ(std::string(buf), f.substr(0, 3));
    // A regular file is not a link, so -1 is expected and buf is not checked.
    EXPECT_EQ(gen_readlink(f.c_str(), buf, sizeof buf), -1);
}

TEST(GenFsTypes, EmptyDirectoriesAndVersionControlNames)
{
    TempDirEnv env;
    const std::string d = env.file("d");
    mkdir(d.c_str(), 0755);
    // A hidden entry still makes the directory non-empty. A regular file or a missing path gives 0
    // rather than an error.
    EXPECT_EQ(gen_dir_is_empty(d.c_str()), 1);
    kvt_test::writeFile(d + "/.hidden", "");
    EXPECT_EQ(gen_dir_is_empty(d.c_str()), 0);
    EXPECT_EQ(gen_dir_is_empty((d + "/.hidden").c_str()), 0);
    EXPECT_EQ(gen_dir_is_empty(env.file("missing").c_str()), 0);

    struct Case {
        const char* name;
        int vcs;
    };
    // The expected names are matched exactly and case-sensitively: "cvs" and "CVS/" are rejected,
    // and null and empty give 0.
    for (const Case& c : {Case{"CVS", 1}, Case{".svn", 1}, Case{".cvslog", 1}, Case{"cvs", 0},
                          Case{"CVS/", 0}, Case{"", 0}, Case{nullptr, 0}}) {
        SCOPED_TRACE(c.name ? c.name : "null");
        EXPECT_EQ(gen_is_vcs_name(c.name), c.vcs);
    }
}

// ---- permission bits --------------------------------------------------------------------

TEST(GenFsModes, ChmodFamilyReturnsTheOldMode)
{
    // Every chmod helper is expected to return the mode as it was before the change, and permOf
    // checks the mode after.
    TempDirEnv env;
    const std::string f = env.file("f");
    kvt_test::writeFile(f, "");
    struct Case {
        const char* name;
        uint32_t start;
        uint32_t (*op)(const char*, uint32_t);
        uint32_t base;
        uint32_t after;
    };
    // In "remove write from base", start 0600 with base 0777 ends at 0555. That is 0777 with the
    // 0222 write bits cleared, so a non-zero base replaces the file's current mode as the starting
    // point. "add write to read-only" gives 0444 to 0664: write is added for owner and group only.
    const Case cases[] = {
        {"add write to read-only", 0444, gen_chmod_add_write, 0, 0664},
        {"remove read", 0644, gen_chmod_remove_read, 0, 0200},
        {"remove write", 0664, gen_chmod_remove_write, 0, 0444},
        {"remove write from base", 0600, gen_chmod_remove_write, 0777, 0555},
        {"add read", 0200, gen_chmod_add_read, 0, 0640},
        {"add readwrite", 0400, gen_chmod_add_readwrite, 0, 0660},
        {"owner write", 0466, gen_chmod_owner_write, 0, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(f.c_str(), c.start), 0);
        EXPECT_EQ(c.op(f.c_str(), c.base), c.start);
        EXPECT_EQ(permOf(f), c.after);
    }
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    // From 0640 the result is 0750, so in this case execute is added for owner and group, which
    // had read, but not for other.
    EXPECT_EQ(gen_chmod_add_exec(f.c_str()), 0640u);
    EXPECT_EQ(permOf(f), 0750u);

    const std::string missing = env.file("missing");
    // A missing file yields 0 as its "old mode".
    EXPECT_EQ(gen_chmod_add_write(missing.c_str(), 0), 0u);
    uint32_t mode = 0;
    EXPECT_EQ(gen_getmode(missing.c_str(), &mode), 0u);
    EXPECT_EQ(mode, 0664u);
    mode = 0;
    EXPECT_EQ(gen_getmode(f.c_str(), &mode), 0750u);
    EXPECT_EQ(mode, 0750u);
    mode = 0123;
    EXPECT_EQ(gen_getmode(f.c_str(), &mode), 0750u);
    EXPECT_EQ(mode, 0123u);  // a non-zero mode is left alone

    const std::string g = env.file("g");
    kvt_test::writeFile(g, "");
    chmod(g.c_str(), 0600);
    // The target comes first and the source second. The source's mode, 0750, is both returned and
    // applied. A missing source returns 0 and leaves the target's mode untouched.
    EXPECT_EQ(gen_copy_mode(g.c_str(), f.c_str()), 0750u);
    EXPECT_EQ(permOf(g), 0750u);
    EXPECT_EQ(gen_copy_mode(g.c_str(), missing.c_str()), 0u);
    EXPECT_EQ(permOf(g), 0750u);
}

// ---- directories ---------------------------------------------------------------------------

TEST(GenFsDirs, MakeDirectories)
{
    TempDirEnv env;
    const std::string a = env.file("a"), f = env.file("f");
    mkdir(a.c_str(), 0755);
    kvt_test::writeFile(f, "");
    struct Case {
        const char* name;
        std::string path;
        int result;
        int err;
        bool dirAfter;
    };
    const Case cases[] = {
        {"existing directory", a, 0, 0, true},
        {"existing file", f, -1, EEXIST, false},
        {"trailing slash under an existing parent", a + "/b/", 0, 0, true},
        {"missing parent", env.file("x/y/"), -1, ENOENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(gen_mkdir(c.path.c_str(), 0755), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(isDir(c.path), c.dirAfter);
    }
    // gen_mkdir_p creates every missing level. A second call on the same path still succeeds, and
    // a path passing through a regular file gives -1.
    EXPECT_EQ(gen_mkdir_p(env.file("p/q/r").c_str(), 0755), 0);
    EXPECT_TRUE(isDir(env.file("p/q/r")));
    EXPECT_EQ(gen_mkdir_p(env.file("p/q/r").c_str(), 0755), 0);
    EXPECT_EQ(gen_mkdir_p((f + "/sub").c_str(), 0755), -1);

    // Unlike gen_mkdir_p, this variant reports 1 for success and 0 for failure, and an empty path
    // counts as success.
    EXPECT_EQ(gen_mkdir_p_ok(env.file("s/t/u").c_str(), 0750), 1);
    EXPECT_TRUE(isDir(env.file("s/t/u")));
    EXPECT_EQ(gen_mkdir_p_ok(env.file("s/t/u").c_str(), 0750), 1);
    EXPECT_EQ(gen_mkdir_p_ok("", 0750), 1);
    EXPECT_EQ(gen_mkdir_p_ok((f + "/sub/deeper").c_str(), 0750), 0);
}

TEST(GenFsDirs, RemoveTreeNeverFollowsLinksOutOfTheTree)
{
    TempDirEnv env;
    const std::string t = env.file("tree"), outside = env.file("outside");
    // The list is in creation order, parents before children, since plain mkdir makes one level.
    for (const auto& d : {t, t + "/a", t + "/a/b", t + "/CVS", t + "/.svn", t + "/a/b/c", outside})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    kvt_test::writeFile(t + "/top.txt", "x");
    kvt_test::writeFile(t + "/a/b/c/deep.txt", "x");
    kvt_test::writeFile(t + "/CVS/Entries", "x");
    kvt_test::writeFile(t + "/.svn/entries", "x");
    kvt_test::writeFile(t + "/a/readonly.txt", "x");
    chmod((t + "/a/readonly.txt").c_str(), 0444);
    kvt_test::writeFile(outside + "/keep.txt", "precious");
    // Three kinds of link inside the tree: one to a directory outside, one to a file outside, and
    // one dangling. keep.txt surviving afterwards shows that links are unlinked, not descended
    // into or through.
    ASSERT_EQ(symlink(outside.c_str(), (t + "/a/link_to_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (t + "/link_to_file").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (t + "/dangling").c_str()), 0);

    EXPECT_EQ(gen_rmtree(t.c_str()), 0);
    EXPECT_FALSE(exists(t));
    EXPECT_EQ(kvt_test::readFile(outside + "/keep.txt"), "precious");

    // A tree named through a link: the link goes, the target stays whole.
    ASSERT_EQ(symlink(outside.c_str(), env.file("via").c_str()), 0);
    // When the named path is itself a link, only the link is removed.
    EXPECT_EQ(gen_rmtree(env.file("via").c_str()), 0);
    EXPECT_FALSE(exists(env.file("via")));
    EXPECT_EQ(kvt_test::readFile(outside + "/keep.txt"), "precious");

    // The contents go, the directory stays.
    kvt_test::writeFile(outside + "/more.txt", "");
    mkdir((outside + "/sub").c_str(), 0755);
    // gen_rmtree_contents empties the directory, both files and subdirectories, but keeps the
    // directory itself.
    EXPECT_EQ(gen_rmtree_contents(outside.c_str()), 0);
    EXPECT_TRUE(isDir(outside));
    EXPECT_EQ(gen_dir_is_empty(outside.c_str()), 1);
    EXPECT_EQ(gen_rmtree(env.file("missing").c_str()), -1);

    // Contents of a directory named through a link: they go, the link and
    // its target stay, and a link inside is still not followed.
    const std::string target = env.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    kvt_test::writeFile(target + "/old.txt", "");
    kvt_test::writeFile(outside + "/keep.txt", "precious");
    ASSERT_EQ(symlink(outside.c_str(), (target + "/inner_link").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), env.file("via2").c_str()), 0);
    // Through the link via2, the target's entries are removed, including inner_link, whose own
    // target keeps its file, while via2 remains a link.
    EXPECT_EQ(gen_rmtree_contents(env.file("via2").c_str()), 0);
    EXPECT_EQ(gen_islink(env.file("via2").c_str()), 1);
    EXPECT_EQ(gen_dir_is_empty(target.c_str()), 1);
    EXPECT_EQ(kvt_test::readFile(outside + "/keep.txt"), "precious");
}

TEST(GenFsDirs, RemoveAndMoveFilesOfOneDirectory)
{
    TempDirEnv env;
    const std::string d = env.file("d");
    // fill recreates the fixture before each step. mkdir failing on an existing directory is
    // harmless, and each file's content is its own name so moved files can be identified.
    auto fill = [&] {
        mkdir(d.c_str(), 0755);
        mkdir((d + "/sub").c_str(), 0755);
        for (const char* n : {"a.txt", "b.TXT", "c.log", "d"}) kvt_test::writeFile(d + "/" + n, n);
        kvt_test::writeFile(d + "/sub/inner.txt", "");
    };
    // left reports survivors in a fixed order, so the vector comparisons depend on that order.
    auto left = [&] {
        std::vector<std::string> r;
        for (const char* n : {"a.txt", "b.TXT", "c.log", "d", "sub", "sub/inner.txt"})
            if (exists(d + "/" + n)) r.push_back(n);
        return r;
    };
    using V = std::vector<std::string>;

    fill();
    // Extension matching is case-sensitive here (b.TXT stays) and does not descend into sub.
    EXPECT_EQ(gen_remove_files_with_ext(d.c_str(), "txt"), 0);
    EXPECT_EQ(left(), (V{"c.log", "d", "sub", "sub/inner.txt"}));

    fill();
    // The names to keep are full paths in a null-terminated argument list.
    EXPECT_EQ(gen_remove_files_except(d.c_str(), (d + "/a.txt").c_str(), (d + "/d").c_str(), nullptr), 0);
    EXPECT_EQ(left(), (V{"a.txt", "d", "sub", "sub/inner.txt"}));

    fill();
    // Only regular files go: the subdirectory and its contents are expected to stay.
    EXPECT_EQ(gen_remove_files(d.c_str()), 0);
    EXPECT_EQ(left(), (V{"sub", "sub/inner.txt"}));

    fill();
    const std::string to = env.file("to");
    mkdir(to.c_str(), 0755);
    EXPECT_EQ(gen_move_files(d.c_str(), nullptr, "*"), 0);  // no target: nothing moves
    EXPECT_EQ(left(), (V{"a.txt", "b.TXT", "c.log", "d", "sub", "sub/inner.txt"}));
    // "log" moves only c.log; "*" then moves every remaining regular file but never the directory
    // sub.
    EXPECT_EQ(gen_move_files(d.c_str(), to.c_str(), "log"), 0);
    EXPECT_EQ(left(), (V{"a.txt", "b.TXT", "d", "sub", "sub/inner.txt"}));
    EXPECT_EQ(kvt_test::readFile(to + "/c.log"), "c.log");
    EXPECT_EQ(gen_move_files(d.c_str(), to.c_str(), "*"), 0);
    EXPECT_EQ(left(), (V{"sub", "sub/inner.txt"}));
    EXPECT_EQ(kvt_test::readFile(to + "/b.TXT"), "b.TXT");
}

// ---- files ---------------------------------------------------------------------------------

TEST(GenFsFiles, RemoveFile)
{
    TempDirEnv env;
    const std::string f = env.file("ro"), d = env.file("d");
    kvt_test::writeFile(f, "x");
    chmod(f.c_str(), 0444);
    mkdir(d.c_str(), 0755);
    // A read-only file is still removed, since unlinking depends on the directory's permissions.
    // Directories, empty or null names and missing files all give -1.
    EXPECT_EQ(gen_remove_file(f.c_str()), 0);
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(gen_remove_file(d.c_str()), -1);
    EXPECT_TRUE(isDir(d));
    EXPECT_EQ(gen_remove_file(""), -1);
    EXPECT_EQ(gen_remove_file(nullptr), -1);
    EXPECT_EQ(gen_remove_file(env.file("missing").c_str()), -1);
}

TEST(GenFsFiles, RenameReplaceNeverDestroysTheDestinationOnFailure)
{
    TempDirEnv env;
    struct Case {
        const char* name;
        const char* oldName;  // relative to the fixture
        const char* newName;
        int result;
        const char* newContent;  // what the new name holds afterwards ("" : nothing)
        bool oldStays;
    };
    const Case cases[] = {
        {"replace a file", "src", "dst", 0, "source", false},
        {"onto a directory", "src", "dir", -1, "", true},
        {"from a directory", "dir", "dst", -1, "destination", true},
        {"missing source", "missing", "dst", -1, "destination", false},
        {"new name", "src", "fresh", 0, "source", false},
    };
    // Each case uses a fresh TempDirEnv so one case's rename cannot change the fixture seen by the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirEnv t;
        kvt_test::writeFile(t.file("src"), "source");
        kvt_test::writeFile(t.file("dst"), "destination");
        mkdir(t.file("dir").c_str(), 0755);
        EXPECT_EQ(gen_rename_replace(t.file(c.oldName).c_str(), t.file(c.newName).c_str()), c.result);
        if (*c.newContent) {
            EXPECT_EQ(kvt_test::readFile(t.file(c.newName)), c.newContent);
        }
        EXPECT_EQ(exists(t.file(c.oldName)), c.oldStays);
        EXPECT_TRUE(isDir(t.file("dir")));
    }

    kvt_test::writeFile(env.file("m1"), "moved");
    EXPECT_EQ(gen_move_file(env.file("m1").c_str(), env.file("m2").c_str()), 0);
    EXPECT_EQ(kvt_test::readFile(env.file("m2")), "moved");
    EXPECT_FALSE(exists(env.file("m1")));
    // With m1 already gone, the move fails and m2 keeps its content.
    EXPECT_EQ(gen_move_file(env.file("m1").c_str(), env.file("m2").c_str()), -1);
    EXPECT_EQ(kvt_test::readFile(env.file("m2")), "moved");
}

TEST(GenFsFiles, CopiesFailOnReadErrorsAndRemoveThePartialTarget)
{
    TempDirEnv env;
    const std::string src = env.file("src"), dir = env.file("dir");
    // The distinct last byte shows whether the end of the data actually reached the copy.
    std::string data(20000, 'q');
    data[19999] = 'z';
    kvt_test::writeFile(src, data);
    // Mode 0750 differs from a fresh file's default, so copying the mode is detectable.
    chmod(src.c_str(), 0750);
    mkdir(dir.c_str(), 0755);

    using Copy = int (*)(const char*, const char*);
    struct Case {
        const char* name;
        Copy copy;
        bool copiesMode;
    };
    const Case cases[] = {
        {"data", gen_copy_file_data, false},
        {"with mode", gen_copy_file_with_mode, true},
        {"replace", gen_copy_file_replace, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = env.file(std::string("dst_") + c.name);
        ASSERT_EQ(c.copy(src.c_str(), dst.c_str()), 0);
        EXPECT_EQ(kvt_test::readFile(dst), data);
        if (c.copiesMode) {
            EXPECT_EQ(permOf(dst), 0750u);
        } else {
            // A data-only copy is expected to give group and other no access at all.
            EXPECT_EQ(permOf(dst) & 0077u, 0u);
        }  // created private

        // A directory as the source: read() fails, which is no end of file.
        const std::string bad = env.file(std::string("bad_") + c.name);
        EXPECT_EQ(c.copy(dir.c_str(), bad.c_str()), -1);
        EXPECT_FALSE(exists(bad));

        errno = 0;
        // errno must still hold ENOENT from the failed open when the copy returns.
        EXPECT_EQ(c.copy(env.file("missing").c_str(), bad.c_str()), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    // Copying a file onto itself (also through a link) would truncate it
    // before the first read.
    ASSERT_EQ(symlink(src.c_str(), env.file("alias").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the direct name and the symlink alias must be refused, and the source must keep all
        // 20000 bytes.
        for (const std::string& target : {src, env.file("alias")}) {
            EXPECT_EQ(c.copy(src.c_str(), target.c_str()), -1);
            EXPECT_EQ(kvt_test::readFile(src), data);
        }
    }
    EXPECT_EQ(gen_copy_file(src.c_str(), src.c_str()), -1);
    EXPECT_EQ(kvt_test::readFile(src), data);

    // A target that cannot be created even after removing it.
    errno = 0;
    // The directory cannot be replaced by a file, so the call fails with errno set and the
    // directory survives.
    EXPECT_EQ(gen_copy_file_replace(src.c_str(), dir.c_str()), -1);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(isDir(dir));
}

TEST(GenFsFiles, CompareFiles)
{
    TempDirEnv env;
    std::string base(20000, 'a');
    std::string lastDiffers = base;
    lastDiffers.back() = 'b';
    kvt_test::writeFile(env.file("a"), base);
    kvt_test::writeFile(env.file("b"), base);
    kvt_test::writeFile(env.file("c"), lastDiffers);
    kvt_test::writeFile(env.file("short"), base.substr(1));
    kvt_test::writeFile(env.file("e1"), "");
    kvt_test::writeFile(env.file("e2"), "");
    struct Case {
        const char* x;
        const char* y;
        int result;
    };
    // 0 means equal, and that includes a file compared with itself and two empty files. 1 means
    // different, whether only the final byte differs or one file is a byte shorter.
    for (const Case& c : {Case{"a", "b", 0}, Case{"a", "a", 0}, Case{"a", "c", 1}, Case{"a", "short", 1},
                          Case{"e1", "e2", 0}}) {
        SCOPED_TRACE(std::string(c.x) + " " + c.y);
        EXPECT_EQ(gen_compare_files(env.file(c.x).c_str(), env.file(c.y).c_str()), c.result);
    }
    // The capture starts here so only the two failing comparisons below are recorded.
    MessageCapture cap;
    const std::string missing = env.file("missing");
    EXPECT_EQ(gen_compare_files(env.file("a").c_str(), missing.c_str()), -1);
    EXPECT_EQ(gen_compare_files(missing.c_str(), env.file("a").c_str()), -1);
    // Each unopenable file yields one message with code 3 naming it, whichever argument it was.
    ASSERT_EQ(cap.messages().size(), 2u);
    EXPECT_EQ(cap.messages()[0].code, 3u);
    EXPECT_EQ(cap.texts()[0], "Could not open file: " + missing);
}

TEST(GenFsFiles, TouchAndTimes)
{
    TempDirEnv env;
    const std::string f = env.file("new");
    EXPECT_EQ(gen_touch(f.c_str()), 0);
    EXPECT_TRUE(exists(f));
    EXPECT_EQ(kvt_test::readFile(f), "");

    const std::string ro = env.file("ro");
    kvt_test::writeFile(ro, "keep");
    chmod(ro.c_str(), 0444);
    ASSERT_EQ(gen_utime(ro.c_str(), 1000000000, 1000000000, 0), 0);
    EXPECT_EQ(mtimeOf(ro), 1000000000);
    // before is taken ahead of the touch so EXPECT_GE holds even if the clock ticks during the
    // call.
    const int64_t before = static_cast<int64_t>(time(nullptr));
    // Touching a read-only file is expected to update its time while keeping its mode and content.
    EXPECT_EQ(gen_touch(ro.c_str()), 0);
    EXPECT_GE(mtimeOf(ro), before);
    EXPECT_EQ(permOf(ro), 0444u);
    EXPECT_EQ(kvt_test::readFile(ro), "keep");

    ASSERT_EQ(gen_utime(ro.c_str(), 5, 7, 0), 0);
    EXPECT_EQ(mtimeOf(ro), 7);
    EXPECT_EQ(gen_utime(ro.c_str(), 0, 0, 1), 0);
    EXPECT_GE(mtimeOf(ro), before);

    // A missing parent directory and an empty name both fail with -1.
    EXPECT_EQ(gen_touch(env.file("nodir/x").c_str()), -1);
    EXPECT_EQ(gen_touch(""), -1);
}

}  // namespace
