// Configuration items: look-up, reading, adding, setting, per-core forms,
// comparison, numeric text and descriptor tables.
#include "dbserv/trace/traceconfigitems.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "shared/config/xswitch.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/varne.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "support/varne_reader.h"

using kvt_test::MessageCapture;

namespace {

// In kFastSlowInts, Fast maps to 7 and Slow to 9. Tests that pass nullptr for ints use the indexes
// 0 and 1 instead.
const char* const kFastSlow[] = {"Fast", "Slow"};
const uint32_t kFastSlowInts[] = {7, 9};

// Makes null printable for SCOPED_TRACE and lets null and text be compared as strings.
std::string text_or_null(const char* s)
{
    return s ? s : "<null>";
}

}  // namespace

// Look-up ignores ASCII case but is otherwise exact, so a trailing blank does not match.
TEST(TraceConfigItems, LookUpIgnoresAsciiCaseAndReturnsTheFirstOfTwins)
{
    TraceConfigItems items;
    items.addNum("Buffer Size", 16, false);
    EXPECT_EQ(items.findItem("buffer size"), items.item(0));
    EXPECT_EQ(items.findItem("BUFFER SIZE"), items.item(0));
    EXPECT_EQ(items.findItem("Buffer Size "), nullptr);

    MessageCapture cap;
    items.addBool("A", true, false);
    // A name that differs only in case counts as a duplicate. It is reported, yet still added,
    // which is why the count reaches 3.
    items.addBool("a", false, false);
    ASSERT_EQ(cap.texts(),
              std::vector<std::string>{"TraceConfigItems::addItem: there is already an item named \"a\"."});
    EXPECT_EQ(items.count(), 3);
    // Look-up returns the first match, so this reads the true value of "A".
    EXPECT_TRUE(items.getBool("a"));  // the first of the two

    items.setAllowNewItems(false);
    cap.clear();
    // When new items are not allowed, adding one only warns. The item is still added and can be
    // found.
    items.addString("Late", "x", false);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{
                               "TraceConfigItems::addItem: \"Late\" added when new items are not allowed."});
    EXPECT_STREQ(items.getString("late"), "x");
}

TEST(TraceConfigItems, BoolAndNumValuesReadAsDescribed)
{
    struct Case {
        const char* value;
        bool asBool;
    };
    // Only the exact text "On", in any case, reads as true. "1", "true", null and "On " all read
    // as false.
    const Case bools[] = {{"On", true}, {"on", true},    {"ON", true},     {"Off", false},
                          {"1", false}, {"true", false}, {nullptr, false}, {"On ", false}};
    for (const Case& c : bools) {
        SCOPED_TRACE(text_or_null(c.value));
        TraceConfigItems items;
        items.addItem(TRACE_CONFIG_BOOL, "B", c.value, false);
        EXPECT_EQ(items.getBool("B"), c.asBool);
    }

    struct NumCase {
        const char* value;
        uint64_t expected;
    };
    // Num text is read like a base-0 C conversion: "0x" means hex and a leading 0 means octal
    // ("010" is 8). Leading blanks are skipped and reading stops at the first non-digit ("  12z"
    // is 12). No digits give 0, and "-1" wraps to UINT64_MAX.
    const NumCase nums[] = {
        {"0x10", 16}, {"0X10", 16},  {"16", 16},         {"010", 8},
        {"abc", 0},   {"  12z", 12}, {"-1", UINT64_MAX}, {"0xffffffffffffffff", UINT64_MAX},
        {nullptr, 0}};
    for (const NumCase& c : nums) {
        SCOPED_TRACE(text_or_null(c.value));
        TraceConfigItems items;
        // A Num item without a value (possible from JSON or a message) reads as 0.
        items.addItem(TRACE_CONFIG_NUM, "N", c.value, false);
        EXPECT_EQ(items.getNum("N"), c.expected);
    }

    TraceConfigItems items;
    items.addNum("N", 0xABCDEF0123ULL, false);
    // addNum stores both value and default as lowercase hex with a 0x prefix.
    EXPECT_STREQ(items.findItem("N")->value, "0xabcdef0123");
    EXPECT_STREQ(items.findItem("N")->default_value, "0xabcdef0123");
}

