// Decode message lines and data.bin blocks against text and bytes written
// out by hand.
#include "capture/transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using stm_test::DecodeMessage;

// Compact form: `shingle` and `realFirstChunk` are unset and `startCookie` is empty, so their keys
// are left out, while `first_chunk` and `last_chunk` are always written.
TEST(Transcript, DecodeMessageLines)
{
    DecodeMessage d;
    d.shmKey = 7;
    d.packetOffset = 16;
    d.numPackets = 256;
    d.maxPackets = 512;
    d.firstChunk = true;
    EXPECT_EQ(stm_test::decodeMessageLine(d),
              "{\"msg\":\"Decode\",\"params\":{\"shm_key\":7,\"packet_offset\":16,\"num_packets\":256,"
              "\"max_packets\":512,\"first_chunk\":true,\"last_chunk\":false}}\n");

    // An engaged optional is written even when false. The cookie is carried as a string in which
    // each quote and backslash gains one more backslash.
    d.realFirstChunk = false;
    d.lastChunk = true;
    d.startCookie = "{\"a\":\"b\\\\\"}";
    EXPECT_EQ(stm_test::decodeMessageLine(d),
              "{\"msg\":\"Decode\",\"params\":{\"shm_key\":7,\"packet_offset\":16,\"num_packets\":256,"
              "\"max_packets\":512,\"first_chunk\":true,\"real_first_chunk\":false,\"last_chunk\":true,"
              "\"start_cookie\":\"{\\\"a\\\":\\\"b\\\\\\\\\\\"}\"}}\n");

    // Defaults show through here: `shm_key` 1, `packet_offset` 0 and `first_chunk` false. The
    // spaced form also puts spaces inside the braces of both objects.
    DecodeMessage spaced;
    spaced.numPackets = spaced.maxPackets = 224;
    spaced.realFirstChunk = false;
    spaced.startCookie = "{}";
    spaced.spaced = true;
    EXPECT_EQ(stm_test::decodeMessageLine(spaced),
              "{ \"msg\" : \"Decode\", \"params\" : { \"shm_key\" : 1, \"packet_offset\" : 0, "
              "\"num_packets\" : 224, \"max_packets\" : 224, \"first_chunk\" : false, "
              "\"real_first_chunk\" : false, \"last_chunk\" : false, \"start_cookie\" : \"{}\" } }\n");
}

// The size header is stored low byte first: 0x200000 gives 00 00 20 00. An empty block appends
// only its four zero bytes.
TEST(Transcript, BlocksCarryALittleEndianSize)
{
    EXPECT_EQ(stm_test::transcriptBlockHeader(0x200000), (std::array<uint8_t, 4>{0x00, 0x00, 0x20, 0x00}));
    EXPECT_EQ(stm_test::transcriptBlockHeader(0x01020304), (std::array<uint8_t, 4>{0x04, 0x03, 0x02, 0x01}));
    std::vector<uint8_t> data{0xEE};
    stm_test::appendTranscriptBlock(data, {0xAA, 0xBB, 0xCC});
    stm_test::appendTranscriptBlock(data, {});
    EXPECT_EQ(data, (std::vector<uint8_t>{0xEE, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0}));
}

// `tgt_options` is inserted as raw JSON text, not as a quoted string, and the core number fills
// `core_num`.
TEST(Transcript, DirectoryOfRepeatedBlocks)
{
    EXPECT_EQ(stm_test::initFileText("{\"items\":[]}", 2),
              "{\"init_data\":{\"arch\":48,\"core_num\":2},\"config_data\":{\"tgt_options\":{\"items\":[]}},"
              "\"app_info\":{}}");

    kvt_test::TempDirEnv env;
    // Three Decodes over two blocks cycle back to the first block. data.bin is (4+2)+(4+1)+(4+2) =
    // 17 bytes, `num_packets` is each block's byte count, only the first line has the first-chunk
    // flags and only the last has `last_chunk`.
    ASSERT_TRUE(stm_test::writeTranscriptDir(env.path(), "{}", {{0xA1, 0xA2}, {0xB1}}, 3));
    EXPECT_EQ(kvt_test::readFile(env.file("init.json")), "{}");
    EXPECT_EQ(kvt_test::readFile(env.file("data.bin")),
              std::string("\x02\x00\x00\x00\xA1\xA2\x01\x00\x00\x00\xB1\x02\x00\x00\x00\xA1\xA2", 17));
    EXPECT_EQ(kvt_test::readFile(env.file("messages.json")),
              "{\"msg\":\"Decode\",\"params\":{\"shm_key\":1,\"packet_offset\":0,\"num_packets\":2,\"max_"
              "packets\":2,"
              "\"first_chunk\":true,\"real_first_chunk\":true,\"last_chunk\":false}}\n"
              "{\"msg\":\"Decode\",\"params\":{\"shm_key\":1,\"packet_offset\":0,\"num_packets\":1,\"max_"
              "packets\":1,"
              "\"first_chunk\":false,\"real_first_chunk\":false,\"last_chunk\":false}}\n"
              "{\"msg\":\"Decode\",\"params\":{\"shm_key\":1,\"packet_offset\":0,\"num_packets\":2,\"max_"
              "packets\":2,"
              "\"first_chunk\":false,\"real_first_chunk\":false,\"last_chunk\":true}}\n");
    // The directory named here is never created, so the opens fail and the call reports false.
    EXPECT_FALSE(stm_test::writeTranscriptDir(env.file("missing"), "{}", {{1}}, 1));
}

}  // namespace
