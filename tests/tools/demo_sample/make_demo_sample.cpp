// Writes a small direct-mode transcript for the demo: init.json (the STM
// decoder on a parallel trace port, the STM stream of CoreSight ID 0x10
// saved to "stm_output.bin"), messages.json (two Decodes, the second a
// continuation with a start cookie) and data.bin (one raw block per Decode). The capture holds
// two trace sources (0x10 with STPv2 packets, 0x11 with other trace) and
// injected probe events.
#include <cstdio>
#include <string>
#include <vector>

#include "capture/transcript.h"
#include "dbserv/trace/traceconfigitems.h"
#include "demo_capture.h"
#include "shared/gen_alloc.h"

namespace {

bool writeFile(const std::string& path, const std::string& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

std::string initFile()
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "Trace Port", ints);
    items.addBool("HSST", false, false);
    items.addBool("ETM Separate Streams", false, false);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", "stm_output.bin", false);
    items.addNum("STM CoreSight Id", 0x10, false);
    items.addBool("STM Raw Data Packet", false, false);
    char* options = items.toJSONText();
    std::string text =
        "{\n  \"exec_name\" : null,\n  \"symbol_start_addrs\" : [ ],\n  \"symbol_end_addrs\" : [ ],\n"
        "  \"xswitch_names\" : [ \"TraceDecodeTranscriptFull\" ],\n  \"xswitch_values\" : [ true ],\n"
        "  \"init_data\" : { \"arch\" : 48, \"core_num\" : 1 },\n"
        "  \"config_data\" : { \"tgt_options\" : " +
        std::string(options) + " },\n  \"app_info\" : { }\n}\n";
    gen_free_hook(options);
    return text;
}

std::string decodeLine(size_t units, bool first, bool last)
{
    stm_test::DecodeMessage m;
    m.numPackets = m.maxPackets = units;
    m.firstChunk = first;
    m.realFirstChunk = first;
    m.lastChunk = last;
    // A continuation carries a start cookie, so that the stream extractor
    // goes on with a frame cut at the boundary.
    if (!first) m.startCookie = "{}";
    m.spaced = true;
    return stm_test::decodeMessageLine(m);
}

std::string block(const std::vector<uint8_t>& bytes, size_t from, size_t n)
{
    std::vector<uint8_t> b;
    stm_test::appendTranscriptBlock(
        b, std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                bytes.begin() + static_cast<std::ptrdiff_t>(from + n)));
    return std::string(b.begin(), b.end());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_demo_sample <directory>\n");
        return 2;
    }
    const std::string dir = argv[1];

    const demo_sample::DemoCapture demo = demo_sample::demoCapture();
    const std::vector<uint8_t>& raw = demo.raw;
    const size_t first = demo.first;
    const size_t second = raw.size() - first;

    const bool ok =
        writeFile(dir + "/init.json", initFile()) &&
        writeFile(dir + "/messages.json", decodeLine(first, true, false) + decodeLine(second, false, true)) &&
        writeFile(dir + "/data.bin", block(raw, 0, first) + block(raw, first, second));
    if (!ok) {
        fprintf(stderr, "make_demo_sample: cannot write into %s\n", dir.c_str());
        return 1;
    }
    printf("%zu capture bytes in two decodes of %zu and %zu bytes\n", raw.size(), first, second);
    return 0;
}
