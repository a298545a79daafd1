// The process's event loop: idle callbacks, timers and one-shot alarms,
// sockets, waitable descriptors and asynchronous I/O listeners, all served
// on the main thread by one IdleNotifier.
//
// A turn is notifyIdle, notifyTimers and notifySocketActivity. The wait of
// a turn is one poll() over every watched descriptor (sockets, the
// descriptors of object listeners, the descriptors of I/O listeners with an
// operation outstanding) plus an eventfd through which other threads wake
// the loop. Times are the host tick (milliseconds, taken as a signed 32-bit
// value and compared by signed differences, so that its wrap is harmless).
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "shared/libcxxutil/ut_deleteable.h"

class IdleNotifier;

// The record of an outstanding asynchronous operation (32 bytes): its
// identity is its address; offset and offsetHigh position file I/O (all
// ones: append).
struct UTOverlapped {
    uint64_t internal = 0;
    uint64_t internalHigh = 0;
    uint32_t offset = 0;
    uint32_t offsetHigh = 0;
    void* event = nullptr;
};
static_assert(sizeof(UTOverlapped) == 32, "an overlapped record is 32 bytes");

// An idle callback, called once per notifyIdle.
class Idler {
public:
    virtual ~Idler() = default;
    virtual void idle(IdleNotifier* notifier) = 0;
    virtual bool wantsIdle() = 0;
};

// A socket (or a socket-like object without a descriptor) served by the loop.
class SocketListener {
public:
    virtual ~SocketListener() = default;
    // false: the wants-questions count as readiness at once, without waiting.
    virtual bool hasSocket() = 0;
    virtual int32_t getSocket() = 0;
    virtual bool wantsRead() = 0;
    virtual bool wantsWrite() = 0;
    virtual bool wantsExcept() { return false; }
    // Work waiting that needs no readiness: the turn does not sleep.
    virtual bool hasPendingWork() = 0;
    virtual bool isClosed() = 0;
    // After the wait, the socket is put back into blocking mode.
    virtual bool restoreBlocking() { return false; }
    virtual void readReady() = 0;
    virtual void writeReady() = 0;
    virtual void exceptReady() {}
    virtual void processPendingWork() = 0;
    virtual void closed() = 0;
};

// A waitable descriptor: signalled when it becomes readable.
class ObjectListener : public DeleteAble {
public:
    explicit ObjectListener(int32_t handle = -1) : handle_(handle) {}
    virtual bool isWaitable() = 0;
    virtual int32_t getHandle() { return handle_; }
    virtual void signalled() = 0;

protected:
    int32_t handle_ = -1;
};

// A listener for asynchronous I/O. An operation is outstanding while
// waitFd() names a descriptor; when the loop's wait finds it ready for
// waitEvents(), ioReady runs on the main thread inside the wait (the
// completion routine): it performs the I/O and reports the completion with
// completeAsyncIO(getOverlapped(), bytes). The listener's handleCompletion
// then runs later, from a dispatch pass or one of the I/O waits.
class AsyncIOListener : public DeleteAble {
public:
    virtual bool isValid() = 0;
    virtual UTOverlapped* getOverlapped() = 0;
    virtual void handleCompletion() = 0;
    virtual void ioCompleted(uint64_t bytes) { lastBytes_ = bytes; }
    virtual bool isDispatchEnabled() = 0;
    // The other end of the listener's pipe, or -1.
    virtual int32_t getPeerHandle() = 0;

    // The descriptor of the outstanding operation, or -1 when none.
    virtual int32_t waitFd() { return -1; }
    virtual short waitEvents() { return POLLIN; }
    virtual void ioReady(IdleNotifier* notifier, short revents);

protected:
    uint64_t lastBytes_ = 0;
};

// A periodic timer.
class TimerListener {
public:
    virtual ~TimerListener() = default;
    // now: the tick of the firing pass.
    virtual void timerExpired(int64_t now) = 0;
    // Whether the timer may fire inside a nested wait.
    virtual bool allowNested() { return true; }

    void setNotifier(IdleNotifier* notifier) { notifier_ = notifier; }
    IdleNotifier* getNotifier() const { return notifier_; }

private:
    IdleNotifier* notifier_ = nullptr;
};

// A one-shot timer on the global notifier that runs alarm() once, from a
// turn of the main loop (never inside a nested wait), and then deletes
// itself. Always allocated with new.
class AlarmHandler : public TimerListener {
public:
    explicit AlarmHandler(int32_t periodMs);
    ~AlarmHandler() override;
    void timerExpired(int64_t now) final;
    bool allowNested() override { return false; }
    virtual void alarm() = 0;
    // Re-arms the alarm with its period counted from now.
    void restart();

private:
    bool fired_ = false;
};

