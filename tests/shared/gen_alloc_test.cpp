// Allocation hooks, fatal exits, assertions, scratch ring and string vectors.
#include "shared/gen_alloc.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>

#include "fresh_scenario.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "support/message_capture.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's AddressSanitizer macro; the branch below covers compilers that report the
// sanitizer through __has_feature.
#define KVT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT_UNDER_ASAN 1
#endif
#endif

namespace {

using kvt_test::ChildResult;
using kvt_test::runInChild;

// Runs fn in a child whose program name is prog; when fn returns, the child
// exits with 99 so that a missing exit shows.
ChildResult runWithName(const char* prog, const std::function<void()>& fn)
{
    return runInChild([&] {
        gen_setprogname(prog);
        fn();
        return 99;
    });
}

// An n of 0 checks nothing and returns true.
bool allZero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// Counts what reaches the free hook, then passes it on to the default.
int freeCalls = 0;
void countingFree(void* p)
{
    ++freeCalls;
    gen_default_free(p);
}

class FreeCounter {
public:
    // Saves the current hook, resets the counter and installs countingFree. The destructor
    // restores the saved hook, so a failing assertion does not leave the counter hooked for later
    // tests.
    FreeCounter() : saved_(gen_free_hook)
    {
        freeCalls = 0;
        gen_free_hook = countingFree;
    }
    ~FreeCounter() { gen_free_hook = saved_; }

private:
    gen_free_fn saved_;
};

// ---------------------------------------------------------------------------
// Allocation

TEST(GenAlloc, AllocationGivesZeroFilledDistinctBlocksAndNullForCountZero)
{
    struct Case {
        uint64_t count, size;
        bool null;
    };
    // A count of 0 gives null whatever the size, even UINT64_MAX. A size of 0 with a positive
    // count still gives a non-null, distinct block.
    const Case cases[] = {
        {0, 0, true},  {0, 16, true}, {0, UINT64_MAX, true}, {1, 0, false},
        {5, 0, false}, {1, 1, false}, {3, 1000, false},      {4096, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " size " << c.size);
        kvt_test::StderrCapture err;
        void* a = gen_alloc_hook(c.count, c.size);
        void* b = gen_alloc_hook(c.count, c.size);
        // Empty stderr shows that none of these rows is treated as an oversized request.
        EXPECT_EQ(err.finish(), "");
        if (c.null) {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        // For size 0 the product is 0, so only non-null and distinctness are checked.
        EXPECT_TRUE(allZero(a, c.count * c.size));
        gen_free_hook(a);
        gen_free_hook(b);
    }
}

TEST(GenAlloc, OperatorNewIsZeroFilledAndNeverNull)
{
    // Zero-length arrays must still be distinct and non-null.
    char* e1 = new char[0];
    char* e2 = new char[0];
    EXPECT_NE(e1, nullptr);
    EXPECT_NE(e1, e2);
    delete[] e1;
    delete[] e2;

    // Fill and release a block so that a reused one would show old bytes.
    unsigned char* dirty = new unsigned char[4096];
    memset(dirty, 0xAB, 4096);
    delete[] dirty;
    // Zero fill must come from the allocator on every call: a block reused after the 0xAB fill
    // would fail this check.
    unsigned char* clean = new unsigned char[4096];
    EXPECT_TRUE(allZero(clean, 4096));
    delete[] clean;

    int* nothrow = new (std::nothrow) int[64];
    ASSERT_NE(nothrow, nullptr);
    EXPECT_TRUE(allZero(nothrow, 64 * sizeof(int)));
    delete[] nothrow;

    struct Plain {
        int a;
        double b;
        char c[40];
    };
    Plain* p = new Plain;  // default-initialised: only the zero fill sets it
    EXPECT_TRUE(allZero(p, sizeof *p));
    delete p;
}

TEST(GenAlloc, OverAlignedNewIsAlignedZeroFilledAndGoesThroughTheHooks)
{
    struct alignas(256) Wide {
        unsigned char bytes[300];
    };
    FreeCounter counter;
    // Each of the four iterations deletes one object and one array, so eight frees must reach the
    // hook. This shows that over-aligned delete goes through gen_free_hook.
    for (int i = 0; i < 4; ++i) {
        Wide* w = new Wide;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 256, 0u);
        EXPECT_TRUE(allZero(w, sizeof *w));
        // Dirtying the block before delete exposes any later allocation that reuses it without
        // zeroing.
        memset(w, 0xCD, sizeof *w);
        delete w;
        Wide* arr = new Wide[3];
        EXPECT_EQ(reinterpret_cast<uintptr_t>(arr) % 256, 0u);
        EXPECT_TRUE(allZero(arr, 3 * sizeof *arr));
        delete[] arr;
    }
    EXPECT_EQ(freeCalls, 8);
}

TEST(GenAlloc, ReallocToZeroOrNegativeFreesAndNullReallocIsZeroFilled)
{
    FreeCounter counter;
    // Zero, -1 and INT64_MIN all count as non-positive. Each must free the block exactly once and
    // return null.
    for (int64_t size : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        SCOPED_TRACE(size);
        void* p = gen_alloc_hook(1, 32);
        int before = freeCalls;
        EXPECT_EQ(gen_realloc_hook(p, size), nullptr);
        EXPECT_EQ(freeCalls, before + 1);
    }

    unsigned char* q = static_cast<unsigned char*>(gen_realloc_hook(nullptr, 16));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(allZero(q, 16));
    memcpy(q, "0123456789abcdef", 16);
    // Growing from 16 to 100000 bytes keeps the first 16 bytes.
    q = static_cast<unsigned char*>(gen_realloc_hook(q, 100000));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
    // 4 elements of 2 bytes shrink the block to 8 bytes; the first 8 bytes of the old content
    // remain.
    q = static_cast<unsigned char*>(gen_realloc_array(q, 4, 2));
    EXPECT_EQ(memcmp(q, "01234567", 8), 0);
    gen_free_hook(q);
}

TEST(GenAlloc, MemdupAndFreeAndNull)
{
    // A null source gives null even with a nonzero length.
    EXPECT_EQ(gen_memdup(nullptr, 8), nullptr);
    char* d = static_cast<char*>(gen_memdup("ab\0cd", 5));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d, "ab\0cd", 5), 0);
    // A zero-length copy still returns a block, which is then freed like any other.
    void* empty = gen_memdup("x", 0);
    EXPECT_NE(empty, nullptr);
    gen_free_hook(empty);

    FreeCounter counter;
    gen_free_and_null(&d);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(freeCalls, 1);
    // A null pointer-to-pointer is accepted and frees nothing; the count of 2 below confirms only
    // two frees happened.
    gen_free_and_null(static_cast<char**>(nullptr));
    void* v = gen_alloc_hook(1, 4);
    gen_free_and_null(&v);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(freeCalls, 2);
}

