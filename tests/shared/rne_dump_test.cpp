// Event-log crash dumps: the dump directory from KVT_RNE_DUMP_PATH or the
// default one, dumps on assertion, fatal signal and normal exit, and the
// message on standard error. Each case is a fresh process.
#include "shared/rne_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fresh_scenario.h"
#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/indgeninit.h"
#include "shared/varne.h"
#include "support/test_support.h"
#include "support/varne_reader.h"

namespace {

using kvt_fresh::field;

// The kernel thread id; the tests join it with the pid to build dump file names of the form
// pid_tid.rne.
long threadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

// The volatile sink stops the compiler from discarding faulting reads and the results of the
// recursion and the division.
volatile int g_sink;

int recurse(int depth)
{
    if (g_sink == 12345)  // never: keeps the recursion unbounded but not provably so
        return 0;
    // Each frame holds about 1 KiB, so the stack runs out after a limited depth and the fault
    // arrives as SIGSEGV, as the "overflow" case expects.
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return recurse(depth + 1) + pad[0];
}

// A real division fault, not one the undefined-behaviour checks catch first.
__attribute__((no_sanitize("undefined"), noinline)) int divide(int a, int b)
{
    // Volatile operands keep the compiler from folding 7 / 0, so the division really executes and
    // raises SIGFPE.
    volatile int x = a;
    volatile int y = b;
    return x / y;
}

// Sets the program name, runs RNEDump_Setup (after changing into args[1]
// when given), reports what it chose and then does args[0].
KVT_FRESH_SCENARIO(rne)
{
    // "tracer" is the program name that appears in every message the tests expect on standard
    // error.
    gen_setprogname("tracer");
    if (args.size() > 1) (void)chdir(args[1].c_str());
    // Names of the default series already taken by someone else.
    if (const char* prefix = getenv("KVT_TEST_OCCUPY_PREFIX")) {
        // KVT_TEST_OCCUPY gives a count of directories, prefix + pid + "_0000" upward, to create
        // ahead of time; with 2, _0000 and _0001 are taken, so the first free default directory is
        // _0002.
        int n = atoi(getenv("KVT_TEST_OCCUPY") ? getenv("KVT_TEST_OCCUPY") : "0");
        for (int i = 0; i < n; ++i) {
            char suffix[16];
            snprintf(suffix, sizeof suffix, "_%04d", i);
            (void)mkdir((prefix + std::to_string(getpid()) + suffix).c_str(), 0700);
        }
    }
    // Setup runs after the chdir, so a relative KVT_RNE_DUMP_PATH resolves against args[1]; the
    // environment is read only afterwards to show the value Setup exported.
    RNEDump_Setup();
    const char* env = getenv("KVT_RNE_DUMP_PATH");
    const char* dir = RNEDump_GetDumpDirectory();
    const char* dflt = RNEDump_GetDefaultDirectory();
    // The parent reads these "key value" lines back through field().
    kvt_fresh::report("pid " + std::to_string(getpid()));
    kvt_fresh::report("tid " + std::to_string(threadId()));
    kvt_fresh::report(std::string("dir ") + (dir ? dir : "(null)"));
    kvt_fresh::report(std::string("env ") + (env ? env : "(unset)"));
    kvt_fresh::report(std::string("default ") + (dflt ? dflt : "(null)"));
    const std::string& action = args.at(0);
    // Any action that matches none of these, such as "exit", falls through to return 0 and a
    // normal exit.
    if (action == "assert") GEN_ASSERT(false, "boom");
    if (action == "segv") {
        // Writing to a PROT_NONE page raises SIGSEGV.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
    if (action == "ill") __builtin_trap();
    if (action == "fpe") g_sink = divide(7, 0);
    if (action == "bus") {
        // The file is mapped at 4096 bytes and then truncated to zero, so reading the mapped page
        // raises SIGBUS; it relies on dir having been created by Setup.
        std::string path = std::string(dir) + "/mapped";
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        (void)ftruncate(fd, 4096);
        auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        (void)ftruncate(fd, 0);
        g_sink = p[0];
    }
    // A SIGSEGV sent with kill, not raised by a fault, is handled like a real one.
    if (action == "kill") kill(getpid(), SIGSEGV);
    if (action == "overflow") g_sink = recurse(0);
    if (action == "thread") {
        long tid = 0;
        // The worker logs one record so it owns a log, which is dumped to its own file when the
        // thread ends.
        std::thread t([&tid] {
            tid = threadId();
            VARNE_LogString("worker", "ending");
        });
        t.join();
        kvt_fresh::report("worker " + std::to_string(tid));
    }
    if (action == "thread_segv") {
        // A thread that has never logged faults: it gets no log now.
        std::thread t([] {
            kvt_fresh::report("worker " + std::to_string(threadId()));
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
        });
        t.join();
    }
    // A null reason still prints a message ("encountered an error") and stores the dump directory
    // in out; the call returns, so the process exits 0.
    if (action == "null_reason") {
        const char* out = nullptr;
        RNEDump_DoOnAbortDump(&out, nullptr);
        kvt_fresh::report(std::string("out ") + (out ? out : "(null)"));
    }
    return 0;
}

// Each call parses the whole file and matches both category and text exactly.
bool hasRecord(const std::string& file, const std::string& category, const std::string& text)
{
    kvt_test::VarneLog log = kvt_test::readVarneFile(file);
    for (const kvt_test::VarneRecord& r : log.records)
        if (r.category == category && r.text == text) return true;
    return false;
}

uint64_t valueOf(const std::string& file, const std::string& category)
{
    kvt_test::VarneLog log = kvt_test::readVarneFile(file);
    for (const kvt_test::VarneRecord& r : log.records)
        if (r.category == category) return r.value;
    // All ones is returned when no record has the category, a value no signal number equals.
    return ~uint64_t{0};
}

// Runs one step of the "rne" scenario with its dumps going to dir.
kvt_fresh::Outcome runWithDumpDir(const std::string& step, const std::string& dir,
                                  const std::vector<std::string>& moreEnv = {})
{
    // The dump path comes first in the child environment, with any extra entries appended after
    // it.
    kvt_fresh::Options opt;
    opt.args = {step};
    opt.env = {"KVT_RNE_DUMP_PATH=" + dir};
    opt.env.insert(opt.env.end(), moreEnv.begin(), moreEnv.end());
    return kvt_fresh::run("rne", opt);
}

TEST(RneDump, RelativeDumpPathIsMadeAbsoluteExportedAndCreated)
{
    kvt_test::TempDirEnv tmp;
    kvt_fresh::Options opt;
    // args[1] is the directory the child changes into, so the relative "dumps" becomes tmp/dumps,
    // both as the chosen directory and as the exported variable.
    opt.args = {"exit", tmp.path()};
    opt.env = {"KVT_RNE_DUMP_PATH=dumps"};
    kvt_fresh::Outcome out = kvt_fresh::run("rne", opt);
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0);
    EXPECT_EQ(out.child.err, "");
    std::string dir = tmp.path() + "/dumps";
    EXPECT_EQ(field(out, "dir"), dir);
    EXPECT_EQ(field(out, "env"), dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // Normal exit dumps the main thread's log.
    std::string dump = dir + "/" + field(out, "pid") + "_" + field(out, "tid") + ".rne";
    EXPECT_TRUE(hasRecord(dump, "rnedump", "RNEDump_DumpIfEnabled: about to call VARNE_DumpAllRNEFiles"))
        << dump;
}

// Each case gets a fresh process and a fresh temporary directory; a handled fatal signal ends the
// process with exit code 1, not by the signal.
TEST(RneDump, FatalSignalsDumpAndExitWithCodeOne)
{
    struct Case {
        const char* action;
        int sig;
    };
    const Case cases[] = {
        {"segv", SIGSEGV}, {"ill", SIGILL},   {"fpe", SIGFPE},
        {"bus", SIGBUS},   {"kill", SIGSEGV}, {"overflow", SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        kvt_test::TempDirEnv tmp;
        std::string dir = tmp.path() + "/dumps";
        kvt_fresh::Outcome out = runWithDumpDir(c.action, dir);
        // If the child died by the signal instead of exiting, the signal number is printed to show
        // the handler did not take over.
        ASSERT_TRUE(out.child.exited) << "signal " << out.child.signal;
        EXPECT_EQ(out.child.exitCode, 1);
        EXPECT_EQ(out.child.err,
                  "Program \"tracer\" has aborted. RNE logs of this event are in " + dir + "\n");
        std::string dump = dir + "/" + field(out, "pid") + "_" + field(out, "tid") + ".rne";
        EXPECT_TRUE(hasRecord(dump, "rnedump", "aborted")) << dump;
        // The rnedump_abort_signal record carries the signal number: "kill" and "overflow" both
        // report SIGSEGV.
        EXPECT_EQ(valueOf(dump, "rnedump_abort_signal"), static_cast<uint64_t>(c.sig));
    }
}

TEST(RneDump, AssertionWithDumpPathDumpsIntoIt)
{
    kvt_test::TempDirEnv tmp;
    std::string dir = tmp.path() + "/dumps";
    kvt_fresh::Outcome out = runWithDumpDir("assert", dir);
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 1);
    EXPECT_EQ(out.child.err,
              "tracer: assertion: boom\nProgram \"tracer\" has encountered an assertion failure. "
              "RNE logs of this event are in " +
                  dir + "\n");
    // With an explicit dump path no default directory is chosen, and nothing appears in the
    // temporary tmp directory.
    EXPECT_EQ(field(out, "default"), "(null)");
    std::string dump = dir + "/" + field(out, "pid") + "_" + field(out, "tid") + ".rne";
    EXPECT_TRUE(hasRecord(dump, "rnedump", "encountered an assertion failure")) << dump;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path() + "/tmp"));
}

