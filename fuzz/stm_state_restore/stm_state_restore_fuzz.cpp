// State snapshots from outside: byte 0 chooses what restores the JSON text
// that follows (bits 0-1: a parallel, HSST or on-chip frame source, or the
// stream extractor; bit 2: probe timestamps in the decode after it; bits
// 3-7: the options of the plug-in core's reformatter that handles the
// probe's events, see stm_fuzz_support.h). A
// refused snapshot must leave the object usable; an accepted one must save
// again to a snapshot that restores to itself, and a decode must then run
// from it over a small fixed capture without reading outside any buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../stm_fuzz_support.h"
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
    for (uint32_t k = 0; k < 6; k++) {
        f.push_back(static_cast<uint8_t>(kIds[k % 3] * 2 + 1));
        for (uint32_t i = 1; i < 15; i++) f.push_back(static_cast<uint8_t>((i * 13 + k) & 0xFE));
        f.push_back(0);
    }
    return f;
}

std::vector<uint8_t> parallelCapture()
{
    std::vector<uint8_t> f = frames();
    std::vector<uint8_t> out;
    for (size_t at = 0; at < f.size(); at += 7) {
        const size_t n = f.size() - at < 7 ? f.size() - at : 7;
        out.push_back(static_cast<uint8_t>((n == 7 ? 0xA0 : 0xC0) | (at % 16 == 0 ? 0 : 7)));
        for (size_t i = 0; i < 7; i++) out.push_back(i < n ? f[at + i] : static_cast<uint8_t>(n));
        if (at % 21 == 14) {
            const uint8_t ts[8] = {0x32, 0, 0, 0, 0, 0, 0x01, 0x83};
            out.insert(out.end(), ts, ts + 8);
        }
    }
    return out;
}

std::vector<uint8_t> hsstCapture()
{
    std::vector<uint8_t> f = frames();
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 31 <= f.size(); at += 31) {
        out.push_back(0x01);
        out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(at),
                   f.begin() + static_cast<std::ptrdiff_t>(at + 31));
    }
    std::vector<uint8_t> ts(32, 0);
    ts[0] = 0x83;
    ts[2] = 4;
    ts[31] = 3;
    out.insert(out.end(), ts.begin(), ts.end());
    return out;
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
