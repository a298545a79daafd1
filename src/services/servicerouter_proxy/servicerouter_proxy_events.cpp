// The router proxy's handlers of router messages.
#include <cstring>

#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/varne.h"

void ServiceRouter_Proxy::PluginId(uint32_t plugin_id)
{
    pluginId = static_cast<int32_t>(plugin_id);
    pluginIdArrived = true;
    STPTransport::setOriginatorId(static_cast<uint16_t>(plugin_id & 0xFFFFu));
}

void ServiceRouter_Proxy::LocationEvent(const char* hostname, uint32_t port)
{
    if (routerHost) return;
    routerHost = gen_strdup(hostname);
    routerPort = static_cast<int32_t>(port);
}

void ServiceRouter_Proxy::ShutdownNowEvent(const char*)
{
    gen_exit_hook(0);
}

void ServiceRouter_Proxy::RequestLogDump(const char*, bool, const char*, const char* history_dir,
                                         uint64_t history_buf_size)
{
    // The trace-file writer does nothing in this program.
    if (history_dir) VARNE_DumpAllRNEFiles(history_dir);
    // All ones leaves the size as it is; a size from the router is held to
    // what a thread's event log may sensibly take, so that no request can
    // end the process through a failed allocation.
    if (history_buf_size != ~uint64_t{0})
        VARNE_SetLogSize(history_buf_size < kMaxRouterLogSize ? history_buf_size : kMaxRouterLogSize);
}

void ServiceRouter_Proxy::ValueOfNameOnPluginEvent(uint32_t plugin_id, const char* name_, const char* value)
{
    const auto key = std::make_pair(static_cast<int32_t>(plugin_id), std::string(name_ ? name_ : ""));
    valueCache[key] = value ? value : "";
    arrivedValues[key] = value ? value : "";
}

void ServiceRouter_Proxy::ForwardedRequestValueOfNameOnPlugin(uint32_t requesting_plugin_id,
                                                              uint32_t my_plugin_id, const char* name_)
{
    const char* value = nullptr;
    for (NameValueResolver* r : resolvers) {
        const char* n = r->getName();
        if (n && name_ && !strcmp(n, name_)) value = r->valueFor(name_);
    }
    ValueOfNameOnPluginResponseEvent(requesting_plugin_id, my_plugin_id, name_, value, true, nullptr,
                                     nullptr);
}

void ServiceRouter_Proxy::StartLogging(bool log_full_message)
{
    auto* forwarding = new ForwardingSTPLog(this);
    forwarding->setGrowable(log_full_message);
    setLog(forwarding);
}

void ServiceRouter_Proxy::RNBlockReservedEvent(const ServiceRouterU32List& rn_list)
{
    for (uint32_t i = 0; rn_list.data && i < rn_list.count; ++i) {
        const uint32_t rn = rn_list.data[i];
        if (!factoriesAwaitingRN.empty()) {
            factoriesByRN[rn] = factoriesAwaitingRN.front();
            ownRNs[rn] = true;
            factoriesAwaitingRN.erase(factoriesAwaitingRN.begin());
        } else {
            spareRNs.push_back(rn);
        }
    }
}

void ServiceRouter_Proxy::ConnectionReplyEvent(const char* serviceName, uint32_t localRN_, bool wasFound,
                                               bool is_shared_object, bool wasAccepted, uint32_t serviceRN,
                                               uint32_t plugin_id, uint32_t plugin_pid,
                                               const char* shared_object_name, uint32_t client_cookie,
                                               const char* error_msg)
{
    ConnectionReply r;
    r.serviceNameNull = serviceName == nullptr;
    r.serviceName = serviceName ? serviceName : "";
    r.localRN = localRN_;
    r.wasFound = wasFound;
    r.isSharedObject = is_shared_object;
    r.wasAccepted = wasAccepted;
    r.serviceRN = serviceRN;
    r.pluginId = plugin_id;
    r.pluginPid = plugin_pid;
    r.sharedObjectName = shared_object_name ? shared_object_name : "";
    r.clientCookie = client_cookie;
    r.errorMsg = error_msg ? error_msg : "";
    connectionReplies.push_back(r);
}

