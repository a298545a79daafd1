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

ut_poll_fn ut_idle_poll_hook = ::poll;

namespace {

IdleNotifier* globalNotifier = nullptr;
bool notifierShutDown = false;

int32_t tickNow()
{
    return static_cast<int32_t>(ut_get_tick_count());
}

// Signed difference a - b of two ticks, wrap included.
int32_t tickDiff(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

int32_t tickAdd(int32_t a, int32_t ms)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(ms));
}

void reportWaitFailure(int err)
{
    char text[512];
    int32_t n = gen_snprintf(text, sizeof text, "Wait failed: %s\n", strerror(err));
    if (n > 0)
        gen_stderr_write_raw(
            text, static_cast<uint64_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

}  // namespace

// ---- listener defaults ---------------------------------------------------------------

void AsyncIOListener::ioReady(IdleNotifier* notifier, short /*revents*/)
{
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
    if (--busy == 0) compact();
}

template <typename L, int NFlags>
void IdleNotifier::Table<L, NFlags>::compact()
{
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
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

IdleNotifier::~IdleNotifier()
{
    if (global_) notifierShutDown = true;
    TimerEntry* e = timerHead_.next;
    while (e) {
        TimerEntry* next = e->next;
        delete e;
        e = next;
    }
    timerHead_.next = nullptr;
    timerTail_ = &timerHead_;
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
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the wait
}

void IdleNotifier::drainWakeFd()
{
    uint64_t value = 0;
    ssize_t n = read(wakeFd_, &value, sizeof value);
    (void)n;
}

void IdleNotifier::useWindow(int64_t /*window*/) {}
void IdleNotifier::setDrainFunction(void (* /*drain*/)(int64_t)) {}
void IdleNotifier::addTimerWindow(int64_t /*window*/) {}
void IdleNotifier::removeTimerWindow(int64_t /*window*/) {}

int32_t IdleNotifier::listenerCount()
{
    int32_t timers = 0;
    for (TimerEntry* e = timerHead_.next; e; e = e->next) timers++;
    return static_cast<int32_t>(idlers_.size()) + sockets_.count + timers;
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
    Idler* local[16];
    Idler** snapshot = len < 16 ? local : new Idler*[len];
    size_t i = 0;
    for (Idler* idler : idlers_) {
        GEN_ASSERT(i < len, "i < len");
        snapshot[i++] = idler;
    }
    for (size_t k = 0; k < len; k++) {
        Idler* idler = snapshot[k];
        if (idlers_.find(idler) == idlers_.end()) continue;  // removed by an earlier callback
        if (onlyWanting && !idler->wantsIdle()) continue;
        idler->idle(this);
    }
    if (snapshot != local) delete[] snapshot;
}

// ---- timers ----------------------------------------------------------------------------

void IdleNotifier::insertTimer(TimerEntry* entry, int32_t now)
{
    const int32_t remaining = tickDiff(entry->due, now);
    TimerEntry* prev = &timerHead_;
    while (prev->next && tickDiff(prev->next->due, now) <= remaining) prev = prev->next;
    entry->next = prev->next;
    prev->next = entry;
    if (!entry->next) timerTail_ = entry;
}

bool IdleNotifier::timerListed(const TimerEntry* entry, uint64_t seq) const
{
    for (const TimerEntry* e = timerHead_.next; e; e = e->next)
        if (e == entry) return e->seq == seq;
    return false;
}

void IdleNotifier::addTimer(TimerListener* listener, int32_t periodMs)
{
    const int32_t now = tickNow();
    TimerEntry* e = new TimerEntry;
    e->listener = listener;
    e->period = periodMs;
    e->due = tickAdd(now, periodMs);
    e->seq = ++timerSeq_;
    insertTimer(e, now);
    listener->setNotifier(this);
}

bool IdleNotifier::removeTimer(TimerListener* listener)
{
    bool found = false;
    TimerEntry* prev = &timerHead_;
    while (prev->next) {
        TimerEntry* e = prev->next;
        if (e->listener == listener) {
            prev->next = e->next;
            if (timerTail_ == e) timerTail_ = prev;
            delete e;
            found = true;
        } else {
            prev = e;
        }
    }
    return found;
}

int32_t IdleNotifier::getTimerPeriod(TimerListener* listener)
{
    for (TimerEntry* e = timerHead_.next; e; e = e->next)
        if (e->listener == listener) return e->period;
    return -1;
}

bool IdleNotifier::resetTimer(TimerListener* listener, int32_t periodMs)
{
    if (!removeTimer(listener)) return false;
    addTimer(listener, periodMs);
    return true;
}

int64_t IdleNotifier::timeToNextTimer(bool nested)
{
    TimerEntry* e = timerHead_.next;
    if (nested)
        while (e && !e->listener->allowNested()) e = e->next;
    if (!e) return -1;
    int32_t left = tickDiff(e->due, tickNow());
    return left < 0 ? 0 : left;
}

void IdleNotifier::notifyTimers(bool nested)
{
    static const char kName[] = "void IdleNotifier::notifyTimers(bool)";
    static LogChannel* channel = kvtlog_channel(kName);
    LogStackScope scope(kName, channel->mayLog());

    if (timerTail_ == &timerHead_) return;
    const int32_t now = tickNow();

    struct Due {
        TimerEntry* entry;
        uint64_t seq;
    };
    std::vector<Due> batch;
    for (;;) {
        TimerEntry* prev = &timerHead_;
        if (nested)
            while (prev->next && !prev->next->listener->allowNested()) prev = prev->next;
        TimerEntry* candidate = prev->next;
        if (!candidate || tickDiff(now, candidate->due) < 0) break;
        prev->next = candidate->next;
        if (timerTail_ == candidate) timerTail_ = prev;
        candidate->next = nullptr;
        batch.push_back({candidate, candidate->seq});
    }
    for (const Due& d : batch) {
        d.entry->due = tickAdd(now, d.entry->period);
        insertTimer(d.entry, now);
    }
    for (const Due& d : batch)
        if (timerListed(d.entry, d.seq)) d.entry->listener->timerExpired(now);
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
    int32_t period = n->getTimerPeriod(this);
    (void)n->removeTimer(this);
    n->addTimer(this, period);
}

void AlarmHandler::timerExpired(int64_t /*now*/)
{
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
    for (int32_t i = 0; i < sockets_.count; i++) {
        SocketListener* l = sockets_.items[i];
        if (!l) continue;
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
        if (!l || !io_.flags[0][i] || !l->isDispatchEnabled()) continue;
        io_.flags[0][i] = 0;
        l->handleCompletion();
        called = true;
    }
    io_.leave();
    return called;
}

// ---- the socket turn -------------------------------------------------------------------

void IdleNotifier::notifySocketActivity(int32_t timeoutMs, bool dispatch, bool nested)
{
    static const char kName[] = "void IdleNotifier::notifySocketActivity(signed int, bool, bool)";
    static LogChannel* channel = kvtlog_channel(kName);
    LogStackScope scope(kName, channel->mayLog());

    const bool fixStarvation = GSwitch_Get(&gsw_FixSocketActivityStarvation) != 0;
    if (dispatch) {
        if (dispatchSockets(!fixStarvation)) return;
        if (fixStarvation && dispatchObjectsAndIO()) timeoutMs = 0;
    } else {
        for (int32_t i = 0; i < sockets_.count && timeoutMs != 0; i++) {
            SocketListener* l = sockets_.items[i];
            if (!l) continue;
            if (sockets_.flags[kRead][i] || sockets_.flags[kWrite][i] || sockets_.flags[kExcept][i] ||
                l->hasPendingWork() || l->isClosed())
                timeoutMs = 0;
        }
    }

    if (timeoutMs > 0) {
        int64_t next = timeToNextTimer(nested);
        if (next >= 0 && next < timeoutMs) timeoutMs = static_cast<int32_t>(next);
    }
    if (!dispatch && timeoutMs <= 0 && !alwaysPoll_) return;

    sockets_.enter();
    bool activity = false;

    // Selection: what each socket entry waits for. A listener without a
    // socket is ready at once for what it wants.
    struct Watched {
        int32_t index;
        SocketListener* listener;
        size_t slot;  // in fds, or SIZE_MAX when not polled this turn
    };
    std::vector<pollfd> fds;
    std::vector<Watched> watched;
    std::vector<int32_t> restore;
    int32_t nRead = 0, nWrite = 0, nExcept = 0;
    for (int32_t i = 0; i < sockets_.count; i++) {
        SocketListener* l = sockets_.items[i];
        if (!l) continue;
        const bool has = l->hasSocket();
        short events = 0;
        if (l->wantsWrite()) {
            if (has) {
                if (nWrite < kMaxSocketsPerDirection) {
                    events |= POLLOUT;
                    nWrite++;
                }
            } else {
                sockets_.flags[kWrite][i] = 1;
                timeoutMs = 0;
                activity = true;
            }
        }
        if (l->wantsExcept()) {
            if (has) {
                if (nExcept < kMaxSocketsPerDirection) {
                    events |= POLLPRI;
                    nExcept++;
                }
            } else {
                sockets_.flags[kExcept][i] = 1;
                timeoutMs = 0;
                activity = true;
            }
        }
        if (l->wantsRead()) {
            if (has) {
                if (nRead < kMaxSocketsPerDirection) {
                    events |= POLLIN;
                    nRead++;
                }
            } else {
                sockets_.flags[kRead][i] = 1;
                timeoutMs = 0;
                activity = true;
            }
        }
        if (l->hasPendingWork()) {
            timeoutMs = 0;
            activity = true;
        }
        if (!has) continue;
        int32_t fd = l->getSocket();
        if (l->restoreBlocking()) restore.insert(restore.begin(), fd);
        if (events && fd >= 0) {
            watched.push_back({i, l, fds.size()});
            fds.push_back({fd, events, 0});
        }
    }

    // Waitable descriptors of object listeners.
    std::vector<int32_t> objectIndex;
    const size_t objectBase = fds.size();
    for (int32_t i = 0; i < objects_.count; i++) {
        ObjectListener* l = objects_.items[i];
        if (!l || !l->isWaitable()) continue;
        objectIndex.push_back(i);
        fds.push_back({l->getHandle(), POLLIN, 0});
    }
    // Outstanding operations of I/O listeners.
    std::vector<std::pair<int32_t, AsyncIOListener*>> ioWatched;
    const size_t ioBase = fds.size();
    for (int32_t i = 0; i < io_.count; i++) {
        AsyncIOListener* l = io_.items[i];
        if (!l) continue;
        int32_t fd = l->waitFd();
        if (fd < 0) continue;
        ioWatched.emplace_back(i, l);
        fds.push_back({fd, l->waitEvents(), 0});
    }
    const size_t wakeSlot = fds.size();
    if (wakeFd_ >= 0) fds.push_back({wakeFd_, POLLIN, 0});

    int rc = ut_idle_poll_hook(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
    const int waitErrno = errno;

    for (int32_t fd : restore) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }

    if (rc < 0) {
        if (waitErrno != EINTR) reportWaitFailure(waitErrno);  // EINTR: an interrupted wait, nothing to do
    } else if (rc > 0) {
        if (wakeFd_ >= 0 && fds[wakeSlot].revents) drainWakeFd();
        (void)GSwitch_Get(&gsw_FixNotifySocketActivityObjectSignal);
        for (size_t k = 0; k < objectIndex.size(); k++) {
            if (!fds[objectBase + k].revents) continue;
            int32_t i = objectIndex[k];
            if (objects_.items[i]) {
                objects_.flags[0][i] = 1;
                activity = true;
            }
        }
        // Completion routines of the I/O listeners found ready.
        io_.enter();
        for (size_t k = 0; k < ioWatched.size(); k++) {
            short rev = fds[ioBase + k].revents;
            if (!rev) continue;
            auto [i, l] = ioWatched[k];
            if (io_.items[i] == l) l->ioReady(this, rev);
        }
        io_.leave();
    }

    // Readiness of the sockets, as the wait found it.
    for (const Watched& w : watched) {
        if (sockets_.items[w.index] != w.listener) continue;
        short rev = rc > 0 ? fds[w.slot].revents : 0;
        short want = fds[w.slot].events;
        if (!rev) continue;
        if ((want & POLLIN) && (rev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            sockets_.flags[kRead][w.index] = 1;
        if ((want & POLLPRI) && (rev & POLLPRI)) sockets_.flags[kExcept][w.index] = 1;
        if ((want & POLLOUT) && (rev & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)))
            sockets_.flags[kWrite][w.index] = 1;
        activity = true;
    }
    // Listeners without a socket, and pending work, as seen after the wait.
    for (int32_t i = 0; i < sockets_.count; i++) {
        SocketListener* l = sockets_.items[i];
        if (!l) continue;
        if (!l->hasSocket()) {
            if (l->wantsWrite()) sockets_.flags[kWrite][i] = 1, activity = true;
            if (l->wantsExcept()) sockets_.flags[kExcept][i] = 1, activity = true;
            if (l->wantsRead()) sockets_.flags[kRead][i] = 1, activity = true;
        }
        if (l->hasPendingWork()) activity = true;
    }

    if (dispatch && activity) (void)dispatchSockets(!fixStarvation);
    sockets_.leave();
}

// ---- asynchronous I/O ----------------------------------------------------------------------

void IdleNotifier::completeAsyncIO(UTOverlapped* overlapped, uint64_t bytes)
{
    io_.enter();
    for (int32_t i = 0; i < io_.count; i++) {
        AsyncIOListener* l = io_.items[i];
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

void IdleNotifier::waitIOCompletions(int32_t timeoutMs)
{
    std::vector<pollfd> fds;
    std::vector<std::pair<int32_t, AsyncIOListener*>> watched;
    for (int32_t i = 0; i < io_.count; i++) {
        AsyncIOListener* l = io_.items[i];
        if (!l) continue;
        int32_t fd = l->waitFd();
        if (fd < 0) continue;
        watched.emplace_back(i, l);
        fds.push_back({fd, l->waitEvents(), 0});
    }
    if (wakeFd_ >= 0) fds.push_back({wakeFd_, POLLIN, 0});
    int rc = ut_idle_poll_hook(fds.data(), fds.size(), timeoutMs);
    if (rc <= 0) return;
    if (wakeFd_ >= 0 && fds.back().revents) drainWakeFd();
    io_.enter();
    for (size_t k = 0; k < watched.size(); k++) {
        if (!fds[k].revents) continue;
        auto [i, l] = watched[k];
        if (io_.items[i] == l) l->ioReady(this, fds[k].revents);
    }
    io_.leave();
}

void IdleNotifier::waitForAsyncIO(AsyncIOListener* listener)
{
    int32_t own = io_.indexOf(listener);
    if (own < 0) return;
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
