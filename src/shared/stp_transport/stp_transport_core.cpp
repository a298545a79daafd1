// The transport object: references, the registry of transports, closing,
// writing and reading the byte queues, cutting packets and one service
// pass.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/platform/platform_socket.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

// Keeps a process-wide registry of transports by id and a live list. Each constructor adds its
// transport to both, and the last destructor frees both. Lifetime is reference-counted through
// addRef and release, and ScopedRef pins a transport while handlers run. Messages go into the
// output_ byte queue as whole packets and are written through stp_transport_send_hook; on a link
// that carries many connections, each queued packet is also counted under its (source,
// destination) pair. Input arrives from a socket or from an in-process peer's buffer, is cut into
// packets, and each packet is either forwarded to another transport or routed as a message.
// serviceOnce runs one pass of delivery, a poll, then writing and reading.
STPSendFn stp_transport_send_hook = kvt_socket_send;

namespace {

// The registry of transports by id, with the last look-up remembered.
struct Registry {
    // Filled by the constructor and erased by the destructor; the destructor of the last
    // registered transport deletes the whole Registry.
    std::map<uint32_t, STPTransport*> byId;
    // The one-entry cache of findTransportById. The destructor resets it to all-ones and null when
    // the cached transport goes, so a destroyed transport is not handed out from it.
    uint32_t lastId = static_cast<uint32_t>(-1);
    STPTransport* lastTransport = nullptr;
};

// Created by the first constructor and deleted by the destructor that empties byId.
Registry* registry = nullptr;
// Pre-incremented by the constructor, so the first transport gets id 1.
uint32_t transportIdCounter = 0;
std::vector<STPTransport*>* liveList = nullptr;

// Holds one reference for a scope, so that a handler that releases the last
// other reference cannot destroy the transport under the running loop.
class ScopedRef {
public:
    // With on false, nothing is held and the destructor does nothing.
    ScopedRef(STPTransport* t, bool on) : t_(on ? t : nullptr)
    {
        if (t_) t_->addRef();
    }
    ~ScopedRef()
    {
        if (t_) t_->release();
    }
    ScopedRef(const ScopedRef&) = delete;
    ScopedRef& operator=(const ScopedRef&) = delete;

private:
    STPTransport* t_;
};

// The swap empties the caller's list before any delete runs, so the list never holds a freed
// pointer during the loop.
void deleteAll(std::deque<STPMessage*>& list)
{
    std::deque<STPMessage*> doomed;
    doomed.swap(list);
    for (STPMessage* m : doomed) delete m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and references

STPTransport::STPTransport(int32_t queueSize) : output_(queueSize), input_(queueSize)
{
    // Both globals are created lazily here and freed when the last transport is destroyed.
    if (!registry) registry = new Registry;
    id_ = ++transportIdCounter;
    registry->byId[id_] = this;
    if (!liveList) liveList = new std::vector<STPTransport*>;
    liveList->push_back(this);
}

STPTransport::~STPTransport()
{
    // Runs first, while the registry entry and the forwarding links still exist, so reinitialize
    // can unlink this transport from the others.
    close(nullptr);
    GEN_ASSERT(forwardingBlocking_.empty(), "%s in %s", "_forwarding_blocking_set->empty()", "stp_transport");
    GEN_ASSERT(forwardingBlockedBy_.empty(), "%s in %s", "_forwarding_blocked_by_set->empty()",
               "stp_transport");
    if (registry) {
        registry->byId.erase(id_);
        if (registry->lastTransport == this) {
            registry->lastTransport = nullptr;
            registry->lastId = static_cast<uint32_t>(-1);
        }
        // With no transport left, the shared delivery stack is cleared and its memory returned as
        // well.
        if (registry->byId.empty()) {
            delete registry;
            registry = nullptr;
            STPDeliveryState& st = stpDeliveryState();
            st.stack.clear();
            st.stack.shrink_to_fit();
        }
    }
    // The messages in these lists belong to the transport and are deleted with it.
    deleteAll(responseQueue_);
    deleteAll(unclaimedRequests_);
    deleteAll(heldRequests_);
    deleteAll(outputHeld_);
    if (liveList) {
        liveList->erase(std::remove(liveList->begin(), liveList->end(), this), liveList->end());
        if (liveList->empty()) {
            delete liveList;
            liveList = nullptr;
        }
    }
}

void STPTransport::addRef()
{
    // Once dying_ is set, references are no longer counted.
    if (!dying_) ++refCount_;
}

void STPTransport::release()
{
    if (dying_) return;
    // dying_ is set before the delete, so any addRef or release reached during the destructor
    // returns early instead of deleting again.
    if (--refCount_ < 1) {
        dying_ = true;
        delete this;
    }
}

const std::vector<STPTransport*>& STPTransport::liveTransports()
{
    static const std::vector<STPTransport*> none;
    // With no transport alive, callers get an empty static vector rather than a null list.
    return liveList ? *liveList : none;
}

STPTransport* STPTransport::findTransportById(uint32_t id)
{
    if (!registry) return nullptr;
    // A repeated look-up of the same id skips the map search.
    if (id == registry->lastId && registry->lastTransport) return registry->lastTransport;
    auto it = registry->byId.find(id);
    if (it == registry->byId.end()) return nullptr;
    registry->lastId = id;
    registry->lastTransport = it->second;
    return it->second;
}

// ---------------------------------------------------------------------------
// State

void STPTransport::copyStatus(STPStatus* status) const
{
    // Nothing is copied when the caller passes the transport's own record.
    if (status && status != &status_) *status = status_;
}

int32_t STPTransport::getSocket() const
{
    // A connected socket wins over the listening one; the result is -1 when neither applies.
    if (connected_) return socket_;
    if (listening_) return listenSocket_;
    return -1;
}

bool STPTransport::getLastQueued(uint32_t* kind, uint32_t* messageId) const
{
    if (kind) *kind = lastQueuedKind_;
    if (messageId) *messageId = lastQueuedMessageId_;
    // anyQueued_ is set by each successful enqueueMessage.
    return anyQueued_;
}

int32_t closeSocket(int32_t socket, bool skipShutdown)
{
    // A failed shutdown on a connection that is already down or reset is expected, so those errors
    // are not reported; close still runs in every case.
    if (!skipShutdown && ::shutdown(socket, SHUT_RDWR) != 0) {
        const int32_t error = kvt_socket_last_error();
        if (error != KVT_WSAENOTCONN && error != KVT_WSAECONNRESET && error != KVT_WSAECONNABORTED &&
            error != KVT_WSAENETRESET && error != KVT_WSAEINVAL)
            (void)gen_eprintf("%s: shutdown of socket %d failed with error: %d\n", gen_progname_hook(),
                              socket, error);
    }
    const int32_t result = ::close(socket);
    // A close failure is reported and also returned, unlike a shutdown failure.
    if (result != 0)
        (void)gen_eprintf("%s: close of socket %d failed with error: %d\n", gen_progname_hook(), socket,
                          kvt_socket_last_error());
    return result;
}

void STPTransport::close(STPStatus* status)
{
    status_.clear();
    if (connected_) {
        // An in-process transport has no socket of its own to close.
        if (!inProcess_) {
            if (noShutdownOnClose_)
                (void)::close(socket_);
            else
                (void)closeSocket(socket_, false);
        }
        reinitialize();
    }
    copyStatus(status);
}

void STPTransport::reinitialize()
{
    output_.reset();
    forgetQueuedPackets();
    // Requests held for output that can no longer go are owed nothing.
    ++heldGeneration_;
    deleteAll(outputHeld_);
    outputHeldByPair_.clear();
    outputHeldBytes_ = 0;
    input_.reset();
    inputIncomplete_ = false;
    deleteAll(responseQueue_);
    awaitedSequences_.clear();
    // Sequence numbers restart at 1 for the next connection.
    sequenceCounter_ = 1;
    socket_ = -1;
    connected_ = false;
    peerAddress_[0] = '\0';
    peerHostName_[0] = '\0';
    localAddress_[0] = '\0';
    // Both directions are unlinked, so no other transport keeps a pointer to this one in its
    // forwarding sets.
    for (STPTransport* t : forwardingBlocking_) t->forwardingBlockedBy_.erase(this);
    for (STPTransport* t : forwardingBlockedBy_) t->forwardingBlocking_.erase(this);
    forwardingBlocking_.clear();
    forwardingBlockedBy_.clear();
}

void STPTransport::failSocket(uint32_t code, const char* text)
{
    // Bytes still buffered when the peer closes are part of a packet that
    // never finished.
    const int32_t unfinished = connected_ && code == STP_STATUS_PEER_CLOSED ? input_.length() : 0;
    // unfinished is measured before this call because close resets input_. For example, 10 bytes
    // left of a 40-byte packet give 10.
    close(nullptr);
    // Set after close, which clears status_. endCause_ survives later close calls until bindFD
    // clears it.
    status_.set(code, text);
    endCause_.set(code, text);
    endCauseUnfinished_ = unfinished;
}

void STPTransport::bindFD(int32_t socket, STPStatus* status)
{
    status_.clear();
    // Binding is refused while connected or listening; otherwise the transport adopts the
    // descriptor and forgets the previous end cause.
    if (connected_)
        status_.set(STP_STATUS_INVALID_REQUEST, "[bindFD]: Already bound");
    else if (listening_)
        status_.set(STP_STATUS_INVALID_REQUEST, "[bindFD]: Already listening");
    else {
        socket_ = socket;
        connected_ = true;
        endCause_.clear();
        endCauseUnfinished_ = 0;
    }
    copyStatus(status);
}

// ---------------------------------------------------------------------------
// Byte queues

TraceStatus STPTransport::enqueueMessage(STPMessage* message)
{
    // A kind of 0 is rejected before any sequence number is used up.
    if (!message || message->kind == 0) {
        status_.set(STP_STATUS_INVALID_REQUEST, "[enqueueMessage]: invalid message header");
        return stpFailure(status_);
    }
    const uint32_t seq = stpNextSequence(&sequenceCounter_);
    message->finishHeader(seq);
    uint32_t h = 0;
    uint32_t b = 0;
    const uint8_t* raw = message->getRaw(&h, &b);
    // The stall clock starts when output goes from empty to non-empty, and handleWrite restarts it
    // whenever bytes move.
    if (output_.length() == 0) outputMovedAt_ = ut_get_tick_count();
    const int32_t before = output_.length();
    if (!output_.appendPacket(raw, h + b)) {
        status_.set(STP_STATUS_INVALID_REQUEST, "[enqueueMessage]: invalid message header");
        return stpFailure(status_);
    }
    // Only the bytes this append actually added to output_ are counted for the pair.
    noteQueued(message->sourceRN, message->destinationRN, output_.length() - before);
    anyQueued_ = true;
    lastQueuedKind_ = message->kind;
    lastQueuedMessageId_ = message->messageId;
    // Large queues are flushed at once instead of waiting for the next poll.
    if (hasPendingOutput() && output_.length() > kSTPFlushAbove) handleWrite(nullptr);
    return TraceStatus::ok();
}

bool STPTransport::hasPendingOutput() const
{
    return !inProcess_ && connected_ && output_.length() >= 1;
}

void STPTransport::unblockForwarding()
{
    // Blocked transports are released only once output drops below kSTPUnblockBelow.
    if (output_.length() >= kSTPUnblockBelow || forwardingBlocking_.empty()) return;
    for (STPTransport* t : forwardingBlocking_) t->forwardingBlockedBy_.erase(this);
    forwardingBlocking_.clear();
}

void STPTransport::handleWrite(STPStatus* status)
{
    if (connected_ && !inProcess_ && output_.length() >= 1) {
        // At most kSTPMaxSend bytes go per call; with 10 bytes queued and a larger limit, n is 10.
        const int32_t n = std::min(output_.length(), kSTPMaxSend);
        int32_t error = 0;
        const ssize_t sent = stp_transport_send_hook(socket_, output_.data(), static_cast<size_t>(n), &error);
        if (sent < 0) {
            // A would-block leaves output_ untouched for a later pass.
            if (error != KVT_WSAEWOULDBLOCK)
                failSocket(STP_STATUS_CONNECTION_FAILED, stpWriteErrorText(error));
        } else if (sent == 0) {
            failSocket(STP_STATUS_PEER_CLOSED, "[handleWrite]: peer has closed connection");
        } else {
            // Caps the count at n in case the hook reports more than it was given.
            const auto taken = static_cast<int32_t>(std::min<ssize_t>(sent, n));
            output_.consume(taken);
            noteSent(taken);
            outputMovedAt_ = ut_get_tick_count();
            status_.clear();
        }
    }
    // Runs even when nothing was written, so a queue drained elsewhere still frees blocked
    // transports.
    unblockForwarding();
    copyStatus(status);
}

void STPTransport::setCarriesManyConnections(bool on)
{
    if (on == carriesMany_) return;
    carriesMany_ = on;
    // Switching modes either way drops all per-pair accounting.
    forgetQueuedPackets();
    // Output already queued belongs to no connection the list knows of: it
    // counts under a pair of its own, gone once that output has.
    if (on && !inProcess_ && output_.length() > 0) {
        // All-ones in both fields stands for no real connection. The pair is marked ended so that
        // noteSent erases it once those bytes are sent.
        const RNPair none(~0u, ~0u);
        outputPackets_.push_back(QueuedPacket{none.first, none.second, output_.length()});
        queuedByPair_[none] = output_.length();
        endedPairs_.insert(none);
    }
}

void STPTransport::noteQueued(uint32_t sourceRN, uint32_t destinationRN, int32_t length)
{
    // Counting is done only for socket links carrying many connections, and only for a positive
    // length.
    if (!carriesMany_ || inProcess_ || length <= 0) return;
    outputPackets_.push_back(QueuedPacket{sourceRN, destinationRN, length});
    queuedEntry(RNPair(sourceRN, destinationRN)) += length;
}

int64_t& STPTransport::queuedEntry(const RNPair& pair)
{
    // Packets come and go in runs of one connection: the last entry is
    // looked at first. A live connection's entry stays (at 0) until the
    // connection ends, so the remembered one mostly stays valid.
    if (!lastQueuedEntryValid_ || lastQueuedEntry_->first != pair) {
        // try_emplace returns the existing entry if there is one, or adds a zero entry.
        lastQueuedEntry_ = queuedByPair_.try_emplace(pair, 0).first;
        lastQueuedEntryValid_ = true;
    }
    return lastQueuedEntry_->second;
}

void STPTransport::noteSent(int32_t n)
{
    if (outputPackets_.empty()) return;
    // frontSent_ is how far into the front packet writing has reached. For example, with packets
    // of 40 and 60 and 50 bytes sent, the first is popped, frontSent_ becomes 10, and the second
    // stays.
    frontSent_ += n;
    while (!outputPackets_.empty() && frontSent_ >= outputPackets_.front().length) {
        const QueuedPacket& p = outputPackets_.front();
        frontSent_ -= p.length;
        const RNPair pair(p.sourceRN, p.destinationRN);
        // The entry of a pair still live is kept at zero; only an ended pair's entry is erased.
        if ((queuedEntry(pair) -= p.length) <= 0 && !endedPairs_.empty() && endedPairs_.count(pair))
            eraseQueuedEntry(lastQueuedEntry_);
        outputPackets_.pop_front();
    }
    if (outputPackets_.empty()) frontSent_ = 0;
}

void STPTransport::eraseQueuedEntry(std::map<RNPair, int64_t>::iterator entry)
{
    // The cached iterator is dropped before the erase would leave it dangling.
    if (lastQueuedEntryValid_ && lastQueuedEntry_ == entry) lastQueuedEntryValid_ = false;
    endedPairs_.erase(entry->first);
    queuedByPair_.erase(entry);
}

void STPTransport::forgetQueuedPackets()
{
    outputPackets_.clear();
    queuedByPair_.clear();
    endedPairs_.clear();
    lastQueuedEntryValid_ = false;
    frontSent_ = 0;
}

void STPTransport::forgetConnection(uint32_t sourceRN, uint32_t destinationRN)
{
    auto it = queuedByPair_.find(RNPair(sourceRN, destinationRN));
    if (it == queuedByPair_.end()) return;
    // A pair with bytes still queued is only marked ended, and noteSent erases it later; one with
    // nothing queued is erased now.
    if (it->second > 0)
        endedPairs_.insert(it->first);
    else
        eraseQueuedEntry(it);
}

int64_t STPTransport::queuedFor(uint32_t sourceRN, uint32_t destinationRN) const
{
    auto it = queuedByPair_.find(RNPair(sourceRN, destinationRN));
    return it == queuedByPair_.end() ? 0 : it->second;
}

// Returns the number of unsent bytes removed for the pair. Requests that came in on the reverse
// pair and were held for output are deleted first.
int32_t STPTransport::discardQueued(uint32_t sourceRN, uint32_t destinationRN)
{
    // Requests of the ended connection that were held for its output.
    const RNPair incoming(destinationRN, sourceRN);
    if (outputHeldByPair_.count(incoming)) {
        std::deque<STPMessage*> kept;
        for (STPMessage* m : outputHeld_) {
            if (RNPair(m->sourceRN, m->destinationRN) == incoming) {
                outputHeldBytes_ -= m->headerLength + m->bodyLength;
                delete m;
            } else {
                kept.push_back(m);
            }
        }
        outputHeld_.swap(kept);
        outputHeldByPair_.erase(incoming);
        // Bumped because outputHeld_ changed.
        ++heldGeneration_;
    }
    // With nothing queued, only the entry is forgotten.
    if (queuedFor(sourceRN, destinationRN) <= 0) {
        forgetConnection(sourceRN, destinationRN);
        return 0;
    }
    // The packets' offsets from the first unsent byte; the first packet
    // starts frontSent_ bytes before it.
    std::vector<std::pair<int32_t, int32_t>> runs;
    std::deque<QueuedPacket> kept;
    // For example, with frontSent_ at 10 and packets of 40 and 30, the first starts at -10 and is
    // kept because it is partly written; the second starts at 30.
    int32_t offset = -frontSent_;
    int32_t removed = 0;
    for (const QueuedPacket& p : outputPackets_) {
        const bool begun = offset < 0;
        if (!begun && p.sourceRN == sourceRN && p.destinationRN == destinationRN) {
            // Adjacent packets of the pair are merged into one run, so removeRuns gets fewer,
            // longer ranges.
            if (!runs.empty() && runs.back().first + runs.back().second == offset)
                runs.back().second += p.length;
            else
                runs.emplace_back(offset, p.length);
            removed += p.length;
        } else {
            kept.push_back(p);
        }
        offset += p.length;
    }
    output_.removeRuns(runs);
    outputPackets_.swap(kept);
    // Anything left is the partly sent packet, which the entry keeps counting.
    queuedEntry(RNPair(sourceRN, destinationRN)) -= removed;
    // A packet of it still being written keeps the entry until it has gone.
    forgetConnection(sourceRN, destinationRN);
    if (outputPackets_.empty()) frontSent_ = 0;
    unblockForwarding();
    return removed;
}

bool STPTransport::isOutputStalled(int64_t now) const
{
    // The tick is 32 bits wide: its differences are signed 32-bit ones.
    const auto waited =
        static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(outputMovedAt_));
    // For example, moved at 0xFFFFFFF0 and now 0x00000010 give waited 32 across the wrap.
    return hasPendingOutput() && waited >= kSTPOutputStallMs;
}

int32_t STPTransport::endStalledOutput()
{
    // Measured before failSocket, whose close empties output_.
    const int32_t unsent = output_.length();
    failSocket(STP_STATUS_TIMED_OUT, "[sendMessage]: reached timeout while waiting to send message");
    return unsent;
}

bool STPTransport::wantsRead() const
{
    // An in-process transport is read when its peer has output waiting.
    if (inProcess_) return peerOutputLength_ && *peerOutputLength_ != 0;
    if (!forwardingBlockedBy_.empty() || !(connected_ || listening_)) return false;
    // A peer that leaves too much unread gets no more of its requests read;
    // on a link of many connections, only that connection's requests wait
    // (in outputHeld_) until the whole link is over its own bounds.
    if (carriesMany_) return output_.length() <= kSTPSharedOutputBound && outputHeldBytes_ <= kSTPOutputBound;
    return output_.length() <= kSTPOutputBound;
}

bool STPTransport::pullInProcessInput()
{
    // Having nothing to pull counts as success.
    if (!peerOutputLength_ || !peerOutputStart_ || !peerOutputBuffer_ || *peerOutputLength_ <= 0) return true;
    const int32_t n = *peerOutputLength_;
    // On failure, the peer's buffer is left as it was and the caller fails the connection.
    if (!input_.appendInput(*peerOutputBuffer_ + *peerOutputStart_, n)) return false;
    *peerOutputLength_ = 0;
    *peerOutputStart_ = 0;
    inputIncomplete_ = false;
    return true;
}

void STPTransport::handleRead(STPStatus* status)
{
    // On a listening transport, read readiness only flags that a connection is waiting.
    if (listening_ && !connected_) {
        acceptPending_ = true;
        copyStatus(status);
        return;
    }
    if (!connected_) {
        copyStatus(status);
        return;
    }
    if (inProcess_) {
        if (!pullInProcessInput()) {
            failSocket(STP_STATUS_CONNECTION_FAILED, "[handleRead]: remote host sent invalid packet");
            copyStatus(status);
            return;
        }
        processInput(status);
        return;
    }
    // The bytes are received straight into input_'s free space.
    input_.reserveForRead();
    int32_t room = 0;
    uint8_t* at = input_.freeSpace(&room);
    int32_t error = 0;
    const ssize_t got = kvt_socket_recv(socket_, at, static_cast<size_t>(room), &error);
    if (got < 0) {
        if (error != KVT_WSAEWOULDBLOCK) {
            failSocket(STP_STATUS_CONNECTION_FAILED, stpReadErrorText(error));
            copyStatus(status);
            return;
        }
    } else if (got == 0) {
        failSocket(STP_STATUS_PEER_CLOSED, "[handleRead]: peer has closed connection");
        copyStatus(status);
        return;
    } else {
        // New bytes may complete a packet that was found incomplete.
        inputIncomplete_ = false;
        input_.received(static_cast<int32_t>(got));
    }
    processInput(status);
}

bool STPTransport::hasDeliverableInput()
{
    // Nothing is delivered while a blocking send is in progress.
    if (isClosed() || stpDeliveryState().blockingSends > 0) return false;
    // Any buffered byte not yet found incomplete: processInput either cuts
    // a packet (the smallest is 32 bytes) or marks the input incomplete.
    if (input_.length() >= 1 && !inputIncomplete_) return true;
    for (STPMessage* m : heldRequests_)
        if (canDeliver(m)) return true;
    return hasReleasableHeldForOutput();
}

void STPTransport::processInput(STPStatus* status)
{
    // Whether to pin the transport for delivery depends on a global switch.
    ScopedRef hold(this, GSwitch_Get(&gsw_RefTransportForDeliver) != 0);
    // Held messages are offered before new input, so they go out ahead of packets read later.
    releaseHeldForOutput();
    offerHeldRequests();
    for (;;) {
        if (input_.length() == 0) {
            input_.consume(0);  // starts over at offset 0, cut back when large
            inputIncomplete_ = false;
        }
        // Stops when empty, or when the remaining bytes were already found to be an unfinished
        // packet.
        if (input_.length() < 1 || inputIncomplete_) break;
        STPPacketView packet;
        const STPCut cut = stpCutPacket(input_, &packet);
        if (cut == STPCut::Invalid) {
            // The connection is failed; failSocket closes it, which resets input_ and ends the
            // loop.
            failSocket(STP_STATUS_CONNECTION_FAILED, "[handleRead]: remote host sent invalid packet");
            break;
        }
        if (cut == STPCut::Incomplete) {
            inputIncomplete_ = true;
            break;
        }
        // The packet leaves the input before it is routed: a handler may
        // turn the event loop and read this transport again, and must find
        // the next packet at the start, in a buffer that may be replaced.
        STPTransport* target = nullptr;
        if (forwardingResolver_) {
            uint32_t destination = 0;
            (void)gen_bytes_to_u32(packet.bytes + 12, &destination, 0);
            target = forwardingResolver_->resolve(destination);
        }
        if (target) {
            // A forwarded packet is copied to the target as raw bytes and never becomes a message
            // here.
            forwardPacket(target, packet.bytes, packet.headerLength + packet.bodyLength);
            stpSkipPacket(input_, packet);
            continue;
        }
        // Built from the packet's bytes before stpSkipPacket drops them from the input.
        auto* message = new STPMessage(packet.bytes, packet.headerLength, packet.bodyLength);
        stpSkipPacket(input_, packet);
        routePacket(message);
    }
    copyStatus(status);
}

void STPTransport::offerHeldRequests()
{
    // A message handed back to the held list during this walk is not offered
    // again in it: its listener declined it for now.
    std::vector<STPMessage*> declined;
    bool again = true;
    while (again) {
        again = false;
        for (auto it = heldRequests_.begin(); it != heldRequests_.end(); ++it) {
            STPMessage* m = *it;
            if (std::find(declined.begin(), declined.end(), m) != declined.end()) continue;
            if (!canDeliver(m)) continue;
            // Erased before routing, so a listener that holds it again puts it back into the list
            // itself.
            heldRequests_.erase(it);
            declined.push_back(m);
            routePacket(m);
            again = true;
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// One service pass

void STPTransport::serviceOnce(int32_t ms, STPStatus* status)
{
    // A handler run by this pass may release the last other reference; the
    // pass still reads its own status at the end.
    ScopedRef hold(this, true);
    // Cleared for this pass; the handlers' results land in status_ and are copied out at the end.
    status_.clear();
    if (isClosed()) {
        // Resets whatever state is left before the failure is reported.
        close(nullptr);
        status_.set(STP_STATUS_CONNECTION_FAILED, "[serviceOnce]: not bound and not listening.");
        copyStatus(status);
        return;
    }
    if (inProcess_) {
        // An in-process transport has no socket to poll; each pass is a single read.
        handleRead(status);
        return;
    }
    // A negative wait becomes 0, a poll that does not wait.
    int32_t timeout = ms < 0 ? 0 : ms;
    if (stpDeliveryState().blockingSends == 0 && hasDeliverableInput()) {
        processInput(nullptr);
        // Input was just handled, so the poll only checks for readiness and does not wait.
        timeout = 0;
        if (isClosed()) {
            copyStatus(status);
            return;
        }
    }
    pollfd pfd{};
    pfd.fd = getSocket();
    pfd.events = POLLIN;
    // POLLOUT is asked for only while there is output to send.
    const bool wantWrite = connected_ && output_.length() >= 1;
    if (wantWrite) pfd.events |= POLLOUT;
    // The event loop's wait, on this one socket.
    const int result = ut_idle_poll_hook(&pfd, 1, timeout);
    if (result < 0) {
        // A wait cut short by a signal is not a failure; the pass just ends.
        if (errno != EINTR)
            failSocket(STP_STATUS_CONNECTION_FAILED, "[serviceOnce]: select error, closing connection");
        copyStatus(status);
        return;
    }
    if (result == 0) {
        copyStatus(status);
        return;
    }
    const short bad = POLLERR | POLLHUP | POLLNVAL;
    // Error and hang-up flags also run the handlers, so their send or receive meets the error and
    // fails the connection.
    if (wantWrite && (pfd.revents & (POLLOUT | bad))) handleWrite(nullptr);
    // Reading is skipped if writing has already closed the transport.
    if ((pfd.revents & (POLLIN | bad)) && !isClosed()) handleRead(nullptr);
    copyStatus(status);
}
