// The warning about a parallel trace-port capture handed over in chunks that
// are not read whole, checked against what the frame source really reads:
// the bundled sample's capture cut by every plan of two or three chunks over
// a range of sizes, each decode's text held against a model of the reads
// (whole 8-byte packets of each chunk from the chunk's own start, in step
// only where that start is a packet boundary of the capture) and its output
// against that of the capture without the bytes the text counts lost.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "stm_test_files.h"
#include "stm_test_reformatter.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Plan = std::vector<size_t>;  // the chunk sizes; the last chunk is the rest

constexpr size_t kPacket = 8;

// The capture of the bundled sample: the bytes of its data.bin blocks (each
// a little-endian 32-bit count, then the bytes), one after another.
Bytes sampleCapture()
{
    const Bytes file =
        stm_test_files::readFile(std::string(KVT_TEST_SOURCE_DIR) + "/samples/stm_demo/data.bin");
    Bytes capture;
    size_t at = 0;
    while (file.size() - at >= 4) {
        const size_t n = size_t{file[at]} | size_t{file[at + 1]} << 8 | size_t{file[at + 2]} << 16 |
                         size_t{file[at + 3]} << 24;
        at += 4;
        if (n > file.size() - at) return {};
        capture.insert(capture.end(), file.begin() + static_cast<long>(at),
                       file.begin() + static_cast<long>(at + n));
        at += n;
    }
    return capture;
}

// The capture cut by the plan (its last chunk the rest of the capture).
std::vector<Bytes> cut(const Bytes& capture, const Plan& plan)
{
    std::vector<Bytes> chunks;
    size_t at = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const size_t n = i + 1 == plan.size() ? capture.size() - at : plan[i];
        chunks.emplace_back(capture.begin() + static_cast<long>(at),
                            capture.begin() + static_cast<long>(at + n));
        at += n;
    }
    return chunks;
}

// The warnings the decoder gives the user.
class WarningOutput : public STMCoreOutput {
public:
    std::vector<std::string> warnings;
    bool rawPacketsShown() const override { return false; }
    void chunkInfoLine(const char*) override {}
    void flushRawBytesLine(const uint8_t*, uint32_t) override {}
    void resetRawBytesLine() override {}
    void addChunkEndPacket(CoreSightTimestampState&, uint64_t) override {}
    void warnUser(const char* text) override { warnings.push_back(text); }
};

// A decoder configured as the sample is ("Trace Sink" the trace port, full
// output of ID 0x10), writing to path.
struct PortDecoder {
    stm_decode_test::RecordingReformatter r;
    TracePluginSTMSupport sup;
    WarningOutput out;
    STMChunkDecoder dec{&sup, &r, &out};
    TraceConfigItems items;

    explicit PortDecoder(const std::string& path)
    {
        const char* choices[] = {"Trace Port", "ETB", "ETR"};
        const uint32_t ints[] = {13, 0x01, 0x53};
        items.addChoice("Trace Sink", 3, choices, "Trace Port", ints);
        items.addBool("HSST", false, false);
        items.addBool("ETM Separate Streams", false, false);
        items.addBool("STM Raw Data Packet", false, false);
        dec.configure_sink(&items);
        sup.set_full_output(true);
        sup.set_writer(std::make_unique<CoreSightFileWriter>(path.c_str()));
        const uint8_t id = 0x10;
        sup.set_ids(&id, 1);
    }

    // One decode of the chunks; last: the last of them ends the decode (else
    // the decode is left unfinished).
    void decode(const std::vector<Bytes>& chunks, bool last = true)
    {
        for (size_t i = 0; i < chunks.size(); ++i) {
            STMChunk c;
            c.data = chunks[i].data();
            c.length = static_cast<uint32_t>(chunks[i].size());
            c.first_chunk = i == 0;
            c.last_chunk = last && i + 1 == chunks.size();
            dec.restore_state(true);
            const TraceStatus status = dec.decode(c);
            EXPECT_TRUE(status) << status.message();
        }
    }

