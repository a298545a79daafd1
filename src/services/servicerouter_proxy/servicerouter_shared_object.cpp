// Shared-object services, host side.
#include "services/servicerouter_proxy/servicerouter_shared_object.h"

#include <dlfcn.h>

#include <map>

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_specclass.h"

namespace {

uint32_t lastConnectionId = 0;

std::map<uint32_t, SharedObjectConnection*>& connections()
{
    static std::map<uint32_t, SharedObjectConnection*> map;
    return map;
}

}  // namespace

SharedObjectConnection* SharedObjectConnection::find(uint32_t id)
{
    auto it = connections().find(id);
    return it == connections().end() ? nullptr : it->second;
}

void SharedObjectConnection::hostIdle(uint32_t id)
{
    SharedObjectConnection* c = find(id);
    if (!c || !c->transport || !c->transport->wantsRead()) return;
    STPTransport* t = c->transport;
    t->addRef();
    t->handleRead(nullptr);
    t->release();
}

bool SharedObjectConnection::connect(const char* name, const char* serviceName, STPSpecClass* endpoint_)
{
    endpoint = endpoint_;
    if (endpoint) endpoint->addRef();
    const char* suffixes[] = {"", ".dll", ".so"};
    for (const char* suffix : suffixes) {
        char* candidate = gen_strcat2(name ? name : "", suffix);
        library = dlopen(candidate, RTLD_NOW | RTLD_LOCAL);
        if (library) {
            libraryName = candidate;
            break;
        }
        gen_free_hook(candidate);
    }
    if (!library) return false;
    initializeService = reinterpret_cast<SOInitializeService>(dlsym(library, "initializeService"));
    if (!initializeService) {
        gen_error("Failed to get pointer to initialize function.\n");
        return false;
    }
    shutdownService = reinterpret_cast<SOShutdownService>(dlsym(library, "shutdownService"));
    if (!shutdownService) {
        gen_error("Failed to get pointer to shutdownService function.\n");
        return false;
    }
    negotiate = reinterpret_cast<SONegotiate>(dlsym(library, "negotiate"));
    if (!negotiate) {
        gen_error("Failed to get pointer to negotiate function.\n");
        return false;
    }
    driveIdle = reinterpret_cast<SODriveIdle>(dlsym(library, "driveIdle"));
    if (!driveIdle) {
        gen_error("Failed to get pointer to driveIdle function.\n");
        return false;
    }
    transport = new STPTransport(32768);
    connectionId = ++lastConnectionId;
    int32_t* start = nullptr;
    int32_t* length = nullptr;
    int32_t* capacity = nullptr;
    uint8_t** buffer = nullptr;
    getInProcessChannel(transport, &start, &length, &capacity, &buffer);
    STPDeliverFunction deliver = nullptr;
    uint32_t cookie = 0;
    if (!findInProcessDeliverer(transport, &deliver, &cookie)) return false;
    int32_t* libStart = nullptr;
    int32_t* libLength = nullptr;
    int32_t* libCapacity = nullptr;
    uint8_t** libBuffer = nullptr;
    STPDeliverFunction libDeliver = nullptr;
    uint32_t libCookie = 0;
    serviceConnectionId = initializeService(serviceName, start, length, capacity, buffer, deliver, cookie,
                                            &libStart, &libLength, &libCapacity, &libBuffer, &libDeliver,
                                            &libCookie, hostIdle, connectionId, libraryName);
    // Entered whatever the library answered: the caller deletes it.
    connections()[connectionId] = this;
    if (serviceConnectionId == -1) {
        gen_error("Unable to get handle to shared object transport.\n");
        return false;
    }
    if (!attachInProcessPeer(transport, false, libStart, libLength, libCapacity, libBuffer, libDeliver,
                             libCookie)) {
        gen_error("Unable to initialize loopback pair.\n");
        return false;
    }
    endpoint->setTransport(transport, 1, 2, 0);
    STPStatus status;
    endpoint->sendNegotiate(true, nullptr, &status);
    if (status.code != 0) {
        gen_warning("failed to negotiate - %s\n", status.text);
        return false;
    }
    if (!negotiate(serviceConnectionId)) return false;
    endpoint->awaitTags(nullptr, nullptr);
    return true;
}

SharedObjectConnection::~SharedObjectConnection()
{
    auto it = connections().find(connectionId);
    if (it != connections().end() && it->second == this) {
        connections().erase(it);
        if (shutdownService) shutdownService(serviceConnectionId);
    }
    gen_free_hook(libraryName);
    if (endpoint) endpoint->release();
    if (transport) transport->release();
}
