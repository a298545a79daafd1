// The wire side of an STP connection: status records, packet kinds and
// flags, the socket error texts, and the byte queues that hold outgoing
// packets and cut the incoming byte stream into packets.
//
// A packet on the wire is a header of headerLength bytes (32 to 128, a
// multiple of 4) whose words are little-endian u32 (headerLength,
// bodyLength, sourceRN, destinationRN, sequence, replyTo, kind, messageId,
// flags, transaction, depth; missing words read as 0, extra ones are
// ignored), then bodyLength bytes of body, then 0 to 3 padding bytes so that
// the next packet starts at a multiple of 4 from the start of the stream.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/trace_status.h"

class STPMessage;
class STPTransport;

// The status record of a transport or endpoint operation: a code and a
// constant text (never owned, never formatted). It is what the send
// operations of the endpoints and the transport's own operations fill; a
// failure leaves the transport as a TraceStatus (stpFailure).
struct STPStatus {
    const char* text = "";
    uint32_t code = 0;

    void set(uint32_t c, const char* t)
    {
        code = c;
        text = t ? t : "";
    }
    void clear() { set(0, ""); }
};

enum STPStatusCode : uint32_t {
    STP_STATUS_OK = 0,
    STP_STATUS_CONNECTION_FAILED = 1,  // socket, select or protocol error; connection closed
    STP_STATUS_INVALID_REQUEST = 3,    // wrong state or invalid packet header
    STP_STATUS_PEER_CLOSED = 5,        // the physical connection is down
    STP_STATUS_TIMED_OUT = 7,          // timed out, or the retry handler refused
    STP_STATUS_NOT_SUPPORTED = 8,      // the peer's interface lacks the message
};

// The failure a status record holds, in the failure type of the program:
// the code that its number names, its text, and where in the input it was
// met. Ok for code 0. The one place where a transport's failure is
// converted.
TraceStatus stpFailure(const STPStatus& status, uint64_t offset = TraceStatus::kNoOffset);

enum STPPacketKind : uint32_t {
    STP_KIND_DISCARD = 4,
    STP_KIND_SYNC = 5,
    STP_KIND_CHANNEL = 6,
    STP_KIND_CONTROL = 12,
    STP_KIND_COMMAND = 13,
    STP_KIND_ASCII = 14,
    STP_KIND_BINARY = 15,
    STP_KIND_REPLY = 0xFFFFFFFFu,
};

enum STPPacketFlag : uint32_t {
    STP_FLAG_WANTS_REPLY = 0x1,
    STP_FLAG_ONE_WAY = 0x2,
    STP_FLAG_IN_TRANSACTION_ONLY = 0x4,
    STP_FLAG_ALWAYS_DELIVERABLE = 0x10,
    STP_FLAG_TABLE_ALWAYS = 0x20,
    STP_FLAG_RESTRICT_WAIT = 0x40,
    STP_FLAG_SWAPPED_BODY = 0x200,
};

// Sizes of the byte queues.
constexpr int32_t kSTPQueueSize = 32768;          // initial size of both queues
constexpr int32_t kSTPQueueShrinkSize = 4194432;  // an emptied queue larger than this is cut back to it
constexpr int32_t kSTPReadReserve = 1024;         // free space kept behind the unread input
constexpr int32_t kSTPMaxSend = 1048576;          // at most this much per send
constexpr int32_t kSTPFlushAbove = 65536;         // queued output beyond this is written at once
constexpr int32_t kSTPUnblockBelow = 10485760;    // forwarding resumes below this much queued output
// The event loop reads no more from a connection whose peer leaves more than
// this much output unread (back-pressure: its next requests wait in the
// socket), and reads it again once the output is down to it.
constexpr int32_t kSTPOutputBound = 1048576;
// Output that makes no progress for this long ends its connection.
constexpr int32_t kSTPOutputStallMs = 300000;
// A link that carries many connections (the router link) holds back the
// requests of a connection with more than kSTPOutputBound of its output
// unsent, and goes on reading for the others; it reads no more while its
// whole output passes this, or while the requests it holds pass
// kSTPOutputBound.
constexpr int32_t kSTPSharedOutputBound = 16777216;
constexpr uint32_t kSTPMinHeaderLength = 32;
constexpr uint32_t kSTPMaxHeaderLength = 128;
// The largest packet (header and body) a receiver accepts; a longer one is
// an invalid packet. Far beyond any message of this system: raw trace
// travels in shared memory, not in packets.
constexpr uint32_t kSTPMaxPacketLength = 64u * 1024u * 1024u;
constexpr int32_t kSTPServiceWaitMs = 10000;  // one service pass of a blocking loop