TEST(TraceConfigItems, WrongTypeAndAbsentItemsReadAsNothing)
{
    TraceConfigItems items;
    items.addNum("N", 1, false);
    items.addBool("B", true, false);
    items.addItem(TRACE_CONFIG_GROUP, "G", nullptr, false);
    MessageCapture cap;
    // A missing item reads as false, 0 or null without any warning.
    EXPECT_FALSE(items.getBool("absent"));
    EXPECT_EQ(items.getNum("absent"), 0u);
    EXPECT_EQ(items.getString("absent"), nullptr);
    EXPECT_EQ(items.getChoiceInt("absent"), 0u);
    EXPECT_TRUE(cap.texts().empty());

    // The wrong type also reads as false, 0 or null, but each such call warns.
    EXPECT_FALSE(items.getBool("N"));
    EXPECT_EQ(items.getNum("B"), 0u);
    EXPECT_EQ(items.getString("N"), nullptr);
    EXPECT_EQ(items.getChoiceInt("G"), 0u);
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{
                               "TraceConfigItems::getBool called on non-Bool item \"N\".",
                               "TraceConfigItems::getNum called on non-Num item \"B\".",
                               "TraceConfigItems::getString called on non-String non-Choice item \"N\".",
                               "TraceConfigItems::getChoiceInt called on non-Choice item \"G\".",
                           }));
    // Each of the four warnings carries the same code, 4.
    for (const kvt_test::CapturedMessage& m : cap.messages()) EXPECT_EQ(m.code, 4u);
}

TEST(TraceConfigItems, StorageGrowsFromTwentyByDoubling)
{
    TraceConfigItems items;
    // No storage exists until the first add. The first add allocates 20 slots, and a full list
    // doubles: the 21st item gives 40, the 41st gives 80 and the 81st gives 160.
    EXPECT_EQ(items.capacity(), 0);
    std::vector<std::pair<int, int>> seen;
    for (int i = 1; i <= 81; ++i) {
        char name[16];
        snprintf(name, sizeof name, "I%d", i);
        items.addNum(name, static_cast<uint64_t>(i), false);
        seen.emplace_back(i, items.capacity());
    }
    EXPECT_EQ(seen[0].second, 20);
    EXPECT_EQ(seen[19].second, 20);
    EXPECT_EQ(seen[20].second, 40);  // the 21st
    EXPECT_EQ(seen[40].second, 80);  // the 41st
    EXPECT_EQ(seen[80].second, 160);
    // "i77" finds "I77" because look-up ignores case.
    EXPECT_EQ(items.getNum("i77"), 77u);

    TraceConfigItems copy(items);
    EXPECT_EQ(copy.count(), 81);
    // The copy constructor sizes storage to the count, 81, so the next add doubles that to 162.
    EXPECT_EQ(copy.capacity(), 81);
    copy.addBool("more", true, false);
    EXPECT_EQ(copy.capacity(), 162);
}

TEST(TraceConfigItems, SettersAddWhenAbsentAndRefuseOtherTypes)
{
    TraceConfigItems items;
    // setBool adds an absent item. Its flag argument set both hidden and temporary.
    TraceConfigItem* b = items.setBool("B", true, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, TRACE_CONFIG_BOOL);
    EXPECT_EQ(b->hidden, 1);
    EXPECT_EQ(b->temporary, 1);
    EXPECT_TRUE(items.getBool("B"));

    items.addNum("N", 5, false);
    // A setter whose type does not match returns null and leaves the item unchanged.
    EXPECT_EQ(items.setBool("N", true, false), nullptr);
    EXPECT_EQ(items.setString("N", "x", false), nullptr);
    EXPECT_EQ(items.getNum("N"), 5u);

    // A false flag clears neither flag.
    items.setBool("B", false, false);
    // Here the setter's false flag leaves hidden at 1, since a false flag clears neither flag.
    EXPECT_EQ(items.findItem("B")->hidden, 1);
    EXPECT_FALSE(items.getBool("B"));

    ASSERT_NE(items.setNum("N", 0x20, false), nullptr);
    EXPECT_STREQ(items.findItem("N")->value, "0x20");
    // setNum changes the value only. The default keeps the text written by addNum.
    EXPECT_STREQ(items.findItem("N")->default_value, "0x5");

    // setString accepts a Choice item and does not check the text.
    items.addChoice("C", 2, kFastSlow, "Fast", nullptr);
    ASSERT_NE(items.setString("C", "Medium", false), nullptr);
    EXPECT_STREQ(items.getString("C"), "Medium");
}

