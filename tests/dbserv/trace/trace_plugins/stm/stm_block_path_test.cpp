// The block path's pieces against their per-byte forms: the writer's
// write_span, write_pieces and write_turns against write_byte, the parser's push_span against push_byte
// (and the output it records per byte against what each push_byte writes),
// over random spans and IDs and long STPv2 streams (the parser's output
// buffer fills and its nibble buffer moves many times).
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "capture/capture_builder.h"
#include "capture/stp_encoder.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "shared/config/xswitch.h"
#include "stm_differential.h"
#include "stm_reference/coresight_stream_extractor.h"
#include "stm_reference/stm_stream_parser.h"
#include "stm_reference/trace_stm_common.h"
#include "stm_test_reformatter.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string contents(const std::string& path)
{
    bool exists = false;
    return stm_diff::readWhole(path, &exists);
}

// Rounds of two writers given the same bytes: fill(a, b, rng, round) writes
// them into a the way under test and into b a byte at a time; the two files
// must be equal.
template <class Fill>
void expectSameFiles(uint32_t seed, Fill&& fill)
{
    kvt_test::TempDirEnv env;
    std::mt19937 rng(seed);
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        {
            CoreSightFileWriter a(env.file("a").c_str());
            CoreSightFileWriter b(env.file("b").c_str());
            ASSERT_TRUE(a.open());
            ASSERT_TRUE(b.open());
            fill(a, b, rng, round);
            if (testing::Test::HasFatalFailure()) return;
            a.flush();
            b.flush();
        }
        ASSERT_EQ(contents(env.file("a")), contents(env.file("b")));
    }
}

TEST(StmBlockPath, WriteSpanLaysOutBytesAsWriteByteDoes)
{
    expectSameFiles(5, [](CoreSightFileWriter& a, CoreSightFileWriter& b, std::mt19937& rng, int round) {
        for (int k = 0; k < 50; k++) {
            Bytes v(rng() % (round % 2 ? 40 : 200));
            for (auto& x : v) x = static_cast<uint8_t>(rng());
            const auto id = static_cast<uint8_t>(0x10 + rng() % 3);
            a.write_span(v.data(), v.size(), id);
            for (uint8_t x : v) b.write_byte(x, id);
        }
    });
}

TEST(StmBlockPath, WritePiecesLaysOutBytesAsWriteByteDoes)
{
    // Short pieces of three IDs (the same ID twice in a row, empty pieces,
    // pieces ending at every position), several to a call, against their
    // bytes one at a time; the partial frame is compared after every call.
    // Some rounds take long pieces (calls of thousands of bytes).
    expectSameFiles(7, [](CoreSightFileWriter& a, CoreSightFileWriter& b, std::mt19937& rng, int round) {
        for (int call = 0; call < 40; call++) {
            std::vector<Bytes> bytes(1 + rng() % 12);
            std::vector<CoreSightFileWriter::Piece> pieces;
            for (Bytes& v : bytes) {
                const uint32_t longest[] = {6, 40, 700};
                v.resize(rng() % longest[round % 3]);
                for (auto& x : v) x = static_cast<uint8_t>(rng());
                const auto id = static_cast<uint8_t>(0x10 + rng() % 3);
                for (uint8_t x : v) b.write_byte(x, id);
                // The writer may read 16 bytes past a piece.
                const auto n = static_cast<uint32_t>(v.size());
                v.resize(n + 16, 0xA5);
                pieces.push_back({v.data(), n, id});
            }
            a.write_pieces(pieces.data(), pieces.size());
            ASSERT_EQ(a.cs_count(), b.cs_count());
            ASSERT_EQ(a.waiting_for_id(), b.waiting_for_id());
            ASSERT_EQ(a.frame(), b.frame());
        }
    });
}

