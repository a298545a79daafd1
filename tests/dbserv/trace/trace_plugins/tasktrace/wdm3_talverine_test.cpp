// The WD M3 helper (range table, task switches by address) and the
// Talverine kernel helper (kernel image lists, kernel and task transitions).
#include <gtest/gtest.h>

#include "dbserv/trace/trace_plugins/tasktrace/talverine_trace_helper.h"
#include "dbserv/trace/trace_plugins/tasktrace/wdm3_trace_helper.h"
#include "exereader/elf_builder.h"
#include "fake_os_host.h"
#include "shared/gen_string.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "task_test_support.h"

namespace {

using tasktest::FakeOSHost;
using tasktest::SlotGuard;
using Lines = std::vector<std::string>;

// ---- WD M3 ------------------------------------------------------------------------

void addRange(FakeOSHost& host, uint64_t aid, uint64_t addr, uint64_t size, uint32_t flags, const char* exec)
{
    // Fails the calling test when no space has this AID.
    TraceAddressSpaceInfo* as = host.info.findAddressSpaceById(aid);
    ASSERT_NE(as, nullptr);
    TraceMemRange r;
    r.addr = addr;
    r.size = size;
    r.flags = flags;
    r.host_exec_name = gen_strdup(exec);
    ASSERT_TRUE(as->addMemRanges(&r, 1));
}

struct WDM3Fixture {
    // Minor type 37 with several-ELF trace on. Boot and Radio are special tasks with ContextIDs 2
    // and 33, and only Boot has a task at the start.
    WDM3Fixture() : slots{{XSW_WDSeveralELFTrace, 1}}
    {
        tasktest::settleHostWarnings();
        host.exec_ = env.file("fw.elf");
        host.target_.cpuMajorType = 24;
        host.target_.cpuMinorType = 37;
        kvt_test::writeFile(env.file("wd_core_0.trace_config"),
                            "\"Main firmware ELF\" = \"main\"\n"
                            "\"Special Tasks\" {\n"
                            "  Boot { ContextID = 2\n \"ELF basename\" = \"boot\" }\n"
                            "  Radio { ContextID = 33\n \"ELF basename\" = \"radio\" }\n"
                            "}\n");
        host.addSpace(1, "main", "/fw/main.elf", true);
        host.addSpace(2, "boot", "/fw/boot.elf", true);
        host.addSpace(3, "radio", "/fw/radio.elf", true);
        addRange(host, 2, 0x1000, 0x100, 1, "/fw/boot.elf");
        // The radio's code is above 4 GiB. The range table keeps only the low 32 bits, which gives
        // 0x2000.
        addRange(host, 3, 0x100002000, 0x100, 1, "/fw/radio.elf");
        addRange(host, 3, 0x3000, 0x100, 1, "/fw/other.elf");  // another file of a virtual space
        addRange(host, 3, 0x4000, 0x100, 0, "/fw/radio.elf");  // not code
        host.addTask(2, 2, "Boot");
    }
    kvt_test::TempDirEnv env;
    SlotGuard slots;
    FakeOSHost host;
};

TEST(WDM3TraceHelper, ConfigurationAndRangeTable)
{
    WDM3Fixture f;
    EXPECT_TRUE(WDM3TraceHelper::isApplicable(f.host.target()));
    WDM3TraceHelper::loadConfig(&f.host);
    EXPECT_TRUE(f.host.needsStaticTaskList);
    const WDM3TraceConfig& config = WDM3TraceConfig::global();
    ASSERT_EQ(config.specialTasks.size(), 2u);
    EXPECT_EQ(config.specialTasks[0].contextId, 2u);

    WDM3TraceHelper h(&f.host);
    ASSERT_TRUE(h.loadConfig());
    EXPECT_EQ(h.mainAid, 1u);
    EXPECT_EQ(config.specialTasks[1].aid, 3u);
    f.host.run(&h, {"S"});
    // Only ranges of existing tasks enter the table, and only code ranges of the space's own
    // executable.
    ASSERT_EQ(h.rangeCount, 1);  // task 33 does not exist yet
    EXPECT_EQ(h.ranges[0].start, 0x1000u);

    // Mask 0x1 -> 0x3 with no task of TID 0 or 1: the tasks 32 (of the main
    // firmware, its name from the value's bytes: empty) and 33 (the radio)
    // come to exist, and the table is rebuilt with the radio's code (its
    // address cut to 32 bits).
    f.host.run(&h, {"T 1", "T 3"});
    EXPECT_EQ(f.host.reportedTasks,
              Lines({"0xfffffffe System aid 0x0", "0x20  aid 0x1", "0x21 Radio aid 0x3"}));
    ASSERT_EQ(h.rangeCount, 2);
    EXPECT_EQ(h.ranges[1].start, 0x2000u);
    EXPECT_EQ(h.ranges[1].tid, 33u);
}

TEST(WDM3TraceHelper, Streams)
{
    WDM3Fixture f;
    WDM3TraceHelper::loadConfig(&f.host);
    WDM3TraceHelper h(&f.host);
    ASSERT_TRUE(h.loadConfig());
    // Addresses alone switch tasks: 0x2000 selects the radio and 0x1008 returns to Boot, each
    // followed by event 71. 0x5000 lies in no range and keeps the current task.
    f.host.run(&h, {"S", "T 2", "I 1000", "I 1004", "I 2000", "I 2004", "I 5000", "I 1008"});
    EXPECT_EQ(f.host.out,
              Lines({"PID 0xffffffff", "PID 0x2 aid 0x2", "EVENT 71", "INSTR 0x1000", "INSTR 0x1004",
                     "PID 0x21 aid 0x3", "EVENT 71", "INSTR 0x2000", "INSTR 0x2004", "INSTR 0x5000",
                     "PID 0x2 aid 0x2", "EVENT 71", "INSTR 0x1008"}));

    // A miss with raw packets shown lists the table.
    f.host.out.clear();
    f.host.rawPackets = true;
    // A miss returns null and, with raw packets shown, prints each table entry as start, size and
    // TID.
    EXPECT_EQ(h.lookup(0x9000), nullptr);
    EXPECT_EQ(f.host.out, Lines({"TEXT TH am 0 0x00001000 0x100 0x2", "TEXT TH am 1 0x00002000 0x100 0x21"}));
}

TEST(WDM3TraceHelper, OverlappingRangesAreDeterministic)
{
    WDM3Fixture f;
    WDM3TraceHelper h(&f.host);
    WDM3SpecialTask a;
    WDM3SpecialTask b;
    h.ranges = {{0x1000, 0x1000, 1, &a}, {0x1800, 0x100, 2, &b}};
    h.rangeCount = 2;
    EXPECT_EQ(h.lookup(0x1880)->tid, 2u);  // the range that starts last
    EXPECT_EQ(h.lookup(0x1900)->tid, 1u);  // past its end the wider one
    EXPECT_EQ(h.lookup(0x1000)->tid, 1u);
    // Ranges exclude their end, so 0x2000, one past the wider range, finds nothing.
    EXPECT_EQ(h.lookup(0x2000), nullptr);
}

// ---- Talverine -------------------------------------------------------------------

// A kernel image: .traceinfo at 0x100 holds the list addresses, .lists at
// 0x200 holds the lists.
std::string kernelImage(const std::vector<uint64_t>& traceinfo, const std::vector<uint64_t>& lists,
                        const char* section = ".traceinfo")
{
    elftest::ElfBuilder b(32, false);
    std::string info;
    for (uint64_t w : traceinfo) info += b.u32(w);
    std::string data;
    for (uint64_t w : lists) data += b.u32(w);
    elftest::Section s1;
    s1.name = section;
    // Flag 2 is the ELF allocate flag. The image is built from 32-bit words.
    s1.flags = 2;
    s1.addr = 0x100;
    s1.data = info;
    b.addSection(s1);
    elftest::Section s2;
    s2.name = ".lists";
    s2.flags = 2;
    s2.addr = 0x200;
    s2.data = data;
    b.addSection(s2);
    return b.build();
}

struct TalverineFixture {
    explicit TalverineFixture(const std::string& image)
    {
        const std::string path = env.file("kernel.elf");
        kvt_test::writeFile(path, image);
        host.target_.cpuMajorType = 24;
        host.addSpace(0, "kernel", path.c_str(), false);
        host.addSpace(5, "app", "/x/app.elf", true);
        host.addTask(0, 0x10, "idle");
        host.addTask(0, 0x11, "worker");
    }
    kvt_test::TempDirEnv env;
    FakeOSHost host;
};

TEST(TalverineTraceHelper, LoadConfig)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> traceinfo;
        std::vector<uint64_t> lists;
        bool ok;
        size_t exits;
        size_t entries;
    };
    const Case cases[] = {
        {"exit list at 0x200, entry list at 0x20c",
         {0x200, 0x20c},
         {0x5000, 0x5010, 0, 0x4000, 0},
         true,
         2,
         1},
        {"two zero words: not used", {0, 0}, {0x5000, 0}, false, 0, 0},
        {"a list address in no section", {0x200, 0x9000}, {0x5000, 0}, false, 1, 0},
        {"a list without its terminator ends with its section",
         {0x208, 0x200},
         {0x4000, 0, 0x5000, 0x5004},
         true,
         2,
         1},
        {"a section shorter than two words", {0x200}, {0x5000, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TalverineFixture f(kernelImage(c.traceinfo, c.lists));
        TalverineTraceHelper h(&f.host);
        kvt_test::MessageCapture quiet;
        EXPECT_EQ(h.loadConfig(), c.ok);
        EXPECT_EQ(h.exitPoints.size(), c.exits);
        EXPECT_EQ(h.entryPoints.size(), c.entries);
    }

    // Architecture 3 reads words 5 and 6 of ".simdata".
    TalverineFixture f(kernelImage({1, 2, 3, 4, 5, 0x200, 0x208}, {0x5000, 0, 0x4000, 0}, ".simdata"));
    f.host.target_.arch = TALVERINE_SIMDATA_ARCH;
    TalverineTraceHelper h(&f.host);
    EXPECT_TRUE(h.loadConfig());
    EXPECT_EQ(h.exitPoints, std::vector<uint64_t>({0x5000}));
    EXPECT_EQ(h.entryPoints, std::vector<uint64_t>({0x4000}));

    // No supervisor executable, or a file that is no executable.
    TalverineFixture g(std::string("not an ELF file at all, just text"));
    TalverineTraceHelper h2(&g.host);
    kvt_test::MessageCapture quiet;
    // A file that is not an ELF makes loading fail.
    EXPECT_FALSE(h2.loadConfig());
}

TEST(TalverineTraceHelper, Streams)
{
    struct Case {
        const char* name;
        Lines stream;
        Lines out;
    };
    const Case cases[] = {
        {"an exit point, then the task: PID entry of the system task, then the task",
         {"S", "T 11", "I 3000", "I 4ffc", "I 6000"},
         {"INSTR 0x3000", "ENTRY 0xfffffffe", "INSTR 0x4ffc", "PID 0x11", "INSTR 0x6000"}},
        {"an entry point switches to the system task",
         {"S", "T 11", "I 3000", "I 4ffc", "I 6000", "I 4000", "I 4004"},
         {"INSTR 0x3000", "ENTRY 0xfffffffe", "INSTR 0x4ffc", "PID 0x11", "INSTR 0x6000", "PID 0xfffffffe",
          "INSTR 0x4000", "INSTR 0x4004"}},
        {"an interrupt of a task returns to it; nested ones only count",
         {"S", "T 11", "I 3000", "I 4ffc", "I 6000", "E 10", "I 7000", "E 10", "X 7004", "I 7008", "X 700c",
          "I 6004"},
         {"INSTR 0x3000", "ENTRY 0xfffffffe", "INSTR 0x4ffc", "PID 0x11", "INSTR 0x6000", "EVENT 10",
          "PID 0xfffffffe", "INSTR 0x7000", "EVENT 10", "INSTR 0x7004", "INSTR 0x7008", "INSTR 0x700c",
          "PID 0x11", "INSTR 0x6004"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared image has exit [0x5000] and entry [0x4000].
        TalverineFixture f(kernelImage({0x200, 0x208}, {0x5000, 0, 0x4000, 0}));
        TalverineTraceHelper h(&f.host);
        ASSERT_TRUE(h.loadConfig());
        f.host.run(&h, c.stream);
        EXPECT_EQ(f.host.out, c.out);
    }
}

}  // namespace
