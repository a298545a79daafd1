// The directive processor: directives, conditional regions, macro look-up
// and the rewriting of include names.
#include "shared/config/simple_preprocessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config_test_util.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_list.h"

namespace {

using config_test::joined;
using config_test::readText;
using kvt_test::MessageCapture;
using kvt_test::TempDirEnv;

// results holds the return value of processLine for each line, in order.
struct Outcome {
    std::vector<std::string> messages;
    std::vector<bool> results;
    std::string value;  // of macro X after the lines, "<none>" when undefined
};

// Processes each line and reports the value of the macro named probe.
Outcome process(const std::vector<std::string>& lines, const char* probe = "X",
                simple_macro_table* caller = nullptr)
{
    // Messages are read after the preprocessor is destroyed, so messages from its destruction
    // count too; lookup with false keeps an undefined probe silent.
    Outcome run;
    MessageCapture capture;
    {
        simple_preprocessor pp('%', caller, nullptr);
        for (const std::string& l : lines) run.results.push_back(pp.processLine(l.c_str()));
        const char* v = pp.lookup(probe, false);
        run.value = v ? v : "<none>";
    }
    run.messages = capture.texts();
    return run;
}

TEST(SimplePreprocessor, Directives)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* value;
        const char* message;
        bool result;
    };
    // processLine returns false only for illegal directives, while stray or extra else, elsif and
    // endif are reported but accepted; a stray elsif is reported as elif. Directive words are
    // case-sensitive, and blanks may follow '%'. define drops a trailing '#' comment and trailing
    // blanks but keeps inner ones. eval stores hexadecimal, so 0-1 becomes all 64 bits set. error
    // prints everything after its word, leading blanks included.
    const Case cases[] = {
        {"words are case-sensitive", {"%DEFINE X 1"}, "<none>", "illegal directive: \"%DEFINE X 1\"", false},
        {"blanks after the directive character", {"% define X 1"}, "1", "", true},
        {"define cuts a comment", {"%define X 1 # note"}, "1", "", true},
        {"define without value", {"%define X"}, "", "", true},
        {"define keeps inner blanks", {"%define X a  b  "}, "a  b", "", true},
        {"eval writes hexadecimal", {"%eval X 2*8"}, "0x10", "", true},
        {"eval of a negative value", {"%eval X 0-1"}, "0xffffffffffffffff", "", true},
        {"undef", {"%define X 1", "%undef X"}, "<none>", "", true},
        {"undef with trailing text",
         {"%define X 1", "%undef X junk"},
         "<none>",
         "Unexpected token(s): junk\n",
         true},
        {"unknown word", {"%frobnicate"}, "<none>", "illegal directive: \"%frobnicate\"", false},
        {"line without the directive character",
         {"define X"},
         "<none>",
         "illegal directive: \"define X\"",
         false},
        {"empty include name", {"%include \"\""}, "<none>", "illegal directive: \"%include \"\"\"", false},
        {"stray endif", {"%endif"}, "<none>", "unexpected directive: endif", true},
        {"stray else", {"%else"}, "<none>", "unexpected directive: else", true},
        {"stray elsif", {"%elsif 1"}, "<none>", "unexpected directive: elif", true},
        {"second else", {"%if 1", "%else", "%else", "%endif"}, "<none>", "unexpected directive: else", true},
        {"error directive", {"%error  oops"}, "<none>", "  oops", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = process(c.lines);
        EXPECT_EQ(run.value, c.value);
        // Only the first message is compared; an empty expectation means no message at all.
        EXPECT_EQ(run.messages.empty() ? "" : run.messages[0], c.message);
        EXPECT_EQ(run.results.back(), c.result);
    }
}

TEST(SimplePreprocessor, CommentsAreCutOnlyForDefineAndEval)
{
    // After ifdef a '#' comment is not cut: it is reported as unexpected tokens, yet the test
    // still takes effect and Y is defined.
    Outcome ifdef = process({"%define X 1", "%ifdef X # note", "%define Y yes", "%endif"}, "Y");
    EXPECT_EQ(ifdef.value, "yes");
    ASSERT_EQ(ifdef.messages.size(), 1u);
    EXPECT_EQ(ifdef.messages[0], "Unexpected token(s): # note\n");

    // After if, the comment becomes part of the expression, which fails to parse, so the region
    // counts as false and Y stays undefined.
    Outcome cond = process({"%if 1 # note", "%define Y yes", "%endif"}, "Y");
    EXPECT_EQ(cond.value, "<none>");
    ASSERT_EQ(cond.messages.size(), 1u);
    EXPECT_EQ(cond.messages[0], "parse error: near: \" 1 # note\"");
}

