// The probe-capture builders: parallel packets and HSST chunks against bytes
// written out by hand, event packet layouts, and captures decoded back by a
// small reader of this test (written from the capture tables) and then by
// the frame reader, which must find every stream of the frame builder.
// Also separate-streams buffers and the chunker.
#include "capture/capture_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "capture/frame_reader.h"

namespace {

using stm_test::FrameBuilder;
using stm_test::HsstCapture;
using stm_test::HsstOptions;
using stm_test::ParallelCapture;
using stm_test::ParallelOptions;
using stm_test::ProbeEvent;
using stm_test::TraceBytes;
using Bytes = std::vector<uint8_t>;

// One frame of ID 0x10 carrying the bytes 00 to 0D: the odd ones at even
// positions 2-14 leave their bit 0 in aux bits 1-7.
const Bytes kFrame{0x21, 0x00, 0x00, 0x02, 0x02, 0x04, 0x04, 0x06,
                   0x06, 0x08, 0x08, 0x0A, 0x0A, 0x0C, 0x0C, 0xFE};

// Builds bytes 0 to 13 on ID 0x10 with the builder; the GoldenPackets test checks that this equals
// kFrame.
Bytes frameOf0x10()
{
    Bytes b;
    for (uint8_t i = 0; i < 14; i++) b.push_back(i);
    return FrameBuilder().data(0x10, b).frames();
}

// Returns n bytes starting at from; the caller keeps from + n within b.
Bytes slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(ProbeEvents, PacketLayouts)
{
    const struct {
        const char* name;
        ProbeEvent e;
        Bytes bytes;
    } cases[] = {
        {"status", ProbeEvent::statusChange(3, 0x00001000), {0x90, 0, 0, 0x03, 0x00, 0x00, 0x10, 0x00}},
        {"external trigger", ProbeEvent::trigger(true), {0x91, 0, 0, 0, 0, 0, 0, 0}},
        {"other trigger", ProbeEvent::trigger(false), {0x91, 0, 0, 0, 0, 0, 0, 1}},
        {"status 2", ProbeEvent::statusChange2(0x25, 0xCAFEBABE), {0x92, 0, 0, 0x25, 0xCA, 0xFE, 0xBA, 0xBE}},
        {"register", ProbeEvent::registerInfo(5, 0x12345678), {0x93, 0, 0, 0x05, 0x12, 0x34, 0x56, 0x78}},
        {"probe code 7", ProbeEvent::probe(7, 0, 9), {0x94, 0, 0x07, 0, 0, 0, 0, 0x09}},
        {"autotune", ProbeEvent::probe(2, 6, 0), {0x94, 0, 0x02, 0x06, 0, 0, 0, 0}},
        {"clock sync", ProbeEvent::clockSync(0x01020304050607), {0x95, 1, 2, 3, 4, 5, 6, 7}},
        {"absolute",
         ProbeEvent::absoluteTimestamp(0xFFEEDDCCBBAA),
         {0x96, 0, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}},
        {"probe code", ProbeEvent::probeCode(3, 0xDEADBEEF), {0x99, 0, 0x00, 0x03, 0xDE, 0xAD, 0xBE, 0xEF}},
        {"raw 15", ProbeEvent::raw(0xF, {1, 2, 3, 4, 5, 6, 7}), {0x9F, 1, 2, 3, 4, 5, 6, 7}},
        {"set", ProbeEvent::raw(7).set(7, 9), {0x97, 0, 0, 0, 0, 0, 0, 9}},
    };
    // Each event is an 8-byte packet whose first byte carries the subtype in its low nibble.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bytes(c.e.bytes.begin(), c.e.bytes.end()), c.bytes);
        EXPECT_EQ(c.e.subtype(), c.bytes[0] & 0xF);
    }
}

// ---- parallel captures ------------------------------------------------------

