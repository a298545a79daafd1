// Event log: records read back through the test-tree reader, with an
// injected time-stamp counter and wall clock. Whatever the event log sets up
// once per process (ring size, mapped files, resizing) is tested in a child
// process; records are written in fresh threads so that each test sees a
// log of its own.
#include "shared/varne.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fresh_scenario.h"
#include "shared/varne_format.h"
#include "support/test_support.h"
#include "support/varne_reader.h"

namespace {

using kvt_test::readVarneFile;
using kvt_test::readVarneMemory;
using kvt_test::VarneLog;
using kvt_test::VarneRecord;

// The layout as a reader knows it.
static_assert(varne_fmt::kHeaderSize == 5816);
// Each offset and size is pinned here, so a change to the header or record layout fails to build
// instead of letting the reader decode the wrong fields.
static_assert(varne_fmt::kOffWritePos == 16 && varne_fmt::kOffBusy == 24);
static_assert(varne_fmt::kOffRingStart == 32 && varne_fmt::kOffWrapLimit == 40);
static_assert(varne_fmt::kOffTscHigh == 48 && varne_fmt::kOffThreadId == 52);
static_assert(varne_fmt::kOffPrevLapEnd == 56 && varne_fmt::kOffInUse == 64);
static_assert(varne_fmt::kOffDumping == 72 && varne_fmt::kOffHooksUsed == 73);
static_assert(varne_fmt::kOffStartNs == 80 && varne_fmt::kOffDumpNs == 88);
static_assert(varne_fmt::kOffStartTsc == 96 && varne_fmt::kOffDumpTsc == 104);
static_assert(varne_fmt::kOffProgramPath == 120 && varne_fmt::kOffHeaderTail == 4216);
// kWrapReserve is kLongestRecord plus 8. That is room for a longest record together with the
// 8-byte type 3 record that can come in front of it, as the wrapping test checks.
static_assert(varne_fmt::kLongestRecord == 16656 && varne_fmt::kWrapReserve == 16664);
static_assert(varne_fmt::kDefaultRingSize == 10485760);
// The library's own struct must agree with the format constant, because the reader is handed that
// struct's memory directly.
static_assert(offsetof(VARNE_ThreadLog, program_path) == 120);

// ---- Injected time ----------------------------------------------------------------

std::atomic<uint64_t> g_tsc{0x100000000ull};
// Wall-clock reading in nanoseconds that fakeClock returns unchanged; tests move it to see a
// chosen time land in a dump header.
std::atomic<uint64_t> g_clock{1700000000000000000ull};
// Amount each counter read adds to g_tsc, so successive reads give distinct, rising counters. The
// high-word test raises it to cross a 32-bit boundary in one step.
std::atomic<uint64_t> g_tscStep{16};
// Called from inside the counter read, that is while a record is in
// progress: lets a test log from within a record, as a signal handler would.
std::function<void()> g_spy;

// Stands in for the time-stamp counter. It runs a pending spy once, then returns the current
// counter and advances it by g_tscStep, so the first read after a test sets g_tsc returns exactly
// that value.
uint64_t fakeTsc()
{
    if (g_spy) {
        // The spy is taken out and cleared before it runs, so the counter reads made by events it
        // logs do not run it again and recurse.
        auto spy = std::move(g_spy);
        g_spy = nullptr;
        spy();
    }
    // fetch_add returns the value from before the step; records are matched against that value.
    return g_tsc.fetch_add(g_tscStep);
}
uint64_t fakeClock()
{
    return g_clock.load();
}

// Every test runs with injected time sources. Logging that must not share state with other tests
// goes into a fresh thread or a child process.
class VarneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resets the shared time state that earlier tests may have moved, then installs the fake
        // sources for this test.
        g_tsc = 0x100000000ull;
        g_tscStep = 16;
        g_clock = 1700000000000000000ull;
        g_spy = nullptr;
        varne_set_time_sources(fakeTsc, fakeClock);
    }
    void TearDown() override
    {
        // Passing null removes the fake sources. The gate is reopened so a test that stopped while
        // it was closed does not make the next test drop events.
        varne_set_time_sources(nullptr, nullptr);
        varne_recording_gate = 0;
    }

    // Runs fn on a new thread, which gets a log of its own.
    static void inFreshThread(const std::function<void()>& fn)
    {
        // Joining before returning keeps every reference the lambda captured valid, and lets the
        // caller inspect what the thread left behind.
        std::thread t(fn);
        t.join();
    }

    // Runs fn in a child process; gtest failures there fail the test.
    static void inChild(const std::function<void()>& fn)
    {
        // The child reports 1 if any assertion failed inside it. The parent counts only a normal
        // exit with code 0 as success and otherwise prints the child's output.
        kvt_test::ChildResult r = kvt_test::runInChild([&] {
            fn();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_TRUE(r.exited && r.exitCode == 0) << "child failed:\n" << r.out << r.err;
    }

    // The calling thread's log as the reader sees it.
    static VarneLog current()
    {
        // A thread that has never logged has no log. The result then carries an error, so ok()
        // fails with a readable message instead of the reader dereferencing null.
        const VARNE_ThreadLog* log = varne_peek_thread_log();
        if (!log) {
            VarneLog none;
            none.error = "no log";
            return none;
        }
        return readVarneMemory(log);
    }

    // ring_start is held as an integer address; converting it through uintptr_t gives the raw
    // bytes of the ring, whose first record starts there.
    static const uint8_t* ringBytes(const VARNE_ThreadLog* log)
    {
        return reinterpret_cast<const uint8_t*>(uintptr_t(log->ring_start));
    }
};

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// The names in a directory, sorted.
std::vector<std::string> filesIn(const std::string& dir)
{
    // A missing directory yields an empty list rather than an exception, which the mapped-file
    // tests compare against.
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // Sorting makes the comparison against an expected list independent of directory iteration
    // order.
    std::sort(out.begin(), out.end());
    return out;
}

// A null text the compiler cannot see through.
const char* opaqueNull()
{
    // Relies on this variable being absent from the environment; getenv then returns null at run
    // time.
    return getenv("KVT_TEST_VARIABLE_THAT_IS_NEVER_SET");
}

// ---- Header of a new log ----------------------------------------------------------------

TEST_F(VarneTest, NewLogHeaderHoldsFormatIdentityAndStartTimes)
{
    inFreshThread([] {
        // InitThread makes the log without writing a record, as the empty record list checked
        // below shows.
        VARNE_InitThread();
        const VARNE_ThreadLog* log = varne_peek_thread_log();
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->busy, 0) << "InitThread leaves the new log idle";
        VarneLog read = readVarneMemory(log);
        ASSERT_TRUE(read.ok()) << read.error;
        const auto& h = read.header;
        // The header holds the kernel thread id, the same number that names dump files.
        EXPECT_EQ(h.threadId, uint32_t(gettid()));
        // Nothing has been written yet: the write position sits at the ring start and no lap has
        // ended.
        EXPECT_EQ(h.writePos, h.ringStart);
        EXPECT_EQ(h.prevLapEnd, 0u);
        EXPECT_EQ(h.inUse, 1);
        EXPECT_EQ(h.dumping, 0);
        EXPECT_EQ(h.dumpNs, 0u);
        EXPECT_EQ(h.dumpTsc, 0u);
        EXPECT_EQ(h.reserved, 0u);
        EXPECT_NE(h.startNs, 0u);
        // readlink does not terminate its result; the zeroed buffer and the one byte held back
        // from its size supply the terminator.
        char exe[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
        EXPECT_EQ(h.programPath, exe);
        EXPECT_TRUE(read.records.empty());
    });
}

// ---- Record layouts ---------------------------------------------------------------------

struct RecordCase {
    // Each case is one logging call and the single record it must leave, as the reader decodes it;
    // float and double values are compared as raw bits.
    const char* name;
    std::function<void()> log;
    uint32_t type;
    uint32_t length;
    std::string category;
    bool hasText;
    std::string text;
    uint64_t value;
};

TEST_F(VarneTest, EveryEventTypeReadsBackWithItsLayout)
{
    // Longer than the 255 characters a category keeps, to check the cut.
    const std::string cat300 = repeat('c', 300);
    // The reader reports floating-point values by their bits, so the expected values are copied
    // out byte for byte.
    float f = 1.5f;
    uint32_t fbits;
    memcpy(&fbits, &f, 4);
    double d = -2.25;
    uint64_t dbits;
    memcpy(&dbits, &d, 8);
    // The string lengths add up as 12 bytes plus the runs, each run being the text with its
    // terminator rounded up to 4 bytes. "abc" and "hello" give 12 + 4 + 8 = 24, a null text leaves
    // its run out (16), and a 300-character category is cut to 255 characters in a 256-byte run
    // (268). A null category reads as empty. The direct lower-case calls write the same types as
    // their counterparts. A marker with a nonzero second argument is type 20, with zero type 21.
    const std::vector<RecordCase> cases = {
        {"string null text", [] { VARNE_LogString("abc", nullptr); }, 4, 16, "abc", false, "", 0},
        {"string", [] { VARNE_LogString("abc", "hello"); }, 4, 24, "abc", true, "hello", 0},
        {"string alt", [] { VARNE_LogStringAlt("abcd", ""); }, 5, 8 + 4 + 12, "abcd", true, "", 0},
        {"direct string", [] { varne_log_string("x", "yz"); }, 4, 20, "x", true, "yz", 0},
        {"empty category", [] { VARNE_LogString("", "t"); }, 4, 20, "", true, "t", 0},
        {"long category", [&] { VARNE_LogString(cat300.c_str(), nullptr); }, 4, 256 + 12, repeat('c', 255),
         false, "", 0},
        {"null category", [] { VARNE_LogString(nullptr, "t"); }, 4, 20, "", true, "t", 0},
        {"u32", [] { VARNE_LogU32("n", 0xdeadbeef); }, 6, 20, "n", false, "", 0xdeadbeef},
        {"u32 alt", [] { VARNE_LogU32Alt("n", 1); }, 7, 20, "n", false, "", 1},
        {"u32b", [] { VARNE_LogU32B("n", 2); }, 8, 20, "n", false, "", 2},
        {"u32b alt", [] { VARNE_LogU32BAlt("n", 3); }, 9, 20, "n", false, "", 3},
        {"float", [] { VARNE_LogFloat("f", 1.5f); }, 10, 20, "f", false, "", fbits},
        {"float alt", [] { VARNE_LogFloatAlt("f", 1.5f); }, 11, 20, "f", false, "", fbits},
        {"u64, 8-byte category", [] { VARNE_LogU64("1234567", 0x1122334455667788ull); }, 12, 28, "1234567",
         false, "", 0x1122334455667788ull},
        {"u64 alt", [] { VARNE_LogU64Alt("u", 5); }, 13, 24, "u", false, "", 5},
        {"u64b", [] { VARNE_LogU64B("u", 6); }, 14, 24, "u", false, "", 6},
        {"u64b alt", [] { VARNE_LogU64BAlt("u", 7); }, 15, 24, "u", false, "", 7},
        {"double", [] { VARNE_LogDouble("d", -2.25); }, 16, 24, "d", false, "", dbits},
        {"direct double", [] { varne_log_double("d", -2.25); }, 16, 24, "d", false, "", dbits},
        {"double alt", [] { VARNE_LogDoubleAlt("d", -2.25); }, 17, 24, "d", false, "", dbits},
        {"marker clear", [] { VARNE_LogMarker(7, 0); }, 21, 12, "", false, "", 7},
        {"marker set", [] { VARNE_LogMarker(9, 5); }, 20, 12, "", false, "", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own thread, so its record is the first and only one in a new log, at
        // offset 0.
        inFreshThread([&] {
            VARNE_InitThread();
            // Set after InitThread, which may already have read the counter, so the record's
            // counter is exactly this value.
            g_tsc = 0x100000000ull;
            c.log();
            VarneLog read = current();
            ASSERT_TRUE(read.ok()) << read.error;
            ASSERT_EQ(read.records.size(), 1u);
            const VarneRecord& r = read.records[0];
            EXPECT_EQ(r.type, c.type);
            EXPECT_EQ(r.length, c.length);
            EXPECT_EQ(r.offset, 0u);
            EXPECT_EQ(r.category, c.category);
            EXPECT_EQ(r.hasText, c.hasText);
            EXPECT_EQ(r.text, c.text);
            EXPECT_EQ(r.value, c.value);
            EXPECT_EQ(r.tsc, 0x100000000ull) << "counter read at the record's start";
            // Every run ends with a zero fourth byte.
            const uint8_t* rec = ringBytes(varne_peek_thread_log());
            if (r.categoryRun) {
                EXPECT_EQ(rec[4 + r.categoryRun - 1], 0);
            }
            if (r.textRun) {
                EXPECT_EQ(rec[4 + r.categoryRun + r.textRun - 1], 0);
            }
        });
    }
}

TEST_F(VarneTest, SixtyFourBitValueSitsUnalignedAtRecordByteTwelve)
{
    inFreshThread([] {
        // The category "1234567" with its terminator fills bytes 4 to 11, so the value starts at
        // byte 12, which is not a multiple of 8.
        VARNE_LogU64("1234567", 0x0102030405060708ull);
        const uint8_t* rec = ringBytes(varne_peek_thread_log());
        // Expected bytes in little-endian order, lowest first, with no padding in front of the
        // value.
        const uint8_t want[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        EXPECT_EQ(memcmp(rec + 12, want, 8), 0);
        uint32_t n;
        memcpy(&n, rec + 20, 4);
        EXPECT_EQ(n, 8u);
    });
}

// ---- Formatted events -------------------------------------------------------------------

TEST_F(VarneTest, FormattedTextsAreFormattedCutAndKeepErrno)
{
    // Longer than any text run can hold, to check where texts are cut.
    const std::string big(20000, 'q');
    struct Case {
        const char* name;
        std::function<void()> log;
        bool hasText;
        std::string text;
    };
    // A lone "%s" hands its argument over unformatted: a null argument gives no text at all, and
    // "a%db" stays as written. A null format reads "(null)". Cut texts end at 16383 characters,
    // which with the terminator fill the largest run of 16384 bytes: "<" plus 16382 of the q's.
    const std::vector<Case> cases = {
        {"null format", [] { VARNE_LogPrintf("p", nullptr); }, true, "(null)"},
        {"%s with null", [] { VARNE_LogPrintf("p", "%s", opaqueNull()); }, false, ""},
        {"%s is not formatted again", [] { VARNE_LogPrintf("p", "%s", "a%db"); }, true, "a%db"},
        {"conversions", [] { VARNE_LogPrintf("p", "%d-%s-%05.1f", 42, "z", 2.5); }, true, "42-z-002.5"},
        {"127 characters", [&] { VARNE_LogPrintf("p", "%.*s", 127, big.c_str()); }, true, repeat('q', 127)},
        {"128 characters", [&] { VARNE_LogPrintf("p", "%.*s", 128, big.c_str()); }, true, repeat('q', 128)},
        {"20000 characters", [&] { VARNE_LogPrintf("p", "<%s>", big.c_str()); }, true,
         "<" + repeat('q', 16382)},
        {"20000 through %s", [&] { VARNE_LogPrintf("p", "%s", big.c_str()); }, true, repeat('q', 16383)},
        {"direct printf", [] { varne_log_printf("p", "%u", 7u); }, true, "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inFreshThread([&] {
            // errno is set beforehand and checked after, to show that logging, formatting
            // included, leaves it unchanged.
            errno = 4321;
            c.log();
            EXPECT_EQ(errno, 4321);
            VarneLog read = current();
            ASSERT_TRUE(read.ok()) << read.error;
            ASSERT_EQ(read.records.size(), 1u);
            // Every formatted text, whichever call it came through, is written as the same type as
            // a plain string.
            EXPECT_EQ(read.records[0].type, 4u);
            EXPECT_EQ(read.records[0].hasText, c.hasText);
            EXPECT_EQ(read.records[0].text, c.text);
            EXPECT_LE(read.records[0].textRun, 16384u);
        });
    }
}

TEST_F(VarneTest, AltPrintfAndVPrintfUseTheirCodes)
{
    inFreshThread([] {
        VARNE_LogPrintfAlt("p", "%d", 1);
        // A variadic helper, since a va_list can only be made inside a function that takes "...".
        auto vlog = [](int alt, const char* fmt, ...) {
            va_list ap;
            va_start(ap, fmt);
            if (alt)
                VARNE_LogVPrintfAlt("v", fmt, ap);
            else
                VARNE_LogVPrintf("v", fmt, ap);
            va_end(ap);
        };
        vlog(0, "%s=%d", "a", 2);
        vlog(1, "%s=%d", "b", 3);
        // events() lists records in the order they were logged, whereas records runs newest first.
        auto ev = current().events();
        ASSERT_EQ(ev.size(), 3u);
        // The Alt forms write type 5 and the plain forms type 4, for both printf and vprintf.
        EXPECT_EQ(ev[0].type, 5u);
        EXPECT_EQ(ev[0].text, "1");
        EXPECT_EQ(ev[1].type, 4u);
        EXPECT_EQ(ev[1].text, "a=2");
        EXPECT_EQ(ev[2].type, 5u);
        EXPECT_EQ(ev[2].text, "b=3");
    });
}

// ---- Scopes --------------------------------------------------------------------------------

TEST_F(VarneTest, ScopesCarryMatchingDepthsAndLeaveAtZeroRecordsNothing)
{
    inFreshThread([] {
        VARNE_ScopeCategory stack{"Stack", 0};
        // Leaving at depth 0 writes nothing and does not take the depth below zero.
        VARNE_LeaveScope(&stack);  // depth 0: nothing
        EXPECT_EQ(stack.depth, 0);
        // An enter record carries the depth after the step in, and a leave record the depth before
        // the step out. The two records of one scope therefore show the same depth: 1 and 1 for
        // outer, 2 and 2 for inner.
        VARNE_EnterScope(&stack, "outer");
        VARNE_EnterScopePrintf(&stack, "inner %d", 2);
        VARNE_LeaveScopeNamed(&stack, "inner done");
        VARNE_LeaveScope(&stack);
        // A null category is ignored by both calls: no record is written and nothing is
        // dereferenced.
        VARNE_EnterScope(nullptr, "ignored");
        VARNE_LeaveScope(nullptr);
        EXPECT_EQ(stack.depth, 0);
        auto ev = current().events();
        ASSERT_EQ(ev.size(), 4u);
        const struct {
            uint32_t type;
            uint32_t depth;
            bool hasText;
            const char* text;
        } want[] = {{18, 1, true, "outer"},
                    {18, 2, true, "inner 2"},
                    {19, 2, true, "inner done"},
                    {19, 1, false, ""}};
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ev[i].type, want[i].type);
            EXPECT_EQ(ev[i].category, "Stack");
            EXPECT_EQ(ev[i].depth, want[i].depth);
            EXPECT_EQ(ev[i].hasText, want[i].hasText);
            EXPECT_EQ(ev[i].text, want[i].text);
            // Scope records take 16 fixed bytes beside their runs, where a plain string takes 12.
            EXPECT_EQ(ev[i].length, ev[i].categoryRun + ev[i].textRun + 16);
        }
    });
}

