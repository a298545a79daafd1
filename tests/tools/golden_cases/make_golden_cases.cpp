// Writes the golden decode cases of tests/golden: for each case the
// transcript that `traceplugin_stm -replay` reads (init.json, messages.json,
// data.bin, under transcript/) and the output files the capture builder's
// model expects (under expected/). The model knows which stream bytes each
// Decode carries; the output files follow from the output forms:
//  - full output: every byte of the stream in formatter frames, the partial
//    frame padded at the end of each Decode;
//  - frame output (IET): the stream from its first ASYNC on, likewise;
//  - raw-data output: the data payload nibbles, two per byte.
// The replay's output log (transcript/replay_output.bin) is empty: the STM
// decode delivers no packets. The response lines (responses.txt) are not
// written here: they were checked by hand (see tests/golden/README.md).
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/frame_reader.h"
#include "capture/stp_encoder.h"
#include "capture/transcript.h"
#include "dbserv/trace/traceconfigitems.h"
#include "demo_capture.h"
#include "shared/gen_alloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool writeFile(const std::string& path, const Bytes& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

bool writeText(const std::string& path, const std::string& text)
{
    return writeFile(path, Bytes(text.begin(), text.end()));
}

enum class Sink { OnChip, Parallel, Hsst, SeparateStreams };
enum class Output { StmFull, StmRaw, Iet };

constexpr uint8_t kStmId = 0x20;
constexpr uint8_t kIetId = 0x30;

std::string initFile(Sink sink, Output output)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, sink == Sink::OnChip ? "ETB" : "Trace Port", ints);
    items.addBool("HSST", sink == Sink::Hsst, false);
    items.addBool("ETM Separate Streams", sink == Sink::SeparateStreams, false);
    items.addBool("STM Separate Plugin", true, false);
    if (output == Output::Iet) {
        items.addBool("Enable Trace", true, false);
        items.addBool("Probeserv TraceSession", true, false);
        items.addNumForCore("Trace Architecture", 48, false, 1);
        items.addBool("IET Output Enabled", true, false);
        items.addNum("Multicore First Core", 1, false);
        items.addNum("Multicore Last Core", 1, false);
        items.addString("IET Output File", "iet_output.bin", false);
        items.addNum("IET CoreSight Id", kIetId, false);
    } else {
        items.addBool("STM Output Enabled", true, false);
        items.addString("STM Output File", "stm_output.bin", false);
        items.addNum("STM CoreSight Id", kStmId, false);
        items.addBool("STM Raw Data Packet", output == Output::StmRaw, false);
    }
    char* options = items.toJSONText();
    std::string text =
        "{\n  \"exec_name\" : null,\n  \"symbol_start_addrs\" : [ ],\n  \"symbol_end_addrs\" : [ ],\n"
        "  \"init_data\" : { \"arch\" : 48, \"core_num\" : 1 },\n"
        "  \"config_data\" : { \"tgt_options\" : " +
        std::string(options) + " },\n  \"app_info\" : { }\n}\n";
    gen_free_hook(options);
    return text;
}

struct Decode {
    Bytes data;
    bool first = false;
    bool last = false;
    std::string startCookie;  // JSON text, empty for none
    // Units the request names (the block's bytes when 0).
    size_t units = 0;
};

std::string decodeLine(const Decode& d)
{
    stm_test::DecodeMessage m;
    m.numPackets = m.maxPackets = d.units ? d.units : d.data.size();
    m.firstChunk = d.first;
    m.realFirstChunk = d.first;
    m.lastChunk = d.last;
    m.startCookie = d.startCookie;
    m.spaced = true;
    return stm_test::decodeMessageLine(m);
}

struct Case {
    std::string name;
    Sink sink = Sink::OnChip;
    Output output = Output::StmFull;
    std::vector<Decode> decodes;
    std::map<std::string, Bytes> expected;  // file name (relative to the run) -> bytes
    bool sampleTranscript = false;          // the transcript is samples/stm_demo
};

