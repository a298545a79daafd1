// The service front end against the trace server's side of the protocol on
// a socket pair, both ends served by this thread.
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/traceconfigitems.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_idle.h"
#include "support/message_capture.h"
#include "support/raw_trace_segment.h"
#include "support/test_support.h"
#include "trace_server_peer.h"

namespace {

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

// A front end that can run event-loop timer turns from inside its own
// DecodeResponse, as a blocking send does, and records how deep decodes
// nest.
class ProbeFront : public TracePluginSTP {
public:
    using TracePluginSTP::TracePluginSTP;
    void sendDecodeResponse(struct DecodeResponse* r) override
    {
        ++depth;
        maxDepth = depth > maxDepth ? depth : maxDepth;
        keys.push_back(r->shm_key);
        if (log) log->push_back(name + std::to_string(r->stop_reason));
        TracePluginSTP::sendDecodeResponse(r);
        if (turnInsideSend) IdleNotifier::get()->notifyTimers(false);
        if (insideSend) insideSend();
        --depth;
    }
    // A message raised while a text is sent to the trace server.
    void PrintToCommandPane(bool error, const char* text) override
    {
        panes.push_back(text ? text : "");
        if (warnInsidePane) gen_warning("raised inside the send");
        TracePluginSTP::PrintToCommandPane(error, text);
    }
    std::vector<std::string> panes;
    bool warnInsidePane = false;
    int depth = 0;
    int maxDepth = 0;
    bool turnInsideSend = false;
    // Run inside each DecodeResponse, as a handler of a loop turn would be.
    std::function<void()> insideSend;
    std::vector<uint32_t> keys;
    // Where set, each DecodeResponse adds the name and its stop reason.
    std::vector<std::string>* log = nullptr;
    std::string name;
};

// One connection: the front end and the trace server's side on a socket
// pair.
struct Link {
    STPTransport* pluginSide = nullptr;
    STPTransport* serverSide = nullptr;
    ProbeFront* front = nullptr;
    TracePlugin_traceserver_Impl* server = nullptr;

    void open()
    {
        int fds[2] = {-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        for (int fd : fds) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        pluginSide = new STPTransport();
        serverSide = new STPTransport();
        pluginSide->bindFD(fds[0], nullptr);
        serverSide->bindFD(fds[1], nullptr);
        front = new ProbeFront(pluginSide, 1, 2);
        front->skipNegotiation();
        server = new TracePlugin_traceserver_Impl;
        server->setTransport(serverSide, 2, 1, 0);
        server->skipNegotiation();
    }
    void close()
    {
        if (front) {
            front->setTransport(nullptr, 0, 0, 0);
            front->release();
            front = nullptr;
        }
        if (server) {
            server->setTransport(nullptr, 0, 0, 0);
            server->release();
            server = nullptr;
        }
        if (pluginSide) pluginSide->release();
        if (serverSide) serverSide->release();
        pluginSide = serverSide = nullptr;
    }
    void pump()
    {
        for (int i = 0; i < 20; ++i) {
            serverSide->serviceOnce(2, nullptr);
            pluginSide->serviceOnce(2, nullptr);
        }
    }
    uint32_t initialize(int32_t arch, std::string* archName = nullptr, uint32_t core = 0)
    {
        BothSides retry(serverSide, pluginSide);
        TracePluginInitialize m;
        m.init_data.arch = arch;
        m.init_data.core_num = core;
        STPStatus status;
        EXPECT_TRUE(server->send_Initialize(m, &retry, &status)) << status.text;
        if (archName) *archName = m.arch_name ? m.arch_name : "(null)";
        return m.result;
    }
    uint32_t configure(TraceConfigItems& items, std::string* info = nullptr)
    {
        BothSides retry(serverSide, pluginSide);
        TracePluginConfigure m;
        m.tgt_options_in = items;
        STPStatus status;
        EXPECT_TRUE(server->send_Configure(m, &retry, &status)) << status.text;
        if (info) *info = m.info_string ? m.info_string : "(null)";
        return m.result;
    }
    void decode(uint32_t key, uint32_t offset, uint32_t count, uint32_t max, bool last = true)
    {
        TracePluginDecode m;
        m.request.shm_key = key;
        m.request.packet_offset = offset;
        m.request.num_packets = count;
        m.request.max_packets = max;
        m.request.first_chunk = true;
        m.request.last_chunk = last;
        STPStatus status;
        server->send_Decode(m, false, &status);
        pump();
    }
};

class ServiceFront : public ::testing::Test {
protected:
    void SetUp() override
    {
        Link link;
        link.open();
        pluginSide = link.pluginSide;
        serverSide = link.serverSide;
        front = link.front;
        server = link.server;
    }
    void TearDown() override
    {
        Link link{pluginSide, serverSide, front, server};
        link.close();
    }
    Link primary() const { return Link{pluginSide, serverSide, front, server}; }
    void pump() { primary().pump(); }
    uint32_t initialize(int32_t arch, std::string* archName = nullptr, uint32_t core = 0)
    {
        return primary().initialize(arch, archName, core);
    }
    uint32_t configure(TraceConfigItems& items, std::string* info = nullptr)
    {
        return primary().configure(items, info);
    }
    void decode(uint32_t key, uint32_t offset, uint32_t count, uint32_t max, bool last = true)
    {
        primary().decode(key, offset, count, max, last);
    }
    std::vector<TracePlugin_traceserver_Impl::Received> responses() const
    {
        std::vector<TracePlugin_traceserver_Impl::Received> out;
        for (const auto& r : server->received)
            if (r.name == "DecodeResponse") out.push_back(r);
        return out;
    }

