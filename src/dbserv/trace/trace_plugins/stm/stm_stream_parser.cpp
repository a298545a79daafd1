#include "dbserv/trace/trace_plugins/stm/stm_stream_parser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"

namespace {

constexpr uint32_t kParseHeld = 60;
// Pieces parsed at once by parse_held_lanes, and the fewest nibbles worth
// cutting into pieces.
constexpr uint32_t kLanes = 4;
constexpr uint32_t kLaneMin = 512;
constexpr uint32_t kFlagControl = 0;
constexpr uint32_t kFlagData = 2;

// Payload nibbles of the one-nibble opcodes 1-13 (0 NULL and 14 FLAG_TS
// have none) and whether a timestamp field follows.
struct OpInfo {
    uint8_t nibbles;
    uint8_t flag;
    bool ts;
};
constexpr OpInfo kOp1[16] = {
    {0, 0, false}, {2, 0, false},  {2, 0, false}, {2, 0, false}, {2, 2, false}, {4, 2, false},
    {8, 2, false}, {16, 2, false}, {2, 2, true},  {4, 2, true},  {8, 2, true},  {16, 2, true},
    {1, 2, false}, {1, 2, true},   {0, 0, true},  {0, 0, false},
};
// After 0xF: op2 1-14 (0 and 15 handled apart).
constexpr OpInfo kOp2[16] = {
    {0, 0, false}, {4, 0, false}, {2, 0, false}, {4, 0, false},  {2, 2, true},  {4, 2, true},
    {8, 2, true},  {16, 2, true}, {2, 2, false}, {4, 2, false},  {8, 2, false}, {16, 2, false},
    {1, 2, true},  {1, 2, false}, {0, 0, false}, {20, 0, false},
};

// Nibbles of a timestamp length nibble 0-14 (15 loses synchronisation).
constexpr uint8_t kTsLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 0};

// A timestamp field of n nibbles replaces that many low nibbles of the
// timestamp (16 replace it whole, 0 none). The field's value is given
// most significant nibble first, aligned to the top of the 64 bits.
inline uint64_t merge_timestamp_field(uint64_t timestamp, uint64_t top, uint32_t n)
{
    if (n == 16) return top;
    if (n == 0) return timestamp;
    const uint64_t mask = (uint64_t{1} << (4 * n)) - 1;
    return (timestamp & ~mask) | (top >> (64 - 4 * n));
}

// A packet by its first two nibbles (the first in the low half of the
// index): opcode nibbles (0: not in the tables, 15 0 ..), payload nibbles,
// whether the payload is data and whether a timestamp field follows.
struct PacketInfo {
    uint8_t head;
    uint8_t nibbles;
    bool data;
    bool ts;
};
constexpr std::array<PacketInfo, 256> make_packet_table()
{
    std::array<PacketInfo, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        const uint32_t a = i & 0x0F;
        const uint32_t b = i >> 4;
        if (a != 15) {
            t[i] = {1, kOp1[a].nibbles, kOp1[a].flag == kFlagData, kOp1[a].ts};
        } else if (b != 0) {
            t[i] = {2, kOp2[b].nibbles, kOp2[b].flag == kFlagData, kOp2[b].ts};
        }
    }
    return t;
}
constexpr std::array<PacketInfo, 256> kPacket = make_packet_table();

// The lane parse's view of a packet by its first two nibbles read as one
// 16-bit index (the first nibble in the low byte, the second in the high
// one): its length up to its timestamp field, where its payload starts, the
// data nibbles it emits (0x80 when it takes the long way: not in the
// tables) and 0xFF when a timestamp field follows (else 0).
struct alignas(4) LanePacket {
    uint8_t len;
    uint8_t pay;
    uint8_t data;
    uint8_t ts;
};
constexpr uint32_t kLanePairs = 0x0F10;
constexpr uint32_t lane_index(const uint8_t* nibbles)
{
    return static_cast<uint32_t>(nibbles[0] | (nibbles[1] << 8));
}
constexpr std::array<LanePacket, kLanePairs> make_lane_table()
{
    std::array<LanePacket, kLanePairs> t{};
    for (uint32_t i = 0; i < 256; i++) {
        const PacketInfo& p = kPacket[i];
        const uint8_t pair[2] = {static_cast<uint8_t>(i & 0x0F), static_cast<uint8_t>(i >> 4)};
        LanePacket& e = t[lane_index(pair)];
        if (p.head == 0) {
            e = {0, 0, 0x80, 0};
        } else {
            e = {static_cast<uint8_t>(p.head + p.nibbles), p.head, p.data ? p.nibbles : uint8_t{0},
                 p.ts ? uint8_t{0xFF} : uint8_t{0}};
        }
    }
    return t;
}
constexpr std::array<LanePacket, kLanePairs> kLanePacket = make_lane_table();
// The frame-mode scan's step by a packet's first two nibbles read as one
// 16-bit index (lane_index): the packet's nibbles when no timestamp field
// follows, kScanTs plus its nibbles up to the field when one does, and
// kScanLong when it takes the long way. One table load gives the step of
// most packets, so that the next packet's start is two loads and an
// addition from this one's.
constexpr uint8_t kScanTs = 0x40;
constexpr uint8_t kScanLong = 0x80;
constexpr std::array<uint8_t, kLanePairs> make_scan_table()
{
    std::array<uint8_t, kLanePairs> t{};
    for (uint32_t i = 0; i < kLanePairs; i++) {
        const LanePacket& e = kLanePacket[i];
        if ((e.data & 0x80) != 0 || e.len == 0)
            t[i] = kScanLong;
        else
            t[i] = static_cast<uint8_t>(e.len | (e.ts != 0 ? kScanTs : 0));
    }
    return t;
}
constexpr std::array<uint8_t, kLanePairs> kScanStep = make_scan_table();
// The nibbles a timestamp field takes by its length nibble (the length nibble
// and the value), 0x80 when it loses synchronisation.
constexpr std::array<uint8_t, 16> make_ts_skip()
{
    std::array<uint8_t, 16> t{};
    for (uint32_t l = 0; l < 16; l++) t[l] = l == 15 ? uint8_t{0x80} : static_cast<uint8_t>(1 + kTsLength[l]);
    return t;
}
constexpr std::array<uint8_t, 16> kTsSkip = make_ts_skip();

uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The value of the 16 nibbles from nibble index i of packed bytes (two per
// byte, the first in the low half; 17 bytes readable from i / 2), the first
// the most significant.
inline uint64_t packed_value16(const uint8_t* bytes, uint32_t i)
{
    const uint8_t* b = bytes + (i >> 1);
    // From a high nibble the value moves down a nibble and takes the next
    // byte's low one (shifted, not branched on: the parity depends on the
    // data; from a low nibble the second shift leaves nothing).
    const uint32_t odd = (i & 1) * 4;
    uint64_t w = (load64(b) >> odd) | ((static_cast<uint64_t>(b[8]) << 60) << (4 - odd));
    // Nibbles in stream order from the low end: reversed, the first is the
    // most significant.
    if constexpr (std::endian::native == std::endian::little) {
        w = __builtin_bswap64(w);
    } else {
        uint64_t v = 0;
        for (uint32_t k = 0; k < 8; k++) v = (v << 8) | ((w >> (8 * k)) & 0xFF);
        w = v;
    }
    return ((w >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((w & 0x0F0F0F0F0F0F0F0FULL) << 4);
}

// The nibbles of the sixteen bytes at from, one per byte at nibbles, the
// low one of a byte first (the compiler's generic vectors: the target's
// vector unit where it has one, else word operations); the bytes are also
// stored at bytes (when Keep).
template <bool kKeep>
inline void expand_block(const uint8_t* from, uint8_t* bytes, uint8_t* nibbles)
{
    using Bytes = uint8_t __attribute__((vector_size(16)));
    Bytes b;
    std::memcpy(&b, from, sizeof b);
    if constexpr (kKeep) std::memcpy(bytes, &b, sizeof b);
    const Bytes lo = b & 0x0F;
    const Bytes hi = b >> 4;
    const Bytes x = __builtin_shufflevector(lo, hi, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const Bytes y =
        __builtin_shufflevector(lo, hi, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::memcpy(nibbles, &x, sizeof x);
    std::memcpy(nibbles + 16, &y, sizeof y);
}

// The n bytes at from kept at bytes and their nibbles at nibbles. From 16
// to 96 bytes (the spans of streams taking turns mostly are) in six blocks
// of sixteen read from from, those past the end moved back to end at it:
// the number of blocks is not branched on. Else the bytes are copied and
// expanded from there in blocks of 64, whose slack lies behind bytes
// (kExpandSlack) and nibbles (twice that).
void keep_bytes(const uint8_t* from, uint32_t n, uint8_t* bytes, uint8_t* nibbles)
{
    if (n >= 16 && n <= 96) {
        for (uint32_t k = 0; k < 6; k++) {
            const uint32_t i = std::min(16 * k, n - 16);
            expand_block<true>(from + i, bytes + i, nibbles + 2 * i);
        }
        return;
    }
    std::memcpy(bytes, from, n);
    for (uint32_t i = 0; i < n; i += 64) {
        for (uint32_t j = i; j < i + 64; j += 16) expand_block<false>(bytes + j, nullptr, nibbles + 2 * j);
    }
}

// The step the frame-mode scan with made steps takes for a packet by its
// kScanStep: for a packet with a timestamp field, the nibbles up to the
// field plus skip, those of the field that the scan guesses (kScanTs
// kept: the scan checks the guess).
constexpr uint8_t guessed_step(uint8_t step, uint32_t skip)
{
    return (step & (kScanTs | kScanLong)) == kScanTs ? static_cast<uint8_t>(step + skip) : step;
}

// The nibbles that a timestamp field of length nibble l takes (the length
// nibble and the value; 0 for 15, which loses synchronisation).
constexpr uint32_t field_skip(uint32_t l)
{
    return l == 15 ? 0 : kTsSkip[l];
}

// The scan steps (guessed_step of kScanStep) of ring indices [from, to),
// each from the nibble at its index and the next.
void fill_steps(const uint8_t* nibbles, uint8_t* steps, uint32_t from, uint32_t to, uint32_t skip)
{
    for (uint32_t p = from; p < to; p++) steps[p] = guessed_step(kScanStep[lane_index(nibbles + p)], skip);
}

#if defined(__x86_64__) || defined(__i386__)
// A scan step is a step by the first nibble, or by the second after a
// first 15: two tables of sixteen (the parser's, with its guess), which a
// byte shuffle looks up sixteen nibbles at a time.
struct StepShuffle {
    __m128i first;
    __m128i after15;
};

[[gnu::target("ssse3")]] inline StepShuffle step_shuffle(const uint8_t* tables)
{
    StepShuffle t;
    std::memcpy(&t.first, tables, sizeof t.first);
    std::memcpy(&t.after15, tables + 16, sizeof t.after15);
    return t;
}

// The scan steps of sixteen packets whose first nibbles are a and second
// nibbles b: the first table by a, or-ed with the second by b where a is 15
// (elsewhere a - 15 sets the index's top bit, which shuffles in 0).
[[gnu::target("ssse3")]] inline __m128i scan_steps(const StepShuffle& t, __m128i a, __m128i b)
{
    const __m128i second = _mm_or_si128(b, _mm_sub_epi8(a, _mm_set1_epi8(15)));
    return _mm_or_si128(_mm_shuffle_epi8(t.first, a), _mm_shuffle_epi8(t.after15, second));
}

// expand_block with the scan steps of the 32 nibbles stored at steps (the
// last one's with a 0 nibble after it), and the bytes stored at bytes when
// it is not null.
[[gnu::target("ssse3")]] inline void expand_block_steps(const StepShuffle& t, const uint8_t* from,
                                                        uint8_t* bytes, uint8_t* nibbles, uint8_t* steps)
{
    __m128i b;
    std::memcpy(&b, from, sizeof b);
    if (bytes) std::memcpy(bytes, &b, sizeof b);
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(b, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
    const __m128i x = _mm_unpacklo_epi8(lo, hi);
    const __m128i y = _mm_unpackhi_epi8(lo, hi);
    std::memcpy(nibbles, &x, sizeof x);
    std::memcpy(nibbles + 16, &y, sizeof y);
    const __m128i even = scan_steps(t, lo, hi);
    const __m128i odd = scan_steps(t, hi, _mm_srli_si128(lo, 1));
    const __m128i s0 = _mm_unpacklo_epi8(even, odd);
    const __m128i s1 = _mm_unpackhi_epi8(even, odd);
    std::memcpy(steps, &s0, sizeof s0);
    std::memcpy(steps + 16, &s1, sizeof s1);
}

// keep_and_step with SSSE3's byte shuffle. A step needs the nibble after
// its own, so the blocks of sixteen bytes lie fifteen apart: the step of a
// block's last nibble is made again by the block after it.
[[gnu::target("ssse3")]] void keep_and_step_shuffled(const uint8_t* from, uint32_t n, uint8_t* bytes,
                                                     uint8_t* nibbles, uint8_t* steps, const uint8_t* tables)
{
    const StepShuffle t = step_shuffle(tables);
    if (n >= 16 && n <= 15 * 6 + 16) {
        for (uint32_t k = 0; k < 7; k++) {
            const uint32_t i = std::min(15 * k, n - 16);
            expand_block_steps(t, from + i, bytes + i, nibbles + 2 * i, steps + 2 * i);
        }
        return;
    }
    std::memcpy(bytes, from, n);
    for (uint32_t i = 0; i < n; i += 60) {
        for (uint32_t j = i; j < i + 60; j += 15)
            expand_block_steps(t, bytes + j, nullptr, nibbles + 2 * j, steps + 2 * j);
    }
}

bool byte_shuffle_available()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}
#else
bool byte_shuffle_available()
{
    return false;
}
#endif

// keep_bytes, and with the byte shuffle the scan steps of the nibbles
// stored at steps but for the last nibble's (its next nibble comes with the
// next bytes), and the step of the nibble before them (its next nibble is
// their first). Without the shuffle the scan looks its steps up itself:
// making one for every nibble first costs more than it saves there.
[[gnu::always_inline]] inline void keep_and_step(const uint8_t* from, uint32_t n, uint8_t* bytes,
                                                 uint8_t* nibbles, uint8_t* steps, bool step_before,
                                                 const uint8_t* tables, uint32_t skip)
{
#if defined(__x86_64__) || defined(__i386__)
    if (STMStreamParser::shuffle_steps) {
        keep_and_step_shuffled(from, n, bytes, nibbles, steps, tables);
        if (step_before) fill_steps(nibbles - 1, steps - 1, 0, 1, skip);
        return;
    }
#else
    static_cast<void>(steps);
    static_cast<void>(step_before);
    static_cast<void>(tables);
    static_cast<void>(skip);
#endif
    keep_bytes(from, n, bytes, nibbles);
}

// Eight pairs of nibbles (one nibble per byte, in stream order) as eight
// output bytes: frame mode puts the first of a pair in the low half,
// raw-data mode in the high half.
void pack_eight_pairs(const uint8_t* nibbles, bool frames, uint8_t* to)
{
    if constexpr (std::endian::native == std::endian::little) {
        auto pack = [frames](uint64_t w) {
            uint64_t x = frames ? w | (w >> 4) : (w << 4) | (w >> 8);
            x &= 0x00FF00FF00FF00FFULL;
            x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
            return (x | (x >> 16)) & 0xFFFFFFFFULL;
        };
        const uint64_t v = pack(load64(nibbles)) | (pack(load64(nibbles + 8)) << 32);
        std::memcpy(to, &v, sizeof v);
    } else {
        for (uint32_t j = 0; j < 8; j++) {
            const uint32_t a = nibbles[2 * j];
            const uint32_t b = nibbles[2 * j + 1];
            to[j] = static_cast<uint8_t>(frames ? a | (b << 4) : (a << 4) | b);
        }
    }
}

// Sixteen pairs as sixteen output bytes, as pack_eight_pairs: each pair
// read as one 16-bit lane, the lanes shifted together and narrowed to
// bytes (the compiler's generic vectors: the target's vector unit where it
// has one, else word operations).
void pack_sixteen_pairs(const uint8_t* nibbles, bool frames, uint8_t* to)
{
    if constexpr (std::endian::native == std::endian::little) {
        using Pairs = uint16_t __attribute__((vector_size(16)));
        using Bytes = uint8_t __attribute__((vector_size(8)));
        Pairs a;
        Pairs b;
        std::memcpy(&a, nibbles, sizeof a);
        std::memcpy(&b, nibbles + 16, sizeof b);
        // The first nibble of a pair is the lane's low byte.
        if (frames) {
            a = a | (a >> 4);
            b = b | (b >> 4);
        } else {
            a = (a << 4) | (a >> 8);
            b = (b << 4) | (b >> 8);
        }
        const Bytes x = __builtin_convertvector(a & 0xFF, Bytes);
        const Bytes y = __builtin_convertvector(b & 0xFF, Bytes);
        std::memcpy(to, &x, sizeof x);
        std::memcpy(to + 8, &y, sizeof y);
    } else {
        pack_eight_pairs(nibbles, frames, to);
        pack_eight_pairs(nibbles + 16, frames, to + 8);
    }
}

// The value of the 16 nibbles at d (one per byte), the first the most
// significant.
uint64_t nibble_value16(const uint8_t* d)
{
    if constexpr (std::endian::native == std::endian::little) {
        // Byte-reversed, each odd byte takes its pair (first nibble high);
        // the odd bytes are then gathered.
        auto half = [](uint64_t w) {
            const uint64_t x = __builtin_bswap64(w);
            uint64_t t = ((x << 4) | (x << 8)) >> 8;
            t &= 0x00FF00FF00FF00FFULL;
            t = (t | (t >> 8)) & 0x0000FFFF0000FFFFULL;
            return (t | (t >> 16)) & 0xFFFFFFFFULL;
        };
        return (half(load64(d)) << 32) | half(load64(d + 8));
    } else {
        uint64_t v = 0;
        for (uint32_t i = 0; i < 16; i++) v = (v << 4) | d[i];
        return v;
    }
}

// The several-share parse of parse_held_lanes. Parsing a packet needs the
// end of the one before it, so one run is a chain of dependent loads. Here
// the held nibbles are cut into kLanes shares, each parsed from its first
// nibble, in one loop that steps all of them in turn so that the chains
// overlap. Only the first share starts at a packet; the parse of a later
// one is a guess that joins the true packet boundaries after a few packets
// (or never). A parse marks every packet it parses: off[p] gives the share,
// its output count before the packet at ring index p and the stretch p lies
// in (a packet that takes the long way ends a stretch; the parse goes on
// from the next nibble as a fresh guess); where timestamp length nibbles
// lie is listed. Past its share a parse goes on until it meets a packet
// marked by another.
//
// The true parse then runs from the first share's start: at a marked
// packet, the marking parse's packets from there to the end of its stretch
// are the true ones (a packet depends on nothing but its nibbles), so that
// output is taken whole and those timestamp fields are taken in order. It
// stops at a packet no parse marked (one that takes the long way), where
// the ordinary run goes on.
class LaneParse {
public:
    // The ring's size: a parse may run over all the held nibbles.
    static constexpr uint32_t kRing = STMStreamParser::kRingNibbles;

    // Over the held nibbles of ring from ri on, the last packet start to
    // parse now at last.
    [[gnu::always_inline]] LaneParse(const uint8_t* ring, uint32_t ri, uint32_t last) : r_(ring), last_(last)
    {
        if (!scratch_) scratch_.reset(new Scratch);
        Scratch& sc = *scratch_;
        if (++sc.gen > kGenLast) {
            std::memset(sc.off.data(), 0, sizeof sc.off);
            sc.gen = 1;
        }
        gen_ = sc.gen;
        off_ = sc.off.data();
        out_base_ = sc.out.data();
        ts_base_ = sc.ts.data();
        const uint32_t share = (last + 1 - ri) / kLanes;
        for (uint32_t k = 0; k < kLanes; k++) {
            out_[k] = out_base_ + k * (kLaneOut + 16);
            ts_[k] = ts_base_ + k * kLaneTs;
            tag_[k] = (gen_ << kGenShift) | (k << kLaneShift);
            pos_[k] = ri + k * share;
            share_end_[k] = k + 1 < kLanes ? ri + (k + 1) * share : last + 1;
        }
    }

    // Every share parsed: all together until the first is done, the rest
    // then step by step.
    [[gnu::always_inline]] void parse_shares()
    {
        parse_together();
        for (;;) {
            bool any = false;
            for (uint32_t k = 0; k < kLanes; k++) any |= step(k);
            if (!any) break;
        }
    }

    // The true parse from ri: the output of each marked stretch it passes
    // goes to emit(nibbles, count), its timestamp fields are listed; returns
    // where it stops.
    template <class Emit>
    [[gnu::always_inline]] uint32_t follow(uint32_t ri, Emit&& emit)
    {
        uint32_t at = ri;
        while (at <= last_ && marked(at)) {
            const uint32_t o = off_[at];
            const uint32_t k = (o >> kLaneShift) & 3;
            const uint32_t e = (o >> kCurShift) & 63;
            const uint32_t c = o & kCntMask;
            const Stretch& s = stretch_[k][e];
            emit(out_[k] + c, s.cnt - c);
            // The fields of the packets from at on (those before at end
            // before it, and so do their length nibbles).
            uint32_t j = e == 0 ? 0 : stretch_[k][e - 1].nts;
            while (j < s.nts && ts_[k][j] < at) j++;
            if (j < s.nts) fields_[nfields_++] = {k, j, s.nts};
            at = s.end;
        }
        return at;
    }

    // The timestamp nibbles that the fields follow passed give: *value,
    // of which the *known low nibbles are set; false when it passed none.
    bool merged_timestamp(uint64_t* value_out, uint32_t* known) const
    {
        if (nfields_ == 0) return false;
        // Each nibble of the timestamp comes from the last field that is
        // long enough to hold it: the fields are taken from the last one
        // back, each giving the nibbles above those already known.
        uint64_t value = 0;
        uint32_t have = 0;
        for (uint32_t i = nfields_; i-- > 0 && have < 16;) {
            const uint32_t* f = ts_[fields_[i].k];
            for (uint32_t j = fields_[i].to; j-- > fields_[i].from;) {
                const uint32_t n = kTsLength[r_[f[j]]];
                if (n <= have) continue;
                const uint64_t v = nibble_value16(r_ + f[j] + 1);
                value |= (n == 16 ? v : v >> (64 - 4 * n)) & low_nibbles(n) & ~low_nibbles(have);
                have = n;
                if (have == 16) break;
            }
        }
        *value_out = value;
        *known = have;
        return true;
    }

    // A mask of the n low nibbles.
    static uint64_t low_nibbles(uint32_t n) { return n >= 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * n)) - 1; }

private:
    struct Stretch {
        uint32_t end;
        uint32_t cnt;
        uint32_t nts;
    };
    // A parse may run over all the held nibbles; a timestamped packet is at
    // least two nibbles.
    static constexpr uint32_t kLaneOut = kRing;
    static constexpr uint32_t kLaneTs = kRing / 2 + 1;
    static constexpr uint32_t kStretches = 64;
    // A mark: the call's generation (so that the marks need no clearing
    // between calls), the share, the stretch and the output count.
    static constexpr uint32_t kCntBits = 14;
    static constexpr uint32_t kCurShift = kCntBits;
    static constexpr uint32_t kLaneShift = kCurShift + 6;
    static constexpr uint32_t kGenShift = kLaneShift + 2;
    static constexpr uint32_t kGenLast = (uint32_t{1} << (32 - kGenShift)) - 1;
    static constexpr uint32_t kCntMask = (uint32_t{1} << kCntBits) - 1;
    static_assert(kLaneOut < (uint32_t{1} << kCntBits) && kStretches <= 64 && kLanes <= 4);
    // Scratch of a few hundred KiB, made once per thread on first use (not
    // zeroed: every byte read was written first in the same call, the marks
    // are cleared when the generation starts over, at the first use too).
    struct Scratch {
        std::array<uint8_t, kLanes*(kLaneOut + 16)> out;
        std::array<uint32_t, kLanes * kLaneTs> ts;
        std::array<uint32_t, kRing> off;
        uint32_t gen = kGenLast;
    };
    static thread_local std::unique_ptr<Scratch> scratch_;

    [[gnu::always_inline]] bool marked(uint32_t p) const { return (off_[p] >> kGenShift) == gen_; }

    // One packet of parse k with its state in locals and no branch on the
    // packet (a packet that takes the long way, and the end of the share,
    // are rare): false, with nothing done, when the parse is done or its
    // stretches run out. m_ is the parse's mark with its output count in
    // the low bits.
    [[gnu::always_inline]] bool fast(uint32_t k, uint32_t& p_, uint32_t& m_, uint32_t& t_)
    {
        const uint32_t p = p_;
        if (p >= share_end_[k] && (p > last_ || marked(p))) return false;
        const LanePacket e = kLanePacket[lane_index(r_ + p)];
        const uint32_t lp = p + e.len;
        const uint32_t skip = kTsSkip[r_[lp]] & e.ts;
        if (((skip | e.data) & 0x80) != 0) {
            if (cur_[k] + 1 == kStretches) return false;
            stretch_[k][cur_[k]] = {p, m_ & kCntMask, t_};
            cur_[k]++;
            m_ = tag_[k] | (cur_[k] << kCurShift) | (m_ & kCntMask);
            p_ = p + 1;
            return true;
        }
        off_[p] = m_;
        std::memcpy(out_base_ + k * (kLaneOut + 16) + (m_ & kCntMask), r_ + p + e.pay, 16);
        m_ += e.data;
        ts_base_[k * kLaneTs + t_] = lp;
        t_ += e.ts & 1u;
        p_ = lp + skip;
        return true;
    }

    // All parses a packet each in turn until the first is done.
    [[gnu::always_inline]] void parse_together()
    {
        static_assert(kLanes == 4);
        uint32_t p0 = pos_[0], p1 = pos_[1], p2 = pos_[2], p3 = pos_[3];
        uint32_t m0 = tag_[0], m1 = tag_[1], m2 = tag_[2], m3 = tag_[3];
        uint32_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
        for (;;) {
            const bool a = fast(0, p0, m0, t0);
            const bool b = fast(1, p1, m1, t1);
            const bool c = fast(2, p2, m2, t2);
            const bool d = fast(3, p3, m3, t3);
            if (!(a && b && c && d)) break;
        }
        pos_[0] = p0, pos_[1] = p1, pos_[2] = p2, pos_[3] = p3;
        cnt_[0] = m0 & kCntMask, cnt_[1] = m1 & kCntMask, cnt_[2] = m2 & kCntMask, cnt_[3] = m3 & kCntMask;
        nts_[0] = t0, nts_[1] = t1, nts_[2] = t2, nts_[3] = t3;
    }

    // One packet of parse k; false once it is done.
    [[gnu::always_inline]] bool step(uint32_t k)
    {
        if (done_[k]) return false;
        const uint32_t p = pos_[k];
        if (p >= share_end_[k] && (p > last_ || marked(p))) {
            done_[k] = true;
            stretch_[k][cur_[k]] = {p, cnt_[k], nts_[k]};
            return false;
        }
        const LanePacket e = kLanePacket[lane_index(r_ + p)];
        const uint32_t lp = p + e.len;
        const uint32_t skip = kTsSkip[r_[lp]] & e.ts;
        if (((skip | e.data) & 0x80) != 0) {
            stretch_[k][cur_[k]] = {p, cnt_[k], nts_[k]};
            if (++cur_[k] == kStretches) {
                done_[k] = true;
                cur_[k]--;
                return false;
            }
            pos_[k] = p + 1;
            return true;
        }
        off_[p] = tag_[k] | (cur_[k] << kCurShift) | cnt_[k];
        std::memcpy(out_[k] + cnt_[k], r_ + p + e.pay, 16);
        cnt_[k] += e.data;
        ts_[k][nts_[k]] = lp;
        nts_[k] += e.ts & 1u;
        pos_[k] = lp + skip;
        return true;
    }

    const uint8_t* r_;
    uint32_t last_;
    uint32_t gen_ = 0;
    uint32_t* off_ = nullptr;
    uint8_t* out_base_ = nullptr;
    uint32_t* ts_base_ = nullptr;
    uint8_t* out_[kLanes];
    uint32_t* ts_[kLanes];
    uint32_t tag_[kLanes];
    Stretch stretch_[kLanes][kStretches];
    uint32_t pos_[kLanes];
    uint32_t share_end_[kLanes];
    uint32_t cnt_[kLanes] = {};
    uint32_t nts_[kLanes] = {};
    uint32_t cur_[kLanes] = {};
    bool done_[kLanes] = {};
    // The timestamp fields follow passed: their share and index range.
    struct Fields {
        uint32_t k;
        uint32_t from;
        uint32_t to;
    };
    Fields fields_[kLanes * kStretches];
    uint32_t nfields_ = 0;
};

thread_local std::unique_ptr<LaneParse::Scratch> LaneParse::scratch_;

// The frame-mode parse's packets that take the short way, from ring index
// ri of the held nibbles while at least kParseHeld are held before end, up
// to the first that takes the long way (a packet not in the tables, or a
// timestamp field that is not plain or whose length nibble loses
// synchronisation). A field's value is read from the pushed bytes (fewer
// steps than from the nibbles). The fields' timestamp is kept in the scan
// (seen: a field was merged). Recording (kRecord), the packet from ring
// index p is given key ((p + 1) / 2 << to.shift) + key0 and end (ri after it
// + eoff) / 2. Returns where it stopped. The state is kept in locals: the
// stores to the record target could otherwise be stores to it.
//
// With made steps (kMadeSteps) the step of a packet with a field guesses
// the field's length nibble (guess; 15: no guess, none is guessed): the
// next packet's start is then one load and an addition from this one's
// whatever the packet, and the guess is checked beside that chain instead
// of a branch on each packet's kind, which the data decides. A field of
// another length goes on in a rarely taken branch; when two in a row miss
// with the same length nibble and no field of the guessed length came
// between, next_guess takes it (for the steps of the bytes pushed next).
// Fields of the guessed length all give the same nibbles of the
// timestamp, so only the last one before a field of another length, or
// before the end, is merged.
struct FrameScan {
    const uint8_t* nibbles;
    const uint8_t* steps;
    const uint8_t* bytes;
    uint32_t end;
    bool plain;
    uint64_t timestamp;
    bool seen;
    uint8_t guess;
    uint8_t missed;  // the length nibble of the last field that missed the guess (15: none since a hit)
    uint8_t next_guess;
    // The steps that stop the scan by the nibble where the guessed field's
    // length nibble would be: kScanLong, and kScanTs where that nibble is
    // not the guess (for every nibble when fields are not plain).
    const uint8_t* stops;
};

template <bool kRecord, bool kMadeSteps>
uint32_t scan_frames(FrameScan& scan, uint32_t ri, const STMStreamParser::RecordTarget& to, uint32_t key0,
                     uint32_t eoff)
{
    if (scan.end - ri < kParseHeld) return ri;
    const uint8_t* r = scan.nibbles;
    const uint8_t* const steps = scan.steps;
    const uint32_t last = scan.end - kParseHeld;  // the last start parsed now
    const bool plain = scan.plain;
    uint64_t timestamp = scan.timestamp;
    bool seen = scan.seen;
    uint32_t* const ends = to.ends;
    uint64_t* const keys = to.keys;
    const uint32_t shift = to.shift;
    if constexpr (kMadeSteps) {
        constexpr uint32_t kNone = ~0u;
        const uint32_t guess = scan.guess;
        const uint32_t skip = field_skip(guess);
        const uint8_t* const stops = scan.stops;
        uint32_t hit = kNone;  // the start of the last packet whose field had the guessed length
        auto merge_hit = [&]() {
            const uint32_t len = (steps[hit] & (kScanTs - 1)) - skip;
            timestamp =
                merge_timestamp_field(timestamp, packed_value16(scan.bytes, hit + len + 1), kTsLength[guess]);
        };
        while (ri <= last) {
            const uint32_t step = steps[ri];
            uint32_t next = ri + (step & (kScanTs - 1));
            // Where the guessed field's length nibble is for a packet with a
            // field (for one without, where the next packet starts: any held
            // nibble would do): the packet stops the scan if it takes the
            // long way or its field is not the guessed one.
            const uint32_t at = std::min(next - skip, next);
            if ((step & stops[r[at]]) != 0) [[unlikely]] {
                if (!plain || (step & kScanLong) != 0) break;
                const uint32_t len = (step & (kScanTs - 1)) - skip;
                const uint8_t l = r[ri + len];
                if (l == 15) break;
                if (hit != kNone) {
                    merge_hit();
                    hit = kNone;
                } else if (l == scan.missed) {
                    scan.next_guess = l;
                }
                scan.missed = l;
                timestamp =
                    merge_timestamp_field(timestamp, packed_value16(scan.bytes, ri + len + 1), kTsLength[l]);
                seen = true;
                next = ri + len + kTsSkip[l];
            } else {
                hit = (step & kScanTs) != 0 ? ri : hit;
            }
            if constexpr (kRecord) {
                const uint32_t key = (((ri + 1) >> 1) << shift) + key0;
                ends[key] = (next + eoff) >> 1;
                keys[key / 64] |= uint64_t{1} << (key % 64);
            }
            ri = next;
        }
        if (hit != kNone) {
            merge_hit();
            seen = true;
            scan.missed = 15;
        }
        scan.timestamp = timestamp;
        scan.seen = seen;
        return ri;
    }
    while (ri <= last) {
        uint32_t total = kScanStep[lane_index(r + ri)];
        if (total >= kScanTs) {
            if (total >= kScanLong) break;
            const uint32_t len = total - kScanTs;
            const uint8_t l = r[ri + len];
            if (!plain || l == 15) break;
            const uint32_t n = kTsLength[l];
            timestamp = merge_timestamp_field(timestamp, packed_value16(scan.bytes, ri + len + 1), n);
            seen = true;
            total = len + 1 + n;
        }
        if constexpr (kRecord) {
            const uint32_t key = (((ri + 1) >> 1) << shift) + key0;
            ri += total;
            ends[key] = (ri + eoff) >> 1;
            keys[key / 64] |= uint64_t{1} << (key % 64);
        } else {
            ri += total;
        }
    }
    scan.timestamp = timestamp;
    scan.seen = seen;
    return ri;
}

// The frame-mode scan's stops by a field's length nibble when fields are
// not plain: every packet with a field takes the long way.
constexpr std::array<uint8_t, 16> kStopAll = [] {
    std::array<uint8_t, 16> t{};
    t.fill(kScanLong | kScanTs);
    return t;
}();

}  // namespace

bool STMStreamParser::shuffle_steps = byte_shuffle_available();

void STMStreamParser::reset(uint32_t raw_mode)
{
    synced = false;
    async_seen = false;
    async_searched = 0;
    async_search_over = false;
    f_run = 0;
    timestamp = 0;
    last_timestamp = 0;
    mode = raw_mode;
}

uint8_t STMStreamParser::read_nibble(bool* underflow)
{
    if (read_index == write_index) {
        *underflow = true;
        return 0;
    }
    return ring[read_index++];
}

void STMStreamParser::flush_output()
{
    if (out_count_ == 0) return;
    if (record_) {
        spill_view();
        record_->insert(record_->end(), out_.data(), out_.data() + out_count_);
        out_count_ = 0;
        return;
    }
    CoreSightFileWriter* w = writer();
    if (w) {
        if (mode == 0)
            w->write_span(out_.data(), out_count_, id);
        else
            w->write_raw(out_.data(), out_count_);
    }
    out_count_ = 0;
}

void STMStreamParser::make_room(uint32_t n)
{
    if (write_index + n <= kRingNibbles) return;
    const uint32_t from = read_index & ~1u;
    const uint32_t count = write_index - from;
    std::memmove(ring.data(), ring.data() + from, count);
    std::memmove(ring_bytes.data(), ring_bytes.data() + from / 2, count / 2);
    if (mode == 0 && shuffle_steps) std::memmove(steps.data(), steps.data() + from, count);
    read_index -= from;
    write_index -= from;
}

void STMStreamParser::take_field_guess()
{
    field_guess_ = field_next_;
    const uint32_t skip = field_skip(field_guess_);
    for (uint32_t a = 0; a < 16; a++) {
        const uint8_t first[2] = {static_cast<uint8_t>(a), 0};
        const uint8_t after15[2] = {15, static_cast<uint8_t>(a)};
        step_tables_[a] = a == 15 ? uint8_t{0} : guessed_step(kScanStep[lane_index(first)], skip);
        step_tables_[16 + a] = guessed_step(kScanStep[lane_index(after15)], skip);
        // (A length nibble 15 loses synchronisation: never guessed.)
        field_stops_[a] = static_cast<uint8_t>(kScanLong | (a != field_guess_ || a == 15 ? kScanTs : 0));
    }
    // The held nibbles' steps were made with the guess before.
    if (mode == 0 && shuffle_steps) fill_steps(ring.data(), steps.data(), read_index, write_index, skip);
}

void STMStreamParser::emit_held(const uint8_t* nibbles, uint32_t n)
{
    uint32_t i = 0;
    if (pending && n > 0) emit_nibble(nibbles[i++]);
    // Whole bytes straight into the output, as emit_nibble would pair them
    // (the count kept in a local: byte stores may alias the member).
    uint32_t pairs = (n - i) / 2;
    uint8_t* out = out_.data();
    uint32_t count = out_count_;
    const bool frames = mode == 0;
    while (pairs > 0) {
        const uint32_t room = kOutSize - count;
        const uint32_t k = pairs < room ? pairs : room;
        const uint8_t* from = nibbles + i;
        uint32_t j = 0;
        for (; j + 16 <= k; j += 16) pack_sixteen_pairs(from + 2 * j, frames, out + count + j);
        for (; j + 8 <= k; j += 8) pack_eight_pairs(from + 2 * j, frames, out + count + j);
        for (; j < k; j++) {
            const uint32_t a = from[2 * j];
            const uint32_t b = from[2 * j + 1];
            out[count + j] = static_cast<uint8_t>(frames ? a | (b << 4) : (a << 4) | b);
        }
        count += k;
        pairs -= k;
        i += 2 * k;
        if (count == kOutSize) {
            // Never left full: emit_nibble writes before it checks.
            out_count_ = count;
            flush_output();
            count = 0;
        }
    }
    out_count_ = count;
    if (i < n) emit_nibble(nibbles[i]);
}

template <bool kRecord>
void STMStreamParser::emit_ring(uint32_t a, uint32_t n)
{
    // The nibbles continue those emitted before when a pending nibble is the
    // one before a (a odd) or none is pending (a even): every byte they
    // complete is then the pushed byte of its two nibbles. (Both tested at
    // once, and the nibble left pending selected by a mask: a's and n's
    // parities depend on the data.)
    if (n == 0) return;
    const uint32_t odd = a & 1;
    const uint32_t before = 0x10u | ring[a - odd];
    if (pending != (before & (0u - odd))) {
        emit_held(ring.data() + a, n);
        return;
    }
    const uint32_t first = a / 2;
    const uint32_t last = (a + n) / 2;
    const uint32_t left = 0x10u | ring[a + n - 1];
    pending = static_cast<uint8_t>(left & (0u - ((a + n) & 1)));
    if (last == first) return;
    flush_output();
    if constexpr (kRecord) {
        if (view_ && (view_size_ == 0 || view_first_ + view_size_ == first)) {
            // The bytes continue the run of pushed bytes recorded so far.
            view_first_ = view_size_ == 0 ? first : view_first_;
            view_size_ += last - first;
            return;
        }
        spill_view();
        record_->insert(record_->end(), ring_bytes.data() + first, ring_bytes.data() + last);
        return;
    }
    // Laid out as the output of streams taking turns is (the ID change and
    // the bytes in one pass; 16 bytes after them may be read).
    CoreSightFileWriter* w = writer();
    const CoreSightFileWriter::Piece piece{ring_bytes.data() + first, last - first, id};
    if (w) w->write_pieces(&piece, 1);
}

void STMStreamParser::copy(uint32_t n, uint32_t flag, bool* underflow)
{
    if (n <= held()) {
        // All n nibbles are held (always so while pushing): no underflow
        // check per nibble, and nothing read at all for nibbles not emitted.
        if (mode == 0 || flag == kFlagData) emit_held(ring.data() + read_index, n);
        read_index += n;
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint8_t v = read_nibble(underflow);
        if (*underflow) return;
        if (mode == 0 || flag == kFlagData) emit_nibble(v);
    }
}

void STMStreamParser::parse_held_packet()
{
    // The packets of the two opcode tables in one step; the rest (F 0 ..)
    // nibble by nibble.
    const uint8_t* at = ring.data() + read_index;
    const OpInfo* o = nullptr;
    uint32_t head = 1;
    if (at[0] != 15) {
        o = &kOp1[at[0]];
    } else if (at[1] != 0) {
        o = &kOp2[at[1]];
        head = 2;
    } else {
        bool underflow = false;
        parse_stp_packet(&underflow);
        return;
    }
    if (mode == 0)
        emit_held(at, head + o->nibbles);
    else if (o->flag == kFlagData)
        emit_held(at + head, o->nibbles);
    read_index += head + o->nibbles;
    if (o->ts) {
        bool underflow = false;
        parse_timestamp(&underflow);
    }
}

uint32_t STMStreamParser::parse_held_lanes(uint32_t ri)
{
    LaneParse lanes(ring.data(), ri, write_index - kParseHeld);
    lanes.parse_shares();
    const uint32_t at =
        lanes.follow(ri, [this](const uint8_t* nibbles, uint32_t n) { emit_held(nibbles, n); });
    uint64_t value = 0;
    uint32_t known = 0;
    if (lanes.merged_timestamp(&value, &known)) {
        timestamp = (timestamp & ~LaneParse::low_nibbles(known)) | value;
        last_timestamp = timestamp;
        timestamp_seen = true;
    }
    return at;
}

bool STMStreamParser::plain_timestamp_fields() const
{
    // A timestamp field is re-encoded with the product switch on; without a
    // base (nothing sets one) the re-encoding gives the field's own nibbles
    // and the same timestamps as the plain field.
    return !trace_product_switch(XSW_WDSTMTimestampAdjust) || !base_ ||
           (!base_->drop && base_->value == 0 && !base_->pending);
}

uint32_t STMStreamParser::take_plain_timestamp(const uint8_t* field, uint8_t l)
{
    return merge_plain_timestamp(nibble_value16(field), l);
}

uint32_t STMStreamParser::merge_plain_timestamp(uint64_t v, uint8_t l)
{
    const uint32_t n = kTsLength[l];
    timestamp = merge_timestamp_field(timestamp, v, n);
    last_timestamp = timestamp;
    timestamp_seen = true;
    return n;
}

bool STMStreamParser::parse_held_run(uint32_t* at)
{
    if (mode == 0) return record_ ? parse_held_frames<true>(at) : parse_held_frames<false>(at);
    bool plain = plain_timestamp_fields();
    const uint8_t* r = ring.data();
    const uint32_t end = write_index;
    uint32_t ri = read_index;
    if (plain && record_to_.ends == nullptr && end - ri >= kParseHeld + kLaneMin) ri = parse_held_lanes(ri);
    // The nibbles to emit are gathered here with whole 16-byte copies (a
    // packet emits at most 39) and paired into bytes in bulk.
    constexpr uint32_t kGather = 1024;
    alignas(16) uint8_t gathered[kGather + 48];
    uint32_t count = 0;
    const bool recording = record_to_.ends != nullptr;
    uint32_t gbase = recording ? recorded_nibbles() : 0;  // nibbles emitted before gathered
    while (end - ri >= kParseHeld) {
        const PacketInfo p = kPacket[static_cast<uint32_t>(r[ri] | (r[ri + 1] << 4))];
        const uint32_t len = p.head + p.nibbles;
        const uint8_t l = r[ri + len];
        // Rare packets, a timestamp re-encoded with a base and a length
        // nibble that loses synchronisation go the long way.
        if (p.head == 0 || (p.ts && (!plain || l == 15))) {
            emit_held(gathered, count);
            count = 0;
            read_index = ri;
            parse_held_packet();
            if (recording) {
                gbase = recorded_nibbles();
                record_packet(ri, gbase);
            }
            if (!synced) {
                *at = ri;
                return false;
            }
            ri = read_index;
            plain = plain_timestamp_fields();
            if (plain && !recording && end - ri >= kParseHeld + kLaneMin) ri = parse_held_lanes(ri);
            continue;
        }
        uint32_t total = len;
        if (p.ts) {
            total += 1 + take_plain_timestamp(r + ri + len + 1, l);
        }
        std::memcpy(gathered + count, r + ri + p.head, 48);
        count += p.data ? p.nibbles : 0u;
        if (recording) record_packet(ri, gbase + count);
        ri += total;
        if (count >= kGather) {
            emit_held(gathered, count);
            count = 0;
            if (recording) gbase = recorded_nibbles();
        }
    }
    emit_held(gathered, count);
    read_index = ri;
    return true;
}

template <bool kRecord>
bool STMStreamParser::parse_held_frames(uint32_t* at)
{
    // Frame mode: every nibble of these packets is emitted, so the nibbles
    // to emit are the held ones from run on, paired into bytes in bulk
    // where a packet takes the long way and at the end. The short way is
    // scan_frames.
    const uint32_t end = write_index;
    uint32_t ri = read_index;
    uint32_t run = ri;
    const RecordTarget to = record_to_;
    // Recording: the packet from ring index p is made ready by byte
    // (p + 60 + (p & 1) - record_start_) / 2 - 1 of the span, so its key is
    // ((p + 1) / 2 << shift) + key0; its end, the nibbles emitted once it is
    // (from run on: ri after it - run more than before run) halved, is
    // (ri + eoff) / 2. (Both modulo 2^32; the sums themselves are not.)
    const uint32_t key0 = ((to.round + kParseHeld / 2 - 1 - record_start_ / 2) << to.shift) | to.lane;
    uint32_t eoff = kRecord ? recorded_nibbles() - run : 0;
    const bool plain = plain_timestamp_fields();
    FrameScan scan{ring.data(),
                   steps.data(),
                   ring_bytes.data(),
                   end,
                   plain,
                   timestamp,
                   false,
                   field_guess_,
                   field_missed_,
                   field_guess_,
                   plain ? field_stops_.data() : kStopAll.data()};
    for (;;) {
        ri = shuffle_steps ? scan_frames<kRecord, true>(scan, ri, to, key0, eoff)
                           : scan_frames<kRecord, false>(scan, ri, to, key0, eoff);
        if (scan.seen) {
            timestamp = scan.timestamp;
            last_timestamp = timestamp;
            timestamp_seen = true;
            scan.seen = false;
        }
        if (end - ri < kParseHeld) break;
        // Rare packets, a timestamp re-encoded with a base and a length
        // nibble that loses synchronisation go the long way (over held
        // nibbles: a packet takes fewer than kParseHeld).
        emit_ring<kRecord>(run, ri - run);
        read_index = ri;
        parse_held_packet();
        if constexpr (kRecord) record_packet(ri, recorded_nibbles());
        if (!synced) {
            field_missed_ = scan.missed;
            field_next_ = scan.next_guess;
            *at = ri;
            return false;
        }
        ri = read_index;
        run = ri;
        if constexpr (kRecord) eoff = recorded_nibbles() - run;
        scan.plain = plain_timestamp_fields();
        scan.stops = scan.plain ? field_stops_.data() : kStopAll.data();
        scan.timestamp = timestamp;
    }
    field_missed_ = scan.missed;
    field_next_ = scan.next_guess;
    emit_ring<kRecord>(run, ri - run);
    read_index = ri;
    return true;
}

void STMStreamParser::lose_sync()
{
    synced = false;
    f_run = 0;
}

bool STMStreamParser::length_coded(bool* underflow, uint32_t* n)
{
    uint8_t l = read_nibble(underflow);
    if (*underflow) return false;
    if (mode == 0) emit_nibble(l);
    if (l == 15) {
        lose_sync();
        return false;
    }
    *n = kTsLength[l];
    return true;
}

void STMStreamParser::parse_timestamp(bool* underflow)
{
    // The field as it stands: a length nibble (15 loses synchronisation)
    // and that many value nibbles, most significant first. Echoed in frame
    // mode unless the timestamp is re-encoded below.
    const bool adjust = trace_product_switch(XSW_WDSTMTimestampAdjust);
    const bool echo = !adjust && mode == 0;
    uint8_t l = read_nibble(underflow);
    if (*underflow) return;
    if (echo) emit_nibble(l);
    if (l == 15) {
        lose_sync();
        return;
    }
    uint32_t n = kTsLength[l];
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t d = read_nibble(underflow);
        if (*underflow) return;
        if (echo) emit_nibble(d);
        v = (v << 4) | d;
    }
    if (n == 16) {
        timestamp = v;
    } else if (n > 0) {
        uint64_t mask = (uint64_t{1} << (4 * n)) - 1;
        timestamp = (timestamp & ~mask) | v;
    }
    if (!adjust) {
        last_timestamp = timestamp;
        timestamp_seen = true;
        return;
    }
    timestamp_seen = true;
    uint64_t base = base_ ? base_->value : 0;
    if (base_ && base_->drop) {
        if (base_->pending && base_->value < timestamp) base_->value = 0;
        base_->pending = false;
        base = base_->value;
    }
    uint32_t len = n;
    if (!base_ || !base_->pending) {
        uint64_t previous = last_timestamp;
        last_timestamp = base + timestamp;
        if (base != 0) {
            uint64_t diff = previous ^ last_timestamp;
            len = 1;
            for (uint32_t k = 15; k >= 1; k--) {
                if ((diff >> (4 * k)) & 0x0F) {
                    len = k + 1;
                    break;
                }
            }
        }
    }
    if (len == 13 || len == 15) len++;
    if (mode != 0) return;
    emit_nibble(len == 14 ? 13 : len == 16 ? 14 : static_cast<uint8_t>(len));
    for (uint32_t i = len; i-- > 0;) emit_nibble(static_cast<uint8_t>((last_timestamp >> (4 * i)) & 0x0F));
}

void STMStreamParser::parse_stp_packet(bool* underflow)
{
    // One opcode nibble, echoed in frame mode.
    auto next_op = [&] {
        const uint8_t op = read_nibble(underflow);
        if (!*underflow && mode == 0) emit_nibble(op);
        return op;
    };
    // The payload of a table-described packet and its timestamp.
    auto payload = [&](const OpInfo& o) {
        copy(o.nibbles, o.flag, underflow);
        if (!*underflow && o.ts) parse_timestamp(underflow);
    };
    uint8_t op = next_op();
    if (*underflow) return;
    if (op != 15) {
        payload(kOp1[op]);
        return;
    }
    uint8_t op2 = next_op();
    if (*underflow) return;
    if (op2 != 0) {
        payload(kOp2[op2]);
        return;
    }
    uint8_t op3 = next_op();
    if (*underflow) return;
    uint32_t n = 0;
    switch (op3) {
        case 0:  // VERSION
            copy(1, kFlagControl, underflow);
            return;
        case 1:  // NULL_TS
            parse_timestamp(underflow);
            return;
        case 2:  // USER
        case 3: {
            uint8_t l = read_nibble(underflow);
            if (*underflow) return;
            if (mode == 0) emit_nibble(l);
            copy(l + 1u, kFlagControl, underflow);
            if (!*underflow && op3 == 3) parse_timestamp(underflow);
            return;
        }
        case 4:  // TIME
        case 5:
            copy(2, kFlagControl, underflow);
            if (*underflow || !length_coded(underflow, &n)) return;
            copy(n, kFlagControl, underflow);
            if (!*underflow && op3 == 5) parse_timestamp(underflow);
            return;
        case 6:  // TRIG
        case 7:
        case 10:  // XSYNC
        case 11:
            copy(2, kFlagControl, underflow);
            if (!*underflow && (op3 & 1)) parse_timestamp(underflow);
            return;
        case 8:  // FREQ
        case 9:
            copy(8, kFlagControl, underflow);
            if (!*underflow && op3 == 9) parse_timestamp(underflow);
            return;
        case 12:
        case 13:
        case 14:
            lose_sync();
            return;
        default:
            break;
    }
    uint8_t op4 = read_nibble(underflow);
    if (*underflow) return;
    if (mode == 0) emit_nibble(op4);
    if (op4 == 0 || op4 == 1) {  // FREQ_40
        copy(10, kFlagControl, underflow);
        if (!*underflow && op4 == 1) parse_timestamp(underflow);
    } else if (op4 == 2) {  // DIP
        copy(3, kFlagControl, underflow);
        if (*underflow) return;
        uint8_t l = read_nibble(underflow);
        if (*underflow) return;
        if (mode == 0) emit_nibble(l);
        copy(l, kFlagControl, underflow);
    }
}

void STMStreamParser::push_byte(uint8_t b)
{
    make_room(2);
    if (field_next_ != field_guess_) take_field_guess();
    ring_bytes[write_index / 2] = b;
    ring[write_index++] = b & 0x0F;
    ring[write_index++] = static_cast<uint8_t>(b >> 4);
    if (mode == 0 && shuffle_steps)
        fill_steps(ring.data(), steps.data(), write_index - std::min(write_index, 3u), write_index - 1,
                   field_skip(field_guess_));
    if (synced && held() >= kParseHeld) {
        // Synchronised, at most 59 nibbles were held: the byte makes at most
        // two packets ready, which the run parses. A packet that loses
        // synchronisation is at least two nibbles long, so none is ready
        // after it.
        uint32_t at = 0;
        static_cast<void>(parse_held_run(&at));
    } else if (held() >= kParseHeld) {
        for (int k = 0; k < 2 && held() >= kParseHeld; k++) parse_held_packet();
    }
    flush_output();
}

size_t STMStreamParser::push_span(const uint8_t* bytes, size_t n)
{
    return push_span_as<false>(bytes, n);
}

template <bool kRecord>
size_t STMStreamParser::push_span_as(const uint8_t* bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const uint32_t m = static_cast<uint32_t>(n - done < kSpanStep ? n - done : kSpanStep);
        make_room(2 * m);
        if (field_next_ != field_guess_) take_field_guess();
        const uint32_t start = write_index;
        // The bytes are kept (frame mode's output is mostly a run of them)
        // besides their nibbles, and in frame mode their scan steps; the
        // step before them has its next nibble now.
        uint8_t* const kept = ring_bytes.data() + write_index / 2;
        if (mode == 0) {
            keep_and_step(bytes + done, m, kept, ring.data() + start, steps.data() + start, start > 0,
                          step_tables_.data(), field_skip(field_guess_));
        } else {
            keep_bytes(bytes + done, m, kept, ring.data() + start);
        }
        write_index += 2 * m;
        uint32_t at = 0;
        if (!(mode == 0 ? parse_held_frames<kRecord>(&at) : parse_held_run(&at))) {
            // Pushed a byte at a time, this packet is parsed right after the
            // byte that brings 60 nibbles from its start (61 when it starts
            // in a high nibble); the bytes after that one were never pushed.
            write_index = at + kParseHeld + (at & 1);
            done += (write_index - start) / 2;
            flush_output();
            return done;
        }
        done += m;
    }
    flush_output();
    return done;
}