// Wait function of the loop (poll's signature); tests replace it.
using ut_poll_fn = int (*)(struct pollfd* fds, nfds_t count, int timeoutMs);
extern ut_poll_fn ut_idle_poll_hook;

class IdleNotifier : public DeleteAble {
public:
    // The global notifier, created on first use; NULL once it was destroyed.
    static IdleNotifier* get();

    explicit IdleNotifier(bool global = false);
    ~IdleNotifier() override;

    void addIdler(Idler* idler);
    void removeIdler(Idler* idler);

    // Re-adding moves the listener to the end with its flags cleared.
    void addSocketListener(SocketListener* listener);
    void removeSocketListener(SocketListener* listener);
    void addObjectListener(ObjectListener* listener);
    bool removeObjectListener(ObjectListener* listener);
    void addAsyncIOListener(AsyncIOListener* listener);
    bool removeAsyncIOListener(AsyncIOListener* listener);

    // Timers. A listener added twice has two entries.
    void addTimer(TimerListener* listener, int32_t periodMs);
    bool removeTimer(TimerListener* listener);
    int32_t getTimerPeriod(TimerListener* listener);
    bool resetTimer(TimerListener* listener, int32_t periodMs);
    // -1 with no (eligible) timer, 0 when overdue, else milliseconds.
    int64_t timeToNextTimer(bool nested);
    void notifyTimers(bool nested);

    void notifyIdle(bool onlyWanting);
    // A negative time-out waits without limit.
    void notifySocketActivity(int32_t timeoutMs, bool dispatch, bool nested);
    // The waits of notifySocketActivity so far (a caller compares two
    // readings to learn whether the sockets were waited on, and so read,
    // in between).
    uint64_t socketWaits() const { return socketWaits_; }
    // The earliest time (kvt_monotonic_ms) at which what the handlers
    // dispatched now may have come: when the wait before the latest one
    // ended. What came later than that and before the latest wait ended is
    // read only after it, however long the turn between the two waits ran
    // (its timers, a decode among them): a reading of the clock then would
    // be later than the arrival.
    uint64_t arrivalFloorMs() const { return arrivalFloorMs_; }

    void completeAsyncIO(UTOverlapped* overlapped, uint64_t bytes);
    void waitForAsyncIO(AsyncIOListener* listener);
    void waitAndDispatchAsyncIO(AsyncIOListener* listener);
    UTOverlapped* findOverlappedByPeer(int32_t handle);

    // Wakes a wait of this notifier; callable from any thread.
    void wakeUp();

    // Window selection has no counterpart here: these keep their interface
    // and do nothing.
    void useWindow(int64_t window);
    void setDrainFunction(void (*drain)(int64_t window));
    void addTimerWindow(int64_t window);
    void removeTimerWindow(int64_t window);

    void setAlwaysPoll(bool on) { alwaysPoll_ = on; }
    bool getAlwaysPoll() const { return alwaysPoll_; }
    // Idlers plus socket entries plus timers, holes included.
    int32_t listenerCount();
    bool hasAnyPendingWork();

    // At most this many sockets per direction are watched in one turn.
    static constexpr int32_t kMaxSocketsPerDirection = 64;

    // Snapshot of a table, for tests: entry i's listener (NULL for a hole).
    int32_t socketCount() const { return sockets_.count; }
    SocketListener* socketAt(int32_t i) const { return sockets_.items[i]; }
    int32_t asyncIOCount() const { return io_.count; }
    AsyncIOListener* asyncIOAt(int32_t i) const { return io_.items[i]; }

private:
    // One listener table: pointers (NULL marks a hole), flag arrays indexed
    // alike, a busy counter; compacted when the outermost pass ends.
    template <typename L, int NFlags>
    struct Table {
        L** items = nullptr;
        uint8_t* flags[static_cast<size_t>(NFlags)] = {};
        int32_t count = 0;
        int32_t capacity = 0;
        int32_t busy = 0;

        ~Table();
        void append(L* listener);
        int32_t holeOut(L* listener);
        int32_t indexOf(L* listener) const;
        void enter() { busy++; }
        void leave();
        void compact();
    };