    STPTransport* pluginSide = nullptr;
    STPTransport* serverSide = nullptr;
    ProbeFront* front = nullptr;
    TracePlugin_traceserver_Impl* server = nullptr;
};

TEST_F(ServiceFront, InitializeMakesOneDecoderPerArchitectureAndReplacesTheOld)
{
    std::string name;
    EXPECT_EQ(initialize(48, &name), 1u);
    EXPECT_EQ(name, "STM");
    TracePlugin* first = front->getDecoder();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->client, static_cast<TracePluginInterface*>(front));

    EXPECT_EQ(initialize(48, &name), 1u);
    EXPECT_EQ(name, "STM");
    ASSERT_NE(front->getDecoder(), nullptr);

    // Another architecture: no decoder, result 0, the name stays null, and
    // a later AppInfoUpdated has no plug-in information.
    EXPECT_EQ(initialize(47, &name), 0u);
    EXPECT_EQ(name, "(null)");
    EXPECT_EQ(front->getDecoder(), nullptr);
    BothSides retry(serverSide, pluginSide);
    TracePluginAppInfoUpdated a;
    STPStatus status;
    ASSERT_TRUE(server->send_AppInfoUpdated(a, &retry, &status));
    EXPECT_EQ(a.have_plugin_info, 0);
}

TEST_F(ServiceFront, RequestsBeforeInitializeAnswerStartingValues)
{
    TraceConfigItems items;
    std::string info;
    EXPECT_EQ(configure(items, &info), 0u);
    EXPECT_EQ(info, "(null)");
    STPStatus status;
    server->send_ShmDone(7, false, &status);
    TracePluginSymbolLookupResult s;
    server->send_SymbolLookupResult(s, false, &status);
    decode(1, 0, 1, 1);
    const auto r = responses();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].response.stop_reason, 3u);
}

TEST_F(ServiceFront, ConfigureAnswersTheInformationString)
{
    ASSERT_EQ(initialize(48), 1u);
    TraceConfigItems items;
    std::string info;
    EXPECT_EQ(configure(items, &info), 1u);
    EXPECT_EQ(info, "ROZ Odeziz Edovo");
}

TEST_F(ServiceFront, DecodesRunAtTheNextTimerTurnInOrder)
{
    ASSERT_EQ(initialize(48), 1u);
    TraceConfigItems items;
    ASSERT_EQ(configure(items), 1u);
    // Raw-trace segments of the trace server's, zeros: idle trace port frames
    // decode to nothing.
    kvt_test::RawTraceSegment a(0x200000), b(0x200000);
    decode(a.key(), 0, 64, 64, false);
    decode(b.key(), 0, 64, 64, true);
    // Both requests wait; nothing answered yet.
    ASSERT_EQ(front->pendingDelayers().size(), 2u);
    EXPECT_TRUE(responses().empty());

    IdleNotifier::get()->notifyTimers(false);
    pump();
    EXPECT_TRUE(front->pendingDelayers().empty());
    const auto r = responses();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].response.stop_reason, 0u);
    EXPECT_EQ(r[1].response.stop_reason, 1u);
}