bool writeCase(const std::string& root, const Case& c)
{
    const std::string dir = root + "/" + c.name;
    (void)mkdir(dir.c_str(), 0777);
    (void)mkdir((dir + "/expected").c_str(), 0777);
    bool ok = true;
    if (!c.sampleTranscript) {
        (void)mkdir((dir + "/transcript").c_str(), 0777);
        std::string messages;
        Bytes data;
        for (const Decode& d : c.decodes) {
            messages += decodeLine(d);
            stm_test::appendTranscriptBlock(data, d.data);
        }
        ok = writeText(dir + "/transcript/init.json", initFile(c.sink, c.output)) &&
             writeText(dir + "/transcript/messages.json", messages) &&
             writeFile(dir + "/transcript/data.bin", data);
    }
    // The STM decode leaves num_packets at 0, so no packet reaches the
    // replay's output log.
    (void)mkdir((dir + "/expected/transcript").c_str(), 0777);
    ok = writeFile(dir + "/expected/transcript/replay_output.bin", {}) && ok;
    for (const auto& [name, bytes] : c.expected) ok = writeFile(dir + "/expected/" + name, bytes) && ok;
    return ok;
}

// ---- the model's view of the captures --------------------------------------------

// The stream bytes of id in the frames [from, to) of a capture's frames when
// frame synchronisation (re)starts at frame `start` (no ID in force there),
// as the independent frame reader sees them.
Bytes streamOfFrames(const Bytes& frames, uint8_t id, size_t start, size_t from, size_t to)
{
    const auto read = [&](size_t end) {
        const auto streams = stm_test::readFrames(frames.data() + 16 * start, 16 * (end - start)).streams;
        return streams.count(id) ? streams.at(id) : Bytes{};
    };
    const Bytes a = read(from);
    const Bytes b = read(to);
    return Bytes(b.begin() + static_cast<long>(a.size()), b.end());
}

// Full-output file: each Decode's stream bytes, padded at the Decode's end.
Bytes fullOutput(uint8_t id, const std::vector<Bytes>& perDecode)
{
    stm_test::FrameBuilder out;
    for (const Bytes& b : perDecode) {
        if (!b.empty()) out.data(id, b);
        out.pad();
    }
    return out.frames();
}

// Trace bytes carried by the parallel-port packets in capture[0, end):
// full packets (0xA, 0xE) carry 7, partial ones (0xC, 0xD) the count in
// byte 7, events (0x9) and timestamps none.
size_t parallelTraceBytes(const Bytes& capture, size_t end)
{
    size_t n = 0;
    for (size_t at = 0; at + 8 <= end; at += 8) {
        const unsigned type = capture[at] >> 4;
        if (type == 0xA || type == 0xE)
            n += 7;
        else if (type == 0xC || type == 0xD)
            n += capture[at + 7];
    }
    return n;
}

stm_test::StpStream smallStream(uint8_t seed, int count)
{
    stm_test::StpStream s;
    s.async().version(3).m8(seed).c8(static_cast<uint8_t>(seed + 1));
    for (int i = 0; i < count; ++i) {
        s.d8(static_cast<uint8_t>(seed + i))
            .d16(static_cast<uint16_t>(0x100 * seed + static_cast<unsigned>(i)))
            .d32(0xA5000000u + static_cast<uint32_t>(i));
    }
    s.flag().user({1, 2, 3});
    return s;
}

Bytes other(size_t n, uint8_t mul)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * mul + 1));
    return b;
}

// ---- the cases ---------------------------------------------------------------------

