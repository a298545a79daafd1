// The WD configuration files and WD task tracking, driven through the
// recording decoder.
#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_helper.h"

#include <gtest/gtest.h>

#include "fake_os_host.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "task_test_support.h"

namespace {

using tasktest::FakeOSHost;
using tasktest::SlotGuard;
using tasktest::SwitchGuard;
using Lines = std::vector<std::string>;

// Keys are quoted, and values are numbers, strings or braced lists. The four symbol names are
// defined by the fixture with half-open address ranges.
const char* const kTaskConfig =
    "\"Task to Kernel Address\" = \"to_kernel\"\n"
    "\"Context Switch Function\" = \"ctx_switch\"\n"
    "\"IRQ Vector Address\" = 0x18\n"
    "\"FIQ Vector Address\" = 0x1c\n"
    "\"IRQ Nesting Enabled\" = 1\n"
    "\"IRQ ContextID\" = 0x20\n"
    "\"FIQ ContextID\" = 0x30\n"
    "\"IRQ Handler Functions\" = { \"irq_h\" }\n"
    "\"FIQ Handler Functions\" = { \"fiq_h\" }\n";

// The main firmware ELF and two special tasks. Modem has ContextID 0x40 and a numeric start. Audio
// has a symbolic start and "*" as its entry ContextID.
const char* const kCoreConfig =
    "\"Main firmware ELF\" = \"main\"\n"
    "\"Special Tasks\" {\n"
    "  Modem { ContextID = 0x40\n \"ELF basename\" = \"modem\"\n \"Start address\" = 0x50000 }\n"
    "  Audio { \"ELF basename\" = \"audio\"\n \"Start address\" = \"audio_start\"\n"
    "          \"ContextID on entry\" = \"*\" }\n"
    "}\n";

struct WDFixture {
    // The task config is written beside the executable as exec + ".task_trace_config". The core
    // config goes into the temp directory as wd_core_0.trace_config. WD task trace and
    // suppress-on-error are switched on, and several-ELF trace follows the argument.
    WDFixture(const char* task_config, const char* core_config, bool several = false)
        : slots{{XSW_WDTaskTrace, 1},
                {XSW_WDSeveralELFTrace, several ? uint8_t(1) : uint8_t(0)},
                {XSW_WDSuppressToELFTransitionOnError, 1}}
    {
        tasktest::settleHostWarnings();
        exec = env.file("fw.elf");
        host.exec_ = exec;
        host.target_.cpuMajorType = 24;
        host.target_.cpuMinorType = 64;
        if (task_config) kvt_test::writeFile(exec + ".task_trace_config", task_config);
        if (core_config) kvt_test::writeFile(env.file("wd_core_0.trace_config"), core_config);
        // Each symbol is given a start and an end address. The handler checks in
        // LoadConfigPidBaseAndWarnings show the end is exclusive.
        host.setSymbol("to_kernel", 0x8000, 0x8010);
        host.setSymbol("ctx_switch", 0x9000, 0x9100);
        host.setSymbol("irq_h", 0xA000, 0xA100);
        host.setSymbol("fiq_h", 0xB000, 0xB100);
    }
    // Registers the symbols and loads the helper quietly.
    void load(WDTraceHelper& h)
    {
        kvt_test::MessageCapture quiet;
        // registerSymbols runs before loadConfig. reportedTasks is cleared afterwards, so the
        // tests see only tasks reported while decoding.
        WDTraceHelper::registerSymbols(&host);
        ASSERT_TRUE(h.loadConfig());
        host.reportedTasks.clear();
    }
    kvt_test::TempDirEnv env;
    SlotGuard slots;
    std::string exec;
    FakeOSHost host;
};

TEST(WDTraceConfig, Load)
{
    struct Case {
        const char* name;
        bool several;
        const char* task;  // null: no file
        const char* core;
        bool ok;
        bool taskLoaded;
        // The check passes when any captured message contains this text.
        const char* message;  // a part of the last message ("" none)
    };
    const Case cases[] = {
        {"task configuration", false, kTaskConfig, nullptr, true, true, ""},
        {"only the core configuration, several ELFs", true, nullptr, kCoreConfig, true, false, ""},
        {"the core configuration is not read without several ELFs", false, nullptr, kCoreConfig, false, false,
         "At least one of the following config files must be available for WD trace features to function:\n"},
        {"ContextID 1 refuses the core file", true, nullptr,
         "\"Main firmware ELF\" = \"m\"\n\"Special Tasks\" { A { ContextID = 1\n \"ELF basename\" = \"a\" } "
         "}\n",
         false, false, "ContextID value of 1 is not allowed in \""},
        {"a missing required item fails", false, "\"Task to Kernel Address\" = \"k\"\n", nullptr, false,
         false, ""},
        {"a zero vector fails", false,
         "\"Task to Kernel Address\" = \"k\"\n\"Context Switch Function\" = \"c\"\n\"IRQ Vector Address\" = "
         "0\n"
         "\"FIQ Vector Address\" = 4\n\"IRQ ContextID\" = 2\n\"FIQ ContextID\" = 3\n"
         "\"IRQ Handler Functions\" = \"i\"\n\"FIQ Handler Functions\" = \"f\"\n",
         nullptr, false, false, ""},
        {"a task file that does not parse", false, "x = {\n", nullptr, false, false,
         "Failed to read task trace configuration from \""},
    };
    // Every case loads into the one global WDTraceConfig. taskConfigLoaded is expected to be 0
    // after an earlier case had loaded it, which relies on load resetting it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WDFixture f(c.task, c.core, c.several);
        kvt_test::MessageCapture capture;
        WDTraceConfig& config = WDTraceConfig::global();
        EXPECT_EQ(config.load(&f.host), c.ok);
        EXPECT_EQ(config.taskConfigLoaded, c.taskLoaded ? 1 : 0);
        if (*c.message) {
            bool seen = false;
            for (const std::string& t : capture.texts())
                seen = seen || t.find(c.message) != std::string::npos;
            EXPECT_TRUE(seen) << c.message;
        }
        // These values come straight from kTaskConfig.
        if (c.ok && c.taskLoaded) {
            EXPECT_EQ(config.irqVectorAddress, 0x18u);
            EXPECT_EQ(config.fiqContextId, 0x30u);
            EXPECT_EQ(config.irqNestingEnabled, 1);
            EXPECT_EQ(config.irqHandlers, std::vector<std::string>({"irq_h"}));
        }
    }
}

