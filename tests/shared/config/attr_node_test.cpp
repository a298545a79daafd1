// Attribute trees: the child index, typed getters, setters, warnings,
// sorting, cloning and deep trees.
#include "shared/config/attr_node.h"

#include <gtest/gtest.h>

#include <string>

#include "attr_test_util.h"
#include "shared/gen_alloc.h"

namespace {

using attr_test::dump;
using kvt_test::MessageCapture;

TEST(AttrNode, ChildIndex)
{
    AttrNode root;
    // The unnamed child is in the child list, yet neither "" nor nullptr finds it by name.
    AttrNode* unnamed = root.addChild("");
    AttrNode* first = root.addChild("x");
    AttrNode* second = root.addChild("x");
    AttrNode* other = root.addChild("y");
    EXPECT_EQ(root.findChild(""), nullptr);
    EXPECT_EQ(root.findChild(nullptr), nullptr);
    EXPECT_EQ(root.firstChild(false), unnamed);
    // With two children named x, the name lookup returns the one added last.
    EXPECT_EQ(root.findChild("x"), second);
    EXPECT_EQ(root.countChildren(false), 4);

    // Removing the first of two same-named children keeps the second
    // reachable by name.
    EXPECT_EQ(root.removeChild(first, true), nullptr);
    EXPECT_EQ(root.findChild("x"), second);
    // With false the child is detached and handed back, so the test deletes it itself.
    EXPECT_EQ(root.removeChildByName("x", false), second);
    EXPECT_EQ(root.findChild("x"), nullptr);
    delete second;
    // A node that is no child is returned unchanged.
    AttrNode stranger("s");
    EXPECT_EQ(root.removeChild(&stranger, true), &stranger);
    // Only the unnamed child and y are left.
    EXPECT_EQ(root.countChildren(false), 2);
    // The hidden flag drops y from counts and walks that pass true, so the unnamed child has no
    // visible next sibling.
    other->setFlags(AttrNode::kHidden);
    EXPECT_EQ(root.countChildren(true), 1);
    EXPECT_EQ(unnamed->nextSibling(true), nullptr);
    // findChild2 and findChild3 descend one name per level and return nullptr as soon as a level
    // is missing.
    EXPECT_EQ(root.findChild2("y", "z"), nullptr);
    other->addChild("z")->addChild("w");
    EXPECT_NE(root.findChild3("y", "z", "w"), nullptr);
    // replaceChild puts a childless y in place of the old one, and the name index finds the new
    // node.
    AttrNode* replaced = root.replaceChild("y");
    EXPECT_EQ(root.findChild("y"), replaced);
    EXPECT_EQ(replaced->firstChild(false), nullptr);
}

TEST(AttrNode, Getters)
{
    MessageCapture capture;
    AttrNode n("n");
    (void)n.setInt32("m1", -1);
    (void)n.setString("hex", "0x1F");
    (void)n.setString("tail", "12abc");
    (void)n.setString("ones", "4294967295");
    (void)n.setString("big", "4294967296");
    (void)n.setString("neg", "-1");
    (void)n.setInt64("wide", 0x123456789LL);
    // For an int32 value the third argument chooses the widening: false keeps the sign, giving -1,
    // and true gives the unsigned 4294967295.
    EXPECT_EQ(n.getInt64("m1", 0, false), -1);
    EXPECT_EQ(n.getInt64("m1", 0, true), 4294967295LL);
    EXPECT_EQ(n.getInt64("wide", 0, false), 0x123456789LL);
    struct Case {
        const char* name;
        int32_t expected;
    };
    // The lenient getters read strings: "0x1F" gives 31, while trailing text, values beyond int32
    // and the negative "-1" all fall back to the default 7; an int32 attribute is returned
    // directly.
    const Case lenient[] = {{"hex", 31}, {"tail", 7}, {"ones", 7}, {"big", 7}, {"neg", 7}, {"m1", -1}};
    for (const Case& c : lenient) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(n.getInt32Lenient(c.name, 7), c.expected);
        EXPECT_EQ(n.getOptInt32Lenient(c.name, 7), c.expected);
    }
    // The 64-bit lenient getter accepts 4294967296 but still rejects "12abc".
    EXPECT_EQ(n.getOptInt64Lenient("big", 7), 4294967296LL);
    EXPECT_EQ(n.getOptInt64Lenient("tail", 7), 7);
    // None of the lenient calls produced a message.
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_EQ(n.getInt32("hex", 5), 5);  // another type: the default and the warning
    ASSERT_EQ(capture.texts().size(), 1u);
    // The warning quotes the node's name and reports the attribute as missing, although it exists
    // with a string type.
    EXPECT_EQ(capture.texts()[0], "\"n\": is missing required int32 attribute \"hex\"");
    EXPECT_TRUE(n.flags() & AttrNode::kMissingReported);
    // The optional getters return the default without a new message, so the count stays at one.
    EXPECT_EQ(n.getOptInt32("hex", 5), 5);
    EXPECT_STREQ(n.getOptString("absent", "d"), "d");
    EXPECT_EQ(capture.texts().size(), 1u);
    // The returned text is a new allocation with the value in double quotes and must be freed with
    // gen_free_hook.
    char* q = n.getStringQuoted("hex", nullptr);
    EXPECT_STREQ(q, "\"0x1F\"");
    gen_free_hook(q);
}

