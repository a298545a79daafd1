// Interface negotiation: the text of CTL_MID_NEGOTIATE and of the
// CTL_MID_INTERFACE reply against bodies written by hand, and the merge of
// a peer's lists (one name more, one name less, out of order, hostile
// counts) into the tag map and the send rows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_specclass.h"
#include "shared/stp_transport/stp_transport.h"
#include "test_endpoint.h"
#include "wire_bytes.h"

namespace {

using stp_test::Interface;
using stp_test::RecordingLog;
using stp_test::TestEndpoint;

// The body of a message being written, as text.
std::string bodyText(STPMessage* m)
{
    return std::string(reinterpret_cast<const char*>(m->base + STPMessage::kHeaderLength),
                       reinterpret_cast<const char*>(m->write));
}

// Runs the peer's CTL_MID_NEGOTIATE text through the endpoint.
void receive(TestEndpoint* e, const char* text)
{
    STPMessage* m = STPMessage::asciiFromText(text);
    e->receiveNegotiate(m);
    delete m;
}

struct Released {
    void operator()(TestEndpoint* e) const { e->release(); }
};
using EndpointPtr = std::unique_ptr<TestEndpoint, Released>;

// This side: a dictionary of four names and three messages it sends, in
// byte order (upper case before '_' before lower case).
Interface ownInterface()
{
    Interface i;
    i.tags = {"Count", "Name", "_id", "value"};
    i.receive = {{"Answer", "value:%u4% ", 0, 0x2}, {"Decode", "Count:%u4% | _id:%u4% ", 0, 0x1}};
    i.send = {{"Decode", "Count:%u4% | _id:%u4% ", 0, 0x1}, {"Hello", "", 0, 0x2}, {"Zap", "", 0, 0x2}};
    return i;
}

TEST(Negotiate, GoldenNegotiateBody)
{
    Interface i;
    i.role = "plugin";
    i.version = "1";
    i.tags = {"a", "b"};
    i.receive = {{"M", "", 0, 0x2}};
    EndpointPtr e(new TestEndpoint(i));
    STPMessage m(1, 2, STP_KIND_CONTROL, CTL_MID_NEGOTIATE, 0, STP_FLAG_ONE_WAY, 0, 0);
    e->writeNegotiateBody(&m);
    EXPECT_EQ(bodyText(&m),
              "name:plugin vstamp:\"1\" flags:0x0 tags:(0x2 )[ a b  ] msgs:(0x1 )[ { id:0x0 name:M flags:0x2 "
              " }  ] ");

    // A text protocol: no dictionary, an empty role and version.
    Interface t;
    t.role = "";
    t.version = "";
    t.receive = {{"Get", "", 0, 0x2}, {"Set", "", 0, 0x12}};
    EndpointPtr text(new TestEndpoint(t));
    STPMessage m2(1, 2, STP_KIND_CONTROL, CTL_MID_NEGOTIATE, 0, STP_FLAG_ONE_WAY, 0, 0);
    text->writeNegotiateBody(&m2);
    EXPECT_EQ(bodyText(&m2),
              "name: vstamp:\"\" flags:0x0 tags:(0x0 )[  ] msgs:(0x2 )[ { id:0x0 name:Get flags:0x2  } "
              "{ id:0x1 name:Set flags:0x12  }  ] ");
}

// A packet of a text body framed by hand: the text, zero bytes to a
// multiple of 4, the closing zero word.
std::vector<uint8_t> textPacket(std::initializer_list<uint32_t> headerAfterLengths, const std::string& text)
{
    std::vector<uint8_t> body(text.begin(), text.end());
    body.resize((body.size() + 3) / 4 * 4 + 4, 0);
    std::vector<uint8_t> out = wire_bytes::words({44, static_cast<uint32_t>(body.size())});
    const std::vector<uint8_t> rest = wire_bytes::words(headerAfterLengths);
    out.insert(out.end(), rest.begin(), rest.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(Negotiate, NegotiationOnTheWireWithAHandFramedPeer)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    STPTransport* t = new STPTransport(kSTPQueueSize);
    t->bindFD(sv[0], nullptr);
    Interface i;
    i.tags = {"a", "b"};
    i.receive = {{"M", "", 0, 0x2}};
    EndpointPtr e(new TestEndpoint(i));
    e->setTransport(t, 1, 2, 0);

    STPStatus st;
    e->sendNegotiate(true, nullptr, &st);
    ASSERT_EQ(st.code, 0u);
    std::vector<uint8_t> got(4096);
    const ssize_t n = recv(sv[1], got.data(), got.size(), 0);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    // Sequence 2 (the transport's first packet), kind 12, id 1, flags 0x2
    // (one-way), depth 1; the transaction word is the process's.
    const std::vector<uint8_t> want = textPacket({1, 2, 2, 0, 12, 1, 2, 0, 1},
                                                 "name:plugin vstamp:\"1\" flags:0x0 tags:(0x2 )[ a b  ] "
                                                 "msgs:(0x1 )[ { id:0x0 name:M flags:0x2  }  ] ");
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) {
        if (k >= 36 && k < 40) continue;  // transaction word
        EXPECT_EQ(got[k], want[k]) << "byte " << k;
    }
    EXPECT_NE(got[36] | got[37], 0);  // a transaction counter, never 0

    // The peer's list (it lacks "a", accepts unlisted messages) arrives
    // framed by hand; awaitTags reads it from the socket.
    const std::vector<uint8_t> peer =
        textPacket({2, 1, 2, 0, 12, 1, 2, 0x10001, 1},
                   "name:peer vstamp:\"2\" flags:0x1 tags:(0x1 )[ b  ] msgs:(0x0 )[  ] ");
    ASSERT_EQ(send(sv[1], peer.data(), peer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(peer.size()));
    e->awaitTags(nullptr, &st);
    EXPECT_EQ(st.code, 0u) << st.text;
    EXPECT_TRUE(e->isNegotiated());
    EXPECT_EQ(e->peerTag(0), -1);
    EXPECT_EQ(e->peerTag(1), 0);
    EXPECT_EQ(e->getPeerFlags(), 1u);
    EXPECT_STREQ(e->getPeerName(), "peer");
    e->setTransport(nullptr, 0, 0, 0);
    t->close(nullptr);
    t->release();
    close(sv[1]);
}

TEST(Negotiate, GoldenInterfaceReplyAndItsLog)
{
    EndpointPtr e(new TestEndpoint(ownInterface()));
    RecordingLog log;
    e->setLog(&log);
    STPMessage reply(1, 2, STP_KIND_REPLY, 0xFFFFFFFFu, 7, 0, 0, 0);
    STPMessage request(2, 1, STP_KIND_CONTROL, CTL_MID_INTERFACE, 0, STP_FLAG_WANTS_REPLY, 0, 0);
    e->receiveInterface(&request, &reply);
    EXPECT_EQ(bodyText(&reply),
              "msgs:(0x2 )[ { name:Answer fmt:\"value:%u4% \"  } "
              "{ name:Decode fmt:\"Count:%u4% | _id:%u4% \"  }  ] ");
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.records[0], "RECV: TestService: localRN: 0x0, remoteRN: 0x0. Got CTL_MID_INTERFACE\n");
    EXPECT_EQ(log.records[1],
              "SEND: msgs:(2)[{ name:Answer fmt:\"value:%u4% \"  } "
              "{ name:Decode fmt:\"Count:%u4% | _id:%u4% \"  }  ] \n");
}

TEST(Negotiate, TwoSidesOfOneInterfaceGetIdentityMaps)
{
    // The peer's negotiation text is this side's own: its receive table is
    // our send table.
    Interface peer = ownInterface();
    peer.receive = ownInterface().send;
    EndpointPtr p(new TestEndpoint(peer));
    STPMessage m(1, 2, STP_KIND_CONTROL, CTL_MID_NEGOTIATE, 0, STP_FLAG_ONE_WAY, 0, 0);
    p->writeNegotiateBody(&m);
    const std::string text = bodyText(&m);

    EndpointPtr e(new TestEndpoint(ownInterface()));
    EXPECT_FALSE(e->isNegotiated());
    receive(e.get(), text.c_str());
    EXPECT_TRUE(e->isNegotiated());
    for (int32_t t = 0; t < e->getTagCount(); t++) EXPECT_EQ(e->peerTag(t), t);
    for (int32_t r = 0; r < e->getSendCount(); r++) EXPECT_EQ(e->getSendRow(r)->id, static_cast<uint32_t>(r));
    EXPECT_EQ(e->getUnlistedCount(), 0);
    EXPECT_STREQ(e->getPeerName(), "plugin");
    EXPECT_STREQ(e->getPeerVersion(), "1");
}

TEST(Negotiate, PeerWithOneExtraAndOneMissingName)
{
    EndpointPtr e(new TestEndpoint(ownInterface()));
    RecordingLog log;
    e->setLog(&log);
    // The peer lacks "Name" and has "Extra"; it does not receive "Zap" (our
    // last send row) but receives "Extra" (which we never send). It
    // announces request flags (0x1) for "Hello", which we declare one-way.
    receive(e.get(),
            "name:router vstamp:\"7\" flags:0x0 "
            "tags:(0x4 )[ Count Extra _id value  ] "
            "msgs:(0x3 )[ { id:0x0 name:Decode flags:0x1  } { id:0x1 name:Extra flags:0x12  } "
            "{ id:0x2 name:Hello flags:0x1  }  ] ");
    EXPECT_TRUE(e->isNegotiated());
    EXPECT_EQ(e->peerTag(0), 0);   // Count
    EXPECT_EQ(e->peerTag(1), -1);  // Name: the peer lacks it
    EXPECT_EQ(e->peerTag(2), 2);   // _id
    EXPECT_EQ(e->peerTag(3), 3);   // value

    EXPECT_EQ(e->getSendRow(0)->id, 0u);           // Decode
    EXPECT_EQ(e->getSendRow(1)->id, 2u);           // Hello
    EXPECT_EQ(e->getSendRow(2)->id, 0xFFFFFFFFu);  // Zap: the peer lacks it
    ASSERT_EQ(e->getUnlistedCount(), 1);
    EXPECT_STREQ(e->getUnlisted(0)->name, "Extra");
    EXPECT_EQ(e->getUnlisted(0)->id, 1u);
    EXPECT_EQ(e->getUnlisted(0)->flags, 0x12u);
    EXPECT_EQ(e->getUnlisted(0)->format, nullptr);
    EXPECT_EQ(e->findSendDesc("Extra"), e->getUnlisted(0));
    EXPECT_EQ(e->findSendDesc("Zap"), e->getSendRow(2));
    EXPECT_EQ(e->findSendDesc("Nothing"), nullptr);

    // The peer's flags are kept beside the row; the row keeps its declared
    // flags, which decide this side's header flags and waiting.
    EXPECT_EQ(e->getPeerSendFlags(1), 0x1u);
    EXPECT_EQ(e->getSendRow(1)->flags, 0x2u);

    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0],
              "RECV: CTL_MID_NEGOTIATE from service TestService. localRN: 0x0, remoteRN: 0x0: "
              "name: \"router\", vstamp: \"7\", flags: 0\n");

    // A field the peer lacks reads as absent: the peer writes every field it
    // knows with its own ids (Count 0, Extra 1, _id 2, value 3).
    STPMessage out(2, 1, STP_KIND_BINARY, 0, 0, 0, 0, 0);
    out.binPutU4(0, 11);
    out.binPutU4(1, 22);
    out.binPutU4(2, 33);
    out.finishHeader(2);
    uint32_t h = 0, b = 0;
    const uint8_t* raw = out.getRaw(&h, &b);
    STPMessage in(raw, h, b);
    EXPECT_EQ(in.binGetU4(e->peerTag(0)), 11u);
    EXPECT_EQ(in.findTag(e->peerTag(1)), 0u);
    EXPECT_EQ(in.binGetU4(e->peerTag(2)), 33u);
}

