// A fixture for proxy tests against the test router in its own process: the
// proxy started as the process-wide one with the router's port, and torn
// down with the service registry after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "support/test_router_process.h"
#include "support/test_support.h"

namespace kvt_test {

class ProxyAgainstTestRouter : public ::testing::Test {
protected:
    void TearDown() override
    {
        ServiceRouter_Proxy::destroyGlobal(false);
        ServiceFactory::clearRegistryForTesting();
    }
    // A proxy started against a test router with the options (null when
    // either does not start).
    ServiceRouter_Proxy* start(const std::vector<std::string>& options)
    {
        router = std::make_unique<TestRouterProcess>(KVT_TEST_ROUTER_PATH, env.path(), options);
        if (router->port() == 0) return nullptr;
        std::string prog = "prog", opt = "-connect_servicerouter", port = std::to_string(router->port());
        char* argv[] = {prog.data(), opt.data(), port.data(), nullptr};
        int argc = 3;
        if (!ServiceRouter_Proxy::createGlobal(false, &argc, argv, nullptr, false, nullptr, false, true))
            return nullptr;
        return ServiceRouter_Proxy::getGlobal();
    }
    TempDirEnv env;
    std::unique_ptr<TestRouterProcess> router;
};

}  // namespace kvt_test