TEST(TraceConfigItems, ChoicesAreMatchedIgnoringCaseAndStoredAsWritten)
{
    TraceConfigItems items;
    // An absent item with no choices given cannot be created, so nothing is added.
    EXPECT_EQ(items.setChoice("C", "Fast", 0, nullptr, nullptr), nullptr);  // absent, no choices: nothing
    EXPECT_EQ(items.count(), 0);
    // An absent item is added with the given value as its default. With no ints, "Slow" reads as
    // its index, 1.
    ASSERT_NE(items.setChoice("C", "Slow", 2, kFastSlow, nullptr), nullptr);  // absent: added
    EXPECT_STREQ(items.findItem("C")->default_value, "Slow");
    EXPECT_EQ(items.getChoiceInt("C"), 1u);

    ASSERT_NE(items.setChoice("C", "fast", 0, nullptr, nullptr), nullptr);
    // The match ignores case, but the text is stored as passed, "fast".
    EXPECT_STREQ(items.getString("C"), "fast");
    EXPECT_EQ(items.getChoiceInt("C"), 0u);

    MessageCapture cap;
    // A text that matches no choice warns, returns null and keeps the old value.
    EXPECT_EQ(items.setChoice("C", "Medium", 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(cap.texts(),
              std::vector<std::string>{"TraceConfigItems::setChoice 'Medium' is not a vaild value for 'C'."});
    EXPECT_STREQ(items.getString("C"), "fast");
    EXPECT_TRUE(items.isChoiceValid("C", "SLOW"));
    EXPECT_FALSE(items.isChoiceValid("C", "Medium"));
    // isChoiceValid accepts any text for an absent item and rejects any text for a non-Choice
    // item.
    EXPECT_TRUE(items.isChoiceValid("absent", "x"));
    items.addBool("B", true, false);
    EXPECT_FALSE(items.isChoiceValid("B", "On"));

    items.addChoice("I", 2, kFastSlow, "Fast", kFastSlowInts);
    EXPECT_EQ(items.getChoiceInt("I"), 7u);
    // With ints present, setChoiceByInt matches the int, so 9 selects "Slow". 1 matches no int.
    EXPECT_TRUE(items.setChoiceByInt("I", 9));
    EXPECT_STREQ(items.getString("I"), "Slow");
    EXPECT_FALSE(items.setChoiceByInt("I", 1));  // ints present: 1 is no choice's int
    // Without ints, the number is an index. 2 and -1 are out of range for two choices.
    EXPECT_TRUE(items.setChoiceByInt("C", 1));
    EXPECT_STREQ(items.getString("C"), "Slow");
    EXPECT_FALSE(items.setChoiceByInt("C", 2));
    EXPECT_FALSE(items.setChoiceByInt("C", -1));
    EXPECT_FALSE(items.setChoiceByInt("B", 0));

    cap.clear();
    // Writing into the value directly leaves a text that is no choice. getChoiceInt then warns and
    // falls back to 0.
    items.findItem("C")->value[0] = 'X';  // "Xlow": none of the choices
    EXPECT_EQ(items.getChoiceInt("C"), 0u);
    EXPECT_EQ(cap.texts(),
              std::vector<std::string>{"TraceConfigItems::getChoiceInt 'C' has invalid value 'Xlow'."});
}

TEST(TraceConfigItems, ChoiceIntsShorterThanChoicesNeverReadPastTheirEnd)
{
    // As an item read from JSON or a message may be: three choices, one int.
    TraceConfigItems items;
    const char* const abc[] = {"A", "B", "C"};
    const uint32_t ints[] = {40, 41, 42};
    TraceConfigItem* item = items.addChoice("S", 3, abc, "C", ints);
    // The item is shrunk to a single int so that its ints are shorter than its choices.
    item->num_choice_ints = 1;
    item->choice_ints = static_cast<uint32_t*>(gen_realloc_hook(item->choice_ints, sizeof(uint32_t)));

    // "C" at index 2 has no int, so its index, 2, is returned.
    EXPECT_EQ(items.getChoiceInt("S"), 2u);  // the missing int is the index
    EXPECT_TRUE(items.setChoiceByInt("S", 40));
    EXPECT_STREQ(items.getString("S"), "A");
    // 1 is no stored int, but "B" has no int and its index is 1, so it matches.
    EXPECT_TRUE(items.setChoiceByInt("S", 1));  // "B" stands for its index
    EXPECT_STREQ(items.getString("S"), "B");
    EXPECT_EQ(items.getChoiceInt("S"), 1u);
}

TEST(TraceConfigItems, ChoiceListsAreReplacedAndMasked)
{
    TraceConfigItems items;
    items.addChoice("C", 2, kFastSlow, "Fast", kFastSlowInts);
    // Unlike setChoice, setChoiceList never adds an absent item.
    EXPECT_EQ(items.setChoiceList("absent", 2, kFastSlow, "Fast", nullptr), nullptr);

    const char* const four[] = {"W", "X", "Y", "Z"};
    const uint32_t fourInts[] = {10, 11, 12, 13};
    // Without new ints the item keeps its own (two of them for now two choices).
    TraceConfigItem* c = items.setChoiceList("C", 2, four, "x", nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->value, "x");
    EXPECT_STREQ(c->default_value, "x");
    EXPECT_EQ(c->num_choices, 2);
    EXPECT_EQ(c->num_choice_ints, 2);
    EXPECT_EQ(items.getChoiceInt("C"), 9u);

    // Mask bits 1 and 3, and bits far beyond the four given choices.
    c = items.setChoiceListMasked("C", 4, four, "Z", fourInts, 0xA | (1ULL << 40) | (1ULL << 63));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->num_choices, 2);
    EXPECT_STREQ(c->choices[0], "X");
    EXPECT_STREQ(c->choices[1], "Z");
    ASSERT_EQ(c->num_choice_ints, 2);
    EXPECT_EQ(c->choice_ints[0], 11u);
    EXPECT_EQ(c->choice_ints[1], 13u);
    EXPECT_EQ(items.getChoiceInt("C"), 13u);

    MessageCapture cap;
    // The default "Q" is no choice, yet it is stored anyway. Only the getChoiceInt check run by
    // setChoiceList reports it.
    items.setChoiceList("C", 2, four, "Q", fourInts);
    EXPECT_EQ(cap.texts(),
              std::vector<std::string>{"TraceConfigItems::getChoiceInt 'C' has invalid value 'Q'."});

    // The item's own default text may be passed back in.
    c = items.findItem("C");
    // The default is passed through its own pointer, so the list must copy the text before
    // replacing the item's strings. The value stays "Q".
    items.setChoiceList("C", 2, four, c->default_value, fourInts);
    EXPECT_STREQ(items.findItem("C")->value, "Q");
}

TEST(TraceConfigItems, PerCoreFormsFallBackToThePlainItem)
{
    TraceConfigItems items;
    items.addBool("T", false, false);
    items.addBoolForCore("T", true, false, 2);
    // A per-core form is named "<name> (Core <n>)".
    EXPECT_NE(items.findItem("T (Core 2)"), nullptr);
    EXPECT_TRUE(items.getBoolForCore("T", 2));
    // Core 3 has no item of its own, so getBoolForCore falls back to the plain "T", which is
    // false.
    EXPECT_FALSE(items.getBoolForCore("T", 3));
    // findItemForCore itself has no fallback and returns null.
    EXPECT_EQ(items.findItemForCore("T", 3), nullptr);
    EXPECT_EQ(items.findItemForCore("t", 2), items.findItem("T (Core 2)"));

    // A setter without a per-core item acts on (and may add) the plain item.
    TraceConfigItem* n = items.setNumForCore("N", 4, false, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "N");
    items.addNumForCore("N", 9, false, -1);
    EXPECT_EQ(items.getNumForCore("N", -1), 9u);
    // Core 1 has no item and falls back to the plain value, 4. Core -1 has its own item.
    EXPECT_EQ(items.getNumForCore("N", 1), 4u);
    ASSERT_NE(items.setHelpKeyForCore("N", "k", -1), nullptr);
    EXPECT_STREQ(items.findItem("N (Core -1)")->help_key, "k");
    // Setting the help key on the per-core item leaves the plain item untouched.
    EXPECT_EQ(items.findItem("N")->help_key, nullptr);

    char buf[12];
    // The full name "Enable (Core 12)" has 16 characters, which is the value returned. A 12-byte
    // buffer holds 11 of them plus the terminator, giving "Enable (Cor".
    EXPECT_EQ(TraceConfigItems_coreNameInto(buf, sizeof buf, "Enable", 12), 16);
    EXPECT_STREQ(buf, "Enable (Cor");
}

TEST(TraceConfigItems, ApplyDisabledHidesOnlyWhileDVisIsOn)
{
    TraceConfigItems items;
    items.addBool("X", true, false);
    // Without a Bool "DVis", applyDisabled only sets disabled and leaves hidden alone.
    items.applyDisabled("X", true);
    EXPECT_EQ(items.findItem("X")->disabled, 1);
    EXPECT_EQ(items.findItem("X")->hidden, 0);

    items.addString("DVis", "On", false);  // a String item is not the Bool "DVis"
    {
        MessageCapture cap;
        // A String item named "DVis" does not count as on. The capture takes any warning from
        // reading it as a Bool.
        items.applyDisabled("X", true);
    }
    EXPECT_EQ(items.findItem("X")->hidden, 0);
    ASSERT_TRUE(items.removeItem("DVis"));
    items.addBool("DVis", true, false);
    items.applyDisabled("X", true);
    EXPECT_EQ(items.findItem("X")->hidden, 1);
    // Passing false clears both hidden and disabled.
    items.applyDisabled("X", false);
    EXPECT_EQ(items.findItem("X")->hidden, 0);
    EXPECT_EQ(items.findItem("X")->disabled, 0);
    EXPECT_EQ(items.applyDisabled("absent", true), nullptr);
}

TEST(TraceConfigItems, RequirementsAndRemoval)
{
    TraceConfigItems items;
    items.addChoice("Mode", 2, kFastSlow, "Fast", nullptr);
    TraceConfigItem* dep = items.addBool("Dep", true, false);
    // The required name and value differ in case from "Mode" and "Fast", and still match.
    dep->requires_name = gen_strdup("mode");
    dep->requires_value = gen_strdup("FAST");
    EXPECT_TRUE(items.isRequirementMet(items.findItem("Dep")));
    ASSERT_NE(items.setChoice("Mode", "Slow", 0, nullptr, nullptr), nullptr);
    EXPECT_FALSE(items.isRequirementMet(items.findItem("Dep")));
    items.addBool("Free", true, false);
    EXPECT_TRUE(items.isRequirementMet(items.findItem("Free")));
    items.setDisabled("Free", true);
    // A disabled item never has its requirement met, even with no requirement set.
    EXPECT_FALSE(items.isRequirementMet(items.findItem("Free")));

    ASSERT_TRUE(items.removeItem("MODE"));
    // Once the required item is removed, the requirement can no longer be met.
    EXPECT_FALSE(items.isRequirementMet(items.findItem("Dep")));
    EXPECT_FALSE(items.removeItem("Mode"));
    ASSERT_EQ(items.count(), 2);
    // Removal keeps the remaining items in their order.
    EXPECT_STREQ(items.item(0)->name, "Dep");
    EXPECT_STREQ(items.item(1)->name, "Free");
    EXPECT_TRUE(items.hasVisibleItems());
    items.setHidden("Dep", true);
    items.setHidden("Free", true);
    EXPECT_FALSE(items.hasVisibleItems());
}

TEST(TraceConfigItems, EqualsMergeAndDiff)
{
    TraceConfigItems a;
    a.addBool("One", true, false);
    a.addNum("Two", 2, false);
    a.addChoice("Three", 2, kFastSlow, "Fast", nullptr);
    TraceConfigItems b(a);
    EXPECT_TRUE(a.equals(b));
    // diff returns null when the argument has nothing this list lacks or holds differently.
    EXPECT_EQ(a.diff(b, false), nullptr);

    b.addString("Four", "4", false);
    EXPECT_FALSE(a.equals(b));
    TraceConfigItems* d = a.diff(b, false);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->count(), 1);
    // The result holds the argument's item that this list is missing. The caller owns it and
    // deletes it.
    EXPECT_STREQ(d->item(0)->name, "Four");
    delete d;
    EXPECT_EQ(b.diff(a, false), nullptr);  // extra items of this list are not reported

    // Order does not matter to equals; case of values does not matter either.
    TraceConfigItems c;
    c.addChoice("three", 2, kFastSlow, "FAST", nullptr);
    c.addNum("Two", 2, false);
    c.addBool("ONE", true, false);
    // equals matches items by name, ignoring order and the case of names and values, but compares
    // flags, as the hidden change shows.
    EXPECT_TRUE(a.equals(c));
    c.setHidden("Two", true);
    EXPECT_FALSE(a.equals(c));
    d = a.diff(c, true);  // by position: every item differs from its neighbour
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count(), 2);
    delete d;

    TraceConfigItems m;
    // Merge replaces the item of the same name, type included, keeps its position and appends the
    // new items in the source's order.
    m.addNum("One", 7, false);  // replaced, type included
    m.merge(b);
    ASSERT_EQ(m.count(), 4);
    EXPECT_EQ(m.item(0)->type, TRACE_CONFIG_BOOL);
    EXPECT_TRUE(m.getBool("One"));
    EXPECT_STREQ(m.item(3)->name, "Four");
    EXPECT_TRUE(m.equals(b));
}

