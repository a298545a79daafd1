// Configuration items in JSON form: member order and omission, reading
// rules and round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "support/message_capture.h"

using kvt_test::MessageCapture;

namespace {

// Copies the text from toJSONText into a std::string and frees the original buffer with
// gen_free_hook, so the caller owns nothing. A null result becomes "<null>", which keeps a failed
// write apart from any real JSON.
std::string to_text(const TraceConfigItems& items)
{
    char* t = items.toJSONText();
    std::string s = t ? t : "<null>";
    gen_free_hook(t);
    return s;
}

// Reads a JSON text into a fresh list; the result of fromJSON.
bool read_text(const char* text, TraceConfigItems* items)
{
    UTString error;
    JsValue* v = JsParse(text, error);
    // EXPECT_NE marks a parse failure but does not stop the helper, so fromJSON still runs and its
    // result is still returned.
    EXPECT_NE(v, nullptr) << text;
    const bool ok = items->fromJSON(v);
    // The tests use items that were read after this free, so the list cannot depend on the freed
    // value tree.
    JsValue_Free(v);
    return ok;
}

// Every field an item carries in its JSON form.
std::string fields(const TraceConfigItem& it)
{
    // Maps a null string to "<null>" so that an absent member and an empty one give different
    // output.
    auto s = [](const char* t) { return std::string(t ? t : "<null>"); };
    // Layout: type/scope/three flag digits (hidden, temporary, disabled)/eight strings/choices
    // ending in ';'/ints ending in ','. For example, an item with only type 1 and name "S" gives
    // "1/0/000/S/<null>/<null>/<null>/<null>/<null>/<null>/<null>//".
    std::string out = std::to_string(it.type) + "/" + std::to_string(it.scope) + "/" +
                      std::to_string(it.hidden) + std::to_string(it.temporary) + std::to_string(it.disabled) +
                      "/" + s(it.name) + "/" + s(it.config_name) + "/" + s(it.help_key) + "/" + s(it.parent) +
                      "/" + s(it.requires_name) + "/" + s(it.requires_value) + "/" + s(it.default_value) +
                      "/" + s(it.value) + "/";
    for (int32_t i = 0; i < it.num_choices; ++i) out += s(it.choices[i]) + ";";
    out += "/";
    // Ints are counted by num_choice_ints on their own, because an item read from JSON can have
    // fewer ints than choices.
    for (int32_t i = 0; i < it.num_choice_ints; ++i) out += std::to_string(it.choice_ints[i]) + ",";
    return out;
}

}  // namespace

// Output order is the items array, then gui_label, then help_key. Each item always writes type and
// scope. Flags are written only when true, and null strings are left out.
TEST(TraceConfigItemsJson, MembersAreWrittenInOrderAndOnlyWhenSet)
{
    TraceConfigItems empty;
    // Even an empty list writes gui_label. An unset label is written as the text "(null)".
    EXPECT_EQ(to_text(empty), "{ \"gui_label\" : \"(null)\" }");

    TraceConfigItems items;
    items.setGuiLabel("ETM");
    items.setListHelpKey("k");
    items.addBool("Flag", true, false);
    const char* const choices[] = {"A", "B"};
    // 0xFFFFFFFF must come out as the unsigned 4294967295, not as -1.
    const uint32_t ints[] = {4, 0xFFFFFFFF};
    TraceConfigItem* c = items.addChoice("Pick", 2, choices, "B", ints);
    c->scope = 3;
    c->hidden = 1;
    c->disabled = 1;
    c->config_name = gen_strdup("Stored");
    c->parent = gen_strdup("Group");
    // requires_name is set without requires_value. The expected text shows that requires_value is
    // then still written, as "(null)", while other null strings are left out.
    c->requires_name = gen_strdup("Flag");
    EXPECT_EQ(to_text(items),
              "{ \"items\" : [ "
              "{ \"type\" : 0, \"scope\" : 0, \"name\" : \"Flag\", \"default_value\" : \"On\", \"value\" : "
              "\"On\" }, "
              "{ \"type\" : 3, \"scope\" : 3, \"hidden\" : true, \"disabled\" : true, \"name\" : \"Pick\", "
              "\"config_name\" : \"Stored\", \"parent\" : \"Group\", \"requires_name\" : \"Flag\", "
              "\"requires_value\" : \"(null)\", \"default_value\" : \"B\", \"value\" : \"B\", "
              "\"choices\" : [ \"A\", \"B\" ], \"choice_ints\" : [ 4, 4294967295 ] } ], "
              "\"gui_label\" : \"ETM\", \"help_key\" : \"k\" }");
}

