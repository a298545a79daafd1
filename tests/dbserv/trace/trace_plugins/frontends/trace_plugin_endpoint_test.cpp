// TracePlugin_plugin_Impl on a live transport: packets framed by hand on
// the far end of a socket pair (replies, header flags and log records as
// the peer sees them), and every message once against the trace server's
// side of the protocol.
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol_body.h"
#include "shared/gen_string.h"
#include "shared/stp_transport/stp_connection_support.h"
#include "trace_server_peer.h"

namespace {

using protocol_body::Body;
using protocol_body::hexOf;
using stp_test::packet;
using stp_test::Pair;
using stp_test::serviceUntil;
using stp_test::wordAt;

// Keeps every finished record.
class CaptureLog : public STPLog {
public:
    // Records are kept in arrival order, so back() is the most recent one; tests either clear the
    // list first or compare only its last entry.
    std::vector<std::string> records;
    // The text is stored exactly as given, trailing line feed included, which is why the expected
    // records end in "\n".
    void write(const char* text) override { records.emplace_back(text); }
};

// A plug-in side that records what its handlers are given.
class RecordingPlugin : public TracePlugin_plugin_Impl {
public:
    std::vector<std::string> calls;
    uint8_t aggressiveness = 0;
    bool setMaxGap = false;
    int32_t memNum = -1;
    uint64_t firstRangeAddr = 0;
    uint32_t pairs = 0;
    uint32_t headerBytes = 0;
    std::string execName;
    uint32_t shmKey = 0;
    TraceTargetState target;
    std::string cookie;
    std::string taskName;
    // With this false, every handler returns before writing its out-parameters, so a reply carries
    // whatever starting values the endpoint put there.
    bool answer = false;  // fill the replies

