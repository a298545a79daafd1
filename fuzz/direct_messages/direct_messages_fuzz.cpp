// Direct-mode input over any byte stream: the splitter and the front end's
// message handling with a small decoder behind it. The decoder has no raw
// source, so a Decode is refused cleanly instead of looking for a
// shared-memory segment; every other message reaches the decoder. Nothing may crash, read out of bounds or
// leak.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

class FuzzDecoder : public TracePlugin {
public:
    FuzzDecoder() : TracePlugin(nullptr, nullptr) {}
    const char* getArchName() override { return "Fuzz"; }
    const char* getInfoString() override { return "fuzz"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, struct DecodeResponse*) override {}
};

// Output lines are counted, not written.
class CountingFront : public TracePluginDirect {
public:
    void writeData(const void*, int32_t) override { ++lines; }
    uint64_t lines = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    static CountingFront* front = nullptr;
    if (!front) {
        front = new CountingFront;
        auto* decoder = new FuzzDecoder;
        front->setPlugin(decoder);
        decoder->setRawSource(nullptr);
    }
    // Cut the input in two chunks where its first byte says.
    size_t cut = size ? data[0] % (size + 1) : 0;
    (void)front->feedInput(reinterpret_cast<const char*>(data), static_cast<int32_t>(cut));
    (void)front->feedInput(reinterpret_cast<const char*>(data) + cut, static_cast<int32_t>(size - cut));
    front->replayStopped = false;
    return 0;
}
