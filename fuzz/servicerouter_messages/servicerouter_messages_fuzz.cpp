// Every message the service router sends to the plug-in, and the reply of
// GetConnectedPluginInfo: the first byte chooses the message, the second
// whether the peer's tag map is the identity or shifted by one; the rest is
// the body. Each decoded message is printed and encoded again, which walks
// every count and list it holds: counts must never reach past their arrays.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_messages.h"
#include "shared/genout.h"

using namespace servicerouter_messages;

namespace {

// Discards every line sent through gen_message_hook, so that complaints from decoding a malformed
// body are not printed for each input.
void quiet(uint32_t, const char*, va_list) {}

// Runs the same fields() walk three times: the decoder fills m from the body through the peer's
// tag map, then the printer and the encoder each read back every count and list that decoding left
// in m, so a count larger than its array is caught on the later passes.
template <class Message>
void roundTrip(STPMessage& in, const int32_t* tags)
{
    const STPFieldDictionary& dict = ServiceRouter_dictionary();
    Message m;
    STPFieldDecoder dec(in, dict, tags);
    m.fields(dec);
    STPLog log;
    log.setGrowable(true);
    STPFieldPrinter print(log);
    m.fields(print);
    // A fresh message to encode into; what the encoder writes is not checked afterwards.
    STPMessage out(1, 2, 15, 0, 0, 2, 0, 0);
    STPFieldEncoder enc(out, dict);
    m.fields(enc);
}

// Gives the GetConnectedPluginInfo reply the fields() shape that roundTrip expects; copying is
// deleted because the destructor frees the list, and a copy would free it a second time.
struct PluginInfoReply {
    ConnectedPluginInfoList list;
    PluginInfoReply() = default;
    PluginInfoReply(const PluginInfoReply&) = delete;
    PluginInfoReply& operator=(const PluginInfoReply&) = delete;
    ~PluginInfoReply() { ConnectedPluginInfoList_free(&list); }
    template <class V>
    void fields(V& v)
    {
        srPluginInfoList(v, "plugin_info", list);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    gen_message_hook = quiet;
    const uint8_t which = data[0];
    const bool shifted = data[1] & 1;
    // The packet is 44 zero bytes with the first set to 44, then the body; a 10-byte input gives a
    // 52-byte packet whose body is its last 8 bytes.
    std::vector<uint8_t> packet(44, 0);
    packet[0] = 44;
    packet.insert(packet.end(), data + 2, data + size);
    STPMessage in(packet.data(), 44, static_cast<uint32_t>(size - 2));

    const STPFieldDictionary& dict = ServiceRouter_dictionary();
    int32_t* tags = dict.newIdentityTagMap();
    // Shifted: tag i maps to i + 1 and the last to -1, so with 3 entries the map is {1, 2, -1}.
    if (shifted)
        for (int32_t i = 0; i < dict.size(); ++i) tags[i] = i + 1 < dict.size() ? i + 1 : -1;

    // Any remainder that matches no SR_RECV_ value falls to the GetConnectedPluginInfo reply.
    switch (which % 15) {
        case SR_RECV_ConnectionDroppedEvent:
            roundTrip<MConnectionDroppedEvent>(in, tags);
            break;
        case SR_RECV_ConnectionReplyEvent:
            roundTrip<MConnectionReplyEvent>(in, tags);
            break;
        case SR_RECV_ConnectionRequestedEvent:
            roundTrip<MConnectionRequestedEvent>(in, tags);
            break;
        case SR_RECV_ForwardedRequestValueOfNameOnPlugin:
            roundTrip<MForwardedRequestValueOfNameOnPlugin>(in, tags);
            break;
        case SR_RECV_LocationEvent:
            roundTrip<MLocationEvent>(in, tags);
            break;
        case SR_RECV_PluginConnectedEvent:
            roundTrip<MPluginConnectedEvent>(in, tags);
            break;
        case SR_RECV_PluginId:
            roundTrip<MPluginId>(in, tags);
            break;
        case SR_RECV_PluginIdForServiceReplyEvent:
            roundTrip<MPluginIdForServiceReplyEvent>(in, tags);
            break;
        case SR_RECV_RNBlockReservedEvent:
            roundTrip<MRNBlockReservedEvent>(in, tags);
            break;
        case SR_RECV_RequestLogDump:
            roundTrip<MRequestLogDump>(in, tags);
            break;
        case SR_RECV_ShutdownNowEvent:
            roundTrip<MShutdownNowEvent>(in, tags);
            break;
        case SR_RECV_StartLogging:
            roundTrip<MStartLogging>(in, tags);
            break;
        case SR_RECV_StartPlugin:
            roundTrip<MStartPlugin>(in, tags);
            break;
        case SR_RECV_ValueOfNameOnPluginEvent:
            roundTrip<MValueOfNameOnPluginEvent>(in, tags);
            break;
        default:
            roundTrip<PluginInfoReply>(in, tags);
            break;
    }
    // Freed only after decoding, since the decoder reads the map throughout.
    gen_free_hook(tags);
    return 0;
}
