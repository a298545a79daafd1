// Protocol support: header flags, the field dictionary, and the visitors'
// byte layouts and transcript forms on a small protocol of its own.
#include "shared/stp_transport/stp_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shared/gen_string.h"
#include "shared/stp_transport/stp_protocol_endpoint.h"
#include "wire_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wire_bytes::cat;
using wire_bytes::words;

// A small protocol: names sort as "Zeta" < "_x" < "count" < "data" < "file"
// < "flag" < "list" < "name".
const STPMessageDesc kReceive[] = {
    {"Alpha", "list:{count:%u4% data:*(count)[%str%] } flag:%u1% ", 0, 0x2},
    {"Beta", "name:%str% file:%fn% | Zeta:%u4% ", 1, 0x11},
};
const STPMessageDesc kSend[] = {
    {"Gamma", "_x:%u8% ", 0, 0x12},
};

// Each id is the field's index in the dictionary, in the byte order given above: uppercase "Zeta"
// sorts before '_', and '_' before the lowercase names.
enum : uint32_t {
    ID_Zeta = 0,
    ID__x = 1,
    ID_count = 2,
    ID_data = 3,
    ID_file = 4,
    ID_flag = 5,
    ID_list = 6,
    ID_name = 7
};

// Built once, on first use, from the two receive descriptions and the one send description.
const STPFieldDictionary& dict()
{
    static const STPFieldDictionary d(kReceive, 2, kSend, 1);
    return d;
}

// Places the field id above the low byte and the type in the low byte, e.g. tag(ID_list, 0x40) =
// 0x640.
uint32_t tag(uint32_t id, uint32_t type)
{
    return (id << 8) | type;
}

// The encoded body runs from the 44-byte header to the write position.
Bytes bodyOf(const STPMessage& m)
{
    return Bytes(static_cast<const uint8_t*>(m.base) + 44, static_cast<const uint8_t*>(m.write));
}

// Puts a body behind an 11-word header whose first two words are the header length 44 and the body
// length.
std::unique_ptr<STPMessage> received(const Bytes& body)
{
    const Bytes packet =
        cat({words({44, static_cast<uint32_t>(body.size()), 0, 0, 0, 0, 15, 0, 0, 0, 0}), body});
    return std::make_unique<STPMessage>(packet.data(), 44u, static_cast<uint32_t>(body.size()));
}

// The fields of Alpha.
struct Alpha {
    uint32_t count = 0;
    char** data = nullptr;
    bool flag = false;
    // Frees each of the first count strings and then the array, so data needs at least count
    // slots.
    ~Alpha()
    {
        for (uint32_t i = 0; data && i < count; ++i) gen_free_hook(data[i]);
        gen_free_hook(data);
    }
    // One description of Alpha's layout serves every visitor (encoder, decoder, printer, spec
    // writer) and must match kReceive[0]'s format.
    template <class V>
    void fields(V& v)
    {
        v.record("list", [&] {
            v.u4("count", count);
            // Names "count" as the field that gives the element count.
            v.strArray("data", "count", count, data);
        });
        v.u1("flag", flag);
    }
};

TEST(STPProtocol, HeaderFlagsMoveAnyTimeDelivery)
{
    // Each pair maps given flags to packet flags: 0x10 becomes 0x20 (0x12 gives 0x22, 0x11 gives
    // 0x21), while flags without 0x10, such as 0x2 and 0x104, are unchanged.
    const uint32_t cases[][2] = {{0x2, 0x2}, {0x12, 0x22}, {0x1, 0x1}, {0x11, 0x21}, {0x104, 0x104}};
    for (const auto& c : cases) EXPECT_EQ(stpPacketFlags(c[0]), c[1]) << std::hex << c[0];
}

