// ServiceRouter protocol, plug-in side: the interface tables and the field
// dictionary as the router expects them, and the record layouts on the wire
// checked against bytes written by hand.
#include "services/servicerouter_proxy/servicerouter_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/wire_bytes.h"

namespace {

using wire_bytes::Bytes;
using wire_bytes::cat;
using wire_bytes::words;

// The router's own numbering of the field names used below (positions in
// the sorted dictionary of the protocol).
constexpr uint32_t kCount = 11;
constexpr uint32_t kData = 12;
constexpr uint32_t kExec = 0;
constexpr uint32_t kPersistent = 2;
constexpr uint32_t kPid = 3;
constexpr uint32_t kPluginID = 4;
constexpr uint32_t kNameList = 36;
constexpr uint32_t kPluginInfo = 44;
constexpr uint32_t kRnList = 54;

// Puts the field id above a one-byte type: tag(12, 0x50) is 0xC50.
uint32_t tag(uint32_t id, uint32_t type)
{
    return (id << 8) | type;
}

// A string field: tag, length with the terminator, the characters, padding.
Bytes strField(uint32_t id, const char* s)
{
    // The length counts the terminator and the whole field is padded to four bytes: "x" gives 8 +
    // 2 = 10 bytes, padded to 12; "TraceArchPlugin.STM" gives 8 + 20 = 28, with no padding.
    Bytes b = words({tag(id, 0x10), static_cast<uint32_t>(strlen(s) + 1)});
    b.insert(b.end(), s, s + strlen(s) + 1);
    while (b.size() % 4) b.push_back(0);
    return b;
}

// The length word is the byte size of contents as given, with no padding added.
Bytes structField(uint32_t id, const Bytes& contents)
{
    return cat({words({tag(id, 0x40), static_cast<uint32_t>(contents.size())}), contents});
}

// A received message whose body is the given bytes and a closing zero word.
struct Received {
    // Puts 44 zero header bytes before the body so the message can be built from a raw packet; the
    // identity tag map makes each tag id stand for its own dictionary position.
    explicit Received(const Bytes& body)
    {
        Bytes packet(44, 0);
        const Bytes full = cat({body, words({0})});
        packet.insert(packet.end(), full.begin(), full.end());
        msg = new STPMessage(packet.data(), 44, static_cast<uint32_t>(full.size()));
        map = ServiceRouter_dictionary().newIdentityTagMap();
    }
    ~Received()
    {
        delete msg;
        gen_free_hook(map);
    }
    STPMessage* msg = nullptr;
    int32_t* map = nullptr;
};

// The body bytes that an encode wrote, without the closing zero word.
template <class Fields>
Bytes encoded(Fields&& fields)
{
    // Runs the field callback against an encoder, finishes the header and returns the body minus
    // its last four bytes, the closing zero word that Received adds when decoding.
    STPMessage msg(2, 1, 15, 0, 0, 0x2, 0, 0);
    STPFieldEncoder encoder(msg, ServiceRouter_dictionary());
    fields(encoder);
    msg.finishHeader(2);
    uint32_t h = 0, b = 0;
    const uint8_t* raw = msg.getRaw(&h, &b);
    return Bytes(raw + h, raw + h + b - 4);
}

class RecordingLog : public STPLog {
public:
    // Makes the text the log collected readable from the test.
    std::string text() const { return STPLog::text(); }
};

class Originator : public STPLogOriginator {
public:
    const char* getChannelName() override { return "test"; }
};

// Runs the field callback against a printer writing into a log started with a named originator,
// and returns what was printed.
template <class Fields>
std::string printed(Fields&& fields)
{
    RecordingLog log;
    Originator who;
    log.logStart(&who);
    STPFieldPrinter printer(log);
    fields(printer);
    return log.text();
}

TEST(ServiceRouterProtocol, TablesAreSortedWithIdsAtTheirPositionsAndTheFlagsOfEachSide)
{
    // Each receive row must sit at the position of its id, carry flags 0x12, follow its
    // predecessor in strictly ascending name order, and have the format built from its name.
    for (int32_t i = 0; i < SR_RECV_COUNT; ++i) {
        const STPMessageDesc& row = ServiceRouter_plugin_receiveTable[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.id, static_cast<uint32_t>(i));
        EXPECT_EQ(row.flags, 0x12u);
        if (i > 0) {
            EXPECT_LT(strcmp(ServiceRouter_plugin_receiveTable[i - 1].name, row.name), 0);
        }
        EXPECT_EQ(ServiceRouter_specFromDefinition(row.name, true), row.format);
    }
    for (int32_t i = 0; i < SR_SEND_COUNT; ++i) {
        const STPMessageDesc& row = ServiceRouter_plugin_sendTable[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.id, static_cast<uint32_t>(i));
        if (i > 0) {
            EXPECT_LT(strcmp(ServiceRouter_plugin_sendTable[i - 1].name, row.name), 0);
        }
        const std::string n = row.name;
        // Send rows carry 0x2 except four named requests with their own values.
        const uint32_t flags = n == "GetConnectedPluginInfo" || n == "NumPersistentServices" ? 0x1u
                               : n == "GetEnvironmentVariable"                               ? 0x11u
                               : n == "DumpPluginLog"                                        ? 0x12u
                                                                                             : 0x2u;
        EXPECT_EQ(row.flags, flags);
        // stpPacketFlags is expected to turn 0x11 into 0x21 and 0x12 into 0x22 and leave 0x1 and
        // 0x2 as they are.
        EXPECT_EQ(stpPacketFlags(row.flags), flags == 0x11u ? 0x21u : flags == 0x12u ? 0x22u : flags);
    }
    EXPECT_STREQ(ServiceRouter_plugin_receiveTable[SR_RECV_PluginId].name, "PluginId");
    EXPECT_STREQ(ServiceRouter_plugin_sendTable[SR_SEND_RegisterServiceList].name, "RegisterServiceList");
}

TEST(ServiceRouterProtocol, DictionaryHoldsEveryFieldNameInByteOrder)
{
    const STPFieldDictionary& d = ServiceRouter_dictionary();
    // Byte order puts names starting with '_' (0x5F) before lowercase names (from 0x61), and
    // "localRN" before "local_only" because 'R' (0x52) sorts before '_'.
    ASSERT_EQ(d.size(), 69);
    const std::vector<std::string> first = {"_exec", "_onSameHostAsCaller", "_persistent",
                                            "_pid",  "_pluginID",           "accept"};
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(d.name(static_cast<int32_t>(i)), first[i]);
    EXPECT_STREQ(d.name(66), "wasAccepted");
    EXPECT_STREQ(d.name(67), "wasFound");
    EXPECT_STREQ(d.name(68), "working_dir");
    EXPECT_EQ(d.indexOf("localRN") + 1, d.indexOf("local_only"));
    EXPECT_EQ(static_cast<uint32_t>(d.indexOf("count")), kCount);
    EXPECT_EQ(static_cast<uint32_t>(d.indexOf("rn_list")), kRnList);
    EXPECT_EQ(static_cast<uint32_t>(d.indexOf("name_list")), kNameList);
    EXPECT_EQ(static_cast<uint32_t>(d.indexOf("plugin_info")), kPluginInfo);
}

// The reserved-RN list: a struct of the count and a counted u4 array.
TEST(ServiceRouterProtocol, ReservedNumbersDecodeFromHandWrittenBytesAndPrintAsTheRecord)
{
    // The array's length word, 16, covers four words: the element count 3 and the elements 5, 6
    // and 7.
    const Bytes array = words({tag(kData, 0x50), 16, 3, 5, 6, 7});
    Received r(structField(kRnList, cat({words({tag(kCount, 0x24), 3}), array})));
    ServiceRouterU32List list;
    STPFieldDecoder decoder(*r.msg, ServiceRouter_dictionary(), r.map);
    srU32List(decoder, "rn_list", list);
    ASSERT_EQ(list.count, 3u);
    ASSERT_NE(list.data, nullptr);
    EXPECT_EQ(list.data[0], 5u);
    EXPECT_EQ(list.data[1], 6u);
    EXPECT_EQ(list.data[2], 7u);
    EXPECT_EQ(printed([&](auto& v) { srU32List(v, "rn_list", list); }),
              "rn_list:{count:0x3 data:0x5, 0x6, 0x7, }");
    // Encoding the decoded list gives back exactly the bytes that were decoded.
    EXPECT_EQ(encoded([&](auto& v) { srU32List(v, "rn_list", list); }),
              structField(kRnList, cat({words({tag(kCount, 0x24), 3}), array})));
    ServiceRouterU32List_free(&list);
}

TEST(ServiceRouterProtocol, ListCountsNeverReachPastTheElementsThatArrived)
{
    {
        // A count of 5 beside an array of 3.
        Received r(structField(kRnList, words({tag(kCount, 0x24), 5, tag(kData, 0x50), 16, 3, 5, 6, 7})));
        ServiceRouterU32List list;
        STPFieldDecoder decoder(*r.msg, ServiceRouter_dictionary(), r.map);
        srU32List(decoder, "rn_list", list);
        EXPECT_EQ(list.count, 3u);
        ServiceRouterU32List_free(&list);
    }
    {
        // Strings: a count of 4, a literal length of 2 and one element.
        Received r(structField(kNameList,
                               cat({words({tag(kCount, 0x24), 4, tag(22, 0x24), 2}), strField(23, "a")})));
        ServiceRouterStringList list;
        STPFieldDecoder decoder(*r.msg, ServiceRouter_dictionary(), r.map);
        // The count is cut to the one string that arrived, not the 4 or the 2 announced.
        srStringList(decoder, "name_list", list);
        ASSERT_EQ(list.count, 1u);
        EXPECT_STREQ(list.data[0], "a");
        ServiceRouterStringList_free(&list);
    }
    {
        // An empty list comes as count 0 and no array.
        Received r(structField(kNameList, words({tag(kCount, 0x24), 0, tag(22, 0x24), 0})));
        ServiceRouterStringList list;
        STPFieldDecoder decoder(*r.msg, ServiceRouter_dictionary(), r.map);
        srStringList(decoder, "name_list", list);
        EXPECT_EQ(list.count, 0u);
        // With no elements, data stays null instead of pointing at an empty allocation.
        EXPECT_EQ(list.data, nullptr);
    }
}

// The service list that the plug-in announces: the count member, then the
// literal count (id 22) and one string field (id 23) per name.
TEST(ServiceRouterProtocol, ServiceListEncodesToHandWrittenBytes)
{
    // The casts only fit the list's char* type; encoding and printing read the names without
    // writing them.
    char* names[] = {const_cast<char*>("TraceArchPlugin.STM"), const_cast<char*>("x")};
    ServiceRouterStringList list{2, names};
    const Bytes expected =
        structField(kNameList, cat({words({tag(kCount, 0x24), 2, tag(22, 0x24), 2}),
                                    strField(23, "TraceArchPlugin.STM"), strField(23, "x")}));
    // The last string's padding is not part of the struct.
    Bytes trimmed = expected;
    // Here expected is 8 + 16 + 28 + 12 = 64 bytes; dropping the 2 padding bytes after "x" gives
    // 62, and the struct length word at bytes 4 to 7 is rewritten, low byte first, as 62 - 8 = 54.
    trimmed.resize(trimmed.size() - 2);
    const uint32_t len = static_cast<uint32_t>(trimmed.size() - 8);
    for (int i = 0; i < 4; ++i) trimmed[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
    Bytes got = encoded([&](auto& v) { srStringList(v, "name_list", list); });
    // The encoded body is cut to the trimmed size so that only the struct itself is compared.
    got.resize(trimmed.size());
    EXPECT_EQ(got, trimmed);
    EXPECT_EQ(printed([&](auto& v) { srStringList(v, "name_list", list); }),
              "name_list:{count:0x2 data:\"TraceArchPlugin.STM\", \"x\", }");
}

// Each element is a struct field with id 23 whose members are read from their own fields; a member
// whose field is missing decodes as 0 or null, while a default-built ConnectedPluginInfo holds
// 0xFFFFFFFF.
TEST(ServiceRouterProtocol, PluginInfoElementsTakeEveryMemberFromItsField)
{
    const Bytes one = cat({words({tag(kPersistent, 0x21), 1}), strField(kExec, "a.out"),
                           words({tag(kPid, 0x24), 42}), words({tag(kPluginID, 0x24), 7})});
    const Bytes two = words({tag(kPluginID, 0x24), 8});  // no _pid
    Received r(structField(kPluginInfo, cat({words({tag(kCount, 0x24), 2, tag(22, 0x24), 2}),
                                             structField(23, one), structField(23, two)})));
    ConnectedPluginInfoList list;
    STPFieldDecoder decoder(*r.msg, ServiceRouter_dictionary(), r.map);
    srPluginInfoList(decoder, "plugin_info", list);
    ASSERT_EQ(list.count, 2u);
    EXPECT_TRUE(list.data[0]._persistent);
    EXPECT_STREQ(list.data[0]._exec, "a.out");
    EXPECT_EQ(list.data[0]._pid, 42u);
    EXPECT_EQ(list.data[0]._pluginID, 7u);
    EXPECT_EQ(list.data[1]._pid, 0u);
    EXPECT_EQ(list.data[1]._pluginID, 8u);
    // The second element has no _exec field, so its name stays null.
    EXPECT_EQ(list.data[1]._exec, nullptr);
    ConnectedPluginInfoList_free(&list);
    ConnectedPluginInfo fresh;
    EXPECT_EQ(fresh._pid, 0xFFFFFFFFu);
    EXPECT_EQ(fresh._pluginID, 0xFFFFFFFFu);
}

}  // namespace
