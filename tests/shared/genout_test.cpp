// Levelled messages: the default printer's layout, counters and hooks, and
// the small printing functions.
#include "shared/genout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/indgeninit.h"
#include "shared/varne.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "support/varne_reader.h"

namespace {

// Passes a raw code straight to DOMESSAGE. This lets tests use codes that no wrapper sends, such
// as 0, 1, 7, 50, 104 or 106, and a null format.
void sendDirect(uint32_t code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    DOMESSAGE(code, fmt, ap);
    va_end(ap);
}

// Sets the program name for a test and puts the previous one back.
class GenoutTest : public testing::Test {
protected:
    // The fixture sets "prog" so the expected prefixes are fixed. The previous name is kept as a
    // copy, so restoring it does not rely on the returned pointer. A null name is restored as
    // null.
    GenoutTest()
    {
        const char* name = gen_getprogname();
        hadName_ = name != nullptr;
        savedName_ = name ? name : "";
        gen_setprogname("prog");
    }
    ~GenoutTest() override
    {
        gen_setprogname(hadName_ ? savedName_.c_str() : nullptr);
        // One test sets gen_upper_case_prefixes. It is reset here so later tests get the
        // lower-case level words.
        gen_upper_case_prefixes = false;
    }

    // What fn writes to standard error.
    static std::string stderrOf(const std::function<void()>& fn)
    {
        // Everything written to standard error while fn runs is collected and returned by finish.
        kvt_test::StderrCapture cap;
        fn();
        return cap.finish();
    }

private:
    bool hadName_ = false;
    std::string savedName_;
};

TEST_F(GenoutTest, DefaultPrinterLayout)
{
    const std::string longText(5000, 'z');
    struct Case {
        const char* name;
        const char* prog;  // null: no program name
        std::function<void()> call;
        std::string err;
    };
    // Only a newline at the end of the format is left unrepeated. A newline ending an argument
    // still gets a second one. A null format prints the prefix with no newline. Code 106 adds the
    // system text after ": ". Codes outside the level words, such as 7 or 50, get only the program
    // prefix. The 5000-character text must arrive whole.
    const Case cases[] = {
        {"warning", "prog", [] { gen_warning("disk %d%% full", 90); }, "prog: warning: disk 90% full\n"},
        {"format ending in a newline", "prog", [] { gen_warning("text\n"); }, "prog: warning: text\n"},
        {"argument ending in a newline", "prog", [] { gen_warning("%s", "text\n"); },
         "prog: warning: text\n\n"},
        {"empty format", "prog", [] { gen_warning(""); }, "prog: warning: \n"},
        {"null format", "prog", [] { sendDirect(4, nullptr); }, "prog: warning: "},
        {"info", "prog", [] { gen_info("i"); }, "prog: info: i\n"},
        {"error", "prog", [] { gen_error("e %s", "x"); }, "prog: error: e x\n"},
        {"disaster", "prog", [] { sendDirect(1, "d"); }, "prog: disaster: d\n"},
        {"plain", "prog", [] { sendDirect(0, "p"); }, "prog: p\n"},
        {"message", "prog", [] { gen_message("only %s", "this"); }, "only this\n"},
        {"level 6 with system text", "prog",
         [] {
             errno = ENOENT;
             sendDirect(106, "m");
         },
         "m: No such file or directory\n"},
        {"no level", "prog", [] { sendDirect(7, "n"); }, "prog: n\n"},
        {"far above the levels", "prog", [] { sendDirect(50, "n"); }, "prog: n\n"},
        {"empty program name", "", [] { gen_warning("w"); }, "warning: w\n"},
        {"no program name", nullptr, [] { gen_error("e"); }, "error: e\n"},
        {"64-bit argument", "prog", [] { gen_info("%I64d|%d", int64_t{-5000000000}, 7); },
         "prog: info: -5000000000|7\n"},
        {"long text in full", "prog", [&] { gen_warning("%s", longText.c_str()); },
         "prog: warning: " + longText + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gen_setprogname(c.prog);
        // errno is cleared before each case, so only the case that sets ENOENT shows system text.
        errno = 0;
        EXPECT_EQ(stderrOf(c.call), c.err);
    }
}

TEST_F(GenoutTest, UpperCaseLevelWords)
{
    gen_upper_case_prefixes = true;
    struct Case {
        uint32_t code;
        const char* err;
    };
    // Codes 0 to 3 all print ERROR:, and codes 1 and 2 add DISASTER: or FATAL: after it. Code 6
    // stays unprefixed, just as in lower case.
    const Case cases[] = {
        {0, "prog: ERROR: t\n"},
        {1, "prog: ERROR: DISASTER: t\n"},
        {2, "prog: ERROR: FATAL: t\n"},
        {3, "prog: ERROR: t\n"},
        {4, "prog: WARNING: t\n"},
        {5, "prog: INFO: t\n"},
        {6, "t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(stderrOf([&] { sendDirect(c.code, "t"); }), c.err);
    }
}

TEST_F(GenoutTest, SystemErrorTextFollowsTheMessageAndIsClearedOnce)
{
    struct Case {
        const char* name;
        int err;
        const char* fmt;
        const char* out;
        int errnoAfter;
    };
    // gen_perror prints at fatal level and appends the system text for errno, then sets errno to
    // 0. With errno 0 nothing is appended. With a format ending in a newline, the system text
    // follows on the next line. A null format still gets ": Permission denied".
    const Case cases[] = {
        {"errno 2", ENOENT, "X", "prog: fatal: X: No such file or directory\n", 0},
        {"errno 0", 0, "X", "prog: fatal: X\n", 0},
        {"format ending in a newline", ENOENT, "X\n", "prog: fatal: X\n: No such file or directory\n", 0},
        {"null format", EACCES, nullptr, "prog: fatal: : Permission denied\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = stderrOf([&] {
            errno = c.err;
            if (c.fmt)
                gen_perror(c.fmt);
            else
                sendDirect(102, nullptr);
        });
        EXPECT_EQ(errno, c.errnoAfter);
        EXPECT_EQ(got, c.out);
    }

    // A message without the system text leaves errno alone, and a second
    // message after the system text does not repeat it.
    std::string got = stderrOf([] {
        errno = ENOENT;
        gen_warning("w");
        EXPECT_EQ(errno, ENOENT);
        gen_perror("a");
        gen_perror("b");
    });
    EXPECT_EQ(got, "prog: warning: w\nprog: fatal: a: No such file or directory\nprog: fatal: b\n");
}

TEST_F(GenoutTest, CountersFollowTheLevels)
{
    // The counters are process-wide and build up across tests, so only the deltas are compared.
    uint32_t before[7];
    memcpy(before, gen_error_count, sizeof before);
    uint32_t totalBefore = gen_error_total;
    stderrOf([] {
        gen_warning("w1");
        gen_warning("w2");
        gen_error("e");
        gen_perror("p");
        gen_message("m");
        sendDirect(9, "beyond the levels");
    });
    // Level 2 rises from perror, level 3 from gen_error, level 4 from the two warnings and level 6
    // from gen_message. Code 9 adds to none of the seven. The total rises by 2, from the fatal and
    // error messages only.
    const uint32_t added[7] = {0, 0, 1, 1, 2, 0, 1};
    for (int level = 0; level < 7; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(gen_error_count[level] - before[level], added[level]);
    }
    EXPECT_EQ(gen_error_total - totalBefore, 2u);

    // A replacement hook sees the messages; the default printer does not
    // count them.
    kvt_test::MessageCapture cap;
    gen_error("not counted");
    EXPECT_EQ(gen_error_count[3] - before[3], 1u);
}

TEST_F(GenoutTest, ReplacementHooksReceiveTheCodesUnchanged)
{
    // The exit hook becomes a no-op, so the failing ASSERT below reports without ending the test
    // process.
    kvt_test::ScopedHook<gen_exit_fn> exitHook(gen_exit_hook, [](int32_t) {});
    kvt_test::MessageCapture cap;
    errno = EEXIST;
    gen_perror("p %d", 1);
    gen_warning("w");
    gen_info("i");
    gen_error("e");
    gen_message("m");
    ASSERT(0, "cond", "file.cpp", 42, 0);

    struct Expect {
        uint32_t code;
        const char* text;
        bool viaAssert;
    };
    const Expect want[] = {
        {102, "p 1", false}, {4, "w", false},
        {5, "i", false},     {3, "e", false},
        {6, "m", false},     {6, "Assertion (cond) failed in 'file.cpp' on line 42 in prog", true},
    };
    ASSERT_EQ(cap.messages().size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cap.messages()[i].code, want[i].code);
        EXPECT_EQ(cap.messages()[i].text, want[i].text);
        EXPECT_EQ(cap.messages()[i].viaAssertHook, want[i].viaAssert);
    }
    // The capture records errno as it was when the message arrived, EEXIST, even though gen_perror
    // clears it.
    EXPECT_EQ(cap.messages()[0].savedErrno, EEXIST);
}

TEST_F(GenoutTest, StreamPrinting)
{
    // The empty va_list is used only where the null stream must be refused before any argument is
    // read.
    va_list none{};
    EXPECT_EQ(gen_vfprintf(nullptr, "abc", none), -1);
    EXPECT_EQ(gen_fprintf(nullptr, "abc"), -1);
    EXPECT_EQ(gen_fprintf(stdout, nullptr), -1);

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string big(1000, 'q');
    // The expected count is 1000 + 1 + 5 + 1 + 10 = 1017. %5d pads 42 to five characters, and
    // 0xABCDEF0123 prints as 10 hex digits.
    EXPECT_EQ(gen_fprintf(f, "%s|%5d|%I64x", big.c_str(), 42, uint64_t{0xABCDEF0123}), 1000 + 1 + 5 + 1 + 10);
    rewind(f);
    char buf[2048] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), big + "|   42|abcdef0123");
    fclose(f);

    // Characters the stream refuses are not counted.
    FILE* ro = fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(gen_fprintf(ro, "abc"), 0);
    fclose(ro);

    // gen_eprintf goes through its hook; the default prints to stderr.
    EXPECT_EQ(stderrOf([] { EXPECT_EQ(gen_eprintf("e%d", 1), 2); }), "e1");
    // seen is static so the captureless lambda can use it and still convert to the hook's
    // function-pointer type. The hook's return value of 7 is what gen_eprintf passes back.
    static std::string seen;
    {
        kvt_test::ScopedHook<gen_vprintf_fn> printer(gen_stderr_vprintf_hook,
                                                     [](const char* fmt, va_list ap) -> int32_t {
                                                         char* s = gen_vstrdup_printf(fmt, ap);
                                                         seen = s;
                                                         gen_free_hook(s);
                                                         return 7;
                                                     });
        EXPECT_EQ(stderrOf([] { EXPECT_EQ(gen_eprintf("x%sy", "-"), 7); }), "");
    }
    EXPECT_EQ(seen, "x-y");
}

