// The transport connection over a socket pair whose other end frames its
// packets by hand: sequence numbers and golden packets, the header
// acceptance table, streams cut at every point, re-entrant delivery,
// closing and the output queue's writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "stp_connection_support.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using stp_test::Bytes;
using stp_test::cat;
using stp_test::packet;
using stp_test::Pair;
using stp_test::Recorder;
using stp_test::u4Body;
using stp_test::wordAt;
using stp_test::words;
using Access = STPTransportTestAccess;

TEST(STPConnectionTest, SentPacketsMatchTheHandWrittenLayout)
{
    Pair p;
    STPTransport* t = p.transport;
    STPMessage m(7, 9, STP_KIND_BINARY, 5, 0, STP_FLAG_WANTS_REPLY, 0x00030004, 2);
    m.binPutU4(1, 0x11223344);
    m.binPutStr(2, "abcd");  // a body whose length is not a multiple of 4
    STPStatus st;
    ASSERT_TRUE(t->enqueueMessage(&m).isOk());
    EXPECT_EQ(m.sequence, 2u);  // the first packet carries sequence 2
    t->handleWrite(&st);
    EXPECT_EQ(st.code, 0u);
    // Tag 0x124 and the value; tag 0x210, length 5 with the terminator,
    // "abcd\0" padded in the body to 8; the end word.
    const Bytes body =
        cat({words({0x124, 0x11223344, 0x210, 5}), Bytes{'a', 'b', 'c', 'd', 0, 0, 0, 0}, words({0})});
    EXPECT_EQ(
        p.receivePacket(),
        cat({words({44, static_cast<uint32_t>(body.size()), 7, 9, 2, 0, 15, 5, 1, 0x00030004, 2}), body}));
    uint32_t kind = 0;
    uint32_t id = 0;
    EXPECT_TRUE(t->getLastQueued(&kind, &id));
    EXPECT_EQ(kind, 15u);
    EXPECT_EQ(id, 5u);

    // After 0xFFFFFFFF comes 1, never 0.
    Access::sequenceCounter(t) = 0xFFFFFFFEu;
    STPMessage a(1, 2, STP_KIND_DISCARD, 0, 0, 0, 0, 0);
    STPMessage b(1, 2, STP_KIND_DISCARD, 0, 0, 0, 0, 0);
    ASSERT_TRUE(t->enqueueMessage(&a).isOk());
    EXPECT_EQ(a.sequence, 0xFFFFFFFFu);
    ASSERT_TRUE(t->enqueueMessage(&b).isOk());
    EXPECT_EQ(b.sequence, 1u);

    // Kind 0 is refused and nothing is queued.
    const int32_t queued = Access::output(t).length();
    STPMessage zero(1, 2, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(t->enqueueMessage(&zero).code(), TraceErrorCode::kInvalidRequest);
    EXPECT_EQ(t->getStatus()->code, 3u);
    EXPECT_STREQ(t->getStatus()->text, "[enqueueMessage]: invalid message header");
    EXPECT_EQ(Access::output(t).length(), queued);
}

// Header lengths and body lengths a receiver accepts or refuses.
TEST(STPConnectionTest, HeaderAcceptanceTable)
{
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
        uint32_t kind;
        uint32_t flags;
    };
    auto shortHeader = [](uint32_t h) {
        // Words from kind on: kind 15, id 3, flags 0x10, transaction 0x20001, depth 1.
        const std::vector<uint32_t> all = {h, 4, 1, 2, 9, 0, 15, 3, 0x10, 0x20001, 1};
        Bytes b;
        for (size_t i = 0; i < h / 4; ++i) b = cat({b, words({all[i]})});
        return cat({b, words({0})});
    };
    Bytes longHeader = words({128, 4, 1, 2, 9, 0, 15, 3, 0x10, 0x20001, 1});
    for (int i = 0; i < (128 - 44) / 4; ++i) longHeader = cat({longHeader, words({0xABABABAB})});
    longHeader = cat({longHeader, words({0})});
    const std::vector<Case> cases = {
        {"header 32: flags and transaction words read as 0", shortHeader(32), true, 15, 0},
        {"header 36", shortHeader(36), true, 15, 0x10},
        {"header 40", shortHeader(40), true, 15, 0x10},
        {"header 44", shortHeader(44), true, 15, 0x10},
        {"header 128, extra words ignored", longHeader, true, 15, 0x10},
        {"header 30", words({30, 0, 1, 2, 9, 0, 15, 3, 0}), false, 0, 0},
        {"header 34", words({34, 0, 1, 2, 9, 0, 15, 3, 0, 0}), false, 0, 0},
        {"header 132", cat({words({132, 0}), Bytes(124, 0)}), false, 0, 0},
        {"header 0", words({0, 0}), false, 0, 0},
        {"negative body", words({44, 0xFFFFFFFC, 1, 2, 9, 0, 15, 3, 0, 0, 0}), false, 0, 0},
        {"body beyond the ceiling", words({44, 0x7FFFFFF0, 1, 2, 9, 0, 15, 3, 0, 0, 0}), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        Recorder r;
        p.transport->addListener(1, 2, &r, 15);
        p.send(c.bytes);
        STPStatus st;
        p.transport->serviceOnce(1000, &st);
        if (c.accepted) {
            EXPECT_EQ(st.code, 0u);
            ASSERT_EQ(r.seen.size(), 1u);
            EXPECT_EQ(r.seen[0].sequence, 9u);
            STPMessage got(c.bytes.data(), wordAt(c.bytes, 0), 4);
            EXPECT_EQ(got.flags, c.flags);
            EXPECT_TRUE(p.transport->isConnected());
        } else {
            EXPECT_EQ(st.code, 1u);
            EXPECT_STREQ(st.text, "[handleRead]: remote host sent invalid packet");
            EXPECT_TRUE(p.transport->isClosed());
            EXPECT_TRUE(r.seen.empty());
        }
        p.transport->removeListener(&r);
    }
}

// The same stream cut at every chunk size gives the same packets; a packet
// whose padding arrives with the next read is read correctly, also when it
// ends 2 bytes before the end of the input buffer.
TEST(STPConnectionTest, StreamsCutAnywhereGiveTheSamePackets)
{
    const Bytes five = Bytes{1, 2, 3, 4, 5};  // 5 bytes take 8 on the wire
    Bytes stream;
    for (uint32_t i = 0; i < 6; ++i)
        stream = cat({stream, packet(1, 2, 10 + i, 0, 15, 0, 0, 0, 0, i % 2 ? five : u4Body(i))});
    EXPECT_EQ(packet(1, 2, 0, 0, 15, 0, 0, 0, 0, five).size(), 44u + 8u);
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{45}, size_t{49}, stream.size()}) {
        SCOPED_TRACE(chunk);
        Pair p;
        Recorder r;
        p.transport->addListener(1, 2, &r, 15);
        for (size_t off = 0; off < stream.size(); off += chunk) {
            p.send(Bytes(stream.begin() + static_cast<long>(off),
                         stream.begin() + static_cast<long>(std::min(stream.size(), off + chunk))));
            p.transport->handleRead(nullptr);
            ASSERT_TRUE(p.transport->isConnected());
            EXPECT_GE(Access::input(p.transport).length(), 0);
        }
        EXPECT_EQ(r.sequences(), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15}));
        EXPECT_EQ(r.seen[2].u4, 2u);
        p.transport->removeListener(&r);
    }

    // A packet of 32766 bytes fills a 32768-byte buffer but for its padding.
    Pair p;
    Recorder r;
    p.transport->addListener(1, 2, &r, 15);
    const Bytes big = packet(1, 2, 20, 0, 15, 0, 0, 0, 0, cat({u4Body(77), Bytes(32766 - 44 - 12, 0)}));
    ASSERT_EQ(big.size(), 32768u);
    p.send(Bytes(big.begin(), big.end() - 2));
    p.transport->handleRead(nullptr);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(Access::input(p.transport).owedPadding(), 2);
    p.send(cat({Bytes{0xEE, 0xEE}, packet(1, 2, 21, 0, 15, 0, 0, 0, 0, u4Body(78))}));
    p.transport->handleRead(nullptr);
    EXPECT_EQ(r.sequences(), (std::vector<uint32_t>{20, 21}));
    EXPECT_EQ(r.seen[0].u4, 77u);
    EXPECT_EQ(r.seen[1].u4, 78u);
    EXPECT_TRUE(p.transport->isConnected());
    p.transport->removeListener(&r);
}

