// Path utilities. Every table runs with '/' and again with '\' as the
// output separator; expectations are written with '/' and turned into the
// separator in force where an operation writes separators.
#include "shared/gen_path.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/gen_alloc.h"

namespace {

// Owns a string from the path functions and frees it through the gen free hook. Copying is deleted
// so a pointer is never freed twice. str() turns null into "<null>" so that a null result can be
// compared with expectations.
struct Owned {
    explicit Owned(char* p) : ptr(p) {}
    ~Owned() { gen_free_hook(ptr); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    char* ptr;
    bool isNull() const { return ptr == nullptr; }
    std::string str() const { return ptr ? std::string(ptr) : std::string("<null>"); }
};

// A null with the definite type const char*, for calls where a bare nullptr could match more than
// one pointer parameter.
const char* kNull = nullptr;

// Runs each test once per output separator, setting the global separator in SetUp. TearDown
// restores '/' so later tests, including the unparameterised one that expects '/', start from the
// default.
class PathTest : public ::testing::TestWithParam<char> {
protected:
    void SetUp() override { gen_set_path_separator(GetParam()); }
    void TearDown() override { gen_set_path_separator('/'); }

    // Expectation written with '/', as the current separator writes it.
    static std::string sep(std::string s)
    {
        // Only '/' is rewritten. A backslash in an expectation stays literal, which matters when
        // the separator is '/'.
        for (char& c : s)
            if (c == '/') c = gen_path_separator;
        return s;
    }
    static std::string backslashed(std::string s)
    {
        // Builds inputs that use '\' as the separator, whatever separator is in force.
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }
    static std::string canon(const std::string& in, int convert)
    {
        // Canonicalisation edits the buffer in place and may shorten it, so the result is read
        // back only up to the first NUL.
        std::string buf = in;
        gen_path_canonicalize(buf.data(), convert);
        std::string out = buf.c_str();
        EXPECT_LE(out.size(), in.size()) << "canonicalisation never grows";
        return out;
    }
};

// Names the two instantiations "slash" and "backslash" in test output.
INSTANTIATE_TEST_SUITE_P(Separators, PathTest, ::testing::Values('/', '\\'), [](const auto& param_info) {
    return param_info.param == '/' ? "slash" : "backslash";
});

TEST_P(PathTest, CanonicalisationTable)
{
    struct Row {
        const char* in;
        const char* convert;
        const char* plain;
    };
    // Rules the rows fix. Leading ".." climbs past the root are dropped ("/.." gives "/"), but on
    // a relative path they are kept ("a/b/../../.." gives ".."). A "." right after a leading root
    // or at the very start stays. One trailing separator is kept and a doubled one collapses. With
    // conversion a drive letter is upper-cased and pins the root ("D:/.." gives "D:/"), and a
    // leading doubled separator survives. Without conversion "d:x" is an ordinary component, so
    // "d:x/../y" gives "y". "..." and "..b" are plain names.
    const Row rows[] = {
        {"", "", ""},
        {".", ".", "."},
        {"..", "..", ".."},
        {"/", "/", "/"},
        {"//", "//", "//"},
        {"/..", "/", "/"},
        {"/../x", "/x", "/x"},
        {"/./x", "/./x", "/./x"},
        {"/.", "/.", "/."},
        {"a//b", "a/b", "a/b"},
        {"a/./b", "a/b", "a/b"},
        {"a/.", "a", "a"},
        {"a/..", "", ""},
        {"a/../b", "b", "b"},
        {"x/a/../b", "x/b", "x/b"},
        {"a/b/../../..", "..", ".."},
        {"../a/..", "..", ".."},
        {"./a", "./a", "./a"},
        {"./../a", "../a", "../a"},
        {"./a/./b", "./a/b", "./a/b"},
        {"a/b/", "a/b/", "a/b/"},
        {"a/b//", "a/b/", "a/b/"},
        {"a/b/../", "a/", "a/"},
        {"/a/b/../../..", "/", "/"},
        {"d:x", "D:x", "d:x"},
        {"d:x/../y", "D:y", "y"},
        {"d:/a/../b", "D:/b", "d:/b"},
        {"D:/..", "D:/", ""},
        {"D:a/../..", "D:..", ".."},
        {"//host/share/../x", "//host/x", "/host/x"},
        {"//host/share/..", "//host/", "/host"},
        {"a/.../b", "a/.../b", "a/.../b"},
        {"a/..b", "a/..b", "a/..b"},
        {"~/x/../y", "~/y", "~/y"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("input \"") + r.in + "\"");
        // Converted output is written with the separator in force. Plain output keeps the
        // separators of the input, so it is compared as written.
        EXPECT_EQ(canon(r.in, 1), sep(r.convert));
        EXPECT_EQ(canon(r.in, 0), r.plain);
        // Backslashes are separators on input when converting.
        EXPECT_EQ(canon(backslashed(r.in), 1), sep(r.convert));
    }
    // Without conversion a backslash is an ordinary character.
    EXPECT_EQ(canon("a\\..\\b", 0), "a\\..\\b");
    // A null buffer must be accepted and change nothing.
    gen_path_canonicalize(nullptr, 1);
    std::string n = "a/./b";
    // gen_path_normalize gives the converted form and gen_path_canonicalize_plain the plain form.
    gen_path_normalize(n.data());
    EXPECT_STREQ(n.c_str(), sep("a/b").c_str());
    n = "a/./b";
    gen_path_canonicalize_plain(n.data());
    EXPECT_STREQ(n.c_str(), "a/b");
}

TEST_P(PathTest, JoinTable)
{
    struct Row {
        const char* fn;
        const char* dir;
        const char* name;
        const char* want;  // with '/'; null for null
        bool written;      // written by the join (separators converted)
    };
    // An absolute or drive-qualified name replaces the directory and is returned exactly as given,
    // even with "..". "~/x" is not absolute to gen_path_join and is appended. An empty or null
    // directory returns the name untouched. An empty or null name returns the canonicalised
    // directory. "a" joined with ".." canonicalises to nothing and is returned as ".". A null name
    // with a null or empty directory gives null. gen_path_join_if_relative treats "~/x" but not
    // "~user/x" as absolute, and returns the directory uncanonicalised when the name is empty.
    const Row rows[] = {
        {"join", "D:/a", "b", "D:/a/b", true},
        {"join", "D:/a/", "b", "D:/a/b", true},
        {"join", "D:/a", "../b", "D:/b", true},
        {"join", "a", "..", ".", true},
        {"join", "x", ".", "x", true},
        {"join", "D:/a", "/x", "/x", false},
        {"join", "D:/a", "/x/../y", "/x/../y", false},  // taken as is
        {"join", "D:/a", "E:x", "E:x", false},
        {"join", "D:/a", "~/x", "D:/a/~/x", true},
        {"join", "", "n/./x", "n/./x", false},
        {"join", nullptr, "n/./x", "n/./x", false},
        {"join", "d/./x", "", "d/x", true},
        {"join", "d/./x", nullptr, "d/x", true},
        {"join", nullptr, nullptr, nullptr, false},
        {"join", "", nullptr, nullptr, false},
        {"join_if_relative", "D:/a", "~/x", "~/x", false},
        {"join_if_relative", "D:/a", "~user/x", "D:/a/~user/x", true},
        {"join_if_relative", "D:/a", "b", "D:/a/b", true},
        {"join_if_relative", "d/./x", "", "d/./x", false},
        {"join_if_relative", "", "n", "n", false},
        {"join_if_relative", "D:/a", "/x/./y", "/x/./y", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.fn) + "(" + (r.dir ? r.dir : "<null>") + ", " +
                     (r.name ? r.name : "<null>") + ")");
        std::string fn = r.fn;
        Owned got(fn == "join" ? gen_path_join(r.dir, r.name) : gen_path_join_if_relative(r.dir, r.name));
        if (!r.want) {
            EXPECT_TRUE(got.isNull()) << got.str();
            continue;
        }
        // Only rows the join actually wrote carry the separator in force; returned inputs keep
        // their own separators.
        EXPECT_EQ(got.str(), r.written ? sep(r.want) : std::string(r.want));
        if (fn == "join") {
            // The alternative join must produce the same text for every row, null included.
            Owned alt(gen_path_join_alt(r.dir, r.name));
            EXPECT_EQ(alt.str(), got.str());
        }
    }
}

TEST_P(PathTest, JoinChainsReleaseTheirIntermediates)
{
    // Three- and four-part joins fold from the left. An absolute middle part discards what came
    // before ("/b/c"), and "../c" cancels "b" to give "a/c/d".
    Owned three(gen_path_join3("a", "b", "c"));
    EXPECT_EQ(three.str(), sep("a/b/c"));
    Owned threeAbs(gen_path_join3("a", "/b", "c"));
    EXPECT_EQ(threeAbs.str(), sep("/b/c"));
    Owned four(gen_path_join4("a", "b", "../c", "d"));
    EXPECT_EQ(four.str(), sep("a/c/d"));
    Owned rel3(gen_path_join_if_relative3("a", "b", "/c"));
    EXPECT_EQ(rel3.str(), "/c");
    char* dir = gen_path_join("x", "y");
    // The _free form releases its directory argument, so dir is not wrapped in Owned. A null
    // directory returns the name alone.
    Owned freed(gen_path_join_free(dir, "z"));  // dir released
    EXPECT_EQ(freed.str(), sep("x/y/z"));
    Owned freedNull(gen_path_join_free(nullptr, "z"));
    EXPECT_EQ(freedNull.str(), "z");
    char* dir2 = gen_path_join("x", "y");
    Owned freed2(gen_path_join_if_relative_free(dir2, "~/q"));
    EXPECT_EQ(freed2.str(), "~/q");
}

TEST_P(PathTest, RelativeTable)
{
    struct Row {
        const char* base;
        const char* path;
        int32_t max;
        const char* want;  // with '/', null for null
        // Defaults to 0, so only rows that need the retry on full paths set it.
        int full = 0;      // retry on full paths (from the current directory)
    };
    // max is the most ".." steps allowed. From "D:/a/b/c" to "D:/a/d" takes 2, so max 2 succeeds
    // and max 1 gives null. Equal paths give "." and descendants give the remainder, both even
    // with max 0. Components compare case-insensitively and '\' matches '/'. Paths whose only
    // shared part is "/", paths on different drives and relative paths give null, unless full is
    // set, in which case they are first resolved from the current directory under the same limit.
    const Row rows[] = {
        {"D:/a/b/c", "D:/a/d", 3, "../../d"},
        {"D:/a/b/c", "D:/a/d", 2, "../../d"},
        {"D:/a/b/c", "D:/a/d", 1, nullptr},
        {"D:/a/b/c", "D:/a/d", 0, nullptr},
        {"D:/a/b/c/e", "D:/a/d", 3, "../../../d"},
        {"D:/a/b/c/e/f", "D:/a/d", 3, nullptr},
        {"D:/a/b", "D:/a/b/c/d", 1, "c/d"},
        {"D:/a/b", "D:/a/b/c/../d", 1, "c/../d"},  // the rest is not canonicalised
        {"D:/a/b", "D:/a/b", 0, "."},
        {"D:/a/b/", "D:/a/b", 0, "."},
        {"d:\\A\\b", "D:/a/B/x", 0, "x"},
        {"/x", "/y", 3, nullptr},
        {"D:/a", "E:/a", 3, nullptr},
        {"a/b", "a/c", 3, nullptr},
        {"//h/s/a", "//h/s/b", 3, "../b"},
        {nullptr, "/a", 3, nullptr},
        {"/a", nullptr, 3, nullptr},
        // Relative paths have no common root until made full.
        {"a/b", "a/c", 3, "../c", 1},
        {"sub", "./sub/x/y", 3, "x/y", 1},
        {"a/./b", "a/x/../b", 0, ".", 1},
        {"a/b/c", "a/d", 1, nullptr, 1},  // the retry keeps the limit
        {"D:/a/b/c", "D:/a/d", 3, "../../d", 1},
        {"/x", "/y", 3, nullptr, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.base ? r.base : "<null>") + " -> " + (r.path ? r.path : "<null>") +
                     " max " + std::to_string(r.max) + (r.full ? " full" : ""));
        Owned got(gen_path_relative(r.base, r.path, r.full, r.max));
        // Results starting with ".." are built with the separator in force. A descendant's
        // remainder is copied from the path as given, so it is compared unchanged.
        if (!r.want)
            EXPECT_TRUE(got.isNull()) << got.str();
        else if (std::string(r.want).find("..") == 0)
            EXPECT_EQ(got.str(), sep(r.want));
        else
            EXPECT_EQ(got.str(), r.want);
    }
}

