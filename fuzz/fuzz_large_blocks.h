// Allocation hooks for fuzz targets whose code asks for very large
// zero-filled blocks at every input and touches little of them (the
// reference STM decoder takes 2.25 MiB of bytes and eight times as much for
// timestamps per separated stream). A block of 1 MiB or more is a fresh
// anonymous mapping of its own, unmapped when released: its pages are zero
// until touched, so neither clearing nor faulting in what the input never
// reaches costs anything (the heap clears such a block whole when it reuses
// memory). The block's end lies against an inaccessible guard page (and
// there is one before it), so that a read or write past its end faults at
// once, as the sanitizer's redzones would report it, and a use after release
// faults too. The leak checker does not see these blocks (one never released
// is not reported). Smaller blocks go to the default hooks: the heap reuses
// their memory, which costs less than mapping it anew.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "shared/gen_alloc.h"

namespace kvt_fuzz {

class LargeBlocks {
public:
    // Installs the hooks for the rest of the process.
    static void install()
    {
        (void)blocks();  // made through the default hooks
        gen_alloc_hook = alloc;
        gen_realloc_hook = resize;
        gen_free_hook = release;
    }

private:
    static constexpr uint64_t kLarge = 1 << 20;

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
    static uint64_t page()
    {
        static const auto size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        return size;
    }

    static void* alloc(uint64_t count, uint64_t size)
    {
        const uint64_t bytes = count * size;
        if (count == 0 || size == 0 || bytes / size != count || bytes < kLarge || bytes > (uint64_t{1} << 40))
            return gen_default_alloc(count, size);
        const uint64_t span = (bytes + page() - 1) / page() * page();
        Block b;
        b.length = span + 2 * page();
        void* map = mmap(nullptr, b.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) abort();
        b.map = static_cast<uint8_t*>(map);
        b.size = bytes;
        if (mprotect(b.map + page(), span, PROT_READ | PROT_WRITE) != 0) abort();
        // 16-byte aligned, as the allocation operators promise.
        uint8_t* at = b.map + page() + span - (bytes + 15) / 16 * 16;
        blocks().emplace(at, b);
        return at;
    }

    static void* resize(void* block, int64_t size)
    {
        if (size <= 0) {
            release(block);
            return nullptr;
        }
        if (!block) return alloc(1, static_cast<uint64_t>(size));
        auto it = blocks().find(block);
        if (it == blocks().end()) return gen_default_realloc(block, size);
        const uint64_t had = it->second.size;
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
            gen_default_free(block);
            return;
        }
        if (munmap(it->second.map, it->second.length) != 0) abort();
        blocks().erase(it);
    }
};

}  // namespace kvt_fuzz