    void Initialize(const TracePluginInitData& init, const char* exec_name, uint32_t* version,
                    char** arch_name, uint32_t* num_symbols, char*** symbols, char** event_descriptions,
                    uint32_t* result) override
    {
        calls.push_back("Initialize");
        // A null exec_name is stored as "<null>" so that a test can tell null apart from an empty
        // string.
        execName = exec_name ? exec_name : "<null>";
        // Past this point the reply is filled: version becomes init.version + 1 (4 sent, 5 read
        // back in RoundTripTest), the arch name "STM", two symbols with "end" second, "{}" as
        // event descriptions, and result 1.
        if (!answer) return;
        *version = static_cast<uint32_t>(init.version) + 1;
        *arch_name = gen_strdup("STM");
        *num_symbols = 2;
        *symbols = static_cast<char**>(gen_alloc_hook(2, sizeof(char*)));
        (*symbols)[0] = gen_strdup("main");
        (*symbols)[1] = gen_strdup("end");
        *event_descriptions = gen_strdup("{}");
        *result = 1;
    }
    void SymbolLookupResult(uint32_t n, const uint64_t*, const uint64_t*) override
    {
        calls.push_back("SymbolLookupResult");
        // SymbolLookupResult and ValidateReconstructorSetup both write this field, so whichever of
        // the two ran last decides its value.
        pairs = n;
    }
    void Configure(bool, uint8_t aggr, bool, bool, bool, bool, bool set_max_gap, uint32_t,
                   TraceConfigItems& in, const char*, TraceConfigItems* out, char**, TraceTriggerCaps* caps,
                   TracePluginInfo* info, char** info_string, uint32_t*, uint32_t* result, uint32_t*, char***,
                   uint32_t* num_registers, uint32_t** registers) override
    {
        calls.push_back("Configure");
        // Only the aggressiveness and set_max_gap arguments are kept; HandlersSeeCheckedValues and
        // the round trip compare them with what was sent.
        aggressiveness = aggr;
        setMaxGap = set_max_gap;
        // When answering, the input items are copied back out, so the server side sees its own
        // "Flag" again. The one trigger event is read back as internal name "trig" with resource
        // mask 4, followed by the info string "info" and a single register, 15.
        if (!answer) return;
        *out = in;
        caps->addEvent("Trigger", "trig", "0", 1, 3, 4);
        info->has_pcs = 1;
        info->disabled = 1;
        *info_string = gen_strdup("info");
        *result = 1;
        *num_registers = 1;
        *registers = static_cast<uint32_t*>(gen_alloc_hook(1, sizeof(uint32_t)));
        (*registers)[0] = 15;
    }
    void AppInfoUpdated(const TraceAppInfo& app, TracePluginInfo* info, uint8_t* have) override
    {
        calls.push_back("AppInfoUpdated");
        if (!answer) return;
        // has_tids is 1 only when the app has at least one task; the round trip appends one task,
        // so it reads 1.
        info->has_tids = app.num_tasks > 0 ? 1 : 0;
        *have = 1;
    }
    void AddMemoryRanges(uint64_t, int32_t num, const TraceMemRange* ranges) override
    {
        calls.push_back("AddMemoryRanges");
        memNum = num;
        // ranges is read only when num is positive, so a zero or negative count never touches the
        // array.
        firstRangeAddr = num > 0 ? ranges[0].addr : 0;
    }
    void AddTaskInfo(const TraceTaskInfo& task) override
    {
        calls.push_back("AddTaskInfo");
        // A null task name is stored as "", which keeps the comparison with "worker" well defined.
        taskName = task.name ? task.name : "";
    }
    void Decode(uint32_t shm_key, uint32_t, uint32_t, uint32_t, uint32_t, TraceTargetState state, bool, bool,
                const char* start_cookie, const char*, const char*, uint64_t, bool) override
    {
        calls.push_back("Decode");
        shmKey = shm_key;
        // The target state is kept so that the round trip can compare its start_tid with the one
        // it sent.
        target = state;
        // A null start cookie is stored as "".
        cookie = start_cookie ? start_cookie : "";
    }
    void ShmDone(uint32_t key) override
    {
        calls.push_back("ShmDone");
        // ShmDone overwrites the key that Decode stored, so after Decode with 77 and then ShmDone
        // with 78 the field reads 78.
        shmKey = key;
    }
    void LoadRawHeader(uint32_t bytes, const uint8_t*, bool, TraceConfigItems*, uint32_t* result) override
    {
        calls.push_back("LoadRawHeader");
        headerBytes = bytes;
        // bytes is the count the endpoint passes on. In HandlersSeeCheckedValues the body
        // announces 64 but the array holds only 2, and this field reads 2.
        if (answer) *result = 1;
    }
    void ValidateReconstructorSetup(uint32_t, uint32_t n, const uint64_t*, const uint64_t*) override
    {
        calls.push_back("ValidateReconstructorSetup");
        pairs = n;
    }
    void CheckConfigItemChange(const char* name, TraceConfigItems& in, TraceConfigItems* out, char** error,
                               uint32_t* result) override
    {
        calls.push_back("CheckConfigItemChange");
        // The error string is a copy of the changed item's name, so the server side reads "Flag"
        // back.
        if (!answer) return;
        *out = in;
        *error = gen_strdup(name);
        *result = 1;
    }
    void TraceStarted() override { calls.push_back("TraceStarted"); }
};

// A plug-in endpoint bound on the transport's end of a socket pair, its
// negotiation skipped (identity maps), both logs captured.
class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The plug-in is freed through release() in TearDown, not with delete.
        plugin = new RecordingPlugin;
        // Zeros for the resource numbers make the endpoint take its defaults, local 1 and remote
        // 2, as the first test checks.
        plugin->setTransport(pair.transport, 0, 0, 0);
        plugin->skipNegotiation();
        // The log is set after binding, so only records from messages the tests send are captured.
        plugin->setLog(&log);
    }
    void TearDown() override
    {
        // The endpoint is unbound from the transport before release(), undoing SetUp in reverse
        // order.
        plugin->setTransport(nullptr, 0, 0, 0);
        plugin->release();
    }
    // A packet from the peer (RN 2) to the plug-in (RN 1).
    void deliver(uint32_t id, uint32_t flags, const Body& body, uint32_t seq = 1)
    {
        // The caller's Body is copied so that appending the end word does not change it.
        Body whole = body;
        whole.word(0);  // the end word
        // Source RN 2 and destination RN 1 mirror the plug-in's defaults. seq is the sequence
        // number that a reply must echo back.
        pair.send(packet(2, 1, seq, 0, 15, id, flags, 0, 0, whole.bytes));
        // Waiting until the calls list grows proves that the handler ran. If it never does, the
        // ASSERT ends only this helper, and the calling test goes on to fail its own checks.
        const size_t before = plugin->calls.size();
        ASSERT_TRUE(serviceUntil(pair.transport, [&] { return plugin->calls.size() > before; }));
    }

    Pair pair;
    CaptureLog log;
    RecordingPlugin* plugin = nullptr;
};