TEST_P(PathTest, CommonPrefixAndDepth)
{
    struct Row {
        const char* base;
        const char* path;
        int result;
        const char* baseRest;
        const char* pathRest;
    };
    // On success both pointers move past the shared leading components and the result is 1.
    // Components compare case-insensitively and either separator matches. Of a doubled separator
    // only the first is consumed. When the shared part is just "/", or the paths are relative, the
    // result is 0 and both pointers stay put.
    const Row rows[] = {
        {"/x", "/y", 0, "/x", "/y"},       {"D:/x", "D:/y", 1, "x", "y"}, {"//h/s/a", "//h/s/b", 1, "a", "b"},
        {"/a//b", "/a//c", 1, "/b", "/c"},  // the second of a doubled separator stays
        {"/a/b", "/a", 1, "b", ""},        {"/a", "/a/b", 1, "", "b"},    {"/A\\b", "/a/b", 1, "", ""},
        {"a/b", "a/b", 0, "a/b", "a/b"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.base) + " | " + r.path);
        const char* b = r.base;
        const char* p = r.path;
        EXPECT_EQ(gen_path_common_prefix(&b, &p), r.result);
        EXPECT_STREQ(b, r.baseRest);
        EXPECT_STREQ(p, r.pathRest);
    }
    // A drive counts as one component ("D:/a/b" is 3) and a lone root counts as 1. A trailing
    // separator adds nothing, and '\' separates whatever the setting.
    const struct {
        const char* path;
        int32_t depth;
    } depths[] = {{nullptr, 0}, {"", 0},     {"a", 1},    {"a/", 1},     {"/", 1},
                  {"a/b", 2},   {"/a/b", 2}, {"a/b/", 2}, {"D:/a/b", 3}, {"a\\b\\c", 3}};
    for (const auto& d : depths) {
        SCOPED_TRACE(d.path ? d.path : "<null>");
        EXPECT_EQ(gen_path_depth(d.path), d.depth);
    }
}