// The trace server owns its segment: whatever it does to it between the
// Decode and the timer turn that decodes it fails that request alone (a
// view mapped at the Decode would fault on the missing pages instead), and
// the next request on the same segment is decoded.
TEST_F(ServiceFront, ASegmentChangedBeforeItsDecodeRunsFailsThatRequestOnly)
{
    ASSERT_EQ(initialize(48, nullptr, 1), 1u);
    // A stream configured, so that the decode reads every byte of its chunk.
    kvt_test::TempDirEnv env;
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, "ETB", ints);
    items.addBool("STM Separate Plugin", true, false);
    items.addBool("STM Output Enabled", true, false);
    items.addString("STM Output File", env.file("stm.bin").c_str(), false);
    items.addNum("STM CoreSight Id", 0x10, false);
    ASSERT_EQ(configure(items), 1u);
    struct Case {
        const char* label;
        off_t size;  // -1: removed
        const char* error;
    };
    const Case cases[] = {
        {"removed", -1, "Decode shmget failed: key "},
        {"emptied", 0,
         "Decode request out of range: 64 units of 1 bytes from unit 0 of 64 need 64 bytes, 0 present"},
        {"cut short", 32,
         "Decode request out of range: 64 units of 1 bytes from unit 0 of 64 need 64 bytes, 32 present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server->received.clear();
        kvt_test::RawTraceSegment a(0x200000);  // zeros: idle trace port frames
        decode(a.key(), 0, 64, 64, false);
        ASSERT_EQ(front->pendingDelayers().size(), 1u);
        const std::string name = "/KVT_" + std::to_string(a.key());
        if (c.size < 0) {
            ASSERT_EQ(shm_unlink(name.c_str()), 0);
        } else {
            const int fd = shm_open(name.c_str(), O_RDWR, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, c.size), 0);
            close(fd);
        }
        IdleNotifier::get()->notifyTimers(false);
        pump();
        auto r = responses();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].response.stop_reason, 3u);
        EXPECT_EQ(r[0].text3.rfind(c.error, 0), 0u) << r[0].text3;

        // The same key holds a whole chunk again.
        if (c.size < 0) {
            const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        const int fd = shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0x1000), 0);
        close(fd);
        decode(a.key(), 0, 64, 64, true);
        IdleNotifier::get()->notifyTimers(false);
        pump();
        r = responses();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].response.stop_reason, 1u);
        EXPECT_EQ(r[1].text3, "");
        if (c.size < 0) shm_unlink(name.c_str());
    }
}

TEST_F(ServiceFront, ADecodeNeverNestsInsideItsOwnSend)
{
    ASSERT_EQ(initialize(48), 1u);
    TraceConfigItems items;
    ASSERT_EQ(configure(items), 1u);
    // Raw-trace segments of the trace server's, zeros: idle trace port frames
    // decode to nothing.
    kvt_test::RawTraceSegment a(0x200000), b(0x200000);
    decode(a.key(), 0, 16, 64, false);
    decode(b.key(), 0, 16, 64, true);
    front->turnInsideSend = true;
    // The first decode's send turns the timers: the second request waits.
    IdleNotifier::get()->notifyTimers(false);
    EXPECT_EQ(front->maxDepth, 1);
    EXPECT_EQ(front->keys.size(), 1u);
    EXPECT_EQ(front->pendingDelayers().size(), 1u);
    front->turnInsideSend = false;
    IdleNotifier::get()->notifyTimers(false);
    EXPECT_EQ(front->keys.size(), 2u);
    EXPECT_EQ(front->maxDepth, 1);
    pump();
    EXPECT_EQ(responses().size(), 2u);
}

TEST_F(ServiceFront, InitializeCancelsThePendingDecodesOfTheOldDecoder)
{
    ASSERT_EQ(initialize(48), 1u);
    TraceConfigItems items;
    ASSERT_EQ(configure(items), 1u);
    kvt_test::RawTraceSegment a(0x200000);  // zeros: idle trace port frames
    decode(a.key(), 0, 64, 64);
    ASSERT_EQ(front->pendingDelayers().size(), 1u);
    ASSERT_EQ(initialize(48), 1u);
    EXPECT_TRUE(front->pendingDelayers().empty());
    IdleNotifier::get()->notifyTimers(false);
    pump();
    // The cancelled request still gets its one answer, which names no
    // output buffer.
    const auto r = responses();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].response.stop_reason, 3u);
    EXPECT_EQ(r[0].response.shm_key, 0xFFFFFFFFu);
    EXPECT_EQ(r[0].text3, "Decode not run: an Initialize replaced the decoder before its turn came");
}

