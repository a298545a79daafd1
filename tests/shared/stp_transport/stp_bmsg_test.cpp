// Binary message bodies: header words and tagged fields, pinned by byte
// vectors written by hand from the wire layout.
#include "shared/stp_transport/stp_bmsg.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_switch.h"
#include "support/message_capture.h"
#include "wire_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

using wire_bytes::cat;
using wire_bytes::words;

// The 44 header bytes of a packet, written out word by word.
Bytes header(uint32_t bodyLength, uint32_t flags = 0)
{
    return words({44, bodyLength, 1, 2, 0, 0, 15, 7, flags, 0, 0});
}

// A received message over header + body.
std::unique_ptr<STPMessage> received(const Bytes& body, uint32_t flags = 0)
{
    const Bytes packet = cat({header(static_cast<uint32_t>(body.size()), flags), body});
    return std::make_unique<STPMessage>(packet.data(), 44u, static_cast<uint32_t>(body.size()));
}

Bytes packetOf(const STPMessage& m)
{
    uint32_t h = 0;
    uint32_t b = 0;
    const uint8_t* p = m.getRaw(&h, &b);
    return Bytes(p, p + h + b);
}

std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    gen_free_hook(s);
    return out;
}

// Sets a switch for one test and puts its value back.
class SwitchGuard {
public:
    // Changing a switch after its first use warns; the warnings are kept
    // off the test output.
    SwitchGuard(GSwitch* sw, int value) : sw_(sw), old_(GSwitch_Get(sw))
    {
        kvt_test::MessageCapture quiet;
        GSwitch_Set(sw, value);
    }
    ~SwitchGuard()
    {
        kvt_test::MessageCapture quiet;
        GSwitch_Set(sw_, old_);
    }
    SwitchGuard(const SwitchGuard&) = delete;
    SwitchGuard& operator=(const SwitchGuard&) = delete;

private:
    GSwitch* sw_;
    int old_;
};

// u4 field 3 = 0x11223344, string field 5 = "ab", u1 field 7 = 0x55, end word.
const Bytes kThreeFields = cat({words({0x324, 0x11223344, 0x510, 3}), Bytes{'a', 'b', 0, 0}, words({0x721}),
                                Bytes{0x55, 0, 0, 0}, words({0})});

TEST(STPMessageTest, FinishedMessageHasTheHeaderWordsAndTaggedBody)
{
    STPMessage m(1, 2, 15, 7, 0, 0, 9, 3);
    EXPECT_EQ(m.writeOffset(), 44);
    EXPECT_EQ(m.capacity(), 108);
    m.binPutU4(3, 0x11223344);
    m.binPutStr(5, "ab");
    m.binPutU1(7, 0x55);
    m.finishHeader(42);
    EXPECT_EQ(m.headerLength, 44u);
    EXPECT_EQ(m.bodyLength, 32u);
    const Bytes expected = cat({words({44, 32, 1, 2, 42, 0, 15, 7, 0, 9, 3}), kThreeFields});
    EXPECT_EQ(packetOf(m), expected);
}

TEST(STPMessageTest, WritersLayOutEveryTypeCode)
{
    STPMessage m(0, 0, 15, 0, 0, 0, 0, 0);
    m.binPutU2(1, 0xBEEF);
    m.binPutU8(2, 0x0000000100000002ull);
    m.binPutStr(3, nullptr);
    m.binPutStr(4, "");
    const int32_t s = m.binBeginStruct(5);
    m.binPutU4(6, 9);
    m.binEndStruct(s);
    const uint16_t elems[3] = {1, 2, 3};
    m.binPutCountedArray(7, elems, 3, 2);
    m.binPutF4(8, 1.0f);
    m.binPutU4(-1, 1);
    m.finishHeader(0);
    const Bytes body = cat({
        words({0x122}),
        Bytes{0xEF, 0xBE, 0, 0},  // u2 right behind its tag, padded
        words({0x228, 1, 2}),     // u8 high word first
        words({0x310, 0}),        // null string: length 0 only
        words({0x410, 1}),
        Bytes{0, 0, 0, 0},            // "" : length 1 and the NUL
        words({0x540, 8, 0x624, 9}),  // struct of one u4 field
        words({0x750, 10, 3}),
        Bytes{1, 0, 2, 0, 3, 0, 0, 0},  // counted array of three u16
        words({0x834, 0x3F800000}),
        words({0xFFFFFF24, 1}),
        words({0}),
    });
    EXPECT_EQ(packetOf(m),
              cat({words({44, static_cast<uint32_t>(body.size()), 0, 0, 0, 0, 15, 0, 0, 0, 0}), body}));
}

