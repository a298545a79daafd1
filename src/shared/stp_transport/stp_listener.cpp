// The transport's event-loop listener, and serviceFirst with its socket
// sets.
#include "shared/stp_transport/stp_listener.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_retryhandler.h"

// ---------------------------------------------------------------------------
// STPSocketListener

STPSocketListener::STPSocketListener(STPTransport* transport) : transport_(transport)
{
    if (transport_) transport_->addRef();
    if (IdleNotifier* n = IdleNotifier::get()) n->addSocketListener(this);
}

STPSocketListener::~STPSocketListener()
{
    if (IdleNotifier* n = IdleNotifier::get()) n->removeSocketListener(this);
    if (transport_) transport_->release();
}

bool STPSocketListener::hasSocket()
{
    return transport_ && !transport_->isClosed() && !transport_->isInProcess();
}

int32_t STPSocketListener::getSocket()
{
    return transport_ ? transport_->getSocket() : -1;
}

bool STPSocketListener::wantsRead()
{
    return transport_ && transport_->wantsRead();
}

bool STPSocketListener::wantsWrite()
{
    return transport_ && transport_->hasPendingOutput();
}

bool STPSocketListener::hasPendingWork()
{
    return transport_ &&
           (transport_->hasDeliverableInput() || transport_->isOutputStalled(ut_get_tick_count()));
}

bool STPSocketListener::isClosed()
{
    return !transport_ || transport_->isClosed();
}

void STPSocketListener::readReady()
{
    if (transport_) transport_->handleRead(nullptr);
}

void STPSocketListener::writeReady()
{
    if (transport_) transport_->handleWrite(nullptr);
}

void STPSocketListener::processPendingWork()
{
    if (!transport_) return;
    if (transport_->isOutputStalled(ut_get_tick_count())) {
        // The peer has read nothing for the whole time-out: a response it
        // would never see is not left in a stream it goes on reading.
        const int32_t unsent = transport_->endStalledOutput();
        gen_warning("A link ended: %s (%d bytes unsent, none taken for %d ms).\n",
                    transport_->getEndCause().text, unsent, kSTPOutputStallMs);
        return;
    }
    transport_->processInput(nullptr);
}

void STPSocketListener::closed()
{
    if (IdleNotifier* n = IdleNotifier::get()) n->removeSocketListener(this);
}

// ---------------------------------------------------------------------------
// Select sets

namespace {

// Both starting sizes are powers of two, and doubling keeps them so; the ready map needs this
// because bucket indices are taken as hash & (bucketCount_ - 1).
constexpr uint32_t kInitialArray = 64;
constexpr uint32_t kInitialBuckets = 16;

// Any allocation failure ends the process with exit code 1, so callers never handle a null result.
void* allocOrDie(uint64_t count, uint64_t size)
{
    void* p = gen_alloc_hook(count, size);
    if (!p) gen_fatal_exit(1, "could not allocate memory!");
    return p;
}

}  // namespace

STPSelectSet::STPSelectSet() = default;

STPSelectSet::~STPSelectSet()
{
    // emptyReady moves every live entry onto the free list, so the loop below deletes each entry
    // once; buckets_ is freed only afterwards because emptyReady walks it.
    for (Array& a : arrays_) gen_free_hook(a.sockets);
    emptyReady();
    while (free_) {
        Entry* e = free_;
        free_ = e->next;
        delete e;
    }
    gen_free_hook(buckets_);
}

STPSelectSet& STPSelectSet::global()
{
    // Built on first use and never deleted.
    static STPSelectSet* set = new STPSelectSet();
    return *set;
}

uint64_t STPSelectSet::hashSocket(int32_t socket)
{
    // Sign extension makes -1 all ones in 64 bits rather than 0xFFFFFFFF; only the low bits
    // survive the bucket mask.
    uint64_t x = static_cast<uint64_t>(static_cast<int64_t>(socket));
    x = x + ~(x << 15);
    x = x ^ (x >> 10);
    x = x + (x << 3);
    x = x ^ (x >> 6);
    x = x + ~(x << 11);
    x = x ^ (x >> 16);
    return x;
}

void STPSelectSet::emptyReady()
{
    for (uint32_t b = 0; b < bucketCount_; b++) {
        // Entries go to the free list instead of being deleted, so later waits reuse them without
        // allocating.
        while (Entry* e = buckets_[b]) {
            buckets_[b] = e->next;
            e->next = free_;
            free_ = e;
        }
    }
    entryCount_ = 0;
}