// Requests whose product does not fit are refused before the platform is
// asked: exit code 3 and the sizes in the message. The last rows are sizes
// whose 64-bit sum or product wraps to a small number.
TEST(GenAllocDeath, OversizedRequestsAreRefusedWithExitCode3)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* err;
    };
    // k32 is 2^32. (k32 - 1) * (k32 + 1) equals 2^64 - 1, which fits in 64 bits yet must still be
    // refused. 0 - k32 is 2^64 - 2^32: adding 2^33 wraps the sum to 2^32, and the product wraps to
    // 0. 5 << 61 is 0xa000000000000000, above INT64_MAX. 2^62 * 8 wraps to 0.
    const uint64_t k32 = uint64_t{1} << 32;
    const Case cases[] = {
        {"2^32 * 2^32", [=] { gen_alloc_hook(k32, k32); },
         "prog: fatal: Attempt to allocate 0x100000000 * 0x100000000 bytes\n"},
        {"product exactly 2^64-1", [=] { gen_alloc_hook(k32 - 1, k32 + 1); },
         "prog: fatal: Attempt to allocate 0xffffffff * 0x100000001 bytes\n"},
        {"2^40 * 2^40", [] { gen_alloc_hook(uint64_t{1} << 40, uint64_t{1} << 40); },
         "prog: fatal: Attempt to allocate 0x10000000000 * 0x10000000000 bytes\n"},
        {"sum wraps", [=] { gen_alloc_hook(0 - k32, uint64_t{1} << 33); },
         "prog: fatal: Attempt to allocate 0xffffffff00000000 * 0x200000000 bytes\n"},
        {"sum wraps, operands swapped", [=] { gen_alloc_hook(uint64_t{1} << 33, 0 - k32); },
         "prog: fatal: Attempt to allocate 0x200000000 * 0xffffffff00000000 bytes\n"},
        {"array product wraps", [=] { gen_realloc_array(nullptr, k32, k32 + 1); },
         "prog: fatal: Attempt to allocate 0x100000000 * 0x100000001 bytes\n"},
        {"array product above INT64_MAX", [] { gen_realloc_array(nullptr, uint64_t{5} << 61, 1); },
         "prog: fatal: Attempt to allocate 0xa000000000000000 * 0x1 bytes\n"},
        {"2^62 * 8", [] { gen_alloc_hook(uint64_t{1} << 62, 8); },
         "prog: fatal: Attempt to allocate 0x4000000000000000 * 0x8 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call runs in its own child, because a refused request ends the process.
        ChildResult r = runWithName("prog", c.call);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(GenAllocDeath, OutOfMemoryLineIsWrittenRawWithExitCode3)
{
    struct Case {
        const char* name;
        const char* prog;  // null: no program name
        std::function<void()> call;
        const char* err;
    };
    // Out-of-memory sizes are printed as 16 upper-case hex digits, 4096 as 0x0000000000001000. The
    // oversized-request message above uses lower-case digits without padding. With no program name
    // the line starts at "fatal:"; an empty name still prints the colon.
    const Case cases[] = {
        {"4096 bytes", "prog", [] { OUT_OF_MEM(4096); },
         "prog: fatal: Out of memory (0x0000000000001000 bytes requested)\n"},
        {"no program name", nullptr, [] { OUT_OF_MEM(4096); },
         "fatal: Out of memory (0x0000000000001000 bytes requested)\n"},
        {"empty program name", "", [] { OUT_OF_MEM(0xFEDCBA9876543210ull); },
         ": fatal: Out of memory (0xFEDCBA9876543210 bytes requested)\n"},
        // An allocator that cannot serve operator new.
        {"failing allocator under new", "prog",
         [] {
             // The replacement allocator fails only for a 0x2A-byte request, so new char[0x2A]
             // takes the failure path while other allocations in the child still succeed.
             gen_alloc_hook = [](uint64_t count, uint64_t size) -> void* {
                 return size == 0x2A ? nullptr : gen_default_alloc(count, size);
             };
             // volatile keeps the allocation from being dropped as unused.
             char* volatile p = new char[0x2A];
             (void)p;
         },
         "prog: fatal: Out of memory (0x000000000000002A bytes requested)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = runInChild([&] {
            gen_setprogname(c.prog);
            // Nothing of the line may come from the runtime's streams: the
            // stderr stream is closed, descriptor 2 stays open.
            int keep = dup(2);
            fclose(stderr);
            dup2(keep, 2);
            c.call();
            return 99;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(GenAllocDeath, PlatformFailureEndsTheProgramAsOutOfMemory)
{
#ifdef KVT_UNDER_ASAN
    GTEST_SKIP() << "the address-space limit conflicts with the sanitizer's shadow memory";
#else
    // With the address space capped, the platform allocator really fails.
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* err;
    };
    const Case cases[] = {
        {"alloc", [] { gen_alloc_hook(1, uint64_t{1} << 40); },
         "prog: fatal: Out of memory (0x0000010000000000 bytes requested)\n"},
        {"realloc", [] { gen_realloc_hook(gen_alloc_hook(1, 8), int64_t{3} << 40); },
         "prog: fatal: Out of memory (0x0000030000000000 bytes requested)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = runWithName("prog", [&] {
            // Caps the child's address space at 2^36 bytes, so requests of 2^40 and 3 * 2^40 bytes
            // cannot be met by the platform allocator.
            struct rlimit lim = {uint64_t{1} << 36, uint64_t{1} << 36};
            setrlimit(RLIMIT_AS, &lim);
            c.call();
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err, c.err);
    }
#endif
}

// ---------------------------------------------------------------------------
// Fatal exits and assertions through the default printer

TEST(GenAllocDeath, FatalExitsAndAssertionsPrintExactTextsAndExitCodes)
{
    struct Case {
        const char* name;
        const char* prog;
        std::function<void()> call;
        int code;
        const char* err;
    };
    // Code 0 prints without the "fatal:" tag, and gen_exit_success prints nothing. The perror path
    // appends the errno text after a colon. In ASSERT, "x" counts as no expression, like null. A
    // number of 0 omits the bracket. An empty program name drops the "in prog" suffix. Assertions
    // that hold return, so the child reaches 99.
    const Case cases[] = {
        {"fatal exit", "prog", [] { gen_fatal_exit(4, "bad value %d", 7); }, 4, "prog: fatal: bad value 7\n"},
        {"fatal exit with code 0", "prog", [] { gen_fatal_exit(0, "done"); }, 0, "prog: done\n"},
        {"exit success", "prog", [] { gen_exit_success(); }, 0, ""},
        {"perror exit", "prog",
         [] {
             errno = ENOENT;
             PERROR_EXIT(2, "cannot open %s", "f.txt");
         },
         2, "prog: fatal: cannot open f.txt: No such file or directory\n"},
        {"GEN_ASSERT", "prog", [] { GEN_ASSERT(false, "limit %d passed", 10); }, 1,
         "prog: assertion: limit 10 passed\n"},
        {"GEN_ASSERT holding", "prog", [] { GEN_ASSERT(true, "never"); }, 99, ""},
        {"ASSERT with expression", "prog", [] { ASSERT(0, "p != 0", "src/shared/a.cpp", 12, 0); }, 1,
         "Assertion (p != 0) failed in 'src/shared/a.cpp' on line 12 in prog\n"},
        {"ASSERT placeholder expression", "prog", [] { ASSERT(0, "x", "a.cpp", 3, 0); }, 1,
         "Assertion failed in 'a.cpp' on line 3 in prog\n"},
        {"ASSERT without expression", "prog", [] { ASSERT(0, nullptr, "a.cpp", 3, 0); }, 1,
         "Assertion failed in 'a.cpp' on line 3 in prog\n"},
        {"ASSERT with number", "prog", [] { ASSERT(0, "x", "a.cpp", 3, 5); }, 1,
         "Assertion [5] failed in 'a.cpp' on line 3 in prog\n"},
        {"ASSERT with expression and number", "prog", [] { ASSERT(0, "n > 0", "a.cpp", 9, -2); }, 1,
         "Assertion (n > 0) [-2] failed in 'a.cpp' on line 9 in prog\n"},
        {"ASSERT without program name", "", [] { ASSERT(0, "ok", "a.cpp", 4, 0); }, 1,
         "Assertion (ok) failed in 'a.cpp' on line 4\n"},
        {"ASSERT holding", "prog", [] { ASSERT(1, "ok", "a.cpp", 4, 0); }, 99, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = runWithName(c.prog, c.call);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_EQ(r.err, c.err);
    }
}

// With replacement hooks the fatal paths hand the hooks the right codes and
// return when the exit hook returns.
TEST(GenAlloc, FatalPathsReachTheHooksWithTheirCodes)
{
    // Static, so the capture-less lambda can reach it, as a plain function-pointer hook requires.
    static std::vector<int32_t> exits;
    exits.clear();
    kvt_test::ScopedHook<gen_exit_fn> exitHook(gen_exit_hook, [](int32_t code) { exits.push_back(code); });
    std::vector<kvt_test::CapturedMessage> got;
    // Saves the program name and clears it so the captured texts carry no prefix; the name is
    // restored after the capture scope.
    std::string savedName = gen_getprogname() ? gen_getprogname() : "";
    bool hadName = gen_getprogname() != nullptr;
    gen_setprogname(nullptr);
    {
        kvt_test::MessageCapture cap;
        gen_fatal_exit(5, "a %s", "b");
        gen_fatal_exit(0, "plain");
        errno = EACCES;
        PERROR_EXIT(6, "p");
        GEN_ASSERT(false, "g %d", 1);
        ASSERT(0, "e", "f.cpp", 2, 0);
        gen_exit_success();
        got = cap.messages();
    }
    gen_setprogname(hadName ? savedName.c_str() : nullptr);
    // The exit hook returns, so every fatal call comes back and all six run in order. Both
    // assertion forms report code 1.
    EXPECT_EQ(exits, (std::vector<int32_t>{5, 0, 6, 1, 1, 0}));
    // gen_exit_success produces no message, hence five messages from six calls.
    ASSERT_EQ(got.size(), 5u);
    struct Expect {
        uint32_t code;
        const char* text;
        bool viaAssert;
    };
    // Message codes differ from exit codes: 2 for a nonzero fatal exit, 0 for code 0, 102 for the
    // perror path, 0 for GEN_ASSERT and 6 for ASSERT. Only ASSERT goes through the assert hook.
    const Expect want[] = {
        {2, "a b", false},
        {0, "plain", false},
        {102, "p", false},
        {0, "assertion: g 1", false},
        {6, "Assertion (e) failed in 'f.cpp' on line 2", true},
    };
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].code, want[i].code);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].viaAssertHook, want[i].viaAssert);
    }
    // The errno set just before PERROR_EXIT reaches the message capture unchanged.
    EXPECT_EQ(got[2].savedErrno, EACCES);
}

