// The test-tree event-log reader against hand-built logs (in varne_logs/),
// so that it is checked independently of the writer.
#include "support/varne_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Joins KVT_TEST_SOURCE_DIR, the varne_logs directory and the given name; the name need not exist,
// as the missing-file case shows.
std::string seed(const char* name)
{
    return std::string(KVT_TEST_SOURCE_DIR) + "/tests/shared/varne_logs/" + name;
}

TEST(VarneReader, DecodesEveryRecordKindAndRebuildsCounters)
{
    kvt_test::VarneLog log = kvt_test::readVarneFile(seed("every_type"));
    ASSERT_TRUE(log.ok()) << log.error;
    EXPECT_EQ(log.header.threadId, 1234u);
    EXPECT_EQ(log.header.programPath, "/bin/prog");
    EXPECT_EQ(log.header.startNs, 1700000000000000000ull);
    // The expected records in the order the reader returns them, newest first, with the tsc
    // rebuilt from the high word in force at each record.
    const struct {
        uint32_t type;
        uint64_t tsc;
        const char* category;
        const char* text;
        uint64_t value;
        uint32_t depth;
    } want[] = {
        // Newest first; below the type 3 record the high word is 1.
        {1, 0x200000000ull + 70, "", "", 0x1000, 0},
        {21, 0x200000000ull + 60, "", "", 7, 0},
        {19, 0x200000000ull + 50, "Stack", "", 0, 1},
        {18, 0x200000000ull + 40, "Stack", "h", 0, 1},
        {3, 0, "", "", 1, 0},
        {12, 0x100000000ull + 30, "1234567", "", 9, 0},
        {6, 0x100000000ull + 20, "n", "", 5, 0},
        {4, 0x100000000ull + 10, "abc", "", 0, 0},
    };
    // The count is checked first and fatally, so the loop below never indexes past the records
    // read.
    ASSERT_EQ(log.records.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const auto& r = log.records[i];
        EXPECT_EQ(r.type, want[i].type);
        // The tsc of the type 3 record is left uncompared; its row holds 0.
        if (r.type != 3) {
            EXPECT_EQ(r.tsc, want[i].tsc);
        }
        EXPECT_EQ(r.category, want[i].category);
        EXPECT_EQ(r.text, want[i].text);
        EXPECT_EQ(r.value, want[i].value);
        EXPECT_EQ(r.depth, want[i].depth);
    }
    // The oldest record sits at offset 0 and carries no text.
    EXPECT_EQ(log.records.back().offset, 0u);
    EXPECT_FALSE(log.records.back().hasText);
}

TEST(VarneReader, PreviousLapStopsAtTheWritePosition)
{
    kvt_test::VarneLog log = kvt_test::readVarneFile(seed("wrapped"));
    ASSERT_TRUE(log.ok()) << log.error;
    // One record of the current lap plus five that survive from the previous lap.
    ASSERT_EQ(log.records.size(), 6u);
    EXPECT_EQ(log.records[0].category, "new");
    EXPECT_FALSE(log.records[0].previousLap);
    // The previous lap's first record was overwritten; 1 to 5 survive.
    for (size_t i = 1; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(log.records[i].previousLap);
        // The survivors count down: record 1 holds "5" and record 5 holds "1".
        EXPECT_EQ(log.records[i].text, std::to_string(6 - i));
    }
}

TEST(VarneReader, ReportsDamageInsteadOfReadingOutside)
{
    kvt_test::VarneLog bad = kvt_test::readVarneFile(seed("bad_length"));
    EXPECT_FALSE(bad.ok());
    kvt_test::VarneLog missing = kvt_test::readVarneFile(seed("no_such_file"));
    EXPECT_FALSE(missing.ok());
    // Only the first three bytes are set and the rest are zero; the same array also serves as the
    // ring.
    uint8_t header[kvt_test::kVarneHeaderBytes] = {18, 2, 0x44};
    header[16] = 8;  // write position beyond the ring given
    // The ring is 4 bytes long, so a write position of 8 lies outside it and the read must fail.
    kvt_test::VarneLog past = kvt_test::readVarneLog(header, sizeof header, header, 4);
    EXPECT_FALSE(past.ok());
    // With the first byte changed to 17 and an empty ring, the reader still reports failure.
    header[0] = 17;
    EXPECT_FALSE(kvt_test::readVarneLog(header, sizeof header, header, 0).ok());
}

}  // namespace
