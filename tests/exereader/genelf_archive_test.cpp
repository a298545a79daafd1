// Archive detection and line-fix records of the ELF library.
#include <gtest/gtest.h>

#include <string>

#include "elf_builder.h"
#include "exereader/genelf.h"
#include "shared/gen_file.h"
#include "support/test_support.h"

using namespace elftest;

namespace {

// Sixteen bytes: the ELF magic and three identification bytes set to 1, padded with nine zeros; a
// member holding them is what these tests expect to be recognised as ELF.
const std::string kElfData = std::string(
                                 "\x7f"
                                 "ELF\x01\x01\x01",
                                 7) +
                             std::string(9, '\0');

// A member header of the standard form: name, date, owner, group, mode,
// size as decimal text at byte 48, then 0x60 0x0A.
std::string member(const std::string& name, const std::string& data, const std::string& sizeText = "")
{
    // The header starts as 60 spaces, so every field not written below reads as blanks; the name
    // is written from byte 0.
    std::string h(60, ' ');
    h.replace(0, name.size(), name);
    // An explicit sizeText lets a case plant a size that disagrees with the data, such as
    // "999999", "-60" or "abc"; otherwise the real length is written, e.g. "16" for kElfData.
    std::string size = sizeText.empty() ? std::to_string(data.size()) : sizeText;
    h.replace(48, size.size(), size);
    h[58] = '\x60';
    h[59] = '\n';
    std::string out = h + data;
    // Data of odd length gets one newline pad byte, so the next header starts at an even offset:
    // sym's 7 data bytes take 8 bytes in the image.
    if (data.size() % 2) out += '\n';
    return out;
}

// A member header of the 64-bit form: 78 bytes, size text at byte 48,
// 0x60 0x0A at byte 76.
std::string member64(const std::string& name, const std::string& data)
{
    // Same construction as member, but with a 78-byte header whose two terminator bytes sit at 76
    // and 77.
    std::string h(78, ' ');
    h.replace(0, name.size(), name);
    std::string size = std::to_string(data.size());
    h.replace(48, size.size(), size);
    h[76] = '\x60';
    h[77] = '\n';
    std::string out = h + data;
    if (data.size() % 2) out += '\n';
    return out;
}

// Runs the archive check on an in-memory stream placed at startAt, and also checks that the check
// leaves the stream where it found it.
bool isArchive(const std::string& bytes, long startAt = 0)
{
    FILE* f = memStream(bytes);
    // A stream that cannot be made gives false without calling the library.
    if (!f) return false;
    fseek(f, startAt, SEEK_SET);
    bool r = genelf_is_elf_archive(f, "lib.a");
    long after = ftell(f);
    fclose(f);
    // A non-fatal expectation, so the result is still returned for the caller to compare.
    EXPECT_EQ(after, startAt) << "position kept";
    return r;
}

}  // namespace

TEST(GenelfArchive, RecognisesArchivesWhoseFirstOrdinaryMemberIsElf)
{
    // Seven data bytes give an odd size, so the following header is found only if the pad byte is
    // skipped.
    const std::string sym = member("/", std::string(7, 'S'));  // odd size, pad byte follows
    // Like "/", a "//" member is passed over; only the first member that is neither decides the
    // result.
    const std::string longNames = member("//", "long_name_object.o/\n");
    struct Case {
        const char* what;
        std::string bytes;
        bool expected;
    };
    // The "/12" case is expected to be examined itself rather than skipped. The "broken
    // terminator" case overwrites byte 58 of the header, the first terminator byte.
    const Case cases[] = {
        {"symbol table, long names, then ELF", "!<arch>\n" + sym + longNames + member("a.o/", kElfData),
         true},
        {"long-name reference tested directly", "!<arch>\n" + member("/12", kElfData), true},
        {"first ordinary member not ELF",
         "!<arch>\n" + sym + member("a.txt/", "hello!") + member("b.o/", kElfData), false},
        {"64-bit form", "!<arch64>\n" + member64("/", std::string(5, 'S')) + member64("a.o/", kElfData),
         true},
        {"64-bit form, not ELF", "!<arch64>\n" + member64("a.o/", "text"), false},
        {"plain ELF file", kElfData, false},
        {"magic only", "!<arch>\n", false},
        {"short file", "!<ar", false},
        {"only special members", "!<arch>\n" + sym, false},
        {"broken terminator", "!<arch>\n" + member("a.o/", kElfData).replace(58, 1, "x"), false},
        {"special member running past the end",
         "!<arch>\n" + member("/", "", "999999") + member("a.o/", kElfData), false},
        // A negative size would step back onto the same header for ever.
        {"negative special size", "!<arch>\n" + member("/", "", "-60"), false},
    };
    // Each failure message names its case.
    for (const Case& c : cases) EXPECT_EQ(isArchive(c.bytes), c.expected) << c.what;

    // An archive starting at the stream's position; the position is kept.
    EXPECT_TRUE(isArchive("xxxx!<arch>\n" + member("a.o/", kElfData), 4));
}