// An Initialize that arrives while another one answers the Decodes it
// cancelled (its send turned the loop) is refused: it would set up a
// decoder that the first one then replaces under its own pending requests.
TEST_F(ServiceFront, InitializeWhileAnotherAnswersItsCancelledDecodesIsRefused)
{
    ASSERT_EQ(initialize(48), 1u);
    TraceConfigItems items;
    ASSERT_EQ(configure(items), 1u);
    kvt_test::RawTraceSegment a(0x200000);  // zeros: idle trace port frames
    decode(a.key(), 0, 64, 64, false);
    decode(a.key(), 0, 64, 64, true);
    ASSERT_EQ(front->pendingDelayers().size(), 2u);
    std::vector<uint32_t> nested;
    front->insideSend = [&] {
        TracePluginInitData d;
        d.arch = 48;
        uint32_t version = 0, count = 0, result = 0;
        char* arch = nullptr;
        char** symbols = nullptr;
        char* events = nullptr;
        kvt_test::MessageCapture quiet;
        front->Initialize(d, nullptr, &version, &arch, &count, &symbols, &events, &result);
        nested.push_back(result);
        EXPECT_EQ(arch, nullptr);
    };
    ASSERT_EQ(initialize(48), 1u);
    front->insideSend = nullptr;
    EXPECT_EQ(nested, std::vector<uint32_t>({0, 0}));
    ASSERT_NE(front->getDecoder(), nullptr);
    EXPECT_TRUE(front->pendingDelayers().empty());
    // The decoder the outer Initialize set up decodes.
    ASSERT_EQ(configure(items), 1u);
    decode(a.key(), 0, 64, 64, true);
    IdleNotifier::get()->notifyTimers(false);
    pump();
    const auto r = responses();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].response.stop_reason, 1u);
}

TEST_F(ServiceFront, EndingTheFrontEndCancelsItsDecodesAndLeavesTheHookNoClient)
{
    ASSERT_EQ(initialize(48), 1u);
    TraceConfigItems items;
    ASSERT_EQ(configure(items), 1u);
    kvt_test::RawTraceSegment a(0x200000);  // zeros: idle trace port frames
    decode(a.key(), 0, 64, 64);
    ASSERT_EQ(front->pendingDelayers().size(), 1u);
    TracePlugin* decoder = front->getDecoder();
    EXPECT_EQ(tracePluginCurrent(), decoder);
    front->setTransport(nullptr, 0, 0, 0);
    front->release();
    front = nullptr;
    EXPECT_EQ(tracePluginCurrent(), nullptr);
    IdleNotifier::get()->notifyTimers(false);  // nothing left to fire
}

TEST_F(ServiceFront, ARequestOutsideItsSegmentIsAnsweredWithoutARead)
{
    ASSERT_EQ(initialize(48), 1u);
    TraceConfigItems items;
    ASSERT_EQ(configure(items), 1u);
    kvt_test::RawTraceSegment a(0x200000);  // zeros: idle trace port frames
    struct Case {
        uint32_t offset, count, max;
    };
    const Case cases[] = {{0, 0x200001, 0x200001}, {0x1FFFFF, 2, 0x200000}, {0xFFFFFFFFu, 2, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        server->received.clear();
        decode(a.key(), c.offset, c.count, c.max);
        IdleNotifier::get()->notifyTimers(false);
        pump();
        const auto r = responses();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].response.stop_reason, 3u);
        EXPECT_NE(r[0].text3.find("out of range"), std::string::npos) << r[0].text3;
    }
}

TEST_F(ServiceFront, DisabledDecoderOfAVersion7ServerIsAnsweredAtOnce)
{
    for (uint64_t version : {6u, 7u}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(initialize(48), 1u);
        TraceConfigItems items;
        (void)items.addBool("Enable Trace (Core 0)", false, false);
        (void)items.addNum("traceserv version", version, false);
        ASSERT_EQ(configure(items), 1u);
        ASSERT_TRUE(front->getDecoder()->plugin_info.disabled);
        kvt_test::RawTraceSegment a(0x200000);  // zeros: idle trace port frames
        server->received.clear();
        decode(a.key(), 0, 16, 64, true);
        if (version == 7) {
            EXPECT_TRUE(front->pendingDelayers().empty());
            const auto r = responses();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].response.shm_key, 1u);
            EXPECT_EQ(r[0].response.stop_reason, 1u);
            EXPECT_EQ(r[0].response.num_packets, 0u);
        } else {
            EXPECT_EQ(front->pendingDelayers().size(), 1u);
            IdleNotifier::get()->notifyTimers(false);
            pump();
            ASSERT_EQ(responses().size(), 1u);
            EXPECT_NE(responses()[0].response.shm_key, 1u);
        }
    }
}

