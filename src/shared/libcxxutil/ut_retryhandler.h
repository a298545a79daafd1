// Retry handlers: the policy of a blocking operation that polls for its
// result (how long it may go on, which conditions stop it early, what to do
// between attempts), and the clocks of the runtime.
//
// Protocol: startOp; then repeatedly attempt, stop on success, stop when
// retryOp answers false, else wait; finally endOp.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "shared/libcxxutil/ut_string.h"

class IdleNotifier;

// The host tick (milliseconds, wrapping) as a signed 32-bit value, widened.
// Tests replace gen_process_tick_hook.
int64_t ut_get_tick_count();
// Wall-clock milliseconds (microseconds) since 1 January 1601, from the
// calendar clock of time_value_clock_hook.
uint64_t ut_get_wall_clock_ms();
uint64_t ut_get_wall_clock_us();

class RetryCondition {
public:
    virtual ~RetryCondition() = default;
    virtual bool allowRetry() = 0;
};

class RetryHandler {
public:
    static constexpr int32_t kDefaultTimeoutMs = 15000;

    // No time limit.
    RetryHandler();
    // Encoded time-out: -1 the default 15000 ms; 1 to 1000000 that many
    // times the default; above 1000000 the excess in milliseconds. Results
    // are clamped to 2^31 - 1 ms; 0 and values below -1 give the default.
    explicit RetryHandler(int32_t encodedTimeout);
    virtual ~RetryHandler();
    RetryHandler(const RetryHandler&) = delete;
    RetryHandler& operator=(const RetryHandler&) = delete;

    virtual void startOp();
    [[nodiscard]] virtual bool retryOp();
    virtual void endOp() {}
    virtual void restartOp();
    virtual void wait() = 0;
    virtual bool auxQuery() { return false; }

    // Newest first. False (with a warning) when already installed.
    bool installCondition(RetryCondition* condition);
    bool removeCondition(RetryCondition* condition);
    // Installed and deleted by the handler's destructor.
    bool installOwnedCondition(RetryCondition* condition);

    int32_t getTimeout() const { return timeout_; }
    void setTimeout(int32_t ms) { timeout_ = ms; }

    static int32_t decodeTimeout(int32_t encoded);
    static void setTimeToDie(int32_t seconds);
    [[nodiscard]] static bool isTimeToDie();

protected:
    int32_t timeout_ = -1;
    int32_t start_ = -1;
    std::vector<RetryCondition*> conditions_;  // newest first
    std::vector<RetryCondition*> owned_;
};

// A handler whose wait runs one nested event-loop turn per notifier, or
// sleeps for its step when it has none.
class IdleNotifierRetryHandler : public RetryHandler {
public:
    IdleNotifierRetryHandler(int32_t stepMs, IdleNotifier* notifier);
    IdleNotifierRetryHandler(int32_t encodedTimeout, int32_t stepMs, IdleNotifier* notifier);
    ~IdleNotifierRetryHandler() override = default;
    void wait() override;
    bool auxQuery() override { return false; }

    void setStep(int32_t ms) { step_ = ms; }
    void addNotifier(IdleNotifier* notifier);
    bool removeNotifier(IdleNotifier* notifier);

private:
    int32_t step_ = 0;
    std::set<IdleNotifier*> notifiers_;
};

// A status: a code, a text, a flag and a count.
struct UTStatus {
    int32_t code = 0;
    UTString text;
    bool flag = false;
    int32_t count = 0;

    UTStatus() = default;
    UTStatus(const UTString& t, int32_t c) : code(c), text(t) {}
    UTStatus(const char* t, int32_t c) : code(c), text(t) {}
};
