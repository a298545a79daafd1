// What the product switch table needs of the service-router client and the
// WhiteBoard client. Both clients live in a higher library; they implement
// these interfaces and install themselves through the process-wide pointer
// and hook below, so this library never includes their headers.
#pragma once

#include <cstdint>

// The service-router client.
class ServiceRouterProxyInterface {
public:
    virtual ~ServiceRouterProxyInterface() = default;
    // True when the router was reached through explicit connect options on
    // the command line; false while the program shuts down.
    virtual bool isExplicitConnect() = 0;
    // Passes an environment variable to the router (or keeps a copy to pass
    // once connected). The caller frees its texts afterwards.
    virtual void setEnvironmentVariable(const char* name, const char* value) = 0;
};

// The WhiteBoard state-service client.
class WhiteBoardInterface {
public:
    // Called on the main thread with (context, value name, value byte)
    // whenever a value of the group changes remotely.
    using ChangeCallback = void (*)(void* context, const char* name, uint8_t value);

    virtual ~WhiteBoardInterface() = default;
    virtual bool addChangeCallback(const char* group, ChangeCallback callback, void* context) = 0;
    virtual bool registerGroup(const char* group, bool register_flag, bool load_file, const char* group_file,
                               bool request_and_wait, bool quiet) = 0;
    // True without sending when the stored value already equals value.
    virtual bool setBoolValue(const char* group, const char* name, uint8_t value, bool send) = 0;
};

// The process-wide service-router client; null when no router link was set
// up.
extern ServiceRouterProxyInterface* service_router_proxy;
// Gives the process-wide WhiteBoard client, creating it unconnected the first
// time; null while no WhiteBoard client is linked into the program.
extern WhiteBoardInterface* (*whiteboard_get_hook)(void);
