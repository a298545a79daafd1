// A service library for the shared-object tests, written by hand without
// the project's code: it keeps the host's queue fields, offers its own
// (empty) queue, reads the kind word of each packet the host delivers to
// it, and counts shutdowns. The service name "refuse" is refused; negotiate
// answers false, so the host stops after sending its negotiation.
#include <cstdint>
#include <cstring>

namespace {
int32_t* hostStart = nullptr;
int32_t* hostLength = nullptr;
uint8_t** hostBuffer = nullptr;
int32_t ownStart = 0;
int32_t ownLength = 0;
int32_t ownCapacity = 0;
uint8_t* ownBuffer = nullptr;
int32_t lastId = 0;
int32_t shutdowns = 0;
uint32_t firstKind = 0;
uint32_t packets = 0;

void deliver(uint32_t)
{
    if (!hostStart || !hostLength || !hostBuffer || !*hostBuffer || *hostLength < 44) return;
    const uint8_t* p = *hostBuffer + *hostStart;
    uint32_t kind = 0;
    std::memcpy(&kind, p + 24, 4);
    if (packets++ == 0) firstKind = kind;
    *hostStart += *hostLength;
    *hostLength = 0;
}
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t initializeService(const char* serviceName, int32_t* hStart, int32_t* hLength, int32_t*,
                                 uint8_t** hBuffer, void (*)(uint32_t), uint32_t, int32_t** lStart,
                                 int32_t** lLength, int32_t** lCapacity, uint8_t*** lBuffer,
                                 void (**lDeliver)(uint32_t), uint32_t* lCookie, void (*)(uint32_t), uint32_t,
                                 const char*)
{
    if (serviceName && std::strcmp(serviceName, "refuse") == 0) return -1;
    hostStart = hStart;
    hostLength = hLength;
    hostBuffer = hBuffer;
    *lStart = &ownStart;
    *lLength = &ownLength;
    *lCapacity = &ownCapacity;
    *lBuffer = &ownBuffer;
    *lDeliver = deliver;
    *lCookie = 7;
    return ++lastId;
}

EXPORT bool negotiate(int32_t)
{
    return false;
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