size_t STMStreamParser::push_span_recorded(const uint8_t* bytes, size_t n, std::vector<uint8_t>& out,
                                           const RecordTarget& to, const uint8_t** view)
{
    // Recording counts from an empty output: nothing is left collected
    // between calls.
    flush_output();
    const uint32_t m = static_cast<uint32_t>(n < kSpanStep ? n : kSpanStep);
    make_room(2 * m);
    record_ = &out;
    record_start_ = write_index;
    record_to_ = to;
    view_ = view != nullptr;
    view_size_ = 0;
    const size_t done = push_span_as<true>(bytes, m);
    if (view) *view = view_ ? ring_bytes.data() + view_first_ : nullptr;
    view_ = false;
    record_ = nullptr;
    record_to_ = {};
    return done;
}

STMCutPacket STMStreamParser::drain()
{
    STMCutPacket cut;
    bool underflow = false;
    while (!underflow) {
        // A packet's output stays collected until the packet is whole (no
        // packet emits 512 bytes), so that one the nibbles end inside can
        // be taken back.
        flush_output();
        const uint32_t start = read_index;
        const uint8_t pending_before = pending;
        parse_stp_packet(&underflow);
        if (underflow && read_index != start) {
            out_count_ = 0;
            pending = pending_before;
            cut.held = write_index - start;
            cut.shape = stm_packet_shape(ring.data() + start, cut.held);
        }
    }
    if (pending) emit_nibble(0);
    flush_output();
    return cut;
}