// The text for a socket error code of send or recv, or null for a code
// without one.
const char* stpSocketErrorText(int32_t code);
// The status texts of handleWrite and handleRead for a socket error number
// (the table text behind the operation's prefix, or its default text).
const char* stpWriteErrorText(int32_t code);
const char* stpReadErrorText(int32_t code);

// Socket error numbers come from the platform layer
// (kvt_socket_error_from_errno), which keeps the numbering these texts are
// keyed by.

// The send of handleWrite: kvt_socket_send by default; tests replace it to
// watch the sizes asked for.
using STPSendFn = ssize_t (*)(int32_t fd, const void* bytes, size_t n, int32_t* error);
extern STPSendFn stp_transport_send_hook;

// Closes a socket, shutting both directions down first unless
// skipShutdown. Failures are printed to standard error ("shutdown of socket
// %d failed with error: %d", "close of socket %d failed with error: %d").
// The result of the close (0 or -1).
int32_t closeSocket(int32_t socket, bool skipShutdown);

// The next value of a per-transport sequence counter: incremented, 0
// skipped.
uint32_t stpNextSequence(uint32_t* counter);

// A byte queue: the bytes from start to start + length of its buffer are
// pending (unsent output, or unread input).
class STPByteQueue {
public:
    explicit STPByteQueue(int32_t size);
    ~STPByteQueue();
    STPByteQueue(const STPByteQueue&) = delete;
    STPByteQueue& operator=(const STPByteQueue&) = delete;

    int32_t length() const { return length_; }  // never negative
    int32_t capacity() const { return capacity_; }
    // Offset of the first pending byte in the buffer.
    int32_t start() const { return start_; }
    // The first pending byte.
    const uint8_t* data() const { return buffer_ + start_; }
    // Input only: padding bytes of the last packet cut that have not arrived
    // yet; the next bytes received pay them off before they count.
    int32_t owedPadding() const { return skip_; }

    // Empties the queue (owed padding included) and re-creates the buffer at
    // its initial size.
    void reset();

    // ---- Output ----
    // Removes pending bytes: each run is (offset from the first pending
    // byte, length), in ascending order, not overlapping, inside the
    // pending bytes; the bytes between them move together.
    void removeRuns(const std::vector<std::pair<int32_t, int32_t>>& runs);
    // Appends one packet of n bytes and the padding to a multiple of 4,
    // growing the buffer to length + max(length, space) when needed. False
    // (nothing queued) when the queue would pass 2 GB.
    [[nodiscard]] bool appendPacket(const uint8_t* bytes, uint32_t n);
    // n bytes were sent (or read) from the start; an empty queue starts over
    // at offset 0 and is cut back to kSTPQueueShrinkSize when larger
    // (consume(0) does just that for an empty queue).
    void consume(int32_t n);

    // ---- Input ----
    // Keeps kSTPReadReserve bytes free behind the unread bytes: grows to
    // 2 x length + initialSize and moves the unread bytes to the front.
    void reserveForRead();
    // Where received bytes go, and how many fit.
    uint8_t* freeSpace(int32_t* n);
    // n bytes arrived at freeSpace(); owed padding is dropped first.
    void received(int32_t n);
    // Copies n bytes behind the unread ones (growing the buffer to
    // 2 x length + n + initialSize when they do not fit), as received().
    // False when the queue would pass 2 GB.
    [[nodiscard]] bool appendInput(const uint8_t* bytes, int32_t n);
    // Moves the input past a packet at its start and the packet's padding.
    // Padding that has not arrived yet is kept as owed padding.
    void skipPacket(uint32_t packetLength);

