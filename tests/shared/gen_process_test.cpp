// Processes, command lines, environment, host resources and argument files.
#include "shared/gen_process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_switch.h"
#include "support/test_support.h"

namespace {

using kvt_test::CwdGuard;
using kvt_test::EnvVar;
using kvt_test::takeString;

// Runs gen_split_command_line and copies each argument into a string; argc starts at -1, and a
// null result gives an empty vector without reading it.
std::vector<std::string> split(const char* line)
{
    int32_t argc = -1;
    char** argv = gen_split_command_line(line, &argc);
    std::vector<std::string> out;
    if (!argv) return out;
    for (int32_t i = 0; i < argc; i++) out.emplace_back(argv[i]);
    // The array must carry a null after the last argument, as an exec-style argv does.
    EXPECT_EQ(argv[argc], nullptr);
    // All the arguments are copied out before this single free of the returned array.
    gen_free_hook(argv);
    return out;
}

// ---- quoting and splitting ------------------------------------------------------

TEST(QuoteArg, ExactForms)
{
    // Each case pairs an argument with its exact quoted form; for example a, backslash, quote, b
    // becomes quote, a, three backslashes, quote, b, quote: the backslash before the quote is
    // doubled and the quote is escaped.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"abc", "\"abc\""},
        {"a b", "\"a b\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\", "\"a\\\\\""},
        {"a\\b", "\"a\\b\""},
    };
    // A backslash is doubled only before a quote or at the end, as the "a\\" and "a\\b" cases
    // show, and an empty argument gives an empty string rather than a pair of quotes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(takeString(gen_quote_arg(c.in)), c.out);
    }
    // A null argument is treated like the empty one.
    EXPECT_EQ(takeString(gen_quote_arg(nullptr)), "");
}

// Quoting followed by splitting must be lossless for awkward input, including lone and runs of
// backslashes, quotes, blanks at either end, tabs and shell characters.
TEST(QuoteArg, SplitGivesEveryArgumentBack)
{
    const std::vector<std::string> args = {
        "abc",       "a b",   "a\"b",   "a\\\"b",    "a\\",   "\\\\srv\\", "\\",  "\"",     "\"\"",
        "a\\\\\"\\", " lead", "trail ", "tab\there", "$HOME", "`x`",       "a'b", "\\\\\\", "x\"\"y",
    };
    // The quoted forms are joined with one blank each, plus a trailing blank that splitting must
    // ignore.
    std::string line;
    for (const std::string& a : args) {
        line += takeString(gen_quote_arg(a.c_str()));
        line += ' ';
    }
    EXPECT_EQ(split(line.c_str()), args);
    // One at a time too, so that a fault cannot hide behind a neighbour.
    for (const std::string& a : args) {
        SCOPED_TRACE(a);
        EXPECT_EQ(split(takeString(gen_quote_arg(a.c_str())).c_str()), std::vector<std::string>{a});
    }
}

// Blank runs separate arguments, and quotes group text without ending the argument, so a"b c"d
// gives ab cd.
TEST(SplitCommandLine, Rules)
{
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"prog", {"prog"}},
        {"  a \t b  ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"a\\b", {"a\\b"}},
        {"a\\\\b", {"a\\\\b"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"a\"\"b\"", {"a\"b"}},
        {"\"unterminated arg", {"unterminated arg"}},
        {"trailing\\", {"trailing\\"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.line), c.args);
    }
    // argc starts at 7 so the check below shows that a null line resets it to 0 and returns null.
    int32_t argc = 7;
    EXPECT_EQ(gen_split_command_line(nullptr, &argc), nullptr);
    EXPECT_EQ(argc, 0);
}

// ---- running commands -----------------------------------------------------------------

