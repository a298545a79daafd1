// The STPv2 test-stream encoder: every packet kind against nibbles written
// out by hand from the opcode tables, the timestamp length coding, the byte
// order of the carried stream, the raw-data form, and random packet runs
// walked by a small packet stepper of this test.
#include "capture/stp_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using stm_test::StpDataForm;
using stm_test::StpStream;
using stm_test::StpTimestamp;

// "F0 0 3" -> nibbles F, 0, 0, 3 (blanks ignored).
std::vector<uint8_t> nib(const std::string& text)
{
    std::vector<uint8_t> out;
    for (char c : text) {
        if (c == ' ') continue;
        // Maps '0'–'9' to 0–9 and the uppercase letters 'A'–'F' to 10–15, one nibble per
        // character; for example "F0 0 3" gives F, 0, 0, 3.
        out.push_back(static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10));
    }
    return out;
}

// One row of the packet table: a label for the trace, a builder applied to a fresh stream, the
// whole expected nibble list as text for nib(), and the expected payload nibbles, which stay empty
// for packets that carry no data.
struct PacketCase {
    const char* name;
    std::function<void(StpStream&)> build;
    const char* nibbles;
    const char* dataNibbles;  // payload of data packets only
};

TEST(StpEncoder, EveryPacketKindGivesTheNibblesOfItsOpcodeTable)
{
    // ts1 is written as length nibble 1 and then the single value nibble 7, so it shows up as "1
    // 7"; ts2 shows up as "2 AB".
    const StpTimestamp ts1{1, 0x7};
    const StpTimestamp ts2{2, 0xAB};
    const PacketCase cases[] = {
        {"ASYNC", [](StpStream& s) { s.async(); }, "FFFFFFFFFFFFFFFFFFFFF 0", ""},
        {"VERSION", [](StpStream& s) { s.version(3); }, "F00 3", ""},
        {"NULL", [](StpStream& s) { s.null(); }, "0", ""},
        {"NULL_TS", [&](StpStream& s) { s.nullTs(ts2); }, "F01 2 AB", ""},
        {"M8", [](StpStream& s) { s.m8(0x5A); }, "1 5A", ""},
        {"M16", [](StpStream& s) { s.m16(0x1234); }, "F1 1234", ""},
        {"C8", [](StpStream& s) { s.c8(0x7E); }, "3 7E", ""},
        {"C16", [](StpStream& s) { s.c16(0xBEEF); }, "F3 BEEF", ""},
        {"MERR", [](StpStream& s) { s.merr(0x12); }, "2 12", ""},
        {"GERR", [](StpStream& s) { s.gerr(0x34); }, "F2 34", ""},
        {"D4", [](StpStream& s) { s.d4(0x9); }, "C 9", "9"},
        {"D4M", [](StpStream& s) { s.d4(0x9, StpDataForm::Marked); }, "FD 9", "9"},
        {"D4TS", [&](StpStream& s) { s.d4(0x9, StpDataForm::Ts, ts1); }, "FC 9 1 7", "9"},
        {"D4MTS", [&](StpStream& s) { s.d4(0x9, StpDataForm::MarkedTs, ts1); }, "D 9 1 7", "9"},
        {"D8", [](StpStream& s) { s.d8(0xA5); }, "4 A5", "A5"},
        {"D8M", [](StpStream& s) { s.d8(0xA5, StpDataForm::Marked); }, "F8 A5", "A5"},
        {"D8TS", [&](StpStream& s) { s.d8(0xA5, StpDataForm::Ts, {}); }, "F4 A5 0", "A5"},
        {"D8MTS", [&](StpStream& s) { s.d8(0xA5, StpDataForm::MarkedTs, ts2); }, "8 A5 2 AB", "A5"},
        {"D16", [](StpStream& s) { s.d16(0x1234); }, "5 1234", "1234"},
        {"D16M", [](StpStream& s) { s.d16(0x1234, StpDataForm::Marked); }, "F9 1234", "1234"},
        {"D16TS", [&](StpStream& s) { s.d16(0x1234, StpDataForm::Ts, ts1); }, "F5 1234 1 7", "1234"},
        {"D16MTS", [&](StpStream& s) { s.d16(0x1234, StpDataForm::MarkedTs, ts1); }, "9 1234 1 7", "1234"},
        {"D32", [](StpStream& s) { s.d32(0xDEADBEEF); }, "6 DEADBEEF", "DEADBEEF"},
        {"D32M", [](StpStream& s) { s.d32(0xDEADBEEF, StpDataForm::Marked); }, "FA DEADBEEF", "DEADBEEF"},
        {"D32TS", [&](StpStream& s) { s.d32(0xDEADBEEF, StpDataForm::Ts, ts1); }, "F6 DEADBEEF 1 7",
         "DEADBEEF"},
        {"D32MTS", [&](StpStream& s) { s.d32(0xDEADBEEF, StpDataForm::MarkedTs, ts1); }, "A DEADBEEF 1 7",
         "DEADBEEF"},
        {"D64", [](StpStream& s) { s.d64(0x0123456789ABCDEF); }, "7 0123456789ABCDEF", "0123456789ABCDEF"},
        {"D64M", [](StpStream& s) { s.d64(0x0123456789ABCDEF, StpDataForm::Marked); }, "FB 0123456789ABCDEF",
         "0123456789ABCDEF"},
        {"D64TS", [&](StpStream& s) { s.d64(0x0123456789ABCDEF, StpDataForm::Ts, ts1); },
         "F7 0123456789ABCDEF 1 7", "0123456789ABCDEF"},
        {"D64MTS", [&](StpStream& s) { s.d64(0x0123456789ABCDEF, StpDataForm::MarkedTs, ts1); },
         "B 0123456789ABCDEF 1 7", "0123456789ABCDEF"},
        {"FLAG", [](StpStream& s) { s.flag(); }, "FE", ""},
        {"FLAG_TS", [&](StpStream& s) { s.flagTs(ts1); }, "E 1 7", ""},
        {"USER",
         [](StpStream& s) {
             // USER: the length nibble is the payload nibble count minus one, so three nibbles are
             // coded as 2. The stepper's F02 case reads it the same way, as skip(len + 1).
             s.user({1, 2, 3});
         },
         "F02 2 123", ""},
        {"USER_TS", [](StpStream& s) { s.userTs({4}, {}); }, "F03 0 4 0", ""},
        {"TIME",
         [](StpStream& s) {
             // TIME: two nibbles of value, then a timestamp-coded field with length 3 and the
             // value ABC.
             s.time(0x12, {3, 0xABC});
         },
         "F04 12 3 ABC", ""},
        {"TIME_TS", [&](StpStream& s) { s.timeTs(0x12, {}, ts1); }, "F05 12 0 1 7", ""},
        {"TRIG", [](StpStream& s) { s.trig(0x56); }, "F06 56", ""},
        {"TRIG_TS", [&](StpStream& s) { s.trigTs(0x56, ts1); }, "F07 56 1 7", ""},
        {"FREQ", [](StpStream& s) { s.freq(0x12345678); }, "F08 12345678", ""},
        {"FREQ_TS", [&](StpStream& s) { s.freqTs(0x12345678, ts1); }, "F09 12345678 1 7", ""},
        {"XSYNC", [](StpStream& s) { s.xsync(0x9A); }, "F0A 9A", ""},
        {"XSYNC_TS", [&](StpStream& s) { s.xsyncTs(0x9A, ts1); }, "F0B 9A 1 7", ""},
        {"FREQ_40", [](StpStream& s) { s.freq40(0x123456789A); }, "F0F0 123456789A", ""},
        {"FREQ_40_TS", [&](StpStream& s) { s.freq40Ts(0x123456789A, ts1); }, "F0F1 123456789A 1 7", ""},
        {"DIP",
         [](StpStream& s) {
             // DIP: three nibbles, then a length nibble equal to the payload count itself (2 for 5
             // 6, 0 for an empty payload), unlike USER.
             s.dip(0xABC, {5, 6});
         },
         "F0F2 ABC 2 56", ""},
        {"DIP empty", [](StpStream& s) { s.dip(0x001, {}); }, "F0F2 001 0", ""},
        {"F0C", [](StpStream& s) { s.lossOfSync(0xC); }, "F0C", ""},
        {"F0D", [](StpStream& s) { s.lossOfSync(0xD); }, "F0D", ""},
        {"F0E", [](StpStream& s) { s.lossOfSync(0xE); }, "F0E", ""},
        {"F0F3", [](StpStream& s) { s.emptyFourNibble(3); }, "F0F3", ""},
        {"F0FF", [](StpStream& s) { s.emptyFourNibble(0xF); }, "F0FF", ""},
    };
    // Each case runs on its own fresh stream, so no nibble of one packet can spill into the next
    // case's comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StpStream s;
        c.build(s);
        EXPECT_EQ(s.nibbleList(), nib(c.nibbles));
        EXPECT_EQ(s.dataNibbles(), nib(c.dataNibbles));
    }
}