TEST_P(PathTest, SuffixMatchesWholeComponentsOnly)
{
    struct Row {
        const char* path;
        const char* tail;
        int exact;
        int want;
    };
    // The tail must match whole trailing components: "ub/file.c" fails against "sub/file.c". With
    // exact 0 the match ignores case. The tail is canonicalised first, so "./" and "x/.." in it
    // are harmless, and a tail starting with a separator may match across the drive.
    const Row rows[] = {
        {"D:/dir/sub/file.c", "sub/file.c", 1, 1},
        {"D:/dir/sub/file.c", "ub/file.c", 1, 0},
        {"D:/dir/sub/file.c", "SUB/File.C", 0, 1},
        {"D:/dir/sub/file.c", "SUB/File.C", 1, 0},
        {"D:/dir/sub/file.c", "/dir/sub/file.c", 1, 1},
        {"D:\\dir\\sub\\file.c", "sub/x/../file.c", 1, 1},
        {"D:/dir/sub/file.c", "./sub/file.c", 1, 1},
        {"file.c", "file.c", 1, 1},
        // A tail longer than the path never matches.
        {"a", "much/longer/tail/than/the/path", 1, 0},
        {"", "x", 0, 0},
        {nullptr, "x", 1, 0},
        {"x", nullptr, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.path ? r.path : "<null>") + " ends with " + (r.tail ? r.tail : "<null>"));
        EXPECT_EQ(gen_path_has_suffix(r.path, r.tail, r.exact), r.want);
    }
}

