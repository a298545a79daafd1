// Service factories: named creators of the service endpoints that this
// process offers through the service router, and the process-wide registry
// of them. The router proxy announces each factory's name and gives the
// factory every client that the router sends for its service.
#pragma once

#include <cstdint>
#include <vector>

class STPSpecClass;
class STPTransport;
class ServiceRouter_Proxy;

class ServiceFactory {
public:
    // Copies the name; creates the global proxy when there is none yet;
    // enter: appends the factory to the registry.
    ServiceFactory(const char* serviceName, int32_t maxInstances, bool enter);
    // Copies the name and registers the factory with the proxy.
    ServiceFactory(ServiceRouter_Proxy* proxy, const char* serviceName, int32_t maxInstances);
    virtual ~ServiceFactory();
    ServiceFactory(const ServiceFactory&) = delete;
    ServiceFactory& operator=(const ServiceFactory&) = delete;

    // True when there is no limit or the limit is not reached.
    virtual bool canCreate(STPTransport* transport, uint32_t serviceRN, uint32_t remoteRN);
    // A new endpoint for one client, or null.
    virtual STPSpecClass* createService(STPTransport* transport, uint32_t serviceRN, uint32_t remoteRN) = 0;
    // A served connection has finished its negotiation or gone down before.
    virtual void connectionSettled(STPSpecClass* endpoint);

    // canCreate, then createService; a result marks the factory and the
    // process as having created a service.
    STPSpecClass* makeService(STPTransport* transport, uint32_t serviceRN, uint32_t remoteRN);

    const char* getServiceName() const { return serviceName; }
    int32_t getInstanceCount() const { return instanceCount; }
    bool hasCreatedService() const { return createdService; }

    // The process-wide registry (null until a factory enters it).
    static std::vector<ServiceFactory*>* registry();
    // The first registered factory of that name, or null.
    static ServiceFactory* findByName(const char* name);
    // Whether any factory has created a service object.
    static bool anyServiceCreated();
    // Empties the registry (tests).
    static void clearRegistryForTesting();

protected:
    char* serviceName = nullptr;
    int32_t maxInstances = -1;
    int32_t instanceCount = 0;
    bool createdService = false;
};