TEST(TraceConfigItems, CopyAndAssignKeepTheDestinationsFlag)
{
    TraceConfigItems a;
    a.setGuiLabel("Label");
    a.setConfigFileChildTreeName("Tree");
    a.addNum("N", 1, false);
    TraceConfigItems b;
    b.setAllowNewItems(false);
    {
        MessageCapture cap;
        b.addNum("Old", 1, false);  // warns
        // Assignment takes the source's items and labels but keeps this list's allowNewItems
        // setting.
        b = a;
    }
    EXPECT_FALSE(b.allowNewItems());
    EXPECT_STREQ(b.guiLabel(), "Label");
    EXPECT_STREQ(b.configFileChildTreeName(), "Tree");
    EXPECT_EQ(b.helpKey(), nullptr);
    EXPECT_EQ(b.findItem("Old"), nullptr);
    TraceConfigItems& same = b;  // through a reference: the compiler warns of a plain b = b
    b = same;                    // self-assignment changes nothing
    EXPECT_EQ(b.count(), 1);
    // clear drops the items and labels but leaves allowNewItems as it was.
    b.clear();
    EXPECT_EQ(b.count(), 0);
    EXPECT_EQ(b.guiLabel(), nullptr);
    EXPECT_FALSE(b.allowNewItems());

    // addCopy of the list's own item survives the growth it causes.
    TraceConfigItems g;
    MessageCapture cap;
    // Twenty duplicates fill the first 20 slots. The capture takes their warnings.
    for (int i = 0; i < 20; ++i) g.addBool("B", true, false);
    // item(0) points into the storage that this add grows, and the copy must still read correctly.
    TraceConfigItem* copy = g.addCopy(g.item(0));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->name, "B");
    EXPECT_EQ(g.capacity(), 40);
}