TEST_P(PathTest, AbsoluteTests)
{
    struct Row {
        const char* path;
        int absolute;
        int tilde;
    };
    // All three absolute checks must agree. Any character before a colon counts as a drive, digits
    // included. "~" alone, or followed by either separator, is absolute. "~user" is absolute only
    // for the tilde variant.
    const Row rows[] = {
        {nullptr, 0, 0}, {"", 0, 0},    {"/a", 1, 1},   {"\\a", 1, 1},   {"D:x", 1, 1}, {"1:", 1, 1},
        {"~", 1, 1},     {"~/x", 1, 1}, {"~\\x", 1, 1}, {"~user", 0, 1}, {"a/b", 0, 0}, {"a", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path ? r.path : "<null>");
        EXPECT_EQ(gen_path_is_absolute(r.path), r.absolute);
        EXPECT_EQ(gen_is_absolute(r.path), r.absolute);
        EXPECT_EQ(gen_is_absolute_path(r.path), r.absolute);
        EXPECT_EQ(gen_path_is_absolute_tilde(r.path), r.tilde);
    }
}

TEST_P(PathTest, Components)
{
    struct Row {
        const char* path;
        const char* dirname;   // null for null
        const char* basename;  // offset text; null for null
        const char* basenamePtr;
        const char* first;
    };
    // A bare name has a null dirname. A root or drive stays in the dirname, and a trailing
    // separator is stripped from the dirname while leaving an empty basename. In "x:y:z"
    // gen_basename returns "y:z", while the _ptr form splits at the last colon and returns "z".
    // The first component of a drive path is the drive, of "/" it is empty, and leading separators
    // are skipped ("srv").
    const Row rows[] = {
        {"a", nullptr, "a", "a", "a"},   {"/", "/", "", "", ""},
        {"D:", "D:", "", "", "D:"},      {"/a", "/", "a", "a", "a"},
        {"D:a", "D:", "a", "a", "D:"},   {"D:x", "D:", "x", "x", "D:"},
        {"D:/a", "D:/", "a", "a", "D:"}, {"a/b", "a", "b", "b", "a"},
        {"a/b/", "a/b", "", "", "a"},    {"a/", "a", "", "", "a"},
        {"a\\b", "a", "b", "b", "a"},    {"x:y:z", "x:y:", "y:z", "z", "x:"},
        {"/a/b", "/a", "b", "b", "a"},   {"//srv/share", "//srv", "share", "share", "srv"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        Owned dir(gen_dirname(r.path));
        EXPECT_EQ(dir.str(), r.dirname ? r.dirname : "<null>");
        Owned dir2(gen_path_dirname(r.path));
        EXPECT_EQ(dir2.str(), dir.str());
        const char* b = gen_basename(r.path);
        // A pointer into the argument, never a copy.
        EXPECT_TRUE(b >= r.path && b <= r.path + strlen(r.path));
        EXPECT_STREQ(b, r.basename);
        const char* bp = gen_basename_ptr(r.path);
        EXPECT_TRUE(bp >= r.path && bp <= r.path + strlen(r.path));
        EXPECT_STREQ(bp, r.basenamePtr);
        // The colon form must return exactly the same pointer as gen_basename_ptr.
        EXPECT_EQ(gen_basename_colon(r.path), bp);
        Owned first(gen_path_first_component(r.path));
        EXPECT_EQ(first.str(), r.first);
    }
    EXPECT_EQ(gen_dirname(nullptr), nullptr);
    EXPECT_EQ(gen_basename(kNull), nullptr);
    EXPECT_EQ(gen_basename_ptr(kNull), nullptr);
    EXPECT_EQ(gen_path_first_component(nullptr), nullptr);
    // A writable array gets a writable pointer back, at offset 4, just past "dir/".
    char mutableName[] = "dir/file";
    char* m = gen_basename(mutableName);
    EXPECT_EQ(m, mutableName + 4);
}

TEST_P(PathTest, FirstComponentEndAndBareNames)
{
    const char* p1 = "/a/b";
    // The result points at the separator after the first component: the second '/' in "/a/b" and
    // the '/' after "D:". For a run of leading separators it points at the last one, and text with
    // no separator gives null.
    EXPECT_EQ(gen_path_first_component_end(p1), p1 + 2);
    const char* p2 = "D:/x";
    EXPECT_EQ(gen_path_first_component_end(p2), p2 + 2);
    const char* p3 = "//srv";
    EXPECT_EQ(gen_path_first_component_end(p3), p3 + 1);  // last leading separator
    EXPECT_EQ(gen_path_first_component_end("abc"), nullptr);
    EXPECT_EQ(gen_path_first_component_end(nullptr), nullptr);

    struct Row {
        const char* path;
        int bare;
        int bareColon;
    };
    // A digit before a colon is not a drive for gen_path_is_bare_name, so "1:a" is bare there but
    // not for the colon variants, which must agree with each other.
    const Row rows[] = {{nullptr, 0, 0}, {"", 0, 0},    {"a", 1, 1},   {"a/b", 0, 0},
                        {"D:a", 0, 0},   {"1:a", 1, 0}, {"a\\b", 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path ? r.path : "<null>");
        EXPECT_EQ(gen_path_is_bare_name(r.path), r.bare);
        EXPECT_EQ(gen_path_is_bare_name_colon(r.path), r.bareColon);
        EXPECT_EQ(gen_path_is_bare_name2(r.path), r.bareColon);
    }
    // The comparison is case-sensitive. An empty basename never matches, not even "".
    EXPECT_EQ(gen_basename_equals("a/b.c", "b.c"), 1);
    EXPECT_EQ(gen_basename_equals("a/B.c", "b.c"), 0);
    EXPECT_EQ(gen_basename_equals("a/", ""), 0);
    EXPECT_EQ(gen_basename_equals("a/b", nullptr), 0);
}

TEST_P(PathTest, DirectoryRelations)
{
    struct Row {
        const char* a;
        const char* b;
        int sameDir;
        int directChild;  // a = directory, b = path
        int under;
    };
    // same_dir compares parent directories, ignoring case, so "a" and "ab" share the empty parent.
    // direct_child is true when b is exactly one level below a, ignoring case and a doubled
    // separator; "" is taken as a parent of "b". is_under allows any depth, but not below "", and
    // "a/" counts as both parent of and under itself.
    const Row rows[] = {
        {"a", "a", 1, 0, 0},
        {"a/", "a/", 1, 1, 1},
        {"a", "a/b", 0, 1, 1},
        {"a", "a/b/c", 0, 0, 1},
        {"a", "ab", 1, 0, 0},
        {"a/", "a/b", 1, 1, 1},
        {"a", "a//b", 0, 1, 1},
        {"A", "a/b", 0, 1, 1},
        {"", "b", 1, 1, 0},
        {"", "b/c", 0, 0, 0},
        {"dir/a.c", "DIR/b.c", 1, 0, 0},
        {"dir/a.c", "dir/sub/b.c", 0, 0, 0},
        {"x", "y", 1, 0, 0},
        {"d:a", "d:b", 1, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " | " + r.b);
        EXPECT_EQ(gen_path_same_dir(r.a, r.b), r.sameDir);
        EXPECT_EQ(gen_path_is_direct_child(r.a, r.b), r.directChild);
        EXPECT_EQ(gen_path_is_under(r.a, r.b), r.under);
    }
    EXPECT_EQ(gen_path_same_dir(nullptr, "a"), 0);
    EXPECT_EQ(gen_path_is_direct_child(nullptr, "a"), 0);
    EXPECT_EQ(gen_path_is_under("a", nullptr), 0);
}

TEST_P(PathTest, ExtensionTable)
{
    struct Row {
        const char* path;
        const char* ext;  // null for null
        bool isStatic;    // the static "so" / "sa"
    };
    // The extension is the text after the last dot of the last component, and a trailing dot gives
    // "". A directory dot never counts ("a/b.c/d" gives null). Shared-library names ending in
    // ".so" or ".sa" plus one or two numeric parts return the static "so" or "sa" rather than a
    // pointer into the path. Three numeric parts ("lib.so.1.2.3"), a non-digit part ("x.so.12a")
    // or a stem of only "so" give the last part instead.
    const Row rows[] = {
        {"archive.tar.gz", "gz", false},
        {"lib.so.1", "so", true},
        {"lib.so.1.2", "so", true},
        {"libx.sa.1", "sa", true},
        {"lib.so.1.2.3", "3", false},
        {"file.1", "1", false},
        {"a.txt", "txt", false},
        {".profile", "profile", false},
        {"a/b.c/d", nullptr, false},
        {"a.1", "1", false},
        {".1.2", "2", false},
        {"x.so.12a", "12a", false},
        {"a.b.", "", false},
        {"dir.x/lib.so.10", "so", true},
        {"D:.1", "1", false},
        {"1.2.3", "3", false},
        {"so.1", "1", false},
        {"/.so.1", "so", true},
        {"ab.1.2", "2", false},
        {nullptr, nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path ? r.path : "<null>");
        const char* got = gen_get_extension(r.path);
        if (!r.ext) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, r.ext);
        const bool inside = got >= r.path && got <= r.path + strlen(r.path);
        EXPECT_EQ(inside, !r.isStatic);
    }
    // Matching ignores case and the leading dot is optional. A null extension asks only whether
    // the name has any extension at all.
    EXPECT_EQ(gen_has_extension("NOTES.TXT", ".txt"), 1);
    EXPECT_EQ(gen_path_has_extension("NOTES.TXT", "txt"), 1);
    EXPECT_EQ(gen_has_extension("NOTES.TXT", "md"), 0);
    EXPECT_EQ(gen_has_extension("NOTES", nullptr), 0);
    EXPECT_EQ(gen_has_extension("a.b", nullptr), 1);
}

