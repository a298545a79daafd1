// The wire side of a connection: byte queues and the cutting of a byte
// stream into packets, against streams written by hand.
#include "shared/stp_transport/stp_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"
#include "wire_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

using wire_bytes::cat;
using wire_bytes::words;

// Feeds bytes into the input as a recv would.
void feed(STPByteQueue& in, const uint8_t* p, size_t n)
{
    in.reserveForRead();
    int32_t room = 0;
    uint8_t* at = in.freeSpace(&room);
    ASSERT_GE(room, static_cast<int32_t>(n));
    memcpy(at, p, n);
    in.received(static_cast<int32_t>(n));
}

// Cuts every complete packet; returns them as (header length, body) pairs.
struct Cut {
    uint32_t headerLength;
    Bytes packet;
};
std::vector<Cut> cutAll(STPByteQueue& in, STPCut* last)
{
    std::vector<Cut> out;
    STPPacketView v;
    for (;;) {
        *last = in.length() < 1 ? STPCut::Incomplete : stpCutPacket(in, &v);
        if (*last != STPCut::Complete) break;
        out.push_back({v.headerLength, Bytes(v.bytes, v.bytes + v.headerLength + v.bodyLength)});
        stpSkipPacket(in, v);
    }
    return out;
}

// Packet A: a 32-byte header (words 8 to 10 missing) and a 5-byte body,
// padded to 40 bytes. Packet B: a 48-byte header (one extra word) and an
// 8-byte body.
const Bytes kA = cat({words({32, 5, 1, 2, 3, 0, 14, 0xFFFFFFFF}), Bytes{'a', ':', '1', ' ', 0}});
const Bytes kB = cat({words({48, 8, 5, 6, 7, 3, 15, 9, 0x200, 0x10002, 1, 0xDEADBEEF}), words({0x124, 0})});
const Bytes kStream = cat({kA, Bytes{0xEE, 0xEE, 0xEE}, kB});

TEST(STPTransportTest, StreamIsCutIntoPacketsWhateverTheChunks)
{
    for (size_t chunk : {kStream.size(), size_t{1}, size_t{3}, size_t{37}, size_t{38}, size_t{40}}) {
        STPByteQueue in(64);
        std::vector<Cut> got;
        STPCut last = STPCut::Incomplete;
        for (size_t off = 0; off < kStream.size(); off += chunk) {
            feed(in, kStream.data() + off, std::min(chunk, kStream.size() - off));
            for (Cut& c : cutAll(in, &last)) got.push_back(c);
            ASSERT_NE(last, STPCut::Invalid) << chunk;
        }
        ASSERT_EQ(got.size(), 2u) << chunk;
        EXPECT_EQ(got[0].packet, kA);
        EXPECT_EQ(got[1].packet, kB);
        EXPECT_EQ(in.length(), 0);

        // The packets as messages: missing header words read as 0, extra
        // ones are ignored.
        STPMessage a(got[0].packet.data(), 32, 5);
        EXPECT_EQ(a.kind, 14u);
        EXPECT_EQ(a.messageId, 0xFFFFFFFFu);
        EXPECT_EQ(a.flags, 0u);
        EXPECT_EQ(a.depth, 0u);
        EXPECT_EQ(a.asciiGetU4("a"), 1u);
        STPMessage b(got[1].packet.data(), 48, 8);
        EXPECT_EQ(b.transaction, 0x10002u);
        EXPECT_EQ(b.depth, 1u);
        EXPECT_EQ(b.swapFlag, 1);
        EXPECT_EQ(b.binGetU4(1), 0u);  // the field word follows the 48-byte header
    }
}

TEST(STPTransportTest, HeadersThatNoPacketHasAreInvalid)
{
    struct Case {
        uint32_t h;
        uint32_t b;
        STPCut expected;
    };
    const std::vector<Case> cases = {
        {32, 0, STPCut::Complete},
        {36, 0, STPCut::Complete},
        {40, 0, STPCut::Complete},
        {128, 0, STPCut::Complete},
        {30, 0, STPCut::Invalid},
        {34, 0, STPCut::Invalid},
        {132, 0, STPCut::Invalid},
        {0, 0, STPCut::Invalid},
        {44, 0x80000000u, STPCut::Invalid},
        {128, 0x7FFFFFFFu, STPCut::Invalid},
        // A ceiling on the packet size: a peer cannot make the input grow
        // without end, nor the sum of the lengths leave 32 bits.
        {44, 0x7FFFFF00u, STPCut::Invalid},
        {44, kSTPMaxPacketLength - 44, STPCut::Incomplete},
        {44, kSTPMaxPacketLength - 43, STPCut::Invalid},
        {128, 0x7FFFFF80u, STPCut::Invalid},
    };
    for (const Case& c : cases) {
        STPByteQueue in(256);
        Bytes packet = words({c.h, c.b});
        packet.resize(128 + 8, 0);
        feed(in, packet.data(), packet.size());
        STPPacketView v;
        EXPECT_EQ(stpCutPacket(in, &v), c.expected) << c.h << " " << c.b;
    }
    STPByteQueue in(64);
    const Bytes seven = {44, 0, 0, 0, 0, 0, 0};
    feed(in, seven.data(), seven.size());
    EXPECT_EQ(stpCutPacket(in, nullptr), STPCut::Incomplete);
}

