// Version stamps, release numbers, banners and sequence numbers.
#include "shared/config/version_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "shared/config/indconfig.h"
#include "shared/gen_host.h"
#include "support/test_support.h"

namespace {

using kvt_test::TempDirEnv;
using kvt_test::writeFile;

// Replaces the product record's version text for the life of the object.
class ProductText {
public:
    // Saves the whole record, then blanks the version area, which starts after the 4-byte "@(#)"
    // marker and the maker field. The text is written there, truncated to room. room stops one
    // byte short of the record's end, so the final NUL stays. version_stamp_reset_for_testing
    // follows each change so the module starts over with the record as it now stands.
    explicit ProductText(const std::string& text)
    {
        memcpy(saved_, version_stamp_product_record, sizeof saved_);
        char* version = version_stamp_product_record + 4 + VERSION_STAMP_MAKER_SIZE;
        size_t room = VERSION_STAMP_SIZE - 5 - VERSION_STAMP_MAKER_SIZE;
        memset(version, ' ', room);
        memcpy(version, text.data(), std::min(text.size(), room));
        version_stamp_reset_for_testing();
    }
    ~ProductText()
    {
        // Puts back the whole saved record, NUL included.
        memcpy(version_stamp_product_record, saved_, sizeof saved_);
        version_stamp_reset_for_testing();
    }

private:
    char saved_[VERSION_STAMP_SIZE];
};

TEST(VersionStamp, BuiltRecordsHaveTheirFixedLayout)
{
    // Every built record starts with "@(#)" and fills the record to one byte short of
    // VERSION_STAMP_SIZE. Argument 1 returns the text after the marker. Argument 3 gives nullptr
    // for a record still equal to its default, which is expected for the customer record but not
    // for the directory record.
    for (const char* record : {version_stamp_product(0), version_stamp_customer(0),
                               version_stamp_directory(0), version_stamp_vcinfo(0)}) {
        EXPECT_EQ(std::string(record, 4), "@(#)");
        EXPECT_EQ(strlen(record), size_t(VERSION_STAMP_SIZE - 1));
    }
    EXPECT_STREQ(version_stamp_customer(1), version_stamp_customer(0) + 4);
    EXPECT_EQ(std::string(version_stamp_directory(1), 12), "[Directory] ");
    EXPECT_EQ(version_stamp_customer(3), nullptr);  // unchanged from its default
    EXPECT_NE(version_stamp_directory(3), nullptr);
    EXPECT_EQ(strlen(version_stamp_product_default), size_t(VERSION_STAMP_DEFAULT_SIZE - 1));
}

TEST(VersionStamp, ReleaseNumbersAndBanners)
{
    struct Case {
        const char* text;
        int32_t major, minor, micro;
        const char* shortBanner;
        const char* longBanner;  // nullptr: the text itself
    };
    // The first dotted number gives major, minor and micro. Parsing stops at a non-digit, so
    // "5.3a" and "6.1.-2" both have micro 0. The empty text and "Tools 0.4" fall back to 7.0.0
    // with short banner "V7.0". The empty text also gets the long banner "Version 7.0".
    const Case cases[] = {
        {"5.2.1 Tools", 5, 2, 1, "V5.2.1", nullptr},
        {"5.2 Tools", 5, 2, 0, "V5.2", nullptr},
        {"Version 5.3a Tools", 5, 3, 0, "V5.3a Tools", nullptr},
        {"", 7, 0, 0, "V7.0", "Version 7.0"},
        {"Tools 0.4", 7, 0, 0, "V7.0", nullptr},
        {"Release 6.1.-2 x", 6, 1, 0, "V6.1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProductText text(c.text);
        // Starting values of -5 show that minor and micro are written even when the fallback is
        // taken.
        int32_t minor = -5, micro = -5;
        EXPECT_EQ(gen_getversion(&minor, &micro), c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(micro, c.micro);
        EXPECT_STREQ(gen_version_banner(true), c.shortBanner);
        // Otherwise the long banner is product record form 2, which must begin with the text
        // itself.
        std::string expected_long = c.longBanner ? c.longBanner : std::string(version_stamp_product(2));
        EXPECT_EQ(std::string(gen_version_banner(false)), expected_long);
        if (!c.longBanner) {
            EXPECT_EQ(std::string(gen_version_banner(false)).rfind(c.text, 0), 0u);
        }
    }
}

// version_stamp_changed returns nullptr when the record is unchanged against the default.
// Otherwise it returns the record plus its third argument.
TEST(VersionStamp, ChangedAgainstDefault)
{
    char record[VERSION_STAMP_SIZE];
    char dflt[VERSION_STAMP_DEFAULT_SIZE];
    // fill gives the record its marker, the text at byte 4, blank padding and a final NUL. The
    // default holds the same kind of text from byte 0, with no marker.
    auto fill = [&](const std::string& rec, const std::string& def) {
        memset(record, ' ', sizeof record);
        memcpy(record, "@(#)", 4);
        memcpy(record + 4, rec.data(), rec.size());
        record[VERSION_STAMP_SIZE - 1] = '\0';
        memset(dflt, ' ', sizeof dflt);
        memcpy(dflt, def.data(), def.size());
        dflt[VERSION_STAMP_DEFAULT_SIZE - 1] = '\0';
    };
    fill("[Directory]", "[Directory]");
    EXPECT_EQ(version_stamp_changed(record, dflt, 4), nullptr);
    fill("[Directory]", "[Directory]");
    record[4 + 11] = '\0';  // cut short where the default has blanks
    EXPECT_EQ(version_stamp_changed(record, dflt, 4), nullptr);
    fill("[Directory] host:/b", "[Directory]");
    EXPECT_EQ(version_stamp_changed(record, dflt, 4), record + 4);
    fill("[Directorx]", "[Directory]");
    EXPECT_EQ(version_stamp_changed(record, dflt, 26), record + 26);
}

TEST(VersionStamp, TimeSlotWords)
{
    const uint8_t* saved = version_data;
    uint8_t block[40] = {};
    // Words are big-endian, and word i starts at byte 4 * (9 - i): word 0 is bytes 36-39 and word
    // 9 is bytes 0-3.
    block[36] = 0x12, block[37] = 0x34, block[38] = 0x56, block[39] = 0x78;  // word 0
    block[0] = 0xAA, block[3] = 0x01;                                        // word 9
    version_data = block;
    EXPECT_EQ(version_word(0), 0x12345678u);
    EXPECT_EQ(version_word(9), 0xAA000001u);
    EXPECT_EQ(version_word(5), 0u);
    // Indexes outside 0 to 9 give all ones.
    EXPECT_EQ(version_word(10), 0xFFFFFFFFu);
    EXPECT_EQ(version_word(-1), 0xFFFFFFFFu);
    // version_data is global, so the saved pointer is put back.
    version_data = saved;
}

TEST(VersionStamp, SequenceNumbers)
{
    TempDirEnv env;
    // Host, configuration and stamp state are reset at both ends of the test, because the sequence
    // numbers depend on the program directory set here.
    gen_host_reset_for_testing();
    gen_indconfig_reset_for_testing();
    version_stamp_reset_for_testing();
    std::string bin = env.file("bin");
    mkdir(bin.c_str(), 0755);
    mkdir((bin + "/defaults").c_str(), 0755);
    gen_setprogdir(bin.c_str());
    int32_t ide = 0, comp = 0;
    gen_get_sequence_numbers(&ide, &comp);
    // With no files in defaults, both numbers are -1 and the release sequence falls back to 149.
    EXPECT_EQ(ide, -1);
    EXPECT_EQ(comp, -1);
    EXPECT_EQ(gen_release_sequence(), 149);

    writeFile(bin + "/defaults/.comp_sequence", "230\n");
    writeFile(bin + "/defaults/.sequence", "17\n");
    gen_get_sequence_numbers(&ide, &comp);
    EXPECT_EQ(comp, 230);
    EXPECT_EQ(ide, 17);  // from ".sequence" while ".ide_sequence" is missing
    // No trailing newline is needed, and .ide_sequence takes precedence over .sequence once it
    // exists.
    writeFile(bin + "/defaults/.ide_sequence", "31");
    gen_get_sequence_numbers(&ide, &comp);
    EXPECT_EQ(ide, 31);

    version_stamp_reset_for_testing();
    // After a reset, gen_release_sequence takes .comp_sequence. A 0 there is passed over for the
    // fallback 149.
    EXPECT_EQ(gen_release_sequence(), 230);
    version_stamp_reset_for_testing();
    writeFile(bin + "/defaults/.comp_sequence", "0\n");
    EXPECT_EQ(gen_release_sequence(), 149);
    EXPECT_EQ(gen_release_sequence_default("v54"), 219);
    EXPECT_EQ(gen_release_sequence_default(nullptr), 1000000);

    version_stamp_reset_for_testing();
    gen_indconfig_reset_for_testing();
    gen_host_reset_for_testing();
}

}  // namespace
