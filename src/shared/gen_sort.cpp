/*
 * Sorts arrays of fixed-size elements in place with an iterative quicksort, searches sorted arrays
 * by bisection, and produces a seeded pseudo-random sequence. The sort entry points build a Sorter
 * and hand it to sort_range. The stable entry point also fills an index array with each element's
 * starting position; Sorter moves that array with the elements and uses it to break comparator
 * ties. sort_range gets its pivots from gen_sort_pivot and gen_sort_median3 and records its
 * deepest stack use in a thread-local counter, which gen_qsort_ctx and gen_sort_index reset first.
 * The random functions share one process-wide state that seeds itself through gen_seed_time_hook
 * on first use.
 */
#include "shared/gen_sort.h"

#include <cstring>
#include <ctime>

#include "shared/gen_alloc.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"

namespace {

constexpr int kStackSize = 64;
thread_local int t_peak_depth = 0;

// Comparison and exchange for one sort: the stable form breaks ties by the
// elements' starting positions and moves the index entries with them.
struct Sorter {
    void* ctx;
    char* first;     // start of the whole range the index describes
    int32_t* index;  // null for the unstable form
    uint64_t size;
    gen_sort_compare_fn cmp;
    gen_sort_swap_fn swap;

    int32_t* slot(char* e) const { return index + (e - first) / static_cast<ptrdiff_t>(size); }

    int32_t compare(char* a, char* b) const
    {
        int32_t r = cmp(ctx, a, b);
        // With an index, equal elements are ordered by their starting positions, so compare
        // returns 0 only for an element against itself; equal keys that began at positions 3 and 7
        // compare as 3 - 7 = -4.
        if (r == 0 && index && a != b) r = *slot(a) - *slot(b);
        return r;
    }

    void exchange(char* a, char* b) const
    {
        swap(a, b, size);
        if (index) {
            int32_t* ia = slot(a);
            int32_t* ib = slot(b);
            int32_t t = *ia;
            *ia = *ib;
            *ib = t;
        }
    }
};

// Sorts [lo, hi) without recursion. Each pass partitions the current range and keeps working on
// the smaller part while the larger part waits on a fixed stack. A finished range pops the next
// pending one, and the loop ends when the stack is empty.
void sort_range(const Sorter& s, char* lo, char* hi)
{
    const uint64_t size = s.size;
    struct Range {
        char* first;
        char* end;
    } stack[kStackSize];
    int depth = 0;
    int peak = 0;
    for (;;) {
        const uint64_t n = static_cast<uint64_t>(hi - lo) / size;
        bool pop = false;
        if (n < 6) {
            // Small ranges: a plain exchange pass.
            char* last = hi - size;
            // Each i ends up holding the least element from i onward; the n > 1 test skips the
            // pass for zero or one element.
            for (char* i = lo; n > 1 && i < last; i += size)
                for (char* j = i + size; j <= last; j += size)
                    if (s.compare(i, j) > 0) s.exchange(i, j);
            pop = true;
        } else {
            char* p = gen_sort_pivot(s.ctx, lo, hi, n, size, s.cmp);
            char* i = lo;
            char* j = hi - size;
            // Partition with a moving pivot: i passes elements not above it and j passes elements
            // not below it. An exchange that involves the pivot's position makes p follow it, so
            // on exit p holds the pivot with lesser-or-equal elements before it and
            // greater-or-equal ones after.
            while (i < j) {
                while (i < p && s.compare(i, p) <= 0) i += size;
                while (p < j && s.compare(p, j) <= 0) j -= size;
                if (i == j) break;
                s.exchange(i, j);
                if (i == p) {
                    p = j;
                    i += size;
                } else if (j == p) {
                    p = i;
                    j -= size;
                } else {
                    i += size;
                    j -= size;
                }
            }
            const uint64_t nl = static_cast<uint64_t>(p - lo) / size;
            char* rlo = p + size;
            const uint64_t nr = static_cast<uint64_t>(hi - rlo) / size;
            if (nl >= 2) {
                if (nr >= 1) {
                    // Smaller part first: the stack stays within log2(n).
                    if (depth >= kStackSize) {
                        // Cannot happen with the smaller part first.
                        GEN_ASSERT(false, "sort stack overflow");
                        break;
                    }
                    // nl = 10 and nr = 3 push [lo, p) and go on with the three elements after the
                    // pivot.
                    if (nr > nl) {
                        stack[depth++] = {rlo, hi};
                        hi = p;
                    } else {
                        stack[depth++] = {lo, p};
                        lo = rlo;
                    }
                    if (depth > peak) peak = depth;
                } else {
                    hi = p;
                }
            } else if (nr >= 1) {
                lo = rlo;
            } else {
                pop = true;
            }
        }
        if (pop) {
            if (depth == 0) break;
            --depth;
            lo = stack[depth].first;
            hi = stack[depth].end;
        }
    }
    t_peak_depth = peak;
}

}  // namespace

