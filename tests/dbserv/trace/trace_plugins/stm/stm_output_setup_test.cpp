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

// Each test builds a fresh OutputConfig, so no writer, ID list or shingle value carries over from
// one case to the next. It holds the configuration items, the support object under test and the
// shingle flag that the set-up may change.
struct OutputConfig {
    TraceConfigItems items;
    TracePluginSTMSupport sup;
    // Shingle starts at 1 so a test can see whether set-up changed it. The first test expects 0
    // after an IET writer is made, and 1 when no writer is made.
    uint8_t shingle = 1;

    // Every test gets "Enable Trace" and "Probeserv TraceSession" set to true. Each test then adds
    // only the items it varies.
    OutputConfig()
    {
        items.addBool("Enable Trace", true, false);
        items.addBool("Probeserv TraceSession", true, false);
    }
    // Records the value 48 under "Trace Architecture" for the given core. Tests call this once for
    // each core they want the set-up to see with that item.
    void stmCore(int32_t core) { items.addNumForCore("Trace Architecture", 48, false, core); }
    // Runs the set-up for one core, passing true and the shingle pointer. Afterwards the test
    // reads writer(), ids(), full_output(), ids_item() and shingle from the object.
    void run(int32_t core) { sup.setup_stm_outputs(&items, core, true, &shingle); }
    // Copies id_count() bytes starting at ids() into a vector. A gtest comparison can then check
    // the whole list at once and print it on failure.
    std::vector<uint8_t> ids() const { return std::vector<uint8_t>(sup.ids(), sup.ids() + sup.id_count()); }
};

// The multicore range is 2 to 40 and the item is recorded on cores 3, 5 and 35. Core 3 keeps the
// name "trace.iet". Core 35 gets "trace" + "_2" + ".iet", because "_2" goes before the last four
// characters. Core 5 gets no writer.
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
        // SCOPED_TRACE adds the case name to any failure inside this iteration, so the failing row
        // of the table can be found.
        SCOPED_TRACE(c.name);
        OutputConfig s;
        s.items.addBool("IET Output Enabled", true, false);
        s.items.addNum("Multicore First Core", 2, false);
        s.items.addNum("Multicore Last Core", 40, false);
        s.stmCore(3);
        s.stmCore(5);
        s.stmCore(35);
        s.items.addString("IET Output File", "trace.iet", false);
        // The list has a blank after its first comma and a decimal last piece. The expected {0x10,
        // 0x20, 3} shows that blanks before a piece and decimal numbers are both accepted.
        s.items.addString("IET CoreSight Ids", "0x10, 0x20,3", false);
        s.run(c.core);
        // ASSERT rather than EXPECT: if the writer is unexpectedly null, this case stops here
        // instead of dereferencing it in name() below.
        ASSERT_EQ(s.sup.writer() != nullptr, c.writer);
        // With no writer, the set-up leaves shingle at its starting value of 1.
        if (!c.writer) {
            EXPECT_EQ(s.shingle, 1);
            continue;
        }
        EXPECT_EQ(s.sup.writer()->name(), c.file);
        EXPECT_EQ(s.ids(), (std::vector<uint8_t>{0x10, 0x20, 3}));
        // An IET writer gives plain output, not full output, and clears shingle to 0.
        EXPECT_FALSE(s.sup.full_output());
        EXPECT_EQ(s.shingle, 0);
    }
}

