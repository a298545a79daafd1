// String helpers: null rules per family, ASCII-only folding, block sizes and
// ownership of allocated results.
#include "shared/gen_string.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::take;

// The expected value in the tables below for a call that returns null.
const std::optional<std::string> kNull = std::nullopt;

// Records what reaches the allocation and free hooks while armed, and
// forwards every request to the defaults so sanitizers still see real
// blocks. Fixed arrays only: operator new goes through the same hooks, so
// the recorder must not allocate.
struct HookRecorder {
    // Calls beyond kMax while armed are still forwarded but are not recorded.
    static constexpr int kMax = 16;
    static inline bool armed = false;
    static inline uint64_t allocBytes[kMax];
    static inline int allocCount = 0;
    static inline void* freed[kMax];
    static inline int freeCount = 0;

    static void* alloc(uint64_t count, uint64_t size)
    {
        // Records the total bytes, count times size, so a block of n chars shows as n.
        if (armed && allocCount < kMax) allocBytes[allocCount++] = count * size;
        return gen_default_alloc(count, size);
    }
    static void release(void* p)
    {
        if (armed && freeCount < kMax) freed[freeCount++] = p;
        gen_default_free(p);
    }
};

// What one call did to the hooks.
struct HookLog {
    std::vector<uint64_t> allocs;  // bytes per allocation
    std::vector<void*> frees;      // blocks handed to the free hook
};

// Clears the counts and arms the recorder only around call. The result vectors are built after
// disarming, so their own allocations are not recorded.
template <class F>
HookLog recordHooks(F&& call)
{
    HookRecorder::allocCount = 0;
    HookRecorder::freeCount = 0;
    HookRecorder::armed = true;
    call();
    HookRecorder::armed = false;
    return {
        std::vector<uint64_t>(HookRecorder::allocBytes, HookRecorder::allocBytes + HookRecorder::allocCount),
        std::vector<void*>(HookRecorder::freed, HookRecorder::freed + HookRecorder::freeCount)};
}

// Installs the recorder as the allocation and free hooks for each test and restores the saved
// hooks in TearDown. TearDown also disarms the recorder in case a recorded call was left armed.
class StringHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedAlloc_ = gen_alloc_hook;
        savedFree_ = gen_free_hook;
        gen_alloc_hook = HookRecorder::alloc;
        gen_free_hook = HookRecorder::release;
    }
    void TearDown() override
    {
        HookRecorder::armed = false;
        gen_alloc_hook = savedAlloc_;
        gen_free_hook = savedFree_;
    }

private:
    gen_alloc_fn savedAlloc_ = nullptr;
    gen_free_fn savedFree_ = nullptr;
};

TEST(GenStringClasses, CharacterClassesAreAsciiOnly)
{
    struct Case {
        int c;
        int space, alnum, upper, blank, wordBreak;
    };
    // 11 is not a space here, and 0 is a word break. '_', '!' and 126 are not word breaks while
    // ';' and 127 are. The same byte given as 0xC4 or -60 must classify the same way.
    const Case cases[] = {
        {' ', 1, 0, 0, 1, 1},  {'\t', 1, 0, 0, 1, 1}, {'\n', 1, 0, 0, 0, 1}, {'\r', 1, 0, 0, 0, 1},
        {'\f', 1, 0, 0, 0, 1}, {11, 0, 0, 0, 0, 1},   {0, 0, 0, 0, 0, 1},    {'A', 0, 1, 1, 0, 0},
        {'Z', 0, 1, 1, 0, 0},  {'a', 0, 1, 0, 0, 0},  {'z', 0, 1, 0, 0, 0},  {'0', 0, 1, 0, 0, 0},
        {'9', 0, 1, 0, 0, 0},  {'_', 0, 0, 0, 0, 0},  {';', 0, 0, 0, 0, 1},  {'!', 0, 0, 0, 0, 0},
        {126, 0, 0, 0, 0, 0},  {127, 0, 0, 0, 0, 1},  {0xC4, 0, 0, 0, 0, 1}, {-60, 0, 0, 0, 0, 1},
        {-128, 0, 0, 0, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.c);
        EXPECT_EQ(gen_isspace(k.c), k.space);
        EXPECT_EQ(gen_isalnum(k.c), k.alnum);
        EXPECT_EQ(gen_isupper(k.c), k.upper);
        EXPECT_EQ(gen_isblank(k.c), k.blank);
        EXPECT_EQ(gen_is_word_break(k.c), k.wordBreak);
    }

    struct Blank {
        const char* s;
        int expected;
    };
    // A null string is not all blank, an empty one is, and a newline is not blank.
    const Blank blanks[] = {{nullptr, 0}, {"", 1}, {" \t ", 1}, {" x", 0}, {" \n", 0}};
    for (const Blank& b : blanks) {
        SCOPED_TRACE(b.s ? b.s : "(null)");
        EXPECT_EQ(gen_allblank(b.s), b.expected);
    }
}

