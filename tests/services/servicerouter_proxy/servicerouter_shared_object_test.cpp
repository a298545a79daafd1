// Shared-object services. Host side, against service libraries of the test
// tree: the name order of loading, the entry points, the library's refusal,
// connection ids and the map, the negotiation both ways over the in-process
// pair, a message round trip, and shutdownService at destruction. Service
// side, against a host written by hand in the test: the service table, the
// HostFuncListener in the event loop, and drive.
#include "services/servicerouter_proxy/servicerouter_shared_object.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "services/servicerouter_proxy/whiteboard.h"
#include "shared/libcxxutil/ut_idle.h"
#include "support/message_capture.h"
#include "support/test_router_process.h"
#include "support/test_support.h"

namespace {

const std::string kDir = KVT_SO_SERVICE_DIR;

// A WhiteBoard client endpoint that records the Changes it gets and, when
// asked, answers each with RequestAllChanges.
class BoardClient : public WhiteBoard_client_Impl {
public:
    ~BoardClient() override { ++destroyed; }
    std::vector<std::string> seen;
    bool answer = false;
    static int destroyed;
    void SetBoolValue(BoolValueInfo&) override {}
    void SetInt32Value(Int32ValueInfo&) override {}
    void SetStringValue(StringValueInfo&) override {}
    void SetStringListValue(StringListValueInfo&) override {}
    void DeleteEvent(const char*, const char*, int32_t) override {}
    void Changes(BoolValueInfoArray& b, Int32ValueInfoArray&, StringValueInfoArray&,
                 StringListValueInfoArray&) override
    {
        for (int32_t k = 0; k < b.length(); ++k) {
            const BoolValueInfo* v = b.element(k);
            seen.push_back(std::string(v->_group ? v->_group : "") + "/" + (v->_name ? v->_name : "") + "=" +
                           (v->_value ? "1" : "0"));
        }
        if (answer) send_RequestAllChanges(false, nullptr, nullptr);
    }
};
int BoardClient::destroyed = 0;

template <class F>
F entry(void* lib, const char* name)
{
    return reinterpret_cast<F>(dlsym(lib, name));
}

// The router's answer names a library: the connection loads it, both sides
// negotiate, and messages go both ways over the pair.
TEST(SharedObjectService, ConnectNegotiatesBothWaysAndCarriesMessages)
{
    kvt_test::MessageCapture capture;
    const std::string base = kDir + "/libkvt_so_service";
    void* lib = dlopen((base + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto shutdowns = entry<int32_t (*)()>(lib, "so_testlib_shutdowns");
    auto lastText = entry<const char* (*)()>(lib, "so_testlib_last_text");
    auto drive = entry<void (*)()>(lib, "so_testlib_drive");
    ASSERT_TRUE(shutdowns && lastText && drive);
    const int32_t shutdownsBefore = shutdowns();

    auto* conn = new SharedObjectConnection;
    auto* board = new BoardClient;
    ASSERT_TRUE(conn->connect(base.c_str(), "WhiteBoard", board));
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE(board->isNegotiated());
    EXPECT_EQ(board->getTransport(), conn->getTransport());

    // To the library and its answer back, both one-way: each stays queued
    // until the library's loop turns (it reads the host's queue, then calls
    // the host's idle function, which reads the answer).
    STPStatus status;
    board->send_RequestChangesInGroup("G", false, nullptr, &status);
    EXPECT_EQ(status.code, 0u) << status.text;
    EXPECT_STREQ(lastText(), "");
    drive();
    EXPECT_STREQ(lastText(), "RequestChangesInGroup groupname:\"G\" ");
    EXPECT_EQ(board->seen, (std::vector<std::string>{"G/roundtrip=1"}));

    // Gone from the map, and shutdownService called, when deleted.
    const uint32_t id = conn->getConnectionId();
    delete conn;
    EXPECT_EQ(SharedObjectConnection::find(id), nullptr);
    EXPECT_EQ(shutdowns(), shutdownsBefore + 1);
    drive();  // the host's idle function for a connection that is gone: nothing
    board->release();
    dlclose(lib);
}

// The router answers a request with a library: the proxy connects the
// endpoint to it and keeps the connection (peer plug-in id -1) until it
// goes; a library that cannot be set up gives the proxy's message.
TEST(SharedObjectService, ARouterAnswerNamingALibraryConnectsItThroughTheProxy)
{
    kvt_test::TempDirEnv env;
    const std::string base = kDir + "/libkvt_so_service";
    void* lib = dlopen((base + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto shutdowns = entry<int32_t (*)()>(lib, "so_testlib_shutdowns");
    auto drive = entry<void (*)()>(lib, "so_testlib_drive");
    ASSERT_TRUE(shutdowns && drive);
    for (const bool loads : {true, false}) {
        SCOPED_TRACE(loads ? "library" : "no library");
        kvt_test::TestRouterProcess router(KVT_TEST_ROUTER_PATH, env.path(),
                                           {"--shared-object", loads ? base : kDir + "/no_such_library"});
        ASSERT_NE(router.port(), 0);
        std::string prog = "prog", opt = "-connect_servicerouter", port = std::to_string(router.port());
        char* argv[] = {prog.data(), opt.data(), port.data(), nullptr};
        int argc = 3;
        ASSERT_TRUE(
            ServiceRouter_Proxy::createGlobal(false, &argc, argv, nullptr, false, nullptr, false, true));
        ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getGlobal();
        auto* board = new BoardClient;
        const int32_t shutdownsBefore = shutdowns();
        bool found = false, accepted = true;
        char* error = nullptr;
        {
            kvt_test::MessageCapture capture;
            TimeoutSTPRetryHandler retry(proxy->getRouterTransport(nullptr), 5000);
            EXPECT_EQ(proxy->requestServiceConnection("WhiteBoard", board, &found, &accepted, &retry, nullptr,
                                                      false, false, false, false, &error),
                      loads);
            EXPECT_EQ(capture.texts(), loads ? std::vector<std::string>{}
                                             : std::vector<std::string>{
                                                   "Unable to setup connection to shared object service.\n"});
        }
        EXPECT_TRUE(found);
        EXPECT_FALSE(accepted);
        EXPECT_EQ(error, nullptr);
        if (loads) {
            EXPECT_EQ(proxy->numConnections(), 1);
            EXPECT_TRUE(proxy->isClientConnection(board));
            EXPECT_EQ(proxy->pluginIdOfConnection(board), -1);
            EXPECT_TRUE(board->isNegotiated());
            STPStatus status;
            board->send_RequestChangesInGroup("S", false, nullptr, &status);
            drive();
            EXPECT_EQ(board->seen, (std::vector<std::string>{"S/roundtrip=1"}));
        } else {
            EXPECT_EQ(proxy->numConnections(), 0);
        }
        ServiceRouter_Proxy::destroyGlobal(false);
        EXPECT_EQ(shutdowns(), shutdownsBefore + (loads ? 1 : 0));
        board->release();
        router.finish();
    }
    ServiceFactory::clearRegistryForTesting();
    dlclose(lib);
}

// ---- The service side, against a host written by hand ----

// The host's end: its own output queue (read by the service when delivered
// or from the service's loop) and the service's queue, read when the
// service delivers (or, when readOnDeliver is false, only from the host's
// idle function).
struct HandHost {
    uint8_t queue[8192] = {};
    int32_t start = 0;
    int32_t length = 0;
    int32_t capacity = static_cast<int32_t>(sizeof queue);
    uint8_t* buffer = queue;
    int32_t* svcStart = nullptr;
    int32_t* svcLength = nullptr;
    int32_t* svcCapacity = nullptr;
    uint8_t** svcBuffer = nullptr;
    STPDeliverFunction svcDeliver = nullptr;
    uint32_t svcCookie = 0;
    uint32_t sequence = 0;
    bool readOnDeliver = true;
    int idleCalls = 0;
    uint32_t idleCookie = 0;
    std::vector<std::pair<uint32_t, std::string>> received;  // kind, text

    static uint32_t word(const uint8_t* p)
    {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    // Queues a text packet from the host (RN 1) to the service (RN 2).
    void queueText(uint32_t kind, uint32_t id, const std::string& text)
    {
        const uint32_t bodyLength = static_cast<uint32_t>(text.size() + 1);
        auto put = [&](uint32_t w) {
            for (int i = 0; i < 4; ++i) queue[start + length++] = static_cast<uint8_t>(w >> (8 * i));
        };
        for (uint32_t w : {44u, bodyLength, 1u, 2u, ++sequence, 0u, kind, id, 2u, 0u, 0u}) put(w);
        std::memcpy(queue + start + length, text.c_str(), bodyLength);
        length += static_cast<int32_t>(bodyLength);
        while (length % 4) queue[start + length++] = 0;
    }
    void send(uint32_t kind, uint32_t id, const std::string& text)
    {
        queueText(kind, id, text);
        svcDeliver(svcCookie);
    }
    void readService()
    {
        if (!svcBuffer || !*svcBuffer || !svcLength) return;
        const uint8_t* p = *svcBuffer + *svcStart;
        const uint32_t n = static_cast<uint32_t>(*svcLength);
        for (uint32_t off = 0; n - off >= 44;) {
            const uint32_t h = word(p + off), b = word(p + off + 4);
            if (h < 44 || b > n - off - h) break;
            const char* body = reinterpret_cast<const char*>(p + off + h);
            received.emplace_back(word(p + off + 24), std::string(body, strnlen(body, b)));
            off += (h + b + 3) & ~3u;
        }
        *svcStart = 0;
        *svcLength = 0;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& r : received) out.push_back(r.second);
        return out;
    }
};

HandHost* theHost = nullptr;

void handHostDeliver(uint32_t)
{
    if (theHost && theHost->readOnDeliver) theHost->readService();
}

void handHostIdle(uint32_t cookie)
{
    if (!theHost) return;
    ++theHost->idleCalls;
    theHost->idleCookie = cookie;
    theHost->readService();
}

class BoardFactory : public ServiceFactory {
public:
    BoardFactory(const char* name, bool refuse) : ServiceFactory(name, -1, true), refuse_(refuse) {}
    STPSpecClass* createService(STPTransport* transport, uint32_t serviceRN, uint32_t remoteRN) override
    {
        if (refuse_) return nullptr;
        auto* c = new BoardClient;
        c->setTransport(transport, serviceRN, remoteRN, 0);
        rns = {serviceRN, remoteRN};
        return c;
    }
    std::pair<uint32_t, uint32_t> rns;

private:
    bool refuse_;
};

// The socket listeners in the loop (holes left out).
int32_t liveSockets(IdleNotifier* loop)
{
    int32_t n = 0;
    for (int32_t i = 0; i < loop->socketCount(); ++i)
        if (loop->socketAt(i)) ++n;
    return n;
}

class SharedObjectServiceSide : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceFactory::clearRegistryForTesting();
        theHost = &host;
    }
    void TearDown() override
    {
        theHost = nullptr;
        ServiceRouter_Proxy::destroyGlobal(false);
        ServiceFactory::clearRegistryForTesting();
    }
    int32_t initialize(const char* name)
    {
        return SharedObjectServiceTable::initialize(name, &host.start, &host.length, &host.capacity,
                                                    &host.buffer, handHostDeliver, 5, &host.svcStart,
                                                    &host.svcLength, &host.svcCapacity, &host.svcBuffer,
                                                    &host.svcDeliver, &host.svcCookie, handHostIdle, 77);
    }
    HandHost host;
};

TEST_F(SharedObjectServiceSide, InitializeRefusesWithoutAFactoryOfThatName)
{
    const int32_t before = SharedObjectServiceTable::count();
    EXPECT_EQ(initialize("Board"), -1);  // no factory ever registered
    BoardFactory board("Board", false);
    BoardFactory refusing("Refusing", true);
    EXPECT_EQ(initialize("board"), -1);  // names compared exactly
    EXPECT_EQ(initialize("Refusing"), -1);
    EXPECT_EQ(SharedObjectServiceTable::count(), before);
    EXPECT_FALSE(SharedObjectServiceTable::shutdown(-1));
    EXPECT_EQ(SharedObjectServiceTable::endpoint(-1), nullptr);
    EXPECT_EQ(SharedObjectServiceTable::transport(-1), nullptr);
    SharedObjectServiceTable::drive(-1);
}

TEST_F(SharedObjectServiceSide, ServiceNegotiatesAndRunsFromTheLoopAndFromDrive)
{
    BoardFactory factory("Board", false);
    IdleNotifier* loop = IdleNotifier::get();
    const int32_t listenersBefore = liveSockets(loop);
    const int32_t before = SharedObjectServiceTable::count();
    const int destroyedBefore = BoardClient::destroyed;
    const int32_t id = initialize("Board");
    ASSERT_GT(id, 0);
    EXPECT_EQ(factory.rns, (std::pair<uint32_t, uint32_t>{2, 1}));
    EXPECT_EQ(SharedObjectServiceTable::count(), before + 1);
    auto* board = static_cast<BoardClient*>(SharedObjectServiceTable::endpoint(id));
    ASSERT_NE(board, nullptr);
    STPTransport* t = SharedObjectServiceTable::transport(id);
    ASSERT_EQ(t, board->getTransport());
    EXPECT_EQ(board->getRefCount(), 1);
    EXPECT_EQ(t->getRefCount(), 2);
    EXPECT_EQ(liveSockets(loop), listenersBefore + 1);
    ASSERT_NE(host.svcDeliver, nullptr);

    // Negotiation both ways: the service's arrives at once, the host's
    // (its receive list) through the service's deliverer.
    STPStatus status;
    board->sendNegotiate(true, nullptr, &status);
    EXPECT_EQ(status.code, 0u);
    ASSERT_EQ(host.received.size(), 1u);
    EXPECT_EQ(host.received[0].first, 12u);
    host.send(12, 1,
              "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(0x1 )[ { id:0x0 "
              "name:RequestAllChanges flags:0x2  }  ] ");
    EXPECT_TRUE(board->isNegotiated());

    // A message the host queues without delivering is read in the
    // service's next loop turn, after the host's idle function.
    const std::string changes =
        "Changes bool_info_array:{ _count:0x1 _info:(0x1 )[ { _group:\"G\" _name:\"a\" _value:0x1  } ] } "
        "int32_info_array:{ _count:0x0 _info:(0x0 )[  ] } string_info_array:{ _count:0x0 _info:(0x0 )[  ] } "
        "stringlist_info_array:{ _count:0x0 _info:(0x0 )[  ] } ";
    host.queueText(14, 0xFFFFFFFFu, changes);
    loop->notifySocketActivity(0, true, false);
    EXPECT_GE(host.idleCalls, 1);
    EXPECT_EQ(host.idleCookie, 77u);
    EXPECT_EQ(board->seen, (std::vector<std::string>{"G/a=1"}));

    // drive: the queued message is handled; the answer it leaves queued
    // (this host reads only from its idle function) makes drive call the
    // host's idle function, which reads it.
    board->answer = true;
    host.readOnDeliver = false;
    host.idleCalls = 0;
    host.received.clear();
    host.queueText(14, 0xFFFFFFFFu, changes);
    SharedObjectServiceTable::drive(id);
    EXPECT_EQ(board->seen.size(), 2u);
    EXPECT_EQ(host.idleCalls, 1);
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"RequestAllChanges "}));
    // Nothing queued by the host: drive does nothing.
    SharedObjectServiceTable::drive(id);
    EXPECT_EQ(host.idleCalls, 1);

    // A second service gets the next id; shutdown deletes the record, the
    // listener leaves the loop and the endpoint goes.
    const int32_t second = initialize("Board");
    EXPECT_EQ(second, id + 1);
    EXPECT_TRUE(SharedObjectServiceTable::shutdown(second));
    EXPECT_TRUE(SharedObjectServiceTable::shutdown(id));
    EXPECT_FALSE(SharedObjectServiceTable::shutdown(id));
    EXPECT_EQ(SharedObjectServiceTable::endpoint(id), nullptr);
    EXPECT_EQ(SharedObjectServiceTable::count(), before);
    EXPECT_EQ(liveSockets(loop), listenersBefore);
    EXPECT_EQ(BoardClient::destroyed, destroyedBefore + 2);
}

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
    const int32_t shutdownsBefore = shutdowns();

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
    EXPECT_EQ(shutdowns(), shutdownsBefore + 2);  // the refused one was found too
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