// ---------------------------------------------------------------------------
// Exit hook

const char* const kMarker = "handler-ran\n";

TEST(GenAllocDeath, ExitHookRunsExitHandlersOnceThenEndsAtOnce)
{
    // A normal fatal exit runs the exit-time handlers and discards frees.
    ChildResult first = runInChild([] {
        // The handler checks, from inside exit processing, that gen_exiting is set and that frees
        // are discarded. It reports the result through its own exit code: 11 if both hold,
        // otherwise 12.
        atexit([] {
            (void)!write(1, kMarker, strlen(kMarker));
            _exit(gen_exiting && gen_free_hook == gen_discard_free ? 11 : 12);
        });
        gen_exit_hook(5);
        return 99;
    });
    EXPECT_EQ(first.exitCode, 11);
    EXPECT_EQ(first.out, kMarker);

    // The exit hook called from an exit-time handler ends the process at
    // once with its own code: handlers registered earlier do not run.
    ChildResult nested = runInChild([] {
        atexit([] { (void)!write(1, kMarker, strlen(kMarker)); });
        // Handlers run in reverse order of registration, so this one runs first and ends the
        // process with 7 before the marker handler can run.
        atexit([] { gen_exit_hook(7); });
        gen_exit_hook(5);
        return 99;
    });
    EXPECT_TRUE(nested.exited);
    EXPECT_EQ(nested.exitCode, 7);
    EXPECT_EQ(nested.out, "");
}

