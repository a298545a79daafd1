// Command lines, process start, UTCommand, waits and CwdGuard.
#include "shared/libcxxutil/ut_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_process.h"
#include "shared/indgeninit.h"
#include "support/test_support.h"

namespace {

// Copies the first n strings into owned std::string values and checks that slot n holds the null
// terminator, so the vector must have at least n+1 entries.
std::vector<std::string> toVector(char** vec, int32_t n)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; i++) out.push_back(vec[i]);
    EXPECT_EQ(vec[n], nullptr);
    return out;
}

// Splits the line, copies the words out and frees the C vector with ut_strvec_free, so the result
// stays valid after the split's memory is gone.
std::vector<std::string> split(const char* line, bool dash = false, bool decode = false)
{
    int32_t n = -1;
    char** v = ut_split_command_line(line, &n, dash, decode);
    auto out = toVector(v, n);
    ut_strvec_free(v);
    return out;
}

// Each case gives a line, whether a dash is put before the first word, whether backslash escapes
// are decoded, and the words expected. For example, "x'y \"z' w" gives xy "z and w, because the
// single-quoted part joins the x before it.
TEST(CommandLineTest, Splitting)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* line;
        bool dash, decode;
        V want;
    } cases[] = {
        {" ab \"c d\"", false, false, {"ab", "c d"}},
        {"", false, false, {}},
        {" \t ", false, false, {}},
        {"x'y \"z' w", false, false, {"xy \"z", "w"}},  // the other quote is plain inside
        {"a\\nb", false, true, {"a\nb"}},
        {"a\\nb", false, false, {"a\\nb"}},
        {"end\\", false, true, {"end\\"}},  // a final backslash is plain
        {"\"a\\\" b\"", false, true, {"a\" b"}},
        {"\"open", false, false, {"open"}},  // an unclosed quote runs to the end
        {"prog arg", true, false, {"-prog", "arg"}},
        {"a\\ b c", false, false, {"a\\ b", "c"}},
    };
    // SCOPED_TRACE prints the input line when a case fails, so the failing case can be told apart
    // from the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.line, c.dash, c.decode), c.want);
    }
    // The list form builds a linked list of the same words, head first.
    UTStringList* list = ut_split_command_line_list("a 'b c'", false);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->head->value, "a");
    EXPECT_STREQ(list->head->next->value, "b c");
    // The caller owns the list and frees it with delete.
    delete list;
    // A blank line gives no list at all, not an empty one.
    EXPECT_EQ(ut_split_command_line_list("   ", false), nullptr);
}

// The first argument is always quoted. Any other argument is quoted when it holds a space, a tab,
// a double quote or &. An empty argument adds nothing after its separator, so it cannot be split
// back. The doubled-backslash case is not split back either, since decoding would read its two
// backslashes as one.
TEST(CommandLineTest, BuildingQuotesWhatNeedsItAndSplitsBack)
{
    struct Case {
        std::vector<std::string> argv;
        const char* line;
        bool roundTrip;
    } cases[] = {
        {{"prog", "x y", "z"}, "\"prog\" \"x y\" z", true},
        {{"prog"}, "\"prog\"", true},
        {{"prog", "a\"b"}, "\"prog\" \"a\\\"b\"", true},
        {{"prog", "dir x\\"}, "\"prog\" \"dir x\\\\\"", true},  // a single trailing backslash doubled
        {{"prog", "two x\\\\"}, "\"prog\" \"two x\\\\\"", false},
        {{"prog", "a&b"}, "\"prog\" \"a&b\"", true},
        {{"prog", "tab\there"}, "\"prog\" \"tab\there\"", true},
        {{"prog", ""}, "\"prog\" ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<char*> argv;
        for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        char* line = ut_build_command_line(argv.data());
        EXPECT_STREQ(line, c.line);
        if (c.roundTrip) {
            // Splitting with decoding on must give back the exact argument vector.
            EXPECT_EQ(split(line, false, true), c.argv);
        }
        gen_free_hook(line);
    }
    // ut_set_quote_ampersand returns the previous setting. With 0, & alone no longer forces
    // quotes. Restoring the old setting returns the 0 set here.
    int32_t old = ut_set_quote_ampersand(0);
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("a&b"), nullptr};
    char* line = ut_build_command_line(argv);
    EXPECT_STREQ(line, "\"prog\" a&b");
    gen_free_hook(line);
    EXPECT_EQ(ut_set_quote_ampersand(old), 0);
    // The length limit sits exactly between 31999 characters, which is accepted, and 32000, which
    // is too long.
    EXPECT_TRUE(ut_command_too_long(std::string(32000, 'a').c_str()));
    EXPECT_FALSE(ut_command_too_long(std::string(31999, 'a').c_str()));
}

