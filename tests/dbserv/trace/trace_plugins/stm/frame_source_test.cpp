// Frame sources: probe captures built by the test tree's capture builder
// (from the capture tables alone) must give back the builder's frames and
// events, whole, split at every boundary the format allows, and byte by
// byte; hand-written packets and chunks pin the field rules and the
// problems in the data.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "dbserv/trace/trace_plugins/stm/coresight_frame_source.h"
#include "probe_timed_capture.h"
#include "stm_test_reformatter.h"

namespace {

using stm_decode_test::concat;
using stm_decode_test::pullFrames;
using stm_decode_test::RecordingReformatter;
using stm_decode_test::SourcedFrame;
using stm_test::FrameBuilder;
using stm_test::HsstCapture;
using stm_test::HsstOptions;
using stm_test::ParallelCapture;
using stm_test::ParallelOptions;
using stm_test::ProbeEvent;
using Bytes = std::vector<uint8_t>;

// A source with its recorder, fed chunk by chunk.
template <typename Source>
struct Rig {
    // Recorder handed to the source on every setup; its log, messages, events and probe codes are
    // what the tests compare against.
    RecordingReformatter r;
    // One source lives for the whole rig, so a half-built frame, queued events or pending
    // timestamps carry from one feed into the next; the split tests depend on that.
    Source src;
    // Passed as setup's third argument; the fourth stays false here, so tests that need both flags
    // on call setup directly.
    bool use_timestamps = false;
    // Passed to setup as its verify flag; it must match whether the capture was built with
    // verification counters.
    bool verify = false;
    // Every frame pulled so far, in order, across all feeds.
    std::vector<SourcedFrame> frames;

