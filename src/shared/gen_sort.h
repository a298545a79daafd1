// In-place sorting of arrays of fixed-size elements with a context-passing
// comparator (an unstable and a stable form), a matching bisection search,
// and the seeded pseudo-random generator whose sequence for a given seed is
// fixed.
#pragma once

#include <cstdint>

// <0 when a sorts before b, 0 when equal, >0 when after; ctx passed through.
using gen_sort_compare_fn = int32_t (*)(void* ctx, const void* a, const void* b);
// Exchanges two elements of `size` bytes.
using gen_sort_swap_fn = void (*)(void* a, void* b, uint64_t size);

// Unstable, iterative quicksort (no recursion: a 64-entry stack of pending
// ranges, smaller part first). A null swap means gen_swap_bytes.
void gen_qsort_ctx(void* ctx, void* base, uint64_t count, uint64_t size, gen_sort_compare_fn cmp,
                   gen_sort_swap_fn swap);
// Stable form: equal elements keep their order (ties broken by their
// starting positions, kept in a 32-bit index array). count < 2^31.
void gen_sort_index(void* ctx, void* base, uint64_t count, uint64_t size, gen_sort_compare_fn cmp,
                    gen_sort_swap_fn swap);
// An element with cmp(ctx, key, element) == 0, or null.
void* gen_bsearch_ctx(void* ctx, const void* key, const void* base, uint64_t count, uint64_t size,
                      gen_sort_compare_fn cmp);
// gen_strcmp of two strings reached through pointers to string pointers.
int32_t gen_strcmp_indirect(void* ctx, const void* a, const void* b);
// Four bytes at a time when a, b and size are all multiples of 4.
void gen_swap_bytes(void* a, void* b, uint64_t size);

// The building blocks, over ranges [first, end).
void gen_qsort_range(void* ctx, char* first, char* end, uint64_t size, gen_sort_compare_fn cmp,
                     gen_sort_swap_fn swap);
void gen_qsort_stable_range(void* ctx, int32_t* index, char* first, char* end, uint64_t size,
                            gen_sort_compare_fn cmp, gen_sort_swap_fn swap);
char* gen_sort_pivot(void* ctx, char* first, char* end, uint64_t count, uint64_t size,
                     gen_sort_compare_fn cmp);
char* gen_sort_median3(void* ctx, char* a, char* b, char* c, gen_sort_compare_fn cmp);

// Deepest use of the pending-range stack by the last sort on this thread
// (a diagnostic for tests; the stack holds 64 entries).
int gen_sort_last_peak_depth();

// ---- Pseudo-random numbers -----------------------------------------------------

struct gen_random_state {
    int32_t x = 0;       // low half
    int32_t y = 0;       // high half; the value is y * 65536 + x
    int32_t seeded = 0;  // non-zero once seeded
};

// Source of the seed of an unseeded generator; returns seconds since 1970 by
// default. The argument is passed as null.
extern int64_t (*gen_seed_time_hook)(void*);

void gen_srandom(uint32_t seed);
// gen_srandom of the low 32 bits of gen_seed_time_hook(nullptr).
void gen_srandom_time();
// The next value, 0 to 2029052025; seeds from the time hook on first use.
int32_t gen_random();
// x = seed & 0xFFFF, y = (seed >> 16) & 0x7FFF (the top bit plays no part).
void gen_random_set_seed(uint32_t seed, gen_random_state* st);
// Advances the state; each value is 15016 * previous + 1000999 modulo
// 2029052025.
int32_t gen_random_next(gen_random_state* st);