// A handler that turns the loop (reads this transport again, with more
// bytes arriving so that the input buffer is replaced) sees every packet
// exactly once and in order.
TEST(STPConnectionTest, ReentrantReadsDispatchEveryPacketOnce)
{
    Pair p(64);
    Recorder r;
    int nested = 0;
    r.onDeliver = [&](STPMessage* m) {
        if (m->sequence == 1) {
            ++nested;
            p.send(
                cat({packet(1, 2, 4, 0, 15, 0, 0, 0, 0, Bytes(300, 4)), packet(1, 2, 5, 0, 15, 0, 0, 0, 0)}));
            p.transport->serviceOnce(100, nullptr);
            p.transport->handleRead(nullptr);
        }
    };
    p.transport->addListener(1, 2, &r, 15);
    p.send(cat({packet(1, 2, 1, 0, 15, 0, 0, 0, 0), packet(1, 2, 2, 0, 15, 0, 0, 0, 0),
                packet(1, 2, 3, 0, 15, 0, 0, 0, 0)}));
    p.transport->handleRead(nullptr);
    p.transport->serviceOnce(10, nullptr);
    EXPECT_EQ(nested, 1);
    // 1 is recorded after its handler returned.
    EXPECT_EQ(r.sequences(), (std::vector<uint32_t>{2, 3, 4, 5, 1}));
    p.transport->removeListener(&r);
}