TEST_F(VarneTest, ScopeDepthMovesEvenWhenTheRecordIsDropped)
{
    inFreshThread([] {
        VARNE_ScopeCategory s{"S", 0};
        // While the gate is nonzero, typed events are dropped, yet the depth still steps. The
        // later leave record therefore matches the scope it closes.
        varne_recording_gate = 1;
        VARNE_EnterScope(&s, "a");
        varne_recording_gate = 0;
        EXPECT_EQ(s.depth, 1);
        // With the gate open again the leave is recorded, carrying depth 1 from before its step
        // out.
        VARNE_LeaveScopePrintf(&s, "%s", "a");
        EXPECT_EQ(s.depth, 0);
        auto ev = current().events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].type, 19u);
        EXPECT_EQ(ev[0].depth, 1u);
    });
}

TEST_F(VarneTest, CreatedScopeCategoryOwnsACopyOfItsName)
{
    // A null name gives no category at all.
    EXPECT_EQ(VARNE_CreateScopeCategory(nullptr), nullptr);
    char name[] = "Mine";
    VARNE_ScopeCategory* s = VARNE_CreateScopeCategory(name);
    ASSERT_NE(s, nullptr);
    // Changing the caller's buffer after creation must not reach the category, which therefore
    // holds a copy.
    name[0] = 'X';
    EXPECT_STREQ(s->name, "Mine");
    EXPECT_EQ(s->depth, 0);
    VARNE_DestroyScopeCategory(s);
    // Destroying null is accepted and does nothing.
    VARNE_DestroyScopeCategory(nullptr);
}