TEST(GenAllocDeath, DeleteDuringExitFreesNothing)
{
    ChildResult r = runInChild([] {
        // Static, so the capture-less atexit lambda can reach it.
        static int* block = new int[8];
        static int frees = 0;
        static int freesBeforeExit = 0;
        gen_free_hook = [](void* p) {
            ++frees;
            gen_default_free(p);
        };
        atexit([] {
            delete[] block;  // as a destructor at exit would
            _exit(frees == freesBeforeExit ? 21 : 22);
        });
        // Recorded just before the exit hook, so only a free during exit processing could change
        // the count and turn 21 into 22.
        freesBeforeExit = frees;
        gen_exit_hook(0);
        return 99;
    });
    EXPECT_EQ(r.exitCode, 21);
}

// ---------------------------------------------------------------------------
// Scratch ring (process-wide state: each case runs in its own child)

TEST(GenScratch, RingHandsOutCountBuffersInTurn)
{
    ChildResult r = runInChild([] {
        std::vector<void*> got;
        // Nine requests on an eight-slot ring: the first eight are distinct, and the ninth reuses
        // the first buffer.
        for (int i = 0; i < 9; ++i) got.push_back(gen_scratch_buffer(8, 32));
        std::set<void*> distinct(got.begin(), got.begin() + 8);
        if (distinct.size() != 8 || distinct.count(nullptr)) return 1;
        if (got[8] != got[0]) return 2;
        // A size of 0 returns null.
        if (gen_scratch_buffer(8, 0) != nullptr) return 3;
        // A larger request in a slot keeps the ring going and fits the size.
        char* big = static_cast<char*>(gen_scratch_buffer(8, 5000));
        memset(big, 'x', 5000);
        // A bigger count grows the ring; a smaller one never shrinks it.
        std::set<void*> grown;
        // Sixteen distinct buffers show that the ring grew to sixteen slots.
        for (int i = 0; i < 16; ++i) grown.insert(gen_scratch_buffer(16, 32));
        if (grown.size() != 16) return 4;
        std::set<void*> still;
        // A count of 2 after growth still cycles through all sixteen slots.
        for (int i = 0; i < 16; ++i) still.insert(gen_scratch_buffer(2, 32));
        if (still.size() != 16) return 5;
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The ring is process-wide and only grows, so a count below 1 is checked
// on the fresh ring of a new process: it makes a one-slot ring.
KVT_FRESH_SCENARIO(scratch_count_below_one)
{
    (void)args;
    // Counts of 0 and -5 both clamp to one slot, so consecutive calls return the same buffer.
    void* a = gen_scratch_buffer(0, 16);
    void* b = gen_scratch_buffer(-5, 16);
    if (!a || a != b) return 1;
    char* s = gen_scratch_strcpy(4, "hello");
    if (!s || strcmp(s, "hello") != 0) return 2;
    // A null source string gives null.
    if (gen_scratch_strcpy(4, nullptr) != nullptr) return 3;
    unsigned char* z = static_cast<unsigned char*>(gen_scratch_buffer(1, 64));
    memset(z, 0xFF, 64);
    // With a one-slot ring, the zeroed buffer is the one just filled with 0xFF, so this check
    // shows the fill is cleared.
    z = static_cast<unsigned char*>(gen_scratch_zeroed(1, 64));
    return allZero(z, 64) ? 0 : 4;
}

TEST(GenScratch, CountBelowOneIsClampedAndCopiesAreFilled)
{
    // Runs in a fresh process, because earlier tests in this program may already have grown the
    // ring past one slot.
    const kvt_fresh::Outcome out = kvt_fresh::run("scratch_count_below_one", {});
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0) << out.child.err;
}

}  // namespace