TEST(TraceConfigItemsJson, RoundTripKeepsEveryCarriedField)
{
    TraceConfigItems items;
    items.setGuiLabel("Label");
    items.setConfigFileChildTreeName("Tree");
    // A scope of 0xFFFFFFFF checks that the full 32-bit range survives both paths.
    items.addNum("N", 0x1234, true)->scope = 0xFFFFFFFF;
    items.addItem(TRACE_CONFIG_GROUP, "G", nullptr, false);
    // Embedded quotes and non-ASCII bytes check that escaping on write and unescaping on read
    // match.
    const char* const choices[] = {"x \"quoted\"", "caf\xC3\xA9"};
    TraceConfigItem* c = items.addChoice("C", 2, choices, "x \"quoted\"", nullptr);
    c->help_key = gen_strdup("help");
    c->requires_name = gen_strdup("N");
    c->requires_value = gen_strdup("0x1234");
    // An empty value must come back as "", not as null.
    items.addString("S", "", false);

    // Through the value tree and through the text.
    JsValue* v = items.toJSON();
    TraceConfigItems back;
    ASSERT_TRUE(back.fromJSON(v));
    JsValue_Free(v);
    TraceConfigItems back2;
    char* text = items.toJSONText();
    ASSERT_TRUE(back2.fromJSONText(text));
    gen_free_hook(text);

    // Both paths, the value tree and the text, must give the same complete copy.
    for (const TraceConfigItems* b : {&back, &back2}) {
        EXPECT_TRUE(items.equals(*b));
        ASSERT_EQ(b->count(), items.count());
        // A list that has been read sizes its storage to exactly its item count.
        EXPECT_EQ(b->capacity(), items.count());
        for (int32_t i = 0; i < items.count(); ++i) EXPECT_EQ(fields(*b->item(i)), fields(*items.item(i)));
        EXPECT_STREQ(b->guiLabel(), "Label");
        EXPECT_STREQ(b->configFileChildTreeName(), "Tree");
        // An unset help key stays null after the round trip and does not become a "(null)" string.
        EXPECT_EQ(b->helpKey(), nullptr);
    }
}

TEST(TraceConfigItemsJson, ReadingRules)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        std::string first;  // fields of the first item read, "" for none
    };
    // Even when reading fails, the items already read stay in the list, and `first` records them.
    // Worked case: type 4294967298 is 2^32 + 2, so keeping 32 bits gives 2. A group drops value
    // and default. A mistyped optional, such as disabled:1 or parent:7, is skipped without
    // failing. A non-object item leaves a blank item at index 0.
    const std::vector<Case> cases = {
        {"labels only", R"({"gui_label":"L"})", true, ""},
        {"no label", R"({"items":[]})", false, ""},
        {"label not a string", R"({"gui_label":1})", false, ""},
        {"minimal item", R"({"items":[{"type":1,"name":"S"}],"gui_label":"L"})", true,
         "1/0/000/S/<null>/<null>/<null>/<null>/<null>/<null>/<null>//"},
        {"no name", R"({"items":[{"type":1,"value":"v"}],"gui_label":"L"})", false,
         "1/0/000/<null>/<null>/<null>/<null>/<null>/<null>/<null>/v//"},
        {"no type", R"({"items":[{"name":"S","scope":5}],"gui_label":"L"})", false,
         "0/5/000/S/<null>/<null>/<null>/<null>/<null>/<null>/<null>//"},
        {"type taken as 32 bits", R"({"items":[{"type":4294967298,"name":"S"}],"gui_label":"L"})", true,
         "2/0/000/S/<null>/<null>/<null>/<null>/<null>/<null>/<null>//"},
        {"requirement without value",
         R"({"items":[{"type":0,"name":"B","requires_name":"X"}],"gui_label":"L"})", false,
         "0/0/000/B/<null>/<null>/<null>/X/<null>/<null>/<null>//"},
        {"group has no value",
         R"({"items":[{"type":4,"name":"G","value":"v","default_value":"d"}],"gui_label":"L"})", true,
         "4/0/000/G/<null>/<null>/<null>/<null>/<null>/<null>/<null>//"},
        {"flags and mistyped optionals",
         R"({"items":[{"type":0,"name":"B","hidden":true,"temporary":false,"disabled":1,"parent":7}],"gui_label":"L"})",
         true, "0/0/100/B/<null>/<null>/<null>/<null>/<null>/<null>/<null>//"},
        {"choices not all strings", R"({"items":[{"type":3,"name":"C","choices":["a",1]}],"gui_label":"L"})",
         false, "3/0/000/C/<null>/<null>/<null>/<null>/<null>/<null>/<null>//"},
        {"choices not an array", R"({"items":[{"type":3,"name":"C","choices":"a"}],"gui_label":"L"})", false,
         "3/0/000/C/<null>/<null>/<null>/<null>/<null>/<null>/<null>//"},
        {"ints not integers",
         R"({"items":[{"type":3,"name":"C","choices":["a"],"choice_ints":[true]}],"gui_label":"L"})", false,
         "3/0/000/C/<null>/<null>/<null>/<null>/<null>/<null>/<null>/a;/"},
        {"items not an array", R"({"items":{},"gui_label":"L"})", false, ""},
        {"item not an object", R"({"items":[1,{"type":0,"name":"B"}],"gui_label":"L"})", false,
         "0/0/000/<null>/<null>/<null>/<null>/<null>/<null>/<null>/<null>//"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceConfigItems items;
        // Each case reads into a new list, so items from one case never carry over to the next.
        EXPECT_EQ(read_text(c.text, &items), c.ok);
        EXPECT_EQ(items.count() ? fields(*items.item(0)) : "", c.first);
    }
}

