// Retry handlers: the time-out encoding, conditions, limits and waits.
#include "shared/libcxxutil/ut_retryhandler.h"

#include <gtest/gtest.h>

#include <chrono>

#include "shared/libcxxutil/ut_idle.h"
#include "support/message_capture.h"
#include "ut_loop_support.h"

namespace {

using namespace ut_loop_test;
using Journal = std::vector<std::string>;

// wait does nothing, so retryOp never blocks and the time limits depend only on the injected tick.
class Handler : public RetryHandler {
public:
    using RetryHandler::RetryHandler;
    void wait() override {}
};

class Condition : public RetryCondition {
public:
    // allow_ is public so a test can change the answer after installing the condition.
    Condition(std::string name, Journal* j, bool allow = true) : allow_(allow), name_(std::move(name)), j_(j)
    {
    }
    bool allowRetry() override
    {
        j_->push_back(name_);
        return allow_;
    }
    bool allow_;

private:
    std::string name_;
    Journal* j_;
};

TEST(RetryHandlerTest, TimeOutEncoding)
{
    struct Case {
        int32_t encoded;
        int32_t ms;
    };
    // The rows show two ranges: zero, negative values and 1 give 15000 ms; up to 1000000 the value
    // counts multiples of 15000 ms (4 gives 60000); above 1000000 it is 1000000 plus milliseconds
    // (1060000 gives 60000). 143166 times 15000 is 2147490000, past INT32_MAX, so it clamps, while
    // 143165 gives 2147475000.
    const Case cases[] = {
        {-1, 15000},          {1, 15000},           {4, 60000},
        {143166, INT32_MAX},                         // the first multiple past 31 bits
        {143165, 2147475000}, {1000000, INT32_MAX},  // 15000000000 ms: clamped, never negative
        {1000001, 1},         {1060000, 60000},     {INT32_MAX, INT32_MAX - 1000000},
        {0, 15000},           {-7, 15000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(Handler(c.encoded).getTimeout(), c.ms);
    }
    // A handler built without an encoded value has no time limit, shown as -1.
    EXPECT_EQ(Handler().getTimeout(), -1);
}

TEST(RetryHandlerTest, AMillionTimesTheDefaultDoesNotTimeOutAtOnce)
{
    FakeTick tick(100);
    // 1000000 times 15000 ms clamps to INT32_MAX ms, so an hour later the limit is still far off.
    Handler h(1000000);
    h.startOp();
    tick.advance(3600 * 1000);
    EXPECT_TRUE(h.retryOp());
}

TEST(RetryHandlerTest, TimeLimitAndRestart)
{
    // 0xFFFFFFF0 is sixteen ticks before the wrap, so elapsed time must be taken as an unsigned
    // difference.
    FakeTick tick(0xFFFFFFF0u);  // measured across the wrap
    Handler h(1000001);          // 1 ms
    h.startOp();
    EXPECT_TRUE(h.retryOp());  // the tick has not advanced yet
    tick.advance(1);
    size_t before = eventTexts("retryOp").size();
    // One millisecond after the start the 1 ms limit counts as exceeded, and the refusal is
    // written to the event log under "retryOp".
    EXPECT_FALSE(h.retryOp());
    auto texts = eventTexts("retryOp");
    ASSERT_EQ(texts.size(), before + 1);
    EXPECT_EQ(texts.back(), "bool RetryHandler::retryOp(): Time limit exceeded");
    // restartOp takes a new start time, so the same handler may retry again.
    h.restartOp();
    EXPECT_TRUE(h.retryOp());
    h.endOp();
    EXPECT_FALSE(h.auxQuery());
}

TEST(RetryHandlerTest, ConditionsAreAskedNewestFirstAndStillApplyWithoutALimit)
{
    Journal asked;
    Condition older("older", &asked), newer("newer", &asked, false);
    Handler h;  // no time limit
    EXPECT_TRUE(h.installCondition(&older));
    EXPECT_TRUE(h.retryOp());
    // The newer condition refuses, and the journal shows the older one is then not asked at all.
    EXPECT_TRUE(h.installCondition(&newer));
    asked.clear();
    size_t before = eventTexts("retryOp").size();
    EXPECT_FALSE(h.retryOp());
    EXPECT_EQ(asked, Journal{"newer"});
    auto texts = eventTexts("retryOp");
    ASSERT_EQ(texts.size(), before + 1);
    EXPECT_EQ(texts.back(), "bool RetryHandler::retryOp(): Retry condition blocked further attempts");
    EXPECT_TRUE(h.removeCondition(&newer));
    EXPECT_TRUE(h.removeCondition(&older));
}

TEST(RetryHandlerTest, ConditionMisuseWarnsAndIsTolerated)
{
    Journal asked;
    Condition c("c", &asked), d("d", &asked);
    kvt_test::MessageCapture capture;
    {
        Handler h;
        EXPECT_TRUE(h.installCondition(&c));
        // Installing the same condition twice returns false and warns once, with the text checked
        // below.
        EXPECT_FALSE(h.installCondition(&c));
        EXPECT_EQ(
            capture.texts(),
            std::vector<std::string>{"Attempting to install a RetryCondition that is already installed.\n"});
        // One removal is enough even after the double install, so the second removal finds
        // nothing.
        EXPECT_TRUE(h.removeCondition(&c));  // once removes it completely
        EXPECT_FALSE(h.removeCondition(&c));
        EXPECT_TRUE(h.installCondition(&c));
        EXPECT_TRUE(h.installCondition(&d));
        // The capture is cleared so only the warning from the handler's destruction is left, with
        // the count of conditions still installed.
        capture.clear();
    }
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{
                  "Deleting RetryHandler, but it still has 2 RetryConditions installed on it.\n"});
    EXPECT_EQ(capture.messages()[0].code, 4u);
    asked.clear();
    // The handler does not delete conditions it does not own, so c still answers.
    EXPECT_TRUE(c.allowRetry());  // left alive
}

TEST(RetryHandlerTest, OwnedConditionsAreDeletedWithTheHandler)
{
    static int deleted = 0;
    class Owned : public RetryCondition {
    public:
        ~Owned() override { deleted++; }
        bool allowRetry() override { return true; }
    };
    deleted = 0;
    kvt_test::MessageCapture capture;
    {
        Handler h;
        auto* o = new Owned;
        EXPECT_TRUE(h.installOwnedCondition(o));
        // The second install is refused, yet the condition is deleted exactly once when the
        // handler goes.
        EXPECT_FALSE(h.installOwnedCondition(o));  // already installed
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "Attempting to install a RetryCondition that is already installed.\n"});
}