    // The protocol errors (event 69) among the messages.
    uint32_t protocolErrors() const
    {
        uint32_t n = 0;
        for (const std::string& m : r.messages) n += m.rfind("69 ", 0) == 0 ? 1 : 0;
        return n;
    }
};

// What the frame source reads of a capture cut by a plan, worked out from
// the plan alone.
struct Reads {
    bool notWhole = false;  // a chunk before the last is not whole packets
    // Of each chunk, the bytes read in step (of the last chunk, all of it:
    // the capture's end is no packet either way); chunks of nothing left
    // out.
    std::vector<Bytes> kept;
    // The bytes lost up to the end of the last chunk not read whole: those
    // not read and those of packets read off the capture's packet grid.
    size_t lost = 0;
    size_t packets = 0;  // the packets read
    // A packet was read off the grid after the last chunk not read whole.
    bool outOfStepAfter = false;
    // A packet read off the grid and counted lost has a header that reads
    // as a trace packet's (full or partial), so it may give bytes that are
    // not the capture's.
    bool lostGaveBytes = false;
};

// Whether a packet with this header byte carries trace bytes.
bool tracePacketHeader(uint8_t header)
{
    const uint8_t type = header >> 4;
    return type == 0xA || type == 0xC || type == 0xD || type == 0xE;
}

Reads readsOf(const Bytes& capture, const Plan& plan)
{
    Reads r;
    size_t at = 0;
    size_t lostEnd = 0;
    size_t keptBeforeLostEnd = 0;
    size_t keptBytes = 0;
    bool pendingGaveBytes = false;
    auto keep = [&](size_t from, size_t to) {
        if (to == from) return;
        r.kept.emplace_back(capture.begin() + static_cast<long>(from),
                            capture.begin() + static_cast<long>(to));
        keptBytes += to - from;
    };
    for (size_t i = 0; i < plan.size(); ++i) {
        const bool last = i + 1 == plan.size();
        const size_t n = last ? capture.size() - at : plan[i];
        const size_t whole = n / kPacket * kPacket;
        const bool inStep = at % kPacket == 0;
        r.packets += n / kPacket;
        if (last) {
            keep(at, capture.size());
            if (!inStep && whole > 0) r.outOfStepAfter = true;
            break;
        }
        if (inStep) {
            keep(at, at + whole);
        } else if (whole > 0) {
            r.outOfStepAfter = true;
            for (size_t p = at; p < at + whole; p += kPacket) {
                if (tracePacketHeader(capture[p])) pendingGaveBytes = true;
            }
        }
        at += n;
        if (n % kPacket != 0) {
            r.notWhole = true;
            r.outOfStepAfter = false;
            r.lostGaveBytes = r.lostGaveBytes || pendingGaveBytes;
            pendingGaveBytes = false;
            lostEnd = at;
            keptBeforeLostEnd = keptBytes;
        }
    }
    r.lost = lostEnd - keptBeforeLostEnd;
    return r;
}

std::optional<size_t> match(const std::string& text, const char* pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
    return std::stoul(m[1].str());
}

// The bytes that the warning says were lost, in whichever of its forms it
// says so.
std::optional<size_t> countedLost(const std::string& text)
{
    for (const char* pattern :
         {R"((\d+) bytes? were lost with them)", R"(so (\d+) bytes? in all were not read)",
          R"(\((\d+) bytes? in all\)( was not read|: a Decode reads))",
          R"(handed over (\d+) bytes?, less than one)"}) {
        if (std::optional<size_t> n = match(text, pattern)) return n;
    }
    // One chunk cut inside a packet: the rest of its last packet.
    if (std::optional<size_t> n =
            match(text, R"(handed over (\d+) bytes, which is not a whole number of the parallel)"))
        return *n % kPacket;
    return std::nullopt;
}

struct Clause {
    size_t packets = 0;
    size_t errors = 0;
};