TEST(System, ExitCodesAndFailures)
{
    // The result is the child's exit status; a child ended by a signal gives 128 plus the signal
    // number, so SIGTERM gives 143 on Linux.
    EXPECT_EQ(gen_system("/bin/sh -c \"exit 3\""), 3);
    EXPECT_EQ(gen_system("/bin/sh -c \"exit 0\""), 0);
    EXPECT_EQ(gen_system("/bin/sh -c \"kill -TERM $$\""), 128 + SIGTERM);
    // A program that cannot be started gives -1, as do an empty and a null command line.
    EXPECT_EQ(gen_system("/nonexistent/program arg"), -1);
    EXPECT_EQ(gen_system(""), -1);
    EXPECT_EQ(gen_system(nullptr), -1);
}

TEST(System, ArgumentsReachTheChildUnchangedAndNoShellSeesThem)
{
    // runInChild captures the child's exit state and its standard output and error; printf wraps
    // each argument in brackets so the argument boundaries are visible.
    kvt_test::ChildResult r = kvt_test::runInChild(
        [] { return gen_system("printf \"[%s]\" \"a b\" \"c\\\"d\" \"$HOME\" \"`id`\" \"\""); });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    // $HOME and `id` arrive unexpanded, the escaped quote arrives as a plain quote, and "" arrives
    // as an empty argument.
    EXPECT_EQ(r.out, "[a b][c\"d][$HOME][`id`][]");
}

TEST(System, QuietChildWritesNowhere)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        // The "q" in the options sends the child's output nowhere, so neither "out" nor "err"
        // reaches the captured streams.
        int a = gen_system_opts("/bin/sh -c \"echo out; echo err >&2\"", "xq");
        // The same kind of command without the quiet option shares the caller's output, which is
        // why "shared" is the only captured text.
        int b = gen_system("/bin/sh -c \"echo shared\"");
        // A quiet child's input is /dev/null: read gives end of file at once.
        int c = gen_system_opts("/bin/sh -c \"read x; test -z \\\"$x\\\"\"", "q");
        // Returning nonzero from any of the three calls makes the whole child fail.
        return a == 0 && b == 0 && c == 0 ? 0 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "shared\n");
    EXPECT_EQ(r.err, "");
}

TEST(System, ExecReplacesTheProcessWithTheVectorAsItIs)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        char* argv[] = {const_cast<char*>("printf"), const_cast<char*>("<%s>"), const_cast<char*>("a \"b\""),
                        nullptr};
        // On success this never returns, because printf replaces the child process; 99 is reached
        // only when the exec fails.
        gen_execvp_quoted("printf", argv);
        return 99;
    });
    // The argument with a blank and quotes reaches printf as one argument, byte for byte.
    EXPECT_EQ(r.out, "<a \"b\">");
    char* argv[] = {const_cast<char*>("x"), nullptr};
    // Failure returns -1 to the caller instead of ending the process, so this check runs in the
    // test process itself.
    EXPECT_EQ(gen_execvp_quoted("/nonexistent/program", argv), -1);
}

// ---- process facts ----------------------------------------------------------------------

