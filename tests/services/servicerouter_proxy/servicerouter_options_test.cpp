// Router proxy options: which arguments are read, which stay, what they set
// and which warnings they give.
#include "services/servicerouter_proxy/servicerouter_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/gen_host.h"
#include "shared/stp_transport/stp_log.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// An argument vector that parseOptions may rewrite in place.
struct Argv {
    // Copies the strings and builds a null-terminated pointer array in the form main receives;
    // argc counts the strings without the terminator.
    explicit Argv(std::vector<std::string> a) : texts(std::move(a))
    {
        for (std::string& t : texts) ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
        argc = static_cast<int>(texts.size());
    }
    // Reads only the first argc pointers, because parseOptions shifts the kept arguments down and
    // lowers argc in place.
    std::vector<std::string> left() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < argc; ++i) out.emplace_back(ptrs[static_cast<size_t>(i)]);
        return out;
    }
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
    int argc = 0;
};

using Strings = std::vector<std::string>;

// Works in a directory for the life of the object, with the host library's
// cached current directory forgotten on the way in and out.
class InDirectory {
public:
    // guard_ is built before the body runs, so the cached directory is forgotten after the change
    // into dir and relative paths then resolve against dir.
    explicit InDirectory(const std::string& dir) : guard_(dir) { gen_forget_cwd(); }
    ~InDirectory() { gen_forget_cwd(); }

private:
    kvt_test::CwdGuard guard_;
};

// One argv rewrite: label names the case in failure output, in is the argv given and out the argv
// expected after parsing.
struct RemovalCase {
    const char* label;
    Strings in;
    Strings out;
};

TEST(RouterOptions, OptionsAndTheirValuesAreRemovedInPlace)
{
    // Examples: "-sr_zone" as last argument has no value and stays; "-sr_log_full_message" goes
    // only when something follows it; in {"prog", "-sr_zone", "-sr_new", "-sr_new"} the first
    // "-sr_new" is taken as the zone value and the second as a flag, leaving {"prog"}; names only
    // sharing a prefix are not options.
    const RemovalCase cases[] = {
        {"port option and value", {"prog", "-connect_servicerouter", "4711", "-x"}, {"prog", "-x"}},
        {"value option as last argument stays", {"prog", "-sr_new", "-sr_zone"}, {"prog", "-sr_zone"}},
        {"flag needing a follower, last", {"prog", "-sr_log_full_message"}, {"prog", "-sr_log_full_message"}},
        {"flag needing a follower, followed", {"prog", "-sr_log_full_message", "b"}, {"prog", "b"}},
        {"plain flags",
         {"prog", "-sr_shared", "-sr_private", "-sr_reuse", "x", "-sr_debug_startup"},
         {"prog", "x"}},
        {"two in a row", {"prog", "-sr_zone", "A", "-sr_dir", "/d", "tail"}, {"prog", "tail"}},
        {"argv[0] is never read", {"-sr_new", "-sr_new"}, {"-sr_new"}},
        {"option as the value of another", {"prog", "-sr_zone", "-sr_new", "-sr_new"}, {"prog"}},
        {"not an option",
         {"prog", "-sr_unknown", "-connect_servicerouterx", "1"},
         {"prog", "-sr_unknown", "-connect_servicerouterx", "1"}},
    };
    // Each case gets fresh settings, and the capture keeps warnings from the parser out of the
    // test output.
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.label);
        kvt_test::MessageCapture quiet;
        Argv a(c.in);
        ServiceRouter_ProxySettings s;
        s.parseOptions(&a.argc, a.ptrs.data());
        EXPECT_EQ(a.left(), c.out);
        // The array stays null-terminated right after the new argc.
        EXPECT_EQ(a.ptrs[static_cast<size_t>(a.argc)], nullptr);
    }
}

