// Attribute files: the statement language, its errors, the writer and the
// round trip.
#include "shared/config/attr_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "attr_test_util.h"
#include "shared/config/simple_reader.h"
#include "shared/libcxxutil/ut_list.h"

namespace {

using attr_test::dump;
using attr_test::Installation;
using attr_test::parse;

// Each case reads one text and compares the dump of the tree, where braces hold a node's
// attributes and square brackets its children; for example "a.b.c = 1\nd = 2" gives
// "{d:int32=2;}[a{}[b{c:int32=1;}[]]]", so the dotted path builds nested children and d lands back
// on the root.
TEST(AttrFile, Statements)
{
    struct Case {
        const char* name;
        const char* text;
        const char* tree;
        bool intLists;
    };
    // Integers need int64 only beyond 32 bits: 4294967295 stays int32 and dumps as -1. "+=" adds a
    // second int32 record but joins two strings. Inside a list a line break is accepted before ','
    // or '}' here, but not after '{' or ',' (see the error cases).
    const Case cases[] = {
        {"dotted path then the block", "a.b.c = 1\nd = 2\n", "{d:int32=2;}[a{}[b{c:int32=1;}[]]]", false},
        {"one line returns to the block only at its end", "a.b = 1; c = 2\n", "{}[a{b:int32=1;c:int32=2;}[]]",
         false},
        {"blocks", "x { y = \"s\"\n z { w = 1 } }\nv = 3\n", "{v:int32=3;}[x{y:str=s;}[z{w:int32=1;}[]]]",
         false},
        {"int64 above 32 bits", "x = 4294967296\n", "{x:int64=4294967296;}[]", false},
        {"all ones is int32", "x = 4294967295\n", "{x:int32=-1;}[]", false},
        {"separate minus", "x = - 1\ny = -1\nz = -4294967296\n",
         "{x:int32=-1;y:int32=-1;z:int64=-4294967296;}[]", false},
        {"hex and octal", "x = 0x10\ny = 010\n", "{x:int32=16;y:int32=8;}[]", false},
        {"booleans", "a = yes\nb = TRUE\nc = online\nd = nothing\ne = off\nf = False\n",
         "{a:int32=1;b:int32=1;c:int32=1;d:int32=0;e:int32=0;f:int32=0;}[]", false},
        {"+= adds a record", "x = 1\nx += 2\n", "{x:int32=1;x:int32=2;}[]", false},
        {"+= concatenates strings", "s = \"ab\"\ns += \"cd\"\n", "{s:str=abcd;}[]", false},
        {"string lists", "l = { \"a\"\n , \"b\"\n }\nl += { \"c\" }\n", "{l:str_list=<a><b><c>;}[]", false},
        {"integer lists", "l = { -1, 2\n, 3 }\n", "{l:int32_list=<-1><2><3>;}[]", true},
        {"quoted names and escapes", "\"a b\".\"c\\td\" = \"x\\ny\"\n", "{}[a b{c\td:str=x\ny;}[]]", false},
        {"value on the next line", "x =\n 5\n", "{x:int32=5;}[]", false},
        {"preprocessed", "%define V 9\n%if V > 8\nx = ${V}\n%else\nx = 0\n%endif\n", "{x:int32=9;}[]", false},
        {"semicolons alone", ";;\nx = 1 ;\n", "{x:int32=1;}[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh installation per case resets the host and directory state, so the macros that
        // name directories resolve without warnings.
        Installation inst;
        // parse writes the text to t.cfg in the temporary tree and reads it while capturing every
        // message.
        auto p = parse(inst, c.text, "t.cfg", c.intLists);
        EXPECT_TRUE(p.ok);
        EXPECT_FALSE(p.file->failed());
        EXPECT_EQ(dump(p.file.get()), c.tree);
        // The streamed messages[0] is evaluated only when the expectation fails, that is, when the
        // vector holds at least one message.
        EXPECT_TRUE(p.messages.empty()) << p.messages[0];
    }
}

// Each bad text must fail with exactly one message, located either at a line or at the end of the
// source, and the tree must keep what was parsed before the error.
TEST(AttrFile, Errors)
{
    struct Case {
        const char* text;
        int line;  // 0: at end of source
        const char* message;
        const char* tree;  // what stays
        bool intLists;
    };
    // "falsey" yields a message with nothing after "parse error: ". Without integer lists a number
    // in a list is "expected a string"; an empty list creates no attribute in either mode. A
    // failing list keeps the elements read before the error, such as <1> from "{ 1, -2 }".
    const Case cases[] = {
        {"x = 1\n}\n", 2, "unexpected '}'", "{x:int32=1;}[]", false},
        {"a {\nx = 1\n", 0, "expected '}'", "{}[a{x:int32=1;}[]]", false},
        {"x =", 0, "empty attribute value", "{}[]", false},
        {"x = 1\ny = falsey\n", 2, "", "{x:int32=1;}[]", false},
        {"x ! 1\n", 1, "unknown operator sequence \"!\" ", "{}[]", false},
        {"x -= 1\n", 1, "unknown operator sequence \"-=\" ", "{}[]", false},
        {"l = { \"a\",\n\"b\" }\n", 1, "unexpected end of line", "{l:str_list=<a>;}[]", false},
        {"l = { 1, 2 }\n", 1, "expected a string", "{}[]", false},
        {"l = {}\n", 1, "expected a string", "{}[]", false},
        {"l = {}\n", 1, "expected an integer or string", "{}[]", true},
        {"l = { 1, -2 }\n", 1, "expected an integer", "{l:int32_list=<1>;}[]", true},
        {"l = { \"a\" \"b\" }\n", 1, "expected '}'", "{l:str_list=<a>;}[]", false},
        {"l = {\n\"a\" }\n", 1, "unexpected end of line", "{}[]", false},
        {"x\n= 1\n", 1, "unexpected end of line", "{}[]", false},
        {"= 1\n", 1, "empty attribute name", "{}[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Installation inst;
        auto p = parse(inst, c.text, "t.cfg", c.intLists);
        EXPECT_FALSE(p.ok);
        EXPECT_TRUE(p.file->failed());
        std::string where = "\"" + inst.file("t.cfg") + "\", " +
                            (c.line ? "line " + std::to_string(c.line) : std::string("At end of source"));
        // ASSERT stops the case here, so messages[0] below is never read from an empty vector.
        ASSERT_EQ(p.messages.size(), 1u);
        EXPECT_EQ(p.messages[0], where + ": parse error: " + c.message);
        EXPECT_EQ(dump(p.file.get()), c.tree);
    }
}

TEST(AttrFile, NestingIsCapped)
{
    Installation inst;
    std::string text;
    // Opens kMaxDepth + 5 blocks and closes none; the single message shows that the depth error
    // ends the parse with no extra report about the unclosed blocks.
    for (int i = 0; i < AttrFile::kMaxDepth + 5; ++i) text += "n {\n";
    auto p = parse(inst, text);
    EXPECT_FALSE(p.ok);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_NE(p.messages[0].find("nested too deeply"), std::string::npos);
}

TEST(AttrFile, WriterGoldenText)
{
    Installation inst;
    AttrFile file("w", nullptr, false);
    AttrNode* sr = file.addChild("Service Router");
    (void)sr->setInt32("Port", 5);
    (void)sr->setInt32("Pid", 7);
    std::string path = inst.file("out.cfg");
    ASSERT_TRUE(file.write(path.c_str()));
    // A name with a space is quoted, children are indented by four spaces, and int32 values are
    // written in decimal in the order they were set.
    EXPECT_EQ(kvt_test::readFile(path), "\"Service Router\" {\n    Port = 5\n    Pid = 7\n}\n");

    // A second tree holds every value type, a null string and two levels of blocks.
    AttrFile all("w", nullptr, false);
    (void)all.setString("s", "a\"b\\c\n");
    (void)all.setInt64("w", 5);
    (void)all.setInt64("v", -2);
    (void)all.setStrList("l", "x");
    (void)all.appendStrList("l", "y");
    (void)all.setInt32List("i", 1);
    (void)all.appendInt32List("i", -2);
    AttrNode* c = all.addChild("c");
    (void)c->setString("n", nullptr);
    c->addChild("d")->setInt32("z", 0);
    ASSERT_TRUE(all.write(path.c_str()));
    // Quote, backslash and newline are escaped; int64 values are written in hex, so -2 becomes its
    // 64-bit pattern 0xfffffffffffffffe, while int32 lists stay decimal; the null string is
    // written as "".
    EXPECT_EQ(kvt_test::readFile(path),
              "s = \"a\\\"b\\\\c\\n\"\n"
              "w = 0x5\n"
              "v = 0xfffffffffffffffe\n"
              "l = { \"x\", \"y\" }\n"
              "i = { 1, -2 }\n"
              "c {\n"
              "    n = \"\"\n"
              "    d {\n"
              "        z = 0\n"
              "    }\n"
              "}\n");
    // The flat form writes one line per attribute with its dotted path from the root and no spaces
    // around '='; lists become "...", and the newline inside the string is written as a raw
    // newline while the quote and backslash stay escaped.
    all.setFlatFormat(true);
    ASSERT_TRUE(all.write(path.c_str()));
    EXPECT_EQ(kvt_test::readFile(path),
              "s=\"a\\\"b\\\\c\n\"\nw=0x5\nv=0xfffffffffffffffe\nl=...\ni=...\nc.n=\"\"\nc.d.z=0\n");
}

TEST(AttrFile, RoundTripOfRandomTrees)
{
    Installation inst;
    // The fixed seed makes every round repeat the same trees, so a failure can be reproduced.
    std::mt19937 rng(1234);
    // The alphabet includes quotes, backslash, tab, newline and the comment, macro, block,
    // directive, assignment and separator characters, so the writer's quoting is tested against
    // everything the reader treats specially.
    auto text = [&](int max) {
        std::string s;
        // rng() % max gives lengths from 0 to max - 1, so empty strings occur as well.
        int n = static_cast<int>(rng() % max);
        for (int i = 0; i < n; ++i) {
            const char alphabet[] = "ab Z_9\"\\\t\n#${}%=.,;'";
            // sizeof alphabet - 1 leaves out the terminating NUL, so no NUL byte enters a string.
            s += alphabet[rng() % (sizeof alphabet - 1)];
        }
        return s;
    };
    // Only five base names exist, so repeats are frequent; about one name in four gets " q" and
    // must be quoted by the writer.
    auto name = [&]() {
        std::string s = "n";
        s += std::to_string(rng() % 5);
        if (rng() % 4 == 0) s += " q";
        return s;
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        AttrFile src("r", nullptr, false);
        // Both trees read integer lists, so the int32 lists written here parse back as int32 lists
        // rather than failing as "expected a string".
        src.setIntLists(true);
        // Any node returned by case 0 joins this vector and can receive later attributes and
        // children.
        std::vector<AttrNode*> nodes = {&src};
        for (int i = 0; i < 25; ++i) {
            AttrNode* n = nodes[rng() % nodes.size()];
            switch (rng() % 6) {
                case 0:
                    nodes.push_back(n->findOrAddChild(name().c_str()));
                    break;
                case 1:
                    (void)n->setString(name().c_str(), text(12).c_str());
                    break;
                case 2:
                    (void)n->setInt32(name().c_str(), static_cast<int32_t>(rng()));
                    break;
                case 3:
                    (void)n->setInt64(name().c_str(), (static_cast<int64_t>(rng()) << 33) | 1);
                    break;
                case 4: {
                    // The name is kept so that the append goes to the same list that was just
                    // created.
                    std::string a = name();
                    (void)n->setStrList(a.c_str(), text(6).c_str());
                    (void)n->appendStrList(a.c_str(), text(6).c_str());
                    break;
                }
                default: {
                    std::string a = name();
                    (void)n->setInt32List(a.c_str(), static_cast<int32_t>(rng()));
                    (void)n->appendInt32List(a.c_str(), static_cast<int32_t>(rng() % 100));
                    break;
                }
            }
        }
        std::string path = inst.file("rt.cfg");
        ASSERT_TRUE(src.write(path.c_str()));
        AttrFile back("r", nullptr, false);
        back.setIntLists(true);
        kvt_test::MessageCapture capture;
        // On failure the written text is printed, which shows what the reader rejected.
        ASSERT_TRUE(back.read(path.c_str())) << kvt_test::readFile(path);
        // Equal dumps mean that names, types, values and the order of attributes and children all
        // survived the write and the read.
        EXPECT_EQ(dump(&back), dump(&src)) << kvt_test::readFile(path);
    }
}

// A mayInclude hook that refuses every file; its arguments are ignored.
bool refuse(void*, const char*, const char*, int32_t)
{
    return false;
}

TEST(AttrFile, HooksMissingFilesAndWriteFailures)
{
    Installation inst;
    kvt_test::writeFile(inst.file("t.cfg"), "x = 1\n");
    simple_reader_hooks* hooks = new simple_reader_hooks();
    hooks->mayInclude = refuse;
    {
        AttrFile vetoed("v", hooks, true);
        // The refused top-level file still reads as success, with no attributes and no failure, so
        // a veto counts as a skip rather than an error.
        EXPECT_TRUE(vetoed.read(inst.file("t.cfg").c_str()));
        EXPECT_EQ(vetoed.attrCount(), 0u);
        EXPECT_FALSE(vetoed.failed());
    }
    kvt_test::MessageCapture capture;
    AttrFile missing("m", nullptr, false);
    EXPECT_FALSE(missing.read(inst.file("absent.cfg").c_str()));
    EXPECT_TRUE(missing.failed());
    EXPECT_FALSE(missing.write(inst.file("no/such/dir/out.cfg").c_str()));
    EXPECT_TRUE(capture.texts().empty());

    // Includes are recorded; the macros of the file are there.
    kvt_test::writeFile(inst.file("inc.cfg"), "%include \"t.cfg\"\ny = \"${__TARVO_HOST__}\"\n");
    AttrFile inc("i", nullptr, false);
    ASSERT_TRUE(inc.read(inst.file("inc.cfg").c_str()));
    // x comes from the included t.cfg, and y holds the host-name macro, which is win64 in this
    // test setup.
    EXPECT_EQ(dump(&inc), "{x:int32=1;y:str=win64;}[]");
    // Two files are recorded: inc.cfg and the t.cfg it includes.
    ASSERT_EQ(inc.filesRead()->count, 2u);
    // The tools-directory macro equals the bin directory that Installation passed to
    // gen_setprogdir.
    EXPECT_STREQ(inc.getMacro("__TOOLS_DIR__", false), inst.bin().c_str());
    // With true as the second argument an undefined name returns nullptr and produces exactly the
    // message checked below.
    EXPECT_EQ(inc.getMacro("NOPE", true), nullptr);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "macro not defined(NOPE) ...");
}

TEST(AttrFile, MacroHelpers)
{
    Installation inst;
    AttrFile f("m", nullptr, false);
    // The text is split at the first '=', so A becomes "1=2", and B, which has no '=', becomes an
    // empty string.
    f.defineMacroAssignment("A=1=2");
    f.defineMacroAssignment("B");
    f.defineMacroInt("C", -3);
    AttrNode n;
    (void)n.setString("D", "d");
    (void)n.setInt32("E", 1);
    // String attributes keep their text as the macro value; the int32 attribute E gives an empty
    // value.
    f.defineMacrosFromNode(&n);
    EXPECT_STREQ(f.getMacro("A", false), "1=2");
    EXPECT_STREQ(f.getMacro("B", false), "");
    EXPECT_STREQ(f.getMacro("C", false), "-3");
    EXPECT_STREQ(f.getMacro("D", false), "d");
    EXPECT_STREQ(f.getMacro("E", false), "");
    kvt_test::writeFile(inst.file("k.cfg"), "%define K kept\nx = \"${A}\"\n");
    // With macros kept, those defined before the read are expanded in the file (x becomes "1=2")
    // and K, defined by the file, is still there afterwards.
    f.setKeepMacros(true);
    ASSERT_TRUE(f.read(inst.file("k.cfg").c_str()));
    EXPECT_STREQ(f.getMacro("K", false), "kept");
    EXPECT_STREQ(f.findAttr("x")->value.str, "1=2");
    AttrFile g("g", nullptr, false);
    g.defineMacro("A", "mine");
    // copyMacros adds K but leaves the A already defined in g unchanged.
    g.copyMacros(&f);
    EXPECT_STREQ(g.getMacro("A", false), "mine");
    EXPECT_STREQ(g.getMacro("K", false), "kept");
}

}  // namespace
