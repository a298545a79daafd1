#include "shared/libcxxutil/ut_kvtlog.h"

#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/varne.h"

namespace {

// Calls of all channels since the wall clock was last read, and that reading.
uint64_t callsSinceClockRead = 0;
uint64_t cachedClockMs = 0;
// Numbers the switch-offs of all channels.
uint64_t switchOffCounter = 0;

VARNE_ScopeCategory stackScope{"Stack", 0};

// Created during static initialisation, so that the statistics timer is
// registered (and the global notifier exists) from start-up on.
[[maybe_unused]] KVTLogStatsTimerListener* const startupStats = KVTLogStatsTimerListener::instance();

}  // namespace

// ---- channels --------------------------------------------------------------------------

LogChannel::LogChannel(const char* name, const char* statsName, uint32_t windowMs, uint32_t threshold)
    : window_(windowMs),
      threshold_(threshold ? threshold : 1),
      name_(gen_strdup(name)),
      statsName_(gen_strdup(statsName))
{
    if (KVTLogStatsTimerListener* stats = KVTLogStatsTimerListener::instance()) stats->addChannel(this);
}

LogChannel::~LogChannel()
{
    if (KVTLogStatsTimerListener* stats = KVTLogStatsTimerListener::instance()) stats->removeChannel(this);
    gen_free_hook(name_);
    gen_free_hook(statsName_);
}

bool LogChannel::mayLog()
{
    callsSinceClockRead++;
    total_++;
    calls_++;
    if (callsSinceClockRead > 100) {
        cachedClockMs = ut_get_wall_clock_ms();
        callsSinceClockRead = 0;
    }
    auto reenable = [this] {
        enabled_ = true;
        VARNE_LogPrintf("LogSpam", "%llu: %s, logging enabled, %llu calls blocked",
                        static_cast<unsigned long long>(sequence_), name_,
                        static_cast<unsigned long long>(blocked_));
    };
    if (enabled_) {
        if (calls_ % threshold_ == 0) {
            if (windowStart_ != 0) {
                uint64_t now = ut_get_wall_clock_ms();
                if (now <= windowStart_ + window_) {
                    enabled_ = false;
                    sequence_ = ++switchOffCounter;
                    VARNE_LogPrintf("LogSpam", "%llu: %s, logging disabled",
                                    static_cast<unsigned long long>(sequence_), name_);
                }
            }
            windowStart_ = ut_get_wall_clock_ms();
            calls_ = 0;
        }
    } else {
        // Switched on again once a whole window passed with fewer calls than
        // the threshold; while calls keep coming the window moves with them.
        if (windowStart_ + window_ > cachedClockMs) {
            cachedClockMs = ut_get_wall_clock_ms();
            callsSinceClockRead = 0;
            if (windowStart_ + window_ < cachedClockMs && calls_ < threshold_) {
                reenable();
            } else {
                windowStart_ = cachedClockMs;
            }
        } else if (calls_ < threshold_) {
            reenable();
        } else {
            windowStart_ = cachedClockMs;
            calls_ = 0;
        }
    }
    if (!enabled_) blocked_++;
    return enabled_;
}

void LogChannel::reportStats()
{
    VARNE_LogU64(statsName_, calls_);
    calls_ = 0;
}

LogChannel* kvtlog_channel(const char* signature)
{
    char* stats = gen_asprintf("Stats__%s", signature);
    LogChannel* channel = new LogChannel(signature, stats, LogChannel::kWindowMs, LogChannel::kThreshold);
    gen_free_hook(stats);
    return channel;
}

// ---- scopes ----------------------------------------------------------------------------

LogStackScope::LogStackScope(const char* name, bool enabled) : active_(enabled)
{
    if (active_) VARNE_EnterScope(&stackScope, name);
}

LogStackScope::~LogStackScope()
{
    if (active_) VARNE_LeaveScope(&stackScope);
}

// ---- statistics timer ------------------------------------------------------------------

KVTLogStatsTimerListener* KVTLogStatsTimerListener::instance()
{
    static KVTLogStatsTimerListener stats;
    return &stats;
}

KVTLogStatsTimerListener::KVTLogStatsTimerListener()
{
    // Built during static initialisation, before start-up has applied the
    // switch overrides of the environment, the switch file and the command
    // line: the timer is registered now and the switch is read when it first
    // fires, so that "ReportKVTLogStats" as the user set it decides.
    if (IdleNotifier* n = IdleNotifier::get()) n->addTimer(this, 1000);
}

KVTLogStatsTimerListener::~KVTLogStatsTimerListener()
{
    if (IdleNotifier* n = IdleNotifier::get()) (void)n->removeTimer(this);
    channels_.clear();
}

void KVTLogStatsTimerListener::addChannel(LogChannel* channel)
{
    UTListPayloadNode* node = new UTListPayloadNode;
    node->payload = reinterpret_cast<uintptr_t>(channel);
    channels_.pushBack(node);
}

void KVTLogStatsTimerListener::removeChannel(LogChannel* channel)
{
    if (UTListNode* node = channels_.findValue(reinterpret_cast<uintptr_t>(channel))) channels_.erase(node);
}

void KVTLogStatsTimerListener::timerExpired(int64_t /*now*/)
{
    if (!GSwitch_Get(&gsw_ReportKVTLogStats)) {
        if (IdleNotifier* n = IdleNotifier::get()) (void)n->removeTimer(this);
        return;
    }
    for (UTListNode* n = channels_.head; n; n = n->next)
        reinterpret_cast<LogChannel*>(static_cast<uintptr_t>(UTList::payloadOf(n)))->reportStats();
}
