// Plug-in launching: the router's StartPlugin request (argument check,
// environment set and restored, working directory restored, the child
// recorded), and reply matching by cookie.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_alloc.h"
#include "support/test_support.h"

namespace {

// A proxy whose StartPluginEvent is recorded instead of sent.
class LaunchProxy : public ServiceRouter_Proxy {
public:
    // One recorded StartPluginEvent; text holds an empty string when the proxy passed a null error
    // message.
    struct Event {
        uint32_t cookie;
        bool success;
        std::string text;
    };
    std::vector<Event> events;
    // Replaces the outgoing event with a push onto events, so the test can read the cookie, the
    // success flag and the message; the last three parameters are ignored.
    void StartPluginEvent(uint32_t cookie, bool success, const char* error_message, bool, RetryHandler*,
                          STPStatus*) override
    {
        events.push_back({cookie, success, error_message ? error_message : ""});
    }
};

// Owns its texts; list() points into them.
struct Strings {
    // texts owns the characters and data holds a pointer into each of them, so the object must
    // outlive every list() it hands out.
    std::vector<std::string> texts;
    std::vector<char*> data;
    explicit Strings(const std::vector<std::string>& v) : texts(v)
    {
        for (std::string& s : texts) data.push_back(s.data());
    }
    // Builds the list the proxy reads; an empty Strings gives count 0 and a null data pointer
    // instead of a pointer into an empty vector.
    ServiceRouterStringList list()
    {
        ServiceRouterStringList l;
        l.count = static_cast<uint32_t>(data.size());
        l.data = data.empty() ? nullptr : data.data();
        return l;
    }
};

// Covers four calls in order: a refused argument count, a missing executable, a launch that
// changes the environment and directory, and an environment list of odd length.
TEST(PluginLaunch, StartPlugin)
{
    kvt_test::TempDirEnv env;
    auto* proxy = new LaunchProxy;
    const std::string marker = env.file("started");
    // Six arguments are refused; every later call passes seven, the count this test shows being
    // accepted.
    const std::vector<std::string> six = {"/bin/sh", "-c", "true", "a", "b", "c"};
    Strings sixArgs(six);
    Strings noEnv({});
    // Cookie 1, no working directory and no environment pairs, so only the argument count can
    // cause the failure.
    proxy->StartPlugin(sixArgs.list(), 1, nullptr, noEnv.list());
    ASSERT_EQ(proxy->events.size(), 1u);
    EXPECT_EQ(proxy->events[0].text, "Invalid arguments specified when attempting to launch plugin.");
    EXPECT_FALSE(proxy->events[0].success);

    // A missing executable: refused, nothing recorded.
    const std::vector<std::string> missing = {env.file("no-such-program"), "1", "2", "3", "4", "5", "6"};
    Strings missingArgs(missing);
    proxy->StartPlugin(missingArgs.list(), 2, nullptr, noEnv.list());
    ASSERT_EQ(proxy->events.size(), 2u);
    // The failure reply carries the cookie of the request that caused it.
    EXPECT_EQ(proxy->events[1].cookie, 2u);
    EXPECT_EQ(proxy->events[1].text, "Unable to launch plugin.");
    std::vector<int32_t> handles;
    // The vector comes back empty, so a launch that failed leaves no child on record.
    proxy->getLaunchedPluginHandles(&handles);
    EXPECT_TRUE(handles.empty());

    // Success: no event; the child sees the variables and the directory; the
    // caller's environment and directory are back afterwards.
    kvt_test::EnvVar kept("KVT_LAUNCH_KEPT", "old");
    // A null value leaves KVT_LAUNCH_NEW unset, so the checks after the launch can tell whether
    // StartPlugin put the caller's environment back.
    kvt_test::EnvVar unset("KVT_LAUNCH_NEW", nullptr);
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // The child writes both variables and its working directory to the marker, giving "new set
    // <dir>" when the pairs and the directory reached it.
    const std::string script = "echo \"$KVT_LAUNCH_KEPT $KVT_LAUNCH_NEW $(pwd)\" > " + marker;
    const std::vector<std::string> ok = {"/bin/sh", "-c", script, "x", "y", "z", "w"};
    Strings okArgs(ok);
    // The environment list is flat name/value pairs: four entries give two variables.
    Strings envs({"KVT_LAUNCH_KEPT", "new", "KVT_LAUNCH_NEW", "set"});
    proxy->StartPlugin(okArgs.list(), 3, env.path().c_str(), envs.list());
    // Still two events: a successful launch sends no reply.
    EXPECT_EQ(proxy->events.size(), 2u);
    EXPECT_STREQ(getenv("KVT_LAUNCH_KEPT"), "old");
    EXPECT_EQ(getenv("KVT_LAUNCH_NEW"), nullptr);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    // The call replaces the vector's contents: after two launches it holds 2 entries, not the 1 +
    // 2 that appending would give.
    proxy->getLaunchedPluginHandles(&handles);
    ASSERT_EQ(handles.size(), 1u);
    // The recorded name is the last path part of argv[0], "sh" for "/bin/sh".
    EXPECT_STREQ(proxy->launchedPluginName(handles[0]), "sh");
    // The child runs on its own, so the test polls until the marker has content.
    EXPECT_TRUE(kvt_test::waitUntil([&] { return !kvt_test::readFile(marker).empty(); }));
    char real[4096];
    // The expected text uses the resolved temp path, since that is what the child's pwd is
    // compared against.
    ASSERT_NE(realpath(env.path().c_str(), real), nullptr);
    EXPECT_EQ(kvt_test::readFile(marker), std::string("new set ") + real + "\n");

    // Three env entries: the environment is not touched.
    Strings odd({"KVT_LAUNCH_KEPT", "changed", "dangling"});
    const std::vector<std::string> ok2 = {
        "/bin/sh", "-c", "echo \"$KVT_LAUNCH_KEPT\" > " + marker + "2", "x", "y", "z", "w"};
    Strings ok2Args(ok2);
    proxy->StartPlugin(ok2Args.list(), 4, nullptr, odd.list());
    EXPECT_TRUE(kvt_test::waitUntil([&] { return !kvt_test::readFile(marker + "2").empty(); }));
    // "old" shows that a list of three entries is ignored as a whole: not even its first full pair
    // is applied.
    EXPECT_EQ(kvt_test::readFile(marker + "2"), "old\n");
    proxy->getLaunchedPluginHandles(&handles);
    EXPECT_EQ(handles.size(), 2u);
    // Forgetting succeeds once; a second call on the same handle returns false and the name lookup
    // then returns null.
    EXPECT_TRUE(proxy->forgetLaunchedPlugin(handles[0]));
    EXPECT_FALSE(proxy->forgetLaunchedPlugin(handles[0]));
    EXPECT_EQ(proxy->launchedPluginName(handles[0]), nullptr);
    proxy->release();
}

// Replies are kept by cookie: the one for n + 1 does not answer n.
TEST(PluginLaunch, RepliesMatchedByCookie)
{
    auto* proxy = new LaunchProxy;
    // Both replies arrive before anyone waits, so the proxy has to keep them under their cookies.
    proxy->PluginConnectedEvent(8, 77, "late");
    proxy->PluginIdForServiceReplyEvent(9, "svc", 12, false);
    // No router link: a wait for a cookie without reply ends at once.
    EXPECT_EQ(proxy->awaitPluginConnected(7, nullptr, nullptr), -1);
    char* error = nullptr;
    // The stored reply for cookie 8 gives the id 77 and hands its message to the caller, who frees
    // it with gen_free_hook.
    EXPECT_EQ(proxy->awaitPluginConnected(8, nullptr, &error), 77);
    EXPECT_STREQ(error, "late");
    gen_free_hook(error);
    // A second wait on cookie 8 gets -1: a reply is taken out when it is read.
    EXPECT_EQ(proxy->awaitPluginConnected(8, nullptr, nullptr), -1);
    // The record comes from the stored reply for cookie 9 and belongs to the caller, who deletes
    // it.
    ServiceRouter_Proxy::PluginIdRecord* record = proxy->awaitPluginIdForService(9, nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->pluginId, 12);
    EXPECT_FALSE(record->found);
    EXPECT_STREQ(record->serviceName, "svc");
    delete record;
    char* text = nullptr;
    // An empty host is refused at once with -1 and an allocated message for the caller to free.
    EXPECT_EQ(proxy->connectToPlugin("", 1, nullptr, &text), -1);
    EXPECT_STREQ(text, "Invalid host specified.");
    gen_free_hook(text);
    proxy->release();
}

}  // namespace