TEST(STPMessageTest, ReceivedPacketTakesHeaderWordsAndScopesTheBody)
{
    const Bytes packet = cat({words({44, 8, 5, 6, 77, 3, 14, 12, 0x200, 4, 2}), words({0x124, 9})});
    STPMessage m(packet.data(), 44, 8);
    EXPECT_EQ(m.sourceRN, 5u);
    EXPECT_EQ(m.destinationRN, 6u);
    EXPECT_EQ(m.sequence, 77u);
    EXPECT_EQ(m.replyTo, 3u);
    EXPECT_EQ(m.kind, 14u);
    EXPECT_EQ(m.messageId, 12u);
    EXPECT_EQ(m.flags, 0x200u);
    EXPECT_EQ(m.transaction, 4u);
    EXPECT_EQ(m.depth, 2u);
    EXPECT_EQ(m.swapFlag, 1);
    EXPECT_EQ(m.readOffset(), 44);
    EXPECT_EQ(m.cursor, 44u);
    EXPECT_EQ(m.scopeEnd, 52u);
    EXPECT_EQ(m.textCursor, m.base + 44);
    EXPECT_EQ(m.binGetU4(1), 9u);

    // A short header: only its whole words are taken; the lengths are the
    // ones the transport cut the packet by.
    const Bytes shortHeader = cat({words({8, 99}), words({0x124, 5, 0})});
    STPMessage s(shortHeader.data(), 8, 12);
    EXPECT_EQ(s.headerLength, 8u);
    EXPECT_EQ(s.bodyLength, 12u);
    EXPECT_EQ(s.sourceRN, 0u);
    EXPECT_EQ(s.binGetU4(1), 5u);
}

TEST(STPMessageTest, FieldsAreFoundInOrderOrByScanningAndReadOnce)
{
    {
        auto m = received(kThreeFields);
        EXPECT_EQ(m->binGetU4(3), 0x11223344u);
        EXPECT_EQ(m->cursor, 52u);
        EXPECT_EQ(take(m->binGetStr(5)), "ab");
        EXPECT_EQ(m->cursor, 63u);
        EXPECT_EQ(m->binGetU1(7), 0x55);
        EXPECT_EQ(m->cursor, 69u);
        EXPECT_EQ(m->binGetU4(3), 0u);  // consumed in order: behind the cursor
    }
    {
        auto m = received(kThreeFields);
        EXPECT_EQ(m->binGetU1(7), 0x55);
        EXPECT_EQ(m->cursor, 44u);  // found by scanning: the cursor stays
        EXPECT_EQ(m->binGetU4(3), 0x11223344u);
        EXPECT_EQ(take(m->binGetStr(5)), "ab");
        EXPECT_EQ(m->binGetU1(7), 0);  // marked consumed
        EXPECT_EQ(m->binGetU4(3), 0u);
        // The found tags now carry id -1 and keep their type nibbles.
        EXPECT_EQ(m->base[44 + 20], 0x21);
        EXPECT_EQ(m->base[44 + 21], 0xFF);
    }
    {
        SwitchGuard off(&gsw_FixOutOfOrderSTPTagFinding, 0);
        auto m = received(kThreeFields);
        EXPECT_EQ(m->binGetU1(7), 0x55);
        EXPECT_EQ(m->binGetU1(7), 0x55);  // not marked: found again
    }
    {
        auto m = received(kThreeFields);
        const uint32_t cursor = m->cursor;
        EXPECT_EQ(m->findTag(-1), 0u);
        EXPECT_EQ(m->cursor, cursor);
        EXPECT_EQ(m->binGetU4(9), 0u);  // never written
        EXPECT_EQ(m->binGetStr(9), nullptr);
    }
}

TEST(STPMessageTest, IntegerFieldsReadWithAnotherWidth)
{
    const Bytes body = cat({words({0x121}), Bytes{0xAB, 0, 0, 0}, words({0x222}), Bytes{0x34, 0x12, 0, 0},
                            words({0x324, 0x89ABCDEF, 0x424, 0x89ABCDEF, 0x528, 1, 2, 0})});
    auto m = received(body);
    EXPECT_EQ(m->binGetU4(1), 0xABu);
    EXPECT_EQ(m->binGetU4(2), 0x1234u);
    EXPECT_EQ(m->binGetU1(3), 0xEF);
    EXPECT_EQ(m->binGetU2(4), 0xCDEF);
    EXPECT_EQ(m->binGetU8(5), 0x0000000100000002ull);

    auto swapped = received(words({0x528, 1, 2, 0}), 0x200);
    EXPECT_EQ(swapped->binGetU8(5), 0x0000000200000001ull);
}

TEST(STPMessageTest, StringsNullEmptyAndRoundTrip)
{
    auto m = received(cat({words({0x110, 0, 0x210, 1}), Bytes{0, 0, 0, 0}, words({0})}));
    EXPECT_EQ(m->binGetStr(1), nullptr);
    EXPECT_EQ(take(m->binGetStr(2)), "");
}