TEST(StpEncoder, TimestampLengthNibbleCodesTheValueLength)
{
    // A length nibble from 0 to 12 means that many value nibbles; 13 means 14, 14 means 16, and 15
    // carries no value.
    const struct {
        uint8_t length;
        size_t count;
    } table[] = {{0, 0}, {1, 1}, {2, 2}, {7, 7}, {12, 12}, {13, 14}, {14, 16}, {15, 0}};
    for (const auto& t : table) {
        SCOPED_TRACE(static_cast<int>(t.length));
        EXPECT_EQ(stm_test::stpTimestampNibbles(t.length), t.count);
        StpStream s;
        s.nullTs({t.length, 0xFEDCBA9876543210});
        // NULL_TS takes the four nibbles F, 0, 1 and the length, plus the value nibbles; for
        // length 13 that is 4 + 14 = 18.
        EXPECT_EQ(s.size(), 4 + t.count);
    }
    // The low nibbles of the value, most significant first.
    EXPECT_EQ(StpStream().nullTs({2, 0x1AB}).nibbleList(), nib("F01 2 AB"));
    // With length 13 the value is cut to its low 14 nibbles, most significant first.
    EXPECT_EQ(StpStream().nullTs({13, 0x0123456789ABCD}).nibbleList(), nib("F01 D 0123456789ABCD"));
    EXPECT_EQ(StpStream().nullTs({14, 0xFEDCBA9876543210}).nibbleList(), nib("F01 E FEDCBA9876543210"));
    // Length 15 stands alone.
    EXPECT_EQ(StpStream().nullTs({15, 0x1234}).nibbleList(), nib("F01 F"));
}