    // The source is reset once here and never again, so successive feeds are read as consecutive
    // chunks of one capture.
    Rig() { src.reset(); }
    void feed(const Bytes& data)
    {
        // Each feed points the source at a new buffer; the last argument is nullptr in every setup
        // call in these tests.
        src.setup(data.data(), static_cast<uint32_t>(data.size()), use_timestamps, false, &r, verify,
                  nullptr);
        // Pulls until the source has no complete frame left in this chunk; the tests expect a
        // partial frame to stay inside the source for the next feed.
        auto got = pullFrames(src);
        frames.insert(frames.end(), got.begin(), got.end());
    }
    // The bytes of all frames joined, for comparison with the builder's frame bytes.
    Bytes bytes() const { return concat(frames); }
};

// The on-chip source takes raw 16-byte frames through set_data, with no recorder, timestamps or
// verification, and is pulled the same way.
struct EtbRig {
    ETB_CoreSight_Reformatter src;
    std::vector<SourcedFrame> frames;
    void feed(const Bytes& data)
    {
        src.set_data(data.data(), static_cast<uint32_t>(data.size()));
        auto got = pullFrames(src);
        frames.insert(frames.end(), got.begin(), got.end());
    }
};

// The operation line a delivered event gives in the recorder's log.
std::string expectedLine(const stm_test::PlacedEvent& pe)
{
    // A marker is logged as a frame start, whatever its bytes.
    if (pe.marker) return "frame start";
    const uint8_t* p = pe.event.bytes.data();
    // Bytes 4-7 read big-endian: the table event 90 00 00 03 12 34 56 78 gives 0x12345678 and the
    // line "status 3 0x12345678".
    uint32_t v = (uint32_t{p[4]} << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    // Subtypes 0, 3, 4, 5 and 9 are mapped, matching the table's headers 0x90, 0x93, 0x94, 0x95
    // and 0x99; any other subtype gives "?".
    switch (pe.event.subtype()) {
        case 0:
            return RecordingReformatter::fmt("status %d 0x%08x", p[3], v);
        case 3:
            // Only the low four bits of byte 3 name the register: 0xF4 in the table logs as
            // register 4.
            return RecordingReformatter::fmt("register %d 0x%08x", p[3] & 0xF, v);
        case 4:
            // Byte 2 is printed in decimal before the whole event in hex: 94 00 09 01 00 00 00 02
            // logs "probe 9 9400090100000002".
            return "probe " + std::to_string(p[2]) + " " + RecordingReformatter::hex(p);
        case 5:
            return "clock sync " + RecordingReformatter::hex(p);
        case 9:
            // %u prints the big-endian word from bytes 4-7 unsigned.
            return RecordingReformatter::fmt("probe code %u", v);
        default:
            return "?";
    }
}

// Random frames of 2-3 IDs after a lead of 0-15 bytes.
stm_test::TraceBytes randomTrace(std::mt19937& rng, FrameBuilder& fb)
{
    // Each run of data gets one of three stream IDs at random.
    uint8_t ids[3] = {0x10, 0x22, 0x31};
    // 4 to 15 runs of 1 to 40 random bytes each.
    int runs = 4 + static_cast<int>(rng() % 12);
    for (int i = 0; i < runs; i++) {
        Bytes b(1 + rng() % 40);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        fb.data(ids[rng() % 3], b);
    }
    // 0 to 15 filler bytes before the first frame; withLead records where that frame begins, in
    // firstFrame.
    Bytes lead(rng() % 16, 0xEE);
    return stm_test::withLead(lead, fb.frames());
}

// The probe kind uses code 4, not 1 or 2, which the trace-start test shows discarding buffered
// frames; a discard would make the frames delivered differ from the builder's.
ProbeEvent benignEvent(std::mt19937& rng)
{
    switch (rng() % 5) {
        case 0:
            return ProbeEvent::statusChange(static_cast<uint8_t>(rng()), static_cast<uint32_t>(rng()));
        case 1:
            return ProbeEvent::registerInfo(static_cast<uint8_t>(rng() % 16), static_cast<uint32_t>(rng()));
        case 2:
            return ProbeEvent::probe(4, 0, static_cast<uint32_t>(rng()));
        case 3:
            return ProbeEvent::clockSync(rng() & 0xFFFFFF);
        default:
            return ProbeEvent::probeCode(3, static_cast<uint32_t>(rng()));
    }
}

// verify goes into the capture options and must match the rig's verify flag.
ParallelCapture randomParallel(std::mt19937& rng, FrameBuilder& fb, bool verify)
{
    stm_test::TraceBytes trace = randomTrace(rng, fb);
    size_t size = trace.bytes.size();
    // The second option is a random value from 0 to 250.
    ParallelCapture cap(trace, ParallelOptions{verify, static_cast<uint8_t>(rng() % 251)});
    // Random steps continue while more than 24 trace bytes are still unplaced; traceRest then puts
    // out the remainder, so every trace byte ends up in the capture.
    while (cap.traceOffset() + 24 < size) {
        switch (rng() % 6) {
            case 0:
                cap.event(benignEvent(rng));
                break;
            case 1:
                // A marker followed by 1 to 14 trace bytes, so markers land at varied offsets
                // inside frames.
                cap.marker().trace(1 + rng() % 14);
                break;
            case 2:
                cap.flushCookie(static_cast<uint8_t>(rng()));
                break;
            // Three of the six cases place plain trace, so trace outweighs the other steps.
            default:
                cap.trace(1 + rng() % 20);
                break;
        }
    }
    cap.traceRest();
    return cap;
}

// The recorder lines the placed events must produce, in placement order.
std::vector<std::string> expectedEvents(const std::vector<stm_test::PlacedEvent>& placed)
{
    std::vector<std::string> out;
    for (const auto& pe : placed) out.push_back(expectedLine(pe));
    return out;
}

// The sources must return the builder's frames in full, with nothing added or lost.
Bytes completeFrames(const FrameBuilder& fb)
{
    return fb.frames();
}

// ---- chunk-split invariance ------------------------------------------------------

TEST(FrameSources, ParallelCaptureGivesItsFramesAndEventsHoweverItIsSplit)
{
    // Fixed seed, so every run checks the same captures.
    std::mt19937 rng(20);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        FrameBuilder fb;
        // Odd rounds build and read with verification counters.
        bool verify = round % 2 == 1;
        ParallelCapture cap = randomParallel(rng, fb, verify);
        const Bytes& capture = cap.bytes();
        auto expected = expectedEvents(cap.events());

        Rig<Parallel_CoreSight_Reformatter> whole;
        whole.verify = verify;
        whole.feed(capture);
        EXPECT_EQ(whole.bytes(), completeFrames(fb));
        EXPECT_EQ(whole.r.events(), expected);
        // The streamed text is evaluated only when the check fails, and then messages has a first
        // element.
        EXPECT_TRUE(whole.r.messages.empty()) << whole.r.messages.front();

        // Packet by packet, and at random packet boundaries.
        Rig<Parallel_CoreSight_Reformatter> packets;
        packets.verify = verify;
        // 8-byte chunks: one parallel packet per feed.
        for (const auto& c : stm_test::chunkEvery(capture, 8)) packets.feed(c.data);
        EXPECT_EQ(packets.bytes(), whole.bytes());
        EXPECT_EQ(packets.r.events(), expected);

        std::vector<size_t> splits;
        // Splits start at 0 and step by 8 to 48 bytes, so every chunk holds whole packets.
        for (size_t at = 0; at < capture.size(); at += 8 * (1 + rng() % 6)) splits.push_back(at);
        Rig<Parallel_CoreSight_Reformatter> random;
        random.verify = verify;
        for (const auto& c : stm_test::chunkAt(capture, splits)) random.feed(c.data);
        EXPECT_EQ(random.bytes(), whole.bytes());
        EXPECT_EQ(random.r.events(), expected);
        // No split, however placed on packet boundaries, may produce a report.
        EXPECT_TRUE(random.r.messages.empty());
    }
}

TEST(FrameSources, ParallelDropsATrailingPartShorterThanAPacket)
{
    FrameBuilder fb;
    // 40 bytes of one ID, enough for several frames.
    fb.data(0x10, Bytes(40, 0x42));
    ParallelCapture cap(stm_test::withLead({}, fb.frames()));
    cap.traceRest();
    Bytes capture = cap.bytes();
    // Cut each packet in two: the first halves are dropped with the rest of
    // their call, so the source never sees a whole packet.
    Rig<Parallel_CoreSight_Reformatter> rig;
    for (size_t at = 0; at < capture.size(); at += 8) {
        // Each call gets bytes at to at+4 only.
        rig.feed(Bytes(capture.begin() + at, capture.begin() + at + 5));
    }
    // Nothing is delivered from fragments, and the source must not have assembled them into
    // packets.
    EXPECT_TRUE(rig.frames.empty());
    // Feeding the whole capture afterwards yields exactly the builder's frames, so the dropped
    // fragments left nothing behind.
    rig.feed(capture);
    EXPECT_EQ(rig.bytes(), fb.frames());
}

TEST(FrameSources, HsstCaptureGivesItsFramesAndEventsFedWholeByteByByteAndAtEverySplit)
{
    std::mt19937 rng(21);
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        FrameBuilder fb;
        stm_test::TraceBytes trace = randomTrace(rng, fb);
        // With tag and counter a chunk has 31 - 2 trace bytes; if the lead plus one frame would
        // not fit there, a 3-byte lead is used so the first frame, bytes 3 to 18, lies in the
        // first chunk.
        if (trace.firstFrame + 16 > 31 - 2) trace = stm_test::withLead(Bytes(3, 0xEE), fb.frames());
        HsstOptions opt;
        // Tag byte on even rounds, core 31 on every third round, verification on rounds 2 and 3 of
        // each four, so the option combinations vary.
        opt.tagByte = round % 2 == 0;
        opt.core = round % 3 == 0 ? 31 : 2;
        opt.verify = round % 4 >= 2;
        HsstCapture cap(trace, opt);
        // Random steps continue while more than 64 trace bytes remain.
        while (cap.traceOffset() + 64 < trace.bytes.size()) {
            switch (rng() % 5) {
                case 0:
                    cap.event(benignEvent(rng), static_cast<uint8_t>(rng()));
                    break;
                case 1:
                    // A marker followed by one chunk's worth of trace: 31 bytes less what the tag
                    // and counter take.
                    cap.marker().trace(31 - cap.overhead());
                    break;
                case 2:
                    // A flush chunk of 1 up to 30 - overhead trace bytes.
                    cap.flushChunk(1 + rng() % (30 - cap.overhead()));
                    break;
                case 3:
                    cap.flushAfterTrigger();
                    break;
                default:
                    cap.trace(31 - cap.overhead());
                    break;
            }
        }
        cap.traceRest();
        const Bytes& capture = cap.bytes();
        auto expected = expectedEvents(cap.events());
        // Each chunking gets a fresh rig, so every split is read from a clean source; the lambda
        // returns the frame bytes for comparison.
        auto run = [&](const std::vector<stm_test::CaptureChunk>& chunks) {
            Rig<HSST_CoreSight_Reformatter> rig;
            // Tag 'S' for cores 30 and above, 'M' otherwise, 0 when chunks carry no tag; it
            // matches the tag the capture writes, as the table case with the other core's tag
            // shows it must.
            rig.r.set_hsst_tag(opt.tagByte ? (opt.core >= 30 ? 'S' : 'M') : 0);
            // Short chunks may hold the first frame start; bit 4 tells.
            rig.r.set_hsst_frame_start_bit(true);
            rig.verify = opt.verify;
            for (const auto& c : chunks) rig.feed(c.data);
            EXPECT_EQ(rig.r.events(), expected);
            EXPECT_TRUE(rig.r.messages.empty()) << rig.r.messages.front();
            return rig.bytes();
        };
        // No split points: one chunk holding the whole capture.
        Bytes whole = run(stm_test::chunkAt(capture, {}));
        EXPECT_EQ(whole, fb.frames());
        // One byte per feed.
        EXPECT_EQ(run(stm_test::chunkEvery(capture, 1)), whole);
        // One split per run, stepping by 1 to 5 bytes, so offsets inside chunks are tried as well
        // as chunk boundaries.
        for (size_t at = 1; at < capture.size(); at += 1 + rng() % 5) {
            EXPECT_EQ(run(stm_test::chunkAt(capture, {at})), whole) << "split at " << at;
        }
    }
}

TEST(FrameSources, OnChipFramesAtEverySplitPoint)
{
    FrameBuilder fb;
    // Two IDs, a trigger and a short run; the capture is the builder's whole frames.
    fb.data(0x10, Bytes(50, 0x11)).data(0x20, Bytes(33, 0x22)).trigger(5).data(0x10, {1, 2, 3});
    Bytes capture = fb.frames();
    // at goes up to capture.size() inclusive, so splits at both ends are tried too.
    for (size_t at = 0; at <= capture.size(); at++) {
        EtbRig rig;
        for (const auto& c : stm_test::chunkAt(capture, {at})) rig.feed(c.data);
        EXPECT_EQ(concat(rig.frames), capture) << "split at " << at;
    }
    EtbRig bytes;
    for (const auto& c : stm_test::chunkEvery(capture, 1)) bytes.feed(c.data);
    EXPECT_EQ(concat(bytes.frames), capture);
    // One frame per 16 bytes even when fed a byte at a time: the source keeps partial frames
    // across calls.
    EXPECT_EQ(bytes.frames.size(), capture.size() / 16);
}