TEST(STPTransportTest, InputGrowsAndKeepsOwedPadding)
{
    // A packet of 44 + 5 bytes fills a small queue right to the reserve;
    // its padding arrives after the buffer was replaced.
    const Bytes body = cat({words({44, 5, 0, 0, 0, 0, 15, 0, 0, 0, 0}), Bytes{1, 2, 3, 4, 5}});
    STPByteQueue in(48);
    feed(in, body.data(), body.size());
    STPCut last = STPCut::Incomplete;
    ASSERT_EQ(cutAll(in, &last).size(), 1u);
    // The owed padding is a count of its own; the length never goes below 0.
    EXPECT_EQ(in.length(), 0);
    EXPECT_EQ(in.owedPadding(), 3);
    const Bytes rest = cat({Bytes{9, 9, 9}, words({32, 0, 0, 0, 0, 0, 4, 0})});
    feed(in, rest.data(), rest.size());
    EXPECT_EQ(in.length(), 32);
    EXPECT_EQ(in.owedPadding(), 0);
    std::vector<Cut> got = cutAll(in, &last);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packet, words({32, 0, 0, 0, 0, 0, 4, 0}));
    EXPECT_GE(in.capacity(), 1024);
}

TEST(STPTransportTest, OutputQueuePadsGrowsAndShrinks)
{
    STPByteQueue out(16);
    const Bytes five = {1, 2, 3, 4, 5};
    ASSERT_TRUE(out.appendPacket(five.data(), 5));
    EXPECT_EQ(out.length(), 8);
    EXPECT_EQ(Bytes(out.data(), out.data() + 5), five);
    ASSERT_TRUE(out.appendPacket(five.data(), 5));
    EXPECT_EQ(out.length(), 16);
    EXPECT_EQ(out.capacity(), 16);
    out.consume(8);
    EXPECT_EQ(out.start(), 8);
    // start + length + space passes the capacity: length + max(length, space).
    ASSERT_TRUE(out.appendPacket(five.data(), 5));
    EXPECT_EQ(out.start(), 0);
    EXPECT_EQ(out.capacity(), 16);
    EXPECT_EQ(out.length(), 16);
    out.consume(16);
    EXPECT_EQ(out.length(), 0);
    EXPECT_EQ(out.start(), 0);

    // A large queue that empties is cut back to the shrink size.
    Bytes big(kSTPQueueShrinkSize + 100, 7);
    ASSERT_TRUE(out.appendPacket(big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_GT(out.capacity(), kSTPQueueShrinkSize);
    out.consume(kSTPMaxSend);
    EXPECT_EQ(out.length(), static_cast<int32_t>(big.size()) - kSTPMaxSend);
    out.consume(out.length());
    EXPECT_EQ(out.capacity(), kSTPQueueShrinkSize);
}

TEST(STPTransportTest, SequencesSkipZeroAndErrorTextsByCode)
{
    uint32_t counter = 1;
    EXPECT_EQ(stpNextSequence(&counter), 2u);
    counter = 0xFFFFFFFEu;
    EXPECT_EQ(stpNextSequence(&counter), 0xFFFFFFFFu);
    EXPECT_EQ(stpNextSequence(&counter), 1u);
    EXPECT_STREQ(stpSocketErrorText(10054), "Virtual circuit reset");
    EXPECT_STREQ(stpSocketErrorText(10093), "WSA not initialized");
    EXPECT_EQ(stpSocketErrorText(10035), nullptr);
    STPStatus s;
    EXPECT_EQ(s.code, 0u);
    EXPECT_STREQ(s.text, "");
    s.set(STP_STATUS_PEER_CLOSED, "[handleRead]: peer has closed connection");
    STPStatus copy = s;
    EXPECT_EQ(copy.code, 5u);
    EXPECT_EQ(copy.text, s.text);
}

}  // namespace