TEST_F(ServiceFront, SymbolLookupResultWithAnotherCountIsRefused)
{
    ASSERT_EQ(initialize(48), 1u);
    uint32_t wanted = 0;
    char** names = front->getDecoder()->getSymbolsToLookup(&wanted);
    for (uint32_t i = 0; names && i < wanted; ++i) gen_free_hook(names[i]);
    gen_free_hook(names);
    // Three pairs more than asked for: refused, the process goes on.
    TracePluginSymbolLookupResult s;
    s.num_address_pairs = wanted + 3;
    s.start_addresses = static_cast<uint64_t*>(gen_alloc_hook(wanted + 3, sizeof(uint64_t)));
    s.end_addresses = static_cast<uint64_t*>(gen_alloc_hook(wanted + 3, sizeof(uint64_t)));
    STPStatus status;
    server->send_SymbolLookupResult(s, false, &status);
    pump();
    EXPECT_NE(front->getDecoder(), nullptr);
}

TEST_F(ServiceFront, TheMessageHookSendsToTheLiveClientOnlyAndNeverRecurses)
{
    const auto savedMessage = gen_message_hook;
    const auto savedAssert = gen_assert_hook;
    tracePluginInstallMessageHook();
    ASSERT_EQ(initialize(48), 1u);
    front->warnInsidePane = true;
    gen_error("first %d", 1);
    // The message raised inside the send went to the default printer.
    ASSERT_EQ(front->panes.size(), 1u);
    EXPECT_NE(front->panes[0].find("error: first 1\n"), std::string::npos) << front->panes[0];
    pump();
    ASSERT_FALSE(server->received.empty());
    EXPECT_EQ(server->received.back().name, "PrintToCommandPane");
    EXPECT_TRUE(server->received.back().flag);
    // Once the front end is gone, nothing reaches it.
    front->setTransport(nullptr, 0, 0, 0);
    front->release();
    front = nullptr;
    gen_warning("after the end");
    gen_message_hook = savedMessage;
    gen_assert_hook = savedAssert;
}

// Closes a second connection of a test however the test ends.
struct LinkCloser {
    Link& link;
    ~LinkCloser() { link.close(); }
};

// Opens other and initializes and configures it and first alike, so that
// both connections have a decoder.
void openConfiguredAlike(Link first, Link& other)
{
    ASSERT_NO_FATAL_FAILURE(other.open());
    TraceConfigItems items;
    for (Link link : {first, other}) {
        ASSERT_EQ(link.initialize(48), 1u);
        ASSERT_EQ(link.configure(items), 1u);
    }
}

// One wait of the loop for its sockets, which ends the timer pass.
void socketWait()
{
    IdleNotifier* n = IdleNotifier::get();
    const uint64_t before = n->socketWaits();
    while (n->socketWaits() == before) n->notifySocketActivity(0, true, false);
}

// The reader of a pipe that takes nothing: a write to it waits.
class StalledReader {
public:
    StalledReader()
    {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_ = fds[0];
        const char block[4096] = {};
        while (write(fds[1], block, sizeof block) > 0) {
        }
        while (write(fds[1], block, 1) > 0) {
        }
        out_ = fdopen(fds[1], "w");
    }
    ~StalledReader()
    {
        if (out_) fclose(out_);
        if (read_ >= 0) ::close(read_);
    }
    StalledReader(const StalledReader&) = delete;
    StalledReader& operator=(const StalledReader&) = delete;
    bool ready() const { return out_ != nullptr; }
    // Waits for the reader once, for a millisecond.
    void waitOnce()
    {
        int64_t budget = 1;
        (void)gen_write_waiting(out_, "x", 1, 1, &budget);
    }
    // Waits for the reader for ms in all.
    void waitFor(int64_t ms)
    {
        int64_t budget = ms;
        (void)gen_write_waiting(out_, "x", 1, 60000, &budget);
    }

private:
    int read_ = -1;
    FILE* out_ = nullptr;
};