// Insert accepts positions 0 to n inclusive. With n=3, position 4 and position -1 are rejected,
// and 3 appends.
TEST(CommandLineTest, VectorEditorsCheckPositions)
{
    int32_t n = 0;
    char** v = ut_split_command_line("a b c", &n, false, false);
    EXPECT_FALSE(ut_strvec_insert(&v, &n, 4, "x"));
    EXPECT_FALSE(ut_strvec_insert(&v, &n, -1, "x"));
    EXPECT_TRUE(ut_strvec_insert(&v, &n, 3, "d"));
    EXPECT_TRUE(ut_strvec_insert(&v, &n, 0, "-o"));
    EXPECT_EQ(toVector(v, n), (std::vector<std::string>{"-o", "a", "b", "c", "d"}));
    // take_option removes both "-o" and the word after it, returning that word, which leaves {b,
    // c, d}.
    char* value = ut_strvec_take_option(&v, &n, "-o");
    EXPECT_STREQ(value, "a");
    gen_free_hook(value);
    // Nothing follows "d", so take_option returns null and the vector keeps "d". The later
    // removals rely on it still being there.
    EXPECT_EQ(ut_strvec_take_option(&v, &n, "d"), nullptr);  // nothing follows it
    // The entry is kept aside first so the test can free it itself after ut_strvec_remove drops it
    // from the vector.
    char* removed = v[1];
    // With n=3, index 3 is out of range. Removing index 1 drops "c" and leaves {b, d}.
    EXPECT_FALSE(ut_strvec_remove(&v, &n, 3));
    EXPECT_FALSE(ut_strvec_remove(&v, &n, -1));
    EXPECT_TRUE(ut_strvec_remove(&v, &n, 1));
    gen_free_hook(removed);
    EXPECT_EQ(toVector(v, n), (std::vector<std::string>{"b", "d"}));
    char* first = v[0];
    EXPECT_TRUE(ut_strvec_remove_value(&v, &n, "b"));
    gen_free_hook(first);
    // The single "b" is already gone, so a second removal by value finds nothing.
    EXPECT_FALSE(ut_strvec_remove_value(&v, &n, "b"));
    // The dash is added through the slot's address, so the vector entry itself is replaced.
    ut_str_prefix_dash(&v[0]);
    EXPECT_EQ(toVector(v, n), std::vector<std::string>{"-d"});
    ut_strvec_free(v);
    // A single-quoted word is rewritten in double quotes, with its inner double quotes escaped. A
    // word already in double quotes is left unchanged.
    char* normal = ut_normalise_quotes("echo 'a \"b\"' \"c'd\"");
    EXPECT_STREQ(normal, "echo \"a \\\"b\\\"\" \"c'd\"");
    gen_free_hook(normal);
}

// ---- starting and waiting --------------------------------------------------------------

class ProcessTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory; file() builds paths inside it.
    kvt_test::TempDirEnv env_;
};