TEST(TraceConfigItems, NumericTextIsOneNumberWithoutSurroundingBlanks)
{
    struct Case {
        const char* in;
        const char* out;  // null: not one number
    };
    // Spaces, tabs and newlines around the number are trimmed, but "\r" is not. The text is kept
    // as written ("017", "-5"), and "0x" with no digits is rejected. Each non-null result is heap
    // text that the caller frees.
    const Case cases[] = {
        {"42", "42"},     {" \t\n0x1F\n ", "0x1F"}, {"017", "017"},  {"12abc", nullptr},
        {"", nullptr},    {"  ", nullptr},          {"0x", nullptr}, {"abc", nullptr},
        {"1 2", nullptr}, {"7\r", nullptr},         {"-5", "-5"},    {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text_or_null(c.in));
        char* got = TraceConfigItems::numericText(c.in);
        EXPECT_EQ(text_or_null(got), text_or_null(c.out));
        gen_free_hook(got);
    }
}

// ---- Descriptor tables ------------------------------------------------------

namespace {

// The fields are 1, 2, 4, 8 and 1 bytes wide, matching the size column of the table rows.
struct Record {
    uint8_t flag = 0;
    uint16_t wide = 0;
    uint32_t num = 0;
    uint64_t big = 0;
    uint8_t choice = 0;
};

const char* const kLmh[] = {"Low", "Mid", "High"};
const uint32_t kLmhInts[] = {1, 5, 0xFFFFFFFF};

// Level's default of 1 picks "Mid", and its int is 5. Wide's 300 is written as "0x12c". The
// Populate test expects Buffer Size to become hidden but not temporary, with its config name kept.
// It expects Cap and Quiet to become hidden and temporary, with config name and parent dropped.
const TraceConfigItemDesc kDescs[] = {
    {"Group", nullptr, TRACE_CONFIG_GROUP, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    {"Flag", "Stored Flag", TRACE_CONFIG_BOOL, 1, offsetof(Record, flag), 1, 1, 0, nullptr, nullptr, "Group",
     0},
    {"Wide", nullptr, TRACE_CONFIG_NUM, 1, offsetof(Record, wide), 2, 300, 0, nullptr, nullptr, nullptr, 0},
    {"Num", nullptr, TRACE_CONFIG_NUM, 1, offsetof(Record, num), 4, 0x12345678, 0, nullptr, nullptr, nullptr,
     0},
    {"Big", nullptr, TRACE_CONFIG_NUM, 1, offsetof(Record, big), 8, 0, 0, nullptr, nullptr, nullptr, 0},
    {"Level", nullptr, TRACE_CONFIG_CHOICE, 1, offsetof(Record, choice), 1, 1, 3, kLmh, kLmhInts, nullptr, 0},
    {"Text", nullptr, TRACE_CONFIG_STRING, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    {"Buffer Size", "Bytes", TRACE_CONFIG_NUM, 3, 0, 4, 64, 0, nullptr, nullptr, "Group", 0},
    {"Cap", "Ignored", TRACE_CONFIG_BOOL, 2, 0, 1, 0, 0, nullptr, nullptr, "Group", 0},
    {"Quiet", "Ignored", TRACE_CONFIG_NUM, 3, 0, 4, 0, 0, nullptr, nullptr, "Group", 1},
};
// The table holds a GUI label, the child tree name, a help key, the rows and the row count.
const TraceConfigItemDescTable kTable = {"Label", "Tree", "key.set", kDescs,
                                         sizeof kDescs / sizeof kDescs[0]};

}  // namespace

TEST(TraceConfigItemsTables, PopulateAddsEachOptionOnce)
{
    TraceConfigItems items;
    // A null table is refused.
    EXPECT_FALSE(TraceConfigItems_Populate(&items, nullptr));
    items.setGuiLabel("Own");
    ASSERT_TRUE(TraceConfigItems_Populate(&items, &kTable));
    ASSERT_EQ(items.count(), 10);
    // A label already set is kept. The tree name and help key are taken from the table.
    EXPECT_STREQ(items.guiLabel(), "Own");
    EXPECT_STREQ(items.configFileChildTreeName(), "Tree");
    EXPECT_STREQ(items.helpKey(), "key.set");

    const TraceConfigItem* flag = items.findItem("Flag");
    EXPECT_STREQ(flag->value, "On");
    EXPECT_STREQ(flag->config_name, "Stored Flag");
    EXPECT_STREQ(flag->parent, "Group");
    EXPECT_STREQ(items.findItem("Wide")->value, "0x12c");
    EXPECT_STREQ(items.findItem("Level")->value, "Mid");
    EXPECT_EQ(items.getChoiceInt("Level"), 5u);
    EXPECT_EQ(items.findItem("Text")->value, nullptr);
    EXPECT_EQ(items.findItem("Group")->type, TRACE_CONFIG_GROUP);

    const TraceConfigItem* buffer = items.findItem("Buffer Size");
    EXPECT_EQ(buffer->hidden, 1);
    EXPECT_EQ(buffer->temporary, 0);
    EXPECT_STREQ(buffer->config_name, "Bytes");
    for (const char* name : {"Cap", "Quiet"}) {
        const TraceConfigItem* it = items.findItem(name);
        EXPECT_EQ(it->hidden, 1) << name;
        EXPECT_EQ(it->temporary, 1) << name;
        EXPECT_EQ(it->config_name, nullptr) << name;
        EXPECT_EQ(it->parent, nullptr) << name;
    }

    MessageCapture cap;
    items.setNum("Wide", 1, false);
    // Populating again adds nothing, keeps the changed "Wide" and warns about nothing.
    ASSERT_TRUE(TraceConfigItems_Populate(&items, &kTable));
    EXPECT_EQ(items.count(), 10);
    EXPECT_EQ(items.getNum("Wide"), 1u);
    EXPECT_TRUE(cap.texts().empty());
}

TEST(TraceConfigItemsTables, StructuresRoundTripThroughItems)
{
    TraceConfigItems items;
    ASSERT_TRUE(TraceConfigItems_Populate(&items, &kTable));
    Record r;
    r.flag = 0;
    r.wide = 0xBEEF;
    r.num = 0xCAFEF00D;
    r.big = 0x1122334455667788ULL;
    // The choice field holds a choice's int, not its index. 1 is the int of "Low".
    r.choice = 1;
    {
        MessageCapture cap;
        ASSERT_TRUE(TraceConfigItems_FromStruct(&items, 1, &r, &kTable));
        EXPECT_TRUE(cap.texts().empty());
    }
    EXPECT_FALSE(items.getBool("Flag"));
    EXPECT_EQ(items.getNum("Wide"), 0xBEEFu);
    EXPECT_EQ(items.getNum("Num"), 0xCAFEF00Du);
    EXPECT_EQ(items.getNum("Big"), 0x1122334455667788ULL);
    EXPECT_STREQ(items.getString("Level"), "Low");

    Record back;
    // 99 is a marker, overwritten by the int of the current choice, 1.
    back.choice = 99;
    ASSERT_TRUE(TraceConfigItems_ToStruct(&items, 1, &back, &kTable));
    EXPECT_EQ(back.flag, 0);
    EXPECT_EQ(back.wide, 0xBEEF);
    EXPECT_EQ(back.num, 0xCAFEF00Du);
    EXPECT_EQ(back.big, 0x1122334455667788ULL);
    EXPECT_EQ(back.choice, 1);

    // Values are truncated to the field; an absent item is reported and skipped.
    items.setNum("Wide", 0x123456, false);
    ASSERT_TRUE(items.removeItem("Num"));
    MessageCapture cap;
    back.num = 77;
    ASSERT_TRUE(TraceConfigItems_ToStruct(&items, 1, &back, &kTable));
    // Only the low 16 bits of 0x123456 fit in the 2-byte field, giving 0x3456.
    EXPECT_EQ(back.wide, 0x3456);
    // Because "Num" was removed, the field keeps 77 and the call still succeeds.
    EXPECT_EQ(back.num, 77u);
    EXPECT_EQ(cap.texts(),
              std::vector<std::string>{"TraceConfigItems_ToStruct: No Config item with the name \"Num\""});
}

TEST(TraceConfigItemsTables, ChoiceFromStructLeavesAnItemThatRefusesTheChoice)
{
    TraceConfigItems items;
    const char* const other[] = {"Only"};
    items.addChoice("Level", 1, other, "Only", nullptr);
    Record r;
    r.choice = 5;
    // 5 is the table's int for "Mid", which the existing item's only choice, "Only", refuses. The
    // value stays "Only" and the call still returns true.
    ASSERT_TRUE(TraceConfigItems_FromStruct(&items, 1, &r, &kTable));
    EXPECT_STREQ(items.getString("Level"), "Only");
    EXPECT_EQ(items.findItem("Level")->num_choices, 1);
    // The absent options were added by their setters.
    EXPECT_EQ(items.getNum("Big"), 0u);
    EXPECT_NE(items.findItem("Flag"), nullptr);
}

TEST(TraceConfigItemsTables, BrokenTablesEndTheProgram)
{
    kvt_test::TempDirEnv env;
    const char* const two[] = {"A", "B"};
    static const TraceConfigItemDesc badDefault[] = {
        {"C", nullptr, TRACE_CONFIG_CHOICE, 1, 0, 1, 2, 2, two, nullptr, nullptr, 0}};
    static const TraceConfigItemDesc badType[] = {
        {"X", nullptr, 9, 1, 0, 1, 0, 0, nullptr, nullptr, nullptr, 0}};
    struct Case {
        const TraceConfigItemDesc* desc;
        const char* message;
    };
    const Case cases[] = {
        {badDefault, "assertion: TraceConfigItems_Populate: default_value out of range."},
        {badType, "assertion: TraceConfigItems_Populate: unsupported type."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each broken table ends the process, so it runs in a child whose exit code and error text
        // are checked.
        kvt_test::ChildResult r = kvt_test::runInChild([&c] {
            const TraceConfigItemDescTable table = {nullptr, nullptr, nullptr, c.desc, 1};
            TraceConfigItems items;
            (void)TraceConfigItems_Populate(&items, &table);
            return 0;
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

    // A record holding a value no choice declares.
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        TraceConfigItems items;
        Record rec;
        rec.choice = 2;
        (void)TraceConfigItems_FromStruct(&items, 1, &rec, &kTable);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    const size_t warned = r.err.find("Illegal value for \"Level\"");
    const size_t asserted = r.err.find("assertion: TraceConfigItems_FromStruct: failed to add item.");
    ASSERT_NE(warned, std::string::npos) << r.err;
    ASSERT_NE(asserted, std::string::npos) << r.err;
    EXPECT_LT(warned, asserted);
}

// ---- Event-log dump ---------------------------------------------------------

namespace {

// Texts of this thread's event-log records of a category, oldest first.
std::vector<std::string> event_texts(const std::string& category)
{
    std::vector<std::string> out;
    // A thread that has no log yet gives no records.
    const VARNE_ThreadLog* log = varne_peek_thread_log();
    if (!log) return out;
    kvt_test::VarneLog read = kvt_test::readVarneMemory(log);
    for (const kvt_test::VarneRecord& e : read.events()) {
        if (e.category == category) out.push_back(e.text);
    }
    return out;
}

// Sets a product switch slot for the life of the object.
class XSwitchSlotGuard {
public:
    // Stores the slot's old value so that the destructor restores it. Copying is deleted so the
    // restore happens only once.
    XSwitchSlotGuard(int32_t slot, uint8_t value) : slot_(slot), old_(xswitch_table[slot])
    {
        xswitch_table[slot] = value;
    }
    ~XSwitchSlotGuard() { xswitch_table[slot_] = old_; }
    XSwitchSlotGuard(const XSwitchSlotGuard&) = delete;
    XSwitchSlotGuard& operator=(const XSwitchSlotGuard&) = delete;

private:
    int32_t slot_;
    uint8_t old_;
};

}  // namespace

TEST(TraceConfigItems, DumpWritesOneRecordPerItemWhileTheSwitchIsOn)
{
    // Item names of this run's own: the thread's event log keeps the
    // records of earlier runs in this process (--gtest_repeat).
    static int runs = 0;
    const std::string run = std::to_string(++runs);
    const std::string num = "Dump Num " + run, text = "Dump Text " + run;
    // The 120-character name, with the run number first, tests that categories are cut at 99
    // characters.
    const std::string longName = run + std::string(120 - run.size(), 'n');
    TraceConfigItems items;
    items.addNum(num.c_str(), 0x2A, false);
    items.addString(text.c_str(), "hello", false);
    items.addBool(longName.c_str(), true, false);
    {
        XSwitchSlotGuard off(XSW_VARNELogTraceConfigItems, 0);
        items.dump();
        // With the switch off, dump writes no records.
        EXPECT_TRUE(event_texts("TraceConfig__" + num).empty());
    }
    XSwitchSlotGuard on(XSW_VARNELogTraceConfigItems, 1);
    items.dump();
    // A Num item logs its stored text, "0x2a", not a decimal form.
    EXPECT_EQ(event_texts("TraceConfig__" + num), std::vector<std::string>{"0x2a"});
    EXPECT_EQ(event_texts("TraceConfig__" + text), std::vector<std::string>{"hello"});
    const std::string cut = ("TraceConfig__" + longName).substr(0, 99);
    EXPECT_EQ(event_texts(cut), std::vector<std::string>{"On"});
}