// Waits of a decode for the reader of its output file hold up every
// connection: a decode runs with a deadline for them of kOthersWaitMs after
// the arrival of the oldest request another connection has waiting (none
// without one; an earlier deadline of the caller stays), and the caller's
// deadline is back after it.
TEST_F(ServiceFront, ADecodeWaitsForReadersNoLongerThanTheOldestRequestOfAnotherConnectionAllows)
{
    Link other;
    LinkCloser closer{other};
    ASSERT_NO_FATAL_FAILURE(openConfiguredAlike(primary(), other));
    kvt_test::RawTraceSegment seg(0x200000);  // zeros: idle trace port frames
    std::vector<uint64_t> seenA, seenB;
    front->insideSend = [&] { seenA.push_back(gen_write_wait_deadline()); };
    other.front->insideSend = [&] { seenB.push_back(gen_write_wait_deadline()); };
    IdleNotifier* n = IdleNotifier::get();

    // Only this connection has requests: no deadline, also while its own
    // second request waits.
    decode(seg.key(), 0, 64, 64, false);
    decode(seg.key(), 0, 64, 64, true);
    n->notifyTimers(false);
    EXPECT_EQ(seenA, std::vector<uint64_t>({0, 0}));
    EXPECT_EQ(gen_write_wait_deadline(), 0u);

    struct Case {
        const char* label;
        int64_t outerFromDue;  // the caller's deadline, from the one due; 0: none
    };
    const Case cases[] = {{"no deadline of the caller", 0},
                          {"an earlier deadline of the caller", -1},
                          {"a later deadline of the caller", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seenA.clear();
        seenB.clear();
        decode(seg.key(), 0, 64, 64, true);
        // The other connection's two requests arrive after this one's, the
        // second one a millisecond later at least.
        const uint64_t oldest = n->arrivalFloorMs();
        other.decode(seg.key(), 0, 64, 64, false);
        while (n->arrivalFloorMs() <= oldest) n->notifySocketActivity(0, true, false);
        other.decode(seg.key(), 0, 64, 64, true);
        ASSERT_EQ(other.front->pendingDelayers().size(), 2u);

        const uint64_t due = oldest + TracePluginSTP::kOthersWaitMs;
        const uint64_t outer = c.outerFromDue == 0 ? 0 : due + static_cast<uint64_t>(c.outerFromDue);
        gen_set_write_wait_deadline(outer);
        n->notifyTimers(false);
        const uint64_t after = gen_write_wait_deadline();
        gen_set_write_wait_deadline(0);

        EXPECT_EQ(seenA, std::vector<uint64_t>({c.outerFromDue < 0 ? outer : due}));
        // The other connection's decodes ran after this one's: no request of
        // a third one waited, and their own do not count.
        EXPECT_EQ(seenB, std::vector<uint64_t>({outer, outer}));
        EXPECT_EQ(after, outer);
    }
    front->insideSend = nullptr;
}

// Once a decode has waited for a reader, the decodes still due in the same
// timer pass run only after the loop has waited for its sockets again (and
// so read what came meanwhile), in their order; without such a wait all of
// them run in one pass.
TEST_F(ServiceFront, AfterADecodeWaitedForAReaderTheRestOfThePassWaitsForTheNextTurn)
{
    Link other;
    LinkCloser closer{other};
    ASSERT_NO_FATAL_FAILURE(openConfiguredAlike(primary(), other));
    kvt_test::RawTraceSegment seg(0x200000);  // zeros: idle trace port frames
    StalledReader reader;
    ASSERT_TRUE(reader.ready());
    std::vector<std::string> log;
    front->log = &log;
    front->name = "A";
    other.front->log = &log;
    other.front->name = "B";
    IdleNotifier* n = IdleNotifier::get();
    const std::vector<std::string> all = {"A1", "B0", "B1"};
    for (bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "the first decode waits for a reader" : "no decode waits");
        log.clear();
        front->insideSend = [&] {
            if (waits) reader.waitOnce();
        };
        decode(seg.key(), 0, 64, 64, true);
        other.decode(seg.key(), 0, 64, 64, false);
        other.decode(seg.key(), 0, 64, 64, true);
        const uint64_t readerWaits = gen_write_wait_count();
        n->notifyTimers(false);
        EXPECT_EQ(gen_write_wait_count() != readerWaits, waits);
        if (waits) {
            EXPECT_EQ(log, std::vector<std::string>({"A1"}));
            EXPECT_EQ(other.front->pendingDelayers().size(), 2u);
            // A timer turn without a socket wait before it runs none of them.
            n->notifyTimers(false);
            EXPECT_EQ(log, std::vector<std::string>({"A1"}));
            socketWait();
            n->notifyTimers(false);
        }
        EXPECT_EQ(log, all);
        EXPECT_TRUE(other.front->pendingDelayers().empty());
    }
    front->insideSend = nullptr;
    front->log = nullptr;
    other.front->log = nullptr;
}

// The front end's clock stands still at a time of the test's for one scope.
class FixedClock {
public:
    explicit FixedClock(uint64_t ms) : saved_(TracePluginSTP::clockHook)
    {
        now_ = ms;
        TracePluginSTP::clockHook = [] { return now_; };
    }
    ~FixedClock() { TracePluginSTP::clockHook = saved_; }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    static inline uint64_t now_ = 0;
    uint64_t (*saved_)();
};

