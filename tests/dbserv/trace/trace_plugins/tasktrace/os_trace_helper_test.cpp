// The base behaviour of the task helpers and the small-kernel and Intel
// helpers, driven through a recording decoder: a table of decoded streams
// in, the packets the helper made the decoder write out.
#include "dbserv/trace/trace_plugins/tasktrace/os_trace_helper.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dbserv/trace/trace_plugins/tasktrace/trace_plugin_intel.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_plugin_qorv.h"
#include "fake_os_host.h"
#include "shared/gen_switch.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "task_test_support.h"

namespace {

using tasktest::FakeOSHost;
using Lines = std::vector<std::string>;
using tasktest::SlotGuard;
using tasktest::SwitchGuard;

// Each case gets a new host and helper whose kernel entry is 0x200. Every expected PID and event
// line can be traced through the hooks that run() drives.
TEST(OSTraceHelper, BaseHooks)
{
    struct Case {
        const char* name;
        Lines stream;
        Lines out;
    };
    // In the second case PID 0xfffffffe comes before INSTR 0x200 because the hook runs before the
    // instruction is recorded. The later return to 0x100 writes no PID.
    const Case cases[] = {
        {"a halted start names no task here; a running one writes PID none", {"S"}, {"PID 0xffffffff"}},
        {"the kernel entry writes the system task before the instruction",
         {"I 100", "I 200", "I 100"},
         {"INSTR 0x100", "PID 0xfffffffe", "INSTR 0x200", "INSTR 0x100"}},
        {"a discontinuity writes its event, then PID none",
         {"I 300", "E 1"},
         {"INSTR 0x300", "EVENT 1", "PID 0xffffffff"}},
        {"an exception writes the system task after its event", {"E 10"}, {"EVENT 10", "PID 0xfffffffe"}},
        {"a second return without an instruction between is suppressed",
         {"E 65", "E 65", "I 300", "E 65"},
         {"EVENT 65", "INSTR 0x300", "EVENT 65"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOSHost host;
        OSTraceHelper helper(&host);
        helper.kernelEntryAddress = 0x200;
        host.run(&helper, c.stream);
        EXPECT_EQ(host.out, c.out);
    }
}

TEST(OSTraceHelper, HaltedStartAndDefaults)
{
    FakeOSHost host;
    OSTraceHelper helper(&host);
    // A halted start writes start_tid as it is, 0x42, because no PID base is set.
    OSTraceDecodeStart start;
    start.start_halted = true;
    start.start_tid = 0x42;
    helper.startDecode(start);
    EXPECT_EQ(host.out, Lines({"PID 0x42"}));
    // bits is preset to 7 so that the check can show queryTidBits overwrote it with 0.
    uint64_t bits = 7;
    EXPECT_EQ(helper.queryTidBits(&bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(helper.currentTid(), TS_TID_NONE);
    EXPECT_TRUE(helper.loadConfig());
    EXPECT_FALSE(helper.saveITState(1, nullptr, 0));
}

// ---- Small kernel -------------------------------------------------------------

struct QorvFixture {
    // Switches, target and symbol registration are set first, and only then are symbols given
    // addresses. Only markers 0 to 3 get addresses, 0x1000 to 0x1030 in steps of 0x10. The other
    // registered markers read 0.
    explicit QorvFixture(bool delay, uint32_t major = 0)
        : slots{{XSW_GenericQOrvTraceTaskAwareness, 1},
                {XSW_QorvTraceDelayTid, delay ? uint8_t(1) : uint8_t(0)}}
    {
        host.target_.os = 10;
        host.target_.cpuMajorType = major;
        QorvTraceHelper::registerSymbols(&host);
        for (int i = 0; i < 4; ++i) {
            char name[64];
            // %.2x gives two lowercase hex digits: index 10 becomes "0a" and index 63 becomes
            // "3f".
            snprintf(name, sizeof name, "qv_kernel_task_trace_index_%.2x", i);
            host.setSymbol(name, 0x1000 + 0x10 * static_cast<uint64_t>(i), 0);
        }
        host.setSymbol("qv_cpu_task_return", 0x2000, 0x2040);
        host.setSymbol("qv_cpu_task_switch", 0x3000, 0x3040);
        // The table holds decimal 17, 34, 51 and 68, i.e. tasks 0x11, 0x22, 0x33 and 0x44. Marker
        // i pairs with entry i, so 0x1010 maps to task 0x22.
        host.setOSAResponse("get_task_table", R"({"task_table":[17,34,51,68]})");
    }
    // slots is declared before host, so the switches are already set when the host is built.
    SlotGuard slots;
    FakeOSHost host;
};

TEST(QorvTraceHelper, RegistersTheCommandAndSymbols)
{
    for (uint32_t major : {0u, 24u}) {
        for (bool delay : {false, true}) {
            SCOPED_TRACE(std::to_string(major) + (delay ? " delay" : ""));
            QorvFixture f(delay, major);
            EXPECT_EQ(f.host.osaCommands, Lines({"get_task_table"}));
            const Lines& s = f.host.registeredSymbols;
            // The expected count is 64 markers, plus the return symbol when delay is on, plus the
            // switch symbol, plus one more for major type 24. For example, major 24 with delay
            // gives 67.
            ASSERT_EQ(s.size(), 64u + (delay ? 1u : 0u) + 1u + (major == 24 ? 1u : 0u));
            EXPECT_EQ(s[0], "qv_kernel_task_trace_index_00");
            EXPECT_EQ(s[10], "qv_kernel_task_trace_index_0a");
            EXPECT_EQ(s[63], "qv_kernel_task_trace_index_3f");
            size_t i = 64;
            if (delay) {
                EXPECT_EQ(s[i++], "qv_cpu_task_return");
            }
            EXPECT_EQ(s[i++], "qv_cpu_task_switch");
            if (major == 24) {
                EXPECT_EQ(s[i++], "__kvtINTERTqv_cpu_task_switch");
            }
            EXPECT_TRUE(QorvTraceHelper::kernelTaskTraceAvailable(&f.host));
        }
    }
}

TEST(QorvTraceHelper, LoadConfig)
{
    struct Case {
        const char* name;
        const char* response;  // null: no answer
        bool ok;
    };
    // Five entries fail because only four markers have addresses. "no answer" clears osaCommands
    // so that the host returns no response.
    const Case cases[] = {
        {"four tasks", R"({"task_table":[17,34,51,68]})", true},
        {"no answer", nullptr, false},
        {"not an object", "[1,2]", false},
        {"no task_table", R"({"tasks":[1]})", false},
        {"empty table", R"({"task_table":[]})", false},
        {"an entry that is no number", R"({"task_table":[1,"x"]})", false},
        {"a marker the debugger did not find", R"({"task_table":[1,2,3,4,5]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QorvFixture f(true);
        if (c.response)
            f.host.setOSAResponse("get_task_table", c.response);
        else
            f.host.osaCommands.clear();
        QorvTraceHelper h(&f.host);
        EXPECT_EQ(h.loadConfig(), c.ok);
        if (c.ok) {
            // highestMarker 0x1030 is marker 3, the last of four. delayTid is 1 because the
            // fixture enables delay.
            EXPECT_EQ(h.taskCount, 4);
            EXPECT_EQ(h.lowestMarker, 0x1000u);
            EXPECT_EQ(h.highestMarker, 0x1030u);
            EXPECT_EQ(h.delayTid, 1);
            EXPECT_EQ(h.taskSwitchAddress, 0x3000u);
        }
    }
}

TEST(QorvTraceHelper, TableOf65EntriesFails)
{
    QorvFixture f(false);
    // All 64 markers get addresses here, so only the table size decides the result.
    for (int i = 0; i < 64; ++i) {
        char name[64];
        snprintf(name, sizeof name, "qv_kernel_task_trace_index_%.2x", i);
        f.host.setSymbol(name, 0x1000 + 0x10 * static_cast<uint64_t>(i), 0);
    }
    std::string table = "{\"task_table\":[";
    for (int i = 0; i < 65; ++i) table += (i ? "," : "") + std::to_string(i + 1);
    f.host.setOSAResponse("get_task_table", table + "]}");
    QorvTraceHelper h(&f.host);
    // The capture keeps the failure message of the 65-entry load out of the test output.
    kvt_test::MessageCapture capture;
    EXPECT_FALSE(h.loadConfig());
    // Cutting at the last comma removes ",65" and leaves entries 1 to 64.
    table.resize(table.rfind(','));
    f.host.setOSAResponse("get_task_table", table + "]}");
    EXPECT_TRUE(h.loadConfig());
    EXPECT_EQ(h.taskCount, 64);
}

TEST(QorvTraceHelper, Streams)
{
    struct Case {
        const char* name;
        bool delay;
        Lines stream;
        Lines out;
    };
    // Markers map to tasks as set up in the fixture: 0x1010 gives PID 0x22 and 0x1030 gives 0x44.
    // In the delayed cases the return event is held while execution stays in qv_cpu_task_return
    // (0x2000 to 0x2040). It is released together with its PID once execution leaves that range at
    // 0x5000.
    const Case cases[] = {
        {"immediate: a return writes the PID before its event, the nested event is dropped",
         false,
         {"S", "I 1010", "E 65"},
         {"PID 0xffffffff", "INSTR 0x1010", "PID 0x22", "EVENT 65"}},
        {"two exceptions push twice; two returns pop in reverse order",
         false,
         {"S", "I 1010", "E 65", "I 5000", "E 10", "I 6000", "E 10", "E 65", "I 6004", "E 65"},
         {"PID 0xffffffff", "INSTR 0x1010", "PID 0x22", "EVENT 65", "INSTR 0x5000", "EVENT 10",
          "PID 0xfffffffe", "INSTR 0x6000", "EVENT 10", "EVENT 65", "INSTR 0x6004", "PID 0x22", "EVENT 65"}},
        {"the marker of index 3 leaves only its task for the next return",
         false,
         {"S", "E 10", "E 10", "I 1030", "I 5000", "E 65", "I 5004", "E 65"},
         {"PID 0xffffffff", "EVENT 10", "PID 0xfffffffe", "EVENT 10", "INSTR 0x1030", "INSTR 0x5000",
          "PID 0x44", "EVENT 65", "INSTR 0x5004", "PID 0xffffffff", "EVENT 65"}},
        {"the task-switch address twice writes the system task once",
         false,
         {"S", "I 3000", "I 3000"},
         {"PID 0xffffffff", "PID 0xfffffffe", "INSTR 0x3000", "INSTR 0x3000"}},
        {"delayed: the return waits while the return path runs, then event and PID",
         true,
         {"S", "I 1010", "E 65", "I 2000", "I 2000", "I 5000"},
         {"PID 0xffffffff", "INSTR 0x1010", "INSTR 0x2000", "INSTR 0x2000", "EVENT 65", "PID 0x22",
          "INSTR 0x5000"}},
        {"delayed: an exception completes the pending event without a PID change",
         true,
         {"S", "I 1020", "E 65", "E 10", "I 5000", "E 65", "I 5004"},
         {"PID 0xffffffff", "INSTR 0x1020", "EVENT 65", "EVENT 10", "PID 0xfffffffe", "INSTR 0x5000",
          "EVENT 65", "PID 0x33", "INSTR 0x5004"}},
        {"a discontinuity empties the stack",
         false,
         {"S", "I 1010", "E 1", "I 5000", "E 65"},
         {"PID 0xffffffff", "INSTR 0x1010", "EVENT 1", "PID 0xffffffff", "INSTR 0x5000", "PID 0xffffffff",
          "EVENT 65"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new fixture and helper, so no stack or PID state carries over.
        QorvFixture f(c.delay);
        QorvTraceHelper h(&f.host);
        ASSERT_TRUE(h.loadConfig());
        f.host.run(&h, c.stream);
        EXPECT_EQ(f.host.out, c.out);
    }
}

TEST(QorvTraceHelper, TidStackIsBounded)
{
    QorvFixture f(false);
    QorvTraceHelper h(&f.host);
    ASSERT_TRUE(h.loadConfig());
    // The loop pushes 500 more exceptions than the limit, and the stack must stay at the limit.
    for (size_t i = 0; i < QORV_MAX_TID_STACK + 500; ++i) h.exceptionEvent(OS_EVENT_IRQ);
    EXPECT_EQ(h.tidStack.size(), QORV_MAX_TID_STACK);
}

// ---- Intel ------------------------------------------------------------------------

struct IntelFixture {
    // The executable path is placed in a temporary directory, and the config file is named after
    // it. An empty config string writes no file, which is the "no file" case.
    explicit IntelFixture(bool on_rfi, const std::string& config)
        : slots{{XSW_IntelTaskTrace, 1}}, rfi(&gsw_IntelTaskTraceSwitchOnRFI, on_rfi)
    {
        tasktest::settleHostWarnings();
        exec = env.file("app.elf");
        host.exec_ = exec;
        if (!config.empty()) kvt_test::writeFile(exec + ".task_trace_config", config);
    }
    // env is declared first, so the temporary directory outlives the host and the exec path that
    // point into it.
    kvt_test::TempDirEnv env;
    SlotGuard slots;
    SwitchGuard rfi;
    std::string exec;
    FakeOSHost host;
};

TEST(IntelTaskTraceConfig, Load)
{
    struct Case {
        const char* name;
        bool onRfi;
        const char* text;  // null: no file
        bool ok;
        const char* message;  // with %s for the path
    };
    // Each message holds %s where the config path goes, and the test substitutes the path before
    // matching.
    const Case cases[] = {
        {"complete", false, "\"Scheduler Function Name\" = \"sched\"\nTasks { idle = 0\n main = 7 }\n", true,
         ""},
        {"no scheduler needed with RFI switching", true, "Tasks { main = 7 }\n", true, ""},
        {"no file", false, nullptr, false,
         "The following config file must be present for task aware trace support for SSDOS to "
         "function:\n%s\n"},
        {"not parsable", false, "Tasks {\n", false, "Failed to read task trace configuration from \"%s\""},
        {"scheduler missing", false, "Tasks { main = 7 }\n", false,
         "%s is missing required \"Scheduler Function Name\" attribute."},
        {"tasks missing", true, "x = 1\n", false, "%s is missing required \"Tasks\" section."},
        {"a name without an integer", true, "Tasks { main = \"seven\" }\n", false,
         "\"Tasks\" section in \"%s\" contains an attribute that does not have an integer value."},
        {"one TID twice", true, "Tasks { a = 7\n b = 7 }\n", false,
         "\"Tasks\" section in \"%s\" contains multiple entries for TID 7."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntelFixture f(c.onRfi, c.text ? c.text : "");
        kvt_test::MessageCapture capture;
        // The same global config object is loaded in every case.
        IntelTaskTraceConfig& config = IntelTaskTraceConfig::global();
        EXPECT_EQ(config.load(&f.host), c.ok);
        const std::string path = f.exec + ".task_trace_config";
        if (c.ok) {
            // The streamed text is evaluated only on failure, which is when texts() is non-empty.
            EXPECT_TRUE(capture.texts().empty()) << capture.texts()[0];
            EXPECT_EQ(config.taskNames.at(7), "main");
        } else {
            std::string expected = c.message;
            expected.replace(expected.find("%s"), 2, path);
            ASSERT_FALSE(capture.texts().empty());
            // Only the last captured message has to contain the expected text.
            EXPECT_NE(capture.texts().back().find(expected), std::string::npos) << capture.texts().back();
        }
    }
}

TEST(IntelTraceHelper, Streams)
{
    struct Case {
        const char* name;
        bool onRfi;
        Lines stream;
        Lines out;
    };
    // sched spans 0x2000 to 0x2010, so its last instruction is 0x200c. PID 0x7 follows INSTR
    // 0x200c and appears before the first instruction outside the scheduler. With core 0 the TIDs
    // carry no base.
    const Case cases[] = {
        {"no ContextID: told once, PID none",
         true,
         {"S", "I 100", "I 104", "E 1", "I 108"},
         {"PID 0xffffffff", "INSTR 0x100", "INSTR 0x104", "EVENT 1", "PID 0xffffffff", "INSTR 0x108"}},
        {"RFI: the traced task becomes current after the return",
         true,
         {"S", "T 5", "I 100", "T 7", "I 104", "X 108", "I 10c"},
         {"PID 0x5", "INSTR 0x100", "INSTR 0x104", "INSTR 0x108", "PID 0x7", "INSTR 0x10c"}},
        {"scheduler: the switch follows the scheduler's last instruction",
         false,
         {"S", "T 5", "I 100", "I 2000", "T 7", "I 2004", "I 200c", "I 3000"},
         {"PID 0x5", "INSTR 0x100", "INSTR 0x2000", "INSTR 0x2004", "INSTR 0x200c", "PID 0x7",
          "INSTR 0x3000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntelFixture f(c.onRfi, "\"Scheduler Function Name\" = \"sched\"\nTasks { main = 5 }\n");
        IntelTraceHelper::registerSymbols(&f.host);
        f.host.setSymbol("sched", 0x2000, 0x2010);
        f.host.target_.core_num = 0;
        IntelTraceHelper h(&f.host);
        ASSERT_TRUE(h.loadConfig());
        f.host.run(&h, c.stream);
        EXPECT_EQ(f.host.out, c.out);
        // Only the first case has five steps, so only that case checks the one-time ContextID
        // notice.
        if (c.stream.size() == 5) {
            EXPECT_EQ(f.host.notices,
                      Lines({"ContextID trace is not present. Task switches will not be marked in the "
                             "trace."}));
        }
    }
}

TEST(IntelTraceHelper, TasksAndSymbols)
{
    IntelFixture f(false, "\"Scheduler Function Name\" = \"sched\"\nTasks { main = 5 }\n");
    IntelTraceHelper::registerSymbols(&f.host);
    EXPECT_EQ(f.host.registeredSymbols, Lines({"sched"}));
    f.host.setSymbol("sched", 0x2000, 0x2010);
    f.host.target_.core_num = 2;
    IntelTraceHelper h(&f.host);
    ASSERT_TRUE(h.loadConfig());
    // schedulerLast is end 0x2010 minus 4. The PID base puts core 2 in the upper 32 bits.
    EXPECT_EQ(h.schedulerLast, 0x200cu);
    EXPECT_EQ(f.host.pidBase(), 2ULL << 32);
    h.TIDTraced(5, 0);
    h.TIDTraced(7, 0);
    // The System task comes first. TID 5 takes its name from the config, and TID 7, which has no
    // entry, is named "Task 7". Both carry the core-2 base.
    EXPECT_EQ(f.host.reportedTasks,
              Lines({"0xfffffffe System aid 0x0", "0x200000005 main aid 0x0", "0x200000007 Task 7 aid 0x0"}));

    // An end closer than one instruction to the start is bad symbol data.
    f.host.setSymbol("sched", 0x2000, 0x2002);
    // loadConfig still succeeds, but schedulerLast becomes OS_NO_ADDRESS and exactly one failure
    // message is captured.
    kvt_test::MessageCapture capture;
    ASSERT_TRUE(h.loadConfig());
    EXPECT_EQ(h.schedulerLast, OS_NO_ADDRESS);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_NE(capture.texts()[0].find("Task aware trace failure: \"sched\" not found."), std::string::npos);
}

}  // namespace