    // The addresses of the four fields an in-process peer reads the output
    // through (start, length, capacity, buffer): a peer built apart from
    // this code shares only these.
    void exposeFields(int32_t** start, int32_t** length, int32_t** capacity, uint8_t*** buffer);

private:
    void replaceBuffer(int64_t newCapacity, int32_t keepFrom, int32_t keepBytes, int32_t newStart);

    int32_t start_ = 0;
    int32_t length_ = 0;
    int32_t skip_ = 0;
    int32_t initialSize_ = 0;
    int32_t capacity_ = 0;
    uint8_t* buffer_ = nullptr;
};

// One packet found at the start of the input.
struct STPPacketView {
    const uint8_t* bytes = nullptr;
    uint32_t headerLength = 0;
    uint32_t bodyLength = 0;
};

enum class STPCut {
    Complete,    // *out describes a whole packet at the start of the input
    Incomplete,  // more bytes are needed
    Invalid,     // the header lengths are not those of a packet
};

// Looks at the start of the input: a whole packet, not yet one, or a
// header that no packet has (headerLength not 32..128 or not a multiple of
// 4, bodyLength negative, or a packet longer than kSTPMaxPacketLength).
STPCut stpCutPacket(const STPByteQueue& in, STPPacketView* out);
// Moves the input past the packet and its padding. Padding that has not
// arrived yet is kept as owed padding.
void stpSkipPacket(STPByteQueue& in, const STPPacketView& packet);

// ---------------------------------------------------------------------------
// Status records and retry handlers

// A retry handler bound to a transport (not referenced; may be null). Its
// wait is one service pass of the transport (10000 ms), or a 50 ms pause
// without one; it refuses further retries once the transport is closed or
// reports an error. Without an explicit time-out code it gives up after the
// default 15000 ms.
class STPRetryHandler : public RetryHandler {
public:
    STPRetryHandler();
    explicit STPRetryHandler(int32_t encodedTimeout);
    explicit STPRetryHandler(STPTransport* transport);
    STPRetryHandler(STPTransport* transport, int32_t encodedTimeout);
    ~STPRetryHandler() override;

    [[nodiscard]] bool retryOp() override;
    void wait() override;

    STPTransport* getTransport() const { return transport_; }
    void setTransport(STPTransport* transport) { transport_ = transport; }

protected:
    STPTransport* transport_ = nullptr;
};

// An STPRetryHandler with a time-out of exactly `ms` milliseconds.
class TimeoutSTPRetryHandler : public STPRetryHandler {
public:
    TimeoutSTPRetryHandler(STPTransport* transport, uint32_t ms);
    ~TimeoutSTPRetryHandler() override;
};

// ---------------------------------------------------------------------------
// Transactions and delivery order (process-wide, shared by every transport)

// The transaction a message belongs to.
struct STPTransactionRecord {
    uint16_t originator = 0;
    uint16_t counter = 0;
    uint16_t depth = 0;
    uint32_t flags = 0;  // header flags of the message that opened it

    uint32_t word() const { return (static_cast<uint32_t>(originator) << 16) | counter; }
};

// The process-wide bookkeeping of delivery: one transaction stack, one
// message depth and the counts of blocking activity, shared by every
// transport of the process.
struct STPDeliveryState {
    STPTransactionRecord defaultRecord;       // current while the stack is empty
    std::vector<STPTransactionRecord> stack;  // top: the current transaction
    uint16_t transactionCounter = 0;          // last counter started; wraps 65535 -> 1
    int32_t messageDepth = 0;                 // inside a message, send, wait or guard
    int32_t blockingSends = 0;                // sendMessage/sendReply calls flushing
    int32_t transactionWaits = 0;             // awaitResponse calls in a 0x40 transaction
};
STPDeliveryState& stpDeliveryState();