TEST(StmBlockPath, WriteTurnsLaysOutBytesAsWriteByteDoes)
{
    // Lanes of output cut into pieces by keys in turn order (a lane's pieces
    // in a row, empty pieces, two lanes of one ID, pieces of up to hundreds
    // of bytes), each call's pieces against their bytes one at a time; the
    // partial frame is compared after every call.
    expectSameFiles(11, [](CoreSightFileWriter& a, CoreSightFileWriter& b, std::mt19937& rng, int round) {
        for (int call = 0; call < 30; call++) {
            const uint32_t lanes = 1 + rng() % 5;
            const uint32_t mask = std::bit_ceil(lanes) - 1;
            const uint32_t rounds = 1 + rng() % 200;
            const uint32_t keys_total = rounds * (mask + 1);
            std::vector<uint64_t> keys((keys_total + 63) / 64, 0);
            std::vector<uint32_t> ends(keys_total, 0);
            std::vector<Bytes> out(lanes);
            std::vector<const uint8_t*> from(lanes);
            std::vector<uint8_t> ids(lanes);
            for (uint32_t t = 0; t < lanes; t++) ids[t] = static_cast<uint8_t>(0x10 + rng() % 3);
            const uint32_t longest[] = {6, 40, 300};
            for (uint32_t key = 0; key < keys_total; key++) {
                const uint32_t t = key & mask;
                if (t >= lanes || rng() % 3 != 0) continue;
                const auto n = static_cast<uint32_t>(rng() % longest[round % 3]);
                for (uint32_t k = 0; k < n; k++) {
                    const auto x = static_cast<uint8_t>(rng());
                    out[t].push_back(x);
                    b.write_byte(x, ids[t]);
                }
                keys[key / 64] |= uint64_t{1} << (key % 64);
                ends[key] = static_cast<uint32_t>(out[t].size());
            }
            for (uint32_t t = 0; t < lanes; t++) {
                // The writer may read 16 bytes past a lane's last end.
                out[t].resize(out[t].size() + 16, 0xA5);
                from[t] = out[t].data();
            }
            a.write_turns({keys.data(), static_cast<uint32_t>(keys.size()), ends.data(), lanes, mask,
                           from.data(), ids.data()});
            ASSERT_EQ(a.cs_count(), b.cs_count());
            ASSERT_EQ(a.waiting_for_id(), b.waiting_for_id());
            ASSERT_EQ(a.frame(), b.frame());
        }
    });
}

TEST(StmBlockPath, WholeFramesOfPiecesReachTheFileAtEveryEnding)
{
    // The whole frames that write_pieces and write_turns laid out go to the
    // file when the trace ends without a flush (finished, the writer
    // destroyed, or a new trace begun), as write_byte's do; the partial
    // frame does not.
    kvt_test::TempDirEnv env;
    Bytes v(100);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 37 + 1);
    const uint32_t n = 84;  // v holds 16 more, readable
    for (const char* ending : {"finish", "destroy", "begin_output"}) {
        SCOPED_TRACE(ending);
        for (bool turns : {false, true}) {
            {
                auto a = std::make_unique<CoreSightFileWriter>(env.file("a").c_str());
                auto b = std::make_unique<CoreSightFileWriter>(env.file("b").c_str());
                ASSERT_TRUE(a->open());
                ASSERT_TRUE(b->open());
                if (turns) {
                    const uint64_t keys[1] = {1};
                    const uint32_t ends[1] = {n};
                    const uint8_t* out[1] = {v.data()};
                    const uint8_t ids[1] = {0x10};
                    a->write_turns({keys, 1, ends, 1, 0, out, ids});
                } else {
                    const CoreSightFileWriter::Piece piece{v.data(), n, 0x10};
                    a->write_pieces(&piece, 1);
                }
                for (uint32_t i = 0; i < n; i++) b->write_byte(v[i], 0x10);
                if (std::string(ending) == "finish") {
                    a->finish();
                    b->finish();
                } else if (std::string(ending) == "begin_output") {
                    a->begin_output();
                    b->begin_output();
                }
            }
            const std::string got = contents(env.file("a"));
            EXPECT_EQ(got.size(), 16u * ((n + 1) / 15));  // the ID and the bytes
            EXPECT_EQ(got, contents(env.file("b")));
        }
    }
}

