/*
 * Runs an event loop per IdleNotifier. Idlers are called from a snapshot. Timers sit in a map
 * ordered by 64-bit due tick and insertion sequence, with a side index per listener. Socket,
 * object and I/O listeners sit in tables that tolerate holes and keep per-entry readiness flags. A
 * socket turn first dispatches flags left by an earlier turn, then polls once over sockets, object
 * descriptors, outstanding I/O descriptors and the wake eventfd, turns revents into flags and
 * dispatches them. Tables, timer batches and turns are kept per nesting depth, so a handler that
 * runs its own turn leaves the outer pass intact.
 */
#include "shared/libcxxutil/ut_idle.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_kvtlog.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/platform/platform_host.h"

// Every wait of the loop goes through this pointer, so tests can answer poll without real
// descriptors.
ut_poll_fn ut_idle_poll_hook = ::poll;

namespace {

// Once the global notifier's destructor sets notifierShutDown, get() returns NULL instead of
// creating another.
IdleNotifier* globalNotifier = nullptr;
bool notifierShutDown = false;

int32_t tickNow()
{
    return static_cast<int32_t>(ut_get_tick_count());
}

// Signed difference a - b of two ticks, wrap included.
int32_t tickDiff(int32_t a, int32_t b)
{
    // Subtracting as unsigned survives the wrap: b = 2147483646 and a = -2147483646 (read after
    // the wrap) give 4, not a huge negative number.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

void reportWaitFailure(int err)
{
    char text[512];
    int32_t n = gen_snprintf(text, sizeof text, "Wait failed: %s\n", strerror(err));
    // A reported length of the buffer size or more is cut to sizeof text - 1, the most the buffer
    // holds before its terminator.
    if (n > 0)
        gen_stderr_write_raw(
            text, static_cast<uint64_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// Appends the outstanding operations of the I/O listeners and then the
// wake-up eventfd to a turn's descriptors (a template only because the
// table and turn types are the notifier's own).
template <class IOTable, class Turn>
void watchIOAndWakeUp(IOTable& io, int32_t wakeFd, Turn& turn)
{
    // turn.io[k] matches fds[ioBase + k], which is how runIOCompletions finds each listener's
    // revents.
    turn.ioBase = turn.fds.size();
    for (int32_t i = 0; i < io.count; i++) {
        AsyncIOListener* l = io.items[i];
        if (!l) continue;
        int32_t fd = l->waitFd();
        if (fd < 0) continue;
        turn.io.emplace_back(i, l);
        turn.fds.push_back({fd, l->waitEvents(), 0});
    }
    // Set even without an eventfd; readers test wakeFd_ first, because the slot then lies past the
    // end of fds.
    turn.wakeSlot = turn.fds.size();
    if (wakeFd >= 0) turn.fds.push_back({wakeFd, POLLIN, 0});
}

}  // namespace

// ---- listener defaults ---------------------------------------------------------------

void AsyncIOListener::ioReady(IdleNotifier* notifier, short /*revents*/)
{
    // The default completion routine does no I/O of its own and reports zero bytes.
    notifier->completeAsyncIO(getOverlapped(), 0);
}

// ---- tables --------------------------------------------------------------------------

template <typename L, int NFlags>
IdleNotifier::Table<L, NFlags>::~Table()
{
    delete[] items;
    for (uint8_t* f : flags) delete[] f;
}

template <typename L, int NFlags>
void IdleNotifier::Table<L, NFlags>::append(L* listener)
{
    // Capacity doubles from 16 (16, 32, 64, ...), and the item and flag arrays are reallocated
    // together so one index names the same entry in each.
    if (count == capacity) {
        int32_t grown = capacity ? capacity * 2 : 16;
        L** newItems = new L*[static_cast<size_t>(grown)]();
        for (int32_t i = 0; i < count; i++) newItems[i] = items[i];
        delete[] items;
        items = newItems;
        for (uint8_t*& f : flags) {
            uint8_t* nf = new uint8_t[static_cast<size_t>(grown)]();
            for (int32_t i = 0; i < count; i++) nf[i] = f[i];
            delete[] f;
            f = nf;
        }
        capacity = grown;
    }
    items[count] = listener;
    for (uint8_t* f : flags) f[count] = 0;
    count++;
}

template <typename L, int NFlags>
int32_t IdleNotifier::Table<L, NFlags>::holeOut(L* listener)
{
    // Every matching entry becomes a hole and count is left alone, so indices held by a running
    // pass stay valid.
    int32_t found = 0;
    for (int32_t i = 0; i < count; i++) {
        if (items[i] == listener) {
            items[i] = nullptr;
            for (uint8_t* f : flags) f[i] = 0;
            found++;
        }
    }
    return found;
}

template <typename L, int NFlags>
int32_t IdleNotifier::Table<L, NFlags>::indexOf(L* listener) const
{
    if (!listener) return -1;
    for (int32_t i = 0; i < count; i++)
        if (items[i] == listener) return i;
    return -1;
}

template <typename L, int NFlags>
void IdleNotifier::Table<L, NFlags>::leave()
{
    // Compaction waits for the outermost pass to leave, because it moves entries to new indices.
    if (--busy == 0) compact();
}

template <typename L, int NFlags>
void IdleNotifier::Table<L, NFlags>::compact()
{
    // Each hole takes the last entry, so order is not kept: [A, NULL, B, NULL] with count 4
    // becomes [A, B] with count 2.
    for (int32_t i = 0; i < count; i++) {
        while (i < count && items[i] == nullptr) {
            count--;
            items[i] = items[count];
            items[count] = nullptr;
            for (uint8_t* f : flags) {
                f[i] = f[count];
                f[count] = 0;
            }
        }
    }
}

// ---- the notifier ----------------------------------------------------------------------

IdleNotifier* IdleNotifier::get()
{
    if (notifierShutDown) return nullptr;
    if (!globalNotifier) globalNotifier = new IdleNotifier(true);
    return globalNotifier;
}

IdleNotifier::IdleNotifier(bool global) : global_(global)
{
    GEN_ASSERT(!global || globalNotifier == nullptr, "!global || globalNotifier == 0");
    // Non-blocking, so draining an empty counter or writing a full one returns at once; if
    // creation fails, wakeFd_ is negative and wakeUp does nothing.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    lastTick_ = tickNow();
    tick64_ = lastTick_;
    lastWaitEndMs_ = kvt_monotonic_ms();
    arrivalFloorMs_ = lastWaitEndMs_;
}

IdleNotifier::~IdleNotifier()
{
    if (global_) notifierShutDown = true;
    if (wakeFd_ >= 0) close(wakeFd_);
}

void IdleNotifier::addIdler(Idler* idler)
{
    idlers_.insert(idler);
}

void IdleNotifier::removeIdler(Idler* idler)
{
    idlers_.erase(idler);
}

void IdleNotifier::addSocketListener(SocketListener* listener)
{
    // Done inside a pass: the old entry becomes a hole and the new one is appended with clear
    // flags; the hole goes when the outermost pass leaves.
    sockets_.enter();
    sockets_.holeOut(listener);
    sockets_.append(listener);
    sockets_.leave();
}

void IdleNotifier::removeSocketListener(SocketListener* listener)
{
    sockets_.enter();
    sockets_.holeOut(listener);
    sockets_.leave();
}

void IdleNotifier::addObjectListener(ObjectListener* listener)
{
    // No earlier entry is holed out, so a listener added twice has two entries.
    objects_.append(listener);
}

bool IdleNotifier::removeObjectListener(ObjectListener* listener)
{
    return objects_.holeOut(listener) > 0;
}

void IdleNotifier::addAsyncIOListener(AsyncIOListener* listener)
{
    io_.append(listener);
}

bool IdleNotifier::removeAsyncIOListener(AsyncIOListener* listener)
{
    return io_.holeOut(listener) > 0;
}

void IdleNotifier::wakeUp()
{
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    // The write adds 1 to the eventfd counter, which keeps its poll slot readable until drained.
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the wait
}

void IdleNotifier::drainWakeFd()
{
    uint64_t value = 0;
    // One read returns the whole counter and resets it to zero, so any number of wakeUp calls need
    // one drain.
    ssize_t n = read(wakeFd_, &value, sizeof value);
    (void)n;
}

void IdleNotifier::useWindow(int64_t /*window*/) {}
void IdleNotifier::setDrainFunction(void (* /*drain*/)(int64_t)) {}
void IdleNotifier::addTimerWindow(int64_t /*window*/) {}
void IdleNotifier::removeTimerWindow(int64_t /*window*/) {}

int32_t IdleNotifier::listenerCount()
{
    return static_cast<int32_t>(idlers_.size() + timers_.size()) + sockets_.count;
}

bool IdleNotifier::hasAnyPendingWork()
{
    bool any = false;
    sockets_.enter();
    for (int32_t i = 0; i < sockets_.count && !any; i++) {
        SocketListener* l = sockets_.items[i];
        if (l && l->hasPendingWork()) any = true;
    }
    sockets_.leave();
    return any;
}

// ---- idle ----------------------------------------------------------------------------

void IdleNotifier::notifyIdle(bool onlyWanting)
{
    static const char kName[] = "void IdleNotifier::notifyIdle(bool)";
    static LogChannel* channel = kvtlog_channel(kName);
    LogStackScope scope(kName, channel->mayLog());

    if (idlers_.empty()) return;
    const size_t len = idlers_.size();
    // Up to 15 idlers are copied to the stack buffer, more to the heap; callbacks may then add or
    // remove idlers while this walks a fixed list.
    Idler* local[16];
    Idler** snapshot = len < 16 ? local : new Idler*[len];
    size_t i = 0;
    for (Idler* idler : idlers_) {
        GEN_ASSERT(i < len, "i < len");
        snapshot[i++] = idler;
    }
    for (size_t k = 0; k < len; k++) {
        Idler* idler = snapshot[k];
        // An idler added by a callback is not in the snapshot and first runs on the next call.
        if (idlers_.find(idler) == idlers_.end()) continue;  // removed by an earlier callback
        if (onlyWanting && !idler->wantsIdle()) continue;
        idler->idle(this);
    }
    if (snapshot != local) delete[] snapshot;
}

// ---- timers ----------------------------------------------------------------------------

int64_t IdleNotifier::now64(int32_t* now32)
{
    const int32_t t = tickNow();
    // Example: lastTick_ 2147483646 and a new tick of -2147483646 add 4 to tick64_; this holds
    // while reads come less than 2^31 ms apart.
    tick64_ += tickDiff(t, lastTick_);
    lastTick_ = t;
    if (now32) *now32 = t;
    return tick64_;
}

IdleNotifier::TimerMap::iterator IdleNotifier::findDueTimer(const DueTimer& due)
{
    auto it = timers_.find(due.key);
    if (it != timers_.end()) return it;  // sequences are never reused: the same entry
    // Moved by a nested pass, or removed.
    auto at = timerIndex_.find(indexKey(due.listener, due.id));
    return at == timerIndex_.end() ? timers_.end() : timers_.find(at->second);
}

IdleNotifier::TimerMap::iterator IdleNotifier::firstEligibleTimer(bool nested)
{
    auto it = timers_.begin();
    // Linear over the entries skipped, such as those of an AlarmHandler.
    if (nested)
        while (it != timers_.end() && !it->second.listener->allowNested()) ++it;
    return it;
}

void IdleNotifier::addTimer(TimerListener* listener, int32_t periodMs)
{
    const TimerKey key{now64(nullptr) + periodMs, ++timerSeq_};
    // Example: at tick 1000 with period 250 the entry is due at 1250, and its fresh sequence
    // orders it after any entry already due at 1250.
    timers_.emplace(key, TimerEntry{listener, periodMs, ++timerIds_});
    timerIndex_.emplace(indexKey(listener, timerIds_), key);
    listener->setNotifier(this);
}

bool IdleNotifier::removeTimer(TimerListener* listener)
{
    // The listener's index entries stand together, in the order of their ids.
    const auto owner = indexKey(listener, 0);
    // Index keys sort by address, then id, and ids start at 1, so (listener, 0) reaches the
    // listener's first entry; every entry of it is erased.
    const auto first = timerIndex_.lower_bound(owner);
    auto last = first;
    for (; last != timerIndex_.end() && last->first.first == owner.first; ++last) timers_.erase(last->second);
    const bool found = first != last;
    timerIndex_.erase(first, last);
    return found;
}

int32_t IdleNotifier::getTimerPeriod(TimerListener* listener)
{
    // The period of the listener's entry that is due first.
    const auto owner = indexKey(listener, 0);
    const TimerKey* earliest = nullptr;
    for (auto it = timerIndex_.lower_bound(owner); it != timerIndex_.end() && it->first.first == owner.first;
         ++it)
        if (!earliest || it->second < *earliest) earliest = &it->second;
    return earliest ? timers_.find(*earliest)->second.period : -1;
}

bool IdleNotifier::resetTimer(TimerListener* listener, int32_t periodMs)
{
    // A listener with several entries comes back with one; an unregistered listener stays
    // unregistered.
    if (!removeTimer(listener)) return false;
    addTimer(listener, periodMs);
    return true;
}

int64_t IdleNotifier::timeToNextTimer(bool nested)
{
    auto it = firstEligibleTimer(nested);
    if (it == timers_.end()) return -1;
    const int64_t left = it->first.due - now64(nullptr);
    return left < 0 ? 0 : left;
}

void IdleNotifier::notifyTimers(bool nested)
{
    static const char kName[] = "void IdleNotifier::notifyTimers(bool)";
    static LogChannel* channel = kvtlog_channel(kName);
    LogStackScope scope(kName, channel->mayLog());

    if (timers_.empty()) return;
    int32_t now = 0;
    const int64_t now64Value = now64(&now);

    // A callback may turn the loop again (and so this pass): each depth has
    // its own batch.
    if (timerBatches_.size() <= static_cast<size_t>(timerDepth_)) timerBatches_.emplace_back();
    std::vector<DueTimer>& batch = timerBatches_[static_cast<size_t>(timerDepth_)];
    timerDepth_++;
    batch.clear();
    // Collect every due entry before any callback runs. Entries stand in due
    // order, so the first one not due ends the search; with nested set,
    // entries that may not fire nested are passed over.
    for (auto it = timers_.begin(); it != timers_.end() && it->first.due <= now64Value; ++it)
        if (!nested || it->second.listener->allowNested())
            batch.push_back({it->first, it->second.listener, it->second.id});
    // Re-arm each from this pass's tick, in batch order.
    for (DueTimer& due : batch) {
        // Re-arming counts from this pass's tick, not the old due time, so a late timer does not
        // fire twice to catch up: period 100, due 1000, pass at 1030 gives 1130.
        auto node = timers_.extract(due.key);
        due.key = TimerKey{now64Value + node.mapped().period, ++timerSeq_};
        node.key() = due.key;
        timers_.insert(std::move(node));
        timerIndex_.find(indexKey(due.listener, due.id))->second = due.key;
    }
    // Fire those still registered: a callback may remove later entries, or
    // delete its own listener (an alarm does), so each entry is looked up
    // anew and nothing of it is touched after its callback.
    for (const DueTimer& due : batch) {
        // An entry reset by an earlier callback has a new id, so neither its key nor its index
        // entry is found and it does not fire in this pass.
        auto it = findDueTimer(due);
        if (it != timers_.end()) it->second.listener->timerExpired(now);
    }
    batch.clear();
    timerDepth_--;
}

AlarmHandler::AlarmHandler(int32_t periodMs)
{
    IdleNotifier* n = IdleNotifier::get();
    if (!n) {
        gen_fatal_exit(1, "Unable to get IdleNotifier in AlarmHandler.\n");
        return;
    }
    n->addTimer(this, periodMs);
}

AlarmHandler::~AlarmHandler()
{
    // A fired alarm was already removed by timerExpired, whose delete this leads here.
    if (fired_) return;
    IdleNotifier* n = IdleNotifier::get();
    if (!n) {
        gen_fatal_exit(1, "Unable to get IdleNotifier in AlarmHandler.\n");
        return;
    }
    (void)n->removeTimer(this);
}

void AlarmHandler::restart()
{
    if (fired_) return;
    IdleNotifier* n = IdleNotifier::get();
    if (!n) {
        gen_fatal_exit(1, "Unable to get IdleNotifier in AlarmHandler.\n");
        return;
    }
    // Any remaining time is dropped: the full period counts again from the current tick.
    int32_t period = n->getTimerPeriod(this);
    (void)n->removeTimer(this);
    n->addTimer(this, period);
}

void AlarmHandler::timerExpired(int64_t /*now*/)
{
    // Set first, so restart() from alarm() does nothing and the destructor reached by delete this
    // skips removeTimer.
    fired_ = true;
    IdleNotifier* n = IdleNotifier::get();
    if (n) (void)n->removeTimer(this);
    alarm();
    delete this;
}

// ---- dispatch ----------------------------------------------------------------------------

bool IdleNotifier::dispatchSockets(bool withObjectsAndIO)
{
    bool called = false;
    sockets_.enter();
    // A callback that removes its listener leaves a hole; the check after each callback then skips
    // the rest of that entry.
    for (int32_t i = 0; i < sockets_.count; i++) {
        SocketListener* l = sockets_.items[i];
        if (!l) continue;
        // Each flag is cleared before its callback, so a nested turn dispatching the same entry
        // does not repeat it.
        if (sockets_.flags[kRead][i]) {
            sockets_.flags[kRead][i] = 0;
            l->readReady();
            called = true;
            if (sockets_.items[i] != l) continue;
        }
        if (sockets_.flags[kExcept][i]) {
            sockets_.flags[kExcept][i] = 0;
            l->exceptReady();
            called = true;
            if (sockets_.items[i] != l) continue;
        }
        if (sockets_.flags[kWrite][i]) {
            sockets_.flags[kWrite][i] = 0;
            l->writeReady();
            called = true;
            if (sockets_.items[i] != l) continue;
        }
        if (l->hasPendingWork()) {
            l->processPendingWork();
            called = true;
            if (sockets_.items[i] != l) continue;
        }
        if (l->isClosed()) {
            l->closed();
            called = true;
        }
    }
    sockets_.leave();
    if (withObjectsAndIO && dispatchObjectsAndIO()) called = true;
    return called;
}

bool IdleNotifier::dispatchObjectsAndIO()
{
    bool called = false;
    objects_.enter();
    for (int32_t i = 0; i < objects_.count; i++) {
        ObjectListener* l = objects_.items[i];
        if (!l || !objects_.flags[0][i]) continue;
        objects_.flags[0][i] = 0;
        l->signalled();
        called = true;
    }
    objects_.leave();
    io_.enter();
    for (int32_t i = 0; i < io_.count; i++) {
        AsyncIOListener* l = io_.items[i];
        // With dispatch disabled, the flag stays set for a later pass or one of the I/O waits.
        if (!l || !io_.flags[0][i] || !l->isDispatchEnabled()) continue;
        io_.flags[0][i] = 0;
        l->handleCompletion();
        called = true;
    }
    io_.leave();
    return called;
}

// ---- the socket turn -------------------------------------------------------------------

void IdleNotifier::Turn::clear()
{
    fds.clear();
    watched.clear();
    restore.clear();
    objectIndex.clear();
    io.clear();
    objectBase = ioBase = wakeSlot = 0;
}

IdleNotifier::TurnLease::TurnLease(IdleNotifier& owner)
    : owner_(owner),
      turn_(owner.turns_.size() > static_cast<size_t>(owner.turnDepth_)
                ? owner.turns_[static_cast<size_t>(owner.turnDepth_)]
                : owner.turns_.emplace_back())
{
    // The depth rises before anything can nest, and turns_ is a deque, so a deeper turn never
    // moves this one.
    owner_.turnDepth_++;
    turn_.clear();
}

void IdleNotifier::notifySocketActivity(int32_t timeoutMs, bool dispatch, bool nested)
{
    static const char kName[] = "void IdleNotifier::notifySocketActivity(signed int, bool, bool)";
    static LogChannel* channel = kvtlog_channel(kName);
    LogStackScope scope(kName, channel->mayLog());

    // With the switch on, earlier object and I/O results are dispatched apart from sockets and
    // only shorten the wait to zero.
    const bool fixStarvation = GSwitch_Get(&gsw_FixSocketActivityStarvation) != 0;
    if (dispatchEarlierResults(&timeoutMs, dispatch, fixStarvation)) return;
    // Only a positive time-out is cut to the next timer (500 ms with a timer due in 120 waits
    // 120); a negative one still waits without limit.
    if (timeoutMs > 0) {
        int64_t next = timeToNextTimer(nested);
        if (next >= 0 && next < timeoutMs) timeoutMs = static_cast<int32_t>(next);
    }
    // Without dispatch and without a positive time-out, nothing would be gained by waiting unless
    // alwaysPoll_ is set.
    if (!dispatch && timeoutMs <= 0 && !alwaysPoll_) return;

    // Entered before selection and left after dispatch, so the indices saved in turn.watched name
    // the same entries throughout.
    sockets_.enter();
    TurnLease lease(*this);
    Turn& turn = lease.turn();
    bool activity = selectSockets(turn, &timeoutMs);
    watchObjectsAndIO(turn);

    int rc = ut_idle_poll_hook(turn.fds.data(), turn.fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
    // Read at once, before fcntl below can overwrite it.
    const int waitErrno = errno;
    socketWaits_++;
    arrivalFloorMs_ = lastWaitEndMs_;
    lastWaitEndMs_ = kvt_monotonic_ms();
    // Sockets that asked lose O_NONBLOCK after the wait, in reverse of selection order.
    for (auto fd = turn.restore.rbegin(); fd != turn.restore.rend(); ++fd) {
        int flags = fcntl(*fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK)) (void)fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (takeWaitResults(turn, rc, waitErrno)) activity = true;
    if (markSocketReadiness(turn, rc)) activity = true;
    if (readinessWithoutWait()) activity = true;

    if (dispatch && activity) (void)dispatchSockets(!fixStarvation);
    sockets_.leave();
}

// Readiness found by an earlier call first. True when the call ends here;
// otherwise the time-out is 0 when there is known work.
bool IdleNotifier::dispatchEarlierResults(int32_t* timeoutMs, bool dispatch, bool fixStarvation)
{
    if (dispatch) {
        if (dispatchSockets(!fixStarvation)) return true;
        if (fixStarvation && dispatchObjectsAndIO()) *timeoutMs = 0;
        return false;
    }
    // Without dispatch, readiness or work already known only forces a zero time-out.
    for (int32_t i = 0; i < sockets_.count && *timeoutMs != 0; i++) {
        SocketListener* l = sockets_.items[i];
        if (!l) continue;
        if (sockets_.flags[kRead][i] || sockets_.flags[kWrite][i] || sockets_.flags[kExcept][i] ||
            l->hasPendingWork() || l->isClosed())
            *timeoutMs = 0;
    }
    return false;
}

// Selection: what each socket entry waits for, into the turn's descriptors.
// A listener without a socket is ready at once for what it wants. True when
// readiness or work is known without waiting.
bool IdleNotifier::selectSockets(Turn& turn, int32_t* timeoutMs)
{
    bool activity = false;
    // Each direction has its own cap: with 64 readers watched, a 65th gets no POLLIN this turn,
    // though its write interest may still be watched.
    int32_t counts[3] = {0, 0, 0};  // sockets watched per direction: kRead, kWrite, kExcept
    for (int32_t i = 0; i < sockets_.count; i++) {
        SocketListener* l = sockets_.items[i];
        if (!l) continue;
        const bool has = l->hasSocket();
        short events = 0;
        // Asked in this order: write, exception, read.
        const struct {
            bool wanted;
            int flag;
            short event;
        } asks[3] = {{l->wantsWrite(), kWrite, POLLOUT},
                     {l->wantsExcept(), kExcept, POLLPRI},
                     {l->wantsRead(), kRead, POLLIN}};
        for (const auto& ask : asks) {
            if (!ask.wanted) continue;
            if (!has) {
                sockets_.flags[ask.flag][i] = 1;
                *timeoutMs = 0;
                activity = true;
            } else if (counts[ask.flag] < kMaxSocketsPerDirection) {
                events = static_cast<short>(events | ask.event);
                counts[ask.flag]++;
            }
        }
        if (l->hasPendingWork()) {
            *timeoutMs = 0;
            activity = true;
        }
        if (!has) continue;
        int32_t fd = l->getSocket();
        // Listed even when nothing is watched on it.
        if (l->restoreBlocking()) turn.restore.push_back(fd);  // restored last first
        if (events && fd >= 0) {
            turn.watched.push_back({i, l, turn.fds.size()});
            turn.fds.push_back({fd, events, 0});
        }
    }
    return activity;
}

// The descriptors of object listeners and of the I/O listeners'
// outstanding operations, and the wake-up eventfd, behind the sockets.
void IdleNotifier::watchObjectsAndIO(Turn& turn)
{
    turn.objectBase = turn.fds.size();
    for (int32_t i = 0; i < objects_.count; i++) {
        ObjectListener* l = objects_.items[i];
        if (!l || !l->isWaitable()) continue;
        turn.objectIndex.push_back(i);
        turn.fds.push_back({l->getHandle(), POLLIN, 0});
    }
    watchIOAndWakeUp(io_, wakeFd_, turn);
}

// Objects signalled and I/O completion routines, from the wait's result.
// True when an object was signalled.
bool IdleNotifier::takeWaitResults(Turn& turn, int rc, int waitErrno)
{
    if (rc < 0) {
        if (waitErrno != EINTR) reportWaitFailure(waitErrno);  // EINTR: an interrupted wait, nothing to do
        return false;
    }
    if (rc == 0) return false;
    // Draining keeps the eventfd from ending the next wait at once.
    if (wakeFd_ >= 0 && turn.fds[turn.wakeSlot].revents) drainWakeFd();
    (void)GSwitch_Get(&gsw_FixNotifySocketActivityObjectSignal);
    bool activity = false;
    for (size_t k = 0; k < turn.objectIndex.size(); k++) {
        if (!turn.fds[turn.objectBase + k].revents) continue;
        int32_t i = turn.objectIndex[k];
        if (objects_.items[i]) {
            objects_.flags[0][i] = 1;
            activity = true;
        }
    }
    // Completion routines run here, before any handler is dispatched.
    runIOCompletions(turn);
    return activity;
}

// Readiness of the sockets, as the wait found it.
bool IdleNotifier::markSocketReadiness(const Turn& turn, int rc)
{
    if (rc <= 0) return false;
    bool activity = false;
    for (const Turn::Watched& w : turn.watched) {
        // An entry removed or replaced since selection is skipped, since this slot's revents were
        // not meant for it.
        if (sockets_.items[w.index] != w.listener) continue;
        const short rev = turn.fds[w.slot].revents;
        const short want = turn.fds[w.slot].events;
        if (!rev) continue;
        // Hang-up, error and invalid descriptor count as readable and writable, so wanting POLLIN
        // with revents POLLHUP sets the read flag and the handler meets the condition on its own
        // read.
        if ((want & POLLIN) && (rev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            sockets_.flags[kRead][w.index] = 1;
        if ((want & POLLPRI) && (rev & POLLPRI)) sockets_.flags[kExcept][w.index] = 1;
        if ((want & POLLOUT) && (rev & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)))
            sockets_.flags[kWrite][w.index] = 1;
        activity = true;
    }
    return activity;
}

// Listeners without a socket, and pending work, as seen after the wait.
bool IdleNotifier::readinessWithoutWait()
{
    bool activity = false;
    for (int32_t i = 0; i < sockets_.count; i++) {
        SocketListener* l = sockets_.items[i];
        if (!l) continue;
        // Re-flagged after the wait, so such a listener is dispatched whatever the wait returned;
        // pending work counts as activity without a flag.
        if (!l->hasSocket()) {
            if (l->wantsWrite()) sockets_.flags[kWrite][i] = 1, activity = true;
            if (l->wantsExcept()) sockets_.flags[kExcept][i] = 1, activity = true;
            if (l->wantsRead()) sockets_.flags[kRead][i] = 1, activity = true;
        }
        if (l->hasPendingWork()) activity = true;
    }
    return activity;
}

// ---- asynchronous I/O ----------------------------------------------------------------------

void IdleNotifier::completeAsyncIO(UTOverlapped* overlapped, uint64_t bytes)
{
    io_.enter();
    for (int32_t i = 0; i < io_.count; i++) {
        AsyncIOListener* l = io_.items[i];
        // Matched by the record's address; every entry sharing it is flagged and given the byte
        // count.
        if (l && l->getOverlapped() == overlapped) {
            io_.flags[0][i] = 1;
            l->ioCompleted(bytes);
        }
    }
    io_.leave();
}

UTOverlapped* IdleNotifier::findOverlappedByPeer(int32_t handle)
{
    if (handle < 0) return nullptr;
    UTOverlapped* found = nullptr;
    io_.enter();
    for (int32_t i = 0; i < io_.count && !found; i++) {
        AsyncIOListener* l = io_.items[i];
        if (l && l->getPeerHandle() == handle) found = l->getOverlapped();
    }
    io_.leave();
    return found;
}

// Completion routines of the I/O listeners the wait found ready.
void IdleNotifier::runIOCompletions(Turn& turn)
{
    io_.enter();
    for (size_t k = 0; k < turn.io.size(); k++) {
        const short rev = turn.fds[turn.ioBase + k].revents;
        if (!rev) continue;
        auto [i, l] = turn.io[k];
        // Only if the entry still holds the listener that was watched, since a routine may remove
        // listeners.
        if (io_.items[i] == l) l->ioReady(this, rev);
    }
    io_.leave();
}

void IdleNotifier::waitIOCompletions(int32_t timeoutMs)
{
    // Its own lease, so a wait reached inside a socket turn does not clear the outer turn's
    // vectors.
    TurnLease lease(*this);
    Turn& turn = lease.turn();
    watchIOAndWakeUp(io_, wakeFd_, turn);
    int rc = ut_idle_poll_hook(turn.fds.data(), turn.fds.size(), timeoutMs);
    if (rc <= 0) return;
    if (wakeFd_ >= 0 && turn.fds[turn.wakeSlot].revents) drainWakeFd();
    runIOCompletions(turn);
}

void IdleNotifier::waitForAsyncIO(AsyncIOListener* listener)
{
    int32_t own = io_.indexOf(listener);
    if (own < 0) return;
    // A completion already flagged is consumed without waiting, and handleCompletion is left to
    // the caller.
    if (io_.flags[0][own]) {
        io_.flags[0][own] = 0;
        return;
    }
    io_.enter();
    bool done = false;
    while (!done) {
        own = io_.indexOf(listener);
        // Nothing outstanding: no completion can come.
        if (own < 0 || (!io_.flags[0][own] && listener->waitFd() < 0)) break;
        // Others' completions met before this listener in the table are dispatched; those after it
        // keep their flags, and its own is only cleared.
        if (!io_.flags[0][own]) waitIOCompletions(-1);
        for (int32_t i = 0; i < io_.count; i++) {
            AsyncIOListener* l = io_.items[i];
            if (!l || !io_.flags[0][i]) continue;
            io_.flags[0][i] = 0;
            if (l == listener) {
                done = true;
                break;
            }
            l->handleCompletion();
        }
    }
    io_.leave();
}

void IdleNotifier::waitAndDispatchAsyncIO(AsyncIOListener* listener)
{
    io_.enter();
    for (;;) {
        int32_t own = io_.indexOf(listener);
        if (own < 0) break;
        // Only this listener's completion is dispatched; flags set for others stay for later
        // passes.
        if (io_.flags[0][own]) {
            io_.flags[0][own] = 0;
            listener->handleCompletion();
            break;
        }
        // Nothing outstanding: no completion can come.
        if (listener->waitFd() < 0) break;
        waitIOCompletions(-1);
    }
    io_.leave();
}
