// Service factories and their registry.
#include "services/servicerouter_proxy/servicerouter_factory.h"

#include <algorithm>
#include <cstring>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

namespace {

// Created on first use by the first factory constructed with enter set. A factory leaves it only
// in its destructor. clearRegistryForTesting deletes the vector but not the factories in it.
std::vector<ServiceFactory*>* factoryRegistry = nullptr;
// Shared by all factories. makeService sets it on the first non-null endpoint, and only
// clearRegistryForTesting resets it.
bool serviceCreated = false;

}  // namespace

ServiceFactory::ServiceFactory(const char* serviceName_, int32_t maxInstances_, bool enter)
    : serviceName(gen_strdup(serviceName_)), maxInstances(maxInstances_)
{
    (void)ServiceRouter_Proxy::getOrCreateGlobal();
    if (enter) {
        if (!factoryRegistry) factoryRegistry = new std::vector<ServiceFactory*>();
        factoryRegistry->push_back(this);
    }
}

// This constructor never enters factoryRegistry, so findByName does not find such a factory. A
// null proxy leaves the factory unregistered.
ServiceFactory::ServiceFactory(ServiceRouter_Proxy* proxy, const char* serviceName_, int32_t maxInstances_)
    : serviceName(gen_strdup(serviceName_)), maxInstances(maxInstances_)
{
    if (proxy) (void)proxy->registerServiceFactory(this, nullptr);
}

ServiceFactory::~ServiceFactory()
{
    if (factoryRegistry) {
        // Removes only the first matching entry. A destructor running after
        // clearRegistryForTesting finds no registry and skips this step.
        auto it = std::find(factoryRegistry->begin(), factoryRegistry->end(), this);
        if (it != factoryRegistry->end()) factoryRegistry->erase(it);
    }
    gen_free_hook(serviceName);
}

bool ServiceFactory::canCreate(STPTransport*, uint32_t, uint32_t)
{
    // -1 means no limit. instanceCount is not changed in this file. Example: maxInstances 2 and
    // instanceCount 2 gives false.
    return maxInstances == -1 || instanceCount < maxInstances;
}

void ServiceFactory::connectionSettled(STPSpecClass*) {}

STPSpecClass* ServiceFactory::makeService(STPTransport* transport, uint32_t serviceRN, uint32_t remoteRN)
{
    if (!canCreate(transport, serviceRN, remoteRN)) return nullptr;
    STPSpecClass* endpoint = createService(transport, serviceRN, remoteRN);
    if (endpoint) {
        // Both flags are set only when an endpoint comes back. A refusal from canCreate, or a null
        // from createService, leaves them as they were.
        createdService = true;
        serviceCreated = true;
    }
    return endpoint;
}

std::vector<ServiceFactory*>* ServiceFactory::registry()
{
    return factoryRegistry;
}

ServiceFactory* ServiceFactory::findByName(const char* name)
{
    // A null name returns null before any strcmp.
    if (!factoryRegistry || !name) return nullptr;
    for (ServiceFactory* f : *factoryRegistry)
        if (f->serviceName && !strcmp(f->serviceName, name)) return f;
    return nullptr;
}

bool ServiceFactory::anyServiceCreated()
{
    return serviceCreated;
}

void ServiceFactory::clearRegistryForTesting()
{
    delete factoryRegistry;
    factoryRegistry = nullptr;
    serviceCreated = false;
}