    // A timer entry's place in the order: due time (the host tick extended
    // to 64 bits, so that the order survives the 32-bit wrap), then the
    // sequence of its insertion, so that equal due times run first in, first
    // out. Every insertion, re-arming included, takes a new sequence.
    struct TimerKey {
        int64_t due = 0;
        uint64_t seq = 0;
        bool operator<(const TimerKey& o) const { return due != o.due ? due < o.due : seq < o.seq; }
    };
    struct TimerEntry {
        TimerListener* listener = nullptr;
        int32_t period = 0;
        uint64_t id = 0;  // the entry's own, kept when re-armed; an entry added anew has another
    };
    using TimerMap = std::map<TimerKey, TimerEntry>;
    // Every entry's key by (its listener's address, its id): the entries of
    // one listener, and an entry that moved, are found without a walk over
    // all timers. Every change of timers_ keeps it alike.
    using TimerIndex = std::map<std::pair<uintptr_t, uint64_t>, TimerKey>;
    static std::pair<uintptr_t, uint64_t> indexKey(const TimerListener* listener, uint64_t id)
    {
        return {reinterpret_cast<uintptr_t>(listener), id};
    }
    // A due entry of a pass: where it stands after re-arming, and which it is.
    struct DueTimer {
        TimerKey key;
        TimerListener* listener = nullptr;
        uint64_t id = 0;
    };

    // What one socket turn watches, kept from turn to turn so that its
    // vectors are not rebuilt every turn. Turns nest (a handler may wait in
    // a turn of its own), so there is one per nesting depth.
    struct Turn {
        struct Watched {
            int32_t index;
            SocketListener* listener;
            size_t slot;  // in fds
        };
        std::vector<pollfd> fds;
        std::vector<Watched> watched;                          // sockets, by slot
        std::vector<int32_t> restore;                          // back to blocking after the wait
        std::vector<int32_t> objectIndex;                      // object entries, from objectBase on
        std::vector<std::pair<int32_t, AsyncIOListener*>> io;  // I/O entries, from ioBase on
        size_t objectBase = 0;
        size_t ioBase = 0;
        size_t wakeSlot = 0;
        void clear();
    };
    // Lends the turn of the current nesting depth for a scope.
    class TurnLease {
    public:
        explicit TurnLease(IdleNotifier& owner);
        ~TurnLease() { owner_.turnDepth_--; }
        TurnLease(const TurnLease&) = delete;
        TurnLease& operator=(const TurnLease&) = delete;
        Turn& turn() { return turn_; }

    private:
        IdleNotifier& owner_;
        Turn& turn_;
    };

    enum { kRead = 0, kWrite = 1, kExcept = 2, kWindowSelected = 3 };

    bool dispatchSockets(bool withObjectsAndIO);
    bool dispatchObjectsAndIO();
    // Steps of a socket turn.
    bool dispatchEarlierResults(int32_t* timeoutMs, bool dispatch, bool fixStarvation);
    bool selectSockets(Turn& turn, int32_t* timeoutMs);
    void watchObjectsAndIO(Turn& turn);
    bool takeWaitResults(Turn& turn, int rc, int waitErrno);
    bool markSocketReadiness(const Turn& turn, int rc);
    bool readinessWithoutWait();
    // The host tick, and the same extended to 64 bits.
    int64_t now64(int32_t* now32);
    TimerMap::iterator firstEligibleTimer(bool nested);
    // The entry of a pass's batch, where it stands now (a nested pass may
    // have re-armed it), or end() when it was removed.
    TimerMap::iterator findDueTimer(const DueTimer& due);
    // One wait over the I/O listeners' descriptors (and the wake-up eventfd)
    // that runs the completion routines of those found ready.
    void waitIOCompletions(int32_t timeoutMs);
    void runIOCompletions(Turn& turn);
    void drainWakeFd();

    bool global_ = false;
    std::set<Idler*> idlers_;
    Table<SocketListener, 4> sockets_;
    TimerMap timers_;
    TimerIndex timerIndex_;
    uint64_t timerSeq_ = 0;
    uint64_t timerIds_ = 0;
    int32_t lastTick_ = 0;  // the tick last read, and its 64-bit extension
    int64_t tick64_ = 0;
    // Kept per nesting depth and reused: due timers of a pass, socket turns
    // (deques: a deeper level added never moves the ones in use).
    std::deque<std::vector<DueTimer>> timerBatches_;
    int32_t timerDepth_ = 0;
    std::deque<Turn> turns_;
    int32_t turnDepth_ = 0;
    bool alwaysPoll_ = false;
    uint64_t socketWaits_ = 0;
    uint64_t lastWaitEndMs_ = 0;  // when the latest wait ended
    uint64_t arrivalFloorMs_ = 0;
    Table<ObjectListener, 1> objects_;
    Table<AsyncIOListener, 1> io_;
    int32_t wakeFd_ = -1;
};