TEST(RneDump, AssertionWithoutDumpPathUsesFirstFreeDefaultDirectory)
{
    // Zero names taken gives _0000; two taken gives _0002.
    for (int taken : {0, 2}) {
        SCOPED_TRACE(taken);
        kvt_test::TempDirEnv tmp;
        char* user = gen_getusername();
        // A missing user name appears as "(null)" in the prefix, matching what the child builds;
        // the returned name is released with gen_free_hook.
        std::string prefix =
            tmp.path() + "/tmp/KVT_RNE_" + gen_gethostname() + "_" + (user ? user : "(null)") + "_";
        gen_free_hook(user);
        kvt_fresh::Options opt;
        opt.args = {"assert"};
        // The bare name with no value stands for an unset dump path, as the later test's trace
        // labels it.
        opt.env = {"KVT_RNE_DUMP_PATH", "KVT_TEST_OCCUPY_PREFIX=" + prefix,
                   "KVT_TEST_OCCUPY=" + std::to_string(taken)};
        kvt_fresh::Outcome out = kvt_fresh::run("rne", opt);
        ASSERT_TRUE(out.child.exited);
        EXPECT_EQ(out.child.exitCode, 1);
        std::string expectDir = prefix + field(out, "pid") + (taken ? "_0002" : "_0000");
        // Without a dump path the chosen directory stays null, and the default directory is
        // created only when the assertion fires.
        EXPECT_EQ(field(out, "dir"), "(null)");
        EXPECT_EQ(field(out, "default"), expectDir);
        EXPECT_EQ(out.child.err,
                  "tracer: assertion: boom\nProgram \"tracer\" has encountered an assertion failure. "
                  "RNE logs of this event are in " +
                      expectDir + "\n");
        std::string dump = expectDir + "/" + field(out, "pid") + "_" + field(out, "tid") + ".rne";
        EXPECT_TRUE(hasRecord(dump, "rnedump", "encountered an assertion failure")) << dump;
    }
}