TEST(GenelfArchive, NamedFilesAndUnreadableSizes)
{
    kvt_test::TempDirEnv dir;
    // The check gets a null stream and this path, so here it must read the named file itself.
    std::string path = dir.path() + "/lib.a";
    // "SS" has even length, so no pad byte follows it.
    std::string bytes = "!<arch>\n" + member("/", "SS") + member("a.o/", kElfData);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    EXPECT_TRUE(genelf_is_elf_archive(nullptr, path.c_str()));

    // A special member whose size field holds no number.
    std::string bad = "!<arch>\n" + member("/", "SS", "abc") + member("a.o/", kElfData);
    {
        // With the flag in place, the unreadable size makes the check return false and set the
        // flag to -1, and the test goes on running.
        ErrorFlag flag;
        FILE* s = memStream(bad);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(genelf_is_elf_archive(s, "lib.a"));
        EXPECT_EQ(flag.value(), -1);
        fclose(s);
    }
    // In a child process, the error flag is cleared, and the same input then ends the process with
    // code 1 and a message naming the text "abc".
    EXPECT_EXIT(
        {
            genelf_set_error_flag(nullptr);
            FILE* s = memStream(bad);
            (void)genelf_is_elf_archive(s, "lib.a");
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Invalid argument abc");
}

// Blanks around the number and a leading sign are accepted, and parsing stops at the first
// non-digit, so "-17x" gives -17. Empty text, a leading non-digit, a lone sign or too large a
// value each give 0 and set the flag.
TEST(GenelfArchive, ParseDecimal)
{
    EXPECT_EQ(genelf_parse_decimal("  42  "), 42);
    EXPECT_EQ(genelf_parse_decimal("-17x"), -17);
    EXPECT_EQ(genelf_parse_decimal("+8"), 8);
    ErrorFlag flag;
    for (const char* bad : {"", "x1", "99999999999", "-"}) {
        // Reset for each input, so each -1 belongs to that input alone.
        flag.reset();
        EXPECT_EQ(genelf_parse_decimal(bad), 0) << bad;
        EXPECT_EQ(flag.value(), -1) << bad;
    }
}

TEST(GenelfArchive, LineFixRecords)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_MSB);
    const std::string body32 = "0123456789ABCDEF";
    const std::string body64 = "0123456789ABCDEFGHIJKLMNOPQR";
    // Two records: type word 6 with a 28-byte body, then type word 5 with a 16-byte body. The
    // second record starts at 32 and its body at 36. MSB order makes the words read as 6 and 5.
    std::string bytes = std::string("\0\0\0\x06", 4) + body64 + std::string("\0\0\0\x05", 4) + body32;
    FILE* f = memStream(bytes);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(genelf_read_master_linefix(f, 0, 64)), body64);
    // Offset 0 again, yet the result is body32, which lies only at 36: the read picks up after the
    // first record, not at byte 0.
    EXPECT_EQ(std::string(genelf_read_master_linefix(f, 0, 32)), body32);
    // All ones: no type word, the next bytes at the current position.
    fseek(f, 4, SEEK_SET);
    // Seeking to 4 puts the stream at the start of body64, and class 32 takes its first 16 bytes.
    EXPECT_EQ(std::string(genelf_read_master_linefix(f, GENELF_NO_OFFSET, 32)), body64.substr(0, 16));

    ErrorFlag flag;
    // Each failure below returns an empty string and sets the flag, which is reset before the next
    // one.
    EXPECT_STREQ(genelf_read_master_linefix(f, 32, 32), "");  // type 5
    EXPECT_EQ(flag.value(), -1);
    flag.reset();
    EXPECT_STREQ(genelf_read_master_linefix(f, 36, 64), "");  // type word past the record, short
    EXPECT_EQ(flag.value(), -1);
    flag.reset();
    EXPECT_STREQ(genelf_read_master_linefix(f, 0, 16), "");  // bad class
    EXPECT_EQ(flag.value(), -1);
    flag.reset();
    // One less than all ones, so that the offset is not the all-ones value that skips the type
    // word.
    EXPECT_STREQ(genelf_read_master_linefix(f, ~uint64_t{0} - 1, 32), "");  // offset beyond any file
    EXPECT_EQ(flag.value(), -1);
    fclose(f);

    // With the flag cleared, the unexpected type ends a child process with code 1 and names the
    // function.
    EXPECT_EXIT(
        {
            genelf_set_error_flag(nullptr);
            FILE* s = memStream(bytes);
            (void)genelf_read_master_linefix(s, 32, 32);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "genelf_read_master_linefix: unexpected type");
}
