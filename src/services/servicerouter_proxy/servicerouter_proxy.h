// The process's one client of the service router (while it is the global
// one, also what the product switch table reaches as service_router_proxy):
// the plug-in end of the ServiceRouter protocol, bound to one TCP
// connection to the router (the router link: local resource number 2,
// remote 1, always to 127.0.0.1).
//
// createGlobal builds it from the command line, reaches a router (the port
// named on the command line, else the zone file; launching a router is
// refused in this program) and negotiates: the interface exchange, the
// plug-in id, the held-back environment, the client start cookie, the
// working directory, the service list, the debugging request and the
// persistence setting.
//
// Waits that the router could make endless are bounded: without a retry
// handler the negotiation uses the proxy's own limit (kStartupWaitMs) and
// the wait for the plug-in id the endpoint's handler (or that limit), so
// that a router that never answers ends start-up with a failure instead of
// hanging it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_connection_table.h"
#include "services/servicerouter_proxy/servicerouter_options.h"
#include "services/servicerouter_proxy/servicerouter_protocol.h"
#include "services/servicerouter_proxy/servicerouter_retry.h"
#include "services/servicerouter_proxy/servicerouter_zone.h"
#include "shared/config/xswitch_services.h"
#include "shared/stp_transport/stp_listener.h"

class ServiceFactory;
class SharedObjectConnection;
class UTCommand;

// The socket listener of a connection that goes straight to the peer's TCP
// port instead of through the router. Reference counted: made with one
// reference; release() of the last one destroys it.
class DirectConnect_STPSocketListener : public STPSocketListener {
public:
    DirectConnect_STPSocketListener(STPTransport* transport, ServiceRouter_Proxy* proxy, STPLog* log);
    void addRef() { ++refCount; }
    void release();
    int32_t getRefCount() const { return refCount; }
    // Reads what is pending; while the transport still listens, accepts the
    // service's connection and logs the outcome.
    void readReady() override;

protected:
    // Reached only through release(); ends the process when references
    // remain.
    ~DirectConnect_STPSocketListener() override;

private:
    ServiceRouter_Proxy* proxy_ = nullptr;  // one reference held
    int32_t refCount = 1;
    [[maybe_unused]] STPLog* log_ = nullptr;  // not owned
};

// One connection that the proxy keeps: its endpoint (one reference held),
// the other side's plug-in id, whether it serves one of this process's
// services, and the listener of a direct connection (one reference held).
class ServiceConnectionRecord {
public:
    // Takes a reference on the endpoint and the listener; owns the
    // shared-object connection.
    ServiceConnectionRecord(STPSpecClass* endpoint, int32_t peerPluginId, bool isSharedObject, bool served,
                            SharedObjectConnection* sharedObjectConnection = nullptr,
                            DirectConnect_STPSocketListener* directListener = nullptr);
    ~ServiceConnectionRecord();
    ServiceConnectionRecord(const ServiceConnectionRecord&) = delete;
    ServiceConnectionRecord& operator=(const ServiceConnectionRecord&) = delete;

    STPSpecClass* getEndpoint() const { return endpoint_; }
    int32_t getPeerPluginId() const { return peerPluginId_; }
    bool isSharedObject() const { return isSharedObject_; }
    bool isServed() const { return served_; }
    SharedObjectConnection* getSharedObjectConnection() const { return sharedObjectConnection_; }
    DirectConnect_STPSocketListener* getDirectListener() const { return directListener_; }

private:
    STPSpecClass* endpoint_ = nullptr;
    int32_t peerPluginId_ = -1;
    bool isSharedObject_ = false;
    bool served_ = false;
    SharedObjectConnection* sharedObjectConnection_ = nullptr;
    DirectConnect_STPSocketListener* directListener_ = nullptr;
};

// A named value that other plug-ins may ask this one for ("cwd": the
// directory current when the proxy was made).
class NameValueResolver {
public:
    NameValueResolver(const char* name, const char* value, bool forward);
    virtual ~NameValueResolver();
    NameValueResolver(const NameValueResolver&) = delete;
    NameValueResolver& operator=(const NameValueResolver&) = delete;
    virtual const char* getName() { return name_; }
    virtual bool matches(const char* name);
    virtual const char* valueFor(const char* name);
    bool forwards() const { return forward_; }

private:
    bool forward_ = false;
    char* name_ = nullptr;
    char* value_ = nullptr;
};

