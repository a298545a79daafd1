// The service event loop and its process-wide registries.
#include "shared/libcxxutil/svc_eventloop.h"

#include <algorithm>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_retryhandler.h"

// The router client's hooks. They stay null until a higher library fills them, and run treats a
// null isConnected as not connected.
SvcRouterLink svc_router_link;

namespace {

// Set by an installing SleepTime. Its destructor clears this only if it is still the installed
// object, so a later install replaces an earlier one.
SleepTime* installedSleepTime = nullptr;

// Erases only the first equal element, so an item added twice needs two removals. Returns whether
// one was found.
template <class T>
bool removeFirst(std::vector<T>& list, T item)
{
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

std::vector<ExitCondition*>& svc_registered_exit_conditions()
{
    // A function-local static, so it exists before any static ExitCondition registers itself,
    // whatever the order in which files are initialised.
    static std::vector<ExitCondition*> list;
    return list;
}

std::vector<LoopAction*>& svc_registered_loop_actions()
{
    static std::vector<LoopAction*> list;
    return list;
}

SleepTime* svc_installed_sleep_time()
{
    return installedSleepTime;
}

ExitCondition::ExitCondition(bool register_) : registered_(register_)
{
    if (register_) svc_registered_exit_conditions().push_back(this);
}

ExitCondition::~ExitCondition()
{
    // A registered condition leaves the list with its object, so the list
    // never holds a destroyed one.
    if (registered_) (void)removeFirst(svc_registered_exit_conditions(), this);
}

LoopAction::LoopAction(bool register_) : registered(register_)
{
    if (register_) svc_registered_loop_actions().push_back(this);
}

LoopAction::~LoopAction()
{
    if (registered) (void)removeFirst(svc_registered_loop_actions(), this);
}

SleepTime::SleepTime(bool install) : installed(install)
{
    if (install) installedSleepTime = this;
}

SleepTime::~SleepTime()
{
    if (installed && installedSleepTime == this) installedSleepTime = nullptr;
}

// The loop copies the process-wide conditions when constructed. Conditions registered after that
// are not in its list and must be added with addExitCondition.
Svc_EventLoop::Svc_EventLoop() : exitConditions(svc_registered_exit_conditions()) {}

Svc_EventLoop::~Svc_EventLoop()
{
    // Iterating copies keeps a callback that adds or removes entries from invalidating the
    // iteration. The same holds in shouldExit and turn.
    const auto objects = shutdownObjects;
    for (SvcShutdownObject* o : objects) o->shutdown();
    const auto functions = shutdownFunctions;
    for (VoidFunction f : functions) f();
}

bool Svc_EventLoop::run()
{
    bool stopSent = false;
    int64_t deadline = 0;
    while (svc_router_link.isConnected && svc_router_link.isConnected()) {
        (void)turn();
        // Example: if the conditions first agree at tick 1000, stop is sent and the deadline
        // becomes 31000; while they keep agreeing, stop is sent again at the first check at or
        // after 31000. If they stop agreeing, stopSent resets, so the next agreement sends stop at
        // once.
        if (shouldExit()) {
            const int64_t now = ut_get_tick_count();
            // Wrap-safe: the deadline has passed when the signed 32-bit
            // difference is not negative.
            if (!stopSent || static_cast<int32_t>(static_cast<uint32_t>(now - deadline)) >= 0) {
                if (svc_router_link.stop) svc_router_link.stop();
                stopSent = true;
                deadline = now + kStopRepeatMs;
            }
        } else {
            stopSent = false;
        }
    }
    return true;
}

bool Svc_EventLoop::shouldExit()
{
    bool anyRefused = false;
    const auto conditions = exitConditions;
    for (ExitCondition* c : conditions) {
        // One mustExit answer returns true even if another condition's canExit refused. Exit
        // functions are asked only when no condition refused.
        if (c->mustExit(false)) return true;
        if (!c->canExit()) anyRefused = true;
    }
    if (anyRefused) return false;
    const auto functions = exitFunctions;
    for (ExitFunction f : functions)
        if (!f()) return false;
    return true;
}

bool Svc_EventLoop::turn()
{
    // Order of a turn: the loop's own actions, its turn functions, the process-wide actions, then
    // one event-loop turn.
    const auto actions = loopActions;
    for (LoopAction* a : actions) a->act();
    const auto functions = turnFunctions;
    for (VoidFunction f : functions) f();
    // auto drops the reference, so this is also a copy of the process-wide list.
    const auto global = svc_registered_loop_actions();
    for (LoopAction* a : global) a->act();
    IdleNotifier* n = IdleNotifier::get();
    if (n) {
        n->notifyIdle(false);
        n->notifyTimers(false);
        n->notifySocketActivity(sleepTime(), true, true);
    }
    return true;
}

int32_t Svc_EventLoop::sleepTime()
{
    // Precedence: the loop's object, then the loop's function, then the process-wide installed
    // object, else 1000 ms.
    if (sleepObject) return sleepObject->sleepMs();
    if (sleepFunction) return sleepFunction();
    if (installedSleepTime) return installedSleepTime->sleepMs();
    return 1000;
}

// There is no duplicate check: an entry added twice runs twice and needs two removals. Every add
// returns true.
bool Svc_EventLoop::addExitCondition(ExitCondition* c)
{
    exitConditions.push_back(c);
    return true;
}
bool Svc_EventLoop::addExitFunction(ExitFunction f)
{
    exitFunctions.push_back(f);
    return true;
}
bool Svc_EventLoop::addShutdownObject(SvcShutdownObject* o)
{
    shutdownObjects.push_back(o);
    return true;
}
bool Svc_EventLoop::addShutdownFunction(VoidFunction f)
{
    shutdownFunctions.push_back(f);
    return true;
}
bool Svc_EventLoop::addLoopAction(LoopAction* a)
{
    loopActions.push_back(a);
    return true;
}
bool Svc_EventLoop::addTurnFunction(VoidFunction f)
{
    turnFunctions.push_back(f);
    return true;
}
bool Svc_EventLoop::removeExitCondition(ExitCondition* c)
{
    return removeFirst(exitConditions, c);
}
bool Svc_EventLoop::removeExitFunction(ExitFunction f)
{
    return removeFirst(exitFunctions, f);
}
bool Svc_EventLoop::removeLoopAction(LoopAction* a)
{
    return removeFirst(loopActions, a);
}
bool Svc_EventLoop::removeTurnFunction(VoidFunction f)
{
    return removeFirst(turnFunctions, f);
}