TEST_F(GenoutTest, AllocatingFormatterUsesThePlatformAllocator)
{
    // The counter is static for the same function-pointer reason. It must stay 0, because
    // gen_strdup_printf does not allocate through gen_alloc_hook, yet its results are freed with
    // gen_free_hook.
    static int hookAllocs = 0;
    hookAllocs = 0;
    char* s = nullptr;
    char* e = nullptr;
    {
        kvt_test::ScopedHook<gen_alloc_fn> counting(gen_alloc_hook, [](uint64_t count, uint64_t size) {
            ++hookAllocs;
            return gen_default_alloc(count, size);
        });
        s = gen_strdup_printf("%s=%d;%c", "key", -12, 'z');
        e = gen_strdup_printf("");
    }
    EXPECT_EQ(hookAllocs, 0);
    EXPECT_STREQ(s, "key=-12;z");
    EXPECT_STREQ(e, "");
    gen_free_hook(s);
    gen_free_hook(e);

    const std::string longText(10000, 'k');
    char* l = gen_strdup_printf("<%s>", longText.c_str());
    EXPECT_EQ(std::string(l), "<" + longText + ">");
    gen_free_hook(l);
}

TEST_F(GenoutTest, Str64)
{
    struct Case {
        uint64_t value;
        char letter;
        const char* want;
    };
    // 'x' prints unsigned hex and 'd' prints signed decimal. So all ones prints as -1, and 1 << 63
    // prints as the most negative 64-bit value.
    const Case cases[] = {
        {255, 'x', "ff"},
        {static_cast<uint64_t>(-1), 'd', "-1"},
        {UINT64_MAX, 'x', "ffffffffffffffff"},
        {uint64_t{1} << 63, 'd', "-9223372036854775808"},
        {0, 'x', "0"},
        {1234567890123ull, 'd', "1234567890123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        char buf[32];
        // The buffer is filled with '#' first, so STREQ proves that gen_str64 wrote its own
        // terminator.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(gen_str64(buf, c.value, c.letter), buf);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST_F(GenoutTest, Str64RefusalsEndTheProgramWithCode1)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* err;
    };
    const Case cases[] = {
        {"null buffer", [] { gen_str64(nullptr, 1, 'x'); },
         "prog: fatal: gen_str64(): Buffer to fill is NULL\n"},
        {"other letter",
         [] {
             char buf[32];
             gen_str64(buf, 1, 'u');
         },
         "prog: fatal: gen_str64(): Unrecognized format character\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal ends the program with code 1, so each call runs in a child. Returning 99 would
        // show that the call came back instead.
        kvt_test::ChildResult r = kvt_test::runInChild([&] {
            c.call();
            return 99;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// Standard error gets the whole message; its event-log copy (under the
// level word) stops at 4095 characters. Checked in a child, which starts
// with a log of its own.
TEST_F(GenoutTest, EventLogCopyStopsAt4095Characters)
{
    const std::string prefix = "prog: warning: ";
    struct Case {
        const char* name;
        std::string text;
        int err;  // errno before a message that asks for the system text; 0: none asked
        std::string tail;
    };
    // The prefix "prog: warning: " has 15 characters. A text of 4080 characters fills exactly
    // 4095, and 4081 characters go one over. The category is "warning" even for code 104. System
    // text added after a full copy reaches standard error but not the cut event-log copy.
    const Case cases[] = {
        {"5000 characters", std::string(5000, 'z'), 0, ""},
        {"exactly the bound", std::string(4095 - prefix.size(), 'y'), 0, ""},
        {"one over the bound", std::string(4096 - prefix.size(), 'x'), 0, ""},
        {"system text after a full copy", std::string(5000, 'w'), ENOENT, ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::ChildResult r = kvt_test::runInChild([&] {
            // The dump path is unset so the child keeps its log in memory, where
            // varne_peek_thread_log can read it.
            unsetenv("KVT_RNE_DUMP_PATH");
            errno = c.err;
            sendDirect(c.err ? 104 : 4, "%s", c.text.c_str());
            const VARNE_ThreadLog* log = varne_peek_thread_log();
            if (!log) return 2;
            kvt_test::VarneLog read = kvt_test::readVarneMemory(log);
            const std::vector<kvt_test::VarneRecord> events = read.events();
            if (!read.ok() || events.empty()) return 3;
            const kvt_test::VarneRecord& copy = events.back();
            const std::string out = copy.category + "|" + copy.text;
            fwrite(out.data(), 1, out.size(), stdout);
            return 0;
        });
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.exitCode, 0);
        const std::string line = prefix + c.text + c.tail;
        EXPECT_EQ(r.err, line + "\n");
        const std::string want = "warning|" + line.substr(0, 4095);
        EXPECT_EQ(r.out.size(), want.size());
        // std::mismatch finds the first differing character, so a failure shows where the copies
        // part instead of two 4000-character strings.
        const size_t at = static_cast<size_t>(
            std::mismatch(want.begin(), want.end(), r.out.begin(), r.out.end()).first - want.begin());
        EXPECT_EQ(at, want.size()) << "event-log copy differs from here: " << r.out.substr(at, 40);
    }
}

TEST_F(GenoutTest, StandardOutputIsFlushedBeforeTheMessage)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        // Both streams into one file: buffered output must come first.
        dup2(1, 2);
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        fputs("out-before ", stdout);
        gen_message("msg");
        fputs("out-after\n", stdout);
        return 0;
    });
    EXPECT_EQ(r.out, "out-before msg\nout-after\n");
}

// Standard error on a pipe whose open file is non-blocking (another
// process sharing it made it so), full before the messages come, and whose
// reader comes only later: the default printer waits for room instead of
// dropping what the pipe does not take. Every message arrives whole, and
// the stream is left without an error.
TEST_F(GenoutTest, MessagesWaitForANonBlockingStandardErrorWhoseReaderIsLate)
{
    const std::string text(1000, 'w');
    kvt_test::ChildResult r = kvt_test::runInChild([&] {
        // The pipe is asked to shrink to 4096 bytes, and the result is not checked, because the
        // loop below fills it whatever its size. Non-blocking writes continue until one fails, and
        // every byte accepted is added to expected. The messages are then owed after that backlog.
        int p[2];
        if (pipe(p) != 0) return 90;
        (void)fcntl(p[1], F_SETPIPE_SZ, 4096);
        if (fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK) != 0) return 91;
        std::string expected;
        const std::string page(4096, 'h');
        for (ssize_t n; (n = write(p[1], page.data(), page.size())) > 0;)
            expected.append(page, 0, static_cast<size_t>(n));
        if (expected.empty() || dup2(p[1], 2) < 0) return 92;
        close(p[1]);
        std::atomic<bool> printed{false};
        std::string received;
        // The reader starts late: once printing is done, or after 200 ms. It then drains the pipe
        // until end of file.
        std::thread reader([&] {
            // Late: once the messages are printed, or once they have
            // waited a while for room (a printer that dropped what the
            // pipe did not take has returned long before).
            (void)kvt_test::waitUntil([&] { return printed.load(); }, std::chrono::milliseconds(200));
            char buf[4096];
            for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
                received.append(buf, static_cast<size_t>(n));
        });
        gen_warning("%s", text.c_str());
        errno = ENOENT;
        gen_syserror("%s", "lookup");
        const bool clean = ferror(stderr) == 0;
        printed = true;
        // Replacing descriptor 2 closes the pipe's last write end, which lets the reader's loop
        // see end of file and return.
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull < 0 || dup2(devNull, 2) < 0) return 93;  // the pipe's last writer goes
        reader.join();
        expected += "prog: warning: " + text + "\nprog: error: lookup: No such file or directory\n";
        printf("%zu bytes arrived of %zu\n", received.size(), expected.size());
        if (received != expected) return 2;
        return clean ? 0 : 3;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

}  // namespace

namespace {

// The capture helper every later test uses: captures nest and the previous
// hooks come back.
void sendThroughHook(uint32_t code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gen_message_hook(code, fmt, ap);
    va_end(ap);
}

TEST(MessageCapture, NestsAndRestoresThePreviousHooks)
{
    gen_message_fn messageBefore = gen_message_hook;
    gen_message_fn assertBefore = gen_assert_hook;
    {
        kvt_test::MessageCapture outer;
        gen_warning("one %d", 1);
        {
            kvt_test::MessageCapture inner;
            gen_info("two");
            gen_assert_report("three %s", "x");
            EXPECT_EQ(inner.texts(), (std::vector<std::string>{"two", "three x"}));
            EXPECT_FALSE(inner.messages()[0].viaAssertHook);
            EXPECT_TRUE(inner.messages()[1].viaAssertHook);
            EXPECT_EQ(inner.messages()[1].code, 6u);
        }
        sendThroughHook(103, nullptr);
        ASSERT_EQ(outer.messages().size(), 2u);
        EXPECT_EQ(outer.messages()[0].code, 4u);
        EXPECT_EQ(outer.messages()[0].text, "one 1");
        EXPECT_EQ(outer.messages()[1].code, 103u);
        EXPECT_TRUE(outer.messages()[1].nullFormat);
    }
    EXPECT_EQ(gen_message_hook, messageBefore);
    EXPECT_EQ(gen_assert_hook, assertBefore);
}

}  // namespace
