// Output set-up from the configuration items: which core writes the IET
// file (core A, or core B with "_2" in its name), STM output for core 1 only
// (replacing IET), the ID list, the full-output choice and the shingle flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

namespace {

struct OutputConfig {
    TraceConfigItems items;
    TracePluginSTMSupport sup;
    uint8_t shingle = 1;

    OutputConfig()
    {
        items.addBool("Enable Trace", true, false);
        items.addBool("Probeserv TraceSession", true, false);
    }
    void stmCore(int32_t core) { items.addNumForCore("Trace Architecture", 48, false, core); }
    void run(int32_t core) { sup.setup_stm_outputs(&items, core, true, &shingle); }
    std::vector<uint8_t> ids() const { return std::vector<uint8_t>(sup.ids(), sup.ids() + sup.id_count()); }
};

TEST(StmOutputSetup, IetFileForCoreAAndCoreB)
{
    const struct {
        const char* name;
        int32_t core;
        bool writer;
        const char* file;
    } cases[] = {
        {"core A", 3, true, "trace.iet"},
        {"core B gets _2 before its last four characters", 35, true, "trace_2.iet"},
        {"a core that is neither", 5, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputConfig s;
        s.items.addBool("IET Output Enabled", true, false);
        s.items.addNum("Multicore First Core", 2, false);
        s.items.addNum("Multicore Last Core", 40, false);
        s.stmCore(3);
        s.stmCore(5);
        s.stmCore(35);
        s.items.addString("IET Output File", "trace.iet", false);
        s.items.addString("IET CoreSight Ids", "0x10, 0x20,3", false);
        s.run(c.core);
        ASSERT_EQ(s.sup.writer() != nullptr, c.writer);
        if (!c.writer) {
            EXPECT_EQ(s.shingle, 1);
            continue;
        }
        EXPECT_EQ(s.sup.writer()->name(), c.file);
        EXPECT_EQ(s.ids(), (std::vector<uint8_t>{0x10, 0x20, 3}));
        EXPECT_FALSE(s.sup.full_output());
        EXPECT_EQ(s.shingle, 0);
    }
}

TEST(StmOutputSetup, SingleIetIdAndShortNames)
{
    OutputConfig s;
    s.items.addBool("IET Output Enabled", true, false);
    s.items.addNum("Multicore First Core", 40, false);
    s.items.addNum("Multicore Last Core", 40, false);
    s.stmCore(40);
    s.items.addString("IET Output File", "abc", false);
    s.items.addNum("IET CoreSight Id", 0x21, false);
    s.run(40);
    ASSERT_NE(s.sup.writer(), nullptr);
    EXPECT_EQ(s.sup.writer()->name(), "abc_2");
    EXPECT_EQ(s.ids(), std::vector<uint8_t>{0x21});
}

TEST(StmOutputSetup, StmOutputOnlyForCoreOneAndItReplacesIet)
{
    for (bool raw : {false, true}) {
        for (int32_t core : {1, 2}) {
            SCOPED_TRACE(std::to_string(raw) + " core " + std::to_string(core));
            OutputConfig s;
            s.items.addBool("IET Output Enabled", true, false);
            s.items.addNum("Multicore First Core", 1, false);
            s.items.addNum("Multicore Last Core", 2, false);
            s.stmCore(1);
            s.stmCore(2);
            s.items.addString("IET Output File", "iet.bin", false);
            s.items.addNum("IET CoreSight Id", 0x30, false);
            s.items.addBool("STM Output Enabled", true, false);
            s.items.addString("STM Output File", "stm.bin", false);
            s.items.addNum("STM CoreSight Id", 0x11, false);
            s.items.addBool("STM Raw Data Packet", raw, false);
            s.run(core);
            if (core == 1) {
                ASSERT_NE(s.sup.writer(), nullptr);
                EXPECT_EQ(s.sup.writer()->name(), "stm.bin");
                EXPECT_EQ(s.ids(), std::vector<uint8_t>{0x11});
                EXPECT_EQ(s.sup.full_output(), !raw);
            } else {
                // Core 2 is not core A (core 1 is): neither output.
                EXPECT_EQ(s.sup.writer(), nullptr);
            }
        }
    }
}

// Why the ID item of the set-up names no stream a source can have, for the
// IDs the set-up read from it: the IET items (one ID, or the list with each
// piece at fault), and what an item missing or of another type gives.
TEST(StmOutputSetup, IdItemsThatNameNoSourceAreExplained)
{
    const std::string give = ". Give the trace source's ID, from 0x01 to 0x6f.";
    struct Case {
        const char* name;
        const char* listText;  // "IET CoreSight Ids" (none when null)
        const char* idText;    // "IET CoreSight Id" (none when null)
        bool idAsString;       // "IET CoreSight Id" as a String item
        std::string problem;   // empty: none
    };
    const Case cases[] = {
        {"a good list", "0x10,0x21", nullptr, false, ""},
        {"a good ID", nullptr, "0x6f", false, ""},
        {"a list with pieces at fault", "0x10,0x7d,0,x1,0x20", nullptr, false,
         "\"IET CoreSight Ids\" is \"0x10,0x7d,0,x1,0x20\": \"0x7d\" is an ID that CoreSight reserves (0x70 "
         "to "
         "0x7f), which no trace source has; \"0\" is the ID of padding, which no trace source has; \"x1\" is "
         "not "
         "a number; the decode reads CoreSight IDs 0x10, 0x7d, 0x00" +
             give},
        {"a list with an ID too wide", "0x210", nullptr, false,
         "\"IET CoreSight Ids\" is \"0x210\": \"0x210\" is more than a 7-bit CoreSight ID holds; the decode "
         "reads CoreSight ID 0x10" +
             give},
        {"an ID with text after the number", nullptr, "0x12 ", false,
         "\"IET CoreSight Id\" is \"0x12 \", which is not a number; the decode reads CoreSight ID 0x12" +
             give},
        {"no ID item", nullptr, nullptr, false,
         "There is neither an \"IET CoreSight Ids\" nor an \"IET CoreSight Id\" item; the decode reads "
         "CoreSight ID 0x00" +
             give},
        {"an ID item of another type", nullptr, "0x12", true,
         "\"IET CoreSight Id\" is a String item, not a Num; the decode reads CoreSight ID 0x00" + give},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputConfig s;
        s.items.addBool("IET Output Enabled", true, false);
        s.items.addString("IET Output File", "iet.bin", false);
        if (c.listText) s.items.addString("IET CoreSight Ids", c.listText, false);
        if (c.idText && c.idAsString) s.items.addString("IET CoreSight Id", c.idText, false);
        if (c.idText && !c.idAsString) {
            TraceConfigItem* id = s.items.addNum("IET CoreSight Id", 0, false);
            gen_free_hook(id->value);
            id->value = gen_strdup(c.idText);
        }
        s.run(1);
        ASSERT_NE(s.sup.id_count(), 0u);
        EXPECT_EQ(stm_id_item_problem(&s.items, s.sup.ids_item(), s.sup.ids(), s.sup.id_count()), c.problem);
    }
}

}  // namespace