// Core 40 is both the first and the last core. The file name "abc" has fewer than four characters,
// so the expected "abc_2" shows "_2" is added at the end. There is no list item, so the single Num
// item 0x21 gives a one-ID list.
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
    // Covers all four combinations of raw packet off or on with core 1 or core 2. The same IET and
    // STM items are present in every run, so the core alone decides the outcome.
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
            // The STM items sit alongside the IET ones. On core 1 the expected name "stm.bin" and
            // ID 0x11, rather than "iet.bin" and 0x30, show the STM output is chosen in place of
            // IET.
            s.items.addBool("STM Output Enabled", true, false);
            s.items.addString("STM Output File", "stm.bin", false);
            s.items.addNum("STM CoreSight Id", 0x11, false);
            s.items.addBool("STM Raw Data Packet", raw, false);
            s.run(core);
            if (core == 1) {
                ASSERT_NE(s.sup.writer(), nullptr);
                EXPECT_EQ(s.sup.writer()->name(), "stm.bin");
                EXPECT_EQ(s.ids(), std::vector<uint8_t>{0x11});
                // full_output is the inverse of "STM Raw Data Packet": raw false gives full
                // output, and raw true does not.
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
    // Each problem text ends with one of these suffixes. giveEach is used for the list item and
    // give for the single-ID item.
    const std::string give = ". Give the trace source's ID, from 0x01 to 0x6f.";
    const std::string giveEach = ". Give the trace sources' IDs, from 0x01 to 0x6f, each once.";
    // Problem texts use this phrase for ID 0x00, shared here so every case spells it the same way.
    const std::string padding =
        "the ID of padding, which no trace source has, so no trace source's byte is saved for it";
    struct Case {
        const char* name;
        const char* listText;       // "IET CoreSight Ids" (none when null)
        const char* idText;         // "IET CoreSight Id" (none when null)
        bool idAsString;            // "IET CoreSight Id" as a String item
        std::vector<uint8_t> ids;   // what the set-up reads
        std::string problem;        // empty: none
        // This field has a default so that rows not testing the Choice form can leave it out.
        bool listAsChoice = false;  // "IET CoreSight Ids" as a Choice item (read as its text)
    };
    // Worked rows. In "0x10,0x7d,0,x1,0x20", reading stops at "x1", so 0x20 is never read and the
    // IDs are {0x10, 0x7d, 0x00}. "0x210" keeps its low 8 bits, 0x10. "-1" becomes 0xff. In
    // "0x10,0x20 ,0x30", the blank after "0x20" stops reading, leaving only 0x10. "0x10,0x110"
    // reads 0x10 twice, which is reported as a duplicate.
    const Case cases[] = {
        {"a good list", "0x10,0x21", nullptr, false, {0x10, 0x21}, ""},
        {"a good list in a Choice item", "0x10,0x21", nullptr, false, {0x10, 0x21}, "", true},
        {"a list in a Choice item naming an ID twice",
         "0x10,0x110",
         nullptr,
         false,
         {0x10, 0x10},
         "\"IET CoreSight Ids\" is \"0x10,0x110\": \"0x110\" is CoreSight ID 0x10 (the low 8 bits of the "
         "value), which the list names before; the decode reads CoreSight IDs 0x10, 0x10, so every Decode "
         "will be answered with stop reason 3 (\"Coresight ID 16 used for more than one stream\") and "
         "nothing "
         "written" +
             giveEach,
         true},
        {"a good list with blanks before its pieces", " 0x10,\t0x21", nullptr, false, {0x10, 0x21}, ""},
        {"a good ID", nullptr, "0x6f", false, {0x6f}, ""},
        {"an ID with blanks around it", nullptr, " 0x12\t ", false, {0x12}, ""},
        {"a list with pieces at fault",
         "0x10,0x7d,0,x1,0x20",
         nullptr,
         false,
         {0x10, 0x7d, 0x00},
         "\"IET CoreSight Ids\" is \"0x10,0x7d,0,x1,0x20\": \"0x7d\" is CoreSight ID 0x7d, an ID that "
         "CoreSight "
         "reserves, above the largest ID the decode takes (0x7c); \"0\" is CoreSight ID 0x00, " +
             padding +
             "; \"x1\" is not a number, so the decode reads no piece from there on; the decode reads "
             "CoreSight "
             "IDs 0x10, 0x7d, 0x00, so every Decode will be answered with stop reason 3 (\"Coresight ID 125 "
             "exceeds maximum valid\") and nothing written" +
             giveEach},
        {"a list with an ID too wide",
         "0x210",
         nullptr,
         false,
         {0x10},
         "\"IET CoreSight Ids\" is \"0x210\": \"0x210\" is CoreSight ID 0x10 (the low 8 bits of the value); "
         "the decode reads CoreSight ID 0x10" +
             giveEach},
        {"a list naming an ID twice",
         "0x10,0x20,0x110",
         nullptr,
         false,
         {0x10, 0x20, 0x10},
         "\"IET CoreSight Ids\" is \"0x10,0x20,0x110\": \"0x110\" is CoreSight ID 0x10 (the low 8 bits of "
         "the "
         "value), which the list names before; the decode reads CoreSight IDs 0x10, 0x20, 0x10, so every "
         "Decode will be answered with stop reason 3 (\"Coresight ID 16 used for more than one stream\") and "
         "nothing written" +
             giveEach},
        {"a list with a blank after a piece",
         "0x10,0x20 ,0x30",
         nullptr,
         false,
         {0x10},
         "\"IET CoreSight Ids\" is \"0x10,0x20 ,0x30\": \"0x20 \" has text after the number (\" \"), so the "
         "decode reads no piece from there on; the decode reads CoreSight ID 0x10" +
             giveEach},
        {"a list with a negative piece",
         "-1,0x10",
         nullptr,
         false,
         {0xff, 0x10},
         "\"IET CoreSight Ids\" is \"-1,0x10\": \"-1\", which is negative (read as 0xffffffffffffffff), is "
         "CoreSight ID 0xff (the low 8 bits of the value), more than a 7-bit CoreSight ID holds, above the "
         "largest ID the decode takes (0x7c); the decode reads CoreSight IDs 0xff, 0x10, so every Decode "
         "will "
         "be answered with stop reason 3 (\"Coresight ID 255 exceeds maximum valid\") and nothing written" +
             giveEach},
        {"a list with a reserved ID",
         "0x10,0x70",
         nullptr,
         false,
         {0x10, 0x70},
         "\"IET CoreSight Ids\" is \"0x10,0x70\": \"0x70\" is CoreSight ID 0x70, an ID that CoreSight "
         "reserves (0x70 to 0x7f) and no trace source has, so its stream is the bytes that frames put under "
         "that ID, not a trace source's; the decode reads "
         "CoreSight IDs 0x10, 0x70" +
             giveEach},
        {"an ID with text after the number",
         nullptr,
         "0x12z",
         false,
         {0x12},
         "\"IET CoreSight Id\" is \"0x12z\", which has text after the number (\"z\") that the decode "
         "ignores: "
         "the decode reads CoreSight ID 0x12" +
             give},
        {"no ID item",
         nullptr,
         nullptr,
         false,
         {0x00},
         "There is neither an \"IET CoreSight Ids\" nor an \"IET CoreSight Id\" item: the decode reads "
         "CoreSight ID 0x00, " +
             padding + give},
        {"an ID item of another type",
         nullptr,
         "0x12",
         true,
         {0x00},
         "\"IET CoreSight Id\" is a String item, not a Num: the decode reads CoreSight ID 0x00, " + padding +
             give},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputConfig s;
        s.items.addBool("IET Output Enabled", true, false);
        s.items.addString("IET Output File", "iet.bin", false);
        // The list is added either as a String item or as a Choice item. In both forms its text is
        // what the set-up reads.
        if (c.listText && !c.listAsChoice) s.items.addString("IET CoreSight Ids", c.listText, false);
        if (c.listText && c.listAsChoice) {
            TraceConfigItem* list =
                s.items.addItem(TRACE_CONFIG_CHOICE, "IET CoreSight Ids", c.listText, false);
            // The Choice item must exist before the run. Otherwise the case would silently test
            // "no list".
            ASSERT_NE(list, nullptr);
        }
        if (c.idText && c.idAsString) s.items.addString("IET CoreSight Id", c.idText, false);
        // The item stays of Num type but its value is swapped for the exact text. The old value is
        // freed first with gen_free_hook, then replaced with a gen_strdup copy, so the set-up
        // parses text such as "0x12z" as written.
        if (c.idText && !c.idAsString) {
            TraceConfigItem* id = s.items.addNum("IET CoreSight Id", 0, false);
            gen_free_hook(id->value);
            id->value = gen_strdup(c.idText);
        }
        // Runs for core 1 with no multicore or architecture items. The ID items are still read,
        // and that reading is all this test checks.
        s.run(1);
        EXPECT_EQ(s.ids(), c.ids);
        // stm_id_item_problem is given the items, the item the set-up read IDs from, and the IDs
        // it read. It returns an empty string when there is nothing to report.
        EXPECT_EQ(stm_id_item_problem(&s.items, s.sup.ids_item(), s.sup.ids(), s.sup.id_count()), c.problem);
    }
}

