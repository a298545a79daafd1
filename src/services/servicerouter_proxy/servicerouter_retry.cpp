// Connection retry handlers and the negotiator.
#include "services/servicerouter_proxy/servicerouter_retry.h"

#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/genout.h"
#include "shared/varne.h"

ServiceConnRetryHandler::ServiceConnRetryHandler(STPSpecClass* endpoint, uint32_t ms,
                                                 ServiceRouter_Proxy* proxy)
    : STPRetryHandler(proxy && proxy->isTransportUp() ? proxy->getTransport() : nullptr,
                      static_cast<int32_t>(ms + 1000000u)),
      endpoint_(endpoint)
{
}

ServiceConnRetryHandler::ServiceConnRetryHandler(STPSpecClass* endpoint, uint32_t ms, STPTransport* transport)
    : STPRetryHandler(transport, static_cast<int32_t>(ms + 1000000u)), endpoint_(endpoint)
{
}

bool ServiceConnRetryHandler::retryOp()
{
    if (endpoint_ && endpoint_->isDisconnected()) {
        VARNE_LogString("retryOp", "bool ServiceConnRetryHandler::retryOp(): Connection down");
        return false;
    }
    return STPRetryHandler::retryOp();
}

IdleConnRetryHandler::IdleConnRetryHandler(STPSpecClass* endpoint, uint32_t ms, uint32_t step)
    : TimeoutSTPRetryHandler(endpoint ? endpoint->getTransport() : nullptr, ms),
      step_(step),
      endpoint_(endpoint)
{
}

bool IdleConnRetryHandler::retryOp()
{
    if (endpoint_ && endpoint_->isDisconnected()) {
        VARNE_LogString("retryOp", "bool IdleConnRetryHandler::retryOp(): Connection down");
        return false;
    }
    return STPRetryHandler::retryOp();
}

void IdleConnRetryHandler::wait()
{
    IdleNotifier* notifier = IdleNotifier::get();
    if (!notifier) return;
    notifier->notifyIdle(false);
    notifier->notifyTimers(true);
    notifier->notifySocketActivity(static_cast<int32_t>(step_), true, true);
}

Negotiator::Negotiator(ServiceRouter_Proxy* proxy) : proxy_(proxy) {}

Negotiator::~Negotiator()
{
    unregisterIdler();
    for (Entry& e : pending_)
        if (e.endpoint) e.endpoint->release();
    pending_.clear();
}

void Negotiator::registerIdler()
{
    if (registered_) return;
    if (IdleNotifier* notifier = IdleNotifier::get()) {
        notifier->addIdler(this);
        registered_ = true;
    }
}

void Negotiator::unregisterIdler()
{
    if (!registered_) return;
    if (IdleNotifier* notifier = IdleNotifier::get()) notifier->removeIdler(this);
    registered_ = false;
}

void Negotiator::add(STPSpecClass* endpoint, uint32_t pluginId, ServiceFactory* factory)
{
    if (live_ == 0) registerIdler();
    STPStatus status;
    endpoint->sendNegotiate(false, nullptr, &status);
    if (status.code == 0) {
        pending_.push_back(Entry{endpoint, pluginId, factory});
        ++live_;
        added_ = true;
        return;
    }
    gen_warning("failed to negotiate - %s\n", status.text);
    // The caller's reference is not kept by anyone: give it back.
    endpoint->release();
}

void Negotiator::idle(IdleNotifier*)
{
    // Entries are taken one at a time and looked up again after each step:
    // a hook may run handlers that add entries or settle them (a nested
    // pass). A settled entry is marked before its hooks run.
    //
    // An entry settles only once its endpoint is negotiated or down: while
    // no endpoint's state has changed and no entry has come since the last
    // outermost pass began, that pass has settled every entry that can be
    // settled, and this one would find none (a pass of thousands of
    // connections still negotiating then costs nothing per turn). A nested
    // pass always looks, and so does a pass with no live entry, which
    // takes the negotiator off the loop.
    const uint64_t changes = STPSpecClass::stateChanges();
    if (depth_ == 0) {
        if (live_ > 0 && !added_ && changes == changesAtPass_) return;
        added_ = false;
        changesAtPass_ = changes;
    }
    ++depth_;
    for (size_t i = 0; i < pending_.size(); ++i) {
        const Entry e = pending_[i];
        if (!e.endpoint) continue;
        if (e.endpoint->isDisconnected()) {
            pending_[i].endpoint = nullptr;
            --live_;
            if (e.factory) e.factory->connectionSettled(e.endpoint);
            // The router may already have dropped the record.
            delete proxy_->takeSetupRecord(e.endpoint);
            e.endpoint->release();
            proxy_->noteServedConnection(false);
            continue;
        }
        if (e.endpoint->isNegotiated()) {
            pending_[i].endpoint = nullptr;
            --live_;
            ServiceConnectionRecord* record = proxy_->takeSetupRecord(e.endpoint);
            if (e.factory) e.factory->connectionSettled(e.endpoint);
            if (record) {
                if (!e.endpoint->isDisconnected())
                    proxy_->addEstablished(record);
                else
                    delete record;
            }
            e.endpoint->release();
            proxy_->noteServedConnection(true);
        }
    }
    if (--depth_ == 0) std::erase_if(pending_, [](const Entry& e) { return !e.endpoint; });
    if (live_ == 0) unregisterIdler();
}
