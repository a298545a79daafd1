// Writes a small direct-mode transcript for the demo: init.json (the STM
// decoder on a parallel trace port, the STM stream of CoreSight ID 0x10
// saved to "stm_output.bin"), messages.json (two Decodes, the second a
// continuation) and data.bin (one raw block per Decode). The capture holds
// two trace sources (0x10 with STPv2 packets, 0x11 with other trace) and
// injected probe events.
#include <cstdio>
#include <string>
#include <vector>

#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "stm_support/capture_builder.h"
#include "stm_support/stp_encoder.h"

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
    const std::string n = std::to_string(units);
    return "{ \"msg\" : \"Decode\", \"params\" : { \"shm_key\" : 1, \"packet_offset\" : 0, \"num_packets\" "
           ": " +
           n + ", \"max_packets\" : " + n + ", \"first_chunk\" : " + (first ? "true" : "false") +
           ", \"real_first_chunk\" : " + (first ? "true" : "false") +
           ", \"last_chunk\" : " + (last ? "true" : "false") + " } }\n";
}

std::string block(const std::vector<uint8_t>& bytes, size_t from, size_t n)
{
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    b.append(reinterpret_cast<const char*>(bytes.data()) + from, n);
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_demo_sample <directory>\n");
        return 2;
    }
    const std::string dir = argv[1];

    stm_test::StpStream stm;
    stm.async().version(3).m8(1).c8(2);
    for (int i = 0; i < 24; ++i)
        stm.d8(static_cast<uint8_t>(0x41 + i)).d16(static_cast<uint16_t>(0x1000 + i));
    stm.flag().user({0x12, 0x34});
    stm.async().version(3).m8(1).c8(3);
    for (int i = 0; i < 24; ++i) stm.d32(0xC0DE0000u + static_cast<uint32_t>(i));
    stm.flag();
    const std::vector<uint8_t> stmBytes = stm.bytes();
    std::vector<uint8_t> other;
    for (int i = 0; i < 96; ++i) other.push_back(static_cast<uint8_t>(i * 5));

    stm_test::FrameBuilder frames;
    const size_t half = stmBytes.size() / 2;
    frames.data(0x10, std::vector<uint8_t>(stmBytes.begin(), stmBytes.begin() + static_cast<long>(half)))
        .data(0x11, std::vector<uint8_t>(other.begin(), other.begin() + 48))
        .data(0x10, std::vector<uint8_t>(stmBytes.begin() + static_cast<long>(half), stmBytes.end()))
        .data(0x11, std::vector<uint8_t>(other.begin() + 48, other.end()))
        .pad();
    stm_test::ParallelCapture capture(stm_test::withLead({}, frames.frames()));
    const size_t total = frames.frames().size();
    capture.trace(total / 3)
        .event(stm_test::ProbeEvent::probe(1, 2, 0x1234))
        .trace(total / 3)
        .event(stm_test::ProbeEvent::probeCode(0x55, 0xABCD))
        .traceRest();
    const std::vector<uint8_t>& raw = capture.bytes();
    // Two decodes, cut at a packet boundary near the middle.
    const size_t first = (raw.size() / 16) * 8;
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
