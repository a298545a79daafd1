// A service library for the shared-object tests, written by hand without
// the project's code: it keeps the host's queue fields, offers its own
// queue, cuts the packets the host delivers to it and counts shutdowns. The
// service name "refuse" is refused. For "WhiteBoard" it plays the state
// service: its negotiate queues its own negotiation (the messages it takes)
// and answers true, and a RequestChangesInGroup is answered with a Changes
// message holding the bool "roundtrip" = 1 of that group. The library's
// loop (so_testlib_drive) reads what the host queued and calls the host's
// idle function, which reads the library's queue (the host also reads it
// when it waits). Any other name: negotiate answers
// false, so the host stops after sending its negotiation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
int32_t* hostStart = nullptr;
int32_t* hostLength = nullptr;
uint8_t** hostBuffer = nullptr;
void (*hostIdle)(uint32_t) = nullptr;
uint32_t hostConnectionId = 0;
uint8_t ownQueue[65536];
int32_t ownStart = 0;
int32_t ownLength = 0;
int32_t ownCapacity = static_cast<int32_t>(sizeof ownQueue);
uint8_t* ownBuffer = ownQueue;
int32_t lastId = 0;
int32_t whiteBoardId = -1;
int32_t shutdowns = 0;
uint32_t firstKind = 0;
uint32_t packets = 0;
uint32_t sequence = 0;
uint32_t changesId = 0xFFFFFFFFu;  // the host's id for Changes, from its negotiation
std::string lastText;

uint32_t word(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void putWord(uint32_t w)
{
    for (int i = 0; i < 4; ++i) ownQueue[ownStart + ownLength++] = static_cast<uint8_t>(w >> (8 * i));
}

// Queues one text packet from the service (RN 2) to the host (RN 1): eleven
// header words, the text and its NUL, padding to 4 bytes.
void queueText(uint32_t kind, uint32_t id, const std::string& text)
{
    const uint32_t bodyLength = static_cast<uint32_t>(text.size() + 1);
    if (size_t(ownStart) + size_t(ownLength) + 44 + bodyLength + 3 > size_t(ownCapacity)) return;
    for (uint32_t w : {44u, bodyLength, 2u, 1u, ++sequence, 0u, kind, id, 2u, 0u, 0u}) putWord(w);
    std::memcpy(ownQueue + ownStart + ownLength, text.c_str(), bodyLength);
    ownLength += static_cast<int32_t>(bodyLength);
    while (ownLength % 4) ownQueue[ownStart + ownLength++] = 0;
}

// The id that precedes "name:NAME " in a negotiation's message list.
uint32_t idOfMessage(const std::string& text, const std::string& name)
{
    const size_t at = text.find("name:" + name + " ");
    if (at == std::string::npos) return 0xFFFFFFFFu;
    const size_t id = text.rfind("id:", at);
    return id == std::string::npos ? 0xFFFFFFFFu
                                   : static_cast<uint32_t>(std::strtoul(text.c_str() + id + 3, nullptr, 0));
}

void onPacket(uint32_t kind, uint32_t id, const std::string& text)
{
    if (packets++ == 0) firstKind = kind;
    if (whiteBoardId < 0) return;
    if (kind == 12 && id == 1) {
        changesId = idOfMessage(text, "Changes");
        return;
    }
    if (kind != 14) return;
    lastText = text;
    const std::string request = "RequestChangesInGroup groupname:\"";
    if (text.rfind(request, 0) != 0) return;
    const std::string group = text.substr(request.size(), text.find('"', request.size()) - request.size());
    queueText(14, changesId,
              "Changes bool_info_array:{ _count:0x1 _info:(0x1 )[ { _group:\"" + group +
                  "\" _name:\"roundtrip\" _value:0x1  } ] } int32_info_array:{ _count:0x0 _info:(0x0 )[  ] } "
                  "string_info_array:{ _count:0x0 _info:(0x0 )[  ] } "
                  "stringlist_info_array:{ _count:0x0 _info:(0x0 )[  ] } ");
}

// The host has queued bytes: every whole packet is taken.
void deliver(uint32_t)
{
    if (!hostStart || !hostLength || !hostBuffer || !*hostBuffer) return;
    const uint8_t* p = *hostBuffer + *hostStart;
    const uint32_t n = static_cast<uint32_t>(*hostLength);
    uint32_t off = 0;
    while (n - off >= 44) {
        const uint32_t headerLength = word(p + off);
        const uint32_t bodyLength = word(p + off + 4);
        if (headerLength < 44 || bodyLength > n - off - headerLength) break;
        const uint8_t* body = p + off + headerLength;
        const std::string text(reinterpret_cast<const char*>(body),
                               strnlen(reinterpret_cast<const char*>(body), bodyLength));
        onPacket(word(p + off + 24), word(p + off + 28), text);
        off += (headerLength + bodyLength + 3) & ~3u;
    }
    *hostStart += *hostLength;
    *hostLength = 0;
}
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t initializeService(const char* serviceName, int32_t* hStart, int32_t* hLength, int32_t*,
                                 uint8_t** hBuffer, void (*)(uint32_t), uint32_t, int32_t** lStart,
                                 int32_t** lLength, int32_t** lCapacity, uint8_t*** lBuffer,
                                 void (**lDeliver)(uint32_t), uint32_t* lCookie, void (*idle)(uint32_t),
                                 uint32_t connectionId, const char*)
{
    if (serviceName && std::strcmp(serviceName, "refuse") == 0) return -1;
    hostStart = hStart;
    hostLength = hLength;
    hostBuffer = hBuffer;
    hostIdle = idle;
    hostConnectionId = connectionId;
    ownStart = 0;
    ownLength = 0;
    lastText.clear();
    *lStart = &ownStart;
    *lLength = &ownLength;
    *lCapacity = &ownCapacity;
    *lBuffer = &ownBuffer;
    *lDeliver = deliver;
    *lCookie = 7;
    ++lastId;
    whiteBoardId = serviceName && std::strcmp(serviceName, "WhiteBoard") == 0 ? lastId : -1;
    return lastId;
}

EXPORT bool negotiate(int32_t id)
{
    if (id != whiteBoardId) return false;
    std::string t = "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(0x9 )[ ";
    const char* const names[] = {"ChangeBoolValue",
                                 "ChangeInt32Value",
                                 "ChangeStringListValue",
                                 "ChangeStringValue",
                                 "DeleteName",
                                 "RegisterGroup",
                                 "RequestAllChanges",
                                 "RequestChangesInGroup",
                                 "SaveGroupChangesToFile"};
    for (int i = 0; i < 9; ++i) {
        char item[96];
        std::snprintf(item, sizeof item, "{ id:0x%x name:%s flags:0x2  } ", i, names[i]);
        t += item;
    }
    queueText(12, 1, t + " ] ");
    return true;
}

EXPORT void shutdownService(int32_t)
{
    ++shutdowns;
}

#ifndef SO_TESTLIB_NO_DRIVE_IDLE
EXPORT void driveIdle(int32_t) {}
#endif

EXPORT int32_t so_testlib_shutdowns(void)
{
    return shutdowns;
}

EXPORT uint32_t so_testlib_first_kind(void)
{
    return firstKind;
}

// The text of the last message the WhiteBoard service received.
EXPORT const char* so_testlib_last_text(void)
{
    return lastText.c_str();
}

// One turn of the library's loop: what the host queued without delivering
// it (its one-way sends) is read, then the host's idle function runs.
EXPORT void so_testlib_drive(void)
{
    deliver(0);
    if (hostIdle) hostIdle(hostConnectionId);
}
