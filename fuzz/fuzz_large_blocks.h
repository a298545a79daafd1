// Allocation hooks for fuzz targets whose code asks for very large
// zero-filled blocks at every input and touches little of them (the
// reference STM decoder takes 2.25 MiB of bytes and eight times as much for
// timestamps per separated stream). A block of 1 MiB or more is an
// anonymous mapping of its own: its pages are zero until touched, so
// neither clearing nor faulting in what the input never reaches costs
// anything (the heap clears such a block whole when it reuses memory). The
// block's end lies against an inaccessible guard page (and there is one
// before it), so that a read or write past its end faults at once, as the
// sanitizer's redzones would report it. A released block is kept for the
// next request of the same size instead of being unmapped: only its pages
// that were touched (the resident ones) are cleared, and it is made
// inaccessible until it is handed out again, so a use after release still
// faults. Mapping, faulting in and unmapping the blocks anew at every input
// (and the sanitizer clearing their shadow each time) cost a quarter of
// such a target's time. The leak checker does not see these blocks (one
// never released is not reported).
//
// Under the address sanitizer, blocks of 64 KiB up to 1 MiB (the decoders'
// scratch and stream buffers) are heap blocks that are kept when released,
// at most kKeptMid of them, and handed out again, cleared, for a request of
// exactly their size: the sanitizer serves such a block from a mapping of
// its own, made, faulted in, cleared in its shadow and unmapped anew at
// every input otherwise. A kept block is poisoned until it is handed out
// again, so that a use after release is still reported, and its redzones
// stay those of its size. A live block that is never released is still
// reported as a leak (the record of live blocks hides their addresses).
// Smaller blocks go to the default hooks.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KVT_FUZZ_ASAN)
#define KVT_FUZZ_ASAN 1
#endif
#ifdef KVT_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "shared/gen_alloc.h"

namespace kvt_fuzz {

class LargeBlocks {
public:
    // Installs the hooks for the rest of the process.
    static void install()
    {
        (void)blocks();  // made through the default hooks
        (void)midLive();
        (void)midKept();
        gen_alloc_hook = alloc;
        gen_realloc_hook = resize;
        gen_free_hook = release;
    }

private:
    static constexpr uint64_t kLarge = 1 << 20;
    // Released blocks kept for reuse, at most this many (beyond, unmapped).
    static constexpr size_t kKept = 16;
    // Heap blocks of kMid bytes or more (below kLarge) kept for reuse under
    // the address sanitizer, at most this many.
    static constexpr uint64_t kMid = 64 << 10;
    static constexpr size_t kKeptMid = 32;

    struct Block {
        uint8_t* map = nullptr;  // the mapping, guard pages included
        uint64_t length = 0;     // of the whole mapping
        uint64_t size = 0;       // bytes asked for
    };
    // Live blocks by their start.
    static std::unordered_map<void*, Block>& blocks()
    {
        static auto* map = new std::unordered_map<void*, Block>();
        return *map;
    }
    static std::vector<Block>& kept()
    {
        static auto* list = new std::vector<Block>();
        return *list;
    }
    // Live heap blocks of the middle sizes: their sizes by their addresses
    // inverted (so that the leak checker does not take this record for a
    // reference to them), a short list (a few per input; a map would ask
    // the heap for a node at every block), and the released ones kept for
    // reuse.
    struct MidLive {
        uintptr_t key = 0;
        uint64_t size = 0;
    };
    static std::vector<MidLive>& midLive()
    {
        static auto* list = new std::vector<MidLive>();
        return *list;
    }
    // The entry of a live middle-size block, midLive().size() when none.
    static size_t midFind(const void* block)
    {
        const std::vector<MidLive>& live = midLive();
        const uintptr_t key = midKey(block);
        size_t i = 0;
        while (i < live.size() && live[i].key != key) ++i;
        return i;
    }
    struct MidBlock {
        void* at = nullptr;
        uint64_t size = 0;
    };
    static std::vector<MidBlock>& midKept()
    {
        static auto* list = new std::vector<MidBlock>();
        return *list;
    }
    static uintptr_t midKey(const void* at) { return ~reinterpret_cast<uintptr_t>(at); }

    static uint64_t page()
    {
        static const auto size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        return size;
    }