TEST(STPMessageTest, StructScopesAndRecordArrays)
{
    // count member 4 = 3, then id 22 = 3 and three id 23 element structs,
    // the second holding an extra field 9 the reader does not know, then
    // field 5 after the array.
    STPMessage w(0, 0, 15, 0, 0, 0, 0, 0);
    w.binPutU4(4, 3);
    w.binPutU4(STP_ARRAY_COUNT_ID, 3);
    for (uint32_t i = 0; i < 3; ++i) {
        const int32_t s = w.binBeginStruct(STP_ARRAY_ELEMENT_ID);
        if (i == 1) w.binPutStr(9, "extra");
        w.binPutU4(1, 100 + i);
        w.binEndStruct(s);
    }
    w.binPutU4(5, 55);
    w.finishHeader(0);
    const Bytes packet = packetOf(w);
    // The second element as laid out: tag, length 28, string field, u4 field.
    const Bytes second =
        cat({words({0x1740, 24, 0x910, 6}), Bytes{'e', 'x', 't', 'r', 'a', 0, 0, 0}, words({0x124, 101})});
    EXPECT_EQ(Bytes(packet.begin() + 44 + 16 + 16, packet.begin() + 44 + 16 + 16 + 32), second);

    STPMessage m(packet.data(), 44, static_cast<uint32_t>(packet.size() - 44));
    EXPECT_EQ(m.binGetU4(4), 3u);
    const uint32_t n = m.binGetU4(STP_ARRAY_COUNT_ID);
    ASSERT_EQ(n, 3u);
    for (uint32_t i = 0; i < n; ++i) {
        STPScope saved;
        EXPECT_EQ(m.binEnterScope(&saved, STP_ARRAY_ELEMENT_ID), 0);
        EXPECT_EQ(m.binGetU4(1), 100 + i);
        m.binLeaveScope(&saved);
    }
    EXPECT_EQ(m.binGetU4(5), 55u);

    // A struct the sender did not write: an empty scope; the outer scope
    // goes on after leaving it.
    auto r = received(words({0x124, 7, 0x224, 8, 0}));
    STPScope saved;
    (void)r->binEnterScope(&saved, 6);
    EXPECT_EQ(r->binGetU4(2), 0u);
    r->binLeaveScope(&saved);
    EXPECT_EQ(r->binGetU4(2), 8u);
    EXPECT_EQ(r->binGetU4(1), 7u);
}

TEST(STPMessageTest, EmptyStructWarnsAndReadsNothing)
{
    kvt_test::MessageCapture capture;
    auto m = received(words({0x140, 0, 0x224, 3, 0}));
    STPScope saved;
    (void)m->binEnterScope(&saved, 1);
    EXPECT_EQ(m->binGetU4(2), 0u);
    m->binLeaveScope(&saved);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "findTag: Length is 0\n");
    EXPECT_EQ(capture.messages()[0].code, 4u);
    EXPECT_EQ(m->binGetU4(2), 3u);
}

TEST(STPMessageTest, CountedArraysComeBackInTheCallersElementSize)
{
    STPMessage w(0, 0, 15, 0, 0, 0, 0, 0);
    const uint32_t elems[4] = {1, 2, 3, 0xFFFFFFFF};
    w.binPutCountedArray(3, elems, 4, 4);
    w.binPutU4(4, 44);
    w.finishHeader(0);
    const Bytes packet = packetOf(w);
    EXPECT_EQ(Bytes(packet.begin() + 44, packet.end()),
              words({0x350, 20, 4, 1, 2, 3, 0xFFFFFFFF, 0x424, 44, 0}));
    STPMessage m(packet.data(), 44, static_cast<uint32_t>(packet.size() - 44));
    uint32_t count = 99;
    auto* got = static_cast<uint32_t*>(m.binGetArray(3, &count, 4));
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(got[3], 0xFFFFFFFFu);
    gen_free_hook(got);
    EXPECT_EQ(m.binGetU4(4), 44u);
    EXPECT_EQ(m.binGetArray(3, &count, 4), nullptr);
    EXPECT_EQ(count, 0u);

    // A count word that claims more elements than the field holds.
    auto h = received(words({0x350, 8, 0x7FFFFFFF, 5, 0}));
    auto* few = static_cast<uint32_t*>(h->binGetArray(3, &count, 4));
    EXPECT_EQ(count, 1u);
    ASSERT_NE(few, nullptr);
    EXPECT_EQ(few[0], 5u);
    gen_free_hook(few);
}