// While enabled and at least one transport exists, the process counts as
// inside a message for the guard's lifetime, so that requests bound to a
// transaction are held meanwhile.
class STPMessageDepthGuard {
public:
    explicit STPMessageDepthGuard(bool enabled);
    ~STPMessageDepthGuard();
    STPMessageDepthGuard(const STPMessageDepthGuard&) = delete;
    STPMessageDepthGuard& operator=(const STPMessageDepthGuard&) = delete;

private:
    bool enabled_ = false;
};

// ---------------------------------------------------------------------------
// Routing

// A receiver of packets registered with a transport for (sourceRN,
// destinationRN, kind).
class ResponseListener {
public:
    // True when the listener took the packet; false makes the transport hold
    // it and offer it again later. The message stays the transport's.
    virtual bool deliver(STPMessage* message, bool soleReceiver) = 0;
    // The group name of the listener's endpoint.
    virtual const char* listenerName() = 0;
    // The name of a message of kind 14 or 15, null for other kinds.
    virtual const char* messageName(const STPMessage* message) = 0;
    virtual ~ResponseListener() = default;
};

// Maps a destination RN to the transport that should carry packets for it,
// or null to keep them here.
class STPForwardingResolver {
public:
    virtual ~STPForwardingResolver() = default;
    virtual STPTransport* resolve(uint32_t destinationRN) = 0;
};

// A peer's deliver function (in-process pairs): makes the peer read now.
using STPDeliverFunction = void (*)(uint32_t cookie);

// In-process pairs: two transports of one process that read each other's
// output queue (defined with the in-process pair code).
bool createInProcessPair(STPTransport** first, STPTransport** second);
bool linkInProcessPair(STPTransport* first, STPTransport* second);
bool attachInProcessPeer(STPTransport* transport, bool unused, int32_t* peerStart, int32_t* peerLength,
                         int32_t* peerCapacity, uint8_t** peerBuffer, STPDeliverFunction deliver,
                         uint32_t cookie);
void getInProcessChannel(STPTransport* transport, int32_t** start, int32_t** length, int32_t** capacity,
                         uint8_t*** buffer);
bool findInProcessDeliverer(STPTransport* transport, STPDeliverFunction* deliver, uint32_t* cookie);
void deliverById(uint32_t id);

// ---------------------------------------------------------------------------
// The transport

// One STP connection: a socket (or an in-process peer), an output byte
// queue, an input byte buffer cut into packets, and the routing of those
// packets to listeners and waiters. Reference-counted: created with one
// reference held by its creator; the release that drops the count below 1
// destroys it. Single-threaded and re-entrant: blocking operations run
// service passes which may dispatch other messages on the same stack.
class STPTransport {
public:
    explicit STPTransport(int32_t queueSize = kSTPQueueSize);
    STPTransport(const STPTransport&) = delete;
    STPTransport& operator=(const STPTransport&) = delete;

    // ---- References ----
    void addRef();
    void release();
    int32_t getRefCount() const { return refCount_; }

    // ---- State ----
    void close(STPStatus* status);
    bool isConnected() const { return connected_; }
    bool isListening() const { return listening_; }
    bool isClosed() const { return !connected_ && !listening_; }
    int32_t getSocket() const;
    STPStatus* getStatus() { return &status_; }
    // Why the last connection ended when the socket or the peer ended it (a
    // read or write error, the peer's close, a packet that cannot be one):
    // that status, which later calls on the closed transport overwrite in
    // getStatus(). Code 0 while connected, and after a close from this side.
    const STPStatus& getEndCause() const { return endCause_; }
    // The same end as the program reports it: its code and text, and when
    // the peer closed inside a packet, the bytes of that packet that had
    // arrived as its offset. Ok while connected.
    TraceStatus endStatus() const
    {
        return stpFailure(endCause_, endCauseUnfinished_ > 0 ? static_cast<uint64_t>(endCauseUnfinished_)
                                                             : TraceStatus::kNoOffset);
    }
    void serviceOnce(int32_t ms, STPStatus* status);
    void setNoShutdownOnClose() { noShutdownOnClose_ = true; }
    uint32_t getId() const { return id_; }