TEST(GenStringEquality, NullEqualsOnlyNullAndCountsStopTheWalk)
{
    struct Case {
        const char* a;
        const char* b;
        uint64_t n;
        int eq, equal, eqn, nequal;
    };
    // gen_streq and gen_streqn compare exactly, while gen_strequal and gen_strnequal fold ASCII
    // case. The n forms stop after n bytes, so a count of 0 always matches. "ab" against "abc"
    // with n = 5 fails because one text ends before n. A null string matches only another null
    // string.
    const Case cases[] = {
        {nullptr, nullptr, 3, 1, 1, 1, 1},
        {nullptr, "", 3, 0, 0, 0, 0},
        {"", nullptr, 0, 0, 0, 0, 0},
        {"ABC", "abc", 3, 0, 1, 0, 1},
        {"abc", "abc", 3, 1, 1, 1, 1},
        {"abcX", "ABCY", 3, 0, 0, 0, 1},
        {"abcX", "abcY", 3, 0, 0, 1, 1},
        {"ab", "abc", 5, 0, 0, 0, 0},
        {"ab", "abc", 2, 0, 0, 1, 1},
        {"abc", "ab", 3, 0, 0, 0, 0},
        {"x", "y", 0, 0, 0, 1, 1},
        {"same", "same", UINT64_MAX, 1, 1, 1, 1},
        // Bytes above 0x7F fold to nothing: Ä and ä (Latin-1) differ.
        {"\xC4", "\xE4", 1, 0, 0, 0, 0},
        // '[' (0x5B) and '{' (0x7B) are 32 apart but not letters.
        {"[", "{", 1, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << (k.a ? k.a : "(null)") << " / " << (k.b ? k.b : "(null)") << " n=" << k.n);
        EXPECT_EQ(gen_streq(k.a, k.b), k.eq);
        EXPECT_EQ(gen_strequal(k.a, k.b), k.equal);
        EXPECT_EQ(gen_streqn(k.a, k.b, k.n), k.eqn);
        EXPECT_EQ(gen_strnequal(k.a, k.b, k.n), k.nequal);
    }
}

int sign(int v)
{
    // Gives -1, 0 or 1, because only the sign of gen_strcmp is checked while the other three are
    // compared exactly.
    return (v > 0) - (v < 0);
}

TEST(GenStringCompare, NullIsEmptyAndOwnComparisonsUseSignedBytes)
{
    struct Case {
        const char* a;
        const char* b;
        int32_t n;
        int cmp;  // sign of gen_strcmp (unsigned bytes)
        int32_t casecmp, ncmp, ncasecmp;
    };
    // A null string compares like "". A count of 0 or below compares nothing and gives 0. Only
    // 'A'..'Z' fold, which is why '_' sorts above 'A' under gen_strcmp and gen_strncmp but below
    // it once folded to 'a'.
    const Case cases[] = {
        {nullptr, "", 5, 0, 0, 0, 0},
        {"", nullptr, 5, 0, 0, 0, 0},
        {nullptr, "a", 5, -1, -1, -1, -1},
        {"a", "B", 5, 1, -1, 1, -1},
        {"ab", "a", 5, 1, 1, 1, 1},
        {"a", "ab", 5, -1, -1, -1, -1},
        {"Abc", "abc", 3, -1, 0, -1, 0},
        {"Abc", "abd", 2, -1, -1, -1, 0},
        {"abc", "abd", 0, -1, -1, 0, 0},
        {"abc", "abd", -5, -1, -1, 0, 0},
        {"abcdef", "abcxyz", 3, -1, -1, 0, 0},
        // 0x80 is above 'a' as an unsigned byte, below it as a signed one.
        {"\x80", "a", 5, 1, -1, -1, -1},
        // The shorter string is smaller even against a negative byte ...
        {"a", "a\x80", 5, -1, -1, -1, -1},
        // ... but a negative byte is smaller than the other string's end.
        {"a\x80", "a", 5, 1, -1, -1, -1},
        // Folding touches only 'A'..'Z': '_' (0x5F) sorts below 'a' but above 'A'.
        {"_", "A", 5, 1, -1, 1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << (k.a ? k.a : "(null)") << " / " << (k.b ? k.b : "(null)") << " n=" << k.n);
        EXPECT_EQ(sign(gen_strcmp(k.a, k.b)), k.cmp);
        EXPECT_EQ(gen_strcasecmp(k.a, k.b), k.casecmp);
        EXPECT_EQ(gen_strncmp(k.a, k.b, k.n), k.ncmp);
        EXPECT_EQ(gen_strncasecmp(k.a, k.b, k.n), k.ncasecmp);
    }
    // The case-insensitive count is 64-bit: a count above 2^32 is not cut.
    EXPECT_EQ(gen_strncasecmp("abc", "ABD", INT64_C(0x100000000)), -1);
}

