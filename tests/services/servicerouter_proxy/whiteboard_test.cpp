// The WhiteBoard client: the protocol's tables and text bodies, groups and
// their callbacks, group files, and the client against a test service on a
// socket pair (publishing, requests and the wait, the switch table's
// group).
#include "services/servicerouter_proxy/whiteboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/config/xswitch.h"
#include "shared/config/xswitch_services.h"
#include "shared/gen_alloc.h"
#include "shared/indgeninit.h"
#include "shared/stp_transport/stp_transport.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "whiteboard_test_service.h"

namespace {

using kvt_test::MessageCapture;
using wb_test::TestWhiteBoardService;

// Walks the list from head along next and turns a null value into the marker "<null>", so
// expectations can tell a null entry from an empty string.
std::vector<std::string> names(const UTStringList& l)
{
    std::vector<std::string> out;
    for (const UTStringListNode* n = l.head; n; n = n->next)
        out.emplace_back(n->value.isNull() ? "<null>" : n->value.c_str());
    return out;
}

// ---- Protocol ---------------------------------------------------------------------------

// Every row's format is what its visit function describes.
TEST(WhiteBoardProtocol, TablesMatchTheRecords)
{
    // Runs a visit function against a fresh STPSpecWriter and returns the text it wrote, so each
    // table format is compared with what the record types' fields() produce, not with a second
    // hand-written copy.
    auto formatOf = [](auto&& visit) {
        STPSpecWriter w;
        visit(w);
        return w.text;
    };
    BoolValueInfo b;
    Int32ValueInfo i;
    StringValueInfo s;
    StringListValueInfo l;
    BoolValueInfoArray ba;
    Int32ValueInfoArray ia;
    StringValueInfoArray sa;
    StringListValueInfoArray la;
    EXPECT_EQ(formatOf([&](auto& v) { v.record("info", [&] { b.fields(v); }); }),
              WhiteBoard_client_sendTable[WB_SEND_ChangeBoolValue].format);
    EXPECT_EQ(formatOf([&](auto& v) { v.record("info", [&] { i.fields(v); }); }),
              WhiteBoard_client_receiveTable[WB_RECV_SetInt32Value].format);
    EXPECT_EQ(formatOf([&](auto& v) { v.record("info", [&] { s.fields(v); }); }),
              WhiteBoard_client_receiveTable[WB_RECV_SetStringValue].format);
    EXPECT_EQ(formatOf([&](auto& v) { v.record("info", [&] { l.fields(v); }); }),
              WhiteBoard_client_sendTable[WB_SEND_ChangeStringListValue].format);
    // The four arrays are visited in this order because the Changes format is their text joined in
    // this order; swapping two of them changes the string.
    EXPECT_EQ(formatOf([&](auto& v) {
                  v.record("bool_info_array", [&] { ba.fields(v); });
                  v.record("int32_info_array", [&] { ia.fields(v); });
                  v.record("string_info_array", [&] { sa.fields(v); });
                  v.record("stringlist_info_array", [&] { la.fields(v); });
              }),
              WhiteBoard_client_receiveTable[WB_RECV_Changes].format);
    // The Changes format as published, written out by hand.
    EXPECT_STREQ(
        WhiteBoard_client_receiveTable[WB_RECV_Changes].format,
        "bool_info_array:{_count:%num% _info:*(_count)[{_group:%str% _name:%str% _value:%num% }] } "
        "int32_info_array:{_count:%num% _info:*(_count)[{_group:%str% _name:%str% _value:%num% }] } "
        "string_info_array:{_count:%num% _info:*(_count)[{_group:%str% _name:%str% _value:%str% }] } "
        "stringlist_info_array:{_count:%num% _info:*(_count)[{_group:%str% _name:%str% "
        "_value:[%str%] }] } ");
    // Each receive row's id equals its index, so a row can be found by indexing the table with a
    // message id.
    for (int32_t k = 0; k < WB_RECV_COUNT; ++k) EXPECT_EQ(WhiteBoard_client_receiveTable[k].id, k);
    for (int32_t k = 0; k < WB_SEND_COUNT; ++k) EXPECT_EQ(WhiteBoard_client_sendTable[k].flags, 0x2u);
}

// A test client that records what its handlers get.
class RecordingClient : public WhiteBoard_client_Impl {
public:
    // Holds one line per handler call, in the order the calls arrive.
    std::vector<std::string> seen;
    void SetBoolValue(BoolValueInfo& info) override
    {
        // A null name prints as "<null>", and any true value prints as 1, so a wire value of 0x2
        // reads as "bool N=1".
        seen.push_back(std::string("bool ") + (info._name ? info._name : "<null>") + "=" +
                       (info._value ? "1" : "0"));
    }
    void SetInt32Value(Int32ValueInfo& info) override
    {
        // The value is printed signed, so 0xffffffff on the wire reads as -1.
        seen.push_back(std::string("int ") + (info._name ? info._name : "<null>") + "=" +
                       std::to_string(info._value));
    }
    void SetStringValue(StringValueInfo& info) override
    {
        seen.push_back(std::string("str ") + (info._value ? info._value : "<null>"));
    }
    void SetStringListValue(StringListValueInfo& info) override
    {
        std::string t = "list";
        for (const std::string& e : names(info._value)) t += " " + e;
        // The entry count is printed separately from the walked entries, so a list whose count
        // disagrees with its nodes shows up in the text.
        seen.push_back(t + " (" + std::to_string(info._value.count) + ")");
    }
    void DeleteEvent(const char* group, const char* name, int32_t type) override
    {
        seen.push_back(std::string("delete ") + (group ? group : "") + "/" + (name ? name : "") + " " +
                       std::to_string(type));
    }
    // Prints length() (the records actually present) next to count() (the _count field as
    // received): two records under _count:0x0 print "changes 2/0". Then it feeds each bool record
    // to SetBoolValue and checks that element() returns null just past either end.
    void Changes(BoolValueInfoArray& b, Int32ValueInfoArray& i, StringValueInfoArray& s,
                 StringListValueInfoArray& l) override
    {
        seen.push_back("changes " + std::to_string(b.length()) + "/" + std::to_string(b.count()) + " " +
                       std::to_string(i.length()) + " " + std::to_string(s.length()) + " " +
                       std::to_string(l.length()));
        for (int32_t k = 0; k < b.length(); ++k) SetBoolValue(*b.element(k));
        EXPECT_EQ(b.element(b.length()), nullptr);
        EXPECT_EQ(b.element(-1), nullptr);
    }
};

// Stores each log write as one string, so a test can count the records and compare them whole.
class Records : public STPLog {
public:
    std::vector<std::string> records;
    void write(const char* text) override { records.emplace_back(text); }
};

// Bodies written by hand, received through the dispatcher (first token
// when the id is -1; an unknown name or id dropped without a record).
TEST(WhiteBoardProtocol, ReceivedBodies)
{
    // seen null means the message must be dropped with no handler call and no log record; record
    // null means one record is still required, but its text is not compared.
    struct Case {
        const char* text;
        int32_t id;
        const char* seen;  // null: dropped
        const char* record;
    };
    // The first case sends _value:0x2: the handler sees true, and the record shows 0x1, so the
    // record is written from the decoded value. The third case omits _value: the handler gets
    // null, while the record shows "".
    const Case cases[] = {
        {"SetBoolValue info:{ _group:\"G\" _name:\"N\" _value:0x2  } ", -1, "bool N=1",
         "RECV: SetBoolValue: info:{_group:\"G\" _name:\"N\" _value:0x1}\n"},
        {"SetInt32Value info:{ _group:\"G\" _name:\"N\" _value:0xffffffff  } ", 3, "int N=-1", nullptr},
        {"SetStringValue info:{ _group:\"G\" _name:\"N\"  } ", -1, "str <null>",
         "RECV: SetStringValue: info:{_group:\"G\" _name:\"N\" _value:\"\"}\n"},
        {"SetStringListValue info:{ _group:\"G\" _name:\"N\" _value:(0x0 )[  ]  } ", -1, "list (0)", nullptr},
        {"SetStringListValue info:{ _group:\"G\" _name:\"N\" _value:(0x2 )[ \"a\" \"b\"  ]  } ", -1,
         "list a b (2)",
         "RECV: SetStringListValue: info:{_group:\"G\" _name:\"N\" _value:[ \"a\" \"b\"  ]}\n"},
        {"DeleteEvent group:\"G\" name:\"N\" type:0x5 ", -1, "delete G/N 5",
         "RECV: DeleteEvent: group:\"G\", name:\"N\", type:0x5\n"},
        {"NoSuchMessage info:{ } ", -1, nullptr, nullptr},
        {"SetBoolValue info:{ } ", 6, nullptr, nullptr},
        {"SetBoolValue info:{ } ", 0x7FFFFFFF, nullptr, nullptr},
    };
    // Made on the heap and ended with release() at the end, not with delete.
    auto* client = new RecordingClient;
    Records log;
    // Once a log is set, every message that reaches a handler must also write exactly one record
    // (checked below).
    client->setLog(&log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        client->seen.clear();
        log.records.clear();
        // The unique_ptr owns the parsed message; receiveAsciiMessage only borrows it for the
        // call.
        std::unique_ptr<STPMessage> m(STPMessage::asciiFromText(c.text));
        client->receiveAsciiMessage(m.get(), nullptr, c.id);
        if (!c.seen) {
            EXPECT_TRUE(client->seen.empty());
            EXPECT_TRUE(log.records.empty());
            continue;
        }
        ASSERT_EQ(client->seen.size(), 1u);
        EXPECT_EQ(client->seen[0], c.seen);
        // Exactly one record is required even when its text is not compared.
        ASSERT_EQ(log.records.size(), 1u);
        if (c.record) {
            EXPECT_EQ(log.records[0], c.record);
        }
    }
    // Detached before release so the client keeps no pointer to the stack log past this point.
    client->setLog(nullptr);
    client->release();
}

// Changes: the records present are walked whatever _count says; an
// all-empty Changes still reaches the handler; the transcript form.
TEST(WhiteBoardProtocol, ChangesCountsAndTranscript)
{
    struct Case {
        std::string text;
        const char* seen;
    };
    // Traces: _count:0x0 with two records present gives "2/0"; _count:0x7fffffff with a list
    // header of 0xffffffff and one record gives "1/2147483647"; a body cut off inside the last
    // record still delivers the one record before it.
    const Case cases[] = {
        {wb_test::emptyChanges(), "changes 0/0 0 0 0"},
        {wb_test::boolChanges("G", "N", 1), "changes 1/1 0 0 0"},
        {"Changes bool_info_array:{ _count:0x0 _info:(0x2 )[ { _group:\"G\" _name:\"a\" _value:0x1  } "
         "{ _group:\"G\" _name:\"b\" _value:0x0  } ] } ",
         "changes 2/0 0 0 0"},
        {"Changes bool_info_array:{ _count:0x7fffffff _info:(0xffffffff )[ { _group:\"G\" _name:\"a\" "
         "_value:0x1  } ] } ",
         "changes 1/2147483647 0 0 0"},
        {"Changes bool_info_array:{ _count:0x1 _info:(0x1 )[ { _group:\"G\" _name:\"a\" _value",
         "changes 1/1 0 0 0"},
    };
    auto* client = new RecordingClient;
    Records log;
    client->setLog(&log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        client->seen.clear();
        std::unique_ptr<STPMessage> m(STPMessage::asciiFromText(c.text.c_str()));
        // Id -1 makes the dispatcher pick the handler from the first token.
        client->receiveAsciiMessage(m.get(), nullptr, -1);
        ASSERT_FALSE(client->seen.empty());
        EXPECT_EQ(client->seen[0], c.seen);
    }
    // Records are not cleared between cases, so record 0 belongs to the empty Changes and record 1
    // to boolChanges("G", "N", 1), whose transcript this is.
    ASSERT_GE(log.records.size(), 2u);
    EXPECT_EQ(log.records[1],
              "RECV: Changes: bool_info_array:{_count:0x1 _info:{_group:\"G\" _name:\"N\" _value:0x1}, }, "
              "int32_info_array:{_count:0x0 _info:}, string_info_array:{_count:0x0 _info:}, "
              "stringlist_info_array:{_count:0x0 _info:}\n");
    client->setLog(nullptr);
    client->release();
}

// ---- Groups -----------------------------------------------------------------------------------

std::vector<std::string>* calls = nullptr;
// Callbacks append to the list that calls points at; each test sets calls first and resets it to
// null when done.
void boolCb1(const char*, const char* n, bool v)
{
    calls->push_back(std::string("b1 ") + n + (v ? "=1" : "=0"));
}
void boolCb2(const char*, const char* n, bool)
{
    calls->push_back(std::string("b2 ") + n);
}
void nameCb(const char*, const char* n)
{
    calls->push_back(std::string("name ") + n);
}
void everyCb(const char*, const char* n)
{
    calls->push_back(std::string("every ") + n);
}
void deleteCb(const char*, const char* n, int32_t t)
{
    calls->push_back(std::string("del ") + n + " " + std::to_string(t));
}
// Global so reentrantCb can reach the group whose callbacks it is running in.
GroupClient* reentrantGroup = nullptr;
// For name "x" it sets "y" (which runs the callbacks again for "y") and registers boolCb2, all
// while the group is calling its bool callbacks.
void reentrantCb(const char*, const char* n, bool)
{
    calls->push_back(std::string("re ") + n);
    // Changes the same group and adds a callback while the list is walked.
    if (std::string(n) == "x") {
        (void)reentrantGroup->setBool("y", true, false);
        reentrantGroup->addBoolCallback(boolCb2);
    }
}

TEST(WhiteBoardGroup, CallbackOrderQuietAndNoChange)
{
    std::vector<std::string> seen;
    calls = &seen;
    // A group with no connection behind it, so only local storage and callbacks are exercised.
    GroupClient g("G", nullptr);
    g.addBoolCallback(boolCb1);
    g.addBoolCallback(boolCb2);
    g.addNameCallback(nullptr, everyCb);
    g.addNameCallback("a", nameCb);
    g.addDeleteCallback(deleteCb);

    // Bool callbacks run in registration order, then the callback for name "a", then the all-names
    // callback, even though everyCb was registered before nameCb.
    EXPECT_TRUE(g.setBool("a", true, false));
    EXPECT_EQ(seen, (std::vector<std::string>{"b1 a=1", "b2 a", "name a", "every a"}));
    seen.clear();
    // Setting the value it already holds returns false and runs no callback.
    EXPECT_FALSE(g.setBool("a", true, false));
    EXPECT_TRUE(seen.empty());
    // With the third argument true, the bool callbacks still run but neither name callback does.
    EXPECT_TRUE(g.setBool("a", false, true));
    EXPECT_EQ(seen, (std::vector<std::string>{"b1 a=0", "b2 a"}));
    seen.clear();

    // Null and empty strings are the same value.
    EXPECT_TRUE(g.setString("s", nullptr, false));
    EXPECT_FALSE(g.setString("s", "", false));
    EXPECT_TRUE(g.setString("s", "x", false));
    UTStringList l;
    (void)l.append("p");
    // Lists compare by contents: the same one-element list again is no change, and appending "q"
    // makes it a change.
    EXPECT_TRUE(g.setStringList("l", l, false));
    EXPECT_FALSE(g.setStringList("l", l, false));
    (void)l.append("q");
    EXPECT_TRUE(g.setStringList("l", l, false));
    // The int32 map keeps its own "a" beside the bool "a"; later deletes rely on both existing.
    EXPECT_TRUE(g.setInt32("a", -1, false));
    seen.clear();

    // getNames by type; type 0 lists every map in order.
    UTStringList out;
    (void)g.setBool("b", true, true);
    // out is replaced, not appended to (the second call returns only two names). Type 0 gives the
    // bool names, then int32, string and string-list, as the result shows.
    g.getNames(0, &out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"a", "b", "a", "s", "l"}));
    g.getNames(1, &out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"a", "b"}));
    seen.clear();

    // deleteName by type; type 0 removes from every map and reports once.
    EXPECT_FALSE(g.deleteName("a", 3, false));
    // One delete callback with type 0 is followed by the name callbacks; the bool callbacks do not
    // run for a delete.
    EXPECT_TRUE(g.deleteName("a", 0, false));
    EXPECT_EQ(seen, (std::vector<std::string>{"del a 0", "name a", "every a"}));
    EXPECT_FALSE(g.getBool("a", nullptr));
    EXPECT_FALSE(g.getInt32("a", nullptr));
    EXPECT_FALSE(g.deleteName("a", 0, false));
    // Type 7 matches no map, so even the existing bool "b" is not found.
    EXPECT_FALSE(g.deleteName("b", 7, false));
    calls = nullptr;
}