    // ---- Byte queues and packets ----
    // Stamps the next sequence number into the message (message->sequence)
    // and queues its bytes; fails (status 3) for a message of kind 0.
    TraceStatus enqueueMessage(STPMessage* message);
    bool hasPendingOutput() const;
    // Queued output has not moved for kSTPOutputStallMs milliseconds up to
    // the tick now (the loop's tick, ut_get_tick_count).
    bool isOutputStalled(int64_t now) const;
    // Ends a connection whose output stalled: closed with status 7
    // "[sendMessage]: reached timeout while waiting to send message" as its
    // end cause. The number of bytes that were still unsent.
    int32_t endStalledOutput();
    void handleWrite(STPStatus* status);
    void handleRead(STPStatus* status);
    void processInput(STPStatus* status);
    bool wantsRead() const;
    bool hasDeliverableInput();
    // A link that carries many connections, each a pair of RNs: a
    // connection whose unsent output passes kSTPOutputBound has its next
    // requests held (in order) until it is back under it, while the link
    // goes on being read for the others (see kSTPSharedOutputBound).
    void setCarriesManyConnections(bool on);
    // Bytes of whole packets from sourceRN to destinationRN still queued
    // (a packet partly written counts until its last byte has gone).
    int64_t queuedFor(uint32_t sourceRN, uint32_t destinationRN) const;
    // A connection has ended: removes its queued packets from sourceRN to
    // destinationRN that have not begun to go out (one partly written stays,
    // so that the stream goes on with whole packets), and deletes the
    // requests from destinationRN to sourceRN held for its output. Its
    // entry goes as forgetConnection says. The bytes removed.
    int32_t discardQueued(uint32_t sourceRN, uint32_t destinationRN);
    // A connection has ended with its output left to go: its entry (the
    // count of its queued bytes) goes at once when nothing of it is queued,
    // else once its last queued byte has gone. A link serves connection
    // after connection: only the live ones keep an entry.
    void forgetConnection(uint32_t sourceRN, uint32_t destinationRN);
    // The link keeps an entry for the connection from sourceRN to
    // destinationRN (it has queued a packet and has not been forgotten).
    bool tracksConnection(uint32_t sourceRN, uint32_t destinationRN) const
    {
        return queuedByPair_.count(RNPair(sourceRN, destinationRN)) != 0;
    }
    // Requests held because their connection's output is over the bound.
    size_t heldForOutputCount() const { return outputHeld_.size(); }
    // Kind and message id of the last packet queued; false when none was.
    bool getLastQueued(uint32_t* kind, uint32_t* messageId) const;

    // ---- Opening connections (defined with the socket functions) ----
    void connect(const char* host, uint16_t port, STPStatus* status);
    void listen(uint16_t port, RetryHandler* retry, STPStatus* status);
    void startListenOnFD(int32_t listenSocket, STPStatus* status);
    void listenOnFD(int32_t listenSocket, bool closeAfterAccept, RetryHandler* retry, STPStatus* status);
    bool tryAccept(bool closeAfterAccept, STPStatus* status);
    void listenAndServe(uint16_t port, STPStatus* status);
    // Adopts a connected (non-blocking) socket.
    void bindFD(int32_t socket, STPStatus* status);
    const char* getPeerAddress(bool useCached);
    const char* getPeerHostName(bool useCached);
    const char* getLocalAddress(bool useCached);