TEST(FrameSources, OnChipFortyBytesGiveTwoFramesAndHoldEight)
{
    Bytes capture(48);
    // Bytes 0 to 47, so each value shows its own offset.
    for (size_t i = 0; i < capture.size(); i++) capture[i] = static_cast<uint8_t>(i);
    EtbRig rig;
    // 40 bytes: two whole frames (32 bytes) and 8 held back.
    rig.feed(Bytes(capture.begin(), capture.begin() + 40));
    ASSERT_EQ(rig.frames.size(), 2u);
    // The second frame's raw offset is 16, its start in the input.
    EXPECT_EQ(rig.frames[1].raw_offset, 16u);
    // The 8 held bytes plus these 8 make the third frame.
    rig.feed(Bytes(capture.begin() + 40, capture.end()));
    ASSERT_EQ(rig.frames.size(), 3u);
    EXPECT_EQ(concat(rig.frames), capture);
    EXPECT_TRUE(rig.frames[2].timestamps.empty());  // on-chip frames carry none
}

// ---- whole frames handed over in place ------------------------------------------------

// A frame handed over by take_whole_frames (its end is 15 by contract and
// only the current frame's can be asked; it has no raw offset of its own).
constexpr uint32_t kTakenInPlace = 0xFFFFFFFF;

// The frames of chunks as a block path reads them: whole frames taken in
// place (up to a random number) wherever the source hands them over, the
// others pulled one at a time with their end and raw offset.
template <typename Source>
std::vector<SourcedFrame> takeAndPull(Source& src, RecordingReformatter& r,
                                      const std::vector<stm_test::CaptureChunk>& chunks, std::mt19937& rng)
{
    // A frame taken in place has no raw offset of its own; it is marked with kTakenInPlace so the
    // comparison skips it.
    std::vector<SourcedFrame> out;
    for (const auto& c : chunks) {
        // Each chunk re-points the source; timestamps and verification stay off.
        src.setup(c.data.data(), static_cast<uint32_t>(c.data.size()), false, false, &r, false, nullptr);
        for (;;) {
            const uint8_t* f = nullptr;
            // Two times in three, take 1 to 40 whole frames in place; otherwise k is 0 and a frame
            // is pulled below.
            const uint32_t k = rng() % 3 != 0 ? src.take_whole_frames(&f, 1 + rng() % 40) : 0;
            for (uint32_t j = 0; j < k; j++) {
                SourcedFrame sf;
                // The k frames lie back to back at f, 16 bytes each.
                sf.bytes.assign(f + 16 * j, f + 16 * j + 16);
                sf.raw_offset = kTakenInPlace;
                // The last one is the current frame, whose end can be asked.
                if (j + 1 == k) sf.end = src.get_frame_end();
                out.push_back(sf);
            }
            if (k > 0) {
                // The current frame (the source keeps it, e.g. for a
                // snapshot) is the last one handed over.
                const uint8_t* cur = nullptr;
                uint64_t* cur_ts = nullptr;
                // current_frame must point at the same bytes as the last frame handed over.
                src.current_frame(&cur, &cur_ts);
                EXPECT_EQ(Bytes(cur, cur + 16), out.back().bytes);
            }
            // After taking, loop again rather than pulling, so the next choice between taking and
            // pulling is again random.
            if (k > 0) continue;
            SourcedFrame sf;
            // A false return means the chunk has no complete frame left, which ends this chunk; a
            // take that returns 0 also falls through to this pull.
            if (!pullFrame(src, &sf)) break;
            out.push_back(sf);
        }
    }
    return out;
}

// The frames of a probe capture taken in place and pulled in turn are those
// that pulling alone gives, and so are the ends and raw offsets of the
// pulled ones and the events and messages delivered, however the capture is
// split.
TEST(FrameSources, FramesTakenInPlaceLeaveThePulledFramesAsPullingAloneGivesThem)
{
    std::mt19937 rng(22);
    // Counts frames taken in place over all rounds, checked at the end.
    size_t taken = 0;
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        // Odd rounds HSST, even rounds parallel.
        const bool hsst = round % 2 == 1;
        // Now and then a trace packet or chunk whose frame start may not be
        // at a frame boundary: the source reports it and resynchronises.
        // Long enough for the ring to go round several times.
        FrameBuilder fb;
        const uint8_t ids[3] = {0x10, 0x22, 0x31};
        // 40 to 79 runs of 1 to 60 bytes, enough for many frames per capture.
        for (int i = 0, runs = 40 + static_cast<int>(rng() % 40); i < runs; i++) {
            Bytes b(1 + rng() % 60);
            for (auto& x : b) x = static_cast<uint8_t>(rng());
            fb.data(ids[rng() % 3], b);
        }
        stm_test::TraceBytes trace = stm_test::withLead(Bytes(rng() % 16, 0xEE), fb.frames());
        Bytes capture;
        if (hsst) {
            // Default options leave 31 trace bytes per chunk; a lead that would push the first
            // frame past the first chunk is replaced by 3 bytes.
            if (trace.firstFrame + 16 > 31) trace = stm_test::withLead(Bytes(3, 0xEE), fb.frames());
            HsstCapture cap(trace, HsstOptions{});
            while (cap.traceOffset() + 64 < trace.bytes.size()) {
                if (rng() % 32 == 0) cap.event(benignEvent(rng), 0);
                if (rng() % 32 == 0) cap.marker();
                if (rng() % 32 == 0) cap.flushChunk(1 + rng() % 30);
                if (rng() % 8 == 0) {
                    std::array<uint8_t, 32> c{};
                    for (auto& b : c) b = static_cast<uint8_t>(rng());
                    // A random chunk whose header carries a random start index, so its start can
                    // fall off a frame boundary.
                    c[0] = stm_test::hsstIndexHeader(rng() % 16, 0);
                    cap.chunk(c);
                }
                // A full chunk of trace after every step.
                cap.trace(31);
            }
            cap.traceRest();
            capture = cap.bytes();
        } else {
            ParallelCapture cap(trace);
            while (cap.traceOffset() + 24 < trace.bytes.size()) {
                if (rng() % 32 == 0) cap.event(benignEvent(rng));
                if (rng() % 32 == 0) cap.marker();
                // A partial packet of 0 to 6 bytes, within the limit the problems table sets.
                if (rng() % 32 == 0) cap.partial(rng() % 7);
                if (rng() % 16 == 0) {
                    std::array<uint8_t, 8> p{};
                    for (auto& b : p) b = static_cast<uint8_t>(rng());
                    // A trace packet with a random start index in the low four bits, read as
                    // ParallelFrameStartIndex reads them.
                    p[0] = static_cast<uint8_t>(0xA0 | (rng() % 16));
                    cap.packet(p);
                }
                cap.trace(1 + rng() % 20);
            }
            cap.traceRest();
            capture = cap.bytes();
        }
        // Splits fall on chunk or packet boundaries only.
        const size_t unit = hsst ? 32 : 8;
        std::vector<size_t> splits;
        for (size_t at = 0; at < capture.size(); at += unit * (1 + rng() % 40)) splits.push_back(at);
        const auto chunks = stm_test::chunkAt(capture, splits);
        // The same chunks go to a source that is only pulled and to one that is taken from and
        // pulled; each has its own recorder so their logs can be compared.
        auto run = [&](auto& src, auto& mixed_src) {
            // (Short HSST chunks may hold the first frame start; bit 4 tells.)
            RecordingReformatter pr;
            pr.set_hsst_frame_start_bit(hsst);
            src.reset();
            std::vector<SourcedFrame> pulled;
            for (const auto& c : chunks) {
                src.setup(c.data.data(), static_cast<uint32_t>(c.data.size()), false, false, &pr, false,
                          nullptr);
                auto got = pullFrames(src);
                pulled.insert(pulled.end(), got.begin(), got.end());
            }
            RecordingReformatter mr;
            mr.set_hsst_frame_start_bit(hsst);
            mixed_src.reset();
            // takeAndPull shares rng, so the mix of taking and pulling changes between rounds.
            const auto mixed = takeAndPull(mixed_src, mr, chunks, rng);
            EXPECT_EQ(concat(mixed), concat(pulled));
            ASSERT_EQ(mixed.size(), pulled.size());
            for (size_t i = 0; i < mixed.size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(mixed[i].end, pulled[i].end);
                // Frames taken in place are only counted; their raw offset is the sentinel.
                if (mixed[i].raw_offset == kTakenInPlace)
                    taken++;
                else
                    EXPECT_EQ(mixed[i].raw_offset, pulled[i].raw_offset);
            }
            // Events and messages must match too, so taking frames in place must not skip event
            // delivery or problem reports.
            EXPECT_EQ(mr.events(), pr.events());
            EXPECT_EQ(mr.messages, pr.messages);
        };
        if (hsst) {
            HSST_CoreSight_Reformatter a;
            HSST_CoreSight_Reformatter b;
            run(a, b);
        } else {
            Parallel_CoreSight_Reformatter a;
            Parallel_CoreSight_Reformatter b;
            run(a, b);
        }
    }
    EXPECT_GT(taken, 2000u);  // the frames were handed over in place, not pulled
}

