// Shared-object services, host side.
#include "services/servicerouter_proxy/servicerouter_shared_object.h"

#include <dlfcn.h>

#include <map>

#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_specclass.h"

namespace {

uint32_t lastConnectionId = 0;

// Built on first use as a function-local static; it maps each host-side connection's id to its
// object, so that the library's idle callback can reach the object from only a number.
std::map<uint32_t, SharedObjectConnection*>& connections()
{
    static std::map<uint32_t, SharedObjectConnection*> map;
    return map;
}

}  // namespace

// Gives null for an id that was never entered or whose connection has been destroyed.
SharedObjectConnection* SharedObjectConnection::find(uint32_t id)
{
    auto it = connections().find(id);
    return it == connections().end() ? nullptr : it->second;
}

// Handed to the library together with connectionId as its cookie, so the library can make the host
// read what it has queued. The extra reference keeps the transport alive through handleRead, even
// if the connection releases its own reference meanwhile.
void SharedObjectConnection::hostIdle(uint32_t id)
{
    SharedObjectConnection* c = find(id);
    if (!c || !c->transport || !c->transport->wantsRead()) return;
    STPTransport* t = c->transport;
    t->addRef();
    t->handleRead(nullptr);
    t->release();
}

// Tries the name as given, then with ".dll", then with ".so" (for "svc": "svc", "svc.dll",
// "svc.so") and keeps the first that dlopen accepts. The endpoint reference is taken first, so the
// destructor releases it even after an early false return. Every failure leaves what was set so
// far for the destructor to undo.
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
    // All four entry points must resolve; a missing one stops the connect before any transport is
    // made.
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
    // Pre-incremented, so the first id is 1 and 0 is never given out; it must be set before
    // initializeService, which receives it as the hostIdle cookie.
    connectionId = ++lastConnectionId;
    int32_t* start = nullptr;
    int32_t* length = nullptr;
    int32_t* capacity = nullptr;
    uint8_t** buffer = nullptr;
    // The host publishes its own channel and deliverer to the library and receives the library's
    // in return, which it then attaches as its peer. SharedObjectServiceTable::initialize does the
    // same steps from the other side.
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
    // -1 is the library's failure answer; SharedObjectServiceTable::initialize returns it on each
    // of its failures.
    if (serviceConnectionId == -1) {
        gen_error("Unable to get handle to shared object transport.\n");
        return false;
    }
    if (!attachInProcessPeer(transport, false, libStart, libLength, libCapacity, libBuffer, libDeliver,
                             libCookie)) {
        gen_error("Unable to initialize loopback pair.\n");
        return false;
    }
    // The service side makes its endpoint with these two numbers the other way round
    // (makeService(t, 2, 1)).
    endpoint->setTransport(transport, 1, 2, 0);
    STPStatus status;
    endpoint->sendNegotiate(true, nullptr, &status);
    if (status.code != 0) {
        gen_warning("failed to negotiate - %s\n", status.text);
        return false;
    }
    // The host sends its negotiation first, then has the library negotiate its end, then waits for
    // the tags.
    if (!negotiate(serviceConnectionId)) return false;
    endpoint->awaitTags(nullptr, nullptr);
    return true;
}

// shutdownService is called only when the map holds this object under its id, which happens only
// after initializeService has run. A connection that failed earlier just frees what it holds.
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

// ---- The service side ----

HostFuncListener::HostFuncListener(SOHostIdleFunction hostIdle, uint32_t hostCookie, STPTransport* transport)
    : hostIdle_(hostIdle), hostCookie_(hostCookie), transport_(transport)
{
    // The listener keeps its own reference on the transport, and registering it makes the idle
    // loop call readReady.
    if (transport_) transport_->addRef();
    if (IdleNotifier* n = IdleNotifier::get()) n->addSocketListener(this);
}

HostFuncListener::~HostFuncListener()
{
    if (IdleNotifier* n = IdleNotifier::get()) n->removeSocketListener(this);
    if (transport_) transport_->release();
}

// Lets the host run first, so what it queued can arrive, then reads this side's transport if it
// has input.
void HostFuncListener::readReady()
{
    if (hostIdle_) hostIdle_(hostCookie_);
    if (transport_ && transport_->wantsRead()) transport_->handleRead(nullptr);
}

SharedObjectServiceRecord::SharedObjectServiceRecord(STPSpecClass* endpoint, HostFuncListener* listener,
                                                     SOHostIdleFunction hostIdle, uint32_t hostCookie)
    : endpoint_(endpoint), listener_(listener), hostIdle_(hostIdle), hostCookie_(hostCookie)
{
}

