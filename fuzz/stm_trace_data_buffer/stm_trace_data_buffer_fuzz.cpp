// Random separate-streams trace data buffers: first read directly into the
// streams (a refused buffer changes nothing, an accepted one appends exactly
// its data blocks), then decoded twice by the STM decode in full-output
// mode, which consumes the streams, delivers the entries and writes frames.
// Byte 0 chooses the number of streams (1-4), the extra timestamp checks
// and (bits 3-7) the options of the plug-in core's reformatter that handles
// the probe's events; the rest is the buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fuzz_scratch.h"
#include "../stm_fuzz_support.h"
#include "dbserv/trace/trace_plugins/stm/trace_data_buffer.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/config/xswitch.h"

namespace {

const std::string& outputPath()
{
    static const std::string path = kvt_fuzz::scratchDir("stm_trace_data_buffer") + "/out.stm";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool defaults = (xswitch_set_defaults(), true);
    static_cast<void>(defaults);
    if (size < 1 || size > (1u << 20)) return 0;
    const uint32_t n = 1 + (data[0] & 3);
    const bool extra = (data[0] & 4) != 0;
    const auto options = static_cast<uint8_t>(data[0] >> 3);
    const uint8_t* buf = data + 1;
    const uint32_t len = static_cast<uint32_t>(size - 1);
    const uint8_t ids[4] = {0x10, 0x11, 0x12, 0x13};

    {
        stm_fuzz::Reformatter& r = stm_fuzz::reformatter(options);
        r.set_separate_streams(true);
        TracePluginSTMSupport sup;
        ETB_CoreSight_Reformatter src;
        src.set_data(nullptr, 0);
        stm_fuzz::check(sup.extractor().setup(&src, ids, n, false, nullptr, &r).isOk());
        TraceDataBufferResult result;
        const bool ok = process_trace_data_buffer(&sup, buf, len, n, ids, extra, &result).isOk();
        uint32_t held = 0;
        for (uint32_t k = 0; k < n; k++) held += sup.extractor().stream_by_id(ids[k])->write_index;
        if (!ok || result.full) stm_fuzz::check(held == 0);
        if (ok) stm_fuzz::check(held <= len);
    }

    TraceConfigItems items;
    const char* choices[] = {"Trace Port"};
    const uint32_t ints[] = {13};
    items.addChoice("Trace Sink", 1, choices, "Trace Port", ints);
    items.addBool("ETM Separate Streams", true, false);
    stm_fuzz::Reformatter& r = stm_fuzz::reformatter(options);
    r.set_extra_timestamp_checks(extra);
    TracePluginSTMSupport sup;
    STMChunkDecoder dec(&sup, &r, nullptr);
    dec.configure_sink(&items);
    sup.set_full_output(true);
    sup.set_writer(std::make_unique<CoreSightFileWriter>(outputPath().c_str()));
    sup.set_ids(ids, n);
    for (int pass = 0; pass < 2; pass++) {
        STMChunk c;
        c.data = buf;
        c.length = len;
        c.first_chunk = pass == 0;
        c.last_chunk = pass == 1;
        stm_fuzz::check(dec.decode(c).isOk());
    }
    return 0;
}