// ---- parallel packets by hand -----------------------------------------------------

Bytes seq(uint8_t from, size_t n)
{
    // Bytes from, from+1, and so on, n long; values wrap past 255 through the cast.
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// An 8-byte parallel packet: header then payload, zero-padded; a payload longer than 7 bytes is
// cut.
Bytes packet(uint8_t header, const Bytes& payload7)
{
    Bytes p{header};
    p.insert(p.end(), payload7.begin(), payload7.end());
    p.resize(8, 0);
    return p;
}

// Concatenates the parts in order.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FrameSources, ParallelFrameStartIndex)
{
    // Index 7 starts no frame; index 3 starts one at the packet's fourth byte.
    Rig<Parallel_CoreSight_Reformatter> rig;
    // The first packet, index 7, starts nothing, so its bytes 0x80-0x86 are dropped; the frame is
    // 3-6 from the second packet, 7-13 from the third and 14-18 from the fourth.
    rig.feed(join({packet(0xA7, seq(0x80, 7)), packet(0xA3, seq(0, 7)), packet(0xA7, seq(7, 7)),
                   packet(0xA7, seq(14, 7))}));
    ASSERT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(rig.frames[0].bytes, seq(3, 16));
    EXPECT_EQ(rig.frames[0].raw_offset, 8u + 1u);  // the packet's offset plus one
    // No events or markers are in this capture, so nothing is logged.
    EXPECT_TRUE(rig.r.log.empty());
}

TEST(FrameSources, ParallelPacketProblemsTable)
{
    // A start packet with index 0: its trace bytes 0-6 open a frame.
    const Bytes start = packet(0xA0, seq(0, 7));
    // Each case lists its packets, the messages expected and the first frame when one completes;
    // in the first and sixth cases the start, a 0xA7 packet and a 2-byte partial give 7 + 7 + 2 =
    // 16 bytes exactly.
    const struct {
        const char* name;
        Bytes packets;
        std::vector<std::string> messages;
        Bytes frameBytes;  // the first frame, when one is complete
    } cases[] = {
        {"flush cookie with byte 6 set",
         join({start, Bytes{0xC0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0x55, 0}, packet(0xA7, seq(7, 7)),
               packet(0xC7, {14, 15, 0, 0, 0, 0, 2})}),
         {},
         seq(0, 16)},
        {"partial count above 6",
         join({start, packet(0xC7, {7, 8, 9, 10, 11, 12, 200})}),
         {"69 Invalid partial packet. 200 is too many bytes."},
         {}},
        {"partial count 7 (the count byte itself would be a trace byte)",
         join({start, packet(0xC7, {7, 8, 9, 10, 11, 12, 7})}),
         {"69 Invalid partial packet. 7 is too many bytes."},
         {}},
        {"a cookie with byte 7 set is a partial packet (here starting a misaligned frame)",
         join({start, Bytes{0xC0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0x55, 2}}),
         {"69 Misaligned frame start in FSP_CoreSight_Reformatter::extract_bytes()"},
         {}},
        {"undefined type",
         join({start, packet(0x57, seq(7, 7))}),
         {"69 Unexpected packet type 0x5 in FSP_CoreSight_Reformatter::extract_frame()"},
         {}},
        {"timestamps ignored when off",
         join({start, packet(0x32, {0, 0, 0, 0, 0, 1, 0x83}), packet(0xA7, seq(7, 7)),
               packet(0xC7, {14, 15, 0, 0, 0, 0, 2})}),
         {},
         seq(0, 16)},
        {"misaligned second start",
         join({start, packet(0xA2, seq(7, 7))}),
         {"69 Misaligned frame start in FSP_CoreSight_Reformatter::extract_bytes()"},
         {}},
    };
    // Each case is fed in one call to a fresh rig.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<Parallel_CoreSight_Reformatter> rig;
        rig.feed(c.packets);
        EXPECT_EQ(rig.r.messages, c.messages);
        // An empty frameBytes means no frame may be delivered at all.
        if (c.frameBytes.empty()) {
            EXPECT_TRUE(rig.frames.empty());
        } else {
            ASSERT_EQ(rig.frames.size(), 1u);
            EXPECT_EQ(rig.frames[0].bytes, c.frameBytes);
        }
    }
}

TEST(FrameSources, MisalignedStartResynchronisesOnTheNextStart)
{
    Rig<Parallel_CoreSight_Reformatter> rig;
    // The start at index 2 of the second packet would open a frame 9 bytes in, where the frame
    // begun at 0 needs 16; that is reported once, the trace up to the next start (index 1 of the
    // 0x40 run) is dropped and the frame 0x41-0x50 follows.
    rig.feed(join({packet(0xA0, seq(0, 7)), packet(0xA2, seq(7, 7)), packet(0xA7, seq(14, 7)),
                   packet(0xA1, seq(0x40, 7)), packet(0xA7, seq(0x47, 7)), packet(0xA7, seq(0x4E, 7))}));
    // Exactly one protocol error for the one misaligned start.
    EXPECT_EQ(rig.r.protocol_errors, 1);
    ASSERT_EQ(rig.r.messages.size(), 1u);
    ASSERT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(rig.frames[0].bytes, seq(0x41, 16));
}

TEST(FrameSources, VerificationCounterMismatchIsReportedAndTheNewValueKept)
{
    Rig<Parallel_CoreSight_Reformatter> rig;
    rig.verify = true;
    // With verification the seventh payload byte is the counter and six trace bytes remain; 249,
    // 250, 0 pass, the jump from 0 to 5 is reported, and 6 passes because 5 was kept.
    rig.feed(join({packet(0xA0, {0, 1, 2, 3, 4, 5, 249}), packet(0xA6, {6, 7, 8, 9, 10, 11, 250}),
                   packet(0xA6, {12, 13, 14, 15, 16, 17, 0}), packet(0xA6, {18, 19, 20, 21, 22, 23, 5}),
                   packet(0xA6, {24, 25, 26, 27, 28, 29, 6})}));
    EXPECT_EQ(rig.r.messages,
              std::vector<std::string>{
                  "69 FSP_CoreSight_Reformatter::verify_packet() error. Verification counter mismatch"});
    ASSERT_EQ(rig.frames.size(), 1u);
    // The trace is kept despite the mismatch: the first three packets give bytes 0-15.
    EXPECT_EQ(rig.frames[0].bytes, seq(0, 16));
}

