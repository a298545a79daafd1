// The search for an STPv2 ASYNC in bytes as they come, where nothing parses
// them: at least 21 0xF nibbles, then a 0 nibble, the low nibble of each
// byte first. Full output's search of a stream it copies unparsed and the
// extractor's search of the bytes of IDs it drops both use it.
#pragma once

#include <cstddef>
#include <cstdint>

// The 0xF nibbles an ASYNC has before its 0.
constexpr int32_t kStpAsyncFNibbles = 21;

// Searches n bytes; run carries the 0xF nibbles counted so far (counted up
// to kStpAsyncFNibbles) from one call to the next. True when the bytes
// close an ASYNC (run is then 0 and the bytes after it are not looked at).
inline bool stp_async_scan(const uint8_t* bytes, size_t n, int32_t& run)
{
    int32_t r = run;
    for (size_t i = 0; i < n; i++) {
        // Without a run, a byte whose high nibble is not 0xF leaves none.
        if (r == 0 && bytes[i] < 0xF0) continue;
        for (const uint32_t nibble : {bytes[i] & 0x0Fu, static_cast<uint32_t>(bytes[i] >> 4)}) {
            if (nibble == 0x0F) {
                r += r < kStpAsyncFNibbles ? 1 : 0;
            } else if (nibble == 0 && r >= kStpAsyncFNibbles) {
                run = 0;
                return true;
            } else {
                r = 0;
            }
        }
    }
    run = r;
    return false;
}