// The record owns the endpoint reference and the listener; deleting the listener unregisters it
// and drops its transport reference.
SharedObjectServiceRecord::~SharedObjectServiceRecord()
{
    if (endpoint_) endpoint_->release();
    delete listener_;
}

void SharedObjectServiceRecord::callHost()
{
    if (hostIdle_) hostIdle_(hostCookie_);
}

namespace {

// Pre-incremented, so ids start at 1 and never collide with the -1 failure value.
uint32_t lastServiceId = 0;

std::map<int32_t, SharedObjectServiceRecord*>& services()
{
    static std::map<int32_t, SharedObjectServiceRecord*> map;
    return map;
}

SharedObjectServiceRecord* serviceRecord(int32_t id)
{
    auto it = services().find(id);
    return it == services().end() ? nullptr : it->second;
}

}  // namespace

// Returns -1 when there is no registry, no deliverer or no factory or service for the name.
// Otherwise it returns a new id (1 for the first success), because the counter moves only after
// every check has passed.
int32_t SharedObjectServiceTable::initialize(const char* serviceName, int32_t* hostStart, int32_t* hostLength,
                                             int32_t* hostCapacity, uint8_t** hostBuffer,
                                             STPDeliverFunction hostDeliver, uint32_t hostCookie,
                                             int32_t** ownStart, int32_t** ownLength, int32_t** ownCapacity,
                                             uint8_t*** ownBuffer, STPDeliverFunction* ownDeliver,
                                             uint32_t* ownCookie, SOHostIdleFunction hostIdle,
                                             uint32_t hostIdleCookie)
{
    if (!ServiceFactory::registry()) return -1;
    STPTransport* t = new STPTransport(32768);
    (void)attachInProcessPeer(t, false, hostStart, hostLength, hostCapacity, hostBuffer, hostDeliver,
                              hostCookie);
    getInProcessChannel(t, ownStart, ownLength, ownCapacity, ownBuffer);
    if (!findInProcessDeliverer(t, ownDeliver, ownCookie)) {
        t->release();
        return -1;
    }
    ServiceFactory* factory = ServiceFactory::findByName(serviceName);
    STPSpecClass* conn = factory ? factory->makeService(t, 2, 1) : nullptr;
    if (!conn) {
        t->release();
        return -1;
    }
    const int32_t id = static_cast<int32_t>(++lastServiceId);
    auto* listener = new HostFuncListener(hostIdle, hostIdleCookie, t);
    services()[id] = new SharedObjectServiceRecord(conn, listener, hostIdle, hostIdleCookie);
    // The record now holds the only reference on the endpoint; the
    // transport is held by the endpoint and the listener.
    t->release();
    // Checks the ownership just described: the record holds one reference on the endpoint, and the
    // endpoint and the listener hold two on the transport.
    ASSERT(conn->getRefCount() == 1, "conn->getNumRefs() == 1", "servicerouter_proxy", __LINE__, 0);
    ASSERT(t->getRefCount() == 2, "t->getRefCount() == 2", "servicerouter_proxy", __LINE__, 0);
    return id;
}

// The entry is erased before the record is deleted, so lookups made during teardown find nothing;
// a second shutdown of the same id returns false.
bool SharedObjectServiceTable::shutdown(int32_t id)
{
    auto it = services().find(id);
    if (it == services().end()) return false;
    SharedObjectServiceRecord* record = it->second;
    services().erase(it);
    delete record;
    return true;
}

STPSpecClass* SharedObjectServiceTable::endpoint(int32_t id)
{
    SharedObjectServiceRecord* record = serviceRecord(id);
    return record ? record->getEndpoint() : nullptr;
}

STPTransport* SharedObjectServiceTable::transport(int32_t id)
{
    STPSpecClass* conn = endpoint(id);
    return conn ? conn->getTransport() : nullptr;
}

void SharedObjectServiceTable::drive(int32_t id)
{
    SharedObjectServiceRecord* record = serviceRecord(id);
    STPTransport* t = record ? transport(id) : nullptr;
    if (!t || !t->wantsRead()) return;
    // A handler may shut the service down: the transport is held meanwhile.
    t->addRef();
    t->handleRead(nullptr);
    // The record is looked up again because a handler run by handleRead may have shut the service
    // down and deleted it.
    record = serviceRecord(id);
    int32_t* queued = nullptr;
    getInProcessChannel(t, nullptr, &queued, nullptr, nullptr);
    // The host is called only when the service still exists, its transport is connected and its
    // channel's length is above zero.
    if (record && t->isConnected() && queued && *queued > 0) record->callHost();
    t->release();
}

// The number of live service records, each made by initialize and not yet shut down.
int32_t SharedObjectServiceTable::count()
{
    return static_cast<int32_t>(services().size());
}