TEST(StpEncoder, BytesCarryTheLowNibbleFirst)
{
    // ASYNC alone: ten bytes FF and 0F (the closing 0 in a high nibble).
    std::vector<uint8_t> async(10, 0xFF);
    // ASYNC is 21 F nibbles and a 0. That is 22 nibbles, or 11 bytes with the first nibble in each
    // low half, so the last byte is F low and 0 high, 0x0F.
    async.push_back(0x0F);
    EXPECT_EQ(StpStream().async().bytes(), async);

    // A NULL in front moves the closing 0 into a low nibble: F0, FF x 10,
    // then a byte whose low nibble is 0 (here completed with a 0 nibble).
    std::vector<uint8_t> shifted{0xF0};
    // With the NULL in front there are 23 nibbles. Byte 0 is 0 low and F high (0xF0), bytes 1–10
    // are FF, and nibble 22 (0) ends up alone in byte 11 with a 0 nibble above it.
    shifted.insert(shifted.end(), 10, 0xFF);
    shifted.push_back(0x00);
    EXPECT_EQ(StpStream().null().async().bytes(), shifted);
    // A D4 B after it: the closing 0 and the opcode C share byte 11, and B
    // is completed with a 0 nibble.
    const std::vector<uint8_t> withD4 = StpStream().null().async().d4(0xB).bytes();
    // There are 25 nibbles now. Byte 11 holds nibble 22 (0) low and the opcode C high, which gives
    // 0xC0; byte 12 holds B and a filler 0, which gives 0x0B.
    ASSERT_EQ(withD4.size(), 13u);
    EXPECT_EQ(withD4[11], 0xC0);
    EXPECT_EQ(withD4[12], 0x0B);

    // D16 1234 after a NULL: nibbles 0 5 1 2 3 4 -> bytes 50 21 43.
    EXPECT_EQ(StpStream().null().d16(0x1234).bytes(), (std::vector<uint8_t>{0x50, 0x21, 0x43}));

    // Bytes taken as they stand come back unchanged.
    const std::vector<uint8_t> garbage{0x12, 0xAB, 0x00, 0xF7};
    EXPECT_EQ(StpStream().rawBytes(garbage).bytes(), garbage);
    // Raw bytes are split low nibble first, so 0x12 becomes nibbles 2, 1.
    EXPECT_EQ(StpStream().rawBytes({0x12}).nibbleList(), nib("21"));
}

