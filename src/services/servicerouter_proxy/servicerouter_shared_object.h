// Services that live in a shared library of this process. When the router
// answers a service request with a library, a SharedObjectConnection loads
// it, hands it one end of an in-process transport through its
// initializeService entry, negotiates the interface over it and from then
// on the endpoint works as on a socket. The library runs its end with its
// own copy of the transport code; the two sides exchange plain pointers and
// functions only. The library stays loaded.
//
// Libraries are loaded with dlopen(RTLD_NOW | RTLD_LOCAL), by the plain
// name, then the name with ".dll", then with ".so".
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_transport.h"

class STPSpecClass;

using SOHostIdleFunction = void (*)(uint32_t connectionId);
using SOInitializeService = int32_t (*)(const char* serviceName, int32_t* hostStart, int32_t* hostLength,
                                        int32_t* hostCapacity, uint8_t** hostBuffer,
                                        STPDeliverFunction hostDeliver, uint32_t hostCookie,
                                        int32_t** libStart, int32_t** libLength, int32_t** libCapacity,
                                        uint8_t*** libBuffer, STPDeliverFunction* libDeliver,
                                        uint32_t* libCookie, SOHostIdleFunction hostIdle,
                                        uint32_t connectionId, const char* libraryName);
using SONegotiate = bool (*)(int32_t serviceConnectionId);
using SOShutdownService = void (*)(int32_t serviceConnectionId);
using SODriveIdle = void (*)(int32_t serviceConnectionId);

class SharedObjectConnection {
public:
    SharedObjectConnection() = default;
    virtual ~SharedObjectConnection();
    SharedObjectConnection(const SharedObjectConnection&) = delete;
    SharedObjectConnection& operator=(const SharedObjectConnection&) = delete;

    // Loads the library, connects its service to the endpoint and
    // negotiates; false after at most one message (the caller deletes the
    // object then).
    bool connect(const char* libraryName, const char* serviceName, STPSpecClass* endpoint);

    const char* getLibraryName() const { return libraryName; }
    int32_t getServiceConnectionId() const { return serviceConnectionId; }
    uint32_t getConnectionId() const { return connectionId; }
    STPTransport* getTransport() const { return transport; }

    // The connection with that id, or null.
    static SharedObjectConnection* find(uint32_t connectionId);
    // The library's call-back: reads what the library queued for this side.
    static void hostIdle(uint32_t connectionId);

private:
    STPTransport* transport = nullptr;
    STPSpecClass* endpoint = nullptr;
    char* libraryName = nullptr;
    void* library = nullptr;
    int32_t serviceConnectionId = -1;
    uint32_t connectionId = 0;
    SOInitializeService initializeService = nullptr;
    SONegotiate negotiate = nullptr;
    SOShutdownService shutdownService = nullptr;
    SODriveIdle driveIdle = nullptr;
};
