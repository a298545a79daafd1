// The crash reporter: the report writer with injected faults, the code
// tables, the signal mapping, and real faults in child processes with and
// without a reporter tool.
#include "shared/config/selfstack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "shared/config/indconfig.h"
#include "shared/config/version_stamp.h"
#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_host.h"
#include "shared/indgeninit.h"
#include "support/test_support.h"

namespace {

using kvt_test::readFile;
using kvt_test::TempDirEnv;
using kvt_test::writeFile;

// A fresh reporter state over a program "probe" in <tmp>/bin.
class SelfStack : public ::testing::Test {
protected:
    // Every reporter-related global is reset before each test so nothing carries over from earlier
    // tests. The program directory becomes <tmp>/bin, where tests put reporter tool scripts. The
    // program name becomes "probe", which the <prog> row and the "probe: error:" lines echo.
    SelfStack()
    {
        gen_host_reset_for_testing();
        gen_indconfig_reset_for_testing();
        gen_diriter_reset_for_testing();  // temporary names in this test's directory
        selfstack_reset_for_testing();
        bin = env.file("bin");
        mkdir(bin.c_str(), 0755);
        gen_setprogdir(bin.c_str());
        // The previous name is kept so the destructor can restore it; an unset name is stored as
        // an empty string and restored as null.
        savedName = gen_getprogname() ? gen_getprogname() : "";
        gen_setprogname("probe");
    }
    ~SelfStack() override
    {
        // Tear-down repeats the resets, so a test that changes reporter settings or the program
        // directory leaves nothing behind for the next test.
        selfstack_reset_for_testing();
        gen_setprogname(savedName.empty() ? nullptr : savedName.c_str());
        gen_indconfig_reset_for_testing();
        gen_diriter_reset_for_testing();
        gen_host_reset_for_testing();
    }

    // Writes one report for the given fault and frames into report.xml through a raw descriptor,
    // then reads it back. O_TRUNC means each call sees only its own report, and an empty frame
    // vector passes a count of 0.
    std::string report(const selfstack_fault& fault, const std::vector<uint64_t>& frames)
    {
        std::string path = env.file("report.xml");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        selfstack_write_report(fd, &fault, frames.data(), static_cast<int32_t>(frames.size()));
        close(fd);
        return readFile(path);
    }

    // Creates an executable shell script in the bin directory that writes its arguments as one
    // line to <tmp>/<name>.args and exits with the given status. A test can then see how the crash
    // reporter called it, and how success or failure of the tool is handled.
    void writeTool(const std::string& name, int status)
    {
        std::string path = bin + "/" + name;
        writeFile(path, "#!/bin/sh\necho \"$@\" > \"" + env.file(name + ".args") + "\"\nexit " +
                            std::to_string(status) + "\n");
        chmod(path.c_str(), 0755);
    }