TEST(Negotiate, MergeUsesByteOrderNotLocaleOrder)
{
    // strcmp order: "Zeta" < "_x" < "alpha"; a locale order would put
    // "alpha" first.
    Interface i;
    i.tags = {"Zeta", "_x", "alpha"};
    EndpointPtr e(new TestEndpoint(i));
    receive(e.get(), "name:p vstamp:\"1\" flags:0x1 tags:(0x3 )[ Zeta _x alpha  ] msgs:(0x0 )[  ] ");
    EXPECT_EQ(e->peerTag(0), 0);
    EXPECT_EQ(e->peerTag(1), 1);
    EXPECT_EQ(e->peerTag(2), 2);
    EXPECT_EQ(e->getPeerFlags(), 1u);

    // A list out of byte order matches what it can and leaves the rest -1
    // (the merge relies on sorted lists), without reading astray.
    EndpointPtr u(new TestEndpoint(i));
    receive(u.get(), "name:p vstamp:\"1\" flags:0x0 tags:(0x3 )[ alpha _x Zeta  ] msgs:(0x0 )[  ] ");
    EXPECT_TRUE(u->isNegotiated());
    EXPECT_EQ(u->peerTag(0), -1);
    EXPECT_EQ(u->peerTag(1), -1);
    EXPECT_EQ(u->peerTag(2), 0);
}

