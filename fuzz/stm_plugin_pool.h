// The STM plug-in of the fuzz targets that drive a front end, which makes
// one plug-in per Initialize: made through the front ends' decoder maker in
// one block of memory that the process keeps for its next plug-in. The
// plug-in is large (its 32 stream parsers hold about 400 KB of rings), and
// a block of that size from the allocator is a fresh mapping each time:
// mapping it, faulting its pages in and unmapping it cost more than most
// inputs. Each plug-in is still constructed anew, so it starts exactly as
// a fresh one does; the kept block is filled with the sanitizer's fill
// byte first (a member left uninitialised reads the same at every input),
// and is poisoned while no plug-in lives in it (a use after release is
// still reported).
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "dbserv/trace/trace_plugins/frontends/trace_decoder_setup.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "fuzz_harness.h"
#include "fuzz_poison.h"

namespace kvt_fuzz {

class PooledSTMPlugin final : public TracePluginSTM {
public:
    KVT_FUZZ_HARNESS PooledSTMPlugin(TracePluginInterface* owner, const TracePluginInitData* init)
        : TracePlugin(owner, init), TracePluginSTM(owner, init)
    {
    }

    KVT_FUZZ_HARNESS static void* operator new(size_t size)
    {
        Spare& s = spare();
        if (s.block && s.size == size) {
            void* block = s.block;
            s.block = nullptr;
            ASAN_UNPOISON_MEMORY_REGION(block, size);
            std::memset(block, 0xbe, size);
            return block;
        }
        return ::operator new(size);
    }
    KVT_FUZZ_HARNESS static void operator delete(void* block, size_t size)
    {
        Spare& s = spare();
        if (s.block) {
            ::operator delete(block);
            return;
        }
        s.block = block;
        s.size = size;
        ASAN_POISON_MEMORY_REGION(block, size);
    }

    // The maker for tracePluginDecoderMaker: the STM plug-in for
    // architecture 48 (as create_stm_plugin), else null.
    KVT_FUZZ_HARNESS static TracePlugin* make(TracePluginInterface* owner,
                                              const TracePluginInitData* init_data)
    {
        if (!init_data || init_data->arch != static_cast<int32_t>(kTraceArchitectureSTM)) return nullptr;
        return new PooledSTMPlugin(owner, init_data);
    }
    // Puts the maker in place for the rest of the process.
    KVT_FUZZ_HARNESS static void install() { tracePluginDecoderMaker = make; }

private:
    struct Spare {
        void* block = nullptr;
        size_t size = 0;
    };
    KVT_FUZZ_HARNESS static Spare& spare()
    {
        static Spare s;
        return s;
    }
};

}  // namespace kvt_fuzz
