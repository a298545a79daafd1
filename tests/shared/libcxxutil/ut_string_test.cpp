// Reference-counted strings: the shared constants, sharing and copy on
// write, growth, editing, searching, quoting, hashing and word wrap.
#include "shared/libcxxutil/ut_string.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "support/test_support.h"

namespace {

std::string str(const UTString& s)
{
    // The length is used instead of the NUL, so embedded NUL bytes survive the conversion.
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// Counts allocations while installed.
class AllocCount {
public:
    // The hook is a plain function pointer, so the counter is static; each AllocCount resets it to
    // zero.
    AllocCount() : saved_(gen_alloc_hook)
    {
        n = 0;
        gen_alloc_hook = [](uint64_t c, uint64_t s) {
            ++n;
            return gen_default_alloc(c, s);
        };
    }
    ~AllocCount() { gen_alloc_hook = saved_; }
    static inline int n = 0;

private:
    gen_alloc_fn saved_;
};

TEST(UTString, NullAndEmptyConstants)
{
    UTString a;
    UTString b(static_cast<const char*>(nullptr));
    UTString c("");
    UTString d("x", 0);
    // A counted text with a leading NUL is still a real string, not the null constant.
    UTString e("\0abc", 4);
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(b.isNull());
    EXPECT_FALSE(c.isNull());
    EXPECT_FALSE(d.isNull());
    EXPECT_FALSE(e.isNull());
    EXPECT_EQ(a.c_str(), b.c_str());  // one shared null constant
    EXPECT_EQ(c.c_str(), d.c_str());  // one shared empty constant
    EXPECT_NE(a.c_str(), c.c_str());
    EXPECT_STREQ(a.c_str(), "");
    EXPECT_STREQ(c.c_str(), "");
    // The null string equals the empty string and a null pointer, but a non-empty string does not
    // equal a null pointer.
    EXPECT_TRUE(a == c);
    EXPECT_TRUE(a == static_cast<const char*>(nullptr));
    EXPECT_TRUE(c == static_cast<const char*>(nullptr));
    EXPECT_FALSE(UTString("x") == static_cast<const char*>(nullptr));
    EXPECT_EQ(a.length(), 0);

    // Taking a constant adds a reference; releasing takes it back.
    const int32_t before = a.header();
    {
        UTString more;
        // Each extra reference adds 32 to the header, as the 40 and 72 below also show.
        EXPECT_EQ(a.header(), before + 32);
    }
    EXPECT_EQ(a.header(), before);
    UTString f("abc");
    f.clear();
    EXPECT_TRUE(f.isNull());
}

TEST(UTString, SharingAndCopyOnWrite)
{
    UTString a("abc");
    EXPECT_EQ(a.header(), 40);  // plain block, one reference
    UTString b(a);
    EXPECT_EQ(a.c_str(), b.c_str());
    // Two references to one plain block: 40 plus 32.
    EXPECT_EQ(a.header(), 72);
    b.append("def");
    EXPECT_EQ(str(a), "abc");
    EXPECT_EQ(str(b), "abcdef");
    // The append copied b out of the shared block, so a is back to a single reference.
    EXPECT_EQ(a.header(), 40);
    EXPECT_EQ(b.header(), 56);  // growable, one reference

    UTString c = b;
    c.setAt(0, 'X');  // an edit of a shared block copies it first
    EXPECT_EQ(str(b), "abcdef");
    EXPECT_EQ(str(c), "Xbcdef");

    UTString d;
    d = a;
    EXPECT_TRUE(d == a);
    UTString& same = d;  // through a reference: the compiler warns of a plain d = d
    // Self-assignment must leave the count alone; releasing first would drop the block.
    d = same;            // same block: nothing happens
    EXPECT_EQ(a.header(), 72);
    // Assigning the string's own characters must read them before the old block is released.
    d = d.c_str();  // its own text
    EXPECT_EQ(str(d), "abc");
    d = "other";
    // d leaves a's block for its new text, so a returns to one reference.
    EXPECT_EQ(a.header(), 40);
    EXPECT_EQ(str(d), "other");
}

TEST(UTString, AppendGrowsGeometricallyInPlace)
{
    UTString s;
    AllocCount count;
    const char* prev = nullptr;
    int moves = 0;
    for (int i = 0; i < 1000; ++i) {
        s.append(static_cast<char>('a' + i % 26));
        if (s.c_str() != prev) ++moves;
        prev = s.c_str();
    }
    EXPECT_EQ(s.length(), 1000);
    EXPECT_EQ(s.c_str()[1000], '\0');
    // 1000 single-byte appends with at most a dozen allocations means capacity grows
    // geometrically.
    EXPECT_LE(AllocCount::n, 12);
    // Equal counts mean every allocation moved the text and it never moved without one, the first
    // move being away from the null constant.
    EXPECT_EQ(moves, AllocCount::n);
    // A NUL character, a null pointer and a zero count each append nothing.
    s.append('\0');  // NUL ignored
    s.append(static_cast<const char*>(nullptr));
    s.append("xyz", 0);
    EXPECT_EQ(s.length(), 1000);
}

TEST(UTString, AppendFromItself)
{
    UTString s("abc");
    s.append(s);
    EXPECT_EQ(str(s), "abcabc");
    // The source lies inside the block that growth may reallocate, so it must be copied before the
    // old block goes.
    s.append(s.c_str() + 1, 2);  // a text inside the block that may move
    EXPECT_EQ(str(s), "abcabcbc");
    // Each pass doubles the text, so six passes turn 8 bytes into 8 times 64.
    for (int i = 0; i < 6; ++i) s.append(s.c_str());
    EXPECT_EQ(s.length(), 8 * 64);
    // sprintf replaces the whole text; here its argument is a temporary substring of the old text.
    s.sprintf("[%s|%d]", s.substr(0, 3).c_str(), 5);
    EXPECT_EQ(str(s), "[abc|5]");
    s.sprintf("<%s>", s.c_str());  // arguments inside the old text
    EXPECT_EQ(str(s), "<[abc|5]>");
    // The %I64d form is accepted for a 64-bit value and %% gives a literal percent sign.
    s.appendf("%I64d%%", int64_t{-42});
    EXPECT_EQ(str(s), "<[abc|5]>-42%");
}

// A text stays below 2^31 bytes: growth that would take it there is the
// out-of-memory end, not a 32-bit size that wraps and lets the bytes run past
// a small block. The source is a range of untouched pages after an "x"; nothing is
// allocated or copied before the refusal.
TEST(UTString, GrowthPastTwoGigabytesIsOutOfMemory)
{
    struct Case {
        const char* name;
        std::function<void(UTString&, const char*)> grow;
        const char* want;  // the size reported
    };
    // Every reported size is one or two past INT32_MAX: quoting adds two quote marks, so INT32_MAX
    // - 1 bytes ask for 0x80000000, and "abc" plus INT32_MAX - 2 bytes also reaches INT32_MAX + 1.
    const Case cases[] = {
        {"quoted form one past the limit",
         [](UTString& s, const char* z) { s.appendQuoted(z, INT32_MAX - 1); },
         "(0x0000000080000000 bytes requested)"},
        {"quoted form wraps to a negative count",
         [](UTString& s, const char* z) { s.appendQuoted(z, INT32_MAX); },
         "(0x0000000080000001 bytes requested)"},
        {"quoted assignment past the limit", [](UTString& s, const char* z) { s.assignQuoted(z, INT32_MAX); },
         "(0x0000000080000001 bytes requested)"},
        {"text and appended bytes together past it",
         [](UTString& s, const char* z) {
             s.append("abc");
             s.append(z, INT32_MAX - 2);
         },
         "(0x0000000080000000 bytes requested)"},
        {"room past the limit",
         [](UTString& s, const char*) {
             s.append("a");
             (void)s.appendSpace(INT32_MAX);
         },
         "(0x0000000080000000 bytes requested)"},
    };
    const size_t span = static_cast<size_t>(INT32_MAX);
    // MAP_NORESERVE keeps INT32_MAX bytes of address space readable without committing memory; the
    // untouched pages read as zero bytes.
    void* zeros =
        mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    static_cast<char*>(zeros)[0] = 'x';  // a text that is not empty
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Running out of memory ends the process, so each case runs in a child and the test checks
        // its exit code 3 and the message on its error output.
        auto r = kvt_test::runInChild([&] {
            UTString s;
            c.grow(s, static_cast<const char*>(zeros));
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.err.find(std::string("fatal: Out of memory ") + c.want), std::string::npos) << r.err;
    }
    munmap(zeros, span);
}

TEST(UTString, EditTable)
{
    struct Case {
        const char* name;
        const char* start;
        void (*edit)(UTString&);
        std::string want;
    };
    const Case cases[] = {
        {"erase to end", "abcdef", [](UTString& s) { s.erase(2, -1); }, "ab"},
        {"erase too many", "abcdef", [](UTString& s) { s.erase(4, 10); }, "abcd"},
        {"erase middle", "abcdef", [](UTString& s) { s.erase(1, 2); }, "adef"},
        {"erase count 0", "abcdef", [](UTString& s) { s.erase(1, 0); }, "abcdef"},
        {"erase at length", "abcdef", [](UTString& s) { s.erase(6, 1); }, "abcdef"},
        {"erase negative", "abcdef", [](UTString& s) { s.erase(-1, 1); }, "abcdef"},
        {"setAt", "abc", [](UTString& s) { s.setAt(1, 'X'); }, "aXc"},
        {"setAt NUL ends", "abc", [](UTString& s) { s.setAt(1, '\0'); }, "a"},
        {"setAt outside", "abc", [](UTString& s) { s.setAt(3, 'X'); }, "abc"},
        {"replace shorter", "hello world", [](UTString& s) { s.replace(0, 5, "hi"); }, "hi world"},
        {"replace longer", "hello world", [](UTString& s) { s.replace(6, 5, "there!!"); }, "hello there!!"},
        {"replace past end", "abc", [](UTString& s) { s.replace(1, 99, "Z"); }, "aZ"},
        {"replace insert at end", "abc", [](UTString& s) { s.replace(3, 0, "de"); }, "abcde"},
        {"replace outside", "abc", [](UTString& s) { s.replace(4, 0, "de"); }, "abc"},
        {"replace by own text", "abcdef", [](UTString& s) { s.replace(0, 1, s.c_str() + 3); }, "defbcdef"},
        {"appendArg plain", "x ", [](UTString& s) { s.appendArg("abc"); }, "x abc"},
        {"appendArg quoted", "", [](UTString& s) { s.appendArg("a \"b\\c"); }, "\"a \\\"b\\\\c\""},
        {"appendArg n", "", [](UTString& s) { s.appendArg("ab cd", 2); }, "ab"},
        {"appendArg single quote", "", [](UTString& s) { s.appendArg("it's"); }, "\"it's\""},
        {"appendQuoted n", "", [](UTString& s) { s.appendQuoted("abc", 2); }, "\"ab\""},
        {"appendQuoted empty", "", [](UTString& s) { s.appendQuoted(""); }, "\"\""},
        {"appendQuoted n 0", "x", [](UTString& s) { s.appendQuoted("abc", 0); }, "x"},
        {"wrapInPlace", "aaa bbb", [](UTString& s) { s.wrapInPlace(5, nullptr, "-"); }, "aaa\n-bbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UTString s(c.start);
        // The sharer holds the same block, so an edit that wrote in place would show up in it.
        UTString sharer(s);  // every edit must leave a sharer alone
        c.edit(s);
        EXPECT_EQ(str(s), c.want);
        // The NUL-terminated text must agree with the length, which matters for the setAt NUL case
        // that shortens the string.
        EXPECT_EQ(std::string(s.c_str()), c.want);
        EXPECT_EQ(str(sharer), c.start);
    }
    UTString r("abc");
    // replaceAt returns the character it replaced; outside the text it returns 0 and writes
    // nothing.
    EXPECT_EQ(r.replaceAt(0, 'z'), 'a');
    EXPECT_EQ(r.replaceAt(9, 'z'), 0);
    EXPECT_EQ(str(r), "zbc");
}

TEST(UTString, AssignForms)
{
    UTString s("old");
    // Null pieces are skipped; if every piece is null the result is the null string, while an
    // empty piece gives an empty one.
    s.assignConcat("ab", nullptr, "cd");
    EXPECT_EQ(str(s), "abcd");
    s.assignConcat("", nullptr);
    EXPECT_FALSE(s.isNull());
    EXPECT_EQ(s.length(), 0);
    s.assignConcat(nullptr, nullptr, nullptr);
    EXPECT_TRUE(s.isNull());
    s.assignQuoted("a\"b", 3);
    EXPECT_EQ(str(s), "\"a\\\"b\"");
    // A zero count gives the null string, while an empty text with count 3 gives an empty non-null
    // one.
    s.assignQuoted("abc", 0);
    EXPECT_TRUE(s.isNull());
    s.assignQuoted("", 3);
    EXPECT_FALSE(s.isNull());
    EXPECT_EQ(s.length(), 0);
    s.assignQuoted("");
    EXPECT_TRUE(s.isNull());
    s = "keep";
    // A null source leaves the old text untouched.
    s.assignQuoted(nullptr);
    EXPECT_EQ(str(s), "keep");
    s.assign("abcdef", 3);
    EXPECT_EQ(str(s), "abc");
    s.assign("abc", -2);  // a negative count is empty, not a huge copy
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(UTString("abc", -5).length(), 0);
    // allocate returns room for 4 characters whose length is already 4, so filling it is enough.
    char* p = s.allocate(4);
    memcpy(p, "wxyz", 4);
    EXPECT_EQ(str(s), "wxyz");
    EXPECT_EQ(str(UTString("a") + "b"), "ab");
    EXPECT_EQ(str("a" + UTString("b")), "ab");
    EXPECT_EQ(str(UTString("a") + UTString("b")), "ab");
    EXPECT_EQ((UTString() + UTString()).length(), 0);
}

TEST(UTString, SearchSubstrCopyTo)
{
    UTString s("abcabc");
    EXPECT_EQ(s.find('c'), 2);
    EXPECT_EQ(s.find('c', 3), 5);
    EXPECT_EQ(s.find('c', 7), -1);
    EXPECT_EQ(s.find("bc", 2), 4);
    EXPECT_EQ(s.find("zz"), -1);
    EXPECT_EQ(s.find(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(s.rfind("abc"), 3);
    EXPECT_EQ(s.rfind("abc", 5), 0);
    EXPECT_EQ(s.rfind("abc", 7), -1);
    EXPECT_EQ(s.rfind("x"), -1);

    // A substring covering the whole text, even with an over-long count, shares the block instead
    // of copying.
    UTString whole = s.substr(0, -1);
    EXPECT_EQ(whole.c_str(), s.c_str());  // shares the block
    EXPECT_EQ(s.substr(0, 99).c_str(), s.c_str());
    // A start at or past the end, a negative start or a zero count gives the null string.
    EXPECT_TRUE(s.substr(6).isNull());
    EXPECT_TRUE(s.substr(-1).isNull());
    EXPECT_TRUE(s.substr(2, 0).isNull());
    EXPECT_EQ(str(s.substr(2, 2)), "ca");
    EXPECT_EQ(str(s.substr(4)), "bc");

    char buf[16];
    memset(buf, '#', sizeof buf);
    // Copying from position 4 gives "bc" and the NUL, so the count is 3.
    EXPECT_EQ(s.copyTo(buf, 4), 3);  // with the NUL
    EXPECT_STREQ(buf, "bc");
    // With a count of 2 exactly two characters are copied and no NUL is counted.
    EXPECT_EQ(s.copyTo(buf, 1, 2), 2);
    EXPECT_EQ(s.copyTo(buf, 7), 0);  // beyond the text: nothing, not a negative count
    EXPECT_EQ(s.copyTo(buf, -1), 0);
}

TEST(UTString, CompareAndHash)
{
    // The byte above 0x7F compares greater than "a" because bytes are compared as unsigned.
    EXPECT_GT(UTString("\xE9").compare("a"), 0);  // bytes compare unsigned
    EXPECT_TRUE(UTString("a") < UTString("\xE9"));
    EXPECT_TRUE(UTString("a") < "b");
    EXPECT_FALSE(UTString("a") < static_cast<const char*>(nullptr));
    // The null string and a null pointer compare equal.
    EXPECT_EQ(UTString().compare(static_cast<const char*>(nullptr)), 0);
    EXPECT_TRUE(UTString("ab") != "abc");

    struct Case {
        const char* text;
        uint32_t hash;  // before the modulus
    };
    const Case cases[] = {
        {"", 0},           {"a", 0x61},         {"ab", 0x672},           {"abc", 0x6783},
        {"abcd", 0x67894}, {"abcde", 0x6789A5}, {"abcdefgh", 0x89ABAA8}, {"\xE9\xE9\xE9", 0xF879},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UTString::hash(c.text, 0xFFFFFFFFu), c.hash);
        // The second argument works as a modulus on the same value; 0xFFFFFFFF leaves every table
        // value unchanged.
        EXPECT_EQ(UTString::hash(c.text, 1031), c.hash % 1031);
    }
    // A modulus of 0 returns 0 instead of dividing.
    EXPECT_EQ(UTString::hash("abc", 0), 0u);  // no division by zero
    EXPECT_EQ(UTString::hash(nullptr, 7), 0u);
}

TEST(UTString, WrapTable)
{
    struct Case {
        const char* text;
        int32_t width;
        const char* first;
        const char* cont;
        std::string want;
        int32_t breaks;
    };
    // breaks counts the line breaks in the result, forced ones included, but not a final line
    // feed; width 0 breaks at every space and a word longer than the width stays whole.
    const Case cases[] = {
        {"aaa bbb ccc", 8, "", "  ", "aaa\n  bbb\n  ccc", 2},
        {"ab\ncd", 80, ">", "+", ">ab\n+cd", 1},                      // forced line feed
        {"abcdefghij xy", 5, nullptr, nullptr, "abcdefghij\nxy", 1},  // over-long word stays whole
        {"a b", 0, nullptr, nullptr, "a\nb", 1},
        {"abc\n", 80, nullptr, nullptr, "abc\n", 0},  // a final line feed is no break
        {"short", 80, "* ", "  ", "* short", 0},
        {"", 10, "p", "q", "p", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t breaks = -1;
        UTString w = UTString(c.text).wrap(c.width, c.first, c.cont, &breaks);
        EXPECT_EQ(str(w), c.want);
        EXPECT_EQ(breaks, c.breaks);
    }
}

TEST(UTString, StringBufferTakesItsCharacters)
{
    StringBuffer b{UTString("ut")};
    EXPECT_STREQ(b.read, "ut");
    // A null string gives an empty readable text.
    StringBuffer n{UTString()};
    EXPECT_STREQ(n.read, "");
    b.appendUTString(UTString("+x"));
    // Appending a null string adds nothing.
    b.appendUTString(UTString());
    EXPECT_STREQ(b.read, "ut+x");
}

}  // namespace