// The form "cd <dir> ; <command>" runs the command inside dir. The quotes let the directory name
// hold a space.
TEST_F(ProcessTest, CdPrefixRunsTheCommandInTheDirectory)
{
    const std::string dir = env_.file("work dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string line = "cd \"" + dir + "\" ; /bin/sh -c \"pwd > here.txt\"";
    int32_t pid = -1;
    ASSERT_TRUE(ut_spawn_command_line(line.c_str(), &pid, -1, -1, -1, 0));
    EXPECT_TRUE(ut_wait_for_child(pid, "pwd", 10000, false, false));
    EXPECT_EQ(kvt_test::readFile(dir + "/here.txt"), dir + "\n");
    // The line is refused when there is no ";" after the cd, when nothing follows the ";", when it
    // is blank, or when the program does not exist. Each of these is refused at spawn time rather
    // than by a later exit status.
    EXPECT_FALSE(ut_spawn_command_line(("cd " + dir + " /bin/true").c_str(), &pid, -1, -1, -1, 0));
    EXPECT_FALSE(ut_spawn_command_line("cd /tmp ;  ", &pid, -1, -1, -1, 0));
    EXPECT_FALSE(ut_spawn_command_line("  ", &pid, -1, -1, -1, 0));
    EXPECT_FALSE(ut_spawn_command_line("/no/such/program", &pid, -1, -1, -1, 0));
}

// Waits with no time limit (-1), then copies the collected stdout by its length. The command must
// have had setCollectStdout on.
std::string collect(UTCommand& c)
{
    EXPECT_TRUE(c.wait(-1));
    int32_t n = 0;
    const char* p = c.getStdout(&n);
    return std::string(p, static_cast<size_t>(n));
}

TEST_F(ProcessTest, ExtendedLibraryPathNamesTheProgramsDirectory)
{
    // The first pass runs with LD_LIBRARY_PATH unset, giving only the program's directory. The
    // second runs with "A" set, and the directory is appended after a colon.
    for (const char* current : {static_cast<const char*>(nullptr), "A"}) {
        kvt_test::EnvVar ld("LD_LIBRARY_PATH", current);
        UTCommand c("/bin/sh -c");
        // appendArg adds the whole text as one argument, without splitting it.
        c.appendArg("printf %s \"$LD_LIBRARY_PATH\"");
        c.setExtendLibraryPath();
        c.setCollectStdout(true);
        ASSERT_TRUE(c.run());
        EXPECT_EQ(collect(c), current ? "A:/bin" : "/bin");
    }
}

TEST_F(ProcessTest, ExtraEnvironmentComesFirstAndOutputLinesLoseTheirCR)
{
    kvt_test::EnvVar foo("UT_FOO", "old");
    // A null command line starts with no arguments, so all of them come from appendArg.
    UTCommand c(nullptr);
    c.appendArg("/bin/sh");
    c.appendArg("-c");
    c.appendArg("printf 'x=%s\\r\\ny\\r\\n' \"$UT_FOO\"; printf 'e\\r\\n' >&2; exit 7");
    // setEnv overrides the inherited UT_FOO value "old".
    c.setEnv("UT_FOO", "new");
    c.setCollectStdout(true);
    c.setCollectStderr(true);
    ASSERT_TRUE(c.run());
    EXPECT_TRUE(c.isExecuting());
    EXPECT_GT(c.getPid(true), 0);
    // A timeout of -1 blocks until a whole line arrives, and the line comes back without its
    // "\r\n".
    char* line = c.readStdoutLine(-1);
    EXPECT_STREQ(line, "x=new");
    gen_free_hook(line);
    EXPECT_TRUE(c.wait(-1));
    EXPECT_FALSE(c.isExecuting());
    // Once waited for, the command reports no pid (-1) and keeps the exit status 7.
    EXPECT_EQ(c.getPid(false), -1);
    EXPECT_EQ(c.getExitStatus(), 7);
    // With timeout 0, only lines already buffered are returned; after the last one the result is
    // null.
    line = c.readStdoutLine(0);
    EXPECT_STREQ(line, "y");
    gen_free_hook(line);
    EXPECT_EQ(c.readStdoutLine(0), nullptr);
    int32_t n = 0;
    // Collected stderr keeps the "\n" but loses the "\r", so "e\r\n" becomes "e\n".
    char* err = c.copyStderr(&n);
    EXPECT_STREQ(err, "e\n");
    gen_free_hook(err);
}

TEST_F(ProcessTest, RunningACommandAgainReleasesThePipesOfTheRunBefore)
{
    // Each run opens a stdin, a stdout and a stderr pipe. Running again must close the previous
    // three, and destroying the command must close the last three.
    const int before = kvt_test::openDescriptorCount();
    {
        UTCommand c("/bin/sh -c \"echo done\"");
        c.setStdinPipe(true);
        c.setCollectStdout(true);
        c.setCollectStderr(true);
        for (int run = 0; run < 3; run++) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(c.run());
            EXPECT_TRUE(c.wait(-1));
            EXPECT_EQ(kvt_test::openDescriptorCount(), before + 3);  // the three pipes of this run only
        }
    }
    EXPECT_EQ(kvt_test::openDescriptorCount(), before);
}