    // ---- Routing, sending and waiting ----
    void addListener(uint32_t sourceRN, uint32_t destinationRN, ResponseListener* listener, uint32_t kind);
    void removeListener(ResponseListener* listener);
    // A request or event in the current transaction, or in a new one; owned
    // by the caller.
    STPMessage* newMessage(uint32_t sourceRN, uint32_t destinationRN, uint32_t kind, uint32_t messageId,
                           uint32_t flags);
    STPMessage* newBinaryMessage(uint32_t sourceRN, uint32_t destinationRN, uint32_t kind, uint32_t messageId,
                                 uint32_t flags);
    // A reply in the current transaction (kind and messageId 0xFFFFFFFF).
    STPMessage* newReply(uint32_t sourceRN, uint32_t destinationRN, uint32_t replyTo, uint32_t flags);
    // Queues the message and blocks until its bytes are written; the caller
    // keeps the message, which carries its sequence. Ok, or why it was not
    // sent (the same failure as the status record).
    TraceStatus sendMessage(STPMessage* message, RetryHandler* retry, STPStatus* status);
    // Queues the message and makes at most maxAttempts writes; ok, or why
    // it could not be queued or written.
    TraceStatus sendReply(STPMessage* message, int32_t maxAttempts, STPStatus* status);
    // Waits for the reply to the request with this sequence; the reply
    // (deleted by the caller) or null with the status set. Always closes the
    // transaction and depth that sendMessage opened for the request.
    STPMessage* awaitResponse(uint32_t sequence, RetryHandler* retry, RetryCondition* condition,
                              STPStatus* status);
    void awaitSync(uint32_t sourceRN, uint32_t destinationRN, RetryHandler* retry, STPStatus* status);
    // Routes the first unclaimed packet with this key again; false when none.
    bool takeUnclaimedRequest(uint32_t sourceRN, uint32_t destinationRN, uint32_t kind);
    void setForwardingResolver(STPForwardingResolver* resolver) { forwardingResolver_ = resolver; }

    // ---- Transactions and delivery order ----
    static void setOriginatorId(uint16_t id);
    static STPTransactionRecord currentTransaction();
    static STPTransactionRecord currentOrNewTransaction();
    static void pushTransaction(uint32_t word, uint16_t depth, uint32_t flags);
    static void popTransaction();
    static void incrementMessageDepth();
    static void decrementMessageDepth();
    static int32_t getMessageDepth();
    static bool isInsideMessage();
    // May this received message be dispatched now?
    bool canDeliver(const STPMessage* message) const;
    bool hasHeldRequests() const { return !heldRequests_.empty(); }

    // ---- In-process pairs ----
    bool isInProcess() const { return inProcess_; }
    // Registry look-up by transport id (remembers the last hit).
    static STPTransport* findTransportById(uint32_t id);

    // The live transports, oldest first.
    static const std::vector<STPTransport*>& liveTransports();

protected:
    virtual ~STPTransport();

private:
    friend bool linkInProcessPair(STPTransport* first, STPTransport* second);
    friend bool attachInProcessPeer(STPTransport* transport, bool unused, int32_t* peerStart,
                                    int32_t* peerLength, int32_t* peerCapacity, uint8_t** peerBuffer,
                                    STPDeliverFunction deliver, uint32_t cookie);
    friend void getInProcessChannel(STPTransport* transport, int32_t** start, int32_t** length,
                                    int32_t** capacity, uint8_t*** buffer);
    friend bool findInProcessDeliverer(STPTransport* transport, STPDeliverFunction* deliver,
                                       uint32_t* cookie);
    friend struct STPTransportTestAccess;

    using ListenerKey = std::tuple<uint32_t, uint32_t, uint32_t>;