TEST(ParallelCapture, GoldenPackets)
{
    // Ties the hand-written kFrame to the builder, so the golden bytes below stand for builder
    // output.
    ASSERT_EQ(frameOf0x10(), kFrame);
    // Three bytes of an earlier frame, then the frame: it begins at trace
    // byte 3.
    ParallelCapture cap(stm_test::withLead({0xEE, 0xEE, 0xEE}, kFrame));
    cap.traceRest();
    const Bytes expected{
        0xA3, 0xEE, 0xEE, 0xEE, 0x21, 0x00, 0x00, 0x02,  // full, frame starts at index 3
        0xA7, 0x02, 0x04, 0x04, 0x06, 0x06, 0x08, 0x08,  // full, no frame start
        0xC7, 0x0A, 0x0A, 0x0C, 0x0C, 0xFE, 0x00, 0x05,  // partial: 5 bytes
    };
    EXPECT_EQ(cap.bytes(), expected);
    EXPECT_EQ(cap.packetCount(), 3u);
    EXPECT_EQ(cap.countedSinceTimestamp(), 3u);
    // All 3 + 16 = 19 trace bytes are used: 7 in each full packet and 5 in the partial one.
    EXPECT_EQ(cap.traceOffset(), 19u);
}

TEST(ParallelCapture, VerificationCountersWrapAfter250)
{
    // In verify mode a full packet holds 6 trace bytes and ends with a counter, here starting at
    // 249.
    ParallelCapture cap(stm_test::withLead({0xEE, 0xEE, 0xEE}, kFrame), ParallelOptions{true, 249});
    // 6 + 6 bytes, then a full packet of 6 (counter 1), then a partial packet with the last byte.
    cap.trace(12).skipCounter().traceRest();
    const Bytes& b = cap.bytes();
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[0], 0xA3);  // six trace bytes, the frame at index 3
    EXPECT_EQ(b[7], 249);
    EXPECT_EQ(b[8], 0xA7);
    EXPECT_EQ(b[15], 250);
    EXPECT_EQ(b[16], 0xA7);
    EXPECT_EQ(b[23], 1);  // 0 skipped
    EXPECT_EQ(b[24], 0xC7);
    EXPECT_EQ(b[31], 1);  // a partial packet carries its count, not a counter
    EXPECT_EQ(b[25], 0xFE);
}

// Trace packets, events, markers, timestamps and cookies are mixed on one 16-byte trace.
TEST(ParallelCapture, MarkersEventsTimestampsAndCookies)
{
    ParallelCapture cap(stm_test::withLead({}, kFrame));
    cap.marker().trace(7);
    cap.event(ProbeEvent::probe(11, 0, 0));
    cap.marker().partial(2);
    // Three packets so far: the marked trace packet, the event, and the marked partial packet.
    EXPECT_EQ(cap.countedSinceTimestamp(), 3u);
    cap.timestampSmall({3, 3, 0});
    EXPECT_EQ(cap.countedSinceTimestamp(), 0u);
    cap.flushCookie(0x5A);
    cap.timestampLarge(0x01020304050607);
    cap.packet({0x50, 1, 2, 3, 4, 5, 6, 7});  // an undefined type, counted
    cap.trace(7);
    const Bytes& b = cap.bytes();
    ASSERT_EQ(b.size(), 8u * 8);
    EXPECT_EQ(b[0], 0xE0);  // full with marker, frame at index 0
    EXPECT_EQ(slice(b, 8, 8), (Bytes{0x94, 0, 11, 0, 0, 0, 0, 0}));
    // The partial packet carries trace bytes 7 and 8 (0x06, 0x06), with its count of 2 in the last
    // byte.
    EXPECT_EQ(slice(b, 16, 8), (Bytes{0xD7, 0x06, 0x06, 0, 0, 0, 0, 2}));  // partial with marker
    // Small form, three deltas 3, 3, 0: 7-bit groups of 0x0183.
    EXPECT_EQ(slice(b, 24, 8), (Bytes{0x32, 0, 0, 0, 0, 0, 0x01, 0x83}));
    EXPECT_EQ(slice(b, 32, 8), (Bytes{0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x5A, 0x00}));
    EXPECT_EQ(slice(b, 40, 8), (Bytes{0x38, 1, 2, 3, 4, 5, 6, 7}));
    // The last packet holds trace bytes 9-15; no frame begins there, so its index nibble is 7.
    EXPECT_EQ(b[56], 0xA7);
    // 2 counts the undefined packet and the last trace packet, both written after the large
    // timestamp.
    EXPECT_EQ(cap.countedSinceTimestamp(), 2u);
    ASSERT_EQ(cap.events().size(), 3u);
    EXPECT_TRUE(cap.events()[0].marker);
    EXPECT_EQ(cap.events()[0].traceOffset, 0u);
    EXPECT_FALSE(cap.events()[1].marker);
    EXPECT_EQ(cap.events()[1].traceOffset, 7u);
    EXPECT_EQ(cap.events()[1].event.bytes[2], 11);
    // The partial packet's marker lies at offset 7, the same offset as the event before it.
    EXPECT_EQ(cap.events()[2].traceOffset, 7u);
}