TEST_F(ProcessTest, MergedStderrArrivesOnStdout)
{
    UTCommand c("/bin/sh -c \"echo out; echo err >&2\"");
    c.setCollectStdout(true);
    // With merging on, stderr goes through the stdout pipe, so both lines arrive in the order the
    // shell wrote them.
    c.setMergeStderr(true);
    ASSERT_TRUE(c.run());
    EXPECT_EQ(collect(c), "out\nerr\n");
}

TEST_F(ProcessTest, WriteStdinSendsCRLF)
{
    // head takes exactly three bytes and od prints them in hex. "x\n" is sent as 78 0d 0a, so the
    // newline became CR LF.
    UTCommand c("/bin/sh -c \"head -c 3 | od -An -tx1\"");
    c.setStdinPipe(true);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.run());
    EXPECT_TRUE(c.writeStdin("x\n"));
    EXPECT_EQ(collect(c), " 78 0d 0a\n");
    EXPECT_EQ(c.getExitStatus(), 0);
    UTCommand none("/bin/true");
    EXPECT_FALSE(none.writeStdin("x"));  // no stdin pipe
}

TEST_F(ProcessTest, AClosedStdinPipeFailsTheWriteWithoutEndingUs)
{
    // SIGPIPE is ignored for the length of this test, so writing to a pipe whose reader has ended
    // returns a failure instead of ending the test process. The previous action is restored at the
    // end.
    struct sigaction old {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    UTCommand c("/bin/true");
    c.setStdinPipe(true);
    ASSERT_TRUE(c.run());
    EXPECT_TRUE(c.wait(-1));
    // The child has exited, so the write fails and the stdin pipe is marked closed.
    EXPECT_FALSE(c.writeStdin(std::string(100000, 'a').c_str()));
    EXPECT_FALSE(c.getStdinPipe()->isOpen());
    sigaction(SIGPIPE, &old, nullptr);
}

// The signals that start-up ignores (a write to a closed pipe, or past the
// file size limit, fails instead of ending the program) are back at their
// default action in a child the program starts, as a shell would start it.
// Start-up runs in a child process of the test; SIGUSR2, ignored there too,
// shows that the child's list of ignored signals is read (an ignored signal
// stays ignored across exec).
TEST_F(ProcessTest, AChildGetsTheSignalsThatStartUpIgnoresAtTheirDefault)
{
    const std::pair<const char*, int> signals[] = {{"SIGPIPE", SIGPIPE}, {"SIGXFSZ", SIGXFSZ}};
    // Both ways the program starts a child: ut_spawn_argv, and
    // gen_system_opts with a command line.
    for (const bool commandLine : {false, true}) {
        for (const auto& [name, sig] : signals) {
            SCOPED_TRACE(std::string(name) + (commandLine ? ", gen_system_opts" : ", ut_spawn_argv"));
            // Removing the status file first keeps a file left by an earlier iteration from
            // passing this one.
            const std::string status = env_.file("status");
            std::filesystem::remove(status);
            // gen_init changes the signal actions, so it runs in a child process and leaves the
            // test process untouched.
            const kvt_test::ChildResult r = kvt_test::runInChild([&, sig = sig] {
                std::string program = "ut_system_test";
                char* args[] = {program.data(), nullptr};
                int argc = 1;
                gen_init(0, &argc, args, 0, 0);
                struct sigaction now {};
                // Exit code 2 means start-up did not ignore this signal.
                if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) return 2;
                signal(SIGUSR2, SIG_IGN);
                if (commandLine) {
                    // The shell keeps the signals it was started with
                    // ignored, and so hands them on to cat.
                    const std::string line = "/bin/sh -c \"cat /proc/self/status > '" + status + "'\"";
                    return gen_system_opts(line.c_str(), "") == 0 ? 0 : 3;
                }
                // The file is passed as cat's standard output, with -1 in the other two descriptor
                // slots. /proc/self/status then describes cat itself.
                const int out = open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                std::string cat = "/bin/cat";
                std::string file = "/proc/self/status";
                char* argv[] = {cat.data(), file.data(), nullptr};
                int32_t pid = -1;
                if (out < 0 || !ut_spawn_argv(nullptr, argv, &pid, -1, out, -1, 0)) return 3;
                close(out);
                return ut_wait_for_child(pid, "cat", 10000, false, false) ? 0 : 4;
            });
            ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
            ASSERT_EQ(r.exitCode, 0) << "(2: start-up does not ignore it; 3: no child started; 4: the child "
                                        "did not end) "
                                     << r.err;
            const std::string text = kvt_test::readFile(status);
            // The SigIgn line holds a hex mask in which bit sig-1 is set for each ignored signal.
            // For SIGPIPE (13) that is bit 12, 0x1000. The 8 skips "\nSigIgn:", and stoull skips
            // the tab after it.
            const size_t at = text.find("\nSigIgn:");
            ASSERT_NE(at, std::string::npos) << text;
            const uint64_t ignored =
                std::stoull(text.substr(at + 8, text.find('\n', at + 1) - at - 8), nullptr, 16);
            EXPECT_EQ(ignored >> (sig - 1) & 1, 0u) << name << " is ignored in the child";
            EXPECT_EQ(ignored >> (SIGUSR2 - 1) & 1, 1u)
                << "the child's ignored signals are not what it inherited";
        }
    }
}

