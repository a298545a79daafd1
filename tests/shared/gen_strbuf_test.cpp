// Allocating formats, StringBuffer and AutoFreePool.
#include "shared/gen_strbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// Copies only the unread span from read to write, so text already consumed is not part of the
// result.
std::string text(const StringBuffer& b)
{
    return std::string(b.read, static_cast<size_t>(b.write - b.read));
}

// Every byte from write to the end of the storage is zero.
bool zeroTail(const StringBuffer& b)
{
    for (const char* p = b.write; p < b.end; ++p)
        if (*p) return false;
    // Also requires write < end, so a buffer always keeps room for its terminator and one filled
    // to the very end fails the check.
    return b.write < b.end;
}

TEST(GenAsprintf, LengthsAndNullFormat)
{
    std::string big(3000, 'x');
    // 3000 bytes is far larger than the buffer edge tested below, so the result must come from a
    // grown allocation.
    char* s = gen_asprintf("%s", big.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), big);
    gen_free_hook(s);

    // Exactly around the in-place buffer's edge.
    for (int n : {1023, 1024, 1025, 2049}) {
        // n - 1 copies of 'a' plus "7" make exactly n characters. For example, n = 1024 gives 1023
        // 'a's followed by '7'.
        char* t = gen_asprintf("%s%d", std::string(static_cast<size_t>(n - 1), 'a').c_str(), 7);
        EXPECT_EQ(std::string(t), std::string(static_cast<size_t>(n - 1), 'a') + "7");
        gen_free_hook(t);
    }

    // An empty format still returns an allocated empty string, not null.
    s = gen_asprintf("");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], '\0');
    gen_free_hook(s);

    // Expects the 64-bit specifier to print the int64_t -5 and %lu to print the uint32_t 7.
    s = gen_asprintf("%s-%I64d-%lu", "a", int64_t{-5}, uint32_t{7});
    EXPECT_STREQ(s, "a--5-7");
    gen_free_hook(s);

    // A null format returns null and reports exactly one message, with code 3 and the text shown.
    kvt_test::MessageCapture cap;
    EXPECT_EQ(gen_asprintf(nullptr), nullptr);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].code, 3u);
    EXPECT_EQ(cap.messages()[0].text, "[gen_asprintf]: Format was NULL (illegal).");
}

TEST(StringBuffer, GrowthKeepsTerminator)
{
    StringBuffer b;
    // A default buffer's capacity counts the terminator's byte, so 8 holds 7 characters.
    EXPECT_EQ(b.capacity(), 8);
    std::vector<int32_t> caps;
    for (int i = 0; i < 80; ++i) {
        b.appendChar(static_cast<char>('a' + i % 26));
        if (caps.empty() || caps.back() != b.capacity()) caps.push_back(b.capacity());
        ASSERT_TRUE(zeroTail(b)) << i;
        if (i == 19) {
            EXPECT_EQ(b.capacity(), 35);
        }
    }
    // Each growth makes the capacity 2 * old + 1: 8 → 17 → 35 → 71 → 143. After 20 appends the
    // buffer has outgrown 17 and sits at 35.
    EXPECT_EQ(caps, (std::vector<int32_t>{8, 17, 35, 71, 143}));
    EXPECT_EQ(b.length(), 80);

    StringBuffer c(0);
    // A requested capacity of 0 still yields 1, the terminator's byte.
    EXPECT_EQ(c.capacity(), 1);
    c.appendString("hello");
    EXPECT_EQ(text(c), "hello");
    EXPECT_TRUE(zeroTail(c));

    StringBuffer d("abc");
    // Built from "abc", the buffer gets exactly its length plus one, so it starts full.
    EXPECT_EQ(d.capacity(), 4);
    StringBuffer e("abcdef", 2);
    // The count limits the copy, so only "ab" is taken.
    EXPECT_EQ(text(e), "ab");
    StringBuffer f(nullptr, 5);
    // A null source gives an empty text whatever the count.
    EXPECT_EQ(text(f), "");
    f.reserve(100);
    // reserve(100) gives room for 100 characters plus the terminator.
    EXPECT_GE(f.capacity(), 101);
    EXPECT_TRUE(zeroTail(f));
}