    static void* alloc(uint64_t count, uint64_t size)
    {
        const uint64_t bytes = count * size;
        if (count == 0 || size == 0 || bytes / size != count || bytes > (uint64_t{1} << 40))
            return gen_default_alloc(count, size);
        if (bytes < kLarge) return bytes < kMid ? gen_default_alloc(count, size) : allocMid(bytes);
        const uint64_t span = (bytes + page() - 1) / page() * page();
        Block b;
        b.length = span + 2 * page();
        b.size = bytes;
        std::vector<Block>& free = kept();
        for (size_t i = 0; i < free.size(); ++i) {
            if (free[i].length != b.length) continue;
            b.map = free[i].map;
            free[i] = free.back();
            free.pop_back();
            break;
        }
        if (!b.map) {
            void* map = mmap(nullptr, b.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED) abort();
            b.map = static_cast<uint8_t*>(map);
        }
        if (mprotect(b.map + page(), span, PROT_READ | PROT_WRITE) != 0) abort();
        // 16-byte aligned, as the allocation operators promise.
        uint8_t* at = b.map + page() + span - (bytes + 15) / 16 * 16;
        blocks().emplace(at, b);
        return at;
    }

    // Clears the pages of a block's usable span that were touched (the
    // others are still zero), so that the block reads as a fresh mapping.
    static void clearTouched(const Block& b)
    {
        const uint64_t span = b.length - 2 * page();
        uint8_t* start = b.map + page();
        static std::vector<unsigned char> resident;
        resident.resize(span / page());
        if (mincore(start, span, resident.data()) != 0) abort();
        size_t i = 0;
        while (i < resident.size()) {
            if (!(resident[i] & 1)) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < resident.size() && (resident[j] & 1)) ++j;
            std::memset(start + i * page(), 0, (j - i) * page());
            i = j;
        }
    }

    static void* allocMid(uint64_t bytes)
    {
#ifdef KVT_FUZZ_ASAN
        void* at = nullptr;
        std::vector<MidBlock>& free = midKept();
        for (size_t i = 0; i < free.size(); ++i) {
            if (free[i].size != bytes) continue;
            at = free[i].at;
            free[i] = free.back();
            free.pop_back();
            ASAN_UNPOISON_MEMORY_REGION(at, bytes);
            std::memset(at, 0, bytes);
            break;
        }
        if (!at) at = gen_default_alloc(1, bytes);
        midLive().push_back({midKey(at), bytes});
        return at;
#else
        return gen_default_alloc(1, bytes);
#endif
    }

    // The size of a live middle-size block (0: not one).
    static uint64_t midSize(void* block)
    {
        const size_t i = midFind(block);
        return i == midLive().size() ? 0 : midLive()[i].size;
    }

    static void* resize(void* block, int64_t size)
    {
        if (size <= 0) {
            release(block);
            return nullptr;
        }
        if (!block) return alloc(1, static_cast<uint64_t>(size));
        auto it = blocks().find(block);
        const uint64_t mid = it == blocks().end() ? midSize(block) : 0;
        if (it == blocks().end() && mid == 0) return gen_default_realloc(block, size);
        const uint64_t had = mid != 0 ? mid : it->second.size;
        void* moved = alloc(1, static_cast<uint64_t>(size));
        std::memcpy(moved, block, had < static_cast<uint64_t>(size) ? had : static_cast<uint64_t>(size));
        release(block);
        return moved;
    }

    static void release(void* block)
    {
        if (!block) return;
        auto it = blocks().find(block);
        if (it == blocks().end()) {
            releaseSmaller(block);
            return;
        }
        const Block b = it->second;
        blocks().erase(it);
        if (kept().size() < kKept) {
            clearTouched(b);
            if (mprotect(b.map + page(), b.length - 2 * page(), PROT_NONE) != 0) abort();
            kept().push_back(b);
            return;
        }
        if (munmap(b.map, b.length) != 0) abort();
    }

    // A heap block: a middle-size one is kept (poisoned) while there is
    // room, any other goes back to the heap.
    static void releaseSmaller(void* block)
    {
        std::vector<MidLive>& live = midLive();
        const size_t i = midFind(block);
        if (i == live.size()) {
            gen_default_free(block);
            return;
        }
        const uint64_t size = live[i].size;
        live[i] = live.back();
        live.pop_back();
        if (midKept().size() >= kKeptMid) {
            gen_default_free(block);
            return;
        }
#ifdef KVT_FUZZ_ASAN
        ASAN_POISON_MEMORY_REGION(block, size);
#endif
        midKept().push_back({block, size});
    }
};

}  // namespace kvt_fuzz
