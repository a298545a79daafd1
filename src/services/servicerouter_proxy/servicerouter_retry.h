// Policies between the router proxy or a service object and the transport:
// two retry handlers for blocking calls on one service connection, which
// stop as soon as that connection is down, and the Negotiator, an idle
// callback that finishes the interface negotiation of newly accepted
// service connections without blocking the proxy.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/stp_transport/stp_transport.h"

class STPSpecClass;
class ServiceFactory;
class ServiceRouter_Proxy;

// Services only the transport; stops once its endpoint is disconnected.
class ServiceConnRetryHandler : public STPRetryHandler {
public:
    // The transport of the proxy's router link (none while it has none).
    ServiceConnRetryHandler(STPSpecClass* endpoint, uint32_t ms, ServiceRouter_Proxy* proxy);
    ServiceConnRetryHandler(STPSpecClass* endpoint, uint32_t ms, STPTransport* transport);
    [[nodiscard]] bool retryOp() override;

private:
    STPSpecClass* endpoint_ = nullptr;  // not referenced
};

// Turns the whole event loop in each wait step (at most step ms of socket
// waiting), so that timers, other connections and idle callbacks go on
// while a long call waits; stops once its endpoint is disconnected.
class IdleConnRetryHandler : public TimeoutSTPRetryHandler {
public:
    IdleConnRetryHandler(STPSpecClass* endpoint, uint32_t ms, uint32_t step);
    [[nodiscard]] bool retryOp() override;
    void endOp() override {}
    void wait() override;
    bool auxQuery() override { return false; }

private:
    uint32_t step_ = 0;
    STPSpecClass* endpoint_ = nullptr;  // not referenced; may be null
};

// Finishes the negotiation of served connections from the idle loop.
class Negotiator : public Idler {
public:
    explicit Negotiator(ServiceRouter_Proxy* proxy);
    ~Negotiator() override;
    Negotiator(const Negotiator&) = delete;
    Negotiator& operator=(const Negotiator&) = delete;

    // Starts the negotiation of a new connection; takes over the caller's
    // reference on the endpoint when the negotiation message went out.
    void add(STPSpecClass* endpoint, uint32_t pluginId, ServiceFactory* factory);
    void idle(IdleNotifier* notifier) override;
    bool wantsIdle() override { return false; }

    int32_t pendingCount() const { return live_; }
    bool isRegistered() const { return registered_; }

private:
    // An entry whose connection has settled keeps its place with a null
    // endpoint until the outermost pass ends, so that settling thousands of
    // connections in one pass moves no entry per connection.
    struct Entry {
        STPSpecClass* endpoint;
        uint32_t pluginId;
        ServiceFactory* factory;
    };
    void registerIdler();
    void unregisterIdler();

    ServiceRouter_Proxy* proxy_ = nullptr;
    std::vector<Entry> pending_;
    int32_t live_ = 0;   // entries with an endpoint
    int32_t depth_ = 0;  // passes of idle() in progress (a hook may turn the loop)
    // STPSpecClass::stateChanges when the last outermost pass began, and
    // whether an entry has come since.
    uint64_t changesAtPass_ = 0;
    bool added_ = false;
    bool registered_ = false;
};
