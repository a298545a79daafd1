// Log channels: scoped "Stack" events around the busiest functions, with a
// channel per function that switches itself off when it is called too often
// (category "LogSpam"), and a statistics timer that writes each channel's
// call count every 1000 ms.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_list.h"

class LogChannel {
public:
    // Copies both names; registers the channel for the statistics report.
    // threshold must be above 0.
    LogChannel(const char* name, const char* statsName, uint32_t windowMs, uint32_t threshold);
    ~LogChannel();
    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

    // Counts a call; whether it may log.
    bool mayLog();

    const char* name() const { return name_; }
    const char* statsName() const { return statsName_; }
    uint64_t calls() const { return calls_; }
    uint64_t blocked() const { return blocked_; }
    uint64_t total() const { return total_; }
    uint64_t sequence() const { return sequence_; }
    bool enabled() const { return enabled_; }
    // The statistics report: writes the call count and resets it.
    void reportStats();

    static constexpr uint32_t kWindowMs = 25;
    static constexpr uint32_t kThreshold = 100;

private:
    uint32_t window_ = 0;
    uint32_t threshold_ = 1;
    uint64_t calls_ = 0;
    char* name_ = nullptr;
    char* statsName_ = nullptr;
    uint64_t windowStart_ = 0;
    uint64_t blocked_ = 0;
    bool enabled_ = true;
    uint64_t total_ = 0;
    uint64_t sequence_ = 0;
};

// A "Stack" scope in the event log for the life of the object, when active.
class LogStackScope {
public:
    LogStackScope(const char* name, bool enabled);
    explicit LogStackScope(const char* name) : LogStackScope(name, true) {}
    ~LogStackScope();
    LogStackScope(const LogStackScope&) = delete;
    LogStackScope& operator=(const LogStackScope&) = delete;

private:
    bool active_ = false;
};

// The one statistics timer: every 1000 ms (also inside nested waits) each
// channel's call count goes to the event log under its statistics name.
class KVTLogStatsTimerListener : public TimerListener {
public:
    KVTLogStatsTimerListener();
    ~KVTLogStatsTimerListener() override;
    void timerExpired(int64_t now) override;
    bool allowNested() override { return true; }

    void addChannel(LogChannel* channel);
    void removeChannel(LogChannel* channel);

    // The process's instance (created during static initialisation).
    static KVTLogStatsTimerListener* instance();

private:
    UTList channels_;  // LogChannel pointers as payloads, in order of creation
};

// The channel of one busy function, created on first use and kept until
// the process ends: `static LogChannel* ch = kvtlog_channel("sig");`
LogChannel* kvtlog_channel(const char* signature);