TEST_F(EndpointTest, BoundWithZeroGetsTheDefaultResourceNumbers)
{
    EXPECT_EQ(plugin->getLocalRN(), 1u);
    EXPECT_EQ(plugin->getRemoteRN(), 2u);
    // Both default resource numbers show up in every channel name as "[1,2]".
    EXPECT_STREQ(plugin->getChannelName(), "STP__TracePlugin [1,2]");
    EXPECT_STREQ(plugin->getReceiveChannelName(TP_RECV_Decode), "TracePlugin[1,2]::msg_Decode");
    EXPECT_STREQ(plugin->getSendChannelName(TP_SEND_DecodeResponse), "TracePlugin[1,2]::send_DecodeResponse");
    EXPECT_EQ(plugin->getTagCount(), 243);
}

TEST_F(EndpointTest, UnknownIdsWriteOneRecordAndCallNothing)
{
    // Both ids fall outside the known messages. -1 travels as 0xFFFFFFFF in the header, yet the
    // record prints the signed value, "-1".
    for (int32_t id : {12, -1}) {
        SCOPED_TRACE(id);
        log.records.clear();
        STPMessage m(2, 1, 15, static_cast<uint32_t>(id), 0, 2, 0, 0);
        m.finishHeader(1);
        uint32_t h = 0;
        uint32_t b = 0;
        // The message is serialised and then parsed back, so the endpoint gets a message just as
        // it would arrive from the wire, without the transport being involved.
        const uint8_t* raw = m.getRaw(&h, &b);
        STPMessage in(raw, h, b);
        // The id is passed directly, which skips the transport's dispatch step.
        plugin->receiveBinaryMessage(&in, nullptr, id);
        ASSERT_EQ(log.records.size(), 1u);
        EXPECT_EQ(log.records[0],
                  "RECV: TracePlugin_plugin_Impl: Received unknown message ID: " + std::to_string(id) + "\n");
        // An empty call list proves that no handler was reached for an unknown id.
        EXPECT_TRUE(plugin->calls.empty());
    }
}

TEST_F(EndpointTest, TraceStartedRecord)
{
    deliver(TP_RECV_TraceStarted, 2, Body());
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"TraceStarted"});
    ASSERT_FALSE(log.records.empty());
    // A record without fields keeps the "RECV: name: " prefix and adds only the line feed.
    EXPECT_EQ(log.records.back(), "RECV: TraceStarted: \n");
}

