// The service event loop with a fake router link: the order of a turn, the
// exit decision, the repeated stop request and the sleep time.
#include "shared/libcxxutil/svc_eventloop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/libcxxutil/ut_idle.h"
#include "ut_loop_support.h"

namespace {

std::vector<std::string>* order = nullptr;

class Action : public LoopAction {
public:
    Action(const char* n, bool reg) : LoopAction(reg), name(n) {}
    void act() override { order->push_back(name); }
    std::string name;
};

class Cond : public ExitCondition {
public:
    Cond(bool can, bool must, bool reg = false) : ExitCondition(reg), can_(can), must_(must) {}
    bool canExit() override
    {
        order->push_back("can");
        return can_;
    }
    bool mustExit(bool flag) override
    {
        EXPECT_FALSE(flag);
        order->push_back("must");
        return must_;
    }
    bool can_;
    bool must_;
};

class RecordIdle : public Idler {
public:
    void idle(IdleNotifier*) override { order->push_back("idle"); }
    bool wantsIdle() override { return true; }
};

void turnFn()
{
    order->push_back("fn");
}

TEST(SvcEventLoop, TurnOrder)
{
    std::vector<std::string> seen;
    order = &seen;
    Action global("global", true);
    Svc_EventLoop loop;
    Action own("own", false);
    ASSERT_TRUE(loop.addLoopAction(&own));
    ASSERT_TRUE(loop.addTurnFunction(turnFn));
    RecordIdle idler;
    IdleNotifier::get()->addIdler(&idler);
    loop.setSleepTimeFunction([] { return int32_t{0}; });
    EXPECT_TRUE(loop.turn());
    IdleNotifier::get()->removeIdler(&idler);
    EXPECT_EQ(seen, (std::vector<std::string>{"own", "fn", "global", "idle"}));
    EXPECT_TRUE(loop.removeTurnFunction(turnFn));
    EXPECT_FALSE(loop.removeTurnFunction(turnFn));
    order = nullptr;
}

bool yes()
{
    return true;
}
bool no()
{
    return false;
}

TEST(SvcEventLoop, ShouldExit)
{
    std::vector<std::string> seen;
    order = &seen;
    {
        Svc_EventLoop loop;
        EXPECT_TRUE(loop.shouldExit());
        Cond refuses(false, false);
        Cond must(false, true);
        (void)loop.addExitCondition(&refuses);
        EXPECT_FALSE(loop.shouldExit());
        (void)loop.addExitCondition(&must);
        // The first mustExit wins at once, whatever canExit said before.
        EXPECT_TRUE(loop.shouldExit());
        (void)loop.removeExitCondition(&must);
        (void)loop.removeExitCondition(&refuses);
        (void)loop.addExitFunction(yes);
        EXPECT_TRUE(loop.shouldExit());
        (void)loop.addExitFunction(no);
        EXPECT_FALSE(loop.shouldExit());
    }
    // A registered condition is taken by loops made later and leaves the
    // registry with its object.
    {
        Cond registered(false, false, true);
        Svc_EventLoop loop;
        EXPECT_FALSE(loop.shouldExit());
    }
    EXPECT_TRUE(svc_registered_exit_conditions().empty());
    order = nullptr;
}

class Sleep : public SleepTime {
public:
    Sleep(int32_t ms, bool install) : SleepTime(install), ms_(ms) {}
    int32_t sleepMs() override { return ms_; }
    int32_t ms_;
};

TEST(SvcEventLoop, SleepTimePrecedence)
{
    Svc_EventLoop loop;
    EXPECT_EQ(loop.sleepTime(), 1000);
    {
        Sleep global(7, true);
        EXPECT_EQ(loop.sleepTime(), 7);
        loop.setSleepTimeFunction([] { return int32_t{5}; });
        EXPECT_EQ(loop.sleepTime(), 5);
        Sleep own(3, false);
        loop.setSleepTimeObject(&own);
        EXPECT_EQ(loop.sleepTime(), 3);
        loop.setSleepTimeObject(nullptr);
    }
    loop.setSleepTimeFunction(nullptr);
    EXPECT_EQ(loop.sleepTime(), 1000);
}

// The fake router link: connected for a number of turns; stop requests are
// counted with the tick at which they came.
int32_t turnsLeft = 0;
std::vector<uint32_t>* stops = nullptr;
ut_loop_test::FakeTick* tick = nullptr;
bool connectedFor()
{
    return turnsLeft-- > 0;
}
void recordStop()
{
    stops->push_back(tick->now());
}
void advanceTick()
{
    tick->advance(10000);
}

TEST(SvcEventLoop, StopRequestRepeatsEvery30Seconds)
{
    ut_loop_test::FakeTick fakeTick(1000);
    tick = &fakeTick;
    std::vector<uint32_t> seen;
    stops = &seen;
    const SvcRouterLink saved = svc_router_link;
    svc_router_link.isConnected = connectedFor;
    svc_router_link.stop = recordStop;
    {
        Svc_EventLoop loop;
        (void)loop.addTurnFunction(advanceTick);
        loop.setSleepTimeFunction([] { return int32_t{0}; });
        turnsLeft = 8;  // ticks 11000 .. 81000 after each turn
        EXPECT_TRUE(loop.run());
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{11000, 41000, 71000}));
    // Without a router link the loop does not turn at all.
    svc_router_link = SvcRouterLink{};
    seen.clear();
    {
        Svc_EventLoop loop;
        EXPECT_TRUE(loop.run());
    }
    EXPECT_TRUE(seen.empty());
    svc_router_link = saved;
    tick = nullptr;
    stops = nullptr;
}

}  // namespace