class ServiceRouter_Proxy;

// The proxy's log once the router asked for it (StartLogging): each record
// goes to the router as a LogMessageEvent, behind "time: program(pid):
// group(localRN,remoteRN): ". The forwarding message itself is not logged
// here again.
class ForwardingSTPLog : public STPLog {
public:
    explicit ForwardingSTPLog(ServiceRouter_Proxy* proxy) : proxy_(proxy) {}
    void writePrefix(STPLogOriginator* originator) override;
    void write(const char* text) override;

private:
    ServiceRouter_Proxy* proxy_ = nullptr;
    bool forwarding_ = false;
};

// Told once when the proxy stops (nothing in this program adds one; kept
// for clients of the proxy).
class SRProxyShutdownListener {
public:
    explicit SRProxyShutdownListener(uint64_t context = 0) : context_(context) {}
    virtual ~SRProxyShutdownListener() = default;
    virtual void proxyShuttingDown(ServiceRouter_Proxy* proxy) = 0;
    uint64_t getContext() const { return context_; }

private:
    uint64_t context_ = 0;
};

// Told when a connection of the proxy dies (nothing in this program adds
// one; kept for clients of the proxy).
class ConnectionDiedListener {
public:
    explicit ConnectionDiedListener(STPSpecClass* endpoint = nullptr);
    virtual ~ConnectionDiedListener();
    ConnectionDiedListener(const ConnectionDiedListener&) = delete;
    ConnectionDiedListener& operator=(const ConnectionDiedListener&) = delete;
    virtual void connectionDied(STPSpecClass* endpoint) { (void)endpoint; }
    virtual bool removeWhenDied() { return false; }
    STPSpecClass* getEndpoint() const { return endpoint_; }

private:
    STPSpecClass* endpoint_ = nullptr;  // one reference held
};