TEST(SimplePreprocessor, ConditionalRegions)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* value;
    };
    // Only the first true branch of an if chain is taken, and an elif after else never is. A
    // region nested in a false one stays false. define and undef do nothing in a false region.
    // ifdef is true for a macro defined empty, and elseif is accepted as elif.
    const Case cases[] = {
        {"first true branch",
         {"%if 0", "%define X if", "%elif 1", "%define X elif", "%else", "%define X else", "%endif"},
         "elif"},
        {"only the first of two true branches",
         {"%if 1", "%define X a", "%elif 1", "%define X b", "%endif"},
         "a"},
        {"elif after else is never in force",
         {"%if 0", "%else", "%define X else", "%elif 1", "%define X late", "%endif"},
         "else"},
        {"nested region in a false one stays false",
         {"%if 0", "%if 1", "%define X inner", "%else", "%define X inner_else", "%endif", "%endif"},
         "<none>"},
        {"false region ignores define and undef",
         {"%define X keep", "%if 0", "%undef X", "%define X changed", "%endif"},
         "keep"},
        {"ifdef of an empty macro", {"%define E", "%ifdef E", "%define X yes", "%endif"}, "yes"},
        {"elseif spelling", {"%if 0", "%elseif 1", "%define X e", "%endif"}, "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = process(c.lines);
        EXPECT_EQ(run.value, c.value);
        EXPECT_TRUE(run.messages.empty()) << joined(run.messages);
    }
}

TEST(SimplePreprocessor, MessagesInFalseRegionsAreSilent)
{
    // error, info, warning and echo print nothing inside a false region; the info after endif
    // keeps the blanks after its word.
    Outcome run =
        process({"%if 0", "%error e", "%info i", "%warning w", "%echo x", "%endif", "%info  shown"});
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0], "  shown");
}

bool hook_defines_h(void*, const char* name)
{
    return std::string(name) == "H";
}

const char* hook_value(void*, const char*)
{
    return "from-hook";
}

// Look-up order is the preprocessor's own definitions, then the caller's table, then the hooks.
// undef removes only its own definitions, so C and H still resolve and X falls back to the
// caller's value.
TEST(SimplePreprocessor, LookupOrderAndUndefOfForeignNames)
{
    simple_macro_table caller;
    caller.set("C", "from-caller");
    caller.set("X", "caller-x");
    simple_reader_hooks hooks;
    hooks.isDefined = hook_defines_h;
    hooks.getValue = hook_value;
    MessageCapture capture;
    simple_preprocessor pp('%', &caller, &hooks);
    ASSERT_TRUE(pp.processLine("%define X own"));
    EXPECT_STREQ(pp.lookup("X", false), "own");
    EXPECT_STREQ(pp.lookup("C", false), "from-caller");
    EXPECT_STREQ(pp.lookup("H", false), "from-hook");
    ASSERT_TRUE(pp.processLine("%undef C"));
    ASSERT_TRUE(pp.processLine("%undef H"));
    ASSERT_TRUE(pp.processLine("%undef X"));
    EXPECT_STREQ(pp.lookup("C", false), "from-caller");
    EXPECT_STREQ(pp.lookup("H", false), "from-hook");
    EXPECT_STREQ(pp.lookup("X", false), "caller-x");
    // Only a look-up with true as the second argument reports an undefined name.
    EXPECT_EQ(pp.lookup("U", true), nullptr);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "macro not defined(U) ...");
}