TEST(WDTraceConfig, SpecialTasks)
{
    // B's entry ContextID "any" is invalid, B has no start address, and "Main firmware ELF" is
    // missing. All three only warn, and loading still succeeds with all three tasks.
    WDFixture f(
        nullptr,
        "\"Special Tasks\" {\n"
        "  A { \"ELF basename\" = \"a\"\n \"ContextID on entry\" = \"*\"\n \"Start address\" = 0x100 }\n"
        "  B { ContextID = 0x42\n \"ELF basename\" = \"b\"\n \"ContextID on entry\" = \"any\" }\n"
        "  C { ContextID = 0x43\n \"ELF basename\" = \"c\"\n \"ContextID on entry\" = 7\n"
        "      \"Start address\" = \"c_start\" }\n"
        "}\n",
        true);
    kvt_test::MessageCapture capture;
    WDTraceConfig& config = WDTraceConfig::global();
    ASSERT_TRUE(config.load(&f.host));
    const std::string file = f.env.file("wd_core_0.trace_config");
    EXPECT_EQ(capture.texts(), Lines({"\"ContextID on entry\" property for \"B\" in \"" + file +
                                          "\" is invalid.\nIt must either be a number or the string \"*\"",
                                      "\"Start address\" property not present for \"B\" in \"" + file + "\".",
                                      "\"Main firmware ELF\" missing from " + file}));
    ASSERT_EQ(config.specialTasks.size(), 3u);
    const WDSpecialTask& a = config.specialTasks[0];
    EXPECT_EQ(a.name, "A");
    // A has no ContextID line. It is stored with contextId 1 and rawContextId 0, and its "*" entry
    // leaves hasEntryContextId at 0.
    EXPECT_EQ(a.contextId, 1u);
    EXPECT_EQ(a.rawContextId, 0u);
    EXPECT_EQ(a.hasEntryContextId, 0);
    EXPECT_EQ(a.startAddress, 0x100u);
    // B's invalid entry value also leaves hasEntryContextId at 0.
    EXPECT_EQ(config.specialTasks[1].hasEntryContextId, 0);
    EXPECT_EQ(config.specialTasks[2].entryContextId, 7u);
    EXPECT_EQ(config.specialTasks[2].startSymbol, "c_start");

    capture.clear();
    WDTraceHelper::registerSymbols(&f.host);
    // One name is registered per special task, in order. Only C has a symbolic start address, so
    // the first two are empty.
    EXPECT_EQ(f.host.registeredSymbols, Lines({"", "", "c_start"}));
    EXPECT_TRUE(f.host.needsStaticTaskList);
}

