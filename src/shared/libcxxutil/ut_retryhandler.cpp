/*
 * Provides tick and wall-clock readings and RetryHandler, which decides whether a failed operation
 * may be tried again. Every installed condition must allow a retry; then the ticks since startOp
 * or restartOp must stay below the decoded timeout. A time-to-die limit set with setTimeToDie is
 * shared by all handlers and can end every retry. IdleNotifierRetryHandler adds wait, which sleeps
 * between attempts or runs the idle, timer and socket callbacks of its notifiers.
 */
#include "shared/libcxxutil/ut_retryhandler.h"

#include <algorithm>

#include "shared/gen_process.h"
#include "shared/gen_time.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/varne.h"

namespace {

// Milliseconds between 1 January 1601 and 1 January 1970.
constexpr int64_t kEpochDeltaMs = 11644473600000LL;

// Shared by every handler; -1 means no time-to-die limit.
int32_t timeToDieSeconds = -1;
int32_t timeToDieStart = 0;

int32_t tick32()
{
    return static_cast<int32_t>(ut_get_tick_count());
}

// Subtracts as unsigned, so a tick count that wrapped still gives the short interval: from
// INT32_MAX - 5 to INT32_MIN + 4 is 10.
int32_t tickDiff(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

// ---- clocks ------------------------------------------------------------------------------

int64_t ut_get_tick_count()
{
    return static_cast<int32_t>(gen_process_tick_hook());
}

uint64_t ut_get_wall_clock_ms()
{
    // Shifted by kEpochDeltaMs, so the result counts milliseconds from 1601.
    int64_t ns = time_value_clock_hook(TIME_VALUE_CLOCK_CALENDAR);
    return static_cast<uint64_t>(ns / 1000000 + kEpochDeltaMs);
}

uint64_t ut_get_wall_clock_us()
{
    int64_t ns = time_value_clock_hook(TIME_VALUE_CLOCK_CALENDAR);
    // The same shift in microseconds.
    return static_cast<uint64_t>(ns / 1000 + kEpochDeltaMs * 1000);
}

// ---- RetryHandler ------------------------------------------------------------------------

int32_t RetryHandler::decodeTimeout(int32_t encoded)
{
    // Computed in 64 bits: argument times 15000 overflows 32 bits from
    // 143166 on. Signed tick differences measure at most 2^31 - 1 ms.
    int64_t ms;
    // Values above 1000000 are milliseconds offset by 1000000, so 1000500 gives 500. Values from 1
    // to 1000000 are multiples of the default, and all others give the default. The result is
    // capped at INT32_MAX.
    if (encoded > 1000000)
        ms = static_cast<int64_t>(encoded) - 1000000;
    else if (encoded >= 1)
        ms = static_cast<int64_t>(encoded) * kDefaultTimeoutMs;
    else
        ms = kDefaultTimeoutMs;  // -1, and the unused 0 and below -1
    return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

RetryHandler::RetryHandler() = default;

RetryHandler::RetryHandler(int32_t encodedTimeout) : timeout_(decodeTimeout(encodedTimeout)) {}

RetryHandler::~RetryHandler()
{
    // Owned conditions are removed and deleted. Any condition still installed after that was not
    // owned and only produces the warning.
    for (RetryCondition* c : owned_) {
        (void)removeCondition(c);
        delete c;
    }
    owned_.clear();
    if (!conditions_.empty())
        gen_warning("Deleting RetryHandler, but it still has %d RetryConditions installed on it.\n",
                    static_cast<int32_t>(conditions_.size()));
}

void RetryHandler::startOp()
{
    // With a timeout of -1 no start is recorded, since retryOp then never checks elapsed time.
    if (timeout_ != -1) start_ = tick32();
}

void RetryHandler::restartOp()
{
    if (timeout_ != -1) start_ = tick32();
}

bool RetryHandler::retryOp()
{
    // Any refusing condition ends the retries, even when there is no timeout.
    for (RetryCondition* c : conditions_) {
        if (!c->allowRetry()) {
            VARNE_LogString("retryOp",
                            "bool RetryHandler::retryOp(): Retry condition blocked further attempts");
            return false;
        }
    }
    if (timeout_ == -1) return true;
    const int32_t now = tick32();
    // The shared time-to-die limit is checked before the handler's own timeout.
    if (timeToDieSeconds != -1 &&
        static_cast<int64_t>(tickDiff(now, timeToDieStart)) > static_cast<int64_t>(timeToDieSeconds) * 1000) {
        VARNE_LogString("retryOp", "bool RetryHandler::retryOp(): Time to die limit exceeded");
        return false;
    }
    // Retrying is allowed only while the elapsed ticks are strictly below the timeout.
    if (tickDiff(now, start_) < timeout_) return true;
    VARNE_LogString("retryOp", "bool RetryHandler::retryOp(): Time limit exceeded");
    return false;
}

bool RetryHandler::installCondition(RetryCondition* condition)
{
    if (std::find(conditions_.begin(), conditions_.end(), condition) != conditions_.end()) {
        gen_warning("Attempting to install a RetryCondition that is already installed.\n");
        return false;
    }
    // Inserted at the front, so the most recently installed condition is asked first.
    conditions_.insert(conditions_.begin(), condition);
    return true;
}

bool RetryHandler::removeCondition(RetryCondition* condition)
{
    int32_t removed = 0;
    for (auto it = conditions_.begin(); it != conditions_.end();) {
        if (*it != condition) {
            ++it;
            continue;
        }
        // Removes every occurrence and warns from the second one on.
        if (removed++ > 0)
            gen_warning("The same RetryCondition is installed multiple times in a RetryHandler.\n");
        it = conditions_.erase(it);
    }
    return removed > 0;
}

bool RetryHandler::installOwnedCondition(RetryCondition* condition)
{
    if (!installCondition(condition)) return false;
    // Only reached when the condition was newly installed.
    if (std::find(owned_.begin(), owned_.end(), condition) != owned_.end()) {
        gen_warning(
            "Attempting to install a RetryCondition that is already installed into the owned list.\n");
        return false;
    }
    owned_.push_back(condition);
    return true;
}

void RetryHandler::setTimeToDie(int32_t seconds)
{
    // Global: also restarts the time-to-die clock for every other handler.
    timeToDieSeconds = seconds;
    timeToDieStart = tick32();
}

bool RetryHandler::isTimeToDie()
{
    if (timeToDieSeconds == -1) return false;
    // Up to seconds * 1000 elapsed milliseconds is still within the limit.
    if (static_cast<int64_t>(tickDiff(tick32(), timeToDieStart)) <=
        static_cast<int64_t>(timeToDieSeconds) * 1000)
        return false;
    VARNE_LogString("retryOp", "static bool RetryHandler::isTimeToDie(): Time limit expired");
    return true;
}

// ---- IdleNotifierRetryHandler ----------------------------------------------------------------

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int32_t stepMs, IdleNotifier* notifier) : step_(stepMs)
{
    // Null notifiers are ignored; the set keeps each notifier once.
    if (notifier) notifiers_.insert(notifier);
}

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int32_t encodedTimeout, int32_t stepMs,
                                                   IdleNotifier* notifier)
    : RetryHandler(encodedTimeout), step_(stepMs)
{
    if (notifier) notifiers_.insert(notifier);
}

void IdleNotifierRetryHandler::addNotifier(IdleNotifier* notifier)
{
    if (notifier) notifiers_.insert(notifier);
}

bool IdleNotifierRetryHandler::removeNotifier(IdleNotifier* notifier)
{
    return notifiers_.erase(notifier) > 0;
}

void IdleNotifierRetryHandler::wait()
{
    // Without notifiers it sleeps step_ milliseconds, treating a negative step as 0.
    if (notifiers_.empty()) {
        (void)gen_sleep_ms(step_ > 0 ? static_cast<uint32_t>(step_) : 0);
        return;
    }
    // A copy: a callback may remove a notifier from the set.
    std::set<IdleNotifier*> notifiers = notifiers_;
    // Runs each notifier's idle, timer and socket callbacks once, passing step_ to the socket
    // call.
    for (IdleNotifier* n : notifiers) {
        n->notifyIdle(false);
        n->notifyTimers(true);
        n->notifySocketActivity(step_, true, true);
    }
}