std::optional<Clause> outOfStepClause(const std::string& text)
{
    std::smatch m;
    if (!std::regex_search(
            text, m,
            std::regex(R"( and the chunks after (it|them) were read out of step \(the decode's )"
                       R"((\d+) packets? gave (\d+) protocol errors?\))")))
        return std::nullopt;
    return Clause{std::stoul(m[2].str()), std::stoul(m[3].str())};
}

std::string planName(const Plan& plan)
{
    std::string s = "[";
    for (size_t i = 0; i + 1 < plan.size(); ++i) s += std::to_string(plan[i]) + ", ";
    return s + "rest]";
}

}  // namespace

// Every count of the warning is true for every plan: the bytes it counts
// lost, the out-of-step clause exactly when a chunk after those bytes was
// read off the packet grid, and the packets and protocol errors the clause
// names. Where no chunk was read out of step after them, the output is that
// of the capture without the bytes counted, cut where the plan cuts what
// was read (full output pads the frame at each chunk's end); unless a
// packet counted lost reads as a trace packet, whose bytes are not the
// capture's (the text counts the capture's bytes lost, and says no more).
TEST(TracePortChunks, EveryChunkPlanOfTheSampleIsToldTruly)
{
    const Bytes capture = sampleCapture();
    ASSERT_EQ(capture.size() % kPacket, 0u);
    ASSERT_GT(capture.size(), 300u);
    kvt_test::TempDirEnv env;
    const std::string path = env.file("stm.bin");
    std::map<std::vector<Bytes>, Bytes> outputs;
    auto outputOf = [&](const std::vector<Bytes>& chunks) -> const Bytes& {
        auto it = outputs.find(chunks);
        if (it != outputs.end()) return it->second;
        {
            PortDecoder d(path);
            d.decode(chunks);
        }
        return outputs[chunks] = stm_test_files::readFile(path);
    };
    ASSERT_GT(outputOf({capture}).size(), 100u);

    std::vector<size_t> sizes;
    for (size_t n = 1; n <= 48; ++n) sizes.push_back(n);
    for (size_t n : {60, 96, 100, 101, 104, 150, 200, 300}) sizes.push_back(n);
    std::vector<Plan> plans;
    for (size_t a : sizes) {
        plans.push_back({a, 0});
        for (size_t b : sizes) {
            if (a + b < capture.size()) plans.push_back({a, b, 0});
        }
    }
    size_t told = 0;
    size_t withClause = 0;
    size_t comparedOutputs = 0;
    for (const Plan& plan : plans) {
        SCOPED_TRACE(planName(plan));
        const Reads reads = readsOf(capture, plan);
        std::vector<std::string> warnings;
        uint32_t errors = 0;
        {
            PortDecoder d(path);
            d.decode(cut(capture, plan));
            warnings = d.out.warnings;
            errors = d.protocolErrors();
        }
        const Bytes output = stm_test_files::readFile(path);
        if (!reads.notWhole) {
            EXPECT_TRUE(warnings.empty()) << warnings[0];
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        const std::string& text = warnings[0];
        told++;
        EXPECT_EQ(countedLost(text), reads.lost) << text;
        const std::optional<Clause> clause = outOfStepClause(text);
        EXPECT_EQ(clause.has_value(), reads.outOfStepAfter) << text;
        if (clause) {
            withClause++;
            EXPECT_EQ(clause->packets, reads.packets) << text;
            EXPECT_EQ(clause->errors, errors) << text;
        }
        if (!reads.outOfStepAfter && !reads.lostGaveBytes) {
            EXPECT_EQ(output, outputOf(reads.kept)) << text;
            comparedOutputs++;
        }
    }
    // Both kinds of text were met, and outputs compared.
    EXPECT_GT(withClause, 0u);
    EXPECT_GT(told, withClause);
    EXPECT_GT(comparedOutputs, 0u);
}

// A decode's first chunk starts every count of the warning afresh: after
// an unfinished decode that left each of them set (short chunks, a cut one
// whose packet was read off the grid, and a last chunk read off the grid
// with nothing after it), a decode tells what that decode alone tells.
TEST(TracePortChunks, ADecodeAfterAnUnfinishedOneIsToldAsAlone)
{
    const Bytes capture = sampleCapture();
    ASSERT_GT(capture.size(), 300u);
    kvt_test::TempDirEnv env;
    const std::string path = env.file("stm.bin");
    std::vector<Bytes> unfinished = cut(capture, {4, 12, 4, 8, 0});
    unfinished.pop_back();
    const Plan plans[] = {{4, 100, 0}, {1, 0}, {100, 12, 0}, {100, 13, 0}, {12, 4, 0}, {4, 4, 4, 0}};
    for (const Plan& plan : plans) {
        SCOPED_TRACE(planName(plan));
        std::vector<std::string> alone;
        {
            PortDecoder d(path);
            d.decode(cut(capture, plan));
            alone = d.out.warnings;
        }
        ASSERT_EQ(alone.size(), 1u);
        PortDecoder d(path);
        d.decode(unfinished, false);
        EXPECT_TRUE(d.out.warnings.empty());
        d.decode(cut(capture, plan));
        EXPECT_EQ(d.out.warnings, alone);
    }
}

// The texts of plans whose packets read out of step gave many protocol
// errors although the last chunk starts on a packet boundary and so is read
// in step: no out-of-step clause, and the output is that of the capture
// without the bytes counted. And a clause's count of the packets read (a
// 1-byte chunk reads none).
TEST(TracePortChunks, AChunkOnThePacketGridIsReadInStepHoweverManyErrorsCameBefore)
{
    const Bytes capture = sampleCapture();
    ASSERT_EQ(capture.size(), 448u);
    kvt_test::TempDirEnv env;
    const std::string path = env.file("stm.bin");
    const std::string cutAt8 = ". Cut the capture at multiples of 8 bytes.";
    const std::string twoCut =
        "2 Decodes before the last chunk each handed over a length that is not a whole number of the "
        "parallel trace port's 8-byte packets: the rest of their last packets (8 bytes in all) was not "
        "read, and 12 packets after the first of them were read out of step: 104 bytes were lost with them" +
        cutAt8;
    struct Case {
        Plan plan;
        std::string warning;
        // The capture's bytes [first, second) that the decode loses, when
        // the chunks after them are read in step (none: {0, 0}).
        std::pair<size_t, size_t> lost;
    };
    const Case cases[] = {
        {{4, 100, 0},
         "A Decode before the last chunk handed over 4 bytes, less than one of the parallel trace port's "
         "8-byte packets, and another handed over 100 bytes, which is not a whole number of packets (4 "
         "bytes after its last whole packet): a Decode reads whole packets only, so 8 bytes in all were "
         "not read, and 12 packets after the first of them were read out of step: 104 bytes were lost "
         "with them" +
             cutAt8,
         {0, 104}},
        {{12, 100, 0}, twoCut, {8, 112}},
        {{100, 100, 0}, twoCut, {96, 200}},
        {{1, 0},
         "A Decode before the last chunk handed over 1 byte, less than one of the parallel trace port's "
         "8-byte packets: a Decode reads whole packets only, so that byte was not read and the chunks "
         "after it were read out of step (the decode's 55 packets gave 48 protocol errors)" +
             cutAt8,
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(planName(c.plan));
        {
            PortDecoder d(path);
            d.decode(cut(capture, c.plan));
            EXPECT_EQ(d.out.warnings, std::vector<std::string>{c.warning});
        }
        if (c.lost.second == 0) continue;
        const Bytes output = stm_test_files::readFile(path);
        ASSERT_GT(output.size(), 100u);
        std::vector<Bytes> without;
        if (c.lost.first > 0)
            without.emplace_back(capture.begin(), capture.begin() + static_cast<long>(c.lost.first));
        without.emplace_back(capture.begin() + static_cast<long>(c.lost.second), capture.end());
        {
            PortDecoder d(path);
            d.decode(without);
        }
        EXPECT_EQ(output, stm_test_files::readFile(path));
    }
}
