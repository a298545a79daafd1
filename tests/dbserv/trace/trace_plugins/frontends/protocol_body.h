// A small writer of binary message bodies for tests, written from the wire
// layout (tag word = id << 8 | type code, 32-bit words little-endian on
// 4-byte boundaries, 64-bit values high word first, strings with their
// length word counting the NUL, struct and array lengths counting the bytes
// written inside them). It shares nothing with the message code it checks.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"

namespace protocol_body {

using Bytes = std::vector<uint8_t>;

class Body {
public:
    Bytes bytes;

    Body& u1(uint32_t id, uint8_t v)
    {
        tag(id, 0x21);
        bytes.push_back(v);
        return *this;
    }
    Body& u2(uint32_t id, uint16_t v)
    {
        tag(id, 0x22);
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Body& u4(uint32_t id, uint32_t v)
    {
        tag(id, 0x24);
        word(v);
        return *this;
    }
    Body& u8(uint32_t id, uint64_t v)
    {
        tag(id, 0x28);
        word(static_cast<uint32_t>(v >> 32));
        word(static_cast<uint32_t>(v));
        return *this;
    }
    Body& str(uint32_t id, const char* s)
    {
        tag(id, 0x10);
        if (!s) {
            word(0);
            return *this;
        }
        const size_t n = strlen(s) + 1;
        word(static_cast<uint32_t>(n));
        bytes.insert(bytes.end(), s, s + n);
        return *this;
    }
    Body& begin(uint32_t id)
    {
        tag(id, 0x40);
        word(0);
        open_.push_back(bytes.size());
        return *this;
    }
    Body& end()
    {
        const size_t start = open_.back();
        open_.pop_back();
        const auto n = static_cast<uint32_t>(bytes.size() - start);
        for (int i = 0; i < 4; ++i)
            bytes[start - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
        return *this;
    }
    // Plain words inside a struct.
    Body& word(uint32_t v)
    {
        align();
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A counted array of 32-bit numbers.
    Body& u4Array(uint32_t id, std::vector<uint32_t> v)
    {
        tag(id, 0x50);
        word(static_cast<uint32_t>(4 + 4 * v.size()));
        word(static_cast<uint32_t>(v.size()));
        for (uint32_t x : v) word(x);
        return *this;
    }
    // A counted array of bytes.
    Body& u1Array(uint32_t id, std::vector<uint8_t> v, uint32_t count)
    {
        tag(id, 0x50);
        word(static_cast<uint32_t>(4 + v.size()));
        word(count);
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
    }
    // A counted array of 64-bit numbers (two words each, high first).
    Body& u8Array(uint32_t id, std::vector<uint64_t> v, uint32_t count)
    {
        tag(id, 0x50);
        word(static_cast<uint32_t>(4 + 8 * v.size()));
        word(count);
        for (uint64_t x : v) {
            word(static_cast<uint32_t>(x >> 32));
            word(static_cast<uint32_t>(x));
        }
        return *this;
    }

private:
    void align()
    {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    void tag(uint32_t id, uint32_t type) { word((id << 8) | type); }

    std::vector<size_t> open_;
};

// The body bytes written into a message made for sending.
inline Bytes bodyOf(const STPMessage& m)
{
    const uint8_t* start = m.base + STPMessage::kHeaderLength;
    return Bytes(start, static_cast<const uint8_t*>(m.write));
}

// A received message whose body is the given bytes.
inline std::unique_ptr<STPMessage> received(const Bytes& body)
{
    Bytes packet(44, 0);
    packet[0] = 44;
    const auto n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) packet[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    packet.insert(packet.end(), body.begin(), body.end());
    return std::make_unique<STPMessage>(packet.data(), 44u, n);
}

inline std::string hexOf(const Bytes& b)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

}  // namespace protocol_body