// Every value option appears once here, so one parse checks each setting it fills in.
TEST(RouterOptions, SettingsTakenFromTheirOptions)
{
    kvt_test::TempDirEnv env;
    InDirectory cwd(env.path());
    kvt_test::MessageCapture quiet;
    Argv a({"prog",
            "-sr_connect_servicerouter_host",
            "h",
            "-sr_connect_servicerouter_port",
            "0x1267",
            "-sr_zone",
            "Z",
            "-sr_client_start_cookie",
            "017",
            "-sr_new",
            "-sr_debug",
            "plug",
            "-sr_debugger",
            "dbg",
            "-sr_debugger_opts",
            "o",
            "-sr_dir",
            "sub/../d",
            "-sr_log_router_internal",
            "int.log",
            "-sr_log_full_message",
            "x"});
    ServiceRouter_ProxySettings s;
    // parseOptions returns true because no option combination here draws a warning.
    EXPECT_TRUE(s.parseOptions(&a.argc, a.ptrs.data()));
    EXPECT_EQ(a.left(), Strings({"prog", "x"}));
    EXPECT_TRUE(s.explicitConnect);
    EXPECT_STREQ(s.routerHost, "h");
    // The port text "0x1267" is read as hex and the cookie "017" as octal, 15.
    EXPECT_EQ(s.routerPort, 0x1267);
    EXPECT_STREQ(s.zone, "Z");
    EXPECT_TRUE(s.clientStartCookieGiven);
    EXPECT_EQ(s.clientStartCookie, 15u);
    EXPECT_TRUE(s.newRouter);
    // privateRouter is true though "-sr_private" is not given, so one of the options passed here
    // sets it as well.
    EXPECT_TRUE(s.privateRouter);
    EXPECT_STREQ(s.debugPluginName, "plug");
    // stopDebug stays false because "-sr_debug" was given, not "-sr_stop_debug".
    EXPECT_FALSE(s.stopDebug);
    EXPECT_STREQ(s.debugger, "dbg");
    EXPECT_STREQ(s.debuggerOptions, "o");
    // "sub/../d" becomes an absolute path under the current directory with the ".." folded away:
    // <temp>/d.
    EXPECT_EQ(std::string(s.directory), env.path() + "/d");
    // A relative log file name is likewise made absolute against the current directory.
    EXPECT_EQ(std::string(s.routerInternalLogFile), env.path() + "/int.log");
    EXPECT_TRUE(s.logFullMessage);
}

// Numbers take a base from their prefix (0x hex, leading 0 octal, else decimal), and text that is
// not a number gives 0.
TEST(RouterOptions, NumbersUseBasePrefixesAndJunkIsZero)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"0x1267", 0x1267}, {"017", 15}, {"4711", 4711}, {"junk", 0}};
    for (const auto& [text, port] : cases) {
        SCOPED_TRACE(text);
        Argv a({"prog", "-connect_servicerouter", text});
        ServiceRouter_ProxySettings s;
        s.parseOptions(&a.argc, a.ptrs.data());
        EXPECT_TRUE(s.explicitConnect);
        EXPECT_EQ(s.routerPort, port);
        // The option and its value are removed even when the value is junk.
        EXPECT_EQ(a.argc, 1);
    }
}

// Only one of "-sr_log", "-sr_log_all" and "-sr_log_router" takes effect: the first seen; each
// later one is still removed from argv and gets its own warning in the order it appears.
TEST(RouterOptions, FirstLoggingOptionWinsAndTheOthersWarn)
{
    kvt_test::TempDirEnv env;
    InDirectory cwd(env.path());
    {
        kvt_test::MessageCapture messages;
        Argv a({"prog", "a", "-sr_log", "-", "-sr_log_all", "f", "b"});
        ServiceRouter_ProxySettings s;
        s.parseOptions(&a.argc, a.ptrs.data());
        EXPECT_EQ(a.left(), Strings({"prog", "a", "b"}));
        // A value of "-" for "-sr_log" selects the timestamped standard-error log.
        EXPECT_NE(dynamic_cast<TimestampedSTPStdErrLog*>(s.log), nullptr);
        EXPECT_TRUE(s.privateRouter);
        // The ignored "-sr_log_all" sets no router log file.
        EXPECT_EQ(s.routerLogFile, nullptr);
        EXPECT_EQ(
            messages.texts(),
            Strings(
                {"Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log_all\n"}));
    }
    {
        kvt_test::MessageCapture messages;
        Argv a({"prog", "-sr_log_router", "r.log", "-sr_log", "-", "-sr_log_all", "f"});
        ServiceRouter_ProxySettings s;
        s.parseOptions(&a.argc, a.ptrs.data());
        EXPECT_EQ(a.argc, 1);
        // "-sr_log_router" won, so the "-sr_log" that came after it created no traffic log.
        EXPECT_EQ(s.log, nullptr);
        EXPECT_EQ(std::string(s.routerLogFile), env.path() + "/r.log");
        EXPECT_EQ(
            messages.texts(),
            Strings(
                {"Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log\n",
                 "Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log_all\n"}));
    }
}

// "-sr_log" with a file name opens that file under the current directory; when the open fails, no
// log is set, no warning is given, and the option and its value are still removed.
TEST(RouterOptions, LogFileIsOpenedUnderItsFullPathAndAFailedOpenGivesNoLog)
{
    kvt_test::TempDirEnv env;
    InDirectory cwd(env.path());
    {
        Argv a({"prog", "-sr_log", "traffic.log"});
        ServiceRouter_ProxySettings s;
        s.parseOptions(&a.argc, a.ptrs.data());
        EXPECT_NE(dynamic_cast<TimestampedSTPFileLog*>(s.log), nullptr);
        EXPECT_NE(s.logFile, nullptr);
        EXPECT_TRUE(kvt_test::pathExists(env.file("traffic.log")));
    }
    {
        kvt_test::MessageCapture messages;
        Argv a({"prog", "-sr_log", "missing/dir/traffic.log"});
        ServiceRouter_ProxySettings s;
        s.parseOptions(&a.argc, a.ptrs.data());
        EXPECT_EQ(a.argc, 1);
        EXPECT_EQ(s.log, nullptr);
        EXPECT_EQ(s.logFile, nullptr);
        EXPECT_TRUE(messages.texts().empty());
    }
}

