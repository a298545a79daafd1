// Byte vectors written by hand for the wire tests: little-endian words and
// the joining of parts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace wire_bytes {

using Bytes = std::vector<uint8_t>;

// Little-endian u32 words as bytes.
inline Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes out;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace wire_bytes
