// A configurable main loop for a service process: each turn runs the
// registered loop actions and turn functions, then one event-loop turn; it
// keeps running while the process is connected to the service router, and
// asks the router to stop (again every 30000 ms) while its exit conditions
// agree.
//
// The router client lives in a higher library: it fills svc_router_link
// with its connection test and its stop request. Without them the loop
// counts as not connected and run returns at once.
#pragma once

#include <cstdint>
#include <vector>

struct SvcRouterLink {
    bool (*isConnected)() = nullptr;
    void (*stop)() = nullptr;
};
extern SvcRouterLink svc_router_link;

class ExitCondition {
public:
    // register_: appended to the process-wide list.
    explicit ExitCondition(bool register_ = false);
    virtual ~ExitCondition();
    ExitCondition(const ExitCondition&) = delete;
    ExitCondition& operator=(const ExitCondition&) = delete;
    virtual bool canExit() = 0;
    virtual bool mustExit(bool flag) = 0;

private:
    bool registered_ = false;
};

class LoopAction {
public:
    explicit LoopAction(bool register_ = false);
    virtual ~LoopAction();
    LoopAction(const LoopAction&) = delete;
    LoopAction& operator=(const LoopAction&) = delete;
    virtual void act() = 0;

private:
    bool registered = false;
};

class SleepTime {
public:
    // install: becomes the process-wide sleep-time object.
    explicit SleepTime(bool install = false);
    virtual ~SleepTime();
    SleepTime(const SleepTime&) = delete;
    SleepTime& operator=(const SleepTime&) = delete;
    virtual int32_t sleepMs() = 0;

private:
    bool installed = false;
};

// Something called when the loop is destroyed.
class SvcShutdownObject {
public:
    virtual ~SvcShutdownObject() = default;
    virtual void shutdown() = 0;
};

// The process-wide registries.
std::vector<ExitCondition*>& svc_registered_exit_conditions();
std::vector<LoopAction*>& svc_registered_loop_actions();
SleepTime* svc_installed_sleep_time();

class Svc_EventLoop {
public:
    using ExitFunction = bool (*)();
    using VoidFunction = void (*)();
    using SleepFunction = int32_t (*)();
    // The stop request is repeated this often while the exit conditions hold.
    static constexpr int32_t kStopRepeatMs = 30000;

    Svc_EventLoop();
    // Calls each shutdown object, then each shutdown function, in order.
    virtual ~Svc_EventLoop();
    Svc_EventLoop(const Svc_EventLoop&) = delete;
    Svc_EventLoop& operator=(const Svc_EventLoop&) = delete;

    virtual bool run();
    virtual bool shouldExit();
    virtual bool turn();
    virtual int32_t sleepTime();

    bool addExitCondition(ExitCondition* c);
    bool addExitFunction(ExitFunction f);
    bool addShutdownObject(SvcShutdownObject* o);
    bool addShutdownFunction(VoidFunction f);
    bool addLoopAction(LoopAction* a);
    bool addTurnFunction(VoidFunction f);
    bool removeExitCondition(ExitCondition* c);
    bool removeExitFunction(ExitFunction f);
    bool removeLoopAction(LoopAction* a);
    bool removeTurnFunction(VoidFunction f);
    void setSleepTimeObject(SleepTime* s) { sleepObject = s; }
    void setSleepTimeFunction(SleepFunction f) { sleepFunction = f; }

private:
    std::vector<ExitCondition*> exitConditions;
    std::vector<ExitFunction> exitFunctions;
    std::vector<SvcShutdownObject*> shutdownObjects;
    std::vector<VoidFunction> shutdownFunctions;
    std::vector<LoopAction*> loopActions;
    std::vector<VoidFunction> turnFunctions;
    SleepTime* sleepObject = nullptr;
    SleepFunction sleepFunction = nullptr;
};
