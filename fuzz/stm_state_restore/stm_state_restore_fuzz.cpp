// State snapshots from outside: byte 0 chooses what restores the JSON text
// that follows (bits 0-1: a parallel, HSST or on-chip frame source, or the
// stream extractor; bit 2: probe timestamps in the decode after it; bits
// 3-7: the options of the plug-in core's reformatter that handles the
// probe's events, see stm_fuzz_support.h). A
// refused snapshot must leave the object usable; an accepted one must save
// again to a snapshot that restores to itself, and a decode must then run
// from it over a small fixed capture without reading outside any buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../stm_fuzz_support.h"
#include "capture/capture_builder.h"
#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"

namespace {

const uint8_t kIds[3] = {0x10, 0x22, 0x31};

std::string print(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return sb.text();
}

// Frames of the three IDs: as parallel packets, HSST chunks or plain frames.
std::vector<uint8_t> frames()
{
    std::vector<uint8_t> f;
    std::vector<stm_test::FrameSlot> slots(15);
    for (uint32_t k = 0; k < 6; k++) {
        slots[0] = stm_test::FrameSlot::id(kIds[k % 3]);
        for (uint32_t i = 1; i < 15; i++)
            slots[i] = stm_test::FrameSlot::data(static_cast<uint8_t>((i * 13 + k) & 0xFE));
        const auto frame = stm_test::frameFromSlots(slots);
        f.insert(f.end(), frame.begin(), frame.end());
    }
    return f;
}

// Trace packets of 7 bytes, a small timestamp packet after every third.
std::vector<uint8_t> parallelCapture()
{
    stm_test::ParallelCapture c(stm_test::withLead({}, frames()));
    for (size_t n = 1; c.traceOffset() < frames().size(); n++) {
        c.trace(std::min<size_t>(7, frames().size() - c.traceOffset()));
        if (n % 3 == 0) c.timestampSmall({3, 3, 0});
    }
    return c.bytes();
}

// Whole data chunks of 31 trace bytes and a small-timestamp chunk.
std::vector<uint8_t> hsstCapture()
{
    stm_test::HsstCapture c(stm_test::withLead({}, frames()));
    c.trace(frames().size() / 31 * 31);
    c.timestampSmall({4, 0, 0});
    return c.bytes();
}

void consume(CoreSight_Stream_Extractor& x)
{
    for (uint32_t guard = 0; guard < 1u << 16 && !x.all_streams_ended(); guard++) {
        const uint8_t id = x.next_stream();
        static_cast<void>(x.next(id, false));
        x.clear_stop();
        if (x.has_byte(id)) {
            x.commit(id, false);
        } else {
            x.rewind(id);
        }
    }
}

// Restores, checks the round trip, and decodes from the restored state.
template <typename Object>
bool restoreAndCheck(Object& o, const JsValue* v)
{
    const TraceStatus restored = o.restore_state(v);
    if (!restored) {
        stm_fuzz::check(!restored.message().empty());
        return false;
    }
    JsValue* saved = o.save_state();
    const std::string first = print(saved);
    Object again;
    stm_fuzz::check(again.restore_state(saved).isOk());
    JsValue_Free(saved);
    saved = again.save_state();
    stm_fuzz::check(print(saved) == first);
    JsValue_Free(saved);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 20) return 0;
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    UTString error;
    JsValue* v = JsParse(text.c_str(), error);
    if (!v) return 0;
    const bool timestamps = (mode & 4) != 0;
    stm_fuzz::Reformatter& r = stm_fuzz::reformatter(static_cast<uint8_t>(mode >> 3));
    CoreSight_Stream_Extractor x;
    switch (mode & 3) {
        case 0: {
            Parallel_CoreSight_Reformatter src;
            src.reset();
            restoreAndCheck(src, v);
            const std::vector<uint8_t> cap = parallelCapture();
            src.setup(cap.data(), static_cast<uint32_t>(cap.size()), timestamps, false, &r, false, &x);
            if (x.setup(&src, kIds, 3, timestamps, nullptr, &r)) consume(x);
            break;
        }
        case 1: {
            HSST_CoreSight_Reformatter src;
            src.reset();
            restoreAndCheck(src, v);
            const std::vector<uint8_t> cap = hsstCapture();
            src.setup(cap.data(), static_cast<uint32_t>(cap.size()), timestamps, false, &r, false, &x);
            if (x.setup(&src, kIds, 3, timestamps, nullptr, &r)) consume(x);
            break;
        }
        case 2: {
            ETB_CoreSight_Reformatter src;
            restoreAndCheck(src, v);
            const std::vector<uint8_t> f = frames();
            src.set_data(f.data(), static_cast<uint32_t>(f.size()));
            if (x.setup(&src, kIds, 3, false, nullptr, &r)) consume(x);
            break;
        }
        default: {
            restoreAndCheck(x, v);
            Parallel_CoreSight_Reformatter src;
            src.reset();
            const std::vector<uint8_t> cap = parallelCapture();
            src.setup(cap.data(), static_cast<uint32_t>(cap.size()), timestamps, false, &r, false, &x);
            if (x.setup(&src, kIds, 3, timestamps, nullptr, &r)) consume(x);
            break;
        }
    }
    JsValue_Free(v);
    return 0;
}
