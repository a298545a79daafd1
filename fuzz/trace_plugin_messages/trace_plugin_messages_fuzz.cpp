// Every record decoder of the TracePlugin protocol: the first byte chooses
// the message part (request or reply of each message), the second whether
// the peer's tag map is the identity or shifted by one; the rest is the
// body. Each decoded part is printed and encoded again, which walks every
// count and array it holds: counts must never reach past their arrays.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_protocol.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

// Runs one visitor three times over the same Part. The decoder fills the part from the message
// through the tag map, the printer writes it to a growable log, and the encoder writes it into a
// new message, so every count and array the decoder accepted is walked twice more.
template <class Part, class Run>
void roundTrip(STPMessage& in, const int32_t* tags, Run&& run)
{
    const STPFieldDictionary& dict = TracePlugin_dictionary();
    Part part;
    STPFieldDecoder dec(in, dict, tags);
    run(part, dec);
    STPLog log;
    log.setGrowable(true);
    STPFieldPrinter print(log);
    run(part, print);
    // A new outgoing message, built with fixed arguments, receives the re-encoded fields and is
    // discarded.
    STPMessage out(1, 2, 15, 0, 0, 2, 0, 0);
    STPFieldEncoder enc(out, dict);
    run(part, enc);
}

// Task and ShmDone wrap a bare record or a single field, so they fit the default-constructed Part
// that roundTrip needs.
struct Task {
    TraceTaskInfo task;
};
struct ShmDone {
    uint32_t shm_key = 0;
};
// Texts is shared by cases 17 to 19. Each case fills only some fields, and the rest stay false, 0
// or null; the destructor frees whichever strings were decoded.
struct Texts {
    bool error = false;
    uint32_t type = 0;
    char* a = nullptr;
    char* b = nullptr;
    ~Texts()
    {
        gen_free_hook(a);
        gen_free_hook(b);
    }
};
// Response frees the three strings the decoded DecodeResponse may hold, once the printer and
// encoder have used them.
struct Response {
    DecodeResponse f;
    ~Response()
    {
        gen_free_hook(f.start_cookie_str);
        gen_free_hook(f.end_cookie_str);
        gen_free_hook(f.error_description);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    gen_message_hook = quiet;
    const uint8_t which = data[0];
    const bool shifted = data[1] & 1;
    // Builds a zeroed 44-byte header whose first byte is 44, then appends the body unchanged.
    std::vector<uint8_t> packet(44, 0);
    packet[0] = 44;
    packet.insert(packet.end(), data + 2, data + size);
    STPMessage in(packet.data(), 44, static_cast<uint32_t>(size - 2));

    const STPFieldDictionary& dict = TracePlugin_dictionary();
    // The identity map is the default. When shifted, entry i maps to i+1 and the last entry to -1;
    // a dictionary of 3 gives {1, 2, -1}.
    int32_t* tags = dict.newIdentityTagMap();
    if (shifted)
        for (int32_t i = 0; i < dict.size(); ++i) tags[i] = i + 1 < dict.size() ? i + 1 : -1;

    // These generic lambdas select the request, reply or fields view of a message, and each call
    // is instantiated once for each of the three visitors.
    auto req = [](auto& m, auto& v) { m.request(v); };
    auto rep = [](auto& m, auto& v) { m.reply(v); };
    auto fields = [](auto& m, auto& v) { m.fields(v); };
    // Twenty choices; for example which = 27 gives 7, the reply of TracePluginConfigure.
    switch (which % 20) {
        case 0:
            roundTrip<TracePluginAddMemoryRanges>(in, tags, fields);
            break;
        case 1:
            roundTrip<Task>(in, tags, [](Task& t, auto& v) { tpRecord(v, "task_info", t.task); });
            break;
        case 2:
            roundTrip<TracePluginAppInfoUpdated>(in, tags, req);
            break;
        case 3:
            roundTrip<TracePluginAppInfoUpdated>(in, tags, rep);
            break;
        case 4:
            roundTrip<TracePluginCheckConfigItemChange>(in, tags, req);
            break;
        case 5:
            roundTrip<TracePluginCheckConfigItemChange>(in, tags, rep);
            break;
        case 6:
            roundTrip<TracePluginConfigure>(in, tags, req);
            break;
        case 7:
            roundTrip<TracePluginConfigure>(in, tags, rep);
            break;
        case 8:
            roundTrip<TracePluginDecode>(in, tags, fields);
            break;
        case 9:
            roundTrip<TracePluginInitialize>(in, tags, req);
            break;
        case 10:
            roundTrip<TracePluginInitialize>(in, tags, rep);
            break;
        case 11:
            roundTrip<TracePluginLoadRawHeader>(in, tags, req);
            break;
        case 12:
            roundTrip<TracePluginLoadRawHeader>(in, tags, rep);
            break;
        case 13:
            roundTrip<ShmDone>(in, tags, [](ShmDone& s, auto& v) { v.u4("shm_key", s.shm_key); });
            break;
        case 14:
            roundTrip<TracePluginSymbolLookupResult>(in, tags, fields);
            break;
        case 15:
            roundTrip<TracePluginValidateReconstructorSetup>(in, tags, fields);
            break;
        case 16:
            roundTrip<Response>(in, tags, [](Response& r, auto& v) { tpDecodeResponseFields(v, r.f); });
            break;
        case 17:
            roundTrip<Texts>(in, tags,
                             [](Texts& t, auto& v) { tpNotifyUserOfTraceProblemFields(v, t.a, t.b); });
            break;
        case 18:
            roundTrip<Texts>(in, tags,
                             [](Texts& t, auto& v) { tpPrintToCommandPaneFields(v, t.error, t.a); });
            break;
        default:
            roundTrip<Texts>(in, tags,
                             [](Texts& t, auto& v) { tpPrintToCommandPaneOnceFields(v, t.type, t.a); });
            break;
    }
    // The tag map from newIdentityTagMap is freed through gen_free_hook.
    gen_free_hook(tags);
    return 0;
}
