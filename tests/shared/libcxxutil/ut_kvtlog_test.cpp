// Log channels, spam limiting and the statistics report.
#include "shared/libcxxutil/ut_kvtlog.h"

#include <gtest/gtest.h>

#include <string>

#include "ut_loop_support.h"

namespace {

using namespace ut_loop_test;

// LogSpam texts about one channel.
std::vector<std::string> spamAbout(const std::string& name)
{
    std::vector<std::string> out;
    for (const std::string& t : eventTexts("LogSpam"))
        if (t.find(": " + name + ",") != std::string::npos) out.push_back(t);
    return out;
}

// A channel name not used before in this process (the event log keeps the
// records of earlier repetitions).
std::string fresh(const char* base)
{
    static int n = 0;
    return std::string(base) + "-" + std::to_string(++n);
}

// A channel under a fresh name, with its statistics name.
struct Named {
    std::string name;
    std::string stats;
    LogChannel ch;
    explicit Named(const char* base)
        : name(fresh(base)), stats("Stats__" + name), ch(name.c_str(), stats.c_str(), 25, 100)
    {
    }
};

class LogChannelTest : public ::testing::Test {
protected:
    FakeWallClock wall_;

    void calls(LogChannel& ch, int n, int64_t stepMs = 0)
    {
        for (int i = 0; i < n; i++) {
            (void)ch.mayLog();
            wall_.advance(stepMs);
        }
    }
};

TEST_F(LogChannelTest, HundredCallsWithinTheWindowSwitchTheChannelOff)
{
    Named ch_n("chan-off");
    LogChannel& ch = ch_n.ch;
    calls(ch, 199);  // the first checkpoint only starts the measure
    EXPECT_TRUE(ch.enabled());
    EXPECT_FALSE(ch.mayLog());
    EXPECT_EQ(ch.blocked(), 1u);
    EXPECT_EQ(ch.total(), 200u);
    auto spam = spamAbout(ch_n.name);
    ASSERT_EQ(spam.size(), 1u);
    EXPECT_EQ(spam[0], std::to_string(ch.sequence()) + ": " + ch_n.name + ", logging disabled");

    Named next_n("chan-next");
    LogChannel& next = next_n.ch;
    calls(next, 200);
    EXPECT_EQ(next.sequence(), ch.sequence() + 1);  // one counter for all channels
}

TEST_F(LogChannelTest, CallsSpreadOverMoreThanTheWindowKeepTheChannelOn)
{
    Named ch_n("chan-slow");
    LogChannel& ch = ch_n.ch;
    calls(ch, 100);
    calls(ch, 99);
    wall_.advance(26);
    EXPECT_TRUE(ch.mayLog());
    calls(ch, 99);
    wall_.advance(25);  // exactly the window: too fast
    EXPECT_FALSE(ch.mayLog());
}

TEST_F(LogChannelTest, TheStatisticsReportResetsTheCheckpointCount)
{
    Named ch_n("chan-stats");
    LogChannel& ch = ch_n.ch;
    calls(ch, 150);
    ch.reportStats();
    auto recs = eventRecords(ch_n.stats);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].value, 50u);
    EXPECT_EQ(ch.calls(), 0u);
    calls(ch, 99);  // the 200th call overall is no checkpoint any more
    EXPECT_TRUE(ch.enabled());
    EXPECT_FALSE(ch.mayLog());
}

TEST_F(LogChannelTest, ADisabledChannelCountsBlockedCallsAndIsSwitchedOnAfterAQuietWindow)
{
    Named ch_n("chan-cycle");
    LogChannel& ch = ch_n.ch;
    calls(ch, 200);
    ASSERT_FALSE(ch.enabled());
    calls(ch, 9);
    EXPECT_EQ(ch.blocked(), 10u);
    wall_.advance(30);
    EXPECT_TRUE(ch.mayLog());
    auto spam = spamAbout(ch_n.name);
    ASSERT_EQ(spam.size(), 2u);
    EXPECT_EQ(spam[1],
              std::to_string(ch.sequence()) + ": " + ch_n.name + ", logging enabled, 10 calls blocked");

    const uint64_t firstSeq = ch.sequence();
    for (int i = 0; i < 300 && ch.enabled(); i++) (void)ch.mayLog();
    ASSERT_FALSE(ch.enabled());
    EXPECT_GT(ch.sequence(), firstSeq);
    EXPECT_EQ(ch.blocked(), 11u);  // keeps growing across switch-offs
}

TEST_F(LogChannelTest, ScopesAreStackEventsWhenActive)
{
    size_t before = eventRecords("Stack").size();
    const std::string on = fresh("scope-on");
    {
        LogStackScope inactive("scope-off", false);
        LogStackScope active(on.c_str());
    }
    auto recs = eventRecords("Stack");
    ASSERT_EQ(recs.size(), before + 2);  // enter and leave of the active one
    EXPECT_EQ(recs[before].text, on);
}

TEST(KVTLogStatsTest, TheTimerReportsEveryChannelIncludingTheLoopsOwn)
{
    KVTLogStatsTimerListener* stats = KVTLogStatsTimerListener::instance();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(IdleNotifier::get()->getTimerPeriod(stats), 1000);
    EXPECT_TRUE(stats->allowNested());
    IdleNotifier loop;
    loop.notifyIdle(false);
    loop.notifyIdle(false);
    Named ch_n("chan-report");
    LogChannel& ch = ch_n.ch;
    (void)ch.mayLog();
    stats->timerExpired(0);
    auto recs = eventRecords(ch_n.stats);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].value, 1u);
    EXPECT_EQ(ch.calls(), 0u);
    auto idle = eventRecords("Stats__void IdleNotifier::notifyIdle(bool)");
    ASSERT_FALSE(idle.empty());
    EXPECT_GE(idle.back().value, 1u);  // a checkpoint may fall between the two calls
}

}  // namespace
