// The probe-stream reformat engine over any capture: the first two input
// bytes choose the loop (probe packets, HSST chunks, the older packed
// format, the two packed-layout tables, plain frames) and the options, the
// third where the capture is cut into two calls. The output is small, so
// that its end is met: nothing may be written beyond it, and there is one
// time tag per byte when any tag is written.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../stm_fuzz_support.h"
#include "dbserv/trace/trace_plugins/stm/arch_reformatter.h"
#include "dbserv/trace/trace_plugins/stm/fsp_new_timestamp_reformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const uint8_t opt = data[1];
    const uint8_t cut = data[2];
    data += 3;
    size -= 3;

    constexpr uint32_t kCapacity = 192;
    std::vector<uint8_t> out(kCapacity);
    std::vector<uint64_t> tags(kCapacity);
    ReformatOutput o;
    o.data = out.data();
    o.tags = tags.data();
    o.capacity = kCapacity;
    o.space_left = kCapacity;
    // The plug-in core's reformatter takes the engine's ITM values, errors
    // and alternate-ID bytes; the top bits of the cut byte give its options.
    stm_fuzz::Reformatter& ops =
        stm_fuzz::reformatter(static_cast<uint8_t>((cut >> 6) | ((opt & 0x80) ? stm_fuzz::kHsstTag : 0)));

    ReformatEngineState st;
    st.reset();
    st.out = &o;
    st.reformatter = &ops;
    st.table = fsp_engine_table;
    st.problem_hook = [](void* ctx, const char* line) { *static_cast<size_t*>(ctx) += line[0] != 0 ? 1 : 0; };
    size_t lines = 0;
    st.problem_ctx = &lines;
    st.packet_verify = (opt & 1) != 0;
    st.records_enabled = (opt & 2) != 0;
    st.event_pass_through = (opt & 4) != 0;
    st.ignore_first_delta = (opt & 8) != 0;
    st.hook_mode = (opt & 0x10) != 0;
    st.timestamps_enabled = (opt & 0x20) != 0;
    st.hsst_frame_start = (opt & 0x40) != 0;
    st.trace_id = static_cast<uint8_t>(1 + (mode >> 4));
    st.itm_source_id = static_cast<uint8_t>(st.trace_id + 1);
    st.alternate_trace_id = static_cast<uint8_t>(st.trace_id + 2);
    st.itm_port = 1;
    st.port_field = static_cast<uint8_t>(mode >> 4);
    st.numerator = (mode & 8) ? 0 : 480000;
    uint32_t flags = kReformatWriteTimeTags | ((opt & 2) ? kReformatStreamRecords : 0u) |
                     ((mode & 8) ? kReformatKeepCursors : 0u);

    size_t first = size == 0 ? 0 : cut % (size + 1);
    const size_t parts[2][2] = {{0, first}, {first, size}};
    for (const auto& part : parts) {
        const uint8_t* p = data + part[0];
        size_t n = part[1] - part[0];
        switch (mode & 7) {
            case 0:
                fsp_reformat_packets(st, p, n / 8, flags);
                break;
            case 1:
                fsp_reformat_hsst(st, p, n, flags);
                break;
            case 2:
                fsp_reformat_legacy(st, p, n / 8, flags);
                break;
            case 3:
                reformat_table_a_packets(st, p, n / 8, flags);
                break;
            case 4:
                reformat_table_b_packets(st, p, n / 8, flags);
                break;
            default:
                fsp_synchronise(st);
                fsp_unpack_frames(st, p, n, flags);
                fsp_emit_itm_events(st, flags);
                fsp_emit_alternate_events(st, flags);
                break;
        }
    }
    switch (mode & 7) {
        case 0:
            fsp_reformat_packets_flush(st, flags);
            break;
        case 1:
            fsp_reformat_hsst_flush(st, flags);
            break;
        case 3:
            reformat_table_a_flush(st, flags);
            break;
        case 4:
            reformat_table_b_flush(st, flags);
            break;
        default:
            break;
    }
    fsp_close_record(st);
    stm_fuzz::check(o.write <= kCapacity);
    stm_fuzz::check(o.tag_write <= kCapacity);
    stm_fuzz::check(o.tag_write == 0 || o.tag_write == o.write);
    stm_fuzz::check(st.frame_pos <= kReformatUnsynchronised);
    stm_fuzz::check(st.hsst_partial_count < kReformatHsstChunk);
    stm_fuzz::check(st.opt_data_counter <= kReformatHeldChunkBytes);
    return 0;
}