TEST(TraceConfigItemsJson, ShortChoiceIntsAndNamelessItemsAreSafeToUse)
{
    TraceConfigItems items;
    // The first item has three choices but only one int, as an item from outside may.
    ASSERT_TRUE(read_text(
        R"({"items":[{"type":3,"name":"Trace Sink","choices":["A","B","C"],"choice_ints":[9],"value":"C"},)"
        R"({"type":2,"name":"N"}],"gui_label":"L"})",
        &items));
    // The value "C" is at index 2, which has no int, so the index itself, 2, is returned.
    EXPECT_EQ(items.getChoiceInt("Trace Sink"), 2u);
    // 9 is the int of "A", so "A" is selected and getChoiceInt reads 9.
    EXPECT_TRUE(items.setChoiceByInt("Trace Sink", 9));
    EXPECT_EQ(items.getChoiceInt("Trace Sink"), 9u);
    EXPECT_EQ(items.getNum("N"), 0u);  // a Num item without a value

    TraceConfigItems nameless;
    // An item without a name fails the read but stays in the list.
    EXPECT_FALSE(read_text(R"({"items":[{"type":2,"value":"5"}],"gui_label":"L"})", &nameless));
    EXPECT_EQ(nameless.findItem("x"), nullptr);
    EXPECT_EQ(nameless.getNum(nullptr), 5u);  // a null name matches the nameless item
    TraceConfigItems copy(nameless);
    // Merge finds the nameless item by its null name and replaces it, so the count stays at 1.
    copy.merge(nameless);
    EXPECT_EQ(copy.count(), 1);
    MessageCapture cap;
    copy.addCopy(nameless.item(0));
    // For a null name, the duplicate warning shows an empty name, "".
    EXPECT_EQ(cap.texts(),
              std::vector<std::string>{"TraceConfigItems::addItem: there is already an item named \"\"."});
}

TEST(TraceConfigItemsJson, TextReadingClearsFirstAndReportsParseErrors)
{
    TraceConfigItems items;
    items.addBool("Old", true, false);
    items.setGuiLabel("Old");
    MessageCapture cap;
    // The list is cleared before parsing, so a malformed text still removes the old item and
    // label. The parse failure is reported once.
    EXPECT_FALSE(items.fromJSONText("{\"gui_label\": }"));
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"TraceConfigItems JsParse error"});
    EXPECT_EQ(items.count(), 0);
    EXPECT_EQ(items.guiLabel(), nullptr);
    // A null text is refused.
    EXPECT_FALSE(items.fromJSONText(nullptr));

    ASSERT_TRUE(items.fromJSONText("{\"gui_label\":\"New\"}"));
    EXPECT_STREQ(items.guiLabel(), "New");

    // fromJSON itself does not clear: a list that already has items is refused.
    items.addBool("B", true, false);
    // Unlike fromJSONText, fromJSON does not clear the list first. On a non-empty list it returns
    // false and keeps the existing item.
    EXPECT_FALSE(read_text(R"({"items":[{"type":0,"name":"X"}],"gui_label":"L"})", &items));
    EXPECT_EQ(items.count(), 1);
}
