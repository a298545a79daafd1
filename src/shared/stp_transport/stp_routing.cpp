// Where a received packet goes (listeners, waiters, the three queues), how
// messages are made inside transactions, sending and waiting for replies,
// the sync exchange and forwarding.
#include <algorithm>
#include <cstddef>
#include <set>

#include "shared/gen_number.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// Holds one reference for the length of a blocking operation, whose service
// passes may run handlers that release the transport.
class BlockingRef {
public:
    // The reference is taken on construction and given back on destruction, so the transport stays
    // alive for the whole scope even when a handler run by a service pass releases it; copying is
    // deleted so the two calls stay paired.
    explicit BlockingRef(STPTransport* t) : t_(t) { t_->addRef(); }
    ~BlockingRef() { t_->release(); }
    BlockingRef(const BlockingRef&) = delete;
    BlockingRef& operator=(const BlockingRef&) = delete;

private:
    // Not owned and never null, since the constructor dereferences it at once.
    STPTransport* t_;
};

// Counts a flush in progress for the rule that no handler runs meanwhile.
class BlockingSend {
public:
    // Raises the shared count of flushes in progress for as long as the object lives; nested
    // flushes each add one, and each destructor takes its own one back off.
    BlockingSend() { ++stpDeliveryState().blockingSends; }
    ~BlockingSend() { --stpDeliveryState().blockingSends; }
    BlockingSend(const BlockingSend&) = delete;
    BlockingSend& operator=(const BlockingSend&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------
// Listeners and routing

void STPTransport::addListener(uint32_t sourceRN, uint32_t destinationRN, ResponseListener* listener,
                               uint32_t kind)
{
    // A null listener is ignored.
    if (!listener) return;
    const ListenerKey key{sourceRN, destinationRN, kind};
    // Two maps are kept in step: listeners_ finds the listeners of a key, and listenerKeys_ finds
    // the keys of a listener, so removeListener visits only that listener's keys. A listener added
    // twice for one key sits twice in the list but once in the set.
    listeners_[key].push_back(listener);
    listenerKeys_[listener].insert(key);
}

void STPTransport::removeListener(ResponseListener* listener)
{
    // A listener with no registrations leaves both maps unchanged.
    auto keys = listenerKeys_.find(listener);
    if (keys == listenerKeys_.end()) return;
    for (const ListenerKey& key : keys->second) {
        auto it = listeners_.find(key);
        if (it == listeners_.end()) continue;
        auto& list = it->second;
        // std::remove takes out every copy of the listener in the list, including duplicates from
        // repeated registration.
        list.erase(std::remove(list.begin(), list.end(), listener), list.end());
        // An emptied list is dropped, so routeToListeners counts no listeners for the key and
        // keeps the request as unclaimed.
        if (list.empty()) listeners_.erase(it);
    }
    listenerKeys_.erase(keys);
}

void STPTransport::routePacket(STPMessage* message)
{
    // These kinds are used up here and never reach a listener. A sync packet leaves only its
    // (source, destination) pair, which awaitSync later looks for in reverse order.
    switch (message->kind) {
        case STP_KIND_DISCARD:
            delete message;
            return;
        case STP_KIND_SYNC:
            syncTokens_.emplace_back(message->sourceRN, message->destinationRN);
            delete message;
            return;
        case STP_KIND_CHANNEL:
            gen_warning("Channels are not supported.\n");
            delete message;
            return;
        default:
            break;
    }
    // A reply is recognised by its replyTo, whatever its kind: it is kept for
    // its waiter and never handed to a listener as a request.
    if (message->replyTo != 0) {
        // The response queue owns the reply until takeResponse hands it to its waiter.
        responseQueue_.push_back(message);
        return;
    }
    // When it holds the message, holdForOutput keeps it and its owner is the held queue.
    if (holdForOutput(message)) return;
    routeToListeners(message);
}

void STPTransport::routeToListeners(STPMessage* message)
{
    // Listeners are matched on all three of source, destination and kind.
    const ListenerKey key{message->sourceRN, message->destinationRN, message->kind};
    auto found = listeners_.find(key);
    const size_t n = found == listeners_.end() ? 0 : found->second.size();
    // With a single listener, a delivery it refuses is kept in heldRequests_ rather than deleted.
    if (n == 1) {
        ResponseListener* listener = found->second.front();
        if (!listener->deliver(message, true)) {
            heldRequests_.push_back(message);
            return;
        }
    } else if (n > 1) {
        // Offered in registration order to every listener still registered
        // for the key when its turn comes; the answers are not used.
        const std::vector<ResponseListener*> offered = found->second;
        // The list is copied first because a deliver call may add or remove listeners and change
        // the vector being walked.
        for (ResponseListener* listener : offered) {
            auto now = listeners_.find(key);
            // The whole key has gone: nobody is left to offer the message to.
            if (now == listeners_.end()) break;
            if (std::find(now->second.begin(), now->second.end(), listener) == now->second.end()) continue;
            (void)listener->deliver(message, false);
        }
    }
    // With no listener the request waits in unclaimedRequests_ for takeUnclaimedRequest; once
    // offered it is deleted here.
    if (n == 0)
        unclaimedRequests_.push_back(message);
    else
        delete message;
}

// ---------------------------------------------------------------------------
// Requests held for their connection's output (links of many connections)

bool STPTransport::holdForOutput(STPMessage* message)
{
    // Holding applies only to links that carry many connections, not in-process ones, and only to
    // text and binary bodies.
    if (!carriesMany_ || inProcess_) return false;
    if (message->kind != STP_KIND_ASCII && message->kind != STP_KIND_BINARY) return false;
    // The bound is checked on the reverse pair, the output queued back toward the sender. A pair
    // that already has held requests always holds the new one, even under the bound, so its
    // requests are passed on in order.
    const RNPair in(message->sourceRN, message->destinationRN);
    // Behind the connection's earlier held requests, or over its bound.
    if (!outputHeldByPair_.count(in) &&
        queuedFor(message->destinationRN, message->sourceRN) <= kSTPOutputBound)
        return false;
    outputHeld_.push_back(message);
    ++outputHeldByPair_[in];
    // The byte count adds header and body lengths, and releaseHeldForOutput subtracts the same
    // sum.
    outputHeldBytes_ += static_cast<int64_t>(message->headerLength) + message->bodyLength;
    return true;
}

// A pair can be released once its reverse output is at or under the bound; pairs whose count is
// zero are skipped.
bool STPTransport::hasReleasableHeldForOutput() const
{
    for (const auto& [in, count] : outputHeldByPair_)
        if (count > 0 && queuedFor(in.second, in.first) <= kSTPOutputBound) return true;
    return false;
}

void STPTransport::releaseHeldForOutput()
{
    // One walk at a time: a handler that turns the loop must not hand on a
    // later request of a connection before an earlier one still in this walk.
    if (releasingHeld_ || outputHeld_.empty()) return;
    releasingHeld_ = true;
    // Once a request of a pair stays held, every later one of that pair stays too in this walk,
    // even if its queue drains meanwhile, keeping the pair's order.
    std::set<RNPair> over;
    size_t i = 0;
    while (i < outputHeld_.size()) {
        STPMessage* m = outputHeld_[i];
        const RNPair in(m->sourceRN, m->destinationRN);
        if (over.count(in) || queuedFor(m->destinationRN, m->sourceRN) > kSTPOutputBound) {
            over.insert(in);
            ++i;
            continue;
        }
        // i is not advanced: erasing shifts the next held request into position i.
        outputHeld_.erase(outputHeld_.begin() + static_cast<std::ptrdiff_t>(i));
        auto count = outputHeldByPair_.find(in);
        // A count of zero drops the pair, so holdForOutput lets that pair's next request through
        // directly.
        if (count != outputHeldByPair_.end() && --count->second <= 0) outputHeldByPair_.erase(count);
        outputHeldBytes_ -= static_cast<int64_t>(m->headerLength) + m->bodyLength;
        // Snapshot compared after routing, since handlers run during it.
        const uint32_t generation = heldGeneration_;
        routeToListeners(m);
        // Held requests were removed meanwhile (a connection ended, or the
        // link): the walk starts over.
        if (generation != heldGeneration_) i = 0;
    }
    releasingHeld_ = false;
}

// The first match in queue order goes back through routePacket, so a listener registered since can
// take it; it may end up queued again. True means only that a match was found.
bool STPTransport::takeUnclaimedRequest(uint32_t sourceRN, uint32_t destinationRN, uint32_t kind)
{
    for (auto it = unclaimedRequests_.begin(); it != unclaimedRequests_.end(); ++it) {
        STPMessage* m = *it;
        if (m->sourceRN != sourceRN || m->destinationRN != destinationRN || m->kind != kind) continue;
        unclaimedRequests_.erase(it);
        routePacket(m);
        return true;
    }
    return false;
}

STPMessage* STPTransport::takeResponse(uint32_t sequence)
{
    // Returns the first reply for the sequence, now owned by the caller, or null.
    for (auto it = responseQueue_.begin(); it != responseQueue_.end(); ++it) {
        if ((*it)->replyTo != sequence) continue;
        STPMessage* reply = *it;
        responseQueue_.erase(it);
        return reply;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Making messages

STPMessage* STPTransport::newMessage(uint32_t sourceRN, uint32_t destinationRN, uint32_t kind,
                                     uint32_t messageId, uint32_t flags)
{
    // A new message sits one level below the current transaction, or in a new one when none is
    // open.
    const STPTransactionRecord t = currentOrNewTransaction();
    return new STPMessage(sourceRN, destinationRN, kind, messageId, 0, flags, t.word(),
                          static_cast<uint32_t>(t.depth) + 1);
}

STPMessage* STPTransport::newBinaryMessage(uint32_t sourceRN, uint32_t destinationRN, uint32_t kind,
                                           uint32_t messageId, uint32_t flags)
{
    return newMessage(sourceRN, destinationRN, kind, messageId, flags);
}

STPMessage* STPTransport::newReply(uint32_t sourceRN, uint32_t destinationRN, uint32_t replyTo,
                                   uint32_t flags)
{
    const STPTransactionRecord t = currentTransaction();
    // A reply stays at the depth of the transaction it answers; its replyTo is what takeResponse
    // later matches.
    return new STPMessage(sourceRN, destinationRN, STP_KIND_REPLY, 0xFFFFFFFFu, replyTo, flags, t.word(),
                          t.depth);
}

// ---------------------------------------------------------------------------
// Sending and waiting

TraceStatus STPTransport::sendMessage(STPMessage* message, RetryHandler* retry, STPStatus* status)
{
    BlockingRef hold(this);
    // Cleared so that only errors raised during this send decide the result.
    status_.clear();
    TraceStatus result = enqueueMessage(message);
    if (!result) {
        copyStatus(status);
        return result;
    }
    // After a successful enqueue the depth and transaction are pushed. They are undone below for a
    // failure or a one-way message; otherwise awaitResponse undoes them, so a successful request
    // must be followed by awaitResponse.
    incrementMessageDepth();
    pushTransaction(message->transaction, static_cast<uint16_t>(message->depth), message->flags);
    // In process, the delivery function runs instead of socket writes and no wait happens.
    if (inProcess_ && deliverFunction_) {
        deliverFunction_(deliverCookie_);
    } else {
        BlockingSend flushing;
        handleWrite(nullptr);
        // The wait runs only if the first write left output pending and raised no error.
        if (status_.code == 0 && hasPendingOutput()) {
            if (retry) retry->startOp();
            for (;;) {
                if (retry)
                    retry->wait();
                else
                    serviceOnce(kSTPServiceWaitMs, nullptr);
                if (status_.code != 0 || !hasPendingOutput()) break;
                // When the retry handler gives up, output still pending becomes a time-out below.
                if (retry && !retry->retryOp()) break;
            }
            if (retry) retry->endOp();
            if (hasPendingOutput() && status_.code == 0)
                status_.set(STP_STATUS_TIMED_OUT,
                            "[sendMessage]: reached timeout while waiting to send message");
        }
        // Bytes that were not written (a write error, a closed peer, a
        // time-out) make the send a failure.
        if (status_.code != 0) result = stpFailure(status_);
    }
    if (!result || (message->flags & STP_FLAG_ONE_WAY)) {
        decrementMessageDepth();
        popTransaction();
    }
    copyStatus(status);
    return result;
}

// Writes are tried at most maxAttempts times with no waiting in between; output still pending
// afterwards is not a failure, and message depth and transaction are left unchanged.
TraceStatus STPTransport::sendReply(STPMessage* message, int32_t maxAttempts, STPStatus* status)
{
    BlockingRef hold(this);
    status_.clear();
    TraceStatus result = enqueueMessage(message);
    if (result) {
        if (inProcess_ && deliverFunction_) {
            deliverFunction_(deliverCookie_);
        } else {
            BlockingSend flushing;
            for (int32_t attempts = 0; attempts < maxAttempts && status_.code == 0 && hasPendingOutput();
                 ++attempts)
                handleWrite(nullptr);
            if (status_.code != 0) result = stpFailure(status_);
        }
    }
    copyStatus(status);
    return result;
}

STPMessage* STPTransport::awaitResponse(uint32_t sequence, RetryHandler* retry, RetryCondition* condition,
                                        STPStatus* status)
{
    BlockingRef hold(this);
    status_.clear();
    // A reply that arrived while the request was being sent is taken without waiting.
    STPMessage* reply = takeResponse(sequence);
    if (!reply) {
        STPDeliveryState& st = stpDeliveryState();
        // Waits inside a transaction flagged to restrict waiting are counted in the shared
        // delivery state for their duration.
        const bool restricting = (currentTransaction().flags & STP_FLAG_RESTRICT_WAIT) != 0;
        if (restricting) ++st.transactionWaits;
        awaitedSequences_.insert(sequence);
        // The condition is removed later only if it was installed here.
        const bool installed = retry && condition && retry->installCondition(condition);
        if (retry) retry->startOp();
        for (;;) {
            if (retry)
                retry->wait();
            else
                serviceOnce(kSTPServiceWaitMs, nullptr);
            // After an error no reply is taken, so it stays queued.
            if (status_.code == 0) reply = takeResponse(sequence);
            if (status_.code != 0 || reply) break;
            if (isClosed()) break;
            if (retry && !retry->retryOp()) break;
        }
        if (retry) retry->endOp();
        // close() empties the set; one entry is erased while it is there.
        auto it = awaitedSequences_.find(sequence);
        if (it != awaitedSequences_.end()) awaitedSequences_.erase(it);
        if (installed) (void)retry->removeCondition(condition);
        if (restricting) --st.transactionWaits;
    }
    // Without a reply or an error, a closed connection is reported as a peer close and any other
    // ending as a time-out.
    if (!reply && status_.code == 0) {
        if (isClosed())
            status_.set(STP_STATUS_PEER_CLOSED,
                        "[awaitResponse]: connection closed while waiting to receive response");
        else
            status_.set(STP_STATUS_TIMED_OUT,
                        "[awaitResponse]: reached timeout while waiting to receive response");
    }
    // Runs on every outcome, balancing the push of the sendMessage that sent the request.
    decrementMessageDepth();
    popTransaction();
    copyStatus(status);
    return reply;
}

void STPTransport::awaitSync(uint32_t sourceRN, uint32_t destinationRN, RetryHandler* retry,
                             STPStatus* status)
{
    BlockingRef hold(this);
    status_.clear();
    // The sync goes out with depth one below the current transaction; an enqueue failure is not
    // reported here, and only a later error in status_ ends the wait.
    STPMessage* sync = newMessage(sourceRN, destinationRN, STP_KIND_SYNC, 0, 0);
    (void)enqueueMessage(sync);
    delete sync;
    if (retry) retry->startOp();
    bool received = false;
    // Ends on an error, or once the peer's sync has arrived and all output is written. Without a
    // retry handler there is no time-out, and the retry handler is asked before each wait rather
    // than after.
    for (;;) {
        if (status_.code != 0) break;
        if (received && !hasPendingOutput()) break;
        if (retry) {
            if (!retry->retryOp()) {
                status_.set(STP_STATUS_TIMED_OUT,
                            "[awaitSync]: reached timeout while waiting to receive sync packet");
                break;
            }
            retry->wait();
        } else {
            serviceOnce(kSTPServiceWaitMs, nullptr);
        }
        if (!received) {
            auto it =
                std::find(syncTokens_.begin(), syncTokens_.end(), std::make_pair(destinationRN, sourceRN));
            if (it != syncTokens_.end()) {
                syncTokens_.erase(it);
                received = true;
            }
        }
    }
    if (retry) retry->endOp();
    copyStatus(status);
}

// ---------------------------------------------------------------------------
// Forwarding

void STPTransport::forwardPacket(STPTransport* target, const uint8_t* bytes, uint32_t n)
{
    // The packet's bytes are appended as they are to the target's output; when that fails nothing
    // is counted or blocked.
    const int32_t before = target->output_.length();
    if (!target->output_.appendPacket(bytes, n)) return;
    uint32_t source = 0;
    uint32_t destination = 0;
    (void)gen_bytes_to_u32(bytes + 8, &source, 0);
    (void)gen_bytes_to_u32(bytes + 12, &destination, 0);
    // The pair is read from offsets 8 and 12 of the packet, and the queue growth in bytes is
    // charged to it on the target.
    target->noteQueued(source, destination, target->output_.length() - before);
    // Above the unblock threshold, each side records the other, this one as blocked by the target
    // and the target as blocking this one.
    if (target->output_.length() > kSTPUnblockBelow) {
        forwardingBlockedBy_.insert(target);
        target->forwardingBlocking_.insert(this);
    }
}