TEST(Negotiate, MalformedListsLeaveEntriesUnmatchedButNegotiated)
{
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"no arrays", "name:p vstamp:\"1\" flags:0x0 "},
        {"empty body", ""},
        {"hostile counts without elements", "name:p tags:(0xffffffff )[  ] msgs:(0xffffffff )[  ] "},
        {"count larger than the elements",
         "tags:(0x9999 )[ Count  ] msgs:(0x7fffffff )[ { id:0x4 name:Decode flags:0x1  }  ] "},
        {"struct without a closing brace", "msgs:(0x2 )[ { id:0x4 name:Decode flags:0x1 "},
        {"stray values", "tags:(0x3 )[ } ] Count ] msgs:(0x2 )[ Decode { id:0x5 name:Decode  }  ] "},
        {"names without tokens", "name: vstamp flags: tags:(0x1 )[ msgs:(0x1 )[ { name: } ] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointPtr e(new TestEndpoint(ownInterface()));
        receive(e.get(), c.text);
        EXPECT_TRUE(e->isNegotiated());
        EXPECT_EQ(e->peerTag(1), -1);
        EXPECT_EQ(e->getSendRow(2)->id, 0xFFFFFFFFu);
        EXPECT_NE(e->getPeerName(), nullptr);
    }
}

