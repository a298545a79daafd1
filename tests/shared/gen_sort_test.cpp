// Sorting, bisection search and the seeded generator.
#include "shared/gen_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fresh_scenario.h"
#include "support/test_support.h"

namespace {

// Each record keeps its key and its position before sorting, so after a stable sort the records
// with equal keys must still appear in ascending seq order.
struct Rec {
    int32_t key;
    int32_t seq;  // original position
};

// Compares keys only and ignores the context and seq. Records with equal keys therefore compare
// equal, and only a stable sort keeps their seq order.
int32_t byKey(void*, const void* a, const void* b)
{
    const int32_t x = static_cast<const Rec*>(a)->key, y = static_cast<const Rec*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A non-null ctx is treated as an int counter and is bumped on every call, so a test can count
// comparisons. Passing nullptr turns counting off.
int32_t cmpInt(void* ctx, const void* a, const void* b)
{
    if (ctx) ++*static_cast<int*>(ctx);
    const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Builds n records with keys drawn from [0, keys) by a seeded mt19937 and seq set to the index.
// The same seed rebuilds the same vector, so a failing case can be replayed, and keys = 1 makes
// every key 0, so all records tie.
std::vector<Rec> records(size_t n, int keys, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Rec> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = {static_cast<int32_t>(rng() % static_cast<uint32_t>(keys)), static_cast<int32_t>(i)};
    return v;
}

// Pins the first outputs of the global generator for fixed seeds. The value for seed 12345 comes
// back in the time-hook scenario below, whose hook yields 12345 in its low 32 bits.
TEST(GenRandom, SequencesForSeeds)
{
    struct Case {
        uint32_t seed;
        std::vector<int32_t> first;
    };
    const Case cases[] = {
        {0, {1000999, 828637808, 679308627, 454814356, 1733306570}},
        {1, {1016015, 1054118064, 3002998, 454874417, 606130521}},
        {12345, {186373519}},
    };
    // Each case reseeds first, so its expected run does not depend on what earlier cases or tests
    // drew.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        gen_srandom(c.seed);
        for (int32_t want : c.first) EXPECT_EQ(gen_random(), want);
    }
    // The seed's top bit plays no part.
    std::vector<int32_t> a, b;
    // 2147483647 and 4294967295 differ only in bit 31, so two equal 20-value runs show that bit is
    // dropped from the seed.
    gen_srandom(2147483647u);
    for (int i = 0; i < 20; ++i) a.push_back(gen_random());
    gen_srandom(4294967295u);
    for (int i = 0; i < 20; ++i) b.push_back(gen_random());
    EXPECT_EQ(a, b);
}

// Runs the explicit-state form for 100000 steps and checks each output against the previous one,
// so a single wrong step anywhere fails.
TEST(GenRandom, StaysInRangeAndFollowsTheCongruence)
{
    const int64_t mod = 2029052025;
    gen_random_state st;
    gen_random_set_seed(0xDEADBEEFu, &st);
    // The starting value is built from the seeded state's two fields, so the very first output is
    // checked against the seed as well.
    int64_t prev = static_cast<int64_t>(st.y) * 65536 + st.x;
    for (int i = 0; i < 100000; ++i) {
        const int32_t v = gen_random_next(&st);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, mod);
        // prev is 64-bit so that 15016 * prev cannot overflow. v is reduced too, because the range
        // check above lets v equal mod.
        ASSERT_EQ(v % mod, (15016 * prev + 1000999) % mod);
        prev = v;
    }
}

// An unseeded generator seeds itself once from the time hook. That happens
// once per process, so the check runs in a fresh process of this binary.
KVT_FRESH_SCENARIO(random_time_seed)
{
    (void)args;
    // The counter is static because the lambda captures nothing, which lets it convert to the
    // hook's plain function type.
    static int calls = 0;
    // A null arg returns a value whose low 32 bits are 12345 and a non-null arg returns -1. The
    // expected first output equals seed 12345's, so the check passes only if the generator calls
    // the hook with a null arg and keeps the low 32 bits.
    gen_seed_time_hook = [](void* arg) -> int64_t {
        ++calls;
        return arg ? -1 : (int64_t{7} << 32) + 12345;  // only the low 32 bits count
    };
    // The first gen_random call triggers seeding. The second call must not seed again, so calls
    // has to stay at 1.
    kvt_fresh::report("first " + std::to_string(gen_random()));
    (void)gen_random();
    kvt_fresh::report("calls " + std::to_string(calls));
    return 0;
}

TEST(GenRandom, SeedsFromTimeHookOnFirstUse)
{
    // Runs the scenario in a fresh child process and reads back the reported fields, because the
    // one-time seeding cannot be reset inside this process.
    const kvt_fresh::Outcome out = kvt_fresh::run("random_time_seed", {});
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0) << out.child.err;
    EXPECT_EQ(kvt_fresh::field(out, "first"), "186373519");
    EXPECT_EQ(kvt_fresh::field(out, "calls"), "1");
}