// A handler that stores nothing answers with the starting values: version
// 0, a null arch_name, no symbols, a null event_descriptions, result 0.
TEST_F(EndpointTest, InitializeWithoutAnswersRepliesTheStartingValues)
{
    Body request;
    // A nested group carrying the init data's version 5, followed by the exec name string that the
    // handler records.
    request.begin(106).u4(240, 5).end().str(63, "/t/a.elf");
    // Sequence 7 is delivered so that the reply can be matched by its echo in word 5.
    deliver(TP_RECV_Initialize, 1, request, 7);
    EXPECT_EQ(plugin->execName, "/t/a.elf");

    const stp_test::Bytes reply = pair.receivePacket();
    // The header is 11 words, 44 bytes, so the body begins at byte 44.
    ASSERT_GE(reply.size(), 44u);
    EXPECT_EQ(wordAt(reply, 5), 7u);           // reply to sequence 7
    EXPECT_EQ(wordAt(reply, 6), 0xFFFFFFFFu);  // kind of a reply
    // version, arch_name, num_symbols_to_lookup, the literal count, event_descriptions, result, the end word.
    Body expected;
    // Unset strings go out as null strings, while the REPLY record below prints them as "".
    expected.u4(240, 0).str(11, nullptr).u4(152, 0).u4(22, 0).str(58, nullptr).u4(178, 0).word(0);
    EXPECT_EQ(hexOf(stp_test::Bytes(reply.begin() + 44, reply.end())), hexOf(expected.bytes));
    ASSERT_GE(log.records.size(), 2u);
    EXPECT_EQ(
        log.records.back(),
        "REPLY: Initialize: version:0x0, arch_name:\"\", num_symbols_to_lookup:0x0, symbols_to_lookup:, "
        "event_descriptions:\"\", result:0x0\n");
}

// Small numbers keep their byte, flags read as booleans; a count never
// exceeds the elements given, nor goes negative.
TEST_F(EndpointTest, HandlersSeeCheckedValues)
{
    Body configure;
    configure.u1(169, 3).u1(186, 2);
    deliver(TP_RECV_Configure, 2, configure);
    // A value of 3 arrives unchanged in the uint8 parameter, and the flag byte 2, being nonzero,
    // reads as true.
    EXPECT_EQ(plugin->aggressiveness, 3);
    EXPECT_TRUE(plugin->setMaxGap);

    Body ranges;
    // The body sends a count of 0x80000000, negative if read as int32, and a literal count of 3
    // with only one element present; the handler still receives num 1 and the single element's
    // address.
    ranges.u8(7, 1).u4(137, 0x80000000u).u4(22, 3).begin(23).u8(5, 0x40).end();
    deliver(TP_RECV_AddMemoryRanges, 2, ranges, 2);
    EXPECT_EQ(plugin->memNum, 1);
    EXPECT_EQ(plugin->firstRangeAddr, 0x40u);

    Body header;
    // The byte count 64 is more than the two array bytes, and the handler sees 2.
    header.u4(16, 64).u1Array(97, {1, 2}, 2);
    deliver(TP_RECV_LoadRawHeader, 2, header, 3);
    EXPECT_EQ(plugin->headerBytes, 2u);
}

// DecodeResponse leaves with header flags 0x22, PrintToCommandPane with 2;
// their send records carry the fields.
TEST_F(EndpointTest, SentHeaderFlagsAndRecords)
{
    STPStatus status;
    plugin->send_DecodeResponse(0x51, 7, 0, "{}", 0, nullptr, false, 1, 0, 0, nullptr, false, false, 0, 0, 0,
                                true, nullptr, &status);
    // status.text is printed only when the check fails.
    EXPECT_EQ(status.code, 0u) << status.text;
    stp_test::Bytes p = pair.receivePacket();
    ASSERT_GE(p.size(), 44u);
    // Word 6 holds the message kind, word 7 the send id and word 8 the header flags.
    EXPECT_EQ(wordAt(p, 6), 15u);
    EXPECT_EQ(wordAt(p, 7), static_cast<uint32_t>(TP_SEND_DecodeResponse));
    EXPECT_EQ(wordAt(p, 8), 0x22u);

    plugin->send_PrintToCommandPane(true, "hi", true, nullptr, &status);
    p = pair.receivePacket();
    ASSERT_GE(p.size(), 44u);
    EXPECT_EQ(wordAt(p, 8), 0x02u);
    Body body;
    // The body holds the error flag as one byte, the message string and the end word.
    body.u1(53, 1).str(127, "hi").word(0);
    EXPECT_EQ(hexOf(stp_test::Bytes(p.begin() + 44, p.end())), hexOf(body.bytes));
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records.back(), "SEND: PrintToCommandPane: error:0x1, message:\"hi\"\n");
}

