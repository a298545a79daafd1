// The router proxy's requested connections: asking the router for a
// service, waiting for its reply, dropping a connection from this side, and
// the bookkeeping of every connection's end.
#include <algorithm>
#include <cstring>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "services/servicerouter_proxy/servicerouter_shared_object.h"
#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/gen_path.h"
#include "shared/gen_scan.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_socket.h"
#include "shared/varne.h"

// Implements ServiceRouter_Proxy's handling of requested connections and their ends.
// requestServiceConnection takes a fresh cookie, can open a listening transport for a direct
// connection, and sends the request with every forwarding resolver's name and value.
// awaitConnectionReply then runs waitFrame steps, each waiting on the router and calling
// takeConnectionReply, which matches a reply by service name and cookie and either loads a
// shared-object service or binds the endpoint to a transport and negotiates, adding a record to
// establishedConnections. Drops from either side release RNs, forget or discard router traffic,
// notify ConnectionDiedListener objects (each holds a reference to its endpoint for its lifetime)
// and delete the record. The file also covers per-plugin values cached in valueCache, path
// resolution against a plugin's cwd, and the router's location.
ConnectionDiedListener::ConnectionDiedListener(STPSpecClass* endpoint) : endpoint_(endpoint)
{
    if (endpoint_) endpoint_->addRef();
}

ConnectionDiedListener::~ConnectionDiedListener()
{
    // Balances the addRef taken in the constructor.
    if (endpoint_) endpoint_->release();
}

void ServiceRouter_Proxy::addNameValueResolver(NameValueResolver* resolver)
{
    // Inserted at the front, so the newest resolver comes first in the list and in the forwarded
    // pairs.
    if (resolver) resolvers.insert(resolvers.begin(), resolver);
}

int32_t ServiceRouter_Proxy::numForwardedNameValues() const
{
    // Counts the same resolvers whose pairs RequestServiceConnection sends.
    return static_cast<int32_t>(std::count_if(resolvers.begin(), resolvers.end(),
                                              [](NameValueResolver* r) { return r->forwards(); }));
}

void ServiceRouter_Proxy::RequestServiceConnection(const char* serviceName, uint32_t providingPluginID,
                                                   const char* working_dir, bool local_only,
                                                   uint32_t client_cookie, bool no_reuse, bool client_start,
                                                   bool direct_connect, uint32_t direct_connect_port,
                                                   bool blocking, RetryHandler* retry, STPStatus* status)
{
    // Every forwarding resolver's name and its value, in list order.
    std::vector<char*> pairs;
    // The pairs alternate name and value; two forwarding resolvers give four entries and a list
    // count of 4.
    for (NameValueResolver* r : resolvers) {
        if (!r->forwards()) continue;
        const char* n = r->getName();
        pairs.push_back(const_cast<char*>(n));
        pairs.push_back(const_cast<char*>(r->valueFor(n)));
    }
    // The list points into pairs, which stays alive until the send returns.
    ServiceRouterStringList list{static_cast<uint32_t>(pairs.size()), pairs.data()};
    send_RequestServiceConnection(serviceName, providingPluginID, list, working_dir, local_only,
                                  client_cookie, no_reuse, client_start, direct_connect, direct_connect_port,
                                  blocking, retry, status);
}