// What a probe capture carries, read back by the hand reader below.
struct HandDecoded {
    // The trace bytes of all data packets or chunks, joined in order.
    Bytes trace;
    std::vector<size_t> frameStarts;  // trace offsets the packets name
    // The trace offset reached when each event packet or chunk was met.
    std::vector<size_t> eventOffsets;
    std::vector<size_t> markerOffsets;
    std::vector<std::pair<size_t, size_t>> ranges;  // (trace offset, bytes) of each data packet or chunk
    // The verification counter of each data packet or chunk, in order.
    std::vector<int> counters;
    size_t timestamps = 0;
    size_t cookies = 0;
    // Packets or chunks of a type the reader does not know.
    size_t undefined = 0;
};

// Parallel capture: 8-byte packets, a trailing part shorter than 8 not read.
HandDecoded readParallel(const Bytes& cap, bool verify)
{
    HandDecoded d;
    // off advances only while 8 bytes remain, so cap.size() - off never wraps below zero.
    for (size_t off = 0; 8 <= cap.size() - off; off += 8) {
        const uint8_t* p = &cap[off];
        const unsigned type = p[0] >> 4;
        const unsigned low = p[0] & 0xF;
        size_t n = 0;
        // 0xA is a full packet and 0xE a full packet with marker; in verify mode the last byte is
        // the counter, leaving 6 trace bytes.
        if (type == 0xA || type == 0xE) {
            n = verify ? 6 : 7;
            if (verify) d.counters.push_back(p[7]);
        } else if (type == 0xC || type == 0xD) {
            // A partial-type packet with this fixed pattern is a flush cookie and carries no trace
            // bytes.
            if (p[1] == 0x00 && p[2] == 0xDE && p[3] == 0xAD && p[4] == 0xBE && p[5] == 0xEF && p[7] == 0) {
                d.cookies++;
                continue;
            }
            n = p[7];
            EXPECT_LE(n, 6u);
        } else if (type == 0x3) {
            d.timestamps++;
            continue;
        } else if (type == 0x9) {
            d.eventOffsets.push_back(d.trace.size());
            continue;
        } else {
            d.undefined++;
            continue;
        }
        if (type == 0xE || type == 0xD) d.markerOffsets.push_back(d.trace.size());
        // The low nibble names where a frame starts in this packet; a value of n or more (7, or 6
        // in verify mode) names none.
        if (low < n) d.frameStarts.push_back(d.trace.size() + low);
        d.trace.insert(d.trace.end(), p + 1, p + 1 + n);
    }
    return d;
}

// Lists every frame start after the lead, assuming whole 16-byte frames follow it.
std::vector<size_t> allFrameStarts(const TraceBytes& t)
{
    std::vector<size_t> s;
    for (size_t f = t.firstFrame; f < t.bytes.size(); f += 16) s.push_back(f);
    return s;
}

