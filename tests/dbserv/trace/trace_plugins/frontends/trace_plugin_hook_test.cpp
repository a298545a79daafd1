/*
 * Checks the program's message hook in three parts. The first is how tracePluginComposeMessage
 * turns a severity code, a format and errno into the final text and an error flag. The second is
 * how it adds to gen_error_count and gen_error_total. The third is where installed gen_* messages
 * go: the current decoder's client via PrintToCommandPane, a client pushed for a connection's
 * work, or the default stderr printer when the client is disconnected, no decoder is current, the
 * call is nested or it comes from another thread. Guard objects set the current decoder and the
 * hooks and restore them afterwards, so tests do not leak state into each other.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "support/test_support.h"

namespace {

struct Composed {
    std::string text;
    bool error = false;
};

// The composer takes a va_list, so this variadic wrapper builds one. It copies the returned buffer
// and frees it with gen_free_hook.
Composed compose(uint32_t code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Composed c;
    char* text = tracePluginComposeMessage(code, fmt, ap, &c.error);
    va_end(ap);
    c.text = text;
    gen_free_hook(text);
    return c;
}

// The program-name prefix, or "" when no name is set, so the expected texts hold either way.
std::string prog()
{
    const char* p = gen_getprogname();
    return p && *p ? std::string(p) + ": " : std::string();
}

}  // namespace

TEST(TracePluginMessageHook, CompositionTable)
{
    struct Case {
        uint32_t code;
        const char* fmt;
        int err;  // errno on entry
        // The expected error flag: codes 0, 1, 3 and 103 set it, while 4, 5, 6 and 8 do not.
        bool error;
        std::string expected;
    } cases[] = {
        {3, "msg %d", 0, true, prog() + "error: msg 7\n"},
        {4, "msg %d", 0, false, prog() + "warning: msg 7\n"},
        {5, "msg %d", 0, false, prog() + "info: msg 7\n"},
        {0, "msg %d", 0, true, prog() + "msg 7\n"},
        {1, "msg %d", 0, true, prog() + "disaster: msg 7\n"},
        {6, "msg %d", 0, false, "msg 7"},
        {103, "msg %d", ENOENT, true, prog() + "error: msg 7: No such file or directory"},
        {103, "msg %d", 0, true, prog() + "error: msg 7\n"},
        {8, "msg %d", 0, false, prog() + "msg 7\n"},
        {4, "done\n", 0, false, prog() + "warning: done\n"},
        {4, "", 0, false, prog() + "warning: \n"},
        {4, nullptr, 0, false, prog() + "warning: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << (c.fmt ? c.fmt : "(null)"));
        // errno is set just before composing. Code 103 with ENOENT ends in ": " plus the system's
        // text and no line feed, and with errno 0 it gets the plain "\n" form.
        errno = c.err;
        Composed got = compose(c.code, c.fmt, 7);
        EXPECT_EQ(got.text, c.expected);
        EXPECT_EQ(got.error, c.error);
        if (c.code > 100) {
            // For code 103 the composer leaves errno at 0, even when it entered as ENOENT.
            EXPECT_EQ(errno, 0);
        }
    }
}

TEST(TracePluginMessageHook, CountsAsTheDefaultPrinterDoes)
{
    // Codes 3 and 103 both add to slot 3 (+2) and code 4 adds to slot 4 (+1); across all four
    // calls the total rises by 2.
    uint32_t before3 = gen_error_count[3], before4 = gen_error_count[4], total = gen_error_total;
    (void)compose(3, "e");
    (void)compose(103, "e");
    (void)compose(4, "w");
    (void)compose(8, "x");
    EXPECT_EQ(gen_error_count[3], before3 + 2);
    EXPECT_EQ(gen_error_count[4], before4 + 1);
    EXPECT_EQ(gen_error_total, total + 2);
}

namespace {

class FakeClient : public TracePluginInterface {
public:
    void DecodeResponse(struct DecodeResponse*) override {}
    void PrintToCommandPane(bool error, const char* text) override
    {
        pane.emplace_back(error, text ? text : "");
        // Emits a single warning from inside the pane callback, which tests that the hook is not
        // re-entered.
        if (nestOnce) {
            nestOnce = false;
            gen_warning("nested");
        }
    }
    void PrintToCommandPaneOnce(uint32_t, const char*) override {}
    void NotifyUserOfTraceProblem(const char*, const char*) override {}
    void AddTaskInfo(const TraceTaskInfo*) override {}
    // The hook asks this to decide whether the client still gets messages.
    bool isDisconnected() override { return disconnected; }

    std::vector<std::pair<bool, std::string>> pane;
    bool disconnected = false;
    bool nestOnce = false;
};

class QuietDecoder : public TracePlugin {
public:
    explicit QuietDecoder(TracePluginInterface* owner) : TracePlugin(owner, nullptr) {}
    const char* getArchName() override { return "Quiet"; }
    const char* getInfoString() override { return "quiet"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, struct DecodeResponse*) override {}
};

// Makes the decoder the process's current one for the life of the object,
// as a front end does when it builds one.
class CurrentGuard {
public:
    // The destructor clears by pointer, undoing the registration made here.
    explicit CurrentGuard(TracePlugin* plugin) : plugin_(plugin) { tracePluginSetCurrent(plugin); }
    ~CurrentGuard() { tracePluginClearCurrent(plugin_); }
    CurrentGuard(const CurrentGuard&) = delete;
    CurrentGuard& operator=(const CurrentGuard&) = delete;

private:
    TracePlugin* plugin_;
};

// Installs the program's hook for the life of the object.
class HookGuard {
public:
    // Both hooks are saved before installing and restored in the destructor, so later tests see
    // the original printers.
    HookGuard() : message_(gen_message_hook), assert_(gen_assert_hook) { tracePluginInstallMessageHook(); }
    ~HookGuard()
    {
        gen_message_hook = message_;
        gen_assert_hook = assert_;
    }

private:
    gen_message_fn message_;
    gen_message_fn assert_;
};

}  // namespace

TEST(TracePluginMessageHook, ForwardsToAConnectedClientOnly)
{
    FakeClient client;
    QuietDecoder decoder(&client);
    CurrentGuard current(&decoder);
    HookGuard hook;

    gen_error("broken %d", 3);
    ASSERT_EQ(client.pane.size(), 1u);
    EXPECT_TRUE(client.pane[0].first);
    EXPECT_EQ(client.pane[0].second, prog() + "error: broken 3\n");

    client.disconnected = true;
    // Catches what the default printer writes to stderr once the client is disconnected.
    kvt_test::StderrCapture err;
    gen_warning("after the end");
    const std::string text = err.finish();
    EXPECT_EQ(client.pane.size(), 1u) << "a disconnected client gets nothing";
    EXPECT_NE(text.find("warning: after the end"), std::string::npos);
}

TEST(TracePluginMessageHook, NeverReentersAndStaysOnTheMainThread)
{
    FakeClient client;
    QuietDecoder decoder(&client);
    CurrentGuard current(&decoder);
    HookGuard hook;
    kvt_test::StderrCapture err;

    client.nestOnce = true;
    gen_warning("outer");
    // A message from a worker thread skips the client and goes to stderr.
    std::thread([] { gen_warning("from a worker"); }).join();
    const std::string text = err.finish();
    ASSERT_EQ(client.pane.size(), 1u);
    EXPECT_EQ(client.pane[0].second, prog() + "warning: outer\n");
    EXPECT_NE(text.find("warning: nested"), std::string::npos)
        << "the nested message goes to the default printer";
    EXPECT_NE(text.find("warning: from a worker"), std::string::npos);
}

TEST(TracePluginMessageHook, WithoutADecoderTheDefaultPrinterWrites)
{
    HookGuard hook;
    kvt_test::StderrCapture err;
    gen_warning("nobody listens");
    EXPECT_NE(err.finish().find("warning: nobody listens"), std::string::npos);
}

// While a connection's request or decode is handled, its messages go to its
// own client, whichever decoder is the current one, and to the default
// printer when that client is gone; nested connections each get their own,
// and the current decoder's client gets messages again once all are done.
TEST(TracePluginMessageHook, MessagesOfAConnectionsWorkGoToThatConnectionOnly)
{
    FakeClient latest;
    QuietDecoder decoder(&latest);
    CurrentGuard current(&decoder);
    HookGuard hook;
    FakeClient first;
    FakeClient second;

    // Pushed clients take precedence over the current decoder's client and are removed in LIFO
    // order.
    tracePluginPushMessageClient(&first);
    gen_warning("of the first");
    tracePluginPushMessageClient(&second);
    gen_warning("of the second");
    // Popping the second makes the first the target again.
    tracePluginPopMessageClient();
    first.disconnected = true;
    kvt_test::StderrCapture err;
    gen_warning("of the first, gone");
    const std::string text = err.finish();
    tracePluginPopMessageClient();
    // With both popped, the message reaches the current decoder's client, latest.
    gen_warning("of nobody in particular");

    ASSERT_EQ(first.pane.size(), 1u);
    EXPECT_EQ(first.pane[0].second, prog() + "warning: of the first\n");
    ASSERT_EQ(second.pane.size(), 1u);
    EXPECT_EQ(second.pane[0].second, prog() + "warning: of the second\n");
    EXPECT_NE(text.find("warning: of the first, gone"), std::string::npos);
    ASSERT_EQ(latest.pane.size(), 1u);
    EXPECT_EQ(latest.pane[0].second, prog() + "warning: of nobody in particular\n");
}