// ---- Gate and function hooks ---------------------------------------------------------------

TEST_F(VarneTest, GateDropsTypedEventsButNotFunctionHooks)
{
    inFreshThread([] {
        // With the gate closed, the string and marker are dropped while the three hooks are still
        // recorded. Enter is type 1 and both exits are type 2; the valued exit carries its value.
        varne_recording_gate = 1;
        VARNE_LogString("gated", "x");
        VARNE_LogMarker(1, 1);
        varne_func_enter();
        varne_func_exit();
        varne_func_exit_value(0xabcdef);
        varne_recording_gate = 0;
        VarneLog read = current();
        ASSERT_TRUE(read.ok()) << read.error;
        auto ev = read.events();
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[0].type, 1u);
        EXPECT_EQ(ev[1].type, 2u);
        EXPECT_EQ(ev[2].type, 2u);
        EXPECT_EQ(ev[2].value, 0xabcdefu);
        EXPECT_EQ(ev[0].length, 16u);
        // The return address lies in this test's code.
        EXPECT_NE(ev[0].value, 0u);
        // Calling the hooks sets this flag to 1.
        EXPECT_EQ(varne_hooks_used, 1);
    });
}

// ---- Re-entrancy and the counter's high word ---------------------------------------------

void logFromSignal(int)
{
    // Logs while the outer record is still being written, when raised from the spy.
    VARNE_LogString("inner", "from a signal handler");
}