// A random STPv2 stream: ASYNC, VERSION 3 and packets of every kind.
Bytes randomStream(uint32_t seed, size_t packets)
{
    std::mt19937 rng(seed);
    stm_test::StpStream s;
    s.async().version(3).randomPackets(rng, packets);
    return s.bytes();
}

// The timestamp-adjust switch and the parser's choice of scan steps as a
// test found them, put back when it ends (also when an assertion ends it).
struct SwitchesKept {
    const uint8_t adjust = xswitch_table[XSW_WDSTMTimestampAdjust];
    const bool shuffle = STMStreamParser::shuffle_steps;
    ~SwitchesKept()
    {
        xswitch_table[XSW_WDSTMTimestampAdjust] = adjust;
        STMStreamParser::shuffle_steps = shuffle;
    }
};

// A parser of ID 0x10 in the given mode, synchronised, its ring empty,
// writing through support's writer (none: its output is only recorded).
std::unique_ptr<STMStreamParser> syncedParser(uint32_t mode, TracePluginSTMSupport* support)
{
    auto p = std::make_unique<STMStreamParser>(support ? support->writer_slot() : nullptr);
    p->reset(mode);
    p->id = 0x10;
    p->synced = true;
    p->clear_ring();
    return p;
}

TEST(StmBlockPath, PushSpanParsesAsPushByteDoes)
{
    kvt_test::TempDirEnv env;
    const Bytes in = randomStream(5, 3000);
    const SwitchesKept kept;
    const bool shuffle = kept.shuffle;
    // Frame mode also with its scan steps made the portable way (where the
    // byte shuffle is the default).
    for (uint32_t run : {0u, 1u, 2u}) {
        const uint32_t mode = run == 2 ? 1 : 0;
        STMStreamParser::shuffle_steps = run == 1 ? false : shuffle;
        for (size_t step : {size_t{1}, size_t{7}, size_t{37}, size_t{100}, size_t{5000}}) {
            // Timestamp fields re-encoded (the default) and echoed.
            const bool adjust = step != 100;
            xswitch_table[XSW_WDSTMTimestampAdjust] = adjust ? 1 : 0;
            SCOPED_TRACE("mode " + std::to_string(mode) + " step " + std::to_string(step) + " shuffle " +
                         std::to_string(STMStreamParser::shuffle_steps));
            {
                TracePluginSTMSupport sa;
                TracePluginSTMSupport sb;
                sa.set_writer(std::make_unique<CoreSightFileWriter>(env.file("a").c_str()));
                sb.set_writer(std::make_unique<CoreSightFileWriter>(env.file("b").c_str()));
                ASSERT_TRUE(sa.writer()->open());
                ASSERT_TRUE(sb.writer()->open());
                auto pa = syncedParser(mode, &sa);
                auto pb = syncedParser(mode, &sb);
                for (size_t i = 0; i < in.size(); i += step) {
                    const size_t n = std::min(step, in.size() - i);
                    ASSERT_EQ(pa->push_span(in.data() + i, n), n);
                    for (size_t k = i; k < i + n; k++) pb->push_byte(in[k]);
                    // The timestamps reached after every span.
                    ASSERT_EQ(pa->timestamp, pb->timestamp) << i;
                    ASSERT_EQ(pa->last_timestamp, pb->last_timestamp) << i;
                    ASSERT_EQ(pa->timestamp_seen, pb->timestamp_seen) << i;
                }
                EXPECT_EQ(pa->held(), pb->held());
                pa->drain();
                pb->drain();
                sa.writer()->flush();
                sb.writer()->flush();
            }
            // Output there is: in raw-data mode only the data packets' payload
            // (a twentieth of the stream or less: the packets drawn differ with
            // the compiler that built the test, which may evaluate a call's
            // arguments, and so the random draws, in either order).
            const std::string a = contents(env.file("a"));
            EXPECT_GT(a.size(), in.size() / (mode == 0 ? 2 : 40));
            EXPECT_EQ(a, contents(env.file("b")));
        }
    }
}

