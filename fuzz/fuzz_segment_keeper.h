// The output segments of the fuzz targets that drive a front end: each
// input makes a decoder, and each decoder two shared-memory output buffers.
// Making, mapping, unmapping and removing two segments per input cost more
// than most decodes, so the segments of a destroyed decoder are kept (a few
// of each size) for the next one. A segment handed out again is zero-filled
// first, as a new one is, so that an input meets the same buffers whatever
// ran before it; while kept it is poisoned (a write through a buffer whose
// decoder is gone is still reported, as the unmapped segment made it
// fault). The process removes what is kept when it ends, as it removes
// every segment it made.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbserv/trace/trace_plugins/core/ts_packet_buf.h"
#include "fuzz_harness.h"
#include "fuzz_poison.h"

namespace kvt_fuzz {

class KeptSegments final : public TS_SegmentKeeper {
public:
    KVT_FUZZ_HARNESS uint8_t* take(uint32_t size, uint32_t* key) override
    {
        for (Kept& k : kept_) {
            if (!k.view || k.size != size) continue;
            uint8_t* view = k.view;
            k.view = nullptr;
            ASAN_UNPOISON_MEMORY_REGION(view, size);
            std::memset(view, 0, size);
            *key = k.key;
            return view;
        }
        return nullptr;
    }
    KVT_FUZZ_HARNESS bool keep(uint8_t* view, uint32_t key, uint32_t size) override
    {
        for (Kept& k : kept_) {
            if (k.view) continue;
            k = {view, key, size};
            ASAN_POISON_MEMORY_REGION(view, size);
            return true;
        }
        return false;
    }

    // Puts the keeper in place for the rest of the process.
    KVT_FUZZ_HARNESS static void install()
    {
        static KeptSegments keeper;
        TS_Packet_Buf::segment_keeper = &keeper;
    }

private:
    struct Kept {
        uint8_t* view = nullptr;
        uint32_t key = 0;
        uint32_t size = 0;
    };
    // Two rings' worth: the decoder of the next input takes them again.
    Kept kept_[4];
};

}  // namespace kvt_fuzz