TEST_F(ProcessTest, WaitsKillsAndSurvivors)
{
    int32_t survivor = -1;
    {
        UTCommand c("/bin/sleep 30");
        c.setCollectStdout(true);
        ASSERT_TRUE(c.run());
        // wait(0) only polls, returning false while the child still runs.
        EXPECT_FALSE(c.wait(0));
        EXPECT_TRUE(c.isExecuting());
        int32_t pid = c.getPid(true);
        {
            // Destroying a running command kills and reaps its child by default, so its pid is
            // dead once the scope ends.
            UTCommand killed("/bin/sleep 30");
            ASSERT_TRUE(killed.run());
            pid = killed.getPid(true);
        }
        EXPECT_EQ(gen_process_alive(pid), 0);  // killed and reaped
        EXPECT_TRUE(c.kill());
        EXPECT_TRUE(c.wait(-1));
        EXPECT_EQ(c.getExitStatus(), 0);  // a child we ended reports 0
        // With kill-on-destroy off, the child outlives the command object and has to be ended
        // separately.
        UTCommand kept("/bin/sleep 30");
        kept.setKillOnDestroy(false);
        ASSERT_TRUE(kept.run());
        survivor = kept.getPid(true);
    }
    EXPECT_EQ(gen_process_alive(survivor), 1);
    // Timeout 0 with the last flag set kills the child at once, without the warning that the
    // fourth flag would print.
    EXPECT_TRUE(ut_wait_for_child(survivor, "survivor", 0, false, true));
    EXPECT_EQ(gen_process_alive(survivor), 0);
}