TEST(STPProtocol, DictionaryIsEveryNameOnceInByteOrder)
{
    const char* expected[] = {"Zeta", "_x", "count", "data", "file", "flag", "list", "name"};
    // The three descriptions name eight distinct fields, and each is listed once.
    ASSERT_EQ(dict().size(), 8);
    for (int32_t i = 0; i < 8; ++i) EXPECT_STREQ(dict().name(i), expected[i]);
    EXPECT_EQ(dict().indexOf("list"), 6);
    // Lookup is by whole name, so a prefix gives -1, and so does null.
    EXPECT_EQ(dict().indexOf("lis"), -1);
    EXPECT_EQ(dict().indexOf(nullptr), -1);

    // Count names inside *(n) and %dar%(n, ...) are no field names.
    std::vector<std::string> names;
    // Nested record names (e) and fields after the '|' (f) are reported; the count references in
    // *(a) and %dar%(a, ...) are not.
    stpForEachSpecName("a:%u4% b:*(a)[%str%] c:%dar%(a, %u4%) d:{e:{} } | f:%u1% ",
                       [&](const char* n, size_t len) { names.emplace_back(n, len); });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// Lists: the count member, the literal field 22 with the length, one field
// 23 per element; an empty list has no element field.
TEST(STPProtocol, ListLayouts)
{
    struct Case {
        const char* name;
        std::vector<const char*> items;
        Bytes body;
    };
    // In "empty" the record length 16 covers the count and literal-length pairs; in "two" the 36
    // bytes also cover "a" (tag, length 2, one word) and the null element (tag, length 0).
    const Case cases[] = {
        {"empty",
         {},
         words({tag(ID_list, 0x40), 16, tag(ID_count, 0x24), 0, tag(22, 0x24), 0, tag(ID_flag, 0x21), 1})},
        {"two",
         {"a", nullptr},
         words({tag(ID_list, 0x40), 36, tag(ID_count, 0x24), 2, tag(22, 0x24), 2, tag(23, 0x10), 2, 'a',
                tag(23, 0x10), 0, tag(ID_flag, 0x21), 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Alpha a;
        a.count = static_cast<uint32_t>(c.items.size());
        // Allocates one slot more than the items, so even the empty case has an array.
        a.data = static_cast<char**>(gen_alloc_hook(c.items.size() + 1, sizeof(char*)));
        for (size_t i = 0; i < c.items.size(); ++i) a.data[i] = c.items[i] ? gen_strdup(c.items[i]) : nullptr;
        a.flag = true;
        STPMessage m(1, 2, 15, 0, 0, 2, 0, 0);
        STPFieldEncoder enc(m, dict());
        a.fields(enc);
        Bytes want = c.body;
        // The u1 flag takes one byte, but words pads it to a full word, so the three padding bytes
        // are dropped from the expected encoding.
        want.resize(want.size() - 3);  // the flag byte is the last one written
        EXPECT_EQ(bodyOf(m), want);

        // Maps each local field id to itself, as for a peer with the same dictionary; freed after
        // the case.
        int32_t* tags = dict().newIdentityTagMap();
        auto in = received(c.body);
        STPFieldDecoder dec(*in, dict(), tags);
        Alpha back;
        back.fields(dec);
        EXPECT_EQ(back.count, a.count);
        EXPECT_TRUE(back.flag);
        // A null element is read back as null, not as an empty string.
        for (uint32_t i = 0; i < back.count; ++i) {
            if (c.items[i])
                EXPECT_STREQ(back.data[i], c.items[i]);
            else
                EXPECT_EQ(back.data[i], nullptr);
        }
        gen_free_hook(tags);
    }
}

// Hostile lengths: a literal length of 0xFFFFFFFF allocates nothing beyond
// what is there; a count member above the elements is lowered; a boolean
// byte of 2 is true; a peer without the field reads it as absent.
TEST(STPProtocol, HostileCountsAndAbsentFields)
{
    int32_t* tags = dict().newIdentityTagMap();
    {
        // The record claims a count of 1000000 and a literal length of 0xFFFFFFFF but holds one
        // element, "z", and the flag byte is 2.
        auto in = received(words({tag(ID_list, 0x40), 28, tag(ID_count, 0x24), 1000000, tag(22, 0x24),
                                  0xFFFFFFFF, tag(23, 0x10), 2, 'z', tag(ID_flag, 0x21), 2}));
        STPFieldDecoder dec(*in, dict(), tags);
        Alpha a;
        a.fields(dec);
        // The count is lowered to the one element present.
        ASSERT_EQ(a.count, 1u);
        EXPECT_STREQ(a.data[0], "z");
        EXPECT_TRUE(a.flag);
    }
    {
        tags[ID_flag] = -1;  // the peer lacks "flag"
        // The body does hold a flag of 1, but with its tag mapped to -1 it reads as absent and
        // flag stays false; the list is absent too.
        auto in = received(words({tag(ID_flag, 0x21), 1}));
        STPFieldDecoder dec(*in, dict(), tags);
        Alpha a;
        a.fields(dec);
        EXPECT_FALSE(a.flag);
        EXPECT_EQ(a.count, 0u);
        EXPECT_EQ(a.data, nullptr);
    }
    gen_free_hook(tags);
}

// A file name goes out as its full path; null stays null.
TEST(STPProtocol, FileNamesGoOutAbsolute)
{
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The encoder is expected to make a relative name absolute against the working directory.
    const std::string relative = std::string(cwd) + "/sub/f.txt";
    const char* home = gen_gethomedir();
    struct Case {
        const char* in;
        const char* expect;
    };
    const Case cases[] = {{"~", home}, {"sub/f.txt", relative.c_str()}, {nullptr, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "null");
        if (c.in && !c.expect) continue;  // no home directory known here
        STPMessage m(1, 2, 15, 0, 0, 2, 0, 0);
        STPFieldEncoder enc(m, dict());
        char* name = const_cast<char*>(c.in);
        enc.fn("file", name);
        auto in = received(bodyOf(m));
        // Reads the field back by its id; the caller frees the returned copy with gen_free_hook.
        char* got = in->binGetStr(ID_file);
        if (c.expect)
            EXPECT_STREQ(got, c.expect);
        else
            EXPECT_EQ(got, nullptr);
        gen_free_hook(got);
    }
}

TEST(STPProtocol, TranscriptForms)
{
    Alpha a;
    a.count = 2;
    a.data = static_cast<char**>(gen_alloc_hook(2, sizeof(char*)));
    a.data[0] = gen_strdup("a");
    a.data[1] = gen_strdup("b");
    STPLog log;
    STPFieldPrinter p(log);
    a.fields(p);
    uint64_t big = 0x100000002ULL;
    p.u8("_x", big);
    // Numbers print in hex, string arrays as quoted items each followed by ", ", and fields are
    // separated by ", "; the full 64-bit value shows as 0x100000002.
    EXPECT_STREQ(log.text(), "list:{count:0x2 data:\"a\", \"b\", }, flag:0x0, _x:0x100000002");
}

TEST(STPProtocol, SpecWriterRebuildsTheSpec)
{
    Alpha a;
    STPSpecWriter w;
    a.fields(w);
    // Rebuilding the exact format string from fields() keeps the visitor layout and the
    // description in step.
    EXPECT_EQ(w.text, kReceive[0].format);
}

// ---- Text bodies ------------------------------------------------------------

// A value record of a text protocol: {_group, _name, _value}.
struct Value {
    char* group = nullptr;
    char* name = nullptr;
    int32_t value = 0;
    // Frees both strings; a field that was never set stays null.
    ~Value()
    {
        gen_free_hook(group);
        gen_free_hook(name);
    }
    template <class V>
    void fields(V& v)
    {
        v.str("_group", group);
        v.str("_name", name);
        v.num("_value", value);
    }
};

struct ValueArray {
    uint32_t count = 0;
    Value* info = nullptr;
    ~ValueArray() { delete[] info; }
    template <class V>
    void fields(V& v)
    {
        v.num("_count", count);
        // recordArray gets the elements from the allocator lambda for n of them and then visits
        // each one; ~ValueArray frees them with delete[].
        v.recordArray(
            "_info", "_count", count, info, [](uint32_t n) { return new Value[n]; },
            [&](Value& e) { e.fields(v); });
    }
};

std::string bodyText(const STPMessage& m)
{
    return std::string(reinterpret_cast<const char*>(m.base) + 44, reinterpret_cast<const char*>(m.write));
}

TEST(STPProtocol, TextRecordBodyAndBack)
{
    Value out;
    out.group = gen_strdup("G");
    out.name = gen_strdup("N");
    out.value = 1;
    STPMessage m(1, 2, 14, 0, 0, 2, 0, 0);
    // A text body starts with the message name as its first token.
    m.asciiPutToken("ChangeBoolValue");
    STPAsciiEncoder enc(m);
    enc.record("info", [&] { out.fields(enc); });
    // Strings are quoted, numbers are in hex, and the record ends with two spaces before its
    // closing brace.
    EXPECT_EQ(bodyText(m), "ChangeBoolValue info:{ _group:\"G\" _name:\"N\" _value:0x1  } ");

    struct Case {
        const char* text;
        int32_t value;
        const char* group;
    };
    // The second row omits _name and has a null group, and 0xffffffff reads as -1; the third row's
    // record is named "other", so nothing is read and value stays 0.
    const Case cases[] = {
        {"SetBoolValue info:{ _group:\"G\" _name:\"N\" _value:0x2  } ", 2, "G"},
        {"SetInt32Value info:{ _group:null _value:0xffffffff  } ", -1, nullptr},
        {"SetInt32Value other:{ _value:0x1 } ", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<STPMessage> in(STPMessage::asciiFromText(c.text));
        int32_t length = 0;
        (void)in->asciiGetToken(&length);
        STPAsciiDecoder dec(*in);
        Value v;
        dec.record("info", [&] { v.fields(dec); });
        EXPECT_EQ(v.value, c.value);
        if (c.group)
            EXPECT_STREQ(v.group, c.group);
        else
            EXPECT_EQ(v.group, nullptr);
        bool truth = false;
        // Parsed again because the first decoder has consumed in; num into a bool gives true for
        // any nonzero value (-1 and 2 both give true).
        std::unique_ptr<STPMessage> again(STPMessage::asciiFromText(c.text));
        (void)again->asciiGetToken(&length);
        STPAsciiDecoder dec2(*again);
        dec2.record("info", [&] { dec2.num("_value", truth); });
        EXPECT_EQ(truth, c.value != 0);
    }
}

// An array keeps the elements present; its count member is lowered to
// them; a string list holds what its array holds.
TEST(STPProtocol, TextArraysAndStringLists)
{
    // _count says 5 and the array header says 2, yet one element is present; the list header says
    // 3 and holds two items.
    std::unique_ptr<STPMessage> in(STPMessage::asciiFromText(
        "Changes a:{ _count:0x5 _info:(0x2)[ { _group:\"G\" _name:\"x\" _value:0x1  } ] } "
        "l:(0x3)[ \"a\" null ] "));
    int32_t length = 0;
    (void)in->asciiGetToken(&length);
    STPAsciiDecoder dec(*in);
    ValueArray a;
    dec.record("a", [&] { a.fields(dec); });
    ASSERT_EQ(a.count, 1u);
    EXPECT_STREQ(a.info[0].name, "x");
    std::vector<std::string> list;
    // When decoding, the count 0 and the index lambda go unused; each string, or null, is handed
    // to the callback, which frees it.
    dec.strList(
        "l", 0, [](uint32_t) { return ""; },
        [&](char* s) {
            list.push_back(s ? s : "<null>");
            gen_free_hook(s);
        });
    EXPECT_EQ(list, (std::vector<std::string>{"a", "<null>"}));

    STPLog log;
    STPFieldPrinter p(log);
    p.record("a", [&] { a.fields(p); });
    const char* items[] = {"a", "b"};
    p.strList(
        "_value", 2, [&](uint32_t i) { return items[i]; }, [](char*) {});
    EXPECT_STREQ(log.text(),
                 "a:{_count:0x1 _info:{_group:\"G\" _name:\"x\" _value:0x1}, }, _value:[ \"a\" \"b\"  ]");

    STPMessage m(1, 2, 14, 0, 0, 2, 0, 0);
    STPAsciiEncoder enc(m);
    enc.strList(
        "_value", 2, [&](uint32_t i) { return items[i]; }, [](char*) {});
    // The encoder writes the count in hex before the items.
    EXPECT_EQ(bodyText(m), "_value:(0x2 )[ \"a\" \"b\"  ] ");
}

// A text-protocol endpoint on the common base: the first token names the
// message; an id outside the table is dropped without a record.
const STPMessageDesc kTextReceive[] = {
    {"SetBoolValue", "info:{_group:%str% _name:%str% _value:%num% } ", 0, 0x2},
};

class TextEndpoint : public STPProtocolEndpoint {
public:
    // Installs only a receive table of one description; there is no send table.
    TextEndpoint() { installProtocol("WhiteBoard", "client", "1", nullptr, kTextReceive, 1, nullptr, 0); }
    void receiveAsciiMessage(STPMessage* message, STPMessage*, int32_t id) override
    {
        // An id of -1 is resolved from the first token ("SetBoolValue" gives 0); an unknown name,
        // or an id such as 1 outside the one-entry table, gives a negative id, and the message is
        // dropped without a log record.
        id = asciiMessageId(message, id);
        if (id < 0) return;
        Value v;
        // Decodes the fields with the first lambda, then runs the second as the handler; each
        // dispatch writes one log record.
        dispatchAscii(
            message, id, [&](auto& visitor) { visitor.record("info", [&] { v.fields(visitor); }); },
            [&] { seen.push_back(std::string(v.name ? v.name : "") + "=" + std::to_string(v.value)); });
    }
    std::vector<std::string> seen;
};

class RecordLog : public STPLog {
public:
    std::vector<std::string> records;
    // Keeps each log write as its own record, so a test can count dispatches and compare the text.
    void write(const char* text) override { records.emplace_back(text); }
};

TEST(STPProtocol, TextDispatchByFirstToken)
{
    auto* ep = new TextEndpoint;
    RecordLog log;
    ep->setLog(&log);
    struct Case {
        const char* text;
        int32_t id;
        bool dispatched;
    };
    const Case cases[] = {
        {"SetBoolValue info:{ _group:\"G\" _name:\"N\" _value:0x1  } ", -1, true},
        {"SetBoolValue info:{ _group:\"G\" _name:\"M\" _value:0x0  } ", 0, true},
        {"NoSuchMessage info:{ _value:0x1  } ", -1, false},
        {"SetBoolValue info:{ _value:0x1  } ", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ep->seen.clear();
        log.records.clear();
        std::unique_ptr<STPMessage> m(STPMessage::asciiFromText(c.text));
        ep->receiveAsciiMessage(m.get(), nullptr, c.id);
        EXPECT_EQ(ep->seen.size(), c.dispatched ? 1u : 0u);
        EXPECT_EQ(log.records.size(), c.dispatched ? 1u : 0u);
    }
    std::unique_ptr<STPMessage> m(
        STPMessage::asciiFromText("SetBoolValue info:{ _group:\"G\" _name:\"N\" _value:0x1  } "));
    ep->receiveAsciiMessage(m.get(), nullptr, -1);
    ASSERT_FALSE(log.records.empty());
    // The record is "RECV: ", the message name, ": " and the printed fields, ended by a newline.
    EXPECT_EQ(log.records.back(), "RECV: SetBoolValue: info:{_group:\"G\" _name:\"N\" _value:0x1}\n");
    EXPECT_EQ(ep->seen.back(), "N=1");
    // The endpoint was made with new and is let go through release.
    ep->release();
}

}  // namespace
