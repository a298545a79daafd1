// Transactions and the order of delivery (process-wide), and the retry
// handlers bound to a transport.
#include <cerrno>
#include <climits>
#include <ctime>

#include "shared/gen_alloc.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "shared/varne.h"

STPDeliveryState& stpDeliveryState()
{
    static STPDeliveryState state;
    return state;
}

// ---------------------------------------------------------------------------
// Transactions

void STPTransport::setOriginatorId(uint16_t id)
{
    stpDeliveryState().defaultRecord.originator = id;
}

STPTransactionRecord STPTransport::currentTransaction()
{
    const STPDeliveryState& st = stpDeliveryState();
    return st.stack.empty() ? st.defaultRecord : st.stack.back();
}

STPTransactionRecord STPTransport::currentOrNewTransaction()
{
    STPDeliveryState& st = stpDeliveryState();
    if (!st.stack.empty()) return st.stack.back();
    ++st.transactionCounter;
    if (st.transactionCounter == 0) st.transactionCounter = 1;
    st.defaultRecord.counter = st.transactionCounter;
    return st.defaultRecord;
}

void STPTransport::pushTransaction(uint32_t word, uint16_t depth, uint32_t flags)
{
    STPTransactionRecord r;
    r.originator = static_cast<uint16_t>(word >> 16);
    r.counter = static_cast<uint16_t>(word & 0xFFFFu);
    r.depth = depth;
    r.flags = flags;
    stpDeliveryState().stack.push_back(r);
}

void STPTransport::popTransaction()
{
    STPDeliveryState& st = stpDeliveryState();
    if (st.stack.empty()) return;
    st.stack.pop_back();
    if (st.stack.empty()) st.defaultRecord.counter = 0;
}

void STPTransport::incrementMessageDepth()
{
    STPDeliveryState& st = stpDeliveryState();
    if (st.messageDepth < 0)
        gen_fatal_exit(1, "Incrementing with negative message depth! %d", st.messageDepth);
    ++st.messageDepth;
}

void STPTransport::decrementMessageDepth()
{
    STPDeliveryState& st = stpDeliveryState();
    --st.messageDepth;
    if (st.messageDepth < 0) gen_fatal_exit(1, "Decrement with negative message depth! %d", st.messageDepth);
}

int32_t STPTransport::getMessageDepth()
{
    return stpDeliveryState().messageDepth;
}

bool STPTransport::isInsideMessage()
{
    return stpDeliveryState().messageDepth > 0;
}

bool STPTransport::canDeliver(const STPMessage* message) const
{
    const STPDeliveryState& st = stpDeliveryState();
    // No handler runs while a send is flushing.
    if (st.blockingSends > 0) return false;
    if (st.messageDepth == 0) return true;
    if (message->replyTo != 0) return true;
    // An earlier reply of the same sender at this depth is consumed before a
    // later request of that sender is handled.
    for (const STPMessage* r : responseQueue_)
        if (r->sourceRN == message->sourceRN && (r->depth & 0xFFFFu) == (message->depth & 0xFFFFu))
            return false;
    if (message->flags & STP_FLAG_ALWAYS_DELIVERABLE) return true;
    if (!(message->flags & STP_FLAG_IN_TRANSACTION_ONLY) && st.transactionWaits == 0) return true;
    if (st.stack.empty()) return false;
    const STPTransactionRecord& cur = st.stack.back();
    return (message->transaction >> 16) == cur.originator &&
           (message->transaction & 0xFFFFu) == cur.counter && cur.depth < (message->depth & 0xFFFFu);
}

STPMessageDepthGuard::STPMessageDepthGuard(bool enabled)
    : enabled_(enabled && !STPTransport::liveTransports().empty())
{
    if (enabled_) STPTransport::incrementMessageDepth();
}

STPMessageDepthGuard::~STPMessageDepthGuard()
{
    if (enabled_) STPTransport::decrementMessageDepth();
}

// ---------------------------------------------------------------------------
// Retry handlers

// Without an explicit code the handlers take the default time-out (-1,
// 15000 ms), so that no wait on a silent peer lasts for ever.
STPRetryHandler::STPRetryHandler() : RetryHandler(-1) {}

STPRetryHandler::STPRetryHandler(int32_t encodedTimeout) : RetryHandler(encodedTimeout) {}

STPRetryHandler::STPRetryHandler(STPTransport* transport) : RetryHandler(-1), transport_(transport) {}

STPRetryHandler::STPRetryHandler(STPTransport* transport, int32_t encodedTimeout)
    : RetryHandler(encodedTimeout), transport_(transport)
{
}

STPRetryHandler::~STPRetryHandler() = default;

bool STPRetryHandler::retryOp()
{
    if (!RetryHandler::retryOp()) return false;
    if (transport_ && !transport_->isClosed()) {
        const STPStatus* status = transport_->getStatus();
        if (status->code == 0) return true;
        VARNE_LogPrintf("retryOp", "bool STPRetryHandler::retryOp(): Transport error: %s", status->text);
        return false;
    }
    VARNE_LogString("retryOp", "bool STPRetryHandler::retryOp(): Transport dead");
    return false;
}

void STPRetryHandler::wait()
{
    if (transport_) {
        // One pass of at most 10000 ms, and no longer than the time-out has
        // left, so that a short time-out is not overrun by a whole pass.
        int32_t ms = kSTPServiceWaitMs;
        if (timeout_ != -1) {
            const int64_t left = static_cast<int64_t>(timeout_) -
                                 static_cast<int32_t>(static_cast<uint32_t>(ut_get_tick_count()) -
                                                      static_cast<uint32_t>(start_));
            if (left < ms) ms = left > 0 ? static_cast<int32_t>(left) : 0;
        }
        transport_->serviceOnce(ms, nullptr);
        return;
    }
    timespec pause{0, 50L * 1000L * 1000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The time-out is exactly ms milliseconds (up to 2^31 - 1): the code
// ms + 1000000 is only what the encoding would say, and ms = 0 would read
// as a million times the default.
TimeoutSTPRetryHandler::TimeoutSTPRetryHandler(STPTransport* transport, uint32_t ms)
    : STPRetryHandler(transport, ms <= static_cast<uint32_t>(INT32_MAX - 1000000)
                                     ? static_cast<int32_t>(ms) + 1000000
                                     : INT32_MAX)
{
    setTimeout(ms > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(ms));
}

TimeoutSTPRetryHandler::~TimeoutSTPRetryHandler() = default;
