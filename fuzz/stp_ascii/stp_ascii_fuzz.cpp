// Reads of a received text message body: the first byte gives the number of
// operation bytes that follow; the rest is the text, without a terminator.
// Searches, value parsers and scopes must stay inside the body and end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"

namespace {

// Swallows every message the readers raise on malformed text, so a bad body costs nothing but the
// return value.
void quiet(uint32_t, const char*, va_list) {}

const char* const kNames[8] = {"a", "b", "count", "", "st", "arr", "x", "name"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    gen_message_hook = quiet;
    // The low six bits give 0 to 63 operation bytes and bits 6 and 7 are ignored; for example 0x43
    // gives 3 operations.
    const size_t nOps = data[0] & 0x3F;
    if (size < 1 + nOps) return 0;
    const uint8_t* ops = data + 1;
    // The body is whatever follows the operations: with size 10 and 3 operations it is 6 bytes,
    // and the text has no terminator.
    const size_t nBody = size - 1 - nOps;
    if (nBody > 1u << 20) return 0;
    // The body begins at the given pointer with a header length of 0, so read, write and
    // textCursor must all stay between base and write.
    STPMessage m(ops + nOps, 0, static_cast<uint32_t>(nBody));

    // Holds one slot per open struct or array, which the begin call fills. Ends pop the newest
    // slot whether it came from a struct or an array, so mismatched pairs are exercised too.
    std::vector<uint8_t*> saved;
    for (size_t i = 0; i < nOps; ++i) {
        // Bits 4 to 6 pick the name and the low nibble picks the operation; 0x25 gives the name
        // "count" and operation 5, which takes no name.
        const char* name = kNames[(ops[i] >> 4) & 7];
        int32_t len = 0;
        switch (ops[i] & 15) {
            case 0:
                (void)m.asciiGetU4(name);
                break;
            case 1:
                (void)m.asciiGetU8(name);
                break;
            case 2:
                gen_free_hook(m.asciiGetStr(name));
                break;
            case 3:
                (void)m.asciiGetNamedToken(name, &len);
                break;
            case 4:
                (void)m.asciiGetNamedQuotedToken(name, &len);
                break;
            case 5:
                (void)m.asciiGetToken(&len);
                break;
            case 6:
                (void)m.asciiGetCommandName(&len);
                break;
            case 7:
                // The slot is pushed before the call so the reader has somewhere to store the
                // position it saves.
                saved.push_back(nullptr);
                m.asciiBeginNamedStructRead(&saved.back(), name);
                break;
            case 8:
                saved.push_back(nullptr);
                m.asciiBeginStructRead(&saved.back());
                break;
            case 9: {
                saved.push_back(nullptr);
                const uint32_t n = m.asciiBeginArrayRead(&saved.back(), name);
                // An array count larger than the whole body would mean the reader counted past the
                // text.
                if (n > nBody) abort();
                break;
            }
            case 10:
                // An end with no open scope is skipped, not passed to the reader.
                if (!saved.empty()) {
                    m.asciiEndStructRead(saved.back());
                    saved.pop_back();
                }
                break;
            case 11:
                if (!saved.empty()) {
                    m.asciiEndArrayRead(saved.back());
                    saved.pop_back();
                }
                break;
            case 12: {
                const uint8_t* n = nullptr;
                const uint8_t* v = nullptr;
                (void)m.asciiNextItem(&n, &v);
                break;
            }
            case 13:
                (void)m.asciiNextValue();
                break;
            // Nibbles 14 and 15 both land here, a bare number parse followed by a string parse,
            // and the string is freed.
            default:
                (void)m.asciiParseU4();
                gen_free_hook(m.asciiParseString());
                break;
        }
        // Token lengths are only set by operations 3 to 6 and must lie between 0 and the body
        // size.
        if (len < 0 || static_cast<size_t>(len) > nBody) abort();
        if (m.read < m.base || m.read > m.write) abort();
        if (m.textCursor && (m.textCursor < m.base || m.textCursor > m.write)) abort();
    }
    // Restores the normal message hook for code that runs after this input.
    gen_message_hook = DOMESSAGE;
    return 0;
}