// A connection (A) whose last decode waited for its output reader starts
// no next decode while another connection (B) that has not decoded since
// has a request waiting longer than kOthersWaitMs: B's requests go first,
// and A's follow in their order. Nothing changes when A's decodes do not
// wait or B's request is not yet overdue. Two connections whose decodes
// both wait take turns (the one that decoded last yields), so neither
// waits for the other for ever; and a connection inside a decode (its send
// turned the timers) is not yielded to, since its request cannot run then.
// Each timer pass is followed by a socket wait; "|" ends a pass.
TEST_F(ServiceFront, AConnectionWhoseDecodeWaitedForItsReaderLetsOverdueRequestsOfOthersGoFirst)
{
    Link other;
    LinkCloser closer{other};
    ASSERT_NO_FATAL_FAILURE(openConfiguredAlike(primary(), other));
    kvt_test::RawTraceSegment seg(0x200000);  // zeros: idle trace port frames
    StalledReader reader;
    ASSERT_TRUE(reader.ready());
    struct Case {
        const char* label;
        bool aWaits, bWaits;
        bool bDecodedFirst;  // B decodes once after A's first decode
        int aQueued, bQueued;
        bool overdue;  // the clock at B's requests' bound, else 1 ms before it
        // B's send turns the timers twice, a socket wait after each, as the
        // loop of a blocking send does.
        bool bTurnsInsideSend;
        const char* order;
    };
    const Case cases[] = {
        {"A waits, B overdue", true, false, false, 2, 2, true, false, "A|BB|A|A|"},
        {"A waits, B not yet overdue", true, false, false, 2, 2, false, false, "A|A|A|BB|"},
        {"A does not wait", false, false, false, 2, 2, true, false, "A|AABB|"},
        {"both wait, both overdue", true, true, true, 2, 2, true, false, "A|B|A|B|A|B|"},
        {"B inside a decode", true, false, false, 2, 2, true, true, "A|BAA|B|"},
    };
    std::vector<std::string> log;
    front->log = &log;
    front->name = "A";
    other.front->log = &log;
    other.front->name = "B";
    IdleNotifier* n = IdleNotifier::get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        front->insideSend = [&] {
            if (c.aWaits) reader.waitOnce();
        };
        bool turns = false;
        other.front->insideSend = [&] {
            if (c.bWaits) reader.waitOnce();
            for (int i = 0; turns && i < 2; ++i) {
                n->notifyTimers(false);
                socketWait();
            }
        };
        // No pass break is left from before.
        socketWait();
        std::string order;
        auto pass = [&] {
            log.clear();
            n->notifyTimers(false);
            for (const std::string& e : log) order += e.substr(0, 1);
            order += '|';
            socketWait();
        };
        decode(seg.key(), 0, 64, 64, true);
        pass();
        if (c.bDecodedFirst) {
            other.decode(seg.key(), 0, 64, 64, true);
            pass();
        }
        for (int i = 0; i < c.aQueued; ++i) decode(seg.key(), 0, 64, 64, true);
        for (int i = 0; i < c.bQueued; ++i) other.decode(seg.key(), 0, 64, 64, true);
        const uint64_t bArrived = n->arrivalFloorMs();
        {
            FixedClock clock(bArrived + TracePluginSTP::kOthersWaitMs - (c.overdue ? 0 : 1));
            turns = c.bTurnsInsideSend;
            for (int i = 0;
                 i < 8 && !(front->pendingDelayers().empty() && other.front->pendingDelayers().empty()); ++i)
                pass();
            turns = false;
        }
        EXPECT_EQ(order, c.order);
        EXPECT_TRUE(front->pendingDelayers().empty());
        EXPECT_TRUE(other.front->pendingDelayers().empty());
    }
    front->insideSend = nullptr;
    other.front->insideSend = nullptr;
    front->log = nullptr;
    other.front->log = nullptr;
}