// ---- timestamps (probe timestamps on) ---------------------------------------------

TEST(FrameSources, SmallTimestampDeltasGoToTheFirstByteOfEachPacket)
{
    // Bits 2-0 = 2 and bytes ... 01 83: the deltas 3, 3 and 0.
    Rig<Parallel_CoreSight_Reformatter> rig;
    // Probe timestamps on: a complete frame waits for the timestamp packet covering its packets.
    rig.use_timestamps = true;
    // Three packets: 7 + 7 + 2 = 16 bytes.
    rig.feed(join({packet(0xA0, seq(0, 7)), packet(0xA7, seq(7, 7)), packet(0xC7, {14, 15, 0, 0, 0, 0, 2})}));
    EXPECT_TRUE(rig.frames.empty());  // complete, but waiting for its timestamp
    // Header 0x32 asks for three deltas; 0x0183 splits into the 7-bit groups 3, 3 and 0.
    rig.feed(packet(0x32, {0, 0, 0, 0, 0, 0x01, 0x83}));
    ASSERT_EQ(rig.frames.size(), 1u);
    // Each delta lands on the first byte of its packet, frame bytes 0, 7 and 14; every other byte
    // stays 0.
    std::vector<uint64_t> ts(16, 0);
    ts[0] = 3;
    ts[7] = 3;
    ts[14] = 0;
    EXPECT_EQ(rig.frames[0].timestamps, ts);
    EXPECT_TRUE(rig.r.messages.empty());
}

TEST(FrameSources, MoreDeltasThanPacketsBeforeAndAfterTheFirstTimestamp)
{
    const Bytes two = join({packet(0xA0, seq(0, 7)), packet(0xA7, seq(7, 7))});
    // Deltas 1, 2, 3 (7-bit groups, least significant first).
    uint64_t v = 1 | (2u << 7) | (3u << 14);
    Bytes ts3 = packet(0x32, {0, 0, 0, 0, static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v)});
    Rig<Parallel_CoreSight_Reformatter> rig;
    rig.use_timestamps = true;
    // Two packets then three deltas, before any earlier timestamp.
    rig.feed(join({two, ts3}));
    EXPECT_TRUE(rig.r.messages.empty());  // before the first: the last two deltas are used
    // Three packets (7 + 7 + 4 bytes, ending at 31) complete frames 0-15 and 16-31; this stamp's
    // first delta, 1, goes to the packet starting at byte 14.
    rig.feed(join(
        {packet(0xA7, seq(14, 7)), packet(0xA7, seq(21, 7)), packet(0xC7, {28, 29, 30, 31, 0, 0, 4}), ts3}));
    // Frame 0's bytes 0 and 7 got 2 and 3, the last two deltas of the first stamp.
    ASSERT_EQ(rig.frames.size(), 2u);
    EXPECT_EQ(rig.frames[0].timestamps[0], 2u);
    EXPECT_EQ(rig.frames[0].timestamps[7], 3u);
    EXPECT_EQ(rig.frames[0].timestamps[14], 1u);
    // Three packets and three deltas now: no message.
    EXPECT_TRUE(rig.r.messages.empty());
    // Two packets then three deltas after the first timestamp: now the mismatch is reported.
    rig.feed(join({packet(0xA7, seq(32, 7)), packet(0xA7, seq(39, 7)), ts3}));
    EXPECT_EQ(rig.r.messages,
              std::vector<std::string>{"69 Got timestamp with the wrong number of sch packets before it in "
                                       "FSP_CoreSight_Reformatter::extract_timestamp()"});
}

TEST(FrameSources, PacketsWaitingInVainForATimestampNeverOverflowTheRing)
{
    Rig<Parallel_CoreSight_Reformatter> rig;
    rig.use_timestamps = true;
    // One start packet and 200 more trace packets, 1407 bytes, with no timestamp packet at all.
    Bytes capture = packet(0xA0, seq(0, 7));
    for (int i = 0; i < 200; i++)
        capture = join({capture, packet(0xA7, seq(static_cast<uint8_t>(7 * i + 7), 7))});
    // Every frame waits for a timestamp that never comes.
    rig.feed(capture);
    EXPECT_TRUE(rig.frames.empty());
    int overflow = 0;
    for (const auto& m : rig.r.messages) {
        // Counts messages that contain the limit text anywhere.
        if (m.find("bytes_available greater than MAX_CORESIGHT_FRAME_BUF_SIZE") != std::string::npos)
            overflow++;
    }
    // The source must report the limit at least once rather than take in more.
    EXPECT_GE(overflow, 1);
}

// ---- events --------------------------------------------------------------------------

TEST(FrameSources, AnEventInMidFrameIsDeliveredOnlyAfterItsPositionIsPassed)
{
    Rig<Parallel_CoreSight_Reformatter> rig;
    // The status event comes after 21 trace bytes, so it belongs inside the second frame.
    Bytes capture = join({packet(0xA0, seq(0, 7)), packet(0xA7, seq(7, 7)), packet(0xA7, seq(14, 7)),
                          packet(0x90, {0, 0, 7, 0, 0, 0, 1}),  // at ring offset 21: inside frame 2
                          packet(0xA7, seq(21, 7)), packet(0xA7, seq(28, 7)), packet(0xA7, seq(35, 7)),
                          packet(0xA7, seq(42, 7))});
    // Set up directly so frames are pulled one by one and the log checked between calls.
    rig.src.setup(capture.data(), static_cast<uint32_t>(capture.size()), false, false, &rig.r, false,
                  nullptr);
    const uint8_t* f = nullptr;
    uint64_t* ts = nullptr;
    uint32_t raw = 0;
    // Frame 1, bytes 0-15: the event at 21 is not yet due.
    rig.src.GetNextCoresightFrame(&f, &ts, &raw);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(rig.r.log.empty());
    rig.src.GetNextCoresightFrame(&f, &ts, &raw);  // frame 2 begins at 16; the event sits at 21
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(rig.r.log.empty());
    // Counts are measured from the current frame's start at 16: 4 reaches offset 20, 5 reaches 21.
    ASSERT_FALSE(rig.src.advance_injected_data(0, false));  // a count of 0 is an empty range
    EXPECT_TRUE(rig.r.log.empty());
    ASSERT_FALSE(rig.src.advance_injected_data(4, false));  // up to offset 20
    EXPECT_TRUE(rig.r.log.empty());
    ASSERT_FALSE(rig.src.advance_injected_data(5, false));  // 21 passed
    EXPECT_EQ(rig.r.log, std::vector<std::string>{"status 7 0x00000001"});
}