TEST(GenSort, IndexSortIsStableAndQsortSorts)
{
    // The sizes run from 2 to 1000 and the key counts from all-equal (1) to mostly distinct (50).
    // The seed n * 31 + keys gives each combination its own data.
    for (size_t n : {size_t{2}, size_t{5}, size_t{6}, size_t{36}, size_t{64}, size_t{65}, size_t{1000}}) {
        for (int keys : {1, 3, 50}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " keys " << keys);
            auto v = records(n, keys, static_cast<uint32_t>(n * 31 + static_cast<size_t>(keys)));
            auto want = v;
            std::stable_sort(want.begin(), want.end(),
                             [](const Rec& a, const Rec& b) { return a.key < b.key; });

            auto s = v;
            // gen_sort_index must match std::stable_sort on both key and seq, which means it must
            // be stable.
            gen_sort_index(nullptr, s.data(), n, sizeof(Rec), byKey, nullptr);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(s[i].key, want[i].key) << i;
                ASSERT_EQ(s[i].seq, want[i].seq) << i;
            }

            auto q = v;
            // The unstable sort is checked on keys only. Sorting its output back by seq and
            // finding 0..n-1 then proves no record was lost or duplicated.
            gen_qsort_ctx(nullptr, q.data(), n, sizeof(Rec), byKey, nullptr);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(q[i].key, want[i].key) << i;
            // Same multiset of records.
            std::sort(q.begin(), q.end(), [](const Rec& a, const Rec& b) { return a.seq < b.seq; });
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(q[i].seq, static_cast<int32_t>(i));
        }
    }
}

TEST(GenSort, PropertyAgainstStableSort)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        // n can be 0 here, so the empty input is covered along with sizes up to 299 and 1 to 20
        // distinct keys.
        const size_t n = rng() % 300;
        auto v = records(n, 1 + static_cast<int>(rng() % 20), static_cast<uint32_t>(rng()));
        auto want = v;
        std::stable_sort(want.begin(), want.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
        gen_sort_index(nullptr, v.data(), n, sizeof(Rec), byKey, nullptr);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(v[i].seq, want[i].seq) << "round " << round << " i " << i;
        }
    }
}

// Counts calls of the swap and checks the granularity the default swap picks.
struct SwapSpy {
    // Inline static, so each test can reset the count before sorting through the spy.
    static inline int calls = 0;
    // Forwards to gen_swap_bytes so the sort still works while every swap is counted.
    static void swap(void* a, void* b, uint64_t size)
    {
        ++calls;
        gen_swap_bytes(a, b, size);
    }
};

TEST(GenSort, EmptyAndSingleCallNothing)
{
    // For 0 and 1 elements neither sort may compare, swap or touch the lone value. The comparisons
    // are counted through cmpInt's context.
    for (uint64_t n : {0u, 1u}) {
        int compares = 0;
        SwapSpy::calls = 0;
        int one = 42;
        gen_qsort_ctx(&compares, &one, n, sizeof one, cmpInt, SwapSpy::swap);
        gen_sort_index(&compares, &one, n, sizeof one, cmpInt, SwapSpy::swap);
        EXPECT_EQ(compares, 0);
        EXPECT_EQ(SwapSpy::calls, 0);
        EXPECT_EQ(one, 42);
    }
}