TEST(ProcessAlive, Table)
{
    // The child exits at once and is reaped below, so its pid is known to belong to no running
    // process.
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    // Zero, -1 and negated ids, even this process's own group, are reported as not alive, while
    // pid 1 counts as alive.
    struct Case {
        int32_t pid;
        int alive;
    } cases[] = {
        {gen_getpid(), 1},
        {static_cast<int32_t>(getpid()), 1},
        {1, 1},  // exists, and may belong to another user
        {static_cast<int32_t>(child), 0},
        {0, 0},
        {-1, 0},
        {-static_cast<int32_t>(getpgrp()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(gen_process_alive(c.pid), c.alive);
    }
}

// The current fake clock reading shared with fakeTick; tests set it before each call.
uint32_t fakeTicks = 0;
uint32_t fakeTick()
{
    uint32_t t = fakeTicks;
    fakeTicks += 10;  // every reading is 10 ms after the one before
    return t;
}

TEST(SleepSockets, WaitsAndCountsTime)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Installs fakeTick as the tick source for this test's scope only.
    kvt_test::ScopedHook<decltype(gen_process_tick_hook)> tick(gen_process_tick_hook, fakeTick);

    // Readable at once: the elapsed ticks, here 10 between two readings.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // The first reading is 0xfffffffb and the next is 0x00000005; the unsigned difference 5 -
    // 0xfffffffb is 10 modulo 2^32, so the wrap does not produce a huge elapsed time.
    fakeTicks = 0xfffffffb;  // across the wrap of the tick count
    // Entries of -1 are skipped; only sv[0] is watched.
    int32_t socks[] = {-1, sv[0], -1};
    EXPECT_EQ(gen_sleep_sockets(5000, 3, socks), 10u);
    // Never more than asked for.
    EXPECT_EQ(gen_sleep_sockets(4, 3, socks), 4u);

    // Nothing to read: the whole time, whatever the clock says.
    char c;
    // Draining the byte leaves the socket with nothing to read, so the next calls wait out their
    // whole time.
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    EXPECT_EQ(gen_sleep_sockets(1, 3, socks), 1u);
    EXPECT_EQ(gen_sleep_sockets(0, 3, socks), 0u);
    // Only empty entries: a plain sleep of the whole time.
    int32_t none[] = {-1, -1};
    EXPECT_EQ(gen_sleep_sockets(1, 2, none), 1u);
    // A zero count with a null array is accepted.
    EXPECT_EQ(gen_sleep_sockets(0, 0, nullptr), 0u);

    close(sv[0]);
    close(sv[1]);
}

TEST(SleepSockets, ElapsedIsAtLeastOne)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // A clock that never moves makes the measured elapsed time 0; the result is still raised to 1.
    kvt_test::ScopedHook<decltype(gen_process_tick_hook)> tick(gen_process_tick_hook, [] { return 77u; });
    int32_t socks[] = {sv[0]};
    EXPECT_EQ(gen_sleep_sockets(1000, 1, socks), 1u);
    close(sv[0]);
    close(sv[1]);
}

TEST(CpuTimeLimit, SetsTheSoftLimit)
{
    // Runs in a child so that the CPU limit never applies to the test process.
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        gen_set_cpu_time_limit(1000);
        struct rlimit lim;
        if (getrlimit(RLIMIT_CPU, &lim) != 0) return 2;
        // rlim_cur is the soft limit, which must be exactly the 1000 passed in.
        return lim.rlim_cur == 1000 ? 0 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

TEST(LowPriority, GoesToTheLowestNiceLevel)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        // A return of 1 means the priority change succeeded.
        if (gen_set_low_priority(1) != 1) return 1;
        // errno is cleared first because getpriority can legitimately return -1, so only errno
        // tells an error apart.
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, 0);
        // 19 is the lowest priority, the highest nice value on Linux.
        return nice == 19 && errno == 0 ? 0 : 2;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

// ---- environment ------------------------------------------------------------------------------