TEST_F(VarneTest, EventDuringARecordIsDroppedAndTheOuterRecordStaysWhole)
{
    // The old action is saved so it can be restored once both cases have run.
    struct sigaction act = {}, old = {};
    act.sa_handler = logFromSignal;
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
    const struct {
        const char* name;
        std::function<void()> spy;  // runs while the outer record is in progress
    } cases[] = {
        {"nested call",
         [] {
             // Three kinds of event from inside the outer record; each must be dropped rather than
             // written into the middle of it.
             VARNE_LogString("inner", "dropped");
             VARNE_LogU32("inner", 1);
             VARNE_LogMarker(1, 1);
         }},
        {"signal handler", [] { raise(SIGUSR1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inFreshThread([&] {
            VARNE_InitThread();
            // errno is checked after the outer record, to show that the dropped inner events leave
            // it alone too.
            errno = 77;
            // Copied, since fakeTsc moves g_spy out and clears it when it runs.
            g_spy = c.spy;
            VARNE_LogString("outer", "kept");
            EXPECT_EQ(errno, 77);
            VarneLog read = current();
            ASSERT_TRUE(read.ok()) << read.error;
            ASSERT_EQ(read.records.size(), 1u);
            EXPECT_EQ(read.records[0].category, "outer");
            EXPECT_EQ(read.records[0].text, "kept");
            // A further event must be written, showing the dropped ones left the log idle rather
            // than stuck busy.
            VARNE_LogString("after", nullptr);  // busy was cleared
            EXPECT_EQ(current().records.size(), 2u);
        });
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(VarneTest, HighWordChangeWritesTypeThreeAndCountersReconstruct)
{
    inFreshThread([] {
        // With g_tsc at its reset value, the log starts with counter high word 1.
        VARNE_InitThread();  // counter high word 1
        g_tsc = 0x1fffffff0ull;
        g_tscStep = 0x20;
        // A read at 0x1fffffff0 is still in high word 1, so no type 3 record comes first. The step
        // of 0x20 then carries the next read to 0x200000010.
        VARNE_LogU32("a", 1);  // 0x1fffffff0: same high word
        VARNE_LogU32("b", 2);  // 0x200000010: high word 2
        g_tsc = 0x500000010ull;
        VARNE_LogU32("c", 3);  // high word 5
        VarneLog read = current();
        ASSERT_TRUE(read.ok()) << read.error;
        // The header keeps the high word in force now.
        EXPECT_EQ(read.header.tscHigh, 5u);
        const struct {
            uint32_t type;
            uint64_t value;
            uint64_t tsc;
        } want[] = {
            {6, 3, 0x500000010ull}, {3, 2, 0}, {6, 2, 0x200000010ull}, {3, 1, 0}, {6, 1, 0x1fffffff0ull}};
        // Newest first, each type 3 record holds the high word in force before it: 2 before c and
        // 1 before b. A reader walking back from the header's 5 can so rebuild each full counter
        // checked here. Type 3 records are 8 bytes long.
        ASSERT_EQ(read.records.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(read.records[i].type, want[i].type);
            EXPECT_EQ(read.records[i].value, want[i].value);
            if (want[i].type != 3) {
                EXPECT_EQ(read.records[i].tsc, want[i].tsc);
            } else {
                EXPECT_EQ(read.records[i].length, 8u);
            }
        }
    });
}

// ---- Dumps -----------------------------------------------------------------------------------

TEST_F(VarneTest, DumpOfAnUnwrappedLogHoldsHeaderAndRingUpToTheWritePosition)
{
    kvt_test::TempDirEnv env;
    inFreshThread([&] {
        VARNE_LogString("one", "first");
        VARNE_LogU64B("two", 14);
        VARNE_LogMarker(3, 1);
        g_clock = 1700000001000000000ull;
        const VARNE_ThreadLog* log = varne_peek_thread_log();
        // Bytes written so far; in a log that never wrapped, the dump holds only these after the
        // header.
        const uint64_t w = log->write_pos - log->ring_start;
        // The dump file is named by process id, underscore and thread id with ".rne", and is
        // readable and writable by its owner only.
        VARNE_DumpAllRNEFiles(env.path().c_str());
        EXPECT_EQ(log->dumping, 0) << "dumping is cleared after the dump";
        std::string name = env.file(std::to_string(getpid()) + "_" + std::to_string(gettid()) + ".rne");
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), 5816 + w);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        VarneLog read = readVarneFile(name);
        ASSERT_TRUE(read.ok()) << read.error;
        // The copy in the file carries dumping set, although the live log has it cleared again.
        EXPECT_EQ(read.header.dumping, 1);
        // The dump time comes from the clock as set just before the dump.
        EXPECT_EQ(read.header.dumpNs, 1700000001000000000ull);
        EXPECT_NE(read.header.dumpTsc, 0u);
        auto ev = read.events();
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[0].text, "first");
        EXPECT_EQ(ev[1].type, 14u);
        EXPECT_EQ(ev[2].type, 20u);

        // Wall clock: the two (counter, time) pairs map counters linearly.
        uint64_t ns = 0;
        // The two end points must map back exactly to their own times: start counter to start
        // time, and dump counter to dump time.
        ASSERT_TRUE(kvt_test::varneWallClockNs(read.header, read.header.dumpTsc, &ns));
        EXPECT_EQ(ns, read.header.dumpNs);
        ASSERT_TRUE(kvt_test::varneWallClockNs(read.header, read.header.startTsc, &ns));
        EXPECT_EQ(ns, read.header.startNs);
    });
}

TEST_F(VarneTest, SecondShorterDumpReplacesTheFirst)
{
    kvt_test::TempDirEnv env;
    inFreshThread([&] {
        // A 400-character text makes the first dump markedly longer than the second.
        VARNE_LogString("long", repeat('x', 400).c_str());
        VARNE_DumpThreadLog(env.path().c_str());
        std::string name = env.file(std::to_string(getpid()) + "_" + std::to_string(gettid()) + ".rne");
        const auto first = kvt_test::readFile(name).size();
        // Rewind by hand to the ring start: the next dump is shorter.
        VARNE_ThreadLog* log = varne_peek_thread_log();
        // Without a wrap prev_lap_end stays 0, so after this rewind the used part of the ring is
        // just the next record.
        log->write_pos = log->ring_start;
        VARNE_LogString("s", nullptr);
        VARNE_DumpThreadLog(env.path().c_str());
        const auto second = kvt_test::readFile(name).size();
        EXPECT_LT(second, first);
        // Header plus one 16-byte record (category "s" in a 4-byte run and the 12 fixed bytes).
        // The file was cut down, not merely overwritten from its start.
        EXPECT_EQ(second, 5816u + 12 + 4);
        VarneLog read = readVarneFile(name);
        ASSERT_TRUE(read.ok()) << read.error;
        ASSERT_EQ(read.records.size(), 1u);
        EXPECT_EQ(read.records[0].category, "s");
    });
}

TEST_F(VarneTest, DumpWritesNothingWithoutALogOrWithAnOverlongName)
{
    kvt_test::TempDirEnv env;
    const std::string dir = env.file("dumps");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    inFreshThread([&] {
        // A dump from a thread that never logged writes nothing and does not create a log for it.
        VARNE_DumpAllRNEFiles(dir.c_str());  // never logged
        EXPECT_EQ(varne_peek_thread_log(), nullptr);
    });
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // A deep directory whose dump name would need 4096 bytes or more: the
    // name cut to fit would still be a valid path, so a writer that did not
    // check would create a wrongly named file there.
    std::string deep = dir;
    // Components of 200 characters are added while one more still leaves the path under 4088
    // characters.
    while (deep.size() + 201 < 4096 - 8) {
        deep += "/" + repeat('d', 200);
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    // The last component brings the path to exactly 4088 characters, which mkdir still accepts.
    // Even the shortest dump name, "/1_1.rne", then makes 4096 characters, with no room for a
    // terminator in 4096 bytes.
    deep += "/" + repeat('e', 4096 - 8 - deep.size() - 1);
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
    inFreshThread([&] {
        VARNE_LogString("x", "y");
        VARNE_DumpThreadLog(deep.c_str());
    });
    // The dump must be refused rather than written under a cut name.
    EXPECT_TRUE(std::filesystem::is_empty(deep));
}

// The dump name is built without stdio (dumps run from crash signal
// handlers); it must read exactly as "%s/%d_%d.rne" would, up to the
// longest name that fits in 4096 bytes.
std::string g_signalDumpDir;
// The handler takes no argument, so the directory reaches it through g_signalDumpDir.
void dumpFromSignal(int)
{
    VARNE_DumpAllRNEFiles(g_signalDumpDir.c_str());
}

// A directory below base whose path is exactly len characters long.
std::string makeDirOfLength(const std::string& base, size_t len)
{
    // Builds the path by adding components of at most 200 characters, making each one as it goes.
    // Returns empty if a mkdir fails or the length cannot be met, for example when base is already
    // longer than len.
    std::string dir = base;
    while (dir.size() + 1 < len) {
        size_t part = std::min<size_t>(200, len - dir.size() - 1);
        // With 202 characters still to add, the part would be 200 and leave 1, a slash with an
        // empty name after it. Taking one off makes it 199 and leaves 2, a slash and one
        // character.
        if (len - dir.size() - 1 - part == 1) --part;  // never leave room for "/" alone
        dir += "/" + std::string(part, 'd');
        if (mkdir(dir.c_str(), 0700) != 0) return "";
    }
    return dir.size() == len ? dir : "";
}

TEST_F(VarneTest, DumpNameReadsAsPrintfWouldAlsoFromASignalHandler)
{
    kvt_test::TempDirEnv env;
    struct Case {
        const char* name;
        uint32_t threadId;
        bool fromSignal;
        int nameLength;  // 0: a short directory; else the whole name's length
    };
    // Thread ids are printed as signed 32-bit numbers, as %d would: 0x80000000 reads -2147483648
    // and 0xffffffff reads -1. The last two cases put the whole name at 4095 characters, which
    // fits 4096 bytes with its terminator, and at 4096, which does not.
    const Case cases[] = {
        {"zero", 0, false, 0},
        {"one digit", 7, false, 0},
        {"ten digits", 1234567890, false, 0},
        {"above INT32_MAX reads negative", 0x80000000u, false, 0},
        {"all ones reads -1", 0xffffffffu, false, 0},
        {"from a signal handler", 4242, true, 0},
        {"longest name that fits", 55, false, 4095},
        {"one character more", 55, false, 4096},
    };
    struct sigaction act = {}, old = {};
    act.sa_handler = dumpFromSignal;
    ASSERT_EQ(sigaction(SIGUSR2, &act, &old), 0);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = env.file("case" + std::to_string(n++));
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        const std::string file =
            std::to_string(getpid()) + "_" + std::to_string(int32_t(c.threadId)) + ".rne";
        std::string dir = base;
        if (c.nameLength) {
            // The directory length is chosen so that directory, slash and file name come to
            // exactly nameLength characters.
            dir = makeDirOfLength(base, size_t(c.nameLength) - 1 - file.size());
            ASSERT_FALSE(dir.empty());
        }
        inFreshThread([&] {
            VARNE_LogString("named", "dump");
            // Overwriting the live header's thread id changes both the dump name and the id in the
            // dumped header, so any id can be tried.
            varne_peek_thread_log()->thread_id = c.threadId;
            if (c.fromSignal) {
                g_signalDumpDir = dir;
                // The dump runs inside the handler, on this thread, before raise returns, so the
                // log it dumps is this thread's.
                raise(SIGUSR2);
            } else {
                VARNE_DumpThreadLog(dir.c_str());
            }
        });
        // Too long a name: no file at all.
        if (c.nameLength > 4095) {
            EXPECT_TRUE(std::filesystem::is_empty(dir));
            continue;
        }
        // Exactly one file, with the name formatted above.
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{file});
        VarneLog read = readVarneFile(dir + "/" + file);
        ASSERT_TRUE(read.ok()) << read.error;
        EXPECT_EQ(read.header.threadId, c.threadId);
        ASSERT_EQ(read.events().size(), 1u);
        EXPECT_EQ(read.events()[0].text, "dump");
    }
    sigaction(SIGUSR2, &old, nullptr);
}

// ---- Wrapping ------------------------------------------------------------------------------

// Writes longest scope records, and small ones, across several wraps of a
// small ring, then reads the newest lap and the survivors of the previous
// one, in memory and from a dump.
TEST_F(VarneTest, WrappedRingReadsBackNewestLapAndPreviousLapSurvivors)
{
    kvt_test::TempDirEnv env;
    // Ring sizes of exactly kLongestRecord, exactly kWrapReserve, and 65536.
    for (uint32_t ring : {16656u, 16664u, 65536u}) {
        SCOPED_TRACE(ring);
        inChild([&] {
            VARNE_SetLogSize(ring);
            ASSERT_EQ(varne_get_ring_size(), ring);
            inFreshThread([&] {
                const std::string cat(300, 'k');
                const std::string text(20000, 't');
                // The 300-character category and 20000-character text are cut to runs of 256 and
                // 16384 bytes. An enter record is therefore 256 + 16384 + 16 = 16656 bytes, the
                // longest record.
                VARNE_ScopeCategory s{cat.c_str(), 0};
                VARNE_InitThread();
                uint32_t last = 0;
                for (uint32_t i = 0; i < 40; ++i) {
                    if (i % 3 == 0) {
                        // A new high word: the longest record comes with a type 3
                        // record in front, 16664 bytes together.
                        g_tsc = uint64_t(i + 2) << 32;
                        VARNE_EnterScope(&s, text.c_str());
                        VarneLog now = current();
                        ASSERT_TRUE(now.ok()) << now.error;
                        // records[0] is the newest, the enter record, with its type 3 record just
                        // behind it.
                        ASSERT_GE(now.records.size(), 2u);
                        EXPECT_EQ(now.records[0].length, 16656u);
                        EXPECT_EQ(now.records[1].type, 3u);
                        VARNE_LeaveScope(&s);
                    }
                    VARNE_LogU32("seq", i);
                    last = i;
                }
                VarneLog read = current();
                ASSERT_TRUE(read.ok()) << read.error;
                // A nonzero previous lap end shows the ring wrapped at least once.
                EXPECT_NE(read.header.prevLapEnd, 0u);
                // Newest first, the sequence numbers fall by one each step
                // until the survivors run out; counters fall too.
                uint32_t expect = last;
                uint64_t prevTsc = UINT64_MAX;
                size_t seen = 0;
                for (const auto& r : read.records) {
                    if (r.type == 3) continue;
                    // Strictly falling counters, newest first, show that the survivors of the
                    // previous lap are read after the newest lap and in the right order.
                    EXPECT_LT(r.tsc, prevTsc);
                    prevTsc = r.tsc;
                    if (r.type == 6) {
                        EXPECT_EQ(r.value, expect);
                        --expect;
                        ++seen;
                    } else if (r.type == 18) {
                        EXPECT_EQ(r.textRun, 16384u);
                        EXPECT_EQ(r.categoryRun, 256u);
                        EXPECT_EQ(r.length, 16656u);
                    }
                }
                // At least one sequence record must survive, whatever the ring size.
                EXPECT_GE(seen, 1u);
                const VARNE_ThreadLog* log = varne_peek_thread_log();
                VARNE_DumpThreadLog(env.path().c_str());
                std::string name =
                    env.file(std::to_string(getpid()) + "_" + std::to_string(gettid()) + ".rne");
                VarneLog dumped = readVarneFile(name);
                ASSERT_TRUE(dumped.ok()) << dumped.error;
                // The dump must decode to the same records, at the same offsets and with the same
                // counters, as the live ring.
                ASSERT_EQ(dumped.records.size(), read.records.size());
                for (size_t i = 0; i < read.records.size(); ++i) {
                    EXPECT_EQ(dumped.records[i].offset, read.records[i].offset);
                    EXPECT_EQ(dumped.records[i].tsc, read.records[i].tsc);
                }
                uint64_t w = log->write_pos - log->ring_start;
                uint64_t e = log->prev_lap_end - log->ring_start;
                // The dump holds the ring up to the further of the write position and the previous
                // lap end, so survivors of the previous lap past the write position are kept.
                EXPECT_EQ(kvt_test::readFile(name).size(), 5816 + std::max(w, e));
            });
        });
    }
}

// Just before a wrap the newest lap can run past the end of the previous
// lap; the dump must still hold the newest records.
TEST_F(VarneTest, DumpKeepsNewestRecordsThatRunPastThePreviousLap)
{
    kvt_test::TempDirEnv env;
    inChild([&] {
        VARNE_SetLogSize(16656);  // wrap limit at the ring start: every record wraps
        inFreshThread([&] {
            VARNE_LogString("", nullptr);                        // 16 bytes
            VARNE_LogString("newest", repeat('n', 90).c_str());  // wraps; ends past 16
            const VARNE_ThreadLog* log = varne_peek_thread_log();
            // The first record ended at 16 bytes, which is now the previous lap end.
            ASSERT_EQ(log->prev_lap_end - log->ring_start, 16u);
            // The new record, 8 + 92 + 12 = 112 bytes from the ring start, reaches past that end.
            // The dump must still cover it, while the older record it overwrote is gone.
            ASSERT_GT(log->write_pos, log->prev_lap_end);
            VARNE_DumpThreadLog(env.path().c_str());
            std::string name = env.file(std::to_string(getpid()) + "_" + std::to_string(gettid()) + ".rne");
            VarneLog read = readVarneFile(name);
            ASSERT_TRUE(read.ok()) << read.error;
            auto ev = read.events();
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].category, "newest");
            EXPECT_EQ(ev[0].text, repeat('n', 90));
        });
    });
}