bool ServiceRouter_Proxy::requestServiceConnection(const char* serviceName, STPSpecClass* endpoint,
                                                   bool* wasFound, bool* wasAccepted, RetryHandler* retry,
                                                   const char* working_dir, bool local_only, bool no_reuse,
                                                   bool client_start, bool direct_connect, char** error)
{
    // A direct connection needs a retry handler; awaitConnectionReply refuses a direct listener
    // without one too.
    if (direct_connect && !retry) return false;
    if (!ensureConnected(retry) || !routerTransport) return false;
    // The cookie tells apart replies to several requests for the same service.
    const uint32_t cookie = nextCookie++;
    DirectConnect_STPSocketListener* directListener = nullptr;
    uint32_t port = 0;
    if (direct_connect) {
        STPStatus status;
        // Listens on any free port; the chosen port goes out with the request.
        const int32_t fd = getListenSocketAnyPort(&port, &status, false);
        if (fd < 0) return false;
        auto* direct = new STPTransport(kRouterQueueSize);
        direct->startListenOnFD(fd, &status);
        // If listening fails, the transport is released and no request is sent.
        if (status.code != 0) {
            direct->release();
            return false;
        }
        directListener = new DirectConnect_STPSocketListener(direct, this, log);
        direct->release();  // the listener holds it now
    }
    // The send is made non-blocking, with no retry handler or status; the reply is collected
    // separately by awaitConnectionReply.
    RequestServiceConnection(serviceName, 0xFFFFFFFFu, working_dir, local_only, cookie, no_reuse,
                             client_start, direct_connect, direct_connect ? port : 0xFFFFFFFFu, false,
                             nullptr, nullptr);
    // The direct listener passes to awaitConnectionReply, which releases it on every path.
    return awaitConnectionReply(serviceName, endpoint, wasFound, wasAccepted, cookie, retry, directListener,
                                error);
}

namespace {

void setError(char** error, const char* text)
{
    // The caller receives a copy made by gen_strdup; a null error pointer discards the text.
    if (error) *error = gen_strdup(text);
}

}  // namespace

bool ServiceRouter_Proxy::awaitConnectionReply(const char* serviceName, STPSpecClass* endpoint,
                                               bool* wasFound, bool* wasAccepted, uint32_t cookie,
                                               RetryHandler* retry,
                                               DirectConnect_STPSocketListener* directListener, char** error)
{
    // The outputs are cleared first, so every early return leaves them false and null.
    if (wasFound) *wasFound = false;
    if (wasAccepted) *wasAccepted = false;
    if (error) *error = nullptr;
    // When a direct listener exists, the reply's connection is expected on its transport;
    // otherwise on the router link.
    STPTransport* connTransport = directListener ? directListener->getTransport() : routerTransport;
    // Even this early failure releases the listener it was handed.
    if ((directListener && !retry) || !connTransport || !routerTransport) {
        if (directListener) directListener->release();
        return false;
    }
    bool result = false;
    // Each step waits first, then looks for the reply.
    waitFrame(retry, [&](RetryHandler* handler) {
        routerWaitOnce(handler);
        // A matched reply ends the wait, with result already set by takeConnectionReply.
        if (takeConnectionReply(serviceName, endpoint, wasFound, wasAccepted, cookie, retry, connTransport,
                                directListener, error, &result))
            return false;
        const char* why = nullptr;
        // Checked in this order; the first condition that holds supplies the error text.
        if (routerTransport->isClosed())
            why = "Transport died while waiting for connection.";
        else if (connTransport->isClosed())
            why = "Connection transport died while waiting for connection.";
        else if (isDisconnected())
            why = "Connection was marked down while waiting for connection.";
        else if (handler && !handler->retryOp())
            why = "Timed out while waiting for connection.";
        // Nothing has gone wrong and no reply has come yet, so another step runs.
        if (!why) return true;
        setError(error, why);
        if (directListener) directListener->release();
        return false;
    });
    return result;
}

