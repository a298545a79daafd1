// The test-tree event-log reader over arbitrary bytes taken as a dump file:
// it must report a damaged log, never read outside the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/varne_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kvt_test::kVarneHeaderBytes) return 0;
    // Copies, so that reads past either part are caught.
    std::vector<uint8_t> header(data, data + kvt_test::kVarneHeaderBytes);
    std::vector<uint8_t> ring(data + kvt_test::kVarneHeaderBytes, data + size);
    kvt_test::VarneLog log = kvt_test::readVarneLog(header.data(), header.size(), ring.data(), ring.size());
    for (const auto& r : log.records) {
        if (r.offset + r.length > ring.size()) __builtin_trap();
    }
    (void)log.events();
    return 0;
}