TEST(RneDump, WithoutUsableDumpPathNormalExitWritesNothingAndSignalsAreNotCaught)
{
    struct Case {
        const char* action;
        bool uncreatable;  // KVT_RNE_DUMP_PATH names a directory that cannot be made
    };
    // Both an unset path and an uncreatable one are tried, each with a normal exit and with a
    // fault.
    for (const Case& c : {Case{"exit", false}, Case{"segv", false}, Case{"exit", true}, Case{"segv", true}}) {
        SCOPED_TRACE(std::string(c.action) + (c.uncreatable ? " uncreatable" : " unset"));
        kvt_test::TempDirEnv tmp;
        kvt_fresh::Options opt;
        opt.args = {c.action};
        // Under AddressSanitizer, keep its own fault handler out of the way.
        opt.env = {c.uncreatable ? "KVT_RNE_DUMP_PATH=" + tmp.path() + "/missing/dumps" : "KVT_RNE_DUMP_PATH",
                   "ASAN_OPTIONS=handle_segv=0"};
        kvt_fresh::Outcome out = kvt_fresh::run("rne", opt);
        if (std::string(c.action) == "segv") {
            // With no usable directory no handler is installed, so the fault kills the child by
            // SIGSEGV.
            EXPECT_FALSE(out.child.exited);
            EXPECT_EQ(out.child.signal, SIGSEGV);
        } else {
            EXPECT_TRUE(out.child.exited);
            EXPECT_EQ(out.child.exitCode, 0);
        }
        EXPECT_EQ(out.child.err, "");
        // Nothing falls back to the default location either.
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path() + "/tmp"));
        EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/missing"));
    }
}