bool ServiceRouter_Proxy::takeConnectionReply(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                                              bool* wasAccepted, uint32_t cookie, RetryHandler* retry,
                                              STPTransport* connTransport,
                                              DirectConnect_STPSocketListener*& directListener, char** error,
                                              bool* result)
{
    // Names compared byte for byte; an absent name matches only an absent
    // one.
    auto it = std::find_if(connectionReplies.begin(), connectionReplies.end(), [&](const ConnectionReply& r) {
        const bool sameName =
            serviceName ? !r.serviceNameNull && r.serviceName == serviceName : r.serviceNameNull;
        return sameName && r.clientCookie == cookie;
    });
    // No reply for this request yet; the wait goes on.
    if (it == connectionReplies.end()) return false;
    // Copied before the erase, which invalidates the iterator.
    const ConnectionReply reply = *it;
    connectionReplies.erase(it);
    if (wasFound) *wasFound = reply.wasFound;
    if (wasAccepted) *wasAccepted = reply.wasAccepted;
    // Not found, or refused by a service that is not a shared object: the router's message becomes
    // the error and result stays false.
    if (!reply.wasFound || (!reply.wasAccepted && !reply.isSharedObject)) {
        setError(error, reply.errorMsg.c_str());
    } else if (reply.isSharedObject) {
        // The service lives in a library that this process loads.
        if (log) endpoint->setLog(log);
        // A shared-object service does not use the direct listener, so it is released first.
        if (directListener) directListener->release();
        directListener = nullptr;
        auto* library = new SharedObjectConnection;
        if (library->connect(reply.sharedObjectName.c_str(), serviceName, endpoint)) {
            establishedConnections.add(
                new ServiceConnectionRecord(endpoint, -1, true, false, library, nullptr));
            *result = true;
        } else {
            // On failure the library object is deleted and result stays false.
            gen_error("Unable to setup connection to shared object service.\n");
            delete library;
        }
    } else {
        if (log) endpoint->setLog(log);
        // The local RN from the reply is marked as this proxy's own.
        ownRNs[reply.localRN] = true;
        STPTransport* t = connTransport;
        // A listener still listening was never connected to by the service.
        if (directListener && directListener->getTransport()->isListening()) {
            // The service did not connect directly: the router carries it.
            directListener->release();
            directListener = nullptr;
            t = routerTransport;
        }
        endpoint->setTransport(t, reply.localRN, reply.serviceRN, reply.pluginPid);
        STPStatus status;
        // When the service's RN is also marked as one of this proxy's own, negotiation is skipped.
        if (ownRNs.count(reply.serviceRN))
            endpoint->skipNegotiation(retry, &status);
        else
            endpoint->negotiate(retry, &status);
        // Only a successful negotiation files the connection; otherwise result stays false.
        if (status.code == 0) {
            establishedConnections.add(new ServiceConnectionRecord(
                endpoint, static_cast<int32_t>(reply.pluginId), false, false, nullptr, directListener));
            *result = true;
        }
    }
    if (directListener) directListener->release();
    directListener = nullptr;
    // True means the reply was consumed, whatever the outcome; the outcome itself is in result.
    return true;
}

bool ServiceRouter_Proxy::dropServiceConnection(STPSpecClass* endpoint, RetryHandler* retry, bool force)
{
    if (!endpoint) return false;
    // A connection with calls in progress is only dropped when force is set.
    if (!force && endpoint->getActiveCallCount() > 0) return false;
    endpoint->connectionDown();
    send_DropServiceConnection(endpoint->getLocalRN(), endpoint->getRemoteRN(), true, retry, nullptr);
    // Only a client connection gives back its local RN.
    if (isClientConnection(endpoint)) ReleaseRN(endpoint->getLocalRN(), false, retry, nullptr);
    // What it had sent goes out before the drop; the router link then keeps
    // nothing of it.
    STPTransport* link = endpoint->getTransport();
    if (link && link == routerTransport)
        link->forgetConnection(endpoint->getLocalRN(), endpoint->getRemoteRN());
    // Listeners are told before the record is removed and deleted.
    notifyConnectionDied(endpoint);
    removeConnection(endpoint);
    return true;
}

void ServiceRouter_Proxy::connectionDropped(ServiceConnectionRecord* record, bool wasEstablished,
                                            bool giveBackRN)
{
    STPSpecClass* endpoint = record->getEndpoint();
    reportDirectLinkEnd(record);
    // A given-back RN is released; otherwise an established connection lowers
    // servedConnectionCount.
    if (giveBackRN)
        ReleaseRN(endpoint->getLocalRN(), false, nullptr, nullptr);
    else if (wasEstablished)
        --servedConnectionCount;
    // Its packets still queued on the router link would reach no one (or a
    // later connection given the same RNs): they go, and its requests held
    // for them with them.
    STPTransport* link = endpoint->getTransport();
    if (link && link == routerTransport) {
        // discardQueued returns a byte count, which is logged only when it is positive.
        const int32_t discarded = link->discardQueued(endpoint->getLocalRN(), endpoint->getRemoteRN());
        if (discarded > 0)
            VARNE_LogPrintf("ServiceRouter",
                            "Dropped connection %u/%u: %d bytes of its output discarded unsent",
                            endpoint->getLocalRN(), endpoint->getRemoteRN(), discarded);
    }
    endpoint->connectionDown();
    notifyConnectionDied(endpoint);
    // The record is deleted here, so the caller must not use it afterwards.
    delete record;
}

