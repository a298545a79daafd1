// Timers and one-shot alarms of the event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "shared/libcxxutil/ut_idle.h"
#include "support/test_support.h"
#include "ut_loop_support.h"

namespace {

using namespace ut_loop_test;
using Journal = std::vector<std::string>;

class TimerTest : public ::testing::Test {
protected:
    // The fake clock starts at 5000, so a timer added with period 10 falls due at 5010.
    FakeTick tick_{5000};
    // Each test gets a fresh notifier of its own, not the shared one from IdleNotifier::get().
    IdleNotifier loop_;
    Journal journal_;
};

TEST_F(TimerTest, EqualDueTimesFireInTheOrderTheyWereAddedAndATwiceAddedTimerFiresTwice)
{
    // Here a is due at 5005, while b, c and the second b are due at 5010. listenerCount counts
    // entries, so the two entries of b make 4.
    FakeTimer a("a", &journal_), b("b", &journal_), c("c", &journal_);
    loop_.addTimer(&b, 10);
    loop_.addTimer(&a, 5);
    loop_.addTimer(&c, 10);
    loop_.addTimer(&b, 10);
    EXPECT_EQ(a.getNotifier(), &loop_);
    EXPECT_EQ(loop_.getTimerPeriod(&c), 10);
    EXPECT_EQ(loop_.listenerCount(), 4);
    // At 5009 only a is due.
    tick_.advance(9);
    loop_.notifyTimers(false);
    EXPECT_EQ(journal_, Journal{"a"});
    tick_.advance(1);
    // At 5010, the entries due at the same time fire in the order they were added: b, c, then the
    // second b.
    loop_.notifyTimers(false);
    EXPECT_EQ(journal_, (Journal{"a", "b", "c", "b"}));
    EXPECT_EQ(b.lastNow, 5010);
    // removeTimer drops every entry of b, so its period becomes -1, and a second remove and a
    // reset both fail.
    EXPECT_TRUE(loop_.removeTimer(&b));
    EXPECT_EQ(loop_.getTimerPeriod(&b), -1);
    EXPECT_FALSE(loop_.removeTimer(&b));
    EXPECT_FALSE(loop_.resetTimer(&b, 3));
    EXPECT_TRUE(loop_.resetTimer(&a, 3));
    EXPECT_EQ(loop_.getTimerPeriod(&a), 3);
    (void)loop_.removeTimer(&a);
    (void)loop_.removeTimer(&c);
}

TEST_F(TimerTest, TimeToNextTimer)
{
    // With no timers at all, the result is -1.
    EXPECT_EQ(loop_.timeToNextTimer(false), -1);
    // A FakeTimer built with false is passed over when the argument is true. With only such a
    // timer, timeToNextTimer(true) returns -1.
    FakeTimer alarmLike("x", &journal_, false), plain("p", &journal_);
    loop_.addTimer(&alarmLike, 20);
    EXPECT_EQ(loop_.timeToNextTimer(false), 20);
    EXPECT_EQ(loop_.timeToNextTimer(true), -1);
    loop_.addTimer(&plain, 30);
    EXPECT_EQ(loop_.timeToNextTimer(true), 30);
    tick_.advance(45);
    // A timer that is overdue by 25 reports 0, never a negative value.
    EXPECT_EQ(loop_.timeToNextTimer(false), 0);
    (void)loop_.removeTimer(&alarmLike);
    (void)loop_.removeTimer(&plain);
}

TEST_F(TimerTest, ASlowCallbackIsReArmedFromTheStartOfThePass)
{
    FakeTimer slow("slow", &journal_);
    slow.then = [&] { tick_.advance(150); };  // runs longer than its period
    loop_.addTimer(&slow, 100);
    tick_.advance(100);
    // The next due time is counted from the tick at the start of the pass, not from the end of the
    // callback, so the timer is already 50 overdue.
    loop_.notifyTimers(false);  // at 5100, re-armed for 5200; the callback ends at 5250
    EXPECT_EQ(loop_.timeToNextTimer(false), 0);
    loop_.notifyTimers(false);
    EXPECT_EQ(journal_, (Journal{"slow", "slow"}));
    EXPECT_EQ(slow.lastNow, 5250);
    (void)loop_.removeTimer(&slow);
}

TEST_F(TimerTest, ARemovedTimerDoesNotFireInThePassAndAnEntryAddedAnewWaitsForTheNextPass)
{
    // The first callback removes the second's entry and adds a new one for
    // the same listener with period 0: the new entry may take the freed
    // entry's address, and still must not fire in this pass.
    FakeTimer first("first", &journal_), second("second", &journal_), third("third", &journal_);
    first.then = [&] {
        EXPECT_TRUE(loop_.removeTimer(&second));
        loop_.addTimer(&second, 0);
        EXPECT_TRUE(loop_.removeTimer(&third));
    };
    loop_.addTimer(&first, 10);
    loop_.addTimer(&second, 10);
    loop_.addTimer(&third, 10);
    tick_.advance(10);
    loop_.notifyTimers(false);
    EXPECT_EQ(journal_, Journal{"first"});
    first.then = nullptr;
    // The second pass fires the new period-0 entry of second. The removed third never fires, and
    // first, re-armed for 5020, is not yet due.
    loop_.notifyTimers(false);
    EXPECT_EQ(journal_, (Journal{"first", "second"}));
    loop_.notifyTimers(false);  // period 0: once per call
    EXPECT_EQ(journal_, (Journal{"first", "second", "second"}));
    (void)loop_.removeTimer(&first);
    (void)loop_.removeTimer(&second);
}

TEST_F(TimerTest, NestedPassesSkipAlarmsWithoutBlockingThePlainTimersBehindThem)
{
    FakeTimer alarmLike("alarm", &journal_, false), plain("plain", &journal_);
    loop_.addTimer(&alarmLike, 0);
    loop_.addTimer(&plain, 5);
    tick_.advance(5);
    // The nested pass skips the alarm-like entry, even though it comes first, and still fires
    // plain.
    loop_.notifyTimers(true);
    EXPECT_EQ(journal_, Journal{"plain"});
    // The outer pass fires the alarm. plain, re-armed for 5010, is not due yet.
    loop_.notifyTimers(false);
    EXPECT_EQ(journal_, (Journal{"plain", "alarm"}));
    (void)loop_.removeTimer(&alarmLike);
    (void)loop_.removeTimer(&plain);
}

TEST_F(TimerTest, TimersKeepOrderAndFireOnTimeAcrossTheTickWrap)
{
    // Both start values are tried, so that due times cross the wrap in both the signed and the
    // unsigned sense of the 32-bit tick.
    for (uint32_t start : {0x7FFFFF00u, 0xFFFFFF00u}) {
        SCOPED_TRACE(start);
        journal_.clear();
        tick_.set(start);
        FakeTimer early("early", &journal_), late("late", &journal_), after("after", &journal_);
        loop_.addTimer(&late, 0x200);
        loop_.addTimer(&early, 0x80);
        tick_.set(start + 0xF0);        // just before the wrap
        loop_.addTimer(&after, 0x100);  // due after the wrap, before late
        loop_.notifyTimers(false);
        EXPECT_EQ(journal_, Journal{"early"});
        (void)loop_.removeTimer(&early);
        // Here after is due at start+0x1F0 and the tick is start+0xF0, so 0x100 is left even where
        // the due time wraps past zero.
        EXPECT_EQ(loop_.timeToNextTimer(false), 0x100);
        tick_.set(start + 0x1F0);
        loop_.notifyTimers(false);
        EXPECT_EQ(journal_, (Journal{"early", "after"}));
        tick_.set(start + 0x200);
        loop_.notifyTimers(false);
        EXPECT_EQ(journal_, (Journal{"early", "after", "late"}));
        for (FakeTimer* t : {&early, &late, &after}) (void)loop_.removeTimer(t);
    }
}

TEST_F(TimerTest, AReArmedTimerGoesBehindOnesAlreadyDueAtTheSameTime)
{
    // "waiting" is due at 5020 from before the pass; "periodic" is re-armed
    // at 5010 for 5020 too, so it is the newer entry at that time.
    FakeTimer periodic("periodic", &journal_), waiting("waiting", &journal_);
    loop_.addTimer(&periodic, 10);
    tick_.advance(5);
    loop_.addTimer(&waiting, 15);
    tick_.advance(5);
    loop_.notifyTimers(false);
    tick_.advance(10);
    // At 5020, waiting, added before the pass, fires ahead of periodic, which was re-armed during
    // the pass.
    loop_.notifyTimers(false);
    EXPECT_EQ(journal_, (Journal{"periodic", "waiting", "periodic"}));
    (void)loop_.removeTimer(&periodic);
    (void)loop_.removeTimer(&waiting);
}

TEST_F(TimerTest, AnEntryReArmedByANestedPassStillFiresInTheOuterPass)
{
    // The first callback turns a nested pass, which fires and re-arms the
    // second entry; the outer pass still holds it and fires it too.
    FakeTimer first("first", &journal_), second("second", &journal_);
    first.then = [&] {
        first.then = nullptr;
        tick_.advance(10);
        loop_.notifyTimers(true);
    };
    loop_.addTimer(&first, 10);
    loop_.addTimer(&second, 10);
    tick_.advance(10);
    loop_.notifyTimers(false);
    // In this order: the outer pass fires first; the nested pass at 5020 fires first again and
    // then second; finally the outer pass fires second.
    EXPECT_EQ(journal_, (Journal{"first", "first", "second", "second"}));
    (void)loop_.removeTimer(&first);
    (void)loop_.removeTimer(&second);
}

// The entries of a listener are found through an index by listener: every
// change of the timers (adding, removing, re-arming in a pass, removing in a
// callback or after a nested pass) must keep it right, or removeTimer and
// getTimerPeriod miss or keep entries. Three listeners side by side in
// memory, so that one listener's entries border another's in the index.
TEST_F(TimerTest, AListenersEntriesAreFoundWhateverChangedThem)
{
    struct Case {
        const char* name;
        // Runs on listeners t[0..2] (journal names "0", "1", "2").
        std::function<void(IdleNotifier&, FakeTick&, FakeTimer*)> run;
        Journal fired;
    };
    const Case cases[] = {
        {"two entries of one listener: the period of the one due first, also after a pass re-armed it",
         [](IdleNotifier& loop, FakeTick& tick, FakeTimer* t) {
             loop.addTimer(&t[1], 10);
             loop.addTimer(&t[1], 15);
             // With two entries, the period reported is that of the entry due first.
             EXPECT_EQ(loop.getTimerPeriod(&t[1]), 10);
             tick.advance(10);
             loop.notifyTimers(false);  // the 10 entry is re-armed for 20: the 15 one is due first
             EXPECT_EQ(loop.getTimerPeriod(&t[1]), 15);
             EXPECT_TRUE(loop.removeTimer(&t[1]));
             EXPECT_EQ(loop.getTimerPeriod(&t[1]), -1);
         },
         {"1"}},
        {"removing one listener leaves its neighbours' entries",
         [](IdleNotifier& loop, FakeTick& tick, FakeTimer* t) {
             for (int i = 0; i < 3; ++i) loop.addTimer(&t[i], 10);
             loop.addTimer(&t[1], 10);
             // Removing t[1] takes out both of its entries and neither neighbour's.
             EXPECT_TRUE(loop.removeTimer(&t[1]));
             EXPECT_FALSE(loop.removeTimer(&t[1]));
             EXPECT_EQ(loop.getTimerPeriod(&t[0]), 10);
             EXPECT_EQ(loop.getTimerPeriod(&t[2]), 10);
             tick.advance(10);
             loop.notifyTimers(false);
         },
         {"0", "2"}},
        {"a callback removes a later listener with two entries due in the same pass",
         [](IdleNotifier& loop, FakeTick& tick, FakeTimer* t) {
             t[0].then = [&loop, t] { (void)loop.removeTimer(&t[1]); };
             loop.addTimer(&t[0], 10);
             loop.addTimer(&t[1], 10);
             loop.addTimer(&t[2], 10);
             loop.addTimer(&t[1], 5);
             tick.advance(10);
             // After t[1]'s period-5 entry fires, t[0]'s callback removes t[1], so its second
             // entry does not fire. The next pass fires only 0 and 2.
             loop.notifyTimers(false);  // due order: 1 (5), 0, 1, 2
             tick.advance(10);
             loop.notifyTimers(false);
         },
         {"1", "0", "2", "0", "2"}},
        {"a callback removes a listener after a nested pass re-armed it",
         [](IdleNotifier& loop, FakeTick& tick, FakeTimer* t) {
             bool nestedRan = false;
             t[0].then = [&] {
                 if (nestedRan) return;
                 nestedRan = true;
                 tick.advance(10);
                 loop.notifyTimers(true);  // fires and re-arms 0 and 1
                 EXPECT_TRUE(loop.removeTimer(&t[1]));
             };
             loop.addTimer(&t[0], 10);
             loop.addTimer(&t[1], 10);
             tick.advance(10);
             // The nested pass fires 0 and 1 and re-arms them, and the callback then removes 1.
             loop.notifyTimers(false);  // the outer pass then fires 1 no more
             EXPECT_EQ(loop.getTimerPeriod(&t[1]), -1);
             t[0].then = nullptr;
         },
         {"0", "0", "1"}},
        {"a reset leaves one entry with the new period",
         [](IdleNotifier& loop, FakeTick& tick, FakeTimer* t) {
             loop.addTimer(&t[2], 10);
             loop.addTimer(&t[2], 20);
             // The reset leaves a single entry with period 6, so the entries for 10 and 20 never
             // fire.
             EXPECT_TRUE(loop.resetTimer(&t[2], 6));
             EXPECT_EQ(loop.getTimerPeriod(&t[2]), 6);
             for (int i = 0; i < 4; ++i) {
                 tick.advance(6);
                 loop.notifyTimers(false);  // at 6, 12, 18 and 24: neither old entry fires
             }
         },
         {"2", "2", "2", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        // An array keeps the three listeners next to each other in memory.
        FakeTimer t[3] = {{"0", &journal}, {"1", &journal}, {"2", &journal}};
        {
            // A fresh notifier per case is destroyed only after the checks that every entry is
            // gone.
            IdleNotifier loop;
            c.run(loop, tick_, t);
            EXPECT_EQ(journal, c.fired);
            for (FakeTimer& each : t) (void)loop.removeTimer(&each);
            EXPECT_EQ(loop.listenerCount(), 0);
            EXPECT_EQ(loop.timeToNextTimer(false), -1);
        }
    }
}

// ---- alarms ----------------------------------------------------------------------------

class TestAlarm : public AlarmHandler {
public:
    // Constructing an AlarmHandler registers it as a timer with the shared notifier at the given
    // period, as the getTimerPeriod check in the next test shows.
    TestAlarm(int32_t period, Journal* j, bool* gone) : AlarmHandler(period), j_(j), gone_(gone) {}
    // Setting the flag lets a test see when the alarm has deleted itself.
    ~TestAlarm() override { *gone_ = true; }
    void alarm() override { j_->push_back("alarm"); }

private:
    Journal* j_;
    bool* gone_;
};

TEST(AlarmTest, APeriodZeroAlarmFiresOnlyAtTheNextOuterTimerStep)
{
    FakeTick tick(1000);
    // This test uses the process-wide notifier, the one that alarms register with.
    IdleNotifier* loop = IdleNotifier::get();
    ASSERT_NE(loop, nullptr);
    Journal journal;
    bool gone = false;
    FakeTimer creator("creator", &journal);
    creator.then = [&] {
        // The alarm is created inside a nested pass and not kept anywhere: it deletes itself after
        // firing.
        new TestAlarm(0, &journal, &gone);
        creator.then = nullptr;
    };
    loop->addTimer(&creator, 0);
    loop->notifyTimers(true);
    EXPECT_EQ(journal, Journal{"creator"});
    for (int i = 0; i < 10; i++) {
        tick.advance(100);
        // Nested passes never fire the period-0 alarm, however much time has passed.
        loop->notifyTimers(true);
    }
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "alarm"), 0);
    EXPECT_FALSE(gone);
    (void)loop->removeTimer(&creator);
    loop->notifyTimers(false);
    EXPECT_EQ(journal.back(), "alarm");
    EXPECT_TRUE(gone);  // deleted itself
    journal.clear();
    loop->notifyTimers(false);
    EXPECT_TRUE(journal.empty());  // at most once
}

TEST(AlarmTest, DestroyingAnUnfiredAlarmRemovesItsTimer)
{
    FakeTick tick(1000);
    Journal journal;
    bool gone = false;
    const int32_t countBefore = IdleNotifier::get()->listenerCount();
    TestAlarm* a = new TestAlarm(10, &journal, &gone);
    TimerListener* asTimer = a;
    EXPECT_EQ(IdleNotifier::get()->getTimerPeriod(asTimer), 10);
    tick.advance(5);
    // At 1005, restart moves the due time from 1010 to 1015, so nothing fires at 1012.
    a->restart();  // counted from now again
    tick.advance(7);
    IdleNotifier::get()->notifyTimers(false);
    EXPECT_TRUE(journal.empty());
    delete a;
    EXPECT_TRUE(gone);
    (void)asTimer;
    // Deleting the unfired alarm takes its timer entry out, so the count is back to what it was
    // before.
    EXPECT_EQ(IdleNotifier::get()->listenerCount(), countBefore);
}

TEST(AlarmTest, AnAlarmWithoutANotifierEndsTheProgram)
{
    // The shared notifier is deleted, so this runs in a child process and the test process keeps
    // its own.
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        delete IdleNotifier::get();
        Journal j;
        bool gone = false;
        new TestAlarm(0, &j, &gone);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    // An alarm built with no notifier ends the program with exit code 1 and this message on
    // stderr.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Unable to get IdleNotifier in AlarmHandler.\n"), std::string::npos) << r.err;
}

}  // namespace