// Several IDs in random runs, laid out in frames.
FrameBuilder randomFrames(std::mt19937& rng, int runs)
{
    // Each of the runs is 1-30 random bytes on one of four IDs, or about one in twelve is a
    // trigger instead.
    FrameBuilder fb;
    const uint8_t ids[] = {0x10, 0x11, 0x20, 0x21};
    for (int i = 0; i < runs; i++) {
        Bytes b(1 + rng() % 30);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        if (rng() % 12 == 0)
            fb.trigger();
        else
            fb.data(ids[rng() % 4], b);
    }
    return fb;
}

void expectStreams(const HandDecoded& d, const TraceBytes& t, const FrameBuilder& fb)
{
    // The decoded trace must match byte for byte before the frames after the lead are decoded and
    // checked against the builder's streams.
    ASSERT_EQ(d.trace, t.bytes);
    const Bytes frames(d.trace.begin() + static_cast<std::ptrdiff_t>(t.firstFrame), d.trace.end());
    const stm_test::FrameReadResult r = stm_test::readFrames(frames);
    EXPECT_TRUE(r.valid());
    EXPECT_EQ(r.streams, fb.streams());
}

TEST(ParallelCapture, HandReaderFindsTheTraceFrameStartsEventsAndCounters)
{
    // Even seeds use verify mode. Each seed uses a lead of 0-15 bytes and a counter start of
    // 0-250.
    for (uint32_t seed = 1; seed <= 48; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const bool verify = seed % 2 == 0;
        const FrameBuilder fb = randomFrames(rng, 40);
        Bytes lead(seed % 16, 0xEE);
        const TraceBytes t = stm_test::withLead(lead, fb.frames());
        ParallelCapture cap(t, ParallelOptions{verify, static_cast<uint8_t>(rng() % 251)});
        std::vector<size_t> eventsAt;
        std::vector<size_t> markersAt;
        // Trace lengths are clamped to what is left, so the loop ends with every trace byte sent.
        while (cap.traceOffset() < t.bytes.size()) {
            switch (rng() % 8) {
                case 0:
                    eventsAt.push_back(cap.traceOffset());
                    cap.event(ProbeEvent::statusChange(1, static_cast<uint32_t>(rng())));
                    break;
                case 1:
                    cap.timestampSmall({static_cast<uint8_t>(rng() % 128)});
                    break;
                case 2:
                    cap.flushCookie(static_cast<uint8_t>(rng()));
                    break;
                case 3:
                    markersAt.push_back(cap.traceOffset());
                    cap.marker().trace(std::min<size_t>(1 + rng() % 20, t.bytes.size() - cap.traceOffset()));
                    break;
                default:
                    cap.trace(std::min<size_t>(1 + rng() % 40, t.bytes.size() - cap.traceOffset()));
                    break;
            }
        }
        Bytes withTail = cap.bytes();
        // Three bytes are fewer than a packet, so the reader must stop before them.
        withTail.insert(withTail.end(), {0xA0, 1, 2});  // a trailing part is not read
        const HandDecoded d = readParallel(withTail, verify);
        expectStreams(d, t, fb);
        EXPECT_EQ(d.frameStarts, allFrameStarts(t));
        EXPECT_EQ(d.eventOffsets, eventsAt);
        EXPECT_EQ(d.markerOffsets, markersAt);
        for (size_t i = 1; i < d.counters.size(); i++)
            EXPECT_EQ(d.counters[i], (d.counters[i - 1] + 1) % 251);
        // events() records markers as well as events.
        EXPECT_EQ(cap.events().size(), eventsAt.size() + markersAt.size());
    }
}

// ---- HSST captures ----------------------------------------------------------