// Frame mode's scan with the byte shuffle's steps takes a packet's
// timestamp field in the same step as the packet when its length nibble is
// the one the steps guess, which follows the stream. Fields whose length
// nibbles come in runs, change, alternate, vary at random, come first or
// lose synchronisation (with no guess yet, and with one), after packets of
// every field position, pushed in spans of several sizes: the output,
// the timestamps after every span and where a span stops are those of the
// portable scan, which takes every field as it comes.
TEST(StmBlockPath, GuessedFieldLengthsParseAsThePortableWayDoes)
{
    kvt_test::TempDirEnv env;
    const SwitchesKept kept;
    const bool shuffle = kept.shuffle;
    xswitch_table[XSW_WDSTMTimestampAdjust] = 0;
    std::mt19937 rng(11);
    // One packet with a field of length nibble l, of a random kind (the
    // field 1 to 18 nibbles after the packet's start), after 0-2 without.
    auto packet = [&rng](stm_test::StpStream& s, uint8_t l) {
        for (uint32_t k = rng() % 3; k > 0; k--) s.d8(static_cast<uint8_t>(rng()));
        const stm_test::StpTimestamp ts{l, (static_cast<uint64_t>(rng()) << 32) | rng()};
        const unsigned bits[5] = {4, 8, 16, 32, 64};
        if (rng() % 6 == 0) {
            s.flagTs(ts);
        } else {
            const auto form = rng() % 2 ? stm_test::StpDataForm::MarkedTs : stm_test::StpDataForm::Ts;
            s.data(bits[rng() % 5], (static_cast<uint64_t>(rng()) << 32) | rng(), form, ts);
        }
    };
    auto stream = [&](const std::vector<uint8_t>& lengths) {
        stm_test::StpStream s;
        s.async().version(3);
        for (uint8_t l : lengths) packet(s, l);
        for (int k = 0; k < 30; k++) s.d32(static_cast<uint32_t>(rng()));  // past the parser's lag
        return s.bytes();
    };
    std::vector<uint8_t> runs;  // runs of one length, a change, alternating, random, the longest, none
    for (uint8_t l : {2, 5}) runs.insert(runs.end(), 40, l);
    for (int k = 0; k < 40; k++) runs.push_back(k % 2 ? 3 : 7);
    for (int k = 0; k < 60; k++) runs.push_back(static_cast<uint8_t>(rng() % 15));
    runs.insert(runs.end(), 20, 14);
    runs.insert(runs.end(), 10, 0);
    std::vector<uint8_t> lost_later(runs.begin(), runs.begin() + 50);
    lost_later.push_back(15);
    const std::vector<Bytes> inputs = {stream(runs), stream({15}), stream(lost_later)};
    struct Result {
        std::string output;
        std::vector<uint64_t> timestamps;  // after every span
        std::vector<size_t> pushed;
    };
    auto run = [&](const Bytes& in, size_t step, bool shuffled) {
        STMStreamParser::shuffle_steps = shuffled;
        Result r;
        {
            TracePluginSTMSupport st;
            st.set_writer(std::make_unique<CoreSightFileWriter>(env.file("out").c_str()));
            EXPECT_TRUE(st.writer()->open());
            auto p = syncedParser(0, &st);
            for (size_t i = 0; i < in.size(); i += step) {
                const size_t n = std::min(step, in.size() - i);
                r.pushed.push_back(p->push_span(in.data() + i, n));
                r.timestamps.push_back(p->timestamp);
                r.timestamps.push_back(p->last_timestamp);
                if (r.pushed.back() != n) break;
            }
            p->drain();
            st.writer()->flush();
        }
        r.output = contents(env.file("out"));
        return r;
    };
    for (size_t i = 0; i < inputs.size(); i++) {
        for (size_t step : {size_t{1}, size_t{5}, size_t{23}, size_t{75}, size_t{300}, size_t{5000}}) {
            SCOPED_TRACE("input " + std::to_string(i) + " step " + std::to_string(step));
            const Result portable = run(inputs[i], step, false);
            const Result guessed = run(inputs[i], step, shuffle);
            EXPECT_EQ(guessed.pushed, portable.pushed);
            EXPECT_EQ(guessed.timestamps, portable.timestamps);
            EXPECT_EQ(guessed.output, portable.output);
            EXPECT_GT(portable.output.size(), i == 1 ? 0u : inputs[i].size() / 2);
        }
    }
}