int gen_sort_last_peak_depth()
{
    return t_peak_depth;
}

void gen_swap_bytes(void* a, void* b, uint64_t size)
{
    auto* pa = static_cast<unsigned char*>(a);
    auto* pb = static_cast<unsigned char*>(b);
    // OR-ing both addresses with the size tests all three for a multiple of 4 at once; size 12
    // takes the word path from two such addresses, size 6 the byte path.
    if ((reinterpret_cast<uintptr_t>(pa) | reinterpret_cast<uintptr_t>(pb) | size) % 4 == 0) {
        for (uint64_t k = 0; k < size; k += 4) {
            uint32_t ta, tb;
            memcpy(&ta, pa + k, 4);
            memcpy(&tb, pb + k, 4);
            memcpy(pa + k, &tb, 4);
            memcpy(pb + k, &ta, 4);
        }
        return;
    }
    for (uint64_t k = 0; k < size; ++k) {
        unsigned char t = pa[k];
        pa[k] = pb[k];
        pb[k] = t;
    }
}

// Returns whichever of a, b and c holds the middle value, in two or three comparisons; values 3,
// 1, 2 find a > b, b < c and a > c, and return c.
char* gen_sort_median3(void* ctx, char* a, char* b, char* c, gen_sort_compare_fn cmp)
{
    if (cmp(ctx, a, b) <= 0) {
        if (cmp(ctx, b, c) > 0) return cmp(ctx, a, c) > 0 ? a : c;
        return b;
    }
    if (cmp(ctx, b, c) < 0) return cmp(ctx, a, c) > 0 ? c : a;
    return b;
}

char* gen_sort_pivot(void* ctx, char* first, char* end, uint64_t count, uint64_t size,
                     gen_sort_compare_fn cmp)
{
    // mid is element ceil(count / 2): count 7 gives element 4, count 6 element 3. Adding one size
    // before halving keeps an odd count's offset a whole number of elements.
    char* mid = first + (count * size + ((count & 1) ? size : 0)) / 2;
    char* last = end - size;
    // From 36 elements on, the pivot is the median of three medians of samples spaced count / 8
    // apart; count 40 samples elements 0, 5, 10, 15, 20, 25, 29, 34, 39.
    if (count >= 36) {
        const uint64_t d = (count / 8) * size;
        char* m1 = gen_sort_median3(ctx, first, first + d, first + 2 * d, cmp);
        char* m2 = gen_sort_median3(ctx, mid - d, mid, mid + d, cmp);
        char* m3 = gen_sort_median3(ctx, last - 2 * d, last - d, last, cmp);
        return gen_sort_median3(ctx, m1, m2, m3, cmp);
    }
    return gen_sort_median3(ctx, first, mid, last, cmp);
}

void gen_qsort_range(void* ctx, char* first, char* end, uint64_t size, gen_sort_compare_fn cmp,
                     gen_sort_swap_fn swap)
{
    Sorter s{ctx, first, nullptr, size, cmp, swap ? swap : gen_swap_bytes};
    sort_range(s, first, end);
}

void gen_qsort_stable_range(void* ctx, int32_t* index, char* first, char* end, uint64_t size,
                            gen_sort_compare_fn cmp, gen_sort_swap_fn swap)
{
    Sorter s{ctx, first, index, size, cmp, swap ? swap : gen_swap_bytes};
    sort_range(s, first, end);
}

void gen_qsort_ctx(void* ctx, void* base, uint64_t count, uint64_t size, gen_sort_compare_fn cmp,
                   gen_sort_swap_fn swap)
{
    t_peak_depth = 0;
    if (count < 2 || size == 0) return;
    char* first = static_cast<char*>(base);
    gen_qsort_range(ctx, first, first + count * size, size, cmp, swap);
}

