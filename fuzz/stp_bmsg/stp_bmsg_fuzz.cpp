// Reads of a received binary message body: the first byte chooses the word
// order and the number of operation bytes that follow; the rest is the
// body. Field searches, getters and scopes must stay inside the body, never
// hang and never end the program.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

void checkPositions(const STPMessage& m)
{
    if (m.read < m.base || m.write < m.base || m.write > m.end || m.read > m.end) abort();
    if (m.cursor > static_cast<uint32_t>(m.capacity()) || m.scopeEnd > static_cast<uint32_t>(m.capacity()))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    gen_message_hook = quiet;
    const uint8_t control = data[0];
    const size_t nOps = control & 0x3F;
    if (size < 1 + nOps) return 0;
    const uint8_t* ops = data + 1;
    const uint8_t* body = ops + nOps;
    const size_t nBody = size - 1 - nOps;
    if (nBody > 1u << 20) return 0;

    // Header: the swap flag from the control byte; the body as it came.
    std::vector<uint8_t> packet(44, 0);
    packet[0] = 44;
    if (control & 0x40) packet[33] = 0x02;  // flags word: 0x200
    packet.insert(packet.end(), body, body + nBody);
    STPMessage m(packet.data(), 44, static_cast<uint32_t>(nBody));

    std::vector<STPScope> scopes;
    for (size_t i = 0; i < nOps; ++i) {
        const int32_t id = (ops[i] >> 3) == 31 ? -1 : ops[i] >> 3;
        switch (ops[i] & 7) {
            case 0:
                (void)m.binGetU1(id);
                break;
            case 1:
                (void)m.binGetU2(id);
                break;
            case 2:
                (void)m.binGetU4(id);
                break;
            case 3:
                (void)m.binGetU8(id);
                break;
            case 4:
                gen_free_hook(m.binGetStr(id));
                break;
            case 5: {
                uint32_t count = 0;
                void* a = m.binGetArray(id, &count, 1 + (id & 7));
                if (!a && count != 0) abort();
                gen_free_hook(a);
                break;
            }
            case 6:
                scopes.emplace_back();
                (void)m.binEnterScope(&scopes.back(), id);
                if (m.scopeEnd < m.cursor) abort();
                break;
            default:
                if (!scopes.empty()) {
                    m.binLeaveScope(&scopes.back());
                    scopes.pop_back();
                }
                break;
        }
        checkPositions(m);
    }
    gen_message_hook = DOMESSAGE;
    return 0;
}