// "STM CoreSight Id" as the decode reads it (the number at the start of
// the value, its low 8 bits): each value that is not plainly the ID of a
// trace source is named with what it reads as and what the decode does
// with that ID. Values that read as written draw nothing.
TEST(StmOutputSetup, StmIdValuesAreDescribedAsTheDecodeReadsThem)
{
    // These pieces build the expected texts. Every non-empty problem ends in give, and IDs from
    // 0x7d up add the stops text with the ID in decimal.
    const std::string give = ". Give the trace source's ID, from 0x01 to 0x6f.";
    const std::string stops = ", so every Decode will be answered with stop reason 3 (\"Coresight ID ";
    const std::string wide = " (the low 8 bits of the value)";
    const std::string above = "above the largest ID the decode takes (0x7c)";
    const std::string reserved =
        "an ID that CoreSight reserves (0x70 to 0x7f) and no trace source has, so its stream is the bytes "
        "that frames put under that ID, not a trace source's";
    const std::string padding =
        "the ID of padding, which no trace source has, so no trace source's byte is saved for it";
    struct Case {
        const char* value;
        uint8_t id;           // what the set-up reads
        std::string problem;  // after "\"STM CoreSight Id\" is \"<value>\""; empty: none
    };
    // Worked rows. "-240" wraps to 0xffffffffffffff10; its low byte 0x10 is only noted as wide.
    // "0x10abc" parses every hex digit to 0x10abc, whose low byte is 0xbc (188). A number too
    // large for 64 bits reads as all ones, giving 0xff. "16abc" reads as 16 and ignores the rest.
    // Blanks around a value draw nothing. IDs 0x70 to 0x7c are reported as reserved but decoded;
    // 0x7d and above stop the decode.
    const Case cases[] = {
        {"0x10", 0x10, ""},
        {"0x10 ", 0x10, ""},
        {" 0x10", 0x10, ""},
        {"\t16\n", 0x10, ""},
        {"0x6f", 0x6f, ""},
        {"0x01", 0x01, ""},
        {"0x70", 0x70, ": the decode reads CoreSight ID 0x70, " + reserved},
        {"0x7c", 0x7c, ": the decode reads CoreSight ID 0x7c, " + reserved},
        {"0x7d", 0x7d,
         ": the decode reads CoreSight ID 0x7d, an ID that CoreSight reserves, " + above + stops +
             "125 exceeds maximum valid\") and nothing written"},
        {"0x7f", 0x7f,
         ": the decode reads CoreSight ID 0x7f, an ID that CoreSight reserves, " + above + stops +
             "127 exceeds maximum valid\") and nothing written"},
        {"0x80", 0x80,
         ": the decode reads CoreSight ID 0x80, more than a 7-bit CoreSight ID holds, " + above + stops +
             "128 exceeds maximum valid\") and nothing written"},
        {"0xff", 0xff,
         ": the decode reads CoreSight ID 0xff, more than a 7-bit CoreSight ID holds, " + above + stops +
             "255 exceeds maximum valid\") and nothing written"},
        {"-1", 0xff,
         ", which is negative (read as 0xffffffffffffffff): the decode reads CoreSight ID 0xff" + wide +
             ", more than a 7-bit CoreSight ID holds, " + above + stops +
             "255 exceeds maximum valid\") and nothing written"},
        {"-240", 0x10,
         ", which is negative (read as 0xffffffffffffff10): the decode reads CoreSight ID 0x10" + wide},
        {"99999999999999999999", 0xff,
         ", which is too large for 64 bits (read as 0xffffffffffffffff): the decode reads CoreSight ID 0xff" +
             wide + ", more than a 7-bit CoreSight ID holds, " + above + stops +
             "255 exceeds maximum valid\") and nothing written"},
        {"0x10abc", 0xbc,
         ": the decode reads CoreSight ID 0xbc" + wide + ", more than a 7-bit CoreSight ID holds, " + above +
             stops + "188 exceeds maximum valid\") and nothing written"},
        {"0x110", 0x10, ": the decode reads CoreSight ID 0x10" + wide},
        {"0x100", 0x00, ": the decode reads CoreSight ID 0x00" + wide + ", " + padding},
        {"16abc", 0x10,
         ", which has text after the number (\"abc\") that the decode ignores: the decode reads "
         "CoreSight ID 0x10"},
        {"0x10 and more", 0x10,
         ", which has text after the number (\" and more\") that the decode ignores: the "
         "decode reads CoreSight ID 0x10"},
        {"twenty", 0x00, ", which is not a number: the decode reads CoreSight ID 0x00, " + padding},
        {"", 0x00, ", which is not a number: the decode reads CoreSight ID 0x00, " + padding},
        {"0", 0x00, ": the decode reads CoreSight ID 0x00, " + padding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        OutputConfig s;
        s.items.addBool("STM Output Enabled", true, false);
        s.items.addString("STM Output File", "stm.bin", false);
        // The same text-in-a-Num-item replacement as in the test above, so each raw value reaches
        // the parser unchanged.
        TraceConfigItem* id = s.items.addNum("STM CoreSight Id", 0, false);
        gen_free_hook(id->value);
        id->value = gen_strdup(c.value);
        s.run(1);
        EXPECT_EQ(s.ids(), std::vector<uint8_t>{c.id});
        // An empty expected problem must match an empty result exactly. Otherwise the full message
        // is the prefix, the value, the row's text and give.
        const std::string expected =
            c.problem.empty() ? ""
                              : "\"STM CoreSight Id\" is \"" + std::string(c.value) + "\"" + c.problem + give;
        EXPECT_EQ(stm_id_item_problem(&s.items, s.sup.ids_item(), s.sup.ids(), s.sup.id_count()), expected);
    }
}

// A list from which the decode reads no ID says why, as the reason no
// stream is set up.
TEST(StmOutputSetup, AnIdListThatNamesNoIdSaysWhy)
{
    struct Case {
        const char* list;
        std::string reason;
    };
    const Case cases[] = {
        {"", "\"IET CoreSight Ids\" names no CoreSight ID"},
        {"0x10 ,0x20",
         "\"IET CoreSight Ids\" names no CoreSight ID: \"0x10 \" has text after the number (\" \"), so the "
         "decode reads no piece from there on"},
        {"ten,0x20",
         "\"IET CoreSight Ids\" names no CoreSight ID: \"ten\" is not a number, so the decode reads no piece "
         "from there on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // Every case sets up IET output on core 1, so the ID list is the only reason nothing gets
        // set up.
        OutputConfig s;
        s.items.addBool("STM Separate Plugin", true, false);
        s.items.addBool("IET Output Enabled", true, false);
        s.items.addString("IET Output File", "iet.bin", false);
        s.items.addString("IET CoreSight Ids", c.list, false);
        s.stmCore(1);
        s.run(1);
        // No ID is read: the list is empty, or its first piece already stops the reading.
        EXPECT_EQ(s.sup.id_count(), 0u);
        // The reason names the piece that stopped the reading. For "0x10 ,0x20", the blank after
        // the first number ends the reading before any ID is taken.
        EXPECT_EQ(stm_outputs_missing_reason(&s.items, 1), c.reason);
    }
}

// The decode reads at most 32 IDs of a list: the 33rd and those after it
// are named as not read.
TEST(StmOutputSetup, AListOfMoreThan32IdsIsReadTo32)
{
    std::string list;
    // Builds "1,2,...,34", with a comma before every piece but the first. All pieces are decimal
    // and each is a valid, distinct ID.
    for (int i = 1; i <= 34; ++i) list += (i == 1 ? "" : ",") + std::to_string(i);
    OutputConfig s;
    s.items.addBool("IET Output Enabled", true, false);
    s.items.addString("IET Output File", "iet.bin", false);
    s.items.addString("IET CoreSight Ids", list.c_str(), false);
    s.run(1);
    // ASSERT so the problem check below only runs once reading has been shown to stop at exactly
    // 32 of the 34 IDs.
    ASSERT_EQ(s.sup.id_count(), 32u);
    const std::string problem =
        stm_id_item_problem(&s.items, s.sup.ids_item(), s.sup.ids(), s.sup.id_count());
    // The problem text is matched by substring, because the full ID listing is long. Streaming it
    // makes a failure print the whole text.
    EXPECT_NE(problem.find(": \"33\" is ID number 33, and the decode reads at most 32, so it reads no piece "
                           "from there on; the decode reads CoreSight IDs 0x01, "),
              std::string::npos)
        << problem;
}

}  // namespace