void STPSelectSet::clear()
{
    maxSocketPlusOne_ = 0;
    for (Array& a : arrays_) {
        // Arrays are allocated on the first clear and keep their capacity afterwards, so each
        // later pass only resets the counts.
        if (a.capacity == 0) {
            a.sockets = static_cast<int32_t*>(allocOrDie(kInitialArray, sizeof(int32_t)));
            a.capacity = kInitialArray;
        }
        a.count = 0;
    }
    if (!buckets_) {
        buckets_ = static_cast<Entry**>(allocOrDie(kInitialBuckets, sizeof(Entry*)));
        bucketCount_ = kInitialBuckets;
    }
    // Readiness from the previous wait is dropped, so test reports 0 for every socket until the
    // next wait.
    emptyReady();
}

void STPSelectSet::add(int32_t socket, uint32_t mask)
{
    // Only wait reads this, to tell an empty set from a non-empty one; adding socket 7 makes it 8.
    if (socket + 1 > maxSocketPlusOne_) maxSocketPlusOne_ = socket + 1;
    for (int32_t d = 0; d < 3; d++) {
        if ((mask & (1u << d)) == 0) continue;
        Array& a = arrays_[d];
        // The 65th add to a 64-entry array reallocates it to 128 entries (512 bytes; 4 is the size
        // of an int32_t).
        if (a.count >= a.capacity) {
            const uint32_t capacity = a.capacity ? a.capacity * 2 : kInitialArray;
            auto* grown = static_cast<int32_t*>(gen_realloc_hook(a.sockets, int64_t{capacity} * 4));
            if (!grown) gen_fatal_exit(1, "could not allocate memory!");
            a.sockets = grown;
            a.capacity = capacity;
        }
        a.sockets[a.count++] = socket;
    }
}

void STPSelectSet::rehash(uint32_t buckets)
{
    auto** fresh = static_cast<Entry**>(allocOrDie(buckets, sizeof(Entry*)));
    for (uint32_t b = 0; b < bucketCount_; b++) {
        while (Entry* e = buckets_[b]) {
            buckets_[b] = e->next;
            // Each entry is re-indexed with the new mask. Chains come out reversed, which lookups
            // by equality do not mind.
            const uint64_t i = hashSocket(e->socket) & (buckets - 1);
            e->next = fresh[i];
            fresh[i] = e;
        }
    }
    gen_free_hook(buckets_);
    buckets_ = fresh;
    bucketCount_ = buckets;
}

void STPSelectSet::markReady(int32_t socket, uint32_t mask)
{
    if (!buckets_) {
        buckets_ = static_cast<Entry**>(allocOrDie(kInitialBuckets, sizeof(Entry*)));
        bucketCount_ = kInitialBuckets;
    }
    uint64_t i = hashSocket(socket) & (bucketCount_ - 1);
    for (Entry* e = buckets_[i]; e; e = e->next) {
        // Marks for the same socket merge: marking socket 5 with 1 and then with 2 leaves one
        // entry with mask 3, and entryCount_ is unchanged.
        if (e->socket == socket) {
            e->mask |= mask;
            return;
        }
    }
    // The load factor stays at most one: with 16 buckets, the 17th distinct socket first doubles
    // the table to 32. The index is recomputed because the mask changed.
    if (entryCount_ >= bucketCount_) {
        rehash(bucketCount_ * 2);
        i = hashSocket(socket) & (bucketCount_ - 1);
    }
    Entry* e = free_;
    if (e)
        free_ = e->next;
    else
        e = new Entry();
    e->socket = socket;
    e->mask = mask;
    e->next = buckets_[i];
    buckets_[i] = e;
    entryCount_++;
}

uint32_t STPSelectSet::test(int32_t socket, uint32_t mask) const
{
    // Before any clear or markReady there is no table, so no socket is ready.
    if (!buckets_) return 0;
    const uint64_t i = hashSocket(socket) & (bucketCount_ - 1);
    for (const Entry* e = buckets_[i]; e; e = e->next)
        if (e->socket == socket) return e->mask & mask;
    return 0;
}

