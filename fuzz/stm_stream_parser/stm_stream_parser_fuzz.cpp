// Random stream bytes of one ID through the stream byte handling and the
// STPv2 parser, in frame mode and raw-data mode, over several decode calls,
// with the timestamp re-encoding on or off. The frame-form output is read
// back by the test tree's independent frame reader: whole valid frames of
// the one ID (and padding), never more bytes than the stream plus the ASYNC
// re-feed and one completing nibble.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fuzz_scratch.h"
#include "../stm_fuzz_support.h"
#include "capture/capture_builder.h"
#include "capture/frame_reader.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "shared/config/xswitch.h"

namespace {

const std::string& outputPath()
{
    static const std::string path = kvt_fuzz::scratchDir("stm_stream_parser") + "/out.stm";
    return path;
}

// The stream as frames of one ID, the ID at the start, ID-0 padding after.
std::vector<uint8_t> frames(uint8_t id, const uint8_t* data, size_t size)
{
    stm_test::FrameBuilder b;
    b.data(id, std::vector<uint8_t>(data, data + size));
    return b.frames();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    bool raw = (data[0] & 1) != 0;
    bool adjust = (data[0] & 2) != 0;
    const uint8_t first = data[0];
    size_t pieces = 1 + (data[0] >> 4) % 4;
    data += 1;
    size -= 1;
    const uint8_t id = 0x10;
    std::vector<uint8_t> capture = frames(id, data, size);

    // Bits 2-3 and 6-7: the options of the plug-in core's reformatter.
    stm_fuzz::Reformatter& r =
        stm_fuzz::reformatter(static_cast<uint8_t>(((first >> 2) & 3) | ((first >> 4) & 0x0C)));
    ETB_CoreSight_Reformatter src;
    TracePluginSTMSupport sup;
    static bool defaults = (xswitch_set_defaults(), true);
    (void)defaults;
    xswitch_table[XSW_WDSTMTimestampAdjust] = adjust ? 1 : 0;
    sup.set_writer(std::make_unique<CoreSightFileWriter>(outputPath().c_str()));
    sup.set_ids(&id, 1);
    sup.parser(0).reset(raw ? 1 : 0);
    sup.writer()->begin_output();
    size_t frameCount = capture.size() / 16;
    size_t per = (frameCount + pieces - 1) / pieces;
    for (size_t k = 0; k * per < frameCount || k == 0; k++) {
        size_t from = k * per * 16;
        size_t to = std::min(capture.size(), (k + 1) * per * 16);
        bool last = to == capture.size();
        src.set_data(capture.data() + from, static_cast<uint32_t>(to - from));
        sup.parser(0).id = id;
        stm_fuzz::check(sup.extractor().setup(&src, sup.ids(), 1, false, nullptr, &r).isOk());
        auto& x = sup.extractor();
        while (!x.all_streams_ended()) {
            const uint8_t b = x.next(id, false);
            if (x.has_byte(id)) sup.process_stream_span(&sup.parser(0), &b, 1);
            if (x.has_byte(id)) {
                x.commit(id, false);
            } else {
                x.rewind(id);
            }
        }
        if (!sup.writer()) return 0;
        if (last) sup.parser(0).drain();
        sup.writer()->flush();
        if (last) {
            sup.writer()->finish();
            break;
        }
    }
    if (raw) {
        auto read = stm_test::readOutputFile(outputPath(), stm_test::OutputForm::RawData, id);
        stm_fuzz::check(read.valid());
        stm_fuzz::check(read.streams[id].size() <= size + 1);
    } else {
        auto read = stm_test::readOutputFile(outputPath(), stm_test::OutputForm::Frames);
        stm_fuzz::check(read.valid());
        for (const auto& s : read.streams) stm_fuzz::check(s.first == id);
        // At most the stream, the re-fed ASYNC (12 bytes) and a completing
        // nibble.
        stm_fuzz::check(read.streams[id].size() <= size + 13);
    }
    unlink(outputPath().c_str());
    unlink((outputPath() + ".ready").c_str());
    return 0;
}