// ---- Ring size -----------------------------------------------------------------------------

TEST_F(VarneTest, RingSizeFromTheEnvironment)
{
    struct Case {
        const char* logSize;   // null: unset
        const char* logBytes;  // null: unset
        uint32_t ring;
    };
    // KVT_VARNE_LOG_SIZE takes a number with an optional K or M suffix in either case, after
    // spaces and a plus sign. KVT_VARNE_LOG_BYTES, digits only, is used only when the first is
    // unset or rejected. Either is rejected below 16656 (16K is 16384), at 2^32 or more, with
    // trailing text such as "MB" or "x", or when zero, negative, empty or overflowing. With
    // neither valid, the ring is kDefaultRingSize.
    const Case cases[] = {
        {nullptr, nullptr, 10485760},
        {"64K", nullptr, 65536},
        {"64k", "20000", 65536},
        {"  +2m", nullptr, 2097152},
        {"1M", nullptr, 1048576},
        {"16K", "20000", 20000},
        {"16K", nullptr, 10485760},
        {"4G", nullptr, 10485760},
        {"4G", "30000", 30000},
        {"10MB", nullptr, 10485760},
        {"-5", nullptr, 10485760},
        {"0", nullptr, 10485760},
        {"K", nullptr, 10485760},
        {"99999999999999999999", nullptr, 10485760},
        {"9223372036854775807K", nullptr, 10485760},
        {"16656", nullptr, 16656},
        {"16655", "16656", 16656},
        {nullptr, "16655", 10485760},
        {nullptr, "20000x", 10485760},
        {nullptr, "4294967296", 10485760},
        {nullptr, "70000", 70000},
        {"", "", 10485760},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.logSize ? c.logSize : "(unset)") + " / " +
                     (c.logBytes ? c.logBytes : "(unset)"));
        inChild([&] {
            // Unset so that only the two size variables vary between cases.
            unsetenv("KVT_RNE_DUMP_PATH");
            if (c.logSize)
                setenv("KVT_VARNE_LOG_SIZE", c.logSize, 1);
            else
                unsetenv("KVT_VARNE_LOG_SIZE");
            if (c.logBytes)
                setenv("KVT_VARNE_LOG_BYTES", c.logBytes, 1);
            else
                unsetenv("KVT_VARNE_LOG_BYTES");
            VARNE_InitThread();  // the decision happens at the first log
            const VARNE_ThreadLog* log = varne_peek_thread_log();
            ASSERT_NE(log, nullptr);
            // The wrap limit sits kWrapReserve before the ring end, clamped to the ring start. For
            // 65536 it is 65536 - 16664 = 48872 bytes in; for 16656 it is the ring start itself.
            EXPECT_EQ(log->wrap_limit - log->ring_start + 16664, std::max<uint32_t>(c.ring, 16664));
            EXPECT_EQ(varne_get_ring_size(), c.ring);
        });
    }
}