int32_t STPSelectSet::wait(int32_t timeoutMs)
{
    // The first wait without a clear still gets its arrays and buckets allocated.
    if (!buckets_) clear();
    if (maxSocketPlusOne_ < 1) {
        // Nothing to wait on: sleep for the time-out (without one, for a
        // long time at a stretch rather than spinning).
        if (timeoutMs < 0) {
            // A negative time-out with nothing to wait on never returns.
            for (;;) pause();
        }
        // 1500 ms gives {1 s, 500000000 ns}. nanosleep writes the remaining time back into ts, so
        // an interrupted sleep resumes only for what is left.
        timespec ts = {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        emptyReady();
        return 0;
    }
    // One poll entry per socket, with the events of every array it is in.
    std::vector<pollfd> fds;
    // Index d matches direction bit 1 << d of add: read, write, exception.
    static const short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
    for (int32_t d = 0; d < 3; d++) {
        for (uint32_t k = 0; k < arrays_[d].count; k++) {
            const int32_t s = arrays_[d].sockets[k];
            bool merged = false;
            // A socket in both the read and write arrays becomes one pollfd with POLLIN|POLLOUT.
            // The search is linear over the entries built so far.
            for (pollfd& p : fds) {
                if (p.fd == s) {
                    p.events = static_cast<short>(p.events | kEvents[d]);
                    merged = true;
                    break;
                }
            }
            if (!merged) fds.push_back({s, kEvents[d], 0});
        }
    }
    const int rc = ut_idle_poll_hook(fds.data(), fds.size(), timeoutMs);
    // errno is kept from the poll so the caller sees its cause after emptyReady.
    const int saved = errno;
    emptyReady();
    if (rc < 1) {
        errno = saved;
        // rc 0 is a time-out; ready readiness was already emptied, so every test returns 0.
        return rc < 0 ? -1 : 0;
    }
    int32_t ready = 0;
    for (const pollfd& p : fds) {
        uint32_t mask = 0;
        // Hang-up and errors count as readable (and writable for a writer),
        // as a select would report them.
        const bool broken = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        // Result bits use the same values as add's mask (1 read, 2 write, 4 exception). A broken
        // socket never counts as an exception.
        if ((p.events & POLLIN) && ((p.revents & POLLIN) || broken)) mask |= 1;
        if ((p.events & POLLOUT) && ((p.revents & POLLOUT) || broken)) mask |= 2;
        if ((p.events & POLLPRI) && (p.revents & POLLPRI)) mask |= 4;
        if (mask) {
            markReady(p.fd, mask);
            // The count is per socket, not per direction: a socket that is both readable and
            // writable counts once.
            ready++;
        }
    }
    return ready;
}

// ---------------------------------------------------------------------------
// serviceFirst

void serviceFirst(int32_t ms, const std::vector<STPTransport*>& transports, STPStatus* status)
{
    STPStatus local;
    // The status is optional; without one, results go to a local that is discarded.
    if (!status) status = &local;
    status->clear();
    int32_t timeout = ms;
    STPSelectSet& set = STPSelectSet::global();
    set.clear();
    for (STPTransport* t : transports) {
        // One transport that is neither connected nor listening aborts the whole pass before any
        // wait. Input that earlier transports already processed stays processed.
        if (!t->isConnected() && !t->isListening()) {
            status->set(1, "[serviceFirst]: not bound and not listening.");
            return;
        }
        if (t->hasDeliverableInput()) {
            t->processInput(nullptr);
            // Buffered work makes the wait a non-blocking poll, so the pass returns promptly with
            // the socket states.
            timeout = 0;
        }
        uint32_t mask = 0;
        if (t->wantsRead()) mask |= 1;
        // A listening transport is never given write interest.
        if (t->isConnected() && t->hasPendingOutput()) mask |= 2;
        const int32_t fd = t->getSocket();
        // A mask of 0 adds no array entry but still raises maxSocketPlusOne, so wait calls poll
        // with no descriptors and sleeps for the time-out.
        if (fd >= 0) set.add(fd, mask);
    }
    const int32_t rc = set.wait(timeout);
    if (rc < 0) {
        // An interrupted wait returns with the status still clear.
        if (errno != EINTR) status->set(1, "[serviceFirst]: select error");
        return;
    }
    if (rc == 0) return;
    for (STPTransport* t : transports) {
        // States are checked again after the wait because the processing above can change them.
        if (!t->isConnected() && !t->isListening()) continue;
        const int32_t fd = t->getSocket();
        if (fd < 0) continue;
        // For each transport, output is written before input is read.
        if (set.test(fd, 2)) t->handleWrite(nullptr);
        if (set.test(fd, 1)) t->handleRead(nullptr);
    }
}