TEST(SimplePreprocessor, IncludeNameRewriting)
{
    MessageCapture capture;
    simple_preprocessor pp('%', nullptr, nullptr);
    // ${NAME} in an include name is replaced by the macro's value, and replacement repeats on the
    // result, so SUB ends as /cfg/here/sub.
    pp.define("__DIR__", "/cfg/here");
    pp.define("SUB", "${__DIR__}/sub");
    pp.define("A", "${A}");
    struct Case {
        const char* line;
        const char* name;
        bool many;
    };
    // _TARVO_DIR and __TARVO_DEFAULTS_DIR__ are replaced by fixed marker names, and an unknown
    // macro is left as written. Text after the closing '>' raises no message, and include_many
    // sets includeMany.
    const Case cases[] = {
        {"%include \"${__DIR__}/x.cfg\"", "/cfg/here/x.cfg", false},
        {"%include <${_TARVO_DIR}/y.cfg> trailing", "TARVO_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS/y.cfg",
         false},
        {"%include \"${__TARVO_DEFAULTS_DIR__}\"",
         "MACRO_TARVO_DEFAULTS_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS", false},
        {"%include \"${SUB}/z.cfg\"", "/cfg/here/sub/z.cfg", false},
        {"%include_many \"${__DIR__}/*.cfg\"", "/cfg/here/*.cfg", true},
        {"%include \"${UNKNOWN}/a\"", "${UNKNOWN}/a", false},
        {"%include \"q\"", "q", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(pp.processLine(c.line));
        EXPECT_TRUE(pp.includePending());
        EXPECT_EQ(pp.includeMany(), c.many);
        EXPECT_STREQ(pp.includeName(), c.name);
    }
    EXPECT_TRUE(capture.texts().empty()) << joined(capture.texts());
    // A following directive that is not an include clears the pending include.
    ASSERT_TRUE(pp.processLine("%define Y 1"));
    EXPECT_FALSE(pp.includePending());

    // A self-referencing macro in an include name ends with a message.
    ASSERT_TRUE(pp.processLine("%include \"${A}/x\""));
    EXPECT_STREQ(pp.includeName(), "${A}/x");
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "macro recursion detected for: \"A\"");
}

TEST(SimplePreprocessor, MutualAndExplosiveRewritingEnds)
{
    MessageCapture capture;
    simple_preprocessor pp('%', nullptr, nullptr);
    pp.define("P", "${Q}x");
    pp.define("Q", "${P}y");
    // P and Q refer to each other; rewriting stops with a '$' still in the name instead of
    // looping.
    ASSERT_TRUE(pp.processLine("%include \"${P}\""));
    EXPECT_NE(std::string(pp.includeName()).find('$'), std::string::npos);
    pp.define("B0", "0123456789");
    // Each Bi doubles Bi-1, so B30 would be 10 × 2^30 characters; the rewritten name must stay
    // within kMaxRewriteLength.
    for (int i = 1; i <= 30; ++i)
        pp.define(("B" + std::to_string(i)).c_str(),
                  ("${B" + std::to_string(i - 1) + "}${B" + std::to_string(i - 1) + "}").c_str());
    ASSERT_TRUE(pp.processLine("%include \"${B30}\""));
    EXPECT_LE(strlen(pp.includeName()), size_t(simple_preprocessor::kMaxRewriteLength));
}

TEST(SimplePreprocessor, UnclosedRegionIsReportedAtTheEnd)
{
    TempDirEnv env;
    kvt_test::writeFile(env.file("inner.cfg"), "%if 1\n");
    // readText reads the text as a config file in env. The if 0 ... endif pair is balanced, so the
    // only complaint is the if 1 left open in inner.cfg, and the message quotes that line.
    auto r = readText(env, "%include \"inner.cfg\"\n%if 0\n%endif\nkept\n");
    EXPECT_EQ(joined(r.tokens), "kept |");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], "unclosed if or ifdef, opened on line:\n\t\"%if 1\".");

    // A region opened in an included file may be closed by the includer.
    kvt_test::writeFile(env.file("open.cfg"), "%if 0\n");
    // open.cfg opens a false region that the including file closes, so "hidden" is dropped,
    // "shown" is kept and nothing is reported.
    auto spanning = readText(env, "%include \"open.cfg\"\nhidden\n%endif\nshown\n");
    EXPECT_EQ(joined(spanning.tokens), "shown |");
    EXPECT_TRUE(spanning.messages.empty());
}

TEST(MacroTable, SetGetRemoveCopyAll)
{
    // A second set replaces the value, and a null value is stored as an empty string.
    simple_macro_table a;
    a.set("K", "1");
    a.set("K", "2");
    a.set("N", nullptr);
    EXPECT_STREQ(a.get("K"), "2");
    EXPECT_STREQ(a.get("N"), "");
    EXPECT_EQ(a.get("M"), nullptr);
    simple_macro_table b;
    b.set("K", "b");
    b.set("L", "l");
    // copyAll adds only the names b lacks, so b keeps its own K and gains N; a null source changes
    // nothing.
    b.copyAll(&a);
    b.copyAll(nullptr);
    EXPECT_STREQ(b.get("K"), "b");
    EXPECT_STREQ(b.get("N"), "");
    // Removing an absent name is allowed; afterwards b holds K and N, so its size is 2.
    b.remove("L");
    b.remove("absent");
    EXPECT_EQ(b.get("L"), nullptr);
    EXPECT_EQ(b.size(), 2);
}

}  // namespace