TEST(GenStringPrefix, NullPrefixIsFoundInAnything)
{
    struct Case {
        const char* s;
        const char* p;
        uint32_t n;
        int prefix, nprefix, caseprefix, ncaseprefix;
    };
    // A null prefix matches any string, even a null one. A null string matches no non-null prefix,
    // not even "". The n forms compare at most n bytes, so "abd" is a prefix of "abc" for n = 2,
    // and n = 0 matches anything. "ab" against "abc" with n = 3 fails because the string ends
    // first.
    const Case cases[] = {
        {"anything", nullptr, 3, 1, 1, 1, 1}, {nullptr, nullptr, 3, 1, 1, 1, 1},
        {nullptr, "a", 3, 0, 0, 0, 0},        {nullptr, "", 3, 0, 0, 0, 0},
        {"abc", "", 3, 1, 1, 1, 1},           {"", "", 3, 1, 1, 1, 1},
        {"abc", "ab", 5, 1, 1, 1, 1},         {"ABC", "ab", 2, 0, 0, 1, 1},
        {"abc", "abd", 2, 0, 1, 0, 1},        {"ab", "abc", 3, 0, 0, 0, 0},
        {"ab", "abc", 2, 0, 1, 0, 1},         {"abc", "xyz", 0, 0, 1, 0, 1},
        {"\xC4x", "\xE4", 1, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << (k.s ? k.s : "(null)") << " / " << (k.p ? k.p : "(null)") << " n=" << k.n);
        EXPECT_EQ(gen_strprefix(k.s, k.p), k.prefix);
        EXPECT_EQ(gen_strnprefix(k.s, k.p, k.n), k.nprefix);
        EXPECT_EQ(gen_strcaseprefix(k.s, k.p), k.caseprefix);
        EXPECT_EQ(gen_strncaseprefix(k.s, k.p, k.n), k.ncaseprefix);
    }

    struct Suffix {
        const char* s;
        const char* x;
        int expected;
    };
    // Suffixes are matched case-sensitively at the very end, so "a.c.h" does not end in ".c". A
    // null suffix matches and a null string does not.
    const Suffix suffixes[] = {
        {"file.c", ".c", 1}, {"c", "abc", 0},   {"abc", "", 1},        {"abc", "abc", 1},  {"abc", "ABC", 0},
        {"x", nullptr, 1},   {nullptr, "x", 0}, {nullptr, nullptr, 1}, {"a.c.h", ".c", 0},
    };
    for (const Suffix& k : suffixes) {
        SCOPED_TRACE(testing::Message() << (k.s ? k.s : "(null)") << " / " << (k.x ? k.x : "(null)"));
        EXPECT_EQ(gen_strsuffix(k.s, k.x), k.expected);
    }
}

TEST(GenStringSearch, EmptyNeedleRulesDifferPerSearch)
{
    constexpr int N = -1;  // no match
    struct Case {
        const char* h;
        const char* n;
        int str, casestr, rstr, rcasestr;  // offsets into h
    };
    // An empty needle finds nothing with gen_strstr. gen_strcasestr finds it at offset 0 of a
    // non-empty haystack but not in "". Both reverse searches find it at the haystack's end. The
    // reverse forms return the last match, for example offset 3 of "a/b/c", and a null haystack or
    // needle finds nothing.
    const Case cases[] = {
        {"abc", "", N, 0, 3, 3},        {"", "", N, N, 0, 0},           {"", "a", N, N, N, N},
        {"a/b/c", "/", 1, 1, 3, 3},     {"aXbxc", "x", 3, 1, 3, 3},     {"abcABC", "abc", 0, 0, 0, 3},
        {"aab", "ab", 1, 1, 1, 1},      {"abab", "abc", N, N, N, N},    {"ab", "abc", N, N, N, N},
        {"xxaBcab", "ABC", N, 2, N, 2}, {"\xC4x", "\xE4x", N, N, N, N}, {nullptr, "a", N, N, N, N},
        {"abc", nullptr, N, N, N, N},
    };
    // Turns a returned pointer into its offset in h, or N when the search gave null.
    auto offset = [](const char* h, const char* p) { return p ? static_cast<int>(p - h) : N; };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.h ? k.h : "(null)") << " / " << (k.n ? k.n : "(null)"));
        EXPECT_EQ(offset(k.h, gen_strstr(k.h, k.n)), k.str);
        EXPECT_EQ(offset(k.h, gen_strcasestr(k.h, k.n)), k.casestr);
        EXPECT_EQ(offset(k.h, gen_strrstr(k.h, k.n)), k.rstr);
        EXPECT_EQ(offset(k.h, gen_strrcasestr(k.h, k.n)), k.rcasestr);
    }

    // A writable haystack gives a writable pointer into itself.
    char buf[] = "key=value";
    // Writing through the result changes buf, so the writable form returns a pointer into the
    // caller's own array.
    char* eq = gen_strstr(buf, "=");
    ASSERT_EQ(eq, buf + 3);
    *eq = '\0';
    EXPECT_STREQ(buf, "key");
}