TEST_F(ProcessTest, DestroyingAKilledCommandDoesNotWaitForPipesItsChildrenHold)
{
    // The shell's children keep the output pipe for 30 s (standard error,
    // this process's, they let go); the shell says when the first is
    // running. A destruction that waited for the pipe would take 30 s, one
    // that does not takes far less than the bound even on a loaded machine.
    std::chrono::steady_clock::time_point start;
    {
        UTCommand c("/bin/sh -c \"sleep 30 2>/dev/null & echo up; exec sleep 30 2>/dev/null\"");
        c.setCollectStdout(true);
        ASSERT_TRUE(c.run());
        // The timing starts only after "up" arrives, that is, once the background sleep holds the
        // pipe. The wait allows up to 60 s for this.
        char* line = c.readStdoutLine(60000);
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, "up");
        gen_free_hook(line);
        start = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(ProcessTest, WaitForChildWarnsAndKillsOnlyWhenAsked)
{
    UTCommand c("/bin/sleep 30");
    c.setKillOnDestroy(false);
    ASSERT_TRUE(c.run());
    const int32_t pid = c.getPid(true);
    {
        kvt_test::StderrCapture quiet;
        // Without the warning and kill flags, the timed-out wait returns false, prints nothing and
        // leaves the child running.
        EXPECT_FALSE(ut_wait_for_child(pid, "sleeper", 20, false, false));
        EXPECT_EQ(quiet.finish(), "");
    }
    kvt_test::StderrCapture capture;
    // With both flags set, the wait warns on stderr, kills the child and returns true. Only the
    // end of the message is compared, since what comes before ": sleeper" is not checked.
    EXPECT_TRUE(ut_wait_for_child(pid, "sleeper", 20, true, true));
    std::string err = capture.finish();
    std::string tail = ": sleeper (handle=" + std::to_string(pid) +
                       ") took more than 20 msecs to shut down, terminating process\n";
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    EXPECT_EQ(gen_process_alive(pid), 0);
    EXPECT_TRUE(ut_wait_for_child(pid, "sleeper", 20, true, true));  // not ours any more: "wait returned"
    c.releasePipes();
}

TEST_F(ProcessTest, DashFlagRunsTheProgramWithoutItsFirstCharacter)
{
    // The command name keeps its dash. setDashArg0 makes the program run from the name without its
    // first character, while the program still sees the dash in its own $0.
    UTCommand c("-/bin/sh -c \"printf %s $0\"");
    c.setDashArg0(true);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.run());
    EXPECT_EQ(collect(c), "-/bin/sh");  // the program sees its name with the dash

    // An empty name has no first character to drop: nothing past it is read.
    UTCommand empty("\"\" -c true");
    empty.setDashArg0(true);
    empty.setExtendLibraryPath();
    EXPECT_FALSE(empty.run());
}

TEST_F(ProcessTest, WaitForChildrenMarksThoseGone)
{
    UTCommand quick("/bin/true"), slow("/bin/sleep 30");
    quick.setKillOnDestroy(false);
    ASSERT_TRUE(quick.run());
    ASSERT_TRUE(slow.run());
    // Each record names a pid. The wait sets done on the ones that ended within 200 ms and returns
    // false while any are still running.
    UTChildRecord children[2];
    children[0].handle = quick.getPid(false);
    children[0].name = "quick";
    children[1].handle = slow.getPid(false);
    children[1].name = "slow";
    EXPECT_FALSE(ut_wait_for_children(2, children, 200, false, false));
    EXPECT_TRUE(children[0].done);
    EXPECT_FALSE(children[1].done);
    quick.releasePipes();
}

TEST_F(ProcessTest, RunCollect)
{
    char *out = nullptr, *err = nullptr;
    int32_t outLen = -1, errLen = -1, code = -1;
    // The separate form returns stdout and stderr as their own strings, along with the stdout
    // length and the exit status 3.
    ASSERT_TRUE(ut_run_collect("/bin/sh -c \"printf out; printf err >&2; exit 3\"", &out, &err, &outLen,
                               &errLen, &code));
    EXPECT_STREQ(out, "out");
    EXPECT_STREQ(err, "err");
    EXPECT_EQ(outLen, 3);
    EXPECT_EQ(code, 3);
    gen_free_hook(out);
    gen_free_hook(err);
    UTString both;
    // The single-string form holds both streams. This shell's stderr text comes ahead of its
    // stdout text.
    ASSERT_TRUE(ut_run_collect("/bin/sh -c \"printf out; printf err >&2\"", &both, &code));
    EXPECT_STREQ(both, "errout");
    EXPECT_FALSE(ut_run_collect("/no/such/program", &both, &code));
    // ut_run_to_file writes the command's stdout into the named file and returns 0.
    EXPECT_EQ(ut_run_to_file("/bin/sh -c \"echo to-file\"", env_.file("o.txt").c_str()), 0);
    EXPECT_EQ(kvt_test::readFile(env_.file("o.txt")), "to-file\n");
}

