// Random frame sequences (on-chip frames, or a parallel capture) through the
// stream extractor as the decode's loop drives it, with 0-4 configured IDs,
// an optional end cookie and the plug-in core's handling of the probe's
// events: every configured stream ends, no stream holds
// more than its full point, and (on-chip frames) the bytes of each stream
// are the same whether the frames come in one call or in pieces.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "../stm_fuzz_support.h"
#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "shared/json/js_value.h"

namespace {

using Streams = std::map<uint8_t, std::vector<uint8_t>>;
using stm_fuzz::Reformatter;

bool consume(CoreSight_Stream_Extractor& x, Streams& out)
{
    // Each configured ID of the stream ends after the frames run out; the
    // guard only protects the fuzzer from a loop that would not end.
    for (uint64_t guard = 0; guard < 1u << 24; guard++) {
        if (x.all_streams_ended()) return true;
        uint8_t id = x.next_stream();
        uint8_t b = x.next(id, false);
        bool had = x.has_byte(id);
        x.clear_stop();
        if (had) {
            out[id].push_back(b);
            stm_fuzz::check(x.stream_size(id) <= kCoreSightStreamFullSize);
            x.commit(id, false);
        } else {
            x.rewind(id);
        }
    }
    return false;
}

Streams run(bool parallel, const std::vector<uint8_t>& ids, const uint8_t* data, size_t size, size_t step,
            const JsValue* cookie, uint8_t options)
{
    Reformatter& r = stm_fuzz::reformatter(options);
    CoreSight_Stream_Extractor x;
    Parallel_CoreSight_Reformatter par;
    ETB_CoreSight_Reformatter etb;
    par.reset();
    Streams out;
    size_t from = 0;
    do {
        size_t to = step && from + step < size ? from + step : size;
        std::vector<uint8_t> piece(data + from, data + to);
        Abstract_CoreSight_Frame_Source* src = nullptr;
        if (parallel) {
            par.setup(piece.data(), static_cast<uint32_t>(piece.size()), false, false, &r, false, &x);
            src = &par;
        } else {
            etb.set_data(piece.data(), static_cast<uint32_t>(piece.size()));
            src = &etb;
        }
        const TraceStatus setup =
            x.setup(src, ids.data(), static_cast<uint32_t>(ids.size()), false, cookie, &r);
        if (setup) stm_fuzz::check(consume(x, out));
        from = to;
    } while (from < size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    bool parallel = (data[0] & 0x80) != 0;
    size_t nIds = data[0] & 0x03;
    std::vector<uint8_t> ids;
    for (size_t i = 0; i < nIds + 1 && i + 1 < size; i++) ids.push_back(data[1 + i] & 0x7F);
    if (data[0] & 0x04) ids.clear();
    size_t step = 16 * (1 + data[0] % 5);
    if (parallel) step = 8 * (1 + data[0] % 7);
    JsValue* cookie = nullptr;
    if (data[0] & 0x08) {
        cookie = JsValue_NewObject();
        stm_fuzz::check(JsValue_ObjAddUint32(cookie, "frame_offset", data[2]));
        stm_fuzz::check(JsValue_ObjAddUint32(cookie, "frame_start_buffer_offset", data[3]));
    }
    // The top bits of the ID bytes: the reformatter's options.
    const uint8_t options = static_cast<uint8_t>((data[1] >> 7) | (data[2] >> 7) << 1 | (data[3] >> 7) << 2);
    data += 4;
    size -= 4;
    Streams whole = run(parallel, ids, data, size, 0, cookie, options);
    Streams split = run(parallel, ids, data, size, step, cookie, options);
    if (!cookie && !parallel) {
        // The end position differs per call, and a probe's trace-start event
        // drops whatever the streams still hold (which depends on where the
        // calls end), so only on-chip frames without a cookie are compared.
        stm_fuzz::check(split == whole);
    }
    JsValue_Free(cookie);
    return 0;
}