TEST(FrameSources, TraceStartAndAutotuneDiscardTheBufferedFrames)
{
    for (uint8_t code : {uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(static_cast<int>(code));
        Rig<Parallel_CoreSight_Reformatter> rig;
        // Code 1 and code 2 are each checked in a fresh rig.
        ProbeEvent e = ProbeEvent::probe(code, code == 2 ? 6 : 0, 0);
        Bytes ev(e.bytes.begin(), e.bytes.end());
        // The event comes after 14 bytes, then 7 more and a start at index 2 of the next packet,
        // trace offset 23; had bytes 0-20 been kept, a start there would be misaligned, since a
        // frame begun at 0 next starts at 16, so the empty message list shows the discard.
        rig.feed(join({packet(0xA0, seq(0, 7)), packet(0xA7, seq(7, 7)), ev, packet(0xA7, seq(14, 7)),
                       packet(0xA2, seq(0x50, 7)), packet(0xA7, seq(0x57, 7)), packet(0xA7, seq(0x5E, 7))}));
        ASSERT_EQ(rig.frames.size(), 1u);
        EXPECT_EQ(rig.frames[0].bytes, seq(0x52, 16));
        EXPECT_TRUE(rig.r.messages.empty());
        // The probe event itself is still delivered.
        EXPECT_EQ(rig.r.events().size(), 1u);
    }
}

TEST(FrameSources, EventFloodIsDeliveredInOrderWithABoundedQueue)
{
    Rig<Parallel_CoreSight_Reformatter> rig;
    // 21 trace bytes: one frame and 5 bytes left over.
    Bytes capture = join({packet(0xA0, seq(0, 7)), packet(0xA7, seq(7, 7)), packet(0xA7, seq(14, 7))});
    // 5000 more events than the queue limit, all after the trace.
    const size_t n = kMaxQueuedInjectedData + 5000;
    for (size_t i = 0; i < n; i++) {
        ProbeEvent e = ProbeEvent::registerInfo(1, static_cast<uint32_t>(i));
        capture.insert(capture.end(), e.bytes.begin(), e.bytes.end());
    }
    rig.src.setup(capture.data(), static_cast<uint32_t>(capture.size()), false, false, &rig.r, false,
                  nullptr);
    const uint8_t* f = nullptr;
    uint64_t* ts = nullptr;
    uint32_t raw = 0;
    rig.src.GetNextCoresightFrame(&f, &ts, &raw);
    ASSERT_NE(f, nullptr);
    rig.src.GetNextCoresightFrame(&f, &ts, &raw);
    // The second call finds no complete frame, yet by then all events are delivered in order and
    // none stay queued.
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(rig.r.log.size(), n);
    EXPECT_EQ(rig.r.log.front(), "register 1 0x00000000");
    EXPECT_EQ(rig.r.log.back(), RecordingReformatter::fmt("register 1 0x%08x", static_cast<uint32_t>(n - 1)));
    // The queue ends empty however many events came through.
    EXPECT_EQ(rig.src.queued_events(), 0u);
}

TEST(FrameSources, EventDeliveryTable)
{
    // Each case gives an event, the log lines it should produce and how many probe-code pairs it
    // should record.
    const struct {
        Bytes event;
        std::vector<std::string> log;
        size_t probeCodes;
    } cases[] = {
        {{0x90, 0, 0, 3, 0x12, 0x34, 0x56, 0x78}, {"status 3 0x12345678"}, 0},
        {{0x91, 0, 0, 0, 0, 0, 0, 0}, {"trigger external"}, 0},
        {{0x91, 0, 0, 0, 0, 0, 0, 1}, {"trigger"}, 0},
        {{0x92, 0, 0, 0x25, 0, 0, 0, 9}, {"status2 37 0x00000009", "register 5 0x00000009"}, 0},
        {{0x93, 0, 0, 0xF4, 0, 0, 1, 0}, {"register 4 0x00000100"}, 0},
        {{0x94, 0, 9, 1, 0, 0, 0, 2}, {"probe 9 9400090100000002"}, 0},
        {{0x95, 0, 0, 0, 0, 0, 0, 7}, {"clock sync 9500000000000007"}, 0},
        {{0x99, 0, 0, 1, 0, 0, 0, 5}, {}, 1},
        {{0x99, 0, 0, 3, 0, 0, 0, 5}, {"probe code 5"}, 0},
        {{0x99, 0, 1, 1, 0, 0, 0, 5}, {}, 0},  // code 0x101: nothing
        {{0x97, 1, 2, 3, 4, 5, 6, 7}, {}, 0},
        {{0x98, 1, 2, 3, 4, 5, 6, 7}, {}, 0},
        {{0x9A, 1, 2, 3, 4, 5, 6, 7}, {}, 0},
        {{0x9F, 1, 2, 3, 4, 5, 6, 7}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(RecordingReformatter::hex(c.event.data()));
        Rig<Parallel_CoreSight_Reformatter> rig;
        // The event is followed by a start packet, fed to a fresh rig.
        rig.feed(join({c.event, packet(0xA0, seq(0, 7))}));
        EXPECT_EQ(rig.r.log, c.log);
        // Only code 1 in the table records a pair; code 3 logs a line instead, and the other cases
        // record none.
        EXPECT_EQ(rig.r.probe_codes().size(), c.probeCodes);
    }
    // Code 2 sets the second word of the last pair; code 2 without a pair
    // does nothing.
    Rig<Parallel_CoreSight_Reformatter> rig;
    // The first code 2 comes before any pair and is ignored; code 1 opens a pair with value 5 and
    // the next code 2 sets its second word to 6.
    rig.feed(join({Bytes{0x99, 0, 0, 2, 0, 0, 0, 8}, Bytes{0x99, 0, 0, 1, 0, 0, 0, 5},
                   Bytes{0x99, 0, 0, 2, 0, 0, 0, 6}, packet(0xA0, seq(0, 7))}));
    ASSERT_EQ(rig.r.probe_codes().size(), 1u);
    EXPECT_EQ(rig.r.probe_codes()[0].value, 5u);
    EXPECT_EQ(rig.r.probe_codes()[0].second, 6u);
}

TEST(FrameSources, AbsoluteTimestampsGateTheCaptureAndAddMarkers)
{
    // Probe timestamps and absolute timestamps on: packets before the first
    // absolute timestamp are dropped; with shingle decoding each absolute
    // timestamp becomes a marker.
    Rig<Parallel_CoreSight_Reformatter> rig;
    // With shingle set on the recorder, each absolute timestamp is logged as a marker.
    rig.r.shingle = true;
    // An absolute timestamp event whose last two bytes, 0x10 0x00, give 4096.
    Bytes abs1{0x96, 0, 0, 0, 0, 0, 0x10, 0x00};
    // The 0x70 packet before abs1 is dropped; the closing 0x33 stamp carries four zero deltas, so
    // the first kept byte's time stays 0x1000.
    Bytes capture = join({packet(0xA0, seq(0x70, 7)), abs1, packet(0xA0, seq(0, 7)), packet(0xA7, seq(7, 7)),
                          packet(0xC7, {14, 15, 0, 0, 0, 0, 2}), packet(0x33, {0, 0, 0, 0, 0, 0, 0})});
    // Both timestamp flags are on, which Rig::feed cannot set.
    rig.src.setup(capture.data(), static_cast<uint32_t>(capture.size()), true, true, &rig.r, false, nullptr);
    auto frames = pullFrames(rig.src);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, seq(0, 16));
    EXPECT_EQ(rig.r.log, std::vector<std::string>{"marker 4096"});
    // The first byte after the first absolute timestamp carries the time.
    EXPECT_EQ(frames[0].timestamps[0], 0x1000u);
}

// The frames of a probe capture with absolute timestamps, pulled from its
// source with probe and absolute timestamps on.
template <typename Source>
std::vector<SourcedFrame> timedFrames(const stm_decode_test::TimedProbeCapture& c, RecordingReformatter& r)
{
    // A fresh source for each capture, reset before its single setup.
    Source src;
    src.reset();
    src.setup(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), true, true, &r, false, nullptr);
    return pullFrames(src);
}