TEST(GenSort, SwapBytesGranularity)
{
    // Aligned 8-byte elements move four bytes at a time, unaligned or
    // 3-byte ones byte by byte: both give the same exchange.
    alignas(8) unsigned char buf[32];
    for (int i = 0; i < 32; ++i) buf[i] = static_cast<unsigned char>(i);
    // With each byte holding its index, swapping bytes 0..7 with 8..15 must leave buf[i] == i + 8
    // and buf[i + 8] == i.
    gen_swap_bytes(buf, buf + 8, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(buf[i], i + 8);
        EXPECT_EQ(buf[i + 8], i);
    }
    // Swaps bytes 17..19 with 21..23. Byte 20 lies between the two ranges and must keep its value,
    // showing that only size bytes move.
    gen_swap_bytes(buf + 17, buf + 21, 3);
    EXPECT_EQ(buf[17], 21);
    EXPECT_EQ(buf[21], 17);
    EXPECT_EQ(buf[20], 20);

    // Sorting 3-byte elements with the default swap.
    unsigned char tri[] = {3, 'c', 'c', 1, 'a', 'a', 2, 'b', 'b'};
    // The comparator looks at the leading byte only. The two trailing letters must travel with it,
    // which shows whole 3-byte elements are exchanged.
    gen_qsort_ctx(
        nullptr, tri, 3, 3,
        [](void*, const void* a, const void* b) -> int32_t {
            return *static_cast<const unsigned char*>(a) - *static_cast<const unsigned char*>(b);
        },
        nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tri), 9), std::string("\x01"
                                                                        "aa\x02"
                                                                        "bb\x03"
                                                                        "cc",
                                                                        9));
}

TEST(GenSort, AdversarialInputsStayWithinStack)
{
    // The input is large enough that a sort whose recursion grew with n, rather than log n, would
    // blow past the depth limit checked below.
    const size_t n = 100000;
    std::vector<std::pair<const char*, std::vector<int>>> shapes;
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i);
    shapes.push_back({"sorted", v});
    std::reverse(v.begin(), v.end());
    shapes.push_back({"reversed", v});
    shapes.push_back({"equal", std::vector<int>(n, 5)});
    // Rises 0..49999 over the first half and then falls from 50000 down to 1.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i < n / 2 ? i : n - i);
    shapes.push_back({"organ pipe", v});
    for (auto& [name, data] : shapes) {
        for (bool stable : {false, true}) {
            SCOPED_TRACE(testing::Message() << name << (stable ? " stable" : " unstable"));
            auto d = data;
            if (stable)
                gen_sort_index(nullptr, d.data(), n, sizeof(int), cmpInt, nullptr);
            else
                gen_qsort_ctx(nullptr, d.data(), n, sizeof(int), cmpInt, nullptr);
            EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
            // The peak depth reported for the most recent sort must be at least 1, and at most 17
            // whatever the input shape or the sort used.
            EXPECT_GT(gen_sort_last_peak_depth(), 0);
            EXPECT_LE(gen_sort_last_peak_depth(), 17);  // log2(100000) rounded up
        }
    }
}

TEST(GenSort, BsearchAndStrcmpIndirect)
{
    const int keys[] = {1, 3, 3, 3, 7, 9};
    // 3 occurs three times and only the value found is checked, so any of the three matches is
    // accepted.
    for (int k : {1, 3, 7, 9}) {
        auto* hit = static_cast<const int*>(gen_bsearch_ctx(nullptr, &k, keys, 6, sizeof(int), cmpInt));
        ASSERT_NE(hit, nullptr) << k;
        EXPECT_EQ(*hit, k);
    }
    // Probes below, between and above the stored keys must all return null.
    for (int k : {0, 2, 8, 10})
        EXPECT_EQ(gen_bsearch_ctx(nullptr, &k, keys, 6, sizeof(int), cmpInt), nullptr) << k;
    int k = 1;
    // A count of 0 must return null without reading the array.
    EXPECT_EQ(gen_bsearch_ctx(nullptr, &k, keys, 0, sizeof(int), cmpInt), nullptr);

    const char* names[] = {"pear", nullptr, "apple", "Zoo"};
    // gen_strcmp_indirect compares the strings the elements point to. "Zoo" sorts before "apple"
    // because uppercase ASCII letters come before lowercase ones.
    gen_qsort_ctx(nullptr, names, 4, sizeof(char*), gen_strcmp_indirect, nullptr);
    EXPECT_EQ(names[0], nullptr);  // null reads as ""
    EXPECT_STREQ(names[1], "Zoo");
    EXPECT_STREQ(names[2], "apple");
    EXPECT_STREQ(names[3], "pear");
}

}  // namespace