// ---- Resizing ------------------------------------------------------------------------------

TEST_F(VarneTest, SetLogSizeEmptiesTheLogAndSetsTheSizeOfLaterLogs)
{
    inChild([] {
        unsetenv("KVT_RNE_DUMP_PATH");
        unsetenv("KVT_VARNE_LOG_SIZE");
        unsetenv("KVT_VARNE_LOG_BYTES");
        VARNE_LogString("before", "x");
        // Sizes below 16656, or at 2^32 and above, are ignored: the size stays at the default and
        // the log keeps its record.
        for (uint64_t ignored : {uint64_t(16655), uint64_t(1) << 32, UINT64_MAX}) {
            SCOPED_TRACE(ignored);
            VARNE_SetLogSize(ignored);
            EXPECT_EQ(varne_get_ring_size(), 10485760u);
            EXPECT_EQ(current().records.size(), 1u);
        }
        // An accepted size empties the calling thread's log and returns it to the state of a new
        // one.
        VARNE_SetLogSize(16656);
        EXPECT_EQ(varne_get_ring_size(), 16656u);
        VarneLog read = current();
        ASSERT_TRUE(read.ok()) << read.error;
        EXPECT_TRUE(read.records.empty());
        EXPECT_EQ(read.header.prevLapEnd, 0u);
        EXPECT_EQ(read.header.inUse, 1);
        EXPECT_EQ(read.header.busy, 0);
        VARNE_LogString("after", "y");
        ASSERT_EQ(current().records.size(), 1u);
        // Later logs get the new size.
        inFreshThread([] {
            VARNE_InitThread();
            const VARNE_ThreadLog* log = varne_peek_thread_log();
            ASSERT_NE(log, nullptr);
            EXPECT_EQ(log->wrap_limit, log->ring_start) << "ring of 16656 holds one longest record";
        });
        // Growing works too, and the ring moved by realloc is the one used.
        VARNE_SetLogSize(1 << 20);
        const VARNE_ThreadLog* log = varne_peek_thread_log();
        // The wrap limit moves with the new size, kWrapReserve before its end.
        EXPECT_EQ(log->wrap_limit - log->ring_start, (1u << 20) - 16664u);
        // Each record is 5024 bytes: 5000 characters plus terminator in 5004, "grown" in 8, and 12
        // fixed. 100 of them make 502400 bytes, under the wrap limit, so all 100 must read back
        // from the grown ring.
        for (int i = 0; i < 100; ++i) VARNE_LogString("grown", repeat('g', 5000).c_str());
        EXPECT_TRUE(current().ok());
        EXPECT_EQ(current().records.size(), 100u);
    });
}

