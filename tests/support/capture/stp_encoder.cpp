/*
 * Builds STPv2 test streams as a list of 4-bit values: each packet method appends its opcode
 * nibbles, then payload through `put` (most significant first) and timestamp fields through
 * `putTimestamp`. Data packets also copy their payload nibbles into `data_`, so a test can compare
 * against raw-data output built with `stpRawDataBytes`. `bytes` and `takeBytes` pack the list two
 * nibbles per byte, low nibble first. `takeBytes` keeps a cursor in `taken_`, so a stream can be
 * drained piece by piece as packets are added. Packet methods return `*this` so calls can be
 * chained.
 */
#include "capture/stp_encoder.h"

#include "shared/gen_alloc.h"

namespace stm_test {

// Lengths 0 to 12 map to themselves. 13 gives 14, 14 gives 16, and 15 gives 0 because it is
// written with no value.
size_t stpTimestampNibbles(uint8_t length)
{
    if (length == 13) return 14;
    if (length == 14) return 16;
    if (length == 15) return 0;
    return length;
}

// Counting down emits the most significant nibble first: put(0xAB, 2) appends A then B. Positions
// 16 and above are written as 0, because shifting a 64-bit value by 64 or more is undefined. With
// `isData`, each nibble is also recorded in `data_`.
void StpStream::put(uint64_t value, size_t count, bool isData)
{
    for (size_t i = count; i-- > 0;) {
        const uint8_t n = static_cast<uint8_t>(i < 16 ? (value >> (4 * i)) & 0xF : 0);
        nibbles_.push_back(n);
        if (isData) data_.push_back(n);
    }
}

void StpStream::putTimestamp(StpTimestamp ts)
{
    // Writes the length nibble, then as many value nibbles as `stpTimestampNibbles` gives. For
    // length 15 that is none.
    GEN_ASSERT(ts.length <= 15, "timestamp length nibble %u", static_cast<unsigned>(ts.length));
    nibbles_.push_back(ts.length);
    put(ts.value, stpTimestampNibbles(ts.length));
}

StpStream& StpStream::nibble(uint8_t n)
{
    // Masking keeps a wider argument from spilling into the neighbouring nibble when bytes are
    // packed.
    nibbles_.push_back(n & 0xF);
    return *this;
}

StpStream& StpStream::nibbles(std::initializer_list<uint8_t> ns)
{
    for (uint8_t n : ns) nibble(n);
    return *this;
}

StpStream& StpStream::rawBytes(const std::vector<uint8_t>& bytes)
{
    // Low nibble first, the same order `bytes` uses, so at an even position the bytes come back
    // out unchanged.
    for (uint8_t b : bytes) {
        nibbles_.push_back(b & 0xF);
        nibbles_.push_back(b >> 4);
    }
    return *this;
}

StpStream& StpStream::async()
{
    // 22 nibbles in all, an even count, so the byte alignment of what follows is unchanged.
    for (int i = 0; i < 21; i++) nibbles_.push_back(0xF);
    nibbles_.push_back(0);
    return *this;
}

StpStream& StpStream::version(uint8_t v)
{
    nibbles({0xF, 0, 0});
    return nibble(v);
}

StpStream& StpStream::null()
{
    return nibble(0);
}

StpStream& StpStream::nullTs(StpTimestamp ts)
{
    // The NULL_TS opcode is F 0 1, followed by a timestamp field.
    nibbles({0xF, 0, 1});
    putTimestamp(ts);
    return *this;
}

StpStream& StpStream::m8(uint8_t master)
{
    // One-nibble opcodes (M8 1, MERR 2, C8 3) carry two payload nibbles. Their F-prefixed forms
    // M16, GERR and C16 follow the same pattern below.
    nibble(1);
    put(master, 2);
    return *this;
}

StpStream& StpStream::m16(uint16_t master)
{
    nibbles({0xF, 1});
    put(master, 4);
    return *this;
}

StpStream& StpStream::c8(uint8_t channel)
{
    nibble(3);
    put(channel, 2);
    return *this;
}

StpStream& StpStream::c16(uint16_t channel)
{
    nibbles({0xF, 3});
    put(channel, 4);
    return *this;
}

StpStream& StpStream::merr(uint8_t v)
{
    nibble(2);
    put(v, 2);
    return *this;
}

StpStream& StpStream::gerr(uint8_t v)
{
    nibbles({0xF, 2});
    put(v, 2);
    return *this;
}

// Example: d16(0x1234) appends 5 1 2 3 4. d8(0xAB, Ts, {2, 0x3C}) appends F 4 A B 2 3 C. Only the
// payload nibbles, never the opcode or timestamp, go to `data_`.
StpStream& StpStream::data(unsigned bits, uint64_t value, StpDataForm form, StpTimestamp ts)
{
    // Opcodes by size (4, 8, 16, 32, 64 bits) for each form; a leading 0xF
    // is the first nibble of a two-nibble opcode.
    static const uint8_t plain[5] = {0xC, 0x4, 0x5, 0x6, 0x7};
    static const uint8_t marked[5] = {0xD, 0x8, 0x9, 0xA, 0xB};    // after 0xF
    static const uint8_t stamped[5] = {0xC, 0x4, 0x5, 0x6, 0x7};   // after 0xF
    static const uint8_t markedTs[5] = {0xD, 0x8, 0x9, 0xA, 0xB};  // single nibble
    // `k` indexes the opcode tables and stays -1 for an unsupported size, which the assertion
    // rejects.
    int k = -1;
    switch (bits) {
        case 4:
            k = 0;
            break;
        case 8:
            k = 1;
            break;
        case 16:
            k = 2;
            break;
        case 32:
            k = 3;
            break;
        case 64:
            k = 4;
            break;
        default:
            break;
    }
    GEN_ASSERT(k >= 0, "no STPv2 data packet of %u bits", bits);
    switch (form) {
        case StpDataForm::Plain:
            // Plain and MarkedTs take a single opcode nibble. Marked and Ts take F followed by the
            // table nibble.
            nibble(plain[k]);
            break;
        case StpDataForm::Marked:
            nibbles({0xF, marked[k]});
            break;
        case StpDataForm::Ts:
            nibbles({0xF, stamped[k]});
            break;
        case StpDataForm::MarkedTs:
            nibble(markedTs[k]);
            break;
    }
    // bits/4 nibbles: 16 for a 64-bit packet.
    put(value, bits / 4, true);
    if (form == StpDataForm::Ts || form == StpDataForm::MarkedTs) putTimestamp(ts);
    return *this;
}

StpStream& StpStream::flag()
{
    return nibbles({0xF, 0xE});
}

StpStream& StpStream::flagTs(StpTimestamp ts)
{
    // The timestamped flag is the single nibble E, while the plain `flag` is the two-nibble F E.
    nibble(0xE);
    putTimestamp(ts);
    return *this;
}

StpStream& StpStream::user(const std::vector<uint8_t>& payload)
{
    // The length nibble holds size − 1, so 1 to 16 payload nibbles fit: a 3-nibble payload writes
    // length 2.
    GEN_ASSERT(!payload.empty() && payload.size() <= 16, "USER payload of %u nibbles",
               static_cast<unsigned>(payload.size()));
    nibbles({0xF, 0, 2});
    nibble(static_cast<uint8_t>(payload.size() - 1));
    for (uint8_t n : payload) nibble(n);
    return *this;
}

StpStream& StpStream::userTs(const std::vector<uint8_t>& payload, StpTimestamp ts)
{
    GEN_ASSERT(!payload.empty() && payload.size() <= 16, "USER_TS payload of %u nibbles",
               static_cast<unsigned>(payload.size()));
    nibbles({0xF, 0, 3});
    nibble(static_cast<uint8_t>(payload.size() - 1));
    for (uint8_t n : payload) nibble(n);
    putTimestamp(ts);
    return *this;
}

// TIME writes two nibbles of `v`, then a length-coded value in timestamp layout. TIME_TS adds a
// second timestamp field after it.
StpStream& StpStream::time(uint8_t v, StpTimestamp value)
{
    nibbles({0xF, 0, 4});
    put(v, 2);
    putTimestamp(value);
    return *this;
}

StpStream& StpStream::timeTs(uint8_t v, StpTimestamp value, StpTimestamp ts)
{
    nibbles({0xF, 0, 5});
    put(v, 2);
    putTimestamp(value);
    putTimestamp(ts);
    return *this;
}

StpStream& StpStream::trig(uint8_t v)
{
    nibbles({0xF, 0, 6});
    put(v, 2);
    return *this;
}

StpStream& StpStream::trigTs(uint8_t v, StpTimestamp ts)
{
    nibbles({0xF, 0, 7});
    put(v, 2);
    putTimestamp(ts);
    return *this;
}

StpStream& StpStream::freq(uint32_t v)
{
    nibbles({0xF, 0, 8});
    // Eight nibbles carry all 32 bits. The 40-bit FREQ forms below use a four-nibble opcode and 10
    // nibbles.
    put(v, 8);
    return *this;
}

StpStream& StpStream::freqTs(uint32_t v, StpTimestamp ts)
{
    nibbles({0xF, 0, 9});
    put(v, 8);
    putTimestamp(ts);
    return *this;
}

StpStream& StpStream::freq40(uint64_t v)
{
    nibbles({0xF, 0, 0xF, 0});
    put(v, 10);
    return *this;
}

StpStream& StpStream::freq40Ts(uint64_t v, StpTimestamp ts)
{
    nibbles({0xF, 0, 0xF, 1});
    put(v, 10);
    putTimestamp(ts);
    return *this;
}

StpStream& StpStream::xsync(uint8_t v)
{
    nibbles({0xF, 0, 0xA});
    put(v, 2);
    return *this;
}

StpStream& StpStream::xsyncTs(uint8_t v, StpTimestamp ts)
{
    nibbles({0xF, 0, 0xB});
    put(v, 2);
    putTimestamp(ts);
    return *this;
}

StpStream& StpStream::dip(uint16_t v, const std::vector<uint8_t>& payload)
{
    // Unlike USER, the DIP length nibble is the payload size itself (0 to 15). put(v, 3) writes
    // only the low 12 bits of `v`.
    GEN_ASSERT(payload.size() <= 15, "DIP payload of %u nibbles", static_cast<unsigned>(payload.size()));
    nibbles({0xF, 0, 0xF, 2});
    put(v, 3);
    nibble(static_cast<uint8_t>(payload.size()));
    for (uint8_t n : payload) nibble(n);
    return *this;
}

StpStream& StpStream::lossOfSync(uint8_t op3)
{
    // Only F 0 C, F 0 D and F 0 E are accepted here.
    GEN_ASSERT(op3 >= 0xC && op3 <= 0xE, "F 0 %x does not lose synchronisation", static_cast<unsigned>(op3));
    return nibbles({0xF, 0, op3});
}

StpStream& StpStream::emptyFourNibble(uint8_t op4)
{
    // op4 values 0 to 2 are excluded; they belong to FREQ_40, FREQ_40_TS and DIP, which carry
    // payloads.
    GEN_ASSERT(op4 >= 3 && op4 <= 0xF, "F 0 F %x carries a payload", static_cast<unsigned>(op4));
    return nibbles({0xF, 0, 0xF, op4});
}

StpStream& StpStream::randomPackets(std::mt19937& rng, size_t count)
{
    // `u(below)` draws uniformly from 0 to below−1. `v64` joins two 32-bit draws of mt19937. `ts`
    // uses u(15), so lengths run 0 to 14 and never 15, which would lose synchronisation.
    auto u = [&rng](uint64_t below) {
        return static_cast<uint64_t>(std::uniform_int_distribution<uint64_t>(0, below - 1)(rng));
    };
    auto v64 = [&rng]() { return (static_cast<uint64_t>(rng()) << 32) | rng(); };
    auto ts = [&]() { return StpTimestamp{static_cast<uint8_t>(u(15)), v64()}; };
    auto payload = [&](size_t n) {
        std::vector<uint8_t> p(n);
        for (auto& x : p) x = static_cast<uint8_t>(u(16));
        return p;
    };
    static const unsigned sizes[5] = {4, 8, 16, 32, 64};
    for (size_t i = 0; i < count; i++) {
        // Draws 22 and 23 fall to the default, so data packets are picked two times in 24.
        // `lossOfSync` is never chosen.
        switch (u(24)) {
            case 0:
                null();
                break;
            case 1:
                nullTs(ts());
                break;
            case 2:
                m8(static_cast<uint8_t>(v64()));
                break;
            case 3:
                m16(static_cast<uint16_t>(v64()));
                break;
            case 4:
                c8(static_cast<uint8_t>(v64()));
                break;
            case 5:
                c16(static_cast<uint16_t>(v64()));
                break;
            case 6:
                merr(static_cast<uint8_t>(v64()));
                break;
            case 7:
                gerr(static_cast<uint8_t>(v64()));
                break;
            case 8:
                version(static_cast<uint8_t>(u(16)));
                break;
            case 9:
                flag();
                break;
            case 10:
                flagTs(ts());
                break;
            case 11:
                // 1 + u(16) gives 1 to 16 nibbles, the range `user` asserts. DIP below uses u(16),
                // giving 0 to 15.
                user(payload(1 + u(16)));
                break;
            case 12:
                userTs(payload(1 + u(16)), ts());
                break;
            case 13:
                time(static_cast<uint8_t>(v64()), ts());
                break;
            case 14:
                timeTs(static_cast<uint8_t>(v64()), ts(), ts());
                break;
            case 15:
                // u(2) picks the plain or timestamped form with equal chance.
                u(2) ? trig(static_cast<uint8_t>(v64())) : trigTs(static_cast<uint8_t>(v64()), ts());
                break;
            case 16:
                u(2) ? freq(static_cast<uint32_t>(v64())) : freqTs(static_cast<uint32_t>(v64()), ts());
                break;
            case 17:
                u(2) ? freq40(v64()) : freq40Ts(v64(), ts());
                break;
            case 18:
                u(2) ? xsync(static_cast<uint8_t>(v64())) : xsyncTs(static_cast<uint8_t>(v64()), ts());
                break;
            case 19:
                dip(static_cast<uint16_t>(v64()), payload(u(16)));
                break;
            case 20:
                // 3 + u(13) spans exactly the op4 range 3 to 15 that `emptyFourNibble` accepts.
                emptyFourNibble(static_cast<uint8_t>(3 + u(13)));
                break;
            case 21:
                async();
                break;
            default:
                // u(4) covers the four `StpDataForm` enumerators in declaration order.
                data(sizes[u(5)], v64(), static_cast<StpDataForm>(u(4)), ts());
                break;
        }
    }
    return *this;
}

std::vector<uint8_t> StpStream::bytes() const
{
    std::vector<uint8_t> out;
    out.reserve(nibbles_.size() / 2 + 1);
    for (size_t i = 0; i < nibbles_.size(); i += 2) {
        const uint8_t lo = nibbles_[i];
        // A trailing odd nibble is paired with a 0 high half, which reads as a NULL packet. The
        // stored list is not changed.
        const uint8_t hi = i + 1 < nibbles_.size() ? nibbles_[i + 1] : 0;
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return out;
}

std::vector<uint8_t> StpStream::takeBytes(bool end)
{
    // With `end`, an odd remainder gets a NULL nibble appended to `nibbles_` itself. Without it,
    // the loop stops at the last whole pair. For example, 5 pending nibbles yield 2 bytes and
    // leave one for the next call.
    if (end && (nibbles_.size() - taken_) % 2 == 1) null();
    std::vector<uint8_t> out;
    out.reserve((nibbles_.size() - taken_) / 2);
    for (; taken_ + 2 <= nibbles_.size(); taken_ += 2)
        out.push_back(static_cast<uint8_t>((nibbles_[taken_ + 1] << 4) | nibbles_[taken_]));
    return out;
}

std::vector<uint8_t> stpRawDataBytes(const std::vector<uint8_t>& dataNibbles)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < dataNibbles.size(); i += 2) {
        // The opposite order from `bytes`: the first nibble goes in the high half, so nibbles 1 2
        // 3 give 0x12 0x30.
        const uint8_t hi = dataNibbles[i];
        const uint8_t lo = i + 1 < dataNibbles.size() ? dataNibbles[i + 1] : 0;
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return out;
}

}  // namespace stm_test