TEST(HsstCapture, FrameStartIndexHeader)
{
    // Worked example: for index 4 and s = 1, low = (4 + 1 + 1) % 4 = 2 and high = 4 / 4 = 1,
    // giving 0x22. The loop checks that the reader's formula inverts this for every index and s.
    EXPECT_EQ(stm_test::hsstIndexHeader(0, 0), 0x01);
    EXPECT_EQ(stm_test::hsstIndexHeader(3, 0), 0x00);
    EXPECT_EQ(stm_test::hsstIndexHeader(4, 1), 0x22);
    EXPECT_EQ(stm_test::hsstIndexHeader(15, 2), 0x62);
    for (size_t s = 0; s <= 2; s++) {
        for (unsigned idx = 0; idx < 16; idx++) {
            SCOPED_TRACE(testing::Message() << "s " << s << " index " << idx);
            const uint8_t h = stm_test::hsstIndexHeader(idx, s);
            EXPECT_EQ(h & 0x9C, 0);  // data chunk; no flush, marker or no-frame bit
            const unsigned low = h & 3;
            const unsigned high = (h >> 5) & 3;
            EXPECT_EQ((low + 3 + 4 - s) % 4 + 4 * high, idx);
        }
    }
}

TEST(HsstCapture, GoldenDataChunks)
{
    // The frame alone: a flush chunk of 16 bytes, frame at index 0.
    HsstCapture plain(stm_test::withLead({}, kFrame));
    // A flush chunk stores its trace count in byte 31, here 16.
    plain.traceRest();
    Bytes want(32, 0);
    want[0] = 0x05;  // index 0 with no tag or counter (0x01), flush bit
    for (size_t i = 0; i < 16; i++) want[1 + i] = kFrame[i];
    want[31] = 16;
    EXPECT_EQ(plain.bytes(), want);

    // With tag byte and counter on core 2: 'M', counter 250, s = 2.
    HsstCapture tagged(stm_test::withLead({}, kFrame), HsstOptions{true, 2, true, 250});
    // Core 2 tags with 'M'; the tag and counter take bytes 1-2, so trace starts at byte 3.
    tagged.traceRest();
    want.assign(32, 0);
    want[0] = 0x07;  // L = 3 for index 0 with s = 2, flush bit
    want[1] = 'M';
    want[2] = 250;
    for (size_t i = 0; i < 16; i++) want[3 + i] = kFrame[i];
    want[31] = 18;  // the trace bytes and the tag and counter bytes
    EXPECT_EQ(tagged.bytes(), want);

    // Two frames: a full data chunk of 31 bytes, then a flush chunk of one
    // byte in which no frame begins (bit 4).
    Bytes two = kFrame;
    two.insert(two.end(), kFrame.begin(), kFrame.end());
    HsstCapture full(stm_test::withLead({}, two));
    // 32 trace bytes do not fit one chunk: 31 go in a full chunk, and the last byte goes in a
    // flush chunk.
    full.marker().traceRest();
    ASSERT_EQ(full.chunkCount(), 2u);
    EXPECT_EQ(full.bytes()[0], 0x01 | 0x08);  // marker bit
    EXPECT_EQ(slice(full.bytes(), 1, 31), slice(two, 0, 31));
    // That single byte is 0xFE, the last byte of the second frame, and no frame starts in it.
    EXPECT_EQ(full.bytes()[32], stm_test::hsstIndexHeader(15, 0) | 0x10 | 0x04);
    EXPECT_EQ(full.bytes()[33], 0xFE);
    EXPECT_EQ(full.bytes()[63], 1);
}

