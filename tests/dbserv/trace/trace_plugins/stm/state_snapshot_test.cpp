// State snapshots of the frame sources and the stream extractor: a decode
// saved (as JSON text) and restored into new objects at every point where
// its consumer could stop, mid-frame and between decodes, goes on with
// exactly the stream bytes, timestamps and events of the run that was never
// interrupted; hand-made snapshots pin the ring layout; hostile ones are
// refused with their text and leave the object usable.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_builder.h"
#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "probe_timed_capture.h"
#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "stm_test_reformatter.h"

namespace {

using stm_decode_test::RecordingReformatter;
using stm_test::FrameBuilder;
using Bytes = std::vector<uint8_t>;

// Which frame source Decoder drives: parallel probe packets, HSST chunks or on-chip frames.
enum class Kind { Parallel, Hsst, OnChip };

// Snapshots are compared as printed text, so equal JSON trees give equal strings.
std::string text(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return sb.text();
}

// A parse failure is reported with the text that failed, and null goes back to the caller.
JsValue* parse(const std::string& s)
{
    UTString error;
    JsValue* v = JsParse(s.c_str(), error);
    EXPECT_NE(v, nullptr) << s;
    return v;
}

// What a decode gave: each stream's bytes with the stream's time after the
// byte was committed, and the reformatter's log.
struct Outcome {
    // Per stream ID, each committed byte with the stream's current_timestamp read right after the
    // commit, in commit order.
    std::map<uint8_t, std::vector<std::pair<uint8_t, uint64_t>>> streams;
    std::vector<std::string> log;
    // The defaulted comparison covers bytes, times and log together, so one check catches a change
    // in any of them.
    bool operator==(const Outcome&) const = default;
};

// A frame source of one kind and an extractor, over a capture cut into
// chunks (one decode each), driven by the decode's consumer loop. At the
// cut-th point where the loop could stop (before each byte, and after each
// decode) the state is saved as JSON text, both objects are replaced by new
// ones restored from it, and the decode goes on with the rest of its raw
// data.
class Decoder {
public:
    Decoder(Kind kind, Bytes ids, bool timestamps)
        : kind_(kind), ids_(std::move(ids)), timestamps_(timestamps)
    {
        fresh();
    }

    // A cut of -1 never matches a stop point, so that run is uninterrupted; point_ counts stop
    // points across all chunks, so cut names one place in the whole run.
    Outcome run(const std::vector<Bytes>& chunks, int64_t cut)
    {
        cut_ = cut;
        point_ = 0;
        Outcome out;
        for (const Bytes& c : chunks) {
            chunk_ = &c;
            from_ = 0;
            // Each chunk is a new decode on the current objects, from the chunk's start.
            setup();
            while (true) {
                // A stop point before every byte read, and one more before the loop sees all
                // streams ended.
                stopPoint();
                if (x_->all_streams_ended()) break;
                const uint8_t id = x_->next_stream();
                // next reads without committing; when has_byte says no byte was there, rewind
                // undoes the read.
                const uint8_t b = x_->next(id, false);
                if (x_->has_byte(id)) {
                    x_->commit(id, false);
                    out.streams[id].emplace_back(b, x_->stream_by_id(id)->current_timestamp);
                } else {
                    x_->rewind(id);
                }
            }
            // Between decodes: the next one sets up the restored objects.
            from_ = c.size();
            stopPoint();
        }
        out.log = r_.log;
        return out;
    }
    // The number of stop points a run passed; the tests cut at each of 0 to points() - 1.
    int64_t points() const { return point_; }
    // A run that turns probe timestamps on at stop point on_at (set up again
    // there with the rest of the decode's raw data; no absolute timestamp
    // awaited). With snapshot, the state is saved and restored there first,
    // every byte's timestamp in the snapshot made non-zero.
    Outcome runTurningOn(const std::vector<Bytes>& chunks, int64_t on_at, bool snapshot)
    {
        // Starts without timestamps and without awaiting an absolute timestamp; stopPoint turns
        // timestamps_ on at stop point on_at.
        timestamps_ = false;
        absolute_ = false;
        on_at_ = on_at;
        poison_ = snapshot;
        // With snapshot the save and restore happen at the same point as the switch, so the two
        // runs differ only in the snapshot.
        return run(chunks, snapshot ? on_at : -1);
    }

private:
    Abstract_CoreSight_Frame_Source* source()
    {
        if (kind_ == Kind::Parallel) return par_.get();
        if (kind_ == Kind::Hsst) return hsst_.get();
        return etb_.get();
    }

    // Replaces every object and resets par_ and hsst_, so after this the decode's state survives
    // only through a restored snapshot.
    void fresh()
    {
        par_ = std::make_unique<Parallel_CoreSight_Reformatter>();
        hsst_ = std::make_unique<HSST_CoreSight_Reformatter>();
        etb_ = std::make_unique<ETB_CoreSight_Reformatter>();
        par_->reset();
        hsst_->reset();
        x_ = std::make_unique<CoreSight_Stream_Extractor>();
    }

