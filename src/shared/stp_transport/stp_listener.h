// The transport in the event loop: an STPSocketListener answers the
// IdleNotifier's questions (socket, read and write interest, buffered work)
// from its transport and forwards the loop's readiness calls to it. Also a
// service pass over several transports at once (serviceFirst) with the
// growable socket sets it waits on.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/stp_transport/stp_transport.h"

// Holds a reference on its transport from construction to destruction and
// is registered with the global IdleNotifier (when there is one) until it
// is destroyed or its transport closes.
class STPSocketListener : public SocketListener {
public:
    explicit STPSocketListener(STPTransport* transport);
    ~STPSocketListener() override;
    STPSocketListener(const STPSocketListener&) = delete;
    STPSocketListener& operator=(const STPSocketListener&) = delete;

    // No real socket for a closed or in-process transport: the loop then
    // treats read and write interest as readiness at once.
    bool hasSocket() override;
    int32_t getSocket() override;
    bool wantsRead() override;
    bool wantsWrite() override;
    bool hasPendingWork() override;
    bool isClosed() override;
    void readReady() override;
    void writeReady() override;
    void processPendingWork() override;
    // The transport closed: leaves the loop; the owner still deletes the
    // listener (which keeps the transport referenced until then).
    void closed() override;

    STPTransport* getTransport() const { return transport_; }

private:
    STPTransport* transport_ = nullptr;
};

// The socket sets of serviceFirst: per direction (1 read, 2 write, 4
// exception) an array of sockets that starts at 64 entries and doubles,
// and after a wait a map from socket to its readiness mask (a chained hash
// table of 16 buckets that doubles when full). The wait is one poll().
class STPSelectSet {
public:
    STPSelectSet();
    ~STPSelectSet();
    STPSelectSet(const STPSelectSet&) = delete;
    STPSelectSet& operator=(const STPSelectSet&) = delete;

    void clear();
    // Appends the socket to the array of each bit of mask (no duplicate
    // check); raises maxSocketPlusOne.
    void add(int32_t socket, uint32_t mask);
    // Waits up to timeoutMs (negative: without end) for readiness; with no
    // socket added it only sleeps. The number of ready sockets, 0 on
    // time-out, -1 on failure (errno set).
    int32_t wait(int32_t timeoutMs);
    // mask AND the socket's readiness after the last wait.
    uint32_t test(int32_t socket, uint32_t mask) const;

    int32_t getMaxSocketPlusOne() const { return maxSocketPlusOne_; }
    uint32_t arrayCapacity(int32_t direction) const { return arrays_[direction].capacity; }
    uint32_t arrayCount(int32_t direction) const { return arrays_[direction].count; }
    uint32_t readyBuckets() const { return bucketCount_; }
    uint32_t readyEntries() const { return entryCount_; }
    // The ready map's insertion (tests): ORs mask into the socket's entry.
    void markReady(int32_t socket, uint32_t mask);

    // Thomas Wang's 64-bit integer mix of the sign-extended socket.
    static uint64_t hashSocket(int32_t socket);
    // The process-wide set of serviceFirst.
    static STPSelectSet& global();

private:
    struct Array {
        uint32_t capacity = 0;
        uint32_t count = 0;
        int32_t* sockets = nullptr;
    };
    struct Entry {
        int32_t socket = 0;
        uint32_t mask = 0;
        Entry* next = nullptr;
    };

    void emptyReady();
    void rehash(uint32_t buckets);

    int32_t maxSocketPlusOne_ = 0;
    Array arrays_[3];
    Entry** buckets_ = nullptr;
    uint32_t bucketCount_ = 0;
    uint32_t entryCount_ = 0;
    Entry* free_ = nullptr;
};

// One service pass over all the transports: work already buffered is
// processed first (and the wait does not sleep), then one wait for the
// sockets; writable ones are written, then readable ones read.
void serviceFirst(int32_t ms, const std::vector<STPTransport*>& transports, STPStatus* status);