class ServiceRouter_Proxy : public ServiceRouter_plugin_Impl,
                            public ServiceRouter_ProxySettings,
                            public ServiceRouterProxyInterface {
public:
    // The limit of each start-up wait (negotiation, plug-in id) that has no
    // retry handler of its own: a silent router fails start-up after it.
    static constexpr uint32_t kStartupWaitMs = 60000;
    // The router link's receive buffer.
    static constexpr int32_t kRouterQueueSize = 32768;
    // The largest event-log size that RequestLogDump may set.
    static constexpr uint64_t kMaxRouterLogSize = 64ull << 20;

    ServiceRouter_Proxy();

    // ---- Creation and start-up ----
    static bool createGlobal(bool persistent, int* argc, char** argv, const char* name, bool privateRouter,
                             RetryHandler* retry, bool connect, bool mayLaunch);
    static ServiceRouter_Proxy* getGlobal();
    // The global proxy, created (not started) when there is none.
    static ServiceRouter_Proxy* getOrCreateGlobal();
    // Asks the router to disconnect and releases the global proxy.
    static void destroyGlobal(bool waitForChildren);

    bool connectOrLaunch(RetryHandler* retry);
    bool ensureConnected(RetryHandler* retry);
    bool connectToRouterAt(const char* host, int32_t port, uint32_t eventId);
    bool launchRouter(RetryHandler* retry, bool privateRouter);
    bool negotiateWithRouter(bool persistent, RetryHandler* retry);
    bool waitForPluginId(RetryHandler* retry);
    bool startupMe(bool persistent, RetryHandler* retry);
    bool startupAt(bool persistent, const char* host, int32_t port, RetryHandler* retry);
    bool startupOnTransport(bool persistent, STPTransport* transport, RetryHandler* retry);
    bool registerServiceFactory(ServiceFactory* factory, RetryHandler* retry);
    void setEnvironmentVariable(const char* name, const char* value) override;
    bool setPersistent(bool persistent, RetryHandler* retry, STPStatus* status);
    bool isPersistent() const { return persistent; }

    // ---- State ----
    bool isConnected();
    int32_t numConnections() const;
    bool hasServedConnection() const { return hasServedConnection_; }
    int32_t numServedConnections() const { return servedConnectionCount; }
    bool isExplicitConnect() override { return explicitConnect; }
    bool isTransportUp() const;
    // Once the router link has gone without a shutdown order: writes one
    // warning naming the cause (the link's status text), the first time.
    void reportLinkEnd();
    bool isRouterNegotiated() const { return negotiated_; }
    const char* getZone() const { return zone; }
    const char* getDirectory() const { return directory; }
    int32_t getPluginId() const { return pluginId; }
    STPTransport* getRouterTransport(RetryHandler* retry);
    // The log also becomes that of every service connection.
    void setLog(STPLog* newLog) override;
    void stop(RetryHandler* retry);

    // ---- Handlers of router messages ----
    void RequestLogDump(const char* reason, bool trace, const char* trace_filename, const char* history_dir,
                        uint64_t history_buf_size) override;
    void LocationEvent(const char* hostname, uint32_t port) override;
    void PluginId(uint32_t plugin_id) override;
    void ConnectionRequestedEvent(uint32_t requesting_plugin_id, uint32_t requesting_plugin_pid,
                                  uint32_t serviceRN, uint32_t remoteRN,
                                  const ServiceRouterStringList& name_value_pairs, bool direct_connect,
                                  uint32_t direct_connect_port, const char* direct_connect_addr) override;
    void ConnectionDroppedEvent(uint32_t serviceRN, uint32_t remoteRN) override;
    void ConnectionReplyEvent(const char* serviceName, uint32_t localRN, bool wasFound, bool is_shared_object,
                              bool wasAccepted, uint32_t serviceRN, uint32_t plugin_id, uint32_t plugin_pid,
                              const char* shared_object_name, uint32_t client_cookie,
                              const char* error_msg) override;
    void PluginIdForServiceReplyEvent(uint32_t cookie, const char* service_name, uint32_t plugin_id,
                                      bool found) override;
    void RNBlockReservedEvent(const ServiceRouterU32List& rn_list) override;
    void PluginConnectedEvent(uint32_t cookie, uint32_t pluginID, const char* errors) override;
    void ForwardedRequestValueOfNameOnPlugin(uint32_t requesting_plugin_id, uint32_t my_plugin_id,
                                             const char* name) override;
    void ValueOfNameOnPluginEvent(uint32_t plugin_id, const char* name, const char* value) override;
    void StartPlugin(const ServiceRouterStringList& args, uint32_t cookie, const char* working_dir,
                     const ServiceRouterStringList& envs) override;
    void StartLogging(bool log_full_message) override;
    void ShutdownNowEvent(const char* shutdown_message) override;

    // ---- Senders (wrap the protocol's send operations) ----
    virtual void DebugPlugin(const char* plugin_name, bool do_debug, const char* debugger,
                             const char* debugger_opts, ServiceRouterStringList debug_format, bool blocking,
                             RetryHandler* retry, STPStatus* status);
    virtual void RegisterServiceList(ServiceRouterStringList name_list, bool blocking, RetryHandler* retry,
                                     STPStatus* status);
    virtual void PersistentService(bool persistentFlag, bool blocking, RetryHandler* retry,
                                   STPStatus* status);
    virtual void StartPluginEvent(uint32_t cookie, bool success, const char* error_message, bool blocking,
                                  RetryHandler* retry, STPStatus* status);
    virtual void SetWorkingDir(const char* working_dir, bool blocking, RetryHandler* retry,
                               STPStatus* status);
    virtual void RequestServiceRouterDisconnect(bool blocking, RetryHandler* retry, STPStatus* status);
    virtual void ConnectionAcceptedEvent(uint32_t serviceRN, uint32_t remoteRN, bool accept, bool blocking,
                                         RetryHandler* retry, STPStatus* status);
    virtual void ReleaseRN(uint32_t rn, bool blocking, RetryHandler* retry, STPStatus* status);
    virtual void ValueOfNameOnPluginResponseEvent(uint32_t requesting_plugin_id, uint32_t plugin_id,
                                                  const char* name, const char* value, bool blocking,
                                                  RetryHandler* retry, STPStatus* status);
    virtual void NumPersistentServices(uint32_t* num_persistent, uint32_t* num_total, RetryHandler* retry,
                                       STPStatus* status);

    // ---- Connections this process asks for ----
    // Connects the endpoint to a service through the router (or, with
    // direct_connect, on a listening port of this process that the service
    // connects to); waits for the router's reply with the retry handler.
    bool requestServiceConnection(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                                  bool* wasAccepted, RetryHandler* retry, const char* working_dir,
                                  bool local_only, bool no_reuse, bool client_start, bool direct_connect,
                                  char** error);
    // The wait of a request: the reply with this name and cookie.
    bool awaitConnectionReply(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                              bool* wasAccepted, uint32_t cookie, RetryHandler* retry,
                              DirectConnect_STPSocketListener* directListener, char** error);
    // Takes the reply with this name and cookie out of the replies and sets
    // the connection up by it (releasing the direct listener, which is then
    // null); false when no such reply arrived yet.
    bool takeConnectionReply(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                             bool* wasAccepted, uint32_t cookie, RetryHandler* retry,
                             STPTransport* connTransport, DirectConnect_STPSocketListener*& directListener,
                             char** error, bool* result);
    // Closes a connection from this side; false (nothing changed) when not
    // forced and the endpoint has calls in progress.
    bool dropServiceConnection(STPSpecClass* endpoint, RetryHandler* retry, bool force);
    // The common end of a connection: the RN given back (requested ones) or
    // the served count lowered (established served ones), the endpoint
    // down, the listeners told, the record destroyed.
    void connectionDropped(ServiceConnectionRecord* record, bool wasEstablished, bool giveBackRN);
    void removeConnection(STPSpecClass* endpoint);
    bool isClientConnection(STPSpecClass* endpoint) const;
    int32_t pluginIdOfConnection(STPSpecClass* endpoint) const;
    STPSpecClass* endpointOfPlugin(int32_t plugin) const;
    void addConnectionDiedListener(ConnectionDiedListener* died);
    bool removeConnectionDiedListener(ConnectionDiedListener* died);
    void notifyConnectionDied(STPSpecClass* endpoint);
    void addShutdownListener(SRProxyShutdownListener* shutdown);
    bool removeShutdownListener(SRProxyShutdownListener* shutdown);
    bool isShutdownAnnounced() const { return shutdownAnnounced; }
    // The virtual sender: the forwarded name/value pairs are added here.
    virtual void RequestServiceConnection(const char* serviceName, uint32_t providingPluginID,
                                          const char* working_dir, bool local_only, uint32_t client_cookie,
                                          bool no_reuse, bool client_start, bool direct_connect,
                                          uint32_t direct_connect_port, bool blocking, RetryHandler* retry,
                                          STPStatus* status);
    // ---- Names and values of other plug-ins; the router's location ----
    // The value (the proxy's text) of the name on the plug-in: the cached
    // one, else asked for and awaited with the retry handler; null when it
    // does not come.
    const char* valueOfNameOnPlugin(int32_t plugin, const char* name, RetryHandler* retry);
    const char* cwdOfPlugin(int32_t plugin, RetryHandler* retry);
    // A new text: a URL as it is, an absolute path (or any path for plug-in
    // id -1) made full, otherwise joined to the plug-in's working directory.
    char* resolvePathForPlugin(int32_t plugin, const char* path, RetryHandler* retry);
    char* resolvePathForConnection(STPSpecClass* endpoint, const char* path, RetryHandler* retry);
    // The router's host and port (known, or asked for and awaited).
    bool getRouterLocation(const char** host, int32_t* port, RetryHandler* retry);
    void addNameValueResolver(NameValueResolver* resolver);
    int32_t numForwardedNameValues() const;
    const std::map<uint32_t, bool>& getOwnRNs() const { return ownRNs; }

    // ---- For the negotiator ----
    // The set-up record of the endpoint, taken out of servedSetupConnections
    // (null when there is none any more).
    ServiceConnectionRecord* takeSetupRecord(STPSpecClass* endpoint);
    // One reply of the router to a service-connection request.
    struct ConnectionReply {
        std::string serviceName;
        bool serviceNameNull = true;
        uint32_t localRN = 0;
        bool wasFound = false;
        bool isSharedObject = false;
        bool wasAccepted = false;
        uint32_t serviceRN = 0;
        uint32_t pluginId = 0;
        uint32_t pluginPid = 0;
        std::string sharedObjectName;
        uint32_t clientCookie = 0;
        std::string errorMsg;
    };
    const std::vector<ConnectionReply>& getConnectionReplies() const { return connectionReplies; }
    void addEstablished(ServiceConnectionRecord* record) { establishedConnections.add(record); }
    void noteServedConnection(bool established);
    Negotiator* getNegotiator() { return negotiator; }

    // Test access.
    const std::map<uint32_t, ServiceFactory*>& getFactoriesByRN() const { return factoriesByRN; }
    const std::vector<uint32_t>& getSpareRNs() const { return spareRNs; }
    const std::vector<ServiceFactory*>& getPendingFactories() const { return pendingFactories; }
    const std::map<std::string, std::string>& getDeferredEnvironment() const { return deferredEnvironment; }

    // ---- Plug-in launching and plug-in queries ----
    // One PluginIdForServiceReplyEvent.
    struct PluginIdRecord {
        char* serviceName = nullptr;
        int32_t pluginId = -1;
        bool found = false;
        PluginIdRecord() = default;
        PluginIdRecord(const PluginIdRecord&) = delete;
        PluginIdRecord& operator=(const PluginIdRecord&) = delete;
        ~PluginIdRecord();
    };
    int32_t launchPlugin(char** argv, int32_t argc, RetryHandler* retry, bool client_start, char** errorText,
                         const char* working_dir);
    int32_t launchPluginCommand(const char* commandLine, RetryHandler* retry, bool client_start,
                                char** errorText);
    int32_t connectToPlugin(const char* host, uint32_t port, RetryHandler* retry, char** errorText);
    int32_t awaitPluginConnected(uint32_t cookie, RetryHandler* retry, char** errorText);
    int32_t pluginIdForService(const char* service, const char* working_dir, RetryHandler* retry,
                               bool startup, bool* found);
    PluginIdRecord* awaitPluginIdForService(uint32_t cookie, RetryHandler* retry);
    void getLaunchedPluginHandles(std::vector<int32_t>* handles) const;
    bool forgetLaunchedPlugin(int32_t handle);
    // The router's count of persistent services (all services in *total),
    // or -1 when the call fails.
    int32_t numPersistentServices(RetryHandler* retry, int32_t* total);
    // The plug-ins connected to the router; false when the call fails.
    bool getConnectedPluginInfo(RetryHandler* retry, ConnectedPluginInfoList* list);
    // True as soon as at most one connected plug-in is persistent (or the
    // list cannot be had), polling every 100 ms; false after the time-out.
    bool waitForOtherPersistentPlugins(RetryHandler* retry, uint32_t timeoutMs);
    // Writes the persistent plug-ins other than this one to standard error
    // when more than one is persistent; false when there is nothing to say.
    bool reportExtraPersistentServices(RetryHandler* retry);
    // For a router process that outlives the proxy: what is still connected
    // to it, on standard error.
    static void routerExitDiagnosis(int32_t handle, const char* name);
    bool dumpPluginLog(int32_t plugin, const char* reason, bool trace, const char* trace_filename,
                       const char* history_dir, uint64_t history_buf_size);
    bool debugPlugin(const char* plugin_name, bool do_debug);
    // A new text (the caller's), or null.
    char* getEnvironmentVariable(const char* variable);
    bool shutdownRouter(const char* message);
    // The base name recorded for a launched child, or null.
    const char* launchedPluginName(int32_t handle) const;

protected:
    ~ServiceRouter_Proxy() override;

private:
    friend struct ServiceRouterProxyTestAccess;

private:
    // The limit of an unbounded start-up wait: the given handler, or one of
    // the proxy's own with kStartupWaitMs on the router transport.
    RetryHandler* startupRetry(RetryHandler* given);
    // Connection attempt failure path of connectOrLaunch.
    void releaseZoneLock();
    // Whether a kept connection (established or in set-up) has this pair of
    // resource numbers.
    bool hasConnectionOn(uint32_t localRN, uint32_t remoteRN) const;
    // The error of an explicit connection that failed: the fixed text, the
    // port and host the user gave, and the reason.
    void reportExplicitConnectFailure();
    // The warning of a start-up whose negotiation failed, with the reason
    // of a failed step that reported nothing itself.
    void warnInitializeFailed(const char* prefix);
    // Why the link ended, when the socket or peer ended it (ok otherwise).
    static TraceStatus linkEnd(const STPTransport* link);
    // A failure as the proxy's reports give it: its text, and for a link
    // that ended inside a packet, how much of the packet had arrived.
    static std::string failureText(const TraceStatus& failure);
    // One warning when the record's direct link ended other than by a
    // close between packets (which is how a trace server may end a session):
    // an invalid packet, a packet cut short, a socket error.
    void reportDirectLinkEnd(const ServiceConnectionRecord* record);

    uint32_t nextCookie = 0;
    int32_t pluginId = -1;
    bool negotiated_ = false;
    bool pluginIdArrived = false;  // a PluginId event came (its value may still read as "not yet")
    bool persistent = false;
    std::map<std::string, std::string> deferredEnvironment;
    bool connecting = false;
    bool connectWanted = false;
    bool created = false;
    bool mayLaunch = true;
    bool started = false;
    bool waitForChildren = false;
    char* name = nullptr;
    bool hasServedConnection_ = false;
    int32_t servedConnectionCount = 0;
    std::map<uint32_t, ServiceFactory*> factoriesByRN;
    std::vector<ServiceFactory*> pendingFactories;
    std::vector<ServiceFactory*> factoriesAwaitingRN;
    Negotiator* negotiator = nullptr;
    ServiceConnectionTable establishedConnections;
    ServiceConnectionTable servedSetupConnections;
    std::map<std::pair<int32_t, std::string>, std::string> valueCache;
    std::map<uint32_t, bool> ownRNs;
    std::vector<NameValueResolver*> resolvers;
    std::vector<uint32_t> spareRNs;
    std::vector<ConnectionReply> connectionReplies;
    // Plug-in launching: the started children (owned), their base names by
    // process id, and the replies to this process's requests by cookie.
    struct PluginConnectedReply {
        int32_t pluginId = -1;
        std::string errors;
        bool hasErrors = false;
    };
    std::vector<UTCommand*> launchedPlugins;
    std::map<int32_t, std::string> launchedPluginNames;
    std::map<uint32_t, PluginConnectedReply> pluginConnectedReplies;
    std::map<uint32_t, PluginIdRecord*> pluginIdReplies;
    // One wait step: the handler's wait, or a service pass of the router
    // link without a handler.
    void routerWaitOnce(RetryHandler* handler) { waitStep(handler, routerTransport, kSTPServiceWaitMs); }
    // One wait of a request until done() holds; false when the link ended,
    // was marked down or the handler gave up first.
    template <class Done>
    bool awaitRouterReply(RetryHandler* retry, Done&& done);
    void forgetLaunchState();
    std::vector<ConnectionDiedListener*> connectionDiedListeners;
    std::vector<SRProxyShutdownListener*> shutdownListeners;
    std::map<std::pair<int32_t, std::string>, std::string> arrivedValues;
    STPSocketListener* routerListener = nullptr;
    STPTransport* routerTransport = nullptr;
    bool shutdownAnnounced = false;
    ServiceRouterZoneLock zoneLock;
    // The proxy's own limit for start-up waits without a retry handler.
    RetryHandler* startupLimit = nullptr;
    // The reason of the last router connection attempt that failed.
    TraceStatus connectFailure_ = TraceStatus::ok();
    // The reason of a negotiation step that failed without a message.
    TraceStatus startupFailure_ = TraceStatus::ok();
    bool linkEndReported_ = false;
};

template <class Done>
bool ServiceRouter_Proxy::awaitRouterReply(RetryHandler* retry, Done&& done)
{
    bool got = false;
    waitFrame(retry, [&](RetryHandler* handler) {
        got = done();
        if (got || !routerTransport || routerTransport->isClosed() || isDisconnected()) return false;
        if (handler && !handler->retryOp()) return false;
        routerWaitOnce(handler);
        return true;
    });
    return got;
}
