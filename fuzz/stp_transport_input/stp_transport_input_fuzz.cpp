// A transport's input over an arbitrary byte stream. The first byte gives
// the chunk size in which the rest arrives through the in-process pull; the
// second chooses how the listener answers. Every packet that is cut is
// routed: the listener reads its body, sometimes declines it (it is held and
// offered again) and sometimes reads the transport again from inside its
// delivery. A packet must never be delivered twice, and an invalid header
// closes the transport.
// Seeds named bad_* are meant to hold an invalid header.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../fuzz_verdict.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

struct STPTransportTestAccess {
    static STPByteQueue& input(STPTransport* t) { return t->input_; }
    // Cleared by every read that brings bytes, as the transport's own reads do.
    static bool& inputIncomplete(STPTransport* t) { return t->inputIncomplete_; }
};

namespace {

void quiet(uint32_t, const char*, va_list) {}

class Listener : public ResponseListener {
public:
    Listener(STPTransport* t, uint8_t mode) : t_(t), mode_(mode) {}
    bool deliver(STPMessage* m, bool) override
    {
        (void)m->binGetU4(1);
        gen_free_hook(m->binGetStr(2));
        (void)m->asciiGetU4("a");
        ++calls_;
        if ((mode_ & 1) && (calls_ % 3) == 1) return false;  // held, offered again later
        if (m->delayed == 0xAB) abort();                     // taken once already: delivered twice
        m->delayed = 0xAB;
        if ((mode_ & 2) && depth_ < 2) {
            ++depth_;
            t_->processInput(nullptr);  // a handler that turns the loop
            --depth_;
        }
        return true;
    }
    const char* listenerName() override { return "fuzz"; }
    const char* messageName(const STPMessage*) override { return nullptr; }

private:
    STPTransport* t_;
    uint8_t mode_;
    int depth_ = 0;
    uint32_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    gen_message_hook = quiet;
    const size_t chunk = 1 + data[0];
    const uint8_t mode = data[1];
    const uint8_t* stream = data + 2;
    const size_t n = size - 2;
    auto* t = new STPTransport(64);
    Listener listener(t, mode);
    // Every packet kind a listener can be registered for, on the RN pairs
    // the seeds use.
    for (uint32_t kind : {12u, 13u, 14u, 15u}) {
        t->addListener(1, 2, &listener, kind);
        t->addListener(5, 6, &listener, kind);
    }
    // The transport counts as connected (without a socket) while its input
    // is fed directly.
    t->setNoShutdownOnClose();
    t->bindFD(-1, nullptr);
    for (size_t off = 0; off < n && t->isConnected(); off += chunk) {
        const size_t take = n - off < chunk ? n - off : chunk;
        STPByteQueue& in = STPTransportTestAccess::input(t);
        if (!in.appendInput(stream + off, static_cast<int32_t>(take))) abort();
        STPTransportTestAccess::inputIncomplete(t) = false;
        t->processInput(nullptr);
        if (in.length() < 0 || in.owedPadding() < 0 || in.owedPadding() > 3) abort();
        if (t->isConnected() && in.start() + in.length() > in.capacity()) abort();
    }
    kvt_fuzz::verdict(t->isConnected());
    t->removeListener(&listener);
    t->release();
    gen_message_hook = DOMESSAGE;
    return 0;
}