// ---- Mapped log files ------------------------------------------------------------------------

TEST_F(VarneTest, MappedLogFileLivesWithItsThreadAndIsDumpedFirst)
{
    kvt_test::TempDirEnv env;
    const std::string mapDir = env.file("rne");
    const std::string dumpDir = env.file("dumps");
    inChild([&] {
        // The mapped file goes in KVT_RNE_DUMP_PATH, and the ring size is set to 64K before the
        // first log of this child.
        setenv("KVT_RNE_DUMP_PATH", mapDir.c_str(), 1);
        unsetenv("KVT_VARNE_NO_MAP_LOGS");
        setenv("KVT_VARNE_LOG_SIZE", "64K", 1);
        ASSERT_EQ(mkdir(dumpDir.c_str(), 0700), 0);
        // The dump made when the thread ends goes here.
        VARNE_SetDumpDirectory(dumpDir.c_str());
        // Filled in by the thread and checked after it has ended.
        std::string mapName;
        std::string dumpName;
        inFreshThread([&] {
            VARNE_LogString("mapped", "event");
            VARNE_LogU32("n", 5);
            std::string stem = std::to_string(getpid()) + "_" + std::to_string(gettid());
            mapName = stem + "_map.rne";
            dumpName = stem + ".rne";
            struct stat st;
            ASSERT_EQ(stat((mapDir + "/" + mapName).c_str(), &st), 0);
            // A mapped file holds the header and the whole ring, however little is written.
            EXPECT_EQ(uint64_t(st.st_size), 5816u + 65536u);
            // Readable straight from the file, without a dump.
            VarneLog read = readVarneFile(mapDir + "/" + mapName);
            ASSERT_TRUE(read.ok()) << read.error;
            auto ev = read.events();
            ASSERT_EQ(ev.size(), 2u);
            EXPECT_EQ(ev[0].text, "event");
            EXPECT_EQ(ev[1].value, 5u);
            EXPECT_EQ(read.header.dumping, 0);
        });
        // By the time the thread is joined, its map file is gone and a dump with the same two
        // events is in the dump directory.
        EXPECT_EQ(filesIn(mapDir), std::vector<std::string>{}) << "removed at thread end";
        ASSERT_EQ(filesIn(dumpDir), std::vector<std::string>{dumpName});
        VarneLog dumped = readVarneFile(dumpDir + "/" + dumpName);
        ASSERT_TRUE(dumped.ok()) << dumped.error;
        EXPECT_EQ(dumped.header.dumping, 1);
        EXPECT_EQ(dumped.events().size(), 2u);
    });
}

// Thread-key destructors do not run for the main thread at exit(): its map
// file stays behind, holding its newest events. The process is a fresh one,
// so that no exit handler of an earlier test logs after the last words.
KVT_FRESH_SCENARIO(varne_main_thread_map)
{
    (void)args;
    // The only event, so the file left behind must hold exactly this one.
    VARNE_LogString("main", "last words");
    return 0;
}

TEST_F(VarneTest, MainThreadMapFileOutlivesTheProcess)
{
    kvt_test::TempDirEnv env;
    const std::string mapDir = env.file("rne");
    kvt_fresh::Options opt;
    opt.env = {"KVT_RNE_DUMP_PATH=" + mapDir, "KVT_VARNE_NO_MAP_LOGS", "KVT_VARNE_LOG_SIZE=64K"};
    const kvt_fresh::Outcome out = kvt_fresh::run("varne_main_thread_map", opt);
    ASSERT_TRUE(out.child.exited);
    ASSERT_EQ(out.child.exitCode, 0) << out.child.err;
    const auto files = filesIn(mapDir);
    // Exactly one map file, the main thread's, is left.
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files[0];
    const auto underscore = name.find('_');
    ASSERT_NE(underscore, std::string::npos);
    // On Linux the main thread's id equals the process id, so the name repeats the same number.
    EXPECT_EQ(name, name.substr(0, underscore) + "_" + name.substr(0, underscore) + "_map.rne");
    VarneLog read = readVarneFile(mapDir + "/" + name);
    ASSERT_TRUE(read.ok()) << read.error;
    auto ev = read.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "last words");
}

TEST_F(VarneTest, NoMapLogsKeepsLogsInMemoryWhateverItsValue)
{
    kvt_test::TempDirEnv env;
    const std::string mapDir = env.file("rne");
    // Even "0" and "no" turn mapping off.
    for (const char* value : {"0", "1", "no"}) {
        SCOPED_TRACE(value);
        inChild([&] {
            setenv("KVT_RNE_DUMP_PATH", mapDir.c_str(), 1);
            setenv("KVT_VARNE_NO_MAP_LOGS", value, 1);
            inFreshThread([&] {
                VARNE_LogString("x", "y");
                // No map file appears, although a log was made with a map directory set.
                EXPECT_EQ(filesIn(mapDir), std::vector<std::string>{});
            });
        });
    }
}

TEST_F(VarneTest, MappedLogResizesInPlaceAndSurvivesLongestRecordsAcrossTheWrap)
{
    kvt_test::TempDirEnv env;
    const std::string mapDir = env.file("rne");
    inChild([&] {
        setenv("KVT_RNE_DUMP_PATH", mapDir.c_str(), 1);
        unsetenv("KVT_VARNE_NO_MAP_LOGS");
        setenv("KVT_VARNE_LOG_SIZE", "64K", 1);
        inFreshThread([&] {
            VARNE_LogString("before", "resize");
            std::string mapName =
                mapDir + "/" + std::to_string(getpid()) + "_" + std::to_string(gettid()) + "_map.rne";
            // A size below 16656 is ignored and leaves the file at header plus 64K.
            VARNE_SetLogSize(16655);
            EXPECT_EQ(kvt_test::readFile(mapName).size(), 5816u + 65536u);
            // A valid size resizes the same file to header plus the new ring, empties the log and
            // keeps its thread id.
            VARNE_SetLogSize(100000);
            EXPECT_EQ(kvt_test::readFile(mapName).size(), 5816u + 100000u);
            EXPECT_EQ(varne_get_ring_size(), 100000u);
            VarneLog read = readVarneFile(mapName);
            ASSERT_TRUE(read.ok()) << read.error;
            EXPECT_TRUE(read.records.empty());
            EXPECT_EQ(read.header.threadId, uint32_t(gettid())) << "identity stays across a resize";
            // With a 16656 ring every record wraps back to the ring start. The newest record, a
            // leave record, must still read back whole.
            VARNE_SetLogSize(16656);
            VARNE_ScopeCategory s{"scope", 0};
            // The 17000 characters are cut to the 16384-byte run, so each enter record nearly
            // fills the ring.
            const std::string text(17000, 'z');
            for (int i = 0; i < 10; ++i) {
                VARNE_EnterScope(&s, text.c_str());
                VARNE_LeaveScope(&s);
            }
            read = readVarneFile(mapName);
            ASSERT_TRUE(read.ok()) << read.error;
            ASSERT_FALSE(read.records.empty());
            EXPECT_EQ(read.records[0].type, 19u);
        });
    });
}