TEST(STPConnectionTest, PeerCloseAndCloseStates)
{
    {
        Pair p;
        p.closePeer();
        STPStatus st;
        p.transport->serviceOnce(1000, &st);
        EXPECT_EQ(st.code, 5u);
        EXPECT_STREQ(st.text, "[handleRead]: peer has closed connection");
        EXPECT_TRUE(p.transport->isClosed());
        EXPECT_EQ(p.transport->getSocket(), -1);
        // A closed transport's service pass refuses.
        p.transport->serviceOnce(10, &st);
        EXPECT_EQ(st.code, 1u);
        EXPECT_STREQ(st.text, "[serviceOnce]: not bound and not listening.");
    }
    {
        // close resets the sequence counter and drops queued replies.
        Pair p;
        Access::responseQueue(p.transport).push_back(new STPMessage(1, 2, STP_KIND_REPLY, 0, 5, 0, 0, 0));
        STPMessage m(1, 2, STP_KIND_BINARY, 0, 0, 0, 0, 0);
        ASSERT_TRUE(p.transport->enqueueMessage(&m).isOk());
        EXPECT_EQ(m.sequence, 2u);
        STPStatus st;
        st.set(7, "old");
        p.transport->close(&st);
        EXPECT_EQ(st.code, 0u);
        EXPECT_TRUE(Access::responseQueue(p.transport).empty());
        EXPECT_FALSE(p.transport->hasPendingOutput());
        EXPECT_EQ(Access::sequenceCounter(p.transport), 1u);
    }
    {
        // A transport that only listens keeps its socket; the status is reset.
        STPTransport* t = new STPTransport();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Access::setListening(t, fds[0]);
        t->getStatus()->set(7, "old");
        t->close(nullptr);
        EXPECT_EQ(t->getStatus()->code, 0u);
        EXPECT_TRUE(t->isListening());
        EXPECT_EQ(t->getSocket(), fds[0]);
        // A readable listening socket only marks an accept as pending.
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        t->serviceOnce(1000, nullptr);
        EXPECT_TRUE(Access::acceptPending(t));
        Access::clearListening(t);
        t->release();
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// handleWrite asks send for at most 1 MiB at a time.
std::vector<size_t> sendSizes;
ssize_t recordingSend(int32_t, const void*, size_t n, int32_t* error)
{
    sendSizes.push_back(n);
    if (sendSizes.size() > 2) {
        *error = 10035;  // the peer reads nothing more
        return -1;
    }
    return static_cast<ssize_t>(n);
}

TEST(STPConnectionTest, LargeOutputIsWrittenInPiecesOfOneMegabyte)
{
    Pair p;
    sendSizes.clear();
    const STPSendFn saved = stp_transport_send_hook;
    stp_transport_send_hook = recordingSend;
    STPMessage m(1, 2, STP_KIND_BINARY, 0, 0, 0, 0, 0);
    std::vector<uint8_t> payload(1500000, 0x5A);
    m.binPutArray(1, payload.data(), static_cast<int32_t>(payload.size()), 1);
    // More than 65536 queued bytes are written at once, from the queueing.
    ASSERT_TRUE(p.transport->enqueueMessage(&m).isOk());
    const size_t total = m.headerLength + m.bodyLength;
    ASSERT_EQ(sendSizes.size(), 1u);
    EXPECT_EQ(sendSizes[0], 1048576u);
    p.transport->handleWrite(nullptr);
    ASSERT_EQ(sendSizes.size(), 2u);
    EXPECT_EQ(sendSizes[1], ((total + 3) & ~size_t{3}) - 1048576u);
    EXPECT_FALSE(p.transport->hasPendingOutput());
    // An emptied queue that had grown beyond 4194432 bytes is cut back; this
    // one had not.
    EXPECT_LE(Access::output(p.transport).capacity(), 4194432);
    // Would-block changes nothing.
    STPMessage small(1, 2, STP_KIND_BINARY, 0, 0, 0, 0, 0);
    ASSERT_TRUE(p.transport->enqueueMessage(&small).isOk());
    STPStatus st;
    p.transport->handleWrite(&st);
    EXPECT_EQ(st.code, 0u);
    EXPECT_TRUE(p.transport->hasPendingOutput());
    stp_transport_send_hook = saved;
}

TEST(STPConnectionTest, WriteAndReadErrorsCloseWithTheirTexts)
{
    const STPSendFn saved = stp_transport_send_hook;
    struct Case {
        int32_t error;
        const char* text;
    };
    for (const Case& c : {Case{10054, "[handleWrite]: Virtual circuit reset"},
                          Case{10058, "[handleWrite]: The socket has been shut down"},
                          Case{12345, "[handleWrite]: write failed"}}) {
        static int32_t injected = 0;
        injected = c.error;
        stp_transport_send_hook = [](int32_t, const void*, size_t, int32_t* error) -> ssize_t {
            *error = injected;
            return -1;
        };
        Pair p;
        STPMessage m(1, 2, STP_KIND_BINARY, 0, 0, 0, 0, 0);
        ASSERT_TRUE(p.transport->enqueueMessage(&m).isOk());
        STPStatus st;
        p.transport->handleWrite(&st);
        EXPECT_EQ(st.code, 1u);
        EXPECT_STREQ(st.text, c.text);
        EXPECT_TRUE(p.transport->isClosed());
    }
    stp_transport_send_hook = saved;
    EXPECT_STREQ(stpReadErrorText(10054),
                 "[handleRead] read failed, closing connection, caused by: Virtual circuit reset");
    EXPECT_STREQ(stpReadErrorText(1),
                 "[handleRead] read failed, closing connection, caused by: Unknown error type");

    // A real write to a peer that has gone: EPIPE without SIGPIPE.
    Pair p;
    p.closePeer();
    STPMessage m(1, 2, STP_KIND_BINARY, 0, 0, 0, 0, 0);
    ASSERT_TRUE(p.transport->enqueueMessage(&m).isOk());
    STPStatus st;
    p.transport->handleWrite(&st);
    EXPECT_EQ(st.code, 1u);
    EXPECT_STREQ(st.text, "[handleWrite]: The socket has been shut down");
}

// How a connection ended leaves the transport once, as a TraceStatus: the
// code its status number names, the text, and for a peer that closed inside
// a packet, the bytes of that packet that had arrived.
TEST(STPConnectionTest, TheEndOfALinkIsOneFailure)
{
    {
        Pair p;
        EXPECT_TRUE(p.transport->endStatus().isOk());
        p.closePeer();
        p.transport->serviceOnce(1000, nullptr);
        const TraceStatus end = p.transport->endStatus();
        EXPECT_EQ(end.code(), TraceErrorCode::kPeerClosed);
        EXPECT_EQ(end.message(), "[handleRead]: peer has closed connection");
        EXPECT_EQ(end.offset(), TraceStatus::kNoOffset);
    }
    {
        Pair p;
        const Bytes whole = packet(1, 2, 2, 0, STP_KIND_BINARY, 7, 0x2, 0, 0, u4Body(5));
        p.send(Bytes(whole.begin(), whole.begin() + 22));
        p.closePeer();
        for (int i = 0; i < 3 && !p.transport->isClosed(); ++i) p.transport->serviceOnce(1000, nullptr);
        const TraceStatus end = p.transport->endStatus();
        EXPECT_EQ(end.code(), TraceErrorCode::kPeerClosed);
        EXPECT_EQ(end.offset(), 22u);
    }
    {
        const STPSendFn saved = stp_transport_send_hook;
        stp_transport_send_hook = [](int32_t, const void*, size_t, int32_t* error) -> ssize_t {
            *error = 10054;
            return -1;
        };
        Pair p;
        STPMessage m(1, 2, STP_KIND_BINARY, 0, 0, 0, 0, 0);
        ASSERT_TRUE(p.transport->enqueueMessage(&m).isOk());
        p.transport->handleWrite(nullptr);
        stp_transport_send_hook = saved;
        const TraceStatus end = p.transport->endStatus();
        EXPECT_EQ(end.code(), TraceErrorCode::kConnectionFailed);
        EXPECT_EQ(end.message(), "[handleWrite]: Virtual circuit reset");
        // A close from this side afterwards is no end of the socket's.
        p.transport->close(nullptr);
        EXPECT_EQ(p.transport->endStatus().code(), TraceErrorCode::kConnectionFailed);
    }
}

// Each status number of the transport names one failure code; the text and
// the offset are kept.
TEST(STPConnectionTest, StatusRecordsConvertToOneFailureCode)
{
    struct Case {
        uint32_t number;
        TraceErrorCode code;
    };
    for (const Case& c :
         {Case{STP_STATUS_CONNECTION_FAILED, TraceErrorCode::kConnectionFailed},
          Case{STP_STATUS_INVALID_REQUEST, TraceErrorCode::kInvalidRequest},
          Case{STP_STATUS_PEER_CLOSED, TraceErrorCode::kPeerClosed},
          Case{STP_STATUS_TIMED_OUT, TraceErrorCode::kTimedOut},
          Case{STP_STATUS_NOT_SUPPORTED, TraceErrorCode::kNotSupported}, Case{2, TraceErrorCode::kFailed}}) {
        STPStatus st;
        st.set(c.number, "why");
        const TraceStatus failure = stpFailure(st, 9);
        EXPECT_EQ(failure.code(), c.code) << c.number;
        EXPECT_EQ(failure.message(), "why");
        EXPECT_EQ(failure.offset(), 9u);
    }
    EXPECT_TRUE(stpFailure(STPStatus()).isOk());
}

// A small packet (32 to 39 bytes) is found without waiting for more bytes.
TEST(STPConnectionTest, SmallPacketsAreDeliverableInput)
{
    Pair p;
    Recorder r;
    p.transport->addListener(1, 2, &r, 15);
    const Bytes small = words({32, 0, 1, 2, 9, 0, 15, 0});
    Access::input(p.transport).reserveForRead();
    int32_t room = 0;
    uint8_t* at = Access::input(p.transport).freeSpace(&room);
    memcpy(at, small.data(), small.size());
    Access::input(p.transport).received(static_cast<int32_t>(small.size()));
    EXPECT_TRUE(p.transport->hasDeliverableInput());
    p.transport->serviceOnce(5000, nullptr);  // does not sleep: the packet is there
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_FALSE(p.transport->hasDeliverableInput());
    p.transport->removeListener(&r);
}

}  // namespace