TEST(Negotiate, MissingVersionIsLoggedAsNull)
{
    EndpointPtr e(new TestEndpoint(ownInterface()));
    RecordingLog log;
    e->setLog(&log);
    receive(e.get(), "name:x flags:0x2 ");
    EXPECT_EQ(e->getPeerVersion(), nullptr);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_NE(log.records[0].find("name: \"x\", vstamp: \"(null)\", flags: 2\n"), std::string::npos)
        << log.records[0];
}

TEST(Negotiate, SecondNegotiationMergesAgainOverTheFirst)
{
    EndpointPtr e(new TestEndpoint(ownInterface()));
    const char* text =
        "tags:(0x1 )[ Name  ] msgs:(0x2 )[ { id:0x5 name:Decode flags:0x1  } "
        "{ id:0x6 name:Other flags:0x2  }  ] ";
    receive(e.get(), text);
    EXPECT_EQ(e->peerTag(1), 0);
    EXPECT_EQ(e->getSendRow(0)->id, 5u);
    receive(e.get(), text);
    EXPECT_EQ(e->getUnlistedCount(), 2);  // the unmatched row is appended again
    EXPECT_EQ(e->getSendRow(1)->id, 0xFFFFFFFFu);
}

TEST(Negotiate, SkippingGivesIdentityMaps)
{
    EndpointPtr e(new TestEndpoint(ownInterface()));
    receive(e.get(), "tags:(0x0 )[  ] msgs:(0x0 )[  ] ");
    EXPECT_EQ(e->getSendRow(0)->id, 0xFFFFFFFFu);
    e->skipNegotiation();
    EXPECT_TRUE(e->isNegotiated());
    for (int32_t t = 0; t < e->getTagCount(); t++) EXPECT_EQ(e->peerTag(t), t);
    for (int32_t r = 0; r < e->getSendCount(); r++) EXPECT_EQ(e->getSendRow(r)->id, static_cast<uint32_t>(r));
}

}  // namespace