TEST(StmBlockPath, FieldsAgainstATimestampBaseAreReEncodedAsTheReferenceDoes)
{
    // With the timestamp-adjust switch on and a base held by the chunk
    // decoder (a value, or one pending and dropped once passed), every
    // timestamp field takes the long way and is re-encoded rather than
    // echoed: pushed in spans (frame mode with the scan steps made with the
    // byte shuffle and the portable way, raw-data mode), the parse must
    // write and reach what the reference parser does a byte at a time.
    kvt_test::TempDirEnv env;
    const Bytes in = randomStream(11, 2000);
    const SwitchesKept kept;
    const bool shuffle = kept.shuffle;
    xswitch_table[XSW_WDSTMTimestampAdjust] = 1;
    struct Case {
        uint32_t mode;
        bool shuffle;
        size_t step;
    };
    const Case cases[] = {{0, true, 37}, {0, false, 37}, {0, true, 600}, {1, false, 37}, {1, false, 600}};
    const STMTimestampBase bases[] = {{0x123456789ULL, false, false}, {0xFFFFFFFFFFULL, true, true}};
    for (const STMTimestampBase& start : bases) {
        for (const Case& c : cases) {
            STMStreamParser::shuffle_steps = c.shuffle && shuffle;
            SCOPED_TRACE("base " + std::to_string(start.value) + " mode " + std::to_string(c.mode) +
                         " shuffle " + std::to_string(c.shuffle) + " step " + std::to_string(c.step));
            {
                TracePluginSTMSupport sa;
                sa.set_writer(std::make_unique<CoreSightFileWriter>(env.file("a").c_str()));
                ASSERT_TRUE(sa.writer()->open());
                auto pa = syncedParser(c.mode, &sa);
                STMTimestampBase base = start;
                pa->use_timestamp_base(&base);
                stm_reference::TracePluginSTMSupport sr;
                sr.writer = std::make_unique<stm_reference::CoreSightFileWriter>(env.file("b").c_str());
                ASSERT_TRUE(sr.writer->open());
                sr.timestamp_base = start.value;
                sr.timestamp_base_pending = start.pending ? 1 : 0;
                sr.drop_base = start.drop ? 1 : 0;
                stm_reference::STMStreamParser pr;
                pr.support = &sr;
                pr.reset(c.mode);
                pr.id = 0x10;
                pr.synced = true;
                pr.clear_ring();
                for (size_t i = 0; i < in.size(); i += c.step) {
                    const size_t n = std::min(c.step, in.size() - i);
                    ASSERT_EQ(pa->push_span(in.data() + i, n), n);
                    for (size_t k = i; k < i + n; k++) pr.push_byte(in[k]);
                    ASSERT_EQ(pa->last_timestamp, pr.last_timestamp) << i;
                }
                pa->drain();
                pr.drain();
                sa.writer()->flush();
                sr.writer->flush();
            }
            const std::string a = contents(env.file("a"));
            EXPECT_GT(a.size(), in.size() / (c.mode == 0 ? 2 : 20));
            EXPECT_EQ(a, contents(env.file("b")));
        }
    }
}