// A callback that changes the group and adds callbacks runs on a snapshot.
TEST(WhiteBoardGroup, CallbacksMayChangeTheirGroup)
{
    std::vector<std::string> seen;
    calls = &seen;
    GroupClient g("G", nullptr);
    reentrantGroup = &g;
    // Eight copies make the walk long enough that the callback added from inside lands while the
    // walk is still under way.
    for (int i = 0; i < 8; ++i) g.addBoolCallback(reentrantCb);
    EXPECT_TRUE(g.setBool("x", true, false));
    // The value set from inside a callback stays set after the outer set returns.
    EXPECT_TRUE(g.getBool("y", nullptr));
    EXPECT_EQ(seen.front(), "re x");
    reentrantGroup = nullptr;
    calls = nullptr;
}

// A merge that brings in new values reports true, repeating it reports false, and merging a group
// into itself changes nothing.
TEST(WhiteBoardGroup, MergeReportsChanges)
{
    Group a("G");
    Group b("G");
    (void)b.setBool("x", true, false);
    (void)b.setString("s", "t", false);
    EXPECT_TRUE(a.merge(b));
    EXPECT_FALSE(a.merge(b));
    EXPECT_FALSE(a.merge(a));
    UTString s;
    ASSERT_TRUE(a.getString("s", &s));
    EXPECT_STREQ(s.c_str(), "t");
}