// The sample: its probe events ("No Trace Clock" and a trigger) leave the
// frames alone, and the second Decode continues the first with a start
// cookie, so the output holds the whole stream of ID 0x10, padded at the
// end of each Decode.
Case sampleCase()
{
    const demo_sample::DemoCapture d = demo_sample::demoCapture();
    const Bytes frames = d.frames.frames();
    const size_t t1 = parallelTraceBytes(d.raw, d.first);
    const size_t frames1 = t1 / 16;
    const size_t all = frames.size() / 16;
    Case c;
    c.name = "stm_demo";
    c.sampleTranscript = true;
    c.expected["stm_output.bin"] = fullOutput(
        0x10, {streamOfFrames(frames, 0x10, 0, 0, frames1), streamOfFrames(frames, 0x10, 0, frames1, all)});
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

Case onChipFull()
{
    const stm_test::StpStream s = smallStream(3, 6);
    stm_test::FrameBuilder fb;
    fb.data(kStmId, s.bytes()).pad();
    Case c;
    c.name = "onchip_full";
    c.sink = Sink::OnChip;
    c.decodes.push_back({stm_test::onChipCapture(stm_test::withLead({}, fb.frames())), true, true, "", 0});
    c.expected["stm_output.bin"] = fullOutput(kStmId, {s.bytes()});
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

Case parallelFull()
{
    const stm_test::StpStream s = smallStream(5, 8);
    const Bytes sb = s.bytes();
    stm_test::FrameBuilder fb;
    fb.data(kStmId, Bytes(sb.begin(), sb.begin() + 20))
        .data(0x21, other(33, 3))
        .data(kStmId, Bytes(sb.begin() + 20, sb.end()))
        .pad();
    Case c;
    c.name = "parallel_full";
    c.sink = Sink::Parallel;
    c.decodes.push_back({stm_test::ParallelCapture(stm_test::withLead({}, fb.frames())).traceRest().bytes(),
                         true, true, "", 0});
    c.expected["stm_output.bin"] = fullOutput(kStmId, {sb});
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

Case hsstFull()
{
    const stm_test::StpStream s = smallStream(7, 8);
    const Bytes sb = s.bytes();
    stm_test::FrameBuilder fb;
    fb.data(0x22, other(17, 7)).data(kStmId, sb).pad();
    Case c;
    c.name = "hsst_full";
    c.sink = Sink::Hsst;
    c.decodes.push_back(
        {stm_test::HsstCapture(stm_test::withLead({}, fb.frames())).traceRest().bytes(), true, true, "", 0});
    c.expected["stm_output.bin"] = fullOutput(kStmId, {sb});
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

Case separateStreamsFull()
{
    const stm_test::StpStream s = smallStream(9, 5);
    const Bytes sb = s.bytes();
    Case c;
    c.name = "separate_streams_full";
    c.sink = Sink::SeparateStreams;
    stm_test::SeparateStreamsBuffer b(1);
    b.data(0, sb);
    c.decodes.push_back({b.bytes(), true, true, "", 0});
    c.expected["stm_output.bin"] = fullOutput(kStmId, {sb});
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

Case rawData()
{
    const stm_test::StpStream s = smallStream(11, 4);
    stm_test::FrameBuilder fb;
    fb.data(kStmId, s.bytes()).pad();
    Case c;
    c.name = "raw_data";
    c.sink = Sink::OnChip;
    c.output = Output::StmRaw;
    c.decodes.push_back({stm_test::onChipCapture(stm_test::withLead({}, fb.frames())), true, true, "", 0});
    c.expected["stm_output.bin"] = stm_test::stpRawDataBytes(s.dataNibbles());
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

Case ietOutput()
{
    // Bytes before the first ASYNC are not saved in frame output.
    stm_test::StpStream lead;
    lead.rawBytes({0x12, 0x34, 0x56});
    const stm_test::StpStream s = smallStream(13, 6);
    Bytes all = lead.bytes();
    const Bytes sb = s.bytes();
    all.insert(all.end(), sb.begin(), sb.end());
    stm_test::FrameBuilder fb;
    fb.data(kIetId, all).pad();
    Case c;
    c.name = "iet_output";
    c.sink = Sink::OnChip;
    c.output = Output::Iet;
    c.decodes.push_back({stm_test::onChipCapture(stm_test::withLead({}, fb.frames())), true, true, "", 0});
    c.expected["iet_output.bin"] = fullOutput(kIetId, {sb});
    c.expected["iet_output.bin.ready"] = {};
    return c;
}

// An on-chip capture cut inside a frame; the second Decode continues with a
// start cookie.
Case twoDecodesWithCookies()
{
    const stm_test::StpStream s = smallStream(15, 10);
    const Bytes sb = s.bytes();
    stm_test::FrameBuilder fb;
    fb.data(kStmId, sb).pad();
    const Bytes capture = stm_test::onChipCapture(stm_test::withLead({}, fb.frames()));
    const size_t cut = 16 * 5 + 7;
    Case c;
    c.name = "two_decodes_cookies";
    c.sink = Sink::OnChip;
    c.decodes.push_back({Bytes(capture.begin(), capture.begin() + cut), true, false, "", 0});
    c.decodes.push_back({Bytes(capture.begin() + cut, capture.end()), false, true, "{}", 0});
    c.expected["stm_output.bin"] =
        fullOutput(kStmId, {streamOfFrames(fb.frames(), kStmId, 0, 0, 5),
                            streamOfFrames(fb.frames(), kStmId, 0, 5, fb.frames().size() / 16)});
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

// Injected probe events on a parallel port, between trace packets: a
// trigger, a probe message, register and status information and a probe
// code. None of them touches frame synchronisation, so the stream is saved
// whole; the trigger is the first packet of the decode.
Case injectedEvents()
{
    const stm_test::StpStream s = smallStream(17, 6);
    const Bytes sb = s.bytes();
    stm_test::FrameBuilder fb;
    fb.data(kStmId, sb).pad();
    stm_test::ParallelCapture cap(stm_test::withLead({}, fb.frames()));
    cap.trace(21)
        .event(stm_test::ProbeEvent::trigger(true))
        .trace(14)
        .event(stm_test::ProbeEvent::probe(4, 0, 0x1234))
        .trace(7)
        .event(stm_test::ProbeEvent::registerInfo(3, 0x55AA))
        .event(stm_test::ProbeEvent::statusChange(2, 0x8000))
        .event(stm_test::ProbeEvent::probeCode(0x55, 0xABCD))
        .traceRest();
    Case c;
    c.name = "injected_events";
    c.sink = Sink::Parallel;
    c.decodes.push_back({cap.bytes(), true, true, "", 0});
    c.expected["stm_output.bin"] = fullOutput(kStmId, {sb});
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

// A Decode naming more units than its block holds, one whose start cookie
// is not JSON, then a good one: the bad requests are answered with their
// error and decode nothing.
Case badRequest()
{
    const stm_test::StpStream s = smallStream(19, 3);
    const Bytes sb = s.bytes();
    stm_test::FrameBuilder fb;
    fb.data(kStmId, sb).pad();
    const Bytes capture = stm_test::onChipCapture(stm_test::withLead({}, fb.frames()));
    Case c;
    c.name = "bad_request";
    c.sink = Sink::OnChip;
    c.decodes.push_back({capture, true, false, "", capture.size() + 16});
    c.decodes.push_back({capture, true, false, "{not json", 0});
    c.decodes.push_back({capture, true, true, "", 0});
    c.expected["stm_output.bin"] = fullOutput(kStmId, {sb});
    c.expected["stm_output.bin.ready"] = {};
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_golden_cases <tests/golden directory>\n");
        return 2;
    }
    const std::string root = argv[1];
    const Case cases[] = {sampleCase(),          onChipFull(), parallelFull(), hsstFull(),
                          separateStreamsFull(), rawData(),    ietOutput(),    twoDecodesWithCookies(),
                          injectedEvents(),      badRequest()};
    bool ok = true;
    for (const Case& c : cases) {
        if (!writeCase(root, c)) {
            fprintf(stderr, "make_golden_cases: cannot write the case %s\n", c.name.c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