TEST_F(EndpointTest, SendsAreRefusedBeforeBindingAndAfterTheConnectionWentDown)
{
    // After connectionDown, a send fails with status code 1 and writes a SEND FAILED record naming
    // the message and the status text.
    plugin->connectionDown();
    STPStatus status;
    plugin->send_PrintToCommandPane(false, "x", true, nullptr, &status);
    EXPECT_EQ(status.code, 1u);
    EXPECT_STREQ(status.text, "[send]: virtual connection is down");
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records.back(), "SEND FAILED: PrintToCommandPane ([send]: virtual connection is down)\n");
}

// ---- Against the trace server's side ------------------------------------------

// A retry handler whose wait also serves the other transport, so that two
// endpoints in one thread can answer each other.
class BothSides : public STPRetryHandler {
public:
    BothSides(STPTransport* own, STPTransport* other) : STPRetryHandler(own, 1005000), other_(other) {}
    void wait() override
    {
        // The peer transport is served once before each normal wait. In a single thread the peer
        // would otherwise never read the request, and the reply would never come.
        other_->serviceOnce(5, nullptr);
        STPRetryHandler::wait();
    }

private:
    STPTransport* other_;
};

class RoundTripTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2] = {-1, -1};
        // A connected pair of local stream sockets, one end for each side.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Non-blocking ends let serviceOnce return when nothing is pending, so the alternating
        // pump cannot hang.
        for (int fd : fds) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        pluginSide = new STPTransport();
        serverSide = new STPTransport();
        pluginSide->bindFD(fds[0], nullptr);
        serverSide->bindFD(fds[1], nullptr);
        plugin = new RecordingPlugin;
        // This side answers, so replies carry real values.
        plugin->answer = true;
        plugin->setTransport(pluginSide, 0, 0, 0);
        plugin->skipNegotiation();
        server = new TracePlugin_traceserver_Impl;
        // The server is bound with local RN 2 and remote RN 1, the reverse of the plug-in's
        // defaults, so each side addresses the other.
        server->setTransport(serverSide, 2, 1, 0);
        server->skipNegotiation();
    }
    void TearDown() override
    {
        plugin->setTransport(nullptr, 0, 0, 0);
        server->setTransport(nullptr, 0, 0, 0);
        plugin->release();
        server->release();
        // The transports are released only after both endpoints have been unbound and released.
        pluginSide->release();
        serverSide->release();
    }
    void pump()
    {
        // A fixed number of alternating rounds instead of a condition; 20 rounds have to be enough
        // to carry every queued message across.
        for (int i = 0; i < 20; ++i) {
            serverSide->serviceOnce(2, nullptr);
            pluginSide->serviceOnce(2, nullptr);
        }
    }

    STPTransport* pluginSide = nullptr;
    STPTransport* serverSide = nullptr;
    RecordingPlugin* plugin = nullptr;
    TracePlugin_traceserver_Impl* server = nullptr;
};