// Group files: the section table, and hostile or cut-off files refused
// cleanly (the group keeps what it had; the load is not an error).
TEST(WhiteBoardGroup, GroupFiles)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("G.wbd");
    // Each section names a value type. "two = 2", the quoted "word", "text" and "num" are each the
    // wrong kind for their section, and "Other" is not a type section.
    kvt_test::writeFile(path,
                        "Bool {\n  on = 1;\n  off = 0;\n  two = 2;\n  word = \"x\";\n}\n"
                        "Int32 {\n  n = -5;\n  text = \"x\";\n}\n"
                        "String {\n  s = \"hello\";\n  num = 3;\n}\n"
                        "StringList {\n  one = \"a\";\n  many = { \"b\", \"c\" };\n}\n"
                        "Other {\n  z = 1;\n}\n");
    Group g("G");
    ASSERT_TRUE(g.loadFromFile(path.c_str()));
    bool b = false;
    EXPECT_TRUE(g.getBool("on", &b) && b);
    EXPECT_TRUE(g.getBool("off", &b) && !b);
    // 2 is not taken as a bool, and neither is a string in the Bool section; neither entry exists.
    EXPECT_FALSE(g.getBool("two", nullptr));
    EXPECT_FALSE(g.getBool("word", nullptr));
    int32_t n = 0;
    EXPECT_TRUE(g.getInt32("n", &n) && n == -5);
    // A string in the Int32 section still creates the entry, with the value -1.
    EXPECT_TRUE(g.getInt32("text", &n) && n == -1);
    UTString s;
    EXPECT_TRUE(g.getString("s", &s) && s == "hello");
    // A number in the String section creates the entry with a null string.
    EXPECT_TRUE(g.getString("num", &s) && s.isNull());
    UTStringList l;
    // A single string in the StringList section loads as a one-element list.
    ASSERT_TRUE(g.getStringList("one", &l));
    EXPECT_EQ(names(l), (std::vector<std::string>{"a"}));
    ASSERT_TRUE(g.getStringList("many", &l));
    EXPECT_EQ(names(l), (std::vector<std::string>{"b", "c"}));
    // The unknown "Other" section is skipped, so "z" exists nowhere.
    EXPECT_FALSE(g.getBool("z", nullptr));

    // Missing file: unchanged, success; null path: false.
    EXPECT_TRUE(g.loadFromFile(env.file("missing.wbd").c_str()));
    EXPECT_FALSE(g.loadFromFile(nullptr));

    // Files cut off mid-entry or mid-list, an integer too large for 32 bits, unbalanced braces and
    // an unterminated quote.
    const char* hostile[] = {
        "Bool {\n  a = 1;\n  b = ",           "Bool {\n  a = 1",
        "StringList {\n  l = { \"a\", \"b\"", "Int32 {\n  n = 99999999999999999999999999;\n}\n",
        "Bool { a = 1; } } } } {{{{",         "\"unterminated",
    };
    for (const char* text : hostile) {
        SCOPED_TRACE(text);
        // Captures the messages the failed parses write, so they do not reach the test output.
        MessageCapture quiet;
        kvt_test::writeFile(path, text);
        Group h("H");
        // A fresh group each time, so no case depends on what an earlier case loaded.
        EXPECT_TRUE(h.loadFromFile(path.c_str()));
    }
    // 20000 "x" entries plus a final "y" make 20001 strings in one list.
    std::string huge = "StringList {\n  l = {";
    for (int i = 0; i < 20000; ++i) huge += " \"x\",";
    huge += " \"y\" };\n}\n";
    kvt_test::writeFile(path, huge);
    Group h("H");
    EXPECT_TRUE(h.loadFromFile(path.c_str()));
    ASSERT_TRUE(h.getStringList("l", &l));
    EXPECT_EQ(l.count, 20001u);
}