TEST(HsstCapture, TagsCountersAndTheOtherChunks)
{
    Bytes three;
    for (int i = 0; i < 3; i++) three.insert(three.end(), kFrame.begin(), kFrame.end());
    // Tag byte without counter: core 30 tags with 'S', so a full chunk holds 30 trace bytes.
    HsstCapture core30(stm_test::withLead({}, three), HsstOptions{true, 30, false, 0});
    // wrongTag changes only the next chunk; the chunk after it is back to 'S'.
    core30.trace(30).wrongTag('M').trace(10).traceRest();
    EXPECT_EQ(core30.bytes()[1], 'S');
    EXPECT_EQ(core30.bytes()[33], 'M');
    EXPECT_EQ(core30.bytes()[65], 'S');

    Bytes four = three;
    four.insert(four.end(), kFrame.begin(), kFrame.end());
    HsstCapture counted(stm_test::withLead({}, four), HsstOptions{false, 1, true, 249});
    // The third chunk carries 3 instead of the 0 that would follow 250.
    counted.trace(30).trace(30).skipCounter(3).traceRest();
    EXPECT_EQ(counted.bytes()[1], 249);
    EXPECT_EQ(counted.bytes()[33], 250);
    EXPECT_EQ(counted.bytes()[65], 3);

    HsstCapture other(stm_test::withLead({}, kFrame));
    // The event chunk is filled with 0xAA except its header and the 8 event bytes at 4-11.
    other.event(ProbeEvent::trigger(true), 0xAA);
    other.timestampSmall({0x0102, 0xFFFF});
    other.timestampLarge({0x01020304050607, 1});
    other.flushAfterTrigger();
    const Bytes& b = other.bytes();
    ASSERT_EQ(b.size(), 4u * 32);
    Bytes ev(32, 0xAA);
    ev[0] = 0x80;
    ev[4] = 0x91;
    for (int i = 5; i < 12; i++) ev[i] = 0;
    EXPECT_EQ(slice(b, 0, 32), ev);
    Bytes small(32, 0);
    small[0] = 0x83;
    // The two 16-bit values are big-endian at bytes 1-4, with their count of 2 in byte 31.
    small[1] = 0x01;
    small[2] = 0x02;
    small[3] = 0xFF;
    small[4] = 0xFF;
    small[31] = 2;
    EXPECT_EQ(slice(b, 32, 32), small);
    Bytes large(32, 0);
    large[0] = 0x84;
    for (int i = 0; i < 7; i++) large[3 + i] = static_cast<uint8_t>(i + 1);
    large[16] = 1;
    large[31] = 2;
    EXPECT_EQ(slice(b, 64, 32), large);
    Bytes fat(32, 0);
    const uint8_t head[] = {0xC0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00};
    for (int i = 0; i < 8; i++) fat[i] = head[i];
    EXPECT_EQ(slice(b, 96, 32), fat);
    // No trace is sent in this test; all four chunks are non-data chunks.
    EXPECT_EQ(other.countedSinceTimestamp(), 1u);  // only the flush-after-trigger chunk since the timestamps
}

// HSST capture: 32-byte chunks; a frame start is named by the header index
// unless a chunk of fewer than 16 trace bytes sets bit 4.
HandDecoded readHsst(const Bytes& cap, bool tag, bool verify, uint8_t wantTag)
{
    HandDecoded d;
    // s is the number of bytes (tag, counter) that precede the trace in a data chunk.
    const size_t s = (tag ? 1 : 0) + (verify ? 1 : 0);
    // off stays at or below cap.size(), so the subtraction cannot wrap.
    for (size_t off = 0; 32 <= cap.size() - off; off += 32) {
        const uint8_t* c = &cap[off];
        if (c[0] == 0x80) {
            d.eventOffsets.push_back(d.trace.size());
            continue;
        }
        if (c[0] == 0x83 || c[0] == 0x84) {
            d.timestamps++;
            continue;
        }
        if (c[0] == 0xC0) {
            d.cookies++;
            continue;
        }
        // Every header from 0x80 up is a non-data chunk; 0x80, 0x83, 0x84 and 0xC0 are handled
        // above.
        if (c[0] >= 0x80) {
            d.undefined++;
            continue;
        }
        if (tag) {
            EXPECT_EQ(c[1], wantTag);
        }
        if (verify) d.counters.push_back(c[tag ? 2 : 1]);
        const size_t count = (c[0] & 0x04) ? c[31] : 31;
        // A flush count below s yields no trace instead of wrapping.
        const size_t n = count >= s ? count - s : 0;
        // Inverse of hsstIndexHeader. For example, header 0x07 with s = 2 gives (3 + 5) % 4 = 0.
        const unsigned index = ((c[0] & 3) + 3 + 4 - s) % 4 + 4 * ((c[0] >> 5) & 3);
        if (c[0] & 0x08) d.markerOffsets.push_back(d.trace.size());
        d.ranges.emplace_back(d.trace.size(), n);
        // Any 16 consecutive trace bytes past a lead of at most 15 include a frame start, so only
        // shorter chunks can set the no-frame bit.
        if (!(n < 16 && (c[0] & 0x10))) {
            EXPECT_LT(index, n);
            d.frameStarts.push_back(d.trace.size() + index);
        }
        d.trace.insert(d.trace.end(), c + 1 + s, c + 1 + s + n);
    }
    return d;
}

