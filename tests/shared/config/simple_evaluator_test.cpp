// The expression evaluator, through the directive processor that is its
// client.
#include "shared/config/simple_evaluator.h"

#include <gtest/gtest.h>

#include <string>

#include "config_test_util.h"
#include "shared/config/simple_preprocessor.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

namespace {

using config_test::joined;
using kvt_test::MessageCapture;

// Counts runCommand calls, to show whether commands run inside skipped operands.
struct Env {
    int commands = 0;
};

// Environment hook: NUM gives "0x20", EMPTY gives an empty string and any other name gives null,
// so env() of them yields 32, 0 and 0.
const char* env_value(void*, const char* name)
{
    if (std::string(name) == "NUM") return "0x20";
    if (std::string(name) == "EMPTY") return "";
    return nullptr;
}

// Command hook: counts the call and returns a heap copy of the command text, so eval_cmd("12")
// evaluates the string "12" to 12.
char* run_command(void* ctx, const char* command)
{
    ++static_cast<Env*>(ctx)->commands;
    return gen_strdup(command);
}

struct Result {
    int64_t value = 0;
    std::vector<std::string> messages;
};

// Builds a preprocessor with the hooks and no caller table, defines the macros, evaluates once,
// and collects messages only after the inner block ends. Messages raised while the objects are
// destroyed are therefore included.
Result eval(const char* expr, const std::vector<std::pair<const char*, const char*>>& macros = {},
            Env* env = nullptr)
{
    Result r;
    simple_reader_hooks hooks;
    hooks.context = env;
    hooks.getValue = env_value;
    hooks.runCommand = run_command;
    MessageCapture capture;
    {
        simple_preprocessor pp('%', nullptr, &hooks);
        for (auto& [name, value] : macros) pp.define(name, value);
        simple_integer_evaluator ev(&pp);
        r.value = ev.evaluate(expr, false);
    }
    r.messages = capture.texts();
    return r;
}

TEST(SimpleEvaluator, Table)
{
    struct Case {
        const char* expr;
        int64_t value;
        std::vector<std::pair<const char*, const char*>> macros;
        std::vector<std::string> messages;
    };
    // Worked cases: 10 - (2 - 3) = 11 and 8 - (4 - 2) = 6 show grouping from the right. 0 - 1
    // wraps to all ones, which is greater than 5. 6 ^ (3 & 5) = 7. "3 / 2" fails because there is
    // no division operator. A trailing ")" is accepted silently. An undefined U counts as 0 and is
    // reported.
    const Case cases[] = {
        {"2 + 3 * 4", 14, {}, {}},
        {"(2 + 3) * 4", 20, {}, {}},
        {"-2 * 3", -6, {}, {}},
        {"1 << 4 | 1", 17, {}, {}},
        {"10 - 2 - 3", 11, {}, {}},  // equal binding powers group from the right
        {"8 - 4 - 2", 6, {}, {}},
        {"0 - 1 > 5", 1, {}, {}},  // unsigned comparison
        {"4K", 4096, {}, {}},
        {"1M", 1048576, {}, {}},
        {"0x10", 16, {}, {}},
        {"010", 8, {}, {}},
        {"!0 + !5", 1, {}, {}},
        {"3 >= 3 && 2 <= 1 || 4 != 4", 0, {}, {}},
        {"1 >> 65", 0, {}, {}},
        {"6 ^ 3 & 5", 7, {}, {}},
        {"1, 2", 2, {}, {}},
        {"X == 3", 1, {{"X", "Y + 1"}, {"Y", "2"}}, {}},
        {"X", 0, {{"X", "X"}}, {"parse error: infinite recursion", "parse error: near: \"X\""}},
        {"defined(X) && X > 2", 0, {}, {}},
        {"1 ? 5 : Z", 5, {}, {}},
        {"0 ? Z : 7", 7, {}, {}},
        {"defined()", 0, {}, {"too few arguments defined"}},
        {"defined(A, B)", 0, {}, {"too many arguments defined"}},
        {"streq(OS, \"linux\", win)", 1, {{"OS", "linux"}}, {}},
        {"streq(OS, \"linux\", win)", 1, {{"OS", "w10"}, {"win", "w10"}}, {}},
        {"streq(OS, \"linux\", win)", 1, {{"OS", "win"}}, {}},
        {"streq(OS, \"linux\")", 0, {}, {"macro not defined(OS) ..."}},
        {"strpref(OS, \"lin\")", 1, {{"OS", "linux"}}, {}},
        {"definedtoval(N, 16)", 1, {{"N", "0x10"}}, {}},
        {"istrue(N) + notempty(E) + notempty(N)", 1, {{"N", "0"}, {"E", ""}}, {}},
        {"env(NUM) + env(EMPTY) + env(NONE)", 32, {}, {}},
        {"eval_cmd(\"12\")", 12, {}, {}},
        {"nosuch(1)", 0, {}, {"unknown function: nosuch"}},
        {"f(1,2,3,4,5,6,7,8,9,10,11,12,13)",
         0,
         {},
         {"parse error: too many arguments", "parse error: near: \"f(1,2,3,4,5,6,7,8,9,10,11,12,13)\""}},
        {"1 2", 0, {}, {"parse error: near: \"1 2\""}},
        {"3 / 2", 0, {}, {"parse error: near: \"3 / 2\""}},
        {"1)", 1, {}, {}},
        {"", 0, {}, {"parse error: near: \"\""}},
        {"(1", 0, {}, {"parse error: near: \"(1\""}},
        {"U + 1", 1, {}, {"macro not defined(U) ..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        Env env;
        Result r = eval(c.expr, c.macros, &env);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(joined(r.messages), joined(c.messages));
    }
}

TEST(SimpleEvaluator, SkippedOperandsStillRunCommands)
{
    Env env;
    // The left operand 0 makes && skip the rest, yet eval_cmd still runs once, while the undefined
    // U in the skipped part raises no message.
    Result r = eval("0 && eval_cmd(\"1\") && U", {}, &env);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(env.commands, 1);
    EXPECT_TRUE(r.messages.empty()) << joined(r.messages);
}

TEST(SimpleEvaluator, DeepNestingIsAParseError)
{
    // Each expression nests 10000 or 5000 levels deep; the depth is capped, giving exactly one
    // parse error and the value 0.
    for (const std::string& expr :
         {std::string(10000, '('), std::string(10000, '-') + "1", std::string(5000, '!') + "0"}) {
        Result r = eval(expr.c_str());
        EXPECT_EQ(r.value, 0);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].rfind("parse error: near: ", 0), 0u);
    }
}

TEST(SimpleEvaluator, ExponentialMacrosAreCut)
{
    // Each Mi expands to two copies of Mi-1, so M40 would grow to 2^41 copies of V; the evaluator
    // must stop with a parse error instead of expanding it all.
    std::vector<std::pair<const char*, const char*>> macros = {{"M0", "V + V"}, {"V", "W"}, {"W", "1 + 0"}};
    std::vector<std::string> names, values;
    for (int i = 1; i <= 40; ++i) {
        names.push_back("M" + std::to_string(i));
        values.push_back("M" + std::to_string(i - 1) + " + M" + std::to_string(i - 1));
    }
    // names and values own the strings, and both are filled before any c_str pointer is taken, so
    // no reallocation moves the text the macros point at.
    for (size_t i = 0; i < names.size(); ++i) macros.push_back({names[i].c_str(), values[i].c_str()});
    Result r = eval("M40", macros);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages[0].rfind("parse error: near: ", 0), 0u);
}

}  // namespace