TEST_F(StringHooks, CopiesAllocateLengthPlusOneZeroFilled)
{
    struct Case {
        const char* s;
        int64_t n;
        std::optional<std::string> expected;
        uint64_t blockBytes;  // 0: nothing allocated
    };
    // The block is n + 1 bytes even when the text is shorter, for example 11 for "abc" with n =
    // 10. A negative n or a null source allocates nothing and returns null.
    const Case cases[] = {
        {"abc", 10, "abc", 11}, {"abcdef", 3, "abc", 4}, {"abc", 0, "", 1},
        {"abc", -1, kNull, 0},  {nullptr, 3, kNull, 0},  {"", 5, "", 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.s ? k.s : "(null)") << " n=" << k.n);
        char* r = nullptr;
        const HookLog log = recordHooks([&] { r = gen_strndup(k.s, k.n); });
        if (k.blockBytes) {
            ASSERT_EQ(log.allocs, std::vector<uint64_t>{k.blockBytes});
            // Every byte from the terminator to the end of the block must be zero.
            for (uint64_t i = strlen(r); i < k.blockBytes; ++i) EXPECT_EQ(r[i], '\0') << i;
        } else {
            EXPECT_TRUE(log.allocs.empty());
        }
        EXPECT_EQ(take(r), k.expected);
    }

    // Only the first n bytes of the source are read: no terminator needed.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(take(gen_strndup(unterminated, 3)), "xyz");

    char* hello = nullptr;
    // gen_strdup allocates the length plus one: 6 for "hello".
    EXPECT_EQ(recordHooks([&] { hello = gen_strdup("hello"); }).allocs, std::vector<uint64_t>{6});
    EXPECT_EQ(take(hello), "hello");
    EXPECT_EQ(gen_strdup(nullptr), nullptr);
    // Only ASCII letters change case, and the byte above 0x7F passes through unchanged.
    EXPECT_EQ(take(gen_strdup_lower("MiXed 9_\xC4Z")), "mixed 9_\xC4z");
    EXPECT_EQ(take(gen_strdup_upper("MiXed 9_\xE4z")), "MIXED 9_\xE4Z");
    EXPECT_EQ(gen_strdup_lower(nullptr), nullptr);
    EXPECT_EQ(gen_strdup_upper(nullptr), nullptr);
}

TEST_F(StringHooks, ReplaceReleasesOnlyTheSlotsOldString)
{
    char* slot = gen_strdup("old");
    char* const first = slot;

    // The slot's own pointer: nothing copied, nothing released.
    HookLog log = recordHooks([&] { gen_strreplace(&slot, slot); });
    EXPECT_EQ(slot, first);
    EXPECT_TRUE(log.frees.empty());
    EXPECT_TRUE(log.allocs.empty());

    // An equal text at another address is still a replacement.
    log = recordHooks([&] { gen_strreplace(&slot, "old"); });
    EXPECT_NE(slot, first);
    EXPECT_STREQ(slot, "old");
    EXPECT_EQ(log.frees, std::vector<void*>{first});

    // The counted form copies before it releases, so its own text may be
    // passed; a null text empties the slot.
    char* const second = slot;
    // The new two-byte copy is made from the old text, and only then is the old block released.
    log = recordHooks([&] { gen_strnreplace(&slot, slot, 2); });
    EXPECT_STREQ(slot, "ol");
    EXPECT_EQ(log.frees, std::vector<void*>{second});
    char* const third = slot;
    log = recordHooks([&] { gen_strreplace(&slot, nullptr); });
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(log.frees, std::vector<void*>{third});

    // The slot is already null and a negative count makes no copy, so it stays null.
    gen_strnreplace(&slot, "abc", -1);
    EXPECT_EQ(slot, nullptr);
    gen_strnreplace(&slot, "abc", 1);
    EXPECT_EQ(take(slot), "a");

    // No slot: nothing is copied (so nothing leaks) and nothing released.
    log = recordHooks([] {
        gen_strreplace(nullptr, "x");
        gen_strnreplace(nullptr, "x", 1);
    });
    EXPECT_TRUE(log.allocs.empty());
    EXPECT_TRUE(log.frees.empty());
}

