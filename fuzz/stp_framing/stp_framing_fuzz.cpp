// Cutting a received byte stream into packets: the first byte gives the
// chunk size in which the rest arrives. Every complete packet becomes a
// message whose binary and text readers run over it; an invalid header ends
// the stream as the transport would close the connection.
// Seeds named bad_* are meant to hold an invalid header.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../fuzz_verdict.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    gen_message_hook = quiet;
    const size_t chunk = 1 + data[0];
    const uint8_t* stream = data + 1;
    const size_t n = size - 1;
    STPByteQueue in(64);
    size_t off = 0;
    bool open = true;
    while (open && off < n) {
        in.reserveForRead();
        int32_t room = 0;
        uint8_t* at = in.freeSpace(&room);
        size_t take = n - off < chunk ? n - off : chunk;
        if (take > static_cast<size_t>(room)) take = static_cast<size_t>(room);
        if (take == 0) abort();
        memcpy(at, stream + off, take);
        in.received(static_cast<int32_t>(take));
        off += take;
        for (;;) {
            if (in.length() < 1) break;
            STPPacketView v;
            const STPCut cut = stpCutPacket(in, &v);
            if (cut == STPCut::Invalid) {
                open = false;
                break;
            }
            if (cut == STPCut::Incomplete) break;
            if (v.bytes != in.data() ||
                static_cast<int64_t>(in.start()) + v.headerLength + v.bodyLength > in.capacity())
                abort();
            STPMessage m(v.bytes, v.headerLength, v.bodyLength);
            (void)m.binGetU4(1);
            gen_free_hook(m.binGetStr(2));
            STPMessage t(v.bytes, v.headerLength, v.bodyLength);
            (void)t.asciiGetU4("a");
            stpSkipPacket(in, v);
            if (in.length() < 0 || in.owedPadding() < 0 || in.owedPadding() > 3) abort();
        }
    }
    kvt_fuzz::verdict(open);
    gen_message_hook = DOMESSAGE;
    return 0;
}