// Lengths from the wire that do not fit: the search neither loops, nor
// reads past the scope, nor ends the program.
TEST(STPMessageTest, HostileLengthsReadAsAbsentOrAreCut)
{
    struct Case {
        const char* what;
        Bytes body;
        int32_t id;
        uint32_t expected;
        size_t warnings;
    };
    const std::vector<Case> cases = {
        {"negative length of a skipped field", words({0x140, 0xFFFFFFF0, 0x224, 3, 0}), 2, 0, 0},
        {"length past the end of the body", words({0x140, 1000, 0x224, 3}), 2, 0, 0},
        {"tag cut short at the end", Bytes{0x24, 0x02}, 2, 0, 0},
        {"no end word", words({0x124, 6}), 1, 6, 0},
        // The wanted field itself reads as empty; the next field with the
        // same id (of another type) does not stand in for it.
        {"negative length of the wanted field", words({0x240, 0xFFFFFFF0, 0x224, 3, 0}), 2, 0, 1},
    };
    for (const Case& c : cases) {
        kvt_test::MessageCapture capture;
        auto m = received(c.body);
        EXPECT_EQ(m->binGetU4(c.id), c.expected) << c.what;
        EXPECT_EQ(capture.messages().size(), c.warnings) << c.what;
    }

    // A string whose length word is negative: a warning, not a fatal end.
    {
        kvt_test::MessageCapture capture;
        auto m = received(words({0x110, 0xFFFFFFFC, 0}));
        EXPECT_EQ(m->binGetStr(1), nullptr);
        ASSERT_EQ(capture.texts().size(), 1u);
        EXPECT_EQ(capture.texts()[0], "findTag: Length is -4\n");
    }
    // A field inside a struct that claims more than the struct holds is cut
    // at the struct's end: the bytes behind it stay unread.
    {
        auto m = received(words({0x140, 12, 0x210, 200, 0x41414141, 0x324, 0x42424242, 0}));
        STPScope saved;
        (void)m->binEnterScope(&saved, 1);
        EXPECT_EQ(m->binGetStr(2), nullptr);
        EXPECT_EQ(m->writeOffset(), 44 + 20);
        m->binLeaveScope(&saved);
        EXPECT_EQ(m->binGetU4(3), 0x42424242u);
    }
    // Lengths no packet can have give an empty message.
    {
        const Bytes none;
        STPMessage m(none.data(), 0xFFFFFFF0u, 0x100u);
        EXPECT_EQ(m.capacity(), 0);
        EXPECT_EQ(m.binGetU4(1), 0u);
    }
}

}  // namespace

// Literal-22/23 lists with an element of length 0 or below: that element
// reads as empty and the others keep their places.
TEST(STPMessageTest, EmptyListElementsKeepTheirPlaces)
{
    // ["a", <length word 0xFFFFFFFF>, "c"], then a u4 9 with id 9.
    {
        kvt_test::MessageCapture capture;
        auto m =
            received(cat({words({0x1624, 3, 0x1710, 2}), Bytes{'a', 0, 0, 0}, words({0x1710, 0xFFFFFFFF}),
                          words({0x1710, 2}), Bytes{'c', 0, 0, 0}, words({0x924, 9, 0})}));
        EXPECT_EQ(m->binGetU4(STP_ARRAY_COUNT_ID), 3u);
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            char* s = m->binGetStr(STP_ARRAY_ELEMENT_ID);
            got.push_back(s ? s : "<null>");
            gen_free_hook(s);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"a", "<null>", "c"}));
        EXPECT_EQ(m->binGetU4(9), 9u);
        EXPECT_TRUE(capture.texts().empty());  // -1 is an ordinary null string
    }
    // A record list whose first element is empty (length 0), then one whose
    // middle element has a negative length.
    struct Case {
        const char* what;
        uint32_t badLength;
        size_t badIndex;
    };
    for (const Case& c :
         {Case{"first element empty", 0, 0}, Case{"middle element negative", 0xFFFFFFF8u, 1}}) {
        SCOPED_TRACE(c.what);
        kvt_test::MessageCapture capture;
        Bytes body = words({0x1624, 3});
        for (size_t i = 0; i < 3; ++i) {
            if (i == c.badIndex)
                body = cat({body, words({0x1740, c.badLength})});
            else
                body = cat({body, words({0x1740, 8, 0x124, static_cast<uint32_t>(i + 1)})});
        }
        body = cat({body, words({0x924, 9, 0})});
        auto m = received(body);
        EXPECT_EQ(m->binGetU4(STP_ARRAY_COUNT_ID), 3u);
        std::vector<uint32_t> got;
        for (int i = 0; i < 3; ++i) {
            STPScope saved;
            (void)m->binEnterScope(&saved, STP_ARRAY_ELEMENT_ID);
            got.push_back(m->binGetU4(1));
            m->binLeaveScope(&saved);
        }
        std::vector<uint32_t> expected = {1, 2, 3};
        expected[c.badIndex] = 0;
        EXPECT_EQ(got, expected);
        EXPECT_EQ(m->binGetU4(9), 9u);
        EXPECT_EQ(capture.texts().size(), 1u);
    }
}