TEST(WDTraceHelper, LoadConfigPidBaseAndWarnings)
{
    struct Case {
        uint32_t minor;
        bool force;
        uint64_t base;
    };
    // Minor type 64 with core 3 gives a PID base of 3 << 32. Minor 65 gives 0 unless
    // gsw_WDForceTIDMunging is set.
    for (const Case& c : {Case{64, false, 3ULL << 32}, Case{65, false, 0}, Case{65, true, 3ULL << 32}}) {
        SCOPED_TRACE(std::to_string(c.minor) + (c.force ? " forced" : ""));
        WDFixture f(kTaskConfig, nullptr);
        SwitchGuard force(&gsw_WDForceTIDMunging, c.force);
        f.host.target_.cpuMinorType = c.minor;
        f.host.target_.core_num = 3;
        WDTraceHelper h(&f.host);
        f.load(h);
        EXPECT_EQ(f.host.pidBase(), c.base);
    }

    WDFixture f(kTaskConfig, nullptr);
    f.host.addSpace(5, "main", "/fw/main.elf");
    // A start equal to the end gives ctx_switch an empty range, which produces the "not found"
    // warning.
    f.host.setSymbol("ctx_switch", 0x9000, 0x9000);
    WDTraceConfig::global().mainFirmwareElf = "main";
    kvt_test::MessageCapture capture;
    WDTraceHelper::registerSymbols(&f.host);
    // Set again after registerSymbols, so that loadConfig sees "main" whatever registerSymbols
    // left in the global configuration.
    WDTraceConfig::global().mainFirmwareElf = "main";
    WDTraceHelper h(&f.host);
    ASSERT_TRUE(h.loadConfig());
    const std::string path = f.exec + ".task_trace_config";
    EXPECT_EQ(capture.texts(),
              Lines({"Task aware trace failure: \"ctx_switch\" not found.\n\"" + path +
                         "\" may need to be updated!",
                     "Inconsistency in WD trace config files!\n" + f.exec +
                         " has a .task_trace_config file but \"Main firwmare ELF\" is main"}));
    // The system task is at 0xfffffffe. The IRQ ContextID 0x20 is reported as NoName, and the FIQ
    // ContextID 0x30 is reported with the name "0".
    EXPECT_EQ(f.host.reportedTasks,
              Lines({"0xfffffffe System aid 0x0", "0x20 NoName aid 0x0", "0x30 0 aid 0x0"}));
    // The kernel entry is the start address of to_kernel.
    EXPECT_EQ(h.kernelEntryAddress, 0x8000u);
    // Handler ranges include the start and exclude the end: 0xA0FF is inside and 0xA100 is not.
    EXPECT_TRUE(h.inIrqHandler(0xA0FF));
    EXPECT_FALSE(h.inIrqHandler(0xA100));
    EXPECT_TRUE(h.inFiqHandler(0xB000));
}

TEST(WDTraceHelper, TaskNamesFromContextIds)
{
    // The third value differs from the second only in its upper bytes yet gives the same name, and
    // the last gives an empty name.
    EXPECT_EQ(wd_context_id_name(0x4B534154), "TASK");
    EXPECT_EQ(wd_context_id_name(0x20204241), "AB");
    EXPECT_EQ(wd_context_id_name(0x41014241), "AB");
    EXPECT_EQ(wd_context_id_name(0x7F80FF01), "");
}