TEST(HsstCapture, HandReaderFindsTheTraceFrameStartsEventsAndCounters)
{
    for (uint32_t seed = 1; seed <= 48; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Tags on even seeds, core 31 on multiples of 3 and core 4 otherwise, and verify when seed
        // % 4 < 2.
        const HsstOptions opt{seed % 2 == 0, seed % 3 == 0 ? 31u : 4u, seed % 4 < 2,
                              static_cast<uint8_t>(rng() % 251)};
        const FrameBuilder fb = randomFrames(rng, 40);
        const TraceBytes t = stm_test::withLead(Bytes(seed % 16, 0xEE), fb.frames());
        HsstCapture cap(t, opt);
        std::vector<size_t> eventsAt;
        std::vector<size_t> markersAt;
        while (cap.traceOffset() < t.bytes.size()) {
            const size_t left = t.bytes.size() - cap.traceOffset();
            switch (rng() % 8) {
                case 0:
                    eventsAt.push_back(cap.traceOffset());
                    cap.event(ProbeEvent::probe(static_cast<uint8_t>(rng() % 12), 0, 0),
                              static_cast<uint8_t>(rng()));
                    break;
                case 1:
                    cap.timestampSmall({static_cast<uint16_t>(rng())});
                    break;
                case 2:
                    cap.flushAfterTrigger();
                    break;
                case 3:
                    markersAt.push_back(cap.traceOffset());
                    cap.marker().trace(std::min<size_t>(1 + rng() % 70, left));
                    break;
                case 4:
                    // A flush chunk of 0 to 30 - overhead() bytes, clamped to what is left; zero
                    // is possible.
                    cap.flushChunk(std::min<size_t>(rng() % (31 - cap.overhead()), left));
                    break;
                default:
                    cap.trace(std::min<size_t>(1 + rng() % 90, left));
                    break;
            }
        }
        Bytes withTail = cap.bytes();
        // 31 bytes are less than a chunk, so the reader must skip them.
        withTail.insert(withTail.end(), 31, 0x01);  // an incomplete chunk is not read
        // Cores from 30 up expect tag 'S'; lower cores expect 'M'.
        const HandDecoded d = readHsst(withTail, opt.tagByte, opt.verify, opt.core >= 30 ? 'S' : 'M');
        expectStreams(d, t, fb);
        // Each chunk in which a frame begins names the first such frame.
        std::vector<size_t> named;
        // For each data range, the first frame start inside it is the one the header must name.
        for (const auto& [from, n] : d.ranges) {
            for (size_t f : allFrameStarts(t)) {
                if (f >= from && f < from + n) {
                    named.push_back(f);
                    break;
                }
            }
        }
        EXPECT_EQ(d.frameStarts, named);
        EXPECT_EQ(d.eventOffsets, eventsAt);
        EXPECT_EQ(d.markerOffsets, markersAt);
        for (size_t i = 1; i < d.counters.size(); i++)
            EXPECT_EQ(d.counters[i], (d.counters[i - 1] + 1) % 251);
    }
}

// ---- separate-streams buffers ----------------------------------------------------