TEST_F(ProcessTest, UTPipeReadKeepsRoomForTheTerminator)
{
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    UTPipe reader(fd[0]);
    char buf[4] = {'x', 'x', 'x', 'x'};
    // A size of 0 leaves no room even for the terminator, so read returns -1 and leaves the buffer
    // untouched.
    EXPECT_EQ(reader.read(buf, 0), -1);
    EXPECT_EQ(buf[0], 'x');
    ASSERT_EQ(write(fd[1], "abcdef", 6), 6);
    EXPECT_TRUE(reader.canRead());
    // A size of 1 reads no bytes and only writes the terminator.
    EXPECT_EQ(reader.read(buf, 1), 0);
    EXPECT_EQ(buf[0], 0);
    // A size of 4 reads at most 3 of the 6 bytes waiting, so "abc" is read now and "def" on the
    // next call.
    EXPECT_EQ(reader.read(buf, 4), 3);
    EXPECT_STREQ(buf, "abc");
    close(fd[1]);
    EXPECT_EQ(reader.read(buf, 4), 3);
    // With the writer closed and the data drained, a read returns 0 and the pipe is marked closed.
    EXPECT_EQ(reader.read(buf, 4), 0);
    EXPECT_FALSE(reader.isOpen());
}

TEST_F(ProcessTest, CwdGuardCreatesChangesAndChangesBack)
{
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    const std::string made = env_.file("new/sub");
    {
        // With create set, the missing directories "new/sub" are made before the change of
        // directory. Destroying the guard changes back.
        CwdGuard g(made.c_str(), true);
        EXPECT_FALSE(g.failed());
        char now[4096];
        ASSERT_NE(getcwd(now, sizeof now), nullptr);
        EXPECT_EQ(std::string(now), made);
    }
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
    {
        // Without create, a missing directory makes the guard fail and leaves the working
        // directory as it was.
        CwdGuard g(env_.file("missing").c_str(), false);
        EXPECT_TRUE(g.failed());
        ASSERT_NE(getcwd(after, sizeof after), nullptr);
        EXPECT_STREQ(after, before);
    }
}

TEST_F(ProcessTest, ShellHelpers)
{
    char* line = ut_shell_command("echo hi");
    // The command is wrapped in single quotes and handed to /bin/sh -c.
    EXPECT_STREQ(line, "/bin/sh -c 'echo hi'");
    gen_free_hook(line);
    gen_diriter_reset_for_testing();  // the temporary directory of this test
    // The script's path is returned, and line is set to a command line that runs it. The script
    // writes to "$0.out", so its output lands next to the script.
    char* script = ut_make_script("echo scripted > \"$0.out\"\n", &line);
    ASSERT_NE(script, nullptr);
    int32_t pid = -1;
    ASSERT_TRUE(ut_spawn_command_line(line, &pid, -1, -1, -1, 0));
    EXPECT_TRUE(ut_wait_for_child(pid, "script", 10000, false, false));
    EXPECT_EQ(kvt_test::readFile(std::string(script) + ".out"), "scripted\n");
    gen_free_hook(line);
    gen_free_hook(script);
    gen_diriter_reset_for_testing();
    kvt_test::EnvVar browser("BROWSER", nullptr);
    const char* error = nullptr;
    // With BROWSER unset, no command is returned and error is set to this fixed message.
    EXPECT_EQ(ut_browser_command("http://x", &error), nullptr);
    EXPECT_STREQ(error, "Error: Could not read Windows registry to find the default HTML browser.");
    kvt_test::EnvVar browser2("BROWSER", "view %1 now");
    // The %1 in BROWSER is replaced by the URL.
    char* cmd = ut_browser_command("http://x", &error);
    EXPECT_STREQ(cmd, "view http://x now");
    gen_free_hook(cmd);
    // With a debugger path that does not exist, no debugger is started and the call returns false.
    EXPECT_FALSE(ut_debug_process(gen_getpid(), env_.file("no-debugger").c_str(), nullptr));
}

}  // namespace