TEST(Environment, EmptyCountsAsUnset)
{
    EnvVar a("KVT_TEST_ENV_A", "value");
    EnvVar b("KVT_TEST_ENV_B", "");
    // A null value leaves the variable unset for the scope of c.
    EnvVar c("KVT_TEST_ENV_C", nullptr);
    EXPECT_STREQ(gen_getenv("KVT_TEST_ENV_A"), "value");
    // A variable set to an empty string reads as unset, and so does a default lookup of it below.
    EXPECT_EQ(gen_getenv("KVT_TEST_ENV_B"), nullptr);
    EXPECT_EQ(gen_getenv("KVT_TEST_ENV_C"), nullptr);
    EXPECT_EQ(gen_getenv(""), nullptr);
    EXPECT_EQ(gen_getenv(nullptr), nullptr);
    EXPECT_STREQ(gen_getenv_default("KVT_TEST_ENV_B", "dflt"), "dflt");
    EXPECT_STREQ(gen_getenv_default("KVT_TEST_ENV_A", "dflt"), "value");

    // The value may itself contain '='; only the name is restricted.
    EXPECT_EQ(gen_setenv("KVT_TEST_ENV_C", "x=y"), 1);
    EXPECT_STREQ(getenv("KVT_TEST_ENV_C"), "x=y");
    // A null value removes the variable, and an empty one removes it too.
    EXPECT_EQ(gen_setenv("KVT_TEST_ENV_C", nullptr), 1);
    EXPECT_EQ(getenv("KVT_TEST_ENV_C"), nullptr);
    EXPECT_EQ(gen_setenv("KVT_TEST_ENV_A", ""), 1);
    EXPECT_EQ(getenv("KVT_TEST_ENV_A"), nullptr);
    // Empty, null and '='-containing names are refused with 0.
    EXPECT_EQ(gen_setenv("", "x"), 0);
    EXPECT_EQ(gen_setenv(nullptr, "x"), 0);
    EXPECT_EQ(gen_setenv("BAD=NAME", "x"), 0);
}

