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
//
// The other side of the arrangement is here too: the table of services that
// this code creates on behalf of a host that loaded it as a library (the
// library's entry points lead to it), and the HostFuncListener that runs the
// host's idle function from this side's event loop.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_idle.h"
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

// Runs the host's idle function from this side's event loop. It has no
// socket and always wants to read, so every loop turn calls readReady
// without sleeping: the host's function runs, then whatever the host has
// queued for this side is read.
class HostFuncListener : public SocketListener {
public:
    // Takes a reference on the transport and enters the process's
    // IdleNotifier.
    HostFuncListener(SOHostIdleFunction hostIdle, uint32_t hostCookie, STPTransport* transport);
    // Leaves the IdleNotifier and releases the transport.
    ~HostFuncListener() override;
    HostFuncListener(const HostFuncListener&) = delete;
    HostFuncListener& operator=(const HostFuncListener&) = delete;

    bool hasSocket() override { return false; }
    int32_t getSocket() override { return -1; }
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }
    bool wantsExcept() override { return false; }
    bool hasPendingWork() override { return false; }
    bool isClosed() override { return false; }
    bool restoreBlocking() override { return false; }
    void readReady() override;
    void writeReady() override {}
    void exceptReady() override {}
    void processPendingWork() override {}
    void closed() override {}

private:
    SOHostIdleFunction hostIdle_ = nullptr;
    uint32_t hostCookie_ = 0;
    STPTransport* transport_ = nullptr;
};

// One service created for a host: its endpoint (one reference), its
// listener (owned), and the host's idle function with its cookie.
class SharedObjectServiceRecord {
public:
    SharedObjectServiceRecord(STPSpecClass* endpoint, HostFuncListener* listener, SOHostIdleFunction hostIdle,
                              uint32_t hostCookie);
    // Releases the endpoint and deletes the listener.
    ~SharedObjectServiceRecord();
    SharedObjectServiceRecord(const SharedObjectServiceRecord&) = delete;
    SharedObjectServiceRecord& operator=(const SharedObjectServiceRecord&) = delete;

    STPSpecClass* getEndpoint() const { return endpoint_; }
    // Calls the host's idle function with its cookie.
    void callHost();

private:
    STPSpecClass* endpoint_ = nullptr;
    HostFuncListener* listener_ = nullptr;
    SOHostIdleFunction hostIdle_ = nullptr;
    uint32_t hostCookie_ = 0;
};

// The process-wide table of services created for hosts, by id (1, 2, ...).
class SharedObjectServiceTable {
public:
    // Creates the service of that name (the registered factory's) on a new
    // in-process transport attached to the host's queue and deliverer;
    // gives back this side's queue fields, deliverer and cookie. The id, or
    // -1 (no factory ever registered, none of that name, the factory
    // refused, or no deliverer for the transport).
    static int32_t initialize(const char* serviceName, int32_t* hostStart, int32_t* hostLength,
                              int32_t* hostCapacity, uint8_t** hostBuffer, STPDeliverFunction hostDeliver,
                              uint32_t hostCookie, int32_t** ownStart, int32_t** ownLength,
                              int32_t** ownCapacity, uint8_t*** ownBuffer, STPDeliverFunction* ownDeliver,
                              uint32_t* ownCookie, SOHostIdleFunction hostIdle, uint32_t hostIdleCookie);
    // Deletes the service's record; false for an unknown id.
    static bool shutdown(int32_t id);
    static STPSpecClass* endpoint(int32_t id);
    // The endpoint's transport, or null.
    static STPTransport* transport(int32_t id);
    // Reads what the host queued; when replies are then queued on this
    // side, calls the host's idle function so that it reads them at once.
    static void drive(int32_t id);
    static int32_t count();
};