void ServiceRouter_Proxy::ConnectionRequestedEvent(uint32_t requesting_plugin_id,
                                                   uint32_t requesting_plugin_pid, uint32_t serviceRN,
                                                   uint32_t remoteRN_,
                                                   const ServiceRouterStringList& name_value_pairs,
                                                   bool direct_connect, uint32_t direct_connect_port,
                                                   const char* direct_connect_addr)
{
    // A pair that already has a connection is refused and left as it is: a
    // second endpoint on it would negotiate again, answer its requests a
    // second time and need a second drop. A remote RN of 0 is no client's
    // resource number: a connection accepted on it was never dropped and
    // kept the process alive after every real connection had ended.
    if (requesting_plugin_id == 0xFFFFFFFFu || remoteRN_ == 0 || hasConnectionOn(serviceRN, remoteRN_)) {
        ConnectionAcceptedEvent(serviceRN, remoteRN_, false, false, nullptr, nullptr);
        return;
    }
    STPTransport* serviceTransport = transport;
    DirectConnect_STPSocketListener* directListener = nullptr;
    if (direct_connect) {
        // The service lives on a connection of its own to the client's port.
        STPTransport* direct = new STPTransport(kRouterQueueSize);
        STPStatus status;
        if (direct_connect_port == 0 || direct_connect_port > 0xFFFFu || !direct_connect_addr) {
            status.code = 1;
        } else {
            direct->connect(direct_connect_addr, static_cast<uint16_t>(direct_connect_port), &status);
        }
        if (status.code != 0) {
            direct->release();
            ConnectionAcceptedEvent(serviceRN, remoteRN_, false, false, nullptr, nullptr);
            return;
        }
        directListener = new DirectConnect_STPSocketListener(direct, this, log);
        direct->release();  // the listener holds it now
        serviceTransport = direct;
    }
    auto it = factoriesByRN.find(serviceRN);
    STPSpecClass* endpoint =
        it == factoriesByRN.end() ? nullptr : it->second->makeService(serviceTransport, serviceRN, remoteRN_);
    if (!endpoint) {
        if (directListener) {
            STPStatus status;
            directListener->getTransport()->close(&status);
            directListener->release();
        }
        ConnectionAcceptedEvent(serviceRN, remoteRN_, false, false, nullptr, nullptr);
        return;
    }
    ServiceFactory* factory = it->second;
    if (log) endpoint->setLog(log);
    (void)requesting_plugin_pid;
    ConnectionAcceptedEvent(serviceRN, remoteRN_, true, false, nullptr, nullptr);
    auto* record = new ServiceConnectionRecord(endpoint, static_cast<int32_t>(requesting_plugin_id), false,
                                               true, nullptr, directListener);
    if (directListener) directListener->release();  // the record holds it now
    servedSetupConnections.add(record);
    for (uint32_t i = 0; name_value_pairs.data && i + 1 < name_value_pairs.count; i += 2) {
        const char* n = name_value_pairs.data[i];
        const char* v = name_value_pairs.data[i + 1];
        if (!n || !v) continue;
        valueCache[std::make_pair(static_cast<int32_t>(requesting_plugin_id), std::string(n))] = v;
    }
    if (static_cast<int32_t>(requesting_plugin_id) == pluginId) {
        endpoint->skipNegotiation();
        ServiceConnectionRecord* own = takeSetupRecord(endpoint);
        if (own) establishedConnections.add(own);
        factory->connectionSettled(endpoint);
        endpoint->release();
        noteServedConnection(true);
        return;
    }
    negotiator->add(endpoint, requesting_plugin_id, factory);
}

bool ServiceRouter_Proxy::hasConnectionOn(uint32_t localRN_, uint32_t remoteRN_) const
{
    return establishedConnections.findByPair(localRN_, remoteRN_) ||
           servedSetupConnections.findByPair(localRN_, remoteRN_);
}

void ServiceRouter_Proxy::ConnectionDroppedEvent(uint32_t serviceRN, uint32_t remoteRN_)
{
    // An established connection of the pair first, then one in set-up;
    // of several, the one kept longest.
    for (bool established : {true, false}) {
        ServiceConnectionTable& table = established ? establishedConnections : servedSetupConnections;
        ServiceConnectionRecord* record = table.findByPair(serviceRN, remoteRN_);
        if (!record) continue;
        (void)table.remove(record);
        connectionDropped(record, established, !record->isServed());
        return;
    }
}