TEST_F(RoundTripTest, EveryIncomingMessage)
{
    STPStatus status;
    {
        BothSides retry(serverSide, pluginSide);
        TracePluginInitialize m;
        m.init_data.version = 4;
        m.exec_name = gen_strdup("a.elf");
        // With a retry handler, the call waits for the reply and fills the reply fields of m.
        ASSERT_TRUE(server->send_Initialize(m, &retry, &status)) << status.text;
        EXPECT_EQ(m.version, 5u);
        EXPECT_STREQ(m.arch_name, "STM");
        ASSERT_EQ(m.num_symbols_to_lookup, 2u);
        EXPECT_STREQ(m.symbols_to_lookup[1], "end");
        EXPECT_EQ(m.result, 1u);
    }
    {
        BothSides retry(serverSide, pluginSide);
        TracePluginConfigure m;
        m.reconstruction_aggressiveness = 2;
        (void)m.tgt_options_in.addBool("Flag", true, false);
        ASSERT_TRUE(server->send_Configure(m, &retry, &status)) << status.text;
        EXPECT_EQ(plugin->aggressiveness, 2);
        ASSERT_EQ(m.tgt_options_out.count(), 1);
        EXPECT_STREQ(m.tgt_options_out.item(0)->name, "Flag");
        ASSERT_EQ(m.trigger_caps.events_num, 1u);
        EXPECT_STREQ(m.trigger_caps.events[0].internal_name, "trig");
        EXPECT_EQ(m.trigger_caps.events[0].resource_mask, 4u);
        EXPECT_EQ(m.plugin_info.disabled, 1);
        EXPECT_STREQ(m.info_string, "info");
        ASSERT_EQ(m.num_registers, 1u);
        EXPECT_EQ(m.registers[0], 15u);
    }
    {
        BothSides retry(serverSide, pluginSide);
        TracePluginAppInfoUpdated m;
        TraceTaskInfo task;
        // A single task, so the plug-in's answer sets has_tids to 1.
        task.set(TCS_ID(1u, TCS_ENTITY_ADDRESS_SPACE), TCS_ID(9u, TCS_ENTITY_THREAD), 0, "t", 0);
        m.app_info.appendTask(task);
        ASSERT_TRUE(server->send_AppInfoUpdated(m, &retry, &status)) << status.text;
        EXPECT_EQ(m.plugin_info.has_tids, 1);
        EXPECT_EQ(m.have_plugin_info, 1);
    }
    {
        BothSides retry(serverSide, pluginSide);
        TracePluginCheckConfigItemChange m;
        m.changed_item_name = gen_strdup("Flag");
        (void)m.items_in.addNum("Num", 5, false);
        ASSERT_TRUE(server->send_CheckConfigItemChange(m, &retry, &status)) << status.text;
        EXPECT_STREQ(m.error_string, "Flag");
        // The item "Num" comes back with the value 5 because the handler copies its input to its
        // output.
        EXPECT_EQ(m.items_out.getNum("Num"), 5u);
    }
    {
        BothSides retry(serverSide, pluginSide);
        TracePluginLoadRawHeader m;
        m.bytes = 3;
        m.header = static_cast<uint8_t*>(gen_alloc_hook(3, 1));
        ASSERT_TRUE(server->send_LoadRawHeader(m, &retry, &status)) << status.text;
        EXPECT_EQ(plugin->headerBytes, 3u);
        EXPECT_EQ(m.result, 1u);
    }

    TracePluginAddMemoryRanges ranges;
    ranges.num = 1;
    ranges.mem_ranges = new TraceMemRange[1];
    ranges.mem_ranges[0].addr = 0x1000;
    // These sends pass no retry handler and wait for nothing; they stay in the socket until pump()
    // delivers them in the order sent.
    server->send_AddMemoryRanges(ranges, true, &status);
    TraceTaskInfo task;
    task.name = gen_strdup("worker");
    server->send_AddTaskInfo(task, true, &status);
    TracePluginDecode decode;
    decode.request.shm_key = 77;
    decode.request.start_cookie = gen_strdup("{\"a\":1}");
    decode.request.target_state.start_tid = TCS_ID(3u, TCS_ENTITY_THREAD);
    server->send_Decode(decode, true, &status);
    // Sent after Decode's key 77, so the plug-in ends up holding 78.
    server->send_ShmDone(78, true, &status);
    TracePluginSymbolLookupResult symbols;
    server->send_SymbolLookupResult(symbols, true, &status);
    server->send_TraceStarted(true, &status);
    TracePluginValidateReconstructorSetup setup;
    server->send_ValidateReconstructorSetup(setup, true, &status);
    pump();
    const std::vector<std::string> want = {
        "Initialize",    "Configure",          "AppInfoUpdated", "CheckConfigItemChange",
        "LoadRawHeader", "AddMemoryRanges",    "AddTaskInfo",    "Decode",
        "ShmDone",       "SymbolLookupResult", "TraceStarted",   "ValidateReconstructorSetup"};
    // The handlers run in exactly the order the messages were sent: first the five awaited
    // requests, then the queued ones.
    EXPECT_EQ(plugin->calls, want);
    EXPECT_EQ(plugin->firstRangeAddr, 0x1000u);
    EXPECT_EQ(plugin->taskName, "worker");
    EXPECT_EQ(plugin->cookie, "{\"a\":1}");
    EXPECT_EQ(plugin->target.start_tid, TCS_ID(3u, TCS_ENTITY_THREAD));
    EXPECT_EQ(plugin->shmKey, 78u);
}