// A buffer stays below 2^31 bytes: growing past that is the out-of-memory
// end, not a wrapped 32-bit size.
TEST(StringBuffer, GrowthPastTwoGigabytesIsOutOfMemory)
{
    // Runs in a child process because running out of memory ends it with exit code 3.
    auto r = kvt_test::runInChild([] {
        StringBuffer b(1 << 30);  // untouched pages
        // Reserving INT32_MAX on top of a 2^30 buffer must fail as a request of 2^31 bytes, not
        // grow.
        b.reserve(INT32_MAX);
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("fatal: Out of memory (0x0000000080000000 bytes requested)"), std::string::npos)
        << r.err;
}

// When growth fails and a replaced exit hook lets the program go on, the
// appends leave the full buffer as it was instead of writing past it.
TEST(StringBuffer, FailedGrowthNeverWritesPastStorage)
{
    struct Case {
        const char* name;
        void (*edit)(StringBuffer&);
    };
    const Case cases[] = {
        {"appendChar", [](StringBuffer& b) { b.appendChar('x'); }},
        {"appendNul", [](StringBuffer& b) { EXPECT_EQ(b.appendNul(), nullptr); }},
        {"appendChars", [](StringBuffer& b) { b.appendChars("defgh", 5); }},
        {"appendFormat", [](StringBuffer& b) { b.appendFormat("%d", 12345); }},
        {"appendQuoted", [](StringBuffer& b) { b.appendQuoted("q"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With capacity 4 and three characters, every edit in the table needs to grow.
        StringBuffer b("abc");  // full: only the terminator's byte is left
        {
            // The reallocation hook returns null only inside this scope and is restored
            // afterwards, so only the edit's own growth fails.
            kvt_test::ScopedHook<gen_realloc_fn> failing(gen_realloc_hook,
                                                         [](void*, int64_t) -> void* { return nullptr; });
            c.edit(b);
        }
        EXPECT_EQ(text(b), "abc");
        EXPECT_EQ(b.capacity(), 4);
        EXPECT_TRUE(zeroTail(b));
    }
}

TEST(StringBuffer, EditTable)
{
    struct Case {
        const char* name;
        const char* start;
        void (*edit)(StringBuffer&);
        std::string want;
        char last;
    };
    // erase(offset, n) treats n = -1 as "to the end", clamps a count that runs past the end, and
    // does nothing for an offset that is negative or at the length. lastChar of an empty text is
    // '\0'. appendChars stops at an embedded NUL, and appendFormat's %c with 0 adds nothing
    // visible. Quoting escapes '"' and '\' with a backslash. The "maybe" forms quote only when the
    // text, or its first n bytes, holds a blank or a quote. In the own-text cases the source lies
    // inside the storage being grown.
    const Case cases[] = {
        {"appendChar NUL ignored", "ab", [](StringBuffer& b) { b.appendChar('\0'); }, "ab", 'b'},
        {"appendNul embeds terminator", "ab", [](StringBuffer& b) { b.appendNul(); }, std::string("ab\0", 3),
         '\0'},
        {"consume beyond length", "abc", [](StringBuffer& b) { b.consume(10); }, "", '\0'},
        {"consume some", "abc", [](StringBuffer& b) { b.consume(2); }, "c", 'c'},
        {"erase to end", "abc", [](StringBuffer& b) { b.erase(1, -1); }, "a", 'a'},
        {"erase middle", "abcde", [](StringBuffer& b) { b.erase(1, 2); }, "ade", 'e'},
        {"erase too many", "abcde", [](StringBuffer& b) { b.erase(3, 99); }, "abc", 'c'},
        {"erase at length", "abc", [](StringBuffer& b) { b.erase(3, 1); }, "abc", 'c'},
        {"erase n 0", "abc", [](StringBuffer& b) { b.erase(0, 0); }, "abc", 'c'},
        {"erase negative offset", "abc", [](StringBuffer& b) { b.erase(-1, 1); }, "abc", 'c'},
        {"dropLastChar", "abc", [](StringBuffer& b) { b.dropLastChar(); }, "ab", 'b'},
        {"skip and trim blanks", " \t x \t",
         [](StringBuffer& b) {
             // Leading spaces and tabs are skipped by moving read, trailing ones are trimmed from
             // write, leaving "x".
             b.skipBlanks();
             b.trimBlanks();
         },
         "x", 'x'},
        {"skipChar", "xy", [](StringBuffer& b) { b.skipChar(); }, "y", 'y'},
        {"clear", "abc", [](StringBuffer& b) { b.clear(); }, "", '\0'},
        {"appendChars stops at NUL", "", [](StringBuffer& b) { b.appendChars("ab\0cd", 5); }, "ab", 'b'},
        {"appendChars n", "", [](StringBuffer& b) { b.appendChars("abcdef", 3); }, "abc", 'c'},
        {"appendString null", "a", [](StringBuffer& b) { b.appendString(nullptr); }, "a", 'a'},
        {"appendFormat", "", [](StringBuffer& b) { b.appendFormat("%d:%s%c", 12, "x", 0); }, "12:x", 'x'},
        {"appendFormat null", "a", [](StringBuffer& b) { b.appendFormat(nullptr); }, "a", 'a'},
        {"quoted", "", [](StringBuffer& b) { b.appendQuoted("a \"b\\"); }, "\"a \\\"b\\\\\"", '"'},
        {"quotedN", "", [](StringBuffer& b) { b.appendQuotedN("abcdef", 2); }, "\"ab\"", '"'},
        {"maybe quoted blank", "", [](StringBuffer& b) { b.appendMaybeQuoted("a b"); }, "\"a b\"", '"'},
        {"maybe quoted plain", "", [](StringBuffer& b) { b.appendMaybeQuoted("ab"); }, "ab", 'b'},
        {"maybe quoted quote", "", [](StringBuffer& b) { b.appendMaybeQuoted("a\"b"); }, "\"a\\\"b\"", '"'},
        {"maybe quotedN looks at n", "", [](StringBuffer& b) { b.appendMaybeQuotedN("ab cd", 2); }, "ab",
         'b'},
        // The buffer's own text: storage that moves on growth, and a text
        // that grows with the append.
        {"append own text", "abc", [](StringBuffer& b) { b.appendString(b.read); }, "abcabc", 'c'},
        {"append own tail", "abc", [](StringBuffer& b) { b.appendChars(b.read + 1, 5); }, "abcbc", 'c'},
        {"quote own text", "a\"b", [](StringBuffer& b) { b.appendQuoted(b.read); }, "a\"b\"a\\\"b\"", '"'},
        {"maybe quote own text", "a b", [](StringBuffer& b) { b.appendMaybeQuoted(b.read); }, "a b\"a b\"",
         '"'},
        {"maybe quotedN -1 quotes the whole text", "",
         [](StringBuffer& b) { b.appendMaybeQuotedN("a b", -1); }, "\"a b\"", '"'},
        {"maybe quotedN -1 plain whole text", "", [](StringBuffer& b) { b.appendMaybeQuotedN("ab", -1); },
         "ab", 'b'},
    };
    // Every case also checks the zero tail and base <= read <= write, so an edit that moves the
    // pointers out of order fails even if its text looks right.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer b(c.start);
        c.edit(b);
        EXPECT_EQ(text(b), c.want);
        EXPECT_EQ(b.lastChar(), c.last);
        EXPECT_TRUE(zeroTail(b));
        EXPECT_LE(b.base, b.read);
        EXPECT_LE(b.read, b.write);
    }
}

TEST(StringBuffer, SubstringFindCopyOut)
{
    StringBuffer b("xxhello world");
    // The first two bytes are consumed, so every offset below counts from 'h'.
    b.consume(2);
    struct Sub {
        int32_t off, n;
        std::string want;
    };
    // Offset 11 is the text's length and gives an empty result. A negative offset, or a count
    // below -1, gives an empty result. (9, 5) is clamped to the two bytes left, "ld".
    const Sub subs[] = {
        {0, -1, "hello world"},
        {0, 100, "hello world"},
        {0, 0, ""},
        {6, -1, "world"},
        {6, 3, "wor"},
        {6, 50, "world"},
        {11, 1, ""},
        {-1, 2, ""},
        {0, -2, ""},
        {9, 5, "ld"},
    };
    for (const auto& s : subs) {
        SCOPED_TRACE(testing::Message() << s.off << "," << s.n);
        StringBuffer r = b.substring(s.off, s.n);
        EXPECT_EQ(text(r), s.want);
        EXPECT_TRUE(zeroTail(r));
    }

    // The second 'o' in "hello world" is at 7, found by starting at 5, past the first one at 4.
    EXPECT_EQ(b.find('o', 0), 4);
    EXPECT_EQ(b.find('o', 5), 7);
    EXPECT_EQ(b.find('z', 0), -1);
    EXPECT_EQ(b.find('h', 50), -1);  // offsets outside the text find nothing
    EXPECT_EQ(b.find('h', -3), -1);
    EXPECT_EQ(b.find("world"), 6);
    EXPECT_EQ(b.find("xx"), -1);  // consumed text is not searched
    EXPECT_EQ(b.find(nullptr), -1);

    char out[32] = {};
    // The second argument is the count (-1 means to the end) and the third is the offset into the
    // unread text. The return value is the number of bytes copied: 5 for "world" at offset 6.
    EXPECT_EQ(b.copyOut(out, -1, 6), 5);
    EXPECT_EQ(std::string(out, 5), "world");
    EXPECT_EQ(b.copyOut(out, 2, 0), 2);
    EXPECT_EQ(std::string(out, 2), "he");
    // Offset 12 is past the 11-byte text, so nothing is copied.
    EXPECT_EQ(b.copyOut(out, -1, 12), 0);  // beyond the text: nothing copied
    EXPECT_EQ(b.copyOut(out, 4, -1), 0);
    EXPECT_EQ(b.firstChar(), 'h');
}

TEST(StringBuffer, AssignCopyDetach)
{
    StringBuffer a("xxabc");
    a.consume(2);
    StringBuffer copy(a);
    EXPECT_EQ(text(copy), "abc");
    // The copy holds only the unread "abc" plus the terminator, not the consumed prefix, so its
    // capacity is 4.
    EXPECT_EQ(copy.capacity(), 4);

    StringBuffer b;
    b = a;
    EXPECT_EQ(text(b), "abc");
    StringBuffer& same = b;  // through a reference: the compiler warns of a plain b = b
    b = same;                // self-assignment keeps the text
    EXPECT_EQ(text(b), "abc");
    b = "longer text";
    EXPECT_EQ(text(b), "longer text");
    // Assigning a null C string empties the buffer.
    b = static_cast<const char*>(nullptr);
    EXPECT_EQ(text(b), "");

    // detach after consume: the storage starts with the unread text.
    char* s = a.detach();
    EXPECT_STREQ(s, "abc");
    // After detach the buffer no longer refers to the storage, and the caller frees the returned
    // text through gen_free_hook.
    EXPECT_EQ(a.base, nullptr);
    gen_free_hook(s);

    auto* heap = new StringBuffer("owned");
    // After detach(true) the test frees only the returned text and never deletes heap.
    s = heap->detach(true);
    EXPECT_STREQ(s, "owned");
    gen_free_hook(s);
}

// Records what reaches the free hook in a fixed array (recording must not
// allocate: that would re-enter the hook).
struct FreeCounter {
    // Holds at most 256 entries, and later frees are not recorded. Null frees are never recorded,
    // but every call is still passed on to the default free.
    static inline void* freed[256];
    static inline int count = 0;
    static void hook(void* p)
    {
        if (p && count < 256) freed[count++] = p;
        gen_default_free(p);
    }
};

TEST(AutoFreePool, FreesEachBlockOnceInAddressOrder)
{
    std::vector<void*> added;
    added.reserve(16);
    auto pool = std::make_unique<AutoFreePool>();
    // Adding null returns null and registers nothing.
    EXPECT_EQ(pool->add(static_cast<void*>(nullptr)), nullptr);
    for (int i = 0; i < 5; ++i) added.push_back(pool->add(gen_alloc_hook(1, 16)));
    // Adding the same block again returns it but must not make the pool free it twice.
    EXPECT_EQ(pool->add(added[2]), added[2]);  // a second add is ignored
    char* kept = pool->add(static_cast<char*>(gen_alloc_hook(1, 4)));
    // A removed block leaves the pool's care, so the test must free kept itself.
    pool->remove(kept);

    // arr[2] is never written, and addArray with -1 stops at the first null entry. The two strings
    // and the array itself are expected to be freed.
    char** arr = static_cast<char**>(gen_alloc_hook(3, sizeof(char*)));
    arr[0] = static_cast<char*>(gen_alloc_hook(1, 2));
    arr[1] = static_cast<char*>(gen_alloc_hook(1, 2));
    EXPECT_EQ(pool->addArray(arr, -1), arr);  // up to the null entry
    added.insert(added.end(), {arr[0], arr[1], arr});
    // A null array with a count returns null and adds nothing.
    EXPECT_EQ(pool->addArray(static_cast<char**>(nullptr), 3), nullptr);

    // Record only what the destruction frees.
    FreeCounter::count = 0;
    {
        kvt_test::ScopedHook<gen_free_fn> counting(gen_free_hook, FreeCounter::hook);
        // Destroying the pool runs while the counting hook is installed. The hook's scope ends
        // right after, so the frees that follow are not recorded.
        pool.reset();
    }

    std::vector<void*> want = added;
    std::sort(want.begin(), want.end());
    // The pool's own bookkeeping is freed too; look at the added blocks only.
    std::vector<void*> got;
    for (int i = 0; i < FreeCounter::count; ++i)
        if (std::find(added.begin(), added.end(), FreeCounter::freed[i]) != added.end())
            got.push_back(FreeCounter::freed[i]);
    // got keeps the order in which frees happened, so matching the address-sorted want shows each
    // block was freed exactly once, in ascending address order.
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::find(FreeCounter::freed, FreeCounter::freed + FreeCounter::count, kept),
              FreeCounter::freed + FreeCounter::count);  // removed: not freed
    gen_free_hook(kept);

    // releaseAll hands every block back to the caller.
    void* p = gen_alloc_hook(1, 8);
    {
        AutoFreePool releasing;
        releasing.add(p);
        // After releaseAll the pool's destructor leaves p alone, so the gen_free_hook call below
        // is p's only release.
        releasing.releaseAll();
    }
    gen_free_hook(p);
}

}  // namespace