void ServiceRouter_Proxy::reportDirectLinkEnd(const ServiceConnectionRecord* record)
{
    const DirectConnect_STPSocketListener* direct = record->getDirectListener();
    const STPTransport* link = direct ? direct->getTransport() : nullptr;
    const TraceStatus end = linkEnd(link);
    // A close between packets is how a trace server may end a session.
    if (end.isOk() || (end.code() == TraceErrorCode::kPeerClosed && end.offset() == TraceStatus::kNoOffset))
        return;
    gen_warning("The direct connection to plug-in %d ended: %s.\n", record->getPeerPluginId(),
                failureText(end).c_str());
}

void ServiceRouter_Proxy::removeConnection(STPSpecClass* endpoint)
{
    // Only established connections are searched; the earliest record of the endpoint is removed.
    ServiceConnectionRecord* record = establishedConnections.findByEndpoint(endpoint);
    if (!record) return;
    (void)establishedConnections.remove(record);
    if (record->isServed()) --servedConnectionCount;
    delete record;
}

bool ServiceRouter_Proxy::isClientConnection(STPSpecClass* endpoint) const
{
    // The established table is searched first, and the first record found decides.
    for (const ServiceConnectionTable* table : {&establishedConnections, &servedSetupConnections})
        if (const ServiceConnectionRecord* r = table->findByEndpoint(endpoint)) return !r->isServed();
    // An endpoint with no record is not treated as a client connection.
    return false;
}

int32_t ServiceRouter_Proxy::pluginIdOfConnection(STPSpecClass* endpoint) const
{
    for (const ServiceConnectionTable* table : {&establishedConnections, &servedSetupConnections})
        if (const ServiceConnectionRecord* r = table->findByEndpoint(endpoint)) return r->getPeerPluginId();
    // -1 when no record has this endpoint.
    return -1;
}

STPSpecClass* ServiceRouter_Proxy::endpointOfPlugin(int32_t plugin) const
{
    for (const ServiceConnectionTable* table : {&establishedConnections, &servedSetupConnections})
        for (const auto& [order, r] : table->records())
            if (r->getPeerPluginId() == plugin) return r->getEndpoint();
    return nullptr;
}

void ServiceRouter_Proxy::addConnectionDiedListener(ConnectionDiedListener* died)
{
    if (died) connectionDiedListeners.push_back(died);
}

bool ServiceRouter_Proxy::removeConnectionDiedListener(ConnectionDiedListener* died)
{
    auto it = std::find(connectionDiedListeners.begin(), connectionDiedListeners.end(), died);
    if (it == connectionDiedListeners.end()) return false;
    connectionDiedListeners.erase(it);
    return true;
}

void ServiceRouter_Proxy::notifyConnectionDied(STPSpecClass* endpoint)
{
    // A copy: a listener may change the list.
    const std::vector<ConnectionDiedListener*> listeners = connectionDiedListeners;
    for (ConnectionDiedListener* l : listeners) l->connectionDied(endpoint);
    // Afterwards, listeners of this endpoint that ask to be removed are taken out of the list;
    // they are not deleted here.
    connectionDiedListeners.erase(
        std::remove_if(
            connectionDiedListeners.begin(), connectionDiedListeners.end(),
            [&](ConnectionDiedListener* l) { return l->getEndpoint() == endpoint && l->removeWhenDied(); }),
        connectionDiedListeners.end());
}

// ---- Names and values of other plug-ins; the router's location ----------------------