TEST(StmBlockPath, LongRawDataRunsParseAsPushByteDoes)
{
    // Runs of a few thousand packets of the opcode tables in raw-data mode
    // are parsed in several pieces at once and joined where the pieces meet
    // the true packet boundaries; timestamp fields of every length and, now
    // and then, packets that take the long way (none, or every 50 or 700
    // packets) break the runs.
    kvt_test::TempDirEnv env;
    struct Case {
        size_t rare_every;
        size_t step;
    };
    const Case cases[] = {{0, 4096}, {0, 5000}, {0, 1500}, {50, 4096}, {700, 4096}, {700, 777}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rare every " + std::to_string(c.rare_every) + " step " + std::to_string(c.step));
        std::mt19937 rng(static_cast<uint32_t>(31 + c.rare_every + c.step));
        auto u = [&rng](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
        auto v64 = [&rng]() { return (static_cast<uint64_t>(rng()) << 32) | rng(); };
        stm_test::StpStream s;
        s.async().version(3);
        static const unsigned sizes[5] = {4, 8, 16, 32, 64};
        for (size_t i = 0; i < 20000; i++) {
            if (c.rare_every && i % c.rare_every == c.rare_every - 1) {
                s.trigTs(static_cast<uint8_t>(u(256)), {static_cast<uint8_t>(u(15)), v64()});
                continue;
            }
            switch (u(6)) {
                case 0:
                    s.c8(static_cast<uint8_t>(u(256)));
                    break;
                case 1:
                    s.flagTs({static_cast<uint8_t>(u(15)), v64()});
                    break;
                case 2:
                    s.null();
                    break;
                default:
                    s.data(sizes[u(5)], v64(), static_cast<stm_test::StpDataForm>(u(4)),
                           {static_cast<uint8_t>(u(15)), v64()});
                    break;
            }
        }
        const Bytes in = s.bytes();
        TracePluginSTMSupport sa;
        TracePluginSTMSupport sb;
        sa.set_writer(std::make_unique<CoreSightFileWriter>(env.file("a").c_str()));
        sb.set_writer(std::make_unique<CoreSightFileWriter>(env.file("b").c_str()));
        ASSERT_TRUE(sa.writer()->open());
        ASSERT_TRUE(sb.writer()->open());
        auto pa = syncedParser(1, &sa);
        auto pb = syncedParser(1, &sb);
        for (size_t i = 0; i < in.size(); i += c.step) {
            const size_t n = std::min(c.step, in.size() - i);
            ASSERT_EQ(pa->push_span(in.data() + i, n), n);
            for (size_t k = i; k < i + n; k++) pb->push_byte(in[k]);
            ASSERT_EQ(pa->timestamp, pb->timestamp) << i;
            ASSERT_EQ(pa->last_timestamp, pb->last_timestamp) << i;
            ASSERT_EQ(pa->timestamp_seen, pb->timestamp_seen) << i;
        }
        pa->drain();
        pb->drain();
        sa.writer()->flush();
        sb.writer()->flush();
        const std::string a = contents(env.file("a"));
        EXPECT_GT(a.size(), in.size() / 4);
        EXPECT_EQ(a, contents(env.file("b")));
    }
}

TEST(StmBlockPath, RecordedSpanEndsAreWhatEachPushByteWrites)
{
    // Raw-data output goes to the file as it comes, so the file's size after
    // each push_byte is where that byte's output ends. The stream ends in
    // bytes that lose synchronisation.
    kvt_test::TempDirEnv env;
    std::mt19937 rng(11);
    stm_test::StpStream s;
    s.async().version(3).randomPackets(rng, 1500);
    Bytes in = s.bytes();
    // F 0 C loses synchronisation, from either nibble of a byte.
    for (int k = 0; k < 8; k++) {
        in.push_back(0x0F);
        in.push_back(0xFC);
        in.push_back(0xC0);
    }
    for (int k = 0; k < 40; k++) in.push_back(static_cast<uint8_t>(rng()));
    TracePluginSTMSupport sb;
    sb.set_writer(std::make_unique<CoreSightFileWriter>(env.file("b").c_str()));
    ASSERT_TRUE(sb.writer()->open());
    auto pa = syncedParser(1, nullptr);
    auto pb = syncedParser(1, &sb);
    Bytes out;
    std::vector<uint32_t> ends(256);
    std::vector<uint64_t> keys(4);
    bool lost = false;
    for (size_t i = 0; i < in.size() && !lost; i += 256) {
        const size_t n = std::min<size_t>(rng() % 256 + 1, in.size() - i);
        SCOPED_TRACE(i);
        const size_t before = out.size();
        std::fill(keys.begin(), keys.end(), 0);
        const size_t done = pa->push_span_recorded(in.data() + i, n, out, {ends.data(), keys.data(), 0, 0});
        ASSERT_LE(done, n);
        // A byte's end is the one recorded for it, or that of the byte
        // before it when none is; none is recorded past the bytes pushed.
        size_t end = before;
        for (size_t r = 0; r < 256; r++) {
            const bool recorded = ((keys[r / 64] >> (r % 64)) & 1) != 0;
            if (r >= done) {
                ASSERT_FALSE(recorded) << r;
                continue;
            }
            if (recorded) end = ends[r];
            pb->push_byte(in[i + r]);
            sb.writer()->flush();
            ASSERT_EQ(end, std::filesystem::file_size(env.file("b"))) << r;
        }
        ASSERT_EQ(end, out.size());
        EXPECT_EQ(pa->synced, pb->synced);
        lost = done < n;
        i -= 256 - n;
    }
    EXPECT_TRUE(lost);
    const std::string b = contents(env.file("b"));
    EXPECT_EQ(out, Bytes(b.begin(), b.end()));
}

}  // namespace

