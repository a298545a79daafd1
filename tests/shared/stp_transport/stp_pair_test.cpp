// In-process transport pairs: packets pass from one output queue to the
// other end without a socket, when the other end reads or at once through
// a deliver function, whole also when they are larger than the queues.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_listener.h"
#include "shared/stp_transport/stp_transport.h"
#include "stp_link.h"
#include "wire_bytes.h"

namespace {

using stp_test::Link;

// Records the packets offered to it.
class Recorder : public ResponseListener {
public:
    // Copies the body, the bodyLength bytes that follow the headerLength-byte header, into bodies;
    // returning true claims the packet.
    bool deliver(STPMessage* m, bool) override
    {
        bodies.emplace_back(m->base + m->headerLength, m->base + m->headerLength + m->bodyLength);
        return true;
    }
    const char* listenerName() override { return "Recorder"; }
    const char* messageName(const STPMessage*) override { return nullptr; }
    // One entry per delivered packet, in delivery order; the tests count these to see when
    // delivery happened.
    std::vector<std::vector<uint8_t>> bodies;
};

// Builds a one-way binary message for key (1, 2) whose body is one 32-bit value at offset 0; the
// caller deletes it after sending.
STPMessage* event(STPTransport* t, uint32_t value)
{
    STPMessage* m = t->newMessage(1, 2, STP_KIND_BINARY, 0, STP_FLAG_ONE_WAY);
    m->binPutU4(0, value);
    return m;
}

TEST(InProcessPair, WithoutDeliverFunctionThePeerReadsWhenItsReadRuns)
{
    // Without a deliver function, packets sent by a wait until b's handleRead runs.
    Link link(false);
    Recorder r;
    link.b->addListener(1, 2, &r, STP_KIND_BINARY);
    EXPECT_TRUE(link.a->isInProcess());
    EXPECT_TRUE(link.a->isConnected());
    // Before any send, b has nothing to read.
    EXPECT_FALSE(link.b->wantsRead());
    for (uint32_t v : {5u, 6u}) {
        STPMessage* m = event(link.a, v);
        STPStatus st;
        EXPECT_TRUE(link.a->sendMessage(m, nullptr, &st).isOk());
        EXPECT_EQ(st.code, 0u);
        delete m;
    }
    EXPECT_FALSE(link.a->hasPendingOutput());  // nothing to write for an in-process end
    EXPECT_TRUE(r.bodies.empty());
    EXPECT_TRUE(link.b->wantsRead());
    // A socket listener over b has no socket, yet it reports wantsRead from b's pending in-process
    // input.
    STPSocketListener listener(link.b);
    EXPECT_FALSE(listener.hasSocket());
    EXPECT_TRUE(listener.wantsRead());

    // One read takes both queued packets, which leaves nothing to read.
    link.b->handleRead(nullptr);
    ASSERT_EQ(r.bodies.size(), 2u);
    EXPECT_FALSE(link.b->wantsRead());
    // The recorder is a stack object whose address was registered, so it is removed before it goes
    // out of scope.
    link.b->removeListener(&r);
}

TEST(InProcessPair, WithDeliverFunctionThePeerHasRoutedBeforeSendReturns)
{
    // With a deliver function, the packet is routed to b inside a's sendMessage, before b reads.
    Link link(true);
    Recorder r;
    link.b->addListener(1, 2, &r, STP_KIND_BINARY);
    STPMessage* m = event(link.a, 9);
    STPStatus st;
    EXPECT_TRUE(link.a->sendMessage(m, nullptr, &st).isOk());
    delete m;
    ASSERT_EQ(r.bodies.size(), 1u);
    EXPECT_FALSE(link.b->wantsRead());
    link.b->removeListener(&r);
}

TEST(InProcessPair, PacketsLargerThanTheQueueArriveWhole)
{
    // The peer is the test itself: its output-queue fields hold a packet
    // that arrives in two steps, 12 bytes of header first.
    STPTransport* t = new STPTransport(kSTPQueueSize);
    Recorder r;
    t->addListener(3, 4, &r, STP_KIND_BINARY);
    // With the 11-word header of 44 bytes, the whole packet is 100000 bytes; the third and fourth
    // words match the listener key (3, 4).
    const uint32_t body = 100000 - 44;
    std::vector<uint8_t> bytes = wire_bytes::words({44, body, 3, 4, 2, 0, 15, 0, 2, 0, 1});
    // Each body byte is (i * 7) truncated to 8 bits, so a body copied from the wrong offset fails
    // the memcmp below.
    for (uint32_t i = 0; i < body; i++) bytes.push_back(static_cast<uint8_t>(i * 7));
    int32_t start = 0, length = 12, capacity = static_cast<int32_t>(bytes.size());
    uint8_t* buffer = bytes.data();
    // The transport reads the packet through these pointers; at first only the 12 bytes at start 0
    // are visible.
    ASSERT_TRUE(attachInProcessPeer(t, false, &start, &length, &capacity, &buffer, nullptr, 0));
    // The 12 bytes are consumed (length drops to 0), but the header is not yet whole, so nothing
    // is delivered.
    t->handleRead(nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(r.bodies.empty());
    // Exposes the rest of the packet, from byte 12 to the end.
    start = 12;
    length = static_cast<int32_t>(bytes.size()) - 12;
    t->handleRead(nullptr);
    EXPECT_EQ(length, 0);
    // Once the data is taken, start is set back to 0 along with length.
    EXPECT_EQ(start, 0);
    ASSERT_EQ(r.bodies.size(), 1u);
    ASSERT_EQ(r.bodies[0].size(), body);
    EXPECT_EQ(memcmp(r.bodies[0].data(), bytes.data() + 44, body), 0);
    EXPECT_TRUE(t->isConnected());
    t->removeListener(&r);
    t->release();
}

TEST(InProcessPair, DeliverersAndTheRegistry)
{
    STPDeliverFunction f = deliverById;
    uint32_t cookie = 7;
    // On failure, f (preset to deliverById) and cookie (preset to 7) are both cleared, which shows
    // they are reset.
    EXPECT_FALSE(findInProcessDeliverer(nullptr, &f, &cookie));
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(cookie, 0u);
    EXPECT_FALSE(createInProcessPair(nullptr, nullptr));
    EXPECT_FALSE(linkInProcessPair(nullptr, nullptr));
    EXPECT_FALSE(attachInProcessPeer(nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0));

    STPTransport* t = new STPTransport(kSTPQueueSize);
    ASSERT_TRUE(findInProcessDeliverer(t, &f, &cookie));
    EXPECT_EQ(f, deliverById);
    // The cookie is the transport id, and findTransportById maps it back to the transport only
    // until release.
    EXPECT_EQ(cookie, t->getId());
    EXPECT_EQ(STPTransport::findTransportById(cookie), t);
    t->release();
    EXPECT_EQ(STPTransport::findTransportById(cookie), nullptr);
    deliverById(cookie);  // a destroyed id: nothing happens
}

TEST(InProcessPair, ClosingKeepsThePeerPointersValid)
{
    Link link(false);
    STPMessage* m = event(link.a, 1);
    // enqueueMessage only queues the packet on a's output; nothing reaches b until b reads.
    EXPECT_TRUE(link.a->enqueueMessage(m).isOk());
    delete m;
    link.a->close(nullptr);
    EXPECT_TRUE(link.a->isClosed());
    EXPECT_FALSE(link.b->wantsRead());  // the closed side's queue was emptied
    link.b->handleRead(nullptr);
    // b stays connected after reading from a peer that has been closed.
    EXPECT_TRUE(link.b->isConnected());
}

}  // namespace