    void setup()
    {
        // Only the raw bytes from from_ onward are handed over, the part not yet consumed.
        const uint8_t* p = chunk_->data() + from_;
        const auto n = static_cast<uint32_t>(chunk_->size() - from_);
        const bool absolute = timestamps_ && absolute_;
        if (kind_ == Kind::Parallel) par_->setup(p, n, timestamps_, absolute, &r_, false, x_.get());
        if (kind_ == Kind::Hsst) hsst_->setup(p, n, timestamps_, absolute, &r_, false, x_.get());
        if (kind_ == Kind::OnChip) etb_->set_data(p, n);
        // The extractor is set up over the current source each time, since fresh() may have
        // replaced both.
        const TraceStatus setup =
            x_->setup(source(), ids_.data(), static_cast<uint32_t>(ids_.size()), timestamps_, nullptr, &r_);
        ASSERT_TRUE(setup.isOk()) << setup.message();
    }

    // Acts only at the cut point or the switch point; every other call just counts.
    void stopPoint()
    {
        const int64_t point = point_++;
        if (point != cut_ && point != on_at_) return;
        const bool mid = from_ < chunk_->size();
        // Mid-decode, from_ moves past what the source consumed, so a later setup resumes at the
        // first unread raw byte.
        if (mid) from_ += source()->consumed_size();
        if (point == on_at_) timestamps_ = true;
        // At a switch point with no snapshot, the objects are only set up again with timestamps
        // on.
        if (point != cut_) {
            if (mid) setup();
            return;
        }
        JsValue* src = nullptr;
        if (kind_ == Kind::Parallel) src = par_->save_state();
        if (kind_ == Kind::Hsst) src = hsst_->save_state();
        if (kind_ == Kind::OnChip) src = etb_->save_state();
        JsValue* xs = x_->save_state();
        // saved keeps the untouched snapshot for the resave check; restored may carry poisoned
        // timestamps.
        const std::string saved = text(src) + "\n" + text(xs);
        // The restore drops the byte timestamps of a snapshot taken without probe timestamps (see
        // TimestampsTurnedOnAfterARestoreWithoutThemStartAtZero), so the resave below still equals
        // saved.
        if (poison_) poisonTimestamps(xs);
        const std::string restored = text(src) + "\n" + text(xs);
        JsValue_Free(src);
        JsValue_Free(xs);

        // The old objects are dropped here; only the printed text carries over.
        fresh();
        // The first newline separates the source's snapshot from the extractor's.
        const size_t nl = restored.find('\n');
        JsValue* s1 = parse(restored.substr(0, nl));
        JsValue* s2 = parse(restored.substr(nl + 1));
        const TraceStatus source = kind_ == Kind::Parallel ? par_->restore_state(s1)
                                   : kind_ == Kind::Hsst   ? hsst_->restore_state(s1)
                                                           : etb_->restore_state(s1);
        EXPECT_TRUE(source.isOk()) << source.message();
        const TraceStatus extractor = x_->restore_state(s2);
        EXPECT_TRUE(extractor.isOk()) << extractor.message();
        JsValue_Free(s1);
        JsValue_Free(s2);
        // Saving again gives the same snapshot.
        JsValue* again = kind_ == Kind::Parallel ? par_->save_state()
                         : kind_ == Kind::Hsst   ? hsst_->save_state()
                                                 : etb_->save_state();
        JsValue* xagain = x_->save_state();
        // A restore followed by a save must print the same text as the first save.
        EXPECT_EQ(text(again) + "\n" + text(xagain), saved);
        JsValue_Free(again);
        JsValue_Free(xagain);
        // Mid-decode the new objects get the rest of the chunk; between decodes the next chunk's
        // setup does this.
        if (mid) setup();
    }

    // Every byte's timestamp in an extractor snapshot made non-zero.
    static void poisonTimestamps(JsValue* xs)
    {
        JsValue* streams = nullptr;
        // A snapshot with no streams member is left as it is.
        if (!JsValue_ObjGet(xs, "streams", &streams)) return;
        for (uint32_t k = 0; k < streams->count; k++) {
            JsValue* e = streams->value.elements[k];
            JsValue* stamps = nullptr;
            ASSERT_TRUE(JsValue_ObjGet(e, "rewind_tstamp_buffer", &stamps));
            std::vector<uint64_t> v(stamps->count);
            // Values 1000, 1003, 1006, ... of the buffer's own length, so no byte keeps a zero
            // time.
            for (size_t i = 0; i < v.size(); i++) v[i] = 1000 + 3 * i;
            JsValue* a = JsValue_NewArray();
            // An empty buffer gets an empty array, with nothing to add.
            ASSERT_TRUE(v.empty() || JsValue_ArrAddUint64s(a, v.data(), static_cast<uint32_t>(v.size())));
            ASSERT_TRUE(JsValue_ObjSet(e, "rewind_tstamp_buffer", a));
        }
    }