    TempDirEnv env;
    std::string bin;
    std::string savedName;
};

// Returns the text between the first occurrence of a and the next occurrence of b after it, or
// "<missing>" when either is absent; for example, between("<x>7</x>", "<x>", "</x>") gives "7".
std::string between(const std::string& s, const std::string& a, const std::string& b)
{
    size_t i = s.find(a);
    if (i == std::string::npos) return "<missing>";
    i += a.size();
    size_t j = s.find(b, i);
    return j == std::string::npos ? "<missing>" : s.substr(i, j - i);
}

TEST_F(SelfStack, ReportRows)
{
    selfstack_fault write_fault;
    // params[0] = 1 selects a write access and params[1] is the data address; both follow the code
    // name and fault address in the <signal> row.
    write_fault.code = 0xC0000005u;
    write_fault.address = 0x401000;
    write_fault.params[0] = 1;
    write_fault.params[1] = 0x10;
    // The second frame shows that every address is printed as 16 zero-padded hexadecimal digits.
    std::string r = report(write_fault, {0x401000, 0x7f0000001234});
    std::string version = std::to_string(gen_getmajorversion());
    // rfind from position 0 checks that the report starts with exactly this prefix, up to the
    // first module name.
    EXPECT_EQ(
        r.rfind(
            "<troubleinfo version=\"1\">\n<signal><signo>EXCEPTION_ACCESS_VIOLATION</signo>"
            "<addr>0x0000000000401000</addr><access>write</access><addr>0x0000000000000010</addr>"
            "</signal>\n<stacktrace>\n<frame><addr>0x0000000000401000</addr></frame>\n"
            "<frame><addr>0x00007f0000001234</addr></frame>\n</stacktrace>\n<loadedmodules>\n<module><name>",
            0),
        0u)
        << r;
    // The trailer rows follow the module list in this order: program name, host, major version,
    // the run directory given to gen_setprogdir, then the build directory.
    EXPECT_NE(r.find("</loadedmodules>\n<prog>probe</prog><host>68</host><version>" + version +
                     "</version>\n<rundir>" + bin + "</rundir>\n<builddir>"),
              std::string::npos)
        << r;
    // The <what> text is compared with a prefix of the product stamp of the same length, so the
    // check holds whether the writer prints the whole stamp or a cut one.
    EXPECT_EQ(between(r, "<what>", "</what>"),
              std::string(version_stamp_product(1)).substr(0, between(r, "<what>", "</what>").size()));
    // 15 is the length of "</troubleinfo>\n", so the report must end with the closing tag.
    EXPECT_EQ(r.substr(r.size() - 15), "</troubleinfo>\n");
    EXPECT_EQ(r.find("<timeslot"), std::string::npos);  // all words are 0 in this build

    selfstack_fault read_fault = write_fault;
    read_fault.params[0] = 0;
    // With params[0] cleared, the same fault is reported as a read.
    EXPECT_EQ(between(report(read_fault, {}), "<access>", "</access>"), "read");

    selfstack_fault overrun;
    // 0xC0000409 has no name in the code table, so its signo is printed as a signed 32-bit
    // decimal: 0xC0000409 - 2^32 = -1073740791. It also gets no <access> part, and an empty frame
    // list gives <nostacktrace/>.
    overrun.code = 0xC0000409u;
    overrun.address = 0x1;
    // A feature set before the report adds a <feature> row between <prog> and <host>.
    selfstack_set_feature(7);
    std::string o = report(overrun, {});
    EXPECT_NE(o.find("<signo>-1073740791</signo><addr>0x0000000000000001</addr></signal>\n<nostacktrace/>\n"),
              std::string::npos)
        << o;
    EXPECT_EQ(o.find("<access>"), std::string::npos);
    EXPECT_NE(o.find("<prog>probe</prog><feature>7</feature><host>68</host>"), std::string::npos);
}

TEST_F(SelfStack, TimeSlotsCommandLogAndEscaping)
{
    // version_data points at a local 40-byte block for this one report and is restored right
    // after, so later tests see the real data again.
    const uint8_t* saved = version_data;
    uint8_t block[40] = {};
    block[39] = 5;  // word 0
    block[7] = 9;   // word 8
    block[3] = 1;   // word 9 is never written
    version_data = block;
    static const char* commands[] = {"load a&b", "run <x>"};
    // The provider fills the items array and sets count. It checks that the capacity offered is
    // SELFSTACK_CMDLOG_CAPACITY and returns two commands containing characters that must be
    // escaped.
    selfstack_set_cmdlog_provider([](int32_t* count, const char** items, int32_t capacity) {
        EXPECT_EQ(capacity, SELFSTACK_CMDLOG_CAPACITY);
        items[0] = commands[0];
        items[1] = commands[1];
        *count = 2;
    });
    // A run directory containing '&' shows that path rows are escaped as well as commands.
    gen_setprogdir((bin + "/a&b").c_str());
    mkdir((bin + "/a&b").c_str(), 0755);
    selfstack_fault f;
    f.code = 0xC000001Du;
    std::string r = report(f, {});
    version_data = saved;
    // '&', '<' and '>' become &amp;, &lt; and &gt; inside each <cmd> row.
    EXPECT_NE(r.find("<cmdlog>\n<cmd>load a&amp;b</cmd>\n<cmd>run &lt;x&gt;</cmd>\n</cmdlog>\n"),
              std::string::npos)
        << r;
    // Only nonzero words produce a <timeslot> row, and these rows come last, just before the
    // closing tag; slot 9 stays absent even though block[3] is set.
    EXPECT_NE(
        r.find("<timeslot slot=\"0\">5</timeslot>\n<timeslot slot=\"8\">9</timeslot>\n</troubleinfo>\n"),
        std::string::npos)
        << r;
    EXPECT_NE(r.find("<rundir>" + bin + "/a&amp;b</rundir>"), std::string::npos) << r;
    // 0xC000001D is printed by its name.
    EXPECT_NE(r.find("EXCEPTION_ILLEGAL_INSTRUCTION"), std::string::npos);
}

TEST(SelfStackTables, ExceptionNamesAndSignals)
{
    const std::pair<uint32_t, const char*> names[] = {
        {0x80000001u, "EXCEPTION_GUARD_PAGE"},
        {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003u, "EXCEPTION_BREAKPOINT"},
        {0x80000004u, "EXCEPTION_SINGLE_STEP"},
        {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
        {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
    };
    // Each known code must map to exactly its name; the code is streamed in hex on failure to show
    // which entry broke.
    for (auto [code, name] : names) EXPECT_STREQ(selfstack_exception_name(code), name) << std::hex << code;
    // A code without a name gives null, which is why the report falls back to the decimal form for
    // it.
    EXPECT_EQ(selfstack_exception_name(0xC0000409u), nullptr);
    // Only access violations, illegal and privileged instructions and the floating-point codes map
    // to a signal: SIGSEGV 11, SIGILL 4 and SIGFPE 8 as numbered on Linux.
    const std::pair<uint32_t, int32_t> signals[] = {
        {0xC0000005u, 11}, {0xC000001Du, 4}, {0xC0000096u, 4}, {0xC000008Du, 8}, {0xC000008Eu, 8},
        {0xC000008Fu, 8},  {0xC0000090u, 8}, {0xC0000091u, 8}, {0xC0000092u, 8}, {0xC0000093u, 8},
    };
    for (auto [code, sig] : signals) EXPECT_EQ(selfstack_signal_of_exception(code), sig) << std::hex << code;
    // Integer division by zero has no signal mapping and gives 0.
    EXPECT_EQ(selfstack_signal_of_exception(0xC0000094u), 0);
}

TEST(SelfStackTables, SignalMapping)
{
    // The values passed to selfstack_fault_from_signal (signal number, si_code, fault address,
    // program counter, stack pointer and error word), plus the expected code and the two expected
    // fault parameters.
    struct Case {
        int sig;
        int code;
        uint64_t addr, pc, sp, err;
        uint32_t expected;
        uint64_t write, data;
    };
    // In the first rows an error word of 6 yields a write (params[0] = 1) and 4 a read, with the
    // fault address in params[1]. A fault address 8 bytes below the stack pointer (0x6fffff8
    // against 0x7000000) becomes a stack overflow with both parameters 0. SIGBUS maps to the
    // in-page error code, and SIGABRT to the unnamed 0xC0000409.
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0x10, 0x400, 0x7000000, 6, 0xC0000005u, 1, 0x10},
        {SIGSEGV, SEGV_ACCERR, 0x20, 0x400, 0x7000000, 4, 0xC0000005u, 0, 0x20},
        {SIGSEGV, SEGV_MAPERR, 0x6fffff8, 0x400, 0x7000000, 6, 0xC00000FDu, 0, 0},
        {SIGILL, ILL_ILLOPC, 0, 0x400, 0, 0, 0xC000001Du, 0, 0},
        {SIGILL, ILL_PRVOPC, 0, 0x400, 0, 0, 0xC0000096u, 0, 0},
        {SIGFPE, FPE_INTDIV, 0, 0x400, 0, 0, 0xC0000094u, 0, 0},
        {SIGFPE, FPE_INTOVF, 0, 0x400, 0, 0, 0xC0000095u, 0, 0},
        {SIGFPE, FPE_FLTDIV, 0, 0x400, 0, 0, 0xC000008Eu, 0, 0},
        {SIGFPE, FPE_FLTOVF, 0, 0x400, 0, 0, 0xC0000091u, 0, 0},
        {SIGFPE, FPE_FLTUND, 0, 0x400, 0, 0, 0xC0000093u, 0, 0},
        {SIGFPE, FPE_FLTRES, 0, 0x400, 0, 0, 0xC000008Fu, 0, 0},
        {SIGFPE, FPE_FLTINV, 0, 0x400, 0, 0, 0xC0000090u, 0, 0},
        {SIGBUS, BUS_ADRERR, 0x10, 0x400, 0x7000000, 0, 0xC0000006u, 0, 0},
        {SIGABRT, 0, 0, 0x400, 0, 0, 0xC0000409u, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + "/" + std::to_string(c.code));
        selfstack_fault f;
        selfstack_fault_from_signal(c.sig, c.code, c.addr, c.pc, c.sp, c.err, &f);
        EXPECT_EQ(f.code, c.expected);
        // In every row the reported address is the program counter; the data address appears in
        // params[1] only in the access-violation rows.
        EXPECT_EQ(f.address, c.pc);
        EXPECT_EQ(f.params[0], c.write);
        EXPECT_EQ(f.params[1], c.data);
    }
}

// Installs the handlers in a child and writes to an unmapped address.
kvt_test::ChildResult crashInChild(const std::string& bin)
{
    // The lambda runs in a child process so the real fault does not end the test run. The result
    // tells whether the child exited or was killed by a signal, and carries its standard error.
    return kvt_test::runInChild([&] {
        gen_setprogdir(bin.c_str());
        selfstack_reset_for_testing();
        // Handlers are installed after the reset so the child starts from a fresh reporter state.
        // The write to address 16 gives the data address 0x10 that the tests look for.
        selfstack_install_handlers(true);
        volatile uintptr_t unmapped = 16;
        *reinterpret_cast<volatile int*>(unmapped) = 1;
        return 0;
    });
}

TEST_F(SelfStack, RealFaultWithoutReporter)
{
    // With no vexlor script in bin, the report goes to standard error and the process exits with
    // status 1 instead of dying from the signal.
    auto r = crashInChild(bin);
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("<troubleinfo version=\"1\">\n<signal><signo>EXCEPTION_ACCESS_VIOLATION</signo>"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("<access>write</access><addr>0x0000000000000010</addr>"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("<stacktrace>\n<frame>"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("</troubleinfo>\n"), std::string::npos);
    // After the report, two user-facing lines name the program and point to the XML above them.
    EXPECT_NE(r.err.find("probe: error: An internal error has occurred.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("probe: error: The xml output has been included above.\n"), std::string::npos)
        << r.err;
}

TEST_F(SelfStack, OnlyOneThreadReports)
{
    auto r = kvt_test::runInChild([&] {
        gen_setprogdir(bin.c_str());
        selfstack_reset_for_testing();
        selfstack_install_handlers(true);
        // Both threads spin until each has incremented ready, so the two faults arrive as close
        // together as possible.
        static std::atomic<int> ready{0};
        auto crash = [] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            volatile uintptr_t unmapped = 16;
            *reinterpret_cast<volatile int*>(unmapped) = 1;
        };
        std::thread a(crash);
        std::thread b(crash);
        a.join();
        b.join();
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.exitCode, 1);
    size_t first = r.err.find("<troubleinfo");
    ASSERT_NE(first, std::string::npos) << r.err;
    // A second <troubleinfo> after the first would mean both threads wrote a report.
    EXPECT_EQ(r.err.find("<troubleinfo", first + 1), std::string::npos) << r.err;
}

TEST_F(SelfStack, AFaultWhileReportingEndsTheProcess)
{
    // The report itself faults on another signal (an abort in the command
    // log): the reporting thread must not wait for itself.
    auto r = kvt_test::runInChild([&] {
        alarm(20);  // a hang ends the child by SIGALRM instead of the test run
        gen_setprogdir(bin.c_str());
        selfstack_reset_for_testing();
        // The provider aborts while the report is being written, so SIGABRT arrives in the thread
        // that is already reporting. The child must still exit with status 1 and one report, not
        // hang or die by the signal.
        selfstack_set_cmdlog_provider([](int32_t*, const char**, int32_t) { abort(); });
        selfstack_install_handlers(true);
        volatile uintptr_t unmapped = 16;
        *reinterpret_cast<volatile int*>(unmapped) = 1;
        return 0;
    });
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 1);
    size_t first = r.err.find("<troubleinfo");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("<troubleinfo", first + 1), std::string::npos) << r.err;
}

TEST_F(SelfStack, AbortIsReportedAsFailFast)
{
    auto r = kvt_test::runInChild([&] {
        gen_setprogdir(bin.c_str());
        selfstack_reset_for_testing();
        selfstack_install_handlers(true);
        // abort raises SIGABRT, which the mapping turns into 0xC0000409, printed as -1073740791.
        abort();
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("<signal><signo>-1073740791</signo>"), std::string::npos) << r.err;
    // Module names are expected as absolute paths, so the first one starts with '/'.
    size_t modules = r.err.find("<loadedmodules>\n<module><name>/");
    EXPECT_NE(modules, std::string::npos) << r.err;
}

TEST_F(SelfStack, ReporterToolIsRunAndItsFileRemovedOnSuccess)
{
    // Status 0 checks that the report file is deleted after the tool succeeds; status 3 checks
    // that it is kept.
    for (int status : {0, 3}) {
        SCOPED_TRACE(status);
        writeTool("vexlor", status);
        auto r = crashInChild(bin);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        std::string args = readFile(env.file("vexlor.args"));
        ASSERT_EQ(args.rfind("--delete ", 0), 0u) << args << r.err;
        std::string xml = args.substr(9, args.size() - 10);
        EXPECT_EQ(xml.substr(xml.size() - 4), ".xml");
        EXPECT_EQ(xml.rfind(env.path(), 0), 0u) << xml;  // in the test's temporary directory
        EXPECT_EQ(kvt_test::pathExists(xml), status != 0);
        if (status != 0) {
            EXPECT_NE(readFile(xml).find("EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
        }
        // When the tool runs, no part of the XML is written to standard error.
        EXPECT_EQ(r.err.find("<troubleinfo"), std::string::npos);  // the report went to the file
        // A kept file is removed so the next iteration starts clean.
        unlink(xml.c_str());
    }
}

// The reporter tool starts with the default action of the signals that
// start-up ignores (a write to a closed pipe or past the file size limit),
// as a shell would start it; SIGUSR2, ignored too, shows that the tool's
// list of ignored signals is the one it inherited.
TEST_F(SelfStack, TheReporterToolGetsTheSignalsStartUpIgnoresAtTheirDefault)
{
    const std::string tool = bin + "/vexlor";
    // The tool records the SigIgn line of its own /proc status, a hexadecimal mask in which signal
    // n is bit n-1.
    writeFile(tool, "#!/bin/sh\ngrep SigIgn /proc/$$/status > \"" + env.file("sigign") + "\"\n");
    chmod(tool.c_str(), 0755);
    auto r = kvt_test::runInChild([&] {
        // The signals are ignored before the handlers are installed, as a program start-up would
        // leave them.
        for (const int sig : {SIGPIPE, SIGXFSZ, SIGUSR2}) signal(sig, SIG_IGN);
        gen_setprogdir(bin.c_str());
        selfstack_reset_for_testing();
        selfstack_install_handlers(true);
        volatile uintptr_t unmapped = 16;
        *reinterpret_cast<volatile int*>(unmapped) = 1;
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.signal;
    const std::string line = readFile(env.file("sigign"));
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line << r.err;
    // substr(7) drops "SigIgn:", and stoull skips the blanks before the mask.
    const uint64_t ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored >> (SIGPIPE - 1) & 1, 0u) << "SIGPIPE is ignored in the tool";
    EXPECT_EQ(ignored >> (SIGXFSZ - 1) & 1, 0u) << "SIGXFSZ is ignored in the tool";
    EXPECT_EQ(ignored >> (SIGUSR2 - 1) & 1, 1u) << "the tool's ignored signals are not what it inherited";
}

TEST_F(SelfStack, ToolPathsWithBlanksAreQuoted)
{
    // The bin member is reassigned to a directory name with a blank, so both writeTool and
    // crashInChild use it.
    bin = env.file("my bin");
    mkdir(bin.c_str(), 0755);
    writeTool("vexlor", 0);
    auto r = crashInChild(bin);
    EXPECT_EQ(r.exitCode, 1);
    std::string args = readFile(env.file("vexlor.args"));
    // The args file exists only if the script under the blank-containing path actually ran; its
    // report argument must lie in the test's temporary directory.
    EXPECT_EQ(args.rfind("--delete " + env.path() + "/", 0), 0u) << args << r.err;
}

TEST_F(SelfStack, FormatterWithoutCompanionFileTellsTheUserToRunTheReporter)
{
    writeTool("vexlor", 0);
    writeTool("vexmold", 0);
    // Only the formatter is requested; with no probe.dnm in bin, preparation finds the reporter
    // command but leaves the formatter command null.
    selfstack_set_run_reporter(false);
    selfstack_set_run_formatter(true);
    selfstack_prepare_report_command();
    ASSERT_NE(selfstack_report_command(), nullptr);
    EXPECT_EQ(selfstack_formatter_command(), nullptr);
    kvt_test::StderrCapture capture;
    // With nothing to run, the call prints the internal error line and tells the user the exact
    // reporter command and report file to run.
    selfstack_run_reporter();
    std::string err = capture.finish();
    EXPECT_EQ(err, std::string("probe: error: An internal error has occurred.\n") +
                       "probe: error: Run \"vexlor " + selfstack_report_file() + "\" to report this bug.\n");

    // With the companion file the formatter runs with the program base.
    selfstack_reset_for_testing();
    // The reporter and config states are reset before the companion file is written, and the
    // program directory is set again after the reset.
    gen_indconfig_reset_for_testing();
    gen_setprogdir(bin.c_str());
    writeFile(bin + "/probe.dnm", "");
    selfstack_set_run_reporter(false);
    selfstack_set_run_formatter(true);
    selfstack_prepare_report_command();
    ASSERT_NE(selfstack_formatter_command(), nullptr);
    kvt_test::StderrCapture capture2;
    selfstack_run_reporter();
    EXPECT_EQ(capture2.finish(), "probe: error: An internal error has occurred.\n");
    // The formatter gets the report file and the program path without extension, and only the
    // internal error line reaches standard error.
    EXPECT_EQ(readFile(env.file("vexmold.args")),
              std::string("--stderr --noxml ") + selfstack_report_file() + " " + bin + "/probe\n");
}

TEST_F(SelfStack, InstallByMode)
{
    struct Case {
        int mode;
        bool reporter;
        bool installed;
    };
    // Mode 0 installs only when the vexlor tool is present; every other mode tried installs either
    // way.
    const Case cases[] = {{0, false, false}, {0, true, true},  {1, false, true},
                          {2, false, true},  {3, false, true}, {9, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.reporter ? " with reporter" : ""));
        // Any tool left from an earlier iteration is removed, so each case sees only the tool it
        // asks for.
        unlink((bin + "/vexlor").c_str());
        if (c.reporter) writeTool("vexlor", 0);
        auto r = kvt_test::runInChild([&] {
            gen_setprogdir(bin.c_str());
            gen_indconfig_reset_for_testing();
            selfstack_reset_for_testing();
            const int sigs[] = {SIGILL, SIGFPE, SIGSEGV};
            struct sigaction before[3] = {};
            // The earlier dispositions are saved so that an installed handler can be told apart
            // from one left unchanged.
            for (int i = 0; i < 3; ++i) (void)sigaction(sigs[i], nullptr, &before[i]);
            selfstack_install_by_mode(5, c.mode);
            int handled = 0;
            for (int i = 0; i < 3; ++i) {
                struct sigaction sa {};
                (void)sigaction(sigs[i], nullptr, &sa);
                bool changed = sa.sa_sigaction != before[i].sa_sigaction;
                // A signal counts as handled only if its handler changed and it is flagged for
                // SA_SIGINFO on an alternate stack.
                if (changed && (sa.sa_flags & SA_SIGINFO) && (sa.sa_flags & SA_ONSTACK)) ++handled;
            }
            // The exit code packs both results: 10 for the filter plus 1 per handled signal, so
            // full installation gives 13 and none gives 0.
            return (selfstack_filter_installed() ? 10 : 0) + handled;
        });
        EXPECT_EQ(r.exitCode, c.installed ? 13 : 0) << r.err;
    }
}

TEST_F(SelfStack, StackLogSkipCounter)
{
    // One skip means the next stack text is only the heading, with no frames.
    selfstack_skip_stack_logs(1);
    char* skipped = selfstack_stack_text("heading", 0, 5);
    EXPECT_STREQ(skipped, "heading");
    gen_free_hook(skipped);
    // The counter is now used up, so this call walks the stack: the heading line followed by "0x"
    // addresses, with between 1 and 3 newlines in all when the last argument is 3.
    char* walked = selfstack_stack_text("heading", 0, 3);
    std::string w = walked;
    gen_free_hook(walked);
    EXPECT_EQ(w.rfind("heading\n0x", 0), 0u) << w;
    size_t lines = std::count(w.begin(), w.end(), '\n');
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u);
    // Stack logging is only run here; its output is not checked.
    selfstack_log_stack("TEST", "h", 0, 2);
}

TEST_F(SelfStack, ErrorReportReturnsToTheCaller)
{
    kvt_test::StderrCapture capture;
    // Unlike a fault, an error report returns to the caller; the message is escaped into an
    // <error> row placed before the stack trace.
    selfstack_report_error("bad <state>");
    std::string err = capture.finish();
    EXPECT_EQ(err.rfind("<troubleinfo version=\"1\">\n<error>bad &lt;state&gt;</error>\n<stacktrace>\n", 0),
              0u)
        << err;
    EXPECT_NE(err.find("probe: error: The xml output has been included above.\n"), std::string::npos);
}

}  // namespace