// A decode walks only the front ends that have requests waiting: a front
// end is among them from its first request to the end of its last one,
// however that ends (decoded, cancelled by an Initialize, dropped with its
// connection, or still waiting after its request moved to a new delayer),
// and no other front end's entry is disturbed when one leaves. Each step
// gives the connections listed afterwards.
TEST_F(ServiceFront, TheFrontEndsWalkedAreThoseWithRequestsWaiting)
{
    Link b, c;
    LinkCloser closeB{b}, closeC{c};
    ASSERT_NO_FATAL_FAILURE(openConfiguredAlike(primary(), b));
    ASSERT_NO_FATAL_FAILURE(openConfiguredAlike(primary(), c));
    kvt_test::RawTraceSegment seg(0x200000);  // zeros: idle trace port frames
    const std::map<const TracePluginSTP*, char> names = {{front, 'A'}, {b.front, 'B'}, {c.front, 'C'}};
    IdleNotifier* n = IdleNotifier::get();
    struct Step {
        const char* label;
        std::function<void()> run;
        const char* waiting;  // the connections listed, in name order
    };
    const Step steps[] = {
        {"requests arrive",
         [&] {
             decode(seg.key(), 0, 64, 64, false);
             decode(seg.key(), 0, 64, 64, true);
             b.decode(seg.key(), 0, 64, 64, true);
             c.decode(seg.key(), 0, 64, 64, true);
         },
         "ABC"},
        // The first listed leaves: the last takes its place.
        {"an Initialize cancels A's requests", [&] { ASSERT_EQ(initialize(48), 1u); }, "BC"},
        {"C's connection ends with its request waiting", [&] { c.close(); }, "B"},
        {"B's request is decoded", [&] { n->notifyTimers(false); }, ""},
        {"A's second request moves on while its first decode sends",
         [&] {
             decode(seg.key(), 0, 64, 64, false);
             decode(seg.key(), 0, 64, 64, true);
             front->turnInsideSend = true;
             n->notifyTimers(false);
             front->turnInsideSend = false;
         },
         "A"},
        {"A's moved request is decoded", [&] { n->notifyTimers(false); }, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        ASSERT_NO_FATAL_FAILURE(step.run());
        std::string listed;
        for (const TracePluginSTP* f : TracePluginSTP::waitingFronts()) {
            auto it = names.find(f);
            listed += it == names.end() ? '?' : it->second;
        }
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, step.waiting);
        std::string withRequests;
        for (const ProbeFront* f : {front, b.front, c.front})
            if (f && !f->pendingDelayers().empty()) withRequests += names.at(f);
        EXPECT_EQ(withRequests, step.waiting);
    }
    pump();
    b.pump();
}

// A decode that runs inside another decode's send (a blocking send turned
// the timers) has its own deadline and grace; the outer decode gets back
// its deadline with the grace it had left, not a fresh one.
TEST_F(ServiceFront, ADecodeInsideAnothersSendLeavesItTheGraceItHad)
{
    Link other;
    LinkCloser closer{other};
    ASSERT_NO_FATAL_FAILURE(openConfiguredAlike(primary(), other));
    kvt_test::RawTraceSegment seg(0x200000);  // zeros: idle trace port frames
    StalledReader reader;
    ASSERT_TRUE(reader.ready());
    gen_write_wait_state before, after, inner;
    front->insideSend = [&] {
        // Past the deadline: this wait uses part of the outer grace.
        reader.waitFor(30);
        before = gen_get_write_wait_state();
        IdleNotifier::get()->notifyTimers(false);
        after = gen_get_write_wait_state();
    };
    other.front->insideSend = [&] {
        inner = gen_get_write_wait_state();
        reader.waitFor(30);
    };
    decode(seg.key(), 0, 64, 64, true);
    other.decode(seg.key(), 0, 64, 64, true);
    // A deadline of the caller, long past, stays in force for both.
    gen_set_write_wait_deadline(1);
    IdleNotifier::get()->notifyTimers(false);
    const gen_write_wait_state end = gen_get_write_wait_state();
    gen_set_write_wait_deadline(0);
    // The next test's first pass is not broken by this one's reader wait.
    socketWait();
    front->insideSend = nullptr;
    other.front->insideSend = nullptr;
    pump();
    EXPECT_EQ(responses().size(), 1u);
    ASSERT_EQ(other.front->keys.size(), 1u) << "the other decode did not run inside the send";
    EXPECT_EQ(before.deadline_ms, 1u);
    EXPECT_GE(before.overdue_waited_ms, 20);
    EXPECT_EQ(inner.deadline_ms, 1u);
    EXPECT_EQ(inner.overdue_waited_ms, 0);
    EXPECT_EQ(after.deadline_ms, before.deadline_ms);
    EXPECT_EQ(after.overdue_waited_ms, before.overdue_waited_ms);
    // The caller's own piece of work is back as it was too.
    EXPECT_EQ(end.deadline_ms, 1u);
    EXPECT_EQ(end.overdue_waited_ms, 0);
}

TEST(ServiceFactoryTest, NamedUnlimitedAndListed)
{
    TracePlugin_ServiceFactory* f = new TracePlugin_ServiceFactory();
    EXPECT_STREQ(f->getServiceName(), "TraceArchPlugin.STM");
    EXPECT_EQ(ServiceFactory::findByName("TraceArchPlugin.STM"), f);
    EXPECT_TRUE(f->canCreate(nullptr, 1, 2));
    delete f;
    EXPECT_EQ(ServiceFactory::findByName("TraceArchPlugin.STM"), nullptr);
    ServiceRouter_Proxy::destroyGlobal(false);
}

}  // namespace
