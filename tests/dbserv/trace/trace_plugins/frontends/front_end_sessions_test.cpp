// Whole sessions of both front ends, from their set-up to their end: each
// owns its decoder, and nothing of a session is left once the front end has
// gone (under the address sanitizer, a leak check in the child proves it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "capture/transcript.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_idle.h"
#include "support/raw_trace_segment.h"
#include "support/test_support.h"
#include "trace_server_peer.h"

#if defined(__SANITIZE_ADDRESS__)
#define KVT_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT_LEAK_CHECK 1
#endif
#endif
#ifdef KVT_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Nonzero when memory of the child is no longer reachable (only where the
// leak checker is built in).
int leaksFound()
{
#ifdef KVT_LEAK_CHECK
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

std::string initFile(const std::string& output)
{
    TraceConfigItems items;
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", output.c_str(), false);
    char* options = items.toJSONText();
    std::string text =
        "{\"exec_name\":\"app.elf\",\"init_data\":{\"arch\":48,\"core_num\":1},\"config_data\":{\"tgt_"
        "options\":" +
        std::string(options) + "},\"app_info\":{}}";
    gen_free_hook(options);
    return text;
}

// A Decode of the segment; cookie is the start cookie's text (none when empty).
std::string decodeLine(uint32_t key, bool first, bool last, const char* cookie)
{
    stm_test::DecodeMessage d;
    d.shmKey = key;
    d.numPackets = 128;
    d.maxPackets = 256;
    d.firstChunk = first;
    d.lastChunk = last;
    d.startCookie = cookie;
    return stm_test::decodeMessageLine(d);
}

// The direct front end from its init file to its end, with decodes that
// succeed, one whose request fails and one with a cookie that is not JSON.
void directSession(const kvt_test::TempDirEnv& env)
{
    kvt_test::writeFile(env.file("init.json"), initFile(env.file("stm.bin")));
    std::unique_ptr<TracePluginDirect> front(
        TracePluginDirect::createFromInitFile(env.file("init.json").c_str()));
    if (!front) throw std::runtime_error("no direct front end");
    kvt_test::RawTraceSegment raw(0x1000);  // zeros: idle frames decode to nothing
    const std::string input =
        decodeLine(raw.key(), true, false, "") + decodeLine(raw.key() ^ 0x00FF0000u, false, false, "") +
        decodeLine(raw.key(), false, false, "{x") + decodeLine(raw.key(), false, true, "") +
        "{\"msg\":\"ShmDone\",\"shm_key\":1}\n" + "{\"msg\":\"AppInfoUpdated\",\"app_info\":{}}\n";
    (void)front->feedInput(input.data(), static_cast<int32_t>(input.size()));
}

// A retry handler whose wait also serves the other transport.
class BothSides : public STPRetryHandler {
public:
    BothSides(STPTransport* own, STPTransport* other) : STPRetryHandler(own, 1005000), other_(other) {}
    void wait() override
    {
        other_->serviceOnce(5, nullptr);
        STPRetryHandler::wait();
    }

private:
    STPTransport* other_;
};

// The service front end of one connection from its creation to its end:
// Initialize, Configure, decodes answered at timer turns, a second
// Initialize that replaces the decoder while a decode waits, and the end
// of the connection with a decode still waiting.
void serviceSession()
{
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    for (int fd : fds) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto* pluginSide = new STPTransport();
    auto* serverSide = new STPTransport();
    pluginSide->bindFD(fds[0], nullptr);
    serverSide->bindFD(fds[1], nullptr);
    auto* front = new TracePluginSTP(pluginSide, 1, 2);
    front->skipNegotiation();
    auto* server = new TracePlugin_traceserver_Impl;
    server->setTransport(serverSide, 2, 1, 0);
    server->skipNegotiation();
    auto pump = [&] {
        for (int i = 0; i < 20; ++i) {
            serverSide->serviceOnce(2, nullptr);
            pluginSide->serviceOnce(2, nullptr);
        }
    };
    auto initialize = [&] {
        BothSides retry(serverSide, pluginSide);
        TracePluginInitialize m;
        m.init_data.arch = 48;
        STPStatus status;
        (void)server->send_Initialize(m, &retry, &status);
        BothSides retry2(serverSide, pluginSide);
        TracePluginConfigure c;
        (void)server->send_Configure(c, &retry2, &status);
    };
    kvt_test::RawTraceSegment raw(0x1000);  // zeros: idle frames decode to nothing
    auto decode = [&](uint32_t key, bool last) {
        TracePluginDecode m;
        m.request.shm_key = key;
        m.request.num_packets = 128;
        m.request.max_packets = 256;
        m.request.first_chunk = true;
        m.request.last_chunk = last;
        m.request.start_cookie = const_cast<char*>(last ? "{x" : nullptr);
        STPStatus status;
        server->send_Decode(m, false, &status);
        m.request.start_cookie = nullptr;
        pump();
    };
    initialize();
    decode(raw.key(), false);
    decode(raw.key() ^ 0x00FF0000u, false);
    decode(raw.key(), true);
    IdleNotifier::get()->notifyTimers(false);
    pump();
    decode(raw.key(), false);
    initialize();  // the waiting decode goes with the old decoder
    decode(raw.key(), false);
    front->setTransport(nullptr, 0, 0, 0);
    front->release();  // the waiting decode goes with the front end
    server->setTransport(nullptr, 0, 0, 0);
    server->release();
    pluginSide->release();
    serverSide->release();
    IdleNotifier::get()->notifyTimers(false);
}

class DestroyedFlag : public TracePlugin {
public:
    explicit DestroyedFlag(bool* destroyed) : TracePlugin(nullptr, nullptr), destroyed_(destroyed) {}
    ~DestroyedFlag() override { *destroyed_ = true; }
    const char* getArchName() override { return "Flag"; }
    const char* getInfoString() override { return "flag"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, struct DecodeResponse*) override {}

private:
    bool* destroyed_;
};

}  // namespace

TEST(FrontEndSessions, EachFrontEndDestroysItsDecoder)
{
    bool destroyed = false;
    auto* front = new TracePluginDirect;
    front->setPlugin(std::make_unique<DestroyedFlag>(&destroyed));
    EXPECT_EQ(tracePluginCurrent(), front->getDecoder());
    delete front;
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(tracePluginCurrent(), nullptr);
}

TEST(FrontEndSessions, BothWholeSessionsLeaveNothingBehind)
{
    kvt_test::TempDirEnv env;
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        directSession(env);
        serviceSession();
        if (tracePluginCurrent() != nullptr) return 2;
        return leaksFound() ? 3 : 0;
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The sessions ran: the direct one answered each of its four decodes.
    size_t responses = 0;
    for (size_t at = r.out.find("DecodeResponse"); at != std::string::npos;
         at = r.out.find("DecodeResponse", at + 1))
        ++responses;
    EXPECT_EQ(responses, 4u) << r.out;
}
