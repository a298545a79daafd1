// Shared-object services, host side, against service libraries of the test
// tree: the name order of loading, the entry points, the library's refusal,
// connection ids and the map, the negotiation handed over the in-process
// pair, and shutdownService at destruction.
#include "services/servicerouter_proxy/servicerouter_shared_object.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "services/servicerouter_proxy/whiteboard.h"
#include "support/message_capture.h"

namespace {

const std::string kDir = KVT_SO_SERVICE_DIR;

TEST(SharedObjectService, LoadingEntriesIdsAndShutdown)
{
    kvt_test::MessageCapture capture;
    const std::string base = kDir + "/libkvt_so_service";

    // Found through the ".so" fallback; the library gets the host's
    // negotiation (a control packet, kind 12) and refuses to negotiate.
    auto* first = new SharedObjectConnection;
    WhiteBoard* endpoint = new WhiteBoard;
    EXPECT_FALSE(first->connect(base.c_str(), "svc", endpoint));
    EXPECT_EQ(std::string(first->getLibraryName()), base + ".so");
    const uint32_t firstId = first->getConnectionId();
    EXPECT_EQ(SharedObjectConnection::find(firstId), first);
    void* lib = dlopen((base + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto firstKind = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "so_testlib_first_kind"));
    auto shutdowns = reinterpret_cast<int32_t (*)()>(dlsym(lib, "so_testlib_shutdowns"));
    ASSERT_TRUE(firstKind && shutdowns);
    EXPECT_EQ(firstKind(), 12u);
    EXPECT_EQ(shutdowns(), 0);

    // Refused by the library: the message, and the entry stays until the
    // object is deleted; the next connection takes the next id.
    auto* second = new SharedObjectConnection;
    EXPECT_FALSE(second->connect(base.c_str(), "refuse", endpoint));
    EXPECT_EQ(second->getConnectionId(), firstId + 1);
    EXPECT_EQ(SharedObjectConnection::find(firstId + 1), second);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Unable to get handle to shared object transport.\n"}));
    delete second;
    EXPECT_EQ(SharedObjectConnection::find(firstId + 1), nullptr);

    delete first;
    EXPECT_EQ(shutdowns(), 2);  // the refused one was found too
    EXPECT_EQ(SharedObjectConnection::find(firstId), nullptr);
    SharedObjectConnection::hostIdle(firstId);  // unknown id: nothing

    // A library without driveIdle is refused although it is never called;
    // a name that loads under no form gives false without a message.
    capture.clear();
    auto* third = new SharedObjectConnection;
    EXPECT_FALSE(third->connect((kDir + "/libkvt_so_service_nodrive").c_str(), "svc", endpoint));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Failed to get pointer to driveIdle function.\n"}));
    delete third;
    capture.clear();
    auto* fourth = new SharedObjectConnection;
    EXPECT_FALSE(fourth->connect((kDir + "/no_such_library").c_str(), "svc", endpoint));
    EXPECT_TRUE(capture.texts().empty());
    delete fourth;
    endpoint->release();
    dlclose(lib);
}

}  // namespace