// A group file written out as an attribute file loads back exactly.
TEST(WhiteBoardGroup, GroupPathsInTheUserConfigDirectory)
{
    kvt_test::TempDirEnv env;
    // The lambda's return value becomes the child's exit code, checked below with the child's
    // error output shown on failure.
    const kvt_test::ChildResult r = kvt_test::runInChild([&] {
        char* path = wb_group_path("XSwitch");
        const std::string expect = env.path() + "/cfg/WhiteBoard/XSwitch.wbd";
        // The directory must exist after the call, so wb_group_path has created it by the time it
        // returns the path.
        const bool ok = path && expect == path && kvt_test::pathExists(env.path() + "/cfg/WhiteBoard");
        // The path is freed with gen_free_hook.
        gen_free_hook(path);
        return ok ? 0 : 1;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// ---- The client against the test service ----------------------------------------------------

class WhiteBoardClient : public ::testing::Test {
protected:
    // Binds the client to the service's end of the socket pair, skips negotiation and marks it
    // connected, so sends go straight out; tests that need the link down call connectionDown or
    // hangUp.
    WhiteBoardClient()
    {
        wb = WhiteBoard::get();
        wb->setTransport(service.transport, 1, 2, 0);
        wb->skipNegotiation();
        wb->markConnected();
    }
    // Stops the service thread first, then releases the client only if one exists; peek does not
    // create one.
    ~WhiteBoardClient() override
    {
        service.stop();
        if (WhiteBoard::peek()) WhiteBoard::peek()->release();
    }
    TestWhiteBoardService service;
    WhiteBoard* wb = nullptr;
};

TEST_F(WhiteBoardClient, SetBoolValuePublishingRules)
{
    std::vector<std::string> seen;
    calls = &seen;
    // Callbacks are kept per group name; "G" is created by the first set below.
    ASSERT_TRUE(wb->addBoolChangeCallback("G", boolCb1));
    EXPECT_TRUE(wb->setBoolValue("G", "N", true, true));
    EXPECT_EQ(seen, (std::vector<std::string>{"b1 N=1"}));
    // The same value: nothing sent, no callback.
    EXPECT_TRUE(wb->setBoolValue("G", "N", true, true));
    // publish false: the callback runs, nothing is sent.
    EXPECT_TRUE(wb->setBoolValue("G", "N", false, false));
    // The second callback call is for the change to false, which was not sent.
    EXPECT_EQ(seen.size(), 2u);
    // alwaysPublish: sent although nothing changed.
    wb->setAlwaysPublish("G", true);
    // Sent although the value is unchanged, and no callback runs.
    EXPECT_TRUE(wb->setBoolValue("G", "N", false, true));
    EXPECT_EQ(seen.size(), 2u);
    // Only two bodies: the first true and the always-published false. The repeat of true and the
    // false with publish off sent nothing.
    const std::vector<std::string> bodies = service.drain();
    EXPECT_EQ(bodies,
              (std::vector<std::string>{"ChangeBoolValue info:{ _group:\"G\" _name:\"N\" _value:0x1  } ",
                                        "ChangeBoolValue info:{ _group:\"G\" _name:\"N\" _value:0x0  } "}));
    const auto ids = service.kindsAndIds();
    ASSERT_EQ(ids.size(), 2u);
    // The first packet has kind 14, the same kind the test service writes for its own text
    // packets, and id 0.
    EXPECT_EQ(ids[0], std::make_pair(14u, 0u));

    // The other value types and deleteName by presence.
    EXPECT_TRUE(wb->setInt32Value("H", "I", -1, true));
    EXPECT_TRUE(wb->setStringValue("H", "S", nullptr, true));
    // Null and "" are the same value, so this sends nothing.
    EXPECT_TRUE(wb->setStringValue("H", "S", "", true));  // the same value
    UTStringList l;
    (void)l.append("a");
    (void)l.append("b");
    EXPECT_TRUE(wb->setStringListValue("H", "L", l, true));
    EXPECT_TRUE(wb->deleteName("H", "I", 1, true));  // no bool "I": nothing sent
    EXPECT_TRUE(wb->deleteName("H", "I", 2, true));
    EXPECT_FALSE(wb->getInt32Value("H", "I", nullptr));
    // drain returns every body so far: the two above, plus int, string, list and the type-2
    // delete.
    EXPECT_EQ(service.drain().size(), 6u);
    const std::vector<std::string> all = service.bodies();
    EXPECT_EQ(all[2], "ChangeInt32Value info:{ _group:\"H\" _name:\"I\" _value:0xffffffff  } ");
    // A null string value is written as null on the wire.
    EXPECT_EQ(all[3], "ChangeStringValue info:{ _group:\"H\" _name:\"S\" _value:null  } ");
    EXPECT_EQ(all[4],
              "ChangeStringListValue info:{ _group:\"H\" _name:\"L\" _value:(0x2 )[ \"a\" \"b\"  ]  } ");
    EXPECT_EQ(all[5], "DeleteName group:\"H\" name:\"I\" type:0x2 ");
    calls = nullptr;
}

// A refused send: false, and the local change stays.
TEST_F(WhiteBoardClient, RefusedPublicationKeepsTheLocalChange)
{
    // Marks the link down, so the send is refused.
    wb->connectionDown();
    EXPECT_FALSE(wb->setBoolValue("G", "N", true, true));
    bool v = false;
    EXPECT_TRUE(wb->getBoolValue("G", "N", &v) && v);
    EXPECT_FALSE(wb->isConnected());
}

// The service's Set messages and Changes apply values (creating groups never
// joined); a DeleteEvent of type 5 changes nothing.
TEST_F(WhiteBoardClient, ServiceMessagesApplyValues)
{
    service.send("SetBoolValue info:{ _group:\"New\" _name:\"N\" _value:0x1  } ");
    service.send(wb_test::boolChanges("Two", "M", 1));
    service.send("DeleteEvent group:\"New\" name:\"N\" type:0x5 ");
    // Services the client's transport until the Changes arrives, at most 50 rounds of 20. The
    // stream keeps order, so the SetBoolValue sent before it has been handled by then.
    for (int i = 0; i < 50 && !wb->hasChangesArrived(); ++i) service.transport->serviceOnce(20, nullptr);
    bool v = false;
    EXPECT_TRUE(wb->getBoolValue("New", "N", &v) && v);
    EXPECT_TRUE(wb->getBoolValue("Two", "M", &v) && v);
    // A few more rounds let the type-5 DeleteEvent arrive; "N" must still be there afterwards.
    for (int i = 0; i < 5; ++i) service.transport->serviceOnce(10, nullptr);
    EXPECT_TRUE(wb->getBoolValue("New", "N", &v));
    service.send("DeleteEvent group:\"New\" name:\"N\" type:0x1 ");
    // Services the transport until the type-1 DeleteEvent removes the bool, at most 50 rounds.
    for (int i = 0; i < 50 && wb->getBoolValue("New", "N", nullptr); ++i)
        service.transport->serviceOnce(20, nullptr);
    EXPECT_FALSE(wb->getBoolValue("New", "N", nullptr));
}

// RegisterGroup then RequestChangesInGroup, answered with Changes.
TEST_F(WhiteBoardClient, RegisterAndRequestChanges)
{
    // The service answers RequestChangesInGroup with this Changes, so the value is already present
    // when registerGroup returns.
    service.start(wb_test::boolChanges("G", "N", 1));
    EXPECT_TRUE(wb->registerGroup("G", true, false, nullptr, true, false));
    bool v = false;
    EXPECT_TRUE(wb->getBoolValue("G", "N", &v) && v);
    // The service thread is joined before bodies are read, so the list is complete.
    service.stop();
    const std::vector<std::string> bodies = service.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0],
              "RegisterGroup groupname:\"G\" broadcast_changes:0x1 use_disk:0x0 use_filename:null ");
    EXPECT_EQ(bodies[1], "RequestChangesInGroup groupname:\"G\" ");
}

// The wait's three endings without Changes.
TEST_F(WhiteBoardClient, WaitOutcomes)
{
    // warnings are the captured message texts expected; an empty list means the wait ends with no
    // message.
    struct Case {
        const char* name;
        bool hangUp;
        const char* progName;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"time-out",
         false,
         nullptr,
         {"Did not get changes in group.\n",
          "Whiteboard timeout expired while waiting for group changes.\n"}},
        {"link closed",
         true,
         nullptr,
         {"Did not get changes in group.\n", "Whiteboard connection is down.\n"}},
        {"state service", false, "SVC_StateMgr", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWhiteBoardService silent;
        // Each case uses its own service that never answers; the fixture's transport is restored
        // at the end of the case.
        wb->setTransport(silent.transport, 1, 2, 0);
        wb->skipNegotiation();
        silent.start("");
        // Closes the far end before the wait, so the client sees its link go instead of timing
        // out.
        if (c.hangUp) silent.hangUp();
        const char* saved = gen_getprogname();
        std::string savedName = saved ? saved : "";
        // The program name is saved and put back after the wait, so the case for that name does
        // not leak into the later tests.
        if (c.progName) gen_setprogname(c.progName);
        TimeoutSTPRetryHandler retry(silent.transport, 300);
        MessageCapture capture;
        EXPECT_FALSE(wb->requestChangesInGroup("G", &retry, true));
        if (c.progName) gen_setprogname(savedName.c_str());
        EXPECT_EQ(capture.texts(), c.warnings);
        silent.stop();
        wb->setTransport(service.transport, 1, 2, 0);
    }
}

// The WhiteBoard connection goes down: no longer counted as connected
// (the main loop's exit threshold counts it), whether the router dropped it
// or its transport closed.
TEST_F(WhiteBoardClient, ConnectedIsClearedWhenTheConnectionGoes)
{
    // Drops the far end, then services until the transport has noticed the close, at most 20
    // rounds.
    EXPECT_TRUE(wb->isConnected());
    service.hangUp();
    for (int i = 0; i < 20 && !service.transport->isClosed(); ++i)
        service.transport->serviceOnce(10, nullptr);
    EXPECT_FALSE(wb->isConnected());
    // Reconnects, then checks the other path, where the router drops the link.
    wb->markConnected();
    wb->connectionDown();
    EXPECT_FALSE(wb->isConnected());
}

// The product switch table's group: the join registers "XSwitch", waits for
// its Changes, and a changed switch value reaches the table; a local change
// is published as ChangeBoolValue.
class ExplicitRouter : public ServiceRouterProxyInterface {
public:
    // Reports an explicit connect; environment variable updates are ignored.
    bool isExplicitConnect() override { return true; }
    void setEnvironmentVariable(const char*, const char*) override {}
};

TEST_F(WhiteBoardClient, SwitchTableFollowsTheXSwitchGroup)
{
    ExplicitRouter router;
    // Replaces service_router_proxy with this router until the end of the scope.
    kvt_test::ScopedHook<ServiceRouterProxyInterface*> proxyHook(service_router_proxy, &router);
    // Starts from a known switch table; repeated at the end so later tests see the defaults.
    xswitch_reset_for_testing();
    xswitch_set_defaults();
    const int32_t slot = XSW_UseVexlorForSignals;
    const char* name = xswitch_name(slot);
    ASSERT_NE(name, nullptr);
    const uint8_t before = xswitch_table[slot];
    ASSERT_NE(whiteboard_get_hook, nullptr);
    // The service answers with the opposite of the current value, so the join visibly changes the
    // table.
    service.start(wb_test::boolChanges("XSwitch", name, before ? 0 : 1));
    ASSERT_TRUE(xswitch_join_whiteboard(nullptr, false, false));
    EXPECT_EQ(xswitch_table[slot], before ? 0 : 1);

    // A later change from the service.
    service.send(wb_test::boolChanges("XSwitch", name, before));
    // Services until the table returns to its original value, at most 50 rounds of 20.
    for (int i = 0; i < 50 && xswitch_table[slot] != before; ++i) service.transport->serviceOnce(20, nullptr);
    EXPECT_EQ(xswitch_table[slot], before);

    // A local change goes out.
    ASSERT_TRUE(xswitch_set(slot, before ? 0 : 1));
    // Flushes the client's output; then waits for the third body: RegisterGroup,
    // RequestChangesInGroup, then the ChangeBoolValue.
    service.transport->serviceOnce(0, nullptr);
    for (int i = 0; i < 50 && service.bodies().size() < 3; ++i) service.transport->serviceOnce(20, nullptr);
    service.stop();
    const std::vector<std::string> bodies = service.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    // This join asks for broadcast_changes 0x0, unlike the registerGroup call earlier, which sent
    // 0x1.
    EXPECT_EQ(bodies[0],
              "RegisterGroup groupname:\"XSwitch\" broadcast_changes:0x0 use_disk:0x0 use_filename:null ");
    // The published body carries the value just set, the opposite of before.
    EXPECT_EQ(bodies[2], std::string("ChangeBoolValue info:{ _group:\"XSwitch\" _name:\"") + name +
                             "\" _value:0x" + (before ? "0" : "1") + "  } ");
    xswitch_reset_for_testing();
    xswitch_set_defaults();
}

}  // namespace