// While a mapped log is remapped, an event or a dump (a signal handler on
// the resizing thread) must find no log rather than the unmapped view.
TEST_F(VarneTest, EventsAndDumpsDuringAMappedResizeFindNoLog)
{
    kvt_test::TempDirEnv env;
    const std::string mapDir = env.file("rne");
    const std::string dumpDir = env.file("dumps");
    inChild([&] {
        setenv("KVT_RNE_DUMP_PATH", mapDir.c_str(), 1);
        unsetenv("KVT_VARNE_NO_MAP_LOGS");
        setenv("KVT_VARNE_LOG_SIZE", "64K", 1);
        ASSERT_EQ(mkdir(dumpDir.c_str(), 0700), 0);
        inFreshThread([&] {
            VARNE_LogString("before", "resize");
            const std::string mapName =
                mapDir + "/" + std::to_string(getpid()) + "_" + std::to_string(gettid()) + "_map.rne";
            // Set by the spy, to prove it ran during the resize.
            bool ran = false;
            // Runs at the counter read that empties the new view.
            g_spy = [&] {
                ran = true;
                VARNE_LogString("during", "resize");
                VARNE_DumpThreadLog(dumpDir.c_str());
            };
            VARNE_SetLogSize(1 << 20);
            ASSERT_TRUE(ran);
            // Neither the event nor the dump inside the spy found a log, so no dump file exists.
            EXPECT_EQ(filesIn(dumpDir), std::vector<std::string>{});
            // The file was still grown to header plus 1 MiB.
            EXPECT_EQ(kvt_test::readFile(mapName).size(), 5816u + (1u << 20));
            VARNE_LogString("after", "resize");
            VarneLog read = readVarneFile(mapName);
            ASSERT_TRUE(read.ok()) << read.error;
            auto ev = read.events();
            // Only the event logged after the resize remains. The resize emptied the one before
            // it, and the one during it was dropped.
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].category, "after");
        });
    });
}

// ---- Thread end ----------------------------------------------------------------------------

TEST_F(VarneTest, ThreadWhoseLogWasReleasedRecordsNothingMore)
{
    inChild([] {
        VARNE_InitThread();  // the event log's thread key exists from here on
        // Static so the captureless destructor lambda, which must convert to a plain function
        // pointer, can reach them.
        static pthread_key_t later;
        static std::atomic<int> calls{0};
        static std::atomic<bool> hadLog{true};
        // Destructor order within one round is unspecified. The first call therefore sets the key
        // again, which makes thread exit run another round; by then the log's destructor has run
        // in the first.
        ASSERT_EQ(pthread_key_create(&later,
                                     [](void*) {
                                         // First round: ask for a second one, by
                                         // which time the log's key has run.
                                         if (calls++ == 0) {
                                             pthread_setspecific(later, reinterpret_cast<void*>(2));
                                             return;
                                         }
                                         // Logging after the log was released must neither write
                                         // nor make a new log, which the next line checks.
                                         VARNE_LogString("too late", "x");
                                         hadLog = varne_peek_thread_log() != nullptr;
                                     }),
                  0);
        inFreshThread([] {
            VARNE_LogString("alive", nullptr);
            // Gives the key a value so its destructor runs when this thread ends.
            pthread_setspecific(later, reinterpret_cast<void*>(1));
        });
        // Two calls show the second round took place.
        EXPECT_EQ(calls.load(), 2);
        EXPECT_FALSE(hadLog.load());
    });
}

TEST_F(VarneTest, TlsAccessGivesTheThreadKeyHoldingTheLog)
{
    inFreshThread([] {
        VARNE_InitThread();
        // varne_get_tls_access fills in the address of the pthread key and a getter that takes
        // that key.
        void* key = nullptr;
        void* getter = nullptr;
        varne_get_tls_access(&key, &getter);
        ASSERT_NE(key, nullptr);
        ASSERT_NE(getter, nullptr);
        auto get = reinterpret_cast<void* (*)(pthread_key_t)>(getter);
        // The getter, called with the key's value, must return this thread's log.
        EXPECT_EQ(get(*static_cast<pthread_key_t*>(key)), varne_peek_thread_log());
    });
    KVTLog_RegisterSharedLibrary(nullptr);  // ignored
}

}  // namespace

namespace {

// A signal raised while a thread's log is being made must wait until the
// log is complete: the time-stamp source, read during creation, raises one
// and notes whether its handler ran before raise() returned.
thread_local bool t_raiseInTsc = false;
// Set only around the raise in raisingTsc, so the handler can tell whether it ran inside log
// creation.
std::atomic<bool> g_inCreation{false};
std::atomic<int> g_handlerRuns{0};
std::atomic<int> g_handlerRunsInCreation{0};

// Counter source for the creation test. On its first call in a thread that asked for it, it raises
// SIGUSR1; it always returns a constant counter.
uint64_t raisingTsc()
{
    // thread_local and cleared at once, so only the new thread raises, and only once.
    if (t_raiseInTsc) {
        t_raiseInTsc = false;
        g_inCreation = true;
        raise(SIGUSR1);
        g_inCreation = false;
    }
    return 1;
}

// Counts every run and logs, so a run during creation would try to use a half-made log.
void loggingHandler(int)
{
    ++g_handlerRuns;
    if (g_inCreation) ++g_handlerRunsInCreation;
    VARNE_LogString("signal", "handler");
}

}  // namespace

// No fixture here: the time source is set and cleared by hand inside the child.
TEST(VarneCreation, AsynchronousSignalsWaitUntilTheLogIsMade)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        struct sigaction sa {};
        sa.sa_handler = loggingHandler;
        sigemptyset(&sa.sa_mask);
        // Each return code names the check that failed, since the child reports only its exit
        // code.
        if (sigaction(SIGUSR1, &sa, nullptr) != 0) return 1;
        varne_set_time_sources(raisingTsc, nullptr);
        bool found = false;
        std::thread t([&] {
            t_raiseInTsc = true;
            VARNE_InitThread();
            VARNE_ThreadLog* log = varne_peek_thread_log();
            found = log != nullptr && log->busy == 0;
        });
        t.join();
        varne_set_time_sources(nullptr, nullptr);
        // Exactly one handler run, none of it while raise was inside creation, shows the signal
        // was held until creation ended. The log must also be found idle afterwards.
        if (g_handlerRuns != 1) return 2;
        if (g_handlerRunsInCreation != 0) return 3;
        if (!found) return 4;
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}