TEST(StpEncoder, TakeBytesHandsOutWholeBytesOnceAndKeepsAnOddNibble)
{
    StpStream s;
    // C8 12: nibbles 3 1 2 -> byte 0x13, the 2 waits.
    s.c8(0x12);
    // takeBytes(false) hands out only the complete nibble pairs not yet handed out and keeps an
    // odd last nibble for the next call.
    EXPECT_EQ(s.takeBytes(false), (std::vector<uint8_t>{0x13}));
    // D8 AB: nibbles 2 | 4 A B -> 0x42 0xBA.
    s.d8(0xAB);
    EXPECT_EQ(s.takeBytes(false), (std::vector<uint8_t>{0x42, 0xBA}));
    EXPECT_EQ(s.takeBytes(false), std::vector<uint8_t>{});
    // D4 7: nibbles C 7 -> 0x7C; then M8 5F: 1 5 F -> 0x51, F waits for the
    // end, where a NULL completes it -> 0x0F.
    s.d4(0x7).m8(0x5F);
    EXPECT_EQ(s.takeBytes(false), (std::vector<uint8_t>{0x7C, 0x51}));
    // takeBytes(true) flushes the waiting nibble padded with a NULL nibble; a second call has
    // nothing left.
    EXPECT_EQ(s.takeBytes(true), (std::vector<uint8_t>{0x0F}));
    EXPECT_EQ(s.takeBytes(true), std::vector<uint8_t>{});
    // Taken piece by piece, the stream is the same as taken whole.
    EXPECT_EQ(s.bytes(), (std::vector<uint8_t>{0x13, 0x42, 0xBA, 0x7C, 0x51, 0x0F}));
}