TEST(FrameSources, AbsoluteTimestampsGiveTheOnChipFramesAndTheAbsoluteTimes)
{
    FrameBuilder fb;
    // Three runs with a trigger between them; the result is compared with onChipCapture(trace).
    fb.data(0x10, seq(1, 40)).data(0x22, seq(0x60, 25)).trigger(3).data(0x10, seq(0xA0, 50));
    const stm_test::TraceBytes trace = stm_test::withLead({}, fb.frames());
    // A start time wider than 32 bits.
    const uint64_t t0 = 0x123456789AULL;
    for (bool hsst : {false, true}) {
        for (bool events : {false, true}) {
            // The test expects one mismatch report when error is 5 and none when it is 0.
            for (int64_t error : {int64_t{0}, int64_t{5}}) {
                SCOPED_TRACE(std::string(hsst ? "HSST" : "parallel") + (events ? ", events" : "") +
                             ", error " + std::to_string(error));
                RecordingReformatter r;
                stm_decode_test::TimedProbeCapture c =
                    hsst ? stm_decode_test::timedProbeCapture<stm_test::HsstCapture>(trace, 31, t0, error,
                                                                                     events)
                         : stm_decode_test::timedProbeCapture<stm_test::ParallelCapture>(trace, 7, t0, error,
                                                                                         events);
                auto frames = hsst ? timedFrames<HSST_CoreSight_Reformatter>(c, r)
                                   : timedFrames<Parallel_CoreSight_Reformatter>(c, r);
                // The frames of the on-chip capture, byte for byte.
                EXPECT_EQ(concat(frames), stm_test::onChipCapture(trace));
                // Each byte's time, the sum of the deltas before it, is that
                // of the packet it came in: from the first absolute time on,
                // through the second.
                uint64_t sum = 0;
                size_t wrong = 0;
                // A running sum of all deltas, byte by byte across frames, must equal the
                // capture's own time for each byte.
                for (size_t k = 0; k < 16 * frames.size(); k++) {
                    ASSERT_EQ(frames[k / 16].timestamps.size(), 16u);
                    sum += frames[k / 16].timestamps[k % 16];
                    if (sum != stm_decode_test::timeAt(c, k)) wrong++;
                }
                EXPECT_EQ(wrong, 0u);
                // The first byte's time is t0 + 1.
                EXPECT_EQ(stm_decode_test::timeAt(c, 0), t0 + 1);
                // A second absolute time that the deltas do not reach is
                // reported once; the byte times still follow the deltas.
                const std::string mismatch = "69 Full timestamps mismatch in FSP_CoreSight_Reformatter::";
                size_t reported = 0;
                // rfind(prefix, 0) == 0 tests whether a message starts with the prefix.
                for (const auto& m : r.messages) reported += m.rfind(mismatch, 0) == 0 ? 1 : 0;
                EXPECT_EQ(reported, error == 0 ? 0u : 1u);
                // No message other than the mismatch may appear.
                EXPECT_EQ(r.messages.size(), reported);
                // With events on, all but two of the capture's events reach the recorder.
                EXPECT_EQ(r.events().size(), events ? c.events.size() - 2 : 0u);
            }
        }
    }
}

TEST(FrameSources, ATraceStartAfterADiscontinuityForgetsTheAbsoluteTimeOnlyAfterSixPackets)
{
    // Small-form timestamp packet: deltas of 7 bits, the first packet's in
    // the lowest group.
    auto stamp = [](std::initializer_list<uint8_t> deltas) {
        // For example, {9, 1, 1} packs 9 + 128 + 16384 = 0x4089.
        uint64_t v = 0;
        unsigned k = 0;
        for (uint8_t d : deltas) v |= static_cast<uint64_t>(d) << (7 * k++);
        // The header's low bits hold the delta count less one: three deltas give 0x32.
        Bytes p{static_cast<uint8_t>(0x30 | (k - 1))};
        // The seven value bytes go out most significant first.
        for (int i = 6; i >= 0; i--) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return p;
    };
    // A probe event's raw bytes, to splice between packets.
    auto event = [](const ProbeEvent& e) { return Bytes(e.bytes.begin(), e.bytes.end()); };
    const uint64_t t0 = 0x40000;
    const uint64_t t1 = 0x90000;
    // Two probe events (codes 11 and 1) and a start packet whose bytes 0x70 onward open a frame.
    const Bytes restart = join(
        {event(ProbeEvent::probe(11, 0, 0)), event(ProbeEvent::probe(1, 0, 0)), packet(0xA0, seq(0x70, 7))});
    // Seven packets since the absolute time (six of trace and the
    // discontinuity): the trace start forgets it, so the packet after it is
    // dropped until the next absolute time, whose own packet and the trace
    // start's take the first two deltas.
    Bytes six = join({event(ProbeEvent::absoluteTimestamp(t0)), packet(0xA0, seq(0, 7))});
    // Packets 2 to 6 carry bytes 7-41: six trace packets, 42 bytes, making frames 0-15 and 16-31
    // with 10 bytes left.
    for (uint8_t k = 1; k < 6; k++) six = join({six, packet(0xA7, seq(static_cast<uint8_t>(7 * k), 7))});
    // After the restart, t1 and three packets 0x80-0x94 make the frame 0x80-0x8F; the closing
    // stamp has five deltas.
    six = join({six, stamp({9, 1, 1, 1, 1, 1, 1}), restart, event(ProbeEvent::absoluteTimestamp(t1)),
                packet(0xA0, seq(0x80, 7)), packet(0xA7, seq(0x87, 7)), packet(0xA7, seq(0x8E, 7)),
                stamp({9, 9, 2, 3, 4})});
    // Four packets: the absolute time stays, the packet after the trace
    // start is kept and the deltas start again from 0.
    const Bytes four = join({event(ProbeEvent::absoluteTimestamp(t0)), packet(0xA0, seq(0, 7)),
                             packet(0xA7, seq(7, 7)), stamp({9, 1, 1}), restart, packet(0xA7, seq(0x77, 7)),
                             packet(0xA7, seq(0x7E, 7)), stamp({5, 2, 3, 4})});
    // In the four case the restart's packet is kept and, with the deltas started from 0, the first
    // byte's time is the sum of the stamp's first two deltas, 5 + 2.
    const struct {
        const char* name;
        Bytes capture;
        std::vector<Bytes> frames;
        uint64_t firstTime;  // of the frame after the restart
    } cases[] = {
        {"six packets", six, {seq(0, 16), seq(16, 16), seq(0x80, 16)}, t1 + 2},
        {"four packets", four, {seq(0x70, 16)}, 5 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingReformatter r;
        Parallel_CoreSight_Reformatter src;
        src.reset();
        // Both timestamp flags on, as in the absolute-timestamp tests.
        src.setup(c.capture.data(), static_cast<uint32_t>(c.capture.size()), true, true, &r, false, nullptr);
        auto frames = pullFrames(src);
        ASSERT_EQ(frames.size(), c.frames.size());
        for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i].bytes, c.frames[i]) << i;
        // The last frame's first byte carries the expected time; bytes 7 and 14 get 3 and 4, the
        // last two deltas of its stamp.
        std::vector<uint64_t> ts(16, 0);
        ts[0] = c.firstTime;
        ts[7] = 3;
        ts[14] = 4;
        EXPECT_EQ(frames.back().timestamps, ts);
        EXPECT_TRUE(r.messages.empty()) << r.messages.front();
        EXPECT_EQ(r.events().size(), 2u);  // the discontinuity and the trace start
    }
}

// ---- HSST chunks by hand ------------------------------------------------------------

Bytes chunk(uint8_t header, const Bytes& body, uint8_t byte31 = 0)
{
    // A 32-byte HSST chunk: header, then the body zero-padded or cut to 31 bytes.
    Bytes c{header};
    c.insert(c.end(), body.begin(), body.end());
    c.resize(32, 0);
    // A nonzero byte31 overwrites the last byte, where flush and timestamp chunks keep their
    // count.
    if (byte31) c[31] = byte31;
    return c;
}