TEST(WDTraceHelper, Streams)
{
    struct Case {
        const char* name;
        Lines stream;
        Lines out;
    };
    // In the nested case the inner IRQ shows as 0x1000020, which is 0x1000000 above the IRQ
    // ContextID 0x20. The first event 65 drops back to 0x20. The switch to 0x4b534155 is shown
    // only at the next instruction after the context-switch range.
    const Case cases[] = {
        {"ContextID 0 is 1; without a traced ContextID the first instruction is the system's",
         {"S", "T 0", "I 20000"},
         {"PID 0xfffffffe", "INSTR 0x20000"}},
        {"a traced task becomes current at the first instruction",
         {"S", "T 4b534154", "I 20000", "I 20004"},
         {"PID 0x4b534154", "INSTR 0x20000", "INSTR 0x20004"}},
        {"the IRQ vector and handlers at the first instruction",
         {"S", "T 55", "I a010"},
         {"PID 0x20", "INSTR 0xa010"}},
        {"below the IRQ vector is the kernel", {"S", "T 55", "I 10"}, {"PID 0xfffffffe", "INSTR 0x10"}},
        {"nested IRQs, then the switch waits for the context-switch exit",
         {"S", "T 4b534154", "I 20000", "E 10", "I a010", "E 10", "I a020", "E 65", "I a030", "E 65",
          "I 9010", "T 4b534155", "I 20004"},
         {"PID 0x4b534154", "INSTR 0x20000", "EVENT 10", "PID 0x20", "INSTR 0xa010", "EVENT 10",
          "PID 0x1000020", "INSTR 0xa020", "PID 0x20", "EVENT 65", "INSTR 0xa030", "EVENT 65", "INSTR 0x9010",
          "PID 0x4b534155", "INSTR 0x20004"}},
        {"an FIQ over a task returns to it",
         {"S", "T 4b534154", "I 20000", "E 11", "I b010", "E 65"},
         {"PID 0x4b534154", "INSTR 0x20000", "EVENT 11", "PID 0x30", "INSTR 0xb010", "PID 0x4b534154",
          "EVENT 65"}},
        {"the kernel entry in the kernel address space",
         {"S", "T 4b534154", "I 20000", "I 8000"},
         {"PID 0x4b534154", "INSTR 0x20000", "PID 0xfffffffe", "INSTR 0x8000"}},
    };
    // Each case decodes with a fresh fixture and helper, so no task state carries over between
    // streams.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WDFixture f(kTaskConfig, nullptr);
        WDTraceHelper h(&f.host);
        f.load(h);
        f.host.run(&h, c.stream);
        EXPECT_EQ(f.host.out, c.out);
    }
}

TEST(WDTraceHelper, FiqOverNoTaskGoesOnAsAnIrqReturn)
{
    WDFixture f(kTaskConfig, nullptr);
    WDTraceHelper h(&f.host);
    f.load(h);
    // With no current task an FIQ has nothing to return to. Event 65 leaves the PID alone, nothing
    // stays on fiqTidStack, and the helper waits for the context-switch exit.
    f.host.run(&h, {"S", "E 11", "I b010", "E 65"});
    EXPECT_EQ(f.host.out, Lines({"EVENT 11", "PID 0x30", "INSTR 0xb010", "EVENT 65"}));
    EXPECT_TRUE(h.fiqTidStack.empty());
    EXPECT_EQ(h.awaitingSwitchExit, 1);
    // Pushing more FIQs than WD_MAX_FIQ_STACK leaves the stack at exactly that size.
    for (size_t i = 0; i < WD_MAX_FIQ_STACK + 10; ++i) h.exceptionEvent(OS_EVENT_FIQ);
    EXPECT_EQ(h.fiqTidStack.size(), WD_MAX_FIQ_STACK);
}

