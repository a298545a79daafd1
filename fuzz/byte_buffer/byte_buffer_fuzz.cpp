// Reads of a message body: the first bytes choose the word order and a
// sequence of reads, the rest is the body. No read may go past the write
// position, returned strings and arrays stay inside what the body holds,
// and the text side never writes before the storage.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/stp_transport/byte_buffer.h"

namespace {

// Aborts, which the fuzzer reports as a crash, if the read or write position leaves the range from
// base to end; it runs after every operation.
void checkPositions(const ByteBuffer& b)
{
    if (b.read < b.base || b.write < b.base || b.write > b.end || b.read > b.end) abort();
}

void runReads(const uint8_t* ops, size_t nOps, const uint8_t* body, size_t nBody, uint8_t swap)
{
    // The body is the rest of the input after the ops; swapFlag chooses the word order from bit 0
    // of the first byte.
    ByteBuffer b(body, static_cast<int32_t>(nBody));
    b.swapFlag = swap;
    for (size_t i = 0; i < nOps; ++i) {
        const uint8_t op = ops[i];
        // The low part of the op (op % 14) picks the read; several cases take their count, size or
        // offset from the same byte's upper bits.
        switch (op % 14) {
            case 0:
                (void)b.getU8();
                break;
            case 1:
                (void)b.getU16();
                break;
            case 2:
                (void)b.getU32();
                break;
            case 3:
                (void)b.getU64();
                break;
            case 4: {
                char* s = b.getString();
                // A returned copy longer than the buffer's capacity would mean the read ran past
                // the body.
                if (s && strlen(s) > static_cast<size_t>(b.capacity())) abort();
                gen_free_hook(s);
                break;
            }
            case 5: {
                const char* s = b.getStringInPlace();
                // The terminator at s + strlen(s) must lie before the write position, and the
                // string must start inside the storage.
                if (s && (s < reinterpret_cast<const char*>(b.base) ||
                          s + strlen(s) >= reinterpret_cast<const char*>(b.write)))
                    abort();
                break;
            }
            case 6: {
                const int32_t sizes[] = {1, 2, 4, 8, 3};
                uint8_t dst[16 * 8];
                // The count (op >> 4) + 1 is 1 to 16 and the element size at most 8, so dst's 128
                // bytes hold the largest read, e.g. op 0xF6 gives 16 elements of size 1.
                b.getArray(dst, (op >> 4) + 1, sizes[(op >> 4) % 5]);
                break;
            }
            case 7: {
                const int32_t sizes[] = {1, 2, 4, 8, 3};
                uint32_t count = 0;
                const int32_t size = sizes[(op >> 4) % 5];
                auto* a = static_cast<uint8_t*>(b.getCountedArray(&count, size));
                // Every element is then touched through a volatile read, so a returned array
                // shorter than count times size is caught by the sanitizer.
                if (count > static_cast<uint32_t>(b.writeOffset())) abort();
                for (uint32_t k = 0; k < count * static_cast<uint32_t>(size); ++k)
                    (void)*(volatile uint8_t*)&a[k];
                gen_free_hook(a);
                break;
            }
            case 8:
                gen_free_hook(b.readLine((op & 0x10) != 0));
                break;
            case 9:
                (void)b.skip(static_cast<int8_t>(op));
                break;
            case 10:
                (void)b.setReadOffset(static_cast<int8_t>(op));
                break;
            case 11: {
                int32_t at = static_cast<int8_t>(op);
                (void)b.getU64At(&at);
                gen_free_hook(b.getStringAt(&at));
                if (at > b.writeOffset()) abort();
                break;
            }
            case 12:
                (void)b.compact();
                break;
            case 13:
                (void)b.appendTextStripCR(body, static_cast<int32_t>(nBody < 8 ? nBody : 8));
                break;
        }
        checkPositions(b);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // At least the word-order byte and the op-count byte are needed.
    if (size < 2) return 0;
    const uint8_t swap = data[0] & 1;
    // Up to 31 op bytes, capped at what follows the two header bytes: with size 10 and data[1] 40
    // it is 8 ops and an empty body.
    size_t nOps = data[1] % 32;
    if (nOps > size - 2) nOps = size - 2;
    runReads(data + 2, nOps, data + 2 + nOps, size - 2 - nOps, swap);
    return 0;
}