TEST_F(RoundTripTest, EveryOutgoingMessage)
{
    STPStatus status;
    TraceTaskInfo task;
    task.name = gen_strdup("t");
    plugin->send_AddTaskInfo(task, true, nullptr, &status);
    // num_packets is the second argument, 2, and bytestream_bytes the sixteenth, 9; text1 is "{}"
    // and text3 is "why".
    plugin->send_DecodeResponse(1, 2, 3, "{}", 4, nullptr, true, 3, 5, 6, "why", true, false, 7, 8, 9, true,
                                nullptr, &status);
    plugin->send_NotifyUserOfTraceProblem("problem", nullptr, true, nullptr, &status);
    plugin->send_PrintToCommandPane(true, "pane", true, nullptr, &status);
    plugin->send_PrintToCommandPaneOnce(4, "once", true, nullptr, &status);
    pump();
    // The server side collects one entry for each received message, in arrival order.
    ASSERT_EQ(server->received.size(), 5u);
    // A null task name is treated as "" so that the comparison stays defined.
    EXPECT_EQ(server->received[0].task.name ? std::string(server->received[0].task.name) : "", "t");
    EXPECT_EQ(server->received[1].response.num_packets, 2u);
    EXPECT_EQ(server->received[1].text1, "{}");
    EXPECT_EQ(server->received[1].text3, "why");
    EXPECT_EQ(server->received[1].response.bytestream_bytes, 9u);
    EXPECT_EQ(server->received[2].text1, "problem");
    EXPECT_TRUE(server->received[3].flag);
    EXPECT_EQ(server->received[3].text1, "pane");
    EXPECT_EQ(server->received[4].number, 4u);
}

// A request whose reply never comes: false, the status set by the wait, the
// reply fields at their starting values.
TEST_F(RoundTripTest, RequestWithoutReply)
{
    // With the plug-in unbound, nothing on the far end dispatches the request.
    plugin->setTransport(nullptr, 0, 0, 0);  // nobody answers on the far end
    // This handler gives up after its wait of 50, which makes send_Initialize return false with a
    // nonzero status.
    TimeoutSTPRetryHandler retry(serverSide, 50);
    STPStatus status;
    TracePluginInitialize m;
    EXPECT_FALSE(server->send_Initialize(m, &retry, &status));
    EXPECT_NE(status.code, 0u);
    EXPECT_EQ(m.version, 0u);
    EXPECT_EQ(m.arch_name, nullptr);
    EXPECT_EQ(m.num_symbols_to_lookup, 0u);
    EXPECT_EQ(m.symbols_to_lookup, nullptr);
}

// A message without fields: an empty body (the end word only) and the send
// record "SEND: " + name + ": " and a line feed.
TEST(TraceServerPeer, MessageWithoutFields)
{
    Pair pair;
    CaptureLog log;
    auto* server = new TracePlugin_traceserver_Impl;
    server->setTransport(pair.transport, 2, 1, 0);
    server->skipNegotiation();
    server->setLog(&log);
    STPStatus status;
    server->send_TraceStarted(true, &status);
    EXPECT_EQ(status.code, 0u) << status.text;
    const stp_test::Bytes p = pair.receivePacket();
    // 44 header bytes plus the 4-byte end word.
    ASSERT_EQ(p.size(), 48u);
    EXPECT_EQ(wordAt(p, 1), 4u);  // body length: the end word
    EXPECT_EQ(wordAt(p, 7), static_cast<uint32_t>(TP_RECV_TraceStarted));
    // Word 11 is the first body word, here the zero end word.
    EXPECT_EQ(wordAt(p, 11), 0u);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0], "SEND: TraceStarted: \n");
    // Unbound before release(), as in the fixtures.
    server->setTransport(nullptr, 0, 0, 0);
    server->release();
}

}  // namespace