TEST(RneDump, ThreadsEndingEarlierDumpTheirOwnLogs)
{
    kvt_test::TempDirEnv tmp;
    std::string dir = tmp.path() + "/dumps";
    kvt_fresh::Outcome out = runWithDumpDir("thread", dir, {"KVT_VARNE_NO_MAP_LOGS=1"});
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0);
    std::string prefix = dir + "/" + field(out, "pid") + "_";
    // The worker's record is in pid_worker.rne, while the main thread's exit dump is in its own
    // pid_tid.rne.
    EXPECT_TRUE(hasRecord(prefix + field(out, "worker") + ".rne", "worker", "ending"));
    EXPECT_TRUE(hasRecord(prefix + field(out, "tid") + ".rne", "rnedump",
                          "RNEDump_DumpIfEnabled: about to call VARNE_DumpAllRNEFiles"));
}

TEST(RneDump, FaultInThreadWithoutLogStillReports)
{
    kvt_test::TempDirEnv tmp;
    std::string dir = tmp.path() + "/dumps";
    // The worker never logged, so it has no dump file, yet the fault is still reported with the
    // usual message and exit code 1.
    kvt_fresh::Outcome out = runWithDumpDir("thread_segv", dir, {"KVT_VARNE_NO_MAP_LOGS=1"});
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 1);
    EXPECT_EQ(out.child.err, "Program \"tracer\" has aborted. RNE logs of this event are in " + dir + "\n");
    std::string workerDump = dir + "/" + field(out, "pid") + "_" + field(out, "worker") + ".rne";
    // The worker line must be present, which shows the thread ran before it faulted.
    EXPECT_NE(field(out, "worker"), "(none)");
    EXPECT_FALSE(std::filesystem::exists(workerDump));
}

TEST(RneDump, AbortDumpWithoutReasonSaysError)
{
    kvt_test::TempDirEnv tmp;
    std::string dir = tmp.path() + "/dumps";
    kvt_fresh::Outcome out = runWithDumpDir("null_reason", dir);
    ASSERT_TRUE(out.child.exited);
    EXPECT_EQ(out.child.exitCode, 0);
    EXPECT_EQ(out.child.err,
              "Program \"tracer\" has encountered an error. RNE logs of this event are in " + dir + "\n");
    // The out-parameter receives the same dump directory the message names.
    EXPECT_EQ(field(out, "out"), dir);
}

}  // namespace