// The value is cut at each white-space character, so two spaces in a row give an empty piece and
// an empty value gives one empty piece.
TEST(RouterOptions, DebugFormatIsSplitAtEveryWhiteSpaceCharacter)
{
    const std::pair<const char*, Strings> cases[] = {{"a b", {"a", "b"}},
                                                     {"a  b", {"a", "", "b"}},
                                                     {"one", {"one"}},
                                                     {"x\ty\nz", {"x", "y", "z"}},
                                                     {"", {""}}};
    for (const auto& [text, pieces] : cases) {
        SCOPED_TRACE(text);
        Argv a({"prog", "-sr_debug_format", text});
        ServiceRouter_ProxySettings s;
        s.parseOptions(&a.argc, a.ptrs.data());
        Strings got;
        for (int32_t i = 0; i < s.debugFormatCount; ++i) got.emplace_back(s.debugFormat[i]);
        EXPECT_EQ(got, pieces);
    }
}

// Checks which debugger options need "-sr_debug" or "-sr_debug_startup"; parseOptions returns true
// only when no warning was given.
TEST(RouterOptions, DebugOptionChecks)
{
    struct Case {
        Strings args;
        Strings warnings;
    };
    const Case cases[] = {
        {{"prog", "-sr_debugger", "d"}, {"Must specify -sr_debug for -sr_debugger to have meaning."}},
        {{"prog", "-sr_debugger_opts", "o"},
         {"Must specify -sr_debug for -sr_debugger_opts to have meaning."}},
        {{"prog", "-sr_debug_startup", "-sr_debug_debugger", "d"},
         {"Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup is "
          "passed."}},
        {{"prog", "-sr_debug_debugger_opts", "o"},
         {"Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts."}},
        {{"prog", "-sr_stop_debug", "p", "-sr_debugger", "d", "-sr_debugger_opts", "o"}, {}},
        {{"prog", "-sr_debugger", "d", "-sr_debugger_opts", "o"},
         {"Must specify -sr_debug for -sr_debugger to have meaning.",
          "Must specify -sr_debug for -sr_debugger_opts to have meaning."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        kvt_test::MessageCapture messages;
        Argv a(c.args);
        ServiceRouter_ProxySettings s;
        // The expected warnings carry no trailing newline, unlike the logging warnings.
        EXPECT_EQ(s.parseOptions(&a.argc, a.ptrs.data()), c.warnings.empty());
        EXPECT_EQ(messages.texts(), c.warnings);
        // Every warning here is reported with code 4.
        for (const kvt_test::CapturedMessage& m : messages.messages()) EXPECT_EQ(m.code, 4u);
    }
}

// hasRouterOptions finds only connection options, reads argv[0] too, and needs a value after the
// option: "-connect_servicerouter" as last argument is not counted, and "-sr_zone A" is not a
// connection option.
TEST(RouterOptions, RouterOptionsAreSeenUpToTheNextToLastArgument)
{
    const std::pair<Strings, bool> cases[] = {
        {{"prog", "-connect_servicerouter"}, false},
        {{"prog", "-sr_connect_servicerouter_host", "h"}, true},
        {{"prog", "-sr_connect_servicerouter_port", "1", "x"}, true},
        {{"-connect_servicerouter", "1"}, true},
        {{"prog", "-sr_zone", "A"}, false},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(args[1]);
        Argv a(args);
        EXPECT_EQ(ServiceRouter_ProxySettings::hasRouterOptions(a.argc, a.ptrs.data()), expected);
    }
    Argv a({"prog", "-sr_zone", "A", "-sr_new"});
    int count = 0;
    // isRouterOption reports how many arguments the option at an index takes: 2 for "-sr_zone A",
    // 1 for "-sr_new", and false for the value "A" itself.
    EXPECT_TRUE(ServiceRouter_ProxySettings::isRouterOption(a.argc, a.ptrs.data(), 1, &count));
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(ServiceRouter_ProxySettings::isRouterOption(a.argc, a.ptrs.data(), 3, &count));
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(ServiceRouter_ProxySettings::isRouterOption(a.argc, a.ptrs.data(), 2, &count));
}

}  // namespace
