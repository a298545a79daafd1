// The router proxy: creation, reaching the router, the router link and the
// negotiation that makes it usable.
#include "services/servicerouter_proxy/servicerouter_proxy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_shared_object.h"
#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/libcxxutil/svc_eventloop.h"
#include "shared/stp_transport/stp_listener.h"

namespace {

// The process-wide proxy. getOrCreateGlobal sets it, and destroyGlobal or the destructor clears
// it. service_router_proxy always points at the same object or is null alongside it.
ServiceRouter_Proxy* globalProxy = nullptr;

// Sets *flag for the life of the object, then puts its value back.
class FlagGuard {
public:
    // Saves the old value before setting the flag, so the destructor restores it on every return
    // path. A guard created while the flag is already true therefore leaves it true.
    explicit FlagGuard(bool* flag) : flag_(flag), saved_(*flag) { *flag_ = true; }
    ~FlagGuard() { *flag_ = saved_; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool* flag_;
    bool saved_;
};

}  // namespace

// ---- Records ----------------------------------------------------------------------

DirectConnect_STPSocketListener::DirectConnect_STPSocketListener(STPTransport* directTransport,
                                                                 ServiceRouter_Proxy* proxy, STPLog* proxyLog)
    : STPSocketListener(directTransport), proxy_(proxy), log_(proxyLog)
{
    // The listener holds a reference on the proxy for its whole life, so the proxy outlives every
    // direct-connect listener still in use.
    if (proxy_) proxy_->addRef();
}

DirectConnect_STPSocketListener::~DirectConnect_STPSocketListener()
{
    // Only release() zeroes the count before deleting. A plain delete of an object whose count is
    // not zero ends the process.
    if (refCount != 0) gen_fatal_exit(1, "Improper use of reference counting on DirectConnect object.\n");
    if (proxy_) proxy_->release();
}

void DirectConnect_STPSocketListener::readReady()
{
    // Keeps this listener alive while the transport handles the read. The release at the end may
    // be the one that deletes it.
    addRef();
    STPTransport* t = getTransport();
    if (t) t->handleRead(nullptr);
    // An accept is tried only on a listening transport. A plain data transport just gets
    // handleRead.
    if (t && t->isListening()) {
        STPStatus status;
        const bool accepted = t->tryAccept(true, &status);
        if (log_) {
            log_->logStart(proxy_);
            if (accepted) {
                log_->append("Accepted direct connection.\n");
            } else {
                log_->append("Failed to accept direct connection");
                // The code and the text are each appended only when present. A failure with code 0
                // and an empty text logs just "Failed to accept direct connection.".
                if (status.code != 0) {
                    char code[32];
                    snprintf(code, sizeof code, ": Error code %d", static_cast<int>(status.code));
                    log_->append(code);
                }
                if (status.text && status.text[0]) {
                    log_->append(": ");
                    log_->append(status.text);
                }
                log_->append(".\n");
            }
            log_->logEnd(proxy_);
        }
    }
    release();
}

void DirectConnect_STPSocketListener::release()
{
    // Dropping below 1 deletes the object. The count is set to 0 first so the destructor's check
    // passes, even when a release goes past zero, for example from 0 to -1.
    if (--refCount < 1) {
        refCount = 0;
        delete this;
    }
}

ServiceConnectionRecord::ServiceConnectionRecord(STPSpecClass* endpoint, int32_t peerPluginId,
                                                 bool isSharedObject, bool served,
                                                 SharedObjectConnection* sharedObjectConnection,
                                                 DirectConnect_STPSocketListener* directListener)
    : endpoint_(endpoint),
      peerPluginId_(peerPluginId),
      isSharedObject_(isSharedObject),
      served_(served),
      sharedObjectConnection_(sharedObjectConnection),
      directListener_(directListener)
{
    // The record holds one reference on the endpoint and one on the direct listener, and gives
    // them back in its destructor.
    if (endpoint_) endpoint_->addRef();
    if (directListener_) directListener_->addRef();
}

ServiceConnectionRecord::~ServiceConnectionRecord()
{
    if (endpoint_) endpoint_->release();
    // The shared-object connection is owned outright and deleted with the record.
    delete sharedObjectConnection_;
    if (directListener_) {
        // The direct transport is closed before the listener's reference is dropped, so the link
        // ends even if something else still holds the listener.
        if (STPTransport* t = directListener_->getTransport()) {
            STPStatus status;
            t->close(&status);
        }
        directListener_->release();
    }
}

// Both strings are copied, and the copies are freed in the destructor. The caller keeps its own
// strings.
NameValueResolver::NameValueResolver(const char* name, const char* value, bool forward)
    : forward_(forward), name_(gen_strdup(name)), value_(gen_strdup(value))
{
}

NameValueResolver::~NameValueResolver()
{
    gen_free_hook(name_);
    gen_free_hook(value_);
}

bool NameValueResolver::matches(const char* name)
{
    // Exact, case-sensitive match. A null name on either side never matches.
    return name && name_ && !strcmp(name, name_);
}

const char* NameValueResolver::valueFor(const char* name)
{
    return matches(name) ? value_ : nullptr;
}

// ---- Creation ---------------------------------------------------------------------

ServiceRouter_Proxy::ServiceRouter_Proxy()
{
    // The "cwd" value is the directory current when the proxy is built; a later change of
    // directory does not update it.
    negotiator = new Negotiator(this);
    resolvers.push_back(new NameValueResolver("cwd", gen_getcwd(), true));
}

ServiceRouter_Proxy::~ServiceRouter_Proxy()
{
    // Teardown order: connection records first, then the logs, then the router listener and
    // transport, then resolvers, zone lock, start-up limit and name.
    forgetLaunchState();
    if (log) {
        log->logStart(this);
        log->append("Destroying ServiceRouter_Proxy.\n");
        log->logEnd(this);
    }
    delete negotiator;
    negotiator = nullptr;
    // Each record is taken out of its table before its endpoint hears connectionDown. Deleting the
    // record then drops its endpoint and listener references.
    for (ServiceConnectionTable* table : {&servedSetupConnections, &establishedConnections}) {
        while (!table->empty()) {
            ServiceConnectionRecord* record = table->front();
            (void)table->remove(record);
            reportDirectLinkEnd(record);
            if (record->getEndpoint()) record->getEndpoint()->connectionDown();
            delete record;
        }
    }
    // The endpoint writes to the log until it is unbound below.
    STPSpecClass::setLog(nullptr);
    ServiceRouter_ProxySettings::setLog(nullptr);
    delete routerListener;
    routerListener = nullptr;
    if (routerTransport) {
        STPStatus status;
        routerTransport->close(&status);
        routerTransport->release();
        routerTransport = nullptr;
    }
    for (NameValueResolver* r : resolvers) delete r;
    resolvers.clear();
    (void)unlockZone(&zoneLock);
    delete startupLimit;
    startupLimit = nullptr;
    gen_free_hook(name);
    name = nullptr;
    // Each global is cleared only when it still points at this object, so destroying some other
    // proxy leaves the global one in place.
    if (globalProxy == this) globalProxy = nullptr;
    if (service_router_proxy == this) service_router_proxy = nullptr;
}

ServiceRouter_Proxy* ServiceRouter_Proxy::getGlobal()
{
    return globalProxy;
}

ServiceRouter_Proxy* ServiceRouter_Proxy::getOrCreateGlobal()
{
    // Built lazily on first use. Both global pointers are set to the same object.
    if (!globalProxy) {
        globalProxy = new ServiceRouter_Proxy();
        service_router_proxy = globalProxy;
    }
    return globalProxy;
}

bool ServiceRouter_Proxy::createGlobal(bool persistent_, int* argc, char** argv, const char* name_,
                                       bool privateRouter_, RetryHandler* retry, bool connect,
                                       bool mayLaunch_)
{
    ServiceRouter_Proxy* proxy = getOrCreateGlobal();
    // Only the first call configures and connects. Any later call returns true and changes
    // nothing.
    if (proxy->started) return true;
    proxy->started = true;
    proxy->persistent = persistent_;
    proxy->privateRouter = privateRouter_;
    proxy->connectWanted = connect;
    proxy->mayLaunch = mayLaunch_;
    (void)proxy->parseOptions(argc, argv);
    if (proxy->log) {
        proxy->log->logStart(proxy);
        proxy->log->append("Created global ServiceRouter_Proxy.\n");
        proxy->log->logEnd(proxy);
    }
    proxy->debugStartupIfRequested();
    gen_free_hook(proxy->name);
    proxy->name = gen_strdup(name_);
    const std::vector<ServiceFactory*>* registry = ServiceFactory::registry();
    // Any registered factory, or an explicit -connect_servicerouter, forces a connection even when
    // the caller passed connect false.
    if ((registry && !registry->empty()) || proxy->explicitConnect) proxy->connectWanted = true;
    bool result = proxy->connectWanted ? proxy->connectOrLaunch(retry) : true;
    // created is set only after the connection attempt. registerServiceFactory uses it to decide
    // between connecting at once and waiting for this call.
    proxy->created = true;
    return result;
}

void ServiceRouter_Proxy::destroyGlobal(bool waitForChildren_)
{
    ServiceRouter_Proxy* proxy = globalProxy;
    if (!proxy) return;
    // Shutdown listeners hear first and the router is asked to disconnect. Then the globals are
    // cleared, so getGlobal returns null. The release may leave the object alive while direct
    // listeners still hold references.
    proxy->stop(nullptr);
    proxy->waitForChildren = waitForChildren_;
    globalProxy = nullptr;
    if (service_router_proxy == proxy) service_router_proxy = nullptr;
    proxy->release();
}

// ---- Reaching a router ------------------------------------------------------------

void ServiceRouter_Proxy::releaseZoneLock()
{
    (void)unlockZone(&zoneLock);
}

void ServiceRouter_Proxy::reportExplicitConnectFailure()
{
    // The fixed text first, then what the user gave and why it failed.
    std::string detail;
    // Example: with routerPortText "70000", routerPort is out of range, and the message says "The
    // port given, 70000, is not a port number (1 to 65535)." The host part is added whenever a
    // host was given, since the host is never used.
    if (!routerPortText)
        detail = "No port was given (-connect_servicerouter PORT).";
    else if (routerPort < 1 || routerPort > 0xFFFF)
        detail = std::string("The port given, ") + routerPortText + ", is not a port number (1 to 65535).";
    else
        detail =
            std::string("Port ") + routerPortText + " on 127.0.0.1: " + failureText(connectFailure_) + ".";
    if (routerHost)
        detail += std::string(" The host given, ") + routerHost +
                  ", is not used: the router is always reached on 127.0.0.1.";
    gen_error("Unable to connect to ServiceRouter who launched us. %s\n", detail.c_str());
}

void ServiceRouter_Proxy::warnInitializeFailed(const char* prefix)
{
    // The reason of a failed step that reported nothing itself follows the
    // fixed text.
    if (startupFailure_.isOk())
        gen_warning("%sUnable to initialize service router.\n", prefix);
    else
        gen_warning("%sUnable to initialize service router. %s\n", prefix,
                    failureText(startupFailure_).c_str());
    // Clearing the reason means the next failure that records nothing is not reported with this
    // one's text.
    startupFailure_ = TraceStatus::ok();
}

TraceStatus ServiceRouter_Proxy::linkEnd(const STPTransport* link)
{
    return link ? link->endStatus() : TraceStatus::ok();
}

std::string ServiceRouter_Proxy::failureText(const TraceStatus& failure)
{
    std::string text = failure.message();
    // Example: a message "reset" with offset 12 becomes "reset, inside a packet (12 bytes of it
    // had arrived)".
    if (failure.offset() != TraceStatus::kNoOffset)
        text += ", inside a packet (" + std::to_string(failure.offset()) + " bytes of it had arrived)";
    return text;
}

void ServiceRouter_Proxy::reportLinkEnd()
{
    // Reports at most once, only after negotiation, and only when the link is no longer connected.
    if (linkEndReported_ || !negotiated_ || isConnected()) return;
    linkEndReported_ = true;
    const TraceStatus end = linkEnd(routerTransport);
    const std::string cause = !end.isOk()        ? failureText(end)
                              : isDisconnected() ? "the link was marked down"
                                                 : "closed";
    gen_warning("The service router link ended: %s.\n", cause.c_str());
}

bool ServiceRouter_Proxy::connectOrLaunch(RetryHandler* retry)
{
    // A call made while one is running, for example from inside a retry handler, returns false at
    // once instead of nesting.
    if (connecting) return false;
    FlagGuard guard(&connecting);
    if (explicitConnect && (newRouter || privateRouter))
        gen_warning("Incompatible options specified, defaulting to connecting to launching ServiceRouter.\n");
    // Options that need a new router fail quietly when launching is not allowed.
    if (!mayLaunch && (newRouter || privateRouter)) return false;
    bool toExistingRouter = false;
    // Choice order: explicit connect wins, then a private router, then a given port, then the port
    // recorded in the zone file.
    if (explicitConnect) {
        if (!connectToRouterAt("127.0.0.1", routerPort, 0)) {
            reportExplicitConnectFailure();
            return false;
        }
    } else {
        if (newRouter) removeZoneFile(zone, name, directory);
        if (privateRouter) {
            if (!launchRouter(retry, true)) {
                gen_warning("Unable to launch private service router.\n");
                return false;
            }
        } else if (routerPort != 0) {
            if (!connectToRouterAt("127.0.0.1", routerPort, 0)) {
                gen_warning("Unable to connect to service router on 127.0.0.1 port %d.\n", routerPort);
                return false;
            }
        } else {
            // The zone lock is held across reading the recorded port and any launch. It is
            // released on every failure path below.
            if (!lockZone(&zoneLock, zone, name, directory)) {
                gen_error("Unable to lock service router file.\n");
                return false;
            }
            // A port of 0 means no router is recorded in the zone.
            const int32_t port = readZonePort(zone, name, directory);
            if (port != 0) {
                if (connectToRouterAt("127.0.0.1", port, 0)) {
                    toExistingRouter = true;
                } else if (!mayLaunch) {
                    releaseZoneLock();
                    return false;
                } else if (!launchRouter(retry, false)) {
                    releaseZoneLock();
                    gen_warning("Unable to connect to a running or launch a new servicerouter.\n");
                    return false;
                }
            } else {
                if (!mayLaunch) {
                    releaseZoneLock();
                    return false;
                }
                if (!launchRouter(retry, false)) {
                    releaseZoneLock();
                    gen_warning("Unable to launch service router.\n");
                    return false;
                }
                // After a fresh launch the lock is released before negotiation. After connecting
                // to a recorded router it stays held until negotiation ends.
                releaseZoneLock();
            }
        }
    }
    if (negotiateWithRouter(persistent, retry)) {
        releaseZoneLock();
        return true;
    }
    releaseZoneLock();
    // The second chance is only for a recorded router that took the connection but would not
    // negotiate. Its zone file is removed and a new router is launched in its place.
    if (!(toExistingRouter && mayLaunch)) {
        warnInitializeFailed("");
        return false;
    }
    gen_warning("Unable to connect to existing service router, attempting to start our own...\n");
    if (!lockZone(&zoneLock, zone, name, directory)) {
        gen_error("Unable to lock service router file.\n");
        return false;
    }
    removeZoneFile(zone, name, directory);
    if (!launchRouter(retry, false)) {
        releaseZoneLock();
        gen_warning("Unable to launch new servicerouter.\n");
        return false;
    }
    releaseZoneLock();
    if (!negotiateWithRouter(persistent, retry)) {
        gen_warning("Failed to initialize new service router.\n");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::ensureConnected(RetryHandler* retry)
{
    // Once negotiated this never reconnects, even if the link has ended since.
    return negotiated_ ? true : connectOrLaunch(retry);
}

// Launching always fails here. Every path that needs a new router, including startupMe, ends in
// its failure branch.
bool ServiceRouter_Proxy::launchRouter(RetryHandler*, bool)
{
    gen_error("A non-IDE application attempts to launch svc_router");
    return false;
}

bool ServiceRouter_Proxy::connectToRouterAt(const char* host, int32_t port, uint32_t eventId_)
{
    // A number outside the port range would be cut to another port.
    if (port < 1 || port > 0xFFFF) {
        connectFailure_ =
            TraceStatus::error(TraceErrorCode::kInvalidRequest, "not a port number (1 to 65535)");
        return false;
    }
    STPTransport* transport_ = new STPTransport(kRouterQueueSize);
    // The router link carries every connection served through the router:
    // one whose peer reads slowly waits on its own.
    transport_->setCarriesManyConnections(true);
    STPSocketListener* listener_ = new STPSocketListener(transport_);
    STPStatus status;
    transport_->connect(host, static_cast<uint16_t>(port), &status);
    // On failure only the new listener and transport are thrown away. An existing router link
    // stays in place.
    if (status.code != 0) {
        connectFailure_ = stpFailure(status);
        delete listener_;
        transport_->release();
        return false;
    }
    // The old listener and transport are replaced only after the new connection succeeded.
    delete routerListener;
    if (routerTransport) routerTransport->release();
    routerListener = listener_;
    routerTransport = transport_;
    setTransport(transport_, 2, 1, eventId_);
    return true;
}

RetryHandler* ServiceRouter_Proxy::startupRetry(RetryHandler* given)
{
    if (given) return given;
    // A handler passed by the caller is used as is. Otherwise a fresh limit replaces any earlier
    // one, and the proxy owns it until the next call or its destructor.
    delete startupLimit;
    startupLimit = new TimeoutSTPRetryHandler(routerTransport, kStartupWaitMs);
    return startupLimit;
}

bool ServiceRouter_Proxy::negotiateWithRouter(bool persistent_, RetryHandler* retry)
{
    STPStatus status;
    // The endpoint logs the negotiation only when the proxy has a log.
    if (log) STPSpecClass::setLog(log);
    negotiate(startupRetry(retry), &status);
    if (const TraceStatus failure = stpFailure(status); !failure) {
        // A status text that already ends its sentence gets no second period.
        const std::string& text = failure.message();
        gen_warning("Negotiation with ServiceRouter failed during initialization: %s%s\n", text.c_str(),
                    !text.empty() && text.back() == '.' ? "" : ".");
        return false;
    }
    // negotiated_ is set before the plug-in id wait, so isConnected already checks the real link
    // while the wait runs.
    negotiated_ = true;
    if (!waitForPluginId(retry)) return false;
    // Variables held back by setEnvironmentVariable are sent now, as non-blocking messages whose
    // failures are not checked.
    if (GSwitch_Get(&gsw_DelaySvcRouterEnvVarPassing)) {
        for (const auto& [variable, value] : deferredEnvironment)
            send_SetEnvironmentVariable(variable.c_str(), value.c_str(), false, retry, nullptr);
    }
    if (clientStartCookieGiven) {
        StartPluginEvent(clientStartCookie, true, "", false, retry, &status);
        if (status.code != 0) {
            gen_error("Unable to give the ServiceRouter the client start cookie.\n");
            return false;
        }
    }
    // The working directory is sent unless the process connected explicitly without a client start
    // cookie.
    if (!explicitConnect || clientStartCookieGiven) {
        SetWorkingDir(gen_getcwd(), false, nullptr, &status);
        if (status.code != 0) {
            gen_error("Unable to send our working directory to the ServiceRouter.\n");
            return false;
        }
    }
    // Registry factories come first, then queued ones. factoriesAwaitingRN gets them in the same
    // order as the names sent. The names are borrowed from the factories for this one send.
    const std::vector<ServiceFactory*>* registry = ServiceFactory::registry();
    const size_t count = pendingFactories.size() + (registry ? registry->size() : 0);
    if (count > 0) {
        std::vector<char*> names;
        if (registry)
            for (ServiceFactory* f : *registry) {
                names.push_back(const_cast<char*>(f->getServiceName()));
                factoriesAwaitingRN.push_back(f);
            }
        for (ServiceFactory* f : pendingFactories) {
            names.push_back(const_cast<char*>(f->getServiceName()));
            factoriesAwaitingRN.push_back(f);
        }
        pendingFactories.clear();
        ServiceRouterStringList list{static_cast<uint32_t>(names.size()), names.data()};
        RegisterServiceList(list, false, retry, &status);
        if (status.code != 0) {
            gen_error("Failed to send list of available services.\n");
            return false;
        }
    }
    // DebugPlugin is sent without waiting and without a status, so its failure does not stop
    // start-up.
    if (debugPluginName || debugger || debuggerOptions || debugFormatCount > 0) {
        ServiceRouterStringList format{static_cast<uint32_t>(debugFormatCount), debugFormat};
        DebugPlugin(debugPluginName, !stopDebug, debugger, debuggerOptions, format, false, nullptr, nullptr);
    }
    // Only the non-persistent choice is sent. Its failure is kept in startupFailure_, which
    // warnInitializeFailed then prints.
    if (!persistent_ && !setPersistent(false, retry, &status)) {
        const TraceStatus failure = stpFailure(status);
        startupFailure_ = TraceStatus::error(
            failure.code(), "PersistentService could not be sent: " + failure.message() + ".");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::waitForPluginId(RetryHandler* retry)
{
    // -1 is the "no id yet" value, so the wait is skipped once any other id is known.
    if (pluginId != -1) return true;
    RetryHandler* handler = retry ? retry : getRetryHandler();
    // Without any handler the wait would last as long as the link: the
    // proxy's own start-up limit stands in for it.
    if (!handler) handler = startupRetry(nullptr);
    bool refused = false;
    waitFrame(handler, [&](RetryHandler* h) {
        // The wait stops when an id came, the link ended, or the handler refuses another try. Only
        // a refusal marks the wait as given up.
        if (pluginId != -1 || pluginIdArrived) return false;
        if (!routerTransport || routerTransport->isClosed() || isDisconnected()) return false;
        if (!h->retryOp()) {
            refused = true;
            return false;
        }
        h->wait();
        return true;
    });
    if (pluginId != -1) return true;
    // What start-up reports after its fixed text.
    if (pluginIdArrived) {
        // An arrival with pluginId still -1 means the router sent that very value.
        startupFailure_ = TraceStatus::error(
            TraceErrorCode::kFailed, "The router gave the plug-in id all ones, which names no plug-in.");
    } else if (!routerTransport || routerTransport->isClosed()) {
        const TraceStatus end = linkEnd(routerTransport);
        startupFailure_ = TraceStatus::error(
            TraceErrorCode::kPeerClosed, "The router link ended before the plug-in id came: " +
                                             (end.isOk() ? std::string("closed") : failureText(end)) + ".");
    } else if (isDisconnected()) {
        startupFailure_ = TraceStatus::error(TraceErrorCode::kPeerClosed,
                                             "The router link was marked down before the plug-in id came.");
    } else if (refused && handler->getTimeout() > 0) {
        const int32_t ms = handler->getTimeout();
        // Example: a timeout of 5000 gives "within 5 s.", and one of 2500 gives "within 2500 ms.".
        startupFailure_ = TraceStatus::error(
            TraceErrorCode::kTimedOut,
            "No plug-in id came from the router within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s." : std::to_string(ms) + " ms."));
    } else if (refused) {
        startupFailure_ = TraceStatus::error(TraceErrorCode::kTimedOut,
                                             "No plug-in id came from the router before the wait gave up.");
    }
    // With no cause found, startupFailure_ is left as it was, and warnInitializeFailed prints only
    // its fixed text.
    return false;
}

bool ServiceRouter_Proxy::startupMe(bool persistent_, RetryHandler* retry)
{
    if (negotiated_) {
        gen_error("Instance of ServiceRouter_Proxy already started when startupMe called.\n");
        return false;
    }
    persistent = persistent_;
    if (!launchRouter(retry, true)) {
        gen_warning("Unable to launch service router.\n");
        return false;
    }
    if (!negotiateWithRouter(persistent_, retry)) {
        warnInitializeFailed("");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::startupAt(bool persistent_, const char* host, int32_t port, RetryHandler* retry)
{
    // Unlike the explicit-connect path, the host here is whatever the caller passes.
    if (!connectToRouterAt(host, port, 0)) {
        gen_warning("Unable to connect to specified service router.\n");
        return false;
    }
    if (!negotiateWithRouter(persistent_, retry)) {
        warnInitializeFailed("");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::startupOnTransport(bool persistent_, STPTransport* transport_, RetryHandler* retry)
{
    // The caller's transport gets a reference of its own. The proxy releases that reference when
    // the transport is replaced or the proxy is destroyed.
    setTransport(transport_, 2, 1, 0);
    delete routerListener;
    if (routerTransport) routerTransport->release();
    transport_->addRef();
    routerTransport = transport_;
    routerListener = new STPSocketListener(transport_);
    if (!negotiateWithRouter(persistent_, retry)) {
        warnInitializeFailed("Warning: ");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::registerServiceFactory(ServiceFactory* factory, RetryHandler* retry)
{
    connectWanted = true;
    // Before negotiation the factory is queued. It connects now only if createGlobal has finished;
    // otherwise it returns true and negotiation registers it later.
    if (!negotiated_) {
        pendingFactories.push_back(factory);
        return created ? connectOrLaunch(retry) : true;
    }
    STPStatus status;
    char* one = const_cast<char*>(factory->getServiceName());
    ServiceRouterStringList list{1, &one};
    RegisterServiceList(list, false, retry, &status);
    if (status.code != 0) return false;
    // The factory waits for its RN only when the send succeeded. A failed send is not retried.
    factoriesAwaitingRN.push_back(factory);
    return true;
}

void ServiceRouter_Proxy::setEnvironmentVariable(const char* variable, const char* value)
{
    if (GSwitch_Get(&gsw_DelaySvcRouterEnvVarPassing) && !negotiated_) {
        // Before negotiation, with the switch on, a later value for the same variable overwrites
        // the earlier one. A null name or value is stored as an empty string.
        deferredEnvironment[variable ? variable : ""] = value ? value : "";
        return;
    }
    send_SetEnvironmentVariable(variable, value, false, nullptr, nullptr);
}

bool ServiceRouter_Proxy::setPersistent(bool persistent_, RetryHandler* retry, STPStatus* status)
{
    // The flag is always stored. The router hears of it only after negotiation; before that,
    // negotiateWithRouter sends it.
    persistent = persistent_;
    if (!negotiated_) return true;
    STPStatus local;
    if (!status) status = &local;
    PersistentService(persistent_, false, retry, status);
    return status->code == 0;
}

// ---- State ------------------------------------------------------------------------

bool ServiceRouter_Proxy::isConnected()
{
    // A proxy not yet negotiated counts as connected, so the event loop's link check reports true
    // for it.
    if (!negotiated_) return true;
    return routerTransport && !routerTransport->isClosed() && !isDisconnected();
}

int32_t ServiceRouter_Proxy::numConnections() const
{
    return static_cast<int32_t>(establishedConnections.size() + servedSetupConnections.size());
}

bool ServiceRouter_Proxy::isTransportUp() const
{
    return routerTransport && !routerTransport->isClosed();
}

STPTransport* ServiceRouter_Proxy::getRouterTransport(RetryHandler* retry)
{
    if (!ensureConnected(retry)) return nullptr;
    return routerTransport;
}

void ServiceRouter_Proxy::setLog(STPLog* newLog)
{
    // Nothing may go on writing to the log that is destroyed below: the
    // proxy endpoint moves to the new log when it wrote to the old one.
    STPLog* old = log;
    // The endpoint moves only when it was writing to the old log. Every served and established
    // connection endpoint is moved to the new log in any case.
    if (old && old != newLog && (getSendLog() == old || getReceiveLog() == old)) STPSpecClass::setLog(newLog);
    for (const ServiceConnectionTable* table : {&servedSetupConnections, &establishedConnections})
        for (const auto& [order, r] : table->records())
            if (r->getEndpoint()) r->getEndpoint()->setLog(newLog);
    ServiceRouter_ProxySettings::setLog(newLog);
}

void ForwardingSTPLog::writePrefix(STPLogOriginator* originator)
{
    auto* endpoint = dynamic_cast<STPSpecClass*>(originator);
    const char* group = endpoint && endpoint->getGroupName() ? endpoint->getGroupName() : "UnknownGroupName";
    const char* program = gen_getprogname();
    // Example prefix: "time: prog(123): Group(4,7): ". The group, local RN and remote RN fall back
    // to "UnknownGroupName", 0 and 0 when the originator is not an endpoint.
    printf("%s: %s(%d): %s(%d,%d): ", ut_time_of_day_static(), program ? program : "", gen_getpid(), group,
           endpoint ? static_cast<int32_t>(endpoint->getLocalRN()) : 0,
           endpoint ? static_cast<int32_t>(endpoint->getRemoteRN()) : 0);
}

void ForwardingSTPLog::write(const char* text)
{
    // forwarding_ stops recursion: a record logged while this send is under way is dropped rather
    // than forwarded.
    if (forwarding_ || !proxy_ || !text) return;
    forwarding_ = true;
    // The record lives in this log's buffer, which the forwarding send may
    // reuse: it goes out as a copy, and the send itself is logged elsewhere.
    char* copy = gen_strdup(text);
    STPLog* sendLog_ = proxy_->getSendLog();
    // The send log is detached during the send, so the forwarded message does not log itself back
    // into this log.
    proxy_->setSendLog(nullptr);
    proxy_->send_LogMessageEvent(copy, false, nullptr, nullptr);
    proxy_->setSendLog(sendLog_ == this ? this : sendLog_);
    gen_free_hook(copy);
    forwarding_ = false;
}

void ServiceRouter_Proxy::stop(RetryHandler* retry)
{
    // Every listener is told once, in order; the list is emptied (the
    // listeners are not destroyed).
    const std::vector<SRProxyShutdownListener*> told = shutdownListeners;
    shutdownListeners.clear();
    for (SRProxyShutdownListener* l : told) l->proxyShuttingDown(this);
    shutdownAnnounced = true;
    // The disconnect request blocks, and is sent only when a negotiated link is still up.
    if (negotiated_ && isConnected()) RequestServiceRouterDisconnect(true, retry, nullptr);
}

ServiceConnectionRecord* ServiceRouter_Proxy::takeSetupRecord(STPSpecClass* endpoint)
{
    // The caller takes ownership of the returned record. Null means the endpoint had no setup
    // record.
    ServiceConnectionRecord* record = servedSetupConnections.findByEndpoint(endpoint);
    if (record) (void)servedSetupConnections.remove(record);
    return record;
}

void ServiceRouter_Proxy::noteServedConnection(bool established)
{
    // The flag records that any served connection happened. The count grows only for established
    // ones.
    hasServedConnection_ = true;
    if (established) ++servedConnectionCount;
}

// ---- Senders ----------------------------------------------------------------------

void ServiceRouter_Proxy::DebugPlugin(const char* plugin_name, bool do_debug, const char* debugger_,
                                      const char* debugger_opts, ServiceRouterStringList debug_format,
                                      bool blocking, RetryHandler* retry, STPStatus* status)
{
    send_DebugPlugin(plugin_name, do_debug, debugger_, debugger_opts, debug_format, blocking, retry, status);
}

void ServiceRouter_Proxy::RegisterServiceList(ServiceRouterStringList name_list, bool blocking,
                                              RetryHandler* retry, STPStatus* status)
{
    send_RegisterServiceList(name_list, blocking, retry, status);
}

void ServiceRouter_Proxy::PersistentService(bool persistentFlag, bool blocking, RetryHandler* retry,
                                            STPStatus* status)
{
    send_PersistentService(persistentFlag, blocking, retry, status);
}

void ServiceRouter_Proxy::StartPluginEvent(uint32_t cookie, bool success, const char* error_message,
                                           bool blocking, RetryHandler* retry, STPStatus* status)
{
    send_StartPluginEvent(cookie, success, error_message, blocking, retry, status);
}

void ServiceRouter_Proxy::SetWorkingDir(const char* working_dir, bool blocking, RetryHandler* retry,
                                        STPStatus* status)
{
    send_SetWorkingDir(working_dir, blocking, retry, status);
}

void ServiceRouter_Proxy::RequestServiceRouterDisconnect(bool blocking, RetryHandler* retry,
                                                         STPStatus* status)
{
    send_RequestServiceRouterDisconnect(blocking, retry, status);
}

void ServiceRouter_Proxy::ConnectionAcceptedEvent(uint32_t serviceRN, uint32_t remoteRN_, bool accept,
                                                  bool blocking, RetryHandler* retry, STPStatus* status)
{
    send_ConnectionAcceptedEvent(serviceRN, remoteRN_, accept, blocking, retry, status);
}

void ServiceRouter_Proxy::ReleaseRN(uint32_t rn, bool blocking, RetryHandler* retry, STPStatus* status)
{
    // The RN leaves the proxy's own set before the send, whatever the send's outcome.
    ownRNs.erase(rn);
    send_ReleaseRN(rn, blocking, retry, status);
}

void ServiceRouter_Proxy::ValueOfNameOnPluginResponseEvent(uint32_t requesting_plugin_id, uint32_t plugin_id,
                                                           const char* name_, const char* value, bool,
                                                           RetryHandler*, STPStatus*)
{
    // Queued like every other answer on the router link, never waited for:
    // a router that asks and then stops reading must not hold up the
    // connections this process serves meanwhile.
    send_ValueOfNameOnPluginResponseEvent(requesting_plugin_id, plugin_id, name_, value, false, nullptr,
                                          nullptr);
}

// The service event loop reaches the process-wide proxy through its link.
namespace {
// Runs once, during static initialisation of this file. It installs both hooks on svc_router_link;
// the bool exists only to force that run.
const bool svcRouterLinkInstalled = [] {
    svc_router_link.isConnected = [] {
        ServiceRouter_Proxy* p = ServiceRouter_Proxy::getGlobal();
        return p && p->isConnected();
    };
    svc_router_link.stop = [] {
        if (ServiceRouter_Proxy* p = ServiceRouter_Proxy::getGlobal()) p->stop(nullptr);
    };
    return true;
}();
}  // namespace