    Kind kind_;
    Bytes ids_;
    bool timestamps_;
    RecordingReformatter r_;
    std::unique_ptr<Parallel_CoreSight_Reformatter> par_;
    std::unique_ptr<HSST_CoreSight_Reformatter> hsst_;
    std::unique_ptr<ETB_CoreSight_Reformatter> etb_;
    std::unique_ptr<CoreSight_Stream_Extractor> x_;
    // Whether setup asks for an absolute timestamp when timestamps are on; runTurningOn clears it.
    bool absolute_ = true;
    // -1 never matches a stop point, so by default there is no switch and, with cut_ below, no
    // cut.
    int64_t on_at_ = -1;
    bool poison_ = false;
    int64_t cut_ = -1;
    int64_t point_ = 0;
    // The chunk being decoded and, in from_, how many of its bytes earlier setups have already
    // handed over.
    const Bytes* chunk_ = nullptr;
    size_t from_ = 0;
};

// Cuts at the given offsets; with none, the whole capture is one chunk.
std::vector<Bytes> cutInto(const Bytes& capture, const std::vector<size_t>& splits)
{
    std::vector<Bytes> out;
    for (const auto& c : stm_test::chunkAt(capture, splits)) out.push_back(c.data);
    return out;
}

// Three IDs: 0x10 with 23 then 30 bytes, 0x22 with 17 then 2, 0x31 with 3, and a trigger after the
// first two runs; each run starts at its own base value, so streams cannot be taken for one
// another.
FrameBuilder smallTrace()
{
    FrameBuilder fb;
    Bytes a(23);
    Bytes b(17);
    Bytes c(30);
    for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(0x10 + i);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(0x80 + i);
    for (size_t i = 0; i < c.size(); i++) c[i] = static_cast<uint8_t>(0xC0 + i);
    fb.data(0x10, a).data(0x22, b).trigger(7).data(0x10, c).data(0x31, {1, 2, 3}).data(0x22, {4, 5});
    return fb;
}

TEST(StateSnapshots, ADecodeRestoredAtEveryStopPointGoesOnAsIfNeverInterrupted)
{
    const FrameBuilder fb = smallTrace();
    const stm_test::TraceBytes trace = stm_test::withLead({}, fb.frames());
    const Bytes ids{0x10, 0x22, 0x31};
    const uint64_t t0 = 0xABCDEF0123ULL;
    const auto par = stm_decode_test::timedProbeCapture<stm_test::ParallelCapture>(trace, 7, t0, 0, true);
    const auto hsst = stm_decode_test::timedProbeCapture<stm_test::HsstCapture>(trace, 31, t0, 0, true);
    // The on-chip capture has no probe packets, so its cases run without timestamps.
    const Bytes onchip = stm_test::onChipCapture(trace);
    // Splits are offsets: multiples of 8 keep parallel packets whole, 32 * 3 + 11 cuts an HSST
    // chunk, and 16 * 2 + 5 cuts an on-chip frame.
    const struct {
        const char* name;
        Kind kind;
        bool timestamps;
        Bytes capture;
        std::vector<size_t> splits;  // decodes
    } cases[] = {
        {"parallel, timestamps, one decode", Kind::Parallel, true, par.bytes, {}},
        {"parallel, timestamps, three decodes", Kind::Parallel, true, par.bytes, {8 * 5, 8 * 13}},
        {"parallel, no timestamps", Kind::Parallel, false, par.bytes, {8 * 7}},
        {"HSST, timestamps, a chunk cut in two", Kind::Hsst, true, hsst.bytes, {32 * 3 + 11}},
        {"HSST, timestamps, one decode", Kind::Hsst, true, hsst.bytes, {}},
        {"on-chip, a frame cut in two", Kind::OnChip, false, onchip, {16 * 2 + 5, 16 * 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = cutInto(c.capture, c.splits);
        Decoder whole(c.kind, ids, c.timestamps);
        // The uninterrupted run is the reference every cut run must equal.
        const Outcome expected = whole.run(chunks, -1);
        // Every stream as the frames hold it, and events and frame starts
        // logged (the probe captures hold register-info events).
        for (uint8_t id : ids) {
            Bytes got;
            for (const auto& bt : expected.streams.at(id)) got.push_back(bt.first);
            EXPECT_EQ(got, fb.streams().at(id)) << static_cast<int>(id);
        }
        EXPECT_GE(expected.log.size(), 1u);
        const int64_t n = whole.points();
        // More than 60 stop points, so the loop below tries many mid-frame and between-decode
        // cuts.
        ASSERT_GT(n, 60);
        for (int64_t cut = 0; cut < n; cut++) {
            // A new Decoder per cut, so nothing carries over from the previous cut.
            Decoder d(c.kind, ids, c.timestamps);
            const Outcome got = d.run(chunks, cut);
            // ASSERT stops at the first differing cut instead of reporting every later one.
            ASSERT_TRUE(got == expected) << "cut at stop point " << cut;
        }
    }
}

// Bytes a snapshot holds from a decode without probe timestamps have none:
// when timestamps are turned on after the snapshot is restored, those bytes
// start at 0 as they do without the snapshot, whatever timestamps the
// snapshot lists for them.
TEST(StateSnapshots, TimestampsTurnedOnAfterARestoreWithoutThemStartAtZero)
{
    const FrameBuilder fb = smallTrace();
    const stm_test::TraceBytes trace = stm_test::withLead({}, fb.frames());
    const Bytes ids{0x10, 0x22, 0x31};
    const auto par = stm_decode_test::timedProbeCapture<stm_test::ParallelCapture>(trace, 7, 7000, 0, true);
    // One split after 9 packets, so switch points fall in both decodes.
    const auto chunks = cutInto(par.bytes, {8 * 9});
    Decoder whole(Kind::Parallel, ids, false);
    // Run only to count the stop points.
    static_cast<void>(whole.run(chunks, -1));
    const int64_t n = whole.points();
    ASSERT_GT(n, 60);
    // Shows the comparison is not made only between runs where every time is zero.
    bool timed = false;  // some byte read after the switch has a timestamp
    for (int64_t at = 0; at < n; at++) {
        SCOPED_TRACE(at);
        // Reference: timestamps switched on at stop point at without a snapshot; below, the same
        // with a poisoned snapshot restored there.
        const Outcome expected = Decoder(Kind::Parallel, ids, false).runTurningOn(chunks, at, false);
        const Outcome got = Decoder(Kind::Parallel, ids, false).runTurningOn(chunks, at, true);
        ASSERT_TRUE(got == expected);
        for (const auto& [id, bytes] : expected.streams) {
            for (const auto& bt : bytes) timed = timed || bt.second != 0;
        }
    }
    EXPECT_TRUE(timed);
}

TEST(StateSnapshots, TheProbeStreamsEqualTheOnChipStreamsAndCarryTheProbeTimes)
{
    const FrameBuilder fb = smallTrace();
    const stm_test::TraceBytes trace = stm_test::withLead({}, fb.frames());
    const Bytes ids{0x10, 0x22, 0x31};
    const uint64_t t0 = 5000;
    const auto par = stm_decode_test::timedProbeCapture<stm_test::ParallelCapture>(trace, 7, t0, 0, false);
    // The same trace read through the on-chip source, with no probe packets and no times.
    const Outcome onchip = Decoder(Kind::OnChip, ids, false).run({stm_test::onChipCapture(trace)}, -1);
    const Outcome probe = Decoder(Kind::Parallel, ids, true).run({par.bytes}, -1);
    ASSERT_EQ(probe.streams.size(), onchip.streams.size());
    for (const auto& [id, bytes] : onchip.streams) {
        const auto& p = probe.streams.at(id);
        ASSERT_EQ(p.size(), bytes.size());
        // The probe streams match the on-chip streams byte for byte.
        for (size_t i = 0; i < p.size(); i++) EXPECT_EQ(p[i].first, bytes[i].first);
    }
    // The streams' times follow the probe's: from after the first absolute
    // timestamp, past the second, to no later than the last packet.
    for (const auto& [id, bytes] : probe.streams) {
        SCOPED_TRACE(static_cast<int>(id));
        // Times never go backwards within a stream.
        for (size_t i = 1; i < bytes.size(); i++) EXPECT_LE(bytes[i - 1].second, bytes[i].second);
        EXPECT_GT(bytes.front().second, t0);
        EXPECT_LE(bytes.back().second, par.starts.back().second);
    }
    // The last byte of stream 0x22 is stamped at or after the second absolute timestamp.
    EXPECT_GE(probe.streams.at(0x22).back().second, par.second_absolute);
    EXPECT_EQ(probe.log, onchip.log);  // the trigger's frame start, and no message
}

// ---- snapshot layout --------------------------------------------------------------

TEST(StateSnapshots, AWrappingRingIsSavedAsOneArrayAndRestoredToItsPlaces)
{
    // The current frame at 480 and the writes at 32: 64 bytes from 480 to
    // 511 and on from 0, saved in that order.
    Parallel_CoreSight_Reformatter src;
    // A reset source's snapshot supplies the required members; the ring members are then
    // overwritten.
    src.reset();
    JsValue* s = src.save_state();
    Bytes ring(64);
    std::vector<uint64_t> stamps(64);
    // Ring bytes 0x40 + i make positions traceable, and every seventh time is non-zero so
    // misplaced times show.
    for (size_t i = 0; i < ring.size(); i++) {
        ring[i] = static_cast<uint8_t>(0x40 + i);
        stamps[i] = i % 7 == 0 ? 1000 + i : 0;
    }
    JsValue* frames = JsValue_NewArray();
    JsValue* times = JsValue_NewArray();
    ASSERT_TRUE(JsValue_ArrAddUint8s(frames, ring.data(), 64));
    ASSERT_TRUE(JsValue_ArrAddUint64s(times, stamps.data(), 64));
    ASSERT_TRUE(JsValue_ObjSet(s, "frames", frames));
    ASSERT_TRUE(JsValue_ObjSet(s, "timestamps", times));
    // 64 bytes from offset 480 run past 511 and on to offset 31, so the write offsets of 32 are
    // where they end.
    ASSERT_TRUE(JsValue_ObjSet(s, "cur_frame_offset", JsValue_NewInt64(480)));
    ASSERT_TRUE(JsValue_ObjSet(s, "frame_write_offset", JsValue_NewInt64(32)));
    ASSERT_TRUE(JsValue_ObjSet(s, "tstamp_write_offset", JsValue_NewInt64(32)));
    ASSERT_TRUE(JsValue_ObjSet(s, "cur_frame_size", JsValue_NewInt64(64)));
    ASSERT_TRUE(JsValue_ObjSet(s, "have_frame", JsValue_NewBool(1)));
    ASSERT_TRUE(JsValue_ObjSet(s, "found_frame_start", JsValue_NewBool(1)));
    ASSERT_TRUE(JsValue_ObjSet(s, "is_current_frame_null", JsValue_NewBool(0)));
    // Text of the hand-made snapshot, for the resave check.
    const std::string snapshot = text(s);

    Parallel_CoreSight_Reformatter back;
    const TraceStatus restored = back.restore_state(s);
    ASSERT_TRUE(restored.isOk()) << restored.message();
    JsValue_Free(s);
    JsValue* again = back.save_state();
    EXPECT_EQ(text(again), snapshot);
    JsValue_Free(again);
    const uint8_t* f = nullptr;
    uint64_t* ts = nullptr;
    back.current_frame(&f, &ts);
    ASSERT_NE(f, nullptr);
    // The current frame is the first 16 saved bytes, from offsets 480 to 495.
    EXPECT_EQ(Bytes(f, f + 16), Bytes(ring.begin(), ring.begin() + 16));
    EXPECT_EQ(std::vector<uint64_t>(ts, ts + 16), std::vector<uint64_t>(stamps.begin(), stamps.begin() + 16));
    // The three frames after it come from 496, 0 and 16.
    RecordingReformatter r;
    // No new raw data, so only frames already held come out.
    back.setup(nullptr, 0, false, false, &r, false, nullptr);
    auto next = stm_decode_test::pullFrames(back);
    ASSERT_EQ(next.size(), 3u);
    // The other 48 bytes come out in order, from offsets 496, 0 and 16.
    EXPECT_EQ(stm_decode_test::concat(next), Bytes(ring.begin() + 16, ring.end()));
    // next[1] starts at offset 0, which holds ring index 32.
    EXPECT_EQ(next[1].timestamps[0], stamps[32]);
}

TEST(StateSnapshots, OptionalMembersAndTheHsstCarry)
{
    // An HSST source with nothing carried writes no "hsst_buf"; one that
    // carries the start of a chunk writes exactly those bytes.
    RecordingReformatter r;
    HSST_CoreSight_Reformatter src;
    src.reset();
    JsValue* s = src.save_state();
    // -1 means the member is absent.
    EXPECT_EQ(JsValue_ObjFind(s, "hsst_buf"), -1);
    // Starts at 99 so the check shows the value was written.
    uint32_t count = 99;
    EXPECT_TRUE(JsValue_ObjGetUint32(s, "hsst_buf_count", &count));
    EXPECT_EQ(count, 0u);
    JsValue_Free(s);
    // 11 bytes, fewer than a 32-byte chunk, so no frame comes out and all 11 are carried.
    const Bytes part{0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    src.setup(part.data(), static_cast<uint32_t>(part.size()), false, false, &r, false, nullptr);
    EXPECT_TRUE(stm_decode_test::pullFrames(src).empty());
    s = src.save_state();
    JsValue* buf = nullptr;
    ASSERT_TRUE(JsValue_ObjGet(s, "hsst_buf", &buf));
    Bytes carried(part.size());
    ASSERT_TRUE(JsValue_ArrGetUint8s(buf, 0, carried.data(), static_cast<uint32_t>(carried.size())));
    EXPECT_EQ(carried, part);

    // Members other than the required ones keep their reset values when
    // missing: "saw_timestamp" goes, and comes back false.
    JsValue* old = nullptr;
    // Set to true, the member comes back true after a restore and a save.
    ASSERT_TRUE(JsValue_ObjSet(s, "saw_timestamp", JsValue_NewBool(1)));
    HSST_CoreSight_Reformatter back;
    TraceStatus restored = back.restore_state(s);
    ASSERT_TRUE(restored.isOk()) << restored.message();
    JsValue* again = back.save_state();
    uint8_t saw = 0;
    ASSERT_TRUE(JsValue_ObjGetBool(again, "saw_timestamp", &saw));
    EXPECT_EQ(saw, 1);
    JsValue_Free(again);
    // With the member removed, the restore keeps the reset value, false.
    ASSERT_TRUE(JsValue_ObjRemove(s, "saw_timestamp", &old));
    JsValue_Free(old);
    restored = back.restore_state(s);
    ASSERT_TRUE(restored.isOk()) << restored.message();
    again = back.save_state();
    ASSERT_TRUE(JsValue_ObjGetBool(again, "saw_timestamp", &saw));
    EXPECT_EQ(saw, 0);
    JsValue_Free(again);
    JsValue_Free(s);

    // The carried chunk start completes with the next call's bytes.
    Bytes rest(32 - part.size());
    for (size_t i = 0; i < rest.size(); i++) rest[i] = static_cast<uint8_t>(11 + i);
    back.setup(rest.data(), static_cast<uint32_t>(rest.size()), false, false, &r, false, nullptr);
    auto frames = stm_decode_test::pullFrames(back);
    ASSERT_EQ(frames.size(), 1u);
    Bytes want(16);
    // The frame is the chunk without its first byte: 1-10 from the carried part and 11-16 from
    // rest.
    for (size_t i = 0; i < 16; i++) want[i] = static_cast<uint8_t>(1 + i);
    EXPECT_EQ(frames[0].bytes, want);
    // A chunk split across a save and restore produces no message.
    EXPECT_TRUE(r.messages.empty());
}

// ---- hostile snapshots ---------------------------------------------------------------

std::string probeSnapshot()
{
    // A parallel source part way through a capture with timestamps, an event
    // queued and a frame marker queued.
    FrameBuilder fb = smallTrace();
    stm_test::ParallelCapture cap(stm_test::withLead({}, fb.frames()));
    // 14 trace bytes, a register-info event, a frame marker, then 7 and 7 more bytes.
    cap.trace(14).event(stm_test::ProbeEvent::registerInfo(2, 5)).marker().trace(7).trace(7);
    RecordingReformatter r;
    Parallel_CoreSight_Reformatter src;
    src.reset();
    src.setup(cap.bytes().data(), static_cast<uint32_t>(cap.bytes().size()), false, false, &r, false,
              nullptr);
    const uint8_t* f = nullptr;
    uint64_t* ts = nullptr;
    uint32_t raw = 0;
    // One frame is taken, so the source stops part way with the event and marker still queued.
    src.GetNextCoresightFrame(&f, &ts, &raw);
    JsValue* s = src.save_state();
    std::string t = text(s);
    JsValue_Free(s);
    return t;
}

TEST(StateSnapshots, HostileSnapshotsAreRefusedWithTheirTextAndLeaveTheSourceReset)
{
    const std::string good = probeSnapshot();
    // Each case changes one member of a good snapshot (null value: removes it).
    const struct {
        const char* member;
        const char* value;
        const char* error;
    } cases[] = {
        {"frames", nullptr, "Failed to get frames json"},
        {"timestamps", nullptr, "Failed to get timestamps json"},
        {"cur_frame_offset", nullptr, "Failed to get cur_frame_offset json"},
        {"frame_write_offset", nullptr, "Failed to get frame_write_offset json"},
        {"cur_frame_size", nullptr, "Failed to get cur_frame_size json"},
        {"tstamp_write_offset", nullptr, "Failed to get tstamp_write_offset json"},
        {"trace_bytes_per_packet", nullptr, "Failed to get trace_bytes_per_packet json"},
        {"injected_data_q", nullptr, "Failed to get injected_data_q json"},
        {"frame_ends", nullptr, "Failed to get frame_start_end_buffer_offsets json"},
        {"injected_data_q", "[ { \"offset\" : 3 } ]",
         "Failed to get data from 0th injected data js_elem json"},
        {"injected_data_q", "[ { \"data\" : [ 1, 2, 3 ], \"offset\" : 3 } ]", "Invalid data json"},
        {"injected_data_q", "[ { \"data\" : [ 1, 2, 3, 4, 5, 6, 7, 8 ], \"offset\" : 512 } ]",
         "Invalid offset json"},
        {"injected_data_q", "[ 7 ]", "A state snapshot element is not a JSON object"},
        {"injected_data_q", "{ }", "Invalid injected_data_q json"},
        {"frames", "[ 1, 2 ]", "Invalid frames json"},
        {"frames", "\"abc\"", "Invalid frames json"},
        {"timestamps", "[ ]", "Invalid timestamps json"},
        {"cur_frame_offset", "8", "Invalid cur_frame_offset json"},
        {"cur_frame_offset", "512", "Invalid cur_frame_offset json"},
        {"cur_frame_offset", "-16", "Invalid cur_frame_offset json"},
        {"frame_write_offset", "4096", "Invalid frame_write_offset json"},
        {"cur_frame_size", "513", "Invalid cur_frame_size json"},
        {"cur_frame_size", "3", "Invalid cur_frame_size json"},
        {"tstamp_write_offset", "true", "Invalid tstamp_write_offset json"},
        {"have_frame", "false", "Invalid is_current_frame_null json"},
        {"have_frame", "1", "Invalid have_frame json"},
        {"trace_bytes_per_packet", "[ 0, 0, 0 ]", "Invalid trace_bytes_per_packet json"},
        {"trace_bytes_per_packet", "[ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256 ]",
         "Invalid trace_bytes_per_packet json"},
        {"packets_since_timestamp", "16", "Invalid packets_since_timestamp json"},
        {"absolute_timestamp_skip", "300", "Invalid absolute_timestamp_skip json"},
        {"frame_ends", "[ 15 ]", "Invalid frame_ends json"},
        {"frame_ends",
         "[ 16, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, "
         "15, "
         "15, 15, 15, 15, 15, 15, 15 ]",
         "Invalid frame_ends json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + (c.value ? c.value : "(missing)"));
        // Each case starts from a fresh parse of the good snapshot, so exactly one member differs.
        JsValue* s = parse(good);
        if (c.value) {
            ASSERT_TRUE(JsValue_ObjSet(s, c.member, parse(c.value)));
        } else {
            ASSERT_TRUE(JsValue_ObjRemove(s, c.member, nullptr));
        }
        Parallel_CoreSight_Reformatter src;
        const TraceStatus refused = src.restore_state(s);
        EXPECT_FALSE(refused.isOk());
        EXPECT_EQ(refused.message(), c.error);
        JsValue_Free(s);
        // Left reset: it saves what a new source saves, and decodes.
        Parallel_CoreSight_Reformatter fresh;
        fresh.reset();
        JsValue* a = src.save_state();
        JsValue* b = fresh.save_state();
        EXPECT_EQ(text(a), text(b));
        JsValue_Free(a);
        JsValue_Free(b);
    }
    // Not an object at all.
    Parallel_CoreSight_Reformatter src;
    JsValue* arr = JsValue_NewArray();
    EXPECT_EQ(src.restore_state(arr).message(), "The state snapshot is not a JSON object");
    // A null pointer gets the same message as an array.
    EXPECT_EQ(src.restore_state(nullptr).message(), "The state snapshot is not a JSON object");
    JsValue_Free(arr);
    // The good one, for contrast: its queued event and frame marker come
    // back as they were, delivered once the current frame is passed.
    JsValue* s = parse(good);
    const TraceStatus restored = src.restore_state(s);
    ASSERT_TRUE(restored.isOk()) << restored.message();
    JsValue_Free(s);
    // Two queued items: the register-info event and the frame marker.
    EXPECT_EQ(src.queued_events(), 2u);
    RecordingReformatter r;
    // No new data, so pullFrames returns no frames, yet both queued items reach the recorder's
    // log.
    src.setup(nullptr, 0, false, false, &r, false, nullptr);
    EXPECT_TRUE(stm_decode_test::pullFrames(src).empty());
    EXPECT_EQ(r.log, (std::vector<std::string>{"register 2 0x00000005", "frame start"}));
}

TEST(StateSnapshots, HostileOnChipAndExtractorSnapshotsAreRefused)
{
    // frame_size 17 is refused; a frame_size of 4 needs a frame member of that size; a frame_size
    // of 0 refuses a frame_end of 16.
    const struct {
        const char* json;
        const char* error;
    } onchip[] = {
        {"{ \"frame_size\" : 17 }", "Invalid frame_size json"},
        {"{ \"frame_size\" : 4 }", "Failed to get frame json"},
        {"{ \"frame_size\" : 4, \"frame\" : [ 1, 2, 3 ] }", "Invalid frame json"},
        {"{ \"frame_size\" : 0, \"frame_end\" : 16 }", "Invalid frame_end json"},
        {"[ ]", "The state snapshot is not a JSON object"},
    };
    for (const auto& c : onchip) {
        SCOPED_TRACE(c.json);
        ETB_CoreSight_Reformatter etb;
        JsValue* s = parse(c.json);
        const TraceStatus refused = etb.restore_state(s);
        EXPECT_FALSE(refused.isOk());
        EXPECT_EQ(refused.message(), c.error);
        JsValue_Free(s);
    }

    // A well-formed stream for ID 16: three buffered bytes 1, 2, 3 with the read index at 1.
    const std::string stream =
        "\"stream_id\" : 16, \"rewind_size\" : 3, \"rewind_idx\" : 1, \"start_idx\" : 0, "
        "\"start_tstamp_idx\" : 0, "
        "\"pending_tstamp\" : 0, \"cur_timestamp\" : 0, \"rewind_buffer\" : [ 1, 2, 3 ], "
        "\"rewind_tstamp_buffer\" : [ 0, 0, 0 ]";
    // The first case is accepted; then 35 streams, a count that disagrees with the streams array,
    // and one ID in two streams are refused, followed by one bad field each.
    const struct {
        std::string json;
        const char* error;  // null: accepted
    } extractor[] = {
        {"{ \"num_streams\" : 1, \"streams\" : [ { " + stream + " } ] }", nullptr},
        {"{ \"num_streams\" : 35 }", "Invalid num_streams json"},
        {"{ \"num_streams\" : 1 }", "Failed to get streams json"},
        {"{ \"num_streams\" : 2, \"streams\" : [ { " + stream + " } ] }", "Invalid streams json"},
        {"{ \"num_streams\" : 2, \"streams\" : [ { " + stream + " }, { " + stream + " } ] }",
         "Coresight ID 16 used for more than one stream"},
        {"{ \"frame_idx\" : 16 }", "Invalid frame_idx json"},
        {"{ \"current_id\" : 128 }", "Invalid current_id json"},
        {"{ \"num_streams\" : 1, \"streams\" : [ { \"stream_id\" : 125 } ] }", "Invalid stream_id json"},
        {"{ \"num_streams\" : 1, \"streams\" : [ { \"stream_id\" : 1, \"rewind_size\" : 257 } ] }",
         "Invalid rewind_size json"},
        {"{ \"num_streams\" : 1, \"streams\" : [ { \"stream_id\" : 1, \"rewind_size\" : 2, \"rewind_idx\" : "
         "3 } ] }",
         "Invalid rewind_idx json"},
        {"{ \"num_streams\" : 1, \"streams\" : [ { \"stream_id\" : 1, \"rewind_size\" : 2, \"rewind_buffer\" "
         ": [ 1, "
         "2 ] } ] }",
         "Failed to get rewind_tstamp_buffer json"},
        {"{ \"num_streams\" : 1, \"streams\" : [ { \"stream_id\" : 1, \"rewind_size\" : 2, \"rewind_buffer\" "
         ": [ 1 "
         "], \"rewind_tstamp_buffer\" : [ 1, 2 ] } ] }",
         "Invalid rewind_buffer json"},
        {"{ \"num_streams\" : 1, \"streams\" : [ { \"stream_id\" : 1, \"rewind_size\" : 1, \"rewind_buffer\" "
         ": [ "
         "999 ], \"rewind_tstamp_buffer\" : [ 1 ] } ] }",
         "Invalid rewind_buffer json"},
        // The bytes' timestamps are checked with and without probe
        // timestamps (only kept with them).
        {"{ \"num_streams\" : 1, \"streams\" : [ { \"stream_id\" : 1, \"rewind_size\" : 1, \"rewind_buffer\" "
         ": [ 1 ], \"rewind_tstamp_buffer\" : [ \"a\" ] } ] }",
         "Invalid rewind_tstamp_buffer json"},
        {"{ \"use_fsp_timestamps\" : true, \"num_streams\" : 1, \"streams\" : [ { \"stream_id\" : 1, "
         "\"rewind_size\" : 1, \"rewind_buffer\" : [ 1 ], \"rewind_tstamp_buffer\" : [ true ] } ] }",
         "Invalid rewind_tstamp_buffer json"},
    };
    for (const auto& c : extractor) {
        SCOPED_TRACE(c.json);
        CoreSight_Stream_Extractor x;
        JsValue* s = parse(c.json);
        const TraceStatus restored = x.restore_state(s);
        JsValue_Free(s);
        if (!c.error) {
            ASSERT_TRUE(restored.isOk()) << restored.message();
            ASSERT_EQ(x.num_streams(), 1u);
            // Reading from index 1 of 1, 2, 3 gives 2 then 3.
            EXPECT_EQ(x.next(0x10, false), 2);  // the read index was 1
            EXPECT_EQ(x.next(0x10, false), 3);
            continue;
        }
        EXPECT_FALSE(restored.isOk());
        EXPECT_EQ(restored.message(), c.error);
        // A refused extractor is left with no streams.
        EXPECT_EQ(x.num_streams(), 0u);
        EXPECT_EQ(x.stream_by_id(1), nullptr);
    }
}

}  // namespace
