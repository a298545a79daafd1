// Test streams of STPv2 packets, built nibble by nibble.
//
// The packets are written from their opcode tables: an opcode of one to four
// nibbles, payload nibbles most significant first, then for the timestamped
// forms a timestamp field (a length nibble and that many value nibbles). The
// stream is carried in bytes low nibble first. Nothing here is shared with
// the decoder: these are the bytes a target's trace macrocell would send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace stm_test {

// A timestamp field (or the length-coded value of TIME): the length nibble
// as written and the value whose low nibbles follow it, most significant
// first. Length nibbles 1-12 carry that many nibbles, 13 carries 14, 14
// carries 16, 0 none; 15 is written alone (it makes a reader lose
// synchronisation).
struct StpTimestamp {
    uint8_t length = 0;
    uint64_t value = 0;
};

// The number of value nibbles that follow a length nibble (15 gives 0).
size_t stpTimestampNibbles(uint8_t length);

// The four forms of a data packet: plain, marked (M), timestamped (TS), and
// marked with timestamp (MTS).
enum class StpDataForm { Plain, Marked, Ts, MarkedTs };

class StpStream {
public:
    // Nibbles as they stand (leading garbage, hand-made shapes).
    StpStream& nibble(uint8_t n);
    StpStream& nibbles(std::initializer_list<uint8_t> ns);
    // Bytes as they stand, each low nibble first (garbage before an ASYNC).
    StpStream& rawBytes(const std::vector<uint8_t>& bytes);

    // ASYNC: 21 nibbles 0xF and a closing 0.
    StpStream& async();
    StpStream& version(uint8_t v);  // F 0 0 v
    StpStream& null();              // 0
    StpStream& nullTs(StpTimestamp ts);
    StpStream& m8(uint8_t master);
    StpStream& m16(uint16_t master);
    StpStream& c8(uint8_t channel);
    StpStream& c16(uint16_t channel);
    StpStream& merr(uint8_t v);
    StpStream& gerr(uint8_t v);

    // A data packet of 4, 8, 16, 32 or 64 bits; ts is written for the Ts and
    // MarkedTs forms only.
    StpStream& data(unsigned bits, uint64_t value, StpDataForm form = StpDataForm::Plain,
                    StpTimestamp ts = {});
    StpStream& d4(uint8_t v, StpDataForm form = StpDataForm::Plain, StpTimestamp ts = {})
    {
        return data(4, v, form, ts);
    }
    StpStream& d8(uint8_t v, StpDataForm form = StpDataForm::Plain, StpTimestamp ts = {})
    {
        return data(8, v, form, ts);
    }
    StpStream& d16(uint16_t v, StpDataForm form = StpDataForm::Plain, StpTimestamp ts = {})
    {
        return data(16, v, form, ts);
    }
    StpStream& d32(uint32_t v, StpDataForm form = StpDataForm::Plain, StpTimestamp ts = {})
    {
        return data(32, v, form, ts);
    }
    StpStream& d64(uint64_t v, StpDataForm form = StpDataForm::Plain, StpTimestamp ts = {})
    {
        return data(64, v, form, ts);
    }

    StpStream& flag();  // F E
    StpStream& flagTs(StpTimestamp ts);
    // USER / USER_TS: the length nibble is payload.size() - 1 (1 to 16
    // nibbles of payload).
    StpStream& user(const std::vector<uint8_t>& payload);
    StpStream& userTs(const std::vector<uint8_t>& payload, StpTimestamp ts);
    // TIME / TIME_TS: two nibbles, then a length-coded value.
    StpStream& time(uint8_t v, StpTimestamp value);
    StpStream& timeTs(uint8_t v, StpTimestamp value, StpTimestamp ts);
    StpStream& trig(uint8_t v);
    StpStream& trigTs(uint8_t v, StpTimestamp ts);
    StpStream& freq(uint32_t v);
    StpStream& freqTs(uint32_t v, StpTimestamp ts);
    StpStream& freq40(uint64_t v);  // 10 nibbles
    StpStream& freq40Ts(uint64_t v, StpTimestamp ts);
    StpStream& xsync(uint8_t v);
    StpStream& xsyncTs(uint8_t v, StpTimestamp ts);
    // DIP: three nibbles, a length nibble L = payload.size() (0 to 15), then
    // the L payload nibbles.
    StpStream& dip(uint16_t v, const std::vector<uint8_t>& payload);
    // F 0 op3 with op3 12, 13 or 14: a loss of synchronisation.
    StpStream& lossOfSync(uint8_t op3 = 0xC);
    // F 0 F op4 with op4 3 to 15: a four-nibble opcode with nothing after it.
    StpStream& emptyFourNibble(uint8_t op4);

    // Appends count random packets that never lose synchronisation (every
    // known packet kind, timestamp lengths 0 to 14).
    StpStream& randomPackets(std::mt19937& rng, size_t count);

    const std::vector<uint8_t>& nibbleList() const { return nibbles_; }
    size_t size() const { return nibbles_.size(); }
    // The payload nibbles of the data packets in stream order: what the
    // raw-data output form carries.
    const std::vector<uint8_t>& dataNibbles() const { return data_; }
    // The stream as bytes, low nibble first; an odd count is completed with
    // a 0 nibble (a NULL packet).
    std::vector<uint8_t> bytes() const;
    // The whole bytes written since the last call, low nibble first, so that
    // a long stream can be handed out piece by piece; an odd last nibble
    // waits for the next packet, or with end is completed with a NULL packet.
    std::vector<uint8_t> takeBytes(bool end);

private:
    void put(uint64_t value, size_t count, bool isData = false);
    void putTimestamp(StpTimestamp ts);

    std::vector<uint8_t> nibbles_;
    std::vector<uint8_t> data_;
    size_t taken_ = 0;  // nibbles handed out by takeBytes
};

// The raw-data output form of payload nibbles: two per byte, the first in
// the high half; an odd count ends with a 0 low half.
std::vector<uint8_t> stpRawDataBytes(const std::vector<uint8_t>& dataNibbles);

}  // namespace stm_test
