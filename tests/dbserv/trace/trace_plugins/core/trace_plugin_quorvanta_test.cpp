// The small kernel's byte-marker task tracking: markers found at an
// application update, task ids collected byte by byte and applied at
// exception returns, the exception stack, and the decode cookie.
#include "dbserv/trace/trace_plugins/core/trace_plugin_quorvanta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "shared/gen_alloc.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"
#include "support/message_capture.h"

using core_test::FakeAppInfo;
using Words = std::vector<std::string>;

namespace {

// Marker byte b, from 0 to 0xff, is placed at kMarkerBase + 0x10 * b in these tests.
constexpr uint64_t kMarkerBase = 0x9000;

// Stub arch hooks make the decoder concrete. TracePlugin is built in the initializer list because,
// as a virtual base, the most derived class constructs it.
class QvDecoder : public TracePluginQuorvanta {
public:
    explicit QvDecoder(const TracePluginInitData* init)
        : TracePlugin(nullptr, init), TracePluginQuorvanta(nullptr, init)
    {
    }
    const char* getArchName() override { return "QV"; }
    const char* getInfoString() override { return "qv"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, DecodeResponse*) override {}

    // The summary of core_test::TestPlugin for this decoder's packets.
    Words summary()
    {
        Words w;
        // Walks the stored packets of the current ring: P:<tid hex> for task packets, E<n> for
        // events, a bare T for type 4, and skips every other type.
        for (uint32_t i = 0; i < outputPacketCount(); ++i) {
            const TS_Packet& p = outputRings().current()->begin[i];
            char buf[64];
            if (p.type == TS_PKT_PID)
                std::snprintf(buf, sizeof buf, "P:%llx", static_cast<unsigned long long>(p.u.pid.tid));
            else if (p.type == TS_PKT_EVENT)
                std::snprintf(buf, sizeof buf, "E%d", p.u.event);
            else if (p.type == 4)
                std::snprintf(buf, sizeof buf, "T");
            else
                continue;
            w.push_back(buf);
        }
        return w;
    }
};

// An os of 10 picks the small kernel; os 3 registers no markers, as the first test shows.
TracePluginInitData qvInit(int32_t os = 10)
{
    TracePluginInitData init;
    init.os = os;
    return init;
}

// Gives every registered marker b the address kMarkerBase + 0x10 * b (end
// + 8), or marker 00 neither address nor end when `without_00`.
void answerSymbols(QvDecoder& d, bool without_00 = false)
{
    uint32_t n = 0;
    char** names = d.getSymbolsToLookup(&n);
    std::vector<uint64_t> starts(n), ends(n);
    for (uint32_t i = 0; i < n; ++i) {
        unsigned b = 0;
        // Each name must parse as the marker prefix plus two hex digits, which gives its byte.
        ASSERT_EQ(std::sscanf(names[i], "qv_kernel_task_trace_byte_%02x", &b), 1) << names[i];
        starts[i] = without_00 && b == 0 ? 0 : kMarkerBase + 0x10 * b;
        ends[i] = without_00 && b == 0 ? 0 : starts[i] + 8;
        // The names are gen_alloc memory: each name is freed here, then the array.
        gen_free_hook(names[i]);
    }
    gen_free_hook(names);
    // Zero addresses for marker 00 leave the markers unfound, as the decoder named off shows.
    d.putSymbolAddresses(n, starts.data(), ends.data());
}

// A decoder whose markers are found, with the tasks known.
struct Ready {
    TracePluginInitData init = qvInit();
    QvDecoder d{&init};
    explicit Ready(const std::vector<uint64_t>& tids)
    {
        auto* app = new FakeAppInfo;
        // The kernel task is known so the task packet at an exception entry names a listed task.
        app->tasks[TS_TID_KERNEL] = 0;
        for (uint64_t tid : tids) {
            app->tasks[tid] = 0;
            TraceTaskInfo t;
            t.set(0, tid, 0, nullptr, 0);
            app->appendTask(t);
        }
        d.setAppInfo(app);
        answerSymbols(d);
        // appInfoUpdated must follow the symbol answers, since that is where the markers are
        // looked for.
        d.appInfoUpdated();
        // Room for 64 packets of 32 bytes.
        d.plugin_info.output_buffer_size = 64 * 32;
        (void)d.createPacketRing(false);
        d.resetOutput();
    }
    void bytes(const std::vector<uint32_t>& bs)
    {
        // Branching to a marker's address is taken by the decoder, which then returns true.
        for (uint32_t b : bs) EXPECT_TRUE(d.branchTraced(kMarkerBase + 0x10 * b));
    }
};

TEST(Quorvanta, MarkersAreRegisteredAndFoundForTheSmallKernelOnly)
{
    TracePluginInitData other = qvInit(3);
    QvDecoder none(&other);
    uint32_t n = 0;
    EXPECT_EQ(none.getSymbolsToLookup(&n), nullptr);

    TracePluginInitData init = qvInit();
    QvDecoder d(&init);
    char** names = d.getSymbolsToLookup(&n);
    // One symbol for each byte value, 00 to ff.
    ASSERT_EQ(n, 256u);
    std::vector<std::string> all;
    for (uint32_t i = 0; i < n; ++i) {
        all.emplace_back(names[i]);
        gen_free_hook(names[i]);
    }
    gen_free_hook(names);
    EXPECT_NE(std::find(all.begin(), all.end(), "qv_kernel_task_trace_byte_00"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "qv_kernel_task_trace_byte_ff"), all.end());

    answerSymbols(d);
    d.appInfoUpdated();
    // Finding the markers turns task ids on.
    EXPECT_EQ(d.taskTraceBytesFound, 1);
    EXPECT_EQ(d.plugin_info.has_tids, 1);
    EXPECT_EQ(d.markerAddress[0xAB], kMarkerBase + 0xAB0);
    EXPECT_EQ(d.markerEndAddress[0xAB], kMarkerBase + 0xAB8);

    QvDecoder off(&init);
    answerSymbols(off, true);
    off.appInfoUpdated();
    EXPECT_EQ(off.taskTraceBytesFound, 0);
    EXPECT_EQ(off.plugin_info.has_tids, 0);
    // Without marker 00, no marker is used: branches are not taken, and there is no collected id
    // to apply.
    EXPECT_FALSE(off.branchTraced(kMarkerBase + 0x10));
    EXPECT_FALSE(off.applyCollectedTid());
}

TEST(Quorvanta, CollectedBytesNameTheTaskAtTheExceptionReturn)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> bytes;  // branched to before the return
        uint32_t exceptions;          // entered before the bytes (then as many returns)
        Words expected;               // after the first PID packet of task 0x5
    };
    const Case cases[] = {
        // Least significant byte first.
        {"four bytes", {0x44, 0x33, 0x22, 0x11}, 1, {"P:fffffffe", "T", "P:11223344", "T"}},
        {"one byte matches the top byte", {0x88}, 1, {"P:fffffffe", "T", "P:88000001", "T"}},
        {"no byte: the task on the stack", {}, 1, {"P:fffffffe", "T", "P:5", "T"}},
        // The second exception pushes the system task, which is current already.
        {"two exceptions, two returns", {}, 2, {"P:fffffffe", "T", "T", "T", "P:5", "T"}},
        {"bytes of the current task: no known task",
         {0x05, 0x00, 0x00, 0x00},
         1,
         {"P:fffffffe", "T", "P:5", "T"}},
        {"bytes of no task", {0x77, 0x77}, 1, {"P:fffffffe", "T", "P:ffffffff", "T"}},
        {"five bytes are an error", {1, 2, 3, 4, 5}, 1, {"P:fffffffe", "T", "P:ffffffff", "E63", "T"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::MessageCapture quiet;
        // Each case starts with task 0x5 current. An exception entry shows as the kernel task and
        // a T, and the return shows as the chosen task and another T.
        Ready r({0x5, 0x11223344, 0x88000001});
        r.d.addPIDPacket(0x5, 0, true, false);
        for (uint32_t i = 0; i < c.exceptions; ++i) r.d.exceptionEntered();
        r.bytes(c.bytes);
        for (uint32_t i = 0; i < c.exceptions; ++i) r.d.exceptionReturned();
        Words got = r.d.summary();
        ASSERT_FALSE(got.empty());
        // This first packet is task 0x5, from the addPIDPacket call above.
        EXPECT_EQ(got.front(), "P:5");
        got.erase(got.begin());
        EXPECT_EQ(got, c.expected);
        // In every case the collected byte count is back to 0 after the returns.
        EXPECT_EQ(r.d.tidCount, 0u);
    }
}

TEST(Quorvanta, DiscontinuityAndResetForgetTheCollectedState)
{
    Ready r({0x5});
    r.d.addPIDPacket(0x5, 0, true, false);
    r.d.exceptionEntered();
    r.bytes({0x05});
    // A discontinuity clears the byte count, the partial id and the exception stack.
    r.d.traceDiscontinuity();
    EXPECT_EQ(r.d.tidCount, 0u);
    EXPECT_EQ(r.d.nextTid, 0u);
    EXPECT_TRUE(r.d.tidStack.empty());
    r.d.exceptionEntered();
    // resetTaskTrace empties the stack again after a new entry.
    r.d.resetTaskTrace();
    EXPECT_TRUE(r.d.tidStack.empty());
    EXPECT_EQ(r.d.summary(), (Words{"P:5", "P:fffffffe", "T", "T", "P:ffffffff"}));
}

TEST(Quorvanta, TheExceptionStackIsBounded)
{
    Ready r({0x5});
    kvt_test::MessageCapture quiet;
    // Entries beyond QV_MAX_TID_STACK are not pushed, so the stack stops at that size; the capture
    // keeps the warnings quiet.
    for (size_t i = 0; i < QV_MAX_TID_STACK + 10; ++i) r.d.exceptionEntered();
    EXPECT_EQ(r.d.tidStack.size(), QV_MAX_TID_STACK);
}

TEST(Quorvanta, CookieRoundTripPutsTheFirstElementOnTop)
{
    Ready a({0x5});
    a.d.nextTid = 0x12000000;
    a.d.tidCount = 1;
    a.d.tidStack = {0x7, 0x8, 0x9};  // 9 on top
    JsValue* cookie = JsValue_NewObject();
    ASSERT_TRUE(a.d.saveTaskTraceState(cookie));
    JsValue* stack = nullptr;
    // The stack is saved top first, so the array reads 9, 8, 7.
    ASSERT_TRUE(JsValue_ObjGet(cookie, "qv_tid_exception_stack", &stack));
    uint32_t words[3] = {};
    ASSERT_TRUE(JsValue_ArrGetUint32s(stack, 0, words, 3));
    EXPECT_EQ(words[0], 9u);
    EXPECT_EQ(words[2], 7u);

    Ready b({0x5});
    // Restoring reverses the array, giving back 7, 8, 9 with 9 on top, together with the partial
    // id, the count and the found flag.
    ASSERT_TRUE(b.d.restoreTaskTraceState(cookie));
    EXPECT_EQ(b.d.nextTid, 0x12000000u);
    EXPECT_EQ(b.d.tidCount, 1u);
    EXPECT_EQ(b.d.taskTraceBytesFound, 1);
    EXPECT_EQ(b.d.tidStack, (std::deque<uint64_t>{0x7, 0x8, 0x9}));
    JsValue_Free(cookie);
}

TEST(Quorvanta, MalformedCookiesAreRefusedAndChangeNothing)
{
    // The first four each lack one of the four required scalars. The next three give a size with
    // no stack, a stack that is not an array, and a size larger than its array.
    const char* const cookies[] = {
        R"({"qv_tid_count": 0, "qv_task_trace_bytes_found": 1, "qv_tid_exception_stack_size": 0})",
        R"({"qv_next_tid": 0, "qv_task_trace_bytes_found": 1, "qv_tid_exception_stack_size": 0})",
        R"({"qv_next_tid": 0, "qv_tid_count": 0, "qv_tid_exception_stack_size": 0})",
        R"({"qv_next_tid": 0, "qv_tid_count": 0, "qv_task_trace_bytes_found": 1})",
        R"({"qv_next_tid": 0, "qv_tid_count": 0, "qv_task_trace_bytes_found": 1, "qv_tid_exception_stack_size": 1})",
        R"({"qv_next_tid": 0, "qv_tid_count": 0, "qv_task_trace_bytes_found": 1, "qv_tid_exception_stack_size": 1,
            "qv_tid_exception_stack": 5})",
        // A size larger than the array must not read past it.
        R"({"qv_next_tid": 0, "qv_tid_count": 0, "qv_task_trace_bytes_found": 1, "qv_tid_exception_stack_size": 1000,
            "qv_tid_exception_stack": [1, 2]})",
    };
    for (const char* text : cookies) {
        SCOPED_TRACE(text);
        UTString error;
        JsValue* cookie = JsParse(text, error);
        ASSERT_NE(cookie, nullptr);
        Ready r({0x5});
        // The preset state that a refused restore must leave unchanged.
        r.d.tidStack = {0x5};
        r.d.tidCount = 2;
        EXPECT_FALSE(r.d.restoreTaskTraceState(cookie));
        EXPECT_EQ(r.d.tidStack, (std::deque<uint64_t>{0x5}));
        EXPECT_EQ(r.d.tidCount, 2u);
        JsValue_Free(cookie);
    }
}

}  // namespace