TEST(AttrNode, MissingWarningNamesTheFileAndPath)
{
    attr_test::Installation inst;
    auto p = attr_test::parse(inst, "Core.Trace.y = 1\n", "f.cfg");
    ASSERT_TRUE(p.ok);
    AttrNode* trace = p.file->findChild2("Core", "Trace");
    ASSERT_NE(trace, nullptr);
    MessageCapture capture;
    EXPECT_STREQ(trace->getString("x", "dflt"), "dflt");
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, 4u);
    // The node is named by the file path, a colon and its dotted path below the file.
    EXPECT_EQ(capture.texts()[0],
              "\"" + inst.file("f.cfg") + ":Core.Trace\": is missing required str attribute \"x\"");
    EXPECT_TRUE(trace->flags() & AttrNode::kMissingReported);
    // fullName(false) gives just the dotted path, without the file and without a leading
    // separator.
    char* plain = trace->fullName(false);
    EXPECT_STREQ(plain, "Core.Trace");
    gen_free_hook(plain);

    // Under a root that is no file the path begins with the separator.
    AttrNode root;
    char* name = root.addChild("a")->addChild("b")->fullName(true);
    EXPECT_STREQ(name, ".a.b");
    gen_free_hook(name);
}

TEST(AttrNode, BoolsAndStringVectors)
{
    AttrNode n;
    struct Case {
        const char* text;
        bool expected;
    };
    // Leading whitespace is skipped and case is ignored; any text after the word, as in "yes!",
    // makes it false, and so do "2" and "".
    const Case cases[] = {{" yes", true}, {"ON", true}, {"1", true},     {"true", true}, {"\t\nTrue", true},
                          {"no", false},  {"2", false}, {"yes!", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        (void)n.setString("b", c.text);
        EXPECT_EQ(AttrNode::attrBool(n.findAttr("b")), c.expected);
    }
    (void)n.setInt32("b", 5);
    // An int32 value counts as true when it is nonzero, here 5, although the string "2" was false.
    EXPECT_TRUE(AttrNode::attrBool(n.findAttr("b")));

    // count starts at -1, so the check below shows that the call wrote 0.
    int32_t count = -1;
    (void)n.setStrListFrom("list", nullptr);
    EXPECT_EQ(n.findAttr("list"), nullptr);  // an empty list creates nothing
    (void)n.setStrList("list", "a");
    (void)n.setStrListFrom("list", nullptr);
    ASSERT_NE(n.findAttr("list"), nullptr);
    EXPECT_EQ(n.findAttr("list")->type, ATTR_STR_LIST);
    EXPECT_EQ(AttrNode::attrStringVector(true, &count, n.findAttr("list")), nullptr);
    EXPECT_EQ(count, 0);
    (void)n.setString("s", "one");
    // A plain string gives a one-element vector ended by nullptr, freed by a single gen_free_hook
    // call.
    char** v = AttrNode::attrStringVector(false, &count, n.findAttr("s"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(v[0], "one");
    EXPECT_EQ(v[1], nullptr);
    gen_free_hook(v);
}

TEST(AttrNode, Setters)
{
    AttrNode n("n");
    // Setters return whether an attribute of that name already existed: false when a is created,
    // true when it is updated.
    EXPECT_FALSE(n.setString("a", "x"));
    EXPECT_TRUE(n.appendString("a", "y"));
    EXPECT_TRUE(n.setInt32("a", 3));  // any type is replaced in place
    // addInt32 always adds another record, so b ends with two records, 1 and then 2.
    EXPECT_FALSE(n.addInt32("b", 1));
    EXPECT_TRUE(n.addInt32("b", 2));
    EXPECT_TRUE(n.appendStrList("a", "p"));  // another type becomes a one-element list
    (void)n.appendStrList("a", "q");
    (void)n.appendInt32List("c", 4);
    (void)n.appendInt32List("c", 5);
    (void)n.setInt64("d", -5);
    // a is now a two-element string list; c was created by the first append.
    EXPECT_EQ(dump(&n), "n{a:str_list=<p><q>;b:int32=1;b:int32=2;c:int32_list=<4><5>;d:int64=-5;}[]");
    // removeAttr deletes only the first b, the one holding 1, and returns false for an absent
    // name.
    EXPECT_TRUE(n.removeAttr("b"));
    EXPECT_FALSE(n.removeAttr("zz"));
    EXPECT_EQ(dump(&n), "n{a:str_list=<p><q>;b:int32=2;c:int32_list=<4><5>;d:int64=-5;}[]");
    (void)n.setStrListFrom("a", n.getOptStrList("a"));  // its own list
    (void)n.setInt32ListFrom("c", n.getOptInt32List("c"));
    // Setting a list from itself leaves it unchanged.
    EXPECT_EQ(dump(&n), "n{a:str_list=<p><q>;b:int32=2;c:int32_list=<4><5>;d:int64=-5;}[]");
    AttrNode m("m");
    (void)m.setInt32("b", 9);
    // With false the existing b=9 is kept and n's b is skipped; n's other attributes follow m's
    // own, in n's order.
    m.mergeAttrs(&n, false);
    EXPECT_EQ(dump(&m), "m{b:int32=9;a:str_list=<p><q>;c:int32_list=<4><5>;d:int64=-5;}[]");
}

TEST(AttrNode, SortingAndMoving)
{
    AttrNode root;
    const char* names[] = {"d", "b", "c", "a"};
    // d has key "2", c has "1", and b and a have no key.
    const char* keys[] = {"2", nullptr, "1", nullptr};
    for (int i = 0; i < 4; ++i) {
        AttrNode* c = root.addChild(names[i]);
        if (keys[i]) (void)c->setString("k", keys[i]);
    }
    auto order = [&] {
        std::string s;
        for (AttrNode* c = root.firstChild(false); c; c = c->nextSibling(false)) s += c->getName();
        return s;
    };
    root.sortChildren("k", nullptr, false, false);
    EXPECT_EQ(order(), "cdab");  // children without the key last, by name
    // The fourth argument changes nothing in this result: the keyed children still come first and
    // a, b follow by name.
    root.sortChildren("k", nullptr, false, true);
    EXPECT_EQ(order(), "cdab");  // fall-back: a and b sort by their names, after the digits
    root.sortChildrenByName();
    EXPECT_EQ(order(), "abcd");
    // A child added after sorting is still found by name, so sorting leaves the name index usable.
    AttrNode* e = root.addChild("e");
    EXPECT_EQ(root.findChild("e"), e);
    // Only the named children move; the rest keep their order, and e stays last.
    root.moveChildrenToFront("c");
    EXPECT_EQ(order(), "cabde");
    root.addChild("c");
    // Both children named c move to the front, giving "ccabde".
    root.moveChildrenToFront("c");
    EXPECT_EQ(order(), "ccabde");
    EXPECT_EQ(root.findChild("e")->nextSibling(false), nullptr);
}

TEST(AttrNode, CloneCopiesAllButTheOpenFlag)
{
    AttrNode root("r");
    // The root carries kOpenBlock together with the unrelated bit 0x01, so the check below shows
    // which flag the copy drops.
    root.setFlags(AttrNode::kOpenBlock | 0x01);
    (void)root.setString("s", "v");
    AttrNode* c = root.addChild("c");
    (void)c->setInt32List("l", 1);
    c->setFlags(AttrNode::kHidden);
    c->addChild("g")->setInt64("w", 1LL << 40);
    // clone returns a deep copy owned by the caller and deleted at the end of the test.
    AttrNode* copy = root.clone();
    EXPECT_EQ(dump(copy), dump(&root));
    EXPECT_EQ(copy->flags(), 0x01);
    EXPECT_EQ(copy->findChild("c")->flags(), 0);  // copied children do not keep flags
    delete copy;
}

TEST(AttrNode, DeepTreesAreDestroyedWithoutRecursion)
{
    AttrNode* root = new AttrNode("r");
    AttrNode* n = root;
    // Builds a chain 200000 levels deep; the test only passes if destroying it does not use one
    // stack frame per level.
    for (int i = 0; i < 200000; ++i) n = n->addChild("d");
    delete root;
}

TEST(AttrNode, FilenameCheck)
{
    MessageCapture capture;
    AttrNode n;
    (void)n.setString("f", "C:dir");
    (void)n.setString("g", "C:\\dir");
    // "C:dir", a drive letter and colon without a backslash, draws a warning but is returned
    // unchanged; "C:\\dir" passes silently, so only one message appears.
    EXPECT_STREQ(n.getFilename("f", nullptr), "C:dir");
    EXPECT_STREQ(n.getOptFilename("g", nullptr), "C:\\dir");
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "filename attribute \"f\" appears to not have been backslashed \"C:dir\"");
}

}  // namespace