TEST(FrameSources, HsstFrameStartIndexTable)
{
    // s = 0: no extra bytes; 1: a tag byte; 2: a tag and a verification counter, 0 then 1. Each
    // extra byte takes one of the 31 trace bytes.
    for (size_t s = 0; s <= 2; s++) {
        for (unsigned index = 0; index < 16; index++) {
            SCOPED_TRACE(std::to_string(s) + " " + std::to_string(index));
            Rig<HSST_CoreSight_Reformatter> rig;
            rig.r.set_hsst_tag(s >= 1 ? 'M' : 0);
            rig.verify = s == 2;
            Bytes body;
            if (s >= 1) body.push_back('M');
            if (s == 2) body.push_back(0);
            Bytes trace = seq(0, 31 - s);
            body.insert(body.end(), trace.begin(), trace.end());
            Bytes second;
            if (s >= 1) second.push_back('M');
            if (s == 2) second.push_back(1);
            Bytes more = seq(static_cast<uint8_t>(31 - s), 31 - s);
            second.insert(second.end(), more.begin(), more.end());
            // Frames start at index, index + 16 and so on; the second chunk's trace begins at 31 -
            // s. For s = 2 and index 5 the starts are 5, 21 and 37, the second chunk begins at 29,
            // and (5 + 512 + 2 - 31) % 16 = 8. The 32 * 16 keeps the sum positive before the
            // modulo.
            unsigned next = (index + 32 * 16 + s - 31) % 16;  // the next start, in the second chunk
            rig.feed(join({chunk(stm_test::hsstIndexHeader(index, s), body),
                           chunk(stm_test::hsstIndexHeader(next, s), second)}));
            ASSERT_GE(rig.frames.size(), 1u);
            // The first frame starts at trace byte index.
            EXPECT_EQ(rig.frames[0].bytes, seq(static_cast<uint8_t>(index), 16));
            EXPECT_TRUE(rig.r.messages.empty());
        }
    }
}

TEST(FrameSources, HsstChunkTable)
{
    // A plain chunk carrying trace bytes 0-30.
    const Bytes start = chunk(0x01, seq(0, 31));  // index ((1 + 3) mod 4) = 0
    // tag and frameStartBit go to the recorder; ring is the bytes of all frames returned; messages
    // and events are the expected reports and log lines.
    const struct {
        const char* name;
        uint8_t tag;
        bool frameStartBit;
        Bytes chunks;
        Bytes ring;  // the bytes of the frames returned
        std::vector<std::string> messages;
        std::vector<std::string> events;
    } cases[] = {
        {"flush chunk 0x04 with 5 bytes adds 5 bytes",
         0,
         false,
         join({start, chunk(0x04, seq(31, 30), 5)}),
         seq(0, 32),
         {},
         {}},
        {"flush chunk of 5 bytes starts no frame with the option off",
         0,
         false,
         join({chunk(0x04, seq(0, 30), 5), chunk(0x01, seq(0x40, 31))}),
         seq(0x40, 16),
         {},
         {}},
        {"the other core's tag is ignored",
         'M',
         false,
         join({chunk(0x02, join({Bytes{'M'}, seq(0, 30)})), chunk(0x03, join({Bytes{'S'}, seq(0x60, 30)})),
               chunk(0x00, join({Bytes{'M'}, seq(30, 30)}))}),
         seq(0, 48),
         {},
         {}},
        {"event chunk reads bytes 4-11",
         0,
         false,
         join({chunk(0x80, {0xFF, 0xFF, 0xFF, 0x93, 0, 0, 0x05, 0x12, 0x34, 0x56, 0x78, 0xEE}), start}),
         seq(0, 16),
         {},
         {"register 5 0x12345678"}},
        {"bad flush-after-trigger",
         0,
         false,
         join({chunk(0xC0, {0, 0xDE, 0xAD, 0xBE, 0xEF, 1, 0}), start}),
         seq(0, 16),
         {"69 Invalid HSST Flush After Trigger packet."},
         {}},
        {"undefined header",
         0,
         false,
         join({chunk(0x90, {}), start}),
         seq(0, 16),
         {"69 Unexpected packet header 0x90"},
         {}},
        {"flush count beyond the chunk",
         0,
         false,
         join({start, chunk(0x04, seq(31, 30), 40)}),
         seq(0, 16),
         {"69 Invalid HSST packet. More than 31 bytes in packet."},
         {}},
        {"flush count that would take its own count byte",
         0,
         false,
         join({start, chunk(0x04, seq(31, 30), 31)}),
         seq(0, 16),
         {"69 Invalid HSST packet. More than 31 bytes in packet."},
         {}},
        {"flush chunk of 30 bytes",
         0,
         false,
         join({start, chunk(0x06, seq(31, 30), 30)}),
         seq(0, 48),
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<HSST_CoreSight_Reformatter> rig;
        rig.r.set_hsst_tag(c.tag);
        rig.r.set_hsst_frame_start_bit(c.frameStartBit);
        rig.feed(c.chunks);
        // Each case runs on a fresh rig, fed in one call.
        EXPECT_EQ(rig.bytes(), c.ring);
        EXPECT_EQ(rig.r.messages, c.messages);
        EXPECT_EQ(rig.r.events(), c.events);
    }
}

TEST(FrameSources, HsstVerificationCounterThatSkipsIsReportedOnceAndTheTraceKept)
{
    FrameBuilder fb;
    // 100 bytes of one ID, several chunks' worth.
    fb.data(0x10, seq(1, 100));
    for (bool tag : {false, true}) {
        // Counters starting at 0 and at 249, each with and without a tag byte.
        for (uint8_t first : {uint8_t{0}, uint8_t{249}}) {
            SCOPED_TRACE(std::string(tag ? "tag, " : "") + "first counter " + std::to_string(first));
            HsstOptions opt;
            opt.tagByte = tag;
            opt.verify = true;
            opt.firstCounter = first;
            HsstCapture cap(stm_test::withLead({}, fb.frames()), opt);
            // Two chunks of trace, then a counter jump of 3, then the rest of the trace.
            cap.trace(2 * (31 - cap.overhead())).skipCounter(3).traceRest();
            Rig<HSST_CoreSight_Reformatter> rig;
            rig.r.set_hsst_tag(tag ? 'M' : 0);
            rig.verify = true;
            rig.feed(cap.bytes());
            // The trace is kept whole despite the mismatch.
            EXPECT_EQ(rig.bytes(), fb.frames());
            EXPECT_EQ(
                rig.r.messages,
                std::vector<std::string>{
                    "69 FSP_CoreSight_Reformatter::verify_packet() error. Verification counter mismatch"});
        }
    }
}

TEST(FrameSources, HsstTimestampChunkCountsAreBounded)
{
    // Per the cases, 0x83 accepts counts up to 15 and 0x84 up to 4; above those a message is
    // expected.
    const struct {
        uint8_t header;
        uint8_t count;
        bool message;
    } cases[] = {{0x83, 15, false}, {0x83, 16, true}, {0x84, 4, false}, {0x84, 5, true}, {0x84, 15, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.header) + " " + std::to_string(c.count));
        Rig<HSST_CoreSight_Reformatter> rig;
        rig.use_timestamps = true;
        // A timestamp chunk with an all-0xFF body and the count in byte 31, after a start chunk.
        Bytes ts = chunk(c.header, Bytes(30, 0xFF), c.count);
        rig.feed(join({chunk(0x01, seq(0, 31)), ts}));
        std::string expected = RecordingReformatter::fmt(
            "69 Invalid timestamp count in HSST_CoreSight_Reformatter::extract_timestamp() 0x%x", c.count);
        bool found = false;
        // All messages are searched, since others may appear beside the count report.
        for (const auto& m : rig.r.messages) found = found || m == expected;
        EXPECT_EQ(found, c.message);
    }
}

}  // namespace