TEST(SeparateStreamsBuffer, GoldenBuffer)
{
    // Each block is a 4-byte little-endian length followed by its content: events, then one block
    // per stream, then timestamps.
    stm_test::SeparateStreamsBuffer buf(2);
    buf.discontinuity(3, 2).data(0, {0xA, 0xB, 0xC, 0xD}).data(1, {1, 2, 3});
    buf.delta(5, 129).absolute(0, 0x01020304050607);
    const Bytes want{
        0x0C, 0,    0,    0,                                   // block 0: one event entry
        0x03, 0,    0,    0,                                   //   position 3 (little-endian)
        0x94, 0,    0x0B, 0,    0x02, 0,   0,   0,             //   discontinuity, second-stream offset 2 (LE)
        0x04, 0,    0,    0,    0xA,  0xB, 0xC, 0xD,           // block 1: the first stream
        0x03, 0,    0,    0,    1,    2,   3,                  // block 2: the second stream
        0x0E, 0,    0,    0,                                   // block 3: timestamps
        0x05, 0x81, 0x01,                                      //   delta 5, 129 in LEB128
        0xFF, 0x00, 0x00, 0x96, 1,    2,   3,   4,   5, 6, 7,  //   absolute at the same position
    };
    EXPECT_EQ(buf.bytes(), want);
}

TEST(SeparateStreamsBuffer, TimestampPackets)
{
    const struct {
        const char* name;
        std::function<void(stm_test::SeparateStreamsBuffer&)> build;
        Bytes packets;
    } cases[] = {
        {"zero", [](auto& b) { b.delta(1, 0); }, {0x01, 0x00}},
        {"two groups", [](auto& b) { b.delta(2, 0x3FFF); }, {0x02, 0xFF, 0x7F}},
        {"64 bits",
         [](auto& b) { b.delta(3, ~uint64_t{0}); },
         {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"checked absolute",
         [](auto& b) { b.absoluteChecked(7, 1, 0x1122334455667788); },
         {0xFF, 0x00, 0x07, 0x96, 0, 0, 0, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {"as they stand",
         [](auto& b) {
             b.timestampBytes({0x01, 0x80, 0x80});
         },
         {0x01, 0x80, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stm_test::SeparateStreamsBuffer buf(1);
        c.build(buf);
        // With one stream, the event and stream blocks are empty; only the timestamp block's
        // length varies.
        Bytes want{0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c.packets.size()), 0, 0, 0};
        want.insert(want.end(), c.packets.begin(), c.packets.end());
        EXPECT_EQ(buf.bytes(), want);
    }
}

// ---- chunks -------------------------------------------------------------------

TEST(CaptureChunks, PiecesJoinToTheCaptureWithFirstAndLastMarked)
{
    Bytes cap(100);
    for (size_t i = 0; i < cap.size(); i++) cap[i] = static_cast<uint8_t>(i);
    // The cut points give pieces [0,0), [0,8), [8,8), [8,50), [50,100) and [100,100), so pieces 0,
    // 2 and 5 are empty.
    const auto at = stm_test::chunkAt(cap, {0, 8, 8, 50, 100});
    ASSERT_EQ(at.size(), 6u);
    Bytes joined;
    for (size_t i = 0; i < at.size(); i++) {
        EXPECT_EQ(at[i].first, i == 0);
        EXPECT_EQ(at[i].last, i == at.size() - 1);
        EXPECT_EQ(at[i].offset, joined.size());
        joined.insert(joined.end(), at[i].data.begin(), at[i].data.end());
    }
    EXPECT_EQ(joined, cap);
    EXPECT_TRUE(at[0].data.empty());
    EXPECT_TRUE(at[2].data.empty());
    EXPECT_TRUE(at[5].data.empty());

    // Cutting 100 bytes every 32 gives 32, 32, 32 and a last piece of 4 at offset 96.
    const auto every = stm_test::chunkEvery(cap, 32);
    ASSERT_EQ(every.size(), 4u);
    EXPECT_EQ(every[3].data.size(), 4u);
    EXPECT_EQ(every[3].offset, 96u);
    EXPECT_TRUE(every[0].first && !every[0].last && every[3].last);

    // An empty capture still gives one piece, marked both first and last.
    const auto one = stm_test::chunkEvery(Bytes{}, 8);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].first && one[0].last && one[0].data.empty());
}

}  // namespace