// Probe timestamps with several streams: each byte's timestamp is what the
// frames added since the stream's previous byte, kept as one running total
// instead of an addition per stream per byte; the streams' timestamps after
// every commit equal the reference extractor's.
template <class Extractor, class Source>
std::vector<uint64_t> streamTimestamps(const Bytes& capture, const Bytes& ids)
{
    stm_decode_test::RecordingReformatter r;
    Extractor x;
    Source src;
    src.reset();
    std::vector<uint64_t> out;
    const size_t half = capture.size() / 16 * 8;
    for (int part = 0; part < 2; part++) {
        const uint8_t* data = capture.data() + (part == 0 ? 0 : half);
        const auto size = static_cast<uint32_t>(part == 0 ? half : capture.size() - half);
        src.setup(data, size, true, false, &r, false, &x);
        const auto n = static_cast<uint32_t>(ids.size());
        bool set_up = false;
        if constexpr (std::is_same_v<Extractor, CoreSight_Stream_Extractor>)
            set_up = x.setup(&src, ids.data(), n, true, nullptr, &r).isOk();
        else
            set_up = x.setup(&src, ids.data(), n, true, nullptr, &r, nullptr, 0);
        if (!set_up) return {};
        for (int guard = 0; guard < 1 << 20 && !x.all_streams_ended(); guard++) {
            const uint8_t id = x.next_stream();
            static_cast<void>(x.next(id, false));
            const bool had = x.has_byte(id);
            x.clear_stop();
            if (had) {
                x.commit(id, false);
                out.push_back(x.stream_by_id(id)->current_timestamp);
            } else {
                x.rewind(id);
            }
        }
    }
    return out;
}

TEST(StmBlockPath, ProbeTimestampsOfSeveralStreamsAddUpAsBefore)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        stm_test::FrameBuilder fb;
        const Bytes ids{0x10, 0x11, 0x12};
        for (int k = 0; k < 40; k++) {
            Bytes v(1 + rng() % 30);
            for (auto& b : v) b = static_cast<uint8_t>(rng());
            fb.data(ids[rng() % ids.size()], v);
        }
        stm_test::TraceBytes trace = stm_test::withLead({}, fb.frames());
        stm_test::ParallelCapture cap(trace);
        while (cap.traceOffset() < trace.bytes.size()) {
            if (rng() % 2)
                cap.timestampSmall({static_cast<uint8_t>(rng() % 128), static_cast<uint8_t>(rng() % 128)});
            else
                cap.timestampLarge(rng() % 1000000);
            cap.trace(std::min<size_t>(trace.bytes.size() - cap.traceOffset(), 1 + rng() % 30));
        }
        const auto now =
            streamTimestamps<CoreSight_Stream_Extractor, Parallel_CoreSight_Reformatter>(cap.bytes(), ids);
        const auto ref = streamTimestamps<stm_reference::CoreSight_Stream_Extractor,
                                          stm_reference::Parallel_CoreSight_Reformatter>(cap.bytes(), ids);
        ASSERT_FALSE(now.empty());
        EXPECT_NE(now.back(), 0u);
        EXPECT_EQ(now, ref);
    }
}