void gen_sort_index(void* ctx, void* base, uint64_t count, uint64_t size, gen_sort_compare_fn cmp,
                    gen_sort_swap_fn swap)
{
    t_peak_depth = 0;
    if (count < 2 || size == 0) return;
    if (count > INT32_MAX) {
        GEN_ASSERT(false, "gen_sort_index: %I64u elements exceed the index range", count);
        return;
    }
    // Up to 64 positions fit on the stack; larger arrays take a heap block that is freed after the
    // sort, and the index's final order is discarded.
    int32_t local[64];
    int32_t* index = local;
    if (count > 64) index = static_cast<int32_t*>(gen_alloc_hook(count, sizeof(int32_t)));
    for (uint64_t k = 0; k < count; ++k) index[k] = static_cast<int32_t>(k);
    char* first = static_cast<char*>(base);
    gen_qsort_stable_range(ctx, index, first, first + count * size, size, cmp, swap);
    if (index != local) gen_free_hook(index);
}

// base must be sorted under the same cmp, with the key as first argument. The first probe that
// compares equal is returned, so among duplicates it need not be the first. With count 5, element
// 2 is probed first, and a greater key moves on to element 3 with n = 2.
void* gen_bsearch_ctx(void* ctx, const void* key, const void* base, uint64_t count, uint64_t size,
                      gen_sort_compare_fn cmp)
{
    const char* b = static_cast<const char*>(base);
    uint64_t n = count;
    while (n > 0) {
        uint64_t half = n / 2;
        const char* probe = b + half * size;
        int32_t r = cmp(ctx, key, probe);
        if (r == 0) return const_cast<char*>(probe);
        if (r > 0) {
            b = probe + size;
            n = n - half - 1;
        } else {
            n = half;
        }
    }
    return nullptr;
}

int32_t gen_strcmp_indirect(void*, const void* a, const void* b)
{
    return gen_strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// ---- Pseudo-random numbers -----------------------------------------------------

namespace {

gen_random_state g_random;

}  // namespace

int64_t (*gen_seed_time_hook)(void*) = gen_seed_time;

void gen_random_set_seed(uint32_t seed, gen_random_state* st)
{
    st->x = static_cast<int32_t>(seed & 0xFFFFu);
    st->y = static_cast<int32_t>((seed >> 16) & 0x7FFFu);
}

int32_t gen_random_next(gen_random_state* st)
{
    // Every intermediate fits in 32 bits: x < 65536 and y <= 30960 on entry.
    int32_t x = st->x * 15016;
    int32_t y = st->y * 15016;
    x += 1000999;
    y += x >> 16;
    x &= 0xFFFF;
    // The modulus 2029052025 equals 30960 * 65536 + 57465, so taking q from y and q * 57465 from x
    // removes q moduli from y * 65536 + x without forming that value.
    const int32_t q = y / 30960;
    y -= q * 30960;
    x -= q * 57465;
    // Restores the limbs: a negative x borrows 65536s from y, a large x carries into y, and y out
    // of range adds or removes one modulus. x = -70000 borrows k = 2, leaving x = 61072.
    for (;;) {
        if (x < 0) {
            const int32_t k = ((-x) >> 16) + 1;
            x += k * 65536;
            y -= k;
        } else if (x >= 65536) {
            y += x >> 16;
            x &= 0xFFFF;
        }
        if (y < 0) {
            y += 30960;
            x += 57465;
        } else if (y > 30960) {
            x -= 57465;
            y -= 30960;
        } else {
            break;
        }
    }
    st->x = x;
    st->y = y;
    return y * 65536 + x;
}

void gen_srandom(uint32_t seed)
{
    gen_random_set_seed(seed, &g_random);
    g_random.seeded = 1;
}

void gen_srandom_time()
{
    gen_srandom(static_cast<uint32_t>(gen_seed_time_hook(nullptr)));
}

int32_t gen_random()
{
    // A gen_srandom call before the first value prevents this time-based seeding and keeps the
    // sequence fixed for that seed.
    if (!g_random.seeded) {
        g_random.seeded = 1;
        gen_srandom_time();
    }
    return gen_random_next(&g_random);
}
