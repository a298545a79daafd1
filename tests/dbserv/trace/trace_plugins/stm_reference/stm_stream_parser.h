// The STPv2 stream parser of one saved stream: from the first ASYNC on it
// splits the stream into STPv2 packets, keeps the stream's absolute
// timestamp and re-emits the packets' nibbles to the output writer (all of
// them in frame mode, only the data payloads in raw-data mode).
//
// Nibbles are carried low nibble first. The parser holds up to 61 nibbles
// in a 64-nibble ring and parses at most two packets per pushed byte, each
// only while at least 60 nibbles are held, so it lags 60 nibbles behind its
// input until drained; the longest packet is 39 nibbles, so a packet never
// runs out of nibbles before the drain.
#pragma once

#include <array>
#include <cstdint>

namespace stm_reference {

class TracePluginSTMSupport;

class STMStreamParser {
public:
    void reset(uint32_t raw_mode);
    void push_byte(uint8_t b);
    // Parses every whole packet held (a packet cut by the end is left out).
    void drain();
    void emit(uint8_t nibble);
    // Empties the ring and the pending nibble (a fresh start at an ASYNC).
    void clear_ring()
    {
        read_index = 0;
        write_index = 0;
        pending = 0;
    }
    uint32_t held() const { return static_cast<uint8_t>(write_index - read_index); }

    uint8_t id = 0;
    bool synced = false;
    uint32_t mode = 0;  // 0 frame mode, 1 raw-data mode
    int32_t f_run = 0;
    uint8_t pending = 0;  // 0 none, else 0x10 | nibble
    std::array<uint8_t, 64> ring{};
    uint8_t read_index = 0;
    uint8_t write_index = 0;
    uint64_t timestamp = 0;
    uint64_t last_timestamp = 0;
    bool timestamp_seen = false;
    TracePluginSTMSupport* support = nullptr;

private:
    uint8_t read_nibble(bool* underflow);
    // Reads n nibbles; emits them in frame mode (flag 0) or always (flag 2).
    void copy(uint32_t n, uint32_t flag, bool* underflow);
    void lose_sync();
    void parse_stp_packet(bool* underflow);
    void parse_timestamp(bool* underflow);
    // Reads a length nibble coded as in a timestamp field; false when it
    // loses synchronisation.
    [[nodiscard]] bool length_coded(bool* underflow, uint32_t* n);
};

}  // namespace stm_reference