TEST(GenStringConcat, NullRulesPerFunction)
{
    struct Case {
        const char* name;
        std::function<char*()> call;
        std::optional<std::string> expected;
    };
    // gen_strcat2 with a null second part returns a copy of the first, but null when the first is
    // null or empty. gen_strjoin_char leaves out the separator when the first part is null, and
    // '\0' adds no separator. gen_strcat3 gives null when all parts are null, while gen_strcat4
    // gives "". INT32_MIN is printed in full.
    const Case cases[] = {
        {"cat2 null null", [] { return gen_strcat2(nullptr, nullptr); }, kNull},
        {"cat2 empty null", [] { return gen_strcat2("", nullptr); }, kNull},
        {"cat2 null empty", [] { return gen_strcat2(nullptr, ""); }, ""},
        {"cat2 a null", [] { return gen_strcat2("a", nullptr); }, "a"},
        {"cat2 a empty", [] { return gen_strcat2("a", ""); }, "a"},
        {"cat2 a b", [] { return gen_strcat2("ab", "cd"); }, "abcd"},
        {"ncat2 null b", [] { return gen_strncat2(nullptr, "bcd", 2); }, "bc"},
        {"ncat2 empty b neg", [] { return gen_strncat2("", "bcd", -1); }, kNull},
        {"ncat2 a null", [] { return gen_strncat2("a", nullptr, 2); }, "a"},
        {"ncat2 a n0", [] { return gen_strncat2("a", "bcd", 0); }, "a"},
        {"ncat2 a b cut", [] { return gen_strncat2("a", "bcd", 2); }, "abc"},
        {"ncat2 a b long n", [] { return gen_strncat2("a", "bcd", 10); }, "abcd"},
        {"cat3 a null c", [] { return gen_strcat3("a", nullptr, "c"); }, "ac"},
        {"cat3 null b c", [] { return gen_strcat3(nullptr, "b", "c"); }, "bc"},
        {"cat3 a b null", [] { return gen_strcat3("a", "b", nullptr); }, "ab"},
        {"cat3 all null", [] { return gen_strcat3(nullptr, nullptr, nullptr); }, kNull},
        {"cat3 empties", [] { return gen_strcat3("", "", ""); }, ""},
        {"cat3 abc", [] { return gen_strcat3("a", "", "c"); }, "ac"},
        {"join empty / x", [] { return gen_strjoin_char("", '/', "x"); }, "/x"},
        {"join x / empty", [] { return gen_strjoin_char("x", '/', ""); }, "x/"},
        {"join sep 0", [] { return gen_strjoin_char("a", '\0', "b"); }, "ab"},
        {"join sep 0 empties", [] { return gen_strjoin_char("", '\0', nullptr); }, kNull},
        {"join null a", [] { return gen_strjoin_char(nullptr, '/', "x"); }, "x"},
        {"join null null", [] { return gen_strjoin_char(nullptr, '/', nullptr); }, kNull},
        {"join b null", [] { return gen_strjoin_char("a", '/', nullptr); }, "a"},
        {"join a b", [] { return gen_strjoin_char("dir", '/', "file"); }, "dir/file"},
        {"cat4 null b null d", [] { return gen_strcat4(nullptr, "b", nullptr, "d"); }, "bd"},
        {"cat4 all null", [] { return gen_strcat4(nullptr, nullptr, nullptr, nullptr); }, ""},
        {"cat5", [] { return gen_strcat5("1", "2", nullptr, "4", "5"); }, "1245"},
        {"cat6", [] { return gen_strcat6("1", "2", "3", "4", "5", "6"); }, "123456"},
        {"cat7", [] { return gen_strcat7(nullptr, "2", "3", "4", "5", "6", "7"); }, "234567"},
        {"cat8", [] { return gen_strcat8("1", "2", "3", "4", "5", "6", "7", nullptr); }, "1234567"},
        {"cat9", [] { return gen_strcat9("1", "2", "3", "4", "5", "6", "7", "8", "9"); }, "123456789"},
        {"cat_int", [] { return gen_strcat_int("n=", -42); }, "n=-42"},
        {"cat_int min", [] { return gen_strcat_int("", INT32_MIN); }, "-2147483648"},
        {"cat_int null", [] { return gen_strcat_int(nullptr, 7); }, "7"},
        {"join long", [] { return gen_strjoin_char_long("port", ':', 8080); }, "port:8080"},
        {"join long max", [] { return gen_strjoin_char_long("v", '=', INT32_MAX); }, "v=2147483647"},
        {"join long min", [] { return gen_strjoin_char_long("v", '=', INT32_MIN); }, "v=-2147483648"},
        {"join long null", [] { return gen_strjoin_char_long(nullptr, '=', -1); }, "-1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(take(k.call()), k.expected);
    }
}

TEST_F(StringHooks, FreeVariantsReleaseOnlyTheFirstArgument)
{
    struct Case {
        const char* name;
        std::function<char*(char*)> call;
        std::string expected;
    };
    // Every later argument is a buffer of the test; the recorder shows the
    // first argument is released once and nothing else is. Under
    // AddressSanitizer a wrong release would also be reported.
    char b[] = "B";
    char c[] = "C";
    // The first argument is a fresh "a", which is why every expected result after the duplicating
    // forms starts with 'a'.
    const Case cases[] = {
        {"strdup_free", [&](char* a) { return gen_strdup_free(a, b); }, "B"},
        {"strndup_free", [&](char* a) { return gen_strndup_free(a, "xyz", 2); }, "xy"},
        {"cat2_free", [&](char* a) { return gen_strcat2_free(a, b); }, "aB"},
        {"ncat2_free", [&](char* a) { return gen_strncat2_free(a, "xyz", 2); }, "axy"},
        {"cat3_free", [&](char* a) { return gen_strcat3_free(a, b, c); }, "aBC"},
        {"join_free", [&](char* a) { return gen_strjoin_char_free(a, '/', b); }, "a/B"},
        {"cat4_free", [&](char* a) { return gen_strcat4_free(a, b, nullptr, c); }, "aBC"},
        {"cat5_free", [&](char* a) { return gen_strcat5_free(a, b, c, b, c); }, "aBCBC"},
        {"cat6_free", [&](char* a) { return gen_strcat6_free(a, b, c, b, c, b); }, "aBCBCB"},
        {"cat7_free", [&](char* a) { return gen_strcat7_free(a, b, c, b, c, b, c); }, "aBCBCBC"},
        {"cat8_free", [&](char* a) { return gen_strcat8_free(a, b, c, b, c, b, c, b); }, "aBCBCBCB"},
        {"cat9_free", [&](char* a) { return gen_strcat9_free(a, b, c, b, c, b, c, b, c); }, "aBCBCBCBC"},
        {"cat_int_free", [&](char* a) { return gen_strcat_int_free(a, 12); }, "a12"},
        {"join_long_free", [&](char* a) { return gen_strjoin_char_long_free(a, ',', -3); }, "a,-3"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        char* first = gen_strdup("a");
        char* r = nullptr;
        const HookLog log = recordHooks([&] { r = k.call(first); });
        ASSERT_NE(r, nullptr);
        // The result must be a new block, never the first argument's storage reused.
        EXPECT_NE(r, first);
        EXPECT_STREQ(r, k.expected.c_str());
        // Exactly one release, and it is the first argument's, so none of the test's own arrays
        // reached the free hook.
        EXPECT_EQ(log.frees, std::vector<void*>{first});
        gen_free_hook(r);
    }

    // A null first argument is not handed to the free hook.
    char* x = nullptr;
    char* y = nullptr;
    char* z = nullptr;
    // The results are still built from the remaining parts when the first argument is null.
    const HookLog log = recordHooks([&] {
        x = gen_strcat2_free(nullptr, "x");
        y = gen_strdup_free(nullptr, "y");
        z = gen_strcat_int_free(nullptr, 5);
    });
    EXPECT_TRUE(log.frees.empty());
    EXPECT_EQ(take(x), "x");
    EXPECT_EQ(take(y), "y");
    EXPECT_EQ(take(z), "5");

    // The old string may be one of the parts: the result is built first.
    char* grow = gen_strdup("x");
    // "x" + "x" gives "xx", which gen_strdup_free then copies from itself before freeing the old
    // block.
    grow = gen_strcat2_free(grow, grow);
    grow = gen_strdup_free(grow, grow);
    EXPECT_EQ(take(grow), "xx");
}

// Maps more than 2^31 bytes of 'a' (one small file mapped many times over)
// followed by a NUL page, so the length check can be exercised cheaply.
class LongString {
public:
    static constexpr size_t kChunk = size_t{1} << 20;
    // 2049 chunks of 2^20 bytes give 2^31 + 2^20 bytes of 'a'.
    static constexpr size_t kChunks = 2049;  // 2^31 + 2^20 bytes of 'a'

    LongString()
    {
        const size_t page = 4096;
        total_ = kChunk * kChunks + page;
        // Reserves the whole range inaccessible first, so the MAP_FIXED mappings below land
        // contiguously inside it.
        void* base = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        // One 1 MiB file of 'a' is mapped at every chunk, so the long string costs only about one
        // chunk of memory.
        int fd = memfd_create("long_string", 0);
        if (fd < 0) return;
        std::vector<char> chunk(kChunk, 'a');
        bool ok =
            ftruncate(fd, kChunk) == 0 && pwrite(fd, chunk.data(), kChunk, 0) == static_cast<ssize_t>(kChunk);
        for (size_t i = 0; ok && i < kChunks; ++i)
            ok = mmap(base_ + i * kChunk, kChunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        // A fresh anonymous page reads as zeros, which gives the NUL just past the last chunk.
        ok = ok && mmap(base_ + kChunks * kChunk, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                        -1, 0) != MAP_FAILED;
        close(fd);
        // ok_ is set only if every step succeeded. Otherwise the test skips, and the destructor
        // still unmaps whatever range was reserved.
        ok_ = ok;
    }
    ~LongString()
    {
        if (base_) munmap(base_, total_);
    }
    bool ok() const { return ok_; }
    const char* text() const { return base_; }

private:
    char* base_ = nullptr;
    size_t total_ = 0;
    bool ok_ = false;
};

TEST(GenStringLength, LengthBeyondInt32IsReportedAndTruncated)
{
    EXPECT_EQ(gen_strlen(""), 0);
    EXPECT_EQ(gen_strlen("abc"), 3);

    LongString big;
    if (!big.ok()) GTEST_SKIP() << "could not map a 2 GiB string";
    kvt_test::MessageCapture capture;
    const int32_t len = gen_strlen(big.text());

    const uint64_t real = uint64_t{LongString::kChunk} * LongString::kChunks;
    // 2^31 + 2^20 does not fit in int32_t and wraps to INT32_MIN + 2^20, which is -2146435072.
    EXPECT_EQ(len, static_cast<int32_t>(static_cast<uint32_t>(real)));
    EXPECT_EQ(len, INT32_MIN + (1 << 20));
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, 3u);
    EXPECT_EQ(capture.messages()[0].text, "result of strlen() call truncated");
}

// ---------------------------------------------------------------------------
// String vectors

TEST(GenStrvec, AppendCopyAndFree)
{
    char** items = nullptr;
    uint32_t count = 77;
    // count starts at 77 so the check below shows init overwrites it.
    gen_strvec_init(&items, &count);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(count, 0u);

    const char* source = "alpha";
    // The vector stores its own copy, so the returned pointer differs from the source.
    char* stored = gen_strvec_append(&items, &count, source);
    EXPECT_NE(stored, source);
    // Only the first 4 bytes are taken, giving "beta".
    gen_strvec_append_n(&items, &count, "betamax", 4);
    gen_strvec_append(&items, &count, "");
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(items[0], "alpha");
    EXPECT_STREQ(items[1], "beta");
    EXPECT_STREQ(items[2], "");

    // Copy up to the source's null entry, terminated.
    const char* nullEnded[] = {"a", "b", "c", nullptr, "d"};
    char** copy = nullptr;
    uint32_t copyCount = 0;
    // A count of -1 copies up to the null entry, so "d" is left out, and true appends a null entry
    // after the three copies.
    gen_strvec_copy(&copy, &copyCount, const_cast<char* const*>(nullEnded), -1, true);
    ASSERT_EQ(copyCount, 3u);
    EXPECT_STREQ(copy[0], "a");
    EXPECT_STREQ(copy[2], "c");
    EXPECT_EQ(copy[3], nullptr);
    EXPECT_NE(copy[0], nullEnded[0]);
    gen_strvec_free(&copy, &copyCount);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(copyCount, 0u);

    // A counted copy without terminator, with no count pointer.
    gen_strvec_copy(&copy, nullptr, items, 2, false);
    EXPECT_STREQ(copy[1], "beta");
    uint32_t two = 2;
    gen_strvec_free(&copy, &two);

    // A null source gives an empty vector.
    copyCount = 9;
    // copy first points at items. A null source resets it to empty without releasing items, which
    // is freed normally below.
    copy = items;
    gen_strvec_copy(&copy, &copyCount, nullptr, 4, true);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(copyCount, 0u);

    gen_strvec_free(&items, &count);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(count, 0u);

    // With no items, free changes nothing.
    count = 5;
    // items is null here, so free leaves count untouched.
    gen_strvec_free(&items, &count);
    EXPECT_EQ(count, 5u);
}

TEST(GenStrvec, FindTable)
{
    const char* vec[] = {"One", "two", "TWO", "three"};
    char* const* items = const_cast<char* const*>(vec);
    struct Case {
        char* const* items;
        uint32_t count;
        const char* s;
        bool exact;
        int32_t want;
    };
    // exact = true compares case-sensitively and false folds case. Either way the first matching
    // index is returned, whole strings only ("thre" fails). The count limits the search, so
    // "three" at index 3 is missed with count 3. A null vector or string returns -1.
    const Case cases[] = {
        {items, 4, "two", true, 1},    {items, 4, "TWO", true, 2},    {items, 4, "Two", true, -1},
        {items, 4, "Two", false, 1},   {items, 4, "one", false, 0},   {items, 4, "one", true, -1},
        {items, 4, "three", true, 3},  {items, 3, "three", true, -1}, {items, 4, "thre", false, -1},
        {items, 4, nullptr, true, -1}, {nullptr, 4, "two", true, -1}, {items, 0, "One", true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.s ? c.s : "(null)") << " exact " << c.exact << " count " << c.count);
        EXPECT_EQ(gen_strvec_find(c.items, c.count, c.s, c.exact), c.want);
    }
}

// The edits between a given name and a read one, at most one for a read
// name of up to 7 letters and two for a longer one (-1 beyond): edits at
// either end, ASCII case ignored, and names that part early and never meet
// again.
TEST(GenNearNameEdits, EditsUpToTheAllowanceOfTheReadName)
{
    struct Case {
        const char* given;
        const char* read;
        int32_t want;
    };
    // "ETR Size" has 8 characters and so allows 2 edits, while "HSST" allows 1. Swapping two
    // letters counts as two edits, so "SHST" is out of reach, and a trailing blank counts as one.
    const Case cases[] = {
        {"ETR Size", "ETR Size", 0},
        {"etr size", "ETR Size", 0},
        {"ETR Szie", "ETR Size", 2},
        {"ETR Sz", "ETR Size", 2},
        {"ETR S", "ETR Size", -1},
        {"xxETR Size", "ETR Size", 2},
        {"xxxETR Size", "ETR Size", -1},
        {"ETR Sixx", "ETR Size", 2},
        {"ETR Sxxx", "ETR Size", -1},
        {"HSTT", "HSST", 1},
        {"SHST", "HSST", -1},
        {"HSST ", "HSST", 1},
        {"Timestamps Sourse", "Timestamps Source", 1},
        {"abcdefghij", "ETR Size", -1},
        {"Trace Sinkxx", "Trace Sink", 2},
        {"Trace Sinkxxx", "Trace Sink", -1},
        {"", "HSST", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " / " + c.read);
        EXPECT_EQ(gen_near_name_edits(c.given, c.read), c.want);
    }
}

// The count over every pair of short names of a small alphabet (case and
// length differences included) and over names longer than a row on the
// stack agrees with the edit distance counted over every cell.
TEST(GenNearNameEdits, AgreesWithTheWholeTable)
{
    // Folds ASCII letters only, as the function under test does.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto whole = [&](const std::string& a, const std::string& b) {
        // The full edit-distance table: d[i][j] is the cost of turning the first i characters of a
        // into the first j of b.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
        for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
        for (size_t i = 1; i <= a.size(); i++)
            for (size_t j = 1; j <= b.size(); j++)
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                    d[i - 1][j - 1] + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
        // Read names shorter than 8 characters allow 1 edit and longer ones allow 2. Anything
        // beyond gives -1.
        const size_t allowed = b.size() < 8 ? 1 : 2;
        return d[a.size()][b.size()] <= allowed ? static_cast<int32_t>(d[a.size()][b.size()]) : -1;
    };
    std::mt19937 rng(92);
    // Few letters, with case pairs and a blank, so chance matches and case-folded matches are
    // common.
    const std::string alphabet = "abAB ";
    const auto name = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        // Read names of 0 to 10 characters cross the 8-character allowance boundary.
        const std::string read = name(rng() % 11);
        std::string given = read;
        // A few edits of the read name, or another name altogether.
        for (int e = static_cast<int>(rng() % 4); e > 0 && round % 5 != 0; --e) {
            const size_t at = given.empty() ? 0 : rng() % given.size();
            switch (rng() % 3) {
                case 0:
                    given.insert(at, 1, alphabet[rng() % alphabet.size()]);
                    break;
                case 1:
                    if (!given.empty()) given.erase(at, 1);
                    break;
                default:
                    if (!given.empty()) given[at] = alphabet[rng() % alphabet.size()];
                    break;
            }
        }
        if (round % 5 == 0) given = name(rng() % 11);
        ASSERT_EQ(gen_near_name_edits(given, read), whole(given, read))
            << "\"" << given << "\" / \"" << read << "\"";
    }
    // 100-character names are longer than a row on the stack, so this covers the other path.
    // Dropping one 'x' and adding 'Y' is 2 edits and allowed, while cutting three 'x's or
    // inserting "yyy" is 3 edits and must give -1.
    const std::string longRead(100, 'x');
    for (const std::string& given :
         {longRead, longRead + "yy", "yy" + longRead, longRead.substr(1) + "Y", longRead.substr(3),
          std::string(50, 'x') + "yyy" + std::string(50, 'x')}) {
        SCOPED_TRACE(given.size());
        EXPECT_EQ(gen_near_name_edits(given, longRead), whole(given, longRead));
    }
}

}  // namespace