TEST(RetryHandlerTest, TimeToDie)
{
    FakeTick tick(500);
    EXPECT_FALSE(RetryHandler::isTimeToDie());
    // The limit starts at tick 500: 2000 ms later it has not passed, one more millisecond passes
    // it.
    RetryHandler::setTimeToDie(2);
    Handler limited(4), unlimited;
    limited.startOp();
    tick.advance(2000);
    EXPECT_FALSE(RetryHandler::isTimeToDie());
    // The 4 here is 60000 ms, so only the time-to-die limit can stop this handler.
    EXPECT_TRUE(limited.retryOp());
    tick.advance(1);
    EXPECT_TRUE(RetryHandler::isTimeToDie());
    EXPECT_FALSE(limited.retryOp());
    EXPECT_EQ(eventTexts("retryOp").back(), "bool RetryHandler::retryOp(): Time to die limit exceeded");
    // A handler without a time limit ignores the time-to-die limit.
    EXPECT_TRUE(unlimited.retryOp());  // no time limit: not bound
    // -1 switches the limit off again, so later tests start without it.
    RetryHandler::setTimeToDie(-1);
    EXPECT_FALSE(RetryHandler::isTimeToDie());
}

TEST(RetryHandlerTest, WallClockCountsFrom1601)
{
    FakeWallClock wall(0);
    // A calendar clock at 1970 reads as 11644473600000 ms, the distance from 1601 to 1970.
    EXPECT_EQ(ut_get_wall_clock_ms(), 11644473600000ull);
    wall.advance(1234);
    EXPECT_EQ(ut_get_wall_clock_ms(), 11644473601234ull);
    EXPECT_EQ(ut_get_wall_clock_us(), 11644473601234000ull);
    FakeTick tick(0x80000000u);
    // The raw tick is returned as a signed 32-bit value, so 0x80000000 reads as INT32_MIN.
    EXPECT_EQ(ut_get_tick_count(), INT32_MIN);
}

TEST(IdleNotifierRetryHandlerTest, WaitRunsANestedTurn)
{
    FakeTick tick(1000);
    IdleNotifier loop;
    Journal journal;
    FakeTimer plain("plain", &journal), alarmLike("alarm", &journal, false);
    // alarmLike refuses nesting, so the nested turn in wait must skip it although it is due as
    // well.
    loop.addTimer(&alarmLike, 0);
    loop.addTimer(&plain, 0);
    IdleNotifierRetryHandler h(1060000, 500, &loop);
    EXPECT_EQ(h.getTimeout(), 60000);
    PollRecorder wait;
    h.wait();
    EXPECT_EQ(journal, Journal{"plain"});
    // Only the plain timer fires, and the single wait gets a zero time-out because that timer is
    // already due.
    EXPECT_EQ(wait.timeouts, std::vector<int>{0});  // cut to the due plain timer
    EXPECT_TRUE(h.removeNotifier(&loop));
    // The notifier was removed by the first call, so the second finds nothing.
    EXPECT_FALSE(h.removeNotifier(&loop));
    (void)loop.removeTimer(&plain);
    (void)loop.removeTimer(&alarmLike);
}

TEST(IdleNotifierRetryHandlerTest, WithoutANotifierWaitSleepsForItsStep)
{
    // Without a notifier there is no loop to run, so wait sleeps for 30 ms instead of polling; the
    // check allows 25 ms for clock granularity.
    IdleNotifierRetryHandler h(30, nullptr);
    EXPECT_EQ(h.getTimeout(), -1);
    PollRecorder wait;
    auto start = std::chrono::steady_clock::now();
    h.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    EXPECT_TRUE(wait.timeouts.empty());
}

}  // namespace