TEST(Environment, ProcessorCount)
{
    // The online processor count used whenever the variable gives no usable value.
    const int32_t host = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    struct Case {
        const char* value;
        // Hexadecimal "0x10" gives 16 and a leading zero reads as octal, so "010" gives 8; zero,
        // negative, non-numeric, empty, unset and overflowing values fall back to the host count.
        int32_t expected;  // 0: the host's count
    } cases[] = {
        {"0x10", 16}, {"010", 8}, {"12", 12},   {"0", 0},           {"abc", 0},
        {"", 0},      {"-4", 0},  {nullptr, 0}, {"99999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // EnvVar sets or unsets the variable for this iteration only.
        EnvVar v("KVT_NUM_HOST_PROCESSORS", c.value);
        EXPECT_EQ(gen_num_host_processors(), c.expected ? c.expected : host);
    }
    // Runs in a child so the changed switch and variable do not leak into other tests.
    kvt_test::ChildResult r = kvt_test::runInChild([host] {
        setenv("KVT_NUM_HOST_PROCESSORS", "0x10", 1);
        // With this switch set to 0 the variable is ignored, so even "0x10" gives the host count.
        GSwitch_Set(&gsw_HostProcessorsEnvVariable, 0);
        return gen_num_host_processors() == host ? 0 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
}

// ---- files ----------------------------------------------------------------------------------------

TEST(Files, SizeTruncateAndIdentity)
{
    // Supplies a scratch directory for the files and paths below.
    kvt_test::TempDirEnv env;
    std::string f = env.file("data.bin");
    kvt_test::writeFile(f, std::string(1000, 'x'));
    EXPECT_EQ(gen_filesize(f.c_str()), 1000);
    // Truncation both shrinks and grows the file, growing to 4096 as checked below.
    EXPECT_EQ(gen_truncate(f.c_str(), 10), 0);
    EXPECT_EQ(gen_filesize(f.c_str()), 10);
    EXPECT_EQ(gen_truncate(f.c_str(), 4096), 0);
    EXPECT_EQ(gen_filesize(f.c_str()), 4096);
    // A negative length is refused with -1, as are both calls on a missing file.
    EXPECT_EQ(gen_truncate(f.c_str(), -1), -1);
    EXPECT_EQ(gen_filesize(env.file("missing").c_str()), -1);
    EXPECT_EQ(gen_truncate(env.file("missing").c_str(), 0), -1);

    // A sparse file above 2 GiB does not come back as a negative size.
    std::string big = env.file("big.bin");
    kvt_test::writeFile(big, "");
    // 0x80000000 is exactly 2 GiB, the first size that does not fit a signed 32-bit value, and it
    // gives -1 like a missing file.
    ASSERT_EQ(truncate(big.c_str(), 0x80000000LL), 0);
    EXPECT_EQ(gen_filesize(big.c_str()), -1);
    // 0x100000010 would wrap to 16 if cut to 32 bits; -1 shows the size is refused instead.
    ASSERT_EQ(truncate(big.c_str(), 0x100000010LL), 0);
    EXPECT_EQ(gen_filesize(big.c_str()), -1);

    // Changes the working directory for this scope so that relative names resolve inside the
    // scratch directory.
    CwdGuard cwd(env.path());
    // a, b and c are copied and freed below, while d is compared as returned and never freed.
    gen_file_identity* a = gen_file_id_copy(gen_file_id("data.bin"));
    gen_file_identity* b = gen_file_id_copy(gen_file_id("./sub/../data.bin"));
    gen_file_identity* c = gen_file_id_copy(gen_file_id(f.c_str()));
    const gen_file_identity* d = gen_file_id("other.bin");
    // A relative name, a name through "sub/..", and the absolute path of the same file all compare
    // equal.
    EXPECT_EQ(gen_file_id_equal(a, b), 1);
    EXPECT_EQ(gen_file_id_equal(a, c), 1);
    EXPECT_EQ(gen_file_id_equal(a, d), 0);
    // Comparing against null gives 0, and null input to gen_file_id or the copy gives null.
    EXPECT_EQ(gen_file_id_equal(a, nullptr), 0);
    EXPECT_EQ(gen_file_id(nullptr), nullptr);
    EXPECT_EQ(gen_file_id_copy(nullptr), nullptr);
    gen_free_hook(a);
    gen_free_hook(b);
    gen_free_hook(c);
}

TEST(Files, IdentityHashes)
{
    // "/ab": first and second and third over the three bytes.
    const gen_file_identity* id = gen_file_id("/ab");
    ASSERT_NE(id, nullptr);
    // Multiplies and adds each byte, as unsigned, into a 32-bit sum, stopping at the terminator or
    // after limit bytes.
    auto fold = [](uint32_t mul, const char* s, size_t limit) {
        uint32_t h = 0;
        for (size_t i = 0; s[i] && i < limit; i++) h = h * mul + static_cast<unsigned char>(s[i]);
        return h;
    };
    // For "/ab", first is ('/' * 47 + 'a') * 47 + 'b' in 32-bit arithmetic; second and third use
    // 53 and 97 as multipliers.
    EXPECT_EQ(id->first, (('/' * 47u) + 'a') * 47u + 'b');
    EXPECT_EQ(id->second, fold(53, "/ab", 100));
    EXPECT_EQ(id->third, fold(97, "/ab", 100));
    const char* longName = "/abcdefghijklmnopqrstuvwxyz";
    id = gen_file_id(longName);
    // first covers only the first 15 bytes of a long name, while second still covers it up to 100
    // bytes.
    EXPECT_EQ(id->first, fold(47, longName, 15));
    EXPECT_EQ(id->second, fold(53, longName, 100));
}

TEST(Machine, Facts)
{
    kvt_test::TempDirEnv env;
    // The scratch directory reports free space, and a path that does not exist reports 0.
    EXPECT_GT(gen_disk_free(env.path().c_str()), 0u);
    EXPECT_EQ(gen_disk_free(env.file("missing/dir").c_str()), 0u);
    EXPECT_GT(gen_total_memory(), 0u);
    EXPECT_EQ(gen_is_mvfs(env.path().c_str()), 0);
    // Every Windows version check reports 0 here, so their bitwise OR is 0.
    EXPECT_EQ(gen_is_winxp_or_later() | gen_is_vista_or_later() | gen_is_win8_or_later() | gen_is_win98me(),
              0);
}

// ---- argument files ----------------------------------------------------------------------------

struct AtatFixture : testing::Test {
    kvt_test::TempDirEnv env;
    // The directory-iteration state is reset before and after each test, and the argument-file
    // state is released after, so nothing carries over from one test to the next.
    AtatFixture() { gen_diriter_reset_for_testing(); }
    ~AtatFixture() override
    {
        gen_diriter_reset_for_testing();
        gen_atat_release_for_testing();
    }

    // args is taken by value so the data pointers in argv stay valid for the whole call; n starts
    // at -1 so an unset count would show.
    std::vector<std::string> expand(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int32_t n = -1;
        char** out = gen_expand_atat_args(argv.data(), static_cast<int32_t>(args.size()), &n);
        std::vector<std::string> result;
        for (int32_t i = 0; i < n; i++) result.emplace_back(out[i]);
        // The expanded vector must end in a null like an argv.
        EXPECT_EQ(out[n], nullptr);
        // When nothing expands, the caller's own array comes back, and it must not be freed.
        if (out != argv.data()) gen_free_hook(out);
        return result;
    }
};

TEST_F(AtatFixture, LinesReplaceTheArgument)
{
    // Every case is expanded as prog @@file last.
    struct Case {
        const char* name;
        std::string content;
        // Leading blanks go and trailing ones stay, as the "-b c" and "verbatim" cases show; blank
        // lines are dropped, a final line without a line end is dropped, and a CR, LF, or any run
        // of them ends a line.
        std::vector<std::string> expected;  // for: prog @@file last
    } cases[] = {
        {"blanks", "-a\n  -b c\n\n", {"prog", "-a", "-b c", "last"}},
        {"unterminated tail", "x\ny", {"prog", "x", "last"}},
        {"no line end", "x", {"prog", "last"}},
        {"empty", "", {"prog", "last"}},
        {"crlf runs", "a\r\n\r\nb\rc\n", {"prog", "a", "b", "c", "last"}},
        {"verbatim", "\t \"q u\" 'x' \\y  \n", {"prog", "\"q u\" 'x' \\y  ", "last"}},
        {"only blanks", "   \n\t\n", {"prog", "last"}},
        {"nested not expanded", "@@inner\n", {"prog", "@@inner", "last"}},
    };
    // The inner file exists, so a nested expansion would show as "never" in the result.
    kvt_test::writeFile(env.file("inner"), "never\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = env.file("args.txt");
        kvt_test::writeFile(f, c.content);
        EXPECT_EQ(expand({"prog", "@@" + f, "last"}), c.expected);
    }
}

TEST_F(AtatFixture, SeveralFilesMissingFilesAndRemoval)
{
    std::string one = env.file("one"), two = env.file("two");
    kvt_test::writeFile(one, "a\nb\n");
    // The "-remove_atatfile" line is not passed on, and it removes this file after reading; the
    // first file stays, as checked below.
    kvt_test::writeFile(two, "c\n-remove_atatfile\n");
    EXPECT_EQ(expand({"prog", "@@" + one, "mid", "@@" + two, "end"}),
              (std::vector<std::string>{"prog", "a", "b", "mid", "c", "end"}));
    EXPECT_TRUE(kvt_test::readFile(one) == "a\nb\n");
    struct stat st;
    EXPECT_NE(stat(two.c_str(), &st), 0) << "the file that asked for removal is gone";

    // A missing file leaves its argument; the scan goes on.
    EXPECT_EQ(expand({"prog", "@@" + env.file("missing"), "@@" + one}),
              (std::vector<std::string>{"prog", "@@" + env.file("missing"), "a", "b"}));
    // Nothing to expand: the caller's own vector comes back.
    std::string p = "prog", x = "x";
    // A vector with no @@ argument comes back as the same pointer with its count unchanged.
    char* argv[] = {p.data(), x.data(), nullptr};
    int32_t n = 0;
    EXPECT_EQ(gen_expand_atat_args(argv, 2, &n), argv);
    EXPECT_EQ(n, 2);
    // The program name itself is never an argument file.
    EXPECT_EQ(expand({"@@" + one}), (std::vector<std::string>{"@@" + one}));

    // "-remove_atatfile" on the command line is dropped with the expansion
    // and removes the file being expanded.
    kvt_test::writeFile(two, "z\n");
    // The option is dropped wherever it stands on the command line, before or after the @@
    // argument.
    EXPECT_EQ(expand({"prog", "-remove_atatfile", "@@" + two, "-remove_atatfile"}),
              (std::vector<std::string>{"prog", "z"}));
    EXPECT_NE(stat(two.c_str(), &st), 0);

    // A file whose lines would take the count past 32 bits is refused as
    // unreadable, before the vector is touched.
    kvt_test::writeFile(one, "a\nb\n");
    // gen_expand_atat_file is called directly with the @@ argument at index 1 and a count close to
    // the 32-bit limit.
    std::string p2 = "prog", at = "@@" + one;
    char* big[] = {p2.data(), at.data(), nullptr};
    for (int32_t count : {INT32_MAX - 1, INT32_MAX}) {
        SCOPED_TRACE(count);
        int32_t index = 1, argCount = count;
        EXPECT_EQ(gen_expand_atat_file(one.c_str(), big, &index, &argCount), nullptr);
        // A refused file returns null and leaves both the index and the count as they were.
        EXPECT_EQ(index, 1);
        EXPECT_EQ(argCount, count);
    }
}

TEST_F(AtatFixture, WrittenFileGivesTheSameArguments)
{
    std::vector<std::string> args = {"-a", "two words", "  lead", "q\"uote", "-b"};
    // vec points into store, and args keeps the original text for the check below.
    std::vector<std::string> store = args;
    std::vector<char*> vec;
    for (std::string& a : store) vec.push_back(a.data());
    vec.push_back(nullptr);

    // Below the limit nothing changes.
    gen_write_atat_file(vec.data(), 1000);
    // With the limit 1000 above the arguments' total size, the vector is left as it was.
    EXPECT_STREQ(vec[0], "-a");
    EXPECT_STREQ(vec[1], "two words");

    // With a limit of 10 the arguments are written to a file, and the vector becomes one "@@path"
    // entry followed by null.
    gen_write_atat_file(vec.data(), 10);
    ASSERT_EQ(std::string(vec[0]).substr(0, 2), "@@");
    EXPECT_EQ(vec[1], nullptr);
    std::string file = vec[0] + 2;
    // The file is made under the fixture's tmp directory with a kv_ prefix.
    EXPECT_EQ(file.rfind(env.file("tmp") + "/kv_", 0), 0u) << "made in the temporary directory";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Only the owner can read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Arguments with leading blanks lose them, as every argument-file line
    // does; the rest comes back unchanged, and the file is removed.
    std::vector<std::string> expected = {"prog", "-a", "two words", "lead", "q\"uote", "-b"};
    // Reading the file back gives the arguments after the program name, with "  lead" losing its
    // blanks like any argument-file line.
    EXPECT_EQ(expand({"prog", vec[0]}), expected);
    EXPECT_NE(stat(file.c_str(), &st), 0);
    // The "@@path" string in vec[0] was allocated by gen_write_atat_file, so it is freed here.
    gen_free_hook(vec[0]);
}

TEST_F(AtatFixture, UnwritableArgumentFileEndsTheProgram)
{
    // /proc can be read but no file can be made in it, not even by root.
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        // /proc can be read but nothing can be created in it, so creating the file fails.
        setenv("TMP", "/proc", 1);
        // The reset comes after the change to TMP, so the failure message names /proc.
        gen_diriter_reset_for_testing();
        std::string a = "long argument";
        char* argv[] = {a.data(), nullptr};
        // A limit of 1 forces the write; return 0 is reached only if the write does not end the
        // process.
        gen_write_atat_file(argv, 1);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    // The process ends with status 1 and a message naming the kv_ file it could not open.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Can't open /proc/kv_"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(".tmp for writing\n"), std::string::npos) << r.err;
}

}  // namespace