const char* ServiceRouter_Proxy::valueOfNameOnPlugin(int32_t plugin, const char* name_, RetryHandler* retry)
{
    // A null name is cached under the empty string.
    const auto key = std::make_pair(plugin, std::string(name_ ? name_ : ""));
    auto cached = valueCache.find(key);
    // A cached value is returned without asking the router again; the pointer stays valid while
    // the cache entry exists.
    if (cached != valueCache.end()) return cached->second.c_str();
    STPStatus status;
    send_RequestValueOfNameOnPlugin(static_cast<uint32_t>(plugin), name_, false, retry, &status);
    if (status.code != 0 || !routerTransport) return nullptr;
    // Router events arrive in any wait: the maps are looked at after each
    // turn.
    (void)awaitRouterReply(retry, [&] { return arrivedValues.count(key) > 0; });
    // The arrival marker is cleared whether or not the wait succeeded.
    arrivedValues.erase(key);
    cached = valueCache.find(key);
    // The answer is read from valueCache; if nothing arrived before the wait ended, the result is
    // null.
    return cached == valueCache.end() ? nullptr : cached->second.c_str();
}

const char* ServiceRouter_Proxy::cwdOfPlugin(int32_t plugin, RetryHandler* retry)
{
    return valueOfNameOnPlugin(plugin, "cwd", retry);
}

char* ServiceRouter_Proxy::resolvePathForPlugin(int32_t plugin, const char* path, RetryHandler* retry)
{
    if (!path) return nullptr;
    // URLs are returned as copies, unchanged.
    if (gen_is_url(path)) return gen_strdup(path);
    // Absolute paths, and paths with no plug-in, are resolved locally.
    if (gen_is_absolute(path) || plugin == -1) return gen_fullpath(path);
    ServiceRouter_Proxy* global = getGlobal();
    // The plug-in's cwd comes from the global proxy, not from this one.
    const char* cwd = global ? global->cwdOfPlugin(plugin, retry) : nullptr;
    // With no known cwd the path is resolved locally instead.
    if (!cwd) return gen_fullpath(path);
    char* joined = gen_path_join_if_relative(cwd, path);
    if (joined) gen_path_canonicalize_slashes(joined);
    return joined;
}

char* ServiceRouter_Proxy::resolvePathForConnection(STPSpecClass* endpoint, const char* path,
                                                    RetryHandler* retry)
{
    if (!path) return nullptr;
    if (gen_is_url(path)) return gen_strdup(path);
    const int32_t plugin = pluginIdOfConnection(endpoint);
    // Unlike resolvePathForPlugin with plug-in -1, an endpoint with no plug-in gets its path back
    // unchanged rather than made full.
    return plugin != -1 ? resolvePathForPlugin(plugin, path, retry) : gen_strdup(path);
}

bool ServiceRouter_Proxy::getRouterLocation(const char** host, int32_t* port, RetryHandler* retry)
{
    // Once the location is known it is returned without asking again.
    if (!routerHost) {
        if (!ensureConnected(retry)) return false;
        // The request is sent inside the wait's frame, before its first
        // step; a link marked down does not end this wait.
        bool sent = false;
        waitFrame(retry, [&](RetryHandler* handler) {
            // The request is sent only once, on the first step.
            if (!sent) send_RequestLocation(false, nullptr, nullptr);
            sent = true;
            // The wait ends when the location arrives or the router link is gone.
            if (routerHost || !routerTransport || routerTransport->isClosed()) return false;
            if (handler && !handler->retryOp()) return false;
            routerWaitOnce(handler);
            return true;
        });
        // A wait that ends without a location is a failure, and neither output is set.
        if (!routerHost) return false;
    }
    if (host) *host = routerHost;
    if (port) *port = routerPort;
    return true;
}

void ServiceRouter_Proxy::addShutdownListener(SRProxyShutdownListener* shutdown)
{
    // Null is ignored; duplicates are kept, and a removal takes out only the first.
    if (shutdown) shutdownListeners.push_back(shutdown);
}

bool ServiceRouter_Proxy::removeShutdownListener(SRProxyShutdownListener* shutdown)
{
    auto it = std::find(shutdownListeners.begin(), shutdownListeners.end(), shutdown);
    if (it == shutdownListeners.end()) return false;
    shutdownListeners.erase(it);
    return true;
}
