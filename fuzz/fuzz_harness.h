// KVT_FUZZ_HARNESS marks a function of a fuzz target's own harness (cutting
// the input, writing its files, guarding handlers, reading what the program
// sent back): libFuzzer gets no edges and no comparisons from it. Such
// edges would make an input new for holding another number of records,
// reads or packets without reaching anything new in the program, and each
// of them is bookkeeping for the fuzzer at every input. Only the marked
// functions lose their instrumentation: the library and template code that
// a harness file also compiles keeps its edges wherever the linker takes
// it from. The replay programs of the normal build need no mark.
#pragma once

#if defined(__clang__) && !defined(KVT_FUZZ_REPLAY)
#define KVT_FUZZ_HARNESS __attribute__((no_sanitize("coverage")))
#else
#define KVT_FUZZ_HARNESS
#endif
