// A peer's CTL_MID_NEGOTIATE text merged into an endpoint's tables: the
// name, version and flags, the counted tags and msgs arrays. Whatever the
// counts and the layout, the merge stays inside the body and the tables,
// every tag-map entry is -1 or a peer index, and the endpoint ends
// negotiated.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_specclass.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

const char* const kTags[] = {"Count", "Name", "_id", "a", "b", "value"};
const STPMessageDesc kReceive[] = {{"Answer", "value:%u4% ", 0, 0x2}, {"M", "", 1, 0x12}};
const STPMessageDesc kSend[] = {
    {"Decode", "", 0, 0x1}, {"Hello", "", 1, 0x2}, {"M", "", 2, 0x2}, {"Zap", "", 3, 0x2}};

class Endpoint : public STPSpecClass {
public:
    Endpoint() { installInterface("Fuzz", "plugin", "1", kTags, 6, kReceive, 2, kSend, 4); }
    uint32_t defaultLocalRN() override { return 1; }
    uint32_t defaultRemoteRN() override { return 2; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 16) return 0;
    gen_message_hook = quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto* e = new Endpoint();
    STPMessage* m = STPMessage::asciiFromText(text.c_str());
    e->receiveNegotiate(m);
    // A second merge over the first, as a repeated negotiation does.
    STPMessage* again = STPMessage::asciiFromText(text.c_str());
    e->receiveNegotiate(again);
    if (!e->isNegotiated()) abort();
    for (int32_t i = 0; i < e->getTagCount(); i++)
        if (e->peerTag(i) < -1) abort();
    for (int32_t i = 0; i < e->getUnlistedCount(); i++)
        if (!e->getUnlisted(i)->name) abort();
    delete m;
    delete again;
    e->release();
    return 0;
}