namespace {

constexpr const char* kOp1Names[16] = {"NULL", "M8",    "MERR",    "C8",     "D8",     "D16",
                                       "D32",  "D64",   "D8MTS",   "D16MTS", "D32MTS", "D64MTS",
                                       "D4",   "D4MTS", "FLAG_TS", nullptr};
constexpr const char* kOp2Names[16] = {nullptr, "M16",  "GERR", "C16",  "D8TS", "D16TS", "D32TS", "D64TS",
                                       "D8M",   "D16M", "D32M", "D64M", "D4TS", "D4M",   "FLAG",  "ASYNC"};
constexpr const char* kOp3Names[16] = {"VERSION", "NULL_TS", "USER",  "USER_TS", "TIME",  "TIME_TS",
                                       "TRIG",    "TRIG_TS", "FREQ",  "FREQ_TS", "XSYNC", "XSYNC_TS",
                                       nullptr,   nullptr,   nullptr, nullptr};

}  // namespace

STMPacketShape stm_packet_shape(const uint8_t* nibbles, uint32_t count)
{
    STMPacketShape shape;
    // The packet is walked as the parser reads it; a nibble that decides
    // what follows (an opcode or length nibble) beyond the given ones ends
    // the walk with the least the packet can have.
    uint32_t at = 0;
    bool known = true;
    auto decider = [&](uint8_t* n) {
        if (at >= count) {
            shape.exact = false;
            known = false;
            at++;
            return false;
        }
        *n = nibbles[at++] & 0x0F;
        return true;
    };
    auto opcode = [&](uint8_t* n) {
        const bool got = decider(n);
        if (!got) {
            for (uint32_t i = 0; i + 1 < at && i < 3; i++)
                shape.opcode[i] = "0123456789ABCDEF"[nibbles[i] & 0x0F];
        }
        return got;
    };
    auto timestamp = [&] {
        uint8_t l = 0;
        if (decider(&l) && l != 15) at += kTsLength[l];
    };
    auto finish = [&] {
        shape.needed = at;
        return shape;
    };
    uint8_t op = 0;
    if (!opcode(&op)) return finish();
    if (op != 15) {
        shape.kind = kOp1Names[op];
        at += kOp1[op].nibbles;
        if (kOp1[op].ts) timestamp();
        return finish();
    }
    uint8_t op2 = 0;
    if (!opcode(&op2)) return finish();
    if (op2 != 0) {
        shape.kind = kOp2Names[op2];
        at += kOp2[op2].nibbles;
        if (kOp2[op2].ts) timestamp();
        return finish();
    }
    uint8_t op3 = 0;
    if (!opcode(&op3)) return finish();
    shape.kind = kOp3Names[op3];
    uint8_t l = 0;
    switch (op3) {
        case 0:  // VERSION
            at += 1;
            break;
        case 1:  // NULL_TS
            timestamp();
            break;
        case 2:  // USER
        case 3:
            if (decider(&l)) at += l + 1u;
            if (known && op3 == 3) timestamp();
            break;
        case 4:  // TIME
        case 5:
            at += 2;
            if (decider(&l) && l != 15) at += kTsLength[l];
            if (known && l != 15 && op3 == 5) timestamp();
            break;
        case 6:  // TRIG
        case 7:
        case 10:  // XSYNC
        case 11:
            at += 2;
            if (op3 & 1) timestamp();
            break;
        case 8:  // FREQ
        case 9:
            at += 8;
            if (op3 == 9) timestamp();
            break;
        case 12:
        case 13:
        case 14:
            shape.kind = "loss of synchronisation";
            break;
        default: {
            uint8_t op4 = 0;
            if (!opcode(&op4)) return finish();
            if (op4 == 0 || op4 == 1) {
                shape.kind = op4 == 0 ? "FREQ_40" : "FREQ_40_TS";
                at += 10;
                if (op4 == 1) timestamp();
            } else if (op4 == 2) {
                shape.kind = "DIP";
                at += 3;
                if (decider(&l)) at += l;
            } else {
                shape.kind = "reserved F0F opcode";
            }
            break;
        }
    }
    return finish();
}