TEST(WDTraceHelper, NewTasksAreReported)
{
    WDFixture f(kTaskConfig, nullptr);
    WDTraceHelper h(&f.host);
    f.load(h);
    // ContextID 0 is reported as 0x1. Values that give no name are reported as NoName.
    f.host.run(&h, {"S", "T 0", "T 4b534154", "T 7f80ff01"});
    EXPECT_EQ(f.host.reportedTasks,
              Lines({"0x1 NoName aid 0x0", "0x4b534154 TASK aid 0x0", "0x7f80ff01 NoName aid 0x0"}));
}

TEST(WDTraceHelper, SeveralElfs)
{
    WDFixture f(nullptr, kCoreConfig, true);
    // The main space has no executable, so it counts as not loaded.
    f.host.addSpace(2, "modem", "/fw/modem.elf", true);
    f.host.addSpace(3, "main", nullptr, true);
    WDTraceHelper h(&f.host);
    f.load(h);
    EXPECT_EQ(h.mainAid, 3u);

    // An error in the loaded modem code stops the output until the next
    // entry of a special task.
    kvt_test::MessageCapture capture;
    // The first event 63 reports the error once and resets timestamps and cycles. Nothing more is
    // output until address 0x50000 is entered again.
    f.host.run(&h, {"S", "T 40", "A 50000", "I 50000", "E 63", "I 50004", "E 63", "A 50000", "I 50008"});
    EXPECT_EQ(f.host.out, Lines({"PID 0x40 aid 0x2", "INSTR 0x50000", "EVENT 63", "EVENT 30", "RESET_TS",
                                 "RESET_CYCLES", "INSTR 0x50008"}));
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0],
              "Decoder error in trace of /fw/modem.elf.\nLikely cause is ELF mismatch with code on the "
              "target.\nSuppressing trace output until the next ELF transition.");

    // A task of the main firmware whose ELF is not loaded: the transition
    // marks the time, writes event 30 and stops the output; the next
    // ContextID makes the next transition, warned about no more.
    f.host.out.clear();
    capture.clear();
    // Each ContextID of the unloaded main firmware adds a timed transition, event 30 and a
    // timestamp reset, while the warning is given only once.
    f.host.run(&h, {"S", "T 50 7", "I 60000", "T 51 9"});
    EXPECT_EQ(f.host.out,
              Lines({"PID 0x50 aid 0x3", "RAW Time of Context Switch @7", "EVENT 30", "RESET_TS",
                     "PID 0x51 aid 0x3", "RAW Time of Context Switch @9", "EVENT 30", "RESET_TS"}));
    EXPECT_EQ(capture.texts(),
              Lines({"Traced execution in main, but it was not loaded in TARVO.\nInstruction and "
                     "data trace in main cannot be decoded properly and will be skipped.\n"}));
}

TEST(WDTraceHelper, ITStates)
{
    WDFixture f(kTaskConfig, nullptr);
    WDTraceHelper h(&f.host);
    f.load(h);
    // With raw packets shown, every IT state save and restore is printed as a TEXT line.
    f.host.rawPackets = true;
    f.host.tid = 0x55;
    h.contextId = 0x55;
    // A count beyond the four kept bytes copies four.
    const uint8_t conds[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A count of 8 keeps only the first four condition bytes, so the saved conds print as 0x1234.
    EXPECT_TRUE(h.saveITState(8, conds, 0x400));
    uint8_t count = 0;
    uint8_t out[4] = {};
    uint8_t found = 9;
    // No state was saved at 0x404, so found is set to 0 and the miss is printed.
    EXPECT_TRUE(h.restoreITState(&count, out, 0x404, &found));
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(h.saveITState(2, conds, 0x400));
    EXPECT_TRUE(h.restoreITState(&count, out, 0x400, &found));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(f.host.out, Lines({"TEXT Saved IT State tid=0x55 addr=0x400 count=8 conds=0x1234",
                                 "TEXT Failed Restore IT State tid=0x55 addr=404",
                                 "TEXT Saved IT State tid=0x55 addr=0x400 count=2 conds=0x1200",
                                 "TEXT Restore IT State tid=0x55 addr=0x400 count=2, conds=0x1200"}));
    // The second save at 0x400 replaced the first, and the successful restore removed it, so
    // nothing is left.
    EXPECT_TRUE(h.itStates.empty());
}

}  // namespace