    void reinitialize();
    void failSocket(uint32_t code, const char* text);
    void routePacket(STPMessage* message);
    void routeToListeners(STPMessage* message);
    bool holdForOutput(STPMessage* message);
    void releaseHeldForOutput();
    bool hasReleasableHeldForOutput() const;
    void noteQueued(uint32_t sourceRN, uint32_t destinationRN, int32_t length);
    void noteSent(int32_t n);
    int64_t& queuedEntry(const std::pair<uint32_t, uint32_t>& pair);
    void eraseQueuedEntry(std::map<std::pair<uint32_t, uint32_t>, int64_t>::iterator entry);
    void forgetQueuedPackets();
    void forwardPacket(STPTransport* target, const uint8_t* bytes, uint32_t n);
    void offerHeldRequests();
    void unblockForwarding();
    bool pullInProcessInput();
    STPMessage* takeResponse(uint32_t sequence);
    void copyStatus(STPStatus* status) const;

    bool dying_ = false;
    int32_t refCount_ = 1;
    STPStatus status_;
    STPStatus endCause_;
    int32_t endCauseUnfinished_ = 0;
    uint32_t sequenceCounter_ = 1;
    uint32_t id_ = 0;

    bool listening_ = false;
    int32_t listenSocket_ = -1;
    bool acceptPending_ = false;
    bool connected_ = false;
    int32_t socket_ = -1;
    bool noShutdownOnClose_ = false;
    char peerAddress_[1024] = {};
    char peerHostName_[1024] = {};
    char localAddress_[1024] = {};

    bool anyQueued_ = false;
    uint32_t lastQueuedKind_ = 0;
    uint32_t lastQueuedMessageId_ = 0;

    STPByteQueue output_;
    int64_t outputMovedAt_ = 0;  // tick: queued output began or last moved
    // The packets of output_ in order, and their bytes per (sourceRN,
    // destinationRN): kept for socket links of many connections only (a
    // direct link's close discards its whole queue; an in-process peer
    // takes the bytes itself).
    struct QueuedPacket {
        uint32_t sourceRN = 0;
        uint32_t destinationRN = 0;
        int32_t length = 0;  // with its padding
    };
    using RNPair = std::pair<uint32_t, uint32_t>;
    std::deque<QueuedPacket> outputPackets_;
    int32_t frontSent_ = 0;  // bytes of the first packet already written
    std::map<RNPair, int64_t> queuedByPair_;
    std::map<RNPair, int64_t>::iterator lastQueuedEntry_;
    bool lastQueuedEntryValid_ = false;
    // Ended connections whose entry goes once their last queued byte has.
    std::set<RNPair> endedPairs_;
    bool carriesMany_ = false;
    // Requests held for their connection's output, in arrival order, with
    // their count per (sourceRN, destinationRN) and their bytes.
    std::deque<STPMessage*> outputHeld_;
    std::map<RNPair, int32_t> outputHeldByPair_;
    int64_t outputHeldBytes_ = 0;
    bool releasingHeld_ = false;
    uint32_t heldGeneration_ = 0;  // changes when held requests are removed
    STPByteQueue input_;
    bool inputIncomplete_ = false;

    std::deque<STPMessage*> responseQueue_;
    std::deque<STPMessage*> unclaimedRequests_;
    std::deque<STPMessage*> heldRequests_;
    std::multiset<uint32_t> awaitedSequences_;
    std::map<ListenerKey, std::vector<ResponseListener*>> listeners_;
    // The keys each listener is registered under, so that removing one (a
    // link of many connections has four per connection) touches only its
    // own keys.
    std::map<ResponseListener*, std::set<ListenerKey>> listenerKeys_;
    std::deque<std::pair<uint32_t, uint32_t>> syncTokens_;
    STPForwardingResolver* forwardingResolver_ = nullptr;

    bool inProcess_ = false;
    int32_t* peerOutputStart_ = nullptr;
    int32_t* peerOutputLength_ = nullptr;
    int32_t* peerOutputCapacity_ = nullptr;
    uint8_t** peerOutputBuffer_ = nullptr;
    STPDeliverFunction deliverFunction_ = nullptr;
    uint32_t deliverCookie_ = 0;

    std::set<STPTransport*> forwardingBlockedBy_;
    std::set<STPTransport*> forwardingBlocking_;
};