TEST_P(PathTest, ReplaceAddDeriveAndStems)
{
    struct Row {
        const char* fn;
        const char* name;
        const char* ext;
        const char* want;  // null for null
    };
    // Replacing drops the last extension of the last component and adds the new one without
    // doubling the dot; a null extension just strips. A null name returns the extension without
    // its dot. Adding appends to the name as it is. The basename form first drops the directory,
    // accepting '\' in the input.
    const Row rows[] = {
        {"replace", "a.b/c", "txt", "a.b/c.txt"},
        {"replace", "a/b.c", nullptr, "a/b"},
        {"replace", nullptr, ".txt", "txt"},
        {"replace", nullptr, nullptr, nullptr},
        {"replace", "x.tar.gz", ".bz2", "x.tar.bz2"},
        {"replace", "D:.x", "y", "D:.y"},
        {"add", "a.b", ".c", "a.b.c"},
        {"add", nullptr, "c", "c"},
        {"add", "a", nullptr, "a"},
        {"basename_replace", "d/a.b", "c", "a.c"},
        {"basename_replace", "d\\a", ".c", "a.c"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.fn) + " " + (r.name ? r.name : "<null>"));
        std::string fn = r.fn;
        Owned got(fn == "replace" ? gen_replace_extension(r.name, r.ext)
                  : fn == "add"   ? gen_add_extension(r.name, r.ext)
                                  : gen_basename_replace_extension(r.name, r.ext));
        EXPECT_EQ(got.str(), r.want ? r.want : "<null>");
    }

    // The stem length counts the characters before the first dot. gen_same_stem compares basenames
    // up to their extensions, case-sensitively, and a prefix such as "abc" of "abcd" does not
    // count.
    EXPECT_EQ(gen_stem_length("a.b.c"), 3);
    EXPECT_EQ(gen_stem_length("abc"), 3);
    EXPECT_EQ(gen_stem_length(""), 0);
    EXPECT_EQ(gen_stem_length(nullptr), 0);
    EXPECT_EQ(gen_same_stem("x/abc.c", "y/abc.h"), 1);
    EXPECT_EQ(gen_same_stem("x/abc.c", "y/ABC.h"), 0);
    EXPECT_EQ(gen_same_stem("abc", "abcd"), 0);
    EXPECT_EQ(gen_same_stem(nullptr, "a"), 0);

    struct Derive {
        const char* dir;
        const char* file;
        const char* suffix;
        const char* ext;
        const char* want;
        bool written;
    };
    // The result is the output directory joined with the file's basename, with the suffix added to
    // the stem and the extension replaced, so "out" + "src/main.c" + "_x" + ".o" gives
    // "out/main_x.o". The directory is canonicalised. A null directory yields the bare name
    // without any separator. A null file leaves only the extension's name after the directory.
    const Derive derives[] = {
        {"out", "src/main.c", "_x", ".o", "out/main_x.o", true},
        {"out/./d", "main.c", nullptr, "o", "out/d/main.o", true},
        {"", "src/main.c", "", nullptr, "main", true},
        {nullptr, "src/a/main.c", "", "o", "main.o", false},
        {nullptr, "x/./y.c", nullptr, "o", "y.o", false},
        {"out", nullptr, "_x", "o", "out/o", true},
    };
    for (const Derive& d : derives) {
        SCOPED_TRACE(std::string(d.dir ? d.dir : "<null>") + " + " + (d.file ? d.file : "<null>"));
        Owned got(gen_path_derive(d.dir, d.file, d.suffix, d.ext));
        EXPECT_EQ(got.str(), d.written ? sep(d.want) : std::string(d.want));
    }
}

TEST(PathSeparator, OnlySlashAndBackslashAreAccepted)
{
    EXPECT_EQ(gen_path_separator, '/');  // the Linux default
    // The setter returns its argument even when it refuses it, and only '/' and '\' are ever
    // stored.
    EXPECT_EQ(gen_set_path_separator('x'), 'x');
    EXPECT_EQ(gen_path_separator, '/');
    EXPECT_EQ(gen_set_path_separator('\\'), '\\');
    EXPECT_EQ(gen_path_separator, '\\');
    gen_set_path_separator('/');
    // Both separators are recognised whatever the current setting. Path equality ignores case but
    // still tells '/' from '\'.
    EXPECT_EQ(gen_is_path_separator('/'), 1);
    EXPECT_EQ(gen_is_path_separator('\\'), 1);
    EXPECT_EQ(gen_is_path_separator(':'), 0);
    EXPECT_EQ(gen_path_equal("A/b", "a/B"), 1);
    EXPECT_EQ(gen_path_equal("a/b", "a\\b"), 0);
}

}  // namespace
