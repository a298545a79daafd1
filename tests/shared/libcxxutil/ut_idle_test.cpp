// The event loop: listener tables, idle callbacks, the socket turn and the
// asynchronous-I/O waits.
#include "shared/libcxxutil/ut_idle.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "support/test_support.h"
#include "ut_loop_support.h"

namespace {

using namespace ut_loop_test;
using Journal = std::vector<std::string>;

// tick_ is declared before loop_, so the fake clock is built before the notifier and destroyed
// after it; journal_ gathers the names the fakes record, in call order.
class IdleNotifierTest : public ::testing::Test {
protected:
    FakeTick tick_;
    IdleNotifier loop_;
    Journal journal_;
};

// ---- tables ----------------------------------------------------------------------------

TEST_F(IdleNotifierTest, ReAddingASocketListenerMovesItToTheEndWithItsFlagsCleared)
{
    FakeSocket a("a", &journal_), b("b", &journal_);
    a.read = true;  // no socket: ready for reading at once
    loop_.addSocketListener(&a);
    loop_.addSocketListener(&b);
    {
        // Marks a's read-ready flag without dispatching it.
        PollRecorder wait;
        loop_.setAlwaysPoll(true);
        loop_.notifySocketActivity(0, false, false);
        loop_.setAlwaysPoll(false);
    }
    EXPECT_TRUE(journal_.empty());
    a.read = false;
    loop_.addSocketListener(&a);
    // Appended at the end, then moved into its own old hole by the
    // compaction that ends the call.
    ASSERT_EQ(loop_.socketCount(), 2);
    EXPECT_EQ(loop_.socketAt(0), &a);
    EXPECT_EQ(loop_.socketAt(1), &b);

    // A kept flag would be dispatched at the start of the call, which would
    // then end without waiting.
    PollRecorder wait;
    loop_.notifySocketActivity(0, true, false);
    EXPECT_EQ(wait.timeouts.size(), 1u);
    EXPECT_TRUE(journal_.empty());
    loop_.removeSocketListener(&a);
    loop_.removeSocketListener(&b);
}

TEST_F(IdleNotifierTest, ListenerRemovedDuringAPassGetsNoFurtherHandlersAndTheTableIsCompactedAfterwards)
{
    FakeSocket a("a", &journal_), b("b", &journal_), c("c", &journal_), d("d", &journal_);
    for (FakeSocket* s : {&a, &b, &c, &d}) {
        s->read = true;
        s->write = true;
        loop_.addSocketListener(s);
    }
    int32_t countInside = -1;
    SocketListener* holeInside = &a;
    a.onRead = [&] {
        loop_.removeSocketListener(&b);  // another one
        loop_.removeSocketListener(&a);  // and itself: its write handler is skipped
        countInside = loop_.socketCount();
        holeInside = loop_.socketAt(1);
    };
    PollRecorder wait;
    loop_.notifySocketActivity(1000, true, false);
    // b is removed before its turn and gets nothing; a's write handler is skipped because a
    // removed itself inside its read handler; c and d get both handlers in table order.
    EXPECT_EQ(journal_, (Journal{"a:read", "c:read", "c:write", "d:read", "d:write"}));
    EXPECT_EQ(countInside, 4);  // nothing moves while the pass runs
    EXPECT_EQ(holeInside, nullptr);
    // Compaction fills holes from the end: [_,_,c,d] first moves d into slot 0, giving [d,_,c],
    // then c into slot 1, giving [d,c].
    ASSERT_EQ(loop_.socketCount(), 2);
    EXPECT_EQ(loop_.socketAt(0), &d);  // the last entry filled the first hole
    EXPECT_EQ(loop_.socketAt(1), &c);
    loop_.removeSocketListener(&c);
    loop_.removeSocketListener(&d);
}

TEST_F(IdleNotifierTest, ObjectAndIOListenersLeaveHolesUntilTheNextPass)
{
    FakeAsyncIO x("x", &journal_), y("y", &journal_);
    loop_.addAsyncIOListener(&x);
    loop_.addAsyncIOListener(&y);
    EXPECT_TRUE(loop_.removeAsyncIOListener(&x));
    // The slot of x is already a hole, so a second removal finds nothing and returns false, while
    // asyncIOCount still counts the hole until a pass compacts it.
    EXPECT_FALSE(loop_.removeAsyncIOListener(&x));
    EXPECT_EQ(loop_.asyncIOCount(), 2);
    EXPECT_EQ(loop_.findOverlappedByPeer(-1), nullptr);
    EXPECT_EQ(loop_.findOverlappedByPeer(y.getPeerHandle()), y.getOverlapped());  // a pass: compacts
    EXPECT_EQ(loop_.asyncIOCount(), 1);
    EXPECT_EQ(loop_.asyncIOAt(0), &y);
    EXPECT_TRUE(loop_.removeAsyncIOListener(&y));
}

// ---- idle ------------------------------------------------------------------------------

class FakeIdler : public Idler {
public:
    FakeIdler(std::string name, Journal* j, bool wants = true) : name_(std::move(name)), j_(j), wants_(wants)
    {
    }
    void idle(IdleNotifier*) override
    {
        j_->push_back(name_);
        if (then) then();
    }
    bool wantsIdle() override { return wants_; }
    std::function<void()> then;

private:
    std::string name_;
    Journal* j_;
    bool wants_;
};

TEST_F(IdleNotifierTest, IdlersRunFromASnapshotInAddressOrder)
{
    // 20 idlers: more than the stack snapshot holds.
    std::vector<std::unique_ptr<FakeIdler>> idlers;
    for (int i = 0; i < 20; i++)
        idlers.push_back(std::make_unique<FakeIdler>(std::to_string(i), &journal_, i != 3));
    std::vector<FakeIdler*> byAddress;
    for (auto& p : idlers) {
        byAddress.push_back(p.get());
        loop_.addIdler(p.get());
        loop_.addIdler(p.get());  // a second insertion changes nothing
    }
    // The expected call order is by object address, not by insertion order, so the test sorts a
    // copy of the pointers.
    std::sort(byAddress.begin(), byAddress.end());
    FakeIdler late("late", &journal_);
    // The first idler called, and a later one that it removes (idler 3
    // does not want idle and is never called with onlyWanting).
    FakeIdler* first = byAddress[0] == idlers[3].get() ? byAddress[1] : byAddress[0];
    FakeIdler* victim = byAddress[5] == idlers[3].get() ? byAddress[6] : byAddress[5];
    // victim sorts after first, so it is still in the snapshot when first removes it; its absence
    // from the journal shows the removal takes effect within the pass, while late, added during
    // the pass, is not in the snapshot and waits for the next call.
    first->then = [&] {
        loop_.removeIdler(victim);
        loop_.addIdler(&late);
    };
    loop_.notifyIdle(true);
    std::map<FakeIdler*, std::string> names;
    for (size_t i = 0; i < idlers.size(); i++) names[idlers[i].get()] = std::to_string(i);
    Journal want;
    for (FakeIdler* p : byAddress)
        if (p != victim && p != idlers[3].get()) want.push_back(names[p]);  // removed; does not want idle
    EXPECT_EQ(journal_, want);  // neither the removed idler nor the one added in the pass
    journal_.clear();
    first->then = nullptr;
    loop_.notifyIdle(false);
    EXPECT_EQ(journal_.size(), 20u);  // 18 left + late, and idler 3 since all are asked
    // 19 remaining idlers plus late; the duplicate insertions added no entries.
    EXPECT_EQ(loop_.listenerCount(), 20);
    for (auto& p : idlers) loop_.removeIdler(p.get());
    loop_.removeIdler(&late);
}

// ---- the socket turn -------------------------------------------------------------------

TEST_F(IdleNotifierTest, ListenerWithoutSocketIsServedInTheSameCallWithoutWaiting)
{
    FakeSocket s("s", &journal_);
    s.read = true;
    loop_.addSocketListener(&s);
    PollRecorder wait;
    loop_.notifySocketActivity(1000, true, false);
    EXPECT_EQ(journal_, Journal{"s:read"});
    // The one wait gets a time-out of 0 instead of the 1000 asked for, since the listener was
    // already served in this call.
    EXPECT_EQ(wait.timeouts, std::vector<int>{0});
    loop_.removeSocketListener(&s);
}

TEST_F(IdleNotifierTest, WithoutDispatchAZeroTimeOutReturnsAtOnceUnlessAlwaysPoll)
{
    PollRecorder wait;
    loop_.notifySocketActivity(0, false, false);
    // With dispatch off and a zero time-out nothing is waited on, so no wait is recorded.
    EXPECT_TRUE(wait.timeouts.empty());
    loop_.setAlwaysPoll(true);
    loop_.notifySocketActivity(0, false, false);
    EXPECT_EQ(wait.timeouts, std::vector<int>{0});

    // Readiness already recorded also makes the time-out 0.
    FakeSocket s("s", &journal_);
    s.pending = true;
    loop_.setAlwaysPoll(false);
    loop_.addSocketListener(&s);
    loop_.notifySocketActivity(500, false, false);
    // Still one entry: the pending readiness cuts the time-out to 0, and with dispatch off the
    // call then returns before waiting, as in the first case.
    EXPECT_EQ(wait.timeouts.size(), 1u);
    EXPECT_TRUE(journal_.empty());
    loop_.removeSocketListener(&s);
}

class Alarmish : public FakeTimer {
public:
    using FakeTimer::FakeTimer;
};

TEST_F(IdleNotifierTest, TimeOutIsCutToTheNextTimerThatMayFire)
{
    FakeTimer plain("plain", &journal_);
    // The false argument makes this a timer that a nested call (last argument true) ignores when
    // it cuts the time-out.
    FakeTimer alarm("alarm", &journal_, false);
    PollRecorder wait;
    loop_.addTimer(&alarm, 50);
    loop_.notifySocketActivity(1000, true, true);  // nested: the alarm does not count
    loop_.notifySocketActivity(1000, true, false);
    loop_.addTimer(&plain, 70);
    loop_.notifySocketActivity(1000, true, true);
    tick_.advance(80);
    loop_.notifySocketActivity(1000, true, false);  // overdue: no wait
    loop_.notifySocketActivity(-1, true, false);    // no limit is not cut
    // Trace: the nested call ignores the alarm at 50, giving 1000; the plain call takes 50; with
    // plain at 70 the nested call sees only it, giving 70; after advancing 80 both are overdue,
    // giving 0; -1 stays -1 even with overdue timers.
    EXPECT_EQ(wait.timeouts, (std::vector<int>{1000, 50, 70, 0, -1}));
    (void)loop_.removeTimer(&plain);
    (void)loop_.removeTimer(&alarm);
}

TEST_F(IdleNotifierTest, SocketReadinessComesFromTheWaitAndHangUpReadsAsReadable)
{
    SocketPair p;
    FakeSocket s("s", &journal_, p.fd[0]);
    s.read = true;
    s.write = false;
    loop_.addSocketListener(&s);
    PollRecorder wait;
    // A listener with a real descriptor is dispatched only when the wait reports it ready; the
    // pair is empty here, so s.read alone runs nothing.
    loop_.notifySocketActivity(0, true, false);
    EXPECT_TRUE(journal_.empty());
    ASSERT_EQ(wait.sets.back().size(), 2u);  // the socket and the wake-up descriptor
    EXPECT_EQ(wait.sets.back()[0].fd, p.fd[0]);
    // Only POLLIN is asked for because s.write is false.
    EXPECT_EQ(wait.sets.back()[0].events, POLLIN);

    ASSERT_EQ(write(p.fd[1], "ab", 2), 2);
    char buf[4];
    // The handler drains both bytes, so the descriptor is not left readable for the calls that
    // follow.
    s.onRead = [&] { EXPECT_EQ(read(p.fd[0], buf, sizeof buf), 2); };
    loop_.notifySocketActivity(0, true, false);
    EXPECT_EQ(journal_, Journal{"s:read"});

    journal_.clear();
    s.onRead = nullptr;
    // With the peer end closed, the wait reports a hang-up, and that is dispatched to the read
    // handler.
    p.closeEnd(1);
    loop_.notifySocketActivity(0, true, false);
    EXPECT_EQ(journal_, Journal{"s:read"});
    loop_.removeSocketListener(&s);
}

TEST_F(IdleNotifierTest, AtMost64SocketsPerDirectionAreWatchedInATurn)
{
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<FakeSocket>> socks;
    // 70 listeners with real descriptors, all wanting to read: more than one turn watches.
    for (int i = 0; i < 70; i++) {
        pairs.push_back(std::make_unique<SocketPair>());
        socks.push_back(std::make_unique<FakeSocket>("s", &journal_, pairs.back()->fd[0]));
        socks.back()->read = true;
        loop_.addSocketListener(socks.back().get());
    }
    PollRecorder wait;
    loop_.notifySocketActivity(0, true, false);
    // Only the pair descriptors are counted, since the set also holds the wake-up descriptor.
    int watched = 0;
    for (const pollfd& f : wait.sets.back())
        for (auto& p : pairs)
            if (f.fd == p->fd[0]) watched++;
    // Exactly the per-direction limit is watched; the remaining listeners are left out of this
    // turn's set.
    EXPECT_EQ(watched, IdleNotifier::kMaxSocketsPerDirection);
    for (auto& s : socks) loop_.removeSocketListener(s.get());
}

TEST_F(IdleNotifierTest, SignalledObjectIsDispatchedByTheNextCall)
{
    class Obj : public ObjectListener {
    public:
        Obj(int fd, Journal* j) : ObjectListener(fd), j_(j) {}
        bool isWaitable() override { return true; }
        void signalled() override { j_->push_back("signalled"); }
        Journal* j_;
    };
    // An eventfd made with initial value 1 is readable at once, so the object is signalled from
    // the first wait.
    int efd = eventfd(1, EFD_CLOEXEC);
    Obj obj(efd, &journal_);
    loop_.addObjectListener(&obj);
    PollRecorder wait;
    loop_.notifySocketActivity(0, true, false);
    EXPECT_TRUE(journal_.empty());
    // The first call only records the signal during its wait; dispatch comes at the start of the
    // next call.
    loop_.notifySocketActivity(0, true, false);
    EXPECT_EQ(journal_, Journal{"signalled"});
    EXPECT_TRUE(loop_.removeObjectListener(&obj));
    close(efd);
}

TEST_F(IdleNotifierTest, CompletionDuringTheWaitIsHandledInALaterCall)
{
    // Runs with the switch on, then off; the journal is the same both times and only the number of
    // waits differs.
    for (int fix : {1, 0}) {
        SCOPED_TRACE(fix);
        SwitchSetting sw(&gsw_FixSocketActivityStarvation, fix);
        journal_.clear();
        FakeAsyncIO io("io", &journal_);
        loop_.addAsyncIOListener(&io);
        // feed leaves a completion outstanding, whose routine then runs inside the following wait.
        io.feed();
        PollRecorder wait;
        loop_.notifySocketActivity(0, true, false);  // the completion routine runs in the wait
        EXPECT_TRUE(journal_.empty());
        io.armed = false;
        loop_.notifySocketActivity(0, true, false);
        EXPECT_EQ(journal_, Journal{"io:done1"});
        // On: the call goes on to its (zero) wait; off: a handled completion ends it.
        EXPECT_EQ(wait.timeouts, fix ? (std::vector<int>{0, 0}) : (std::vector<int>{0}));
        EXPECT_TRUE(loop_.removeAsyncIOListener(&io));
    }
}

TEST_F(IdleNotifierTest, DisabledDispatchKeepsTheCompletionMarked)
{
    FakeAsyncIO io("io", &journal_);
    loop_.addAsyncIOListener(&io);
    io.feed();
    io.dispatchEnabled = false;
    PollRecorder wait;
    loop_.notifySocketActivity(0, true, false);
    io.armed = false;
    loop_.notifySocketActivity(0, true, false);
    // Dispatch is off, so the mark set during the wait survives both calls and nothing is
    // journaled.
    EXPECT_TRUE(journal_.empty());
    io.dispatchEnabled = true;
    loop_.notifySocketActivity(0, true, false);
    // Once re-enabled, the kept mark is dispatched by the next call.
    EXPECT_EQ(journal_, Journal{"io:done1"});
    EXPECT_TRUE(loop_.removeAsyncIOListener(&io));
}

TEST_F(IdleNotifierTest, WaitForAsyncIOServesOthersButNotItself)
{
    FakeAsyncIO own("own", &journal_), other("other", &journal_);
    loop_.addAsyncIOListener(&other);
    loop_.addAsyncIOListener(&own);
    other.feed();
    own.feed();
    // Waiting for own lets other's completion be dispatched, but own's completion is not
    // dispatched by this call.
    loop_.waitForAsyncIO(&own);
    EXPECT_EQ(journal_, Journal{"other:done1"});

    journal_.clear();
    own.armed = false;
    loop_.waitForAsyncIO(&own);  // nothing outstanding: returns at once
    loop_.waitForAsyncIO(nullptr);
    EXPECT_TRUE(journal_.empty());

    own.armed = true;
    other.feed();
    own.feed();
    // This form dispatches only the listener it waits for.
    loop_.waitAndDispatchAsyncIO(&own);
    EXPECT_EQ(journal_, Journal{"own:done1"});  // the other keeps its mark
    other.armed = own.armed = false;
    PollRecorder wait;
    // A normal turn then dispatches the mark that other kept.
    loop_.notifySocketActivity(0, true, false);
    EXPECT_EQ(journal_, (Journal{"own:done1", "other:done1"}));
    EXPECT_TRUE(loop_.removeAsyncIOListener(&own));
    EXPECT_TRUE(loop_.removeAsyncIOListener(&other));
}

TEST_F(IdleNotifierTest, AFailedWaitIsReportedAndAnInterruptedOneIsNot)
{
    PollRecorder wait;
    for (auto [err, want] :
         {std::pair<int, std::string>{EINTR, ""}, {EINVAL, "Wait failed: Invalid argument\n"}}) {
        // EINTR is silent, while any other wait error is written to stderr with its strerror text.
        wait.failWith = err;
        kvt_test::StderrCapture capture;
        loop_.notifySocketActivity(0, true, false);
        EXPECT_EQ(capture.finish(), want);
    }
}

TEST(IdleNotifierGlobal, GetAnswersNullOnceTheGlobalNotifierIsDestroyed)
{
    // Run in a child because deleting the process-wide notifier cannot be undone in the test
    // process.
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        IdleNotifier* n = IdleNotifier::get();
        if (!n || IdleNotifier::get() != n) return 1;
        // Timers that free themselves when they fire (records that earlier
        // tests released) fire first: the notifier frees entries, not listeners.
        static uint32_t (*realTick)(void) = gen_process_tick_hook;
        // Shifting the tick 100000 ahead makes every pending timer overdue, so notifyTimers fires
        // them all; realTick is static so the capture-free lambda can reach it and still convert
        // to the hook's function-pointer type.
        gen_process_tick_hook = [] { return realTick() + 100000u; };
        n->notifyTimers(true);
        delete n;
        // Exit code 2 marks a get that still answered a notifier after the delete.
        return IdleNotifier::get() == nullptr ? 0 : 2;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(IdleNotifierGlobal, WakeUpFromAnotherThreadEndsTheWait)
{
    IdleNotifier loop;
    std::thread t([&] { loop.wakeUp(); });
    auto start = std::chrono::steady_clock::now();
    loop.notifySocketActivity(-1, true, false);  // waits for the wake-up only
    t.join();
    // The 30-second bound only catches a hang; wakeUp may run before the wait begins, so the test
    // relies on the wake-up being kept until the wait sees it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The one test on real time: a turn with nothing to do sleeps for its
// time-out instead of spinning.
TEST(IdleNotifierGlobal, AnIdleTurnSleepsWithoutSpinning)
{
    IdleNotifier loop;
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    auto start = std::chrono::steady_clock::now();
    // A 100 ms time-out with no listeners, so the call has nothing to do but wait.
    loop.notifySocketActivity(100, true, false);
    auto elapsed = std::chrono::steady_clock::now() - start;
    getrusage(RUSAGE_THREAD, &after);
    auto cpuUs = [](const rusage& u) {
        // Sums user and system time in microseconds, e.g. 0 s with 20000 µs user and 5000 µs
        // system gives 25000.
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    // Allows 10 ms below the 100 ms time-out.
    EXPECT_GE(elapsed, std::chrono::milliseconds(90));
    // Under 50 ms of CPU in a call of about 100 ms shows the thread slept; a loop spinning for
    // that long would use close to the whole 100 ms.
    EXPECT_LT(cpuUs(after) - cpuUs(before), 50000);
}

}  // namespace