TEST(StpEncoder, RawDataFormPairsPayloadNibblesHighFirst)
{
    StpStream s;
    // Only data packets feed dataNibbles. ASYNC, M8, C8 and FLAG add nothing, and the D8's
    // timestamp nibbles are left out too.
    s.async().m8(0x11).c8(0x22).d16(0x1234).flag().d4(0x5).d8(0x67, StpDataForm::Ts, {2, 0xFF}).d4(0x8);
    EXPECT_EQ(s.dataNibbles(), nib("1234 5 67 8"));
    // Unlike bytes(), the raw-data form puts the first nibble in the high half: 1 2 becomes 0x12.
    EXPECT_EQ(stm_test::stpRawDataBytes(s.dataNibbles()), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    // An odd count ends with a 0 low half.
    EXPECT_EQ(stm_test::stpRawDataBytes(nib("123")), (std::vector<uint8_t>{0x12, 0x30}));
    EXPECT_TRUE(stm_test::stpRawDataBytes({}).empty());
}

// ---- a packet stepper written from the opcode tables, for the random runs ----

struct Stepper {
    // Refers to the nibble list without owning it; i is the index of the next nibble to read and
    // never passes n.size().
    const std::vector<uint8_t>& n;
    size_t i = 0;

    bool get(uint8_t& v)
    {
        if (i >= n.size()) return false;
        v = n[i++];
        return true;
    }
    bool skip(size_t k)
    {
        // The comparison is written against n.size() - i rather than i + k, so a large k cannot
        // overflow; the subtraction is safe because i <= n.size().
        if (k > n.size() - i) return false;
        i += k;
        return true;
    }
    bool lengthCoded()
    {
        uint8_t len = 0;
        if (!get(len) || len == 15) return false;
        // Length 15 counts as losing synchronisation. Otherwise the same mapping as
        // stpTimestampNibbles applies: 13 skips 14 nibbles and 14 skips 16.
        return skip(len == 13 ? 14 : len == 14 ? 16 : len);
    }
    // One packet; false when the stream ends inside it or it loses
    // synchronisation.
    bool packet()
    {
        // Payload nibble counts after the opcode nibble. one[] is indexed by a single-nibble
        // opcode and two[] by the second nibble after F: for example D8 (4) carries 2 nibbles, D64
        // (7) carries 16 and D4 (C) carries 1.
        static const uint8_t one[15] = {0, 2, 2, 2, 2, 4, 8, 16, 2, 4, 8, 16, 1, 1, 0};
        static const uint8_t two[16] = {0, 4, 2, 4, 2, 4, 8, 16, 2, 4, 8, 16, 1, 1, 0, 20};
        uint8_t op = 0;
        if (!get(op)) return false;
        if (op != 0xF) {
            // Single-nibble opcodes that end in a timestamp: 8–B (marked data with timestamp), D
            // (D4MTS) and E (FLAG_TS).
            const bool ts = (op >= 8 && op <= 11) || op == 13 || op == 14;
            return skip(one[op]) && (!ts || lengthCoded());
        }
        uint8_t op2 = 0;
        if (!get(op2)) return false;
        // ASYNC: F F, then the other 19 of its 21 F nibbles are skipped without being checked, and
        // the closing nibble must be 0.
        if (op2 == 0xF) {
            if (!skip(19)) return false;
            uint8_t last = 0xF;
            return get(last) && last == 0;
        }
        if (op2 != 0) {
            // Second nibbles 4–7 (data with timestamp) and C (D4TS) end in a timestamp.
            const bool ts = (op2 >= 4 && op2 <= 7) || op2 == 12;
            return skip(two[op2]) && (!ts || lengthCoded());
        }
        // F0 opcodes take a third nibble: VERSION, NULL_TS, USER and USER_TS, TIME and TIME_TS,
        // TRIG, FREQ and XSYNC with their timestamped forms, and F for four-nibble opcodes.
        uint8_t op3 = 0;
        if (!get(op3)) return false;
        uint8_t len = 0;
        switch (op3) {
            case 0:
                return skip(1);
            case 1:
                return lengthCoded();
            case 2:
                return get(len) && skip(len + 1u);
            case 3:
                return get(len) && skip(len + 1u) && lengthCoded();
            case 4:
                return skip(2) && lengthCoded();
            case 5:
                return skip(2) && lengthCoded() && lengthCoded();
            case 6:
                return skip(2);
            case 7:
                return skip(2) && lengthCoded();
            case 8:
                return skip(8);
            case 9:
                return skip(8) && lengthCoded();
            case 10:
                return skip(2);
            case 11:
                return skip(2) && lengthCoded();
            case 15: {
                uint8_t op4 = 0;
                if (!get(op4)) return false;
                if (op4 == 0) return skip(10);
                if (op4 == 1) return skip(10) && lengthCoded();
                // DIP: three nibbles, then a length nibble and exactly that many payload nibbles.
                if (op4 == 2) return skip(3) && get(len) && skip(len);
                // Any other four-nibble opcode (F0F3 to F0FF) is taken as a bare packet with
                // nothing after it.
                return true;
            }
            default:
                return false;  // 12-14: synchronisation lost
        }
    }
};

TEST(StpEncoder, RandomPacketsAreWholeAndKeepSynchronisation)
{
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        StpStream s;
        // Counting the leading ASYNC, the stream holds 301 packets, which is what the count below
        // checks.
        s.async().randomPackets(rng, 300);
        Stepper st{s.nibbleList()};
        size_t packets = 0;
        // The loop stops only when every nibble is used up, so a packet cut off at the end or a
        // loss of synchronisation fails the assertion.
        while (st.i < s.size()) {
            ASSERT_TRUE(st.packet()) << "packet " << packets << " at nibble " << st.i;
            packets++;
        }
        EXPECT_EQ(packets, 301u);
        // The same seed gives the same stream.
        std::mt19937 again(seed);
        // A second generator with the same seed must give the same nibbles, so randomPackets
        // depends only on the generator.
        EXPECT_EQ(StpStream().async().randomPackets(again, 300).nibbleList(), s.nibbleList());
    }
}

TEST(StpEncoder, StepperRefusesLossOfSynchronisation)
{
    // The stepper itself must see the shapes that end synchronisation.
    for (auto build : std::vector<std::function<void(StpStream&)>>{[](StpStream& s) { s.lossOfSync(0xC); },
                                                                   [](StpStream& s) { s.lossOfSync(0xE); },
                                                                   [](StpStream& s) {
                                                                       s.nullTs({15, 0});
                                                                   },
                                                                   [](StpStream& s) {
                                                                       s.d8(1, StpDataForm::Ts, {15, 0});
                                                                   },
                                                                   [](StpStream& s) { s.d32(1); }}) {
        StpStream s;
        build(s);
        std::vector<uint8_t> cut = s.nibbleList();
        // D32 is 9 nibbles (opcode 6 and eight data nibbles); dropping the last one leaves the
        // packet unfinished. The other shapes lose synchronisation on their own: F0C and F0E hit
        // the stepper's default case, and the two timestamps with length 15 fail in lengthCoded.
        if (cut.size() == 9) cut.pop_back();  // D32 cut short
        Stepper st{cut};
        EXPECT_FALSE(st.packet());
    }
}

}  // namespace
